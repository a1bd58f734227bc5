// The key store on its own: construction, adding and merging, subkeys stored before their
// primary, signer lookup, key and lone-signature imports with their status, designated
// revocations, removal and search. Real keys come from gpg (made once for the file), masses of
// keys from made-up packets.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "support/gnupg_fixtures_k3.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures_k3.h"

using k3_fixtures::bytes;

namespace {

constexpr uint64_t T0 = 1600000000;

pgp::Fingerprint
fp_of(const std::string &hex)
{
    return pgp::Fingerprint(qel_test::unhex(hex));
}

// A transferable key as the store's loaders will hand it over: the primary, then its subkeys.
// Answers the stored primary.
qel::Key *
add_tkey(qel::KeyStore &store, const pgp_transferable_key_t &tkey)
{
    qel::Key  primary(tkey);
    qel::Key *stored = store.add_key(primary);
    for (const auto &sub : tkey.subkeys) {
        qel::Key subkey(sub, &primary);
        EXPECT_NE(store.add_key(subkey), nullptr);
    }
    return stored;
}

class KeyStoreTest : public testing::Test {
  protected:
    static std::unique_ptr<qel_test::GnupgHome> home_;
    // Alice: certify and sign, with an encryption subkey. Bob certifies her later (alice2).
    // Carol names Dave as designated revoker; dave_revokes_carol is his lone revocation of her.
    static std::string alice_, alice_sub_, bob_, carol_, dave_;
    static bytes       alice_pub_, alice2_pub_, alice_rev_, bob_pub_, carol_pub_, dave_pub_;
    static bytes       desig_cert_;

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = std::make_unique<qel_test::GnupgHome>();
        auto &h = *home_;
        alice_ = k3_gpg::gen_ed25519(h, T0, "Alice", "alice@example.com");
        k3_gpg::at(h, T0 + 10, {"--quick-add-key", alice_, "cv25519", "encr", "never"});
        alice_sub_ = h.fingerprints(alice_).at(1);
        bob_ = k3_gpg::gen_ed25519(h, T0 + 20, "Bob", "bob@example.com");
        dave_ = k3_gpg::gen_ed25519(h, T0 + 30, "Dave", "dave@example.com");
        carol_ = k3_gpg::gen_ed25519(h, T0 + 40, "Carol", "carol@example.com", dave_);
        alice_pub_ = k3_gpg::export_pub(h, alice_);
        alice_rev_ = k3_gpg::revocs_cert(h, alice_);
        bob_pub_ = k3_gpg::export_pub(h, bob_);
        dave_pub_ = k3_gpg::export_pub(h, dave_);
        carol_pub_ = k3_gpg::export_pub(h, carol_);
        desig_cert_ = k3_gpg::desig_revoke(h, T0 + 50, dave_, carol_);
        k3_gpg::at(h, T0 + 60, {"-u", bob_, "--quick-sign-key", alice_});
        alice2_pub_ = k3_gpg::export_pub(h, alice_);
    }

    static void
    TearDownTestSuite()
    {
        home_.reset();
    }

    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg is not available";
        }
        ctx_.set_time(T0 + 1000);
    }

    static pgp_transferable_key_t
    tkey(const bytes &data)
    {
        auto keys = k3_fixtures::read_tkeys(data);
        EXPECT_EQ(keys.size(), 1u);
        return keys.at(0);
    }

    // The one key revocation of gpg's designated revocation output.
    static pgp::pkt::Signature
    desig_revocation()
    {
        auto t = tkey(desig_cert_);
        for (const auto &sig : t.signatures) {
            if (sig.type == PGP_SIG_REV_KEY) {
                return sig;
            }
        }
        ADD_FAILURE() << "no key revocation in gpg's designated revocation";
        return {};
    }

    qel::SecurityContext ctx_;
};

std::unique_ptr<qel_test::GnupgHome> KeyStoreTest::home_;
std::string KeyStoreTest::alice_, KeyStoreTest::alice_sub_, KeyStoreTest::bob_,
  KeyStoreTest::carol_, KeyStoreTest::dave_;
