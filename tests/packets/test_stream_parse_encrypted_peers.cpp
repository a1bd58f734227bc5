// Encrypted messages of other implementations read through the encrypted layer: OpenPGP.js 5 to
// its version 4 and version 5 keys (ECDH to a version 5 key derives its key-encryption key
// from the leftmost 20 bytes of the fingerprint) and for passwords with version 5 packets and
// chunked data, gpg to its own key, sq with its definite-length data packet, and the published
// ML-KEM-768 + X25519 sample. OpenPGP.js must be installed (scripts/setup-deps.sh), gpg and sq
// must run: without them these tests fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "support/framed_packets.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures.h"
#include "support/openpgpjs.h"
#include "support/read_messages.h"
#include "support/stored_keys.h"
#include "support/test_util.h"
#include "packets/encrypted_read_util.h"

using namespace enc_read_test;
using qel_test::read_file;
using qel_test::write_file;
using read_test::read_message;
using read_test::ReadOptions;

namespace {

const bytes DATA = qel_test::pseudo_random(5000, 33);

class EncryptedFromPeers : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir_ = new qel_test::TempDir("qel-encrypted-peers");
        sec_ctx_ = new qel::SecurityContext();
        secs_ = new qel::KeyStore("", *sec_ctx_);
        provider_ = new qel::KeyProvider(qel_key_provider_store, secs_);
        write_file(dir_->file("data"), DATA);
    }
    static void TearDownTestSuite()
    {
        delete provider_;
        delete secs_;
        delete sec_ctx_;
        delete dir_;
    }

    ReadOptions options()
    {
        ReadOptions opts;
        opts.keys = provider_;
        opts.sec_ctx = sec_ctx_;
        return opts;
    }

    static qel_test::TempDir *   dir_;
    static qel::SecurityContext *sec_ctx_;
    static qel::KeyStore *       secs_;
    static qel::KeyProvider *    provider_;
};

qel_test::TempDir *    EncryptedFromPeers::dir_;
qel::SecurityContext * EncryptedFromPeers::sec_ctx_;
qel::KeyStore *        EncryptedFromPeers::secs_;
qel::KeyProvider *     EncryptedFromPeers::provider_;

TEST_F(EncryptedFromPeers, OpenpgpjsToItsKeys)
{
    ASSERT_EQ(qel_test::openpgpjs_missing(), "");
    struct Case {
        const char *type;
        int         version;
    } cases[] = {{"ecc", 5}, {"ecc", 4}, {"rsa", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " v" << c.version);
        std::string kdir = dir_->file(std::string(c.type) + std::to_string(c.version));
        std::filesystem::create_directory(kdir);
        auto reply = qel_test::openpgpjs_reply("generate-encryption-key.mjs",
                                               {kdir, c.type, std::to_string(c.version)});
        ASSERT_FALSE(reply.is_null());
        auto keys = key_fixtures::store_keys(*secs_, read_file(kdir + "/secret.pgp"), false);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0]->version(), c.version);

        std::string msg = kdir + "/msg.pgp";
        auto        sk = qel_test::openpgpjs_reply(
          "encrypt-to-key.mjs", {kdir + "/public.pgp", dir_->file("data"), msg});
        ASSERT_FALSE(sk.is_null());
        auto rep = read_message(read_file(msg), options());
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, DATA);
        EXPECT_EQ(rep.start_pkesk, std::optional<size_t>(0));
        EXPECT_EQ(rep.info_salg, PGP_SA_AES_256);
        EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
    }
}

TEST_F(EncryptedFromPeers, OpenpgpjsPasswordsWithChunkedData)
{
    ASSERT_EQ(qel_test::openpgpjs_missing(), "");
    const std::string key = "00112233445566778899aabbccddeeff";
    for (const char *aead : {"eax", "ocb"}) {
        SCOPED_TRACE(aead);
        std::string msg = dir_->file(std::string("pw-") + aead + ".pgp");
        ASSERT_TRUE(qel_test::openpgpjs_ok(
          "encrypt-password.mjs", {dir_->file("data"), "password", key, "aes128", aead, msg}));
        auto opts = options();
        opts.passwords = {"wrong", "password"};
        auto rep = read_message(read_file(msg), opts);
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, DATA);
        ASSERT_EQ(rep.skesks.size(), 1u);
        EXPECT_EQ(rep.skesks[0].version, PGP_V5);
        EXPECT_EQ(rep.sym_password_requests, 2);
        EXPECT_EQ(rep.info_aalg, std::string(aead) == "eax" ? PGP_AEAD_EAX : PGP_AEAD_OCB);
        EXPECT_EQ(rep.info_salg, PGP_SA_AES_128);
    }
}

