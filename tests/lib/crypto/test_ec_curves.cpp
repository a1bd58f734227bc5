/*
 * Checks the curve table ec_curves and the Curve lookups built on it. The lookup tests pin how an
 * OID, a name or an id leads to a table entry and what comes back when nothing matches. The
 * parameter tests then read the entries themselves: the Weierstrass curves are compared with
 * Botan's groups, and the two 25519 curves are put through their equations. The tests only read
 * the table and share no other state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/numthry.h>

#include "lib/crypto/ec_curves.h"

using pgp::ec::Curve;
using pgp::ec::ec_curves;

namespace {

// The text must start with 0x: Botan's string constructor reads hexadecimal only after that prefix
// and decimal otherwise. A null text must not be passed, since std::string cannot be built from
// it.
Botan::BigInt
hex_bn(const char *text)
{
    return Botan::BigInt(std::string(text));
}

} // namespace

TEST(EcCurves, LookupByOid)
{
    // No match is reported as PGP_CURVE_MAX, while PGP_CURVE_UNKNOWN is a real hit on entry 0,
    // whose OID is the single byte 0x00. The whole OID has to agree in length and content: the
    // eight bytes of P-256 with a 0x00 appended, or with the last byte missing, find nothing.
    struct Case {
        std::vector<uint8_t> oid;
        pgp_curve_t          expected;
    } cases[] = {
      {{0x00}, PGP_CURVE_UNKNOWN},
      {{}, PGP_CURVE_MAX},
      {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, PGP_CURVE_NIST_P_256},
      {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x00}, PGP_CURVE_MAX},
      {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01}, PGP_CURVE_MAX},
      {{0x2B, 0x81, 0x04, 0x00, 0x22}, PGP_CURVE_NIST_P_384},
      {{0x2B, 0x81, 0x04, 0x00, 0x23}, PGP_CURVE_NIST_P_521},
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01}, PGP_CURVE_ED25519},
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}, PGP_CURVE_25519},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, PGP_CURVE_BP256},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, PGP_CURVE_BP384},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, PGP_CURVE_BP512},
      {{0x2B, 0x81, 0x04, 0x00, 0x0A}, PGP_CURVE_P256K1},
      {{0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}, PGP_CURVE_SM2_P_256},
      // Right bytes in the wrong place, and a last byte off by one.
      {{0x2B, 0x81, 0x04, 0x00, 0x0B}, PGP_CURVE_MAX},
      {{0x00, 0x00}, PGP_CURVE_MAX},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Curve::by_OID(c.oid), c.expected) << "OID of " << c.oid.size() << " bytes";
    }
}

TEST(EcCurves, LookupByName)
{
    // Letter case is ignored, but everything else must agree, so a trailing blank or a missing
    // last digit gives PGP_CURVE_MAX. A null name is valid input and counts as not found.
    struct Case {
        const char *name;
        pgp_curve_t expected;
    } cases[] = {
      {"NIST P-256", PGP_CURVE_NIST_P_256},
      {"nist p-256", PGP_CURVE_NIST_P_256},
      {"NIST P-384", PGP_CURVE_NIST_P_384},
      {"NIST P-521", PGP_CURVE_NIST_P_521},
      {"Ed25519", PGP_CURVE_ED25519},
      {"CURVE25519", PGP_CURVE_25519},
      {"brainpoolP256r1", PGP_CURVE_BP256},
      {"BrainpoolP384R1", PGP_CURVE_BP384},
      {"brainpoolP512r1", PGP_CURVE_BP512},
      {"secp256k1", PGP_CURVE_P256K1},
      {"SM2 P-256", PGP_CURVE_SM2_P_256},
      // Botan's names are not accepted, nor near misses.
      {"secp256r1", PGP_CURVE_MAX},
      {"curve25519 ", PGP_CURVE_MAX},
      {"NIST P-256 ", PGP_CURVE_MAX},
      {"brainpool256r1", PGP_CURVE_MAX},
      {"NIST P-25", PGP_CURVE_MAX},
      {"", PGP_CURVE_MAX},
      {nullptr, PGP_CURVE_MAX},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Curve::by_name(c.name), c.expected) << "'" << (c.name ? c.name : "(null)") << "'";
    }
}

TEST(EcCurves, GetAndSupported)
{
    EXPECT_EQ(Curve::get(PGP_CURVE_UNKNOWN), nullptr);
    EXPECT_EQ(Curve::get(PGP_CURVE_MAX), nullptr);
    // An id outside the enumeration must be caught before it is used as an index into ec_curves.
    EXPECT_EQ(Curve::get(static_cast<pgp_curve_t>(-1)), nullptr);
    EXPECT_FALSE(Curve::is_supported(PGP_CURVE_UNKNOWN));
    EXPECT_FALSE(Curve::is_supported(PGP_CURVE_MAX));
    // SM2 has a table entry, so get finds it in the loop below, yet it is not supported; a
    // non-null entry alone does not mean the curve can be used.
    EXPECT_FALSE(Curve::is_supported(PGP_CURVE_SM2_P_256));

    // Ids, bit sizes and the byte sizes that follow from them.
    struct Case {
        pgp_curve_t id;
        std::size_t bits;
        // Bits are rounded up to whole bytes: 521 bits need 66 bytes (65 bytes hold only 520), and
        // 255 bits need 32.
        std::size_t bytes;
        const char *openpgp;
        const char *backend;
        bool        supported;
    } cases[] = {
      {PGP_CURVE_NIST_P_256, 256, 32, "NIST P-256", "secp256r1", true},
      {PGP_CURVE_NIST_P_384, 384, 48, "NIST P-384", "secp384r1", true},
      {PGP_CURVE_NIST_P_521, 521, 66, "NIST P-521", "secp521r1", true},
      {PGP_CURVE_ED25519, 255, 32, "Ed25519", "Ed25519", true},
      {PGP_CURVE_25519, 255, 32, "Curve25519", "curve25519", true},
      {PGP_CURVE_BP256, 256, 32, "brainpoolP256r1", "brainpool256r1", true},
      {PGP_CURVE_BP384, 384, 48, "brainpoolP384r1", "brainpool384r1", true},
      {PGP_CURVE_BP512, 512, 64, "brainpoolP512r1", "brainpool512r1", true},
      {PGP_CURVE_P256K1, 256, 32, "secp256k1", "secp256k1", true},
      {PGP_CURVE_SM2_P_256, 256, 32, "SM2 P-256", "sm2p256v1", false},
    };
    for (const auto &c : cases) {
        const Curve *curve = Curve::get(c.id);
        ASSERT_NE(curve, nullptr) << c.openpgp;
        // The id doubles as the index into the table, so the entries must stay in the order of the
        // enumeration.
        EXPECT_EQ(curve, &ec_curves[c.id]);
        EXPECT_EQ(curve->id, c.id);
        EXPECT_EQ(curve->bitlen, c.bits) << c.openpgp;
        EXPECT_EQ(curve->bytes(), c.bytes) << c.openpgp;
        EXPECT_STREQ(curve->openpgp_name, c.openpgp);
        EXPECT_STREQ(curve->backend_name, c.backend);
        EXPECT_EQ(Curve::is_supported(c.id), c.supported) << c.openpgp;
    }
    // Entry 0 is nameless and without parameters.
    const Curve &unknown = ec_curves[PGP_CURVE_UNKNOWN];
    EXPECT_EQ(unknown.openpgp_name, nullptr);
    EXPECT_EQ(unknown.backend_name, nullptr);
    EXPECT_EQ(unknown.oid, std::vector<uint8_t>{0x00});
    EXPECT_EQ(unknown.p, nullptr);
    EXPECT_EQ(unknown.h, nullptr);
}

TEST(EcCurves, AlgAllows)
{
    // In these rows Ed25519 goes only with EdDSA, Curve25519 only with ECDH and the SM2 curve only
    // with SM2. The RSA row is true as well, so a true result does not prove that the algorithm
    // uses curves at all.
    struct Case {
        pgp_pubkey_alg_t alg;
        pgp_curve_t      curve;
        bool             allowed;
    } cases[] = {
      {PGP_PKA_EDDSA, PGP_CURVE_ED25519, true},
      {PGP_PKA_ECDSA, PGP_CURVE_ED25519, false},
      {PGP_PKA_ECDH, PGP_CURVE_ED25519, false},
      {PGP_PKA_EDDSA, PGP_CURVE_NIST_P_256, false},
      {PGP_PKA_EDDSA, PGP_CURVE_25519, false},
      {PGP_PKA_ECDH, PGP_CURVE_25519, true},
      {PGP_PKA_ECDSA, PGP_CURVE_25519, false},
      {PGP_PKA_SM2, PGP_CURVE_SM2_P_256, true},
      {PGP_PKA_ECDSA, PGP_CURVE_SM2_P_256, false},
      {PGP_PKA_SM2, PGP_CURVE_NIST_P_256, false},
      {PGP_PKA_SM2, PGP_CURVE_ED25519, false},
      {PGP_PKA_ECDSA, PGP_CURVE_BP384, true},
      {PGP_PKA_ECDH, PGP_CURVE_P256K1, true},
      {PGP_PKA_RSA, PGP_CURVE_NIST_P_256, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Curve::alg_allows(c.alg, c.curve), c.allowed)
          << "alg " << int(c.alg) << " curve " << int(c.curve);
    }
}

// The hex texts feed the key grip, so their exact form matters: lower case, padded to twice the
// curve byte size (SM2 upper case), and the values must be the curves' real parameters.
TEST(EcCurves, WeierstrassParametersMatchBotan)
{
    // The 25519 curves are left out because their a and b do not have the short Weierstrass
    // meaning that EC_Group reports; the next test covers them.
    const pgp_curve_t ids[] = {PGP_CURVE_NIST_P_256, PGP_CURVE_NIST_P_384, PGP_CURVE_NIST_P_521,
                               PGP_CURVE_BP256,      PGP_CURVE_BP384,      PGP_CURVE_BP512,
                               PGP_CURVE_P256K1,     PGP_CURVE_SM2_P_256};
    for (auto id : ids) {
        const Curve &c = ec_curves[id];
        SCOPED_TRACE(c.openpgp_name);
        auto group = Botan::EC_Group::from_name(c.backend_name);
        // Comparing as numbers ignores letter case and leading zeros, so the form of the texts is
        // checked separately in the loop below.
        EXPECT_EQ(hex_bn(c.p), group.get_p());
        EXPECT_EQ(hex_bn(c.a), group.get_a());
        EXPECT_EQ(hex_bn(c.b), group.get_b());
        EXPECT_EQ(hex_bn(c.n), group.get_order());
        EXPECT_EQ(hex_bn(c.gx), group.get_g_x());
        EXPECT_EQ(hex_bn(c.gy), group.get_g_y());
        EXPECT_EQ(group.get_p_bits(), c.bitlen);

        const bool upper = id == PGP_CURVE_SM2_P_256;
        for (const char *text : {c.p, c.a, c.b, c.n, c.gx, c.gy}) {
            ASSERT_NE(text, nullptr);
            ASSERT_EQ(std::strncmp(text, "0x", 2), 0);
            // Two characters for 0x and two digits per byte: 66 characters for P-256 and 134 for
            // P-521.
            EXPECT_EQ(std::strlen(text), 2 + 2 * c.bytes()) << text;
            for (const char *ch = text + 2; *ch; ch++) {
                EXPECT_TRUE(upper ? !std::islower(static_cast<unsigned char>(*ch))
                                  : !std::isupper(static_cast<unsigned char>(*ch)))
                  << text;
            }
        }
        if (upper) {
            EXPECT_EQ(c.h, nullptr);
        } else {
            EXPECT_STREQ(c.h, "0x01");
        }
    }
    // P-521 values fill 521 of the 528 bits in 66 bytes, so the first byte can be only 00 or 01.
    // These three texts would come out too short if leading zeros were dropped.
    EXPECT_EQ(std::strncmp(ec_curves[PGP_CURVE_NIST_P_521].b, "0x00", 4), 0);
    EXPECT_EQ(std::strncmp(ec_curves[PGP_CURVE_NIST_P_521].gx, "0x00", 4), 0);
    EXPECT_EQ(std::strncmp(ec_curves[PGP_CURVE_NIST_P_521].gy, "0x01", 4), 0);
}

// Checks the 25519 texts against the curve equations rather than against copies of them.
TEST(EcCurves, Curve25519FamilyParameters)
{
    const Curve &ed = ec_curves[PGP_CURVE_ED25519];
    const Curve &cv = ec_curves[PGP_CURVE_25519];
    const auto   p = hex_bn(ed.p);
    EXPECT_EQ(p, (Botan::BigInt::power_of_2(255) - 19));
    EXPECT_STREQ(cv.p, ed.p);
    EXPECT_STREQ(cv.n, ed.n);
    EXPECT_EQ(hex_bn(ed.n), Botan::BigInt::power_of_2(252) +
                              Botan::BigInt(std::string("0x14def9dea2f79cd65812631a5cf5d3ed")));
    EXPECT_STREQ(ed.h, "0x08");
    EXPECT_STREQ(cv.h, "0x08");

    // Ed25519: b is -d mod p with d = -121665/121666, a is written as 1.
    auto inv = [&](const Botan::BigInt &v) { return Botan::inverse_mod(v, p); };
    // p - 121665 stands for -121665, as the field arithmetic here is kept free of negative
    // numbers. Dividing by 121666 becomes multiplying by its inverse mod p.
    const Botan::BigInt d = (p - Botan::BigInt(121665)) * inv(Botan::BigInt(121666)) % p;
    EXPECT_EQ(hex_bn(ed.b), p - d);
    EXPECT_STREQ(ed.a, "0x01");
    // The base point lies on -x^2 + y^2 = 1 + d x^2 y^2.
    const auto x = hex_bn(ed.gx), y = hex_bn(ed.gy);
    const auto x2 = x * x % p, y2 = y * y % p;
    // p is added before x2 is taken away so that the difference stays positive even when x2 is
    // larger than y2.
    EXPECT_EQ((y2 + p - x2) % p, (1 + d * x2 % p * y2) % p);

    // Curve25519: a is (A - 2) / 4 = 121665, b is 1; base point u = 9 on v^2 = u^3 + A u^2 + u.
    EXPECT_EQ(hex_bn(cv.a), Botan::BigInt(121665));
    EXPECT_STREQ(cv.b, "0x01");
    EXPECT_EQ(std::strlen(cv.gx), 2 + 64u);
    const auto u = hex_bn(cv.gx), v = hex_bn(cv.gy);
    EXPECT_EQ(u, Botan::BigInt(9));
    EXPECT_EQ(v * v % p, (u * u % p * u + Botan::BigInt(486662) * u % p * u + u) % p);
}
