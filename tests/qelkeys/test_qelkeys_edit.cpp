// Editing keys with the key program's commands: expiration, a new subkey, and the bits of
// Curve25519 subkeys, on keys that gpg made; gpg reads back the keyrings written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "qelkeys-cmds.h"
#include "qelkeys_session.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"
#include "support/text_checks.h"

using namespace qel_test;

namespace {

// A year here is 365 days of 86400 seconds with no leap day, which is the length the tests expect
// for the period "1y".
const uint64_t YEAR = 31536000;
// When the old key was made: 2020-09-13.
const uint64_t T0 = 1600000000;

// The record of gpg's colon listing that carries the key with this fingerprint (pub, sub, sec
// or ssb); its fields: 1 validity, 5 creation, 6 expiration.
std::vector<std::string>
key_record(const std::string &listing, const std::string &fpr)
{
    // A key's `fpr:` line comes after its own `pub:`, `sub:`, `sec:` or `ssb:` line, so this
    // remembers the latest key record until a fingerprint shows whose it is.
    std::vector<std::string> last;
    size_t                   pos = 0;
    while (pos < listing.size()) {
        size_t      end = listing.find('\n', pos);
        std::string line = listing.substr(pos, end - pos);
        // On a last line without a newline, `end` is npos: `substr` then stops at the end of the
        // text, and `pos` is set to the size so that the loop ends.
        pos = end == std::string::npos ? listing.size() : end + 1;
        for (const char *kind : {"pub:", "sub:", "sec:", "ssb:"}) {
            if (line.rfind(kind, 0) == 0) {
                last = colon_records(line, std::string(kind, 3)).at(0);
            }
        }
        if (line.rfind("fpr:", 0) == 0 && colon_records(line, "fpr").at(0).at(9) == fpr) {
            return last;
        }
    }
    ADD_FAILURE() << "no key " << fpr << " in\n" << listing;
    // Twelve empty fields let callers read fields 5 and 6 with `at` without an exception; the
    // failure is already recorded by then.
    return std::vector<std::string>(12);
}

// An empty result means that the key does not expire. It is also what a key absent from the
// listing gives, but `key_record` has then failed the test.
std::string
expiry_of(const std::string &listing, const std::string &fpr)
{
    return key_record(listing, fpr).at(6);
}

// The ECDH secret subkey packet of this fingerprint in a keyring or export.
Packet
secret_packet(const bytes &keys, const std::string &fpr)
{
    // Tag 7 is a secret subkey. The body starts with one version octet and four octets of creation
    // time, so the algorithm is octet 5, and 18 there is ECDH; the size test keeps that index in
    // range.
    for (auto &p : key_packets(keys)) {
        if (p.tag != 7 || p.body.size() < 6 || p.body[5] != 18) {
            continue;
        }
        // The public part of a version 4 ECDH key: version, time, algorithm, curve, point, KDF.
        Reader r(p.body);
        // Six octets cover version (1), time (4) and algorithm (1). The curve identifier and the
        // KDF parameters each carry a length octet in front, while the point is an MPI, so after
        // these reads `pos` is the end of the public part.
        r.take(6);
        r.take(r.byte());
        r.mpi();
        r.take(r.byte());
        // A version 4 fingerprint covers just the public part, so the same subkey is found whether
        // its secret part is intact, altered or encrypted.
        if (v4_fingerprint(p.body, r.pos()) == unhex(fpr)) {
            return p;
        }
    }
    ADD_FAILURE() << "no ECDH secret subkey packet " << fpr;
    return {};
}

// Key generation by gpg is slow, so the suite makes its keys once and keeps their exports as
// bytes. Before each test those bytes are written as keyrings in a fresh directory, and `run`
// starts the program on them. Tests may therefore change the files freely, and comparing a file
// with `pubs` or `secs` shows whether a command saved anything. Since every `run` loads the
// keyrings from disk again, a later run sees just what an earlier one stored.
class QelkeysEdit : public ::testing::Test {
  protected:
    static GnupgHome *gpg;
    // Edith: ed25519 primary, a cv25519 and an RSA encryption subkey, unprotected.
    static std::vector<std::string> edith;
    // Fred: ed25519 with a cv25519 subkey, protected with "password".
    static std::vector<std::string> fred;
    // Old: made at T0, with a cv25519 subkey. Wall: made three years before the tests ran.
    static std::vector<std::string> old, wall;
    // Kept so that a test can compare gpg's creation field with the exact second used at
    // generation.
    static uint64_t                 wall_made;
    static bytes                    pubs, secs;

