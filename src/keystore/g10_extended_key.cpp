#include "keystore/g10_extended_key.h"

#include "lib/logging.h"

#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/keystore/key_store_g10"

bool
gnupg_extended_private_key_t::parse(const uint8_t *r_bytes, std::size_t r_length, std::size_t depth)
{
    if (!r_bytes && r_length) {
        QEL_LOG("no key file data");
        return false;
    }
    // The bytes are read in place: a decrypted section is never copied into a plain buffer.
    sexp::sexp_memory_istream is(r_bytes, r_length);
    try {
        ext_key_format::ext_key_input_stream_t eis(&is, depth);
        eis.scan(*this);
    } catch (const sexp::sexp_exception_t &e) {
        // The texts carry a position and at most the one character they name, never the
        // bytes around it.
        QEL_LOG("%s", e.what());
        return false;
    }
    return true;
}
