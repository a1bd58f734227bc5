// Exported: the fields of a signature handle's signature (type, algorithms, times, flags, key
// server, issuer), its preferred-algorithm lists, its signer, designated revoker, revocation
// reason and trust.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/ffi-locate.h"
#include "lib/ffi-signature-access.h"
#include "lib/ffi-version.h"

// Reads single fields out of the signature packet behind a handle and converts them to plain C
// values or newly allocated text. Numbers go through sig_value and preference lists through
// pref_count and pref_at, which rely on with_signature for the null checks and the exception
// guard; calls with optional outputs or a different error code make those checks themselves. Text
// ends in the shared helpers at the top, which allocate with malloc, so the caller owns what it
// receives.
qel_result_t
ffi_sig_text_out(const char *text, size_t len, char **out)
{
    // One byte more than the text, for the NUL: 5 characters take 6 bytes. When the allocation
    // fails, *out is left as it was.
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // memcpy must not get a null pointer even for zero bytes, so empty text skips the copy and
    // yields just the NUL.
    if (len) {
        std::memcpy(copy, text, len);
    }
    copy[len] = '\0';
    *out = copy;
    return QEL_SUCCESS;
}

qel_result_t
ffi_sig_hex_out(const uint8_t *data, size_t len, char **out)
{
    // Two digits for each byte and one NUL: 8 bytes of key ID take 17 characters, a 20-byte
    // fingerprint takes 41.
    size_t hexlen = len * 2 + 1;
    char * hex = static_cast<char *>(std::malloc(hexlen));
    if (!hex) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // The buffer belongs to this function until *out is set, so a failed encoding frees it, and
    // *out gets null rather than a freed address.
    if (!qel::hex_encode(data, len, hex, hexlen)) {
        std::free(hex);
        *out = nullptr;
        return QEL_ERROR_UNKNOWN;
    }
    *out = hex;
    return QEL_SUCCESS;
}

qel_result_t
ffi_sig_name_out(const id_str_pair table[], int id, char **out)
{
    // The null default tells an id missing from the table apart from any real name, and has to be
    // caught before strlen.
    const char *name = id_str_pair::lookup(table, id, nullptr);
    if (!name) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return ffi_sig_text_out(name, std::strlen(name), out);
}

namespace {

qel_result_t
string_out(const std::string &text, char **out)
{
    return ffi_sig_text_out(text.data(), text.size(), out);
}

// A plain value of the signature packet into *out.
template <typename T, typename Get>
qel_result_t
sig_value(qel_signature_handle_t handle, T *out, const char *func, Get get)
{
    // The conversion to the caller's type happens here, so one helper serves uint32_t, bool and
    // size_t outputs. *out is written only after the getter has returned, so an exception from it
    // leaves the output untouched.
    return with_signature(handle, out, func, [&](qel::Signature &sig) -> qel_result_t {
        *out = static_cast<T>(get(sig.sig));
        return QEL_SUCCESS;
    });
}

// The preference lists that the handle readers expose, with their name tables.
struct PrefList {
    pgp::pkt::sigsub::Type type;
    const id_str_pair *    table;
};
// The lists hold bare numbers whose meaning depends on the kind of algorithm, so each list type is
// tied to its own name table. A count and its matching reader must use the same entry.
const PrefList PREF_SYMM = {pgp::pkt::sigsub::Type::PreferredSymmetric, ffi_symm_alg_map};
const PrefList PREF_HASH = {pgp::pkt::sigsub::Type::PreferredHash, ffi_hash_alg_map};
const PrefList PREF_Z = {pgp::pkt::sigsub::Type::PreferredCompress, ffi_z_alg_map};

// func comes from the exported caller: __func__ taken in here would put this helper's name in the
// guard's report.
qel_result_t
pref_count(qel_signature_handle_t handle, size_t *count, const PrefList &list, const char *func)
{
    return sig_value(handle, count, func, [&](const pgp::pkt::Signature &sig) {
        return sig.preferred(list.type).size();
    });
}

qel_result_t
pref_at(qel_signature_handle_t handle,
        size_t                 idx,
        char **                alg,
        const PrefList &       list,
        const char *           func)
{
    return with_signature(handle, alg, func, [&](qel::Signature &sig) -> qel_result_t {
        std::vector<uint8_t> algs = sig.sig.preferred(list.type);
        // Valid positions run from 0 to the count less one: with 3 entries, 2 is the last and 3 is
        // refused. An entry whose id has no name gives the same error, although pref_count counts
        // it.
        if (idx >= algs.size()) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return ffi_sig_name_out(list.table, algs[idx], alg);
    });
}

} // namespace