bytes KeyStoreTest::alice_pub_, KeyStoreTest::alice2_pub_, KeyStoreTest::alice_rev_,
  KeyStoreTest::bob_pub_, KeyStoreTest::carol_pub_, KeyStoreTest::dave_pub_,
  KeyStoreTest::desig_cert_;

} // namespace

TEST(KeyStoreBasics, ConstructionAndStatusNames)
{
    qel::SecurityContext ctx;
    try {
        qel::KeyStore bad("x", ctx, qel::KeyFormat::None);
        FAIL() << "a store without format was made";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "format");
    }
    qel::KeyStore store("pubring.gpg", ctx, qel::KeyFormat::GPG);
    EXPECT_EQ(store.key_count(), 0u);
    EXPECT_EQ(store.path, "pubring.gpg");
    EXPECT_FALSE(store.disable_validation);

    struct {
        int         id;
        const char *key_name;
        const char *sig_name;
    } names[] = {{0, "unknown", "unknown"},
                 {1, "unchanged", "unknown key"},
                 {2, "updated", "unchanged"},
                 {3, "new", "new"}};
    for (const auto &n : names) {
        EXPECT_STREQ(id_str_pair::lookup(qel::key_import_status_map, n.id), n.key_name);
        EXPECT_STREQ(id_str_pair::lookup(qel::sig_import_status_map, n.id), n.sig_name);
    }
    EXPECT_STREQ(id_str_pair::lookup(qel::key_import_status_map, 4, "none"), "none");
}

// Callers keep key pointers across imports: growing the store must not move its keys.
TEST(KeyStoreBasics, KeyAddressesStayStableWhileTheStoreGrows)
{
    qel::SecurityContext ctx;
    qel::KeyStore        store("", ctx);
    std::vector<qel::Key *> held;
    std::vector<pgp::Fingerprint> fps;
    for (uint32_t i = 0; i < 2000; i++) {
        qel::Key key = k3_fixtures::key_from_packet(
          k3_fixtures::eddsa_key_packet(i, 1500000000 + i, false));
        qel::Key *stored = store.add_key(key);
        ASSERT_NE(stored, nullptr);
        if (i % 100 == 0) {
            held.push_back(stored);
            fps.push_back(key.fp());
        }
    }
    // Removing other keys must not move the held ones either.
    for (uint32_t i = 1; i < 2000; i += 2) {
        qel::Key key = k3_fixtures::key_from_packet(
          k3_fixtures::eddsa_key_packet(i, 1500000000 + i, false));
        ASSERT_TRUE(store.remove_key(key));
    }
    EXPECT_EQ(store.key_count(), 1000u);
    for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(store.get_key(fps[i]), held[i]);
        EXPECT_EQ(held[i]->fp(), fps[i]);
    }
}

// A key without grip (its material has no grip form) is filed nowhere: a search for the all-zero
// grip finds nothing, while a real grip is still found.
TEST(KeyStoreBasics, KeyWithoutGripIsNeverFoundUnderTheZeroGrip)
{
    qel::SecurityContext ctx;
    qel::KeyStore        store("", ctx);
    qel::Key             gripless =
      k3_fixtures::key_from_packet(k3_fixtures::eddsa_key_packet(1, 1500000000, false, 0));
    ASSERT_FALSE(gripless.grip_valid());
    qel::Key normal = k3_fixtures::key_from_packet(k3_fixtures::eddsa_key_packet(2, 1500000000, false));
    ASSERT_TRUE(normal.grip_valid());
    ASSERT_NE(store.add_key(gripless), nullptr);
    qel::Key *stored = store.add_key(normal);
    ASSERT_NE(stored, nullptr);

    pgp::KeyGrip zero{};
    EXPECT_EQ(store.search(qel::KeyGripSearch(zero)), nullptr);
    EXPECT_EQ(store.search(qel::KeyGripSearch(normal.grip())), stored);
    EXPECT_EQ(store.search(qel::KeyGripSearch(normal.grip()), stored), nullptr);
}

