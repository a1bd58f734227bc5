// Primality and small factors of the public values of DSA and ElGamal keys.
#ifndef QEL_CRYPTO_PRIMALITY_H
#define QEL_CRYPTO_PRIMALITY_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include <botan/bigint.h>
#include <botan/rng.h>

namespace qel {
namespace primality {

// Every prime below this is a small prime.
constexpr uint32_t SMALL_PRIME_BOUND = 1 << 17;

// The primes below SMALL_PRIME_BOUND, ascending.
const std::vector<uint32_t> &small_primes();

// The small primes that divide `n` (n > 0), ascending.
std::vector<uint32_t> small_prime_divisors(const Botan::BigInt &n);

// Trial division by the small primes, then `rounds` rounds of Miller-Rabin with bases drawn from
// `rng`. A prime always passes; a composite passes with probability at most 4^-rounds, whoever
// built it. `n` must have at most 16384 bits (Botan throws otherwise).
bool is_probable_prime(const Botan::BigInt &n,
                       Botan::RandomNumberGenerator &rng,
                       std::size_t rounds);

} // namespace primality
} // namespace qel

#endif
