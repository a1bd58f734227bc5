// Key-generation parameters: the defaults per algorithm, the sizes and minimum hashes they
// report, and how DSA fills its q size.
#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/dsa.h"
#include "lib/crypto/rng.h"
#include "lib/exception.h"
#include "lib/key_params.h"

namespace {

// Stands for the concrete parameter class, so that a table row can name the class it expects.
enum class Kind { RSA, EG, DSA, ECC, ECDSA, Mlkem };

// Casts pointers, which gives null for a class that does not match where a reference cast would
// throw. ECDSA parameters are also ECC parameters, so testing ECC first would report ECDSA as ECC.
Kind
kind_of(const pgp::KeyParams &params)
{
    // Most derived first.
    if (dynamic_cast<const pgp::RSAKeyParams *>(&params)) {
        return Kind::RSA;
    }
    if (dynamic_cast<const pgp::EGKeyParams *>(&params)) {
        return Kind::EG;
    }
    if (dynamic_cast<const pgp::DSAKeyParams *>(&params)) {
        return Kind::DSA;
    }
    if (dynamic_cast<const pgp::ECDSAKeyParams *>(&params)) {
        return Kind::ECDSA;
    }
    if (dynamic_cast<const pgp::ECCKeyParams *>(&params)) {
        return Kind::ECC;
    }
    if (dynamic_cast<const pgp::MlkemEcdhKeyParams *>(&params)) {
        return Kind::Mlkem;
    }
    // Records the failure; the value returned after it only satisfies the signature and has no
    // meaning.
    ADD_FAILURE() << "unknown parameter class";
    return Kind::RSA;
}

TEST(KeyParams, CreateGivesTheDefaultsOfEachAlgorithm)
{
    struct Case {
        int            alg;
        Kind           kind;
        size_t         bits;
        int            curve; // for the curve classes
        pgp_hash_alg_t min_hash;
    };
    // The curve column is read only for classes derived from ECCKeyParams; the other rows carry 0
    // there. Algorithms 18 and 19 start without a curve and so report 0 bits, while 22 and 99 each
    // have one curve preset.
    const Case cases[] = {
      {1, Kind::RSA, 3072, 0, PGP_HASH_UNKNOWN},
      {2, Kind::RSA, 3072, 0, PGP_HASH_UNKNOWN},
      {3, Kind::RSA, 3072, 0, PGP_HASH_UNKNOWN},
      {16, Kind::EG, 2048, 0, PGP_HASH_UNKNOWN},
      {20, Kind::EG, 2048, 0, PGP_HASH_UNKNOWN},
      // q size not chosen yet: no minimum until check_defaults runs.
      {17, Kind::DSA, 2048, 0, PGP_HASH_UNKNOWN},
      {18, Kind::ECC, 0, PGP_CURVE_UNKNOWN, PGP_HASH_UNKNOWN},
      {19, Kind::ECDSA, 0, PGP_CURVE_UNKNOWN, PGP_HASH_UNKNOWN},
      {22, Kind::ECC, 255, PGP_CURVE_ED25519, PGP_HASH_UNKNOWN},
      {99, Kind::ECC, 256, PGP_CURVE_SM2_P_256, PGP_HASH_UNKNOWN},
      {35, Kind::Mlkem, 9728, 0, PGP_HASH_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("alg " + std::to_string(c.alg));
        auto params = pgp::KeyParams::create(static_cast<pgp_pubkey_alg_t>(c.alg));
        ASSERT_NE(params, nullptr);
        EXPECT_EQ(kind_of(*params), c.kind);
        EXPECT_EQ(params->bits(), c.bits);
        EXPECT_EQ(params->min_hash(), c.min_hash);
        // Also true for ECDSA, which derives from this class, so the curve of row 19 is checked as
        // well.
        if (auto ecc = dynamic_cast<const pgp::ECCKeyParams *>(params.get())) {
            EXPECT_EQ(ecc->curve(), c.curve);
        }
        if (auto dsa = dynamic_cast<const pgp::DSAKeyParams *>(params.get())) {
            EXPECT_EQ(dsa->qbits(), 0u);
        }
        if (auto kem = dynamic_cast<const pgp::MlkemEcdhKeyParams *>(params.get())) {
            // The object created for ID 35 must know which algorithm it is for, since its size is
            // worked out from that.
            EXPECT_EQ(kem->alg(), PGP_PKA_KYBER768_X25519);
        }
    }
}

TEST(KeyParams, CreateRefusesAlgorithmsThatCannotBeGenerated)
{
    for (int alg : {0, 4, 21, 27, 100, 255}) {
        SCOPED_TRACE("alg " + std::to_string(alg));
        try {
            (void) pgp::KeyParams::create(static_cast<pgp_pubkey_alg_t>(alg));
            // Reached only when create returned normally. An exception of another type is not
            // caught here and fails the test through googletest.
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
    }
}

TEST(KeyParams, DsaCheckDefaultsChoosesQFromP)
{
    struct Case {
        size_t         bits;
        size_t         qbits_set; // 0 leaves it open
        size_t         qbits;     // after check_defaults
        pgp_hash_alg_t min_hash;  // after check_defaults
    };
    // With q left open, the rows for 1024, 1536, 2048 and 3072 bits get a q of 160, 224, 256 and
    // 256. Above 3072 none is chosen: 3073 stays at 0 and so has no minimum hash.
    const Case cases[] = {
      {1024, 0, 160, PGP_HASH_SHA1},
      {1536, 0, 224, PGP_HASH_SHA224},
      {2048, 0, 256, PGP_HASH_SHA256},
      {3072, 0, 256, PGP_HASH_SHA256},
      {3073, 0, 0, PGP_HASH_UNKNOWN},
      {4096, 0, 0, PGP_HASH_UNKNOWN},
      // A q size that was set is kept, whatever p is.
      {1024, 224, 224, PGP_HASH_SHA224},
      {2048, 160, 160, PGP_HASH_SHA1},
      {2048, 384, 384, PGP_HASH_SHA384},
      {2048, 512, 512, PGP_HASH_SHA512},
      {2048, 513, 513, PGP_HASH_UNKNOWN},
      {2048, 159, 159, PGP_HASH_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " qbits " + std::to_string(c.qbits_set));
        auto  params = pgp::KeyParams::create(PGP_PKA_DSA);
        // Refers to the same object as params, so what check_defaults changes through the base
        // pointer is visible here.
        auto &dsa = dynamic_cast<pgp::DSAKeyParams &>(*params);
        dsa.set_bits(c.bits);
        dsa.set_qbits(c.qbits_set);
        EXPECT_EQ(dsa.bits(), c.bits);
        params->check_defaults();
        EXPECT_EQ(dsa.qbits(), c.qbits);
        // The minimum hash follows q, not p: 2048 bits with q set to 160 gives SHA-1, and with q
        // set to 384 gives SHA-384. A q of 159 or 513 fits no hash in the table and gives unknown.
        EXPECT_EQ(params->min_hash(), c.min_hash);
        // A second run changes nothing.
        params->check_defaults();
        // By now q is either set, and therefore kept, or still 0 because p is too large for a
        // default.
        EXPECT_EQ(dsa.qbits(), c.qbits);
    }
}

// check_defaults reports no error when it finds no q for 4096 bits. This test shows that such a q
// of 0 is turned down at generation.
TEST(KeyParams, DsaWithoutQSizeIsRefusedByTheGenerator)
{
    auto  params = pgp::KeyParams::create(PGP_PKA_DSA);
    auto &dsa = dynamic_cast<pgp::DSAKeyParams &>(*params);
    dsa.set_bits(4096);
    dsa.check_defaults();
    ASSERT_EQ(dsa.qbits(), 0u);
    qel::RNG      rng;
    pgp::dsa::Key key;
    EXPECT_NE(key.generate(rng, dsa.bits(), dsa.qbits()), QEL_SUCCESS);
}

TEST(KeyParams, CurveParamsReportTheCurveSizeAndMinimumHash)
{
    struct Case {
        int            curve;
        size_t         bits;
        pgp_hash_alg_t ecdsa_min_hash;
    };
    // For ECDSA the minimum hash matches the curve size, with SHA-512 for the 521-bit curve
    // because no longer one exists in the family. Ed25519, Curve25519 and SM2 have a size but no
    // minimum.
    const Case cases[] = {
      {PGP_CURVE_UNKNOWN, 0, PGP_HASH_UNKNOWN},
      {PGP_CURVE_NIST_P_256, 256, PGP_HASH_SHA256},
      {PGP_CURVE_NIST_P_384, 384, PGP_HASH_SHA384},
      {PGP_CURVE_NIST_P_521, 521, PGP_HASH_SHA512},
      {PGP_CURVE_ED25519, 255, PGP_HASH_UNKNOWN},
      {PGP_CURVE_25519, 255, PGP_HASH_UNKNOWN},
      {PGP_CURVE_BP256, 256, PGP_HASH_SHA256},
      {PGP_CURVE_BP384, 384, PGP_HASH_SHA384},
      {PGP_CURVE_BP512, 512, PGP_HASH_SHA512},
      {PGP_CURVE_P256K1, 256, PGP_HASH_SHA256},
      {PGP_CURVE_SM2_P_256, 256, PGP_HASH_UNKNOWN},
      // Out of the table: no size, no minimum.
      {PGP_CURVE_MAX, 0, PGP_HASH_UNKNOWN},
      {-1, 0, PGP_HASH_UNKNOWN},
      {1000, 0, PGP_HASH_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("curve " + std::to_string(c.curve));
        auto ecdh = pgp::KeyParams::create(PGP_PKA_ECDH);
        auto ecdsa = pgp::KeyParams::create(PGP_PKA_ECDSA);
        // The cast to the common base works for both objects, so one setter serves ECDH and ECDSA
        // alike.
        dynamic_cast<pgp::ECCKeyParams &>(*ecdh).set_curve(static_cast<pgp_curve_t>(c.curve));
        dynamic_cast<pgp::ECCKeyParams &>(*ecdsa).set_curve(static_cast<pgp_curve_t>(c.curve));
        // The setter keeps values outside the table as given, such as -1 or 1000; only the size
        // and hash lookups answer with 0 and unknown.
        EXPECT_EQ(dynamic_cast<pgp::ECCKeyParams &>(*ecdh).curve(), c.curve);
        EXPECT_EQ(ecdh->bits(), c.bits);
        EXPECT_EQ(ecdsa->bits(), c.bits);
        // Only ECDSA parameters know a minimum hash; ECDH keys sign nothing.
        EXPECT_EQ(ecdsa->min_hash(), c.ecdsa_min_hash);
        EXPECT_EQ(ecdh->min_hash(), PGP_HASH_UNKNOWN);
        // Curves need no further defaults.
        ecdsa->check_defaults();
        EXPECT_EQ(dynamic_cast<pgp::ECCKeyParams &>(*ecdsa).curve(), c.curve);
    }
}

// set_bits does no range check, so even 0 and 1 are read back unchanged.
TEST(KeyParams, BitsAreAcceptedAsGivenAndOtherDefaultsStay)
{
    for (int alg : {1, 16, 17}) {
        SCOPED_TRACE("alg " + std::to_string(alg));
        auto  params = pgp::KeyParams::create(static_cast<pgp_pubkey_alg_t>(alg));
        auto &bits = dynamic_cast<pgp::BitsKeyParams &>(*params);
        for (size_t value : {size_t(0), size_t(1), size_t(1024), size_t(16384), size_t(65536)}) {
            bits.set_bits(value);
            EXPECT_EQ(params->bits(), value);
        }
        // DSA is left out because check_defaults may fill its q there, which has a test of its
        // own.
        if (alg != 17) {
            // Nothing to fill for RSA and ElGamal.
            params->check_defaults();
            // 65536 is the last value the loop above has set, so this number must change with that
            // list.
            EXPECT_EQ(params->bits(), 65536u);
            EXPECT_EQ(params->min_hash(), PGP_HASH_UNKNOWN);
        }
    }
}

TEST(KeyParams, MlkemEcdhSizeComesFromTheCompositeEncoding)
{
    // The public encoding joins 1184 bytes of ML-KEM-768 with 32 bytes of X25519, and (1184 + 32)
    // * 8 = 9728.
    EXPECT_EQ(pgp::MlkemEcdhKeyParams(PGP_PKA_KYBER768_X25519).bits(), 9728u);
    // Not a composite algorithm: no encoding, no size.
    EXPECT_EQ(pgp::MlkemEcdhKeyParams(PGP_PKA_ECDH).bits(), 0u);
}

} // namespace
