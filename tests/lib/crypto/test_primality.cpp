#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <botan/bigint.h>
#include <botan/dl_group.h>

#include "lib/crypto/primality.h"
#include "lib/crypto/rng.h"

namespace {

Botan::BigInt
dec(const char *s)
{
    return Botan::BigInt(std::string(s));
}

} // namespace

TEST(Primality, SmallPrimeTable)
{
    const auto &primes = qel::primality::small_primes();
    // There are 12251 primes below 2^17, the largest of them 2^17 - 1.
    ASSERT_EQ(primes.size(), 12251u);
    EXPECT_EQ(primes.front(), 2u);
    EXPECT_EQ(primes[1], 3u);
    EXPECT_EQ(primes[2], 5u);
    EXPECT_EQ(primes.back(), 131071u);
}

TEST(Primality, SmallPrimeDivisors)
{
    const Botan::BigInt mersenne127 = Botan::BigInt::power_of_2(127) - 1;
    struct Case {
        const char *          name;
        Botan::BigInt         n;
        std::vector<uint32_t> divisors;
    } cases[] = {
      {"one", 1, {}},
      {"large prime", mersenne127, {}},
      {"powers count once", Botan::BigInt(32 * 27), {2, 3}},
      // The last small prime, a prime just past the table, and a large prime factor.
      {"mixed", Botan::BigInt(2 * 131071) * 131101 * mersenne127, {2, 131071}},
      // Primes that land in one word-sized product of the table and in the next.
      {"neighbours",
       Botan::BigInt(7919) * 7927 * 7933 * 7937 * 7949,
       {7919, 7927, 7933, 7937, 7949}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel::primality::small_prime_divisors(c.n), c.divisors);
    }
}

TEST(Primality, PrimesPassAndCompositesFail)
{
    qel::RNG rng;
    const Botan::BigInt mersenne521 = Botan::BigInt::power_of_2(521) - 1;
    const Botan::BigInt p2048 = Botan::DL_Group::from_name("modp/ietf/2048").get_p();
    const Botan::BigInt q2048 = Botan::DL_Group::from_name("modp/ietf/2048").get_q();
    struct Case {
        const char *  name;
        Botan::BigInt n;
        bool          prime;
    } cases[] = {
      {"0", 0, false},
      {"1", 1, false},
      {"2", 2, true},
      {"3", 3, true},
      {"4", 4, false},
      {"561, the smallest Carmichael number", 561, false},
      {"2^17 - 1", 131071, true},
      {"2^17 + 1 = 3 * 43691", 131073, false},
      {"131101, the first prime past the table", 131101, true},
      {"131101^2", Botan::BigInt(131101) * 131101, false},
      {"2^521 - 1", mersenne521, true},
      {"2^521 + 1", mersenne521 + 2, false},
      {"safe prime of 2048 bits", p2048, true},
      {"its half", q2048, true},
      {"product of both", p2048 * q2048, false},
      // Passes Fermat's test for every base prime to it, and has no factor below 2^17:
      // 131311 * 262621 * 393931.
      {"Carmichael number without small factors", dec("13584720828810961"), false},
      // A strong pseudoprime to every prime base up to 23, with no factor below 2^17:
      // 149491 * 747451 * 34233211. Only random bases catch it.
      {"strong pseudoprime to the bases 2..23", dec("3825123056546413051"), false},
    };
    // A composite survives each round with probability at most 1/4; 40 rounds make the
    // composites above fail every time in practice.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel::primality::is_probable_prime(c.n, *rng.obj(), 40), c.prime);
    }
}

TEST(Primality, LongRunsOfSquarings)
{
    qel::RNG rng;
    // n - 1 = k * 2^400: up to 399 squarings per round before -1 shows up or a witness is found.
    const Botan::BigInt two400 = Botan::BigInt::power_of_2(400);
    struct Case {
        const char *  name;
        Botan::BigInt n;
        bool          prime;
    } cases[] = {
      {"97 * 2^400 + 1", Botan::BigInt(97) * two400 + 1, true},
      // 2789993 * 2596127 * 104820941 * a 337-bit cofactor: no factor below 2^17.
      {"57 * 2^400 + 1", Botan::BigInt(57) * two400 + 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel::primality::is_probable_prime(c.n, *rng.obj(), 40), c.prime);
    }
}
