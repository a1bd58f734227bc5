// Keyrings against GnuPG: gpg's exports (public and secret, binary and armored) of a key of every
// kind it makes load with the keys, user IDs and signatures gpg lists; the keyrings we write are
// checked by gpg signature by signature, and our secret keyring imports into gpg and signs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/gnupg_home.h"

using qel_test::bytes;

namespace {

// Compares the library's keyring handling with gpg's, using one set of keys that gpg generates for
// the whole suite. The keys, their public and secret exports and gpg's own signature listing are
// captured once and only read afterwards. Each test loads an export into a store through loaded,
// then either compares the store with the listing, or writes it out and lets gpg or a second store
// read the result. Stores that are saved to disk get a path in a temporary directory.
class KeyringGpg : public testing::Test {
  protected:
    static qel_test::GnupgHome *home_;
    static qel_test::EveryKind *   made_;
    static bytes *              pub_;
    static bytes *              sec_;
    static std::vector<qel_test::ListedSigs> *listed_;

    // The order matters: the exports and the listing are snapshots of the home, so the keys must
    // be made before they are taken.
    static void
    SetUpTestSuite()
    {
        home_ = new qel_test::GnupgHome();
        made_ = new qel_test::EveryKind(qel_test::make_every_kind(*home_));
        pub_ = new bytes(home_->gpg_ok({"--export"}));
        sec_ = new bytes(home_->gpg_ok({"--export-secret-keys"}));
        listed_ = new std::vector<qel_test::ListedSigs>(qel_test::list_sigs(*home_));
    }

    static void
    TearDownTestSuite()
    {
        delete listed_;
        delete sec_;
        delete pub_;
        delete made_;
        delete home_;
    }

    // The tests rely on all eight keys, for example when comparing list sizes, so an incomplete
    // set skips the test body instead of giving misleading failures.
    void
    SetUp() override
    {
        if (HasFatalFailure() || made_->fprs.size() != 8) {
            GTEST_SKIP() << "gpg could not make the keys";
        }
    }

    qel::SecurityContext ctx_;

    // The keys come from data, never from path, which matters only to a test that later calls
    // write(). A failed load is recorded but the store is still returned.
    std::unique_ptr<qel::KeyStore>
    loaded(const bytes &data, const std::string &path = "")
    {
        auto              ks = std::make_unique<qel::KeyStore>(path, ctx_, qel::KeyFormat::GPG);
        qel::MemorySource src(data);
        EXPECT_EQ(ks->load_pgp(src.src()), QEL_SUCCESS);
        return ks;
    }

