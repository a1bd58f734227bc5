// The JSON dump's object of each packet kind, built by the dumper's handlers over single packets:
// the members of key packets in their order (with and without the integers' bytes, with the
// grips), the secret-key members and every S2K form, session-key and one-pass packets, every
// signature subpacket type, embedded signatures and signatures that cannot be shown, and text
// from packets that is not UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "packets/stream-dump-json-text.h"
#include "packets/stream_dump_frame_util.h"
#include "support/framed_packets.h"
#include "support/key_fixtures.h"
#include "test_stream_dump_json_util.h"

using namespace dump_json_test;
using qel_test::be16;
using qel_test::be32;
using qel_test::cat;
using qel_test::new_packet;
using qel_test::to_bytes;
using qel_test::write_packet;

namespace {

std::string
hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Lowercase);
}

template <typename C>
std::string
hex(const C &c)
{
    return hex(c.data(), c.size());
}

// `expected` (JSON text) and `actual` alike, member order included.
void
expect_json(const Value &actual, const std::string &expected)
{
    // Parsing the expected text and printing it again removes its line breaks and indentation, so
    // the literals below can be laid out freely. The order of members shows in the printed
    // strings, so it counts as well.
    EXPECT_EQ(actual.dump(), Value::parse(expected).dump());
}

struct Keys {
    qel::SecurityContext ctx;
};

Keys &
keys()
{
    // Built at the first call and kept until the program ends, so the tests here share one
    // context.
    static Keys k;
    return k;
}

bytes
key_bytes(pgp_key_pkt_t &key)
{
    return write_packet(key);
}

// A signature of type 0x13 by EdDSA over SHA-256 holding `hashed` and `unhashed`.
bytes
sig_packet(const bytes &hashed, const bytes &unhashed = {})
{
    // 22 is EdDSA and 8 SHA-256. The remaining fields are the same for each caller: the left bits
    // are abcd, r has 15 bits and s 17, which the signature tests below rely on.
    return new_packet(2, v4_sig_body(0x13, 22, 8, hashed, unhashed, eddsa_values()));
}

} // namespace

// Dumps one packet three times with different flags: MPI adds a raw member after each bit count,
// and GRIPS appends the fingerprint and the grip after the key ID.
TEST(DumpJsonKey, PublicRsaMembersInOrder)
{
    auto  kp = key_fixtures::make_key(keys().ctx, false, 1600000000, PGP_PKA_RSA);
    bytes data = key_bytes(kp.pub);
    // Gives access to n and e for the comparisons below; a key of another kind would yield null,
    // and the assertion stops before it is used.
    auto *rsa = dynamic_cast<const pgp::RSAKeyMaterial *>(kp.pub.material.get());
    ASSERT_NE(rsa, nullptr);

    Value plain = packet_object(data, 0, KEY);
    EXPECT_EQ(members(plain), (std::vector<std::string>{"version", "creation time", "algorithm",
                                                        "algorithm.str", "material", "keyid"}));
    EXPECT_EQ(plain["version"], 4);
    EXPECT_EQ(plain["creation time"], 1600000000u);
    EXPECT_EQ(plain["algorithm"], 1);
    EXPECT_EQ(plain["algorithm.str"], "RSA (Encrypt or Sign)");
    EXPECT_EQ(members(plain["material"]), (std::vector<std::string>{"n.bits", "e.bits"}));
    EXPECT_EQ(plain["material"]["n.bits"], 2048u);
    EXPECT_EQ(plain["material"]["e.bits"], rsa->e().bits());
    EXPECT_EQ(plain["keyid"], hex(kp.fp.keyid()));

    Value mpis = packet_object(data, MPI, KEY);
    EXPECT_EQ(members(mpis["material"]),
              (std::vector<std::string>{"n.bits", "n.raw", "e.bits", "e.raw"}));
    EXPECT_EQ(mpis["material"]["n.raw"], hex(rsa->n().data(), rsa->n().size()));
    EXPECT_EQ(mpis["material"]["e.raw"], hex(rsa->e().data(), rsa->e().size()));

    Value grips = packet_object(data, GRIPS, KEY);
    EXPECT_EQ(members(grips), (std::vector<std::string>{"version", "creation time", "algorithm",
                                                        "algorithm.str", "material", "keyid",
                                                        "fingerprint", "grip"}));
    EXPECT_EQ(grips["fingerprint"], hex(kp.fp.vec()));
    EXPECT_EQ(grips["grip"], hex(rsa->grip()));
}

TEST(DumpJsonKey, CurveMaterialOfEachAlgorithm)
{
    struct Case {
        pgp_pubkey_alg_t alg;
        const char *     expected;
    };
    // The bit counts follow from the point's first octet. An Ed25519 or Curve25519 point is 0x40
    // and 32 bytes: 0x40 has 7 significant bits, so 7 + 256 = 263. A P-256 point is 0x04 and two
    // 32-byte coordinates: 3 + 512 = 515. Of the three, ECDH alone carries a hash and a key wrap
    // algorithm.
    const Case cases[] = {
      {PGP_PKA_EDDSA, R"({"p.bits":263,"curve":"Ed25519"})"},
      {PGP_PKA_ECDSA, R"({"p.bits":515,"curve":"NIST P-256"})"},
      {PGP_PKA_ECDH,
       R"({"p.bits":263,"curve":"Curve25519","hash algorithm":8,"hash algorithm.str":"SHA256",
           "key wrap algorithm":7,"key wrap algorithm.str":"AES-128"})"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.alg);
        auto kp = key_fixtures::make_key(keys().ctx, true, 1000, c.alg);
        Value obj = packet_object(key_bytes(kp.pub), 0, KEY);
        expect_json(obj["material"], c.expected);
    }
}

