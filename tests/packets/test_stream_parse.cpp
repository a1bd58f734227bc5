// The message reader frame: what it takes for a message, how deep it stacks, markers, the two
// kinds of verification, the destination's failures and the pieces it is fed in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "packets/stream-armor.h"
#include "packets/stream-parse.h"
#include "packets/stream_parse_util.h"
#include "support/framed_packets.h"
#include "support/log_capture.h"
#include "support/read_messages.h"

namespace {

using parse_test::compressed_packet;
using parse_test::literal_packet;
using parse_test::marker_packet;
using qel_test::bytes;
using qel_test::cat;
using qel_test::contains;
using qel_test::to_bytes;
using read_test::read_message;
using read_test::ReadOptions;

bytes
nested_compressed(size_t depth, const bytes &inner)
{
    bytes msg = inner;
    for (size_t i = 0; i < depth; i++) {
        // Stored, so that depth costs nothing.
        msg = compressed_packet(0, msg);
    }
    return msg;
}

TEST(StreamParseFrame, InputsThatAreNoMessageFailWithTheirDiagnostic)
{
    struct Case {
        const char * name;
        bytes        input;
        qel_result_t ret;
        const char * log;
    } cases[] = {
      {"empty", {}, QEL_ERROR_BAD_FORMAT, "not an OpenPGP data provided"},
      {"text", to_bytes("hello, world\n"), QEL_ERROR_BAD_FORMAT, "not an OpenPGP data provided"},
      // A public key packet is OpenPGP, but no message.
      {"key tag", qel_test::new_packet(6, bytes(10, 4)), QEL_ERROR_BAD_FORMAT,
       "not an OpenPGP data provided"},
      {"lone marker", marker_packet(), QEL_ERROR_FILE_READ, "cannot read packet tag"},
      {"bad marker", marker_packet("PGQ"), QEL_ERROR_BAD_FORMAT, "Invalid marker packet"},
      {"tag 9 without session key", qel_test::new_packet(9, bytes(40, 1)), QEL_ERROR_BAD_FORMAT,
       "unexpected pkt 9"},
      {"tag 18 without session key", qel_test::new_packet(18, bytes(40, 1)),
       QEL_ERROR_BAD_FORMAT, "unexpected pkt 18"},
      {"marker then tag 18", cat(marker_packet(), qel_test::new_packet(18, bytes(40, 1))),
       QEL_ERROR_BAD_FORMAT, "unexpected pkt 18"},
      {"compressed without content", compressed_packet(1, {}), QEL_ERROR_FILE_READ,
       "cannot read packet tag"},
      {"compressed around a byte without bit 7", compressed_packet(2, to_bytes("xyz")),
       QEL_ERROR_BAD_FORMAT, "wrong pkt tag 120"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto rep = read_message(c.input);
        EXPECT_EQ(rep.ret, c.ret);
        EXPECT_TRUE(contains(rep.log, c.log)) << rep.log;
        EXPECT_FALSE(rep.dest_asked);
        EXPECT_TRUE(rep.out.empty());
    }
}

TEST(StreamParseFrame, LiteralOnlyMessageReachesTheDestinationWithItsHeader)
{
    bytes data = qel_test::pseudo_random(70000, 1);
    auto  rep = read_message(literal_packet(data, 't', "name.txt", 0x01020304));
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, data);
    EXPECT_FALSE(rep.dest_discarded);
    ASSERT_TRUE(rep.literal_hdr);
    EXPECT_EQ(rep.literal_hdr->format, 't');
    EXPECT_EQ(std::string(rep.literal_hdr->fname, rep.literal_hdr->fname_len), "name.txt");
    EXPECT_EQ(rep.literal_hdr->timestamp, 0x01020304u);
    EXPECT_EQ(rep.signatures_calls, 0);
    EXPECT_EQ(rep.recipients_calls, 0);
}

TEST(StreamParseFrame, MarkersAreSkippedAndOneInsideCompressedDataIsWarnedAbout)
{
    bytes data = to_bytes("after the marker\n");
    auto  front = read_message(cat(marker_packet(), literal_packet(data)));
    ASSERT_EQ(front.ret, QEL_SUCCESS) << front.log;
    EXPECT_EQ(front.out, data);
    EXPECT_FALSE(contains(front.log, "marker packet wrapped"));

    auto inside = read_message(compressed_packet(1, cat(marker_packet(), literal_packet(data))));
    ASSERT_EQ(inside.ret, QEL_SUCCESS) << inside.log;
    EXPECT_EQ(inside.out, data);
    EXPECT_TRUE(contains(inside.log, "Warning: marker packet wrapped in pgp stream.")) << inside.log;
}

TEST(StreamParseFrame, ThirtyTwoLayersOfOneSequenceAreTheMostAndArmorDoesNotCount)
{
    bytes data = to_bytes("deep\n");
    bytes lit = literal_packet(data);
    struct Case {
        size_t depth;
        bool   armor;
        bool   ok;
    } cases[] = {{31, false, true}, {32, false, false}, {31, true, true}, {32, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.armor ? " armored" : ""));
        bytes msg = nested_compressed(c.depth, lit);
        if (c.armor) {
            msg = qel_test::armored(msg, PGP_ARMORED_MESSAGE);
        }
        auto rep = read_message(msg);
        if (c.ok) {
            EXPECT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
            EXPECT_EQ(rep.out, data);
        } else {
            EXPECT_EQ(rep.ret, QEL_ERROR_BAD_FORMAT);
            EXPECT_TRUE(contains(rep.log, "Too many nested OpenPGP packets")) << rep.log;
            EXPECT_FALSE(rep.dest_asked);
        }
    }
}

