// Key packets made up byte by byte, for key-store tests and benchmarks that need many keys and no
// real signatures: version 4 EdDSA key packets over made-up points, user IDs, and signatures that
// name an issuer but carry values no key signed. No test framework here: the benchmarks use it.
#ifndef QEL_TESTS_SUPPORT_MADE_UP_KEYS_H
#define QEL_TESTS_SUPPORT_MADE_UP_KEYS_H

#include <cstdint>
#include <string>
#include <vector>

#include "lib/fingerprint.h"

namespace qel_test {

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

} // namespace qel_test

#endif
