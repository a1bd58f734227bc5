// Exported: a key handle's plain properties (algorithm, size, curve, usage, times, revocation,
// kind) and its packets.
#include <cstdlib>
#include <cstring>

#include "lib/crypto/ec_curves.h"
#include "lib/ffi-key.h"
#include "lib/ffi-version.h"
#include "lib/key_material.h"

namespace {

// Hands out a copy made by strdup, which the caller has to free. The copy is needed because `text`
// may point into the key itself, as the revocation reason does, and would not outlive it. `text`
// must not be null, so callers test a looked-up name first.
qel_result_t
string_out(const char *text, char **out)
{
    *out = strdup(text);
    return *out ? QEL_SUCCESS : QEL_ERROR_OUT_OF_MEMORY;
}

// A property of the handle's key into *result: the argument and handle checks and the guard,
// which reports under the exported function's name `func`.
template <typename T, typename Get>
qel_result_t
key_property(qel_key_handle_t handle, T *result, const char *func, Get get)
{
    // `func` is a parameter because __func__ written here would give the name of this helper, not
    // that of the exported function.
    return with_handle_key(handle, result, func, [&](qel::Key *key) -> qel_result_t {
        *result = get(*key);
        return QEL_SUCCESS;
    });
}

// The revoked key's revocation code into *result, compared with `code`.
qel_result_t
revocation_is(qel_key_handle_t handle, bool *result, pgp_revocation_type_t code, const char *func)
{
    return with_handle_key(handle, result, func, [&](qel::Key *key) -> qel_result_t {
        // A key that is not revoked gives an error and not false, so callers ask
        // qel_key_is_revoked first. For a key revoked as superseded, qel_key_is_superseded yields
        // true while qel_key_is_retired succeeds with false.
        if (!key->revoked()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *result = key->revocation().code == code;
        return QEL_SUCCESS;
    });
}

// Whether the key packet is a primary-key (or else a subkey) packet.
qel_result_t
packet_kind_is(qel_key_handle_t handle, bool *result, bool primary, const char *func)
{
    return with_handle_key(handle, result, func, [&](qel::Key *key) -> qel_result_t {
        // A key file says nothing of the packet it would be written as.
        if (key->format == qel::KeyFormat::G10) {
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        *result = primary ? key->is_primary() : key->is_subkey();
        return QEL_SUCCESS;
    });
}

// Serializes exactly the half that `secret` names, without falling back to the other one. The
// caller owns the returned buffer and has to free it.
qel_result_t
key_data(qel_key_handle_t handle, uint8_t **buf, size_t *buf_len, bool secret)
{
    if (!handle || !buf || !buf_len) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // The handle is checked before its key pointers are read, since keys may have left the
        // stores after the handle was made.
        qel_result_t res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        qel::Key *key = secret ? handle->secret_key : handle->public_key;
        if (!key) {
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        qel::secure_bytes data = key->write_vec();
        *buf = static_cast<uint8_t *>(std::calloc(1, data.size() ? data.size() : 1));
        // At least one byte is requested, because calloc may return null for a size of zero. A
        // null pointer here therefore means only that memory ran out, and empty data gives a valid
        // buffer with a length of 0.
        if (!*buf) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        std::memcpy(*buf, data.data(), data.size());
        *buf_len = data.size();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

} // namespace

extern "C" QEL_API qel_result_t
qel_key_get_version(qel_key_handle_t handle, int *version)
{
    // __func__ is passed from outside the lambda on purpose: inside the lambda body it would name
    // the call operator instead of this function.
    return with_handle_key(handle, version, __func__, [&](qel::Key *key) -> qel_result_t {
        *version = static_cast<int>(key->version());
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_alg(qel_key_handle_t handle, char **alg)
{
    return with_handle_key(handle, alg, __func__, [&](qel::Key *key) -> qel_result_t {
        const char *name = id_str_pair::lookup(ffi_pubkey_alg_map, key->alg(), nullptr);
        // An algorithm without a name is an error, so string_out never receives a null pointer.
        if (!name) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return string_out(name, alg);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_bits(qel_key_handle_t handle, uint32_t *bits)
{
    return with_handle_key(handle, bits, __func__, [&](qel::Key *key) -> qel_result_t {
        // Missing key material and a size of zero are treated alike: both become 0 and then an
        // error, so a successful call never reports 0 bits.
        size_t size = key->material() ? key->material()->bits() : 0;
        if (!size) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *bits = static_cast<uint32_t>(size);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_dsa_qbits(qel_key_handle_t handle, uint32_t *qbits)
{
    return with_handle_key(handle, qbits, __func__, [&](qel::Key *key) -> qel_result_t {
        auto *dsa = dynamic_cast<const pgp::DSAKeyMaterial *>(key->material());
        // The cast gives null both for a key without material and for one that is not DSA, so this
        // one test covers the two cases.
        if (!dsa) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *qbits = static_cast<uint32_t>(dsa->qbits());
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_curve(qel_key_handle_t handle, char **curve)
{
    return with_handle_key(handle, curve, __func__, [&](qel::Key *key) -> qel_result_t {
        const pgp::ec::Curve *desc = pgp::ec::Curve::get(key->curve());
        // Either the curve has no description or it has one without an OpenPGP name. Both are
        // errors, and the order matters because the name is read through `desc`.
        if (!desc || !desc->openpgp_name) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return string_out(desc->openpgp_name, curve);
    });
}

// Written out instead of using with_handle_key because `usage` needs a null check too.
extern "C" QEL_API qel_result_t
qel_key_allows_usage(qel_key_handle_t handle, const char *usage, bool *result)
{
    if (!handle || !usage || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // Zero stands for a usage name that is not in the map, which works because a mask of zero
        // could never match. Such a name is refused before the key is looked up. Further down, a
        // single bit shared by the mask and the key's flags is enough for true.
        int flags = id_str_pair::lookup(ffi_key_usage_map(), usage, 0);
        if (!flags) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel_result_t res;
        qel::Key *   key = ffi_handle_key(handle, res);
        if (!key) {
            return res;
        }
        *result = key->flags() & flags;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

// The four getters from here on differ only in the value that the lambda reads; key_property does
// the checks and stores the result.
extern "C" QEL_API qel_result_t
qel_key_get_creation(qel_key_handle_t handle, uint32_t *result)
{
    return key_property(handle, result, __func__, [](qel::Key &key) { return key.creation(); });
}

extern "C" QEL_API qel_result_t
qel_key_get_expiration(qel_key_handle_t handle, uint32_t *result)
{
    return key_property(handle, result, __func__, [](qel::Key &key) { return key.expiration(); });
}

extern "C" QEL_API qel_result_t
qel_key_is_revoked(qel_key_handle_t handle, bool *result)
{
    return key_property(handle, result, __func__, [](qel::Key &key) { return key.revoked(); });
}

extern "C" QEL_API qel_result_t
qel_key_is_expired(qel_key_handle_t handle, bool *result)
{
    return key_property(handle, result, __func__, [](qel::Key &key) { return key.expired(); });
}

extern "C" QEL_API qel_result_t
qel_key_get_revocation_reason(qel_key_handle_t handle, char **result)
{
    return with_handle_key(handle, result, __func__, [&](qel::Key *key) -> qel_result_t {
        // Separates a key that is not revoked, which is an error, from a revoked key with an empty
        // reason, which succeeds with an empty string that the caller must still free.
        if (!key->revoked()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return string_out(key->revocation().reason.c_str(), result);
    });
}

extern "C" QEL_API qel_result_t
qel_key_is_superseded(qel_key_handle_t handle, bool *result)
{
    return revocation_is(handle, result, PGP_REVOCATION_SUPERSEDED, __func__);
}

extern "C" QEL_API qel_result_t
qel_key_is_compromised(qel_key_handle_t handle, bool *result)
{
    return revocation_is(handle, result, PGP_REVOCATION_COMPROMISED, __func__);
}

extern "C" QEL_API qel_result_t
qel_key_is_retired(qel_key_handle_t handle, bool *result)
{
    return revocation_is(handle, result, PGP_REVOCATION_RETIRED, __func__);
}

extern "C" QEL_API qel_result_t
qel_key_is_primary(qel_key_handle_t handle, bool *result)
{
    // `true` asks for the primary kind and `false`, in qel_key_is_sub, for the subkey kind. Both
    // give QEL_ERROR_NO_SUITABLE_KEY for a key in G10 format.
    return packet_kind_is(handle, result, true, __func__);
}

extern "C" QEL_API qel_result_t
qel_key_is_sub(qel_key_handle_t handle, bool *result)
{
    return packet_kind_is(handle, result, false, __func__);
}

// Answers from the handle's own pointer. A missing half is a successful false here, whereas
// key_data reports it as QEL_ERROR_NO_SUITABLE_KEY.
extern "C" QEL_API qel_result_t
qel_key_have_secret(qel_key_handle_t handle, bool *result)
{
    if (!handle || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        *result = handle->secret_key;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_key_have_public(qel_key_handle_t handle, bool *result)
{
    if (!handle || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        *result = handle->public_key;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_get_public_key_data(qel_key_handle_t handle, uint8_t **buf, size_t *buf_len)
{
    return key_data(handle, buf, buf_len, false);
}

// On a handle that holds only the public half this fails with QEL_ERROR_NO_SUITABLE_KEY;
// qel_key_have_secret tells beforehand.
extern "C" QEL_API qel_result_t
qel_get_secret_key_data(qel_key_handle_t handle, uint8_t **buf, size_t *buf_len)
{
    return key_data(handle, buf, buf_len, true);
}
