// Exported: removing keys from the stores, and pruning a key's signatures by rule or by the
// caller's decision.
#include <vector>

#include "lib/ffi-key-held.h"
#include "lib/ffi-key.h"
#include "lib/ffi-signature.h"
#include "lib/logging.h"

namespace {

const uint32_t REMOVE_PUBLIC = QEL_KEY_REMOVE_PUBLIC;
const uint32_t REMOVE_SECRET = QEL_KEY_REMOVE_SECRET;
const uint32_t REMOVE_SUBKEYS = QEL_KEY_REMOVE_SUBKEYS;

const uint32_t SIG_INVALID = QEL_KEY_SIGNATURE_INVALID;
const uint32_t SIG_UNKNOWN_KEY = QEL_KEY_SIGNATURE_UNKNOWN_KEY;
const uint32_t SIG_NON_SELF = QEL_KEY_SIGNATURE_NON_SELF_SIG;

// A key that a callback took out of the stores is not followed.
void
ensure_still_held(qel_ffi_st *ffi, const qel::Key *key, const pgp::Fingerprint &fp)
{
    if (!ffi_key_still_held(ffi, key, fp)) {
        QEL_LOG_FD(ffi->log(), "Key was removed while its signatures were checked.");
        throw qel::qel_exception(QEL_ERROR_KEY_NOT_FOUND);
    }
}

// What the rules of `flags` decide for the signature `id` of `key`: true to remove. The signer
// lookup may call the application key callback.
bool
rules_remove(qel_ffi_st *ffi, qel::Key &key, const pgp::SigID &id, uint32_t flags)
{
    if (flags & SIG_NON_SELF) {
        const qel::Signature &sig = key.get_sig(id);
        if (key.is_primary() && !key.is_signer(sig)) {
            return true;
        }
        if (key.is_subkey()) {
            qel::Key *primary = ffi->public_store->primary_key(key);
            if (primary && !primary->is_signer(sig)) {
                return true;
            }
        }
    }
    const pgp::pkt::Signature packet = key.get_sig(id).sig;
    const pgp::Fingerprint    fp = key.fp();
    qel::Key *signer = ffi->public_store->get_signer(packet, &ffi->key_provider);
    ensure_still_held(ffi, &key, fp);
    if (!signer) {
        return flags & SIG_UNKNOWN_KEY;
    }
    if (!key.has_sig(id)) {
        return false;
    }
    qel::Signature &sig = key.get_sig(id);
    if (!sig.validity.validated()) {
        signer->validate_sig(key, sig, ffi->security_ctx);
    }
    return (flags & SIG_INVALID) && sig.validity.validated() && !sig.validity.valid();
}

// Lets the callback change the decision for the signature `id`.
bool
ask_callback(qel_ffi_st *ffi, qel::Key &key, const pgp::SigID &id, bool remove,
             qel_key_signatures_cb cb, void *ctx)
{
    qel_signature_handle_st *handle = nullptr;
    qel_result_t res = qel_key_return_signature(ffi, &key, &key.get_sig(id), &handle);
    if (res) {
        QEL_LOG_FD(ffi->log(), "Signature handle allocation failed: %s", qel_result_to_string(res));
        return remove;
    }
    uint32_t action = remove ? QEL_KEY_SIGNATURE_REMOVE : QEL_KEY_SIGNATURE_KEEP;
    try {
        cb(ffi, ctx, handle, &action);
    } catch (...) {
        qel_signature_handle_destroy(handle);
        throw;
    }
    qel_signature_handle_destroy(handle);
    switch (action) {
    case QEL_KEY_SIGNATURE_KEEP:
        return false;
    case QEL_KEY_SIGNATURE_REMOVE:
        return true;
    default:
        QEL_LOG_FD(ffi->log(), "Invalid signature removal action: %u", action);
        return remove;
    }
}

// Prunes the signatures of one key, and the same signatures of its secret copy.
void
remove_key_signatures(qel_ffi_st *          ffi,
                      qel::Key &            key,
                      qel::Key *            seckey,
                      uint32_t              flags,
                      qel_key_signatures_cb cb,
                      void *                ctx)
{
    const pgp::Fingerprint fp = key.fp();
    // Walked by ID: a callback may delete signatures of the key (through a handle of it), which
    // moves the others to new places.
    std::vector<pgp::SigID> ids;
    for (size_t idx = 0; idx < key.sig_count(); idx++) {
        ids.push_back(key.get_sig(idx).sigid);
    }
    std::vector<pgp::SigID> gone;
    for (const pgp::SigID &id : ids) {
        if (!key.has_sig(id)) {
            continue;
        }
        bool remove = rules_remove(ffi, key, id, flags);
        if (cb && key.has_sig(id)) {
            remove = ask_callback(ffi, key, id, remove, cb, ctx);
            ensure_still_held(ffi, &key, fp);
        }
        if (remove && key.has_sig(id)) {
            gone.push_back(id);
        }
    }
    if (gone.empty()) {
        return;
    }
    size_t deleted = key.del_sigs(gone);
    if (deleted != gone.size()) {
        QEL_LOG_FD(ffi->log(), "Invalid deleted sigs count: %zu instead of %zu.", deleted,
                   gone.size());
    }
    // The secret copy is found again: a callback may have unloaded it.
    if (seckey && (seckey = ffi->secret_store->get_key(fp)) && seckey != &key) {
        seckey->del_sigs(gone);
    }
}

} // namespace

