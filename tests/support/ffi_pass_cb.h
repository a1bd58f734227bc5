// A password provider for the C-interface tests: it hands out one password (declines when it is
// null or does not fit the buffer) and records what it was asked. Header only: the support
// library does not link the shared library, the test programs do.
#ifndef QEL_TESTS_SUPPORT_FFI_PASS_CB_H
#define QEL_TESTS_SUPPORT_FFI_PASS_CB_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/qel.h"

namespace qel_test {

struct PassCb {
    const char *             password = nullptr;
    std::vector<std::string> ops;          // the operation texts, in the order asked
    int                      with_key = 0; // requests that named a key

    static bool cb(qel_ffi_t, void *ctx, qel_key_handle_t key, const char *op, char buf[], size_t len)
    {
        auto *self = static_cast<PassCb *>(ctx);
        self->ops.push_back(op ? op : "");
        self->with_key += key != nullptr;
        if (!self->password || std::strlen(self->password) >= len) {
            return false;
        }
        std::memcpy(buf, self->password, std::strlen(self->password) + 1);
        return true;
    }
    void install(qel_ffi_t ffi) { ASSERT_EQ(qel_ffi_set_pass_provider(ffi, cb, this), QEL_SUCCESS); }
};

} // namespace qel_test

#endif
