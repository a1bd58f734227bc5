// GnuPG's extended private-key format: lines "Name: value" (a value may go on over lines that
// start with a space), one of which, "Key:", holds the key's S-expression. A file that starts
// with '(' is a bare S-expression.
#ifndef QEL_SEXP_EXT_KEY_FORMAT_H
#define QEL_SEXP_EXT_KEY_FORMAT_H

#include <array>
#include <cstddef>
#include <map>
#include <string>

#include "sexp/sexp-error.h"
#include "sexp/sexp-input-stream.h"
#include "sexp/sexp-object.h"

namespace ext_key_format {

// The error function of this format: as sexp::sexp_error, with the prefix "EXTENDED KEY FORMAT".
void ext_key_error(sexp::sexp_exception_t::severity level,
                   const char *                     format,
                   std::size_t                      arg1,
                   std::size_t                      arg2,
                   int                              position);

class extended_private_key_t {
  public:
    // Orders names by their bytes with ASCII letters in lower case; a prefix comes first.
    class ci_less {
      public:
        bool operator()(const std::string &a, const std::string &b) const noexcept;
    };
    using fields_map_t = std::multimap<std::string, std::string, ci_less>;

    sexp::sexp_list_t key;
    fields_map_t      fields;
};

class ext_key_input_stream_t : public sexp::sexp_input_stream_t {
  public:
    static const std::array<bool, 256> namechar;

    explicit ext_key_input_stream_t(std::istream *i, std::size_t max_depth = 0)
        : sexp::sexp_input_stream_t(i, max_depth)
    {
    }
    // The next byte with continuation lines folded while a value is read.
    int read_char() override;
    ~ext_key_input_stream_t() override = default;

    // Reads the key and the fields into `res`.
    void scan(extended_private_key_t &res);

    // The name starting with `c`, up to its colon.
    std::string scan_name(int c);

  private:
    bool in_value = false;
    bool has_key = false;

    static bool is_newline_char(int c) noexcept { return c == '\r' || c == '\n'; }
    static bool is_namechar(int c) noexcept { return c >= 0 && c < 256 && namechar[c]; }
};

} // namespace ext_key_format

#endif