    static void
    SetUpTestSuite()
    {
        gpg = new GnupgHome();
        // The passphrase in force when gpg makes a key decides its protection: empty for Edith,
        // Old and Wall, then "password" for Fred. The order of these blocks matters for that
        // reason.
        gpg->passphrase = "";
        std::string e = gpg->gen_key("Edith <edith@example.org>", "ed25519", "sign", "never");
        gpg->gpg_ok({"--quick-add-key", e, "cv25519", "encr", "never"});
        gpg->gpg_ok({"--quick-add-key", e, "rsa2048", "encr", "never"});
        // The primary's fingerprint comes first and the subkeys follow in the order they were
        // added: 0 is ed25519, 1 is cv25519 and 2 is RSA. The tests rely on these indexes.
        edith = gpg->fingerprints(e);
        gpg_at(*gpg, T0, {"--quick-gen-key", "Old <old@example.org>", "ed25519", "sign", "never"});
        std::string o = gpg->fingerprints("<old@example.org>").at(0);
        gpg_at(*gpg, T0, {"--quick-add-key", o, "cv25519", "encr", "never"});
        old = gpg->fingerprints(o);
        wall_made = (uint64_t) time(nullptr) - 3 * YEAR;
        gpg_at(*gpg, wall_made,
               {"--quick-gen-key", "Wall <wall@example.org>", "ed25519", "sign", "never"});
        wall = gpg->fingerprints("<wall@example.org>");
        // The unprotected keys are exported here, while the passphrase is still empty; Fred's
        // export is appended after the switch. Exports are plain packet sequences, so joining them
        // gives one valid keyring.
        bytes plain_secs = export_sec(*gpg, e);
        for (auto &k : {o, wall.at(0)}) {
            plain_secs = cat(plain_secs, export_sec(*gpg, k));
        }
        gpg->passphrase = "password";
        std::string f = gpg->gen_key("Fred <fred@example.org>", "ed25519", "sign", "never");
        gpg->gpg_ok({"--quick-add-key", f, "cv25519", "encr", "never"});
        fred = gpg->fingerprints(f);
        secs = cat(plain_secs, export_sec(*gpg, f));
        pubs = gpg->gpg_ok({"--export", e, o, wall.at(0), f});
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
        // A fatal failure in SetUp keeps the test body from running, so the bodies can index these
        // vectors without checking their sizes again.
        ASSERT_EQ(edith.size(), 3u);
        ASSERT_EQ(fred.size(), 2u);
        ASSERT_EQ(old.size(), 2u);
        ASSERT_EQ(wall.size(), 1u);
        write_file(pubring(), pubs);
        write_file(secring(), secs);
    }

    // One run of the program with these options, doing `cmd` on it.
    CmdOutput
    run(const std::function<void(qel_cfg &)> &opts, const std::function<bool(cli_qel_t &)> &cmd)
    {
        // Each call is a separate program instance that lives until the function returns, with the
        // options applied at its start.
        auto qel = start_qelkeys(home.path(), opts);
        if (!qel) {
            return {};
        }
        return captured([&] { return cmd(*qel); });
    }

    CmdOutput
    edit(const std::string &text, const std::function<void(qel_cfg &)> &opts)
    {
        return run(opts, [&](cli_qel_t &qel) { return qel.edit_key(text); });
    }

    std::string pubring() const { return home.file("pubring.gpg"); }
    std::string secring() const { return home.file("secring.gpg"); }

