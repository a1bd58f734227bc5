// Merging a second copy of a key into the stored one: packets and secret material, signatures
// and user IDs, subkey links and validity; secret stubs in both orders; many signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/key.h"
#include "packets/stream-common.h"
#include "packets/stream-transferable.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/own_key_suite.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace key_fixtures;

namespace {

// Makes one set of keys for the whole suite and builds each test's certificates from it. Tests
// share these keys and should treat them as read-only; each works on Key objects of its own.
class KeyMerge : public OwnKeySuite {
  protected:
    static void SetUpTestSuite()
    {
        make_keys(1700000000, 1600000000, 1);
        other_ = others_[0];
    }
    static void TearDownTestSuite() { drop_keys(); }

    // Certifies a user ID on the primary key. The signer decides whether the result is a
    // self-signature or a third-party one, and distinct creation times give otherwise equal
    // certifications distinct IDs.
    static pgp::pkt::Signature cert(const KeyPair &signer, const std::string &uid, uint32_t created)
    {
        SigSpec spec;
        spec.created = created;
        return sign_cert(*ctx_, signer, primary_->pub, make_uid(uid), spec);
    }

    // Every signature is in the map, in its group, with a user-ID index that names the group.
    static void expect_consistent(const qel::Key &key)
    {
        // Collected group by group, signatures on the key itself first and then those of each user
        // ID in turn. Comparing this with the overall order catches a signature that is missing,
        // doubled or filed under the wrong group.
        std::vector<pgp::SigID> expected;
        for (size_t i = 0; i < key.keysig_count(); i++) {
            expected.push_back(key.get_keysig(i).sigid);
            EXPECT_EQ(key.get_keysig(i).uid, qel::PGP_UID_NONE);
        }
        for (size_t u = 0; u < key.uid_count(); u++) {
            for (const auto &id : uid_order(key, u)) {
                expected.push_back(id);
                EXPECT_EQ(key.get_sig(id).uid, u);
            }
        }
        EXPECT_EQ(order(key), expected);
    }

