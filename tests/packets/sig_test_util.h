// Helpers of the signature and subpacket tests: building signature bodies byte by byte.
#ifndef QEL_TESTS_PACKETS_SIG_TEST_UTIL_H
#define QEL_TESTS_PACKETS_SIG_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "packets/stream-packet.h"
#include "packets/stream-sig.h"
#include "support/framed_packets.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

namespace sig_test {

using qel_test::be16;
using qel_test::be32;
using qel_test::bytes;
using qel_test::cat;
using qel_test::LogCapture;

inline bytes
repeat(uint8_t val, size_t count)
{
    return bytes(count, val);
}

// A subpacket in the shortest length form: length of type octet and body, type octet, body.
inline bytes
subpkt(uint8_t type, const bytes &body)
{
    return cat({qel_test::new_length(body.size() + 1), {type}, body});
}

// RSA signature value s = 0xFF.
inline const bytes rsa_material = {0x00, 0x08, 0xFF};
// EdDSA r = 0x01, s = 0x02.
inline const bytes ec_material = {0x00, 0x01, 0x01, 0x00, 0x02, 0x02};

// Body of a version 4/5 signature with the areas as given (no length prefixes in the
// arguments), RSA and SHA-256 unless told otherwise.
inline bytes
v4_body(const bytes &hashed,
        const bytes &unhashed,
        uint8_t      type = 0x00,
        const bytes &material = rsa_material,
        uint8_t      version = 4,
        uint8_t      palg = 1,
        uint8_t      halg = 8)
{
    bytes out{version, type, palg, halg};
    out = cat(out, be16(hashed.size()));
    out = cat(out, hashed);
    out = cat(out, be16(unhashed.size()));
    out = cat(out, unhashed);
    out = cat(out, {0xAB, 0xCD});
    return cat(out, material);
}

// Body of a version 2/3 signature.
inline bytes
v3_body(uint8_t      type = 0x00,
        uint32_t     ctime = 0x5F000000,
        const bytes &signer = {1, 2, 3, 4, 5, 6, 7, 8},
        uint8_t      version = 3)
{
    bytes out{version, 5, type};
    out = cat(out, be32(ctime));
    out = cat(out, signer);
    out = cat(out, {1, 8, 0xAB, 0xCD});
    return cat(out, rsa_material);
}

inline qel_result_t
parse_body(pgp::pkt::Signature &sig, const bytes &body)
{
    pgp_packet_body_t pkt(body);
    return sig.parse(pkt);
}

} // namespace sig_test

#endif
