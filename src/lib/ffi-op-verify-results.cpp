// Exported: what a verification and decryption operation found: its signatures, the literal
// data's file information, the protection, the recipients and password recipients, and per
// signature its status, hash, times, signer key and a signature handle.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/ffi-locate.h"
#include "lib/ffi-op-verify.h"
#include "lib/ffi-signature-access.h"
#include "lib/ffi-version.h"
#include "lib/logging.h"

namespace {

// Reads back what one run of the operation left in its qel_op_verify_st; nothing here starts the
// reader or changes the results. Texts go out as newly allocated strings and plain values as
// copies. Signature, recipient and password recipient handles are pointers into the operation's
// own lists and records, so they end with qel_op_verify_destroy. The signer key and signature
// handles are the exception, being new records handed to the caller. The list handles should be
// taken after execute has returned, since its callbacks may still refill or grow the vectors.
qel_result_t
string_out(const char *text, char **out)
{
    return ffi_sig_text_out(text, std::strlen(text), out);
}

// The element at `idx` of one of the operation's result lists.
template <typename T, typename Out>
qel_result_t
element_at(std::vector<T> &list, size_t idx, Out **out)
{
    // An empty list refuses even index 0, and `out` is left untouched on refusal.
    if (idx >= list.size()) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    *out = &list[idx];
    return QEL_SUCCESS;
}

// Returns string literals, so the caller copies the text and never frees it. The MDC test has to
// come before the switch: a layer with an MDC and PGP_AEAD_NONE would otherwise read as "cfb".
const char *
protection_mode(const qel_op_verify_st &op)
{
    // The flag is set only when the reader reports the decryption details, so a message with
    // recorded recipients that never got that far still reads "none".
    if (!op.was_encrypted) {
        return "none";
    }
    if (op.has_mdc) {
        return "cfb-mdc";
    }
    switch (op.aead_alg) {
    // Neither MDC nor AEAD, the same condition that sets unprotected_layer and makes the
    // destination callback refuse the output.
    case PGP_AEAD_NONE:
        return "cfb";
    case PGP_AEAD_EAX:
        return "aead-eax";
    case PGP_AEAD_OCB:
        return "aead-ocb";
    default:
        return "aead-unknown";
    }
}

} // namespace

