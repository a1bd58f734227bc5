/*
 * Checks the symmetric cipher layer in four areas: the algorithm lookup tables, OpenPGP CFB, the
 * chunked AEAD modes and message exchange with GnuPG. Expected values come from vector files, from
 * Botan's modes driven directly, from a byte-wise CFB written here, or from gpg, so the library is
 * rarely compared with itself alone. Data goes through a pgp_crypt_t: CFB runs start, encrypt or
 * decrypt in pieces, an optional resync after the prefix, then finish. AEAD runs init once with a
 * fixed direction, then associated data, start, update and finish per chunk, and destroy at the
 * end. Failure cases capture the log and match the reporting function and message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <botan/aead.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>

#include "support/gnupg_home.h"
#include "support/kat_file.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"
#include "lib/crypto/symmetric.h"
#include "lib/logging.h"

using qel_test::all_zero;
using qel_test::bytes;
using qel_test::is_log_line;
using qel_test::logged;
using qel_test::pseudo_random;
using qel_test::unhex;

namespace {

// Where the diagnostics under test come from.
const char SOURCE[] = "src/lib/crypto/symmetric";

// The eleven ciphers that EveryCipherMatchesPlainCfb walks, the same ones SymmetricTables marks as
// supported. A cipher added to the library needs an entry in both places, or its CFB output stays
// unchecked there.
const pgp_symm_alg_t SUPPORTED[] = {PGP_SA_IDEA,
                                    PGP_SA_TRIPLEDES,
                                    PGP_SA_CAST5,
                                    PGP_SA_BLOWFISH,
                                    PGP_SA_AES_128,
                                    PGP_SA_AES_192,
                                    PGP_SA_AES_256,
                                    PGP_SA_TWOFISH,
                                    PGP_SA_CAMELLIA_128,
                                    PGP_SA_CAMELLIA_192,
                                    PGP_SA_CAMELLIA_256};

// Maps the section title of a vector file to an algorithm id. An unknown title throws, so a new
// section in the file fails the test instead of being passed over.
pgp_symm_alg_t
alg_of_section(const std::string &name)
{
    if (name == "AES-128") {
        return PGP_SA_AES_128;
    }
    if (name == "AES-192") {
        return PGP_SA_AES_192;
    }
    if (name == "AES-256") {
        return PGP_SA_AES_256;
    }
    throw std::runtime_error("unknown section " + name);
}

// Runs CFB over `in` in pieces of the given sizes (the last piece takes what is left).
bytes
cfb_pieces(pgp_symm_alg_t         alg,
           const bytes &          key,
           const bytes &          iv,
           const bytes &          in,
           const std::vector<size_t> &pieces,
           bool                   decrypt,
           bool                   in_place)
{
    pgp_crypt_t crypt;
    // An empty iv stands for a null pointer here, which start must treat as a block of zeros;
    // NullIvIsZeroIv relies on this.
    EXPECT_TRUE(pgp_cipher_cfb_start(&crypt, alg, key.data(), iv.empty() ? nullptr : iv.data()));
    // The 0xEE fill makes output bytes that the cipher failed to write show up in the caller's
    // comparison.
    bytes  out(in.size(), 0xEE);
    bytes  work = in;
    size_t pos = 0;
    size_t idx = 0;
    while (pos < in.size()) {
        // With 108 bytes and pieces {1, 7, 100} the calls cover offsets 0, 1 and 8. With 5000
        // bytes and {4097, 2} the list runs out at 4099, and one last call takes the other 901. A
        // piece of 0 makes an empty call that moves idx but not pos; the loop still ends because
        // the list is finite.
        size_t len = idx < pieces.size() ? std::min(pieces[idx], in.size() - pos) : in.size() - pos;
        idx++;
        // In place, source and destination are the same address. That is the harder case for
        // decryption, as the ciphertext needed for feedback is overwritten by the plaintext and
        // has to be kept first.
        uint8_t *      dst = in_place ? work.data() + pos : out.data() + pos;
        const uint8_t *src = in_place ? work.data() + pos : in.data() + pos;
        int rc = decrypt ? pgp_cipher_cfb_decrypt(&crypt, dst, src, len) :
                           pgp_cipher_cfb_encrypt(&crypt, dst, src, len);
        EXPECT_EQ(rc, 0);
        pos += len;
    }
    pgp_cipher_cfb_finish(&crypt);
    return in_place ? work : out;
}

// Botan's own CFB with full-block feedback: the reference for the OpenPGP-free case.
bytes
botan_cfb(pgp_symm_alg_t alg, const bytes &key, const bytes &iv, const bytes &in, bool decrypt)
{
    // The cipher part of the name comes from the library's own table, which SymmetricTables checks
    // against literal names, so a wrong entry there is caught separately.
    auto mode = Botan::Cipher_Mode::create_or_throw(
      std::string(pgp_sa_to_botan_string(alg)) + "/CFB",
      decrypt ? Botan::Cipher_Dir::Decryption : Botan::Cipher_Dir::Encryption);
    mode->set_key(key);
    mode->start(iv);
    Botan::secure_vector<uint8_t> buf(in.begin(), in.end());
    // finish takes the whole message at once and replaces buf with the result; CFB has no padding,
    // so the length stays the same.
    mode->finish(buf);
    return bytes(buf.begin(), buf.end());
}

} // namespace

// Pins down every lookup for known, reserved and out-of-range ids. Id 105 is the odd one: it has a
// block and key size of 16 but is not supported and has no Botan name, so a nonzero size must not
// be taken as a sign of support.
TEST(SymmetricTables, PerAlgorithm)
{
    struct Case {
        int         id;
        bool        supported;
        size_t      block;
        size_t      key;
        const char *botan;
    } cases[] = {
      {0, false, 0, 0, nullptr},           {1, true, 8, 16, "IDEA"},
      {2, true, 8, 24, "TripleDES"},       {3, true, 8, 16, "CAST-128"},
      {4, true, 8, 16, "Blowfish"},        {5, false, 0, 0, nullptr},
      {6, false, 0, 0, nullptr},           {7, true, 16, 16, "AES-128"},
      {8, true, 16, 24, "AES-192"},        {9, true, 16, 32, "AES-256"},
      {10, true, 16, 32, "Twofish"},       {11, true, 16, 16, "Camellia-128"},
      {12, true, 16, 24, "Camellia-192"},  {13, true, 16, 32, "Camellia-256"},
      {14, false, 0, 0, nullptr},          {104, false, 0, 0, nullptr},
      {105, false, 16, 16, nullptr},       {106, false, 0, 0, nullptr},
      {255, false, 0, 0, nullptr},
    };
    // Looking up the name of an unsupported id logs a message, as the next test shows; here those
    // messages are expected and would be noise.
    qel::LogStop quiet;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        auto alg = static_cast<pgp_symm_alg_t>(c.id);
        EXPECT_EQ(pgp_is_sa_supported(c.id, true), c.supported);
        EXPECT_EQ(pgp_block_size(alg), c.block);
        EXPECT_EQ(pgp_key_size(alg), c.key);
        EXPECT_EQ(pgp_is_sa_aes(alg), c.id >= 7 && c.id <= 9);
        const char *name = pgp_sa_to_botan_string(c.id);
        if (c.botan) {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.botan);
        } else {
            EXPECT_EQ(name, nullptr);
        }
    }
    // The id is passed as a plain integer, so values outside the one-byte range of algorithm ids
    // must be refused too.
    EXPECT_FALSE(pgp_is_sa_supported(-1, true));
    EXPECT_FALSE(pgp_is_sa_supported(1 << 20, true));
}

// Shows when a refusal is reported. The support check logs unless its second argument is true, the
// name lookup logs under its own function name, and a supported id logs nothing.
TEST(SymmetricTables, UnsupportedDiagnostics)
{
    std::string out = logged([] { EXPECT_FALSE(pgp_is_sa_supported(5)); });
    EXPECT_TRUE(
      is_log_line(out, "pgp_is_sa_supported", SOURCE, "Unsupported symmetric algorithm 5"))
      << out;
    out = logged([] { EXPECT_FALSE(pgp_is_sa_supported(5, true)); });
    EXPECT_EQ(out, "");
    out = logged([] { EXPECT_TRUE(pgp_is_sa_supported(9)); });
    EXPECT_EQ(out, "");
    out = logged([] { EXPECT_EQ(pgp_sa_to_botan_string(6), nullptr); });
    EXPECT_TRUE(
      is_log_line(out, "pgp_sa_to_botan_string", SOURCE, "Unsupported symmetric algorithm 6"))
      << out;
}

// Checks the "cipher/mode" name written to the caller's buffer and which function reports a
// refusal. The cipher is looked up by a nested call, so PGP_SA_SM4 is reported by
// pgp_sa_to_botan_string and not by the outer function.
TEST(SymmetricTables, AeadModeNames)
{
    struct Case {
        pgp_symm_alg_t ealg;
        int            aalg;
        // The size passed to the function, smaller in each case than the real 64-byte buffer. For
        // "AES-128/OCB", 11 characters plus the terminator fit in 12 bytes, and 11 must be
        // refused.
        size_t         buflen;
        const char *   name; // null: refused
        const char *   func;
        const char *   msg;
    } cases[] = {
      {PGP_SA_AES_128, 2, 32, "AES-128/OCB", nullptr, nullptr},
      {PGP_SA_CAMELLIA_256, 1, 32, "Camellia-256/EAX", nullptr, nullptr},
      {PGP_SA_CAST5, 1, 32, "CAST-128/EAX", nullptr, nullptr},
      // "AES-128/OCB" and its terminator need exactly 12 bytes.
      {PGP_SA_AES_128, 2, 12, "AES-128/OCB", nullptr, nullptr},
      {PGP_SA_AES_128, 2, 11, nullptr, "pgp_aead_to_botan_string", "buffer too small"},
      {PGP_SA_AES_128, 0, 32, nullptr, "pgp_aead_to_botan_string", "unsupported AEAD alg 0"},
      {PGP_SA_AES_128, 3, 32, nullptr, "pgp_aead_to_botan_string", "unsupported AEAD alg 3"},
      {PGP_SA_SM4, 2, 32, nullptr, "pgp_sa_to_botan_string", "Unsupported symmetric algorithm 105"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ealg) + "/" + std::to_string(c.aalg));
        char        buf[64];
        bool        ok = false;
        std::string out = logged([&] {
            ok = pgp_aead_to_botan_string(c.ealg, static_cast<pgp_aead_alg_t>(c.aalg), buf, c.buflen);
        });
        if (c.name) {
            // This has to stop the test, because buf is uninitialised and may not be read as a
            // string when the call failed.
            ASSERT_TRUE(ok);
            EXPECT_STREQ(buf, c.name);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(is_log_line(out, c.func, SOURCE, c.msg)) << out;
        }
    }
}

TEST(Cfb, NistVectors)
{
    auto blocks = qel_test::read_kat_file(std::string(QEL_TEST_DATA_DIR) + "/cipher/cfb_aes.vec");
    // A fixed count keeps a truncated or wrongly parsed file from passing with fewer vectors than
    // expected.
    ASSERT_EQ(blocks.size(), 3u);
    // The empty list is one single call. {15, 17, 3} stops one byte short of a 16-byte block, then
    // finishes that block and a further full one at offset 32, and starts the next block with 3
    // bytes. {16, 16, 16} stays on block boundaries.
    const std::vector<std::vector<size_t>> splits = {{}, {1, 7, 100}, {16, 16, 16}, {15, 17, 3}};
    for (const auto &b : blocks) {
        SCOPED_TRACE(b.where());
        pgp_symm_alg_t alg = alg_of_section(b.section);
        bytes          key = b.get("Key"), iv = b.get("IV");
        bytes          plain = b.get("Plain"), cipher = b.get("Cipher");
        for (const auto &split : splits) {
            // Both directions run with separate buffers and in place, each against the value from
            // the file, so a mistake that cancels out between encryption and decryption is still
            // found.
            EXPECT_EQ(cfb_pieces(alg, key, iv, plain, split, false, false), cipher);
            EXPECT_EQ(cfb_pieces(alg, key, iv, plain, split, false, true), cipher);
            EXPECT_EQ(cfb_pieces(alg, key, iv, cipher, split, true, false), plain);
            EXPECT_EQ(cfb_pieces(alg, key, iv, cipher, split, true, true), plain);
        }
    }
}

// Sizes around the block, the bulk threshold and the 4096-byte work buffer, against Botan's CFB.
TEST(Cfb, EveryCipherMatchesPlainCfb)
{
    // The sizes sit on both sides of 8, 16 and 4096. 4104 is one 8-byte block past the work buffer
    // but half a 16-byte block, and 9000 needs more than two buffers.
    const size_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 33, 108, 4095, 4096, 4097, 4104, 5000, 9000};
    uint32_t     seed = 1;
    for (pgp_symm_alg_t alg : SUPPORTED) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(pgp_sa_to_botan_string(alg)) + " " + std::to_string(size));
            // The running seed gives the key, IV and text of each case their own value while
            // keeping a failure repeatable.
            bytes key = pseudo_random(pgp_key_size(alg), seed++);
            bytes iv = pseudo_random(pgp_block_size(alg), seed++);
            bytes plain = pseudo_random(size, seed++);
            bytes expect = botan_cfb(alg, key, iv, plain, false);
            EXPECT_EQ(cfb_pieces(alg, key, iv, plain, {}, false, false), expect);
            // Decryption starts from Botan's ciphertext and not from the library's, so the two
            // directions are tested independently.
            EXPECT_EQ(cfb_pieces(alg, key, iv, expect, {}, true, true), plain);
        }
    }
}

// Feeds the same message in many piece sizes and compares with the one-call result. That result is
// the library's own, so this test shows consistency between calls; correctness of the single call
// rests on the comparisons with Botan and the vectors.
TEST(Cfb, OutputDoesNotDependOnSplit)
{
    // Where a list adds up to less than the message, cfb_pieces sends the rest in one call; where
    // it adds up to more, it is cut short. So {3, 4096, 901} fills 5000 bytes exactly, but becomes
    // 3 and 105 for a message of 108.
    const std::vector<std::vector<size_t>> splits = {
      {1, 7, 100},         // the case of a byte, a few bytes, then a bulk run
      {3, 4096, 901},      // bulk runs starting mid-block
      {4095, 1, 904},      // chunk boundary inside the data
      {4097, 2},           //
      {8, 8, 8, 8, 8, 8},  // whole 8-byte blocks
      {5, 5, 5, 5, 5, 5},  // never block-aligned
      {0, 12, 0, 4000, 0}, // empty calls in between
      {5000},
    };
    const pgp_symm_alg_t algs[] = {PGP_SA_CAST5, PGP_SA_TRIPLEDES, PGP_SA_AES_256, PGP_SA_TWOFISH};
    for (pgp_symm_alg_t alg : algs) {
        bytes key = pseudo_random(pgp_key_size(alg), 10 + alg);
        bytes iv = pseudo_random(pgp_block_size(alg), 20 + alg);
        // 108 bytes fit well inside one 4096-byte buffer, 5000 cross its end once, and 9001 cross
        // it twice.
        for (size_t total : {size_t(108), size_t(5000), size_t(9001)}) {
            bytes plain = pseudo_random(total, 30 + alg);
            bytes whole = cfb_pieces(alg, key, iv, plain, {}, false, false);
            for (const auto &split : splits) {
                SCOPED_TRACE(std::to_string(alg) + " total " + std::to_string(total) + " split[0] " +
                             std::to_string(split[0]) + " of " + std::to_string(split.size()));
                EXPECT_EQ(cfb_pieces(alg, key, iv, plain, split, false, false), whole);
                EXPECT_EQ(cfb_pieces(alg, key, iv, whole, split, true, true), plain);
                EXPECT_EQ(cfb_pieces(alg, key, iv, whole, split, true, false), plain);
            }
            // Random splits, seeded per cipher and size.
            std::mt19937 gen(alg * 1000 + static_cast<uint32_t>(total));
            for (int round = 0; round < 5; round++) {
                std::vector<size_t> split;
                for (size_t left = total; left;) {
                    // The draw lies between 0 and 299, so empty calls turn up among the pieces. A
                    // 0 leaves the remainder unchanged and the loop just draws again. The explicit
                    // type of min is needed because the generator's result type may differ from
                    // size_t.
                    size_t n = std::min<size_t>(left, gen() % 300);
                    split.push_back(n);
                    left -= n;
                }
                EXPECT_EQ(cfb_pieces(alg, key, iv, plain, split, false, true), whole);
                EXPECT_EQ(cfb_pieces(alg, key, iv, whole, split, true, true), plain);
            }
        }
    }
}

// The empty iv in the first call reaches the library as a null pointer, the second passes 16 real
// zero bytes; the ciphertexts must be equal.
TEST(Cfb, NullIvIsZeroIv)
{
    bytes key = pseudo_random(16, 1), plain = pseudo_random(50, 2);
    EXPECT_EQ(cfb_pieces(PGP_SA_AES_128, key, {}, plain, {}, false, false),
              cfb_pieces(PGP_SA_AES_128, key, bytes(16, 0), plain, {}, false, false));
}

// OpenPGP's prefix: a random block, its last two bytes again, then a resync on the ciphertext
// bytes 2 to block size + 2, after which the data uses a freshly enciphered feedback block.
TEST(Cfb, ResyncAfterPrefix)
{
    for (pgp_symm_alg_t alg : {PGP_SA_BLOWFISH, PGP_SA_AES_128, PGP_SA_CAMELLIA_256}) {
        SCOPED_TRACE(alg);
        // With an 8-byte block the prefix is 10 bytes, its bytes 8 and 9 repeating 6 and 7, and
        // the resync reads ciphertext bytes 2 to 9. With a 16-byte block it is 18 bytes and the
        // resync reads bytes 2 to 17.
        const size_t bs = pgp_block_size(alg);
        bytes        key = pseudo_random(pgp_key_size(alg), 40 + alg);
        bytes        prefix = pseudo_random(bs, 50 + alg);
        prefix.push_back(prefix[bs - 2]);
        prefix.push_back(prefix[bs - 1]);
        bytes data = pseudo_random(77, 60 + alg);

        pgp_crypt_t crypt;
        ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, alg, key.data(), nullptr));
        bytes out(prefix.size() + data.size());
        // The prefix needs a call of its own: the resync has to fall exactly after block size + 2
        // bytes, and anything enciphered in the same call would still use the old feedback.
        pgp_cipher_cfb_encrypt(&crypt, out.data(), prefix.data(), prefix.size());
        pgp_cipher_cfb_resync(&crypt, out.data() + 2);
        // Output continues right behind the prefix. The resync consumes no data; it only changes
        // the feedback for what follows.
        pgp_cipher_cfb_encrypt(&crypt, out.data() + prefix.size(), data.data(), data.size());
        pgp_cipher_cfb_finish(&crypt);

        // The prefix is plain CFB under a zero IV; the data is CFB restarted from the resync block.
        bytes zero_iv(bs, 0);
        EXPECT_EQ(bytes(out.begin(), out.begin() + prefix.size()),
                  botan_cfb(alg, key, zero_iv, prefix, false));
        bytes resync_iv(out.begin() + 2, out.begin() + 2 + bs);
        EXPECT_EQ(bytes(out.begin() + prefix.size(), out.end()),
                  botan_cfb(alg, key, resync_iv, data, false));

        // Decryption: the check bytes repeat, and the data comes back after the same resync.
        ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, alg, key.data(), nullptr));
        bytes dec(out.size());
        // Decryption also has to stop at block size + 2, as bytes beyond that were enciphered with
        // the feedback block set by the resync.
        pgp_cipher_cfb_decrypt(&crypt, dec.data(), out.data(), bs + 2);
        EXPECT_EQ(dec[bs], dec[bs - 2]);
        EXPECT_EQ(dec[bs + 1], dec[bs - 1]);
        // The resync takes ciphertext in both directions. When decrypting, that is the input
        // buffer out, not the plaintext in dec.
        pgp_cipher_cfb_resync(&crypt, out.data() + 2);
        pgp_cipher_cfb_decrypt(&crypt, dec.data() + bs + 2, out.data() + bs + 2, data.size());
        pgp_cipher_cfb_finish(&crypt);
        EXPECT_EQ(bytes(dec.begin() + bs + 2, dec.end()), data);
    }
}

namespace {

// OpenPGP CFB one byte and one raw block at a time with Botan's block cipher alone: the
// reference for the bulk paths. With a `resync_at` above 0, the feedback block becomes the
// ciphertext bytes 2 to block size + 2 after that many bytes, as after an encrypted packet's
// prefix.
bytes
cfb_by_blocks(pgp_symm_alg_t alg, const bytes &key, const bytes &iv, const bytes &in,
              bool decrypt, size_t resync_at = 0)
{
    auto cipher = Botan::BlockCipher::create_or_throw(pgp_sa_to_botan_string(alg));
    cipher->set_key(key);
    const size_t bs = cipher->block_size();
    // reg is the feedback register, starting as the IV or as zeros when iv is empty, and ks holds
    // its enciphered form, the key stream for one block.
    bytes        reg = iv.empty() ? bytes(bs, 0) : iv, ks(bs), out(in.size());
    // A pos equal to the block size means that the key stream is used up, so the first byte
    // enciphers the IV.
    size_t       pos = bs;
    for (size_t i = 0; i < in.size(); i++) {
        if (pos == bs) {
            // CFB uses the cipher's encryption in both directions; decryption differs only in
            // which side of the XOR is fed back.
            cipher->encrypt(reg.data(), ks.data());
            pos = 0;
        }
        out[i] = in[i] ^ ks[pos];
        // The register collects ciphertext, which is the input when decrypting and the output when
        // encrypting. Overwriting it byte by byte does no harm, since ks was already computed from
        // the old contents; after a full block it holds the last ciphertext block.
        reg[pos++] = decrypt ? in[i] : out[i];
        // For an 8-byte block and a resync_at of 10, this fires after byte 9: ciphertext bytes 2
        // to 9 become the register, and pos is set so that byte 10 begins with a fresh key stream.
        // resync_at must be at least block size + 2, or the copied range would include output not
        // yet produced.
        if (resync_at && i + 1 == resync_at) {
            const bytes &ct = decrypt ? in : out;
            reg.assign(ct.begin() + 2, ct.begin() + 2 + bs);
            pos = bs;
        }
    }
    return out;
}

} // namespace

// Every way of handing a message to the state in two calls gives what one block at a time gives,
// in both directions, in place or not, with and without the resync after a prefix; the second
// call starts anywhere inside a block, a work buffer or the message.
TEST(Cfb, EverySplitMatchesBlockAtATime)
{
    // 32768 is eight work buffers long; the others lie at and next to the edges of a 16-byte block
    // and of one buffer.
    const size_t sizes[] = {1, 15, 16, 17, 4095, 4096, 4097, 32768};
    for (pgp_symm_alg_t alg : {PGP_SA_CAST5, PGP_SA_AES_256}) {
        const size_t bs = pgp_block_size(alg);
        bytes        key = pseudo_random(pgp_key_size(alg), 70 + alg);
        bytes        iv = pseudo_random(bs, 80 + alg);
        for (size_t size : sizes) {
            for (bool resync : {false, true}) {
                // The resync follows a prefix of a block and two bytes, its own first call.
                const size_t prefix = resync ? bs + 2 : 0;
                // The prefix here is plain random data without repeated check bytes. The
                // repetition is a matter for the reader of a packet; the cipher calls do not look
                // at it.
                bytes        plain = pseudo_random(prefix + size, 90 + size);
                // The empty IV passed for the resync case makes the reference start from zeros,
                // matching the null IV given to the library below.
                bytes cipher = cfb_by_blocks(alg, key, resync ? bytes() : iv, plain, false, prefix);
                // Confirms that the reference undoes its own encryption before it is used to judge
                // the library.
                ASSERT_EQ(cfb_by_blocks(alg, key, resync ? bytes() : iv, cipher, true, prefix),
                          plain);
                // Every split of messages up to a work buffer and a bit. The largest one, and
                // all after a resync (which leaves the block used up, as at the start), at a
                // stride prime to both block sizes and at every offset near a buffer's edges.
                std::vector<size_t> splits;
                // Both ends are included: k = 0 makes the first call empty, and k = size the
                // second.
                for (size_t k = 0; k <= size; k++) {
                    const size_t edge = k % PGP_CFB_CHUNK;
                    // With a chunk of 4096, offset 4090 is kept because it is within 24 bytes of
                    // the end, 4100 because it is 4 past it, and 122 as a multiple of 61, while
                    // 100 is dropped. Steps of 61 move the position in a 16-byte block by 13, so
                    // in time they reach each of its offsets.
                    if ((size <= 4097 && !resync) || k % 61 == 0 || edge < 24 ||
                        edge > PGP_CFB_CHUNK - 24) {
                        splits.push_back(k);
                    }
                }
                for (size_t k : splits) {
                    SCOPED_TRACE(std::string(pgp_sa_to_botan_string(alg)) + " size " +
                                 std::to_string(size) + (resync ? " after resync" : "") +
                                 " split at " + std::to_string(k));
                    for (bool decrypt : {false, true}) {
                        for (bool in_place : {false, true}) {
                            const bytes &in = decrypt ? cipher : plain;
                            bytes        out(in.size(), 0xEE), work = in;
                            uint8_t *    dst = in_place ? work.data() : out.data();
                            pgp_crypt_t  crypt;
                            // A fresh state is started for each split, direction and placement, so
                            // nothing carries over from the run before.
                            ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, alg, key.data(),
                                                             resync ? nullptr : iv.data()));
                            // Processes len bytes at the same offset in source and destination.
                            // The pointers stay valid because neither vector is resized during the
                            // run.
                            auto run = [&](size_t from, size_t len) {
                                const uint8_t *src = (in_place ? work.data() : in.data()) + from;
                                int rc = decrypt ?
                                           pgp_cipher_cfb_decrypt(&crypt, dst + from, src, len) :
                                           pgp_cipher_cfb_encrypt(&crypt, dst + from, src, len);
                                EXPECT_EQ(rc, 0);
                            };
                            if (resync) {
                                run(0, prefix);
                                // The resync needs the ciphertext of the prefix. When encrypting
                                // it has just been written to dst; when decrypting in place, work
                                // already holds plaintext at that point, so it must come from the
                                // untouched input.
                                pgp_cipher_cfb_resync(&crypt, (decrypt ? in.data() : dst) + 2);
                            }
                            run(prefix, k);
                            // Has to continue exactly where the first call stopped, including a
                            // key stream that may be partly used.
                            run(prefix + k, size - k);
                            pgp_cipher_cfb_finish(&crypt);
                            // Stops at the first mismatch; otherwise one fault could repeat for
                            // thousands of split points.
                            ASSERT_EQ(in_place ? work : out, decrypt ? plain : cipher)
                              << (decrypt ? "decrypt" : "encrypt")
                              << (in_place ? " in place" : "");
                        }
                    }
                }
            }
        }
    }
}

// FIPS-197 Appendix C.1 and C.3.
TEST(Cfb, RawBlockEncryption)
{
    struct Case {
        pgp_symm_alg_t alg;
        const char *   key;
        const char *   plain;
        const char *   cipher;
    } cases[] = {
      {PGP_SA_AES_128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {PGP_SA_AES_256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto &c : cases) {
        pgp_crypt_t crypt;
        bytes       key = unhex(c.key), block = unhex(c.plain);
        // The state is set up through the CFB start, which also keys the cipher for raw blocks;
        // the null IV plays no part in the expected values.
        ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, c.alg, key.data(), nullptr));
        EXPECT_EQ(pgp_cipher_block_size(&crypt), 16u);
        // The block is enciphered in place, without any feedback, so the result is the bare cipher
        // output given in the standard.
        EXPECT_TRUE(pgp_cipher_encrypt_block(&crypt, block.data(), block.size()));
        EXPECT_EQ(block, unhex(c.cipher));
        pgp_cipher_cfb_finish(&crypt);
    }
}

// A refused start must report the error and leave behind a state that rejects data and can still
// be finished.
TEST(Cfb, StartFailures)
{
    // 32 bytes is the longest key size in the algorithm table, so the buffer is large enough
    // whichever id is tried.
    bytes key(32, 7);
    for (int id : {0, 5, 6, 14, 105, 255}) {
        SCOPED_TRACE(id);
        pgp_crypt_t crypt;
        // Filling the state with garbage shows that a failed start puts it in order itself and
        // does not depend on the caller having zeroed it.
        std::memset(&crypt, 0xAB, sizeof(crypt));
        bool        ok = true;
        std::string out = logged([&] {
            ok = pgp_cipher_cfb_start(&crypt, static_cast<pgp_symm_alg_t>(id), key.data(), nullptr);
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(is_log_line(out, "pgp_cipher_cfb_start", SOURCE,
                                "Unsupported symmetric algorithm " + std::to_string(id)))
          << out;
        // A failed state must not pass data through unenciphered.
        bytes data = pseudo_random(40, 3), orig = data;
        {
            // The inner block limits the silence to this one call, since the next round has to
            // capture a message again.
            qel::LogStop quiet;
            // Source and destination are the same buffer, so the comparison with orig below also
            // proves that the refused call wrote nothing.
            EXPECT_NE(pgp_cipher_cfb_encrypt(&crypt, data.data(), data.data(), data.size()), 0);
        }
        EXPECT_EQ(data, orig);
        pgp_cipher_cfb_finish(&crypt);
    }
    // Finishing a null state must simply return, so cleanup code needs no check of its own.
    pgp_cipher_cfb_finish(nullptr);
}

// Verifies that finish wipes the whole state, which holds material derived from the key and the
// message.
TEST(Cfb, FinishScrubsState)
{
    pgp_crypt_t crypt;
    // 21 bytes are one 16-byte block and 5 more, so the state is finished in the middle of a block
    // with unused key stream left.
    bytes       key = pseudo_random(32, 9), iv = pseudo_random(16, 10), data(21, 0x55);
    ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, PGP_SA_AES_256, key.data(), iv.data()));
    pgp_cipher_cfb_encrypt(&crypt, data.data(), data.data(), data.size());
    // The feedback block must be nonzero beforehand, or finding zeros after finish would prove
    // nothing.
    EXPECT_FALSE(all_zero(crypt.cfb.iv, sizeof(crypt.cfb.iv)));
    pgp_cipher_cfb_finish(&crypt);
    EXPECT_TRUE(all_zero(&crypt, sizeof(crypt)));
    // A finished state refuses further data.
    qel::LogStop quiet;
    EXPECT_NE(pgp_cipher_cfb_encrypt(&crypt, data.data(), data.data(), data.size()), 0);
}

namespace {

// Pairs an AEAD mode with its AES-128 vector file; the mode is not read from the file itself.
struct AeadKat {
    pgp_aead_alg_t aalg;
    const char *   file;
};

// Encrypts or decrypts one chunk through the state: the largest granular part by update (keeping
// at least one tag's worth for the final call when decrypting), the rest by finish.
bool
aead_chunk(pgp_crypt_t *crypt, const bytes &ad, const bytes &nonce, const bytes &in, bytes &out,
           bool decrypt)
{
    // Associated data has to be set before start supplies the nonce. If either call fails, out is
    // left as it was.
    if (!pgp_cipher_aead_set_ad(crypt, ad.data(), ad.size()) ||
        !pgp_cipher_aead_start(crypt, nonce.data(), nonce.size())) {
        return false;
    }
    size_t gran = pgp_cipher_aead_granularity(crypt);
    // Encryption holds back one byte so that finish has some data whenever there is any.
    // Decryption holds back 16 so that the tag is not split between update and finish.
    size_t keep = decrypt ? 16 : 1;
    // Were the granularity 64, encrypting 100 bytes would send 64 through update and 36 through
    // finish, while 64 bytes would go entirely to finish, as 63 / 64 is 0. Decrypting the matching
    // 116 bytes would again send 64 through update, leaving 36 bytes of data and the 16-byte tag.
    size_t upd = in.size() > keep ? ((in.size() - keep) / gran) * gran : 0;
    // Encryption adds a 16-byte tag and decryption removes it. The min keeps the subtraction from
    // wrapping around when the input is shorter than a tag; out is then empty.
    out.assign(decrypt ? in.size() - std::min<size_t>(in.size(), 16) : in.size() + 16, 0xEE);
    size_t read = 0;
    // Update is skipped when there is nothing granular to send. Otherwise it must report that it
    // consumed the full length, since the call to finish continues at that offset.
    if (upd && (!pgp_cipher_aead_update(crypt, out.data(), in.data(), upd, &read) || read != upd)) {
        return false;
    }
    return pgp_cipher_aead_finish(crypt, out.data() + upd, in.data() + upd, in.size() - upd);
}

// Handles a whole message in one go with Botan's AEAD mode, as the reference for the chunked
// calls. The tag is part of the returned bytes when encrypting.
bytes
botan_aead(pgp_symm_alg_t alg, pgp_aead_alg_t aalg, const bytes &key, const bytes &nonce,
           const bytes &ad, const bytes &in, bool decrypt)
{
    char name[PGP_AEAD_NAME_LEN];
    EXPECT_TRUE(pgp_aead_to_botan_string(alg, aalg, name, sizeof(name)));
    auto mode = Botan::AEAD_Mode::create_or_throw(
      name, decrypt ? Botan::Cipher_Dir::Decryption : Botan::Cipher_Dir::Encryption);
    mode->set_key(key);
    mode->set_associated_data(ad);
    mode->start(nonce);
    Botan::secure_vector<uint8_t> buf(in.begin(), in.end());
    mode->finish(buf);
    return bytes(buf.begin(), buf.end());
}

} // namespace

// Runs the published vectors in both directions, then checks how a state behaves after a tag
// mismatch.
TEST(Aead, KnownAnswers)
{
    const AeadKat files[] = {{PGP_AEAD_EAX, "eax_aes128.vec"}, {PGP_AEAD_OCB, "ocb_aes128.vec"}};
    for (const auto &f : files) {
        auto blocks = qel_test::read_kat_file(std::string(QEL_TEST_DATA_DIR) + "/cipher/" + f.file);
        // Without this an empty or unreadable list of vectors would let the loop pass without
        // testing anything.
        ASSERT_FALSE(blocks.empty());
        for (const auto &b : blocks) {
            SCOPED_TRACE(std::string(f.file) + " " + b.where());
            bytes key = b.get("Key"), nonce = b.get("Nonce"), ad = b.get("AD");
            bytes plain = b.get("Plain"), cipher = b.get("Cipher");

            pgp_crypt_t enc;
            // The direction is fixed at init, so encryption and decryption need separate states.
            ASSERT_TRUE(pgp_cipher_aead_init(&enc, PGP_SA_AES_128, f.aalg, key.data(), false));
            bytes out;
            EXPECT_TRUE(aead_chunk(&enc, ad, nonce, plain, out, false));
            EXPECT_EQ(out, cipher);
            pgp_cipher_aead_destroy(&enc);

            pgp_crypt_t dec;
            ASSERT_TRUE(pgp_cipher_aead_init(&dec, PGP_SA_AES_128, f.aalg, key.data(), true));
            EXPECT_TRUE(aead_chunk(&dec, ad, nonce, cipher, out, true));
            EXPECT_EQ(out, plain);

            // An altered tag fails silently and the final call writes nothing.
            bytes bad = cipher;
            // The tag sits at the end of the ciphertext, so flipping one bit of the last byte
            // leaves the data intact and spoils the tag alone.
            bad.back() ^= 0x01;
            bytes       sentinel(bad.size(), 0xEE);
            // Starting from true matters: an ASSERT that fails inside the lambda leaves only the
            // lambda, ok stays true, and the check below then fails as well.
            bool        ok = true;
            std::string log = logged([&] {
                ASSERT_TRUE(pgp_cipher_aead_set_ad(&dec, ad.data(), ad.size()));
                ASSERT_TRUE(pgp_cipher_aead_start(&dec, nonce.data(), nonce.size()));
                // The whole message goes to finish, bypassing aead_chunk. Update would hand out
                // plaintext before the tag is checked, and the claim that nothing is written holds
                // for the final call.
                ok = pgp_cipher_aead_finish(&dec, sentinel.data(), bad.data(), bad.size());
            });
            EXPECT_FALSE(ok);
            EXPECT_EQ(log, "");
            EXPECT_EQ(sentinel, bytes(bad.size(), 0xEE));
            // The failed chunk leaves the state ready for the next one.
            EXPECT_TRUE(aead_chunk(&dec, ad, nonce, cipher, out, true));
            EXPECT_EQ(out, plain);
            pgp_cipher_aead_destroy(&dec);
            // Destroy must clear the entire structure, not just release the Botan object.
            EXPECT_TRUE(all_zero(&dec, sizeof(dec)));
        }
    }
}

// Several chunks through one state, each with its derived nonce and its own associated data;
// every chunk must equal a one-off AEAD encryption of it.
TEST(Aead, ChunksWithDerivedNonces)
{
    struct Case {
        pgp_symm_alg_t alg;
        pgp_aead_alg_t aalg;
    } cases[] = {{PGP_SA_AES_128, PGP_AEAD_EAX},      {PGP_SA_AES_256, PGP_AEAD_OCB},
                 {PGP_SA_CAMELLIA_128, PGP_AEAD_OCB}, {PGP_SA_TWOFISH, PGP_AEAD_EAX},
                 {PGP_SA_CAMELLIA_192, PGP_AEAD_EAX}};
    // The sizes mix an empty chunk, which yields a bare 16-byte tag, with single bytes, short
    // chunks and one of 1000 bytes, in an order that would expose leftovers of a longer chunk in a
    // shorter one.
    const size_t chunk_sizes[] = {100, 0, 1, 64, 1000, 37};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + "/" + std::to_string(c.aalg));
        bytes key = pseudo_random(pgp_key_size(c.alg), 70 + c.alg);
        bytes iv = pseudo_random(16, 80 + c.alg);
        // Common start of the associated data. It includes both algorithm ids, so the tag also
        // covers the choice of cipher and mode.
        bytes hdr = {0xD4, 0x01, c.alg, c.aalg, 0x0E};

        pgp_crypt_t enc, dec;
        ASSERT_TRUE(pgp_cipher_aead_init(&enc, c.alg, c.aalg, key.data(), false));
        ASSERT_TRUE(pgp_cipher_aead_init(&dec, c.alg, c.aalg, key.data(), true));
        for (size_t i = 0; i < sizeof(chunk_sizes) / sizeof(chunk_sizes[0]); i++) {
            bytes   nonce(PGP_AEAD_MAX_NONCE_LEN);
            // The nonce depends on the fixed iv and the chunk index, so the chunks under one key
            // do not share a nonce.
            size_t  nlen = pgp_cipher_aead_nonce(c.aalg, iv.data(), nonce.data(), i);
            ASSERT_EQ(nlen, pgp_cipher_aead_nonce_len(c.aalg));
            // The buffer has room for the longest nonce and is cut to what the mode uses, 15 bytes
            // for OCB and 16 for EAX.
            nonce.resize(nlen);
            bytes ad = hdr;
            // Appends the chunk index as eight bytes, most significant first: index 5 adds seven
            // zeros and 05. With the five header bytes the associated data is 13 bytes long.
            for (int s = 56; s >= 0; s -= 8) {
                ad.push_back(static_cast<uint8_t>(uint64_t(i) >> s));
            }
            bytes plain = pseudo_random(chunk_sizes[i], 90 + static_cast<uint32_t>(i));
            bytes ct, back;
            ASSERT_TRUE(aead_chunk(&enc, ad, nonce, plain, ct, false));
            EXPECT_EQ(ct, botan_aead(c.alg, c.aalg, key, nonce, ad, plain, false));
            // Both states move through the chunks in step, so this also shows that a state can be
            // restarted with a new nonce and new associated data after a successful finish.
            ASSERT_TRUE(aead_chunk(&dec, ad, nonce, ct, back, true));
            EXPECT_EQ(back, plain);
        }
        pgp_cipher_aead_destroy(&enc);
        pgp_cipher_aead_destroy(&dec);
    }
}

// The chunk index is XORed, most significant byte first, into the last eight bytes of the nonce.
// Index 1 turns the final 0F of a 16-byte EAX nonce into 0E. For the 15-byte OCB nonce, index
// 0x0102 changes 0D 0E to 0C 0C. Unknown modes give length 0.
TEST(Aead, NonceConstruction)
{
    struct Case {
        int         aalg;
        const char *iv;
        uint64_t    index;
        size_t      len;
        const char *nonce; // first `len` bytes; the rest of the 16-byte buffer stays untouched
    } cases[] = {
      {1, "000102030405060708090A0B0C0D0E0F", 0, 16, "000102030405060708090A0B0C0D0E0F"},
      {1, "000102030405060708090A0B0C0D0E0F", 1, 16, "000102030405060708090A0B0C0D0E0E"},
      {1, "000102030405060708090A0B0C0D0E0F", 0x0102030405060708, 16,
       "0001020304050607090B090F090B0907"},
      {1, "000102030405060708090A0B0C0D0E0F", UINT64_MAX, 16, "0001020304050607F7F6F5F4F3F2F1F0"},
      {2, "000102030405060708090A0B0C0D0E", 0, 15, "000102030405060708090A0B0C0D0E"},
      {2, "000102030405060708090A0B0C0D0E", 0x0102, 15, "000102030405060708090A0B0C0C0C"},
      {2, "000102030405060708090A0B0C0D0E", 0x0102030405060708, 15,
       "00010203040506060A0A0E0E0A0A06"},
      {0, "000102030405060708090A0B0C0D0E0F", 5, 0, ""},
      {3, "000102030405060708090A0B0C0D0E0F", 5, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.aalg) + " " + std::to_string(c.index));
        bytes iv = unhex(c.iv);
        // The shorter OCB value is padded with a recognisable byte, so copying one byte too many
        // would put 0x77 where 0xEE is expected.
        iv.resize(16, 0x77);
        bytes out(16, 0xEE);
        EXPECT_EQ(pgp_cipher_aead_nonce(static_cast<pgp_aead_alg_t>(c.aalg), iv.data(), out.data(),
                                        c.index),
                  c.len);
        bytes expect = unhex(c.nonce);
        // For an unknown mode the expected value is the fill alone, which means that nothing at
        // all may be written.
        expect.resize(16, 0xEE);
        EXPECT_EQ(out, expect);
    }
    struct Lens {
        int    aalg;
        size_t nonce, tag;
    } lens[] = {{0, 0, 0}, {1, 16, 16}, {2, 15, 16}, {3, 0, 0}, {255, 0, 0}};
    for (const auto &l : lens) {
        EXPECT_EQ(pgp_cipher_aead_nonce_len(static_cast<pgp_aead_alg_t>(l.aalg)), l.nonce);
        EXPECT_EQ(pgp_cipher_aead_tag_len(static_cast<pgp_aead_alg_t>(l.aalg)), l.tag);
    }
}

// Update takes whole multiples of the granularity and leaves odd lengths to finish. A refused call
// must not disturb the running message.
TEST(Aead, UpdateLengthMustBeGranular)
{
    bytes       key(16, 1), nonce(15, 2);
    pgp_crypt_t crypt;
    ASSERT_TRUE(pgp_cipher_aead_init(&crypt, PGP_SA_AES_128, PGP_AEAD_OCB, key.data(), false));
    // No associated data is set before this start; the call is expected to succeed without it.
    ASSERT_TRUE(pgp_cipher_aead_start(&crypt, nonce.data(), nonce.size()));
    const size_t gran = pgp_cipher_aead_granularity(&crypt);
    // The refusal below uses granularity + 1, which would be a valid multiple if the granularity
    // were 1.
    ASSERT_GT(gran, 1u);
    ASSERT_EQ(gran % 16, 0u);
    // The input is two granules and one byte; the output has 16 bytes more for the tag that finish
    // appends.
    bytes       in(gran * 2 + 1, 3), out(in.size() + 16);
    // An arbitrary marker: the refused update must leave the count as it was.
    size_t      read = 12345;
    bool        ok = true;
    std::string log = logged([&] {
        ok = pgp_cipher_aead_update(&crypt, out.data(), in.data(), gran + 1, &read);
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(is_log_line(log, "pgp_cipher_aead_update", SOURCE, "aead wrong update len")) << log;
    EXPECT_EQ(read, 12345u);
    // Takes the same input again from the start, now with a valid length, to show that the refused
    // call has not ended the message.
    EXPECT_TRUE(pgp_cipher_aead_update(&crypt, out.data(), in.data(), 2 * gran, &read));
    EXPECT_EQ(read, 2 * gran);
    EXPECT_TRUE(pgp_cipher_aead_finish(&crypt, out.data() + 2 * gran, in.data() + 2 * gran, 1));
    pgp_cipher_aead_destroy(&crypt);

    // A state that was never set up has granularity 0: only an empty update passes.
    pgp_crypt_t none;
    std::memset(&none, 0, sizeof(none));
    qel::LogStop quiet;
    EXPECT_FALSE(pgp_cipher_aead_update(&none, out.data(), in.data(), 1, &read));
}

// Each refusal must name the step that found it. A mode without a name is reported by the name
// lookup, a known pair that Botan does not offer by init, and an unsupported cipher also by init,
// unlike in AeadModeNames, where the name lookup's own nested call reports it.
TEST(Aead, InitFailures)
{
    struct Case {
        int         ealg;
        int         aalg;
        std::string func;
        std::string msg;
    } cases[] = {
      // Botan's OCB needs a 128-bit block, and EAX over a 64-bit block has no 16-byte tag.
      {PGP_SA_IDEA, 2, "pgp_cipher_aead_init", "cipher IDEA/OCB is not available"},
      {PGP_SA_IDEA, 1, "pgp_cipher_aead_init", "cipher IDEA/EAX is not available"},
      {PGP_SA_CAST5, 1, "pgp_cipher_aead_init", "cipher CAST-128/EAX is not available"},
      {PGP_SA_TRIPLEDES, 1, "pgp_cipher_aead_init", "cipher TripleDES/EAX is not available"},
      {PGP_SA_BLOWFISH, 1, "pgp_cipher_aead_init", "cipher Blowfish/EAX is not available"},
      {PGP_SA_TRIPLEDES, 2, "pgp_cipher_aead_init", "cipher TripleDES/OCB is not available"},
      {PGP_SA_CAST5, 2, "pgp_cipher_aead_init", "cipher CAST-128/OCB is not available"},
      {PGP_SA_BLOWFISH, 2, "pgp_cipher_aead_init", "cipher Blowfish/OCB is not available"},
      {PGP_SA_AES_128, 0, "pgp_aead_to_botan_string", "unsupported AEAD alg 0"},
      {PGP_SA_AES_128, 3, "pgp_aead_to_botan_string", "unsupported AEAD alg 3"},
      {5, 1, "pgp_cipher_aead_init", "Unsupported symmetric algorithm 5"},
      {PGP_SA_SM4, 2, "pgp_cipher_aead_init", "Unsupported symmetric algorithm 105"},
    };
    bytes key(32, 9);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ealg) + "/" + std::to_string(c.aalg));
        for (bool decrypt : {false, true}) {
            // The state is deliberately not initialised here. A failed init has to leave it in a
            // condition that destroy can handle, which is checked after the log line.
            pgp_crypt_t crypt;
            bool        ok = true;
            std::string log = logged([&] {
                ok = pgp_cipher_aead_init(&crypt, static_cast<pgp_symm_alg_t>(c.ealg),
                                          static_cast<pgp_aead_alg_t>(c.aalg), key.data(), decrypt);
            });
            EXPECT_FALSE(ok);
            EXPECT_TRUE(is_log_line(log, c.func, SOURCE, c.msg)) << log;
            pgp_cipher_aead_destroy(&crypt);
            // Comparing the whole structure with zeros also covers the fields that a failed init
            // may have filled before giving up.
            EXPECT_TRUE(all_zero(&crypt, sizeof(crypt)));
        }
    }
    pgp_cipher_aead_destroy(nullptr);
}

// A final decryption input shorter than the tag is refused before Botan sees it.
TEST(Aead, DecryptFinishShorterThanTag)
{
    bytes       key(16, 4), nonce(16, 5);
    pgp_crypt_t crypt;
    // EAX over AES-128 has a 16-byte tag, so the 15 bytes passed to finish below are one short.
    ASSERT_TRUE(pgp_cipher_aead_init(&crypt, PGP_SA_AES_128, PGP_AEAD_EAX, key.data(), true));
    ASSERT_TRUE(pgp_cipher_aead_start(&crypt, nonce.data(), nonce.size()));
    bytes       in(15, 6), out(16, 0xEE);
    bool        ok = true;
    std::string log = logged([&] { ok = pgp_cipher_aead_finish(&crypt, out.data(), in.data(), 15); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(
      is_log_line(log, "pgp_cipher_aead_finish", SOURCE, "wrong decrypt aead finish usage"))
      << log;
    EXPECT_EQ(out, bytes(16, 0xEE));
    // The state is still usable for a well-formed chunk.
    bytes ct = botan_aead(PGP_SA_AES_128, PGP_AEAD_EAX, key, nonce, {}, {1, 2, 3}, false), back;
    // aead_chunk sets the associated data and starts again with the same nonce, which drops the
    // unfinished chunk left by the refused call.
    EXPECT_TRUE(aead_chunk(&crypt, {}, nonce, ct, back, true));
    EXPECT_EQ(back, bytes({1, 2, 3}));
    pgp_cipher_aead_destroy(&crypt);
}

/* Interoperability with GnuPG: password-encrypted messages with a salted S2K, whose key is
 * SHA-256(salt || password), so that only the cipher layer of this library is involved. */

