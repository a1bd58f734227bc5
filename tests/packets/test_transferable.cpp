// User ID packets and the transferable-key readers on keyrings assembled packet by packet: the
// accepted packet order, trust packets, damaged parts in strict and skip-errors mode, the
// progress guard, armored input and copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/exception.h"
#include "packets/stream-armor.h"
#include "packets/stream-transferable.h"
#include "support/framed_packets.h"
#include "transferable_test_util.h"

using namespace tkey_test;
using qel_test::armored;

namespace {

// Counts of one key: direct signatures, signatures per user ID, signatures per subkey.
std::string
shape(const pgp_transferable_key_t &key)
{
    // The counts come in packet order, so one string compares a whole structure. A key with two
    // direct signatures, two user IDs with one signature each and two subkeys with one and two
    // gives "D2 U[1,1] S[1,2]". The text holds counts only. Which signature ended up where has to
    // be checked through creation times or by writing the key back.
    std::string out = "D" + std::to_string(key.signatures.size()) + " U[";
    for (size_t i = 0; i < key.userids.size(); i++) {
        out += (i ? "," : "") + std::to_string(key.userids[i].signatures.size());
    }
    out += "] S[";
    for (size_t i = 0; i < key.subkeys.size(); i++) {
        out += (i ? "," : "") + std::to_string(key.subkeys[i].signatures.size());
    }
    return out + "]";
}

std::string
shape(const pgp_key_sequence_t &seq)
{
    // Keys are joined with "; ". An empty sequence gives an empty string, which is what tables
    // below expect when a read hands out no keys.
    std::string out;
    for (size_t i = 0; i < seq.keys.size(); i++) {
        out += (i ? "; " : "") + shape(seq.keys[i]);
    }
    return out;
}

// The user ID texts of a key, '|'-separated; a user attribute shows as "[attr]".
std::string
uid_texts(const pgp_transferable_key_t &key)
{
    std::string out;
    for (const auto &u : key.userids) {
        out += out.empty() ? "" : "|";
        // An attribute body is binary, so a fixed mark stands for it and keeps expected strings
        // readable.
        out += u.uid.tag == PGP_PKT_USER_ATTR ? "[attr]" : qel_test::to_string(u.uid.uid);
    }
    return out;
}

// A packet of `tag` whose body is that of `start` (a whole packet) padded with filler to one
// byte more than a body may hold.
bytes
oversized(int tag, const bytes &start, uint8_t seed)
{
    // Only the body of `start` is used; the header is built anew for `tag`. That lets a primary
    // key packet serve as the start of an oversized subkey, as the "subkey" row further down does
    // with pub_key(53).
    bytes body = read_packets(start).at(0).body;
    // The filler length is an unsigned subtraction, so the starting body must not be longer than
    // PGP_MAX_PKT_SIZE + 1. With the 3-byte body "Big" the filler is PGP_MAX_PKT_SIZE - 2 bytes
    // and the result is exactly one byte over the limit, the smallest size that must be refused.
    body = cat(body, filler(PGP_MAX_PKT_SIZE + 1 - body.size(), seed));
    return packet(tag, body);
}

} // namespace

/* User ID packets */

