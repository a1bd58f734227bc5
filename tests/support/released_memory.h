// Watches what goes back to the allocator: free() is interposed to look at one watched buffer,
// or at every released block for a watched pattern, just before release; realloc() is interposed
// to move every block, as the allocator may do at any time, so that what it leaves behind passes
// through free() too. It defines free() and realloc(): include it from exactly one source file of
// a test program. Under AddressSanitizer (which owns free()) QEL_TEST_NO_FREE_HOOK is defined and
// nothing is interposed; tests that rely on the hook skip themselves then.
#ifndef QEL_TESTS_SUPPORT_RELEASED_MEMORY_H
#define QEL_TESTS_SUPPORT_RELEASED_MEMORY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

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

[[maybe_unused]] void
watch_buffer(const void *ptr, size_t len)
{
    watch = Watch{ptr, len, false, false};
}

// While set, every released block is searched for it; a hit is an unwiped copy.
struct PatternWatch {
    const uint8_t *pattern = nullptr;
    size_t         len = 0;
    int            hits = 0;
};
PatternWatch pattern_watch;


} // namespace

#ifndef QEL_TEST_NO_FREE_HOOK
extern "C" void  __libc_free(void *ptr);
extern "C" void *__libc_malloc(size_t size);

extern "C" void
free(void *ptr) noexcept
{
    if (ptr && pattern_watch.pattern &&
        memmem(ptr, malloc_usable_size(ptr), pattern_watch.pattern, pattern_watch.len)) {
        pattern_watch.hits++;
    }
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

extern "C" void *
realloc(void *ptr, size_t size) noexcept
{
    if (!ptr) {
        return __libc_malloc(size);
    }
    if (!size) {
        free(ptr);
        return nullptr;
    }
    void *res = __libc_malloc(size);
    if (!res) {
        return nullptr;
    }
    std::memcpy(res, ptr, std::min(malloc_usable_size(ptr), size));
    free(ptr);
    return res;
}
#endif

#endif
