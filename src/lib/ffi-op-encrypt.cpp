// Exported: the encryption operation (to keys and passwords, optionally signing in the same
// pass): recipients, passwords, algorithms, literal-data fields and execute.
#include <cstring>
#include <string>

#include "lib/crypto/mem.h"
#include "lib/crypto/symmetric.h"
#include "lib/ffi-key.h"
#include "lib/ffi-op-encrypt.h"
#include "lib/ffi-version.h"
#include "lib/key.h"
#include "lib/logging.h"

namespace {

// Whether the library object's security rules let `cipher` protect new data at the object's
// time (its fixed time when one is set).
bool
qel_check_old_ciphers(qel_ffi_st *ffi, const char *cipher)
{
    // The rule is looked up for the time given by the security context, so the same cipher name
    // can pass at one date and be refused at another. A failed lookup counts as a refusal: without
    // a rule the cipher is never accepted.
    uint32_t level = 0;
    if (qel_get_security_rule(ffi, QEL_FEATURE_SYMM_ALG, cipher, ffi->security_ctx.time(),
                              nullptr, nullptr, &level)) {
        QEL_LOG_FD(ffi->log(), "Failed to get security rules for cipher algorithm '%s'!", cipher);
        return false;
    }
    // Any level below the default one is refused; a level equal to it or higher passes.
    if (level < QEL_SECURITY_DEFAULT) {
        QEL_LOG_FD(ffi->log(), "Cipher algorithm '%s' is cryptographically weak!", cipher);
        return false;
    }
    return true;
}

// Replaces the no-wrap setting on each call, so flags of 0 switch it off again. With the known bit
// plus a foreign one, the setting is on when the call returns its error.
qel_result_t
qel_op_set_flags(qel_op_encrypt_st &op, uint32_t flags)
{
    // The known bit is stored before the others are refused.
    op.ctx.no_wrap = flags & QEL_ENCRYPT_NOWRAP;
    // Once the known bit is masked out, whatever remains is unknown to this operation.
    flags &= ~QEL_ENCRYPT_NOWRAP;
    if (flags) {
        QEL_LOG_FD(op.ffi->log(), "Unknown operation flags: %x", flags);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return QEL_SUCCESS;
}

// A password text that is wiped when it goes: std::string leaves its bytes behind otherwise.
struct WipedString {
    std::string text;
    explicit WipedString(const char *s) : text(s) {}
    // Overwrites the bytes in place before the string member's own destructor runs, on normal
    // return and on an exception alike.
    ~WipedString() { secure_clear(text.data(), text.size()); }
    // Copying is disabled because a second string would hold the password in another buffer; this
    // also rules out implicit moves.
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;
};

} // namespace

/* Creation and destruction */

extern "C" QEL_API qel_result_t
qel_op_encrypt_create(qel_op_encrypt_t *op, qel_ffi_t ffi, qel_input_t input, qel_output_t output)
try {
    if (!op || !ffi || !input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    *op = new qel_op_encrypt_st(ffi, input, output);
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_op_encrypt_destroy(qel_op_encrypt_t op)
{
    // Entries first, then the settings (password keys wiped), then the record.
    delete op;
    return QEL_SUCCESS;
}

/* Recipients and passwords */

extern "C" QEL_API qel_result_t
qel_op_encrypt_add_recipient(qel_op_encrypt_t op, qel_key_handle_t handle)
try {
    if (!op || !handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The handle has to pass this check before a key is taken from it; its error code goes back to
    // the caller unchanged.
    qel_result_t res = ffi_key_handle_check(handle);
    if (res) {
        return res;
    }
    qel::Key *key = get_key_prefer_public(handle);
    if (!key) {
        return QEL_ERROR_NO_SUITABLE_KEY;
    }
    // The key that encrypts may differ from the one in the handle, since the search picks one that
    // suits encryption. The post-quantum preference is read here, at the time of adding, and not
    // at execute.
    qel::Key *chosen = qel::find_suitable_key(
      PGP_OP_ENCRYPT, key, &op->ffi->key_provider, false, op->ctx.pref_pqc_enc_subkey);
    if (!chosen) {
        QEL_LOG_FD(op->ffi->log(), "No suitable key for encryption");
        return QEL_ERROR_NO_SUITABLE_KEY;
    }
    op->ctx.recipients.push_back(chosen);
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_op_encrypt_prefer_pqc_enc_subkey(qel_op_encrypt_t op)
{
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Must be set before the recipients it is meant for: those already added keep the key chosen
    // for them. No setter here turns it off again.
    op->ctx.pref_pqc_enc_subkey = true;
    return QEL_SUCCESS;
}

// Takes a password directly or, when `password` is null, from the application's password callback.
// Null hash and cipher names select SHA256 and AES256. Both algorithms are checked before the
// callback runs, so the user is not asked for a password that a bad name would waste. Each
// successful call adds one more password to the settings.
extern "C" QEL_API qel_result_t
qel_op_encrypt_add_password(qel_op_encrypt_t op,
                            const char *     password,
                            const char *     s2k_hash,
                            size_t           iterations,
                            const char *     s2k_cipher)
try {
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    qel_ffi_st *ffi = op->ffi;
    // Only an empty string passed by the caller is refused here; a null pointer is a request to
    // ask the callback.
    if (password && !*password) {
        QEL_LOG_FD(ffi->log(), "Blank password");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const char *   hash_name = s2k_hash ? s2k_hash : "SHA256";
    pgp_hash_alg_t halg = ffi_op_usable_hash(hash_name);
    if (halg == PGP_HASH_UNKNOWN) {
        QEL_LOG_FD(ffi->log(), "Invalid hash: %s", hash_name);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const char *cipher_name = s2k_cipher ? s2k_cipher : "AES256";
    int         ealg = id_str_pair::lookup(ffi_symm_alg_map, cipher_name, PGP_SA_UNKNOWN);
    if (!pgp_is_sa_supported(ealg, true)) {
        QEL_LOG_FD(ffi->log(), "Invalid cipher: %s", cipher_name);
        return QEL_ERROR_BAD_PARAMETERS;
    }

    // Declared outside the `if` because `password` may point into it until the text is copied
    // below. With 256 bytes and the last one forced to NUL, a callback can deliver at most 255
    // characters.
    qel::secure_array<char, 256> asked;
    if (!password) {
        pgp_password_ctx_t req(PGP_OP_ENCRYPT_SYM, nullptr);
        if (!pgp_request_password(&ffi->password_provider, &req, asked.data(), asked.size())) {
            return QEL_ERROR_BAD_PASSWORD;
        }
        // The callback must leave a NUL inside the buffer.
        asked[asked.size() - 1] = '\0';
        password = asked.data();
    }
    // From here on both sources of the password take the same path, through a copy that is wiped
    // when this function ends.
    WipedString text(password);
    return op->ctx.add_encryption_password(text.text, halg,
                                           static_cast<pgp_symm_alg_t>(ealg), iterations);
}
FFI_GUARD

/* Signers */

extern "C" QEL_API qel_result_t
qel_op_encrypt_add_signature(qel_op_encrypt_t         op,
                             qel_key_handle_t         key,
                             qel_op_sign_signature_t *sig)
try {
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The reference parameter cannot stand for a null operation, which is why `op` is tested
    // before it is dereferenced; the key handle is tested by the shared step.
    return qel_op_add_signature(*op, key, sig);
}
FFI_GUARD

/* Settings */

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_hash(qel_op_encrypt_t op, const char *hash)
{
    // A null operation converts to a null base pointer, so the shared setter can do the null check
    // for both operation types.
    return qel_op_set_hash(op, hash);
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_cipher(qel_op_encrypt_t op, const char *cipher)
try {
    if (!op || !cipher) {
        return QEL_ERROR_NULL_POINTER;
    }
    // A refused cipher returns before the assignment, so the operation keeps the cipher it had.
    if (!qel_check_old_ciphers(op->ffi, cipher)) {
        QEL_LOG_FD(op->ffi->log(), "Deprecated cipher: %s", cipher);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    op->ctx.ealg = static_cast<pgp_symm_alg_t>(
      id_str_pair::lookup(ffi_symm_alg_map, cipher, PGP_SA_UNKNOWN));
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_aead(qel_op_encrypt_t op, const char *alg)
{
    if (!op || !alg) {
        return QEL_ERROR_NULL_POINTER;
    }
    // "None" is id 0: a miss needs a value of its own.
    int id = id_str_pair::lookup(ffi_aead_alg_map, alg, -1);
    if (id < 0) {
        QEL_LOG_FD(op->ffi->log(), "Invalid AEAD algorithm: %s", alg);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // EAX draws a warning in the log but is still accepted and stored.
    if (id == PGP_AEAD_EAX) {
        QEL_LOG_FD(op->ffi->log(), "Warning! EAX mode is deprecated and should not be used.");
    }
    op->ctx.aalg = static_cast<pgp_aead_alg_t>(id);
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_aead_bits(qel_op_encrypt_t op, int bits)
{
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    // A negative exponent would make no chunk size at all.
    if (bits < 0 || bits > 16) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Reached only for 0 to 16, both ends included: 16 is stored, while 17 and -1 leave the
    // earlier value in place.
    op->ctx.abits = bits;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_creation_time(qel_op_encrypt_t op, uint32_t create)
{
    // The lambda may capture by reference because it runs before ffi_op_setting returns. The value
    // reaches every signer without a creation time of its own, including those added before this
    // call.
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.sigcreate = create; });
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_expiration_time(qel_op_encrypt_t op, uint32_t expire)
{
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.sigexpire = expire; });
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_armor(qel_op_encrypt_t op, bool armored)
{
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.armor = armored; });
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_compression(qel_op_encrypt_t op, const char *compression, int level)
{
    return qel_op_set_compression(op, compression, level);
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_flags(qel_op_encrypt_t op, uint32_t flags)
{
    // Tested here since qel_op_set_flags takes a reference and reads the record at once.
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    return qel_op_set_flags(*op, flags);
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_file_name(qel_op_encrypt_t op, const char *filename)
try {
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Assigning the name may allocate and throw, hence the guard around this function, which the
    // setters for plain numbers do without.
    ffi_op_set_file_name(*op, filename);
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_op_encrypt_set_file_mtime(qel_op_encrypt_t op, uint32_t mtime)
{
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.filemtime = mtime; });
}

extern "C" QEL_API qel_result_t
qel_op_encrypt_execute(qel_op_encrypt_t op)
{
    // `true` selects the encrypting writer, with or without signers. `__func__` is taken here
    // because inside the shared function it would give that function's name.
    return ffi_op_execute(op, true, __func__);
}
