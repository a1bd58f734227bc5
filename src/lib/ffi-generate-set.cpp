// Exported: the setters of the key-generation operation; and the names, defaults and algorithm
// settings that generation from JSON accepts in the same way.
#include <cstring>
#include <memory>

#include "lib/crypto/ec_curves.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/ffi-generate.h"
#include "lib/ffi-key.h"
#include "lib/ffi-version.h"
#include "lib/key_params.h"
#include "lib/logging.h"

namespace {

// Decides which algorithms take a curve chosen by name. EdDSA is left out, so ffi_gen_set_curve
// refuses a curve for it, whatever type its parameter object has.
bool
is_ecc_with_curve(pgp_pubkey_alg_t alg) noexcept
{
    return alg == PGP_PKA_ECDH || alg == PGP_PKA_ECDSA;
}

// Runs `work` on the operation for the exported function `func`: a null operation is refused,
// and the work is guarded, its report named after `func`.
template <typename Work>
qel_result_t
with_op(qel_op_generate_t op, const char *func, Work work)
{
    // The work dereferences `op` freely because it runs only after this test. It also runs before
    // with_op returns, so lambdas that capture the caller's arguments by reference stay valid.
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        return work();
    }
    FFI_GUARD_AS(func)
}

// The same for setters that take a name or text, which must not be null either.
template <typename Work>
qel_result_t
with_op_text(qel_op_generate_t op, const char *text, const char *func, Work work)
{
    // The text is tested before the operation, but both give the same code, so a caller cannot
    // tell which of the two was null.
    if (!text) {
        return QEL_ERROR_NULL_POINTER;
    }
    return with_op(op, func, work);
}

// Usage flags live in the certification for a primary key and in the binding for a subkey. The
// reference lets the setters extend or reset the right one without repeating the choice.
uint8_t &
key_flags(qel_op_generate_st &op) noexcept
{
    return op.primary ? op.cert.flags : op.binding.flags;
}

} // namespace

void
qel_op_generate_st::clear_password() noexcept
{
    // secure_vector wipes what it frees; clear() alone frees nothing.
    if (!password.empty()) {
        secure_clear(password.data(), password.size());
    }
    // The temporary takes over the old storage and frees it at the end of this statement, which
    // leaves `password` empty and holding none of the old buffer.
    qel::secure_bytes().swap(password);
}

// The one list of algorithms that can be generated; the name lookup and the usage query both go
// through it. An algorithm added here also needs its case in ffi_gen_default_flags, which
// otherwise gives it no usage at all.
bool
ffi_gen_alg_known(pgp_pubkey_alg_t alg) noexcept
{
    switch (alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_DSA:
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_KYBER768_X25519:
        return true;
    default:
        return false;
    }
}

// A null name, an unknown name and a known algorithm that cannot be generated all give
// PGP_PKA_NOTHING. The JSON reader tests the result with `!alg`, so that value has to stay zero.
pgp_pubkey_alg_t
ffi_gen_alg(const char *name) noexcept
{
    if (!name) {
        return PGP_PKA_NOTHING;
    }
    auto alg = static_cast<pgp_pubkey_alg_t>(
      id_str_pair::lookup(ffi_pubkey_alg_map, name, PGP_PKA_NOTHING));
    return ffi_gen_alg_known(alg) ? alg : PGP_PKA_NOTHING;
}

uint8_t
ffi_gen_alg_usage(pgp_pubkey_alg_t alg) noexcept
{
    // Asked only of algorithms that can be generated: the capability table logs unknown ones.
    return ffi_gen_alg_known(alg) ? pgp_pk_alg_capabilities(alg) : 0;
}

// Being able to sign is what qualifies an algorithm for a primary key. One that cannot be
// generated has usage 0 and so fails here too.
bool
ffi_gen_alg_primary(pgp_pubkey_alg_t alg) noexcept
{
    return ffi_gen_alg_usage(alg) & PGP_KF_SIGN;
}

// Certifying is given to primary keys only. RSA changes its role with its place: certify and sign
// as a primary, encrypt as a subkey, while DSA, ECDSA and EdDSA subkeys sign. Encryption-only
// algorithms get 0 as a primary, meaning no usable default.
uint8_t
ffi_gen_default_flags(pgp_pubkey_alg_t alg, bool primary) noexcept
{
    switch (alg) {
    case PGP_PKA_RSA:
        return primary ? PGP_KF_CERTIFY | PGP_KF_SIGN : PGP_KF_ENCRYPT;
    case PGP_PKA_DSA:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
        return primary ? PGP_KF_CERTIFY | PGP_KF_SIGN : PGP_KF_SIGN;
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ECDH:
    case PGP_PKA_KYBER768_X25519:
        return primary ? 0 : PGP_KF_ENCRYPT;
    default:
        return 0;
    }
}

