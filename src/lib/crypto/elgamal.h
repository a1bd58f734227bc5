// ElGamal: encryption of session keys with PKCS#1 v1.5 padding, parameter checks and key
// generation on safe-prime groups. Every operation loads a fresh Botan key from the OpenPGP
// integers.
#ifndef QEL_CRYPTO_ELGAMAL_H
#define QEL_CRYPTO_ELGAMAL_H

#include <cstddef>
#include "qel/qel.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rng.h"

namespace pgp {
namespace eg {

// g^k mod p and the masked message.
struct Encrypted {
    pgp::mpi g;
    pgp::mpi m;
};

// p, g and y are public; x is the secret (empty for a public key), scrubbed when the key dies or
// is overwritten.
class Key {
  public:
    pgp::mpi p;
    pgp::mpi g;
    pgp::mpi y;
    pgp::mpi x;

    Key() = default;
    Key(const Key &src) = default;
    Key &operator=(const Key &src);
    ~Key();

    // Checks the group (p prime of at most 4096 bits, 1 < g < p, and an order of g with some
    // prime factor of at least 2^17, so never below 2^17) and that 1 < y < p-1; with `secret`,
    // also that g^x = y. The primality test draws its bases from `rng`.
    bool validate(qel::RNG &rng, bool secret) const;
    // `out.g` and `out.m` come out exactly as long as p, leading zero bytes included.
    qel_result_t encrypt_pkcs1(qel::RNG &rng, Encrypted &out, const qel::secure_bytes &in) const;
    // `out` receives the session key, or is emptied on failure.
    qel_result_t decrypt_pkcs1(qel::RNG &rng, qel::secure_bytes &out, const Encrypted &in) const;
    // A new key on a fresh safe-prime group with p of `keybits` (1024..16384) bits.
    qel_result_t generate(qel::RNG &rng, std::size_t keybits);
};

} // namespace eg
} // namespace pgp

#endif
