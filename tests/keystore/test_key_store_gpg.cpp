// The key store against GnuPG on keys GnuPG made and changed: validity, expiry and primary user
// ID at fixed times against gpg's colon listing; three exports of one key merged and written back
// to gpg; the statuses of a sequence of imports against gpg's IMPORT_OK lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/key.h"
#include "support/gnupg_fixtures_k3.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures_k3.h"

using k3_fixtures::bytes;

namespace {

constexpr uint64_t T0 = 1600000000;

std::string
hex(const pgp::Fingerprint &fp)
{
    return qel::bin_to_hex(fp.data(), fp.size());
}

void
append(bytes &to, const bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Imports a transferable key as the library's import does, key by key; the status of the whole
// (new when the primary is new; updated when anything of it is new or updated).
pgp_key_import_status_t
import_tkey(qel::KeyStore &store, const pgp_transferable_key_t &tkey, bool pubonly)
{
    qel::Key                primary(tkey);
    pgp_key_import_status_t status = PGP_KEY_IMPORT_STATUS_UNKNOWN;
    EXPECT_NE(store.import_key(primary, pubonly, &status), nullptr);
    pgp_key_import_status_t total = status;
    for (const auto &sub : tkey.subkeys) {
        qel::Key subkey(sub, &primary);
        EXPECT_NE(store.import_key(subkey, pubonly, &status), nullptr);
        if (total == PGP_KEY_IMPORT_STATUS_UNCHANGED && status != PGP_KEY_IMPORT_STATUS_UNCHANGED) {
            total = PGP_KEY_IMPORT_STATUS_UPDATED;
        }
    }
    return total;
}

void
import_all(qel::KeyStore &store, const bytes &data, bool pubonly = true)
{
    for (const auto &tkey : k3_fixtures::read_tkeys(data)) {
        import_tkey(store, tkey, pubonly);
    }
}

// gpg's validity letter reduced to what both sides know: r revoked, e expired, i invalid, v valid.
char
gpg_class(char validity)
{
    switch (validity) {
    case 'r':
    case 'e':
    case 'i':
        return validity;
    default:
        return 'v';
    }
}

char
our_class(const qel::Key &key)
{
    if (key.revoked()) {
        return 'r';
    }
    if (key.expired()) {
        return 'e';
    }
    return key.valid() ? 'v' : 'i';
}

uint64_t
expiry_time(const qel::Key &key)
{
    return key.expiration() ? uint64_t(key.creation()) + key.expiration() : 0;
}

// The user ID a user sees as primary: the one marked so, else the first valid one.
std::string
shown_primary_uid(const qel::Key &key)
{
    if (key.has_primary_uid()) {
        return key.get_uid(key.get_primary_uid()).str;
    }
    for (size_t i = 0; i < key.uid_count(); i++) {
        if (key.get_uid(i).valid) {
            return key.get_uid(i).str;
        }
    }
    return "";
}

class KeyStoreGpg : public testing::Test {
  protected:
    static std::unique_ptr<qel_test::GnupgHome> maker_;
    // Alice: expiry changed on the primary and a subkey, primary user ID changed, a user ID
    // revoked, subkeys added with expiry. Bob: revoked by the certificate of openpgp-revocs.d.
    // Carol: revoked by her designated revoker Dave. Erin: revoked by Frank, who is no revoker of
    // hers (the direct-key signature naming him is taken out).
    static std::string alice_, bob_, carol_, dave_, erin_, frank_;
    static bytes       bundle_;   // every key as the viewer gets it
    static bytes       bob_rev_;  // the lone revocation certificate
    // The merge and import-status key: public export, export after Bob's certification, export
    // after a new user ID, after a new subkey; secret export made first.
    static std::string mallory_;
    static bytes       mal_pub1_, mal_pub2_, mal_pub3_, mal_pub4_, mal_sec_;

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        maker_ = std::make_unique<qel_test::GnupgHome>();
        auto &h = *maker_;
        using k3_gpg::at;
        alice_ = k3_gpg::gen_ed25519(h, T0, "Alice", "alice@example.com");
        at(h, T0 + 100, {"--quick-add-key", alice_, "cv25519", "encr", "seconds=864000"});
        at(h, T0 + 150, {"--quick-add-key", alice_, "ed25519", "sign", "seconds=1500000"});
        at(h, T0 + 200, {"--quick-add-uid", alice_, "Alice Two <a2@example.com>"});
        at(h, T0 + 300, {"--quick-set-expire", alice_, "seconds=2000000"});
        at(h, T0 + 400, {"--quick-set-primary-uid", alice_, "Alice Two <a2@example.com>"});
        std::string enc_sub = h.fingerprints(alice_).at(1);
        at(h, T0 + 500, {"--quick-set-expire", alice_, "seconds=3000000", enc_sub});
        at(h, T0 + 600, {"--quick-add-uid", alice_, "Alice Three <a3@example.com>"});
        at(h, T0 + 700, {"--quick-revoke-uid", alice_, "Alice Three <a3@example.com>"});

        bob_ = k3_gpg::gen_ed25519(h, T0 + 1000, "Bob", "bob@example.com");
        bob_rev_ = k3_gpg::revocs_cert(h, bob_);

        dave_ = k3_gpg::gen_ed25519(h, T0 + 1200, "Dave", "dave@example.com");
        carol_ = k3_gpg::gen_ed25519(h, T0 + 1300, "Carol", "carol@example.com", dave_);
        bytes carol_revoked = k3_gpg::desig_revoke(h, T0 + 1400, dave_, carol_);

        frank_ = k3_gpg::gen_ed25519(h, T0 + 1450, "Frank", "frank@example.com");
        erin_ = k3_gpg::gen_ed25519(h, T0 + 1500, "Erin", "erin@example.com", frank_);
        auto erin = k3_fixtures::read_tkeys(k3_gpg::desig_revoke(h, T0 + 1600, frank_, erin_)).at(0);
        std::vector<pgp::pkt::Signature> kept;
        for (const auto &sig : erin.signatures) {
            if (sig.type != PGP_SIG_DIRECT) {
                kept.push_back(sig);
            }
        }
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_EQ(kept[0].type, PGP_SIG_REV_KEY);
        erin.signatures = kept;

        for (const auto &key : {alice_, bob_, dave_, carol_, frank_}) {
            append(bundle_, k3_gpg::export_pub(h, key));
        }
        append(bundle_, carol_revoked);
        append(bundle_, k3_fixtures::write_tkey(erin));

        mallory_ = k3_gpg::gen_ed25519(h, T0 + 2000, "Mallory", "mallory@example.com");
        at(h, T0 + 2010, {"--quick-add-key", mallory_, "cv25519", "encr", "never"});
        mal_pub1_ = k3_gpg::export_pub(h, mallory_);
        mal_sec_ = k3_gpg::export_sec(h, mallory_);
        at(h, T0 + 2100, {"-u", bob_, "--quick-sign-key", mallory_});
        mal_pub2_ = k3_gpg::export_pub(h, mallory_);
        at(h, T0 + 2200, {"--quick-add-uid", mallory_, "Mallory Two <m2@example.com>"});
        mal_pub3_ = k3_gpg::export_pub(h, mallory_);
        at(h, T0 + 2300, {"--quick-add-key", mallory_, "ed25519", "sign", "never"});
        mal_pub4_ = k3_gpg::export_pub(h, mallory_);
    }

    static void
    TearDownTestSuite()
    {
        maker_.reset();
    }

    void
    SetUp() override
    {
        if (!maker_) {
            GTEST_SKIP() << "gpg is not available";
        }
    }
};

std::unique_ptr<qel_test::GnupgHome> KeyStoreGpg::maker_;
std::string KeyStoreGpg::alice_, KeyStoreGpg::bob_, KeyStoreGpg::carol_, KeyStoreGpg::dave_,
  KeyStoreGpg::erin_, KeyStoreGpg::frank_, KeyStoreGpg::mallory_;
bytes KeyStoreGpg::bundle_, KeyStoreGpg::bob_rev_, KeyStoreGpg::mal_pub1_,
  KeyStoreGpg::mal_pub2_, KeyStoreGpg::mal_pub3_, KeyStoreGpg::mal_pub4_, KeyStoreGpg::mal_sec_;

} // namespace

