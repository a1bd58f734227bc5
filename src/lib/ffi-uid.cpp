// Exported: a key's user IDs as text, user-ID handles with their kind, data, state and
// signatures, and adding and removing user IDs.
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ffi-key-held.h"
#include "lib/ffi-key.h"
#include "lib/ffi-signature-access.h"
#include "lib/ffi-uid.h"
#include "lib/ffi-version.h"
#include "lib/key.h"
#include "lib/keygen.h"
#include "lib/logging.h"

namespace {

// Longest user ID that may be added, in bytes.
constexpr size_t MAX_UID_LENGTH = 128;

// Passes the length along with the bytes, so the text is not measured here by looking for a zero
// byte.
qel_result_t
string_out(const std::string &text, char **out)
{
    return ffi_sig_text_out(text.data(), text.size(), out);
}

// The key whose user IDs a key handle shows: its public half, else its secret half. Null with
// the code to answer in `res`; `missing` is the code for a handle with neither half.
qel::Key *
uid_key(qel_key_handle_st *handle, qel_result_t &res, qel_result_t missing)
{
    // A key may have left its store since the handle was made, so the halves are checked before
    // either is used.
    res = ffi_key_handle_check(handle);
    if (res) {
        return nullptr;
    }
    // The public half is tried first, and a secret key without a public half still shows its user
    // IDs. The secret half is not asked for when the public one is found.
    qel::Key *key = get_key_require_public(handle);
    if (!key) {
        key = get_key_require_secret(handle);
    }
    // The lookups may have called the application, which may have unloaded the key.
    res = ffi_key_handle_check(handle);
    // A failed check keeps its own code; `missing` is answered when the check passes but neither
    // lookup gave a key.
    if (!res && !key) {
        res = missing;
    }
    // Callers test the returned key and hand `res` straight to the application, so a non-zero
    // `res` must come with null.
    return res ? nullptr : key;
}

// Runs `work` on the user ID of the handle for the exported function `func`: the handle and
// the output must not be null, a handle without a key answers `no_key`, the work is guarded.
template <typename Out, typename Work>
qel_result_t
with_uid(qel_uid_handle_st *handle, Out *out, qel_result_t no_key, const char *func, Work work)
{
    // Null arguments are refused before the handle is read, so they answer QEL_ERROR_NULL_POINTER
    // even in functions whose `no_key` is another code.
    if (!handle || !out) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->key) {
        return no_key;
    }
    try {
        // get_uid() throws std::out_of_range for a handle whose user ID went away.
        return work(*handle->key, handle->key->get_uid(handle->idx));
    }
    FFI_GUARD_AS(func)
}

// A plain value of the handle's user ID (or of its key) into *out, as with_uid runs it.
template <typename T, typename Get>
qel_result_t
uid_value(qel_uid_handle_st *handle, T *out, qel_result_t no_key, const char *func, Get get)
{
    // `*out` is assigned after `get` has returned. A null handle, a handle without a key or an
    // index that throws therefore leaves the caller's variable as it was.
    return with_uid(
      handle, out, no_key, func, [&](qel::Key &key, const qel::UserID &uid) -> qel_result_t {
          *out = get(key, uid);
          return QEL_SUCCESS;
      });
}

// A not-owning handle of the key's signature `id`; QEL_ERROR_BAD_STATE when the key lacks it.
qel_result_t
stored_sig_handle(qel_uid_handle_st *uid, const pgp::SigID &id, qel_signature_handle_t *sig)
{
    // A user ID lists signature ids, while the signatures themselves are held by the key. The id
    // is looked up there first, so a missing signature gets its own code.
    if (!uid->key->has_sig(id)) {
        return QEL_ERROR_BAD_STATE;
    }
    // The new handle points at the key's own signature object, so it must not be used after that
    // signature or its key is gone.
    return qel_key_return_signature(uid->ffi, uid->key, &uid->key->get_sig(id), sig);
}

} // namespace

