// Key material of RSA, DSA and ElGamal: the factory, the validity cache, wire forms, grips,
// generation and the operations routed to the typed keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/exception.h"
#include "lib/key_material.h"
#include "lib/key_params.h"
#include "lib/sec_profile.h"
#include "key_material_test_util.h"
#include "material_test_util.h"

using namespace material_test;
using namespace keymat_test;
using qel_test::unhex;

namespace {

// Drives pgp::KeyMaterial mostly through its base interface and casts to a typed class where a
// typed getter or setter is needed. The first tests use tiny hand-written values; the make
// functions hand them, with secrets set, to the wire, clone and clear tests by way of the
// wire_cases table. The KeyMaterialGenerated fixture then generates one RSA, one DSA and one
// ElGamal key for the whole suite. Its tests share those keys, so a test that wants a changed key
// has to clone one or build a new material from its values. A material built from a key struct is
// not secret until set_secret is called, which is why that call follows the factory wherever
// private values matter.
enum class Family { None, RSA, DSA, EG, ECDH, ECDSA, EDDSA, SM2, Mlkem };

// A null pointer gives None, so an algorithm refused by create fits in the same table as the
// supported ones. A material of a type not listed here would give None as well.
Family
family_of(const pgp::KeyMaterial *mat)
{
    if (!mat) {
        return Family::None;
    }
    if (dynamic_cast<const pgp::RSAKeyMaterial *>(mat)) {
        return Family::RSA;
    }
    if (dynamic_cast<const pgp::DSAKeyMaterial *>(mat)) {
        return Family::DSA;
    }
    if (dynamic_cast<const pgp::EGKeyMaterial *>(mat)) {
        return Family::EG;
    }
    if (dynamic_cast<const pgp::ECDHKeyMaterial *>(mat)) {
        return Family::ECDH;
    }
    if (dynamic_cast<const pgp::ECDSAKeyMaterial *>(mat)) {
        return Family::ECDSA;
    }
    if (dynamic_cast<const pgp::EDDSAKeyMaterial *>(mat)) {
        return Family::EDDSA;
    }
    if (dynamic_cast<const pgp::SM2KeyMaterial *>(mat)) {
        return Family::SM2;
    }
    if (dynamic_cast<const pgp::MlkemEcdhKeyMaterial *>(mat)) {
        return Family::Mlkem;
    }
    return Family::None;
}

// A number without a family gives a null pointer and no log line. A new material reports back the
// number it was created with, so 1, 2 and 3 share the RSA class and can still be told apart by
// alg().
TEST(KeyMaterial, CreateGivesTheFamilyOfEachAlgorithm)
{
    struct Case {
        int    alg;
        Family family;
    };
    const Case cases[] = {
      {0, Family::None},   {1, Family::RSA},    {2, Family::RSA},   {3, Family::RSA},
      {4, Family::None},   {16, Family::EG},    {17, Family::DSA},  {18, Family::ECDH},
      {19, Family::ECDSA}, {20, Family::EG},    {21, Family::None}, {22, Family::EDDSA},
      {27, Family::None},  {35, Family::Mlkem}, {99, Family::SM2},  {100, Family::None},
      {255, Family::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.alg));
        LogCapture log;
        auto       mat = pgp::KeyMaterial::create(static_cast<pgp_pubkey_alg_t>(c.alg));
        EXPECT_EQ(family_of(mat.get()), c.family);
        EXPECT_EQ(log.text(), "");
        // The rows that expect None end here, because the checks below dereference the material.
        if (!mat) {
            continue;
        }
        EXPECT_EQ(mat->alg(), c.alg);
        EXPECT_FALSE(mat->secret());
        EXPECT_FALSE(mat->valid());
        EXPECT_FALSE(mat->validity().validated);
        EXPECT_FALSE(mat->validity().valid);
        EXPECT_FALSE(mat->validity().expired);
    }
}

// Small but well-formed values: the factories and wire forms do not look at the arithmetic.
pgp::rsa::Key
toy_rsa()
{
    pgp::rsa::Key key;
    key.n = mpi_of(unhex("C5 3B 11 07 9A"));
    key.e = mpi_of(unhex("01 00 01"));
    key.d = mpi_of(unhex("12 34 56"));
    // p is 11 and q is 13, and their product 143 is not n. The key therefore suits storage, grip
    // and wire tests but cannot stand for a key that has to validate with its secrets.
    key.p = mpi_of(unhex("0B"));
    key.q = mpi_of(unhex("0D"));
    key.u = mpi_of(unhex("05"));
    return key;
}

// The shapes matter to the grip test: g is stored with a leading zero byte that has to be dropped,
// and p and y have their top bit set and have to gain one. Changing these bytes means recomputing
// the lengths spelled out there.
pgp::dsa::Key
toy_dsa()
{
    pgp::dsa::Key key;
    key.p = mpi_of(unhex("9F 01 02 03"));
    key.q = mpi_of(unhex("7F 11"));
    key.g = mpi_of(unhex("00 02"));
    key.y = mpi_of(unhex("81"));
    key.x = mpi_of(unhex("42 42"));
    return key;
}

// Of the public values only p has its top bit set, so in the grip p grows from five to six bytes
// while g and y go in as they stand.
pgp::eg::Key
toy_eg()
{
    pgp::eg::Key key;
    key.p = mpi_of(unhex("E3 01 02 03 05"));
    key.g = mpi_of(unhex("02"));
    key.y = mpi_of(unhex("31 32 33"));
    key.x = mpi_of(unhex("07 08"));
    return key;
}

// The private values in the key struct are copied too, as r.d() shows, yet secret() stays false.
// Code that builds a material from a complete key must call set_secret before it counts as secret.
TEST(KeyMaterial, TypedKeyFactoriesCopyTheKeyButNotTheSecretFlag)
{
    auto rsa = pgp::KeyMaterial::create(PGP_PKA_RSA_SIGN_ONLY, toy_rsa());
    ASSERT_EQ(family_of(rsa.get()), Family::RSA);
    auto &r = dynamic_cast<pgp::RSAKeyMaterial &>(*rsa);
    EXPECT_EQ(r.alg(), PGP_PKA_RSA_SIGN_ONLY);
    EXPECT_FALSE(r.secret());
    EXPECT_FALSE(r.validity().validated);
    EXPECT_EQ(r.n(), toy_rsa().n);
    EXPECT_EQ(r.d(), toy_rsa().d);
    // The arguments go in the order d, p, q, u. Reading back AA as d and DD as u catches a
    // reversed order, and the old toy value of d must be gone.
    r.set_secret(mpi_of(unhex("AA")), mpi_of(unhex("BB")), mpi_of(unhex("CC")), mpi_of(unhex("DD")));
    EXPECT_TRUE(r.secret());
    EXPECT_EQ(bytes_of(r.d()), unhex("AA"));
    EXPECT_EQ(bytes_of(r.u()), unhex("DD"));

    auto dsa = pgp::KeyMaterial::create(toy_dsa());
    ASSERT_EQ(family_of(dsa.get()), Family::DSA);
    EXPECT_EQ(dsa->alg(), PGP_PKA_DSA);
    EXPECT_FALSE(dsa->secret());
    auto &d = dynamic_cast<pgp::DSAKeyMaterial &>(*dsa);
    EXPECT_EQ(d.x(), toy_dsa().x);
    d.set_secret(mpi_of(unhex("01 02")));
    EXPECT_TRUE(d.secret());
    EXPECT_EQ(bytes_of(d.x()), unhex("01 02"));

    auto eg = pgp::KeyMaterial::create(PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN, toy_eg());
    ASSERT_EQ(family_of(eg.get()), Family::EG);
    EXPECT_EQ(eg->alg(), PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN);
    EXPECT_FALSE(eg->secret());
    auto &e = dynamic_cast<pgp::EGKeyMaterial &>(*eg);
    EXPECT_EQ(e.y(), toy_eg().y);
    e.set_secret(mpi_of(unhex("09")));
    EXPECT_TRUE(e.secret());
}

