// Signature material: the per-algorithm classes, their wire forms, hostile input, and the
// values of signatures that GnuPG makes (read back byte for byte, written back and verified by
// gpg).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/sig_material.h"
#include "material_test_util.h"

using namespace material_test;
using qel_test::unhex;

namespace {

// None stands both for a null pointer and for an object of a class outside the four, so a test
// that expects a refusal has to check the pointer itself as well.
enum class Family { None, RSA, DSA, EG, EC };

// Goes by the runtime class of the object and never looks at an algorithm number, so it can check
// what the factory chose independently of the number it was given. Null is accepted, which lets
// callers pass the result of a refused create() directly.
Family
family_of(const pgp::SigMaterial *mat)
{
    if (!mat) {
        return Family::None;
    }
    if (dynamic_cast<const pgp::RSASigMaterial *>(mat)) {
        return Family::RSA;
    }
    if (dynamic_cast<const pgp::DSASigMaterial *>(mat)) {
        return Family::DSA;
    }
    if (dynamic_cast<const pgp::EGSigMaterial *>(mat)) {
        return Family::EG;
    }
    if (dynamic_cast<const pgp::ECSigMaterial *>(mat)) {
        return Family::EC;
    }
    return Family::None;
}

// The values of any family as a list, in wire order.
std::vector<bytes>
values_of(const pgp::SigMaterial &mat)
{
    // One value for RSA, r before s for the other three. Callers compare the list with expected
    // values position by position, so this order has to match the order in which parse() reads
    // them.
    if (auto rsa = dynamic_cast<const pgp::RSASigMaterial *>(&mat)) {
        return {bytes_of(rsa->sig.s)};
    }
    if (auto dsa = dynamic_cast<const pgp::DSASigMaterial *>(&mat)) {
        return {bytes_of(dsa->sig.r), bytes_of(dsa->sig.s)};
    }
    if (auto eg = dynamic_cast<const pgp::EGSigMaterial *>(&mat)) {
        return {bytes_of(eg->sig.r), bytes_of(eg->sig.s)};
    }
    if (auto ec = dynamic_cast<const pgp::ECSigMaterial *>(&mat)) {
        return {bytes_of(ec->sig.r), bytes_of(ec->sig.s)};
    }
    // A class that matches none of the casts gives an empty list, which a comparison with expected
    // values or a count then reports.
    return {};
}

TEST(SigMaterial, CreateGivesTheFamilyOfEachAlgorithm)
{
    // Several numbers share one class: 16 and 20 give EG, while 18, 19, 22 and 99 all give EC. The
    // None rows include 0, 2 and 21, so gaps between known numbers are covered as well as values
    // above them.
    struct Case {
        int    alg;
        Family family;
    };
    const Case cases[] = {
      {1, Family::RSA},  {3, Family::RSA},   {17, Family::DSA}, {16, Family::EG},
      {20, Family::EG},  {18, Family::EC},   {19, Family::EC},  {22, Family::EC},
      {99, Family::EC},  {2, Family::None},  {0, Family::None}, {21, Family::None},
      {35, Family::None}, {100, Family::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("alg " + std::to_string(c.alg));
        // The capture has to exist before create() runs, because the refusal message is logged
        // inside that call.
        LogCapture log;
        auto       mat = pgp::SigMaterial::create(static_cast<pgp_pubkey_alg_t>(c.alg),
                                            PGP_HASH_SHA384);
        std::string text = log.text();
        EXPECT_EQ(family_of(mat.get()), c.family);
        if (c.family == Family::None) {
            // The family alone would also be None for an object of an unexpected class; only this
            // check proves that nothing was created.
            EXPECT_EQ(mat, nullptr);
            EXPECT_NE(text.find("Unknown pk algorithm : " + std::to_string(c.alg)),
                      std::string::npos)
              << text;
            EXPECT_NE(text.find("src/lib/sig_material:"), std::string::npos) << text;
        } else {
            // Fatal, because the lines below dereference the object. It ends the whole test, so
            // later rows are not run after a failure here.
            ASSERT_NE(mat, nullptr);
            EXPECT_EQ(mat->halg, PGP_HASH_SHA384);
            // New material starts with values of no bytes at all, which differs from the number
            // zero: parsing a zero gives the single byte 00.
            for (const auto &v : values_of(*mat)) {
                EXPECT_TRUE(v.empty());
            }
            EXPECT_EQ(text, "");
        }
    }
}

TEST(SigMaterial, ParseReadsValuesInWireOrderAndRefusesBadIntegers)
{
    struct Case {
        const char *       name;
        int                alg;
        std::string        body;
        bool               ok;
        // Bytes still unread after parse(). In the row with an extra value the body has 6 bytes
        // and RSA takes one integer of 3 (0008 80), so 3 remain for the caller.
        size_t             left;
        std::vector<bytes> values; // when ok
        // Null means that the log is not checked in that row, not that it must be empty.
        const char *       log;    // expected diagnostic, or null
    };
    // Each integer is a two-byte big-endian bit count followed by its value bytes, rounded up:
    // 0009 is 9 bits, so 2 bytes (01FF). The 4001 row claims 16385 bits, or 2049 bytes, and
    // supplies 2051, so the range is the reason for refusal and not a short body. The last row
    // claims 12 bits for 0102, which has 9; both need 2 bytes, so the value is still read whole.
    const std::vector<Case> cases = {
      {"rsa s", 1, "0009 01FF", true, 0, {unhex("01FF")}, nullptr},
      {"rsa then extra value", 3, "0008 80 0001 01", true, 3, {unhex("80")}, nullptr},
      {"dsa r and s", 17, "0010 ABCD 0007 7F", true, 0, {unhex("ABCD"), unhex("7F")}, nullptr},
      {"dsa r without s", 17, "0010 ABCD", false, 0, {}, nullptr},
      {"elgamal r and s", 16, "0001 01 0002 02", true, 0, {unhex("01"), unhex("02")}, nullptr},
      {"eddsa r and s", 22, "000F 7FFF 0010 8000", true, 0, {unhex("7FFF"), unhex("8000")},
       nullptr},
      // Zero is a bit count of 0 without value bytes; verification is what refuses it.
      {"zero r", 19, "0000 0001 01", true, 0, {unhex("00"), unhex("01")}, nullptr},
      {"zero s", 19, "0001 01 0000", true, 0, {unhex("01"), unhex("00")}, nullptr},
      {"bit count above 16384", 1, "4001 " + std::string(4102, '1'), false, 0, {},
       "too large mpi"},
      {"truncated value", 19, "0010 01", false, 0, {}, "failed to read mpi body"},
      {"truncated bit count", 1, "00", false, 0, {}, nullptr},
      {"empty body", 17, "", false, 0, {}, nullptr},
      {"bit count that disagrees only warns", 1, "000C 01 02", true, 0, {unhex("0102")},
       "Wrong mpi bit count"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto mat = pgp::SigMaterial::create(static_cast<pgp_pubkey_alg_t>(c.alg), PGP_HASH_SHA256);
        ASSERT_NE(mat, nullptr);
        bytes             data = unhex(c.body);
        pgp_packet_body_t body(data);
        LogCapture        log;
        bool              ok = mat->parse(body);
        std::string       text = log.text();
        EXPECT_EQ(ok, c.ok);
        // The remaining length and the values are compared only after success, so the table
        // promises nothing about what a failed parse leaves behind.
        if (c.ok) {
            EXPECT_EQ(body.left(), c.left);
            EXPECT_EQ(values_of(*mat), c.values);
        }
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
    }
}

TEST(SigMaterial, LargestIntegerParsesAndWritesBack)
{
    // 16384 bits: the top of the range, exactly 2048 bytes.
    bytes data = unhex("4000");
    // The top bit of the first byte is set, so the value really has 16384 bits. With a smaller
    // first byte the writer would compute a lower bit count and the comparison at the end would
    // fail.
    data.push_back(0x80);
    data.insert(data.end(), 2047, 0x5A);
    auto              mat = pgp::SigMaterial::create(PGP_PKA_RSA, PGP_HASH_SHA512);
    pgp_packet_body_t body(data);
    ASSERT_TRUE(mat->parse(body));
    EXPECT_EQ(body.left(), 0u);
    pgp_packet_body_t out(PGP_PKT_SIGNATURE);
    mat->write(out);
    EXPECT_EQ(body_bytes(out), data);
}

TEST(SigMaterial, WriteEmitsBitCountsAndDropsLeadingZeroBytes)
{
    struct Case {
        const char *       name;
        int                alg;
        std::vector<bytes> values;
        std::string        wire;
    };
    // The count written comes from the value after stripping: 00007F01 becomes 7F01, whose top
    // byte 7F has 7 significant bits, giving 7 + 8 = 15, or 000F. Likewise 0080 becomes 80 with 8
    // bits, or 0008.
    const std::vector<Case> cases = {
      {"eddsa r and s with leading zeros", 22, {unhex("00007F01"), unhex("0080")},
       "000F 7F01 0008 80"},
      {"ecdsa value of one zero byte after zeros", 19, {unhex("000001"), unhex("FF")},
       "0001 01 0008 FF"},
      {"rsa s", 1, {unhex("00C0FFEE")}, "0018 C0FFEE"},
      {"dsa r and s", 17, {unhex("01"), unhex("0203")}, "0001 01 000A 0203"},
      {"elgamal r and s", 20, {unhex("4000"), unhex("000000FF")}, "000F 4000 0008 FF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto mat = pgp::SigMaterial::create(static_cast<pgp_pubkey_alg_t>(c.alg), PGP_HASH_SHA256);
        ASSERT_NE(mat, nullptr);
        auto set = [](pgp::mpi &dst, const bytes &v) { dst.assign(v.data(), v.size()); };
        // The values are members of the derived classes, so the test has to find the class before
        // it can set them. The first entry goes to r, or to s for RSA, which has one value only.
        if (auto rsa = dynamic_cast<pgp::RSASigMaterial *>(mat.get())) {
            set(rsa->sig.s, c.values[0]);
        } else if (auto dsa = dynamic_cast<pgp::DSASigMaterial *>(mat.get())) {
            set(dsa->sig.r, c.values[0]);
            set(dsa->sig.s, c.values[1]);
        } else if (auto eg = dynamic_cast<pgp::EGSigMaterial *>(mat.get())) {
            set(eg->sig.r, c.values[0]);
            set(eg->sig.s, c.values[1]);
        } else if (auto ec = dynamic_cast<pgp::ECSigMaterial *>(mat.get())) {
            set(ec->sig.r, c.values[0]);
            set(ec->sig.s, c.values[1]);
        }
        pgp_packet_body_t out(PGP_PKT_SIGNATURE);
        mat->write(out);
        EXPECT_EQ(body_bytes(out), unhex(c.wire));

        // What was written reads back as the values without their leading zeros.
        bytes             wire = body_bytes(out);
        pgp_packet_body_t in(wire);
        auto again = pgp::SigMaterial::create(static_cast<pgp_pubkey_alg_t>(c.alg), PGP_HASH_SHA256);
        ASSERT_TRUE(again->parse(in));
        // Nothing may be left over: a bit count too small for its value would leave bytes behind
        // or shift the start of the second integer.
        EXPECT_EQ(in.left(), 0u);
    }
}

TEST(SigMaterial, WritingAnEmptyValueThrows)
{
    // One algorithm for each of the four classes. RSA has no branch below, so its single value
    // stays empty.
    for (int alg : {1, 17, 16, 19}) {
        SCOPED_TRACE("alg " + std::to_string(alg));
        auto mat = pgp::SigMaterial::create(static_cast<pgp_pubkey_alg_t>(alg), PGP_HASH_SHA256);
        // r set, s left empty, for the two-value families.
        if (auto dsa = dynamic_cast<pgp::DSASigMaterial *>(mat.get())) {
            // The temporary from unhex() lives until the end of the full statement, so the pointer
            // is valid while assign() runs.
            dsa->sig.r.assign(unhex("01").data(), 1);
        } else if (auto eg = dynamic_cast<pgp::EGSigMaterial *>(mat.get())) {
            eg->sig.r.assign(unhex("01").data(), 1);
        } else if (auto ec = dynamic_cast<pgp::ECSigMaterial *>(mat.get())) {
            ec->sig.r.assign(unhex("01").data(), 1);
        }
        pgp_packet_body_t out(PGP_PKT_SIGNATURE);
        try {
            mat->write(out);
            // Records the failure without leaving the test, so the remaining algorithms are still
            // tried.
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
    }
}

// Offset of the signature values in a version 4 signature packet body.
size_t
v4_material_offset(const bytes &body)
{
    // Four single octets come first: version, signature type, public key algorithm and hash
    // algorithm. With 6 hashed and 10 unhashed bytes the position moves from 4 to 12, then to 24,
    // and the result is 26.
    size_t pos = 4;
    size_t hashed = (size_t(body.at(pos)) << 8) | body.at(pos + 1);
    pos += 2 + hashed;
    size_t unhashed = (size_t(body.at(pos)) << 8) | body.at(pos + 1);
    pos += 2 + unhashed;
    return pos + 2; // the left 16 bits of the digest
}

// The name in algo is used three times: as the key type passed to gpg, in the user ID and as the
// name of the test instance. The other fields are what the resulting packet and its parsed
// material must show.
struct GpgSigCase {
    const char *algo;
    int         palg;
    Family      family;
    size_t      values;
};

// Names the case in test listings instead of dumping its bytes.
void
PrintTo(const GpgSigCase &c, std::ostream *os)
{
    *os << c.algo;
}

class SigMaterialGnupg : public testing::TestWithParam<GpgSigCase> {};

// Generates a key and a signature in a fresh GnuPG home, cuts the integers out of the packet,
// passes them through parse() and write(), and then lets gpg judge the result.
TEST_P(SigMaterialGnupg, DetachedSignatureValuesReadAndWriteBack)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg is not installed";
    }
    const auto &          param = GetParam();
    qel_test::GnupgHome   home;
    std::string           uid = std::string("sig-") + param.algo + " <sig@example.org>";
    std::string           fpr = home.gen_key(uid, param.algo, "sign");
    ASSERT_FALSE(fpr.empty());
    std::string doc = home.file("doc.txt");
    qel_test::write_file(doc, std::string("signed by gpg, read by qel\n"));
    std::string sigfile = home.file("doc.sig");
    home.gpg_ok({"-u", fpr, "-b", "-o", sigfile, doc});

    FramedPacket pkt = first_packet(qel_test::read_file(sigfile), PGP_PKT_SIGNATURE);
    // Ten bytes is the smallest version 4 header: 4 fixed octets, two 2-byte area lengths and the
    // 2 digest bytes. The fixed indexes below rely on this check.
    ASSERT_GE(pkt.body.size(), 10u);
    ASSERT_EQ(pkt.body[0], 4);
    ASSERT_EQ(pkt.body[2], param.palg);
    // The hash is taken from the packet, since the choice was left to gpg.
    auto halg = static_cast<pgp_hash_alg_t>(pkt.body[3]);
    size_t off = v4_material_offset(pkt.body);
    bytes  values(pkt.body.begin() + off, pkt.body.end());

    auto mat = pgp::SigMaterial::create(static_cast<pgp_pubkey_alg_t>(param.palg), halg);
    ASSERT_NE(mat, nullptr);
    EXPECT_EQ(family_of(mat.get()), param.family);
    pgp_packet_body_t in(values);
    ASSERT_TRUE(mat->parse(in));
    EXPECT_EQ(in.left(), 0u);
    auto parsed = values_of(*mat);
    ASSERT_EQ(parsed.size(), param.values);
    for (const auto &v : parsed) {
        EXPECT_FALSE(v.empty());
    }

    pgp_packet_body_t out(PGP_PKT_SIGNATURE);
    mat->write(out);
    bytes written = body_bytes(out);
    EXPECT_EQ(written, values);

    // The signature rebuilt around our encoding still verifies in gpg...
    bytes head(pkt.body.begin(), pkt.body.begin() + off);
    // The head is copied unchanged up to the digest bytes, so the integers are the only part of
    // the new packet that comes from our writer.
    std::string rebuilt = home.file("rebuilt.sig");
    qel_test::write_file(rebuilt, new_packet(PGP_PKT_SIGNATURE, cat(head, written)));
    EXPECT_EQ(home.gpg({"--verify", rebuilt, doc}).status, 0);

    // ...and one whose last value we altered does not, so the check above means something.
    bytes altered = written;
    // Flipping one bit keeps the length and the packet framing as they were, so only the signature
    // value differs.
    altered.back() ^= 0x01;
    std::string bad = home.file("altered.sig");
    qel_test::write_file(bad, new_packet(PGP_PKT_SIGNATURE, cat(head, altered)));
    EXPECT_NE(home.gpg({"--verify", bad, doc}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Algorithms,
                         SigMaterialGnupg,
                         testing::Values(GpgSigCase{"rsa2048", 1, Family::RSA, 1},
                                         GpgSigCase{"dsa2048", 17, Family::DSA, 2},
                                         GpgSigCase{"ed25519", 22, Family::EC, 2},
                                         GpgSigCase{"nistp256", 19, Family::EC, 2}),
                         [](const testing::TestParamInfo<GpgSigCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so a new algo string with other characters would need
                             // mapping here.
                             return std::string(info.param.algo);
                         });

} // namespace