extern "C" QEL_API qel_result_t
qel_key_remove(qel_key_handle_t handle, uint32_t flags)
{
    if (!handle || !handle->ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        if (uint32_t rest = flags & ~(REMOVE_PUBLIC | REMOVE_SECRET | REMOVE_SUBKEYS)) {
            QEL_LOG_FD(ffi->log(), "Unknown flags: %u", rest);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!(flags & (REMOVE_PUBLIC | REMOVE_SECRET))) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        bool subkeys = flags & REMOVE_SUBKEYS;
        if (subkeys) {
            qel::Key *key = get_key_prefer_public(handle);
            // The lookup may have called the application, which may have unloaded keys.
            if (qel_result_t res = ffi_key_handle_check(handle)) {
                return res;
            }
            if (!key || key->is_subkey()) {
                return QEL_ERROR_BAD_PARAMETERS;
            }
        }
        // Every requested half is checked before anything is removed, so that a failing call
        // leaves both stores as they were.
        if (((flags & REMOVE_PUBLIC) && !handle->public_key) ||
            ((flags & REMOVE_SECRET) && !handle->secret_key)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (flags & REMOVE_PUBLIC) {
            if (!ffi->public_store->remove_key(*handle->public_key, subkeys)) {
                return QEL_ERROR_KEY_NOT_FOUND;
            }
            handle->public_key = nullptr;
        }
        if (flags & REMOVE_SECRET) {
            if (!ffi->secret_store->remove_key(*handle->secret_key, subkeys)) {
                return QEL_ERROR_KEY_NOT_FOUND;
            }
            handle->secret_key = nullptr;
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_remove_signatures(qel_key_handle_t      handle,
                          uint32_t              flags,
                          qel_key_signatures_cb sigcb,
                          void *                app_ctx)
{
    if (!handle || !handle->ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        if (uint32_t rest = flags & ~(SIG_INVALID | SIG_UNKNOWN_KEY | SIG_NON_SELF)) {
            QEL_LOG_FD(ffi->log(), "Invalid flags: %u", rest);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!flags && !sigcb) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        get_key_prefer_public(handle);
        get_key_require_secret(handle);
        // The lookups may have called the application, which may have unloaded keys.
        if (ffi_key_handle_check(handle)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel::Key *key = handle->public_key ? handle->public_key : handle->secret_key;
        qel::Key *seckey = handle->secret_key;
        const pgp::Fingerprint fp = handle->fp;

        remove_key_signatures(ffi, *key, seckey, flags, sigcb, app_ctx);
        if (key->is_primary()) {
            // By fingerprint each time: the callback may change the stores.
            const std::vector<pgp::Fingerprint> subfps = key->subkey_fps();
            for (size_t idx = 0; idx < subfps.size(); idx++) {
                qel::Key *sub = ffi->public_store->get_key(subfps[idx]);
                if (!sub) {
                    QEL_LOG_FD(ffi->log(), "Failed to get subkey at idx %zu.", idx);
                    continue;
                }
                qel::Key *subsec = ffi->secret_store->get_key(subfps[idx]);
                remove_key_signatures(ffi, *sub, subsec, flags, sigcb, app_ctx);
            }
        }
        // Validity follows what is left; the key is found again in case the callback changed
        // the stores.
        if (qel::Key *pub = ffi->public_store->get_key(fp)) {
            pub->revalidate(*ffi->public_store);
        }
        if (qel::Key *sec = ffi->secret_store->get_key(fp)) {
            sec->revalidate(*ffi->secret_store);
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
