// Key matching and the key and signature listing lines, over keys that gpg made and lists.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fficli.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;

// Faults injected into single library calls, to see how the callers take a failing library.
namespace {
// These are shared by the whole program. A test raises one just before the call under test and
// lowers it before its checks, so a failing check cannot leave the fault on for the tests that
// follow.
bool fail_uid_at = false;
bool no_sig_keyid = false;
} // namespace

extern "C" qel_result_t
qel_key_get_uid_at(qel_key_handle_t key, size_t idx, char **uid)
{
    using fn = qel_result_t (*)(qel_key_handle_t, size_t, char **);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "qel_key_get_uid_at"));
    if (fail_uid_at) {
        // Fails without touching uid, so a caller that ignored the result would be left with
        // whatever its pointer held before.
        return QEL_ERROR_BAD_STATE;
    }
    return real(key, idx, uid);
}

extern "C" qel_result_t
qel_signature_get_keyid(qel_signature_handle_t sig, char **result)
{
    using fn = qel_result_t (*)(qel_signature_handle_t, char **);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "qel_signature_get_keyid"));
    if (no_sig_keyid) {
        *result = nullptr;
        // Reports success together with a null text. A caller that looks only at the result code
        // would go on to use the null pointer.
        return QEL_SUCCESS;
    }
    return real(sig, result);
}

