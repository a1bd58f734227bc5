/*
 * Parses S-expression text by recursive descent with one character of lookahead, `next_char`. Raw
 * bytes come from the virtual read_char; get_char turns them into decoded characters according to
 * `byte_size`, and the scan methods look only at the decoded lookahead. scan_object picks list,
 * string or base64 wrapper and hands this stream to the new object's parse. Each scan method
 * expects its first character in the lookahead and leaves the character after its construct there.
 * Errors throw, so the stream can be left in mid-construct until set_input resets it.
 */
#include "sexp/sexp-input-stream.h"

namespace sexp {

sexp_input_stream_t::sexp_input_stream_t(std::istream *i, std::size_t max_depth)
    : sexp_depth_manager(max_depth)
{
    set_input(i, max_depth);
}

sexp_input_stream_t &
sexp_input_stream_t::set_input(std::istream *i, std::size_t max_depth)
{
    input = i;
    byte_size = 8;
    // A blank stands in for the lookahead, so that nothing is read here and the first
    // skip_white_space fetches the first byte.
    next_char = ' ';
    bits = 0;
    n_bits = 0;
    count = -1;
    reset_depth(max_depth);
    return *this;
}

sexp_input_stream_t &
sexp_input_stream_t::set_byte_size(uint32_t new_byte_size)
{
    // Changes how later bytes are decoded but leaves the lookahead as it is. Pending bits are
    // dropped because they belong to the region just left.
    byte_size = new_byte_size;
    n_bits = 0;
    bits = 0;
    return *this;
}

int
sexp_input_stream_t::read_char()
{
    // Counts the read that meets the end too, so an end-of-file error in an input of 5 bytes names
    // position 5.
    count++;
    const std::istream::int_type c = input->get();
    return c == std::istream::traits_type::eof() ? -1 : static_cast<int>(c);
}

sexp_input_stream_t &
sexp_input_stream_t::get_char()
{
    // The end is sticky: once reached, no further read takes place and a region still open is
    // given up.
    if (next_char == -1) {
        byte_size = 8;
        return *this;
    }
    for (;;) {
        const int c = next_char = read_char();
        if (c == -1) {
            return *this;
        }
        // The terminator stays in the lookahead as a raw character with `byte_size` back at 8;
        // this pair of states is how callers recognise the end of a region.
        if ((byte_size == 6 && (c == '|' || c == '}')) || (byte_size == 4 && c == '#')) {
            // Left-over bits matter only if one of them is set. In |YQ==| two digits give 12 bits,
            // 8 of them form 'a' and the other 4 are zero, so there is no warning.
            if (n_bits > 0 && (bits & ((1u << n_bits) - 1)) != 0) {
                sexp_error(sexp_exception_t::warning,
                           "%d-bit region ended with %d unused bits left-over",
                           byte_size,
                           n_bits,
                           count);
            }
            set_byte_size(8);
            return *this;
        }
        if (byte_size == 8) {
            return *this;
        }
        // Padding is skipped like white space and is not counted or checked.
        if (is_white_space(c) || (byte_size == 6 && c == '=')) {
            continue;
        }
        if (byte_size == 6 && is_base64_digit(c)) {
            // In |YWJj| 'Y' is 24 and 'W' is 22, so the buffer holds 24 * 64 + 22 = 1558 in 12
            // bits. The top 8 give 1558 >> 4 = 97, 'a', and the low 4 bits, 6, wait for the next
            // digit.
            bits = (bits << 6) | base64value(c);
        } else if (byte_size == 4 && is_hex_digit(c)) {
            bits = (bits << 4) | hexvalue(c);
        } else {
            sexp_error(sexp_exception_t::error,
                       "character '%c' found in %u-bit coding region",
                       static_cast<std::size_t>(c),
                       byte_size,
                       count);
        }
        n_bits += byte_size;
        if (n_bits >= 8) {
            next_char = static_cast<int>((bits >> (n_bits - 8)) & 0xFF);
            n_bits -= 8;
            // Only the pending bits matter; keep the buffer small.
            bits &= (1u << n_bits) - 1;
            return *this;
        }
    }
}

sexp_input_stream_t &
sexp_input_stream_t::skip_white_space()
{
    while (is_white_space(next_char)) {
        get_char();
    }
    return *this;
}

sexp_input_stream_t &
sexp_input_stream_t::skip_char(int c)
{
    // The check comes before the advance, and the advance decodes with the byte size in force at
    // that moment.
    if (next_char != c) {
        sexp_error(sexp_exception_t::error,
                   "character '%c' found where '%c' was expected",
                   static_cast<std::size_t>(next_char),
                   static_cast<std::size_t>(c),
                   count);
    }
    return get_char();
}

void
sexp_input_stream_t::open_list()
{
    skip_char('(');
    // Raised only after the parenthesis has matched; close_list lowers it again, so the two calls
    // have to be paired.
    increase_depth(count);
}

void
sexp_input_stream_t::close_list()
{
    skip_char(')');
    decrease_depth();
}

uint32_t
sexp_input_stream_t::scan_decimal_string()
{
    uint32_t value = 0;
    int      digits = 0;
    while (is_dec_digit(next_char)) {
        // Nine digits give at most 999999999, which fits 32 bits and can never equal the
        // UINT32_MAX that means "no length".
        if (digits == 9) {
            sexp_error(sexp_exception_t::error, "Decimal number is too long", 0, 0, count);
        }
        value = 10 * value + decvalue(next_char);
        digits++;
        get_char();
    }
    // "0" is a declared length of zero, unlike no digits at all.
    return digits ? value : UINT32_MAX;
}

void
sexp_input_stream_t::scan_verbatim_string(sexp_simple_string_t &ss, uint32_t length)
{
    skip_white_space();
    // Skipping the colon already loads the first data byte. A string without a length arrives as
    // UINT32_MAX and fails the check below.
    skip_char(':');
    // Checked before a single byte is taken, so that a crafted length cannot make the reader
    // allocate or loop for long.
    if (length > max_verbatim_length) {
        sexp_error(sexp_exception_t::error, "Too long verbatim string: %zu", length, 0, count);
    }
    for (uint32_t i = 0; i < length; i++) {
        // Tested before the append, since -1 is no byte. For "3:abc" the loop ends with the
        // character after 'c' in the lookahead.
        if (next_char == -1) {
            sexp_error(sexp_exception_t::error, "EOF while reading verbatim string", 0, 0, count);
        }
        ss.append(next_char);
        get_char();
    }
}

void
sexp_input_stream_t::scan_quoted_string(sexp_simple_string_t &ss, uint32_t length)
{
    skip_char('"');
    // The comparison includes equality so that the closing quote is still seen once all declared
    // characters are in: for 3"abc" the last pass runs with size 3. With UINT32_MAX the quote
    // alone ends the string.
    while (ss.size() <= length) {
        int c = next_char;
        if (c == -1) {
            sexp_error(sexp_exception_t::error, "unexpected end of file", 0, 0, count);
        }
        if (c == '"') {
            if (length == UINT32_MAX || ss.size() == length) {
                skip_char('"');
                return;
            }
            sexp_error(sexp_exception_t::error,
                       "Declared length was %d, but quoted string ended too early",
                       length,
                       0,
                       count);
        }
        if (c == '\\') {
            // Each escape below leaves its last character in the lookahead, and the get_char at
            // the end of the loop passes it.
            get_char();
            c = next_char;
            switch (c) {
            case 'b':
                ss.append('\b');
                break;
            case 't':
                ss.append('\t');
                break;
            case 'v':
                ss.append('\v');
                break;
            case 'n':
                ss.append('\n');
                break;
            case 'f':
                ss.append('\f');
                break;
            case 'r':
                ss.append('\r');
                break;
            case '"':
            case '\'':
            case '\\':
                ss.append(c);
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                // Exactly three octal digits are needed: \101 gives 1, then 8, then 65, which is
                // 'A'. \400 gives 256 and is refused as more than a byte.
                unsigned val = static_cast<unsigned>(c - '0');
                for (int k = 0; k < 2; k++) {
                    get_char();
                    if (next_char < '0' || next_char > '7') {
                        sexp_error(sexp_exception_t::error, "Octal character \\%o... too short", val, 0, count);
                    }
                    val = 8 * val + static_cast<unsigned>(next_char - '0');
                }
                if (val > 255) {
                    sexp_error(sexp_exception_t::error, "Octal character \\%o... too big", val, 0, count);
                }
                ss.append(static_cast<int>(val));
                break;
            }
            case 'x': {
                unsigned val = 0;
                // Exactly two digits are taken, so the value cannot pass 255: \x41 gives 4, then
                // 65.
                for (int k = 0; k < 2; k++) {
                    get_char();
                    if (!is_hex_digit(next_char)) {
                        sexp_error(sexp_exception_t::error, "Hex character \\x%x... too short", val, 0, count);
                    }
                    val = 16 * val + hexvalue(next_char);
                }
                ss.append(static_cast<int>(val));
                break;
            }
            case '\n':
            case '\r': {
                // A line continuation: the break (LF, CR, LF CR or CR LF) adds nothing.
                get_char();
                const int pair = c == '\n' ? '\r' : '\n';
                if (next_char != pair) {
                    // The lookahead already holds the next character of the string, so the
                    // get_char at the end of the loop has to be skipped or that character would be
                    // lost.
                    continue;
                }
                break;
            }
            default:
                sexp_error(sexp_exception_t::error,
                           "Unknown escape sequence \\%c",
                           static_cast<std::size_t>(c),
                           0,
                           count);
            }
        } else {
            ss.append(c);
        }
        get_char();
    }
    // Only a string longer than its declared length leaves the loop.
    sexp_error(sexp_exception_t::error,
               "Declared length was %d, but quoted string is longer",
               length,
               0,
               count);
}

