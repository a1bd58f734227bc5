// User IDs through the C interface: reading gpg's user IDs and their signatures, adding user IDs
// that gpg then accepts, removing user IDs from both halves of a key and saving the result, the
// failures of each, and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/ffi-signature.h"
#include "lib/ffi-uid.h"
#include "support/ffi_json_api.h"
#include "support/ffi_json_gpg.h"
#include "support/gnupg_listing.h"
#include "support/ffi_pass_cb.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Setup creates this user ID with the key and adds the other three in the order given here. Tests
// rely on it being at index 0.
const std::string ALICE = "Alice <alice@example.org>";
const std::string ALICE_B = "Alice B <b@example.org>";
const std::string ALICE_C = "Alice C <c@example.org>";
const std::string ALICE_R = "Alice Revoked <r@example.org>";

// Destroys its handle at the end of the scope. When the lookup failed h is still null, which
// qel_uid_handle_destroy accepts.
struct UidHandle {
    qel_uid_handle_t h = nullptr;
    ~UidHandle() { qel_uid_handle_destroy(h); }
    operator qel_uid_handle_t() const { return h; }
};

std::unique_ptr<UidHandle>
uid_at(qel_key_handle_t key, size_t idx)
{
    // Handed out through a unique_ptr, so that one owner destroys the handle once, however the
    // result is passed on.
    auto out = std::make_unique<UidHandle>();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(qel_key_get_uid_handle_at(key, idx, &out->h), QEL_SUCCESS) << idx;
    return out;
}

std::string
uid_text(qel_key_handle_t key, size_t idx)
{
    char *text = nullptr;
    EXPECT_EQ(qel_key_get_uid_at(key, idx, &text), QEL_SUCCESS) << idx;
    return take_text(text);
}

size_t
uid_count(qel_key_handle_t key)
{
    // A start value that no key here reaches, so a count that was not written cannot pass for a
    // real one.
    size_t count = 9999;
    EXPECT_EQ(qel_key_get_uid_count(key, &count), QEL_SUCCESS);
    return count;
}

std::string
uid_data(qel_uid_handle_t uid)
{
    uint8_t *data = nullptr;
    size_t   len = 0;
    EXPECT_EQ(qel_uid_get_data(uid, &data, &len), QEL_SUCCESS);
    // Built from pointer and length, not as a C string: the body of a photo attribute contains
    // zero bytes and would be cut short.
    std::string out(reinterpret_cast<char *>(data), len);
    qel_buffer_destroy(data);
    return out;
}

// Expects success, so it suits keys with at least one valid user ID. The test with no valid one
// calls the function directly.
std::string
primary_uid(qel_key_handle_t key)
{
    char *text = nullptr;
    EXPECT_EQ(qel_key_get_primary_uid(key, &text), QEL_SUCCESS);
    return take_text(text);
}

// Texts of the user ID packets in a keyring, in order.
std::vector<std::string>
uid_packets(const bytes &keyring)
{
    std::vector<std::string> out;
    for (const auto &pkt : read_packets(keyring)) {
        // Tag 13 is the user ID packet. User attributes, tag 17, are not collected.
        if (pkt.tag == 13) {
            out.push_back(to_string(pkt.body));
        }
    }
    return out;
}

// The packets of an export with the user-ID groups (each user ID with the signatures after it)
// put in the order `order` gives (indexes into the groups as exported).
bytes
reorder_uids(const bytes &exported, const std::vector<size_t> &order)
{
    auto                             pkts = read_packets(exported);
    // head takes what stands before the first user ID, that is the key and signatures made
    // directly on it; tail takes the subkeys and all that follows them.
    std::vector<Packet>              head, tail;
    std::vector<std::vector<Packet>> groups;
    for (const auto &p : pkts) {
        if (p.tag == 13 || p.tag == 17) {
            // A user ID or a user attribute opens a new group; the signatures after it are added
            // to the group opened last.
            groups.push_back({p});
        } else if (p.tag == 2 && !groups.empty() && tail.empty()) {
            // Holds just while tail is empty. After the first subkey a signature binds that subkey
            // and must stay behind it, so it goes to tail instead.
            groups.back().push_back(p);
        } else if (groups.empty()) {
            head.push_back(p);
        } else {
            tail.push_back(p);
        }
    }
    bytes out;
    auto  put = [&](const Packet &p) {
        // The packet header is written anew from tag and body, so the result can differ from the
        // export in its header bytes but not in the bodies.
        bytes one = packet(p.tag, p.body);
        out.insert(out.end(), one.begin(), one.end());
    };
    std::for_each(head.begin(), head.end(), put);
    // An index left out of order drops its group, and one outside the range throws. For four
    // groups, {3, 2, 1, 0} reverses them, each with its signatures.
    for (size_t idx : order) {
        std::for_each(groups.at(idx).begin(), groups.at(idx).end(), put);
    }
    std::for_each(tail.begin(), tail.end(), put);
    return out;
}