// validate has two ways to go: with reset false it keeps a result that is already marked
// validated, with reset true it runs the check again. The test plants a good result on a key that
// cannot pass, so the value of valid() tells which way was taken.
TEST(KeyMaterial, ValidityIsACacheOfTheLastCheck)
{
    qel::SecurityContext ctx;
    // An even modulus can never pass the check.
    pgp::rsa::Key broken;
    // The last byte 9A is 154, so the whole number is even.
    broken.n = mpi_of(unhex("C5 3B 11 07 9A"));
    broken.e = mpi_of(unhex("01 00 01"));
    auto mat = pgp::KeyMaterial::create(PGP_PKA_RSA, broken);

    pgp_validity_t half{};
    half.valid = true;
    mat->set_validity(half);
    EXPECT_FALSE(mat->valid()) << "valid without validated must not count";

    // Clearing validated first leaves nothing to reuse, so validate runs the check here even
    // though its reset argument is false.
    mat->reset_validity();
    mat->validate(ctx, false);
    EXPECT_TRUE(mat->validity().validated);
    EXPECT_FALSE(mat->valid());

    pgp_validity_t good{};
    good.mark_valid();
    mat->set_validity(good);
    EXPECT_TRUE(mat->valid());
    mat->validate(ctx, false);
    EXPECT_TRUE(mat->valid()) << "a check already made is reused without reset";
    mat->validate(ctx, true);
    EXPECT_TRUE(mat->validity().validated);
    EXPECT_FALSE(mat->valid()) << "reset runs the check again";

    // The expired mark lives in the same struct as the result of the check, so running the check
    // again wipes it. Whoever relies on it has to set it again after a validate with reset.
    pgp_validity_t expired{};
    expired.mark_valid();
    expired.expired = true;
    mat->set_validity(expired);
    EXPECT_TRUE(mat->validity().expired);
    mat->validate(ctx, true);
    EXPECT_FALSE(mat->validity().expired);
    mat->reset_validity();
    EXPECT_FALSE(mat->validity().validated);
    EXPECT_FALSE(mat->validity().valid);
}

// A check that throws (the crypto library refusing hostile values outright) is a failed check,
// not an exception out of key validation.
class ThrowingCheck : public pgp::RSAKeyMaterial {
  public:
    ThrowingCheck() : pgp::RSAKeyMaterial(PGP_PKA_RSA) {}
    bool throw_qel = false;

  protected:
    // Ends in a throw on both paths, once with the library's own exception type and once with a
    // standard one, so validate has to stop both. The key itself stays empty, as nothing here
    // reads it.
    bool validate_material(qel::SecurityContext &, bool) override
    {
        if (throw_qel) {
            throw qel::qel_exception(QEL_ERROR_BAD_FORMAT);
        }
        throw std::runtime_error("refused");
    }
};

// A check that threw still counts as made: validated is true and valid is false. A later validate
// without reset will therefore reuse the failure instead of trying again.
TEST(KeyMaterial, ValidateTurnsExceptionsIntoInvalid)
{
    qel::SecurityContext ctx;
    for (bool qel_code : {false, true}) {
        ThrowingCheck mat;
        mat.throw_qel = qel_code;
        // Planted so that a validate which swallowed the exception and left the earlier result in
        // place would show up as valid.
        pgp_validity_t good{};
        good.mark_valid();
        mat.set_validity(good);
        LogCapture log;
        EXPECT_NO_THROW(mat.validate(ctx, true));
        EXPECT_TRUE(mat.validity().validated);
        EXPECT_FALSE(mat.valid());
        EXPECT_NE(log.text().find("key material check failed"), std::string::npos);
    }
}

// The numbers listed here all have a family in the create test, so mat is not null and can be used
// without a check. With no values read or set, validation has to finish with a negative result,
// not with an exception.
TEST(KeyMaterial, EmptyMaterialNeverValidates)
{
    qel::SecurityContext ctx;
    for (int alg : {1, 2, 3, 16, 17, 20, 22, 35, 99}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        auto       mat = pgp::KeyMaterial::create(static_cast<pgp_pubkey_alg_t>(alg));
        LogCapture log;
        EXPECT_NO_THROW(mat->validate(ctx, true));
        EXPECT_TRUE(mat->validity().validated);
        EXPECT_FALSE(mat->valid());
    }
}

