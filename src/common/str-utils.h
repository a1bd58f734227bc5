// Small string tests shared by the library and the programs.
#ifndef QEL_COMMON_STR_UTILS_H
#define QEL_COMMON_STR_UTILS_H

#include <cstddef>
#include <string>

namespace qel {
// Up to `len` characters of space, tab or CR (a NUL ends the line early) count as blank.
bool is_blank_line(const char *line, std::size_t len);
bool str_case_eq(const char *s1, const char *s2);
bool str_case_eq(const std::string &s1, const std::string &s2);
// Hex digits, spaces and tabs, after an optional "0x"/"0X" prefix.
bool is_hex(const std::string &s);
bool is_slash(char c);
} // namespace qel

#endif