    // Not static: googletest builds a new fixture object for each test, so each one has its own
    // directory.
    TempDir home{"qelkeys-edit"};
};

GnupgHome *              QelkeysEdit::gpg = nullptr;
std::vector<std::string> QelkeysEdit::edith, QelkeysEdit::fred, QelkeysEdit::old,
  QelkeysEdit::wall;
uint64_t QelkeysEdit::wall_made = 0;
bytes    QelkeysEdit::pubs, QelkeysEdit::secs;

std::function<void(qel_cfg &)>
expire(const std::string &period, const std::string &curtime = "")
{
    // The strings are captured by value because the returned function is called after the
    // arguments of `expire` are gone.
    return [=](qel_cfg &cfg) {
        cfg.set_str("key-expire", period);
        // With no `curtime` the setting is left alone and the run uses the real clock.
        if (!curtime.empty()) {
            cfg.set_str("curtime", curtime);
        }
    };
}

TEST_F(QelkeysEdit, EditOptionsNoneOrTwo)
{
    struct Case {
        std::function<void(qel_cfg &)> opts;
        std::string                     err;
    };
    const std::string none = "You should specify one of the editing options for --edit-key.\n";
    const std::string two = "Only one key edit option can be executed at a time.\n";
    // An option set to false counts as not given, which the second row checks; the last two rows
    // each turn on two options at once.
    const std::vector<Case> cases = {
      {[](qel_cfg &) {}, none},
      {[](qel_cfg &c) { c.set_bool("add-subkey", false); }, none},
      {[](qel_cfg &c) {
           c.set_bool("add-subkey", true);
           c.set_str("key-expire", "1y");
       },
       two},
      {[](qel_cfg &c) {
           c.set_bool("check-25519-bits", true);
           c.set_bool("fix-25519-bits", true);
       },
       two},
    };
    for (const auto &c : cases) {
        auto res = edit(edith[0], c.opts);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(res.out, "");
    }
    // A refusal must leave both keyrings byte for byte as they were.
    EXPECT_EQ(read_file(pubring()), pubs);
    EXPECT_EQ(read_file(secring()), secs);
}

TEST_F(QelkeysEdit, SetExpireOnPrimaryOrSubkeyChangesOnlyThatKey)
{
    struct Case {
        std::string key;
        std::string period;
        uint64_t    seconds;
    };
    // "2w" is 14 * 86400 = 1209600 seconds. The first round edits a primary key and the second a
    // subkey.
    for (const Case &c : {Case{edith[0], "1y", YEAR}, Case{edith[1], "2w", 14 * 86400}}) {
        SCOPED_TRACE(c.key);
        // Without fresh keyrings, the expiration set on the primary in the first round would still
        // be there in the second, where it has to be empty.
        write_file(pubring(), pubs);
        write_file(secring(), secs);
        // The program reads the clock somewhere between `before` and `after`, so the end it sets
        // must lie between those two times plus the period. An exact comparison would fail
        // whenever a second ticks over.
        uint64_t before = time(nullptr);
        auto     res = edit(c.key, expire(c.period));
        uint64_t after = time(nullptr);
        ASSERT_TRUE(res.ok) << res.err;
        // The key that matched is printed.
        EXPECT_TRUE(has(res.out, lower(c.key))) << res.out;
        // The new expiration has to reach both keyrings, or the public and secret copies would
        // disagree.
        for (const auto &ring : {pubring(), secring()}) {
            std::string shown = gpg_show_keys(*gpg, ring);
            for (const auto &fp : edith) {
                std::string exp = expiry_of(shown, fp);
                if (fp != c.key) {
                    EXPECT_EQ(exp, "") << fp;
                    continue;
                }
                // This has to stop the test, as `stoull` throws on an empty string.
                ASSERT_FALSE(exp.empty()) << shown;
                uint64_t at = std::stoull(exp);
                EXPECT_GE(at, before + c.seconds);
                EXPECT_LE(at, after + c.seconds);
            }
            EXPECT_EQ(expiry_of(shown, fred[0]), "");
            EXPECT_EQ(expiry_of(shown, old[0]), "");
        }
    }
}

TEST_F(QelkeysEdit, SetExpireCountsFromNowOnAnOldKey)
{
    // "curtime" is the run's now: three years after the key was made.
    const std::string now = std::to_string(T0 + 3 * YEAR);
    struct Case {
        std::string period;
        std::string expected; // the end as gpg reads it; empty: no expiration
    };
    // Now is 1600000000 + 94608000 = 1694608000, so "1y" ends at 1726144000; counted from creation
    // it would be 1631536000. OpenPGP stores the period relative to creation, so the program has
    // to add the three years already gone. The keyrings are not rewritten between rows, so the
    // final "0" removes an expiration that the date row really set.
    const std::vector<Case> cases = {
      {"1y", std::to_string(T0 + 4 * YEAR)},
      {"10d", std::to_string(T0 + 3 * YEAR + 10 * 86400)},
      // A date: midnight UTC of that day.
      {"2025-01-01", "1735689600"},
      // 0 takes the expiration away.
      {"0", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.period);
        auto res = edit(old[0], expire(c.period, now));
        ASSERT_TRUE(res.ok) << res.err;
        std::string shown = gpg_show_keys(*gpg, pubring());
        // The creation time is part of the fingerprint, so changing the expiration must not touch
        // it.
        EXPECT_EQ(key_record(shown, old[0]).at(5), std::to_string(T0));
        EXPECT_EQ(expiry_of(shown, old[0]), c.expected);
        EXPECT_EQ(expiry_of(shown, old[1]), "");
        EXPECT_EQ(expiry_of(gpg_show_keys(*gpg, secring()), old[0]), c.expected);
    }
}

// The same rule as with a fixed `curtime`, but on the real clock: a year counted from creation
// would have ended about two years ago, and gpg would show the key as expired.
TEST_F(QelkeysEdit, SetExpireOnThreeYearOldKeyByTheClock)
{
    uint64_t before = time(nullptr);
    auto     res = edit(wall[0], expire("1y"));
    uint64_t after = time(nullptr);
    ASSERT_TRUE(res.ok) << res.err;
    auto rec = key_record(gpg_show_keys(*gpg, pubring()), wall[0]);
    EXPECT_EQ(rec.at(5), std::to_string(wall_made));
    ASSERT_FALSE(rec.at(6).empty());
    EXPECT_GE(std::stoull(rec.at(6)), before + YEAR);
    EXPECT_LE(std::stoull(rec.at(6)), after + YEAR);
    // gpg does not take it for expired.
    EXPECT_NE(rec.at(1), "e");

    // A date ends the key at its midnight, whenever the clock is read.
    res = edit(wall[0], expire("2099-01-01"));
    ASSERT_TRUE(res.ok) << res.err;
    // This second edit replaces the one-year expiration from above, and as a date does not depend
    // on the current time, the result can be compared exactly.
    EXPECT_EQ(expiry_of(gpg_show_keys(*gpg, pubring()), wall[0]), "4070908800");
}

TEST_F(QelkeysEdit, SetExpireRefusals)
{
    const std::string now = std::to_string(T0 + 3 * YEAR);
    struct Case {
        std::string                    text;
        std::function<void(qel_cfg &)> opts;
        std::string                    err;
    };
    // The creation-relative sums decide the last two rows. 4294967295 plus the 94608000 seconds
    // since creation is 4389575295, beyond the 32-bit field. One day from a now ten days before
    // creation ends nine days before it, at -777600 seconds. "example.org" is in the user ID of
    // all four keys, hence ambiguous.
    const std::vector<Case> cases = {
      {"nobody", expire("1y"), "Secret keys matching 'nobody' not found.\n"},
      {"example.org", expire("1y"),
       "Ambiguous input: too many keys found for 'example.org'.\n"},
      {old[0], expire("1x"), "Failed to set key expiration.\n"},
      // A period that fits 32 bits from now but not from the key's creation three years ago.
      {old[0], expire("4294967295", now), "Failed to set key expiration.\n"},
      // A now before the key was made leaves no period to store.
      {old[0], expire("1d", std::to_string(T0 - 10 * 86400)), "Failed to set key expiration.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        auto res = edit(c.text, c.opts);
        EXPECT_FALSE(res.ok);
        // Containment rather than equality, so other text on the error output does not fail the
        // case.
        EXPECT_TRUE(has(res.err, c.err)) << res.err;
        EXPECT_EQ(read_file(pubring()), pubs);
        EXPECT_EQ(read_file(secring()), secs);
    }
}

TEST_F(QelkeysEdit, AddSubkeyGpgChecksIt)
{
    auto opts = [](qel_cfg &cfg) {
        cfg.set_bool("add-subkey", true);
        cfg.set_int("numbits", 2048);
        // This protects the new subkey; Edith's primary, which has to sign the binding, is itself
        // unprotected.
        cfg.set_str("password", "subkey password");
    };
    auto res = edit(edith[0], opts);
    ASSERT_TRUE(res.ok) << res.err;
    EXPECT_TRUE(has(res.out, lower(edith[0]))) << res.out;

    std::string shown = gpg_show_keys(*gpg, pubring());
    std::vector<std::string> fprs;
    // The listing covers the whole keyring, so these fingerprints run through every key in order,
    // primaries and subkeys alike.
    for (auto &rec : colon_records(shown, "fpr")) {
        fprs.push_back(rec.at(9));
    }
    // The new subkey follows Edith's two; gpg sees it as an RSA 2048 key.
    auto at = std::find(fprs.begin(), fprs.end(), edith[2]);
    ASSERT_NE(at, fprs.end());
    // Guards the dereference of `at + 1` just below.
    ASSERT_NE(at + 1, fprs.end());
    std::string added = *(at + 1);
    EXPECT_EQ(std::count(fprs.begin(), fprs.end(), added), 1);
    EXPECT_TRUE(has(res.out, lower(added))) << res.out;
    auto rec = key_record(shown, added);
    // Had nothing been added, the entry after Edith's last subkey could be the next key's primary,
    // which would show as "pub" here.
    EXPECT_EQ(rec.at(0), "sub");
    EXPECT_EQ(rec.at(2), "2048");
    // Algorithm number 1 is RSA in OpenPGP.
    EXPECT_EQ(rec.at(3), "1");

    // gpg finds the binding signature good.
    RunResult check = gpg->gpg({"--no-default-keyring", "--keyring", pubring(), "--with-colons",
                                "--check-sigs", edith[0]});
    ASSERT_EQ(check.status, 0) << check.err;
    // `in_added` is true from the new subkey's `fpr:` line until the next `sub:` line, so just its
    // own signatures are looked at. `bound` is needed as well: with no `sig:` line at all, the
    // check inside the loop would never run and the test would pass for nothing.
    bool        in_added = false, bound = false;
    size_t      pos = 0;
    std::string text = check.text();
    while (pos < text.size()) {
        size_t      end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("fpr:", 0) == 0) {
            in_added = has(line, added);
        } else if (line.rfind("sub:", 0) == 0) {
            in_added = false;
        } else if (in_added && line.rfind("sig:", 0) == 0) {
            // In gpg's colon output "!" after `sig:` marks a signature that verified.
            EXPECT_EQ(line.substr(0, 5), "sig:!") << line;
            bound = bound || line.substr(0, 5) == "sig:!";
        }
    }
    EXPECT_TRUE(bound) << text;

    // The new secret subkey is stored protected by the password given.
    auto qel = start_qelkeys(home.path());
    ASSERT_TRUE(qel);
    qel_key_handle_t key = nullptr;
    ASSERT_EQ(qel_locate_key(qel->ffi, "fingerprint", added.c_str(), &key), QEL_SUCCESS);
    ASSERT_TRUE(key);
    bool prot = false;
    EXPECT_EQ(qel_key_is_protected(key, &prot), QEL_SUCCESS);
    EXPECT_TRUE(prot);
    // The wrong password is tried first, while the key is still locked; the right one then shows
    // that the refusal was due to the password.
    EXPECT_NE(qel_key_unlock(key, "wrong"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_unlock(key, "subkey password"), QEL_SUCCESS);
    qel_key_handle_destroy(key);
}

// A subkey setting that the generation cannot take stops before anything is generated or saved.
TEST_F(QelkeysEdit, AddSubkeyRefusesBadSettings)
{
    // "1x" has no known unit. "99999999999d" is well formed, but at 86400 seconds a day it comes
    // to about 8.6e15 seconds, far beyond a 32-bit expiration.
    const std::pair<std::function<void(qel_cfg &)>, std::string> rows[] = {
      {[](qel_cfg &cfg) { cfg.set_str("kg-subkey-expiration", "1x"); },
       "Failed to set subkey expiration.\n"},
      {[](qel_cfg &cfg) { cfg.set_str("kg-subkey-expiration", "99999999999d"); },
       "Failed to set subkey expiration.\n"},
    };
    for (const auto &[set, message] : rows) {
        SCOPED_TRACE(message);
        // Everything else is valid, so the row's expiration is the sole reason for the refusal.
        auto res = edit(edith[0], [&](qel_cfg &cfg) {
            cfg.set_bool("add-subkey", true);
            cfg.set_int("numbits", 2048);
            cfg.set_str("password", "subkey password");
            set(cfg);
        });
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, message);
        // Empty output shows that the command stops before it prints the key.
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(read_file(pubring()), pubs);
        EXPECT_EQ(read_file(secring()), secs);
    }
}

TEST_F(QelkeysEdit, AddSubkeyMatchesPrimaryKeysOnly)
{
    auto opts = [](qel_cfg &cfg) { cfg.set_bool("add-subkey", true); };
    // edith[1] does exist in the keyring, but as a subkey, so it gets the same "not found" as a
    // name that matches nothing.
    for (const auto &text : {edith[1], std::string("nobody")}) {
        auto res = edit(text, opts);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, "Secret keys matching '" + text + "' not found.\n");
    }
    auto res = edit("example.org", opts);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Ambiguous input: too many keys found for 'example.org'.\n");
    EXPECT_EQ(read_file(pubring()), pubs);
    EXPECT_EQ(read_file(secring()), secs);
}