void
sexp_input_stream_t::scan_region_string(sexp_simple_string_t &ss, uint32_t length, uint32_t size, int delimiter)
{
    // The size is set before the opening delimiter is skipped, because that skip already fetches
    // the first character of the region and has to decode it.
    set_byte_size(size);
    skip_char(delimiter);
    // Only the delimiter read as a raw character (byte size back at 8) ends the region; a
    // decoded byte of the same value is data.
    while (next_char != delimiter || byte_size != 8) {
        if (next_char == -1) {
            sexp_error(sexp_exception_t::error,
                       "character '%c' found where '%c' was expected",
                       static_cast<std::size_t>(-1),
                       static_cast<std::size_t>(delimiter),
                       count);
        }
        ss.append(next_char);
        get_char();
    }
    // Passes the closing delimiter, now at byte size 8, so what follows is read raw.
    get_char();
    // A wrong length is only a warning: unless it is thrown, the string keeps its decoded size,
    // not the declared one.
    if (length != UINT32_MAX && ss.size() != length) {
        sexp_error(sexp_exception_t::warning,
                   size == 4 ? "Hex string has length %d different than declared length %d"
                             : "Base64 string has length %d different than declared length %d",
                   ss.size(),
                   length,
                   count);
    }
}

void
sexp_input_stream_t::scan_hexadecimal_string(sexp_simple_string_t &ss, uint32_t length)
{
    scan_region_string(ss, length, 4, '#');
}

