// Exported functions of the library object: creation and teardown, the log stream, the
// application callbacks, password requests on the caller's behalf, the fixed time, and the
// release of returned buffers.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/file-utils.h"
#include "lib/crypto/mem.h"
#include "lib/ffi-types.h"
#include "lib/key.h"

extern "C" QEL_API qel_result_t
qel_ffi_create(qel_ffi_t *ffi, const char *pub_format, const char *sec_format)
{
    if (!ffi || !pub_format || !sec_format) {
        return QEL_ERROR_NULL_POINTER;
    }
    qel::KeyFormat pub_fmt = ffi_key_format(pub_format);
    qel::KeyFormat sec_fmt = ffi_key_format(sec_format);
    if (pub_fmt == qel::KeyFormat::None || sec_fmt == qel::KeyFormat::None) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        *ffi = new qel_ffi_st(pub_fmt, sec_fmt);
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_ffi_destroy(qel_ffi_t ffi)
{
    delete ffi;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_ffi_set_log_fd(qel_ffi_t ffi, int fd)
{
    if (!ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The standard descriptors belong to the process: the stream gets its own copy, so that
    // closing the stream later never closes them.
    int own = fd;
    if (fd >= 0 && fd <= 2) {
        own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) {
            return QEL_ERROR_FILE_ACCESS;
        }
    }
    std::FILE *fp = qel_fdopen(own, "a");
    if (!fp) {
        if (own != fd) {
            close(own);
        }
        return QEL_ERROR_FILE_ACCESS;
    }
    ffi_close_log_stream(ffi->log_stream);
    ffi->log_stream = fp;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_ffi_set_key_provider(qel_ffi_t ffi, qel_key_cb getkeycb, void *getkeycb_ctx)
{
    if (!ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    ffi->key_cb = getkeycb;
    ffi->key_cb_ctx = getkeycb_ctx;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_ffi_set_pass_provider(qel_ffi_t ffi, qel_password_cb getpasscb, void *getpasscb_ctx)
{
    if (!ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    ffi->password_cb = getpasscb;
    ffi->password_cb_ctx = getpasscb_ctx;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_request_password(qel_ffi_t ffi, qel_key_handle_t key, const char *context, char **password)
{
    if (!ffi || !password || !ffi->password_cb) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel::secure_vector<char> pass(256, '\0');
        if (!ffi->password_cb(ffi, ffi->password_cb_ctx, key, context, pass.data(), pass.size())) {
            return QEL_ERROR_UNKNOWN;
        }
        // Never read past the buffer, also when the callback left no NUL in it.
        size_t len = strnlen(pass.data(), pass.size() - 1);
        char * res = static_cast<char *>(std::malloc(len + 1));
        if (!res) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        std::memcpy(res, pass.data(), len);
        res[len] = '\0';
        *password = res;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_set_timestamp(qel_ffi_t ffi, uint64_t time)
{
    if (!ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    ffi->security_ctx.set_time(time);
    return QEL_SUCCESS;
}

extern "C" QEL_API void
qel_buffer_destroy(void *ptr)
{
    std::free(ptr);
}

extern "C" QEL_API void
qel_buffer_clear(void *ptr, size_t size)
{
    if (ptr) {
        secure_clear(ptr, size);
    }
}
