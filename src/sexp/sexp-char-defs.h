// Character classes of S-expression text. Only bytes below 128 belong to a class.
#ifndef QEL_SEXP_SEXP_CHAR_DEFS_H
#define QEL_SEXP_SEXP_CHAR_DEFS_H

#include <array>
#include <cstdint>

namespace sexp {

class sexp_char_defs_t {
  public:
    // Per byte: decimal value, hexadecimal value, base64 value (0 outside each class).
    static const std::array<std::array<uint8_t, 3>, 256> values;
    static const std::array<bool, 256>                   base64digit;
    static const std::array<bool, 256>                   tokenchar;

    // Each takes a byte value or -1 (end of input), which is in no class.
    static bool is_white_space(int c) noexcept;
    static bool is_dec_digit(int c) noexcept;
    static bool is_hex_digit(int c) noexcept;
    static bool is_alpha(int c) noexcept;
    static bool is_base64_digit(int c) noexcept { return c >= 0 && c < 256 && base64digit[c]; }
    static bool is_token_char(int c) noexcept { return c >= 0 && c < 256 && tokenchar[c]; }
    // Printable for error messages: 0x20 to 0x7E.
    static bool is_printable(int c) noexcept { return c >= 0x20 && c <= 0x7E; }

    static uint8_t decvalue(int c) noexcept { return c >= 0 && c < 256 ? values[c][0] : 0; }
    static uint8_t hexvalue(int c) noexcept { return c >= 0 && c < 256 ? values[c][1] : 0; }
    static uint8_t base64value(int c) noexcept { return c >= 0 && c < 256 ? values[c][2] : 0; }
};

} // namespace sexp

#endif
