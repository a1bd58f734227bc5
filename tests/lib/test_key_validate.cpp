// Key validation: which self-signatures, bindings and revocations count, and the validity,
// expiry, valid-till, flags, revokers and user IDs that follow, for keys made in the test with
// hostile and unusual signatures: from the future, expired, without back-signature, revocations
// by strangers and by designated revokers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/signatures.h"
#include "lib/key.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-sig-hash.h"
#include "support/key_fixtures.h"
#include "support/own_key_suite.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace key_fixtures;

namespace {

// Builds small OpenPGP keys in memory, signs them with chosen times, lifetimes, flags and signers,
// and checks what key validation concludes. The fixture helpers turn a SigSpec into a signature
// and pack it into a transferable key or subkey, which becomes a qel::Key; most tests then put
// that key into a fresh KeyStore. Adding to a store already validates the key, so an explicit
// revalidate() or refresh is needed just where signatures or related keys change afterwards. The
// key pairs are made once for the suite and shared by the tests, while the clock is set back to
// NOW before each one.
constexpr uint32_t KEY_TIME = 1600000000;
constexpr uint32_t NOW = 1700000000;

// Shares one set of key pairs between the tests, because gtest builds a new fixture object for
// each test and generating keys each time would be wasteful. Tests must treat primary_, sub_,
// stranger_ and revoker_ as read-only and copy a pair before altering it, as the back-signature
// test does.
class KeyValidate : public OwnKeySuite {
  protected:
    static void SetUpTestSuite()
    {
        // The two extra key pairs requested here fill others_[0] and others_[1], so the count must
        // grow if another role is added below.
        make_keys(NOW, KEY_TIME, 2);
        stranger_ = others_[0];
        revoker_ = others_[1];
    }
    static void TearDownTestSuite() { drop_keys(); }
    // Expiry and "from the future" are judged against this clock. Setting it per test keeps a test
    // that moves the time from affecting the next one.
    void SetUp() override { ctx_->set_time(NOW); }

    // The creation time is the only field set here; lifetimes, flags and issuer details keep the
    // SigSpec defaults until the caller changes them.
    static SigSpec at(uint32_t created)
    {
        SigSpec spec;
        spec.created = created;
        return spec;
    }
    // Each pair yields one user ID with one certification by the primary key, in the order given,
    // so pair 0 becomes user ID 0 and, with no other signatures, get_sig(0). No direct-key
    // signatures or subkeys are added; tests append those themselves.
    static pgp_transferable_key_t xfer_with(const std::vector<std::pair<std::string, SigSpec>> &uids)
    {
        pgp_transferable_key_t xfer;
        xfer.key = primary_->pub;
        for (const auto &u : uids) {
            pgp_transferable_userid_t tuid;
            tuid.uid = make_uid(u.first);
            tuid.signatures.push_back(sign_cert(*ctx_, *primary_, primary_->pub, tuid.uid, u.second));
            xfer.userids.push_back(std::move(tuid));
        }
        return xfer;
    }
    // The subkey with `sigs`.
    static pgp_transferable_subkey_t sub_with(std::vector<pgp::pkt::Signature> sigs)
    {
        pgp_transferable_subkey_t xs;
        xs.subkey = sub_->pub;
        xs.signatures = std::move(sigs);
        return xs;
    }
    // The subkey bound by the primary key with `bspec`.
    static pgp_transferable_subkey_t bound_sub(const SigSpec &bspec, bool backsig = false)
    {
        // With `backsig` set, the subkey also signs the primary key, which is why sign_binding
        // gets the whole sub_ pair and not just its public part.
        return sub_with({sign_binding(*ctx_, *primary_, primary_->pub, *sub_, bspec, backsig)});
    }
    // Returns the store's own key, not the argument, so later changes in the store show through
    // the pointer. It must not be used after `store` is gone. The check here doesn't end the test,
    // hence the ASSERT_TRUE in callers before they dereference the result.
    static qel::Key *add(qel::KeyStore &store, const qel::Key &key)
    {
        qel::Key *res = store.add_key(key);
        EXPECT_TRUE(res);
        return res;
    }
    // `signer` and `key` are separate so that one helper makes a key's own revocation, a
    // stranger's and a designated revoker's; only the signer differs.
    static pgp::pkt::Signature revocation(const KeyPair &signer, const pgp_key_pkt_t &key,
                                          uint32_t created, pgp_revocation_type_t code)
    {
        SigSpec spec = at(created);
        spec.reason_code = code;
        spec.reason = "test";
        return sign_direct(*ctx_, signer, key, spec, PGP_SIG_REV_KEY);
    }
    static qel::Key stranger_key()
    {
        return qel::Key(xfer_of(*stranger_));
    }
    static pgp_transferable_key_t xfer_of(const KeyPair &kp)
    {
        return make_xfer(*ctx_, kp, {"Someone <someone@qel.test>"}, KEY_TIME + 10);
    }

