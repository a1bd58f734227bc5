// The S-expression object model and writer: canonical, advanced and base64 forms, the encoder's
// region state, the depth bound and the accessors that key-file readers rely on.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sexp/sexp.h"

using namespace sexp;

namespace {

std::shared_ptr<sexp_string_t>
str(const std::string &s)
{
    return std::make_shared<sexp_string_t>(s);
}

std::shared_ptr<sexp_string_t>
hinted(const std::string &hint, const std::string &s)
{
    return std::make_shared<sexp_string_t>(sexp_simple_string_t(hint), sexp_simple_string_t(s));
}

template <typename... T>
std::shared_ptr<sexp_list_t>
list(T... elems)
{
    auto l = std::make_shared<sexp_list_t>();
    (l->push_back(elems), ...);
    return l;
}

std::string
canonical(const sexp_object_t &obj, std::size_t depth = 0)
{
    std::ostringstream   out;
    sexp_output_stream_t os(&out, depth);
    os.print_canonical(obj);
    return out.str();
}

std::string
advanced(const sexp_object_t &obj)
{
    std::ostringstream   out;
    sexp_output_stream_t os(&out);
    os.print_advanced(obj);
    return out.str();
}

// The what() of the sexp_exception_t that `body` throws; "" when it throws none.
template <typename F>
std::string
error_of(F body)
{
    try {
        body();
    } catch (const sexp_exception_t &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(SexpOutput, CanonicalForms)
{
    const std::string bin("\x00\x80\xff)", 4);
    struct Case {
        std::shared_ptr<sexp_object_t> obj;
        std::string                    expected;
    } cases[] = {
      {list(str("a"), str("bc")), "(1:a2:bc)"},
      {list(), "()"},
      {hinted("text/plain", "x"), "[10:text/plain]1:x"},
      {str(""), "0:"},
      {list(str("rsa"), list(str("n"), str(std::string("\x00\x80", 2)))),
       std::string("(3:rsa(1:n2:\x00\x80))", 16)},
      // Zero bytes, high bytes and delimiters inside data are written byte for byte.
      {str(bin), "4:" + bin},
      {list(list(list()), str(std::string(12, 'z'))), "((())12:zzzzzzzzzzzz)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(canonical(*c.obj), c.expected);
    }
}

TEST(SexpOutput, CanonicalDepthBound)
{
    auto deep = list(list(list(str("x"))));
    std::ostringstream   out;
    sexp_output_stream_t os(&out, 2);
    EXPECT_EQ(error_of([&] { os.print_canonical(*deep); }),
              "SEXP ERROR: Maximum allowed SEXP list depth (2) is exceeded");
    // The parentheses up to the one too deep are already written.
    EXPECT_EQ(out.str(), "(((");

    EXPECT_EQ(canonical(*list(list(str("x"))), 2), "((1:x))");

    // Without a maximum any depth prints.
    std::shared_ptr<sexp_object_t> obj = str("x");
    for (int i = 0; i < 200; i++) {
        obj = list(obj);
    }
    EXPECT_EQ(canonical(*obj, 0), std::string(200, '(') + "1:x" + std::string(200, ')'));
}

TEST(SexpOutput, AdvancedAtoms)
{
    struct Case {
        std::shared_ptr<sexp_object_t> obj;
        std::string                    expected;
    } cases[] = {
      {str("abc"), "abc"},
      {str("hello"), "hello"},
      {str("3abc"), "\"3abc\""},
      {str("a b"), "\"a b\""},
      {str(""), "\"\""},
      {str(std::string("\x00\x01", 2)), "#0001#"},
      {str(std::string("\x01\xab\xff\x7f", 4)), "#01ABFF7F#"},
      {str(std::string("\x00\x01\x02\x03\x04", 5)), "|AAECAwQ=|"},
      {str(std::string("a\nb")), "#610A62#"},
      {hinted("text/plain", "x"), "[text/plain]x"},
      {hinted("a b", "\x01"), "[\"a b\"]#01#"},
      {list(str("a"), str("b c"), list()), "(a \"b c\" ())"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(advanced(*c.obj), c.expected);
    }
}

TEST(SexpOutput, AdvancedLineBreaking)
{
    // A list wider than the rest of the line puts each further element on a line of its own,
    // indented by the nesting level.
    const std::string a30(30, 'a');
    EXPECT_EQ(advanced(*list(str(a30), str(a30), str(a30))),
              "(" + a30 + "\n " + a30 + "\n " + a30 + ")");
    EXPECT_EQ(advanced(*list(str("k"), list(str(a30), str(a30), str(a30)))),
              "(k\n (" + a30 + "\n  " + a30 + "\n  " + a30 + "))");

    // A token that would reach the column limit is quoted instead; a quoted string is wrapped
    // with a backslash line continuation two columns before the limit.
    const std::string a80(80, 'a');
    EXPECT_EQ(advanced(*str(a80)), "\"" + a80.substr(0, 72) + "\\\n" + a80.substr(72) + "\"");

    // Base64 digits break at the limit (the opening bar counts as a column).
    std::string d;
    for (int i = 0; i < 40; i++) {
        d += "////";
    }
    EXPECT_EQ(advanced(*str(std::string(120, '\xff'))),
              "|" + d.substr(0, 74) + "\n" + d.substr(74, 75) + "\n" + d.substr(149) + "|");
    // Inside a list the continuation lines of a region are indented.
    const std::string hex_out = advanced(*list(str("k"), list(str(std::string(3, '\xff')))));
    EXPECT_EQ(hex_out, "(k (#FFFFFF#))");
}

TEST(SexpOutput, AdvancedLengthEstimates)
{
    std::ostringstream   out;
    sexp_output_stream_t os(&out);
    struct Case {
        std::string bytes;
        std::size_t expected;
    } cases[] = {
      {"abc", 3},
      {"3abc", 6},
      {"a b", 5},
      {"", 2},
      {std::string("\x00\x01", 2), 6},
      {std::string("\x00\x01\x02\x03", 4), 10},
      {std::string("\x00\x01\x02\x03\x04", 5), 10},
      {std::string(7, '\x01'), 14},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sexp_simple_string_t(c.bytes).advanced_length(os), c.expected) << c.bytes.size();
    }
    EXPECT_EQ(hinted("mime", "abc")->advanced_length(os), 9u);
    EXPECT_EQ(list()->advanced_length(os), 2u);
    EXPECT_EQ(list(str("ab"), list(str("c")))->advanced_length(os), 7u);

    // Outside plain bytes no binary form can be estimated or printed.
    os.change_output_byte_size(6, sexp_output_stream_t::base64);
    EXPECT_EQ(sexp_simple_string_t(std::string("\x00\x01", 2)).advanced_length(os), 0u);
    EXPECT_EQ(error_of([&] { str(std::string("\x00\x01", 2))->print_advanced(os); }),
              "SEXP ERROR: Can't print in advanced mode with restricted output character set");
    EXPECT_EQ(error_of([&] { str(std::string(9, '\x01'))->print_advanced(os); }),
              "SEXP ERROR: Can't print in advanced mode with restricted output character set");
}

TEST(SexpOutput, EncoderRegions)
{
    std::ostringstream   out;
    sexp_output_stream_t os(&out);

    os.change_output_byte_size(6, sexp_output_stream_t::base64);
    os.var_put_char('a');
    EXPECT_EQ(out.str(), "Y");
    EXPECT_EQ(os.get_pending_bit_count(), 2u);
    os.flush();
    EXPECT_EQ(out.str(), "YQ==");
    EXPECT_EQ(os.get_region_count(), 4u);

    out.str("");
    os.change_output_byte_size(8, sexp_output_stream_t::base64);
    os.change_output_byte_size(6, sexp_output_stream_t::base64);
    os.var_put_char('a').var_put_char('b').var_put_char('c');
    EXPECT_EQ(os.get_pending_bit_count(), 0u);
    os.flush();
    EXPECT_EQ(out.str(), "YWJj");

    // Hexadecimal: two digits a byte, upper case.
    out.str("");
    os.change_output_byte_size(8, sexp_output_stream_t::advanced);
    os.change_output_byte_size(4, sexp_output_stream_t::advanced);
    os.var_put_char(0xAB).var_put_char(0x01);
    os.flush();
    EXPECT_EQ(out.str(), "AB01");

    // From a coding region only a change back to plain bytes is allowed, and it drops what
    // is pending.
    EXPECT_EQ(error_of([&] { os.change_output_byte_size(6, sexp_output_stream_t::base64); }),
              "SEXP ERROR: Illegal change of output byte size from 4 to 6");
    EXPECT_EQ(error_of([&] { os.change_output_byte_size(5, sexp_output_stream_t::base64); }),
              "SEXP ERROR: Illegal output base 5");
    os.change_output_byte_size(8, sexp_output_stream_t::base64);
    os.change_output_byte_size(6, sexp_output_stream_t::base64);
    os.var_put_char('a');
    ASSERT_EQ(os.get_pending_bit_count(), 2u);
    os.change_output_byte_size(8, sexp_output_stream_t::canonical);
    EXPECT_EQ(os.get_pending_bit_count(), 0u);
    out.str("");
    os.flush();
    EXPECT_EQ(out.str(), "");

    out.str("");
    os.print_decimal(18446744073709551615u);
    EXPECT_EQ(out.str(), "18446744073709551615");
}

TEST(SexpOutput, Base64TransportForm)
{
    std::ostringstream   out;
    sexp_output_stream_t os(&out);
    os.print_base64(*list(str("abc")));
    EXPECT_EQ(out.str(), "{KDM6YWJjKQ==}");
}

TEST(SexpObjects, Access)
{
    auto inner = list(str("n"));
    auto l = list(inner, str("1024"), hinted("x", "rsa"));

    EXPECT_EQ(l->sexp_list_at(5), nullptr);
    EXPECT_EQ(l->sexp_string_at(5), nullptr);
    EXPECT_EQ(l->sexp_simple_string_at(3), nullptr);
    EXPECT_EQ(l->sexp_string_at(0), nullptr);
    EXPECT_EQ(l->sexp_simple_string_at(0), nullptr);
    EXPECT_EQ(l->sexp_list_at(0), inner.get());
    EXPECT_EQ(l->sexp_list_at(1), nullptr);
    ASSERT_NE(l->sexp_simple_string_at(1), nullptr);
    EXPECT_EQ(l->sexp_simple_string_at(1)->as_string(), "1024");
    EXPECT_EQ(l->sexp_string_at(1)->as_unsigned(), 1024u);

    // A string answers none of the list accesses, a list none of the string ones.
    EXPECT_EQ(str("x")->sexp_list_at(0), nullptr);
    EXPECT_FALSE(str("x")->is_sexp_list());
    EXPECT_TRUE(str("x")->is_sexp_string());
    EXPECT_EQ(str("x")->sexp_list_view(), nullptr);
    EXPECT_EQ(l->sexp_string_view(), nullptr);
    EXPECT_TRUE(*l != "rsa");
    EXPECT_FALSE(*l == "rsa");
    EXPECT_EQ(l->as_unsigned(), UINT32_MAX);

    // Comparison looks at the data only, never the hint, and at every byte.
    EXPECT_TRUE(*l->sexp_string_at(2) == "rsa");
    EXPECT_FALSE(*l->sexp_string_at(2) != "rsa");
    sexp_string_t four(reinterpret_cast<const uint8_t *>("rsa\0"), 4);
    EXPECT_FALSE(four == "rsa");
    EXPECT_TRUE(four != "rsa");
    EXPECT_FALSE(*str("rs") == "rsa");
    EXPECT_FALSE(*str("rsb") == "rsa");
    EXPECT_TRUE(*str("") == "");
}

TEST(SexpObjects, AsUnsigned)
{
    struct Case {
        std::string data;
        uint32_t    expected;
    } cases[] = {
      {"1024", 1024},
      {"", UINT32_MAX},
      {"abc", 0},
      {"151089152", 151089152},
      {"12ab", 12},
      {" +7", 7},
      {"-1", UINT32_MAX},
      {"4294967295", 4294967295u},
      {std::string("5\0" "6", 3), 5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sexp_string_t(sexp_simple_string_t(c.data)).as_unsigned(), c.expected) << c.data;
    }
}

TEST(SexpObjects, SharedElements)
{
    std::weak_ptr<sexp_list_t> watch;
    std::shared_ptr<sexp_list_t> held;
    {
        auto parent = list(str("a"));
        held = std::make_shared<sexp_list_t>();
        parent->push_back(held);
        held->push_back(str("late"));
        watch = held;
        // Appending after the hand-over shows in the parent: the element is the same object.
        EXPECT_EQ(canonical(*parent), "(1:a(4:late))");
    }
    // The parent is gone; the caller's share keeps the sub-list.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(canonical(*held), "(4:late)");
    held.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(SexpErrors, Format)
{
    EXPECT_EQ(sexp_exception_t::format("SEXP", "unexpected end of file", sexp_exception_t::error, 12),
              "SEXP ERROR: unexpected end of file at position 12");
    EXPECT_EQ(sexp_exception_t::format("SEXP", "m", sexp_exception_t::warning, 0), "SEXP WARNING: m at position 0");
    EXPECT_EQ(sexp_exception_t::format("P", "m", sexp_exception_t::error, -1), "P ERROR: m");

    // Every conversion takes its argument as its own type.
    EXPECT_EQ(sexp_format_message("'%c' (0x%x)", 'q', 'q'), "'q' (0x71)");
    EXPECT_EQ(sexp_format_message("%d and %u", static_cast<std::size_t>(-1), 7), "-1 and 7");
    EXPECT_EQ(sexp_format_message("%zu", 1048577, 0), "1048577");
    EXPECT_EQ(sexp_format_message("\\%o... %%", 256, 0), "\\400... %");
    EXPECT_EQ(sexp_format_message(std::string(300, 'm').c_str(), 0, 0), std::string(255, 'm'));

    // Warnings are dropped while the switches are off; with verbosity on they are thrown.
    EXPECT_NO_THROW(sexp_error(sexp_exception_t::warning, "Simple string has zero length", 0, 0, 3));
    sexp_exception_t::set_verbosity(1);
    const std::string w = error_of([] { sexp_error(sexp_exception_t::warning, "Simple string has zero length", 0, 0, 3); });
    sexp_exception_t::set_verbosity(0);
    EXPECT_EQ(w, "SEXP WARNING: Simple string has zero length at position 3");
    // Interactive use prints a warning and goes on.
    sexp_exception_t::set_interactive(true);
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(sexp_error(sexp_exception_t::warning, "Hex string has length %d different than declared length %d", 3, 2, 9));
    const std::string printed = testing::internal::GetCapturedStdout();
    sexp_exception_t::set_interactive(false);
    EXPECT_EQ(printed, "\n*** SEXP WARNING: Hex string has length 3 different than declared length 2 at position 9 ***\n");
    try {
        sexp_error(sexp_exception_t::error, "x %d", 4, 0, 9);
        FAIL() << "no exception";
    } catch (const sexp_exception_t &e) {
        EXPECT_EQ(e.get_level(), sexp_exception_t::error);
        EXPECT_EQ(e.get_position(), 9);
        EXPECT_STREQ(e.what(), "SEXP ERROR: x 4 at position 9");
    }
}
