// Writing keys out: stored packets in transferable-key order, a primary key with the subkeys a
// store holds, the latest self-certification of a user ID, and the minimal mail-header form;
// against gpg, what is written of gpg's keys is what gpg exported, and gpg imports it whole.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "packets/stream-common.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures_k2.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace k2_fixtures;
using qel_test::bytes;
using qel_test::LogCapture;

namespace {

// Source path that the log checks expect beside the function name. It has no file extension and is
// compared as text, so moving or renaming that source breaks these checks.
const std::string SOURCE = "src/lib/key_write";

// Keeps the tag of each packet in stream order and drops the bodies, so a test can state the
// layout on its own and check the contents separately.
std::vector<int>
tags_of(const bytes &data)
{
    std::vector<int> tags;
    for (const auto &p : qel_test::read_packets(data)) {
        tags.push_back(p.tag);
    }
    return tags;
}

// Copies the stored packet, header included, into the vector type that the writers return, so that
// both can be compared directly.
bytes
raw_of(const qel::RawPacket &raw)
{
    return bytes(raw.data().begin(), raw.data().end());
}

// Joins the parts in the given order with nothing between them, because packets in a key stream
// simply follow one another. An empty list gives empty bytes.
bytes
cat_all(const std::vector<bytes> &parts)
{
    bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The tests share one key and one context, built once for the suite. A test that needs other
// signatures has to copy *tkey_ first, as the tests for the latest certification and the refusals
// do; an edit in place would reach every test that runs later.
class KeyWriteTest : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        KeySpec spec;
        spec.uid = "First <first@example.org>";
        // The order matters, since the tests pick subkeys by index: 0 is the ECDH subkey and 1 is
        // the one passed as the PQC subkey.
        spec.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT},
                        {PGP_PKA_KYBER768_X25519, 1000, PGP_KF_ENCRYPT}};
        auto tkey = make_tkey(*ctx_, spec);
        // A direct-key signature, and a second user ID with two self-certifications.
        tkey.signatures.push_back(direct(*ctx_, tkey.key, 1000));
        pgp_transferable_userid_t second;
        second.uid = make_uid("Second <second@example.org>");
        // The newer certification (1500) is listed before the older one (1200). A lookup that just
        // took the last entry would return 1200, and the test for the latest certification would
        // notice.
        second.signatures.push_back(certify(*ctx_, tkey.key, second.uid, PGP_KF_SIGN, 1500));
        second.signatures.push_back(certify(*ctx_, tkey.key, second.uid, PGP_KF_SIGN, 1200));
        tkey.userids.push_back(second);
        tkey_ = new pgp_transferable_key_t(std::move(tkey));
    }
    // GoogleTest calls this once after the last test of the suite. The statics are plain owning
    // pointers, so nothing else frees them.
    static void TearDownTestSuite()
    {
        delete tkey_;
        delete ctx_;
    }

    static qel::SecurityContext *  ctx_;
    static pgp_transferable_key_t *tkey_;
};

qel::SecurityContext *  KeyWriteTest::ctx_ = nullptr;
pgp_transferable_key_t *KeyWriteTest::tkey_ = nullptr;

} // namespace

TEST_F(KeyWriteTest, PacketsInTransferableKeyOrder)
{
    qel::Key key(*tkey_);
    ASSERT_EQ(key.uid_count(), 2u);
    bytes out = key.write_vec();
    // The subkeys are missing from this list on purpose: write_vec() covers the packets of this
    // one key, even though the transferable key it was built from has two subkeys.
    EXPECT_EQ(tags_of(out),
              (std::vector<int>{PGP_PKT_SECRET_KEY, PGP_PKT_SIGNATURE, PGP_PKT_USER_ID,
                                PGP_PKT_SIGNATURE, PGP_PKT_USER_ID, PGP_PKT_SIGNATURE,
                                PGP_PKT_SIGNATURE}));
    // The stored packets themselves, each user ID followed by its own certifications.
    const auto &uid1 = key.get_uid(1);
    EXPECT_EQ(out, cat_all({raw_of(key.rawpkt()), raw_of(key.get_keysig(0).rawpkt),
                            raw_of(key.get_uid(0).rawpkt),
                            raw_of(key.get_sig(key.get_uid(0).get_sig(0)).rawpkt),
                            raw_of(uid1.rawpkt), raw_of(key.get_sig(uid1.get_sig(0)).rawpkt),
                            raw_of(key.get_sig(uid1.get_sig(1)).rawpkt)}));
    // One key packet, two user IDs and four signatures (one direct, one on the first user ID, two
    // on the second) make 7.
    EXPECT_EQ(key.rawpkt_count(), 7u);

    // Through a destination the same bytes arrive.
    qel::MemoryDest dst;
    key.write(dst.dst());
    EXPECT_EQ(dst.werr(), QEL_SUCCESS);
    EXPECT_EQ(dst.to_vector(), out);

    // An S-expression key is its one stored packet.
    qel::Key g10(*tkey_);
    // Only the format field changes. The copy still stores all seven packets, so the shorter
    // output comes from the format alone.
    g10.format = qel::KeyFormat::G10;
    EXPECT_EQ(g10.write_vec(), raw_of(g10.rawpkt()));
}

