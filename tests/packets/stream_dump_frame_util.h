// Helpers of the packet-dump walk tests: a text and a JSON dump of bytes in memory, with the
// diagnostics they logged, and a compressed literal packet of any size made piece by piece.
#ifndef QEL_TESTS_PACKETS_STREAM_DUMP_FRAME_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_DUMP_FRAME_UTIL_H

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packets/stream-dump.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

namespace dump_test {

using qel_test::bytes;

struct DumpOptions {
    bool mpi = false;
    bool packets = false;
    bool grips = false;
};

struct TextDump {
    qel_result_t ret;
    std::string  out;
    std::string  log;
};

struct JsonDump {
    qel_result_t     ret;
    qel::json::Value json;
    std::string      log;
};

inline TextDump
text_dump(const bytes &data, DumpOptions opts = {})
{
    TextDump res{};
    qel::MemorySource  src(data);
    qel::MemoryDest    dst;
    qel_test::LogCapture cap;
    {
        qel::DumpContextDst ctx(src.src(), dst.dst());
        ctx.dump_mpi = opts.mpi;
        ctx.dump_packets = opts.packets;
        ctx.dump_grips = opts.grips;
        res.ret = ctx.dump(false);
    }
    res.log = cap.text();
    bytes out = dst.to_vector();
    res.out.assign(out.begin(), out.end());
    return res;
}

inline JsonDump
json_dump(const bytes &data, DumpOptions opts = {})
{
    JsonDump res{};
    qel::MemorySource    src(data);
    qel_test::LogCapture cap;
    {
        qel::DumpContextJson ctx(src.src(), &res.json);
        ctx.dump_mpi = opts.mpi;
        ctx.dump_packets = opts.packets;
        ctx.dump_grips = opts.grips;
        res.ret = ctx.dump(false);
    }
    res.log = cap.text();
    return res;
}

// Occurrences of `part` in `text`.
inline size_t
count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        n++;
    }
    return n;
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string>
lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t                   start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A compressed data packet (ZLIB) holding one literal packet of `zeros` zero bytes, deflated in
// pieces so that a large literal never sits in memory.
inline bytes
compressed_zero_literal(uint64_t zeros)
{
    // Literal packet header: tag 11 with a five-byte length, then 'b', an empty name, time 0.
    uint64_t body = 6 + zeros;
    bytes    head{0xCB, 0xFF};
    bytes    len = qel_test::be32(body);
    head.insert(head.end(), len.begin(), len.end());
    bytes fields{'b', 0, 0, 0, 0, 0};
    head.insert(head.end(), fields.begin(), fields.end());

    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    bytes              out;
    std::vector<Bytef> chunk(1 << 16);
    bytes              zero(1 << 20, 0);
    auto               feed = [&](const uint8_t *data, size_t size, int flush) {
        z.next_in = const_cast<Bytef *>(data);
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            int ret = deflate(&z, flush);
            EXPECT_NE(ret, Z_STREAM_ERROR);
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    feed(head.data(), head.size(), Z_NO_FLUSH);
    for (uint64_t left = zeros; left;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(left, zero.size()));
        left -= piece;
        feed(zero.data(), piece, left ? Z_NO_FLUSH : Z_FINISH);
    }
    if (!zeros) {
        feed(nullptr, 0, Z_FINISH);
    }
    deflateEnd(&z);
    return qel_test::new_packet(8, qel_test::cat(bytes{2}, out));
}

} // namespace dump_test

#endif