namespace {

// Hashes a followed by b, giving the same digest as one buffer holding both; b may be left out.
bytes
hash(const char *name, const bytes &a, const bytes &b = {})
{
    auto h = Botan::HashFunction::create_or_throw(name);
    h->update(a);
    h->update(b);
    auto d = h->final();
    return bytes(d.begin(), d.end());
}

// The salt goes in before the password, and the digest is cut to the key length, for example to
// its first 24 bytes for TripleDES. This works up to 32 bytes, the size of a SHA-256 digest;
// beyond that resize would merely add zeros.
bytes
s2k_key(const bytes &salt, const std::string &password, size_t len)
{
    bytes d = hash("SHA-256", salt, qel_test::to_bytes(password));
    d.resize(len);
    return d;
}

// Ties the spelling gpg takes for --cipher-algo to the library's id. The names differ from
// Botan's, such as 3DES for TripleDES and AES for AES-128.
struct GpgCipher {
    const char *   name;
    pgp_symm_alg_t alg;
};

const GpgCipher GPG_CIPHERS[] = {
  {"IDEA", PGP_SA_IDEA},
  {"3DES", PGP_SA_TRIPLEDES},
  {"CAST5", PGP_SA_CAST5},
  {"BLOWFISH", PGP_SA_BLOWFISH},
  {"AES", PGP_SA_AES_128},
  {"AES192", PGP_SA_AES_192},
  {"AES256", PGP_SA_AES_256},
  {"TWOFISH", PGP_SA_TWOFISH},
  {"CAMELLIA128", PGP_SA_CAMELLIA_128},
  {"CAMELLIA192", PGP_SA_CAMELLIA_192},
  {"CAMELLIA256", PGP_SA_CAMELLIA_256},
};

// Text long enough to cross the 4096-byte work buffer.
bytes
message_text()
{
    std::string s;
    // The line numbers make the text differ from block to block, so misplaced or repeated blocks
    // change the result. Generation stops with the first line that reaches 6000 bytes.
    for (int i = 0; s.size() < 6000; i++) {
        s += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    }
    return qel_test::to_bytes(s);
}

// CFB over `in` in irregular pieces, so that the interoperability runs also cross every path.
void
cfb_split(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t len, bool decrypt)
{
    // The five pieces add up to 4207 bytes; whatever is left goes into one final call. The
    // 4096-byte piece starts at offset 108, inside a block for both 8-byte and 16-byte ciphers.
    const size_t pieces[] = {1, 7, 100, 4096, 3};
    size_t       pos = 0;
    for (size_t i = 0; pos < len; i++) {
        size_t n = i < 5 ? std::min(pieces[i], len - pos) : len - pos;
        if (decrypt) {
            // A failed ASSERT returns from this helper alone. The caller carries on, though the
            // test is marked as failed.
            ASSERT_EQ(pgp_cipher_cfb_decrypt(crypt, out + pos, in + pos, n), 0);
        } else {
            ASSERT_EQ(pgp_cipher_cfb_encrypt(crypt, out + pos, in + pos, n), 0);
        }
        pos += n;
    }
}

// Decrypts a symmetrically encrypted data packet (tag 9, with resync) or an integrity-protected
// one (tag 18, with its modification detection code); returns the inner packets.
bytes
decrypt_data_packet(const qel_test::Packet &pkt, pgp_symm_alg_t alg, const bytes &key)
{
    const size_t bs = pgp_block_size(alg);
    pgp_crypt_t  crypt;
    EXPECT_TRUE(pgp_cipher_cfb_start(&crypt, alg, key.data(), nullptr));
    bytes out;
    if (pkt.tag == PGP_PKT_SE_DATA) {
        const bytes &b = pkt.body;
        EXPECT_GT(b.size(), bs + 2);
        bytes prefix(bs + 2);
        // The prefix goes to its own small buffer, since it serves just for the check of the
        // repeated bytes and is not part of the returned packets.
        pgp_cipher_cfb_decrypt(&crypt, prefix.data(), b.data(), bs + 2);
        EXPECT_EQ(prefix[bs], prefix[bs - 2]);
        EXPECT_EQ(prefix[bs + 1], prefix[bs - 1]);
        // The ciphertext is still intact in the packet body, so it can be passed to the resync
        // after the prefix has been decrypted.
        pgp_cipher_cfb_resync(&crypt, b.data() + 2);
        out.assign(b.begin() + bs + 2, b.end());
        cfb_split(&crypt, out.data(), out.data(), out.size(), true);
    } else {
        EXPECT_EQ(pkt.tag, PGP_PKT_SE_IP_DATA);
        EXPECT_EQ(pkt.body.at(0), 1);
        // Drops the version byte, which is not enciphered. The rest, prefix included, is one CFB
        // stream without a resync.
        bytes all(pkt.body.begin() + 1, pkt.body.end());
        // 22 is the size of the trailing modification detection packet: two header bytes and a
        // 20-byte SHA-1 digest.
        EXPECT_GT(all.size(), bs + 2 + 22);
        cfb_split(&crypt, all.data(), all.data(), all.size(), true);
        EXPECT_EQ(all[bs], all[bs - 2]);
        EXPECT_EQ(all[bs + 1], all[bs - 1]);
        // The digest covers everything before itself: the prefix, the inner packets and the two
        // header bytes D3 14. Leaving out the prefix or the header would give a different hash.
        bytes hashed(all.begin(), all.end() - 20);
        EXPECT_EQ(all[all.size() - 22], 0xD3);
        EXPECT_EQ(all[all.size() - 21], 0x14);
        EXPECT_EQ(bytes(all.end() - 20, all.end()), hash("SHA-1", hashed));
        // Removes the prefix in front and the 22 trailing bytes, which leaves the inner packets.
        out.assign(all.begin() + bs + 2, all.end() - 22);
    }
    pgp_cipher_cfb_finish(&crypt);
    return out;
}

// A password-encrypted message: a version 4 session-key packet with a salted SHA-256 S2K and
// no encrypted session key, then the data packet.
bytes
encrypt_message(pgp_symm_alg_t alg, const std::string &password, const bytes &text, bool mdc,
                uint32_t seed)
{
    const size_t bs = pgp_block_size(alg);
    // The salt uses seed and the prefix seed + 1, so callers have to advance by two to keep
    // messages distinct.
    bytes        salt = pseudo_random(8, seed);
    bytes        key = s2k_key(salt, password, pgp_key_size(alg));
    // Version, cipher, salted S2K and hash, followed by the eight salt bytes, make 12 bytes. As no
    // session key follows, the key derived from the password enciphers the data directly.
    bytes        skesk = {4, alg, 1, PGP_HASH_SHA256};
    skesk.insert(skesk.end(), salt.begin(), salt.end());

    bytes inner = qel_test::packet(PGP_PKT_LITDATA, qel_test::literal_body(text));

    bytes prefix = pseudo_random(bs, seed + 1);
    prefix.push_back(prefix[bs - 2]);
    prefix.push_back(prefix[bs - 1]);

    pgp_crypt_t crypt;
    EXPECT_TRUE(pgp_cipher_cfb_start(&crypt, alg, key.data(), nullptr));
    bytes body;
    if (mdc) {
        bytes plain = prefix;
        plain.insert(plain.end(), inner.begin(), inner.end());
        plain.push_back(0xD3);
        plain.push_back(0x14);
        // The header bytes D3 14 must already be in place here, because the digest covers them;
        // the digest itself is then appended and enciphered along with the rest.
        bytes digest = hash("SHA-1", plain);
        plain.insert(plain.end(), digest.begin(), digest.end());
        // One byte longer than the ciphertext, to hold the version number that precedes it in the
        // clear.
        body.assign(plain.size() + 1, 0);
        body[0] = 1;
        cfb_split(&crypt, body.data() + 1, plain.data(), plain.size(), false);
    } else {
        body.assign(bs + 2 + inner.size(), 0);
        // The prefix is enciphered separately so that the resync can read its ciphertext from body
        // before the inner packets follow.
        pgp_cipher_cfb_encrypt(&crypt, body.data(), prefix.data(), bs + 2);
        pgp_cipher_cfb_resync(&crypt, body.data() + 2);
        cfb_split(&crypt, body.data() + bs + 2, inner.data(), inner.size(), false);
    }
    pgp_cipher_cfb_finish(&crypt);
    bytes msg = qel_test::packet(PGP_PKT_SK_SESSION_KEY, skesk);
    bytes data = qel_test::packet(mdc ? PGP_PKT_SE_IP_DATA : PGP_PKT_SE_DATA, body);
    msg.insert(msg.end(), data.begin(), data.end());
    return msg;
}

} // namespace

