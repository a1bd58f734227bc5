// The error record of the S-expression reader and writer, and the error function that raises it.
#ifndef QEL_SEXP_SEXP_ERROR_H
#define QEL_SEXP_SEXP_ERROR_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace sexp {

class sexp_exception_t : public std::exception {
  public:
    enum severity { error = 0, warning = 1 };

    // `message` is the formatted text: prefix, " ERROR: " or " WARNING: ", the message and,
    // for a position of 0 or more, " at position " and the position.
    sexp_exception_t(const std::string &error_message,
                     severity           error_level,
                     int                error_position,
                     const char *       prefix = "SEXP");
    ~sexp_exception_t() override = default;

    static std::string format(const std::string &prefix,
                              const std::string &message,
                              severity           level,
                              int                position);

    const char *what() const noexcept override { return message.c_str(); }
    severity    get_level() const noexcept { return level; }
    int         get_position() const noexcept { return position; }

    // Process-wide switches, both off: warnings are then dropped silently. With `verbosity`
    // set a warning is thrown like an error; with `interactive` set it is printed.
    static int  get_verbosity() noexcept { return verbosity; }
    static bool is_interactive() noexcept { return interactive; }
    static void set_verbosity(int v) noexcept { verbosity = v; }
    static void set_interactive(bool v) noexcept { interactive = v; }

  protected:
    int         position;
    severity    level;
    std::string message;

    static int  verbosity;
    static bool interactive;
};

// Formats `format` with up to two integer arguments (conversions %c %d %u %x %o %zu %%, each
// taking the next argument converted to its own type; the text is cut to 255 characters) and
// throws it with the prefix "SEXP" when `level` is an error or verbosity is on.
void sexp_error(sexp_exception_t::severity level,
                const char *               format,
                std::size_t                arg1,
                std::size_t                arg2,
                int                        position);

// The formatting step of sexp_error, shared with the extended key format.
std::string sexp_format_message(const char *format, std::size_t arg1, std::size_t arg2);

// The raising step of sexp_error with another prefix.
void sexp_raise(sexp_exception_t::severity level,
                const std::string &        message,
                int                        position,
                const char *               prefix);

} // namespace sexp

#endif