    // Points at a key of the shared set and is not owned here, so it must not be used after
    // drop_keys.
    inline static KeyPair *other_ = nullptr;
};

using V = std::vector<pgp::SigID>;

// Merges a copy that overlaps the stored key in each group and checks the resulting order, the
// user-ID indexes, the validation state and that a second merge changes nothing.
TEST_F(KeyMerge, SignaturesAndUserIdsAreAddedInTheirGroups)
{
    auto A1 = cert(*primary_, "A", 1600000011), A2 = cert(*primary_, "A", 1600000012);
    auto B1 = cert(*primary_, "B", 1600000021);
    auto T3 = cert(*other_, "A", 1600000013); // a third-party certification arriving later
    auto C1 = cert(*primary_, "C", 1600000031);
    SigSpec dspec;
    dspec.created = 1600000001;
    auto D1 = sign_direct(*ctx_, *primary_, primary_->pub, dspec);
    dspec.created = 1600000002;
    auto D2 = sign_direct(*ctx_, *primary_, primary_->pub, dspec);

    pgp_transferable_key_t stored;
    stored.key = primary_->pub;
    stored.signatures = {D1};
    stored.userids.resize(2);
    stored.userids[0].uid = make_uid("A");
    stored.userids[0].signatures = {A1, A2};
    stored.userids[1].uid = make_uid("B");
    stored.userids[1].signatures = {B1};
    qel::Key key(stored);
    // Marks all the stored signatures first, so that after the merge the flag tells the known ones
    // from the arrivals.
    for (size_t i = 0; i < key.sig_count(); i++) {
        key.get_sig(i).validity.mark_validated();
    }

    // The copy lists user IDs in another order, repeats some signatures and brings new ones,
    // and has a user attribute with the bytes of user ID "A".
    pgp_transferable_key_t incoming;
    incoming.key = primary_->pub;
    incoming.signatures = {D2, D1};
    incoming.userids.resize(4);
    incoming.userids[0].uid = make_uid("B");
    incoming.userids[0].signatures = {B1};
    incoming.userids[1].uid = make_uid("C");
    incoming.userids[1].signatures = {C1};
    incoming.userids[2].uid = make_uid("A");
    incoming.userids[2].signatures = {T3, A2};
    incoming.userids[3].uid = make_uid("A", PGP_PKT_USER_ATTR);
    qel::Key copy(incoming);

    ASSERT_TRUE(key.merge(copy));
    auto id = [](const pgp::pkt::Signature &s) { return s.get_id(); };
    // Known signatures keep their places and new ones go to the end of their own group. D2
    // therefore follows D1 although the copy lists it first, and T3 comes after A2 but before B1.
    EXPECT_EQ(order(key), (V{id(D1), id(D2), id(A1), id(A2), id(T3), id(B1), id(C1)}));
    ASSERT_EQ(key.uid_count(), 4u);
    EXPECT_EQ(key.get_uid(2).str, "C");
    // The attribute has the same bytes as user ID "A" but another packet tag, so it must become an
    // entry of its own and not be folded into index 0.
    EXPECT_EQ(key.get_uid(3).pkt.tag, PGP_PKT_USER_ATTR);
    EXPECT_EQ(key.get_uid(3).sig_count(), 0u);
    EXPECT_EQ(uid_order(key, 0), (V{id(A1), id(A2), id(T3)}));
    // In the copy "C" was at index 1. Its signature has to be renumbered to the position that "C"
    // takes in the stored key.
    EXPECT_EQ(key.get_sig(id(C1)).uid, 2u);
    expect_consistent(key);
    // What was known stays validated; what arrived is not.
    EXPECT_TRUE(key.get_sig(id(A2)).validity.validated());
    EXPECT_FALSE(key.get_sig(id(T3)).validity.validated());
    EXPECT_FALSE(key.get_sig(id(D2)).validity.validated());
    // The other copy is unchanged.
    EXPECT_EQ(copy.sig_count(), 6u);
    EXPECT_EQ(copy.uid_count(), 4u);

    // Merging the same again adds nothing.
    ASSERT_TRUE(key.merge(copy));
    EXPECT_EQ(key.sig_count(), 7u);
    EXPECT_EQ(key.uid_count(), 4u);
}

// Merges in both directions: the stored packet must end up as the secret one each time, while the
// certification and user ID of the public copy are kept.
TEST_F(KeyMerge, SecretCopyWinsOverPublicOne)
{
    qel::Key pub(make_xfer(*ctx_, *primary_, {"A"}, 1600000010));
    qel::Key sec(primary_->sec(*ctx_));

    qel::Key stored_pub(pub);
    ASSERT_TRUE(stored_pub.merge(sec));
    EXPECT_TRUE(stored_pub.is_secret());
    EXPECT_TRUE(stored_pub.has_secret());
    // The public packet is replaced by the secret copy's packet, byte for byte, not merely flagged
    // as secret.
    EXPECT_EQ(stored_pub.rawpkt().data(), sec.rawpkt().data());
    EXPECT_EQ(stored_pub.rawpkt().tag(), PGP_PKT_SECRET_KEY);
    EXPECT_EQ(stored_pub.sig_count(), 1u);

    qel::Key stored_sec(sec);
    ASSERT_TRUE(stored_sec.merge(pub));
    EXPECT_TRUE(stored_sec.is_secret());
    EXPECT_EQ(stored_sec.rawpkt().data(), sec.rawpkt().data());
    EXPECT_EQ(stored_sec.sig_count(), 1u);
    EXPECT_EQ(stored_sec.uid_count(), 1u);
}

TEST_F(KeyMerge, UnlockedCopyUnlocksTheStoredKey)
{
    qel::Key locked(primary_->protected_sec(*ctx_, "password"));
    ASSERT_TRUE(locked.encrypted());
    qel::Key unlocked(primary_->protected_sec(*ctx_, "password"));
    // Puts clear secret values in place of the locked ones while the raw packet remains the
    // protected one, which is the state of a key after unlocking.
    unlocked.pkt().material = primary_->secret->clone();
    ASSERT_FALSE(unlocked.encrypted());

    qel::Key a(locked);
    ASSERT_TRUE(a.merge(unlocked));
    EXPECT_FALSE(a.encrypted());
    EXPECT_TRUE(a.material()->secret());
    // The stored form stays protected.
    EXPECT_EQ(a.rawpkt().data(), locked.rawpkt().data());

    qel::Key b(unlocked);
    // The other direction: a locked copy must not lock a key that is already open.
    ASSERT_TRUE(b.merge(locked));
    EXPECT_FALSE(b.encrypted());
}

// gpg --export-secret-subkeys writes the primary key as a stub without secret: whichever copy is
// stored first, the merged key holds the full secret and every signature.
TEST_F(KeyMerge, FullSecretSurvivesAStubInEitherOrder)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome home;
    home.passphrase = "password";
    // The primary may only certify. The signing subkey added next makes this an export with
    // exactly one subkey, and the second user ID accounts for the count of two checked later.
    std::string fpr = home.gen_key("Stub Test <stub@qel.test>", "ed25519", "cert", "never");
    ASSERT_FALSE(fpr.empty());
    home.gpg_ok({"--quick-add-key", fpr, "ed25519", "sign", "never"});
    home.gpg_ok({"--quick-add-uid", fpr, "Second <second@qel.test>"});

