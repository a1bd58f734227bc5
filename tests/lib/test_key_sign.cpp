// Signing with a key: the common fields of a new signature, revocations, new self-certified user
// IDs and new subkey bindings (with the subkey's back-signature where it may sign), each refusal
// with its diagnostic, keys left as they were when something fails, and every signature made here
// checked by the library's own validation; and the limit on subpackets that keeps every signature
// the library builds readable by its own parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/key.h"
#include "lib/keygen.h"
#include "lib/logging.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-packet.h"
#include "packets/stream-sig.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace key_fixtures;
using pgp::pkt::Signature;
using qel_test::bytes;
using qel_test::LogCapture;
using qel_test::thrown_code;
namespace sigsub = pgp::pkt::sigsub;

namespace {

// The suite's context runs on this fixed clock, so the creation time of a new signature can be
// compared exactly instead of within a range.
const uint64_t    NOW = 1700000000;
// Handed to is_log_line with a function name and a message, so that a refusal is tied to the place
// that logs it as well as to its text.
const std::string SOURCE = "src/lib/key_sign";

// What a test compares to see that a key did not change: its packets as stored, and what
// validation derived from them.
struct KeyState {
    bytes    packets;
    size_t   uids;
    size_t   sigs;
    bool     primary_uid;
    uint8_t  flags;
    uint32_t expiration;
    // Being defaulted, the comparison takes in a new member by itself. state_of must fill that
    // member too: left out there, it would be zero in both snapshots and compare equal whatever
    // the key did.
    bool     operator==(const KeyState &) const = default;
};

// The snapshot holds values and no reference into the key, so it stays as it was while the key
// under test is changed, and the two can be compared afterwards.
KeyState
state_of(const qel::Key &key)
{
    // The values are matched to KeyState's members by position, so both lists have to keep the
    // same order. Swapping two numeric ones would still compile.
    return {qel_test::stored_packets(key), key.uid_count(),     key.sig_count(),
            key.has_primary_uid(),         key.flags(),         key.expiration()};
}

// The context and two transferable keys are made once for the suite, and tests reach the keys
// through secret(), which builds a new Key from a const source. A test may therefore lock, revoke
// or extend its key without touching the next one's. The context is shared for real, so changing
// its time would carry over into later tests.
class KeySignTest : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The context comes first because making both keys below takes it. The three objects are
        // owned by raw static pointers until TearDownTestSuite deletes them.
        ctx_ = new qel::SecurityContext();
        ctx_->set_time(NOW);
        KeySpec spec;
        spec.creation = 1000;
        spec.uid = "Alice <alice@example.org>";
        tkey_ = new pgp_transferable_key_t(make_tkey(*ctx_, spec));
        // The same kind of key with a user ID certified without the primary flag.
        KeyPair plain = make_key(*ctx_, false, 1000);
        pgp_transferable_key_t xfer = make_xfer(*ctx_, plain, {"Bob <bob@example.org>"}, 1000);
        // The primary packet is swapped for the secret one, because secret() builds from this
        // object the keys that tests sign with.
        xfer.key = plain.sec(*ctx_);
        noprimary_ = new pgp_transferable_key_t(std::move(xfer));
    }
    static void TearDownTestSuite()
    {
        // Deleted in the reverse order of creation, so the context outlives the keys made with it.
        delete noprimary_;
        delete tkey_;
        delete ctx_;
    }

    // The secret primary key, unlocked and refreshed.
    static qel::Key secret(const pgp_transferable_key_t &src = *tkey_)
    {
        // The check below is an EXPECT and not an ASSERT because a fatal assertion returns without
        // a value, which does not compile in a function that returns a Key. A failed refresh is
        // thus reported, and the test goes on with the key.
        qel::Key key(src);
        EXPECT_TRUE(key.refresh_data(*ctx_));
        return key;
    }
    // A subkey of `alg` linked to `primary`, secret and unlocked.
    static qel::Key subkey(qel::Key &primary, pgp_pubkey_alg_t alg)
    {
        // The result has no binding yet: its signature count is 0 until add_sub_binding or add_sig
        // gives it one. Tests rely on that when they check that a refused call added nothing.
        return qel::Key(gen_key_pkt(*ctx_, alg, true, 2000), primary);
    }

    static qel::SecurityContext *  ctx_;
    static pgp_transferable_key_t *tkey_;
    static pgp_transferable_key_t *noprimary_;
};

qel::SecurityContext *  KeySignTest::ctx_ = nullptr;
pgp_transferable_key_t *KeySignTest::tkey_ = nullptr;
pgp_transferable_key_t *KeySignTest::noprimary_ = nullptr;

// Fields not set here keep the defaults of CertParams, so a test spells out just the ones it is
// about.
qel::CertParams
cert_of(const std::string &uid, bool primary = false)
{
    qel::CertParams cert;
    cert.userid = uid;
    cert.primary = primary;
    return cert;
}

// The signature record at the end of `key`'s user ID `uid`.
const qel::Signature &
last_cert(const qel::Key &key, size_t uid)
{
    // The user ID must have at least one signature, as the index is the count minus one. The user
    // ID yields the signature's ID, and the key then looks up the record by it.
    const qel::UserID &u = key.get_uid(uid);
    return key.get_sig(u.get_sig(u.sig_count() - 1));
}

} // namespace

/* add_uid_cert */

