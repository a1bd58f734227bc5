/*
 * Builds keys, user IDs and signatures for tests, down to single packets, so that a test can
 * choose times, flags and issuers freely. make_key generates a pair, and KeyPair turns it into a
 * secret packet, in the clear or under a password. The sign_ functions take a KeyPair as signer,
 * while certify, direct, certify_other and bind take a secret packet; both groups end in the same
 * helpers, which fill the signature, hash what it covers and sign. make_xfer and make_tkey
 * assemble whole transferable keys from these parts.
 */
#include "support/key_fixtures.h"

#include <stdexcept>

#include "lib/crypto/signatures.h"
#include "lib/key_params.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-sig-hash.h"
#include "support/key_io.h"

namespace key_fixtures {

namespace {

// Throws instead of using a gtest macro, so it also works in functions that return a value, and a
// fixture that could not be built stops its caller.
void
check(bool ok, const char *what)
{
    if (!ok) {
        throw std::runtime_error(what);
    }
}

std::unique_ptr<pgp::KeyParams>
params_for(pgp_pubkey_alg_t alg)
{
    switch (alg) {
    case PGP_PKA_EDDSA:
        return std::make_unique<pgp::ECCKeyParams>(PGP_CURVE_ED25519);
    case PGP_PKA_ECDH:
        return std::make_unique<pgp::ECCKeyParams>(PGP_CURVE_25519);
    case PGP_PKA_ECDSA:
        return std::make_unique<pgp::ECCKeyParams>(PGP_CURVE_NIST_P_256);
    case PGP_PKA_RSA: {
        auto rsa = std::make_unique<pgp::RSAKeyParams>();
        rsa->set_bits(2048);
        return rsa;
    }
    default:
        // Other algorithms keep whatever parameters the library sets up by default.
        return pgp::KeyParams::create(alg);
    }
}

// An unsigned signature of `type` by the key `signer` with what `spec` asks for, hashed area
// filled.
pgp::pkt::Signature
start_sig(const pgp_key_pkt_t &signer, pgp_sig_type_t type, const SigSpec &spec)
{
    // The issuer fields below are both derived from this one fingerprint, so they agree with each
    // other and with `signer`.
    pgp::Fingerprint    fp(signer);
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    sig.type = type;
    sig.palg = signer.alg;
    sig.halg = PGP_HASH_SHA256;
    sig.set_creation(spec.created);
    if (spec.issuer_fp) {
        sig.set_keyfp(fp);
    }
    if (spec.issuer_keyid) {
        sig.set_keyid(fp.keyid());
    }
    // A value of 0 leaves the subpacket out altogether, here and for the signature expiry and key
    // flags below; it does not write one that holds 0.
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
    if (spec.revoker) {
        // The spec carries only the revoker's fingerprint, so the algorithm written beside it is
        // EdDSA for whichever key is named.
        sig.set_revoker(PGP_PKA_EDDSA, *spec.revoker);
    }
    if (spec.reason_code) {
        sig.set_revocation_reason(*spec.reason_code, spec.reason);
    }
    if (spec.critical_notation) {
        // The setters belong to the notation type, so name and value are filled in before the
        // pointer is turned into one to the base type.
        auto note = std::make_unique<pgp::pkt::sigsub::NotationData>(true, true);
        note->set_human_readable(true);
        note->set_name("test@qel.test");
        note->set_value({'x'});
        std::unique_ptr<pgp::pkt::sigsub::Raw> raw = std::move(note);
        sig.add_subpkt(std::move(raw), false);
    }
    // Has to come after all the setters: the hashed area is what the signature covers, and a field
    // set later would not be part of it.
    sig.fill_hashed_data();
    return sig;
}

// A signature of `type` with what `spec` asks for, by the key `signer` (its public packet and
// its secret material), over what `hash_of` hashes for it.
template <typename HashOf>
pgp::pkt::Signature
signed_by(qel::SecurityContext &ctx,
          const pgp_key_pkt_t & signer,
          pgp::KeyMaterial &    secret,
          pgp_sig_type_t        type,
          const SigSpec &       spec,
          HashOf                hash_of)
{
    // The order is fixed: the hashed area is filled first, then hash_of builds the hash from the
    // finished fields, and signature_calculate completes that hash and stores the result in `sig`.
    // `secret` must belong to `signer`, whose algorithm and fingerprint are already written into
    // the signature.
    pgp::pkt::Signature sig = start_sig(signer, type, spec);
    auto                hash = hash_of(sig);
    signature_calculate(sig, secret, *hash, ctx);
    return sig;
}

// `signer` and `key` are separate, so one helper serves self-certifications, where both are the
// same key, and certifications by another key.
pgp::pkt::Signature
cert_by(qel::SecurityContext &  ctx,
        const pgp_key_pkt_t &   signer,
        pgp::KeyMaterial &      secret,
        const pgp_key_pkt_t &   key,
        const pgp_userid_pkt_t &uid,
        const SigSpec &         spec,
        pgp_sig_type_t          type)
{
    return signed_by(ctx, signer, secret, type, spec, [&](const pgp::pkt::Signature &sig) {
        return signature_hash_certification(sig, key, uid);
    });
}

pgp::pkt::Signature
direct_by(qel::SecurityContext &ctx,
          const pgp_key_pkt_t & signer,
          pgp::KeyMaterial &    secret,
          const pgp_key_pkt_t & key,
          const SigSpec &       spec,
          pgp_sig_type_t        type)
{
    return signed_by(ctx, signer, secret, type, spec, [&](const pgp::pkt::Signature &sig) {
        return signature_hash_direct(sig, key);
    });
}

// With `backsig`, the subkey's primary-key binding made at `spec.created` is embedded.
pgp::pkt::Signature
binding_by(qel::SecurityContext &ctx,
           const pgp_key_pkt_t & signer,
           pgp::KeyMaterial &    secret,
           const pgp_key_pkt_t & primary,
           const pgp_key_pkt_t & sub,
           pgp::KeyMaterial &    sub_secret,
           const SigSpec &       spec,
           bool                  backsig,
           pgp_sig_type_t        type)
{
    // Both signatures cover the same pair, primary key first and then subkey, so the binding and
    // the one embedded in it share this function.
    auto over_keys = [&](const pgp::pkt::Signature &sig) {
        return signature_hash_binding(sig, primary, sub);
    };
    pgp::pkt::Signature sig = signed_by(ctx, signer, secret, type, spec, over_keys);
    if (backsig) {
        // Made by the subkey over the same two keys, with defaults for everything but the time.
        // This needs a subkey algorithm that can sign, so an ECDH subkey has to be bound without
        // it. It is added after the outer signature was calculated and is therefore not covered by
        // it.
        SigSpec bspec;
        bspec.created = spec.created;
        sig.set_embedded_sig(signed_by(ctx, sub, sub_secret, PGP_SIG_PRIMARY, bspec, over_keys));
    }
    return sig;
}

// The secret packet of `pub` holding `secret`, its secret part written under `protection`.
pgp_key_pkt_t
secret_packet(const pgp_key_pkt_t &   pub,
              const pgp::KeyMaterial &secret,
              const pgp_key_protection_t &protection,
              const char *            password,
              qel::SecurityContext &  ctx)
{
    pgp_key_pkt_t key(pub);
    // Everything but a primary public key becomes a secret subkey, so `pub` is expected to be one
    // of the two public packets that make_key produces.
    key.tag = (pub.tag == PGP_PKT_PUBLIC_KEY) ? PGP_PKT_SECRET_KEY : PGP_PKT_SECRET_SUBKEY;
    key.material = secret.clone();
    // encrypt_secret_key gets only the packet, password and random generator, so the secret values
    // and the protection must be in the packet before the call.
    key.sec_protection = protection;
    check(encrypt_secret_key(&key, password, ctx.rng) == QEL_SUCCESS, "secret packet");
    return key;
}

} // namespace

KeyPair
make_key(qel::SecurityContext &ctx, bool subkey, uint32_t created, pgp_pubkey_alg_t alg)
{
    KeyPair                           kp;
    std::unique_ptr<pgp::KeyMaterial> mat = pgp::KeyMaterial::create(alg);
    auto                              params = params_for(alg);
    // Checks the material and the parameters for null before generate uses them, so an unsupported
    // algorithm ends in the same exception as a failed generation.
    check(mat && params && mat->generate(ctx, *params), "key generation");
    kp.secret = std::move(mat);
    kp.pub.tag = subkey ? PGP_PKT_PUBLIC_SUBKEY : PGP_PKT_PUBLIC_KEY;
    kp.pub.version = PGP_V4;
    kp.pub.creation_time = created;
    kp.pub.alg = alg;
    // The public packet gets its own copy with the secret values cleared, while kp.secret keeps
    // the full set for signing and for making secret packets.
    kp.pub.material = kp.secret->clone();
    kp.pub.material->clear_secret();
    // A version 4 fingerprint covers the creation time, algorithm and public values, so it is
    // taken last. The same key material with another `created` has another fingerprint.
    kp.pub.fill_hashed_data();
    kp.fp = pgp::Fingerprint(kp.pub);
    return kp;
}

pgp_key_pkt_t
KeyPair::sec(qel::SecurityContext &ctx) const
{
    // Protection byte 0: the secret values are written in the clear and stay in the material.
    return secret_packet(pub, *secret, {}, nullptr, ctx);
}

pgp_key_pkt_t
KeyPair::protected_sec(qel::SecurityContext &ctx, const char *password) const
{
    pgp_key_protection_t prot{};
    prot.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    prot.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    prot.s2k.hash_alg = PGP_HASH_SHA256;
    // OpenPGP stores the count as one coded byte. 65536 is 16 << 12, which the code 0x60 expresses
    // exactly, so no rounding takes place.
    prot.s2k.iterations = pgp_s2k_encode_iterations(65536);
    prot.symm_alg = PGP_SA_AES_256;
    prot.cipher_mode = PGP_CIPHER_MODE_CFB;
    // The packet comes back locked: the secret values went out encrypted.
    return secret_packet(pub, *secret, prot, password, ctx);
}

// The pair itself is dropped and only its packet is returned. Because the packet is unprotected,
// its material can still sign, which certify, direct and bind depend on.
pgp_key_pkt_t
gen_key_pkt(qel::SecurityContext &ctx, pgp_pubkey_alg_t alg, bool subkey, uint32_t creation)
{
    return make_key(ctx, subkey, creation, alg).sec(ctx);
}

pgp_userid_pkt_t
make_uid(const std::string &text, pgp_pkt_type_t tag)
{
    pgp_userid_pkt_t uid;
    uid.tag = tag;
    // Copies the bytes of the text without a terminator, since a user ID packet gets its length
    // from the packet header.
    uid.uid.assign(text.begin(), text.end());
    return uid;
}

pgp_key_pkt_t
stub_of(const pgp_key_pkt_t &seckey)
{
    pgp_key_pkt_t stub(seckey);
    stub.sec_protection = pgp_key_protection_t{};
    // A nonzero usage is needed for the packet to carry an S2K specifier at all, and the specifier
    // is where gpg's extension says that no secret part is present.
    stub.sec_protection.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    stub.sec_protection.s2k.specifier = PGP_S2KS_EXPERIMENTAL;
    stub.sec_protection.s2k.hash_alg = PGP_HASH_SHA1;
    stub.sec_protection.s2k.gpg_ext_num = PGP_S2K_GPG_NO_SECRET;
    stub.sec_protection.symm_alg = PGP_SA_PLAINTEXT;
    // The secret part exists twice, as packet bytes and as values in the material, so both are
    // cleared.
    stub.sec_data.clear();
    stub.material->clear_secret();
    // Through the writer and the reader, so that the record is what a reader makes of it.
    return qel_test::read_key_pkt(qel_test::write_packet(stub));
}

// With `signer` and `key` from different pairs this makes a third-party certification. The
// signer's secret comes from the KeyPair, so `key` can be a public packet.
pgp::pkt::Signature
sign_cert(qel::SecurityContext &  ctx,
          const KeyPair &         signer,
          const pgp_key_pkt_t &   key,
          const pgp_userid_pkt_t &uid,
          const SigSpec &         spec,
          pgp_sig_type_t          type)
{
    return cert_by(ctx, signer.pub, *signer.secret, key, uid, spec, type);
}

pgp::pkt::Signature
sign_direct(qel::SecurityContext &ctx,
            const KeyPair &       signer,
            const pgp_key_pkt_t & key,
            const SigSpec &       spec,
            pgp_sig_type_t        type)
{
    return direct_by(ctx, signer.pub, *signer.secret, key, spec, type);
}

// The subkey comes as a KeyPair because its secret is needed for the embedded signature; with
// `backsig` false it is not used to sign.
pgp::pkt::Signature
sign_binding(qel::SecurityContext &ctx,
             const KeyPair &       signer,
             const pgp_key_pkt_t & primary,
             const KeyPair &       sub,
             const SigSpec &       spec,
             bool                  backsig,
             pgp_sig_type_t        type)
{
    return binding_by(ctx, signer.pub, *signer.secret, primary, sub.pub, *sub.secret, spec,
                      backsig, type);
}

pgp::pkt::Signature
certify(qel::SecurityContext &  ctx,
        const pgp_key_pkt_t &   primary,
        const pgp_userid_pkt_t &uid,
        uint8_t                 flags,
        uint32_t                created,
        uint32_t                expiration)
{
    // A self-certification: the primary key signs its own user ID with its own material, so the
    // packet must hold usable secret values and not be a locked one. The user ID is marked as
    // primary each time. `expiration` counts seconds from the key's creation, and 0 writes no
    // expiry.
    SigSpec spec;
    spec.created = created;
    spec.key_flags = flags;
    spec.key_expiration = expiration;
    spec.primary_uid = true;
    return cert_by(ctx, primary, *primary.material, primary, uid, spec, PGP_CERT_POSITIVE);
}

// Carries no key flags or expiry, only the creation time and the defaults of SigSpec.
pgp::pkt::Signature
direct(qel::SecurityContext &ctx, const pgp_key_pkt_t &primary, uint32_t created)
{
    SigSpec spec;
    spec.created = created;
    return direct_by(ctx, primary, *primary.material, primary, spec, PGP_SIG_DIRECT);
}

pgp::pkt::Signature
certify_other(qel::SecurityContext &  ctx,
              const pgp_key_pkt_t &   signer,
              const pgp_key_pkt_t &   key,
              const pgp_userid_pkt_t &uid,
              uint32_t                created)
{
    SigSpec spec;
    spec.created = created;
    // The signer's packet must hold usable secret values, while `key` is only hashed and may be
    // public. Sets neither key flags nor the primary mark, as those are statements an owner makes
    // about the key itself.
    return cert_by(ctx, signer, *signer.material, key, uid, spec, PGP_CERT_GENERIC);
}

pgp::pkt::Signature
bind(qel::SecurityContext &ctx,
     const pgp_key_pkt_t & primary,
     const pgp_key_pkt_t & subkey,
     uint8_t               flags,
     uint32_t              created,
     bool                  backsig)
{
    SigSpec spec;
    spec.created = created;
    spec.key_flags = flags;
    // `primary` signs and is also the first key hashed. `subkey` needs usable secret values only
    // with `backsig`, but its material must exist in either case because it is dereferenced here.
    return binding_by(ctx, primary, *primary.material, primary, subkey, *subkey.material, spec,
                      backsig, PGP_SIG_SUBKEY);
}

pgp_transferable_key_t
make_xfer(qel::SecurityContext &          ctx,
          const KeyPair &                 primary,
          const std::vector<std::string> &uids,
          uint32_t                        created)
{
    pgp_transferable_key_t xfer;
    // Only the public packet goes in, so the result has no secret part although primary.secret
    // signs the user IDs.
    xfer.key = pgp_key_pkt_t(primary.pub);
    for (const auto &text : uids) {
        pgp_transferable_userid_t tuid;
        // The certification covers the user ID, so the text must be in place before sign_cert
        // runs.
        tuid.uid = make_uid(text);
        SigSpec spec;
        spec.created = created;
        tuid.signatures.push_back(sign_cert(ctx, primary, primary.pub, tuid.uid, spec));
        xfer.userids.push_back(std::move(tuid));
    }
    return xfer;
}

pgp_transferable_key_t
make_tkey(qel::SecurityContext &ctx, const KeySpec &spec)
{
    pgp_transferable_key_t tkey;
    // This packet keeps its secret values in the clear and signs everything below, so it has to be
    // made first. Its creation time is also the time of its certification.
    tkey.key = gen_key_pkt(ctx, spec.alg, false, spec.creation);
    pgp_transferable_userid_t uid;
    uid.uid = make_uid(spec.uid);
    uid.signatures.push_back(
      certify(ctx, tkey.key, uid.uid, spec.primary_flags, spec.creation, spec.expiration));
    tkey.userids.push_back(std::move(uid));
    for (const auto &s : spec.subkeys) {
        pgp_transferable_subkey_t sub;
        sub.subkey = gen_key_pkt(ctx, s.alg, true, s.creation);
        // Each subkey is bound at its own creation time, which may differ from that of the primary
        // key. The signature is made before the move, while sub.subkey still holds the packet.
        sub.signatures.push_back(bind(ctx, tkey.key, sub.subkey, s.flags, s.creation, s.backsig));
        tkey.subkeys.push_back(std::move(sub));
    }
    return tkey;
}

} // namespace key_fixtures
