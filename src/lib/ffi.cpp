// The library object of the C interface: its construction and teardown, the exception report of
// the guard, and the key and password providers through which the deeper layers reach the
// application's callbacks.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lib/ffi-types.h"
#include "lib/key.h"
#include "lib/logging.h"

void
ffi_close_log_stream(std::FILE *fp) noexcept
{
    // A stream on descriptors 0 to 2 never gets here: those are handed over as copies.
    if (!fp || fp == stdout || fp == stderr || fp == stdin) {
        return;
    }
    std::fclose(fp);
}

qel_ffi_st::qel_ffi_st(qel::KeyFormat pub_fmt, qel::KeyFormat sec_fmt)
{
    // security_ctx is built by now: it is the member that can fail first.
    log_stream = stderr;
    try {
        public_store = std::make_unique<qel::KeyStore>("", security_ctx, pub_fmt);
        secret_store = std::make_unique<qel::KeyStore>("", security_ctx, sec_fmt);
    } catch (...) {
        // The stores refer to security_ctx, which members' teardown would destroy first.
        secret_store.reset();
        public_store.reset();
        throw;
    }
    key_cb = nullptr;
    key_cb_ctx = nullptr;
    password_cb = nullptr;
    password_cb_ctx = nullptr;
    key_provider.callback = ffi_key_provider;
    key_provider.userdata = this;
    password_provider.callback = qel_password_cb_bounce;
    password_provider.userdata = this;
}

qel_ffi_st::~qel_ffi_st()
{
    ffi_close_log_stream(log_stream);
    log_stream = nullptr;
    // Keys go with their stores, before the security context that the stores are built over.
    public_store.reset();
    secret_store.reset();
}

qel_result_t
ffi_exception(std::FILE *fp, const char *func, const char *what, qel_result_t code)
{
    if (qel_log_switch()) {
        std::fprintf(fp ? fp : stderr,
                     "[%s()] Error 0x%08X (%s): %s\n",
                     func ? func : "",
                     (unsigned) code,
                     qel_result_to_string(code),
                     what ? what : "");
    }
    return code;
}

const char *
ffi_password_op_text(uint8_t op) noexcept
{
    switch (op) {
    case PGP_OP_ADD_SUBKEY: return "add subkey";
    case PGP_OP_SIGN: return "sign";
    case PGP_OP_DECRYPT: return "decrypt";
    case PGP_OP_UNLOCK: return "unlock";
    case PGP_OP_PROTECT: return "protect";
    case PGP_OP_UNPROTECT: return "unprotect";
    case PGP_OP_DECRYPT_SYM: return "decrypt (symmetric)";
    case PGP_OP_ENCRYPT_SYM: return "encrypt (symmetric)";
    case PGP_OP_ADD_USERID: return "add userid";
    default: return "unknown";
    }
}

qel::Key *
ffi_key_provider(const pgp_key_request_ctx_t *ctx, void *userdata)
{
    auto *ffi = static_cast<qel_ffi_t>(userdata);
    if (!ctx || !ffi) {
        return nullptr;
    }
    // The store is looked up anew after the callback: nothing of it is held across the call,
    // which may import into it (or unload it).
    auto store = [ffi, ctx]() -> qel::KeyStore * {
        return ctx->secret ? ffi->secret_store.get() : ffi->public_store.get();
    };
    qel::KeyStore *ks = store();
    qel::Key *     key = ks ? ks->search(ctx->search) : nullptr;
    if (key || !ffi->key_cb) {
        return key;
    }
    const std::string type = ctx->search.name();
    const std::string value = ctx->search.value();
    ffi->key_cb(ffi, ffi->key_cb_ctx, type.c_str(), value.c_str(), ctx->secret);
    ks = store();
    return ks ? ks->search(ctx->search) : nullptr;
}

bool
qel_password_cb_bounce(const pgp_password_ctx_t *ctx,
                       char *                    password,
                       size_t                    password_size,
                       void *                    userdata)
{
    auto *ffi = static_cast<qel_ffi_t>(userdata);
    if (!ffi || !ffi->password_cb) {
        return false;
    }
    // Made on the spot and valid only during the call: the callback must not destroy it.
    qel_key_handle_st handle;
    handle.ffi = ffi;
    handle.secret_key = ctx ? const_cast<qel::Key *>(ctx->key) : nullptr;
    handle.transient = true;
    if (handle.secret_key) {
        handle.fp = handle.secret_key->fp();
    }
    qel_key_handle_t key = handle.secret_key ? &handle : nullptr;
    return ffi->password_cb(ffi,
                            ffi->password_cb_ctx,
                            key,
                            ffi_password_op_text(ctx ? ctx->op : (uint8_t) PGP_OP_UNKNOWN),
                            password,
                            password_size);
}

// Key-store formats by their exact names; None for any other.
qel::KeyFormat
ffi_key_format(const char *name)
{
    if (!std::strcmp(name, "GPG")) {
        return qel::KeyFormat::GPG;
    }
    if (!std::strcmp(name, "KBX")) {
        return qel::KeyFormat::KBX;
    }
    if (!std::strcmp(name, "G10")) {
        return qel::KeyFormat::G10;
    }
    return qel::KeyFormat::None;
}
