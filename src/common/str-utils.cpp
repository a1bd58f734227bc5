/*
 * Answers yes-or-no questions about characters and strings, keeping no state between calls. Both
 * case-insensitive comparisons fold through ascii_lower, so bytes outside the ASCII letters must
 * match exactly. The scans stop at the first character that decides, and empty input passes the
 * blank and hex tests.
 */
#include "common/str-utils.h"

#include <cctype>

namespace qel {

namespace {
// ASCII folding only: the answer must not depend on the process locale.
inline char
ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool
is_blank_line(const char *line, std::size_t len)
{
    for (std::size_t i = 0; i < len; i++) {
        char c = line[i];
        if (c == '\0') {
            return true;
        }
        if (c != ' ' && c != '\t' && c != '\r') {
            return false;
        }
    }
    return true;
}

bool
str_case_eq(const char *s1, const char *s2)
{
    while (*s1 && *s2) {
        if (ascii_lower(*s1) != ascii_lower(*s2)) {
            return false;
        }
        s1++;
        s2++;
    }
    // Both strings must end together: "ab" against "abc" stops with 'c' left over and is unequal.
    return !*s1 && !*s2;
}

bool
str_case_eq(const std::string &s1, const std::string &s2)
{
    if (s1.size() != s2.size()) {
        return false;
    }
    for (std::size_t i = 0; i < s1.size(); i++) {
        if (ascii_lower(s1[i]) != ascii_lower(s2[i])) {
            return false;
        }
    }
    return true;
}

bool
is_hex(const std::string &s)
{
    std::size_t i = 0;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        i = 2;
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // above 0x7F can have.
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ' ' && c != '\t') {
            return false;
        }
    }
    return true;
}

bool
is_slash(char c)
{
    return c == '/' || c == '\\';
}

} // namespace qel
