// The key program run as a user runs it: exact command lines, answers on standard input, what it
// prints and its exit status, with GnuPG on the other side of every key that goes in or out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/test_util.h"
#include "support/text_checks.h"
#include "support/file_checks.h"

using namespace qel_test;

namespace {

const std::string PROGRAM = QELKEYS_PROGRAM;
const std::string PASSWORD = "password";

std::string
usage_text()
{
    return to_string(read_file(std::string(QEL_TEST_DATA_DIR) + "/qelkeys/usage.txt"));
}

RunResult
qelkeys(const std::vector<std::string> &args, const std::string &input = "")
{
    return run_program(PROGRAM, {args, input});
}

// Runs in `home` with the prompts on standard input and output.
RunResult
qelkeys_in(const std::string &home, std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), {"--homedir", home, "--notty"});
    return run_program(PROGRAM, {args, input});
}

bool
ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every file of a home with its contents, to show that a command changed nothing.
std::map<std::string, bytes>
snapshot(const std::string &dir)
{
    std::map<std::string, bytes> files;
    for (const char *name : {"pubring.gpg", "secring.gpg", "pubring.kbx", "secring.kbx"}) {
        std::string path = dir + "/" + name;
        if (exists(path)) {
            files[name] = read_file(path);
        }
    }
    return files;
}

// gpg's colon listing: the lines of one record type, split into fields.
std::vector<std::vector<std::string>>
records(const std::string &colons, const std::string &type)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream                    in(colons);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::string              field;
        std::istringstream       ls(line);
        while (std::getline(ls, field, ':')) {
            fields.push_back(field);
        }
        if (!fields.empty() && fields[0] == type) {
            out.push_back(fields);
        }
    }
    return out;
}