TEST(KeyStoreBasics, SearchWithAfterKey)
{
    qel::SecurityContext ctx;
    qel::KeyStore        store("", ctx);
    std::vector<qel::Key *> stored;
    for (uint32_t i = 0; i < 4; i++) {
        qel::Key key = k3_fixtures::key_from_packet(k3_fixtures::eddsa_key_packet(i, 1500000000, i % 2));
        stored.push_back(store.add_key(key));
        ASSERT_NE(stored.back(), nullptr);
    }
    // The hidden-recipient key ID matches every key: passing the previous answer walks the store
    // in order.
    qel::KeyIDSearch        any(pgp::KeyID{});
    std::vector<qel::Key *> walked;
    for (qel::Key *k = store.search(any); k; k = store.search(any, k)) {
        walked.push_back(k);
    }
    EXPECT_EQ(walked, stored);

    qel::KeyIDSearch byid(stored[2]->keyid());
    EXPECT_EQ(store.search(byid), stored[2]);
    EXPECT_EQ(store.search(byid, stored[2]), nullptr);
    EXPECT_EQ(store.search(byid, stored[0]), stored[2]);
    EXPECT_EQ(store.search(byid, stored[3]), nullptr);

    qel::KeyFingerprintSearch byfp(stored[1]->fp());
    EXPECT_EQ(store.search(byfp), stored[1]);
    EXPECT_EQ(store.search(byfp, stored[1]), nullptr);
    EXPECT_EQ(store.search(byfp, stored[0]), nullptr);

    // An after key that is only a copy of a stored one is not the store's.
    qel::Key copy(*stored[0]);
    EXPECT_EQ(store.search(byid, &copy), nullptr);
}

TEST_F(KeyStoreTest, SubkeyStoredBeforeItsPrimaryIsLinkedWhenThePrimaryArrives)
{
    // The binding names the primary by issuer fingerprint, or (with the fingerprint removed) by
    // key ID alone.
    for (bool by_fp : {true, false}) {
        SCOPED_TRACE(by_fp ? "by fingerprint" : "by key ID");
        qel::KeyStore store("", ctx_);
        auto          t = tkey(alice_pub_);
        ASSERT_EQ(t.subkeys.size(), 1u);
        if (!by_fp) {
            auto &binding = t.subkeys[0].signatures.at(0);
            binding.remove_subpkt(binding.find_subpkt(pgp::pkt::sigsub::Type::IssuerFingerprint));
            binding.fill_hashed_data();
            ASSERT_FALSE(binding.has_keyfp());
            ASSERT_TRUE(binding.has_keyid());
        }
        qel::Key  lone(t.subkeys[0], nullptr);
        qel::Key *sub = store.add_key(lone);
        ASSERT_NE(sub, nullptr);
        EXPECT_FALSE(sub->has_primary_fp());
        EXPECT_EQ(store.primary_key(*sub), nullptr);

        qel::Key *primary = store.add_key(qel::Key(t));
        ASSERT_NE(primary, nullptr);
        ASSERT_TRUE(sub->has_primary_fp());
        EXPECT_EQ(sub->primary_fp(), primary->fp());
        ASSERT_EQ(primary->subkey_count(), 1u);
        EXPECT_EQ(store.get_subkey(*primary, 0), sub);
        EXPECT_EQ(store.get_subkey(*primary, 1), nullptr);
        EXPECT_EQ(store.primary_key(*sub), primary);
        EXPECT_TRUE(primary->valid());
        // The intact binding validates once the primary is there; the altered one cannot.
        EXPECT_EQ(sub->valid(), by_fp);
    }
}

