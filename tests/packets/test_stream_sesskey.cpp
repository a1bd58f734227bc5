// Session-key and one-pass signature packets from hand-built bodies: every wire field read and
// written back byte for byte, the length bounds of the password packets, and hostile bodies
// refused with their codes and diagnostics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/enc_material.h"
#include "lib/exception.h"
#include "packets/stream-sesskey.h"
#include "packets/stream_test_util.h"
#include "support/framed_packets.h"
#include "support/gnupg_home.h"
#include "support/pgp_packets.h"

using namespace stream_test;
using qel_test::new_packet;
using qel_test::parse_packet;
using qel_test::unhex;
using qel_test::write_packet;

namespace {

// One refused body for check_failures, given without its packet header, since the helper adds the
// header for the tag it is told.
struct Failure {
    const char * name;
    std::string  body; // hex
    qel_result_t code;
    // Expected diagnostic; "" for a silent failure, null when only the material's reader
    // speaks.
    const char *diag;
};

// Each case gets a fresh record and a fresh log capture, so neither fields nor log text carry over
// from the case before. A missing diagnostic ends the run through the remaining cases, because the
// ASSERT returns from this function; the other mismatches are recorded and the loop goes on.
template <typename T>
void
check_failures(const std::vector<Failure> &cases, uint8_t tag)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        T          rec;
        LogCapture cap;
        EXPECT_EQ(parse_packet(rec, new_packet(tag, unhex(c.body))), c.code);
        std::string log = cap.text();
        // The null test has to come before the dereference. A null diag fails both conditions, so
        // for such a case the return code is the whole check and the log may hold anything.
        if (c.diag && *c.diag) {
            // "[parse() src/packets/stream-packet:LINE] text" (parse_material for extra bytes)
            size_t at = log.find(c.diag);
            // The position found here anchors the search for the start of the line below, so going
            // on with npos would pick out an unrelated part of the log.
            ASSERT_NE(at, std::string::npos) << log;
            // Cuts out what stands before the diagnostic on its own line. With a newline at 40 and
            // the text at 70, the piece starts at 41 and is 29 characters long; without an earlier
            // newline it starts at 0.
            size_t start = log.rfind('\n', at);
            std::string line = log.substr(start == std::string::npos ? 0 : start + 1,
                                          at - (start == std::string::npos ? 0 : start + 1));
            // rfind with position 0 can match at the very start and nowhere else, which makes it a
            // prefix test. Leaving the name open after "parse" lets parse and parse_material both
            // pass.
            EXPECT_EQ(line.rfind("[parse", 0), 0u) << line;
            EXPECT_NE(line.find("() src/packets/stream-packet:"), std::string::npos) << line;
        } else if (c.diag) {
            EXPECT_EQ(log, "");
        }
    }
}

// The eight bytes all differ, so a swapped or shifted byte in a key ID shows up in the comparison.
const std::string KEYID = "0102030405060708";
const std::string SALT = "a1a2a3a4a5a6a7a8";

bytes
keyid_bytes()
{
    return unhex(KEYID);
}

/* One-pass signature */

