// The programs' command-line core: where the key stores live, the start and end of a run, key
// loading from a GnuPG home and from a key file, the default key, inputs and outputs named on
// the command line, and the questions on the user's streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli-platform.h"
#include "fficli.h"
#include "qelcfg.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/released_memory.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// What the code under test writes to standard error while it lives.
class ErrCapture {
  public:
    // The redirection works on the file descriptor, not on the stderr stream, so it also catches
    // code that writes straight to descriptor 2. Construct it just before the call under test:
    // from here on, everything the process sends to standard error lands in the temporary file.
    ErrCapture()
    {
        // Text still buffered from before the capture has to reach the real standard error first;
        // otherwise it would be flushed into the temporary file and show up in the compared text.
        std::fflush(stderr);
        file_ = std::tmpfile();
        // The duplicate is the way back to the old standard error, and a value of 0 or more also
        // marks the capture as still running.
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    // Ends the capture when a test leaves early through a failed ASSERT, so that later tests don't
    // write into this object's file.
    ~ErrCapture() { text(); }
    // The first call ends the capture, restores standard error and reads the file; later calls
    // return the same stored text. Anything written after the first call goes to the real standard
    // error and is not checked.
    std::string text()
    {
        if (saved_ >= 0) {
            // Has to run while descriptor 2 still points at the temporary file, or buffered output
            // of the code under test would escape to the real standard error and be missing from
            // the result.
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
            // The duplicated descriptors share one file offset, which the captured writes moved to
            // the end of the text; without the rewind the loop would read nothing.
            std::rewind(file_);
            char   buf[4096];
            size_t len;
            while ((len = std::fread(buf, 1, sizeof(buf), file_)) > 0) {
                text_.append(buf, len);
            }
            std::fclose(file_);
        }
        return text_;
    }

  private:
    FILE *      file_ = nullptr;
    int         saved_ = -1;
    std::string text_;
};

// A stream holding `text`, read from the start.
FILE *
input_stream(const std::string &text)
{
    // A real stdio stream on an unnamed file, so the code under test can use it like a terminal or
    // a pipe. Once `text` is used up, reads meet the end of the file, which is how the tests play
    // a user who gives no further answer.
    FILE *fp = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    return fp;
}

// Returns all that was written to the stream so far, without closing it. The loop reads up to the
// end of the file, after which C allows writing again, so a test may call this in the middle of a
// dialog and once more later; each call returns the whole text from the start.
std::string
stream_text(FILE *fp)
{
    std::fflush(fp);
    std::rewind(fp);
    std::string res;
    char        buf[4096];
    size_t      len;
    while ((len = std::fread(buf, 1, sizeof(buf), fp)) > 0) {
        res.append(buf, len);
    }
    return res;
}

// A run object that only talks on in-memory streams; the destructor closes them.
struct Dialog {
    cli_qel_t qel;
    // All answers are supplied before the run, since nothing can be typed while the code under
    // test is asking. Neither stream is a standard one, so cli_qel_t::end() closes both.
    explicit Dialog(const std::string &answers)
    {
        qel.user_in = input_stream(answers);
        qel.user_out = std::tmpfile();
    }
    std::string said() { return stream_text(qel.user_out); }
};

// Lists a directory in sorted order, because readdir promises none and the results are compared
// with fixed lists. A directory that can't be opened gives an empty list. The output tests use it
// to show that no temporary file stays beside the target.
std::vector<std::string>
dir_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *                    dir = opendir(path.c_str());
    if (!dir) {
        return names;
    }
    while (dirent *ent = readdir(dir)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Drains `input` through an output in memory. The input stays owned by the caller, who still has
// to destroy it. The bytes are copied into the string before `out` is destroyed, because the
// buffer is fetched from that output and isn't released separately here.
std::string
input_text(qel_input_t input)
{
    qel_output_t out = nullptr;
    EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_output_pipe(input, out), QEL_SUCCESS);
    uint8_t *buf = nullptr;
    size_t   len = 0;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    std::string res(reinterpret_cast<char *>(buf), len);
    qel_output_destroy(out);
    return res;
}

// Begins with the quote that closes the directory name, so a test builds the full notice as
// "Keyring directory '" + path + EMPTY_NOTICE_TAIL.
const std::string EMPTY_NOTICE_TAIL =
  "' is empty.\nUse \"qelkeys\" command to generate a new key or import existing keys from the "
  "file or GnuPG keyrings.\n";

// Runs set up by plain_settings() keep core dumps allowed, so init() prints this line before any
// other message. Their expected error texts therefore start with it, unless the capture begins
// after init().
const std::string CORE_WARNING =
  "warning: core dumps may be enabled, sensitive data may be leaked to disk\n";

// Settings of a run without key stores, speaking only on the standard streams. Core dumps stay
// allowed (with a warning), so that the test process is left as it was; their switching off is
// tested in child processes.
void
plain_settings(qel_cfg &cfg)
{
    // The order matters: the defaults come first so that the values below override them, and
    // cli_cfg_set_keystore_info() comes last because it works out the kr-* settings from those
    // values. A test that wants to damage a kr-* setting must do so after this function. A failed
    // ASSERT here leaves just this helper, and the caller goes on.
    cfg.load_defaults();
    cfg.set_bool("disable_keystore", true);
    cfg.set_bool("notty", true);
    cfg.set_bool("coredumps", true);
    ASSERT_TRUE(cli_cfg_set_keystore_info(cfg));
}

// Keeps an environment variable and puts it back.
class EnvGuard {
  public:
    explicit EnvGuard(const char *name) : name_(name)
    {
        const char *v = std::getenv(name);
        // Kept apart from the value, because a variable set to an empty string and one that isn't
        // set must be restored differently. The value is copied, since the pointer from getenv may
        // no longer hold after a later setenv.
        had_ = v != nullptr;
        if (had_) {
            value_ = v;
        }
    }
    ~EnvGuard()
    {
        if (had_) {
            setenv(name_.c_str(), value_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::string value_;
    bool        had_ = false;
};

} // namespace

TEST(CliKeystore, LayoutsByFormatName)
{
    struct Row {
        const char *fmt;
        const char *pub;
        const char *sec;
        const char *pubfmt;
        const char *secfmt;
    };
    // GPG21 is the mixed layout: a KBX file for the public keys together with a G10 directory for
    // the secret ones. The other named formats use one format for both stores.
    const Row rows[] = {
      {"GPG", "pubring.gpg", "secring.gpg", "GPG", "GPG"},
      {"KBX", "pubring.kbx", "secring.kbx", "KBX", "KBX"},
      {"G10", "public-keys-v1.d", "private-keys-v1.d", "G10", "G10"},
      {"GPG21", "pubring.kbx", "private-keys-v1.d", "KBX", "G10"},
      // Nothing to detect in an empty home: the GPG layout.
      {"", "pubring.gpg", "secring.gpg", "GPG", "GPG"},
    };
    // One directory serves all rows. It has to remain empty through both loops: each row expects
    // the notice about an empty directory, so the test also shows that working out the paths
    // creates nothing in a home that was named explicitly.
    TempDir home;
    for (const auto &r : rows) {
        qel_cfg cfg;
        cfg.set_str("homedir", home.path());
        cfg.set_str("keystorefmt", r.fmt);
        ErrCapture err;
        ASSERT_TRUE(cli_cfg_set_keystore_info(cfg)) << r.fmt;
        EXPECT_EQ(err.text(), "Keyring directory '" + home.path() + EMPTY_NOTICE_TAIL) << r.fmt;
        EXPECT_EQ(cfg.get_str("kr-pub-path"), home.file(r.pub)) << r.fmt;
        EXPECT_EQ(cfg.get_str("kr-sec-path"), home.file(r.sec)) << r.fmt;
        EXPECT_EQ(cfg.get_str("kr-pub-format"), r.pubfmt) << r.fmt;
        EXPECT_EQ(cfg.get_str("kr-sec-format"), r.secfmt) << r.fmt;
        EXPECT_FALSE(cfg.has("kr-def-key"));
    }

    // Names are compared exactly.
    for (const char *bad : {"gpg", "Kbx", "GPG2"}) {
        qel_cfg cfg;
        cfg.set_str("homedir", home.path());
        cfg.set_str("keystorefmt", bad);
        ErrCapture err;
        EXPECT_FALSE(cli_cfg_set_keystore_info(cfg));
        EXPECT_EQ(err.text(), std::string("Unsupported keystore format: \"") + bad + "\"\n");
        // A refused format stops the call before any path is stored, so the settings hold no
        // half-made store description.
        EXPECT_FALSE(cfg.has("kr-pub-path"));
    }

    // A home with something in it gets no notice; the first user ID is the default key.
    write_file(home.file("other"), std::string("x"));
    qel_cfg cfg;
    cfg.set_str("homedir", home.path());
    cfg.set_str("keystorefmt", "KBX");
    cfg.add_str("userid", "alice");
    cfg.add_str("userid", "bob");
    ErrCapture err;
    ASSERT_TRUE(cli_cfg_set_keystore_info(cfg));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(cfg.get_str("kr-def-key"), "alice");

    // An empty user ID counts as none given, so no default key is set. This run also names no
    // format, in a home whose one file belongs to no key store, and still succeeds.
    qel_cfg cfg2;
    cfg2.set_str("homedir", home.path());
    cfg2.add_str("userid", "");
    ASSERT_TRUE(cli_cfg_set_keystore_info(cfg2));
    EXPECT_FALSE(cfg2.has("kr-def-key"));
}

TEST(CliKeystore, DisabledKeystoreLoadsNothing)
{
    // The home directory named here doesn't exist, which would be an error in a normal run. With
    // the key store disabled it isn't looked at: both paths are empty, while both formats are
    // still filled in because init() refuses empty ones.
    qel_cfg cfg;
    cfg.set_bool("disable_keystore", true);
    cfg.set_str("homedir", "/nonexistent/qel-home");
    cfg.add_str("userid", "carol");
    ASSERT_TRUE(cli_cfg_set_keystore_info(cfg));
    EXPECT_EQ(cfg.get_str("kr-pub-path"), "");
    EXPECT_EQ(cfg.get_str("kr-sec-path"), "");
    EXPECT_EQ(cfg.get_str("kr-pub-format"), "GPG");
    EXPECT_EQ(cfg.get_str("kr-sec-format"), "GPG");
    EXPECT_EQ(cfg.get_str("kr-def-key"), "carol");

    cfg.set_bool("notty", true);
    cfg.set_bool("coredumps", true);
    cli_qel_t qel;
    ErrCapture err;
    ASSERT_TRUE(qel.init(cfg));
    ASSERT_TRUE(qel.load_keyrings(true));
    EXPECT_EQ(err.text(), CORE_WARNING);
    // The odd starting value makes sure that the zero checked below was written by the call and
    // isn't just what the variable began with.
    size_t count = 99;
    ASSERT_EQ(qel_get_public_key_count(qel.ffi, &count), QEL_SUCCESS);
    EXPECT_EQ(count, 0u);
    // A user ID given keeps its place as the default key.
    EXPECT_EQ(qel.cfg.get_str("kr-def-key"), "carol");
}

TEST(CliKeystore, MissingOrUnwritableHomedir)
{
    TempDir     tmp;
    std::string missing = tmp.file("missing");
    qel_cfg     cfg;
    cfg.set_str("homedir", missing);
    {
        ErrCapture err;
        EXPECT_FALSE(cli_cfg_set_keystore_info(cfg));
        EXPECT_EQ(err.text(),
                  "Home directory '" + missing + "' does not exist or is not writable!\n");
    }
    // A home that the user named is not created when it is missing, unlike the default one under
    // HOME, which DefaultHomeIsCreated covers.
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);

    // There but not writable; root may write anywhere, so the check runs as another user then.
    std::string ro = tmp.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    // After setuid the child runs as another user, who must still be able to pass through the
    // temporary directory to reach `ro`. Without this the lookup itself could fail, and the test
    // would no longer be about a directory that exists but can't be written.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    // Changing the user can't be undone in this process, hence the child. Its exit code tells what
    // went wrong: 1 the user could not be changed, 2 the directory was accepted, 3 the message
    // differed.
    int code = in_child([&] {
        if (geteuid() == 0 && setuid(65534) != 0) {
            return 1;
        }
        qel_cfg    ro_cfg;
        ErrCapture err;
        ro_cfg.set_str("homedir", ro);
        if (cli_cfg_set_keystore_info(ro_cfg)) {
            return 2;
        }
        return err.text() == "Home directory '" + ro + "' does not exist or is not writable!\n"
                 ? 0
                 : 3;
    });
    EXPECT_EQ(code, 0);
    chmod(ro.c_str(), 0700);
}

TEST(CliKeystore, DefaultHomeIsCreated)
{
    EnvGuard keep("HOME");
    TempDir  home;
    setenv("HOME", home.path().c_str(), 1);
    std::string qeldir = home.file(".qel");
    {
        qel_cfg    cfg;
        ErrCapture err;
        ASSERT_TRUE(cli_cfg_set_keystore_info(cfg));
        EXPECT_EQ(err.text(), "Keyring directory '" + qeldir + EMPTY_NOTICE_TAIL);
        struct stat st;
        ASSERT_EQ(stat(qeldir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type and keeps the permission, set-ID and sticky bits, so the
        // comparison demands exactly access for the owner and nothing for anyone else.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(cfg.get_str("kr-pub-path"), qeldir + "/pubring.gpg");
        EXPECT_EQ(cfg.get_str("kr-sec-path"), qeldir + "/secring.gpg");
    }
    {
        // Already there: used as it is.
        write_file(qeldir + "/pubring.gpg", std::string(""));
        qel_cfg    cfg;
        ErrCapture err;
        ASSERT_TRUE(cli_cfg_set_keystore_info(cfg));
        EXPECT_EQ(err.text(), "");
        // The empty pubring.gpg is enough to silence the notice, which depends on the directory
        // having an entry and not on any key being there.
        EXPECT_EQ(cfg.get_str("kr-pub-format"), "GPG");
    }

    // A user home that is missing only warns, and so does the failed creation under it.
    std::string gone = home.file("gone");
    setenv("HOME", gone.c_str(), 1);
    qel_cfg    cfg;
    ErrCapture err;
    // The call succeeds although neither directory exists. It reports three things in this order:
    // the missing user home, the failed mkdir with ENOENT because the parent is absent, and the
    // empty keyring directory. The store paths are still set, as if the directory had been made.
    ASSERT_TRUE(cli_cfg_set_keystore_info(cfg));
    EXPECT_EQ(err.text(), "Home directory '" + gone + "' does not exist or is not writable!\n" +
                            "Cannot mkdir '" + gone + "/.qel' errno = " + std::to_string(ENOENT) +
                            "\nKeyring directory '" + gone + "/.qel" + EMPTY_NOTICE_TAIL);
    EXPECT_EQ(cfg.get_str("kr-pub-path"), gone + "/.qel/pubring.gpg");
}

TEST(CliInit, ResultsStream)
{
    TempDir tmp;
    struct Row {
        std::string ress;
        FILE *      stream; // null: a file of that name
    };
    // An empty name and "<stderr>" both select standard error. The angle brackets set the stream
    // names apart from file names; the last row's plain path is opened as a file.
    const Row rows[] = {
      {"", stderr},
      {"<stderr>", stderr},
      {"<stdout>", stdout},
      {tmp.file("results.txt"), nullptr},
    };
    for (const auto &r : rows) {
        qel_cfg cfg;
        plain_settings(cfg);
        cfg.set_str("ress", r.ress);
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg)) << r.ress;
        ASSERT_NE(qel.ffi, nullptr);
        EXPECT_EQ(qel.pswdtries, 3u);
        if (r.stream) {
            EXPECT_EQ(qel.results_out, r.stream) << r.ress;
            continue;
        }
        ASSERT_NE(qel.results_out, nullptr);
        EXPECT_NE(qel.results_out, stderr);
        EXPECT_NE(qel.results_out, stdout);
        std::fputs("listing\n", qel.results_out);
        // Closing the stream here pushes the buffered "listing" line to disk; reading the file
        // before end() could find it empty.
        qel.end();
        EXPECT_EQ(qel.results_out, nullptr);
        EXPECT_EQ(to_string(read_file(r.ress)), "listing\n");
    }

    std::string bad = tmp.file("no/such/dir/results.txt");
    qel_cfg     cfg;
    plain_settings(cfg);
    cfg.set_str("ress", bad);
    cli_qel_t  qel;
    ErrCapture err;
    // The warning about core dumps comes before the error, so init() deals with them before it
    // opens the results. After a failure `ffi` must be null, since callers and end() go by it.
    EXPECT_FALSE(qel.init(cfg));
    EXPECT_EQ(err.text(), CORE_WARNING + "Cannot open results " + bad + " for writing\n");
    EXPECT_EQ(qel.ffi, nullptr);
}

TEST(CliInit, KeyringFormatsRequired)
{
    for (const char *missing : {"kr-pub-format", "kr-sec-format"}) {
        qel_cfg cfg;
        plain_settings(cfg);
        // plain_settings() has just filled in both formats, so clearing one at a time proves that
        // each is required by itself.
        cfg.set_str(missing, "");
        cli_qel_t  qel;
        ErrCapture err;
        EXPECT_FALSE(qel.init(cfg));
        EXPECT_EQ(err.text(), CORE_WARNING + "Unknown public or secret keyring format\n");
        EXPECT_EQ(qel.ffi, nullptr);
    }
    qel_cfg cfg;
    plain_settings(cfg);
    // A format that is unknown but not empty passes the check above and is refused one step later,
    // when the FFI object is created, hence the different message.
    cfg.set_str("kr-pub-format", "PGP");
    cli_qel_t  qel;
    ErrCapture err;
    EXPECT_FALSE(qel.init(cfg));
    EXPECT_EQ(err.text(), CORE_WARNING + "Failed to initialize FFI\n");
    EXPECT_EQ(qel.ffi, nullptr);
}

namespace {
// Asks for the rule in force at this moment and returns its level. `use` goes in through `flags`
// and narrows the question to one purpose, such as verifying key signatures; 0 names no purpose,
// as the cipher checks do. If the lookup fails, the 99 that comes back matches no expected level.
uint32_t
rule_level(qel_ffi_t ffi, const char *type, const char *name, uint32_t use)
{
    uint32_t flags = use;
    uint64_t from = 0;
    uint32_t level = 99;
    EXPECT_EQ(qel_get_security_rule(ffi, type, name, std::time(nullptr), &flags, &from, &level),
              QEL_SUCCESS);
    return level;
}
} // namespace

TEST(CliInit, OldAlgorithmsAllowedOnlyWhereAsked)
{
    qel_cfg cfg;
    plain_settings(cfg);
    {
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        EXPECT_EQ(rule_level(qel.ffi, "hash algorithm", "SHA1", QEL_SECURITY_VERIFY_KEY),
                  QEL_SECURITY_INSECURE);
        EXPECT_EQ(rule_level(qel.ffi, "hash algorithm", "SHA1", QEL_SECURITY_VERIFY_DATA),
                  QEL_SECURITY_INSECURE);
        EXPECT_EQ(rule_level(qel.ffi, "symmetric algorithm", "CAST5", 0), QEL_SECURITY_INSECURE);
    }
    cfg.set_bool("allow-sha1", false); // presence counts
    {
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        EXPECT_EQ(rule_level(qel.ffi, "hash algorithm", "SHA1", QEL_SECURITY_VERIFY_KEY),
                  QEL_SECURITY_DEFAULT);
        // SHA-1 over data stays weak.
        EXPECT_EQ(rule_level(qel.ffi, "hash algorithm", "SHA1", QEL_SECURITY_VERIFY_DATA),
                  QEL_SECURITY_INSECURE);
        EXPECT_EQ(rule_level(qel.ffi, "symmetric algorithm", "IDEA", 0), QEL_SECURITY_INSECURE);
    }
    // It has to be removed rather than set to false: as the previous block shows, the setting
    // works by being present, whatever its value.
    cfg.unset("allow-sha1");
    cfg.set_bool("allow-old-ciphers", true);
    {
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        // The one switch covers all four ciphers, while SHA-1 signatures on keys stay insecure:
        // the two settings don't affect each other.
        for (const char *cipher : {"CAST5", "TRIPLEDES", "IDEA", "BLOWFISH"}) {
            EXPECT_EQ(rule_level(qel.ffi, "symmetric algorithm", cipher, 0), QEL_SECURITY_DEFAULT)
              << cipher;
        }
        EXPECT_EQ(rule_level(qel.ffi, "hash algorithm", "SHA1", QEL_SECURITY_VERIFY_KEY),
                  QEL_SECURITY_INSECURE);
    }
}

TEST(CliInit, PasswordSources)
{
    // The descriptor, as its digits or as an integer.
    for (bool as_text : {true, false}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The two lines take 6 + 7 = 13 bytes, far below the capacity of a pipe, so the write
        // can't block although nobody is reading yet.
        ASSERT_EQ(write(fds[1], "first\nsecond\n", 13), 13);
        // With the writing end closed, a reader meets the end of the input after the second line
        // instead of waiting for more.
        close(fds[1]);
        qel_cfg cfg;
        plain_settings(cfg);
        if (as_text) {
            cfg.set_str("pass-fd", std::to_string(fds[0]));
        } else {
            cfg.set_int("pass-fd", fds[0]);
        }
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ASSERT_NE(qel.password_in, nullptr);
        // Each request takes the next line of the descriptor and returns it without its line end.
        // The caller owns the returned buffer and releases it with qel_buffer_destroy.
        for (const char *expect : {"first", "second"}) {
            char *pw = nullptr;
            ASSERT_EQ(qel_request_password(qel.ffi, nullptr, "decrypt", &pw), QEL_SUCCESS);
            EXPECT_STREQ(pw, expect);
            qel_buffer_destroy(pw);
        }
        qel.end();
        EXPECT_EQ(qel.password_in, nullptr);
        // end() closed the descriptor with its stream.
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    }

    // Not a number, or not open: the run stops before anything is read.
    for (const std::string bad : {"abc", "3x", "-1", " 5", ""}) {
        qel_cfg cfg;
        plain_settings(cfg);
        // The text must be digits from start to end: "3x" has something after the number and " 5"
        // a space before it, both of which a plain strtol would let through. The text "-1" is an
        // error too, while the integer -1 further down means that no descriptor was asked for.
        cfg.set_str("pass-fd", bad);
        cli_qel_t  qel;
        ErrCapture err;
        EXPECT_FALSE(qel.init(cfg)) << bad;
        EXPECT_EQ(err.text(), CORE_WARNING + "Cannot open fd " + bad + " for reading\n");
        EXPECT_EQ(qel.ffi, nullptr);
        EXPECT_EQ(qel.password_in, nullptr);
    }
    {
        qel_cfg cfg;
        plain_settings(cfg);
        // A well-formed number gets as far as being opened and fails there, because the test
        // process has no such descriptor. The message is the same as for text that isn't a number.
        cfg.set_str("pass-fd", "987");
        cli_qel_t  qel;
        ErrCapture err;
        EXPECT_FALSE(qel.init(cfg));
        EXPECT_EQ(err.text(), CORE_WARNING + "Cannot open fd 987 for reading\n");
        EXPECT_EQ(qel.ffi, nullptr);
    }
    {
        // A negative integer asks for no descriptor.
        qel_cfg cfg;
        plain_settings(cfg);
        cfg.set_int("pass-fd", -1);
        cli_qel_t qel;
        EXPECT_TRUE(qel.init(cfg));
        EXPECT_EQ(qel.password_in, nullptr);
    }

    // "password" answers every request, and the retry count comes from "numtries".
    qel_cfg cfg;
    plain_settings(cfg);
    cfg.set_str("password", "fixed secret");
    cfg.set_str("numtries", "5");
    cli_qel_t qel;
    ASSERT_TRUE(qel.init(cfg));
    // init() leaves the built-in retry count of 3 in place; cli_qel_setup() is the step that reads
    // "numtries", here given as text, and turns it into 5.
    EXPECT_EQ(qel.pswdtries, 3u);
    ASSERT_TRUE(cli_qel_setup(&qel));
    EXPECT_EQ(qel.pswdtries, 5u);
    // Two requests show that the fixed password isn't used up by the first one, unlike the lines
    // read from a descriptor.
    for (int i = 0; i < 2; i++) {
        char *pw = nullptr;
        ASSERT_EQ(qel_request_password(qel.ffi, nullptr, "sign", &pw), QEL_SUCCESS);
        EXPECT_STREQ(pw, "fixed secret");
        qel_buffer_destroy(pw);
    }
}

TEST(CliInit, EndReleasesEverythingAndMayRunTwice)
{
    TempDir tmp;
    qel_cfg cfg;
    plain_settings(cfg);
    cfg.set_str("ress", tmp.file("res"));
    cfg.set_str("password", "pw");
    cli_qel_t qel;
    ASSERT_TRUE(qel.init(cfg));
    qel.user_in = input_stream("");
    qel.user_out = std::tmpfile();
    qel.reuse_subkey_count = 2;
    qel.reuse_primary_fprint = "ABCD";
    const char secret[] = "reused password";
    // Allocated with strdup because end() takes over the pointer and frees it; a string literal or
    // a local array would not do here.
    qel.reuse_password = strdup(secret);
#ifndef QEL_TEST_NO_FREE_HOOK
    // The watched length leaves out the terminating zero: sizeof(secret) is 16 for the 15
    // characters. The watch must be set before end(), as it records what the block holds at the
    // moment it is freed.
    watch_buffer(qel.reuse_password, sizeof(secret) - 1);
#endif
    qel.end();
#ifndef QEL_TEST_NO_FREE_HOOK
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(watch.wiped);
#endif
    EXPECT_EQ(qel.ffi, nullptr);
    EXPECT_EQ(qel.results_out, nullptr);
    EXPECT_EQ(qel.user_in, nullptr);
    EXPECT_EQ(qel.user_out, nullptr);
    EXPECT_EQ(qel.reuse_password, nullptr);
    EXPECT_EQ(qel.reuse_subkey_count, 0u);
    EXPECT_TRUE(qel.reuse_primary_fprint.empty());
    EXPECT_FALSE(qel.cfg.has("password"));
    EXPECT_FALSE(qel.cfg.has("kr-pub-format"));
    // The destructor will call for the same clean-up again, so a second end() must find null
    // pointers and do nothing.
    qel.end();
    EXPECT_EQ(qel.ffi, nullptr);

    // The standard streams are never closed.
    cli_qel_t std_streams;
    std_streams.user_in = stdin;
    std_streams.user_out = stdout;
    std_streams.results_out = stdout;
    // This object was never initialised, so end() also has to cope with a null `ffi`. A descriptor
    // that had been closed would make fcntl return -1 below.
    std_streams.end();
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST(CliSettings, TextValuesWipedWhenReleased)
{
#ifdef QEL_TEST_NO_FREE_HOOK
    GTEST_SKIP() << "needs the free() hook";
#else
    // Longer than any small-string buffer, so the characters live in their own block.
    const std::string secret(100, 'S');
    enum class Release { clear, unset, replace, replace_int, destroy, copy_over };
    // Every way in which a stored text can lose its memory is tried, including replacement by an
    // integer, where the setting changes its type, and copying other settings over it.
    for (auto how : {Release::clear, Release::unset, Release::replace, Release::replace_int,
                     Release::destroy, Release::copy_over}) {
        // Allocated on the heap so that the destroy case can delete it inside the switch. That
        // case sets the pointer to null, which makes the common delete at the end of the loop
        // harmless.
        auto *cfg = new qel_cfg();
        cfg->set_str("password", secret);
        // The address has to be taken after the value is stored, since it is the setting's own
        // block that must be zero when it is released, not the block of `secret`.
        watch_buffer(cfg->get_cstr("password"), secret.size());
        switch (how) {
        case Release::clear:
            cfg->clear();
            break;
        case Release::unset:
            cfg->unset("password");
            break;
        case Release::replace:
            cfg->set_str("password", "other");
            break;
        case Release::replace_int:
            cfg->set_int("password", 1);
            break;
        case Release::destroy:
            delete cfg;
            cfg = nullptr;
            break;
        case Release::copy_over: {
            qel_cfg src;
            src.set_str("password", "new");
            cfg->copy(src);
            break;
        }
        }
        EXPECT_TRUE(watch.seen) << static_cast<int>(how);
        EXPECT_TRUE(watch.wiped) << static_cast<int>(how);
        delete cfg;
    }

    // List elements too.
    qel_cfg cfg;
    cfg.add_str("userid", secret);
    watch_buffer(cfg.get_str("userid", 0).c_str(), secret.size());
    cfg.clear();
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(watch.wiped);
#endif
}

TEST(CliSettings, WipeHelperZeroesTheWholeBuffer)
{
    // Eighty characters don't fit into the string object itself, so they get a block of their own.
    // After the cut to 10, nearly seventy old characters still lie behind the new end, and a wipe
    // that goes by size() would leave them there.
    std::string s(80, 'p');
    s.resize(10); // the old characters stay behind the end
    const char *data = s.data();
    size_t      cap = s.capacity();
    qel_cfg_wipe(s);
    EXPECT_TRUE(s.empty());
    // The checks read through the old pointer, which is valid only if the wipe kept the block. It
    // also shows that the bytes were cleared in place and not dropped by a reallocation.
    ASSERT_EQ(s.data(), data);
    EXPECT_TRUE(all_zero(data, cap));

    // A text this short usually lives inside the string object, with no separate block, and must
    // be wiped there just the same.
    std::string small = "pw";
    data = small.data();
    qel_cfg_wipe(small);
    EXPECT_TRUE(all_zero(data, 2));
}

TEST(CliPlatform, CoreDumpsOff)
{
    // Run in a child because the hard limit drops to 0, which an ordinary process can't raise
    // again; in the test process this would last for all later tests.
    int code = in_child([] {
        // Switched on first, so that the zero found at the end is the work of the tested call and
        // not a state inherited from the parent.
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        if (!cli_disable_core_dumps()) {
            return 1;
        }
        struct rlimit lim = {};
        if (getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0 || lim.rlim_max != 0) {
            return 2;
        }
        return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3;
    });
    EXPECT_EQ(code, 0);

    // init does it unless "coredumps" is set, and warns when it is.
    for (bool coredumps : {false, true}) {
        TempDir tmp;
        int     code2 = in_child([&] {
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            qel_cfg cfg;
            plain_settings(cfg);
            if (!coredumps) {
                // plain_settings() has allowed core dumps; taking the setting away again brings
                // back the default, which is to switch them off.
                cfg.unset("coredumps");
            }
            std::string text;
            {
                cli_qel_t  qel;
                ErrCapture err;
                if (!qel.init(cfg)) {
                    return 10;
                }
                text = err.text();
            }
            // The child can return just a small exit code, so the captured text travels to the
            // parent in a file. It is written after the capture object has gone out of scope.
            write_file(tmp.file("err"), text);
            struct rlimit lim = {};
            getrlimit(RLIMIT_CORE, &lim);
            // Both signs are needed. The soft limit may already be 0 in the environment of the
            // tests, but the dumpable flag was set to 1 above, so `off` can't be true without
            // init() having acted.
            bool off = lim.rlim_cur == 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
            return off == !coredumps ? 0 : 11;
        });
        EXPECT_EQ(code2, 0) << coredumps;
        EXPECT_EQ(to_string(read_file(tmp.file("err"))), coredumps ? CORE_WARNING : "");
    }
}

TEST(CliPlatform, TerminalDevice)
{
    // Without a controlling terminal there is none to open, and nothing is made.
    int code = in_child([] {
        // A new session has no controlling terminal, even if the tests were started from one. It
        // works because a forked child doesn't lead a process group, for which setsid would fail.
        setsid();
        FILE *fp = cli_open_tty("r");
        return fp ? 1 : 0;
    });
    EXPECT_EQ(code, 0);

    // O_NOCTTY stops the test process itself from taking this pseudo-terminal as its controlling
    // one; that is meant to happen in the child's new session.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    std::string slave = ptsname(master);
    code = in_child([&] {
        setsid();
        // Opening the first terminal of a new session makes it the controlling one.
        int sfd = open(slave.c_str(), O_RDWR);
        if (sfd < 0) {
            return 20;
        }
        struct Row {
            const char *mode;
            int         access;
            bool        append;
        };
        // The access mode follows from the letter and the plus sign: "r" reads, "w" writes, and a
        // plus gives both. An "a" adds O_APPEND, and the further letters in "w+ce" must not
        // disturb the result.
        const Row rows[] = {
          {"r", O_RDONLY, false}, {"a+", O_RDWR, true}, {"w+ce", O_RDWR, false},
          {"w", O_WRONLY, false}, {"r+", O_RDWR, false},
        };
        int n = 0;
        for (const auto &r : rows) {
            n++;
            FILE *fp = cli_open_tty(r.mode);
            if (!fp) {
                // The exit code carries the row, counted from 1: 32 means that "a+" could not be
                // opened, and 42 that it opened with the wrong flags.
                return 30 + n;
            }
            int fl = fcntl(fileno(fp), F_GETFL);
            int fd_flags = fcntl(fileno(fp), F_GETFD);
            // Close-on-exec is required in each row, not just in the one whose mode has an "e", so
            // that programs started later don't inherit the terminal.
            if ((fl & O_ACCMODE) != r.access || bool(fl & O_APPEND) != r.append ||
                !(fd_flags & FD_CLOEXEC)) {
                return 40 + n;
            }
            std::fclose(fp);
        }
        if (cli_open_tty("x")) {
            return 50;
        }
        // The run's questions go to the terminal when the standard streams are not one.
        int devnull = open("/dev/null", O_RDWR);
        // Standard input and output stop being a terminal here, while the session keeps its
        // controlling one. That leaves init() with the terminal device as the place to ask
        // questions.
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        qel_cfg cfg;
        plain_settings(cfg);
        cfg.set_bool("notty", false);
        cli_qel_t qel;
        if (!qel.init(cfg)) {
            return 60;
        }
        if (qel.user_in == stdin || qel.user_out == stdout || !isatty(fileno(qel.user_in)) ||
            !isatty(fileno(qel.user_out))) {
            return 61;
        }
        cfg.set_bool("notty", true);
        cli_qel_t plain;
        // With "notty" set, the standard streams are used even though a terminal could be opened.
        if (!plain.init(cfg) || plain.user_in != stdin || plain.user_out != stdout) {
            return 62;
        }
        return 0;
    });
    // Closed after the child has ended, because closing the master hangs up the terminal that the
    // child is working on.
    close(master);
    EXPECT_EQ(code, 0);
}

TEST(CliSpecifier, Inputs)
{
    bool is_path = true;
    for (const char *spec : {"", "-"}) {
        is_path = true;
        qel_input_t in = cli_qel_input_from_specifier(nullptr, spec, &is_path);
        ASSERT_NE(in, nullptr) << spec;
        EXPECT_FALSE(is_path);
        qel_input_destroy(in);
    }

    EnvGuard keep("QEL_TEST_SPEC_VAR");
    setenv("QEL_TEST_SPEC_VAR", "value of the\nvariable", 1);
    // The whole value is the input, line break included; nothing is added and nothing is cut at
    // the end of the first line.
    qel_input_t in = cli_qel_input_from_specifier(nullptr, "env:QEL_TEST_SPEC_VAR", &is_path);
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(is_path);
    // The value was copied: changing the variable later changes nothing.
    setenv("QEL_TEST_SPEC_VAR", "changed", 1);
    EXPECT_EQ(input_text(in), "value of the\nvariable");
    qel_input_destroy(in);

    in = cli_qel_input_from_specifier(nullptr, "env:HOME");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(input_text(in), std::getenv("HOME"));
    qel_input_destroy(in);

    {
        ErrCapture err;
        unsetenv("QEL_TEST_SPEC_VAR");
        is_path = true;
        EXPECT_EQ(cli_qel_input_from_specifier(nullptr, "env:QEL_TEST_SPEC_VAR", &is_path),
                  nullptr);
        EXPECT_TRUE(is_path); // untouched on failure
        EXPECT_EQ(err.text(),
                  "Failed to get value of the environment variable 'QEL_TEST_SPEC_VAR'.\n");
    }

    // "env:" alone, and anything else, is a file name.
    TempDir tmp;
    char    cwd[4096];
    // The name "env:" is looked up relative to the working directory, so the test moves into its
    // own directory for that one call. It goes back before any ASSERT can end the test, or later
    // tests would run in a directory that no longer exists.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    write_file(tmp.file("env:"), std::string("file named env:"));
    in = cli_qel_input_from_specifier(nullptr, "env:", &is_path);
    EXPECT_EQ(chdir(cwd), 0);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(is_path);
    EXPECT_EQ(input_text(in), "file named env:");
    qel_input_destroy(in);

    {
        ErrCapture err;
        // A missing file gives null without a message. The report is left to the caller, which
        // knows what the file was for; see "failed to open key from" in the KeyFileImport test.
        EXPECT_EQ(cli_qel_input_from_specifier(nullptr, tmp.file("missing")), nullptr);
        EXPECT_EQ(err.text(), "");
    }
}

namespace {
// Writes `text` into the output and keeps it.
void
produce(qel_output_t out, const std::string &text)
{
    ASSERT_EQ(qel_output_write(out, text.data(), text.size(), nullptr), QEL_SUCCESS);
    // Finishing is the step that makes the new contents count. The tests of failed operations
    // destroy the output without it, and the old file stays as it was.
    ASSERT_EQ(qel_output_finish(out), QEL_SUCCESS);
    ASSERT_EQ(qel_output_destroy(out), QEL_SUCCESS);
}
} // namespace

TEST(CliSpecifier, OverwriteReplacesOnlyAfterSuccess)
{
    TempDir     tmp;
    std::string path = tmp.file("out.txt");
    write_file(path, std::string("precious"));

    // There are no answers to give, so an unexpected question would read the end of the input and
    // be taken as a refusal, and its text would appear in said().
    Dialog d("");
    d.qel.cfg.set_bool("overwrite", true);
    qel_output_t out = cli_qel_output_to_specifier(&d.qel, path);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(d.said(), ""); // no question
    // The operation failed before it produced anything: the old file stays.
    EXPECT_EQ(to_string(read_file(path)), "precious");
    ASSERT_EQ(qel_output_destroy(out), QEL_SUCCESS);
    EXPECT_EQ(to_string(read_file(path)), "precious");
    // The listing also proves that the abandoned output left no temporary file next to the target.
    EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"out.txt"});

