// The signature packet: refused bodies, byte-identical round trips, hashed bytes kept as read,
// subpacket search and replacement, issuer key ID and fingerprint rules, the signature ID,
// reading sequences of signatures and pairing with one-pass packets.
#include <gtest/gtest.h>

#include <botan/hash.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/sig_subpacket.h"
#include "packets/sig_test_util.h"
#include "packets/stream-armor.h"
#include "packets/stream-sesskey.h"
#include "packets/stream-sig.h"
#include "support/gnupg_home.h"

using namespace sig_test;
using pgp::pkt::Signature;
using qel_test::to_bytes;
namespace sigsub = pgp::pkt::sigsub;

namespace {

// Twenty bytes, the version 4 length. The first and last eight bytes differ, so a key ID taken
// from the wrong end shows up in the issuer tests.
const bytes fp20 = qel_test::unhex("00112233445566778899AABBCCDDEEFF01234567");
// Thirty-two bytes, the version 5 length, counting up from A0 so that the key ID, the first eight
// bytes, is easy to tell from the last eight.
const bytes fp32 = qel_test::unhex(
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");

// A creation time subpacket: type 2 and a big-endian time. It takes six bytes on the wire, one for
// the length 5, one for the type and four for the time; the offsets and area lengths in the tests
// count on this.
bytes
ctime_sub(uint32_t t = 0x5F000000)
{
    return subpkt(2, be32(t));
}

// An issuer key ID subpacket, ten bytes on the wire. The default ID is also the one in the
// one-pass packet of MatchesOnePass, so the two must change together.
bytes
keyid_sub(const bytes &id = {1, 2, 3, 4, 5, 6, 7, 8})
{
    return subpkt(16, id);
}

// An issuer fingerprint subpacket: a version byte, then the fingerprint. The version is not tied
// to the fingerprint size here, which lets the issuer test pair version 4 with an odd 25 bytes.
bytes
fp_sub(uint8_t ver, const bytes &fp)
{
    return subpkt(33, cat({ver}, fp));
}

// Repeats one subpacket to fill an area; a count of zero gives an empty area.
bytes
many(const bytes &sub, size_t count)
{
    bytes out;
    for (size_t i = 0; i < count; i++) {
        out = cat(out, sub);
    }
    return out;
}

// The packet with a new-format header, as Signature::write(dst, true) must produce it.
bytes
framed(const bytes &body)
{
    return qel_test::new_packet(PGP_PKT_SIGNATURE, body);
}

} // namespace

// Checks that each malformed body comes back as QEL_ERROR_BAD_FORMAT and, where a text is given,
// that the log names the right reason. Without the text, a body refused by an earlier check than
// the one meant would still pass.
TEST(StreamSig, RefusedBodies)
{
    struct BadCase {
        const char *name;
        bytes       body;
        const char *logged; // null: any or no line
    };
    // Exactly the number of subpackets a signature may hold. Each takes three bytes, so the area
    // is only 192 bytes and the count is what gets the longer cases refused, not the size.
    const bytes                area64 = many(subpkt(27, {1}), 64);
    // A version 4 body holds version, type, key algorithm, hash, a two-byte hashed length, the
    // hashed area, the same pair for the unhashed area, two left bits and the material. The cases
    // cut or distort it at successive points. In a subpacket, C0 00 is a two-octet length of ((C0
    // - C0) << 8) + 0 + 192 = 192. The length FFFFFFFF must be compared with the bytes left
    // without wrapping around.
    const std::vector<BadCase> cases = {
        {"empty", {}, nullptr},
        {"version 6", {6, 0, 1, 8, 0, 0, 0, 0, 0xAB, 0xCD, 0, 8, 0xFF}, "unknown signature version: 6"},
        {"version 1", {1, 5, 0, 0, 0, 0, 0}, "unknown signature version: 1"},
        {"version 0", {0}, "unknown signature version: 0"},
        {"truncated after version", {4, 0}, "cannot get first 3 bytes"},
        {"no hashed length", {4, 0, 1, 8, 0}, "cannot get hashed len"},
        {"hashed area past the end", {4, 0, 1, 8, 0, 10, 1, 2, 3}, "wrong packet or hashed subpackets length"},
        {"no room for the unhashed length", cat({4, 0, 1, 8, 0, 6}, cat(ctime_sub(), {0})),
         "wrong packet or hashed subpackets length"},
        {"unhashed area past the end", {4, 0, 1, 8, 0, 0, 0, 10, 1}, "not enough data for unhashed subpackets"},
        {"no left bits", {4, 0, 1, 8, 0, 0, 0, 0, 0xAB}, "not enough data for hash left bits"},
        {"no material", {4, 0, 1, 8, 0, 0, 0, 0, 0xAB, 0xCD}, nullptr},
        {"truncated mpi", v4_body({}, {}, 0, {0x00, 0x10, 0xFF}), nullptr},
        {"material left over", v4_body({}, {}, 0, cat(rsa_material, {0, 0})), "extra 2 bytes in pk packet"},
        {"encrypt-only rsa", v4_body({}, {}, 0, rsa_material, 4, 2), "Unknown pk algorithm"},
        {"v3 hashed length 4", {3, 4, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 8, 0xAB, 0xCD, 0, 8, 0xFF},
         "wrong length of hashed data"},
        {"v3 truncated", {3, 5, 0, 1, 2, 3, 4, 5}, "cannot get enough bytes"},
        {"v2 without left bits", {2, 5, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 8},
         "not enough data for hash left bits"},
        {"single byte left in the area", v4_body(cat(ctime_sub(), {0x05}), {}), "got single byte 5"},
        {"four-octet length cut short", v4_body({0xFF, 0, 0, 1}, {}),
         "got 4-byte len but only 3 bytes in buffer"},
        {"zero length", v4_body({0x00, 0x02}, {}), "got subpacket with 0 length"},
        {"length past the area", v4_body({0x05, 0x02, 0, 0}, {}),
         "got subpacket len 5, while only 3 bytes left"},
        {"two-octet length past the area", v4_body({0xC0, 0x00, 0x02}, {}),
         "got subpacket len 192, while only 1 bytes left"},
        {"huge four-octet length", v4_body({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, {}),
         "got subpacket len 4294967295, while only 1 bytes left"},
        {"unhashed single byte", v4_body({}, {0x02}), "failed to parse unhashed subpackets"},
        {"critical unknown unhashed", v4_body({}, subpkt(0x80 | 35, {1})), "failed to parse unhashed subpackets"},
        {"critical unknown hashed", v4_body(subpkt(0x80 | 35, {1}), {}), "failed to parse hashed subpackets"},
        {"creation time of 5 bytes", v4_body(subpkt(2, {0, 0, 0, 0, 1}), {}),
         "wrong len 5 of subpacket type 2"},
        {"bad subpacket ahead of good ones", v4_body(cat(subpkt(2, {0}), ctime_sub()), {}),
         "failed to parse hashed subpackets"},
        {"65 hashed subpackets", v4_body(cat(area64, subpkt(27, {1})), {}), "too many signature subpackets"},
        {"64 hashed and one unhashed", v4_body(area64, keyid_sub()), "too many signature subpackets"},
        {"embedded signature that does not parse", v4_body({}, subpkt(32, {4, 0, 1, 8, 0, 0, 0})), nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new signature for each case, so nothing left by a failed parse can affect the next
        // one.
        Signature  sig;
        LogCapture log;
        EXPECT_EQ(parse_body(sig, c.body), QEL_ERROR_BAD_FORMAT);
        std::string text = log.text();
        if (c.logged) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        }
    }

    // An empty body fails without a line.
    Signature  sig;
    LogCapture log;
    // The table's empty case accepts whatever is logged; this one requires silence.
    EXPECT_EQ(parse_body(sig, {}), QEL_ERROR_BAD_FORMAT);
    EXPECT_EQ(log.text(), "");
}

// Takes each body through parse, write, framed reread, rebuild and copy. Existing signatures must
// survive unchanged, since altering a hashed byte would break their verification.
TEST(StreamSig, RoundTripsByteIdentical)
{
    struct RoundCase {
        const char *name;
        bytes       body;
        // Counted over both areas together; versions 2 and 3 have no subpackets, so it is zero for
        // them.
        size_t      subpkts;
    };
    // The sizes are chosen by length form: up to 191 takes one octet, 192 to 8383 two, more than
    // that five. A 300-byte text plus its type gives 301, so two octets; 8400 plus one gives 8401,
    // so five. In the notation, the bytes 0, 1, 0x23, 0x28 are a name length of 1 and a value
    // length of 9000. The 63 hashed and one unhashed subpackets sit exactly at the limit.
    const std::vector<RoundCase> cases = {
        {"v3", v3_body(0x13), 0},
        {"v2", v3_body(0x00, 1, {8, 7, 6, 5, 4, 3, 2, 1}, 2), 0},
        {"v4 plain", v4_body(cat(ctime_sub(), fp_sub(4, fp20)), keyid_sub()), 3},
        {"v4 eddsa", v4_body(ctime_sub(), keyid_sub(), 0x13, ec_material, 4, 22, 10), 2},
        {"v5", v4_body(cat(ctime_sub(), fp_sub(5, fp32)), {}, 0x00, rsa_material, 5), 2},
        {"64 subpackets", v4_body(many(subpkt(27, {1}), 63), keyid_sub()), 64},
        {"two-octet lengths", v4_body(subpkt(24, bytes(300, 'k')), subpkt(26, bytes(200, 'p'))), 2},
        {"five-octet lengths",
         v4_body(subpkt(20, cat({0x80, 0, 0, 0, 0, 1, 0x23, 0x28}, cat({'n'}, bytes(9000, 'v')))),
                 subpkt(28, bytes(8400, 'u'))),
         2},
        {"unknown unhashed kept", v4_body(ctime_sub(), cat(subpkt(35, {9, 9}), subpkt(101, {1}))), 3},
        {"empty areas", v4_body({}, {}), 0},
        {"embedded", v4_body(ctime_sub(), subpkt(32, v4_body(ctime_sub(7), keyid_sub(), 0x19)), 0x18), 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Signature sig;
        // Stops the test on failure, because the comparisons below mean nothing for a signature
        // that did not parse.
        ASSERT_EQ(parse_body(sig, c.body), QEL_SUCCESS);
        EXPECT_EQ(sig.subpkts.size(), c.subpkts);
        EXPECT_EQ(sig.write(false), c.body);
        bytes pkt = sig.write(true);
        EXPECT_EQ(pkt, framed(c.body));

        // The framed packet reads back through a source into an equal record.
        pgp_source_t src{};
        ASSERT_EQ(init_mem_src(&src, pkt.data(), pkt.size(), false), QEL_SUCCESS);
        Signature again;
        // Not a fatal check: that would return from the test before the source is closed.
        EXPECT_EQ(again.parse(src), QEL_SUCCESS);
        src.close();
        EXPECT_EQ(again.hashed_data, sig.hashed_data);
        EXPECT_EQ(again.material_buf, sig.material_buf);
        EXPECT_EQ(again.subpkts.size(), sig.subpkts.size());

        // Rebuilding the hashed bytes of an untouched signature changes nothing.
        bytes hashed = sig.hashed_data;
        // Builds the hashed bytes anew from the fields and the subpacket list. All bodies here use
        // the shortest length forms, which is why the result can equal the bytes read;
        // LongLengthForms covers the others.
        sig.fill_hashed_data();
        EXPECT_EQ(sig.hashed_data, hashed);

        // A copy writes the same bytes.
        Signature copy(sig);
        EXPECT_EQ(copy.write(false), c.body);
    }
}

// Checks where each field of the wire form ends up, once for a version 3 and once for a version 4
// signature.
TEST(StreamSig, FieldsOfParsedSignatures)
{
    Signature v3;
    // The four bytes of the time all differ, so a wrong byte order or offset cannot go unnoticed.
    ASSERT_EQ(parse_body(v3, v3_body(0x13, 0x5F123456)), QEL_SUCCESS);
    EXPECT_EQ(v3.version, PGP_V3);
    EXPECT_EQ(v3.type, PGP_CERT_POSITIVE);
    EXPECT_EQ(v3.palg, PGP_PKA_RSA);
    EXPECT_EQ(v3.halg, PGP_HASH_SHA256);
    EXPECT_EQ(v3.creation(), 0x5F123456u);
    EXPECT_EQ(v3.signer, pgp::KeyID({1, 2, 3, 4, 5, 6, 7, 8}));
    // What version 3 hashes of its header: the type and the four time bytes, five in all. This is
    // the length 5 that the body states and that the refused case with length 4 gets wrong.
    EXPECT_EQ(v3.hashed_data, bytes({0x13, 0x5F, 0x12, 0x34, 0x56}));
    EXPECT_EQ(v3.lbits, (std::array<uint8_t, 2>{0xAB, 0xCD}));
    EXPECT_EQ(v3.material_buf, rsa_material);
    // Nothing is found in a version 3 signature.
    EXPECT_EQ(v3.find_subpkt(sigsub::Type::CreationTime, false), Signature::npos);

    // Algorithm 22 and hash 10 replace the RSA and SHA-256 defaults, so the checks also show that
    // these two bytes are really read and not swapped.
    bytes     body = v4_body(ctime_sub(0x60000001), keyid_sub(), 0x10, ec_material, 4, 22, 10);
    Signature v4;
    ASSERT_EQ(parse_body(v4, body), QEL_SUCCESS);
    EXPECT_EQ(v4.version, PGP_V4);
    EXPECT_EQ(v4.type, PGP_CERT_GENERIC);
    EXPECT_EQ(v4.palg, PGP_PKA_EDDSA);
    EXPECT_EQ(v4.halg, PGP_HASH_SHA512);
    EXPECT_EQ(v4.creation(), 0x60000001u);
    // The hashed bytes start at the version: six bytes of header, including the area length, then
    // the six bytes of the creation time. The unhashed part is left out.
    EXPECT_EQ(v4.hashed_data, bytes(body.begin(), body.begin() + 6 + 6));
    EXPECT_EQ(v4.material_buf, ec_material);
    ASSERT_EQ(v4.subpkts.size(), 2u);
    // The list keeps both areas in wire order, hashed ones first, and each entry remembers which
    // area it came from.
    EXPECT_TRUE(v4.subpkts[0].hashed());
    EXPECT_FALSE(v4.subpkts[1].hashed());
    // The material stays as raw bytes until it is asked for; parse_material() then picks the class
    // by the key algorithm, and the hash algorithm is carried over from the signature.
    auto material = v4.parse_material();
    ASSERT_NE(material, nullptr);
    EXPECT_NE(dynamic_cast<pgp::ECSigMaterial *>(material.get()), nullptr);
    EXPECT_EQ(material->halg, PGP_HASH_SHA512);
}

// A longer length form than needed stays in the hashed bytes (they are signed) but is written
// in the shortest form in the unhashed area, which is rebuilt from the list.
TEST(StreamSig, LongLengthForms)
{
    // The five-octet form spelling out the length 5, the type and four time bytes. The subpacket
    // takes ten bytes instead of six.
    bytes long_ctime = cat({0xFF, 0, 0, 0, 5, 2}, be32(0x5F000000));
    // A two-octet form cannot say 9, so the unhashed subpacket uses the five-octet form.
    bytes long_issuer = cat({0xFF, 0, 0, 0, 9, 16}, bytes{1, 2, 3, 4, 5, 6, 7, 8});
    bytes body = v4_body(long_ctime, long_issuer);
    Signature sig;
    ASSERT_EQ(parse_body(sig, body), QEL_SUCCESS);
    EXPECT_EQ(sig.creation(), 0x5F000000u);
    EXPECT_EQ(sig.keyid(), pgp::KeyID({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(sig.write(false), v4_body(long_ctime, keyid_sub()));
    // Rebuilding the hashed area turns it to the short form too.
    sig.fill_hashed_data();
    EXPECT_EQ(sig.write(false), v4_body(ctime_sub(), keyid_sub()));
}

// Setters change only the subpacket list; write() takes the hashed area from hashed_data and the
// unhashed one from the list. Whoever changes a hashed subpacket must call fill_hashed_data()
// before writing, or the old value goes out.
TEST(StreamSig, HashedBytesChangeOnlyWhenRebuilt)
{
    bytes     body = v4_body(ctime_sub(100), keyid_sub());
    Signature sig;
    ASSERT_EQ(parse_body(sig, body), QEL_SUCCESS);
    sig.set_creation(200);
    sig.set_keyid({9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(sig.creation(), 200u);
    // Old hashed area, current unhashed one.
    EXPECT_EQ(sig.write(false), v4_body(ctime_sub(100), keyid_sub({9, 9, 9, 9, 9, 9, 9, 9})));
    sig.fill_hashed_data();
    EXPECT_EQ(sig.write(false), v4_body(ctime_sub(200), keyid_sub({9, 9, 9, 9, 9, 9, 9, 9})));
}

// Builds a signature from nothing and checks the exact bytes of the area length and of the
// two-octet and five-octet subpacket lengths.
TEST(StreamSig, SubpacketAreaWireForms)
{
    Signature sig;
    sig.version = PGP_V4;
    sig.type = PGP_CERT_POSITIVE;
    sig.palg = PGP_PKA_RSA;
    sig.halg = PGP_HASH_SHA256;
    sig.set_key_server(std::string(300, 'k'));
    auto notation = std::make_unique<sigsub::NotationData>();
    notation->set_name("big@example.org");
    notation->set_value(bytes(9000, 'v'));
    sig.add_subpkt(std::move(notation), false);
    sig.fill_hashed_data();

    // 300 bytes of text: L = 301, written as C0 6D. The notation: 8 + 15 + 9000 bytes, L = 9024.
    const bytes &h = sig.hashed_data;
    ASSERT_GE(h.size(), 6u + 3 + 300 + 5);
    // Bytes 4 and 5 hold the area length, high byte first, after version, type and the two
    // algorithms.
    size_t area = (size_t(h[4]) << 8) | h[5];
    // The key server takes two length bytes, the type and 300 of text, 303 together. The notation
    // takes five length bytes, the type and 9023 of body, 9029 together. The area is 9332 bytes.
    EXPECT_EQ(area, 3u + 300 + 5 + 1 + 9023);
    // 301 - 192 = 109 = 0x6D, with nothing to add to the first octet 0xC0; then comes type 24.
    EXPECT_EQ(bytes(h.begin() + 6, h.begin() + 9), bytes({0xC0, 0x6D, 24}));
    // The notation starts at 6 + 3 + 300 = 309. Its length 9024 is 0x2340, above 8383, hence the
    // 0xFF marker and four bytes, then type 20.
    EXPECT_EQ(bytes(h.begin() + 309, h.begin() + 315), bytes({0xFF, 0x00, 0x00, 0x23, 0x40, 20}));

    // Parsed back, both subpackets are there.
    sig.material_buf = rsa_material;
    Signature back;
    ASSERT_EQ(parse_body(back, sig.write(false)), QEL_SUCCESS);
    EXPECT_EQ(back.key_server(), std::string(300, 'k'));
    auto n = dynamic_cast<const sigsub::NotationData *>(
        back.get_subpkt(sigsub::Type::NotationData, true));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value().size(), 9000u);
}

// Collects what the writing side must refuse: unknown versions, areas that are too large,
// subpackets on old versions and an embedded signature subpacket with nothing in it.
TEST(StreamSig, WriterRefusals)
{
    // Turns a thrown qel_exception into its code, and no exception into QEL_SUCCESS. Exceptions of
    // other types pass through and fail the test, so the std::invalid_argument cases below use
    // EXPECT_THROW instead.
    auto code_of = [](const std::function<void()> &fn) -> qel_result_t {
        try {
            fn();
        } catch (const qel::qel_exception &e) {
            return e.code();
        }
        return QEL_SUCCESS;
    };

    // The values on both sides of the supported range 2 to 5. Writing and building the hashed
    // bytes each have to check the version for themselves.
    for (uint8_t ver : {0, 1, 6, 7}) {
        SCOPED_TRACE(int(ver));
        Signature sig;
        sig.version = static_cast<pgp_version_t>(ver);
        LogCapture log;
        EXPECT_EQ(code_of([&] { sig.write(false); }), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(code_of([&] { sig.fill_hashed_data(); }), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find("don't know version " + std::to_string(ver)), std::string::npos);
    }

    // The area writer knows versions 4 and 5 only.
    Signature v3;
    ASSERT_EQ(parse_body(v3, v3_body()), QEL_SUCCESS);
    pgp_packet_body_t pkt(PGP_PKT_SIGNATURE);
    {
        LogCapture log;
        EXPECT_EQ(code_of([&] { pkt.add_subpackets(v3, true); }), QEL_ERROR_BAD_STATE);
        EXPECT_NE(log.text().find("should not reach this code"), std::string::npos);
    }

    // A hashed area over 0xFFFF bytes. add_subpkt() refuses the seventh notation, so the list is
    // filled directly: the writers must refuse it on their own.
    Signature big;
    big.version = PGP_V4;
    // Each notation has a body of 8 + 2 + 10000 bytes and takes 5 + 1 more for length and type,
    // 10016 in all. Seven make 70112, over 65535; six make 60096, which fits.
    for (int i = 0; i < 7; i++) {
        auto n = std::make_unique<sigsub::NotationData>();
        n->set_name("n" + std::to_string(i));
        n->set_value(bytes(10000, 1));
        // The list is filled directly, without add_subpkt(), so the subpacket has to be encoded by
        // hand first.
        n->write();
        big.subpkts.push_back(std::move(n));
    }
    EXPECT_EQ(code_of([&] { big.fill_hashed_data(); }), QEL_ERROR_BAD_PARAMETERS);
    // Unhashed, the same subpackets make the packet writer refuse.
    for (auto &sub : big.subpkts) {
        // Moves the subpackets to the other area without touching their bytes. The hashed area
        // would now be empty, so the refusal must come from the check on the unhashed one.
        sub->set_hashed(false);
    }
    EXPECT_EQ(code_of([&] { big.write(false); }), QEL_ERROR_BAD_PARAMETERS);
    // Six of them fit.
    big.remove_subpkt(6);
    // All six are unhashed by now, so this builds an empty hashed area, and the write that follows
    // has to fit 60096 bytes into the unhashed one.
    big.fill_hashed_data();
    EXPECT_EQ(code_of([&] { big.write(false); }), QEL_SUCCESS);

    // Subpackets cannot be added below version 4.
    LogCapture log;
    // The setters for subpacket-only values go the same way as a direct add, so both throw the
    // same exception type.
    EXPECT_THROW(v3.add_subpkt(std::make_unique<sigsub::KeyFlags>(), true), std::invalid_argument);
    EXPECT_THROW(v3.set_key_flags(1), std::invalid_argument);
    EXPECT_NE(log.text().find("wrong signature version"), std::string::npos);
    // An embedded-signature subpacket needs its signature.
    Signature v4;
    v4.version = PGP_V4;
    EXPECT_EQ(code_of([&] { v4.add_subpkt(std::make_unique<sigsub::EmbeddedSignature>(), true); }),
              QEL_ERROR_BAD_PARAMETERS);
    // The refusal comes before the list is changed, so no half-made entry stays behind.
    EXPECT_TRUE(v4.subpkts.empty());
}

// Checks how the hashed flag, the skip count and replacement work together on a list with repeated
// types.
TEST(StreamSig, FindAddRemove)
{
    // The list becomes: 0 key flags 1, 1 creation time, 2 key flags 2, all hashed; then 3 key
    // flags 3 and 4 the unknown type 35, both unhashed. The indices in the table refer to this
    // order.
    bytes body = v4_body(cat(cat(subpkt(27, {1}), ctime_sub()), subpkt(27, {2})),
                         cat(subpkt(27, {3}), subpkt(35, {7})));
    Signature sig;
    ASSERT_EQ(parse_body(sig, body), QEL_SUCCESS);

    struct FindCase {
        uint8_t type;
        // True limits the search to hashed subpackets; false accepts those of both areas.
        bool    hashed;
        // How many matches to pass over first. For key flags in both areas, skip 2 passes indices
        // 0 and 2 and gives 3.
        size_t  skip;
        size_t  index;
    };
    const std::vector<FindCase> cases = {
        {27, true, 0, 0}, {27, true, 1, 2}, {27, true, 2, Signature::npos}, {27, false, 2, 3},
        {27, false, 3, Signature::npos}, {35, true, 0, Signature::npos}, {35, false, 0, 4},
        {2, true, 0, 1}, {9, false, 0, Signature::npos},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.hashed) + "/" +
                     std::to_string(c.skip));
        EXPECT_EQ(sig.find_subpkt(c.type, c.hashed, c.skip), c.index);
        // has_subpkt() takes no skip count, so it can be compared only with the first match.
        if (!c.skip) {
            EXPECT_EQ(sig.has_subpkt(c.type, c.hashed), c.index != Signature::npos);
        }
    }
    // The pointer leads to the entry in the list itself, not to a copy.
    EXPECT_EQ(sig.get_subpkt(sigsub::Type::KeyFlags, true), &sig.subpkts[0]);
    EXPECT_EQ(sig.key_flags(), 1);

    // A hashed replacement looks among hashed ones, an unhashed one among all.
    auto flags = std::make_unique<sigsub::KeyFlags>(false, false);
    flags->set_flags(0x20);
    // The new subpacket is unhashed, so the first key flags of either area are replaced: the
    // hashed ones at index 0. The position stays, the area changes.
    sig.add_subpkt(std::move(flags), true);
    ASSERT_EQ(sig.subpkts.size(), 5u);
    EXPECT_FALSE(sig.subpkts[0].hashed());
    EXPECT_EQ(sig.subpkts[0].data(), bytes({0x20}));
    // Now the first hashed key flags are the second ones.
    EXPECT_EQ(sig.key_flags(), 2);

    // Without replace the subpacket goes to the end.
    sig.add_subpkt(std::make_unique<sigsub::Features>(), false);
    sig.add_subpkt(std::make_unique<sigsub::Features>(), false);
    EXPECT_EQ(sig.subpkts.size(), 7u);
    // Default-made subpackets are hashed, and these two were appended at 5 and 6, so skipping one
    // match gives 6.
    EXPECT_EQ(sig.find_subpkt(sigsub::Type::Features, true, 1), 6u);

    // An index past the end is ignored.
    sig.remove_subpkt(100);
    EXPECT_EQ(sig.subpkts.size(), 7u);
    sig.remove_subpkt(0);
    EXPECT_EQ(sig.subpkts.size(), 6u);
    // Removing index 0 moves the rest down by one, so type 35 goes from 4 to 3.
    EXPECT_EQ(sig.find_subpkt(35, false), 3u);
}

// Subpackets are added up to what the reader accepts and not one further: a signature filled to
// each limit writes and parses back, the next addition is refused with the list unchanged.
TEST(StreamSig, SubpacketLimit)
{
    // A key server text of `len` bytes, hashed or not.
    auto server = [](size_t len, bool hashed) {
        auto sub = std::make_unique<sigsub::PreferredKeyserver>(hashed, false);
        sub->set_str(std::string(len, 'k'));
        return sub;
    };
    // A body of 65529 bytes takes 5 length bytes and the type: exactly one full area.
    const size_t full = PGP_MAX_SIG_AREA_SIZE - 6;

    struct Case {
        const char *                          name;
        std::function<void(Signature &)>      fill; // up to the limit
        std::function<void(Signature &)>      more; // one step past it
        const char *                          logged;
    };
    // Each case fills a signature to one limit, then takes one more step. The count limit covers
    // both areas together, while the size limit holds for each area alone. A replacement is
    // measured with the old subpacket taken out: key flags can be replaced at 64 entries, but a
    // text one byte longer than a full area is refused.
    const std::vector<Case> cases = {
        {"64 subpackets, hashed",
         [](Signature &sig) {
             for (int i = 0; i < PGP_MAX_SIG_SUBPKTS; i++) {
                 // These subpackets carry no body, so 64 of them stay far below the area size and
                 // only the count can be the reason for refusal.
                 sig.add_subpkt(sigsub::Raw::create(uint8_t(101), true, false), false);
             }
         },
         [](Signature &sig) { sig.add_subpkt(sigsub::Raw::create(uint8_t(101), true, false), false); },
         "too many signature subpackets"},
        {"64 subpackets over both areas, one more unhashed",
         [](Signature &sig) {
             // Sixty-three subpackets alternate between the areas; the key flags set afterwards
             // are the sixty-fourth.
             for (int i = 0; i < PGP_MAX_SIG_SUBPKTS - 1; i++) {
                 sig.add_subpkt(sigsub::Raw::create(uint8_t(101), i % 2, false), false);
             }
             // Replacing one at the limit adds nothing.
             sig.set_key_flags(1);
             sig.set_key_flags(2);
         },
         [](Signature &sig) { sig.set_keyid({1, 2, 3, 4, 5, 6, 7, 8}); },
         "too many signature subpackets"},
        {"64 subpackets, typed setter",
         [](Signature &sig) {
             for (int i = 0; i < PGP_MAX_SIG_SUBPKTS; i++) {
                 sig.add_subpkt(sigsub::Raw::create(uint8_t(102), false, false), false);
             }
         },
         [](Signature &sig) { sig.set_creation(5); }, "too many signature subpackets"},
        {"full hashed area",
         [&](Signature &sig) { sig.add_subpkt(server(full, true), false); },
         [](Signature &sig) { sig.set_key_flags(1); }, "subpacket area too large"},
        {"full hashed area, replaced by a longer one",
         [&](Signature &sig) { sig.set_key_server(std::string(full, 's')); },
         [](Signature &sig) { sig.set_key_server(std::string(full + 1, 's')); },
         "subpacket area too large"},
        {"full unhashed area, hashed area still open",
         [&](Signature &sig) {
             sig.add_subpkt(server(full, false), false);
             sig.set_key_flags(1);
         },
         [](Signature &sig) { sig.set_keyid({1, 2, 3, 4, 5, 6, 7, 8}); }, "subpacket area too large"},
        {"both areas full",
         [&](Signature &sig) {
             // Three bytes are left for the key flags: length, type and one byte of flags. The
             // hashed area holds 6 + 65526 + 3 = 65535 bytes, so even the six bytes of a creation
             // time find no room.
             sig.add_subpkt(server(full - 3, true), false);
             sig.set_key_flags(1);
             sig.add_subpkt(server(full, false), false);
         },
         [](Signature &sig) { sig.set_creation(1); }, "subpacket area too large"},
        {"a body that no area holds",
         [](Signature &) {},
         [&](Signature &sig) { sig.add_subpkt(server(PGP_MAX_SIG_AREA_SIZE, true), false); },
         "subpacket area too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Signature sig;
        sig.version = PGP_V4;
        sig.palg = PGP_PKA_RSA;
        sig.halg = PGP_HASH_SHA256;
        sig.material_buf = rsa_material;
        c.fill(sig);
        // Needed before write(), which puts out the stored hashed bytes and does not build them
        // itself.
        sig.fill_hashed_data();
        bytes written = sig.write(false);
        Signature back;
        ASSERT_EQ(parse_body(back, written), QEL_SUCCESS);
        EXPECT_EQ(back.subpkts.size(), sig.subpkts.size());
        // Writing the parsed copy gives the same bytes, so nothing was dropped or cut at the
        // limit.
        EXPECT_EQ(back.write(false), written);

        LogCapture log;
        EXPECT_EQ(qel_test::thrown_code([&] { c.more(sig); }), QEL_ERROR_BAD_PARAMETERS);
        std::string text = log.text();
        if (c.logged) {
            // Also ties the message to check_room, so a refusal by one of the writers would not
            // count as one by the adding side.
            EXPECT_TRUE(qel_test::is_log_line(text, "check_room", "src/packets/stream-sig", c.logged))
              << text;
        }
        // Nothing changed.
        EXPECT_EQ(qel_test::thrown_code([&] {
                      sig.fill_hashed_data();
                      EXPECT_EQ(sig.write(false), written);
                  }),
                  QEL_SUCCESS);
    }
}

// What bypasses add_subpkt() is refused by the writers.
TEST(StreamSig, WritersRefuseTooManySubpackets)
{
    // Both writers count the whole list. With unhashed subpackets fill_hashed_data() still
    // refuses, though its own area would be empty, and with hashed ones write() refuses, though it
    // would only copy stored bytes.
    for (bool hashed : {true, false}) {
        SCOPED_TRACE(hashed);
        Signature sig;
        sig.version = PGP_V4;
        sig.palg = PGP_PKA_RSA;
        sig.halg = PGP_HASH_SHA256;
        sig.material_buf = rsa_material;
        for (int i = 0; i < PGP_MAX_SIG_SUBPKTS; i++) {
            sig.add_subpkt(sigsub::Raw::create(uint8_t(101), hashed, false), false);
        }
        sig.fill_hashed_data();
        bytes written = sig.write(false);
        sig.subpkts.push_back(sigsub::Raw::create(uint8_t(101), hashed, false));
        LogCapture log;
        EXPECT_EQ(qel_test::thrown_code([&] { sig.fill_hashed_data(); }), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(qel_test::thrown_code([&] { sig.write(false); }), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(qel_test::contains(log.text(), "too many signature subpackets"));
        // The hashed data stays as it was built.
        sig.subpkts.erase(PGP_MAX_SIG_SUBPKTS);
        EXPECT_EQ(sig.write(false), written);
    }
}

// Sets each value through its typed setter, then reads all of them from the signature as built and
// again from its parsed copy, so an error in the setter can be told from one in the encoding.
TEST(StreamSig, TypedAccessorsRoundTrip)
{
    Signature sig;
    sig.version = PGP_V4;
    sig.type = PGP_SIG_SUBKEY;
    sig.palg = PGP_PKA_RSA;
    sig.halg = PGP_HASH_SHA256;
    sig.material_buf = rsa_material;

    Signature embedded;
    ASSERT_EQ(parse_body(embedded, v4_body(ctime_sub(5), keyid_sub(), 0x19)), QEL_SUCCESS);
    pgp::Fingerprint revoker(fp20);

    sig.set_creation(1000);
    sig.set_expiration(2000);
    sig.set_key_expiration(3000);
    sig.set_key_flags(PGP_KF_SIGN);
    sig.set_primary_uid(true);
    sig.set_preferred_symm_algs({9, 7});
    sig.set_preferred_hash_algs({10, 8});
    sig.set_preferred_z_algs({2, 1});
    // The general form of the three calls above, with the subpacket type given by the caller.
    sig.set_preferred({2}, sigsub::Type::PreferredAEAD);
    sig.set_key_server_prefs(0x80);
    sig.set_key_server("hkps://keys.example.org");
    sig.set_trust(1, 120);
    sig.set_revocation_reason(PGP_REVOCATION_SUPERSEDED, "newer key");
    // Only the low byte is stored: 0x1234501 becomes 0x01, which the getter below returns.
    sig.set_key_features(0x1234501);
    // The last argument marks the revoker as sensitive, which adds 0x40 to the fixed 0x80 and
    // gives the class 0xC0 checked below.
    sig.set_revoker(PGP_PKA_EDDSA, revoker, true);
    sig.set_keyfp(pgp::Fingerprint(fp20));
    sig.set_keyid({1, 1, 2, 2, 3, 3, 4, 4});
    sig.set_embedded_sig(embedded);
    // Setting again replaces.
    sig.set_creation(1001);
    sig.set_key_flags(PGP_KF_SIGN | PGP_KF_AUTH);
    sig.fill_hashed_data();

    Signature back;
    ASSERT_EQ(parse_body(back, sig.write(false)), QEL_SUCCESS);
    for (const Signature *s : {&sig, &back}) {
        // Eighteen different types were set. The two repeated calls replaced their subpackets; had
        // they added new ones, there would be twenty.
        EXPECT_EQ(s->subpkts.size(), 18u);
        EXPECT_EQ(s->creation(), 1001u);
        EXPECT_EQ(s->expiration(), 2000u);
        EXPECT_EQ(s->key_expiration(), 3000u);
        EXPECT_EQ(s->key_flags(), PGP_KF_SIGN | PGP_KF_AUTH);
        EXPECT_TRUE(s->primary_uid());
        EXPECT_EQ(s->preferred_symm_algs(), bytes({9, 7}));
        EXPECT_EQ(s->preferred_hash_algs(), bytes({10, 8}));
        EXPECT_EQ(s->preferred_z_algs(), bytes({2, 1}));
        EXPECT_EQ(s->preferred(sigsub::Type::PreferredAEAD), bytes({2}));
        EXPECT_EQ(s->key_server_prefs(), 0x80);
        EXPECT_EQ(s->key_server(), "hkps://keys.example.org");
        EXPECT_EQ(s->trust_level(), 1);
        EXPECT_EQ(s->trust_amount(), 120);
        EXPECT_TRUE(s->has_revocation_reason());
        EXPECT_EQ(s->revocation_code(), PGP_REVOCATION_SUPERSEDED);
        EXPECT_EQ(s->revocation_reason(), "newer key");
        EXPECT_EQ(s->key_get_features(), 0x01);
        EXPECT_TRUE(s->has_revoker());
        EXPECT_EQ(s->revoker(), revoker);
        auto rk = dynamic_cast<const sigsub::RevocationKey *>(
            s->get_subpkt(sigsub::Type::RevocationKey, true));
        ASSERT_NE(rk, nullptr);
        EXPECT_EQ(rk->rev_class(), 0xC0);
        EXPECT_EQ(rk->alg(), PGP_PKA_EDDSA);
        EXPECT_TRUE(s->has_keyfp());
        EXPECT_EQ(s->keyfp(), pgp::Fingerprint(fp20));
        EXPECT_EQ(s->keyid(), pgp::KeyID({1, 1, 2, 2, 3, 3, 4, 4}));
        auto es = dynamic_cast<const sigsub::EmbeddedSignature *>(
            s->get_subpkt(sigsub::Type::EmbeddedSignature, false));
        ASSERT_NE(es, nullptr);
        EXPECT_FALSE(es->hashed());
        ASSERT_NE(es->signature(), nullptr);
        // Compares written bytes, which covers the embedded signature's fields and both its
        // subpacket areas at once.
        EXPECT_EQ(es->signature()->write(false), embedded.write(false));
        // Issuer key ID and embedded signature are unhashed, everything else hashed.
        EXPECT_EQ(s->get_subpkt(sigsub::Type::IssuerKeyID, true), nullptr);
        auto ifp = dynamic_cast<const sigsub::IssuerFingerprint *>(
            s->get_subpkt(sigsub::Type::IssuerFingerprint, true));
        ASSERT_NE(ifp, nullptr);
        // The version was not passed to set_keyfp(); the 20-byte size stands for version 4.
        EXPECT_EQ(ifp->version(), 4);
    }

    // Empty lists and texts remove.
    back.set_preferred_hash_algs({});
    back.set_key_server("");
    EXPECT_TRUE(back.preferred_hash_algs().empty());
    EXPECT_EQ(back.find_subpkt(sigsub::Type::PreferredHash, false), Signature::npos);
    EXPECT_EQ(back.find_subpkt(sigsub::Type::PreferredKeyserver, false), Signature::npos);
    // Two of the eighteen subpackets are gone, the hash preferences and the key server.
    EXPECT_EQ(back.subpkts.size(), 16u);
    // A type that is no preference list does nothing.
    back.set_preferred({1, 2}, sigsub::Type::KeyFlags);
    EXPECT_EQ(back.subpkts.size(), 16u);
    EXPECT_EQ(back.key_flags(), PGP_KF_SIGN | PGP_KF_AUTH);
}

TEST(StreamSig, AccessorsAbsentAndUnhashed)
{
    // Everything here is unhashed, so the getters see nothing.
    bytes unhashed = cat(cat(subpkt(27, {3}), subpkt(9, be32(50))),
                         cat(subpkt(29, {1, 'x'}), subpkt(12, cat({0x80, 1}, fp20))));
    Signature sig;
    ASSERT_EQ(parse_body(sig, v4_body({}, unhashed)), QEL_SUCCESS);
    EXPECT_EQ(sig.creation(), 0u);
    EXPECT_EQ(sig.key_flags(), 0);
    EXPECT_EQ(sig.key_expiration(), 0u);
    EXPECT_FALSE(sig.has_revocation_reason());
    EXPECT_EQ(sig.revocation_reason(), "");
    EXPECT_FALSE(sig.has_revoker());
    EXPECT_EQ(sig.revoker(), pgp::Fingerprint());
    EXPECT_FALSE(sig.primary_uid());
    EXPECT_TRUE(sig.preferred_symm_algs().empty());
    EXPECT_EQ(sig.key_server(), "");

    // Version 3 setters: creation and key ID write the fields; the others fail.
    Signature v3;
    ASSERT_EQ(parse_body(v3, v3_body()), QEL_SUCCESS);
    // Version 3 has no subpackets, so these two setters write the plain fields creation_time and
    // signer.
    v3.set_creation(77);
    v3.set_keyid({8, 8, 8, 8, 8, 8, 8, 8});
    EXPECT_EQ(v3.creation_time, 77u);
    EXPECT_EQ(v3.keyid(), pgp::KeyID({8, 8, 8, 8, 8, 8, 8, 8}));
    v3.fill_hashed_data();
    // The type 0x00 and the new time 77 in four big-endian bytes: the version 3 layout, without
    // version byte or area length.
    EXPECT_EQ(v3.hashed_data, bytes({0x00, 0, 0, 0, 77}));
    LogCapture log;
    EXPECT_THROW(v3.set_expiration(5), std::invalid_argument);
    EXPECT_THROW(v3.set_preferred_symm_algs({9}), std::invalid_argument);
    // Removing from a version 3 signature finds nothing and does nothing.
    v3.set_preferred_symm_algs({});
    EXPECT_EQ(v3.key_flags(), 0);
}

// set_keyid() stores its subpacket unhashed, but a hashed one that is already there must go, or
// the signature would name two issuers. It is replaced at index 1 and the list keeps its size.
TEST(StreamSig, SetKeyidReplacesHashedIssuerInPlace)
{
    Signature sig;
    ASSERT_EQ(parse_body(sig, v4_body(cat(cat(ctime_sub(), keyid_sub()), subpkt(27, {1})), {})),
              QEL_SUCCESS);
    sig.set_keyid({7, 7, 7, 7, 7, 7, 7, 7});
    ASSERT_EQ(sig.subpkts.size(), 3u);
    EXPECT_EQ(sig.subpkts[1].type(), sigsub::Type::IssuerKeyID);
    EXPECT_FALSE(sig.subpkts[1].hashed());
    EXPECT_EQ(sig.subpkts[1].data(), bytes({7, 7, 7, 7, 7, 7, 7, 7}));
    // Until this call the hashed bytes still hold the old key ID. Afterwards the hashed area has
    // the creation time and key flags, and the new ID appears only in the unhashed area.
    sig.fill_hashed_data();
    EXPECT_EQ(sig.write(false),
              v4_body(cat(ctime_sub(), subpkt(27, {1})), keyid_sub({7, 7, 7, 7, 7, 7, 7, 7})));
}

TEST(StreamSig, IssuerKeyIdAndFingerprint)
{
    const pgp::KeyID zero{};
    const pgp::KeyID kid{1, 2, 3, 4, 5, 6, 7, 8};
    // Version 4 fingerprints name their key by the last 8 bytes, version 5 ones by the first 8.
    const pgp::KeyID fp20_id{0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67};
    const pgp::KeyID first8{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

    // The has_ flags and the values are listed apart because they can disagree: keyid() and
    // keyfp() may return something where has_keyid() and has_keyfp() say no.
    struct IssuerCase {
        const char *name;
        uint8_t     version;
        bytes       hashed;
        bytes       unhashed;
        bool        has_keyid;
        pgp::KeyID  keyid;
        bool        has_keyfp;
        size_t      keyfp_size;
    };
    // A fingerprint counts only if it is hashed and its size fits the signature version, 20 bytes
    // for version 4 and 32 for version 5. With the wrong size, the values are still returned but
    // both flags are false. If both subpackets are present, version 4 goes by the key ID and
    // version 5 by the fingerprint. A 25-byte fingerprint gives the zero key ID.
    const std::vector<IssuerCase> cases = {
        {"v4 no issuer", 4, ctime_sub(), {}, false, zero, false, 0},
        {"v4 unhashed key id", 4, ctime_sub(), keyid_sub(), true, kid, false, 0},
        {"v4 hashed key id", 4, keyid_sub(), {}, true, kid, false, 0},
        {"v4 hashed 20-byte fp", 4, fp_sub(4, fp20), {}, true, fp20_id, true, 20},
        {"v4 unhashed fp only", 4, {}, fp_sub(4, fp20), false, zero, false, 0},
        {"v4 hashed 32-byte fp", 4, fp_sub(5, fp32), {}, false, first8, false, 32},
        {"v4 key id wins over fp", 4, fp_sub(4, fp20), keyid_sub(), true, kid, true, 20},
        {"v5 hashed 32-byte fp", 5, fp_sub(5, fp32), {}, true, first8, true, 32},
        {"v5 hashed 20-byte fp", 5, fp_sub(4, fp20), {}, false, fp20_id, false, 20},
        {"v5 fp wins over key id", 5, fp_sub(5, fp32), keyid_sub(), true, first8, true, 32},
        {"v5 key id only", 5, {}, keyid_sub(), true, kid, false, 0},
        {"v4 fp of odd size", 4, fp_sub(4, bytes(25, 3)), {}, false, zero, false, 25},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Signature sig;
        ASSERT_EQ(parse_body(sig, v4_body(c.hashed, c.unhashed, 0, rsa_material, c.version)),
                  QEL_SUCCESS);
        EXPECT_EQ(sig.has_keyid(), c.has_keyid);
        EXPECT_EQ(sig.keyid(), c.keyid);
        EXPECT_EQ(sig.has_keyfp(), c.has_keyfp);
        EXPECT_EQ(sig.keyfp().size(), c.keyfp_size);
        // The subpacket itself only where has_keyfp() holds, and then the one keyfp() reads.
        const auto *sub = sig.issuer_fp();
        EXPECT_EQ(sub != nullptr, c.has_keyfp);
        if (sub) {
            EXPECT_EQ(sub->fp(), sig.keyfp());
            EXPECT_TRUE(sub->hashed());
        }
    }

    Signature v3;
    // Version 3 keeps the signer in its own field, so there is a key ID but no fingerprint
    // subpacket to return.
    ASSERT_EQ(parse_body(v3, v3_body(0, 1, {9, 8, 7, 6, 5, 4, 3, 2})), QEL_SUCCESS);
    EXPECT_TRUE(v3.has_keyid());
    EXPECT_EQ(v3.keyid(), pgp::KeyID({9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_FALSE(v3.has_keyfp());
    EXPECT_EQ(v3.issuer_fp(), nullptr);
}

// The ID must depend on all signed bytes and the material, and on nothing that can be altered
// without breaking the signature.
TEST(StreamSig, SignatureId)
{
    Signature a, b;
    ASSERT_EQ(parse_body(a, v4_body(ctime_sub(), keyid_sub())), QEL_SUCCESS);
    ASSERT_EQ(parse_body(b, v4_body(ctime_sub(), cat(keyid_sub({5, 5, 5, 5, 5, 5, 5, 5}),
                                                     subpkt(35, {1})))),
              QEL_SUCCESS);
    // Unhashed subpackets take no part.
    EXPECT_EQ(a.get_id(), b.get_id());

    // It is SHA-1 of the hashed bytes and the material.
    auto sha1 = Botan::HashFunction::create_or_throw("SHA-1");
    // The order counts: hashed bytes first, then the material as it stands on the wire. Changing
    // it would change the ID of every signature.
    sha1->update(a.hashed_data);
    sha1->update(a.material_buf);
    auto expect = sha1->final_stdvec();
    pgp::SigID id = a.get_id();
    EXPECT_EQ(bytes(id.begin(), id.end()), expect);

    Signature c;
    // Same subpackets, different material: an eight-bit number with the value 0xFE.
    ASSERT_EQ(parse_body(c, v4_body(ctime_sub(), keyid_sub(), 0, {0x00, 0x08, 0xFE})), QEL_SUCCESS);
    EXPECT_NE(a.get_id(), c.get_id());
    Signature d;
    ASSERT_EQ(parse_body(d, v4_body(ctime_sub(1), keyid_sub())), QEL_SUCCESS);
    EXPECT_NE(a.get_id(), d.get_id());

    // A colliding input gives no digest: the ID stays all zero.
    std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/hash/shattered-1-prefix.hex");
    std::string   hex, line;
    while (std::getline(in, line)) {
        // The data file holds hex digits over several lines, with comment lines starting with '#'.
        if (!line.empty() && line[0] != '#') {
            hex += line;
        }
    }
    Signature collide;
    collide.hashed_data = qel_test::unhex(hex);
    // 320 bytes are five whole SHA-1 blocks. The material is left empty, so get_id() hashes
    // exactly these bytes and nothing after them.
    ASSERT_EQ(collide.hashed_data.size(), 320u);
    LogCapture log;
    EXPECT_EQ(collide.get_id(), pgp::SigID{});
}

TEST(StreamSig, MaterialRoundTrip)
{
    Signature sig;
    ASSERT_EQ(parse_body(sig, v4_body(ctime_sub(), {}, 0, ec_material, 4, 22, 10)), QEL_SUCCESS);
    auto material = sig.parse_material();
    ASSERT_NE(material, nullptr);
    // A cast to a reference throws if the class is wrong, so ec can be used without a null check.
    auto &ec = dynamic_cast<pgp::ECSigMaterial &>(*material);
    // Emptied first, so that the bytes compared below can come only from write_material().
    sig.material_buf.clear();
    sig.write_material(ec);
    EXPECT_EQ(sig.material_buf, ec_material);

    // An unknown algorithm, or values that do not parse, give no material.
    sig.palg = PGP_PKA_KYBER768_X25519;
    LogCapture log;
    EXPECT_EQ(sig.parse_material(), nullptr);
    sig.palg = PGP_PKA_EDDSA;
    // One byte short, the last number no longer has the length it states.
    sig.material_buf.pop_back();
    EXPECT_EQ(sig.parse_material(), nullptr);
}

namespace {

bytes
armored(const bytes &data)
{
    return qel_test::armored(data, PGP_ARMORED_SIGNATURE);
}

// Runs the reader over a memory buffer and closes the source before returning. The setup check is
// not a fatal one, because those work only in functions that return void.
qel_result_t
process(const bytes &data, std::vector<Signature> &sigs)
{
    pgp_source_t src{};
    EXPECT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    qel_result_t res = process_pgp_signatures(src, sigs);
    src.close();
    return res;
}

} // namespace

// Covers binary and armored input, several blocks in a row and text around them. One bad packet
// makes the whole read fail with an empty list, even if good signatures came before it.
TEST(StreamSig, ProcessSignatureSequences)
{
    bytes s1 = framed(v4_body(ctime_sub(1), keyid_sub()));
    bytes s2 = framed(v4_body(ctime_sub(2), keyid_sub()));
    bytes s3 = framed(v3_body(0, 3));
    // A user ID packet in between.
    bytes uid = {0xCD, 0x03, 'a', 'b', 'c'};

    struct SeqCase {
        const char *           name;
        bytes                  data;
        qel_result_t           result;
        // Each test signature has its own creation time, so this list checks the number and the
        // order of the results together.
        std::vector<uint32_t>  created;
    };
    const std::vector<SeqCase> cases = {
        {"binary", cat(cat(s1, s2), s3), QEL_SUCCESS, {1, 2, 3}},
        {"one armored block", armored(cat(s1, s2)), QEL_SUCCESS, {1, 2}},
        {"two armored blocks", cat(armored(s1), armored(cat(s2, s3))), QEL_SUCCESS, {1, 2, 3}},
        {"blocks with blank lines after", cat(cat(armored(s1), armored(s2)), to_bytes("\n\n")),
         QEL_SUCCESS, {1, 2}},
        {"e-mail signature after the last block",
         cat(cat(armored(s1), armored(s2)), to_bytes("-- \nAlice\n")), QEL_SUCCESS, {1, 2}},
        {"text before and between the blocks",
         cat(cat(to_bytes("Signed:\n\n"), armored(s1)), cat(to_bytes("and again:\n"), armored(s2))),
         QEL_SUCCESS, {1, 2}},
        {"empty", {}, QEL_SUCCESS, {}},
        {"other packet between", cat(cat(s1, uid), s2), QEL_ERROR_BAD_FORMAT, {}},
        {"other packet in the second block", cat(armored(s1), armored(cat(s2, uid))),
         QEL_ERROR_BAD_FORMAT, {}},
        {"damaged signature", cat(s1, framed({4, 0, 1})), QEL_ERROR_BAD_FORMAT, {}},
        {"truncated packet", bytes(s1.begin(), s1.end() - 1), QEL_ERROR_FILE_READ, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with two entries already there: the reader must clear the list, both when it
        // succeeds and when it fails.
        std::vector<Signature> sigs(2);
        LogCapture             log;
        EXPECT_EQ(process(c.data, sigs), c.result);
        // Must hold before the loop, which uses the same index for both lists.
        ASSERT_EQ(sigs.size(), c.created.size());
        for (size_t i = 0; i < sigs.size(); i++) {
            EXPECT_EQ(sigs[i].creation(), c.created[i]);
        }
    }

    std::vector<Signature> sigs;
    LogCapture             log;
    EXPECT_EQ(process(cat(s1, uid), sigs), QEL_ERROR_BAD_FORMAT);
    EXPECT_NE(log.text().find("wrong signature tag: 13"), std::string::npos);

    // A block that cannot be set up after good ones throws, and leaves no half-read list.
    const bytes broken =
      cat(cat(armored(s1), armored(s2)), to_bytes("-----BEGIN PGP SIGNATURE-----\n"));
    // The last block is only a header line. The first two can be read, so the error comes up in
    // the middle of the sequence, as an exception and not as a result code.
    qel::MemorySource src(broken);
    EXPECT_EQ(qel_test::thrown_code([&] { process_pgp_signatures(src.src(), sigs); }),
              QEL_ERROR_BAD_FORMAT);
    EXPECT_TRUE(sigs.empty());
}

// A signature pairs with a one-pass packet if type, hash, key algorithm and key ID all agree. Each
// failing case from the key ID to the algorithm changes one of these alone.
TEST(StreamSig, MatchesOnePass)
{
    pgp_one_pass_sig_t op;
    op.version = 3;
    op.type = PGP_SIG_BINARY;
    op.halg = PGP_HASH_SHA256;
    op.palg = PGP_PKA_RSA;
    op.keyid = {1, 2, 3, 4, 5, 6, 7, 8};

    struct PassCase {
        const char *name;
        bytes       body;
        bool        matches;
    };
    // The version 2 case has the same fields as the version 3 one and still must not match. The
    // version 5 signature has no key ID subpacket; its ID comes from the fingerprint and differs
    // from the one in op.
    const std::vector<PassCase> cases = {
        {"v4 with key id", v4_body(ctime_sub(), keyid_sub()), true},
        {"v4 other key id", v4_body(ctime_sub(), keyid_sub({1, 2, 3, 4, 5, 6, 7, 9})), false},
        {"v4 without key id", v4_body(ctime_sub(), {}), false},
        {"v4 other type", v4_body(ctime_sub(), keyid_sub(), 0x01), false},
        {"v4 other hash", v4_body(ctime_sub(), keyid_sub(), 0, rsa_material, 4, 1, 10), false},
        {"v4 other algorithm", v4_body(ctime_sub(), keyid_sub(), 0, ec_material, 4, 22, 8), false},
        {"v3", v3_body(0), true},
        {"v2", v3_body(0, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 2), false},
        {"v5 with fingerprint", v4_body(fp_sub(5, fp32), {}, 0, rsa_material, 5), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Signature sig;
        ASSERT_EQ(parse_body(sig, c.body), QEL_SUCCESS);
        EXPECT_EQ(sig.matches_onepass(op), c.matches);
    }

    // The key ID of a version 5 fingerprint.
    Signature v5;
    ASSERT_EQ(parse_body(v5, v4_body(fp_sub(5, fp32), {}, 0, rsa_material, 5)), QEL_SUCCESS);
    // The first eight bytes of fp32. Only the key ID in op changes, and the version 5 signature
    // that failed in the table now matches.
    op.keyid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_TRUE(v5.matches_onepass(op));
}
