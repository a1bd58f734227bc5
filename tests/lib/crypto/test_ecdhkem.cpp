/*
 * Checks the ECDH and X25519 key encapsulation keys, first against recorded vectors and then with
 * freshly generated pairs. In the vector tests the recorded private key and peer value go straight
 * into decapsulation, so the result can be compared with a fixed secret. Encapsulation is covered
 * by round trips, where the ciphertext it writes must lead the matching private key to the same
 * secret. The remaining tests separate three kinds of failure: a status code for a curve that
 * cannot be used, false from the validity check for malformed keys, and an exception when a
 * malformed value reaches the key agreement itself.
 */
#include <gtest/gtest.h>

#include "lib/crypto/ec_curves.h"
#include "lib/crypto/exdsa_ecdhkem.h"
#include "support/kat_file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::all_zero;
using qel_test::bytes;
using qel_test::to_bytes;
using qel_test::to_secure;

namespace {

// Walks a small table by exact string comparison. A section name that is not listed throws instead
// of falling back to a default, so a new section in the vector file needs a row here first.
pgp_curve_t
curve_of_section(const std::string &section)
{
    static const struct {
        const char *name;
        pgp_curve_t curve;
    } names[] = {
      {"secp256r1", PGP_CURVE_NIST_P_256},
      {"secp384r1", PGP_CURVE_NIST_P_384},
      {"secp521r1", PGP_CURVE_NIST_P_521},
      {"brainpool256r1", PGP_CURVE_BP256},
      {"brainpool384r1", PGP_CURVE_BP384},
      {"brainpool512r1", PGP_CURVE_BP512},
    };
    for (const auto &n : names) {
        if (section == n.name) {
            return n.curve;
        }
    }
    throw std::runtime_error("unknown curve " + section);
}

} // namespace

// X25519 agreements of Project Wycheproof, the ciphertext being the peer's public value.
TEST(EcdhKemKnownAnswer, X25519Decapsulation)
{
    qel::RNG rng;
    for (const auto &v : qel_test::read_kat_data("mlkem/x25519.vec")) {
        SCOPED_TRACE(v.where());
        ecdh_kem_private_key_t priv(to_secure(v.get("Secret")), PGP_CURVE_25519);
        EXPECT_TRUE(priv.is_valid(&rng));
        std::vector<uint8_t> ct = v.get("CounterKey");
        qel::secure_bytes    secret;
        const bytes          k = v.get("K");
        // The expected secret decides which outcome is required. An all-zero K marks a vector that
        // must throw, and the loop moves on before the success checks below.
        if (all_zero(k.data(), k.size())) {
            // A low-order peer value would give an all-zero secret: refused.
            EXPECT_ANY_THROW(priv.decapsulate(&rng, ct, secret));
            continue;
        }
        ASSERT_EQ(priv.decapsulate(&rng, ct, secret), QEL_SUCCESS);
        EXPECT_EQ(to_bytes(secret), v.get("K"));
    }
}

// ECDH agreements of NIST CAVS and RFC 7027: the secret is the x coordinate.
TEST(EcdhKemKnownAnswer, WeierstrassDecapsulation)
{
    qel::RNG rng;
    for (const auto &v : qel_test::read_kat_data("mlkem/ecdh.vec")) {
        SCOPED_TRACE(v.where());
        pgp_curve_t curve = curve_of_section(v.section);
        // Width of a field element in whole bytes, rounded up: 521 bits need 66 bytes.
        std::size_t size = pgp::ec::Curve::get(curve)->bytes();
        bytes       scalar = v.get("Secret");
        // Must come before the padding: with a longer scalar the unsigned subtraction would wrap
        // round to a huge count.
        ASSERT_LE(scalar.size(), size);
        // Left-pads the big-endian scalar to the full width without changing its value; a 65-byte
        // P-521 scalar gets one zero byte in front. Short scalars count as invalid, as the
        // malformed key test shows for P-256.
        scalar.insert(scalar.begin(), size - scalar.size(), 0);

        ecdh_kem_private_key_t priv(scalar.data(), scalar.size(), curve);
        ecdh_kem_public_key_t  peer(v.get("CounterKey"), curve);
        EXPECT_TRUE(priv.is_valid(&rng));
        EXPECT_TRUE(peer.is_valid(&rng));
        qel::secure_bytes secret;
        ASSERT_EQ(priv.decapsulate(&rng, peer.key, secret), QEL_SUCCESS);
        // The secret keeps the full field width, so leading zero bytes of the x coordinate must
        // not be dropped.
        EXPECT_EQ(secret.size(), size);
        EXPECT_EQ(to_bytes(secret), v.get("K"));
    }
}

