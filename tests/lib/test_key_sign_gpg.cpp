// What the key signing operations do to a key, as gpg sees it once the key is re-imported: a
// certification makes a user ID valid for whoever trusts the certifier, a key or subkey
// revocation revokes it with its reason, an expiration change moves the expiry (a signing subkey
// stays usable), a new user ID counts, and a subkey bound here is used by gpg for what it was
// bound for (a signing subkey through its back-signature). Each on keys made here and on keys that
// gpg made and handed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/key.h"
#include "lib/keygen.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-sig.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/gnupg_use.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/stored_keys.h"
#include "support/test_util.h"

using qel_test::bytes;

namespace {

constexpr uint32_t YEAR = 365 * 24 * 3600;
// Keys are made this long before the test's present, so that what is signed now is newer than
// any self-signature they came with, whatever the clock's second.
constexpr uint32_t AGE = 7200;

enum class Maker { Qel, Gpg };

const char *
maker_name(Maker maker)
{
    return maker == Maker::Qel ? "made by qel" : "made by gpg";
}

std::string
upper_hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Uppercase);
}

std::string
fpr_hex(const qel::Key &key)
{
    return upper_hex(key.fp().data(), key.fp().size());
}

std::string
keyid_hex(const qel::Key &key)
{
    return upper_hex(key.keyid().data(), key.keyid().size());
}

// A key that both sides hold: an Ed25519 primary key (certify, sign) with a Cv25519 encryption
// subkey (0) and an Ed25519 signing subkey (1), secret and public in our stores, and in gpg's
// home with its secrets.
struct Subject {
    std::string                    fpr;
    std::string                    uid;
    uint32_t                       created{};
    std::unique_ptr<qel::KeyStore> sec;
    std::unique_ptr<qel::KeyStore> pub;
    qel::Key *                     sec_primary{};
    qel::Key *                     pub_primary{};

    qel::Key *sec_sub(size_t idx) { return sec->get_subkey(*sec_primary, idx); }
    qel::Key *pub_sub(size_t idx) { return pub->get_subkey(*pub_primary, idx); }
};

// The packets of `key` and its subkeys in `store`, as gpg --export writes them.
bytes
export_family(qel::KeyStore &store, const qel::Key &key)
{
    qel::MemoryDest dst;
    key.write_xfer(dst.dst(), &store);
    EXPECT_FALSE(dst.dst().write_error);
    return dst.to_vector();
}

// The `rev` records that `gpg --list-sigs` shows for `fpr`: signer key ID and class field
// ("20x,02": class and reason code).
std::vector<std::pair<std::string, std::string>>
gpg_revocations(const qel_test::GnupgHome &home, const std::string &fpr)
{
    bytes out = home.gpg_ok({"--with-colons", "--fixed-list-mode", "--list-sigs", fpr});
    std::vector<std::pair<std::string, std::string>> revs;
    std::istringstream                               in(qel_test::to_string(out));
    std::string                                      line;
    while (std::getline(in, line)) {
        auto f = qel_test::colon_fields(line);
        if (f.size() > 10 && f[0] == "rev") {
            revs.emplace_back(f[4], f[10]);
        }
    }
    return revs;
}

