// Signature hashing, calculation and validation: the exact bytes that keys, user IDs and trailers
// feed into a signature hash, signing and checking with our own keys, and GnuPG's signatures
// checked here as well as ours checked by GnuPG.
#include <gtest/gtest.h>

#include <botan/hash.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gnupg_home.h"
#include "support/hash_names.h"
#include "support/log_capture.h"
#include "support/recording_hash.h"
#include "support/test_util.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/key_params.h"
#include "lib/sec_profile.h"
#include "lib/signature.h"
#include "packets/literal_hdr.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"
#include "packets/stream-sig-hash.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

namespace {

using bytes = std::vector<uint8_t>;
using qel_test::be16;
using qel_test::be32;
using qel_test::cat;
using qel_test::GnupgHome;
using qel_test::LogCapture;
using qel_test::thrown_code;

// Splits the value into two 32-bit halves, high half first, which gives the eight-byte length that
// ends a version 5 trailer: be64(300) is 00 00 00 00 00 00 01 2C.
bytes
be64(uint64_t v)
{
    return cat({be32(v >> 32), be32(v & 0xFFFFFFFF)});
}

// Fills a buffer with repeatable bytes that step by 7 and wrap at 256: pattern(3, 3) is 03 0A 11.
// As 7 is odd, no value returns within 256 bytes, so bytes that are lost, shifted or swapped show
// up in a comparison. Different seeds keep two buffers of one test apart.
bytes
pattern(size_t len, uint8_t seed)
{
    bytes out(len);
    for (size_t i = 0; i < len; i++) {
        out[i] = uint8_t(seed + i * 7);
    }
    return out;
}

// The reference digest, computed in one go over bytes that a test has put together itself. It is
// compared with what the signature code reaches by feeding its hash piece by piece.
bytes
sha256(const bytes &data)
{
    return qel_test::to_bytes(qel_test::digest(PGP_HASH_SHA256, data));
}

// Records every byte it is fed and finishes as SHA-256 of them.
struct RecordingHash : qel_test::RecordingHash {
    // Fixing the algorithm here lets the tests declare a recorder without arguments and compare
    // its digest with sha256() over the expected bytes.
    RecordingHash() : qel_test::RecordingHash(PGP_HASH_SHA256) {}
};

// A key packet that carries only the fields the framing looks at.
pgp_key_pkt_t
framed_key(pgp_version_t ver, const bytes &pub)
{
    pgp_key_pkt_t key;
    key.tag = PGP_PKT_PUBLIC_KEY;
    key.version = ver;
    key.alg = PGP_PKA_EDDSA;
    // With pub_data filled in, the framing takes these bytes as they are, so they need not be a
    // real key body. A key that leaves it empty has its public part rebuilt from the material,
    // which KeyWithoutPublicPartIsFramedAsRebuilt covers.
    key.pub_data = pub;
    return key;
}

// The tag is taken without a check, so that tests can also build packets whose tag is no user ID
// at all and see them refused.
pgp_userid_pkt_t
make_uid(pgp_pkt_type_t tag, const std::string &text)
{
    pgp_userid_pkt_t uid;
    uid.tag = tag;
    uid.uid.assign(text.begin(), text.end());
    return uid;
}

// Builds the header that version 5 document signatures cover. The name may have at most 255 bytes,
// because its length is kept in a single byte; the table of trailers goes up to that limit.
pgp_literal_hdr_t
literal_hdr(uint8_t format, const std::string &name, uint32_t mtime)
{
    pgp_literal_hdr_t hdr;
    hdr.format = format;
    // No terminator is copied, so fname_len alone says where the name ends.
    std::memcpy(hdr.fname, name.data(), name.size());
    hdr.fname_len = static_cast<uint8_t>(name.size());
    hdr.timestamp = mtime;
    return hdr;
}

// A signature with the header fields set and, from version 4 on, a creation time subpacket;
// hashed_data is built from them.
pgp::pkt::Signature
new_sig(pgp_version_t    ver,
        pgp_sig_type_t   type,
        pgp_pubkey_alg_t palg,
        pgp_hash_alg_t   halg,
        uint32_t         created,
        const pgp_key_pkt_t *signer = nullptr)
{
    pgp::pkt::Signature sig;
    sig.version = ver;
    sig.type = type;
    sig.palg = palg;
    sig.halg = halg;
    sig.set_creation(created);
    // The issuer is added for version 4 only; version 3 and 5 signatures, and those made without a
    // signer, carry none. The GnuPG tests depend on it, since gpg has to find the key that made
    // the signature.
    if (signer && ver == PGP_V4) {
        pgp::Fingerprint fp(*signer);
        sig.set_keyfp(fp);
        sig.set_keyid(fp.keyid());
    }
    // This has to come last, because it turns the fields set above into the bytes that get hashed.
    // A caller that changes a hashed field afterwards must call it again, as
    // OurCertificationIsAcceptedOnImport does after setting the key flags.
    sig.fill_hashed_data();
    return sig;
}

/* Framing of keys, user IDs and trailers */

TEST(SignatureHashKey, FramesPublicPartByFramingVersion)
{
    // Key version and framing version are separate columns because the two may differ, and the
    // expected prefix depends on the framing alone.
    struct Case {
        pgp_version_t key_version;
        pgp_version_t framing;
        size_t        pub_len;
        bytes         prefix;
    };
    // Versions 2 to 4 use 0x99 and a two-byte length, version 5 uses 0x9A and a four-byte one. A
    // length of 300 is 0x012C, so it appears as 01 2C or as 00 00 01 2C. Lengths above 255 show
    // that the bytes come in big-endian order.
    const Case cases[] = {
        {PGP_V4, PGP_V4, 3, {0x99, 0x00, 0x03}},
        {PGP_V4, PGP_V4, 300, {0x99, 0x01, 0x2C}},
        {PGP_V3, PGP_V3, 0x0100, {0x99, 0x01, 0x00}},
        {PGP_V3, PGP_V2, 5, {0x99, 0x00, 0x05}},
        {PGP_V5, PGP_V5, 300, {0x9A, 0x00, 0x00, 0x01, 0x2C}},
        // The framing follows the signature, not the key.
        {PGP_V5, PGP_V4, 42, {0x99, 0x00, 0x2A}},
        {PGP_V4, PGP_V5, 42, {0x9A, 0x00, 0x00, 0x00, 0x2A}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "key v" << int(c.key_version) << " framing v"
                                        << int(c.framing) << " len " << c.pub_len);
        // Seeding with the length gives the cases different contents; 300 is cut to the seed 0x2C.
        bytes         pub = pattern(c.pub_len, uint8_t(c.pub_len));
        pgp_key_pkt_t key = framed_key(c.key_version, pub);
        RecordingHash hash;
        signature_hash_key(key, hash, c.framing);
        // Comparing the whole record also rules out extra bytes before, between or after the
        // prefix and the key body.
        EXPECT_EQ(hash.fed, cat({c.prefix, pub}));
    }
}

// The version picks both the leading byte and the width of the length, so there is no framing to
// fall back on for any other value.
TEST(SignatureHashKey, UnknownFramingVersionThrows)
{
    // These values lie just outside the accepted range of 2 to 5 on both sides, plus the two ends
    // of a byte.
    for (int ver : {0, 1, 6, 255}) {
        SCOPED_TRACE(ver);
        pgp_key_pkt_t key = framed_key(PGP_V4, pattern(10, 1));
        RecordingHash hash;
        // A fresh capture in each round means that the message found below names the version of
        // this round and not of an earlier one.
        LogCapture    log;
        EXPECT_EQ(thrown_code([&] {
                      signature_hash_key(key, hash, static_cast<pgp_version_t>(ver));
                  }),
                  QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find("unknown key/sig version: " + std::to_string(ver)),
                  std::string::npos);
        // The refusal has to come before the first byte is fed, or a caller that catches the
        // exception would be left with a partly filled hash.
        EXPECT_TRUE(hash.fed.empty());
    }
}

// Holds one Ed25519 key for the whole suite, so that it is generated once. The same key exists
// twice: as bare material in ed_, which signs and checks, and inside the packet edkey_, which gets
// hashed and named as issuer. Tests share both, so one that needs a changed key must work on a
// clone.
class SignatureOwnKeys : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        // The smart pointer gives up ownership because the suite keeps plain static pointers;
        // TearDownTestSuite deletes them.
        ed_ = pgp::KeyMaterial::create(PGP_PKA_EDDSA).release();
        pgp::ECCKeyParams params(PGP_CURVE_ED25519);
        // A failed assertion leaves only this function, so edkey_ would then stay null. Deleting a
        // null pointer at tear-down does nothing.
        ASSERT_TRUE(ed_->generate(*ctx_, params));
        edkey_ = new pgp_key_pkt_t();
        edkey_->tag = PGP_PKT_SECRET_KEY;
        edkey_->version = PGP_V4;
        edkey_->creation_time = 1600000000;
        edkey_->alg = PGP_PKA_EDDSA;
        // The packet gets its own copy, as it and ed_ are deleted separately. pub_data is left
        // empty on purpose: the framing tests rely on a key whose public part must still be built.
        edkey_->material = ed_->clone();
    }
    static void TearDownTestSuite()
    {
        delete edkey_;
        delete ed_;
        delete ctx_;
    }

    static qel::SecurityContext *ctx_;
    static pgp::KeyMaterial *    ed_;
    static pgp_key_pkt_t *       edkey_;
};
qel::SecurityContext *SignatureOwnKeys::ctx_;
pgp::KeyMaterial *    SignatureOwnKeys::ed_;
pgp_key_pkt_t *       SignatureOwnKeys::edkey_;

