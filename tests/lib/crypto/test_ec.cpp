/*
 * Tests how elliptic curve keys are generated, stored and copied. The stored form drops leading
 * zeros from Weierstrass scalars and keeps X25519 secrets reversed, while the native form has
 * fixed lengths and the library's own byte order. In both cases the public value is recomputed
 * from the secret with Botan and compared. The generating calls leave the key's curve unset, so
 * the tests fill it in before they call validate_key.
 */
#include <gtest/gtest.h>

#include <botan/ec_group.h>
#include <botan/ec_scalar.h>
#include <botan/ecdh.h>
#include <botan/ed25519.h>
#include <botan/x25519.h>

#include "ec_test_util.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/ecdsa.h"

using namespace ec_test;
using pgp::ec::Curve;
using pgp::ec::Key;

namespace {

// Curves whose public point is stored as 0x04 followed by both coordinates. SM2 P-256 is left out
// because the generators tested here refuse it.
const pgp_curve_t weierstrass_curves[] = {PGP_CURVE_NIST_P_256, PGP_CURVE_NIST_P_384,
                                          PGP_CURVE_NIST_P_521, PGP_CURVE_BP256,
                                          PGP_CURVE_BP384,      PGP_CURVE_BP512,
                                          PGP_CURVE_P256K1};

} // namespace

// Pairs of algorithm and curve that do not belong together are bad parameters, while a pair that
// fails only at key creation has its own code. Either way the key must stay empty.
TEST(EcKey, GenerateRefusesBadRequests)
{
    qel::RNG rng;
    struct Case {
        pgp_pubkey_alg_t alg;
        pgp_curve_t      curve;
        qel_result_t     expected;
    } cases[] = {
      {PGP_PKA_ECDSA, PGP_CURVE_ED25519, QEL_ERROR_BAD_PARAMETERS},
      {PGP_PKA_EDDSA, PGP_CURVE_NIST_P_256, QEL_ERROR_BAD_PARAMETERS},
      {PGP_PKA_ECDSA, PGP_CURVE_25519, QEL_ERROR_BAD_PARAMETERS},
      {PGP_PKA_ECDSA, PGP_CURVE_SM2_P_256, QEL_ERROR_BAD_PARAMETERS},
      {PGP_PKA_ECDSA, PGP_CURVE_UNKNOWN, QEL_ERROR_BAD_PARAMETERS},
      {PGP_PKA_ECDH, PGP_CURVE_MAX, QEL_ERROR_BAD_PARAMETERS},
      // Allowed by the table but Botan has no key type for it.
      {PGP_PKA_RSA, PGP_CURVE_NIST_P_256, QEL_ERROR_KEY_GENERATION},
    };
    for (const auto &c : cases) {
        Key key;
        EXPECT_EQ(key.generate(rng, c.alg, c.curve), c.expected)
          << "alg " << int(c.alg) << " curve " << int(c.curve);
        EXPECT_EQ(key.p.size(), 0u);
        EXPECT_EQ(key.x.size(), 0u);
    }
}

TEST(EcKey, GenerateWeierstrassForms)
{
    qel::RNG rng;
    for (auto curve_id : weierstrass_curves) {
        const Curve *curve = Curve::get(curve_id);
        SCOPED_TRACE(curve->openpgp_name);
        // Length of one coordinate in whole bytes, rounded up: 66 for the 521-bit curve, which
        // makes its point 133 bytes long.
        const std::size_t s = curve->bytes();
        for (auto alg : {PGP_PKA_ECDSA, PGP_PKA_ECDH}) {
            Key key;
            ASSERT_EQ(key.generate(rng, alg, curve_id), QEL_SUCCESS);
            // The caller stores the curve.
            EXPECT_EQ(key.curve, PGP_CURVE_UNKNOWN);
            // validate_key receives only the key, so the curve has to be stored in it before the
            // calls below.
            key.curve = curve_id;
            ASSERT_EQ(key.p.size(), 2 * s + 1);
            EXPECT_EQ(key.p[0], 0x04);
            ASSERT_GT(key.x.size(), 0u);
            EXPECT_LE(key.x.size(), s);
            // The secret is stored as a number without leading zero bytes, so it can be shorter
            // than a coordinate, and its first byte is never zero.
            EXPECT_NE(key.x[0], 0);

            // The point is the one that belongs to the scalar.
            auto          group = Botan::EC_Group::from_name(curve->backend_name);
            // Deserializing needs the scalar at the full length of the group order, so the dropped
            // zeros are put back in front. A 31-byte secret on P-256 gets one.
            std::vector<uint8_t> padded(group.get_order_bytes() - key.x.size(), 0);
            padded.insert(padded.end(), key.x.data(), key.x.data() + key.x.size());
            auto scalar = Botan::EC_Scalar::deserialize(group, padded);
            ASSERT_TRUE(scalar.has_value());
            // ECDH is used here only to compute the public point, which follows from the scalar in
            // the same way for ECDSA keys.
            Botan::ECDH_PrivateKey check(group, *scalar);
            EXPECT_EQ(check.public_value(), bytes_of(key.p));

            if (alg == PGP_PKA_ECDSA) {
                EXPECT_EQ(pgp::ecdsa::validate_key(rng, key, true), QEL_SUCCESS);
            } else {
                EXPECT_EQ(pgp::ecdh::validate_key(rng, key, true), QEL_SUCCESS);
            }
        }
    }
}