    // A write that fails midway leaves it too.
    out = cli_qel_output_to_specifier(&d.qel, path);
    ASSERT_NE(out, nullptr);
    qel_input_t  bad = nullptr;
    // Opening a directory for reading succeeds on this platform but reading from it fails, which
    // gives an input that breaks after the output has been set up.
    ASSERT_EQ(qel_input_from_path(&bad, tmp.path().c_str()), QEL_SUCCESS); // a directory
    EXPECT_NE(qel_output_pipe(bad, out), QEL_SUCCESS);
    qel_input_destroy(bad);
    qel_output_destroy(out);
    EXPECT_EQ(to_string(read_file(path)), "precious");
    EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"out.txt"});

    out = cli_qel_output_to_specifier(&d.qel, path);
    ASSERT_NE(out, nullptr);
    produce(out, "new contents");
    EXPECT_EQ(to_string(read_file(path)), "new contents");
    EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"out.txt"});
}

TEST(CliSpecifier, ExistingOutputAsksFirst)
{
    TempDir     tmp;
    std::string path = tmp.file("out.txt");
    std::string other = tmp.file("other.txt");
    const std::string question =
      "File '" + path + "' already exists. Would you like to overwrite it? (y/N) ";
    const std::string ask_name = "Please enter the new filename: ";
    struct Row {
        std::string answers;
        std::string written; // file that gets the output; empty: refused
        std::string said;
    };
    // The end of the input counts as "no" to the overwrite question, yet the new name is still
    // asked for; an empty name or none then refuses. In the last row "n" declines, the same path
    // is entered again, the question is repeated, and "y" accepts it.
    const Row rows[] = {
      {"y\n", path, question},
      {"Yes please\n", path, question},
      {"N\n" + other + "\n", other, question + ask_name},
      {"n\n\n", "", question + ask_name},
      {"N\n", "", question + ask_name},
      {"", "", question + ask_name},
      // A new name that exists as well is asked about in turn.
      {"n\n" + path + "\ny\n", path, question + ask_name + question},
    };
    for (const auto &r : rows) {
        // Both files are put back for each row: an earlier row has overwritten `path` and created
        // `other`, and an `other` that still existed would bring up a question of its own.
        write_file(path, std::string("old"));
        unlink(other.c_str());
        Dialog       d(r.answers);
        ErrCapture   err;
        qel_output_t out = cli_qel_output_to_specifier(&d.qel, path);
        std::string  errtext = err.text();
        EXPECT_EQ(d.said(), r.said) << r.answers;
        if (r.written.empty()) {
            EXPECT_EQ(out, nullptr) << r.answers;
            EXPECT_EQ(errtext, "Operation failed: file '" + path + "' already exists.\n");
            EXPECT_EQ(to_string(read_file(path)), "old");
            continue;
        }
        EXPECT_EQ(errtext, "");
        ASSERT_NE(out, nullptr) << r.answers;
        produce(out, "fresh");
        EXPECT_EQ(to_string(read_file(r.written)), "fresh") << r.answers;
        if (r.written != path) {
            EXPECT_EQ(to_string(read_file(path)), "old");
        }
    }

    // The message names the file as it was asked for, not the last name tried.
    write_file(other, std::string("x"));
    // The answers run: "n" to overwriting `path`, the name `other`, which exists as well, "n"
    // again, and an empty name, which gives up.
    Dialog     d("n\n" + other + "\nn\n\n");
    ErrCapture err;
    EXPECT_EQ(cli_qel_output_to_specifier(&d.qel, path), nullptr);
    EXPECT_EQ(err.text(), "Operation failed: file '" + path + "' already exists.\n");

    // A new file: no question.
    Dialog       fresh("");
    qel_output_t out = cli_qel_output_to_specifier(&fresh.qel, tmp.file("new.txt"));
    ASSERT_NE(out, nullptr);
    produce(out, "n");
    EXPECT_EQ(fresh.said(), "");
    EXPECT_EQ(to_string(read_file(tmp.file("new.txt"))), "n");

    for (const char *spec : {"", "-"}) {
        qel_output_t so = cli_qel_output_to_specifier(&fresh.qel, spec);
        EXPECT_NE(so, nullptr);
        qel_output_destroy(so);
    }
    // Discarding ignores the name, even an existing file.
    write_file(path, std::string("kept"));
    // The third argument asks for an output that drops its data. Since the name isn't used, the
    // existing file leads to no question and isn't touched.
    qel_output_t null_out = cli_qel_output_to_specifier(&fresh.qel, path, true);
    ASSERT_NE(null_out, nullptr);
    produce(null_out, "dropped");
    EXPECT_EQ(to_string(read_file(path)), "kept");
    EXPECT_EQ(fresh.said(), "");
}