// Covers a key that was put together in memory and never serialized. Its public part has to be
// produced while hashing, and must equal what fill_hashed_data gives.
TEST_F(SignatureOwnKeys, KeyWithoutPublicPartIsFramedAsRebuilt)
{
    // This copy supplies the expected bytes, and working on it keeps the shared key without a
    // stored public part.
    pgp_key_pkt_t built(*edkey_, true);
    built.fill_hashed_data();
    ASSERT_FALSE(built.pub_data.empty());

    // If an earlier test had filled pub_data, the stored bytes would be hashed and the rebuilding
    // would go untested.
    ASSERT_TRUE(edkey_->pub_data.empty());
    RecordingHash hash;
    signature_hash_key(*edkey_, hash, PGP_V4);
    EXPECT_EQ(hash.fed, cat({{0x99}, be16(built.pub_data.size()), built.pub_data}));
    // The key itself is left as it was.
    EXPECT_TRUE(edkey_->pub_data.empty());
    // A rebuild that worked on the key itself, and not on a copy, could have turned the secret key
    // packet into a public one.
    EXPECT_EQ(edkey_->tag, PGP_PKT_SECRET_KEY);

    // Only version 4 public parts can be rebuilt.
    pgp_key_pkt_t v5(*edkey_, true);
    // The copy inherits the empty pub_data, so hashing has to attempt a rebuild. The version is
    // changed on the copy, since other tests use edkey_ as a version 4 key.
    v5.version = PGP_V5;
    RecordingHash hash5;
    LogCapture    log;
    EXPECT_EQ(thrown_code([&] { signature_hash_key(v5, hash5, PGP_V5); }),
              QEL_ERROR_BAD_PARAMETERS);
}

// From version 4 on, a user ID is preceded by a byte for its kind, 0xB4 for text and 0xD1 for an
// attribute, and by a four-byte length. Before that nothing precedes the body, and so the tag is
// not even looked at.
TEST(SignatureHashUserid, FramesByTagAndVersion)
{
    struct Case {
        pgp_pkt_type_t tag;
        pgp_version_t  version;
        bytes          prefix;
    };
    const Case cases[] = {
        {PGP_PKT_USER_ID, PGP_V4, {0xB4, 0x00, 0x00, 0x00, 0x15}},
        {PGP_PKT_USER_ATTR, PGP_V4, {0xD1, 0x00, 0x00, 0x00, 0x15}},
        {PGP_PKT_USER_ID, PGP_V5, {0xB4, 0x00, 0x00, 0x00, 0x15}},
        {PGP_PKT_USER_ATTR, PGP_V5, {0xD1, 0x00, 0x00, 0x00, 0x15}},
        // Old signatures hash the body alone, whatever the tag.
        {PGP_PKT_USER_ID, PGP_V3, {}},
        {PGP_PKT_USER_ATTR, PGP_V3, {}},
        {PGP_PKT_USER_ATTR, PGP_V2, {}},
        {PGP_PKT_PUBLIC_KEY, PGP_V3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << int(c.tag) << " v" << int(c.version));
        pgp_userid_pkt_t uid = make_uid(c.tag, "Alice <alice@qel.test>");
        // The text has 22 characters. Without the last one the length is 21, or 0x15, as in the
        // prefixes of the table.
        uid.uid.pop_back(); // 21 bytes
        RecordingHash hash;
        signature_hash_userid(uid, hash, c.version);
        EXPECT_EQ(hash.fed, cat({c.prefix, uid.uid}));
    }

    // A long attribute keeps all four length bytes.
    pgp_userid_pkt_t big;
    // The length 0x012345 does not fit in two bytes, so a shortened length field would lose the 01
    // and fail the comparison below.
    big.tag = PGP_PKT_USER_ATTR;
    big.uid = pattern(0x012345, 3);
    RecordingHash hash;
    signature_hash_userid(big, hash, PGP_V4);
    EXPECT_EQ(bytes(hash.fed.begin(), hash.fed.begin() + 5),
              (bytes{0xD1, 0x00, 0x01, 0x23, 0x45}));
    EXPECT_EQ(hash.fed.size(), 5 + big.uid.size());
}

// The leading byte is chosen by the tag, and these tags have none. The same kind of packet passes
// with version 3 in the table above, because no such byte is needed there.
TEST(SignatureHashUserid, WrongTagThrowsFromVersion4)
{
    for (auto tag : {PGP_PKT_SIGNATURE, PGP_PKT_PUBLIC_KEY, PGP_PKT_RESERVED}) {
        for (auto ver : {PGP_V4, PGP_V5}) {
            SCOPED_TRACE(testing::Message() << "tag " << int(tag) << " v" << int(ver));
            pgp_userid_pkt_t uid = make_uid(tag, "x");
            RecordingHash    hash;
            LogCapture       log;
            EXPECT_EQ(thrown_code([&] { signature_hash_userid(uid, hash, ver); }),
                      QEL_ERROR_BAD_PARAMETERS);
            EXPECT_NE(log.text().find("wrong uid"), std::string::npos);
        }
    }
}