// A named value is framed as an opening bracket, 1, a colon, the name, the decimal length, a
// colon, the bytes and a closing bracket. Leading zeros are dropped first; then, if lzero is set
// and the top bit is on, one zero byte goes in front so the number reads as positive. With the
// name '\0' the bytes go in without the frame.
TEST(KeyMaterial, GripHashMpiFeedsCanonicalForms)
{
    // The 128 bytes start with 9F, whose top bit is set, so one zero byte is added. The expected
    // text says 129, because the length counts the added byte.
    bytes long9f(128, 0x55);
    long9f[0] = 0x9F;
    struct Case {
        const char *name;
        bytes       val;
        char        id;
        bool        lzero;
        bytes       fed;
    };
    const Case cases[] = {
      {"top bit gets a zero byte", long9f, 'p', true,
       cat(cat(to_bytes("(1:p129:"), cat(unhex("00"), long9f)), to_bytes(")"))},
      {"top bit without the flag", unhex("9F 01"), 'g', false,
       cat(to_bytes("(1:g2:"), cat(unhex("9F 01"), to_bytes(")")))},
      {"leading zeros dropped", unhex("00 00 12 34"), 'q', true,
       cat(to_bytes("(1:q2:"), cat(unhex("12 34"), to_bytes(")")))},
      {"leading zeros dropped without the flag", unhex("00 80 01"), 'n', false,
       cat(to_bytes("(1:n2:"), cat(unhex("80 01"), to_bytes(")")))},
      {"zero value", unhex("00 00"), 'y', true, to_bytes("(1:y0:)")},
      {"empty value", bytes(), 'y', true, to_bytes("(1:y0:)")},
      {"unnamed", unhex("00 80 01"), '\0', true, unhex("00 80 01")},
      {"unnamed zero", unhex("00 00"), '\0', true, bytes()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHash hash;
        pgp::grip_hash_mpi(hash, c.val.data(), c.val.size(), c.id, c.lzero);
        EXPECT_EQ(hash.fed, c.fed);
        // The overload that takes an mpi must feed the same bytes as the one that takes a pointer
        // and a length, including for values stored with leading zeros.
        RecordingHash viampi;
        pgp::grip_hash_mpi(viampi, mpi_of(c.val), c.id, c.lzero);
        EXPECT_EQ(viampi.fed, c.fed);
    }
}

// The modulus is hashed without name or length. For 00 00 80 01 02 03 both zeros are dropped and
// one is put back because 80 has its top bit set, which leaves five bytes; 00 7F 01 02 03 loses
// its zero and stays at four. A modulus of zero hashes as empty input.
TEST(KeyMaterial, RsaGripIsSha1OfThePositiveModulus)
{
    struct Case {
        const char *name;
        bytes       n;
        bytes       hashed;
    };
    const Case cases[] = {
      {"top bit set", unhex("80 01 02 03"), unhex("00 80 01 02 03")},
      {"leading zeros, top bit set", unhex("00 00 80 01 02 03"), unhex("00 80 01 02 03")},
      {"top bit clear", unhex("7F 01 02 03"), unhex("7F 01 02 03")},
      {"leading zero, top bit clear", unhex("00 7F 01 02 03"), unhex("7F 01 02 03")},
      {"all zero", unhex("00 00"), bytes()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::rsa::Key key;
        key.n = mpi_of(c.n);
        key.e = mpi_of(unhex("03"));
        auto mat = pgp::KeyMaterial::create(PGP_PKA_RSA, key);
        EXPECT_EQ(grip_of(*mat), sha1(c.hashed));
        // The exponent and any secret values are not part of it.
        key.e = mpi_of(unhex("01 00 01"));
        key.d = mpi_of(unhex("12"));
        // Algorithm number, exponent and secret flag all differ from the first material, and the
        // grip still has to match. If one of them leaked into the hash, the same modulus would get
        // two grips.
        auto other = pgp::KeyMaterial::create(PGP_PKA_RSA_ENCRYPT_ONLY, key);
        dynamic_cast<pgp::RSAKeyMaterial &>(*other).set_secret(key.d, key.d, key.d, key.d);
        EXPECT_EQ(grip_of(*other), sha1(c.hashed));
        pgp::KeyGrip direct = mat->grip();
        EXPECT_EQ(bytes(direct.begin(), direct.end()), sha1(c.hashed));
    }
}

// Unlike RSA, each value is framed with its name and length, in the order p, q, g, y for DSA and
// p, g, y for ElGamal. The private x is held by both toy keys but does not appear in the expected
// input.
TEST(KeyMaterial, DsaAndElgamalGripsNameEachValue)
{
    // p 9F010203 -> 00 9F 01 02 03 (5 bytes); q 7F11; g 0002 -> 02; y 81 -> 00 81.
    bytes dsa_fed = to_bytes("(1:p5:");
    dsa_fed = cat(dsa_fed, unhex("00 9F 01 02 03"));
    dsa_fed = cat(dsa_fed, to_bytes(")(1:q2:"));
    dsa_fed = cat(dsa_fed, unhex("7F 11"));
    dsa_fed = cat(dsa_fed, to_bytes(")(1:g1:"));
    dsa_fed = cat(dsa_fed, unhex("02"));
    dsa_fed = cat(dsa_fed, to_bytes(")(1:y2:"));
    dsa_fed = cat(dsa_fed, unhex("00 81"));
    dsa_fed = cat(dsa_fed, to_bytes(")"));
    auto dsa = pgp::KeyMaterial::create(toy_dsa());
    EXPECT_EQ(grip_of(*dsa), sha1(dsa_fed));

    // p E3010203 05 -> 00 E3 ... (6 bytes); g 02; y 313233.
    bytes eg_fed = to_bytes("(1:p6:");
    eg_fed = cat(eg_fed, unhex("00 E3 01 02 03 05"));
    eg_fed = cat(eg_fed, to_bytes(")(1:g1:"));
    eg_fed = cat(eg_fed, unhex("02"));
    eg_fed = cat(eg_fed, to_bytes(")(1:y3:"));
    eg_fed = cat(eg_fed, unhex("31 32 33"));
    eg_fed = cat(eg_fed, to_bytes(")"));
    // Both ElGamal numbers must give one grip, so the algorithm number is not part of the hash.
    for (auto alg : {PGP_PKA_ELGAMAL, PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN}) {
        auto eg = pgp::KeyMaterial::create(alg, toy_eg());
        EXPECT_EQ(grip_of(*eg), sha1(eg_fed));
    }
}

// bits() is the stored byte count times eight and not the position of the highest set bit. 256
// bytes give 2048, and the same modulus with a zero byte in front gives 257 times 8, which is
// 2056.
TEST(KeyMaterial, BitsFollowTheStoredLengths)
{
    bytes n256(256, 0xC1);
    pgp::rsa::Key rsa;
    rsa.n = mpi_of(n256);
    EXPECT_EQ(pgp::KeyMaterial::create(PGP_PKA_RSA, rsa)->bits(), 2048u);
    rsa.n = mpi_of(cat(unhex("00"), n256));
    EXPECT_EQ(pgp::KeyMaterial::create(PGP_PKA_RSA, rsa)->bits(), 2056u);

    pgp::dsa::Key dsa;
    dsa.p = mpi_of(bytes(128, 0xE1));
    dsa.q = mpi_of(bytes(20, 0xE1));
    auto dmat = pgp::KeyMaterial::create(dsa);
    EXPECT_EQ(dmat->bits(), 1024u);
    EXPECT_EQ(dynamic_cast<pgp::DSAKeyMaterial &>(*dmat).qbits(), 160u);

    // ElGamal counts y, not p.
    pgp::eg::Key eg;
    eg.p = mpi_of(bytes(256, 0xE1));
    // 255 bytes times 8 is 2040, while p would have given 2048. The leading 0x71 has its top bit
    // clear, so an exact count would have been 2039.
    eg.y = mpi_of(bytes(255, 0x71));
    EXPECT_EQ(pgp::KeyMaterial::create(PGP_PKA_ELGAMAL, eg)->bits(), 2040u);

    // Materials without values report 0 bits instead of failing, and families that have no curve
    // answer PGP_CURVE_UNKNOWN.
    for (int alg : {1, 16, 17}) {
        EXPECT_EQ(pgp::KeyMaterial::create(static_cast<pgp_pubkey_alg_t>(alg))->bits(), 0u);
        EXPECT_EQ(pgp::KeyMaterial::create(static_cast<pgp_pubkey_alg_t>(alg))->curve(),
                  PGP_CURVE_UNKNOWN);
    }
}

// One row per family for the wire, clone and clear tests. make builds a new secret material on
// each call, so a test may spoil its own; the two counts are the numbers of MPIs in the public and
// secret bodies, and secret_error is the text logged when the secret body is too short.
struct WireCase {
    const char *                         name;
    pgp_pubkey_alg_t                     alg;
    std::unique_ptr<pgp::KeyMaterial> (*make)();
    std::size_t                          public_values;
    std::size_t                          secret_values;
    const char *                         secret_error;
};

std::unique_ptr<pgp::KeyMaterial>
make_rsa()
{
    auto mat = pgp::KeyMaterial::create(PGP_PKA_RSA, toy_rsa());
    auto key = toy_rsa();
    // The factory already copied these values, but only set_secret turns the secret flag on, and
    // the tests that use this material expect it to be secret.
    dynamic_cast<pgp::RSAKeyMaterial &>(*mat).set_secret(key.d, key.p, key.q, key.u);
    return mat;
}

std::unique_ptr<pgp::KeyMaterial>
make_dsa()
{
    auto mat = pgp::KeyMaterial::create(toy_dsa());
    dynamic_cast<pgp::DSAKeyMaterial &>(*mat).set_secret(toy_dsa().x);
    return mat;
}

std::unique_ptr<pgp::KeyMaterial>
make_eg()
{
    auto mat = pgp::KeyMaterial::create(PGP_PKA_ELGAMAL, toy_eg());
    dynamic_cast<pgp::EGKeyMaterial &>(*mat).set_secret(toy_eg().x);
    return mat;
}

// The counts follow the keys: n and e against d, p, q and u for RSA, p, q, g and y against x for
// DSA, and p, g and y against x for ElGamal.
const WireCase wire_cases[] = {
  {"rsa", PGP_PKA_RSA, make_rsa, 2, 4, "failed to parse rsa secret key data"},
  {"dsa", PGP_PKA_DSA, make_dsa, 4, 1, "failed to parse dsa secret key data"},
  {"eg", PGP_PKA_ELGAMAL, make_eg, 3, 1, "failed to parse eg secret key data"},
};

// Offsets at which each MPI of a body ends.
std::vector<std::size_t>
mpi_ends(const bytes &body)
{
    std::vector<std::size_t> ends;
    std::size_t              pos = 0;
    // Stops when fewer than two bytes are left, so a lone trailing byte adds no entry and an empty
    // body gives an empty list.
    while (pos + 2 <= body.size()) {
        std::size_t bits = (body[pos] << 8) | body[pos + 1];
        // The two length bytes hold a count of bits, which is rounded up to whole bytes. For 00 07
        // 60 the count is 7, (7 + 7) / 8 is 1, and the value ends at offset 3. A value that is cut
        // short still gets its nominal end, which then lies past the body.
        pos += 2 + (bits + 7) / 8;
        ends.push_back(pos);
    }
    return ends;
}

TEST(KeyMaterial, ParseAndWriteKeepTheWireOrder)
{
    for (const auto &c : wire_cases) {
        SCOPED_TRACE(c.name);
        auto  src = c.make();
        bytes pub = public_body(*src);
        bytes sec = secret_body(*src);
        // These asserts also keep the list from being empty, which back() below depends on.
        ASSERT_EQ(mpi_ends(pub).size(), c.public_values);
        ASSERT_EQ(mpi_ends(sec).size(), c.secret_values);
        EXPECT_EQ(mpi_ends(pub).back(), pub.size());

        // The material starts empty, so equal bodies and an equal grip can only come from what
        // parse has read.
        auto              mat = pgp::KeyMaterial::create(c.alg);
        pgp_packet_body_t pin(pub);
        ASSERT_TRUE(mat->parse(pin));
        EXPECT_EQ(pin.left(), 0u);
        EXPECT_FALSE(mat->secret());
        EXPECT_EQ(public_body(*mat), pub);
        EXPECT_EQ(grip_of(*mat), grip_of(*src));
        pgp_packet_body_t sin(sec);
        ASSERT_TRUE(mat->parse_secret(sin));
        EXPECT_EQ(sin.left(), 0u);
        EXPECT_TRUE(mat->secret());
        EXPECT_EQ(secret_body(*mat), sec);

        // A second public parse clears the secret flag.
        pgp_packet_body_t again(pub);
        ASSERT_TRUE(mat->parse(again));
        EXPECT_FALSE(mat->secret());

        // Every truncation inside the public values fails, and parse never sets secret.
        for (std::size_t len = 0; len < pub.size(); len++) {
            // A new material for each length keeps one failed parse from influencing the next.
            // Length 0 is included, so an empty body has to fail as well.
            auto              cut = pgp::KeyMaterial::create(c.alg);
            pgp_packet_body_t body(pub.data(), len);
            LogCapture        log;
            EXPECT_FALSE(cut->parse(body)) << "length " << len;
            EXPECT_FALSE(cut->secret());
        }
    }
}

// parse_secret has to read the whole set before it stores any of it. If it stored values as it
// went, an RSA body cut inside u would leave new d, p and q beside the old u, and the material
// would no longer hold one consistent key.
TEST(KeyMaterial, ParseSecretIsAllOrNothing)
{
    for (const auto &c : wire_cases) {
        SCOPED_TRACE(c.name);
        auto  mat = c.make();
        bytes before = secret_body(*mat);
        // Replacement values: each byte of every value changed.
        bytes fresh;
        for (std::size_t i = 0; i < c.secret_values; i++) {
            // Gives 00 07 60, 00 07 61 and so on: a count of 7 bits and one byte whose highest set
            // bit is bit 6. The count is exact, so writing the values gives these same bytes back.
            // The trick needs i to stay a single digit, and the largest count in the table is 4.
            fresh = cat(fresh, unhex("00 07 6" + std::to_string(i)));
        }
        auto ends = mpi_ends(fresh);
        ASSERT_EQ(ends.size(), c.secret_values);

        // Cut inside every value, the last included: nothing may change.
        for (std::size_t len = 0; len < fresh.size(); len++) {
            // Lengths on a boundary are covered too: for RSA, 3 bytes hold one complete value and
            // nothing of the next three.
            pgp_packet_body_t body(fresh.data(), len);
            LogCapture        log;
            EXPECT_FALSE(mat->parse_secret(body)) << "length " << len;
            EXPECT_NE(log.text().find(c.secret_error), std::string::npos);
            EXPECT_TRUE(mat->secret());
            EXPECT_EQ(secret_body(*mat), before) << "length " << len;
        }
        // Also from a material without secret values: secret stays false.
        auto pubonly = c.make();
        pubonly->clear_secret();
        // Only the last byte is missing, so all values before the last one are complete when the
        // parse fails.
        pgp_packet_body_t shortbody(fresh.data(), fresh.size() - 1);
        LogCapture        log;
        EXPECT_FALSE(pubonly->parse_secret(shortbody));
        EXPECT_FALSE(pubonly->secret());

        // The same material that refused every shorter body still takes the complete one, and the
        // new values replace the old.
        pgp_packet_body_t body(fresh);
        EXPECT_TRUE(mat->parse_secret(body));
        EXPECT_EQ(secret_body(*mat), fresh);
    }
}

// The public values, the grip and the cached validity have to survive, so a key stripped of its
// secrets needs no new check before use.
TEST(KeyMaterial, ClearSecretForgetsOnlyTheSecretValues)
{
    for (const auto &c : wire_cases) {
        SCOPED_TRACE(c.name);
        auto mat = c.make();
        bytes pub = public_body(*mat);
        bytes grip = grip_of(*mat);
        pgp_validity_t v{};
        v.mark_valid();
        mat->set_validity(v);
        mat->clear_secret();
        EXPECT_FALSE(mat->secret());
        EXPECT_TRUE(mat->valid());
        EXPECT_EQ(public_body(*mat), pub);
        EXPECT_EQ(grip_of(*mat), grip);
        // Nothing left to write: an empty value has no wire form.
        pgp_packet_body_t body(PGP_PKT_SECRET_KEY);
        EXPECT_THROW(mat->write_secret(body), qel::qel_exception);
    }
    auto rsa = make_rsa();
    rsa->clear_secret();
    auto &r = dynamic_cast<pgp::RSAKeyMaterial &>(*rsa);
    // Sizes are unsigned and cannot cancel out, so a sum of 0 means that all four values are
    // empty.
    EXPECT_EQ(r.d().size() + r.p().size() + r.q().size() + r.u().size(), 0u);
    EXPECT_EQ(r.n(), toy_rsa().n);
}

// The clone takes over the family, the algorithm number, the secret flag and the whole validity
// struct, the expired mark included.
TEST(KeyMaterial, CloneIsADeepCopy)
{
    for (const auto &c : wire_cases) {
        SCOPED_TRACE(c.name);
        auto           mat = c.make();
        pgp_validity_t v{};
        v.mark_valid();
        v.expired = true;
        mat->set_validity(v);
        auto copy = mat->clone();
        ASSERT_EQ(family_of(copy.get()), family_of(mat.get()));
        EXPECT_EQ(copy->alg(), mat->alg());
        EXPECT_TRUE(copy->secret());
        EXPECT_TRUE(copy->validity().expired);
        EXPECT_TRUE(copy->valid());
        EXPECT_EQ(public_body(*copy), public_body(*mat));
        EXPECT_EQ(secret_body(*copy), secret_body(*mat));
        // Clearing the original shows that the copy owns its values. With shared storage
        // secret_body would throw here, as writing an empty secret does in the test above.
        mat->clear_secret();
        EXPECT_TRUE(copy->secret());
        EXPECT_NO_THROW(secret_body(*copy));
    }
}

// A hash shorter than q is replaced by the first of SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512
// that covers it. A q of 48 bytes needs 384 bits, so SHA-256 with 32 bytes becomes SHA-384, while
// SHA3-256 already covers a q of 32 bytes and stays. For a q of 80 bytes none of them is long
// enough, and the request comes back unchanged.
TEST(KeyMaterial, DsaAdjustHashRaisesShortHashes)
{
    struct Case {
        std::size_t    qbytes;
        pgp_hash_alg_t asked;
        pgp_hash_alg_t given;
    };
    const Case cases[] = {
      {20, PGP_HASH_SHA1, PGP_HASH_SHA1},       {20, PGP_HASH_MD5, PGP_HASH_SHA1},
      {28, PGP_HASH_SHA1, PGP_HASH_SHA224},     {32, PGP_HASH_SHA1, PGP_HASH_SHA256},
      {32, PGP_HASH_SHA224, PGP_HASH_SHA256},   {32, PGP_HASH_SHA512, PGP_HASH_SHA512},
      {32, PGP_HASH_SHA3_256, PGP_HASH_SHA3_256}, {48, PGP_HASH_SHA256, PGP_HASH_SHA384},
      {64, PGP_HASH_SHA384, PGP_HASH_SHA512},   {12, PGP_HASH_MD5, PGP_HASH_MD5},
      {80, PGP_HASH_SHA1, PGP_HASH_SHA1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("q bytes " + std::to_string(c.qbytes) + ", hash " + std::to_string(c.asked));
        pgp::dsa::Key key;
        // 0xC3 has its top bit set, so q has exactly eight bits per byte and the row's byte count
        // is its true size.
        key.q = mpi_of(bytes(c.qbytes, 0xC3));
        auto mat = pgp::KeyMaterial::create(key);
        EXPECT_EQ(mat->adjust_hash(c.asked), c.given);
    }
    // Leading zero bits of q do not count: 00 followed by 32 bytes is still a 256-bit q.
    pgp::dsa::Key key;
    // Counted by stored bytes this q would be 33 times 8, or 264 bits, and SHA-256 would no longer
    // cover it.
    key.q = mpi_of(cat(unhex("00"), bytes(32, 0xC3)));
    EXPECT_EQ(pgp::KeyMaterial::create(key)->adjust_hash(PGP_HASH_SHA1), PGP_HASH_SHA256);
    // RSA and ElGamal never change the request.
    EXPECT_EQ(make_rsa()->adjust_hash(PGP_HASH_MD5), PGP_HASH_MD5);
    EXPECT_EQ(make_eg()->adjust_hash(PGP_HASH_SHA1), PGP_HASH_SHA1);
    EXPECT_TRUE(make_rsa()->sig_hash_allowed(PGP_HASH_MD5));
}

// Keys generated once for the operation tests.
class KeyMaterialGenerated : public testing::Test {
  protected:
    // Runs once for the suite, since generating keys is slow. The context comes first because each
    // generate call draws on it. An ASSERT that fails returns at once and leaves the remaining
    // pointers null, which the deletes in TearDownTestSuite accept.
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        pgp::RSAKeyParams rparams;
        rparams.set_bits(1024);
        // release gives up the unique_ptr, so from here on TearDownTestSuite owns the material and
        // has to delete it.
        rsa_ = pgp::KeyMaterial::create(PGP_PKA_RSA).release();
        ASSERT_TRUE(rsa_->generate(*ctx_, rparams));

        pgp::DSAKeyParams dparams;
        dparams.set_bits(1024);
        dparams.set_qbits(160);
        dsa_ = pgp::KeyMaterial::create(PGP_PKA_DSA).release();
        ASSERT_TRUE(dsa_->generate(*ctx_, dparams));

        pgp::EGKeyParams eparams;
        eparams.set_bits(1024);
        eg_ = pgp::KeyMaterial::create(PGP_PKA_ELGAMAL).release();
        ASSERT_TRUE(eg_->generate(*ctx_, eparams));
    }
    static void TearDownTestSuite()
    {
        delete rsa_;
        delete dsa_;
        delete eg_;
        delete ctx_;
    }

    // sign and verify are given a finished digest and not the message, so the tests hash the text
    // themselves with the algorithm named in the signature material.
    static qel::secure_bytes digest(pgp_hash_alg_t alg, const std::string &msg)
    {
        auto hash = qel::Hash::create(alg);
        hash->add(msg.data(), msg.size());
        auto out = hash->finish();
        return qel::secure_bytes(out.begin(), out.end());
    }

    // Gives 19 random bytes from the context's generator. The content has no structure, so a round
    // trip shows that the bytes come back unchanged and nothing about what they mean. It needs
    // ctx_, so it cannot run before SetUpTestSuite.
    static qel::secure_bytes session_key()
    {
        qel::secure_bytes key(1 + 16 + 2);
        ctx_->rng.get(key.data(), key.size());
        return key;
    }

    // Shared by all tests of the suite, whose order should not matter. Treat the three materials
    // as read-only: clone them or rebuild from their values before changing anything.
    static qel::SecurityContext *ctx_;
    static pgp::KeyMaterial *    rsa_;
    static pgp::KeyMaterial *    dsa_;
    static pgp::KeyMaterial *    eg_;
};

qel::SecurityContext *KeyMaterialGenerated::ctx_ = nullptr;
pgp::KeyMaterial *    KeyMaterialGenerated::rsa_ = nullptr;
pgp::KeyMaterial *    KeyMaterialGenerated::dsa_ = nullptr;
pgp::KeyMaterial *    KeyMaterialGenerated::eg_ = nullptr;

// valid() is already true before any validate call, so generate leaves its result marked as
// checked. The check is then repeated on a clone with reset, which leaves the shared key's cached
// result alone.
TEST_F(KeyMaterialGenerated, GenerationGivesValidSecretMaterial)
{
    struct Case {
        const char *      name;
        pgp::KeyMaterial *mat;
        std::size_t       bits;
    };
    const Case cases[] = {{"rsa", rsa_, 1024}, {"dsa", dsa_, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.mat->secret());
        EXPECT_TRUE(c.mat->valid());
        EXPECT_EQ(c.mat->bits(), c.bits);
        auto copy = c.mat->clone();
        copy->validate(*ctx_, true);
        EXPECT_TRUE(copy->valid());
    }
    EXPECT_TRUE(eg_->secret());
    EXPECT_TRUE(eg_->valid());
    // ElGamal is judged by a range because bits() counts the bytes of y, and y may happen to start
    // with zero bytes that are not stored. The lower bound of 1000 bits is 125 bytes, which allows
    // for three missing out of 128.
    EXPECT_LE(eg_->bits(), 1024u);
    EXPECT_GE(eg_->bits(), 1000u);
    EXPECT_EQ(dynamic_cast<pgp::DSAKeyMaterial &>(*dsa_).qbits(), 160u);
    auto copy = eg_->clone();
    copy->validate(*ctx_, true);
    EXPECT_TRUE(copy->valid());
}

// Besides the round trip, a changed message, a changed hash label and a key stripped of its
// secrets are tried against the same signature.
TEST_F(KeyMaterialGenerated, RsaSignsAndVerifies)
{
    for (auto halg : {PGP_HASH_SHA256, PGP_HASH_SHA512, PGP_HASH_SHA1}) {
        SCOPED_TRACE("hash " + std::to_string(halg));
        auto               hash = digest(halg, "signed text");
        pgp::RSASigMaterial sig(halg);
        ASSERT_EQ(rsa_->sign(*ctx_, sig, hash), QEL_SUCCESS);
        // The modulus has 1024 bits, and 1024 / 8 gives 128 bytes.
        EXPECT_EQ(sig.sig.s.size(), 128u);
        EXPECT_EQ(rsa_->verify(*ctx_, sig, hash), QEL_SUCCESS);

        auto other = digest(halg, "signed text.");
        EXPECT_NE(rsa_->verify(*ctx_, sig, other), QEL_SUCCESS);
        // The hash algorithm is part of what was signed.
        pgp::RSASigMaterial relabelled(halg == PGP_HASH_SHA1 ? PGP_HASH_SHA256 : PGP_HASH_SHA1);
        relabelled.sig = sig.sig;
        EXPECT_NE(rsa_->verify(*ctx_, relabelled, hash), QEL_SUCCESS);
        // A public-only copy verifies as well.
        auto pub = rsa_->clone();
        pub->clear_secret();
        EXPECT_EQ(pub->verify(*ctx_, sig, hash), QEL_SUCCESS);
    }
    auto                hash = digest(PGP_HASH_SHA256, "x");
    pgp::DSASigMaterial wrong(PGP_HASH_SHA256);
    LogCapture          log;
    // A signature material of another family is refused by an error code alone: no exception, and
    // nothing in the log.
    EXPECT_EQ(rsa_->sign(*ctx_, wrong, hash), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(rsa_->verify(*ctx_, wrong, hash), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(log.text(), "");
}

TEST_F(KeyMaterialGenerated, RsaEncryptsAndDecryptsSessionKeys)
{
    for (auto alg : {PGP_PKA_RSA, PGP_PKA_RSA_ENCRYPT_ONLY, PGP_PKA_RSA_SIGN_ONLY}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        auto &              gen = dynamic_cast<pgp::RSAKeyMaterial &>(*rsa_);
        // The generated key carries only the number PGP_PKA_RSA, so its values are put into a new
        // material for each number. gen.rsa() alone would leave the new material without the
        // secret flag, hence the set_secret below. Encryption and decryption work under all three
        // numbers, the sign-only one included.
        auto                mat = pgp::KeyMaterial::create(alg, gen.rsa());
        auto &              r = dynamic_cast<pgp::RSAKeyMaterial &>(*mat);
        r.set_secret(gen.d(), gen.p(), gen.q(), gen.u());
        auto                key = session_key();
        pgp::RSAEncMaterial enc;
        ASSERT_EQ(mat->encrypt(*ctx_, enc, key), QEL_SUCCESS);
        EXPECT_FALSE(enc.enc.m.size() == 0);
        qel::secure_bytes out;
        ASSERT_EQ(mat->decrypt(*ctx_, out, enc), QEL_SUCCESS);
        EXPECT_EQ(out, key);

        pgp::RSAEncMaterial damaged;
        damaged.enc = enc.enc;
        damaged.enc.m[5] ^= 0x20;
        qel::secure_bytes bad;
        EXPECT_NE(mat->decrypt(*ctx_, bad, damaged), QEL_SUCCESS);
    }
    pgp::EGEncMaterial wrong;
    qel::secure_bytes  out;
    LogCapture         log;
    EXPECT_EQ(rsa_->encrypt(*ctx_, wrong, session_key()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(rsa_->decrypt(*ctx_, out, wrong), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(log.text(), "");
}

// The signature is genuine and all materials here share one modulus, so the arithmetic would
// accept it, as the sign-only material at the end shows. The refusal rests on the algorithm number
// alone.
TEST_F(KeyMaterialGenerated, RsaEncryptOnlyKeysNeverVerify)
{
    auto                hash = digest(PGP_HASH_SHA256, "signed text");
    pgp::RSASigMaterial sig(PGP_HASH_SHA256);
    ASSERT_EQ(rsa_->sign(*ctx_, sig, hash), QEL_SUCCESS);
    auto &gen = dynamic_cast<pgp::RSAKeyMaterial &>(*rsa_);
    auto  encrypt_only = pgp::KeyMaterial::create(PGP_PKA_RSA_ENCRYPT_ONLY, gen.rsa());
    {
        LogCapture log;
        EXPECT_EQ(encrypt_only->verify(*ctx_, sig, hash), QEL_ERROR_INVALID_SIGNATURE);
        EXPECT_NE(log.text().find("RSA encrypt-only signature considered as invalid."),
                  std::string::npos);
    }
    {
        // Refused before the material is looked at.
        pgp::DSASigMaterial wrong(PGP_HASH_SHA256);
        LogCapture          log;
        // The ordinary RSA key answers the same DSA material with QEL_ERROR_BAD_PARAMETERS.
        // Getting QEL_ERROR_INVALID_SIGNATURE instead shows that the algorithm number is tested
        // first.
        EXPECT_EQ(encrypt_only->verify(*ctx_, wrong, hash), QEL_ERROR_INVALID_SIGNATURE);
    }
    auto sign_only = pgp::KeyMaterial::create(PGP_PKA_RSA_SIGN_ONLY, gen.rsa());
    EXPECT_EQ(sign_only->verify(*ctx_, sig, hash), QEL_SUCCESS);
}

// q has 160 bits, or 20 bytes, so a SHA-1 digest fits exactly and a SHA-256 digest of 32 bytes is
// longer than q. DSA uses only the leftmost bits of such a digest, and signing and verifying have
// to shorten it in the same way.
TEST_F(KeyMaterialGenerated, DsaSignsAndVerifies)
{
    for (auto halg : {PGP_HASH_SHA1, PGP_HASH_SHA256}) {
        SCOPED_TRACE("hash " + std::to_string(halg));
        auto                hash = digest(halg, "dsa signed text");
        pgp::DSASigMaterial sig(halg);
        ASSERT_EQ(dsa_->sign(*ctx_, sig, hash), QEL_SUCCESS);
        EXPECT_EQ(dsa_->verify(*ctx_, sig, hash), QEL_SUCCESS);
        auto other = digest(halg, "dsa signed text!");
        EXPECT_NE(dsa_->verify(*ctx_, sig, other), QEL_SUCCESS);
        pgp::DSASigMaterial damaged(halg);
        damaged.sig = sig.sig;
        damaged.sig.s[3] ^= 0x04;
        EXPECT_NE(dsa_->verify(*ctx_, damaged, hash), QEL_SUCCESS);
    }
    auto                hash = digest(PGP_HASH_SHA1, "x");
    pgp::RSASigMaterial wrong(PGP_HASH_SHA1);
    LogCapture          log;
    EXPECT_EQ(dsa_->sign(*ctx_, wrong, hash), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(dsa_->verify(*ctx_, wrong, hash), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(log.text(), "");
    pgp::RSAEncMaterial enc;
    qel::secure_bytes   out;
    // DSA has no encryption at all, so the answer is QEL_ERROR_NOT_SUPPORTED and not the
    // QEL_ERROR_BAD_PARAMETERS that a mismatched signature material gets above.
    EXPECT_EQ(dsa_->encrypt(*ctx_, enc, session_key()), QEL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(dsa_->decrypt(*ctx_, out, enc), QEL_ERROR_NOT_SUPPORTED);
}

TEST_F(KeyMaterialGenerated, ElgamalEncryptsButNeverSigns)
{
    for (auto alg : {PGP_PKA_ELGAMAL, PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        auto &gen = dynamic_cast<pgp::EGKeyMaterial &>(*eg_);
        auto  mat = pgp::KeyMaterial::create(alg, gen.eg());
        dynamic_cast<pgp::EGKeyMaterial &>(*mat).set_secret(gen.x());
        auto               key = session_key();
        pgp::EGEncMaterial enc;
        ASSERT_EQ(mat->encrypt(*ctx_, enc, key), QEL_SUCCESS);
        qel::secure_bytes out;
        ASSERT_EQ(mat->decrypt(*ctx_, out, enc), QEL_SUCCESS);
        EXPECT_EQ(out, key);
        pgp::EGEncMaterial damaged;
        damaged.enc = enc.enc;
        damaged.enc.m[7] ^= 0x10;
        qel::secure_bytes bad;
        EXPECT_NE(mat->decrypt(*ctx_, bad, damaged), QEL_SUCCESS);
    }
    auto               hash = digest(PGP_HASH_SHA256, "x");
    pgp::EGSigMaterial sig(PGP_HASH_SHA256);
    sig.sig.r = mpi_of(unhex("01"));
    sig.sig.s = mpi_of(unhex("01"));
    {
        LogCapture log;
        EXPECT_EQ(eg_->verify(*ctx_, sig, hash), QEL_ERROR_INVALID_SIGNATURE);
        EXPECT_NE(log.text().find("ElGamal signatures are considered as invalid."), std::string::npos);
    }
    // Signing and verifying answer differently: sign says the operation is not supported, while
    // verify reports an invalid signature and logs why. Code that meets an ElGamal signature thus
    // sees a bad signature and not a missing feature.
    EXPECT_EQ(eg_->sign(*ctx_, sig, hash), QEL_ERROR_NOT_SUPPORTED);
    pgp::RSAEncMaterial wrong;
    qel::secure_bytes   out;
    EXPECT_EQ(eg_->encrypt(*ctx_, wrong, session_key()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(eg_->decrypt(*ctx_, out, wrong), QEL_ERROR_BAD_PARAMETERS);
}

// One mutation of a generated key per row: validate must follow it.
TEST_F(KeyMaterialGenerated, ValidateAcceptsGoodAndRefusesBrokenMaterial)
{
    auto &rgen = dynamic_cast<pgp::RSAKeyMaterial &>(*rsa_);
    auto &dgen = dynamic_cast<pgp::DSAKeyMaterial &>(*dsa_);
    auto &egen = dynamic_cast<pgp::EGKeyMaterial &>(*eg_);

    // Copies the generated key, applies one change to the copy and builds a new material from it,
    // so the shared key stays intact. The secret argument decides whether set_secret is called,
    // and with it whether the private values take part in the check. The DSA and ElGamal helpers
    // below work the same way.
    auto rsa_with = [&](auto change, bool secret) {
        pgp::rsa::Key key = rgen.rsa();
        change(key);
        auto mat = pgp::KeyMaterial::create(PGP_PKA_RSA, key);
        if (secret) {
            dynamic_cast<pgp::RSAKeyMaterial &>(*mat).set_secret(key.d, key.p, key.q, key.u);
        }
        return mat;
    };
    auto dsa_with = [&](auto change, bool secret) {
        pgp::dsa::Key key = dgen.dsa();
        change(key);
        auto mat = pgp::KeyMaterial::create(key);
        if (secret) {
            dynamic_cast<pgp::DSAKeyMaterial &>(*mat).set_secret(key.x);
        }
        return mat;
    };
    auto eg_with = [&](auto change, bool secret) {
        pgp::eg::Key key = egen.eg();
        change(key);
        auto mat = pgp::KeyMaterial::create(PGP_PKA_ELGAMAL, key);
        if (secret) {
            dynamic_cast<pgp::EGKeyMaterial &>(*mat).set_secret(key.x);
        }
        return mat;
    };
    auto same_rsa = [](pgp::rsa::Key &) {};
    auto same_dsa = [](pgp::dsa::Key &) {};
    auto same_eg = [](pgp::eg::Key &) {};
    // Flipping bit 1 changes the number but keeps its lowest bit, so an odd value stays odd: 07
    // becomes 05. A changed prime is therefore not refused merely for being even. The value must
    // not be empty, since the index is size minus one.
    auto flip_last = [](pgp::mpi &v) { v[v.size() - 1] ^= 0x02; };

    struct Case {
        const char *                      name;
        std::unique_ptr<pgp::KeyMaterial> mat;
        bool                              valid;
    };
    // Clears the lowest bit. n is a product of two odd primes and so always odd, which means that
    // this changes every generated key, for example a last byte of C5 to C4.
    auto even_n = [](pgp::rsa::Key &k) { k.n[k.n.size() - 1] &= 0xFE; };
    auto e_of_1 = [](pgp::rsa::Key &k) { k.e = mpi_of({0x01}); };
    auto bad_p = [&](pgp::rsa::Key &k) { flip_last(k.p); };
    // Every power of 1 is 1, so a generator of 1 would give the same y for each x. The ElGamal row
    // with a g of 1 rests on the same fact.
    auto dsa_g_1 = [](pgp::dsa::Key &k) { k.g = mpi_of({0x01}); };
    auto dsa_y = [&](pgp::dsa::Key &k) { flip_last(k.y); };
    auto dsa_x = [&](pgp::dsa::Key &k) { flip_last(k.x); };
    auto eg_y_1 = [](pgp::eg::Key &k) { k.y = mpi_of({0x01}); };
    auto eg_g_1 = [](pgp::eg::Key &k) { k.g = mpi_of({0x01}); };
    auto eg_x = [&](pgp::eg::Key &k) { flip_last(k.x); };

    // Each row owns its material through a unique_ptr and cannot be copied, which filling the
    // vector from a braced list would require, so the rows are moved in one at a time.
    std::vector<Case> cases;
    cases.push_back({"rsa public", rsa_with(same_rsa, false), true});
    cases.push_back({"rsa secret", rsa_with(same_rsa, true), true});
    cases.push_back({"rsa even n", rsa_with(even_n, false), false});
    cases.push_back({"rsa e of 1", rsa_with(e_of_1, false), false});
    cases.push_back({"rsa p not a factor", rsa_with(bad_p, true), false});
    // The same broken prime is not looked at without the secret check.
    cases.push_back({"rsa p ignored when public", rsa_with(bad_p, false), true});
    cases.push_back({"dsa public", dsa_with(same_dsa, false), true});
    cases.push_back({"dsa secret", dsa_with(same_dsa, true), true});
    cases.push_back({"dsa g of 1", dsa_with(dsa_g_1, false), false});
    // No secret is set in this row, so the refusal cannot come from comparing y with g raised to
    // x. The public check has to notice the change by itself.
    cases.push_back({"dsa y changed", dsa_with(dsa_y, false), false});
    // Here all public values are good and only x is wrong, so the fault shows only when g raised
    // to x is compared with y. That is why this row sets the secret.
    cases.push_back({"dsa x not for y", dsa_with(dsa_x, true), false});
    cases.push_back({"eg public", eg_with(same_eg, false), true});
    cases.push_back({"eg secret", eg_with(same_eg, true), true});
    cases.push_back({"eg y of 1", eg_with(eg_y_1, false), false});
    cases.push_back({"eg g of 1", eg_with(eg_g_1, false), false});
    cases.push_back({"eg x not for y", eg_with(eg_x, true), false});

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        c.mat->validate(*ctx_, true);
        EXPECT_TRUE(c.mat->validity().validated);
        EXPECT_EQ(c.mat->valid(), c.valid);
    }
}

// Apart from the last case, a refusal means that generate returns false and logs a reason. Where
// the tests look at the material afterwards, it is neither secret nor valid.
TEST_F(KeyMaterialGenerated, GenerationRefusesWhatItCannotMake)
{
    pgp::RSAKeyParams rparams;
    rparams.set_bits(1024);
    // The same 1024-bit parameters work in the fixture under PGP_PKA_RSA, so the number alone
    // causes the refusal. Materials with these two numbers can be built and used but not
    // generated.
    for (auto alg : {PGP_PKA_RSA_ENCRYPT_ONLY, PGP_PKA_RSA_SIGN_ONLY}) {
        auto       mat = pgp::KeyMaterial::create(alg);
        LogCapture log;
        EXPECT_FALSE(mat->generate(*ctx_, rparams));
        EXPECT_NE(log.text().find("Unsupported algorithm for key generation: " + std::to_string(alg)),
                  std::string::npos);
        EXPECT_FALSE(mat->secret());
        EXPECT_FALSE(mat->valid());
    }
    {
        pgp::RSAKeyParams small;
        small.set_bits(512);
        auto       mat = pgp::KeyMaterial::create(PGP_PKA_RSA);
        LogCapture log;
        EXPECT_FALSE(mat->generate(*ctx_, small));
        EXPECT_NE(log.text().find("failed to generate RSA key"), std::string::npos);
        EXPECT_FALSE(mat->secret());
    }
    {
        // These are the parameters that the fixture uses successfully with PGP_PKA_ELGAMAL; only
        // the algorithm number, 20, differs.
        pgp::EGKeyParams eparams;
        eparams.set_bits(1024);
        auto       mat = pgp::KeyMaterial::create(PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN);
        LogCapture log;
        EXPECT_FALSE(mat->generate(*ctx_, eparams));
        EXPECT_NE(log.text().find("Unsupported algorithm for key generation: 20"), std::string::npos);
    }
    {
        pgp::EGKeyParams big;
        big.set_bits(16400);
        auto       mat = pgp::KeyMaterial::create(PGP_PKA_ELGAMAL);
        LogCapture log;
        EXPECT_FALSE(mat->generate(*ctx_, big));
        EXPECT_NE(log.text().find("failed to generate ElGamal key"), std::string::npos);
    }
    {
        pgp::DSAKeyParams bad;
        // The size of q is an ordinary one. It is the 4096-bit p that falls outside the DSA sizes,
        // which end at 3072.
        bad.set_bits(4096);
        bad.set_qbits(256);
        auto       mat = pgp::KeyMaterial::create(PGP_PKA_DSA);
        LogCapture log;
        EXPECT_FALSE(mat->generate(*ctx_, bad));
        EXPECT_NE(log.text().find("failed to generate DSA key"), std::string::npos);
    }
    auto dsa = pgp::KeyMaterial::create(PGP_PKA_DSA);
    // generate casts the parameters to the type of its own family, and a mismatch leaves it as
    // std::bad_cast instead of a false result. The caller has to pair the material with matching
    // parameters, as a check of the return value will not catch this.
    EXPECT_THROW(dsa->generate(*ctx_, rparams), std::bad_cast);
}

} // namespace
