/*
 * Makes new elliptic-curve key pairs through Botan and delivers them in two shapes. The Key
 * methods store the OpenPGP form in p and x and turn Botan's exceptions into result codes, while
 * the free functions fill plain byte vectors and let those exceptions through. ec_generate_native
 * picks the generator by curve and passes whatever is not Ed25519 or Curve25519 to the generic
 * one, which rejects curves it does not list. The secret in a Key is scrubbed before it is
 * overwritten and on destruction.
 */
#include "lib/crypto/ec.h"
#include "lib/crypto/ecdh.h"
#include "lib/logging.h"

#include <cstring>
#include <new>
#include <botan/ec_apoint.h>
#include <botan/ec_group.h>
#include <botan/ec_scalar.h>
#include <botan/ecc_key.h>
#include <botan/ecdh.h>
#include <botan/ed25519.h>
#include <botan/pk_algs.h>
#include <botan/x25519.h>

namespace pgp {
namespace ec {

// An algorithm without a row here that still passes the curve check in Key::generate ends in
// QEL_ERROR_KEY_GENERATION.
const id_str_pair ec_algo_to_botan[] = {
  {PGP_PKA_ECDH, "ECDH"},
  {PGP_PKA_ECDSA, "ECDSA"},
  {PGP_PKA_SM2, "SM2_Sig"},
  {0, nullptr},
};

Key &
Key::operator=(const Key &src)
{
    // Self-assignment must skip the body, since x.forget() would wipe the very secret that is
    // copied next.
    if (this != &src) {
        curve = src.curve;
        p = src.p;
        // Scrub the old secret before its storage may be released by the copy.
        x.forget();
        x = src.x;
        kdf_hash_alg = src.kdf_hash_alg;
        key_wrap_alg = src.key_wrap_alg;
    }
    return *this;
}

Key::~Key()
{
    x.forget();
}

// p and x are written only once the Botan key exists and its field size has been checked, so the
// error returns before that leave the old values in place.
qel_result_t
Key::generate(qel::RNG &rng, pgp_pubkey_alg_t alg, pgp_curve_t curve_id)
{
    if (!Curve::alg_allows(alg, curve_id)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const char * botan_name = id_str_pair::lookup(ec_algo_to_botan, alg, nullptr);
    const Curve *ec_desc = Curve::get(curve_id);
    if (!ec_desc) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (!botan_name) {
        return QEL_ERROR_KEY_GENERATION;
    }

    try {
        auto priv = Botan::create_private_key(botan_name, *rng.obj(), ec_desc->backend_name);
        // create_private_key returns a general key type; the point and the scalar are reached
        // through the EC interface.
        auto ec_priv = dynamic_cast<const Botan::EC_PrivateKey *>(priv.get());
        if (!ec_priv) {
            return QEL_ERROR_KEY_GENERATION;
        }

        const std::size_t          s = ec_desc->bytes();
        const Botan::EC_AffinePoint &pt = ec_priv->_public_ec_point();
        // s - fe below is unsigned, so a field longer than the curve size would wrap around and
        // send the writes outside the buffer.
        if (pt.field_element_bytes() > s) {
            QEL_LOG("Key generation failed");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Coordinates are serialized at the field size; pad them to the curve size.
        const std::size_t    fe = pt.field_element_bytes();
        // With s = 32 and fe = 32 the buffer has 65 bytes, x fills 1 to 32 and y 33 to 64. With fe
        // = 31 each would start one byte later, behind a zero.
        std::vector<uint8_t> out(2 * s + 1, 0);
        out[0] = 0x04;
        pt.serialize_x_to(std::span<uint8_t>(out.data() + 1 + (s - fe), fe));
        pt.serialize_y_to(std::span<uint8_t>(out.data() + 1 + s + (s - fe), fe));
        p.assign(out.data(), out.size());

        auto        scalar = ec_priv->_private_key().serialize<qel::secure_bytes>();
        // The serialized scalar has a fixed length and may begin with zero bytes. They are dropped
        // here, and load_scalar pads them back when the key is used.
        std::size_t skip = 0;
        while (skip < scalar.size() && !scalar[skip]) {
            skip++;
        }
        x.forget();
        x.assign(scalar.data() + skip, scalar.size() - skip);
        return QEL_SUCCESS;
    } catch (const std::bad_alloc &) {
        QEL_LOG("Allocation failed");
        return QEL_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception &) {
        return QEL_ERROR_KEY_GENERATION;
    }
}

qel_result_t
Key::generate_x25519(qel::RNG &rng)
{
    try {
        Botan::X25519_PrivateKey   priv(*rng.obj());
        qel::secure_array<uint8_t, 32> keyle;
        {
            auto raw = priv.raw_private_key_bits();
            // The copy below takes its length from raw, so any size but 32 has to be refused
            // first.
            if (raw.size() != keyle.size()) {
                return QEL_ERROR_KEY_GENERATION;
            }
            std::memcpy(keyle.data(), raw.data(), raw.size());
        }
        // OpenPGP stores the little-endian secret most significant byte first.
        x.forget();
        x.resize(32);
        // keyle[0], the least significant byte, ends up in x[31], and keyle[31] in x[0].
        for (std::size_t i = 0; i < 32; i++) {
            x[31 - i] = keyle[i];
        }
        // Works on the key's stored secret, so x has to be filled first; on refusal x is wiped and
        // no half-made secret stays behind.
        if (!x25519_tweak_bits(*this)) {
            x.forget();
            return QEL_ERROR_KEY_GENERATION;
        }

        // X25519 clamps the scalar as it multiplies, so the public key taken from priv still
        // belongs to the clamped x.
        auto pub = priv.raw_public_key_bits();
        if (pub.size() != 32) {
            return QEL_ERROR_KEY_GENERATION;
        }
        p.resize(33);
        p[0] = 0x40;
        std::memcpy(p.data() + 1, pub.data(), 32);
        return QEL_SUCCESS;
    } catch (const std::exception &) {
        return QEL_ERROR_KEY_GENERATION;
    }
}

} // namespace ec
} // namespace pgp

qel_result_t
ec_generate_generic_native(qel::RNG *            rng,
                           qel::secure_bytes &   privkey,
                           std::vector<uint8_t> &pubkey,
                           pgp_curve_t           curve)
{
    switch (curve) {
    case PGP_CURVE_NIST_P_256:
    case PGP_CURVE_NIST_P_384:
    case PGP_CURVE_NIST_P_521:
    case PGP_CURVE_BP256:
    case PGP_CURVE_BP384:
    case PGP_CURVE_BP512:
    case PGP_CURVE_P256K1:
        break;
    default:
        QEL_LOG("expected generic prime curve");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const pgp::ec::Curve *ec_desc = pgp::ec::Curve::get(curve);
    auto                  group = Botan::EC_Group::from_name(ec_desc->backend_name);
    Botan::ECDH_PrivateKey priv(*rng->obj(), group);

    const std::size_t s = ec_desc->bytes();
    const auto &      pt = priv._public_ec_point();
    // Sized by the field, not padded to s as in Key::generate: a 32-byte field gives 65 bytes.
    std::vector<uint8_t> pub(1 + 2 * pt.field_element_bytes());
    pt.serialize_uncompressed_to(pub);
    pubkey = std::move(pub);

    // Zero-filled so that a shorter scalar keeps its leading zeros: 31 bytes with s = 32 go to
    // offset 1.
    qel::secure_bytes sec(s, 0);
    const auto &      scalar = priv._private_key();
    if (scalar.bytes() > s) {
        throw Botan::Internal_Error("scalar larger than the curve byte size");
    }
    scalar.serialize_to(std::span<uint8_t>(sec.data() + (s - scalar.bytes()), scalar.bytes()));
    privkey = std::move(sec);
    return QEL_SUCCESS;
}

qel_result_t
generate_ed25519_native(qel::RNG *rng, qel::secure_bytes &privkey, std::vector<uint8_t> &pubkey)
{
    Botan::Ed25519_PrivateKey priv(*rng->obj());
    // Seed followed by the public key.
    auto raw = priv.raw_private_key_bits();
    // Both slices below rely on 64 bytes; a shorter buffer would be read past its end.
    if (raw.size() != 64) {
        throw Botan::Internal_Error("unexpected Ed25519 private key size");
    }
    privkey.assign(raw.begin(), raw.begin() + 32);
    pubkey.assign(raw.begin() + 32, raw.end());
    return QEL_SUCCESS;
}

qel_result_t
generate_x25519_native(qel::RNG *rng, qel::secure_bytes &privkey, std::vector<uint8_t> &pubkey)
{
    // Unlike Key::generate_x25519, this neither reverses the secret nor calls x25519_tweak_bits.
    Botan::X25519_PrivateKey priv(*rng->obj());
    privkey = priv.raw_private_key_bits();
    pubkey = priv.raw_public_key_bits();
    return QEL_SUCCESS;
}

qel_result_t
ec_generate_native(qel::RNG *            rng,
                   qel::secure_bytes &   privkey,
                   std::vector<uint8_t> &pubkey,
                   pgp_curve_t           curve)
{
    switch (curve) {
    case PGP_CURVE_ED25519:
        return generate_ed25519_native(rng, privkey, pubkey);
    case PGP_CURVE_25519:
        return generate_x25519_native(rng, privkey, pubkey);
    default:
        return ec_generate_generic_native(rng, privkey, pubkey, curve);
    }
}