std::function<void(qel_cfg &)>
bits(bool fix, const std::string &password = "")
{
    // `fix` chooses between the two options, so exactly one is set and the one-option rule of
    // `edit_key` is met. An empty password leaves that setting untouched, which suits unprotected
    // keys.
    return [=](qel_cfg &cfg) {
        cfg.set_bool(fix ? "fix-25519-bits" : "check-25519-bits", true);
        if (!password.empty()) {
            cfg.set_str("password", password);
        }
    };
}

TEST_F(QelkeysEdit, Cv25519BitsOfGpgKeysAreRight)
{
    auto res = edit(edith[1], bits(false));
    EXPECT_TRUE(res.ok) << res.err;
    EXPECT_TRUE(has(res.out, lower(edith[1]))) << res.out;
    EXPECT_TRUE(has(res.out, "Cv25519 key bits are set correctly and do not require fixing.\n"))
      << res.out;
    // Asking to fix a sound key is a success with a warning, not an error, and the comparisons at
    // the end show that nothing is saved.
    res = edit(edith[1], bits(true));
    EXPECT_TRUE(res.ok) << res.err;
    EXPECT_EQ(res.err, "Warning: key's bits are fixed already, no action is required.\n");
    // gpg's protected key, opened with its password.
    res = edit(fred[1], bits(false, "password"));
    EXPECT_TRUE(res.ok) << res.err;
    EXPECT_TRUE(has(res.out, "Cv25519 key bits are set correctly and do not require fixing.\n"))
      << res.out;
    EXPECT_EQ(read_file(pubring()), pubs);
    EXPECT_EQ(read_file(secring()), secs);
}

