// Text dump of signature packets: the fixed fields of versions 3 and 4, a line for each
// subpacket type (criticality, raw dumps of unknown types, escaped texts, notations, flags),
// embedded signatures one level deeper, and signatures that do not parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/sec_profile.h"
#include "packets/stream-dump.h"
#include "packets/stream-sig.h"
#include "packets/test_stream_dump_text_util.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace dump_text_test;
using qel_test::be16;
using qel_test::be32;
using qel_test::cat;
using qel_test::new_length;
using qel_test::new_packet;
using qel_test::to_bytes;
using qel_test::unhex;

namespace {

// One subpacket: length, type octet (with 0x80 for critical), body.
bytes
sub(uint8_t type, const bytes &body, bool critical = false)
{
    // The length counts the type octet as well as the body, so sub(2, be32(1000)) gives 05 02 00
    // 00 03 e8. The critical flag is the top bit of the type octet: type 9 is written as 0x89 when
    // critical.
    return cat({new_length(body.size() + 1), {static_cast<uint8_t>(type | (critical ? 0x80 : 0))},
                body});
}

// EdDSA values r and s of 7 and 8 bits.
const bytes EC_VALUES = unhex("0007 41 0008 82");

// A version 4 signature body (EdDSA, SHA256 unless given) with the two areas given.
bytes
v4_sig(uint8_t type, const bytes &hashed, const bytes &unhashed, uint8_t palg = 22,
       uint8_t halg = 8, const bytes &values = EC_VALUES)
{
    // Each area is preceded by its size in two octets, which must match its bytes exactly, because
    // everything after it is found by skipping that many. An empty area still writes a zero count.
    // 0xab 0xcd are the left bits of the hash that the dump prints as lbits; they belong to no
    // real digest, so these signatures can be dumped but would not verify.
    return cat({{0x04, type, palg, halg}, be16(hashed.size()), hashed, be16(unhashed.size()),
                unhashed, {0xab, 0xcd}, values});
}

// Matches v4_sig() called with type 0x13 (19 in decimal) and the default algorithms. A change of
// those defaults has to be made here too.
const std::string HEAD_V4_CERT = "Signature packet\n"
                                 "    version: 4\n"
                                 "    type: 19 (Positive User ID certification)\n"
                                 "    public key algorithm: 22 (EdDSA)\n"
                                 "    hash algorithm: 8 (SHA256)\n";
// Follows from the fixed 0xabcd in v4_sig() and from EC_VALUES: 0x41 has its highest set bit at
// position 7 and 0x82 at position 8, so the bit counts are 7 and 8.
const std::string TAIL_EC = "    lbits: 0xabcd\n"
                            "    signature material:\n"
                            "        ecc r: 7 bits\n"
                            "        ecc s: 8 bits\n";

// Two lower case digits a byte with no separator, the form in which the dump prints key IDs and
// fingerprints after "0x".
std::string
hex(const bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string       res;
    for (auto b : data) {
        // High half first, so 0xab becomes "ab".
        res += digits[b >> 4];
        res += digits[b & 15];
    }
    return res;
}

TEST(DumpTextSig, VersionThree)
{
    // The expected dates below are written for UTC; in another time zone the same seconds would
    // print as a different hour or day.
    use_utc();
    // After the version comes 0x05, the size of the hashed part: one octet of type and four of
    // time. Key ID, public key algorithm 1, hash algorithm 2 and the two hash bits octets follow.
    // The RSA value 01ff has 9 bits, one from 0x01 and eight from 0xff, and takes two bytes.
    bytes body = cat({{0x03, 0x05, 0x00}, be32(86400), unhex("0102030405060708"), {0x01, 0x02},
                      {0x12, 0x34}, unhex("0009 01ff")});
    auto  res = dump_packets(new_packet(2, body));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.text,
              "Signature packet\n"
              "    version: 3\n"
              "    type: 0 (Signature of a binary document)\n"
              "    creation time: 86400 (Fri Jan  2 00:00:00 1970)\n"
              "    signing key id: 0x0102030405060708\n"
              "    public key algorithm: 1 (RSA (Encrypt or Sign))\n"
              "    hash algorithm: 2 (SHA1)\n"
              "    lbits: 0x1234\n"
              "    signature material:\n"
              "        rsa s: 9 bits\n");
}