// For the Weierstrass curves the ciphertext is an uncompressed point, one prefix byte and two
// coordinates, so P-521 gives 1 + 2 * 66 = 133 bytes. The secret is a single coordinate, 66 bytes.
// X25519 uses a bare 32-byte value for the key, the ciphertext and the secret alike.
TEST(EcdhKem, RoundTripByCurve)
{
    qel::RNG rng;
    struct Case {
        pgp_curve_t curve;
        std::size_t priv_size;
        std::size_t ct_size;
        std::size_t secret_size;
    } cases[] = {
      {PGP_CURVE_25519, 32, 32, 32},
      {PGP_CURVE_NIST_P_256, 32, 65, 32},
      {PGP_CURVE_NIST_P_384, 48, 97, 48},
      {PGP_CURVE_NIST_P_521, 66, 133, 66},
      {PGP_CURVE_BP256, 32, 65, 32},
      {PGP_CURVE_BP384, 48, 97, 48},
      {PGP_CURVE_BP512, 64, 129, 64},
      {PGP_CURVE_P256K1, 32, 65, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.curve);
        ecdh_kem_key_t pair;
        ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &pair, c.curve), QEL_SUCCESS);
        EXPECT_EQ(pair.priv.curve, c.curve);
        EXPECT_EQ(pair.pub.curve, c.curve);
        EXPECT_EQ(pair.priv.key.size(), c.priv_size);
        // The public value has the ciphertext's form.
        EXPECT_EQ(pair.pub.key.size(), c.ct_size);
        EXPECT_TRUE(pair.priv.is_valid(&rng));
        EXPECT_TRUE(pair.pub.is_valid(&rng));

        std::vector<uint8_t> ct;
        qel::secure_bytes    secret;
        ASSERT_EQ(pair.pub.encapsulate(&rng, ct, secret), QEL_SUCCESS);
        ASSERT_EQ(ct.size(), c.ct_size);
        // X25519 values carry no format byte, so only the other curves are checked for 0x04, the
        // mark of an uncompressed point.
        if (c.curve != PGP_CURVE_25519) {
            EXPECT_EQ(ct[0], 0x04);
        }
        EXPECT_EQ(secret.size(), c.secret_size);
        // The ciphertext is a new ephemeral public value, not the recipient's own key sent back.
        EXPECT_NE(ct, pair.pub.key);

        qel::secure_bytes decapsulated;
        ASSERT_EQ(pair.priv.decapsulate(&rng, ct, decapsulated), QEL_SUCCESS);
        EXPECT_EQ(to_bytes(decapsulated), to_bytes(secret));

        // Another key of the curve agrees on something else.
        ecdh_kem_key_t other;
        ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &other, c.curve), QEL_SUCCESS);
        qel::secure_bytes wrong;
        // Decapsulating with the wrong key still reports success, because plain ECDH has nothing
        // to check the ciphertext against. A mismatch shows only in the differing secret.
        ASSERT_EQ(other.priv.decapsulate(&rng, ct, wrong), QEL_SUCCESS);
        EXPECT_NE(to_bytes(wrong), to_bytes(secret));
    }
}

TEST(EcdhKem, GenerationOnUnusableCurveLeavesPairAlone)
{
    qel::RNG rng;
    for (pgp_curve_t curve : {PGP_CURVE_SM2_P_256, PGP_CURVE_UNKNOWN, PGP_CURVE_MAX}) {
        SCOPED_TRACE(curve);
        ecdh_kem_key_t pair;
        // Fills the pair with a working X25519 key first, so that a partial overwrite by the
        // failing call below would be noticed.
        ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &pair, PGP_CURVE_25519), QEL_SUCCESS);
        bytes priv_before = to_bytes(pair.priv.key);
        bytes pub_before = pair.pub.key;

        // Capture begins after the successful generation, so the text examined comes from the
        // failing call.
        qel_test::LogCapture log;
        EXPECT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &pair, curve), QEL_ERROR_BAD_PARAMETERS);
        std::string text = log.text();
        EXPECT_NE(text.find("] expected generic prime curve\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" src/lib/crypto/exdsa_ecdhkem:"), std::string::npos) << text;
        EXPECT_NE(text.find("] error when generating EC key pair\n"), std::string::npos) << text;
        // The specific cause is logged before the general failure message.
        EXPECT_LT(text.find("expected generic prime curve"), text.find("error when generating EC key pair"));

        EXPECT_EQ(pair.priv.curve, PGP_CURVE_25519);
        EXPECT_EQ(pair.pub.curve, PGP_CURVE_25519);
        EXPECT_EQ(to_bytes(pair.priv.key), priv_before);
        EXPECT_EQ(pair.pub.key, pub_before);
    }
}