TEST_F(KeyStoreGpg, ValidityExpiryAndPrimaryUserIDMatchGnupgAtFixedTimes)
{
    // gpg and the store read the same bytes.
    qel_test::GnupgHome viewer;
    viewer.gpg_ok({"--import"}, bundle_);
    viewer.gpg_ok({"--import"}, bob_rev_);

    qel::SecurityContext ctx;
    ctx.set_time(T0 + 2000);
    qel::KeyStore store("", ctx);
    import_all(store, bundle_);
    auto rev = k3_fixtures::read_sigs(bob_rev_);
    ASSERT_EQ(rev.size(), 1u);
    pgp_sig_import_status_t status = PGP_SIG_IMPORT_STATUS_UNKNOWN;
    ASSERT_NE(store.import_signature(rev[0], &status), nullptr);
    EXPECT_EQ(status, PGP_SIG_IMPORT_STATUS_NEW);

    // Before and after the signing subkey, the primary and the encryption subkey expire.
    const uint64_t times[] = {T0 + 2000, T0 + 900000, T0 + 1600000, T0 + 2100000, T0 + 3100000};
    // What each key must show at least once, so that the table covers every change.
    struct Seen {
        std::string fpr;
        char        cls;
    } expected_seen[] = {{alice_, 'v'}, {alice_, 'e'}, {bob_, 'r'},  {carol_, 'r'},
                         {dave_, 'v'},  {erin_, 'v'},  {frank_, 'v'}};
    std::vector<std::pair<std::string, char>> seen;

    for (uint64_t t : times) {
        SCOPED_TRACE("time " + std::to_string(t));
        ctx.set_time(t);
        for (auto &key : store.keys) {
            if (key.is_primary()) {
                key.revalidate(store);
            }
        }
        auto listed = k3_gpg::list_keys(viewer, t);
        size_t primaries = 0;
        for (auto &key : store.keys) {
            if (!key.is_primary()) {
                continue;
            }
            primaries++;
            SCOPED_TRACE(key.get_uid(0).str);
            const auto *gk = k3_gpg::find_listed(listed, hex(key.fp()));
            ASSERT_NE(gk, nullptr);
            EXPECT_EQ(our_class(key), gpg_class(gk->validity));
            seen.emplace_back(gk->fpr, our_class(key));
            EXPECT_EQ(expiry_time(key), gk->expires);

            ASSERT_EQ(key.subkey_count(), gk->subs.size());
            for (size_t i = 0; i < gk->subs.size(); i++) {
                qel::Key *sub = store.get_subkey(key, i);
                ASSERT_NE(sub, nullptr);
                EXPECT_EQ(hex(sub->fp()), gk->subs[i].fpr);
                EXPECT_EQ(expiry_time(*sub), gk->subs[i].expires);
                // While the primary is usable the subkey's own state counts; gpg and the store
                // agree that a subkey of an unusable primary is unusable.
                EXPECT_EQ(sub->valid(), gpg_class(gk->subs[i].validity) == 'v') << gk->subs[i].fpr;
                if (key.valid()) {
                    EXPECT_EQ(our_class(*sub), gpg_class(gk->subs[i].validity)) << gk->subs[i].fpr;
                    seen.emplace_back(gk->subs[i].fpr, our_class(*sub));
                }
            }

            ASSERT_FALSE(gk->uids.empty());
            EXPECT_EQ(shown_primary_uid(key), gk->uids[0].text);
            ASSERT_EQ(key.uid_count(), gk->uids.size());
            for (const auto &guid : gk->uids) {
                bool found = false;
                for (size_t i = 0; i < key.uid_count(); i++) {
                    if (key.get_uid(i).str == guid.text) {
                        found = true;
                        // gpg marks every user ID of a revoked key revoked as well.
                        EXPECT_EQ(key.get_uid(i).revoked || key.revoked(), guid.validity == 'r')
                          << guid.text;
                    }
                }
                EXPECT_TRUE(found) << guid.text;
            }
        }
        EXPECT_EQ(primaries, listed.size());
    }
    // Alice's signing subkey expires before her primary key does.
    qel::Key *alice = store.get_key(pgp::Fingerprint(qel_test::unhex(alice_)));
    ASSERT_NE(alice, nullptr);
    ASSERT_EQ(alice->subkey_count(), 2u);
    std::string signing = hex(store.get_subkey(*alice, 1)->fp());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(signing, 'v')), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(signing, 'e')), seen.end());
    // Erin holds Frank's revocation, and it counts for nothing.
    qel::Key *erin = store.get_key(pgp::Fingerprint(qel_test::unhex(erin_)));
    ASSERT_NE(erin, nullptr);
    bool has_rev = false;
    for (size_t i = 0; i < erin->keysig_count(); i++) {
        has_rev = has_rev || erin->get_keysig(i).sig.type == PGP_SIG_REV_KEY;
    }
    EXPECT_TRUE(has_rev);
    EXPECT_FALSE(erin->revoked());
    for (const auto &want : expected_seen) {
        bool found = false;
        for (const auto &s : seen) {
            found = found || (s.first == want.fpr && s.second == want.cls);
        }
        EXPECT_TRUE(found) << want.fpr << " never " << want.cls;
    }
}