    // Static because SetUpTestSuite, itself static, assigns them once before the first test runs.
    inline static KeyPair *stranger_ = nullptr;
    inline static KeyPair *revoker_ = nullptr;
};

// `valid` and `expired` are separate outcomes: an expired key is {false, true} with code 0, since
// its certification is good, while a refused certification gives {false, false} and a code.
struct PrimaryCase {
    const char *name;
    SigSpec     spec;
    bool        valid;
    bool        expired;
    qel_result_t code; // of the certification, 0 when valid
};

// Each row gets its own store and a key with a single certification, so that one signature alone
// decides the result. No revalidate() is called: add_key() must have done the validation.
TEST_F(KeyValidate, SelfCertificationDecidesPrimaryValidity)
{
    SigSpec future = at(NOW + 10);
    SigSpec expired_key = at(KEY_TIME + 10);
    expired_key.key_expiration = 3600;
    SigSpec live_key = at(KEY_TIME + 10);
    // Ends at KEY_TIME + 100000001, which is NOW + 1, so the key has one second left.
    live_key.key_expiration = NOW - KEY_TIME + 1;
    SigSpec expired_sig = at(KEY_TIME + 10);
    expired_sig.sig_expiration = 60;
    // One second before the key came into being: a signature can't predate the key that made it.
    SigSpec older = at(KEY_TIME - 1);
    SigSpec critical = at(KEY_TIME + 10);
    // A critical item that the reader doesn't understand must invalidate the signature instead of
    // being passed over.
    critical.critical_notation = true;
    // Times near the 32-bit end: creation plus lifetime must not wrap.
    SigSpec far = at(KEY_TIME + 10);
    // 1600000000 + 4294967280 is 5894967280. In 32 bits that would wrap to 1599999984, a time
    // before NOW, and the key would wrongly look expired.
    far.key_expiration = 0xFFFFFFF0;

    const PrimaryCase cases[] = {
      {"plain", at(KEY_TIME + 10), true, false, 0},
      {"from the future", future, false, false, QEL_ERROR_SIG_FROM_FUTURE},
      {"key expired", expired_key, false, true, 0},
      {"key not yet expired", live_key, true, false, 0},
      {"signature expired", expired_sig, false, false, QEL_ERROR_SIG_EXPIRED},
      {"older than the key", older, false, false, QEL_ERROR_SIG_OLDER_THAN_KEY},
      {"critical notation", critical, false, false, QEL_ERROR_SIG_UNKNOWN_CRITICAL},
      {"lifetime near the end", far, true, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::KeyStore store("", *ctx_);
        qel_test::LogCapture log;
        qel::Key *key = add(store, qel::Key(xfer_with({{"Test <test@qel.test>", c.spec}})));
        ASSERT_TRUE(key);
        EXPECT_TRUE(key->validated());
        EXPECT_EQ(key->valid(), c.valid);
        EXPECT_EQ(key->expired(), c.expired);
        // The only signature in the key, so index 0 is the certification built from c.spec.
        const qel::Signature &cert = key->get_sig(0);
        EXPECT_TRUE(cert.validity.validated());
        if (c.code) {
            // back() on an empty vector is undefined behaviour, so the test must stop here if no
            // error was recorded.
            ASSERT_FALSE(cert.validity.errors().empty());
            EXPECT_EQ(cert.validity.errors().back(), c.code);
        } else {
            EXPECT_TRUE(cert.validity.valid());
        }
        // Expiry ends the use of the key but doesn't undo the certification, so the user ID of an
        // expired key stays valid. A refused certification takes the user ID down with it.
        EXPECT_EQ(key->get_uid(0).valid, c.valid || c.expired);
        EXPECT_EQ(key->has_uid("Test <test@qel.test>"), c.valid || c.expired);
        if (c.valid) {
            // A lifetime of 0 means no expiry, reported as UINT64_MAX. The cast makes the expected
            // sum 64 bits wide; without it the "near the end" row would compare against a wrapped
            // value.
            EXPECT_EQ(key->valid_till(), c.spec.key_expiration ?
                                           uint64_t(KEY_TIME) + c.spec.key_expiration :
                                           UINT64_MAX);
        } else if (c.expired) {
            EXPECT_EQ(key->valid_till(), uint64_t(KEY_TIME) + 3600);
            EXPECT_EQ(key->expiration(), 3600u);
        } else {
            // With no accepted self-signature there is no moment up to which the key could be
            // relied on, so the answer is 0 and not the creation time.
            EXPECT_EQ(key->valid_till(), 0u);
        }
    }
}

// Built by hand because xfer_with() would add a genuine self-certification. The two signatures
// test two different barriers: the issuer named in the signature and the cryptographic check.
TEST_F(KeyValidate, KeyWithoutSelfSignatureIsInvalid)
{
    qel::KeyStore store("", *ctx_);
    pgp_transferable_key_t xfer;
    xfer.key = primary_->pub;
    xfer.userids.resize(1);
    xfer.userids[0].uid = make_uid("Nobody vouches <n@qel.test>");
    // Only a stranger certifies it, and a forged "self" certification is a stranger's too.
    xfer.userids[0].signatures.push_back(
      sign_cert(*ctx_, *stranger_, primary_->pub, xfer.userids[0].uid, at(KEY_TIME + 10)));
    // Begins as an ordinary certification by the stranger; the steps below rename its issuer to
    // the primary key and sign it again with the stranger's secret key.
    pgp::pkt::Signature forged =
      sign_cert(*ctx_, *stranger_, primary_->pub, xfer.userids[0].uid, at(KEY_TIME + 20));
    forged.set_keyfp(primary_->fp);
    forged.set_keyid(primary_->fp.keyid());
    // The order matters: the issuer fields go in first, then the hashed part is rebuilt from them,
    // then hash and signature are computed over it. The result is consistent in itself and fails
    // only because the primary's public key doesn't match the secret key used.
    forged.fill_hashed_data();
    auto hash = signature_hash_certification(forged, primary_->pub, xfer.userids[0].uid);
    signature_calculate(forged, *stranger_->secret, *hash, *ctx_);
    xfer.userids[0].signatures.push_back(forged);

    qel::Key *key = add(store, qel::Key(xfer));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->validated());
    EXPECT_FALSE(key->valid());
    EXPECT_FALSE(key->expired());
    EXPECT_FALSE(key->get_uid(0).valid);
    EXPECT_EQ(key->valid_till(), 0u);
    // The stranger's own certification is not checked with this key at all.
    EXPECT_FALSE(key->get_sig(0).validity.validated());
    // This one names the primary key as issuer, so unlike signature 0 it does count as a
    // self-signature to check, and then fails.
    EXPECT_FALSE(key->get_sig(1).validity.valid());
}

TEST_F(KeyValidate, UserIdWithInvalidUtf8IsKeptAndValidated)
{
    qel::KeyStore store("", *ctx_);
    // None of the pieces is legal UTF-8: C3 needs a continuation byte and 28 isn't one, FF and FE
    // never occur, and ED A0 80 would be a surrogate. The length is explicit: 4 bytes, 6 for "
    // name " and 3 more make 13. Lookup must compare the raw bytes, with no repair or rejection.
    const std::string odd("\xC3\x28\xFF\xFE name \xED\xA0\x80", 13);
    qel::Key *key = add(store, qel::Key(xfer_with({{odd, at(KEY_TIME + 10)}})));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->valid());
    EXPECT_EQ(key->get_uid(0).str, odd);
    EXPECT_TRUE(key->has_uid(odd));
}

