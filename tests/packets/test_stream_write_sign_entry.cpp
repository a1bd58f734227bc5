// The signing entry of the writer frame: which layers it stacks for attached, no-wrap, detached
// and cleartext signatures, which literal header the signatures cover (only version 5 trailers
// carry it), when a compression layer is stacked, and how failures discard the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/key.h"
#include "lib/pass-provider.h"
#include "packets/stream-write.h"
#include "packets/stream_test_util.h"
#include "packets/stream_write_signed_util.h"
#include "packets/stream_write_util.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace stream_write_test;
using signed_test::sig_errors;
using stream_test::init_scripted_src;
using stream_test::pattern;
using stream_test::Scripted;

namespace {

const std::string SRC = "src/packets/stream-write";

class SignEntry : public stream_write_test::EntryKeysSuite {
  protected:
    static void
    prepare(qel_ctx_t &ctx, qel::Key &signer)
    {
        ctx.ctx = sec_;
        ctx.filename = "name.txt";
        ctx.filemtime = 1600000000;
        ctx.signers.push_back({&signer, PGP_HASH_SHA256, 0, 0});
    }

    struct Run {
        qel_result_t ret;
        bytes        out;
        std::string  log;
    };
    static Run
    sign(qel_ctx_t &ctx, const bytes &data)
    {
        qel::MemoryDest   out;
        qel::MemorySource src(data);
        Run               r{};
        r.log = qel_test::logged([&] { r.ret = qel_sign_src(ctx, src.src(), out.dst()); });
        r.out = out.to_vector();
        return r;
    }

};


// The packets of binary or armored output, read by the tests' own framing.
std::vector<Streamed>
packets(const bytes &data)
{
    return read_all_streamed(dearmored(data));
}

} // namespace

TEST_F(SignEntry, DataPaths)
{
    enum Path { ATTACHED, NO_WRAP, DETACHED, CLEARTEXT };
    struct Case {
        const char *     name;
        Path             path;
        bool             armor;
        std::string      begin; // the first line, "" for binary output
        std::vector<int> tags;
    };
    const std::vector<Case> cases = {
      {"attached", ATTACHED, false, "", {4, 11, 2}},
      {"attached, armored", ATTACHED, true, "-----BEGIN PGP MESSAGE-----\r\n", {4, 11, 2}},
      // The data is already a packet: it passes into the message unchanged.
      {"no-wrap", NO_WRAP, false, "", {4, 11, 2}},
      {"detached", DETACHED, false, "", {2}},
      {"detached, armored", DETACHED, true, "-----BEGIN PGP SIGNATURE-----\r\n", {2}},
      // Never wrapped in message armor: the cleartext writer armors its signature block.
      {"cleartext", CLEARTEXT, false, "-----BEGIN PGP SIGNED MESSAGE-----\r\n", {}},
      {"cleartext, armor flag", CLEARTEXT, true, "-----BEGIN PGP SIGNED MESSAGE-----\r\n", {}},
    };
    const bytes text = qel_test::to_bytes("first line\nsecond line  \n-dash\n");
    for (size_t k : {0, 1}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", key version " << (k ? 5 : 4));
            qel::Key  signer = key(k);
            qel_ctx_t ctx;
            prepare(ctx, signer);
            ctx.armor = c.armor;
            ctx.detached = c.path == DETACHED;
            ctx.clearsign = c.path == CLEARTEXT;
            ctx.no_wrap = c.path == NO_WRAP;
            const bytes raw_literal = {'b', 0, 0, 0, 0, 0, 'r', 'a', 'w'};
            bytes       data = c.path == NO_WRAP   ? qel_test::new_packet(11, raw_literal) :
                               c.path == CLEARTEXT ? text :
                                                     pattern(20000, 3);
            Run r = sign(ctx, data);
            ASSERT_EQ(r.ret, QEL_SUCCESS) << r.log;
            if (c.begin.empty()) {
                EXPECT_FALSE(starts_with(r.out, "-----")) << "armored";
            } else {
                EXPECT_TRUE(starts_with(r.out, c.begin)) << qel_test::to_string(r.out);
            }

            pgp::pkt::Signature sig;
            if (c.path == CLEARTEXT) {
                auto parts = signed_test::split_cleartext(qel_test::to_string(r.out));
                auto sigs = signed_test::block_sigs(parts.block);
                ASSERT_EQ(sigs.size(), 1u);
                sig = sigs[0];
                data = signed_test::canonical_text(text);
            } else {
                auto pkts = packets(r.out);
                ASSERT_EQ(tags_of(pkts), c.tags);
                sig = sig_of(pkts.back());
                if (c.path == ATTACHED) {
                    Literal lit = split_literal(pkts[1].body);
                    EXPECT_EQ(lit.data, data);
                    EXPECT_EQ(lit.name, "name.txt");
                    EXPECT_EQ(lit.format, 'b');
                } else if (c.path == NO_WRAP) {
                    EXPECT_EQ(pkts[1].raw, data);
                }
            }

            // What the signatures cover: the caller's bytes; the literal header enters only a
            // version 5 trailer: the built one when attached, none (zeros) without a literal
            // packet, cleartext included (OpenPGP.js checks zeros there).
            pgp_literal_hdr_t built{};
            qel_test::logged([&] { build_literal_hdr(ctx, built); });
            const pgp_literal_hdr_t *covered = c.path == ATTACHED ? &built : nullptr;
            EXPECT_EQ(sig.version, k ? PGP_V5 : PGP_V4);
            EXPECT_TRUE(sig_errors(sig, signer, data, *sec_, covered).empty());
            if (k) {
                // Another header breaks a version 5 signature...
                pgp_literal_hdr_t other = built;
                other.timestamp++;
                EXPECT_FALSE(sig_errors(sig, signer, data, *sec_, &other).empty());
            } else {
                // ...and means nothing to a version 4 one.
                EXPECT_TRUE(sig_errors(sig, signer, data, *sec_, nullptr).empty());
            }
        }
    }
}