// Both operations report an unknown curve through their return code, unlike malformed points on a
// known curve, which throw. The key bytes are mere filler.
TEST(EcdhKem, CurveWithoutTableEntry)
{
    qel::RNG rng;
    for (pgp_curve_t curve : {PGP_CURVE_UNKNOWN, PGP_CURVE_MAX}) {
        SCOPED_TRACE(curve);
        bytes                  point(65, 0x04);
        ecdh_kem_public_key_t  pub(point, curve);
        ecdh_kem_private_key_t priv(point.data(), 32, curve);

        std::vector<uint8_t> ct;
        qel::secure_bytes    secret;
        {
            qel_test::LogCapture log;
            EXPECT_EQ(pub.encapsulate(&rng, ct, secret), QEL_ERROR_NOT_SUPPORTED);
            EXPECT_NE(log.text().find("] unknown curve\n"), std::string::npos);
        }
        EXPECT_EQ(priv.decapsulate(&rng, point, secret), QEL_ERROR_NOT_SUPPORTED);
        EXPECT_FALSE(pub.is_valid(&rng));
        EXPECT_FALSE(priv.is_valid(&rng));
    }
}

// Keys come from packets and files: whatever Botan cannot load is invalid, never an exception.
TEST(EcdhKem, ValidityOfMalformedKeys)
{
    qel::RNG       rng;
    ecdh_kem_key_t p256;
    ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &p256, PGP_CURVE_NIST_P_256), QEL_SUCCESS);
    ecdh_kem_key_t x25519;
    ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &x25519, PGP_CURVE_25519), QEL_SUCCESS);

    bytes off_curve = p256.pub.key;
    // Changing y while keeping x leaves the curve equation unsatisfied, yet length and prefix stay
    // correct, so only a real point check can reject this key.
    off_curve.back() ^= 0x01;
    bytes bad_prefix = p256.pub.key;
    bad_prefix[0] = 0x05;
    bytes x_short(x25519.pub.key.begin(), x25519.pub.key.end() - 1);
    bytes x_prefixed = x25519.pub.key;
    x_prefixed.insert(x_prefixed.begin(), 0x40);

    struct PubCase {
        const char *what;
        bytes       key;
        pgp_curve_t curve;
        bool        valid;
    } pub_cases[] = {
      {"P-256 generated", p256.pub.key, PGP_CURVE_NIST_P_256, true},
      {"P-256 point off the curve", off_curve, PGP_CURVE_NIST_P_256, false},
      {"P-256 unknown point prefix", bad_prefix, PGP_CURVE_NIST_P_256, false},
      {"P-256 point read on P-384", p256.pub.key, PGP_CURVE_NIST_P_384, false},
      {"P-256 empty", {}, PGP_CURVE_NIST_P_256, false},
      {"X25519 generated", x25519.pub.key, PGP_CURVE_25519, true},
      {"X25519 31 bytes", x_short, PGP_CURVE_25519, false},
      {"X25519 with the OpenPGP 0x40 prefix", x_prefixed, PGP_CURVE_25519, false},
    };
    for (const auto &c : pub_cases) {
        SCOPED_TRACE(c.what);
        ecdh_kem_public_key_t key(c.key, c.curve);
        // Starts as the opposite of the expected result, so if is_valid throws, the comparison
        // below fails too instead of passing by chance.
        bool                  valid = !c.valid;
        EXPECT_NO_THROW(valid = key.is_valid(&rng));
        EXPECT_EQ(valid, c.valid);
    }

    bytes zero(32, 0);
    bytes all_ones(32, 0xFF); // above the group order
    // Dropping the first byte leaves 31 bytes. Such a number could still lie below the group
    // order, so the expected rejection rests on the length alone.
    bytes p256_short(p256.priv.key.begin() + 1, p256.priv.key.end());
    bytes x_long = to_bytes(x25519.priv.key);
    x_long.push_back(0);
    struct PrivCase {
        const char *what;
        bytes       key;
        pgp_curve_t curve;
        bool        valid;
    } priv_cases[] = {
      {"P-256 generated", to_bytes(p256.priv.key), PGP_CURVE_NIST_P_256, true},
      {"P-256 zero scalar", zero, PGP_CURVE_NIST_P_256, false},
      {"P-256 scalar above the order", all_ones, PGP_CURVE_NIST_P_256, false},
      {"P-256 scalar one byte short", p256_short, PGP_CURVE_NIST_P_256, false},
      {"X25519 generated", to_bytes(x25519.priv.key), PGP_CURVE_25519, true},
      {"X25519 33 bytes", x_long, PGP_CURVE_25519, false},
      {"X25519 empty", {}, PGP_CURVE_25519, false},
    };
    for (const auto &c : priv_cases) {
        SCOPED_TRACE(c.what);
        ecdh_kem_private_key_t key(to_secure(c.key), c.curve);
        bool                   valid = !c.valid;
        EXPECT_NO_THROW(valid = key.is_valid(&rng));
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(EcdhKem, HostileCiphertextsThrow)
{
    qel::RNG       rng;
    ecdh_kem_key_t p384;
    ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &p384, PGP_CURVE_NIST_P_384), QEL_SUCCESS);
    ecdh_kem_key_t x25519;
    ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &x25519, PGP_CURVE_25519), QEL_SUCCESS);

    qel::secure_bytes    secret;
    std::vector<uint8_t> off_curve = p384.pub.key;
    // Byte 0 is the prefix and bytes 1 to 48 hold x, so index 50 falls within y and the point
    // leaves the curve.
    off_curve[50] ^= 0x01;
    EXPECT_ANY_THROW(p384.priv.decapsulate(&rng, off_curve, secret));
    // 97 bytes is the right length for P-384, but the leading zero is not the prefix of an
    // uncompressed point.
    EXPECT_ANY_THROW(p384.priv.decapsulate(&rng, std::vector<uint8_t>(97, 0), secret));
    EXPECT_ANY_THROW(p384.priv.decapsulate(&rng, {}, secret));
    EXPECT_ANY_THROW(x25519.priv.decapsulate(&rng, std::vector<uint8_t>(31, 9), secret));
    // The length is right here, but zero is a low-order X25519 value that would give an all-zero
    // secret.
    EXPECT_ANY_THROW(x25519.priv.decapsulate(&rng, std::vector<uint8_t>(32, 0), secret));

    // Encapsulating to an unusable recipient value throws as well.
    std::vector<uint8_t> ct;
    EXPECT_ANY_THROW(ecdh_kem_public_key_t(off_curve, PGP_CURVE_NIST_P_384).encapsulate(&rng, ct, secret));
    EXPECT_ANY_THROW(
      ecdh_kem_public_key_t(std::vector<uint8_t>(32, 0), PGP_CURVE_25519).encapsulate(&rng, ct, secret));
}

TEST(EcdhKem, PrivateKeyTakesVectorOver)
{
    qel::RNG             rng;
    ecdh_kem_key_t       pair;
    ASSERT_EQ(ec_key_t::generate_ecdh_kem_key_pair(&rng, &pair, PGP_CURVE_25519), QEL_SUCCESS);
    std::vector<uint8_t> raw(pair.priv.key.begin(), pair.priv.key.end());
    // The constructor empties the vector passed to it, so a caller that still needs the raw bytes
    // must copy them beforehand.
    ecdh_kem_private_key_t taken(raw, PGP_CURVE_25519);
    EXPECT_TRUE(raw.empty());
    EXPECT_EQ(to_bytes(taken.key), to_bytes(pair.priv.key));

    // The copy must own its key bytes: wiping the source empties the source only, and the copy
    // still matches the generated key.
    ecdh_kem_private_key_t copy(taken);
    taken.wipe();
    EXPECT_TRUE(taken.key.empty());
    EXPECT_EQ(to_bytes(copy.key), to_bytes(pair.priv.key));
}
