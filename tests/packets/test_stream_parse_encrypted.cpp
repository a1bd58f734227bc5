// Reading encrypted data: what the library's writer makes reads back for every cipher, AEAD mode
// and size around the chunk boundaries; a flipped byte anywhere in the data packet and every
// truncation are refused, and chunked data never hands out plaintext whose tag did not verify;
// the data packet ends where its length says; chunk sizes the input may not choose, and data
// without integrity protection, are reported as what they are.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/symmetric.h"
#include "lib/sec_profile.h"
#include "packets/stream-parse.h"
#include "packets/stream-write.h"
#include "support/pgp_packets.h"
#include "support/read_messages.h"
#include "support/test_util.h"
#include "packets/encrypted_read_util.h"

using namespace enc_read_test;
using read_test::read_message;
using read_test::ReadOptions;
using read_test::ReadReport;

namespace {

class EncryptedRead : public testing::Test {
  protected:
    void SetUp() override { fresh(); }

    void fresh()
    {
        ctx_ = std::make_unique<qel_ctx_t>();
        ctx_->ctx = &sec_ctx_;
    }

    // A password message of `size` bytes: CFB when `aalg` is none, else chunks of 64 bytes.
    bytes password_message(pgp_symm_alg_t ealg, pgp_aead_alg_t aalg, const bytes &data, int abits = 0)
    {
        fresh();
        ctx_->ealg = ealg;
        ctx_->aalg = aalg;
        ctx_->abits = abits;
        ctx_->passwords.push_back(fast_pass("password"));
        return write_message(*ctx_, data);
    }

    // Bytes that the literal packet (tag, one length octet, header) adds to short data.
    size_t literal_overhead()
    {
        auto pkts = packets(password_message(PGP_SA_AES_128, PGP_AEAD_EAX, {}));
        // Header and nonce, one chunk's tag, the final tag.
        return pkts.back().body.size() - 20 - 2 * 16;
    }

    ReadReport read(const bytes &msg, size_t piece = SIZE_MAX)
    {
        ReadOptions opts;
        opts.passwords = {"password"};
        opts.sec_ctx = &sec_ctx_;
        opts.input_piece = piece;
        return read_message(msg, opts);
    }

    qel::SecurityContext       sec_ctx_;
    std::unique_ptr<qel_ctx_t> ctx_;
};

constexpr size_t CHUNK = 64;

TEST_F(EncryptedRead, OwnMessagesReadBack)
{
    struct Mode {
        pgp_symm_alg_t ealg;
        pgp_aead_alg_t aalg;
    } modes[] = {
      {PGP_SA_AES_128, PGP_AEAD_NONE},
      {PGP_SA_AES_256, PGP_AEAD_NONE},
      {PGP_SA_CAMELLIA_256, PGP_AEAD_NONE},
      {PGP_SA_TWOFISH, PGP_AEAD_NONE},
      {PGP_SA_CAST5, PGP_AEAD_NONE},
      {PGP_SA_TRIPLEDES, PGP_AEAD_NONE},
      {PGP_SA_AES_128, PGP_AEAD_EAX},
      {PGP_SA_AES_256, PGP_AEAD_EAX},
      {PGP_SA_CAMELLIA_128, PGP_AEAD_EAX},
      {PGP_SA_AES_128, PGP_AEAD_OCB},
      {PGP_SA_AES_192, PGP_AEAD_OCB},
      {PGP_SA_TWOFISH, PGP_AEAD_OCB},
    };
    // The literal packet adds its header to the encrypted data: sizes are of the plaintext of
    // the data packet, around the 64-byte chunk.
    const size_t lit = literal_overhead();
    ASSERT_EQ(lit, 8u);
    const size_t sizes[] = {0, 1, CHUNK - lit - 1, CHUNK - lit, CHUNK - lit + 1, 3 * CHUNK - lit};
    for (const auto &m : modes) {
        for (size_t size : sizes) {
            for (size_t piece : {SIZE_MAX, size_t(5)}) {
                SCOPED_TRACE(testing::Message() << "cipher " << m.ealg << " aead " << m.aalg
                                                << " size " << size << " piece " << piece);
                bytes data = qel_test::pseudo_random(size, 3);
                bytes msg = password_message(m.ealg, m.aalg, data);
                auto  rep = read(msg, piece);
                ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
                EXPECT_EQ(rep.out, data);
                EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
                EXPECT_EQ(rep.info_calls, 1);
                EXPECT_EQ(rep.info_mdc, m.aalg == PGP_AEAD_NONE);
                EXPECT_EQ(rep.info_aalg, m.aalg);
                EXPECT_EQ(rep.info_salg, m.ealg);
                EXPECT_EQ(rep.start_skesk, std::optional<size_t>(0));
            }
        }
    }
}

TEST_F(EncryptedRead, LargeMessagesReadBack)
{
    // CFB data longer than what the key search can peek at, and chunks of every size octet
    // the writer uses up to the largest one.
    struct Case {
        pgp_aead_alg_t aalg;
        int            abits;
        size_t         size;
    } cases[] = {
      {PGP_AEAD_NONE, 0, 300000},
      {PGP_AEAD_EAX, 10, 200000},
      {PGP_AEAD_OCB, 16, (size_t(4) << 20) + 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "aead " << c.aalg << " bits " << c.abits);
        bytes data = qel_test::pseudo_random(c.size, 11);
        auto  rep = read(password_message(PGP_SA_AES_128, c.aalg, data, c.abits));
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out == data, true);
        EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
    }
}

