#include "lib/crypto/primality.h"

#include <algorithm>
#include <limits>
#include <botan/dl_group.h>

namespace qel {
namespace primality {

const std::vector<uint32_t> &
small_primes()
{
    static const std::vector<uint32_t> primes = [] {
        std::vector<bool>     composite(SMALL_PRIME_BOUND, false);
        std::vector<uint32_t> out;
        for (uint32_t i = 2; i < SMALL_PRIME_BOUND; i++) {
            if (composite[i]) {
                continue;
            }
            out.push_back(i);
            for (uint64_t j = uint64_t(i) * i; j < SMALL_PRIME_BOUND; j += i) {
                composite[j] = true;
            }
        }
        return out;
    }();
    return primes;
}

std::vector<uint32_t>
small_prime_divisors(const Botan::BigInt &n)
{
    // One pass over n per product of as many small primes as fit in a word, rather than per
    // prime: a third of the work on 64-bit machines.
    constexpr Botan::word       max_word = std::numeric_limits<Botan::word>::max();
    const std::vector<uint32_t> &primes = small_primes();
    std::vector<uint32_t>        out;
    for (std::size_t i = 0; i < primes.size();) {
        Botan::word product = primes[i];
        std::size_t end = i + 1;
        while (end < primes.size() && product <= max_word / primes[end]) {
            product *= primes[end++];
        }
        const Botan::word rest = n % product;
        for (; i < end; i++) {
            if (rest % primes[i] == 0) {
                out.push_back(primes[i]);
            }
        }
    }
    return out;
}

bool
is_probable_prime(const Botan::BigInt &n, Botan::RandomNumberGenerator &rng, std::size_t rounds)
{
    if (n < SMALL_PRIME_BOUND) {
        const std::vector<uint32_t> &primes = small_primes();
        return n >= 2 &&
               std::binary_search(primes.begin(), primes.end(), uint32_t(n.word_at(0)));
    }
    if (!small_prime_divisors(n).empty()) {
        return false;
    }

    // n - 1 = d * 2^s with d odd (n is odd here).
    const Botan::BigInt n_minus_1 = n - 1;
    std::size_t         s = 0;
    while (!n_minus_1.get_bit(s)) {
        s++;
    }
    const Botan::BigInt d = n_minus_1 >> s;
    // Botan's group type does Montgomery powers and Barrett products modulo any odd number; its
    // generator is not used here.
    const Botan::DL_Group ring(n, Botan::BigInt(2));
    for (std::size_t round = 0; round < rounds; round++) {
        const Botan::BigInt a = Botan::BigInt::random_integer(rng, 2, n_minus_1);
        Botan::BigInt       x = ring.power_b_p(a, d, d.bits());
        if (x == 1 || x == n_minus_1) {
            continue;
        }
        // a is a witness unless squaring reaches -1 before the last step; reaching 1 first
        // means a square root of 1 other than +-1, so n is composite as well.
        bool witness = true;
        for (std::size_t i = 1; i < s; i++) {
            x = ring.multiply_mod_p(x, x);
            if (x == n_minus_1) {
                witness = false;
                break;
            }
            if (x == 1) {
                break;
            }
        }
        if (witness) {
            return false;
        }
    }
    return true;
}

} // namespace primality
} // namespace qel
