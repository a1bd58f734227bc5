// The compression layer stacked by hand under a literal layer: each algorithm's stream format
// (raw deflate for ZIP, zlib for ZLIB, bzip2 with the level as block size), the packet framing,
// and the set-up failures.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "packets/stream-write.h"
#include "packets/stream_test_util.h"
#include "packets/stream_write_util.h"
#include "support/log_capture.h"

using namespace stream_write_test;
using stream_test::init_recorder_dst;
using stream_test::pattern;
using stream_test::Recorder;

namespace {

const std::string SRC = "src/packets/stream-write-compressed";

// Compressed packet (written by the layer under test) around a literal packet of `data`.
bytes
compress_literal(int alg, int level, const bytes &data, size_t write_size = 32768)
{
    qel_ctx_t ctx;
    ctx.zalg = alg;
    ctx.zlevel = level;
    qel::MemoryDest   out;
    pgp_dest_t        layers[2];
    pgp_literal_hdr_t hdr{};
    hdr.format = 'b';
    EXPECT_EQ(init_compressed_dst(ctx, layers[0], out.dst()), QEL_SUCCESS);
    EXPECT_EQ(layers[0].type, PGP_STREAM_COMPRESSED);
    EXPECT_EQ(init_literal_dst(hdr, layers[1], layers[0]), QEL_SUCCESS);
    for (size_t pos = 0; pos < data.size(); pos += write_size) {
        dst_write(&layers[1], data.data() + pos, std::min(write_size, data.size() - pos));
    }
    EXPECT_EQ(dst_finish(&layers[1]), QEL_SUCCESS);
    EXPECT_EQ(dst_finish(&layers[0]), QEL_SUCCESS);
    dst_close(&layers[1], false);
    dst_close(&layers[0], false);
    return out.to_vector();
}

// The data of the literal packet inside, decompressed by zlib or bzip2 as the algorithm says.
bytes
uncompressed_literal(const bytes &wire, int alg)
{
    Streamed pkt = read_streamed(wire);
    EXPECT_EQ(pkt.tag, PGP_PKT_COMPRESSED);
    EXPECT_TRUE(pkt.complete);
    EXPECT_EQ(pkt.size, wire.size());
    if (pkt.body.empty()) {
        throw std::runtime_error("empty compressed body");
    }
    EXPECT_EQ(pkt.body[0], alg);
    bytes stream(pkt.body.begin() + 1, pkt.body.end());
    bytes inner = decompress(alg, stream);
    Streamed lit = read_streamed(inner);
    EXPECT_EQ(lit.tag, PGP_PKT_LITDATA);
    EXPECT_TRUE(lit.complete);
    EXPECT_EQ(lit.size, inner.size());
    return split_literal(lit.body).data;
}

} // namespace

TEST(StreamWriteCompressed, EveryAlgorithmAndLevelRoundTrips)
{
    const std::vector<size_t> sizes = {0, 1, 8191, 8193, 32768, 300000};
    for (int alg : {PGP_C_ZIP, PGP_C_ZLIB, PGP_C_BZIP2}) {
        for (int level : {1, 6, 9}) {
            for (size_t size : sizes) {
                SCOPED_TRACE(testing::Message() << "alg " << alg << " level " << level << " size "
                                                << size);
                // Half random, half repetitive: both incompressible and compressible runs.
                bytes data = pattern(size / 2, 11);
                data.resize(size, 'z');
                bytes wire = compress_literal(alg, level, data);
                EXPECT_EQ(wire[0], 0xC8);
                EXPECT_EQ(uncompressed_literal(wire, alg), data);
            }
        }
    }
}

TEST(StreamWriteCompressed, StreamFormats)
{
    bytes data = pattern(5000, 2);
    // ZIP is raw deflate: no zlib header, and a zlib-format reader refuses it.
    Streamed zip = read_streamed(compress_literal(PGP_C_ZIP, 6, data));
    bytes    zstream(zip.body.begin() + 1, zip.body.end());
    EXPECT_THROW(inflate_all(zstream, 15), std::runtime_error);
    EXPECT_NO_THROW(inflate_all(zstream, -15));

    // ZLIB has the zlib header (deflate, 32 KiB window, check bits) and its Adler-32 trailer,
    // which a zlib-format reader checks.
    Streamed zl = read_streamed(compress_literal(PGP_C_ZLIB, 6, data));
    ASSERT_GE(zl.body.size(), 3u);
    EXPECT_EQ(zl.body[1], 0x78);
    EXPECT_EQ(((zl.body[1] << 8) | zl.body[2]) % 31, 0);
    bytes zlstream(zl.body.begin() + 1, zl.body.end());
    EXPECT_NO_THROW(inflate_all(zlstream, 15));

    // BZip2: the level is the block size in units of 100 000 bytes.
    for (int level : {1, 5, 9}) {
        Streamed bz = read_streamed(compress_literal(PGP_C_BZIP2, level, data));
        ASSERT_GE(bz.body.size(), 5u);
        EXPECT_EQ(std::string(bz.body.begin() + 1, bz.body.begin() + 5),
                  std::string("BZh") + static_cast<char>('0' + level));
    }
}

