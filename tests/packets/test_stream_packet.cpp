// Packet framing and packet bodies: header forms, whole-packet reading, skipping and copying,
// hostile framing, and the typed getters and adders of pgp_packet_body_t.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/crypto/ec_curves.h"
#include "lib/crypto/s2k.h"
#include "lib/exception.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-packet.h"
#include "packets/stream-sig.h"
#include "packets/stream_test_util.h"
#include "support/gnupg_home.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace stream_test;
using qel_test::cat;
using qel_test::new_packet;
using qel_test::to_bytes;
using qel_test::unhex;

namespace {

// A whole source over a vector, closed on destruction.
struct Src {
    // The source is set up over this member and not over the parameter `d`, which has been moved
    // from and ends with the constructor. The bytes stay in place until after close(), since
    // members are destroyed once the destructor body has run.
    bytes        data;
    pgp_source_t src{};
    explicit Src(bytes d) : data(std::move(d))
    {
        EXPECT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    }
    ~Src() { src.close(); }
};

} // namespace

TEST(StreamPacket, WritePacketLen)
{
    // The rows sit on both sides of each change of form. Two octets store the length less 192:
    // 8383 gives 8191 = 0x1FFF, and adding 0xC0 to the high byte makes DF FF. From 8384 on, FF and
    // four big-endian bytes are used.
    struct Case {
        size_t      len;
        std::string hex;
    } cases[] = {
        {0, "00"},           {191, "BF"},          {192, "C000"},
        {193, "C001"},       {8383, "DFFF"},       {8384, "FF000020C0"},
        {0x100000, "FF00100000"}, {0xFFFFFFFF, "FFFFFFFFFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        uint8_t buf[5] = {};
        size_t  n = write_packet_len(buf, c.len);
        EXPECT_EQ(bytes(buf, buf + n), unhex(c.hex));
    }
    uint8_t buf[5];
    // A length of 2^32 no longer fits the four-byte field. The writer reports this by returning 0
    // bytes, which callers have to tell apart from a written length.
    EXPECT_EQ(write_packet_len(buf, size_t(1) << 32), 0u);
}

TEST(StreamPacket, GetPacketType)
{
    // Bit 7 must be set in any tag byte. With bit 6 also set the low six bits are the tag, so 0xC2
    // is 2; otherwise bits 5 to 2 are, so 0x99 is 6 and its lowest two bits give the length type.
    // A byte without bit 7 yields -1.
    struct Case {
        uint8_t ptag;
        int     tag;
    } cases[] = {
        {0x99, 6}, {0xC2, 2}, {0x42, -1}, {0x00, -1}, {0xB4, 13}, {0x89, 2},
        {0xA3, 8}, {0xFF, 63}, {0xC0, 0}, {0xBF, 15}, {0xCB, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ptag);
        EXPECT_EQ(get_packet_type(c.ptag), c.tag);
    }
    // The low five bits are an exponent: 0xE9 has 9 there, and 1 << 9 is 512. The largest partial
    // length byte, 0xFE, gives 1 << 30.
    EXPECT_EQ(get_partial_pkt_len(0xE0), 1u);
    EXPECT_EQ(get_partial_pkt_len(0xE9), 512u);
    EXPECT_EQ(get_partial_pkt_len(0xFE), size_t(1) << 30);
}

TEST(StreamPacket, PeekHeader)
{
    // A partial header reports a body length of 0, because the first chunk's size is not the size
    // of the body. An indeterminate header is the tag byte alone. In the old format the low two
    // tag bits select the size of the length: 0x99 reads two bytes, 0x010D = 269, and 0x8A reads
    // four.
    struct Case {
        std::string  hex;
        qel_result_t ret;
        int          tag;
        uint64_t     hlen;
        uint64_t     blen;
        bool         partial;
        bool         indeterminate;
    } cases[] = {
        {"C6E1", QEL_SUCCESS, 6, 2, 0, true, false},
        {"A3010203", QEL_SUCCESS, 8, 1, 0, false, true},
        {"4200", QEL_ERROR_BAD_FORMAT, 0, 0, 0, false, false},
        {"C6", QEL_ERROR_FILE_READ, 0, 0, 0, false, false},
        {"", QEL_ERROR_FILE_READ, 0, 0, 0, false, false},
        {"CD05", QEL_SUCCESS, 13, 2, 5, false, false},
        {"CDC001", QEL_SUCCESS, 13, 3, 193, false, false},
        {"CDC0", QEL_ERROR_FILE_READ, 0, 0, 0, false, false},
        {"CDFF00100000", QEL_SUCCESS, 13, 6, 0x100000, false, false},
        {"CDFF001000", QEL_ERROR_FILE_READ, 0, 0, 0, false, false},
        {"CDFE", QEL_SUCCESS, 13, 2, 0, true, false},
        {"B407", QEL_SUCCESS, 13, 2, 7, false, false},
        {"99010D", QEL_SUCCESS, 6, 3, 269, false, false},
        {"8A0001000000", QEL_SUCCESS, 2, 5, 0x10000, false, false},
        {"8A000100", QEL_ERROR_FILE_READ, 0, 0, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        Src              s(unhex(c.hex));
        pgp_packet_hdr_t hdr;
        // Filling the structure with junk first means that a field the function forgets to set
        // shows up as a wrong value, not as an accidental zero.
        std::memset(&hdr, 0x5A, sizeof(hdr));
        ASSERT_EQ(stream_peek_packet_hdr(s.src, hdr), c.ret);
        // Peeking consumes nothing, and this is checked before the early `continue` so that it
        // covers the failing cases too.
        EXPECT_EQ(s.src.bytes_read, 0u);
        if (c.ret) {
            continue;
        }
        EXPECT_EQ(hdr.tag, c.tag);
        EXPECT_EQ(hdr.header_len, c.hlen);
        EXPECT_EQ(hdr.body_len, c.blen);
        EXPECT_EQ(hdr.partial, c.partial);
        EXPECT_EQ(hdr.indeterminate, c.indeterminate);
        // The raw header is kept as well, so a caller can pass it on or hash it without building
        // it again.
        EXPECT_EQ(bytes(hdr.header, hdr.header + hdr.header_len),
                  bytes(s.data.begin(), s.data.begin() + c.hlen));
    }
    Src        bad(unhex("4200"));
    LogCapture log;
    pgp_packet_hdr_t hdr;
    // The message is expected to show the first two bytes of the input, which helps to locate the
    // bad data.
    EXPECT_EQ(stream_peek_packet_hdr(bad.src, hdr), QEL_ERROR_BAD_FORMAT);
    EXPECT_NE(log.text().find("bad packet header: 0x4200"), std::string::npos);
}

TEST(StreamPacket, PktTypeAndLength)
{
    // `type` is -1 for bytes that cannot be a header, but 0 at the end of the data, so callers
    // must treat the two differently. `consumed` is given for refused lengths as well.
    struct Case {
        std::string hex;
        int         type;
        bool        len_ok;
        size_t      len;
        uint64_t    consumed;
    } cases[] = {
        {"", 0, false, 0, 0},
        {"CD03616263", 13, true, 3, 2},
        {"C6E1", 6, false, 0, 2}, // partial: header consumed, length refused
        {"A3", -1, false, 0, 0},  // a lone byte cannot be measured
        {"A30000", 8, false, 0, 1},
        {"4200", -1, false, 0, 2},
        {"CDC0", -1, false, 0, 2}, // the short read takes what there is
        {"880A", 2, true, 10, 2},
        {"8900FF", 2, true, 255, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        Src s(unhex(c.hex));
        // The type has to be asked for first: it only peeks, while reading the length consumes the
        // header and leaves the source at the body.
        EXPECT_EQ(stream_pkt_type(s.src), c.type);
        size_t len = 0;
        EXPECT_EQ(stream_read_pkt_len(s.src, &len), c.len_ok);
        if (c.len_ok) {
            EXPECT_EQ(len, c.len);
        }
        // A refused length may already have used up bytes: two for the partial header C6 E1, one
        // for the indeterminate A3. After a failure the caller is not back at the start of the
        // packet.
        EXPECT_EQ(s.src.bytes_read, c.consumed);
    }
}

TEST(StreamPacket, PartialChunkLengths)
{
    // Length bytes E0 to FE announce a chunk that is followed by another one; the other forms are
    // ordinary lengths and mark the last chunk. C000 is thus a final chunk of 192 bytes, while a
    // lone C0 lacks its second byte and fails.
    struct Case {
        std::string hex;
        bool        ok;
        size_t      len;
        bool        last;
    } cases[] = {
        {"00", true, 0, true},          {"BF", true, 191, true},
        {"C000", true, 192, true},      {"DFFF", true, 8383, true},
        {"E0", true, 1, false},         {"E9", true, 512, false},
        {"FE", true, 1u << 30, false},  {"FF00010000", true, 65536, true},
        {"C0", false, 0, false},        {"FF0001", false, 0, false},
        {"", false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        Src    s(unhex(c.hex));
        size_t len = 0;
        bool   last = false;
        EXPECT_EQ(stream_read_partial_chunk_len(s.src, &len, &last), c.ok);
        if (c.ok) {
            EXPECT_EQ(len, c.len);
            EXPECT_EQ(last, c.last);
        }
    }
}

TEST(StreamPacket, ReadPartialPacket)
{
    bytes body = pattern(1034);
    // Chunks of 512, 512 and a final 10, then another packet.
    bytes data = cat({{0xCB, 0xE9}, bytes(body.begin(), body.begin() + 512), {0xE9},
                      bytes(body.begin() + 512, body.begin() + 1024), {0x0A},
                      bytes(body.begin() + 1024, body.end()), {0xCD, 0x01, 'x'}});
    Src        s(data);
    qel::MemoryDest out;
    ASSERT_EQ(stream_read_packet(s.src, &out.dst()), QEL_SUCCESS);
    EXPECT_EQ(out.to_vector(), body);
    // Reading must stop exactly behind the final chunk: the three bytes left over are the complete
    // next packet, which is then recognized and skipped.
    EXPECT_EQ(s.src.bytes_read, data.size() - 3);
    EXPECT_EQ(stream_pkt_type(s.src), 13);
    EXPECT_EQ(stream_skip_packet(s.src), QEL_SUCCESS);
    EXPECT_TRUE(s.src.eof());

    // Large chunks go through the fixed buffer in pieces.
    bytes big = pattern(1 << 16);
    // 0xF0 is a chunk of 1 << 16 = 65536 bytes. A partial length cannot end a packet, so a final
    // chunk of zero bytes closes it.
    bytes bigpkt = cat({{0xCB, 0xF0}, big, {0x00}});
    Src   b(bigpkt);
    qel::MemoryDest bigout;
    ASSERT_EQ(stream_read_packet(b.src, &bigout.dst()), QEL_SUCCESS);
    EXPECT_EQ(bigout.to_vector(), big);
}

TEST(StreamPacket, HostileFraming)
{
    bytes chunk = pattern(512);
    // The codes tell two kinds of damage apart. A chunk whose announced bytes are absent is a read
    // error, while a chunk length that is missing or cut off after a partial chunk is a format
    // error.
    struct Case {
        const char * name;
        bytes        data;
        qel_result_t ret;
    } cases[] = {
        {"empty", {}, QEL_ERROR_FILE_READ},
        {"lone tag", {0xCD}, QEL_ERROR_FILE_READ},
        {"no bit 7", {0x4D, 0x01, 0x00}, QEL_ERROR_BAD_FORMAT},
        {"body past end", {0xCD, 0x05, 'a', 'b'}, QEL_ERROR_FILE_READ},
        {"2-byte length cut", {0xCD, 0xC5}, QEL_ERROR_FILE_READ},
        {"4-byte length cut", {0xCD, 0xFF, 0x00, 0x00}, QEL_ERROR_FILE_READ},
        // Too large to hold, so passed through as a stream: the body is not there.
        {"huge 4-byte length", {0xCD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, QEL_ERROR_FILE_READ},
        {"old 4-byte huge", {0xB6, 0x7F, 0xFF, 0xFF, 0xFF}, QEL_ERROR_FILE_READ},
        {"partial never ends", cat({{0xCB, 0xE9}, chunk, {0xE9}, chunk}), QEL_ERROR_BAD_FORMAT},
        {"partial chunk cut", cat({{0xCB, 0xE9}, bytes(chunk.begin(), chunk.begin() + 100)}),
         QEL_ERROR_FILE_READ},
        {"partial gigantic chunk", cat({{0xCB, 0xFE}, chunk}), QEL_ERROR_FILE_READ},
        {"partial bad last length", cat({{0xCB, 0xE9}, chunk, {0xFF, 0x00}}), QEL_ERROR_BAD_FORMAT},
        {"partial 2-byte last cut", cat({{0xCB, 0xE9}, chunk, {0xC1}}), QEL_ERROR_BAD_FORMAT},
        {"partial last past end", cat({{0xCB, 0xE9}, chunk, {0x10, 'a'}}), QEL_ERROR_FILE_READ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Src             s(c.data);
        qel::MemoryDest out;
        EXPECT_EQ(stream_read_packet(s.src, &out.dst()), c.ret);
        // Copying and skipping must agree on every case, so each gets a fresh source over the same
        // bytes.
        Src again(c.data);
        EXPECT_EQ(stream_skip_packet(again.src), c.ret);
        Src               b(c.data);
        pgp_packet_body_t body(PGP_PKT_RESERVED);
        // The body reader is checked where the second byte is not a partial length, 224 to 254.
        // The size test comes first because a one-byte or empty case has no second byte to look
        // at. The exact code may differ from the other two readers, so any failure will do.
        if (c.ret != QEL_SUCCESS && c.data.size() > 1 && (c.data[1] < 224 || c.data[1] == 255)) {
            EXPECT_NE(body.read(b.src), QEL_SUCCESS);
            // A failed read must not leave part of a body behind.
            EXPECT_EQ(body.size(), 0u);
        }
    }
}

TEST(StreamPacket, TooLargePacket)
{
    // One byte over the limit, its body beginning with what looks like a user ID packet, then a
    // marker: whatever fails to hold the body must still end up at the marker.
    const bytes hidden = new_packet(PGP_PKT_USER_ID, to_bytes("Hidden <h@example.com>"));
    // The limit is 0x100000 bytes and this body has one more. Its start is a valid packet in
    // itself, so a reader that refused the size and stopped right behind the header would next
    // return the hidden user ID as if it were a real packet.
    bytes       body = cat(hidden, pattern(0x100001 - hidden.size()));
    for (const bytes &hdr : {bytes{0xCD, 0xFF, 0x00, 0x10, 0x00, 0x01}, // new format
                             bytes{0xB6, 0x00, 0x10, 0x00, 0x01}}) {      // old format
        SCOPED_TRACE(qel::bin_to_hex(hdr));
        const bytes data = cat({hdr, body, {0xCA, 0x03, 'P', 'G', 'P'}});
        {
            Src               s(data);
            pgp_packet_body_t pkt(PGP_PKT_RESERVED);
            LogCapture        log;
            EXPECT_EQ(pkt.read(s.src), QEL_ERROR_BAD_FORMAT);
            EXPECT_NE(log.text().find("too large packet"), std::string::npos);
            EXPECT_EQ(pkt.size(), 0u);
            // The body is refused but still consumed in full, header included, which is what puts
            // the following read on the marker.
            EXPECT_EQ(s.src.bytes_read, hdr.size() + body.size());
            EXPECT_EQ(stream_parse_marker(s.src), QEL_SUCCESS);
        }
        {
            Src s(data);
            EXPECT_EQ(stream_skip_packet(s.src), QEL_SUCCESS);
            EXPECT_EQ(stream_parse_marker(s.src), QEL_SUCCESS);
            EXPECT_TRUE(s.src.eof());
        }
        {
            Src             s(data);
            qel::MemoryDest out;
            // The limit applies to bodies held in memory. Copying to a destination streams the
            // data, so the same packet passes.
            EXPECT_EQ(stream_read_packet(s.src, &out.dst()), QEL_SUCCESS);
            EXPECT_EQ(out.to_vector(), body);
            EXPECT_EQ(stream_pkt_type(s.src), PGP_PKT_MARKER);
        }
        // Cut short: the body reader still fails on the size, skipping on the missing data.
        const bytes cut = cat(hdr, bytes(16, 'x'));
        {
            Src               s(cut);
            pgp_packet_body_t pkt(PGP_PKT_RESERVED);
            LogCapture        log;
            EXPECT_EQ(pkt.read(s.src), QEL_ERROR_BAD_FORMAT);
            EXPECT_TRUE(s.src.eof());
        }
        {
            Src s(cut);
            EXPECT_EQ(stream_skip_packet(s.src), QEL_ERROR_FILE_READ);
        }
    }
    // Exactly the largest body is accepted.
    bytes max = cat({{0xCD, 0xFF, 0x00, 0x10, 0x00, 0x00}, pattern(0x100000)});
    Src   s(max);
    pgp_packet_body_t pkt(PGP_PKT_USER_ID);
    ASSERT_EQ(pkt.read(s.src), QEL_SUCCESS);
    EXPECT_EQ(pkt.size(), 0x100000u);
}

TEST(StreamPacket, IndeterminatePacket)
{
    // Copied up to the end of the data, header included.
    bytes data = cat({{0xA3, 0x01}, pattern(70000)});
    Src   s(data);
    qel::MemoryDest out;
    ASSERT_EQ(stream_read_packet(s.src, &out.dst()), QEL_SUCCESS);
    // An indeterminate packet has no length that could be checked, so the copy runs to the end of
    // the source. Unlike the other forms, its tag byte is part of the output.
    EXPECT_EQ(out.to_vector(), data);
    EXPECT_TRUE(s.src.eof());

    // More than 1 GiB is refused, without holding it in memory.
    Scripted big;
    // One byte more than 1 GiB, the smallest size that has to be refused. The source makes up its
    // data as it is read, so no buffer of that size is needed.
    big.virtual_len = 0x40000001ull;
    big.chunk = PGP_INPUT_CACHE_SIZE;
    pgp_source_t src{};
    init_scripted_src(src, big);
    // The first byte must look like an indeterminate header.
    src.read_fn = [](pgp_source_t *src, void *buf, size_t len, size_t *read) {
        auto *s = static_cast<Scripted *>(src->param);
        // Taken before the read, since reading moves the position on and the first call could no
        // longer be recognized. The later test of *read keeps the byte from being written when
        // nothing was returned.
        bool  first = !s->virtual_pos;
        bool  ok = scripted_read(src, buf, len, read);
        if (ok && first && *read) {
            static_cast<uint8_t *>(buf)[0] = 0xA3;
        }
        return ok;
    };
    EXPECT_EQ(stream_skip_packet(src), QEL_ERROR_UNKNOWN);
    // It stopped at the limit, not at some earlier failure.
    EXPECT_GT(src.bytes_read, 0x40000000ull);
    EXPECT_FALSE(src.error());
    src.close();
}

TEST(StreamPacket, Marker)
{
    // A marker is accepted in either header format, 0xCA new and 0xA8 old, both being tag 10. The
    // body must be exactly the three letters: a longer, shorter or different one is a format
    // error, while a body cut off by the end of the data is a read error.
    struct Case {
        bytes        data;
        qel_result_t ret;
    } cases[] = {
        {{0xCA, 0x03, 'P', 'G', 'P'}, QEL_SUCCESS},
        {{0xA8, 0x03, 'P', 'G', 'P'}, QEL_SUCCESS},
        {{0xCA, 0x04, 'P', 'G', 'P', 'X'}, QEL_ERROR_BAD_FORMAT},
        {{0xCA, 0x02, 'P', 'G'}, QEL_ERROR_BAD_FORMAT},
        {{0xCA, 0x03, 'P', 'G', 'Q'}, QEL_ERROR_BAD_FORMAT},
        {{0xCD, 0x03, 'P', 'G', 'P'}, QEL_ERROR_BAD_FORMAT}, // user ID, not a marker
        {{0xCA, 0x03, 'P'}, QEL_ERROR_FILE_READ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qel::bin_to_hex(c.data));
        Src s(c.data);
        EXPECT_EQ(stream_parse_marker(s.src), c.ret);
    }
}

TEST(StreamPacket, BodyReadTagAndHeader)
{
    // Two packets in a row: an old-format user ID with the body "abc", then a new-format one with
    // the body "z". The second shows where reading the first one stopped.
    bytes data = {0xB4, 0x03, 'a', 'b', 'c', 0xCD, 0x01, 'z'};
    {
        Src               s(data);
        pgp_packet_body_t body(PGP_PKT_SIGNATURE);
        LogCapture        log;
        // The body was created for tag 2 and the packet has tag 13. The tag is compared before
        // anything is consumed, so a caller can try another packet type at the same position.
        EXPECT_EQ(body.read(s.src), QEL_ERROR_BAD_FORMAT);
        EXPECT_NE(log.text().find("tag mismatch: 2 vs 13"), std::string::npos);
        // Nothing consumed by a refused tag.
        EXPECT_EQ(s.src.bytes_read, 0u);
    }
    Src               s(data);
    // A body created as PGP_PKT_RESERVED accepts whatever tag comes and takes it over from the
    // header.
    pgp_packet_body_t first(PGP_PKT_RESERVED);
    ASSERT_EQ(first.read(s.src), QEL_SUCCESS);
    EXPECT_EQ(first.tag(), PGP_PKT_USER_ID);
    EXPECT_EQ(first.header_len(), 2u);
    EXPECT_EQ(bytes(first.header(), first.header() + 2), (bytes{0xB4, 0x03}));
    EXPECT_EQ(bytes(first.data(), first.data() + first.size()), (bytes{'a', 'b', 'c'}));
    pgp_packet_body_t second(PGP_PKT_USER_ID);
    ASSERT_EQ(second.read(s.src), QEL_SUCCESS);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_TRUE(s.src.eof());

    // A zero-length body.
    Src               z(bytes{0xCD, 0x00});
    // A length of zero is a valid packet and not a read failure; there is just nothing left to get
    // from it.
    pgp_packet_body_t empty(PGP_PKT_RESERVED);
    EXPECT_EQ(empty.read(z.src), QEL_SUCCESS);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.left(), 0u);

    // Secret-key bodies are marked secure from their tag.
    EXPECT_TRUE(pgp_packet_body_t(PGP_PKT_SECRET_KEY).secure());
    EXPECT_TRUE(pgp_packet_body_t(PGP_PKT_SECRET_SUBKEY).secure());
    EXPECT_FALSE(pgp_packet_body_t(PGP_PKT_PUBLIC_KEY).secure());
}

TEST(StreamPacket, BodyWriteRoundTrip)
{
    // The sizes sit at the edges of the length forms: 191 and 192, then 8383 and 8384. They
    // include an empty body and one of 70000 bytes.
    for (size_t len : {0u, 1u, 191u, 192u, 8383u, 8384u, 70000u}) {
        SCOPED_TRACE(len);
        pgp_packet_body_t body(PGP_PKT_USER_ID);
        bytes             data = pattern(len);
        body.add(data);
        qel::MemoryDest with, without;
        body.write(with.dst());
        // With `false` the header is left out and the bare body is written. Writing must not use
        // up the body, as the same object is serialized four more times below.
        body.write(without.dst(), false);
        bytes framed = with.to_vector();
        EXPECT_EQ(framed, new_packet(13, data));
        EXPECT_EQ(without.to_vector(), data);
        // The same bytes without a sink.
        EXPECT_EQ(body.to_bytes(), framed);
        EXPECT_EQ(body.to_bytes(false), data);
        // Into a buffer of either storage kind, which keeps its kind; handing the body's own
        // storage over empties the body.
        for (bool wipe : {false, true}) {
            SCOPED_TRACE(wipe);
            // The allocator decides whether memory is wiped when released. to_packet() and
            // move_to_packet() have to fill the caller's buffer without exchanging that allocator,
            // or wiping could be lost without notice.
            qel::maybe_secure_bytes copied{qel::maybe_wiping_allocator<uint8_t>(wipe)};
            body.to_packet(copied);
            EXPECT_EQ(bytes(copied.begin(), copied.end()), framed);
            EXPECT_EQ(copied.get_allocator().wipes(), wipe);
            // move_to_packet() gives away the storage, so it is tried on a second body; `body` is
            // still needed for the other buffer kind.
            pgp_packet_body_t moved(PGP_PKT_USER_ID);
            moved.add(data);
            qel::maybe_secure_bytes out{qel::maybe_wiping_allocator<uint8_t>(wipe)};
            moved.move_to_packet(out);
            EXPECT_EQ(bytes(out.begin(), out.end()), framed);
            EXPECT_EQ(out.get_allocator().wipes(), wipe);
            EXPECT_EQ(moved.size(), 0u);
        }

        Src              s(framed);
        pgp_packet_hdr_t hdr;
        ASSERT_EQ(stream_peek_packet_hdr(s.src, hdr), QEL_SUCCESS);
        EXPECT_EQ(hdr.body_len, len);
        // One tag byte plus a length of one, two or five bytes.
        EXPECT_EQ(hdr.header_len, len < 192 ? 2u : len < 8384 ? 3u : 6u);
        pgp_packet_body_t back(PGP_PKT_USER_ID);
        ASSERT_EQ(back.read(s.src), QEL_SUCCESS);
        EXPECT_EQ(bytes(back.data(), back.data() + back.size()), data);
    }
    // A tag that no header can carry fails the sink instead of writing garbage.
    pgp_packet_body_t odd(static_cast<pgp_pkt_type_t>(64));
    odd.add_byte(1);
    qel::MemoryDest out;
    odd.write(out.dst());
    // The ways to serialize differ in how they report the error. write() returns nothing and marks
    // the destination as failed, while to_bytes() and move_to_packet() throw.
    EXPECT_EQ(out.werr(), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(out.to_vector().empty());
    try {
        (void) odd.to_bytes();
        ADD_FAILURE() << "a tag no header can carry was serialized";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
    }
    qel::maybe_secure_bytes left{qel::maybe_wiping_allocator<uint8_t>(false)};
    try {
        odd.move_to_packet(left);
        ADD_FAILURE() << "a tag no header can carry was serialized";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
    }
    // The exception must come before the caller's buffer is touched.
    EXPECT_TRUE(left.empty());
}

TEST(StreamPacket, IntegerGettersAndAdders)
{
    // The values count upwards, so a wrong byte order or a skipped byte shows at once. Together
    // they make 1 + 2 + 4 + 8 + 2 = 17 bytes, with integers written high byte first.
    pgp_packet_body_t b(PGP_PKT_RESERVED);
    b.add_byte(0x01);
    b.add_uint16(0x0203);
    b.add_uint32(0x04050607);
    b.add(std::array<uint8_t, 8>{8, 9, 10, 11, 12, 13, 14, 15});
    b.add("xy", 2);
    EXPECT_EQ(bytes(b.data(), b.data() + b.size()), unhex("01 0203 04050607 08090A0B0C0D0E0F 7879"));

    pgp_packet_body_t p(b.data(), b.size());
    uint8_t           u8 = 0;
    uint16_t          u16 = 0;
    uint32_t          u32 = 0;
    std::array<uint8_t, 8> keyid{};
    ASSERT_TRUE(p.get(u8));
    ASSERT_TRUE(p.get(u16));
    ASSERT_TRUE(p.get(u32));
    ASSERT_TRUE(p.get(keyid));
    EXPECT_EQ(u8, 1);
    EXPECT_EQ(u16, 0x0203);
    EXPECT_EQ(u32, 0x04050607u);
    EXPECT_EQ(keyid[7], 15);
    EXPECT_EQ(p.left(), 2u);
    // Too few bytes: false and the position stays.
    EXPECT_FALSE(p.get(u32));
    bytes v;
    EXPECT_FALSE(p.get(v, 3));
    EXPECT_EQ(p.left(), 2u);
    ASSERT_TRUE(p.get(u16));
    EXPECT_EQ(u16, 0x7879);
    EXPECT_FALSE(p.get(u8));
    // Goes back from position 17 to 14. Stepping back by more than has been read stops at 0
    // instead of wrapping round.
    p.skip_back(3);
    EXPECT_EQ(p.pos(), p.size() - 3);
    p.skip_back(1000);
    EXPECT_EQ(p.pos(), 0u);
    qel::secure_bytes sec;
    ASSERT_TRUE(p.get(sec, 3));
    EXPECT_EQ(sec.size(), 3u);
    EXPECT_EQ(sec[2], 0x03);
}

TEST(StreamPacket, MpiGetter)
{
    // The count is in bits and is rounded up to bytes: 9 bits take (9 + 7) / 8 = 2. A count that
    // does not match the top byte draws a warning, yet the value is accepted with its leading
    // zero. Unlike the integer getters, a failure after the count has been read leaves the
    // position at 2.
    struct Case {
        std::string hex;
        bool        ok;
        std::string value;
        size_t      pos_after; // where the body position ends
        const char *log;
    } cases[] = {
        {"0001 01", true, "01", 3, nullptr},
        {"0009 01FF", true, "01FF", 4, nullptr},
        {"0009 00FF", true, "00FF", 4, "Warning! Wrong mpi bit count: got 9, but actual is 8"},
        // Zero: no value bytes; what follows belongs to the next field.
        {"0000", true, "00", 2, nullptr},
        {"0000 0001 01", true, "00", 2, nullptr},
        {"0008 00", true, "00", 3, "Warning! Wrong mpi bit count: got 8, but actual is 0"},
        {"4001", false, "", 2, "too large mpi"},
        {"0010 01", false, "", 2, "failed to read mpi body"},
        {"00", false, "", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        bytes             data = unhex(c.hex);
        pgp_packet_body_t b(data);
        pgp::mpi          m;
        LogCapture        log;
        EXPECT_EQ(b.get(m), c.ok);
        std::string text = log.text();
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            // Cases without a message must log nothing at all, so that a correct value does not
            // cause a warning.
            EXPECT_EQ(text, "");
        }
        EXPECT_EQ(b.pos(), c.pos_after);
        if (c.ok) {
            EXPECT_EQ(bytes(m.data(), m.data() + m.size()), unhex(c.value));
        }
    }
    // The largest integer.
    bytes big = cat({{0x40, 0x00}, bytes(2048, 0xFF)});
    pgp_packet_body_t b(big);
    pgp::mpi          m;
    EXPECT_TRUE(b.get(m));
    EXPECT_EQ(m.size(), 2048u);
}

TEST(StreamPacket, MpiAdder)
{
    // Leading zero bytes are dropped and the bits counted from the first one that is set: 0100 has
    // 9 bits and becomes 0009 0100. Zero, however many bytes it has, becomes a count of 0 with no
    // value bytes.
    struct Case {
        std::string value;
        std::string wire;
    } cases[] = {
        {"000001", "000101"}, {"01", "000101"},     {"FF", "0008FF"},
        {"00", "0000"},       {"0000", "0000"},     {"0100", "00090100"},
        {"7FFF", "000F7FFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        bytes             v = unhex(c.value);
        pgp_packet_body_t b(PGP_PKT_RESERVED);
        b.add(pgp::mpi(v));
        EXPECT_EQ(bytes(b.data(), b.data() + b.size()), unhex(c.wire));
    }
    pgp_packet_body_t b(PGP_PKT_RESERVED);
    try {
        // An integer with no bytes is not the same as zero. It means that no value was set, and it
        // throws instead of being written as 0000.
        b.add(pgp::mpi());
        FAIL() << "no exception";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
    }
}

TEST(StreamPacket, CurveGetterAndAdder)
{
    // Every curve of the table with an OID survives the round trip.
    for (int id = PGP_CURVE_NIST_P_256; id < PGP_CURVE_MAX; id++) {
        auto curve = static_cast<pgp_curve_t>(id);
        SCOPED_TRACE(id);
        pgp_packet_body_t b(PGP_PKT_RESERVED);
        b.add(curve);
        const auto *desc = pgp::ec::Curve::get(curve);
        ASSERT_NE(desc, nullptr);
        // On the wire a curve is one length byte and the OID bytes, without an ASN.1 tag.
        EXPECT_EQ(b.size(), desc->oid.size() + 1);
        pgp_packet_body_t p(b.data(), b.size());
        pgp_curve_t       got = PGP_CURVE_UNKNOWN;
        ASSERT_TRUE(p.get(got));
        EXPECT_EQ(got, curve);
        EXPECT_EQ(p.left(), 0u);
    }
    // P-256: 1.2.840.10045.3.1.7.
    pgp_packet_body_t p256(PGP_PKT_RESERVED);
    p256.add(PGP_CURVE_NIST_P_256);
    // The first two numbers share a byte, 40 * 1 + 2 = 0x2A. Larger ones are split into groups of
    // seven bits with the top bit marking continuation: 840 = 6 * 128 + 72 gives 86 48.
    EXPECT_EQ(bytes(p256.data(), p256.data() + p256.size()), unhex("08 2A8648CE3D030107"));

    struct Case {
        std::string hex;
        const char *log;
    } bad[] = {
        {"", nullptr},
        {"00", "unsupported curve oid len: 0"},
        {"FF", "unsupported curve oid len: 255"},
        {"08 2A8648CE3D0301", nullptr},
        {"03 010203", "unsupported curve"},
        {"01 00", "unsupported curve"}, // the placeholder entry's OID is no curve
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.hex);
        bytes             data = unhex(c.hex);
        pgp_packet_body_t p(data);
        // Starts with a real curve that none of the bad inputs name, so the check at the end of
        // the loop shows that a failed read leaves the output alone.
        pgp_curve_t       got = PGP_CURVE_NIST_P_384;
        LogCapture        log;
        EXPECT_FALSE(p.get(got));
        std::string text = log.text();
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        EXPECT_EQ(got, PGP_CURVE_NIST_P_384);
    }
    pgp_packet_body_t b(PGP_PKT_RESERVED);
    // These two mark the unknown value and the end of the range and have no OID to write. The size
    // check below the loop makes sure that not even a length byte was added.
    for (pgp_curve_t c : {PGP_CURVE_UNKNOWN, PGP_CURVE_MAX}) {
        try {
            b.add(c);
            ADD_FAILURE() << "no exception for " << c;
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
    }
    EXPECT_EQ(b.size(), 0u);
}

TEST(StreamPacket, S2kGetter)
{
    // Specifier 101 (0x65) is the experimental form, recognized by "GNU" and an extension number.
    // Extension 2 carries a serial number with a length byte: 20 bytes are announced, 16 are
    // stored, and gpg_serial_len still says 20 while 4 bytes stay unread. Unknown experimental
    // forms succeed and use up the rest of the body.
    struct Case {
        std::string hex;
        bool        ok;
        int         spec;
        uint32_t    iterations;
        int         ext;
        int         serial_len;
        size_t      left_after;
        const char *log;
    } cases[] = {
        {"00 08", true, 0, 0, 0, 0, 0, nullptr},
        {"01 08 0102030405060708", true, 1, 0, 0, 0, 0, nullptr},
        {"03 08 0102030405060708 60 AA", true, 3, 0x60, 0, 0, 1, nullptr},
        {"65 02 474E5501", true, 101, 0, 1, 0, 0, nullptr},
        {"65 02 474E5502 10 000102030405060708090A0B0C0D0E0F", true, 101, 0, 2, 16, 0, nullptr},
        {"65 02 474E5502 14 000102030405060708090A0B0C0D0E0F10111213", true, 101, 0, 2, 20, 4,
         "Warning: gpg_serial_len is 20"},
        {"65 02 58595A", true, 101, 0, 0, 0, 0, "Unknown experimental s2k. Skipping."},
        {"65 02 474E5509 AABB", true, 101, 0, 0, 0, 0,
         "Unsupported gpg extension num: 9, skipping"},
        {"65 02 4E", true, 101, 0, 0, 0, 0, "Unknown experimental s2k. Skipping."},
        {"00", false, 0, 0, 0, 0, 0, nullptr},
        {"01 08 01020304", false, 0, 0, 0, 0, 0, nullptr},
        {"03 08 0102030405060708", false, 0, 0, 0, 0, 0, nullptr},
        {"02 08", false, 0, 0, 0, 0, 0, "unknown s2k specifier: 2"},
        {"65 02 474E55", false, 0, 0, 0, 0, 0, nullptr},
        {"65 02 474E5502", false, 0, 0, 0, 0, 0, "Failed to get GPG serial len"},
        {"65 02 474E5502 10 0001", false, 0, 0, 0, 0, 0, "Failed to get GPG serial"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        bytes             data = unhex(c.hex);
        pgp_packet_body_t b(data);
        pgp_s2k_t         s2k;
        LogCapture        log;
        EXPECT_EQ(b.get(s2k), c.ok);
        std::string text = log.text();
        // A case without a message does not claim that the log is empty; it merely leaves the log
        // unchecked.
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(s2k.specifier, c.spec);
        EXPECT_EQ(s2k.hash_alg, data[1]);
        EXPECT_EQ(s2k.iterations, c.iterations);
        EXPECT_EQ(s2k.gpg_ext_num, static_cast<uint32_t>(c.ext));
        EXPECT_EQ(s2k.gpg_serial_len, c.serial_len);
        EXPECT_EQ(b.left(), c.left_after);
        if (c.spec == 1 || c.spec == 3) {
            EXPECT_EQ(bytes(s2k.salt, s2k.salt + 8), unhex("0102030405060708"));
        }
        if (c.spec == 101) {
            // For specifier 101 this field keeps everything behind the specifier and hash bytes,
            // as it was read. That includes the four serial bytes left unread in the 20-byte case.
            EXPECT_EQ(s2k.radeduvovuzi, bytes(data.begin() + 2, data.end()));
        }
        if (c.ext == 2) {
            for (int i = 0; i < 16; i++) {
                EXPECT_EQ(s2k.gpg_serial[i], i);
            }
        }
    }
}

TEST(StreamPacket, S2kAdderRoundTrip)
{
    // Forms as packets carry them: each reads back and writes out byte for byte.
    const char *forms[] = {
        "00 02",
        "01 0A 0102030405060708",
        "03 08 0102030405060708 FF",
        "03 08 0102030405060708 00",
        "65 02 474E5501",
        "65 08 474E5502 10 000102030405060708090A0B0C0D0E0F",
        "65 08 474E5502 03 AABBCC",
        "65 02 58595A0102",
    };
    for (const char *hex : forms) {
        SCOPED_TRACE(hex);
        bytes             data = unhex(hex);
        pgp_packet_body_t b(data);
        pgp_s2k_t         s2k;
        ASSERT_TRUE(b.get(s2k));
        pgp_packet_body_t out(PGP_PKT_RESERVED);
        // For the experimental forms an exact copy needs the bytes as they were read, because the
        // parsed fields do not describe an unknown extension such as 58595A0102. The iteration
        // bytes 00 and FF are the ends of the coded range and must come back unchanged.
        out.add(s2k, PGP_V4);
        EXPECT_EQ(bytes(out.data(), out.data() + out.size()), data);
    }

    // A raw count is coded into its iteration byte.
    pgp_s2k_t s2k;
    s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    s2k.hash_alg = PGP_HASH_SHA256;
    s2k.iterations = 65536;
    pgp_packet_body_t out(PGP_PKT_RESERVED);
    out.add(s2k, PGP_V5);
    ASSERT_EQ(out.size(), 11u);
    // Index 10 is the last byte, behind the specifier, the hash and eight bytes of salt. The count
    // 65536 is 16 << 12, so it can be coded without rounding.
    EXPECT_EQ(out.data()[10], pgp_s2k_encode_iterations(65536));
    EXPECT_EQ(pgp_s2k_decode_iterations(out.data()[10]), 65536u);

    pgp_s2k_t bad;
    bad.specifier = static_cast<pgp_s2k_specifier_t>(2);
    pgp_packet_body_t none(PGP_PKT_RESERVED);
    try {
        none.add(bad);
        FAIL() << "no exception";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
    }
    // The specifier must be checked before the first byte is written, or the body would be left
    // with half an S2K.
    EXPECT_EQ(none.size(), 0u);
}

TEST(StreamPacket, TagPredicates)
{
    // The tags are 5 and 7 for secret, 6 and 14 for public keys, with 7 and 14 being the subkeys.
    // A key tag is thus either primary or subkey, and either public or secret; the other tags
    // listed answer false throughout.
    struct Case {
        int  tag;
        bool key, primary, sub, pub, sec;
    } cases[] = {
        {5, true, true, false, false, true},   {6, true, true, false, true, false},
        {7, true, false, true, false, true},   {14, true, false, true, true, false},
        {2, false, false, false, false, false}, {13, false, false, false, false, false},
        {0, false, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(is_key_pkt(c.tag), c.key);
        EXPECT_EQ(is_primary_key_pkt(c.tag), c.primary);
        EXPECT_EQ(is_subkey_pkt(c.tag), c.sub);
        EXPECT_EQ(is_public_key_pkt(c.tag), c.pub);
        EXPECT_EQ(is_secret_key_pkt(c.tag), c.sec);
    }
    for (int alg = 0; alg < 30; alg++) {
        // Three algorithm numbers count as RSA, 1 to 3. Running on to 29 makes sure that no other
        // low number is taken for one.
        EXPECT_EQ(is_rsa_key_alg(static_cast<pgp_pubkey_alg_t>(alg)), alg >= 1 && alg <= 3);
    }
}

namespace {

// `wire` starts at the type byte, with no length in front, because writing the length is the task
// of the code under test. The top bit of the type marks a critical subpacket, so 0x82 is a
// critical 0x02.
std::unique_ptr<pgp::pkt::sigsub::Raw>
subpacket(const bytes &wire, bool hashed)
{
    auto sub = pgp::pkt::sigsub::Raw::create(wire.data(), wire.size(), hashed);
    EXPECT_NE(sub, nullptr);
    return sub;
}

} // namespace

TEST(StreamPacket, AddSubpackets)
{
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    // Creation time (hashed), critical creation time... mixed with unhashed and long unknown
    // subpackets whose lengths cross the one-, two- and five-octet forms.
    bytes ctime = unhex("02 5E000000");
    bytes crit = unhex("82 5E000001");
    bytes issuer = unhex("10 0102030405060708");
    sig.subpkts.push_back(subpacket(ctime, true));
    sig.subpkts.push_back(subpacket(issuer, false));
    sig.subpkts.push_back(subpacket(crit, true));
    // `body` leaves out the type byte, but the encoded length includes it. A body of 190 therefore
    // gives 191, the last one-octet length, and 191 gives 192, the first with two octets. The
    // other two rows do the same at 8383 and 8384.
    struct Long {
        size_t      body;
        std::string len;
    } longs[] = {{190, "BF"}, {191, "C000"}, {8382, "DFFF"}, {8383, "FF000020C0"}};
    for (const auto &l : longs) {
        sig.subpkts.push_back(subpacket(cat({{0x64}, bytes(l.body, 0xAB)}), true));
    }

    pgp_packet_body_t hashed(PGP_PKT_SIGNATURE);
    hashed.add_subpackets(sig, true);
    // The expected area keeps the order in which the subpackets were added and passes over the
    // unhashed issuer that lies between the two times. Each 05 counts the type byte and four bytes
    // of time.
    bytes area = cat({unhex("05"), ctime, unhex("05"), crit});
    for (const auto &l : longs) {
        area = cat({area, unhex(l.len), {0x64}, bytes(l.body, 0xAB)});
    }
    // The area starts with its own two-byte length, which does not count itself: 6 + 6 + 192 + 194
    // + 8385 + 8389 = 17172, or 0x4314.
    bytes expect = cat({{static_cast<uint8_t>(area.size() >> 8), static_cast<uint8_t>(area.size())},
                        area});
    EXPECT_EQ(bytes(hashed.data(), hashed.data() + hashed.size()), expect);

    pgp_packet_body_t unhashed(PGP_PKT_SIGNATURE);
    unhashed.add_subpackets(sig, false);
    EXPECT_EQ(bytes(unhashed.data(), unhashed.data() + unhashed.size()),
              cat({unhex("000A 09"), issuer}));

    // An empty area is just its length.
    pgp::pkt::Signature none;
    none.version = PGP_V5;
    pgp_packet_body_t empty(PGP_PKT_SIGNATURE);
    empty.add_subpackets(none, true);
    EXPECT_EQ(bytes(empty.data(), empty.data() + empty.size()), unhex("0000"));
}

TEST(StreamPacket, AddSubpacketsRefusals)
{
    // An area over 65535 bytes cannot be written.
    pgp::pkt::Signature big;
    big.version = PGP_V4;
    // Each subpacket takes 2 length bytes, 1 type byte and 8000 of data. Eight make 64024 and
    // would still fit in the two-byte area length; the ninth brings the total to 72027.
    for (int i = 0; i < 9; i++) {
        big.subpkts.push_back(subpacket(cat({{0x64}, bytes(8000, 0x01)}), true));
    }
    pgp_packet_body_t body(PGP_PKT_SIGNATURE);
    try {
        body.add_subpackets(big, true);
        ADD_FAILURE() << "no exception";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
    }
    // The total is known only after the subpackets have been added up, yet on failure neither the
    // length nor any of them may remain in the body.
    EXPECT_EQ(body.size(), 0u);

    // Versions without subpacket areas.
    for (pgp_version_t v : {PGP_V2, PGP_V3, PGP_V6}) {
        SCOPED_TRACE(v);
        pgp::pkt::Signature old;
        old.version = v;
        LogCapture log;
        try {
            body.add_subpackets(old, true);
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_STATE);
        }
        EXPECT_NE(log.text().find("should not reach this code"), std::string::npos);
        EXPECT_EQ(body.size(), 0u);
    }
}
