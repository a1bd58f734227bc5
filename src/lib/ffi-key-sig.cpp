// Exported: a key's own key-level signatures and designated revokers, and the making of new key
// signatures: direct-key signatures, user-ID certifications and key or subkey revocations,
// created unsigned, then signed and attached to the target key in both stores. The editors of a
// new signature are in ffi-key-sig-edit.cpp.
#include <memory>
#include <string>
#include <utility>

#include "lib/ffi-key-held.h"
#include "lib/ffi-key-sig.h"
#include "lib/ffi-key.h"
#include "lib/ffi-signature-access.h"
#include "lib/ffi-uid.h"
#include "lib/ffi-version.h"
#include "lib/logging.h"

// A diagnostic line under the exported function's name from the lambda that does its work.
#define KSIG_LOG(ffi, func, ...) \
    qel::log_line((ffi)->log(), (func), QEL_LOG_SOURCE, __LINE__, __VA_ARGS__)

namespace {

// A range test is enough because OpenPGP numbers the four certification types in a row, from 0x10
// for generic to 0x13 for positive.
bool
is_certification(pgp_sig_type_t type)
{
    return (type >= PGP_CERT_GENERIC) && (type <= PGP_CERT_POSITIVE);
}

// Whether `signer` is the primary key that `sub` is linked to: only it may revoke the subkey.
bool
own_primary(const qel::Key &signer, const qel::Key &sub)
{
    // The link is tested first, since a subkey without a known primary has no fingerprint to
    // compare. Such a subkey has no valid revoker here, whoever signs.
    return sub.has_primary_fp() && (signer.fp() == sub.primary_fp());
}

// The signer's secret half and the target's key (public half first) of two key handles; the
// target handle is the signer's when null. Null keys when a half is missing; a handle whose keys
// left their stores gives its code.
qel_result_t
signer_and_target(qel_key_handle_st *signer,
                  qel_key_handle_st *target,
                  qel::Key *&        seckey,
                  qel::Key *&        tkey)
{
    // With both pointers on one handle, the signature becomes the key's statement about itself,
    // and the steps below need no special case.
    if (!target) {
        target = signer;
    }
    qel_result_t res = ffi_key_handle_check(signer);
    if (res) {
        return res;
    }
    get_key_require_secret(signer);
    tkey = ffi_handle_key(target, res);
    // QEL_ERROR_BAD_PARAMETERS is let through with a null `tkey`, which the caller tests together
    // with the secret half. Any other code, such as one for a key that left its store, is returned
    // as it is.
    if (!tkey && (res != QEL_ERROR_BAD_PARAMETERS)) {
        return res;
    }
    // The lookups may call the application, which may unload keys.
    if ((res = ffi_key_handle_check(signer))) {
        return res;
    }
    // Read last, after the second check, because the lookups may have filled or invalidated the
    // handle's halves in the meantime.
    seckey = signer->secret_key;
    return QEL_SUCCESS;
}

// The common body of the two exported creators that concern a key and not a user ID. `func` is
// their name, so that the guard reports the function the application called.
qel_result_t
create_for_key(qel_key_handle_st *      signer,
               qel_key_handle_st *      target,
               qel_signature_handle_st **sig,
               pgp_sig_type_t           type,
               const char *             func)
{
    if (!signer || !sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel::Key *   seckey = nullptr;
        qel::Key *   tkey = nullptr;
        qel_result_t res = signer_and_target(signer, target, seckey, tkey);
        if (res) {
            return res;
        }
        if (!seckey || !tkey) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // PGP_UID_NONE marks the signature as belonging to no user ID; certifications pass a real
        // index in its place.
        return create_key_signature(signer->ffi, *seckey, *tkey, qel::PGP_UID_NONE, sig, type);
    }
    FFI_GUARD_AS(func)
}

} // namespace