// The public export, a later one with Bob's certification and the (earlier) secret export merge
// into one secret key with every signature; gpg takes the written key and finds every signature
// good.
TEST_F(KeyStoreGpg, MergedExportsWrittenOutAreGoodForGnupg)
{
    qel::SecurityContext ctx;
    ctx.set_time(T0 + 5000);
    qel::KeyStore store("", ctx);
    for (const auto *data : {&mal_pub1_, &mal_pub2_, &mal_sec_}) {
        for (const auto &tkey : k3_fixtures::read_tkeys(*data)) {
            qel::Key  primary(tkey);
            qel::Key *stored = store.add_key(primary);
            ASSERT_NE(stored, nullptr);
            for (const auto &sub : tkey.subkeys) {
                ASSERT_NE(store.add_key(qel::Key(sub, &primary)), nullptr);
            }
        }
    }
    ASSERT_EQ(store.key_count(), 2u);
    qel::Key *key = store.get_key(pgp::Fingerprint(qel_test::unhex(mallory_)));
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->is_secret());
    EXPECT_TRUE(key->valid());
    ASSERT_EQ(key->subkey_count(), 1u);
    qel::Key *sub = store.get_subkey(*key, 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->is_secret());
    EXPECT_TRUE(sub->valid());
    // The self-certification and Bob's.
    ASSERT_EQ(key->uid_count(), 1u);
    EXPECT_EQ(key->get_uid(0).sig_count(), 2u);

    bytes out = k3_fixtures::stored_packets(*key);
    append(out, k3_fixtures::stored_packets(*sub));

    qel_test::GnupgHome fresh;
    fresh.gpg_ok({"--import"}, k3_gpg::export_pub(*maker_, bob_));
    auto imported = fresh.gpg({"--status-fd", "1", "--import"}, out);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.text().find("IMPORT_OK 17 " + mallory_), std::string::npos) << imported.text();

    auto checked = qel_test::to_string(
      fresh.gpg_ok({"--with-colons", "--check-sigs", mallory_}));
    size_t good = 0, sigs = 0;
    std::istringstream in(checked);
    std::string        line;
    while (std::getline(in, line)) {
        if (line.rfind("sig:", 0) == 0) {
            sigs++;
            good += line.rfind("sig:!:", 0) == 0;
            EXPECT_EQ(line.rfind("sig:!:", 0), 0u) << line;
        }
    }
    // Both certifications and the subkey binding.
    EXPECT_EQ(sigs, 3u);
    EXPECT_EQ(good, sigs);
    // The secret parts came along: gpg lists both as present, not as stubs.
    auto secret = qel_test::to_string(fresh.gpg_ok({"--with-colons", "-K", mallory_}));
    EXPECT_NE(secret.find("sec:"), std::string::npos) << secret;
    EXPECT_NE(secret.find("ssb:"), std::string::npos) << secret;
    EXPECT_EQ(secret.find("sec#"), std::string::npos) << secret;
    EXPECT_EQ(secret.find("ssb#"), std::string::npos) << secret;
}

