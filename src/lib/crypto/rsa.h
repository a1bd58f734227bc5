// RSA: key checks, PKCS#1 v1.5 session-key encryption and signatures over a precomputed hash,
// and key generation. Every operation loads a fresh Botan key from the OpenPGP integers.
#ifndef QEL_CRYPTO_RSA_H
#define QEL_CRYPTO_RSA_H

#include <cstddef>
#include <botan/ffi.h>
#include "qel/qel.h"
#include "lib/types.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rng.h"

namespace pgp {
namespace rsa {

struct Signature {
    pgp::mpi s;
};

struct Encrypted {
    pgp::mpi m;
};

// n and e are public; d, p, q and u are the secret part (empty for a public key), with p < q and
// u = p^-1 mod q as OpenPGP stores them. The secret integers are scrubbed when the key dies or
// is overwritten.
class Key {
  public:
    pgp::mpi n;
    pgp::mpi e;
    pgp::mpi d;
    pgp::mpi p;
    pgp::mpi q;
    pgp::mpi u;

    Key() = default;
    Key(const Key &src) = default;
    Key &operator=(const Key &src);
    ~Key();

    // Botan's public-key check, and with `secret` its private-key check plus the check that the
    // primes make up n.
    qel_result_t validate(qel::RNG &rng, bool secret) const;
    qel_result_t encrypt_pkcs1(qel::RNG &rng, Encrypted &out, const qel::secure_bytes &in) const;
    // `out` receives the session key, or is emptied on failure.
    qel_result_t decrypt_pkcs1(qel::RNG &rng, qel::secure_bytes &out, const Encrypted &in) const;
    // Signs the digest `hash` of `hash_alg`, which Botan prefixes with its DigestInfo.
    qel_result_t sign_pkcs1(qel::RNG &               rng,
                            Signature &              sig,
                            pgp_hash_alg_t           hash_alg,
                            const qel::secure_bytes &hash) const;
    qel_result_t verify_pkcs1(const Signature &        sig,
                              pgp_hash_alg_t           hash_alg,
                              const qel::secure_bytes &hash) const;
    // A new key of `numbits` (1024..16384) bits with e = 65537.
    qel_result_t generate(qel::RNG &rng, std::size_t numbits);
};

// Botan keys made from the OpenPGP integers; on success the caller owns and destroys them.
// The secret key is built from the primes and e only: Botan derives d and the CRT values itself.
bool load_public_key(botan_pubkey_t *bkey, const Key &key);
bool load_secret_key(botan_privkey_t *bkey, const Key &key);

} // namespace rsa
} // namespace pgp

#endif
