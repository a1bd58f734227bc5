// The packet dumper's walk, in both forms: empty, armored and cleartext-signed input, the limits
// on packets, stream packets, failures, nesting and decompressed bytes, the header and raw lines
// of a packet, the packets whose handling is the walk's own, and the indenting destination.
#include <gtest/gtest.h>

#include <string>

#include "packets/stream-dump.h"
#include "packets/stream_dump_frame_util.h"
#include "packets/stream_parse_util.h"
#include "support/framed_packets.h"
#include "support/log_capture.h"

namespace {

using dump_test::compressed_zero_literal;
using dump_test::count_of;
using dump_test::json_dump;
using dump_test::lines_of;
using dump_test::text_dump;
using parse_test::compressed_packet;
using parse_test::literal_packet;
using parse_test::marker_packet;
using qel_test::bytes;
using qel_test::cat;
using qel_test::contains;
using qel_test::new_packet;
using qel_test::to_bytes;

// Packs `count` literal packets back to back, with the bodies "data 0", "data 1" and so on. Since
// the number is part of the body, its length tells which packet was dumped: indexes 0 to 9 give 6
// bytes, 10 to 99 give 7. StreamPacketLimit relies on this.
bytes
literals(size_t count)
{
    bytes out;
    for (size_t i = 0; i < count; i++) {
        out = cat(out, literal_packet(to_bytes(std::string("data ") + std::to_string(i))));
    }
    return out;
}

// An AEAD encrypted data packet: version 1, AES-256, OCB, chunk octet 6, a 15-byte nonce and
// `rest` bytes standing for the chunks.
bytes
aead_packet(size_t rest)
{
    // These four octets and the 15 nonce bytes make a 19-byte header, so aead_packet(5000) has a
    // body of 5019 bytes, the length EncryptedPackets expects. The nonce bytes run from 0xa0 to
    // 0xae, which makes a misplaced or cut nonce show up in the dump.
    bytes body{1, 9, 2, 6};
    for (uint8_t i = 0; i < 15; i++) {
        body.push_back(0xa0 + i);
    }
    return new_packet(20, cat(body, qel_test::pseudo_random(rest, 3)));
}

// The two forms differ on input of no bytes: the text form succeeds with a note, while the JSON
// form returns an error and leaves its value null. EmptyDecompressedContents meets the same
// difference one level down.
TEST(StreamDumpFrame, EmptyInput)
{
    auto text = text_dump({});
    EXPECT_EQ(text.ret, QEL_SUCCESS);
    EXPECT_EQ(text.out, ":empty input\n");
    auto js = json_dump({});
    EXPECT_EQ(js.ret, QEL_ERROR_NOT_ENOUGH_DATA);
    EXPECT_TRUE(js.json.is_null());
}

TEST(StreamDumpFrame, ArmoredBlocksFormOneListing)
{
    bytes one = qel_test::armored(literal_packet(to_bytes("first"), 'b', "a.txt"),
                                  PGP_ARMORED_MESSAGE);
    bytes two = qel_test::armored(marker_packet(), PGP_ARMORED_MESSAGE);
    // The blank line between the blocks must not end the dump or add anything to the listing.
    bytes data = cat({one, to_bytes("\n"), two});

    auto text = text_dump(data);
    ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
    EXPECT_EQ(count_of(text.out, ":armored input\n"), 1u);
    // The banner stands once, at position 0, although two armored blocks follow.
    EXPECT_EQ(text.out.find(":armored input\n"), 0u);
    // Each block's offsets count from its own start.
    EXPECT_EQ(count_of(text.out, ":off 0: packet header"), 2u);
    size_t lit = text.out.find("Literal data packet\n");
    size_t mark = text.out.find("Marker packet\n");
    ASSERT_NE(lit, std::string::npos);
    ASSERT_NE(mark, std::string::npos);
    EXPECT_LT(lit, mark);
    EXPECT_TRUE(contains(text.out, "    filename: a.txt (len 5)\n"));
    EXPECT_TRUE(contains(text.out, "    contents: PGP\n"));

    auto js = json_dump(data);
    ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
    ASSERT_TRUE(js.json.is_array());
    // JSON entries stand for packets and not for blocks: the two blocks are flattened into one
    // array, so the second block's marker is entry 1 and still has offset 0.
    ASSERT_EQ(js.json.size(), 2u);
    EXPECT_EQ(js.json[0]["header"]["tag"], 11);
    EXPECT_EQ(js.json[0]["datalen"], 5);
    EXPECT_EQ(js.json[1]["header"]["tag"], 10);
    EXPECT_EQ(js.json[1]["contents"], "PGP");
    EXPECT_EQ(js.json[1]["header"]["offset"], 0);
}

TEST(StreamDumpFrame, ArmoredBlockWithoutPackets)
{
    // An armored block with no data lines between its header and its checksum-free trailer.
    bytes data = to_bytes("-----BEGIN PGP MESSAGE-----\n\n-----END PGP MESSAGE-----\n");
    auto  text = text_dump(data);
    EXPECT_EQ(text.ret, QEL_SUCCESS) << text.log;
    EXPECT_FALSE(contains(text.out, ":off "));
    auto js = json_dump(data);
    EXPECT_EQ(js.ret, QEL_SUCCESS) << js.log;
    // A block without packets gives an empty array, unlike input of no bytes, which leaves the
    // JSON value null and returns an error.
    EXPECT_EQ(js.json, qel::json::Value::array());
}

TEST(StreamDumpFrame, StreamPacketLimit)
{
    // Of 20 packets the walk shows 17: the one that goes past the limit is still dumped in full,
    // and the stop comes after it.
    bytes data = literals(20);
    auto  text = text_dump(data);
    ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
    EXPECT_EQ(count_of(text.out, "Literal data packet\n"), 17u);
    // The last packet shown is the one with index 16, whose body "data 16" has 7 bytes. The stop
    // note follows it directly, and reaching the limit leaves the result a success.
    EXPECT_TRUE(text.out.ends_with("    data bytes: 7\n:too many OpenPGP stream packets, stopping.\n"));
    EXPECT_TRUE(contains(text.log, "Too many OpenPGP stream packets during the dump."));

    auto js = json_dump(data);
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    ASSERT_EQ(js.json.size(), 17u);
    EXPECT_EQ(js.json[16]["datalen"], 7);

    // Sixteen are no stream of too many.
    auto fine = text_dump(literals(16));
    EXPECT_EQ(count_of(fine.out, "Literal data packet\n"), 16u);
    EXPECT_FALSE(contains(fine.out, ":too many"));
}

TEST(StreamDumpFrame, UnknownTagsAreSkippedAndCounted)
{
    // The two counts stand on either side of the failure limit: 64 unknown packets are tolerated
    // and the 65th stops the walk.
    for (size_t count : {64u, 65u}) {
        SCOPED_TRACE(count);
        bytes data;
        for (size_t i = 0; i < count; i++) {
            // Each packet takes 5 bytes, a two-byte header and a three-byte body, which is why the
            // second one is expected at offset 5. Its header 0xcf03 is 0xc0 with tag 15, then the
            // length 3.
            data = cat(data, new_packet(15, bytes{uint8_t(i), 2, 3}));
        }
        data = cat(data, marker_packet());
        auto text = text_dump(data);
        // Text reports success for both counts, even when the walk was stopped by the 65th packet.
        // The JSON form returns QEL_ERROR_BAD_FORMAT in that case, so the two results can't be
        // checked by one shared expectation.
        EXPECT_EQ(text.ret, QEL_SUCCESS) << text.log;
        EXPECT_EQ(count_of(text.out, "Skipping Unknown pkt: 15\n\n"), count);
        EXPECT_TRUE(contains(text.out, ":off 5: packet header 0xcf03 (tag 15, len 3)\n"
                                       "Skipping Unknown pkt: 15\n\n"));
        // The failure past the limit ends the walk before the marker.
        EXPECT_EQ(contains(text.out, "Marker packet\n"), count == 64);
        EXPECT_EQ(contains(text.log, "too many packet dump errors or unknown packets."),
                  count == 65);

        auto js = json_dump(data);
        if (count == 64) {
            ASSERT_EQ(js.ret, QEL_SUCCESS);
            // The 64 unknown packets each keep an entry, and the marker makes 65. JSON names the
            // tag "reserved2", where the text form prints "Unknown".
            ASSERT_EQ(js.json.size(), 65u);
            EXPECT_EQ(js.json[0]["header"]["tag.str"], "reserved2");
            EXPECT_EQ(js.json[0].size(), 1u); // "header" only
        } else {
            EXPECT_EQ(js.ret, QEL_ERROR_BAD_FORMAT);
        }
    }
}

TEST(StreamDumpFrame, FailedPacketsAreCountedAndTheWalkGoesOn)
{
    // Markers of another body fail one by one; the 65th failure ends the walk with its code.
    for (size_t count : {64u, 65u}) {
        SCOPED_TRACE(count);
        bytes data;
        for (size_t i = 0; i < count; i++) {
            // The tag and length are valid and just the body is wrong, so the failure arises while
            // the packet is handled and not while its header is read. HeaderReadFailureEndsTheWalk
            // covers the other kind, which isn't tolerated.
            data = cat(data, marker_packet("XYZ"));
        }
        data = cat(data, marker_packet());
        auto text = text_dump(data);
        // The count includes the 65th marker: a failing packet still gets its "invalid" line
        // before the walk decides whether to stop.
        EXPECT_EQ(count_of(text.out, "    contents: invalid\n"), count);
        EXPECT_EQ(count_of(text.log, "failed to process packet"), count);
        auto js = json_dump(data);
        if (count == 64) {
            EXPECT_EQ(text.ret, QEL_SUCCESS);
            EXPECT_TRUE(contains(text.out, "    contents: PGP\n"));
            ASSERT_EQ(js.ret, QEL_SUCCESS);
            EXPECT_EQ(js.json[0]["contents"], "invalid");
            // Index 64 is the valid marker behind the 64 bad ones, so the failed packets kept
            // their places in the array.
            EXPECT_EQ(js.json[64]["contents"], "PGP");
        } else {
            // Unlike the run of unknown tags, a run of failed packets makes the text form return
            // the error too.
            EXPECT_EQ(text.ret, QEL_ERROR_BAD_FORMAT);
            EXPECT_FALSE(contains(text.out, "    contents: PGP\n"));
            EXPECT_TRUE(contains(text.log, "too many packet dump errors."));
            EXPECT_EQ(js.ret, QEL_ERROR_BAD_FORMAT);
        }
    }
}

TEST(StreamDumpFrame, PacketLimit)
{
    // Trust packets are cheap and count only as packets.
    bytes data;
    // A tag 12 packet with a one-byte body takes the "unhandled" path, which adds neither to the
    // stream packets nor to the failures. Otherwise one of those lower limits would end the walk
    // before this one.
    bytes trust = new_packet(12, bytes{0});
    for (size_t i = 0; i < qel::DUMP_MAX_PACKETS + 5; i++) {
        // Inserting extends the buffer in place, where cat() would build a new one for each of the
        // many packets.
        data.insert(data.end(), trust.begin(), trust.end());
    }
    auto text = text_dump(data);
    ASSERT_EQ(text.ret, QEL_SUCCESS);
    // Exactly DUMP_MAX_PACKETS are listed and the five extra ones are dropped. This limit lets no
    // packet past it through, in contrast to the stream packet limit, which shows its 17th.
    EXPECT_EQ(count_of(text.out, "Skipping unhandled pkt: 12\n\n"), qel::DUMP_MAX_PACKETS);
    EXPECT_TRUE(text.out.ends_with("\n:too many packets, stopping.\n"));
    EXPECT_TRUE(contains(text.log, "Too many packets during the dump."));
    auto js = json_dump(data);
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    EXPECT_EQ(js.json.size(), qel::DUMP_MAX_PACKETS);
}

// Two compressed packets whose literal data together exceed the budget: the first is read
// whole, the second runs out, and nothing after it is dumped, in binary or armored input.
TEST(StreamDumpFrame, DecompressionBudgetIsOneForTheWholeDump)
{
    // One literal of 150 MiB fits into the budget, but two need 300 MiB and do not. If
    // DUMP_BUDGET_BYTES changes, this size has to stay below it while its double stays above it.
    const uint64_t half = 150u * 1024 * 1024;
    bytes          bomb = compressed_zero_literal(half);
    // The packet is under 1 MiB for 150 MiB of content, so the input size can't be what stops the
    // dump; the budget counts what comes out of decompression.
    ASSERT_LT(bomb.size(), 1024u * 1024);
    bytes binary = cat({bomb, bomb, marker_packet()});
    // Armoring each packet separately sends the dump through its block loop, so the test shows
    // that a new block doesn't start with a fresh budget.
    bytes armored = cat({qel_test::armored(bomb, PGP_ARMORED_MESSAGE),
                         qel_test::armored(bomb, PGP_ARMORED_MESSAGE),
                         qel_test::armored(marker_packet(), PGP_ARMORED_MESSAGE)});
    for (bool armor : {false, true}) {
        SCOPED_TRACE(armor ? "armored" : "binary");
        const bytes &data = armor ? armored : binary;
        auto         text = text_dump(data);
        ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
        EXPECT_EQ(count_of(text.out, "Literal data packet\n"), 2u);
        EXPECT_TRUE(contains(text.out, "data bytes: " + std::to_string(half) + "\n"));
        // The second literal shows what it got before the budget ran out.
        auto   lines = lines_of(text.out);
        size_t last = 0;
        for (auto &line : lines) {
            if (contains(line, "data bytes: ")) {
                // Each match overwrites the one before, so `last` ends up with the count of the
                // second literal. The number starts two characters after the first ": " in the
                // line.
                last = std::stoull(line.substr(line.find(": ") + 2));
            }
        }
        // Less what the layers in between had read ahead.
        EXPECT_GE(last, qel::DUMP_BUDGET_BYTES - half - 2 * PGP_INPUT_CACHE_SIZE);
        EXPECT_LT(last, qel::DUMP_BUDGET_BYTES - half);
        // The nested walk, the enclosing walk and, for armored input, the block loop.
        EXPECT_EQ(count_of(text.out, ":too much decompressed data, stopping.\n"), armor ? 3u : 2u);
        EXPECT_FALSE(contains(text.out, "Marker packet"));
        // The stop note appears in the text at each level on the way out, but the log has the
        // message once.
        EXPECT_EQ(count_of(text.log, "too much decompressed data during the dump, stopping."), 1u);

        auto js = json_dump(data);
        ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
        // Both compressed packets have an entry, the second one with incomplete contents, and the
        // marker behind them has none.
        ASSERT_EQ(js.json.size(), 2u);
        EXPECT_EQ(js.json[0]["contents"][0]["datalen"], half);
        // The literal that failed keeps its header fields but has no "datalen".
        ASSERT_EQ(js.json[1]["contents"].size(), 1u);
        EXPECT_EQ(js.json[1]["contents"][0]["format"], "b");
        EXPECT_FALSE(js.json[1]["contents"][0].contains("datalen"));
    }
}

TEST(StreamDumpFrame, DeepNestingStopsAtTheLayerLimit)
{
    bytes data = literal_packet(to_bytes("deep"));
    for (int i = 0; i < 40; i++) {
        // The literal ends up inside 40 layers that alternate between algorithm 2, used first and
        // so innermost, and algorithm 1. That is 8 more than the 32 the dump opens.
        data = compressed_packet(i % 2 ? 1 : 2, data);
    }
    auto text = text_dump(data);
    ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
    EXPECT_EQ(count_of(text.out, "Compressed data packet\n"), 32u);
    EXPECT_EQ(count_of(text.out, ":too many OpenPGP packet layers, stopping.\n"), 1u);
    // The note is indented by 4 * 32 = 128 spaces: it is written at the level of the 33rd layer,
    // after each of the 32 opened layers has added four.
    EXPECT_TRUE(contains(text.out,
                         "\n" + std::string(4 * 32, ' ') +
                           ":too many OpenPGP packet layers, stopping.\n"));
    // Every walk finds the stream packets of all the layers above the limit on its way back.
    EXPECT_EQ(count_of(text.out, ":too many OpenPGP stream packets, stopping.\n"), 32u);
    EXPECT_FALSE(contains(text.out, "Literal data packet"));
    // Each level's packets stand one level deeper than the compressed packet above them.
    EXPECT_TRUE(contains(text.out, "\n    Decompressed contents:\n    :off 0: packet header"));
    EXPECT_TRUE(contains(text.out, "\n    Compressed data packet\n        compression algorithm: "));

    auto js = json_dump(data);
    ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
    // The pointer steps down one "contents" array per turn. The ASSERT checks come before the
    // indexing because they leave the test on failure, so a missing layer isn't indexed.
    const qel::json::Value *level = &js.json;
    for (int i = 0; i < 32; i++) {
        ASSERT_TRUE(level->is_array());
        ASSERT_EQ(level->size(), 1u);
        ASSERT_EQ((*level)[0]["header"]["tag"], 8);
        level = &(*level)[0]["contents"];
    }
    // The level where the walk stopped is an empty array. The member is present, unlike in
    // EmptyDecompressedContents, where the packet has no "contents" at all.
    EXPECT_EQ(*level, qel::json::Value::array());
}

TEST(StreamDumpFrame, EmptyDecompressedContents)
{
    bytes data = cat(compressed_packet(2, {}), marker_packet());
    auto  text = text_dump(data);
    ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
    // The nested note is indented like a nested packet, and the next header line starts at the
    // left margin again. The indent is thus taken back even when the nested walk finds nothing.
    EXPECT_TRUE(contains(text.out,
                         "Compressed data packet\n"
                         "    compression algorithm: 2 (ZLib)\n"
                         "    Decompressed contents:\n"
                         "    :empty input\n"
                         ":off "));
    EXPECT_TRUE(contains(text.out, "Marker packet\n"));

    auto js = json_dump(data);
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    ASSERT_EQ(js.json.size(), 2u);
    EXPECT_EQ(js.json[0]["algorithm"], 2);
    EXPECT_EQ(js.json[0]["algorithm.str"], "ZLib");
    // Here the JSON form treats empty contents as a failure of the compressed packet, which the
    // log reports. The fields read before it stay, and the walk goes on to the marker with a
    // successful result.
    EXPECT_FALSE(js.json[0].contains("contents"));
    EXPECT_EQ(js.json[1]["contents"], "PGP");
    EXPECT_TRUE(contains(js.log, "failed to process packet"));
}

TEST(StreamDumpFrame, CompressedContentsInBothForms)
{
    // The literal's body has 12 bytes: format, name length, a one-byte name, four bytes of time
    // and five of data. With its two-byte header it takes 14, so the marker is expected at offset
    // 14 of the decompressed data.
    bytes inner = cat(literal_packet(to_bytes("hello"), 't', "n"), marker_packet());
    for (int alg : {0, 1, 2, 3}) {
        SCOPED_TRACE(alg);
        bytes data = compressed_packet(alg, inner);
        auto  text = text_dump(data);
        ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
        EXPECT_TRUE(contains(text.out, "    Literal data packet\n"
                                       "        data format: 't'\n"
                                       "        filename: n (len 1)\n"));
        EXPECT_TRUE(contains(text.out, "        data bytes: 5\n    :off 14: packet header 0xca03"));
        auto js = json_dump(data);
        ASSERT_EQ(js.ret, QEL_SUCCESS);
        ASSERT_EQ(js.json.size(), 1u);
        auto &pkt = js.json[0];
        std::vector<std::string> keys;
        for (auto &item : pkt.items()) {
            keys.push_back(item.key());
        }
        // The comparison is on order as well as names: "header" comes before "algorithm", so the
        // object keeps the order of insertion and does not sort its keys.
        EXPECT_EQ(keys, (std::vector<std::string>{"header", "algorithm", "algorithm.str", "contents"}));
        ASSERT_EQ(pkt["contents"].size(), 2u);
        EXPECT_EQ(pkt["contents"][0]["filename"], "n");
        EXPECT_EQ(pkt["contents"][0]["timestamp"], 0);
        EXPECT_EQ(pkt["contents"][1]["header"]["offset"], 14);
    }
}

TEST(StreamDumpFrame, CleartextSignedInput)
{
    // This header block has 49 bytes. The texts below are built onto it, so their lengths include
    // it.
    const std::string head = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n";
    // No signature marker at all.
    bytes bad = to_bytes(head + "some text\nmore text\n");
    auto  text = text_dump(bad);
    EXPECT_EQ(text.ret, QEL_ERROR_BAD_FORMAT);
    // The banner is already written when the missing signature is noticed, so the failed dump
    // isn't empty.
    EXPECT_EQ(text.out, ":cleartext signed data\n");
    EXPECT_TRUE(contains(text.log, "malformed cleartext signed data"));
    EXPECT_EQ(json_dump(bad).ret, QEL_ERROR_BAD_FORMAT);

    // The signature's armor after texts of many lengths, the marker cut by the end of the first
    // look at the input among them.
    bytes sig = qel_test::armored(marker_packet(), PGP_ARMORED_SIGNATURE);
    for (size_t len : {1u, 4000u, 4064u, 4065u, 4066u, 4094u, 9000u}) {
        SCOPED_TRACE(len);
        std::string body = head;
        // `len` is the length of header and text together. Resizing to less than the header would
        // cut it, so a small value is raised to leave at least one 'x': 1 becomes 50. The
        // signature's armor then starts at offset `len` + 1, after the line break.
        body.resize(len > head.size() ? len : head.size() + 1, 'x');
        bytes data = cat({to_bytes(body), to_bytes("\n"), sig});
        auto  good = text_dump(data);
        ASSERT_EQ(good.ret, QEL_SUCCESS) << good.log;
        // Offsets count from the start of the decoded signature, so the first packet is at 0
        // however long the signed text was.
        EXPECT_TRUE(good.out.starts_with(":cleartext signed data\n:armored input\n:off 0: "));
        EXPECT_TRUE(contains(good.out, "Marker packet\n"));
        auto js = json_dump(data);
        ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
        ASSERT_EQ(js.json.size(), 1u);
        EXPECT_EQ(js.json[0]["header"]["tag"], 10);
    }
}

TEST(StreamDumpFrame, HeaderReadFailureEndsTheWalk)
{
    // A broken header gives no position for the next packet, so the first one ends the walk with
    // its own code. A broken body is merely counted, as FailedPacketsAreCountedAndTheWalkGoesOn
    // shows.
    struct Case {
        bytes        tail;
        qel_result_t ret;
    } cases[] = {
      {{0xC2}, QEL_ERROR_FILE_READ},             // a header cut after its tag
      {{0xC2, 0xFF, 0x00}, QEL_ERROR_FILE_READ}, // a five-byte length cut short
      {{0x8B}, QEL_ERROR_FILE_READ},             // an old-format header without its length
      {{0x00, 0x01}, QEL_ERROR_BAD_FORMAT},      // no packet tag at all
    };
    for (auto &c : cases) {
        bytes data = cat(marker_packet(), c.tail);
        auto  text = text_dump(data);
        EXPECT_EQ(text.ret, c.ret);
        // The packet before the broken header is kept in the text, and no line is written for the
        // header that couldn't be read.
        EXPECT_EQ(text.out,
                  ":off 0: packet header 0xca03 (tag 10, len 3)\n"
                  "Marker packet\n"
                  "    contents: PGP\n");
        EXPECT_EQ(json_dump(data).ret, c.ret);
    }
}

TEST(StreamDumpFrame, HeaderLines)
{
    // Ten digits behind six bytes of literal fields give 16 bytes, so the same body appears as
    // length 0x10 in a one-byte, a five-byte and an old-format header.
    bytes lit = parse_test::literal_body(to_bytes("0123456789"));
    // `line` is the expected first line of the text form and also the source of the raw header
    // bytes that the JSON form is compared with.
    struct Case {
        bytes       data;
        std::string line;
        bool        partial;
        bool        indeterminate;
    } cases[] = {
      {new_packet(11, lit), ":off 0: packet header 0xcb10 (tag 11, len 16)\n", false, false},
      {qel_test::packet(11, lit), ":off 0: packet header 0xcbff00000010 (tag 11, len 16)\n", false,
       false},
      {cat(bytes{0xAC, 0x10}, lit), ":off 0: packet header 0xac10 (tag 11, len 16)\n", false,
       false},
      {parse_test::old_indeterminate(11, lit),
       ":off 0: packet header 0xaf (tag 11, indeterminate len)\n", false, true},
      {parse_test::partial_packet(11, cat(lit, bytes(20, 'y')), {0xE1}),
       ":off 0: packet header 0xcbe1 (tag 11, partial len)\n", true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto text = text_dump(c.data);
        ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
        EXPECT_TRUE(text.out.starts_with(c.line + "Literal data packet\n"));
        auto js = json_dump(c.data);
        ASSERT_EQ(js.ret, QEL_SUCCESS);
        auto &hdr = js.json[0]["header"];
        std::vector<std::string> keys;
        for (auto &item : hdr.items()) {
            keys.push_back(item.key());
        }
        std::vector<std::string> want{"offset", "tag", "tag.str", "raw"};
        // "length" is left out of the JSON when the header doesn't state a total, so a reader has
        // to look at "partial" and "indeterminate" before using it.
        if (!c.partial && !c.indeterminate) {
            want.push_back("length");
            EXPECT_EQ(hdr["length"], 16);
        }
        want.push_back("partial");
        want.push_back("indeterminate");
        EXPECT_EQ(keys, want);
        EXPECT_EQ(hdr["tag.str"], "Literal Data");
        EXPECT_EQ(hdr["partial"], c.partial);
        EXPECT_EQ(hdr["indeterminate"], c.indeterminate);
        // The text ":off 0: packet header " is 22 characters long, so the cut runs from "0x" to
        // the next space: "0xcb10" in the first case. JSON has the same digits without the prefix.
        // This works because the packets here have the one-digit offset 0.
        EXPECT_EQ("0x" + hdr["raw"].get<std::string>(),
                  c.line.substr(22, c.line.find(' ', 22) - 22));
    }
}

TEST(StreamDumpFrame, RawContents)
{
    // A 5000-byte body shows its first 1024 bytes (text) or 2048 bytes (JSON).
    bytes big = new_packet(11, parse_test::literal_body(qel_test::pseudo_random(4994, 5)));
    auto  text = text_dump(big, {.packets = true});
    ASSERT_EQ(text.ret, QEL_SUCCESS);
    EXPECT_TRUE(text.out.starts_with(":off 0: packet header 0xcbd2c8 (tag 11, len 5000)\n"
                                     ":off 3: packet contents (first 1024 bytes)\n"
                                     "    00000 | 62 00 00 00 00 00 "));
    auto lines = lines_of(text.out);
    size_t dump_lines = 0;
    for (auto &line : lines) {
        // Counts the rows of the hex dump by their zero-led offset and their separator; the
        // literal's own indented lines begin with a letter. At 16 bytes a row, 1024 bytes give 64
        // rows, the last at offset 1008.
        dump_lines += line.starts_with("    0") && contains(line, " | ");
    }
    EXPECT_EQ(dump_lines, 64u);
    EXPECT_TRUE(contains(text.out, "\n    01008 | "));
    EXPECT_FALSE(contains(text.out, "\n    01024 | "));
    EXPECT_TRUE(contains(text.out, "\n\nLiteral data packet\n"));

    auto js = json_dump(big, {.packets = true});
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    std::vector<std::string> keys;
    for (auto &item : js.json[0].items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys[1], "raw");
    std::string raw = js.json[0]["raw"];
    // Two hex digits stand for each byte, so the JSON limit of 2048 bytes gives 4096 characters.
    ASSERT_EQ(raw.size(), 2 * 2048u);
    EXPECT_EQ(raw.substr(0, 12), "620000000000");

    // A small body is shown whole; an empty one shows what follows it.
    bytes small = cat(new_packet(10, to_bytes("PGP")), new_packet(12, {}));
    text = text_dump(small, {.packets = true});
    ASSERT_EQ(text.ret, QEL_SUCCESS);
    // A row reserves three characters for each of 16 bytes, 48 in total. "50 47 50 " uses 9, which
    // leaves 39 spaces, and the character column is filled from 3 to 16 with 13 more.
    EXPECT_EQ(text.out,
              ":off 0: packet header 0xca03 (tag 10, len 3)\n"
              ":off 2: packet contents (3 bytes)\n"
              "    00000 | 50 47 50 " + std::string(39, ' ') + " | PGP" + std::string(13, ' ') + "\n"
              "\n"
              "Marker packet\n"
              "    contents: PGP\n"
              ":off 5: packet header 0xcc00 (tag 12, len 0)\n"
              ":off 7: packet contents (first 0 bytes)\n"
              "\n"
              "Skipping unhandled pkt: 12\n"
              "\n");
    js = json_dump(small, {.packets = true});
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    EXPECT_EQ(js.json[0]["raw"], "504750");
    EXPECT_EQ(js.json[1]["raw"], "");
}

TEST(StreamDumpFrame, EncryptedPackets)
{
    // The offsets expected below follow from the sizes: 2 + 40 = 42, then 42 + 2 + 41 = 85, then
    // 85 + 3 + 5019 = 5107. An encrypted packet that isn't skipped to its end would shift the ones
    // after it.
    bytes data = cat({new_packet(9, bytes(40, 1)), new_packet(18, cat(bytes{1}, bytes(40, 2))),
                      aead_packet(5000), new_packet(19, bytes(20, 3))});
    auto  text = text_dump(data);
    ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
    EXPECT_EQ(text.out,
              ":off 0: packet header 0xc928 (tag 9, len 40)\n"
              "Symmetrically-encrypted data packet\n\n"
              ":off 42: packet header 0xd229 (tag 18, len 41)\n"
              "Symmetrically-encrypted integrity protected data packet\n\n"
              ":off 85: packet header 0xd4d2db (tag 20, len 5019)\n"
              "AEAD-encrypted data packet\n"
              "    version: 1\n"
              "    symmetric algorithm: 9 (AES-256)\n"
              "    aead algorithm: 2 (OCB)\n"
              "    chunk size: 6\n"
              "    initialization vector: 0xa0a1a2a3a4a5a6a7a8a9aaabacadae (15 bytes)\n"
              ":off 5107: packet header 0xd314 (tag 19, len 20)\n"
              "Skipping unhandled pkt: 19\n\n");

    auto js = json_dump(data);
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    ASSERT_EQ(js.json.size(), 4u);
    // Tags 9 and 18 add nothing beyond "header" to the JSON, since their contents are not
    // decrypted.
    EXPECT_EQ(js.json[0].size(), 1u);
    EXPECT_EQ(js.json[1].size(), 1u);
    // This is a copy, so erasing "header" leaves the listing itself untouched. What remains can
    // then be compared as one string, which also fixes the order of the keys.
    qel::json::Value aead = js.json[2];
    aead.erase("header");
    EXPECT_EQ(aead.dump(), R"({"version":1,"algorithm":9,"algorithm.str":"AES-256",)"
                           R"("aead algorithm":2,"aead algorithm.str":"OCB","chunk size":6,)"
                           R"("aead iv":"a0a1a2a3a4a5a6a7a8a9aaabacadae"})");
    EXPECT_EQ(js.json[3]["header"]["offset"], 5107);

    // A header cut short, or of an unknown AEAD algorithm, fails the packet alone.
    for (bytes body : {bytes{1, 9, 2, 6, 0xa0}, bytes(30, 7)}) {
        bytes bad = cat(new_packet(20, body), marker_packet());
        text = text_dump(bad);
        EXPECT_EQ(text.ret, QEL_SUCCESS);
        EXPECT_TRUE(contains(text.out, "AEAD-encrypted data packet\nERROR: failed to read AEAD header\n"
                                       ":off "));
        EXPECT_TRUE(contains(text.out, "Marker packet\n"));
        js = json_dump(bad);
        ASSERT_EQ(js.ret, QEL_SUCCESS);
        EXPECT_EQ(js.json[0].size(), 1u);
        EXPECT_EQ(js.json[1]["contents"], "PGP");
    }
}

TEST(StreamDumpFrame, LiteralTextIsMadeHarmless)
{
    // A file name with terminal controls and bytes that are no UTF-8.
    std::string name = "a\x1b[2Jb\\\xff\xc3\xa9\n";
    bytes       data = literal_packet(bytes(100000, 'z'), 'u', name, 1000);
    auto        text = text_dump(data);
    ASSERT_EQ(text.ret, QEL_SUCCESS);
    // Text output escapes control characters and also the backslash, so a name that spells out
    // "\x1b" can't be mistaken for an escaped control byte. Bytes from 0x80 up pass through
    // unchanged, valid UTF-8 or not.
    EXPECT_TRUE(contains(text.out, "    filename: a\\x1b[2Jb\\x5c\xff\xc3\xa9\\x0a (len 11)\n"));
    EXPECT_TRUE(contains(text.out, "    data format: 'u'\n"));
    EXPECT_TRUE(contains(text.out, "    data bytes: 100000\n"));
    auto js = json_dump(data);
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    // The JSON value repairs the encoding instead: 0xff becomes U+FFFD, the bytes 0xef 0xbf 0xbd.
    // The control characters and the backslash stay as they are in the value.
    EXPECT_EQ(js.json[0]["filename"], "a\x1b[2Jb\\\xef\xbf\xbd\xc3\xa9\n");
    EXPECT_EQ(js.json[0]["timestamp"], 1000);
    EXPECT_EQ(js.json[0]["datalen"], 100000);
    // Printing is the step where a string that isn't valid UTF-8 could still cause trouble, so the
    // repaired name has to get through it without an exception.
    EXPECT_NO_THROW(qel::json::dump_pretty(js.json));

    // A format octet that is a control character, or no UTF-8.
    text = text_dump(literal_packet(to_bytes("x"), 0x1b));
    EXPECT_TRUE(contains(text.out, "    data format: '\\x1b'\n"));
    js = json_dump(literal_packet(to_bytes("x"), 0xfe));
    ASSERT_EQ(js.ret, QEL_SUCCESS);
    EXPECT_EQ(js.json[0]["format"], "\xef\xbf\xbd");
}

TEST(StreamDumpFrame, LiteralCutShort)
{
    // The body claims more than there is: the count shows what was read before the failure.
    bytes data = literal_packet(bytes(100000, 'q'));
    // Removes the last 400 bytes but leaves the header's length as it was, so 99600 data bytes
    // remain of the 100000 announced.
    data.resize(data.size() - 400);
    auto text = text_dump(data);
    EXPECT_EQ(text.ret, QEL_SUCCESS);
    auto   lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), 6u) << text.out;
    ASSERT_TRUE(lines[5].starts_with("    data bytes: ")) << text.out;
    // The number begins at column 16, after four spaces and "data bytes: ". The bounds leave open
    // how much the failing read holds back: the count has to be above 0 and below the 99600 bytes
    // that were there.
    size_t count = std::stoull(lines[5].substr(16));
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, 100000u - 400);
    EXPECT_TRUE(contains(text.log, "failed to process packet"));
    auto js = json_dump(data);
    EXPECT_EQ(js.ret, QEL_SUCCESS);
    EXPECT_EQ(js.json[0]["format"], "b");
    // The missing "datalen" is how the JSON form shows that the literal wasn't read to its end,
    // since the result is still a success.
    EXPECT_FALSE(js.json[0].contains("datalen"));
}