TEST_F(QelkeysEdit, Cv25519ActionsRefuseOtherKeys)
{
    // These are an ed25519 primary, an RSA subkey and another ed25519 primary: right curve family
    // but wrong use, or wrong algorithm altogether.
    for (const auto &key : {edith[0], edith[2], old[0]}) {
        for (bool fix : {false, true}) {
            SCOPED_TRACE(key + (fix ? " fix" : " check"));
            auto res = edit(key, bits(fix));
            EXPECT_FALSE(res.ok);
            // The key is found and printed before its type is refused, unlike the searches below,
            // which fail earlier.
            EXPECT_TRUE(has(res.out, lower(key))) << res.out;
            EXPECT_EQ(res.err, "Error: specified key is not Curve25519 ECDH subkey.\n");
        }
    }
    auto res = edit("nobody", bits(false));
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Secret keys matching 'nobody' not found.\n");
    res = edit("example.org", bits(true));
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Ambiguous input: too many keys found for 'example.org'. Did you use keyid or "
                       "fingerprint?\n");
    EXPECT_EQ(read_file(secring()), secs);
}

TEST_F(QelkeysEdit, WrongPasswordFailsAtTheUnlock)
{
    for (bool fix : {false, true}) {
        auto res = edit(fred[1], bits(fix, "not the password"));
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, "Error: failed to unlock key. Did you specify valid password?\n");
        EXPECT_EQ(read_file(secring()), secs);
    }
}

