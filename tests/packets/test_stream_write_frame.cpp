// The writer frame on its own: partial-length framing of streamed packets at every cut, the
// literal data header, the pump and its failure paths, and the entries' refusals that come
// before any layer is stacked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packets/stream-write.h"
#include "packets/stream_test_util.h"
#include "packets/stream_write_util.h"
#include "support/log_capture.h"

using namespace stream_write_test;
using stream_test::init_recorder_dst;
using stream_test::init_scripted_src;
using stream_test::pattern;
using stream_test::Recorder;
using stream_test::Scripted;

namespace {

const std::string SRC = "src/packets/stream-write";

// Expected body framing: the number of full 8192-byte partial parts, then the final length.
struct Framing {
    size_t partials;
    size_t final_len;
};

void
expect_framing(const Streamed &pkt, const Framing &want)
{
    ASSERT_TRUE(pkt.complete);
    ASSERT_EQ(pkt.parts.size(), want.partials + 1);
    for (size_t i = 0; i < want.partials; i++) {
        EXPECT_TRUE(pkt.parts[i].partial) << "part " << i;
        EXPECT_EQ(pkt.parts[i].len, 8192u) << "part " << i;
    }
    EXPECT_FALSE(pkt.parts.back().partial);
    EXPECT_EQ(pkt.parts.back().len, want.final_len);
}

// Runs the bare partial-length sink over a memory sink, each piece handed to it as one write.
bytes
stream_pieces(int tag, const std::vector<size_t> &pieces, const bytes &data, bool write_through)
{
    qel::MemoryDest         out;
    pgp_dest_packet_param_t param{};
    param.tag = tag;
    EXPECT_TRUE(init_streamed_packet(param, out.dst()));
    // Without the cache every piece reaches the framing as one write, so the cuts show.
    param.pkt->write_through = write_through;
    size_t pos = 0;
    for (size_t piece : pieces) {
        dst_write(param.pkt, data.data() + pos, piece);
        pos += piece;
    }
    EXPECT_EQ(finish_streamed_packet(param), QEL_SUCCESS);
    close_streamed_packet(param, false);
    EXPECT_EQ(param.pkt, nullptr);
    return out.to_vector();
}

struct CutCase {
    const char *        name;
    std::vector<size_t> pieces;
    Framing             framing;
};

} // namespace

TEST(StreamWriteFrame, PartialLengthCutPoints)
{
    // A part that becomes exactly full waits for more bytes or the finish: only bytes beyond it
    // make it a partial part, so the cuts decide whether the body ends with a final part of 0.
    const std::vector<CutCase> cases = {
      {"empty body", {}, {0, 0}},
      {"one byte", {1}, {0, 1}},
      {"one short of a part", {8191}, {0, 8191}},
      {"exactly one part", {8192}, {0, 8192}},
      {"one past a part", {8193}, {1, 1}},
      {"exactly 32768 at once", {32768}, {4, 0}},
      {"32768 in two halves", {16384, 16384}, {4, 0}},
      {"full part then one byte", {8192, 1}, {1, 1}},
      {"two full parts in two writes", {8192, 8192}, {2, 0}},
      {"filling up to exactly full", {100, 8092}, {0, 8192}},
      {"crossing by one", {100, 8093}, {1, 1}},
      {"ragged pieces", {4000, 20000, 9000}, {4, 232}},
      {"one past, then filling the rest", {8193, 8191}, {1, 8192}},
      {"empty writes between", {0, 8192, 0, 0, 1}, {1, 1}},
      {"large single write", {8192 * 5 + 17}, {5, 17}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t total = 0;
        for (size_t p : c.pieces) {
            total += p;
        }
        bytes data = pattern(total, 3);
        bytes wire = stream_pieces(PGP_PKT_LITDATA, c.pieces, data, true);
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(wire[0], 0xCB);
        Streamed pkt = read_streamed(wire);
        EXPECT_EQ(pkt.size, wire.size());
        EXPECT_EQ(pkt.body, data);
        expect_framing(pkt, c.framing);
        for (const auto &part : pkt.parts) {
            if (part.partial) {
                EXPECT_EQ(part.octets, 1u);
            }
        }
    }
}

TEST(StreamWriteFrame, PartialLengthOctets)
{
    // Partial parts carry the octet 0xED (2^13); the final length is the shortest definite
    // form: one octet below 192, two from 192 on, and a lone 0x00 for an empty final part.
    bytes data = pattern(8192 + 8192 + 191, 5);
    bytes wire = stream_pieces(PGP_PKT_COMPRESSED, {8192 + 8192 + 191}, data, true);
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[0], 0xC8);
    EXPECT_EQ(wire[1], 0xED);
    EXPECT_EQ(wire[2 + 8192], 0xED);
    EXPECT_EQ(wire[2 + 8192 + 1 + 8192], 191);

    wire = stream_pieces(PGP_PKT_COMPRESSED, {192}, pattern(192, 6), true);
    ASSERT_EQ(wire.size(), 1u + 2u + 192u);
    EXPECT_EQ(wire[1], 0xC0);
    EXPECT_EQ(wire[2], 0x00);

    wire = stream_pieces(PGP_PKT_COMPRESSED, {8192}, pattern(8192, 6), true);
    ASSERT_EQ(wire.size(), 1u + 2u + 8192u);
    EXPECT_EQ(wire[1], 0xDF);
    EXPECT_EQ(wire[2], 0x40);

    wire = stream_pieces(PGP_PKT_LITDATA, {}, {}, true);
    EXPECT_EQ(wire, (bytes{0xCB, 0x00}));
}