// Lets gpg encrypt with each cipher, with and without the modification detection code, and
// rebuilds the plaintext using just this library's cipher calls and the packet helpers.
TEST(CfbGnupg, DecryptWhatGpgEncrypted)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg is not installed";
    }
    qel_test::GnupgHome home;
    bytes               text = message_text();
    qel_test::write_file(home.file("in.txt"), text);
    for (const auto &c : GPG_CIPHERS) {
        for (bool mdc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mdc ? " with MDC" : " without MDC"));
            // --rfc2440 (no modification detection) resets the S2K options, so it goes first.
            std::vector<std::string> args;
            if (!mdc) {
                args.push_back("--rfc2440");
            }
            // S2K mode 1 with SHA-256 is the derivation that s2k_key implements. Compression is
            // turned off so that the decrypted content is a literal data packet that can be
            // compared directly.
            args.insert(args.end(), {"--symmetric", "--s2k-mode", "1", "--s2k-digest-algo", "SHA256",
                                     "--cipher-algo", c.name, "--compress-algo", "none"});
            args.insert(args.end(), {"-o", home.file("out.gpg"), home.file("in.txt")});
            home.gpg_ok(args);
            auto pkts = qel_test::read_packets(qel_test::read_file(home.file("out.gpg")),
                                               qel_test::Framing::any);
            ASSERT_EQ(pkts.size(), 2u);
            ASSERT_EQ(pkts[0].tag, PGP_PKT_SK_SESSION_KEY);
            const bytes &sk = pkts[0].body;
            // Four header bytes and eight bytes of salt. A longer body would mean that an
            // encrypted session key follows, and the key derived from the password would then not
            // be the data key.
            ASSERT_EQ(sk.size(), 12u);
            ASSERT_EQ(sk[0], 4);
            ASSERT_EQ(sk[1], c.alg);
            ASSERT_EQ(sk[2], 1);
            ASSERT_EQ(sk[3], PGP_HASH_SHA256);
            // The tag confirms that gpg honoured the chosen options, so that both branches of
            // decrypt_data_packet are really exercised.
            ASSERT_EQ(pkts[1].tag, mdc ? PGP_PKT_SE_IP_DATA : PGP_PKT_SE_DATA);
            bytes key = s2k_key(bytes(sk.begin() + 4, sk.end()), home.passphrase, pgp_key_size(c.alg));
            EXPECT_EQ(qel_test::literal_data(decrypt_data_packet(pkts[1], c.alg, key),
                                             qel_test::Framing::any),
                      text);
        }
    }
}

