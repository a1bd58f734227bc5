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

namespace {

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

} // namespace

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
