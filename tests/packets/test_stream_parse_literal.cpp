// The literal data layer: its header, the formats it warns about, fixed-length bodies that stop
// exactly at their end, and headers cut short.
#include <gtest/gtest.h>

#include <string>

#include "packets/stream-parse.h"
#include "packets/stream_parse_signer.h"
#include "packets/stream_parse_util.h"
#include "support/log_capture.h"
#include "support/read_messages.h"

namespace {

using parse_test::literal_body;
using parse_test::literal_packet;
using qel_test::bytes;
using qel_test::cat;
using qel_test::contains;
using qel_test::to_bytes;
using read_test::read_message;

// Each case goes through the whole message reader. An unknown format byte costs only a warning:
// the message still succeeds, with its data and header fields intact.
TEST(StreamParseLiteral, HeaderFieldsAreReportedAndUnknownFormatsWarnedAbout)
{
    struct Case {
        uint8_t     format;
        std::string name;
        bool        warned;
    } cases[] = {
      {'b', "", false},          {'t', "a.txt", false}, {'u', "utf8", false},
      {'l', "local", false},     {'1', "one", false},   {'m', "mime", false},
      {'x', "x.bin", true},      {0, "zero", true},     {'b', std::string(255, 'n'), false},
    };
    bytes data = to_bytes("literal data\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << int(c.format) << ", name of "
                                        << c.name.size());
        // The time has its top bit set, so a value that went through a signed or narrower type
        // would not compare equal below.
        auto rep = read_message(literal_packet(data, c.format, c.name, 0xFEDCBA98));
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, data);
        ASSERT_TRUE(rep.literal_hdr);
        EXPECT_EQ(rep.literal_hdr->format, c.format);
        EXPECT_EQ(rep.literal_hdr->fname_len, c.name.size());
        // This reads fname up to its NUL, so it also shows that the name is terminated right after
        // fname_len bytes, even at 255, the most a one-octet length can give.
        EXPECT_EQ(std::string(rep.literal_hdr->fname), c.name);
        EXPECT_EQ(rep.literal_hdr->timestamp, 0xFEDCBA98u);
        // The format is a uint8_t and is printed as a number: 'x' gives "unknown data format 120"
        // and the zero byte gives "unknown data format 0".
        std::string warning = "Warning: unknown data format " + std::to_string(c.format) + ", ignoring.";
        // Compared both ways: a known format must not log the warning either.
        EXPECT_EQ(contains(rep.log, warning), c.warned) << rep.log;
    }
}