// Edith's secret keys with the scalar of the cv25519 subkey made unfit for X25519: its lowest
// bit set. The stored value is the scalar's bytes in reverse, so that bit is in the last byte.
bytes
with_unclamped_subkey(const bytes &keys, const std::string &fpr, Packet &original)
{
    // Handed back to the caller so that the repaired packet can be compared with it later.
    original = secret_packet(keys, fpr);
    bytes out;
    for (auto &p : read_packets(keys)) {
        bytes body = p.body;
        if (p == original) {
            // The last two octets are the checksum, so the last octet of the value is at n - 3. A
            // clamped scalar has its three lowest bits clear, which the check confirms before one
            // is set.
            size_t n = body.size();
            // Unprotected (usage 0): a 32-byte value, then the 16-bit sum of the value's octets.
            EXPECT_EQ(body[n - 3] & 7, 0);
            body[n - 3] |= 1;
            // The bit was clear, so setting it raises the octet, and with it the checksum, by
            // exactly 1. Adding on the joined 16-bit number carries properly: 0x12ff becomes
            // 0x1300, stored as 0x13 and 0x00. Without this update the packet would be rejected as
            // corrupt.
            unsigned sum = ((unsigned) body[n - 2] << 8 | body[n - 1]) + 1;
            body[n - 2] = (uint8_t) (sum >> 8);
            body[n - 1] = (uint8_t) sum;
        }
        out = cat(out, new_packet(p.tag, body));
    }
    return out;
}

