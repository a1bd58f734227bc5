// Key validation against keys that gpg made and that were changed after the fact: a signing
// subkey whose back-signature is taken away. gpg and the key model must agree on what is usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key.h"
#include "lib/raw_packet.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-common.h"
#include "packets/stream-transferable.h"
#include "support/gnupg_home.h"
#include "support/test_util.h"

namespace {

constexpr uint32_t GPG_TIME = 1600000000;

pgp_transferable_key_t
read_key(const qel_test::bytes &data)
{
    qel::MemorySource  src(data);
    pgp_key_sequence_t seq;
    EXPECT_EQ(process_pgp_keys(src.src(), seq, false), QEL_SUCCESS);
    EXPECT_EQ(seq.keys.size(), 1u);
    return seq.keys.empty() ? pgp_transferable_key_t() : seq.keys[0];
}

// The transferable key as packets, each re-serialized from its record.
qel_test::bytes
write_key(pgp_transferable_key_t &key)
{
    qel::MemoryDest out;
    qel::RawPacket(key.key).write(out.dst());
    for (const auto &sig : key.signatures) {
        qel::RawPacket(sig).write(out.dst());
    }
    for (const auto &uid : key.userids) {
        qel::RawPacket(uid.uid).write(out.dst());
        for (const auto &sig : uid.signatures) {
            qel::RawPacket(sig).write(out.dst());
        }
    }
    for (auto &sub : key.subkeys) {
        qel::RawPacket(sub.subkey).write(out.dst());
        for (const auto &sig : sub.signatures) {
            qel::RawPacket(sig).write(out.dst());
        }
    }
    return out.to_vector();
}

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
    pgp_transferable_key_t tkey = read_key(maker.gpg_ok({"--export-secret-keys", fpr}));
    ASSERT_EQ(tkey.subkeys.size(), 2u);

    // The binding stays a good signature: the embedded back-signature is in its unhashed area.
    pgp_transferable_key_t stripped = tkey;
    pgp::pkt::Signature &  binding = stripped.subkeys[0].signatures.at(0);
    size_t idx = binding.find_subpkt(pgp::pkt::sigsub::Type::EmbeddedSignature, false);
    ASSERT_NE(idx, pgp::pkt::Signature::npos);
    binding.remove_subpkt(idx);
    ASSERT_EQ(binding.find_subpkt(pgp::pkt::sigsub::Type::EmbeddedSignature, false),
              pgp::pkt::Signature::npos);

    // Made by the subkey while gpg knows the back-signature.
    const std::string now = "--faked-system-time=" + std::to_string(GPG_TIME + 1000) + "!";
    qel_test::TempDir dir;
    qel_test::write_file(dir.file("data"), std::string("signed by the subkey"));
    maker.gpg_ok({now, "-u", fpr, "-o", dir.file("data.sig"), "--detach-sign", dir.file("data")});

    qel::SecurityContext ctx;
    ctx.set_time(GPG_TIME + 1000);
    for (bool strip : {false, true}) {
        SCOPED_TRACE(strip ? "back-signature taken away" : "as gpg made it");
        pgp_transferable_key_t &key = strip ? stripped : tkey;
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
        viewer.gpg_ok({"--import"}, write_key(pub));
        auto verified = viewer.gpg({now, "--verify", dir.file("data.sig"), dir.file("data")});
        EXPECT_EQ(verified.status == 0, sign->valid()) << verified.err;
        EXPECT_EQ(verified.err.find("not cross-certified") != std::string::npos, strip)
          << verified.err;
    }
}

} // namespace
