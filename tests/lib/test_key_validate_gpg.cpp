// Key validation against keys that gpg made and that were changed after the fact: a signing
// subkey whose back-signature (and key flags) are taken away, a subkey whose expiry was set after
// an earlier export. gpg and the key model must agree on what is usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/signatures.h"
#include "lib/key.h"
#include "lib/raw_packet.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-common.h"
#include "packets/stream-sig-hash.h"
#include "packets/stream-transferable.h"
#include "support/gnupg_home.h"
#include "support/key_io.h"
#include "support/test_util.h"

namespace {

constexpr uint32_t GPG_TIME = 1600000000;

// The store's view of a keyring: every key with its subkeys, validated.
qel::Key *
load(qel::KeyStore &store, const pgp_transferable_key_t &tkey)
{
    qel::Key              primary(tkey);
    std::vector<qel::Key> subs;
    for (const auto &sub : tkey.subkeys) {
        subs.emplace_back(sub, &primary);
    }
    qel::Key *res = store.add_key(primary);
    for (const auto &sub : subs) {
        EXPECT_TRUE(store.add_key(sub));
    }
    if (res) {
        res->revalidate(store);
    }
    return res;
}

TEST(KeyValidateGpg, SigningSubkeyWithoutBackSignatureIsRefusedByBoth)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome maker;
    maker.passphrase = "";
    const std::string t0 = "--faked-system-time=" + std::to_string(GPG_TIME) + "!";
    maker.gpg_ok({t0, "--quick-gen-key", "Back <back@qel.test>", "ed25519", "cert", "never"});
    std::string fpr = maker.fingerprints("back@qel.test").at(0);
    maker.gpg_ok({t0, "--quick-add-key", fpr, "ed25519", "sign", "never"});
    maker.gpg_ok({t0, "--quick-add-key", fpr, "cv25519", "encr", "never"});
    pgp_transferable_key_t tkey = qel_test::read_tkey(maker.gpg_ok({"--export-secret-keys", fpr}));
    ASSERT_EQ(tkey.subkeys.size(), 2u);

    // The binding stays a good signature: the embedded back-signature is in its unhashed area.
    pgp_transferable_key_t stripped = tkey;
    pgp::pkt::Signature &  binding = stripped.subkeys[0].signatures.at(0);
    size_t idx = binding.find_subpkt(pgp::pkt::sigsub::Type::EmbeddedSignature, false);
    ASSERT_NE(idx, pgp::pkt::Signature::npos);
    binding.remove_subpkt(idx);
    ASSERT_EQ(binding.find_subpkt(pgp::pkt::sigsub::Type::EmbeddedSignature, false),
              pgp::pkt::Signature::npos);

    // Key flags left out as well, the binding signed anew by the primary key: the subkey gets
    // its algorithm's capabilities, which include signing, so it still needs the back-signature.
    pgp_transferable_key_t unflagged = stripped;
    {
        pgp::pkt::Signature &bare = unflagged.subkeys[0].signatures.at(0);
        size_t flags = bare.find_subpkt(pgp::pkt::sigsub::Type::KeyFlags, true);
        ASSERT_NE(flags, pgp::pkt::Signature::npos);
        bare.remove_subpkt(flags);
        bare.fill_hashed_data();
        qel::SecurityContext sctx;
        qel::Key             signer(unflagged.key);
        auto hash = signature_hash_binding(bare, unflagged.key, unflagged.subkeys[0].subkey);
        signature_calculate(bare, *signer.material(), *hash, sctx);
        ASSERT_EQ(bare.key_flags(), 0);
    }

    // Made by the subkey while gpg knows the back-signature.
    const std::string now = "--faked-system-time=" + std::to_string(GPG_TIME + 1000) + "!";
    qel_test::TempDir dir;
    qel_test::write_file(dir.file("data"), std::string("signed by the subkey"));
    maker.gpg_ok({now, "-u", fpr, "-o", dir.file("data.sig"), "--detach-sign", dir.file("data")});