// One gpg home with the keys of Alice and Bob is made for the whole suite and exported once. Tests
// load these bytes into an FfiObject of their own, so that adding or removing user IDs in one does
// not show in another.
class FfiUid : public ::testing::Test {
  protected:
    // A pointer, so that the home is created in SetUpTestSuite and deleted in TearDownTestSuite
    // rather than living as long as the program.
    static inline GnupgHome * home = nullptr;
    static inline std::string alice, bob;
    static inline bytes       pub, sec;

    static void SetUpTestSuite()
    {
        // Set before gpg is first run, because child processes inherit the environment they are
        // started with. The final 1 replaces a value that is already there.
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        home->passphrase = "";
        alice = home->gen_key(ALICE, "ed25519", "sign", "never");
        // Gives Alice a subkey for encryption. It is used as a key that cannot take a user ID, and
        // it puts subkey packets behind the user IDs in her export.
        home->gpg_ok({"--quick-add-key", alice, "cv25519", "encr", "never"});
        for (const auto &uid : {ALICE_B, ALICE_C, ALICE_R}) {
            home->gpg_ok({"--quick-add-uid", alice, uid});
        }
        // Leaves the user ID in the key and adds a revocation, so Alice has four user IDs of which
        // three are valid.
        home->gpg_ok({"--quick-revoke-uid", alice, ALICE_R});
        // Made after Alice, with no subkey. One test relies on this order when it takes Bob's user
        // IDs from the end of a saved keyring.
        bob = home->gen_key("Bob <bob@example.org>", "ed25519", "sign", "never");
        pub = home->gpg_ok({"--export"});
        sec = home->gpg_ok({"--export-secret-keys"});
        // gpg dates a signature one second after an earlier one of the same second: let the
        // clock pass them, so that none is from the future when the tests validate it.
        sleep(2);
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    // Loads both halves into one object. The parameters let a test substitute keyrings it has
    // altered; by default they are the exports from the setup.
    void load_both(FfiObject &ffi, const bytes &public_keys = pub, const bytes &secret_keys = sec)
    {
        ASSERT_EQ(ffi.load(public_keys, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        ASSERT_EQ(ffi.load(secret_keys, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    }
};

} // namespace

TEST_F(FfiUid, UserIdsAndTheirSignaturesAreThoseGpgLists)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto key = locate_key(ffi, alice);
    auto listed = list_sigs(*home);
    // The lambda needs no capture for alice, which is a static member. The found entry points into
    // listed, which therefore has to stay unchanged.
    auto gpg = std::find_if(listed.begin(), listed.end(), [](const ListedSigs &k) { return k.fpr == alice; });
    ASSERT_NE(gpg, listed.end());
    // Matching counts, together with the set of texts compared at the end, show that no user ID is
    // missing, extra or listed twice.
    ASSERT_EQ(uid_count(*key), gpg->uids.size());
    // gpg's colon listing: the validity letter of each user ID.
    std::map<std::string, char> validity;
    for (const auto &k : list_keys(*home, static_cast<uint64_t>(time(nullptr)))) {
        for (const auto &u : k.uids) {
            validity[u.text] = u.validity;
        }
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < uid_count(*key); i++) {
        std::string text = uid_text(*key, i);
        SCOPED_TRACE(text);
        seen.insert(text);
        auto uid = uid_at(*key, i);
        int  type = 0;
        EXPECT_EQ(qel_uid_get_type(*uid, &type), QEL_SUCCESS);
        EXPECT_EQ(type, QEL_USER_ID);
        EXPECT_EQ(uid_data(*uid), text);
        bool revoked = !true, valid = !true;
        EXPECT_EQ(qel_uid_is_revoked(*uid, &revoked), QEL_SUCCESS);
        EXPECT_EQ(qel_uid_is_valid(*uid, &valid), QEL_SUCCESS);
        EXPECT_EQ(revoked, validity.at(text) == 'r');
        EXPECT_EQ(revoked, text == ALICE_R);
        // No user ID here has expired or lacks a signature, so being valid is exactly the opposite
        // of being revoked.
        EXPECT_EQ(valid, !revoked);

        // The signatures gpg lists on this user ID, by class and creation time.
        auto theirs = std::find_if(gpg->uids.begin(), gpg->uids.end(),
                                   [&](const ListedSigs::Uid &u) { return u.text == text; });
        ASSERT_NE(theirs, gpg->uids.end());
        size_t count = 0;
        EXPECT_EQ(qel_uid_get_signature_count(*uid, &count), QEL_SUCCESS);
        // ASSERT, since the signatures are compared as whole lists below and differing counts
        // would make that pointless.
        ASSERT_EQ(count, theirs->sigs.size());
        std::vector<ListedSigs::Sig> ours;
        for (size_t s = 0; s < count; s++) {
            qel_signature_handle_t sig = nullptr;
            ASSERT_EQ(qel_uid_get_signature_at(*uid, s, &sig), QEL_SUCCESS);
            ASSERT_NE(sig, nullptr);
            char cls[3];
            // Two hex digits and the closing zero fill the three bytes. A positive certification,
            // 0x13, becomes "13", the form in which gpg's listing gives the class.
            std::snprintf(cls, sizeof(cls), "%02x", static_cast<int>(sig->sig->sig.type));
            // The key ID is left blank, and it is cleared in gpg's entries below, so that the
            // comparison covers class and creation time alone.
            ours.push_back({"", sig->sig->sig.creation(), cls});
            // The signature belongs to the key, not to the handle, so destroying the handle must
            // leave it in place.
            EXPECT_FALSE(sig->own_sig);
            EXPECT_EQ(qel_signature_handle_destroy(sig), QEL_SUCCESS);
        }
        auto expected = theirs->sigs;
        for (auto &e : expected) {
            e.keyid.clear();
        }
        // Both lists are sorted, because gpg and the library need not give the signatures in the
        // same order.
        std::sort(ours.begin(), ours.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ours, expected);
        qel_signature_handle_t sig = nullptr;
        // Valid indexes run from 0 to count - 1, so count itself is the first one refused.
        EXPECT_EQ(qel_uid_get_signature_at(*uid, count, &sig), QEL_ERROR_BAD_PARAMETERS);

        // The revocation of the revoked user ID; none for the others.
        sig = reinterpret_cast<qel_signature_handle_t>(&sig);
        // sig holds an address that is no handle, so the null seen below for an unrevoked user ID
        // was written by the call. Having no revocation is a success, not an error.
        EXPECT_EQ(qel_uid_get_revocation_signature(*uid, &sig), QEL_SUCCESS);
        if (revoked) {
            ASSERT_NE(sig, nullptr);
            EXPECT_EQ(sig->sig->sig.type, PGP_SIG_REV_CERT);
            qel_signature_handle_destroy(sig);
        } else {
            EXPECT_EQ(sig, nullptr);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{ALICE, ALICE_B, ALICE_C, ALICE_R}));
    // gpg sets no primary flag: the first valid user ID stands in, and none is the primary one.
    EXPECT_EQ(primary_uid(*key), ALICE);
    for (size_t i = 0; i < uid_count(*key); i++) {
        bool primary = true;
        // The temporary from uid_at lives until the end of this full expression, so the handle is
        // still valid during the call.
        EXPECT_EQ(qel_uid_is_primary(*uid_at(*key, i), &primary), QEL_SUCCESS);
        EXPECT_FALSE(primary);
    }
    char *text = nullptr;
    // An index equal to the count is refused by both lookups, and their outputs stay null.
    EXPECT_EQ(qel_key_get_uid_at(*key, uid_count(*key), &text), QEL_ERROR_BAD_PARAMETERS);
    qel_uid_handle_t none = nullptr;
    EXPECT_EQ(qel_key_get_uid_handle_at(*key, uid_count(*key), &none), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(none, nullptr);
}

// Adds two user IDs to Bob's key, one with defaults and one with its own settings, and then lets
// gpg judge the result. The library's own answers come first, then the saved packets, then gpg's
// signature check and listing.
TEST_F(FfiUid, AddedUserIdsAreAcceptedByGpg)
{
    FfiObject ffi;
    load_both(ffi);
    auto key = locate_key(ffi, bob);
    // With a null hash name and zeros the library picks its defaults; the packet listing below
    // shows the hash to be SHA256.
    ASSERT_EQ(qel_key_add_uid(*key, "Bob Added <added@example.org>", nullptr, 0, 0, false), QEL_SUCCESS);
    // 86400 * 365 is one year in seconds, 31,536,000.
    ASSERT_EQ(qel_key_add_uid(*key, "Bob Primary <primary@example.org>", "SHA512", 86400 * 365,
                              0x03, true),
              QEL_SUCCESS);
    ASSERT_EQ(uid_count(*key), 3u);
    EXPECT_EQ(uid_text(*key, 2), "Bob Primary <primary@example.org>");
    // The flagged user ID is the primary one although it stands last; without a flag the first
    // valid one would be returned.
    EXPECT_EQ(primary_uid(*key), "Bob Primary <primary@example.org>");
    bool primary = false, valid = false;
    auto added = uid_at(*key, 2);
    EXPECT_EQ(qel_uid_is_primary(*added, &primary), QEL_SUCCESS);
    EXPECT_EQ(qel_uid_is_valid(*added, &valid), QEL_SUCCESS);
    EXPECT_TRUE(primary);
    EXPECT_TRUE(valid);
    size_t sigs = 0;
    EXPECT_EQ(qel_uid_get_signature_count(*added, &sigs), QEL_SUCCESS);
    // The self-certification made by the call is the sole signature on the new user ID.
    EXPECT_EQ(sigs, 1u);

    // Both halves carry the new user IDs.
    bytes saved_pub = ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS);
    bytes saved_sec = ffi.save(QEL_LOAD_SAVE_SECRET_KEYS);
    const std::vector<std::string> bob_uids = {"Bob <bob@example.org>", "Bob Added <added@example.org>",
                                               "Bob Primary <primary@example.org>"};
    for (const bytes *saved : {&saved_pub, &saved_sec}) {
        auto all = uid_packets(*saved);
        // The keyring holds Alice's four user IDs and then Bob's three, so the last three are his.
        std::vector<std::string> of_bob(all.end() - 3, all.end());
        EXPECT_EQ(of_bob, bob_uids);
    }

    // gpg checks the new self-certifications good, with the hashes asked for.
    GnupgHome other;
    other.passphrase = "";
    other.gpg_ok({"--import"}, saved_pub);
    auto checked = check_sigs(other, {}, {bob});
    // One letter for each signature checked, and "!" means good: the certification gpg made and
    // the two added here. Bob has no subkey whose binding would add a fourth.
    EXPECT_EQ(checked.letters, "!!!");
    std::vector<std::string> listed_uids;
    for (const auto &k : colon_keys(other)) {
        if (k[0].fpr == bob) {
            listed_uids = k[0].uids;
        }
    }
    // gpg lists the primary user ID first.
    EXPECT_EQ(listed_uids, (std::vector<std::string>{bob_uids[2], bob_uids[0], bob_uids[1]}));
    auto pkts = gpg_list_packets(other, other.gpg_ok({"--export", bob}));
    // Points into pkts, which therefore must not change while the map is in use.
    std::map<std::string, const ListedPacket *> cert_of;
    std::string                                 last_uid;
    for (const auto &p : pkts) {
        if (p.tag == 13) {
            // A certification follows its user ID in the packet order, so the last user ID seen is
            // the one that the next signature belongs to.
            last_uid = p.uid;
        } else if (p.tag == 2 && p.sigclass == 0x13) {
            cert_of[last_uid] = &p;
        }
    }
    // Checked first, because operator[] on a missing name would give a null pointer to the lines
    // below.
    ASSERT_EQ(cert_of.size(), 3u);
    EXPECT_EQ(cert_of[bob_uids[1]]->hash, 8);  // SHA256 without a hash name
    EXPECT_EQ(cert_of[bob_uids[2]]->hash, 10); // SHA512
    // The added certification names the same signer as the one gpg made itself, so Bob's own key
    // has signed it.
    EXPECT_EQ(cert_of[bob_uids[1]]->keyid, cert_of[bob_uids[0]]->keyid);
    // The secret half goes into gpg as well, with the user IDs.
    other.gpg_ok({"--import"}, saved_sec);
    // Stays zero if gpg does not list Bob's key as a secret one, which the final check would then
    // report.
    size_t secret_uids = 0;
    for (const auto &k : colon_keys(other, true)) {
        if (k[0].fpr == bob) {
            secret_uids = k[0].uids.size();
        }
    }
    EXPECT_EQ(secret_uids, 3u);
}

TEST_F(FfiUid, AddingFailsAndLeavesTheKeyAsItWas)
{
    FfiObject ffi;
    load_both(ffi);
    auto key = locate_key(ffi, bob);
    // The entry after the primary key is the encryption subkey from the setup.
    auto sub = locate_key(ffi, home->fingerprints(alice).at(1));
    // The two sides of the length limit: 128 bytes are accepted, 129 are refused.
    std::string max_uid(128, 'm'), long_uid(129, 'l');
    ASSERT_EQ(qel_key_add_uid(*key, max_uid.c_str(), nullptr, 0, 0, false), QEL_SUCCESS);
    EXPECT_EQ(uid_text(*key, 1), max_uid);
    // Needed for the "second primary" case, which is refused because the key already has a primary
    // user ID.
    ASSERT_EQ(qel_key_add_uid(*key, "Primary <p@example.org>", nullptr, 0, 0, true), QEL_SUCCESS);
    // Three by now: the original, the longest one allowed and the primary one. Each refused call
    // must leave this number as it is.
    size_t before = uid_count(*key);

    struct Case {
        const char *     name;
        qel_key_handle_t key;
        std::string      uid;
        const char *     hash;
        bool             primary;
        qel_result_t     code;
        // Null where just the result code is checked and not the message.
        const char *     logged;
    };
    // The codes separate three kinds of refusal: arguments that are wrong in themselves, a state
    // of the key that does not allow the change, and a key that cannot certify.
    const Case cases[] = {
      {"SM3", *key, "New <n@example.org>", "SM3", false, QEL_ERROR_BAD_PARAMETERS, "Invalid hash: SM3"},
      {"unknown hash", *key, "New <n@example.org>", "nohash", false, QEL_ERROR_BAD_PARAMETERS,
       "Invalid hash: nohash"},
      {"too long", *key, long_uid, nullptr, false, QEL_ERROR_BAD_PARAMETERS, "UserID too long"},
      {"twice", *key, "Bob <bob@example.org>", nullptr, false, QEL_ERROR_BAD_PARAMETERS,
       "key already has this userid"},
      {"empty", *key, "", nullptr, false, QEL_ERROR_BAD_PARAMETERS, nullptr},
      {"second primary", *key, "New <n@example.org>", nullptr, true, QEL_ERROR_BAD_STATE,
       "changing the primary userid is not supported"},
      {"subkey", *sub, "New <n@example.org>", nullptr, false, QEL_ERROR_NO_SUITABLE_KEY, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel_result_t res = 0;
        // logged() returns the captured text, so the result of the call leaves the lambda through
        // res.
        std::string  log = logged([&] { res = qel_key_add_uid(c.key, c.uid.c_str(), c.hash, 0, 0, c.primary); });
        EXPECT_EQ(res, c.code);
        if (c.logged) {
            EXPECT_TRUE(contains(log, c.logged)) << log;
        }
        EXPECT_EQ(uid_count(*key), before);
    }

    // Only the public half: nothing can certify.
    FfiObject public_only;
    ASSERT_EQ(public_only.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto pkey = locate_key(public_only, bob);
    EXPECT_EQ(qel_key_add_uid(*pkey, "New <n@example.org>", nullptr, 0, 0, false), QEL_ERROR_NO_SUITABLE_KEY);
    // This object loaded the keys anew, so Bob has just his original user ID here.
    EXPECT_EQ(uid_count(*pkey), 1u);
}

TEST_F(FfiUid, ProtectedKeyIsUnlockedForTheCertificationAndLockedAgain)
{
    FfiObject ffi;
    load_both(ffi);
    auto key = locate_key(ffi, bob);
    // The null arguments leave the protection settings to the library.
    ASSERT_EQ(qel_key_protect(*key, "pw", nullptr, nullptr, nullptr, 0), QEL_SUCCESS);
    // Protecting sets the password; the lock is what makes the next signing operation ask for it.
    ASSERT_EQ(qel_key_lock(*key), QEL_SUCCESS);
    PassCb answer;
    answer.install(ffi);

    // No password has been set in the callback yet, so it declines, and the library reports that
    // as a bad password.
    EXPECT_EQ(qel_key_add_uid(*key, "Declined <d@example.org>", nullptr, 0, 0, false), QEL_ERROR_BAD_PASSWORD);
    // The callback was asked exactly once, and the text it received names the operation.
    EXPECT_EQ(answer.ops, std::vector<std::string>{"add userid"});
    EXPECT_EQ(uid_count(*key), 1u);
    bool locked = false;
    EXPECT_EQ(qel_key_is_locked(*key, &locked), QEL_SUCCESS);
    EXPECT_TRUE(locked);

    answer.password = "wrong";
    EXPECT_EQ(qel_key_add_uid(*key, "Wrong <w@example.org>", nullptr, 0, 0, false), QEL_ERROR_BAD_PASSWORD);
    answer.password = "pw";
    EXPECT_EQ(qel_key_add_uid(*key, "Right <r@example.org>", nullptr, 0, 0, false), QEL_SUCCESS);
    // The original and "Right". Neither the declined attempt nor the one with the wrong password
    // left anything behind.
    EXPECT_EQ(uid_count(*key), 2u);
    // Set back, because the earlier check left it true and would hide a call that writes nothing.
    locked = false;
    EXPECT_EQ(qel_key_is_locked(*key, &locked), QEL_SUCCESS);
    EXPECT_TRUE(locked);
}

// A password callback that unloads the public store before it answers: the public half that
// was to take the user ID is gone, so nothing is added and the secret half is locked again.
TEST_F(FfiUid, PasswordCallbackThatUnloadsAHalfStopsTheAdding)
{
    FfiObject ffi;
    load_both(ffi);
    auto key = locate_key(ffi, bob);
    ASSERT_EQ(qel_key_protect(*key, "pw", nullptr, nullptr, nullptr, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_key_lock(*key), QEL_SUCCESS);
    // A lambda without captures converts to the plain function pointer that the C interface takes.
    auto unload_then_answer = [](qel_ffi_t ffi, void *, qel_key_handle_t, const char *, char buf[],
                                 size_t len) -> bool {
        // Runs in the middle of qel_key_add_uid, after the key was looked up and before the
        // certification is made, so the library must look for the public half again afterwards.
        EXPECT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        // "pw" and its closing zero need three bytes.
        if (len < 3) {
            return false;
        }
        std::memcpy(buf, "pw", 3);
        return true;
    };
    ASSERT_EQ(qel_ffi_set_pass_provider(ffi, unload_then_answer, nullptr), QEL_SUCCESS);
    qel_result_t res = 0;
    std::string  log =
      logged([&] { res = qel_key_add_uid(*key, "Late <late@example.org>", nullptr, 0, 0, false); });
    EXPECT_EQ(res, QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_TRUE(contains(log, "Key was removed while the signer was unlocked.")) << log;
    // Counted on the secret half, the one still loaded. It has no new user ID either, so the key
    // is not left half changed.
    EXPECT_EQ(uid_count(*key), 1u);
    bool locked = false;
    EXPECT_EQ(qel_key_is_locked(*key, &locked), QEL_SUCCESS);
    EXPECT_TRUE(locked);
}

TEST_F(FfiUid, PrimaryUserIdFallsBackToTheFirstValidOne)
{
    // Alice's key with its first user ID unsigned: not valid, so the next one stands in.
    bytes first_unsigned, none_signed;
    // Starts at -1 and goes up by one at each user ID packet, so it is 0 while the first user ID
    // and its signatures are read.
    int   uid_index = -1;
    bool  in_subkeys = false;
    for (const auto &p : read_packets(home->gpg_ok({"--export", alice}))) {
        uid_index += p.tag == 13;
        // Stays true from the first subkey on. Without it the binding signatures of subkeys would
        // count as signatures on the last user ID and be dropped too.
        in_subkeys |= p.tag == 14;
        bool  uid_sig = p.tag == 2 && uid_index >= 0 && !in_subkeys;
        bytes one = packet(p.tag, p.body);
        // Drops just the signatures on the first user ID; its own packet is copied, so the index
        // and the text stay.
        if (!(uid_sig && uid_index == 0)) {
            first_unsigned.insert(first_unsigned.end(), one.begin(), one.end());
        }
        if (!uid_sig) {
            none_signed.insert(none_signed.end(), one.begin(), one.end());
        }
    }
    {
        FfiObject ffi;
        ASSERT_EQ(ffi.load(first_unsigned, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        auto key = locate_key(ffi, alice);
        // An unsigned user ID is still listed at its index; it is just passed over when a primary
        // one is chosen.
        ASSERT_EQ(uid_text(*key, 0), ALICE);
        EXPECT_EQ(primary_uid(*key), uid_text(*key, 1));
    }
    FfiObject ffi;
    ASSERT_EQ(ffi.load(none_signed, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto key = locate_key(ffi, alice);
    // The four user IDs are all there but none is signed, so the refusal below comes from validity
    // and not from an empty list.
    ASSERT_EQ(uid_count(*key), 4u);
    char *text = nullptr;
    EXPECT_EQ(qel_key_get_primary_uid(*key, &text), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(text, nullptr);
}

TEST_F(FfiUid, PhotoAttributeIsOfItsOwnKind)
{
    // A user attribute with one image subpacket (JPEG header, a few bytes of image).
    bytes image = {0x10, 0x00, 0x01, 0x01};
    // Pads the image header to sixteen bytes, the four set above and twelve zeros. The JPEG bytes
    // start after it.
    image.resize(16, 0);
    bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    image.insert(image.end(), jpeg.begin(), jpeg.end());
    // The length counts the type byte as well: 16 header bytes and 11 of image are 27, so 28 is
    // written, followed by the type 0x01.
    bytes attr = cat({new_length(image.size() + 1), bytes{0x01}, image});
    bytes exported = home->gpg_ok({"--export", bob});
    auto  pkts = read_packets(exported);
    bytes with_photo;
    for (const auto &p : pkts) {
        bytes one = packet(p.tag, p.body);
        with_photo.insert(with_photo.end(), one.begin(), one.end());
    }
    bytes photo = packet(17, attr);
    // Bob's key has no subkey, so the end of the export is directly behind his user ID and its
    // signatures, a place where an attribute may stand.
    with_photo.insert(with_photo.end(), photo.begin(), photo.end());

    FfiObject ffi;
    ASSERT_EQ(ffi.load(with_photo, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto key = locate_key(ffi, bob);
    ASSERT_EQ(uid_count(*key), 2u);
    // An attribute has no text of its own, so this fixed one is given; the bytes come from
    // qel_uid_get_data, which returns the packet body unchanged.
    EXPECT_EQ(uid_text(*key, 1), "(photo)");
    auto uid = uid_at(*key, 1);
    int  type = 0;
    EXPECT_EQ(qel_uid_get_type(*uid, &type), QEL_SUCCESS);
    EXPECT_EQ(type, QEL_USER_ATTR);
    EXPECT_EQ(to_bytes(uid_data(*uid)), attr);
    // Unsigned, it is not valid and has no signatures.
    bool   valid = true;
    size_t count = 7;
    EXPECT_EQ(qel_uid_is_valid(*uid, &valid), QEL_SUCCESS);
    EXPECT_FALSE(valid);
    EXPECT_EQ(qel_uid_get_signature_count(*uid, &count), QEL_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(FfiUid, RemovedUserIdIsGoneFromBothHalvesAfterSaving)
{
    FfiObject ffi;
    load_both(ffi);
    auto key = locate_key(ffi, alice);
    ASSERT_EQ(uid_count(*key), 4u);
    std::vector<std::string> before;
    for (size_t i = 0; i < 4; i++) {
        before.push_back(uid_text(*key, i));
    }
    auto first = uid_at(*key, 0);
    auto second = uid_at(*key, 1);
    // Names index 3, the last of four. After one removal that index no longer exists, which is
    // what the checks below use.
    auto last = uid_at(*key, 3);
    ASSERT_EQ(qel_uid_remove(*key, *first), QEL_SUCCESS);
    ASSERT_EQ(uid_count(*key), 3u);
    // Later handles move down with the user IDs: the second names the former third, the last
    // one has fallen off the end.
    EXPECT_EQ(uid_data(*second), before[2]);
    int type = 0;
    // A handle holds a position, not the user ID itself. With three left, position 3 is empty, and
    // the code for that depends on the function: unknown error here, bad state from the revocation
    // lookup.
    EXPECT_EQ(qel_uid_get_type(*last, &type), QEL_ERROR_UNKNOWN);
    qel_signature_handle_t sig = nullptr;
    EXPECT_EQ(qel_uid_get_revocation_signature(*last, &sig), QEL_ERROR_BAD_STATE);
    // The former first one is gone and no user ID is flagged as primary, so the next valid one
    // takes its place.
    EXPECT_EQ(primary_uid(*key), before[1]);

    // Another key's user ID is not this key's to remove.
    auto other = locate_key(ffi, bob);
    auto bobs = uid_at(*other, 0);
    // The handle is a good one, but for a different key. Both counts below show that neither key
    // was changed.
    EXPECT_EQ(qel_uid_remove(*key, *bobs), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(uid_count(*key), 3u);
    EXPECT_EQ(uid_count(*other), 1u);

    std::vector<std::string> kept(before.begin() + 1, before.end());
    bytes                    saved_pub = ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS);
    bytes                    saved_sec = ffi.save(QEL_LOAD_SAVE_SECRET_KEYS);
    for (const bytes *saved : {&saved_pub, &saved_sec}) {
        auto all = uid_packets(*saved);
        EXPECT_EQ(std::count(all.begin(), all.end(), before[0]), 0);
        for (const auto &uid : kept) {
            // Exactly once: the removal neither took a neighbour along nor left a duplicate. The
            // keyring also holds Bob's user ID, which is why texts are counted and not the total.
            EXPECT_EQ(std::count(all.begin(), all.end(), uid), 1) << uid;
        }
    }
    // gpg, given the saved key, lists what is left and checks every signature good.
    GnupgHome fresh;
    fresh.passphrase = "";
    fresh.gpg_ok({"--import"}, saved_pub);
    std::vector<std::string> listed;
    for (const auto &k : colon_keys(fresh)) {
        if (k[0].fpr == alice) {
            listed = k[0].uids;
        }
    }
    // Sorted because just the set of user IDs matters here, not the order gpg lists them in.
    std::sort(listed.begin(), listed.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listed, kept);
    auto checked = check_sigs(fresh, {}, {alice});
    // The number of letters depends on the certifications, the revocation and the subkey binding,
    // so the check is that no letter other than "!" occurs.
    EXPECT_EQ(checked.letters.find_first_not_of('!'), std::string::npos) << checked.letters;
    // The secret key as saved goes into gpg with the same user IDs.
    fresh.gpg_ok({"--import"}, saved_sec);
    std::vector<std::string> secret_uids;
    for (const auto &k : colon_keys(fresh, true)) {
        if (k[0].fpr == alice) {
            secret_uids = k[0].uids;
        }
    }
    std::sort(secret_uids.begin(), secret_uids.end());
    EXPECT_EQ(secret_uids, kept);
}

TEST_F(FfiUid, RemovalFindsTheUserIdInEachHalfByItsPacket)
{
    // The secret half lists the user IDs in the reverse order of the public one.
    bytes alice_pub = home->gpg_ok({"--export", alice});
    // The user IDs move together with their signatures, so the secret half is still a well-formed
    // key, just in a different order.
    bytes alice_sec = reorder_uids(home->gpg_ok({"--export-secret-keys", alice}), {3, 2, 1, 0});
    FfiObject ffi;
    load_both(ffi, alice_pub, alice_sec);
    auto key = locate_key(ffi, alice);
    std::string removed = uid_text(*key, 0);
    // Makes sure of the premise: what is first in the public half is last in the secret one.
    // Removing by index would take the wrong user ID from one of them.
    ASSERT_EQ(uid_packets(ffi.save(QEL_LOAD_SAVE_SECRET_KEYS)).back(), removed);
    auto uid = uid_at(*key, 0);
    ASSERT_EQ(qel_uid_remove(*key, *uid), QEL_SUCCESS);
    for (uint32_t half : {QEL_LOAD_SAVE_PUBLIC_KEYS, QEL_LOAD_SAVE_SECRET_KEYS}) {
        auto uids = uid_packets(ffi.save(half));
        // The count alone would also be right after a wrong removal, so the line below checks that
        // the removed text is the one that is gone.
        EXPECT_EQ(uids.size(), 3u) << half;
        EXPECT_EQ(std::count(uids.begin(), uids.end(), removed), 0) << half;
    }
}

TEST_F(FfiUid, NullArgumentsAndHandlesWithoutAKey)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto                   key = locate_key(ffi, alice);
    auto                   uid = uid_at(*key, 0);
    char *                 text = nullptr;
    size_t                 count = 0;
    int                    type = 0;
    bool                   flag = false;
    uint8_t *              data = nullptr;
    qel_uid_handle_t       uh = nullptr;
    qel_signature_handle_t sig = nullptr;
    // The calls run while this array is being filled, so the loop below compares stored codes, and
    // the outputs are checked once after all of them.
    const std::pair<const char *, qel_result_t> calls[] = {
      {"add_uid key", qel_key_add_uid(nullptr, "x", nullptr, 0, 0, false)},
      {"add_uid uid", qel_key_add_uid(*key, nullptr, nullptr, 0, 0, false)},
      {"primary key", qel_key_get_primary_uid(nullptr, &text)},
      {"primary out", qel_key_get_primary_uid(*key, nullptr)},
      {"count key", qel_key_get_uid_count(nullptr, &count)},
      {"count out", qel_key_get_uid_count(*key, nullptr)},
      {"uid_at key", qel_key_get_uid_at(nullptr, 0, &text)},
      {"uid_at out", qel_key_get_uid_at(*key, 0, nullptr)},
      {"handle_at key", qel_key_get_uid_handle_at(nullptr, 0, &uh)},
      {"handle_at out", qel_key_get_uid_handle_at(*key, 0, nullptr)},
      {"remove key", qel_uid_remove(nullptr, *uid)},
      {"remove uid", qel_uid_remove(*key, nullptr)},
      {"type", qel_uid_get_type(nullptr, &type)},
      {"type out", qel_uid_get_type(*uid, nullptr)},
      {"data", qel_uid_get_data(nullptr, &data, &count)},
      {"data out", qel_uid_get_data(*uid, nullptr, &count)},
      {"data len", qel_uid_get_data(*uid, &data, nullptr)},
      {"primary", qel_uid_is_primary(nullptr, &flag)},
      {"primary flag", qel_uid_is_primary(*uid, nullptr)},
      {"valid", qel_uid_is_valid(nullptr, &flag)},
      {"valid flag", qel_uid_is_valid(*uid, nullptr)},
      {"revoked", qel_uid_is_revoked(nullptr, &flag)},
      {"revoked flag", qel_uid_is_revoked(*uid, nullptr)},
      {"sig count", qel_uid_get_signature_count(nullptr, &count)},
      {"sig count out", qel_uid_get_signature_count(*uid, nullptr)},
      {"sig at", qel_uid_get_signature_at(nullptr, 0, &sig)},
      {"sig at out", qel_uid_get_signature_at(*uid, 0, nullptr)},
      {"revocation", qel_uid_get_revocation_signature(nullptr, &sig)},
      {"revocation out", qel_uid_get_revocation_signature(*uid, nullptr)},
    };
    for (const auto &c : calls) {
        EXPECT_EQ(c.second, QEL_ERROR_NULL_POINTER) << c.first;
    }
    // The pointers were passed to many of the calls above; none of the refusals may have written
    // to them.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(uh, nullptr);
    EXPECT_EQ(sig, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(qel_uid_handle_destroy(nullptr), QEL_SUCCESS);

    // A user-ID handle that names no key.
    auto *empty = static_cast<qel_uid_handle_st *>(std::calloc(1, sizeof(qel_uid_handle_st)));
    ASSERT_NE(empty, nullptr);
    // The memory is zero-filled, so the library object is the one field set and the key stays
    // null.
    empty->ffi = ffi;
    // A handle without a key is answered in two ways. These four functions report a null pointer,
    // as if the handle itself were missing.
    const std::pair<const char *, qel_result_t> keyless[] = {
      {"type", qel_uid_get_type(empty, &type)},
      {"data", qel_uid_get_data(empty, &data, &count)},
      {"primary", qel_uid_is_primary(empty, &flag)},
      {"valid", qel_uid_is_valid(empty, &flag)},
    };
    for (const auto &c : keyless) {
        EXPECT_EQ(c.second, QEL_ERROR_NULL_POINTER) << c.first;
    }
    // The functions that work on signatures, the revocation check and the removal report bad
    // parameters for the same handle. The removal gets a real key, so the refusal is due to the
    // user ID handle.
    const std::pair<const char *, qel_result_t> keyless_bad[] = {
      {"revoked", qel_uid_is_revoked(empty, &flag)},
      {"sig count", qel_uid_get_signature_count(empty, &count)},
      {"sig at", qel_uid_get_signature_at(empty, 0, &sig)},
      {"revocation", qel_uid_get_revocation_signature(empty, &sig)},
      {"remove", qel_uid_remove(*key, empty)},
    };
    for (const auto &c : keyless_bad) {
        EXPECT_EQ(c.second, QEL_ERROR_BAD_PARAMETERS) << c.first;
    }
    // Destroying does not need a key, so the hand-made handle is released in the normal way.
    EXPECT_EQ(qel_uid_handle_destroy(empty), QEL_SUCCESS);
}
