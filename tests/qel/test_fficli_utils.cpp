// The programs' file, text and time helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utime.h>

#include "fficli-utils.h"
#include "support/test_util.h"

// The order of the two steps shows in the rows: the prefix is looked for at the very start, before
// white space goes. So " 0x12" keeps its 0x and gives "0x12", while "0x0A 1b" loses both and gives
// "0A1b". A lone "x" is no prefix, and characters that are not hex digits, as in "zz", pass
// through.
TEST(CliUtils, StripHex)
{
    const std::pair<std::string, std::string> rows[] = {
      {"0x0A 1b", "0A1b"}, {"0X0A\t1b", "0A1b"}, {"x12", "x12"}, {"0", "0"},   {"0x", ""},
      {" 0x12", "0x12"},   {"12 34", "1234"},   {"", ""},        {"1x2", "1x2"}, {"zz", "zz"},
    };
    for (const auto &[in, out] : rows) {
        EXPECT_EQ(qel::strip_hex(in), out) << in;
    }
}

TEST(CliUtils, StrToInt)
{
    struct Row {
        std::string in;
        bool        ok;
        int         val;
    };
    // Only a text made wholly of digits that fits an int is accepted: a sign, a space on either
    // side, trailing letters and an empty text all fail. 2147483647 is the last value that passes,
    // one more is refused instead of wrapping.
    const Row rows[] = {
      {"007", true, 7},
      {"0", true, 0},
      {"2147483647", true, INT_MAX},
      {"2147483648", false, 0},
      {"99999999999999999999999", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"", false, 0},
      {"12a", false, 0},
    };
    for (const auto &r : rows) {
        // The odd start value shows that a failed conversion leaves the caller's variable alone.
        int val = -12345;
        EXPECT_EQ(qel::str_to_int(r.in, val), r.ok) << r.in;
        EXPECT_EQ(val, r.ok ? r.val : -12345) << r.in;
    }
}

TEST(CliUtils, StripEol)
{
    // Every trailing CR and LF goes in one call, in any mix, and the result tells whether anything
    // was removed, so the second call returns false.
    std::string s = "text\r\n\r\n";
    EXPECT_TRUE(qel::strip_eol(s));
    EXPECT_EQ(s, "text");
    EXPECT_FALSE(qel::strip_eol(s));
    EXPECT_EQ(s, "text");
    std::string inner = "a\nb";
    EXPECT_FALSE(qel::strip_eol(inner));
    EXPECT_EQ(inner, "a\nb");
    std::string only = "\n\r";
    EXPECT_TRUE(qel::strip_eol(only));
    EXPECT_EQ(only, "");

    // The overload for a C string cuts the text in place and returns the same pointer, not a copy.
    char buf[] = "line\n\r\n";
    EXPECT_EQ(qel::strip_eol(buf), buf);
    EXPECT_STREQ(buf, "line");
    char empty[] = "";
    EXPECT_STREQ(qel::strip_eol(empty), "");
}

TEST(CliUtils, Lowercase)
{
    // The last two bytes are a UTF-8 capital letter outside ASCII. They must come back unchanged,
    // as only A to Z are mapped.
    char buf[] = "AbC-Z\xc3\x89";
    EXPECT_EQ(qel::lowercase(buf), buf);
    EXPECT_STREQ(buf, "abc-z\xc3\x89");
    EXPECT_EQ(qel::lowercase(nullptr), nullptr);
}

