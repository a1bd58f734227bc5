// The message reader frame: what it takes for a message, how deep it stacks, markers, the two
// kinds of verification, the destination's failures and the pieces it is fed in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "packets/stream-armor.h"
#include "packets/stream-parse.h"
#include "packets/stream_parse_signer.h"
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

// Wraps from the inside out: each round makes the whole message so far the body of a new
// compressed packet, so the last one added is the outermost. Depth 0 gives inner back unchanged,
// and with a literal packet as inner the message has depth + 1 packets inside one another.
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
    // The log field is a piece of text to be found anywhere in the captured log, not the whole
    // log, so a row still passes when the reader logs more than that.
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
    // In the last row the inner data starts with 'x', which is 120 or 0x78. A packet header needs
    // bit 7 set, so the 120 in the diagnostic is the raw byte and not a packet type.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto rep = read_message(c.input);
        EXPECT_EQ(rep.ret, c.ret);
        EXPECT_TRUE(contains(rep.log, c.log)) << rep.log;
        // Stronger than empty output: the destination provider must not even have been called, so
        // a caller would not have created an output for input that is refused.
        EXPECT_FALSE(rep.dest_asked);
        EXPECT_TRUE(rep.out.empty());
    }
}

TEST(StreamParseFrame, LiteralOnlyMessageReachesTheDestinationWithItsHeader)
{
    bytes data = qel_test::pseudo_random(70000, 1);
    // The four bytes of the timestamp all differ, so a mistake in byte order would show in the
    // check below.
    auto  rep = read_message(literal_packet(data, 't', "name.txt", 0x01020304));
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, data);
    EXPECT_FALSE(rep.dest_discarded);
    // An assertion rather than an expectation, because the lines below dereference the header.
    ASSERT_TRUE(rep.literal_hdr);
    EXPECT_EQ(rep.literal_hdr->format, 't');
    // The string is built from the stored length and not up to a terminator, so a wrong fname_len
    // fails here as well.
    EXPECT_EQ(std::string(rep.literal_hdr->fname, rep.literal_hdr->fname_len), "name.txt");
    EXPECT_EQ(rep.literal_hdr->timestamp, 0x01020304u);
    // With neither a signature nor encryption in the message, both callbacks have to stay silent
    // instead of reporting empty lists.
    EXPECT_EQ(rep.signatures_calls, 0);
    EXPECT_EQ(rep.recipients_calls, 0);
}

TEST(StreamParseFrame, MarkersAreSkippedAndOneInsideCompressedDataIsWarnedAbout)
{
    bytes data = to_bytes("after the marker\n");
    auto  front = read_message(cat(marker_packet(), literal_packet(data)));
    ASSERT_EQ(front.ret, QEL_SUCCESS) << front.log;
    EXPECT_EQ(front.out, data);
    // The warning belongs to nesting alone: the same marker at the top level is passed over
    // without it, while inside the compressed packet below it is logged and the read still
    // succeeds.
    EXPECT_FALSE(contains(front.log, "marker packet wrapped"));

    auto inside = read_message(compressed_packet(1, cat(marker_packet(), literal_packet(data))));
    ASSERT_EQ(inside.ret, QEL_SUCCESS) << inside.log;
    EXPECT_EQ(inside.out, data);
    EXPECT_TRUE(contains(inside.log, "Warning: marker packet wrapped in pgp stream.")) << inside.log;
}

TEST(StreamParseFrame, ThirtyTwoLayersOfOneSequenceAreTheMostAndArmorDoesNotCount)
{
    // The literal packet takes a layer too. 31 compressed packets and the literal make 32, which
    // passes; 32 compressed packets and the literal make 33, which is refused.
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
        // Armor goes around the finished nest, so the armored case of depth 31 has 33 wrappings in
        // all and must still pass.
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
    // Supplying detached_data turns the read into a detached verification, while the message below
    // carries its own literal data. The two contradict each other, which is reported as a bad
    // state and not as bad format.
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
    // Unlike input that is no message, this read gets as far as asking for a destination; it is
    // the provider's refusal that ends it, and it is reported as a write error.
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
    // The output must be exactly the first 40000 bytes: nothing lost before the failure, and
    // nothing written after it.
    EXPECT_EQ(rep.out, bytes(data.begin(), data.begin() + 40000));
}

