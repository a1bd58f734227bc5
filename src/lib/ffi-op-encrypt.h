// The records of the C interface's encryption and signing operations and what the two share:
// signer entries, the common setters and the execute steps. Internal: the public header only
// names the records.
#ifndef QEL_LIB_FFI_OP_ENCRYPT_H
#define QEL_LIB_FFI_OP_ENCRYPT_H

#include <cstdint>
#include <list>

#include "lib/ffi-types.h"
#include "packets/stream-ctx.h"

// Set-flags of a signer entry: which values it holds of its own.
#define FFI_SIG_EXPIRATION_SET 1u
#define FFI_SIG_CREATION_SET 2u
#define FFI_SIG_HASH_SET 4u

// One requested signature; owned by its operation, so the address handed out stays valid until
// the operation is destroyed. A value whose flag is clear comes from the operation at execute.
struct qel_op_sign_signature_st {
    qel_ffi_st *   ffi = nullptr;
    qel::Key *     key = nullptr; // the signing key in its secret form, inside a store
    pgp_hash_alg_t hash = PGP_HASH_UNKNOWN;
    uint64_t       creation = 0;
    uint64_t       expiration = 0;
    uint8_t        flags = 0;
};

// The layout that both operations share.
struct ffi_op_record {
    qel_ffi_st *   ffi = nullptr;
    qel_input_st * input = nullptr;  // not owned; forgotten by execute
    qel_output_st *output = nullptr; // not owned; forgotten by execute
    qel_ctx_t      ctx;
    // A list: entries never move while more are added.
    std::list<qel_op_sign_signature_st> signatures;

    ffi_op_record(qel_ffi_st *ffi, qel_input_st *input, qel_output_st *output);
};

struct qel_op_encrypt_st : ffi_op_record {
    using ffi_op_record::ffi_op_record;
};

struct qel_op_sign_st : ffi_op_record {
    using ffi_op_record::ffi_op_record;
};

// The steps shared by both operations. Each checks what it needs; the functions named like
// exported ones log under those names.

// The signing key of `key`'s family, in its secret form, as a new entry of `op`; `sig` (may be
// null) receives it.
qel_result_t qel_op_add_signature(ffi_op_record &          op,
                                  qel_key_handle_t         key,
                                  qel_op_sign_signature_t *sig);
// A usable hash by name; PGP_HASH_UNKNOWN for any other.
pgp_hash_alg_t ffi_op_usable_hash(const char *name);
// A null operation or name is refused.
qel_result_t   qel_op_set_hash(ffi_op_record *op, const char *hash);
qel_result_t   qel_op_set_compression(ffi_op_record *op, const char *compression, int level);
void           ffi_op_set_file_name(ffi_op_record &op, const char *filename);

// Runs `set` on the operation's settings; a null operation is refused. For the plain values
// that both operations take alike.
template <typename Set>
qel_result_t
ffi_op_setting(ffi_op_record *op, Set set)
{
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    set(op->ctx);
    return QEL_SUCCESS;
}

// Runs the operation once through the message writer (`encrypt`: qel_encrypt_sign_src, else
// qel_sign_src), then flushes the output, whose failure fails the run too. Sets the output's
// keep flag to the outcome, exceptions included, and forgets the input and output. `func` names
// the exported function in an exception report.
qel_result_t ffi_op_execute(ffi_op_record *op, bool encrypt, const char *func);

#endif
