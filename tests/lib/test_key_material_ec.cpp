// Key material of the elliptic-curve families and of ML-KEM-768 + X25519: wire forms, curve
// checks, grips (and their failures), generation and the operations per curve.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "lib/crypto/ec_curves.h"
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

// Opens the grip feed of any elliptic-curve material for inspection.
class GripProbe : public pgp::ECDSAKeyMaterial {
  public:
    // Curves other than the ECDSA ones go through this class too: the tests pass PGP_PKA_ECDSA
    // even with a 25519 key, because the expected feed depends on the curve and point in the key.
    // The using-declaration republishes grip_update so a test can call it with its own hash.
    GripProbe(pgp_pubkey_alg_t alg, const pgp::ec::Key &key) : pgp::ECDSAKeyMaterial(alg, key) {}
    using pgp::ECKeyMaterial::grip_update;
};

// One decoded form: its one-letter name and raw value. An empty value is legal, as for the a of
// secp256k1, whose expected length is 0.
struct Atom {
    char  name;
    bytes value;
};

// Splits a feed of "(1:<c><len>:<bytes>)" forms; fails the test on anything else.
std::vector<Atom>
split_sexp(const bytes &fed)
{
    // ADD_FAILURE records the failure without stopping the test, so on malformed input the forms
    // read so far are returned. The callers then stop at their ASSERT on six atoms.
    std::vector<Atom> out;
    std::size_t       pos = 0;
    while (pos < fed.size()) {
        // The size test comes first so that fed[pos + 3] below can be read: the form needs four
        // bytes for "(1:c" and at least one more.
        if (fed.size() - pos < 5 || fed[pos] != '(' || fed[pos + 1] != '1' || fed[pos + 2] != ':') {
            ADD_FAILURE() << "not a named form at " << pos;
            return out;
        }
        char        name = static_cast<char>(fed[pos + 3]);
        std::size_t len = 0;
        // Traced on "(1:a3:xyz)": the name is at offset 3, pos moves to 4, the digit gives len 3
        // and leaves pos on the colon at 5. The value is bytes 6 to 8, the closing bracket sits at
        // pos + 1 + len = 9, and pos += 5 lands on 10, the start of the next form.
        pos += 4;
        while (pos < fed.size() && fed[pos] >= '0' && fed[pos] <= '9') {
            len = len * 10 + (fed[pos++] - '0');
        }
        // After the colon there must be room for len value bytes plus the closing bracket. This is
        // tested before fed[pos + 1 + len] is read, so a length larger than the feed ends in a
        // failure and not in a read past the end.
        if (pos >= fed.size() || fed[pos] != ':' || fed.size() - pos - 1 < len + 1 ||
            fed[pos + 1 + len] != ')') {
            ADD_FAILURE() << "bad length or end at " << pos;
            return out;
        }
        out.push_back({name, bytes(fed.begin() + pos + 1, fed.begin() + pos + 1 + len)});
        pos += len + 2;
    }
    return out;
}

// Returns an encoded point for a curve. The two 25519 curves get a fixed 33-byte filler, 0x40 and
// 32 bytes of 0x5A, which is enough where the point is merely hashed; the others get a freshly
// generated point. The curve must be one that generation supports, so SM2 P-256 cannot be passed.
bytes
point_of(pgp_curve_t curve, qel::SecurityContext &ctx)
{
    pgp::ec::Key key;
    if (curve == PGP_CURVE_ED25519 || curve == PGP_CURVE_25519) {
        key.p = mpi_of(cat(unhex("40"), bytes(32, 0x5A)));
        return bytes_of(key.p);
    }
    EXPECT_EQ(key.generate(ctx.rng, PGP_PKA_ECDSA, curve), QEL_SUCCESS);
    return bytes_of(key.p);
}