TEST_F(KeyStoreTest, RemovingKeysAndSubkeys)
{
    qel::KeyStore store("", ctx_);
    qel::Key *    primary = add_tkey(store, tkey(alice_pub_));
    ASSERT_NE(primary, nullptr);
    qel::Key *sub = store.get_key(fp_of(alice_sub_));
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(store.key_count(), 2u);

    // Without the subkey flag the subkey stays, unlinked; the primary coming back links it again.
    qel::Key primary_copy(*primary);
    ASSERT_TRUE(store.remove_key(*primary));
    EXPECT_EQ(store.key_count(), 1u);
    EXPECT_EQ(store.get_key(fp_of(alice_)), nullptr);
    EXPECT_FALSE(sub->has_primary_fp());
    EXPECT_FALSE(store.remove_key(primary_copy));

    primary = store.add_key(primary_copy);
    ASSERT_NE(primary, nullptr);
    EXPECT_TRUE(sub->has_primary_fp());
    EXPECT_EQ(store.primary_key(*sub), primary);

    // Removing the subkey takes it off its primary's list.
    qel::Key sub_copy(*sub);
    ASSERT_TRUE(store.remove_key(*sub));
    EXPECT_EQ(primary->subkey_count(), 0u);
    ASSERT_NE(store.add_key(sub_copy), nullptr);
    EXPECT_EQ(primary->subkey_count(), 1u);

    // With the flag both go.
    ASSERT_TRUE(store.remove_key(*primary, true));
    EXPECT_EQ(store.key_count(), 0u);
}

TEST_F(KeyStoreTest, SignerLookup)
{
    qel::KeyStore store("", ctx_);
    qel::Key *    alice = add_tkey(store, tkey(alice_pub_));
    qel::Key *    bob = add_tkey(store, tkey(bob_pub_));
    ASSERT_TRUE(alice && bob);

    auto certified = tkey(alice2_pub_);
    const pgp::pkt::Signature *bobs = nullptr;
    for (const auto &sig : certified.userids.at(0).signatures) {
        if (sig.keyid() == bob->keyid()) {
            bobs = &sig;
        }
    }
    ASSERT_NE(bobs, nullptr);
    EXPECT_EQ(store.get_signer(*bobs), bob);
    // By key ID alone.
    pgp::pkt::Signature idonly = *bobs;
    idonly.remove_subpkt(idonly.find_subpkt(pgp::pkt::sigsub::Type::IssuerFingerprint));
    ASSERT_FALSE(idonly.has_keyfp());
    EXPECT_EQ(store.get_signer(idonly), bob);
    // The all-zero key ID stands for nobody, not for the first key of the store.
    pgp::pkt::Signature zero = idonly;
    zero.set_keyid(pgp::KeyID{});
    EXPECT_EQ(store.get_signer(zero), nullptr);

    // A signer the store lacks comes from the provider.
    qel::KeyStore other("", ctx_);
    EXPECT_EQ(other.get_signer(*bobs), nullptr);
    qel::KeyProvider prov(qel_key_provider_store, &store);
    EXPECT_EQ(other.get_signer(*bobs, &prov), bob);
    EXPECT_EQ(other.get_signer(idonly, &prov), bob);
}

TEST_F(KeyStoreTest, ImportStatusesOfKeys)
{
    qel::KeyStore           store("", ctx_);
    pgp_key_import_status_t status = PGP_KEY_IMPORT_STATUS_UNKNOWN;
    qel::Key *              alice = store.import_key(qel::Key(tkey(alice_pub_)), true, &status);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(status, PGP_KEY_IMPORT_STATUS_NEW);
    EXPECT_TRUE(alice->valid());
    EXPECT_FALSE(store.disable_validation);
    size_t sigs = alice->sig_count();

    EXPECT_EQ(store.import_key(qel::Key(tkey(alice_pub_)), true, &status), alice);
    EXPECT_EQ(status, PGP_KEY_IMPORT_STATUS_UNCHANGED);

    // Bob's certification is new.
    EXPECT_EQ(store.import_key(qel::Key(tkey(alice2_pub_)), true, &status), alice);
    EXPECT_EQ(status, PGP_KEY_IMPORT_STATUS_UPDATED);
    EXPECT_EQ(alice->sig_count(), sigs + 1);
    EXPECT_EQ(store.import_key(qel::Key(tkey(alice2_pub_)), true, &status), alice);
    EXPECT_EQ(status, PGP_KEY_IMPORT_STATUS_UNCHANGED);

    // A failing import leaves the status as it was.
    qel::Key g10(*alice);
    g10.format = qel::KeyFormat::G10;
    status = PGP_KEY_IMPORT_STATUS_UNKNOWN;
    EXPECT_EQ(store.import_key(g10, true, &status), nullptr);
    EXPECT_EQ(status, PGP_KEY_IMPORT_STATUS_UNKNOWN);
    EXPECT_FALSE(store.disable_validation);
}

