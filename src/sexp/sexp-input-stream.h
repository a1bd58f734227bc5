// Reads S-expressions in every transport form: verbatim (length:bytes), tokens, quoted strings
// with escapes, #hexadecimal#, |base64|, {base64-wrapped objects} and [display hints]. Built for
// hostile input: nesting is bounded by the maximum depth, a verbatim length is checked before
// anything is read, and every failure is a sexp_exception_t.
#ifndef QEL_SEXP_SEXP_INPUT_STREAM_H
#define QEL_SEXP_SEXP_INPUT_STREAM_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>

#include "sexp/sexp-char-defs.h"
#include "sexp/sexp-depth-manager.h"
#include "sexp/sexp-object.h"

namespace sexp {

class sexp_input_stream_t : public sexp_char_defs_t, public sexp_depth_manager {
  public:
    // The longest verbatim string accepted.
    static constexpr uint32_t max_verbatim_length = 1048576;

    // `i` is not owned; `max_depth` 0 means no bound on list nesting (readers of untrusted
    // bytes always pass one).
    explicit sexp_input_stream_t(std::istream *i, std::size_t max_depth = 0);
    // The next raw byte (-1 at the end), counted in the position.
    virtual int read_char();
    virtual ~sexp_input_stream_t() = default;

    sexp_input_stream_t &set_input(std::istream *i, std::size_t max_depth = 0);
    sexp_input_stream_t &set_byte_size(uint32_t new_byte_size);
    uint32_t             get_byte_size() const noexcept { return byte_size; }

    // Advances the lookahead by one decoded character.
    sexp_input_stream_t &get_char();
    sexp_input_stream_t &skip_white_space();
    sexp_input_stream_t &skip_char(int c);

    int  get_next_char() const noexcept { return next_char; }
    void set_next_char(int c) noexcept { next_char = c; }
    int  get_position() const noexcept { return count; }

    std::shared_ptr<sexp_object_t> scan_object();
    sexp_simple_string_t           scan_simple_string();
    void     scan_verbatim_string(sexp_simple_string_t &ss, uint32_t length);
    void     scan_quoted_string(sexp_simple_string_t &ss, uint32_t length);
    void     scan_hexadecimal_string(sexp_simple_string_t &ss, uint32_t length);
    void     scan_base64_string(sexp_simple_string_t &ss, uint32_t length);
    // A declared length of up to 9 digits; 0xFFFFFFFF when none stands at the lookahead.
    uint32_t scan_decimal_string();

    void open_list();
    void close_list();

  protected:
    std::istream *input;
    uint32_t      byte_size; // 8, or 6 / 4 inside a base64 / hexadecimal region
    int           next_char; // lookahead: a byte value or -1 at the end
    uint32_t      bits;      // bit buffer of the region decoder
    uint32_t      n_bits;
    int           count; // position of the last character read, -1 before the first

  private:
    void scan_region_string(sexp_simple_string_t &ss, uint32_t length, uint32_t size, int delimiter);
};

} // namespace sexp

#endif
