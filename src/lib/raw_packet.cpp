#include "lib/raw_packet.h"

#include "lib/exception.h"

#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

namespace qel {

namespace {

// Only packets known to be public skip the wiping pool: any other tag may hold a secret (a G10
// key's raw packet is its whole key file, under tag 0).
bool
public_pkt(pgp_pkt_type_t tag)
{
    switch (tag) {
    case PGP_PKT_PUBLIC_KEY:
    case PGP_PKT_PUBLIC_SUBKEY:
    case PGP_PKT_SIGNATURE:
    case PGP_PKT_USER_ID:
    case PGP_PKT_USER_ATTR:
    case PGP_PKT_TRUST:
        return true;
    default:
        return false;
    }
}

qel::maybe_secure_bytes
storage_for(pgp_pkt_type_t tag)
{
    return qel::maybe_secure_bytes(qel::maybe_wiping_allocator<uint8_t>(!public_pkt(tag)));
}

// What `dst` holds, straight into `out` (which keeps its storage kind); the sink is then
// discarded. Throws the sink's write error.
void
take_written(MemoryDest &dst, qel::maybe_secure_bytes &out)
{
    if (dst.werr()) {
        throw qel_exception(dst.werr());
    }
    const uint8_t *mem = static_cast<const uint8_t *>(dst.memory());
    if (mem) {
        out.assign(mem, mem + dst.held());
    }
    dst.set_discard(true);
}

} // namespace

RawPacket::RawPacket(const uint8_t *data, size_t len, pgp_pkt_type_t tag)
    : tag_(tag), data_(storage_for(tag))
{
    if (data && len) {
        data_.assign(data, data + len);
    }
}

RawPacket::RawPacket(const pgp::pkt::Signature &sig)
    : tag_(PGP_PKT_SIGNATURE), data_(storage_for(PGP_PKT_SIGNATURE))
{
    sig.write(data_);
}

RawPacket::RawPacket(pgp_key_pkt_t &key) : tag_(key.tag), data_(storage_for(key.tag))
{
    MemoryDest dst;
    dst.set_secure(is_secret_key_pkt(key.tag));
    key.write(dst.dst());
    take_written(dst, data_);
}

RawPacket::RawPacket(const pgp_userid_pkt_t &uid) : tag_(uid.tag), data_(storage_for(uid.tag))
{
    MemoryDest dst;
    uid.write(dst.dst());
    take_written(dst, data_);
}

void
RawPacket::write(pgp_dest_t &dst) const
{
    dst_write(&dst, data_.data(), data_.size());
}

} // namespace qel
