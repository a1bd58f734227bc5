/*
 * Turns the algorithm-specific part of an encrypted session-key packet into typed values and back.
 * A caller gets an empty object from create(), sets its version if it is not the default, then
 * fills it with parse() or fills `enc` itself and calls write(). Each write() appends fields in
 * the order its parse() reads them, so the two must change together. RSA, ElGamal and SM2 values
 * are plain integers handled by the packet body, while ECDH and the ML-KEM composite add a length
 * byte and their own size checks.
 */
#include "lib/enc_material.h"

#include "lib/exception.h"
#include "lib/logging.h"
#include "lib/crypto/kyber_common.h"
#include "packets/stream-packet.h"

namespace pgp {

std::unique_ptr<EncMaterial>
EncMaterial::create(pgp_pubkey_alg_t palg)
{
    switch (palg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
        return std::make_unique<RSAEncMaterial>();
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN:
        return std::make_unique<EGEncMaterial>();
    case PGP_PKA_ECDH:
        return std::make_unique<ECDHEncMaterial>();
    case PGP_PKA_KYBER768_X25519:
        // This family keeps its algorithm, because parse() and write() derive the ciphertext size
        // from it.
        return std::make_unique<MlkemEcdhEncMaterial>(palg);
    case PGP_PKA_SM2:
        return std::make_unique<SM2EncMaterial>();
    default:
        QEL_LOG("unknown pk alg %d", static_cast<int>(palg));
        return nullptr;
    }
}

bool
RSAEncMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    return pkt.get(enc.m);
}

void
RSAEncMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(enc.m);
}

bool
EGEncMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    return pkt.get(enc.g) && pkt.get(enc.m);
}

void
EGEncMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(enc.g);
    pkt.add(enc.m);
}

bool
SM2EncMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    return pkt.get(enc.m);
}

void
SM2EncMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(enc.m);
}

bool
ECDHEncMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    if (!pkt.get(enc.p)) {
        return false;
    }
    uint8_t len = 0;
    if (!pkt.get(len)) {
        return false;
    }
    // Checked before the resize, so the length byte alone cannot size the buffer beyond the limit:
    // 48 passes, 49 is refused. Zero passes here and gives an empty key.
    if (len > ECDH_MAX_WRAPPED_KEY_SIZE) {
        QEL_LOG("wrong ecdh m len");
        return false;
    }
    enc.m.resize(len);
    return pkt.get(enc.m.data(), len);
}

void
ECDHEncMaterial::write(pgp_packet_body_t &pkt) const
{
    // The length travels in one byte: a longer key would come out truncated and unreadable.
    if (enc.m.size() > 0xff) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    pkt.add(enc.p);
    pkt.add_byte(static_cast<uint8_t>(enc.m.size()));
    pkt.add(enc.m);
}

std::size_t
MlkemEcdhEncMaterial::ciphertext_size(pgp_pubkey_alg_t alg)
{
    // The KEM ciphertext and the ephemeral ECDH key share one field with no length on the wire, so
    // this sum is the only way to find its end. Algorithm 35 gives 1088 + 32 = 1120.
    return kyber_ciphertext_size(pgp_kyber_ecdh_composite_key_t::pk_alg_to_kyber_id(alg)) +
           pgp_kyber_ecdh_composite_key_t::ecdh_curve_ephemeral_size(
             pgp_kyber_ecdh_composite_key_t::pk_alg_to_curve_id(alg));
}

bool
MlkemEcdhEncMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    // ciphertext_size() can throw, and an exception leaving a noexcept function would terminate
    // the process.
    try {
        std::size_t ctlen = ciphertext_size(alg);
        if (!pkt.get(enc.composite_ciphertext, ctlen)) {
            QEL_LOG("failed to get kyber-ecdh ciphertext");
            return false;
        }
        uint8_t len = 0;
        // Refusing zero also keeps the decrement below from wrapping to 255.
        if (!pkt.get(len) || !len) {
            QEL_LOG("failed to get kyber-ecdh wrapped session key length");
            return false;
        }
        if (version == PGP_PKSK_V3) {
            uint8_t bt = 0;
            if (!pkt.get(bt)) {
                QEL_LOG("failed to get salg");
                return false;
            }
            salg = static_cast<pgp_symm_alg_t>(bt);
            // The cipher byte was counted: a length of 41 leaves a 40-byte wrapped key.
            len--;
        }
        if (!pkt.get(enc.wrapped_sesskey, len)) {
            QEL_LOG("failed to get kyber-ecdh session key");
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        // Only a material made for another algorithm gets here: it has no ciphertext size.
        QEL_LOG("%s", e.what());
        return false;
    }
}

void
MlkemEcdhEncMaterial::write(pgp_packet_body_t &pkt) const
{
    // A ciphertext of another size, or a key too long for its length byte, would be written as
    // bytes that no reader splits back correctly.
    std::size_t room = version == PGP_PKSK_V3 ? 0xfe : 0xff;
    if (enc.composite_ciphertext.size() != ciphertext_size(alg) ||
        enc.wrapped_sesskey.size() > room) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    pkt.add(enc.composite_ciphertext);
    if (version == PGP_PKSK_V3) {
        // With the cipher byte counted, 254 key bytes give 255, the most one byte holds.
        pkt.add_byte(static_cast<uint8_t>(enc.wrapped_sesskey.size() + 1));
        pkt.add_byte(salg);
    } else {
        pkt.add_byte(static_cast<uint8_t>(enc.wrapped_sesskey.size()));
    }
    pkt.add(enc.wrapped_sesskey);
}

} // namespace pgp
