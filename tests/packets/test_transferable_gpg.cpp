// Transferable keys against GnuPG: keyrings gpg exports (binary and armored, public and secret,
// with several user IDs, a photo ID, a revoked user ID and a designated revoker) and gpg's own
// keyring file with its trust packets are read, written back packet for packet, and imported and
// used by gpg again; damaged copies of them in strict and skip-errors mode; armored exports inside
// an e-mail's text; a keyring with a photo ID too large to hold, and one whose photo bytes look
// like packets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/fingerprint.h"
#include "support/framed_packets.h"
#include "support/gnupg_home.h"
#include "transferable_test_util.h"

using namespace tkey_test;

namespace {

std::string
fp_hex(const pgp_key_pkt_t &key)
{
    pgp::Fingerprint fp(key);
    return qel::bin_to_hex(fp.data(), fp.size());
}

// Fingerprints of every key and subkey in sequence order.
std::vector<std::string>
fingerprints(const pgp_key_sequence_t &seq)
{
    std::vector<std::string> out;
    for (const auto &key : seq.keys) {
        out.push_back(fp_hex(key.key));
        for (const auto &sub : key.subkeys) {
            out.push_back(fp_hex(sub.subkey));
        }
    }
    return out;
}

// A keyring rebuilt from packets, each with a new-format header.
bytes
join(const std::vector<Packet> &pkts)
{
    bytes out;
    for (const auto &p : pkts) {
        bytes one = packet(p.tag, p.body);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

class TransferableGpg : public testing::Test {
  protected:
    static std::unique_ptr<qel_test::GnupgHome> home_;
    static std::vector<std::string>             fprs_;
    static bytes                                pubring_;
    static bytes                                pubring_armored_;
    static bytes                                secring_;
    static bytes                                secring_armored_;
    static bytes                                keyring_file_;

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = std::make_unique<qel_test::GnupgHome>();
        auto &h = *home_;
        // A keyring file in the old format makes gpg keep trust packets in it.
        qel_test::write_file(h.file("pubring.gpg"), bytes());

        std::string revoker = h.gen_key("Revoker <revoker@example.com>", "nistp256", "sign");
        h.gpg_ok({"--quick-add-key", revoker, "nistp256", "encr", "never"});
        std::string main = h.gen_key("Main <main@example.com>", "ed25519", "sign");
        h.gpg_ok({"--quick-add-key", main, "cv25519", "encr", "never"});
        h.gpg_ok({"--quick-add-uid", main, "Second <second@example.com>"});
        h.gpg_ok({"--quick-add-uid", main, "Old <old@example.com>"});
        h.gpg_ok({"--quick-revoke-uid", main, "Old <old@example.com>"});
        // A tiny JPEG (start and end markers around a JFIF header) for a photo ID.
        std::string photo = h.file("photo.jpg");
        qel_test::write_file(photo, qel_test::unhex("FFD8FFE000104A46494600010100000100010000FFD9"));
        h.gpg_ok({"--command-fd", "0", "--edit-key", main},
                 qel_test::to_bytes("addphoto\n" + photo + "\nsave\n"));
        h.gpg_ok({"--command-fd", "0", "--edit-key", main},
                 qel_test::to_bytes("addrevoker\n" + revoker + "\ny\nsave\n"));
        std::string rsa = h.gen_key("RSA <rsa@example.com>", "rsa2048", "sign");

        for (const auto &fp : {revoker, main, rsa}) {
            for (const auto &f : h.fingerprints(fp)) {
                fprs_.push_back(f);
            }
        }
        pubring_ = h.gpg_ok({"--export"});
        pubring_armored_ = h.gpg_ok({"--armor", "--export"});
        secring_ = h.gpg_ok({"--export-secret-keys"});
        secring_armored_ = h.gpg_ok({"--armor", "--export-secret-keys"});
        keyring_file_ = qel_test::read_file(h.file("pubring.gpg"));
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
    }
};

std::unique_ptr<qel_test::GnupgHome> TransferableGpg::home_;
std::vector<std::string>             TransferableGpg::fprs_;
bytes                                TransferableGpg::pubring_;
bytes                                TransferableGpg::pubring_armored_;
bytes                                TransferableGpg::secring_;
bytes                                TransferableGpg::secring_armored_;
bytes                                TransferableGpg::keyring_file_;

} // namespace

TEST_F(TransferableGpg, PublicKeys)
{
    // The fixture has what the checks below rely on.
    auto pkts = read_packets(pubring_);
    auto count = [&](int tag) {
        size_t n = 0;
        for (const auto &p : pkts) {
            n += p.tag == tag;
        }
        return n;
    };
    EXPECT_EQ(count(PGP_PKT_PUBLIC_KEY), 3u);
    EXPECT_EQ(count(PGP_PKT_PUBLIC_SUBKEY), 2u);
    EXPECT_EQ(count(PGP_PKT_USER_ID), 5u);
    EXPECT_EQ(count(PGP_PKT_USER_ATTR), 1u);
    EXPECT_EQ(count(PGP_PKT_TRUST), 0u);
    bool has_trust = false;
    for (const auto &p : read_packets(keyring_file_)) {
        has_trust |= p.tag == PGP_PKT_TRUST;
    }
    EXPECT_TRUE(has_trust);

    for (const bytes *input : {&pubring_, &pubring_armored_, &keyring_file_}) {
        SCOPED_TRACE(input == &pubring_ ? "binary" : input == &pubring_armored_ ? "armored" : "pubring.gpg");
        pgp_key_sequence_t seq;
        ASSERT_EQ(read_keys(*input, seq, false), QEL_SUCCESS);
        ASSERT_EQ(seq.keys.size(), 3u);
        EXPECT_EQ(fingerprints(seq), fprs_);

        // The main key: a designated-revoker direct signature, three user IDs (one revoked, so
        // with two signatures), the photo ID and the encryption subkey.
        const auto &main = seq.keys[1];
        ASSERT_EQ(main.signatures.size(), 1u);
        EXPECT_EQ(main.signatures[0].type, PGP_SIG_DIRECT);
        EXPECT_TRUE(main.signatures[0].has_revoker());
        EXPECT_EQ(qel::bin_to_hex(main.signatures[0].revoker().vec()), fprs_[0]);
        ASSERT_EQ(main.userids.size(), 4u);
        size_t attrs = 0, revoked = 0;
        for (const auto &u : main.userids) {
            attrs += u.uid.tag == PGP_PKT_USER_ATTR;
            for (const auto &s : u.signatures) {
                revoked += s.type == PGP_SIG_REV_CERT;
            }
        }
        EXPECT_EQ(attrs, 1u);
        EXPECT_EQ(revoked, 1u);
        ASSERT_EQ(main.subkeys.size(), 1u);
        EXPECT_EQ(main.subkeys[0].signatures.size(), 1u);
        EXPECT_EQ(main.subkeys[0].signatures[0].type, PGP_SIG_SUBKEY);
        EXPECT_TRUE(seq.keys[2].subkeys.empty());
    }

    pgp_key_sequence_t seq;
    ASSERT_EQ(read_keys(pubring_, seq, false), QEL_SUCCESS);
    bytes ours = write_keys(seq);

    // gpg writes old-format headers, the raw packets new-format ones: the packets are the same.
    EXPECT_EQ(read_packets(ours), read_packets(pubring_));
    EXPECT_EQ(ours, join(read_packets(pubring_)));

    // Reading what we wrote and writing it again changes nothing.
    pgp_key_sequence_t again;
    ASSERT_EQ(read_keys(ours, again, false), QEL_SUCCESS);
    EXPECT_EQ(write_keys(again), ours);

    // The keyring file with its trust packets gives the same keys, without the trust packets.
    pgp_key_sequence_t file;
    ASSERT_EQ(read_keys(keyring_file_, file, false), QEL_SUCCESS);
    EXPECT_EQ(read_packets(write_keys(file)), without_trust(read_packets(keyring_file_)));
    EXPECT_EQ(fingerprints(file), fprs_);

    // gpg imports what we wrote and exports exactly what it exported before.
    qel_test::GnupgHome other;
    other.gpg_ok({"--import"}, ours);
    EXPECT_EQ(other.gpg_ok({"--export"}), pubring_);
}

TEST_F(TransferableGpg, SecretKeys)
{
    // Each export encrypts the secret parts anew: compare the armored one with its own bytes.
    bytes dearmored = home_->gpg_ok({"--dearmor"}, secring_armored_);
    for (const bytes *input : {&secring_, &secring_armored_}) {
        SCOPED_TRACE(input == &secring_ ? "binary" : "armored");
        pgp_key_sequence_t seq;
        ASSERT_EQ(read_keys(*input, seq, false), QEL_SUCCESS);
        ASSERT_EQ(seq.keys.size(), 3u);
        EXPECT_EQ(fingerprints(seq), fprs_);
        for (const auto &key : seq.keys) {
            EXPECT_EQ(key.key.tag, PGP_PKT_SECRET_KEY);
            for (const auto &sub : key.subkeys) {
                EXPECT_EQ(sub.subkey.tag, PGP_PKT_SECRET_SUBKEY);
            }
        }
        bytes ours = write_keys(seq);
        EXPECT_EQ(read_packets(ours), read_packets(input == &secring_ ? secring_ : dearmored));
    }

    // gpg takes the secret keys we wrote and signs with them under the same password.
    pgp_key_sequence_t seq;
    ASSERT_EQ(read_keys(secring_, seq, false), QEL_SUCCESS);
    qel_test::GnupgHome other;
    other.gpg_ok({"--import"}, write_keys(seq));
    qel_test::TempDir tmp;
    qel_test::write_file(tmp.file("msg.txt"), std::string("signed by an imported key\n"));
    for (size_t idx : {0, 2, 4}) {
        SCOPED_TRACE(fprs_[idx]);
        std::string sigfile = tmp.file("msg." + std::to_string(idx) + ".sig");
        other.gpg_ok({"--local-user", fprs_[idx], "--output", sigfile, "--detach-sign",
                      tmp.file("msg.txt")});
        home_->gpg_ok({"--verify", sigfile, tmp.file("msg.txt")});
    }

    // A public-only copy of each key is what gpg exports as the public key, primary packet-wise.
    for (size_t i = 0; i < seq.keys.size(); i++) {
        pgp_transferable_key_t pub(seq.keys[i], true);
        EXPECT_EQ(pub.key.tag, PGP_PKT_PUBLIC_KEY);
        EXPECT_EQ(fp_hex(pub.key), fp_hex(seq.keys[i].key));
    }

    // Secret and public blocks in one armored input give all keys and a warning.
    LogCapture         log;
    pgp_key_sequence_t both;
    ASSERT_EQ(read_keys(cat({secring_armored_, pubring_armored_}), both, false), QEL_SUCCESS);
    std::string lines = log.text();
    ASSERT_EQ(both.keys.size(), 6u);
    EXPECT_EQ(both.keys[0].key.tag, PGP_PKT_SECRET_KEY);
    EXPECT_EQ(both.keys[5].key.tag, PGP_PKT_PUBLIC_KEY);
    EXPECT_NE(lines.find("warning! public keys are mixed together with secret ones!"),
              std::string::npos);
}

TEST_F(TransferableGpg, DamagedKeyringStrictVersusSkip)
{
    const std::vector<Packet> good = read_packets(pubring_);
    // Index of the n-th packet with `tag`.
    auto nth = [&](int tag, size_t n) {
        for (size_t i = 0; i < good.size(); i++) {
            if (good[i].tag == tag && !n--) {
                return i;
            }
        }
        ADD_FAILURE() << "no packet " << tag;
        return size_t(0);
    };
    struct Case {
        const char *             name;
        std::function<void(std::vector<Packet> &)> damage;
        qel_result_t             strict;
        // Fingerprints left in skip-errors mode, by index into the fixture's list.
        std::vector<size_t> left;
        // Packets gone in skip-errors mode: the damaged ones and what belongs to them.
        size_t dropped;
    };
    std::vector<Case> cases = {
        {"marker between the first two keys",
         [&](std::vector<Packet> &p) { p.insert(p.begin() + nth(PGP_PKT_PUBLIC_KEY, 1), {10, {'P', 'G', 'P'}}); },
         QEL_ERROR_BAD_FORMAT, {0, 1, 2, 3, 4}, 1},
        {"marker at the end",
         [&](std::vector<Packet> &p) { p.push_back({10, {'P', 'G', 'P'}}); },
         QEL_ERROR_BAD_FORMAT, {0, 1, 2, 3, 4}, 1},
        {"experimental packet before the last key",
         [&](std::vector<Packet> &p) { p.insert(p.begin() + nth(PGP_PKT_PUBLIC_KEY, 2), {62, {1, 2}}); },
         QEL_ERROR_BAD_FORMAT, {0, 1, 2, 3, 4}, 1},
        {"photo ID certification of unknown version",
         [&](std::vector<Packet> &p) { p[nth(PGP_PKT_USER_ATTR, 0) + 1].body[0] = 9; },
         QEL_ERROR_BAD_FORMAT, {0, 1, 2, 3, 4}, 1},
        {"encryption subkey of the main key with an unknown algorithm",
         [&](std::vector<Packet> &p) { p[nth(PGP_PKT_PUBLIC_SUBKEY, 1)].body[5] = 100; },
         QEL_ERROR_BAD_FORMAT, {0, 1, 2, 4}, 2},
        {"first primary key with an unknown algorithm",
         [&](std::vector<Packet> &p) { p[0].body[5] = 100; },
         QEL_ERROR_BAD_FORMAT, {2, 3, 4}, nth(PGP_PKT_PUBLIC_KEY, 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Packet> pkts = good;
        c.damage(pkts);
        bytes input = join(pkts);

        pgp_key_sequence_t strict;
        {
            LogCapture log;
            EXPECT_EQ(read_keys(input, strict, false), c.strict);
        }
        EXPECT_TRUE(strict.keys.empty());

        pgp_key_sequence_t skip;
        {
            LogCapture log;
            ASSERT_EQ(read_keys(input, skip, true), QEL_SUCCESS);
        }
        std::vector<std::string> want;
        for (size_t i : c.left) {
            want.push_back(fprs_[i]);
        }
        EXPECT_EQ(fingerprints(skip), want);
        EXPECT_EQ(read_packets(write_keys(skip)).size(), pkts.size() - c.dropped);
    }
}

// Keys arrive in e-mail: gpg imports an armored export with a greeting before it and an e-mail
// signature after it, and so do we.
TEST_F(TransferableGpg, TextAroundArmoredExport)
{
    const bytes hello = qel_test::to_bytes("Hi Bob,\n\nhere are my keys.\n\n");
    const bytes bye = qel_test::to_bytes("-- \nAlice\n");
    for (const bytes *armored : {&pubring_armored_, &secring_armored_}) {
        SCOPED_TRACE(armored == &pubring_armored_ ? "public" : "secret");
        const bytes input = cat({hello, *armored, bye});
        for (bool skip : {false, true}) {
            pgp_key_sequence_t seq;
            LogCapture         log;
            ASSERT_EQ(read_keys(input, seq, skip), QEL_SUCCESS);
            std::string lines = log.text();
            EXPECT_EQ(fingerprints(seq), fprs_);
            EXPECT_NE(lines.find("ignoring 10 bytes of text after the last armored block"),
                      std::string::npos)
              << lines;
        }
        qel_test::GnupgHome other;
        other.gpg_ok({"--import"}, input);
        EXPECT_EQ(other.fingerprints(fprs_[2]), home_->fingerprints(fprs_[2]));
        if (armored == &pubring_armored_) {
            EXPECT_EQ(other.gpg_ok({"--export"}), pubring_);
        }
    }
}

namespace {

// A keyring with a photo ID above the packet size limit, as gpg makes it: one key before, the
// photo key (a user ID, the photo, an encryption subkey), one key after.
class LargePhotoGpg : public testing::Test {
  protected:
    static std::unique_ptr<qel_test::GnupgHome> home_;
    static std::vector<std::string>             fprs_; // the three keys' and their subkeys'
    static std::string                          photo_fpr_;
    static bytes                                keyring_;

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = std::make_unique<qel_test::GnupgHome>();
        auto &      h = *home_;
        std::string before = h.gen_key("Before <before@example.com>", "ed25519", "sign");
        photo_fpr_ = h.gen_key("Photo <photo@example.com>", "ed25519", "sign");
        h.gpg_ok({"--quick-add-key", photo_fpr_, "cv25519", "encr", "never"});
        // About 1.2 MB: JPEG start marker and JFIF header, filler, end marker.
        bytes jpeg = qel_test::unhex("FFD8FFE000104A46494600010100000100010000");
        bytes fill = filler(1200000, 7);
        jpeg.insert(jpeg.end(), fill.begin(), fill.end());
        jpeg.push_back(0xFF);
        jpeg.push_back(0xD9);
        std::string photo = h.file("photo.jpg");
        qel_test::write_file(photo, jpeg);
        // gpg asks whether so large a photo is meant.
        h.gpg_ok({"--command-fd", "0", "--edit-key", photo_fpr_},
                 qel_test::to_bytes("addphoto\n" + photo + "\ny\nsave\n"));
        std::string after = h.gen_key("After <after@example.com>", "ed25519", "sign");
        for (const auto &fp : {before, photo_fpr_, after}) {
            bytes one = h.gpg_ok({"--export", fp});
            keyring_.insert(keyring_.end(), one.begin(), one.end());
            for (const auto &f : h.fingerprints(fp)) {
                fprs_.push_back(f);
            }
        }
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
    }

    // User ID texts of a key; a user attribute shows as "[attr]".
    static std::vector<std::string>
    uids(const pgp_transferable_key_t &key)
    {
        std::vector<std::string> out;
        for (const auto &u : key.userids) {
            bool attr = u.uid.tag == PGP_PKT_USER_ATTR;
            out.push_back(attr ? "[attr]" : qel_test::to_string(u.uid.uid));
        }
        return out;
    }

    // Reads `input` in both modes: every key loads, the photo key without its photo.
    static void
    check_photo_dropped(const bytes &input)
    {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(skip ? "skip-errors" : "strict");
            pgp_key_sequence_t seq;
            LogCapture         log;
            ASSERT_EQ(read_keys(input, seq, skip), QEL_SUCCESS);
            std::string lines = log.text();
            EXPECT_NE(lines.find("skipping too large user attribute packet at "), std::string::npos)
              << lines;
            EXPECT_EQ(fingerprints(seq), fprs_);
            ASSERT_EQ(seq.keys.size(), 3u);
            EXPECT_EQ(uids(seq.keys[0]), std::vector<std::string>{"Before <before@example.com>"});
            EXPECT_EQ(uids(seq.keys[1]), std::vector<std::string>{"Photo <photo@example.com>"});
            EXPECT_EQ(uids(seq.keys[2]), std::vector<std::string>{"After <after@example.com>"});
            ASSERT_EQ(seq.keys[1].userids.size(), 1u);
            EXPECT_EQ(seq.keys[1].userids[0].signatures.size(), 1u);
            ASSERT_EQ(seq.keys[1].subkeys.size(), 1u);
            EXPECT_EQ(seq.keys[1].subkeys[0].signatures.size(), 1u);
        }
    }
};

std::unique_ptr<qel_test::GnupgHome> LargePhotoGpg::home_;
std::vector<std::string>             LargePhotoGpg::fprs_;
std::string                          LargePhotoGpg::photo_fpr_;
bytes                                LargePhotoGpg::keyring_;

// Index of the only packet of `tag`; fails the test when there is not exactly one.
size_t
only_packet(const std::vector<Packet> &pkts, int tag)
{
    size_t found = pkts.size(), count = 0;
    for (size_t i = 0; i < pkts.size(); i++) {
        if (pkts[i].tag == tag) {
            found = i;
            count++;
        }
    }
    EXPECT_EQ(count, 1u) << "packets of tag " << tag;
    return found;
}

} // namespace

TEST_F(LargePhotoGpg, KeyringWithLargePhotoLoadsWithoutThePhoto)
{
    // The fixture: one photo ID, larger than a packet body may be here.
    const std::vector<Packet> pkts = read_packets(keyring_);
    size_t                    attr = only_packet(pkts, PGP_PKT_USER_ATTR);
    ASSERT_LT(attr, pkts.size());
    ASSERT_GT(pkts[attr].body.size(), size_t(PGP_MAX_PKT_SIZE));

    // gpg imports it whole, photo and all.
    qel_test::GnupgHome other;
    other.gpg_ok({"--import"}, keyring_);
    std::string listed = qel_test::to_string(other.gpg_ok({"--list-keys", photo_fpr_}));
    EXPECT_NE(listed.find("jpeg image of size"), std::string::npos) << listed;

    // We load all keys, binary or armored, and leave out the photo.
    check_photo_dropped(keyring_);
    check_photo_dropped(qel_test::armored(keyring_, PGP_ARMORED_PUBLIC_KEY));

    // What we read, gpg takes: the same keys and subkeys.
    pgp_key_sequence_t seq;
    {
        LogCapture log;
        ASSERT_EQ(read_keys(keyring_, seq, false), QEL_SUCCESS);
    }
    qel_test::GnupgHome again;
    again.gpg_ok({"--import"}, write_keys(seq));
    for (const auto &fp : {fprs_[0], photo_fpr_, fprs_[3]}) {
        EXPECT_EQ(again.fingerprints(fp), home_->fingerprints(fp));
    }
}

TEST_F(LargePhotoGpg, PhotoBytesAreNeverReadAsPackets)
{
    // The photo's bytes replaced by a user ID packet with gpg's own certification of the real
    // user ID behind it, then filler: still one attribute packet, as gpg lists it too.
    std::vector<Packet> pkts = read_packets(keyring_);
    size_t              attr = only_packet(pkts, PGP_PKT_USER_ATTR);
    ASSERT_LT(attr, pkts.size());
    size_t uidcert = attr - 1;
    ASSERT_EQ(pkts[uidcert].tag, PGP_PKT_SIGNATURE);
    bytes hidden = cat({packet(PGP_PKT_USER_ID, to_bytes("Hidden <hidden@example.com>")),
                        packet(PGP_PKT_SIGNATURE, pkts[uidcert].body)});
    hidden = cat(hidden, packet(61, filler(pkts[attr].body.size() - hidden.size(), 8)));
    pkts[attr].body = hidden;
    const bytes input = join(pkts);

    qel_test::TempDir tmp;
    qel_test::write_file(tmp.file("crafted.gpg"), input);
    std::string listed = home_->gpg({"--list-packets", tmp.file("crafted.gpg")}).text();
    EXPECT_EQ(listed.find("Hidden"), std::string::npos) << listed;
    EXPECT_NE(listed.find(":attribute packet:"), std::string::npos) << listed;

    check_photo_dropped(input);
}
