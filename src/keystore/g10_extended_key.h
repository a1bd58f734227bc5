// A GnuPG key file read into memory: its key S-expression and its other fields.
#ifndef QEL_KEYSTORE_G10_EXTENDED_KEY_H
#define QEL_KEYSTORE_G10_EXTENDED_KEY_H

#include <cstddef>
#include <cstdint>

#include "sexp/sexp.h"

class gnupg_extended_private_key_t : public ext_key_format::extended_private_key_t {
  public:
    ~gnupg_extended_private_key_t() = default;

    // Reads one key file (bare S-expression or extended format) with lists nested at most
    // `depth` deep. A format error is logged, without any of the file's bytes, and answers
    // false; the record is then partly filled and to be discarded.
    bool parse(const uint8_t *r_bytes, std::size_t r_length, std::size_t depth);
    bool parse(const char *r_bytes, std::size_t r_length, std::size_t depth)
    {
        return parse(reinterpret_cast<const uint8_t *>(r_bytes), r_length, depth);
    }
};

#endif