// Works on a qel::Key outside any store, so each validation and refresh step is called by hand and
// can be checked on its own.
TEST_F(KeyValidate, LatestSelfSignatureTieBreaksAndPrimaryClaims)
{
    pgp_transferable_key_t xfer = xfer_with({{"A", at(KEY_TIME + 100)}});
    xfer.userids.resize(2);
    xfer.userids[1].uid = make_uid("B");
    // Equal creation times on user ID 0: the later one in the order wins.
    xfer.userids[0].signatures.push_back(
      sign_cert(*ctx_, *primary_, primary_->pub, xfer.userids[0].uid, at(KEY_TIME + 100),
                PGP_CERT_GENERIC));
    SigSpec claim = at(KEY_TIME + 100);
    claim.primary_uid = true;
    xfer.userids[1].signatures.push_back(
      sign_cert(*ctx_, *primary_, primary_->pub, xfer.userids[1].uid, claim));
    qel::Key key(xfer);
    // Needed first: latest_selfsig() by default considers only signatures that have been
    // validated, as the `fresh` key at the end shows.
    key.validate_self_signatures(*ctx_);
    qel::Signature *u0 = key.latest_selfsig(0);
    ASSERT_TRUE(u0);
    EXPECT_EQ(u0->sigid, xfer.userids[0].signatures[1].get_id());
    // The special index asks for the certification that claims primary status, whichever user ID
    // it belongs to; its `uid` field then tells which one, here B at index 1.
    qel::Signature *p = key.latest_selfsig(qel::PGP_UID_PRIMARY);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->uid, 1u);
    // The primary user ID is derived data: it changes on a refresh, not when a signature is added
    // or validated.
    ASSERT_TRUE(key.refresh_data(*ctx_));
    ASSERT_TRUE(key.has_primary_uid());
    EXPECT_EQ(key.get_primary_uid(), 1u);

    // A newer plain certification of the same user ID withdraws the claim.
    key.add_sig(sign_cert(*ctx_, *primary_, primary_->pub, xfer.userids[1].uid, at(KEY_TIME + 200)),
                1);
    // The signature just added hasn't been checked yet and would be ignored without another pass.
    key.validate_self_signatures(*ctx_);
    // The older claim on B is still in the key and still valid, but only the newest certification
    // of a user ID speaks for it, and that one makes no claim.
    EXPECT_EQ(key.latest_selfsig(qel::PGP_UID_PRIMARY), nullptr);
    ASSERT_TRUE(key.refresh_data(*ctx_));
    EXPECT_FALSE(key.has_primary_uid());
    // Across all user IDs the newest is the certification of B at KEY_TIME + 200, ahead of those
    // at KEY_TIME + 100.
    EXPECT_EQ(key.latest_selfsig(qel::PGP_UID_ANY)->uid, 1u);
    // Unvalidated signatures count only when asked for.
    qel::Key fresh(xfer);
    EXPECT_EQ(fresh.latest_selfsig(0), nullptr);
    EXPECT_NE(fresh.latest_selfsig(0, false), nullptr);
}

// A lifetime may be stated both by a direct-key signature and by the primary user ID's
// certification. Zero means "not stated", so 0/3600 gives 3600 and 5400/0 gives 5400; with both
// set the smaller counts, so 7200/3600 gives 3600 and 1800/3600 gives 1800.
TEST_F(KeyValidate, ShorterStatedLifetimeWins)
{
    struct Case {
        uint32_t direct;
        uint32_t primary;
        uint32_t expected;
    };
    for (Case c : {Case{0, 3600, 3600}, Case{7200, 3600, 3600}, Case{1800, 3600, 1800},
                   Case{5400, 0, 5400}}) {
        SCOPED_TRACE(testing::Message() << c.direct << "/" << c.primary);
        SigSpec uspec = at(KEY_TIME + 100);
        uspec.primary_uid = true;
        uspec.key_expiration = c.primary;
        uspec.key_flags = PGP_KF_CERTIFY;
        pgp_transferable_key_t xfer = xfer_with({{"A", uspec}});
        // Made 50 seconds before the certification, so the 1800/3600 row shows that the shorter
        // lifetime wins even when the older signature states it.
        SigSpec dspec = at(KEY_TIME + 50);
        dspec.key_expiration = c.direct;
        dspec.key_flags = PGP_KF_CERTIFY | PGP_KF_SIGN;
        xfer.signatures.push_back(sign_direct(*ctx_, *primary_, primary_->pub, dspec));
        qel::Key key(xfer);
        // No separate validation call is needed here: refresh_data() checks the self-signatures
        // before it derives expiry and flags from them.
        ASSERT_TRUE(key.refresh_data(*ctx_));
        EXPECT_EQ(key.expiration(), c.expected);
        // The direct-key signature states the flags first.
        EXPECT_EQ(key.flags(), PGP_KF_CERTIFY | PGP_KF_SIGN);
    }
}

// A refresh may keep the signatures it walked for the revalidation that follows it; a change to
// the signatures or user IDs in between must drop them, or the revalidation would walk records
// that are gone and miss the ones added.
TEST_F(KeyValidate, KeptSignaturesDoNotOutliveChanges)
{
    qel::KeyStore store("", *ctx_);
    qel::Key *key = add(store, qel::Key(xfer_with({{"A <a@qel.test>", at(KEY_TIME + 10)}})));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->valid());
    // A copy, not a reference, because the user ID list is changed further down.
    const pgp_userid_pkt_t uid = key->get_uid(0).pkt;

    ASSERT_TRUE(key->refresh_data(*ctx_, true));
    // Removes the only self-certification, so a revalidation that still used the kept list would
    // wrongly find the key valid.
    ASSERT_TRUE(key->del_sig(key->get_sig(0).sigid));
    key->revalidate(store);
    EXPECT_FALSE(key->valid());
    EXPECT_FALSE(key->get_uid(0).valid);

    ASSERT_TRUE(key->refresh_data(*ctx_, true));
    // The opposite case: the kept list is from a key without signatures, and using it would miss
    // this one. The last argument is the index of the user ID it certifies.
    key->add_sig(sign_cert(*ctx_, *primary_, primary_->pub, uid, at(KEY_TIME + 20)), 0);
    key->revalidate(store);
    EXPECT_TRUE(key->valid());
    EXPECT_TRUE(key->get_uid(0).valid);

    // A second user ID with its certification, then the first user ID goes.
    ASSERT_TRUE(key->refresh_data(*ctx_, true));
    const pgp_userid_pkt_t other = make_uid("B <b@qel.test>");
    // The user ID must be added before its certification, which refers to it by index 1.
    key->add_uid(other);
    key->add_sig(sign_cert(*ctx_, *primary_, primary_->pub, other, at(KEY_TIME + 30)), 1);
    key->revalidate(store);
    EXPECT_TRUE(key->get_uid(1).valid);
    ASSERT_TRUE(key->refresh_data(*ctx_, true));
    // Everything after the removed user ID moves down: B goes from index 1 to 0, its certification
    // has to follow, and A's certification is dropped, which leaves one signature.
    key->del_uid(0);
    key->revalidate(store);
    ASSERT_EQ(key->uid_count(), 1u);
    EXPECT_TRUE(key->valid());
    EXPECT_TRUE(key->get_uid(0).valid);
    EXPECT_EQ(key->sig_count(), 1u);
}

