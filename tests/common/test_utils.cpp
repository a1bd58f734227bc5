/*
 * Checks the small helpers for paths, files, strings, time and id/name tables at their edges:
 * empty input, prefixes, embedded NUL bytes, closed descriptors and dates past 2038. Table-driven
 * tests print the failing input with the message, so a broken row can be found without a debugger.
 * The path and time tests work on real process state, namely environment variables and a temporary
 * directory under /tmp, so they need a POSIX system and depend on the order of their steps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/file-utils.h"
#include "common/str-utils.h"
#include "common/time-utils.h"
#include "lib/id_str_pair.h"

// One slash is added only when neither side brings a separator, and a backslash counts as one. A
// separator on both sides is kept as it is ("a//b"), and an empty side adds none.
TEST(Path, Append)
{
    struct Case {
        const char *a, *b, *want;
    } cases[] = {
        {"dir", "file", "dir/file"}, {"dir/", "file", "dir/file"}, {"dir", "/file", "dir/file"},
        {"a/", "/b", "a//b"},        {"", "file", "file"},         {"dir", "", "dir"},
        {"dir\\", "file", "dir\\file"}, {"dir", "\\file", "dir\\file"}, {"", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qel::path::append(c.a, c.b), c.want) << c.a << " + " << c.b;
    }
}

TEST(Path, HomeFromEnvironmentAndPasswordDatabase)
{
    const char *old = getenv("HOME");
    // Copied because the setenv calls below may invalidate the pointer from getenv. The null test
    // on the old pointer later tells an unset HOME from an empty one, so an unset HOME stays
    // unset.
    std::string saved = old ? old : "";
    setenv("HOME", "/h", 1);
    EXPECT_EQ(qel::path::HOME(".qel"), "/h/.qel");
    EXPECT_EQ(qel::path::HOME(), "/h");
    setenv("HOME", "", 1);
    EXPECT_EQ(qel::path::HOME(".qel"), ".qel"); // set but empty: used as it is
    unsetenv("HOME");
    std::string fallback = qel::path::HOME();
    EXPECT_FALSE(fallback.empty()); // the password database knows the current user
    EXPECT_EQ(qel::path::HOME("x"), qel::path::append(fallback, "x"));
    if (old) {
        setenv("HOME", saved.c_str(), 1);
    }
}

TEST(Path, ExistsDistinguishesFilesAndDirectories)
{
    // A writable array is needed, since mkdtemp replaces the X characters in place with the name
    // it created.
    char tmpl[] = "/tmp/qel-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string file = dir + "/f";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(qel::path::exists(dir, true));
    EXPECT_FALSE(qel::path::exists(dir, false));
    EXPECT_TRUE(qel::path::exists(file, false));
    EXPECT_FALSE(qel::path::exists(file, true));
    EXPECT_FALSE(qel::path::exists(dir + "/missing"));
    // An over-long path is simply absent.
    EXPECT_FALSE(qel::path::exists(std::string(10000, 'a')));

    DIR *d = qel_opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    // The single file comes back first, so "." and ".." are being skipped; the empty name then
    // marks the end of the directory.
    EXPECT_EQ(qel_readdir_name(d), "f");
    EXPECT_EQ(qel_readdir_name(d), "");
    closedir(d);
    // The file has to go before the second listing, which expects an empty directory, and before
    // rmdir, which removes only empty ones.
    EXPECT_EQ(qel_unlink(file.c_str()), 0);
    d = qel_opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(qel_readdir_name(d), ""); // empty directory: nothing but . and ..
    closedir(d);
    rmdir(dir.c_str());
}

TEST(File, FdopenOfClosedDescriptorIsNull)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    // Both ends were just closed and nothing has been opened since, so the number refers to no
    // open descriptor.
    EXPECT_EQ(qel_fdopen(fds[0], "a"), nullptr);
    ASSERT_EQ(pipe(fds), 0);
    FILE *f = qel_fdopen(fds[1], "a");
    ASSERT_NE(f, nullptr);
    // Closing the stream also closes fds[1], so only the read end is left to close by hand.
    fclose(f);
    close(fds[0]);
}

// The length bounds the scan, so "  x" is blank at 2 and not at 3. A NUL ends it earlier, which
// makes " \0x" blank at 3, and a newline does not count as blank.
TEST(Strings, BlankLine)
{
    struct Case {
        const char *s;
        size_t      len;
        bool        blank;
    } cases[] = {{"\t", 1, true},   {" ", 1, true},    {"\r", 1, true},  {"\n", 1, false},
                 {"  x", 2, true},  {"  x", 3, false}, {"", 0, true},    {"x", 0, true},
                 {" \0x", 3, true}, {"a", 1, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(qel::is_blank_line(c.s, c.len), c.blank) << '"' << c.s << "\" " << c.len;
    }
}

TEST(Strings, CaseEqAndHex)
{
    EXPECT_TRUE(qel::str_case_eq("SHA256", "sha256"));
    // Checked in both orders, so a prefix must fail whichever side is shorter.
    EXPECT_FALSE(qel::str_case_eq("SHA", "SHA256"));
    EXPECT_FALSE(qel::str_case_eq("SHA256", "SHA"));
    EXPECT_TRUE(qel::str_case_eq(std::string("AbC"), std::string("aBc")));
    EXPECT_FALSE(qel::str_case_eq(std::string("abc"), std::string("abcd")));

    // The 0x prefix is optional and may stand alone, in either case of the x. Spaces and tabs
    // between digits are accepted, as is an empty string, but an x without its leading zero is
    // not.
    struct Case {
        const char *s;
        bool        hex;
    } cases[] = {{"0x", true},    {"0xAB CD", true}, {"0xg1", false}, {"x1", false},
                 {"", true},      {"ab\tcd", true},  {"0X12", true},  {"1x", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(qel::is_hex(c.s), c.hex) << c.s;
    }
    EXPECT_TRUE(qel::is_slash('/'));
    EXPECT_TRUE(qel::is_slash('\\'));
    EXPECT_FALSE(qel::is_slash('a'));
}

TEST(Time, Conversion)
{
    struct tm tm = {};
    qel_gmtime(0, tm);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 1);
    // Past 2038: 64-bit time converts and needs no warning.
    qel_gmtime(4102444800LL, tm); // 2100-01-01 00:00:00 UTC
    // tm_year counts from 1900, so 2100 is 200, and months count from 0.
    EXPECT_EQ(tm.tm_year, 200);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_FALSE(qel_y2k38_warning(4102444800LL));
    // The expected text is in local time, so the zone is fixed first and tzset makes the C library
    // take it up.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(qel_ctime(0), "Thu Jan  1 00:00:00 1970\n");
}

namespace {
// Lookups are given no length, so the entry with the null name marks the end. The id 8 appears
// twice to show which entry is found.
const id_str_pair test_table[] = {
    {1, "MD5"}, {2, "SHA1"}, {8, "SHA256"}, {8, "SHA256-dup"}, {0, nullptr}};
}

TEST(IdStrPair, Lookup)
{
    EXPECT_STREQ(id_str_pair::lookup(test_table, 8, "none"), "SHA256"); // first of two wins
    EXPECT_STREQ(id_str_pair::lookup(test_table, 99, "none"), "none");
    EXPECT_EQ(id_str_pair::lookup(test_table, 99, static_cast<const char *>(nullptr)), nullptr);
    EXPECT_STREQ(id_str_pair::lookup(nullptr, 1, "dflt"), "dflt");

    // By name, the search ignores case but needs the whole name, and the last argument comes back
    // when nothing matches or the table is null.
    EXPECT_EQ(id_str_pair::lookup(test_table, "sha256", -1), 8);
    EXPECT_EQ(id_str_pair::lookup(test_table, "Md5", -1), 1);
    EXPECT_EQ(id_str_pair::lookup(test_table, "SHA", -1), -1); // a prefix does not match
    EXPECT_EQ(id_str_pair::lookup(test_table, "SHA2567", -1), -1);
    EXPECT_EQ(id_str_pair::lookup(nullptr, "MD5", -3), -3);
}
