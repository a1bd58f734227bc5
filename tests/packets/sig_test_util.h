// Helpers of the signature and subpacket tests: diagnostics capture, building signature bodies
// byte by byte, and splitting packet streams.
#ifndef QEL_TESTS_PACKETS_SIG_TEST_UTIL_H
#define QEL_TESTS_PACKETS_SIG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "packets/stream-armor.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "packets/stream-sig.h"

namespace sig_test {

using bytes = std::vector<uint8_t>;

// Diagnostics on for the whole program: the switch reads the variable on first use.
struct LogOn {
    LogOn() { setenv("QEL_LOG_CONSOLE", "1", 1); }
};
inline LogOn log_on;

// Diagnostics written while the object lives.
class LogCapture {
  public:
    LogCapture() { testing::internal::CaptureStderr(); }
    ~LogCapture()
    {
        if (!taken_) {
            (void) testing::internal::GetCapturedStderr();
        }
    }
    std::string text()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

  private:
    bool taken_ = false;
};

inline bytes
cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes
repeat(uint8_t val, size_t count)
{
    return bytes(count, val);
}

// A subpacket in the shortest length form: length of type octet and body, type octet, body.
inline bytes
subpkt(uint8_t type, const bytes &body)
{
    size_t  len = body.size() + 1;
    uint8_t lenbuf[5];
    size_t  lenlen = write_packet_len(lenbuf, len);
    bytes   out(lenbuf, lenbuf + lenlen);
    out.push_back(type);
    return cat(out, body);
}

inline bytes
be16(size_t val)
{
    return {uint8_t(val >> 8), uint8_t(val)};
}

inline bytes
be32(uint32_t val)
{
    return {uint8_t(val >> 24), uint8_t(val >> 16), uint8_t(val >> 8), uint8_t(val)};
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

struct Packet {
    int   tag;
    bytes body;
    bytes raw; // header and body as they stand in the input
};

// Every packet of binary or armored data, split by the framing code.
inline std::vector<Packet>
read_packets(const bytes &data)
{
    std::vector<Packet> out;
    pgp_source_t        mem{};
    EXPECT_EQ(init_mem_src(&mem, data.data(), data.size(), false), QEL_SUCCESS);
    {
        qel::ArmoredSource arm(mem, qel::ArmoredSource::AllowBinary);
        pgp_source_t &     src = arm.src();
        while (!src.eof()) {
            pgp_packet_body_t body(PGP_PKT_RESERVED);
            qel_result_t      res = body.read(src);
            EXPECT_EQ(res, QEL_SUCCESS);
            if (res != QEL_SUCCESS) {
                break;
            }
            Packet pkt{static_cast<int>(body.tag()), bytes(body.data(), body.data() + body.size()),
                       bytes(body.header(), body.header() + body.header_len())};
            pkt.raw = cat(pkt.raw, pkt.body);
            out.push_back(std::move(pkt));
        }
    }
    mem.close();
    return out;
}

} // namespace sig_test

#endif
