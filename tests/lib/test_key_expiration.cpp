// Changing the expiration of keys and subkeys: which self-signatures and bindings are issued
// anew and with what, what the keys derive from them afterwards, the weak-hash upgrade, the
// embedded primary-key binding of a signing subkey, a planted newer signature that does not
// validate, failures that must leave both keys as they were, and the relocking of protected keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/signatures.h"
#include "lib/key.h"
#include "lib/pass-provider.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-sig-hash.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"
#include "support/own_key_suite.h"
#include "support/test_util.h"

using namespace key_fixtures;
using qel_test::bytes;

namespace {

namespace sigsub = pgp::pkt::sigsub;

constexpr uint32_t KEY_TIME = 1600000000;
constexpr uint32_t NOW = 1700000000;
const std::string  PASSWORD = "expiry password";
const std::string  WEAK_HASH_WARNING =
  "Warning: Weak hash algorithm, authomatically upgrading to SHA256";

// Answers PASSWORD to the first `answers` requests, refuses the rest, and counts them.
struct Asker {
    int  answers = 1000;
    int  calls = 0;
    int  op = -1;

    static bool callback(const pgp_password_ctx_t *ctx, char *buf, size_t size, void *ud)
    {
        auto *self = static_cast<Asker *>(ud);
        self->calls++;
        self->op = ctx->op;
        if ((self->calls > self->answers) || (PASSWORD.size() + 1 > size)) {
            return false;
        }
        std::memcpy(buf, PASSWORD.c_str(), PASSWORD.size() + 1);
        return true;
    }
    pgp_password_provider_t provider() { return pgp_password_provider_t(callback, this); }
};

// A provider for operations that must not ask at all.
bool
never_asked(const pgp_password_ctx_t *, char *, size_t, void *)
{
    ADD_FAILURE() << "a password was asked";
    return false;
}

// Whether `out` has the diagnostic line `msg` written by `func` of this unit.
bool
wrote(const std::string &out, const std::string &func, const std::string &msg)
{
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        end = (end == std::string::npos) ? out.size() : end + 1;
        const std::string line = out.substr(start, end - start);
        if (qel_test::is_log_line(line, func, "src/lib/key_expiration", msg)) {
            return true;
        }
        start = end;
    }
    return false;
}

// How a test key's packet is kept.
enum class Form { Public, Secret, Protected };

// Hashed subpackets of `type`.
size_t
hashed_count(const pgp::pkt::Signature &sig, sigsub::Type type)
{
    size_t n = 0;
    for (const auto &sub : sig.subpkts) {
        n += sub->hashed() && (sub->raw_type() == static_cast<uint8_t>(type));
    }
    return n;
}

// What a key looks like from outside: its bytes, its signatures in order and whether it is
// locked.
struct Snapshot {
    bytes                   written;
    std::vector<pgp::SigID> sigs;
    bool                    locked;

    explicit Snapshot(const qel::Key &key)
        : written(qel_test::to_bytes(key.write_vec())),
          locked(key.is_secret() && key.is_locked())
    {
        for (size_t i = 0; i < key.sig_count(); i++) {
            sigs.push_back(key.get_sig(i).sigid);
        }
    }
    bool operator==(const Snapshot &) const = default;
};

class KeyExpiration : public OwnKeySuite {
  protected:
    static void SetUpTestSuite()
    {
        make_keys(NOW, KEY_TIME, 0);
        // The suite's subkey (Ed25519) is bound as a signing subkey; this one encrypts.
        enc_ = new KeyPair(make_key(*ctx_, true, KEY_TIME + 100, PGP_PKA_ECDH));
        signer_ = new qel::Key(primary_->sec(*ctx_));
    }
    static void TearDownTestSuite()
    {
        delete signer_;
        delete enc_;
        signer_ = nullptr;
        enc_ = nullptr;
        drop_keys();
    }
    void SetUp() override { ctx_->set_time(NOW); }

