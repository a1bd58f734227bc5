// Helpers of the transferable-key tests: keyrings assembled packet by packet and writing a parsed
// key back through raw packets.
#ifndef QEL_TESTS_PACKETS_TRANSFERABLE_TEST_UTIL_H
#define QEL_TESTS_PACKETS_TRANSFERABLE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/raw_packet.h"
#include "packets/stream-common.h"
#include "packets/stream-transferable.h"
#include "stream_key_util.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

namespace tkey_test {

using keypkt_test::filler;
using keypkt_test::packet;
using qel_test::be16;
using qel_test::be32;
using qel_test::bytes;
using qel_test::cat;
using qel_test::LogCapture;
using qel_test::Packet;
using qel_test::read_packets;
using qel_test::to_bytes;

/* Packets */

// Public EdDSA key or subkey packet; `seed` makes each key distinct.
inline bytes
pub_key(uint8_t seed, int tag = PGP_PKT_PUBLIC_KEY, uint8_t alg = PGP_PKA_EDDSA)
{
    return packet(tag, keypkt_test::v4_public(alg, keypkt_test::eddsa_pub(seed)));
}

// Unprotected secret EdDSA key packet.
inline bytes
sec_key(uint8_t seed, int tag = PGP_PKT_SECRET_KEY)
{
    bytes secret = keypkt_test::mpi(keypkt_test::big_value(32, seed + 100));
    return packet(tag, cat({keypkt_test::v4_public(PGP_PKA_EDDSA, keypkt_test::eddsa_pub(seed)),
                            {0x00},
                            keypkt_test::with_sum(secret)}));
}

// A version 4 EdDSA signature of `type` made at `created`; `version` other than 4 damages it.
inline bytes
sig(uint8_t type, uint32_t created = 0x60000000, uint8_t version = 4)
{
    bytes hashed = cat({{5, 2}, be32(created)});
    bytes r = keypkt_test::big_value(32, static_cast<uint8_t>(created));
    bytes s = keypkt_test::big_value(32, static_cast<uint8_t>(created >> 8));
    return packet(PGP_PKT_SIGNATURE,
                  cat({{version, type, PGP_PKA_EDDSA, PGP_HASH_SHA256},
                       be16(static_cast<uint32_t>(hashed.size())),
                       hashed,
                       be16(0),
                       {0xAB, 0xCD},
                       keypkt_test::mpi(r),
                       keypkt_test::mpi(s)}));
}

inline bytes
uid(const std::string &text)
{
    return packet(PGP_PKT_USER_ID, bytes(text.begin(), text.end()));
}

inline bytes
uattr(uint8_t seed)
{
    // One image subpacket: length, type 1, a 16-byte image header, then the "image".
    bytes img = cat({{0x10, 0x00, 0x01, 0x01}, bytes(12, 0), filler(20, seed)});
    return packet(PGP_PKT_USER_ATTR, cat({{static_cast<uint8_t>(img.size() + 1), 0x01}, img}));
}

// An old-format trust packet, as keyrings carry them.
inline bytes
trust()
{
    return {0xB0, 0x02, 0x00, 0x03};
}

inline bytes
marker()
{
    return packet(PGP_PKT_MARKER, {'P', 'G', 'P'});
}

// A primary key with one user ID and its certification, and one subkey with its binding.
inline bytes
simple_key(uint8_t seed)
{
    return cat({pub_key(seed),
                uid("Key " + std::to_string(seed) + " <k" + std::to_string(seed) + "@example.com>"),
                sig(PGP_CERT_POSITIVE, 0x60000000u + seed),
                pub_key(seed + 50, PGP_PKT_PUBLIC_SUBKEY),
                sig(PGP_SIG_SUBKEY, 0x60000100u + seed)});
}

/* Reading and writing */

inline qel_result_t
read_keys(const bytes &data, pgp_key_sequence_t &seq, bool skip_errors)
{
    qel::MemorySource src(data);
    return process_pgp_keys(src.src(), seq, skip_errors);
}

// The key in transferable-key order, every packet through its raw-packet form.
inline void
write_key(pgp_transferable_key_t &key, pgp_dest_t &dst)
{
    qel::RawPacket(key.key).write(dst);
    for (const auto &s : key.signatures) {
        qel::RawPacket(s).write(dst);
    }
    for (const auto &u : key.userids) {
        qel::RawPacket(u.uid).write(dst);
        for (const auto &s : u.signatures) {
            qel::RawPacket(s).write(dst);
        }
    }
    for (auto &sub : key.subkeys) {
        qel::RawPacket(sub.subkey).write(dst);
        for (const auto &s : sub.signatures) {
            qel::RawPacket(s).write(dst);
        }
    }
}

inline bytes
write_keys(pgp_key_sequence_t &seq)
{
    qel::MemoryDest dst;
    for (auto &key : seq.keys) {
        write_key(key, dst.dst());
    }
    EXPECT_EQ(dst.werr(), QEL_SUCCESS);
    return dst.to_vector();
}

// The stream without its trust packets.
inline std::vector<Packet>
without_trust(std::vector<Packet> pkts)
{
    std::vector<Packet> out;
    for (auto &p : pkts) {
        if (p.tag != PGP_PKT_TRUST) {
            out.push_back(std::move(p));
        }
    }
    return out;
}

} // namespace tkey_test

#endif