// One key goes through four forms of its secret part: in the clear, locked by a password, a stub
// without the secret, and a smart-card stub. In each the s2k member stands inside the material,
// after the public values.
TEST(DumpJsonKey, SecretKeyProtection)
{
    auto kp = key_fixtures::make_key(keys().ctx, false, 1000, PGP_PKA_EDDSA);

    // Unprotected: the unset S2K still shows, the cipher does not.
    pgp_key_pkt_t clear = kp.sec(keys().ctx);
    Value         obj = packet_object(key_bytes(clear), 0, KEY);
    expect_json(obj["material"], R"({"p.bits":263,"curve":"Ed25519","s2k usage":0,
        "s2k":{"specifier":0,"hash algorithm":0,"hash algorithm.str":"Unknown"}})");
    EXPECT_EQ(members(obj).back(), "keyid");

    pgp_key_pkt_t locked = kp.protected_sec(keys().ctx, "password");
    obj = packet_object(key_bytes(locked), 0, KEY);
    // A reference into obj, so it has to be used before obj is assigned again for the stub.
    Value &mat = obj["material"];
    EXPECT_EQ(members(mat), (std::vector<std::string>{"p.bits", "curve", "s2k usage", "s2k",
                                                      "symmetric algorithm",
                                                      "symmetric algorithm.str"}));
    EXPECT_EQ(mat["s2k usage"], 254);
    EXPECT_EQ(mat["symmetric algorithm"], 9);
    EXPECT_EQ(mat["symmetric algorithm.str"], "AES-256");
    // The salt is read back from the key, as it is no fixed value. 65536 iterations come from a
    // count octet of 0x60: (16 + 0) << (6 + 6).
    expect_json(mat["s2k"], R"({"specifier":3,"hash algorithm":8,"hash algorithm.str":"SHA256",
        "salt":")" + hex(locked.sec_protection.s2k.salt, 8) + R"(","iterations":65536})");

    // The GnuPG stub of a key whose secret was not exported.
    pgp_key_pkt_t stub = key_fixtures::stub_of(clear);
    obj = packet_object(key_bytes(stub), 0, KEY);
    expect_json(obj["material"]["s2k"],
                R"({"specifier":101,"gpg extension":1,"unknown experimental":"474e5501"})");
    EXPECT_EQ(obj["material"]["symmetric algorithm"], 0);

    // A GnuPG smart-card stub: the card's serial number, no IV, no secret data.
    bytes serial = qel_test::unhex("d2760001240103040005000012340000");
    // After the public part come usage 254, cipher 9, specifier 101, hash 2, the letters GNU,
    // extension 2, the serial's length 16 and the serial itself. The length octet must match the
    // serial, since it tells where the number ends.
    bytes card = cat({clear.pub_data, bytes{254, 9, 101, 2, 'G', 'N', 'U', 2, 16}, serial});
    obj = packet_object(new_packet(5, card), 0, KEY);
    // The hash octet is not shown for specifier 101. The last member repeats the bytes from GNU
    // onward, so the serial number appears twice: alone, and behind 474e550210.
    expect_json(obj["material"]["s2k"],
                R"({"specifier":101,"gpg extension":2,"card serial number":")" + hex(serial) +
                  R"(","unknown experimental":"474e550210)" + hex(serial) + R"("})");
    EXPECT_EQ(obj["material"]["symmetric algorithm.str"], "AES-256");
    // Comes from the public part, which this stub shares with the key, so both have the same ID.
    EXPECT_EQ(obj["keyid"], hex(kp.fp.keyid()));
}

