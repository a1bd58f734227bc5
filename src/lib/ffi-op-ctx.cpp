// The settings that every message operation of the C interface starts from.
#include "lib/ffi-op.h"

void
ffi_op_ctx_init(qel_ctx_t &ctx, qel_ffi_st *ffi)
{
    ctx.ctx = &ffi->security_ctx;
    ctx.key_provider = &ffi->key_provider;
    ctx.pass_provider = &ffi->password_provider;
}