TEST_F(SignEntry, CompressionLayer)
{
    struct Case {
        int          zalg;
        int          zlevel;
        bool         detached;
        bool         clearsign;
        qel_result_t ret;
        bool         compressed;
        std::string  log;
    };
    const std::vector<Case> cases = {
      // Level 0 and below: no compression layer at all, whatever the algorithm.
      {PGP_C_ZLIB, 0, false, false, QEL_SUCCESS, false, ""},
      {PGP_C_ZIP, -1, false, false, QEL_SUCCESS, false, ""},
      {PGP_C_NONE, 0, false, false, QEL_SUCCESS, false, ""},
      {PGP_C_ZIP, 1, false, false, QEL_SUCCESS, true, ""},
      {PGP_C_ZLIB, 6, false, false, QEL_SUCCESS, true, ""},
      {PGP_C_BZIP2, 9, false, false, QEL_SUCCESS, true, ""},
      // Detached and cleartext signatures are never compressed.
      {PGP_C_ZLIB, 6, true, false, QEL_SUCCESS, false, ""},
      {PGP_C_ZLIB, 6, false, true, QEL_SUCCESS, false, ""},
      {PGP_C_NONE, 5, false, false, QEL_ERROR_NOT_SUPPORTED, false,
       "unknown compression algorithm"},
      {PGP_C_ZIP, 10, false, false, QEL_ERROR_NOT_SUPPORTED, false,
       "failed to init zlib, error -2"},
      {PGP_C_ZLIB, 10, false, false, QEL_ERROR_NOT_SUPPORTED, false,
       "failed to init zlib, error -2"},
      {PGP_C_BZIP2, 10, false, false, QEL_ERROR_NOT_SUPPORTED, false,
       "failed to init bz, error -2"},
    };
    const bytes data = pattern(50000, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "alg " << c.zalg << " level " << c.zlevel
                                        << (c.detached ? " detached" : "")
                                        << (c.clearsign ? " cleartext" : ""));
        qel::Key  signer = key(0);
        qel_ctx_t ctx;
        prepare(ctx, signer);
        ctx.zalg = c.zalg;
        ctx.zlevel = c.zlevel;
        ctx.detached = c.detached;
        ctx.clearsign = c.clearsign;
        ctx.armor = true;
        Run r = sign(ctx, c.clearsign ? qel_test::to_bytes("text\n") : data);
        EXPECT_EQ(r.ret, c.ret) << r.log;
        if (c.ret) {
            EXPECT_TRUE(qel_test::contains(r.log, c.log)) << r.log;
            // Only the armor's first lines: no trailer after a failed set-up.
            EXPECT_EQ(qel_test::to_string(r.out), "-----BEGIN PGP MESSAGE-----\r\n\r\n");
            continue;
        }
        if (c.clearsign) {
            EXPECT_TRUE(starts_with(r.out, "-----BEGIN PGP SIGNED MESSAGE-----"));
            continue;
        }
        auto pkts = packets(r.out);
        ASSERT_FALSE(pkts.empty());
        if (c.detached) {
            EXPECT_EQ(tags_of(pkts), (std::vector<int>{2}));
            continue;
        }
        if (!c.compressed) {
            EXPECT_EQ(tags_of(pkts), (std::vector<int>{4, 11, 2}));
            continue;
        }
        ASSERT_EQ(tags_of(pkts), (std::vector<int>{8}));
        EXPECT_EQ(pkts[0].body[0], c.zalg);
        bytes inner = decompress(c.zalg, bytes(pkts[0].body.begin() + 1, pkts[0].body.end()));
        auto  in = packets(inner);
        ASSERT_EQ(tags_of(in), (std::vector<int>{4, 11, 2}));
        EXPECT_EQ(split_literal(in[1].body).data, data);
        EXPECT_TRUE(sig_errors(sig_of(in[2]), signer, data, *sec_).empty());
    }
}