// Every byte of the data packet's body flipped in turn: the message is refused. CFB data this
// small is checked whole before any of it goes out; chunked data goes out only in chunks whose
// tag verified, and never the chunk with the flipped byte nor, before the final tag, the last.
TEST_F(EncryptedRead, FlippedBytesAreRefused)
{
    for (auto aalg : {PGP_AEAD_NONE, PGP_AEAD_EAX, PGP_AEAD_OCB}) {
        SCOPED_TRACE(testing::Message() << "aead " << aalg);
        bytes      data = qel_test::pseudo_random(150, 5);
        auto       pkts = packets(password_message(PGP_SA_AES_128, aalg, data));
        bytes      msg = definite(pkts);
        const auto body = last_body_offset(pkts);
        // The AEAD header and nonce in front of the chunks.
        const size_t chunks = body + (aalg == PGP_AEAD_NONE ? 0 : 4 + pgp_cipher_aead_nonce_len(aalg));
        ASSERT_EQ(read(msg).ret, QEL_SUCCESS);
        for (size_t pos = body; pos < msg.size(); pos++) {
            SCOPED_TRACE(testing::Message() << "flipped byte " << pos - body);
            bytes bad = msg;
            bad[pos] ^= 0x20;
            auto rep = read(bad);
            EXPECT_NE(rep.ret, QEL_SUCCESS);
            EXPECT_NE(rep.done_validated, std::optional<bool>(true));
            if (aalg == PGP_AEAD_NONE) {
                EXPECT_TRUE(rep.out.empty());
                // Behind the version byte and the prefix the quick check still passes: the
                // damage is reported as such, not as a wrong password.
                if (pos >= body + 1 + 18) {
                    EXPECT_EQ(rep.ret, QEL_ERROR_BAD_STATE);
                    EXPECT_NE(rep.log.find("failed its integrity check"), std::string::npos);
                }
                continue;
            }
            // Plaintext of whole chunks before the one that was changed.
            const size_t chunk_ct = CHUNK + 16;
            const size_t flipped_chunk = pos < chunks ? 0 : (pos - chunks) / chunk_ct;
            if ((pos >= chunks) && !flipped_chunk) {
                // The version 5 password packet's tag proved the password: a first chunk that
                // fails is damaged data, not a reason to ask for the password again.
                ASSERT_EQ(rep.skesks.size(), 1u);
                EXPECT_EQ(rep.skesks[0].version, PGP_V5);
                EXPECT_EQ(rep.ret, QEL_ERROR_BAD_STATE);
                EXPECT_NE(rep.log.find("failed its integrity check"), std::string::npos);
                EXPECT_EQ(rep.sym_password_requests, 1);
            }
            EXPECT_EQ(rep.out.size() % CHUNK, 0u);
            EXPECT_LE(rep.out.size(), flipped_chunk * CHUNK);
        }
    }
}

