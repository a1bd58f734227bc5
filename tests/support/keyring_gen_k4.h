// Keyrings made with the library's own signing functions, for the keyring and keybox tests and
// benchmarks: many small keys with real self-signatures, and a key flooded with certifications
// by signers nobody has. No test framework here: the benchmarks use it too.
#ifndef QEL_TESTS_SUPPORT_KEYRING_GEN_K4_H
#define QEL_TESTS_SUPPORT_KEYRING_GEN_K4_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/fingerprint.h"
#include "lib/sec_profile.h"
#include "packets/stream-transferable.h"

namespace k4_gen {

using bytes = std::vector<uint8_t>;

struct GenKey {
    pgp_transferable_key_t        tkey; // public
    pgp::Fingerprint              fp;
    std::vector<pgp::Fingerprint> subfps;
    std::string                   uid;
};

// The user ID of key `i`: "Key i <key-i@example.org>".
std::string uid_of(size_t i);

// Key `i`: an Ed25519 primary key made at `created` with the user ID uid_of(i) and the further
// user IDs `more_uids`, each self-certified, and `subkeys` Ed25519 signing subkeys, each bound
// with its back-signature.
GenKey make_key(qel::SecurityContext &          ctx,
                size_t                          i,
                uint32_t                        created,
                size_t                          subkeys = 1,
                const std::vector<std::string> &more_uids = {});

// The packets of transferable keys one after another, as in a keyring file.
bytes serialize(const pgp_transferable_key_t &tkey);
bytes keyring(const std::vector<GenKey> &keys);

// Key `i` (as make_key) whose user ID also carries `count` certifications (0x10), each signed
// for real by a different key that is not kept (so nobody can check them).
GenKey flooded_key(qel::SecurityContext &ctx, size_t i, size_t count, uint32_t created);

// Runs `body` in a child process; its exit code, or 128 plus the signal that ended it.
int in_child(const std::function<int()> &body);

} // namespace k4_gen

#endif
