/*
 * Runs the Cipher wrapper against Botan in CBC and OCB mode, with known answers, damaged input,
 * tight buffers and refused settings. Tests that process data get a keyed cipher from make, then
 * push the input through one finish call or through several updates and a finish, and compare the
 * output trimmed to the bytes written. A cipher serves one message here: once finish has been
 * called, the next pass builds another. Failures are checked twice, by the returned value and by
 * the text logged, which is picked out by function name and SOURCE.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <botan/cipher_mode.h>

#include "support/kat_file.h"
#include "support/log_capture.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/cipher_botan.h"
#include "lib/logging.h"

using qel_test::bytes;
using qel_test::log_message;
using qel_test::logged;
using qel_test::unhex;

namespace {

// Where the diagnostics under test come from.
const char SOURCE[] = "src/lib/crypto/cipher_botan";

// Turns a section heading of the CBC vector file into an algorithm id. An unknown heading throws,
// which GoogleTest reports as a failure of the running test, so a new section in that file needs a
// branch here.
pgp_symm_alg_t
alg_of_section(const std::string &name)
{
    if (name == "AES-128") {
        return PGP_SA_AES_128;
    }
    if (name == "AES-256") {
        return PGP_SA_AES_256;
    }
    if (name == "IDEA") {
        return PGP_SA_IDEA;
    }
    throw std::runtime_error("unknown section " + name);
}

// Builds a cipher that is ready for data: key first, then IV, then associated data. Setting the IV
// does not yet count as starting the message, so set_ad is still accepted after it. The caller
// keeps nopad and tag consistent with the mode, as both are passed on unchanged.
std::unique_ptr<Cipher>
make(bool encrypt, pgp_symm_alg_t alg, pgp_cipher_mode_t mode, size_t tag, bool nopad,
     const bytes &key, const bytes &iv, const bytes &ad = {})
{
    auto c = encrypt ? Cipher::encryption(alg, mode, tag, nopad) :
                       Cipher::decryption(alg, mode, tag, nopad);
    EXPECT_TRUE(c);
    // EXPECT_TRUE only records a failure and carries on, so this return keeps the setters below
    // from being called on a null pointer.
    if (!c) {
        return c;
    }
    EXPECT_TRUE(c->set_key(key.data(), key.size()));
    EXPECT_TRUE(c->set_iv(iv.data(), iv.size()));
    // Empty associated data means set_ad is not called at all, so vectors without any also cover a
    // message that never had it set.
    if (!ad.empty()) {
        EXPECT_TRUE(c->set_ad(ad.data(), ad.size()));
    }
    return c;
}

// All of `in` through one finish call into a buffer of exactly `room` bytes.
bool
finish_all(Cipher &c, const bytes &in, bytes &out, size_t room)
{
    // The buffer is exactly as large as the room under test, so out.size() is the limit that
    // finish sees. After a failure it keeps this size and is not trimmed.
    out.assign(room, 0xEE);
    size_t written = 0, read = 0;
    bool   ok = c.finish(out.data(), out.size(), &written, in.data(), in.size(), &read);
    if (ok) {
        EXPECT_EQ(read, in.size());
        out.resize(written);
    }
    return ok;
}

// `in` through update calls of `step` input bytes each, then finish on what is left; `hold`
// bytes (an AEAD tag being decrypted) are always left for finish.
bool
update_then_finish(Cipher &c, const bytes &in, size_t step, bytes &out, size_t hold = 0)
{
    // The 64 spare bytes leave room for output longer than the input, such as the 16-byte tag that
    // OCB encryption adds in finish.
    out.assign(in.size() + 64, 0xEE);
    size_t in_pos = 0, out_pos = 0;
    // The comparison is strict, so finish gets at least one byte beyond `hold`. With 48 bytes, a
    // step of 16 and no hold, two updates run and finish takes the last 16. With 64 bytes of OCB
    // ciphertext and a hold of 16, updates stop at 32 left: one block and the tag.
    while (in.size() - in_pos > step + hold) {
        size_t written = 0, read = 0;
        if (!c.update(out.data() + out_pos, out.size() - out_pos, &written, in.data() + in_pos, step,
                      &read)) {
            return false;
        }
        // An update may take less than it was offered, but only in whole granules. The position
        // therefore moves by what was read, not by `step`, and the rest is offered again.
        EXPECT_EQ(read % c.update_granularity(), 0u);
        EXPECT_LE(written, read);
        in_pos += read;
        out_pos += written;
        // A step shorter than a granule is accepted but consumes nothing, and would repeat
        // forever. Leaving the loop hands the whole remaining input to finish.
        if (!read) {
            break;
        }
    }
    size_t written = 0, read = 0;
    if (!c.finish(out.data() + out_pos, out.size() - out_pos, &written, in.data() + in_pos,
                  in.size() - in_pos, &read)) {
        return false;
    }
    // Finish has to take everything that the updates left, or the end of the message would be lost
    // unnoticed.
    EXPECT_EQ(in_pos + read, in.size());
    out.resize(out_pos + written);
    return true;
}

} // namespace

// Pins the name handed to Botan: algorithm, mode, the tag length in brackets when it is not zero,
// and a NoPadding suffix. The suffix belongs to CBC alone, so OCB with a 16-byte tag has the same
// name whether nopad is set or not. Unsupported algorithms and modes get no name.
TEST(Cipher, ModeNames)
{
    struct Case {
        // Algorithm and mode are plain integers so that the table can also hold the bare mode
        // value 4. They are cast to the enum types only at the call.
        int         alg;
        int         mode;
        size_t      tag;
        bool        nopad;
        const char *name;
    } cases[] = {
      {PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, 0, true, "AES-128/CBC/NoPadding"},
      {PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, 0, false, "AES-128/CBC"},
      {PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 0, true, "AES-256/CBC/NoPadding"},
      {PGP_SA_IDEA, PGP_CIPHER_MODE_CBC, 0, true, "IDEA/CBC/NoPadding"},
      {PGP_SA_AES_256, PGP_CIPHER_MODE_OCB, 16, false, "AES-256/OCB(16)"},
      {PGP_SA_AES_256, PGP_CIPHER_MODE_OCB, 16, true, "AES-256/OCB(16)"},
      {PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 0, false, "AES-128/OCB"},
      {PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, 8, true, "AES-128/CBC(8)/NoPadding"},
      {PGP_SA_AES_192, PGP_CIPHER_MODE_CBC, 0, true, ""},
      {PGP_SA_CAMELLIA_128, PGP_CIPHER_MODE_CBC, 0, true, ""},
      {PGP_SA_AES_128, PGP_CIPHER_MODE_CFB, 0, true, ""},
      {PGP_SA_AES_128, PGP_CIPHER_MODE_NONE, 0, true, ""},
      {PGP_SA_AES_128, 4, 0, true, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Cipher_Botan::make_name(static_cast<pgp_symm_alg_t>(c.alg),
                                          static_cast<pgp_cipher_mode_t>(c.mode), c.tag, c.nopad),
                  c.name)
          << c.alg << "/" << c.mode;
    }
}

// Covers two kinds of refusal that end in the same message: combinations that make_name has no
// name for, and well-formed names that Botan itself turns down. Each is tried in both directions.
TEST(Cipher, CreationRefused)
{
    struct Case {
        pgp_symm_alg_t    alg;
        pgp_cipher_mode_t mode;
        size_t            tag;
        // The text expected between the quotes of the log message.
        const char *      name;
    } cases[] = {
      {PGP_SA_AES_192, PGP_CIPHER_MODE_CBC, 0, ""},
      {PGP_SA_AES_128, PGP_CIPHER_MODE_CFB, 0, ""},
      {PGP_SA_TWOFISH, PGP_CIPHER_MODE_OCB, 16, ""},
      // Botan's OCB needs a 128-bit block.
      {PGP_SA_IDEA, PGP_CIPHER_MODE_OCB, 16, "IDEA/OCB(16)"},
      // An OCB tag longer than the block.
      {PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 20, "AES-128/OCB(20)"},
    };
    for (const auto &c : cases) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (encrypt ? " encrypt" : " decrypt"));
            std::unique_ptr<Cipher> cipher;
            // The lambda stores its result in an outer variable, because logged returns the
            // captured text.
            std::string             out = logged([&] {
                cipher = encrypt ? Cipher::encryption(c.alg, c.mode, c.tag, true) :
                                   Cipher::decryption(c.alg, c.mode, c.tag, true);
            });
            EXPECT_FALSE(cipher);
            EXPECT_EQ(log_message(out, "create", SOURCE),
                      "Failed to create cipher '" + std::string(c.name) + "'")
              << out;
        }
    }
}

TEST(Cipher, CbcKnownAnswers)
{
    auto blocks = qel_test::read_kat_file(std::string(QEL_TEST_DATA_DIR) + "/cipher/cbc.vec");
    // Pinning the count keeps a shortened or misread file from passing with fewer cases run.
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto &b : blocks) {
        SCOPED_TRACE(b.where());
        pgp_symm_alg_t alg = alg_of_section(b.section);
        bytes          key = b.get("Key"), iv = b.get("IV");
        bytes          plain = b.get("Plain"), cipher = b.get("Cipher");
        bytes          out;

        auto enc = make(true, alg, PGP_CIPHER_MODE_CBC, 0, true, key, iv);
        // A CBC IV is one block long, so its length in the file gives the expected block size: 16
        // bytes for AES and 8 for IDEA.
        EXPECT_EQ(enc->block_size(), iv.size());
        // Without padding, CBC output is as long as its input, so room for exactly that many bytes
        // has to be enough.
        ASSERT_TRUE(finish_all(*enc, plain, out, plain.size()));
        EXPECT_EQ(out, cipher);
        auto dec = make(false, alg, PGP_CIPHER_MODE_CBC, 0, true, key, iv);
        ASSERT_TRUE(finish_all(*dec, cipher, out, cipher.size()));
        EXPECT_EQ(out, plain);

        // Update steps that are not whole granules leave the rest to later calls.
        for (size_t step : {size_t(1), iv.size(), iv.size() + 3, size_t(40)}) {
            // With 16-byte blocks, a step of 19 consumes 16 bytes per call and a step of 40
            // consumes 32. A step of 1 consumes nothing, so finish does all the work.
            SCOPED_TRACE(step);
            enc = make(true, alg, PGP_CIPHER_MODE_CBC, 0, true, key, iv);
            ASSERT_TRUE(update_then_finish(*enc, plain, step, out));
            EXPECT_EQ(out, cipher);
            dec = make(false, alg, PGP_CIPHER_MODE_CBC, 0, true, key, iv);
            ASSERT_TRUE(update_then_finish(*dec, cipher, step, out));
            EXPECT_EQ(out, plain);
        }
    }
}

// The Cipher field holds the ciphertext followed by the 16-byte tag, so encryption needs room for
// cipher.size() and decryption only for plain.size().
TEST(Cipher, OcbKnownAnswers)
{
    auto blocks = qel_test::read_kat_file(std::string(QEL_TEST_DATA_DIR) + "/cipher/ocb_aes128.vec");
    // An empty list would skip the loop below and pass without testing anything.
    ASSERT_FALSE(blocks.empty());
    for (const auto &b : blocks) {
        SCOPED_TRACE(b.where());
        bytes key = b.get("Key"), nonce = b.get("Nonce"), ad = b.get("AD");
        bytes plain = b.get("Plain"), cipher = b.get("Cipher");
        bytes out;

        auto enc = make(true, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 16, true, key, nonce, ad);
        ASSERT_TRUE(finish_all(*enc, plain, out, cipher.size()));
        EXPECT_EQ(out, cipher);
        auto dec = make(false, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 16, true, key, nonce, ad);
        ASSERT_TRUE(finish_all(*dec, cipher, out, plain.size()));
        EXPECT_EQ(out, plain);

        enc = make(true, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 16, true, key, nonce, ad);
        ASSERT_TRUE(update_then_finish(*enc, plain, 16, out));
        EXPECT_EQ(out, cipher);
        dec = make(false, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 16, true, key, nonce, ad);
        // The last 16 bytes are held back for finish, since update would take the tag for ordinary
        // ciphertext.
        ASSERT_TRUE(update_then_finish(*dec, cipher, 16, out, 16));
        EXPECT_EQ(out, plain);

        // A changed tag, ciphertext or associated data fails the final call with Botan's text.
        bytes bad_tag = cipher;
        // Flipping one bit leaves the length alone, so the refusal comes from comparing the tag
        // and not from a size check.
        bad_tag.back() ^= 0x80;
        bytes bad_ad = ad;
        // Appending a byte also works for vectors with empty associated data, where there is no
        // byte to flip.
        bad_ad.push_back(0);
        struct Tamper {
            bytes in;
            bytes ad;
        } tampers[] = {{bad_tag, ad}, {cipher, bad_ad}};
        for (const auto &t : tampers) {
            // The second case decrypts untouched ciphertext under the longer associated data,
            // which the tag covers as well.
            dec = make(false, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 16, true, key, nonce, t.ad);
            bool        ok = true;
            std::string log = logged([&] { ok = finish_all(*dec, t.in, out, plain.size()); });
            EXPECT_FALSE(ok);
            EXPECT_NE(log_message(log, "finish", SOURCE), "") << log;
        }
    }
}

// Once an update has consumed data, associated data can no longer be set. The same call succeeded
// inside make, so its timing is the only difference.
TEST(Cipher, AssociatedDataOnlyBeforeStart)
{
    bytes key(16, 1), nonce(12, 2), ad = {1, 2, 3}, in(32, 4), out(64);
    auto  enc = make(true, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 16, true, key, nonce, ad);
    size_t written = 0, read = 0;
    ASSERT_TRUE(enc->update(out.data(), out.size(), &written, in.data(), 16, &read));
    EXPECT_EQ(read, 16u);
    bool        ok = true;
    std::string log = logged([&] { ok = enc->set_ad(ad.data(), ad.size()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log_message(log, "set_ad", SOURCE), "Failed to set AAD: cipher is already started.")
      << log;
}

// With padding, a damaged last block fails with the text Botan gives for the bad padding.
TEST(Cipher, CbcPadding)
{
    bytes key(32, 5), iv(16, 6), plain = qel_test::to_bytes("twenty bytes of text");
    bytes ct, out;
    auto  enc = make(true, PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 0, false, key, iv);
    // The 20 bytes of text are padded to the next block boundary, which gives 32 bytes of
    // ciphertext.
    ASSERT_TRUE(finish_all(*enc, plain, ct, 32));
    EXPECT_EQ(ct.size(), 32u);
    auto dec = make(false, PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 0, false, key, iv);
    // Room for all 32 bytes is offered although only 20 come back; finish_all trims the rest
    // before the comparison.
    ASSERT_TRUE(finish_all(*dec, ct, out, 32));
    EXPECT_EQ(out, plain);

    bytes bad = ct;
    // In CBC a change to one ciphertext byte garbles the whole decrypted block, so the padding at
    // its end is almost surely broken.
    bad[31] ^= 0x5A;
    std::string botan_text;
    // Runs the same damaged input through Botan directly, so the expected message is the one the
    // linked library gives and no wording is fixed here.
    auto ref = Botan::Cipher_Mode::create_or_throw("AES-256/CBC", Botan::Cipher_Dir::Decryption);
    ref->set_key(key);
    ref->start(iv);
    Botan::secure_vector<uint8_t> buf(bad.begin(), bad.end());
    try {
        ref->finish(buf);
    } catch (const std::exception &e) {
        botan_text = e.what();
    }
    // By chance a garbled block could still end in valid padding, and then there would be no
    // message to compare. Key, IV and text are constant, so the outcome is the same on every run.
    ASSERT_NE(botan_text, "") << "the damaged block happens to carry valid padding";

    dec = make(false, PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 0, false, key, iv);
    bool        ok = true;
    std::string log = logged([&] { ok = finish_all(*dec, bad, out, 32); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log_message(log, "finish", SOURCE), botan_text) << log;

    // Without padding the same bytes decrypt, and a partial block is refused.
    dec = make(false, PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 0, true, key, iv);
    // With padding off there is nothing to check, and CBC does not authenticate, so the garbled
    // block comes out as ordinary data.
    EXPECT_TRUE(finish_all(*dec, bad, out, 32));
    dec = make(false, PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 0, true, key, iv);
    // Dropping one byte leaves 31, which is not a multiple of the 16-byte block.
    log = logged([&] { ok = finish_all(*dec, bytes(bad.begin(), bad.end() - 1), out, 32); });
    EXPECT_FALSE(ok);
    EXPECT_NE(log_message(log, "finish", SOURCE), "") << log;
}

// Finds the exact limit of finish: one byte short of `needed` is refused, and exactly `needed` is
// enough. Unpadded CBC needs the input length; OCB encryption adds its 16-byte tag, so 5 bytes
// need 21.
TEST(Cipher, OutputRoom)
{
    bytes key(16, 7), iv(16, 8), in(48, 9), out;
    struct Case {
        pgp_cipher_mode_t mode;
        bool              encrypt;
        size_t            in_len;
        size_t            needed;
    } cases[] = {
      {PGP_CIPHER_MODE_CBC, true, 48, 48},
      {PGP_CIPHER_MODE_CBC, false, 48, 48},
      {PGP_CIPHER_MODE_CBC, true, 16, 16},
      {PGP_CIPHER_MODE_OCB, true, 48, 64},
      {PGP_CIPHER_MODE_OCB, true, 5, 21},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.encrypt ? " enc " : " dec ") + std::to_string(c.in_len));
        bytes input(in.begin(), in.begin() + c.in_len);
        bytes iv_or_nonce = c.mode == PGP_CIPHER_MODE_OCB ? bytes(12, 8) : iv;
        auto  cph = make(c.encrypt, PGP_SA_AES_128, c.mode, c.mode == PGP_CIPHER_MODE_OCB ? 16 : 0,
                        true, key, iv_or_nonce);
        bool        ok = true;
        std::string log = logged([&] { ok = finish_all(*cph, input, out, c.needed - 1); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(log_message(log, "finish", SOURCE), "Insufficient buffer") << log;
        // The second try uses a new cipher, so it does not depend on the state that the refused
        // finish left behind.
        cph = make(c.encrypt, PGP_SA_AES_128, c.mode, c.mode == PGP_CIPHER_MODE_OCB ? 16 : 0, true,
                   key, iv_or_nonce);
        EXPECT_TRUE(finish_all(*cph, input, out, c.needed));
        EXPECT_EQ(out.size(), c.needed);
    }
}

TEST(Cipher, UpdateProcessesWholeGranulesOnly)
{
    bytes key(16, 1), iv(16, 2), in(40, 3), out(64, 0xEE);
    auto  enc = make(true, PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, 0, true, key, iv);
    const size_t g = enc->update_granularity();
    ASSERT_EQ(g, 16u);
    // Starting at 99 shows that update itself sets both counters to zero when it does nothing.
    size_t written = 99, read = 99;
    // Less input or less room than one granule: nothing happens.
    EXPECT_TRUE(enc->update(out.data(), out.size(), &written, in.data(), g - 1, &read));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(enc->update(out.data(), g - 1, &written, in.data(), in.size(), &read));
    EXPECT_EQ(read, 0u);
    // The buffer still holds its fill pattern, so neither call wrote a byte while reporting no
    // progress.
    EXPECT_EQ(out, bytes(64, 0xEE));
    // Room for one granule only stops after it although more input is there.
    EXPECT_TRUE(enc->update(out.data(), g + 5, &written, in.data(), in.size(), &read));
    EXPECT_EQ(written, g);
    EXPECT_EQ(read, g);
    // After the first granule 24 bytes are left. One more granule of 16 fits, and the last 8 bytes
    // stay unread.
    EXPECT_TRUE(enc->update(out.data() + g, out.size() - g, &written, in.data() + g, in.size() - g,
                            &read));
    EXPECT_EQ(read, g);
}

// A 15-byte key is one byte short for AES-128. Searching from position 0 and expecting 0 pins only
// the start of the message; the rest of the wording is left open.
TEST(Cipher, BadKeyLength)
{
    auto        enc = Cipher::encryption(PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, 0, true);
    bytes       key(15, 1);
    bool        ok = true;
    std::string log = logged([&] { ok = enc->set_key(key.data(), key.size()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log_message(log, "set_key", SOURCE).rfind("Failed to set key: ", 0), 0u) << log;
}