TEST(CliQuestions, Confirmation)
{
    const std::string q = "Remove key 'k'? (y/N) ";
    struct Row {
        std::string answers;
        bool        yes;
        std::string said;
    };
    // The first character decides and its case doesn't matter, so "yikes" agrees; a leading space
    // isn't skipped. An empty line, with or without a carriage return, means no, as does the end
    // of the input, but a last "y" without a line end still counts. Other answers are reported and
    // the question is repeated.
    const Row rows[] = {
      {"Y\n", true, q},
      {"yes\n", true, q},
      {"y\n", true, q},
      {"yikes\n", true, q},
      {"n\n", false, q},
      {"nope\n", false, q},
      {"N\r\n", false, q},
      {"\n", false, q},
      {"\r\n", false, q},
      {"", false, q},
      {"y", true, q},
      {"x\ny\n", true, q + "Sorry, response 'x' not understood.\n" + q},
      {"x\n", false, q + "Sorry, response 'x' not understood.\n" + q},
      {" y\nN\n", false, q + "Sorry, response ' y' not understood.\n" + q},
      // Only nine characters fit: the rest of the line is the next answer.
      {"abcdefghiy\n", true, q + "Sorry, response 'abcdefghi' not understood.\n" + q},
    };
    for (const auto &r : rows) {
        // said() holds the repeated questions as well, so the comparison checks how often the user
        // was asked and not just the final answer.
        Dialog d(r.answers);
        EXPECT_EQ(cli_qel_get_confirmation(&d.qel, "Remove key '%s'?", "k"), r.yes) << r.answers;
        EXPECT_EQ(d.said(), r.said) << r.answers;
    }
}