// `alg` is written only on success, here and in the cipher, mode and compression lookups below.
// The JSON reader depends on this when it passes a field of its protection settings directly.
bool
ffi_gen_hash(const char *name, pgp_hash_alg_t &alg) noexcept
{
    int id = id_str_pair::lookup(ffi_hash_alg_map, name, PGP_HASH_UNKNOWN);
    if (!ffi_hash_usable(id)) {
        return false;
    }
    alg = static_cast<pgp_hash_alg_t>(id);
    return true;
}

bool
ffi_gen_cipher(const char *name, pgp_symm_alg_t &alg) noexcept
{
    int id = id_str_pair::lookup(ffi_symm_alg_map, name, PGP_SA_UNKNOWN);
    // There is no separate test for a miss: it arrives here as PGP_SA_UNKNOWN, and this check
    // decides about it just as it does about ciphers that have a name but no support.
    if (!pgp_is_sa_supported(id, true)) {
        return false;
    }
    alg = static_cast<pgp_symm_alg_t>(id);
    return true;
}

bool
ffi_gen_cipher_mode(const char *name, pgp_cipher_mode_t &mode) noexcept
{
    int id = id_str_pair::lookup(ffi_cipher_mode_map, name, PGP_CIPHER_MODE_NONE);
    // PGP_CIPHER_MODE_NONE doubles as the mark of a miss, so that mode can never be selected by
    // name.
    if (id == PGP_CIPHER_MODE_NONE) {
        return false;
    }
    mode = static_cast<pgp_cipher_mode_t>(id);
    return true;
}

bool
ffi_gen_compression(const char *name, pgp_compression_type_t &alg) noexcept
{
    // "Uncompressed" is id 0, so a miss must be told apart by another value.
    int id = id_str_pair::lookup(ffi_z_alg_map, name, 255);
    // A miss gives 255, which lies above PGP_C_BZIP2 and is refused, while id 0 passes as a real
    // choice.
    if (id < PGP_C_NONE || id > PGP_C_BZIP2) {
        return false;
    }
    alg = static_cast<pgp_compression_type_t>(id);
    return true;
}

// Returns 0 for an unknown usage, which callers treat as an error. One name may stand for several
// flag bits, so compare the result by mask and not by equality.
uint8_t
ffi_gen_usage(const char *name) noexcept
{
    return static_cast<uint8_t>(id_str_pair::lookup(ffi_key_usage_map(), name, 0));
}

// Works only for algorithms whose parameters have a size; the cast fails for the others and
// nothing changes. The number itself is not judged here: the JSON reader asks
// ffi_gen_bits_in_range first.
bool
ffi_gen_set_bits(qel::KeygenParams &params, uint32_t bits) noexcept
{
    auto *sized = dynamic_cast<pgp::BitsKeyParams *>(&params.key_params());
    if (!sized) {
        return false;
    }
    sized->set_bits(bits);
    return true;
}

// Refuses algorithms without a free choice of curve and curves that are unknown or unsupported,
// keeping the earlier curve. Whether this algorithm may use this curve is a separate question,
// which the JSON path settles in curve_fits.
bool
ffi_gen_set_curve(qel::KeygenParams &params, const char *name) noexcept
{
    if (!is_ecc_with_curve(params.alg())) {
        return false;
    }
    auto *ecc = dynamic_cast<pgp::ECCKeyParams *>(&params.key_params());
    pgp_curve_t curve = pgp::ec::Curve::by_name(name);
    if (!ecc || !pgp::ec::Curve::is_supported(curve)) {
        return false;
    }
    ecc->set_curve(curve);
    return true;
}

bool
ffi_gen_set_qbits(qel::KeygenParams &params, uint32_t qbits) noexcept
{
    auto *dsa = dynamic_cast<pgp::DSAKeyParams *>(&params.key_params());
    if (params.alg() != PGP_PKA_DSA || !dsa) {
        return false;
    }
    dsa->set_qbits(qbits);
    return true;
}

