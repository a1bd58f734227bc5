#include "common/str-utils.h"

#include <cctype>

namespace qel {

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
        if (std::tolower(static_cast<unsigned char>(*s1)) !=
            std::tolower(static_cast<unsigned char>(*s2))) {
            return false;
        }
        s1++;
        s2++;
    }
    return !*s1 && !*s2;
}

bool
str_case_eq(const std::string &s1, const std::string &s2)
{
    if (s1.size() != s2.size()) {
        return false;
    }
    for (std::size_t i = 0; i < s1.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(s1[i])) !=
            std::tolower(static_cast<unsigned char>(s2[i]))) {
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
