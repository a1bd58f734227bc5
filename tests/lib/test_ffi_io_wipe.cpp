// A memory output may hold decrypted data: neither the buffers it outgrows nor the one it holds
// at the end go back to the allocator unwiped.
#include <gtest/gtest.h>

#include <string>

#include "qel/qel.h"
#include "support/released_memory.h"

TEST(FfiIoWipe, MemoryOutputLeavesNoCopyBehind)
{
#ifdef QEL_TEST_NO_FREE_HOOK
    GTEST_SKIP() << "the sanitizer owns free(); the plain build runs this check";
#endif
    // A pattern that nothing else in the process holds, written in pieces so that the buffer
    // grows (and is moved) several times.
    std::string secret;
    for (int i = 0; i < 64; i++) {
        secret += static_cast<char>(0xA0 + (i * 37) % 53);
    }
    for (bool read_first : {false, true}) {
        SCOPED_TRACE(read_first);
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        pattern_watch = PatternWatch{reinterpret_cast<const uint8_t *>(secret.data()),
                                     secret.size(), 0};
        for (int i = 0; i < 2000; i++) {
            ASSERT_EQ(qel_output_write(out, secret.data(), secret.size(), nullptr), QEL_SUCCESS);
        }
        if (read_first) {
            uint8_t *buf = nullptr;
            size_t   len = 0;
            ASSERT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
            ASSERT_EQ(len, secret.size() * 2000);
        }
        qel_output_destroy(out);
        int hits = pattern_watch.hits;
        pattern_watch = PatternWatch{};
        EXPECT_EQ(hits, 0) << "released memory still held what was written";
    }
}
