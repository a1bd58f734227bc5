// Encrypted messages written through qel_encrypt_sign_src and read by GnuPG (`gpg -d`) and by
// Sequoia (`sq decrypt`): to a key of every kind that gpg makes, to one and two passwords, to a
// password and a recipient, under every cipher both read, armored and binary, with data of the
// sizes where partial lengths and cipher blocks meet; sq also decrypts chunked EAX data and lists
// the headers of EAX and OCB data. gpg and sq are given the secrets they prompt for on a terminal
// that `script` provides.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/symmetric.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-write.h"
#include "support/encrypted_messages.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/stored_keys.h"
#include "support/terminal_run.h"
#include "support/test_util.h"

using namespace enc_test;
using qel_test::bytes;
using qel_test::GnupgHome;
using qel_test::read_file;
using qel_test::RunResult;
using qel_test::write_file;

namespace {

const std::string PASSWORD = "password"; // also what protects gpg's secret keys
const std::string OTHER = "another password";

class EncryptedForPeers : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        home_ = new GnupgHome();
        kinds_ = qel_test::make_every_kind(*home_);
        sec_ctx_ = new qel::SecurityContext();
        store_ = new qel::KeyStore("", *sec_ctx_);
        provider_ = new qel::KeyProvider(qel_key_provider_store, store_);
        for (size_t i = 0; i < kinds_.fprs.size(); i++) {
            auto stored =
              key_fixtures::store_keys(*store_, qel_test::export_pub(*home_, kinds_.fprs[i]), true);
            keys_[kinds_.algos[i]] = stored.empty() ? nullptr : stored.front();
            write_file(secret_file(kinds_.algos[i]),
                       qel_test::export_sec(*home_, kinds_.fprs[i]));
        }
    }
    static void TearDownTestSuite()
    {
        delete provider_;
        delete store_;
        delete sec_ctx_;
        delete home_;
        keys_.clear();
    }
    static std::string secret_file(const std::string &algo)
    {
        return home_->file("secret-" + algo + ".pgp");
    }

    void SetUp() override { ASSERT_EQ(kinds_.fprs.size(), 8u); }

    std::unique_ptr<qel_ctx_t> new_ctx()
    {
        auto ctx = std::make_unique<qel_ctx_t>();
        ctx->ctx = sec_ctx_;
        ctx->key_provider = provider_;
        ctx->filename = "message.txt";
        return ctx;
    }

    // The message in a file of the home.
    std::string save(const bytes &msg)
    {
        std::string path = home_->file("msg-" + std::to_string(++files_) + ".pgp");
        write_file(path, msg);
        return path;
    }

    // What `gpg -d` makes of the message with `pass` as its passphrase; fails the test when gpg
    // fails.
    bytes gpg_decrypt(const std::string &path, const std::string &pass = PASSWORD)
    {
        home_->passphrase = pass;
        RunResult r = home_->gpg({"--decrypt", path});
        home_->passphrase = PASSWORD;
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // What `sq decrypt` makes of it, with the secret key file `key` (or none) and `answer` typed
    // at its password prompt.
    bytes sq_decrypt(const std::string &path, const std::string &key, const std::string &answer)
    {
        std::string out = home_->file("sq-" + std::to_string(++files_) + ".out");
        std::vector<std::string> argv = {"sq", "decrypt"};
        if (!key.empty()) {
            argv.insert(argv.end(), {"--recipient-key", key});
        }
        argv.insert(argv.end(), {"-o", out, path});
        RunResult r = qel_test::run_at_terminal(argv, answer);
        EXPECT_EQ(r.status, 0) << r.text() << r.err;
        if (!std::filesystem::exists(out)) {
            ADD_FAILURE() << "sq wrote nothing: " << r.text();
            return {};
        }
        return read_file(out);
    }

    static GnupgHome *                      home_;
    static qel_test::EveryKind              kinds_;
    static qel::SecurityContext *           sec_ctx_;
    static qel::KeyStore *                  store_;
    static qel::KeyProvider *               provider_;
    static std::map<std::string, qel::Key *> keys_;
    static int                              files_;
};

