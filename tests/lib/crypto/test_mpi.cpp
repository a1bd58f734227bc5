/*
 * Checks how pgp::mpi stores bytes, what a conversion there and back keeps, and that both random
 * generators deliver changing output. The container holds bytes exactly as given, whereas the way
 * back yields the shortest form, and a value over the size limit ends in a false result and an
 * empty output.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "lib/crypto/bn.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rng.h"

TEST(Mpi, BitsAndSize)
{
    struct Case {
        std::vector<uint8_t> bytes;
        size_t               bits;
    } cases[] = {{{0, 0, 1}, 1}, {{0, 0x80}, 8}, {{1, 0}, 9}, {{}, 0}, {{0, 0, 0}, 0},
                 {{0xff, 0xff}, 16}, {{0x7f}, 7}};
    for (const auto &c : cases) {
        pgp::mpi m(c.bytes);
        // {1, 0} counts 9 bits, one in the first byte and eight below it; {0, 0x80} counts 8, as
        // its zero byte adds none.
        EXPECT_EQ(m.bits(), c.bits);
        EXPECT_EQ(m.size(), c.bytes.size()); // leading zeros count in the size
    }
}

TEST(Mpi, IndexForgetAssign)
{
    pgp::mpi m(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(m[2], 3);
    EXPECT_THROW(m[3], std::out_of_range);
    // Taken before forget(), because the reads through it afterwards rely on the allocation
    // staying in place.
    const uint8_t *storage = m.data();
    m.forget();
    EXPECT_EQ(m.size(), 0u);
    // The storage is kept, and what it held is scrubbed.
    EXPECT_EQ(storage[0], 0);
    EXPECT_EQ(storage[2], 0);
    const uint8_t two[] = {9, 8};
    m.assign(two, 2);
    uint8_t out[2] = {};
    m.copy(out);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 8);
    m.resize(4, 0xAA);
    EXPECT_EQ(m[3], 0xAA);
}

TEST(Bn, RoundTripDropsLeadingZeros)
{
    qel::bn  b(pgp::mpi(std::vector<uint8_t>{0, 0, 5}));
    ASSERT_TRUE(b);
    pgp::mpi back;
    ASSERT_TRUE(b.mpi(back));
    EXPECT_EQ(back, pgp::mpi(std::vector<uint8_t>{5}));
    EXPECT_FALSE(b.bin(nullptr));

    qel::bn zero;
    ASSERT_TRUE(zero);
    ASSERT_TRUE(zero.mpi(back));
    EXPECT_EQ(back.size(), 0u);
}

TEST(Bn, SizeLimit)
{
    std::vector<uint8_t> big(2048, 0xff);
    pgp::mpi             out;
    ASSERT_TRUE(qel::bn(pgp::mpi(big)).mpi(out));
    EXPECT_EQ(out.size(), 2048u);
    big.push_back(0xff);
    // At 2049 bytes the conversion fails; out still held 2048 bytes from the success above, so the
    // size of 0 shows that failure empties it.
    EXPECT_FALSE(qel::bn(pgp::mpi(big)).mpi(out));
    EXPECT_EQ(out.size(), 0u);
}

TEST(Rng, BothKindsGiveBytes)
{
    for (auto type : {qel::RNG::DRBG, qel::RNG::System}) {
        qel::RNG rng(type);
        rng.get(nullptr, 0);
        uint8_t a[32] = {}, b[32] = {};
        rng.get(a, sizeof(a));
        rng.get(b, sizeof(b));
        // Also catches a generator that never writes, since both buffers start out as zeros and
        // would compare equal.
        EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(b, b + 32));
        ASSERT_NE(rng.obj(), nullptr);
        uint8_t c[16] = {};
        rng.obj()->randomize(c, sizeof(c));
        EXPECT_NE(std::vector<uint8_t>(c, c + 16), std::vector<uint8_t>(16, 0));
    }
}
