// Exported: checking and setting the bits that X25519 requires in a Curve25519 ECDH secret key.
#include "lib/ffi-key.h"
#include "lib/key_material.h"
#include "lib/logging.h"

namespace {

// The handle's secret key when it is a Curve25519 ECDH key; null otherwise (bad parameters).
qel::Key *
x25519_secret(qel_key_handle_st *handle, qel_result_t &res)
{
    // The handle is checked here before the lookup and once more after it, in the condition below.
    // A failure of this first check is passed on with its own code, a failure of the second
    // becomes bad parameters like a key of the wrong algorithm or curve.
    res = ffi_key_handle_check(handle);
    if (res) {
        return nullptr;
    }
    qel::Key *key = get_key_require_secret(handle);
    if (!key || key->alg() != PGP_PKA_ECDH || key->curve() != PGP_CURVE_25519 ||
        ffi_key_handle_check(handle)) {
        res = QEL_ERROR_BAD_PARAMETERS;
        return nullptr;
    }
    return key;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_key_25519_bits_tweaked(qel_key_handle_t handle, bool *result)
{
    if (!handle || !result || !handle->ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = x25519_secret(handle, res);
        if (!key) {
            return res;
        }
        // A locked key is refused since the test reads the secret value itself.
        if (key->is_locked()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        auto *ecdh = dynamic_cast<const pgp::ECDHKeyMaterial *>(key->material());
        if (!ecdh) {
            return QEL_ERROR_BAD_STATE;
        }
        *result = ecdh->x25519_bits_tweaked();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_25519_bits_tweak(qel_key_handle_t handle)
{
    if (!handle || !handle->ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st * ffi = handle->ffi;
        qel_result_t res;
        qel::Key *   key = x25519_secret(handle, res);
        if (!key) {
            return res;
        }
        // Stricter than the locked test of the query above: a key that is unlocked but still
        // protected is refused too, because its packet is rewritten below with an empty password.
        if (key->is_protected()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        auto *ecdh = dynamic_cast<pgp::ECDHKeyMaterial *>(key->material());
        if (!ecdh || !ecdh->x25519_tweak_bits()) {
            QEL_LOG_FD(ffi->log(), "Failed to tweak 25519 key bits.");
            return QEL_ERROR_BAD_STATE;
        }
        // The tweak changed just the key material in memory. The raw packet has to be built again
        // from it, or code that copies the stored packet would still write the old bits.
        if (!key->write_sec_rawpkt(key->pkt(), "", ffi->security_ctx)) {
            QEL_LOG_FD(ffi->log(), "Failed to update rawpkt.");
            return QEL_ERROR_BAD_STATE;
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
