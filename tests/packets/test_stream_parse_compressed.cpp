// The compressed data layer: the three algorithms and stored data, what lies after the end of a
// compressed stream, streams cut short or damaged, the packet after a compressed packet, and what
// gpg compresses.
#include <gtest/gtest.h>

#include <string>

#include "packets/stream-parse.h"
#include "packets/stream_parse_signer.h"
#include "packets/stream_parse_util.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/read_messages.h"

namespace {

using parse_test::compress;
using parse_test::compressed_body;
using parse_test::compressed_packet;
using parse_test::literal_packet;
using qel_test::bytes;
using qel_test::cat;
using qel_test::contains;
using qel_test::to_bytes;
using read_test::read_message;

// Text that compresses well and a block that does not, so that the compressed body spans many
// 16 KiB input pieces.
bytes
sample_data()
{
    bytes text;
    for (int i = 0; text.size() < 150000; i++) {
        auto line = to_bytes("line " + std::to_string(i) + " of the sample text\n");
        text.insert(text.end(), line.begin(), line.end());
    }
    return cat(text, qel_test::pseudo_random(100000, 11));
}

TEST(StreamParseCompressed, EveryAlgorithmReadsBackTheData)
{
    bytes data = sample_data();
    for (int alg : {0, 1, 2, 3}) {
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "algorithm " << alg << (streamed ? ", streamed" : ""));
            bytes body = compressed_body(alg, compress(alg, literal_packet(data)));
            bytes msg = streamed ? parse_test::streamed_packet(8, body) : qel_test::packet(8, body);
            auto  rep = read_message(msg);
            ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
            EXPECT_EQ(rep.out, data);
            EXPECT_EQ(rep.log, "");
        }
    }
}

// The layer by itself, over a compressed packet and the packet after it.
struct LayerRun {
    qel_result_t init = QEL_ERROR_UNKNOWN;
    uint8_t      alg = 255;
    bool         read_ok = false;
    bytes        out;
    bytes        after; // what the source under the layer still held
    std::string  log;
};

LayerRun
run_layer(const bytes &input)
{
    LayerRun          run;
    qel::MemorySource src(input);
    run.log = qel_test::logged([&] {
        pgp_source_t layer{};
        run.init = init_compressed_src(&layer, &src.src());
        if (run.init) {
            return;
        }
        EXPECT_TRUE(get_compressed_src_alg(layer, &run.alg));
        bytes  buf(10000);
        size_t got = 0;
        while ((run.read_ok = layer.read(buf.data(), buf.size(), &got)) && got) {
            run.out.insert(run.out.end(), buf.begin(), buf.begin() + got);
        }
        layer.close();
    });
    bytes  buf(1000);
    size_t got = 0;
    while (src.src().read(buf.data(), buf.size(), &got) && got) {
        run.after.insert(run.after.end(), buf.begin(), buf.begin() + got);
    }
    return run;
}

TEST(StreamParseCompressed, DefiniteLengthPacketIsReadOnlyToItsEnd)
{
    bytes inner = literal_packet(sample_data());
    bytes next = qel_test::new_packet(2, bytes(40, 5));
    for (int alg : {0, 1, 2, 3}) {
        SCOPED_TRACE(alg);
        auto run = run_layer(cat(compressed_packet(alg, inner), next));
        ASSERT_EQ(run.init, QEL_SUCCESS) << run.log;
        EXPECT_EQ(run.alg, alg);
        EXPECT_TRUE(run.read_ok) << run.log;
        EXPECT_EQ(run.out, inner);
        EXPECT_EQ(run.after, next);
        EXPECT_EQ(run.log, "");
    }
}

TEST(StreamParseCompressed, BytesAfterTheStreamInsideThePacketAreDroppedWithAWarning)
{
    bytes inner = literal_packet(to_bytes("compressed text\n"));
    bytes next = qel_test::new_packet(2, bytes(40, 5));
    for (int alg : {1, 2, 3}) {
        // A few bytes (left in the input buffer) and many (still in the packet body).
        for (size_t extra : {size_t(3), size_t(40000)}) {
            SCOPED_TRACE(testing::Message() << "algorithm " << alg << ", " << extra << " extra");
            bytes body = compressed_body(alg, cat(compress(alg, inner), bytes(extra, 0xA5)));
            auto  run = run_layer(cat(qel_test::new_packet(8, body), next));
            ASSERT_EQ(run.init, QEL_SUCCESS) << run.log;
            EXPECT_TRUE(run.read_ok) << run.log;
            EXPECT_EQ(run.out, inner);
            EXPECT_EQ(run.after, next);
            EXPECT_TRUE(contains(run.log, "data beyond the end of z stream")) << run.log;
        }
    }
}

