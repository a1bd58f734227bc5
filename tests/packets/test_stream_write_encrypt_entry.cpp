// The encryption entry of the writer frame: the layers it stacks inside the encrypted data
// (compression only above level 0, signing, literal data or the caller's bytes as they are),
// the literal header the signatures cover, and how failures discard the stack. The messages are
// opened with the tests' own readers (Botan alone), not with the code under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/key.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-write.h"
#include "packets/stream_test_util.h"
#include "packets/stream_write_signed_util.h"
#include "packets/stream_write_util.h"
#include "support/encrypted_messages.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace stream_write_test;
using stream_test::init_scripted_src;
using stream_test::pattern;
using stream_test::Scripted;

namespace {

class EncryptEntry : public stream_write_test::EntryKeysSuite {
  protected:
    // A context with one password; `pass` receives a copy of its entry, since the encryption
    // empties the context's list.
    static void
    prepare(qel_ctx_t &ctx, qel_symmetric_pass_info_t &pass)
    {
        ctx.ctx = sec_;
        ctx.filename = "secret.txt";
        ctx.filemtime = 1500000000;
        pass = enc_test::pass_entry("frame", PGP_SA_AES_256);
        ctx.passwords.push_back(pass);
    }

};


// The plain contents of a message encrypted with one password: its packets, read by the tests'
// own framing.
std::vector<Streamed>
open_message(const bytes &msg, const qel_symmetric_pass_info_t &pass, pgp_aead_alg_t aalg)
{
    auto outer = read_all_streamed(dearmored(msg));
    if (outer.size() != 2) {
        ADD_FAILURE() << "expected a password packet and the encrypted data";
        return {};
    }
    EXPECT_EQ(outer[1].tag, aalg ? PGP_PKT_AEAD_ENCRYPTED : PGP_PKT_SE_IP_DATA);
    auto  skey = enc_test::parse_skesk({outer[0].tag, outer[0].body});
    auto  sk = enc_test::open_skesk(skey, pass, PGP_SA_AES_256);
    bytes plain;
    if (aalg) {
        auto opened = enc_test::open_aead(outer[1].body, sk.key);
        EXPECT_TRUE(opened.ok);
        plain = opened.data;
    } else {
        plain = enc_test::open_seipd(outer[1].body, sk.alg, sk.key);
    }
    return read_all_streamed(plain);
}

} // namespace

TEST_F(EncryptEntry, LayersInsideTheEncryption)
{
    struct Case {
        const char *   name;
        int            zalg;
        int            zlevel;
        bool           armor;
        pgp_aead_alg_t aalg;
    };
    const std::vector<Case> cases = {
      {"literal only", PGP_C_ZLIB, 0, false, PGP_AEAD_NONE},
      {"negative level", PGP_C_ZIP, -3, false, PGP_AEAD_NONE},
      {"armored", PGP_C_NONE, 0, true, PGP_AEAD_NONE},
      {"ZIP", PGP_C_ZIP, 6, false, PGP_AEAD_NONE},
      {"ZLIB, armored", PGP_C_ZLIB, 9, true, PGP_AEAD_NONE},
      {"BZip2, OCB", PGP_C_BZIP2, 3, false, PGP_AEAD_OCB},
      {"literal, EAX", PGP_C_NONE, 0, false, PGP_AEAD_EAX},
    };
    for (size_t size : {size_t{0}, size_t{1}, size_t{8193}, size_t{32768}, size_t{200000}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << size << " bytes");
            qel_ctx_t                 ctx;
            qel_symmetric_pass_info_t pass;
            prepare(ctx, pass);
            ctx.zalg = c.zalg;
            ctx.zlevel = c.zlevel;
            ctx.armor = c.armor;
            ctx.aalg = c.aalg;
            bytes data = pattern(size, 6);
            auto  res = enc_test::encrypt_message(ctx, data);
            ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
            EXPECT_EQ(starts_with(res.out, "-----BEGIN PGP MESSAGE-----\r\n"), c.armor);
            EXPECT_TRUE(ctx.passwords.empty());

            auto inner = open_message(res.out, pass, c.aalg);
            if (c.zlevel > 0) {
                ASSERT_EQ(tags_of(inner), (std::vector<int>{PGP_PKT_COMPRESSED}));
                ASSERT_FALSE(inner[0].body.empty());
                EXPECT_EQ(inner[0].body[0], c.zalg);
                inner = read_all_streamed(
                  decompress(c.zalg, bytes(inner[0].body.begin() + 1, inner[0].body.end())));
            }
            ASSERT_EQ(tags_of(inner), (std::vector<int>{PGP_PKT_LITDATA}));
            ASSERT_TRUE(inner[0].complete);
            Literal lit = split_literal(inner[0].body);
            EXPECT_EQ(lit.format, 'b');
            EXPECT_EQ(lit.name, "secret.txt");
            EXPECT_EQ(lit.mtime, 1500000000u);
            EXPECT_EQ(lit.data, data);
        }
    }
}