    static pgp_key_pkt_t packet(const KeyPair &kp, Form form)
    {
        switch (form) {
        case Form::Public:
            return kp.pub;
        case Form::Secret:
            return kp.sec(*ctx_);
        default:
            return kp.protected_sec(*ctx_, PASSWORD.c_str());
        }
    }

    // Self-signatures made with the library's own signing calls, with the preferences that a
    // re-issued signature must carry over.
    static void prepare(pgp::pkt::Signature &sig, pgp_hash_alg_t hash, uint32_t created,
                        uint32_t keyexp)
    {
        signer_->sign_init(ctx_->rng, sig, hash, created, PGP_V4);
        sig.set_key_flags(PGP_KF_CERTIFY | PGP_KF_SIGN);
        sig.set_preferred_symm_algs({PGP_SA_AES_256, PGP_SA_AES_128});
        if (keyexp) {
            sig.set_key_expiration(keyexp);
        }
    }
    static pgp::pkt::Signature self_cert(const pgp_userid_pkt_t &uid, uint32_t created,
                                         uint32_t keyexp = 0, pgp_hash_alg_t hash = PGP_HASH_SHA256)
    {
        pgp::pkt::Signature sig;
        prepare(sig, hash, created, keyexp);
        sig.type = PGP_CERT_POSITIVE;
        signer_->sign_cert(primary_->pub, uid, sig, *ctx_);
        return sig;
    }
    static pgp::pkt::Signature self_direct(uint32_t created, uint32_t keyexp = 0,
                                           pgp_hash_alg_t hash = PGP_HASH_SHA256)
    {
        pgp::pkt::Signature sig;
        prepare(sig, hash, created, keyexp);
        sig.type = PGP_SIG_DIRECT;
        signer_->sign_direct(primary_->pub, sig, *ctx_);
        return sig;
    }
    // A version 3 self-certification, as keys from old programs carry: it has no room for a
    // key-expiration subpacket.
    static pgp::pkt::Signature v3_cert(const pgp_userid_pkt_t &uid, uint32_t created)
    {
        pgp::pkt::Signature sig;
        sig.version = PGP_V3;
        sig.type = PGP_CERT_POSITIVE;
        sig.palg = primary_->pub.alg;
        sig.halg = PGP_HASH_SHA256;
        sig.creation_time = created;
        sig.signer = primary_->fp.keyid();
        sig.fill_hashed_data();
        auto hash = signature_hash_certification(sig, primary_->pub, uid);
        signature_calculate(sig, *primary_->secret, *hash, *ctx_);
        return sig;
    }
    // `genuine` claimed anew later with other preferences, its signature left as it was: a
    // copy that somebody planted, which does not validate.
    static pgp::pkt::Signature planted(const pgp::pkt::Signature &genuine)
    {
        pgp::pkt::Signature sig(genuine);
        sig.set_creation(genuine.creation() + 1000);
        sig.set_preferred_symm_algs({PGP_SA_TRIPLEDES});
        sig.set_key_flags(PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_ENCRYPT_COMMS);
        sig.fill_hashed_data();
        return sig;
    }

    // The primary key: a direct-key signature, "Alice" with an older and a newer
    // certification, "Alice at work" with one; all with key expiration `keyexp`.
    static pgp_transferable_key_t tkey(uint32_t keyexp = 0, pgp_hash_alg_t hash = PGP_HASH_SHA256)
    {
        pgp_transferable_key_t xfer;
        xfer.key = primary_->pub;
        xfer.signatures.push_back(self_direct(KEY_TIME + 10, keyexp, hash));
        pgp_transferable_userid_t alice;
        alice.uid = make_uid("Alice <alice@qel.test>");
        alice.signatures.push_back(self_cert(alice.uid, KEY_TIME + 10, keyexp, hash));
        alice.signatures.push_back(self_cert(alice.uid, KEY_TIME + 20, keyexp, hash));
        pgp_transferable_userid_t work;
        work.uid = make_uid("Alice at work <alice@work.qel.test>");
        work.signatures.push_back(self_cert(work.uid, KEY_TIME + 15, keyexp, hash));
        xfer.userids.push_back(std::move(alice));
        xfer.userids.push_back(std::move(work));
        return xfer;
    }
    static qel::Key record(pgp_transferable_key_t xfer, Form form)
    {
        xfer.key = packet(*primary_, form);
        return qel::Key(xfer);
    }

