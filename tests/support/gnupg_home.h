// Test helpers: temporary directories, file I/O and a throw-away GnuPG home in which `gpg`
// makes the interoperability fixtures. The agent is stopped when the home goes away.
#ifndef QEL_TESTS_SUPPORT_GNUPG_HOME_H
#define QEL_TESTS_SUPPORT_GNUPG_HOME_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel_test {

using bytes = std::vector<uint8_t>;

bytes       read_file(const std::string &path);
void        write_file(const std::string &path, const bytes &data);
void        write_file(const std::string &path, const std::string &data);
std::string to_string(const bytes &data);
bytes       to_bytes(const std::string &s);
// Hex (upper or lower case, spaces ignored) to bytes; throws on bad input.
bytes       unhex(const std::string &hex);

// A directory removed with its contents on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "qel-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string        file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct RunResult {
    int         status; // exit status, or -1 when the program did not exit normally
    bytes       out;
    std::string err;
    std::string text() const { return to_string(out); }
};

// Seconds on a clock that only goes forward, for deadlines.
double monotonic_seconds();

// In a forked child: becomes the program `argv` (looked up in PATH), or exits with 127.
[[noreturn]] void exec_program(const std::vector<std::string> &argv);

// Runs a program (argv[0] looked up in PATH) with `input` on standard input. One still running
// after RUN_TIMEOUT_S seconds is killed with what it started (status 124, and `err` says so), so
// that a hung peer fails its test with what it printed instead of stalling the run.
constexpr int RUN_TIMEOUT_S = 240;
RunResult run(const std::vector<std::string> &argv, const bytes &input = {},
              const std::vector<std::string> &env = {});
// The same, with `child_setup` run in the child before it becomes the program; it must leave
// the child the leader of its own process group (setpgid or setsid).
RunResult run_with(const std::vector<std::string> &argv, const bytes &input,
                   const std::vector<std::string> &env, const std::function<void()> &child_setup);

bool have_gpg();

// The agent's settings in every home: loopback passwords, and the smallest S2K count, since the
// count the agent calibrates makes each key it protects or opens take seconds on a busy machine.
constexpr const char *AGENT_CONF = "allow-loopback-pinentry\ns2k-count 65536\n";

class GnupgHome {
  public:
    GnupgHome();
    ~GnupgHome();
    GnupgHome(const GnupgHome &) = delete;
    GnupgHome &operator=(const GnupgHome &) = delete;

    const std::string &path() const { return dir_.path(); }
    std::string        file(const std::string &name) const { return dir_.file(name); }
    // gpg --homedir H --batch --yes --pinentry-mode loopback --passphrase PASS ARGS...
    RunResult gpg(const std::vector<std::string> &args, const bytes &input = {}) const;
    // Like gpg(), but a non-zero exit fails the current test and returns the output anyway.
    bytes gpg_ok(const std::vector<std::string> &args, const bytes &input = {}) const;
    // Generates a key (`algo` as gpg --quick-gen-key takes it) and returns its fingerprint.
    std::string gen_key(const std::string &uid, const std::string &algo,
                        const std::string &usage = "default", const std::string &expire = "never");
    // Fingerprints of the primary key and its subkeys, in gpg's order.
    std::vector<std::string> fingerprints(const std::string &keyspec) const;
    std::string passphrase = "password";

  private:
    TempDir dir_;
};

} // namespace qel_test

#endif
