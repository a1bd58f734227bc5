// Hostile input to the ML-KEM-768 + X25519 composite: key encodings as key packets carry them,
// and session-key ciphertexts as a message carries them.
// Input: one selector byte, then
//   0: an encoded public key, validated;
//   1: an encoded private key, validated;
//   2: a two-byte big-endian ciphertext length, the composite ciphertext, the wrapped key,
//      decrypted with a fixed key.
// Only the documented refusal of wrong encoding lengths may throw.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/crypto/kyber_ecdh_composite.h"
#include "lib/exception.h"

namespace {

qel::RNG &
rng()
{
    static qel::RNG r;
    return r;
}

const pgp_kyber_ecdh_key_t &
fixed_key()
{
    static pgp_kyber_ecdh_key_t key = [] {
        pgp_kyber_ecdh_key_t k;
        pgp_kyber_ecdh_composite_key_t::gen_keypair(&rng(), &k, PGP_PKA_KYBER768_X25519);
        return k;
    }();
    return key;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t selector = data[0];
    data++;
    size--;

    switch (selector % 3) {
    case 0: {
        pgp_kyber_ecdh_key_t key;
        try {
            key.pub = pgp_kyber_ecdh_composite_public_key_t(std::vector<uint8_t>(data, data + size),
                                                            PGP_PKA_KYBER768_X25519);
        } catch (const qel::qel_exception &) {
            return 0;
        }
        kyber_ecdh_validate_key(&rng(), key, false);
        break;
    }
    case 1: {
        pgp_kyber_ecdh_key_t key;
        key.pub = fixed_key().pub;
        try {
            key.priv = pgp_kyber_ecdh_composite_private_key_t(data, size, PGP_PKA_KYBER768_X25519);
        } catch (const qel::qel_exception &) {
            return 0;
        }
        kyber_ecdh_validate_key(&rng(), key, true);
        key.priv.get_encoded();
        break;
    }
    default: {
        if (size < 2) {
            return 0;
        }
        std::size_t ct_len = (std::size_t(data[0]) << 8) | data[1];
        data += 2;
        size -= 2;
        if (ct_len > size) {
            ct_len = size;
        }
        pgp_kyber_ecdh_encrypted_t enc;
        enc.composite_ciphertext.assign(data, data + ct_len);
        enc.wrapped_sesskey.assign(data + ct_len, data + size);
        uint8_t     out[64];
        std::size_t out_len = sizeof(out);
        fixed_key().priv.decrypt(&rng(), out, out_len, enc, fixed_key().pub);
        break;
    }
    }
    return 0;
}
