// The printer and wiper of JSON texts that hold secret key values: the same bytes as the
// ordinary pretty printer for every kind of value, hex added in place, texts wiped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lib/json-secure.h"
#include "lib/json-utils.h"
#include "qel/qel.h"

namespace json = qel::json;

namespace {

// Returns a std::string copy of what secure_text allocates and releases the original with free, so
// the tests can compare by value. A null result becomes "(null)", because building a std::string
// from a null pointer is undefined.
std::string
secure(const json::Value &val)
{
    char *text = nullptr;
    EXPECT_EQ(json::secure_text(val, &text), QEL_SUCCESS);
    std::string out = text ? text : "(null)";
    std::free(text);
    return out;
}

} // namespace

TEST(JsonSecure, PrintsWhatThePrettyPrinterPrints)
{
    // 18446744073709551615 is 2^64 - 1, which no signed 64-bit integer can hold. The member
    // "colon: x" has a colon and a space inside both key and value: the pretty form puts no space
    // after a member's own colon, yet these must come through unchanged.
    const char *docs[] = {
      "null",
      "true",
      "0",
      "-17",
      "18446744073709551615",
      "\"\"",
      "\"plain Text 123\"",
      "[]",
      "{}",
      "[[],{},[1,[2,[]]],{\"a\":{}}]",
      R"({"quote\"d":"back\\slash","ctl":"\u0001\t\n","utf8":"Jürgen ✓","colon: x":"a: b"})",
      R"({"type":"RSA","length":2048,"mpis":{"n":"00ff","e":"010001"},"list":["sign","certify"],
          "signer":null,"nested":{"deeper":{"x":[true,false,null]}}})",
    };
    for (const char *doc : docs) {
        SCOPED_TRACE(doc);
        json::Value val = json::Value::parse(doc);
        EXPECT_EQ(secure(val), json::dump_pretty(val));
    }
    // Texts that are not UTF-8 are refused alike.
    json::Value bad = json::Value::object();
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    json::add(bad, "uid", std::string("\xff\xfe"));
    EXPECT_ANY_THROW(json::dump_pretty(bad));
    char *text = nullptr;
    EXPECT_ANY_THROW(json::secure_text(bad, &text));
    // Still null after the throw, so the caller has nothing to free.
    EXPECT_EQ(text, nullptr);
}

TEST(JsonSecure, SecretHexIsTheHexOfTheBytes)
{
    // 0x00 and 0x01 need their leading zero digit, and bytes from 0x80 up would show a sign
    // extension.
    const uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    for (size_t len : {size_t(0), size_t(1), sizeof(bytes)}) {
        json::Value a = json::Value::object(), b = json::Value::object();
        json::add_secret_hex(a, "x", bytes, len);
        json::add_hex(b, "x", bytes, len);
        EXPECT_EQ(a, b) << len;
    }
    // An existing member keeps its place.
    json::Value obj = json::Value::parse(R"({"x":"old","y":1})");
    // The two bytes 00 01 replace "old" by "0001", and "x" still comes before "y".
    json::add_secret_hex(obj, "x", bytes, 2);
    EXPECT_EQ(json::dump_pretty(obj), "{\n  \"x\":\"0001\",\n  \"y\":1\n}");
}

TEST(JsonSecure, WipeOverwritesEveryText)
{
    json::Value val = json::Value::parse(R"({"a":"secret","b":[{"c":"more secret"},2,null],"d":true})");
    json::wipe(val);
    // The comparison covers the length too: "secret" must become six zero bytes, not an empty
    // string.
    EXPECT_EQ(val["a"].get<std::string>(), std::string(6, '\0'));
    EXPECT_EQ(val["b"][0]["c"].get<std::string>(), std::string(11, '\0'));
    // Values that are not texts keep their content.
    EXPECT_EQ(val["b"][1], 2);
    EXPECT_EQ(val["d"], true);
}

TEST(JsonSecure, TextOutGivesThePrettyTextEitherWay)
{
    json::Value val = json::Value::parse(R"({"mpis":{"x":"00ff"},"uid":"Jürgen \"J\""})");
    for (bool secret : {false, true}) {
        char *text = nullptr;
        ASSERT_EQ(json::text_out(val, secret, &text), QEL_SUCCESS) << secret;
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), json::dump_pretty(val)) << secret;
        std::free(text);
    }
    // A text that cannot be printed leaves the result untouched.
    json::Value bad = json::Value::object();
    json::add(bad, "uid", std::string("\xff"));
    for (bool secret : {false, true}) {
        char *text = nullptr;
        EXPECT_ANY_THROW(json::text_out(bad, secret, &text)) << secret;
        EXPECT_EQ(text, nullptr);
    }
}

TEST(JsonSecure, ScopedWipeWipesOnEveryWayOutWhenActive)
{
    json::Value val = json::Value::parse(R"({"x":"secret","y":["more"]})");
    // The value is declared outside the block, so it can still be inspected once unwinding has
    // destroyed the wiper.
    try {
        json::ScopedWipe wiper(val, true);
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(val["x"].get<std::string>(), std::string(6, '\0'));
    EXPECT_EQ(val["y"][0].get<std::string>(), std::string(4, '\0'));

    json::Value kept = json::Value::parse(R"({"x":"public"})");
    {
        // The inner braces end the wiper's life before the text is checked.
        json::ScopedWipe wiper(kept, false);
    }
    EXPECT_EQ(kept["x"].get<std::string>(), "public");
}