TEST(DumpJsonKey, VersionFiveSampleKey)
{
    bytes data = qel_test::read_file(std::string(QEL_TEST_DATA_DIR) +
                                     "/vectors/rfc4880bis-10/v5-sample-sk.asc");
    auto  pkts = qel_test::framed_packets(data);
    // Index 0 is the primary key, 2 the signature over the user ID and 3 the subkey; the count is
    // asserted first so that the indexes used below exist.
    ASSERT_EQ(pkts.size(), 5u);

    Value primary = packet_object(pkts[0].raw, GRIPS, KEY);
    EXPECT_EQ(members(primary),
              (std::vector<std::string>{"version", "creation time", "algorithm", "algorithm.str",
                                        "v5 public key material length", "material", "keyid",
                                        "fingerprint", "grip"}));
    EXPECT_EQ(primary["version"], 5);
    EXPECT_EQ(primary["algorithm.str"], "EdDSA");
    // One octet for the length of the curve's OID, 9 for the OID, 2 for the bit count and 33 for
    // the point: 45.
    EXPECT_EQ(primary["v5 public key material length"], 45u);
    // In version 5 the key ID is the first 8 bytes of the fingerprint, not the last 8 as in
    // version 4.
    EXPECT_EQ(primary["keyid"], "19347bc987246402");
    EXPECT_EQ(primary["fingerprint"],
              "19347bc9872464025f99df3ec2e0000ed9884892e1f7b3ea4c94009159569b54");
    // Both version 5 lengths stand where the packet has them: one before the S2K, the other before
    // the secret data.
    EXPECT_EQ(members(primary["material"]),
              (std::vector<std::string>{"p.bits", "curve", "s2k usage", "v5 s2k length", "s2k",
                                        "v5 secret key data length"}));
    EXPECT_EQ(primary["material"]["v5 s2k length"], 0u);
    // The count as stored: the secret integer (2 + 32 bytes) without its two-byte sum.
    EXPECT_EQ(primary["material"]["v5 secret key data length"], 34u);

    Value sub = packet_object(pkts[3].raw, 0, KEY);
    EXPECT_EQ(sub["version"], 5);
    EXPECT_EQ(sub["material"]["curve"], "Curve25519");
    EXPECT_EQ(sub["keyid"], "e4557c2b02ffbf4b");

    Value sig = packet_object(pkts[2].raw, 0, SIG);
    EXPECT_EQ(sig["version"], 5);
    EXPECT_EQ(sig["type.str"], "Positive User ID certification");
}

TEST(DumpJsonSessionKey, PublicKeyMaterialByAlgorithm)
{
    bytes keyid = qel_test::unhex("0102030405060708");
    bytes point = cat({bytes{0x40}, bytes(32, 0x11)});
    bytes wrapped(40, 0x22);
    struct Case {
        uint8_t     alg;
        bytes       material;
        unsigned    flags;
        std::string expected;
    };
    // Bit counts leave out leading zero bits: 01 ff has 1 + 8 = 9, 05 has 3 and 80 00 has 16. For
    // algorithm 18 one octet gives the length of the wrapped key, which is therefore shown in
    // bytes, not bits. Algorithm 35 has an empty material even when MPI asks for the values.
    const Case cases[] = {
      {1, mpi_bytes({0x01, 0xff}), 0, R"({"m.bits":9})"},
      {1, mpi_bytes({0x01, 0xff}), MPI, R"({"m.bits":9,"m.raw":"01ff"})"},
      {16, cat({mpi_bytes({0x05}), mpi_bytes({0x80, 0})}), 0, R"({"g.bits":3,"m.bits":16})"},
      {18, cat({mpi_bytes(point), bytes{40}, wrapped}), 0, R"({"p.bits":263,"m.bytes":40})"},
      {18, cat({mpi_bytes(point), bytes{40}, wrapped}), MPI,
       R"({"p.bits":263,"p.raw":")" + hex(point) + R"(","m.bytes":40,"m":")" + hex(wrapped) +
         R"("})"},
      {35, cat({bytes(1120, 0x33), bytes{25, 9}, bytes(24, 0x44)}), MPI, "{}"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + " flags " + std::to_string(c.flags));
        bytes pkt = new_packet(1, cat({bytes{3}, keyid, bytes{c.alg}, c.material}));
        Value obj = packet_object(pkt, c.flags, PKESK);
        EXPECT_EQ(members(obj), (std::vector<std::string>{"version", "keyid", "algorithm",
                                                          "algorithm.str", "material"}));
        EXPECT_EQ(obj["keyid"], "0102030405060708");
        EXPECT_EQ(obj["algorithm"], c.alg);
        expect_json(obj["material"], c.expected);
    }

    // An algorithm that encrypts nothing has no material: the packet fails.
    Value obj;
    // 17 is DSA, a signature algorithm. The error comes back and the object stays empty, so a
    // caller does not get half a packet.
    EXPECT_EQ(run_handler(new_packet(1, cat({bytes{3}, keyid, bytes{17}, mpi_bytes({1})})), 0,
                          PKESK, obj),
              QEL_ERROR_BAD_FORMAT);
    EXPECT_EQ(obj, Value::object());
}