TEST_F(KeySignTest, AddUidCertCertifiesOnBothCopies)
{
    qel::Key sec = secret();
    qel::Key pub(sec, true);
    ASSERT_TRUE(pub.refresh_data(*ctx_));

    qel::CertParams cert = cert_of("Alice <alice@work.example>");
    cert.flags = PGP_KF_SIGN;
    cert.key_expiration = 86400;
    cert.prefs.symm_algs = {PGP_SA_AES_128};
    cert.prefs.hash_algs = {PGP_HASH_SHA512, PGP_HASH_SHA256};
    cert.prefs.key_server = "hkps://keys.example.org";
    // Both the address of the material and the stored bytes are taken before the call. An equal
    // copy in a new object would pass a comparison of values but fail the comparison of pointers
    // further down.
    const pgp::KeyMaterial *material = sec.material();
    const bytes             stored = qel_test::to_bytes(sec.write_vec());
    sec.add_uid_cert(cert, PGP_HASH_SHA384, *ctx_, &pub);

    // One call has to leave the same result on both copies, so every check in this loop runs on
    // each. The signer's fingerprint and key ID are compared with those of sec in both rounds.
    for (qel::Key *key : {&sec, &pub}) {
        SCOPED_TRACE(key->is_secret() ? "secret" : "public");
        ASSERT_EQ(key->uid_count(), 2u);
        const qel::UserID &uid = key->get_uid(1);
        EXPECT_EQ(uid.str, cert.userid);
        EXPECT_EQ(uid.pkt.tag, PGP_PKT_USER_ID);
        EXPECT_TRUE(uid.valid);
        ASSERT_EQ(uid.sig_count(), 1u);
        const qel::Signature &rec = last_cert(*key, 1);
        // The record points back to its user ID by index: the original one is 0, so the added one
        // is 1.
        EXPECT_EQ(rec.uid, 1u);
        // refresh_data validated it.
        EXPECT_TRUE(rec.validity.validated());
        EXPECT_TRUE(rec.validity.valid());
        const Signature &sig = rec.sig;
        EXPECT_EQ(sig.type, PGP_CERT_POSITIVE);
        EXPECT_EQ(sig.version, PGP_V4);
        EXPECT_EQ(sig.halg, PGP_HASH_SHA384);
        EXPECT_EQ(sig.palg, PGP_PKA_EDDSA);
        EXPECT_EQ(sig.creation(), NOW);
        EXPECT_EQ(sig.keyfp(), sec.fp());
        EXPECT_EQ(sig.keyid(), sec.keyid());
        EXPECT_EQ(sig.key_flags(), PGP_KF_SIGN);
        EXPECT_EQ(sig.key_expiration(), 86400u);
        // cert_of leaves the primary flag off by default, which is why the first user ID is still
        // primary at the end of this loop.
        EXPECT_FALSE(sig.primary_uid());
        EXPECT_EQ(sig.preferred_symm_algs(), cert.prefs.symm_algs);
        EXPECT_EQ(sig.preferred_hash_algs(), cert.prefs.hash_algs);
        EXPECT_EQ(sig.key_server(), cert.prefs.key_server);
        // The primary user ID stays the first one.
        EXPECT_EQ(key->get_primary_uid(), 0u);
    }
    // The secret key keeps its secret values, in the same material object (whoever holds it
    // keeps using the live one); what it stored is kept, the new user ID follows.
    EXPECT_TRUE(sec.is_secret());
    EXPECT_FALSE(sec.is_locked());
    EXPECT_EQ(sec.material(), material);
    EXPECT_TRUE(pub.is_public());
    bytes now = qel_test::to_bytes(sec.write_vec());
    // This has to stop the test when it fails: the next line builds a range of stored.size() bytes
    // from the start of now, which would run past the end of a shorter buffer.
    ASSERT_GE(now.size(), stored.size());
    EXPECT_EQ(bytes(now.begin(), now.begin() + stored.size()), stored);

    // A fresh record read from what was stored validates the certification on its own.
    pgp_transferable_key_t back = qel_test::read_tkey(qel_test::stored_packets(pub));
    // Nothing derived earlier is carried over: the record starts from the public copy's packets
    // alone, so the certification must verify with public material and the written bytes.
    qel::Key               fresh(back);
    ASSERT_EQ(fresh.uid_count(), 2u);
    ASSERT_TRUE(fresh.refresh_data(*ctx_));
    EXPECT_TRUE(last_cert(fresh, 1).validity.valid());
    EXPECT_TRUE(fresh.get_uid(1).valid);
}

TEST_F(KeySignTest, AddUidCertWithoutPublicCopy)
{
    qel::Key sec = secret();
    qel::Key pub(sec, true);
    sec.add_uid_cert(cert_of("Second <second@example.org>"), PGP_HASH_SHA256, *ctx_);
    EXPECT_EQ(sec.uid_count(), 2u);
    EXPECT_TRUE(sec.get_uid(1).valid);
    // The public copy was not passed to the call, so it still has its one user ID: copies are not
    // linked behind the caller's back.
    EXPECT_EQ(pub.uid_count(), 1u);

    // A key given as its own public copy gets the user ID once and keeps its material.
    const pgp::KeyMaterial *material = sec.material();
    sec.add_uid_cert(cert_of("Third <third@example.org>"), PGP_HASH_SHA256, *ctx_, &sec);
    // The count goes from 1 to 2 with the second user ID and to 3 with this one. A 4 here, or two
    // signatures on the new user ID, would mean that the key was handled once as itself and again
    // as its public copy.
    EXPECT_EQ(sec.uid_count(), 3u);
    EXPECT_EQ(sec.get_uid(2).sig_count(), 1u);
    EXPECT_EQ(sec.material(), material);
    EXPECT_FALSE(sec.is_locked());
}

