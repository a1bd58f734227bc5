// Key generation for the C interface: the generation operation's record, and what the operation,
// its setters and generation from JSON share: the names of the algorithms, hashes, ciphers and
// usages they accept, the default key flags, and the step that protects a generated secret key
// and files both halves in the library object's stores.
#ifndef QEL_LIB_FFI_GENERATE_H
#define QEL_LIB_FFI_GENERATE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/crypto/mem.h"
#include "lib/ffi-types.h"
#include "lib/fingerprint.h"
#include "lib/key.h"
#include "lib/keygen.h"

// Every key generation lasts 730 days unless told otherwise.
constexpr uint32_t FFI_GEN_DEFAULT_EXPIRATION = 63072000;
// User IDs longer than this are refused.
constexpr size_t FFI_GEN_MAX_USERID = 128;

struct qel_op_generate_st {
    qel_ffi_st *ffi;
    bool        primary = true;
    // Subkey generation: the primary key's halves as the handle held them, found again by
    // `primary_fp` at execute so that a key gone meanwhile is never followed.
    qel::Key *       primary_sec = nullptr;
    qel::Key *       primary_pub = nullptr;
    pgp::Fingerprint primary_fp{};
    // The last key an execute stored; found again by `gen_fp` by whoever uses them.
    qel::Key *       gen_sec = nullptr;
    qel::Key *       gen_pub = nullptr;
    pgp::Fingerprint gen_fp{};
    // The protection password with its terminating NUL; empty when none is set.
    qel::secure_bytes password;
    bool              request_password = false;
    // A password set here was consumed by an execute (and wiped) and none was set since: a
    // further execute must not quietly store the next key unprotected.
    bool                        password_spent = false;
    qel::KeygenParams           keygen;
    qel_key_protection_params_t protection{};
    qel::CertParams             cert;
    qel::BindingParams          binding;

    qel_op_generate_st(qel_ffi_st *affi, pgp_pubkey_alg_t alg)
        : ffi(affi), keygen(alg, affi->security_ctx)
    {
    }
    ~qel_op_generate_st() { clear_password(); }

    void clear_password() noexcept;
};

// The algorithm a name gives (first match in the C interface's table, ignoring case) when it is
// one that can be generated; 0 otherwise, a null name included.
pgp_pubkey_alg_t ffi_gen_alg(const char *name) noexcept;
// Whether `alg` is one that can be generated.
bool ffi_gen_alg_known(pgp_pubkey_alg_t alg) noexcept;
// The algorithm's own usage (its capabilities); 0 for one that cannot be generated.
uint8_t ffi_gen_alg_usage(pgp_pubkey_alg_t alg) noexcept;
// Whether a primary key of `alg` can be made: it must be able to sign.
bool ffi_gen_alg_primary(pgp_pubkey_alg_t alg) noexcept;
// The key flags an operation starts with.
uint8_t ffi_gen_default_flags(pgp_pubkey_alg_t alg, bool primary) noexcept;

// Each answers false (changing nothing) for a name that is unknown or not acceptable here.
bool ffi_gen_hash(const char *name, pgp_hash_alg_t &alg) noexcept;
bool ffi_gen_cipher(const char *name, pgp_symm_alg_t &alg) noexcept;
bool ffi_gen_cipher_mode(const char *name, pgp_cipher_mode_t &mode) noexcept;
bool ffi_gen_compression(const char *name, pgp_compression_type_t &alg) noexcept;
// Key-flag bits of a usage name; 0 for a name that is not one.
uint8_t ffi_gen_usage(const char *name) noexcept;

// Size, curve and DSA q size on the algorithm's parameters; false when the algorithm has no such
// setting (or the curve is unknown or unsupported), and the parameters stay as they were.
bool ffi_gen_set_bits(qel::KeygenParams &params, uint32_t bits) noexcept;
bool ffi_gen_set_curve(qel::KeygenParams &params, const char *name) noexcept;
bool ffi_gen_set_qbits(qel::KeygenParams &params, uint32_t qbits) noexcept;
// Key sizes the generators can make for a size-driven algorithm.
bool ffi_gen_bits_in_range(pgp_pubkey_alg_t alg, uint32_t bits) noexcept;

// Fresh parameters with the same algorithm, hash and algorithm settings: generation fills in
// defaults, which must not stick to a record that is generated from again.
std::unique_ptr<qel::KeygenParams> ffi_gen_copy_params(qel::KeygenParams &src);

// Files a generated key in the library object's stores: the public half first, then the secret
// half, protected through `provider` with `protection` when a provider is given. The stored keys
// go to `stored_pub` and `stored_sec`. On failure nothing of the key stays in either store, nor
// among the subkeys listed by `primary_pub` and `primary_sec` (when given), and the result says
// what failed: QEL_ERROR_OUT_OF_MEMORY when a store refuses the key, QEL_ERROR_BAD_PARAMETERS
// when protection fails (after the line "failed to encrypt the key" when `log_protect` is set).
qel_result_t ffi_gen_store(qel_ffi_st *                       ffi,
                           qel::Key &                         sec,
                           qel::Key &                         pub,
                           const pgp_password_provider_t *    provider,
                           const qel_key_protection_params_t &protection,
                           qel::Key *                         primary_pub,
                           qel::Key *                         primary_sec,
                           qel::Key *&                        stored_pub,
                           qel::Key *&                        stored_sec,
                           bool                               log_protect);

#endif