TEST(StreamParseCompressed, StreamsCutShortOrDamagedFailTheRead)
{
    bytes data = sample_data();
    bytes inner = literal_packet(data);
    // More in the compressed data after the literal packet: the end of the stream is reached
    // only after all the data went out.
    bytes padded = cat(inner, qel_test::packet(11, bytes(100000, 'p')));
    auto  cut = [&](int alg, size_t drop, const bytes &content) {
        bytes z = compress(alg, content);
        return qel_test::new_packet(8, compressed_body(alg, bytes(z.begin(), z.end() - drop)));
    };
    // Damage where each format notices it: a block type that does not exist (ZIP has no
    // checksum), the ZLIB checksum, the BZip2 stream checksum.
    auto damaged = [&](int alg, const bytes &content) {
        bytes z = compress(alg, content);
        if (alg == 1) {
            z[0] |= 0x06;
        } else {
            z[z.size() - 3] ^= 0x5A;
        }
        return qel_test::new_packet(8, compressed_body(alg, z));
    };
    struct Case {
        const char *name;
        bytes       msg;
        const char *log;
    } cases[] = {
      {"zip cut in the middle", cut(1, 50000, inner), "unexpected end of zlib stream"},
      {"zlib without its checksum", cut(2, 4, inner), "unexpected end of zlib stream"},
      {"bzip2 cut in the middle", cut(3, 50000, inner), "unexpected end of bzip stream"},
      {"bzip2 without its last bytes", cut(3, 4, inner), "unexpected end of bzip stream"},
      {"zip damaged", damaged(1, inner), "inflate error"},
      {"zlib damaged", damaged(2, inner), "inflate error"},
      {"bzip2 damaged", damaged(3, inner), "bzdecompress error"},
      {"zlib cut after the literal packet", cut(2, 4, padded), "unexpected end of zlib stream"},
      {"zlib damaged after the literal packet", damaged(2, padded), "inflate error"},
      {"bzip2 damaged after the literal packet", damaged(3, padded), "bzdecompress error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fault in the first bytes shows while the literal header is read, later ones while
        // the data is pumped.
        auto rep = read_message(c.msg);
        EXPECT_NE(rep.ret, QEL_SUCCESS);
        EXPECT_TRUE(contains(rep.log, c.log)) << rep.log;
        if (rep.dest_asked) {
            EXPECT_EQ(rep.ret, QEL_ERROR_UNKNOWN);
            EXPECT_TRUE(rep.dest_discarded);
        }
    }
}

TEST(StreamParseCompressed, HeaderFaultsAreRefusedWhenTheLayerIsMade)
{
    struct Case {
        const char * name;
        bytes        input;
        qel_result_t ret;
        const char * log;
    } cases[] = {
      {"no algorithm byte", qel_test::new_packet(8, {}), QEL_ERROR_FILE_READ,
       "failed to read compression algorithm"},
      {"algorithm 4", qel_test::new_packet(8, bytes{4, 1, 2, 3}), QEL_ERROR_BAD_FORMAT,
       "unknown compression algorithm: 4"},
      {"algorithm 110", qel_test::new_packet(8, bytes{110, 1, 2, 3}), QEL_ERROR_BAD_FORMAT,
       "unknown compression algorithm: 110"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_layer(c.input);
        EXPECT_EQ(run.init, c.ret);
        EXPECT_TRUE(contains(run.log, c.log)) << run.log;
        auto rep = read_message(c.input);
        EXPECT_EQ(rep.ret, c.ret);
        EXPECT_FALSE(rep.dest_asked);
    }

    // Asking another kind of layer for its algorithm.
    bytes             litmsg = literal_packet(to_bytes("x"));
    qel::MemorySource src(litmsg);
    pgp_source_t      lit{};
    ASSERT_EQ(init_literal_src(&lit, &src.src()), QEL_SUCCESS);
    uint8_t     alg = 77;
    std::string log = qel_test::logged([&] { EXPECT_FALSE(get_compressed_src_alg(lit, &alg)); });
    EXPECT_TRUE(contains(log, "wrong stream")) << log;
    EXPECT_EQ(alg, 77);
    lit.close();
}

class StreamParseCompressedSigned : public parse_test::SignerSuite {
};

// One-pass signature, a definite-length compressed packet around the literal packet, then the
// signature: the signature after the compressed packet must reach the signed layer, also when
// more follows the literal packet in the compressed data or the compressed stream in the packet,
// and when the literal data ends on a read boundary of the compressed layer.
TEST_F(StreamParseCompressedSigned, SignatureAfterADefiniteLengthCompressedPacketIsVerified)
{
    // The literal packet: 6 header bytes, 16 bytes of the writer's literal header
    // ("signed.txt"), the data.
    const size_t boundary = 3 * 32768 - 22;
    const bytes  padding = qel_test::packet(11, bytes(100000, 'p'));
    struct Tail {
        const char *name;
        bytes       in_stream;  // after the literal packet in the compressed data
        size_t      in_packet;  // zero bytes after the compressed stream
    } tails[] = {
      {"nothing after", {}, 0},
      {"a packet after the literal packet", padding, 0},
      {"bytes after the stream", {}, 5},
      {"many bytes after the stream", {}, 100000},
    };
    for (size_t len : {boundary - 1, boundary, boundary + 1, size_t(250000)}) {
        bytes data = qel_test::pseudo_random(len, 12);
        auto  pkts = packets(sign(data));
        ASSERT_EQ(pkts.size(), 3u);
        bytes lit = qel_test::packet(11, pkts[1].body);
        for (int alg : {0, 1, 2, 3}) {
            for (const auto &t : tails) {
                if ((alg == 0) && t.in_packet) {
                    continue; // stored data has no end of its own
                }
                SCOPED_TRACE(testing::Message() << len << " bytes, algorithm " << alg << ", "
                                                << t.name);
                bytes body = compressed_body(alg, cat(compress(alg, cat(lit, t.in_stream)),
                                                      bytes(t.in_packet, 0)));
                bytes msg = cat({qel_test::new_packet(4, pkts[0].body), qel_test::packet(8, body),
                                 qel_test::new_packet(2, pkts[2].body)});
                for (size_t piece : {size_t(7), size_t(32769), SIZE_MAX}) {
                    SCOPED_TRACE(piece);
                    auto o = opts();
                    o.input_piece = piece;
                    auto rep = read_message(msg, o);
                    EXPECT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
                    EXPECT_EQ(rep.out, data);
                    ASSERT_EQ(rep.sigs.size(), 1u);
                    EXPECT_TRUE(rep.sigs[0].has_sig);
                    EXPECT_TRUE(rep.sigs[0].valid);
                }
            }
        }
    }
}

// What gpg writes when it only compresses, from a file and from a pipe (partial lengths and, in
// the old format, compressed packets of indeterminate length).
class StreamParseCompressedGpg : public testing::Test {
  protected:
    static void SetUpTestSuite() { home_ = new qel_test::GnupgHome(); }
    static void TearDownTestSuite()
    {
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override
    {
        if (!qel_test::have_gpg()) {
            GTEST_SKIP() << "gpg is not installed";
        }
    }
    inline static qel_test::GnupgHome *home_ = nullptr;
};

TEST_F(StreamParseCompressedGpg, StoredMessagesReadBackToTheOriginalBytes)
{
    bytes data = sample_data();
    qel_test::write_file(home_->file("data.bin"), data);
    struct Case {
        const char *             name;
        std::vector<std::string> args;
        bool                     pipe;
    } cases[] = {
      {"default, from a pipe", {}, true},
      {"-z 0, from a pipe", {"-z", "0"}, true},
      {"zip, from a pipe", {"--compress-algo", "1", "-z", "6"}, true},
      {"zlib, from a pipe", {"--compress-algo", "2", "-z", "6"}, true},
      {"bzip2, from a pipe", {"--compress-algo", "3", "-z", "6"}, true},
      {"-z 1", {"-z", "1"}, false},
      {"-z 2", {"-z", "2"}, false},
      {"-z 3", {"-z", "3"}, false},
      {"zlib, from a file", {"--compress-algo", "2"}, false},
      {"bzip2, from a file", {"--compress-algo", "3"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--store", "--output", "-"});
        if (!c.pipe) {
            args.push_back(home_->file("data.bin"));
        }
        bytes msg = home_->gpg_ok(args, c.pipe ? data : bytes{});
        ASSERT_FALSE(msg.empty());
        for (size_t piece : {size_t(7), SIZE_MAX}) {
            read_test::ReadOptions o;
            o.input_piece = piece;
            auto rep = read_message(msg, o);
            ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
            EXPECT_EQ(rep.out, data);
        }
    }
}

// From a pipe gpg does not know the length: the literal packet is streamed with partial lengths,
// and a compressed packet has the old format's indeterminate length.
TEST_F(StreamParseCompressedGpg, PipedMessagesUseTheFramingsTheReaderMustTake)
{
    bytes data = sample_data();
    bytes plain = home_->gpg_ok({"-z", "0", "--store", "--output", "-"}, data);
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ(plain[0], 0xCB); // new format, tag 11
    EXPECT_GE(plain[1], 224);  // a partial length
    EXPECT_LT(plain[1], 255);

    bytes zipped = home_->gpg_ok({"--compress-algo", "1", "--store", "--output", "-"}, data);
    ASSERT_GE(zipped.size(), 2u);
    EXPECT_EQ(zipped[0], 0xA3); // old format, tag 8, indeterminate length
    auto rep = read_message(zipped);
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, data);
}

} // namespace
