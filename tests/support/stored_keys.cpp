/*
 * Parses key data and stores each key through add_transferable, recording a test failure for each
 * one refused.
 */
#include "support/stored_keys.h"

#include <gtest/gtest.h>

#include "support/key_io.h"
#include "support/store_transferable.h"

namespace key_fixtures {

qel::Key *
store_tkey(qel::KeyStore &store, const pgp_transferable_key_t &tkey, bool pubonly)
{
    qel::Key *stored = add_transferable(store, tkey, pubonly);
    EXPECT_TRUE(stored);
    return stored;
}

std::vector<qel::Key *>
store_keys(qel::KeyStore &store, const std::vector<uint8_t> &data, bool pubonly)
{
    std::vector<qel::Key *> out;
    for (const auto &tkey : qel_test::read_tkeys(data)) {
        // A refused key leaves a nullptr in its place, so results still line up with the input.
        out.push_back(store_tkey(store, tkey, pubonly));
    }
    return out;
}

} // namespace key_fixtures