TEST(DumpJsonSessionKey, PasswordPacketsAndS2kForms)
{
    bytes salt = qel_test::unhex("0011223344556677");
    struct Case {
        bytes       body;
        std::string expected;
    };
    // In version 4 bodies the octets are version, cipher, S2K specifier and hash, with salt and
    // count as the specifier requires; version 5 puts the AEAD algorithm after the cipher. The
    // count octet 0xff gives (16 + 15) << (15 + 6) = 65011712. What follows the S2K is the
    // encrypted key, empty when the S2K ends the body. With specifier 101 the experimental bytes
    // run to the end of the body here, and the prefix GNU adds an extension number and a serial
    // number read from them.
    const Case cases[] = {
      {{4, 9, 0, 8},
       R"({"version":4,"algorithm":9,"algorithm.str":"AES-256","s2k":{"specifier":0,
           "hash algorithm":8,"hash algorithm.str":"SHA256"},"encrypted key":""})"},
      {cat({bytes{4, 7, 1, 2}, salt, bytes{0xaa, 0xbb}}),
       R"({"version":4,"algorithm":7,"algorithm.str":"AES-128","s2k":{"specifier":1,
           "hash algorithm":2,"hash algorithm.str":"SHA1","salt":"0011223344556677"},
           "encrypted key":"aabb"})"},
      {cat({bytes{4, 3, 3, 10}, salt, bytes{0xff}}),
       R"({"version":4,"algorithm":3,"algorithm.str":"CAST5","s2k":{"specifier":3,
           "hash algorithm":10,"hash algorithm.str":"SHA512","salt":"0011223344556677",
           "iterations":65011712},"encrypted key":""})"},
      {{4, 9, 101, 2, 'x', 'y', 'z'},
       R"({"version":4,"algorithm":9,"algorithm.str":"AES-256","s2k":{"specifier":101,
           "unknown experimental":"78797a"},"encrypted key":""})"},
      {{4, 9, 101, 2, 'G', 'N', 'U', 2, 4, 1, 2, 3, 4},
       R"({"version":4,"algorithm":9,"algorithm.str":"AES-256","s2k":{"specifier":101,
           "gpg extension":2,"card serial number":"01020304",
           "unknown experimental":"474e55020401020304"},"encrypted key":""})"},
      // Version 5 with OCB: 15 bytes of nonce, then the 16-byte key and its 16-byte tag.
      {cat({bytes{5, 9, 2, 3, 8}, salt, bytes{0x60}, bytes(15, 0xee), bytes(32, 0x55)}),
       R"({"version":5,"algorithm":9,"algorithm.str":"AES-256","aead algorithm":2,
           "aead algorithm.str":"OCB","s2k":{"specifier":3,"hash algorithm":8,
           "hash algorithm.str":"SHA256","salt":"0011223344556677","iterations":65536},
           "aead iv":")" + std::string(30, 'e') + R"(","encrypted key":")" +
         std::string(64, '5') + R"("})"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(hex(c.body));
        expect_json(packet_object(new_packet(3, c.body), 0, SKESK), c.expected);
    }
}

TEST(DumpJsonOnePass, Members)
{
    // Version 3, type 0, hash 8 and public-key algorithm 22 come before the signer's key ID; the
    // final octet, 1, turns into the boolean nested.
    bytes body = cat({bytes{3, 0x00, 8, 22}, qel_test::unhex("a1a2a3a4a5a6a7a8"), bytes{1}});
    expect_json(packet_object(new_packet(4, body), 0, ONEPASS),
                R"({"version":3,"type":0,"type.str":"Signature of a binary document",
                    "hash algorithm":8,"hash algorithm.str":"SHA256","public key algorithm":22,
                    "public key algorithm.str":"EdDSA","signer":"a1a2a3a4a5a6a7a8",
                    "nested":true})");
}

TEST(DumpJsonUserId, TextAndAttribute)
{
    expect_json(packet_object(new_packet(13, to_bytes("Alice <alice@example.org>")), 0, UID),
                R"({"userid":"Alice <alice@example.org>"})");
    // A user attribute, tag 17, goes through the same handler but is shown as hex, so its bytes
    // need no UTF-8 repair.
    expect_json(packet_object(new_packet(17, {1, 2, 0xff}), 0, UID), R"({"userattr":"0102ff"})");

    // Not UTF-8: that one text carries replacement characters and the dump can be printed.
    Value obj = packet_object(new_packet(13, {'A', 'l', 0xff, 'c', 'e', 0xc3}), 0, UID);
    // 0xff can start no character and 0xc3 lacks its second byte, so each becomes one U+FFFD. The
    // literal is split because c and e are hex digits, which the escape before them would
    // otherwise absorb.
    EXPECT_EQ(obj["userid"], "Al\xEF\xBF\xBD" "ce\xEF\xBF\xBD");
    EXPECT_NO_THROW(qel::json::dump_pretty(obj));
}

TEST(DumpJsonText, ReplacesEachIllFormedSequence)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        // A std::string with its length, since one case has a NUL byte in the middle.
        std::string in;
        std::string out;
    };
    // The count of replacements follows the longest start that could still become a character. E2
    // 82 is such a start and yields one. After ED the next byte may be at most 9F, so ED A0 80
    // falls into three pieces; after F4 it may be at most 8F, so F4 90 80 80 falls into four.
    const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                    // overlong lead bytes are never valid
      {"\xE2\x82", R},                        // cut short at the end
      {"\xE2\x82x", R + "x"},                 // cut short by another character
      {"\xED\xA0\x80", R + R + R},            // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xF0\x9F\x98", R},                    // one maximal prefix, one replacement
      {"\x80\xBF", R + R},                    // stray continuation bytes
      {"\xFE\xFF", R + R},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(hex(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size()));
        std::string got =
          qel::utf8_repaired(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size());
        EXPECT_EQ(got, c.out);
        Value obj;
        qel::json::add(obj, "t", got);
        EXPECT_NO_THROW(qel::json::dump_pretty(obj));
    }
}

