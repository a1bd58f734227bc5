/*
 * Checks OpenPGP string-to-key derivation: the one-byte coding of iteration counts, the derivation
 * itself, the calibration of a count, and the exchange of messages with gpg. Most tests build a
 * specifier record with make_s2k and run it through derive, then compare the key with a known
 * output or with a second derivation. The gpg tests work in both directions, opening a message
 * that gpg wrote and having gpg open one sealed here, and are skipped when gpg is absent. One rule
 * runs through all of it: an iterations field below 256 is a code, and from 256 up it is a raw
 * count of bytes to hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <botan/cipher_mode.h>
#include <botan/hash.h>

#include "lib/crypto/s2k.h"
#include "lib/logging.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using qel_test::bytes;
using qel_test::contains;
using qel_test::logged;
using qel_test::unhex;

namespace {

pgp_s2k_t
make_s2k(pgp_s2k_specifier_t kind, pgp_hash_alg_t halg, const bytes &salt = {},
         uint32_t iterations = 0)
{
    pgp_s2k_t s2k;
    s2k.specifier = kind;
    s2k.hash_alg = halg;
    // The simple form has no salt, so an empty argument leaves the field alone. A salt that is
    // given must fill the field exactly, because the copy takes the size of the field and not that
    // of the argument.
    if (!salt.empty()) {
        EXPECT_EQ(salt.size(), sizeof(s2k.salt));
        std::memcpy(s2k.salt, salt.data(), sizeof(s2k.salt));
    }
    // Stored just as given, so the caller decides between a code and a raw count by the size of
    // the number.
    s2k.iterations = iterations;
    return s2k;
}

// For derivations that must succeed. The requested length is the key length, and a failure is
// recorded while the buffer is still returned, so tests of refused records call pgp_s2k_derive_key
// directly.
bytes
derive(const pgp_s2k_t &s2k, const char *password, size_t len)
{
    bytes key(len);
    EXPECT_TRUE(pgp_s2k_derive_key(&s2k, password, key.data(), key.size()));
    return key;
}

} // namespace

TEST(S2kIterations, Coding)
{
    // The low four bits of a code are a mantissa and the high four an exponent: count = (16 + low)
    // << (high + 6). Code 97 is 0x61, so 17 << 12 = 69632; code 255 gives 31 << 21 = 65011712, the
    // largest coded count.
    struct Decode {
        uint8_t code;
        size_t  count;
    } decodes[] = {{0, 1024}, {1, 1088}, {15, 1984}, {16, 2048}, {96, 65536}, {97, 69632},
                   {238, 31457280}, {255, 65011712}};
    for (const auto &d : decodes) {
        EXPECT_EQ(pgp_s2k_decode_iterations(d.code), d.count) << int(d.code);
    }

    // Encoding rounds up to the next count that has a code, so 1025 becomes code 1 and 1088 bytes.
    // Above the top it can only clamp, and 1000000000 comes back as 65011712, less than was asked
    // for.
    struct Encode {
        size_t  count;
        uint8_t code;
        size_t  rounded;
    } encodes[] = {{0, 0, 1024},           {1, 0, 1024},
                   {1024, 0, 1024},        {1025, 1, 1088},
                   {65535, 96, 65536},     {65536, 96, 65536},
                   {65537, 97, 69632},     {65011711, 255, 65011712},
                   {65011712, 255, 65011712}, {65011713, 255, 65011712},
                   {151089152, 255, 65011712}, {1000000000, 255, 65011712}};
    for (const auto &e : encodes) {
        EXPECT_EQ(pgp_s2k_encode_iterations(e.count), e.code) << e.count;
        // Rounding must equal decoding the encoded value, so a count rounded before use matches
        // what a reader gets from the stored byte.
        EXPECT_EQ(pgp_s2k_round_iterations(e.count), e.rounded) << e.count;
    }

    // Every code is the smallest one for its own count: no code is skipped or shadowed.
    for (unsigned c = 0; c < 256; c++) {
        size_t count = pgp_s2k_decode_iterations(static_cast<uint8_t>(c));
        EXPECT_EQ(pgp_s2k_encode_iterations(count), c);
        // Code 0 has no predecessor, and smaller counts map to it as well. For the others, one
        // less than the count still rounds up to the same code: 69631 lies above the 65536 of code
        // 96 and so gives 97.
        if (c) {
            EXPECT_LT(pgp_s2k_decode_iterations(static_cast<uint8_t>(c - 1)), count);
            EXPECT_EQ(pgp_s2k_encode_iterations(count - 1), c);
        }
    }
}

TEST(S2kIterations, RecordFieldIsCodeOrRawCount)
{
    // 255 and 256 are the two sides of the boundary: the first is decoded to 65011712 and the
    // second means 256 bytes. Raw counts are not rounded, so 65537 stays as it is although no code
    // stands for it.
    struct Case {
        uint32_t field;
        size_t   count;
    } cases[] = {{0, 1024}, {96, 65536}, {255, 65011712}, {256, 256}, {65537, 65537},
                 // GnuPG writes this raw count into key files: it must stay as it is.
                 {151089152, 151089152}};
    for (const auto &c : cases) {
        EXPECT_EQ(pgp_s2k_iterations_count(c.field), c.count) << c.field;
    }
}

// Generated with Golang x/crypto/openpgp/s2k; copied from Botan's src/tests/data/pbkdf/pgp_s2k.vec
// (the vectors with an 8-byte salt or none).
struct S2kVector {
    pgp_hash_alg_t halg;
    const char *   salt;
    // A raw count of bytes, not a code; 1 means that salt and password are hashed once.
    size_t         iterations;
    const char *   password;
    // Hex text whose length also sets how many key bytes are requested.
    const char *   output;
};

// The 64-byte outputs are longer than one digest, so SHA-1 needs four passes and SHA-384 two. The
// SHA-384 rows also pin the minimum: salt and passphrase are 8 + 10 = 18 bytes, which are hashed
// in full at least once, so counts 1 and 18 give the same key, and 19 hashes one byte more and
// gives another.
const S2kVector s2k_vectors[] = {
  {PGP_HASH_SHA1, "", 1, "", "DA39A3EE5E6B"},
  {PGP_HASH_SHA1, "", 1, "hello", "AAF4C61D"},
  {PGP_HASH_SHA1, "2AE6E5831A717917", 65536, "ilikepie", "A32F874A4CF95DFAD8359302B395455C"},
  {PGP_HASH_SHA1, "0102030405060708", 1, "passphrase",
   "eec8929a31187dd3a9a7ce5a97d96a67706382bbef70fe3b2a3aeeaf176bce252c117970a51fd8b770a69f8ecb19"
   "9505395bd7b0c0760d6a38ac82900b23fe3b"},
  {PGP_HASH_SHA1, "0102030405060708", 65536, "passphrase",
   "24ce08a4a31de2208acdc15347def7a63492d38a0c08f80533a746279d91cb25e1b6b740b09e20a4884ca1944d50"
   "6eb200753761066e8d4b24957c2593388457"},
  {PGP_HASH_SHA1, "0102030405060708", 10000000, "passphrase",
   "09efbd3599e2453c6cf1749a7ed169514a12d1a721549468c6d0ef6737fa3e27ab6d100f9839694fc70c484a42b0"
   "0ef87463d07e2aafb92033843a4bd5f37971"},
  {PGP_HASH_SHA384, "0102030405060708", 1, "passphrase",
   "ea024c2de8af9a3edfbac9422f7b17e17c3165147b43f4edd58b55af9a412d07e0631f431a7e0028fbb145d9d5e0"
   "59a888f1a7526cd338b1b6082a8681b446fa"},
  {PGP_HASH_SHA384, "0102030405060708", 18, "passphrase",
   "ea024c2de8af9a3edfbac9422f7b17e17c3165147b43f4edd58b55af9a412d07e0631f431a7e0028fbb145d9d5e0"
   "59a888f1a7526cd338b1b6082a8681b446fa"},
  {PGP_HASH_SHA384, "0102030405060708", 19, "passphrase",
   "491aa377a1a9526d53b118587a03f85f5dc64568f3aabaad66aafc923397fb74d7017a6a4812bff2d9beddcbc6a0"
   "dbd3b96a3f9a69b637d68670acd48d4dfa4e"},
  {PGP_HASH_SHA384, "0102030405060708", 1000000, "passphrase",
   "af4986488f4e53ac4f7991a0bb8de15441ba1070481fe63b126ff3de2e1072f568dd3d6c5887d008925d27649494"
   "ae6f4860e141d5eeabe4f93745ca9cb8e08c"},
};

TEST(S2k, KnownAnswers)
{
    for (const auto &v : s2k_vectors) {
        SCOPED_TRACE(std::string(v.password) + " / " + std::to_string(v.iterations));
        bytes salt = unhex(v.salt);
        bytes expected = unhex(v.output);

        bytes out(expected.size());
        // A null salt selects the unsalted form, and 0 is the success value, unlike the true that
        // pgp_s2k_derive_key returns.
        EXPECT_EQ(pgp_s2k_iterated(v.halg, out.data(), out.size(), v.password,
                                   salt.empty() ? nullptr : salt.data(), v.iterations),
                  0);
        EXPECT_EQ(out, expected);

        // The same derivation through a specifier record, where the record can say it: counts
        // below 256 in the record are codes, so only 1 (no iteration) and raw counts qualify.
        pgp_s2k_t s2k;
        if (salt.empty()) {
            s2k = make_s2k(PGP_S2KS_SIMPLE, v.halg);
        } else if (v.iterations == 1) {
            s2k = make_s2k(PGP_S2KS_SALTED, v.halg, salt);
        } else if (v.iterations >= 256) {
            s2k = make_s2k(PGP_S2KS_ITERATED_AND_SALTED, v.halg, salt,
                           static_cast<uint32_t>(v.iterations));
        } else {
            // Counts 18 and 19 end up here. In a record, 18 would be read as a code and mean (16 +
            // 2) << 7 = 2304 bytes, so the expected output would not match.
            continue;
        }
        EXPECT_EQ(derive(s2k, v.password, expected.size()), expected);
    }
}

TEST(S2k, CodedAndRawCountsAgree)
{
    bytes salt = unhex("0102030405060708");
    // Code 96 is 16 << 12 = 65536 bytes, the raw count used next, so both records have to lead to
    // the same key.
    bytes coded = derive(make_s2k(PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256, salt, 96),
                         "password", 32);
    bytes raw = derive(make_s2k(PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256, salt, 65536),
                       "password", 32);
    // The next code stands for 69632 bytes. A different key shows that the count really takes part
    // in the derivation.
    bytes next = derive(make_s2k(PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256, salt, 97),
                        "password", 32);
    EXPECT_EQ(coded, raw);
    EXPECT_NE(coded, next);

    // Coded 0 is 1024 bytes, not "no iteration".
    bytes zero = derive(make_s2k(PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256, salt, 0),
                        "password", 32);
    // The reference goes through the lower-level function, where 1024 is a plain byte count and no
    // code is involved.
    bytes raw1024(32);
    ASSERT_EQ(pgp_s2k_iterated(PGP_HASH_SHA256, raw1024.data(), 32, "password", salt.data(), 1024),
              0);
    EXPECT_EQ(zero, raw1024);
    // Hashes the 16 bytes of salt and password once, while 1024 bytes repeat them 64 times.
    bytes salted = derive(make_s2k(PGP_S2KS_SALTED, PGP_HASH_SHA256, salt), "password", 32);
    EXPECT_NE(zero, salted);
}

TEST(S2k, SimpleSha1EmptyPassword)
{
    bytes key;
    // The log text is the return value, so the key leaves the lambda through the captured
    // reference. An empty password is valid input and must not produce a message.
    std::string err = logged([&] { key = derive(make_s2k(PGP_S2KS_SIMPLE, PGP_HASH_SHA1), "", 16); });
    EXPECT_EQ(err, "");
    // The digest of nothing.
    EXPECT_EQ(key, unhex("DA39A3EE5E6B4B0D3255BFEF95601890"));
}

TEST(S2k, SaltAndPasswordMatter)
{
    // The two salts differ in the lowest bit of the last byte, and the passwords below in their
    // last letter, so input that was cut short would give equal keys.
    bytes salt1 = unhex("0102030405060708");
    bytes salt2 = unhex("0102030405060709");
    for (auto kind : {PGP_S2KS_SALTED, PGP_S2KS_ITERATED_AND_SALTED}) {
        bytes a = derive(make_s2k(kind, PGP_HASH_SHA256, salt1, 96), "password", 32);
        bytes b = derive(make_s2k(kind, PGP_HASH_SHA256, salt2, 96), "password", 32);
        bytes c = derive(make_s2k(kind, PGP_HASH_SHA256, salt1, 96), "passwore", 32);
        EXPECT_NE(a, b);
        EXPECT_NE(a, c);
    }
    // The simple form has no salt: whatever the record holds is ignored.
    EXPECT_EQ(derive(make_s2k(PGP_S2KS_SIMPLE, PGP_HASH_SHA256, salt1), "password", 32),
              derive(make_s2k(PGP_S2KS_SIMPLE, PGP_HASH_SHA256, salt2), "password", 32));
}

TEST(S2k, UnusableSpecifiersAndHashes)
{
    uint8_t key[32];
    // Specifiers that cannot derive a key answer false and leave reporting to the caller.
    for (int kind : {2, 4, 100, 101, 255}) {
        // None of these values is 0, 1 or 3, the simple, salted and iterated forms. The cast is
        // needed because they have no name in the enumeration.
        pgp_s2k_t s2k = make_s2k(static_cast<pgp_s2k_specifier_t>(kind), PGP_HASH_SHA256);
        std::string err = logged([&] { EXPECT_FALSE(pgp_s2k_derive_key(&s2k, "pw", key, 32)); });
        EXPECT_EQ(err, "") << kind;
    }
    // A missing record is refused as well, before anything is derived.
    EXPECT_FALSE(pgp_s2k_derive_key(nullptr, "pw", key, 32));

    // Hashes that the backend does not know fail inside it.
    for (auto halg : {PGP_HASH_SM3, PGP_HASH_UNKNOWN, static_cast<pgp_hash_alg_t>(200)}) {
        pgp_s2k_t s2k = make_s2k(PGP_S2KS_SIMPLE, halg);
        std::string err = logged([&] { EXPECT_FALSE(pgp_s2k_derive_key(&s2k, "pw", key, 32)); });
        // Unlike an unusable specifier, a failure inside the derivation is logged. The lower-level
        // function reports the same case with a non-zero result.
        EXPECT_TRUE(contains(err, "s2k failed")) << err;
        EXPECT_NE(pgp_s2k_iterated(halg, key, 32, "pw", nullptr, 1), 0);
    }

    // Iterating needs a salt.
    EXPECT_NE(pgp_s2k_iterated(PGP_HASH_SHA256, key, 32, "pw", nullptr, 65536), 0);
}

TEST(S2k, RawCountIsBounded)
{
    bytes salt = unhex("0102030405060708");
    uint8_t key[16];
    // The first value is one above the limit, the second the largest that the 32-bit field can
    // hold. Without a bound, a single record could demand the hashing of almost 4 GiB.
    const uint32_t over[] = {PGP_S2K_MAX_RAW_ITERATIONS + 1, 0xFFFFFFFFu};
    for (uint32_t count : over) {
        pgp_s2k_t s2k = make_s2k(PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1, salt, count);
        std::string err = logged([&] { EXPECT_FALSE(pgp_s2k_derive_key(&s2k, "pw", key, 16)); });
        EXPECT_TRUE(contains(err, "is above the limit of 1073741824")) << err;
        EXPECT_TRUE(contains(err, "s2k failed")) << err;
        // The bound also holds for direct callers, not just for counts that arrive in a record.
        EXPECT_NE(pgp_s2k_iterated(PGP_HASH_SHA1, key, 16, "pw", salt.data(), count), 0);
    }
    // The count that GnuPG writes into its key files is well inside the bound.
    pgp_s2k_t gnupg = make_s2k(PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1, salt, 151089152);
    bytes big = derive(gnupg, "pw", 16);
    // The largest coded count is 65011712, well below 151089152. Had the raw count been clamped to
    // the coded range, both keys would be equal.
    bytes coded_max = derive(make_s2k(PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1, salt, 255), "pw", 16);
    EXPECT_NE(big, coded_max);
}

TEST(S2kCalibration, Sha256Defaults)
{
    // Zero for both settings asks for the defaults. The result depends on the speed of the
    // machine, so the test checks a range and not a value.
    size_t iters = pgp_s2k_compute_iters(PGP_HASH_SHA256, 0, 0);
    EXPECT_GE(iters, 65536u);
    EXPECT_LE(iters, PGP_S2K_MAX_ITERATIONS);
    // The count already has a code, so storing it as one byte and reading it back loses nothing.
    EXPECT_EQ(pgp_s2k_round_iterations(iters), iters);

    // A budget far below what one 8 KiB block costs still gives the floor, never less.
    EXPECT_GE(pgp_s2k_compute_iters(PGP_HASH_SHA256, 1, 1), 65536u);
    // A budget of hours is capped at the largest coded count.
    EXPECT_EQ(pgp_s2k_compute_iters(PGP_HASH_SHA1, 10000000, 1), PGP_S2K_MAX_ITERATIONS);
}

TEST(S2kCalibration, UnusableHashGivesZero)
{
    // Starts at 1 so that the zero has to come from the call.
    size_t      iters = 1;
    std::string err = logged([&] { iters = pgp_s2k_compute_iters(PGP_HASH_SM3, 0, 0); });
    EXPECT_EQ(iters, 0u);
    EXPECT_TRUE(contains(err, "Failed to hash data: qel_exception")) << err;

    err = logged([&] { iters = pgp_s2k_compute_iters(static_cast<pgp_hash_alg_t>(200), 0, 0); });
    // Zero is outside the range of a successful calibration, which never goes below 65536, so a
    // caller can tell failure from a small count.
    EXPECT_EQ(iters, 0u);
    EXPECT_TRUE(contains(err, "Failed to hash data: ")) << err;
}

// Interoperability: gpg -c derives the message key with S2K; with --rfc4880 and modes 0, 1 and 3
// its symmetric-key packet carries no encrypted session key, so the derived key itself decrypts the
// integrity-protected data that follows (OpenPGP CFB, zero IV, 18-byte prefix, MDC trailer).
namespace {

bytes
new_packet(int tag, const bytes &body)
{
    // The single length byte used here covers bodies up to 191 bytes; longer ones need another
    // form of the length.
    EXPECT_LT(body.size(), 192u);
    bytes out(2 + body.size());
    // The two top bits mark a packet header in the new format and the low six hold the tag: tag 3
    // gives 0xC3 and tag 18 gives 0xD2.
    out[0] = static_cast<uint8_t>(0xC0 | tag);
    out[1] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 2);
    return out;
}

bytes
cfb(const char *cipher, const bytes &key, bytes data, bool encrypt)
{
    auto mode = Botan::Cipher_Mode::create_or_throw(
      std::string(cipher) + "/CFB",
      encrypt ? Botan::Cipher_Dir::Encryption : Botan::Cipher_Dir::Decryption);
    mode->set_key(key);
    // The IV is one AES block of zeros, because the randomness of a message sits in its encrypted
    // prefix and not in the IV.
    mode->start(bytes(16, 0));
    // The mode works in place on a secure_vector, hence the copies in and out. CFB adds no
    // padding, so the length stays the same and offsets in the plaintext match those in the
    // ciphertext.
    Botan::secure_vector<uint8_t> buf(data.begin(), data.end());
    mode->finish(buf);
    return bytes(buf.begin(), buf.end());
}

// The MDC is always SHA-1, whichever hash derived the key, so this does not depend on the case
// under test.
bytes
sha1(const bytes &data)
{
    auto h = Botan::HashFunction::create_or_throw("SHA-1");
    h->update(data);
    auto d = h->final();
    return bytes(d.begin(), d.end());
}

struct Cipher {
    // The cipher number as it appears in the packet. It links the entry to the Botan name and to
    // the number of key bytes that must be derived.
    uint8_t     id;
    const char *botan;
    size_t      key_len;
};

const Cipher ciphers[] = {{7, "AES-128", 16}, {8, "AES-192", 24}, {9, "AES-256", 32}};

const Cipher &
cipher_by_id(uint8_t id)
{
    for (const auto &c : ciphers) {
        if (c.id == id) {
            return c;
        }
    }
    // The function returns a reference, so there is nothing to hand back for an unknown number.
    // The test framework reports the exception as a failure of that test.
    throw std::runtime_error("unexpected cipher " + std::to_string(id));
}

struct GpgCase {
    // Kept as text because it goes onto the gpg command line as it is; the tests turn it into the
    // specifier number with atoi.
    const char *   mode;
    const char *   digest;
    pgp_hash_alg_t halg;
    const char *   cipher;
    // The number that the packet must show for the cipher named above, and the key for finding its
    // length.
    uint8_t        cipher_id;
    const char *   count; // nullptr: gpg's default
};

// AES-256 from SHA-1 needs two digest blocks, which exercises the zero-preloaded second pass.
const GpgCase gpg_cases[] = {
  {"0", "SHA1", PGP_HASH_SHA1, "AES", 7, nullptr},
  {"0", "SHA1", PGP_HASH_SHA1, "AES256", 9, nullptr},
  {"1", "SHA256", PGP_HASH_SHA256, "AES", 7, nullptr},
  {"1", "SHA1", PGP_HASH_SHA1, "AES256", 9, nullptr},
  {"3", "SHA256", PGP_HASH_SHA256, "AES", 7, "65536"},
  {"3", "SHA1", PGP_HASH_SHA1, "AES256", 9, "1015808"},
  {"3", "SHA512", PGP_HASH_SHA512, "AES192", 8, "3014656"},
  {"3", "SHA256", PGP_HASH_SHA256, "AES", 7, nullptr},
};

// The plaintext of an integrity-protected packet body, after checking its prefix and MDC.
bytes
open_seipd(const Cipher &cipher, const bytes &key, const bytes &body)
{
    // The smallest possible body: a version byte, the 18-byte prefix and the 22-byte MDC packet,
    // with nothing in between.
    EXPECT_GE(body.size(), 1u + 18 + 22);
    EXPECT_EQ(body[0], 1);
    bytes plain = cfb(cipher.botan, key, bytes(body.begin() + 1, body.end()), false);
    // The prefix is 16 bytes followed by a repeat of its last two. A wrong key gets through both
    // comparisons about once in 65536 tries, so the MDC below is the stronger proof.
    EXPECT_EQ(plain[16], plain[14]) << "wrong key: quick check failed";
    EXPECT_EQ(plain[17], plain[15]) << "wrong key: quick check failed";
    // The MDC packet takes the last 22 bytes: tag byte 0xD3, length byte 0x14 for 20, then the
    // SHA-1 digest.
    size_t mdc_at = plain.size() - 22;
    EXPECT_EQ(plain[mdc_at], 0xD3);
    EXPECT_EQ(plain[mdc_at + 1], 0x14);
    // The digest covers the prefix, the content and the two header bytes of the MDC packet, but
    // not itself. Leaving out those two bytes would give a different hash.
    bytes hashed(plain.begin(), plain.begin() + mdc_at + 2);
    EXPECT_EQ(sha1(hashed), bytes(plain.begin() + mdc_at + 2, plain.end()));
    return bytes(plain.begin() + 18, plain.begin() + mdc_at);
}

bytes
seal_seipd(const Cipher &cipher, const bytes &key, const bytes &inner)
{
    // A fixed prefix keeps the sealed message the same on every run; it is one AES block long.
    const bytes prefix = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    // The outer packet is written by new_packet, so the content has to be short enough for the
    // whole body to stay under 192 bytes.
    return new_packet(18, qel_test::seipd_body(cipher.botan, key, prefix, inner));
}

} // namespace

TEST(S2kGnupg, DecryptWhatGpgEncrypted)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome home;
    const std::string   text = "S2K interoperability test message\n";
    qel_test::write_file(home.file("msg.txt"), text);
    for (const auto &c : gpg_cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + " " + c.digest + " " + c.cipher +
                     (c.count ? std::string(" count ") + c.count : std::string()));
        // Compression is turned off so that the decrypted content is a literal packet that can be
        // read directly. Cipher, mode and digest are set explicitly, so the user's gpg defaults do
        // not matter.
        std::vector<std::string> args = {"--rfc4880",        "--compress-algo", "none",
                                         "--cipher-algo",    c.cipher,          "--s2k-mode",
                                         c.mode,             "--s2k-digest-algo", c.digest};
        if (c.count) {
            args.insert(args.end(), {"--s2k-count", c.count});
        }
        std::string out = home.file("msg.gpg");
        args.insert(args.end(), {"-o", out, "-c", home.file("msg.txt")});
        home.gpg_ok(args);
        // Definite lengths only: gpg writes those for a file of known size.
        auto pkts = qel_test::read_packets(qel_test::read_file(out));
        // A symmetric-key packet must come first and the protected data second. These checks are
        // ASSERTs because the code below indexes both packets.
        ASSERT_EQ(pkts.size(), 2u);
        ASSERT_EQ(pkts[0].tag, 3);
        ASSERT_EQ(pkts[1].tag, 18);

        // Symmetric-key packet: version, cipher, then the specifier as the packet lays it out.
        const bytes &sk = pkts[0].body;
        ASSERT_GE(sk.size(), 4u);
        EXPECT_EQ(sk[0], 4);
        EXPECT_EQ(sk[1], c.cipher_id);
        pgp_s2k_t s2k;
        s2k.specifier = static_cast<pgp_s2k_specifier_t>(sk[2]);
        s2k.hash_alg = static_cast<pgp_hash_alg_t>(sk[3]);
        EXPECT_EQ(s2k.specifier, std::atoi(c.mode));
        EXPECT_EQ(s2k.hash_alg, c.halg);
        // Four fixed bytes, then 8 of salt, then one of count: 4, 12 or 13 in total. A longer
        // packet would carry an encrypted session key, and the derived key would then unlock that
        // key and not the data.
        size_t expect_len = s2k.specifier == PGP_S2KS_SIMPLE ? 4 :
                            s2k.specifier == PGP_S2KS_SALTED ? 12 : 13;
        ASSERT_EQ(sk.size(), expect_len) << "an encrypted session key follows the specifier";
        if (s2k.specifier != PGP_S2KS_SIMPLE) {
            std::memcpy(s2k.salt, &sk[4], 8);
        }
        if (s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED) {
            // The count byte goes into the record unchanged. It is below 256, so the derivation
            // reads it as a code.
            s2k.iterations = sk[12];
            if (c.count) {
                // Equality can be asked for because each count in the table has an exact code:
                // 1015808 is 31 << 15, which is code 159.
                EXPECT_EQ(pgp_s2k_decode_iterations(sk[12]), std::stoul(c.count));
            }
        }

        const Cipher &cipher = cipher_by_id(sk[1]);
        // The cipher decides the length. AES-256 asks for 32 bytes, more than one SHA-1 digest of
        // 20, so the derivation has to run a second pass.
        bytes         key = derive(s2k, home.passphrase.c_str(), cipher.key_len);
        const bytes inner = open_seipd(cipher, key, pkts[1].body);
        EXPECT_EQ(qel_test::to_string(qel_test::literal_data(inner)), text);
    }
}

TEST(S2kGnupg, GpgDecryptsWhatWeDerived)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome home;
    const std::string   text = "written with a key from our S2K\n";
    for (const auto &c : gpg_cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + " " + c.digest + " " + c.cipher);
        const Cipher &cipher = cipher_by_id(c.cipher_id);
        pgp_s2k_t     s2k;
        s2k.specifier = static_cast<pgp_s2k_specifier_t>(std::atoi(c.mode));
        s2k.hash_alg = c.halg;
        // The last byte varies with the cipher and the others are fixed, so a failing case can be
        // repeated exactly.
        const uint8_t salt[8] = {0xA5, 0x01, 0x5A, 0x02, 0xC3, 0x03, 0x3C, c.cipher_id};
        std::memcpy(s2k.salt, salt, 8);
        // A raw count in the record; the packet carries its code.
        s2k.iterations = c.count ? static_cast<uint32_t>(std::stoul(c.count)) : 2031616;

        // Version, cipher, specifier and hash, followed by salt and count where the form has them:
        // the same layout that the test above reads.
        bytes skesk = {4, cipher.id, s2k.specifier, s2k.hash_alg};
        if (s2k.specifier != PGP_S2KS_SIMPLE) {
            skesk.insert(skesk.end(), salt, salt + 8);
        }
        if (s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED) {
            skesk.push_back(pgp_s2k_encode_iterations(s2k.iterations));
        }
        bytes key = derive(s2k, home.passphrase.c_str(), cipher.key_len);

        // The packet ends after the specifier, with no encrypted session key, which tells gpg to
        // use the derived key directly on the data.
        bytes msg = new_packet(3, skesk);
        bytes data =
          seal_seipd(cipher, key, new_packet(11, qel_test::literal_body(qel_test::to_bytes(text))));
        // The symmetric-key packet has to come before the data it unlocks.
        msg.insert(msg.end(), data.begin(), data.end());

        // The message is passed to gpg as input and not as a file. Matching text shows that gpg
        // derived the same key and accepted the MDC.
        qel_test::RunResult r = home.gpg({"-d"}, msg);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.text(), text) << r.err;
    }
}
