// Transferable keys put into a key store as a test sets one up: the primary key and its subkeys
// as records, which the store validates as it would keys read from a keyring.
#ifndef QEL_TESTS_SUPPORT_STORED_KEYS_H
#define QEL_TESTS_SUPPORT_STORED_KEYS_H

#include <cstdint>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key.h"
#include "packets/stream-transferable.h"

namespace key_fixtures {

// Adds the primary key and its subkeys to `store` (secret packets, or their public copies with
// `pubonly`); answers the stored primary key. A refusal is a test failure (and nullptr).
qel::Key *store_tkey(qel::KeyStore &store, const pgp_transferable_key_t &tkey,
                     bool pubonly = false);

// Every transferable key of `data` (binary or armored, as gpg exports them), stored as by
// store_tkey; answers the stored primary keys in order.
std::vector<qel::Key *> store_keys(qel::KeyStore &store, const std::vector<uint8_t> &data,
                                   bool pubonly = false);

} // namespace key_fixtures

#endif