TEST(StreamDumpFrame, IndentingDestination)
{
    qel::MemoryDest out;
    pgp_dest_t      outer;
    ASSERT_TRUE(qel::init_indent_dest(outer, &out.dst()));
    pgp_dest_t inner;
    // The inner destination writes into the outer one, so their indents add up: with both raised
    // once, "e" and "f" get 4 + 4 = 8 spaces.
    ASSERT_TRUE(qel::init_indent_dest(inner, &outer));
    dst_printf(&outer, "a\n");
    qel::indent_dest_increase(outer);
    dst_write(&outer, "b", 1);
    // "c" continues the line begun by the write before it and gets no indent, which gives "
    // bc". The destination has to remember between writes whether it is at the start of a line.
    dst_write(&outer, "c\nd", 3);
    // An empty write in the middle of a line must neither print an indent nor change that state.
    dst_write(&outer, "", 0);
    // The first line feed ends the "d" line. The second makes an empty line, which gets its four
    // spaces too.
    dst_write(&outer, "\n\n", 2);
    qel::indent_dest_increase(inner);
    dst_printf(&inner, "e\nf\n");
    qel::indent_dest_decrease(inner);
    // A decrease at level 0 has no effect. The "g" line proves it: it keeps the outer indent of
    // four spaces.
    qel::indent_dest_decrease(inner); // at 0 already
    dst_printf(&inner, "g\n");
    qel::indent_dest_decrease(outer);
    dst_printf(&outer, "h\n");
    // The inner destination is closed first because it writes through the outer one. Neither close
    // adds to the text.
    dst_close(&inner, false);
    dst_close(&outer, false);
    bytes got = out.to_vector();
    EXPECT_EQ(std::string(got.begin(), got.end()),
              "a\n    bc\n    d\n    \n        e\n        f\n    g\nh\n");
}

