// A byte string of an S-expression atom. Atoms of a decrypted key section hold secret values, so
// the bytes live in scrubbed memory.
#ifndef QEL_SEXP_SEXP_SIMPLE_STRING_H
#define QEL_SEXP_SEXP_SIMPLE_STRING_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/crypto/mem.h"
#include "sexp/sexp-char-defs.h"

namespace sexp {

class sexp_output_stream_t;

class sexp_simple_string_t : public qel::secure_bytes, private sexp_char_defs_t {
  public:
    sexp_simple_string_t() = default;
    sexp_simple_string_t(const uint8_t *bytes, std::size_t len) : qel::secure_bytes(bytes, bytes + len) {}
    // The bytes of `text` up to its first NUL.
    explicit sexp_simple_string_t(const char *text)
        : sexp_simple_string_t(reinterpret_cast<const uint8_t *>(text), std::strlen(text))
    {
    }
    explicit sexp_simple_string_t(const std::string &text)
        : sexp_simple_string_t(reinterpret_cast<const uint8_t *>(text.data()), text.size())
    {
    }

    std::size_t length() const noexcept { return size(); }
    sexp_simple_string_t &append(int c)
    {
        push_back(static_cast<uint8_t>(c & 0xFF));
        return *this;
    }
    sexp_simple_string_t &append(const uint8_t *bytes, std::size_t len)
    {
        insert(end(), bytes, bytes + len);
        return *this;
    }
    // The bytes as text (for names such as algorithm and curve names; not for secret values).
    std::string as_string() const { return std::string(reinterpret_cast<const char *>(data()), size()); }

    // True unless the bytes equal those of the NUL-terminated `text`.
    bool operator!=(const char *text) const noexcept;
    bool operator==(const char *text) const noexcept { return !(*this != text); }

    sexp_output_stream_t &print_canonical_verbatim(sexp_output_stream_t &os) const;
    sexp_output_stream_t &print_advanced(sexp_output_stream_t &os) const;
    std::size_t           advanced_length(sexp_output_stream_t &os) const;
    sexp_output_stream_t &print_token(sexp_output_stream_t &os) const;
    sexp_output_stream_t &print_quoted(sexp_output_stream_t &os) const;
    sexp_output_stream_t &print_hexadecimal(sexp_output_stream_t &os) const;
    sexp_output_stream_t &print_base64(sexp_output_stream_t &os) const;

    // Which advanced form applies at the stream's current column.
    bool can_print_as_token(const sexp_output_stream_t &os) const noexcept;
    bool can_print_as_quoted() const noexcept;
};

} // namespace sexp

#endif