// Checks that signer, target and type fit together, then hands out a new handle with an unsigned
// signature. No secret value is used yet, so a locked signer is fine here and the password is
// asked for only in qel_key_signature_sign. `*out` is written on success alone, and the caller
// owns the handle.
qel_result_t
create_key_signature(qel_ffi_st *              ffi,
                     qel::Key &                signer,
                     qel::Key &                target,
                     uint32_t                  uid,
                     qel_signature_handle_st **out,
                     pgp_sig_type_t            type)
{
    // Certifications are made by a primary key and concern a user ID, which only primary keys
    // carry, so both sides are tested. A direct-key signature and a revocation put no such demand
    // on the signer here.
    if (is_certification(type)) {
        if (!signer.is_primary() || !target.is_primary()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
    } else if (type == PGP_SIG_DIRECT) {
        if (!target.is_primary()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
    } else if (type == PGP_SIG_REV_KEY) {
        // Callers ask for PGP_SIG_REV_KEY whatever the target is, and the type is settled here.
        // For a subkey of A, signer A gives PGP_SIG_REV_SUBKEY, while signer B is refused. For a
        // primary target any signer passes, which leaves room for a designated revoker.
        if (!target.is_primary()) {
            // Nobody else can revoke a subkey: readers take a subkey revocation only from
            // the primary key that binds it.
            if (!own_primary(signer, target)) {
                QEL_LOG_FD(ffi->log(), "Subkey may be revoked only by its primary key.");
                return QEL_ERROR_BAD_PARAMETERS;
            }
            type = PGP_SIG_REV_SUBKEY;
        }
    } else {
        return QEL_ERROR_NOT_IMPLEMENTED;
    }

    qel::SecurityContext &ctx = ffi->security_ctx;
    pgp::pkt::Signature   pkt;
    // SHA256 is only the starting choice, which qel_key_signature_set_hash can replace. The issuer
    // details set here matter later: the handle does not record the signer, so signing finds it
    // again from the signature.
    signer.sign_init(ctx.rng, pkt, PGP_HASH_SHA256, ctx.time(), signer.version());
    pkt.type = type;
    auto sig = std::make_unique<qel::Signature>(std::move(pkt));
    sig->uid = uid;

    // Allocated while `sig` still owns the signature, so a failure here frees it. Ownership moves
    // to the handle only after that, and `own_sig` records it.
    auto handle = std::make_unique<qel_signature_handle_st>();
    handle->ffi = ffi;
    handle->key = &target;
    handle->sig = sig.release();
    handle->own_sig = true;
    handle->new_sig = true;
    // A copy kept beside the raw pointer: the application may unload the key before signing, and
    // the pointer alone could not show that it still means the same key.
    handle->key_fp = target.fp();
    *out = handle.release();
    return QEL_SUCCESS;
}

/* Reading */

extern "C" QEL_API qel_result_t
qel_key_get_signature_count(qel_key_handle_t handle, size_t *count)
{
    return with_handle_key(handle, count, __func__, [&](qel::Key *key) {
        *count = key->keysig_count();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_signature_at(qel_key_handle_t handle, size_t idx, qel_signature_handle_t *sig)
{
    const char *func = __func__;
    return with_handle_key(handle, sig, func, [&](qel::Key *key) {
        // Valid indexes end one below the count: with two signatures, 0 and 1 are accepted and 2
        // is refused.
        if (idx >= key->keysig_count()) {
            KSIG_LOG(handle->ffi, func, "Invalid signature index: %zu", idx);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return qel_key_return_signature(handle->ffi, key, &key->get_keysig(idx), sig);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_revocation_signature(qel_key_handle_t handle, qel_signature_handle_t *sig)
{
    const char *func = __func__;
    return with_handle_key(handle, sig, func, [&](qel::Key *key) {
        // A key that is not revoked is no error: the call succeeds with a null handle, so callers
        // have to test the handle as well as the result.
        if (!key->revoked()) {
            *sig = nullptr;
            return QEL_SUCCESS;
        }
        // The key records only the identifier of its revocation. It is looked up among the key's
        // signatures, and has_sig is asked first in case the signature itself is not there.
        const pgp::SigID &id = key->revocation().sigid;
        if (!key->has_sig(id)) {
            KSIG_LOG(handle->ffi, func, "Revocation signature not found.");
            return QEL_ERROR_BAD_STATE;
        }
        return qel_key_return_signature(handle->ffi, key, &key->get_sig(id), sig);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_revoker_count(qel_key_handle_t handle, size_t *count)
{
    return with_handle_key(handle, count, __func__, [&](qel::Key *key) {
        *count = key->revoker_count();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_revoker_at(qel_key_handle_t handle, size_t idx, char **revoker)
{
    const char *func = __func__;
    return with_handle_key(handle, revoker, func, [&](qel::Key *key) {
        if (idx >= key->revoker_count()) {
            KSIG_LOG(handle->ffi, func, "Invalid revoker index: %zu", idx);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        const pgp::Fingerprint &fp = key->get_revoker(idx);
        // The revoker is given as the hex text of its fingerprint and not as a key handle, so the
        // call also works when that key is in no store.
        return ffi_sig_hex_out(fp.data(), fp.size(), revoker);
    });
}

/* Creating */

extern "C" QEL_API qel_result_t
qel_key_direct_signature_create(qel_key_handle_t        signer,
                                qel_key_handle_t        target,
                                qel_signature_handle_t *sig)
{
    // `target` may be null, in which case the signer makes the statement about its own key.
    return create_for_key(signer, target, sig, PGP_SIG_DIRECT, __func__);
}

extern "C" QEL_API qel_result_t
qel_key_revocation_signature_create(qel_key_handle_t        signer,
                                    qel_key_handle_t        target,
                                    qel_signature_handle_t *sig)
{
    // The type for a primary key is passed for subkeys too; create_key_signature changes it when
    // the target is a subkey.
    return create_for_key(signer, target, sig, PGP_SIG_REV_KEY, __func__);
}

// Unlike the two creators above, this takes its target from the user ID handle. The certification
// type may be left out, and is then chosen from whose user ID it is.
extern "C" QEL_API qel_result_t
qel_key_certification_create(qel_key_handle_t        signer,
                             qel_uid_handle_t        uid,
                             const char *            type,
                             qel_signature_handle_t *sig)
{
    if (!signer || !uid || !sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st *ffi = signer->ffi;
        int         ctype = 0;
        if (type) {
            // Zero stands for an unknown name, which works because no certification type has that
            // number.
            ctype = id_str_pair::lookup(ffi_cert_type_map, type, 0);
            if (!ctype) {
                QEL_LOG_FD(ffi->log(), "Invalid certification type: %s", type);
                return QEL_ERROR_BAD_PARAMETERS;
            }
        }
        qel_result_t res = ffi_key_handle_check(signer);
        if (res) {
            return res;
        }
        qel::Key *             tkey = uid->key;
        // Copied before the lookup, which may let the application unload the key. Reading the
        // fingerprint through `tkey` afterwards could touch freed memory, and the later check
        // needs a value to compare with.
        const pgp::Fingerprint tfp = tkey ? tkey->fp() : pgp::Fingerprint();
        get_key_require_secret(signer);
        if ((res = ffi_key_handle_check(signer))) {
            return res;
        }
        qel::Key *seckey = signer->secret_key;
        if (!seckey || !tkey) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // The lookup may have called the application, which may have unloaded the user ID's key.
        if (!ffi_key_still_held(ffi, tkey, tfp)) {
            QEL_LOG_FD(ffi->log(), "Target key not found.");
            return QEL_ERROR_KEY_NOT_FOUND;
        }
        if (!type) {
            // Equal fingerprints mean that the key certifies its own user ID, which gets the
            // positive type. A certification of another key's user ID makes the weakest claim,
            // generic, unless the caller names a type. This has to wait until both keys are known
            // to be held.
            ctype = (seckey->fp() == tkey->fp()) ? PGP_CERT_POSITIVE : PGP_CERT_GENERIC;
        }
        // An index at or above this marker could be taken for the "no user ID" value that
        // key-level signatures carry.
        if (uid->idx >= qel::PGP_UID_NONE) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return create_key_signature(ffi,
                                    *seckey,
                                    *tkey,
                                    static_cast<uint32_t>(uid->idx),
                                    sig,
                                    static_cast<pgp_sig_type_t>(ctype));
    }
    FFI_GUARD
}

/* Signing */

namespace {

// The copy of `sig` stored with the target in `store`, or null when the store lacks the key.
qel::Signature *
attach(qel::KeyStore &             store,
       const pgp::Fingerprint &    fp,
       const pgp::pkt::Signature & sig,
       const pgp_userid_pkt_t *    uid)
{
    // A store without the key is skipped quietly, so that a target held in only one store can
    // still be signed. The caller treats it as an error only when both stores come back empty.
    if (!store.get_key(fp)) {
        return nullptr;
    }
    // Key-level signatures go first, where readers look for a key's own statements;
    // certifications after those already made.
    return store.add_key_sig(fp, sig, uid, !uid);
}

} // namespace

// Turns a new signature into a stored one: find the signer, unlock it, sign a copy, attach that to
// the target in each store that has it, and point the handle at the stored result. Until the
// attaching, a failure changes neither the stores nor the signature, so the call can be repeated.
extern "C" QEL_API qel_result_t
qel_key_signature_sign(qel_signature_handle_t handle)
{
    if (!handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->new_sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        qel::Key *  target = handle->key;
        if (!ffi || !target || !handle->sig) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Any amount of time may have passed since the handle was created, so the raw pointer is
        // compared with the stores before it is used.
        if (!ffi_key_still_held(ffi, target, handle->key_fp)) {
            QEL_LOG_FD(ffi->log(), "Target key not found.");
            return QEL_ERROR_BAD_STATE;
        }
        // Signed on a copy: a failure leaves the handle's signature as the editors left it.
        pgp::pkt::Signature sig = handle->sig->sig;
        // The signer is searched for anew, so its secret key must still be in the secret store
        // even if it was there at creation.
        qel::Key *          signer = ffi->secret_store->get_signer(sig);
        if (!signer || !signer->is_secret()) {
            QEL_LOG_FD(ffi->log(), "Signer secret key not found.");
            return QEL_ERROR_BAD_STATE;
        }
        // The same rule as at creation, applied to the signer that was actually found, before
        // anyone is asked for a password.
        if ((sig.type == PGP_SIG_REV_SUBKEY) && !own_primary(*signer, *target)) {
            QEL_LOG_FD(ffi->log(), "Subkey may be revoked only by its primary key.");
            return QEL_ERROR_BAD_PARAMETERS;
        }

        bool was_locked = signer->is_locked();
        if (qel_result_t res = ffi_unlock_held(ffi, *signer, *target, PGP_OP_UNLOCK)) {
            return res;
        }
        // Declared only after the unlock succeeded. From here on every return, and an exception
        // too, locks the signer again if it was locked before.
        FfiRelock relock(*signer, was_locked);

        qel::SecurityContext &           ctx = ffi->security_ctx;
        std::unique_ptr<pgp_userid_pkt_t> uid;
        switch (sig.type) {
        case PGP_CERT_GENERIC:
        case PGP_CERT_PERSONA:
        case PGP_CERT_CASUAL:
        case PGP_CERT_POSITIVE: {
            uint32_t idx = handle->sig->uid;
            // The index was recorded at creation and user IDs may have been removed since. If two
            // remain, index 2 is refused and nothing is read past the end.
            if (idx >= target->uid_count()) {
                QEL_LOG_FD(ffi->log(), "Invalid uid index: %u", idx);
                return QEL_ERROR_BAD_STATE;
            }
            // A copy: attaching changes the key whose user ID this is.
            uid = std::make_unique<pgp_userid_pkt_t>(target->get_uid(idx).pkt);
            signer->sign_cert(target->pkt(), *uid, sig, ctx);
            break;
        }
        case PGP_SIG_DIRECT:
        case PGP_SIG_REV_KEY:
            // Both types are made over the target key alone, so one call serves them.
            signer->sign_direct(target->pkt(), sig, ctx);
            break;
        case PGP_SIG_REV_SUBKEY:
            // In OpenPGP a subkey revocation covers the primary key and the subkey, just as a
            // subkey binding does, hence the binding call.
            signer->sign_binding(target->pkt(), sig, ctx);
            break;
        default:
            QEL_LOG_FD(ffi->log(), "Not yet supported signature type.");
            return QEL_ERROR_BAD_STATE;
        }

        // A copy and not a reference, because the target itself changes when the signature is
        // attached, while this value is still needed for the second store and for the lookups
        // below.
        const pgp::Fingerprint fp = target->fp();
        // Both stores are tried before the result is judged, so a key with halves in both gets the
        // signature in both. For key-level types `uid` is empty, and attach takes that null as the
        // sign to put the signature first.
        qel::Signature *       sec = attach(*ffi->secret_store, fp, sig, uid.get());
        qel::Signature *       pub = attach(*ffi->public_store, fp, sig, uid.get());
        if (!sec && !pub) {
            QEL_LOG_FD(ffi->log(), "Target key not found.");
            return QEL_ERROR_BAD_STATE;
        }
        // The unsigned original belongs to the handle and is freed only now that a stored copy
        // exists to replace it.
        delete handle->sig;
        handle->sig = pub ? pub : sec;
        // Key and signature have to come from the same store, the public one when it took the
        // signature. For a key held only as a secret, `pub` is null and both are taken from the
        // secret store.
        handle->key = pub ? ffi->public_store->get_key(fp) : ffi->secret_store->get_key(fp);
        // The store owns the signature from now on, so the handle must not free it. Clearing
        // `new_sig` as well makes the editors and a second signing refuse this handle.
        handle->own_sig = false;
        handle->new_sig = false;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
