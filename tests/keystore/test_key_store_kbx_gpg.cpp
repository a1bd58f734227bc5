// Keyboxes against GnuPG: the pubring.kbx of a home with a key of every kind gpg makes loads with
// the keys, user IDs and signatures gpg lists; a home whose pubring.kbx we wrote lists the same
// keys with good signatures, finds each by user ID and e-mail address, and kbxutil reads the
// user IDs, checksums and header times we wrote; gpg can go on changing the keybox we wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/gnupg_home.h"

using qel_test::bytes;

namespace {

constexpr uint64_t NOW = 1800000000;

uint32_t
get32(const bytes &b, size_t pos)
{
    return (uint32_t(b.at(pos)) << 24) | (uint32_t(b.at(pos + 1)) << 16) |
           (uint32_t(b.at(pos + 2)) << 8) | uint32_t(b.at(pos + 3));
}

// What kbxutil says about each OpenPGP record: its user IDs and whether its checksum is valid;
// and the header's times.
struct KbxDump {
    std::vector<std::vector<std::string>> uids;
    std::vector<bool>                     checksum_ok;
    std::string                           created_at;
    std::string                           last_maint;
};

KbxDump
kbxutil(const std::string &path)
{
    qel_test::RunResult res = qel_test::run({"kbxutil", path});
    EXPECT_EQ(res.status, 0) << res.err;
    KbxDump            dump;
    std::istringstream in(res.text());
    std::string        line;
    while (std::getline(in, line)) {
        if (line == "Type:   OpenPGP") {
            dump.uids.emplace_back();
        } else if (line.rfind("Uid[", 0) == 0 && !dump.uids.empty()) {
            size_t q = line.find('"');
            dump.uids.back().push_back(q == std::string::npos ?
                                         line :
                                         line.substr(q + 1, line.size() - q - 2));
        } else if (line.rfind("Checksum: ", 0) == 0) {
            dump.checksum_ok.push_back(line.find("[valid]") != std::string::npos);
        } else if (line.rfind("created-at: ", 0) == 0) {
            dump.created_at = line.substr(12);
        } else if (line.rfind("last-maint: ", 0) == 0) {
            dump.last_maint = line.substr(12);
        }
    }
    return dump;
}

class KeyboxGpg : public testing::Test {
  protected:
    static qel_test::GnupgHome *        home_;
    static qel_test::EveryKind *           made_;
    static std::vector<qel_test::ListedSigs> *listed_;

    static void
    SetUpTestSuite()
    {
        home_ = new qel_test::GnupgHome();
        made_ = new qel_test::EveryKind(qel_test::make_every_kind(*home_));
        listed_ = new std::vector<qel_test::ListedSigs>(qel_test::list_sigs(*home_));
    }

    static void
    TearDownTestSuite()
    {
        delete listed_;
        delete made_;
        delete home_;
    }

    void
    SetUp() override
    {
        if (made_->fprs.size() != 8) {
            GTEST_SKIP() << "gpg could not make the keys";
        }
        ctx_.set_time(NOW);
    }

    qel::SecurityContext ctx_;

    // gpg's own keybox, loaded.
    std::unique_ptr<qel::KeyStore>
    gpg_pubring()
    {
        auto ks = std::make_unique<qel::KeyStore>(home_->file("pubring.kbx"), ctx_,
                                                  qel::KeyFormat::KBX);
        EXPECT_TRUE(ks->load());
        return ks;
    }
};

qel_test::GnupgHome *        KeyboxGpg::home_;
qel_test::EveryKind *           KeyboxGpg::made_;
std::vector<qel_test::ListedSigs> *KeyboxGpg::listed_;

TEST_F(KeyboxGpg, PubringLoadsWithWhatGpgLists)
{
    ASSERT_EQ(listed_->size(), 8u);
    auto ks = gpg_pubring();
    qel_test::expect_same_sigs(*listed_, qel_test::store_sigs(*ks), false);
    for (const auto &fpr : made_->fprs) {
        const qel::Key *key = ks->get_key(pgp::Fingerprint(qel_test::unhex(fpr)));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->valid(), fpr != made_->revoked) << fpr;
    }
    ASSERT_FALSE(ks->blobs.empty());
    EXPECT_EQ(ks->blobs.front()->type(), KBX_HEADER_BLOB);
}