TEST_F(KeyStoreTest, ImportOfLoneSignatures)
{
    qel::KeyStore store("", ctx_);
    qel::Key *    alice = add_tkey(store, tkey(alice_pub_));
    ASSERT_NE(alice, nullptr);
    auto rev = k3_fixtures::read_sigs(alice_rev_);
    ASSERT_EQ(rev.size(), 1u);
    ASSERT_EQ(rev[0].type, PGP_SIG_REV_KEY);

    pgp_sig_import_status_t status = PGP_SIG_IMPORT_STATUS_NEW;
    // A certification is no lone signature.
    auto cert = tkey(alice_pub_).userids.at(0).signatures.at(0);
    EXPECT_EQ(store.import_signature(cert, &status), nullptr);
    EXPECT_EQ(status, PGP_SIG_IMPORT_STATUS_UNKNOWN);
    // A revocation whose signer is not stored.
    qel::KeyStore empty("", ctx_);
    EXPECT_EQ(empty.import_signature(rev[0], &status), nullptr);
    EXPECT_EQ(status, PGP_SIG_IMPORT_STATUS_UNKNOWN_KEY);

    ASSERT_FALSE(alice->revoked());
    EXPECT_EQ(store.import_signature(rev[0], &status), alice);
    EXPECT_EQ(status, PGP_SIG_IMPORT_STATUS_NEW);
    EXPECT_TRUE(alice->revoked());
    EXPECT_FALSE(alice->valid());
    EXPECT_EQ(store.import_signature(rev[0], &status), alice);
    EXPECT_EQ(status, PGP_SIG_IMPORT_STATUS_UNCHANGED);

    // The stored-key form refuses other types and subkey signatures by a stranger.
    EXPECT_EQ(store.import_signature(*alice, cert), PGP_SIG_IMPORT_STATUS_UNKNOWN);
    qel::Key *sub = store.get_key(fp_of(alice_sub_));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(store.import_signature(*sub, rev[0]), PGP_SIG_IMPORT_STATUS_UNKNOWN);
    auto binding = tkey(alice_pub_).subkeys.at(0).signatures.at(0);
    EXPECT_EQ(store.import_signature(*sub, binding), PGP_SIG_IMPORT_STATUS_UNCHANGED);
    qel::Key *bob = add_tkey(store, tkey(bob_pub_));
    ASSERT_NE(bob, nullptr);
    auto bob_cert = tkey(bob_pub_).userids.at(0).signatures.at(0);
    bob_cert.type = PGP_SIG_SUBKEY;
    EXPECT_EQ(store.import_subkey_signature(*sub, bob_cert), PGP_SIG_IMPORT_STATUS_UNKNOWN);
}

// Dave's revocation of Carol names Dave as issuer. Imported on its own it belongs to Carol and
// revokes her; Dave's own key stays as it was.
TEST_F(KeyStoreTest, LoneDesignatedRevocationGoesToTheKeyItRevokes)
{
    qel::KeyStore store("", ctx_);
    qel::Key *    dave = add_tkey(store, tkey(dave_pub_));
    qel::Key *    carol = add_tkey(store, tkey(carol_pub_));
    ASSERT_TRUE(dave && carol);
    ASSERT_EQ(carol->revoker_count(), 1u);
    ASSERT_EQ(carol->get_revoker(0), dave->fp());
    ASSERT_TRUE(carol->valid());
    size_t dave_sigs = dave->sig_count();
    size_t carol_sigs = carol->sig_count();

    pgp_sig_import_status_t status = PGP_SIG_IMPORT_STATUS_UNKNOWN;
    EXPECT_EQ(store.import_signature(desig_revocation(), &status), carol);
    EXPECT_EQ(status, PGP_SIG_IMPORT_STATUS_NEW);
    EXPECT_TRUE(carol->revoked());
    EXPECT_FALSE(carol->valid());
    EXPECT_EQ(carol->sig_count(), carol_sigs + 1);
    EXPECT_FALSE(dave->revoked());
    EXPECT_TRUE(dave->valid());
    EXPECT_EQ(dave->sig_count(), dave_sigs);

    EXPECT_EQ(store.import_signature(desig_revocation(), &status), carol);
    EXPECT_EQ(status, PGP_SIG_IMPORT_STATUS_UNCHANGED);
}