// Each case places one subpacket alone in the hashed area and compares its whole object, first
// plain and then with the raw bytes added.
TEST(DumpJsonSignature, EverySubpacketType)
{
    bytes fp = qel_test::unhex("00112233445566778899aabbccddeeff01234567");
    bytes notation_name = to_bytes("note@example.org");
    // Four flag octets, of which the first has 0x80 for human-readable text, two 2-byte lengths,
    // then name and value. With the 16-byte name and the value yes this makes 4 + 2 + 2 + 16 + 3 =
    // 27 bytes, the length expected below.
    auto  notation = [&](uint8_t flag, const bytes &value) {
        return cat({bytes{flag, 0, 0, 0}, be16(notation_name.size()), be16(value.size()),
                    notation_name, value});
    };
    struct Case {
        bytes       sub;
        std::string expected;
    };
    // The length member counts the data without the type octet: 4 for a time, 1 + 1 + 20 = 22 for
    // a revocation key. Flag octets are shown bit by bit: 0xbf sets all bits but 0x40 and so names
    // seven key flags, and 0x05 in the features sets mdc and v5 keys but not aead. Types 0, 31 and
    // 100 have no decoded members and show their data as raw.
    const Case cases[] = {
      {subpacket(2, be32(1700000000)),
       R"({"type":2,"type.str":"signature creation time","length":4,"hashed":true,
           "critical":false,"creation time":1700000000})"},
      {subpacket(3, be32(86400)),
       R"({"type":3,"type.str":"signature expiration time","length":4,"hashed":true,
           "critical":false,"expiration time":86400})"},
      {subpacket(4, {0}),
       R"({"type":4,"type.str":"exportable certification","length":1,"hashed":true,
           "critical":false,"exportable":false})"},
      {subpacket(5, {1, 120}),
       R"({"type":5,"type.str":"trust signature","length":2,"hashed":true,"critical":false,
           "amount":120,"level":1})"},
      {subpacket(6, to_bytes("<[^>]+[@.]example\\.org>$")),
       R"({"type":6,"type.str":"regular expression","length":24,"hashed":true,
           "critical":false,"regexp":"<[^>]+[@.]example\\.org>$"})"},
      {subpacket(7, {1}),
       R"({"type":7,"type.str":"revocable","length":1,"hashed":true,"critical":false,
           "revocable":true})"},
      {subpacket(9, be32(0), true),
       R"({"type":9,"type.str":"key expiration time","length":4,"hashed":true,
           "critical":true,"key expiration":0})"},
      {subpacket(11, {9, 8}),
       R"({"type":11,"type.str":"preferred symmetric algorithms","length":2,"hashed":true,
           "critical":false,"algorithms":[9,8],"algorithms.str":["AES-256","AES-192"]})"},
      {subpacket(12, cat({bytes{0x80, 1}, fp})),
       R"({"type":12,"type.str":"revocation key","length":22,"hashed":true,"critical":false,
           "class":128,"algorithm":1,"fingerprint":")" + hex(fp) + R"("})"},
      {subpacket(16, qel_test::unhex("0807060504030201")),
       R"({"type":16,"type.str":"issuer key ID","length":8,"hashed":true,"critical":false,
           "issuer keyid":"0807060504030201"})"},
      {subpacket(20, notation(0x80, to_bytes("yes"))),
       R"({"type":20,"type.str":"notation data","length":27,"hashed":true,"critical":false,
           "human":true,"name":"note@example.org","value":"yes"})"},
      {subpacket(20, notation(0, {0x01, 0xff})),
       R"({"type":20,"type.str":"notation data","length":26,"hashed":true,"critical":false,
           "human":false,"name":"note@example.org","value":"01ff"})"},
      {subpacket(21, {8, 10, 200}),
       R"({"type":21,"type.str":"preferred hash algorithms","length":3,"hashed":true,
           "critical":false,"algorithms":[8,10,200],
           "algorithms.str":["SHA256","SHA512","Unknown"]})"},
      {subpacket(22, {2, 1, 0}),
       R"({"type":22,"type.str":"preferred compression algorithms","length":3,"hashed":true,
           "critical":false,"algorithms":[2,1,0],"algorithms.str":["ZLib","ZIP","Uncompressed"]})"},
      {subpacket(23, {0x80}),
       R"({"type":23,"type.str":"key server preferences","length":1,"hashed":true,
           "critical":false,"no-modify":true})"},
      {subpacket(24, to_bytes("hkps://keys.example.org")),
       R"({"type":24,"type.str":"preferred key server","length":23,"hashed":true,
           "critical":false,"uri":"hkps://keys.example.org"})"},
      {subpacket(25, {1}),
       R"({"type":25,"type.str":"primary user ID","length":1,"hashed":true,"critical":false,
           "primary":true})"},
      {subpacket(26, to_bytes("https://example.org/policy")),
       R"({"type":26,"type.str":"policy URI","length":26,"hashed":true,"critical":false,
           "uri":"https://example.org/policy"})"},
      {subpacket(27, {0}),
       R"({"type":27,"type.str":"key flags","length":1,"hashed":true,"critical":false,
           "flags":0,"flags.str":[]})"},
      {subpacket(27, {0xbf}),
       R"({"type":27,"type.str":"key flags","length":1,"hashed":true,"critical":false,
           "flags":191,"flags.str":["certify","sign","encrypt_comm","encrypt_storage","split",
           "auth","shared"]})"},
      {subpacket(28, to_bytes("Alice <alice@example.org>")),
       R"({"type":28,"type.str":"signer's user ID","length":25,"hashed":true,"critical":false,
           "uid":"Alice <alice@example.org>"})"},
      {subpacket(29, cat({bytes{2}, to_bytes("key lost")})),
       R"({"type":29,"type.str":"reason for revocation","length":9,"hashed":true,
           "critical":false,"code":2,"code.str":"Compromised","message":"key lost"})"},
      {subpacket(30, {0x05}),
       R"({"type":30,"type.str":"features","length":1,"hashed":true,"critical":false,
           "mdc":true,"aead":false,"v5 keys":true})"},
      {subpacket(31, {22, 8, 0xde, 0xad}),
       R"({"type":31,"type.str":"signature target","length":4,"hashed":true,
           "critical":false,"raw":"1608dead"})"},
      {subpacket(33, cat({bytes{4}, fp})),
       R"({"type":33,"type.str":"issuer fingerprint","length":21,"hashed":true,
           "critical":false,"fingerprint":")" + hex(fp) + R"("})"},
      {subpacket(34, {2, 1}),
       R"({"type":34,"type.str":"preferred AEAD algorithms","length":2,"hashed":true,
           "critical":false,"algorithms":[2,1],"algorithms.str":["OCB","EAX"]})"},
      {subpacket(0, {0x42}),
       R"({"type":0,"type.str":"Unknown","length":1,"hashed":true,"critical":false,
           "raw":"42"})"},
      {subpacket(100, {}),
       R"({"type":100,"type.str":"Unknown","length":0,"hashed":true,"critical":false,
           "raw":""})"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(hex(c.sub));
        Value sig = packet_object(sig_packet(c.sub), 0, SIG);
        ASSERT_EQ(sig["subpackets"].size(), 1u);
        expect_json(sig["subpackets"][0], c.expected);
        EXPECT_NO_THROW(qel::json::dump_pretty(sig));

        // With the raw bytes, "raw" follows the flags once, and the decoded members follow it.
        Value raw = packet_object(sig_packet(c.sub), PACKETS, SIG);
        Value want = Value::parse(c.expected);
        // Builds the expected object for PACKETS from the plain one: a raw member at the end is
        // dropped and one is put in after critical, so that types shown only as raw do not have it
        // twice.
        Value with_raw = Value::object();
        for (auto it = want.begin(); it != want.end(); ++it) {
            if (it.key() == "raw") {
                continue;
            }
            with_raw[it.key()] = it.value();
            if (it.key() == "critical") {
                // Skips the length and the type octet. A first octet below 192 is a one-octet
                // length, so the data starts at 2; from 192 on the length has two octets and the
                // data starts at 3. A five-octet length, which starts with 255, would need another
                // offset, so the cases have to stay shorter than that.
                with_raw["raw"] = hex(c.sub.data() + (c.sub[0] < 192 ? 2 : 3),
                                      c.sub.size() - (c.sub[0] < 192 ? 2 : 3));
            }
        }
        EXPECT_EQ(raw["subpackets"][0].dump(), with_raw.dump());
    }
}

