// Helpers shared by the elliptic-curve tests: hex to the library's byte containers.
// Diagnostics are switched on for these test programs (support/log_capture.h).
#ifndef QEL_TESTS_EC_TEST_UTIL_H
#define QEL_TESTS_EC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/logging.h"
#include "support/gnupg_home.h"
#include "support/hash_names.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace ec_test {

using qel_test::bytes_of;
using qel_test::contains;
using qel_test::digest;
using qel_test::logged;

inline std::vector<uint8_t>
hexv(const std::string &hex)
{
    return qel_test::unhex(hex);
}

inline qel::secure_bytes
hexs(const std::string &hex)
{
    return qel_test::to_secure(qel_test::unhex(hex));
}

inline pgp::mpi
hexm(const std::string &hex)
{
    return pgp::mpi(qel_test::unhex(hex));
}

inline std::string
hex_of(const std::vector<uint8_t> &v)
{
    return qel::bin_to_hex(v);
}

} // namespace ec_test

#endif
