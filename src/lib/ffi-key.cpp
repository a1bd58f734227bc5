// Exported: key handles, the keys' identifiers, their subkeys and default keys, validity and
// expiration changes. The plain properties are in ffi-key-props.cpp.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "lib/crypto/mem.h"
#include "lib/ffi-key.h"
#include "lib/ffi-locate.h"
#include "lib/logging.h"

namespace {

// Whether the store holds exactly this key record for the fingerprint. Only the address is
// compared: the held pointer may name freed memory.
bool
still_in(const qel::KeyStore &store, const pgp::Fingerprint &fp, const qel::Key *key)
{
    // The lookup goes by fingerprint, so a key that was unloaded and loaded again at another
    // address counts as gone, even though the store has an equal key.
    return store.get_key(fp) == key;
}

// A key the provider answered for the missing half: kept only when it is the same key.
void
take_half(qel_key_handle_st *handle, qel::Key *found, bool secret)
{
    // A provider may answer with some other key, above all to a key ID search, which is looser
    // than a fingerprint. Comparing the whole fingerprint keeps the handle from switching keys; on
    // a mismatch the half stays null.
    if (!found || !(found->fp() == handle->fp)) {
        return;
    }
    (secret ? handle->secret_key : handle->public_key) = found;
}

// Gives the half picked by `secret`, asking the provider first by fingerprint and then by key ID
// when the handle lacks it. Null means that neither request found the key, or that the handle held
// no half to start from.
qel::Key *
complete_half(qel_key_handle_st *handle, bool secret)
{
    // `want` refers to the handle's own field, so what take_half stores or the check drops shows
    // up in the value returned at the end.
    qel::Key *&want = secret ? handle->secret_key : handle->public_key;
    qel::Key * have = secret ? handle->public_key : handle->secret_key;
    if (want || !have) {
        return want;
    }
    const qel::KeyProvider &provider = handle->ffi->key_provider;
    // The provider may call the application, which may unload keys: the handle is checked
    // again after every request and the searches are built from the kept fingerprint.
    qel::KeyFingerprintSearch byfp(handle->fp);
    qel::Key *                found = provider.request_key(byfp, PGP_OP_UNKNOWN, secret);
    // The provider's answer is stored only while the handle still passes the check. If the
    // application unloaded the held half during the request, the handle stays empty and is not
    // revived with the answer.
    if (ffi_key_handle_check(handle) == QEL_SUCCESS) {
        take_half(handle, found, secret);
    }
    // The key ID request is a fallback for when the fingerprint brought nothing. It is skipped
    // once both halves are gone, which is the state a failed check above leaves behind.
    if (!want && (handle->public_key || handle->secret_key)) {
        qel::KeyIDSearch byid(handle->fp.keyid());
        found = provider.request_key(byid, PGP_OP_UNKNOWN, secret);
        if (ffi_key_handle_check(handle) == QEL_SUCCESS) {
            take_half(handle, found, secret);
        }
    }
    return want;
}

} // namespace

qel_result_t
ffi_key_handle_check(qel_key_handle_st *handle)
{
    // The lookups below would null both halves of a handle whose keys are in no store, so a
    // transient handle has to leave before them.
    if (handle->transient) {
        return QEL_SUCCESS;
    }
    qel_ffi_st *ffi = handle->ffi;
    if (handle->public_key && !still_in(*ffi->public_store, handle->fp, handle->public_key)) {
        handle->public_key = nullptr;
    }
    if (handle->secret_key && !still_in(*ffi->secret_store, handle->fp, handle->secret_key)) {
        handle->secret_key = nullptr;
    }
    // One surviving half is enough, since complete_half can ask for the other one later.
    if (handle->public_key || handle->secret_key) {
        return QEL_SUCCESS;
    }
    QEL_LOG_FD(ffi->log(), "Key %s is no longer loaded.",
               qel::bin_to_hex(handle->fp.data(), handle->fp.size()).c_str());
    return QEL_ERROR_KEY_NOT_FOUND;
}

qel::Key *
get_key_require_public(qel_key_handle_st *handle)
{
    return complete_half(handle, false);
}

qel::Key *
get_key_require_secret(qel_key_handle_st *handle)
{
    return complete_half(handle, true);
}

// With only the secret half held, this still asks the provider for the public one first, so it may
// reach the application although a usable key is at hand. Callers therefore check the handle again
// afterwards.
qel::Key *
get_key_prefer_public(qel_key_handle_st *handle)
{
    if (qel::Key *key = get_key_require_public(handle)) {
        return key;
    }
    return get_key_require_secret(handle);
}

