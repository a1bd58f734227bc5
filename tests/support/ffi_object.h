// A library object for the C-interface tests: "GPG" stores, keys loaded from and saved to
// memory, destroyed with the helper. Header only: the support library does not link the shared
// library, the test programs do.
#ifndef QEL_TESTS_SUPPORT_FFI_OBJECT_H
#define QEL_TESTS_SUPPORT_FFI_OBJECT_H

#include <gtest/gtest.h>

#include <cstdint>

#include "qel/qel.h"
#include "support/test_util.h"

namespace qel_test {

struct FfiObject {
    qel_ffi_t ffi = nullptr;
    FfiObject() { EXPECT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS); }
    ~FfiObject() { qel_ffi_destroy(ffi); }
    FfiObject(const FfiObject &) = delete;
    FfiObject &operator=(const FfiObject &) = delete;
    operator qel_ffi_t() const { return ffi; }

    // qel_load_keys in "GPG" format from memory; the result code.
    qel_result_t load(const bytes &data, uint32_t flags)
    {
        qel_input_t in = nullptr;
        EXPECT_EQ(qel_input_from_memory(&in, data.data(), data.size(), false), QEL_SUCCESS);
        qel_result_t res = qel_load_keys(ffi, "GPG", in, flags);
        qel_input_destroy(in);
        return res;
    }
    // The same where every key must be placed.
    void load_ok(const bytes &data, uint32_t flags)
    {
        EXPECT_EQ(load(data, flags), QEL_SUCCESS);
    }
    // Every key of the store (public or secret) as one binary keyring.
    bytes save(uint32_t flags)
    {
        qel_output_t out = nullptr;
        EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        EXPECT_EQ(qel_save_keys(ffi, "GPG", out, flags), QEL_SUCCESS);
        uint8_t *buf = nullptr;
        size_t   len = 0;
        EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
        bytes data(buf, buf + len);
        qel_output_destroy(out);
        return data;
    }
};

} // namespace qel_test

#endif