TEST_F(KeyWriteTest, TransferableKeyWithTheSubkeysTheStoreHolds)
{
    qel::Key primary(qel::Key(*tkey_), true);
    qel::Key sub0(qel::Key(tkey_->subkeys[0], &primary), true);
    qel::Key sub1(qel::Key(tkey_->subkeys[1], &primary), true);
    // Both subkeys have to be listed in the primary key, or the one left out of the store below
    // would not be reported as missing.
    ASSERT_EQ(primary.subkey_count(), 2u);

    // Without a store: the primary key alone.
    {
        qel::MemoryDest dst;
        // Without a store there is nowhere to look the subkeys up, so the two listed fingerprints
        // are passed over and the result equals the plain write.
        primary.write_xfer(dst.dst());
        EXPECT_EQ(dst.to_vector(), primary.write_vec());
    }
    qel::KeyStore store("", *ctx_);
    {
        // Only sub1 goes into the store, and without its primary key. Logging is muted for this
        // one call, in a scope of its own, so that it is over before the capture below begins.
        qel::LogStop quiet;
        ASSERT_TRUE(store.add_key(sub1));
    }
    qel::MemoryDest dst;
    LogCapture      log;
    primary.write_xfer(dst.dst(), &store);
    std::string out = log.text();
    // The expected warning is matched with the fingerprint in it, so the hex has to be in the same
    // lower case as the message.
    std::string missing = qel::bin_to_hex(sub0.fp().vec(), qel::HexFormat::Lowercase);
    EXPECT_TRUE(
      qel_test::is_log_line(out, "write_xfer", SOURCE, "Warning! Subkey " + missing + " not found."))
      << out;
    EXPECT_EQ(dst.werr(), QEL_SUCCESS);
    // A subkey that is not found is no write error: the output is the primary key followed by the
    // subkey that was found. The expected bytes come from the store's copy, which is the one
    // write_xfer() can reach.
    EXPECT_EQ(dst.to_vector(), cat_all({primary.write_vec(), store.get_key(sub1.fp())->write_vec()}));

    // A destination that fails: nothing more is tried after the primary key.
    uint8_t         small[8];
    // Eight bytes cannot hold the key packet, so the failure comes while the primary key is
    // written, before any subkey.
    qel::MemoryDest tiny(small, sizeof(small));
    LogCapture      log2;
    primary.write_xfer(tiny.dst(), &store);
    EXPECT_NE(tiny.werr(), QEL_SUCCESS);
    std::string out2 = log2.text();
    // The sink says why first.
    EXPECT_TRUE(qel_test::contains(out2, "write_xfer() src/lib/key_write:"));
    // The bracket before and the newline after pin the whole message, so a longer text that merely
    // contains these words would not pass.
    EXPECT_TRUE(qel_test::contains(out2, "] Failed to export primary key\n")) << out2;
}

TEST_F(KeyWriteTest, LatestValidSelfCertificationOfAUserID)
{
    pgp_transferable_key_t tkey(*tkey_);
    // A third party's newer certification and a broken newer self-certification of user ID 1.
    KeySpec                other;
    auto                   stranger = make_tkey(*ctx_, other);
    // At 5000 this is newer than both genuine self-certifications, so choosing by date without
    // looking at the issuer would pick it.
    tkey.userids[1].signatures.push_back(
      certify_other(*ctx_, stranger.key, tkey.key, tkey.userids[1].uid, 5000));
    auto broken = certify(*ctx_, tkey.key, tkey.userids[1].uid, PGP_KF_SIGN, 1000);
    // The time is changed after signing and the hashed data is rebuilt to match, but the signature
    // value still covers the old data. The result is the newest certification by date and fails
    // verification.
    broken.set_creation(6000);
    broken.fill_hashed_data();
    tkey.userids[1].signatures.push_back(broken);
    // Two self-certifications of user ID 0 made at the same time: the later listed wins.
    tkey.userids[0].signatures.push_back(
      certify(*ctx_, tkey.key, tkey.userids[0].uid, PGP_KF_CERTIFY, 1000));

    qel::KeyStore store("", *ctx_);
    // The stranger's key is stored as well, so its certification is passed over for being made by
    // another key and not for lack of the signer's key.
    store_tkey(store, stranger, true);
    qel::Key *key = store_tkey(store, tkey, true);
    ASSERT_TRUE(key && key->valid());

    qel::Signature *c1 = key->latest_uid_selfcert(1);
    ASSERT_TRUE(c1);
    // The candidates are 1500, 1200, 5000 by another key and 6000 that does not verify. Dropping
    // the last two leaves 1500 as the latest.
    EXPECT_EQ(c1->sig.creation(), 1500u);
    qel::Signature *c0 = key->latest_uid_selfcert(0);
    ASSERT_TRUE(c0);
    // Both certifications carry the same creation time, so only the signature ID can tell which
    // one was chosen. Index 1 is the one appended above.
    EXPECT_EQ(c0->sigid, key->get_sig(key->get_uid(0).get_sig(1)).sigid);
    // The key has two user IDs, so index 2 is one past the end and has to answer null instead of
    // reading out of range.
    EXPECT_EQ(key->latest_uid_selfcert(2), nullptr);
}

