// Exported: revocation signatures for keys, written out for later use or applied to the stores.
#include <optional>

#include "lib/ffi-io.h"
#include "lib/ffi-key-held.h"
#include "lib/ffi-key-revoke.h"
#include "lib/ffi-key.h"
#include "lib/ffi-signature.h"
#include "lib/ffi-version.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"

namespace {

// The handle's key, public half first, once its halves were checked again; no lookup.
qel::Key *
held_key(qel_key_handle_st *handle)
{
    // The handle is checked before its pointers are read, since either half may have left its
    // store. Null therefore means that the check failed or that the handle holds no half at all.
    if (ffi_key_handle_check(handle)) {
        return nullptr;
    }
    return handle->public_key ? handle->public_key : handle->secret_key;
}

} // namespace

// Everything that can be refused without the secret key is checked first, so a wrong hash or
// reason fails before a password is asked for. `sig` counts as filled only when this returns
// QEL_SUCCESS; storing or writing it is left to the caller.
qel_result_t
qel_key_get_revocation(qel_ffi_st *         ffi,
                       qel::Key &           key,
                       qel::Key &           revoker,
                       const char *         hash,
                       const char *         code,
                       const char *         reason,
                       pgp::pkt::Signature &sig)
{
    const char *hashname = hash ? hash : "SHA256";
    // An unknown name becomes PGP_HASH_UNKNOWN, which goes through the same usability check as a
    // name that is known but not usable.
    int         halg = id_str_pair::lookup(ffi_hash_alg_map, hashname, PGP_HASH_UNKNOWN);
    if (!ffi_hash_usable(halg)) {
        QEL_LOG_FD(ffi->log(), "Unknown hash algorithm: %s", hashname);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::Revocation revinfo;
    if (!fill_revocation_reason(ffi, revinfo, code, reason)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Taken before the unlock, which changes the answer: afterwards nothing would tell a key that
    // was locked from one that was open all along.
    bool was_locked = revoker.is_locked();
    if (qel_result_t res = ffi_unlock_held(ffi, revoker, key, PGP_OP_UNLOCK)) {
        return res;
    }
    // The secret values go again whatever happens below.
    FfiRelock relock(revoker, was_locked);
    try {
        // Running out of memory is passed on to the guard of the exported caller; other standard
        // exceptions become QEL_ERROR_BAD_STATE with their text in the log.
        revoker.gen_revocation(revinfo, static_cast<pgp_hash_alg_t>(halg), key.pkt(), sig,
                               ffi->security_ctx);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG_FD(ffi->log(), "Failed to generate revocation signature: %s", e.what());
        return QEL_ERROR_BAD_STATE;
    }
    return QEL_SUCCESS;
}

// Writes a primary key's revocation to `output` and leaves both stores as they are; qel_key_revoke
// is the one that applies it.
extern "C" QEL_API qel_result_t
qel_key_export_revocation(qel_key_handle_t handle,
                          qel_output_t     output,
                          uint32_t         flags,
                          const char *     hash,
                          const char *     code,
                          const char *     reason)
{
    if (!handle || !output || !handle->ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Any bit other than the armor flag is refused, so a caller never has an unsupported option
    // silently ignored.
    if (flags & ~QEL_KEY_EXPORT_ARMORED) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        // Cleared before any work, so each failure from here on leaves the output marked as not to
        // be kept. Only the last step sets it again, once all bytes are out without an error.
        output->keep = false;
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        qel::Key *key = get_key_prefer_public(handle);
        // Subkeys are refused here; qel_key_revoke accepts them.
        if (!key || !key->is_primary()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        get_key_require_secret(handle);
        // The lookups may have called the application, which may have unloaded keys.
        if (!(key = held_key(handle))) {
            return QEL_ERROR_KEY_NOT_FOUND;
        }
        // Read from the handle only after held_key has checked it again. A primary key is its own
        // revoker, so the handle's secret half is the one that signs.
        qel::Key *revoker = handle->secret_key;
        if (!revoker) {
            QEL_LOG_FD(ffi->log(), "Revoker secret key not found");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        pgp::pkt::Signature sig;
        if (qel_result_t res = qel_key_get_revocation(ffi, *key, *revoker, hash, code, reason, sig)) {
            return res;
        }

        qel_result_t res = QEL_SUCCESS;
        if (flags & QEL_KEY_EXPORT_ARMORED) {
            // Held in an optional so that construction, which may throw, has its own handler,
            // while the object lives on through the writing below.
            std::optional<qel::ArmoredDest> armor;
            try {
                armor.emplace(output->dest, PGP_ARMORED_PUBLIC_KEY);
            } catch (const qel::qel_exception &e) {
                return e.code();
            }
            sig.write(armor->dst());
            // The write error is looked at twice because finish writes too: once for the signature
            // itself, and again for what closing the armor added.
            res = armor->werr();
            if (!res) {
                res = armor->finish();
            }
            if (!res) {
                res = armor->werr();
            }
            armor->set_discard(res != QEL_SUCCESS);
        } else {
            sig.write(output->dest);
            res = output->dest.write_error;
        }
        // Whatever still waits in the output's cache must reach its sink too.
        if (!res) {
            dst_flush(&output->dest);
            res = output->dest.write_error;
        }
        output->keep = res == QEL_SUCCESS;
        return res;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_revoke(qel_key_handle_t handle,
               uint32_t         flags,
               const char *     hash,
               const char *     code,
               const char *     reason)
{
    if (!handle || !handle->ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    // No flag is defined for this call, so a nonzero value is an error.
    if (flags) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        qel::Key *key = get_key_prefer_public(handle);
        if (!key) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Remembered now because it decides two things: whether the handle's own secret half is
        // asked for, and who signs. A subkey is revoked by its primary key, which is looked up in
        // the secret store.
        bool primary = key->is_primary();
        if (primary) {
            get_key_require_secret(handle);
        }
        // The lookups may have called the application, which may have unloaded keys.
        if (!(key = held_key(handle))) {
            return QEL_ERROR_KEY_NOT_FOUND;
        }
        qel::Key *revoker = primary ? handle->secret_key : ffi->secret_store->primary_key(*key);
        if (!revoker) {
            QEL_LOG_FD(ffi->log(), "Revoker secret key not found");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        pgp::pkt::Signature sig;
        if (qel_result_t res = qel_key_get_revocation(ffi, *key, *revoker, hash, code, reason, sig)) {
            return res;
        }
        // The password callback may have unloaded one half while the other stayed.
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        // Only a signature that each held half took counts: an unknown key or a refused
        // signature is a failure, not a revocation.
        auto applied = [](pgp_sig_import_status_t status) {
            return status == PGP_SIG_IMPORT_STATUS_NEW || status == PGP_SIG_IMPORT_STATUS_UNCHANGED;
        };
        // Public NEW with secret UNCHANGED gives success, so revoking again with the same outcome
        // in a store is no error. If one store refuses, the result is QEL_ERROR_UNKNOWN although
        // the other may already hold the revocation.
        bool ok = true;
        if (handle->public_key) {
            ok = applied(ffi->public_store->import_signature(*handle->public_key, sig));
        }
        if (handle->secret_key) {
            // The import stands left of `&& ok` on purpose: written the other way round, a failure
            // in the public store would skip the secret store altogether.
            ok = applied(ffi->secret_store->import_signature(*handle->secret_key, sig)) && ok;
        }
        return ok ? QEL_SUCCESS : QEL_ERROR_UNKNOWN;
    }
    FFI_GUARD
}