TEST(DumpJsonSignature, FieldsAndAreasInOrder)
{
    // Two hashed subpackets and one unhashed, so that both the order within an area and the order
    // of the areas show.
    bytes hashed = cat({subpacket(2, be32(1700000000)), subpacket(27, {0x03})});
    bytes unhashed = subpacket(16, qel_test::unhex("0807060504030201"));
    Value sig = packet_object(sig_packet(hashed, unhashed), 0, SIG);
    EXPECT_EQ(members(sig),
              (std::vector<std::string>{"version", "type", "type.str", "algorithm",
                                        "algorithm.str", "hash algorithm", "hash algorithm.str",
                                        "subpackets", "lbits", "material"}));
    EXPECT_EQ(sig["type.str"], "Positive User ID certification");
    EXPECT_EQ(sig["hash algorithm.str"], "SHA256");
    ASSERT_EQ(sig["subpackets"].size(), 3u);
    EXPECT_EQ(sig["subpackets"][0]["hashed"], true);
    EXPECT_EQ(sig["subpackets"][1]["flags.str"], Value::parse(R"(["certify","sign"])"));
    EXPECT_EQ(sig["subpackets"][2]["hashed"], false);
    EXPECT_EQ(sig["lbits"], "abcd");
    // 7f01 has 7 + 8 = 15 significant bits and 010203 has 1 + 16 = 17.
    expect_json(sig["material"], R"({"r.bits":15,"s.bits":17})");
    expect_json(packet_object(sig_packet(hashed, unhashed), MPI, SIG)["material"],
                R"({"r.bits":15,"r.raw":"7f01","s.bits":17,"s.raw":"010203"})");

    // Version 3: time and signer instead of subpackets; RSA has the one value s.
    bytes v3 = cat({bytes{3, 5, 0x00}, be32(1234567890), qel_test::unhex("1112131415161718"),
                    bytes{1, 2, 0x12, 0x34}, mpi_bytes({0x05, 0x06})});
    // The delimiter J is needed because the text has a closing parenthesis followed by a quote,
    // after Sign, which would end a plain raw literal. The integer 0506 has 3 + 8 = 11 bits.
    expect_json(packet_object(new_packet(2, v3), 0, SIG),
                R"J({"version":3,"type":0,"type.str":"Signature of a binary document",
                    "creation time":1234567890,"signer":"1112131415161718","algorithm":1,
                    "algorithm.str":"RSA (Encrypt or Sign)","hash algorithm":2,
                    "hash algorithm.str":"SHA1","lbits":"1234","material":{"s.bits":11}})J");
}