// A destination that caches reports its failure only when its cache is handed on: after the
// last piece, which must not pass for success.
TEST(StreamParseFrame, WriteFailureOfACachingDestinationAtTheEndFailsTheRead)
{
    // The limit is one byte short of the data, so only the very end of the output can fail. For
    // 1000 bytes that means byte 1000 alone is refused, at a point where all the input has already
    // been read.
    for (size_t len : {size_t(1000), size_t(40000)}) {
        SCOPED_TRACE(len);
        bytes       data = qel_test::pseudo_random(len, 8);
        ReadOptions opts;
        opts.cached_dest = true;
        opts.fail_dest_after = len - 1;
        auto rep = read_message(literal_packet(data), opts);
        EXPECT_EQ(rep.ret, QEL_ERROR_FILE_WRITE);
        EXPECT_TRUE(contains(rep.log, "failed to output data")) << rep.log;
        EXPECT_TRUE(rep.dest_discarded);
    }
}

// Callers' tables with pieces missing, straight through the entry.
qel_result_t
run_with(pgp_parse_handler_t &handler, const bytes &msg, std::string *log = nullptr)
{
    // The result starts as an error, so it cannot pass for success unless the parser really ran
    // and set it. The call is made inside the log capture, and the text is dropped when the caller
    // gave no place for it.
    qel::MemorySource src(msg);
    qel_result_t      ret = QEL_ERROR_UNKNOWN;
    std::string       text = qel_test::logged([&] { ret = process_pgp_source(&handler, src.src()); });
    if (log) {
        *log = text;
    }
    return ret;
}

TEST(StreamParseFrame, IncompleteCallerTablesFailWithoutCrashing)
{
    bytes msg = literal_packet(to_bytes("data"));
    // A provider that says yes and gives no destination.
    pgp_parse_handler_t no_dst{};
    // The provider leaves the destination pointer untouched, so its return value of true is not
    // enough for the reader: the pointer has to be checked as well.
    no_dst.dest_provider = [](pgp_parse_handler_t *, pgp_dest_t **, bool *,
                              const pgp_literal_hdr_t *) { return true; };
    EXPECT_EQ(run_with(no_dst, msg), QEL_ERROR_FILE_WRITE);

    // No destination provider at all.
    pgp_parse_handler_t none{};
    EXPECT_EQ(run_with(none, msg), QEL_ERROR_FILE_WRITE);

    // No table at all.
    qel::MemorySource src(msg);
    // Called directly because run_with takes the table by reference and so cannot pass a null one.
    EXPECT_EQ(process_pgp_source(nullptr, src.src()), QEL_ERROR_NULL_POINTER);

    // No operation context: not a detached verification, so the data is written.
    qel::MemoryDest     sink;
    pgp_parse_handler_t no_ctx{};
    no_ctx.param = &sink;
    // The lambda captures nothing and finds the sink through param. The sink is a local of the
    // test and is read after the run.
    no_ctx.dest_provider = [](pgp_parse_handler_t *h, pgp_dest_t **dst, bool *closedst,
                              const pgp_literal_hdr_t *) {
        *dst = &static_cast<qel::MemoryDest *>(h->param)->dst();
        *closedst = false;
        return true;
    };
    ASSERT_EQ(run_with(no_ctx, msg), QEL_SUCCESS);
    EXPECT_EQ(sink.to_vector(), to_bytes("data"));
}

