// EdDSA (Ed25519, pure mode over the caller's hash digest): generation, checks, signatures.
#ifndef QEL_CRYPTO_EDDSA_H
#define QEL_CRYPTO_EDDSA_H

#include "qel/qel.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/ec.h"

namespace pgp {
namespace eddsa {

// Fills x (32-byte seed), p (0x40 || public key) and sets the curve to Ed25519.
qel_result_t generate(qel::RNG &rng, ec::Key &key);
qel_result_t validate_key(qel::RNG &rng, const ec::Key &key, bool secret);
qel_result_t sign(qel::RNG &rng, ec::Signature &sig, const qel::secure_bytes &hash, const ec::Key &key);
qel_result_t verify(const ec::Signature &sig, const qel::secure_bytes &hash, const ec::Key &key);

} // namespace eddsa
} // namespace pgp

#endif