TEST(StreamWriteCompressed, EmptyInputIsAValidPacket)
{
    // Without a literal layer inside: the algorithm byte and the empty-stream encoding.
    for (int alg : {PGP_C_ZIP, PGP_C_ZLIB, PGP_C_BZIP2}) {
        SCOPED_TRACE(alg);
        qel_ctx_t ctx;
        ctx.zalg = alg;
        ctx.zlevel = 6;
        qel::MemoryDest out;
        pgp_dest_t      layer;
        ASSERT_EQ(init_compressed_dst(ctx, layer, out.dst()), QEL_SUCCESS);
        ASSERT_EQ(dst_finish(&layer), QEL_SUCCESS);
        dst_close(&layer, false);
        Streamed pkt = read_streamed(out.to_vector());
        ASSERT_TRUE(pkt.complete);
        ASSERT_GE(pkt.body.size(), 2u);
        EXPECT_EQ(pkt.body[0], alg);
        bytes stream(pkt.body.begin() + 1, pkt.body.end());
        bytes inner = decompress(alg, stream);
        EXPECT_TRUE(inner.empty());
    }
}

TEST(StreamWriteCompressed, LargeOutputLeavesInFullParts)
{
    // Incompressible data larger than the output buffer: many 16 KiB blocks into the packet,
    // whose body is framed in full 8192-byte parts up to the final one. Writes of every size,
    // larger than the layers' caches included.
    bytes data = pattern(1 << 20, 5);
    for (size_t write_size : {size_t{1000}, size_t{32768}, size_t{100000}, data.size()}) {
        SCOPED_TRACE(write_size);
        for (int alg : {PGP_C_ZIP, PGP_C_ZLIB, PGP_C_BZIP2}) {
            bytes    wire = compress_literal(alg, 1, data, write_size);
            Streamed pkt = read_streamed(wire);
            ASSERT_GT(pkt.parts.size(), 100u);
            for (size_t i = 0; i + 1 < pkt.parts.size(); i++) {
                ASSERT_TRUE(pkt.parts[i].partial);
                ASSERT_EQ(pkt.parts[i].len, 8192u);
            }
            EXPECT_EQ(uncompressed_literal(wire, alg), data);
        }
    }
}

namespace {

struct SetupFailure {
    int         alg;
    int         level;
    std::string message;
};

} // namespace

TEST(StreamWriteCompressed, SetupFailures)
{
    // The level is not limited by the layer: what the compressor refuses fails the set-up.
    const std::vector<SetupFailure> cases = {
      {PGP_C_ZIP, 10, "failed to init zlib, error -2"},
      {PGP_C_ZLIB, 10, "failed to init zlib, error -2"},
      {PGP_C_BZIP2, 10, "failed to init bz, error -2"},
      {PGP_C_NONE, 5, "unknown compression algorithm"},
      {4, 5, "unknown compression algorithm"},
      {PGP_C_UNKNOWN, 1, "unknown compression algorithm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "alg " << c.alg << " level " << c.level);
        qel_ctx_t ctx;
        ctx.zalg = c.alg;
        ctx.zlevel = c.level;
        Recorder   rec;
        pgp_dest_t sink;
        init_recorder_dst(sink, rec);
        pgp_dest_t   layer;
        qel_result_t ret = QEL_SUCCESS;
        std::string  log =
          qel_test::logged([&] { ret = init_compressed_dst(ctx, layer, sink); });
        EXPECT_EQ(ret, QEL_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(qel_test::is_log_line(log, "init_compressed_dst", SRC, c.message)) << log;
        // Released on failure: the layer has nothing left to close.
        EXPECT_EQ(layer.param, nullptr);
        EXPECT_EQ(layer.close_fn, nullptr);
        dst_close(&sink, true);
    }
}

TEST(StreamWriteCompressed, WriteErrorBeneathReachesTheCaller)
{
    // The sink beneath fails once output leaves the compressor: the layer's write reports it,
    // and its finish too.
    qel_ctx_t ctx;
    ctx.zalg = PGP_C_ZIP;
    ctx.zlevel = 1;
    Recorder   rec;
    pgp_dest_t sink;
    init_recorder_dst(sink, rec);
    sink.write_through = true;
    rec.fail_at = 2;
    pgp_dest_t layer;
    ASSERT_EQ(init_compressed_dst(ctx, layer, sink), QEL_SUCCESS);
    layer.write_through = true;
    bytes data = pattern(200000, 3);
    dst_write(&layer, data.data(), data.size());
    EXPECT_EQ(layer.write_error, QEL_ERROR_FILE_WRITE);
    EXPECT_EQ(dst_finish(&layer), QEL_ERROR_FILE_WRITE);
    dst_close(&layer, true);
    dst_close(&sink, true);
}
