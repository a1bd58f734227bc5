// The S-expression reader: every transport form, the errors with their positions, the limits
// that hostile input meets, and round trips through the writer's forms.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sexp/sexp.h"

using namespace sexp;
using namespace std::string_literals;

namespace {

// Reads one list as the key store does: plain bytes, one character of lookahead, a list.
sexp_list_t
read_list(const std::string &text, std::size_t depth = 30)
{
    sexp_memory_istream in(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    sexp_input_stream_t sis(&in, depth);
    sis.set_byte_size(8);
    sis.get_char();
    sexp_list_t l;
    l.parse(sis);
    return l;
}

std::string
canonical(const sexp_object_t &obj)
{
    std::ostringstream   out;
    sexp_output_stream_t os(&out, 1024);
    os.print_canonical(obj);
    return out.str();
}

// The what() of the reader's exception for `text`; "" when the text is read.
std::string
read_error(const std::string &text, std::size_t depth = 30)
{
    try {
        read_list(text, depth);
    } catch (const sexp_exception_t &e) {
        return e.what();
    }
    return "";
}

std::string
nested(int levels, const std::string &inner = "1:x")
{
    return std::string(levels, '(') + inner + std::string(levels, ')');
}

} // namespace

TEST(SexpInput, TransportForms)
{
    struct Case {
        std::string input;
        std::string canonical;
    } cases[] = {
      {"(3:abc)", "(3:abc)"},
      {"( 3:abc  1:x )", "(3:abc1:x)"},
      {"(\t\r\n3:abc\f\v)", "(3:abc)"},
      {"()", "()"},
      {"(()(()))", "(()(()))"},
      {"(abc \"d e\" #616263# |YWJj| [4:mime]3:xyz)", "(3:abc3:d e3:abc3:abc[4:mime]3:xyz)"},
      // ':' is a token character, so a colon without a length in front is part of a token.
      {"(a:b -./_:*+= rsa)", "(3:a:b8:-./_:*+=3:rsa)"},
      {"({KDM6YWJjKQ==})", "((3:abc))"},
      {"({KDM6YWJjKQ})", "((3:abc))"},
      {"({KDM6\n YWJj KQ==})", "((3:abc))"},
      // White space inside a region is skipped, also within a byte.
      {"(#61 6\n2#)", "(2:ab)"},
      {"(#6a6B#)", "(2:jk)"},
      {"(|YW\nJj|)", "(3:abc)"},
      {"(|YWJjZA==|)", "(4:abcd)"},
      // A decoded byte equal to the delimiter is data.
      {"(#23#)", "(1:#)"},
      {"(|fA==|)", "(1:|)"},
      {"(\"a\\x41\\102\\n\")", "(4:aAB\n)"},
      {"(\"\\b\\t\\v\\f\\r\\\"\\'\\\\\")", "(8:\b\t\v\f\r\"'\\)"},
      {"(\"a\\\nb\" \"a\\\r\nb\" \"a\\\n\rb\" \"a\\\rb\")", "(2:ab2:ab2:ab2:ab)"},
      {"(\"\")", "(0:)"},
      {"(3\"abc\")", "(3:abc)"},
      {"(3\"abc\\\n\")", "(3:abc)"},
      // Declared lengths that hexadecimal and base64 strings do not meet are accepted.
      {"(2#616263#)", "(3:abc)"},
      {"(4|YWJj|)", "(3:abc)"},
      {"(#6#)", "(0:)"},
      {"(|YWJjZB|)", "(4:abcd)"},
      {std::string("(4:\x00)(\xff)", 8), std::string("(4:\x00)(\xff)", 8)},
      {"([\"text/plain\"]x [ #01# ] #02#)", "([10:text/plain]1:x[1:\x01]1:\x02)"},
      // Only the list is read; what follows it is left alone.
      {"(1:a)garbage(", "(1:a)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(canonical(read_list(c.input)), c.canonical) << c.input;
    }

    // The parsed objects carry their kinds, hints and bytes.
    const sexp_list_t l = read_list("(abc [4:mime]3:xyz (1:n))");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(*l.sexp_string_at(0) == "abc");
    EXPECT_FALSE(l.sexp_string_at(0)->has_hint());
    ASSERT_NE(l.sexp_string_at(1), nullptr);
    EXPECT_TRUE(l.sexp_string_at(1)->has_hint());
    EXPECT_TRUE(l.sexp_string_at(1)->get_hint() == "mime");
    EXPECT_TRUE(*l.sexp_string_at(1) == "xyz");
    ASSERT_NE(l.sexp_list_at(2), nullptr);
    EXPECT_TRUE(*l.sexp_list_at(2)->sexp_string_at(0) == "n");
}

TEST(SexpInput, Errors)
{
    const std::string eof_hash = std::string("SEXP ERROR: character '\xff' found where '#' was expected at position 5");
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
      {"(x", "SEXP ERROR: unexpected end of file at position 2"},
      {"", "SEXP ERROR: character '\xff' found where '(' was expected at position 0"},
      {"3:abc", "SEXP ERROR: character '3' found where '(' was expected at position 0"},
      {" (3:abc)", "SEXP ERROR: character ' ' found where '(' was expected at position 0"},
      {"(3:ab)", "SEXP ERROR: unexpected end of file at position 6"},
      {"(10:abc)", "SEXP ERROR: EOF while reading verbatim string at position 8"},
      {"(1234567890:x)", "SEXP ERROR: Decimal number is too long at position 10"},
      {"(4294967295:x)", "SEXP ERROR: Decimal number is too long at position 10"},
      {"(1048577:x)", "SEXP ERROR: Too long verbatim string: 1048577 at position 9"},
      {"(999999999:x)", "SEXP ERROR: Too long verbatim string: 999999999 at position 11"},
      // After a length the form must follow at once.
      {"(3 :abc)", "SEXP ERROR: illegal character ' ' (0x20) at position 2"},
      {"(3x)", "SEXP ERROR: illegal character 'x' (0x78) at position 2"},
      {"(\"a\\q\")", "SEXP ERROR: Unknown escape sequence \\q at position 4"},
      {"(4\"abc\")", "SEXP ERROR: Declared length was 4, but quoted string ended too early at position 6"},
      // A longer string is refused, not cut or read on past its length.
      {"(2\"abc\"\")", "SEXP ERROR: Declared length was 2, but quoted string is longer at position 6"},
      {"(0\"a\")", "SEXP ERROR: Declared length was 0, but quoted string is longer at position 4"},
      {"(\"abc", "SEXP ERROR: unexpected end of file at position 5"},
      {"(\"\\400\")", "SEXP ERROR: Octal character \\400... too big at position 5"},
      {"(\"\\4x\")", "SEXP ERROR: Octal character \\4... too short at position 4"},
      {"(\"\\41\")", "SEXP ERROR: Octal character \\41... too short at position 5"},
      {"(\"\\x4g\")", "SEXP ERROR: Hex character \\x4... too short at position 5"},
      {"(\"\\xg\")", "SEXP ERROR: Hex character \\x0... too short at position 4"},
      {"(a#b)", "SEXP ERROR: character ')' found in 4-bit coding region at position 4"},
      {"(#61g2#)", "SEXP ERROR: character 'g' found in 4-bit coding region at position 4"},
      {"(|YW*J|)", "SEXP ERROR: character '*' found in 6-bit coding region at position 4"},
      {"(#616", eof_hash},
      {"(|YWJj", "SEXP ERROR: character '\xff' found where '|' was expected at position 6"},
      {"(%)", "SEXP ERROR: illegal character '%' (0x25) at position 1"},
      {"(\x01)", "SEXP ERROR: illegal character 0x1 at position 1"},
      {"(\x80)", "SEXP ERROR: illegal character 0x80 at position 1"},
      {"(])", "SEXP ERROR: illegal character ']' (0x5d) at position 1"},
      {"([4:mime 3:xyz)", "SEXP ERROR: character '3' found where ']' was expected at position 9"},
      {"([4:mime]", "SEXP ERROR: unexpected end of file at position 9"},
      // Inside a base64-wrapped object a '{' is no delimiter, and the object must end at '}'.
      {"({{KDM6YWJjKQ==}})", "SEXP ERROR: character '{' found in 6-bit coding region at position 2"},
      {"({KDM6YWJjKQ==)", "SEXP ERROR: character ')' found in 6-bit coding region at position 14"},
      {"({KDM6YWJjKQ==}", "SEXP ERROR: unexpected end of file at position 15"},
      {"({KDM6YWJjKTE6YQ==})", "SEXP ERROR: character '1' found where '}' was expected at position 12"},
      // A base64-wrapped string is an object too.
      {"({MTph})", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read_error(c.input), c.error) << c.input;
    }
}

TEST(SexpInput, Limits)
{
    // The nesting bound: 30 levels are read, 31 are refused, also when the levels are wrapped
    // in base64.
    EXPECT_EQ(canonical(read_list(nested(30))), nested(30));
    EXPECT_EQ(read_error(nested(31)), "SEXP ERROR: Maximum allowed SEXP list depth (30) is exceeded at position 31");
    EXPECT_EQ(read_error(nested(2), 1), "SEXP ERROR: Maximum allowed SEXP list depth (1) is exceeded at position 2");
    {
        std::ostringstream   b64;
        sexp_output_stream_t os(&b64);
        os.print_base64(read_list(nested(29)));
        EXPECT_EQ(canonical(read_list("(" + b64.str() + ")")), "(" + nested(29) + ")");
        b64.str("");
        os.print_base64(read_list(nested(30)));
        EXPECT_EQ(read_error("(" + b64.str() + ")").rfind("SEXP ERROR: Maximum allowed SEXP list depth (30) is exceeded", 0), 0u);
    }
    // Depth comes back down after each list: wide input is not deep.
    std::string wide = "(";
    for (int i = 0; i < 100; i++) {
        wide += nested(30);
    }
    wide += ")";
    EXPECT_EQ(read_error(wide, 31), "");

    // The longest verbatim string is read in full; one byte more is refused before anything.
    const std::string big(1048576, 'v');
    const sexp_list_t l = read_list("(1048576:" + big + ")");
    ASSERT_NE(l.sexp_simple_string_at(0), nullptr);
    EXPECT_EQ(l.sexp_simple_string_at(0)->size(), 1048576u);
    EXPECT_EQ(read_error("(1048577:" + big + "v)"), "SEXP ERROR: Too long verbatim string: 1048577 at position 9");
}

TEST(SexpInput, RoundTrips)
{
    // Whatever the writer prints in any form, the reader gives back the same objects.
    std::string all_bytes;
    for (int i = 0; i < 256; i++) {
        all_bytes.push_back(static_cast<char>(i));
    }
    const std::string texts[] = {
      "(3:abc)",
      "()",
      "(7:private(3:rsa(1:n3:\x00\x80\xff)(1:e3:\x01\x00\x01)))"s,
      "([10:text/plain]11:hello world[1:\x01]2:\x02\x03)",
      "(" + std::to_string(all_bytes.size()) + ":" + all_bytes + ")",
      "(100:" + std::string(100, 'a') + "90:" + std::string(45, 'a') + " " + std::string(44, 'b') + ")",
      "(1:a(1:b(1:c(1:d(1:e(5:\x00\x00\x00\x00\x00)))))(0:)3:1ab)"s,
    };
    for (const auto &t : texts) {
        const sexp_list_t l = read_list(t, 1024);
        ASSERT_EQ(canonical(l), t);

        std::ostringstream   adv;
        sexp_output_stream_t os(&adv, 1024);
        os.print_advanced(l);
        EXPECT_EQ(canonical(read_list(adv.str(), 1024)), t) << adv.str();

        std::ostringstream   b64;
        sexp_output_stream_t os64(&b64, 1024);
        os64.print_base64(l);
        // The base64 form breaks its lines at the column limit.
        std::stringstream lines(b64.str());
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 76u);
        }
        EXPECT_EQ(canonical(read_list("(" + b64.str() + ")", 1024)), "(" + t + ")");
    }
}

TEST(SexpInput, Positions)
{
    // The position counts characters read, from 0, including those of a coding region.
    sexp_memory_istream in(reinterpret_cast<const uint8_t *>("(#6162# x)"), 10);
    sexp_input_stream_t sis(&in, 4);
    EXPECT_EQ(sis.get_position(), -1);
    sis.get_char();
    EXPECT_EQ(sis.get_position(), 0);
    EXPECT_EQ(sis.get_next_char(), '(');
    sexp_list_t l;
    l.parse(sis);
    EXPECT_EQ(sis.get_position(), 10);
    EXPECT_EQ(sis.get_next_char(), -1);
    EXPECT_EQ(canonical(l), "(2:ab1:x)");
}
