// Test helpers on top of the library's own packet framing, for tests of what sits above it:
// packet streams (binary or armored) split into packets, records parsed from and written to
// memory, and data wrapped in armor.
#ifndef QEL_TESTS_SUPPORT_FRAMED_PACKETS_H
#define QEL_TESTS_SUPPORT_FRAMED_PACKETS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "packets/stream-armor.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "support/gnupg_home.h"

namespace qel_test {

struct FramedPacket {
    int         tag;
    bytes       body;
    bytes       raw;    // header and body as they stand in binary input
    std::size_t offset; // of the header in binary input
};

// Every packet of binary or armored data; a packet the framing refuses fails the test and ends
// the list.
std::vector<FramedPacket> framed_packets(const bytes &data);
// The first packet of `tag`; fails the test when there is none.
FramedPacket first_packet(const bytes &data, int tag);

bytes body_bytes(const pgp_packet_body_t &body);

// `data` in one armored block of `type`; a failure of the armor fails the test.
bytes armored(const bytes &data, pgp_armored_msg_t type);

// What `rec.parse(src)` returns on a source over `data`.
template <typename T>
qel_result_t
parse_packet(T &rec, const bytes &data)
{
    qel::MemorySource src(data);
    return rec.parse(src.src());
}

// What `rec.write(dst)` writes; a write error fails the test.
template <typename T>
bytes
write_packet(T &rec)
{
    qel::MemoryDest dst;
    rec.write(dst.dst());
    EXPECT_EQ(dst.werr(), QEL_SUCCESS);
    return dst.to_vector();
}

} // namespace qel_test

#endif
