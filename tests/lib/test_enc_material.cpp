// Encrypted session-key material: the per-algorithm classes, their wire forms and bounds, the
// published ML-KEM-768 + X25519 sample, our own composite encryption, and the session-key
// packets of messages that GnuPG encrypts (read back byte for byte, written back and decrypted
// by gpg).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/crypto/kyber_ecdh_composite.h"
#include "lib/crypto/rng.h"
#include "lib/enc_material.h"
#include "lib/exception.h"
#include "material_test_util.h"

using namespace material_test;
using qel_test::unhex;

namespace {

// The outcome of a type test as one value, so that a table can state the class it expects. None
// stands for a null pointer as well as for a class outside the list.
enum class Family { None, RSA, EG, SM2, ECDH, Mlkem };

// Tells the class by trying dynamic_cast against each known type in turn. Null has to be handled
// first. Because None has two meanings, a caller that cares about null must compare the pointer
// too.
Family
family_of(const pgp::EncMaterial *mat)
{
    if (!mat) {
        return Family::None;
    }
    if (dynamic_cast<const pgp::RSAEncMaterial *>(mat)) {
        return Family::RSA;
    }
    if (dynamic_cast<const pgp::EGEncMaterial *>(mat)) {
        return Family::EG;
    }
    if (dynamic_cast<const pgp::SM2EncMaterial *>(mat)) {
        return Family::SM2;
    }
    if (dynamic_cast<const pgp::ECDHEncMaterial *>(mat)) {
        return Family::ECDH;
    }
    if (dynamic_cast<const pgp::MlkemEcdhEncMaterial *>(mat)) {
        return Family::Mlkem;
    }
    return Family::None;
}

// The values of the MPI-based families in wire order (the ECDH wrapped key last).
std::vector<bytes>
values_of(const pgp::EncMaterial &mat)
{
    // The pointer forms of dynamic_cast give null on a mismatch, so each test falls through to the
    // next one.
    if (auto rsa = dynamic_cast<const pgp::RSAEncMaterial *>(&mat)) {
        return {bytes_of(rsa->enc.m)};
    }
    if (auto eg = dynamic_cast<const pgp::EGEncMaterial *>(&mat)) {
        return {bytes_of(eg->enc.g), bytes_of(eg->enc.m)};
    }
    if (auto sm2 = dynamic_cast<const pgp::SM2EncMaterial *>(&mat)) {
        return {bytes_of(sm2->enc.m)};
    }
    if (auto ecdh = dynamic_cast<const pgp::ECDHEncMaterial *>(&mat)) {
        // The point is an MPI and goes through bytes_of, while the wrapped key is already a plain
        // byte vector.
        return {bytes_of(ecdh->enc.p), ecdh->enc.m};
    }
    // ML-KEM material ends here with an empty list: its fields are no MPIs. A loop over this
    // result therefore checks nothing for that family.
    return {};
}

// Pins which algorithm numbers give an object, which class each gets, and the state of a new
// object before parse. Numbers 1 and 2 share the RSA class, 16 and 20 the Elgamal class.
TEST(EncMaterial, CreateGivesTheFamilyOfEachAlgorithm)
{
    struct Case {
        int    alg;
        Family family;
    };
    const Case cases[] = {
      {1, Family::RSA},   {2, Family::RSA},    {16, Family::EG},   {20, Family::EG},
      {18, Family::ECDH}, {35, Family::Mlkem}, {99, Family::SM2},  {3, Family::None},
      {0, Family::None},  {17, Family::None},  {19, Family::None}, {22, Family::None},
      {21, Family::None}, {100, Family::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("alg " + std::to_string(c.alg));
        // The capture has to exist before create runs, or the diagnostic would be missed.
        LogCapture  log;
        auto        mat = pgp::EncMaterial::create(static_cast<pgp_pubkey_alg_t>(c.alg));
        std::string text = log.text();
        EXPECT_EQ(family_of(mat.get()), c.family);
        if (c.family == Family::None) {
            EXPECT_EQ(mat, nullptr);
            // The message must carry the refused number itself, so a failure can be traced from
            // the log alone.
            EXPECT_NE(text.find("unknown pk alg " + std::to_string(c.alg)), std::string::npos)
              << text;
            EXPECT_NE(text.find("src/lib/enc_material:"), std::string::npos) << text;
            continue;
        }
        // Fatal, unlike the checks around it, because the following lines dereference mat.
        ASSERT_NE(mat, nullptr);
        EXPECT_EQ(text, "");
        // Version 3 is the starting state, so code that reads another packet version must set it
        // before parse. The cipher stays unknown until parse or the caller fills it.
        EXPECT_EQ(mat->version, PGP_PKSK_V3);
        EXPECT_EQ(mat->salg, PGP_SA_UNKNOWN);
        // This class is told its algorithm when it is built, and create must pass it on.
        if (auto kem = dynamic_cast<pgp::MlkemEcdhEncMaterial *>(mat.get())) {
            EXPECT_EQ(kem->alg, PGP_PKA_KYBER768_X25519);
        }
    }
}

// Runs each body through create, parse and write. A good case must give the expected values, leave
// the expected number of unread bytes, and write back to the same bytes.
TEST(EncMaterial, ParseReadsValuesAndRefusesBadInput)
{
    // 96 hex digits make 48 bytes of 0xAA, the longest wrapped key that parse takes.
    const std::string wrapped48 = std::string(96, 'A');
    struct Case {
        const char *       name;
        int                alg;
        std::string        body;
        bool               ok;
        std::vector<bytes> values; // when ok
        // Bytes that parse leaves unread. Trailing data is no error at this level.
        size_t             left;
        const char *       log;    // expected diagnostic, or null
    };
    // An MPI is a two-byte bit count and then the value: 000B says 11 bits, so two bytes follow,
    // and 0401 has exactly 11. For 4001 the count is 16385 bits or 2049 bytes; the body holds
    // 2052, so the size limit must refuse it and not a short read. 0020 asks for four bytes where
    // two are present.
    const std::vector<Case> cases = {
      {"rsa m", 1, "000B 0401", true, {unhex("0401")}, 0, nullptr},
      {"rsa m, more left for the packet to judge", 2, "0008 FF 00", true, {unhex("FF")}, 1,
       nullptr},
      // Zero is a bit count of 0 without value bytes; decryption is what refuses it.
      {"rsa zero m", 1, "0000", true, {unhex("00")}, 0, nullptr},
      {"rsa m above 16384 bits", 1, "4001" + std::string(4104, '7'), false, {}, 0,
       "too large mpi"},
      {"rsa truncated m", 1, "0020 0102", false, {}, 0, "failed to read mpi body"},
      {"rsa empty body", 1, "", false, {}, 0, nullptr},
      {"elgamal g and m", 16, "0002 03 0008 F0", true, {unhex("03"), unhex("F0")}, 0, nullptr},
      {"elgamal body ends after g", 20, "0002 03", false, {}, 0, nullptr},
      {"sm2 m", 99, "0010 8001", true, {unhex("8001")}, 0, nullptr},
      {"ecdh wrapped key of 48 bytes", 18, "0003 05 30" + wrapped48, true,
       {unhex("05"), unhex(wrapped48)}, 0, nullptr},
      {"ecdh wrapped key of 49 bytes", 18, "0003 05 31" + wrapped48 + "AA", false, {}, 0,
       "wrong ecdh m len"},
      {"ecdh length 255", 18, "0003 05 FF" + wrapped48, false, {}, 0, "wrong ecdh m len"},
      {"ecdh empty wrapped key", 18, "0003 05 00", true, {unhex("05"), {}}, 0, nullptr},
      {"ecdh truncated wrapped key", 18, "0003 05 05 01020304", false, {}, 0, nullptr},
      {"ecdh without length byte", 18, "0003 05", false, {}, 0, nullptr},
      {"ecdh zero point", 18, "0000 00", true, {unhex("00"), {}}, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto mat = pgp::EncMaterial::create(static_cast<pgp_pubkey_alg_t>(c.alg));
        ASSERT_NE(mat, nullptr);
        bytes             data = unhex(c.body);
        // Built from bytes, the body is a source to read from; built from a packet tag, as below,
        // it is empty and collects what is written.
        pgp_packet_body_t body(data);
        LogCapture        log;
        bool              ok = mat->parse(body);
        std::string       text = log.text();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(values_of(*mat), c.values);
            EXPECT_EQ(body.left(), c.left);
            // Canonical input writes back as it came (less what the packet would refuse).
            pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
            mat->write(out);
            // With "0008 FF 00" one byte is left over, so the output must be 0008 FF.
            EXPECT_EQ(body_bytes(out), bytes(data.begin(), data.end() - c.left));
        }
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            // Without an expected message only the length complaint is ruled out. This separates a
            // wrapped key cut short, such as length 5 with four bytes, from one whose length byte
            // is refused.
            EXPECT_EQ(text.find("wrong ecdh m len"), std::string::npos) << text;
        }
    }
}

// Covers values that parse would not produce: numbers with leading zeros, an empty number, and a
// wrapped key too long for its length byte.
TEST(EncMaterial, WriteDropsLeadingZerosAndRefusesValuesWithoutWireForm)
{
    pgp::EGEncMaterial eg;
    // The bit count is taken from the value, not from the stored size: 00 00 03 goes out as 0002
    // 03, and 00 80 as 0008 80.
    eg.enc.g.assign(unhex("000003").data(), 3);
    eg.enc.m.assign(unhex("0080").data(), 2);
    pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
    eg.write(out);
    EXPECT_EQ(body_bytes(out), unhex("0002 03 0008 80"));

    struct Case {
        const char *name;
        size_t      plen; // 0 leaves p empty
        size_t      mlen;
        bool        throws;
    };
    // Writing is limited by the one-byte length, so 255 passes and 256 does not. This is wider
    // than parse, which refuses anything above 48, so what write accepts need not be readable
    // again.
    const Case cases[] = {
      {"empty point", 0, 40, true},
      {"wrapped key of 255 bytes", 65, 255, false},
      {"wrapped key of 256 bytes", 65, 256, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::ECDHEncMaterial ecdh;
        // The fill byte is not zero, so no leading byte is dropped and the point keeps its full
        // length on the wire.
        bytes                p(c.plen, 0x04);
        ecdh.enc.p.assign(p.data(), p.size());
        ecdh.enc.m.assign(c.mlen, 0x5C);
        pgp_packet_body_t dst(PGP_PKT_PK_SESSION_KEY);
        if (c.throws) {
            // Caught by hand instead of with EXPECT_THROW, because the error code is checked as
            // well.
            try {
                ecdh.write(dst);
                ADD_FAILURE() << "no exception";
            } catch (const qel::qel_exception &e) {
                EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
            }
        } else {
            ecdh.write(dst);
            // Two bytes of bit count, the point, the length byte and the key: 2 + 65 + 1 + 255 =
            // 323. A mismatch must stop the test, since the next line indexes into the buffer; the
            // length byte sits at 67.
            ASSERT_EQ(dst.size(), 2 + c.plen + 1 + c.mlen);
            EXPECT_EQ(dst.data()[2 + c.plen], c.mlen);
        }
    }

    // The number was never assigned. An empty MPI is refused, unlike the value zero, which has the
    // wire form 0000.
    pgp::RSAEncMaterial rsa;
    pgp_packet_body_t   dst(PGP_PKT_PK_SESSION_KEY);
    EXPECT_THROW(rsa.write(dst), qel::qel_exception);
}

// The ML-KEM-768 ciphertext of 1088 bytes together with the 32-byte X25519 public key.
const size_t KEM_CT = 1120;

// Filler in place of a real ciphertext, enough for parse and write, which go by its length. The
// bytes run 01, 08, 0F and on, so neighbours differ and a dropped or shifted byte shows in a
// comparison.
bytes
kem_ciphertext(size_t len = KEM_CT)
{
    bytes ct(len);
    for (size_t i = 0; i < len; i++) {
        ct[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return ct;
}

// The length byte after the ciphertext means different things by version: in version 3 it counts a
// cipher byte and the wrapped key, in version 6 the key alone.
TEST(EncMaterial, MlkemEcdhParseFollowsThePacketVersion)
{
    struct Case {
        const char *        name;
        pgp_pkesk_version_t version;
        size_t              ctlen;
        std::string         tail;
        bool                ok;
        int                 salg;    // when ok
        std::string         wrapped; // when ok
        const char *        log;
    };
    const std::string w40 = std::string(80, 'E');
    // In the first case 29 is 41, one cipher byte and 40 key bytes. Length 1 leaves an empty key,
    // and length 0 is refused because the cipher byte would not fit. "05 09 AABB" promises four
    // key bytes and has two. In version 6, 02 is simply two key bytes, and the cipher keeps its
    // unset value, 255.
    const std::vector<Case> cases = {
      {"v3 with a 40-byte key", PGP_PKSK_V3, KEM_CT, "29 09" + w40, true, 9, w40, nullptr},
      {"v3 length 1: cipher only", PGP_PKSK_V3, KEM_CT, "01 07", true, 7, "", nullptr},
      {"v3 length 0", PGP_PKSK_V3, KEM_CT, "00 09", false, 0, "",
       "failed to get kyber-ecdh wrapped session key length"},
      {"no length byte", PGP_PKSK_V3, KEM_CT, "", false, 0, "",
       "failed to get kyber-ecdh wrapped session key length"},
      {"v3 without cipher byte", PGP_PKSK_V3, KEM_CT, "05", false, 0, "", "failed to get salg"},
      {"v3 short key", PGP_PKSK_V3, KEM_CT, "05 09 AABB", false, 0, "",
       "failed to get kyber-ecdh session key"},
      {"short ciphertext", PGP_PKSK_V3, KEM_CT - 1, "", false, 0, "",
       "failed to get kyber-ecdh ciphertext"},
      {"v6 has no cipher byte", PGP_PKSK_V6, KEM_CT, "02 AABB", true, 255, "AABB", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::MlkemEcdhEncMaterial mat(PGP_PKA_KYBER768_X25519);
        // The material does not hold its own version, so it must be set before parse to choose the
        // layout.
        mat.version = c.version;
        bytes             data = cat(kem_ciphertext(c.ctlen), unhex(c.tail));
        pgp_packet_body_t body(data);
        LogCapture        log;
        bool              ok = mat.parse(body);
        std::string       text = log.text();
        EXPECT_EQ(ok, c.ok);
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(body.left(), 0u);
        // The default length fits here because a case with a short ciphertext has already left the
        // loop.
        EXPECT_EQ(mat.enc.composite_ciphertext, kem_ciphertext());
        EXPECT_EQ(mat.salg, c.salg);
        EXPECT_EQ(mat.enc.wrapped_sesskey, unhex(c.wrapped));
        pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
        mat.write(out);
        EXPECT_EQ(body_bytes(out), data);
    }
}

// The writing side of the same layout, with the largest key for each version and a ciphertext that
// must be exactly KEM_CT bytes long.
TEST(EncMaterial, MlkemEcdhWriteCountsTheCipherByteInVersion3)
{
    struct Case {
        const char *        name;
        pgp_pkesk_version_t version;
        size_t              ctlen;
        size_t              wrapped;
        bool                throws;
    };
    // The limit is on the length byte, not on the key: in version 3, 254 + 1 = 255 still fits and
    // 255 + 1 = 256 does not, while version 6 takes all 255.
    const Case cases[] = {
      {"v3, 40 bytes", PGP_PKSK_V3, KEM_CT, 40, false},
      {"v6, 40 bytes", PGP_PKSK_V6, KEM_CT, 40, false},
      {"v3, 254 bytes: length byte 255", PGP_PKSK_V3, KEM_CT, 254, false},
      {"v3, 255 bytes do not fit", PGP_PKSK_V3, KEM_CT, 255, true},
      {"v6, 255 bytes", PGP_PKSK_V6, KEM_CT, 255, false},
      {"ciphertext one byte short", PGP_PKSK_V3, KEM_CT - 1, 40, true},
      {"ciphertext one byte long", PGP_PKSK_V3, KEM_CT + 1, 40, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::MlkemEcdhEncMaterial mat(PGP_PKA_KYBER768_X25519);
        mat.version = c.version;
        // Set for both versions, yet expected on the wire in version 3 only.
        mat.salg = PGP_SA_AES_256;
        mat.enc.composite_ciphertext = kem_ciphertext(c.ctlen);
        mat.enc.wrapped_sesskey.assign(c.wrapped, 0x3C);
        pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
        if (c.throws) {
            try {
                mat.write(out);
                ADD_FAILURE() << "no exception";
            } catch (const qel::qel_exception &e) {
                EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
            }
            continue;
        }
        mat.write(out);
        // The expected bytes are put together by hand, so that an error shared by write and parse
        // cannot hide. A 40-byte key gives length 41 in version 3 and 40 in version 6.
        bytes expect = kem_ciphertext();
        if (c.version == PGP_PKSK_V3) {
            expect.push_back(static_cast<uint8_t>(c.wrapped + 1));
            expect.push_back(PGP_SA_AES_256);
        } else {
            expect.push_back(static_cast<uint8_t>(c.wrapped));
        }
        expect.insert(expect.end(), c.wrapped, 0x3C);
        EXPECT_EQ(body_bytes(out), expect);
    }
}

// The body is well formed for ML-KEM-768 + X25519, so the refusal can only come from the algorithm
// the object was built with.
TEST(EncMaterial, MlkemEcdhOfAnotherAlgorithmFailsToParse)
{
    pgp::MlkemEcdhEncMaterial mat(PGP_PKA_ECDH);
    bytes                     data = cat(kem_ciphertext(), unhex("01 09"));
    pgp_packet_body_t         body(data);
    LogCapture                log;
    EXPECT_FALSE(mat.parse(body));
}

// The published ML-KEM-768 + X25519 sample: the session-key packet of the message and the
// secret subkey it was encrypted to.
struct PqcSample {
    FramedPacket pkesk;
    FramedPacket subkey;
};

PqcSample
load_pqc_sample()
{
    std::string dir = std::string(QEL_TEST_DATA_DIR) + "/vectors/pqc-v4/";
    return {first_packet(qel_test::read_file(dir + "v4-eddsa-sample-message-v1.asc"),
                         PGP_PKT_PK_SESSION_KEY),
            first_packet(qel_test::read_file(dir + "v4-eddsa-sample-sk.asc"),
                         PGP_PKT_SECRET_SUBKEY)};
}

// Feeds the parsed fields straight into decryption, so the known session key confirms parse
// independently of write.
TEST(EncMaterial, MlkemEcdhPublishedSampleParsesWritesBackAndDecrypts)
{
    PqcSample sample = load_pqc_sample();
    // Ten bytes come before the material: version, eight bytes of key ID and the algorithm. Then
    // follow the ciphertext, the length and cipher bytes, and 40 bytes that wrap a 32-byte key.
    ASSERT_EQ(sample.pkesk.body.size(), 10u + 1120 + 2 + 40);
    ASSERT_EQ(sample.pkesk.body[0], 3);
    ASSERT_EQ(sample.pkesk.body[9], PGP_PKA_KYBER768_X25519);
    bytes material(sample.pkesk.body.begin() + 10, sample.pkesk.body.end());

    auto mat = pgp::EncMaterial::create(PGP_PKA_KYBER768_X25519);
    ASSERT_NE(mat, nullptr);
    pgp_packet_body_t in(material);
    ASSERT_TRUE(mat->parse(in));
    EXPECT_EQ(in.left(), 0u);
    // The reference form of the cast throws on a wrong type, so no null check is needed.
    auto &kem = dynamic_cast<pgp::MlkemEcdhEncMaterial &>(*mat);
    EXPECT_EQ(kem.salg, PGP_SA_AES_256);
    EXPECT_EQ(kem.enc.composite_ciphertext.size(), 1120u);
    EXPECT_EQ(kem.enc.wrapped_sesskey.size(), 40u);

    pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
    mat->write(out);
    EXPECT_EQ(body_bytes(out), material);

    // Secret subkey: version, creation time, algorithm, 1216 public bytes, usage 0 (clear),
    // 96 secret bytes, checksum.
    const bytes &key = sample.subkey.body;
    // The offsets below rest on this exact size, 1321: public bytes from 6, usage at 1222, secret
    // bytes from 1223 and the checksum in the last two.
    ASSERT_EQ(key.size(), 1u + 4 + 1 + 1216 + 1 + 96 + 2);
    ASSERT_EQ(key[5], PGP_PKA_KYBER768_X25519);
    // Any other usage value would mean that the secret bytes are encrypted and could not be handed
    // to the private key as they are.
    ASSERT_EQ(key[6 + 1216], 0);
    std::vector<uint8_t> pubenc(key.begin() + 6, key.begin() + 6 + 1216);
    const uint8_t *      secenc = key.data() + 6 + 1216 + 1;
    pgp_kyber_ecdh_composite_public_key_t  pub(pubenc, PGP_PKA_KYBER768_X25519);
    pgp_kyber_ecdh_composite_private_key_t priv(secenc, 96, PGP_PKA_KYBER768_X25519);

    qel::RNG          rng;
    qel::secure_bytes sesskey(64);
    // Goes in as the room in the buffer and comes back as the length of the key, hence the resize
    // before the comparison.
    size_t            len = sesskey.size();
    ASSERT_EQ(priv.decrypt(&rng, sesskey.data(), len, kem.enc, pub), QEL_SUCCESS);
    sesskey.resize(len);
    EXPECT_EQ(bytes(sesskey.begin(), sesskey.end()),
              unhex("b4dc7197e1519822ca689da484643edf272934d98ae1974b5d88317a7a6a3c4f"));

    // A ciphertext damaged by the parser would not decrypt to that key: damage it on purpose
    // once to see that the comparison above depends on every field that parse fills.
    auto damaged = kem.enc;
    // A single flipped bit must make decryption fail outright, not return a different key.
    damaged.wrapped_sesskey[0] ^= 1;
    qel::secure_bytes bad(64);
    size_t            badlen = bad.size();
    EXPECT_NE(priv.decrypt(&rng, bad.data(), badlen, damaged, pub), QEL_SUCCESS);
}

// Takes a fresh key pair through encrypt, write, parse and decrypt for both packet versions. The
// pair is shared because the version affects only the wire form.
TEST(EncMaterial, MlkemEcdhOwnEncryptionRoundTrips)
{
    qel::RNG             rng;
    pgp_kyber_ecdh_key_t key;
    ASSERT_EQ(pgp_kyber_ecdh_composite_key_t::gen_keypair(&rng, &key, PGP_PKA_KYBER768_X25519),
              QEL_SUCCESS);
    for (auto version : {PGP_PKSK_V3, PGP_PKSK_V6}) {
        SCOPED_TRACE("version " + std::to_string(version));
        qel::secure_bytes sesskey(32);
        rng.get(sesskey.data(), sesskey.size());

        pgp::MlkemEcdhEncMaterial mat(PGP_PKA_KYBER768_X25519);
        mat.version = version;
        // Only carried along: encrypt is not given it, so it need not match the 32-byte session
        // key.
        mat.salg = PGP_SA_AES_128;
        ASSERT_EQ(key.pub.encrypt(&rng, &mat.enc, sesskey.data(), sesskey.size()), QEL_SUCCESS);
        pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
        mat.write(out);
        bytes wire = body_bytes(out);
        // 1162 bytes in version 3 and 1161 in version 6, which has no cipher byte.
        EXPECT_EQ(wire.size(), 1120 + 1 + (version == PGP_PKSK_V3 ? 1 : 0) + 40);

        auto back = pgp::EncMaterial::create(PGP_PKA_KYBER768_X25519);
        // create starts at version 3. Without this line a version 6 body would lose its first key
        // byte to the cipher field and leave a 39-byte key.
        back->version = version;
        pgp_packet_body_t in(wire);
        ASSERT_TRUE(back->parse(in));
        EXPECT_EQ(in.left(), 0u);
        auto &kem = dynamic_cast<pgp::MlkemEcdhEncMaterial &>(*back);
        EXPECT_EQ(kem.enc.composite_ciphertext, mat.enc.composite_ciphertext);
        EXPECT_EQ(kem.enc.wrapped_sesskey, mat.enc.wrapped_sesskey);
        // Version 6 does not carry the cipher, so the value set before writing is not expected
        // back.
        EXPECT_EQ(kem.salg, version == PGP_PKSK_V3 ? PGP_SA_AES_128 : PGP_SA_UNKNOWN);

        qel::secure_bytes dec(64);
        size_t            len = dec.size();
        // Decrypts what was parsed, not the object that was encrypted into, so the wire form is
        // part of the round trip.
        ASSERT_EQ(key.priv.decrypt(&rng, dec.data(), len, kem.enc, key.pub), QEL_SUCCESS);
        dec.resize(len);
        EXPECT_EQ(dec, sesskey);
    }
}

// One kind of recipient key. The first three strings go to gpg or into the user ID; the number is
// what the session-key packet must show, and the family is the class create must give for it.
struct GpgEncCase {
    const char *name;
    const char *primary; // signing primary key
    const char *subkey;  // its encryption subkey
    int         alg;
    Family      family;
};

// Names the case in test listings instead of dumping its bytes.
void
PrintTo(const GpgEncCase &c, std::ostream *os)
{
    *os << c.name;
}

// Needs no state of its own; each case makes its own keyring in the test body.
class EncMaterialGnupg : public testing::TestWithParam<GpgEncCase> {};

// Lets gpg judge both directions: its packet must parse and write back unchanged, and gpg must
// decrypt a message that carries our bytes.
TEST_P(EncMaterialGnupg, SessionKeyPacketReadsWritesBackAndDecrypts)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg is not installed";
    }
    const auto &        param = GetParam();
    qel_test::GnupgHome home;
    std::string         uid = std::string("enc-") + param.name + " <enc@example.org>";
    std::string         fpr = home.gen_key(uid, param.primary, "sign");
    ASSERT_FALSE(fpr.empty());
    // The primary key is made for signing only, so without this subkey gpg would have nothing to
    // encrypt to.
    home.gpg_ok({"--quick-add-key", fpr, param.subkey, "encr", "never"});

    const std::string text = "for the recipient's eyes only\n";
    std::string       plain = home.file("plain.txt");
    std::string       msgfile = home.file("msg.gpg");
    qel_test::write_file(plain, text);
    // The trust model spares the encryption any question about the validity of the new key.
    home.gpg_ok({"--trust-model", "always", "-r", fpr, "-e", "-o", msgfile, plain});
    bytes msg = qel_test::read_file(msgfile);

    // The session-key packet comes first in an encrypted message; at() throws if no packet was
    // found.
    FramedPacket pkt = framed_packets(msg).at(0);
    ASSERT_EQ(pkt.tag, PGP_PKT_PK_SESSION_KEY);
    ASSERT_GT(pkt.body.size(), 10u);
    ASSERT_EQ(pkt.body[0], 3);
    ASSERT_EQ(pkt.body[9], param.alg);
    bytes material(pkt.body.begin() + 10, pkt.body.end());

    auto mat = pgp::EncMaterial::create(static_cast<pgp_pubkey_alg_t>(param.alg));
    ASSERT_NE(mat, nullptr);
    EXPECT_EQ(family_of(mat.get()), param.family);
    pgp_packet_body_t in(material);
    ASSERT_TRUE(mat->parse(in));
    EXPECT_EQ(in.left(), 0u);
    // An empty value would mean that a field was skipped, whatever parse returned.
    for (const auto &v : values_of(*mat)) {
        EXPECT_FALSE(v.empty());
    }

    pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
    mat->write(out);
    bytes written = body_bytes(out);
    // Equality needs numbers without leading zeros from gpg, since write drops them.
    EXPECT_EQ(written, material);

    // The message with its session-key packet rebuilt from our encoding still decrypts...
    bytes       head(pkt.body.begin(), pkt.body.begin() + 10);
    // The raw size covers the packet header too, so the rest begins exactly at the next packet.
    bytes       rest(msg.begin() + pkt.raw.size(), msg.end());
    std::string rebuilt = home.file("rebuilt.gpg");
    // The packet gets a new header around the old ten bytes and our material; the encrypted data
    // after it stays untouched.
    qel_test::write_file(rebuilt,
                         cat(new_packet(PGP_PKT_PK_SESSION_KEY, cat(head, written)), rest));
    auto res = home.gpg({"-d", rebuilt});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.text(), text);

    // ...and with the last byte of our encoding altered it does not.
    bytes altered = written;
    // The last byte belongs to the wrapped key for ECDH and to the final number for RSA and
    // Elgamal, so the change always hits encrypted key data.
    altered.back() ^= 0x01;
    std::string bad = home.file("altered.gpg");
    qel_test::write_file(bad,
                         cat(new_packet(PGP_PKT_PK_SESSION_KEY, cat(head, altered)), rest));
    // Only the text is compared, as the point is that the plaintext must not come out; the exit
    // status is left open.
    EXPECT_NE(home.gpg({"-d", bad}).text(), text);
}

// The four families of ECDH curves share algorithm 18 but differ in curve and point encoding. The
// last argument turns the case name into the test name, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
  Algorithms,
  EncMaterialGnupg,
  testing::Values(GpgEncCase{"rsa2048", "rsa2048", "rsa2048", 1, Family::RSA},
                  GpgEncCase{"elg2048", "dsa2048", "elg2048", 16, Family::EG},
                  GpgEncCase{"cv25519", "ed25519", "cv25519", 18, Family::ECDH},
                  GpgEncCase{"nistp256", "nistp256", "nistp256", 18, Family::ECDH},
                  GpgEncCase{"brainpoolP256r1", "brainpoolP256r1", "brainpoolP256r1", 18,
                             Family::ECDH},
                  GpgEncCase{"secp256k1", "secp256k1", "secp256k1", 18, Family::ECDH}),
  [](const testing::TestParamInfo<GpgEncCase> &info) { return std::string(info.param.name); });

} // namespace
