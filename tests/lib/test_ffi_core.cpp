// The library object through the C interface: creation, teardown and the guard.
#include <gtest/gtest.h>

#include "qel/qel.h"

TEST(FfiCore, CreateAndDestroy)
{
    qel_ffi_t ffi = nullptr;
    ASSERT_EQ(qel_ffi_create(&ffi, "GPG", "G10"), QEL_SUCCESS);
    ASSERT_NE(ffi, nullptr);
    EXPECT_EQ(qel_ffi_destroy(ffi), QEL_SUCCESS);
    EXPECT_EQ(qel_ffi_destroy(nullptr), QEL_SUCCESS);
}
