// User-ID handles for the C interface.
#ifndef QEL_LIB_FFI_UID_H
#define QEL_LIB_FFI_UID_H

#include <cstddef>

#include "lib/ffi-types.h"
#include "lib/key.h"

// Names a user ID by its index in a key that stays owned by its store. Removing an earlier user
// ID moves the later ones down, so the handle then names the next one.
struct qel_uid_handle_st {
    qel_ffi_st * ffi = nullptr;
    qel::Key *   key = nullptr;
    std::size_t  idx = 0;
};

#endif
