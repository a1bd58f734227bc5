// Exported: validity of a signature handle's signature, validating a stored key signature
// against its signer when asked or not done yet, and the list of validation errors.
#include <algorithm>

#include "lib/ffi-key-held.h"
#include "lib/ffi-signature-access.h"
#include "lib/logging.h"

namespace {

constexpr uint32_t REVALIDATE = 1;

// The result that a recorded validity stands for.
qel_result_t
validity_result(const qel::SigValidity &validity)
{
    if (!validity.validated()) {
        return QEL_ERROR_VERIFICATION_FAILED;
    }
    const auto &errors = validity.errors();
    if (errors.empty()) {
        return QEL_SUCCESS;
    }
    if (std::all_of(errors.begin(), errors.end(), [](qel_result_t err) {
            return err == QEL_ERROR_SIG_FROM_FUTURE || err == QEL_ERROR_SIG_EXPIRED;
        })) {
        return QEL_ERROR_EXPIRED_SIGNATURE;
    }
    if (errors.size() == 1 && errors.front() == QEL_ERROR_SIG_NO_SIGNER_KEY) {
        return QEL_ERROR_KEY_NOT_FOUND;
    }
    return QEL_ERROR_INVALID_SIGNATURE;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_signature_is_valid(qel_signature_handle_t handle, uint32_t flags)
{
    if (!handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->sig || handle->new_sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // This function's lines go to standard error, not to the object's log stream.
    if (flags & ~REVALIDATE) {
        QEL_LOG("Unknown flags: %u", flags & ~REVALIDATE);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        qel::Signature &sig = *handle->sig;
        if (handle->own_sig) {
            // A document signature keeps what its verification recorded.
            if (flags & REVALIDATE) {
                QEL_LOG("revalidate flag for document signature - ignoring");
            }
            return validity_result(sig.validity);
        }
        if (flags & REVALIDATE) {
            sig.validity.reset();
        }
        if (!sig.validity.validated()) {
            if (!handle->key) {
                return QEL_ERROR_BAD_PARAMETERS;
            }
            qel_ffi_st *ffi = handle->ffi;
            qel::Key *  key = handle->key;
            const pgp::Fingerprint fp = key->fp();
            qel::Key *  signer = ffi->public_store->get_signer(sig.sig, &ffi->key_provider);
            // The key callback may have unloaded the key, and the signature with it: neither is
            // followed then.
            if (!ffi_key_still_held(ffi, key, fp)) {
                QEL_LOG_FD(ffi->log(), "Key was removed while its signature was validated.");
                return QEL_ERROR_KEY_NOT_FOUND;
            }
            if (!signer) {
                sig.validity.reset();
                sig.validity.mark_validated(QEL_ERROR_SIG_NO_SIGNER_KEY);
                return QEL_ERROR_KEY_NOT_FOUND;
            }
            signer->validate_sig(*handle->key, sig, ffi->security_ctx);
        }
        return validity_result(sig.validity);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_signature_error_count(qel_signature_handle_t handle, size_t *count)
{
    return with_signature(handle, count, __func__, [&](qel::Signature &sig) -> qel_result_t {
        if (!sig.validity.validated()) {
            return QEL_ERROR_VERIFICATION_FAILED;
        }
        *count = sig.validity.errors().size();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_signature_error_at(qel_signature_handle_t handle, size_t idx, qel_result_t *error)
{
    return with_signature(handle, error, __func__, [&](qel::Signature &sig) -> qel_result_t {
        const auto &errors = sig.validity.errors();
        if (idx >= errors.size()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *error = errors[idx];
        return QEL_SUCCESS;
    });
}