// One sequence of imports into gpg and into a public and a secret store (as the library keeps
// them): gpg's IMPORT_OK flags, public part and secret part, against our statuses.
TEST_F(KeyStoreGpg, ImportStatusesMatchGnupg)
{
    qel_test::GnupgHome  viewer;
    qel::SecurityContext ctx;
    ctx.set_time(T0 + 5000);
    qel::KeyStore pubstore("", ctx);
    qel::KeyStore secstore("", ctx);

    auto gpg_status = [](unsigned flags) {
        if (flags & 1) {
            return PGP_KEY_IMPORT_STATUS_NEW;
        }
        return flags & (2 | 4 | 8) ? PGP_KEY_IMPORT_STATUS_UPDATED : PGP_KEY_IMPORT_STATUS_UNCHANGED;
    };
    struct Step {
        const char * name;
        const bytes *data;
    } steps[] = {{"public", &mal_pub1_},       {"public again", &mal_pub1_},
                 {"certified", &mal_pub2_},    {"new user ID", &mal_pub3_},
                 {"new subkey", &mal_pub4_},   {"secret", &mal_sec_},
                 {"secret again", &mal_sec_},  {"first public again", &mal_pub1_},
                 {"latest again", &mal_pub4_}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        auto res = viewer.gpg({"--status-fd", "1", "--import"}, *step.data);
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<unsigned> pub_flags, sec_flags;
        std::istringstream    in(res.text());
        std::string           line;
        while (std::getline(in, line)) {
            const std::string tag = "[GNUPG:] IMPORT_OK ";
            if (line.rfind(tag, 0) != 0) {
                continue;
            }
            unsigned flags = std::stoul(line.substr(tag.size()));
            (flags & 16 ? sec_flags : pub_flags).push_back(flags);
        }
        ASSERT_EQ(pub_flags.size(), 1u) << res.text();

        auto tkeys = k3_fixtures::read_tkeys(*step.data);
        ASSERT_EQ(tkeys.size(), 1u);
        EXPECT_EQ(import_tkey(pubstore, tkeys[0], true), gpg_status(pub_flags[0])) << res.text();
        bool secret = tkeys[0].key.tag == PGP_PKT_SECRET_KEY;
        ASSERT_EQ(sec_flags.size(), secret ? 1u : 0u) << res.text();
        if (secret) {
            EXPECT_EQ(import_tkey(secstore, tkeys[0], false), gpg_status(sec_flags[0] & ~16u))
              << res.text();
        }
    }
    // Both stores end with the key and all its parts.
    qel::Key *pub = pubstore.get_key(pgp::Fingerprint(qel_test::unhex(mallory_)));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->uid_count(), 2u);
    EXPECT_EQ(pub->subkey_count(), 2u);
    EXPECT_TRUE(pub->is_public());
    EXPECT_EQ(pubstore.key_count(), 3u);
    EXPECT_EQ(secstore.key_count(), 2u);
}
