// The packet head of the reading layers and its bounding layer: partial-length bodies joined,
// definite-length bodies stopped at their packet's end, and bodies cut short refused.
#include <gtest/gtest.h>

#include <string>

#include "packets/stream-packet.h"
#include "packets/stream-parse.h"
#include "packets/stream_parse_util.h"
#include "support/log_capture.h"
#include "support/read_messages.h"

namespace {

using parse_test::literal_body;
using parse_test::partial_packet;
using qel_test::bytes;
using qel_test::cat;
using qel_test::contains;
using read_test::read_message;

// What init_packet_params leaves readable of the first packet of `input`, and the bytes that
// stay in the source under it.
struct Bounded {
    qel_result_t ret = QEL_ERROR_UNKNOWN;
    bool         read_ok = false;
    bytes        body;
    bytes        after;
    std::string  log;
};

Bounded
read_bounded(const bytes &input)
{
    Bounded           res;
    qel::MemorySource src(input);
    res.log = qel_test::logged([&] {
        pgp_source_packet_param_t param;
        param.readsrc = &src.src();
        res.ret = init_packet_params(&param);
        if (res.ret) {
            return;
        }
        uint8_t buf[1000];
        size_t  got = 0;
        while ((res.read_ok = param.readsrc->read(buf, sizeof(buf), &got)) && got) {
            res.body.insert(res.body.end(), buf, buf + got);
        }
        close_packet_params(&param);
        EXPECT_EQ(param.readsrc, &src.src());
        while (src.src().read(buf, sizeof(buf), &got) && got) {
            res.after.insert(res.after.end(), buf, buf + got);
        }
    });
    return res;
}

TEST(StreamParsePartial, BodiesEndAtTheirPacketsEndWhateverTheirFraming)
{
    bytes body = qel_test::pseudo_random(3000, 1);
    bytes next = qel_test::new_packet(2, bytes(20, 7));
    struct Case {
        const char *name;
        bytes       packet;
        bool        bounded; // the bytes after it stay in the source
    } cases[] = {
      {"one-octet length", qel_test::new_packet(11, bytes(body.begin(), body.begin() + 100)), true},
      {"two-octet length", qel_test::new_packet(11, body), true},
      {"five-octet length", qel_test::packet(11, body), true},
      {"old format, two-octet length",
       cat(bytes{0xAD, 0x0B, 0xB8}, body), true},
      {"partial parts of 512, 1024, then the rest", partial_packet(11, body, {0xE9, 0xEA}), true},
      {"partial parts and a final part of 0", partial_packet(11, bytes(body.begin(), body.begin() + 1024), {0xE9, 0xE9}), true},
      // Runs to the end of the data: what follows is its body too.
      {"old format, indeterminate", parse_test::old_indeterminate(11, body), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto res = read_bounded(cat(c.packet, next));
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        EXPECT_TRUE(res.read_ok) << res.log;
        bytes expect = qel_test::read_packets(c.packet, qel_test::Framing::any).at(0).body;
        if (c.bounded) {
            EXPECT_EQ(res.body, expect);
            EXPECT_EQ(res.after, next);
        } else {
            EXPECT_EQ(res.body, cat(expect, next));
            EXPECT_TRUE(res.after.empty());
        }
        EXPECT_FALSE(contains(res.log, "first part")) << res.log;
    }
}

TEST(StreamParsePartial, FirstPartShorterThanAllowedIsWarnedAboutAndRead)
{
    bytes body = qel_test::pseudo_random(700, 2);
    auto  res = read_bounded(partial_packet(11, body, {0xE8}));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_TRUE(res.read_ok);
    EXPECT_EQ(res.body, body);
    EXPECT_TRUE(contains(res.log, "first part of partial length packet sequence has size 256 and "
                                  "that's less than allowed by the protocol"))
      << res.log;

    // Through the whole reader: one warning, the data unchanged.
    bytes data = qel_test::pseudo_random(600, 3);
    auto  rep = read_message(partial_packet(11, literal_body(data), {0xE8}));
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, data);
    EXPECT_TRUE(contains(rep.log, "has size 256")) << rep.log;
}

TEST(StreamParsePartial, PartOfLengthZeroAfterAPartialPartEndsTheBody)
{
    bytes data = qel_test::pseudo_random(1024 - 6, 4);
    // 512 + 512 bytes of body, then a final part of 0 bytes.
    bytes msg = partial_packet(11, literal_body(data), {0xE9, 0xE9});
    ASSERT_EQ(msg[msg.size() - 1], 0);
    auto rep = read_message(msg);
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, data);
}

// A body that stops early is broken: the read fails and the data already written is discarded.
// The cuts lie beyond the first read-ahead of the literal header, so they show while the data is
// pumped.
TEST(StreamParsePartial, BodyCutShortFailsTheRead)
{
    bytes data = qel_test::pseudo_random(200000, 5);
    // Three parts of 64 KiB, then a final part of 3398 bytes.
    bytes        streamed = partial_packet(11, literal_body(data), {0xF0, 0xF0, 0xF0});
    const size_t partials = 1 + 3 * (1 + 65536);
    bytes        fixed = qel_test::packet(11, literal_body(data));
    auto         head = [](const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + n); };
    struct Case {
        const char *name;
        bytes       msg;
        const char *log;
    } cases[] = {
      {"inside the first part", head(streamed, 50000), "unexpected eof"},
      {"inside a later part", head(streamed, 1 + 65537 + 30000), "unexpected eof"},
      {"before the final part", head(streamed, partials), "wrong eof"},
      {"inside a two-octet length", cat(head(streamed, partials), bytes{0xCC}),
       "wrong 2-byte length"},
      {"inside the final part", head(streamed, streamed.size() - 100), "unexpected eof"},
      {"inside a fixed-length body", head(fixed, fixed.size() - 1), "unexpected eof"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto rep = read_message(c.msg);
        EXPECT_EQ(rep.ret, QEL_ERROR_UNKNOWN) << rep.log;
        EXPECT_TRUE(contains(rep.log, c.log)) << rep.log;
        EXPECT_TRUE(rep.dest_discarded);
        EXPECT_LT(rep.out.size(), data.size());

        // Fed a byte at a time, the same.
        read_test::ReadOptions opts;
        opts.input_piece = 1;
        EXPECT_EQ(read_message(c.msg, opts).ret, QEL_ERROR_UNKNOWN);
    }
}

} // namespace