TEST_F(SignEntry, FailedSignatureDiscardsTheMessage)
{
    // The key's password cannot be had: the signature fails at the finish, with its own code,
    // after the data went through. Nothing closes the message: no signature, no armor trailer.
    qel::Key                    signer = key(0);
    qel_key_protection_params_t params{};
    params.iterations = 1024;
    ASSERT_TRUE(signer.protect(signer.pkt(), params, "secret", *sec_));
    ASSERT_TRUE(signer.lock());
    for (bool armor : {false, true}) {
        SCOPED_TRACE(armor);
        qel_ctx_t ctx;
        prepare(ctx, signer);
        ctx.armor = armor;
        bytes data = pattern(100000, 2);
        Run   r = sign(ctx, data);
        EXPECT_EQ(r.ret, QEL_ERROR_BAD_PASSWORD);
        EXPECT_TRUE(qel_test::contains(r.log, "failed to finish stream")) << r.log;
        EXPECT_TRUE(signer.is_locked());
        if (armor) {
            std::string text = qel_test::to_string(r.out);
            EXPECT_TRUE(starts_with(r.out, "-----BEGIN PGP MESSAGE-----\r\n"));
            EXPECT_FALSE(qel_test::contains(text, "-----END")) << text;
            continue;
        }
        // The literal layer was finished before the signing layer failed: the one-pass packet
        // and the whole literal packet, but no signature.
        auto pkts = packets(r.out);
        ASSERT_EQ(tags_of(pkts), (std::vector<int>{4, 11}));
        EXPECT_TRUE(pkts[1].complete);
        EXPECT_EQ(split_literal(pkts[1].body).data, data);
    }
}

TEST_F(SignEntry, ReadFailureDiscardsTheMessage)
{
    qel::Key  signer = key(0);
    qel_ctx_t ctx;
    prepare(ctx, signer);
    ctx.armor = true;
    Scripted s;
    s.data = pattern(100000, 2);
    s.chunk = 32768;
    s.fail_at = 2;
    pgp_source_t src{};
    init_scripted_src(src, s);
    qel::MemoryDest out;
    qel_result_t    ret = QEL_SUCCESS;
    std::string     log = qel_test::logged([&] { ret = qel_sign_src(ctx, src, out.dst()); });
    src.close();
    EXPECT_EQ(ret, QEL_ERROR_FILE_READ);
    EXPECT_TRUE(qel_test::contains(log, "failed to read from source")) << log;
    std::string text = qel_test::to_string(out.to_vector());
    EXPECT_TRUE(starts_with(out.to_vector(), "-----BEGIN PGP MESSAGE-----\r\n"));
    EXPECT_FALSE(qel_test::contains(text, "-----END")) << text;
}

TEST_F(SignEntry, NoSignersIsRefused)
{
    qel_ctx_t ctx;
    ctx.ctx = sec_;
    for (bool detached : {false, true}) {
        ctx.detached = detached;
        bytes data = pattern(10, 1);
        Run   r = sign(ctx, data);
        EXPECT_EQ(r.ret, QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(SignEntry, FailingOutputStopsThePump)
{
    // The caller's output fails once the data is flowing: every data path stops reading at
    // that piece with QEL_ERROR_FILE_WRITE instead of running through the whole source.
    struct Case {
        const char *name;
        bool        no_wrap;
        bool        clearsign;
        bool        armor;
    } cases[] = {
      {"attached", false, false, false},
      {"attached, armored", false, false, true},
      {"no-wrap", true, false, false},
      {"cleartext", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::Key  signer = key(0);
        qel_ctx_t ctx;
        prepare(ctx, signer);
        ctx.no_wrap = c.no_wrap;
        ctx.clearsign = c.clearsign;
        ctx.armor = c.armor;
        FailedRun run = into_failing_output(ctx, qel_sign_src);
        EXPECT_EQ(run.ret, QEL_ERROR_FILE_WRITE);
        EXPECT_TRUE(qel_test::is_log_line(run.log, "process_stream_sequence", SRC,
                                          "failed to process data"))
          << run.log;
        EXPECT_LT(run.read, 1u << 20);
    }
}