class KeySignGpg : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        if (qel_test::have_gpg()) {
            home_ = new qel_test::GnupgHome();
            // gpg's keys are made without protection; ours reach it unprotected too.
            home_->passphrase = "";
        }
    }
    static void
    TearDownTestSuite()
    {
        delete home_;
        home_ = nullptr;
    }
    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg not installed";
        }
        now_ = static_cast<uint64_t>(std::time(nullptr));
        ctx_.set_time(now_);
    }

    // A new key of `maker`, known to gpg with its secrets. `expiration` (seconds after creation,
    // 0 none) is set on the primary key, and by gpg on its subkeys too.
    std::unique_ptr<Subject>
    subject(Maker maker, uint32_t expiration = 0)
    {
        auto        s = std::make_unique<Subject>();
        std::string name = "subject-" + std::to_string(++made_);
        s->uid = "Subject " + std::to_string(made_) + " <" + name + "@qel.test>";
        s->created = static_cast<uint32_t>(now_ - AGE);
        s->sec = std::make_unique<qel::KeyStore>("", ctx_);
        s->pub = std::make_unique<qel::KeyStore>("", ctx_);
        bytes secret;
        if (maker == Maker::Gpg) {
            std::string exp = expiration ? "seconds=" + std::to_string(expiration) : "never";
            qel_test::gpg_at(*home_, s->created, {"--quick-gen-key", s->uid, "ed25519", "cert,sign", exp});
            auto fprs = home_->fingerprints("<" + name + "@qel.test>");
            EXPECT_EQ(fprs.size(), 1u);
            if (fprs.empty()) {
                return nullptr;
            }
            s->fpr = fprs[0];
            qel_test::gpg_at(*home_, s->created, {"--quick-add-key", s->fpr, "cv25519", "encr", exp});
            qel_test::gpg_at(*home_, s->created, {"--quick-add-key", s->fpr, "ed25519", "sign", exp});
            secret = qel_test::export_sec(*home_, s->fpr);
        } else {
            key_fixtures::KeySpec spec;
            spec.creation = s->created;
            spec.uid = s->uid;
            spec.expiration = expiration;
            spec.subkeys = {{PGP_PKA_ECDH, s->created, PGP_KF_ENCRYPT, false},
                            {PGP_PKA_EDDSA, s->created, PGP_KF_SIGN, true}};
            pgp_transferable_key_t tkey = key_fixtures::make_tkey(ctx_, spec);
            secret = qel_test::write_tkey(tkey);
            home_->gpg_ok({"--import"}, secret);
            s->fpr = fpr_hex(qel::Key(tkey.key));
        }
        auto secs = key_fixtures::store_keys(*s->sec, secret);
        auto pubs = key_fixtures::store_keys(*s->pub, secret, true);
        EXPECT_EQ(secs.size(), 1u);
        EXPECT_EQ(pubs.size(), 1u);
        if (secs.size() != 1 || pubs.size() != 1 || !secs[0] || !pubs[0]) {
            return nullptr;
        }
        s->sec_primary = secs[0];
        s->pub_primary = pubs[0];
        EXPECT_EQ(fpr_hex(*s->pub_primary), s->fpr);
        EXPECT_EQ(s->pub_primary->subkey_count(), 2u);
        EXPECT_TRUE(s->pub_primary->valid());
        if (s->pub_primary->subkey_count() != 2) {
            return nullptr;
        }
        // gpg's exports of keys without a passphrase are unprotected: nothing to unlock.
        EXPECT_FALSE(s->sec_primary->is_locked());
        return s;
    }

    // gpg takes the public key as our public store holds it now.
    void
    reimport(Subject &s)
    {
        s.pub_primary->revalidate(*s.pub);
        home_->gpg_ok({"--import"}, export_family(*s.pub, *s.pub_primary));
    }

    void
    set_ownertrust(const std::string &fpr, int level)
    {
        home_->gpg_ok({"--import-ownertrust"},
                      qel_test::to_bytes(fpr + ":" + std::to_string(level) + ":\n"));
    }

    // gpg's listing of `fpr` at `when` (the present when 0), trust computed anew.
    qel_test::ListedKey
    listed(const std::string &fpr, uint64_t when = 0)
    {
        home_->gpg_ok({"--check-trustdb"});
        auto                       keys = qel_test::list_keys(*home_, when ? when : now_ + 60);
        const qel_test::ListedKey *key = qel_test::find_listed(keys, fpr);
        EXPECT_NE(key, nullptr) << "gpg does not list " << fpr;
        return key ? *key : qel_test::ListedKey{};
    }

    static const qel_test::ListedKey::Sub *
    listed_sub(const qel_test::ListedKey &key, const qel::Key &sub)
    {
        for (const auto &s : key.subs) {
            if (s.fpr == fpr_hex(sub)) {
                return &s;
            }
        }
        ADD_FAILURE() << "gpg does not list subkey " << fpr_hex(sub);
        return nullptr;
    }

    // Every signature on `fpr` checks good in gpg.
    void
    expect_all_good(const std::string &fpr, size_t count)
    {
        qel_test::CheckedSigs checked = qel_test::check_sigs(*home_, {}, {fpr});
        EXPECT_EQ(checked.fprs, std::vector<std::string>{fpr});
        EXPECT_EQ(checked.letters, std::string(count, '!'));
    }

    inline static qel_test::GnupgHome *home_ = nullptr;
    inline static size_t               made_ = 0;
    uint64_t                           now_{};
    qel::SecurityContext               ctx_;
    std::string                        empty_;
    pgp_password_provider_t            prov_{qel_test::password_of, &empty_};
};