TEST(UserIdPacket, ParseTable)
{
    // `consumed` is the number of bytes the source has moved after the call, whether the parse
    // succeeded or failed. A null `log` means the row makes no demand on the diagnostics.
    struct Case {
        const char *   name;
        bytes          input;
        qel_result_t   ret;
        pgp_pkt_type_t tag;
        bytes          body;
        size_t         consumed;
        const char *   log;
    };
    bytes attr = uattr(3);
    std::vector<Case> cases = {
        {"user id", uid("Alice <a@example.com>"), QEL_SUCCESS, PGP_PKT_USER_ID,
         to_bytes("Alice <a@example.com>"), 23, nullptr},
        {"empty user id", uid(""), QEL_SUCCESS, PGP_PKT_USER_ID, {}, 2, nullptr},
        {"user attribute", attr, QEL_SUCCESS, PGP_PKT_USER_ATTR, bytes(attr.begin() + 2, attr.end()),
         attr.size(), nullptr},
        {"old-format header", {0xB4, 0x03, 'B', 'o', 'b'}, QEL_SUCCESS, PGP_PKT_USER_ID,
         to_bytes("Bob"), 5, nullptr},
        {"signature packet", sig(PGP_CERT_GENERIC), QEL_ERROR_BAD_FORMAT, PGP_PKT_RESERVED, {}, 0,
         "wrong userid tag: 2"},
        {"end of data", {}, QEL_ERROR_BAD_FORMAT, PGP_PKT_RESERVED, {}, 0, "wrong userid tag: 0"},
        {"truncated body", {0xCD, 0x0A, 'a', 'b', 'c'}, QEL_ERROR_FILE_READ, PGP_PKT_RESERVED, {}, 5,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::MemorySource src(c.input);
        pgp_userid_pkt_t  pkt;
        LogCapture        log;
        EXPECT_EQ(pkt.parse(src.src()), c.ret);
        std::string lines = log.text();
        // The failing rows expect PGP_PKT_RESERVED and an empty body here: a failed parse must not
        // leave a record that looks like a user ID.
        EXPECT_EQ(pkt.tag, c.tag);
        EXPECT_EQ(pkt.uid, c.body);
        // This separates a refusal made by looking at the header (0 bytes) from a failure while
        // reading the body, after which the source has already moved on.
        EXPECT_EQ(src.src().bytes_read, c.consumed);
        if (c.log) {
            // The message has to come from the key packet code as well as carry the right words,
            // so a similar complaint from another module does not satisfy the row.
            EXPECT_NE(lines.find(std::string("src/packets/stream-key:")), std::string::npos) << lines;
            EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
        }
    }
}

// Covers the written bytes, the way back, and equality, which depends on tag and body but not on
// the header format a packet was read with.
TEST(UserIdPacket, WriteAndCompare)
{
    pgp_userid_pkt_t pkt;
    pkt.tag = PGP_PKT_USER_ID;
    pkt.uid = to_bytes("Carol");
    qel::MemoryDest dst;
    pkt.write(dst.dst());
    // 0xCD is the new-format header byte for tag 13 (0xC0 | 13), followed by the length 5 and the
    // text itself.
    EXPECT_EQ(dst.to_vector(), (bytes{0xCD, 0x05, 'C', 'a', 'r', 'o', 'l'}));

    // What was written reads back equal; an old-format packet with the same body is equal too.
    bytes             written = dst.to_vector();
    qel::MemorySource src(written);
    pgp_userid_pkt_t  back;
    ASSERT_EQ(back.parse(src.src()), QEL_SUCCESS);
    EXPECT_TRUE(back == pkt);
    bytes             oldform = {0xB4, 0x05, 'C', 'a', 'r', 'o', 'l'};
    qel::MemorySource oldsrc(oldform);
    // `back` already holds the first packet. Equality afterwards therefore also shows that a
    // second parse does not append to the earlier body.
    ASSERT_EQ(back.parse(oldsrc.src()), QEL_SUCCESS);
    EXPECT_TRUE(back == pkt);

    pgp_userid_pkt_t other = pkt;
    // Changes one byte and keeps the length, so a comparison of sizes alone would not notice the
    // difference.
    other.uid.back() = 'L';
    EXPECT_FALSE(other == pkt);
    // Starting again from `pkt` leaves the tag as the only difference in the next check.
    other = pkt;
    other.tag = PGP_PKT_USER_ATTR;
    EXPECT_FALSE(other == pkt);
    EXPECT_TRUE(other != pkt);

    // A user attribute keeps its tag when written.
    qel::MemoryDest adst;
    // `other` still has the attribute tag set above. The header byte must then be 0xC0 | 17 = 0xD1
    // instead of 0xCD.
    other.write(adst.dst());
    EXPECT_EQ(adst.to_vector().at(0), 0xD1);
}

// Writing accepts the user ID and user attribute tags. These three tags, PGP_PKT_RESERVED among
// them, must throw instead of producing a packet of another kind.
TEST(UserIdPacket, WriteRefusesOtherTags)
{
    for (pgp_pkt_type_t tag : {PGP_PKT_RESERVED, PGP_PKT_SIGNATURE, PGP_PKT_PUBLIC_KEY}) {
        pgp_userid_pkt_t pkt;
        pkt.tag = tag;
        pkt.uid = to_bytes("x");
        qel::MemoryDest dst;
        LogCapture      log;
        try {
            pkt.write(dst.dst());
            // Reached only when write() returns normally. ADD_FAILURE records the failure without
            // leaving the test, so the remaining tags are still tried.
            ADD_FAILURE() << "no exception for tag " << tag;
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
        EXPECT_NE(log.text().find("wrong userid tag"), std::string::npos);
        // Nothing may reach the output before the tag is checked; a header written first would
        // leave a broken packet in the destination.
        EXPECT_EQ(dst.writeb(), 0u);
    }
}

/* Packet order */

TEST(TransferableKey, FullKeyWithTrustPackets)
{
    // Trust packets stand after the primary key, signatures, user ID, attribute and subkey, once
    // twice in a row, so a reader that skips them in some places only would lose its position. The
    // creation times run from 0x60000001 to 0x60000007 and identify each signature, since the
    // shape alone could not show two of them swapped.
    bytes input = cat({pub_key(1), trust(), sig(PGP_SIG_DIRECT, 0x60000001), trust(),
                       sig(PGP_SIG_DIRECT, 0x60000002), trust(), uid("Dave <d@example.com>"), trust(),
                       sig(PGP_CERT_POSITIVE, 0x60000003), trust(), uattr(7), trust(),
                       sig(PGP_CERT_POSITIVE, 0x60000004), pub_key(2, PGP_PKT_PUBLIC_SUBKEY), trust(),
                       sig(PGP_SIG_SUBKEY, 0x60000005), trust(), trust(),
                       pub_key(3, PGP_PKT_PUBLIC_SUBKEY), sig(PGP_SIG_SUBKEY, 0x60000006),
                       sig(PGP_SIG_REV_SUBKEY, 0x60000007), trust()});
    // The input is undamaged, so skip-errors mode must give exactly the strict result.
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skip-errors" : "strict");
        pgp_key_sequence_t seq;
        ASSERT_EQ(read_keys(input, seq, skip), QEL_SUCCESS);
        ASSERT_EQ(seq.keys.size(), 1u);
        const auto &key = seq.keys[0];
        // Two direct signatures come before the first user ID, the user ID and the attribute have
        // one certification each, and the second subkey has a binding followed by a revocation.
        EXPECT_EQ(shape(key), "D2 U[1,1] S[1,2]");
        EXPECT_EQ(key.key.tag, PGP_PKT_PUBLIC_KEY);
        EXPECT_EQ(key.signatures[0].creation(), 0x60000001u);
        EXPECT_EQ(key.signatures[1].creation(), 0x60000002u);
        EXPECT_EQ(key.userids[0].uid.tag, PGP_PKT_USER_ID);
        EXPECT_EQ(key.userids[0].uid.uid, to_bytes("Dave <d@example.com>"));
        EXPECT_EQ(key.userids[0].signatures[0].creation(), 0x60000003u);
        EXPECT_EQ(key.userids[1].uid.tag, PGP_PKT_USER_ATTR);
        EXPECT_EQ(key.subkeys[0].subkey.tag, PGP_PKT_PUBLIC_SUBKEY);
        EXPECT_EQ(key.subkeys[1].signatures[1].type, PGP_SIG_REV_SUBKEY);

        // Written back, nothing of the trust packets remains and everything else is as read.
        EXPECT_EQ(read_packets(write_keys(seq)), without_trust(read_packets(input)));
    }
}

// Covers keys with uneven parts: the middle one has a direct signature, a user ID without
// certifications and no subkey.
TEST(TransferableKey, ReadWriteIsByteIdentical)
{
    // New-format input (as this library writes it) comes back byte for byte.
    bytes input = cat({simple_key(1), pub_key(9), sig(PGP_SIG_DIRECT), uid("a"), uid("b"),
                       sig(PGP_CERT_CASUAL), uattr(1), sig(PGP_CERT_GENERIC), simple_key(2)});
    pgp_key_sequence_t seq;
    ASSERT_EQ(read_keys(input, seq, false), QEL_SUCCESS);
    // U[0,1,1] arises because user ID "a" is directly followed by "b": a signature belongs to the
    // nearest user ID or attribute before it, and none comes before "b". The next primary key
    // packet ends the middle key, so its S[] stays empty.
    EXPECT_EQ(shape(seq), "D0 U[1] S[1]; D1 U[0,1,1] S[]; D0 U[1] S[1]");
    EXPECT_EQ(write_keys(seq), input);
}

/* Damaged input, strict and skip-errors */

TEST(TransferableKey, DamagedInputStrictVersusSkip)
{
    // Each input is read twice, and `strict` and `skip` are the results expected of the two modes.
    // An empty `log` leaves the diagnostics of that row unchecked.
    struct Case {
        const char * name;
        bytes        input;
        qel_result_t strict;
        qel_result_t skip;
        // Keys read in skip-errors mode.
        std::string skip_shape;
        // A diagnostic of the skip-errors read.
        std::string log;
    };
    bytes key1 = simple_key(1);
    bytes key2 = simple_key(2);
    // The offset just behind key1. Whatever packet a row places there is expected to be reported
    // at this position, whether or not it is key2.
    std::string at_key2 = std::to_string(key1.size());
    // A version 5 secret key whose secret count fits neither the values nor values and sum.
    bytes values = keypkt_test::mpi(keypkt_test::big_value(32, 7));
    // The count is one more than the length of the values. Only the inside of the packet is wrong;
    // its header gives the true length, so a reader can still step over it. The user ID,
    // certification, subkey and binding behind it belong to the unreadable key and must be dropped
    // along with it.
    bytes bad_v5 = cat({packet(PGP_PKT_SECRET_KEY,
                               cat({keypkt_test::v5_public(PGP_PKA_EDDSA, keypkt_test::eddsa_pub(7)),
                                    {0, 0}, be32(values.size() + 1), keypkt_test::with_sum(values)})),
                        uid("v5"), sig(PGP_CERT_POSITIVE), pub_key(8, PGP_PKT_PUBLIC_SUBKEY),
                        sig(PGP_SIG_SUBKEY)});
    // A damaged part takes with it what depends on it. A bad signature goes alone: in the first
    // row it follows the 53-byte primary key packet, hence "at 53", and the second signature
    // leaves D1. A bad subkey takes its binding, leaving S[1,1] from key1's own subkey and the
    // good one. A bad primary key takes everything up to key2. A lone subkey behind key1 is not
    // damage: it simply joins that key. In the last row strict mode stops at the marker, while
    // skip-errors mode passes it and fails on the unreadable header.
    std::vector<Case> cases = {
        {"direct signature of unknown version",
         cat({pub_key(1), sig(PGP_SIG_DIRECT, 1, 9), sig(PGP_SIG_DIRECT, 2), uid("u"),
              sig(PGP_CERT_POSITIVE)}),
         QEL_ERROR_BAD_FORMAT, QEL_SUCCESS, "D1 U[1] S[]", "failed to parse signature at 53"},
        {"certification of unknown version",
         cat({pub_key(1), uid("a"), sig(PGP_CERT_POSITIVE, 1), uid("b"), trust(),
              sig(PGP_CERT_POSITIVE, 2, 3), trust(), sig(PGP_CERT_POSITIVE, 3)}),
         QEL_ERROR_BAD_FORMAT, QEL_SUCCESS, "D0 U[1,1] S[]", "failed to parse signature at"},
        {"subkey of unknown algorithm",
         cat({key1, pub_key(5, PGP_PKT_PUBLIC_SUBKEY, 100), trust(), sig(PGP_SIG_SUBKEY), trust(),
              pub_key(6, PGP_PKT_PUBLIC_SUBKEY), sig(PGP_SIG_SUBKEY)}),
         QEL_ERROR_BAD_FORMAT, QEL_SUCCESS, "D0 U[1] S[1,1]", "failed to parse subkey at " + at_key2},
        {"primary key of unknown algorithm",
         cat({pub_key(1, PGP_PKT_PUBLIC_KEY, 100), trust(), sig(PGP_SIG_DIRECT), uid("x"),
              sig(PGP_CERT_POSITIVE), pub_key(3, PGP_PKT_PUBLIC_SUBKEY), sig(PGP_SIG_SUBKEY), key2}),
         QEL_ERROR_BAD_FORMAT, QEL_SUCCESS, "D0 U[1] S[1]", "failed to parse key pkt at 0"},
        // What is dropped is named, with all that went along with the key.
        {"unreadable v5 secret key", cat({bad_v5, key2}), QEL_ERROR_BAD_FORMAT, QEL_SUCCESS,
         "D0 U[1] S[1]",
         "skipped " + std::to_string(bad_v5.size()) + " bytes at 0: no key could be read from them"},
        {"marker between keys", cat({key1, marker(), key2}), QEL_ERROR_BAD_FORMAT, QEL_SUCCESS,
         "D0 U[1] S[1]; D0 U[1] S[1]", "wrong key tag: 10 at pos " + at_key2},
        {"marker before the first key", cat({marker(), key1}), QEL_ERROR_BAD_FORMAT, QEL_SUCCESS,
         "D0 U[1] S[1]", "wrong key tag: 10 at pos 0"},
        {"literal data between keys",
         cat({key1, packet(PGP_PKT_LITDATA, cat({{'b', 0}, be32(0), to_bytes("hello")})), key2}),
         QEL_ERROR_BAD_FORMAT, QEL_SUCCESS, "D0 U[1] S[1]; D0 U[1] S[1]", "wrong key tag: 11 at pos"},
        {"reserved tag 0 between keys", cat({key1, {0x80, 0x01, 0x00}, key2}), QEL_ERROR_BAD_FORMAT,
         QEL_SUCCESS, "D0 U[1] S[1]; D0 U[1] S[1]", "wrong key tag: 0 at pos"},
        {"experimental packet between keys", cat({key1, packet(61, {1, 2, 3}), key2}),
         QEL_ERROR_BAD_FORMAT, QEL_SUCCESS, "D0 U[1] S[1]; D0 U[1] S[1]",
         "skipping experimental packet tag 61 at pos " + at_key2},
        {"user ID after a subkey", cat({key1, uid("stray"), sig(PGP_CERT_POSITIVE), trust(), key2}),
         QEL_ERROR_BAD_FORMAT, QEL_SUCCESS, "D0 U[1] S[1]; D0 U[1] S[1]",
         "wrong key tag: 13 at pos " + at_key2},
        {"signature before any key", cat({sig(PGP_SIG_DIRECT), key1}), QEL_ERROR_BAD_FORMAT,
         QEL_SUCCESS, "D0 U[1] S[1]", "wrong key tag: 2 at pos 0"},
        {"lone subkey between keys", cat({key1, trust(), pub_key(7, PGP_PKT_PUBLIC_SUBKEY),
                                          sig(PGP_SIG_SUBKEY), key2}),
         QEL_SUCCESS, QEL_SUCCESS, "D0 U[1] S[1,1]; D0 U[1] S[1]", ""},
        // Read errors and headers that cannot be read leave nothing to resynchronise on.
        {"truncated last key", cat({key1, bytes(key2.begin(), key2.begin() + 20)}),
         QEL_ERROR_FILE_READ, QEL_ERROR_FILE_READ, "", "failed to parse key pkt at " + at_key2},
        {"garbage byte after the keys", cat({key1, {0x00}}), QEL_ERROR_FILE_READ,
         QEL_ERROR_FILE_READ, "", ""},
        {"garbage header between keys", cat({key1, marker(), {0x00, 0x00}, key2}),
         QEL_ERROR_BAD_FORMAT, QEL_ERROR_FILE_READ, "", "wrong key tag: 10 at pos " + at_key2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_sequence_t strict;
        // A leftover key in the list makes the empty check below meaningful: a failed read must
        // clear what the caller passed in.
        strict.keys.emplace_back();
        EXPECT_EQ(read_keys(c.input, strict, false), c.strict);
        // Rows where strict mode succeeds have the value zero here, and their list is not
        // examined.
        if (c.strict) {
            EXPECT_TRUE(strict.keys.empty());
        }

        pgp_key_sequence_t skip;
        // Starts after the strict read, so the lines collected belong to the skip-errors read.
        LogCapture         log;
        EXPECT_EQ(read_keys(c.input, skip, true), c.skip);
        std::string lines = log.text();
        // Also checked when the read fails. In the "truncated last key" row key1 is intact, yet
        // the expected shape is empty: an error that cannot be skipped hands out no partial list.
        EXPECT_EQ(shape(skip), c.skip_shape);
        if (!c.log.empty()) {
            EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
        }
    }
}

// A packet too large to hold is passed over whole: its body is never read as packets, even when
// it holds what looks like them. Oversized user IDs and photo IDs are dropped in both modes (GnuPG
// makes and imports them); any other oversized packet is a damaged part.
TEST(TransferableKey, OversizedPacketsAreSkippedWhole)
{
    // The intact parts of the second key, shared by the rows, so that each row differs only in
    // where the oversized packet sits.
    const bytes uid2 = uid("Key 2 <k2@example.com>");
    const bytes cert2 = sig(PGP_CERT_POSITIVE, 0x60000202);
    const bytes sub2 = cat({pub_key(52, PGP_PKT_PUBLIC_SUBKEY), sig(PGP_SIG_SUBKEY, 0x60000302)});
    // A "photo" whose bytes are a user ID with a certification, then filler.
    const bytes hidden = cat({uid("Hidden <hidden@example.com>"),
                              sig(PGP_CERT_POSITIVE, 0x60000009),
                              packet(61, filler(PGP_MAX_PKT_SIZE, 9))});
    // The three packets inside add up to more than PGP_MAX_PKT_SIZE, because the last has a body
    // of that size by itself. They are properly framed, so a reader that went on inside the photo
    // would find a believable user ID "Hidden" with a certification, and the counts would change.
    const bytes big_photo = packet(PGP_PKT_USER_ATTR, hidden);
    struct Case {
        const char * name;
        bytes        key2;
        qel_result_t strict;
        // The second key in skip-errors mode (and in strict mode when that succeeds); empty
        // when it is dropped.
        std::string  shape2;
        std::string  uids2;
        // A diagnostic of the read.
        std::string  log;
    };
    // Signatures behind a dropped user ID or photo go with it: in the first row 0x60000203 must
    // not be added to the user ID before the photo, which would show as U[2]. An oversized
    // certification is dropped alone, so the attribute keeps 0x60000204 and the shape is U[1,1]. A
    // dropped subkey takes its binding, and a dropped primary key takes the whole second key.
    const std::vector<Case> cases = {
        {"photo ID hiding a user ID",
         cat({pub_key(2), uid2, cert2, big_photo, sig(PGP_CERT_POSITIVE, 0x60000203), trust(),
              sub2}),
         QEL_SUCCESS, "D0 U[1] S[1]", "Key 2 <k2@example.com>",
         "skipping too large user attribute packet at "},
        {"user ID",
         cat({pub_key(2), oversized(PGP_PKT_USER_ID, uid("Big"), 1), cert2, uid2, cert2, sub2}),
         QEL_SUCCESS, "D0 U[1] S[1]", "Key 2 <k2@example.com>",
         "skipping too large userid packet at "},
        {"photo certification",
         cat({pub_key(2), uid2, cert2, uattr(2), oversized(PGP_PKT_SIGNATURE, cert2, 2),
              sig(PGP_CERT_POSITIVE, 0x60000204), sub2}),
         QEL_ERROR_BAD_FORMAT, "D0 U[1,1] S[1]", "Key 2 <k2@example.com>|[attr]",
         "too large packet"},
        {"direct signature",
         cat({pub_key(2), oversized(PGP_PKT_SIGNATURE, sig(PGP_SIG_DIRECT), 3), sig(PGP_SIG_DIRECT),
              uid2, cert2, sub2}),
         QEL_ERROR_BAD_FORMAT, "D1 U[1] S[1]", "Key 2 <k2@example.com>", "too large packet"},
        {"subkey",
         cat({pub_key(2), uid2, cert2, oversized(PGP_PKT_PUBLIC_SUBKEY, pub_key(53), 4),
              sig(PGP_SIG_SUBKEY), sub2}),
         QEL_ERROR_BAD_FORMAT, "D0 U[1] S[1]", "Key 2 <k2@example.com>",
         "failed to parse subkey at"},
        {"primary key",
         cat({oversized(PGP_PKT_PUBLIC_KEY, pub_key(2), 5), uid2, cert2, sub2}),
         QEL_ERROR_BAD_FORMAT, "", "", "failed to parse key pkt at"},
    };
    for (const auto &c : cases) {
        // The armored pass feeds the same packets through the armor decoder, where skipping a
        // large body must end at the same packet boundary.
        for (bool armor : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (armor ? ", armored" : ", binary"));
            // Intact keys on both sides show that nothing before the damage is lost and that
            // reading finds its place again after it.
            bytes input = cat({simple_key(1), c.key2, simple_key(3)});
            if (armor) {
                input = armored(input, PGP_ARMORED_PUBLIC_KEY);
            }
            // For a row with an empty `shape2` this gives two keys instead of three, "D0 U[1]
            // S[1]; D0 U[1] S[1]".
            std::string want = "D0 U[1] S[1]; " + (c.shape2.empty() ? "" : c.shape2 + "; ") +
                               "D0 U[1] S[1]";
            for (bool skip : {false, true}) {
                SCOPED_TRACE(skip ? "skip-errors" : "strict");
                pgp_key_sequence_t seq;
                LogCapture         log;
                qel_result_t       ret = read_keys(input, seq, skip);
                std::string        lines = log.text();
                // Strict rows that expect an error end here. Those that expect success go on to
                // the same checks as skip-errors mode, the diagnostic included, so a dropped photo
                // or user ID must be reported in strict mode too.
                if (!skip && c.strict) {
                    EXPECT_EQ(ret, c.strict);
                    EXPECT_TRUE(seq.keys.empty());
                    continue;
                }
                ASSERT_EQ(ret, QEL_SUCCESS);
                EXPECT_EQ(shape(seq), want);
                EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
                // The checks below index the first, second and last key, so the test has to stop
                // here if there are fewer than two.
                ASSERT_GE(seq.keys.size(), 2u);
                // Keys 1 and 3 have the same shape, so only their user ID texts tell that the
                // right ones survived and that key 2 kept the right names.
                EXPECT_EQ(uid_texts(seq.keys[0]), "Key 1 <k1@example.com>");
                EXPECT_EQ(uid_texts(seq.keys.back()), "Key 3 <k3@example.com>");
                if (!c.shape2.empty()) {
                    EXPECT_EQ(uid_texts(seq.keys[1]), c.uids2);
                }
            }
        }
    }
}

TEST(TransferableKey, AeadProtectedKeyKeepsItsPublicPart)
{
    // Secret keys under AEAD protection: nothing of them is unlocked, all of them is read.
    auto aead_key = [](uint8_t seed, int tag) {
        // The protection fields add up to 4 + 8 + 1 + 16 = 29 bytes, which fits the one-byte count
        // placed before them. A four-byte count of 50 and as many bytes of protected data follow.
        // The fillers use seed, seed + 1 and seed + 2, so seeds 1 and 5 give the primary key and
        // the subkey different contents.
        bytes fields = cat({{9, 1, 3, 8}, filler(8, seed), {96}, filler(16, seed + 1)});
        return packet(tag, cat({keypkt_test::v5_public(PGP_PKA_EDDSA, keypkt_test::eddsa_pub(seed)),
                                {253, static_cast<uint8_t>(fields.size())}, fields, be32(50),
                                filler(50, seed + 2)}));
    };
    const bytes input = cat({aead_key(1, PGP_PKT_SECRET_KEY), uid("aead <aead@example.com>"),
                             sig(PGP_CERT_POSITIVE), aead_key(5, PGP_PKT_SECRET_SUBKEY),
                             sig(PGP_SIG_SUBKEY)});
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        pgp_key_sequence_t seq;
        ASSERT_EQ(read_keys(input, seq, skip), QEL_SUCCESS);
        EXPECT_EQ(shape(seq), "D0 U[1] S[1]");
        ASSERT_EQ(seq.keys.size(), 1u);
        EXPECT_EQ(seq.keys[0].key.sec_protection.s2k.usage, PGP_S2KU_AEAD);
        // No password is involved, so the protected bytes have to be carried through untouched,
        // together with the parameters needed to unlock them later.
        EXPECT_EQ(write_keys(seq), input);
    }
}