TEST(StreamParseFrame, AttachedMessageGivenToADetachedVerificationIsRefusedBeforeAnyData)
{
    ReadOptions opts;
    opts.detached_data = to_bytes("the signed data");
    auto rep = read_message(literal_packet(to_bytes("attached")), opts);
    EXPECT_EQ(rep.ret, QEL_ERROR_BAD_STATE);
    EXPECT_TRUE(contains(rep.log, "Attached signature expected.")) << rep.log;
    EXPECT_FALSE(rep.dest_asked);
    EXPECT_TRUE(rep.out.empty());
}

TEST(StreamParseFrame, RefusedDestinationFailsTheReadBeforeData)
{
    ReadOptions opts;
    opts.refuse_dest = true;
    auto rep = read_message(literal_packet(to_bytes("nowhere to go")), opts);
    EXPECT_EQ(rep.ret, QEL_ERROR_FILE_WRITE);
    EXPECT_TRUE(rep.dest_asked);
    EXPECT_TRUE(rep.out.empty());
}

TEST(StreamParseFrame, DestinationFailingHalfWayStopsTheReadAndIsDiscarded)
{
    bytes       data = qel_test::pseudo_random(100000, 2);
    ReadOptions opts;
    opts.fail_dest_after = 40000;
    auto rep = read_message(literal_packet(data), opts);
    EXPECT_EQ(rep.ret, QEL_ERROR_FILE_WRITE);
    EXPECT_TRUE(contains(rep.log, "failed to output data")) << rep.log;
    EXPECT_TRUE(rep.dest_discarded);
    EXPECT_EQ(rep.out, bytes(data.begin(), data.begin() + 40000));
}

// Every piece size reaches the same output: boundaries of the pump, of the read caches and of
// partial parts fall anywhere.
TEST(StreamParseFrame, InputInPiecesOfEverySizeGivesTheSameOutput)
{
    bytes data = qel_test::pseudo_random(100000, 3);
    struct Msg {
        const char *name;
        bytes       msg;
    } msgs[] = {
      {"literal", literal_packet(data)},
      {"streamed literal", parse_test::streamed_packet(11, parse_test::literal_body(data))},
      {"zip", compressed_packet(1, literal_packet(data))},
      {"zlib streamed", parse_test::streamed_packet(
                          8, parse_test::compressed_body(
                               2, parse_test::compress(2, parse_test::streamed_packet(
                                                            11, parse_test::literal_body(data)))))},
      {"bzip2 in armor", qel_test::armored(compressed_packet(3, literal_packet(data)),
                                           PGP_ARMORED_MESSAGE)},
    };
    for (const auto &m : msgs) {
        for (size_t piece : {size_t(1), size_t(7), size_t(32767), size_t(32768), size_t(32769)}) {
            SCOPED_TRACE(std::string(m.name) + " in pieces of " + std::to_string(piece));
            ReadOptions opts;
            opts.input_piece = piece;
            auto rep = read_message(m.msg, opts);
            ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
            EXPECT_EQ(rep.out, data);
        }
    }
}

} // namespace