// gpg to its own Curve25519 key, whose secret part is protected: the password is asked once.
// sq encrypts to the same key with a data packet of definite length.
TEST_F(EncryptedFromPeers, GpgAndSq)
{
    qel_test::GnupgHome home;
    std::string         fpr = home.gen_key("peer <peer@qel.test>", "ed25519", "sign");
    ASSERT_FALSE(fpr.empty());
    home.gpg_ok({"--quick-add-key", fpr, "cv25519", "encr"});
    bytes secret = home.gpg_ok({"--export-secret-keys", fpr});
    bytes pub = home.gpg_ok({"--export", fpr});
    write_file(home.file("pub.pgp"), pub);
    qel::KeyStore    store("", *sec_ctx_);
    qel::KeyProvider provider(qel_key_provider_store, &store);
    ASSERT_EQ(key_fixtures::store_keys(store, secret, false).size(), 1u);

    bytes gpgmsg = home.gpg_ok({"--trust-model", "always", "--encrypt", "-r", fpr, "--output", "-", dir_->file("data")});
    std::string sqmsg = home.file("sq.pgp");
    auto        sq = qel_test::run({"sq", "encrypt", "--binary", "--recipient-cert",
                                    home.file("pub.pgp"), "-o", sqmsg, dir_->file("data")});
    ASSERT_EQ(sq.status, 0) << sq.err;
    struct Case {
        const char *name;
        bytes       msg;
        bool        definite;
    } cases[] = {{"gpg", gpgmsg, false}, {"sq", read_file(sqmsg), true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto pkts = qel_test::read_packets(c.msg, qel_test::Framing::stop_at_indefinite);
        if (c.definite) {
            ASSERT_FALSE(pkts.empty());
            EXPECT_EQ(pkts.back().tag, PGP_PKT_SE_IP_DATA);
        }
        auto opts = options();
        opts.keys = &provider;
        opts.key_password = "password";
        auto rep = read_message(c.msg, opts);
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, DATA);
        EXPECT_EQ(rep.key_password_requests, 1);
        EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
    }
}

// The published ML-KEM-768 + X25519 message to the sample's subkey gives "Testing\n". The
// sample's primary key is of an algorithm not implemented here: its subkey packet (whose
// fingerprint, so its key ID in the message, does not depend on the primary) is bound to a
// primary key made here instead.
TEST_F(EncryptedFromPeers, MlkemX25519Sample)
{
    std::string dir = std::string(QEL_TEST_DATA_DIR) + "/vectors/pqc-v4/";
    auto        subkey =
      qel_test::first_packet(read_file(dir + "v4-eddsa-sample-sk.asc"), PGP_PKT_SECRET_SUBKEY);
    pgp_transferable_subkey_t sub;
    ASSERT_EQ(qel_test::parse_packet(sub.subkey, subkey.raw), QEL_SUCCESS);
    ASSERT_EQ(sub.subkey.alg, PGP_PKA_KYBER768_X25519);
    ASSERT_EQ(decrypt_secret_key(&sub.subkey, nullptr), QEL_SUCCESS);

    key_fixtures::KeySpec spec;
    spec.uid = "sample holder <pqc@qel.test>";
    auto tkey = key_fixtures::make_tkey(*sec_ctx_, spec);
    sub.signatures.push_back(key_fixtures::bind(
      *sec_ctx_, tkey.key, sub.subkey, PGP_KF_ENCRYPT, sub.subkey.creation_time + 1, false));
    tkey.subkeys.push_back(sub);
    qel::KeyStore store("", *sec_ctx_);
    qel::Key *    primary = key_fixtures::store_tkey(store, tkey, false);
    ASSERT_TRUE(primary);
    qel::Key *enc = store.get_subkey(*primary, 0);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->fp().vec(), qel_test::unhex("e51dbfea51936988b5428fffa4f95f985ed61a51"));
    qel::KeyProvider provider(qel_key_provider_store, &store);

    auto opts = options();
    opts.keys = &provider;
    auto rep = read_message(read_file(dir + "v4-eddsa-sample-message-v1.asc"), opts);
    EXPECT_EQ(rep.out, qel_test::to_bytes("Testing\n")) << rep.log;
    EXPECT_EQ(rep.start_pkesk, std::optional<size_t>(0));
    EXPECT_EQ(rep.info_salg, PGP_SA_AES_256);
    EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
    // Signed by the sample's primary key, which is not here.
    ASSERT_EQ(rep.sigs.size(), 1u);
    EXPECT_FALSE(rep.sigs[0].valid);
}

} // namespace
