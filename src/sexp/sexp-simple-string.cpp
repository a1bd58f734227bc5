/*
 * Chooses and writes the printed form of one byte string. Canonical output is the decimal length,
 * a colon and the bytes, so "abc" becomes 3:abc and needs no escaping. Advanced output tries a
 * bare token, then a quoted string, then hexadecimal for up to four bytes and base64 beyond that.
 * advanced_length repeats these choices in the same order without writing, so the two must be
 * changed together.
 */
#include "sexp/sexp-simple-string.h"

#include "sexp/sexp-output-stream.h"

namespace sexp {

bool
sexp_simple_string_t::operator!=(const char *text) const noexcept
{
    const std::size_t len = std::strlen(text);
    // Data holding a NUL byte never equals a text, whose length ends at its first NUL. The length
    // test also keeps memcmp away from the data pointer of an empty string.
    return len != size() || (len > 0 && std::memcmp(data(), text, len) != 0);
}

sexp_output_stream_t &
sexp_simple_string_t::print_canonical_verbatim(sexp_output_stream_t &os) const
{
    os.print_decimal(size());
    os.var_put_char(':');
    for (uint8_t b : *this) {
        os.var_put_char(b);
    }
    return os;
}

bool
sexp_simple_string_t::can_print_as_token(const sexp_output_stream_t &os) const noexcept
{
    // An empty token would leave nothing in the output, and a leading digit would read as the
    // length prefix of a canonical string.
    if (empty() || is_dec_digit(front())) {
        return false;
    }
    // At column 70 of 75 a four-byte token fits, but a five-byte one (70 + 5 >= 75) does not.
    if (os.get_max_column() > 0 && size() + os.get_column() >= os.get_max_column()) {
        return false;
    }
    for (uint8_t b : *this) {
        if (!is_token_char(b)) {
            return false;
        }
    }
    return true;
}

bool
sexp_simple_string_t::can_print_as_quoted() const noexcept
{
    // Quotes, backslashes and control bytes are meant to fail here, as print_quoted escapes
    // nothing. Empty strings pass and print as "".
    for (uint8_t b : *this) {
        if (!is_token_char(b) && b != ' ') {
            return false;
        }
    }
    return true;
}

sexp_output_stream_t &
sexp_simple_string_t::print_token(sexp_output_stream_t &os) const
{
    for (uint8_t b : *this) {
        os.put_char(b);
    }
    return os;
}

sexp_output_stream_t &
sexp_simple_string_t::print_quoted(sexp_output_stream_t &os) const
{
    os.put_char('"');
    for (uint8_t b : *this) {
        const uint32_t mc = os.get_max_column();
        // Two columns are kept free for the backslash or closing quote: with a limit of 75 the
        // break comes at column 73. Backslash and newline form a continuation that is not part of
        // the string, and the column is reset by hand because put_char counts the newline too.
        if (mc > 0 && static_cast<int64_t>(os.get_column()) >= static_cast<int64_t>(mc) - 2) {
            os.put_char('\\');
            os.put_char('\n');
            os.reset_column();
        }
        os.put_char(b);
    }
    return os.put_char('"');
}

sexp_output_stream_t &
sexp_simple_string_t::print_hexadecimal(sexp_output_stream_t &os) const
{
    os.put_char('#');
    os.change_output_byte_size(4, sexp_output_stream_t::advanced);
    for (uint8_t b : *this) {
        os.var_put_char(b);
    }
    os.flush();
    os.change_output_byte_size(8, sexp_output_stream_t::advanced);
    return os.put_char('#');
}

sexp_output_stream_t &
sexp_simple_string_t::print_base64(sexp_output_stream_t &os) const
{
    os.var_put_char('|');
    os.change_output_byte_size(6, sexp_output_stream_t::advanced);
    for (uint8_t b : *this) {
        os.var_put_char(b);
    }
    // Has to run before the change back to 8 bits, which would discard the last digit's pending
    // bits.
    os.flush();
    os.change_output_byte_size(8, sexp_output_stream_t::advanced);
    return os.var_put_char('|');
}

sexp_output_stream_t &
sexp_simple_string_t::print_advanced(sexp_output_stream_t &os) const
{
    if (can_print_as_token(os)) {
        return print_token(os);
    }
    if (can_print_as_quoted()) {
        return print_quoted(os);
    }
    if (os.get_byte_size() != 8) {
        sexp_error(sexp_exception_t::error,
                   "Can't print in advanced mode with restricted output character set",
                   0,
                   0,
                   -1);
    }
    return size() <= 4 ? print_hexadecimal(os) : print_base64(os);
}

std::size_t
sexp_simple_string_t::advanced_length(sexp_output_stream_t &os) const
{
    if (can_print_as_token(os)) {
        return size();
    }
    if (can_print_as_quoted()) {
        return size() + 2;
    }
    if (os.get_byte_size() != 8) {
        return 0;
    }
    // Both forms add two delimiters: four bytes take 2 * 4 + 2 = 10 characters in hexadecimal, and
    // five take 4 * (7 / 3) + 2 = 10 in base64.
    return size() <= 4 ? 2 * size() + 2 : 4 * ((size() + 2) / 3) + 2;
}

} // namespace sexp