// The opposite direction: messages built here must be readable by gpg, which also checks the
// packet framing and the SHA-1 digest on its own terms.
TEST(CfbGnupg, GpgDecryptsWhatWeEncrypted)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg is not installed";
    }
    qel_test::GnupgHome home;
    bytes               text = message_text();
    uint32_t            seed = 500;
    for (const auto &c : GPG_CIPHERS) {
        for (bool mdc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mdc ? " with MDC" : " without MDC"));
            // The step of two matches the two seeds that encrypt_message uses, giving each message
            // a new salt and prefix.
            qel_test::write_file(home.file("msg.gpg"),
                                 encrypt_message(c.alg, home.passphrase, text, mdc, seed += 2));
            std::vector<std::string> args = {"--decrypt", "-o", home.file("dec.txt")};
            if (!mdc) {
                // Without a modification detection code gpg only decrypts when told to.
                args.push_back("--ignore-mdc-error");
            }
            args.push_back(home.file("msg.gpg"));
            // Every round writes the same text to the same file, so output left from the previous
            // round would hide a failed decryption.
            std::remove(home.file("dec.txt").c_str());
            auto r = home.gpg(args);
            // The exit status is checked just for messages with the detection code; for the others
            // the decrypted text alone decides.
            if (mdc) {
                EXPECT_EQ(r.status, 0) << r.err;
            }
            EXPECT_EQ(qel_test::read_file(home.file("dec.txt")), text) << r.err;
        }
    }
}