// Carol arrives with Dave's revocation before Dave is known; the revocation takes effect when
// Dave's key is added, in either way of adding it.
TEST_F(KeyStoreTest, DesignatedRevocationTakesEffectWhenTheRevokerArrives)
{
    for (bool import : {false, true}) {
        SCOPED_TRACE(import ? "import_key" : "add_key");
        qel::KeyStore store("", ctx_);
        qel::Key *    carol = add_tkey(store, tkey(carol_pub_));
        ASSERT_NE(carol, nullptr);
        // gpg's output: Carol's key packet, Dave's revocation, then the rest of Carol's key.
        ASSERT_NE(store.add_key(qel::Key(tkey(desig_cert_))), nullptr);
        EXPECT_FALSE(carol->revoked());
        EXPECT_TRUE(carol->valid());

        // Unrelated keys change nothing.
        add_tkey(store, tkey(bob_pub_));
        EXPECT_FALSE(carol->revoked());

        qel::Key dave(tkey(dave_pub_));
        ASSERT_NE(import ? store.import_key(dave, true) : store.add_key(dave), nullptr);
        EXPECT_TRUE(carol->revoked());
        EXPECT_FALSE(carol->valid());
    }
}

// A subkey packet over a stored primary key's material has the primary's fingerprint. Adding it
// must fail without touching the stored key; so must the reverse.
TEST_F(KeyStoreTest, KeyOfTheOtherKindUnderAStoredFingerprintIsRefused)
{
    qel::KeyStore store("", ctx_);
    auto          t = tkey(alice_pub_);
    qel::Key *    alice = add_tkey(store, t);
    ASSERT_NE(alice, nullptr);
    qel::Key *sub = store.get_key(fp_of(alice_sub_));
    ASSERT_NE(sub, nullptr);
    size_t sigs = alice->sig_count(), uids = alice->uid_count();

    // Alice's primary packet as a subkey, with Alice's own binding from her subkey.
    pgp_transferable_subkey_t as_sub;
    as_sub.subkey = pgp_key_pkt_t(t.key, true);
    as_sub.subkey.tag = PGP_PKT_PUBLIC_SUBKEY;
    as_sub.signatures = t.subkeys[0].signatures;
    qel::Key fake_sub(as_sub, nullptr);
    ASSERT_EQ(fake_sub.fp(), alice->fp());
    EXPECT_EQ(store.add_key(fake_sub), nullptr);
    EXPECT_EQ(store.get_key(alice->fp()), alice);
    EXPECT_TRUE(alice->is_primary());
    EXPECT_EQ(alice->sig_count(), sigs);
    EXPECT_EQ(alice->uid_count(), uids);
    EXPECT_TRUE(alice->valid());
    EXPECT_EQ(alice->subkey_count(), 1u);

    // Alice's subkey packet as a primary key.
    pgp_transferable_key_t as_primary;
    as_primary.key = pgp_key_pkt_t(t.subkeys[0].subkey, true);
    as_primary.key.tag = PGP_PKT_PUBLIC_KEY;
    qel::Key fake_primary(as_primary);
    ASSERT_EQ(fake_primary.fp(), sub->fp());
    EXPECT_EQ(store.add_key(fake_primary), nullptr);
    EXPECT_EQ(store.get_key(sub->fp()), sub);
    EXPECT_TRUE(sub->is_subkey());
    EXPECT_EQ(store.primary_key(*sub), alice);
    EXPECT_TRUE(sub->valid());
    EXPECT_EQ(store.key_count(), 2u);
}