    // The subkey `kp` bound with `flags` (and a back-signature when it signs) and key
    // expiration `keyexp`.
    static pgp_transferable_subkey_t tsub(const KeyPair &kp, uint8_t flags, uint32_t keyexp = 0)
    {
        SigSpec spec;
        spec.created = KEY_TIME + 200;
        spec.key_flags = flags;
        spec.key_expiration = keyexp;
        pgp_transferable_subkey_t xs;
        xs.subkey = kp.pub;
        xs.signatures.push_back(
          sign_binding(*ctx_, *primary_, primary_->pub, kp, spec, flags & PGP_KF_SIGN));
        return xs;
    }
    static qel::Key sub_record(pgp_transferable_subkey_t xs, const KeyPair &kp, Form form,
                               qel::Key &primary)
    {
        xs.subkey = packet(kp, form);
        return qel::Key(xs, &primary);
    }

    // The re-issued signature at `idx` must be a fresh, valid self-signature with key expiration
    // `expiry` that keeps what `old` said.
    static void expect_reissued(const qel::Signature &now, const pgp::pkt::Signature &old,
                                uint32_t expiry)
    {
        EXPECT_NE(now.sigid, old.get_id());
        EXPECT_EQ(now.sig.type, old.type);
        EXPECT_EQ(now.sig.creation(), NOW);
        EXPECT_EQ(now.sig.key_expiration(), expiry);
        EXPECT_EQ(hashed_count(now.sig, sigsub::Type::KeyExpirationTime), expiry ? 1u : 0u);
        EXPECT_EQ(now.sig.preferred_symm_algs(), old.preferred_symm_algs());
        EXPECT_EQ(now.sig.key_flags(), old.key_flags());
        EXPECT_TRUE(now.validity.valid());
    }

    inline static KeyPair * enc_ = nullptr;
    inline static qel::Key *signer_ = nullptr;
};