TEST(OnePassSig, FieldsReadAndWrittenBackExactly)
{
    // The body is 13 bytes: version, signature type, hash, public-key algorithm, eight key ID
    // bytes and the nested flag. The other columns repeat those bytes as the values the parser has
    // to store.
    struct Case {
        std::string    body;
        pgp_sig_type_t type;
        pgp_hash_alg_t halg;
        pgp_pubkey_alg_t palg;
        uint8_t        nested;
    };
    const std::vector<Case> cases = {
        {"03 00 08 01" + KEYID + "01", PGP_SIG_BINARY, PGP_HASH_SHA256, PGP_PKA_RSA, 1},
        {"03 01 0a 16" + KEYID + "00", PGP_SIG_TEXT, PGP_HASH_SHA512, PGP_PKA_EDDSA, 0},
        // Values nobody knows are kept as they stand.
        {"03 7f fe 63" + KEYID + "ff", static_cast<pgp_sig_type_t>(0x7f),
         static_cast<pgp_hash_alg_t>(0xfe), PGP_PKA_SM2, 0xff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        bytes              pkt = new_packet(PGP_PKT_ONE_PASS_SIG, unhex(c.body));
        pgp_one_pass_sig_t ops;
        ASSERT_EQ(parse_packet(ops, pkt), QEL_SUCCESS);
        EXPECT_EQ(ops.version, 3);
        EXPECT_EQ(ops.type, c.type);
        EXPECT_EQ(ops.halg, c.halg);
        EXPECT_EQ(ops.palg, c.palg);
        // The record keeps the key ID in its own container type, so both sides are turned into
        // bytes before they are compared.
        EXPECT_EQ(bytes(ops.keyid.begin(), ops.keyid.end()), keyid_bytes());
        EXPECT_EQ(ops.nested, c.nested);
        bytes out = write_packet(ops);
        // Two header bytes and the 13 body bytes. The size is asserted first because the next
        // checks index into the output.
        ASSERT_EQ(out.size(), 15u);
        // 0xC4 is 0xC0, the new-format marker, plus tag 4. The 0x0D after it is the body length,
        // 13, in the one-byte form.
        EXPECT_EQ(out[0], 0xC4);
        EXPECT_EQ(out[1], 0x0D);
        EXPECT_EQ(out, pkt);
    }
}

// 0x90 has the new-format bit clear, tag 4 in the four bits above the lowest two, and length type
// 0, meaning one length byte. Writing does not bring that header back: the record comes out in the
// new format, so the expected packet is framed anew from the body after the first two bytes.
TEST(OnePassSig, OldFormatHeaderIsRead)
{
    // GnuPG frames one-pass packets with old-format headers.
    bytes              pkt = unhex("90 0d 03 00 02 11" + KEYID + "01");
    pgp_one_pass_sig_t ops;
    ASSERT_EQ(parse_packet(ops, pkt), QEL_SUCCESS);
    EXPECT_EQ(ops.halg, PGP_HASH_SHA1);
    EXPECT_EQ(ops.palg, PGP_PKA_DSA);
    EXPECT_EQ(write_packet(ops),
              new_packet(PGP_PKT_ONE_PASS_SIG, bytes(pkt.begin() + 2, pkt.end())));
}

TEST(OnePassSig, DamagedBodiesRefused)
{
    // The wrong versions sit in bodies of the right 13 bytes, so length cannot be what refuses
    // them. The wrong lengths carry version 3 and must fail without a log line, one byte short and
    // one byte over alike.
    check_failures<pgp_one_pass_sig_t>(
      {
        {"empty body", "", QEL_ERROR_BAD_FORMAT, ""},
        {"version 4", "04 00 08 01" + KEYID + "01", QEL_ERROR_BAD_FORMAT, "wrong packet version"},
        {"version 2", "02 00 08 01" + KEYID + "01", QEL_ERROR_BAD_FORMAT, "wrong packet version"},
        {"12 bytes", "03 00 08 01" + KEYID, QEL_ERROR_BAD_FORMAT, ""},
        {"14 bytes", "03 00 08 01" + KEYID + "01 00", QEL_ERROR_BAD_FORMAT, ""},
        {"version only", "03", QEL_ERROR_BAD_FORMAT, ""},
      },
      PGP_PKT_ONE_PASS_SIG);
}

TEST(SessionKeyPackets, WrongTagAndTruncatedPacketsRefused)
{
    // The three bodies are well formed for their own parsers, which leaves the tag, and later the
    // cut, as the sole reason for refusal.
    bytes ops_body = unhex("03 00 08 01" + KEYID + "01");
    bytes skesk_body = unhex("04 09 00 02");
    bytes pkesk_body = unhex("03" + KEYID + "01 0008 ff");

    // Each parser reads only its own tag.
    pgp_one_pass_sig_t ops;
    pgp_sk_sesskey_t   skesk;
    pgp_pk_sesskey_t   pkesk;
    EXPECT_EQ(parse_packet(ops, new_packet(PGP_PKT_SK_SESSION_KEY, ops_body)),
              QEL_ERROR_BAD_FORMAT);
    EXPECT_EQ(parse_packet(skesk, new_packet(PGP_PKT_PK_SESSION_KEY, skesk_body)),
              QEL_ERROR_BAD_FORMAT);
    EXPECT_EQ(parse_packet(pkesk, new_packet(PGP_PKT_ONE_PASS_SIG, pkesk_body)),
              QEL_ERROR_BAD_FORMAT);

    // A header that promises more than there is fails in the framing.
    bytes cut = new_packet(PGP_PKT_ONE_PASS_SIG, ops_body);
    // Leaves the two header bytes and 6 of the 13 promised body bytes. The read error keeps a
    // stream that ran out apart from a complete packet with bad contents, which gives a format
    // error.
    cut.resize(8);
    EXPECT_EQ(parse_packet(ops, cut), QEL_ERROR_FILE_READ);
    cut = new_packet(PGP_PKT_SK_SESSION_KEY, skesk_body);
    // One of the four promised body bytes is left.
    cut.resize(3);
    EXPECT_EQ(parse_packet(skesk, cut), QEL_ERROR_FILE_READ);
    cut = new_packet(PGP_PKT_PK_SESSION_KEY, pkesk_body);
    // Three of the 13 promised body bytes are left.
    cut.resize(5);
    EXPECT_EQ(parse_packet(pkesk, cut), QEL_ERROR_FILE_READ);
    // Without even a header byte the result is the same read error, not a format error.
    EXPECT_EQ(parse_packet(pkesk, bytes{}), QEL_ERROR_FILE_READ);
}

/* Password (symmetric-key) encrypted session key */

TEST(SymKeySesskey, FieldsReadAndWrittenBackExactly)
{
    // The iterations column holds the coded count byte as it stands in the packet, for instance
    // 0x60, and not the number of hashed bytes it stands for. The keylen column counts whatever
    // follows the S2K fields and the nonce, so for version 5 it includes the authentication tag.
    struct Case {
        const char *        name;
        std::string         body;
        pgp_version_t       version;
        pgp_symm_alg_t      alg;
        pgp_aead_alg_t      aalg;
        pgp_s2k_specifier_t spec;
        pgp_hash_alg_t      hash;
        bool                salted;
        uint32_t            iterations;
        size_t              ivlen;
        size_t              keylen;
    };
    // 64 hex digits are 32 bytes; with the leading cipher byte that makes the 33 bytes of the
    // longest version 4 key.
    std::string key33 = "09" + std::string(64, 'c');
    std::string iv15 = "101112131415161718191a1b1c1d1e";
    std::string iv16 = iv15 + "1f";
    // 80 hex digits are 40 bytes, a 24-byte key followed by a 16-byte tag.
    std::string key24tag = std::string(80, 'd');
    const std::vector<Case> cases = {
        {"v4 simple, no key", "04 09 00 02", PGP_V4, PGP_SA_AES_256, PGP_AEAD_NONE,
         PGP_S2KS_SIMPLE, PGP_HASH_SHA1, false, 0, 0, 0},
        {"v4 salted, no key", "04 07 01 08" + SALT, PGP_V4, PGP_SA_AES_128, PGP_AEAD_NONE,
         PGP_S2KS_SALTED, PGP_HASH_SHA256, true, 0, 0, 0},
        {"v4 iterated, no key", "04 02 03 02" + SALT + "ff", PGP_V4, PGP_SA_TRIPLEDES,
         PGP_AEAD_NONE, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1, true, 255, 0, 0},
        {"v4 iterated, 33-byte key", "04 09 03 08" + SALT + "60" + key33, PGP_V4,
         PGP_SA_AES_256, PGP_AEAD_NONE, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256, true,
         0x60, 0, 33},
        {"v4 simple, 1-byte key", "04 09 00 02 aa", PGP_V4, PGP_SA_AES_256, PGP_AEAD_NONE,
         PGP_S2KS_SIMPLE, PGP_HASH_SHA1, false, 0, 0, 1},
        {"v5 OCB", "05 09 02 03 08" + SALT + "60" + iv15 + key24tag, PGP_V5, PGP_SA_AES_256,
         PGP_AEAD_OCB, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256, true, 0x60, 15, 40},
        {"v5 EAX, simple s2k", "05 07 01 00 0a" + iv16 + key24tag, PGP_V5, PGP_SA_AES_128,
         PGP_AEAD_EAX, PGP_S2KS_SIMPLE, PGP_HASH_SHA512, false, 0, 16, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes            body = unhex(c.body);
        bytes            pkt = new_packet(PGP_PKT_SK_SESSION_KEY, body);
        pgp_sk_sesskey_t skesk;
        ASSERT_EQ(parse_packet(skesk, pkt), QEL_SUCCESS);
        EXPECT_EQ(skesk.version, c.version);
        EXPECT_EQ(skesk.alg, c.alg);
        EXPECT_EQ(skesk.s2k.specifier, c.spec);
        EXPECT_EQ(skesk.s2k.hash_alg, c.hash);
        // The simple specifier has no salt on the wire, so the salt array is compared just for the
        // salted forms.
        if (c.salted) {
            EXPECT_EQ(bytes(skesk.s2k.salt, skesk.s2k.salt + 8), unhex(SALT));
        }
        EXPECT_EQ(skesk.s2k.iterations, c.iterations);
        // The AEAD algorithm and the nonce are version 5 fields, so those two columns are not
        // compared for version 4.
        if (c.version == PGP_V5) {
            EXPECT_EQ(skesk.aalg, c.aalg);
            // Asserted, not merely expected, because the length then bounds a read from the nonce
            // array.
            ASSERT_EQ(skesk.ivlen, c.ivlen);
            EXPECT_EQ(bytes(skesk.iv, skesk.iv + skesk.ivlen),
                      unhex(c.ivlen == 15 ? iv15 : iv16));
        }
        // The encrypted key is the tail of the body, so the expected bytes are counted back from
        // its end. For a length of 0 both ranges are empty and compare equal.
        ASSERT_EQ(skesk.enckeylen, c.keylen);
        EXPECT_EQ(bytes(skesk.enckey, skesk.enckey + skesk.enckeylen),
                  bytes(body.end() - c.keylen, body.end()));
        EXPECT_EQ(write_packet(skesk), pkt);
    }
}

// Version 4 takes 0 to 33 bytes here. Version 5 takes 24 to 48 bytes after the nonce, so the
// limits move with the nonce size: 15 + 24 = 39 to 15 + 48 = 63 for OCB, and 16 + 24 = 40 to 16 +
// 48 = 64 for EAX. Each limit is tried on both sides.
TEST(SymKeySesskey, EncryptedKeyLengthBounds)
{
    struct Case {
        std::string  head; // everything before the encrypted key (and nonce)
        // Bytes after the head. For version 5 they are the nonce and the encrypted key together,
        // which is why the same number can be fine for one mode and wrong for the other.
        size_t       rest;
        qel_result_t code;
        const char * diag;
    };
    std::string v4 = "04 09 03 08" + SALT + "60";
    std::string ocb = "05 09 02 03 08" + SALT + "60";
    std::string eax = "05 09 01 03 08" + SALT + "60";
    const std::vector<Case> cases = {
        {v4, 0, QEL_SUCCESS, ""},
        {v4, 33, QEL_SUCCESS, ""},
        {v4, 34, QEL_ERROR_BAD_FORMAT, "too long esk"},
        {v4, 200, QEL_ERROR_BAD_FORMAT, "too long esk"},
        {ocb, 0, QEL_ERROR_BAD_FORMAT, "too short esk"},
        {ocb, 38, QEL_ERROR_BAD_FORMAT, "too short esk"},
        {ocb, 39, QEL_SUCCESS, ""},
        {ocb, 63, QEL_SUCCESS, ""},
        {ocb, 64, QEL_ERROR_BAD_FORMAT, "too long esk"},
        {eax, 39, QEL_ERROR_BAD_FORMAT, "too short esk"},
        {eax, 40, QEL_SUCCESS, ""},
        {eax, 64, QEL_SUCCESS, ""},
        {eax, 65, QEL_ERROR_BAD_FORMAT, "too long esk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head + " + " + std::to_string(c.rest));
        bytes body = unhex(c.head);
        bytes rest = pattern(c.rest, static_cast<uint8_t>(c.rest));
        body.insert(body.end(), rest.begin(), rest.end());
        pgp_sk_sesskey_t skesk;
        LogCapture       cap;
        ASSERT_EQ(parse_packet(skesk, new_packet(PGP_PKT_SK_SESSION_KEY, body)), c.code);
        std::string log = cap.text();
        // Success is the zero code. A refused body has its diagnostic checked and skips the field
        // checks, which hold for accepted records.
        if (c.code) {
            EXPECT_NE(log.find(c.diag), std::string::npos) << log;
            continue;
        }
        // Worked out apart from the parser's own ivlen, so the next line can check that field.
        // With OCB and 39 bytes, the first 15 are the nonce and 24 are left as key.
        size_t noncelen = skesk.version == PGP_V4 ? 0 : (skesk.aalg == PGP_AEAD_OCB ? 15 : 16);
        EXPECT_EQ(skesk.ivlen, noncelen);
        EXPECT_EQ(bytes(skesk.iv, skesk.iv + skesk.ivlen),
                  bytes(rest.begin(), rest.begin() + noncelen));
        // The subtraction cannot wrap: accepted version 5 bodies have at least 39 or 40 bytes
        // here, and version 4 subtracts 0.
        ASSERT_EQ(skesk.enckeylen, c.rest - noncelen);
        EXPECT_EQ(bytes(skesk.enckey, skesk.enckey + skesk.enckeylen),
                  bytes(rest.begin() + noncelen, rest.end()));
        EXPECT_EQ(write_packet(skesk), new_packet(PGP_PKT_SK_SESSION_KEY, body));
    }
}

TEST(SymKeySesskey, DamagedBodiesRefused)
{
    // 78 hex digits are 39 bytes, a length the parser accepts for OCB.
    std::string tail39(78, '0');
    // The bodies break off or go wrong one field later each time, from version over cipher and
    // AEAD byte to the S2K fields. An empty body is reported as a wrong version. The unknown AEAD
    // numbers give a parameter error, unlike the format error of the others.
    check_failures<pgp_sk_sesskey_t>(
      {
        {"empty body", "", QEL_ERROR_BAD_FORMAT, "wrong packet version"},
        {"version 3", "03 09 00 02", QEL_ERROR_BAD_FORMAT, "wrong packet version"},
        {"version 6", "06 09 00 02", QEL_ERROR_BAD_FORMAT, "wrong packet version"},
        {"no cipher", "04", QEL_ERROR_BAD_FORMAT, "failed to get symm alg"},
        {"v5 without AEAD byte", "05 09", QEL_ERROR_BAD_FORMAT, "failed to get aead alg"},
        {"v5 AEAD 3", "05 09 03 03 08" + SALT + "60" + tail39, QEL_ERROR_BAD_PARAMETERS,
         "unsupported AEAD algorithm : 3"},
        {"v5 AEAD 0", "05 09 00 03 08" + SALT + "60" + tail39, QEL_ERROR_BAD_PARAMETERS,
         "unsupported AEAD algorithm : 0"},
        {"no s2k", "04 09", QEL_ERROR_BAD_FORMAT, "failed to parse s2k"},
        {"s2k without hash", "04 09 00", QEL_ERROR_BAD_FORMAT, "failed to parse s2k"},
        {"salt cut short", "04 09 01 08 a1a2a3", QEL_ERROR_BAD_FORMAT, "failed to parse s2k"},
        {"no iteration byte", "04 09 03 08" + SALT, QEL_ERROR_BAD_FORMAT, "failed to parse s2k"},
        {"unknown specifier", "04 09 02 08" + SALT, QEL_ERROR_BAD_FORMAT, "failed to parse s2k"},
      },
      PGP_PKT_SK_SESSION_KEY);
}

TEST(SymKeySesskey, UnwritableRecordsThrowBeforeWriting)
{
    // The GnuPG extension specifier is read, but a password cannot use it.
    pgp_sk_sesskey_t skesk;
    // 0x65 is 101, the number the write diagnostic names further down.
    ASSERT_EQ(
      parse_packet(skesk, new_packet(PGP_PKT_SK_SESSION_KEY, unhex("04 09 65 02 474e5501"))),
      QEL_SUCCESS);
    EXPECT_EQ(skesk.s2k.specifier, PGP_S2KS_EXPERIMENTAL);

    // Checks three things about a refused write: the exception's code, the logged reason, and that
    // the destination is still empty. The last one means the record has to be checked before its
    // first byte goes out, so a caller is not left with half a packet.
    auto expect_throw = [](const pgp_sk_sesskey_t &rec, const char *diag) {
        qel::MemoryDest dst;
        LogCapture      cap;
        try {
            rec.write(dst.dst());
            // Reached when write returns normally; without it a write that did not throw would
            // pass the exception check unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
        EXPECT_NE(cap.text().find(diag), std::string::npos);
        EXPECT_EQ(dst.writeb(), 0u);
    };
    expect_throw(skesk, "Unexpected s2k specifier: 101");

    // Specifier 2 is refused on reading, as DamagedBodiesRefused shows, so a record that holds it
    // has to be set up by hand.
    pgp_sk_sesskey_t odd;
    odd.alg = PGP_SA_AES_128;
    odd.s2k.specifier = static_cast<pgp_s2k_specifier_t>(2);
    expect_throw(odd, "Unexpected s2k specifier: 2");

    // Counts beyond the arrays must not read past them.
    pgp_sk_sesskey_t big;
    big.alg = PGP_SA_AES_128;
    // One more than the array holds, the smallest count that would make write read outside it.
    big.enckeylen = sizeof(big.enckey) + 1;
    expect_throw(big, "wrong esk or iv length");
    // The key length goes back to 0 so that the next refusal can come from the nonce length alone;
    // both share one diagnostic. Version 5 and an AEAD mode are set because version 4 has no nonce
    // to write.
    big.enckeylen = 0;
    big.version = PGP_V5;
    big.aalg = PGP_AEAD_EAX;
    big.ivlen = sizeof(big.iv) + 1;
    expect_throw(big, "wrong esk or iv length");
}

// The iterations field may hold the coded byte, as after parsing, or a raw count, as here. Coded
// 0x60 stands for (16 + 0) << (6 + 6) = 65536, so the writer must put out 60. The version is left
// at its default, which the expected body shows to be 4.
TEST(SymKeySesskey, RawIterationCountWrittenCoded)
{
    pgp_sk_sesskey_t skesk;
    skesk.alg = PGP_SA_AES_256;
    skesk.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    skesk.s2k.hash_alg = PGP_HASH_SHA256;
    std::memcpy(skesk.s2k.salt, unhex(SALT).data(), 8);
    skesk.s2k.iterations = 65536; // coded as 0x60
    EXPECT_EQ(write_packet(skesk),
              new_packet(PGP_PKT_SK_SESSION_KEY, unhex("04 09 03 08" + SALT + "60")));
}

/* Public-key encrypted session key */

TEST(PubKeySesskey, FieldsAndMaterialReadAndWrittenBackExactly)
{
    // The material strings use exact MPI bit counts, such as 9 for 01ff (one bit in the first byte
    // and eight in the second). Encoding the values again recomputes those counts, so a padded
    // count would not come back byte for byte.
    struct Case {
        const char *     name;
        pgp_pubkey_alg_t alg;
        std::string      material;
    };
    // 0x0107 is 263 bits: 7 for the 0x40 prefix byte, whose top bit is clear, and 256 for the 32
    // bytes after it. The ECDH case then adds a length byte, 0x30, and 48 bytes of wrapped key.
    std::string point = "0107 40" + std::string(64, 'e');
    const std::vector<Case> cases = {
        {"RSA", PGP_PKA_RSA, "0010 beef"},
        {"RSA encrypt-only", PGP_PKA_RSA_ENCRYPT_ONLY, "0009 01ff"},
        {"ElGamal", PGP_PKA_ELGAMAL, "0008 a1 0010 c0de"},
        {"ECDH", PGP_PKA_ECDH, point + "30" + std::string(96, 'f')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes material = unhex(c.material);
        bytes body = unhex("03" + KEYID);
        body.push_back(c.alg);
        body.insert(body.end(), material.begin(), material.end());
        bytes pkt = new_packet(PGP_PKT_PK_SESSION_KEY, body);

        pgp_pk_sesskey_t pkesk;
        // Set to a real cipher beforehand so that the check below shows parse resetting it; the
        // packet itself cannot tell the session cipher before it is decrypted.
        pkesk.salg = PGP_SA_AES_128;
        ASSERT_EQ(parse_packet(pkesk, pkt), QEL_SUCCESS);
        EXPECT_EQ(pkesk.version, PGP_V3);
        EXPECT_EQ(pkesk.alg, c.alg);
        EXPECT_EQ(bytes(pkesk.key_id.begin(), pkesk.key_id.end()), keyid_bytes());
        EXPECT_EQ(pkesk.material_buf, material);
        EXPECT_EQ(pkesk.salg, PGP_SA_UNKNOWN);
        EXPECT_EQ(write_packet(pkesk), pkt);

        // The material read from the packet encodes back into the same bytes.
        auto mat = pkesk.parse_material();
        ASSERT_TRUE(mat);
        // A second record shows that the bytes come from the decoded values and not from the
        // buffer they were read from.
        pgp_pk_sesskey_t copy;
        copy.write_material(*mat);
        EXPECT_EQ(copy.material_buf, material);
    }
}

// Goes the other way round from the test above: values are set first, written, and then found
// again after parsing.
TEST(PubKeySesskey, MaterialValuesAndFreshMaterial)
{
    pgp_pk_sesskey_t pkesk;
    pkesk.alg = PGP_PKA_ECDH;
    pkesk.key_id = {8, 7, 6, 5, 4, 3, 2, 1};
    pgp::ECDHEncMaterial ecdh;
    bytes                p = unhex("04" + std::string(128, '5'));
    ecdh.enc.p = pgp::mpi(p);
    ecdh.enc.m = pattern(40);
    pkesk.write_material(ecdh);
    // 2 bytes of MPI bit count, 65 of point, 1 length byte and 40 of wrapped key, 108 in total.
    EXPECT_EQ(pkesk.material_buf.size(), 2 + p.size() + 1 + 40);

    pgp_pk_sesskey_t back;
    ASSERT_EQ(parse_packet(back, write_packet(pkesk)), QEL_SUCCESS);
    EXPECT_EQ(back.key_id, pkesk.key_id);
    auto mat = back.parse_material();
    // The cast gives null for missing material as well as for material of another type, so one
    // assertion covers both. The pointer borrows from mat, which has to stay alive while it is
    // used.
    auto *read = dynamic_cast<pgp::ECDHEncMaterial *>(mat.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(bytes(read->enc.p.data(), read->enc.p.data() + read->enc.p.size()), p);
    EXPECT_EQ(read->enc.m, pattern(40));

    // The same bytes under an algorithm without material, or one whose values differ, give none.
    LogCapture cap;
    back.alg = PGP_PKA_DSA;
    EXPECT_FALSE(back.parse_material());
    back.alg = PGP_PKA_RSA_SIGN_ONLY;
    EXPECT_FALSE(back.parse_material());
    back.alg = PGP_PKA_RSA;
    EXPECT_FALSE(back.parse_material());
    // Read as RSA, the buffer gives one MPI of 2 + 65 = 67 bytes. Of the 108 bytes 41 are left
    // over, the ECDH length byte and its 40 bytes, and the leftover makes the reader refuse the
    // whole.
    EXPECT_NE(cap.text().find("extra 41 bytes in pk packet"), std::string::npos);
}

TEST(PubKeySesskey, DamagedBodiesRefused)
{
    // An empty body is a read failure here, while the password parser calls it a wrong version.
    // The cut MPI announces 16 bits but has one byte. The oversized wrapped key is 0x31 = 49
    // bytes, one more than the 48 that the round-trip test gets accepted.
    check_failures<pgp_pk_sesskey_t>(
      {
        {"empty body", "", QEL_ERROR_BAD_FORMAT, "Error when reading packet version"},
        {"version 2", "02" + KEYID + "01 0008 ff", QEL_ERROR_BAD_FORMAT, "wrong packet version"},
        {"version 6", "06" + KEYID + "01 0008 ff", QEL_ERROR_BAD_FORMAT, "wrong packet version"},
        {"short key id", "03 01020304050607", QEL_ERROR_BAD_FORMAT, "failed to get key id"},
        {"no algorithm", "03" + KEYID, QEL_ERROR_BAD_FORMAT, "failed to get palg"},
        {"no material", "03" + KEYID + "01", QEL_ERROR_BAD_FORMAT, "No encrypted material"},
        {"RSA plus a byte", "03" + KEYID + "01 0008 ff 00", QEL_ERROR_BAD_FORMAT,
         "extra 1 bytes in pk packet"},
        {"ElGamal missing m", "03" + KEYID + "10 0008 ff", QEL_ERROR_BAD_FORMAT, nullptr},
        {"cut MPI", "03" + KEYID + "01 0010 ff", QEL_ERROR_BAD_FORMAT, nullptr},
        {"signing algorithm", "03" + KEYID + "11 0008 ff", QEL_ERROR_BAD_FORMAT, nullptr},
        {"unknown algorithm", "03" + KEYID + "fe 0008 ff", QEL_ERROR_BAD_FORMAT, nullptr},
        {"ECDH oversized wrapped key", "03" + KEYID + "12 0107 40" + std::string(64, 'e') + "31" +
                                         std::string(98, 'f'),
         QEL_ERROR_BAD_FORMAT, nullptr},
      },
      PGP_PKT_PK_SESSION_KEY);
}

// 0xC1 is the new-format marker plus tag 1. Up to 191 the length is one byte. The two-byte form
// starts at 192 and ends at (0xDF - 0xC0) * 256 + 0xFF + 192 = 8383. From 8384, which is 0x20C0,
// it is 0xFF and four bytes.
TEST(PubKeySesskey, BodyLengthsFramedByTheirSize)
{
    // Header bytes worked out by hand at each boundary of the length coding.
    struct Case {
        size_t      body;
        std::string header;
    };
    const std::vector<Case> cases = {
        {191, "c1 bf"},
        {192, "c1 c0 00"},
        {8383, "c1 df ff"},
        {8384, "c1 ff 000020c0"},
        {100000, "c1 ff 000186a0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        pgp_pk_sesskey_t pkesk;
        pkesk.alg = PGP_PKA_RSA;
        // The other 10 bytes of the body are the version, the eight key ID bytes and the
        // algorithm. The filler is not meaningful RSA material, so this also shows that write
        // copies the buffer without decoding it.
        pkesk.material_buf = pattern(c.body - 10);
        bytes out = write_packet(pkesk);
        bytes hdr = unhex(c.header);
        // The slices below rely on this size; a shorter output would put their iterators out of
        // range.
        ASSERT_EQ(out.size(), hdr.size() + c.body);
        EXPECT_EQ(bytes(out.begin(), out.begin() + hdr.size()), hdr);
        EXPECT_EQ(out[hdr.size()], 3);
        EXPECT_EQ(bytes(out.end() - (c.body - 10), out.end()), pattern(c.body - 10));
    }
}

} // namespace
