// Exported: the editors of a new key signature, each setting one hashed subpacket (or the hash)
// before it is signed; and the revocation reason that they and key revocation share.
#include <algorithm>
#include <string>
#include <vector>

#include "lib/ffi-key.h"
#include "lib/ffi-signature.h"
#include "lib/ffi-version.h"
#include "lib/logging.h"

// A diagnostic line under the exported function's name, also from the helpers and lambdas that
// do its work.
#define EDIT_LOG(log, func, ...) qel::log_line((log), (func), QEL_LOG_SOURCE, __LINE__, __VA_ARGS__)

namespace {

// Runs `work` on the packet of a new, unsigned signature for the exported function `func`; a
// signature already signed or stored in a key is not edited.
template <typename Work>
qel_result_t
with_new_sig(qel_signature_handle_st *handle, const char *func, Work work)
{
    if (!handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The editors work on the handle's own signature in place, so this check is what keeps them
    // from changing one that a store holds. qel_key_signature_sign clears `new_sig` once the
    // signature is attached.
    if (!handle->new_sig || !handle->sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        // `work` gets the log as well, with stderr standing in when the handle has no object, so
        // the lambdas need no check of their own.
        return work(handle->sig->sig, handle->ffi ? handle->ffi->log() : stderr);
    }
    FFI_GUARD_AS(func)
}

// Appends `alg` (a name of `map`) to the preference list `type`, unless it is listed already:
// a second entry states nothing and only takes room.
qel_result_t
add_preferred(qel_signature_handle_st *handle,
              const char *             name,
              const id_str_pair *      map,
              pgp::pkt::sigsub::Type   type,
              const char *             what,
              const char *             func)
{
    if (!name) {
        return QEL_ERROR_NULL_POINTER;
    }
    return with_new_sig(handle, func, [&](pgp::pkt::Signature &sig, std::FILE *log) {
        // The fallback is -1 and not 0, so that a name the map gives the value 0 is still
        // accepted.
        int id = id_str_pair::lookup(map, name, -1);
        if (id < 0) {
            EDIT_LOG(log, func, "Unknown %s algorithm: %s", what, name);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // The list is read, extended and written back whole. New entries go last, so the order of
        // the calls is the order of preference: adding A, B and then A again leaves A, B.
        std::vector<uint8_t> algs = sig.preferred(type);
        if (std::find(algs.begin(), algs.end(), static_cast<uint8_t>(id)) == algs.end()) {
            algs.push_back(static_cast<uint8_t>(id));
            sig.set_preferred(algs, type);
        }
        return QEL_SUCCESS;
    });
}

// Refuses `value` when it has bits outside `known`, naming them in the log line `fmt`.
template <typename Set>
qel_result_t
set_bits(qel_signature_handle_st *handle,
         uint32_t                 value,
         uint32_t                 known,
         const char *             fmt,
         const char *             func,
         Set                      set)
{
    return with_new_sig(handle, func, [&](pgp::pkt::Signature &sig, std::FILE *log) {
        // One unknown bit refuses the whole value and nothing is set. With `known` 0x07, a value
        // of 0x0b leaves 0x08, which is what the log shows. `fmt` must take exactly one unsigned
        // argument.
        if (value & ~known) {
            EDIT_LOG(log, func, fmt, value & ~known);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        set(sig, value);
        return QEL_SUCCESS;
    });
}

} // namespace

// `revoke` is reset first, so a null `code` means PGP_REVOCATION_NO_REASON and a null `reason`
// means empty text. On false the contents are not to be used, since the code may already have been
// overwritten.
bool
fill_revocation_reason(qel_ffi_st *ffi, qel::Revocation &revoke, const char *code, const char *reason)
{
    // qel_key_signature_set_revocation_reason passes the handle's object on unchecked, so null has
    // to work here.
    std::FILE *log = ffi ? ffi->log() : stderr;
    revoke.code = PGP_REVOCATION_NO_REASON;
    revoke.reason.clear();
    if (code) {
        // Only "no" itself stands for code 0: an unknown name is refused, not taken as "no".
        int id = id_str_pair::lookup(ffi_revocation_code_map, code, -1);
        if (id < 0) {
            QEL_LOG_FD(log, "Wrong revocation code: %s", code);
            return false;
        }
        revoke.code = static_cast<pgp_revocation_type_t>(id);
    }
    // The map may know codes that do not apply to keys. Only 0 to 3 pass: a name that maps to 32,
    // say, is found above and still refused here.
    if (revoke.code >= 4) {
        QEL_LOG_FD(log, "Wrong key revocation code: %d", static_cast<int>(revoke.code));
        return false;
    }
    if (reason) {
        revoke.reason = reason;
    }
    return true;
}

// Replaces the hash chosen when the signature was created. It takes effect at signing, so it has
// to be called before qel_key_signature_sign.
extern "C" QEL_API qel_result_t
qel_key_signature_set_hash(qel_signature_handle_t handle, const char *hash)
{
    if (!hash) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Taken outside the lambda, where `__func__` would name the lambda's own call operator and not
    // the exported function.
    const char *func = __func__;
    return with_new_sig(handle, func, [&](pgp::pkt::Signature &sig, std::FILE *log) {
        // Zero is the fallback for an unknown name, and the usability check below has to turn it
        // down.
        int id = id_str_pair::lookup(ffi_hash_alg_map, hash, 0);
        if (!ffi_hash_usable(id)) {
            EDIT_LOG(log, func, "Invalid hash: %s", hash);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        sig.halg = static_cast<pgp_hash_alg_t>(id);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_signature_set_creation(qel_signature_handle_t handle, uint32_t ctime)
{
    // The time is stored as given, in place of the one set at creation; it is not compared with
    // the clock or with the key's age.
    return with_new_sig(handle, __func__, [&](pgp::pkt::Signature &sig, std::FILE *) {
        sig.set_creation(ctime);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_signature_set_key_flags(qel_signature_handle_t handle, uint32_t flags)
{
    // Every flag listed here has to fit in eight bits, because the setter below narrows the value
    // to one byte. A flag above 0xff would pass the check and then be lost in the cast.
    const uint32_t known = PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_ENCRYPT | PGP_KF_SPLIT |
                           PGP_KF_AUTH | PGP_KF_SHARED;
    return set_bits(handle, flags, known, "Unknown key flags: %#x", __func__,
                    [](pgp::pkt::Signature &sig, uint32_t v) {
                        sig.set_key_flags(static_cast<uint8_t>(v));
                    });
}

extern "C" QEL_API qel_result_t
qel_key_signature_set_key_expiration(qel_signature_handle_t handle, uint32_t expiry)
{
    // The value is passed on without a range check, and it is not compared with the creation time
    // set on the same signature.
    return with_new_sig(handle, __func__, [&](pgp::pkt::Signature &sig, std::FILE *) {
        sig.set_key_expiration(expiry);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_signature_set_features(qel_signature_handle_t handle, uint32_t features)
{
    // The mask allows the three lowest bits: 0x05 is set as it is, while 0x09 is refused with 0x8
    // in the log.
    return set_bits(handle, features, 0x07, "Unknown key features: %#x", __func__,
                    [](pgp::pkt::Signature &sig, uint32_t v) { sig.set_key_features(v); });
}

extern "C" QEL_API qel_result_t
qel_key_signature_add_preferred_alg(qel_signature_handle_t handle, const char *alg)
{
    // The three functions for preferences differ only in the name map and the list they extend. A
    // null name is reported before the handle is looked at.
    return add_preferred(
      handle, alg, ffi_symm_alg_map, pgp::pkt::sigsub::Type::PreferredSymmetric, "symmetric", __func__);
}

extern "C" QEL_API qel_result_t
qel_key_signature_add_preferred_hash(qel_signature_handle_t handle, const char *hash)
{
    return add_preferred(
      handle, hash, ffi_hash_alg_map, pgp::pkt::sigsub::Type::PreferredHash, "hash", __func__);
}

extern "C" QEL_API qel_result_t
qel_key_signature_add_preferred_zalg(qel_signature_handle_t handle, const char *zalg)
{
    return add_preferred(handle,
                         zalg,
                         ffi_z_alg_map,
                         pgp::pkt::sigsub::Type::PreferredCompress,
                         "compression",
                         __func__);
}

// False is handed to the setter like true, so a choice made earlier can be changed until the
// signature is signed.
extern "C" QEL_API qel_result_t
qel_key_signature_set_primary_uid(qel_signature_handle_t handle, bool primary)
{
    return with_new_sig(handle, __func__, [&](pgp::pkt::Signature &sig, std::FILE *) {
        sig.set_primary_uid(primary);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_signature_set_key_server(qel_signature_handle_t handle, const char *keyserver)
{
    return with_new_sig(handle, __func__, [&](pgp::pkt::Signature &sig, std::FILE *) {
        // The empty text removes the subpacket.
        sig.set_key_server(keyserver ? keyserver : "");
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_signature_set_key_server_prefs(qel_signature_handle_t handle, uint32_t flags)
{
    // A single bit is accepted. With 0x81 the rest is 0x01, so the call fails and the signature
    // keeps its former preferences.
    return set_bits(handle, flags, 0x80, "Unknown key server prefs: %#x", __func__,
                    [](pgp::pkt::Signature &sig, uint32_t v) {
                        sig.set_key_server_prefs(static_cast<uint8_t>(v));
                    });
}

extern "C" QEL_API qel_result_t
qel_key_signature_set_revocation_reason(qel_signature_handle_t handle,
                                        const char *           code,
                                        const char *           reason)
{
    return with_new_sig(handle, __func__, [&](pgp::pkt::Signature &sig, std::FILE *) {
        // Built apart from the signature, so a refused code or reason leaves the signature's
        // present reason as it was.
        qel::Revocation rev;
        if (!fill_revocation_reason(handle->ffi, rev, code, reason)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        sig.set_revocation_reason(rev.code, rev.reason);
        return QEL_SUCCESS;
    });
}

// Names the key that `revoker` stands for as a designated revoker. Only that key's handle is
// needed, not its secret half.
extern "C" QEL_API qel_result_t
qel_key_signature_set_revoker(qel_signature_handle_t handle, qel_key_handle_t revoker, uint32_t flags)
{
    if (!revoker) {
        return QEL_ERROR_NULL_POINTER;
    }
    const char *func = __func__;
    return with_new_sig(handle, func, [&](pgp::pkt::Signature &sig, std::FILE *log) {
        // Bit 0 is the only flag and goes to the setter as a boolean. A value of 3 is refused with
        // 2 in the log.
        if (flags & ~1u) {
            EDIT_LOG(log, func, "Unsupported flags: %u", flags & ~1u);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Left unset here because ffi_handle_key fills it; it is read only when no key came back.
        qel_result_t res;
        qel::Key *   key = ffi_handle_key(revoker, res);
        if (!key) {
            return res;
        }
        sig.set_revoker(*key, flags & 1u);
        return QEL_SUCCESS;
    });
}

// Both numbers reach the setter unchecked; their type alone limits them to 0 to 255.
extern "C" QEL_API qel_result_t
qel_key_signature_set_trust_level(qel_signature_handle_t handle, uint8_t trust, uint8_t amount)
{
    return with_new_sig(handle, __func__, [&](pgp::pkt::Signature &sig, std::FILE *) {
        sig.set_trust(trust, amount);
        return QEL_SUCCESS;
    });
}
