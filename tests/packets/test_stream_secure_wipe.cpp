// Secure memory sinks wipe every buffer they let go of: when growing, when handing their bytes
// over and when closing; reading a whole source into memory leaves no copy behind either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>

#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "packets/stream_test_util.h"
#include "support/released_memory.h"

using namespace stream_test;

namespace {

pgp_dest_mem_param_t *
mem_param(pgp_dest_t &dst)
{
    return static_cast<pgp_dest_mem_param_t *>(dst.param);
}

} // namespace

class SecureWipe : public testing::Test {
  protected:
    void
    SetUp() override
    {
#ifdef QEL_TEST_NO_FREE_HOOK
        GTEST_SKIP() << "the sanitizer owns free(); the plain build runs these checks";
#endif
    }
};

TEST_F(SecureWipe, GrowthWipesOldBuffer)
{
    for (bool secure : {true, false}) {
        SCOPED_TRACE(secure);
        pgp_dest_t dst;
        ASSERT_EQ(init_mem_dest(&dst, nullptr, 0), QEL_SUCCESS);
        mem_dest_secure_memory(&dst, secure);
        dst_write(&dst, pattern(1000));
        ASSERT_EQ(mem_param(dst)->capacity, 4096u);
        watch_buffer(mem_dest_get_memory(&dst), mem_param(dst)->capacity);
        dst_write(&dst, pattern(3500, 7));
        EXPECT_EQ(dst.write_error, QEL_SUCCESS);
        if (secure) {
            // A fresh buffer: the old one went through free() and was wiped first.
            EXPECT_TRUE(watch.seen);
            EXPECT_TRUE(watch.wiped);
        } else if (watch.seen) {
            // Plain sinks may reallocate however the allocator likes; not wiped.
            EXPECT_FALSE(watch.wiped);
        }
        bytes expect = pattern(1000);
        bytes second = pattern(3500, 7);
        expect.insert(expect.end(), second.begin(), second.end());
        const uint8_t *mem = static_cast<const uint8_t *>(mem_dest_get_memory(&dst));
        EXPECT_EQ(bytes(mem, mem + 4500), expect);
        watch_buffer(nullptr, 0);
        dst_close(&dst, true);
    }
}

TEST_F(SecureWipe, HandingOverWipesOldBuffer)
{
    pgp_dest_t dst;
    ASSERT_EQ(init_mem_dest(&dst, nullptr, 0), QEL_SUCCESS);
    mem_dest_secure_memory(&dst, true);
    bytes data = pattern(5000);
    dst_write(&dst, data);
    watch_buffer(mem_dest_get_memory(&dst), mem_param(dst)->capacity);
    uint8_t *own = static_cast<uint8_t *>(mem_dest_own_memory(&dst));
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(watch.wiped);
    EXPECT_EQ(bytes(own, own + 5000), data);
    dst_close(&dst, true);
    std::free(own);
}

TEST_F(SecureWipe, CloseWipesOnlySecureBuffers)
{
    for (bool secure : {true, false}) {
        SCOPED_TRACE(secure);
        pgp_dest_t dst;
        ASSERT_EQ(init_mem_dest(&dst, nullptr, 0), QEL_SUCCESS);
        mem_dest_secure_memory(&dst, secure);
        dst_write(&dst, pattern(100));
        watch_buffer(mem_dest_get_memory(&dst), 100);
        dst_close(&dst, true);
        EXPECT_TRUE(watch.seen);
        // The plain case shows that the check sees unwiped bytes.
        EXPECT_EQ(watch.wiped, secure);
    }
}

