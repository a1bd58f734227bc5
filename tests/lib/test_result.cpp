/*
 * Checks the text given for a selection of result codes, and that values without a text of their
 * own get a fixed fallback.
 */
#include <gtest/gtest.h>

#include "qel/qel.h"

TEST(ResultCodes, TextsOfEachFamily)
{
    struct Case {
        qel_result_t code;
        const char * text;
    } cases[] = {
        {QEL_SUCCESS, "Success"},
        {QEL_ERROR_UNKNOWN, "Unknown error"},
        {QEL_ERROR_NOT_FOUND, "Not found"},
        {QEL_ERROR_FILE_ACCESS, "Error accessing file"},
        {QEL_ERROR_FILE_WRITE, "Error writing file"},
        {QEL_ERROR_BAD_STATE, "Bad state"},
        {QEL_ERROR_NO_SIGNATURES_FOUND, "No signatures found cannot verify"},
        {QEL_ERROR_VERIFICATION_FAILED, "Signature verification failed cannot verify"},
        {QEL_ERROR_UNKNOWN_SIGNATURE, "Unknown signature"},
        {QEL_ERROR_NOT_ENOUGH_DATA, "Not enough data"},
        {QEL_ERROR_EOF, "EOF detected"},
        {QEL_ERROR_SIG_ERROR, "Signature error"},
        {QEL_ERROR_SIG_HASH_LEFT_BITS, "Hash left 16 bits mismatch"},
        {QEL_ERROR_SIG_UNUSABLE_KEY, "Signer key is not usable for verification"},
        {0x10000009u, "Unsupported error code"},
        {0x1400001Cu, "Unsupported error code"},
        {0xFFFFFFFFu, "Unsupported error code"},
    };
    for (const auto &c : cases) {
        // The code is printed in hex on failure, the form in which the unassigned values in the
        // table are written, so the failing row is easy to find. Those values still yield a usable
        // string, never null.
        EXPECT_STREQ(qel_result_to_string(c.code), c.text) << std::hex << c.code;
    }
}
