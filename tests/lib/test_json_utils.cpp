// JSON helpers: members set in place and in insertion order, typed reads that consume what they
// read and leave everything alone when the type is wrong, hex fields and their cap, and the
// compact pretty printer.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/fingerprint.h"
#include "lib/json-utils.h"
// Switches diagnostics on for the program.
#include "support/log_capture.h"

namespace json = qel::json;
using Value = qel::json::Value;

namespace {

Value
parse(const std::string &text)
{
    return Value::parse(text);
}

TEST(JsonAdd, MembersKeepFirstPositionAndTakeLastValue)
{
    Value obj; // null becomes an object
    EXPECT_TRUE(json::add(obj, "b", 1));
    EXPECT_TRUE(json::add(obj, "a", "first"));
    // Adding a name again replaces its value, even with one of another type, but the member stays
    // where it was first put. So "b" goes from 1 to "second" and still prints first, and "a"
    // prints second as false.
    EXPECT_TRUE(json::add(obj, "b", "second"));
    EXPECT_TRUE(json::add(obj, "c", true));
    EXPECT_TRUE(json::add(obj, "a", false));
    EXPECT_EQ(json::dump_pretty(obj), "{\n  \"b\":\"second\",\n  \"a\":false,\n  \"c\":true\n}");
}

TEST(JsonAdd, EachOverloadStoresItsType)
{
    // The buffer has a zero byte inside and no terminator at its end. Added with length 3 it must
    // give x, zero, y: stopping at the zero would lose the y, and ignoring the length would take
    // in the z.
    const char raw[] = {'x', '\0', 'y', 'z'};
    uint8_t    fpbytes[20];
    for (int i = 0; i < 20; i++) {
        fpbytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Value obj = Value::object();
    json::add(obj, "text", "hello");
    json::add(obj, "buf", raw, 3);
    // A null buffer is accepted as an empty text only because its length is 0; with length 3 it
    // throws, as the test of refused texts checks.
    json::add(obj, "nullbuf", nullptr, 0);
    json::add(obj, "str", std::string("s\ttr"));
    json::add(obj, "yes", true);
    json::add(obj, "neg", -42);
    // This value does not fit a signed 64-bit integer, so it comes back intact only if it is
    // stored as unsigned.
    json::add(obj, "max", std::numeric_limits<uint64_t>::max());
    json::add(obj, "keyid", std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    json::add(obj, "fp", pgp::Fingerprint(fpbytes, sizeof(fpbytes)));

    EXPECT_EQ(obj["text"], "hello");
    // The expected string is built with its length, since a plain literal would end at the zero
    // byte and compare as "x".
    EXPECT_EQ(obj["buf"].get<std::string>(), std::string("x\0y", 3));
    EXPECT_EQ(obj["nullbuf"], "");
    EXPECT_EQ(obj["str"], "s\ttr");
    EXPECT_TRUE(obj["yes"].is_boolean());
    EXPECT_TRUE(obj["neg"].is_number_integer());
    EXPECT_EQ(obj["neg"].get<int>(), -42);
    EXPECT_TRUE(obj["max"].is_number_unsigned());
    EXPECT_EQ(obj["max"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(obj["keyid"], "0123456789abcdef");
    EXPECT_EQ(obj["fp"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
}

TEST(JsonAdd, WrongTargetsAndNullTextsRefused)
{
    // Only null turns into the container that is needed. A value that already has another type
    // makes the call throw instead of being replaced.
    Value arr = Value::array();
    EXPECT_THROW(json::add(arr, "a", 1), nlohmann::json::type_error);
    Value str = "text";
    EXPECT_THROW(json::add(str, "a", "b"), nlohmann::json::type_error);
    Value obj = Value::object();
    EXPECT_THROW(json::array_add(obj, "x"), nlohmann::json::type_error);

    EXPECT_THROW(json::add(obj, nullptr, 1), qel::qel_exception);
    // The cast gives the argument the type of a C string, so that the text overload is the one
    // tested with a null pointer.
    EXPECT_THROW(json::add(obj, "a", static_cast<const char *>(nullptr)), qel::qel_exception);
    EXPECT_THROW(json::add(obj, "a", nullptr, 3), qel::qel_exception);
    // A refused add must not leave a half-made member behind, such as "a" with a null value.
    EXPECT_TRUE(obj.empty());
}

TEST(JsonAdd, HexFieldsAndTheirCap)
{
    Value obj;
    EXPECT_TRUE(json::add_hex(obj, "two", std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_TRUE(json::add_hex(obj, "none", nullptr, 0));
    EXPECT_EQ(obj["two"], "0aff");
    EXPECT_EQ(obj["none"], "");

    struct Case {
        size_t len;
        bool   logged;
    };
    // One length is exactly at the cap and one is a byte over it. The first must be written
    // without a diagnostic, the second is cut to the cap and logged.
    for (const Case &c : {Case{json::MAX_HEX_FIELD, false}, Case{json::MAX_HEX_FIELD + 1, true}}) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> big(c.len, 0x5C);
        // Marks the last byte that fits. In the longer case one more 0x5C follows it, so hex text
        // ending in "e1" shows that the leading bytes are kept and just the excess at the end is
        // dropped.
        big[json::MAX_HEX_FIELD - 1] = 0xE1;
        testing::internal::CaptureStderr();
        json::add_hex(obj, "big", big);
        std::string log = testing::internal::GetCapturedStderr();
        // A reference avoids copying the text, which is two digits per byte: 1048576 bytes give
        // 2097152 characters.
        const std::string &hex = obj["big"].get_ref<const std::string &>();
        // This has to stop the test on failure, because the substr call on the last two digits
        // would start out of range for a text shorter than that.
        ASSERT_EQ(hex.size(), 2 * json::MAX_HEX_FIELD);
        EXPECT_EQ(hex.substr(0, 4), "5c5c");
        EXPECT_EQ(hex.substr(hex.size() - 2), "e1");
        if (c.logged) {
            EXPECT_NE(log.find("too large json hex field: 1048577"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(JsonArray, AppendsTextsAndMovedValues)
{
    // The array gets a text, a moved object and an empty array. The printed form shows that nested
    // values are indented one level deeper and that an empty container stays on one line.
    Value arr; // null becomes an array
    EXPECT_TRUE(json::array_add(arr, "one"));
    Value inner;
    json::add(inner, "k", 2);
    EXPECT_TRUE(json::array_add(arr, std::move(inner)));
    EXPECT_TRUE(json::array_add(arr, Value::array()));
    EXPECT_EQ(json::dump_pretty(arr), "[\n  \"one\",\n  {\n    \"k\":2\n  },\n  []\n]");
}

// Each reader over {"v": <value>} with the erase flag set.
TEST(JsonGet, TypedReadsConsumeOnlyWhatTheyAccept)
{
    enum Fn { Str, Int, U64 };
    struct Case {
        Fn          fn;
        std::string value;
        bool        ok;
        std::string out; // the output, as text
    };
    // The integer reader refuses any number written with a fraction, even 3.0, while the unsigned
    // reader takes it and cuts the fraction off, so 2.9 gives 2. The largest 64-bit value must
    // come back exactly, which a detour through a double would not allow.
    const std::vector<Case> cases = {
        {Str, "\"abc\"", true, "abc"},
        {Str, "\"\"", true, ""},
        {Str, "5", false, ""},
        {Str, "null", false, ""},
        {Str, "[\"a\"]", false, ""},
        {Int, "3", true, "3"},
        {Int, "-7", true, "-7"},
        {Int, "3.0", false, ""},
        {Int, "\"3\"", false, ""},
        {Int, "true", false, ""},
        {U64, "3.0", true, "3"},
        {U64, "2.9", true, "2"},
        {U64, "3", true, "3"},
        {U64, "18446744073709551615", true, "18446744073709551615"},
        {U64, "\"3\"", false, ""},
        {U64, "false", false, ""},
        // A double beyond the unsigned range has no value to give.
        {U64, "1e30", false, ""},
        {U64, "-2.5", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The neighbour "x" must survive each read, whether or not "v" is erased.
        Value       obj = parse("{\"x\": 1, \"v\": " + c.value + "}");
        std::string out = "untouched";
        bool        ok = false;
        switch (c.fn) {
        case Str: {
            ok = json::get_str(obj, "v", out, true);
            break;
        }
        case Int: {
            // No case has 12345 as its value, so finding it after a refused read shows that the
            // output was left alone.
            int val = 12345;
            ok = json::get_int(obj, "v", val, true);
            out = ok ? std::to_string(val) : (val == 12345 ? "untouched" : "changed");
            break;
        }
        case U64: {
            uint64_t val = 12345;
            ok = json::get_uint64(obj, "v", val, true);
            out = ok ? std::to_string(val) : (val == 12345 ? "untouched" : "changed");
            break;
        }
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(out, c.ok ? c.out : "untouched");
        // The member is erased exactly when the read succeeds; a value of the wrong type stays in
        // the object despite the erase flag.
        EXPECT_EQ(obj.contains("v"), !c.ok);
        EXPECT_TRUE(obj.contains("x"));
    }
}

TEST(JsonGet, WithoutEraseAndWithMissingOrMisspelledMembers)
{
    Value       obj = parse("{\"Name\": \"n\", \"count\": 4}");
    std::string str;
    int         num = 0;
    // With the erase argument left out the member stays, just as with an explicit false in the
    // next read; the size of 2 below confirms both.
    EXPECT_TRUE(json::get_str(obj, "Name", str));
    EXPECT_EQ(str, "n");
    EXPECT_TRUE(json::get_int(obj, "count", num, false));
    EXPECT_EQ(num, 4);
    EXPECT_EQ(obj.size(), 2u);

    // Names are compared exactly.
    EXPECT_FALSE(json::get_str(obj, "name", str, true));
    EXPECT_FALSE(json::get_str(obj, "Name ", str, true));
    EXPECT_FALSE(json::get_int(obj, "missing", num, true));
    EXPECT_EQ(obj.size(), 2u);

    // Only objects have members.
    for (const char *text : {"[\"Name\"]", "\"Name\"", "null", "7"}) {
        Value other = parse(text);
        // The copy shows that a failed read does not alter the value. In particular null must stay
        // null here, although adding a member would turn it into an object.
        Value before = other;
        EXPECT_FALSE(json::get_str(other, "Name", str, true)) << text;
        EXPECT_EQ(other, before);
        EXPECT_EQ(json::get_obj(other, "Name"), nullptr);
    }
}

TEST(JsonGet, StringArrays)
{
    struct Case {
        std::string              value;
        bool                     ok;
        std::vector<std::string> out;
    };
    // Once the value is known to be an array, the output is cleared and filled until an element is
    // not a text. For "a", 1, "b" this leaves just "a" in place of "stale", so after a false
    // result the output may hold part of the list.
    const std::vector<Case> cases = {
        {"[\"a\", \"b\"]", true, {"a", "b"}},
        {"[]", true, {}},
        {"[\"a\", 1, \"b\"]", false, {"a"}},
        {"[null]", false, {}},
        {"\"a\"", false, {"stale"}}, // not an array: the output is not touched
        {"{\"a\": \"b\"}", false, {"stale"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Value                    obj = parse("{\"v\": " + c.value + "}");
        std::vector<std::string> out = {"stale"};
        EXPECT_EQ(json::get_str_arr(obj, "v", out, true), c.ok);
        EXPECT_EQ(out, c.out);
        // A list that fails halfway stays in the object whole, including the elements already
        // copied out.
        EXPECT_EQ(obj.contains("v"), !c.ok);
    }
}

TEST(JsonGet, ObjectMembers)
{
    Value obj = parse("{\"o\": {\"k\": 1}, \"a\": [1], \"s\": \"x\"}");
    Value *member = json::get_obj(obj, "o");
    // The pointer is used right below, so a null here must end the test.
    ASSERT_NE(member, nullptr);
    // The pointer reaches into the object itself.
    json::add(*member, "added", 2);
    EXPECT_EQ(obj["o"]["added"], 2);
    EXPECT_EQ(json::get_obj(obj, "a"), nullptr);
    EXPECT_EQ(json::get_obj(obj, "s"), nullptr);
    EXPECT_EQ(json::get_obj(obj, "missing"), nullptr);
    // Looking up a missing name must not create it, and these lookups remove nothing: the three
    // members are still there.
    EXPECT_EQ(obj.size(), 3u);
}

TEST(JsonDump, CompactMemberColonsOnly)
{
    struct Case {
        const char *name;
        Value       value;
        std::string text;
    };
    Value sample;
    json::add(sample, "a", 1);
    json::add(sample, "b", "x: y");
    Value quoted;
    // The text itself contains a quote followed by a colon and a space. The quote is escaped in
    // the output, so it does not end the string and the space after the colon must stay.
    json::add(quoted, "q", "say \": \" and {\"k\": 1}");
    Value backslash;
    // The opposite case: the name ends in a backslash, printed as two. The quote after them does
    // end the string, so the colon that follows belongs to the member and gets no space.
    json::add(backslash, "k\\", "v\\");
    json::add(backslash, "n", 2);
    Value nested;
    // The empty text just reserves the member's place in the order; the next line replaces it with
    // an array. The same is done for "obj".
    json::add(nested, "list", "");
    nested["list"] = Value::array({1, "a: b"});
    json::add(nested, "obj", "");
    nested["obj"] = Value::object();
    json::add(nested, "utf8", "\xC3\xA9t\xC3\xA9");

    const std::vector<Case> cases = {
        {"empty object", Value::object(), "{}"},
        {"empty array", Value::array(), "[]"},
        {"null", Value(), "null"},
        {"sample", sample, "{\n  \"a\":1,\n  \"b\":\"x: y\"\n}"},
        {"escaped quote in text", quoted,
         "{\n  \"q\":\"say \\\": \\\" and {\\\"k\\\": 1}\"\n}"},
        {"escaped backslash ends a string", backslash,
         "{\n  \"k\\\\\":\"v\\\\\",\n  \"n\":2\n}"},
        {"nested", nested,
         "{\n  \"list\":[\n    1,\n    \"a: b\"\n  ],\n  \"obj\":{},\n  \"utf8\":\"\xC3\xA9t\xC3\xA9\"\n}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::dump_pretty(c.value), c.text);
    }
}

TEST(JsonDump, InvalidUtf8Throws)
{
    Value obj;
    // The byte 0xC3 opens a two-byte sequence, but "(" cannot continue one. Adding the text
    // succeeds, and the error appears only when it is printed.
    json::add(obj, "bad", "\xC3(");
    EXPECT_THROW(json::dump_pretty(obj), nlohmann::json::type_error);
}

} // namespace
