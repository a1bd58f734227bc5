// Helpers of the message writer tests: the tests' own reading of streamed packets (partial body
// lengths split into their parts, independent of the library's reader) and layer stacks set up
// by hand over a memory sink.
#ifndef QEL_TESTS_PACKETS_STREAM_WRITE_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_WRITE_UTIL_H

#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "packets/stream-armor.h"
#include "packets/stream-sig.h"
#include "packets/stream-write.h"
#include "support/gnupg_home.h"
#include "packets/stream_test_util.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"
#include "support/key_io.h"
#include "support/test_util.h"

namespace stream_write_test {

using qel_test::bytes;

// One part of a packet body: a partial part (its length is a power of two given by the octet)
// or the definite final one.
struct BodyPart {
    size_t len;
    bool   partial;
    size_t octets; // length octets in front of it
};

// One packet as framed on the wire.
struct Streamed {
    int                   tag = -1;
    std::vector<BodyPart> parts;
    bytes                 body;     // the parts joined
    bool                  complete; // a definite final part was seen
    size_t                size;     // bytes of the packet, header included
    bytes                 raw;      // header and body as they stand
};

// Reads one packet at `pos` of `data`: new format with any lengths, or old format. A part
// longer than what is left throws.
inline Streamed
read_streamed(const bytes &data, size_t pos = 0)
{
    Streamed out{};
    size_t   start = pos;
    auto     at = [&](size_t i) -> uint8_t {
        if (i >= data.size()) {
            throw std::out_of_range("packet cut short");
        }
        return data[i];
    };
    uint8_t first = at(pos++);
    if (!(first & 0x80)) {
        throw std::runtime_error("not a packet header");
    }
    out.complete = false;
    if (!(first & 0x40)) {
        // Old format: the length type in the low two bits, 3 running to the end of the data.
        out.tag = (first >> 2) & 0x0F;
        size_t len = 0;
        switch (first & 3) {
        case 0:
            len = at(pos);
            pos += 1;
            break;
        case 1:
            len = (at(pos) << 8) | at(pos + 1);
            pos += 2;
            break;
        case 2:
            len = (static_cast<size_t>(at(pos)) << 24) | (at(pos + 1) << 16) |
                  (at(pos + 2) << 8) | at(pos + 3);
            pos += 4;
            break;
        default:
            len = data.size() - pos;
        }
        if (len > data.size() - pos) {
            throw std::out_of_range("packet longer than the data");
        }
        out.body.assign(data.begin() + pos, data.begin() + pos + len);
        out.parts.push_back({len, false, 0});
        out.complete = true;
        pos += len;
        out.size = pos - start;
        out.raw.assign(data.begin() + start, data.begin() + pos);
        return out;
    }
    out.tag = first & 0x3F;
    while (pos < data.size()) {
        uint8_t  o = at(pos);
        BodyPart part{};
        if (o < 192) {
            part = {o, false, 1};
        } else if (o < 224) {
            part = {static_cast<size_t>(((o - 192) << 8) + at(pos + 1) + 192), false, 2};
        } else if (o == 255) {
            part = {(static_cast<size_t>(at(pos + 1)) << 24) | (at(pos + 2) << 16) |
                      (at(pos + 3) << 8) | at(pos + 4),
                    false, 5};
        } else {
            part = {static_cast<size_t>(1) << (o & 0x1F), true, 1};
        }
        pos += part.octets;
        if (part.len > data.size() - pos) {
            throw std::out_of_range("part longer than the data");
        }
        out.body.insert(out.body.end(), data.begin() + pos, data.begin() + pos + part.len);
        pos += part.len;
        out.parts.push_back(part);
        if (!part.partial) {
            out.complete = true;
            break;
        }
    }
    out.size = pos - start;
    out.raw.assign(data.begin() + start, data.begin() + pos);
    return out;
}

// Every packet of `data`, one after another; an incomplete one ends the list.
inline std::vector<Streamed>
read_all_streamed(const bytes &data)
{
    std::vector<Streamed> pkts;
    size_t                pos = 0;
    while (pos < data.size()) {
        pkts.push_back(read_streamed(data, pos));
        pos += pkts.back().size;
        if (!pkts.back().complete) {
            break;
        }
    }
    return pkts;
}

// Armored data decoded by the armor reader; binary data as it is.
inline bytes
dearmored(const bytes &data)
{
    qel::MemorySource  mem(data);
    qel::ArmoredSource arm(mem.src(), qel::ArmoredSource::AllowBinary);
    qel::MemoryDest    out;
    EXPECT_EQ(dst_write_src(&arm.src(), &out.dst()), QEL_SUCCESS);
    return out.to_vector();
}

// The literal data packet body split into its fields.
struct Literal {
    uint8_t     format;
    std::string name;
    uint32_t    mtime;
    bytes       data;
};

inline Literal
split_literal(const bytes &body)
{
    if (body.size() < 6 || body.size() < 6u + body[1]) {
        throw std::out_of_range("literal body too short");
    }
    Literal lit{};
    lit.format = body[0];
    size_t nlen = body[1];
    lit.name.assign(body.begin() + 2, body.begin() + 2 + nlen);
    size_t t = 2 + nlen;
    lit.mtime = (static_cast<uint32_t>(body[t]) << 24) | (body[t + 1] << 16) | (body[t + 2] << 8) |
                body[t + 3];
    lit.data.assign(body.begin() + t + 4, body.end());
    return lit;
}

// Inflates `in` as raw deflate (window bits -15) or as the zlib format (15); throws on a fault
// or on bytes after the stream's end.
inline bytes
inflate_all(const bytes &in, int window_bits)
{
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) {
        throw std::runtime_error("inflateInit2");
    }
    bytes out;
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        uint8_t buf[16384];
        z.next_out = buf;
        z.avail_out = sizeof(buf);
        ret = inflate(&z, Z_NO_FLUSH);
        if ((ret != Z_OK) && (ret != Z_STREAM_END)) {
            inflateEnd(&z);
            throw std::runtime_error("inflate " + std::to_string(ret));
        }
        out.insert(out.end(), buf, buf + (sizeof(buf) - z.avail_out));
    }
    size_t left = z.avail_in;
    inflateEnd(&z);
    if (left) {
        throw std::runtime_error("bytes after the deflate stream");
    }
    return out;
}