// Both bounds are inclusive: RSA accepts 1024 and 16384 but not 1023, and DSA stops at 3072.
// Algorithms without a size give false, so a "length" for a curve key refuses the document. The
// JSON reader passes a negative length as 0, which fails here before the value is ever cast and
// stored.
bool
ffi_gen_bits_in_range(pgp_pubkey_alg_t alg, uint32_t bits) noexcept
{
    switch (alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_ELGAMAL:
        return bits >= 1024 && bits <= 16384;
    case PGP_PKA_DSA:
        return bits >= 1024 && bits <= 3072;
    default:
        return false;
    }
}

// Builds a second, independent parameter set with the same algorithm and context, then carries the
// settings over one by one. A setting added to the parameter classes must be copied here as well,
// or the copy silently falls back to its default.
std::unique_ptr<qel::KeygenParams>
ffi_gen_copy_params(qel::KeygenParams &src)
{
    auto copy = std::make_unique<qel::KeygenParams>(src.alg(), src.ctx());
    copy->set_hash(src.hash());
    pgp::KeyParams &from = src.key_params();
    pgp::KeyParams &to = copy->key_params();
    // These are separate tests and not an else chain, because one parameter object may match
    // several of the types, such as a DSA key with both a size and a q size.
    if (auto *sized = dynamic_cast<pgp::BitsKeyParams *>(&from)) {
        // The same algorithm should give both objects the same type. The reference cast throws
        // std::bad_cast if that ever stops being true, instead of dropping the setting.
        dynamic_cast<pgp::BitsKeyParams &>(to).set_bits(sized->bits());
    }
    if (auto *dsa = dynamic_cast<pgp::DSAKeyParams *>(&from)) {
        dynamic_cast<pgp::DSAKeyParams &>(to).set_qbits(dsa->qbits());
    }
    if (auto *ecc = dynamic_cast<pgp::ECCKeyParams *>(&from)) {
        dynamic_cast<pgp::ECCKeyParams &>(to).set_curve(ecc->curve());
    }
    return copy;
}

/* Algorithm settings */

