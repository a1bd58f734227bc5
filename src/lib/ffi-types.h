// The records behind the C interface's handles and the guard that every exported function runs
// its work in. Internal: the public header only names the records.
#ifndef QEL_LIB_FFI_TYPES_H
#define QEL_LIB_FFI_TYPES_H

#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "keystore/qel_key_store.h"
#include "lib/exception.h"
#include "lib/key-provider.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "qel/qel.h"

// The library object.
struct qel_ffi_st {
    std::FILE *                    log_stream = nullptr;
    std::unique_ptr<qel::KeyStore> public_store;
    std::unique_ptr<qel::KeyStore> secret_store;
    qel_key_cb                     key_cb = nullptr;
    void *                         key_cb_ctx = nullptr;
    qel_password_cb                password_cb = nullptr;
    void *                         password_cb_ctx = nullptr;
    qel::KeyProvider               key_provider;
    pgp_password_provider_t        password_provider;
    qel::SecurityContext           security_ctx;

    qel_ffi_st(qel::KeyFormat pub_fmt, qel::KeyFormat sec_fmt);
    ~qel_ffi_st();
    qel_ffi_st(const qel_ffi_st &) = delete;
    qel_ffi_st &operator=(const qel_ffi_st &) = delete;

    // Where this object's own diagnostic lines go: its log stream, standard error when none.
    std::FILE *log() const { return log_stream ? log_stream : stderr; }
};

// A key as the C interface hands it out: the key in the public store and the same key in the
// secret store, either may be null; neither is owned. The keys may leave their stores while the
// handle lives (unloading, removal): every use first finds them again by `fp` and drops a half
// that is gone (ffi_key_handle_check), so a stale pointer is never followed. A `transient`
// handle lives only during a password request, while its key cannot go away.
struct qel_key_handle_st {
    qel_ffi_t        ffi = nullptr;
    qel::Key *       public_key = nullptr;
    qel::Key *       secret_key = nullptr;
    pgp::Fingerprint fp{};
    bool             transient = false;
};

// Closes a log stream unless it is a standard stream, which belongs to the process.
void ffi_close_log_stream(std::FILE *fp) noexcept;

// The library object's providers, installed at creation with the object as user data.
qel::Key *ffi_key_provider(const pgp_key_request_ctx_t *ctx, void *userdata);
bool      qel_password_cb_bounce(const pgp_password_ctx_t *ctx,
                                 char *                    password,
                                 size_t                    password_size,
                                 void *                    userdata);
// The text that the application password callback receives for a pgp_op_t value.
const char *ffi_password_op_text(uint8_t op) noexcept;

// Key-store formats by their exact names ("GPG", "KBX", "G10"); KeyFormat::None for any other.
qel::KeyFormat ffi_key_format(const char *name);

// Writes the exception report line "[func()] Error 0x%08X (text): what" to standard error while
// logging is on; answers `code`.
qel_result_t ffi_exception(std::FILE *fp, const char *func, const char *what,
                           qel_result_t code = QEL_ERROR_UNKNOWN);

// Ends the try block that holds an exported function's work: no exception leaves the library.
// FFI_GUARD_AS names the exported function in the report when a helper holds the try block.
#define FFI_GUARD_AS(func)                                                                    \
    catch (const qel::qel_exception &e)                                                       \
    {                                                                                         \
        return ffi_exception(stderr, func, e.what(), e.code());                           \
    }                                                                                         \
    catch (const std::bad_alloc &)                                                            \
    {                                                                                         \
        return ffi_exception(stderr, func, "bad_alloc", QEL_ERROR_OUT_OF_MEMORY);         \
    }                                                                                         \
    catch (const std::exception &e)                                                           \
    {                                                                                         \
        return ffi_exception(stderr, func, e.what());                                     \
    }                                                                                         \
    catch (...)                                                                               \
    {                                                                                         \
        return ffi_exception(stderr, func, "unknown exception");                          \
    }
#define FFI_GUARD FFI_GUARD_AS(__func__)

#endif
