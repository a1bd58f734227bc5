// A transferable key put into a key store record by record, as tests, benchmarks and fuzz targets
// set up their stores; and its public copy, every key packet without its secret part. Free of
// the test framework, so that the benchmark and fuzz programs use it too.
#ifndef QEL_TESTS_SUPPORT_STORE_TRANSFERABLE_H
#define QEL_TESTS_SUPPORT_STORE_TRANSFERABLE_H

#include "keystore/qel_key_store.h"
#include "lib/key.h"
#include "packets/stream-transferable.h"

namespace key_fixtures {

// `tkey` with its primary key and every subkey as public packets.
inline pgp_transferable_key_t
public_copy(const pgp_transferable_key_t &tkey)
{
    pgp_transferable_key_t pub(tkey, true);
    for (auto &sub : pub.subkeys) {
        sub = pgp_transferable_subkey_t(sub, true);
    }
    return pub;
}

// Adds the primary key and its subkeys to `store` (secret packets, or their public copies with
// `pubonly`); answers the stored primary key, or nullptr when the store refused one of them.
inline qel::Key *
add_transferable(qel::KeyStore &store, const pgp_transferable_key_t &tkey, bool pubonly)
{
    pgp_transferable_key_t primary(tkey, pubonly);
    qel::Key               key(primary);
    qel::Key *             stored = store.add_key(key);
    if (!stored) {
        return nullptr;
    }
    for (const auto &sub : tkey.subkeys) {
        pgp_transferable_subkey_t copy(sub, pubonly);
        qel::Key                  subkey(copy, stored);
        if (!store.add_key(subkey)) {
            return nullptr;
        }
    }
    return stored;
}

} // namespace key_fixtures

#endif