TEST(CliUtils, FilesAndDirectories)
{
    qel_test::TempDir dir;
    const std::string file = dir.path() + "/f";
    const std::string missing = dir.path() + "/missing";
    // A missing directory counts as empty too, so a true result does not prove that the path
    // exists.
    EXPECT_TRUE(qel::path::empty(dir.path()));
    EXPECT_TRUE(qel::path::empty(missing));
    EXPECT_FALSE(qel_file_exists(missing.c_str()));
    // A directory is not a file for this check, although the path exists.
    EXPECT_FALSE(qel_file_exists(dir.path().c_str()));
    EXPECT_EQ(qel_filemtime(missing.c_str()), 0);
    EXPECT_NE(qel_access(missing.c_str(), F_OK), 0);

    FILE *f = qel_fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The fields are access time, then modification time. They differ so that reading the wrong
    // one would fail the check below.
    struct utimbuf times = {1700000000, 1600000000};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
    EXPECT_TRUE(qel_file_exists(file.c_str()));
    EXPECT_EQ(qel_filemtime(file.c_str()), 1600000000);
    EXPECT_EQ(qel_access(file.c_str(), R_OK), 0);
    EXPECT_FALSE(qel::path::empty(dir.path()));
    // The path names a file, not a directory that can be opened.
    EXPECT_TRUE(qel::path::empty(file));
    EXPECT_EQ(qel_fopen(missing.c_str(), "r"), nullptr);

    // Only "." and ".." may be passed over when looking for entries: a dot file makes the
    // directory non-empty.
    qel_test::TempDir hidden;
    FILE *h = qel_fopen((hidden.path() + "/.hidden").c_str(), "w");
    ASSERT_NE(h, nullptr);
    fclose(h);
    EXPECT_FALSE(qel::path::empty(hidden.path()));
}

TEST(CliUtils, LocalTime)
{
    // Local time depends on the zone, so it is fixed to UTC, and tzset makes the C library take up
    // the change.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm tm = {};
    qel_localtime(1700000000, tm);
    // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 stand for November 2023.
    EXPECT_EQ(tm.tm_year, 123);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_EQ(tm.tm_mday, 14);
    EXPECT_EQ(tm.tm_hour, 22);
    EXPECT_EQ(qel_mktime(&tm), 1700000000);
    EXPECT_EQ(qel_timeadd(1700000000, 86400), 1700086400);
}

TEST(CliUtils, UsageLineAlignsTheHelpText)
{
    struct Row {
        size_t      indent;
        const char *option;
        size_t      column;
        const char *line;
    };
    // The help text starts at the given column, but at least one space follows a non-empty option.
    // With indent 2, "-h" ends at 4 and gets 4 spaces to reach column 8; with indent 4, "--ab"
    // already ends at 8, so its text starts at 9.
    const Row rows[] = {
      {2, "-h", 8, "  -h    Help.\n"},
      {4, "--ab", 8, "    --ab Help.\n"},
      {4, "--abc", 8, "    --abc Help.\n"},
      {0, "", 3, "   Help.\n"},
      {0, "--long-option", 0, "--long-option Help.\n"},
    };
    for (const Row &r : rows) {
        // The text already in the string must survive, as the line is appended.
        std::string out = "before\n";
        cli_usage_line(out, r.indent, r.option, "Help.", r.column);
        EXPECT_EQ(out, std::string("before\n") + r.line) << r.option;
    }

    // With column 7, "-a" ends at 4 and gets 3 spaces, "--bb" ends at 8 and gets one, and the
    // empty option gets 7.
    const cli_usage_entry table[] = {{2, "-a", "First."}, {4, "--bb", "Second."}, {0, "", "Third."}};
    std::string           out = "Title:\n";
    cli_usage_lines(out, table, 7);
    EXPECT_EQ(out, "Title:\n  -a   First.\n    --bb Second.\n       Third.\n");
}

TEST(CliUtils, PrintedAlgorithmNames)
{
    // Just two exact, upper-case names are respelled. Lower case, a longer name such as "EDDSA2"
    // and the empty text come back as given.
    const std::pair<std::string, std::string> rows[] = {
      {"EDDSA", "EdDSA"}, {"ELGAMAL", "ElGamal"}, {"RSA", "RSA"},     {"ECDSA", "ECDSA"},
      {"eddsa", "eddsa"}, {"", ""},               {"EDDSA2", "EDDSA2"},
    };
    for (const auto &[in, out] : rows) {
        EXPECT_EQ(qel::printed_alg(in), out) << in;
    }
}