TEST_F(KeySignGpg, CertificationsMakeUserIdsValidInGpg)
{
    struct {
        Maker          certifier;
        Maker          target;
        pgp_sig_type_t type;
    } cases[] = {
      {Maker::Qel, Maker::Gpg, PGP_CERT_GENERIC},
      {Maker::Gpg, Maker::Qel, PGP_CERT_POSITIVE},
      {Maker::Qel, Maker::Qel, PGP_CERT_CASUAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("certifier ") + maker_name(c.certifier) + ", target " +
                     maker_name(c.target) + ", type " + std::to_string(c.type));
        auto certifier = subject(c.certifier);
        auto target = subject(c.target);
        ASSERT_TRUE(certifier && target);
        // gpg trusts the certifier fully and nothing else of these two.
        set_ownertrust(certifier->fpr, 6);
        set_ownertrust(target->fpr, 2);
        auto before = listed(target->fpr);
        ASSERT_EQ(before.uids.size(), 1u);
        EXPECT_EQ(std::string("fu").find(before.uids[0].validity), std::string::npos)
          << "valid before the certification: " << before.uids[0].validity;

        qel::Key &          signer = *certifier->sec_primary;
        qel::Key &          key = *target->pub_primary;
        pgp::pkt::Signature sig;
        signer.sign_init(ctx_.rng, sig, PGP_HASH_SHA256, ctx_.time(), signer.version());
        sig.type = c.type;
        signer.sign_cert(key.pkt(), key.get_uid(0).pkt, sig, ctx_);
        qel::Signature &added = key.add_sig(sig, 0);
        // Our own view first: the certification validates with the certifier's public key.
        certifier->pub_primary->validate_sig(key, added, ctx_);
        EXPECT_TRUE(added.validity.valid());
        reimport(*target);

        // The self-certification, both bindings and the new certification.
        expect_all_good(target->fpr, 4);
        auto all = qel_test::list_sigs(*home_);
        auto sigs = std::find_if(all.begin(), all.end(),
                                 [&](const qel_test::ListedSigs &l) { return l.fpr == target->fpr; });
        ASSERT_NE(sigs, all.end());
        ASSERT_EQ(sigs->uids.size(), 1u);
        char cls[3];
        std::snprintf(cls, sizeof(cls), "%02x", static_cast<unsigned>(c.type));
        const qel_test::ListedSigs::Sig expected{keyid_hex(signer), sig.creation(), cls};
        const auto &uid_sigs = sigs->uids[0].sigs;
        EXPECT_NE(std::find(uid_sigs.begin(), uid_sigs.end(), expected), uid_sigs.end())
          << "gpg does not list the certification";
        auto after = listed(target->fpr);
        ASSERT_EQ(after.uids.size(), 1u);
        EXPECT_EQ(after.uids[0].validity, 'f') << "the certification did not make the user ID valid";
    }
}

TEST_F(KeySignGpg, RevocationsRevokeInGpg)
{
    // Which key is revoked: the primary key, or subkey 0 or 1.
    constexpr size_t PRIMARY = SIZE_MAX;
    struct {
        Maker                 maker;
        size_t                which;
        pgp_revocation_type_t code;
        const char *          reason;
    } cases[] = {
      {Maker::Qel, PRIMARY, PGP_REVOCATION_COMPROMISED, "secret key leaked"},
      {Maker::Gpg, PRIMARY, PGP_REVOCATION_SUPERSEDED, "replaced by a new key"},
      {Maker::Qel, 0, PGP_REVOCATION_RETIRED, "encryption subkey retired"},
      {Maker::Gpg, 1, PGP_REVOCATION_NO_REASON, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(maker_name(c.maker)) + ", revoking " +
                     (c.which == PRIMARY ? "the primary key" : "subkey " + std::to_string(c.which)));
        auto s = subject(c.maker);
        ASSERT_TRUE(s);
        qel::Key *target = c.which == PRIMARY ? s->pub_primary : s->pub_sub(c.which);
        ASSERT_TRUE(target);

        qel::Revocation rev;
        rev.code = c.code;
        rev.reason = c.reason;
        pgp::pkt::Signature sig;
        s->sec_primary->gen_revocation(rev, PGP_HASH_SHA256, target->pkt(), sig, ctx_);
        EXPECT_EQ(sig.type, c.which == PRIMARY ? PGP_SIG_REV_KEY : PGP_SIG_REV_SUBKEY);
        target->add_sig(sig);
        s->pub_primary->revalidate(*s->pub);
        EXPECT_TRUE(target->revoked()) << "our own validation does not take the revocation";
        reimport(*s);

        // The self-certification, both bindings and the revocation.
        expect_all_good(s->fpr, 4);
        auto key = listed(s->fpr);
        char cls[8];
        std::snprintf(cls, sizeof(cls), "%02xx,%02x", static_cast<unsigned>(sig.type),
                      static_cast<unsigned>(c.code));
        auto revs = gpg_revocations(*home_, s->fpr);
        ASSERT_EQ(revs.size(), 1u) << "gpg lists no revocation";
        EXPECT_EQ(revs[0].first, keyid_hex(*s->sec_primary));
        EXPECT_EQ(revs[0].second, cls);
        if (c.which == PRIMARY) {
            EXPECT_EQ(key.validity, 'r');
            continue;
        }
        EXPECT_EQ(std::string("rie").find(key.validity), std::string::npos)
          << "a subkey revocation revokes the key: " << key.validity;
        for (size_t i = 0; i < 2; i++) {
            const auto *sub = listed_sub(key, *s->pub_sub(i));
            ASSERT_TRUE(sub);
            EXPECT_EQ(sub->validity == 'r', i == c.which) << "subkey " << i << ": " << sub->validity;
        }
    }
}

