// Writes S-expressions in canonical form (length-prefixed strings, the form of key files), as a
// base64-wrapped {canonical} transport form, or in the advanced (readable) form.
#ifndef QEL_SEXP_SEXP_OUTPUT_STREAM_H
#define QEL_SEXP_SEXP_OUTPUT_STREAM_H

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "sexp/sexp-depth-manager.h"
#include "sexp/sexp-object.h"

namespace sexp {

class sexp_output_stream_t : public sexp_depth_manager {
  public:
    enum sexp_print_mode { canonical = 1, base64 = 2, advanced = 3 };
    static constexpr uint32_t default_line_length = 75;

    // `o` is not owned; `max_depth` 0 means no bound on list nesting.
    explicit sexp_output_stream_t(std::ostream *o, std::size_t max_depth = 0);
    sexp_output_stream_t &set_output(std::ostream *o, std::size_t max_depth = 0);

    // One byte unchanged: no encoding, no line break.
    sexp_output_stream_t &put_char(int c);
    // One byte through the current output byte size (8, 6 base64 or 4 hexadecimal).
    sexp_output_stream_t &var_put_char(int c);
    // Ends a base64 or hexadecimal region: the pending bits, then '=' padding in base64.
    sexp_output_stream_t &flush();
    sexp_output_stream_t &print_decimal(uint64_t n);
    sexp_output_stream_t &change_output_byte_size(int new_byte_size, sexp_print_mode new_mode);
    // A line break (with indentation in advanced mode) in the base64 and advanced modes only.
    sexp_output_stream_t &new_line(sexp_print_mode mode);

    sexp_output_stream_t &print_canonical(const sexp_object_t &obj) { return obj.print_canonical(*this); }
    sexp_output_stream_t &print_advanced(const sexp_object_t &obj);
    // '{', the base64 of the canonical form, '}'.
    sexp_output_stream_t &print_base64(const sexp_object_t &obj);

    uint32_t        get_byte_size() const noexcept { return byte_size; }
    uint32_t        get_column() const noexcept { return column; }
    sexp_output_stream_t &reset_column() noexcept
    {
        column = 0;
        return *this;
    }
    uint32_t              get_max_column() const noexcept { return max_column; }
    sexp_output_stream_t &set_max_column(uint32_t mc) noexcept
    {
        max_column = mc;
        return *this;
    }
    uint32_t              get_indent() const noexcept { return indent; }
    sexp_output_stream_t &inc_indent() noexcept
    {
        indent++;
        return *this;
    }
    sexp_output_stream_t &dec_indent() noexcept
    {
        indent--;
        return *this;
    }
    sexp_print_mode get_mode() const noexcept { return mode; }
    uint32_t        get_region_count() const noexcept { return base64_count; }
    uint32_t        get_pending_bit_count() const noexcept { return n_bits; }

  protected:
    std::ostream *  output;
    uint32_t        base64_count; // characters written since the last byte-size change
    uint32_t        byte_size;    // bits per output character: 8, 6 or 4
    uint32_t        bits;         // pending bits
    uint32_t        n_bits;       // how many low bits of `bits` are pending
    sexp_print_mode mode;
    uint32_t        column;
    uint32_t        max_column; // 0: no column limit
    uint32_t        indent;

  private:
    void write_indentation();
    bool line_break_due(int c) const noexcept;
};

} // namespace sexp

#endif