TEST_F(QelkeysEdit, FixesUnclampedUnprotectedSubkey)
{
    Packet original;
    bytes  edith_sec = export_sec(*gpg, edith[0]);
    // X25519 clears the three lowest scalar bits before use, so the altered scalar still belongs
    // to the same public point and the fingerprint still finds the subkey.
    bytes  broken = with_unclamped_subkey(edith_sec, edith[1], original);
    write_file(secring(), broken);

    auto check = edit(edith[1], bits(false));
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(has(check.out, "Warning: Cv25519 key bits need fixing.\n")) << check.out;
    // Checking reports the problem but must not repair it on disk.
    EXPECT_EQ(read_file(secring()), broken);

    auto fix = edit(edith[1], bits(true));
    EXPECT_TRUE(fix.ok) << fix.err;
    // The stored key is gpg's own again, byte for byte.
    EXPECT_EQ(secret_packet(read_file(secring()), edith[1]), original);

    // A new run reads the keyring from disk, so this confirms the saved key and not one held in
    // memory.
    check = edit(edith[1], bits(false));
    EXPECT_TRUE(check.ok) << check.err;
    EXPECT_TRUE(has(check.out, "Cv25519 key bits are set correctly and do not require fixing.\n"));
}

struct Protection {
    std::string hash, cipher;
    size_t      iterations = 0;
    // Compares all three fields, so one EXPECT_EQ covers hash, cipher and iteration count.
    bool        operator==(const Protection &) const = default;
};

Protection
protection_of(cli_qel_t &qel, const std::string &fpr)
{
    qel_key_handle_t handle = nullptr;
    // EXPECT rather than ASSERT, because googletest's fatal assertions cannot be used in a
    // function that returns a value.
    EXPECT_EQ(qel_locate_key(qel.ffi, "fingerprint", fpr.c_str(), &handle), QEL_SUCCESS);
    Protection  p;
    qelffi::Key key(handle, true);
    EXPECT_TRUE(qel.get_protection(key, p.hash, p.cipher, p.iterations));
    return p;
}

TEST_F(QelkeysEdit, FixesUnclampedProtectedSubkeyKeepingItsProtection)
{
    Packet original;
    write_file(secring(), with_unclamped_subkey(export_sec(*gpg, edith[0]), edith[1], original));
    // Protected through the library with choices other than the defaults.
    Protection before;
    auto       prep = run({}, [&](cli_qel_t &qel) {
        qel_key_handle_t key = nullptr;
        qel_locate_key(qel.ffi, "fingerprint", edith[1].c_str(), &key);
        // The library returns 0 on success, hence the negation. A lookup that found nothing leaves
        // `key` null and makes `ok` false.
        bool ok = key && !qel_key_protect(key, "password", "CAMELLIA256", nullptr, "SHA512", 3000000);
        qel_key_handle_destroy(key);
        before = protection_of(qel, edith[1]);
        // Saving is skipped if the protection failed, and the combined result becomes `prep.ok`.
        return ok && cli_qel_save_keyrings(&qel);
    });
    ASSERT_TRUE(prep.ok) << prep.err;
    EXPECT_EQ(before.hash, "SHA512");
    EXPECT_EQ(before.cipher, "CAMELLIA256");
    // OpenPGP codes the iteration count in one octet, so not every number can be stored. The
    // neighbours of 3000000 are 22 << 17 = 2883584 and 23 << 17 = 3014656, and the library may
    // round up.
    ASSERT_GE(before.iterations, 3000000u);
    bytes protected_broken = read_file(secring());

    for (bool fix : {false, true}) {
        auto res = edit(edith[1], bits(fix, "wrong"));
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, "Error: failed to unlock key. Did you specify valid password?\n");
    }
    EXPECT_EQ(read_file(secring()), protected_broken);

    // The warning shows that the bad bit survived being encrypted, so the fix below has real work
    // to do.
    auto check = edit(edith[1], bits(false, "password"));
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(has(check.out, "Warning: Cv25519 key bits need fixing.\n")) << check.out;

    auto fix = edit(edith[1], bits(true, "password"));
    ASSERT_TRUE(fix.ok) << fix.err;
    EXPECT_NE(read_file(secring()), protected_broken);

    // The protection is read in the same run as the check, from what the fix saved: repairing the
    // scalar means encrypting it again, which must not fall back to the default hash, cipher or
    // count.
    auto after = run(bits(false, "password"), [&](cli_qel_t &qel) {
        EXPECT_EQ(protection_of(qel, edith[1]), before);
        return qel.edit_key(edith[1]);
    });
    EXPECT_TRUE(after.ok) << after.err;
    EXPECT_TRUE(has(after.out, "Cv25519 key bits are set correctly and do not require fixing.\n"))
      << after.out;

    // Unprotected again, the scalar is gpg's.
    auto bare = run({}, [&](cli_qel_t &qel) {
        qel_key_handle_t key = nullptr;
        qel_locate_key(qel.ffi, "fingerprint", edith[1].c_str(), &key);
        bool ok = key && !qel_key_unprotect(key, "password");
        qel_key_handle_destroy(key);
        return ok && cli_qel_save_keyrings(&qel);
    });
    ASSERT_TRUE(bare.ok) << bare.err;
    // Encrypted packets cannot be compared with the unprotected original, so the protection had to
    // come off first.
    EXPECT_EQ(secret_packet(read_file(secring()), edith[1]), original);
}