TEST_F(KeyExpiration, UpdateCopiesTheSignatureWithNewExpiryAndCreation)
{
    pgp::pkt::Signature src = self_cert(make_uid("Alice <alice@qel.test>"), KEY_TIME + 10, 100);
    auto unhashed = std::make_unique<sigsub::KeyExpirationTime>(false, false);
    unhashed->set_time(200);
    src.add_subpkt(std::move(unhashed), false);
    src.set_embedded_sig(self_direct(KEY_TIME + 5));

    struct Case {
        const char *name;
        uint32_t    expiry;
        uint32_t    hashed; // hashed key-expiration subpackets afterwards
    };
    const Case cases[] = {
      {"new expiry replaces the hashed one", 3600, 1},
      {"zero removes the hashed one only", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::pkt::Signature dst;
        ASSERT_TRUE(qel::update_sig_expiration(&dst, &src, NOW + 5, c.expiry, *ctx_));
        EXPECT_EQ(dst.key_expiration(), c.expiry);
        EXPECT_EQ(hashed_count(dst, sigsub::Type::KeyExpirationTime), c.hashed);
        // The hashed ones come first: the next one is the unhashed one.
        size_t unh = dst.find_subpkt(sigsub::Type::KeyExpirationTime, false, c.hashed);
        ASSERT_NE(unh, pgp::pkt::Signature::npos);
        EXPECT_FALSE(dst.subpkts[unh].hashed());
        EXPECT_EQ(dynamic_cast<const sigsub::KeyExpirationTime &>(dst.subpkts[unh]).time(), 200u);
        EXPECT_EQ(dst.creation(), NOW + 5);
        EXPECT_EQ(dst.preferred_symm_algs(), src.preferred_symm_algs());
        size_t emb = dst.find_subpkt(sigsub::Type::EmbeddedSignature, false);
        ASSERT_NE(emb, pgp::pkt::Signature::npos);
        EXPECT_EQ(dst.subpkts[emb].data(),
                  src.subpkts[src.find_subpkt(sigsub::Type::EmbeddedSignature, false)].data());
        // Not signed here: the source's signature values are still in place.
        EXPECT_EQ(dst.material_buf, src.material_buf);
        EXPECT_EQ(dst.halg, PGP_HASH_SHA256);
    }

    // A version 3 signature has no subpackets to hold an expiry.
    pgp::pkt::Signature v3 = v3_cert(make_uid("Alice <alice@qel.test>"), KEY_TIME + 10);
    pgp::pkt::Signature dst;
    std::string         out = qel_test::logged(
      [&] { EXPECT_FALSE(qel::update_sig_expiration(&dst, &v3, NOW, 3600, *ctx_)); });
    EXPECT_TRUE(wrote(out, "update_sig_expiration", "version")) << out;
}

TEST_F(KeyExpiration, NewExpiryReissuesNewestSelfSignatures)
{
    const uint32_t long_life = NOW - KEY_TIME + 86400;
    struct Case {
        const char *name;
        Form        secform;  // the secret key's packet
        bool        separate; // a public key and a secret key, else one secret key
        uint32_t    before;   // key expiration of the key's signatures at the start
        uint32_t    expiry;
        bool        expired; // after revalidation
    };
    const Case cases[] = {
      {"one key, expiry in the past", Form::Secret, false, 0, 3600, true},
      {"one protected key, expiry ahead", Form::Protected, false, 0, long_life, false},
      {"public and secret key", Form::Protected, true, 0, 3600, true},
      {"expired key made endless", Form::Secret, false, 3600, 0, false},
      {"expired public key made endless", Form::Protected, true, 3600, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pgp_transferable_key_t xfer = tkey(c.before);
        qel::KeyStore                store("", *ctx_);
        qel::Key *                   sec = store.add_key(record(xfer, c.secform));
        ASSERT_TRUE(sec);
        qel::KeyStore pubstore("", *ctx_);
        qel::Key *    key = c.separate ? pubstore.add_key(record(xfer, Form::Public)) : sec;
        ASSERT_TRUE(key);
        EXPECT_EQ(key->expired(), c.before != 0);
        const std::vector<pgp::SigID> older = uid_order(*key, 0);

        Asker asker;
        ASSERT_TRUE(qel::pgp_key_set_expiration(key, sec, c.expiry, asker.provider(), *ctx_));
        EXPECT_EQ(asker.calls, c.secform == Form::Protected ? 1 : 0);
        if (asker.calls) {
            EXPECT_EQ(asker.op, PGP_OP_UNLOCK);
        }
        EXPECT_EQ(sec->is_locked(), c.secform == Form::Protected);

        for (qel::Key *k : {key, sec}) {
            // The direct-key signature, the newest certification of each user ID; the older
            // certification of "Alice" stays, and every signature keeps its place.
            ASSERT_EQ(k->sig_count(), 4u);
            expect_reissued(k->get_sig(0), xfer.signatures[0], c.expiry);
            EXPECT_EQ(k->get_sig(1).sigid, older[0]);
            expect_reissued(k->get_sig(2), xfer.userids[0].signatures[1], c.expiry);
            expect_reissued(k->get_sig(3), xfer.userids[1].signatures[0], c.expiry);
            EXPECT_EQ(k->get_sig(2).uid, 0u);
            EXPECT_EQ(k->get_sig(3).uid, 1u);
            EXPECT_EQ(k->expiration(), c.expiry);
            EXPECT_EQ(k->valid_till(),
                      c.expiry ? uint64_t(KEY_TIME) + c.expiry : UINT64_MAX);
        }
        EXPECT_EQ(Snapshot(*key).sigs, Snapshot(*sec).sigs);

        key->revalidate(c.separate ? pubstore : store);
        EXPECT_EQ(key->expired(), c.expired);
        EXPECT_EQ(key->valid(), !c.expired);
    }
}

TEST_F(KeyExpiration, ZeroOnKeyWithoutExpiryChangesNothing)
{
    const pgp_transferable_key_t xfer = tkey();
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "public and secret key" : "one key");
        qel::Key  sec = record(xfer, Form::Protected);
        qel::Key  pub = record(xfer, Form::Public);
        qel::Key *key = separate ? &pub : &sec;
        const Snapshot keybefore(*key);
        const Snapshot secbefore(sec);

        pgp_password_provider_t prov(never_asked, nullptr);
        EXPECT_TRUE(qel::pgp_key_set_expiration(key, &sec, 0, prov, *ctx_));
        EXPECT_EQ(Snapshot(*key), keybefore);
        EXPECT_EQ(Snapshot(sec), secbefore);
        EXPECT_TRUE(sec.is_locked());
    }

    // The same for a subkey whose binding states no expiry.
    qel::Key       primsec = record(xfer, Form::Protected);
    qel::Key       sub = sub_record(tsub(*sub_, PGP_KF_SIGN), *sub_, Form::Protected, primsec);
    const Snapshot before(sub);
    pgp_password_provider_t prov(never_asked, nullptr);
    EXPECT_TRUE(qel::pgp_subkey_set_expiration(&sub, &primsec, &sub, 0, prov, *ctx_));
    EXPECT_EQ(Snapshot(sub), before);
}