TEST(StreamParseLiteral, FixedLengthBodyMustHoldItsHeader)
{
    // Format, name length 0 and a 4-byte time: 6 bytes at least.
    auto five = read_message(qel_test::new_packet(11, bytes{'b', 0, 0, 0, 0}));
    EXPECT_EQ(five.ret, QEL_ERROR_BAD_FORMAT) << five.log;
    EXPECT_FALSE(five.dest_asked);

    // The smallest valid packet holds no data, yet the destination is still asked for and stays
    // empty.
    auto six = read_message(qel_test::new_packet(11, bytes{'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ(six.ret, QEL_SUCCESS) << six.log;
    EXPECT_TRUE(six.dest_asked);
    EXPECT_TRUE(six.out.empty());

    // A name that the length says is longer than the body.
    auto name = read_message(qel_test::new_packet(11, bytes{'b', 3, 'a', 'b', 0, 0, 0, 0}));
    // The body's 8 bytes pass the minimum of 6, but format, length octet, 3 name bytes and 4 time
    // bytes need 9.
    EXPECT_EQ(name.ret, QEL_ERROR_BAD_FORMAT) << name.log;
}

TEST(StreamParseLiteral, HeaderCutShortNamesTheMissingField)
{
    struct Case {
        const char *name;
        bytes       body;
        const char *log;
    } cases[] = {
      // (The lone old-format header byte of an empty body is no packet header at all.)
      {"no name length", {'b'}, "failed to read file name length"},
      {"name short", {'b', 4, 'a', 'b'}, "failed to read file name"},
      {"time short", {'b', 1, 'a', 0, 0, 0}, "failed to read file timestamp"},
    };
    for (const auto &c : cases) {
        // Of indeterminate length, so that no length check comes first.
        SCOPED_TRACE(c.name);
        auto rep = read_message(parse_test::old_indeterminate(11, c.body));
        EXPECT_EQ(rep.ret, QEL_ERROR_FILE_READ);
        EXPECT_TRUE(contains(rep.log, c.log)) << rep.log;
        EXPECT_FALSE(rep.dest_asked);
    }
    // A declared length of 0 ends in the read error for the first field, not in the
    // QEL_ERROR_BAD_FORMAT that a five-byte body gets.
    auto empty = read_message(qel_test::new_packet(11, {}));
    EXPECT_EQ(empty.ret, QEL_ERROR_FILE_READ);
    EXPECT_TRUE(contains(empty.log, "failed to read data format")) << empty.log;
}

// The layer by itself: it stops at the end of its body and leaves the next packet unread.
TEST(StreamParseLiteral, FixedLengthLayerLeavesThePacketAfterIt)
{
    bytes data = qel_test::pseudo_random(40000, 1);
    bytes next = qel_test::new_packet(2, bytes(30, 9));
    for (bool old_format : {false, true}) {
        SCOPED_TRACE(old_format ? "old format" : "new format");
        bytes body = literal_body(data, 'b', "file");
        // 0xAE is 0x80 | 11 << 2 | 2: an old-format header for tag 11, followed by a four-byte
        // length.
        bytes pkt = old_format ? cat({bytes{0xAE}, qel_test::be32(body.size()), body}) :
                                 qel_test::new_packet(11, body);
        bytes             input = cat(pkt, next);
        qel::MemorySource src(input);
        pgp_source_t      lit{};
        ASSERT_EQ(init_literal_src(&lit, &src.src()), QEL_SUCCESS);
        EXPECT_EQ(lit.type, PGP_STREAM_LITERAL);
        EXPECT_EQ(std::string(get_literal_src_hdr(lit).fname), "file");
        // Larger than the whole input, so a layer that ran on into the next packet would show up
        // as extra bytes instead of being stopped by the buffer.
        bytes  out(50000);
        size_t got = 0, total = 0;
        // A read may give less than was asked for. The loop ends on a failed read or on zero
        // bytes, and the error check after it tells the two apart.
        while (lit.read(out.data() + total, out.size() - total, &got) && got) {
            total += got;
        }
        EXPECT_FALSE(lit.error());
        EXPECT_EQ(bytes(out.begin(), out.begin() + total), data);
        lit.close();
        // One byte more than the next packet holds, so that anything left over behind it would be
        // noticed too.
        bytes rest(next.size() + 1);
        EXPECT_TRUE(src.src().read(rest.data(), rest.size(), &got));
        EXPECT_EQ(bytes(rest.begin(), rest.begin() + got), next);
    }
}

// A suite of its own, because googletest does not let TEST and TEST_F share a suite name.
class StreamParseLiteralSigned : public parse_test::SignerSuite {
};

// A signed message whose literal packet has a fixed length: the signature after it stays for
// the signed layer.
TEST_F(StreamParseLiteralSigned, LiteralThenSignature)
{
    bytes data = qel_test::pseudo_random(60000, 2);
    auto  pkts = packets(sign(data));
    // One-pass signature, literal data and signature, in that order; the indexes below rely on it.
    ASSERT_EQ(pkts.size(), 3u);
    ASSERT_EQ(pkts[1].tag, 11);
    for (bool old_format : {false, true}) {
        SCOPED_TRACE(old_format ? "old format" : "new format");
        // Only the framing is rebuilt. The bodies are the ones that sign() produced, so the
        // signature must still verify.
        bytes lit = old_format ? cat({bytes{0xAE}, qel_test::be32(pkts[1].body.size()), pkts[1].body}) :
                                 qel_test::new_packet(11, pkts[1].body);
        bytes msg = cat({qel_test::new_packet(4, pkts[0].body), lit,
                         qel_test::new_packet(2, pkts[2].body)});
        // The result must not depend on input_piece, from a single byte up to SIZE_MAX.
        for (size_t piece : {size_t(1), size_t(32768), SIZE_MAX}) {
            SCOPED_TRACE(piece);
            auto o = opts();
            o.input_piece = piece;
            auto rep = read_message(msg, o);
            ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
            EXPECT_EQ(rep.out, data);
            ASSERT_EQ(rep.sigs.size(), 1u);
            EXPECT_TRUE(rep.sigs[0].valid);
        }
    }
}

} // namespace