TEST(TransferableKey, SkippedKeyKeepsWhatWasReadBeforeTheDamage)
{
    // The stray marker is dropped and reading goes on; the keys around it are intact.
    bytes input = cat({simple_key(1), marker(), marker(), simple_key(2), marker()});
    pgp_key_sequence_t seq;
    // The last marker has no key behind it. Passing over it must end in success at the end of the
    // input, not in an error for a missing key.
    ASSERT_EQ(read_keys(input, seq, true), QEL_SUCCESS);
    ASSERT_EQ(seq.keys.size(), 2u);
    // Written back, the result is the two keys alone, so no marker was attached to either of them.
    EXPECT_EQ(write_keys(seq), cat({simple_key(1), simple_key(2)}));
}

/* The item reader and the progress guard */

TEST(TransferableKey, ItemReaderProgressGuard)
{
    // `consumed` matters as much as `ret`: a caller that loops over items may go on after an error
    // only if the source has moved, otherwise it would meet the same bytes forever.
    struct Case {
        const char * name;
        bytes        input;
        bool         skip;
        qel_result_t ret;
        uint64_t     consumed;
    };
    // Strict mode reports BAD_FORMAT and leaves the source at 0. With skipping, BAD_FORMAT means
    // that something was passed over and reading can continue: 5 bytes for the marker, 2 + 1 = 3
    // for the experimental packet. BAD_STATE means that nothing could be consumed, as with empty
    // input or a header that cannot be read, and a loop has to stop there.
    std::vector<Case> cases = {
        {"empty, strict", {}, false, QEL_ERROR_BAD_FORMAT, 0},
        {"empty, skip", {}, true, QEL_ERROR_BAD_STATE, 0},
        {"marker, strict", marker(), false, QEL_ERROR_BAD_FORMAT, 0},
        {"marker, skip", marker(), true, QEL_ERROR_BAD_FORMAT, 5},
        {"damaged header, strict", {0x00, 0x01}, false, QEL_ERROR_BAD_FORMAT, 0},
        {"damaged header, skip", {0x00, 0x01}, true, QEL_ERROR_BAD_STATE, 0},
        {"truncated header, skip", {0xC6}, true, QEL_ERROR_BAD_STATE, 0},
        {"experimental, skip", packet(60, {9}), true, QEL_ERROR_BAD_FORMAT, 3},
        {"experimental, strict", packet(60, {9}), false, QEL_ERROR_BAD_FORMAT, 0},
        {"subkey not allowed, skip", cat({pub_key(4, PGP_PKT_PUBLIC_SUBKEY), sig(PGP_SIG_SUBKEY)}),
         true, QEL_ERROR_BAD_FORMAT, 0},
    };
    // The last row skips the whole subkey: fill in its length.
    cases.back().consumed = cases.back().input.size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::MemorySource      src(c.input);
        pgp_transferable_key_t key;
        LogCapture             log;
        // The third argument forbids a subkey without a primary key, which is what the last row
        // relies on: the subkey is then passed over together with its signature.
        EXPECT_EQ(process_pgp_key_auto(src.src(), key, false, c.skip), c.ret);
        EXPECT_EQ(src.src().bytes_read, c.consumed);
        // The reserved tag is how a caller sees that no primary key was filled in.
        EXPECT_EQ(key.key.tag, PGP_PKT_RESERVED);
    }
}

