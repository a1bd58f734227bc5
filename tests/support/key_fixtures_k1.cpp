/*
 * Generates Ed25519 key pairs and signs keys and user IDs with them through the library's own
 * hashing and signing calls. A pair from make_key keeps its secret material apart from its public
 * packet: the material signs, while the packet is what gets hashed and names the algorithm. The
 * signing functions share one path, in which start_sig turns a SigSpec into a signature with its
 * hashed bytes fixed, a hash is taken over the signed packets, and signature_calculate completes
 * it. Failures in key generation and in writing secret packets are thrown as std::runtime_error.
 */
#include "support/key_fixtures_k1.h"

#include <stdexcept>

#include "lib/crypto/signatures.h"
#include "lib/key_params.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-sig-hash.h"

namespace k1_fixture {

namespace {

// The exception text is just the name of the failed step, so each caller passes a different one.
void
check(bool ok, const char *what)
{
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// Builds the unsigned signature. The algorithm and issuer fields come from the signer's public
// packet and fingerprint, so they match the material that signs later.
pgp::pkt::Signature
start_sig(const KeyPair &signer, pgp_sig_type_t type, const SigSpec &spec)
{
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    sig.type = type;
    sig.palg = signer.pub.alg;
    sig.halg = PGP_HASH_SHA256;
    // Set unconditionally, unlike the optional fields below: a spec left at its defaults gives a
    // signature dated 0.
    sig.set_creation(spec.created);
    if (spec.issuer_fp) {
        sig.set_keyfp(signer.fp);
    }
    if (spec.issuer_keyid) {
        sig.set_keyid(signer.fp.keyid());
    }
    // Counted in seconds from the key's creation, not an absolute time: a key created at 1000 with
    // 500 here expires at 1500.
    if (spec.key_expiration) {
        sig.set_key_expiration(spec.key_expiration);
    }
    if (spec.sig_expiration) {
        sig.set_expiration(spec.sig_expiration);
    }
    if (spec.key_flags) {
        sig.set_key_flags(spec.key_flags);
    }
    if (spec.primary_uid) {
        sig.set_primary_uid(true);
    }
    // The revoker is recorded as an EdDSA key, which fits the pairs made by make_key.
    if (spec.revoker) {
        sig.set_revoker(PGP_PKA_EDDSA, *spec.revoker);
    }
    // Tested as an optional rather than against zero, because code 0 (no reason given) is a valid
    // reason to write. Text in spec.reason without a code is ignored.
    if (spec.reason_code) {
        sig.set_revocation_reason(*spec.reason_code, spec.reason);
    }
    if (spec.critical_notation) {
        // The name and value are set through the derived type first; the pointer is then handed
        // over as the base type, and the signature takes ownership.
        auto note = std::make_unique<pgp::pkt::sigsub::NotationData>(true, true);
        note->set_human_readable(true);
        note->set_name("test@qel.test");
        note->set_value({'x'});
        std::unique_ptr<pgp::pkt::sigsub::Raw> raw = std::move(note);
        sig.add_subpkt(std::move(raw), false);
    }
    // Has to come after the setters above: it fixes the bytes the signature will cover, so a field
    // meant to be signed cannot be added by the callers afterwards.
    sig.fill_hashed_data();
    return sig;
}

} // namespace

// Copies of the returned pair share one secret material through the shared pointer.
KeyPair
make_key(qel::SecurityContext &ctx, bool subkey, uint32_t created)
{
    KeyPair kp;
    std::unique_ptr<pgp::KeyMaterial> mat = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
    pgp::ECCKeyParams                 params(PGP_CURVE_ED25519);
    check(mat && mat->generate(ctx, params), "key generation");
    kp.secret = std::move(mat);
    kp.pub.tag = subkey ? PGP_PKT_PUBLIC_SUBKEY : PGP_PKT_PUBLIC_KEY;
    kp.pub.version = PGP_V4;
    kp.pub.creation_time = created;
    kp.pub.alg = PGP_PKA_EDDSA;
    // The public packet gets its own clone, so clearing the secret values there leaves kp.secret
    // able to sign.
    kp.pub.material = kp.secret->clone();
    kp.pub.material->clear_secret();
    kp.pub.fill_hashed_data();
    // Taken last, because a version 4 fingerprint covers the version, creation time, algorithm and
    // public material set above.
    kp.fp = pgp::Fingerprint(kp.pub);
    return kp;
}

pgp_key_pkt_t
KeyPair::sec(qel::SecurityContext &ctx) const
{
    // Starts from the public packet and puts in a clone of the full material, so changes to the
    // result do not reach the pair.
    pgp_key_pkt_t key(pub);
    key.tag = (pub.tag == PGP_PKT_PUBLIC_KEY) ? PGP_PKT_SECRET_KEY : PGP_PKT_SECRET_SUBKEY;
    key.material = secret->clone();
    key.sec_protection = {};
    check(encrypt_secret_key(&key, nullptr, ctx.rng) == QEL_SUCCESS, "secret packet");
    return key;
}

pgp_key_pkt_t
KeyPair::protected_sec(qel::SecurityContext &ctx, const char *password) const
{
    pgp_key_pkt_t key(pub);
    key.tag = (pub.tag == PGP_PKT_PUBLIC_KEY) ? PGP_PKT_SECRET_KEY : PGP_PKT_SECRET_SUBKEY;
    key.material = secret->clone();
    key.sec_protection = {};
    key.sec_protection.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    key.sec_protection.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    key.sec_protection.s2k.hash_alg = PGP_HASH_SHA256;
    // The count is stored as one coded octet and means octets hashed, not rounds: 65536 is 16 <<
    // 12, which the OpenPGP coding writes as 0x60.
    key.sec_protection.s2k.iterations = pgp_s2k_encode_iterations(65536);
    key.sec_protection.symm_alg = PGP_SA_AES_256;
    key.sec_protection.cipher_mode = PGP_CIPHER_MODE_CFB;
    check(encrypt_secret_key(&key, password, ctx.rng) == QEL_SUCCESS, "protected packet");
    // The protection fields went into sec_protection; the packet is locked now.
    return key;
}

pgp_userid_pkt_t
make_uid(const std::string &text, pgp_pkt_type_t tag)
{
    pgp_userid_pkt_t uid;
    uid.tag = tag;
    uid.uid.assign(text.begin(), text.end());
    return uid;
}

// Whether this is a self-certification or a third party's depends only on the arguments: make_xfer
// passes the same key as signer and as key.
pgp::pkt::Signature
sign_cert(qel::SecurityContext &  ctx,
          const KeyPair &         signer,
          const pgp_key_pkt_t &   key,
          const pgp_userid_pkt_t &uid,
          const SigSpec &         spec,
          pgp_sig_type_t          type)
{
    pgp::pkt::Signature sig = start_sig(signer, type, spec);
    auto                hash = signature_hash_certification(sig, key, uid);
    signature_calculate(sig, *signer.secret, *hash, ctx);
    return sig;
}

pgp::pkt::Signature
sign_direct(qel::SecurityContext &ctx,
            const KeyPair &       signer,
            const pgp_key_pkt_t & key,
            const SigSpec &       spec,
            pgp_sig_type_t        type)
{
    pgp::pkt::Signature sig = start_sig(signer, type, spec);
    auto                hash = signature_hash_direct(sig, key);
    signature_calculate(sig, *signer.secret, *hash, ctx);
    return sig;
}

pgp::pkt::Signature
sign_binding(qel::SecurityContext &ctx,
             const KeyPair &       signer,
             const pgp_key_pkt_t & primary,
             const KeyPair &       sub,
             const SigSpec &       spec,
             bool                  backsig,
             pgp_sig_type_t        type)
{
    // The type reaches only the outer signature, so a revocation asked for with backsig still
    // embeds a 0x19.
    pgp::pkt::Signature sig = start_sig(signer, type, spec);
    auto                hash = signature_hash_binding(sig, primary, sub.pub);
    signature_calculate(sig, *signer.secret, *hash, ctx);
    if (backsig) {
        SigSpec bspec;
        bspec.created = spec.created;
        pgp::pkt::Signature back = start_sig(sub, PGP_SIG_PRIMARY, bspec);
        // Hashed over the primary key and then the subkey, the same order as the binding itself;
        // only the signing key differs.
        auto                bhash = signature_hash_binding(back, primary, sub.pub);
        signature_calculate(back, *sub.secret, *bhash, ctx);
        // Added once the outer signature is complete, so the binding does not cover the
        // back-signature.
        sig.set_embedded_sig(back);
    }
    return sig;
}

// The certifications carry no key flags, expiration or primary mark, since only the creation time
// is set in the spec. An empty list gives a bare primary key without user IDs.
pgp_transferable_key_t
make_xfer(qel::SecurityContext &          ctx,
          const KeyPair &                 primary,
          const std::vector<std::string> &uids,
          uint32_t                        created)
{
    pgp_transferable_key_t xfer;
    xfer.key = pgp_key_pkt_t(primary.pub);
    for (const auto &text : uids) {
        pgp_transferable_userid_t tuid;
        tuid.uid = make_uid(text);
        SigSpec spec;
        spec.created = created;
        tuid.signatures.push_back(sign_cert(ctx, primary, primary.pub, tuid.uid, spec));
        xfer.userids.push_back(std::move(tuid));
    }
    return xfer;
}

} // namespace k1_fixture