TEST_F(KeySignGpg, ExpirationChangesMoveTheExpiryInGpg)
{
    constexpr size_t PRIMARY = SIZE_MAX;
    struct {
        Maker    maker;
        uint32_t before; // expiration the key is made with
        size_t   which;
        uint32_t after;
    } cases[] = {
      {Maker::Qel, 0, PRIMARY, 2 * YEAR},
      {Maker::Gpg, 0, PRIMARY, YEAR + 100},
      {Maker::Gpg, YEAR, PRIMARY, 0},
      {Maker::Qel, YEAR, PRIMARY, 0},
      {Maker::Qel, 0, 0, YEAR},
      {Maker::Gpg, YEAR, 0, YEAR / 2},
      {Maker::Gpg, 0, 1, YEAR},
      {Maker::Qel, 0, 1, 2 * YEAR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(maker_name(c.maker)) + " with expiration " + std::to_string(c.before) +
                     ", " + (c.which == PRIMARY ? "primary key" : "subkey " + std::to_string(c.which)) +
                     " set to " + std::to_string(c.after));
        auto s = subject(c.maker, c.before);
        ASSERT_TRUE(s);
        if (c.which == PRIMARY) {
            ASSERT_TRUE(qel::pgp_key_set_expiration(s->pub_primary, s->sec_primary, c.after, prov_, ctx_));
        } else {
            ASSERT_TRUE(qel::pgp_subkey_set_expiration(s->pub_sub(c.which), s->sec_primary,
                                                       s->sec_sub(c.which), c.after, prov_, ctx_));
        }
        qel::Key *target = c.which == PRIMARY ? s->pub_primary : s->pub_sub(c.which);
        s->pub_primary->revalidate(*s->pub);
        EXPECT_EQ(target->expiration(), c.after) << "our own view of the expiry";
        reimport(*s);

        // The self-certification, both bindings and the one re-issued in their place, which gpg
        // keeps next to the old one.
        expect_all_good(s->fpr, 4);
        // Now, and just before and after the new expiry.
        std::vector<uint64_t> times = {now_ + 60};
        if (c.after) {
            times.push_back(s->created + c.after - 60);
            times.push_back(s->created + c.after + 60);
        }
        for (uint64_t when : times) {
            SCOPED_TRACE("at " + std::to_string(when));
            auto     key = listed(s->fpr, when);
            bool     gone = c.after && when > s->created + c.after;
            uint64_t expires = c.after ? s->created + c.after : 0;
            if (c.which == PRIMARY) {
                EXPECT_EQ(key.expires, expires);
                EXPECT_EQ(key.validity == 'e', gone) << key.validity;
                continue;
            }
            EXPECT_NE(key.validity, 'e');
            const auto *sub = listed_sub(key, *target);
            ASSERT_TRUE(sub);
            EXPECT_EQ(sub->expires, expires);
            EXPECT_EQ(sub->validity == 'e', gone) << sub->validity;
        }
        if (c.which == 1) {
            // The binding still carries a back-signature that gpg takes.
            qel_test::expect_gpg_signs(*home_, fpr_hex(*target));
        }
    }
}

