// Secure memory sinks wipe every buffer they let go of: when growing, when handing their bytes
// over and when closing. The process's free() is interposed to look at each watched buffer just
// before it goes back to the allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "packets/stream-common.h"
#include "packets/stream_test_util.h"

using namespace stream_test;

#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_NO_FREE_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_NO_FREE_HOOK 1
#endif
#endif

namespace {

struct Watch {
    const void *ptr = nullptr;
    size_t      len = 0;
    bool        seen = false;
    bool        wiped = false;
};
Watch watch;

void
watch_buffer(const void *ptr, size_t len)
{
    watch = Watch{ptr, len, false, false};
}

pgp_dest_mem_param_t *
mem_param(pgp_dest_t &dst)
{
    return static_cast<pgp_dest_mem_param_t *>(dst.param);
}

} // namespace

#ifndef QEL_TEST_NO_FREE_HOOK
extern "C" void __libc_free(void *ptr);

extern "C" void
free(void *ptr) noexcept
{
    if (ptr && ptr == watch.ptr) {
        const uint8_t *p = static_cast<const uint8_t *>(ptr);
        watch.wiped = true;
        for (size_t i = 0; i < watch.len; i++) {
            if (p[i]) {
                watch.wiped = false;
                break;
            }
        }
        watch.seen = true;
        watch.ptr = nullptr;
    }
    __libc_free(ptr);
}
#endif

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
