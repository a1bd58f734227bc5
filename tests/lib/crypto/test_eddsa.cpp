/*
 * Checks Ed25519 signing, verification, key generation and key validation through pgp::eddsa.
 * Known seeds and messages must give the published signatures byte for byte; random keys are then
 * taken through generate, validate, sign and verify. Public keys are held as 33 bytes, a 40 prefix
 * and the 32-byte point, while seeds, r and s take 32 bytes and may arrive shorter when leading
 * zeros were dropped. The remaining cases change one field of a working key or signature and pin
 * the error code that results.
 */
#include <gtest/gtest.h>

#include "ec_test_util.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/eddsa.h"

#include <botan/ed25519.h>

using namespace ec_test;
using pgp::ec::Key;
using pgp::ec::Signature;
namespace eddsa = pgp::eddsa;

namespace {

// Builds the stored form of a key: the 32-byte seed goes into x as it is, and the point gets the
// prefix byte 40, which makes p 33 bytes long.
Key
ed_key(const std::string &secret, const std::string &pub)
{
    Key key;
    key.curve = PGP_CURVE_ED25519;
    key.x = hexm(secret);
    key.p = hexm("40" + pub);
    return key;
}

} // namespace

// RFC 8032 section 7.1, TEST 1 to TEST 3 and TEST SHA(abc): Ed25519 signing is deterministic.
TEST(Eddsa, Rfc8032KnownAnswers)
{
    // The message is signed as it stands, without a hash step before it, and may be empty as in
    // the first row. The signature is r followed by s, 32 bytes each.
    struct Case {
        const char *secret;
        const char *pub;
        const char *msg;
        const char *sig;
    } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
    };
    qel::RNG rng;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pub);
        const Key  key = ed_key(c.secret, c.pub);
        const auto msg = hexs(c.msg);
        EXPECT_EQ(eddsa::validate_key(rng, key, true), QEL_SUCCESS);

        Signature sig;
        ASSERT_EQ(eddsa::sign(rng, sig, msg, key), QEL_SUCCESS);
        ASSERT_EQ(sig.r.size(), 32u);
        ASSERT_EQ(sig.s.size(), 32u);
        EXPECT_EQ(hex_of(bytes_of(sig.r)) + hex_of(bytes_of(sig.s)), hex_of(hexv(c.sig)));
        EXPECT_EQ(eddsa::verify(sig, msg, key), QEL_SUCCESS);

        // Flips a bit in the first and in the last byte of each half. Copying sig again before s
        // is touched keeps the two changes apart.
        for (std::size_t pos : {0u, 31u}) {
            Signature bad = sig;
            bad.r[pos] ^= 0x01;
            EXPECT_EQ(eddsa::verify(bad, msg, key), QEL_ERROR_INVALID_SIGNATURE);
            bad = sig;
            bad.s[pos] ^= 0x01;
            EXPECT_EQ(eddsa::verify(bad, msg, key), QEL_ERROR_INVALID_SIGNATURE);
        }
        auto other = msg;
        // Appending a zero byte must matter, even to the empty message, since the length is part
        // of what is signed.
        other.push_back(0);
        EXPECT_EQ(eddsa::verify(sig, other, key), QEL_ERROR_INVALID_SIGNATURE);
    }
}

// Eight random keys guard against results that depend on chance, such as a seed or point with an
// unusual first byte. The sizes are checked before p[0] is read.
TEST(Eddsa, GenerateSignVerify)
{
    qel::RNG rng;
    for (int i = 0; i < 8; i++) {
        Key key;
        ASSERT_EQ(eddsa::generate(rng, key), QEL_SUCCESS);
        EXPECT_EQ(key.curve, PGP_CURVE_ED25519);
        ASSERT_EQ(key.p.size(), 33u);
        EXPECT_EQ(key.p[0], 0x40);
        EXPECT_EQ(key.x.size(), 32u);
        EXPECT_EQ(eddsa::validate_key(rng, key, true), QEL_SUCCESS);

        const auto hash = digest("SHA-256", {uint8_t(i)});
        Signature  sig;
        ASSERT_EQ(eddsa::sign(rng, sig, hash, key), QEL_SUCCESS);
        EXPECT_EQ(sig.r.size(), 32u);
        EXPECT_EQ(sig.s.size(), 32u);
        EXPECT_EQ(eddsa::verify(sig, hash, key), QEL_SUCCESS);

        Key other;
        ASSERT_EQ(eddsa::generate(rng, other), QEL_SUCCESS);
        EXPECT_EQ(eddsa::verify(sig, hash, other), QEL_ERROR_INVALID_SIGNATURE);
        EXPECT_NE(other.p, key.p);
    }
}

