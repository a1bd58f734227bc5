// Peers read what the writer frame stacks: a literal packet with partial body lengths, alone or
// inside a compressed packet of each algorithm, binary or armored, is read back by `gpg -d` and
// by `sq decrypt` (which passes unencrypted data through) as the original bytes; signed messages
// made by the signing entry and password-encrypted ones made by the encryption entry, with those
// layers, verify and decrypt in both.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "packets/stream-armor.h"
#include "packets/stream-write.h"
#include "packets/stream_test_util.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/terminal_run.h"

using qel_test::bytes;
using qel_test::GnupgHome;
using qel_test::TempDir;
using stream_test::pattern;

namespace {

// One choice of layers around the literal packet. The name appears only in test traces.
struct Layering {
    const char *name;
    int         zalg;  // 0: no compression layer
    bool        armor;
};

// The message as the frame stacks it: armor, compression, literal, fed by the pump.
bytes
write_message(const Layering &l, const bytes &data, const std::string &fname, uint32_t mtime)
{
    qel_ctx_t ctx;
    ctx.zalg = l.zalg;
    ctx.zlevel = 6;
    ctx.filename = fname;
    ctx.filemtime = mtime;
    qel::MemoryDest out;
    // Three is the most that can be stacked: armor, compression and literal. Index 0 is the
    // outermost layer, and the literal layer is always the last one used.
    pgp_dest_t      layers[3];
    unsigned        count = 0;
    // Tracks the destination that the next layer writes into, starting with the memory sink.
    pgp_dest_t *    below = &out.dst();
    if (l.armor) {
        EXPECT_EQ(init_armored_dst(&layers[count], below, PGP_ARMORED_MESSAGE), QEL_SUCCESS);
        below = &layers[count++];
    }
    if (l.zalg) {
        EXPECT_EQ(init_compressed_dst(ctx, layers[count], *below), QEL_SUCCESS);
        // The layer just set up becomes the one beneath the next. "armored ZLIB" ends with armor
        // at 0, compression at 1 and literal at 2; plain "literal" has its only layer at 0.
        below = &layers[count++];
    }
    pgp_literal_hdr_t hdr{};
    // The captured log is dropped, because a name over 255 bytes logs a truncation that one of the
    // tests causes on purpose.
    qel_test::logged([&] { build_literal_hdr(ctx, hdr); });
    EXPECT_EQ(init_literal_dst(hdr, layers[count], *below), QEL_SUCCESS);
    count++;
    qel::MemorySource src(data);
    // Data enters at the innermost layer, and the pump also finishes the layers, so they only need
    // closing afterwards.
    EXPECT_EQ(process_stream_sequence(src.src(), layers, count, nullptr, &layers[count - 1]),
              QEL_SUCCESS);
    // Closing goes from the literal layer outwards, since each layer refers to the one beneath it.
    while (count) {
        dst_close(&layers[--count], false);
    }
    // The memory sink is not among the layers the pump finishes, so it is flushed here before its
    // bytes are copied.
    dst_flush(&out.dst());
    return out.to_vector();
}

// One GnuPG home serves the whole suite. Without gpg, home_ stays null and each test is skipped
// before its body can dereference it.
class StreamWriteGpg : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        if (qel_test::have_gpg()) {
            home_ = new GnupgHome();
        }
    }
    static void
    TearDownTestSuite()
    {
        delete home_;
        home_ = nullptr;
    }
    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg is not installed";
        }
    }

    static GnupgHome *home_;
};

GnupgHome *StreamWriteGpg::home_ = nullptr;

const std::vector<Layering> layerings = {
  {"literal", 0, false},
  {"armored literal", 0, true},
  {"ZIP", PGP_C_ZIP, false},
  {"ZLIB", PGP_C_ZLIB, false},
  {"BZip2", PGP_C_BZIP2, false},
  {"armored ZLIB", PGP_C_ZLIB, true},
};

