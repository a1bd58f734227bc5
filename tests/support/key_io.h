// Keys and signatures between bytes and records in the tests: readers of exported bytes (binary
// or armored) to transferable keys, signatures and key packets, and writers of records back to
// packets. Failures throw std::runtime_error. No test framework here: the benchmarks use it too.
#ifndef QEL_TESTS_SUPPORT_KEY_IO_H
#define QEL_TESTS_SUPPORT_KEY_IO_H

#include <cstdint>
#include <vector>

#include "lib/key.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

namespace qel_test {

using bytes = std::vector<uint8_t>;

// Every transferable key of `data`.
std::vector<pgp_transferable_key_t> read_tkeys(const bytes &data);
// The transferable key of `data`, which holds exactly one.
pgp_transferable_key_t read_tkey(const bytes &data);
// Every signature of `data`.
std::vector<pgp::pkt::Signature> read_sigs(const bytes &data);
// The one key packet of `pkt`.
pgp_key_pkt_t read_key_pkt(const bytes &pkt);
// The one key packet of `pkt` as a key record.
qel::Key key_from_packet(const bytes &pkt);

// The key packet as written.
bytes write_packet(const pgp_key_pkt_t &key);
// The packets of a transferable key, as read, one after another: the key, its signatures, each
// user ID with its signatures, each subkey with its signatures.
bytes write_tkey(const pgp_transferable_key_t &key);
// A stored key's packets as they are stored: the key, key-level signatures, user IDs each with
// its signatures.
bytes stored_packets(const qel::Key &key);

} // namespace qel_test

#endif
