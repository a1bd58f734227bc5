// ECDSA signatures over a hash computed by the caller, and ECDSA key checks.
#ifndef QEL_CRYPTO_ECDSA_H
#define QEL_CRYPTO_ECDSA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <botan/ecdsa.h>
#include "qel/qel.h"
#include "lib/types.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/ec.h"

namespace pgp {
namespace ecdsa {

// Smallest hash worth signing with on the curve; PGP_HASH_UNKNOWN when there is no minimum.
pgp_hash_alg_t get_min_hash(pgp_curve_t curve);
// Botan padding name for the hash ("Raw(SHA-256)", ...; "Raw" for anything unknown).
const char *padding_str_for(pgp_hash_alg_t hash_alg);

bool load_public_key(std::unique_ptr<Botan::ECDSA_PublicKey> &pubkey, const ec::Key &key);
bool load_secret_key(std::unique_ptr<Botan::ECDSA_PrivateKey> &seckey, const ec::Key &key);

qel_result_t validate_key(qel::RNG &rng, const ec::Key &key, bool secret);

qel_result_t sign(qel::RNG &               rng,
                  ec::Signature &          sig,
                  pgp_hash_alg_t           hash_alg,
                  const qel::secure_bytes &hash,
                  const ec::Key &          key);
qel_result_t verify(const ec::Signature &    sig,
                    pgp_hash_alg_t           hash_alg,
                    const qel::secure_bytes &hash,
                    const ec::Key &          key);

} // namespace ecdsa
} // namespace pgp

#endif
