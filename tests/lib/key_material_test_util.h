// Helpers of the key-material tests: a hash that records what it is fed, SHA-1 of literal bytes,
// integers from hex and bodies from values.
#ifndef QEL_TESTS_LIB_KEY_MATERIAL_TEST_UTIL_H
#define QEL_TESTS_LIB_KEY_MATERIAL_TEST_UTIL_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/mpi.h"
#include "lib/key_material.h"
#include "material_test_util.h"

namespace keymat_test {

using bytes = std::vector<uint8_t>;

// Keeps every byte fed to it; finishes as zeros.
class RecordingHash : public qel::Hash {
  public:
    bytes fed;

    RecordingHash() : qel::Hash(PGP_HASH_SHA1) {}
    std::unique_ptr<qel::Hash> clone() const override
    {
        return std::make_unique<RecordingHash>(*this);
    }
    using qel::Hash::add;
    void add(const void *buf, std::size_t len) override
    {
        auto p = static_cast<const uint8_t *>(buf);
        fed.insert(fed.end(), p, p + len);
    }
    void finish(uint8_t *digest) override
    {
        if (digest) {
            std::memset(digest, 0, size());
        }
    }
};

inline bytes
sha1(const bytes &data)
{
    auto hash = qel::Hash::create(PGP_HASH_SHA1);
    hash->add(data);
    return hash->finish();
}

inline bytes
text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

inline pgp::mpi
mpi_of(const bytes &val)
{
    return pgp::mpi(val);
}

inline bytes
bytes_of(const pgp::mpi &val)
{
    return bytes(val.data(), val.data() + val.size());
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