TEST(DumpTextSig, VersionFourWithoutUnhashed)
{
    use_utc();
    // A body of four bytes, which the dump reports as len 4: the type octet, though counted in the
    // encoded length of 5, is left out of the printed one.
    bytes hashed = sub(2, be32(1000));
    auto  res = dump_packets(new_packet(2, v4_sig(0x13, hashed, {})));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.text,
              HEAD_V4_CERT + "    hashed subpackets:\n"
                             "        :type 2, len 4\n"
                             "        signature creation time: 1000 (Thu Jan  1 00:16:40 1970)\n"
                             "    unhashed subpackets:\n"
                             "        none\n" +
                TAIL_EC);

    // Neither area: both say none.
    res = dump_packets(new_packet(2, v4_sig(0x13, {}, {})));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.text,
              HEAD_V4_CERT + "    hashed subpackets:\n        none\n"
                             "    unhashed subpackets:\n        none\n" +
                TAIL_EC);
}

TEST(DumpTextSig, ValuesByAlgorithm)
{
    // The algorithm number decides both how many values are read and how they are named: one for
    // RSA, two for the others. The values given must therefore fit the algorithm.
    struct Case {
        uint8_t     palg;
        bytes       values;
        std::string lines;
    };
    std::vector<Case> cases = {
      {1, unhex("0009 01ff"), "        rsa s: 9 bits\n"},
      {17, EC_VALUES, "        dsa r: 7 bits\n        dsa s: 8 bits\n"},
      {19, EC_VALUES, "        ecc r: 7 bits\n        ecc s: 8 bits\n"},
      {20, EC_VALUES, "        eg r: 7 bits\n        eg s: 8 bits\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.palg));
        auto res = dump_packets(new_packet(2, v4_sig(0, {}, {}, c.palg, 10, c.values)));
        ASSERT_EQ(res.ret, QEL_SUCCESS);
        // The lines above this one change with the algorithm, so only the tail is compared. It
        // runs to the end of the text, which also shows that nothing is printed after the values.
        size_t at = res.text.find("    signature material:\n");
        // Must stop the test here, since substr() throws when given npos.
        ASSERT_NE(at, std::string::npos) << res.text;
        EXPECT_EQ(res.text.substr(at), "    signature material:\n" + c.lines);
    }
    // With the bytes.
    Options opts;
    // With this option each value is followed by its bytes in hex, after the bit count.
    opts.mpi = true;
    auto res = dump_packets(new_packet(2, v4_sig(0, {}, {})), opts);
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_NE(res.text.find("        ecc r: 7 bits, 41\n        ecc s: 8 bits, 82\n"),
              std::string::npos);
}

TEST(DumpTextSig, SubpacketLines)
{
    use_utc();
    // Twenty bytes, the size of a version 4 fingerprint; used for both the revocation key and the
    // issuer fingerprint.
    bytes fp20 = unhex("00112233445566778899aabbccddeeff01234567");
    // Bytes 0xc0 to 0xe7, none of them ASCII text. As a notation value without the text flag they
    // are shown in hex, cut after 31 bytes, while the size in parentheses stays the full 40.
    bytes bin40;
    for (int i = 0; i < 40; i++) {
        bin40.push_back(static_cast<uint8_t>(0xc0 + i));
    }
    struct Case {
        const char *name;
        bytes       subpkt;
        std::string lines; // below the ":type" line, at its level
    };
    // Days are rounded down: 259205 seconds is 3 days and 5 seconds and prints as 3 days, while
    // 86399 prints as 0 days. Zero means never. In texts, control characters and the backslash
    // itself become \x and two digits, so an escape in the output can't be confused with one in
    // the data. A notation is four flag octets, the two sizes, then name and value. Key flags 0xff
    // sets eight bits but prints seven names. Signature target and the unknown type have no line
    // of their own, only a raw dump four columns deeper.
    std::vector<Case> cases = {
      {"signature expiration", sub(3, be32(3 * 86400 + 5)),
       "signature expiration time: 259205 seconds (3 days)\n"},
      {"signature expiration 0", sub(3, be32(0)), "signature expiration time: 0 (never)\n"},
      {"key expiration", sub(9, be32(86399)), "key expiration time: 86399 seconds (0 days)\n"},
      {"exportable 0", sub(4, {0}), "exportable certification: 0\n"},
      {"revocable", sub(7, {1}), "revocable: 1\n"},
      {"primary user ID, flag byte 2", sub(25, {2}), "primary user ID: 2\n"},
      {"trust", sub(5, {1, 120}), "trust signature: amount 120, level 1\n"},
      {"regular expression", sub(6, to_bytes("<[^>]+[@.]example\\.org>$")),
       "regular expression: <[^>]+[@.]example\\x5c.org>$\n"},
      {"preferred key server", sub(24, to_bytes("hkps://keys.example.org")),
       "preferred key server: hkps://keys.example.org\n"},
      {"policy URI with escape codes", sub(26, to_bytes("http://x/\x1b[31mred")),
       "policy URI: http://x/\\x1b[31mred\n"},
      {"signer's user ID", sub(28, to_bytes("Bob\r\n<b@x>")),
       "signer's user ID: Bob\\x0d\\x0a<b@x>\n"},
      {"preferred symmetric", sub(11, {9, 8, 7, 2}),
       "preferred symmetric algorithms: AES-256, AES-192, AES-128, TripleDES (9, 8, 7, 2)\n"},
      {"preferred hash", sub(21, {8, 10}), "preferred hash algorithms: SHA256, SHA512 (8, 10)\n"},
      {"preferred compression", sub(22, {2, 3, 1, 0}),
       "preferred compression algorithms: ZLib, BZip2, ZIP, Uncompressed (2, 3, 1, 0)\n"},
      {"preferred aead", sub(34, {2, 1}), "preferred aead algorithms: OCB, EAX (2, 1)\n"},
      {"revocation key", sub(12, cat({{0x80, 0x01}, fp20})),
       "revocation key\nclass: 128\npublic key algorithm: 1 (RSA (Encrypt or Sign))\n"
       "fingerprint: 0x" + hex(fp20) + " (20 bytes)\n"},
      {"issuer key ID", sub(16, unhex("0102030405060708")), "issuer key ID: 0x0102030405060708\n"},
      {"issuer fingerprint", sub(33, cat({{4}, fp20})),
       "issuer fingerprint: 0x" + hex(fp20) + " (20 bytes)\n"},
      {"notation, text", sub(20, cat({{0x80, 0, 0, 0}, be16(8), be16(5), to_bytes("n@qel.io"),
                                      to_bytes("hello")})),
       "notation data: n@qel.io = hello\n"},
      {"notation, control characters in name and value",
       sub(20, cat({{0x80, 0, 0, 0}, be16(7), be16(6), to_bytes("a\x1b]0;x@"),
                    to_bytes("v\x07\x08\n\x1b" "c")})),
       "notation data: a\\x1b]0;x@ = v\\x07\\x08\\x0a\\x1bc\n"},
      {"notation, 40 binary bytes",
       sub(20, cat({{0, 0, 0, 0}, be16(6), be16(40), to_bytes("bin@qe"), bin40})),
       "notation data: bin@qe = 0x" + hex(bytes(bin40.begin(), bin40.begin() + 31)) +
         " (40 bytes)\n"},
      {"key server preferences", sub(23, {0x80}), "key server preferences\nno-modify: 1\n"},
      {"key server preferences 0", sub(23, {0x00, 0x80}),
       "key server preferences\nno-modify: 0\n"},
      {"key flags 0", sub(27, {0x00}), "key flags: 0x00 ( none)\n"},
      {"key flags 0x03", sub(27, {0x03}), "key flags: 0x03 ( certify sign )\n"},
      {"key flags, all", sub(27, {0xff}),
       "key flags: 0xff ( certify sign encrypt_comm encrypt_storage split auth shared )\n"},
      {"features", sub(30, {0x07}), "features: 0x07 ( mdc aead v5 keys )\n"},
      {"features 0", sub(30, {0x00}), "features: 0x00 ( )\n"},
      {"revocation reason", sub(29, cat({{0x02}, to_bytes("key \x1b[8mleaked")})),
       "reason for revocation: 2 (Compromised)\nmessage: key \\x1b[8mleaked\n"},
      {"revocation reason, unknown code", sub(29, {0x63}),
       "reason for revocation: 99 (Unknown)\nmessage: \n"},
      {"signature target", sub(31, cat({{0x16, 0x08}, bytes(4, 0x61)})),
       "    00000 | 16 08 61 61 61 61 " + std::string(10 * 3, ' ') + " | ..aaaa          \n"},
      {"unknown type", sub(100, {0x41}),
       "    00000 | 41 " + std::string(15 * 3, ' ') + " | A               \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The subpacket goes into the hashed area alone, so the unhashed one has to read "none" in
        // every case.
        auto res = dump_packets(new_packet(2, v4_sig(0x13, c.subpkt, {})));
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
        // Reads the type at index 1, which holds only while the length takes one octet. The bodies
        // in the table are short enough for that; one of 191 bytes or more would need a longer
        // length and a different index. The mask drops the critical bit.
        uint8_t     type = c.subpkt[1] & 0x7f;
        // The size less two takes off the length and type octets: a subpacket of 6 bytes has len
        // 4.
        std::string header = "        :type " + std::to_string(type) + ", len " +
                             std::to_string(c.subpkt.size() - 2) + "\n";
        std::string lines;
        size_t      pos = 0;
        // Puts eight spaces before each line of the case, so the revocation key entry becomes four
        // indented lines. Every entry must end in a newline: without one find() gives npos, end +
        // 1 wraps to 0 and the loop starts over without end.
        while (pos < c.lines.size()) {
            size_t end = c.lines.find('\n', pos);
            lines += "        " + c.lines.substr(pos, end + 1 - pos);
            pos = end + 1;
        }
        // The whole text is compared, so an extra or repeated line for a subpacket fails as well
        // as a missing one.
        EXPECT_EQ(res.text, HEAD_V4_CERT + "    hashed subpackets:\n" + header + lines +
                              "    unhashed subpackets:\n        none\n" + TAIL_EC);
    }
}

TEST(DumpTextSig, CriticalAndRawContents)
{
    // Type 31 has no readable line and is dumped raw even without options, which makes it the one
    // that could appear twice once raw contents are asked for.
    bytes hashed = cat({sub(9, be32(0), true), sub(31, {0x16, 0x08, 0x01})});
    bytes unhashed = sub(16, unhex("0102030405060708"));
    auto  res = dump_packets(new_packet(2, v4_sig(0x18, hashed, unhashed)));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    // Stops after the three bytes, leaving the padding and the text column to the full comparison
    // below.
    EXPECT_NE(res.text.find("    hashed subpackets:\n"
                            "        :type 9, len 4, critical\n"
                            "        key expiration time: 0 (never)\n"
                            "        :type 31, len 3\n"
                            "            00000 | 16 08 01 "),
              std::string::npos)
      << res.text;

    // With the raw contents every subpacket is dumped once, under its header.
    Options opts;
    // Adds the raw contents before the readable line. For type 31 this dump takes the place of the
    // default one.
    opts.packets = true;
    res = dump_packets(new_packet(2, v4_sig(0x18, hashed, unhashed)), opts);
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    // A dump row has room for 16 bytes at three columns each. Three bytes are present, so 13 gaps
    // keep the text column aligned.
    std::string pad = std::string(13 * 3, ' ');
    EXPECT_EQ(res.text,
              "Signature packet\n"
              "    version: 4\n"
              "    type: 24 (Subkey Binding Signature)\n"
              "    public key algorithm: 22 (EdDSA)\n"
              "    hash algorithm: 8 (SHA256)\n"
              "    hashed subpackets:\n"
              "        :type 9, len 4, critical\n"
              "        :subpacket contents:\n"
              "            00000 | 00 00 00 00 " + std::string(12 * 3, ' ') +
                " | ....            \n"
              "        key expiration time: 0 (never)\n"
              "        :type 31, len 3\n"
              "        :subpacket contents:\n"
              "            00000 | 16 08 01 " + pad + " | ...             \n"
              "    unhashed subpackets:\n"
              "        :type 16, len 8\n"
              "        :subpacket contents:\n"
              "            00000 | 01 02 03 04 05 06 07 08 " + std::string(8 * 3, ' ') +
                " | ........        \n"
              "        issuer key ID: 0x0102030405060708\n" +
                TAIL_EC);
}

TEST(DumpTextSig, EmbeddedSignatureOneLevelDeeper)
{
    use_utc();
    // An embedded signature is the bare body with no packet header. This one has 32 bytes: 4 fixed
    // octets, 2 + 6 for the hashed area, 2 + 10 for the unhashed one, 2 hash octets and 6 of
    // values.
    bytes inner = v4_sig(0x19, sub(2, be32(5)), sub(16, unhex("1112131415161718")));
    // The inner signature sits in the unhashed area, so its lines come between the outer
    // subpackets and the outer lbits. Its fields are at twelve columns, eight more than the outer
    // ones, and its subpackets at sixteen.
    bytes outer = v4_sig(0x18, sub(27, {0x02}), sub(32, inner));
    auto  res = dump_packets(new_packet(2, outer));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.text,
              "Signature packet\n"
              "    version: 4\n"
              "    type: 24 (Subkey Binding Signature)\n"
              "    public key algorithm: 22 (EdDSA)\n"
              "    hash algorithm: 8 (SHA256)\n"
              "    hashed subpackets:\n"
              "        :type 27, len 1\n"
              "        key flags: 0x02 ( sign )\n"
              "    unhashed subpackets:\n"
              "        :type 32, len " + std::to_string(inner.size()) + "\n"
              "        embedded signature:\n"
              "            version: 4\n"
              "            type: 25 (Primary Key Binding Signature)\n"
              "            public key algorithm: 22 (EdDSA)\n"
              "            hash algorithm: 8 (SHA256)\n"
              "            hashed subpackets:\n"
              "                :type 2, len 4\n"
              "                signature creation time: 5 (Thu Jan  1 00:00:05 1970)\n"
              "            unhashed subpackets:\n"
              "                :type 16, len 8\n"
              "                issuer key ID: 0x1112131415161718\n"
              "            lbits: 0xabcd\n"
              "            signature material:\n"
              "                ecc r: 7 bits\n"
              "                ecc s: 8 bits\n" +
                TAIL_EC);
}

TEST(DumpTextSig, SignaturesThatDoNotParse)
{
    struct Case {
        const char *name;
        bytes       body;
    };
    // A creation time of two bytes where four are needed. The inner signature is well formed
    // otherwise, so the refusal comes from this subpacket.
    bytes bad_inner = v4_sig(0x19, sub(2, {0x00, 0x01}), {});
    // Each body fails for a different reason. Type 100 is merely dumped raw when not critical, but
    // with the critical bit an unknown type makes the whole signature unreadable. In "area past
    // the body" the hashed area claims 200 bytes and one follows. A bad embedded signature takes
    // the outer one down with it, although the outer fields are sound.
    std::vector<Case> cases = {
      {"algorithm 2", v4_sig(0, {}, {}, 2, 8, unhex("0009 01ff"))},
      {"bad embedded signature", v4_sig(0x18, {}, sub(32, bad_inner))},
      {"embedded garbage", v4_sig(0x18, {}, sub(32, {0x04, 0x19}))},
      {"unknown critical subpacket", v4_sig(0, sub(100, {1}, true), {})},
      {"area past the body", cat({{0x04, 0x00, 0x16, 0x08}, be16(200), {0x02}})},
      {"version 6", cat({{0x06}, v4_sig(0, {}, {})})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A good packet after the bad one: the reading stays in step.
        bytes data = cat({new_packet(2, c.body), new_packet(13, to_bytes("next"))});
        // The result of the signature is kept and returned, while the user ID is checked on its
        // own. It can only be read if the failed packet was consumed to its end.
        auto  res = run_dumper(data, [](qel::DumpContextDst &ctx) {
            qel_result_t ret = ctx.dump_signature();
            EXPECT_EQ(ctx.dump_userid(), QEL_SUCCESS);
            return ret;
        });
        EXPECT_EQ(res.ret, QEL_ERROR_BAD_FORMAT);
        // No field is printed before the failure, not even the version: the signature is parsed as
        // a whole before its lines are written.
        EXPECT_EQ(res.text, "Signature packet\n    failed to parse\nUserID packet\n    id: next\n");
    }
}

TEST(DumpTextSig, WalkCountsAFailedSignatureAndGoesOn)
{
    bytes bad_inner = v4_sig(0x19, sub(2, {0x00, 0x01}), {});
    bytes data = cat({new_packet(2, v4_sig(0, {}, {}, 2, 8, unhex("0009 01ff"))),
                      new_packet(2, v4_sig(0x18, {}, sub(32, bad_inner))),
                      new_packet(13, to_bytes("after"))});
    uint64_t failures = 0;
    // Unlike dump_signature() above, which returns the error, the full walk records it in failures
    // and carries on. The counter is copied out inside the callback, where the context is at hand.
    auto     res = run_dumper(data, [&](qel::DumpContextDst &ctx) {
        qel_result_t ret = ctx.dump(false);
        failures = ctx.failures;
        return ret;
    });
    EXPECT_EQ(res.ret, QEL_SUCCESS);
    // The bad embedded signature counts once, for the packet that holds it, and the good user ID
    // adds nothing.
    EXPECT_EQ(failures, 2u);
    // The ":off " line heads the next packet in a walk, so finding it right after the failure
    // shows that nothing more was printed for the bad one.
    EXPECT_NE(res.text.find("Signature packet\n    failed to parse\n:off "), std::string::npos);
    EXPECT_NE(res.text.find("UserID packet\n    id: after\n"), std::string::npos) << res.text;
}

// One security context serves the whole suite; it is created before the first test and deleted
// after the last, so tests must not delete it or keep it beyond their suite.
class DumpTextSigKeys : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        use_utc();
        ctx_ = new qel::SecurityContext();
    }
    static void TearDownTestSuite() { delete ctx_; }
    static qel::SecurityContext *ctx_;
};
qel::SecurityContext *DumpTextSigKeys::ctx_ = nullptr;