// The reason decides how far back a revocation reaches. A compromised key can't be relied on for
// any time, so valid_till is 0; a superseded one stays good up to the revocation, KEY_TIME + 4000.
// A retirement dated at the key's own creation leaves no good period, so 0 is expected there, not
// KEY_TIME.
TEST_F(KeyValidate, RevocationByTheKeyItself)
{
    struct Case {
        pgp_revocation_type_t code;
        uint32_t              created;
        uint64_t              valid_till;
    };
    for (Case c : {Case{PGP_REVOCATION_COMPROMISED, KEY_TIME + 4000, 0},
                   Case{PGP_REVOCATION_SUPERSEDED, KEY_TIME + 4000, KEY_TIME + 4000},
                   Case{PGP_REVOCATION_RETIRED, KEY_TIME, 0}}) {
        SCOPED_TRACE(c.code);
        pgp_transferable_key_t xfer = xfer_with({{"A", at(KEY_TIME + 10)}});
        xfer.signatures.push_back(revocation(*primary_, primary_->pub, c.created, c.code));
        qel::KeyStore store("", *ctx_);
        qel::Key *    key = add(store, qel::Key(xfer));
        ASSERT_TRUE(key);
        EXPECT_TRUE(key->validated());
        EXPECT_FALSE(key->valid());
        // Revoked and expired are reported apart; a revocation must not show up as an expiry.
        EXPECT_FALSE(key->expired());
        ASSERT_TRUE(key->revoked());
        EXPECT_EQ(key->revocation().code, c.code);
        EXPECT_EQ(key->revocation().reason, "test");
        EXPECT_EQ(key->valid_till(), c.valid_till);
    }
}

// Anybody can sign a well-formed key revocation over somebody else's key. Even once the
// stranger's own key has checked it (and found it good), it revokes nothing.
TEST_F(KeyValidate, StrangersKeyRevocationRevokesNothing)
{
    pgp_transferable_key_t xfer = xfer_with({{"A", at(KEY_TIME + 10)}});
    pgp::pkt::Signature    rev =
      revocation(*stranger_, primary_->pub, KEY_TIME + 4000, PGP_REVOCATION_COMPROMISED);

    qel::KeyStore store("", *ctx_);
    qel::Key *    stranger = add(store, stranger_key());
    qel::Key *    key = add(store, qel::Key(xfer));
    ASSERT_TRUE(stranger && key);
    ASSERT_TRUE(store.add_key_sig(key->fp(), rev, nullptr, false));
    qel::Signature &stored = key->get_sig(rev.get_id());
    // Marks the stored signature as valid, which it is cryptographically. From here on only the
    // question of who issued it stands between this record and a revoked key.
    stranger->validate_sig(*key, stored, *ctx_);
    ASSERT_TRUE(stored.validity.valid());

    key->revalidate(store);
    EXPECT_TRUE(key->valid());
    EXPECT_FALSE(key->revoked());
    EXPECT_EQ(key->valid_till(), UINT64_MAX);
    // The record alone draws the same conclusion.
    key->refresh_revocations();
    EXPECT_FALSE(key->revoked());
}

// A designated revoker is a second key that the owner names in a direct-key signature and allows
// to revoke. The blocks go through the conditions in turn: the revocation names its issuer by
// fingerprint, the revoker's key is in the store, and the designation was signed by the key
// itself.
TEST_F(KeyValidate, DesignatedRevokerRevokesAndOnlyByFingerprint)
{
    SigSpec dspec = at(KEY_TIME + 5);
    dspec.revoker = revoker_->fp;
    pgp_transferable_key_t xfer = xfer_with({{"A", at(KEY_TIME + 10)}});
    xfer.signatures.push_back(sign_direct(*ctx_, *primary_, primary_->pub, dspec));

    // Named by its issuer key ID only: never taken.
    {
        qel::KeyStore store("", *ctx_);
        // With the revoker's key present, the refusal below can't be put down to a missing key.
        ASSERT_TRUE(add(store, qel::Key(xfer_of(*revoker_))));
        // A copy, since `xfer` with the designation but no revocation is used again by the loop
        // below.
        pgp_transferable_key_t byid = xfer;
        SigSpec rspec = at(KEY_TIME + 4000);
        // Leaves just the key ID, which is far shorter than the fingerprint and so no firm proof
        // of which key is meant.
        rspec.issuer_fp = false;
        rspec.reason_code = PGP_REVOCATION_RETIRED;
        byid.signatures.push_back(
          sign_direct(*ctx_, *revoker_, primary_->pub, rspec, PGP_SIG_REV_KEY));
        qel::Key *key = add(store, qel::Key(byid));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->revoker_count(), 1u);
        EXPECT_EQ(key->get_revoker(0), revoker_->fp);
        // False means that no designated revocation took effect, even when asked for directly.
        EXPECT_FALSE(key->validate_desig_revokes(store));
        EXPECT_TRUE(key->valid());
        EXPECT_FALSE(key->revoked());
    }
    // Named by fingerprint, whichever key arrives first.
    for (bool revoker_first : {true, false}) {
        SCOPED_TRACE(revoker_first ? "revoker first" : "revoked key first");
        qel::KeyStore          store("", *ctx_);
        pgp_transferable_key_t withrev = xfer;
        withrev.signatures.push_back(
          revocation(*revoker_, primary_->pub, KEY_TIME + 4000, PGP_REVOCATION_SUPERSEDED));
        if (revoker_first) {
            ASSERT_TRUE(add(store, qel::Key(xfer_of(*revoker_))));
        }
        qel::Key *key = add(store, qel::Key(withrev));
        ASSERT_TRUE(key);
        if (!revoker_first) {
            // The signature is in the key but nothing can check it yet, so the key counts as
            // unrevoked for now.
            EXPECT_FALSE(key->revoked());
            // Adding the revoker must make the store look again at keys that name it. No
            // revalidate() follows; `key` is expected to have changed by itself.
            ASSERT_TRUE(add(store, qel::Key(xfer_of(*revoker_))));
        }
        EXPECT_TRUE(key->revoked());
        EXPECT_FALSE(key->valid());
        EXPECT_EQ(key->valid_till(), uint64_t(KEY_TIME) + 4000);
    }
    // A revoker named by somebody else's direct-key signature is nobody's revoker.
    {
        qel::KeyStore          store("", *ctx_);
        pgp_transferable_key_t other = xfer_with({{"A", at(KEY_TIME + 10)}});
        // The same designation as above, signed by the stranger. Although the revoker's key and
        // its revocation are both present, the key must end up with no revokers at all.
        other.signatures.push_back(sign_direct(*ctx_, *stranger_, primary_->pub, dspec));
        other.signatures.push_back(
          revocation(*revoker_, primary_->pub, KEY_TIME + 4000, PGP_REVOCATION_SUPERSEDED));
        ASSERT_TRUE(add(store, qel::Key(xfer_of(*revoker_))));
        qel::Key *key = add(store, qel::Key(other));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->revoker_count(), 0u);
        EXPECT_FALSE(key->revoked());
        EXPECT_TRUE(key->valid());
    }
}

