// Key handles for the C interface: finding a handle's keys again in their stores and completing
// a missing public or secret half.
#ifndef QEL_LIB_FFI_KEY_H
#define QEL_LIB_FFI_KEY_H

#include "lib/ffi-types.h"
#include "lib/id_str_pair.h"
#include "lib/key.h"

// Drops each half that its store no longer holds at that address, found by the handle's
// fingerprint without following the held pointer. QEL_ERROR_KEY_NOT_FOUND (with a log line) when
// neither half is left; a transient handle is taken as it is.
qel_result_t ffi_key_handle_check(qel_key_handle_st *handle);

// The handle's public half, asked of the key provider (which may call the application key
// callback) when only the secret half is held; null when there is none.
qel::Key *get_key_require_public(qel_key_handle_st *handle);
// The mirror image: the secret half, completed from the public one.
qel::Key *get_key_require_secret(qel_key_handle_st *handle);
// The public half when there is one, else the secret half.
qel::Key *get_key_prefer_public(qel_key_handle_st *handle);

// Usage names and their key-flag bits: "sign", "certify", "encrypt", "authenticate".
const id_str_pair *ffi_key_usage_map();
// Checks the handle and gives its key (public half first); null with the code to answer in `res`.
qel::Key *ffi_handle_key(qel_key_handle_st *handle, qel_result_t &res);

// Runs `work` on the handle's key (public half first) for the exported function `func`: the
// handle and the output must not be null, the handle is checked, and the work is guarded, its
// report named after `func`.
template <typename Out, typename Work>
qel_result_t
with_handle_key(qel_key_handle_st *handle, Out *out, const char *func, Work work)
{
    if (!handle || !out) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = ffi_handle_key(handle, res);
        if (!key) {
            return res;
        }
        return work(key);
    }
    FFI_GUARD_AS(func)
}

#endif