GnupgHome *                      EncryptedForPeers::home_;
qel_test::EveryKind              EncryptedForPeers::kinds_;
qel::SecurityContext *           EncryptedForPeers::sec_ctx_;
qel::KeyStore *                  EncryptedForPeers::store_;
qel::KeyProvider *               EncryptedForPeers::provider_;
std::map<std::string, qel::Key *> EncryptedForPeers::keys_;
int                              EncryptedForPeers::files_;

const bytes TEXT = qel_test::to_bytes("Lines of a message for the peers.\nAnd a second one.\n");

TEST_F(EncryptedForPeers, EveryKindOfKeyGpgMakes)
{
    struct Case {
        const char *algo;
        // Sequoia (with Nettle) decrypts neither with ElGamal keys nor on these two curves, not
        // even gpg's own messages.
        bool sq;
    } cases[] = {
      {"rsa2048", true},  {"dsa2048", false},         {"ed25519", true},
      {"nistp384", true}, {"nistp521", true},        {"brainpoolP256r1", false},
      {"secp256k1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.algo);
        ASSERT_TRUE(keys_[c.algo]);
        auto ctx = new_ctx();
        ctx->recipients = {keys_[c.algo]};
        auto res = encrypt_message(*ctx, TEXT);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        auto path = save(res.out);
        EXPECT_EQ(gpg_decrypt(path), TEXT);
        if (c.sq) {
            EXPECT_EQ(sq_decrypt(path, secret_file(c.algo), PASSWORD), TEXT);
        }
    }
    // gpg stored a revocation for the NIST P-256 key: nothing is encrypted to it.
    auto ctx = new_ctx();
    ctx->recipients = {keys_["nistp256"]};
    auto res = encrypt_message(*ctx, TEXT);
    EXPECT_EQ(res.ret, QEL_ERROR_NO_SUITABLE_KEY);
}

TEST_F(EncryptedForPeers, PasswordsAndRecipients)
{
    struct Case {
        const char *             name;
        std::vector<std::string> passwords;
        std::vector<std::string> recipients;
        pgp_symm_alg_t           ealg;
        bool                     armor;
    } cases[] = {
      {"one password", {PASSWORD}, {}, PGP_SA_AES_256, false},
      {"one password, AES-128, armored", {PASSWORD}, {}, PGP_SA_AES_128, true},
      {"two passwords", {PASSWORD, OTHER}, {}, PGP_SA_AES_256, false},
      {"two passwords, the other first", {OTHER, PASSWORD}, {}, PGP_SA_CAMELLIA_256, false},
      {"a password and a recipient", {OTHER}, {"ed25519"}, PGP_SA_AES_192, false},
      {"two recipients and a password", {OTHER}, {"rsa2048", "nistp384"}, PGP_SA_TWOFISH, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = new_ctx();
        ctx->ealg = c.ealg;
        ctx->armor = c.armor;
        for (const auto &name : c.recipients) {
            ctx->recipients.push_back(keys_[name]);
        }
        for (const auto &pass : c.passwords) {
            ASSERT_EQ(
              ctx->add_encryption_password(pass, PGP_HASH_SHA256, PGP_SA_AES_256, 65536),
              QEL_SUCCESS);
        }
        auto res = encrypt_message(*ctx, TEXT);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        ASSERT_FALSE(res.out.empty());
        EXPECT_EQ(res.out[0] == '-', c.armor) << "armor";
        bytes msg = res.out;
        auto path = save(msg);
        for (size_t i = 0; i < c.passwords.size(); i++) {
            SCOPED_TRACE(c.passwords[i]);
            // gpg 2.2 tries its passphrase on the first password packet only.
            if (!i) {
                EXPECT_EQ(gpg_decrypt(path, c.passwords[i]), TEXT);
            }
            EXPECT_EQ(sq_decrypt(path, "", c.passwords[i]), TEXT);
        }
        for (const auto &name : c.recipients) {
            SCOPED_TRACE(name);
            // No passphrase that opens a password packet: gpg must use the key.
            EXPECT_EQ(gpg_decrypt(path, PASSWORD), TEXT);
            EXPECT_EQ(sq_decrypt(path, secret_file(name), PASSWORD), TEXT);
        }
    }
}

TEST_F(EncryptedForPeers, CiphersAndSizes)
{
    struct Case {
        pgp_symm_alg_t ealg;
        size_t         size;
        bool           sq = true; // Sequoia's policy refuses Triple-DES
    } cases[] = {
      {PGP_SA_AES_256, 0},         {PGP_SA_AES_256, 1},       {PGP_SA_AES_256, 8191},
      {PGP_SA_AES_256, 8192},      {PGP_SA_AES_256, 8193},    {PGP_SA_AES_256, 32768},
      {PGP_SA_AES_256, 1 << 20},   {PGP_SA_AES_128, 8193},    {PGP_SA_AES_192, 100},
      {PGP_SA_CAMELLIA_128, 8192}, {PGP_SA_CAMELLIA_192, 15}, {PGP_SA_CAMELLIA_256, 17},
      {PGP_SA_TWOFISH, 32769},     {PGP_SA_CAST5, 8191},      {PGP_SA_BLOWFISH, 9},
      {PGP_SA_TRIPLEDES, 4097, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("cipher " + std::to_string(c.ealg) + ", " + std::to_string(c.size) +
                     " bytes");
        auto ctx = new_ctx();
        ctx->ealg = c.ealg;
        ctx->recipients = {keys_["rsa2048"]};
        const bytes data = qel_test::pseudo_random(c.size, uint32_t(c.size));
        auto        res = encrypt_message(*ctx, data);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        auto path = save(res.out);
        EXPECT_EQ(gpg_decrypt(path), data);
        if (c.sq) {
            EXPECT_EQ(sq_decrypt(path, secret_file("rsa2048"), PASSWORD), data);
        }
    }
}

// Sequoia reads chunked EAX data with version 5 password packets (not OCB), and lists the
// headers of both.
TEST_F(EncryptedForPeers, AeadForSq)
{
    struct Case {
        pgp_aead_alg_t           aalg;
        pgp_symm_alg_t           ealg;
        int                      bits;
        size_t                   size;
        std::vector<std::string> passwords;
        bool                     recipient;
    } cases[] = {
      {PGP_AEAD_EAX, PGP_SA_AES_256, 12, 0, {PASSWORD}, false},
      {PGP_AEAD_EAX, PGP_SA_AES_128, 0, 8193, {PASSWORD, OTHER}, false},
      {PGP_AEAD_EAX, PGP_SA_AES_192, 16, 32768, {OTHER}, true},
      {PGP_AEAD_OCB, PGP_SA_AES_256, 5, 100, {PASSWORD}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("aead " + std::to_string(c.aalg) + ", " + std::to_string(c.size) + " bytes");
        auto ctx = new_ctx();
        ctx->aalg = c.aalg;
        ctx->ealg = c.ealg;
        ctx->abits = c.bits;
        if (c.recipient) {
            ctx->recipients = {keys_["rsa2048"]};
        }
        for (const auto &pass : c.passwords) {
            ASSERT_EQ(ctx->add_encryption_password(pass, PGP_HASH_SHA256, PGP_SA_AES_256, 65536),
                      QEL_SUCCESS);
        }
        const bytes data = qel_test::pseudo_random(c.size, 11);
        auto        res = encrypt_message(*ctx, data);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        auto path = save(res.out);

        RunResult   dump = qel_test::run({"sq", "packet", "dump", path});
        std::string text = dump.text();
        EXPECT_EQ(dump.status, 0) << dump.err;
        const std::string mode = c.aalg == PGP_AEAD_EAX ? "EAX" : "OCB";
        EXPECT_TRUE(qel_test::contains(text, "AEAD Encrypted Data Packet")) << text;
        EXPECT_TRUE(qel_test::contains(text, "AEAD: " + mode)) << text;
        EXPECT_TRUE(qel_test::contains(text, "Chunk size: " + std::to_string(64 << c.bits)))
          << text;
        EXPECT_TRUE(qel_test::contains(text, "Version: 5")) << "password packet: " << text;
        if (c.aalg != PGP_AEAD_EAX) {
            continue;
        }
        for (const auto &pass : c.passwords) {
            SCOPED_TRACE(pass);
            EXPECT_EQ(sq_decrypt(path, "", pass), data);
        }
        if (c.recipient) {
            EXPECT_EQ(sq_decrypt(path, secret_file("rsa2048"), PASSWORD), data);
        }
    }
}

} // namespace