// A secret key file read whole into memory: the growing buffer, the hand-over and the closing of
// the memory source all release blocks that held the key, and none may still hold it.
TEST_F(SecureWipe, ReadMemSrcLeavesNoCopyInReleasedMemory)
{
    bytes secret(64);
    for (size_t i = 0; i < secret.size(); i++) {
        secret[i] = static_cast<uint8_t>(0xA5 ^ (i * 37 + 11)) | 1;
    }
    // Big enough for the buffer to grow several times.
    bytes data = secret;
    bytes rest = pattern(150000, 3);
    data.insert(data.end(), rest.begin(), rest.end());

    pgp_source_t in{};
    ASSERT_EQ(init_mem_src(&in, data.data(), data.size(), false), QEL_SUCCESS);
    pgp_source_t mem{};
    pattern_watch = PatternWatch{secret.data(), secret.size(), 0};
    ASSERT_EQ(read_mem_src(&mem, &in), QEL_SUCCESS);
    int while_reading = pattern_watch.hits;
    ASSERT_EQ(mem.size, data.size());
    const uint8_t *got = static_cast<const uint8_t *>(mem_src_get_memory(&mem));
    // Compared in place: a copy made here would be released holding the key.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got));
    mem.close();
    int total = pattern_watch.hits;
    pattern_watch = PatternWatch{};
    in.close();

    EXPECT_EQ(while_reading, 0) << "the sink released buffers that still held the key";
    EXPECT_EQ(total, 0) << "closing the memory source released the key unwiped";
}

// Packet bodies that hold secret values (built for a secret-key tag, copied in for parsing, or
// marked secure after some bytes went in) release no block that still holds those bytes while
// they grow or when they go; a public body (the control) is free to.
TEST_F(SecureWipe, SecretPacketBodiesLeaveNoCopyInReleasedMemory)
{
    bytes secret(64);
    for (size_t i = 0; i < secret.size(); i++) {
        secret[i] = static_cast<uint8_t>(0x5A ^ (i * 29 + 3)) | 1;
    }
    bytes more = pattern(20000, 5);
    enum class Make { SecretTag, ParseCopy, MarkedLater, Public };
    struct Case {
        const char *name;
        Make        make;
        bool        wiped;
    };
    const Case cases[] = {
        {"built for a secret key", Make::SecretTag, true},
        {"built for a secret subkey", Make::SecretTag, true},
        {"copied in for parsing", Make::ParseCopy, true},
        {"marked secure after the first bytes", Make::MarkedLater, true},
        {"public body", Make::Public, false},
    };
    bool subkey = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pattern_watch = PatternWatch{secret.data(), secret.size(), 0};
        {
            std::unique_ptr<pgp_packet_body_t> body;
            switch (c.make) {
            case Make::SecretTag:
                body = std::make_unique<pgp_packet_body_t>(subkey ? PGP_PKT_SECRET_SUBKEY :
                                                                    PGP_PKT_SECRET_KEY);
                subkey = true;
                EXPECT_TRUE(body->secure());
                body->add(secret);
                break;
            case Make::ParseCopy:
                body = std::make_unique<pgp_packet_body_t>(secret.data(), secret.size());
                break;
            case Make::MarkedLater:
                body = std::make_unique<pgp_packet_body_t>(PGP_PKT_RESERVED);
                body->add(secret);
                body->mark_secure();
                EXPECT_TRUE(body->secure());
                break;
            case Make::Public:
                body = std::make_unique<pgp_packet_body_t>(PGP_PKT_SIGNATURE);
                EXPECT_FALSE(body->secure());
                body->add(secret);
                break;
            }
            // Growth moves the bytes at least once.
            body->add(more);
            ASSERT_EQ(body->size(), secret.size() + more.size());
            EXPECT_TRUE(std::equal(secret.begin(), secret.end(), body->data()));
            EXPECT_TRUE(std::equal(more.begin(), more.end(), body->data() + secret.size()));
        }
        int hits = pattern_watch.hits;
        pattern_watch = PatternWatch{};
        if (c.wiped) {
            EXPECT_EQ(hits, 0) << "a released block still held the secret bytes";
        } else {
            EXPECT_GT(hits, 0) << "the control saw no release: the watch is not working";
        }
    }
}
