// Shared by the exported readers of signature handles and of verification results: the argument
// checks and the guard around work on the handle's signature packet, and texts handed to the
// caller.
#ifndef QEL_LIB_FFI_SIGNATURE_ACCESS_H
#define QEL_LIB_FFI_SIGNATURE_ACCESS_H

#include <cstddef>
#include <cstdint>

#include "lib/ffi-signature.h"
#include "lib/id_str_pair.h"

// Runs `work` on the handle's signature for the exported function `func`: the handle and the
// output must not be null, the handle must hold a signature, and the work is guarded, its report
// named after `func`.
template <typename Out, typename Work>
qel_result_t
with_signature(qel_signature_handle_st *handle, Out *out, const char *func, Work work)
{
    if (!handle || !out) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        return work(*handle->sig);
    }
    FFI_GUARD_AS(func)
}

// A new malloc'd copy of `len` bytes of text and a NUL into *out.
qel_result_t ffi_sig_text_out(const char *text, size_t len, char **out);
// The name of `id` in `table` as new text; an id the table lacks is refused.
qel_result_t ffi_sig_name_out(const id_str_pair table[], int id, char **out);
// Upper-case hex of the bytes into *out; null and QEL_ERROR_UNKNOWN when it cannot be encoded.
qel_result_t ffi_sig_hex_out(const uint8_t *data, size_t len, char **out);

#endif
