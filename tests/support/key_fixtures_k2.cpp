/*
 * Builds secret key packets from fresh material, signs certifications and bindings with them, and
 * carries the resulting keys into a key store. Here a secret packet is itself the signer, so its
 * material must still hold the secret values. The signing functions set their fields between
 * new_sig and fill_hashed_data, then hash the packets and call finish_sig. make_tkey joins these
 * steps into a whole key, which store_tkey adds directly; serialize turns it into bytes that
 * store_keys can read back. Problems are reported as GoogleTest failures, and key generation also
 * throws.
 */
#include "key_fixtures_k2.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/crypto/signatures.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/key_params.h"
#include "packets/stream-common.h"
#include "packets/stream-sig-hash.h"

namespace k2_fixtures {

// Chooses parameters for the algorithm, generates the material, then fills in the packet around it
// and writes the secret part without a password.
pgp_key_pkt_t
gen_key_pkt(qel::SecurityContext &ctx, pgp_pubkey_alg_t alg, bool subkey, uint32_t creation)
{
    std::unique_ptr<pgp::KeyParams> params;
    switch (alg) {
    case PGP_PKA_EDDSA:
        params = std::make_unique<pgp::ECCKeyParams>(PGP_CURVE_ED25519);
        break;
    case PGP_PKA_ECDH:
        params = std::make_unique<pgp::ECCKeyParams>(PGP_CURVE_25519);
        break;
    case PGP_PKA_ECDSA:
        params = std::make_unique<pgp::ECCKeyParams>(PGP_CURVE_NIST_P_256);
        break;
    case PGP_PKA_RSA: {
        auto rsa = std::make_unique<pgp::RSAKeyParams>();
        rsa->set_bits(2048);
        params = std::move(rsa);
        break;
    }
    // Other algorithms use whatever parameters the library creates for them by default.
    default:
        params = pgp::KeyParams::create(alg);
        break;
    }
    auto mat = pgp::KeyMaterial::create(alg);
    if (!mat || !mat->generate(ctx, *params)) {
        // The test failure records which algorithm was at fault; the throw then stops the caller
        // from going on with a key that has no material.
        ADD_FAILURE() << "cannot generate a key of algorithm " << static_cast<int>(alg);
        throw std::runtime_error("key generation");
    }
    pgp_key_pkt_t pkt;
    pkt.tag = subkey ? PGP_PKT_SECRET_SUBKEY : PGP_PKT_SECRET_KEY;
    pkt.version = PGP_V4;
    pkt.creation_time = creation;
    pkt.alg = alg;
    pkt.material = std::move(mat);
    // Needs the version, creation time, algorithm and material, so it follows their assignment.
    pkt.fill_hashed_data();
    // Protection byte 0: the secret values are written in the clear and stay in the material.
    if (encrypt_secret_key(&pkt, nullptr, ctx.rng) != QEL_SUCCESS) {
        ADD_FAILURE() << "cannot write the secret part";
        throw std::runtime_error("secret part");
    }
    return pkt;
}

pgp_userid_pkt_t
make_uid(const std::string &text)
{
    pgp_userid_pkt_t uid;
    uid.tag = PGP_PKT_USER_ID;
    uid.uid.assign(text.begin(), text.end());
    return uid;
}

// Works on a copy, so the key passed in keeps its secret values and can go on signing.
pgp_key_pkt_t
stub_of(const pgp_key_pkt_t &seckey)
{
    pgp_key_pkt_t stub(seckey);
    // Drops the protection settings copied from the source key before the stub's own are filled
    // in.
    stub.sec_protection = pgp_key_protection_t{};
    stub.sec_protection.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    stub.sec_protection.s2k.specifier = PGP_S2KS_EXPERIMENTAL;
    stub.sec_protection.s2k.hash_alg = PGP_HASH_SHA1;
    stub.sec_protection.s2k.gpg_ext_num = PGP_S2K_GPG_NO_SECRET;
    stub.sec_protection.symm_alg = PGP_SA_PLAINTEXT;
    stub.sec_data.clear();
    // The serialized secret data and the values in the material are separate copies of the secret,
    // so both are cleared.
    stub.material->clear_secret();
    // Through the writer and the reader, so that the record is what a reader makes of it.
    qel::MemoryDest dst;
    stub.write(dst.dst());
    return parse_key_pkt(dst.to_vector());
}

namespace {

// Leaves the hashed bytes unfilled so that callers can still add fields. The issuer fingerprint is
// set here, before that point, and so is among the signed fields.
pgp::pkt::Signature
new_sig(const pgp_key_pkt_t &signer, pgp_sig_type_t type, uint32_t created)
{
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    sig.type = type;
    sig.palg = signer.alg;
    sig.halg = PGP_HASH_SHA256;
    sig.set_creation(created);
    pgp::Fingerprint fp(signer);
    sig.set_keyfp(fp);
    return sig;
}

// Signs with the packet's own material: a packet from gen_key_pkt can sign, while one from stub_of
// has no secret values left to do it with.
void
finish_sig(qel::SecurityContext &ctx,
           pgp::pkt::Signature & sig,
           const pgp_key_pkt_t & signer,
           qel::Hash &           hash)
{
    signature_calculate(sig, *signer.material, hash, ctx);
}

} // namespace

// The key is both signer and subject, so one packet supplies the issuer, the hashed key and the
// signing material.
pgp::pkt::Signature
certify(qel::SecurityContext &  ctx,
        const pgp_key_pkt_t &   primary,
        const pgp_userid_pkt_t &uid,
        uint8_t                 flags,
        uint32_t                created,
        uint32_t                expiration)
{
    auto sig = new_sig(primary, PGP_CERT_POSITIVE, created);
    if (flags) {
        sig.set_key_flags(flags);
    }
    // Seconds after the key's creation: with creation 1000 and expiration 500 the key expires at
    // 1500.
    if (expiration) {
        sig.set_key_expiration(expiration);
    }
    sig.set_primary_uid(true);
    sig.fill_hashed_data();
    // Set after the hashed bytes are fixed, so the key ID is only a hint outside the signed data.
    // Moving it above fill_hashed_data would change that.
    sig.set_keyid(pgp::Fingerprint(primary).keyid());
    auto hash = signature_hash_certification(sig, primary, uid);
    finish_sig(ctx, sig, primary, *hash);
    return sig;
}

// Carries no flags or expiration, only the creation time and the issuer.
pgp::pkt::Signature
direct(qel::SecurityContext &ctx, const pgp_key_pkt_t &primary, uint32_t created)
{
    auto sig = new_sig(primary, PGP_SIG_DIRECT, created);
    sig.fill_hashed_data();
    sig.set_keyid(pgp::Fingerprint(primary).keyid());
    auto hash = signature_hash_direct(sig, primary);
    finish_sig(ctx, sig, primary, *hash);
    return sig;
}

pgp::pkt::Signature
certify_other(qel::SecurityContext &  ctx,
              const pgp_key_pkt_t &   signer,
              const pgp_key_pkt_t &   key,
              const pgp_userid_pkt_t &uid,
              uint32_t                created)
{
    // The issuer and algorithm come from the signer, while the hash below covers the other key and
    // its user ID. Only the signer needs secret values.
    auto sig = new_sig(signer, PGP_CERT_GENERIC, created);
    sig.fill_hashed_data();
    sig.set_keyid(pgp::Fingerprint(signer).keyid());
    auto hash = signature_hash_certification(sig, key, uid);
    finish_sig(ctx, sig, signer, *hash);
    return sig;
}

// The primary key signs the binding and, with backsig, the subkey signs too. The subkey's
// algorithm must then be one that can sign, which ECDH is not.
pgp::pkt::Signature
bind(qel::SecurityContext &ctx,
     const pgp_key_pkt_t & primary,
     const pgp_key_pkt_t & subkey,
     uint8_t               flags,
     uint32_t              created,
     bool                  backsig)
{
    auto sig = new_sig(primary, PGP_SIG_SUBKEY, created);
    if (flags) {
        sig.set_key_flags(flags);
    }
    sig.fill_hashed_data();
    sig.set_keyid(pgp::Fingerprint(primary).keyid());
    if (backsig) {
        // Shares the binding's creation time and is made over the same two keys, with the subkey
        // as issuer.
        auto back = new_sig(subkey, PGP_SIG_PRIMARY, created);
        back.fill_hashed_data();
        back.set_keyid(pgp::Fingerprint(subkey).keyid());
        auto bhash = signature_hash_binding(back, primary, subkey);
        finish_sig(ctx, back, subkey, *bhash);
        // The binding's hashed bytes were fixed above, so embedding this does not change what the
        // primary key signs below.
        sig.set_embedded_sig(back);
    }
    auto hash = signature_hash_binding(sig, primary, subkey);
    finish_sig(ctx, sig, primary, *hash);
    return sig;
}

// The primary key is generated first because its material signs the user ID and the subkey
// bindings that follow.
pgp_transferable_key_t
make_tkey(qel::SecurityContext &ctx, const KeySpec &spec)
{
    pgp_transferable_key_t tkey;
    tkey.key = gen_key_pkt(ctx, spec.alg, false, spec.creation);
    pgp_transferable_userid_t uid;
    uid.uid = make_uid(spec.uid);
    // The certification is dated at the key's own creation, 1000 by default, so the key is
    // certified from its first second.
    uid.signatures.push_back(certify(ctx, tkey.key, uid.uid, spec.primary_flags, spec.creation, spec.expiration));
    tkey.userids.push_back(std::move(uid));
    for (const auto &s : spec.subkeys) {
        pgp_transferable_subkey_t sub;
        sub.subkey = gen_key_pkt(ctx, s.alg, true, s.creation);
        // Dated at the subkey's creation rather than the primary's: a subkey made at 2000 is bound
        // at 2000, and so is its back-signature.
        sub.signatures.push_back(bind(ctx, tkey.key, sub.subkey, s.flags, s.creation, s.backsig));
        tkey.subkeys.push_back(std::move(sub));
    }
    return tkey;
}

// Signatures directly follow the packet they belong to, since a reader assigns them by position.
// Reordering the loops would attach them to another key or user ID.
std::vector<uint8_t>
serialize(const pgp_transferable_key_t &tkey)
{
    qel::MemoryDest dst;
    pgp_key_pkt_t   key(tkey.key);
    key.write(dst.dst());
    for (const auto &sig : tkey.signatures) {
        sig.write(dst.dst());
    }
    for (const auto &uid : tkey.userids) {
        uid.uid.write(dst.dst());
        for (const auto &sig : uid.signatures) {
            sig.write(dst.dst());
        }
    }
    for (const auto &sub : tkey.subkeys) {
        pgp_key_pkt_t subkey(sub.subkey);
        subkey.write(dst.dst());
        for (const auto &sig : sub.signatures) {
            sig.write(dst.dst());
        }
    }
    return dst.to_vector();
}

// Returns null if the primary key is not stored, and then leaves its subkeys out. A subkey that
// cannot be added is recorded as a test failure, but the loop goes on and the primary is still
// returned.
qel::Key *
store_tkey(qel::KeyStore &store, const pgp_transferable_key_t &tkey, bool pubonly)
{
    // With pubonly the copy holds the public form, so tkey keeps its secret packets and can be
    // stored again as secret.
    pgp_transferable_key_t primary(tkey, pubonly);
    qel::Key               key(primary);
    qel::Key *             stored = store.add_key(key);
    EXPECT_TRUE(stored);
    if (!stored) {
        return nullptr;
    }
    for (const auto &sub : tkey.subkeys) {
        pgp_transferable_subkey_t copy(sub, pubonly);
        // Built with the stored primary, not the local key above, which is why the primary has to
        // be added first.
        qel::Key                  subkey(copy, stored);
        EXPECT_TRUE(store.add_key(subkey));
    }
    return stored;
}

// The result has one entry per key read, in order, with null for a primary that was not stored: if
// the second of three is refused, the entries are pointer, null, pointer.
std::vector<qel::Key *>
store_keys(qel::KeyStore &store, const std::vector<uint8_t> &data, bool pubonly)
{
    std::vector<qel::Key *> out;
    qel::MemorySource       src(data);
    pgp_key_sequence_t      seq;
    // A parse error marks the test as failed without leaving the function; the keys that reached
    // the sequence are still stored.
    EXPECT_EQ(process_pgp_keys(src.src(), seq, false), QEL_SUCCESS);
    for (const auto &tkey : seq.keys) {
        out.push_back(store_tkey(store, tkey, pubonly));
    }
    return out;
}

// Also the last step of stub_of. After a failed parse the packet is still returned, with the
// failure recorded, so a caller that depends on its contents should check for that.
pgp_key_pkt_t
parse_key_pkt(const std::vector<uint8_t> &data)
{
    qel::MemorySource src(data);
    pgp_key_pkt_t     pkt;
    EXPECT_EQ(pkt.parse(src.src()), QEL_SUCCESS);
    return pkt;
}

} // namespace k2_fixtures
