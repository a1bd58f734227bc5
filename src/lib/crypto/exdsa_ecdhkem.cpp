/*
 * Wraps elliptic-curve Diffie-Hellman as key encapsulation: the sender agrees with a throwaway key
 * and sends its public value, and the receiver repeats the agreement with the stored secret. Both
 * directions end in the same raw agreement helper, so they arrive at the same shared bytes.
 * Curve25519 is handled first with Botan's X25519 classes, while other curves are looked up in the
 * curve table and use its Botan group name. Constructors store key bytes unchecked, so bad bytes
 * surface in is_valid as false, or in encapsulation and decapsulation as an exception.
 */
#include "lib/crypto/exdsa_ecdhkem.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/ec_curves.h"
#include "lib/logging.h"

#include <botan/ec_apoint.h>
#include <botan/ec_group.h>
#include <botan/ec_scalar.h>
#include <botan/ecdh.h>
#include <botan/exceptn.h>
#include <botan/pubkey.h>
#include <botan/x25519.h>

namespace {

// The raw agreement of `priv` with the peer's public value.
qel::secure_bytes
raw_agreement(qel::RNG *rng, const Botan::PK_Key_Agreement_Key &priv, const uint8_t *peer, std::size_t peer_len)
{
    // "Raw" applies no key derivation function, so the length 0 below does not shorten the result:
    // the whole agreed value is returned. Any key derivation is left to the caller.
    Botan::PK_Key_Agreement ka(priv, *rng->obj(), "Raw");
    return ka.derive_key(0, std::span<const uint8_t>(peer, peer_len), "").bits_of();
}

Botan::ECDH_PrivateKey
load_ecdh_private(const pgp::ec::Curve &curve, const qel::secure_bytes &key)
{
    auto group = Botan::EC_Group::from_name(curve.backend_name);
    // Deserializing reports unusable bytes, such as a value not below the group order, through an
    // empty optional. Throwing instead lets is_valid catch this case together with Botan's own
    // errors.
    auto scalar = Botan::EC_Scalar::deserialize(group, key);
    if (!scalar) {
        throw Botan::Decoding_Error("ECDH private value is not a scalar of the curve");
    }
    return Botan::ECDH_PrivateKey(group, *scalar);
}

} // namespace

// A pure virtual destructor still needs a body, because the destructors of the derived key classes
// call it.
ec_key_t::~ec_key_t() {}

qel_result_t
ec_key_t::generate_ecdh_kem_key_pair(qel::RNG *rng, ecdh_kem_key_t *out, pgp_curve_t curve)
{
    qel::secure_bytes    privkey;
    std::vector<uint8_t> pubkey;
    // The new pair is generated into locals, so the early return below leaves the caller's pair
    // intact.
    qel_result_t         res = ec_generate_native(rng, privkey, pubkey, curve);
    if (res != QEL_SUCCESS) {
        QEL_LOG("error when generating EC key pair");
        return res;
    }
    out->priv.curve = curve;
    // The old secret is zeroed before its storage is replaced by the move.
    out->priv.wipe();
    out->priv.key = std::move(privkey);
    out->pub.curve = curve;
    out->pub.key = std::move(pubkey);
    return QEL_SUCCESS;
}

ecdh_kem_public_key_t::ecdh_kem_public_key_t(const uint8_t *key_buf,
                                             std::size_t    key_buf_len,
                                             pgp_curve_t    c)
    : ec_key_t(c), key(key_buf, key_buf + key_buf_len)
{
}

ecdh_kem_public_key_t::ecdh_kem_public_key_t(const std::vector<uint8_t> &k, pgp_curve_t c)
    : ec_key_t(c), key(k)
{
}

qel_result_t
ecdh_kem_public_key_t::encapsulate(qel::RNG *            rng,
                                   std::vector<uint8_t> &ciphertext,
                                   qel::secure_bytes &   symmetric_key) const
{
    if (curve == PGP_CURVE_25519) {
        // A fresh ephemeral key is drawn for each call, and its secret half ends with this scope.
        // The ciphertext is its 32-byte public value.
        Botan::X25519_PrivateKey eph(*rng->obj());
        ciphertext = eph.public_value();
        symmetric_key = raw_agreement(rng, eph, key.data(), key.size());
        return QEL_SUCCESS;
    }
    const pgp::ec::Curve *desc = pgp::ec::Curve::get(curve);
    if (!desc) {
        QEL_LOG("unknown curve");
        return QEL_ERROR_NOT_SUPPORTED;
    }
    auto                   group = Botan::EC_Group::from_name(desc->backend_name);
    Botan::ECDH_PrivateKey eph(*rng->obj(), group);
    // The uncompressed form is 0x04 || x || y, which is 65 bytes on a 256-bit curve. The
    // ciphertext is set before the agreement, so it has already been overwritten if the stored key
    // makes the next line throw.
    ciphertext = eph.public_value(Botan::EC_Point_Format::Uncompressed);
    symmetric_key = raw_agreement(rng, eph, key.data(), key.size());
    return QEL_SUCCESS;
}

