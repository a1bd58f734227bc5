// The message program run as a user runs it: a table of exact command lines with their standard
// input, and the standard output, standard error and exit status expected of each, gpg making
// and checking the other side. All cases run in one gpg 2.2 home (keybox and private-keys-v1.d),
// which the program reads in place through --homedir.
#ifndef QEL_TESTS_QEL_PROGRAM_CASES_H
#define QEL_TESTS_QEL_PROGRAM_CASES_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/file_checks.h"
#include "support/gnupg_home.h"
#include "support/program_run.h"
#include "support/text_checks.h"

namespace qel_program_test {

using qel_test::bytes;
using qel_test::count_of;
using qel_test::exists;
using qel_test::has;
using qel_test::lower;
using qel_test::RunResult;

// Keys are made on 2024-01-01, gpg's signatures one day later (faked clock), the program's with
// --creation at a fixed time after both.
constexpr uint64_t KEY_TIME = 1704067200;
constexpr uint64_t GPG_SIGN_TIME = 1704153600;
constexpr uint64_t QEL_SIGN_TIME = 1710000000;
constexpr const char *KEY_DATE = "2024-01-01";
// Passwords of the secret keys in the home (Carol's key file has none).
constexpr const char *KEY_PASSWORD = "password";
constexpr const char *ALICE_UID = "Alice <alice+tag@example.com>";
constexpr const char *BOB_UID = "Bob <bob@example.com>";
constexpr const char *CAROL_UID = "Carol <carol@example.com>";

struct TestKey {
    std::string fpr;     // primary key, upper-case hex
    std::string sub_fpr; // encryption subkey
    std::string keyid() const { return fpr.substr(fpr.size() - 16); }
    std::string sub_keyid() const { return sub_fpr.substr(sub_fpr.size() - 16); }
};

// One run of the program. Texts may hold placeholders, replaced before the run: {home} (the gpg
// home), {dir} (the case's own empty directory, also the working directory), {alice}, {bob} and
// {carol} (primary fingerprints), {alice.sub} and {bob.sub} (encryption subkey fingerprints),
// {alice.id}, {alice.sub.id}, {bob.id}, {bob.sub.id}, {carol.id} (key ids, upper case), the same
// with ".lid" for lower case, and {carol.key} (Carol's secret key file, armored).
struct Case {
    std::string              name;
    std::vector<std::string> args;
    std::string              input = "";
    std::string              input_file = ""; // in {dir}: standard input instead of `input`
    int                      status = 0;
    // The exact standard output and standard error; std::nullopt only where `after` checks the
    // stream itself, so that a case that gives neither still checks that nothing was written.
    std::optional<std::string> out = "";
    std::optional<std::string> err = "";
    std::vector<std::string>   env = {};
    // Run in {dir} before the program, e.g. to make its input with gpg.
    std::function<void(const std::string &dir)> before = nullptr;
    // Further checks of what the run left behind.
    std::function<void(const std::string &dir, const RunResult &res)> after = nullptr;
};

constexpr const char *VERIFIED = "Signature(s) verified successfully\n";

inline std::string
ctime_utc(uint64_t t)
{
    time_t    tt = (time_t) t;
    struct tm tm = {};
    gmtime_r(&tt, &tm);
    char buf[64] = {0};
    strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y\n", &tm);
    return buf;
}

inline std::string
signer_listing(const std::string &bits_alg, const TestKey &key, const std::string &uid,
               const std::string &usage)
{
    return "\npub   " + bits_alg + " " + lower(key.keyid()) + " " + KEY_DATE + " [" + usage +
           "]\n      " + lower(key.fpr) + "\nuid           " + uid + "\n";
}

inline std::string
report_lines(const std::string &status, uint64_t when, const std::string &alg,
             const std::string &keyid, const std::string &listing)
{
    return status + " made " + ctime_utc(when) + "using " + alg + " key " + lower(keyid) + "\n" +
           listing;
}

inline std::string
read_text(const std::string &path)
{
    return qel_test::to_string(qel_test::read_file(path));
}

inline void
write_text(const std::string &path, const std::string &text)
{
    qel_test::write_file(path, text);
}

inline std::vector<std::string>
split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string              cur;
    for (char c : text) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// The data of most cases.
inline const std::string DATA = "The message for qel\nwith a second line\n";

// What an existing output holds before a run that must keep it.
inline const std::string OLD = "old contents\n";

// A `before` that writes the data file `name` into the case's directory.
inline std::function<void(const std::string &)>
data_file(const std::string &name, const std::string &text = DATA)
{
    return [name, text](const std::string &dir) { write_text(dir + "/" + name, text); };
}

// An `after` that checks that the run left no `name` in the case's directory.
inline std::function<void(const std::string &, const RunResult &)>
absent(const std::string &name)
{
    return [name](const std::string &dir, const RunResult &) {
        EXPECT_FALSE(exists(dir + "/" + name)) << name;
    };
}

// An `after` that checks that `name` in the case's directory holds `text`.
inline std::function<void(const std::string &, const RunResult &)>
holds(const std::string &name, const std::string &text = DATA)
{
    return [name, text](const std::string &dir, const RunResult &) {
        EXPECT_EQ(read_text(dir + "/" + name), text) << name;
    };
}

// The usage text's fixed first and last lines.
inline void
expect_usage(const std::string &out)
{
    EXPECT_TRUE(has(out, "Sign, verify, encrypt, decrypt, inspect OpenPGP data.\n"
                              "Usage: qel --command [options] [files]\n"))
        << out;
    // Every entry: its option column and help text on one line, in this order.
    static const std::vector<std::pair<std::string, std::string>> entries = {
        {"-h, --help", "This help message."},
        {"-V, --version", "Print QEL version information."},
        {"-e, --encrypt", "Encrypt data using the public key(s)."},
        {"-r, --recipient", "Specify recipient's key via uid/keyid/fingerprint."},
        {"--cipher name", "Specify symmetric cipher, used for encryption."},
        {"--aead[=EAX, OCB]", "Use AEAD for encryption."},
        {"-z 0..9", "Set the compression level."},
        {"--[zip,zlib,bzip]", "Use the corresponding compression algorithm."},
        {"--armor", "Apply ASCII armor to the encryption/signing output."},
        {"--no-wrap", "Do not wrap the output in a literal data packet."},
        {"-c, --symmetric", "Encrypt data using the password(s)."},
        {"--passwords num", "Encrypt to the specified number of passwords."},
        {"-s, --sign", "Sign data. May be combined with encryption."},
        {"--detach", "Produce detached signature."},
        {"-u, --userid", "Specify signing key(s) via uid/keyid/fingerprint."},
        {"--hash", "Specify hash algorithm, used during signing."},
        {"--allow-weak-hash", "Allow usage of a weak hash algorithm."},
        {"--allow-sha1-key-sigs", "Allow usage of a SHA-1 key signatures."},
        {"--clearsign", "Cleartext-sign data."},
        {"-d, --decrypt", "Decrypt and output data, verifying signatures."},
        {"-v, --verify", "Verify signatures, without outputting data."},
        {"--verify-cat", "Verify signatures, and output the data (like --decrypt,"},
        {"", "but for signed-only or detached-signature messages)."},
        {"--source", "Specify source for the detached signature."},
        {"--dearmor", "Strip ASCII armor from the data, outputting binary."},
        {"--enarmor", "Add ASCII armor to the data."},
        {"--list-packets", "List OpenPGP packets from the input."},
        {"--json", "Use JSON output instead of human-readable."},
        {"--grips", "Dump key fingerprints and grips."},
        {"--mpi", "Dump MPI values from packets."},
        {"--raw", "Dump raw packet contents as well."},
        {"--homedir path", "Override home directory (default is ~/.qel/)."},
        {"-f, --keyfile", "Load key(s) only from the file specified."},
        {"--output [file, -]", "Write data to the specified file or stdout."},
        {"--overwrite", "Overwrite output file without a prompt."},
        {"--password", "Password used during operation."},
        {"--pass-fd num", "Read password(s) from the file descriptor."},
        {"--s2k-iterations", "Set the number of iterations for the S2K process."},
        {"--s2k-msec",
         "Calculate S2K iterations value based on a provided time in milliseconds."},
        {"--notty", "Do not output anything to the TTY."},
        {"--current-time", "Override system's time."},
        {"--set-filename", "Override file name, stored inside of OpenPGP message."},
    };
    size_t from = out.find("Commands:\n");
    ASSERT_NE(from, std::string::npos) << out;
    size_t other = out.find("Other options:\n");
    ASSERT_NE(other, std::string::npos) << out;
    bool commands = true; // the entries up to --raw are commands, the rest other options
    for (const auto &e : entries) {
        commands = commands && e.first != "--homedir path";
        // The line of the entry, after the previous entry's.
        size_t pos = out.find(e.second + "\n", from);
        ASSERT_NE(pos, std::string::npos) << e.second << " in\n" << out;
        size_t start = out.rfind('\n', pos) + 1;
        std::string head = out.substr(start, pos - start);
        size_t      col = head.find_first_not_of(' ');
        EXPECT_EQ(col == std::string::npos ? "" : head.substr(col, e.first.size()), e.first)
            << "line: " << head << e.second;
        EXPECT_EQ(start < other, commands) << e.second;
        from = pos + e.second.size();
    }
    const std::string last = "See man page for a detailed listing and explanation.\n";
    EXPECT_TRUE(out.size() > last.size() && out.substr(out.size() - last.size()) == last) << out;
}


class QelProgram : public ::testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        home_ = new qel_test::GnupgHome();
        keys_ = new std::map<std::string, TestKey>();
        carol_key_ = new std::string(home_->file("carol-secret.asc"));
        if (!qel_test::have_gpg()) {
            return;
        }
        (*keys_)["alice"] = make_key(ALICE_UID, "<alice+tag@example.com>", "ed25519", "cv25519");
        (*keys_)["bob"] = make_key(BOB_UID, "<bob@example.com>", "rsa2048", "rsa2048");
        // Carol's key lives in a file of its own, without a password; the home keeps only her
        // public key, so that a signature by her proves that the program took the file's key.
        home_->passphrase = "";
        (*keys_)["carol"] = make_key(CAROL_UID, "<carol@example.com>", "ed25519", "cv25519");
        home_->passphrase = KEY_PASSWORD;
        const TestKey &c = keys_->at("carol");
        if (!c.fpr.empty()) {
            qel_test::write_file(*carol_key_,
                                 home_->gpg_ok({"--armor", "--export-secret-keys", c.fpr}));
            home_->gpg_ok({"--delete-secret-keys", c.fpr});
        }
    }

    static void
    TearDownTestSuite()
    {
        delete keys_;
        delete carol_key_;
        delete home_;
        keys_ = nullptr;
        carol_key_ = nullptr;
        home_ = nullptr;
    }

    void
    SetUp() override
    {
        if (!qel_test::have_gpg()) {
            GTEST_SKIP() << "gpg is not installed";
        }
        for (const auto &name : {"alice", "bob", "carol"}) {
            ASSERT_EQ(keys_->at(name).fpr.size(), 40u) << name;
            ASSERT_EQ(keys_->at(name).sub_fpr.size(), 40u) << name;
        }
        dir_ = std::make_unique<qel_test::TempDir>("qel-program");
    }

    static TestKey
    make_key(const std::string &uid, const std::string &email, const std::string &primary,
             const std::string &subkey)
    {
        TestKey key;
        gpg_at(KEY_TIME, {"--quick-gen-key", uid, primary, "sign", "never"});
        auto fprs = home_->fingerprints(email);
        if (fprs.size() != 1) {
            ADD_FAILURE() << "no key for " << uid;
            return key;
        }
        gpg_at(KEY_TIME, {"--quick-add-key", fprs[0], subkey, "encr", "never"});
        fprs = home_->fingerprints(email);
        if (fprs.size() != 2) {
            ADD_FAILURE() << "no subkey for " << uid;
            return key;
        }
        key.fpr = fprs[0];
        key.sub_fpr = fprs[1];
        return key;
    }

    static std::string
    subst(std::string text, const std::string &dir)
    {
        std::vector<std::pair<std::string, std::string>> vals = {
            {"{home}", home_path()},
            {"{dir}", dir},
            {"{carol.key}", *carol_key_},
        };
        for (const auto &name : {"alice", "bob", "carol"}) {
            const TestKey &k = keys_->at(name);
            std::string    n = name;
            vals.push_back({"{" + n + ".sub.id}", k.sub_keyid()});
            vals.push_back({"{" + n + ".sub.lid}", lower(k.sub_keyid())});
            vals.push_back({"{" + n + ".sub}", k.sub_fpr});
            vals.push_back({"{" + n + ".id}", k.keyid()});
            vals.push_back({"{" + n + ".lid}", lower(k.keyid())});
            vals.push_back({"{" + n + "}", k.fpr});
        }
        for (const auto &v : vals) {
            for (size_t pos = text.find(v.first); pos != std::string::npos;
                 pos = text.find(v.first, pos + v.second.size())) {
                text.replace(pos, v.first.size(), v.second);
            }
        }
        return text;
    }

    // Runs the program with `args` as they stand (no placeholders) in `cwd`.
    static RunResult
    qel(const std::vector<std::string> &args, const std::string &input, const std::string &cwd,
        std::vector<std::string> env = {})
    {
        // The program's diagnostics stay off whatever the test program's environment says, and
        // a run without --homedir finds its default home in the case's directory.
        env.insert(env.begin(), {"QEL_LOG_CONSOLE=0", "HOME=" + cwd});
        return qel_test::run_program(QEL_PROGRAM, {args, input, env, cwd});
    }

    void
    run_cases(const std::vector<Case> &cases)
    {
        int n = 0;
        for (const auto &c : cases) {
            std::string dir = dir_->file("case" + std::to_string(++n));
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            std::string line;
            std::vector<std::string> args, env;
            for (const auto &a : c.args) {
                args.push_back(subst(a, dir));
                line += " " + args.back();
            }
            for (const auto &e : c.env) {
                env.push_back(subst(e, dir));
            }
            SCOPED_TRACE(c.name + ": qel" + line);
            if (c.before) {
                c.before(dir);
            }
            std::string input =
                c.input_file.empty() ? subst(c.input, dir) : read_text(dir + "/" + c.input_file);
            RunResult res = qel(args, input, dir, env);
            EXPECT_EQ(res.status, c.status) << res.err;
            if (c.out) {
                EXPECT_EQ(res.text(), subst(*c.out, dir));
            }
            if (c.err) {
                EXPECT_EQ(res.err, subst(*c.err, dir));
            }
            if (c.after) {
                c.after(dir, res);
            }
        }
    }

    static RunResult
    gpg(const std::vector<std::string> &args, const bytes &input = {},
        const std::string &pass = KEY_PASSWORD)
    {
        std::vector<std::string> argv = {"gpg", "--homedir", home_path(), "--batch", "--yes",
                                         "--no-tty", "--pinentry-mode", "loopback",
                                         "--no-symkey-cache", "--trust-model", "always",
                                         "--passphrase", pass};
        argv.insert(argv.end(), args.begin(), args.end());
        return qel_test::run(argv, input, {"TZ=UTC", "LC_ALL=C"});
    }

    static void
    gpg_at(uint64_t when, const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"--faked-system-time", std::to_string(when) + "!"};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = gpg(all, {}, home_->passphrase);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // A `before` that has gpg make `name` in the case's directory from `text` (written to the
    // file "plain" first): a password message to `pass`, with `extra` options...
    static std::function<void(const std::string &)>
    gpg_symmetric(const std::string &name, const std::string &pass,
                  const std::vector<std::string> &extra = {}, const std::string &text = DATA)
    {
        return [=](const std::string &dir) {
            write_text(dir + "/plain", text);
            std::vector<std::string> args = {"-c"};
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"--output", dir + "/" + name, dir + "/plain"});
            RunResult r = gpg(args, {}, pass);
            EXPECT_EQ(r.status, 0) << r.err;
        };
    }

    // ... or, at GPG_SIGN_TIME, whatever `args` ask for with the home's keys, from `text` in the
    // file `data`.
    static std::function<void(const std::string &)>
    gpg_made(const std::string &name, const std::vector<std::string> &args,
             const std::string &text = DATA, const std::string &data = "plain")
    {
        return [=](const std::string &dir) {
            write_text(dir + "/" + data, text);
            std::vector<std::string> all = {"--output", dir + "/" + name};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back(dir + "/" + data);
            gpg_at(GPG_SIGN_TIME, all);
        };
    }

    static std::string
    gpg_decrypt(const std::string &file, const std::string &pass = KEY_PASSWORD)
    {
        RunResult r = gpg({"--output", "-", "--decrypt", file}, {}, pass);
        EXPECT_EQ(r.status, 0) << "gpg cannot decrypt " << file << ": " << r.err;
        return r.text();
    }

    static std::vector<std::string>
    gpg_validsig(const std::vector<std::string> &args, const std::string &pass = KEY_PASSWORD)
    {
        std::vector<std::string> all = {"--status-fd", "2", "--output", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = gpg(all, {}, pass);
        for (const auto &line : split(r.err, '\n')) {
            if (line.rfind("[GNUPG:] VALIDSIG ", 0) == 0) {
                auto fields = split(line.substr(18), ' ');
                return fields;
            }
        }
        ADD_FAILURE() << "gpg finds no valid signature: " << r.err;
        return {};
    }

    // An `after` for a password message file.txt.pgp: the program's listing of it holds every
    // one of `parts`, and gpg decrypts it with `pass`.
    static std::function<void(const std::string &, const RunResult &)>
    listing_has(const std::vector<std::string> &parts, const std::string &pass)
    {
        return [parts, pass](const std::string &dir, const RunResult &) {
            RunResult list = qel({"--list-packets", "file.txt.pgp"}, "", dir);
            EXPECT_EQ(list.status, 0) << list.err;
            for (const auto &p : parts) {
                EXPECT_TRUE(has(list.text(), p)) << p << " in\n" << list.text();
            }
            EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp", pass), DATA);
        };
    }

    // The fingerprint of the key whose signature gpg finds valid in `msg`; none when none is.
    static std::string
    gpg_signer(const std::string &msg)
    {
        auto f = gpg_validsig({"--verify", msg});
        return f.empty() ? "" : f[0];
    }

    // An `after` for a message written to standard output: gpg decrypts it (with `pass`) to
    // DATA, and no file name is stored in it.
    static std::function<void(const std::string &, const RunResult &)>
    gpg_reads_stdout(const std::string &pass)
    {
        return [pass](const std::string &dir, const RunResult &r) {
            qel_test::write_file(dir + "/out.pgp", r.out);
            EXPECT_EQ(gpg_decrypt(dir + "/out.pgp", pass), DATA);
            RunResult pk = gpg({"--list-packets", dir + "/out.pgp"}, {}, pass);
            EXPECT_TRUE(has(pk.text(), "name=\"\"")) << pk.text();
        };
    }

    // gpg finds `file` encrypted to the encryption subkeys of `keys` and to nothing else.
    static void
    expect_recipients(const std::string &file, const std::vector<TestKey> &keys)
    {
        RunResult pk = gpg({"--list-packets", file});
        EXPECT_EQ(count_of(pk.text(), ":pubkey enc packet:"), keys.size()) << pk.text();
        for (const auto &k : keys) {
            EXPECT_TRUE(has(pk.text(), "keyid " + k.sub_keyid())) << pk.text();
        }
    }

    // Report lines of a good signature made at `when` by Alice (EdDSA) or Bob (RSA).
    static std::string
    alice_good(uint64_t when)
    {
        return report_lines("Good signature", when, "EdDSA", alice().keyid(),
                            signer_listing("255/EdDSA", alice(), ALICE_UID, "SC"));
    }
    static std::string
    bob_good(uint64_t when)
    {
        return report_lines("Good signature", when, "RSA", bob().keyid(),
                            signer_listing("2048/RSA", bob(), BOB_UID, "SC"));
    }

    static const TestKey &alice() { return keys_->at("alice"); }
    static const TestKey &bob() { return keys_->at("bob"); }
    static const TestKey &carol() { return keys_->at("carol"); }
    static const std::string &home_path() { return home_->path(); }

    inline static qel_test::GnupgHome *          home_ = nullptr;
    inline static std::map<std::string, TestKey> *keys_ = nullptr;
    inline static std::string *                  carol_key_ = nullptr;
    std::unique_ptr<qel_test::TempDir>           dir_;
};

} // namespace qel_program_test

#endif