    static bytes
    written(qel::KeyStore &ks)
    {
        qel::MemoryDest dst;
        EXPECT_TRUE(ks.write_pgp(dst.dst()));
        return dst.to_vector();
    }
};

qel_test::GnupgHome *         KeyringGpg::home_;
qel_test::EveryKind *            KeyringGpg::made_;
bytes *                       KeyringGpg::pub_;
bytes *                       KeyringGpg::sec_;
std::vector<qel_test::ListedSigs> *KeyringGpg::listed_;

TEST_F(KeyringGpg, ExportsLoadWithWhatGpgLists)
{
    ASSERT_EQ(listed_->size(), 8u);
    auto pub = loaded(*pub_);
    // The last argument follows the material loaded: false for the public exports and true for the
    // secret one.
    qel_test::expect_same_sigs(*listed_, qel_test::store_sigs(*pub), false);
    auto armored = loaded(home_->gpg_ok({"--armor", "--export"}));
    qel_test::expect_same_sigs(*listed_, qel_test::store_sigs(*armored), false);
    auto sec = loaded(*sec_);
    qel_test::expect_same_sigs(*listed_, qel_test::store_sigs(*sec), true);

    // Every key validates as gpg sees it: all valid but the revoked one.
    for (size_t i = 0; i < made_->fprs.size(); i++) {
        // Names the algorithm in any failure, since the index alone would not tell which kind of
        // key went wrong.
        SCOPED_TRACE(made_->algos[i]);
        const qel::Key *key = pub->get_key(pgp::Fingerprint(qel_test::unhex(made_->fprs[i])));
        ASSERT_TRUE(key);
        EXPECT_TRUE(key->validated());
        EXPECT_EQ(key->revoked(), made_->fprs[i] == made_->revoked);
        EXPECT_EQ(key->valid(), made_->fprs[i] != made_->revoked);
        ASSERT_EQ(key->subkey_count(), 1u);
        const qel::Key *sub = pub->get_key(key->get_subkey_fp(0));
        ASSERT_TRUE(sub);
        EXPECT_TRUE(sub->validated());
        // Nothing is asserted about the validity of the revoked key's subkey, only that it was
        // validated.
        if (made_->fprs[i] != made_->revoked) {
            EXPECT_TRUE(sub->valid());
        }
    }
}

TEST_F(KeyringGpg, GpgChecksEverySignatureOfTheKeyringWeWrite)
{
    qel_test::TempDir dir("qel-ring");
    std::string       path = dir.file("ring.gpg");
    auto              ks = loaded(*pub_, path);
    ASSERT_TRUE(ks->write());

    // The home already holds these keys in its own keyring. Without --no-default-keyring gpg could
    // answer from there, and the check would say nothing about the file just written.
    const std::vector<std::string> ring = {"--no-default-keyring", "--keyring", path};
    qel_test::CheckedSigs                checked = qel_test::check_sigs(*home_, ring);
    std::vector<std::string>       fprs = checked.fprs;
    std::vector<std::string>       expect = made_->fprs;
    // Both lists are sorted because only the set of keys matters here, not the order in which gpg
    // reports them.
    std::sort(fprs.begin(), fprs.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(fprs, expect);
    // With no letters at all the comparison below would be empty against empty and would pass.
    ASSERT_FALSE(checked.letters.empty());
    // gpg marks a good signature with '!', so the letters must be nothing but that. Three
    // signatures, for example, must give "!!!".
    EXPECT_EQ(checked.letters, std::string(checked.letters.size(), '!'));
    qel_test::expect_same_sigs(qel_test::list_sigs(*home_, ring), qel_test::store_sigs(*ks), false);
}

TEST_F(KeyringGpg, OurSecretKeyringImportsIntoGpgAndSigns)
{
    qel_test::TempDir dir("qel-ring");
    std::string       path = dir.file("secring.gpg");
    auto              ks = loaded(*sec_, path);
    ASSERT_TRUE(ks->write());

    // A separate, empty home, so any secret key found in it can only have come from our file.
    qel_test::GnupgHome other;
    other.gpg_ok({"--import", path});
    qel_test::expect_same_sigs(*listed_, qel_test::store_sigs(*ks), true);
    // gpg holds every secret key and subkey now.
    std::vector<qel_test::ListedSigs> secret = qel_test::list_sigs(other, {}, "--list-secret-keys");
    ASSERT_EQ(secret.size(), made_->fprs.size());
    for (const auto &key : secret) {
        EXPECT_TRUE(key.secret) << key.fpr;
        // Together with the equal sizes checked above, this ties each listed key to one that was
        // generated.
        EXPECT_NE(std::find(made_->fprs.begin(), made_->fprs.end(), key.fpr), made_->fprs.end());
        ASSERT_EQ(key.subs.size(), 1u) << key.fpr;
        EXPECT_TRUE(key.subs[0].secret) << key.fpr;
    }
    for (const auto &fpr : made_->fprs) {
        // gpg refuses to sign with a revoked key, so that one is left out.
        if (fpr == made_->revoked) {
            continue;
        }
        // Uses gpg rather than gpg_ok so that the exit status and error text can be reported for
        // each key.
        auto res = other.gpg({"--local-user", fpr, "--detach-sign"}, qel_test::to_bytes("text"));
        EXPECT_EQ(res.status, 0) << fpr << ": " << res.err;
        EXPECT_FALSE(res.out.empty());
    }
}

TEST_F(KeyringGpg, TheSameExportAgainLeavesTheSavedKeyringByteIdentical)
{
    for (const bytes *data : {pub_, sec_}) {
        auto  ks = loaded(*data);
        // The baseline is our own first output, not gpg's export, so the test asks for stable
        // output and not for gpg's exact bytes.
        bytes first = written(*ks);
        ASSERT_FALSE(first.empty());
        // A new source is needed because the one inside loaded has been read and is gone. This
        // loads the same export into the store that already holds it.
        qel::MemorySource src(*data);
        ASSERT_EQ(ks->load_pgp(src.src()), QEL_SUCCESS);
        EXPECT_EQ(written(*ks), first);
        // And a store that reads what it wrote writes the same again.
        auto again = loaded(first);
        EXPECT_EQ(written(*again), first);
    }
}

} // namespace