// Short coordinates and scalars turn up about once in 128 keys: look for them and check that
// the point keeps its fixed length and the scalar loses its leading zeros.
TEST(EcKey, GenerateKeepsPointLengthWithShortCoordinates)
{
    qel::RNG  rng;
    bool      short_coord = false;
    bool      short_scalar = false;
    const std::size_t s = 32;
    // A given coordinate or scalar starts with a zero byte about once in 256 keys. With 5000 tries
    // a miss is practically impossible, and the loop normally ends much earlier.
    for (int i = 0; i < 5000 && !(short_coord && short_scalar); i++) {
        Key key;
        ASSERT_EQ(key.generate(rng, PGP_PKA_ECDSA, PGP_CURVE_NIST_P_256), QEL_SUCCESS);
        ASSERT_EQ(key.p.size(), 2 * s + 1);
        ASSERT_NE(key.x[0], 0);
        if (key.x.size() < s) {
            short_scalar = true;
        }
        // Byte 0 is the 0x04 marker, so X starts at index 1 and Y at index 33. A zero there shows
        // that the coordinate was padded and not shortened.
        if (key.p[1] == 0 || key.p[1 + s] == 0) {
            short_coord = true;
            key.curve = PGP_CURVE_NIST_P_256;
            EXPECT_EQ(pgp::ecdsa::validate_key(rng, key, true), QEL_SUCCESS);
        }
    }
    EXPECT_TRUE(short_coord);
    EXPECT_TRUE(short_scalar);
}

// The public value is 0x40 followed by 32 bytes. The secret is stored with its highest byte first,
// so the bits that X25519 fixes at the top show in x[0] and those at the bottom in x[31].
TEST(EcKey, GenerateX25519)
{
    qel::RNG rng;
    for (int i = 0; i < 16; i++) {
        Key key;
        ASSERT_EQ(key.generate_x25519(rng), QEL_SUCCESS);
        EXPECT_EQ(key.curve, PGP_CURVE_UNKNOWN);
        ASSERT_EQ(key.p.size(), 33u);
        EXPECT_EQ(key.p[0], 0x40);
        ASSERT_EQ(key.x.size(), 32u);
        // The highest bit must be clear and the next one set, which leaves 0x40 to 0x7F. The low
        // three bits must be clear too. Unadjusted random bytes would pass both checks about once
        // in 32 keys, so 16 keys make a lucky pass very unlikely.
        EXPECT_GE(key.x[0], 0x40);
        EXPECT_LE(key.x[0], 0x7F);
        EXPECT_EQ(key.x[31] % 8, 0);
        EXPECT_TRUE(x25519_bits_tweaked(key));

        // Reversing the stored secret gives the RFC 7748 scalar of the public key.
        std::vector<uint8_t> le(key.x.data(), key.x.data() + 32);
        std::reverse(le.begin(), le.end());
        // X25519 fixes these bits again during the computation, so a matching public key would not
        // prove that the stored secret has them set. That is why they are checked separately
        // above.
        Botan::X25519_PrivateKey check(le);
        EXPECT_EQ(check.public_value(), std::vector<uint8_t>(key.p.data() + 1, key.p.data() + 33));

        key.curve = PGP_CURVE_25519;
        EXPECT_EQ(pgp::ecdh::validate_key(rng, key, true), QEL_SUCCESS);
    }
}