TEST_F(KeySignTest, AddUidCertPrimaryFlag)
{
    // Without a primary user ID the new one becomes it, once its certification validates.
    qel::Key sec = secret(*noprimary_);
    qel::Key pub(sec, true);
    ASSERT_TRUE(pub.refresh_data(*ctx_));
    // Guards the premise: if the fixture's user ID were primary, the call below would be refused
    // and the test would say nothing about a first primary.
    ASSERT_FALSE(sec.has_primary_uid());
    sec.add_uid_cert(cert_of("Bob <bob@work.example>", true), PGP_HASH_SHA256, *ctx_, &pub);
    for (qel::Key *key : {&sec, &pub}) {
        ASSERT_TRUE(key->has_primary_uid());
        // Index 0 is the user ID certified without the flag, and index 1 is the one just added
        // with it.
        EXPECT_EQ(key->get_primary_uid(), 1u);
        EXPECT_TRUE(last_cert(*key, 1).sig.primary_uid());
    }

    // Now that it has one, another primary user ID is refused; a plain one is still taken.
    KeyState before = state_of(sec);
    // The capture has to be in place before the refused call, since the diagnostic is logged while
    // that call runs.
    LogCapture log;
    EXPECT_EQ(thrown_code([&] {
                  sec.add_uid_cert(cert_of("Bob <bob@home.example>", true), PGP_HASH_SHA256, *ctx_,
                                   &pub);
              }),
              QEL_ERROR_BAD_STATE);
    EXPECT_TRUE(qel_test::is_log_line(log.text(), "add_uid_cert", SOURCE,
                                      "changing the primary userid is not supported"));
    EXPECT_EQ(state_of(sec), before);
    sec.add_uid_cert(cert_of("Bob <bob@home.example>"), PGP_HASH_SHA256, *ctx_, &pub);
    EXPECT_EQ(sec.uid_count(), 3u);
    // The plain user ID lands at index 2 and the primary stays at index 1, so a newer
    // certification without the flag does not take over.
    EXPECT_EQ(sec.get_primary_uid(), 1u);

    // Without the flag on a key without primary user ID, none becomes primary.
    qel::Key other = secret(*noprimary_);
    other.add_uid_cert(cert_of("Bob <bob@work.example>"), PGP_HASH_SHA256, *ctx_);
    EXPECT_FALSE(other.has_primary_uid());
}