// The literal header counts towards the first body part. With the 8-byte name "data.bin" it takes
// 1 + 1 + 8 + 4 = 14 bytes, so 8192 data bytes without compression make a body of 8206: one
// partial part of 8192 and a final part of 14.
const std::vector<size_t> sizes = {0, 1, 8191, 8192, 8193, 32768, 1 << 20};

bool
have_sq()
{
    // A zero exit status is taken as proof that sq can be run. Otherwise the tests leave out their
    // sq half and still check gpg.
    return qel_test::run({"sq", "--version"}).status == 0;
}

} // namespace

TEST_F(StreamWriteGpg, GpgAndSqReadTheOriginalBytes)
{
    bool     sq = have_sq();
    TempDir  dir("qel-write-frame");
    unsigned n = 0;
    for (const auto &l : layerings) {
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << l.name << ", " << size << " bytes");
            // The cast keeps the low 8 bits of the size as the pattern's seed, so 8193 gives 1 and
            // 8192 gives 0.
            bytes       data = pattern(size, static_cast<uint8_t>(size));
            bytes       msg = write_message(l, data, "data.bin", 1700000000);
            std::string path = dir.file("msg" + std::to_string(n++) + ".pgp");
            qel_test::write_file(path, msg);

            // The plaintext goes to standard output and gpg's messages to standard error, so g.out
            // can be compared byte for byte.
            auto g = home_->gpg({"--decrypt", "--output", "-", path});
            EXPECT_EQ(g.status, 0) << g.err;
            EXPECT_EQ(g.out, data);
            if (sq) {
                auto s = qel_test::run({"sq", "decrypt", path});
                EXPECT_EQ(s.status, 0) << s.err;
                EXPECT_EQ(s.out, data);
            }
        }
    }
}

TEST_F(StreamWriteGpg, FileNamesAsPeersSeeThem)
{
    // gpg lists the literal packet's fields: the name (its first 255 bytes), mode and time.
    TempDir dir("qel-write-frame");
    // The explicit size_t values give the list a single element type. Lengths 255 and 300 stand at
    // and beyond what the one-octet name length can hold.
    for (size_t len : {size_t{0}, size_t{255}, size_t{300}}) {
        SCOPED_TRACE(len);
        std::string name;
        for (size_t i = 0; i < len; i++) {
            name.push_back(static_cast<char>('a' + i % 26));
        }
        bytes       data = pattern(9000, 4);
        bytes       msg = write_message({"literal", 0, false}, data, name, 1234567890);
        std::string path = dir.file("named.pgp");
        qel_test::write_file(path, msg);
        auto list = home_->gpg({"--list-packets", path});
        EXPECT_EQ(list.status, 0) << list.err;
        // 62 is the hexadecimal code of 'b'. For the 300-byte name the expected text stops after
        // 255 bytes; shorter names pass through substr() whole.
        std::string want = "mode b (62), created 1234567890, name=\"" +
                           name.substr(0, 255) + "\"";
        EXPECT_TRUE(qel_test::contains(list.text(), want)) << list.text();
        auto g = home_->gpg({"--decrypt", "--output", "-", path});
        EXPECT_EQ(g.out, data);
    }
}

