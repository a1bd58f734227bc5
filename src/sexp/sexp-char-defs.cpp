/*
 * Builds the reader's lookup tables at compile time and tests the other classes by plain range
 * checks. The base64 values and the base64 class are filled from the same alphabet, so membership
 * and value cannot drift apart. Because 0 is also the value of a real digit, a caller has to test
 * the class before it uses a value.
 */
#include "sexp/sexp-char-defs.h"

namespace sexp {

namespace {

constexpr const char base64_alphabet[] =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::array<uint8_t, 3>, 256>
make_values()
{
    std::array<std::array<uint8_t, 3>, 256> v{};
    for (int c = '0'; c <= '9'; c++) {
        v[c][0] = static_cast<uint8_t>(c - '0');
        v[c][1] = static_cast<uint8_t>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; c++) {
        v[c][1] = static_cast<uint8_t>(c - 'A' + 10);
        // 'B' is 66 and 66 + 97 - 65 = 98 is 'b', so both cases give 11.
        v[c + 'a' - 'A'][1] = static_cast<uint8_t>(c - 'A' + 10);
    }
    for (int i = 0; i < 64; i++) {
        // The value is the place in the alphabet: 'a' follows the 26 capitals and gets 26, '/'
        // gets 63.
        v[static_cast<uint8_t>(base64_alphabet[i])][2] = static_cast<uint8_t>(i);
    }
    return v;
}

constexpr std::array<bool, 256>
make_base64digit()
{
    std::array<bool, 256> t{};
    for (int i = 0; i < 64; i++) {
        t[static_cast<uint8_t>(base64_alphabet[i])] = true;
    }
    return t;
}

constexpr std::array<bool, 256>
make_tokenchar()
{
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; c++) {
        t[c] = true;
        t[c + 'a' - 'A'] = true;
    }
    for (int c = '0'; c <= '9'; c++) {
        t[c] = true;
    }
    // '=' is a token character but no base64 digit.
    for (char c : {'-', '.', '/', '_', ':', '*', '+', '='}) {
        t[static_cast<uint8_t>(c)] = true;
    }
    return t;
}

} // namespace

// constinit makes the tables ready before any dynamic initialisation runs.
constinit const std::array<std::array<uint8_t, 3>, 256> sexp_char_defs_t::values = make_values();
constinit const std::array<bool, 256> sexp_char_defs_t::base64digit = make_base64digit();
constinit const std::array<bool, 256> sexp_char_defs_t::tokenchar = make_tokenchar();

// The classes of the "C" locale, fixed here so that they never depend on the process locale.
bool
sexp_char_defs_t::is_white_space(int c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool
sexp_char_defs_t::is_dec_digit(int c) noexcept
{
    return c >= '0' && c <= '9';
}

bool
sexp_char_defs_t::is_hex_digit(int c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool
sexp_char_defs_t::is_alpha(int c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace sexp