TEST(TransferableKey, ItemReaderLoneSubkey)
{
    // One trust packet stands between the subkey and its signature and one at the very end; both
    // have to be consumed for the eof check to hold.
    bytes sub = cat({pub_key(4, PGP_PKT_PUBLIC_SUBKEY), trust(), sig(PGP_SIG_SUBKEY), trust()});
    {
        qel::MemorySource      src(sub);
        pgp_transferable_key_t key;
        ASSERT_EQ(process_pgp_key_auto(src.src(), key, true, false), QEL_SUCCESS);
        // A lone subkey is handed out in `subkeys` of a record whose primary key tag stays
        // reserved. Callers must look at that tag before they use `key.key`.
        EXPECT_EQ(key.key.tag, PGP_PKT_RESERVED);
        EXPECT_EQ(shape(key), "D0 U[] S[1]");
        EXPECT_TRUE(src.src().eof());
    }
    {
        // A damaged binding fails the subkey, which is still handed out.
        bytes                  bad = cat({pub_key(4, PGP_PKT_PUBLIC_SUBKEY), sig(PGP_SIG_SUBKEY, 1, 2)});
        qel::MemorySource      src(bad);
        pgp_transferable_key_t key;
        // The third argument of sig() makes the signature version 2, which is refused. Strict mode
        // returns the error, so a caller must judge by the result and not by whether a subkey is
        // present.
        EXPECT_EQ(process_pgp_key_auto(src.src(), key, true, false), QEL_ERROR_BAD_FORMAT);
        ASSERT_EQ(key.subkeys.size(), 1u);
        EXPECT_EQ(key.subkeys[0].subkey.tag, PGP_PKT_PUBLIC_SUBKEY);
    }
    {
        // A subkey that does not parse is not.
        bytes                  bad = pub_key(4, PGP_PKT_PUBLIC_SUBKEY, 100);
        qel::MemorySource      src(bad);
        pgp_transferable_key_t key;
        LogCapture             log;
        EXPECT_EQ(process_pgp_key_auto(src.src(), key, true, false), QEL_ERROR_BAD_FORMAT);
        EXPECT_TRUE(key.subkeys.empty());
        EXPECT_NE(log.text().find("failed to parse subkey at 0"), std::string::npos);
    }
}

