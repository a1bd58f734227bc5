// Exported: how a key's secret half is protected, and locking, unlocking, protecting and
// unprotecting it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/ffi-key.h"
#include "lib/ffi-locate.h"
#include "lib/ffi-version.h"
#include "lib/key.h"
#include "lib/logging.h"

namespace {

// The handle's secret key. With `complete`, a handle without one has it looked up through the
// library object's key provider (which may ask the application key callback), and keeps it.
// Null with the code to answer in `res`: key not found once the handle's keys were unloaded,
// else no suitable key (`complete`) or bad parameters (the handle's own half only).
qel::Key *
protect_secret(qel_key_handle_st *h, bool complete, qel_result_t &res)
{
    // Halves whose keys were unloaded are dropped first: their pointers are never followed.
    res = ffi_key_handle_check(h);
    if (res) {
        return nullptr;
    }
    qel::Key *key = complete && !h->secret_key ? get_key_require_secret(h) : h->secret_key;
    if (!key) {
        res = complete ? QEL_ERROR_NO_SUITABLE_KEY : QEL_ERROR_BAD_PARAMETERS;
    }
    return key;
}

// The stored protection of the handle's own secret half; null with the code in `res`.
const pgp_key_protection_t *
stored_protection(qel_key_handle_st *h, qel_result_t &res)
{
    qel::Key *key = protect_secret(h, false, res);
    return key ? &key->pkt().sec_protection : nullptr;
}

qel_result_t
new_string(const char *text, char **out)
{
    *out = strdup(text);
    return *out ? QEL_SUCCESS : QEL_ERROR_OUT_OF_MEMORY;
}

bool
no_s2k(const pgp_key_protection_t &prot)
{
    return prot.s2k.usage == PGP_S2KU_NONE || prot.s2k.specifier == PGP_S2KS_EXPERIMENTAL;
}

const char *
protection_type_text(const pgp_s2k_t &s2k)
{
    if (s2k.specifier == PGP_S2KS_EXPERIMENTAL) {
        if (s2k.gpg_ext_num == PGP_S2K_GPG_SMARTCARD) {
            return "GPG-Smartcard";
        }
        if (s2k.gpg_ext_num == PGP_S2K_GPG_NO_SECRET) {
            return "GPG-None";
        }
        return "Unknown";
    }
    switch (s2k.usage) {
    case PGP_S2KU_ENCRYPTED_AND_HASHED:
        return "Encrypted-Hashed";
    case PGP_S2KU_ENCRYPTED:
        return "Encrypted";
    case PGP_S2KU_NONE:
        return "None";
    default:
        return "Unknown";
    }
}

// A one-off provider for an explicit password, else the library object's own.
pgp_password_provider_t
choose_provider(qel_ffi_st *ffi, const char *password)
{
    if (password) {
        return pgp_password_provider_t(qel_password_provider_string,
                                       const_cast<char *>(password));
    }
    return ffi->password_provider;
}

// Clears the secret values of a decrypted packet copy before it is freed.
struct WipedPacket {
    std::unique_ptr<pgp_key_pkt_t> pkt;
    ~WipedPacket()
    {
        if (pkt && pkt->material) {
            pkt->material->clear_secret();
        }
    }
};

// Runs `work` on the handle's secret key for the exported function `func`: the handle and the
// output (`has_out`) must be there, the key is found as protect_secret finds it, and the work is
// guarded, its report named after `func`.
template <typename Work>
qel_result_t
with_secret(qel_key_handle_st *handle, bool has_out, const char *func, Work work)
{
    if (!handle || !has_out) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res = QEL_SUCCESS;
        qel::Key *   key = protect_secret(handle, true, res);
        if (!key) {
            return res;
        }
        return work(key);
    }
    FFI_GUARD_AS(func)
}

// Runs `work` on the stored protection of the handle's own secret half for the exported
// function `func`, with the same checks and guard as with_secret.
template <typename Out, typename Work>
qel_result_t
with_protection(qel_key_handle_st *handle, Out *out, const char *func, Work work)
{
    if (!handle || !out) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t                res = QEL_SUCCESS;
        const pgp_key_protection_t *prot = stored_protection(handle, res);
        if (!prot) {
            return res;
        }
        return work(prot);
    }
    FFI_GUARD_AS(func)
}

} // namespace

