// The settings store: kinds of values and their readings, defaults, copies, and the date,
// period and time texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "qelcfg.h"
#include "support/log_capture.h"
#include "thrown_text.h"

namespace {

// Source path without its extension, handed to is_log_line together with the function name
// expected in a diagnostic.
const std::string SRC = "src/qel/qelcfg";

// Dates are expected as midnight UTC: 2024-02-29 is 19782 days of 86400 seconds, or 1709164800. A
// machine's own zone would shift such values, so the zone is fixed for the whole process.
struct UtcZone {
    UtcZone()
    {
        // The last argument replaces a TZ already in the environment; tzset then makes the C
        // library pick up the change.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// Being a namespace-scope object, it is constructed before the tests run. Nothing restores the old
// zone afterwards.
const UtcZone utc_zone;

// Whole seconds, the same resolution as the stored times, and unsigned so that comparisons with
// them do not mix signs.
uint64_t
now()
{
    return (uint64_t) ::time(nullptr);
}

} // namespace

// Reading a value as another kind mostly yields a neutral result instead of an error; the
// exceptions are in WrongKindsThrowAfterTheirDiagnostic.
TEST(QelCfg, KindsAndTheirReadings)
{
    qel_cfg cfg;
    cfg.set_int("i", 42);
    cfg.set_bool("b", true);
    cfg.set_str("s", "12abc");
    cfg.set_str("w", "abc");
    cfg.add_str("l", "one");
    cfg.add_str("l", "two");

    EXPECT_EQ(cfg.get_str("i"), "");
    // A null pointer is returned both for a missing key and for a value that is not text, so it
    // cannot tell the two apart.
    EXPECT_EQ(cfg.get_cstr("i"), nullptr);
    EXPECT_EQ(cfg.get_cstr("missing"), nullptr);
    EXPECT_STREQ(cfg.get_cstr("s"), "12abc");
    // A text is read as a number up to its first non-digit, so "12abc" gives 12.
    EXPECT_EQ(cfg.get_int("s"), 12);
    // A text without leading digits gives 0, not the caller's default of 9. The default serves the
    // missing key and the list below.
    EXPECT_EQ(cfg.get_int("w", 9), 0);
    EXPECT_EQ(cfg.get_int("l", 9), 9);
    EXPECT_EQ(cfg.get_int("missing", 9), 9);
    EXPECT_EQ(cfg.get_int("b"), 1);
    EXPECT_EQ(cfg.get_int("i"), 42);
    EXPECT_EQ(cfg.get_count("l"), 2u);
    // The count is that of list elements, so a plain text counts as none.
    EXPECT_EQ(cfg.get_count("s"), 0u);
    EXPECT_EQ(cfg.get_str("l", 1), "two");
    EXPECT_EQ(cfg.get_list("l"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(cfg.get_list("missing").empty());
    EXPECT_FALSE(cfg.get_bool("l"));
    EXPECT_FALSE(cfg.get_bool("missing"));

    // Presence is separate from truth: a stored false still makes has() true. Removing the key a
    // second time must do nothing.
    cfg.set_bool("f", false);
    EXPECT_TRUE(cfg.has("f"));
    cfg.unset("f");
    EXPECT_FALSE(cfg.has("f"));
    cfg.unset("f");
}

TEST(QelCfg, BooleanReadingOfTexts)
{
    // A text is true if it spells "true" in either case or starts with a number above zero. So
    // "1x" reads as 1 and is true, while "yes" reads as 0 and "-1" is negative, both false.
    const std::pair<const char *, bool> rows[] = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"2", true},  {"1x", true}, {"yes", false},
      {"0", false},   {"-1", false},  {"", false},    {"false", false},
    };
    qel_cfg cfg;
    for (const auto &[text, val] : rows) {
        cfg.set_str("k", text);
        EXPECT_EQ(cfg.get_bool("k"), val) << text;
    }
    // Integers follow a different rule from texts: a nonzero value is true, so -3 is true although
    // the text "-1" is not.
    cfg.set_int("k", -3);
    EXPECT_TRUE(cfg.get_bool("k"));
    cfg.set_int("k", 0);
    EXPECT_FALSE(cfg.get_bool("k"));
}

TEST(QelCfg, WrongKindsThrowAfterTheirDiagnostic)
{
    qel_cfg cfg;
    cfg.set_str("s", "text");
    std::string text;
    // The inner call catches the exception and keeps its text while the outer one collects the
    // log, so one action yields both results.
    std::string out = qel_test::logged([&] {
        text = invalid_argument_text([&] { cfg.add_str("s", "more"); });
    });
    // The exception carries just a short word; the key's name appears in the log line.
    EXPECT_EQ(text, "type");
    EXPECT_TRUE(qel_test::is_log_line(out, "add_str", SRC, "expected list val for \"s\""));
    // A refused add leaves the stored text as it was.
    EXPECT_EQ(cfg.get_str("s"), "text");

    cfg.add_str("l", "x");
    // The list holds one element, so index 1 is the first one out of range.
    out = qel_test::logged([&] { text = invalid_argument_text([&] { cfg.get_str("l", 1); }); });
    EXPECT_EQ(text, "idx");
    EXPECT_TRUE(qel_test::is_log_line(out, "get_str", SRC, "idx is out of bounds for \"l\""));
    // Reading by index is meant for lists: even index 0 is refused on a text.
    out = qel_test::logged([&] { text = invalid_argument_text([&] { cfg.get_str("s", 0); }); });
    EXPECT_EQ(text, "idx");
    EXPECT_TRUE(qel_test::is_log_line(out, "get_str", SRC, "idx is out of bounds for \"s\""));

    out = qel_test::logged([&] { text = invalid_argument_text([&] { cfg.get_list("s"); }); });
    EXPECT_EQ(text, "key");
    EXPECT_TRUE(qel_test::is_log_line(out, "get_list", SRC, "no list at the key \"s\""));

    // The cast gives the null a character pointer type. It is rejected before anything is stored,
    // so the key does not come into being.
    EXPECT_EQ(invalid_argument_text([&] { cfg.set_str("n", (const char *) nullptr); }), "val");
    EXPECT_FALSE(cfg.has("n"));

    // Setting replaces whatever kind was there.
    cfg.set_str("l", "now a text");
    EXPECT_EQ(cfg.get_str("l"), "now a text");
    EXPECT_EQ(cfg.get_count("l"), 0u);
}

TEST(QelCfg, DefaultsAndDerivedSettings)
{
    qel_cfg cfg;
    // Set beforehand to show that loading defaults overwrites existing values, including their
    // kind: the text "9" becomes the integer 6, which then reads as an empty text.
    cfg.set_str("zlevel", "9");
    cfg.load_defaults();
    EXPECT_FALSE(cfg.get_bool("overwrite"));
    // A missing key also reads as false or as an empty text, so has() is needed to prove that the
    // default was really stored.
    EXPECT_TRUE(cfg.has("overwrite"));
    EXPECT_EQ(cfg.get_str("outfile"), "");
    EXPECT_TRUE(cfg.has("outfile"));
    EXPECT_EQ(cfg.get_str("zalg"), "ZIP");
    EXPECT_EQ(cfg.get_int("zlevel"), 6);
    EXPECT_EQ(cfg.get_str("zlevel"), "");
    EXPECT_EQ(cfg.get_cipher(), "AES256");
    EXPECT_EQ(cfg.get_int("s2k-msec"), 150);
    EXPECT_EQ(cfg.get_hashalg(), "SHA256");
    // The integer default reads as an empty text.
    EXPECT_EQ(cfg.get_pswdtries(), 3);

    // A leading number above zero is used as it stands, so "7x" gives 7. Zero, negative and
    // unreadable texts fall back to 3. The word "unlimited" gives -1 and must be in lower case.
    const std::pair<const char *, int> tries[] = {
      {"5", 5}, {"0", 3}, {"-2", 3}, {"unlimited", -1}, {"Unlimited", 3}, {"", 3}, {"7x", 7},
    };
    for (const auto &[text, val] : tries) {
        cfg.set_str("numtries", text);
        EXPECT_EQ(cfg.get_pswdtries(), val) << text;
    }
    cfg.set_str("hash", "SHA512");
    // An empty cipher name counts as not chosen and gives the default again.
    cfg.set_str("cipher", "");
    EXPECT_EQ(cfg.get_hashalg(), "SHA512");
    EXPECT_EQ(cfg.get_cipher(), "AES256");
    cfg.set_str("cipher", "CAMELLIA128");
    EXPECT_EQ(cfg.get_cipher(), "CAMELLIA128");
}

TEST(QelCfg, CopyIsDeepAndKeepsOwnKeys)
{
    qel_cfg src;
    src.set_int("i", 7);
    src.set_bool("b", true);
    src.set_str("s", "text");
    src.add_str("l", "a");
    qel_cfg dst;
    // The same key exists in both stores with different kinds, so the copy has to replace the old
    // text by the integer; "own" exists only in the target and must survive.
    dst.set_str("i", "old");
    dst.set_str("own", "mine");
    dst.copy(src);
    // The source is changed after the copy. If the two shared a list or a text, the change would
    // show up in dst.
    src.add_str("l", "b");
    src.set_str("s", "changed");
    EXPECT_EQ(dst.get_int("i"), 7);
    EXPECT_EQ(dst.get_str("i"), "");
    EXPECT_TRUE(dst.get_bool("b"));
    EXPECT_EQ(dst.get_str("s"), "text");
    EXPECT_EQ(dst.get_list("l"), std::vector<std::string>{"a"});
    EXPECT_EQ(dst.get_str("own"), "mine");
    dst.clear();
    EXPECT_FALSE(dst.has("own"));
    EXPECT_FALSE(dst.has("i"));
}

TEST(QelCfg, Dates)
{
    struct Row {
        std::string text;
        bool        ok;
        uint64_t    t;
        bool        logged; // "invalid date" diagnostic
    };
    // Two kinds of refusal are told apart. A text that is not four, two and two digits with
    // accepted separators is turned down silently, since it may be something other than a date.
    // One that has the shape but names no usable day is logged: 2100 is no leap year, though 2000
    // is, and days before 1970 are refused.
    const Row rows[] = {
      {"2024-02-29", true, 1709164800, false},
      {"2024/02/29", true, 1709164800, false},
      {"2024.02.29", true, 1709164800, false},
      {"2024\\02\\29", true, 1709164800, false},
      {"2024-02/29", true, 1709164800, false},
      {"1970-01-01", true, 0, false},
      {"2000-02-29", true, 951782400, false},
      {"2024-12-31", true, 1735603200, false},
      {"2023-02-29", false, 0, true},
      {"2100-02-29", false, 0, true},
      {"1969-12-31", false, 0, true},
      {"2024-00-10", false, 0, true},
      {"2024-13-01", false, 0, true},
      {"2024-04-31", false, 0, true},
      {"2024-04-00", false, 0, true},
      {"2024-1-05", false, 0, false},
      {" 2024-01-05", false, 0, false},
      {"2024-01-05 ", false, 0, false},
      {"2024x01x05", false, 0, false},
      {"20240105", false, 0, false},
      {"", false, 0, false},
    };
    qel_cfg cfg;
    for (const auto &r : rows) {
        // A marker value shows that a failed parse leaves the result untouched. Zero would not do,
        // being the correct answer for 1970-01-01.
        uint64_t    t = 12345;
        bool        ok = false;
        std::string out = qel_test::logged([&] { ok = cfg.parse_date(r.text, t); });
        EXPECT_EQ(ok, r.ok) << r.text;
        EXPECT_EQ(t, r.ok ? r.t : 12345) << r.text;
        if (r.logged) {
            EXPECT_TRUE(qel_test::is_log_line(out, "parse_date", SRC, "invalid date: " + r.text + "."))
              << r.text << ": " << out;
        } else {
            EXPECT_EQ(out, "") << r.text;
        }
    }
}

TEST(QelCfg, ExpirationPeriods)
{
    struct Row {
        std::string text;
        bool        ok;
        uint32_t    seconds;
        std::string diag; // expected diagnostic, empty for none
    };
    // A year is 365 days and a month 31, so "2y" is 2 * 365 * 86400 = 63072000; a number without a
    // unit is seconds. The limit is 4294967295: 49710 days make 4294944000 and fit, 49711 make
    // 4295030400 and do not. A number too large by itself gets the first diagnostic, a product too
    // large the second, and a malformed text none.
    const Row rows[] = {
      {"2y", true, 63072000, ""},
      {"10D", true, 864000, ""},
      {"3h", true, 10800, ""},
      {"2w", true, 1209600, ""},
      {"1m", true, 2678400, ""},
      {"1M", true, 2678400, ""},
      {"0", true, 0, ""},
      {"0y", true, 0, ""},
      {"4294967295", true, 4294967295u, ""},
      {"00000000000000000000004294967295", true, 4294967295u, ""},
      {"49710d", true, 4294944000u, ""},
      {"4294967296", false, 0, "Invalid expiration '4294967296'."},
      {"99999999999999999999999d", false, 0, "Invalid expiration '99999999999999999999999'."},
      {"49711d", false, 0, "Expiration value exceed 32 bit."},
      {"137y", false, 0, "Expiration value exceed 32 bit."},
      {"1w2d", false, 0, ""},
      {"5 d", false, 0, ""},
      {"5s", false, 0, ""},
      {"-5", false, 0, ""},
      {"d", false, 0, ""},
      {"", false, 0, ""},
      {"5dd", false, 0, ""},
      {"5d ", false, 0, ""},
      // Long texts are read without recursing per character (a deep recursion overflowed the stack).
      {std::string(100000, '7') + "x", false, 0, ""},
      {std::string(100000, '0') + "5d", true, 432000, ""},
    };
    qel_cfg cfg;
    for (const auto &r : rows) {
        cfg.set_str("expiry", r.text);
        // Zero is a valid period, so another marker is used to detect a write on failure.
        uint32_t    seconds = 777;
        bool        ok = false;
        std::string out = qel_test::logged([&] { ok = cfg.get_expiration("expiry", seconds); });
        EXPECT_EQ(ok, r.ok) << r.text;
        EXPECT_EQ(seconds, r.ok ? r.seconds : 777u) << r.text;
        if (r.diag.empty()) {
            EXPECT_EQ(out, "") << r.text;
        } else {
            EXPECT_TRUE(qel_test::is_log_line(out, "get_expiration", SRC, r.diag)) << r.text << ": " << out;
        }
    }
    // A missing key fails, and so does an integer value, even though the text "5" would be
    // accepted.
    uint32_t seconds = 777;
    EXPECT_FALSE(cfg.get_expiration("missing", seconds));
    cfg.set_int("number", 5);
    EXPECT_FALSE(cfg.get_expiration("number", seconds));
    EXPECT_EQ(seconds, 777u);
}

// Texts as long as a command line holds are read without running out of stack: leading zeros
// of any number stay harmless, and a stray character or too many digits still refuse.
TEST(QelCfg, LongExpirationTexts)
{
    const std::string zeros(1000000, '0');
    // The value must not depend on the length: a million zeros before "5d" still give 5 * 86400 =
    // 432000, while a million nines exceed 32 bits with or without a unit.
    const struct {
        std::string text;
        bool        ok;
        uint32_t    seconds;
    } rows[] = {
      {zeros + "5d", true, 432000},
      {zeros + "5", true, 5},
      {zeros + "5x", false, 0},
      {zeros + "5dd", false, 0},
      {std::string(1000000, '9'), false, 0},
      {std::string(1000000, '9') + "y", false, 0},
    };
    qel_cfg cfg;
    for (const auto &r : rows) {
        cfg.set_str("expiry", r.text);
        uint32_t seconds = 777;
        bool     ok = false;
        // The log is captured to keep it out of the test output and is not compared here.
        qel_test::logged([&] { ok = cfg.get_expiration("expiry", seconds); });
        // Prints the length and the last three characters, because the whole text would flood the
        // report. Each row is long enough for the subtraction.
        EXPECT_EQ(ok, r.ok) << r.text.size() << " " << r.text.substr(r.text.size() - 3);
        EXPECT_EQ(seconds, r.ok ? r.seconds : 777u);
    }
}

TEST(QelCfg, ExpirationDates)
{
    qel_cfg  cfg;
    uint32_t seconds = 777;
    // Without "curtime": a date long past, and today (midnight has gone by), fail silently.
    std::time_t t = std::time(nullptr);
    // The day is taken in UTC to agree with the zone set at the top.
    struct tm   tm = {};
    gmtime_r(&t, &tm);
    char today[16];
    std::strftime(today, sizeof(today), "%Y-%m-%d", &tm);
    // The cast gives both list elements the same type; an array beside a literal would not let the
    // element type be deduced.
    for (const char *text : {"1970-01-02", (const char *) today}) {
        cfg.set_str("expiry", text);
        EXPECT_EQ(qel_test::logged([&] { EXPECT_FALSE(cfg.get_expiration("expiry", seconds)); }), "")
          << text;
    }
    EXPECT_EQ(seconds, 777u);

    // With "curtime": counted from that date.
    cfg.set_str("curtime", "2024-01-01");
    // Ten days after the reference date: 10 * 86400 = 864000.
    cfg.set_str("expiry", "2024-01-11");
    ASSERT_TRUE(cfg.get_expiration("expiry", seconds));
    EXPECT_EQ(seconds, 864000u);
    // An expiry equal to the reference time is refused, although the period text "0" is accepted.
    cfg.set_str("expiry", "2024-01-01");
    EXPECT_FALSE(cfg.get_expiration("expiry", seconds));
    // Counting from the epoch makes the difference equal to the date's own time. 2106-02-07 is day
    // 49710, the last whole day that fits in 32 bits; the next one exceeds the limit and is
    // logged.
    cfg.set_str("curtime", "1970-01-01");
    cfg.set_str("expiry", "2106-02-07");
    ASSERT_TRUE(cfg.get_expiration("expiry", seconds));
    EXPECT_EQ(seconds, 4294944000u);
    cfg.set_str("expiry", "2106-02-08");
    // The successful call before this one overwrote the marker, so it is set again.
    seconds = 777;
    std::string out = qel_test::logged([&] { EXPECT_FALSE(cfg.get_expiration("expiry", seconds)); });
    EXPECT_TRUE(qel_test::is_log_line(out, "get_expiration", SRC, "Expiration time exceeds 32-bit value"))
      << out;
    EXPECT_EQ(seconds, 777u);
    // "curtime" given as seconds.
    cfg.set_str("curtime", "1704067200");
    // 1704067200 is 2024-01-01, so the next day is 86400 seconds on.
    cfg.set_str("expiry", "2024-01-02");
    ASSERT_TRUE(cfg.get_expiration("expiry", seconds));
    EXPECT_EQ(seconds, 86400u);
}

TEST(QelCfg, CurrentAndCreationTimes)
{
    struct Row {
        const char *curtime; // null: not set
        bool        fixed;
        uint64_t    t;
    };
    // An unset, empty or unreadable "curtime" means the clock, and so does an impossible date. "0"
    // is a real setting and gives the epoch.
    const Row rows[] = {
      {nullptr, false, 0},
      {"", false, 0},
      {"1700000000", true, 1700000000},
      {"0", true, 0},
      {"2024-02-29", true, 1709164800},
      {"soon", false, 0},
      {"-5", false, 0},
      {"17e8", false, 0},
      {"2023-02-29", false, 0},
      // Too many digits for any time: the current time.
      {"99999999999999999999999", false, 0},
    };
    // A new store per row keeps an earlier "curtime" from reaching the row that leaves it unset.
    for (const auto &r : rows) {
        qel_cfg cfg;
        if (r.curtime) {
            cfg.set_str("curtime", r.curtime);
        }
        // The clock may tick during the calls, so a time taken from it is checked against readings
        // made before and after.
        uint64_t before = now();
        uint64_t t = 0, created = 0;
        qel_test::logged([&] {
            t = cfg.time();
            created = cfg.get_sig_creation();
        });
        uint64_t after = now();
        const char *name = r.curtime ? r.curtime : "(unset)";
        if (r.fixed) {
            EXPECT_EQ(t, r.t) << name;
        } else {
            EXPECT_GE(t, before) << name;
            EXPECT_LE(t, after) << name;
        }
        // Without "creation" the signature time is the same time.
        if (r.fixed) {
            EXPECT_EQ(created, r.t) << name;
        } else {
            EXPECT_GE(created, before) << name;
            EXPECT_LE(created, after) << name;
        }
    }

    qel_cfg cfg;
    // The signature time comes from "creation" if that is readable, then from "curtime", then from
    // the clock. Either form, seconds or a date, is accepted.
    cfg.set_str("curtime", "2024-02-29");
    cfg.set_str("creation", "1600000000");
    EXPECT_EQ(cfg.get_sig_creation(), 1600000000u);
    cfg.set_str("creation", "2020-01-01");
    EXPECT_EQ(cfg.get_sig_creation(), 1577836800u);
    // An unreadable "creation" falls back to "curtime", 2024-02-29, and not to the clock; time()
    // itself takes no notice of "creation".
    cfg.set_str("creation", "later");
    EXPECT_EQ(cfg.get_sig_creation(), 1709164800u);
    EXPECT_EQ(cfg.time(), 1709164800u);
}