// For one key per table row, records what grip_update hands to the hash, splits it into named
// forms and compares order, lengths and point. The recorded bytes are then hashed separately to
// confirm the grip itself.
TEST(KeyMaterialEc, GripFeedsCurveParametersThenThePoint)
{
    qel::SecurityContext ctx;
    // Expected value lengths in bytes, in the order of the feed. An uncompressed point counts its
    // prefix, so P-256 has 1 + 32 + 32 = 65 and P-521 has 1 + 66 + 66 = 133. A 25519 q is 33 - 1 =
    // 32 once its prefix is gone, while the base point g keeps 65.
    struct Case {
        pgp_curve_t curve;
        std::size_t p, a, b, g, n, q;
        bool        strip_prefix;
    };
    // Leading zero bytes of p, a, b and n are dropped (P-521 b, secp256k1 a), those of the
    // base point coordinates are not (P-521 gx); 25519 points lose their 0x40 prefix.
    const Case cases[] = {
      {PGP_CURVE_NIST_P_256, 32, 32, 32, 65, 32, 65, false},
      {PGP_CURVE_NIST_P_384, 48, 48, 48, 97, 48, 97, false},
      {PGP_CURVE_NIST_P_521, 66, 66, 65, 133, 66, 133, false},
      {PGP_CURVE_ED25519, 32, 1, 32, 65, 32, 32, true},
      {PGP_CURVE_25519, 32, 3, 1, 65, 32, 32, true},
      {PGP_CURVE_BP256, 32, 32, 32, 65, 32, 65, false},
      {PGP_CURVE_P256K1, 32, 0, 1, 65, 32, 65, false},
      {PGP_CURVE_SM2_P_256, 32, 32, 32, 65, 32, 65, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("curve " + std::to_string(c.curve));
        pgp::ec::Key key;
        key.curve = c.curve;
        // Key generation refuses SM2 P-256, so a P-256 point of the same 65 bytes is used. The
        // grip takes the point as given and does not test whether it lies on the curve.
        key.p = mpi_of(c.curve == PGP_CURVE_SM2_P_256 ? point_of(PGP_CURVE_NIST_P_256, ctx)
                                                      : point_of(c.curve, ctx));
        GripProbe     probe(PGP_PKA_ECDSA, key);
        RecordingHash hash;
        probe.grip_update(hash);
        auto atoms = split_sexp(hash.fed);
        // This has to be an ASSERT: the loop and the checks after it index six atoms, which would
        // run past the end of a shorter vector.
        ASSERT_EQ(atoms.size(), 6u);
        const char *names = "pabgnq";
        const std::size_t lens[] = {c.p, c.a, c.b, c.g, c.n, c.q};
        for (std::size_t i = 0; i < 6; i++) {
            EXPECT_EQ(atoms[i].name, names[i]);
            EXPECT_EQ(atoms[i].value.size(), lens[i]) << "atom " << names[i];
        }
        // The base point is fed in uncompressed form on every curve of the table, including the
        // 25519 ones, whose own key points are not.
        EXPECT_EQ(atoms[3].value[0], 0x04);
        bytes point = bytes_of(key.p);
        // Exactly one byte is removed for 25519, the 0x40 prefix; other points are fed whole, with
        // their 0x04.
        EXPECT_EQ(atoms[5].value, c.strip_prefix ? bytes(point.begin() + 1, point.end()) : point);
        // The grip is the SHA-1 of exactly this feed.
        EXPECT_EQ(grip_of(probe), sha1(hash.fed));
    }
}

// GnuPG takes a 25519 point as an opaque string: a point whose first bytes are zero (about one
// key in 256) keeps them in the grip, or its grip and key-file name differ from GnuPG's.
TEST(KeyMaterialEc, Grip25519KeepsLeadingZeroBytesOfThePoint)
{
    // The point is 0x40, two zero bytes and 30 bytes of 0x5A. The fed q must be 32 bytes starting
    // with 00 00; treating it as a number and trimming zeros would leave 30.
    for (pgp_curve_t curve : {PGP_CURVE_ED25519, PGP_CURVE_25519}) {
        SCOPED_TRACE("curve " + std::to_string(curve));
        pgp::ec::Key key;
        key.curve = curve;
        bytes point = cat(unhex("40 00 00"), bytes(30, 0x5A));
        key.p = mpi_of(point);
        GripProbe     probe(PGP_PKA_ECDSA, key);
        RecordingHash hash;
        probe.grip_update(hash);
        auto atoms = split_sexp(hash.fed);
        ASSERT_EQ(atoms.size(), 6u);
        EXPECT_EQ(atoms[5].name, 'q');
        EXPECT_EQ(atoms[5].value, bytes(point.begin() + 1, point.end()));
    }
}

// Covers both grip overloads on keys whose point or curve has no grip form, then repeats the
// one-byte point case through the packet parser, placed between two good keys.
TEST(KeyMaterialEc, GripFailsForKeysWithoutAGripForm)
{
    // Such keys come from crafted packets: the grip says so instead of throwing, so that a key
    // store can carry on with the other keys.
    struct Case {
        const char *     name;
        pgp_pubkey_alg_t alg;
        pgp_curve_t      curve;
        bytes            point;
        const char *     log;
    };
    const Case cases[] = {
      {"eddsa point of one byte", PGP_PKA_EDDSA, PGP_CURVE_ED25519, unhex("40"), "wrong 25519 p"},
      {"ecdh point of one byte", PGP_PKA_ECDH, PGP_CURVE_25519, unhex("40"), "wrong 25519 p"},
      {"eddsa empty point", PGP_PKA_EDDSA, PGP_CURVE_ED25519, bytes(), "wrong 25519 p"},
      {"no curve", PGP_PKA_ECDSA, PGP_CURVE_UNKNOWN, unhex("04 01 02"), "unknown curve 0"},
      {"curve past the table", PGP_PKA_ECDSA, PGP_CURVE_MAX, unhex("04 01 02"), "unknown curve 11"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::ec::Key key;
        key.curve = c.curve;
        key.p = mpi_of(c.point);
        // Creating from a typed key skips packet parsing, which is how a curve identifier outside
        // the table and an empty point can reach grip at all.
        auto         mat = pgp::KeyMaterial::create(c.alg, key);
        pgp::KeyGrip grip;
        // The output is filled with a non-zero pattern first, so the zero grip expected below
        // proves that a failing call clears it and does not leave old contents behind.
        grip.fill(0xEE);
        LogCapture log;
        EXPECT_FALSE(mat->grip(grip));
        EXPECT_EQ(grip, pgp::KeyGrip{});
        EXPECT_NE(log.text().find(c.log), std::string::npos);
        // This overload has no status to return, so an all-zero grip is how its caller sees the
        // failure.
        pgp::KeyGrip again{};
        EXPECT_NO_THROW(again = mat->grip());
        EXPECT_EQ(again, pgp::KeyGrip{});
    }

    // The one-byte EdDSA point as it arrives in a packet: it parses, and among other keys only
    // its own grip fails.
    pgp_packet_body_t crafted(PGP_PKT_PUBLIC_KEY);
    // The body is the curve OID followed by an MPI. In 00 07 40 the bit count is 7, as the top set
    // bit of 0x40 is bit 6, so the MPI is well formed with one value byte and parsing has no
    // reason to stop.
    crafted.add(PGP_CURVE_ED25519);
    crafted.add(unhex("00 07 40"));
    pgp_packet_body_t good(PGP_PKT_PUBLIC_KEY);
    good.add(PGP_CURVE_ED25519);
    good.add(mpi_of(cat(unhex("40"), bytes(32, 0x21))));
    std::vector<bytes> bodies = {body_bytes(good), body_bytes(crafted), body_bytes(good)};
    std::vector<bool>  ok;
    // The crafted body sits in the middle, so the third result shows that a failed grip leaves
    // nothing behind that affects the next key.
    for (const auto &b : bodies) {
        auto              mat = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
        pgp_packet_body_t in(b);
        ASSERT_TRUE(mat->parse(in));
        pgp::KeyGrip grip{};
        LogCapture   log;
        ok.push_back(mat->grip(grip));
    }
    EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
}

// Checks the bytes that follow the point in an ECDH public key: a size byte of 3, a reserved byte
// of 1, then hash and key-wrap identifiers. Size and reserved byte must match exactly, while the
// two identifiers are stored as read.
TEST(KeyMaterialEc, EcdhKdfBlockIsChecked)
{
    bytes point = cat(unhex("40"), bytes(32, 0x33));
    pgp_packet_body_t head(PGP_PKT_PUBLIC_KEY);
    head.add(PGP_CURVE_25519);
    head.add(mpi_of(point));
    // Curve and point are the same in all cases, so a parse result can depend on nothing but the
    // KDF bytes appended to this prefix.
    bytes prefix = body_bytes(head);

    struct Case {
        const char *   name;
        bytes          kdf;
        bool           ok;
        pgp_hash_alg_t hash;
        pgp_symm_alg_t wrap;
    };
    // The size byte counts what comes after it: in 03 01 08 07 those are the reserved byte, hash 8
    // and cipher 7. The second row has both identifiers at 0 and still parses, so a caller that
    // needs a usable algorithm has to test for it later.
    const Case cases[] = {
      {"sha256 aes128", unhex("03 01 08 07"), true, PGP_HASH_SHA256, PGP_SA_AES_128},
      {"values not checked", unhex("03 01 00 00"), true, PGP_HASH_UNKNOWN, PGP_SA_PLAINTEXT},
      {"size byte 4", unhex("04 01 08 07"), false, {}, {}},
      {"size byte 2", unhex("02 01 08 07"), false, {}, {}},
      {"reserved byte 2", unhex("03 02 08 07"), false, {}, {}},
      {"no wrap byte", unhex("03 01 08"), false, {}, {}},
      {"no hash byte", unhex("03 01"), false, {}, {}},
      {"size only", unhex("03"), false, {}, {}},
      {"nothing", bytes(), false, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes             wire = cat(prefix, c.kdf);
        auto              mat = pgp::KeyMaterial::create(PGP_PKA_ECDH);
        pgp_packet_body_t in(wire);
        LogCapture        log;
        ASSERT_EQ(mat->parse(in), c.ok);
        // Checked before the early continue, so it covers the rejected blocks as well: a bad KDF
        // block fails the parse without writing to the log.
        EXPECT_EQ(log.text(), "");
        if (!c.ok) {
            continue;
        }
        // The KDF getters belong to the ECDH class, hence the cast. A reference cast throws
        // std::bad_cast if create returned another class, so a wrong type cannot go on as a null
        // pointer.
        auto &ecdh = dynamic_cast<pgp::ECDHKeyMaterial &>(*mat);
        EXPECT_EQ(ecdh.kdf_hash_alg(), c.hash);
        EXPECT_EQ(ecdh.key_wrap_alg(), c.wrap);
        EXPECT_EQ(ecdh.curve(), PGP_CURVE_25519);
        EXPECT_EQ(bytes_of(ecdh.p()), point);
        EXPECT_EQ(public_body(*mat), wire);
        // Curve25519 counts 255 bits, although its key takes 32 bytes.
        EXPECT_EQ(mat->clone()->bits(), 255u);
        // The clone is held in a variable of its own because copy refers into it; casting the
        // temporary directly would leave a dangling reference on the next line.
        auto  cloned = mat->clone();
        auto &copy = dynamic_cast<pgp::ECDHKeyMaterial &>(*cloned);
        EXPECT_EQ(copy.kdf_hash_alg(), c.hash);
        EXPECT_EQ(copy.key_wrap_alg(), c.wrap);
    }
}

// Runs one P-384 body through the ECDSA, EdDSA and SM2 classes. Parsing does not tie the algorithm
// to a curve, so even EdDSA reads a P-384 key here. Secret parsing, its failure and the
// independence of clones follow on the same object.
TEST(KeyMaterialEc, PublicAndSecretPartsParse)
{
    qel::SecurityContext ctx;
    bytes                point = point_of(PGP_CURVE_NIST_P_384, ctx);
    pgp_packet_body_t    head(PGP_PKT_PUBLIC_KEY);
    head.add(PGP_CURVE_NIST_P_384);
    head.add(mpi_of(point));
    bytes wire = body_bytes(head);

    for (auto alg : {PGP_PKA_ECDSA, PGP_PKA_EDDSA, PGP_PKA_SM2}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        auto              mat = pgp::KeyMaterial::create(alg);
        pgp_packet_body_t in(wire);
        ASSERT_TRUE(mat->parse(in));
        EXPECT_EQ(in.left(), 0u);
        EXPECT_EQ(mat->curve(), PGP_CURVE_NIST_P_384);
        EXPECT_EQ(mat->bits(), 384u);
        EXPECT_EQ(public_body(*mat), wire);

        // Cuts the body at every length from 0 to one byte short, which lands inside the OID,
        // between the fields, in the MPI bit count and in the point.
        for (std::size_t len = 0; len < wire.size(); len++) {
            auto              cut = pgp::KeyMaterial::create(alg);
            pgp_packet_body_t body(wire.data(), len);
            LogCapture        log;
            EXPECT_FALSE(cut->parse(body)) << "length " << len;
        }

        // An MPI of 0x0F = 15 bits, so two value bytes: 0x7A uses 7 bits and the second byte adds
        // 8.
        bytes             sec = unhex("00 0F 7A 01");
        pgp_packet_body_t sin(sec);
        ASSERT_TRUE(mat->parse_secret(sin));
        EXPECT_TRUE(mat->secret());
        EXPECT_EQ(secret_body(*mat), sec);
        // Three bytes still announce 15 bits but hold one value byte where two are needed. The
        // failed parse must leave the secret read earlier in place, which the two checks after it
        // confirm.
        pgp_packet_body_t short_sec(sec.data(), 3);
        LogCapture        log;
        EXPECT_FALSE(mat->parse_secret(short_sec));
        EXPECT_NE(log.text().find("failed to parse ecc secret key data"), std::string::npos);
        EXPECT_TRUE(mat->secret());
        EXPECT_EQ(secret_body(*mat), sec);

        // The copy is made before the secret is cleared, to show that it owns its secret: clearing
        // the original must not empty the copy.
        auto copy = mat->clone();
        mat->clear_secret();
        EXPECT_FALSE(mat->secret());
        EXPECT_EQ(public_body(*mat), wire);
        EXPECT_TRUE(copy->secret());
        EXPECT_EQ(secret_body(*copy), sec);
    }

    // An OID that is in no table entry fails.
    bytes unknown = unhex("05 2B 81 04 00 99 00 03 05");
    // Apart from the curve the body is well formed: a length byte of 5, five OID bytes, and the
    // MPI 00 03 05, a three-bit value. The failure therefore comes from looking up the curve.
    auto  mat = pgp::KeyMaterial::create(PGP_PKA_ECDSA);
    pgp_packet_body_t in(unknown);
    LogCapture        log;
    EXPECT_FALSE(mat->parse(in));
}

// Each instance of this template is an ordinary function, so its address can be stored in a table
// row; a dynamic_cast written in the loop would need the type fixed at compile time.
template <typename T>
bool
is_a(const pgp::KeyMaterial *mat)
{
    return dynamic_cast<const T *>(mat) != nullptr;
}

// Checks which class create picks for an algorithm and what it takes over from the key. Neither
// curve nor point is tested at that stage: a three-byte point on a 384-bit curve is accepted.
TEST(KeyMaterialEc, CreateFromTypedKey)
{
    pgp::ec::Key key;
    key.curve = PGP_CURVE_BP384;
    key.p = mpi_of(unhex("04 01 02"));
    key.x = mpi_of(unhex("09"));
    struct Case {
        pgp_pubkey_alg_t alg;
        bool (*is)(const pgp::KeyMaterial *);
    };
    const Case cases[] = {
      {PGP_PKA_ECDH, is_a<pgp::ECDHKeyMaterial>},
      {PGP_PKA_ECDSA, is_a<pgp::ECDSAKeyMaterial>},
      {PGP_PKA_EDDSA, is_a<pgp::EDDSAKeyMaterial>},
      {PGP_PKA_SM2, is_a<pgp::SM2KeyMaterial>},
    };
    for (const auto &c : cases) {
        auto mat = pgp::KeyMaterial::create(c.alg, key);
        EXPECT_TRUE(c.is(mat.get()));
        EXPECT_EQ(mat->alg(), c.alg);
        // The key already carries x and the material keeps it, as the read below shows, yet
        // secret() stays false. It is set_secret that marks the secret as present, so code
        // building secret material from a typed key has to call it.
        EXPECT_FALSE(mat->secret());
        EXPECT_FALSE(mat->validity().validated);
        EXPECT_EQ(mat->curve(), PGP_CURVE_BP384);
        auto &ec = dynamic_cast<pgp::ECKeyMaterial &>(*mat);
        EXPECT_EQ(bytes_of(ec.x()), unhex("09"));
        ec.set_secret(mpi_of(unhex("0A")));
        EXPECT_TRUE(ec.secret());
        EXPECT_EQ(bytes_of(ec.x()), unhex("0A"));
    }
    // ML-KEM with X25519 is refused as well: it has a key form of its own and does not take an
    // elliptic-curve key.
    for (auto alg : {PGP_PKA_RSA, PGP_PKA_DSA, PGP_PKA_KYBER768_X25519, PGP_PKA_NOTHING}) {
        try {
            pgp::KeyMaterial::create(alg, key);
            ADD_FAILURE() << "no exception for algorithm " << alg;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "Invalid EC algorithm.");
        }
    }
    // An unknown curve has no bit length to report, and bits() answers 0 without failing.
    key.curve = PGP_CURVE_UNKNOWN;
    EXPECT_EQ(pgp::KeyMaterial::create(PGP_PKA_ECDSA, key)->bits(), 0u);
}

// Builds material with a dummy three-byte point. That is enough for check_curve and adjust_hash,
// whose expected results here vary with the curve and their argument.
std::unique_ptr<pgp::ECKeyMaterial>
ecdsa_on(pgp_curve_t curve)
{
    pgp::ec::Key key;
    key.curve = curve;
    key.p = mpi_of(unhex("04 01 02"));
    return std::make_unique<pgp::ECDSAKeyMaterial>(PGP_PKA_ECDSA, key);
}

// The boundaries fit a minimum of two bytes below the curve size, rounded up to whole bytes: 32 -
// 2 = 30 for P-256, 48 - 2 = 46 for P-384, 66 - 2 = 64 for P-521. That margin lets the 64-byte
// SHA-512 serve P-521. Longer hashes pass, as 64 bytes on P-256 do.
TEST(KeyMaterialEc, CheckCurveWantsHashesNearTheCurveSize)
{
    struct Case {
        pgp_curve_t  curve;
        std::size_t  len;
        qel_result_t res;
        const char * log;
    };
    const Case cases[] = {
      {PGP_CURVE_NIST_P_256, 28, QEL_ERROR_BAD_PARAMETERS, "Message hash too small"},
      {PGP_CURVE_NIST_P_256, 29, QEL_ERROR_BAD_PARAMETERS, "Message hash too small"},
      {PGP_CURVE_NIST_P_256, 30, QEL_SUCCESS, ""},
      {PGP_CURVE_NIST_P_256, 64, QEL_SUCCESS, ""},
      {PGP_CURVE_NIST_P_384, 45, QEL_ERROR_BAD_PARAMETERS, "Message hash too small"},
      {PGP_CURVE_NIST_P_384, 46, QEL_SUCCESS, ""},
      {PGP_CURVE_NIST_P_521, 63, QEL_ERROR_BAD_PARAMETERS, "Message hash too small"},
      {PGP_CURVE_NIST_P_521, 64, QEL_SUCCESS, ""},
      {PGP_CURVE_BP512, 62, QEL_SUCCESS, ""},
      {PGP_CURVE_SM2_P_256, 32, QEL_ERROR_NOT_SUPPORTED, "EC sign: curve SM2 P-256 is not supported."},
      {PGP_CURVE_UNKNOWN, 32, QEL_ERROR_BAD_PARAMETERS, "Unknown curve"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("curve " + std::to_string(c.curve) + ", length " + std::to_string(c.len));
        LogCapture log;
        EXPECT_EQ(ecdsa_on(c.curve)->check_curve(c.len), c.res);
        std::string text = log.text();
        // Successful cases must log nothing, so their text is compared as a whole; a substring
        // search could not show that.
        if (*c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

// A hash shorter than the curve calls for is raised, one that is longer is kept: on P-384, SHA-1
// and SHA-256 become SHA-384 while SHA-512 stays. With an unknown curve there is nothing to
// compare against and the request comes back unchanged.
TEST(KeyMaterialEc, EcdsaAdjustHashFollowsTheCurve)
{
    struct Case {
        pgp_curve_t    curve;
        pgp_hash_alg_t asked;
        pgp_hash_alg_t given;
    };
    const Case cases[] = {
      {PGP_CURVE_NIST_P_256, PGP_HASH_SHA1, PGP_HASH_SHA256},
      {PGP_CURVE_NIST_P_256, PGP_HASH_SHA512, PGP_HASH_SHA512},
      {PGP_CURVE_NIST_P_384, PGP_HASH_SHA1, PGP_HASH_SHA384},
      {PGP_CURVE_NIST_P_384, PGP_HASH_SHA256, PGP_HASH_SHA384},
      {PGP_CURVE_NIST_P_384, PGP_HASH_SHA512, PGP_HASH_SHA512},
      {PGP_CURVE_NIST_P_521, PGP_HASH_SHA256, PGP_HASH_SHA512},
      {PGP_CURVE_BP384, PGP_HASH_SHA224, PGP_HASH_SHA384},
      {PGP_CURVE_UNKNOWN, PGP_HASH_SHA1, PGP_HASH_SHA1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("curve " + std::to_string(c.curve) + ", hash " + std::to_string(c.asked));
        EXPECT_EQ(ecdsa_on(c.curve)->adjust_hash(c.asked), c.given);
    }
    // EdDSA, ECDH and SM2 keep the request.
    pgp::ec::Key key;
    // P-384 is chosen because ECDSA would turn SHA-1 into SHA-384 on it, so an unchanged SHA-1
    // shows that the algorithm makes the difference.
    key.curve = PGP_CURVE_NIST_P_384;
    for (auto alg : {PGP_PKA_EDDSA, PGP_PKA_ECDH, PGP_PKA_SM2}) {
        EXPECT_EQ(pgp::KeyMaterial::create(alg, key)->adjust_hash(PGP_HASH_SHA1), PGP_HASH_SHA1);
    }
}

// Copies the result into secure_bytes, the type the sign and verify calls in these tests are
// given.
qel::secure_bytes
digest(pgp_hash_alg_t alg, const std::string &msg)
{
    auto hash = qel::Hash::create(alg);
    hash->add(msg.data(), msg.size());
    auto out = hash->finish();
    return qel::secure_bytes(out.begin(), out.end());
}

// One row of the signing suite. The name also becomes the test's suffix, so it must be unique and
// made of letters, digits and underscores.
struct SignCase {
    const char *     name;
    pgp_pubkey_alg_t alg;
    pgp_curve_t      curve;
    pgp_hash_alg_t   hash;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// struct. Without it a failing test would print the struct as raw bytes.
void
PrintTo(const SignCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyMaterialEcSign : public testing::TestWithParam<SignCase> {};

// Follows one generated key through signing, a trip over the wire and validation, then derives
// broken variants from it. The original stays untouched, since each variant is built from a copied
// key.
TEST_P(KeyMaterialEcSign, GeneratesSignsVerifiesAndValidates)
{
    const auto &         param = GetParam();
    qel::SecurityContext ctx;
    auto                 mat = pgp::KeyMaterial::create(param.alg);
    // EdDSA cases get these parameters too. EdDSA generation settles on Ed25519 by itself, so the
    // curve check below holds because those rows name that curve.
    pgp::ECDSAKeyParams  params(param.curve);
    ASSERT_TRUE(mat->generate(ctx, params));
    EXPECT_TRUE(mat->secret());
    EXPECT_TRUE(mat->valid());
    EXPECT_EQ(mat->curve(), param.curve);
    EXPECT_EQ(mat->bits(), pgp::ec::Curve::get(param.curve)->bitlen);

    auto               hash = digest(param.hash, "curve signed text");
    pgp::ECSigMaterial sig(param.hash);
    ASSERT_EQ(mat->sign(ctx, sig, hash), QEL_SUCCESS);
    EXPECT_EQ(mat->verify(ctx, sig, hash), QEL_SUCCESS);
    // One added character gives a different digest of the same length, so a length check cannot be
    // what refuses it.
    EXPECT_NE(mat->verify(ctx, sig, digest(param.hash, "curve signed text?")), QEL_SUCCESS);
    pgp::ECSigMaterial damaged(param.hash);
    // The signature values are copied before one bit of r is flipped, which keeps sig usable for
    // the checks on the parsed public key.
    damaged.sig = sig.sig;
    damaged.sig.r[4] ^= 0x08;
    EXPECT_NE(mat->verify(ctx, damaged, hash), QEL_SUCCESS);

    // The public part alone, written and read back, verifies and validates.
    auto              pub = pgp::KeyMaterial::create(param.alg);
    bytes             wire = public_body(*mat);
    pgp_packet_body_t in(wire);
    ASSERT_TRUE(pub->parse(in));
    EXPECT_EQ(pub->verify(ctx, sig, hash), QEL_SUCCESS);
    EXPECT_EQ(grip_of(*pub), grip_of(*mat));
    // Parsed material is validated explicitly before valid() is asked. This first run has a public
    // part alone; after parse_secret it is repeated, so that it covers the pair.
    pub->validate(ctx, true);
    EXPECT_TRUE(pub->valid());
    bytes             sec = secret_body(*mat);
    pgp_packet_body_t sin(sec);
    ASSERT_TRUE(pub->parse_secret(sin));
    pub->validate(ctx, true);
    EXPECT_TRUE(pub->valid());

    // Broken material is refused: a point off the curve, a secret of another key.
    pgp::ec::Key off = dynamic_cast<pgp::ECKeyMaterial &>(*mat).ec();
    // The first byte tells the encodings apart: 0x40 marks an Ed25519 point, while the other
    // curves of this suite use uncompressed points starting with 0x04.
    if (off.p[0] == 0x40) {
        // A flipped bit of an Ed25519 point is still a point of the prime-order group in one
        // case out of sixteen: y = 2 has no point at all.
        off.p = mpi_of(cat(unhex("40 02"), bytes(31, 0)));
    } else {
        // This changes the lowest bit of y and leaves x alone. An x has at most two matching y
        // values, one the negative of the other, so a y that is off by one leaves the curve.
        off.p[off.p.size() - 1] ^= 0x01;
    }
    auto bad = pgp::KeyMaterial::create(param.alg, off);
    {
        LogCapture log;
        bad->validate(ctx, true);
        EXPECT_FALSE(bad->valid());
    }
    auto other = pgp::KeyMaterial::create(param.alg);
    ASSERT_TRUE(other->generate(ctx, params));
    // The public point comes from one key and the secret from another of the same curve, so both
    // halves are well formed and only their relation is wrong. Validation passes until set_secret
    // marks the secret as present, then fails.
    pgp::ec::Key mixed = dynamic_cast<pgp::ECKeyMaterial &>(*mat).ec();
    mixed.x = dynamic_cast<pgp::ECKeyMaterial &>(*other).x();
    auto wrong = pgp::KeyMaterial::create(param.alg, mixed);
    wrong->validate(ctx, true);
    EXPECT_TRUE(wrong->valid()) << "public check only while secret is not set";
    dynamic_cast<pgp::ECKeyMaterial &>(*wrong).set_secret(mixed.x);
    {
        LogCapture log;
        wrong->validate(ctx, true);
        EXPECT_FALSE(wrong->valid());
    }

    // A signature object of another class is answered with an error code and not an exception.
    // Encryption calls on a signing key get a different code, so a caller can tell a wrong
    // argument from a wrong kind of key.
    pgp::DSASigMaterial wrongsig(param.hash);
    LogCapture          log;
    EXPECT_EQ(mat->sign(ctx, wrongsig, hash), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(mat->verify(ctx, wrongsig, hash), QEL_ERROR_BAD_PARAMETERS);
    pgp::ECDHEncMaterial enc;
    qel::secure_bytes    out;
    EXPECT_EQ(mat->encrypt(ctx, enc, hash), QEL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(mat->decrypt(ctx, out, enc), QEL_ERROR_NOT_SUPPORTED);
}

// Each curve is paired with a hash long enough for the check in check_curve, for example SHA-512
// with its 64 bytes on P-521. SM2 P-256 has no row because generation refuses it. The last
// argument turns the row name into the test name.
INSTANTIATE_TEST_SUITE_P(
  Curves,
  KeyMaterialEcSign,
  testing::Values(SignCase{"ecdsa_p256", PGP_PKA_ECDSA, PGP_CURVE_NIST_P_256, PGP_HASH_SHA256},
                  SignCase{"ecdsa_p384", PGP_PKA_ECDSA, PGP_CURVE_NIST_P_384, PGP_HASH_SHA384},
                  SignCase{"ecdsa_p521", PGP_PKA_ECDSA, PGP_CURVE_NIST_P_521, PGP_HASH_SHA512},
                  SignCase{"ecdsa_bp256", PGP_PKA_ECDSA, PGP_CURVE_BP256, PGP_HASH_SHA256},
                  SignCase{"ecdsa_bp384", PGP_PKA_ECDSA, PGP_CURVE_BP384, PGP_HASH_SHA384},
                  SignCase{"ecdsa_bp512", PGP_PKA_ECDSA, PGP_CURVE_BP512, PGP_HASH_SHA512},
                  SignCase{"ecdsa_secp256k1", PGP_PKA_ECDSA, PGP_CURVE_P256K1, PGP_HASH_SHA256},
                  SignCase{"eddsa", PGP_PKA_EDDSA, PGP_CURVE_ED25519, PGP_HASH_SHA256},
                  SignCase{"eddsa_sha512", PGP_PKA_EDDSA, PGP_CURVE_ED25519, PGP_HASH_SHA512}),
  [](const testing::TestParamInfo<SignCase> &info) { return std::string(info.param.name); });

// P-256 takes 30 bytes or more. SHA-224 gives 28 and SHA-1 gives 20, so both digests are refused
// before anything is signed.
TEST(KeyMaterialEc, EcdsaSigningChecksTheHashFirst)
{
    qel::SecurityContext ctx;
    auto                 mat = pgp::KeyMaterial::create(PGP_PKA_ECDSA);
    ASSERT_TRUE(mat->generate(ctx, pgp::ECDSAKeyParams(PGP_CURVE_NIST_P_256)));
    pgp::ECSigMaterial sig(PGP_HASH_SHA224);
    {
        LogCapture log;
        EXPECT_EQ(mat->sign(ctx, sig, digest(PGP_HASH_SHA224, "short")), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find("Message hash too small"), std::string::npos);
    }
    // A too-short hash is reported even with the wrong signature class.
    pgp::RSASigMaterial rsa(PGP_HASH_SHA1);
    // A wrong signature class and a short hash both return QEL_ERROR_BAD_PARAMETERS, so the log
    // text is the one thing that shows which check ran first.
    LogCapture          log;
    EXPECT_EQ(mat->sign(ctx, rsa, digest(PGP_HASH_SHA1, "short")), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_NE(log.text().find("Message hash too small"), std::string::npos);
}

// Generation refuses SM2 P-256, so the key is put together by hand from filler bytes, with a point
// of the right 65-byte form. The same key then serves as ECDSA and as ECDH material.
TEST(KeyMaterialEc, UnsupportedCurvesAreReportedPerOperation)
{
    qel::SecurityContext ctx;
    pgp::ec::Key         key;
    key.curve = PGP_CURVE_SM2_P_256;
    key.p = mpi_of(cat(unhex("04"), bytes(64, 0x11)));
    key.x = mpi_of(bytes(32, 0x22));
    auto hash = digest(PGP_HASH_SHA256, "x");

    auto ecdsa = pgp::KeyMaterial::create(PGP_PKA_ECDSA, key);
    {
        LogCapture log;
        // An unsupported curve does not turn ECDSA or ECDH material invalid: validate logs the
        // reason and valid() answers true. SM2 material on the same curve ends up invalid instead,
        // as the next test shows.
        ecdsa->validate(ctx, true);
        EXPECT_TRUE(ecdsa->valid());
        EXPECT_NE(log.text().find("ECDSA validate: curve 10 is not supported."), std::string::npos);
    }
    {
        pgp::ECSigMaterial sig(PGP_HASH_SHA256);
        LogCapture         log;
        // The signature is still empty at this point. The answer is about the curve, so the curve
        // is looked at before the signature values matter.
        EXPECT_EQ(ecdsa->verify(ctx, sig, hash), QEL_ERROR_NOT_SUPPORTED);
        EXPECT_NE(log.text().find("Curve 10 is not supported."), std::string::npos);
        EXPECT_EQ(ecdsa->sign(ctx, sig, hash), QEL_ERROR_NOT_SUPPORTED);
    }
    auto ecdh = pgp::KeyMaterial::create(PGP_PKA_ECDH, key);
    {
        LogCapture log;
        ecdh->validate(ctx, true);
        EXPECT_TRUE(ecdh->valid());
        EXPECT_NE(log.text().find("ECDH validate: curve 10 is not supported."), std::string::npos);
    }
    {
        pgp::ECDHEncMaterial enc;
        qel::secure_bytes    out;
        LogCapture           log;
        EXPECT_EQ(ecdh->encrypt(ctx, enc, hash), QEL_ERROR_NOT_SUPPORTED);
        // The two directions use different codes for the same curve: encrypt returns
        // NOT_SUPPORTED, decrypt BAD_PARAMETERS. A caller that wants to recognise an unsupported
        // curve cannot compare against a single code.
        EXPECT_EQ(ecdh->decrypt(ctx, out, enc), QEL_ERROR_BAD_PARAMETERS);
        std::string text = log.text();
        EXPECT_NE(text.find("ECDH encrypt: curve 10 is not supported."), std::string::npos);
        EXPECT_NE(text.find("ECDH decrypt: curve 10 is not supported."), std::string::npos);
    }
    {
        LogCapture log;
        auto       mat = pgp::KeyMaterial::create(PGP_PKA_ECDSA);
        EXPECT_FALSE(mat->generate(ctx, pgp::ECDSAKeyParams(PGP_CURVE_SM2_P_256)));
        EXPECT_NE(log.text().find("EC generate: curve 10 is not supported."), std::string::npos);
        EXPECT_FALSE(mat->secret());
    }
}

// SM2 material can be created, measured and gripped, while validation, generation and the four key
// operations report that they are not available.
TEST(KeyMaterialEc, Sm2IsReadButNotUsed)
{
    qel::SecurityContext ctx;
    pgp::ec::Key         key;
    key.curve = PGP_CURVE_SM2_P_256;
    key.p = mpi_of(cat(unhex("04"), bytes(64, 0x11)));
    auto mat = pgp::KeyMaterial::create(PGP_PKA_SM2, key);
    auto hash = digest(PGP_HASH_SHA256, "x");
    EXPECT_EQ(mat->bits(), 256u);
    EXPECT_EQ(grip_of(*mat).size(), 20u);
    {
        LogCapture log;
        mat->validate(ctx, true);
        // The two flags differ here: validation has been run, and its result is negative. Code
        // that looks at validated alone would take this key for a good one.
        EXPECT_TRUE(mat->validity().validated);
        EXPECT_FALSE(mat->valid());
        EXPECT_NE(log.text().find("SM2 key validation is not available."), std::string::npos);
    }
    // Signature and encrypted data are of the classes that belong to SM2, so the codes below come
    // from the missing operation and not from a mismatch of types.
    pgp::ECSigMaterial  sig(PGP_HASH_SM3);
    pgp::SM2EncMaterial enc;
    qel::secure_bytes   out;
    struct Case {
        const char *              log;
        std::function<qel_result_t()> op;
    };
    const Case cases[] = {
      {"SM2 signing is not available.", [&] { return mat->sign(ctx, sig, hash); }},
      {"SM2 verification is not available.", [&] { return mat->verify(ctx, sig, hash); }},
      {"sm2_encrypt is not available", [&] { return mat->encrypt(ctx, enc, hash); }},
      {"SM2 decryption is not available.", [&] { return mat->decrypt(ctx, out, enc); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        LogCapture log;
        EXPECT_EQ(c.op(), QEL_ERROR_NOT_IMPLEMENTED);
        EXPECT_NE(log.text().find(c.log), std::string::npos);
    }
    auto hasher = qel::Hash::create(PGP_HASH_SHA256);
    {
        LogCapture log;
        try {
            // Unlike the operations above, this call throws; the code carried by the exception is
            // the same NOT_IMPLEMENTED.
            dynamic_cast<pgp::SM2KeyMaterial &>(*mat).compute_za(*hasher);
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_NOT_IMPLEMENTED);
        }
        EXPECT_NE(log.text().find("SM2 ZA computation not available"), std::string::npos);
    }
    auto       fresh = pgp::KeyMaterial::create(PGP_PKA_SM2);
    LogCapture log;
    // The parameters are of a class that SM2 generation accepts, so it answers false here; a wrong
    // class makes it throw, as GenerationRefusals checks.
    EXPECT_FALSE(fresh->generate(ctx, pgp::ECCKeyParams(PGP_CURVE_SM2_P_256)));
}

struct EcdhCase {
    const char *name;
    pgp_curve_t curve;
};

void
PrintTo(const EcdhCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyMaterialEcdh : public testing::TestWithParam<EcdhCase> {};

// Builds a 35-byte block: one algorithm byte, 32 key bytes as AES-256 needs, and two bytes in the
// place of the checksum. Those two are random as well, since the tests compare the whole block and
// nothing here verifies a checksum. The algorithm byte is written last, as the random fill covers
// it too.
qel::secure_bytes
sesskey_block(qel::RNG &rng)
{
    qel::secure_bytes key(1 + 32 + 2);
    rng.get(key.data(), key.size());
    key[0] = PGP_SA_AES_256;
    return key;
}

// Takes one generated key per curve through encryption, decryption and a trip over the wire, with
// a changed fingerprint, a foreign key and wrong argument classes as the failing variants.
TEST_P(KeyMaterialEcdh, GeneratesEncryptsDecryptsAndValidates)
{
    const auto &         param = GetParam();
    qel::SecurityContext ctx;
    auto                 mat = pgp::KeyMaterial::create(PGP_PKA_ECDH);
    ASSERT_TRUE(mat->generate(ctx, pgp::ECCKeyParams(param.curve)));
    auto &ecdh = dynamic_cast<pgp::ECDHKeyMaterial &>(*mat);
    EXPECT_TRUE(mat->secret());
    EXPECT_TRUE(mat->valid());
    EXPECT_EQ(mat->curve(), param.curve);
    // The caller names just a curve; generation picks the KDF hash and key-wrap cipher itself. The
    // test checks that both are set and leaves the choice open.
    EXPECT_NE(ecdh.kdf_hash_alg(), PGP_HASH_UNKNOWN);
    EXPECT_NE(ecdh.key_wrap_alg(), PGP_SA_UNKNOWN);
    EXPECT_EQ(ecdh.x25519_bits_tweaked(), param.curve == PGP_CURVE_25519);

    bytes                fp(20, 0xAB);
    auto                 key = sesskey_block(ctx.rng);
    pgp::ECDHEncMaterial enc;
    // The fingerprint has to be in place before encrypt is called, and decrypt reads it from the
    // same object, so both sides derive the same wrapping key.
    enc.enc.fp = fp;
    ASSERT_EQ(mat->encrypt(ctx, enc, key), QEL_SUCCESS);
    qel::secure_bytes out;
    ASSERT_EQ(mat->decrypt(ctx, out, enc), QEL_SUCCESS);
    EXPECT_EQ(out, key);

    // The recipient fingerprint goes into the KDF.
    pgp::ECDHEncMaterial otherfp;
    otherfp.enc = enc.enc;
    // One flipped bit gives another derived key, and the integrity check of the key unwrap then
    // fails. The ciphertext itself is unchanged.
    otherfp.enc.fp[0] ^= 1;
    qel::secure_bytes bad;
    {
        LogCapture log;
        EXPECT_NE(mat->decrypt(ctx, bad, otherfp), QEL_SUCCESS);
    }

    // Read back from the wire, public and secret part.
    auto              back = pgp::KeyMaterial::create(PGP_PKA_ECDH);
    bytes             wire = public_body(*mat);
    pgp_packet_body_t in(wire);
    ASSERT_TRUE(back->parse(in));
    EXPECT_EQ(in.left(), 0u);
    back->validate(ctx, true);
    EXPECT_TRUE(back->valid());
    pgp::ECDHEncMaterial again;
    again.enc.fp = fp;
    // Encryption runs while back holds nothing but the public part, which shows that it needs no
    // secret. The secret is parsed afterwards and decrypts the result in the same object.
    ASSERT_EQ(back->encrypt(ctx, again, key), QEL_SUCCESS);
    bytes             sec = secret_body(*mat);
    pgp_packet_body_t sin(sec);
    ASSERT_TRUE(back->parse_secret(sin));
    qel::secure_bytes out2;
    ASSERT_EQ(back->decrypt(ctx, out2, again), QEL_SUCCESS);
    EXPECT_EQ(out2, key);

    // Another key of the same curve cannot decrypt it.
    auto stranger = pgp::KeyMaterial::create(PGP_PKA_ECDH);
    ASSERT_TRUE(stranger->generate(ctx, pgp::ECCKeyParams(param.curve)));
    qel::secure_bytes out3;
    {
        LogCapture log;
        EXPECT_NE(stranger->decrypt(ctx, out3, enc), QEL_SUCCESS);
    }

    pgp::ec::Key off = ecdh.ec();
    // Changing the last byte alters the low bit of y on the uncompressed curves. The key is a
    // copy, so mat stays usable for the checks at the end.
    off.p[off.p.size() - 1] ^= 0x01;
    if (param.curve != PGP_CURVE_25519) {
        // Every 32-byte string is a Curve25519 public key; only the others can be off the curve.
        auto       broken = pgp::KeyMaterial::create(PGP_PKA_ECDH, off);
        LogCapture log;
        broken->validate(ctx, true);
        EXPECT_FALSE(broken->valid());
    }

    pgp::RSAEncMaterial wrong;
    LogCapture          log;
    EXPECT_EQ(mat->encrypt(ctx, wrong, key), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(mat->decrypt(ctx, out, wrong), QEL_ERROR_BAD_PARAMETERS);
    pgp::ECSigMaterial sig(PGP_HASH_SHA256);
    // The session key block merely fills the hash argument: an ECDH key refuses to sign or verify
    // whatever it is given.
    EXPECT_EQ(mat->sign(ctx, sig, key), QEL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(mat->verify(ctx, sig, key), QEL_ERROR_NOT_SUPPORTED);
}

// Ed25519 and SM2 P-256 have no row because ECDH generation refuses them, which GenerationRefusals
// covers.
INSTANTIATE_TEST_SUITE_P(Curves,
                         KeyMaterialEcdh,
                         testing::Values(EcdhCase{"cv25519", PGP_CURVE_25519},
                                         EcdhCase{"p256", PGP_CURVE_NIST_P_256},
                                         EcdhCase{"p384", PGP_CURVE_NIST_P_384},
                                         EcdhCase{"p521", PGP_CURVE_NIST_P_521},
                                         EcdhCase{"bp256", PGP_CURVE_BP256},
                                         EcdhCase{"bp384", PGP_CURVE_BP384},
                                         EcdhCase{"bp512", PGP_CURVE_BP512},
                                         EcdhCase{"secp256k1", PGP_CURVE_P256K1}),
                         [](const testing::TestParamInfo<EcdhCase> &info) {
                             // GoogleTest wants a std::string back for the test's suffix, while
                             // the row stores a C string.
                             return std::string(info.param.name);
                         });

// Compares a clamped secret with a copy whose cleared low bits have been set: both must decrypt
// the same data, and tweaking the copy must give back the original.
TEST(KeyMaterialEc, UnclampedCurve25519SecretStillDecrypts)
{
    qel::SecurityContext ctx;
    auto                 mat = pgp::KeyMaterial::create(PGP_PKA_ECDH);
    ASSERT_TRUE(mat->generate(ctx, pgp::ECCKeyParams(PGP_CURVE_25519)));
    auto                 key = sesskey_block(ctx.rng);
    pgp::ECDHEncMaterial enc;
    enc.enc.fp = bytes(20, 0x01);
    ASSERT_EQ(mat->encrypt(ctx, enc, key), QEL_SUCCESS);

    // Stored reversed: the last byte holds the low bits that clamping clears.
    pgp::ec::Key loose = dynamic_cast<pgp::ECDHKeyMaterial &>(*mat).ec();
    // Index 31 is the last byte because a clamped scalar has bit 254 set, so all 32 bytes are
    // present and no leading zero is dropped. 0x05 sets bits 0 and 2, two of the three low bits
    // that clamping clears.
    loose.x[31] |= 0x05;
    auto  umat = pgp::KeyMaterial::create(PGP_PKA_ECDH, loose);
    auto &unclamped = dynamic_cast<pgp::ECDHKeyMaterial &>(*umat);
    // Creating from a typed key does not mark the secret as present, so it is set explicitly
    // before decrypting.
    unclamped.set_secret(loose.x);
    EXPECT_FALSE(unclamped.x25519_bits_tweaked());
    {
        qel::secure_bytes out;
        LogCapture        log;
        // X25519 clamps the scalar itself, so the loose secret leads to the same shared value. The
        // difference shows in the log alone.
        ASSERT_EQ(unclamped.decrypt(ctx, out, enc), QEL_SUCCESS);
        EXPECT_EQ(out, key);
        EXPECT_NE(log.text().find("Warning: bits of 25519 secret key are not tweaked."),
                  std::string::npos);
    }
    EXPECT_TRUE(unclamped.x25519_tweak_bits());
    EXPECT_TRUE(unclamped.x25519_bits_tweaked());
    // The secrets match exactly because the OR touched nothing but bits that were zero after
    // clamping; tweaking clears them again and changes no others.
    EXPECT_EQ(unclamped.x(), dynamic_cast<pgp::ECDHKeyMaterial &>(*mat).x());
    {
        qel::secure_bytes out;
        LogCapture        log;
        ASSERT_EQ(unclamped.decrypt(ctx, out, enc), QEL_SUCCESS);
        EXPECT_EQ(log.text().find("not tweaked"), std::string::npos);
    }

    // Neither question applies to another curve.
    auto p256 = pgp::KeyMaterial::create(PGP_PKA_ECDH);
    ASSERT_TRUE(p256->generate(ctx, pgp::ECCKeyParams(PGP_CURVE_NIST_P_256)));
    auto &other = dynamic_cast<pgp::ECDHKeyMaterial &>(*p256);
    EXPECT_FALSE(other.x25519_bits_tweaked());
    bytes before = secret_body(other);
    // For another curve a false result means that nothing was changed. The secret is compared
    // before and after, as P-256 scalars must not be clamped.
    EXPECT_FALSE(other.x25519_tweak_bits());
    EXPECT_EQ(secret_body(other), before);
}

// Covers two ways to refuse: a curve that does not suit gives a false result with a log line, a
// parameter object of the wrong class an exception.
TEST(KeyMaterialEc, GenerationRefusals)
{
    qel::SecurityContext ctx;
    struct Case {
        const char *     name;
        pgp_pubkey_alg_t alg;
        pgp_curve_t      curve;
        const char *     log;
    };
    // The messages show how far a request gets. ECDH turns its three curves away by identifier,
    // ECDSA with no curve stops at the support check, and ECDSA on Curve25519 passes that check
    // and fails in the generation itself.
    const Case cases[] = {
      {"ecdh on ed25519", PGP_PKA_ECDH, PGP_CURVE_ED25519, "Unsupported curve [ID=4]"},
      {"ecdh on sm2", PGP_PKA_ECDH, PGP_CURVE_SM2_P_256, "Unsupported curve [ID=10]"},
      {"ecdh on no curve", PGP_PKA_ECDH, PGP_CURVE_UNKNOWN, "Unsupported curve [ID=0]"},
      {"ecdsa on no curve", PGP_PKA_ECDSA, PGP_CURVE_UNKNOWN, "EC generate: curve 0 is not supported."},
      {"ecdsa on curve25519", PGP_PKA_ECDSA, PGP_CURVE_25519, "failed to generate EC key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto       mat = pgp::KeyMaterial::create(c.alg);
        LogCapture log;
        EXPECT_FALSE(mat->generate(ctx, pgp::ECCKeyParams(c.curve)));
        EXPECT_NE(log.text().find(c.log), std::string::npos);
        // A refused generation leaves the material as it was created, with no secret and not
        // valid, so it cannot be taken for a usable key.
        EXPECT_FALSE(mat->secret());
        EXPECT_FALSE(mat->valid());
    }
    pgp::RSAKeyParams rsa;
    for (auto alg : {PGP_PKA_ECDH, PGP_PKA_ECDSA, PGP_PKA_SM2}) {
        // The parameters are cast by reference to the class the algorithm needs, so RSA parameters
        // end in std::bad_cast and not in a false return. Callers have to match the class to the
        // algorithm.
        EXPECT_THROW(pgp::KeyMaterial::create(alg)->generate(ctx, rsa), std::bad_cast);
    }
    // EdDSA takes no parameters at all.
    auto eddsa = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
    ASSERT_TRUE(eddsa->generate(ctx, rsa));
    EXPECT_EQ(eddsa->curve(), PGP_CURVE_ED25519);
    EXPECT_TRUE(eddsa->secret());
    EXPECT_TRUE(eddsa->valid());
}

/* ML-KEM-768 + X25519 */

TEST(KeyMaterialMlkem, PublicPartIsExactly1216RawBytes)
{
    // The length is 32 bytes of X25519 key plus 1184 bytes of ML-KEM-768 key. bits() counts the
    // whole encoding: 1216 * 8 = 9728. There is no length field on the wire, which is why the size
    // has to be exact.
    qel::SecurityContext ctx;
    auto                 gen = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
    ASSERT_TRUE(gen->generate(ctx, pgp::MlkemEcdhKeyParams(PGP_PKA_KYBER768_X25519)));
    bytes wire = public_body(*gen);
    ASSERT_EQ(wire.size(), 1216u);
    EXPECT_EQ(gen->bits(), 9728u);
    // The X25519 half is part of a combined key, so the material names no curve of its own.
    EXPECT_EQ(gen->curve(), PGP_CURVE_UNKNOWN);

    {
        auto              mat = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
        pgp_packet_body_t in(wire.data(), 1215);
        LogCapture        log;
        EXPECT_FALSE(mat->parse(in));
        EXPECT_NE(log.text().find("failed to parse mlkem-ecdh public key data"), std::string::npos);
    }
    bytes             longer = cat(wire, unhex("01 02"));
    auto              mat = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
    pgp_packet_body_t in(longer);
    ASSERT_TRUE(mat->parse(in));
    // Of 1218 bytes the parser takes 1216 and leaves the last two. It must not swallow the rest,
    // because in a secret key packet the secret part follows in the same body.
    EXPECT_EQ(in.left(), 2u);
    EXPECT_FALSE(mat->secret());
    EXPECT_EQ(mat->bits(), 9728u);
    EXPECT_EQ(public_body(*mat), wire);
    auto &kem = dynamic_cast<pgp::MlkemEcdhKeyMaterial &>(*mat);
    EXPECT_EQ(kem.pub().get_encoded(), wire);
    // The grip is the SHA-1 of the raw encoding.
    EXPECT_EQ(grip_of(*mat), sha1(wire));
    EXPECT_EQ(grip_of(*gen), sha1(wire));

    // An empty material has nothing to grip.
    auto       empty = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
    LogCapture log;
    // Without a parsed or generated key the grip is all zero, the same failure value the
    // elliptic-curve classes give.
    EXPECT_EQ(empty->grip(), pgp::KeyGrip{});
}

// Moves the key pair from gen to mat over the wire, then encrypts with one and decrypts with the
// other. A clone, a damaged ciphertext and a foreign secret follow on the same objects.
TEST(KeyMaterialMlkem, SecretPartEncryptionAndValidation)
{
    qel::SecurityContext ctx;
    auto                 gen = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
    ASSERT_TRUE(gen->generate(ctx, pgp::MlkemEcdhKeyParams(PGP_PKA_KYBER768_X25519)));
    EXPECT_TRUE(gen->secret());
    EXPECT_TRUE(gen->valid());
    bytes sec = secret_body(*gen);
    // 32 bytes of X25519 secret plus the 64-byte ML-KEM seed, from which the larger decapsulation
    // key is derived.
    ASSERT_EQ(sec.size(), 96u);

    auto              mat = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
    bytes             pub = public_body(*gen);
    pgp_packet_body_t pin(pub);
    ASSERT_TRUE(mat->parse(pin));
    {
        // One byte short must fail and leave the material without a secret, so that the full parse
        // below starts from a public key alone.
        pgp_packet_body_t sin(sec.data(), 95);
        LogCapture        log;
        EXPECT_FALSE(mat->parse_secret(sin));
        EXPECT_NE(log.text().find("failed to parse mkem-ecdh secret key data"), std::string::npos);
        EXPECT_FALSE(mat->secret());
    }
    pgp_packet_body_t sin(sec);
    ASSERT_TRUE(mat->parse_secret(sin));
    EXPECT_TRUE(mat->secret());
    EXPECT_EQ(secret_body(*mat), sec);
    mat->validate(ctx, true);
    EXPECT_TRUE(mat->valid());

    qel::secure_bytes key(32);
    ctx.rng.get(key.data(), key.size());
    pgp::MlkemEcdhEncMaterial enc(PGP_PKA_KYBER768_X25519);
    // The generated object encrypts and the parsed one decrypts, so success depends on both wire
    // forms having carried the key correctly.
    ASSERT_EQ(gen->encrypt(ctx, enc, key), QEL_SUCCESS);
    qel::secure_bytes out;
    ASSERT_EQ(mat->decrypt(ctx, out, enc), QEL_SUCCESS);
    EXPECT_EQ(out, key);

    pgp::MlkemEcdhEncMaterial damaged(PGP_PKA_KYBER768_X25519);
    damaged.enc = enc.enc;
    // A single changed bit in the wrapped session key has to make decryption fail, and not yield a
    // slightly different key.
    damaged.enc.wrapped_sesskey[3] ^= 0x40;
    qel::secure_bytes bad;
    {
        LogCapture log;
        EXPECT_NE(mat->decrypt(ctx, bad, damaged), QEL_SUCCESS);
    }

    auto copy = mat->clone();
    mat->clear_secret();
    EXPECT_FALSE(mat->secret());
    EXPECT_EQ(public_body(*mat), pub);
    // After clearing, the public part can still be written, but asking for the secret part throws.
    // Code that writes keys should ask secret() first.
    EXPECT_THROW(secret_body(*mat), qel::qel_exception);
    EXPECT_TRUE(copy->secret());
    EXPECT_EQ(secret_body(*copy), sec);
    qel::secure_bytes out2;
    ASSERT_EQ(copy->decrypt(ctx, out2, enc), QEL_SUCCESS);
    EXPECT_EQ(out2, key);

    // The secret of another pair does not belong to this public key.
    auto other = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
    ASSERT_TRUE(other->generate(ctx, pgp::MlkemEcdhKeyParams(PGP_PKA_KYBER768_X25519)));
    bytes             osec = secret_body(*other);
    pgp_packet_body_t oin(osec);
    // mat still holds the first public key and takes the foreign secret without complaint, as its
    // length is right. The mismatch comes out in validate, so parsing alone does not show that a
    // pair belongs together.
    ASSERT_TRUE(mat->parse_secret(oin));
    {
        LogCapture log;
        mat->validate(ctx, true);
        EXPECT_FALSE(mat->valid());
    }

    pgp::ECDHEncMaterial wrong;
    LogCapture           log;
    // The clone is used here because mat now holds the foreign secret, while copy still has the
    // matching pair.
    EXPECT_EQ(copy->encrypt(ctx, wrong, key), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(copy->decrypt(ctx, out, wrong), QEL_ERROR_BAD_PARAMETERS);
    pgp::ECSigMaterial sig(PGP_HASH_SHA256);
    EXPECT_EQ(copy->sign(ctx, sig, key), QEL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(copy->verify(ctx, sig, key), QEL_ERROR_NOT_SUPPORTED);
}

// The published ML-KEM-768 + X25519 sample subkey decrypts the session key of its message.
TEST(KeyMaterialMlkem, PublishedSampleSubkeyDecryptsItsMessage)
{
    // Reads the subkey, the encrypted session key and the public subkey from sample files, parses
    // them step by step and compares the decrypted session key with its expected value.
    qel::SecurityContext ctx;
    std::string          dir = std::string(QEL_TEST_DATA_DIR) + "/vectors/pqc-v4/";
    FramedPacket subkey = first_packet(qel_test::read_file(dir + "v4-eddsa-sample-sk.asc"),
                                    PGP_PKT_SECRET_SUBKEY);
    FramedPacket pkesk = first_packet(qel_test::read_file(dir + "v4-eddsa-sample-message-v1.asc"),
                                   PGP_PKT_PK_SESSION_KEY);
    FramedPacket pubkey = first_packet(qel_test::read_file(dir + "v4-eddsa-sample-pk.asc"),
                                    PGP_PKT_PUBLIC_SUBKEY);
    // A version 4 key body starts with one version byte, four bytes of creation time and the
    // algorithm byte. That puts the algorithm at index 5 and the key material at 6, and the size
    // check guards both.
    ASSERT_GT(subkey.body.size(), 6u);
    ASSERT_EQ(subkey.body[5], PGP_PKA_KYBER768_X25519);

    auto              mat = pgp::KeyMaterial::create(PGP_PKA_KYBER768_X25519);
    pgp_packet_body_t body(subkey.body.data() + 6, subkey.body.size() - 6);
    ASSERT_TRUE(mat->parse(body));
    // Preset to a non-zero value, so that the 0 expected below must have come from the packet.
    // Usage 0 means the secret part is stored unencrypted, which is why parse_secret can read it
    // straight from the same body.
    uint8_t usage = 0xFF;
    ASSERT_TRUE(body.get(usage));
    ASSERT_EQ(usage, 0);
    ASSERT_TRUE(mat->parse_secret(body));
    EXPECT_EQ(body.left(), 2u); // the checksum
    mat->validate(ctx, true);
    EXPECT_TRUE(mat->valid());
    // The public key packet carries the same values.
    EXPECT_EQ(public_body(*mat), bytes(pubkey.body.begin() + 6, pubkey.body.end()));

    auto              enc = pgp::EncMaterial::create(PGP_PKA_KYBER768_X25519);
    // The skipped 10 bytes are the version, an eight-byte key ID and the algorithm, 1 + 8 + 1; the
    // encrypted material starts after them.
    pgp_packet_body_t ein(pkesk.body.data() + 10, pkesk.body.size() - 10);
    ASSERT_TRUE(enc->parse(ein));
    qel::secure_bytes out;
    ASSERT_EQ(mat->decrypt(ctx, out, *enc), QEL_SUCCESS);
    // The result is the bare 32-byte session key, with no algorithm byte in front and no checksum
    // behind, unlike the block used in the ECDH tests.
    EXPECT_EQ(bytes(out.begin(), out.end()),
              unhex("b4dc7197e1519822ca689da484643edf272934d98ae1974b5d88317a7a6a3c4f"));
}

} // namespace
