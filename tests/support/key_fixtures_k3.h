// Keys made without gpg, for key-store tests and benchmarks that need many of them: version 4
// EdDSA key packets over made-up points, user IDs, and subkey bindings that name an issuer but
// carry no real signature. Also readers from exported bytes to transferable keys and signatures.
// No test framework here: the benchmarks use it too.
#ifndef QEL_TESTS_SUPPORT_KEY_FIXTURES_K3_H
#define QEL_TESTS_SUPPORT_KEY_FIXTURES_K3_H

#include <cstdint>
#include <string>
#include <vector>

#include "lib/fingerprint.h"
#include "lib/key.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

namespace k3_fixtures {

using bytes = std::vector<uint8_t>;

// A new-format packet with a five-byte length.
bytes tagged(int tag, const bytes &body);
// A public key (tag 6) or public subkey (tag 14) packet, EdDSA over Ed25519, whose 32-byte point
// is derived from `seed`. `point_len` 0 gives a point of the 0x40 prefix alone, which has no grip.
bytes eddsa_key_packet(uint32_t seed, uint32_t created, bool subkey, size_t point_len = 32);
bytes uid_packet(const std::string &uid);
// A subkey binding (or any `type`) of the key `issuer`, shaped right but with made-up values, so
// that it never validates. The issuer is named by a hashed fingerprint and/or an unhashed key ID.
bytes fake_sig_packet(uint8_t                 type,
                      const pgp::Fingerprint &issuer,
                      uint32_t                created,
                      bool                    with_fp = true,
                      bool                    with_keyid = true);

// Every transferable key of `data` (binary or armored); throws std::runtime_error on failure.
std::vector<pgp_transferable_key_t> read_tkeys(const bytes &data);
// Every signature of `data`; throws std::runtime_error on failure.
std::vector<pgp::pkt::Signature> read_sigs(const bytes &data);
// The one key packet of `pkt` as a key record.
qel::Key key_from_packet(const bytes &pkt);
// The packets of a transferable key, as read, one after another.
bytes write_tkey(const pgp_transferable_key_t &key);
// A stored key's packets as they are stored: the key, key-level signatures, user IDs each with
// its signatures.
bytes stored_packets(const qel::Key &key);

} // namespace k3_fixtures

#endif