// Certifies a new user ID with the secret half and adds it to the public half too when there is
// one. The cheap argument checks come first, so that a bad hash or an overlong name is refused
// before the application is asked for a key or a password.
extern "C" QEL_API qel_result_t
qel_key_add_uid(qel_key_handle_t handle,
                const char *     uid,
                const char *     hash,
                uint32_t         expiration,
                uint8_t          key_flags,
                bool             primary)
{
    if (!handle || !uid) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        const char *hash_name = hash ? hash : "SHA256";
        // An unknown name looks up as 0, which ffi_hash_usable() refuses, so one test covers both
        // unknown names and hashes that are named in the table but not usable, such as SM3.
        int         halg = id_str_pair::lookup(ffi_hash_alg_map, hash_name, 0);
        if (!ffi_hash_usable(halg)) {
            QEL_LOG_FD(ffi->log(), "Invalid hash: %s", hash_name);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // The limit counts bytes, not characters: 128 bytes pass, 129 are refused, and a UTF-8
        // name with multi-byte letters reaches the limit with fewer characters.
        if (std::strlen(uid) > MAX_UID_LENGTH) {
            QEL_LOG_FD(ffi->log(), "UserID too long");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel::CertParams cert;
        cert.userid = uid;
        cert.flags = key_flags;
        cert.key_expiration = expiration;
        cert.primary = primary;

        qel_result_t res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        // The secret half makes the certification, so the call ends here without one, before the
        // public half is looked for.
        qel::Key *seckey = get_key_require_secret(handle);
        if (!seckey || !seckey->usable_for(PGP_OP_ADD_USERID)) {
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        // The returned pointer is not kept: the public half is read from the handle after the
        // check below. Having none is no error, the user ID then goes to the secret half alone.
        get_key_require_public(handle);
        // The lookups may have called the application, which may have unloaded the key.
        res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        // The pointer from the first lookup may be stale by now, so both halves are taken afresh
        // from the checked handle.
        seckey = handle->secret_key;
        qel::Key *pubkey = handle->public_key;
        if (!seckey) {
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        // The password callback may unload either half: both are looked at again after it.
        bool was_locked = seckey->is_locked();
        // Without a public half the secret key is passed in both places, since the call takes
        // references. On failure the function returns before `relock` exists.
        if (qel_result_t res = ffi_unlock_held(ffi, *seckey, pubkey ? *pubkey : *seckey, PGP_OP_ADD_USERID)) {
            return res;
        }
        // Must follow the successful unlock and precede the certification: as a local object it is
        // destroyed on the normal return and also when add_uid_cert() throws. It is given the lock
        // state noted before the unlocking.
        FfiRelock relock(*seckey, was_locked);
        // The last argument is null when there is no public half, and also when both halves are
        // one and the same object, which must not receive the user ID twice.
        seckey->add_uid_cert(
          cert, static_cast<pgp_hash_alg_t>(halg), ffi->security_ctx, pubkey != seckey ? pubkey : nullptr);
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

// Answers the user ID marked primary or, when none is marked, the first valid one. With no mark
// and three user IDs of which the first is invalid, the answer is the one at index 1. A key with
// no valid user ID and no mark gives QEL_ERROR_BAD_PARAMETERS.
extern "C" QEL_API qel_result_t
qel_key_get_primary_uid(qel_key_handle_t handle, char **uid)
{
    if (!handle || !uid) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = uid_key(handle, res, QEL_ERROR_BAD_PARAMETERS);
        if (!key) {
            return res;
        }
        if (key->has_primary_uid()) {
            uint32_t idx = key->get_primary_uid();
            // The primary index is stored apart from the list, so it is checked against the list's
            // length before use.
            if (idx >= key->uid_count()) {
                return QEL_ERROR_BAD_PARAMETERS;
            }
            return string_out(key->get_uid(idx).str, uid);
        }
        for (size_t i = 0; i < key->uid_count(); i++) {
            if (key->get_uid(i).valid) {
                return string_out(key->get_uid(i).str, uid);
            }
        }
        return QEL_ERROR_BAD_PARAMETERS;
    }
    FFI_GUARD
}

// A key without user IDs is a success with a count of 0; a handle without a key is an error.
extern "C" QEL_API qel_result_t
qel_key_get_uid_count(qel_key_handle_t handle, size_t *count)
{
    if (!handle || !count) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = uid_key(handle, res, QEL_ERROR_BAD_PARAMETERS);
        if (!key) {
            return res;
        }
        *count = key->uid_count();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_get_uid_at(qel_key_handle_t handle, size_t idx, char **uid)
{
    if (!handle || !uid) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        // A handle with neither half answers QEL_ERROR_NULL_POINTER here, unlike the count and
        // handle functions, which answer QEL_ERROR_BAD_PARAMETERS.
        qel::Key *   key = uid_key(handle, res, QEL_ERROR_NULL_POINTER);
        if (!key) {
            return res;
        }
        if (idx >= key->uid_count()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return string_out(key->get_uid(idx).str, uid);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_get_uid_handle_at(qel_key_handle_t handle, size_t idx, qel_uid_handle_t *uid)
{
    if (!handle || !uid) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = uid_key(handle, res, QEL_ERROR_BAD_PARAMETERS);
        if (!key) {
            return res;
        }
        if (idx >= key->uid_count()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Allocated with malloc() because qel_uid_handle_destroy() releases it with free(). No
        // constructor runs, so the defaults in the struct do not apply: a field added to it must
        // also be set below.
        auto *made = static_cast<qel_uid_handle_st *>(std::malloc(sizeof(qel_uid_handle_st)));
        if (!made) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        made->ffi = handle->ffi;
        // This is the public half when there is one, so later queries and signature handles refer
        // to that half. The pointer is kept without a fingerprint to find the key again: the key
        // must stay loaded while the handle is used.
        made->key = key;
        made->idx = idx;
        *uid = made;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

// Removes the user ID from both halves of the key. The user-ID handle is neither freed nor
// updated: the caller still has to destroy it.
extern "C" QEL_API qel_result_t
qel_uid_remove(qel_key_handle_t handle, qel_uid_handle_t uid)
{
    if (!handle || !uid) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        // Both lookups are made to fill the handle; the halves are read from it after the next
        // check, as the second lookup may have changed what the first one found.
        get_key_require_public(handle);
        get_key_require_secret(handle);
        res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        qel::Key *pub = handle->public_key;
        qel::Key *sec = handle->secret_key;
        // The user-ID handle must come from one of this key's halves, and its index must still be
        // in range, since earlier removals may have shortened the list.
        if ((!pub && !sec) || !uid->key || (uid->key != pub && uid->key != sec) ||
            uid->idx >= uid->key->uid_count()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // The halves may list their user IDs in different orders (each was merged on its
        // own): the user ID is found in each by its packet, not by the handle's index.
        const pgp_userid_pkt_t target = uid->key->get_uid(uid->idx).pkt;
        // `target` is a copy, not a reference, because the first deletion may destroy the packet
        // that the search in the other half still needs.
        bool                   removed = false;
        auto                   remove_from = [&](qel::Key *key, qel::KeyStore &store) {
            // The half that the handle names uses the index directly; the other one is searched. A
            // user ID at index 2 of the public half and 0 of the secret half is deleted at 2 and
            // at 0. An index past the end means that this half lacks it.
            size_t idx = key == uid->key ? uid->idx : key->uid_idx(target);
            if (idx >= key->uid_count()) {
                return;
            }
            key->del_uid(idx);
            // Follows the deletion so that the key is judged without the removed user ID, against
            // the store that holds this half.
            key->revalidate(store);
            removed = true;
        };
        if (pub) {
            remove_from(pub, *handle->ffi->public_store);
        }
        // When both halves are one object a second pass would reuse the same index and delete the
        // neighbour: removing index 1 of A, B, C would take C as well as B.
        if (sec && sec != pub) {
            remove_from(sec, *handle->ffi->secret_store);
        }
        return removed ? QEL_SUCCESS : QEL_ERROR_BAD_PARAMETERS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_uid_get_type(qel_uid_handle_t handle, int *type)
{
    return with_uid(handle, type, QEL_ERROR_NULL_POINTER, __func__,
                    [&](qel::Key &, const qel::UserID &uid) -> qel_result_t {
                        switch (uid.pkt.tag) {
                        case PGP_PKT_USER_ID:
                            *type = QEL_USER_ID;
                            return QEL_SUCCESS;
                        case PGP_PKT_USER_ATTR:
                            *type = QEL_USER_ATTR;
                            return QEL_SUCCESS;
                        // A packet that is neither a user ID nor an attribute leaves `*type`
                        // unset.
                        default:
                            return QEL_ERROR_BAD_STATE;
                        }
                    });
}

extern "C" QEL_API qel_result_t
qel_uid_get_data(qel_uid_handle_t handle, uint8_t **data, size_t *size)
{
    // with_uid() checks the handle and one output, here `data`, so the second output is checked
    // before it.
    if (!size) {
        return QEL_ERROR_NULL_POINTER;
    }
    return with_uid(handle, data, QEL_ERROR_NULL_POINTER, __func__,
                    [&](qel::Key &, const qel::UserID &uid) -> qel_result_t {
                        const std::vector<uint8_t> &body = uid.pkt.uid;
                        // One byte at least, so that an empty body is not a failed allocation.
                        auto *copy = static_cast<uint8_t *>(std::malloc(body.size() ? body.size() : 1));
                        if (!copy) {
                            return QEL_ERROR_OUT_OF_MEMORY;
                        }
                        // An empty vector may give a null data pointer, which memcpy() must not
                        // receive even for a length of 0. The buffer gets no terminating zero: the
                        // caller must go by `*size`, and owns the memory.
                        if (!body.empty()) {
                            std::memcpy(copy, body.data(), body.size());
                        }
                        *data = copy;
                        *size = body.size();
                        return QEL_SUCCESS;
                    });
}

extern "C" QEL_API qel_result_t
qel_uid_is_primary(qel_uid_handle_t handle, bool *primary)
{
    return uid_value(handle, primary, QEL_ERROR_NULL_POINTER, __func__,
                     [&](const qel::Key &key, const qel::UserID &) {
                         // False for every user ID of a key without a primary mark, even for the
                         // one that qel_key_get_primary_uid() then falls back to.
                         return key.has_primary_uid() && key.get_primary_uid() == handle->idx;
                     });
}

extern "C" QEL_API qel_result_t
qel_uid_is_valid(qel_uid_handle_t handle, bool *valid)
{
    return uid_value(handle, valid, QEL_ERROR_NULL_POINTER, __func__,
                     [](const qel::Key &, const qel::UserID &uid) { return uid.valid; });
}

extern "C" QEL_API qel_result_t
qel_uid_is_revoked(qel_uid_handle_t handle, bool *result)
{
    return uid_value(handle, result, QEL_ERROR_BAD_PARAMETERS, __func__,
                     [](const qel::Key &, const qel::UserID &uid) { return uid.revoked; });
}

extern "C" QEL_API qel_result_t
qel_uid_get_signature_count(qel_uid_handle_t handle, size_t *count)
{
    return uid_value(handle, count, QEL_ERROR_BAD_PARAMETERS, __func__,
                     [](const qel::Key &, const qel::UserID &uid) { return uid.sig_count(); });
}

extern "C" QEL_API qel_result_t
qel_uid_get_signature_at(qel_uid_handle_t handle, size_t idx, qel_signature_handle_t *sig)
{
    return with_uid(handle, sig, QEL_ERROR_BAD_PARAMETERS, __func__,
                    [&](qel::Key &, const qel::UserID &uid) -> qel_result_t {
                        if (idx >= uid.sig_count()) {
                            return QEL_ERROR_BAD_PARAMETERS;
                        }
                        return stored_sig_handle(handle, uid.get_sig(idx), sig);
                    });
}

// Does its own checks instead of using with_uid(), so that a handle whose user ID went away
// answers QEL_ERROR_BAD_STATE rather than the code of a caught exception.
extern "C" QEL_API qel_result_t
qel_uid_get_revocation_signature(qel_uid_handle_t handle, qel_signature_handle_t *sig)
{
    if (!handle || !sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->key) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        if (handle->idx >= handle->key->uid_count()) {
            return QEL_ERROR_BAD_STATE;
        }
        const qel::UserID &uid = handle->key->get_uid(handle->idx);
        // Not being revoked is a success with a null handle, so callers must test the handle as
        // well as the result.
        if (!uid.revoked) {
            *sig = nullptr;
            return QEL_SUCCESS;
        }
        return stored_sig_handle(handle, uid.revocation.sigid, sig);
    }
    FFI_GUARD
}

// Frees the record alone; the key and the library object are not touched. Null is accepted, as
// free() ignores it.
extern "C" QEL_API qel_result_t
qel_uid_handle_destroy(qel_uid_handle_t handle)
{
    std::free(handle);
    return QEL_SUCCESS;
}