TEST_F(DumpTextSigKeys, SigningSubkeyBindingWithBacksig)
{
    // The three times differ (1000, 1100 and 1200), so the 1200 looked for below can only be a
    // signature's time and not that of a key.
    auto primary = key_fixtures::make_key(*ctx_, false, 1000);
    auto subkey = key_fixtures::make_key(*ctx_, true, 1100);
    key_fixtures::SigSpec spec;
    spec.created = 1200;
    spec.key_flags = PGP_KF_SIGN;
    // The subkey may sign, so its binding carries a signature made by the subkey over the primary
    // key, embedded in the one made by the primary.
    auto binding = key_fixtures::sign_binding(*ctx_, primary, primary.pub, subkey, spec, true);
    auto res = dump_packets(binding.write());
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    const std::string &t = res.text;
    std::string sub_keyid = hex(bytes(subkey.fp.keyid().begin(), subkey.fp.keyid().end()));
    std::string pri_fp = hex(primary.fp.vec());
    // The real values of r and s, and so their bit counts, are not known beforehand. The test
    // looks for pieces and compares their positions with this one instead of comparing the whole
    // text.
    size_t      emb = t.find("        embedded signature:\n"
                             "            version: 4\n"
                             "            type: 25 (Primary Key Binding Signature)\n"
                             "            public key algorithm: 22 (EdDSA)\n");
    ASSERT_NE(emb, std::string::npos) << t;
    // The outer signature's fields, the inner one's issuer and time, each at its level.
    EXPECT_LT(t.find("    type: 24 (Subkey Binding Signature)\n"), emb);
    // A text that is not found gives npos, the largest size_t, so these checks fail on a missing
    // line as well as on a misplaced one.
    EXPECT_LT(t.find("        key flags: 0x02 ( sign )\n"), emb);
    EXPECT_LT(t.find("        issuer fingerprint: 0x" + pri_fp + " (20 bytes)\n"), emb);
    // The search starts at the embedded signature and asks for sixteen spaces, which the outer
    // creation time at eight does not have.
    EXPECT_NE(t.find("                signature creation time: 1200 (", emb), std::string::npos)
      << t;
    // The "0x" directly before the key ID ties the match to the start of a printed number. A
    // version 4 fingerprint holds the key ID at its end and would not match.
    EXPECT_NE(t.find("0x" + sub_keyid, emb), std::string::npos) << t;
    EXPECT_NE(t.find("            signature material:\n"
                     "                ecc r: ",
                     emb),
              std::string::npos);
    // The outer values come last, at the outer level.
    size_t outer = t.rfind("    signature material:\n        ecc r: ");
    EXPECT_GT(outer, emb);
}

} // namespace