TEST_F(KeyWriteTest, AutocryptFormHasOneUserIDAndOneSubkey)
{
    qel::KeyStore store("", *ctx_);
    qel::Key *    key = store_tkey(store, *tkey_, true);
    ASSERT_TRUE(key && key->valid());
    qel::Key *enc = store.get_subkey(*key, 0);
    qel::Key *pqc = store.get_subkey(*key, 1);
    ASSERT_TRUE(enc && pqc);

    struct Case {
        const char *     what;
        uint32_t         uid;
        qel::Key *       pqc;
        // In OpenPGP 6 is a public key, 13 a user ID, 2 a signature and 14 a public subkey. A PQC
        // subkey adds one more pair of 14 and 2 at the end.
        std::vector<int> tags;
    } cases[] = {
      {"first user ID", 0, nullptr, {6, 13, 2, 14, 2}},
      {"second user ID", 1, nullptr, {6, 13, 2, 14, 2}},
      {"with pqc subkey", 0, pqc, {6, 13, 2, 14, 2, 14, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qel::MemoryDest dst;
        ASSERT_TRUE(key->write_autocrypt(dst.dst(), *enc, c.uid, c.pqc));
        bytes out = dst.to_vector();
        EXPECT_EQ(tags_of(out), c.tags);
        auto pkts = qel_test::read_packets(out);
        // The checks below index up to packet 4, the binding of the encryption subkey, so a
        // shorter output has to stop the test here.
        ASSERT_GE(pkts.size(), 5u);
        EXPECT_EQ(qel_test::to_string(pkts[1].body), qel_test::to_string(key->get_uid(c.uid).pkt.uid));
        // Called with false, write() gives the signature body without a packet header, which is
        // what the parsed packet holds.
        EXPECT_EQ(pkts[2].body, key->latest_uid_selfcert(c.uid)->sig.write(false));
        EXPECT_EQ(pkts[4].body, enc->latest_binding(true)->sig.write(false));
        // Every header in the new format.
        size_t pos = 0;
        for (const auto &p : pkts) {
            // The two top bits are both set only in a new-format header; an old-format one has 10
            // there. Stepping by the size of the re-encoded packet finds the next header only
            // while the lengths are encoded the same way too.
            EXPECT_EQ(out[pos] & 0xC0, 0xC0);
            pos += qel_test::new_packet(p.tag, p.body).size();
        }
    }
}

TEST_F(KeyWriteTest, AutocryptRefusals)
{
    qel::KeyStore pubs("", *ctx_);
    qel::Key *    pub = store_tkey(pubs, *tkey_, true);
    qel::KeyStore secs("", *ctx_);
    qel::Key *    sec = store_tkey(secs, *tkey_, false);
    ASSERT_TRUE(pub && sec);
    qel::Key *enc = pubs.get_subkey(*pub, 0);
    qel::Key *pqc = pubs.get_subkey(*pub, 1);
    qel::Key *sec_pqc = secs.get_subkey(*sec, 1);

    // A subkey whose only binding does not verify.
    pgp_transferable_key_t badbind(*tkey_);
    auto &                 binding = badbind.subkeys[0].signatures[0];
    // Moving the creation time by one second without signing again leaves the binding in place but
    // makes its signature value wrong.
    binding.set_creation(binding.creation() + 1);
    binding.fill_hashed_data();
    qel::KeyStore bads("", *ctx_);
    qel::Key *    bad = store_tkey(bads, badbind, true);
    ASSERT_TRUE(bad);
    qel::Key *badsub = bads.get_subkey(*bad, 0);
    ASSERT_TRUE(badsub);

    struct Case {
        const char *what;
        qel::Key *  key;
        qel::Key *  sub;
        uint32_t    uid;
        qel::Key *  pqc;
        const char *log;
    } cases[] = {
      {"no such user ID", pub, enc, 2, nullptr, "No valid uid certification"},
      {"binding does not verify", bad, badsub, 0, nullptr, "No valid binding for subkey"},
      {"secret primary", sec, enc, 0, nullptr, "Public key required"},
      {"secret subkey", pub, secs.get_subkey(*sec, 0), 0, nullptr, "Public key required"},
      {"secret pqc subkey", pub, enc, 0, sec_pqc, "Public key required for PQC subkey"},
      {"pqc subkey without binding", pub, enc, 0, badsub, "No valid binding for PQC subkey"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The table takes some subkeys straight from get_subkey(), so a failed lookup shows up
        // here before the pointer is dereferenced.
        ASSERT_TRUE(c.sub);
        qel::MemoryDest dst;
        LogCapture      log;
        EXPECT_FALSE(c.key->write_autocrypt(dst.dst(), *c.sub, c.uid, c.pqc));
        EXPECT_TRUE(qel_test::is_log_line(log.text(), "write_autocrypt", SOURCE, c.log));
        // A refusal has to come before the first byte of output, also when the fault is in the PQC
        // subkey, which would be written last.
        EXPECT_EQ(dst.writeb(), 0u);
    }
    ASSERT_TRUE(pqc);
}

namespace {

// Signature lines of `gpg --with-colons --check-sigs`: the validity field of each "sig" and
// "rev" record.
std::vector<std::string>
sig_checks(const std::string &listing)
{
    std::vector<std::string> out;
    std::istringstream       in(listing);
    std::string              line;
    while (std::getline(in, line)) {
        if ((line.rfind("sig:", 0) == 0) || (line.rfind("rev:", 0) == 0)) {
            // Takes the text from index 4 up to the next colon: "sig:!::22:" gives "!". An empty
            // field gives an empty string, which then fails the comparison with "!".
            out.push_back(line.substr(4, line.find(':', 4) - 4));
        }
    }
    return out;
}

} // namespace

TEST(KeyWriteGnupg, WrittenGpgKeysImportBackWhole)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not found";
    }
    qel_test::GnupgHome maker;
    std::string fpr = maker.gen_key("Writer <writer@example.org>", "ed25519", "sign", "never");
    ASSERT_FALSE(fpr.empty());
    maker.gpg_ok({"--quick-add-key", fpr, "cv25519", "encr", "never"});
    maker.gpg_ok({"--quick-add-key", fpr, "ed25519", "sign", "never"});
    maker.gpg_ok({"--quick-add-uid", fpr, "Writer Two <two@example.org>"});

    struct Case {
        const char *what;
        const char *export_cmd;
        bool        secret;
    } cases[] = {
      {"public", "--export", false},
      {"secret", "--export-secret-keys", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes                exported = maker.gpg_ok({c.export_cmd, fpr});
        qel::SecurityContext ctx;
        qel::KeyStore        store("", ctx);
        auto                 keys = store_keys(store, exported);
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_TRUE(keys[0]);
        ASSERT_EQ(keys[0]->subkey_count(), 2u);
        ASSERT_EQ(keys[0]->is_secret(), c.secret);

        qel::MemoryDest dst;
        keys[0]->write_xfer(dst.dst(), &store);
        ASSERT_EQ(dst.werr(), QEL_SUCCESS);
        bytes written = dst.to_vector();
        // The packets are gpg's own, in gpg's order (the headers are written in the new format).
        EXPECT_EQ(qel_test::read_packets(written), qel_test::read_packets(exported));

        qel_test::GnupgHome user;
        user.gpg_ok({"--import"}, written);
        EXPECT_EQ(user.fingerprints(fpr), maker.fingerprints(fpr));
        auto checks =
          sig_checks(qel_test::to_string(user.gpg_ok({"--with-colons", "--check-sigs", fpr})));
        // Two self-certifications and two bindings, all good.
        EXPECT_EQ(checks, (std::vector<std::string>{"!", "!", "!", "!"}));
        if (c.secret) {
            auto listing = qel_test::to_string(user.gpg_ok({"--with-colons", "-K", fpr}));
            // The leading newline ties the match to the start of a record, so the text cannot be
            // found inside another field.
            EXPECT_NE(listing.find("\nssb:"), std::string::npos) << listing;
            // Signing in the new home shows that the secret values survived the trip, which a
            // listing alone would not prove.
            bytes sig = user.gpg_ok({"-u", fpr, "--sign", "-o", "-"}, qel_test::to_bytes("x\n"));
            EXPECT_EQ(user.gpg({"--verify"}, sig).status, 0);
        }
    }
}
