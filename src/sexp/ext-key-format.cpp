/*
 * Reads a private key given either as a bare S-expression or as lines of "name: value" with the
 * S-expression in the field "key". scan tells the two forms apart by the first character and takes
 * the fields in turn, with scan_name reading each name up to its colon. While `in_value` is set,
 * read_char joins folded lines, so the loop for plain values and the S-expression parser both see
 * one unbroken value. The flag must therefore be off while names and comments are read.
 */
#include "sexp/ext-key-format.h"

#include <algorithm>

namespace ext_key_format {

namespace {

// Marks the characters allowed inside a field name: ASCII letters, digits and '-'. The first
// character is held to a stricter rule in scan_name, which wants a letter.
constexpr std::array<bool, 256>
make_namechar()
{
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; c++) {
        t[c] = true;
        t[c + 'a' - 'A'] = true;
    }
    for (int c = '0'; c <= '9'; c++) {
        t[c] = true;
    }
    t['-'] = true;
    return t;
}

// Changes only A to Z, whatever the locale: 'K' (75) becomes 107, which is 'k', and other bytes
// stay as they are.
int
ascii_lower(unsigned char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool
is_key_name(const std::string &name) noexcept
{
    return name.size() == 3 && ascii_lower(name[0]) == 'k' && ascii_lower(name[1]) == 'e' &&
           ascii_lower(name[2]) == 'y';
}

} // namespace

// constinit makes the compiler fill the table, so it is ready even for code that runs during
// static initialization.
constinit const std::array<bool, 256> ext_key_input_stream_t::namechar = make_namechar();

void
ext_key_error(sexp::sexp_exception_t::severity level,
              const char *                     format,
              std::size_t                      arg1,
              std::size_t                      arg2,
              int                              position)
{
    // scan and scan_name have no path for going on after an error; they count on a call at the
    // error level not returning.
    sexp::sexp_raise(level, sexp::sexp_format_message(format, arg1, arg2), position, "EXTENDED KEY FORMAT");
}

// Orders names without regard to ASCII case. "Created" and "CREATED" are equal, as neither is less
// than the other, and a name that begins another one comes before it.
bool
extended_private_key_t::ci_less::operator()(const std::string &a, const std::string &b) const noexcept
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; i++) {
        const int ca = ascii_lower(static_cast<unsigned char>(a[i]));
        const int cb = ascii_lower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

// Outside a value this is the plain read of the base class. Inside one, a line break followed by a
// blank or tab is dropped together with that one character: "ab", a break and " cd" read as
// "abcd", while a second blank would be kept as data.
int
ext_key_input_stream_t::read_char()
{
    int c = sexp::sexp_input_stream_t::read_char();
    if (!in_value || !is_newline_char(c)) {
        return c;
    }
    auto peek = [this]() -> int {
        const std::istream::int_type p = input->peek();
        return p == std::istream::traits_type::eof() ? -1 : static_cast<int>(p);
    };
    for (;;) {
        // A CR LF pair counts as one break. Characters taken directly from `input` bypass the base
        // class, so `count` is raised by hand to keep error positions right.
        if (c == '\r' && peek() == '\n') {
            input->get();
            c = '\n';
            count++;
        }
        if (peek() != ' ' && peek() != '\t') {
            // The break ends the value; the next line is not touched.
            return c;
        }
        input->get();
        count++;
        const int p = peek();
        if (is_newline_char(p)) {
            c = p;
            continue;
        }
        // A '#' here is data, not a comment: gpg-agent folds its lines anywhere, also right
        // before the '#' that opens or closes a hexadecimal string, and reads the line as value.
        input->get();
        count++;
        return p;
    }
}

// Gets the first character already read and takes the rest up to the colon, which is consumed but
// not returned. As lines are not joined here, a break inside a name is an error.
std::string
ext_key_input_stream_t::scan_name(int c)
{
    if (!is_alpha(c)) {
        if (is_printable(c)) {
            ext_key_error(sexp::sexp_exception_t::error,
                          "unexpected character '%c' (0x%x) found starting a name field",
                          static_cast<std::size_t>(c),
                          static_cast<std::size_t>(c),
                          count);
        }
        ext_key_error(sexp::sexp_exception_t::error,
                      "unexpected character '0x%x' found starting a name field",
                      static_cast<std::size_t>(c),
                      static_cast<std::size_t>(c),
                      count);
    }
    std::string name(1, static_cast<char>(c));
    for (;;) {
        const int d = read_char();
        if (d == ':') {
            return name;
        }
        if (is_newline_char(d)) {
            ext_key_error(sexp::sexp_exception_t::error, "unexpected end of line", 0, 0, count);
        }
        if (d == -1) {
            ext_key_error(sexp::sexp_exception_t::error, "unexpected end of file", 0, 0, count);
        }
        if (!is_namechar(d)) {
            if (is_printable(d)) {
                ext_key_error(sexp::sexp_exception_t::error,
                              "unexpected character '%c' (0x%x) found in a name field",
                              static_cast<std::size_t>(d),
                              static_cast<std::size_t>(d),
                              count);
            }
            ext_key_error(sexp::sexp_exception_t::error,
                          "unexpected character '0x%x' found in a name field",
                          static_cast<std::size_t>(d),
                          static_cast<std::size_t>(d),
                          count);
        }
        name.push_back(static_cast<char>(d));
    }
}

void
ext_key_input_stream_t::scan(extended_private_key_t &res)
{
    set_byte_size(8);
    int c = read_char();
    if (c == '(') {
        // A bare S-expression; whatever follows its closing parenthesis is not read.
        set_next_char(c);
        // The parenthesis was read only to tell the formats apart, so it is handed back for the
        // parser to start with.
        res.key.parse(*this);
        has_key = true;
    } else {
        // At the top of each round `c` is a character that has been read but not yet dealt with;
        // every branch must leave it so.
        while (c != -1) {
            // gpg-agent reads and keeps empty lines and comment lines between the fields.
            if (is_newline_char(c)) {
                c = read_char();
                continue;
            }
            if (c == '#') {
                do {
                    c = read_char();
                } while (c != -1 && !is_newline_char(c));
                continue;
            }
            const std::string name = scan_name(c);
            in_value = true;
            if (is_key_name(name)) {
                if (has_key) {
                    ext_key_error(sexp::sexp_exception_t::error, "'key' field must occur only once", 0, 0, count);
                }
                do {
                    c = read_char();
                } while (is_white_space(c));
                set_next_char(c);
                res.key.parse(*this);
                has_key = true;
                // Blanks may end the line of the key, as gpg-agent allows.
                c = get_next_char();
                while (c == ' ' || c == '\t') {
                    c = read_char();
                }
                // Something other than a blank or a break already belongs to what comes next, so
                // the loop takes it up as it is; reading on would lose it.
                if (c != -1 && !is_newline_char(c)) {
                    in_value = false;
                    continue;
                }
            } else {
                std::string value;
                do {
                    c = read_char();
                } while (is_white_space(c));
                while (c != -1 && !is_newline_char(c)) {
                    value.push_back(static_cast<char>(c));
                    c = read_char();
                }
                res.fields.emplace(name, std::move(value));
            }
            // `c` was the break that ended the value, or -1. The first character of the next line
            // is read before the joining of lines is switched off.
            c = read_char();
            in_value = false;
        }
    }
    // Input that is empty, or that has only other fields, ends here.
    if (!has_key) {
        ext_key_error(sexp::sexp_exception_t::error, "missing mandatory 'key' field", 0, 0, count);
    }
}

} // namespace ext_key_format
