// Helpers of the signature, session-key and key-parameter material tests: diagnostics capture,
// packet splitting with the framing code, and packet building.
#ifndef QEL_TESTS_LIB_MATERIAL_TEST_UTIL_H
#define QEL_TESTS_LIB_MATERIAL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "packets/stream-armor.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "support/gnupg_home.h"

namespace material_test {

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

struct RawPacket {
    int    tag;
    bytes  body;
    size_t offset; // of the header in binary input
    size_t total;  // header and body
};

// Every packet of binary or armored data, split by the framing code.
inline std::vector<RawPacket>
read_packets(const bytes &data)
{
    std::vector<RawPacket> out;
    pgp_source_t           mem{};
    EXPECT_EQ(init_mem_src(&mem, data.data(), data.size(), false), QEL_SUCCESS);
    {
        qel::ArmoredSource arm(mem, qel::ArmoredSource::AllowBinary);
        pgp_source_t &     src = arm.src();
        size_t             offset = 0;
        while (!src.eof()) {
            pgp_packet_body_t body(PGP_PKT_RESERVED);
            qel_result_t      res = body.read(src);
            EXPECT_EQ(res, QEL_SUCCESS);
            if (res != QEL_SUCCESS) {
                break;
            }
            RawPacket pkt{static_cast<int>(body.tag()), bytes(body.data(), body.data() + body.size()),
                          offset, body.header_len() + body.size()};
            offset += pkt.total;
            out.push_back(std::move(pkt));
        }
    }
    mem.close();
    return out;
}

// The first packet of `tag`; fails the test when there is none.
inline RawPacket
first_packet(const bytes &data, int tag)
{
    for (auto &pkt : read_packets(data)) {
        if (pkt.tag == tag) {
            return pkt;
        }
    }
    ADD_FAILURE() << "no packet of tag " << tag;
    return RawPacket{tag, {}, 0, 0};
}

// A new-format packet.
inline bytes
frame_packet(int tag, const bytes &body)
{
    bytes   out{static_cast<uint8_t>(0xC0 | tag)};
    uint8_t len[5];
    size_t  lenlen = write_packet_len(len, body.size());
    out.insert(out.end(), len, len + lenlen);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline bytes
body_bytes(const pgp_packet_body_t &body)
{
    return bytes(body.data(), body.data() + body.size());
}

inline bytes
concat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace material_test

#endif