TEST(CliQuestions, FileName)
{
    const std::string prompt = "Please enter the new filename: ";
    struct Row {
        std::string input;
        bool        ok;
        std::string name;
        std::string said;
    };
    // The lengths lie around the limit: 2047 characters are the longest name accepted and 2048 the
    // shortest one refused.
    const std::string n2040(2040, 'a');
    const std::string n2047(2047, 'b');
    const std::string n2048(2048, 'c');
    const std::string n2100(2100, 'd');
    // An empty line is a valid reply that gives an empty name; the output code treats it as giving
    // up. A line cut off by the end of the input is refused, unlike in get_confirmation. When the
    // call fails, the name passed in keeps its old value.
    const Row rows[] = {
      {"out.pgp\n", true, "out.pgp", prompt},
      {"dos.pgp\r\n", true, "dos.pgp", prompt},
      {"\n", true, "", prompt},
      {"first\nsecond\n", true, "first", prompt},
      {n2040 + "\n", true, n2040, prompt},
      {n2047 + "\n", true, n2047, prompt},
      {n2048 + "\n", false, "unchanged", prompt + "Too long filename, aborting."},
      {n2100 + "\n", false, "unchanged", prompt + "Too long filename, aborting."},
      {"no line end", false, "unchanged", prompt},
      {"", false, "unchanged", prompt},
    };
    for (const auto &r : rows) {
        Dialog      d(r.input);
        std::string name = "unchanged";
        EXPECT_EQ(qel_ask_filename(prompt, name, &d.qel), r.ok) << r.input.size();
        EXPECT_EQ(name, r.name) << r.input.size();
        EXPECT_EQ(d.said(), r.said) << r.input.size();
    }
}