extern "C" QEL_API qel_result_t
qel_key_get_protection_type(qel_key_handle_t handle, char **type)
{
    return with_protection(
      handle, type, __func__, [&](const pgp_key_protection_t *prot) -> qel_result_t {
        return new_string(protection_type_text(prot->s2k), type);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_protection_mode(qel_key_handle_t handle, char **mode)
{
    return with_protection(
      handle, mode, __func__, [&](const pgp_key_protection_t *prot) -> qel_result_t {
        if (prot->s2k.usage == PGP_S2KU_NONE) {
            return new_string("None", mode);
        }
        if (prot->s2k.specifier == PGP_S2KS_EXPERIMENTAL) {
            return new_string("Unknown", mode);
        }
        const char *name = id_str_pair::lookup(ffi_cipher_mode_map, prot->cipher_mode, nullptr);
        if (!name) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return new_string(name, mode);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_protection_cipher(qel_key_handle_t handle, char **cipher)
{
    return with_protection(
      handle, cipher, __func__, [&](const pgp_key_protection_t *prot) -> qel_result_t {
        if (no_s2k(*prot)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        const char *name = id_str_pair::lookup(ffi_symm_alg_map, prot->symm_alg, nullptr);
        if (!name) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return new_string(name, cipher);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_protection_hash(qel_key_handle_t handle, char **hash)
{
    return with_protection(
      handle, hash, __func__, [&](const pgp_key_protection_t *prot) -> qel_result_t {
        if (no_s2k(*prot)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        const char *name = id_str_pair::lookup(ffi_hash_alg_map, prot->s2k.hash_alg, nullptr);
        if (!name) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return new_string(name, hash);
    });
}

extern "C" QEL_API qel_result_t
qel_key_get_protection_iterations(qel_key_handle_t handle, size_t *iterations)
{
    return with_protection(
      handle, iterations, __func__, [&](const pgp_key_protection_t *prot) -> qel_result_t {
        if (no_s2k(*prot)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (prot->s2k.specifier != PGP_S2KS_ITERATED_AND_SALTED) {
            *iterations = 1;
        } else if (prot->s2k.iterations < 256) {
            *iterations = pgp_s2k_decode_iterations(static_cast<uint8_t>(prot->s2k.iterations));
        } else {
            *iterations = prot->s2k.iterations;
        }
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_is_locked(qel_key_handle_t handle, bool *result)
{
    return with_secret(handle, result != nullptr, __func__, [&](qel::Key *key) -> qel_result_t {
        *result = key->is_locked();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_is_protected(qel_key_handle_t handle, bool *result)
{
    return with_secret(handle, result != nullptr, __func__, [&](qel::Key *key) -> qel_result_t {
        *result = key->is_protected();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_key_lock(qel_key_handle_t handle)
{
    return with_secret(handle, true, __func__, [&](qel::Key *key) -> qel_result_t {
        return key->lock() ? QEL_SUCCESS : QEL_ERROR_UNKNOWN;
    });
}

extern "C" QEL_API qel_result_t
qel_key_unlock(qel_key_handle_t handle, const char *password)
{
    return with_secret(handle, true, __func__, [&](qel::Key *key) -> qel_result_t {
        pgp_password_provider_t provider = choose_provider(handle->ffi, password);
        return key->unlock(provider, PGP_OP_UNLOCK) ? QEL_SUCCESS : QEL_ERROR_BAD_PASSWORD;
    });
}

extern "C" QEL_API qel_result_t
qel_key_unprotect(qel_key_handle_t handle, const char *password)
{
    return with_secret(handle, true, __func__, [&](qel::Key *key) -> qel_result_t {
        pgp_password_provider_t provider = choose_provider(handle->ffi, password);
        return key->unprotect(provider, handle->ffi->security_ctx) ? QEL_SUCCESS :
                                                                      QEL_ERROR_BAD_PASSWORD;
    });
}

extern "C" QEL_API qel_result_t
qel_key_protect(qel_key_handle_t handle,
                const char *     password,
                const char *     cipher,
                const char *     cipher_mode,
                const char *     hash,
                size_t           iterations)
{
    if (!handle || !password) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st *                ffi = handle->ffi;
        qel_key_protection_params_t params{};
        if (cipher) {
            int alg = id_str_pair::lookup(ffi_symm_alg_map, cipher, PGP_SA_UNKNOWN);
            if (!pgp_is_sa_supported(alg, true)) {
                QEL_LOG_FD(ffi->log(), "Invalid cipher: %s", cipher);
                return QEL_ERROR_BAD_PARAMETERS;
            }
            params.symm_alg = static_cast<pgp_symm_alg_t>(alg);
        }
        if (cipher_mode) {
            int mode = id_str_pair::lookup(ffi_cipher_mode_map, cipher_mode, 0);
            if (!mode) {
                QEL_LOG_FD(ffi->log(), "Invalid cipher mode: %s", cipher_mode);
                return QEL_ERROR_BAD_PARAMETERS;
            }
            params.cipher_mode = static_cast<pgp_cipher_mode_t>(mode);
        }
        if (hash) {
            int alg = id_str_pair::lookup(ffi_hash_alg_map, hash, PGP_HASH_UNKNOWN);
            if (!ffi_hash_usable(alg)) {
                QEL_LOG_FD(ffi->log(), "Invalid hash: %s", hash);
                return QEL_ERROR_BAD_PARAMETERS;
            }
            params.hash_alg = static_cast<pgp_hash_alg_t>(alg);
        }
        // A count beyond 32 bits would be cut; the iteration byte tops out far below anyway.
        params.iterations = iterations > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(iterations);

        qel_result_t res = QEL_SUCCESS;
        qel::Key *   key = protect_secret(handle, true, res);
        if (!key) {
            return res;
        }
        WipedPacket    copy;
        pgp_key_pkt_t *decrypted = &key->pkt();
        if (key->encrypted()) {
            pgp_password_ctx_t ctx(PGP_OP_PROTECT, key);
            copy.pkt = qel::pgp_decrypt_seckey(*key, ffi->password_provider, ctx);
            if (!copy.pkt) {
                // Same answer as unlocking and unprotecting give for a password that fails.
                return QEL_ERROR_BAD_PASSWORD;
            }
            decrypted = copy.pkt.get();
        }
        return key->protect(*decrypted, params, password, ffi->security_ctx) ?
                 QEL_SUCCESS :
                 QEL_ERROR_UNKNOWN;
    }
    FFI_GUARD
}