bool
ecdh_kem_public_key_t::is_valid(qel::RNG *rng) const
{
    // Public values come from packets and files: what Botan cannot decode is an invalid key.
    try {
        if (curve == PGP_CURVE_25519) {
            Botan::X25519_PublicKey pub(key);
            return pub.check_key(*rng->obj(), false);
        }
        const pgp::ec::Curve *desc = pgp::ec::Curve::get(curve);
        if (!desc) {
            return false;
        }
        auto                  group = Botan::EC_Group::from_name(desc->backend_name);
        // Decoding the point throws when the bytes are malformed or do not lie on the curve, and
        // the handler below turns that into false.
        Botan::EC_AffinePoint pt(group, key);
        Botan::ECDH_PublicKey pub(group, pt);
        return pub.check_key(*rng->obj(), false);
    } catch (const std::exception &) {
        return false;
    }
}

ecdh_kem_private_key_t::ecdh_kem_private_key_t(const uint8_t *key_buf,
                                               std::size_t    key_buf_len,
                                               pgp_curve_t    c)
    : ec_key_t(c), key(key_buf, key_buf + key_buf_len)
{
}

// The rvalue overload delegates here too, so a temporary vector is also scrubbed before its memory
// is released.
ecdh_kem_private_key_t::ecdh_kem_private_key_t(std::vector<uint8_t> &k, pgp_curve_t c)
    : ec_key_t(c), key(k.begin(), k.end())
{
    // A plain vector cannot be moved into wiping storage: copy, then scrub the source.
    qel::secure_wipe(k.data(), k.size());
    k.clear();
}

ecdh_kem_private_key_t::ecdh_kem_private_key_t(qel::secure_bytes k, pgp_curve_t c)
    : ec_key_t(c), key(std::move(k))
{
}

// The self-assignment test is required, since wiping would otherwise destroy the source as well.
// Wiping first also matters when the new key is shorter: 32 bytes written over an old 66-byte
// secret would leave 34 old bytes in the buffer. The class declares no move operations, so moving
// a private key makes a copy and the source keeps its secret.
ecdh_kem_private_key_t &
ecdh_kem_private_key_t::operator=(const ecdh_kem_private_key_t &src)
{
    if (this != &src) {
        wipe();
        curve = src.curve;
        key = src.key;
    }
    return *this;
}

ecdh_kem_private_key_t::~ecdh_kem_private_key_t()
{
    wipe();
}

void
ecdh_kem_private_key_t::wipe()
{
    // Zeroing has to come before clear(), which sets the size to 0 but does not erase the storage.
    // The curve is kept.
    qel::secure_wipe(key.data(), key.size());
    key.clear();
}

// Mirrors encapsulate: the ciphertext is the peer's public value. The output is assigned after the
// agreement succeeds, so it stays unchanged when the curve is unknown or Botan throws.
qel_result_t
ecdh_kem_private_key_t::decapsulate(qel::RNG *                  rng,
                                    const std::vector<uint8_t> &ciphertext,
                                    qel::secure_bytes &         plaintext) const
{
    if (curve == PGP_CURVE_25519) {
        Botan::X25519_PrivateKey priv(key);
        plaintext = raw_agreement(rng, priv, ciphertext.data(), ciphertext.size());
        return QEL_SUCCESS;
    }
    const pgp::ec::Curve *desc = pgp::ec::Curve::get(curve);
    if (!desc) {
        return QEL_ERROR_NOT_SUPPORTED;
    }
    auto priv = load_ecdh_private(*desc, key);
    plaintext = raw_agreement(rng, priv, ciphertext.data(), ciphertext.size());
    return QEL_SUCCESS;
}

bool
ecdh_kem_private_key_t::is_valid(qel::RNG *rng) const
{
    try {
        if (curve == PGP_CURVE_25519) {
            Botan::X25519_PrivateKey priv(key);
            return priv.check_key(*rng->obj(), false);
        }
        const pgp::ec::Curve *desc = pgp::ec::Curve::get(curve);
        if (!desc) {
            return false;
        }
        // This checks the secret on its own; whether it belongs to the public key stored beside it
        // is not tested.
        return load_ecdh_private(*desc, key).check_key(*rng->obj(), false);
    } catch (const std::exception &) {
        return false;
    }
}
