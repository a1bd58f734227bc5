// Whether a key record that the library holds a pointer to is still in the object's stores, and
// unlocking a signing key with that check. Application callbacks (key and password providers,
// signature-removal callbacks) may unload keys; the exported functions that call them look again
// before following such a pointer.
#ifndef QEL_LIB_FFI_KEY_HELD_H
#define QEL_LIB_FFI_KEY_HELD_H

#include "lib/ffi-types.h"
#include "lib/fingerprint.h"
#include "lib/key.h"
#include "lib/logging.h"

// True when the public or the secret store holds exactly `key` under `fp` (taken from the key
// before the callback ran). Only the address is compared: `key` may name freed memory.
inline bool
ffi_key_still_held(qel_ffi_st *ffi, const qel::Key *key, const pgp::Fingerprint &fp)
{
    return ffi->public_store->get_key(fp) == key || ffi->secret_store->get_key(fp) == key;
}

// Unlocks a locked `signer` through the object's password provider for `op` (the callback sees
// its name), for work on `other`, and checks that the callback left both keys in the stores. QEL_ERROR_KEY_NOT_FOUND
// when either left (a signer that stayed is locked again), QEL_ERROR_BAD_PASSWORD when no
// password unlocked it. An unlocked signer is taken as it is.
inline qel_result_t
ffi_unlock_held(qel_ffi_st *ffi, qel::Key &signer, const qel::Key &other, pgp_op_t op)
{
    if (!signer.is_locked()) {
        return QEL_SUCCESS;
    }
    const pgp::Fingerprint signer_fp = signer.fp();
    const pgp::Fingerprint other_fp = other.fp();
    bool                   unlocked = signer.unlock(ffi->password_provider, op);
    bool                   signer_held = ffi_key_still_held(ffi, &signer, signer_fp);
    if (!signer_held || !ffi_key_still_held(ffi, &other, other_fp)) {
        if (signer_held && unlocked) {
            signer.lock();
        }
        QEL_LOG_FD(ffi->log(), "Key was removed while the signer was unlocked.");
        return QEL_ERROR_KEY_NOT_FOUND;
    }
    if (!unlocked) {
        QEL_LOG_FD(ffi->log(), "Failed to unlock secret key");
        return QEL_ERROR_BAD_PASSWORD;
    }
    return QEL_SUCCESS;
}

// Locks the key again at its end when `locked` says it was locked before ffi_unlock_held. Made
// once that succeeded: on its failures the key may be gone, and it locks a signer that stayed.
struct FfiRelock {
    qel::Key &key;
    bool      locked;
    FfiRelock(qel::Key &k, bool was_locked) : key(k), locked(was_locked) {}
    ~FfiRelock()
    {
        if (locked && !key.is_locked()) {
            key.lock();
        }
    }
    FfiRelock(const FfiRelock &) = delete;
    FfiRelock &operator=(const FfiRelock &) = delete;
};

#endif