// Feeds hand-made hashed data through signature_hash_finish and checks the bytes that follow it.
// Version 4 adds 04 FF and a four-byte length; version 5 adds 05 FF and an eight-byte one,
// preceded by the literal header fields if the signature is over a document; versions 2 and 3 add
// nothing.
TEST(SignatureHashFinish, TrailersByVersionAndType)
{
    // The three headers cover the shortest useful name, an ordinary one and the longest possible,
    // with timestamps whose byte order can be told from the record.
    const pgp_literal_hdr_t hdr_b = literal_hdr('b', "a", 1);
    const pgp_literal_hdr_t hdr_t = literal_hdr('t', "notes.txt", 0x01020304);
    const pgp_literal_hdr_t hdr_long = literal_hdr('u', std::string(255, 'n'), 0xFFFFFFFF);
    struct Case {
        const char *             name;
        pgp_version_t            version;
        pgp_sig_type_t           type;
        size_t                   hashed_len;
        const pgp_literal_hdr_t *hdr;
        bytes                    trailer;
    };
    // For a version 5 document signature the literal part is format, name length, name and a
    // four-byte time. hdr_b therefore gives 62 01 61 00 00 00 01, and a missing header gives six
    // zero bytes: format 0, length 0, time 0. Key and standalone signatures leave the part out
    // entirely, even if a header is passed. The length at the end counts the hashed data alone,
    // without literal part or trailer.
    const Case cases[] = {
        {"v4 binary", PGP_V4, PGP_SIG_BINARY, 10, nullptr, {0x04, 0xFF, 0x00, 0x00, 0x00, 0x0A}},
        {"v4 ignores the literal header", PGP_V4, PGP_SIG_TEXT, 10, &hdr_b,
         {0x04, 0xFF, 0x00, 0x00, 0x00, 0x0A}},
        {"v4 long hashed data", PGP_V4, PGP_CERT_POSITIVE, 0x1234, nullptr,
         {0x04, 0xFF, 0x00, 0x00, 0x12, 0x34}},
        {"v5 binary without header", PGP_V5, PGP_SIG_BINARY, 10, nullptr,
         cat({bytes(6, 0), {0x05, 0xFF}, be64(10)})},
        {"v5 binary with header", PGP_V5, PGP_SIG_BINARY, 10, &hdr_b,
         cat({{0x62, 0x01, 0x61, 0x00, 0x00, 0x00, 0x01}, {0x05, 0xFF}, be64(10)})},
        {"v5 text with header", PGP_V5, PGP_SIG_TEXT, 300, &hdr_t,
         cat({{'t', 9}, bytes{'n', 'o', 't', 'e', 's', '.', 't', 'x', 't'}, be32(0x01020304),
              {0x05, 0xFF}, be64(300)})},
        {"v5 255-byte file name", PGP_V5, PGP_SIG_BINARY, 6, &hdr_long,
         cat({{'u', 255}, bytes(255, 'n'), {0xFF, 0xFF, 0xFF, 0xFF}, {0x05, 0xFF}, be64(6)})},
        {"v5 key signature ignores the header", PGP_V5, PGP_CERT_POSITIVE, 10, &hdr_b,
         cat({{0x05, 0xFF}, be64(10)})},
        {"v5 binding without header", PGP_V5, PGP_SIG_SUBKEY, 10, nullptr,
         cat({{0x05, 0xFF}, be64(10)})},
        {"v5 standalone has no literal part", PGP_V5, PGP_SIG_STANDALONE, 10, nullptr,
         cat({{0x05, 0xFF}, be64(10)})},
        {"v3 hashes its five bytes alone", PGP_V3, PGP_SIG_BINARY, 5, &hdr_b, {}},
        {"v2 likewise", PGP_V2, PGP_SIG_TEXT, 5, nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::pkt::Signature sig;
        sig.version = c.version;
        sig.type = c.type;
        // The bytes are set directly and not through fill_hashed_data, so the table can choose any
        // length, such as 0x1234 for a length field with two bytes in use. They are hashed without
        // being parsed.
        sig.hashed_data = pattern(c.hashed_len, 0x40);
        RecordingHash     hash;
        qel::secure_bytes digest = signature_hash_finish(sig, hash, c.hdr);
        // The hashed data comes first and the trailer last; a trailer put before the data would
        // have the same length but fail here.
        bytes             expected = cat({sig.hashed_data, c.trailer});
        EXPECT_EQ(hash.fed, expected);
        // Ties the returned digest to the record: it covers just the bytes seen, with nothing
        // added on the way out.
        EXPECT_EQ(qel_test::to_bytes(digest), sha256(expected));
    }
}

// Without a known version there is no trailer to choose, so finishing must throw and not return a
// digest that lacks one.
TEST(SignatureHashFinish, UnknownVersionThrows)
{
    for (int ver : {0, 1, 6}) {
        SCOPED_TRACE(ver);
        pgp::pkt::Signature sig;
        sig.version = static_cast<pgp_version_t>(ver);
        sig.hashed_data = pattern(6, 1);
        RecordingHash hash;
        LogCapture    log;
        EXPECT_EQ(thrown_code([&] { signature_hash_finish(sig, hash, nullptr); }),
                  QEL_ERROR_BAD_PARAMETERS);
    }
}

// Checks the first stage of a key signature, in which a builder creates a hash and feeds it the
// keys and the user ID. The signature's own fields and trailer are not part of it;
// signature_hash_finish adds those later.
TEST(SignatureHashBuilders, FrameKeysAndUserIdsBySignatureVersion)
{
    const bytes      ppub = pattern(40, 0x10);
    const bytes      spub = pattern(33, 0x90);
    // The primary key is version 5 and the subkey version 4, so in each binding case one of them
    // has a version other than the signature's. Framing by the key's own version would fail.
    pgp_key_pkt_t    primary = framed_key(PGP_V5, ppub);
    pgp_key_pkt_t    subkey = framed_key(PGP_V4, spub);
    pgp_userid_pkt_t uid = make_uid(PGP_PKT_USER_ID, "Bob <bob@qel.test>");
    pgp_userid_pkt_t attr = make_uid(PGP_PKT_USER_ATTR, "\x01\x02\x03");

    // These helpers spell out the expected framing independently of the code under test. For the
    // 40-byte primary key k4 starts with 99 00 28 and k5 with 9A 00 00 00 28.
    auto k4 = [](const bytes &pub) { return cat({{0x99}, be16(pub.size()), pub}); };
    auto k5 = [](const bytes &pub) { return cat({{0x9A}, be32(pub.size()), pub}); };
    // Used for version 5 too, as the framing of user IDs is the same from version 4 on. The
    // three-byte attribute becomes D1 00 00 00 03 01 02 03.
    auto u4 = [](const pgp_userid_pkt_t &u) {
        uint8_t tag = u.tag == PGP_PKT_USER_ID ? 0xB4 : 0xD1;
        return cat({{tag}, be32(u.uid.size()), u.uid});
    };

    struct Case {
        const char *  name;
        pgp_version_t version;
        // The cases call different builders with different arguments. Wrapping each in a function
        // that takes just the signature lets one loop run them all.
        std::function<std::unique_ptr<qel::Hash>(const pgp::pkt::Signature &)> build;
        bytes expected;
    };
    const Case cases[] = {
        {"v4 certification of a v5 key", PGP_V4,
         [&](const pgp::pkt::Signature &s) {
             return signature_hash_certification(s, primary, uid);
         },
         cat({k4(ppub), u4(uid)})},
        {"v5 certification", PGP_V5,
         [&](const pgp::pkt::Signature &s) {
             return signature_hash_certification(s, primary, uid);
         },
         cat({k5(ppub), u4(uid)})},
        {"v4 attribute certification", PGP_V4,
         [&](const pgp::pkt::Signature &s) {
             return signature_hash_certification(s, primary, attr);
         },
         cat({k4(ppub), u4(attr)})},
        {"v3 attribute certification", PGP_V3,
         [&](const pgp::pkt::Signature &s) {
             // A version 3 signature frames the key as version 4 does but takes the attribute's
             // body bare, so the expected bytes end with attr.uid itself.
             return signature_hash_certification(s, primary, attr);
         },
         cat({k4(ppub), attr.uid})},
        {"v4 binding, primary first", PGP_V4,
         [&](const pgp::pkt::Signature &s) {
             // The order is part of what gets signed: were the subkey fed first, the digest would
             // differ although the same bytes went in.
             return signature_hash_binding(s, primary, subkey);
         },
         cat({k4(ppub), k4(spub)})},
        {"v5 binding", PGP_V5,
         [&](const pgp::pkt::Signature &s) {
             return signature_hash_binding(s, primary, subkey);
         },
         cat({k5(ppub), k5(spub)})},
        {"v4 direct", PGP_V4,
         [&](const pgp::pkt::Signature &s) { return signature_hash_direct(s, primary); },
         k4(ppub)},
        {"v5 direct", PGP_V5,
         [&](const pgp::pkt::Signature &s) { return signature_hash_direct(s, primary); },
         k5(ppub)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::pkt::Signature sig;
        sig.version = c.version;
        // The builder creates its hash from this field, so it must be set before build is called.
        sig.halg = PGP_HASH_SHA256;
        auto hash = c.build(sig);
        ASSERT_TRUE(hash);
        EXPECT_EQ(hash->alg(), PGP_HASH_SHA256);
        // Finishing the hash directly, without signature_hash_finish, leaves out the signature's
        // fields and shows the builder's contribution alone.
        EXPECT_EQ(hash->finish(), sha256(c.expected));
    }
}

// signature_init creates the hash that key signatures start from. It takes the algorithm from the
// signature and throws on one it cannot provide, so callers get either a usable hash or an
// exception.
TEST(SignatureInit, HashOfTheSignatureAndRefusals)
{
    pgp_key_pkt_t       key = framed_key(PGP_V4, pattern(8, 1));
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    for (auto halg : {PGP_HASH_SHA1, PGP_HASH_SHA512, PGP_HASH_SHA3_256}) {
        sig.halg = halg;
        auto hash = signature_init(key, sig);
        ASSERT_TRUE(hash);
        EXPECT_EQ(hash->alg(), halg);
    }

    LogCapture log;
    // Covers an algorithm that has a name but cannot be used here, the unset value, and a number
    // outside the known names. The same error is expected for each.
    for (auto halg : {PGP_HASH_SM3, PGP_HASH_UNKNOWN, static_cast<pgp_hash_alg_t>(200)}) {
        sig.halg = halg;
        EXPECT_EQ(thrown_code([&] { signature_init(key, sig); }), QEL_ERROR_BAD_PARAMETERS);
    }

    // No key signature is hashed with an SM2 key.
    pgp_key_pkt_t sm2 = framed_key(PGP_V4, pattern(8, 1));
    sm2.alg = PGP_PKA_SM2;
    sm2.material = pgp::KeyMaterial::create(PGP_PKA_SM2);
    ASSERT_TRUE(sm2.material);
    // The loop left halg at its last, refused value. With a usable hash the SM2 key is the one
    // remaining reason to fail, and the error code differs accordingly.
    sig.halg = PGP_HASH_SHA256;
    EXPECT_EQ(thrown_code([&] { signature_init(sm2, sig); }), QEL_ERROR_NOT_IMPLEMENTED);
    pgp_userid_pkt_t uid = make_uid(PGP_PKT_USER_ID, "sm2");
    // The certification builder must pass the refusal on and not go ahead with a hash that lacks
    // the step SM2 needs.
    EXPECT_EQ(thrown_code([&] { signature_hash_certification(sig, sm2, uid); }),
              QEL_ERROR_NOT_IMPLEMENTED);
    EXPECT_NE(log.text().find("SM2 ZA computation not available"), std::string::npos);
}

/* Calculation and validation with our own keys */

qel::SigValidity
validate_data(const pgp::pkt::Signature & sig,
              const pgp::KeyMaterial &    key,
              const bytes &               data,
              const qel::SecurityContext &ctx,
              const pgp_literal_hdr_t *   hdr = nullptr,
              pgp_hash_alg_t              halg = PGP_HASH_UNKNOWN)
{
    // An unset halg means the algorithm that the signature names; this works because
    // PGP_HASH_UNKNOWN counts as false. A caller passes another one to provoke a mismatch.
    auto hash = qel::Hash::create(halg ? halg : sig.halg);
    hash->add(data);
    // The hash has seen only the document so far. Validation adds the signature's fields and the
    // trailer and finishes it, so each check needs a new hash, which this helper creates on every
    // call.
    return signature_validate(sig, key, *hash, ctx, hdr);
}

// Hashes the document and lets signature_calculate complete the signature, which sets lbits and
// material_buf. The hashed data must be built already, as new_sig does, because it goes into the
// digest. Exceptions reach the caller, and the tests for unfit keys depend on that.
void
sign_data(pgp::pkt::Signature &    sig,
          pgp::KeyMaterial &       key,
          const bytes &            data,
          qel::SecurityContext &   ctx,
          const pgp_literal_hdr_t *hdr = nullptr)
{
    auto hash = qel::Hash::create(sig.halg);
    hash->add(data);
    signature_calculate(sig, key, *hash, ctx, hdr);
}

// The signature as written to a packet and read back.
pgp::pkt::Signature
reread(const pgp::pkt::Signature &sig)
{
    // The round trip makes the checks use what a recipient would have: hashed data and signature
    // values come from the serialized packet, so a field lost in writing or parsing shows up as a
    // failed validation.
    bytes               raw = sig.write(true);
    qel::MemorySource   src(raw);
    pgp::pkt::Signature out;
    EXPECT_EQ(out.parse(src.src()), QEL_SUCCESS);
    return out;
}

// An empty list means that the signature passed. Otherwise the codes stand in the order in which
// the checks found them, which lets tests compare the first, the last or the whole list.
std::vector<qel_result_t>
codes(const qel::SigValidity &v)
{
    return v.errors();
}

// Signs one document with each version, reads the signature back, and checks it against the right
// input, a missing or altered literal header, and an altered document.
TEST_F(SignatureOwnKeys, CalculatedSignaturesValidateForEveryVersion)
{
    const bytes             data = qel_test::to_bytes("The quick brown fox\n");
    const pgp_literal_hdr_t hdr = literal_hdr('b', "fox", 1700000000);
    // One second apart from hdr, so a failure can come from nothing but the header's time being
    // covered by the signature.
    const pgp_literal_hdr_t other = literal_hdr('b', "fox", 1700000001);
    struct Case {
        pgp_version_t  version;
        pgp_sig_type_t type;
        // Whether the literal header is covered by the signature.
        bool binds_hdr;
    };
    const Case cases[] = {
        {PGP_V3, PGP_SIG_BINARY, false},
        {PGP_V4, PGP_SIG_BINARY, false},
        {PGP_V4, PGP_SIG_TEXT, false},
        {PGP_V5, PGP_SIG_BINARY, true},
        {PGP_V5, PGP_SIG_TEXT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "v" << int(c.version) << " type " << int(c.type));
        auto sig = new_sig(c.version, c.type, PGP_PKA_EDDSA, PGP_HASH_SHA256, 1700000000, edkey_);
        sign_data(sig, *ed_, data, *ctx_, &hdr);
        EXPECT_FALSE(sig.material_buf.empty());

        // lbits are the first two digest bytes.
        auto probe = qel::Hash::create(PGP_HASH_SHA256);
        // The digest is computed again from the same document, hashed data and header, since
        // signing finished its own hash. It would differ for version 5 if the header were left out
        // here.
        probe->add(data);
        auto digest = signature_hash_finish(sig, *probe, &hdr);
        EXPECT_EQ(sig.lbits[0], digest[0]);
        EXPECT_EQ(sig.lbits[1], digest[1]);

        auto back = reread(sig);
        EXPECT_EQ(codes(validate_data(back, *ed_, data, *ctx_, &hdr)),
                  std::vector<qel_result_t>{});
        // Leaving out the header puts six zero bytes in place of its fields in version 5, so the
        // digest changes; in versions 3 and 4 the header never enters it.
        auto without = codes(validate_data(back, *ed_, data, *ctx_, nullptr));
        auto changed = codes(validate_data(back, *ed_, data, *ctx_, &other));
        if (c.binds_hdr) {
            EXPECT_FALSE(without.empty());
            ASSERT_FALSE(changed.empty());
            // Only the last code is compared. The left bits normally differ too and add a code
            // before it, but two different digests may agree in their first two bytes, about once
            // in 65536 times.
            EXPECT_EQ(changed.back(), QEL_ERROR_INVALID_SIGNATURE);
        } else {
            EXPECT_TRUE(without.empty());
            EXPECT_TRUE(changed.empty());
        }

        bytes tampered = data;
        // Changes the q of quick (0x71) to Q (0x51): one bit in the whole document.
        tampered[4] ^= 0x20;
        auto bad = codes(validate_data(back, *ed_, tampered, *ctx_, &hdr));
        ASSERT_FALSE(bad.empty());
        EXPECT_EQ(bad.back(), QEL_ERROR_INVALID_SIGNATURE);
    }
}

// Takes each kind of key signature through building, signing and reading back, then checks it
// three ways: as made, over an altered statement, and with the key that did not sign.
TEST_F(SignatureOwnKeys, KeySignaturesCalculatedAndValidated)
{
    // Another key to bind and a user ID to certify, framed as their packets would be.
    auto sub = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
    pgp::ECCKeyParams params(PGP_CURVE_ED25519);
    ASSERT_TRUE(sub->generate(*ctx_, params));
    pgp_key_pkt_t subkey;
    subkey.tag = PGP_PKT_PUBLIC_SUBKEY;
    subkey.version = PGP_V4;
    subkey.creation_time = 1600000100;
    subkey.alg = PGP_PKA_EDDSA;
    subkey.material = sub->clone();
    // The subkey stores its public part while edkey_ has none, so a binding hashes one key from
    // stored bytes and the other from a rebuilt copy.
    subkey.fill_hashed_data();
    pgp_userid_pkt_t uid = make_uid(PGP_PKT_USER_ID, "Own Key <own@qel.test>");
    // Differs from uid in the case of a single letter, so both have the same length and the same
    // prefix.
    pgp_userid_pkt_t other = make_uid(PGP_PKT_USER_ID, "Own Key <oWn@qel.test>");

    struct Case {
        const char *   name;
        pgp_sig_type_t type;
        // The flag selects the statement to hash: false for the one that gets signed, true for an
        // altered one that must not pass with the same signature.
        std::function<std::unique_ptr<qel::Hash>(const pgp::pkt::Signature &, bool)> build;
    };
    const Case cases[] = {
        {"certification", PGP_CERT_POSITIVE,
         [&](const pgp::pkt::Signature &s, bool alt) {
             return signature_hash_certification(s, *edkey_, alt ? other : uid);
         }},
        {"binding", PGP_SIG_SUBKEY,
         [&](const pgp::pkt::Signature &s, bool alt) {
             // Swapped keys are a different statement.
             return alt ? signature_hash_binding(s, subkey, *edkey_) :
                          signature_hash_binding(s, *edkey_, subkey);
         }},
        {"direct", PGP_SIG_DIRECT,
         [&](const pgp::pkt::Signature &s, bool alt) {
             return signature_hash_direct(s, alt ? subkey : *edkey_);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = new_sig(PGP_V4, c.type, PGP_PKA_EDDSA, PGP_HASH_SHA512, 1700000000, edkey_);
        // The hash is built from sig for signing and from the reread signature for checking. Each
        // use needs a new one, because calculating or validating finishes it.
        auto hash = c.build(sig, false);
        signature_calculate(sig, *ed_, *hash, *ctx_, nullptr);
        auto back = reread(sig);

        auto good = c.build(back, false);
        EXPECT_TRUE(codes(signature_validate(back, *ed_, *good, *ctx_)).empty());
        auto alt = c.build(back, true);
        auto bad = codes(signature_validate(back, *ed_, *alt, *ctx_));
        ASSERT_FALSE(bad.empty());
        EXPECT_EQ(bad.back(), QEL_ERROR_INVALID_SIGNATURE);
        // The subkey did not make it.
        auto wrong_key = c.build(back, false);
        // The statement is the right one here, so algorithm and left bits agree and just the
        // verification fails. That is why the whole list can be compared, unlike above.
        bad = codes(signature_validate(back, *sub, *wrong_key, *ctx_));
        EXPECT_EQ(bad, std::vector<qel_result_t>{QEL_ERROR_INVALID_SIGNATURE});
    }
}

// Each case breaks one condition and leaves the others met, so the log line shows which check
// refused the key. No case may leave signature values behind.
TEST_F(SignatureOwnKeys, CalculateRefusesUnfitKeys)
{
    auto pubonly = ed_->clone();
    pubonly->clear_secret();
    auto refused = ed_->clone();
    pgp_validity_t bad{};
    // Marks the material as checked already and found bad. The numbers in it are in fact good, so
    // a new check would accept the key; the refusal shows that the stored result is honoured.
    bad.validated = true;
    bad.valid = false;
    refused->set_validity(bad);

    struct Case {
        const char *      name;
        pgp::KeyMaterial *key;
        pgp_pubkey_alg_t  palg;
        const char *      line;
    };
    const Case cases[] = {
        {"public only", pubonly.get(), PGP_PKA_EDDSA, "Secret key is required."},
        {"algorithm mismatch", ed_, PGP_PKA_ECDSA,
         "Signature and secret key do not agree on algorithm type."},
        {"invalid material", refused.get(), PGP_PKA_EDDSA,
         "Attempt to sign with invalid key material."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto       sig = new_sig(PGP_V4, PGP_SIG_BINARY, c.palg, PGP_HASH_SHA256, 1700000000);
        LogCapture log;
        EXPECT_EQ(thrown_code([&] { sign_data(sig, *c.key, {1, 2, 3}, *ctx_); }),
                  QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find(c.line), std::string::npos);
        // The refusal must come before anything is written to the signature, so a caller cannot
        // mistake it for a signed one.
        EXPECT_TRUE(sig.material_buf.empty());
    }
    // The earlier answer of the check was reused, not replaced.
    EXPECT_FALSE(refused->valid());
    EXPECT_TRUE(refused->validity().validated);
}

// Gets past the checks for a secret part, matching algorithm and valid material, and fails at the
// next step, where values of the right form for the algorithm have to be created.
TEST_F(SignatureOwnKeys, CalculateWithoutSignatureMaterialFails)
{
    // An encrypt-only RSA key passes every key check but has no signature form.
    auto rsa = pgp::KeyMaterial::create(PGP_PKA_RSA);
    pgp::RSAKeyParams params;
    params.set_bits(1024);
    ASSERT_TRUE(rsa->generate(*ctx_, params));
    auto &full = dynamic_cast<pgp::RSAKeyMaterial &>(*rsa);
    // Uses the numbers of the generated key under the encrypt-only algorithm, so the material
    // stays consistent and does not fail its validity check.
    auto  encrypt_only = pgp::KeyMaterial::create(PGP_PKA_RSA_ENCRYPT_ONLY, full.rsa());
    // The line above passes on the public numbers alone. Without the secret ones the key would be
    // turned away earlier, for lack of a secret part.
    dynamic_cast<pgp::RSAKeyMaterial &>(*encrypt_only)
        .set_secret(full.d(), full.p(), full.q(), full.u());

    auto sig = new_sig(
      PGP_V4, PGP_SIG_BINARY, PGP_PKA_RSA_ENCRYPT_ONLY, PGP_HASH_SHA256, 1700000000);
    LogCapture log;
    EXPECT_EQ(thrown_code([&] { sign_data(sig, *encrypt_only, {1, 2, 3}, *ctx_); }),
              QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(sig.material_buf.empty());
}

// Damages a good signature in one respect after another and compares the resulting codes. Some
// faults are noted and checking goes on, so several can be reported at once; values that cannot be
// parsed leave nothing to verify.
TEST_F(SignatureOwnKeys, ValidationReportsEveryFaultInOrder)
{
    const bytes data = qel_test::to_bytes("payload");
    auto sig = new_sig(PGP_V4, PGP_SIG_BINARY, PGP_PKA_EDDSA, PGP_HASH_SHA256, 1700000000, edkey_);
    sign_data(sig, *ed_, data, *ctx_);
    const auto good = reread(sig);
    ASSERT_TRUE(codes(validate_data(good, *ed_, data, *ctx_)).empty());

    bytes tampered = data;
    tampered[0] ^= 1;

    // Wrong algorithm, wrong left bits and bad values: three codes, in check order.
    {
        auto s = good;
        // The field is changed without rebuilding the hashed data, so the digest does not depend
        // on it. The altered payload is what makes the verification itself fail.
        s.palg = PGP_PKA_ECDSA;
        s.lbits[0] ^= 0xFF;
        LogCapture log;
        EXPECT_EQ(codes(validate_data(s, *ed_, tampered, *ctx_)),
                  (std::vector<qel_result_t>{QEL_ERROR_SIG_PUB_ALG_MISMATCH,
                                             QEL_ERROR_SIG_HASH_LEFT_BITS,
                                             QEL_ERROR_INVALID_SIGNATURE}));
        std::string text = log.text();
        EXPECT_NE(text.find("Signature and key do not agree on algorithm type: 19 vs 22"),
                  std::string::npos);
        EXPECT_NE(text.find("wrong lbits"), std::string::npos);
    }
    // Left bits alone: the values still verify.
    {
        auto s = good;
        // The left bits are no part of the hashed data, so changing them leaves digest and values
        // intact. They are still reported, which makes the signature fail.
        s.lbits[1] ^= 0x01;
        EXPECT_EQ(codes(validate_data(s, *ed_, data, *ctx_)),
                  std::vector<qel_result_t>{QEL_ERROR_SIG_HASH_LEFT_BITS});
    }
    // A digest of another algorithm than the signature names.
    {
        LogCapture log;
        // The SHA-512 digest of the same data neither fits the algorithm named in the signature
        // nor verifies. The left bits usually add a code in between, so only the number of codes,
        // the first and the last are checked.
        auto res = codes(validate_data(good, *ed_, data, *ctx_, nullptr, PGP_HASH_SHA512));
        ASSERT_GE(res.size(), 2u);
        EXPECT_EQ(res.front(), QEL_ERROR_SIG_HASH_ALG_MISMATCH);
        EXPECT_EQ(res.back(), QEL_ERROR_INVALID_SIGNATURE);
    }
    // Values that do not parse.
    {
        auto s = good;
        // Cutting three bytes makes the last value shorter than its stated length. Verification is
        // then not attempted, so no code for an invalid signature follows.
        s.material_buf.resize(s.material_buf.size() - 3);
        LogCapture log;
        EXPECT_EQ(codes(validate_data(s, *ed_, data, *ctx_)),
                  std::vector<qel_result_t>{QEL_ERROR_SIG_PARSE_ERROR});
    }
    // Another key.
    {
        auto other = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
        pgp::ECCKeyParams params(PGP_CURVE_ED25519);
        ASSERT_TRUE(other->generate(*ctx_, params));
        // The payload is unchanged and so are the left bits, which leaves the failed verification
        // as the single code.
        EXPECT_EQ(codes(validate_data(good, *other, data, *ctx_)),
                  std::vector<qel_result_t>{QEL_ERROR_INVALID_SIGNATURE});
    }
    // The result is left for the caller to mark.
    EXPECT_FALSE(validate_data(good, *ed_, data, *ctx_).validated());
}

// The signature's creation time decides whether its hash was still acceptable, and its type
// decides which limit applies. The signatures themselves are correct, so a weak hash is the only
// thing that can be reported.
TEST_F(SignatureOwnKeys, WeakHashesByProfileAndCreationTime)
{
    const bytes data = qel_test::to_bytes("weak or not");
    struct Case {
        pgp_hash_alg_t halg;
        pgp_sig_type_t type;
        uint32_t       created;
        bool           weak;
    };
    // The pairs one second apart show that the limit itself already counts as too late: SHA-1 over
    // data passes at 1547855999 and fails at 1547856000. MD5 has the same limit for documents and
    // for keys. 0xFFFFFFFF is the latest time the field can hold.
    const Case cases[] = {
        {PGP_HASH_SHA1, PGP_SIG_BINARY, 1547855999, false},
        {PGP_HASH_SHA1, PGP_SIG_BINARY, 1547856000, true},
        {PGP_HASH_SHA1, PGP_SIG_TEXT, 1547856000, true},
        // Key signatures keep SHA-1 five more years.
        {PGP_HASH_SHA1, PGP_CERT_POSITIVE, 1547856000, false},
        {PGP_HASH_SHA1, PGP_SIG_SUBKEY, 1705629599, false},
        {PGP_HASH_SHA1, PGP_SIG_SUBKEY, 1705629600, true},
        {PGP_HASH_SHA1, PGP_SIG_REV_KEY, 1705629600, true},
        {PGP_HASH_MD5, PGP_SIG_BINARY, 1325375999, false},
        {PGP_HASH_MD5, PGP_SIG_BINARY, 1325376000, true},
        {PGP_HASH_MD5, PGP_CERT_GENERIC, 1325376000, true},
        {PGP_HASH_SHA256, PGP_SIG_BINARY, 0xFFFFFFFF, false},
        {PGP_HASH_SHA512, PGP_SIG_DIRECT, 0xFFFFFFFF, false},
    };
    qel::SecurityContext lenient;
    // Without rules no hash has a limit. Checking the same signatures under this profile as well
    // shows that the failures come from the profile and not from the values.
    lenient.profile.clear_rules();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "hash " << int(c.halg) << " type " << int(c.type)
                                        << " at " << c.created);
        // Key signature types are hashed over the data here as well: only the type matters.
        auto sig = new_sig(PGP_V4, c.type, PGP_PKA_EDDSA, c.halg, c.created, edkey_);
        // Signing goes through with a weak hash too; the profile is applied when the signature is
        // checked.
        sign_data(sig, *ed_, data, *ctx_);
        auto       back = reread(sig);
        LogCapture log;
        auto       res = codes(validate_data(back, *ed_, data, *ctx_));
        if (c.weak) {
            EXPECT_EQ(res, std::vector<qel_result_t>{QEL_ERROR_SIG_WEAK_HASH});
            EXPECT_NE(log.text().find("Insecure hash algorithm " + std::to_string(c.halg) +
                                      ", marking signature as invalid."),
                      std::string::npos);
        } else {
            EXPECT_TRUE(res.empty());
        }
        EXPECT_TRUE(codes(validate_data(back, *ed_, data, lenient)).empty());
    }

    // A prohibited hash is refused as well.
    qel::SecurityContext strict;
    // The rule is limited to data signatures by its action. The binary signature below is
    // therefore refused, while the binding made with the same hash and time passes.
    qel::SecurityRule    rule(qel::FeatureType::Hash, PGP_HASH_SHA256,
                           qel::SecurityLevel::Prohibited, 0, qel::SecurityAction::VerifyData);
    strict.profile.add_rule(rule);
    auto sig = new_sig(PGP_V4, PGP_SIG_BINARY, PGP_PKA_EDDSA, PGP_HASH_SHA256, 1700000000);
    sign_data(sig, *ed_, data, strict);
    LogCapture log;
    EXPECT_EQ(codes(validate_data(sig, *ed_, data, strict)),
              std::vector<qel_result_t>{QEL_ERROR_SIG_WEAK_HASH});
    auto key_sig = new_sig(PGP_V4, PGP_SIG_SUBKEY, PGP_PKA_EDDSA, PGP_HASH_SHA256, 1700000000);
    sign_data(key_sig, *ed_, data, strict);
    EXPECT_TRUE(codes(validate_data(key_sig, *ed_, data, strict)).empty());
}

/* GnuPG as peer */

// One parsed packet of an exported key block.
struct Packet {
    // read_packets fills the pointer that fits the tag and leaves the others null; a packet of
    // another kind has all three null. raw is the complete packet including its header. Copies of
    // a Packet share the parsed objects.
    int                                  tag;
    bytes                                raw;
    std::shared_ptr<pgp_key_pkt_t>       key;
    std::shared_ptr<pgp_userid_pkt_t>    uid;
    std::shared_ptr<pgp::pkt::Signature> sig;
};

// Reads packet after packet until the input ends and keeps their order, which the tests need to
// tell what a signature belongs to. Failures are recorded in the running test and do not throw.
std::vector<Packet>
read_packets(const bytes &data)
{
    std::vector<Packet> out;
    qel::MemorySource   msrc(data);
    pgp_source_t &      src = msrc.src();
    while (!src.eof()) {
        int      tag = stream_pkt_type(src);
        // The tag has been looked at but the header is still unread, as the parsers below read it
        // themselves. start is therefore the offset of the packet's first byte.
        uint64_t start = src.bytes_read;
        if (tag <= 0) {
            ADD_FAILURE() << "bad packet header at " << start;
            // Without a usable header the length of the packet is unknown, so there is no next
            // position to go on from.
            break;
        }
        Packet p{tag, {}, nullptr, nullptr, nullptr};
        if (is_key_pkt(tag)) {
            p.key = std::make_shared<pgp_key_pkt_t>();
            EXPECT_EQ(p.key->parse(src), QEL_SUCCESS);
        } else if (tag == PGP_PKT_SIGNATURE) {
            p.sig = std::make_shared<pgp::pkt::Signature>();
            EXPECT_EQ(p.sig->parse(src), QEL_SUCCESS);
        } else if (tag == PGP_PKT_USER_ID || tag == PGP_PKT_USER_ATTR) {
            pgp_packet_body_t body(static_cast<pgp_pkt_type_t>(tag));
            EXPECT_EQ(body.read(src), QEL_SUCCESS);
            p.uid = std::make_shared<pgp_userid_pkt_t>();
            p.uid->tag = static_cast<pgp_pkt_type_t>(tag);
            // Copied out because body ends with this block.
            p.uid->uid.assign(body.data(), body.data() + body.size());
        } else {
            // A skipped packet still gets an entry, so a test that expects a single packet also
            // notices unrelated ones.
            EXPECT_EQ(stream_skip_packet(src), QEL_SUCCESS);
        }
        p.raw.assign(data.begin() + start, data.begin() + src.bytes_read);
        out.push_back(std::move(p));
    }
    return out;
}

// Compares the key ID with that of each primary key and subkey, computed from its fingerprint. The
// result points into pkts, which must outlive it; null means that the signer is not in this block,
// which the certification test takes as a sign of a third party.
const pgp_key_pkt_t *
find_key(const std::vector<Packet> &pkts, const pgp::KeyID &keyid)
{
    for (const auto &p : pkts) {
        if (p.key && pgp::Fingerprint(*p.key).keyid() == keyid) {
            return p.key.get();
        }
    }
    return nullptr;
}

// Text signatures are made over lines that end in CR LF, and the signing and checking helpers hash
// data as given, so the caller has to convert it. The input must have bare LF ends, since a CR
// already there would be doubled: "a\nb" becomes 61 0D 0A 62.
bytes
crlf(const bytes &data)
{
    bytes out;
    for (uint8_t c : data) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

// pub is exported at set-up, after the extra signatures have been made. sec stays empty until
// unlocked_primary first needs it.
struct GpgKey {
    const char *algo;
    std::string fpr;
    bytes       pub;
    bytes       sec;
};

// Holds one gpg home with a set of keys for the suite, because generating them is slow. Set-up
// creates the keys, adds the extra signatures and then exports; the tests read those exports. The
// security context belongs to each test, so it has the default profile.
class SignatureGnupg : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // Leaves home_ null, which SetUp takes as the signal to skip each test.
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = new GnupgHome();
        keys_ = new std::vector<GpgKey>();
        // Every key with an encryption subkey, made in one run of gpg.
        struct Spec {
            const char *algo;
            const char *params;
        };
        const Spec specs[] = {
            {"rsa2048", "Key-Type: RSA\nKey-Length: 2048\n"
                        "Subkey-Type: RSA\nSubkey-Length: 2048\n"},
            {"dsa2048", "Key-Type: DSA\nKey-Length: 2048\n"
                        "Subkey-Type: ELG-E\nSubkey-Length: 2048\n"},
            {"ed25519", "Key-Type: EDDSA\nKey-Curve: ed25519\n"
                        "Subkey-Type: ECDH\nSubkey-Curve: cv25519\n"},
            {"nistp256", "Key-Type: ECDSA\nKey-Curve: nistp256\n"
                         "Subkey-Type: ECDH\nSubkey-Curve: nistp256\n"},
            {"brainpoolP256r1", "Key-Type: ECDSA\nKey-Curve: brainpoolP256r1\n"
                                "Subkey-Type: ECDH\nSubkey-Curve: brainpoolP256r1\n"},
            {"secp256k1", "Key-Type: ECDSA\nKey-Curve: secp256k1\n"
                          "Subkey-Type: ECDH\nSubkey-Curve: secp256k1\n"},
        };
        // Unprotected in the agent, which saves the slow protection at generation; exported
        // secret keys come out protected with the home's passphrase all the same.
        std::string batch = "%no-protection\n";
        for (const auto &spec : specs) {
            // The name and address come from the algorithm, which gives each key a user ID that
            // can be searched for and that the certification test compares. %commit ends the
            // block, so one batch file yields several keys.
            batch += std::string(spec.params) + "Key-Usage: sign,cert\nSubkey-Usage: encrypt\n" +
                     "Name-Real: " + spec.algo + "\nName-Email: " + spec.algo + "@qel.test\n" +
                     "Expire-Date: 0\n%commit\n";
        }
        qel_test::write_file(home_->file("keys.batch"), batch);
        home_->gpg_ok({"--gen-key", home_->file("keys.batch")});
        for (const auto &spec : specs) {
            // Two fingerprints are expected, the primary key's first and then the encryption
            // subkey's. The lookup must come before the signing subkey is added below, which would
            // make it three for ed25519.
            auto fprs = home_->fingerprints(std::string(spec.algo) + "@qel.test");
            if (fprs.size() != 2) {
                ADD_FAILURE() << spec.algo << ": " << fprs.size() << " keys";
                // The key is left out of the list, so a later key() call for it throws and fails
                // the test that needs it.
                continue;
            }
            keys_->push_back(GpgKey{spec.algo, fprs[0], {}, {}});
        }
        // A signing subkey (with its back-signature), a certification by another key and a
        // SHA-1 self-certification.
        home_->gpg_ok({"--quick-add-key", key("ed25519").fpr, "ed25519", "sign"});
        // The exclamation mark makes gpg use exactly this key and not pick one of its own choice.
        home_->gpg_ok({"-u", key("rsa2048").fpr + "!", "--quick-sign-key", key("ed25519").fpr});
        home_->gpg_ok({"--cert-digest-algo", "SHA1", "--quick-add-uid", key("rsa2048").fpr,
                       "SHA-1 uid <sha1@qel.test>"});
        // Exporting here, after the commands above, is what brings the extra subkey, certification
        // and user ID into pub.
        for (auto &k : *keys_) {
            k.pub = home_->gpg_ok({"--export", k.fpr});
        }
    }
    static void TearDownTestSuite()
    {
        delete keys_;
        keys_ = nullptr;
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg is not available";
        }
    }

    // The reference points into keys_, which does not grow after set-up. An unknown name throws,
    // which fails the calling test and does not hand back some other key.
    static GpgKey &key(const std::string &algo)
    {
        for (auto &k : *keys_) {
            if (algo == k.algo) {
                return k;
            }
        }
        throw std::invalid_argument(algo);
    }

    // The primary secret key, unlocked.
    static std::shared_ptr<pgp_key_pkt_t> unlocked_primary(GpgKey &k)
    {
        // Exported on first use and kept, so gpg is asked once per key even if several tests need
        // the secret part.
        if (k.sec.empty()) {
            k.sec = home_->gpg_ok({"--export-secret-keys", k.fpr});
        }
        // Parsed anew on each call. Unlocking changes the parsed packet, while the exported bytes
        // in k.sec stay protected.
        auto pkts = read_packets(k.sec);
        // An exported secret key begins with its primary key packet, so any other first packet
        // means the export went wrong.
        if (pkts.empty() || !pkts[0].key || pkts[0].tag != PGP_PKT_SECRET_KEY) {
            ADD_FAILURE() << "no secret primary key";
            return nullptr;
        }
        EXPECT_EQ(decrypt_secret_key(pkts[0].key.get(), home_->passphrase.c_str()),
                  QEL_SUCCESS);
        // The shared pointer keeps this packet alive after the rest of the list is gone.
        return pkts[0].key;
    }

    static GnupgHome *          home_;
    static std::vector<GpgKey> *keys_;
    qel::SecurityContext        ctx_;
};
// Static pointers start out null, and SetUp relies on that when gpg is absent.
GnupgHome *          SignatureGnupg::home_;
std::vector<GpgKey> *SignatureGnupg::keys_;

qel::SigValidity
validate_doc(const pgp::pkt::Signature & sig,
             const pgp_key_pkt_t &       key,
             const bytes &               data,
             const qel::SecurityContext &ctx)
{
    // Passes no literal header: the GnuPG signatures checked through this helper are detached
    // ones, which have none.
    return validate_data(sig, *key.material, data, ctx);
}

// Has gpg sign the same text with each key, hash and mode that it accepts, and checks the results
// with our code under the default profile and under one without rules.
TEST_F(SignatureGnupg, DetachedSignaturesOfEveryKeyAndHash)
{
    const bytes text = qel_test::to_bytes("First line\nSecond line\n\nLast line\n");
    qel_test::write_file(home_->file("data.txt"), text);
    qel::SecurityContext lenient;
    lenient.profile.clear_rules();

    struct Hash {
        const char *   name;
        pgp_hash_alg_t alg;
        bool           weak;
    };
    // The weak ones are refused by the default profile because gpg signs with the current time,
    // which is past their limits.
    const Hash hashes[] = {{"SHA1", PGP_HASH_SHA1, true},
                           {"SHA256", PGP_HASH_SHA256, false},
                           {"SHA512", PGP_HASH_SHA512, false},
                           {"MD5", PGP_HASH_MD5, true}};
    for (const auto &k : *keys_) {
        auto pkts = read_packets(k.pub);
        for (const auto &h : hashes) {
            for (bool textmode : {false, true}) {
                SCOPED_TRACE(testing::Message() << k.algo << " " << h.name
                                                << (textmode ? " text" : " binary"));
                std::string              out = home_->file("data.sig");
                // gpg needs the first option to work with MD5. The mark after the fingerprint
                // keeps it on the primary key; for ed25519 there is also a signing subkey that it
                // could choose.
                std::vector<std::string> args = {"--allow-weak-digest-algos", "--digest-algo",
                                                 h.name, "-u", k.fpr + "!", "-o", out, "-b"};
                if (textmode) {
                    args.push_back("--textmode");
                }
                args.push_back(home_->file("data.txt"));
                bool needs_long_hash = std::string(k.algo) != "rsa2048" &&
                                       std::string(k.algo) != "ed25519";
                if (needs_long_hash && h.weak) {
                    // gpg signs with DSA and ECDSA keys only over a digest as long as their
                    // group order.
                    continue;
                }
                home_->gpg_ok(args);
                auto sigpkts = read_packets(qel_test::read_file(out));
                ASSERT_EQ(sigpkts.size(), 1u);
                ASSERT_TRUE(sigpkts[0].sig);
                const auto &sig = *sigpkts[0].sig;
                EXPECT_EQ(sig.type, textmode ? PGP_SIG_TEXT : PGP_SIG_BINARY);
                EXPECT_EQ(sig.halg, h.alg);
                const pgp_key_pkt_t *signer = find_key(pkts, sig.keyid());
                ASSERT_TRUE(signer);

                // gpg converts the line ends itself for a text signature, so the check has to hash
                // the converted text. For a binary one the file's bytes count as they are.
                const bytes signed_data = textmode ? crlf(text) : text;
                auto        res = codes(validate_doc(sig, *signer, signed_data, ctx_));
                if (h.weak) {
                    EXPECT_EQ(res, std::vector<qel_result_t>{QEL_ERROR_SIG_WEAK_HASH});
                } else {
                    EXPECT_TRUE(res.empty());
                }
                // Passing without rules shows that a weak signature was rejected for its hash
                // alone and that our digest matches the one gpg signed.
                EXPECT_TRUE(codes(validate_doc(sig, *signer, signed_data, lenient)).empty());

                // Altering the first, a middle and the last byte shows that the whole input is
                // covered, including the final line end.
                for (size_t pos : {size_t(0), signed_data.size() / 2, signed_data.size() - 1}) {
                    bytes changed = signed_data;
                    changed[pos] ^= 0x04;
                    // The profile without rules keeps the weak hash code out, so the failure is
                    // due to the changed byte.
                    auto bad = codes(validate_doc(sig, *signer, changed, lenient));
                    ASSERT_FALSE(bad.empty()) << pos;
                    EXPECT_EQ(bad.back(), QEL_ERROR_INVALID_SIGNATURE) << pos;
                }
            }
        }
    }
}

// Walks through each exported key and validates its signatures in the order of the packets. uid
// and subkey remember the last packet of their kind, since a signature refers to what stands
// before it. Counters at the end prove that the interesting cases really occurred.
TEST_F(SignatureGnupg, SelfSignaturesBindingsAndCertifications)
{
    for (const auto &k : *keys_) {
        SCOPED_TRACE(k.algo);
        auto pkts = read_packets(k.pub);
        ASSERT_FALSE(pkts.empty());
        ASSERT_EQ(pkts[0].tag, PGP_PKT_PUBLIC_KEY);
        const pgp_key_pkt_t &   primary = *pkts[0].key;
        const pgp_key_pkt_t *   subkey = nullptr;
        const pgp_userid_pkt_t *uid = nullptr;
        size_t certs = 0, bindings = 0, backsigs = 0, third_party = 0, sha1 = 0;
        for (const auto &p : pkts) {
            if (p.tag == PGP_PKT_PUBLIC_SUBKEY) {
                subkey = p.key.get();
                // A subkey ends the user ID section. Were uid kept, the binding that follows would
                // be hashed as a certification.
                uid = nullptr;
                continue;
            }
            if (p.uid) {
                uid = p.uid.get();
                continue;
            }
            if (!p.sig) {
                continue;
            }
            const auto &         sig = *p.sig;
            const pgp_key_pkt_t *signer = find_key(pkts, sig.keyid());
            std::unique_ptr<qel::Hash> hash;
            if (uid) {
                // Certification types run from 0x10 to 0x13. Masking the two low bits maps these
                // four to 0x10, while a binding, 0x18, stays different.
                ASSERT_TRUE((sig.type & 0xFC) == 0x10) << int(sig.type);
                hash = signature_hash_certification(sig, primary, *uid);
                certs++;
            } else if (subkey) {
                ASSERT_EQ(sig.type, PGP_SIG_SUBKEY);
                hash = signature_hash_binding(sig, primary, *subkey);
                bindings++;
            } else {
                ADD_FAILURE() << "signature before any user ID";
                continue;
            }
            if (!signer) {
                // A third-party certification: the signer is another of our keys.
                auto other = read_packets(key("rsa2048").pub);
                // The result points into other, so that list has to stay in scope until the checks
                // below are done.
                auto it = find_key(other, sig.keyid());
                ASSERT_TRUE(it) << "unknown signer";
                std::string uidtext(uid->uid.begin(), uid->uid.end());
                EXPECT_EQ(uidtext, "ed25519 <ed25519@qel.test>");
                EXPECT_TRUE(codes(signature_validate(sig, *it->material, *hash, ctx_)).empty());
                // The certified key did not make it.
                auto again = signature_hash_certification(sig, primary, *uid);
                // Needs the newly built hash, as the first one was finished by the check above.
                // The statement is the same; only the key differs.
                auto res = codes(signature_validate(sig, *primary.material, *again, ctx_));
                EXPECT_FALSE(res.empty());
                third_party++;
                continue;
            }
            // The addresses are compared, which excludes a subkey of the same block: these
            // signatures must come from the primary key.
            ASSERT_EQ(signer, &primary);
            std::string uidtext = uid ? std::string(uid->uid.begin(), uid->uid.end()) : "";
            auto        res = codes(signature_validate(sig, *primary.material, *hash, ctx_));
            if (sig.halg == PGP_HASH_SHA1) {
                // Made now, long after SHA-1 stopped being good for key signatures.
                EXPECT_EQ(uidtext, "SHA-1 uid <sha1@qel.test>");
                // A single code means that the signature verifies and is turned down for its hash
                // alone.
                EXPECT_EQ(res, std::vector<qel_result_t>{QEL_ERROR_SIG_WEAK_HASH});
                sha1++;
            } else {
                EXPECT_TRUE(res.empty()) << uidtext;
            }

            // A signing subkey carries the subkey's back-signature over the same two keys.
            auto idx = sig.find_subpkt(pgp::pkt::sigsub::Type::EmbeddedSignature, false);
            if (idx != pgp::pkt::Signature::npos) {
                auto &emb =
                  dynamic_cast<const pgp::pkt::sigsub::EmbeddedSignature &>(sig.subpkts[idx]);
                ASSERT_TRUE(emb.signature());
                const auto &back = *emb.signature();
                EXPECT_EQ(back.type, PGP_SIG_PRIMARY);
                // The hash is built from the inner signature, whose version and algorithm count
                // here and not those of the outer one. The primary key still goes first, although
                // the subkey is the signer.
                auto bhash = signature_hash_binding(back, primary, *subkey);
                EXPECT_TRUE(
                  codes(signature_validate(back, *subkey->material, *bhash, ctx_)).empty());
                // Reversing the keys must break the signature, which confirms that the order above
                // is the one gpg used.
                auto swapped = signature_hash_binding(back, *subkey, primary);
                EXPECT_FALSE(
                  codes(signature_validate(back, *subkey->material, *swapped, ctx_)).empty());
                backsigs++;
            }
        }
        // Without these counts the loop would also pass on a block in which no signature was
        // found.
        EXPECT_GE(certs, 1u);
        EXPECT_GE(bindings, 1u);
        // The extra signatures made at set-up were all met.
        EXPECT_EQ(backsigs, std::string(k.algo) == "ed25519" ? 1u : 0u);
        // Set-up had the RSA key certify the ed25519 key and no other.
        EXPECT_EQ(third_party, std::string(k.algo) == "ed25519" ? 1u : 0u);
        EXPECT_EQ(sha1, std::string(k.algo) == "rsa2048" ? 1u : 0u);
    }
}

// A key revocation is made over the primary key alone, so it is hashed like a direct key
// signature.
TEST_F(SignatureGnupg, RevocationCertificateValidates)
{
    for (const char *algo : {"rsa2048", "ed25519", "nistp256"}) {
        SCOPED_TRACE(algo);
        const auto &k = key(algo);
        // gpg stores one for every new key; its armor line is escaped with a colon.
        std::string rev = qel_test::to_string(
          qel_test::read_file(home_->file("openpgp-revocs.d/" + k.fpr + ".rev")));
        auto pos = rev.find(":-----BEGIN");
        ASSERT_NE(pos, std::string::npos);
        // Removing the colon leaves pos at the first dash of the armor header, and the text from
        // there on is what gpg can decode. The explanation that precedes it in the file is
        // dropped.
        rev.erase(pos, 1);
        bytes binary = home_->gpg_ok({"--dearmor"}, qel_test::to_bytes(rev.substr(pos)));
        auto  revpkts = read_packets(binary);
        ASSERT_EQ(revpkts.size(), 1u);
        ASSERT_TRUE(revpkts[0].sig);
        const auto &sig = *revpkts[0].sig;
        EXPECT_EQ(sig.type, PGP_SIG_REV_KEY);

        auto pkts = read_packets(k.pub);
        const pgp_key_pkt_t &primary = *pkts[0].key;
        auto hash = signature_hash_direct(sig, primary);
        EXPECT_TRUE(codes(signature_validate(sig, *primary.material, *hash, ctx_)).empty());
        // Over a subkey it is not valid.
        const pgp_key_pkt_t *subkey = nullptr;
        // Keeps the last subkey found. ed25519 has two, and either will do, as the revocation
        // covers neither.
        for (const auto &p : pkts) {
            if (p.tag == PGP_PKT_PUBLIC_SUBKEY) {
                subkey = p.key.get();
            }
        }
        ASSERT_TRUE(subkey);
        auto other = signature_hash_direct(sig, *subkey);
        EXPECT_FALSE(codes(signature_validate(sig, *primary.material, *other, ctx_)).empty());
    }
}

// The reverse direction: our code signs with keys exported from gpg, and gpg judges the result,
// for the original file and for one with a changed byte.
TEST_F(SignatureGnupg, OurDetachedSignaturesVerifyInGnupg)
{
    const bytes text = qel_test::to_bytes("Signed by qel\nsecond line\n");
    qel_test::write_file(home_->file("ours.txt"), text);
    bytes changed = text;
    // Turns the n of Signed (0x6E) into an o (0x6F).
    changed[3] ^= 0x01;
    qel_test::write_file(home_->file("ours-changed.txt"), changed);

    for (auto &k : *keys_) {
        auto seckey = unlocked_primary(k);
        ASSERT_TRUE(seckey);
        // Signing needs the decrypted secret part, so a failed unlocking is caught here and not as
        // an unclear signing error.
        ASSERT_TRUE(seckey->material->secret());
        for (bool textmode : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.algo << (textmode ? " text" : " binary"));
            // The hash is put through the key material's adjust_hash, so the key can ask for
            // another one than SHA-256. The signer is passed for the issuer fields by which gpg
            // looks up the key.
            auto sig = new_sig(PGP_V4,
                               textmode ? PGP_SIG_TEXT : PGP_SIG_BINARY,
                               seckey->alg,
                               seckey->material->adjust_hash(PGP_HASH_SHA256),
                               static_cast<uint32_t>(ctx_.time()),
                               seckey.get());
            // The text is converted here because our code hashes it as given. gpg gets the file
            // with plain line ends and converts it on its own when it sees a text signature.
            sign_data(sig, *seckey->material, textmode ? crlf(text) : text, ctx_);
            std::string path = home_->file("ours.sig");
            qel_test::write_file(path, sig.write(true));

            auto ok = home_->gpg({"--status-fd", "1", "--verify", path, home_->file("ours.txt")});
            EXPECT_EQ(ok.status, 0) << ok.err;
            EXPECT_NE(ok.text().find("[GNUPG:] GOODSIG"), std::string::npos) << ok.text();
            // The good result alone does not say which key was used; this line must continue with
            // the fingerprint of the key under test.
            EXPECT_NE(ok.text().find("[GNUPG:] VALIDSIG " + k.fpr), std::string::npos);

            auto bad = home_->gpg(
              {"--status-fd", "1", "--verify", path, home_->file("ours-changed.txt")});
            EXPECT_NE(bad.status, 0);
            // A failing exit status could also mean a missing key or an unreadable signature.
            // BADSIG states that gpg checked the signature and found it wrong.
            EXPECT_NE(bad.text().find("[GNUPG:] BADSIG"), std::string::npos) << bad.text();
        }
    }
}

// Adds a user ID certified by our code to a key exported from gpg and imports the block. gpg drops
// a user ID that has no valid self-signature, so its presence in the key list tells whether the
// certification was accepted.
TEST_F(SignatureGnupg, OurCertificationIsAcceptedOnImport)
{
    for (const char *algo : {"rsa2048", "dsa2048", "ed25519", "nistp256"}) {
        SCOPED_TRACE(algo);
        auto &k = key(algo);
        auto  seckey = unlocked_primary(k);
        ASSERT_TRUE(seckey);
        auto                 pkts = read_packets(k.pub);
        const pgp_key_pkt_t &primary = *pkts[0].key;

        const std::string uidtext = std::string("Added by qel <") + algo + "@qel.test>";
        pgp_userid_pkt_t  uid = make_uid(PGP_PKT_USER_ID, uidtext);
        auto              sig = new_sig(PGP_V4, PGP_CERT_POSITIVE, primary.alg,
                           seckey->material->adjust_hash(PGP_HASH_SHA256),
                           static_cast<uint32_t>(ctx_.time()), &primary);
        sig.set_key_flags(0x03);
        // new_sig built the hashed data before the flags were set. Without a rebuild the signed
        // bytes would not include them.
        sig.fill_hashed_data();
        auto hash = signature_hash_certification(sig, primary, uid);
        signature_calculate(sig, *seckey->material, *hash, ctx_, nullptr);

        pgp_packet_body_t uidbody(PGP_PKT_USER_ID);
        uidbody.add(uid.uid);
        qel::MemoryDest uiddst;
        // Writes the user ID as a complete packet with its header, as it has to stand between
        // other packets in the block.
        uidbody.write(uiddst.dst());
        bytes uidpkt = uiddst.to_vector();

        auto imports = [&](const pgp::pkt::Signature &cert) {
            // A new home for each attempt, so that neither the key nor an earlier accepted user ID
            // is already present.
            GnupgHome fresh;
            // The certification must directly follow its user ID, since a signature applies to the
            // packet that precedes it.
            bytes     block = cat({k.pub, uidpkt, cert.write(true)});
            qel_test::write_file(fresh.file("key.gpg"), block);
            // The exit status is not checked, as the verdict comes from the list. Listing must
            // succeed either way, because the key has its original user ID.
            fresh.gpg({"--import", fresh.file("key.gpg")});
            auto list = fresh.gpg_ok({"--with-colons", "--list-keys", k.fpr});
            return qel_test::to_string(list).find(uidtext) != std::string::npos;
        };
        EXPECT_TRUE(imports(sig));

        // A certification over another text is refused.
        auto             wrong = sig;
        pgp_userid_pkt_t other = make_uid(PGP_PKT_USER_ID, uidtext + " ");
        auto             ohash = signature_hash_certification(wrong, primary, other);
        // Signing again replaces the copied values, so this is a sound signature by the right key.
        // It covers a text with a space at the end, while the block carries the one without.
        signature_calculate(wrong, *seckey->material, *ohash, ctx_, nullptr);
        EXPECT_FALSE(imports(wrong));
    }
}

} // namespace
