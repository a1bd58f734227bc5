/*
 * Checks ECDSA signing, verification and key validation against published vectors, and then
 * against freshly generated keys on the supported curves. A test builds a Key from hex or from
 * generate(), hashes a message with digest(), and passes the digest through sign() and verify();
 * it then alters one input in a copy and expects a particular error code. Signatures travel as
 * separate r and s values: sign() writes them at the full byte width of the curve, while verify()
 * also takes them with leading zeros removed. Where two failures share an error code, the captured
 * log text tells them apart. The tests share no state beyond the constant curve table, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <botan/ec_apoint.h>

#include "ec_test_util.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/ecdsa.h"

using namespace ec_test;
using pgp::ec::Curve;
using pgp::ec::Key;
using pgp::ec::Signature;
namespace ecdsa = pgp::ecdsa;

namespace {

// The round-trip test walks this table. An added curve must also be one that Key::generate()
// accepts for PGP_PKA_ECDSA, and it adds seven signing rounds, one for each hash in that test.
const pgp_curve_t ecdsa_curves[] = {PGP_CURVE_NIST_P_256, PGP_CURVE_NIST_P_384,
                                    PGP_CURVE_NIST_P_521, PGP_CURVE_BP256,
                                    PGP_CURVE_BP384,      PGP_CURVE_BP512,
                                    PGP_CURVE_P256K1};

// Fatal ASSERT_ macros need a function that returns void, so a failed generation is recorded with
// EXPECT_EQ and the key is still returned. The calling test then carries on with that key and may
// report further failures that stem from the first one.
Key
generate(qel::RNG &rng, pgp_curve_t curve)
{
    Key key;
    EXPECT_EQ(key.generate(rng, PGP_PKA_ECDSA, curve), QEL_SUCCESS);
    // The ecdsa functions choose the group by this field, so it has to name the curve that the
    // point and the secret were made on. The tests below change it on copies to provoke errors.
    key.curve = curve;
    return key;
}

// Cuts a published signature in the middle, so both halves must be written at equal width with
// their leading zeros. 128 hex digits give 64 bytes, hence r is bytes 0 to 31 and s is bytes 32 to
// 63; on P-521, 264 digits give two halves of 66 bytes.
Signature
split(const std::string &sig_hex)
{
    auto      sig = hexv(sig_hex);
    Signature out;
    out.r.assign(sig.data(), sig.size() / 2);
    out.s.assign(sig.data() + sig.size() / 2, sig.size() / 2);
    return out;
}

// Mimics what storage as an OpenPGP integer does to a value: 00 00 01 becomes the single byte 01.
// A value made up of zeros alone comes back empty, because the loop runs to the end and leaves a
// length of 0.
pgp::mpi
strip(const pgp::mpi &v)
{
    std::size_t i = 0;
    // The length test has to come first, since v[i] would otherwise be read one past the end for
    // an empty or all-zero value.
    while (i < v.size() && !v[i]) {
        i++;
    }
    return pgp::mpi(v.data() + i, v.size() - i);
}

} // namespace

// Pins two lookup tables. Curves that are not used for ECDSA here, as well as the two out-of-table
// values, must yield PGP_HASH_UNKNOWN instead of a default hash. P-521 is paired with SHA-512
// although its order is 521 bits long, since no listed hash reaches that length.
TEST(Ecdsa, MinHashAndPadding)
{
    struct Min {
        pgp_curve_t    curve;
        pgp_hash_alg_t hash;
    } mins[] = {
      {PGP_CURVE_NIST_P_256, PGP_HASH_SHA256}, {PGP_CURVE_NIST_P_384, PGP_HASH_SHA384},
      {PGP_CURVE_NIST_P_521, PGP_HASH_SHA512}, {PGP_CURVE_BP256, PGP_HASH_SHA256},
      {PGP_CURVE_BP384, PGP_HASH_SHA384},      {PGP_CURVE_BP512, PGP_HASH_SHA512},
      {PGP_CURVE_P256K1, PGP_HASH_SHA256},     {PGP_CURVE_ED25519, PGP_HASH_UNKNOWN},
      {PGP_CURVE_25519, PGP_HASH_UNKNOWN},     {PGP_CURVE_SM2_P_256, PGP_HASH_UNKNOWN},
      {PGP_CURVE_UNKNOWN, PGP_HASH_UNKNOWN},   {PGP_CURVE_MAX, PGP_HASH_UNKNOWN},
    };
    for (const auto &m : mins) {
        // The curve number is printed on failure, because the loop gives no other hint of which
        // row went wrong.
        EXPECT_EQ(ecdsa::get_min_hash(m.curve), m.hash) << int(m.curve);
    }

    // Botan reads the name in brackets as a demand on the digest length: "Raw(SHA-256)" takes 32
    // bytes and refuses others, while plain "Raw" takes a digest of whatever length. Hash numbers
    // that the lookup does not know must fall back to the plain form, as the last two rows check.
    struct Pad {
        pgp_hash_alg_t hash;
        const char *   name;
    } pads[] = {
      {PGP_HASH_MD5, "Raw(MD5)"},          {PGP_HASH_SHA1, "Raw(SHA-1)"},
      {PGP_HASH_RIPEMD, "Raw(RIPEMD-160)"}, {PGP_HASH_SHA256, "Raw(SHA-256)"},
      {PGP_HASH_SHA384, "Raw(SHA-384)"},   {PGP_HASH_SHA512, "Raw(SHA-512)"},
      {PGP_HASH_SHA224, "Raw(SHA-224)"},   {PGP_HASH_SHA3_256, "Raw(SHA-3(256))"},
      {PGP_HASH_SHA3_512, "Raw(SHA-3(512))"}, {PGP_HASH_SM3, "Raw(SM3)"},
      {PGP_HASH_UNKNOWN, "Raw"},           {static_cast<pgp_hash_alg_t>(13), "Raw"},
    };
    for (const auto &p : pads) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(ecdsa::padding_str_for(p.hash), p.name) << int(p.hash);
    }
}

// RFC 6979 A.2.5 to A.2.7 (NIST curves) and the brainpool set of Botan's ecdsa_rfc6979.vec:
// Botan signs with RFC 6979 nonces, so signing must reproduce the published values exactly.
TEST(Ecdsa, Rfc6979KnownAnswers)
{
    // Here x is the secret scalar, msg is the message before hashing, and sig is r followed by s,
    // each padded to the curve width. The public point is not listed, as the test derives it from
    // x. The third row signs a 20-byte SHA-1 digest on a 256-bit curve, so digests shorter than
    // the group order are covered too.
    struct Case {
        pgp_curve_t    curve;
        const char *   x;
        const char *   msg;
        pgp_hash_alg_t hash;
        const char *   sig;
    } cases[] = {
      {PGP_CURVE_NIST_P_256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
       "73616D706C65", PGP_HASH_SHA256,
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {PGP_CURVE_NIST_P_256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
       "74657374", PGP_HASH_SHA256,
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
      {PGP_CURVE_NIST_P_256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
       "73616D706C65", PGP_HASH_SHA1,
       "61340C88C3AAEBEB4F6D667F672CA9759A6CCAA9FA8811313039EE4A35471D326D7F147DAC089441BB2E2FE8F7A3FA264B9C475098FDCF6E00D7C996E1B8B7EB"},
      {PGP_CURVE_NIST_P_384,
       "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
       "73616D706C65", PGP_HASH_SHA384,
       "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE4699EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
      {PGP_CURVE_NIST_P_521,
       "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
       "73616D706C65", PGP_HASH_SHA512,
       "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F9B15BF05EC36E377FA00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43997F1EE0E44DA4A67A"},
      {PGP_CURVE_NIST_P_521,
       "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
       "74657374", PGP_HASH_SHA512,
       "013E99020ABF5CEE7525D16B69B229652AB6BDF2AFFCAEF38773B4B7D08725F10CDB93482FDCC54EDCEE91ECA4166B2A7C6265EF0CE2BD7051B7CEF945BABD47EE6D01FBD0013C674AA79CB39849527916CE301C66EA7CE8B80682786AD60F98F7E78A19CA69EFF5C57400E3B3A0AD66CE0978214D13BAF4E9AC60752F7B155E2DE4DCE3"},
      {PGP_CURVE_BP256, "1fb451fca3cbcb5a2cf616c6ca2e4921c21749378186f41aeb6c53a87ac7107a",
       "73616D706C65", PGP_HASH_SHA256,
       "8A0DD08A985FF3654C57406B4D703DB6230DCC51B49F9E33C42BB3BF9CB94D4088081F3484D13CE49DC458772209503F28BC74DCEFD4467651913ED8B4FB157B"},
      {PGP_CURVE_BP384,
       "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
       "74657374", PGP_HASH_SHA384,
       "665944E820E0052D34A720E08A5A63508D24DA14D67C88636E1362756ED4C3BFED946532F20E088260C0ED4E714157070AF09D9150C711361A2DD58E148841D797C0D6B98C8D032365BB1DD8C39383F6F7E6E19946143E5DEA08D4EC1FAB350D"},
      {PGP_CURVE_BP512,
       "25900ca9de516147bb6b2c8f738d24561b4ecdfc4dc61c7db07e19c20e42c237199d97f158b60842a96905a689289380ce56fcbd3a58c366e35e50933e7dec45",
       "73616D706C65", PGP_HASH_SHA512,
       "5EBF8ACF5DD1F978C51D27BE837B209DA5F2B5E476A4FD202D69F7495851046F61D2B0D729A1969473F332A96B894B30E08B32B9438B85A3EF3F4F8176B3FBC6937EE71B18488244990A9845724F5265F0B1D757E5C134EE92645ADEA0ABC5D5BF6CC9B5880BC92EB91476A10F686AB6398F67CB490EE4CEC7B190B51A718801"},
    };
    qel::RNG rng;
    for (const auto &c : cases) {
        const Curve *curve = Curve::get(c.curve);
        SCOPED_TRACE(std::string(curve->openpgp_name) + " " + c.msg);
        Key key;
        key.curve = c.curve;
        key.x = hexm(c.x);
        std::unique_ptr<Botan::ECDSA_PrivateKey> sec;
        // Loading needs just the curve and x, which is why it can run before key.p is set. The
        // assertion must be fatal, because sec is dereferenced on the next line.
        ASSERT_TRUE(ecdsa::load_secret_key(sec, key));
        // Fills in the public half that validate_key() and verify() read. The uncompressed form is
        // 04, x, y: 1 + 32 + 32 = 65 bytes on a 256-bit curve and 1 + 66 + 66 = 133 bytes on
        // P-521.
        key.p = pgp::mpi(sec->_public_ec_point().serialize_uncompressed());
        ASSERT_EQ(ecdsa::validate_key(rng, key, true), QEL_SUCCESS);

        const auto hash = digest(c.hash, hexv(c.msg));
        Signature  sig;
        ASSERT_EQ(ecdsa::sign(rng, sig, c.hash, hash, key), QEL_SUCCESS);
        // Both widths are checked before the halves are joined. The joined text alone could not
        // tell a 31-byte r followed by a 33-byte s from two halves of 32 bytes.
        ASSERT_EQ(sig.r.size(), curve->bytes());
        ASSERT_EQ(sig.s.size(), curve->bytes());
        // The expected text goes through hexv() and hex_of() as well, so both sides are written in
        // the same letter case.
        EXPECT_EQ(hex_of(bytes_of(sig.r)) + hex_of(bytes_of(sig.s)), hex_of(hexv(c.sig)));

        // Verification gets the published signature and not the one just made, so it is tested on
        // input that sign() had no part in.
        const Signature published = split(c.sig);
        EXPECT_EQ(ecdsa::verify(published, c.hash, hash, key), QEL_SUCCESS);
        Signature flipped = published;
        // Changes s by exactly one, in its lowest bit.
        flipped.s[flipped.s.size() - 1] ^= 0x01;
        EXPECT_EQ(ecdsa::verify(flipped, c.hash, hash, key), QEL_ERROR_INVALID_SIGNATURE);
        // Starting over from the published value undoes the change to s, so that the next failure
        // can come from r alone.
        flipped = published;
        flipped.r[3] ^= 0x80;
        EXPECT_EQ(ecdsa::verify(flipped, c.hash, hash, key), QEL_ERROR_INVALID_SIGNATURE);
        auto other = hash;
        // ECDSA uses the leftmost bits of a digest that is longer than the group order, so byte 0
        // is part of the signed value even where the tail would be cut off.
        other[0] ^= 0x01;
        EXPECT_EQ(ecdsa::verify(published, c.hash, other, key), QEL_ERROR_INVALID_SIGNATURE);
    }
}

// Verification vectors from Botan's ecdsa_verify.vec (OpenSSL-made and edge-case sets); the
// digests are raw, so no hash is named and the plain "Raw" padding applies.
TEST(Ecdsa, VerifyKnownAnswers)
{
    // The digest is given directly in msg, and px and py must be written at full width because
    // they are joined without separators. Three groups of rows matter: ordinary signatures;
    // signatures with r or s equal to 0, which lie outside the permitted range of 1 to n - 1 and
    // must fail; and signatures with tiny values such as r = 1 and s = 1, which are in range and
    // must pass. The P-256 digest is shorter than the curve width.
    struct Case {
        pgp_curve_t curve;
        const char *px;
        const char *py;
        const char *msg;
        const char *sig;
        bool        valid;
    } cases[] = {
      {PGP_CURVE_P256K1, "F3F8BB913AA68589A2C8C607A877AB05252ADBD963E1BE846DDEB8456942AEDC",
       "A2ED51F08CA3EF3DAC0A7504613D54CD539FC1B3CBC92453CD704B6A2D012B2C",
       "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "E30F2E6A0F705F4FB5F8501BA79C7C0D3FAC847F1AD70B873E9797B17B89B39081F1A4457589F30D76AB9F89E748A68C8A94C30FE0BAC8FB5C0B54EA70BF6D2F",
       true},
      {PGP_CURVE_P256K1, "C732A2C891A89BA26A9FA38070832923BAD81DB123CC2B8A23E521F46EB8FFCC",
       "A5FB8D06D0EAE6737DB650654966B333FE0824B781E428EFCA3D611CFF93DAF9",
       "1FCB9D44AEC25877D4A5BDD5A96480D46F04BAED89313CC7B75ACE293AF2DA73",
       "63efe6cc6b825e3d1ca849eb6091369721ab19fafa21a4c57563e897184ea96bce99e8e4cc651fb0e8eecf13300f094706fe2a7b59abdb6c95be8518adc553d9",
       true},
      {PGP_CURVE_P256K1, "C732A2C891A89BA26A9FA38070832923BAD81DB123CC2B8A23E521F46EB8FFCC",
       "A5FB8D06D0EAE6737DB650654966B333FE0824B781E428EFCA3D611CFF93DAF9",
       "1FCB9D44AEC25877D4A5BDD5A96480D46F04BAED89313CC7B75ACE293AF2DA73",
       "63efe6cc6b825e3d1ca849eb6091369721ab19fafa21a4c57563e897184ea96b0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {PGP_CURVE_P256K1, "C732A2C891A89BA26A9FA38070832923BAD81DB123CC2B8A23E521F46EB8FFCC",
       "A5FB8D06D0EAE6737DB650654966B333FE0824B781E428EFCA3D611CFF93DAF9",
       "1FCB9D44AEC25877D4A5BDD5A96480D46F04BAED89313CC7B75ACE293AF2DA73",
       "000000000000000000000000000000000000000000000000000000000000000063efe6cc6b825e3d1ca849eb6091369721ab19fafa21a4c57563e897184ea96b",
       false},
      {PGP_CURVE_P256K1, "80C0D9F2283FDCF570D68D2EF95144EDA1CA93D508515A4B4964D62E1715D97F",
       "4E900DDAAD3F9BDA7CD63738445D8F1C7E4903C6ACDC8BD30D6D53F27F333A2B",
       "E30D1A48047EE3078512BA210DA2FBA9F1A5BBEC397C2C1BDFD23A51C6D25D23",
       "00000000000000000000000000000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000000000001",
       true},
      {PGP_CURVE_NIST_P_256, "89F5662F5D9DE780184E3A2E1D170D6D30FF28F03E030C9CA99F3DB670E5DBB8",
       "EDDB57C7ACA9711D3CF67A2699792F76EE15A8129449D8A450D371CEFF2E00C7",
       "3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E3E",
       "2AC979EB6C7502A49CACC0995A2B9C50192F334B742573767ADD6DCB01343D50F444D29AFCA529A0A96467DAA5E881B1C60C73273E099DF7C910BD4EED0502D6",
       true},
      {PGP_CURVE_NIST_P_384,
       "E66AB27E6724158F6D4598910A264401E95C334EDCF2E9F2911D4CDECF383EEC3817D65427ED480FA6D57FB32BC1E8AF",
       "D0438CAD348424BF81B40C0C00A0E9C39202AF9F97A073374EB34D4AE4A8E16FBFE5851BC87B66A9A47D949F3697FB54",
       "63AC1806DEA50FF8CC3AD52C437D6135964812CEA1E7B7DA1EC77C0B83CB7B19BF02881D7F25C7797857E7ED31F6D8C8",
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000002000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       true},
      {PGP_CURVE_NIST_P_521,
       "015C25481B2A86C95B4D3450298C8262E0F4A561DD528A6C002B53D299FD14B6151157D8925D78580CEEF0AA73D38E448BA1C9213D28DF1A6B6F2A9B3DECDA66BE70",
       "00B175B52DBE6DB982D25CD22B6DC5581865EE9366C9FE99622C52A38574EDA0905F4B89197F6C71CC44EC393DC7A64B51420386DD9AC020831CCAAE72EFAEABF4BD",
       "211D5FD75572ABC64254DE59A69A0AE5E6B699084DBC202DC03EE2F586089C9AF99D77867BB7A2C5C8DF38BCDB55F3487D53FED666CF591D86F8892DDA77C886140A",
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(Curve::get(c.curve)->openpgp_name) + " " + c.sig);
        Key key;
        key.curve = c.curve;
        // The prefix 04 marks an uncompressed point, so a 256-bit curve yields 1 + 32 + 32 = 65
        // bytes.
        key.p = hexm(std::string("04") + c.px + c.py);
        const auto      hash = hexs(c.msg);
        const Signature sig = split(c.sig);
        EXPECT_EQ(ecdsa::verify(sig, PGP_HASH_UNKNOWN, hash, key),
                  c.valid ? QEL_SUCCESS : QEL_ERROR_INVALID_SIGNATURE);
        // As read from a packet, without leading zeros.
        Signature stripped{strip(sig.r), strip(sig.s)};
        // Shortening must not change the outcome. An r of 1 shrinks from 32 bytes to one and still
        // verifies, whereas an r or s of 0 becomes empty and still has to be reported as an
        // invalid signature.
        EXPECT_EQ(ecdsa::verify(stripped, PGP_HASH_UNKNOWN, hash, key),
                  c.valid ? QEL_SUCCESS : QEL_ERROR_INVALID_SIGNATURE);
    }
}

// Signs with seven hashes on seven curves, which makes 49 signatures. The digests run from 20 to
// 64 bytes, so some are shorter than the group order and others longer: on P-256, only the
// leftmost 32 of the 64 bytes of SHA-512 count.
TEST(Ecdsa, RoundTripEveryCurveAndHash)
{
    qel::RNG rng;
    const pgp_hash_alg_t hashes[] = {PGP_HASH_SHA1,   PGP_HASH_SHA224,   PGP_HASH_SHA256,
                                     PGP_HASH_SHA384, PGP_HASH_SHA512,   PGP_HASH_SHA3_256,
                                     PGP_HASH_SHA3_512};
    for (auto curve_id : ecdsa_curves) {
        const Curve *curve = Curve::get(curve_id);
        SCOPED_TRACE(curve->openpgp_name);
        Key key = generate(rng, curve_id);
        // With false the public point alone is judged; with true the secret has to match it as
        // well.
        EXPECT_EQ(ecdsa::validate_key(rng, key, false), QEL_SUCCESS);
        EXPECT_EQ(ecdsa::validate_key(rng, key, true), QEL_SUCCESS);
        for (auto hash_alg : hashes) {
            SCOPED_TRACE(qel_test::botan_hash_name(hash_alg));
            const auto hash = digest(hash_alg, {1, 2, 3});
            Signature  sig;
            ASSERT_EQ(ecdsa::sign(rng, sig, hash_alg, hash, key), QEL_SUCCESS);
            // The width is fixed by the curve and does not depend on the hash or on how small r
            // and s happen to be.
            EXPECT_EQ(sig.r.size(), curve->bytes());
            EXPECT_EQ(sig.s.size(), curve->bytes());
            EXPECT_EQ(ecdsa::verify(sig, hash_alg, hash, key), QEL_SUCCESS);
            // The digest length is part of the padding, and the signer's key matters.
            EXPECT_EQ(ecdsa::verify(sig, hash_alg == PGP_HASH_SHA1 ? PGP_HASH_SHA256 : PGP_HASH_SHA1,
                                    hash, key),
                      QEL_ERROR_INVALID_SIGNATURE);
            // The second key is on the same curve, so the sizes fit and the point is the sole
            // difference.
            Key other = generate(rng, curve_id);
            EXPECT_EQ(ecdsa::verify(sig, hash_alg, hash, other), QEL_ERROR_INVALID_SIGNATURE);
        }
    }
}

// On NIST P-521 values often start with zero bytes; they are kept when signing and may be
// dropped by a packet round trip.
TEST(Ecdsa, P521LeadingZeros)
{
    qel::RNG   rng;
    Key  key = generate(rng, PGP_CURVE_NIST_P_521);
    bool seen_zero = false;
    // Both r and s have a nonzero top byte in roughly a quarter of the signatures, so 64 rounds
    // without a zero have a chance of about 4^-64. The final check on seen_zero can therefore be
    // strict although the key is random.
    for (int i = 0; i < 64; i++) {
        // Nonces are derived from the digest, so every round signs another one.
        const auto hash = digest("SHA-256", {9, uint8_t(i)});
        Signature sig;
        ASSERT_EQ(ecdsa::sign(rng, sig, PGP_HASH_SHA256, hash, key), QEL_SUCCESS);
        // 521 bits are 65 full bytes and one more bit, which rounds up to 66 bytes. That lone bit
        // is why about half of the values start with a zero byte.
        ASSERT_EQ(sig.r.size(), 66u);
        ASSERT_EQ(sig.s.size(), 66u);
        // The top byte holds one bit at most.
        EXPECT_LE(sig.r[0], 1);
        EXPECT_LE(sig.s[0], 1);
        seen_zero = seen_zero || !sig.r[0] || !sig.s[0];
        // Values without a leading zero pass through strip() unchanged, so no case distinction is
        // needed here.
        Signature stripped{strip(sig.r), strip(sig.s)};
        EXPECT_EQ(ecdsa::verify(stripped, PGP_HASH_SHA256, hash, key), QEL_SUCCESS);
    }
    // Guards the test itself: without a zero byte among the rounds, the stripped verification
    // above would have shown nothing.
    EXPECT_TRUE(seen_zero);
}

// Separates two kinds of refusal. An overlong r or s and an unknown curve give
// QEL_ERROR_BAD_PARAMETERS; a public point that cannot be loaded, a digest of the wrong length and
// a signature that does not match give QEL_ERROR_INVALID_SIGNATURE. Each variant starts from a
// copy of the good key, signature or digest.
TEST(Ecdsa, VerifyRefusesBadInput)
{
    qel::RNG   rng;
    const Key  key = generate(rng, PGP_CURVE_NIST_P_256);
    const auto hash = digest("SHA-256", {1});
    Signature  good;
    ASSERT_EQ(ecdsa::sign(rng, good, PGP_HASH_SHA256, hash, key), QEL_SUCCESS);

    Signature long_r = good;
    // The extra zero leaves the number as it was but makes it 33 bytes long on a 32-byte curve.
    // Length alone decides here: shorter values are accepted, longer ones are not.
    long_r.r = hexm("00" + hex_of(bytes_of(good.r)));
    EXPECT_EQ(ecdsa::verify(long_r, PGP_HASH_SHA256, hash, key), QEL_ERROR_BAD_PARAMETERS);
    Signature long_s = good;
    long_s.s = hexm("00" + hex_of(bytes_of(good.s)));
    EXPECT_EQ(ecdsa::verify(long_s, PGP_HASH_SHA256, hash, key), QEL_ERROR_BAD_PARAMETERS);
    // Empty r and s count as zero, which is a matter of an invalid signature and not of bad
    // parameters.
    Signature empty;
    EXPECT_EQ(ecdsa::verify(empty, PGP_HASH_SHA256, hash, key), QEL_ERROR_INVALID_SIGNATURE);

    // A compressed point is not loaded.
    Key compressed = key;
    auto pt = bytes_of(key.p);
    std::vector<uint8_t> cp(pt.begin(), pt.begin() + 33);
    // The compressed form keeps x and replaces y by its parity: 02 for an even y and 03 for an odd
    // one. If y ends in 5B, its lowest bit is 1 and the prefix becomes 03. The first 33 bytes
    // copied above are the old prefix and x.
    cp[0] = 0x02 | (pt.back() & 1);
    compressed.p = pgp::mpi(cp);
    qel_result_t res = QEL_SUCCESS;
    auto log = logged([&] { res = ecdsa::verify(good, PGP_HASH_SHA256, hash, compressed); });
    EXPECT_EQ(res, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_TRUE(contains(log, "[load_public_key() src/lib/crypto/ecdsa:")) << log;
    // The logged value is the first byte of the point in hex, so the expected text depends on the
    // parity of this random key.
    EXPECT_TRUE(contains(log, cp[0] == 2 ? "] Failed to load public key: 02\n"
                                         : "] Failed to load public key: 03\n"))
      << log;

    Key off_curve = key;
    // Byte 64 is the last of the 65, hence the lowest bit of y. An x has just two matching y
    // values, y and p - y, so a neighbour of y is off the curve for practical purposes.
    off_curve.p[64] ^= 0x01;
    log = logged([&] { res = ecdsa::verify(good, PGP_HASH_SHA256, hash, off_curve); });
    EXPECT_EQ(res, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_TRUE(contains(log, "] failed to load ecdsa secp256r1 public key\n")) << log;

    Key short_p = key;
    // Dropping one byte leaves 64, a length that does not fit the curve. This ends in the same
    // error code as the two cases before it but must leave the log empty.
    short_p.p.resize(64);
    log = logged([&] { res = ecdsa::verify(good, PGP_HASH_SHA256, hash, short_p); });
    EXPECT_EQ(res, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_EQ(log, "");

    Key unknown = key;
    unknown.curve = PGP_CURVE_UNKNOWN;
    log = logged([&] { res = ecdsa::verify(good, PGP_HASH_SHA256, hash, unknown); });
    EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(contains(log, "] unknown curve\n")) << log;

    // A digest of the wrong size for the named hash does not verify.
    auto short_hash = hash;
    // 20 bytes no longer fit the 32 that "Raw(SHA-256)" demands, though the bytes that remain are
    // the right ones.
    short_hash.resize(20);
    EXPECT_EQ(ecdsa::verify(good, PGP_HASH_SHA256, short_hash, key), QEL_ERROR_INVALID_SIGNATURE);
}

// The digest is 24 bytes long. The number 77 and PGP_HASH_UNKNOWN both select plain "Raw", so a
// signature made under one verifies under the other: the hash number itself is not part of what is
// signed.
TEST(Ecdsa, UnknownHashUsesRawPadding)
{
    qel::RNG   rng;
    const Key  key = generate(rng, PGP_CURVE_NIST_P_384);
    const auto hash = hexs("00112233445566778899AABBCCDDEEFF0011223344556677");
    Signature  sig;
    ASSERT_EQ(ecdsa::sign(rng, sig, static_cast<pgp_hash_alg_t>(77), hash, key), QEL_SUCCESS);
    EXPECT_EQ(ecdsa::verify(sig, PGP_HASH_UNKNOWN, hash, key), QEL_SUCCESS);
    // The same bytes under a named hash of another length are refused.
    Signature named;
    // SHA-384 wants 48 bytes and gets 24. When signing, the mismatch comes back as
    // QEL_ERROR_UNKNOWN, whereas verify() reports the same kind of mismatch as an invalid
    // signature.
    EXPECT_EQ(ecdsa::sign(rng, named, PGP_HASH_SHA384, hash, key), QEL_ERROR_UNKNOWN);
}

TEST(Ecdsa, SignRefusesBadKeys)
{
    qel::RNG   rng;
    const Key  key = generate(rng, PGP_CURVE_NIST_P_256);
    const auto hash = digest("SHA-256", {1});
    Signature  sig;

    Key unknown = key;
    unknown.curve = PGP_CURVE_MAX;
    EXPECT_EQ(ecdsa::sign(rng, sig, PGP_HASH_SHA256, hash, unknown), QEL_ERROR_BAD_PARAMETERS);

    // A secret must lie between 1 and n - 1. The rows step outside at both ends: zero in three
    // spellings (no bytes, one byte, 32 bytes), then n itself, then a 33-byte number above n.
    struct Case {
        const char *x;
    } cases[] = {
      {""},
      {"00"},
      {"0000000000000000000000000000000000000000000000000000000000000000"},
      // The group order and beyond.
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
      {"01ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
    };
    for (const auto &c : cases) {
        Key bad = key;
        bad.x = hexm(c.x);
        qel_result_t res = QEL_SUCCESS;
        auto         log = logged([&] { res = ecdsa::sign(rng, sig, PGP_HASH_SHA256, hash, bad); });
        EXPECT_EQ(res, QEL_ERROR_UNKNOWN) << c.x;
        // Two messages are expected for one failure, the first naming the curve and the second
        // coming from sign(), so a caller's log shows both the cause and the operation.
        EXPECT_TRUE(contains(log, "] Can't load private secp256r1 key\n")) << log;
        EXPECT_TRUE(contains(log, "[sign() src/lib/crypto/ecdsa:")) << log;
        EXPECT_TRUE(contains(log, "] Can't load private key\n")) << log;
        // This object lives until the end of the loop round, so it must not be created before the
        // log of sign() has been captured above.
        qel::LogStop quiet;
        EXPECT_EQ(ecdsa::validate_key(rng, bad, true), QEL_ERROR_BAD_PARAMETERS) << c.x;
    }
    // A secret with extra leading zero bytes is the same scalar.
    Key padded = key;
    // The secret grows from 32 to 34 bytes and is accepted, unlike an r or s with an extra zero.
    // Verifying with the untouched key shows that the scalar stayed the same.
    padded.x = hexm("0000" + hex_of(bytes_of(key.x)));
    ASSERT_EQ(ecdsa::sign(rng, sig, PGP_HASH_SHA256, hash, padded), QEL_SUCCESS);
    EXPECT_EQ(ecdsa::verify(sig, PGP_HASH_SHA256, hash, key), QEL_SUCCESS);
}

TEST(Ecdsa, ValidateKey)
{
    qel::RNG rng;
    const Key key = generate(rng, PGP_CURVE_BP256);
    const Key other = generate(rng, PGP_CURVE_BP256);
    EXPECT_EQ(ecdsa::validate_key(rng, key, true), QEL_SUCCESS);

    // A secret of another key does not belong to this public point.
    Key mixed = key;
    // The public point is still the one from key, so the public check passes and the mismatch
    // shows up only when the secret is included.
    mixed.x = other.x;
    EXPECT_EQ(ecdsa::validate_key(rng, mixed, false), QEL_SUCCESS);
    EXPECT_EQ(ecdsa::validate_key(rng, mixed, true), QEL_ERROR_BAD_PARAMETERS);

    // The same point named with another curve is not on it.
    Key wrong_curve = key;
    // Points on both curves take 65 bytes, so the length fits and the refusal has to come from the
    // curve equation.
    wrong_curve.curve = PGP_CURVE_NIST_P_256;
    qel::LogStop quiet;
    EXPECT_EQ(ecdsa::validate_key(rng, wrong_curve, false), QEL_ERROR_BAD_PARAMETERS);
    Key no_curve = key;
    no_curve.curve = PGP_CURVE_UNKNOWN;
    EXPECT_EQ(ecdsa::validate_key(rng, no_curve, false), QEL_ERROR_BAD_PARAMETERS);

    // 65 is the right length for this curve, so that entry has to fail because its coordinates do
    // not give a point on it; the others have the wrong length. 33 is the size of a compressed
    // point and 129 that of an uncompressed point on a 512-bit curve.
    for (std::size_t len : {0u, 1u, 33u, 64u, 65u, 66u, 129u}) {
        std::vector<uint8_t> junk(len, 0x5C);
        // The empty buffer has no first byte to set.
        if (len) {
            junk[0] = 0x04;
        }
        Key bad = key;
        bad.p = pgp::mpi(junk);
        EXPECT_EQ(ecdsa::validate_key(rng, bad, false), QEL_ERROR_BAD_PARAMETERS) << len;
    }
}
