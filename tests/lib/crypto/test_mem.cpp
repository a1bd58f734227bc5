/*
 * Checks hex conversion in both directions and the wiping of memory. The hex tests compare exact
 * output and expect refusal of short buffers and malformed text, while the wipe tests look at the
 * raw bytes that stay behind in storage they own. No state is shared between the tests, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/crypto/mem.h"

TEST(Hex, EncodeBothCasesAndBufferBound)
{
    const uint8_t data[] = {0x01, 0xab, 0xcd, 0xef};
    char buf[9];
    EXPECT_FALSE(qel::hex_encode(data, 4, buf, 8)); // no room for the NUL
    // After this fill, no stray zero byte in the buffer can pass for the terminator that the
    // encoder has to write.
    memset(buf, 'z', sizeof(buf));
    ASSERT_TRUE(qel::hex_encode(data, 4, buf, 9, qel::HexFormat::Lowercase));
    EXPECT_STREQ(buf, "01abcdef");
    ASSERT_TRUE(qel::hex_encode(data, 4, buf, 9, qel::HexFormat::Uppercase));
    EXPECT_STREQ(buf, "01ABCDEF");
    EXPECT_EQ(qel::bin_to_hex(data, 4), "01ABCDEF");
    EXPECT_EQ(qel::bin_to_hex(data, 4, qel::HexFormat::Lowercase), "01abcdef");
    EXPECT_EQ(qel::bin_to_hex(data, 0), "");
}

TEST(Hex, DecodeTable)
{
    struct Case {
        const char *          in;
        std::vector<uint8_t> out;
    } cases[] = {
        {"0x01 02", {1, 2}},
        {"AbCd", {0xab, 0xcd}},
        {"0X00ff", {0x00, 0xff}},
        {"123", {}},  // odd number of digits
        {"", {}},     // nothing to decode
        {"0xg1", {}}, // not hex
        {"zz", {}},
        {"0x", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qel::hex_to_bin(c.in), c.out) << c.in;
    }
}

TEST(Hex, DecodeRefusesShortBuffer)
{
    uint8_t out[2] = {0x55, 0x55};
    EXPECT_EQ(qel::hex_decode("010203", out, 2), 0u);
    EXPECT_EQ(out[0], 0x55); // nothing written past or into the buffer on failure
    EXPECT_EQ(qel::hex_decode("0102", out, 2), 2u);
    EXPECT_EQ(out[1], 0x02);
}

TEST(Wipe, BothWipesZeroTheRange)
{
    uint8_t buf[32];
    memset(buf, 0xAA, sizeof(buf));
    // Clears indices 4 to 11, so the untouched bytes on both sides would show a wipe that starts
    // early or runs on.
    secure_clear(buf + 4, 8);
    for (size_t i = 0; i < sizeof(buf); i++) {
        EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0 : 0xAA) << i;
    }
    memset(buf, 0xAA, sizeof(buf));
    qel::secure_wipe(buf, 16);
    for (size_t i = 0; i < sizeof(buf); i++) {
        EXPECT_EQ(buf[i], i < 16 ? 0 : 0xAA) << i;
    }
}

TEST(Wipe, SecureArrayScrubsOnDestruction)
{
    // Placement new puts the array into storage that outlives it, so the bytes can be inspected
    // after the explicit destructor call.
    alignas(qel::secure_array<uint8_t, 32>) unsigned char storage[sizeof(qel::secure_array<uint8_t, 32>)];
    auto *arr = new (storage) qel::secure_array<uint8_t, 32>();
    EXPECT_EQ(arr->size(), 32u);
    memset(arr->data(), 0x5A, 32);
    arr->~secure_array();
    for (size_t i = 0; i < 32; i++) {
        EXPECT_EQ(storage[i], 0) << i;
    }
}
