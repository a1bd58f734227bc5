// What the message operations of the C interface share.
#ifndef QEL_LIB_FFI_OP_H
#define QEL_LIB_FFI_OP_H

#include "lib/ffi-types.h"
#include "packets/stream-ctx.h"

// Points the operation settings at the library object's security context, key provider and
// password provider; every other setting keeps its default (SHA256, AES256, chunk bits 12, no
// compression, AEAD or armor, empty lists).
void ffi_op_ctx_init(qel_ctx_t &ctx, qel_ffi_st *ffi);

#endif