// `code` is the first error on the binding signature, or 0 when the binding is good. An expired
// subkey has code 0, because its lifetime has run out but the signature holds.
struct SubkeyCase {
    const char *name;
    uint8_t     flags;
    bool        backsig;
    uint32_t    key_expiration;
    bool        valid;
    bool        expired;
    qel_result_t code;
};

// A subkey able to sign must sign back over the primary key; otherwise a primary could bind a
// signing subkey whose secret key it doesn't hold. An encryption subkey needs no such proof.
// Missing key flags don't avoid the rule, since the algorithm's capabilities then apply.
TEST_F(KeyValidate, SubkeyBindingsAndBackSignatures)
{
    const SubkeyCase cases[] = {
      {"encryption, no back-signature", PGP_KF_ENCRYPT, false, 0, true, false, 0},
      {"signing with back-signature", PGP_KF_SIGN, true, 0, true, false, 0},
      {"signing without back-signature", PGP_KF_SIGN, false, 0, false, false,
       QEL_ERROR_SIG_NO_PRIMARY_BINDING},
      {"binding expired", PGP_KF_ENCRYPT, false, 3600, false, true, 0},
      {"binding still live", PGP_KF_ENCRYPT, false, NOW - KEY_TIME, true, false, 0},
      // Without key flags the algorithm's capabilities stand, and for EdDSA they include sign.
      {"no key flags, no back-signature", 0, false, 0, false, false,
       QEL_ERROR_SIG_NO_PRIMARY_BINDING},
      {"no key flags, with back-signature", 0, true, 0, true, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::KeyStore store("", *ctx_);
        qel::Key      primary(xfer_with({{"A", at(KEY_TIME + 10)}}));
        SigSpec       bspec = at(KEY_TIME + 200);
        bspec.key_flags = c.flags;
        bspec.key_expiration = c.key_expiration;
        pgp_transferable_subkey_t xs = bound_sub(bspec, c.backsig);
        // Passing the primary links the two keys. Both are then added to the store separately, and
        // the checks use the stored copies.
        qel::Key  subkey(xs, &primary);
        qel::Key *p = add(store, primary);
        qel::Key *s = add(store, subkey);
        ASSERT_TRUE(p && s);
        // The primary was added before its subkey, so it is validated once more now that both are
        // present.
        p->revalidate(store);
        EXPECT_TRUE(p->valid());
        EXPECT_TRUE(s->validated());
        EXPECT_EQ(s->valid(), c.valid);
        EXPECT_EQ(s->expired(), c.expired);
        // Without a valid binding the algorithm's capabilities stand.
        EXPECT_EQ(s->flags(),
                  (c.code || !c.flags) ? static_cast<uint8_t>(pgp_pk_alg_capabilities(PGP_PKA_EDDSA)) :
                                         c.flags);
        const qel::Signature &b = s->get_sig(0);
        if (c.code) {
            ASSERT_FALSE(b.validity.errors().empty());
            // front() because the missing back-signature is expected as the first error, whatever
            // else may be recorded after it.
            EXPECT_EQ(b.validity.errors().front(), c.code);
        } else {
            EXPECT_TRUE(b.validity.valid());
        }
    }
}

// A subkey whose expiry was set again carries both bindings once copies are merged: the newer
// one decides, whichever comes first in the list, in validity as in expiration.
TEST_F(KeyValidate, NewestBindingDecidesSubkeyExpiry)
{
    struct {
        const char *name;
        uint32_t    older_exp, newer_exp;
        bool        newer_first;
        bool        valid, expired;
    } cases[] = {
      {"expiry set later, passed", 0, 3600, false, false, true},
      {"expiry set later, passed, listed first", 0, 3600, true, false, true},
      {"expiry lifted later", 3600, 0, false, true, false},
      {"expiry lifted later, listed first", 3600, 0, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::KeyStore store("", *ctx_);
        qel::Key      primary(xfer_with({{"A", at(KEY_TIME + 10)}}));
        SigSpec       older = at(KEY_TIME + 200);
        older.key_flags = PGP_KF_ENCRYPT;
        older.key_expiration = c.older_exp;
        // Copied from `older`, so the two differ only in creation time and lifetime, and nothing
        // else can explain the outcome.
        SigSpec newer = older;
        newer.created = KEY_TIME + 300;
        newer.key_expiration = c.newer_exp;
        pgp_transferable_subkey_t xs;
        xs.subkey = sub_->pub;
        xs.signatures.push_back(sign_binding(*ctx_, *primary_, primary_->pub, *sub_, older, false));
        xs.signatures.push_back(sign_binding(*ctx_, *primary_, primary_->pub, *sub_, newer, false));
        if (c.newer_first) {
            // Swapping the finished signatures changes their place in the list but not their
            // dates, so code that simply takes the first or last entry fails in half of the rows.
            std::swap(xs.signatures[0], xs.signatures[1]);
        }
        qel::Key  subkey(xs, &primary);
        qel::Key *p = add(store, primary);
        qel::Key *s = add(store, subkey);
        ASSERT_TRUE(p && s);
        p->revalidate(store);
        ASSERT_TRUE(p->valid());
        EXPECT_EQ(s->valid(), c.valid);
        EXPECT_EQ(s->expired(), c.expired);
        EXPECT_EQ(s->expiration(), c.newer_exp);
    }
}

TEST_F(KeyValidate, BackSignatureByAnotherKeyIsRefused)
{
    qel::KeyStore store("", *ctx_);
    qel::Key      primary(xfer_with({{"A", at(KEY_TIME + 10)}}));
    SigSpec       bspec = at(KEY_TIME + 200);
    bspec.key_flags = PGP_KF_SIGN;
    // The stranger's back-signature over the right two keys, under the subkey's name.
    KeyPair impostor = *sub_;
    // Only the secret half is replaced. The copy keeps the subkey's public key, so the
    // back-signature covers the right keys but can't be verified with the subkey. The shared sub_
    // stays untouched.
    impostor.secret = stranger_->secret;
    pgp::pkt::Signature binding =
      sign_binding(*ctx_, *primary_, primary_->pub, impostor, bspec, true);
    pgp_transferable_subkey_t xs = sub_with({binding});
    qel::Key  subkey(xs, &primary);
    qel::Key *p = add(store, primary);
    qel::Key *s = add(store, subkey);
    ASSERT_TRUE(p && s);
    EXPECT_FALSE(s->valid());
    const auto &errors = s->get_sig(0).validity.errors();
    ASSERT_FALSE(errors.empty());
    // A back-signature that is present but wrong has its own code, distinct from the one for a
    // missing back-signature in the test above.
    EXPECT_EQ(errors.front(), QEL_ERROR_SIG_INVALID_PRIMARY_BINDING);
}

// A subkey revocation counts only when the primary key made it: a stranger's, even once checked
// by the stranger's own key, leaves the subkey as it was.
TEST_F(KeyValidate, SubkeyRevocationOnlyByItsPrimary)
{
    for (bool by_primary : {true, false}) {
        SCOPED_TRACE(by_primary ? "by the primary" : "by a stranger");
        qel::KeyStore store("", *ctx_);
        qel::Key      primary(xfer_with({{"A", at(KEY_TIME + 10)}}));
        SigSpec       bspec = at(KEY_TIME + 200);
        bspec.key_flags = PGP_KF_ENCRYPT;
        pgp_transferable_subkey_t xs = bound_sub(bspec);
        SigSpec rspec = at(KEY_TIME + 300);
        rspec.reason_code = PGP_REVOCATION_RETIRED;
        const KeyPair &signer = by_primary ? *primary_ : *stranger_;
        // The revocation covers the signer's own public key together with the subkey. For the
        // stranger this means the signature verifies under the stranger's key, though it says
        // nothing about the real primary.
        pgp::pkt::Signature rev =
          sign_binding(*ctx_, signer, signer.pub, *sub_, rspec, false, PGP_SIG_REV_SUBKEY);
        xs.signatures.push_back(rev);
        qel::Key  subkey(xs, &primary);
        qel::Key *stranger = add(store, stranger_key());
        qel::Key *p = add(store, primary);
        qel::Key *s = add(store, subkey);
        ASSERT_TRUE(stranger && p && s);
        if (!by_primary) {
            qel::Signature &stored = s->get_sig(rev.get_id());
            // Marks the record as valid, so the revalidation that follows has to turn it down
            // because of its issuer and not for want of a check.
            stranger->validate_sig(*s, stored, *ctx_);
            ASSERT_TRUE(stored.validity.valid());
            p->revalidate(store);
        }
        EXPECT_EQ(s->revoked(), by_primary);
        EXPECT_EQ(s->valid(), !by_primary);
        EXPECT_FALSE(s->expired());
        EXPECT_EQ(s->valid_till(), by_primary ? uint64_t(KEY_TIME) + 300 : UINT64_MAX);
        // Refreshing with no primary at hand must come to the same answer from the subkey's own
        // record.
        ASSERT_TRUE(s->refresh_data(nullptr, *ctx_));
        EXPECT_EQ(s->revoked(), by_primary);
    }
}

// The key packet comes with no user ID and no signature of its own. The binding it made over the
// subkey proves that its holder used it, and that is enough to make it valid. No self-signature
// states a lifetime or flags, so expiry is 0 and the flags come from the algorithm.
TEST_F(KeyValidate, PrimaryWithoutSelfSignatureVouchedForByItsSubkey)
{
    qel::KeyStore store("", *ctx_);
    pgp_transferable_key_t xfer;
    xfer.key = primary_->pub;
    qel::Key primary(xfer);
    SigSpec  bspec = at(KEY_TIME + 200);
    bspec.key_flags = PGP_KF_ENCRYPT;
    pgp_transferable_subkey_t xs = bound_sub(bspec);
    qel::Key  subkey(xs, &primary);
    // The subkey goes in before its primary here, the reverse of the other tests; the link must be
    // made in either order.
    qel::Key *s = add(store, subkey);
    qel::Key *p = add(store, primary);
    ASSERT_TRUE(p && s);
    p->revalidate(store);
    EXPECT_TRUE(p->valid());
    EXPECT_EQ(p->expiration(), 0u);
    EXPECT_EQ(p->flags(), pgp_pk_alg_capabilities(PGP_PKA_EDDSA));
    EXPECT_TRUE(s->valid());
}

// bspec sets no lifetime for the subkey, so the limit of KEY_TIME + 3600 expected at the end can
// only come from the primary key.
TEST_F(KeyValidate, SubkeyOfAnExpiredPrimary)
{
    qel::KeyStore store("", *ctx_);
    SigSpec       uspec = at(KEY_TIME + 10);
    uspec.key_expiration = 3600;
    qel::Key primary(xfer_with({{"A", uspec}}));
    SigSpec  bspec = at(KEY_TIME + 200);
    bspec.key_flags = PGP_KF_ENCRYPT;
    pgp_transferable_subkey_t xs = bound_sub(bspec);
    qel::Key  subkey(xs, &primary);
    qel::Key *p = add(store, primary);
    qel::Key *s = add(store, subkey);
    ASSERT_TRUE(p && s);
    p->revalidate(store);
    EXPECT_TRUE(p->expired());
    EXPECT_FALSE(s->valid());
    // The binding itself is good; the subkey is usable only as long as its primary.
    EXPECT_TRUE(s->get_sig(0).validity.valid());
    EXPECT_EQ(s->valid_till(), uint64_t(KEY_TIME) + 3600);
}

TEST_F(KeyValidate, DocumentSignatureTimes)
{
    // Built from the bare key packet and never validated. The checks on times therefore have to
    // skip the signer's validity, and the last part uses the same state to show what happens when
    // they don't.
    qel::Key key(primary_->pub);
    SigSpec  spec = at(NOW + 10);
    spec.issuer_fp = true;
    auto make = [&](const SigSpec &s) {
        pgp::pkt::Signature sig;
        sig.version = PGP_V4;
        sig.type = PGP_SIG_BINARY;
        sig.palg = PGP_PKA_EDDSA;
        sig.halg = PGP_HASH_SHA256;
        sig.set_creation(s.created);
        sig.set_keyfp(primary_->fp);
        if (s.sig_expiration) {
            sig.set_expiration(s.sig_expiration);
        }
        // The times and issuer set above are part of what is signed, so they must be in place
        // before the hashed part is built and the signature computed.
        sig.fill_hashed_data();
        auto hash = qel::Hash::create(PGP_HASH_SHA256);
        hash->add(std::vector<uint8_t>{'d', 'a', 't', 'a'});
        signature_calculate(sig, *primary_->secret, *hash, *ctx_);
        return sig;
    };
    // Every call begins with a new SignatureInfo and a new hash over the same four bytes as in
    // make(), because a finished hash can't be used again and errors must not carry over. The
    // errors are returned by value, as sinfo ends with the call.
    auto check = [&](pgp::pkt::Signature &sig, bool lenient) {
        qel::SignatureInfo sinfo;
        sinfo.sig = &sig;
        sinfo.ignore_signer_validity = true;
        sinfo.ignore_sig_times = lenient;
        auto hash = qel::Hash::create(PGP_HASH_SHA256);
        hash->add(std::vector<uint8_t>{'d', 'a', 't', 'a'});
        key.validate_sig(sinfo, *hash, *ctx_);
        EXPECT_TRUE(sinfo.validity.validated());
        return sinfo.validity.errors();
    };
    pgp::pkt::Signature future = make(spec);
    using E = std::vector<qel_result_t>;
    // Compares the whole list: the date is the only complaint, so the signature itself verified.
    EXPECT_EQ(check(future, false), (E{QEL_ERROR_SIG_FROM_FUTURE}));
    {
        qel_test::LogCapture log;
        // Lenient mode doesn't hide the bad date; it turns the error into a log message. The 10
        // seconds are the distance from NOW to spec.created.
        EXPECT_EQ(check(future, true), E{});
        EXPECT_TRUE(qel_test::contains(log.text(), "signature created 10 seconds in future"));
    }
    // Expired 0xF0001000 - 0xF0000000 seconds later: not yet, the sum does not wrap.
    ctx_->set_time(0xF0001000);
    SigSpec late = at(0xF0000000);
    late.sig_expiration = 0x20000000;
    pgp::pkt::Signature longsig = make(late);
    EXPECT_EQ(check(longsig, false), E{});
    // The signature made next is dated relative to NOW and would be judged against the wrong time
    // otherwise.
    ctx_->set_time(NOW);

    // Without skipping the signer check, a key that was never validated vouches for nothing.
    pgp::pkt::Signature now = make(at(NOW - 10));
    qel::SignatureInfo  sinfo;
    sinfo.sig = &now;
    auto hash = qel::Hash::create(PGP_HASH_SHA256);
    hash->add(std::vector<uint8_t>{'d', 'a', 't', 'a'});
    key.validate_sig(sinfo, *hash, *ctx_);
    // With its creation 10 seconds in the past and no expiry, the signature passes on time, which
    // leaves the signer as the only error.
    EXPECT_EQ(sinfo.validity.errors(), (E{QEL_ERROR_SIG_SIGNER_UNTRUSTED}));
}

// Each refusal must give exactly one specific error, so callers can tell a wrong kind of signature
// from a bad one. The three parts cover types that don't belong on a key, a signature checked with
// a key that didn't make it, and a binding between keys of the wrong sort.
TEST_F(KeyValidate, KeySignatureOfWrongKindsIsRefused)
{
    qel::Key primary(xfer_with({{"A", at(KEY_TIME + 10)}}));
    qel::Key subkey(sub_->pub, primary);
    struct Case {
        pgp_sig_type_t type;
        uint32_t       uid;
        qel_result_t   code;
    };
    for (Case c : {Case{PGP_SIG_BINARY, qel::PGP_UID_NONE, QEL_ERROR_SIG_WRONG_KEY_SIG_TYPE},
                   Case{PGP_SIG_PRIMARY, qel::PGP_UID_NONE, QEL_ERROR_SIG_WRONG_KEY_SIG_TYPE},
                   Case{PGP_CERT_POSITIVE, 5, QEL_ERROR_SIG_USERID_NOT_FOUND},
                   Case{PGP_SIG_TIMESTAMP, qel::PGP_UID_NONE, QEL_ERROR_SIG_UNSUPPORTED_TYPE}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        pgp::pkt::Signature raw = sign_direct(*ctx_, *primary_, primary_->pub, at(KEY_TIME + 20));
        // Changing the type after signing spoils the signature, yet the type's own code is the
        // only error expected. The kind must therefore be refused before any cryptographic check.
        raw.type = c.type;
        qel::Signature sig(raw);
        // The key has just user ID 0, so index 5 in the certification row points at nothing and
        // must be reported, not followed.
        sig.uid = c.uid;
        qel_test::LogCapture log;
        primary.validate_sig(primary, sig, *ctx_);
        EXPECT_TRUE(sig.validity.validated());
        EXPECT_EQ(sig.validity.errors(), std::vector<qel_result_t>{c.code});
    }
    // Bindings, direct-key signatures and revocations by another key than the one checking.
    struct Other {
        pgp_sig_type_t type;
        qel_result_t   code;
    };
    for (Other c : {Other{PGP_SIG_SUBKEY, QEL_ERROR_SIG_WRONG_BINDING},
                    Other{PGP_SIG_DIRECT, QEL_ERROR_SIG_WRONG_DIRECT},
                    Other{PGP_SIG_REV_KEY, QEL_ERROR_SIG_WRONG_REVOCATION},
                    Other{PGP_SIG_REV_SUBKEY, QEL_ERROR_SIG_WRONG_REVOCATION}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        qel::Signature sig(sign_direct(*ctx_, *stranger_, primary_->pub, at(KEY_TIME + 20), c.type));
        qel_test::LogCapture log;
        // Direct-key signatures and key revocations concern a primary key, bindings and subkey
        // revocations a subkey. Giving each type its proper target leaves the wrong issuer as the
        // one thing to object to.
        primary.validate_sig(c.type == PGP_SIG_DIRECT || c.type == PGP_SIG_REV_KEY ? primary : subkey,
                             sig, *ctx_);
        EXPECT_EQ(sig.validity.errors(), std::vector<qel_result_t>{c.code});
    }
    // A binding checked between two primary keys.
    qel::SignatureInfo sinfo;
    pgp::pkt::Signature raw = sign_direct(*ctx_, *primary_, primary_->pub, at(KEY_TIME + 20));
    sinfo.sig = &raw;
    qel_test::LogCapture log;
    // The key is passed as its own subkey. A binding needs a primary and a subkey, so this is
    // refused with the general error, and the log line gives the reason.
    primary.validate_binding(sinfo, primary, *ctx_);
    EXPECT_EQ(sinfo.validity.errors(), std::vector<qel_result_t>{QEL_ERROR_SIG_ERROR});
    EXPECT_TRUE(qel_test::contains(log.text(), "Invalid binding signature key type(s)"));
}

TEST_F(KeyValidate, CertificationRevocations)
{
    pgp_transferable_key_t xfer = xfer_with({{"A", at(KEY_TIME + 10)}, {"B", at(KEY_TIME + 10)}});
    SigSpec rspec = at(KEY_TIME + 20);
    rspec.reason_code = PGP_REVOCATION_NO_LONGER_VALID;
    xfer.userids[0].signatures.push_back(
      sign_cert(*ctx_, *primary_, primary_->pub, xfer.userids[0].uid, rspec, PGP_SIG_REV_CERT));
    qel::Key key(xfer);
    // A stranger's certification revocation withdraws only the stranger's certification.
    pgp::pkt::Signature other =
      sign_cert(*ctx_, *stranger_, primary_->pub, xfer.userids[1].uid, rspec, PGP_SIG_REV_CERT);
    // add_sig() returns the record stored in the key, so validating `stored` changes the key
    // itself and not a copy.
    qel::Signature &stored = key.add_sig(other, 1);
    // Once the stranger's key has found it good, only the issuer tells this revocation apart from
    // one made by the key's owner.
    qel::Key(stranger_key()).validate_sig(key, stored, *ctx_);
    ASSERT_TRUE(stored.validity.valid());
    ASSERT_TRUE(key.refresh_data(*ctx_));
    EXPECT_TRUE(key.get_uid(0).revoked);
    EXPECT_FALSE(key.get_uid(0).valid);
    // The test sets a reason code and no text of its own; the string expected here is the readable
    // wording for that code.
    EXPECT_EQ(key.get_uid(0).revocation.reason, "User ID information is no longer valid");
    EXPECT_FALSE(key.get_uid(1).revoked);
    EXPECT_TRUE(key.get_uid(1).valid);
    // A revoked user ID is still stored at index 0, but the lookup by name no longer finds it.
    EXPECT_FALSE(key.has_uid("A"));
    EXPECT_TRUE(key.has_uid("B"));

    // One whose user ID went away is skipped.
    qel::Key       broken(xfer);
    qel::Signature rogue(sign_cert(*ctx_, *primary_, primary_->pub, xfer.userids[0].uid,
                                   at(KEY_TIME + 30), PGP_SIG_REV_CERT));
    // Marks the signatures present so far as valid without checking them. The one added next comes
    // too late for that and is marked separately.
    broken.mark_valid();
    qel::Signature &added = broken.add_sig(rogue.sig, 1);
    added.validity.mark_validated();
    // The key has two user IDs, so 7 is past the end. Using it as an index unchecked would read
    // outside the list.
    added.uid = 7;
    qel_test::LogCapture log;
    broken.refresh_revocations();
    EXPECT_TRUE(qel_test::contains(log.text(), "Invalid uid index"));
    EXPECT_FALSE(broken.get_uid(1).revoked);
    // The genuine revocation that came with `xfer` still takes effect; skipping one bad record
    // doesn't cancel the others.
    EXPECT_TRUE(broken.get_uid(0).revoked);
}

// Two edge cases: mark_valid() declares a key and its signatures good without checking them, while
// a subkey with no primary is checked but can't become valid, since nothing binds it.
TEST_F(KeyValidate, MarkValidAndSubkeyWithoutPrimary)
{
    qel::Key key(xfer_with({{"A", at(KEY_TIME + 10)}}));
    key.mark_valid();
    EXPECT_TRUE(key.valid());
    EXPECT_TRUE(key.get_sig(0).validity.valid());

    qel::KeyStore store("", *ctx_);
    qel::Key *    s = add(store, qel::Key(sub_->pub));
    ASSERT_TRUE(s);
    s->revalidate(store);
    // "Validated" means the check has been made, not that it succeeded; without it the key would
    // look as if it still had to be examined.
    EXPECT_TRUE(s->validated());
    EXPECT_FALSE(s->valid());
    EXPECT_FALSE(s->expired());
    EXPECT_EQ(s->valid_till(), 0u);
}

// Ten thousand self-certifications of one user ID, every one checked once, and a key that comes
// out as the newest of them says.
TEST_F(KeyValidate, TenThousandSelfCertifications)
{
    pgp_transferable_key_t xfer;
    xfer.key = primary_->pub;
    xfer.userids.resize(1);
    xfer.userids[0].uid = make_uid("Many <many@qel.test>");
    for (uint32_t i = 0; i < 10000; i++) {
        SigSpec spec = at(KEY_TIME + 10 + i);
        // The newest one sets a lifetime that has passed.
        spec.key_expiration = (i == 9999) ? 20000 : 0;
        xfer.userids[0].signatures.push_back(
          sign_cert(*ctx_, *primary_, primary_->pub, xfer.userids[0].uid, spec));
    }
    qel::KeyStore store("", *ctx_);
    qel::Key *    key = add(store, qel::Key(xfer));
    ASSERT_TRUE(key);
    for (size_t i = 0; i < key->sig_count(); i++) {
        // The assertion ends the test at the first bad signature and prints its index, instead of
        // reporting up to ten thousand failures.
        ASSERT_TRUE(key->get_sig(i).validity.valid()) << i;
    }
    EXPECT_TRUE(key->expired());
    EXPECT_EQ(key->expiration(), 20000u);
    EXPECT_EQ(key->valid_till(), uint64_t(KEY_TIME) + 20000);
}

} // namespace
