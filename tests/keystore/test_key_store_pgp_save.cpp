// Saving a keyring or keybox file: the new file replaces the old one only when it is complete. A
// save that fails part-way (a key that cannot be written, a file that cannot grow) or is killed
// leaves the old file as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/logging.h"
#include "support/file_checks.h"
#include "support/gnupg_home.h"
#include "support/generated_keyrings.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::contains;
using qel_test::logged;

namespace {

constexpr uint32_t CREATED = 1600000000;
// Small enough that the new file cannot be written whole, large enough for its first blocks.
constexpr rlim_t FILE_LIMIT = 1024;

class SaveTest : public testing::TestWithParam<qel::KeyFormat> {
  protected:
    static qel::SecurityContext *       ctx_;
    static std::vector<key_fixtures::RingKey> *keys_;

    static void
    SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        keys_ = new std::vector<key_fixtures::RingKey>();
        for (size_t i = 0; i < 8; i++) {
            keys_->push_back(key_fixtures::ring_key(*ctx_, i, CREATED));
        }
    }

    static void
    TearDownTestSuite()
    {
        delete keys_;
        delete ctx_;
    }

    qel_test::TempDir dir_{"qel-save"};
    std::string       path_ = dir_.file("keys");
    bytes             old_;

    // The store's file holding only the first key, saved by the library itself.
    void
    SetUp() override
    {
        qel::KeyStore     ks(path_, *ctx_, GetParam());
        bytes             ring = qel_test::write_tkey(keys_->at(0).tkey);
        qel::MemorySource src(ring);
        ASSERT_EQ(ks.load_pgp(src.src()), QEL_SUCCESS);
        ASSERT_TRUE(ks.write());
        old_ = qel_test::read_file(path_);
        ASSERT_FALSE(old_.empty());
    }

    // A store at the same path that holds every key.
    std::unique_ptr<qel::KeyStore>
    full_store()
    {
        auto              ks = std::make_unique<qel::KeyStore>(path_, *ctx_, GetParam());
        bytes             ring = key_fixtures::keyring(*keys_);
        qel::MemorySource src(ring);
        EXPECT_EQ(ks->load_pgp(src.src()), QEL_SUCCESS);
        return ks;
    }

    void
    expect_old_file()
    {
        EXPECT_EQ(qel_test::read_file(path_), old_);
    }
};

qel::SecurityContext *       SaveTest::ctx_;
std::vector<key_fixtures::RingKey> *SaveTest::keys_;

TEST_P(SaveTest, ASaveReplacesTheFileAndLoadsBack)
{
    auto ks = full_store();
    ASSERT_TRUE(ks->write());
    EXPECT_EQ(qel_test::dir_names(dir_.path()), std::vector<std::string>{"keys"});
    qel::KeyStore again(path_, *ctx_, GetParam());
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.key_count(), ks->key_count());
    for (const auto &gen : *keys_) {
        EXPECT_TRUE(again.get_key(gen.fp));
    }
}

TEST_P(SaveTest, AFileThatIsNotThereDoesNotLoad)
{
    std::string   missing = dir_.file("missing");
    qel::KeyStore ks(missing, *ctx_, GetParam());
    std::string   log = logged([&] { EXPECT_FALSE(ks.load()); });
    EXPECT_TRUE(contains(log, "failed to read file " + missing)) << log;
    EXPECT_EQ(ks.key_count(), 0u);
}

// The fifth key cannot be written: the first four have already gone into the temporary file.
TEST_P(SaveTest, AKeyThatCannotBeWrittenLeavesTheOldFile)
{
    auto ks = full_store();
    ks->get_key(keys_->at(4).fp)->format = qel::KeyFormat::G10;
    std::string log = logged([&] { EXPECT_FALSE(ks->write()); });
    EXPECT_TRUE(contains(log, "failed to write keys to file")) << log;
    expect_old_file();
    EXPECT_EQ(qel_test::dir_names(dir_.path()), std::vector<std::string>{"keys"});
}

// The file system refuses to let the new file grow: the write fails part-way.
TEST_P(SaveTest, AWriteErrorPartWayLeavesTheOldFile)
{
    auto ks = full_store();
    int  code = qel_test::in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{FILE_LIMIT, FILE_LIMIT};
        if (setrlimit(RLIMIT_FSIZE, &lim)) {
            return 2;
        }
        qel::LogStop quiet;
        return ks->write() ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    expect_old_file();
    EXPECT_EQ(qel_test::dir_names(dir_.path()), std::vector<std::string>{"keys"});
}

// The saving process is killed while it writes (by the signal of a file grown too large).
TEST_P(SaveTest, ASaveKilledPartWayLeavesTheOldFile)
{
    auto ks = full_store();
    int  code = qel_test::in_child([&] {
        signal(SIGXFSZ, SIG_DFL);
        rlimit lim{FILE_LIMIT, FILE_LIMIT};
        if (setrlimit(RLIMIT_FSIZE, &lim)) {
            return 2;
        }
        ks->write();
        return 1;
    });
    EXPECT_EQ(code, 128 + SIGXFSZ);
    expect_old_file();
    // What the killed save left is its temporary file, never the target.
    for (const auto &name : qel_test::dir_names(dir_.path())) {
        EXPECT_TRUE(name == "keys" || name.rfind("keys.qel-tmp.", 0) == 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats,
                         SaveTest,
                         testing::Values(qel::KeyFormat::GPG, qel::KeyFormat::KBX),
                         [](const testing::TestParamInfo<qel::KeyFormat> &info) {
                             return info.param == qel::KeyFormat::GPG ? "Keyring" : "Keybox";
                         });

} // namespace