TEST_F(KeySignTest, AddUidCertRefusals)
{
    // setup puts the key into the state that should be refused, and message and code are what that
    // refusal must log and throw.
    struct Case {
        const char *                   name;
        std::function<void(qel::Key &)> setup;
        qel::CertParams                cert;
        const char *                   message;
        qel_result_t                   code;
    };
    auto none = [](qel::Key &) {};
    auto g10 = [](qel::Key &key) { key.format = qel::KeyFormat::G10; };
    auto v3 = [](qel::Key &key) { key.pkt().version = PGP_V3; };
    // Breaks two rules at once, so that the message received tells which of them is checked first.
    auto g10v3 = [&](qel::Key &key) {
        g10(key);
        v3(key);
    };
    const std::string dup = "Alice <alice@example.org>";
    // Rows with more than one fault pin the order of the checks: empty text, valid duplicate, key
    // store format, key version, then the primary flag. For example, the G10 key of version 3 must
    // report the store type and not the version, and the version 3 key asked for a primary must
    // report the version.
    const std::vector<Case> cases = {
        {"empty user id", none, cert_of(""), "wrong parameters", QEL_ERROR_BAD_PARAMETERS},
        {"empty user id on a g10 key", g10, cert_of(""), "wrong parameters", QEL_ERROR_BAD_PARAMETERS},
        {"valid duplicate", none, cert_of(dup), "key already has this userid", QEL_ERROR_BAD_PARAMETERS},
        {"valid duplicate on a g10 key", g10, cert_of(dup), "key already has this userid",
         QEL_ERROR_BAD_PARAMETERS},
        {"g10 key", g10, cert_of("New <new@example.org>"), "Unsupported key store type",
         QEL_ERROR_BAD_STATE},
        {"g10 key of version 3", g10v3, cert_of("New <new@example.org>"), "Unsupported key store type",
         QEL_ERROR_BAD_STATE},
        {"version 3 key", v3, cert_of("New <new@example.org>"),
         "adding a userid to V2/V3 key is not supported", QEL_ERROR_BAD_STATE},
        {"version 3 key, primary asked", v3, cert_of("New <new@example.org>", true),
         "adding a userid to V2/V3 key is not supported", QEL_ERROR_BAD_STATE},
        {"primary asked with a primary user id", none, cert_of("New <new@example.org>", true),
         "changing the primary userid is not supported", QEL_ERROR_BAD_STATE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::Key sec = secret();
        qel::Key pub(sec, true);
        // Runs after pub was copied, so only the signing key is altered. The snapshots follow it,
        // so the change made by setup itself is not mistaken for one made by the refused call.
        c.setup(sec);
        KeyState before = state_of(sec);
        KeyState pubbefore = state_of(pub);
        LogCapture log;
        EXPECT_EQ(thrown_code([&] { sec.add_uid_cert(c.cert, PGP_HASH_SHA256, *ctx_, &pub); }),
                  c.code);
        EXPECT_TRUE(qel_test::is_log_line(log.text(), "add_uid_cert", SOURCE, c.message));
        EXPECT_EQ(state_of(sec), before);
        EXPECT_EQ(state_of(pub), pubbefore);
    }

    // A subkey: an empty user ID is refused first, any other before what else is wrong with it.
    struct SubCase {
        const char *                    name;
        std::function<void(qel::Key &)> setup;
        qel::CertParams                 cert;
        const char *                    message;
        qel_result_t                    code;
    };
    // The last row breaks every later rule together (G10, version 3, primary asked) and must still
    // be told that it is a subkey, so that check comes before the other three.
    const std::vector<SubCase> subcases = {
        {"empty user id", none, cert_of(""), "wrong parameters", QEL_ERROR_BAD_PARAMETERS},
        {"subkey", none, cert_of("Sub <sub@example.org>"), "cannot add a userid to a subkey",
         QEL_ERROR_BAD_STATE},
        {"g10 subkey of version 3, primary asked", g10v3, cert_of("Sub <sub@example.org>", true),
         "cannot add a userid to a subkey", QEL_ERROR_BAD_STATE},
    };
    qel::Key sec = secret();
    for (const auto &c : subcases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new subkey because setup alters it. The primary is only needed to link
        // to and is shared by all cases.
        qel::Key sub = subkey(sec, PGP_PKA_EDDSA);
        c.setup(sub);
        LogCapture log;
        EXPECT_EQ(thrown_code([&] { sub.add_uid_cert(c.cert, PGP_HASH_SHA256, *ctx_); }), c.code);
        EXPECT_TRUE(qel_test::is_log_line(log.text(), "add_uid_cert", SOURCE, c.message));
        EXPECT_EQ(sub.uid_count(), 0u);
        EXPECT_EQ(sub.sig_count(), 0u);
    }
}

TEST_F(KeySignTest, AddUidCertTakesTheTextOfAnInvalidUserID)
{
    qel::Key sec = secret();
    // The same text as the user ID the fixture's key was made with, so the later call offers a
    // real duplicate.
    const std::string text = "Alice <alice@example.org>";
    // The user ID is revoked by its own key and so no longer valid.
    SigSpec spec;
    spec.created = 2000;
    spec.reason_code = PGP_REVOCATION_NO_LONGER_VALID;
    // Signs on behalf of the key itself, which is what makes this a self-revocation. The material
    // is cloned so that the pair has its own object and sec keeps the one it signs with later.
    KeyPair self{sec.material()->clone(), pgp_key_pkt_t(sec.pkt(), true), sec.fp()};
    // The last argument is the index of the user ID the signature belongs to. Adding it is not
    // enough: the refresh that follows is what validates it and turns the user ID invalid.
    sec.add_sig(sign_cert(*ctx_, self, self.pub, sec.get_uid(0).pkt, spec, PGP_SIG_REV_CERT), 0);
    ASSERT_TRUE(sec.refresh_data(*ctx_));
    ASSERT_FALSE(sec.get_uid(0).valid);
    ASSERT_TRUE(sec.get_uid(0).revoked);

    sec.add_uid_cert(cert_of(text), PGP_HASH_SHA256, *ctx_);
    // Both entries now have the same text, the revoked one at 0 and the valid one at 1. The
    // duplicate check looks at validity and not at the text alone, which the next refusal confirms
    // from the other side.
    ASSERT_EQ(sec.uid_count(), 2u);
    EXPECT_EQ(sec.get_uid(1).str, text);
    EXPECT_TRUE(sec.get_uid(1).valid);
    EXPECT_FALSE(sec.get_uid(0).valid);
    // Now a valid one has the text.
    LogCapture log;
    EXPECT_EQ(thrown_code([&] { sec.add_uid_cert(cert_of(text), PGP_HASH_SHA256, *ctx_); }),
              QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(qel_test::is_log_line(log.text(), "add_uid_cert", SOURCE, "key already has this userid"));
}

TEST_F(KeySignTest, AddUidCertFailureLeavesBothKeys)
{
    struct Case {
        const char *                   name;
        std::function<void(qel::Key &)> setup;
        qel::CertParams                cert;
        const char *                   cause;
    };
    qel::CertParams huge = cert_of("Big <big@example.org>");
    // More than a hashed area can hold.
    huge.prefs.key_server = std::string(0x10000, 'k');
    // These calls get past the refusals above and fail while the certification is being made: one
    // key has no usable secret values, the other's subpackets do not fit.
    const std::vector<Case> cases = {
        {"locked key", [](qel::Key &key) { ASSERT_TRUE(key.lock()); },
         cert_of("Locked <locked@example.org>"), "Secret key is required."},
        {"hashed area too large", [](qel::Key &) {}, huge, "subpacket area too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::Key sec = secret();
        qel::Key pub(sec, true);
        ASSERT_TRUE(pub.refresh_data(*ctx_));
        c.setup(sec);
        KeyState before = state_of(sec);
        KeyState pubbefore = state_of(pub);
        LogCapture log;
        // Just the fact of failing is checked here and not the code. The log has to show both the
        // underlying cause and the line saying that certifying failed.
        EXPECT_NE(thrown_code([&] { sec.add_uid_cert(c.cert, PGP_HASH_SHA256, *ctx_, &pub); }),
                  QEL_SUCCESS);
        std::string text = log.text();
        EXPECT_TRUE(qel_test::contains(text, c.cause)) << text;
        EXPECT_TRUE(qel_test::contains(text, "] Failed to certify: ")) << text;
        // The snapshot covers the stored packets as well as the counts, so a user ID left behind
        // without its certification would show up on either copy.
        EXPECT_EQ(state_of(sec), before);
        EXPECT_EQ(state_of(pub), pubbefore);
    }
}

/* add_sub_binding */

TEST_F(KeySignTest, AddSubBinding)
{
    struct Case {
        const char *     name;
        pgp_pubkey_alg_t alg;
        uint8_t          flags;
        uint32_t         expiration;
        uint8_t          usage;   // what the subkey may do afterwards
        bool             backsig; // embedded primary-key binding expected
    };
    // With flags 0 the usage comes from the algorithm: ECDH gives encryption, EdDSA gives certify,
    // sign and authenticate. The back-signature follows from whether the subkey may sign, so the
    // EdDSA row with flags 0 expects one and the row limited to authentication does not.
    const std::vector<Case> cases = {
        {"encryption subkey, flags 0", PGP_PKA_ECDH, 0, 0, PGP_KF_ENCRYPT, false},
        {"encryption subkey with flags", PGP_PKA_ECDH, PGP_KF_ENCRYPT, 3600, PGP_KF_ENCRYPT, false},
        {"eddsa subkey, flags 0", PGP_PKA_EDDSA, 0, 0, PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_AUTH, true},
        {"eddsa subkey for signing", PGP_PKA_EDDSA, PGP_KF_SIGN, 7200, PGP_KF_SIGN, true},
        {"eddsa subkey for authentication", PGP_PKA_EDDSA, PGP_KF_AUTH, 0, PGP_KF_AUTH, false},
        {"ecdsa subkey for signing", PGP_PKA_ECDSA, PGP_KF_SIGN, 0, PGP_KF_SIGN, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::Key sec = secret();
        qel::Key pub(sec, true);
        ASSERT_TRUE(pub.refresh_data(*ctx_));
        qel::Key subsec = subkey(sec, c.alg);
        qel::Key subpub(subsec, true);
        qel::BindingParams binding;
        binding.flags = c.flags;
        binding.key_expiration = c.expiration;
        sec.add_sub_binding(subsec, subpub, binding, PGP_HASH_SHA256, *ctx_);

        for (qel::Key *key : {&subsec, &subpub}) {
            ASSERT_EQ(key->sig_count(), 1u);
            ASSERT_EQ(key->keysig_count(), 1u);
            const Signature &sig = key->get_keysig(0).sig;
            EXPECT_EQ(sig.type, PGP_SIG_SUBKEY);
            EXPECT_EQ(sig.version, PGP_V4);
            EXPECT_EQ(sig.palg, PGP_PKA_EDDSA);
            EXPECT_EQ(sig.creation(), NOW);
            EXPECT_EQ(sig.keyfp(), sec.fp());
            EXPECT_EQ(sig.keyid(), sec.keyid());
            // Zero means that the subpacket is left out, not that it is written with a zero value.
            // The getter returns 0 either way, so presence is checked separately, here and for the
            // expiration.
            EXPECT_EQ(sig.has_subpkt(static_cast<uint8_t>(sigsub::Type::KeyFlags)), c.flags != 0);
            EXPECT_EQ(sig.key_flags(), c.flags);
            EXPECT_EQ(sig.has_subpkt(static_cast<uint8_t>(sigsub::Type::KeyExpirationTime)),
                      c.expiration != 0);
            EXPECT_EQ(sig.key_expiration(), c.expiration);
            size_t emb = sig.find_subpkt(sigsub::Type::EmbeddedSignature, false);
            ASSERT_EQ(emb != Signature::npos, c.backsig);
            // Never hashed.
            EXPECT_EQ(sig.find_subpkt(sigsub::Type::EmbeddedSignature, true), Signature::npos);
            if (c.backsig) {
                // The index is good here because the assertion above ties it to c.backsig, and the
                // cast matches the subpacket type that was searched for.
                auto &esub = static_cast<const sigsub::EmbeddedSignature &>(sig.subpkts[emb]);
                const Signature &back = *esub.signature();
                EXPECT_EQ(back.type, PGP_SIG_PRIMARY);
                // The roles are reversed inside: the binding carries the primary's algorithm and
                // fingerprint, while the embedded signature carries the subkey's.
                EXPECT_EQ(back.palg, c.alg);
                EXPECT_EQ(back.keyfp(), subsec.fp());
                EXPECT_EQ(back.keyid(), subsec.keyid());
                EXPECT_EQ(back.creation(), NOW);
            }
        }
        // The library's own validation takes the binding, back-signature included.
        for (qel::Key *key : {&subsec, &subpub}) {
            // The binding was made by the primary, so validation is given the primary, and its
            // public copy is enough for the secret subkey as well as the public one.
            ASSERT_TRUE(key->refresh_data(&pub, *ctx_));
            EXPECT_TRUE(key->get_keysig(0).validity.valid());
            EXPECT_EQ(key->flags(), c.usage);
            EXPECT_EQ(key->expiration(), c.expiration);
        }
        // So does a record read back from the stored bytes.
        qel::Key fresh = qel_test::key_from_packet(qel_test::write_packet(subpub.pkt()));
        fresh.add_sig(subpub.get_keysig(0).sig);
        pub.link_subkey_fp(fresh);
        ASSERT_TRUE(fresh.refresh_data(&pub, *ctx_));
        EXPECT_TRUE(fresh.get_keysig(0).validity.valid());
        EXPECT_EQ(fresh.flags(), c.usage);
    }
}

TEST_F(KeySignTest, AddSubBindingFailures)
{
    // A subkey that would sign must sign the back-signature: locked, it cannot, and neither
    // copy gets the binding.
    qel::Key sec = secret();
    qel::Key subsec = subkey(sec, PGP_PKA_EDDSA);
    qel::Key subpub(subsec, true);
    ASSERT_TRUE(subsec.lock());
    {
        LogCapture log;
        EXPECT_NE(thrown_code([&] {
                      // Default parameters leave the flags at 0, which for an EdDSA subkey
                      // includes signing, so the back-signature is required and the lock gets in
                      // the way.
                      sec.add_sub_binding(subsec, subpub, qel::BindingParams{}, PGP_HASH_SHA256, *ctx_);
                  }),
                  QEL_SUCCESS);
        EXPECT_TRUE(qel_test::contains(log.text(), "Secret key is required."));
    }
    EXPECT_EQ(subsec.sig_count(), 0u);
    EXPECT_EQ(subpub.sig_count(), 0u);
    // An encryption subkey needs none of its own secret values.
    qel::BindingParams enc;
    enc.flags = PGP_KF_ENCRYPT;
    // The subkey is still locked. Its flags now rule out signing, so only the primary's secret
    // values are used and both copies get the binding.
    sec.add_sub_binding(subsec, subpub, enc, PGP_HASH_SHA256, *ctx_);
    EXPECT_EQ(subsec.sig_count(), 1u);
    EXPECT_EQ(subpub.sig_count(), 1u);

    // Only a primary key binds.
    qel::Key other = subkey(sec, PGP_PKA_ECDH);
    qel::Key otherpub(other, true);
    LogCapture log;
    EXPECT_EQ(thrown_code([&] {
                  // The caller is a subkey and also locked, yet the message must be about not
                  // being a primary key, so that check comes before anything is signed.
                  subsec.add_sub_binding(other, otherpub, enc, PGP_HASH_SHA256, *ctx_);
              }),
              QEL_ERROR_BAD_STATE);
    EXPECT_TRUE(qel_test::is_log_line(log.text(), "add_sub_binding", SOURCE,
                                      "must be called on primary key"));
    EXPECT_EQ(other.sig_count(), 0u);
}

/* The common fields, revocations, bindings */

TEST_F(KeySignTest, SignInitFields)
{
    const qel::Key eddsa = secret();
    const qel::Key ecdsa(gen_key_pkt(*ctx_, PGP_PKA_ECDSA, false, 1000));

    struct Case {
        const char *    name;
        // A reference to one of the two keys above, which therefore have to outlive the table.
        const qel::Key &key;
        pgp_version_t   version;
        pgp_hash_alg_t  hash;
        pgp_hash_alg_t  expected_hash;
        bool            keyid;
    };
    // The ECDSA rows show that the requested hash is a lower bound: SHA-1 is raised to SHA-256,
    // while SHA-384 is already enough and is kept.
    const std::vector<Case> cases = {
        {"version 4", eddsa, PGP_V4, PGP_HASH_SHA512, PGP_HASH_SHA512, true},
        {"version 5 by a version 4 key", eddsa, PGP_V5, PGP_HASH_SHA256, PGP_HASH_SHA256, false},
        {"hash raised to what the curve needs", ecdsa, PGP_V4, PGP_HASH_SHA1, PGP_HASH_SHA256, true},
        {"a larger hash stays", ecdsa, PGP_V4, PGP_HASH_SHA384, PGP_HASH_SHA384, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Signature sig;
        // Set before sign_init to show that it fills in the common fields and leaves the type to
        // the caller.
        sig.type = PGP_SIG_TEXT;
        c.key.sign_init(ctx_->rng, sig, c.hash, 123456, c.version);
        EXPECT_EQ(sig.version, c.version);
        EXPECT_EQ(sig.type, PGP_SIG_TEXT);
        EXPECT_EQ(sig.halg, c.expected_hash);
        EXPECT_EQ(sig.palg, c.key.alg());
        EXPECT_EQ(sig.creation(), 123456u);
        // The cast gives null both when the subpacket is absent and when it is of another class,
        // so the one assertion below covers both before fp is used.
        const auto *fp = dynamic_cast<const sigsub::IssuerFingerprint *>(
          sig.get_subpkt(sigsub::Type::IssuerFingerprint, true));
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->fp(), c.key.fp());
        // The version byte names the issuer key's version.
        EXPECT_EQ(fp->version(), c.key.version());
        EXPECT_EQ(sig.find_subpkt(sigsub::Type::IssuerKeyID, false) != Signature::npos, c.keyid);
        if (c.keyid) {
            EXPECT_EQ(sig.keyid(), c.key.keyid());
            // Not covered by the signature.
            EXPECT_EQ(sig.find_subpkt(sigsub::Type::IssuerKeyID, true), Signature::npos);
        }
        // Version 4 has the creation time, the issuer fingerprint and the issuer key ID, which
        // makes 3. Version 5 goes without the key ID, which makes 2. The exact count catches any
        // subpacket added unasked.
        EXPECT_EQ(sig.subpkts.size(), c.keyid ? 3u : 2u);
    }
}

TEST_F(KeySignTest, GenRevocation)
{
    qel::Key sec = secret();
    qel::Key pub(sec, true);
    ASSERT_TRUE(pub.refresh_data(*ctx_));
    qel::Key subsec = subkey(sec, PGP_PKA_ECDH);
    qel::Key subpub(subsec, true);
    qel::BindingParams enc;
    enc.flags = PGP_KF_ENCRYPT;
    sec.add_sub_binding(subsec, subpub, enc, PGP_HASH_SHA256, *ctx_);
    ASSERT_TRUE(subpub.refresh_data(&pub, *ctx_));
    ASSERT_FALSE(subpub.revoked());

    // The subkey, by its primary key.
    qel::Revocation retired;
    retired.code = PGP_REVOCATION_RETIRED;
    retired.reason = "replaced by a larger key";
    Signature subrev;
    // The packet passed in is the target, and it decides the type: a subkey's packet gives a
    // subkey revocation, and the key's own packet, further down, a key revocation.
    sec.gen_revocation(retired, PGP_HASH_SHA256, subpub.pkt(), subrev, *ctx_);
    EXPECT_EQ(subrev.type, PGP_SIG_REV_SUBKEY);
    EXPECT_EQ(subrev.version, PGP_V4);
    EXPECT_EQ(subrev.creation(), NOW);
    EXPECT_EQ(subrev.keyfp(), sec.fp());
    EXPECT_EQ(subrev.keyid(), sec.keyid());
    EXPECT_TRUE(subrev.has_subpkt(static_cast<uint8_t>(sigsub::Type::RevocationReason), true));
    // gen_revocation only fills the signature it is given. The target counts as revoked once the
    // signature is added to it and a refresh has validated it.
    subpub.add_sig(subrev);
    ASSERT_TRUE(subpub.refresh_data(&pub, *ctx_));
    EXPECT_TRUE(subpub.get_sig(subrev.get_id()).validity.valid());
    EXPECT_TRUE(subpub.revoked());
    EXPECT_EQ(subpub.revocation().code, PGP_REVOCATION_RETIRED);
    EXPECT_EQ(subpub.revocation().reason, retired.reason);

    // The primary key itself.
    qel::Revocation lost;
    lost.code = PGP_REVOCATION_COMPROMISED;
    lost.reason = "stolen laptop";
    Signature keyrev;
    sec.gen_revocation(lost, PGP_HASH_SHA512, pub.pkt(), keyrev, *ctx_);
    EXPECT_EQ(keyrev.type, PGP_SIG_REV_KEY);
    EXPECT_EQ(keyrev.halg, PGP_HASH_SHA512);
    EXPECT_EQ(keyrev.revocation_code(), PGP_REVOCATION_COMPROMISED);
    EXPECT_EQ(keyrev.revocation_reason(), lost.reason);
    pub.add_sig(keyrev);
    ASSERT_TRUE(pub.refresh_data(*ctx_));
    EXPECT_TRUE(pub.get_sig(keyrev.get_id()).validity.valid());
    EXPECT_TRUE(pub.revoked());
    EXPECT_EQ(pub.revocation().code, PGP_REVOCATION_COMPROMISED);
    EXPECT_EQ(pub.revocation().reason, lost.reason);

    // A revocation of a subkey made by the subkey's own key does not count: only the primary's
    // revokes it.
    qel::Key subsign = subkey(sec, PGP_PKA_EDDSA);
    qel::Key subsignpub(subsign, true);
    sec.add_sub_binding(subsign, subsignpub, qel::BindingParams{}, PGP_HASH_SHA256, *ctx_);
    Signature selfrev;
    // Making this signature is not refused. It is rejected only in validation, which logs that the
    // signer is wrong while the refresh itself still succeeds.
    subsign.gen_revocation(retired, PGP_HASH_SHA256, subsignpub.pkt(), selfrev, *ctx_);
    EXPECT_EQ(selfrev.type, PGP_SIG_REV_SUBKEY);
    subsignpub.add_sig(selfrev);
    {
        LogCapture log;
        ASSERT_TRUE(subsignpub.refresh_data(&pub, *ctx_));
        EXPECT_TRUE(qel_test::contains(log.text(), "Invalid subkey revocation's signer."));
    }
    // pub has been revoked by now, so this also shows that a subkey's own revoked state does not
    // take in that of its primary.
    EXPECT_FALSE(subsignpub.revoked());

    // Without its secret values a key revokes nothing.
    ASSERT_TRUE(sec.lock());
    Signature none;
    LogCapture log;
    EXPECT_NE(thrown_code([&] { sec.gen_revocation(lost, PGP_HASH_SHA256, pub.pkt(), none, *ctx_); }),
              QEL_SUCCESS);
    EXPECT_TRUE(qel_test::contains(log.text(), "Secret key is required."));
}

TEST_F(KeySignTest, SignSubkeyBinding)
{
    qel::Key sec = secret();
    qel::Key pub(sec, true);
    ASSERT_TRUE(pub.refresh_data(*ctx_));
    qel::Key ecdsa = subkey(sec, PGP_PKA_ECDSA);

    // The same binding with and without the back-signature: the embedded signature goes into
    // the unhashed area after the binding is complete, so it changes neither the signature nor
    // its ID (Ed25519 signs deterministically).
    auto start = [&] {
        Signature sig;
        // SHA-224 and a time 10 seconds back are picked to differ from what the back-signature
        // must end up with: SHA-256 for the ECDSA curve, and the context's time, NOW. Had it
        // simply copied the binding's fields, the checks below would fail.
        sec.sign_init(ctx_->rng, sig, PGP_HASH_SHA224, NOW - 10, PGP_V4);
        sig.type = PGP_SIG_SUBKEY;
        sig.set_key_flags(PGP_KF_SIGN);
        return sig;
    };
    Signature plain = start();
    sec.sign_subkey_binding(ecdsa, plain, *ctx_, false);
    // start() has fixed inputs, so both signatures begin with equal fields and the last argument
    // of sign_subkey_binding is the only difference between them.
    Signature with = start();
    sec.sign_subkey_binding(ecdsa, with, *ctx_, true);
    EXPECT_EQ(plain.find_subpkt(sigsub::Type::EmbeddedSignature, false), Signature::npos);
    EXPECT_EQ(with.get_id(), plain.get_id());
    EXPECT_EQ(with.material_buf, plain.material_buf);
    EXPECT_EQ(with.hashed_data, plain.hashed_data);
    // The written packets differ because the embedded signature is part of the unhashed area,
    // although the ID, the hashed data and the signature values are the same.
    EXPECT_NE(with.write(false), plain.write(false));

    auto *esub = dynamic_cast<const sigsub::EmbeddedSignature *>(
      with.get_subpkt(sigsub::Type::EmbeddedSignature, false));
    ASSERT_NE(esub, nullptr);
    const Signature &back = *esub->signature();
    EXPECT_EQ(back.type, PGP_SIG_PRIMARY);
    EXPECT_EQ(back.version, ecdsa.version());
    EXPECT_EQ(with.halg, PGP_HASH_SHA224);
    // The binding's hash as the subkey's curve needs it.
    EXPECT_EQ(back.halg, PGP_HASH_SHA256);
    EXPECT_EQ(back.palg, PGP_PKA_ECDSA);
    EXPECT_EQ(back.creation(), NOW);
    EXPECT_EQ(back.keyfp(), ecdsa.fp());
    EXPECT_EQ(back.keyid(), ecdsa.keyid());

    // Validation needs the back-signature of a signing subkey and checks it over both keys.
    for (bool backsig : {true, false}) {
        SCOPED_TRACE(backsig);
        qel::Key subpub(ecdsa, true);
        subpub.add_sig(backsig ? with : plain);
        qel::LogStop quiet;
        // The refresh succeeds in both rounds: a binding that does not validate is recorded in its
        // own validity and is not a failure of the refresh.
        ASSERT_TRUE(subpub.refresh_data(&pub, *ctx_));
        EXPECT_EQ(subpub.get_keysig(0).validity.valid(), backsig);
    }

    // Only a primary key makes subkey bindings.
    qel::Key other = subkey(sec, PGP_PKA_EDDSA);
    Signature wrong = start();
    // Here the refusal is a bad parameter, whereas add_sub_binding reports a bad state for the
    // same mistake.
    EXPECT_EQ(thrown_code([&] { ecdsa.sign_subkey_binding(other, wrong, *ctx_, true); }),
              QEL_ERROR_BAD_PARAMETERS);
}

TEST_F(KeySignTest, SignatureAtTheSubpacketLimit)
{
    // A direct-key signature carrying as many subpackets as a signature may: signed, stored,
    // read back and validated.
    qel::Key sec = secret();
    Signature sig;
    sec.sign_init(ctx_->rng, sig, PGP_HASH_SHA256, NOW, PGP_V4);
    sig.type = PGP_SIG_DIRECT;
    while (sig.subpkts.size() < PGP_MAX_SIG_SUBPKTS) {
        auto note = std::make_unique<sigsub::NotationData>();
        note->set_human_readable(true);
        note->set_name("n" + std::to_string(sig.subpkts.size()) + "@qel.test");
        note->set_value({'v'});
        sig.add_subpkt(std::move(note), false);
    }
    // An expiration would be one subpacket too many. The refusal must leave the signature as it
    // was, since it is signed next and the count read back has to equal the limit.
    EXPECT_EQ(thrown_code([&] { sig.set_key_expiration(100); }), QEL_ERROR_BAD_PARAMETERS);
    sec.sign_direct(sec.pkt(), sig, *ctx_);

    std::vector<Signature> back = qel_test::read_sigs(sig.write(true));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].subpkts.size(), size_t(PGP_MAX_SIG_SUBPKTS));
    qel::Key pub(sec, true);
    // The parsed signature is added and not the one that was signed, so validation depends on the
    // parser having kept everything the signature covers.
    pub.add_sig(back[0]);
    ASSERT_TRUE(pub.refresh_data(*ctx_));
    EXPECT_TRUE(pub.get_sig(back[0].get_id()).validity.valid());
}
