// OpenPGP CRC-24 of ASCII armor.
#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/hash.h"
#include "lib/exception.h"
#include "support/test_util.h"

using qel_test::thrown_code;

namespace {

std::array<uint8_t, 3>
crc_of(const std::string &data)
{
    auto crc = qel::CRC24::create();
    crc->add(data.data(), data.size());
    return crc->finish();
}

// Bitwise CRC-24 as RFC 4880 section 6.1 writes it, to compare longer inputs with.
std::array<uint8_t, 3>
reference_crc(const std::string &data)
{
    uint32_t crc = 0xB704CE;
    for (unsigned char c : data) {
        crc ^= uint32_t(c) << 16;
        for (int i = 0; i < 8; i++) {
            crc <<= 1;
            if (crc & 0x1000000) {
                crc ^= 0x1864CFB;
            }
        }
    }
    crc &= 0xFFFFFF;
    return {uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
}

} // namespace

// Check values: the initial value B704CE for no input (RFC 4880 section 6.1) and the CRC-24/OPENPGP
// check value 21CF02 of "123456789" (Greg Cook's catalogue of parametrised CRC algorithms).
TEST(CRC24, KnownAnswers)
{
    struct Case {
        std::string            input;
        std::array<uint8_t, 3> crc;
    };
    const Case cases[] = {
      {"", {0xB7, 0x04, 0xCE}},
      {"123456789", {0x21, 0xCF, 0x02}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(crc_of(c.input), c.crc);
        EXPECT_EQ(reference_crc(c.input), c.crc);
    }
}

TEST(CRC24, MatchesBitwiseReferenceInAnyPieces)
{
    std::string data;
    for (int i = 0; i < 1000; i++) {
        data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    }
    const auto want = reference_crc(data);
    EXPECT_EQ(crc_of(data), want);
    for (size_t split : {0, 1, 2, 3, 500, 999, 1000}) {
        auto crc = qel::CRC24::create();
        crc->add(data.data(), split);
        crc->add(nullptr, 0);
        crc->add(data.data() + split, data.size() - split);
        EXPECT_EQ(crc->finish(), want) << "split at " << split;
    }
    // One changed byte changes the checksum.
    std::string changed = data;
    changed[10] ^= 0x40;
    EXPECT_NE(crc_of(changed), want);
}

TEST(CRC24, SpentAfterFinish)
{
    auto crc = qel::CRC24::create();
    crc->add("abc", 3);
    EXPECT_EQ(crc->finish(), reference_crc("abc"));
    EXPECT_EQ(thrown_code([&] { crc->finish(); }), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(thrown_code([&] { crc->add("x", 1); }), QEL_ERROR_NULL_POINTER);
}