extern "C" QEL_API qel_result_t
qel_op_generate_set_bits(qel_op_generate_t op, uint32_t bits)
{
    // `__func__` is taken out here because inside the lambda it would name the lambda's call
    // operator and not the exported function.
    return with_op(op, __func__, [&]() -> qel_result_t {
        return ffi_gen_set_bits(op->keygen, bits) ? QEL_SUCCESS : QEL_ERROR_BAD_PARAMETERS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_curve(qel_op_generate_t op, const char *curve)
{
    return with_op_text(op, curve, __func__, [&]() -> qel_result_t {
        return ffi_gen_set_curve(op->keygen, curve) ? QEL_SUCCESS : QEL_ERROR_BAD_PARAMETERS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_dsa_qbits(qel_op_generate_t op, uint32_t qbits)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        return ffi_gen_set_qbits(op->keygen, qbits) ? QEL_SUCCESS : QEL_ERROR_BAD_PARAMETERS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_hash(qel_op_generate_t op, const char *hash)
{
    return with_op_text(op, hash, __func__, [&]() -> qel_result_t {
        pgp_hash_alg_t alg{};
        if (!ffi_gen_hash(hash, alg)) {
            QEL_LOG_FD(op->ffi->log(), "Invalid hash: %s", hash);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->keygen.set_hash(alg);
        return QEL_SUCCESS;
    });
}

/* Certification and binding */

extern "C" QEL_API qel_result_t
qel_op_generate_set_userid(qel_op_generate_t op, const char *userid)
{
    return with_op_text(op, userid, __func__, [&]() -> qel_result_t {
        // A user ID belongs to the self-certification, which a subkey does not have. The limit
        // counts bytes, not characters, and a longer text is refused rather than cut.
        if (!op->primary || std::strlen(userid) > FFI_GEN_MAX_USERID) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.userid = userid;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_add_usage(qel_op_generate_t op, const char *usage)
{
    return with_op_text(op, usage, __func__, [&]() -> qel_result_t {
        uint8_t flags = ffi_gen_usage(usage);
        if (!flags) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // An unknown name is a bad parameter, while a known usage the algorithm cannot serve is
        // reported as not supported. One shared bit is enough to pass.
        if (!(flags & ffi_gen_alg_usage(op->keygen.alg()))) {
            return QEL_ERROR_NOT_SUPPORTED;
        }
        // Adds to the flags already set, so repeating a usage changes nothing. To replace them,
        // call qel_op_generate_clear_usage first.
        key_flags(*op) |= flags;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_clear_usage(qel_op_generate_t op)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        key_flags(*op) = 0;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_expiration(qel_op_generate_t op, uint32_t expiration)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        // The certification and the binding each have their own expiration field, and only the one
        // matching the key's role is written.
        if (op->primary) {
            op->cert.key_expiration = expiration;
        } else {
            op->binding.key_expiration = expiration;
        }
        return QEL_SUCCESS;
    });
}

/* Protection */

extern "C" QEL_API qel_result_t
qel_op_generate_set_protection_password(qel_op_generate_t op, const char *password)
{
    return with_op_text(op, password, __func__, [&]() -> qel_result_t {
        // Built aside first: a failed copy leaves the old password in place.
        size_t            len = std::strlen(password) + 1;
        qel::secure_bytes copy(reinterpret_cast<const uint8_t *>(password),
                               reinterpret_cast<const uint8_t *>(password) + len);
        // The old password is wiped before the swap, so `copy` receives an empty vector and no old
        // bytes linger in it.
        op->clear_password();
        op->password.swap(copy);
        // The mark belongs to the previous password and must not carry over to the new one.
        op->password_spent = false;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_request_password(qel_op_generate_t op, bool request)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        // Only records the wish; nobody is asked for a password during this call.
        op->request_password = request;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_protection_cipher(qel_op_generate_t op, const char *cipher)
{
    return with_op_text(op, cipher, __func__, [&]() -> qel_result_t {
        pgp_symm_alg_t alg{};
        // The name is resolved into a local first, so a refused cipher leaves the protection
        // settings as they were.
        if (!ffi_gen_cipher(cipher, alg)) {
            QEL_LOG_FD(op->ffi->log(), "Invalid cipher: %s", cipher);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->protection.symm_alg = alg;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_protection_hash(qel_op_generate_t op, const char *hash)
{
    return with_op_text(op, hash, __func__, [&]() -> qel_result_t {
        pgp_hash_alg_t alg{};
        if (!ffi_gen_hash(hash, alg)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->protection.hash_alg = alg;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_protection_mode(qel_op_generate_t op, const char *mode)
{
    return with_op_text(op, mode, __func__, [&]() -> qel_result_t {
        pgp_cipher_mode_t id{};
        if (!ffi_gen_cipher_mode(mode, id)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->protection.cipher_mode = id;
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_protection_iterations(qel_op_generate_t op, uint32_t iterations)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        op->protection.iterations = iterations;
        return QEL_SUCCESS;
    });
}

/* Preferences of the self-certification */

extern "C" QEL_API qel_result_t
qel_op_generate_clear_pref_hashes(qel_op_generate_t op)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        // Preferences are part of the self-certification, so all the preference setters refuse a
        // subkey operation. This one empties the hash list only; ciphers, compression and key
        // server keep their values.
        if (!op->primary) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.prefs.hash_algs.clear();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_add_pref_hash(qel_op_generate_t op, const char *hash)
{
    return with_op_text(op, hash, __func__, [&]() -> qel_result_t {
        pgp_hash_alg_t alg{};
        // A subkey operation and an unknown hash name give the same code, and the list is
        // untouched in both cases.
        if (!op->primary || !ffi_gen_hash(hash, alg)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.prefs.add_hash_alg(alg);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_clear_pref_compression(qel_op_generate_t op)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        if (!op->primary) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.prefs.z_algs.clear();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_add_pref_compression(qel_op_generate_t op, const char *compression)
{
    return with_op_text(op, compression, __func__, [&]() -> qel_result_t {
        pgp_compression_type_t alg{};
        // "Uncompressed" is a valid preference here, since the lookup tells its id 0 apart from a
        // miss.
        if (!op->primary || !ffi_gen_compression(compression, alg)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.prefs.add_z_alg(alg);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_clear_pref_ciphers(qel_op_generate_t op)
{
    return with_op(op, __func__, [&]() -> qel_result_t {
        if (!op->primary) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.prefs.symm_algs.clear();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_add_pref_cipher(qel_op_generate_t op, const char *cipher)
{
    return with_op_text(op, cipher, __func__, [&]() -> qel_result_t {
        pgp_symm_alg_t alg{};
        if (!op->primary || !ffi_gen_cipher(cipher, alg)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.prefs.add_symm_alg(alg);
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_op_generate_set_pref_keyserver(qel_op_generate_t op, const char *keyserver)
{
    // Uses with_op and not with_op_text because a null key server is allowed: it clears the
    // preference, just as an empty string does.
    return with_op(op, __func__, [&]() -> qel_result_t {
        if (!op->primary) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        op->cert.prefs.key_server = keyserver ? keyserver : "";
        return QEL_SUCCESS;
    });
}