void
sexp_input_stream_t::scan_base64_string(sexp_simple_string_t &ss, uint32_t length)
{
    scan_region_string(ss, length, 6, '|');
}

sexp_simple_string_t
sexp_input_stream_t::scan_simple_string()
{
    sexp_simple_string_t ss;
    skip_white_space();
    // A digit cannot start a token because it starts a length, but it may follow: "a1" is a token,
    // "1a" is an error.
    if (is_token_char(next_char) && !is_dec_digit(next_char)) {
        while (is_token_char(next_char)) {
            ss.append(next_char);
            get_char();
        }
    } else {
        // The form's opening character has to follow the length directly; a blank between them
        // ends in the default case.
        const uint32_t length = is_dec_digit(next_char) ? scan_decimal_string() : UINT32_MAX;
        switch (next_char) {
        case '"':
            scan_quoted_string(ss, length);
            break;
        case '#':
            scan_hexadecimal_string(ss, length);
            break;
        case '|':
            scan_base64_string(ss, length);
            break;
        case ':':
            scan_verbatim_string(ss, length);
            break;
        case -1:
            sexp_error(sexp_exception_t::error, "unexpected end of file", 0, 0, count);
            break;
        default:
            // sexp_error throws here, so the second message is reached only for bytes that cannot
            // be shown as text.
            if (is_printable(next_char)) {
                sexp_error(sexp_exception_t::error,
                           "illegal character '%c' (0x%x)",
                           static_cast<std::size_t>(next_char),
                           static_cast<std::size_t>(next_char),
                           count);
            }
            sexp_error(sexp_exception_t::error,
                       "illegal character 0x%x",
                       static_cast<std::size_t>(next_char),
                       0,
                       count);
        }
    }
    // An empty string is accepted unless warnings are thrown.
    if (ss.empty()) {
        sexp_error(sexp_exception_t::warning, "Simple string has zero length", 0, 0, count);
    }
    return ss;
}

std::shared_ptr<sexp_object_t>
sexp_input_stream_t::scan_object()
{
    skip_white_space();
    // Inside a base64 region '{' opens no second wrapper and falls through to the string branch,
    // which rejects it.
    if (next_char == '{' && byte_size != 6) {
        // A base64-wrapped object: one object read from the decoded bytes.
        set_byte_size(6);
        // Replaces the brace in the lookahead with the first decoded byte, from which the
        // recursive call starts.
        get_char();
        std::shared_ptr<sexp_object_t> obj = scan_object();
        // By now get_char should have met the raw brace and gone back to byte size 8; any other
        // lookahead, such as further decoded data, is an error.
        skip_char('}');
        return obj;
    }
    if (next_char == '(') {
        auto list = std::make_shared<sexp_list_t>();
        list->parse(*this);
        return list;
    }
    auto str = std::make_shared<sexp_string_t>();
    str->parse(*this);
    return str;
}

} // namespace sexp