namespace {
// One GnuPG 2.2 home for the whole program: two primary keys, the first of which has lost its
// secret key in gpg, so only the second one has a secret part.
struct GpgKeys {
    GnupgHome                home;
    std::string              first;
    std::string              second;
    std::vector<std::string> first_all; // primary and subkeys
    std::vector<std::string> second_all;
};

// Generating keys is slow, so the home is made at first use and shared by the tests, which must
// not change it. `made` is set before the work starts: a failed generation isn't tried again, and
// the tests notice it by the empty fingerprints.
const GpgKeys &
gpg_keys()
{
    static GpgKeys keys;
    static bool    made = false;
    if (!made) {
        made = true;
        keys.first = keys.home.gen_key("First <first@example.org>", "ed25519", "default");
        keys.second = keys.home.gen_key("Second <second@example.org>", "ed25519", "default");
        keys.home.gpg_ok({"--quick-add-key", keys.second, "cv25519", "encr", "never"});
        keys.home.gpg_ok({"--delete-secret-keys", keys.first});
        // Read after the encryption subkey was added, so second_all includes it. The tests compare
        // counts with the sizes of these lists, which keeps them independent of what gpg creates
        // by default.
        keys.first_all = keys.home.fingerprints(keys.first);
        keys.second_all = keys.home.fingerprints(keys.second);
    }
    return keys;
}

// Settings of a run on the key stores of `homedir`, as the programs make them.
bool
home_settings(qel_cfg &cfg, const std::string &homedir)
{
    // Settings that a test needs in the store set-up, such as "keystorefmt" or "userid", must be
    // in `cfg` before this call, because the store paths and the default key are worked out at its
    // end.
    cfg.load_defaults();
    cfg.set_str("homedir", homedir);
    cfg.set_bool("notty", true);
    cfg.set_bool("coredumps", true);
    return cli_cfg_set_keystore_info(cfg);
}
} // namespace