TEST_F(EncryptEntry, EmptySourceIsTheLiteralHeaderAlone)
{
    qel_ctx_t                 ctx;
    qel_symmetric_pass_info_t pass;
    prepare(ctx, pass);
    ctx.filename.clear();
    ctx.filemtime = 0x01020304;
    auto res = enc_test::encrypt_message(ctx, {});
    ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
    auto inner = open_message(res.out, pass, PGP_AEAD_NONE);
    ASSERT_EQ(inner.size(), 1u);
    // One definite part: format, name length 0, the time.
    EXPECT_EQ(inner[0].raw, (bytes{0xCB, 0x06, 'b', 0x00, 0x01, 0x02, 0x03, 0x04}));
}

TEST_F(EncryptEntry, SignedInsideTheEncryption)
{
    // Attached: one-pass packet, literal, signature, the built header in a version 5 trailer.
    // No-wrap: the caller's bytes stand between one-pass packet and signature unchanged, and
    // the signatures cover them with no literal header at all.
    for (size_t k : {0, 1}) {
        for (bool no_wrap : {false, true}) {
            SCOPED_TRACE(testing::Message() << "key version " << (k ? 5 : 4)
                                            << (no_wrap ? ", no-wrap" : ", attached"));
            qel::Key                  signer = key(k);
            qel_ctx_t                 ctx;
            qel_symmetric_pass_info_t pass;
            prepare(ctx, pass);
            ctx.no_wrap = no_wrap;
            ctx.zalg = PGP_C_ZIP;
            ctx.zlevel = 0;
            ctx.signers.push_back({&signer, PGP_HASH_SHA256, 0, 0});
            bytes data = no_wrap ? qel_test::new_packet(
                                     PGP_PKT_LITDATA, bytes{'b', 0, 0, 0, 0, 0, 'x', 'y', 'z'}) :
                                   pattern(40000, 9);
            auto res = enc_test::encrypt_message(ctx, data);
            ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
            auto inner = open_message(res.out, pass, PGP_AEAD_NONE);
            ASSERT_EQ(tags_of(inner), (std::vector<int>{4, 11, 2}));
            pgp_literal_hdr_t built{};
            qel_test::logged([&] { build_literal_hdr(ctx, built); });
            if (no_wrap) {
                EXPECT_EQ(inner[1].raw, data);
            } else {
                EXPECT_EQ(split_literal(inner[1].body).data, data);
            }
            auto sig = sig_of(inner[2]);
            EXPECT_EQ(sig.version, k ? PGP_V5 : PGP_V4);
            EXPECT_TRUE(
              signed_test::sig_errors(sig, signer, data, *sec_, no_wrap ? nullptr : &built)
                .empty());
            if (k) {
                EXPECT_FALSE(
                  signed_test::sig_errors(sig, signer, data, *sec_, no_wrap ? &built : nullptr)
                    .empty());
            }
        }
    }
}

