// The key, key-store and provider interfaces compile together and keep their numbering.
#include <gtest/gtest.h>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/pass-provider.h"

// Pulls the four interface headers into one translation unit, so a clash between them stops the
// build, and pins enumerators to literal numbers, so that inserting or reordering one fails here
// instead of silently renumbering.
TEST(KeyInterfaces, NumberingMatchesTheStoredForms)
{
    EXPECT_EQ(static_cast<uint32_t>(qel::KeyFormat::None), 0u);
    EXPECT_EQ(static_cast<uint32_t>(qel::KeyFormat::GPG), 1u);
    EXPECT_EQ(static_cast<uint32_t>(qel::KeyFormat::KBX), 2u);
    EXPECT_EQ(static_cast<uint32_t>(qel::KeyFormat::G10), 3u);
    EXPECT_EQ(static_cast<uint32_t>(qel::KeySearch::Type::UserID), 4u);
    EXPECT_EQ(PGP_KEY_IMPORT_STATUS_NEW, 3u);
    EXPECT_EQ(PGP_SIG_IMPORT_STATUS_NEW, 3u);
}