namespace {

// Upper-case hex in a new malloc'd string.
qel_result_t
hex_out(const uint8_t *data, size_t len, char **out)
{
    std::string hex = qel::bin_to_hex(data, len);
    // A 20-byte fingerprint must give 40 digits, and the buffer below then takes 41 bytes with the
    // terminator. Any other length is treated as a failed conversion. Zero bytes of input pass and
    // give an empty string.
    if (hex.size() != len * 2) {
        *out = nullptr;
        return QEL_ERROR_UNKNOWN;
    }
    *out = static_cast<char *>(std::malloc(hex.size() + 1));
    if (!*out) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    std::memcpy(*out, hex.c_str(), hex.size() + 1);
    return QEL_SUCCESS;
}

} // namespace

qel::Key *
ffi_handle_key(qel_key_handle_st *handle, qel_result_t &res)
{
    res = ffi_key_handle_check(handle);
    if (res) {
        return nullptr;
    }
    qel::Key *key = get_key_prefer_public(handle);
    // The lookups may have called the application, which may have unloaded the key.
    res = ffi_key_handle_check(handle);
    // A transient handle passes the check even with both halves null, which is how a successful
    // check can come with no key.
    if (!res && !key) {
        res = QEL_ERROR_BAD_PARAMETERS;
    }
    return res ? nullptr : key;
}

namespace {

// The zero entry ends the table. Zero is also what qel_key_get_default_key takes as the answer for
// a name that is not listed, so no usage may have the value 0.
const id_str_pair key_usage_map[] = {
  {PGP_KF_SIGN, "sign"},
  {PGP_KF_CERTIFY, "certify"},
  {PGP_KF_ENCRYPT, "encrypt"},
  {PGP_KF_AUTH, "authenticate"},
  {0, nullptr},
};

// Looks only in the two stores and never asks the provider. Null means that neither store has the
// key; otherwise the new handle is destroyed with qel_key_handle_destroy.
qel_key_handle_st *
handle_for(qel_ffi_st *ffi, const pgp::Fingerprint &fp)
{
    qel::Key *pub = ffi->public_store->get_key(fp);
    qel::Key *sec = ffi->secret_store->get_key(fp);
    return (pub || sec) ? ffi_key_handle_new(ffi, pub, sec) : nullptr;
}

// Validates the public key when it never was; false when it still is not validated.
bool
ensure_validated(qel_ffi_st *ffi, qel::Key &key)
{
    // A key is validated once and keeps the outcome. Being validated means that the check was
    // carried out, not that the key passed it: qel_key_is_valid reads valid() separately.
    if (!key.validated()) {
        key.validate(*ffi->public_store);
    }
    return key.validated();
}

// The handle's public half, validated, with the code to answer in `res` when there is none:
// the handle is checked again after the lookup, which may call the application key callback.
qel::Key *
validated_public_key(qel_key_handle_st *handle, qel_result_t &res)
{
    if ((res = ffi_key_handle_check(handle))) {
        return nullptr;
    }
    qel::Key *key = get_key_require_public(handle);
    if ((res = ffi_key_handle_check(handle))) {
        return nullptr;
    }
    // A handle that has only a secret half, with no public one to be found, ends here: the
    // validity functions answer from public keys alone.
    if (!key) {
        res = QEL_ERROR_BAD_PARAMETERS;
        return nullptr;
    }
    if (!ensure_validated(handle->ffi, *key)) {
        res = QEL_ERROR_VERIFICATION_FAILED;
        return nullptr;
    }
    return key;
}

} // namespace

const id_str_pair *
ffi_key_usage_map()
{
    return key_usage_map;
}

