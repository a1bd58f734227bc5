// Helpers shared by the RSA, DSA and ElGamal tests: conversions between the library's integers
// and Botan big integers, digests by Botan name, the known-answer files under tests/data/pk and
// capture of diagnostic lines (logging is switched on for these test programs).
#ifndef QEL_TESTS_PK_TEST_UTIL_H
#define QEL_TESTS_PK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <botan/bigint.h>
#include <botan/hash.h>

#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/types.h"
#include "support/gnupg_home.h"
#include "kat_file.h"

namespace pk_test {

// The log switch is read once per process: turn it on before any test runs.
inline const bool log_on = [] {
    setenv("QEL_LOG_CONSOLE", "1", 1);
    return true;
}();

using qel_test::bytes;

inline std::string
data_path(const std::string &name)
{
    return std::string(QEL_TEST_DATA_DIR) + "/pk/" + name;
}

inline std::vector<qel_test::KatBlock>
read_vectors(const std::string &name)
{
    auto blocks = qel_test::read_kat_file(data_path(name));
    if (blocks.empty()) {
        throw std::runtime_error("no vectors in " + name);
    }
    return blocks;
}

inline bytes
bytes_of(const pgp::mpi &m)
{
    return bytes(m.data(), m.data() + m.size());
}

inline qel::secure_bytes
secure(const bytes &b)
{
    return qel::secure_bytes(b.begin(), b.end());
}

inline bytes
plain(const qel::secure_bytes &b)
{
    return bytes(b.begin(), b.end());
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

// Botan's hash names as the known-answer files use them, with their OpenPGP ids.
struct HashName {
    const char *   botan;
    pgp_hash_alg_t alg;
};
inline constexpr HashName hash_names[] = {
  {"MD5", PGP_HASH_MD5},
  {"SHA-1", PGP_HASH_SHA1},
  {"RIPEMD-160", PGP_HASH_RIPEMD},
  {"SHA-224", PGP_HASH_SHA224},
  {"SHA-256", PGP_HASH_SHA256},
  {"SHA-384", PGP_HASH_SHA384},
  {"SHA-512", PGP_HASH_SHA512},
  {"SHA-3(256)", PGP_HASH_SHA3_256},
  {"SHA-3(512)", PGP_HASH_SHA3_512},
};

inline pgp_hash_alg_t
hash_alg(const std::string &botan_name)
{
    for (const auto &h : hash_names) {
        if (botan_name == h.botan) {
            return h.alg;
        }
    }
    throw std::runtime_error("no OpenPGP id for hash " + botan_name);
}

inline const char *
hash_botan_name(pgp_hash_alg_t alg)
{
    for (const auto &h : hash_names) {
        if (alg == h.alg) {
            return h.botan;
        }
    }
    throw std::runtime_error("no Botan name for hash " + std::to_string(alg));
}

inline qel::secure_bytes
digest(pgp_hash_alg_t alg, const bytes &msg)
{
    auto fn = Botan::HashFunction::create_or_throw(hash_botan_name(alg));
    fn->update(msg);
    return fn->final();
}

// What a call wrote to standard error.
class StderrCapture {
  public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture()
    {
        if (!taken_) {
            testing::internal::GetCapturedStderr();
        }
    }
    std::string text()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

  private:
    bool taken_ = false;
};

} // namespace pk_test

#endif
