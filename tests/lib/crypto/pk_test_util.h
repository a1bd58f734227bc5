// Helpers shared by the RSA, DSA and ElGamal tests: conversions between the library's integers
// and Botan big integers, and the known-answer files under tests/data/pk. Diagnostics are
// switched on for these test programs (support/log_capture.h).
#ifndef QEL_TESTS_PK_TEST_UTIL_H
#define QEL_TESTS_PK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>
#include <botan/auto_rng.h>
#include <botan/bigint.h>
#include <botan/numthry.h>

#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/types.h"
#include "support/dl_keys.h"
#include "support/gnupg_home.h"
#include "support/hash_names.h"
#include "support/kat_file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace pk_test {

using qel_test::bytes;
using qel_test::bytes_of;
using qel_test::digest;
using qel_test::hash_alg_of;
using qel_test::LogCapture;
using qel_test::to_bytes;
using qel_test::to_secure;

inline std::vector<qel_test::KatBlock>
read_vectors(const std::string &name)
{
    return qel_test::read_kat_data("pk/" + name);
}

inline Botan::BigInt
big(const pgp::mpi &m)
{
    return Botan::BigInt(std::span<const uint8_t>(m.data(), m.size()));
}

inline Botan::BigInt
big(const bytes &b)
{
    return Botan::BigInt(std::span<const uint8_t>(b.data(), b.size()));
}

inline pgp::mpi
mpi_of(const Botan::BigInt &v)
{
    return pgp::mpi(v.serialize());
}

inline pgp::mpi
mpi_of(const bytes &b)
{
    return pgp::mpi(b);
}

// The hex fields of a known-answer block, as the key builders of support/dl_keys.h take them.
inline qel_test::KeyField
fields_of(const qel_test::KatBlock &b)
{
    return [&b](const std::string &name) { return b.get(name); };
}

// `prefix` followed by the bytes of `val`.
inline pgp::mpi
prefixed(const bytes &prefix, const pgp::mpi &val)
{
    bytes out(prefix.size() + val.size());
    std::copy(prefix.begin(), prefix.end(), out.begin());
    val.copy(out.data() + prefix.size());
    return mpi_of(out);
}

// The first prime r = j * q + 1 with j even from 2^96 up: p * r - 1 is a multiple of q whenever
// p - 1 is.
inline Botan::BigInt
prime_one_mod(const Botan::BigInt &q)
{
    Botan::AutoSeeded_RNG rng;
    for (Botan::BigInt j = Botan::BigInt::power_of_2(96);; j += 2) {
        Botan::BigInt r = j * q + 1;
        if (Botan::is_prime(r, rng, 64, true)) {
            return r;
        }
    }
}

// The number that is `a` modulo p and 1 modulo r (p and r coprime): a value of a group modulo p
// carried over to modulo p * r without changing anything modulo p.
inline Botan::BigInt
lift_to(const Botan::BigInt &a, const Botan::BigInt &p, const Botan::BigInt &r)
{
    const Botan::BigInt step = ((1 + r - a % r) % r) * Botan::inverse_mod(p % r, r) % r;
    return a + p * step;
}

} // namespace pk_test

#endif