namespace {

std::string
lower(std::string s)
{
    for (auto &c : s) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which plain char can give for bytes above 0x7f.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Formats a time as a date in UTC, so expected lines do not depend on the machine's time zone. For
// example, 1600000000 gives tm_year 120 and tm_mon 8, which become "2020-09-13".
std::string
day(uint64_t t)
{
    time_t    tt = static_cast<time_t>(t);
    struct tm tm = {};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buf;
}

// gpg's algorithm numbers as the listing names them.
std::string
alg_name(int alg)
{
    // A number without a name here becomes, say, "alg99", so a new key type shows up as a readable
    // mismatch in the expected line.
    switch (alg) {
    case 1:
        return "RSA";
    case 16:
        return "ElGamal";
    case 17:
        return "DSA";
    case 18:
        return "ECDH";
    case 19:
        return "ECDSA";
    case 22:
        return "EdDSA";
    default:
        return "alg" + std::to_string(alg);
    }
}

// The listing's key line and fingerprint line, from what gpg says of the key.
std::string
expected_key_lines(const std::string &kind, const ListedKey::Material &m, const std::string &fpr,
                   char validity, uint64_t expires)
{
    std::string letters;
    // The letters come out in this fixed order, whatever order gpg gives them in: usage "cs"
    // becomes "SC". Only lower-case letters are looked for, so capitals in the usage field add
    // nothing.
    for (char c : std::string("esca")) {
        if (m.usage.find(c) != std::string::npos) {
            letters.push_back(static_cast<char>(std::toupper(c)));
        }
    }
    // The key id is the last 16 digits of the fingerprint, so for 40 digits the cut starts at 24.
    // A fingerprint shorter than 16 would make substr throw.
    std::string line = kind + "   " + std::to_string(m.bits) + "/" + alg_name(m.alg) + " " +
                       lower(fpr.substr(fpr.size() - 16)) + " " + day(m.created) + " [" +
                       letters + "]";
    // An expiry of 0 means that the key never expires, and no bracket is written. The word depends
    // on gpg's validity letter, while the date is printed the same way in both cases.
    if (expires) {
        line += std::string(" [") + (validity == 'e' ? "EXPIRED" : "EXPIRES") + " " + day(expires) +
                "]";
    }
    // Tested apart from the expiry, so a revoked key that also has an expiry date shows both
    // brackets, with the expiry first.
    if (validity == 'r') {
        line += " [REVOKED]";
    }
    return line + "\n      " + lower(fpr) + "\n";
}

std::string
key_fpr(qel_key_handle_t key)
{
    // The library allocates the text, so it is copied and then freed with the library's own
    // function. On failure the result is an empty string, which matches no real fingerprint.
    char *fp = nullptr;
    EXPECT_EQ(qel_key_get_fprint(key, &fp), QEL_SUCCESS);
    std::string res = fp ? fp : "";
    qel_buffer_destroy(fp);
    return res;
}

// What gpg made, once for the whole program.
struct Made {
    // The other members are filled from this one gpg home. Tests read them and load the exported
    // bytes into library objects of their own, so changes a test makes to its keys do not reach
    // the other tests.
    GnupgHome                          home;
    std::string                        alice, bob, carol, dave, eve, frank, ursula;
    std::string                        alice_sign_sub, alice_encr_sub;
    bytes                              pub, sec;
    std::vector<ListedKey>             listed;
    std::map<std::string, std::string> grips; // fingerprint -> grip
};

// These texts serve both to make the keys and as the expected output, so changing one may upset
// the searches. Some depend on details such as the plus sign, the brackets or the hex digits in a
// name.
const std::string ALICE = "Alice Smith <alice+tag@example.com>";
const std::string ALICE_WORK = "Alice Work <alice@work.example>";
const std::string BOB = "Bob Builder (work) <bob@example.org>";
const std::string CAROL = "Carol Deadbeef00 <carol@example.org>";
const std::string DAVE = "Dave Expired <dave@example.org>";
// The string is built from two parts because a hex escape takes in every hex digit after it.
// Written as one literal, the C of "Ctl" would become part of the escape.
const std::string EVE = std::string("Eve\x01") + "Ctl <eve@example.org>";
const std::string FRANK = "Frank Past <frank@example.org>";
const std::string URSULA = "Ursula Unknown <ursula@example.org>";

class FficliKeys : public testing::Test {
  protected:
    // A pointer, so that gpg's slow key generation starts in the suite's setup and not when the
    // program loads. It is valid from there until the suite's teardown.
    static inline Made *made = nullptr;

    // Builds the keys in an order that matters: a key must exist before it gets subkeys, user IDs
    // or certifications, and the exports and listings are taken only once all of that is done.
    static void SetUpTestSuite()
    {
        made = new Made();
        auto &h = made->home;
        made->alice = h.gen_key(ALICE, "ed25519", "sign", "never");
        // The encryption subkey is added before the signing one. The fingerprints further down are
        // picked by position and rely on this order.
        h.gpg_ok({"--quick-add-key", made->alice, "cv25519", "encr", "never"});
        h.gpg_ok({"--quick-add-key", made->alice, "ed25519", "sign", "2y"});
        h.gpg_ok({"--quick-add-uid", made->alice, ALICE_WORK});
        h.gpg_ok({"--quick-revoke-uid", made->alice, ALICE_WORK});
        made->bob = h.gen_key(BOB, "rsa2048", "default", "3y");
        made->carol = h.gen_key(CAROL, "dsa2048", "sign", "never");
        h.gpg_ok({"--quick-add-key", made->carol, "elg2048", "encr", "never"});
        // Made at a past time with one day to live, so the key is certain to have expired:
        // 1600000000 plus 86400 seconds falls on 2020-09-14.
        gpg_at(h, 1600000000, {"--quick-gen-key", DAVE, "ed25519", "sign", "1d"});
        made->dave = h.fingerprints(DAVE).at(0);
        made->eve = h.gen_key(EVE, "ed25519", "sign", "never");
        // Frank's certification of Dave expired long ago.
        gpg_at(h, 1600000000, {"--quick-gen-key", FRANK, "ed25519", "sign", "never"});
        made->frank = h.fingerprints(FRANK).at(0);
        // The certification is made 100 seconds after the start, while Dave's key is still valid.
        // It lasts one day as well, so it has long expired whenever the tests run.
        gpg_at(h, 1600000100,
               {"--default-key", made->frank, "--default-cert-expire", "1d", "--quick-sign-key",
                made->dave});
        made->ursula = h.gen_key(URSULA, "ed25519", "sign", "never");
        // Alice's first user ID is certified by Bob, whose key is exported below, and by Ursula,
        // whose key is not. The signature listing thus gets one signer it can name and one it
        // cannot.
        h.gpg_ok({"--default-key", made->bob, "--quick-sign-key", made->alice, ALICE});
        h.gpg_ok({"--default-key", made->ursula, "--quick-sign-key", made->alice, ALICE});

        auto fps = h.fingerprints(made->alice);
        // The primary key and two subkeys make three. This guards the indexing on the next lines.
        ASSERT_EQ(fps.size(), 3u);
        made->alice_encr_sub = fps[1];
        made->alice_sign_sub = fps[2];
        // Ursula stays out of the store: her certification has an unknown signer.
        made->pub = cat({export_pub(h, made->alice), export_pub(h, made->bob),
                         export_pub(h, made->carol), export_pub(h, made->dave),
                         export_pub(h, made->eve), export_pub(h, made->frank)});
        // Only Alice and Carol get their secret parts exported. Tests for secret keys count on the
        // others, Bob above all, being public only.
        made->sec = cat({export_sec(h, made->alice), export_sec(h, made->carol)});
        made->listed = list_keys(h, static_cast<uint64_t>(std::time(nullptr)));

        auto out = h.gpg_ok({"--with-colons", "--with-keygrip", "-k"});
        std::istringstream in(to_string(out));
        std::string        line, fpr;
        // In gpg's colon output a grip record follows the fingerprint record of the same key or
        // subkey. The last fingerprint seen is therefore the one that the grip belongs to. The
        // size test keeps short records from being indexed at 9.
        while (std::getline(in, line)) {
            auto f = colon_fields(line);
            if (f.size() > 9 && f[0] == "fpr") {
                fpr = f[9];
            } else if (f.size() > 9 && f[0] == "grp") {
                made->grips[fpr] = f[9];
            }
        }
    }

    static void TearDownTestSuite()
    {
        delete made;
        made = nullptr;
    }

    // A run with the exported keys loaded into its own library object.
    struct Run {
        cli_qel_t cli;
        // Each test gets a fresh store, so it may remove keys or change their expiry freely.
        // Public keys are loaded first, then the secret parts unless the caller declines them.
        Run(bool with_secret = true)
        {
            EXPECT_EQ(qel_ffi_create(&cli.ffi, "GPG", "GPG"), QEL_SUCCESS);
            load(made->pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
            if (with_secret) {
                load(made->sec, QEL_LOAD_SAVE_SECRET_KEYS);
            }
        }
        ~Run()
        {
            // Every key handle taken from this object has to be destroyed before this point, which
            // is why find and listing release theirs before they return.
            qel_ffi_destroy(cli.ffi);
            cli.ffi = nullptr;
        }
        void load(const bytes &data, uint32_t flags)
        {
            qel_input_t in = nullptr;
            // An assertion that fails in here leaves only this function, not the test. It still
            // marks the test as failed and keeps a null input from being loaded.
            ASSERT_EQ(qel_input_from_memory(&in, data.data(), data.size(), false), QEL_SUCCESS);
            EXPECT_EQ(qel_load_keys(cli.ffi, "GPG", in, flags), QEL_SUCCESS);
            qel_input_destroy(in);
        }
        // The fingerprints of the keys found (their handles destroyed), and the search's answer.
        std::vector<std::string> find(const std::string &text, int flags, bool *answer = nullptr)
        {
            // The search hands out handles that the caller owns. Returning fingerprints instead
            // lets a test compare plain strings and have nothing to release.
            std::vector<qel_key_handle_t> keys;
            bool                          res = cli.keys_matching(keys, text, flags);
            if (answer) {
                *answer = res;
            }
            // Checked on every search: the answer is true exactly when at least one key was found.
            EXPECT_EQ(res, !keys.empty()) << text;
            return fprs(keys);
        }
        // Turns handles into fingerprints in the same order, destroys them and empties the vector.
        // The emptying matters because tests pass the same vector to the next search, which must
        // not find dead handles in it.
        static std::vector<std::string> fprs(std::vector<qel_key_handle_t> &keys)
        {
            std::vector<std::string> res;
            for (auto key : keys) {
                res.push_back(key_fpr(key));
                qel_key_handle_destroy(key);
            }
            keys.clear();
            return res;
        }
        std::string listing(const std::string &fpr, bool secret, bool sigs)
        {
            qel_key_handle_t key = nullptr;
            EXPECT_EQ(qel_locate_key(cli.ffi, "fingerprint", fpr.c_str(), &key), QEL_SUCCESS);
            // A key that cannot be located gives a text that no listing contains. The printer is
            // not called with null here, as that is a case with a test of its own.
            if (!key) {
                return "(no key)";
            }
            char * buf = nullptr;
            size_t len = 0;
            FILE * fp = open_memstream(&buf, &len);
            cli_qel_print_key_info(fp, cli.ffi, key, secret, sigs);
            // Closing the stream settles buf and len; reading them earlier could give an
            // incomplete text.
            std::fclose(fp);
            std::string res(buf, len);
            free(buf);
            qel_key_handle_destroy(key);
            return res;
        }
    };

    // The six keys that are in the store of every new Run. Ursula is left out because her key is
    // never exported, although gpg's own listing does have her.
    static std::vector<std::string> primaries()
    {
        return {made->alice, made->bob, made->carol, made->dave, made->eve, made->frank};
    }
    static const ListedKey &listed(const std::string &fpr)
    {
        const ListedKey *key = find_listed(made->listed, fpr);
        EXPECT_TRUE(key) << fpr;
        // The function returns a reference, so a missing key needs an object that outlives the
        // call. The caller gets an empty entry and can go on, while the test is already marked as
        // failed.
        static ListedKey none;
        return key ? *key : none;
    }
    static std::string keyid(const std::string &fpr) { return fpr.substr(fpr.size() - 16); }
};

using Fprs = std::vector<std::string>;

TEST_F(FficliKeys, HexTextFindsKeyByIdFingerprintAndGrip)
{
    Run         run;
    std::string id = keyid(made->alice);
    std::string spaced;
    // Cuts the 16 digits into groups of four. At i = 12 the next start would be 16, which is not
    // below the size, so no space is added at the end.
    for (std::size_t i = 0; i < id.size(); i += 4) {
        spaced += id.substr(i, 4) + (i + 4 < id.size() ? " " : "");
    }
    // Indexing the map with a missing key would quietly add an empty grip, and an empty search
    // text matches every key. The test would then fail for a misleading reason.
    ASSERT_TRUE(made->grips.count(made->alice));
    const std::vector<std::string> texts = {
      id,
      lower(id),
      "0x" + id,
      "0X" + lower(id),
      id.substr(8),
      "0x" + id.substr(8),
      spaced,
      "\t" + spaced + " ",
      made->alice,
      lower(made->alice),
      made->grips[made->alice],
    };
    for (const auto &text : texts) {
        EXPECT_EQ(run.find(text, 0), Fprs{made->alice}) << text;
    }
    // Subkeys answer to their own id, fingerprint and grip only when subkeys may match.
    for (const auto &text : {keyid(made->alice_encr_sub), made->alice_encr_sub,
                             made->grips[made->alice_encr_sub]}) {
        EXPECT_EQ(run.find(text, 0), Fprs{}) << text;
        // The result is the subkey itself, not the primary key it belongs to.
        EXPECT_EQ(run.find(text, CLI_SEARCH_SUBKEYS), Fprs{made->alice_encr_sub}) << text;
    }
}

TEST_F(FficliKeys, HexTextOfOtherLengthsFallsThroughToUserIds)
{
    Run run;
    // 9 to 15 digits are no key id: they only match as user-id text.
    std::string id = keyid(made->alice);
    // Takes the last len digits of the id, from substr(7) for 9 digits to substr(1) for 15. Each
    // is a true ending of Alice's id and must still not find her.
    for (std::size_t len = 9; len < 16; len++) {
        EXPECT_EQ(run.find(id.substr(16 - len), 0), Fprs{}) << len;
    }
    // Carol's user ID holds ten hex digits.
    EXPECT_EQ(run.find("deadbeef00", 0), Fprs{made->carol});
    // Seven characters are too short for hex text; "Bad Cafe" is hex but names no key.
    EXPECT_EQ(run.find(id.substr(9), 0), Fprs{});
    // Without its space this is eight hex digits, the length of a short key id, so it is a fair
    // candidate. Finding no such key must end as an ordinary miss.
    EXPECT_EQ(run.find("Bad Cafe", 0), Fprs{});
}

TEST_F(FficliKeys, UserIdTextMatchesLiterallyOrAsExpression)
{
    Run run;
    struct Case {
        std::string text;
        Fprs        found;
    };
    // Some texts only match as they stand: in an expression the plus sign and the brackets would
    // have a meaning of their own. Others, such as "^bob builder", only match as an expression.
    // "^alice$" finds nothing, since no user ID consists of that word alone.
    const std::vector<Case> cases = {
      {"alice", {made->alice}},
      {"ALICE SMITH", {made->alice}},
      {"alice+tag@example.com", {made->alice}},
      {"ALICE+TAG@EXAMPLE.COM", {made->alice}},
      {"alice@work", {made->alice}}, // the revoked user ID still names the key
      {"bob builder (work)", {made->bob}},
      {"^bob builder", {made->bob}},
      {"CAROL.*ORG>$", {made->carol}},
      {"example\\.org", {made->bob, made->carol, made->dave, made->eve, made->frank}},
      {"^alice$", {}},
      {"nobody", {}},
    };
    for (const auto &c : cases) {
        Fprs found;
        auto err = logged([&] { found = run.find(c.text, 0); });
        // Both sides are sorted because the order in which the store is searched is not what this
        // test is about.
        std::sort(found.begin(), found.end());
        Fprs expect = c.found;
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(found, expect) << c.text;
        // Neither a literal match nor a valid expression that finds nothing may leave a message.
        EXPECT_EQ(err, "") << c.text;
    }
}

TEST_F(FficliKeys, InvalidExpressionIsReportedForKeysWithoutLiteralHit)
{
    Run  run;
    Fprs found;
    // A single opening bracket starts a set that is never closed, so it cannot be compiled as an
    // expression.
    auto err = logged([&] { found = run.find("[", 0); });
    EXPECT_EQ(found, Fprs{});
    // Once for each of the six primary keys with user IDs, none of which holds a bracket.
    std::size_t count = 0;
    for (std::size_t pos = 0; (pos = err.find("Invalid regular expression : [, error ", pos)) !=
                              std::string::npos;
         pos++) {
        count++;
    }
    EXPECT_EQ(count, 6u) << err;
    // Six line breaks for six reports means that each takes one line and that nothing else was
    // logged.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << err;

    // Not an expression, but Bob's user ID holds it as it stands.
    err = logged([&] { found = run.find("(work", 0); });
    // The literal comparison alone is enough to find Bob, even though the unclosed bracket makes
    // the text useless as an expression.
    EXPECT_EQ(found, Fprs{made->bob});
    EXPECT_FALSE(contains(err, "Bob")) << err;
}

TEST_F(FficliKeys, FlagsChooseSecretKeysSubkeysAndOrder)
{
    Run run;
    // Every primary key, no subkeys.
    auto all = run.find("", 0);
    std::sort(all.begin(), all.end());
    auto expect = primaries();
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(all, expect);

    // Secret keys only.
    auto secret = run.find("", CLI_SEARCH_SECRET);
    std::sort(secret.begin(), secret.end());
    expect = {made->alice, made->carol};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(secret, expect);
    // Bob is in the store with his public key only, so the name matches but the flag rules him
    // out.
    EXPECT_EQ(run.find("bob", CLI_SEARCH_SECRET), Fprs{});

    // With subkeys: every key and subkey that gpg lists (but Ursula's).
    Fprs everything;
    // The expectation is built from gpg's listing, so a subkey that failed to load shows up here
    // as a difference.
    for (const auto &k : made->listed) {
        if (k.fpr == made->ursula) {
            continue;
        }
        everything.push_back(k.fpr);
        for (const auto &s : k.subs) {
            everything.push_back(s.fpr);
        }
    }
    auto with_subs = run.find("", CLI_SEARCH_SUBKEYS);
    std::sort(with_subs.begin(), with_subs.end());
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(with_subs, everything);

    // Each primary key followed by its subkeys in gpg's order; the subkeys never on their own.
    auto listing = run.find("", CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER);
    EXPECT_EQ(listing.size(), everything.size());
    // The loop has no step of its own: each round uses up one primary key and all its subkeys.
    // Alice, with two subkeys, moves i on by three.
    for (std::size_t i = 0; i < listing.size();) {
        const ListedKey &k = listed(listing[i]);
        // A subkey found where a primary key should be breaks this, and the assertion ends the
        // test, as the positions after it would make no sense.
        ASSERT_EQ(k.fpr, listing[i]) << "a subkey on its own at " << i;
        i++;
        for (const auto &s : k.subs) {
            ASSERT_LT(i, listing.size());
            EXPECT_EQ(listing[i++], s.fpr);
        }
    }
    // A subkey whose primary is known is not found on its own then.
    EXPECT_EQ(run.find(keyid(made->alice_sign_sub), CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER),
              Fprs{});
    // Secret keys with their subkeys.
    EXPECT_EQ(run.find("alice", CLI_SEARCH_SECRET | CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER),
              (Fprs{made->alice, made->alice_encr_sub, made->alice_sign_sub}));

    // The first key only.
    bool answer = false;
    // Empty text matches all six primary keys, so a single result shows that the search stops
    // after the first.
    EXPECT_EQ(run.find("", CLI_SEARCH_FIRST_ONLY, &answer).size(), 1u);
    EXPECT_TRUE(answer);
}

TEST_F(FficliKeys, SubkeyWithoutItsPrimaryIsListedOnItsOwn)
{
    Run              run;
    qel_key_handle_t carol = nullptr;
    ASSERT_EQ(qel_locate_key(run.cli.ffi, "fingerprint", made->carol.c_str(), &carol), QEL_SUCCESS);
    ASSERT_TRUE(carol);
    // The flags name the public and secret parts of this key but not its subkeys, so the ElGamal
    // subkey stays in the store without its primary key.
    ASSERT_EQ(qel_key_remove(carol, QEL_KEY_REMOVE_PUBLIC | QEL_KEY_REMOVE_SECRET), QEL_SUCCESS);
    qel_key_handle_destroy(carol);
    // Taken from gpg's listing, which the removal does not touch.
    const std::string elg = listed(made->carol).subs.at(0).fpr;

    auto listing = run.find("", CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER);
    // With CLI_SEARCH_SUBKEYS_AFTER a subkey is normally listed through its primary key. Here
    // there is none, so it must appear by itself, and exactly once.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), elg), 1);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), made->carol), 0);
    EXPECT_EQ(run.find("", 0).size(), primaries().size() - 1);
    EXPECT_EQ(run.find(keyid(elg), CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER), Fprs{elg});
    // Its own user IDs went with the primary key.
    EXPECT_EQ(run.find("carol", CLI_SEARCH_SUBKEYS), Fprs{});
}

TEST_F(FficliKeys, RecipientAndSignerSearchesTakeTheFirstKey)
{
    Run        run;
    // Two sets of search flags. They differ in at least one visible way: below, "bob" is found
    // with the first set but not with the second, because his secret key is missing.
    const int  recipients = 0x16, signers = 0x17;
    std::vector<qel_key_handle_t> keys;
    EXPECT_TRUE(run.cli.keys_matching(keys, std::vector<std::string>{"alice"}, recipients));
    EXPECT_EQ(Run::fprs(keys), Fprs{made->alice});
    EXPECT_TRUE(run.cli.keys_matching(keys, std::vector<std::string>{"alice"}, signers));
    EXPECT_EQ(Run::fprs(keys), Fprs{made->alice});
    EXPECT_TRUE(run.cli.keys_matching(
      keys, std::vector<std::string>{keyid(made->alice_sign_sub)}, signers));
    EXPECT_EQ(Run::fprs(keys), Fprs{made->alice_sign_sub});
    // Bob has no secret part here.
    auto err = logged([&] {
        EXPECT_FALSE(run.cli.keys_matching(keys, std::vector<std::string>{"bob"}, signers));
    });
    EXPECT_EQ(err, "Cannot find key matching \"bob\"\n");
    // Each text adds its own key, and the results keep the order of the texts: Bob comes first
    // because he was named first.
    EXPECT_TRUE(run.cli.keys_matching(keys, std::vector<std::string>{"bob", "alice"}, recipients));
    EXPECT_EQ(Run::fprs(keys), (Fprs{made->bob, made->alice}));
}

TEST_F(FficliKeys, ListSearchNeedsAKeyForEveryText)
{
    Run                           run;
    std::vector<qel_key_handle_t> keys;
    // Whatever the vector held is let go first.
    qel_key_handle_t old = nullptr;
    ASSERT_EQ(qel_locate_key(run.cli.ffi, "fingerprint", made->eve.c_str(), &old), QEL_SUCCESS);
    // Eve's handle passes to the search, which has to release it. The result below must hold Alice
    // and Carol only.
    keys.push_back(old);
    EXPECT_TRUE(run.cli.keys_matching(keys, std::vector<std::string>{"alice", "carol"}, 0));
    EXPECT_EQ(Run::fprs(keys), (Fprs{made->alice, made->carol}));

    std::string err = logged([&] {
        // "alice" is found before "nobody" fails. The whole search fails all the same, and the key
        // already found is released instead of being handed back as a partial result.
        EXPECT_FALSE(run.cli.keys_matching(keys, std::vector<std::string>{"alice", "nobody"}, 0));
    });
    EXPECT_EQ(err, "Cannot find key matching \"nobody\"\n");
    EXPECT_TRUE(keys.empty());

    // An empty list finds nothing, and says nothing, without the default flag.
    err = logged([&] { EXPECT_FALSE(run.cli.keys_matching(keys, std::vector<std::string>{}, 0)); });
    EXPECT_EQ(err, "");
    err = logged([&] {
        EXPECT_FALSE(run.cli.keys_matching(keys, std::vector<std::string>{}, CLI_SEARCH_DEFAULT));
    });
    EXPECT_EQ(err, "No userid or default key for operation\n");

    // A default key that is set but cannot be found gets a different message from one that is not
    // set, so the user can tell the two cases apart.
    run.cli.cfg.set_str("kr-def-key", "nobody");
    err = logged([&] {
        EXPECT_FALSE(run.cli.keys_matching(keys, std::vector<std::string>{}, CLI_SEARCH_DEFAULT));
    });
    EXPECT_EQ(err, "Default key not found\n");
    EXPECT_TRUE(keys.empty());

    run.cli.cfg.set_str("kr-def-key", made->carol);
    EXPECT_TRUE(run.cli.keys_matching(keys, std::vector<std::string>{}, 0x17));
    EXPECT_EQ(Run::fprs(keys), Fprs{made->carol});
    // A text given wins over the default key.
    EXPECT_TRUE(run.cli.keys_matching(keys, std::vector<std::string>{"alice"}, 0x17));
    EXPECT_EQ(Run::fprs(keys), Fprs{made->alice});
}

TEST_F(FficliKeys, LibraryFailureMakesNoMatchInsteadOfAnException)
{
    Run  run;
    Fprs found;
    fail_uid_at = true;
    std::string err;
    // The macro does not leave the test on failure, so the line that lowers the flag still runs
    // even if the search throws.
    EXPECT_NO_THROW(err = logged([&] { found = run.find("alice", 0); }));
    fail_uid_at = false;
    EXPECT_EQ(found, Fprs{});
    // The failed call is logged by name, so an empty result caused by the library can be told from
    // a plain miss.
    EXPECT_TRUE(contains(err, "FFI call error: qel_key_get_uid_at(")) << err;
    // Hex text and the empty text need no user IDs.
    fail_uid_at = true;
    EXPECT_NO_THROW(err = logged([&] { found = run.find(keyid(made->alice), 0); }));
    fail_uid_at = false;
    EXPECT_EQ(found, Fprs{made->alice});
}

TEST_F(FficliKeys, NullLibraryObjectIsRefused)
{
    // This object was never given a library handle. The search must throw before it uses the null,
    // because returning false would look like a key that was not found.
    cli_qel_t                     cli;
    std::vector<qel_key_handle_t> keys;
    EXPECT_THROW(cli.keys_matching(keys, "alice", 0), std::invalid_argument);
}

TEST_F(FficliKeys, KeyLinesAreWhatGpgSaysOfTheKeys)
{
    Run run;
    for (const auto &fpr : primaries()) {
        const ListedKey &k = listed(fpr);
        bool        secret = fpr == made->alice || fpr == made->carol;
        // A primary key's block starts with an empty line that sets it off from the one before.
        // The subkey blocks checked further down have none, as they belong under their primary
        // key.
        std::string expect =
          "\n" + expected_key_lines(secret ? "sec" : "pub", k.material, k.fpr, k.validity, k.expires);
        for (const auto &uid : k.uids) {
            // Eve's user ID holds a raw control character, while our listing must show it in
            // escaped form. The other user IDs are compared unchanged.
            std::string text = uid.text == EVE ? "Eve\\x01Ctl <eve@example.org>" : uid.text;
            expect += "uid           " + text + (uid.validity == 'r' ? " [REVOKED]" : "") + "\n";
        }
        EXPECT_EQ(run.listing(fpr, true, false), expect);
        for (const auto &s : k.subs) {
            EXPECT_EQ(run.listing(s.fpr, true, false),
                      expected_key_lines(secret ? "ssb" : "sub", s.material, s.fpr, s.validity,
                                         s.expires));
        }
    }
    // Without the show-secret flag a secret key is listed as public.
    std::string listing = run.listing(made->alice, false, false);
    // Seven characters cover the line break, "pub" and three spaces. The subkey on the next line
    // needs six, as it has no line break in front.
    EXPECT_EQ(listing.substr(0, 7), "\npub   ");
    EXPECT_EQ(run.listing(made->alice_encr_sub, false, false).substr(0, 6), "sub   ");

    // The cases the table covers, seen by name.
    EXPECT_TRUE(contains(run.listing(made->dave, true, false), " [EXPIRED 2020-09-14]"));
    EXPECT_TRUE(contains(run.listing(made->bob, true, false), " [EXPIRES "));
    EXPECT_TRUE(contains(run.listing(made->alice, true, false),
                         "uid           " + ALICE_WORK + " [REVOKED]\n"));
    EXPECT_TRUE(contains(run.listing(made->carol, true, false), "2048/DSA "));
}

TEST_F(FficliKeys, ExpiryFarInTheFutureShowsItsYear)
{
    // gpg cannot write an expiry after 2106; the library can.
    Run         run;
    std::string fpr = made->alice;
    // The lambda captures nothing, as only then does it convert to the plain function pointer that
    // the library takes. It can still reach the passphrase because made is a static member.
    auto        password = [](qel_ffi_t, void *, qel_key_handle_t, const char *, char buf[],
                       size_t len) {
        std::snprintf(buf, len, "%s", made->home.passphrase.c_str());
        return true;
    };
    ASSERT_EQ(qel_ffi_set_pass_provider(run.cli.ffi, password, nullptr), QEL_SUCCESS);
    qel_key_handle_t key = nullptr;
    ASSERT_EQ(qel_locate_key(run.cli.ffi, "fingerprint", fpr.c_str(), &key), QEL_SUCCESS);
    uint32_t created = 0;
    ASSERT_EQ(qel_key_get_creation(key, &created), QEL_SUCCESS);
    // 2120-03-01 00:00:00 UTC.
    const uint64_t till = 4738694400ull;
    // The library takes the expiry as seconds after creation, not as a date. The date itself is
    // too large for 32 bits, but the difference fits, so the subtraction must be done in 64 bits
    // before the cast.
    ASSERT_EQ(qel_key_set_expiration(key, static_cast<uint32_t>(till - created)), QEL_SUCCESS);
    qel_key_handle_destroy(key);
    EXPECT_TRUE(contains(run.listing(fpr, true, false), " [EXPIRES 2120-03-01]"))
      << run.listing(fpr, true, false);
}

TEST_F(FficliKeys, SignatureLinesNameTheSigners)
{
    Run  run;
    auto sigs = list_sigs(made->home);
    const ListedSigs *alice = nullptr;
    for (const auto &k : sigs) {
        if (k.fpr == made->alice) {
            // Points into sigs, so that vector must stay unchanged for as long as alice is used.
            alice = &k;
        }
    }
    ASSERT_TRUE(alice);
    // Ursula is missing here as she is missing from the store. Her line is therefore expected with
    // "[unknown]" in place of a name and "[unverified]" at the end.
    std::map<std::string, std::string> signer_uid = {
      {keyid(made->alice), ALICE}, {keyid(made->bob), BOB}};
    auto sig_line = [&](const ListedSigs::Sig &s) {
        auto        it = signer_uid.find(s.keyid);
        std::string who = it == signer_uid.end() ? "[unknown]" : it->second;
        return "sig           " + lower(s.keyid) + " " + day(s.created) + " " + who +
               (it == signer_uid.end() ? " [unverified]" : "") + "\n";
    };

    // Split our listing into the lines of each user ID, signatures sorted.
    std::istringstream              in(run.listing(made->alice, true, true));
    std::string                     line, current;
    std::map<std::string, std::vector<std::string>> ours;
    std::size_t                     key_sigs = 0;
    while (std::getline(in, line)) {
        // Signatures belong to the last user ID line above them. Until the first such line current
        // is empty, and signatures are counted as being on the key itself.
        if (line.rfind("uid           ", 0) == 0) {
            current = line.substr(14);
            // The mark is ten characters long and is cut off, so that the text can be looked up
            // under the user ID that gpg gives.
            if (current.size() > 10 && current.substr(current.size() - 10) == " [REVOKED]") {
                current.resize(current.size() - 10);
            }
            // Indexing creates the entry even when no signature follows, so the number of user IDs
            // can be compared below.
            ours[current];
        } else if (line.rfind("sig", 0) == 0) {
            if (current.empty()) {
                key_sigs++;
            } else {
                ours[current].push_back(line + "\n");
            }
        }
    }
    EXPECT_EQ(key_sigs, alice->sigs.size());
    ASSERT_EQ(ours.size(), alice->uids.size());
    for (const auto &uid : alice->uids) {
        std::vector<std::string> expect;
        for (const auto &s : uid.sigs) {
            expect.push_back(sig_line(s));
        }
        // Both lists are sorted, so the test checks which signatures are shown but not their order
        // within a user ID.
        std::sort(expect.begin(), expect.end());
        auto got = ours[uid.text];
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expect) << uid.text;
    }
    // Bob's and Ursula's certifications are among them.
    EXPECT_EQ(ours[ALICE].size(), 3u);

    // A subkey lists its binding signature.
    std::string sub = run.listing(made->alice_encr_sub, true, true);
    // The binding signature is made by the primary key, so the id expected here is Alice's and not
    // the subkey's own.
    EXPECT_TRUE(contains(sub, "\nsig           " + lower(keyid(made->alice)) + " ")) << sub;
}

TEST_F(FficliKeys, SignerUserIdIsEscapedAndMissingTextsAreNamed)
{
    Run         run;
    // Eve's self-signature names her, with the control character escaped.
    std::string eve = run.listing(made->eve, true, true);
    EXPECT_TRUE(contains(eve, lower(keyid(made->eve)) + " " + day(listed(made->eve).material.created) +
                                " Eve\\x01Ctl <eve@example.org>\n"))
      << eve;
    // The raw byte must not get through anywhere in the listing, neither in the user ID line nor
    // in a signer's name.
    EXPECT_FALSE(contains(eve, "\x01"));

    // Frank's certification of Dave has expired.
    std::string dave = run.listing(made->dave, true, true);
    // The signature was made at 1600000100, which is still 2020-09-13. Frank's key is in the
    // store, so he is named even though his certification is past its time.
    EXPECT_TRUE(contains(dave, "sig           " + lower(keyid(made->frank)) +
                                  " 2020-09-13 " + FRANK + " [expired]\n"))
      << dave;

    // The listing of no key at all.
    char * buf = nullptr;
    size_t len = 0;
    FILE * fp = open_memstream(&buf, &len);
    // A null key must give a short message on the same stream as the listing, and must not reach
    // the library calls that need a handle.
    cli_qel_print_key_info(fp, run.cli.ffi, nullptr, true, true);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, len), "Key error.\n");
    std::free(buf);