// Native output has fixed sizes: scalars keep their leading zeros, and 25519 public keys come
// without the 0x40 prefix, so they have 32 bytes and not 33.
TEST(EcKey, GenerateNativeSizesAndConsistency)
{
    qel::RNG rng;
    struct Case {
        pgp_curve_t curve;
        std::size_t secret;
        std::size_t pub;
    } cases[] = {
      {PGP_CURVE_NIST_P_256, 32, 65},
      {PGP_CURVE_NIST_P_384, 48, 97},
      {PGP_CURVE_NIST_P_521, 66, 133},
      {PGP_CURVE_BP256, 32, 65},
      {PGP_CURVE_BP384, 48, 97},
      {PGP_CURVE_BP512, 64, 129},
      {PGP_CURVE_P256K1, 32, 65},
      {PGP_CURVE_ED25519, 32, 32},
      {PGP_CURVE_25519, 32, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Curve::get(c.curve)->openpgp_name);
        // Both buffers start with unrelated bytes, so the size checks also show that the old
        // content is replaced and not appended to.
        qel::secure_bytes    sec{1, 2, 3};
        std::vector<uint8_t> pub{4, 5, 6};
        ASSERT_EQ(ec_generate_native(&rng, sec, pub, c.curve), QEL_SUCCESS);
        ASSERT_EQ(sec.size(), c.secret);
        ASSERT_EQ(pub.size(), c.pub);
        if (c.curve == PGP_CURVE_ED25519) {
            // The native Ed25519 secret is the 32-byte seed, from which the public key is derived
            // again here.
            auto check = Botan::Ed25519_PrivateKey::from_seed(sec);
            EXPECT_EQ(check.raw_public_key_bits(), pub);
        } else if (c.curve == PGP_CURVE_25519) {
            // RFC 7748 byte order, not reversed.
            Botan::X25519_PrivateKey check(sec);
            EXPECT_EQ(check.public_value(), pub);
        } else {
            EXPECT_EQ(pub[0], 0x04);
            auto group = Botan::EC_Group::from_name(Curve::get(c.curve)->backend_name);
            // No padding is needed here, unlike for the stored form, because the native scalar
            // already has the full length of the order.
            auto scalar = Botan::EC_Scalar::deserialize(group, sec);
            ASSERT_TRUE(scalar.has_value());
            Botan::ECDH_PrivateKey check(group, *scalar);
            EXPECT_EQ(check.public_value(), pub);
        }
    }
}

TEST(EcKey, GenerateNativeRefusesOtherCurves)
{
    qel::RNG rng;
    for (auto curve : {PGP_CURVE_SM2_P_256, PGP_CURVE_UNKNOWN, PGP_CURVE_MAX}) {
        qel::secure_bytes    sec{1};
        std::vector<uint8_t> pub{2};
        qel_result_t         res = QEL_SUCCESS;
        auto log = logged([&] { res = ec_generate_native(&rng, sec, pub, curve); });
        EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(contains(log, "[ec_generate_generic_native() src/lib/crypto/ec:")) << log;
        EXPECT_TRUE(contains(log, "] expected generic prime curve\n")) << log;
        // A refused call must leave both outputs as they were, so the marker bytes have to
        // survive.
        EXPECT_EQ(sec, qel::secure_bytes{1});
        EXPECT_EQ(pub, std::vector<uint8_t>{2});
    }
}

// Copies must carry the curve, the values and the ECDH parameters, and must own their secret,
// since a key scrubs its secret when it is destroyed.
TEST(EcKey, CopyAndAssignment)
{
    qel::RNG rng;
    Key      src;
    ASSERT_EQ(src.generate(rng, PGP_PKA_ECDH, PGP_CURVE_NIST_P_384), QEL_SUCCESS);
    src.curve = PGP_CURVE_NIST_P_384;
    // Fills in the hash and the key wrapping cipher that belong to the curve: SHA-384 and AES-192
    // for P-384. They differ from curve to curve, so a copy that lost them would show.
    ASSERT_TRUE(pgp::ecdh::set_params(src, PGP_CURVE_NIST_P_384));
    // A separate copy of the secret, so the later checks do not compare src with itself.
    const pgp::mpi x = src.x;
    {
        Key copy(src);
        EXPECT_EQ(copy.curve, src.curve);
        EXPECT_EQ(copy.p, src.p);
        EXPECT_EQ(copy.x, src.x);
        EXPECT_EQ(copy.kdf_hash_alg, PGP_HASH_SHA384);
        EXPECT_EQ(copy.key_wrap_alg, PGP_SA_AES_192);
    }
    // Destroying the copy scrubbed its own secret only.
    EXPECT_EQ(src.x, x);

    Key other;
    // Gives the target a secret and a point of its own first, so the assignment has to replace
    // existing values.
    ASSERT_EQ(other.generate_x25519(rng), QEL_SUCCESS);
    other = src;
    EXPECT_EQ(other.x, x);
    EXPECT_EQ(other.p, src.p);
    EXPECT_EQ(other.key_wrap_alg, PGP_SA_AES_192);
    const Key &alias = other;
    // Assigns the key to itself through a reference. An assignment that scrubbed the old secret
    // before copying would destroy it here.
    other = alias;
    EXPECT_EQ(other.x, x);
}

TEST(EcKey, BotanNames)
{
    EXPECT_STREQ(id_str_pair::lookup(pgp::ec::ec_algo_to_botan, PGP_PKA_ECDH), "ECDH");
    EXPECT_STREQ(id_str_pair::lookup(pgp::ec::ec_algo_to_botan, PGP_PKA_ECDSA), "ECDSA");
    EXPECT_STREQ(id_str_pair::lookup(pgp::ec::ec_algo_to_botan, PGP_PKA_SM2), "SM2_Sig");
    // EdDSA has no entry in this table, so the lookup gives back the nullptr passed as its last
    // argument.
    EXPECT_EQ(id_str_pair::lookup(pgp::ec::ec_algo_to_botan, PGP_PKA_EDDSA, nullptr), nullptr);
}