extern "C" QEL_API qel_result_t
qel_signature_get_type(qel_signature_handle_t handle, char **type)
{
    return with_signature(handle, type, __func__, [&](qel::Signature &sig) -> qel_result_t {
        // An unlisted type still succeeds, with the text "unknown", whereas the algorithm readers
        // below refuse an id they cannot name.
        const char *name = id_str_pair::lookup(ffi_sig_type_map, sig.sig.type, "unknown");
        return ffi_sig_text_out(name, std::strlen(name), type);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_alg(qel_signature_handle_t handle, char **alg)
{
    return with_signature(handle, alg, __func__, [&](qel::Signature &sig) {
        return ffi_sig_name_out(ffi_pubkey_alg_map, sig.sig.palg, alg);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_hash_alg(qel_signature_handle_t handle, char **alg)
{
    return with_signature(handle, alg, __func__, [&](qel::Signature &sig) {
        return ffi_sig_name_out(ffi_hash_alg_map, sig.sig.halg, alg);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_creation(qel_signature_handle_t handle, uint32_t *create)
{
    return sig_value(handle, create, __func__, [](const pgp::pkt::Signature &sig) {
        return sig.creation();
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_expiration(qel_signature_handle_t handle, uint32_t *expires)
{
    return sig_value(handle, expires, __func__, [](const pgp::pkt::Signature &sig) {
        return sig.expiration();
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_features(qel_signature_handle_t handle, uint32_t *features)
{
    return sig_value(handle, features, __func__, [](const pgp::pkt::Signature &sig) {
        return sig.key_get_features();
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_key_flags(qel_signature_handle_t handle, uint32_t *flags)
{
    return sig_value(handle, flags, __func__, [](const pgp::pkt::Signature &sig) {
        return sig.key_flags();
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_key_expiration(qel_signature_handle_t handle, uint32_t *expiry)
{
    return sig_value(handle, expiry, __func__, [](const pgp::pkt::Signature &sig) {
        return sig.key_expiration();
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_primary_uid(qel_signature_handle_t handle, bool *primary)
{
    return sig_value(handle, primary, __func__, [](const pgp::pkt::Signature &sig) {
        return sig.primary_uid();
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_key_server_prefs(qel_signature_handle_t handle, uint32_t *flags)
{
    return sig_value(handle, flags, __func__, [](const pgp::pkt::Signature &sig) {
        return sig.key_server_prefs();
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_key_server(qel_signature_handle_t handle, char **keyserver)
{
    return with_signature(handle, keyserver, __func__, [&](qel::Signature &sig) {
        return string_out(sig.sig.key_server(), keyserver);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_keyid(qel_signature_handle_t handle, char **result)
{
    return with_signature(handle, result, __func__, [&](qel::Signature &sig) -> qel_result_t {
        // Absence is not an error: the call succeeds with a null text, so the caller must test the
        // pointer before using it.
        if (!sig.sig.has_keyid()) {
            *result = nullptr;
            return QEL_SUCCESS;
        }
        pgp::KeyID id = sig.sig.keyid();
        return ffi_sig_hex_out(id.data(), id.size(), result);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_key_fprint(qel_signature_handle_t handle, char **result)
{
    return with_signature(handle, result, __func__, [&](qel::Signature &sig) -> qel_result_t {
        // Same convention as for the key ID: success with null when the signature has no
        // fingerprint, tested on its own and not derived from the ID.
        if (!sig.sig.has_keyfp()) {
            *result = nullptr;
            return QEL_SUCCESS;
        }
        pgp::Fingerprint fp = sig.sig.keyfp();
        return ffi_sig_hex_out(fp.data(), fp.size(), result);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_preferred_alg_count(qel_signature_handle_t handle, size_t *count)
{
    return pref_count(handle, count, PREF_SYMM, __func__);
}

extern "C" QEL_API qel_result_t
qel_signature_get_preferred_alg(qel_signature_handle_t handle, size_t idx, char **alg)
{
    return pref_at(handle, idx, alg, PREF_SYMM, __func__);
}

extern "C" QEL_API qel_result_t
qel_signature_get_preferred_hash_count(qel_signature_handle_t handle, size_t *count)
{
    return pref_count(handle, count, PREF_HASH, __func__);
}

extern "C" QEL_API qel_result_t
qel_signature_get_preferred_hash(qel_signature_handle_t handle, size_t idx, char **alg)
{
    return pref_at(handle, idx, alg, PREF_HASH, __func__);
}

extern "C" QEL_API qel_result_t
qel_signature_get_preferred_zalg_count(qel_signature_handle_t handle, size_t *count)
{
    return pref_count(handle, count, PREF_Z, __func__);
}

extern "C" QEL_API qel_result_t
qel_signature_get_preferred_zalg(qel_signature_handle_t handle, size_t idx, char **alg)
{
    return pref_at(handle, idx, alg, PREF_Z, __func__);
}

extern "C" QEL_API qel_result_t
qel_signature_get_signer(qel_signature_handle_t handle, qel_key_handle_t *key)
{
    // Unlike the other readers, null arguments are bad parameters here.
    if (!handle || !key || !handle->sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        // Only what the stores hold: no key callback.
        qel::Key *pub = ffi->public_store->get_signer(handle->sig->sig);
        // The two halves are looked up independently, and one is enough for a handle, with null
        // passed for the other. With neither found the call still succeeds and *key is null.
        qel::Key *sec = ffi->secret_store->get_signer(handle->sig->sig);
        *key = (pub || sec) ? ffi_key_handle_new(ffi, pub, sec) : nullptr;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_signature_get_revoker(qel_signature_handle_t handle, char **revoker)
{
    return with_signature(handle, revoker, __func__, [&](qel::Signature &sig) -> qel_result_t {
        // A missing designated revoker gives empty text, not null as for a missing issuer, so
        // after success there is a text to free either way.
        if (!sig.sig.has_revoker()) {
            return ffi_sig_text_out("", 0, revoker);
        }
        pgp::Fingerprint fp = sig.sig.revoker();
        return ffi_sig_hex_out(fp.data(), fp.size(), revoker);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_get_revocation_reason(qel_signature_handle_t handle, char **code, char **reason)
{
    // with_signature takes one output that must not be null; here both outputs are optional, so
    // the same checks are written out.
    if (!handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        const pgp::pkt::Signature &sig = handle->sig->sig;
        std::string                code_name;
        std::string                text;
        if (sig.has_revocation_reason()) {
            // A code the table lacks becomes empty text instead of an error, so the reason text
            // can still reach the caller.
            code_name = id_str_pair::lookup(ffi_revocation_code_map, sig.revocation_code(), "");
            text = sig.revocation_reason();
        }
        if (code) {
            qel_result_t ret = string_out(code_name, code);
            if (ret) {
                return ret;
            }
        }
        if (reason) {
            qel_result_t ret = string_out(text, reason);
            if (ret) {
                // The caller gets both texts or neither: when the second copy fails, the first is
                // freed and its pointer cleared so that nobody frees it again.
                if (code) {
                    std::free(*code);
                    *code = nullptr;
                }
                return ret;
            }
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_signature_get_trust_level(qel_signature_handle_t handle, uint8_t *level, uint8_t *amount)
{
    if (!handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        // Either output may be null, for a caller that wants only the level or only the amount.
        if (level) {
            *level = handle->sig->sig.trust_level();
        }
        if (amount) {
            *amount = handle->sig->sig.trust_amount();
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
