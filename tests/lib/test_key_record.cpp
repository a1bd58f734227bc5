// The key record: construction from packets and transferable keys, the signature order with its
// groups, user IDs, subkey links, copies, secret-ness and the derived accessors.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/rsa.h"
#include "lib/exception.h"
#include "lib/key.h"
#include "packets/stream-packet.h"
#include "support/framed_packets.h"
#include "support/key_fixtures.h"
#include "support/own_key_suite.h"
#include "support/pgp_packets.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace key_fixtures;
using qel_test::thrown_code;

namespace {

// These tests build a key record from packets or a transferable key, edit it, and read it back
// through its counts, its lookups and its signature order. The suite makes a primary key, a subkey
// and a context once; cert() and direct() sign with that primary key, and the tests gather the
// results into transferable keys. Signatures lie in one order made of groups: the key's own first,
// then those of each user ID in turn. Most expectations follow from that layout, because an edit
// must keep the groups together and the user ID index of each signature right. Changes are made to
// local copies, so the shared keys stay as they were made.
class KeyRecord : public OwnKeySuite {
  protected:
    static void SetUpTestSuite() { make_keys(1700000000, 1600000000); }
    static void TearDownTestSuite() { drop_keys(); }

    // Distinct signatures: certifications of `uid` differing by creation time.
    static pgp::pkt::Signature cert(const pgp_userid_pkt_t &uid, uint32_t created)
    {
        SigSpec spec;
        spec.created = created;
        return sign_cert(*ctx_, *primary_, primary_->pub, uid, spec);
    }
    // Signs the key alone, with no user ID. Added without a user ID index, such a signature joins
    // the key's own group, where uid reads PGP_UID_NONE.
    static pgp::pkt::Signature direct(uint32_t created)
    {
        SigSpec spec;
        spec.created = created;
        return sign_direct(*ctx_, *primary_, primary_->pub, spec);
    }
};

TEST_F(KeyRecord, SignatureOrderFollowsGroupsThroughEveryEdit)
{
    pgp_userid_pkt_t a = make_uid("A <a@qel.test>");
    pgp_userid_pkt_t b = make_uid("B <b@qel.test>");
    auto             D1 = direct(1600000001), D2 = direct(1600000002);
    auto A1 = cert(a, 1600000011), A2 = cert(a, 1600000012), B1 = cert(b, 1600000021);
    auto K = direct(1600000003), F = cert(a, 1600000013), X = cert(a, 1600000014);
    auto N = cert(a, 1600000015);

    pgp_transferable_key_t xfer;
    xfer.key = primary_->pub;
    xfer.signatures = {D1, D2};
    xfer.userids.resize(2);
    xfer.userids[0].uid = a;
    xfer.userids[0].signatures = {A1, A2};
    xfer.userids[1].uid = b;
    xfer.userids[1].signatures = {B1};

    // The constructor takes over the order of the transferable key: its direct signatures, then
    // those of user ID 0, then those of user ID 1.
    qel::Key key(xfer);
    using V = std::vector<pgp::SigID>;
    auto id = [](const pgp::pkt::Signature &s) { return s.get_id(); };
    EXPECT_EQ(order(key), (V{id(D1), id(D2), id(A1), id(A2), id(B1)}));
    EXPECT_EQ(key.keysig_count(), 2u);
    EXPECT_EQ(key.get_keysig(1).sigid, id(D2));
    EXPECT_EQ(key.get_sig(id(D1)).uid, qel::PGP_UID_NONE);
    EXPECT_EQ(key.get_sig(id(A2)).uid, 0u);
    EXPECT_EQ(key.get_sig(id(B1)).uid, 1u);
    // Building a record stores signatures without checking them, so none counts as validated yet.
    EXPECT_FALSE(key.get_sig(id(A1)).validity.validated());

    // With no user ID given, K goes to the end of the key's own group, index 2, and not to the end
    // of the whole order.
    key.add_sig(K);
    EXPECT_EQ(order(key), (V{id(D1), id(D2), id(K), id(A1), id(A2), id(B1)}));
    // The last argument asks for the front of the group: F lands at index 3, just ahead of A1.
    key.add_sig(F, 0, true);
    EXPECT_EQ(order(key), (V{id(D1), id(D2), id(K), id(F), id(A1), id(A2), id(B1)}));
    EXPECT_EQ(uid_order(key, 0), (V{id(F), id(A1), id(A2)}));
    // The end of a group that is not the last one lies inside the order.
    key.add_sig(X, 0);
    EXPECT_EQ(order(key), (V{id(D1), id(D2), id(K), id(F), id(A1), id(A2), id(X), id(B1)}));
    EXPECT_TRUE(key.del_sig(id(X)));
    // The second delete finds nothing and says so by returning false; it does not throw.
    EXPECT_FALSE(key.del_sig(id(X)));

    // The replacement takes over both the place and the user ID of the old signature, so N stands
    // where A1 stood, between F and A2.
    qel::Signature &n = key.replace_sig(id(A1), N);
    EXPECT_EQ(n.uid, 0u);
    EXPECT_EQ(n.sigid, id(N));
    EXPECT_FALSE(key.has_sig(id(A1)));
    EXPECT_EQ(order(key), (V{id(D1), id(D2), id(K), id(F), id(N), id(A2), id(B1)}));
    EXPECT_EQ(uid_order(key, 0), (V{id(F), id(N), id(A2)}));

    // Taken before user ID 0 is deleted, so that the deletion of several signatures at the end
    // still has both user IDs to work on.
    qel::Key copy(key);
    // Deleting a user ID takes its group with it, here F, N and A2. Later user IDs move down by
    // one, so the uid of B1 must change from 1 to 0.
    key.del_uid(0);
    EXPECT_EQ(key.uid_count(), 1u);
    EXPECT_EQ(key.get_uid(0).str, "B <b@qel.test>");
    EXPECT_EQ(order(key), (V{id(D1), id(D2), id(K), id(B1)}));
    EXPECT_FALSE(key.has_sig(id(F)));
    EXPECT_FALSE(key.has_sig(id(A2)));
    EXPECT_EQ(key.get_sig(id(B1)).uid, 0u);
    EXPECT_EQ(uid_order(key, 0), (V{id(B1)}));
    // One key packet, one user ID and four signatures (D1, D2, K and B1).
    EXPECT_EQ(key.rawpkt_count(), 1u + 1u + 4u);

    // Deleting several at once keeps the rest in their groups and order.
    pgp::SigID unknown{};
    unknown[0] = 0x55;
    // Three IDs are passed and two are found: an unknown ID is skipped and not counted.
    EXPECT_EQ(copy.del_sigs({id(D1), id(B1), unknown}), 2u);
    EXPECT_EQ(order(copy), (V{id(D2), id(K), id(F), id(N), id(A2)}));
    EXPECT_EQ(copy.keysig_count(), 2u);
    EXPECT_EQ(uid_order(copy, 0), (V{id(F), id(N), id(A2)}));
    // A user ID that loses its last signature stays, with an empty group.
    EXPECT_EQ(copy.get_uid(1).sig_count(), 0u);
}

// A record just built walks its signatures through its own order index; copies and moves must
// give the records of the key they belong to, also after the original is gone.
TEST_F(KeyRecord, SignatureOrderHoldsThroughCopiesAndMoves)
{
    pgp_userid_pkt_t a = make_uid("A <a@qel.test>");
    auto             D1 = direct(1600000001), A1 = cert(a, 1600000011);
    auto             A2 = cert(a, 1600000012);
    pgp_transferable_key_t xfer;
    xfer.key = primary_->pub;
    // D1 is given twice here and once more among the user ID's signatures, yet it is listed once,
    // in the key's own group where it came first.
    xfer.signatures = {D1, D1};
    xfer.userids.resize(1);
    xfer.userids[0].uid = a;
    xfer.userids[0].signatures = {A1, D1, A2};
    using V = std::vector<pgp::SigID>;
    const V want{D1.get_id(), A1.get_id(), A2.get_id()};

    // Held by pointer so that the source can be destroyed while its copies are still in use.
    auto     built = std::make_unique<qel::Key>(xfer);
    qel::Key copied(*built);
    // Built empty and then assigned, which goes through the assignment operator and not the copy
    // constructor.
    qel::Key assigned;
    assigned = *built;
    // Two sources are needed because moving from one leaves it unfit for the second move.
    qel::Key source(xfer), source2(xfer);
    qel::Key moved(std::move(source));
    qel::Key move_assigned;
    move_assigned = std::move(source2);
    EXPECT_EQ(order(*built), want);
    // From here on, an order index that still pointed into the source's records would dangle in
    // the copies.
    built.reset();
    for (qel::Key *key : {&copied, &assigned, &moved, &move_assigned}) {
        EXPECT_EQ(order(*key), want);
        for (size_t i = 0; i < key->sig_count(); i++) {
            // Addresses are compared, not contents: the place in the order and the ID must lead to
            // one and the same record inside this key.
            EXPECT_EQ(&key->get_sig(i), &key->get_sig(want[i]));
        }
    }
    // Appending after an edit still lists the new signature at its place.
    EXPECT_TRUE(moved.del_sig(A1.get_id()));
    // A1 comes back at the end of its group, behind A2, and not at its old place.
    moved.add_sig(A1, 0);
    EXPECT_EQ(order(moved), (V{D1.get_id(), A2.get_id(), A1.get_id()}));
}

TEST_F(KeyRecord, SameSignatureTwiceIsListedOnce)
{
    pgp_userid_pkt_t a = make_uid("A <a@qel.test>");
    auto             A1 = cert(a, 1600000011), D1 = direct(1600000001);
    pgp_transferable_key_t xfer;
    xfer.key = primary_->pub;
    xfer.signatures = {D1, D1};
    xfer.userids.resize(2);
    xfer.userids[0].uid = a;
    xfer.userids[0].signatures = {A1, A1};
    // The same certification again under another user ID stays with its first one.
    xfer.userids[1].uid = make_uid("B <b@qel.test>");
    xfer.userids[1].signatures = {A1};
    qel::Key key(xfer);
    // Five signatures go in and two records are kept.
    EXPECT_EQ(key.sig_count(), 2u);
    EXPECT_EQ(key.keysig_count(), 1u);
    EXPECT_EQ(key.get_uid(0).sig_count(), 1u);
    EXPECT_EQ(key.get_uid(1).sig_count(), 0u);
    EXPECT_EQ(key.get_sig(A1.get_id()).uid, 0u);

    // Adding a stored one again replaces the record in its place, unvalidated.
    key.get_sig(D1.get_id()).validity.mark_validated();
    // The place asked for, the front of user ID 0, is ignored for a signature already stored: D1
    // stays in the key's own group.
    qel::Signature &again = key.add_sig(D1, 0, true);
    EXPECT_EQ(again.uid, qel::PGP_UID_NONE);
    EXPECT_FALSE(again.validity.validated());
    EXPECT_EQ(key.sig_count(), 2u);
    EXPECT_EQ(key.get_sig(0).sigid, D1.get_id());
    EXPECT_EQ(key.get_uid(0).sig_count(), 1u);
}

TEST_F(KeyRecord, BadIndexesAndUnknownIdsThrow)
{
    // One user ID with one certification and no direct signature, so index 0 is already past the
    // end of the key signatures.
    qel::Key key(make_xfer(*ctx_, *primary_, {"A <a@qel.test>"}, 1600000010));
    pgp::SigID unknown{};
    EXPECT_THROW(key.get_sig(key.sig_count()), std::out_of_range);
    EXPECT_THROW(key.get_keysig(0), std::out_of_range);
    // Lookups by position throw std::out_of_range, while lookups by ID throw the library's own
    // exception with an error code.
    EXPECT_EQ(thrown_code([&] { key.get_sig(unknown); }), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(thrown_code([&] { key.replace_sig(unknown, direct(1600000001)); }),
              QEL_ERROR_BAD_PARAMETERS);
    // A record fresh from construction has no primary user ID chosen, no revocation and, being a
    // primary key itself, no link to a primary. Asking for any of them throws, so callers must
    // test for presence first.
    EXPECT_EQ(thrown_code([&] { key.get_primary_uid(); }), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(thrown_code([&] { key.revocation(); }), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(thrown_code([&] { key.primary_fp(); }), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_THROW(key.get_uid(1), std::out_of_range);
    EXPECT_THROW(key.get_revoker(0), std::out_of_range);
    try {
        key.del_uid(1);
        ADD_FAILURE() << "del_uid past the end";
    } catch (const std::out_of_range &e) {
        // The exception is caught by hand because its text is checked as well as its type.
        EXPECT_STREQ(e.what(), "idx");
    }
    // A signature for a user ID the key does not have is refused before anything changes.
    EXPECT_THROW(key.add_sig(direct(1600000001), 1), std::out_of_range);
    EXPECT_EQ(key.sig_count(), 1u);
}

TEST_F(KeyRecord, PacketsThatAreNoUsableKeyAreRefused)
{
    pgp_key_pkt_t notag(primary_->pub);
    notag.tag = PGP_PKT_SIGNATURE;
    EXPECT_EQ(thrown_code([&] { qel::Key k(notag); }), QEL_ERROR_BAD_PARAMETERS);

    pgp_key_pkt_t nomat(primary_->pub);
    // A packet with a proper key tag but no key material, as when its algorithm values were not
    // read.
    nomat.material.reset();
    EXPECT_EQ(thrown_code([&] { qel::Key k(nomat); }), QEL_ERROR_BAD_PARAMETERS);

    // Unprotected secret values that do not parse.
    pgp_key_pkt_t broken = primary_->sec(*ctx_);
    // With the parsed secret gone, the constructor has to read it again from the raw secret data,
    // which is then cut to three bytes.
    broken.material->clear_secret();
    broken.sec_data.resize(3);
    qel_test::LogCapture log;
    EXPECT_EQ(thrown_code([&] { qel::Key k(broken); }), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(qel_test::contains(log.text(), "failed to setup key fields"));
}

TEST_F(KeyRecord, SecretnessAndProtection)
{
    pgp_key_pkt_t clear = primary_->sec(*ctx_);
    // Clearing the parsed secret first means that the secret() seen below can come from nowhere
    // but the constructor's own parsing.
    clear.material->clear_secret();
    qel::Key unprotected(clear);
    // Unprotected secret values are parsed at construction: unlocked from the start.
    EXPECT_TRUE(unprotected.is_secret());
    EXPECT_TRUE(unprotected.is_primary());
    ASSERT_TRUE(unprotected.material());
    EXPECT_TRUE(unprotected.material()->secret());
    EXPECT_FALSE(unprotected.encrypted());
    EXPECT_TRUE(unprotected.has_secret());
    EXPECT_FALSE(unprotected.is_protected());
    EXPECT_EQ(unprotected.format, qel::KeyFormat::GPG);

    qel::Key prot(primary_->protected_sec(*ctx_, "password"));
    EXPECT_TRUE(prot.is_protected());
    EXPECT_TRUE(prot.encrypted());
    EXPECT_TRUE(prot.has_secret());

    // A GNU extension stub carries no secret to decrypt.
    pgp_key_pkt_t stubpkt = primary_->protected_sec(*ctx_, "password");
    // Turns a normally protected key into a stub by its protection fields alone. The tag still
    // says secret, so is_secret() holds while has_secret() does not.
    stubpkt.sec_protection.s2k.specifier = PGP_S2KS_EXPERIMENTAL;
    stubpkt.sec_protection.s2k.gpg_ext_num = PGP_S2K_GPG_NO_SECRET;
    qel::Key stub(stubpkt);
    EXPECT_TRUE(stub.is_secret());
    EXPECT_FALSE(stub.has_secret());

    // A secret tag over empty secret data.
    pgp_key_pkt_t empty = stub.pkt();
    // The ordinary protection is put back so that the empty secret data is the one reason left for
    // has_secret() to be false.
    empty.sec_protection = prot.pkt().sec_protection;
    empty.sec_data.clear();
    stub.set_pkt(empty);
    EXPECT_FALSE(stub.has_secret());

    qel::Key pub(primary_->pub);
    EXPECT_FALSE(pub.has_secret());
    EXPECT_FALSE(pub.encrypted());
    EXPECT_TRUE(pub.is_public());
    qel_test::LogCapture log;
    // Asking a public key about protection is answered with false and a warning, not an exception.
    EXPECT_FALSE(pub.is_protected());
    EXPECT_TRUE(qel_test::contains(log.text(), "Warning: this is not a secret key"));
}

TEST_F(KeyRecord, PublicOnlyCopyDropsTheSecretAndKeepsTheRest)
{
    pgp_transferable_key_t xfer = make_xfer(*ctx_, *primary_, {"A <a@qel.test>", "B"}, 1600000010);
    xfer.key = primary_->sec(*ctx_);
    qel::Key sec(xfer);
    sec.link_subkey_fp(*std::make_unique<qel::Key>(sub_->pub));
    ASSERT_TRUE(sec.is_secret());

    qel::Key pub(sec, true);
    EXPECT_EQ(pub.pkt().tag, PGP_PKT_PUBLIC_KEY);
    EXPECT_TRUE(pub.pkt().sec_data.empty());
    EXPECT_FALSE(pub.material()->secret());
    pgp_key_pkt_t pubpkt(primary_->pub);
    // The raw packet is rebuilt for the copy. A mere change of tag would leave the secret bytes in
    // it, so the bytes are compared with those of the plain public packet.
    EXPECT_EQ(pub.rawpkt().data(), qel::RawPacket(pubpkt).data());
    EXPECT_EQ(pub.rawpkt().tag(), PGP_PKT_PUBLIC_KEY);
    EXPECT_EQ(pub.fp(), sec.fp());
    EXPECT_EQ(pub.grip(), sec.grip());
    EXPECT_EQ(pub.uid_count(), 2u);
    EXPECT_EQ(pub.sig_count(), 2u);
    EXPECT_EQ(pub.subkey_fps(), sec.subkey_fps());
    // The source keeps its secret.
    EXPECT_TRUE(sec.material()->secret());

    qel::Key full(sec, false);
    // A copy that is not public-only keeps the raw packet byte for byte, secret part included.
    EXPECT_EQ(full.rawpkt().data(), sec.rawpkt().data());
    EXPECT_TRUE(full.material()->secret());

    sec.format = qel::KeyFormat::G10;
    // In the G10 format the record counts as one raw packet. The same key otherwise gives five:
    // the key, two user IDs and two certifications.
    EXPECT_EQ(sec.rawpkt_count(), 1u);
    qel_test::LogCapture log;
    try {
        // The refusal has to come as an exception because a constructor has no other way to report
        // it.
        qel::Key g10pub(sec, true);
        ADD_FAILURE() << "public copy of a G10 key";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "pubonly");
    }
    EXPECT_TRUE(qel_test::contains(log.text(), "attempt to copy public part from g10 key"));
}

TEST_F(KeyRecord, UserIdsMatchByValidityAndPacket)
{
    // Invalid UTF-8 and an embedded zero are kept as they are.
    std::string odd("Bad \xC3\x28 \xFF name", 13);
    odd.push_back('\0');
    odd += "tail";
    qel::Key key(make_xfer(*ctx_, *primary_, {odd, "Good <g@qel.test>"}, 1600000010));
    // The same text as user ID 1 but in an attribute packet, so the two differ by tag and must be
    // told apart.
    key.add_uid(make_uid("Good <g@qel.test>", PGP_PKT_USER_ATTR));
    EXPECT_EQ(key.get_uid(0).str, odd);
    EXPECT_EQ(key.get_uid(2).str, "(photo)");

    // Nothing is valid before validation.
    EXPECT_FALSE(key.has_uid("Good <g@qel.test>"));
    // uid_idx compares packets and ignores validity, so it finds what has_uid just refused. The
    // tag counts too: the attribute packet is found at 2 and not at 1.
    EXPECT_EQ(key.uid_idx(make_uid("Good <g@qel.test>")), 1u);
    EXPECT_EQ(key.uid_idx(make_uid("Good <g@qel.test>", PGP_PKT_USER_ATTR)), 2u);
    EXPECT_EQ(key.uid_idx(make_uid("Good")), qel::PGP_UID_NONE);
    key.get_uid(1).valid = true;
    EXPECT_TRUE(key.has_uid("Good <g@qel.test>"));
    EXPECT_FALSE(key.has_uid("Good <g@qel.test"));
    // Present at index 0, but its valid flag was not set.
    EXPECT_FALSE(key.has_uid(odd));
}

TEST_F(KeyRecord, SubkeyLinksByFingerprint)
{
    qel::Key primary(primary_->pub);
    qel::Key sub(sub_->pub, primary);
    EXPECT_TRUE(sub.has_primary_fp());
    EXPECT_EQ(sub.primary_fp(), primary.fp());
    EXPECT_EQ(sub.primary_fp().keyid(), primary.keyid());
    primary.link_subkey_fp(sub);
    ASSERT_EQ(primary.subkey_count(), 1u);
    EXPECT_EQ(primary.get_subkey_fp(0), sub.fp());

    // Only a primary key takes subkeys, and only subkeys are taken.
    qel::Key other(make_key(*ctx_, false, 1600000000).pub);
    // Two separate refusals: first a primary key offered as a subkey, then a subkey asked to take
    // one. Neither may change the list, which is why the count is checked afterwards.
    EXPECT_EQ(thrown_code([&] { primary.link_subkey_fp(other); }), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(thrown_code([&] { sub.link_subkey_fp(sub); }), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(primary.subkey_count(), 1u);

    pgp_transferable_subkey_t xsub;
    xsub.subkey = make_key(*ctx_, true, 1600000200).pub;
    // direct() signs the primary key and not this subkey. The record still lists the signature,
    // since construction does not verify it.
    xsub.signatures.push_back(direct(1600000300));
    // Given the primary, this constructor links the subkey there by itself: the count goes from 1
    // to 2 without a call to link_subkey_fp.
    qel::Key second(xsub, &primary);
    EXPECT_EQ(second.keysig_count(), 1u);
    EXPECT_EQ(primary.subkey_count(), 2u);

    primary.remove_subkey_fp(sub.fp());
    ASSERT_EQ(primary.subkey_count(), 1u);
    EXPECT_EQ(primary.get_subkey_fp(0), second.fp());
    // Removing a fingerprint that is no longer listed does nothing.
    primary.remove_subkey_fp(sub.fp());
    EXPECT_EQ(primary.subkey_count(), 1u);
    sub.unset_primary_fp();
    EXPECT_FALSE(sub.has_primary_fp());
    EXPECT_EQ(thrown_code([&] { sub.primary_fp(); }), QEL_ERROR_BAD_PARAMETERS);
}

TEST_F(KeyRecord, OldKeysExpireByValidityDays)
{
    // 128 bytes with the top bit of the first one set make exactly the 1024 bits that the packet
    // declares for n.
    std::vector<uint8_t> n(128, 0xA5);
    n[0] = 0xC1;
    struct Case {
        uint16_t days;
        uint32_t expiration;
    };
    // Days become seconds at 86400 a day and stop at the 32-bit maximum. 49710 days give
    // 4294944000, which still fits; 49711 would give 4295030400, above 4294967295, so the result
    // is held at 0xFFFFFFFF. Zero days stay 0.
    for (Case c : {Case{0, 0}, Case{1, 86400}, Case{49710, 4294944000u}, Case{49711, 0xFFFFFFFF},
                   Case{0xFFFF, 0xFFFFFFFF}}) {
        SCOPED_TRACE(c.days);
        // Version, creation, validity days, RSA, n (1024 bits), e.
        qel_test::bytes body = qel_test::cat({{0x03}, qel_test::be32(1000), qel_test::be16(c.days),
                                              {0x01}, qel_test::be16(1024), n,
                                              {0x00, 0x11, 0x01, 0x00, 0x01}});
        pgp_key_pkt_t pkt;
        ASSERT_EQ(qel_test::parse_packet(pkt, qel_test::new_packet(PGP_PKT_PUBLIC_KEY, body)),
                  QEL_SUCCESS);
        qel::Key key(pkt);
        EXPECT_EQ(key.expiration(), c.expiration);
        // The packet has version 3, whose fingerprint is an MD5 sum of 16 bytes.
        EXPECT_EQ(key.fp().size(), 16u);
    }
}

TEST_F(KeyRecord, KeyWithoutGripFormIsMarked)
{
    qel::Key good(primary_->pub);
    EXPECT_TRUE(good.grip_valid());
    EXPECT_NE(good.grip(), pgp::KeyGrip{});

    // An Ed25519 point that is only its prefix byte has no grip form.
    pgp::ec::Key bad;
    bad.curve = PGP_CURVE_ED25519;
    bad.p = pgp::mpi(std::vector<uint8_t>{0x40});
    pgp_key_pkt_t pkt;
    pkt.tag = PGP_PKT_PUBLIC_KEY;
    pkt.version = PGP_V4;
    pkt.creation_time = 1000;
    pkt.alg = PGP_PKA_EDDSA;
    pkt.material = pgp::KeyMaterial::create(PGP_PKA_EDDSA, bad);
    // Must come after the fields are set, because the hashed data is made from them; a packet
    // built by hand has none yet.
    pkt.fill_hashed_data();
    qel_test::LogCapture log;
    qel::Key key(pkt);
    EXPECT_FALSE(key.grip_valid());
    EXPECT_EQ(key.grip(), pgp::KeyGrip{});
    // The flag travels with copies.
    EXPECT_FALSE(qel::Key(key).grip_valid());
    qel::Key assigned;
    assigned = key;
    EXPECT_FALSE(assigned.grip_valid());
}

TEST_F(KeyRecord, RevokerSubpacketNamesTheKey)
{
    qel::Key            revoker(sub_->pub);
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    sig.type = PGP_SIG_DIRECT;
    // The signature is filled in but not signed, which is enough to read the subpacket back. It
    // names the revoker by full fingerprint.
    sig.set_revoker(revoker, true);
    ASSERT_TRUE(sig.has_revoker());
    EXPECT_EQ(sig.revoker(), revoker.fp());
}

TEST_F(KeyRecord, DefaultRecordIsEmpty)
{
    qel::Key key;
    EXPECT_EQ(key.format, qel::KeyFormat::None);
    EXPECT_EQ(key.sig_count(), 0u);
    EXPECT_EQ(key.uid_count(), 0u);
    EXPECT_FALSE(key.validated());
    EXPECT_FALSE(key.valid());
    EXPECT_EQ(key.material(), nullptr);
    // There is no material to ask, so the accessor must cope with the null pointer and report an
    // unknown curve.
    EXPECT_EQ(key.curve(), PGP_CURVE_UNKNOWN);
    EXPECT_FALSE(key.is_primary());
    // An empty record is neither primary nor subkey, so one must not be inferred from the absence
    // of the other.
    EXPECT_FALSE(key.is_subkey());
    EXPECT_FALSE(key.has_secret());
}

} // namespace
