/*
 * Maps a public-key algorithm to an object holding its default settings, then derives key size, q
 * size and minimum hash from what that object stores. Callers may change the stored values between
 * these steps, so results follow the current fields.
 */
#include "lib/key_params.h"

#include "lib/exception.h"
#include "lib/crypto/dsa.h"
#include "lib/crypto/ecdsa.h"
#include "lib/crypto/ec_curves.h"
#include "lib/crypto/kyber_ecdh_composite.h"

namespace pgp {

std::unique_ptr<KeyParams>
KeyParams::create(pgp_pubkey_alg_t alg)
{
    switch (alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY:
        return std::make_unique<RSAKeyParams>();
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN:
        return std::make_unique<EGKeyParams>();
    case PGP_PKA_DSA:
        return std::make_unique<DSAKeyParams>();
    // The curve stays PGP_CURVE_UNKNOWN until set_curve is called; EdDSA and SM2 below start with
    // theirs.
    case PGP_PKA_ECDH:
        return std::make_unique<ECCKeyParams>();
    case PGP_PKA_ECDSA:
        return std::make_unique<ECDSAKeyParams>();
    case PGP_PKA_EDDSA:
        return std::make_unique<ECCKeyParams>(PGP_CURVE_ED25519);
    case PGP_PKA_SM2:
        return std::make_unique<ECCKeyParams>(PGP_CURVE_SM2_P_256);
    case PGP_PKA_KYBER768_X25519:
        return std::make_unique<MlkemEcdhKeyParams>(alg);
    default:
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

pgp_hash_alg_t
DSAKeyParams::min_hash() const noexcept
{
    // Reads qbits_, which is 0 until set_qbits or check_defaults has run.
    return pgp::dsa::Key::get_min_hash(qbits_);
}

void
DSAKeyParams::check_defaults() noexcept
{
    // A size already set is kept, so a set_bits call after q was chosen does not choose it again.
    if (!qbits_) {
        qbits_ = pgp::dsa::Key::choose_qsize(bits());
    }
}

std::size_t
ECCKeyParams::bits() const noexcept
{
    const pgp::ec::Curve *desc = pgp::ec::Curve::get(curve_);
    return desc ? desc->bitlen : 0;
}

pgp_hash_alg_t
ECDSAKeyParams::min_hash() const noexcept
{
    return pgp::ecdsa::get_min_hash(curve());
}

std::size_t
MlkemEcdhKeyParams::bits() const noexcept
{
    // An exception leaving this noexcept method would terminate the program.
    try {
        return 8 * pgp_kyber_ecdh_composite_public_key_t::encoded_size(alg_);
    } catch (const std::exception &) {
        return 0;
    }
}

} // namespace pgp