TEST_F(KeyboxGpg, GpgReadsTheKeyboxWeWrite)
{
    auto                ks = gpg_pubring();
    qel_test::GnupgHome other;
    ks->path = other.file("pubring.kbx");
    ASSERT_TRUE(ks->write());
    bytes ours = qel_test::read_file(ks->path);

    qel_test::CheckedSigs          checked = qel_test::check_sigs(other);
    std::vector<std::string> fprs = checked.fprs;
    std::vector<std::string> expect = made_->fprs;
    std::sort(fprs.begin(), fprs.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(fprs, expect);
    ASSERT_FALSE(checked.letters.empty());
    EXPECT_EQ(checked.letters, std::string(checked.letters.size(), '!'));
    qel_test::expect_same_sigs(qel_test::list_sigs(other), qel_test::store_sigs(*ks), false);

    // gpg finds keys by user ID and address through the records of each blob.
    for (const auto &key : *listed_) {
        for (const auto &uid : key.uids) {
            for (const std::string &spec : {"=" + uid.text, uid.text.substr(uid.text.find('<'))}) {
                auto res = other.gpg({"--with-colons", "--list-keys", spec});
                EXPECT_EQ(res.status, 0) << spec << ": " << res.err;
                EXPECT_NE(res.text().find(key.fpr), std::string::npos) << spec;
            }
        }
    }

    // kbxutil: the user IDs of every blob, valid checksums, and the header's times where it
    // reads them (the creation of gpg's keybox kept, the rewrite as last maintenance).
    KbxDump dump = kbxutil(ks->path);
    KbxDump orig = kbxutil(home_->file("pubring.kbx"));
    ASSERT_EQ(dump.uids.size(), listed_->size());
    std::vector<std::vector<std::string>> want, got = dump.uids;
    for (const auto &key : qel_test::store_sigs(*ks)) {
        std::vector<std::string> texts;
        for (const auto &uid : key.uids) {
            texts.push_back(uid.text);
        }
        want.push_back(texts);
    }
    for (auto &v : want) {
        std::sort(v.begin(), v.end());
    }
    for (auto &v : got) {
        std::sort(v.begin(), v.end());
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(dump.checksum_ok, std::vector<bool>(listed_->size(), true));
    EXPECT_FALSE(orig.created_at.empty());
    EXPECT_EQ(dump.created_at, orig.created_at);
    EXPECT_EQ(dump.last_maint, std::to_string(NOW));
    EXPECT_EQ(get32(ours, 16), std::stoul(orig.created_at));
    EXPECT_EQ(get32(ours, 20), NOW);
}

// gpg adds and deletes keys in the keybox we wrote, and we read what it made of it.
TEST_F(KeyboxGpg, GpgGoesOnWithTheKeyboxWeWrite)
{
    auto                ks = gpg_pubring();
    qel_test::GnupgHome other;
    ks->path = other.file("pubring.kbx");
    ASSERT_TRUE(ks->write());

    std::string added = other.gen_key("Added later <added@example.org>", "ed25519", "sign");
    ASSERT_FALSE(added.empty());
    other.gpg_ok({"--delete-keys", made_->fprs[1]});
    auto listed = qel_test::list_sigs(other);
    EXPECT_EQ(listed.size(), made_->fprs.size());

    qel::KeyStore again(other.file("pubring.kbx"), ctx_, qel::KeyFormat::KBX);
    ASSERT_TRUE(again.load());
    qel_test::expect_same_sigs(listed, qel_test::store_sigs(again), false);
    EXPECT_TRUE(again.get_key(pgp::Fingerprint(qel_test::unhex(added))));
    EXPECT_FALSE(again.get_key(pgp::Fingerprint(qel_test::unhex(made_->fprs[1]))));
}

} // namespace
