// An owned key handle of the C interface, destroyed with the helper. Header only: the support
// library does not link the shared library, the test programs do.
#ifndef QEL_TESTS_SUPPORT_FFI_KEY_HANDLE_H
#define QEL_TESTS_SUPPORT_FFI_KEY_HANDLE_H

#include "qel/qel.h"

namespace qel_test {

struct KeyHandle {
    qel_key_handle_t h = nullptr;
    KeyHandle() = default;
    explicit KeyHandle(qel_key_handle_t k) : h(k) {}
    ~KeyHandle() { qel_key_handle_destroy(h); }
    KeyHandle(const KeyHandle &) = delete;
    KeyHandle &operator=(const KeyHandle &) = delete;
    operator qel_key_handle_t() const { return h; }
};

} // namespace qel_test

#endif
