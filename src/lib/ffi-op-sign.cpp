// Exported: the signing operation (attached, cleartext and detached signatures) and its signer
// entries; and the steps that the encryption operation shares with it: adding signers, the
// common setters and execute.
#include <exception>
#include <new>
#include <string>

#include "lib/ffi-key.h"
#include "lib/ffi-op-encrypt.h"
#include "lib/ffi-op.h"
#include "lib/ffi-version.h"
#include "lib/ffi-io.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "packets/stream-write.h"

ffi_op_record::ffi_op_record(qel_ffi_st *affi, qel_input_st *ain, qel_output_st *aout)
    : ffi(affi), input(ain), output(aout)
{
    // Stores pointers into the library object's own members, so that object must outlive the
    // operation.
    ffi_op_ctx_init(ctx, affi);
}

// Adds a signer in steps: check the handle, require its secret key, then find a key of that family
// that suits signing. The entry is appended last, so a failure on the way leaves the list of
// signers unchanged and `*sig` unwritten.
qel_result_t
qel_op_add_signature(ffi_op_record &op, qel_key_handle_t handle, qel_op_sign_signature_t *sig)
{
    if (!handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    qel_result_t res = ffi_key_handle_check(handle);
    if (res) {
        return res;
    }
    qel::Key *secret = get_key_require_secret(handle);
    if (!secret) {
        QEL_LOG_FD(op.ffi->log(), "No secret key for signing");
        return QEL_ERROR_NO_SUITABLE_KEY;
    }
    // The search starts from the secret key and may settle on another key of the family, so the
    // entry's key need not be the one the handle names.
    qel::Key *signer =
      qel::find_suitable_key(PGP_OP_SIGN, secret, &op.ffi->key_provider, false, false);
    if (!signer) {
        QEL_LOG_FD(op.ffi->log(), "No suitable key for signing");
        return QEL_ERROR_NO_SUITABLE_KEY;
    }
    // Growing the list may throw. The exception is caught and logged here and becomes a
    // bad-parameters result, so it does not reach the guards of the exported callers.
    try {
        qel_op_sign_signature_st entry;
        entry.ffi = op.ffi;
        entry.key = signer;
        entry.creation = op.ctx.sigcreate;
        entry.expiration = op.ctx.sigexpire;
        op.signatures.push_back(entry);
    } catch (const std::exception &e) {
        QEL_LOG_FD(op.ffi->log(), "%s", e.what());
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The caller may pass null when it needs no settings of its own for this signature; the entry
    // then takes its values from the operation.
    if (sig) {
        *sig = &op.signatures.back();
    }
    return QEL_SUCCESS;
}

// `name` must not be null: callers either test it first or put a default in its place. An unknown
// name and a known but unusable hash give the same result, so callers need a single comparison.
pgp_hash_alg_t
ffi_op_usable_hash(const char *name)
{
    int alg = id_str_pair::lookup(ffi_hash_alg_map, name, PGP_HASH_UNKNOWN);
    return ffi_hash_usable(alg) ? static_cast<pgp_hash_alg_t>(alg) : PGP_HASH_UNKNOWN;
}

qel_result_t
qel_op_set_hash(ffi_op_record *op, const char *hash)
{
    if (!op || !hash) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The result is held in a local until it is known to be usable, so a bad name leaves the
    // operation's hash as it was.
    pgp_hash_alg_t alg = ffi_op_usable_hash(hash);
    if (alg == PGP_HASH_UNKNOWN) {
        QEL_LOG_FD(op->ffi->log(), "Invalid hash: %s", hash);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    op->ctx.halg = alg;
    return QEL_SUCCESS;
}

qel_result_t
qel_op_set_compression(ffi_op_record *op, const char *compression, int level)
{
    if (!op || !compression) {
        return QEL_ERROR_NULL_POINTER;
    }
    // "Uncompressed" is id 0: a miss needs a value of its own.
    int alg = id_str_pair::lookup(ffi_z_alg_map, compression, -1);
    if (alg < 0) {
        QEL_LOG_FD(op->ffi->log(), "Invalid compression: %s", compression);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Algorithm and level change together, and only after the name was found; a miss keeps the
    // previous pair.
    op->ctx.zalg = alg;
    op->ctx.zlevel = level;
    return QEL_SUCCESS;
}

void
ffi_op_set_file_name(ffi_op_record &op, const char *filename)
{
    // A null name clears the field, so a caller can undo an earlier name.
    op.ctx.filename = filename ? filename : "";
}

qel_result_t
ffi_op_execute(ffi_op_record *op, bool encrypt, const char *func)
{
    // The input and output are null after a first run, so this same test also refuses a second
    // execute.
    if (!op || !op->input || !op->output) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Runs once: whatever happens below, the input and output are forgotten, and the output
    // keeps nothing unless the writer succeeds (an exception leaves the flag clear).
    qel_input_st * input = op->input;
    qel_output_st *output = op->output;
    op->input = nullptr;
    op->output = nullptr;
    // Cleared before the writer starts, because an exception skips the assignment at the end of
    // the block.
    output->keep = false;
    try {
        // The hash starts as SHA256 and only a usable one replaces it; every entry holds a key.
        qel_ctx_t &ctx = op->ctx;
        // Entries are turned into signers only now, so changes made to an entry or to the
        // operation after the signer was added still count.
        for (const auto &entry : op->signatures) {
            qel_ctx_signer_t signer;
            signer.key = entry.key;
            // Each flag is tested by itself. With hash (4) and creation (2) set, flags is 6: those
            // two values come from the entry, and the expiration comes from the operation.
            signer.halg = (entry.flags & FFI_SIG_HASH_SET) ? entry.hash : ctx.halg;
            signer.sigcreate = (entry.flags & FFI_SIG_CREATION_SET) ? entry.creation : ctx.sigcreate;
            signer.sigexpire =
              (entry.flags & FFI_SIG_EXPIRATION_SET) ? entry.expiration : ctx.sigexpire;
            ctx.signers.push_back(signer);
        }
        qel_result_t ret = encrypt ? qel_encrypt_sign_src(ctx, input->source, output->dest) :
                                     qel_sign_src(ctx, input->source, output->dest);
        // What still waits in the output's cache must reach its sink too: a sink that refuses
        // it fails the run.
        dst_flush(&output->dest);
        // The flush runs even after a failed write, but its error is taken only when the writer
        // succeeded, so the first failure is the one reported.
        if (ret == QEL_SUCCESS) {
            ret = output->dest.write_error;
        }
        output->keep = ret == QEL_SUCCESS;
        return ret;
    }
    FFI_GUARD_AS(func)
}

/* Creation and destruction */

namespace {

// Common body of the three create functions, which differ only in the two mode flags. `*op` is
// written last, so a failed creation leaves the caller's variable untouched.
qel_result_t
sign_create(qel_op_sign_t *op, qel_ffi_t ffi, qel_input_t input, qel_output_t output,
            const char *func, bool clearsign, bool detached)
{
    if (!op || !ffi || !input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto *rec = new qel_op_sign_st(ffi, input, output);
        rec->ctx.clearsign = clearsign;
        rec->ctx.detached = detached;
        *op = rec;
        return QEL_SUCCESS;
    }
    FFI_GUARD_AS(func)
}

} // namespace

extern "C" QEL_API qel_result_t
qel_op_sign_create(qel_op_sign_t *op, qel_ffi_t ffi, qel_input_t input, qel_output_t output)
{
    // With both flags false the result is an attached signature.
    return sign_create(op, ffi, input, output, __func__, false, false);
}

extern "C" QEL_API qel_result_t
qel_op_sign_cleartext_create(qel_op_sign_t *op,
                             qel_ffi_t      ffi,
                             qel_input_t    input,
                             qel_output_t   output)
{
    return sign_create(op, ffi, input, output, __func__, true, false);
}

extern "C" QEL_API qel_result_t
qel_op_sign_detached_create(qel_op_sign_t *op,
                            qel_ffi_t      ffi,
                            qel_input_t    input,
                            qel_output_t   output)
{
    return sign_create(op, ffi, input, output, __func__, false, true);
}

extern "C" QEL_API qel_result_t
qel_op_sign_destroy(qel_op_sign_t op)
{
    // Entries first, then the settings (password keys wiped), then the record.
    delete op;
    // Deleting null does nothing, so a null operation also succeeds. Signature entries handed out
    // earlier die with the operation and must not be used afterwards.
    return QEL_SUCCESS;
}

/* Signers */

extern "C" QEL_API qel_result_t
qel_op_sign_add_signature(qel_op_sign_t op, qel_key_handle_t key, qel_op_sign_signature_t *sig)
try {
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    return qel_op_add_signature(*op, key, sig);
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_op_sign_signature_set_hash(qel_op_sign_signature_t sig, const char *hash)
{
    if (!sig || !hash) {
        return QEL_ERROR_NULL_POINTER;
    }
    pgp_hash_alg_t alg = ffi_op_usable_hash(hash);
    if (alg == PGP_HASH_UNKNOWN) {
        QEL_LOG_FD(sig->ffi->log(), "Invalid hash: %s", hash);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Value and flag are set together after the check: a bad name leaves the entry with its
    // earlier hash, or still following the operation's hash.
    sig->hash = alg;
    sig->flags |= FFI_SIG_HASH_SET;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_sign_signature_set_creation_time(qel_op_sign_signature_t sig, uint32_t create)
{
    if (!sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The flag, not the value, marks the override. If the operation's creation time is 1000 and
    // the entry is set to 0, execute uses 0 for this signer.
    sig->creation = create;
    sig->flags |= FFI_SIG_CREATION_SET;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_sign_signature_set_expiration_time(qel_op_sign_signature_t sig, uint32_t expires)
{
    if (!sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    sig->expiration = expires;
    // No setter clears a flag, so once set, the entry stops following the operation's expiration
    // for good; a later call can only replace the value.
    sig->flags |= FFI_SIG_EXPIRATION_SET;
    return QEL_SUCCESS;
}

/* Settings */

extern "C" QEL_API qel_result_t
qel_op_sign_set_hash(qel_op_sign_t op, const char *hash)
{
    return qel_op_set_hash(op, hash);
}

extern "C" QEL_API qel_result_t
qel_op_sign_set_creation_time(qel_op_sign_t op, uint32_t create)
{
    // Serves as the default for signers whose own creation flag is clear when the operation is
    // executed.
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.sigcreate = create; });
}

extern "C" QEL_API qel_result_t
qel_op_sign_set_expiration_time(qel_op_sign_t op, uint32_t expire)
{
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.sigexpire = expire; });
}

extern "C" QEL_API qel_result_t
qel_op_sign_set_armor(qel_op_sign_t op, bool armored)
{
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.armor = armored; });
}

extern "C" QEL_API qel_result_t
qel_op_sign_set_compression(qel_op_sign_t op, const char *compression, int level)
{
    return qel_op_set_compression(op, compression, level);
}

extern "C" QEL_API qel_result_t
qel_op_sign_set_file_name(qel_op_sign_t op, const char *filename)
try {
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The null test above must come first, since the shared setter takes a reference.
    ffi_op_set_file_name(*op, filename);
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_op_sign_set_file_mtime(qel_op_sign_t op, uint32_t mtime)
{
    return ffi_op_setting(op, [&](qel_ctx_t &ctx) { ctx.filemtime = mtime; });
}

extern "C" QEL_API qel_result_t
qel_op_sign_execute(qel_op_sign_t op)
{
    // `false` selects the signing writer for attached, cleartext and detached operations alike;
    // the mode flags stored at creation travel in the settings.
    return ffi_op_execute(op, false, __func__);
}
