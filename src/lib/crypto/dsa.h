// DSA: signatures over a precomputed hash, key checks and key generation. Every operation loads
// a fresh Botan key from the OpenPGP integers.
#ifndef QEL_CRYPTO_DSA_H
#define QEL_CRYPTO_DSA_H

#include <cstddef>
#include "qel/qel.h"
#include "lib/types.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rng.h"

namespace pgp {
namespace dsa {

struct Signature {
    pgp::mpi r;
    pgp::mpi s;
};

// p, q, g and y are public; x is the secret (empty for a public key), scrubbed when the key dies
// or is overwritten.
class Key {
  public:
    pgp::mpi p;
    pgp::mpi q;
    pgp::mpi g;
    pgp::mpi y;
    pgp::mpi x;

    Key() = default;
    Key(const Key &src) = default;
    Key &operator=(const Key &src);
    ~Key();

    // Checks p (prime, at most 4096 bits), q (prime of 160 to 512 bits dividing p - 1), g (of
    // order q) and y (in g's subgroup); with `secret`, also that x lies in 2..q-1, gives y and
    // signs what verifies. QEL_ERROR_NOT_SUPPORTED for a p or q longer than that, and
    // QEL_ERROR_UNKNOWN for every other failed check. The primality tests draw from `rng`.
    qel_result_t validate(qel::RNG &rng, bool secret) const;
    // Both sign and verify use only the leftmost bytes of `hash`, as many as q has.
    // r and s come out exactly as long as q, leading zero bytes included.
    qel_result_t sign(qel::RNG &rng, Signature &sig, const qel::secure_bytes &hash) const;
    qel_result_t verify(const Signature &sig, const qel::secure_bytes &hash) const;
    // A new key with p of `keylen` (1024..3072) and q of `qbits` (160..256) bits.
    qel_result_t generate(qel::RNG &rng, std::size_t keylen, std::size_t qbits);

    // Smallest hash whose digest covers a q of `qsize` bits; PGP_HASH_UNKNOWN outside 160..512.
    static pgp_hash_alg_t get_min_hash(std::size_t qsize);
    // Size of q to go with a p of `psize` bits; 0 above 3072.
    static std::size_t choose_qsize(std::size_t psize);
};

} // namespace dsa
} // namespace pgp

#endif