TEST(StreamWriteFrame, PartialLengthThroughTheCache)
{
    // Layers write into the sink through its 32 KiB cache: whatever the pieces, the framing is
    // that of the cached blocks, and the body comes out whole.
    const std::vector<std::vector<size_t>> cuts = {
      {1, 1, 1}, {8191, 2}, {32767, 1}, {32768}, {32768, 1}, {10000, 30000, 30000}, {65536 + 3}};
    for (const auto &pieces : cuts) {
        size_t total = 0;
        for (size_t p : pieces) {
            total += p;
        }
        SCOPED_TRACE(total);
        bytes    data = pattern(total, 9);
        Streamed pkt = read_streamed(stream_pieces(PGP_PKT_LITDATA, pieces, data, false));
        ASSERT_TRUE(pkt.complete);
        EXPECT_EQ(pkt.body, data);
        EXPECT_EQ(pkt.parts.size(), total / 8192 + 1);
    }
}

TEST(StreamWriteFrame, DiscardedStreamGetsNoFinalPart)
{
    qel::MemoryDest         out;
    pgp_dest_packet_param_t param{};
    param.tag = PGP_PKT_LITDATA;
    ASSERT_TRUE(init_streamed_packet(param, out.dst()));
    param.pkt->write_through = true;
    bytes data = pattern(8192 * 2 + 100, 4);
    dst_write(param.pkt, data.data(), data.size());
    close_streamed_packet(param, true);
    bytes wire = out.to_vector();
    // Two full parts went out as they came; the buffered rest and the final length did not.
    Streamed pkt = read_streamed(wire);
    EXPECT_FALSE(pkt.complete);
    ASSERT_EQ(pkt.parts.size(), 2u);
    EXPECT_EQ(wire.size(), 1u + 2 * (1 + 8192));
    // The sink beneath stays open for its owner.
    dst_write(&out.dst(), "x", 1);
    EXPECT_EQ(out.werr(), QEL_SUCCESS);
}

/* Literal header */

namespace {

struct NameCase {
    size_t len;
    size_t stored;
    bool   logs;
};

} // namespace

