#include "support/stored_keys.h"

#include <gtest/gtest.h>

#include "support/key_io.h"

namespace key_fixtures {

qel::Key *
store_tkey(qel::KeyStore &store, const pgp_transferable_key_t &tkey, bool pubonly)
{
    pgp_transferable_key_t primary(tkey, pubonly);
    qel::Key               key(primary);
    qel::Key *             stored = store.add_key(key);
    EXPECT_TRUE(stored);
    if (!stored) {
        return nullptr;
    }
    for (const auto &sub : tkey.subkeys) {
        pgp_transferable_subkey_t copy(sub, pubonly);
        qel::Key                  subkey(copy, stored);
        EXPECT_TRUE(store.add_key(subkey));
    }
    return stored;
}

std::vector<qel::Key *>
store_keys(qel::KeyStore &store, const std::vector<uint8_t> &data, bool pubonly)
{
    std::vector<qel::Key *> out;
    for (const auto &tkey : qel_test::read_tkeys(data)) {
        out.push_back(store_tkey(store, tkey, pubonly));
    }
    return out;
}

} // namespace key_fixtures
