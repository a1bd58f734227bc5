/*
 * Two kinds of helper live here: thin wrappers over the C library's file and time calls, and small
 * routines that trim, check or lay out text for the command line. None of them keeps state between
 * calls, so they can be used in no particular order. Results come back by value, through a
 * reference, or by changing the caller's buffer in place.
 */
#include "fficli-utils.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file-utils.h"
#include "qel/qel.h"

bool
qel_file_exists(const char *path)
{
    struct stat st;
    return qel_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

FILE *
qel_fopen(const char *filename, const char *mode)
{
    return std::fopen(filename, mode);
}

int
qel_access(const char *path, int mode)
{
    return ::access(path, mode);
}

int64_t
qel_filemtime(const char *path)
{
    struct stat st;
    if (qel_stat(path, &st) != 0) {
        return 0;
    }
    return st.st_mtime;
}

time_t
qel_mktime(struct tm *tm)
{
    return std::mktime(tm);
}

void
qel_localtime(time_t t, struct tm &tm)
{
    localtime_r(&t, &tm);
}

time_t
qel_timeadd(time_t t1, time_t t2)
{
    return t1 + t2;
}

namespace qel {
namespace path {
bool
empty(const std::string &path)
{
    DIR *dir = qel_opendir(path.c_str());
    if (!dir) {
        return true;
    }
    // A single name settles the answer, so the directory is not read any further.
    bool res = qel_readdir_name(dir).empty();
    closedir(dir);
    return res;
}
} // namespace path

char *
strip_eol(char *s)
{
    std::size_t len = std::strlen(s);
    // Testing len first keeps the index valid when the text is empty or consists of line ends
    // alone.
    while (len && (s[len - 1] == '\r' || s[len - 1] == '\n')) {
        s[--len] = '\0';
    }
    return s;
}

bool
strip_eol(std::string &s)
{
    std::size_t len = s.size();
    while (len && (s[len - 1] == '\r' || s[len - 1] == '\n')) {
        len--;
    }
    if (len == s.size()) {
        return false;
    }
    s.resize(len);
    return true;
}

std::string
strip_hex(const std::string &s)
{
    std::size_t start = 0;
    // Two characters are enough for a prefix, so "0x" alone gives an empty result.
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        start = 2;
    }
    std::string res;
    for (std::size_t i = start; i < s.size(); i++) {
        if (s[i] != ' ' && s[i] != '\t') {
            res.push_back(s[i]);
        }
    }
    return res;
}

char *
lowercase(char *s)
{
    if (!s) {
        return s;
    }
    for (char *p = s; *p; p++) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = (char) (*p - 'A' + 'a');
        }
    }
    return s;
}

bool
str_to_int(const std::string &s, int &val)
{
    if (s.empty()) {
        return false;
    }
    long long acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        acc = acc * 10 + (c - '0');
        // Checking after each digit keeps acc far below the range of long long however long the
        // text is. "2147483648" fails at its last digit, and val keeps its old value on failure.
        if (acc > INT_MAX) {
            return false;
        }
    }
    val = (int) acc;
    return true;
}

std::string
printed_alg(const std::string &alg)
{
    if (alg == "EDDSA") {
        return "EdDSA";
    }
    if (alg == "ELGAMAL") {
        return "ElGamal";
    }
    return alg;
}
} // namespace qel

void
cli_error_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void
cli_usage_line(
  std::string &out, size_t indent, const char *option, const char *help, size_t column)
{
    // Text already in out must not count towards the column.
    size_t start = out.size();
    out.append(indent, ' ');
    out += option;
    size_t width = out.size() - start;
    // An indent of 2 and a 6-character option make a width of 8, so column 20 takes 12 more
    // spaces.
    out.append(width < column ? column - width : 1, ' ');
    out += help;
    out += '\n';
}

void
cli_wipe_text(char *text)
{
    if (text) {
        qel_buffer_clear(text, std::strlen(text));
    }
}