TEST(StreamWriteFrame, LiteralHeaderFromContext)
{
    const std::vector<NameCase> cases = {
      {0, 0, false}, {1, 1, false}, {254, 254, false}, {255, 255, false},
      {256, 255, true}, {300, 255, true}, {4096, 255, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        qel_ctx_t ctx;
        for (size_t i = 0; i < c.len; i++) {
            ctx.filename.push_back(static_cast<char>('a' + i % 26));
        }
        // Only the low 32 bits of the time fit the packet.
        ctx.filemtime = 0x123456789ull;
        pgp_literal_hdr_t hdr{};
        std::string       log = qel_test::logged([&] { build_literal_hdr(ctx, hdr); });
        if (c.logs) {
            EXPECT_TRUE(qel_test::is_log_line(log, "build_literal_hdr", SRC,
                                              "filename too long, truncating"))
              << log;
        } else {
            EXPECT_EQ(log, "");
        }
        EXPECT_EQ(hdr.format, 'b');
        EXPECT_EQ(hdr.fname_len, c.stored);
        EXPECT_EQ(std::string(hdr.fname, hdr.fname_len), ctx.filename.substr(0, c.stored));
        EXPECT_EQ(hdr.fname[hdr.fname_len], '\0');
        EXPECT_EQ(hdr.timestamp, 0x23456789u);

        // The packet carries the same fields.
        qel::MemoryDest out;
        pgp_dest_t      lit;
        ASSERT_EQ(init_literal_dst(hdr, lit, out.dst()), QEL_SUCCESS);
        EXPECT_EQ(lit.type, PGP_STREAM_LITERAL);
        dst_write(&lit, "data", 4);
        ASSERT_EQ(dst_finish(&lit), QEL_SUCCESS);
        dst_close(&lit, false);
        Streamed pkt = read_streamed(out.to_vector());
        EXPECT_EQ(pkt.tag, PGP_PKT_LITDATA);
        ASSERT_TRUE(pkt.complete);
        Literal l = split_literal(pkt.body);
        EXPECT_EQ(l.format, 'b');
        EXPECT_EQ(l.name, ctx.filename.substr(0, c.stored));
        EXPECT_EQ(l.mtime, 0x23456789u);
        EXPECT_EQ(l.data, qel_test::to_bytes("data"));
    }
}

TEST(StreamWriteFrame, LiteralHeaderAsGiven)
{
    // The layer writes the header it is given: a text format and a name with a zero byte in it.
    pgp_literal_hdr_t hdr{};
    hdr.format = 't';
    std::memcpy(hdr.fname, "a\0b", 3);
    hdr.fname_len = 3;
    hdr.timestamp = 0xFEDCBA98u;
    qel::MemoryDest out;
    pgp_dest_t      lit;
    ASSERT_EQ(init_literal_dst(hdr, lit, out.dst()), QEL_SUCCESS);
    ASSERT_EQ(dst_finish(&lit), QEL_SUCCESS);
    dst_close(&lit, false);
    EXPECT_EQ(out.to_vector(),
              (bytes{0xCB, 0x09, 't', 0x03, 'a', 0x00, 'b', 0xFE, 0xDC, 0xBA, 0x98}));
}

/* The pump */

namespace {

// The literal layer over a memory sink, fed by the pump from `data` in pieces of `chunk`.
struct PumpResult {
    qel_result_t ret;
    bytes        wire;
    std::string  log;
};

PumpResult
pump_literal(const bytes &data, size_t chunk)
{
    qel::MemoryDest   out;
    pgp_dest_t        layers[1];
    pgp_literal_hdr_t hdr{};
    hdr.format = 'b';
    EXPECT_EQ(init_literal_dst(hdr, layers[0], out.dst()), QEL_SUCCESS);
    Scripted s;
    s.data = data;
    s.chunk = chunk;
    pgp_source_t src{};
    init_scripted_src(src, s);
    PumpResult r{};
    r.log = qel_test::logged(
      [&] { r.ret = process_stream_sequence(src, layers, 1, nullptr, &layers[0]); });
    dst_close(&layers[0], r.ret != QEL_SUCCESS);
    src.close();
    r.wire = out.to_vector();
    return r;
}

} // namespace

TEST(StreamWriteFrame, PumpCarriesTheDataWhole)
{
    const std::vector<size_t> sizes = {0, 1, 8191, 8192, 8193, 32767, 32768, 32769, 1 << 20};
    const std::vector<size_t> chunks = {SIZE_MAX, 1000, 8192};
    for (size_t size : sizes) {
        for (size_t chunk : chunks) {
            SCOPED_TRACE(testing::Message() << size << " bytes in reads of " << chunk);
            bytes      data = pattern(size, 7);
            PumpResult r = pump_literal(data, chunk);
            ASSERT_EQ(r.ret, QEL_SUCCESS);
            EXPECT_EQ(r.log, "");
            Streamed pkt = read_streamed(r.wire);
            EXPECT_EQ(pkt.size, r.wire.size());
            ASSERT_TRUE(pkt.complete);
            Literal l = split_literal(pkt.body);
            EXPECT_EQ(l.data, data);
            for (size_t i = 0; i + 1 < pkt.parts.size(); i++) {
                EXPECT_TRUE(pkt.parts[i].partial);
                EXPECT_EQ(pkt.parts[i].len, 8192u);
            }
        }
    }
}

TEST(StreamWriteFrame, LiteralBodyOf32768EndsWithTheHeaderBytes)
{
    // Through the literal layer the 6 header bytes precede the data, so a body of 32768 data
    // bytes does not end on a part boundary: four full parts and a final part of 6.
    PumpResult r = pump_literal(pattern(32768, 2), SIZE_MAX);
    ASSERT_EQ(r.ret, QEL_SUCCESS);
    expect_framing(read_streamed(r.wire), {4, 6});

    // An empty source: the body header alone, as one definite part.
    r = pump_literal({}, SIZE_MAX);
    ASSERT_EQ(r.ret, QEL_SUCCESS);
    EXPECT_EQ(r.wire, (bytes{0xCB, 0x06, 'b', 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(StreamWriteFrame, PumpReadFailureDiscards)
{
    qel::MemoryDest   out;
    pgp_dest_t        layers[1];
    pgp_literal_hdr_t hdr{};
    hdr.format = 'b';
    ASSERT_EQ(init_literal_dst(hdr, layers[0], out.dst()), QEL_SUCCESS);
    Scripted s;
    s.data = pattern(200000, 1);
    s.chunk = 32768;
    s.fail_at = 3;
    pgp_source_t src{};
    init_scripted_src(src, s);
    qel_result_t ret = QEL_SUCCESS;
    std::string  log = qel_test::logged(
      [&] { ret = process_stream_sequence(src, layers, 1, nullptr, &layers[0]); });
    EXPECT_EQ(ret, QEL_ERROR_FILE_READ);
    EXPECT_TRUE(qel_test::is_log_line(log, "process_stream_sequence", SRC,
                                      "failed to read from source"))
      << log;
    // Not finished by the pump: closing with discard writes no final part.
    EXPECT_FALSE(layers[0].finished);
    dst_close(&layers[0], true);
    src.close();
    Streamed pkt = read_streamed(out.to_vector());
    EXPECT_FALSE(pkt.complete);
    for (const auto &part : pkt.parts) {
        EXPECT_TRUE(part.partial);
    }
}

TEST(StreamWriteFrame, PumpFailsOnAFailedSource)
{
    qel::MemoryDest   out;
    pgp_dest_t        layers[1];
    pgp_literal_hdr_t hdr{};
    ASSERT_EQ(init_literal_dst(hdr, layers[0], out.dst()), QEL_SUCCESS);
    pgp_source_t src{};
    ASSERT_EQ(init_null_src(&src), QEL_SUCCESS);
    qel_result_t ret = QEL_SUCCESS;
    std::string  log = qel_test::logged(
      [&] { ret = process_stream_sequence(src, layers, 1, nullptr, &layers[0]); });
    EXPECT_EQ(ret, QEL_ERROR_FILE_READ);
    EXPECT_TRUE(qel_test::contains(log, "failed to read from source")) << log;
    dst_close(&layers[0], true);
    src.close();
}

TEST(StreamWriteFrame, PumpStopsAtTheFirstWriteError)
{
    // The sink beneath fails on its second callback (the first full part): the pump stops at
    // that piece with QEL_ERROR_FILE_WRITE instead of reading the whole source.
    Recorder   rec;
    pgp_dest_t sink;
    init_recorder_dst(sink, rec);
    sink.write_through = true;
    rec.fail_at = 2;
    pgp_dest_t        layers[1];
    pgp_literal_hdr_t hdr{};
    ASSERT_EQ(init_literal_dst(hdr, layers[0], sink), QEL_SUCCESS);
    Scripted s;
    s.virtual_len = 64ull << 20;
    pgp_source_t src{};
    init_scripted_src(src, s);
    qel_result_t ret = QEL_SUCCESS;
    std::string  log = qel_test::logged(
      [&] { ret = process_stream_sequence(src, layers, 1, nullptr, &layers[0]); });
    EXPECT_EQ(ret, QEL_ERROR_FILE_WRITE);
    EXPECT_TRUE(
      qel_test::is_log_line(log, "process_stream_sequence", SRC, "failed to process data"))
      << log;
    EXPECT_LT(s.virtual_pos, 1u << 20);
    dst_close(&layers[0], true);
    dst_close(&sink, true);
    src.close();
    // Only the header octet got through.
    EXPECT_EQ(rec.data, (bytes{0xCB}));
}

TEST(StreamWriteFrame, FinishFailureKeepsItsCodeAndLeavesOuterLayers)
{
    // Layer 0 is a plain sink that fails on its second callback, which only the literal layer's
    // finish makes (the final length): the pump reports that layer's own code and leaves the
    // outer layer unfinished.
    Recorder   rec;
    pgp_dest_t layers[2];
    init_recorder_dst(layers[0], rec, true);
    layers[0].write_through = true;
    rec.fail_at = 2;
    rec.fail_code = QEL_ERROR_OUT_OF_MEMORY;
    pgp_literal_hdr_t hdr{};
    ASSERT_EQ(init_literal_dst(hdr, layers[1], layers[0]), QEL_SUCCESS);
    bytes             data = pattern(100, 1);
    qel::MemorySource src(data);
    qel_result_t      ret = QEL_SUCCESS;
    std::string       log = qel_test::logged(
      [&] { ret = process_stream_sequence(src.src(), layers, 2, nullptr, &layers[1]); });
    EXPECT_EQ(ret, QEL_ERROR_OUT_OF_MEMORY);
    EXPECT_TRUE(
      qel_test::is_log_line(log, "process_stream_sequence", SRC, "failed to finish stream"))
      << log;
    EXPECT_EQ(rec.finishes, 0u);
    EXPECT_FALSE(layers[0].finished);
    dst_close(&layers[1], true);
    dst_close(&layers[0], true);
    EXPECT_EQ(rec.finishes, 0u);
    EXPECT_TRUE(rec.last_discard);
}

TEST(StreamWriteFrame, PumpFinishesInnermostFirst)
{
    // Two literal layers stacked: the inner one's packet is the outer one's data, which is only
    // whole when the inner layer is finished before the outer.
    qel::MemoryDest   out;
    pgp_dest_t        layers[2];
    pgp_literal_hdr_t hdr{};
    hdr.format = 'b';
    ASSERT_EQ(init_literal_dst(hdr, layers[0], out.dst()), QEL_SUCCESS);
    ASSERT_EQ(init_literal_dst(hdr, layers[1], layers[0]), QEL_SUCCESS);
    bytes             data = pattern(50000, 8);
    qel::MemorySource src(data);
    ASSERT_EQ(process_stream_sequence(src.src(), layers, 2, nullptr, &layers[1]), QEL_SUCCESS);
    EXPECT_TRUE(layers[0].finished);
    EXPECT_TRUE(layers[1].finished);
    dst_close(&layers[1], false);
    dst_close(&layers[0], false);
    Streamed outer = read_streamed(out.to_vector());
    ASSERT_TRUE(outer.complete);
    Streamed inner = read_streamed(split_literal(outer.body).data);
    ASSERT_TRUE(inner.complete);
    EXPECT_EQ(split_literal(inner.body).data, data);
}

TEST(StreamWriteFrame, PumpWithoutDataLayerOnlyReads)
{
    // The detached case: nothing is written anywhere, the layers are still finished.
    Recorder   rec;
    pgp_dest_t layers[1];
    init_recorder_dst(layers[0], rec, true);
    layers[0].write_through = true;
    bytes             data = pattern(70000, 1);
    qel::MemorySource src(data);
    EXPECT_EQ(process_stream_sequence(src.src(), layers, 1, nullptr, nullptr), QEL_SUCCESS);
    EXPECT_TRUE(rec.data.empty());
    EXPECT_EQ(rec.finishes, 1u);
    EXPECT_TRUE(src.src().eof());
    dst_close(&layers[0], false);
}

/* Entries */

TEST(StreamWriteFrame, EncryptionRefusesCleartextAndDetached)
{
    struct Case {
        bool clearsign;
        bool detached;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << c.clearsign << c.detached);
        qel_ctx_t ctx;
        ctx.clearsign = c.clearsign;
        ctx.detached = c.detached;
        ctx.armor = true;
        Scripted s;
        s.data = pattern(10, 1);
        pgp_source_t src{};
        init_scripted_src(src, s);
        Recorder   rec;
        pgp_dest_t dst;
        init_recorder_dst(dst, rec, true);
        dst.write_through = true;
        qel_result_t ret = QEL_SUCCESS;
        std::string  log = qel_test::logged([&] { ret = qel_encrypt_sign_src(ctx, src, dst); });
        EXPECT_EQ(ret, QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(qel_test::is_log_line(
          log, "qel_encrypt_sign_src", SRC,
          "cannot clearsign or sign detached together with encryption"))
          << log;
        // Before any layer: nothing written (not even an armor line), nothing read, not closed.
        EXPECT_TRUE(rec.data.empty());
        EXPECT_TRUE(s.requests.empty());
        EXPECT_EQ(rec.closes, 0u);
        dst_close(&dst, true);
        src.close();
    }
}
