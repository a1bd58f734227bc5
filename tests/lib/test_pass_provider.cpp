// The password request entry point and the fixed-text provider: which requests reach the
// callback at all, and exactly which buffer bytes the fixed-text provider writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/pass-provider.h"

namespace {

// Counts the calls and keeps the arguments of the latest one; answer is what the callback returns,
// so a test can switch it between requests.
struct Recorder {
    int                       calls = 0;
    bool                      answer = true;
    const pgp_password_ctx_t *ctx = nullptr;
    char *                    buf = nullptr;
    size_t                    size = 0;
};

// Finds its Recorder through userdata, so each provider using it must carry a valid Recorder
// pointer. The password buffer is noted but not written.
bool
record(const pgp_password_ctx_t *ctx, char *password, size_t size, void *userdata)
{
    auto *rec = static_cast<Recorder *>(userdata);
    rec->calls++;
    rec->ctx = ctx;
    rec->buf = password;
    rec->size = size;
    return rec->answer;
}

} // namespace

// Each case spoils exactly one argument of an otherwise complete request, so a refusal can only
// come from that one. Both providers share one Recorder, which lets a single count at the end
// cover all the cases.
TEST(PasswordRequest, IncompleteRequestsNeverReachTheCallback)
{
    Recorder                rec;
    pgp_password_provider_t prov(record, &rec);
    pgp_password_provider_t nocb(nullptr, &rec);
    pgp_password_ctx_t      ctx(PGP_OP_UNLOCK);
    char                    buf[16] = {};

    struct Case {
        const char *                   what;
        const pgp_password_provider_t *prov;
        const pgp_password_ctx_t *     ctx;
        char *                         buf;
        size_t                         size;
    } cases[] = {
      {"null provider", nullptr, &ctx, buf, sizeof(buf)},
      {"null callback", &nocb, &ctx, buf, sizeof(buf)},
      {"null request", &prov, nullptr, buf, sizeof(buf)},
      {"null buffer", &prov, &ctx, nullptr, sizeof(buf)},
      {"size 0", &prov, &ctx, buf, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(pgp_request_password(c.prov, c.ctx, c.buf, c.size));
    }
    EXPECT_EQ(rec.calls, 0);
}

TEST(PasswordRequest, CallbackGetsTheRequestAndItsAnswerIsPassedOn)
{
    Recorder                rec;
    pgp_password_provider_t prov(record, &rec);
    pgp_password_ctx_t      ctx(PGP_OP_DECRYPT_SYM);
    char                    buf[32] = {};

    EXPECT_TRUE(pgp_request_password(&prov, &ctx, buf, sizeof(buf)));
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.ctx, &ctx);
    EXPECT_EQ(rec.buf, buf);
    EXPECT_EQ(rec.size, sizeof(buf));
    EXPECT_EQ(rec.ctx->op, PGP_OP_DECRYPT_SYM);
    // A context built from an operation alone carries no key, so a callback has to expect null
    // here.
    EXPECT_EQ(rec.ctx->key, nullptr);

    // The same request is repeated with only the answer changed, so the false result comes from
    // the callback and not from the argument checks.
    rec.answer = false;
    EXPECT_FALSE(pgp_request_password(&prov, &ctx, buf, sizeof(buf)));
    EXPECT_EQ(rec.calls, 2);
}

// A text fits when its length plus 2 is at most the buffer size: 254 + 2 = 256 passes, 255 + 2 =
// 257 does not. The same rule lets an empty text into 2 bytes but not into 1, a size where
// computing size - 2 without a check would wrap around.
TEST(StringPasswordProvider, AcceptsTextsUpToTwoBelowTheBufferSize)
{
    pgp_password_ctx_t ctx(PGP_OP_UNLOCK);
    struct Case {
        size_t text_len;
        size_t buf_size;
        bool   accepted;
    } cases[] = {
      {254, 256, true},
      {255, 256, false},
      {256, 256, false},
      {0, 256, true},
      {0, 2, true},
      {1, 2, false},
      {0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.text_len) + " chars into " + std::to_string(c.buf_size));
        std::string       text(c.text_len, 'p');
        // The filler differs from both the text and zero, so any byte written during a refusal
        // shows up.
        std::vector<char> buf(c.buf_size, 'X');
        bool ok = qel_password_provider_string(&ctx, buf.data(), buf.size(), text.data());
        EXPECT_EQ(ok, c.accepted);
        if (!ok) {
            // Refused: nothing written.
            EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(c.buf_size, 'X'));
            continue;
        }
        EXPECT_STREQ(buf.data(), text.c_str());
    }
}

// In the 16-byte buffer "secret" takes bytes 0 to 5, bytes 6 to 14 become zero, and byte 15 keeps
// its filler. Callers must not count on the last byte being cleared.
TEST(StringPasswordProvider, ZeroesTheRestButLeavesTheLastByte)
{
    pgp_password_ctx_t ctx(PGP_OP_PROTECT);
    std::vector<char>  buf(16, '\x5a');
    char               text[] = "secret";
    ASSERT_TRUE(qel_password_provider_string(&ctx, buf.data(), buf.size(), text));
    EXPECT_EQ(std::memcmp(buf.data(), "secret", 6), 0);
    for (size_t i = 6; i < buf.size() - 1; i++) {
        EXPECT_EQ(buf[i], 0) << "byte " << i;
    }
    EXPECT_EQ(buf.back(), '\x5a');
}

// The provider takes its text from userdata. With null there it refuses and leaves the buffer
// alone; the same provider object works once userdata points to a text.
TEST(StringPasswordProvider, NullTextIsRefusedThroughTheEntryPointToo)
{
    pgp_password_provider_t prov(qel_password_provider_string, nullptr);
    pgp_password_ctx_t      ctx(PGP_OP_UNLOCK);
    char                    buf[256];
    std::memset(buf, 'X', sizeof(buf));
    EXPECT_FALSE(pgp_request_password(&prov, &ctx, buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 'X');

    char text[] = "pw";
    prov.userdata = text;
    EXPECT_TRUE(pgp_request_password(&prov, &ctx, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "pw");
}
