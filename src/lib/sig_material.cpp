/*
 * Moves signature integers between packet bodies and per-algorithm objects. SigMaterial::create()
 * picks the class from the key algorithm; its parse() then fills the values and write() appends
 * them in the same order, so each value lands where it was read.
 */
#include "lib/sig_material.h"

#include "lib/logging.h"
#include "packets/stream-packet.h"

namespace pgp {

std::unique_ptr<SigMaterial>
SigMaterial::create(pgp_pubkey_alg_t palg, pgp_hash_alg_t halg)
{
    // Algorithms not listed, such as encrypt-only RSA, reach the default, so callers must test for
    // null before parse().
    switch (palg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_SIGN_ONLY:
        return std::make_unique<RSASigMaterial>(halg);
    case PGP_PKA_DSA:
        return std::make_unique<DSASigMaterial>(halg);
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN:
        return std::make_unique<EGSigMaterial>(halg);
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_SM2:
        return std::make_unique<ECSigMaterial>(halg);
    default:
        QEL_LOG("Unknown pk algorithm : %d", static_cast<int>(palg));
        return nullptr;
    }
}

bool
RSASigMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    return pkt.get(sig.s);
}

void
RSASigMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(sig.s);
}

bool
DSASigMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    // The order is fixed by the packet: swapped, r and s would still parse but form another
    // signature.
    return pkt.get(sig.r) && pkt.get(sig.s);
}

void
DSASigMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(sig.r);
    pkt.add(sig.s);
}

bool
EGSigMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    return pkt.get(sig.r) && pkt.get(sig.s);
}

void
EGSigMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(sig.r);
    pkt.add(sig.s);
}

bool
ECSigMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    return pkt.get(sig.r) && pkt.get(sig.s);
}

void
ECSigMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(sig.r);
    pkt.add(sig.s);
}

} // namespace pgp