TEST_F(QelkeysEdit, Cv25519HelpersReportLibraryFailures)
{
    auto qel = start_qelkeys(home.path());
    ASSERT_TRUE(qel);
    qel_key_handle_t handle = nullptr;
    ASSERT_EQ(qel_locate_key(qel->ffi, "fingerprint", fred[1].c_str(), &handle), QEL_SUCCESS);
    qelffi::Key key(handle, true);
    // Locked, so the library cannot tell the bits; a password is not asked for here.
    qelffi::String none(true);
    // Starts as true, so the failure has to come from the return value and not from a flag that
    // happens to be false.
    bool           tweaked = true;
    auto res = captured([&] { return qel->check_cv25519_bits(key, none, tweaked); });
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Error: failed to check whether key's bits are tweaked.\n");

    // A starting value that no search here yields, so the checks show that `count` is written even
    // when no key is returned.
    std::size_t count = 7;
    EXPECT_FALSE(qel->key_matching("example.org", CLI_SEARCH_SECRET, &count));
    // Without the subkey flag the four primaries count once each. Several matches return no key,
    // just as none does, and `count` tells the two cases apart.
    EXPECT_EQ(count, 4u);
    EXPECT_FALSE(qel->key_matching("nobody", CLI_SEARCH_SECRET, &count));
    EXPECT_EQ(count, 0u);
    // The subkey flag is needed for a subkey's fingerprint to match.
    auto one = qel->key_matching(fred[1], CLI_SEARCH_SECRET | CLI_SEARCH_SUBKEYS, &count);
    ASSERT_TRUE(one);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(one->owns());
    EXPECT_EQ(one->fprint(), fred[1]);
    EXPECT_TRUE(qel->is_cv25519_subkey(*one));
    qel.reset();

    // Without the secret keyring nothing can tell how the key is protected.
    unlink(secring().c_str());
    // The instance is started anew because the keyrings are loaded at the start; this one sees
    // public keys alone.
    qel = start_qelkeys(home.path());
    ASSERT_TRUE(qel);
    ASSERT_EQ(qel_locate_key(qel->ffi, "fingerprint", edith[1].c_str(), &handle), QEL_SUCCESS);
    qelffi::Key pub(handle, true);
    std::string hash = "x", cipher = "y";
    std::size_t iterations = 1;
    res = captured([&] { return qel->get_protection(pub, hash, cipher, iterations); });
    EXPECT_FALSE(res.ok);
    // The message quotes the failed call itself, so it changes if that expression in the program
    // is reworded.
    EXPECT_EQ(res.err, "FFI call error: qel_key_is_protected(handle_, &prot)\n");
    // Algorithm and curve are in the public part, so this question can be answered without the
    // secret key.
    res = captured([&] { return qel->is_cv25519_subkey(pub); });
    EXPECT_TRUE(res.ok) << res.err;
}

} // namespace
