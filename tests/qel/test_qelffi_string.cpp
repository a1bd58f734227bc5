// What a library text wrapper hands to qel_buffer_destroy: this program defines its own
// qel_buffer_destroy, which the wrappers call instead of the library's, to see the bytes that
// are freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qelffi.h"

namespace {
std::size_t watch_len = 0; // bytes to record from the next freed text, its NUL included
std::string seen;
int         frees = 0;
} // namespace

extern "C" void
qel_buffer_destroy(void *ptr)
{
    if (ptr && watch_len) {
        seen.assign(static_cast<const char *>(ptr), watch_len);
        watch_len = 0;
    }
    frees++;
    std::free(ptr);
}

namespace {
// A text as the library hands it out: malloc'ed, NUL-terminated.
char *
library_text(const char *text)
{
    char *p = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    std::strcpy(p, text);
    return p;
}
} // namespace

TEST(QelFfiString, SecureTextIsWipedBeforeItIsFreed)
{
    const char *pw = "correct horse";
    {
        qelffi::String s(true);
        *s.set() = library_text(pw);
        watch_len = std::strlen(pw) + 1;
        frees = 0;
    }
    EXPECT_EQ(frees, 1);
    EXPECT_EQ(seen, std::string(std::strlen(pw) + 1, '\0'));
}

TEST(QelFfiString, PlainTextIsFreedAsItIs)
{
    const char *text = "ABCDEF";
    {
        qelffi::String s;
        *s.set() = library_text(text);
        watch_len = std::strlen(text) + 1;
        frees = 0;
    }
    EXPECT_EQ(frees, 1);
    EXPECT_EQ(seen, std::string(text, std::strlen(text) + 1));
}

TEST(QelFfiString, EmptyWrapperFreesNull)
{
    frees = 0;
    { qelffi::String s(true); }
    EXPECT_EQ(frees, 1);
}