TEST(DumpJsonSignature, EmbeddedSignature)
{
    // The inner signature uses hash 10 where the outer uses 8, and a time one second earlier, so
    // that values taken from the wrong signature would show. It is embedded as a bare body,
    // without a packet header.
    bytes inner = v4_sig_body(0x19, 22, 10, subpacket(2, be32(1600000000)), {}, eddsa_values());
    bytes outer = v4_sig_body(0x18, 22, 8, subpacket(2, be32(1600000001)),
                              subpacket(32, inner), eddsa_values());
    Value sig = packet_object(new_packet(2, outer), 0, SIG);
    ASSERT_EQ(sig["subpackets"].size(), 2u);
    Value &emb = sig["subpackets"][1];
    EXPECT_EQ(members(emb), (std::vector<std::string>{"type", "type.str", "length", "hashed",
                                                      "critical", "signature"}));
    EXPECT_EQ(emb["type.str"], "embedded signature");
    EXPECT_EQ(emb["length"], inner.size());
    expect_json(emb["signature"],
                R"({"version":4,"type":25,"type.str":"Primary Key Binding Signature",
                    "algorithm":22,"algorithm.str":"EdDSA","hash algorithm":10,
                    "hash algorithm.str":"SHA512","subpackets":[{"type":2,
                    "type.str":"signature creation time","length":4,"hashed":true,
                    "critical":false,"creation time":1600000000}],"lbits":"abcd",
                    "material":{"r.bits":15,"s.bits":17}})");
}

TEST(DumpJsonSignature, SignaturesThatCannotBeShown)
{
    // Algorithm 2 signs nothing: the parser refuses the values and nothing is added.
    Value obj;
    EXPECT_EQ(run_handler(new_packet(2, v4_sig_body(0x00, 2, 8, subpacket(2, be32(1)), {},
                                                    mpi_bytes({1, 2}))),
                          0, SIG, obj),
              QEL_ERROR_BAD_FORMAT);
    EXPECT_EQ(obj, Value::object());

    // Such a signature embedded in another fails the outer one the same way.
    bytes bad_inner = v4_sig_body(0x19, 2, 8, {}, {}, mpi_bytes({1, 2}));
    bytes outer = v4_sig_body(0x18, 22, 8, {}, subpacket(32, bad_inner), eddsa_values());
    EXPECT_EQ(run_handler(new_packet(2, outer), 0, SIG, obj), QEL_ERROR_BAD_FORMAT);
    EXPECT_EQ(obj, Value::object());

    // An embedded-signature subpacket that holds no signature: its own code, not out of
    // memory, and no "subpackets" member.
    pgp::pkt::Signature sig;
    // Filled in by hand and given straight to the context, so the packet parser has no part in the
    // result.
    sig.version = PGP_V4;
    sig.type = PGP_SIG_SUBKEY;
    sig.palg = PGP_PKA_EDDSA;
    sig.halg = PGP_HASH_SHA256;
    sig.material_buf = eddsa_values();
    sig.subpkts.push_back(
      pgp::pkt::sigsub::Raw::create(pgp::pkt::sigsub::Type::EmbeddedSignature, false));
    const bytes          none;
    // The context needs a source to be built, but this one is empty; dump_signature_pkt() takes
    // the signature as an argument.
    qel::MemorySource    src(none);
    Value                arr;
    qel::DumpContextJson ctx(src.src(), &arr);
    Value                pkt = Value::object();
    EXPECT_EQ(ctx.dump_signature_pkt(sig, pkt), QEL_ERROR_BAD_FORMAT);
    EXPECT_FALSE(pkt.contains("subpackets"));
    EXPECT_TRUE(ctx.dump_signature_subpackets(sig).is_null());

    // Values that do not parse: the material stays empty.
    sig.subpkts.clear();
    // A single octet is too short for the two-octet bit count of an integer. The subpackets are
    // cleared first, so that this is the failure met.
    sig.material_buf = {0x00};
    pkt = Value::object();
    EXPECT_EQ(ctx.dump_signature_pkt(sig, pkt), QEL_ERROR_BAD_PARAMETERS);
    // Unlike the handler's failures above, this one leaves a material member in the object, and it
    // is empty.
    EXPECT_EQ(pkt["material"], Value::object());
}

TEST(DumpJsonSignature, NotationNotUtf8)
{
    bytes name = {'n', 0xc0, '@', 'x'};
    bytes value = {'o', 'k', 0xe2, 0x82};
    // The two lengths count the bytes as stored, 4 and 4; the repaired texts are longer.
    bytes body = cat({bytes{0x80, 0, 0, 0}, be16(name.size()), be16(value.size()), name, value});
    Value sig = packet_object(sig_packet(subpacket(20, body)), 0, SIG);
    // 0xc0 is replaced alone and the character after it kept; e2 82 at the end of the value is one
    // unfinished sequence and gives one replacement.
    EXPECT_EQ(sig["subpackets"][0]["name"], "n\xEF\xBF\xBD@x");
    EXPECT_EQ(sig["subpackets"][0]["value"], "ok\xEF\xBF\xBD");
    EXPECT_EQ(sig["lbits"], "abcd");

    // The other texts of subpackets alike.
    for (uint8_t type : {6, 24, 26, 28}) {
        SCOPED_TRACE(static_cast<int>(type));
        Value s = packet_object(sig_packet(subpacket(type, {'a', 0xff})), 0, SIG);
        // The text is the last member for these four types, so it is found without naming regexp,
        // uri or uid.
        std::string text = s["subpackets"][0].back();
        EXPECT_EQ(text, "a\xEF\xBF\xBD");
    }
    // After the code octet 1, 0xc3 expects a continuation byte but meets 0x28, an opening
    // parenthesis, which is kept.
    Value rev = packet_object(sig_packet(subpacket(29, {1, 0xc3, 0x28})), 0, SIG);
    EXPECT_EQ(rev["subpackets"][0]["message"], "\xEF\xBF\xBD(");
    EXPECT_NO_THROW(qel::json::dump_pretty(rev));
}