    no_sig_keyid = true;
    std::string listing = run.listing(made->eve, true, true);
    no_sig_keyid = false;
    // The missing id is replaced by a fixed text and the line goes on, so one bad signature does
    // not cut the listing short.
    EXPECT_TRUE(contains(listing, "sig           [no key id] ")) << listing;
}

TEST(FficliEscape, ControlCharactersAndEdgeSpaces)
{
    struct Case {
        std::string in, out;
    };
    // Spaces are escaped only at the two ends, so a text of nothing but spaces is escaped in full.
    // Some control characters have a short form, but the tab becomes "\x09". Bytes from 0x80 up
    // pass through even when they are not valid UTF-8, and a backslash is not doubled. The
    // embedded null needs the explicit length 3, or the string would end after "a".
    const std::vector<Case> cases = {
      {" bob\x01 ", "\\x20bob\\x01\\x20"},
      {"Bob Builder", "Bob Builder"},
      {"  two  words  ", "\\x20\\x20two  words\\x20\\x20"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\b\t\n\v\f\r\x1b\x1f", "\\b\\x09\\n\\v\\f\\r\\x1b\\x1f"},
      {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},
      {"   ", "\\x20\\x20\\x20"},
      {"", ""},
      {"\\x41", "\\x41"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli_qel_escape_string(c.in), c.out) << c.in;
    }
}

} // namespace