TEST_F(StreamWriteGpg, SignedMessagesFromTheEntry)
{
    // A key gpg made, signing through qel_sign_src with every layering of the frame.
    bool        sq = have_sq();
    std::string fpr = qel_test::gen_ed25519(*home_, 1600000000, "Frame", "frame@example.org");
    qel::Key    signer(qel_test::read_tkey(qel_test::export_sec(*home_, fpr)));
    TempDir     dir("qel-write-frame");
    // gpg already holds the signer's key in its home, but sq has to be handed the certificate as a
    // file.
    std::string cert = dir.file("cert.pgp");
    qel_test::write_file(cert, qel_test::export_pub(*home_, fpr));
    qel::SecurityContext sec;
    unsigned             n = 0;
    for (const auto &l : layerings) {
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << l.name << ", " << size << " bytes");
            qel_ctx_t ctx;
            ctx.ctx = &sec;
            ctx.armor = l.armor;
            ctx.zalg = l.zalg;
            ctx.zlevel = l.zalg ? 6 : 0;
            ctx.filename = "signed.bin";
            // The context keeps a pointer to signer, which therefore has to outlive each signing
            // call in the loops.
            ctx.signers.push_back({&signer, PGP_HASH_SHA256, 0, 0});
            bytes             data = pattern(size, static_cast<uint8_t>(size + 1));
            qel::MemoryDest   out;
            qel::MemorySource src(data);
            qel_result_t      ret = QEL_SUCCESS;
            // The log is captured so that a failed signing call can show it in the assertion
            // below.
            std::string       log =
              qel_test::logged([&] { ret = qel_sign_src(ctx, src.src(), out.dst()); });
            ASSERT_EQ(ret, QEL_SUCCESS) << log;
            std::string path = dir.file("signed" + std::to_string(n++) + ".pgp");
            qel_test::write_file(path, out.to_vector());

            // Status lines are sent to standard error, away from the plaintext. The GOODSIG line
            // has to be looked for because gpg also exits with 0 for a message that carries no
            // signature.
            auto g = home_->gpg({"--status-fd", "2", "--decrypt", "--output", "-", path});
            EXPECT_EQ(g.status, 0) << g.err;
            EXPECT_TRUE(qel_test::contains(g.err, "[GNUPG:] GOODSIG")) << g.err;
            EXPECT_EQ(g.out, data);
            if (sq) {
                auto s = qel_test::run({"sq", "verify", "--signer-cert", cert, path});
                EXPECT_EQ(s.status, 0) << s.err;
                EXPECT_EQ(s.out, data);
            }
        }
    }
}

TEST_F(StreamWriteGpg, EncryptedMessagesFromTheEntry)
{
    bool                 sq = have_sq();
    TempDir              dir("qel-write-frame");
    qel::SecurityContext sec;
    unsigned             n = 0;
    for (const auto &l : layerings) {
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << l.name << ", " << size << " bytes");
            qel_ctx_t ctx;
            ctx.ctx = &sec;
            ctx.armor = l.armor;
            ctx.zalg = l.zalg;
            ctx.zlevel = l.zalg ? 6 : 0;
            ctx.filename = "sealed.bin";
            // The password is the home's own passphrase: the gpg call below names no other, and
            // the same string is typed for sq.
            ASSERT_EQ(ctx.add_encryption_password(home_->passphrase, PGP_HASH_SHA256,
                                                  PGP_SA_AES_256, 65536),
                      QEL_SUCCESS);
            bytes             data = pattern(size, static_cast<uint8_t>(size + 2));
            qel::MemoryDest   out;
            qel::MemorySource src(data);
            qel_result_t      ret = QEL_SUCCESS;
            std::string       log =
              qel_test::logged([&] { ret = qel_encrypt_sign_src(ctx, src.src(), out.dst()); });
            ASSERT_EQ(ret, QEL_SUCCESS) << log;
            // n is not advanced here, because the plaintext file of sq takes the same number; the
            // increment waits until the end of the round.
            std::string path = dir.file("sealed" + std::to_string(n) + ".pgp");
            qel_test::write_file(path, out.to_vector());

            auto g = home_->gpg({"--decrypt", "--output", "-", path});
            EXPECT_EQ(g.status, 0) << g.err;
            EXPECT_EQ(g.out, data);
            if (sq) {
                // sq asks for the password on its terminal.
                std::string plain = dir.file("plain" + std::to_string(n));
                // The plaintext is written to a file, since the terminal's text also holds the
                // password prompt.
                auto s = qel_test::run_at_terminal({"sq", "decrypt", "-o", plain, path},
                                                   home_->passphrase);
                EXPECT_EQ(s.status, 0) << s.text() << s.err;
                // Stops before read_file() when sq left no output, and shows what it printed
                // instead.
                ASSERT_TRUE(std::filesystem::exists(plain)) << s.text();
                EXPECT_EQ(qel_test::read_file(plain), data);
            }
            n++;
        }
    }
}