// A packet round trip drops leading zero bytes of the seed and of r and s.
TEST(Eddsa, ShortValuesFromPackets)
{
    qel::RNG rng;
    // RFC 8032 TEST 1 seed shifted to start with a zero byte; its public key made by Botan.
    const auto seed = hexv("009d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f");
    // Botan derives the point from the seed on its own, so the expected public key does not rest
    // on the code under test.
    const auto priv = Botan::Ed25519_PrivateKey::from_seed(seed);
    Key        full;
    full.curve = PGP_CURVE_ED25519;
    full.x = pgp::mpi(seed);
    full.p = hexm("40" + hex_of(priv.raw_public_key_bits()));
    ASSERT_EQ(eddsa::validate_key(rng, full, true), QEL_SUCCESS);

    Key shorter = full;
    // Skips the zero byte in front and keeps the other 31, which is how the seed looks after being
    // stored as an integer.
    shorter.x = pgp::mpi(seed.data() + 1, 31);
    EXPECT_EQ(eddsa::validate_key(rng, shorter, true), QEL_SUCCESS);
    const auto hash = digest("SHA-512", {1, 2});
    Signature  a, b;
    ASSERT_EQ(eddsa::sign(rng, a, hash, full), QEL_SUCCESS);
    ASSERT_EQ(eddsa::sign(rng, b, hash, shorter), QEL_SUCCESS);
    // Ed25519 signatures depend on nothing but the seed and the message, so equal output shows
    // that the short seed was padded back at the front. Padding at the end would give another key.
    EXPECT_EQ(a.r, b.r);
    EXPECT_EQ(a.s, b.s);

    // Signatures whose r or s start with zero verify once the zeros are dropped.
    bool seen = false;
    // About one signature in 128 has a zero first byte in r or s, so 2000 rounds leave ample room.
    // Seed and messages are fixed, which makes the loop stop at the same round on each run.
    for (int i = 0; i < 2000 && !seen; i++) {
        auto msg = digest("SHA-256", {uint8_t(i), uint8_t(i >> 8)});
        // The message was made from both bytes of i; with the low byte alone the messages would
        // repeat after 256 rounds.
        Signature sig;
        ASSERT_EQ(eddsa::sign(rng, sig, msg, full), QEL_SUCCESS);
        // If both values start with zero, r is shortened first and then s too, and the signature
        // is verified after each step.
        for (pgp::mpi *v : {&sig.r, &sig.s}) {
            if ((*v)[0] == 0) {
                seen = true;
                *v = pgp::mpi(v->data() + 1, 31);
                EXPECT_EQ(eddsa::verify(sig, msg, full), QEL_SUCCESS);
            }
        }
    }
    EXPECT_TRUE(seen);
}

TEST(Eddsa, RefusesWrongKeysAndSignatures)
{
    qel::RNG rng;
    Key      key;
    ASSERT_EQ(eddsa::generate(rng, key), QEL_SUCCESS);
    const auto hash = digest("SHA-256", {7});
    Signature  sig;
    ASSERT_EQ(eddsa::sign(rng, sig, hash, key), QEL_SUCCESS);

    // The curve is checked before the key material is used for signing, since the seed here is
    // sound and the answer is still QEL_ERROR_BAD_PARAMETERS.
    for (auto curve : {PGP_CURVE_25519, PGP_CURVE_NIST_P_256, PGP_CURVE_UNKNOWN}) {
        Key wrong = key;
        wrong.curve = curve;
        Signature out;
        EXPECT_EQ(eddsa::sign(rng, out, hash, wrong), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(eddsa::verify(sig, hash, wrong), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(eddsa::validate_key(rng, wrong, false), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(eddsa::validate_key(rng, wrong, true), QEL_ERROR_BAD_PARAMETERS);
    }

    Signature long_s = sig;
    // 33 bytes are refused even though the extra byte is zero. Here the result is
    // QEL_ERROR_INVALID_SIGNATURE.
    long_s.s = hexm("00" + hex_of(bytes_of(sig.s)));
    EXPECT_EQ(eddsa::verify(long_s, hash, key), QEL_ERROR_INVALID_SIGNATURE);
    Signature long_r = sig;
    long_r.r = hexm("00" + hex_of(bytes_of(sig.r)));
    EXPECT_EQ(eddsa::verify(long_r, hash, key), QEL_ERROR_INVALID_SIGNATURE);

    // Public keys: wrong prefix or length.
    for (const auto &p : {hexm("04" + hex_of(bytes_of(key.p)).substr(2)),
                          pgp::mpi(key.p.data() + 1, 32), hexm(hex_of(bytes_of(key.p)) + "00"),
                          pgp::mpi()}) {
        // The four values of p are a 04 prefix in place of 40, the 32-byte point without its
        // prefix, a point with one byte too many (34 in total), and nothing at all.
        Key bad = key;
        bad.p = p;
        EXPECT_EQ(eddsa::verify(sig, hash, bad), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(eddsa::validate_key(rng, bad, false), QEL_ERROR_BAD_PARAMETERS);
    }
    // The identity point is not a public key.
    Key identity = key;
    // The point encodes y = 1 in little-endian order: byte 01 and then 62 zero digits, or 31 zero
    // bytes. With the prefix that makes the regular 33 bytes, so the length check cannot be what
    // refuses it.
    identity.p = hexm("4001" + std::string(62, '0'));
    EXPECT_EQ(eddsa::validate_key(rng, identity, false), QEL_ERROR_BAD_PARAMETERS);

    // Secrets: empty, too long, or belonging to another public key.
    Key other;
    ASSERT_EQ(eddsa::generate(rng, other), QEL_SUCCESS);
    Key mixed = key;
    mixed.x = other.x;
    EXPECT_EQ(eddsa::validate_key(rng, mixed, false), QEL_SUCCESS);
    EXPECT_EQ(eddsa::validate_key(rng, mixed, true), QEL_ERROR_BAD_PARAMETERS);
    for (const auto &x : {pgp::mpi(), hexm("01" + hex_of(bytes_of(key.x)))}) {
        Key bad = key;
        // The second value has a nonzero byte in front, which makes it 33 bytes that cannot be
        // trimmed back to a seed. validate_key() answers with bad parameters, whereas sign()
        // reports QEL_ERROR_SIGNING_FAILED, unlike the wrong-curve case above.
        bad.x = x;
        Signature out;
        EXPECT_EQ(eddsa::validate_key(rng, bad, true), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(eddsa::sign(rng, out, hash, bad), QEL_ERROR_SIGNING_FAILED);
    }
}