    pgp_transferable_key_t full_x = qel_test::read_tkey(home.gpg_ok({"--export-secret-keys", fpr}));
    pgp_transferable_key_t stub_x =
      qel_test::read_tkey(home.gpg_ok({"--export-secret-subkeys", fpr}));
    ASSERT_EQ(full_x.subkeys.size(), 1u);
    ASSERT_EQ(stub_x.subkeys.size(), 1u);
    // Confirms that gpg really wrote the primary as a stub, which it marks with its private S2K
    // specifier. Without this check the test could pass on two full copies.
    ASSERT_EQ(stub_x.key.sec_protection.s2k.specifier, PGP_S2KS_EXPERIMENTAL);

    // The stub also carries a certification the full copy lacks.
    pgp_transferable_key_t stub_more = stub_x;
    // Gives the stub something of its own, so the merge cannot pass by simply keeping the full
    // copy. It is also the extra one in the signature count below.
    stub_more.userids[0].signatures.push_back(
      sign_cert(*ctx_, *other_, stub_x.key, stub_x.userids[0].uid, [] {
          SigSpec spec;
          spec.created = 1600000000;
          return spec;
      }()));

    qel::Key full(full_x);
    qel::Key stub(stub_more);
    ASSERT_TRUE(full.has_secret());
    ASSERT_FALSE(stub.has_secret());

    for (bool stub_first : {true, false}) {
        SCOPED_TRACE(stub_first ? "stub stored first" : "full stored first");
        qel::Key merged(stub_first ? stub : full);
        ASSERT_TRUE(merged.merge(stub_first ? full : stub));
        EXPECT_TRUE(merged.has_secret());
        // In either order the packet must be the full one, even when the stub was stored first.
        EXPECT_EQ(merged.rawpkt().data(), full.rawpkt().data());
        EXPECT_EQ(merged.pkt().sec_protection.s2k.specifier, PGP_S2KS_ITERATED_AND_SALTED);
        EXPECT_EQ(merged.sig_count(), full.sig_count() + 1);
        EXPECT_EQ(merged.uid_count(), 2u);
        expect_consistent(merged);
    }