TEST(TransferableKey, SingleReaders)
{
    {
        // A header that cannot be read after a signature is a read error, not the end of the
        // subkey; what was read stays in the record.
        bytes sub = cat({pub_key(2, PGP_PKT_PUBLIC_SUBKEY), trust(), sig(PGP_SIG_SUBKEY), {0x00, 0x00}});
        // Skip-errors mode makes no difference: without a readable header there is no length to
        // step over. A packet header has its top bit set, which 0x00 has not.
        for (bool skip : {false, true}) {
            qel::MemorySource         src(sub);
            pgp_transferable_subkey_t rec;
            EXPECT_EQ(process_pgp_subkey(src.src(), rec, skip), QEL_ERROR_FILE_READ);
            EXPECT_EQ(rec.subkey.tag, PGP_PKT_PUBLIC_SUBKEY);
            EXPECT_EQ(rec.signatures.size(), 1u);
        }
    }
    {
        bytes                     key = simple_key(1);
        qel::MemorySource         src(key);
        pgp_transferable_subkey_t sub;
        LogCapture                log;
        // Skip-errors mode does not search for a subkey. The first packet must already have the
        // right tag, and on a mismatch the source stays at 0, so the caller can still give the
        // packet to the key reader.
        EXPECT_EQ(process_pgp_subkey(src.src(), sub, true), QEL_ERROR_BAD_FORMAT);
        EXPECT_NE(log.text().find("wrong subkey ptag: 6 at 0"), std::string::npos);
        EXPECT_EQ(src.src().bytes_read, 0u);
    }
    {
        bytes                  sub = pub_key(2, PGP_PKT_PUBLIC_SUBKEY);
        qel::MemorySource      src(sub);
        pgp_transferable_key_t key;
        LogCapture             log;
        // The opposite case: the key reader refuses a subkey (tag 14) as its first packet, again
        // even with skipping on.
        EXPECT_EQ(process_pgp_key(src.src(), key, true), QEL_ERROR_BAD_FORMAT);
        EXPECT_NE(log.text().find("wrong key packet tag: 14 at 0"), std::string::npos);
    }
    {
        // A lone key reads up to the next primary key and no further.
        bytes                  two = cat({simple_key(1), simple_key(2)});
        qel::MemorySource      src(two);
        pgp_transferable_key_t key;
        ASSERT_EQ(process_pgp_key(src.src(), key, false), QEL_SUCCESS);
        EXPECT_EQ(shape(key), "D0 U[1] S[1]");
        // Stopping exactly at the end of the first key leaves the second one whole for the next
        // call.
        EXPECT_EQ(src.src().bytes_read, simple_key(1).size());
    }
}