std::string
utc_date(const std::string &seconds)
{
    time_t    t = static_cast<time_t>(std::stoll(seconds));
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// One key and its subkeys made by gpg, known to every test of this program.
class QelkeysProgram : public ::testing::Test {
  protected:
    static GnupgHome * gpg;
    static std::string alice; // Ed25519 primary with a Cv25519 subkey, protected by PASSWORD
    static std::string bob;   // the same kind, unprotected
    static bytes       alice_pub, alice_sec, bob_pub, bob_sec;

    static void SetUpTestSuite()
    {
        gpg = new GnupgHome();
        alice = gpg->gen_key("Alice <alice@example.com>", "ed25519", "sign", "never");
        gpg->gpg_ok({"--quick-add-key", alice, "cv25519", "encr", "never"});
        alice_pub = export_pub(*gpg, alice);
        alice_sec = export_sec(*gpg, alice);
        gpg->passphrase = "";
        bob = gpg->gen_key("Bob <bob@example.com>", "ed25519", "sign", "never");
        gpg->gpg_ok({"--quick-add-key", bob, "cv25519", "encr", "never"});
        bob_pub = export_pub(*gpg, bob);
        bob_sec = export_sec(*gpg, bob);
        gpg->passphrase = PASSWORD;
    }
    static void TearDownTestSuite()
    {
        delete gpg;
        gpg = nullptr;
    }

    // Runs in `home` in the test's key-store format: only a GnuPG 2.2 home (a keybox with a key
    // directory) or keyrings are found again without naming the format.
    RunResult in(const std::string &home, std::vector<std::string> args, const std::string &input = "")
    {
        if (!format.empty()) {
            args.insert(args.begin(), {"--keystore-format", format});
        }
        return qelkeys_in(home, args, input);
    }

    // A home in the test's format holding the gpg keys given, imported through the program. (A
    // key directory store takes no secret keys from packets: they would need converting.)
    void import_into(const std::string &home, const bytes &keys)
    {
        std::string file = dir.file("import.pgp");
        write_file(file, keys);
        RunResult r = in(home, {"--import", file});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string format;

    TempDir dir;
};

GnupgHome * QelkeysProgram::gpg = nullptr;
std::string QelkeysProgram::alice;
std::string QelkeysProgram::bob;
bytes       QelkeysProgram::alice_pub, QelkeysProgram::alice_sec, QelkeysProgram::bob_pub,
    QelkeysProgram::bob_sec;

// A new gpg home that imports `key` (armored or not) and answers with its colon listing.
std::string
gpg_sees(const bytes &key, bool secret = false)
{
    GnupgHome g;
    g.gpg_ok({"--import"}, key);
    return to_string(g.gpg_ok({"--with-colons", "--fixed-list-mode", secret ? "-K" : "-k"}));
}

} // namespace

TEST(QelkeysCommandLine, UsageVersionAndExitStatuses)
{
    RunResult version = qelkeys({"--version"});
    ASSERT_EQ(version.status, 0) << version.err;
    ASSERT_NE(version.text().find("Backend: "), std::string::npos) << version.text();
    EXPECT_EQ(qelkeys({"-V"}).text(), version.text());
    const std::string usage = version.text() + usage_text() + "\n";

    struct Case {
        std::vector<std::string> args;
        int                      status;
        std::string              out;
        std::string              err;
    };
    const std::vector<Case> cases = {
        {{}, 1, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        // Help and version never touch a key store.
        {{"--homedir", "/nonexistent/qel", "-h"}, 0, usage, ""},
        {{"-g", "-l"}, 1, "", "Conflicting commands!\n"},
        {{"--list-keys", "--export-key"}, 1, "", "Conflicting commands!\n"},
        {{"--numbits", "1023", "-g"}, 1, "", "wrong bits value: 1023\nFailed to process argument --numbits\n"},
        {{"--numbits", "16385"}, 1, "", "wrong bits value: 16385\nFailed to process argument --numbits\n"},
        {{"--numbits", "2k"}, 1, "", "wrong bits value: 2k\nFailed to process argument --numbits\n"},
        {{"--s2k-iterations", "-1000", "-g"}, 1, "", "Wrong iterations value: -1000\nFailed to process argument --s2k-iterations\n"},
        {{"--s2k-msec", "0"}, 1, "", "Invalid s2k msec value: 0\nFailed to process argument --s2k-msec\n"},
        {{"--output=", "--export-key"}, 1, "", "No output filename argument provided\nFailed to process argument --output\n"},
        {{"--hash", "MD4", "-g"}, 1, "", "Unsupported hash algorithm: MD4\nFailed to process argument --hash\n"},
        {{"--debug", "x", "--version"}, 0, version.text(), "Option --debug is deprecated, ignoring.\n"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE("qelkeys" + line);
        RunResult r = qelkeys(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.text(), c.out);
        EXPECT_EQ(r.err, c.err);
    }

    // An option the program does not know: getopt's own words, then the usage.
    RunResult unknown = qelkeys({"--frobnicate"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.text(), usage);
    EXPECT_TRUE(contains(unknown.err, "frobnicate")) << unknown.err;
}

TEST_F(QelkeysProgram, SetUpFailuresAndCommandsWithoutTheirArgument)
{
    RunResult missing = qelkeys({"--homedir", dir.file("missing"), "-l"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Home directory '" + dir.file("missing") +
                               "' does not exist or is not writable!\nfatal: cannot set keystore info\n");

    RunResult badformat = qelkeys_in(dir.path(), {"--keystore-format", "gpg", "-l"});
    EXPECT_EQ(badformat.status, 1);
    EXPECT_EQ(badformat.err, "Unsupported keystore format: \"gpg\"\nfatal: cannot set keystore info\n");

    struct Case {
        std::vector<std::string> args;
        std::string              err;
    };
    const std::vector<Case> cases = {
        {{"--import"}, "Import path isn't specified\n"},
        {{"--export-rev"}, "You need to specify key to generate revocation for.\n"},
        {{"--revoke-key"}, "You need to specify key or subkey to revoke.\n"},
        {{"--remove-key"}, "You need to specify key or subkey to remove.\n"},
        {{"--edit-key"}, "You need to specify a key or subkey to edit.\n"},
        {{"-g", "--userid", "a", "--userid", "b"}, "Only single userid is supported for generated keys\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = qelkeys_in(dir.path(), c.args);
        EXPECT_EQ(r.status, 1);
        // An empty home first gets the notice that it is empty.
        EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
    }
    EXPECT_TRUE(snapshot(dir.path()).empty()) << "nothing was written";
}

TEST_F(QelkeysProgram, GeneratesWithTheDefaultsKeysThatGnupgUses)
{
    const std::string home = dir.path();
    RunResult gen = qelkeys_in(home, {"-g", "--userid", "Carol <carol@example.com>", "--password", PASSWORD});
    ASSERT_EQ(gen.status, 0) << gen.err;
    EXPECT_TRUE(contains(gen.err, "Keyring directory '" + home + "' is empty.")) << gen.err;
    EXPECT_TRUE(contains(gen.text(), "Generating a new key...\n")) << gen.text();
    EXPECT_TRUE(contains(gen.text(), "\nsec   3072/RSA ")) << gen.text();
    EXPECT_TRUE(contains(gen.text(), "\nssb   3072/RSA ")) << gen.text();
    EXPECT_TRUE(contains(gen.text(), "uid           Carol <carol@example.com>\n")) << gen.text();
    // With nothing there to detect, a new home is kept in keyrings.
    EXPECT_TRUE(exists(home + "/pubring.gpg"));
    EXPECT_TRUE(exists(home + "/secring.gpg"));

    RunResult pub = qelkeys_in(home, {"--export-key", "carol"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_TRUE(contains(pub.text(), "-----BEGIN PGP PUBLIC KEY BLOCK-----")) << pub.text();
    RunResult sec = qelkeys_in(home, {"--export-key", "--secret", "carol"});
    ASSERT_EQ(sec.status, 0) << sec.err;
    EXPECT_TRUE(contains(sec.text(), "-----BEGIN PGP PRIVATE KEY BLOCK-----")) << sec.text();

    GnupgHome g;
    g.gpg_ok({"--import"}, sec.out);
    std::string colons = to_string(g.gpg_ok({"--with-colons", "--fixed-list-mode", "-K"}));
    auto        secs = records(colons, "sec");
    auto        ssbs = records(colons, "ssb");
    ASSERT_EQ(secs.size(), 1u) << colons;
    ASSERT_EQ(ssbs.size(), 1u) << colons;
    EXPECT_EQ(secs[0][2], "3072");
    EXPECT_EQ(secs[0][3], "1"); // RSA
    EXPECT_EQ(ssbs[0][2], "3072");
    std::string checks = to_string(g.gpg_ok({"--check-sigs", "carol"}));
    EXPECT_TRUE(contains(checks, "sig!")) << checks;
    EXPECT_FALSE(contains(checks, "sig-")) << checks;
    // gpg opens the secret with the password given at generation.
    write_file(dir.file("data.txt"), std::string("signed by carol\n"));
    g.gpg_ok({"-u", "carol", "--output", dir.file("data.sig"), "--detach-sign", dir.file("data.txt")});
    g.gpg_ok({"--verify", dir.file("data.sig"), dir.file("data.txt")});
}

TEST_F(QelkeysProgram, ExpertMenusAndTooManyWrongAnswers)
{
    const std::string home = dir.path();
    const std::string menu = "Please select what kind of key you want:\n\t(1)  RSA (Encrypt or Sign)\n"
                             "\t(16) DSA + ElGamal\n\t(17) DSA + RSA\n\t(19) ECDSA + ECDH\n"
                             "\t(22) EDDSA + ECDH\n\t(34) EDDSA + ECDH + (ML-KEM-768 + X25519)\n"
                             "\t(99) SM2\n> ";

    RunResult wrong = qelkeys_in(home, {"-g", "--expert", "--userid", "x", "--password", ""},
                                 "2\n\n23\nabc\n22 \n");
    EXPECT_EQ(wrong.status, 1);
    std::string five;
    for (int i = 0; i < 5; i++) {
        five += menu;
    }
    EXPECT_EQ(wrong.text(), five + "Too many attempts. Aborting.\n");
    EXPECT_TRUE(contains(wrong.err, "Key generation setup failed.\n")) << wrong.err;
    EXPECT_TRUE(snapshot(home).empty()) << "no key store was written";

    RunResult eddsa = qelkeys_in(home, {"-g", "--expert", "--userid", "Dave <dave@example.com>",
                                        "--password", ""},
                                 "22\n");
    ASSERT_EQ(eddsa.status, 0) << eddsa.err;
    EXPECT_TRUE(contains(eddsa.text(), menu + "Generating a new key...\n")) << eddsa.text();
    EXPECT_TRUE(contains(eddsa.text(), "\nsec   255/EdDSA ")) << eddsa.text();
    EXPECT_TRUE(contains(eddsa.text(), "\nssb   255/ECDH ")) << eddsa.text();

    RunResult ecdsa = qelkeys_in(home, {"-g", "--expert", "--userid", "Erin <erin@example.com>",
                                        "--password", ""},
                                 "19\n\n");
    ASSERT_EQ(ecdsa.status, 0) << ecdsa.err;
    EXPECT_TRUE(contains(ecdsa.text(), "Please select which elliptic curve you want:\n\t(1) NIST P-256\n"))
        << ecdsa.text();
    EXPECT_TRUE(contains(ecdsa.text(), "\nsec   256/ECDSA ")) << ecdsa.text();

    // Both made it, unprotected since the password was empty: gpg takes them without one.
    RunResult sec = qelkeys_in(home, {"--export-key", "--secret"});
    ASSERT_EQ(sec.status, 0) << sec.err;
    std::string colons = gpg_sees(sec.out, true);
    EXPECT_EQ(records(colons, "sec").size(), 2u) << colons;
    EXPECT_EQ(records(colons, "ssb").size(), 2u) << colons;
}

TEST_F(QelkeysProgram, ListsWhatGnupgListsForTheSameKeys)
{
    const std::string home = dir.path();
    format = "KBX";
    ASSERT_NO_FATAL_FAILURE(import_into(home, cat({alice_sec, bob_pub})));

    std::string colons = to_string(gpg->gpg_ok({"--with-colons", "--fixed-list-mode", "-k", alice}));
    auto        pub = records(colons, "pub");
    auto        sub = records(colons, "sub");
    auto        fprs = records(colons, "fpr");
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_EQ(sub.size(), 1u);
    ASSERT_EQ(fprs.size(), 2u);
    const std::string expect_alice =
        "\npub   255/EdDSA " + lower(pub[0][4]) + " " + utc_date(pub[0][5]) + " [SC]\n"
        "      " + lower(fprs[0][9]) + "\n"
        "uid           Alice <alice@example.com>\n"
        "sub   255/ECDH " + lower(sub[0][4]) + " " + utc_date(sub[0][5]) + " [E]\n"
        "      " + lower(fprs[1][9]) + "\n";

    RunResult one = in(home, {"-l", "alice"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.text(), "2 keys found\n" + expect_alice + "\n");

    RunResult secret = in(home, {"-l", "--secret"});
    ASSERT_EQ(secret.status, 0) << secret.err;
    std::string expect_secret = expect_alice;
    expect_secret.replace(expect_secret.find("pub "), 4, "sec ");
    expect_secret.replace(expect_secret.find("sub "), 4, "ssb ");
    EXPECT_EQ(secret.text(), "2 keys found\n" + expect_secret + "\n") << "bob has no secret here";

    RunResult all = in(home, {"-l"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(contains(all.text(), "4 keys found\n")) << all.text();
    EXPECT_TRUE(contains(all.text(), "uid           Bob <bob@example.com>\n")) << all.text();

    RunResult sigs = in(home, {"-l", "--with-sigs", "alice"});
    ASSERT_EQ(sigs.status, 0) << sigs.err;
    EXPECT_TRUE(contains(sigs.text(), "uid           Alice <alice@example.com>\nsig           " +
                                          lower(pub[0][4]) + " "))
        << sigs.text();
    EXPECT_TRUE(contains(sigs.text(), " Alice <alice@example.com>\nsub   ")) << "the signer's user id";

    RunResult none = in(home, {"-l", "nobody"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.text(), "Key(s) not found.\n");
}

TEST_F(QelkeysProgram, ImportsGnupgKeysOnceAndLeavesTheStoresAloneTheSecondTime)
{
    const std::string home = dir.path();
    format = "KBX";
    write_file(dir.file("pub.pgp"), cat({alice_pub, bob_pub}));
    RunResult first = in(home, {"--import", dir.file("pub.pgp")});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.text(), "uid           Alice <alice@example.com>\n")) << first.text();
    EXPECT_TRUE(contains(first.text(), "uid           Bob <bob@example.com>\n")) << first.text();
    EXPECT_TRUE(contains(first.err, " new public keys, 0 new secret keys, 0 updated, 0 unchanged.\n"))
        << first.err;
    EXPECT_FALSE(contains(first.err, "0 new public keys")) << first.err;
    ASSERT_TRUE(exists(home + "/pubring.kbx"));
    auto before = snapshot(home);

    RunResult again = in(home, {"--import", dir.file("pub.pgp")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.text(), "") << "unchanged keys are not listed";
    EXPECT_TRUE(contains(again.err, " 0 new public keys, 0 new secret keys, 0 updated, ")) << again.err;
    EXPECT_EQ(snapshot(home), before) << "nothing new, nothing saved";

    // The secret of a key whose public part is there counts as a new secret key.
    write_file(dir.file("sec.pgp"), alice_sec);
    RunResult secret = in(home, {"--import", dir.file("sec.pgp")});
    ASSERT_EQ(secret.status, 0) << secret.err;
    EXPECT_TRUE(contains(secret.err, "0 new public keys, 2 new secret keys, 0 updated, 0 unchanged."))
        << secret.err;
    EXPECT_TRUE(contains(secret.text(), "\nsec   255/EdDSA ")) << secret.text();

    RunResult missing = in(home, {"--import", dir.file("nothing.pgp")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "Failed to create input for " + dir.file("nothing.pgp") + "\n"))
        << missing.err;
}

TEST_F(QelkeysProgram, ExportsWhatWasAskedAndGnupgImportsIt)
{
    const std::string home = dir.path();
    format = "GPG";
    ASSERT_NO_FATAL_FAILURE(import_into(home, cat({alice_sec, bob_sec})));

    // A key named with the option's value: only that key, only its secret.
    RunResult one = in(home, {"--export-key=alice", "--secret"});
    ASSERT_EQ(one.status, 0) << one.err;
    std::string colons = gpg_sees(one.out, true);
    auto        fprs = records(colons, "fpr");
    ASSERT_EQ(records(colons, "sec").size(), 1u) << colons;
    EXPECT_EQ(fprs.at(0).at(9), alice);

    RunResult all = in(home, {"--export-key", "--output", dir.file("all.asc")});
    ASSERT_EQ(all.status, 0) << all.err;
    std::string pub = gpg_sees(read_file(dir.file("all.asc")));
    EXPECT_EQ(records(pub, "pub").size(), 2u) << pub;
    EXPECT_EQ(records(pub, "sub").size(), 2u) << pub;

    // An existing output is replaced only when asked: no, then no new name.
    write_file(dir.file("kept.asc"), std::string("kept\n"));
    RunResult refused = in(home, {"--export-key", "bob", "--output", dir.file("kept.asc")}, "n\n\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.text(), "File '" + dir.file("kept.asc") +
                                             "' already exists. Would you like to overwrite it? (y/N) "))
        << refused.text();
    EXPECT_TRUE(contains(refused.err, "Operation failed: file '" + dir.file("kept.asc") + "' already exists.\n"))
        << refused.err;
    EXPECT_EQ(to_string(read_file(dir.file("kept.asc"))), "kept\n");
    RunResult yes = in(home, {"--export-key", "bob", "--output", dir.file("kept.asc")}, "y\n");
    ASSERT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(records(gpg_sees(read_file(dir.file("kept.asc"))), "pub").size(), 1u);

    RunResult none = in(home, {"--export-key", "nobody"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Key(s) matching 'nobody' not found.\n");

    RunResult autocrypt = in(home, {"--export-autocrypt-key", "alice"});
    ASSERT_EQ(autocrypt.status, 0) << autocrypt.err;
    std::string ac = gpg_sees(autocrypt.out);
    EXPECT_EQ(records(ac, "uid").size(), 1u) << ac;
    EXPECT_EQ(records(ac, "sub").size(), 1u) << ac;

    // An export that cannot be written out fails, however small it is: standard output is a
    // full device here.
    const std::vector<std::string> exports[] = {
      {"--export-key", "bob"},
      {"--export-key", "--secret", "bob"},
      {"--export-autocrypt-key", "bob"},
      {"--export-rev", "bob"},
    };
    for (const auto &cmd : exports) {
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", PROGRAM,
                                         "--homedir", home, "--notty", "--keystore-format", "GPG"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        RunResult full = run_program("/bin/sh", {args, ""});
        EXPECT_EQ(full.status, 1) << cmd[0] << " " << cmd.back() << "\n" << full.err;
    }
}

TEST_F(QelkeysProgram, RevocationsExportedAndMadeTakeEffectInGnupg)
{
    const std::string home = dir.path();
    format = "GPG";
    ASSERT_NO_FATAL_FAILURE(import_into(home, cat({alice_sec, bob_sec})));

    RunResult rev = in(home, {"--export-rev", "bob", "--rev-type", "2", "--rev-reason", "lost it",
                                      "--output", dir.file("bob.rev")});
    ASSERT_EQ(rev.status, 0) << rev.err;
    {
        GnupgHome g;
        g.gpg_ok({"--import"}, bob_pub);
        g.gpg_ok({"--import"}, read_file(dir.file("bob.rev")));
        auto pub = records(to_string(g.gpg_ok({"--with-colons", "-k", bob})), "pub");
        ASSERT_EQ(pub.size(), 1u);
        EXPECT_EQ(pub[0][1], "r") << "gpg takes bob as revoked";
    }
    RunResult ambiguous = in(home, {"--export-rev", "example.com"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(ambiguous.err, "Ambiguous input: too many keys found for 'example.com'.\n");

    RunResult revoke = in(home, {"--revoke-key", "bob", "--password", PASSWORD});
    ASSERT_EQ(revoke.status, 0) << revoke.err;
    EXPECT_TRUE(contains(revoke.text(), "[REVOKED]")) << revoke.text();
    RunResult twice = in(home, {"--revoke-key", "bob"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "Error: key 'bob' is revoked already. Use --force to generate another "
                         "revocation signature.\n");
    // Made in the same second with the same reason, a second Ed25519 revocation would be the
    // same signature byte for byte; another reason makes it another signature.
    RunResult forced = in(home, {"--revoke-key", "bob", "--force", "--rev-reason", "again"});
    ASSERT_EQ(forced.status, 0) << forced.err;

    RunResult exported = in(home, {"--export-key", "bob"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    GnupgHome g;
    g.gpg_ok({"--import"}, exported.out);
    std::string packets = to_string(g.gpg_ok({"--list-packets"}, exported.out));
    std::size_t revocations = 0;
    for (std::size_t at = packets.find("sigclass 0x20"); at != std::string::npos;
         at = packets.find("sigclass 0x20", at + 1)) {
        revocations++;
    }
    EXPECT_EQ(revocations, 2u) << packets;
    EXPECT_EQ(records(to_string(g.gpg_ok({"--with-colons", "-k", bob})), "pub").at(0).at(1), "r");

    // A subkey alone: the program lists the primary and its subkeys afterwards.
    auto subs = gpg->fingerprints(alice);
    ASSERT_EQ(subs.size(), 2u);
    RunResult sub = in(home, {"--revoke-key", subs[1], "--password", PASSWORD});
    ASSERT_EQ(sub.status, 0) << sub.err;
    EXPECT_TRUE(contains(sub.text(), "\npub   255/EdDSA ")) << sub.text();
    EXPECT_TRUE(contains(sub.text(), "\nsub   255/ECDH ")) << sub.text();
}

TEST_F(QelkeysProgram, RemovesAfterAskingAndRefusesAmbiguousText)
{
    const std::string home = dir.path();
    format = "KBX";
    ASSERT_NO_FATAL_FAILURE(import_into(home, cat({alice_sec, bob_sec})));
    const std::string question =
        "Key 'alice' has corresponding secret key. Do you really want to delete it? (y/N) ";

    RunResult ambiguous = in(home, {"--remove-key", "example.com"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(ambiguous.err, "Ambiguous input: too many keys found for 'example.com'.\n");

    auto      before = snapshot(home);
    RunResult no = in(home, {"--remove-key", "alice"}, "n\n");
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(no.text(), question);
    EXPECT_EQ(snapshot(home), before);

    RunResult yes = in(home, {"--remove-key", "alice"}, "y\n");
    ASSERT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(yes.text(), question);
    EXPECT_EQ(in(home, {"-l", "alice"}).text(), "Key(s) not found.\n");

    RunResult forced = in(home, {"--remove-key", "bob", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.text(), "");
    RunResult gone = in(home, {"-l"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.text(), "Key(s) not found.\n");

    RunResult missing = in(home, {"--remove-key", "carol"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(ends_with(missing.err, "Key matching 'carol' not found.\n")) << missing.err;
}

TEST_F(QelkeysProgram, EditsExpiryAndSubkeysAndChecksCurve25519Bits)
{
    const std::string home = dir.path();
    format = "KBX";
    ASSERT_NO_FATAL_FAILURE(import_into(home, cat({alice_sec, bob_sec})));

    RunResult none = in(home, {"--edit-key", "alice"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "You should specify one of the editing options for --edit-key.\n");
    RunResult two = in(home, {"--edit-key", "--add-subkey", "--set-expire", "1y", "alice"});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err, "Only one key edit option can be executed at a time.\n");

    // A year from now, whenever the key was made.
    RunResult expire = in(home, {"--edit-key", "--set-expire", "1y", alice, "--password", PASSWORD});
    ASSERT_EQ(expire.status, 0) << expire.err;
    EXPECT_TRUE(contains(expire.text(), " [EXPIRES ")) << expire.text();
    {
        RunResult exported = in(home, {"--export-key", "alice"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        auto pub = records(gpg_sees(exported.out), "pub");
        ASSERT_EQ(pub.size(), 1u);
        long long expiry = std::stoll(pub[0][6]);
        long long wanted = static_cast<long long>(::time(nullptr)) + 365LL * 86400;
        EXPECT_LE(std::llabs(expiry - wanted), 120) << pub[0][6];
    }

    // The subkey menu: an EdDSA signing subkey, unprotected.
    RunResult add = in(home, {"--edit-key", "--add-subkey", "--expert", "bob", "--password", ""}, "22\n");
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_TRUE(contains(add.text(), "Please select subkey algorithm you want:\n")) << add.text();
    {
        RunResult exported = in(home, {"--export-key", "bob"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        GnupgHome g;
        g.gpg_ok({"--import"}, exported.out);
        EXPECT_EQ(records(to_string(g.gpg_ok({"--with-colons", "-k", bob})), "sub").size(), 2u);
        std::string checks = to_string(g.gpg_ok({"--check-sigs", bob}));
        EXPECT_FALSE(contains(checks, "sig-")) << checks;
    }

    auto subs = gpg->fingerprints(bob);
    ASSERT_EQ(subs.size(), 2u);
    RunResult check = in(home, {"--edit-key", "--check-cv25519-bits", subs[1]});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_TRUE(contains(check.text(), "Cv25519 key bits are set correctly and do not require fixing.\n"))
        << check.text();
    RunResult fix = in(home, {"--edit-key", "--fix-cv25519-bits", subs[1]});
    ASSERT_EQ(fix.status, 0) << fix.err;
    EXPECT_EQ(fix.err, "Warning: key's bits are fixed already, no action is required.\n");
    RunResult primary = in(home, {"--edit-key", "--check-cv25519-bits", bob});
    EXPECT_EQ(primary.status, 1);
    EXPECT_EQ(primary.err, "Error: specified key is not Curve25519 ECDH subkey.\n");
}

TEST_F(QelkeysProgram, EveryKeyStoreFormatKeepsWhatWasGenerated)
{
    struct Format {
        const char *name;
        const char *pub;
        const char *sec;
    };
    const Format formats[] = {
        {"GPG", "pubring.gpg", "secring.gpg"},
        {"KBX", "pubring.kbx", "secring.kbx"},
        {"GPG21", "pubring.kbx", "private-keys-v1.d"},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.name);
        TempDir   home;
        RunResult gen = qelkeys_in(home.path(), {"--keystore-format", f.name, "-g", "--expert",
                                                 "--userid", "Fay <fay@example.com>", "--password", ""},
                                   "22\n");
        ASSERT_EQ(gen.status, 0) << gen.err;
        EXPECT_TRUE(exists(home.file(f.pub)));
        EXPECT_TRUE(exists(home.file(f.sec)));
        RunResult list = qelkeys_in(home.path(), {"--keystore-format", f.name, "-l", "--secret"});
        ASSERT_EQ(list.status, 0) << list.err;
        EXPECT_TRUE(contains(list.text(), "2 keys found\n\nsec   255/EdDSA ")) << list.text();
        if (std::string(f.sec) == "private-keys-v1.d") {
            continue; // key files cannot be exported as packets
        }
        RunResult sec = qelkeys_in(home.path(), {"--keystore-format", f.name, "--export-key", "--secret"});
        ASSERT_EQ(sec.status, 0) << sec.err;
        EXPECT_EQ(records(gpg_sees(sec.out, true), "ssb").size(), 1u);
    }
}

TEST_F(QelkeysProgram, KeyFilesAloneCannotKeepPublicKeys)
{
    // Key files hold secret key material only: the secrets are written, the public half (user
    // ids, certifications) cannot be, and the run says so and fails.
    const std::string home = dir.path();
    RunResult gen = qelkeys_in(home, {"--keystore-format", "G10", "-g", "--expert", "--userid", "x",
                                      "--password", ""},
                               "22\n");
    EXPECT_EQ(gen.status, 1);
    EXPECT_TRUE(contains(gen.err, "failed to write pubring to path '" + home + "/public-keys-v1.d'\n"))
        << gen.err;
}

TEST_F(QelkeysProgram, EditsAGnupgHomeInPlaceThatGnupgStillUses)
{
    GnupgHome g;
    std::string fpr = g.gen_key("Gus <gus@example.com>", "ed25519", "sign", "never");
    g.gpg_ok({"--quick-add-key", fpr, "cv25519", "encr", "never"});
    ASSERT_TRUE(exists(g.file("pubring.kbx")));
    ASSERT_TRUE(exists(g.file("private-keys-v1.d")));

    RunResult list = qelkeys_in(g.path(), {"-l", "--secret"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(contains(list.text(), "uid           Gus <gus@example.com>\n")) << list.text();

    // Secrets in key files do not leave as packets; the run says why.
    RunResult secret = qelkeys_in(g.path(), {"--export-key", "--secret", fpr});
    EXPECT_EQ(secret.status, 1);
    EXPECT_EQ(secret.err, "Failed to export key: Not implemented\n");
    EXPECT_EQ(secret.text(), "");

    RunResult expire = qelkeys_in(g.path(), {"--edit-key", "--set-expire", "2y", fpr, "--password", g.passphrase});
    ASSERT_EQ(expire.status, 0) << expire.err;

    auto pub = records(to_string(g.gpg_ok({"--with-colons", "-k", fpr})), "pub");
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_FALSE(pub[0][6].empty()) << "gpg sees the new expiry";
    long long wanted = static_cast<long long>(::time(nullptr)) + 2 * 365LL * 86400;
    EXPECT_LE(std::llabs(std::stoll(pub[0][6]) - wanted), 2 * 86400 + 120);
    std::string checks = to_string(g.gpg_ok({"--check-sigs", fpr}));
    EXPECT_FALSE(contains(checks, "sig-")) << checks;
    // gpg still signs and decrypts with the secrets in the edited home.
    write_file(g.file("msg.txt"), std::string("still works\n"));
    g.gpg_ok({"-u", fpr, "--output", g.file("msg.sig"), "--detach-sign", g.file("msg.txt")});
    g.gpg_ok({"--verify", g.file("msg.sig"), g.file("msg.txt")});
    g.gpg_ok({"--trust-model", "always", "-r", fpr, "--output", g.file("msg.pgp"), "--encrypt",
              g.file("msg.txt")});
    g.gpg_ok({"--output", g.file("msg.out"), "--decrypt", g.file("msg.pgp")});
    EXPECT_EQ(to_string(read_file(g.file("msg.out"))), "still works\n");
}