    // The same for the subkey: a public copy never replaces a secret one, a full secret
    // replaces a stub.
    qel::Key fullsub(full_x.subkeys[0], nullptr);
    // The flag makes the transferable copy public, without its secret part.
    qel::Key pubsub(pgp_transferable_subkey_t(full_x.subkeys[0], true), nullptr);
    pgp_transferable_subkey_t stubsub_x = full_x.subkeys[0];
    // Turns the full subkey into a stub by hand, because the exported stub copy has its subkey
    // with the secret still in it.
    stubsub_x.subkey.sec_protection.s2k.specifier = PGP_S2KS_EXPERIMENTAL;
    stubsub_x.subkey.sec_protection.s2k.gpg_ext_num = PGP_S2K_GPG_NO_SECRET;
    stubsub_x.subkey.sec_data.clear();
    stubsub_x.subkey.sec_data.push_back(0);
    qel::Key stubsub(stubsub_x, nullptr);
    ASSERT_FALSE(stubsub.has_secret());
    qel::Key primary(full_x);
    // Runs all nine pairs, including a copy merged with its own kind. The result has a secret
    // exactly when at least one side is the full subkey.
    for (const qel::Key *first : {&stubsub, &pubsub, &fullsub}) {
        for (const qel::Key *second : {&stubsub, &pubsub, &fullsub}) {
            qel::Key merged(*first);
            ASSERT_TRUE(merged.merge(*second, &primary));
            EXPECT_EQ(merged.has_secret(), first == &fullsub || second == &fullsub);
            EXPECT_EQ(merged.primary_fp(), primary.fp());
        }
    }
    // Nine merges linked the same fingerprint, and the list must still hold it once.
    EXPECT_EQ(primary.subkey_count(), 1u);
}

// Bindings and revocations are signatures on the key itself, so they share one group. Passing the
// primary to merge also links the two keys in both directions.
TEST_F(KeyMerge, SubkeyGetsBindingsAndLink)
{
    SigSpec spec;
    spec.created = 1600000200;
    auto b1 = sign_binding(*ctx_, *primary_, primary_->pub, *sub_, spec, false);
    spec.created = 1600000300;
    auto b2 = sign_binding(*ctx_, *primary_, primary_->pub, *sub_, spec, false);
    spec.created = 1600000400;
    auto r1 = sign_binding(*ctx_, *primary_, primary_->pub, *sub_, spec, false, PGP_SIG_REV_SUBKEY);

    pgp_transferable_subkey_t xs;
    xs.subkey = sub_->pub;
    xs.signatures = {b1};
    qel::Key stored(xs, nullptr);
    xs.signatures = {r1, b2, b1};
    qel::Key copy(xs, nullptr);

    qel::Key primary(primary_->pub);
    ASSERT_TRUE(stored.merge(copy, &primary));
    // The stored b1 stays first and the others follow in the order of the copy. Nothing is sorted
    // by time: r1 (1600000400) comes before b2 (1600000300).
    EXPECT_EQ(order(stored), (V{b1.get_id(), r1.get_id(), b2.get_id()}));
    EXPECT_EQ(stored.keysig_count(), 3u);
    EXPECT_TRUE(stored.has_primary_fp());
    ASSERT_EQ(primary.subkey_count(), 1u);
    EXPECT_EQ(primary.get_subkey_fp(0), stored.fp());

    // Without a primary nothing is linked.
    qel::Key lone(copy);
    ASSERT_TRUE(lone.merge(copy, nullptr));
    EXPECT_FALSE(lone.has_primary_fp());
}