/* Whole inputs */

TEST(TransferableKey, EmptyInput)
{
    for (bool skip : {false, true}) {
        pgp_key_sequence_t seq;
        // An empty input is a successful read of no keys, unlike in the item reader, where it is
        // an error. The list must still be cleared of the key placed in it here.
        seq.keys.emplace_back();
        EXPECT_EQ(read_keys({}, seq, skip), QEL_SUCCESS);
        EXPECT_TRUE(seq.keys.empty());
    }
}

TEST(TransferableKey, ArmoredBlocks)
{
    bytes one = armored(simple_key(1), PGP_ARMORED_PUBLIC_KEY);
    // One block with two keys, so a reader that took a single key per block would come out one
    // short.
    bytes two = armored(cat({simple_key(2), simple_key(3)}), PGP_ARMORED_PUBLIC_KEY);
    struct Case {
        const char *name;
        bytes       input;
        std::string shape;
    };
    std::vector<Case> cases = {
        {"one block", one, "D0 U[1] S[1]"},
        {"two blocks separated by text", cat({one, to_bytes("Some words in between.\n\n"), two}),
         "D0 U[1] S[1]; D0 U[1] S[1]; D0 U[1] S[1]"},
        {"two blocks and trailing blank lines",
         cat({two, to_bytes("\n"), one, to_bytes("\r\n\n  \n")}),
         "D0 U[1] S[1]; D0 U[1] S[1]; D0 U[1] S[1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_sequence_t seq;
        // Read in strict mode: words or blank lines around blocks do not count as damage.
        ASSERT_EQ(read_keys(c.input, seq, false), QEL_SUCCESS);
        EXPECT_EQ(shape(seq), c.shape);
    }

    // The keys of both blocks, in input order.
    pgp_key_sequence_t seq;
    ASSERT_EQ(read_keys(cat({two, to_bytes("--\n"), one}), seq, false), QEL_SUCCESS);
    // The shapes of these three keys are equal, so only the written bytes can show their order: 2
    // and 3 from the first block, then 1.
    EXPECT_EQ(write_keys(seq), cat({simple_key(2), simple_key(3), simple_key(1)}));
}

// Keys arrive in e-mail: text before the first block, between blocks and after the last one is
// not armor and is passed over, as GnuPG does.
TEST(TransferableKey, TextAroundArmoredBlocks)
{
    const bytes one = armored(simple_key(1), PGP_ARMORED_PUBLIC_KEY);
    const bytes two = armored(cat({simple_key(2), simple_key(3)}), PGP_ARMORED_PUBLIC_KEY);
    std::string letter;
    // The lines are 47 or 48 bytes long, 1910 bytes together, so the next block lies well beyond a
    // short look ahead and text has to be passed over repeatedly to reach it.
    for (int i = 0; i < 40; i++) {
        letter += "Line " + std::to_string(i) + " of a letter that is longer than a peek.\n";
    }
    struct Case {
        const char *name;
        bytes       input;
        std::string shape;
        std::string log; // a diagnostic of the read, or ""
    };
    const std::string k1 = "D0 U[1] S[1]", k23 = "D0 U[1] S[1]; D0 U[1] S[1]";
    // The reported sizes count the bytes behind the last block, line ends included. "-- \nAlice\n"
    // is 4 + 6 = 10, and the variant with a line end in front and none at the back is 10 as well.
    // The quoted header line does not open a block, because "> " stands before the dashes; the
    // whole quotation is 1 + 39 + 2 + 8 = 50 bytes. The binary row contains 0x99, which could
    // start a key packet, but after armor it is ignored like text. Blank lines alone are not worth
    // a message.
    const std::vector<Case> cases = {
        {"e-mail signature after the block", cat({one, to_bytes("-- \nAlice\n")}), k1,
         "ignoring 10 bytes of text after the last armored block"},
        {"trailing text without a line end", cat({one, to_bytes("\n-- \nAlice")}), k1,
         "ignoring 10 bytes of text after the last armored block"},
        {"text before, between and after",
         cat({to_bytes("Hi Bob,\n\nhere are my keys:\n\n"), one, to_bytes(letter), two,
              to_bytes("-- \nAlice\n")}),
         k1 + "; " + k23, "extra data before the header line"},
        {"quoted armor after the block",
         cat({one, to_bytes("\n> -----BEGIN PGP PUBLIC KEY BLOCK-----\n>\n> mDMEZ\n")}), k1,
         "ignoring 50 bytes of text after the last armored block"},
        {"dashes at a line start after the block", cat({two, to_bytes("-----\n")}), k23,
         "ignoring 6 bytes of text after the last armored block"},
        {"binary bytes after the block", cat({one, {0x00, 0xFF, 0x99, 0x01}}), k1,
         "ignoring 4 bytes of text after the last armored block"},
        {"blank lines only", cat({one, to_bytes("\r\n\n \t\n")}), k1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool skip : {false, true}) {
            pgp_key_sequence_t seq;
            LogCapture         log;
            ASSERT_EQ(read_keys(c.input, seq, skip), QEL_SUCCESS);
            std::string lines = log.text();
            EXPECT_EQ(shape(seq), c.shape);
            // Here an empty `log` demands complete silence, unlike in the damaged-input table,
            // where it means unchecked.
            if (c.log.empty()) {
                EXPECT_EQ(lines, "");
            } else {
                EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
            }
        }
    }
}

TEST(TransferableKey, BrokenArmor)
{
    // Armor that cannot be set up is reported by exception; damage inside a block fails the read.
    bytes begin = to_bytes("-----BEGIN PGP PUBLIC KEY BLOCK-----\n");
    bytes end = to_bytes("-----END PGP PUBLIC KEY BLOCK-----\n");
    {
        // The header line alone, with no blank line, data or end line behind it, so setting up the
        // armor already fails. Skipping is on and does not prevent the exception.
        bytes              cut = begin;
        qel::MemorySource  src(cut);
        pgp_key_sequence_t seq;
        LogCapture         log;
        EXPECT_THROW(process_pgp_keys(src.src(), seq, true), qel::qel_exception);
    }
    {
        // The framing is complete here, but "!" is not a base64 character. The armor is set up and
        // fails once data is read, so this case gives a return value, not an exception.
        bytes              bad = cat({begin, to_bytes("\n!!!!\n"), end});
        qel::MemorySource  src(bad);
        pgp_key_sequence_t seq;
        seq.keys.emplace_back();
        LogCapture         log;
        EXPECT_EQ(process_pgp_keys(src.src(), seq, true), QEL_ERROR_BAD_STATE);
        // The key put into the list beforehand must be gone, so a caller that ignores the result
        // does not work with stale keys.
        EXPECT_TRUE(seq.keys.empty());
    }
    for (bool skip : {false, true}) {
        // A second block that cannot be set up loses the keys of the first: no half-read list.
        bytes              two = cat({armored(simple_key(1), PGP_ARMORED_PUBLIC_KEY), begin});
        qel::MemorySource  src(two);
        pgp_key_sequence_t seq;
        LogCapture         log;
        // The result of the call is dropped on purpose, as the exception's code is what counts.
        // Both modes are expected to throw the same one.
        EXPECT_EQ(qel_test::thrown_code([&] { process_pgp_keys(src.src(), seq, skip); }),
                  QEL_ERROR_BAD_FORMAT);
        EXPECT_TRUE(seq.keys.empty());
    }
}

TEST(TransferableKey, SecretAndPublicMixed)
{
    struct Case {
        const char *name;
        bytes       input;
        bool        warned;
    };
    // Every row holds two primary keys, which allows the common size check below. Secret subkeys
    // under a secret primary key are no mixture; in the first row the public key 3 behind the
    // secret key 1 is.
    std::vector<Case> cases = {
        {"secret then public",
         cat({sec_key(1), uid("s"), sig(PGP_CERT_POSITIVE), sec_key(2, PGP_PKT_SECRET_SUBKEY),
              sig(PGP_SIG_SUBKEY), simple_key(3)}),
         true},
        {"public only", cat({simple_key(1), simple_key(2)}), false},
        {"secret only", cat({sec_key(1), uid("s"), sig(PGP_CERT_POSITIVE), sec_key(2)}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_sequence_t seq;
        LogCapture         log;
        ASSERT_EQ(read_keys(c.input, seq, false), QEL_SUCCESS);
        std::string lines = log.text();
        ASSERT_EQ(seq.keys.size(), 2u);
        // Mixing is only warned about. The read succeeds, and both keys are kept.
        bool warned = lines.find("warning! public keys are mixed together with secret ones!") !=
                      std::string::npos;
        EXPECT_EQ(warned, c.warned) << lines;
    }
}

/* Copies */

TEST(TransferableKey, PublicOnlyCopies)
{
    bytes input = cat({sec_key(1), sig(PGP_SIG_DIRECT), uid("s"), sig(PGP_CERT_POSITIVE),
                       sec_key(2, PGP_PKT_SECRET_SUBKEY), sig(PGP_SIG_SUBKEY)});
    pgp_key_sequence_t seq;
    ASSERT_EQ(read_keys(input, seq, false), QEL_SUCCESS);
    ASSERT_EQ(seq.keys.size(), 1u);
    const pgp_transferable_key_t &src = seq.keys[0];
    ASSERT_EQ(src.key.tag, PGP_PKT_SECRET_KEY);
    // Without secret data in the source, the later checks for empty `sec_data` would pass without
    // proving anything.
    ASSERT_FALSE(src.key.sec_data.empty());

    // The plain copy has to keep the secret part; leaving it out must be asked for with the second
    // argument.
    pgp_transferable_key_t full(src);
    EXPECT_EQ(full.key.tag, PGP_PKT_SECRET_KEY);
    EXPECT_EQ(full.key.sec_data, src.key.sec_data);

    // Only the primary key packet loses its secret part.
    pgp_transferable_key_t pub(src, true);
    EXPECT_EQ(pub.key.tag, PGP_PKT_PUBLIC_KEY);
    EXPECT_TRUE(pub.key.sec_data.empty());
    EXPECT_EQ(pub.key.pub_data, src.key.pub_data);
    EXPECT_EQ(shape(pub), "D1 U[1] S[1]");
    EXPECT_EQ(pub.userids[0].uid, src.userids[0].uid);
    // The subkeys of this copy still carry their secret data. Code that needs a key without secret
    // parts has to convert the subkeys as well, as is done for one of them next.
    EXPECT_EQ(pub.subkeys[0].subkey.tag, PGP_PKT_SECRET_SUBKEY);
    EXPECT_FALSE(pub.subkeys[0].subkey.sec_data.empty());

    pgp_transferable_subkey_t pubsub(src.subkeys[0], true);
    // For a subkey the tag changes to the public subkey tag, not the primary one, and its binding
    // signature is copied with it.
    EXPECT_EQ(pubsub.subkey.tag, PGP_PKT_PUBLIC_SUBKEY);
    EXPECT_TRUE(pubsub.subkey.sec_data.empty());
    EXPECT_EQ(pubsub.signatures.size(), 1u);
    pgp_transferable_subkey_t secsub(src.subkeys[0]);
    EXPECT_EQ(secsub.subkey.tag, PGP_PKT_SECRET_SUBKEY);

    // The public copy writes as a public key packet with the same public part.
    qel::MemoryDest dst;
    // Writes the copy made above, in which the subkey is still secret; the checks that follow look
    // at the first packet only.
    write_key(pub, dst.dst());
    auto pkts = read_packets(dst.to_vector());
    ASSERT_FALSE(pkts.empty());
    EXPECT_EQ(pkts[0].tag, PGP_PKT_PUBLIC_KEY);
    // The body is exactly the source's `pub_data`, with nothing of the secret part behind it. The
    // fingerprint is computed over the public part, so it has to stay byte for byte the same.
    EXPECT_EQ(pkts[0].body, src.key.pub_data);

    pgp_transferable_userid_t uidcopy;
    // Assignment into an existing record, as opposed to the copy constructors used above; the
    // certifications must come along with the user ID.
    uidcopy = src.userids[0];
    EXPECT_EQ(uidcopy.uid, src.userids[0].uid);
    EXPECT_EQ(uidcopy.signatures.size(), 1u);
}