TEST_F(KeyExpiration, WeakHashIsUpgraded)
{
    struct Case {
        const char *   name;
        pgp_hash_alg_t hash;
        bool           trust_sha1; // SHA-1 rules taken out of the profile
        pgp_hash_alg_t want;
        bool           warned;
    };
    const Case cases[] = {
      {"SHA-1 rated weak now", PGP_HASH_SHA1, false, PGP_HASH_SHA256, true},
      {"SHA-1 trusted by the profile", PGP_HASH_SHA1, true, PGP_HASH_SHA1, false},
      {"SHA-512 stays", PGP_HASH_SHA512, false, PGP_HASH_SHA512, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A context of its own, so that the suite's profile stays as it is.
        qel::SecurityContext ctx;
        ctx.set_time(NOW);
        if (c.trust_sha1) {
            ctx.profile.clear_rules(qel::FeatureType::Hash, PGP_HASH_SHA1);
        }
        qel::Key key = record(tkey(0, c.hash), Form::Secret);
        // SHA-1 self-signatures made before trust in them ended are valid.
        key.validate_self_signatures(ctx);
        ASSERT_TRUE(key.get_sig(0).validity.valid());

        Asker       asker;
        std::string out = qel_test::logged([&] {
            EXPECT_TRUE(qel::pgp_key_set_expiration(&key, &key, 3600, asker.provider(), ctx));
        });
        EXPECT_EQ(wrote(out, "update_sig_expiration", WEAK_HASH_WARNING), c.warned) << out;
        for (size_t idx : {0u, 2u, 3u}) {
            const qel::Signature &sig = key.get_sig(idx);
            EXPECT_EQ(sig.sig.halg, c.want);
            EXPECT_EQ(sig.sig.key_expiration(), 3600u);
            EXPECT_TRUE(sig.validity.valid());
        }
        EXPECT_EQ(key.get_sig(1).sig.halg, c.hash);
    }
}

TEST_F(KeyExpiration, SubkeyBindingIsReissued)
{
    const pgp_transferable_key_t xfer = tkey();
    struct Case {
        const char *   name;
        const KeyPair *kp;
        uint8_t        flags;
        bool           separate; // public subkey and secret subkey
        int            asked;    // passwords: the primary key's, and the subkey's when it signs
    };
    const Case cases[] = {
      {"signing subkey", sub_, PGP_KF_SIGN, false, 2},
      {"signing subkey, public copy", sub_, PGP_KF_SIGN, true, 2},
      {"encryption subkey", enc_, PGP_KF_ENCRYPT, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pgp_transferable_subkey_t xs = tsub(*c.kp, c.flags);
        qel::KeyStore                   store("", *ctx_);
        qel::Key *primsec = store.add_key(record(xfer, Form::Protected));
        ASSERT_TRUE(primsec);
        qel::Key *secsub = store.add_key(sub_record(xs, *c.kp, Form::Protected, *primsec));
        ASSERT_TRUE(secsub);
        qel::Key  pubsub = sub_record(xs, *c.kp, Form::Public, *primsec);
        qel::Key *sub = c.separate ? &pubsub : secsub;
        const Snapshot primbefore(*primsec);

        Asker asker;
        ASSERT_TRUE(
          qel::pgp_subkey_set_expiration(sub, primsec, secsub, 3600, asker.provider(), *ctx_));
        EXPECT_EQ(asker.calls, c.asked);
        EXPECT_TRUE(primsec->is_locked());
        EXPECT_TRUE(secsub->is_locked());
        EXPECT_EQ(Snapshot(*primsec), primbefore);

        const pgp::pkt::Signature &old = xs.signatures[0];
        for (qel::Key *k : {sub, secsub}) {
            ASSERT_EQ(k->sig_count(), 1u);
            const qel::Signature &now = k->get_sig(0);
            expect_reissued(now, old, 3600);
            EXPECT_EQ(k->expiration(), 3600u);
            // Checked once more from scratch by the primary key.
            qel::Signature check(now.sig);
            primsec->validate_sig(*k, check, *ctx_);
            EXPECT_TRUE(check.validity.valid());

            size_t oldemb = old.find_subpkt(sigsub::Type::EmbeddedSignature, false);
            size_t newemb = now.sig.find_subpkt(sigsub::Type::EmbeddedSignature, false);
            if (!(c.flags & PGP_KF_SIGN)) {
                EXPECT_EQ(newemb, pgp::pkt::Signature::npos);
                continue;
            }
            ASSERT_NE(oldemb, pgp::pkt::Signature::npos);
            ASSERT_NE(newemb, pgp::pkt::Signature::npos);
            EXPECT_EQ(now.sig.subpkts[newemb].data(), old.subpkts[oldemb].data());
            auto *back = dynamic_cast<const sigsub::EmbeddedSignature &>(now.sig.subpkts[newemb])
                           .signature();
            ASSERT_TRUE(back);
            EXPECT_EQ(back->creation(), KEY_TIME + 200);
        }
    }
}

// An imported copy of the key may carry newer self-signatures that nobody with the secret key
// made. Re-issuing one of them would sign its contents with the owner's key.
TEST_F(KeyExpiration, PlantedSignatureIsNotReissued)
{
    const pgp_transferable_key_t    xfer = tkey();
    const pgp_transferable_subkey_t xs = tsub(*sub_, PGP_KF_SIGN);
    struct Case {
        const char *name;
        bool        subkey;
        bool        validated; // the keys went through a key store before the fake arrived
        size_t      uid;       // PGP_UID_NONE: direct-key signature
    };
    const Case cases[] = {
      {"direct-key signature", false, false, qel::PGP_UID_NONE},
      {"certification", false, false, 1},
      {"certification, stored key", false, true, 0},
      {"subkey binding", true, false, qel::PGP_UID_NONE},
      {"subkey binding, stored key", true, true, qel::PGP_UID_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::KeyStore store("", *ctx_);
        qel::Key      primsec = record(xfer, Form::Secret);
        qel::Key      pub = record(xfer, Form::Public);
        qel::Key      secsub = sub_record(xs, *sub_, Form::Secret, primsec);
        qel::Key      pubsub = sub_record(xs, *sub_, Form::Public, pub);
        qel::Key *    key = &pub;
        qel::Key *    sub = &pubsub;
        if (c.validated) {
            key = store.add_key(pub);
            ASSERT_TRUE(key);
            sub = store.add_key(pubsub);
            ASSERT_TRUE(sub);
            ASSERT_TRUE(key->valid());
        }

        const pgp::pkt::Signature &genuine =
          c.subkey ? xs.signatures[0] :
                     (c.uid == qel::PGP_UID_NONE ? xfer.signatures[0] :
                                                   xfer.userids[c.uid].signatures.back());
        const pgp::pkt::Signature fake = planted(genuine);
        const pgp::SigID          fakeid = fake.get_id();
        qel::Key *                target = c.subkey ? sub : key;
        target->add_sig(fake, c.uid);

        Asker asker;
        if (c.subkey) {
            ASSERT_TRUE(qel::pgp_subkey_set_expiration(sub, &primsec, &secsub, 3600,
                                                       asker.provider(), *ctx_));
        } else {
            ASSERT_TRUE(qel::pgp_key_set_expiration(key, &primsec, 3600, asker.provider(), *ctx_));
        }

        // The fake is still there as it came, not valid; the genuine one was re-issued.
        ASSERT_TRUE(target->has_sig(fakeid));
        EXPECT_FALSE(target->get_sig(fakeid).validity.valid());
        EXPECT_FALSE(target->has_sig(genuine.get_id()));
        size_t reissued = 0;
        for (size_t i = 0; i < target->sig_count(); i++) {
            const qel::Signature &sig = target->get_sig(i);
            if (sig.sigid == fakeid) {
                continue;
            }
            // Nothing the owner's key signed says what the fake said.
            EXPECT_NE(sig.sig.preferred_symm_algs(), fake.preferred_symm_algs());
            if ((sig.sig.type == genuine.type) && (sig.uid == c.uid) &&
                (sig.sig.creation() == NOW)) {
                expect_reissued(sig, genuine, 3600);
                reissued++;
            }
        }
        EXPECT_EQ(reissued, 1u);
        EXPECT_EQ(target->expiration(), 3600u);
    }
}

// A failure on the way must leave both keys exactly as they were, also after some signatures
// were already issued anew.
TEST_F(KeyExpiration, FailureLeavesKeysAsTheyWere)
{
    pgp_transferable_key_t mixed = tkey();
    // "Alice at work" is certified by an old version 3 signature only, which cannot hold an
    // expiry: the direct-key signature and "Alice" are done before it fails.
    mixed.userids[1].signatures = {v3_cert(mixed.userids[1].uid, KEY_TIME + 30)};
    const pgp_transferable_key_t    plain = tkey();
    const pgp_transferable_subkey_t xs = tsub(*sub_, PGP_KF_SIGN);

    struct Case {
        const char *                  name;
        const pgp_transferable_key_t *xfer;
        Form                          secform;
        bool                          separate;
        bool                          subkey;
        int                           answers; // password requests answered
        int                           asked;
        const char *                  func;
        std::string                   diag;
    };
    const Case cases[] = {
      {"password refused", &plain, Form::Protected, true, false, 0, 1,
       "pgp_key_set_expiration", "Failed to unlock secret key"},
      {"version 3 certification, one key", &mixed, Form::Secret, false, false, 1000, 0,
       "update_sig_expiration", "version"},
      {"version 3 certification, two keys", &mixed, Form::Protected, true, false, 1000, 1,
       "update_sig_expiration", "version"},
      {"public key as the secret key", &plain, Form::Public, false, false, 1000, 0,
       "pgp_key_set_expiration", "failed to calculate or add signature: qel_exception"},
      {"subkey: primary password refused", &plain, Form::Protected, true, true, 0, 1,
       "pgp_subkey_set_expiration", "Failed to unlock primary key"},
      {"subkey: subkey password refused", &plain, Form::Protected, false, true, 1, 2,
       "pgp_subkey_set_expiration", "Failed to unlock subkey"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::Key  sec = record(*c.xfer, c.secform);
        qel::Key  pub = record(*c.xfer, Form::Public);
        qel::Key  secsub = sub_record(xs, *sub_, c.secform, sec);
        qel::Key  pubsub = sub_record(xs, *sub_, Form::Public, pub);
        // The subkey's usage, which decides whether its password is needed, as a key store
        // would have worked it out.
        ASSERT_TRUE(secsub.refresh_data(&sec, *ctx_));
        qel::Key *key = c.subkey ? (c.separate ? &pubsub : &secsub) : (c.separate ? &pub : &sec);
        qel::Key *seckey = c.subkey ? &secsub : &sec;
        const Snapshot keybefore(*key);
        const Snapshot secbefore(*seckey);
        const Snapshot primbefore(sec);

        Asker asker;
        asker.answers = c.answers;
        std::string out = qel_test::logged([&] {
            bool ok = c.subkey ? qel::pgp_subkey_set_expiration(key, &sec, &secsub, 3600,
                                                                asker.provider(), *ctx_) :
                                 qel::pgp_key_set_expiration(key, &sec, 3600,
                                                             asker.provider(), *ctx_);
            EXPECT_FALSE(ok);
        });
        EXPECT_TRUE(wrote(out, c.func, c.diag)) << out;
        EXPECT_EQ(asker.calls, c.asked);
        EXPECT_EQ(Snapshot(*key), keybefore);
        EXPECT_EQ(Snapshot(*seckey), secbefore);
        EXPECT_EQ(Snapshot(sec), primbefore);
        EXPECT_EQ(key->expiration(), 0u);
    }
}

TEST_F(KeyExpiration, RefusedWithoutSomethingToReissue)
{
    const pgp_transferable_key_t xfer = tkey();
    // Every self-signature of the copy is fake.
    pgp_transferable_key_t fakes = xfer;
    fakes.signatures = {planted(xfer.signatures[0])};
    for (auto &uid : fakes.userids) {
        for (auto &sig : uid.signatures) {
            sig = planted(sig);
        }
    }
    pgp_transferable_subkey_t fakesub = tsub(*sub_, PGP_KF_SIGN);
    fakesub.signatures[0] = planted(fakesub.signatures[0]);

    qel::Key                sec = record(xfer, Form::Secret);
    qel::Key                pub = record(fakes, Form::Public);
    qel::Key                sub = sub_record(fakesub, *sub_, Form::Public, pub);
    pgp_password_provider_t prov(never_asked, nullptr);
    auto set_key = [&](qel::Key *key) {
        return [&, key] { return qel::pgp_key_set_expiration(key, &sec, 3600, prov, *ctx_); };
    };
    auto set_sub = [&](qel::Key *key, qel::Key *secsub) {
        return [&, key, secsub] {
            return qel::pgp_subkey_set_expiration(key, &sec, secsub, 3600, prov, *ctx_);
        };
    };
    struct Case {
        const char *          name;
        std::function<bool()> call;
        const char *          func;
        std::string           diag;
    };
    const Case cases[] = {
      {"no valid self-signature", set_key(&pub), "pgp_key_set_expiration",
       "No valid self-signature(s)"},
      {"no valid binding", set_sub(&sub, &sub), "pgp_subkey_set_expiration",
       "No valid subkey binding"},
      {"subkey as primary key", set_key(&sub), "pgp_key_set_expiration", "Not a primary key"},
      {"primary key as subkey", set_sub(&pub, &sec), "pgp_subkey_set_expiration", "Not a subkey"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before(pub);
        const Snapshot subbefore(sub);
        bool           ok = true;
        std::string    out = qel_test::logged([&] { ok = c.call(); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(wrote(out, c.func, c.diag)) << out;
        EXPECT_EQ(Snapshot(pub), before);
        EXPECT_EQ(Snapshot(sub), subbefore);
    }
}

} // namespace
