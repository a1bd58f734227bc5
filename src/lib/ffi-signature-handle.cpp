// Making and destroying signature handles: exported functions.
#include <new>

#include "lib/ffi-signature.h"
#include "lib/logging.h"

// Creates the handles through which callers reach a key's signature, and frees signature and
// subpacket handles; both destroyers accept a null handle, since deleting null does nothing.
qel_result_t
qel_key_return_signature(qel_ffi_st *              ffi,
                         qel::Key *                key,
                         qel::Signature *          sig,
                         qel_signature_handle_st **out)
{
    auto *handle = new (std::nothrow) qel_signature_handle_st();
    if (!handle) {
        QEL_LOG_FD(ffi ? ffi->log() : stderr, "%s", "bad_alloc");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    handle->ffi = ffi;
    handle->key = key;
    handle->sig = sig;
    *out = handle;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_signature_handle_destroy(qel_signature_handle_t handle)
{
    // A signature borrowed from a key stays with that key; only one marked own_sig is deleted
    // along with its handle.
    if (handle && handle->own_sig) {
        delete handle->sig;
    }
    delete handle;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_signature_subpacket_destroy(qel_signature_subpacket_t subpacket)
{
    delete subpacket;
    return QEL_SUCCESS;
}