// Every piece size reaches the same output: boundaries of the pump, of the read caches and of
// partial parts fall anywhere.
TEST(StreamParseFrame, InputInPiecesOfEverySizeGivesTheSameOutput)
{
    bytes data = qel_test::pseudo_random(100000, 3);
    // The streamed entries are split into partial parts. The zlib one is split twice, in the
    // compressed packet and again in the literal packet inside it, so the two sets of boundaries
    // fall independently of each other.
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
        // Pieces of 1 and 7 bytes cut through headers and length fields. 32767 and 32769 miss
        // 32768 by one, so their boundaries drift a byte further from its multiples with each
        // piece, while 32768 stays on them.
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

namespace {

using parse_test::SignerSuite;

// Adds nothing of its own; it gives these tests their suite name. The helpers used unqualified
// below, such as sign, opts, packets and encrypt_sign, and the members sec_ and provider_ come
// from the base.
class StreamParseSigned : public SignerSuite {
};

TEST_F(StreamParseSigned, SignedOnlyMessageGivesItsDataThenOneSignatureReport)
{
    bytes data = qel_test::pseudo_random(50000, 4);
    auto  rep = read_message(sign(data), opts());
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, data);
    EXPECT_FALSE(rep.dest_discarded);
    ASSERT_TRUE(rep.literal_hdr);
    EXPECT_EQ(std::string(rep.literal_hdr->fname), "signed.txt");
    EXPECT_EQ(rep.signatures_calls, 1);
    // Holds how much output had arrived when the signatures were reported. Being equal to the full
    // size, it shows that the report came after the last byte of data.
    EXPECT_EQ(rep.out_at_signatures, data.size());
    ASSERT_EQ(rep.sigs.size(), 1u);
    EXPECT_TRUE(rep.sigs[0].valid);
}

TEST_F(StreamParseSigned, DetachedSignatureIsVerifiedOverTheCallersDataAndAskedForNoDestination)
{
    bytes       data = qel_test::pseudo_random(70000, 5);
    bytes       sig = sign(data, Mode::detached);
    ReadOptions o = opts();
    o.detached_data = data;
    auto rep = read_message(sig, o);
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    // The caller already has the signed data, so there is nothing to output and no destination is
    // requested.
    EXPECT_FALSE(rep.dest_asked);
    ASSERT_EQ(rep.sigs.size(), 1u);
    EXPECT_TRUE(rep.sigs[0].valid);

    // Armored, the same.
    rep = read_message(qel_test::armored(sig, PGP_ARMORED_SIGNATURE), o);
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    ASSERT_EQ(rep.sigs.size(), 1u);
    EXPECT_TRUE(rep.sigs[0].valid);

    // Other data: the same walk, and the signature fails.
    o.detached_data = qel_test::pseudo_random(70000, 6);
    // The data has the same length but another seed, so only its content differs. The signature
    // must still be reported, marked as not valid, and not left out of the list.
    rep = read_message(sig, o);
    EXPECT_NE(rep.ret, QEL_SUCCESS);
    ASSERT_EQ(rep.sigs.size(), 1u);
    EXPECT_FALSE(rep.sigs[0].valid);
}

TEST_F(StreamParseSigned, DetachedSignatureGivenToAnAttachedVerificationIsRefusedBeforeAnyData)
{
    auto rep = read_message(sign(to_bytes("data"), Mode::detached), opts());
    EXPECT_EQ(rep.ret, QEL_ERROR_BAD_STATE);
    EXPECT_TRUE(contains(rep.log, "Unexpected detached signature input.")) << rep.log;
    EXPECT_FALSE(rep.dest_asked);
    // The signature is refused before it is checked: no report is made, not even one of an invalid
    // signature.
    EXPECT_EQ(rep.signatures_calls, 0);
}

TEST_F(StreamParseSigned, DetachedVerificationWithoutTheSignedDataFails)
{
    bytes     sig = sign(to_bytes("data"), Mode::detached);
    // The context is filled in by hand so that detached is set while no signed data is supplied.
    // Two ways of lacking it must end alike: first the table has no src_provider, then it has one
    // that returns false.
    qel_ctx_t ctx;
    ctx.ctx = sec_;
    ctx.detached = true;
    pgp_parse_handler_t handler{};
    handler.key_provider = provider_;
    handler.ctx = &ctx;
    std::string log;
    EXPECT_EQ(run_with(handler, sig, &log), QEL_ERROR_FILE_READ);
    EXPECT_TRUE(contains(log, "no data source for detached signature verification")) << log;

    handler.src_provider = [](pgp_parse_handler_t *, pgp_source_t *) { return false; };
    EXPECT_EQ(run_with(handler, sig, &log), QEL_ERROR_FILE_READ);
    EXPECT_TRUE(contains(log, "no data source for detached signature verification")) << log;
}

TEST_F(StreamParseSigned, CleartextSignedTextGetsANullLiteralHeader)
{
    bytes text = to_bytes("first line\nsecond line\n");
    auto  rep = read_message(sign(text, Mode::cleartext), opts());
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_TRUE(rep.dest_asked);
    // Cleartext signed text contains no literal packet, so there is no header to hand over, yet
    // the destination is still requested and receives the text.
    EXPECT_FALSE(rep.literal_hdr);
    // The line ending in front of the signature block is delivered too.
    EXPECT_EQ(rep.out, cat(text, to_bytes("\r\n")));
    ASSERT_EQ(rep.sigs.size(), 1u);
    EXPECT_TRUE(rep.sigs[0].valid);
}

// One signed message inside another, each signature over the same data: the inner layer reads
// the signature right after the data and checks it over the data (the outer layer gets none).
TEST_F(StreamParseSigned, NestedSignedLayerReadsTheSignatureAfterTheData)
{
    bytes data = qel_test::pseudo_random(40000, 9);
    // The two messages sign the same data with different hashes, so the hash in a report tells
    // which of the two signatures was checked.
    auto  inner = packets(sign(data, Mode::attached, PGP_HASH_SHA256));
    auto  outer = packets(sign(data, Mode::attached, PGP_HASH_SHA512));
    ASSERT_EQ(inner.size(), 3u);
    ASSERT_EQ(outer.size(), 3u);
    // The packets nest like brackets: outer one-pass, inner one-pass, the data, inner signature,
    // outer signature. The signature right after the data therefore belongs to the inner layer,
    // and the SHA-256 checked below is its mark.
    bytes msg = cat({qel_test::new_packet(4, outer[0].body), qel_test::new_packet(4, inner[0].body),
                     qel_test::packet(11, inner[1].body), qel_test::new_packet(2, inner[2].body),
                     qel_test::new_packet(2, outer[2].body)});
    auto  rep = read_message(msg, opts());
    EXPECT_EQ(rep.out, data);
    // The overall result is not asserted, since only the first report, that of the inner layer, is
    // under test here.
    ASSERT_GE(rep.sig_calls.size(), 1u) << rep.log;
    ASSERT_EQ(rep.sig_calls[0].size(), 1u);
    EXPECT_EQ(rep.sig_calls[0][0].halg, PGP_HASH_SHA256);
    EXPECT_TRUE(rep.sig_calls[0][0].valid) << rep.log;
    EXPECT_FALSE(contains(rep.log, "doesn't match one-pass")) << rep.log;
}

// Inside encryption, signatures that run past the layers' read-ahead: the encrypted layer is
// finished only after the signed layer has read them, so its integrity check saw all its data.
TEST_F(StreamParseSigned, EncryptedLayerIsFinishedAfterTheSignaturesInsideIt)
{
    bytes data = qel_test::pseudo_random(1000, 10);
    // With 1500 signatures behind just 1000 bytes of data, most of the encrypted content comes
    // after the literal packet. Finishing the encrypted layer as soon as the data ends would leave
    // it unread.
    bytes msg = encrypt_sign(data, 1500, "password");
    auto  o = opts();
    o.passwords = {"password"};
    auto rep = read_message(msg, o);
    // The log is cut to 2000 characters because 1500 signatures could make a failure message
    // unreadably long.
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log.substr(0, 2000);
    EXPECT_EQ(rep.out, data);
    // Compared as an optional, so a value that was never set fails the test just as false does.
    EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
    ASSERT_EQ(rep.sigs.size(), 1500u);
    for (const auto &sig : rep.sigs) {
        EXPECT_TRUE(sig.valid);
    }
}

// The signatures outside the encrypted packet: the encrypted layer is read to its end before the
// signed layer reads on after it.
TEST_F(StreamParseSigned, SignatureAfterAnEncryptedPacketIsVerified)
{
    // 32748 bytes bring the end of the encrypted content, with its headers, close to 32768. The
    // other two lengths lie well below and well above that.
    for (size_t len : {size_t(100), size_t(32768 - 20), size_t(100000)}) {
        SCOPED_TRACE(len);
        bytes data = qel_test::pseudo_random(len, 13);
        auto  sig = packets(sign(data));
        auto  enc = packets(encrypt_sign(data, 0, "password"));
        ASSERT_EQ(sig.size(), 3u);
        ASSERT_EQ(enc.size(), 2u);
        // The encrypted packet, with its session key packet in front, takes the place of the
        // literal packet of the signed message. The signature still matches because the literal
        // packet inside the encryption carries the same data.
        bytes msg = cat({qel_test::new_packet(4, sig[0].body), qel_test::new_packet(3, enc[0].body),
                         qel_test::packet(18, enc[1].body), qel_test::new_packet(2, sig[2].body)});
        auto  o = opts();
        o.passwords = {"password"};
        auto rep = read_message(msg, o);
        EXPECT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, data);
        EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
        ASSERT_EQ(rep.sigs.size(), 1u);
        EXPECT_TRUE(rep.sigs[0].valid) << rep.log;
    }
}

TEST_F(StreamParseSigned, DestinationFailingHalfWayLeavesTheSignaturesUnfinished)
{
    bytes       data = qel_test::pseudo_random(100000, 7);
    ReadOptions o = opts();
    o.fail_dest_after = 50000;
    auto rep = read_message(sign(data), o);
    EXPECT_EQ(rep.ret, QEL_ERROR_FILE_WRITE);
    EXPECT_TRUE(contains(rep.log, "failed to output data")) << rep.log;
    // The signed data was never read to its end, so no verdict may be given: the callback is not
    // called at all, rather than called with invalid signatures.
    EXPECT_EQ(rep.signatures_calls, 0);
    EXPECT_TRUE(rep.dest_discarded);
    EXPECT_EQ(rep.out.size(), 50000u);
}

} // namespace