TEST_F(EncryptEntry, FailedSetupDiscardsTheLayersBefore)
{
    // Compression refused after armor and encryption were stacked: the armor has no trailer.
    qel_ctx_t                 ctx;
    qel_symmetric_pass_info_t pass;
    prepare(ctx, pass);
    ctx.armor = true;
    ctx.zalg = PGP_C_ZLIB;
    ctx.zlevel = 10;
    auto res = enc_test::encrypt_message(ctx, pattern(1000, 1));
    EXPECT_EQ(res.ret, QEL_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(qel_test::contains(res.log, "failed to init zlib, error -2")) << res.log;
    std::string text = qel_test::to_string(res.out);
    EXPECT_TRUE(starts_with(res.out, "-----BEGIN PGP MESSAGE-----\r\n")) << text;
    EXPECT_FALSE(qel_test::contains(text, "-----END")) << text;

    // Nothing to encrypt to: the encryption layer refuses, the armor is discarded.
    qel_ctx_t none;
    none.ctx = sec_;
    none.armor = true;
    res = enc_test::encrypt_message(none, pattern(1000, 1));
    EXPECT_EQ(res.ret, QEL_ERROR_BAD_PARAMETERS);
    text = qel_test::to_string(res.out);
    EXPECT_FALSE(qel_test::contains(text, "-----END")) << text;
}

TEST_F(EncryptEntry, ReadFailureLeavesTheDataUnterminated)
{
    // The source fails after 64 KiB went into the stack: the encrypted packet gets no final
    // part (so no modification detection code) and the armor no trailer.
    for (bool armor : {false, true}) {
        SCOPED_TRACE(armor);
        qel_ctx_t                 ctx;
        qel_symmetric_pass_info_t pass;
        prepare(ctx, pass);
        ctx.armor = armor;
        Scripted s;
        s.data = pattern(300000, 2);
        s.chunk = 32768;
        s.fail_at = 3;
        pgp_source_t src{};
        init_scripted_src(src, s);
        qel::MemoryDest out;
        qel_result_t    ret = QEL_SUCCESS;
        std::string     log =
          qel_test::logged([&] { ret = qel_encrypt_sign_src(ctx, src, out.dst()); });
        src.close();
        EXPECT_EQ(ret, QEL_ERROR_FILE_READ);
        EXPECT_TRUE(qel_test::contains(log, "failed to read from source")) << log;
        bytes wire = out.to_vector();
        if (armor) {
            EXPECT_FALSE(qel_test::contains(qel_test::to_string(wire), "-----END"));
            continue;
        }
        auto pkts = read_all_streamed(wire);
        ASSERT_EQ(tags_of(pkts),
                  (std::vector<int>{PGP_PKT_SK_SESSION_KEY, PGP_PKT_SE_IP_DATA}));
        EXPECT_FALSE(pkts[1].complete);
        EXPECT_FALSE(pkts[1].parts.empty());
    }
}

TEST_F(EncryptEntry, FailingOutputStopsThePump)
{
    // The caller's output fails once the encrypted data is flowing: the pump stops at that
    // piece with QEL_ERROR_FILE_WRITE instead of encrypting the whole source into it.
    struct Case {
        const char *   name;
        pgp_aead_alg_t aalg;
        bool           sign;
        int            zlevel;
    } cases[] = {
      {"CFB", PGP_AEAD_NONE, false, 0},
      {"OCB", PGP_AEAD_OCB, false, 0},
      {"EAX, signed", PGP_AEAD_EAX, true, 0},
      {"CFB, signed and compressed", PGP_AEAD_NONE, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel_ctx_t                 ctx;
        qel_symmetric_pass_info_t pass;
        prepare(ctx, pass);
        ctx.aalg = c.aalg;
        ctx.zlevel = c.zlevel;
        ctx.zalg = PGP_C_ZIP;
        qel::Key signer = key(0);
        if (c.sign) {
            ctx.signers.push_back({&signer, PGP_HASH_SHA256, 0, 0});
        }
        FailedRun run = into_failing_output(ctx, qel_encrypt_sign_src);
        EXPECT_EQ(run.ret, QEL_ERROR_FILE_WRITE);
        EXPECT_TRUE(qel_test::contains(run.log, "failed to process data")) << run.log;
        // Zero bytes compress so well that the failure takes longer to show with compression.
        EXPECT_LT(run.read, c.zlevel ? (64ull << 20) / 4 : 1u << 20);
    }
}
