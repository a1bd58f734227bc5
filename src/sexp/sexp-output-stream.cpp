/*
 * Turns bytes into output characters of 8, 6 or 4 bits while tracking the column for line breaks.
 * Bytes given to var_put_char collect in a small bit buffer and leave it as raw characters, base64
 * digits or hexadecimal digits, whereas put_char goes around that buffer. An encoded region is
 * opened by change_output_byte_size, filled, ended by flush, and closed by changing back to 8.
 * Depth, indentation and column are shared with the objects being printed, which call back into
 * the stream.
 */
#include "sexp/sexp-output-stream.h"

#include <string>

namespace sexp {

namespace {
constexpr const char base64_digits[] =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char hex_digits[] = "0123456789ABCDEF";
} // namespace

sexp_output_stream_t::sexp_output_stream_t(std::ostream *o, std::size_t max_depth)
    : sexp_depth_manager(max_depth)
{
    set_output(o, max_depth);
}

sexp_output_stream_t &
sexp_output_stream_t::set_output(std::ostream *o, std::size_t max_depth)
{
    output = o;
    base64_count = 0;
    byte_size = 8;
    bits = 0;
    n_bits = 0;
    mode = canonical;
    column = 0;
    max_column = default_line_length;
    indent = 0;
    reset_depth(max_depth);
    return *this;
}

sexp_output_stream_t &
sexp_output_stream_t::put_char(int c)
{
    output->put(static_cast<char>(c));
    column++;
    return *this;
}

void
sexp_output_stream_t::write_indentation()
{
    // The second condition caps the indentation at about a quarter of the line: with a limit of
    // 75, at most 19 spaces (4 * 18 = 72 is still below it). Without a limit there is no
    // indentation.
    for (uint32_t i = 0; i < indent && 4 * static_cast<uint64_t>(i) < max_column; i++) {
        put_char(' ');
    }
}

bool
sexp_output_stream_t::line_break_due(int c) const noexcept
{
    // In 8-bit output a break may come only before a region delimiter, because a newline among
    // other raw bytes would change the data. Between base64 or hexadecimal digits it may fall
    // anywhere.
    return (byte_size == 4 || byte_size == 6 || c == '{' || c == '|' || c == '}' || c == '#') &&
           max_column > 0 && column >= max_column && (mode == base64 || mode == advanced);
}

sexp_output_stream_t &
sexp_output_stream_t::var_put_char(int c)
{
    c &= 0xFF;
    // Pending bits are the low n_bits; used bits above them are masked off on output. In base64,
    // byte 0x41 prints its top six bits, 010000, as 'Q' and leaves 01 pending.
    bits = (bits << 8) | static_cast<uint32_t>(c);
    n_bits += 8;
    while (n_bits >= byte_size) {
        if (line_break_due(c)) {
            output->put('\n');
            column = 0;
            if (mode == advanced) {
                write_indentation();
            }
        }
        switch (byte_size) {
        case 6:
            put_char(base64_digits[(bits >> (n_bits - 6)) & 0x3F]);
            break;
        case 4:
            put_char(hex_digits[(bits >> (n_bits - 4)) & 0x0F]);
            break;
        default:
            put_char(static_cast<int>(bits & 0xFF));
            break;
        }
        n_bits -= byte_size;
        base64_count++;
    }
    return *this;
}

sexp_output_stream_t &
sexp_output_stream_t::flush()
{
    // Leftover bits are shifted up to fill a six-bit group: the 01 left from 0x41 becomes 010000,
    // another 'Q', and padding to a multiple of four gives "QQ==". Hexadecimal leaves none, as a
    // byte is exactly two digits.
    if (n_bits > 0) {
        put_char(base64_digits[(bits << (6 - n_bits)) & 0x3F]);
        n_bits = 0;
        base64_count++;
    }
    if (byte_size == 6) {
        while ((base64_count & 3) != 0) {
            if (line_break_due('=')) {
                output->put('\n');
                column = 0;
                if (mode == advanced) {
                    write_indentation();
                }
            }
            put_char('=');
            base64_count++;
        }
    }
    return *this;
}

sexp_output_stream_t &
sexp_output_stream_t::print_decimal(uint64_t n)
{
    for (char c : std::to_string(n)) {
        var_put_char(c);
    }
    return *this;
}

sexp_output_stream_t &
sexp_output_stream_t::change_output_byte_size(int new_byte_size, sexp_print_mode new_mode)
{
    if (new_byte_size != 4 && new_byte_size != 6 && new_byte_size != 8) {
        sexp_error(sexp_exception_t::error, "Illegal output base %d", static_cast<std::size_t>(new_byte_size), 0, -1);
    }
    // Encodings change only by way of 8, so 6 to 4, or 6 to 6 again, is refused. The reset below
    // drops pending bits, which is why flush() must come first.
    if (new_byte_size != 8 && byte_size != 8) {
        sexp_error(sexp_exception_t::error,
                   "Illegal change of output byte size from %d to %d",
                   byte_size,
                   static_cast<std::size_t>(new_byte_size),
                   -1);
    }
    byte_size = static_cast<uint32_t>(new_byte_size);
    bits = 0;
    n_bits = 0;
    base64_count = 0;
    mode = new_mode;
    return *this;
}

sexp_output_stream_t &
sexp_output_stream_t::new_line(sexp_print_mode m)
{
    if (m != advanced && m != base64) {
        return *this;
    }
    output->put('\n');
    column = 0;
    if (m == advanced) {
        write_indentation();
    }
    return *this;
}

sexp_output_stream_t &
sexp_output_stream_t::print_advanced(const sexp_object_t &obj)
{
    change_output_byte_size(8, advanced);
    return obj.print_advanced(*this);
}

sexp_output_stream_t &
sexp_output_stream_t::print_base64(const sexp_object_t &obj)
{
    change_output_byte_size(8, base64);
    var_put_char('{');
    // The braces are written at 8 bits, outside the encoded region; only the canonical form
    // between them becomes base64.
    change_output_byte_size(6, base64);
    obj.print_canonical(*this);
    flush();
    change_output_byte_size(8, base64);
    var_put_char('}');
    return *this;
}

} // namespace sexp