inline bytes
bunzip_all(const bytes &in)
{
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
        throw std::runtime_error("BZ2_bzDecompressInit");
    }
    bytes out;
    bz.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
    bz.avail_in = static_cast<unsigned>(in.size());
    int ret = BZ_OK;
    while (ret != BZ_STREAM_END) {
        char buf[16384];
        bz.next_out = buf;
        bz.avail_out = sizeof(buf);
        ret = BZ2_bzDecompress(&bz);
        if ((ret != BZ_OK) && (ret != BZ_STREAM_END)) {
            BZ2_bzDecompressEnd(&bz);
            throw std::runtime_error("bzDecompress " + std::to_string(ret));
        }
        if ((ret == BZ_OK) && !bz.avail_in && bz.avail_out) {
            BZ2_bzDecompressEnd(&bz);
            throw std::runtime_error("bzip2 stream cut short");
        }
        out.insert(out.end(), buf, buf + (sizeof(buf) - bz.avail_out));
    }
    size_t left = bz.avail_in;
    BZ2_bzDecompressEnd(&bz);
    if (left) {
        throw std::runtime_error("bytes after the bzip2 stream");
    }
    return out;
}

// The stream of a compressed packet's body (after the algorithm byte) by that algorithm.
inline bytes
decompress(int alg, const bytes &stream)
{
    switch (alg) {
    case PGP_C_ZIP:
        return inflate_all(stream, -15);
    case PGP_C_ZLIB:
        return inflate_all(stream, 15);
    case PGP_C_BZIP2:
        return bunzip_all(stream);
    default:
        throw std::runtime_error("unknown compression algorithm");
    }
}

// The tags of `pkts`, in order.
inline std::vector<int>
tags_of(const std::vector<Streamed> &pkts)
{
    std::vector<int> tags;
    for (const auto &p : pkts) {
        tags.push_back(p.tag);
    }
    return tags;
}

inline bool
starts_with(const bytes &b, const std::string &text)
{
    return b.size() >= text.size() && std::equal(text.begin(), text.end(), b.begin());
}

// The signature packet `pkt`, parsed by the packet layer.
inline pgp::pkt::Signature
sig_of(const Streamed &pkt)
{
    pgp::pkt::Signature sig;
    qel::MemorySource   src(pkt.raw);
    EXPECT_EQ(sig.parse(src.src()), QEL_SUCCESS);
    return sig;
}

// Suites that drive the writer entries with two unprotected keys: a version 4 Ed25519 key made
// here (index 0) and the published version 5 sample key (index 1).
class EntryKeysSuite : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        sec_ = new qel::SecurityContext();
        tkeys_ = new std::vector<pgp_transferable_key_t>();
        tkeys_->push_back(key_fixtures::make_tkey(*sec_, key_fixtures::KeySpec{}));
        tkeys_->push_back(qel_test::read_tkey(qel_test::read_file(
          std::string(QEL_TEST_DATA_DIR) + "/vectors/rfc4880bis-10/v5-sample-sk.asc")));
    }
    static void TearDownTestSuite()
    {
        delete tkeys_;
        delete sec_;
        tkeys_ = nullptr;
        sec_ = nullptr;
    }

    static qel::Key key(size_t i) { return qel::Key((*tkeys_)[i]); }

    // An entry run over 64 MiB of input into an output that fails on its 4th write.
    struct FailedRun {
        qel_result_t ret = QEL_SUCCESS;
        std::string  log;
        uint64_t     read = 0; // input bytes taken before the writer gave up
    };
    template <typename Entry> static FailedRun into_failing_output(qel_ctx_t &ctx, Entry entry)
    {
        stream_test::Recorder rec;
        pgp_dest_t            out;
        stream_test::init_recorder_dst(out, rec);
        out.write_through = true;
        rec.fail_at = 4;
        stream_test::Scripted s;
        s.virtual_len = 64ull << 20;
        pgp_source_t src{};
        stream_test::init_scripted_src(src, s);
        FailedRun run;
        run.log = qel_test::logged([&] { run.ret = entry(ctx, src, out); });
        src.close();
        dst_close(&out, true);
        run.read = s.virtual_pos;
        return run;
    }

    inline static qel::SecurityContext *               sec_ = nullptr;
    inline static std::vector<pgp_transferable_key_t> *tkeys_ = nullptr;
};

} // namespace stream_write_test

#endif
