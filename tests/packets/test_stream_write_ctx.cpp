// Password entries of the operation context: salts, the coded iteration byte, the calibrated
// count, refused counts and the key derived over the coded count.
#include <gtest/gtest.h>

#include <botan/pwdhash.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "lib/sec_profile.h"
#include "packets/stream-ctx.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;

namespace {

const std::string SRC = "src/packets/stream-ctx";

// The 32 key bytes over the count the coded byte stands for, derived by Botan directly.
bytes
botan_s2k(const std::string &hash, const std::string &password, const uint8_t *salt, size_t count)
{
    auto  family = Botan::PasswordHashFamily::create_or_throw("OpenPGP-S2K(" + hash + ")");
    auto  s2k = family->from_params(count);
    bytes out(32);
    s2k->derive_key(out.data(), out.size(), password.data(), password.size(), salt, 8);
    return out;
}

class StreamWriteCtx : public testing::Test {
  protected:
    qel::SecurityContext sec;
    qel_ctx_t            ctx;
    void                 SetUp() override { ctx.ctx = &sec; }
};

} // namespace

TEST_F(StreamWriteCtx, TwoPasswordsInARowWithTheirOwnSalts)
{
    ASSERT_EQ(ctx.add_encryption_password("first", PGP_HASH_SHA256, PGP_SA_AES_128, 65536),
              QEL_SUCCESS);
    ASSERT_EQ(ctx.add_encryption_password("second", PGP_HASH_SHA512, PGP_SA_AES_256, 65536),
              QEL_SUCCESS);
    ASSERT_EQ(ctx.passwords.size(), 2u);
    const auto &a = ctx.passwords.front();
    const auto &b = ctx.passwords.back();
    // In the order of addition, each with what it was given.
    EXPECT_EQ(a.s2k_cipher, PGP_SA_AES_128);
    EXPECT_EQ(a.s2k.hash_alg, PGP_HASH_SHA256);
    EXPECT_EQ(b.s2k_cipher, PGP_SA_AES_256);
    EXPECT_EQ(b.s2k.hash_alg, PGP_HASH_SHA512);
    for (const auto *e : {&a, &b}) {
        EXPECT_EQ(e->s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
        EXPECT_EQ(e->s2k.specifier, PGP_S2KS_ITERATED_AND_SALTED);
        EXPECT_FALSE(qel_test::all_zero(e->s2k.salt, sizeof(e->s2k.salt)));
    }
    EXPECT_NE(std::memcmp(a.s2k.salt, b.s2k.salt, sizeof(a.s2k.salt)), 0);

    // The same password twice still gets two salts, hence two keys.
    ASSERT_EQ(ctx.add_encryption_password("first", PGP_HASH_SHA256, PGP_SA_AES_128, 65536),
              QEL_SUCCESS);
    const auto &c = ctx.passwords.back();
    EXPECT_NE(std::memcmp(a.s2k.salt, c.s2k.salt, sizeof(a.s2k.salt)), 0);
    EXPECT_NE(std::memcmp(a.key, c.key, sizeof(a.key)), 0);
}

TEST_F(StreamWriteCtx, IterationCountIsStoredCoded)
{
    struct Case {
        uint64_t count;
        uint32_t code;    // the one-byte form
        size_t   derived; // the count the key is derived over
    };
    // Counts between two coded values go up to the next one, never down.
    const std::vector<Case> cases = {
      {1, 0, 1024},
      {1024, 0, 1024},
      {1025, 1, 1088},
      {65536, 0x60, 65536},
      {70000, 0x62, 73728},
      {65011712, 255, 65011712},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        qel_ctx_t one;
        one.ctx = &sec;
        ASSERT_EQ(one.add_encryption_password("pw", PGP_HASH_SHA256, PGP_SA_AES_256, c.count),
                  QEL_SUCCESS);
        const auto &e = one.passwords.back();
        EXPECT_EQ(e.s2k.iterations, c.code);
        EXPECT_EQ(bytes(std::begin(e.key), std::end(e.key)),
                  botan_s2k("SHA-256", "pw", e.s2k.salt, c.derived));
    }
}

TEST_F(StreamWriteCtx, CountAboveTheCodableOneIsRefused)
{
    // The largest coded count is 65011712: a larger one is refused with a diagnostic, not
    // lowered to what fits.
    for (uint64_t count : {65011713ull, 100000000ull, 1ull << 40}) {
        SCOPED_TRACE(count);
        qel_result_t ret = QEL_SUCCESS;
        std::string  log = qel_test::logged([&] {
            ret = ctx.add_encryption_password("pw", PGP_HASH_SHA256, PGP_SA_AES_256, count);
        });
        EXPECT_EQ(ret, QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(qel_test::is_log_line(
          log, "add_encryption_password", SRC,
          "iteration count " + std::to_string(count) +
            " is above the largest that can be coded (65011712)"))
          << log;
        EXPECT_TRUE(ctx.passwords.empty());
    }
}

TEST_F(StreamWriteCtx, ZeroTakesTheCalibratedCount)
{
    ASSERT_EQ(ctx.add_encryption_password("pw", PGP_HASH_SHA256, PGP_SA_AES_256, 0), QEL_SUCCESS);
    size_t calibrated = sec.s2k_iterations(PGP_HASH_SHA256);
    ASSERT_GE(calibrated, 65536u);
    const auto &e = ctx.passwords.back();
    ASSERT_LT(e.s2k.iterations, 256u);
    // Calibrated counts are coded counts: the byte stands for exactly that count.
    EXPECT_EQ(pgp_s2k_decode_iterations(static_cast<uint8_t>(e.s2k.iterations)), calibrated);
    EXPECT_EQ(bytes(std::begin(e.key), std::end(e.key)),
              botan_s2k("SHA-256", "pw", e.s2k.salt, calibrated));
}

TEST_F(StreamWriteCtx, HashThatCannotRunAddsNothing)
{
    // No calibrated count for it: bad parameters; with a count given, the derivation fails.
    qel_result_t ret = QEL_SUCCESS;
    std::string  log = qel_test::logged([&] {
        ret = ctx.add_encryption_password("pw", PGP_HASH_UNKNOWN, PGP_SA_AES_256, 0);
    });
    EXPECT_EQ(ret, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(ctx.passwords.empty());
    log = qel_test::logged([&] {
        ret = ctx.add_encryption_password("pw", PGP_HASH_UNKNOWN, PGP_SA_AES_256, 65536);
    });
    EXPECT_EQ(ret, QEL_ERROR_UNKNOWN);
    EXPECT_TRUE(ctx.passwords.empty());
}

TEST(StreamWriteCtxEntry, KeyIsWipedWhenTheEntryGoes)
{
    alignas(qel_symmetric_pass_info_t) unsigned char raw[sizeof(qel_symmetric_pass_info_t)];
    auto *e = new (raw) qel_symmetric_pass_info_t();
    std::memset(e->key, 0xA5, sizeof(e->key));
    size_t offset = reinterpret_cast<unsigned char *>(e->key) - raw;
    e->~qel_symmetric_pass_info_t();
    EXPECT_TRUE(qel_test::all_zero(raw + offset, sizeof(e->key)));

    // Copies carry the whole entry.
    qel_symmetric_pass_info_t a;
    a.s2k.iterations = 96;
    a.s2k_cipher = PGP_SA_CAMELLIA_128;
    std::memset(a.key, 0x5A, sizeof(a.key));
    qel_symmetric_pass_info_t b(a);
    qel_symmetric_pass_info_t c;
    c = a;
    for (const auto *x : {&b, &c}) {
        EXPECT_EQ(x->s2k.iterations, 96u);
        EXPECT_EQ(x->s2k_cipher, PGP_SA_CAMELLIA_128);
        EXPECT_EQ(std::memcmp(x->key, a.key, sizeof(a.key)), 0);
    }
}
