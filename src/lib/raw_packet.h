// One packet exactly as serialized, header included, kept next to the parsed record so that keys,
// user IDs and signatures are written back byte for byte.
#ifndef QEL_LIB_RAW_PACKET_H
#define QEL_LIB_RAW_PACKET_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/types.h"

struct pgp_dest_t;
struct pgp_key_pkt_t;
struct pgp_userid_pkt_t;
namespace pgp {
namespace pkt {
class Signature;
}
} // namespace pgp

namespace qel {

// The bytes of secret-key packets live in wiping storage: the packet of an unprotected secret key
// carries its secret values in the clear. Other packets are public and stay on the plain heap.
class RawPacket {
    pgp_pkt_type_t          tag_{};
    qel::maybe_secure_bytes data_;

  public:
    RawPacket() = default;
    // Keeps a copy of the bytes; a null pointer or a length of 0 keeps none.
    RawPacket(const uint8_t *data, size_t len, pgp_pkt_type_t tag);
    // The signature with a new-format header, tag 2.
    explicit RawPacket(const pgp::pkt::Signature &sig);
    // The key packet as its writer serializes it, which may first rebuild its public part.
    // Propagates the writer's exception.
    explicit RawPacket(pgp_key_pkt_t &key);
    // Propagates the writer's exception for a tag other than 13 or 17.
    explicit RawPacket(const pgp_userid_pkt_t &uid);

    pgp_pkt_type_t           tag() const noexcept { return tag_; }
    const qel::maybe_secure_bytes &data() const noexcept { return data_; }

    // Write failures stay in the sink's sticky error.
    void write(pgp_dest_t &dst) const;
};

} // namespace qel

#endif