// Counts the signatures of every signed layer reported, valid or not. Inner layers come first: two
// inner signatures and one outer give 3, with the outer one at index 2.
extern "C" QEL_API qel_result_t
qel_op_verify_get_signature_count(qel_op_verify_t op, size_t *count)
{
    if (!op || !count) {
        return QEL_ERROR_NULL_POINTER;
    }
    *count = op->signatures.size();
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_verify_get_signature_at(qel_op_verify_t op, size_t idx, qel_op_verify_signature_t *sig)
{
    if (!op || !sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (idx >= op->signatures.size()) {
        QEL_LOG_FD(op->ffi->log(), "Invalid signature index: %zu", idx);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    *sig = &op->signatures[idx];
    return QEL_SUCCESS;
}

// Either output may be null, and a failed name allocation returns before `mtime` is written.
extern "C" QEL_API qel_result_t
qel_op_verify_get_file_info(qel_op_verify_t op, char **filename, uint32_t *mtime)
{
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (filename) {
        const pgp_literal_hdr_t &hdr = op->literal_hdr;
        // The length byte counts the name; the buffer always has room for it and a zero.
        const size_t len = std::min<size_t>(hdr.fname_len, sizeof(hdr.fname) - 1);
        // One byte more than the name, so an empty name gives an allocated "" rather than null.
        char *       name = static_cast<char *>(std::malloc(len + 1));
        if (!name) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        // Copies by count, as the header's length byte and not a terminator marks the end. A zero
        // byte inside the name would end the text early for a C caller.
        std::memcpy(name, hdr.fname, len);
        name[len] = '\0';
        *filename = name;
    }
    if (mtime) {
        *mtime = op->literal_hdr.timestamp;
    }
    return QEL_SUCCESS;
}

// Gives the literal packet's format byte as a single character, not a terminated string.
extern "C" QEL_API qel_result_t
qel_op_verify_get_format(qel_op_verify_t op, char *format)
{
    if (!op || !format) {
        return QEL_ERROR_NULL_POINTER;
    }
    *format = static_cast<char>(op->literal_hdr.format);
    return QEL_SUCCESS;
}

// At least one output must be asked for. All allocations finish before `mode` and `valid` are
// written, so a failure leaves both as they were.
extern "C" QEL_API qel_result_t
qel_op_verify_get_protection_info(qel_op_verify_t op, char **mode, char **cipher, bool *valid)
{
    if (!op || (!mode && !cipher && !valid)) {
        return QEL_ERROR_NULL_POINTER;
    }
    char *mode_text = nullptr;
    // The text waits in a local until the cipher name has succeeded too; if that fails, it is
    // freed below and the caller never sees it.
    if (mode && string_out(protection_mode(*op), &mode_text)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    if (cipher) {
        const char *name =
          op->was_encrypted ? id_str_pair::lookup(ffi_symm_alg_map, op->cipher_alg) : "none";
        if (string_out(name, cipher)) {
            std::free(mode_text);
            return QEL_ERROR_OUT_OF_MEMORY;
        }
    }
    if (mode) {
        *mode = mode_text;
    }
    // Each finished layer overwrites this flag and the outermost finishes last, so it is that
    // layer's verdict. It stays false for a message that was not encrypted, so read it together
    // with the mode.
    if (valid) {
        *valid = op->decryption_ok;
    }
    return QEL_SUCCESS;
}

// Only the outermost encryption layer's recipients are recorded; the callback returns early for
// inner layers.
extern "C" QEL_API qel_result_t
qel_op_verify_get_recipient_count(qel_op_verify_t op, size_t *count)
{
    if (!op || !count) {
        return QEL_ERROR_NULL_POINTER;
    }
    *count = op->pk_recipients.size();
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_verify_get_recipient_at(qel_op_verify_t op, size_t idx, qel_recipient_handle_t *recipient)
{
    if (!op || !recipient) {
        return QEL_ERROR_NULL_POINTER;
    }
    return element_at(op->pk_recipients, idx, recipient);
}

// Succeeds with a null handle when no public-key recipient was used. The record is a separate
// copy, so its address matches no list entry. For a hidden recipient it carries the key ID of the
// secret key found, while the list entry keeps the empty ID.
extern "C" QEL_API qel_result_t
qel_op_verify_get_used_recipient(qel_op_verify_t op, qel_recipient_handle_t *recipient)
{
    if (!op || !recipient) {
        return QEL_ERROR_NULL_POINTER;
    }
    *recipient = op->used_pk_recipient.get();
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_recipient_get_keyid(qel_recipient_handle_t recipient, char **keyid)
{
    if (!recipient || !keyid) {
        return QEL_ERROR_NULL_POINTER;
    }
    return ffi_sig_hex_out(recipient->keyid.data(), recipient->keyid.size(), keyid);
}

extern "C" QEL_API qel_result_t
qel_recipient_get_alg(qel_recipient_handle_t recipient, char **alg)
{
    if (!recipient || !alg) {
        return QEL_ERROR_NULL_POINTER;
    }
    return ffi_sig_name_out(ffi_pubkey_alg_map, recipient->pk_alg, alg);
}

extern "C" QEL_API qel_result_t
qel_op_verify_get_symenc_count(qel_op_verify_t op, size_t *count)
{
    if (!op || !count) {
        return QEL_ERROR_NULL_POINTER;
    }
    *count = op->pw_recipients.size();
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_verify_get_symenc_at(qel_op_verify_t op, size_t idx, qel_symenc_handle_t *symenc)
{
    if (!op || !symenc) {
        return QEL_ERROR_NULL_POINTER;
    }
    return element_at(op->pw_recipients, idx, symenc);
}

// As with the used recipient, success with a null handle means that no password recipient was
// recorded as used.
extern "C" QEL_API qel_result_t
qel_op_verify_get_used_symenc(qel_op_verify_t op, qel_symenc_handle_t *symenc)
{
    if (!op || !symenc) {
        return QEL_ERROR_NULL_POINTER;
    }
    *symenc = op->used_pw_recipient.get();
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_symenc_get_cipher(qel_symenc_handle_t symenc, char **cipher)
{
    if (!symenc || !cipher) {
        return QEL_ERROR_NULL_POINTER;
    }
    return ffi_sig_name_out(ffi_symm_alg_map, symenc->cipher_alg, cipher);
}

// Reports PGP_AEAD_NONE's name for any session key packet that is not version 5.
extern "C" QEL_API qel_result_t
qel_symenc_get_aead_alg(qel_symenc_handle_t symenc, char **alg)
{
    if (!symenc || !alg) {
        return QEL_ERROR_NULL_POINTER;
    }
    return ffi_sig_name_out(ffi_aead_alg_map, symenc->aead_alg, alg);
}

extern "C" QEL_API qel_result_t
qel_symenc_get_hash_alg(qel_symenc_handle_t symenc, char **alg)
{
    if (!symenc || !alg) {
        return QEL_ERROR_NULL_POINTER;
    }
    return ffi_sig_name_out(ffi_hash_alg_map, symenc->s2k_hash, alg);
}

extern "C" QEL_API qel_result_t
qel_symenc_get_s2k_type(qel_symenc_handle_t symenc, char **type)
{
    if (!symenc || !type) {
        return QEL_ERROR_NULL_POINTER;
    }
    return ffi_sig_name_out(ffi_s2k_type_map, symenc->s2k_specifier, type);
}

// The count was already decoded when the recipient was recorded: a coded byte of 96 reads here as
// 65536, and an S2K that is not iterated reads as 1.
extern "C" QEL_API qel_result_t
qel_symenc_get_s2k_iterations(qel_symenc_handle_t symenc, uint32_t *iterations)
{
    if (!symenc || !iterations) {
        return QEL_ERROR_NULL_POINTER;
    }
    *iterations = symenc->s2k_iterations;
    return QEL_SUCCESS;
}

// The status is itself the return value, computed when the signature was reported. Expiry alone
// gives QEL_ERROR_EXPIRED_SIGNATURE, but expiry together with a missing signer key gives
// QEL_ERROR_INVALID_SIGNATURE.
extern "C" QEL_API qel_result_t
qel_op_verify_signature_get_status(qel_op_verify_signature_t sig)
{
    if (!sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    return sig->status;
}

extern "C" QEL_API qel_result_t
qel_op_verify_signature_get_hash(qel_op_verify_signature_t sig, char **hash)
{
    if (!sig || !hash) {
        return QEL_ERROR_NULL_POINTER;
    }
    return ffi_sig_name_out(ffi_hash_alg_map, sig->sig_packet.halg, hash);
}

extern "C" QEL_API qel_result_t
qel_op_verify_signature_get_times(qel_op_verify_signature_t sig, uint32_t *create, uint32_t *expires)
{
    if (!sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        if (create) {
            *create = sig->sig_packet.creation();
        }
        if (expires) {
            *expires = sig->sig_packet.expiration();
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_verify_signature_get_key(qel_op_verify_signature_t sig, qel_key_handle_t *key)
{
    if (!sig || !key) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // The stores are searched at the time of this call, so a key loaded after execute can be
        // found although the status stays as it was.
        qel_ffi_st *ffi = sig->ffi;
        // Only what the stores hold: the key callback is not asked.
        qel::Key *pub = ffi->public_store->get_signer(sig->sig_packet);
        // Both halves of the same key.
        qel::Key *sec = pub ? ffi->secret_store->get_key(pub->fp()) :
                              ffi->secret_store->get_signer(sig->sig_packet);
        // One half is enough for a handle. Only this failure sets `key` to null; the other error
        // returns leave it alone.
        if (!pub && !sec) {
            *key = nullptr;
            return QEL_ERROR_KEY_NOT_FOUND;
        }
        qel_key_handle_st *handle = ffi_key_handle_new(ffi, pub, sec);
        if (!handle) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        *key = handle;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

// The handle holds its own copy of the packet, so it does not depend on the operation's signature
// list.
extern "C" QEL_API qel_result_t
qel_op_verify_signature_get_handle(qel_op_verify_signature_t sig, qel_signature_handle_t *handle)
{
    if (!sig || !handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto copy = std::make_unique<qel::Signature>(sig->sig_packet);
        // The copy is built from the packet alone, so the outcome is replayed into it: first the
        // codes in their order, then the validated mark if there was one.
        for (qel_result_t err : sig->error_codes) {
            copy->validity.add_error(err);
        }
        if (sig->was_validated) {
            copy->validity.mark_validated();
        }
        auto rec = std::make_unique<qel_signature_handle_st>();
        rec->ffi = sig->ffi;
        rec->key = nullptr;
        // Released only once the record exists; had that allocation thrown, the unique_ptr would
        // still free the copy.
        rec->sig = copy.release();
        // No key holds this copy, so the record is marked as its owner.
        rec->own_sig = true;
        rec->new_sig = false;
        *handle = rec.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