// CFB data longer than what the key search looks at is checked at its end: a change in the
// modification detection packet's header, in its hash or in the data fails the read there.
TEST_F(EncryptedRead, LongCfbDataCheckedAtItsEnd)
{
    bytes data = qel_test::pseudo_random(100000, 13);
    bytes msg = definite(packets(password_message(PGP_SA_AES_256, PGP_AEAD_NONE, data)));
    struct Case {
        const char *name;
        size_t      from_end;
        const char *log;
    } cases[] = {
      {"MDC header", 22, "mdc header check failed"},
      {"MDC hash", 3, "mdc hash check failed"},
      {"data", 50000, "mdc hash check failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {SIZE_MAX, size_t(4099)}) {
            bytes bad = msg;
            bad[bad.size() - c.from_end] ^= 0x01;
            auto rep = read(bad, piece);
            EXPECT_NE(rep.ret, QEL_SUCCESS);
            EXPECT_NE(rep.done_validated, std::optional<bool>(true));
            EXPECT_NE(rep.log.find(c.log), std::string::npos) << rep.log;
        }
    }
}

// Chunked data of three chunks of 128 KiB: a changed byte in the second chunk gives the first
// chunk and nothing of the second; a changed final tag gives the chunks but never the last one.
// (A failing read drops the pieces that the layers above were filling: up to two pieces before
// the failing chunk may be missing too, never more.)
TEST_F(EncryptedRead, ChunksGoOutOnlyBehindTheirTags)
{
    const size_t chunk = 131072;
    bytes        data = qel_test::pseudo_random(2 * chunk + 30000, 9);
    auto         pkts = packets(password_message(PGP_SA_AES_256, PGP_AEAD_EAX, data, 11));
    bytes        msg = definite(pkts);
    const size_t chunks = last_body_offset(pkts) + 4 + 16;
    const size_t last_ct = msg.size() - chunks - 2 * (chunk + 16) - 16;
    ASSERT_GT(last_ct, 16u);
    ASSERT_LT(last_ct, chunk + 16);
    struct Case {
        const char *name;
        size_t      pos;
        size_t      verified; // plaintext of the chunks before the failing one
        const char *log;
    } cases[] = {
      {"second chunk's data", chunks + chunk + 16 + 3, chunk, "failed to finalize aead chunk"},
      {"second chunk's tag", chunks + 2 * chunk + 16 + 1, chunk, "failed to finalize aead chunk"},
      {"last chunk's data", chunks + 2 * (chunk + 16) + 5, 2 * chunk, "failed to finalize aead chunk"},
      {"final tag", msg.size() - 1, 2 * chunk, "wrong last chunk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes bad = msg;
        bad[c.pos] ^= 1;
        auto rep = read(bad);
        EXPECT_NE(rep.ret, QEL_SUCCESS);
        EXPECT_TRUE(is_prefix(rep.out, data));
        EXPECT_LE(rep.out.size(), c.verified);
        EXPECT_GE(rep.out.size(), c.verified - 2 * PGP_PARSE_PIECE - 64);
        EXPECT_NE(rep.log.find(c.log), std::string::npos) << rep.log;
    }
}

// Every shorter body, framed with its own length (the packet ends cleanly, early) and cut off
// inside the original framing: both refused, chunked data without its last chunk.
TEST_F(EncryptedRead, TruncationsAreRefused)
{
    for (auto aalg : {PGP_AEAD_NONE, PGP_AEAD_OCB}) {
        SCOPED_TRACE(testing::Message() << "aead " << aalg);
        bytes data = qel_test::pseudo_random(100, 6);
        auto  pkts = packets(password_message(PGP_SA_AES_128, aalg, data));
        bytes msg = definite(pkts);
        const size_t body = last_body_offset(pkts);
        const bytes  full = pkts.back().body;
        for (size_t len = 0; len < full.size(); len++) {
            SCOPED_TRACE(testing::Message() << "body of " << len);
            auto short_pkts = pkts;
            short_pkts.back().body.resize(len);
            auto framed = read(definite(short_pkts));
            EXPECT_NE(framed.ret, QEL_SUCCESS);
            EXPECT_NE(framed.done_validated, std::optional<bool>(true));
            EXPECT_LT(framed.out.size(), data.size());
            bytes cut(msg.begin(), msg.begin() + body + len);
            auto  rep = read(cut);
            EXPECT_NE(rep.ret, QEL_SUCCESS);
            EXPECT_LT(rep.out.size(), data.size());
        }
    }
}

// A data packet of definite length followed by another packet, as sq writes them: the bytes
// behind it never enter its integrity check.
TEST_F(EncryptedRead, DataPacketEndsAtItsLength)
{
    const bytes marker = qel_test::new_packet(PGP_PKT_MARKER, {'P', 'G', 'P'});
    for (auto aalg : {PGP_AEAD_NONE, PGP_AEAD_EAX}) {
        SCOPED_TRACE(testing::Message() << "aead " << aalg);
        bytes data = qel_test::pseudo_random(1000, 8);
        bytes msg = definite(packets(password_message(PGP_SA_AES_256, aalg, data)));
        msg.insert(msg.end(), marker.begin(), marker.end());
        auto rep = read(msg);
        EXPECT_EQ(rep.out, data) << rep.log;
        EXPECT_EQ(rep.done_validated, std::optional<bool>(true)) << rep.log;
        EXPECT_EQ(rep.log.find("mdc"), std::string::npos) << rep.log;
        EXPECT_EQ(rep.log.find("aead"), std::string::npos) << rep.log;
    }
}

// The chunk size octet decides the plaintext held before its tag is checked: 16 (4 MiB) is
// the largest the input may ask for.
TEST_F(EncryptedRead, ChunkSizeOctets)
{
    bytes      data = qel_test::pseudo_random(500, 2);
    auto       pkts = packets(password_message(PGP_SA_AES_128, PGP_AEAD_OCB, data, 16));
    const auto pos = last_body_offset(pkts) + 3;
    bytes      msg = definite(pkts);
    ASSERT_EQ(msg[pos], 16);
    EXPECT_EQ(read(msg).out, data);
    for (uint8_t octet : {17, 20, 56, 57, 255}) {
        SCOPED_TRACE(testing::Message() << "octet " << int(octet));
        bytes bad = msg;
        bad[pos] = octet;
        auto rep = read(bad);
        EXPECT_EQ(rep.ret, QEL_ERROR_BAD_FORMAT);
        EXPECT_NE(rep.log.find("too large chunk size: " + std::to_string(octet)),
                  std::string::npos)
          << rep.log;
        EXPECT_EQ(rep.sym_password_requests, 0);
    }
}

// Symmetrically encrypted data (tag 9) decrypts, and is never reported as protected.
TEST_F(EncryptedRead, DataWithoutIntegrityProtection)
{
    const uint8_t    salt[PGP_S2K_SALT_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
    pgp_sk_sesskey_t skey = salted_skesk(PGP_SA_AES_128, salt);
    uint8_t          key[16] = {};
    ASSERT_TRUE(pgp_s2k_derive_key(&skey.s2k, "password", key, sizeof(key)));

    bytes data = qel_test::pseudo_random(700, 4);
    // Format, an empty file name and a zero date.
    bytes lit = {'b', 0, 0, 0, 0, 0};
    lit.insert(lit.end(), data.begin(), data.end());
    bytes plain = qel_test::packet(PGP_PKT_LITDATA, lit);

    bytes prefix = qel_test::pseudo_random(18, 1);
    prefix[16] = prefix[14];
    prefix[17] = prefix[15];
    pgp_crypt_t crypt{};
    ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, PGP_SA_AES_128, key, nullptr));
    bytes body(prefix.size() + plain.size());
    pgp_cipher_cfb_encrypt(&crypt, body.data(), prefix.data(), prefix.size());
    pgp_cipher_cfb_resync(&crypt, body.data() + 2);
    pgp_cipher_cfb_encrypt(&crypt, body.data() + prefix.size(), plain.data(), plain.size());
    pgp_cipher_cfb_finish(&crypt);

    bytes msg = definite({skesk_packet(skey), {PGP_PKT_SE_DATA, body}});
    auto  rep = read(msg);
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, data);
    EXPECT_EQ(rep.done_validated, std::optional<bool>(false));
    EXPECT_FALSE(rep.info_mdc);
    EXPECT_EQ(rep.info_aalg, PGP_AEAD_NONE);
    EXPECT_EQ(rep.info_salg, PGP_SA_AES_128);
    EXPECT_NE(rep.log.find("no integrity protection"), std::string::npos) << rep.log;

    // A wrong password fails the repeated prefix bytes: nothing comes out.
    ReadOptions wrong;
    wrong.passwords = {"other"};
    wrong.sec_ctx = &sec_ctx_;
    auto bad = read_message(msg, wrong);
    EXPECT_NE(bad.ret, QEL_SUCCESS);
    EXPECT_TRUE(bad.out.empty());
}

} // namespace