    qel::SecurityContext ctx;
    ctx.set_time(GPG_TIME + 1000);
    struct {
        const char *            name;
        pgp_transferable_key_t &key;
        bool                    strip;
    } variants[] = {
      {"as gpg made it", tkey, false},
      {"back-signature taken away", stripped, true},
      {"key flags and back-signature taken away", unflagged, true},
    };
    for (auto &variant : variants) {
        SCOPED_TRACE(variant.name);
        pgp_transferable_key_t &key = variant.key;
        const bool              strip = variant.strip;
        qel::KeyStore           store("", ctx);
        qel::Key *              primary = load(store, key);
        ASSERT_TRUE(primary);
        EXPECT_TRUE(primary->valid());
        ASSERT_EQ(primary->subkey_count(), 2u);
        qel::Key *sign = store.get_subkey(*primary, 0);
        qel::Key *encr = store.get_subkey(*primary, 1);
        ASSERT_TRUE(sign && encr);
        EXPECT_EQ(sign->valid(), !strip);
        EXPECT_TRUE(encr->valid());
        if (strip) {
            ASSERT_FALSE(sign->get_sig(0).validity.errors().empty());
            EXPECT_EQ(sign->get_sig(0).validity.errors()[0], QEL_ERROR_SIG_NO_PRIMARY_BINDING);
        }

        // gpg, holding the same key, accepts a signature by that subkey only when we call the
        // subkey valid: without the back-signature it is not cross-certified.
        qel_test::GnupgHome viewer;
        pgp_transferable_key_t pub(key, true);
        for (auto &sub : pub.subkeys) {
            sub = pgp_transferable_subkey_t(sub, true);
        }
        viewer.gpg_ok({"--import"}, qel_test::write_tkey(pub));
        auto verified = viewer.gpg({now, "--verify", dir.file("data.sig"), dir.file("data")});
        EXPECT_EQ(verified.status == 0, sign->valid()) << verified.err;
        EXPECT_EQ(verified.err.find("not cross-certified") != std::string::npos, strip)
          << verified.err;
    }
}

} // namespace

namespace {

// gpg's validity letter of the first subkey in a colon listing.
char
first_sub_validity(const std::string &listing)
{
    size_t pos = listing.find("\nsub:");
    return (pos == std::string::npos || pos + 5 >= listing.size()) ? '?' : listing[pos + 5];
}

} // namespace

// An export from before a subkey's expiry was set and one from after carry both bindings once
// merged; gpg goes by the newer one, and so must the key model.
TEST(KeyValidateGpg, NewerBindingExpiresTheSubkeyAfterMerging)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome maker;
    maker.passphrase = "";
    const std::string t0 = "--faked-system-time=" + std::to_string(GPG_TIME) + "!";
    const std::string t1 = "--faked-system-time=" + std::to_string(GPG_TIME + 100) + "!";
    maker.gpg_ok({t0, "--quick-gen-key", "Exp <exp@qel.test>", "ed25519", "cert", "never"});
    std::string fpr = maker.fingerprints("exp@qel.test").at(0);
    maker.gpg_ok({t0, "--quick-add-key", fpr, "cv25519", "encr", "never"});
    std::string sub = maker.fingerprints(fpr).at(1);
    qel_test::bytes before = maker.gpg_ok({"--export", fpr});
    maker.gpg_ok({t1, "--quick-set-expire", fpr, "seconds=1000", sub});
    qel_test::bytes after = maker.gpg_ok({"--export", fpr});

    qel_test::GnupgHome viewer;
    viewer.gpg_ok({"--import"}, before);
    viewer.gpg_ok({"--import"}, after);

    qel::SecurityContext ctx;
    qel::KeyStore        store("", ctx);
    ASSERT_TRUE(load(store, qel_test::read_tkey(before)));
    qel::Key *primary = load(store, qel_test::read_tkey(after));
    ASSERT_TRUE(primary);
    qel::Key *subkey = store.get_subkey(*primary, 0);
    ASSERT_TRUE(subkey);
    ASSERT_EQ(subkey->sig_count(), 2u);

    for (uint32_t t : {GPG_TIME + 500, GPG_TIME + 5000}) {
        SCOPED_TRACE(t);
        ctx.set_time(t);
        primary->revalidate(store);
        std::string listing = qel_test::to_string(viewer.gpg_ok(
          {"--faked-system-time=" + std::to_string(t) + "!", "--with-colons", "-k", fpr}));
        char gpg_validity = first_sub_validity(listing);
        ASSERT_NE(gpg_validity, '?') << listing;
        EXPECT_TRUE(primary->valid());
        EXPECT_EQ(subkey->expired(), gpg_validity == 'e') << listing;
        EXPECT_EQ(subkey->valid(), gpg_validity != 'e') << listing;
    }
    // The later time is past the new expiry: gpg must have called it expired.
    EXPECT_TRUE(subkey->expired());
}
