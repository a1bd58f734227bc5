// Listing and importing keys and lone signatures with the key program's commands, against keys
// and revocations that gpg made, and what gpg reads back from the key stores written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "qelkeys-cmds.h"
#include "qelkeys_session.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"
#include "support/text_checks.h"
#include "support/file_checks.h"

using namespace qel_test;

namespace {

// Files whose time is set far back, so that a rewrite shows.
void
age(const std::string &path)
{
    // Access and modification time both get 1000000000 seconds, the same number the tests later
    // compare mtime() with.
    utimbuf times{1000000000, 1000000000};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Times are compared in whole seconds, so two writes close together can look alike; a test has to
// call age() first for a later write to show. A failed stat marks the test as failed and gives 0,
// since the struct starts zeroed.
time_t
mtime(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

// Fingerprints of the primary keys and subkeys of gpg's reading of a keyring file.
std::vector<std::string>
gpg_fprs(const GnupgHome &gpg, const std::string &file)
{
    std::vector<std::string> res;
    // Counted from zero, field 9 of gpg's colon output holds the fingerprint in an "fpr" record.
    // The result keeps the order of the file, so callers that don't know this order sort before
    // comparing.
    for (auto &rec : colon_records(gpg_show_keys(gpg, file), "fpr")) {
        res.push_back(rec.at(9));
    }
    return res;
}

// The gpg home and the key material are static: made once, then shared by all tests here, which
// must not change them. The two temporary directories are ordinary members, and gtest builds a new
// fixture object for each test, so key stores written by one test are not seen by the next.
class QelkeysListImport : public ::testing::Test {
  protected:
    static GnupgHome *gpg;
    // Three keys without subkeys, a key with an encryption subkey (A) and one that gets revoked.
    static std::vector<std::string> three;
    // Primary key first, encryption subkey second; the tests rely on this order when they index
    // it.
    static std::vector<std::string> a_fprs;
    static std::string              revoked;
    // Exports kept as bytes. The revoked key's public part and its revocation are held apart, so a
    // test can put the first in a keyring and import the second into it.
    static bytes                    three_pub, a_pub, a_sec, r_pub, r_rev;

    static void
    SetUpTestSuite()
    {
        gpg = new GnupgHome();
        gpg->passphrase = "";
        // The user ids run from plain1 to plain3 while the vector counts from 0, so three[1] is
        // plain2. The listing cases depend on this.
        for (int i = 1; i <= 3; i++) {
            std::string n = std::to_string(i);
            three.push_back(gpg->gen_key("Plain " + n + " <plain" + n + "@example.org>", "ed25519",
                                         "sign", "never"));
        }
        std::string a = gpg->gen_key("Alice <alice@example.org>", "ed25519", "sign", "never");
        // The subkey has to be added before the fingerprints and exports are taken, or they would
        // hold the primary key alone.
        gpg->gpg_ok({"--quick-add-key", a, "cv25519", "encr", "never"});
        a_fprs = gpg->fingerprints(a);
        revoked = gpg->gen_key("Revoked <revoked@example.org>", "ed25519", "sign", "never");
        // This export is armored text. A keyring made by joining exports needs the binary form,
        // which is why the listing test exports these keys again without --armor.
        three_pub = gpg->gpg_ok({"--armor", "--export", three[0], three[1], three[2]});
        a_pub = export_pub(*gpg, a);
        a_sec = export_sec(*gpg, a);
        r_pub = export_pub(*gpg, revoked);
        r_rev = revocs_cert(*gpg, revoked);
    }

    static void
    TearDownTestSuite()
    {
        delete gpg;
        gpg = nullptr;
    }

    void
    SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the tests can index these
        // vectors without checks of their own.
        ASSERT_EQ(three.size(), 3u);
        ASSERT_EQ(a_fprs.size(), 2u);
        ASSERT_FALSE(r_rev.empty());
    }

    std::string
    put(const std::string &name, const bytes &data)
    {
        write_file(home.file(name), data);
        return home.file(name);
    }

    // Runs one import in a session of its own, which ends on return. A second call therefore
    // starts from what the first one left on disk, not from keys still in memory. In these tests
    // command 264 reports counts of keys, 265 counts of signatures, and 263 either of them,
    // depending on the input.
    CmdOutput
    import(int cmd, const std::string &spec, const std::function<void(qel_cfg &)> &opts = {})
    {
        auto qel = start_qelkeys(home.path(), opts);
        if (!qel) {
            return {};
        }
        return captured([&] { return cli_qel_import(qel.get(), cmd, spec.c_str()); });
    }

    std::string pubring() const { return home.file("pubring.gpg"); }
    std::string secring() const { return home.file("secring.gpg"); }

    // Holds the key stores and the input files made by put(); the other directory serves for paths
    // that must not exist.
    TempDir home{"qelkeys-home"};
    TempDir files{"qelkeys-files"};
};

GnupgHome *              QelkeysListImport::gpg = nullptr;
std::vector<std::string> QelkeysListImport::three;
std::vector<std::string> QelkeysListImport::a_fprs;
std::string              QelkeysListImport::revoked;
bytes QelkeysListImport::three_pub, QelkeysListImport::a_pub, QelkeysListImport::a_sec,
  QelkeysListImport::r_pub, QelkeysListImport::r_rev;

TEST_F(QelkeysListImport, ListsMatchingKeysWithCountLine)
{
    // A binary keyring is a plain run of packets, so two exports joined end to end form one valid
    // keyring.
    write_file(pubring(), cat(gpg->gpg_ok({"--export", three[0], three[1], three[2]}), a_pub));
    write_file(secring(), a_sec);
    struct Case {
        std::string              text;
        bool                     secret;
        std::string              first_line;
        std::vector<std::string> listed;
        std::vector<std::string> absent;
    };
    // Subkeys are counted like primary keys: three plain keys plus Alice's two make 5, and her
    // secret keyring alone gives 2. A match on the user id brings in the subkey too, so "alice"
    // finds 2. The plain2 key exists, but has no secret part, so the secret search for it finds
    // nothing.
    const std::vector<Case> cases = {
      {"", false, "5 keys found\n", {three[0], three[1], three[2], a_fprs[0], a_fprs[1]}, {}},
      {"", true, "2 keys found\n", {a_fprs[0], a_fprs[1]}, {three[0], three[1], three[2]}},
      {three[1], false, "1 key found\n", {three[1]}, {three[0], a_fprs[0]}},
      {"alice", false, "2 keys found\n", {a_fprs[0], a_fprs[1]}, {three[0]}},
      {"plain2@example", true, "Key(s) not found.\n", {}, {three[1]}},
      {"nobody@example.org", false, "Key(s) not found.\n", {}, {three[0], a_fprs[0]}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("text '" + c.text + "' secret " + std::to_string(c.secret));
        auto qel = start_qelkeys(home.path(), [&](qel_cfg &cfg) { cfg.set_bool("secret", c.secret); });
        ASSERT_TRUE(qel);
        auto res = captured([&] { return cli_qel_list_keys(qel.get(), c.text.c_str()); });
        // Finding no key makes the command fail, not just print a message.
        EXPECT_EQ(res.ok, !c.listed.empty());
        EXPECT_EQ(res.out.substr(0, c.first_line.size()), c.first_line) << res.out;
        for (auto &fp : c.listed) {
            // gpg gives fingerprints in upper case and the listing prints them in lower case,
            // hence the conversion.
            EXPECT_TRUE(has(res.out, lower(fp))) << fp << "\n" << res.out;
        }
        for (auto &fp : c.absent) {
            EXPECT_FALSE(has(res.out, lower(fp))) << fp << "\n" << res.out;
        }
        if (!c.listed.empty()) {
            // The listing ends with one empty line after the last key.
            EXPECT_EQ(res.out.substr(res.out.size() - 2), "\n\n");
            // Secret listing marks the keys with a secret part.
            EXPECT_EQ(has(res.out, "sec   "), c.secret) << res.out;
        }
    }
    // A null text lists every key, as the empty one does.
    auto qel = start_qelkeys(home.path());
    ASSERT_TRUE(qel);
    auto all = captured([&] { return cli_qel_list_keys(qel.get(), nullptr); });
    EXPECT_TRUE(all.ok);
    EXPECT_EQ(all.out.substr(0, 13), "5 keys found\n");
}

TEST_F(QelkeysListImport, ListsSignaturesOnlyWhenAsked)
{
    write_file(pubring(), a_pub);
    for (bool sigs : {false, true}) {
        auto qel =
          start_qelkeys(home.path(), [&](qel_cfg &cfg) { cfg.set_bool("with-sigs", sigs); });
        ASSERT_TRUE(qel);
        auto res = captured([&] { return cli_qel_list_keys(qel.get(), "alice"); });
        EXPECT_TRUE(res.ok);
        // Signatures don't add to the count, so this line is the same with and without them.
        EXPECT_EQ(res.out.substr(0, 13), "2 keys found\n");
        // With signatures: gpg's self-certification of the user id and the subkey's binding,
        // both made by Alice's primary key.
        size_t      lines = 0;
        // A version 4 fingerprint has 40 hex digits; dropping the first 24 leaves the last 16,
        // which are the key id shown for the signer.
        std::string signer = "sig           " + lower(a_fprs[0]).substr(24) + " ";
        // The newline in the search text ties the match to the start of a line. Comparison starts
        // at at + 1 to leave that newline out, and the next search starts there too, so the loop
        // moves on.
        for (size_t at = res.out.find("\nsig "); at != std::string::npos;
             at = res.out.find("\nsig ", at + 1)) {
            lines++;
            EXPECT_EQ(res.out.substr(at + 1, signer.size()), signer) << res.out;
        }
        EXPECT_EQ(lines, sigs ? 2u : 0u) << res.out;
    }
}

TEST_F(QelkeysListImport, ImportsNewKeysOnceAndSavesNothingTheSecondTime)
{
    std::string file = put("three.asc", three_pub);
    auto        first = import(264, file);
    EXPECT_TRUE(first.ok) << first.err;
    EXPECT_TRUE(has(first.err, "Import finished: 3 keys processed, 3 new public keys, 0 new secret "
                               "keys, 0 updated, 0 unchanged.\n"))
      << first.err;
    for (auto &fp : three) {
        EXPECT_TRUE(has(first.out, lower(fp))) << first.out;
    }
    // gpg finds the three keys in the keyring written.
    auto fprs = gpg_fprs(*gpg, pubring());
    // The order of keys in the written keyring is not part of what is checked, so both sides are
    // sorted.
    std::sort(fprs.begin(), fprs.end());
    auto want = three;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(fprs, want);
    // The secret keyring is written as well, even though no secret key came in.
    ASSERT_TRUE(exists(secring()));

    bytes pub_before = read_file(pubring()), sec_before = read_file(secring());
    age(pubring());
    age(secring());
    // Again, with the kind of the input guessed: the same keys, all unchanged.
    auto again = import(263, file);
    EXPECT_TRUE(again.ok) << again.err;
    EXPECT_TRUE(has(again.err, "Import finished: 3 keys processed, 0 new public keys, 0 new secret "
                               "keys, 0 updated, 3 unchanged.\n"))
      << again.err;
    for (auto &fp : three) {
        // Unchanged keys are counted but not printed, unlike the new ones of the first run.
        EXPECT_FALSE(has(again.out, lower(fp))) << again.out;
    }
    // Both time and content are checked: writing the same bytes again would leave the content
    // equal, but would move the time away from 1000000000.
    EXPECT_EQ(mtime(pubring()), 1000000000);
    EXPECT_EQ(mtime(secring()), 1000000000);
    EXPECT_EQ(read_file(pubring()), pub_before);
    EXPECT_EQ(read_file(secring()), sec_before);
}

TEST_F(QelkeysListImport, ImportsSecretKeys)
{
    std::string file = put("a.sec", a_sec);
    struct Case {
        bool        public_present;
        std::string finished;
    };
    // A secret key brings its public part along. With the public keyring already filled, the
    // primary key and subkey count as 2 new secret keys only; with nothing present they also count
    // as 2 new public keys.
    for (const Case &c : {Case{true, "Import finished: 2 keys processed, 0 new public keys, 2 new "
                                     "secret keys, 0 updated, 0 unchanged.\n"},
                          Case{false, "Import finished: 2 keys processed, 2 new public keys, 2 new "
                                      "secret keys, 0 updated, 0 unchanged.\n"}}) {
        SCOPED_TRACE(c.public_present ? "public part present" : "nothing present");
        // Both rounds share one home, so the stores of the round before must go, or the keys would
        // count as unchanged. In the first round there is nothing to remove and the failed unlink
        // does no harm.
        unlink(pubring().c_str());
        unlink(secring().c_str());
        if (c.public_present) {
            write_file(pubring(), a_pub);
        }
        // The session is started here and not through import(), because its configuration is read
        // after the command has run.
        auto run = start_qelkeys(home.path());
        ASSERT_TRUE(run);
        auto res = captured([&] { return cli_qel_import(run.get(), 264, file.c_str()); });
        EXPECT_TRUE(res.ok) << res.err;
        EXPECT_TRUE(has(res.err, c.finished)) << res.err;
        EXPECT_TRUE(has(res.out, lower(a_fprs[0])) && has(res.out, lower(a_fprs[1]))) << res.out;
        // The secret key imported is the run's default key.
        EXPECT_EQ(run->cfg.get_str("kr-def-key"), a_fprs[0]);
        // The importing session ends here, so the checks below depend on the files alone.
        run.reset();
        // gpg reads both secret keys from the secret keyring written, and the public ones.
        std::string shown = gpg_show_keys(*gpg, secring());
        auto        sec = colon_records(shown, "sec");
        // gpg shows a secret primary key as "sec" and a secret subkey as "ssb", so Alice's pair
        // gives one of each.
        ASSERT_EQ(sec.size(), 1u) << shown;
        EXPECT_EQ(colon_records(shown, "ssb").size(), 1u) << shown;
        EXPECT_EQ(gpg_fprs(*gpg, secring()), a_fprs);
        EXPECT_EQ(gpg_fprs(*gpg, pubring()), a_fprs);
        // The secret key is listed as such now.
        auto qel = start_qelkeys(home.path(), [](qel_cfg &cfg) { cfg.set_bool("secret", true); });
        ASSERT_TRUE(qel);
        auto listed = captured([&] { return cli_qel_list_keys(qel.get(), ""); });
        EXPECT_EQ(listed.out.substr(0, 13), "2 keys found\n");
    }
}

// The public key packet of the first key in `exported`, cut short: the key does not parse.
bytes
damaged(const bytes &exported)
{
    auto  packets = read_packets(exported);
    bytes out;
    for (size_t i = 0; i < packets.size(); i++) {
        bytes body = packets[i].body;
        // Only the first packet, the primary key, is cut. In a version 4 ed25519 key the version,
        // creation time and algorithm take 6 bytes, then comes one length byte and the 9 bytes of
        // the curve identifier. Keeping 12 bytes ends the body 5 bytes into that identifier.
        if (i == 0) {
            body.resize(12);
        }
        // Each body is wrapped again with its own tag, the short one included, so the packets
        // after it can still be found. Only the content of the key is broken, not the packet
        // sequence.
        out = cat(out, new_packet(packets[i].tag, body));
    }
    return out;
}

TEST_F(QelkeysListImport, DamagedSecondKeyKeepsTheFirst)
{
    bytes p1 = export_pub(*gpg, three[0]), p2 = export_pub(*gpg, three[1]),
          p3 = export_pub(*gpg, three[2]);
    // The damaged key stands between two good ones, which shows both whether the earlier key is
    // kept and whether the later one is reached.
    std::string file = put("damaged2.gpg", cat({p1, damaged(p2), p3}));
    auto        res = import(264, file);
    // Stopping part way still counts as success once a key has been imported; the third key is not
    // reached, so 1 key is processed.
    EXPECT_TRUE(res.ok) << res.err;
    EXPECT_TRUE(has(res.err, "warning: not all data was processed.\n")) << res.err;
    EXPECT_TRUE(has(res.err, "Import finished: 1 key processed, 1 new public keys, 0 new secret "
                             "keys, 0 updated, 0 unchanged.\n"))
      << res.err;
    EXPECT_EQ(gpg_fprs(*gpg, pubring()), std::vector<std::string>{three[0]});

    // With --permissive the damaged key is skipped and the import goes on.
    unlink(pubring().c_str());
    unlink(secring().c_str());
    auto skipping = import(264, file, [](qel_cfg &cfg) { cfg.set_bool("permissive", true); });
    EXPECT_TRUE(skipping.ok) << skipping.err;
    EXPECT_FALSE(has(skipping.err, "warning: not all data was processed.")) << skipping.err;
    // The skipped key is left out of the processed count: three keys in the input, 2 processed.
    EXPECT_TRUE(has(skipping.err, "Import finished: 2 keys processed, 2 new public keys, 0 new "
                                  "secret keys, 0 updated, 0 unchanged.\n"))
      << skipping.err;
    // The extra parentheses are needed: the macro would otherwise take the comma inside the braces
    // as the start of another argument.
    EXPECT_EQ(gpg_fprs(*gpg, pubring()), (std::vector<std::string>{three[0], three[2]}));
}

TEST_F(QelkeysListImport, DamagedFirstKeyStops)
{
    bytes       p1 = export_pub(*gpg, three[0]), p2 = export_pub(*gpg, three[1]);
    // The good key comes after the damaged one, and is not imported: with nothing gained before
    // the stop, the command fails.
    std::string file = put("damaged1.gpg", cat(damaged(p1), p2));
    auto        res = import(264, file);
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(has(res.err, "failed to import key(s) from " + file + ", stopping.\n")) << res.err;
    EXPECT_TRUE(has(res.err, "Import finished: 0 keys processed, 0 new public keys, 0 new secret "
                             "keys, 0 updated, 0 unchanged.\n"))
      << res.err;
    // A failed import must not leave empty keyrings behind.
    EXPECT_FALSE(exists(pubring()));
    EXPECT_FALSE(exists(secring()));
}

TEST_F(QelkeysListImport, ImportsRevocationCertificate)
{
    // A lone signature needs its key in the keyring to be attached to, so the key is put there
    // first, not yet revoked.
    write_file(pubring(), r_pub);
    std::string file = put("revoked.rev", r_rev);
    auto        res = import(263, file);
    EXPECT_TRUE(res.ok) << res.err;
    EXPECT_TRUE(has(res.err, "Import finished: 1 new signature, 0 unchanged, 0 unknown.\n"))
      << res.err;
    // gpg sees the key revoked in the keyring written.
    auto pub = colon_records(gpg_show_keys(*gpg, pubring()), "pub");
    ASSERT_EQ(pub.size(), 1u);
    // Field 1, counted from zero, is the validity of the key, and "r" means revoked.
    EXPECT_EQ(pub[0].at(1), "r");

    age(pubring());
    bytes before = read_file(pubring());
    // The first run let the command work out what the input is; this one asks for signatures
    // directly, and finds the same signature already in place.
    auto  again = import(265, file);
    EXPECT_TRUE(again.ok) << again.err;
    EXPECT_TRUE(has(again.err, "Import finished: 0 new signatures, 1 unchanged, 0 unknown.\n"))
      << again.err;
    EXPECT_EQ(mtime(pubring()), 1000000000);
    EXPECT_EQ(read_file(pubring()), before);
}

TEST_F(QelkeysListImport, SignatureOfUnknownKeyIsCountedAndNotSaved)
{
    // Alice's key is the only one present, so the revocation belongs to a key this keyring doesn't
    // have. That is reported as 1 unknown and is not an error.
    write_file(pubring(), a_pub);
    age(pubring());
    auto res = import(265, put("revoked.rev", r_rev));
    EXPECT_TRUE(res.ok) << res.err;
    EXPECT_TRUE(has(res.err, "Import finished: 0 new signatures, 0 unchanged, 1 unknown.\n"))
      << res.err;
    EXPECT_EQ(mtime(pubring()), 1000000000);
}

TEST_F(QelkeysListImport, FailedSaveFailsTheImport)
{
    // The parent directory doesn't exist, so creating the file fails whatever rights the test runs
    // with.
    std::string nowhere = files.file("missing-dir/pubring.gpg");
    // The path is changed after the session has started, so start-up still uses the usual keyring
    // and the failure comes at the save.
    auto        unwritable = [&](cli_qel_t &qel) { qel.cfg.set_str("kr-pub-path", nowhere); };
    for (int cmd : {264, 265}) {
        SCOPED_TRACE(cmd);
        // The signature round needs the revoked key in the keyring: with the signature unknown
        // there would be nothing to save and no failure to see.
        write_file(pubring(), r_pub);
        auto qel = start_qelkeys(home.path());
        ASSERT_TRUE(qel);
        unwritable(*qel);
        std::string file = cmd == 264 ? put("three.asc", three_pub) : put("revoked.rev", r_rev);
        auto res = captured([&] { return cli_qel_import(qel.get(), cmd, file.c_str()); });
        EXPECT_FALSE(res.ok);
        // The two commands' messages differ in the case of the first letter, so the expected text
        // is chosen by command.
        EXPECT_TRUE(has(res.err, cmd == 264 ? "\nfailed to save keyrings\n" :
                                              "\nFailed to save keyrings\n"))
          << res.err;
        EXPECT_FALSE(exists(nowhere));
    }
}

TEST_F(QelkeysListImport, RefusesMissingOrUnreadableInput)
{
    // One session serves all the cases, as none of them is expected to change the keys it holds.
    auto qel = start_qelkeys(home.path());
    ASSERT_TRUE(qel);
    std::string missing = files.file("no-such-file");
    std::string text = put("text.txt", to_bytes("just some text\n"));
    struct Case {
        int         cmd;
        // A plain pointer, so that a null path can be tested too. The others point into strings
        // declared above, which must outlive the table.
        const char *spec;
        std::string err;
    };
    // A null and an empty path are refused alike. A path that can't be opened fails before any
    // parsing, while the text file opens but holds no OpenPGP data, so each command reports it in
    // its own words.
    const std::vector<Case> cases = {
      {264, nullptr, "Import path isn't specified\n"},
      {263, "", "Import path isn't specified\n"},
      {263, missing.c_str(), "Failed to create input for " + missing + "\n"},
      {265, text.c_str(), "Failed to import signatures from " + text + "\n"},
      {264, text.c_str(), "failed to import key(s) from " + text + ", stopping.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        auto res = captured([&] { return cli_qel_import(qel.get(), c.cmd, c.spec); });
        EXPECT_FALSE(res.ok);
        EXPECT_TRUE(has(res.err, c.err)) << res.err;
    }
    // None of the refused inputs may cause a keyring to be written.
    EXPECT_FALSE(exists(pubring()));
}

} // namespace