TEST(DumpJsonHostile, CutBodiesFailWithoutMembers)
{
    // Each packet cut at every length (and framed for that length): the handler either shows
    // the whole packet or gives the parser's code and adds nothing.
    auto  kp = key_fixtures::make_key(keys().ctx, false, 1000, PGP_PKA_ECDH);
    bytes         key = kp.pub.pub_data;
    pgp_key_pkt_t locked = kp.protected_sec(keys().ctx, "password");
    bytes         sec = qel_test::framed_packets(key_bytes(locked))[0].body;
    bytes inner = v4_sig_body(0x19, 22, 10, subpacket(2, be32(1)), {}, eddsa_values());
    bytes sig = v4_sig_body(0x18, 22, 8,
                            cat({subpacket(2, be32(2)), subpacket(11, {9}), subpacket(27, {1})}),
                            subpacket(32, inner), eddsa_values());
    // Version 5 with all its parts: parameters, salt, count octet, nonce and encrypted key, so
    // that cuts fall into each of them.
    bytes skesk = cat({bytes{5, 9, 2, 3, 8}, bytes(8, 1), bytes{0x60}, bytes(15, 2), bytes(32, 3)});
    struct Case {
        int            tag;
        bytes          body;
        const Handler &handler;
    };
    const Case cases[] = {{6, key, KEY}, {5, sec, KEY}, {2, sig, SIG}, {3, skesk, SKESK}};
    for (auto &c : cases) {
        // Runs up to and including the full size, so the empty and the whole body are both tried.
        for (size_t len = 0; len <= c.body.size(); len++) {
            SCOPED_TRACE(std::to_string(c.tag) + " cut at " + std::to_string(len));
            bytes        body(c.body.begin(), c.body.begin() + len);
            Value        obj;
            // The new header states the cut length, so a failure stems from the body's own
            // contents and not from a stream that ends early. Both flags are set so that the extra
            // members are built as well.
            qel_result_t ret = run_handler(new_packet(c.tag, body), MPI | GRIPS, c.handler, obj);
            // Success is required only for the whole body. A shorter one may also parse, for
            // instance where the cut shortens data that runs to the packet's end, and is then only
            // checked for printing.
            if (len == c.body.size()) {
                EXPECT_EQ(ret, QEL_SUCCESS);
            }
            if (ret != QEL_SUCCESS) {
                EXPECT_EQ(obj, Value::object());
            }
            EXPECT_NO_THROW(qel::json::dump_pretty(obj));
        }
    }
}

TEST(DumpJsonWalk, FailedSignatureAndBadTextInAWholeDump)
{
    // A signature of algorithm 2 keeps only its header (and raw bytes); the walk goes on to the
    // user ID, whose bad byte is replaced, and the whole dump prints.
    bytes bad_sig = new_packet(2, v4_sig_body(0x00, 2, 8, subpacket(2, be32(1)), {},
                                              mpi_bytes({1, 2})));
    bytes uid = new_packet(13, {'B', 'o', 0xff, 'b'});
    // The notation's lengths are 2 and 2; its bad bytes stand once after and once before a valid
    // letter.
    bytes note = sig_packet(subpacket(
      20, cat({bytes{0x80, 0, 0, 0}, be16(2), be16(2), bytes{'n', 0xfe}, bytes{0xc3, 'v'}})));
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "plain");
        auto js = dump_test::json_dump(cat({bad_sig, uid, note}), {false, raw, false});
        ASSERT_EQ(js.ret, QEL_SUCCESS);
        ASSERT_EQ(js.json.size(), 3u);
        std::vector<std::string> only_header = {"header"};
        if (raw) {
            only_header.push_back("raw");
        }
        EXPECT_EQ(members(js.json[0]), only_header);
        // Split before b, which is a hex digit and would join the escape; the v that follows one
        // in the value's text is not.
        EXPECT_EQ(js.json[1]["userid"], "Bo\xEF\xBF\xBD" "b");
        EXPECT_EQ(js.json[2]["subpackets"][0]["name"], "n\xEF\xBF\xBD");
        EXPECT_EQ(js.json[2]["subpackets"][0]["value"], "\xEF\xBF\xBDv");
        std::string text;
        EXPECT_NO_THROW(text = qel::json::dump_pretty(js.json));
        // Reading the printed text back must give the same tree, so the repair has to happen
        // before printing and not during it.
        EXPECT_EQ(Value::parse(text), js.json);
    }
}