TEST(StreamDumpFrame, NameTables)
{
    // The cases include ids without a name of their own: 21 lies past the last packet tag, and 13
    // is a gap before hash 14. Both give "Unknown", so a caller gets a printable string for them
    // too.
    struct Case {
        const id_str_pair *map;
        int                id;
        const char *       name;
    } cases[] = {
      {qel::dump::packet_tag_map, 20, "AEAD Encrypted Data Packet"},
      {qel::dump::packet_tag_map, 21, "Unknown"},
      {qel::dump::pubkey_alg_map, 35, "ML-KEM-768 + X25519"},
      {qel::dump::hash_alg_map, 14, "SHA3-512"},
      {qel::dump::hash_alg_map, 13, "Unknown"},
      {qel::dump::symm_alg_map, 105, "SM4"},
      {qel::dump::sig_type_map, 80, "Third-Party Confirmation signature"},
      {qel::dump::sig_subpkt_type_map, 28, "signer's user ID"},
      {qel::dump::revoc_reason_map, 32, "No longer valid"},
      {qel::dump::key_type_map, 14, "Public subkey"},
      {qel::dump::z_alg_map, 3, "BZip2"},
      {qel::dump::aead_alg_map, 0, "None"},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(qel::dump_name(c.map, c.id), c.name);
    }
}

} // namespace
