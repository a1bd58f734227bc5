// Helpers shared by the elliptic-curve tests: hex to the library's byte containers, digests,
// and capture of diagnostic lines (logging is switched on for these test programs).
#ifndef QEL_TESTS_EC_TEST_UTIL_H
#define QEL_TESTS_EC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <botan/hash.h>

#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/logging.h"
#include "support/gnupg_home.h"

namespace ec_test {

// The log switch is read once per process: turn it on before any test runs.
inline const bool log_on = [] {
    setenv("QEL_LOG_CONSOLE", "1", 1);
    return true;
}();

inline std::vector<uint8_t>
hexv(const std::string &hex)
{
    return qel_test::unhex(hex);
}

inline qel::secure_bytes
hexs(const std::string &hex)
{
    auto v = qel_test::unhex(hex);
    return qel::secure_bytes(v.begin(), v.end());
}

inline pgp::mpi
hexm(const std::string &hex)
{
    return pgp::mpi(qel_test::unhex(hex));
}

inline std::vector<uint8_t>
bytes_of(const pgp::mpi &m)
{
    return std::vector<uint8_t>(m.data(), m.data() + m.size());
}

inline std::string
hex_of(const std::vector<uint8_t> &v)
{
    return qel::bin_to_hex(v);
}

inline qel::secure_bytes
digest(const std::string &botan_name, const std::vector<uint8_t> &msg)
{
    auto h = Botan::HashFunction::create_or_throw(botan_name);
    h->update(msg);
    return h->final();
}

// Runs `fn` and returns what it wrote to standard error.
template <typename F>
std::string
stderr_of(F &&fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

inline bool
contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

} // namespace ec_test

#endif