extern "C" QEL_API qel_result_t
qel_key_handle_destroy(qel_key_handle_t key)
{
    // Deleting null does nothing, so destroying a null handle succeeds as well.
    delete key;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_key_get_fprint(qel_key_handle_t handle, char **fprint)
{
    return with_handle_key(handle, fprint, __func__, [&](qel::Key *key) -> qel_result_t {
        return hex_out(key->fp().data(), key->fp().size(), fprint);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_keyid(qel_key_handle_t handle, char **keyid)
{
    return with_handle_key(handle, keyid, __func__, [&](qel::Key *key) -> qel_result_t {
        return hex_out(key->keyid().data(), key->keyid().size(), keyid);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_grip(qel_key_handle_t handle, char **grip)
{
    return with_handle_key(handle, grip, __func__, [&](qel::Key *key) -> qel_result_t {
        return hex_out(key->grip().data(), key->grip().size(), grip);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_primary_fprint(qel_key_handle_t handle, char **fprint)
{
    return with_handle_key(handle, fprint, __func__, [&](qel::Key *key) -> qel_result_t {
        if (!key->is_subkey()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // A subkey that does not know its primary gets success with a null string, while a primary
        // key was refused above. Callers must test the string, not only the result code.
        if (!key->has_primary_fp()) {
            *fprint = nullptr;
            return QEL_SUCCESS;
        }
        const pgp::Fingerprint &fp = key->primary_fp();
        return hex_out(fp.data(), fp.size(), fprint);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_primary_grip(qel_key_handle_t handle, char **grip)
{
    return with_handle_key(handle, grip, __func__, [&](qel::Key *key) -> qel_result_t {
        if (!key->is_subkey()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *grip = nullptr;
        if (!key->has_primary_fp()) {
            return QEL_SUCCESS;
        }
        const pgp::Fingerprint &fp = key->primary_fp();
        // The fingerprint of the primary is recorded in the subkey, but the grip has to be read
        // from the primary's own record. That record must be in one of the stores; if it is in
        // neither, the answer is success with a null grip.
        qel::Key *primary = handle->ffi->public_store->get_key(fp);
        if (!primary) {
            primary = handle->ffi->secret_store->get_key(fp);
        }
        if (!primary) {
            return QEL_SUCCESS;
        }
        return hex_out(primary->grip().data(), primary->grip().size(), grip);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_subkey_count(qel_key_handle_t handle, size_t *count)
{
    return with_handle_key(handle, count, __func__, [&](qel::Key *key) -> qel_result_t {
        *count = key->subkey_count();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_subkey_at(qel_key_handle_t handle, size_t idx, qel_key_handle_t *subkey)
{
    return with_handle_key(handle, subkey, __func__, [&](qel::Key *key) -> qel_result_t {
        // Indexes count from zero: with two subkeys, 0 and 1 are accepted and 2 is refused,
        // leaving the caller's handle variable as it was.
        if (idx >= key->subkey_count()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *subkey = handle_for(handle->ffi, key->get_subkey_fp(idx));
        // Success can come with a null handle, when the key lists the subkey's fingerprint but
        // neither store holds the subkey.
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_default_key(qel_key_handle_t  primary_key,
                        const char *      usage,
                        uint32_t          flags,
                        qel_key_handle_t *default_key)
{
    if (!primary_key || !usage || !default_key) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        int keyflag = id_str_pair::lookup(key_usage_map, usage, 0);
        if (!keyflag) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        const uint32_t no_primary = 1, prefer_pqc = 2;
        // Bits 1 and 2 are the accepted ones. A value of 5 leaves 4 after the mask, which is
        // logged and refused.
        if (flags & ~(no_primary | prefer_pqc)) {
            QEL_LOG_FD(primary_key->ffi->log(), "Invalid flags: %u",
                       flags & ~(no_primary | prefer_pqc));
            return QEL_ERROR_BAD_PARAMETERS;
        }
        pgp_op_t op;
        switch (keyflag) {
        case PGP_KF_ENCRYPT:
            op = PGP_OP_ENCRYPT;
            break;
        case PGP_KF_SIGN:
            op = PGP_OP_SIGN;
            break;
        case PGP_KF_CERTIFY:
            op = PGP_OP_CERTIFY;
            break;
        // "authenticate" is in the usage table and so gets past the lookup, but it has no
        // operation here and is refused with the same code as an unknown name.
        default:
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel_result_t res;
        qel::Key *   key = ffi_handle_key(primary_key, res);
        if (!key) {
            return res;
        }
        qel_ffi_st *ffi = primary_key->ffi;
        *default_key = nullptr;
        qel::Key *chosen = qel::find_suitable_key(
          op, key, &ffi->key_provider, flags & no_primary, (flags & prefer_pqc) && op == PGP_OP_ENCRYPT);
        // The output handle is already null here, so a caller that ignores the code does not use
        // an old handle.
        if (!chosen) {
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        // The chosen key came from the provider, which looks it up after any callback.
        const pgp::Fingerprint fp = chosen->fp();
        qel::Key *             pub = ffi->public_store->get_key(fp);
        qel::Key *             sec = ffi->secret_store->get_key(fp);
        // Encrypting needs just the public half, while signing and certifying need the secret one.
        // A signing key found only in the public store is therefore not suitable.
        if (!sec && !(op == PGP_OP_ENCRYPT && pub)) {
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        *default_key = ffi_key_handle_new(ffi, pub, sec);
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_is_valid(qel_key_handle_t handle, bool *result)
{
    if (!handle || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = validated_public_key(handle, res);
        if (!key) {
            return res;
        }
        *result = key->valid();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_valid_till64(qel_key_handle_t handle, uint64_t *result)
{
    if (!handle || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = validated_public_key(handle, res);
        if (!key) {
            return res;
        }
        qel_ffi_st *ffi = handle->ffi;
        if (key->is_subkey()) {
            qel::Key *primary = ffi->public_store->primary_key(*key);
            // Without its primary in the public store a subkey counts as not valid at any time,
            // reported as 0 with success. With the primary there, it must be validated too before
            // the subkey's date is read.
            if (!primary) {
                *result = 0;
                return QEL_SUCCESS;
            }
            if (!ensure_validated(ffi, *primary)) {
                return QEL_ERROR_VERIFICATION_FAILED;
            }
        }
        *result = key->valid_till();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_valid_till(qel_key_handle_t handle, uint32_t *result)
{
    if (!result) {
        return QEL_ERROR_NULL_POINTER;
    }
    uint64_t     till = 0;
    qel_result_t res = qel_key_valid_till64(handle, &till);
    if (res) {
        return res;
    }
    // The 64-bit maximum is a marker with its own 32-bit answer, 0xFFFFFFFF. Other values from
    // 0xFFFFFFFE up are capped at 0xFFFFFFFE, so a distant date such as 0x100000000 cannot read as
    // the marker. Smaller values, such as 1000, pass unchanged.
    if (till == std::numeric_limits<uint64_t>::max()) {
        *result = 0xFFFFFFFFu;
    } else if (till >= 0xFFFFFFFEull) {
        *result = 0xFFFFFFFEu;
    } else {
        *result = static_cast<uint32_t>(till);
    }
    return QEL_SUCCESS;
}

// Changes the expiration with the key's secret half and then refreshes the stored records. A
// primary key needs only its own secret half; a subkey needs the secret key of its primary as
// well, which may be asked of the application.
extern "C" QEL_API qel_result_t
qel_key_set_expiration(qel_key_handle_t handle, uint32_t expiry)
{
    if (!handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res;
        qel::Key *   key = ffi_handle_key(handle, res);
        if (!key) {
            return res;
        }
        qel_ffi_st *ffi = handle->ffi;
        qel::Key *  sec = get_key_require_secret(handle);
        if ((res = ffi_key_handle_check(handle))) {
            return res;
        }
        // The request for the secret half may have led to unloading, so the public half is picked
        // again from the checked handle instead of using the earlier pointer.
        key = get_key_prefer_public(handle);
        if (!sec || !key) {
            QEL_LOG_FD(ffi->log(), "Secret key required.");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (key->is_primary()) {
            if (!qel::pgp_key_set_expiration(
                  key, sec, expiry, ffi->password_provider, ffi->security_ctx)) {
                return QEL_ERROR_UNKNOWN;
            }
            // Each record against the store that holds it.
            key->revalidate(key == sec ? *ffi->secret_store : *ffi->public_store);
            // `key` equals `sec` when no public half was found. The single record has then been
            // refreshed against the secret store already.
            if (key != sec) {
                sec->revalidate(*ffi->secret_store);
            }
            return QEL_SUCCESS;
        }
        if (!key->has_primary_fp()) {
            QEL_LOG_FD(ffi->log(), "Primary key fp not available.");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // The fingerprint is copied because the callback below may unload the subkey, and a
        // reference into it would then dangle.
        const pgp::Fingerprint    primfp = key->primary_fp();
        qel::KeyFingerprintSearch search(primfp);
        qel::Key *                primsec = ffi->secret_store->get_key(primfp);
        // The callback runs only when the primary's secret key is not loaded. Its effect is judged
        // by a second look in the store, so the application must have loaded the key there.
        if (!primsec && call_key_callback(ffi, search, true)) {
            primsec = ffi->secret_store->get_key(primfp);
            // The callback may have unloaded the subkey itself.
            if ((res = ffi_key_handle_check(handle))) {
                return res;
            }
            key = get_key_prefer_public(handle);
            sec = handle->secret_key;
        }
        if (!primsec) {
            QEL_LOG_FD(ffi->log(), "Primary secret key not found.");
            return QEL_ERROR_KEY_NOT_FOUND;
        }
        // The secret half was present before the callback; this catches the case where it was
        // unloaded meanwhile and only the public half survived.
        if (!sec) {
            QEL_LOG_FD(ffi->log(), "Secret key required.");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // In OpenPGP a subkey's expiration is kept in its binding signature, which the primary key
        // makes. That is why the primary's secret key is passed along with the subkey's own.
        if (!qel::pgp_subkey_set_expiration(
              key, primsec, sec, expiry, ffi->password_provider, ffi->security_ctx)) {
            return QEL_ERROR_UNKNOWN;
        }
        primsec->revalidate(*ffi->secret_store);
        // The primary's public record is refreshed against its own store. When none is found the
        // step is passed over and the change still counts as done.
        if (qel::Key *primpub = find_key(ffi, search, false, true)) {
            primpub->revalidate(*ffi->public_store);
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
