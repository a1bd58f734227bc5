/*
 * Turns a message template and two integers into text, then throws, prints or drops it. sexp_error
 * formats first and passes the result to sexp_raise, which decides by severity and the two
 * process-wide switches what happens. An error leaves by exception, while a warning may return, so
 * code after a warning has to be ready to go on. The switches are plain statics without a lock.
 */
#include "sexp/sexp-error.h"

#include <cstdio>
#include <iostream>

namespace sexp {

int  sexp_exception_t::verbosity = 0;
bool sexp_exception_t::interactive = false;

sexp_exception_t::sexp_exception_t(const std::string &error_message,
                                   severity           error_level,
                                   int                error_position,
                                   const char *       prefix)
    : position(error_position), level(error_level),
      message(format(prefix, error_message, error_level, error_position))
{
}

std::string
sexp_exception_t::format(const std::string &prefix,
                         const std::string &message,
                         severity           level,
                         int                position)
{
    std::string r = prefix;
    r += level == error ? " ERROR: " : " WARNING: ";
    r += message;
    // Position 0 is the first byte and is printed; a negative position adds nothing.
    if (position >= 0) {
        r += " at position ";
        r += std::to_string(position);
    }
    return r;
}

// The messages are fixed texts with at most two conversions. Each conversion takes its argument
// converted to the type it prints, so that no argument is ever read as another type.
std::string
sexp_format_message(const char *format, std::size_t arg1, std::size_t arg2)
{
    static constexpr std::size_t limit = 255;
    std::string                  r;
    const std::size_t            args[2] = {arg1, arg2};
    std::size_t                  next = 0;
    // A conversion beyond the second argument prints 0 instead of reading past the array.
    auto take = [&]() -> std::size_t { return next < 2 ? args[next++] : 0; };
    char num[32];

    for (const char *p = format; *p && r.size() < limit; p++) {
        if (*p != '%') {
            r.push_back(*p);
            continue;
        }
        p++;
        bool size_mod = false;
        if (*p == 'z') {
            size_mod = true;
            p++;
        }
        // Cases that push their characters themselves use `continue`; those that fill `num` use
        // `break` to reach the append below the switch.
        switch (*p) {
        case '%':
            r.push_back('%');
            continue;
        case 'c':
            r.push_back(static_cast<char>(static_cast<unsigned char>(take())));
            continue;
        case 'd':
            if (size_mod) {
                std::snprintf(num, sizeof(num), "%zd", static_cast<std::ptrdiff_t>(take()));
            } else {
                // Narrowing to int shows an argument of 0xFFFFFFFF as -1.
                std::snprintf(num, sizeof(num), "%d", static_cast<int>(take()));
            }
            break;
        case 'u':
            if (size_mod) {
                std::snprintf(num, sizeof(num), "%zu", take());
            } else {
                std::snprintf(num, sizeof(num), "%u", static_cast<unsigned>(take()));
            }
            break;
        case 'x':
            if (size_mod) {
                std::snprintf(num, sizeof(num), "%zx", take());
            } else {
                std::snprintf(num, sizeof(num), "%x", static_cast<unsigned>(take()));
            }
            break;
        case 'o':
            std::snprintf(num, sizeof(num), "%o", static_cast<unsigned>(take()));
            break;
        case '\0':
            // A lone '%' at the end stays as it is.
            r.push_back('%');
            // Steps back so that the loop's p++ lands on the terminator again and ends the scan;
            // without it the scan would run past the end of the template.
            p--;
            continue;
        default:
            r.push_back('%');
            r.push_back(*p);
            continue;
        }
        r += num;
    }
    // The loop checks the size only before each step, so a number begun at 254 characters can pass
    // the limit: 254 + 3 digits gives 257, cut to 255.
    if (r.size() > limit) {
        r.resize(limit);
    }
    return r;
}

void
sexp_raise(sexp_exception_t::severity level, const std::string &message, int position, const char *prefix)
{
    // Verbosity is asked before interactive, so with both on a warning is thrown and not printed.
    if (level == sexp_exception_t::error || sexp_exception_t::get_verbosity() != 0) {
        throw sexp_exception_t(message, level, position, prefix);
    }
    if (sexp_exception_t::is_interactive()) {
        std::cout.flush();
        std::cout << std::endl
                  << "*** " << sexp_exception_t::format(prefix, message, level, position) << " ***"
                  << std::endl;
    }
}

void
sexp_error(sexp_exception_t::severity level,
           const char *               format,
           std::size_t                arg1,
           std::size_t                arg2,
           int                        position)
{
    sexp_raise(level, sexp_format_message(format, arg1, arg2), position, "SEXP");
}

} // namespace sexp
