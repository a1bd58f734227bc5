// Helpers of the message-reader tests: packets built by the tests themselves (literal data,
// compressed data made with zlib and bzip2 directly, bodies split into partial-length parts, old
// format headers), independent of the library's writer.
#ifndef QEL_TESTS_PACKETS_STREAM_PARSE_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_PARSE_UTIL_H

#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/gnupg_home.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

namespace parse_test {

using qel_test::bytes;

// The body of a literal data packet.
inline bytes
literal_body(const bytes &data, uint8_t format = 'b', const std::string &name = "",
             uint32_t mtime = 0)
{
    bytes body;
    body.reserve(6 + name.size() + data.size());
    body.push_back(format);
    body.push_back(static_cast<uint8_t>(name.size()));
    for (char c : name) {
        body.push_back(static_cast<uint8_t>(c));
    }
    bytes t = qel_test::be32(mtime);
    body.insert(body.end(), t.begin(), t.end());
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// A new-format literal data packet with a definite length.
inline bytes
literal_packet(const bytes &data, uint8_t format = 'b', const std::string &name = "",
               uint32_t mtime = 0)
{
    return qel_test::new_packet(11, literal_body(data, format, name, mtime));
}

// `data` deflated: raw deflate for ZIP (1), with zlib's header and checksum for ZLIB (2), bzip2
// for 3; 0 returns it unchanged.
inline bytes
compress(int alg, const bytes &data)
{
    if (alg == 0) {
        return data;
    }
    bytes out(data.size() + data.size() / 10 + 1024);
    if (alg == 3) {
        unsigned len = static_cast<unsigned>(out.size());
        int      ret = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &len,
                                           const_cast<char *>(reinterpret_cast<const char *>(data.data())),
                                           static_cast<unsigned>(data.size()), 9, 0, 0);
        EXPECT_EQ(ret, BZ_OK);
        out.resize(len);
        return out;
    }
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, alg == 1 ? -15 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A compressed data packet body: the algorithm byte and `stream`.
inline bytes
compressed_body(int alg, const bytes &stream)
{
    return qel_test::cat(bytes{static_cast<uint8_t>(alg)}, stream);
}

// A new-format compressed data packet of `alg` around the packets `inner`.
inline bytes
compressed_packet(int alg, const bytes &inner)
{
    return qel_test::new_packet(8, compressed_body(alg, compress(alg, inner)));
}

// A new-format packet whose body is split into partial parts with the length octets `octets`
// (each 224 to 254, a part of 2^(octet & 31) bytes), the rest as the final part with a definite
// length. The body must be long enough for the parts.
inline bytes
partial_packet(int tag, const bytes &body, const std::vector<uint8_t> &octets)
{
    bytes  out{static_cast<uint8_t>(0xC0 | tag)};
    size_t pos = 0;
    for (uint8_t octet : octets) {
        size_t len = size_t(1) << (octet & 31);
        EXPECT_LE(pos + len, body.size());
        out.push_back(octet);
        out.insert(out.end(), body.begin() + pos, body.begin() + pos + len);
        pos += len;
    }
    bytes rest(body.begin() + pos, body.end());
    bytes len = qel_test::new_length(rest.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A partial-length packet with 512-byte parts for as long as more than 512 bytes are left.
inline bytes
streamed_packet(int tag, const bytes &body)
{
    std::vector<uint8_t> octets(body.size() > 512 ? (body.size() - 1) / 512 : 0, 0xE9);
    return partial_packet(tag, body, octets);
}

// An old-format packet of indeterminate length: it runs to the end of the data.
inline bytes
old_indeterminate(int tag, const bytes &body)
{
    return qel_test::cat(bytes{static_cast<uint8_t>(0x80 | (tag << 2) | 3)}, body);
}

// The marker packet.
inline bytes
marker_packet(const std::string &text = "PGP")
{
    return qel_test::new_packet(10, qel_test::to_bytes(text));
}

} // namespace parse_test

#endif