TEST(CliKeys, GnupgHomeLoadedInPlace)
{
    if (!have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    const GpgKeys &keys = gpg_keys();
    ASSERT_FALSE(keys.first.empty());
    ASSERT_FALSE(keys.second.empty());
    const bytes pubring = read_file(keys.home.file("pubring.kbx"));

    qel_cfg cfg;
    {
        ErrCapture err;
        ASSERT_TRUE(home_settings(cfg, keys.home.path()));
        EXPECT_EQ(err.text(), "");
    }
    // No format was named, so this checks detection from the contents of the home: a keybox for
    // the public keys next to a directory of secret ones.
    EXPECT_EQ(cfg.get_str("kr-pub-format"), "KBX");
    EXPECT_EQ(cfg.get_str("kr-pub-path"), keys.home.file("pubring.kbx"));
    EXPECT_EQ(cfg.get_str("kr-sec-format"), "G10");
    EXPECT_EQ(cfg.get_str("kr-sec-path"), keys.home.file("private-keys-v1.d"));

    {
        // Only the second primary key has a secret part: it is the default one.
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ErrCapture err;
        ASSERT_TRUE(qel.load_keyrings(true));
        EXPECT_EQ(err.text(), "");
        size_t pub = 0;
        size_t sec = 0;
        ASSERT_EQ(qel_get_public_key_count(qel.ffi, &pub), QEL_SUCCESS);
        ASSERT_EQ(qel_get_secret_key_count(qel.ffi, &sec), QEL_SUCCESS);
        // The library counts subkeys as keys of their own, so the expected numbers are those of
        // all fingerprints and not of the two primary keys.
        EXPECT_EQ(pub, keys.first_all.size() + keys.second_all.size());
        EXPECT_EQ(sec, keys.second_all.size());
        EXPECT_EQ(qel.cfg.get_str("kr-def-key"), keys.second);
    }
    {
        // Without the secret store: the first primary key in the store's order.
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ASSERT_TRUE(qel.load_keyrings(false));
        size_t sec = 99;
        ASSERT_EQ(qel_get_secret_key_count(qel.ffi, &sec), QEL_SUCCESS);
        EXPECT_EQ(sec, 0u);
        EXPECT_EQ(qel.cfg.get_str("kr-def-key"), keys.first);
        // Asked again: the same answer, never a subkey.
        qel.set_defkey();
        EXPECT_EQ(qel.cfg.get_str("kr-def-key"), keys.first);
        // Nothing left: no default key.
        ASSERT_EQ(qel_unload_keys(qel.ffi, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        // The default key from the earlier call is still in the settings; with no keys left,
        // set_defkey() has to remove it and not just leave it alone.
        qel.set_defkey();
        EXPECT_FALSE(qel.cfg.has("kr-def-key"));
    }
    {
        // A default key named in the settings is kept.
        qel_cfg named;
        // Has to come before home_settings(), which turns the first user ID into "kr-def-key".
        // Loading the keys must then keep the text as given and not replace it with a fingerprint.
        named.add_str("userid", "Second");
        ASSERT_TRUE(home_settings(named, keys.home.path()));
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(named));
        ASSERT_TRUE(qel.load_keyrings(true));
        EXPECT_EQ(qel.cfg.get_str("kr-def-key"), "Second");
    }
    // Read in place, never written.
    EXPECT_EQ(read_file(keys.home.file("pubring.kbx")), pubring);
    EXPECT_EQ(keys.home.fingerprints(keys.second), keys.second_all);
}

TEST(CliKeys, BrokenOrEmptyStores)
{
    TempDir home;
    qel_cfg cfg;
    cfg.set_str("keystorefmt", "GPG");
    ASSERT_TRUE(home_settings(cfg, home.path()));
    std::string pubring = home.file("pubring.gpg");
    std::string secring = home.file("secring.gpg");

    write_file(pubring, std::string(""));
    {
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ErrCapture err;
        // An empty public keyring is a warning and not a failure, so a new user's run can go on
        // without keys.
        EXPECT_TRUE(qel.load_keyrings(true));
        EXPECT_EQ(err.text(), "Warning: no keys were loaded from the keyring '" + pubring + "'.\n");
        EXPECT_FALSE(qel.cfg.has("kr-def-key"));
    }
    write_file(secring, std::string("this is no key store at all"));
    {
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ErrCapture err;
        EXPECT_FALSE(qel.load_keyrings(true));
        // This ends the capture, so the warning from the second load below isn't part of the
        // comparison.
        std::string text = err.text();
        EXPECT_EQ(text, "Warning: no keys were loaded from the keyring '" + pubring + "'.\n" +
                          "Error: failed to load keyring from '" + secring + "'\n");
        // The public store alone is still fine.
        EXPECT_TRUE(qel.load_keyrings(false));
    }

    // A G10 secret store must be a directory: a file of that name is no store.
    qel_cfg g10;
    g10.set_str("keystorefmt", "GPG21");
    ASSERT_TRUE(home_settings(g10, home.path()));
    write_file(home.file("private-keys-v1.d"), std::string("not a directory"));
    cli_qel_t  qel;
    ASSERT_TRUE(qel.init(g10));
    ErrCapture err;
    // This home has no pubring.kbx either, so both stores are passed over without a word and
    // loading succeeds with no keys. Compare the broken secring.gpg above, which exists as a file
    // of the expected kind and makes loading fail.
    EXPECT_TRUE(qel.load_keyrings(true));
    EXPECT_EQ(err.text(), "");
}

TEST(CliKeys, KeyFileImport)
{
    if (!have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    const GpgKeys &keys = gpg_keys();
    TempDir        tmp;
    std::string    keyfile = tmp.file("keys.gpg");
    // One file holds two exports one after the other: a public key and a secret one. The secret
    // export also supplies the public part of its key, which is why the public count below covers
    // both keys.
    write_file(keyfile, cat(export_pub(keys.home, keys.first), export_sec(keys.home, keys.second)));

    qel_cfg cfg;
    plain_settings(cfg);
    cfg.set_str("keyfile", keyfile);
    {
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ErrCapture err;
        ASSERT_TRUE(cli_qel_add_key(&qel));
        EXPECT_EQ(err.text(), "");
        size_t pub = 0;
        size_t sec = 0;
        ASSERT_EQ(qel_get_public_key_count(qel.ffi, &pub), QEL_SUCCESS);
        ASSERT_EQ(qel_get_secret_key_count(qel.ffi, &sec), QEL_SUCCESS);
        EXPECT_EQ(pub, keys.first_all.size() + keys.second_all.size());
        EXPECT_EQ(sec, keys.second_all.size());
        // The first key in the file has no secret part, so the choice of the default key passes
        // over it and takes the second, just as it does when loading from a home.
        EXPECT_EQ(qel.cfg.get_str("kr-def-key"), keys.second);
    }
    {
        // From an environment variable, armored.
        EnvGuard keep("QEL_TEST_KEY");
        std::string armored = to_string(keys.home.gpg_ok({"--armor", "--export", keys.first}));
        setenv("QEL_TEST_KEY", armored.c_str(), 1);
        // The same "env:" form as for other inputs works for a key file, and armored text is
        // recognised without being announced.
        cfg.set_str("keyfile", "env:QEL_TEST_KEY");
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ASSERT_TRUE(cli_qel_add_key(&qel));
        EXPECT_EQ(qel.cfg.get_str("kr-def-key"), keys.first);
    }
    struct Row {
        std::string keyfile;
        std::string err;
    };
    write_file(tmp.file("junk"), std::string("no keys in here"));
    // All three rows fail, but just the file that can't be opened is reported here. An empty name
    // and a file without keys return false silently.
    const Row rows[] = {
      {"", ""},
      {tmp.file("missing.gpg"), "failed to open key from " + tmp.file("missing.gpg") + "\n"},
      {tmp.file("junk"), ""},
    };
    for (const auto &r : rows) {
        cfg.set_str("keyfile", r.keyfile);
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        ErrCapture err;
        EXPECT_FALSE(cli_qel_add_key(&qel)) << r.keyfile;
        EXPECT_EQ(err.text(), r.err) << r.keyfile;
    }
}