TEST_F(KeyStoreTest, AddingSignaturesToStoredKeys)
{
    qel::KeyStore store("", ctx_);
    qel::Key *    alice = add_tkey(store, tkey(alice_pub_));
    ASSERT_NE(alice, nullptr);
    auto certified = tkey(alice2_pub_);
    const auto &uid = certified.userids.at(0);
    const pgp::pkt::Signature *bobs = nullptr;
    for (const auto &sig : uid.signatures) {
        if (!alice->is_signer(qel::Signature(sig))) {
            bobs = &sig;
        }
    }
    ASSERT_NE(bobs, nullptr);

    pgp_userid_pkt_t other;
    other.tag = PGP_PKT_USER_ID;
    other.uid = {'n', 'o', 'b', 'o', 'd', 'y'};
    EXPECT_EQ(store.add_key_sig(alice->fp(), *bobs, &other, false), nullptr);
    EXPECT_EQ(store.add_key_sig(fp_of(bob_), *bobs, &uid.uid, false), nullptr);

    size_t            before = alice->get_uid(0).sig_count();
    qel::Signature *  stored = store.add_key_sig(alice->fp(), *bobs, &uid.uid, true);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->uid, 0u);
    EXPECT_EQ(alice->get_uid(0).sig_count(), before + 1);
    EXPECT_EQ(alice->get_uid(0).get_sig(0), stored->sigid);

    // Alice's revocation certificate as a key-level signature revokes her.
    auto rev = k3_fixtures::read_sigs(alice_rev_);
    ASSERT_NE(store.add_key_sig(alice->fp(), rev.at(0), nullptr, false), nullptr);
    alice->revalidate(store);
    EXPECT_TRUE(alice->revoked());
}

TEST_F(KeyStoreTest, KeyOfTheKeyFileFormatIsNotMergedAgain)
{
    qel::KeyStore store("", ctx_);
    qel::Key *    alice = add_tkey(store, tkey(alice_pub_));
    ASSERT_NE(alice, nullptr);
    size_t   sigs = alice->sig_count();
    qel::Key g10(tkey(alice2_pub_));
    g10.format = qel::KeyFormat::G10;
    ASSERT_GT(g10.sig_count(), sigs);
    EXPECT_EQ(store.add_key(g10), alice);
    EXPECT_EQ(alice->sig_count(), sigs);
    EXPECT_EQ(alice->format, qel::KeyFormat::GPG);
}

// A copy of Alice's subkey that claims Bob as its primary: the subkey stays with Alice, and Bob,
// who had listed it through that copy, lets it go.
TEST_F(KeyStoreTest, SubkeyClaimedByAnotherPrimaryStaysWithItsOwn)
{
    qel::KeyStore store("", ctx_);
    auto          t = tkey(alice_pub_);
    qel::Key *    alice = add_tkey(store, t);
    ASSERT_NE(alice, nullptr);
    qel::Key bob_copy(tkey(bob_pub_));
    qel::Key claimed(t.subkeys.at(0), &bob_copy);
    qel::Key *bob = store.add_key(bob_copy);
    ASSERT_NE(bob, nullptr);
    ASSERT_EQ(bob->subkey_count(), 1u);

    qel::Key *sub = store.add_key(claimed);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(store.primary_key(*sub), alice);
    EXPECT_EQ(bob->subkey_count(), 0u);
    EXPECT_EQ(alice->subkey_count(), 1u);
    EXPECT_TRUE(sub->valid());
}

// Dave's revocation of Carol attached directly to her key counts at once.
TEST_F(KeyStoreTest, DesignatedRevocationAddedAsKeySignatureRevokes)
{
    qel::KeyStore store("", ctx_);
    qel::Key *    dave = add_tkey(store, tkey(dave_pub_));
    qel::Key *    carol = add_tkey(store, tkey(carol_pub_));
    ASSERT_TRUE(dave && carol);
    ASSERT_FALSE(carol->revoked());
    qel::Signature *stored = store.add_key_sig(carol->fp(), desig_revocation(), nullptr, false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->uid, qel::PGP_UID_NONE);
    EXPECT_TRUE(stored->validity.valid());
    EXPECT_TRUE(carol->revoked());
    EXPECT_FALSE(dave->revoked());
}
