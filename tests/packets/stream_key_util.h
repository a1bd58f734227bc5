// Helpers of the key-packet tests: key packets assembled byte by byte from the wire layout, and
// parsing and writing them through memory.
#ifndef QEL_TESTS_PACKETS_STREAM_KEY_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_KEY_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/crypto/mpi.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"
#include "support/framed_packets.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

namespace keypkt_test {

using qel_test::be16;
using qel_test::be32;
using qel_test::bytes;
using qel_test::cat;
using qel_test::write_packet;

// Deterministic filler bytes.
inline bytes
filler(size_t len, uint8_t seed)
{
    return qel_test::lcg_bytes(len, seed * 2654435761u + 1);
}

// An MPI: bit count of the magnitude, then its bytes (leading zero bytes dropped).
inline bytes
mpi(const bytes &val)
{
    size_t idx = 0;
    while (idx + 1 < val.size() && !val[idx]) {
        idx++;
    }
    size_t top_bits = 0;
    for (uint8_t top = val[idx]; top; top >>= 1) {
        top_bits++;
    }
    size_t bits = (val.size() - idx - 1) * 8 + top_bits;
    bytes out = be16(static_cast<uint32_t>(bits));
    out.insert(out.end(), val.begin() + idx, val.end());
    return out;
}

// A value of `len` bytes whose top bit is set.
inline bytes
big_value(size_t len, uint8_t seed)
{
    bytes v = filler(len, seed);
    v[0] |= 0x80;
    return v;
}

// A packet with a new-format header, its length in the shortest form.
inline bytes
packet(int tag, const bytes &body)
{
    return qel_test::new_packet(tag, body);
}

inline const bytes ED25519_OID = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

// EdDSA public material: curve OID and the 0x40-prefixed point.
inline bytes
eddsa_pub(uint8_t seed)
{
    bytes point = cat({{0x40}, filler(32, seed)});
    return cat({{static_cast<uint8_t>(ED25519_OID.size())}, ED25519_OID, mpi(point)});
}

// RSA public material n, e.
inline bytes
rsa_pub(const bytes &n, const bytes &e = {0x01, 0x00, 0x01})
{
    return cat({mpi(n), mpi(e)});
}

inline uint16_t
sum16(const bytes &data)
{
    uint16_t s = 0;
    for (auto b : data) {
        s = static_cast<uint16_t>(s + b);
    }
    return s;
}

// Secret values in the clear followed by their 16-bit sum.
inline bytes
with_sum(const bytes &values)
{
    return cat({values, be16(sum16(values))});
}

// Version 4 key packet body: version, time, algorithm, public material.
inline bytes
v4_public(uint8_t alg, const bytes &material, uint32_t created = 0x5F000000)
{
    return cat({{4}, be32(created), {alg}, material});
}

inline bytes
v3_public(uint8_t alg, const bytes &material, uint16_t days = 0, uint32_t created = 0x30000000)
{
    return cat({{3}, be32(created), be16(days), {alg}, material});
}

// Version 5 public part: the material count precedes the material.
inline bytes
v5_public(uint8_t alg, const bytes &material, uint32_t created = 0x5F000000)
{
    return cat({{5}, be32(created), {alg}, be32(static_cast<uint32_t>(material.size())), material});
}

// Parses and asserts success.
inline pgp_key_pkt_t
must_parse(const bytes &data)
{
    pgp_key_pkt_t key;
    qel_result_t  ret = qel_test::parse_packet(key, data);
    EXPECT_EQ(ret, QEL_SUCCESS);
    return key;
}

// The body of a packet of any header format.
inline bytes
packet_body(const bytes &pkt)
{
    qel::MemorySource src(pkt);
    pgp_packet_body_t body(PGP_PKT_RESERVED);
    EXPECT_EQ(body.read(src.src()), QEL_SUCCESS);
    return qel_test::body_bytes(body);
}

} // namespace keypkt_test

#endif
