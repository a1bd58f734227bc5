// Keyrings made with the library's own signing functions, for the keyring and keybox tests and
// benchmarks: many small numbered keys with real self-signatures, and a key flooded with
// certifications by signers nobody has. No test framework here: the benchmarks use it too.
#ifndef QEL_TESTS_SUPPORT_GENERATED_KEYRINGS_H
#define QEL_TESTS_SUPPORT_GENERATED_KEYRINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/fingerprint.h"
#include "lib/sec_profile.h"
#include "packets/stream-transferable.h"

namespace key_fixtures {

// A numbered key of a generated keyring, public.
struct RingKey {
    pgp_transferable_key_t        tkey;
    pgp::Fingerprint              fp;
    std::vector<pgp::Fingerprint> subfps;
    std::string                   uid;
};

// The user ID of key `i`: "Key i <key-i@example.org>".
std::string ring_uid(size_t i);

// Key `i`: an Ed25519 primary key made at `created` with the user ID ring_uid(i) and the further
// user IDs `more_uids`, each self-certified, and `subkeys` Ed25519 signing subkeys, each bound
// with its back-signature.
RingKey ring_key(qel::SecurityContext &          ctx,
                 size_t                          i,
                 uint32_t                        created,
                 size_t                          subkeys = 1,
                 const std::vector<std::string> &more_uids = {});

// The packets of the keys one after another, as in a keyring file.
std::vector<uint8_t> keyring(const std::vector<RingKey> &keys);

// Key `i` (as ring_key) whose user ID also carries `count` certifications (0x10), each signed
// for real by a different key that is not kept (so nobody can check them).
RingKey flooded_key(qel::SecurityContext &ctx, size_t i, size_t count, uint32_t created);

} // namespace key_fixtures

#endif