TEST_F(KeySignGpg, NewUserIdsAreValidInGpg)
{
    for (Maker maker : {Maker::Qel, Maker::Gpg}) {
        SCOPED_TRACE(maker_name(maker));
        auto s = subject(maker);
        ASSERT_TRUE(s);
        set_ownertrust(s->fpr, 6);
        qel::CertParams cert;
        cert.userid = "Added to " + s->uid;
        s->sec_primary->add_uid_cert(cert, PGP_HASH_SHA256, ctx_, s->pub_primary);
        s->pub_primary->revalidate(*s->pub);
        ASSERT_EQ(s->pub_primary->uid_count(), 2u);
        EXPECT_TRUE(s->pub_primary->get_uid(1).valid) << "our own validation";
        reimport(*s);

        expect_all_good(s->fpr, 4);
        auto key = listed(s->fpr);
        ASSERT_EQ(key.uids.size(), 2u);
        for (const auto &uid : key.uids) {
            EXPECT_EQ(uid.validity, 'u') << uid.text;
        }
        EXPECT_TRUE(key.uids[0].text == cert.userid || key.uids[1].text == cert.userid);
    }
}

TEST_F(KeySignGpg, SubkeysBoundHereAreUsedByGpg)
{
    struct {
        Maker            maker;
        pgp_pubkey_alg_t alg;
        // 0: the algorithm's capabilities, no key-flags subpacket; gpg then goes by the
        // algorithm, which must give the usage `usage` at least.
        uint8_t          flags;
        const char *     usage; // gpg's letters for the subkey, sorted
    } cases[] = {
      {Maker::Qel, PGP_PKA_EDDSA, PGP_KF_SIGN, "s"},
      {Maker::Gpg, PGP_PKA_EDDSA, 0, "s"},
      {Maker::Gpg, PGP_PKA_ECDSA, PGP_KF_SIGN, "s"},
      {Maker::Gpg, PGP_PKA_ECDH, 0, "e"},
      {Maker::Qel, PGP_PKA_RSA, PGP_KF_SIGN | PGP_KF_ENCRYPT, "es"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(maker_name(c.maker)) + ", subkey of algorithm " +
                     std::to_string(c.alg) + " with flags " + std::to_string(c.flags));
        auto s = subject(c.maker);
        ASSERT_TRUE(s);
        key_fixtures::KeyPair kp = key_fixtures::make_key(ctx_, true, s->created + 100, c.alg);
        qel::Key              subsec(kp.sec(ctx_), *s->sec_primary);
        qel::Key              subpub(kp.pub, *s->pub_primary);
        qel::BindingParams    binding;
        binding.flags = c.flags;
        s->sec_primary->add_sub_binding(subsec, subpub, binding, PGP_HASH_SHA256, ctx_);
        ASSERT_TRUE(s->sec->add_key(subsec));
        qel::Key *stored = s->pub->add_key(subpub);
        ASSERT_TRUE(stored);
        s->pub_primary->revalidate(*s->pub);
        EXPECT_TRUE(stored->valid()) << "our own validation";
        ASSERT_EQ(s->pub_primary->subkey_count(), 3u);
        home_->gpg_ok({"--import"}, export_family(*s->sec, *s->sec_primary));

        // The self-certification and three bindings.
        expect_all_good(s->fpr, 4);
        auto        key = listed(s->fpr);
        const auto *sub = listed_sub(key, subpub);
        ASSERT_TRUE(sub);
        EXPECT_EQ(std::string("ienr").find(sub->validity), std::string::npos) << sub->validity;
        std::string usage = sub->material.usage;
        std::sort(usage.begin(), usage.end());
        if (c.flags) {
            EXPECT_EQ(usage, c.usage);
        } else {
            for (char letter : std::string(c.usage)) {
                EXPECT_NE(usage.find(letter), std::string::npos) << usage;
            }
        }
        EXPECT_TRUE(qel_test::agent_has_key(*home_, upper_hex(subpub.grip().data(), subpub.grip().size())));
        if (usage.find('s') != std::string::npos) {
            qel_test::expect_gpg_signs(*home_, fpr_hex(subpub));
        }
        if (usage.find('e') != std::string::npos) {
            qel_test::expect_gpg_decrypts(*home_, fpr_hex(subpub));
        }
    }
}

} // namespace