TEST_F(KeyMerge, SubkeyListsAndValidityCombine)
{
    qel::Key sub1(sub_->pub);
    qel::Key sub2(make_key(*ctx_, true, 1600000500).pub);
    qel::Key a(primary_->pub), b(primary_->pub);
    a.link_subkey_fp(sub1);
    b.link_subkey_fp(sub2);
    // Links sub1 second, the reverse of what a plain copy of the list would need. The merge must
    // keep sub1 at index 0, append sub2 and not repeat sub1.
    b.link_subkey_fp(sub1);
    ASSERT_TRUE(a.merge(b));
    ASSERT_EQ(a.subkey_count(), 2u);
    EXPECT_EQ(a.get_subkey_fp(0), sub1.fp());
    EXPECT_EQ(a.get_subkey_fp(1), sub2.fp());

    // Validated only when both copies were validated and valid.
    qel::Key valid(primary_->pub);
    valid.mark_valid();
    qel::Key fresh(primary_->pub);
    qel::Key x(fresh);
    ASSERT_TRUE(x.merge(valid));
    // A stored key that was never validated does not take over the result of the other copy.
    EXPECT_FALSE(x.validated());
    EXPECT_FALSE(x.valid());
    qel::Key y(valid);
    ASSERT_TRUE(y.merge(valid));
    EXPECT_TRUE(y.validated());
    EXPECT_TRUE(y.valid());
    qel::Key z(valid);
    ASSERT_TRUE(z.merge(fresh));
    // Even a valid stored key loses its state when the other copy was not validated, since that
    // copy may bring content nobody has checked.
    EXPECT_FALSE(z.validated());
}

// Ten thousand certifications on one user ID: built and merged without positional inserts; the
// order comes out as if each had been added at the end of its group.
TEST_F(KeyMerge, TenThousandSignaturesOnOneUserId)
{
    const size_t           count = 10000;
    pgp_transferable_key_t all;
    all.key = primary_->pub;
    all.userids.resize(2);
    all.userids[0].uid = make_uid("Many <many@qel.test>");
    all.userids[1].uid = make_uid("Last <last@qel.test>");
    // One signature behind the large group. New certifications for the first user ID must be
    // placed in front of it in the overall order, not at the very end.
    all.userids[1].signatures.push_back(cert(*primary_, "Last <last@qel.test>", 1600000000));
    std::vector<pgp::SigID> ids;
    for (size_t i = 0; i < count; i++) {
        SigSpec spec;
        // One second apart, so each certification has its own ID.
        spec.created = 1600000000 + static_cast<uint32_t>(i);
        all.userids[0].signatures.push_back(
          sign_cert(*ctx_, *primary_, primary_->pub, all.userids[0].uid, spec));
        ids.push_back(all.userids[0].signatures.back().get_id());
    }
    // The stored copy has every other one, the incoming copy all of them in reverse.
    pgp_transferable_key_t half = all;
    half.userids[0].signatures.clear();
    // Takes i = 0, 2, ... 9998, which is 5000 certifications. With the one on the second user ID
    // the stored key starts at 5001.
    for (size_t i = 0; i < count; i += 2) {
        half.userids[0].signatures.push_back(all.userids[0].signatures[i]);
    }
    pgp_transferable_key_t reversed = all;
    std::reverse(reversed.userids[0].signatures.begin(), reversed.userids[0].signatures.end());

    qel::Key key(half);
    ASSERT_EQ(key.sig_count(), count / 2 + 1);
    qel::Key incoming(reversed);
    ASSERT_EQ(incoming.sig_count(), count + 1);
    ASSERT_TRUE(key.merge(incoming));
    ASSERT_EQ(key.sig_count(), count + 1);

    std::vector<pgp::SigID> expected;
    for (size_t i = 0; i < count; i += 2) {
        expected.push_back(ids[i]);
    }
    // The odd ones arrive in the order of the incoming copy, 9999 down to 1, after all the stored
    // even ones. Testing before the decrement ends the loop at zero without the unsigned index
    // wrapping into another round.
    for (size_t i = count; i-- > 0;) {
        if (i % 2) {
            expected.push_back(ids[i]);
        }
    }
    EXPECT_EQ(uid_order(key, 0), expected);
    expected.push_back(all.userids[1].signatures[0].get_id());
    EXPECT_EQ(order(key), expected);
    // Indexes start at 0, so position 10000 is the last of 10001 signatures and must now belong to
    // the second user ID.
    EXPECT_EQ(key.get_sig(count).uid, 1u);
    // One key packet, two user IDs, 10000 certifications and the one on the second user ID: 10004
    // raw packets.
    EXPECT_EQ(key.rawpkt_count(), 1 + 2 + count + 1);
}

} // namespace
