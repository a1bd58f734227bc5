// Helpers of the key-material tests: SHA-1 of literal bytes, integers from bytes, and the bodies
// and grips of materials.
#ifndef QEL_TESTS_LIB_KEY_MATERIAL_TEST_UTIL_H
#define QEL_TESTS_LIB_KEY_MATERIAL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/crypto/mpi.h"
#include "lib/key_material.h"
#include "material_test_util.h"
#include "support/hash_names.h"
#include "support/recording_hash.h"

namespace keymat_test {

using material_test::bytes;
using qel_test::RecordingHash;
using qel_test::to_bytes;

inline bytes
sha1(const bytes &data)
{
    return to_bytes(qel_test::digest(PGP_HASH_SHA1, data));
}

inline pgp::mpi
mpi_of(const bytes &val)
{
    return pgp::mpi(val);
}

inline bytes
grip_of(const pgp::KeyMaterial &mat)
{
    pgp::KeyGrip grip{};
    EXPECT_TRUE(mat.grip(grip));
    return bytes(grip.begin(), grip.end());
}

inline bytes
public_body(const pgp::KeyMaterial &mat)
{
    pgp_packet_body_t body(PGP_PKT_PUBLIC_KEY);
    mat.write(body);
    return material_test::body_bytes(body);
}

inline bytes
secret_body(const pgp::KeyMaterial &mat)
{
    pgp_packet_body_t body(PGP_PKT_SECRET_KEY);
    mat.write_secret(body);
    return material_test::body_bytes(body);
}

// A copy of `data` with one bit flipped at `pos`.
inline bytes
flipped(bytes data, std::size_t pos, uint8_t mask = 0x01)
{
    data.at(pos) ^= mask;
    return data;
}

} // namespace keymat_test

#endif
