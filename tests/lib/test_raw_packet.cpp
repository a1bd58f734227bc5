// Raw packets: bytes kept as given, and the serialized forms of signatures, key packets and user
// ID packets, written back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/raw_packet.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"
#include "support/framed_packets.h"
#include "../packets/transferable_test_util.h"

using namespace tkey_test;

namespace {

// Copies the held bytes into a plain vector, because the packet's storage has an allocator of its
// own and cannot be compared with bytes directly.
bytes
held(const qel::RawPacket &raw)
{
    return bytes(raw.data().begin(), raw.data().end());
}

// A failed parse is reported but does not stop the test: the packet is returned in whatever state
// parsing left it, and the checks that follow still run.
template <typename T>
T
parsed(const bytes &data)
{
    T pkt;
    EXPECT_EQ(qel_test::parse_packet(pkt, data), QEL_SUCCESS);
    return pkt;
}

} // namespace

// The bytes are neither parsed nor checked against the tag, and writing adds no header, since the
// given bytes are taken to include one. A null pointer gives an empty packet even when the length
// says 4.
TEST(RawPacket, BytesAsGiven)
{
    const uint8_t data[] = {0x99, 0x00, 0x01, 0x04};
    struct Case {
        const char *   name;
        const uint8_t *ptr;
        size_t         len;
        bytes          kept;
    };
    std::vector<Case> cases = {
        {"null pointer with a length", nullptr, 4, {}},
        {"zero length", data, 0, {}},
        {"four bytes", data, 4, bytes(data, data + 4)},
        {"a prefix", data, 2, bytes(data, data + 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::RawPacket raw(c.ptr, c.len, PGP_PKT_PUBLIC_KEY);
        EXPECT_EQ(raw.tag(), PGP_PKT_PUBLIC_KEY);
        EXPECT_EQ(held(raw), c.kept);
        EXPECT_EQ(qel_test::write_packet(raw), c.kept);
    }

    // Copies are deep, and old-format bytes stay old-format.
    qel::RawPacket raw(data, 4, PGP_PKT_RESERVED);
    qel::RawPacket copy = raw;
    EXPECT_EQ(held(copy), bytes(data, data + 4));
    EXPECT_NE(copy.data().data(), raw.data().data());

    qel::RawPacket empty;
    EXPECT_EQ(empty.tag(), PGP_PKT_RESERVED);
    EXPECT_TRUE(qel_test::write_packet(empty).empty());
}

TEST(RawPacket, FromSignature)
{
    // Read from an old-format packet, kept with a new-format header.
    bytes                newform = sig(PGP_CERT_POSITIVE, 0x61000000);
    // Swaps the two-byte new-format header for an old-format one: 0x89 is 0x80 | (2 << 2) | 1,
    // which means tag 2 with a two-byte length. The subtraction of 2 is right only while the body
    // is short enough for a one-byte length in newform.
    bytes                oldform = cat({{0x89}, be16(static_cast<uint32_t>(newform.size() - 2)),
                                        bytes(newform.begin() + 2, newform.end())});
    pgp::pkt::Signature  s = parsed<pgp::pkt::Signature>(oldform);
    qel::RawPacket       raw(s);
    EXPECT_EQ(raw.tag(), PGP_PKT_SIGNATURE);
    ASSERT_FALSE(raw.data().empty());
    EXPECT_EQ(raw.data()[0], 0xC2);
    EXPECT_EQ(held(raw), newform);
    EXPECT_EQ(held(raw), s.write(true));
    EXPECT_EQ(qel_test::write_packet(raw), newform);

    pgp::pkt::Signature bad;
    // A signature of a version that cannot be serialized must throw from the constructor, so no
    // half-built raw packet comes into being.
    bad.version = static_cast<pgp_version_t>(7);
    EXPECT_THROW(qel::RawPacket{bad}, qel::qel_exception);
}

// The expected first byte is 0xC0 | tag, the new-format header: 6 gives 0xC6, 14 gives 0xCE, 5
// gives 0xC5 and 7 gives 0xC7. The old-format case starts with 0x99 and must come out as 0xC6 as
// well.
TEST(RawPacket, FromKeyPacket)
{
    struct Case {
        const char *name;
        bytes       input;
        uint8_t     first;
    };
    const bytes       pub5 = pub_key(5);
    std::vector<Case> cases = {
        {"public key", pub_key(1), 0xC6},
        {"public subkey", pub_key(2, PGP_PKT_PUBLIC_SUBKEY), 0xCE},
        {"secret key", sec_key(3), 0xC5},
        {"secret subkey", sec_key(4, PGP_PKT_SECRET_SUBKEY), 0xC7},
        {"old-format public key",
         cat({{0x99, 0x00, static_cast<uint8_t>(pub5.size() - 2)}, bytes(pub5.begin() + 2, pub5.end())}),
         0xC6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_pkt_t  key = parsed<pgp_key_pkt_t>(c.input);
        qel::RawPacket raw(key);
        EXPECT_EQ(raw.tag(), key.tag);
        ASSERT_FALSE(raw.data().empty());
        EXPECT_EQ(raw.data()[0], c.first);
        // The same bytes as the key packet writes itself.
        qel::MemoryDest direct;
        key.write(direct.dst());
        EXPECT_EQ(qel_test::write_packet(raw), direct.to_vector());
        // Compared as packets rather than bytes, because the old-format input has another header
        // than the raw packet made from it.
        EXPECT_EQ(read_packets(held(raw)), read_packets(c.input));
    }

    // A default-constructed key packet was never filled, and building a raw packet from it throws.
    pgp_key_pkt_t none;
    EXPECT_THROW(qel::RawPacket{none}, qel::qel_exception);
}

TEST(RawPacket, FromUserIdPacket)
{
    // 0xB4 is the old-format header for tag 13 with a one-byte length; the raw packet starts with
    // 0xCD, which is 0xC0 | 13. The length 3 and the text stay the same.
    pgp_userid_pkt_t u = parsed<pgp_userid_pkt_t>(bytes{0xB4, 0x03, 'E', 'v', 'e'});
    qel::RawPacket   raw(u);
    EXPECT_EQ(raw.tag(), PGP_PKT_USER_ID);
    EXPECT_EQ(held(raw), (bytes{0xCD, 0x03, 'E', 'v', 'e'}));

    bytes            attr = uattr(2);
    pgp_userid_pkt_t a = parsed<pgp_userid_pkt_t>(attr);
    qel::RawPacket   araw(a);
    EXPECT_EQ(araw.tag(), PGP_PKT_USER_ATTR);
    EXPECT_EQ(held(araw), attr);

    pgp_userid_pkt_t wrong;
    wrong.tag = PGP_PKT_TRUST;
    // The content is not empty, so the refusal below is due to the tag, which is neither a user ID
    // nor a user attribute.
    wrong.uid = {1};
    try {
        qel::RawPacket bad(wrong);
        ADD_FAILURE() << "no exception";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
    }
}

// write returns no status and does not throw when the 8-byte sink overflows. The caller learns of
// the failure only by asking the sink through werr().
TEST(RawPacket, WriteErrorsStayInTheSink)
{
    bytes          input = pub_key(1);
    qel::RawPacket raw(input.data(), input.size(), PGP_PKT_PUBLIC_KEY);
    uint8_t        small[8] = {};
    qel::MemoryDest dst(small, sizeof(small));
    raw.write(dst.dst());
    EXPECT_NE(dst.werr(), QEL_SUCCESS);
    // Nothing more goes in once the sink has failed.
    raw.write(dst.dst());
    EXPECT_NE(dst.werr(), QEL_SUCCESS);
}

// Only secret-key packets are held in wiping storage (checked for leaks in the key wiping
// tests); public ones stay on the plain heap, and copies and moves keep the choice.
TEST(RawPacket, WipingStorageForAllButPublicPackets)
{
    // The same three bytes go with each tag, so the storage is chosen by the tag and not by the
    // content.
    const uint8_t data[] = {0xC5, 0x01, 0x04};
    struct Case {
        pgp_pkt_type_t tag;
        bool           wiping;
    };
    const Case cases[] = {
        {PGP_PKT_SECRET_KEY, true},    {PGP_PKT_SECRET_SUBKEY, true},
        {PGP_PKT_PUBLIC_KEY, false},   {PGP_PKT_PUBLIC_SUBKEY, false},
        {PGP_PKT_SIGNATURE, false},    {PGP_PKT_USER_ID, false},
        {PGP_PKT_USER_ATTR, false},    {PGP_PKT_TRUST, false},
        // A G10 key's whole key file, secret values and all.
        {PGP_PKT_RESERVED, true},      {PGP_PKT_SE_IP_DATA, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tag));
        qel::RawPacket raw(data, sizeof(data), c.tag);
        EXPECT_EQ(raw.data().get_allocator().wipes(), c.wiping);
        qel::RawPacket copy = raw;
        EXPECT_EQ(copy.data().get_allocator().wipes(), c.wiping);
        // Starts with the opposite kind of storage, so the assignment has to bring the allocator
        // along with the bytes. For a secret key the target begins as a one-byte signature packet
        // on the plain heap and must end up wiping, with all three bytes.
        qel::RawPacket assigned(data, 1, c.wiping ? PGP_PKT_SIGNATURE : PGP_PKT_SECRET_KEY);
        assigned = raw;
        EXPECT_EQ(assigned.data().get_allocator().wipes(), c.wiping);
        EXPECT_EQ(held(assigned), bytes(data, data + sizeof(data)));
        qel::RawPacket moved = std::move(copy);
        EXPECT_EQ(moved.data().get_allocator().wipes(), c.wiping);
    }

    const bytes         secbytes = sec_key(3);
    pgp_key_pkt_t       seckey = parsed<pgp_key_pkt_t>(secbytes);
    pgp_key_pkt_t       pubkey = parsed<pgp_key_pkt_t>(pub_key(1));
    pgp::pkt::Signature s = parsed<pgp::pkt::Signature>(sig(PGP_CERT_POSITIVE, 0x61000000));
    pgp_userid_pkt_t    u = parsed<pgp_userid_pkt_t>(bytes{0xB4, 0x03, 'E', 'v', 'e'});
    // Packets built from parsed objects must get the same storage as those built from bytes: here
    // the tag comes from the object.
    EXPECT_TRUE(qel::RawPacket(seckey).data().get_allocator().wipes());
    EXPECT_FALSE(qel::RawPacket(pubkey).data().get_allocator().wipes());
    EXPECT_FALSE(qel::RawPacket(s).data().get_allocator().wipes());
    EXPECT_FALSE(qel::RawPacket(u).data().get_allocator().wipes());
}
