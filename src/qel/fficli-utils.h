// File, text and time helpers that only the programs use.
#ifndef QEL_CLI_FFICLI_UTILS_H
#define QEL_CLI_FFICLI_UTILS_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// stat succeeds and the path names a regular file.
bool    qel_file_exists(const char *path);
FILE *  qel_fopen(const char *filename, const char *mode);
int     qel_access(const char *path, int mode);
// Modification time in seconds since 1970; 0 when the path cannot be examined.
int64_t qel_filemtime(const char *path);
time_t  qel_mktime(struct tm *tm);
void    qel_localtime(time_t t, struct tm &tm);
time_t  qel_timeadd(time_t t1, time_t t2);
// One message of the programs on standard error: the formatted text and a line end.
void cli_error_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Overwrites a text (a password on the command line, say) with zeros; null stays null.
void cli_wipe_text(char *text);
// Appends one line of a program's usage: `indent` spaces and the option, then the help text from
// column `column` on (a single space after an option that reaches it) and a line end.
void cli_usage_line(
  std::string &out, size_t indent, const char *option, const char *help, size_t column);
// One line of a program's usage: the indent of its option, the option and its help text.
struct cli_usage_entry {
    size_t      indent;
    const char *option;
    const char *help;
};
// Appends every line of `entries`, each laid out as cli_usage_line does.
template <size_t N>
void
cli_usage_lines(std::string &out, const cli_usage_entry (&entries)[N], size_t column)
{
    for (const auto &e : entries) {
        cli_usage_line(out, e.indent, e.option, e.help, column);
    }
}

namespace qel {
namespace path {
// The directory cannot be opened or holds nothing but "." and "..".
bool empty(const std::string &path);
} // namespace path

// Removes every trailing CR and LF in place.
char *strip_eol(char *s);
// The same; true when something was removed.
bool strip_eol(std::string &s);
// Drops a "0x"/"0X" prefix and every space and tab; validates nothing.
std::string strip_hex(const std::string &s);
// ASCII lower case in place; null stays null.
char *lowercase(char *s);
// Only ASCII digits, not empty, and within a signed 32-bit int.
bool str_to_int(const std::string &s, int &val);
// A public key algorithm's name as the listings print it: "EDDSA" as "EdDSA", "ELGAMAL" as
// "ElGamal", any other as it is.
std::string printed_alg(const std::string &alg);
} // namespace qel

#endif
