// Encrypted messages written through qel_encrypt_sign_src and read by OpenPGP.js 5, the peer that
// reads what GnuPG 2.2 cannot: chunked EAX and OCB data with version 5 password packets, and
// messages to its own version 4 and version 5 keys. In the other direction, the session key of
// what OpenPGP.js encrypts to its keys comes out of the public-key packet with the secret key
// read here: ECDH to a version 5 key agrees on the fingerprint bytes of the key derivation both
// ways. OpenPGP.js must be installed (scripts/setup-deps.sh): without it these tests fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/symmetric.h"
#include "lib/enc_material.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "packets/stream-write.h"
#include "support/encrypted_messages.h"
#include "support/gnupg_home.h"
#include "support/openpgpjs.h"
#include "support/stored_keys.h"
#include "support/test_util.h"

using namespace enc_test;
using qel_test::bytes;
using qel_test::openpgpjs_reply;
using qel_test::read_file;
using qel_test::write_file;

namespace {

std::string
hex(const bytes &data)
{
    return qel::bin_to_hex(data.data(), data.size(), qel::HexFormat::Lowercase);
}

// A key that OpenPGP.js made, in its files and in the stores here.
struct PeerKey {
    // The generator script is given this directory, and both key files are read back from it.
    std::string dir;
    int         version = 0;
    // Points into the suite's public store, which owns the key. It stays null unless the public
    // and secret files each gave exactly one key.
    qel::Key *  pub = nullptr;
    qel::Key *  sec_sub = nullptr; // the secret encryption subkey
    std::string secret_file() const { return dir + "/secret.pgp"; }
    std::string public_file() const { return dir + "/public.pgp"; }
};

// The keys, stores and provider are made once and shared by all tests of the suite. Each message
// takes a fresh context from new_ctx() and reaches OpenPGP.js as a file under dir_.
class EncryptedForOpenpgpjs : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // A non-empty text ends the setup before anything is allocated. The pointers then keep
        // their static null values, and SetUp() fails each test with this text as the reason.
        missing_ = qel_test::openpgpjs_missing();
        if (!missing_.empty()) {
            return;
        }
        dir_ = new qel_test::TempDir("qel-openpgpjs");
        sec_ctx_ = new qel::SecurityContext();
        pubs_ = new qel::KeyStore("", *sec_ctx_);
        secs_ = new qel::KeyStore("", *sec_ctx_);
        // The provider searches the public store alone, so encryption can only be offered public
        // keys. The secret subkeys are reached through PeerKey instead.
        provider_ = new qel::KeyProvider(qel_key_provider_store, pubs_);
        struct Made {
            const char *name;
            const char *type;
            int         version;
        } made[] = {{"ecc v4", "ecc", 4}, {"ecc v5", "ecc", 5}, {"rsa v5", "rsa", 5}};
        for (const auto &m : made) {
            PeerKey k;
            k.version = m.version;
            // Type and version together name the directory, so "ecc" with version 4 becomes ecc4
            // and does not meet ecc5.
            k.dir = dir_->file(std::string(m.type) + std::to_string(m.version));
            std::filesystem::create_directory(k.dir);
            auto reply = openpgpjs_reply("generate-encryption-key.mjs",
                                         {k.dir, m.type, std::to_string(m.version)});
            // A null reply leaves this name out of keys_. The failure is not reported here but in
            // SetUp(), for every test.
            if (reply.is_null()) {
                continue;
            }
            auto pubs = key_fixtures::store_keys(*pubs_, read_file(k.public_file()), true);
            auto secs = key_fixtures::store_keys(*secs_, read_file(k.secret_file()), false);
            // Both files must give one key each before either pointer is set, so a half-read pair
            // counts as no key at all.
            if (pubs.size() == 1 && secs.size() == 1) {
                k.pub = pubs[0];
                // Index 0 is the first subkey under the primary key. Messages are encrypted to a
                // subkey, so this is the one that has to open them.
                k.sec_sub = secs_->get_subkey(*secs[0], 0);
            }
            keys_[m.name] = k;
        }
    }
    static void TearDownTestSuite()
    {
        // Deletion runs against the order of creation: the provider refers to pubs_, and both
        // stores were built on *sec_ctx_. The pointers left in keys_ dangle for a moment but are
        // not followed before the map is cleared. After an early return from the setup these
        // deletes act on null and do nothing.
        delete provider_;
        delete secs_;
        delete pubs_;
        delete sec_ctx_;
        delete dir_;
        keys_.clear();
    }

    void SetUp() override
    {
        ASSERT_EQ(missing_, "");
        for (const char *name : {"ecc v4", "ecc v5", "rsa v5"}) {
            // Looking up a name that was never stored inserts a PeerKey with null pointers, so a
            // key that could not be generated or read fails here under its name.
            ASSERT_TRUE(keys_[name].pub && keys_[name].sec_sub) << name;
        }
    }

    std::unique_ptr<qel_ctx_t> new_ctx()
    {
        auto ctx = std::make_unique<qel_ctx_t>();
        // The context only borrows the security context and the provider; both belong to the suite
        // and outlive it. Algorithms, recipients and passwords are left to the caller.
        ctx->ctx = sec_ctx_;
        ctx->key_provider = provider_;
        return ctx;
    }

    std::string save(const bytes &msg)
    {
        // The counter runs on across tests because dir_ is shared, so no message overwrites an
        // earlier one. The first file is msg-1.pgp.
        std::string path = dir_->file("msg-" + std::to_string(++files_) + ".pgp");
        write_file(path, msg);
        return path;
    }

    static std::string                     missing_;
    static qel_test::TempDir *             dir_;
    static qel::SecurityContext *          sec_ctx_;
    static qel::KeyStore *                 pubs_;
    static qel::KeyStore *                 secs_;
    static qel::KeyProvider *              provider_;
    static std::map<std::string, PeerKey>  keys_;
    static int                             files_;
};

std::string                    EncryptedForOpenpgpjs::missing_;
qel_test::TempDir *            EncryptedForOpenpgpjs::dir_;
qel::SecurityContext *         EncryptedForOpenpgpjs::sec_ctx_;
qel::KeyStore *                EncryptedForOpenpgpjs::pubs_;
qel::KeyStore *                EncryptedForOpenpgpjs::secs_;
qel::KeyProvider *             EncryptedForOpenpgpjs::provider_;
std::map<std::string, PeerKey> EncryptedForOpenpgpjs::keys_;
int                            EncryptedForOpenpgpjs::files_;

// OpenPGP.js's name of a cipher.
const char *
peer_cipher(pgp_symm_alg_t alg)
{
    switch (alg) {
    case PGP_SA_AES_128:
        return "aes128";
    case PGP_SA_AES_192:
        return "aes192";
    case PGP_SA_AES_256:
        return "aes256";
    default:
        // The result only goes into trace text, so an unlisted cipher shows as "?" and fails
        // nothing.
        return "?";
    }
}

TEST_F(EncryptedForOpenpgpjs, PasswordMessages)
{
    // The rows vary the AEAD mode, cipher, chunk setting, length and number of passwords. Lengths
    // 8191, 8192 and 8193 lie around the writer's 8192-byte body parts, and the last two rows use
    // no AEAD.
    struct Case {
        pgp_aead_alg_t           aalg;
        pgp_symm_alg_t           ealg;
        int                      bits;
        size_t                   size;
        std::vector<std::string> passwords;
    } cases[] = {
      {PGP_AEAD_EAX, PGP_SA_AES_256, 12, 1000, {"one"}},
      {PGP_AEAD_OCB, PGP_SA_AES_256, 12, 1000, {"one"}},
      {PGP_AEAD_EAX, PGP_SA_AES_128, 12, 0, {"one"}},
      {PGP_AEAD_OCB, PGP_SA_AES_192, 12, 1, {"one"}},
      {PGP_AEAD_EAX, PGP_SA_AES_256, 12, 8191, {"one", "two"}},
      {PGP_AEAD_OCB, PGP_SA_AES_128, 7, 8192, {"one", "two"}},
      {PGP_AEAD_OCB, PGP_SA_AES_256, 12, 8193, {"one"}},
      {PGP_AEAD_EAX, PGP_SA_AES_256, 9, 32768, {"one"}},
      {PGP_AEAD_EAX, PGP_SA_AES_256, 0, 1000, {"one"}},
      {PGP_AEAD_OCB, PGP_SA_AES_256, 16, 1 << 20, {"one", "two", "three"}},
      {PGP_AEAD_NONE, PGP_SA_AES_256, 12, 8193, {"one"}},
      {PGP_AEAD_NONE, PGP_SA_AES_128, 12, 100, {"one", "two"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("aead " + std::to_string(c.aalg) + ", " + peer_cipher(c.ealg) + ", bits " +
                     std::to_string(c.bits) + ", " + std::to_string(c.size) + " bytes, " +
                     std::to_string(c.passwords.size()) + " passwords");
        auto ctx = new_ctx();
        ctx->aalg = c.aalg;
        ctx->ealg = c.ealg;
        ctx->abits = c.bits;
        for (const auto &pass : c.passwords) {
            // The cipher given with the password stays AES-256 while ctx->ealg changes by row, so
            // an AES-128 row uses a different cipher for the data than for the password.
            ASSERT_EQ(ctx->add_encryption_password(pass, PGP_HASH_SHA256, PGP_SA_AES_256, 65536),
                      QEL_SUCCESS);
        }
        // The seed mixes length and mode, so the 1000-byte EAX and OCB rows encrypt different
        // bytes.
        const bytes data = qel_test::pseudo_random(c.size, uint32_t(c.size + c.aalg));
        auto        res = encrypt_message(*ctx, data);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        auto path = save(res.out);
        // Each password has to open the same saved message by itself, whatever its position among
        // the others.
        for (const auto &pass : c.passwords) {
            SCOPED_TRACE(pass);
            auto reply = openpgpjs_reply("decrypt-password.mjs", {path, pass});
            ASSERT_FALSE(reply.is_null());
            EXPECT_EQ(reply["data"], hex(data));
        }
    }
}

TEST_F(EncryptedForOpenpgpjs, ItsOwnKeys)
{
    const bytes data = qel_test::pseudo_random(20000, 5);
    for (const char *name : {"ecc v4", "ecc v5", "rsa v5"}) {
        for (auto aalg : {PGP_AEAD_NONE, PGP_AEAD_EAX, PGP_AEAD_OCB}) {
            SCOPED_TRACE(std::string(name) + ", aead " + std::to_string(aalg));
            const PeerKey &k = keys_[name];
            auto           ctx = new_ctx();
            ctx->aalg = aalg;
            ctx->recipients = {k.pub};
            // Only the OCB round adds a password beside the key. OpenPGP.js is still given just
            // the secret key file, so it must find its way past the password packet.
            if (aalg == PGP_AEAD_OCB) {
                ASSERT_EQ(ctx->add_encryption_password("and a password", PGP_HASH_SHA256,
                                                       PGP_SA_AES_128, 65536),
                          QEL_SUCCESS);
            }
            auto res = encrypt_message(*ctx, data);
            ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
            auto reply = openpgpjs_reply("decrypt-message.mjs", {save(res.out), k.secret_file()});
            ASSERT_FALSE(reply.is_null());
            EXPECT_EQ(reply["data"], hex(data));
        }
    }
}

// What OpenPGP.js encrypts to its key, the secret key read here opens: the session key that the
// public-key packet carries is the one OpenPGP.js reports.
TEST_F(EncryptedForOpenpgpjs, SessionKeysOfItsMessages)
{
    const bytes data = qel_test::to_bytes("from the peer\n");
    std::string data_file = dir_->file("peer-data.txt");
    write_file(data_file, data);
    for (const char *name : {"ecc v4", "ecc v5", "rsa v5"}) {
        SCOPED_TRACE(name);
        const PeerKey &k = keys_[name];
        std::string    out = dir_->file(std::string("peer-") + std::to_string(++files_));
        auto reply = openpgpjs_reply("encrypt-to-key.mjs", {k.public_file(), data_file, out});
        ASSERT_FALSE(reply.is_null());
        auto pkts = packets_of(read_file(out));
        // The public-key packet has to come first, with the encrypted data somewhere after it;
        // pkts[0] is parsed on that assumption.
        ASSERT_GE(pkts.size(), 2u);
        auto pkey = parse_pkesk(pkts[0]);
        EXPECT_EQ(pkey.key_id, k.sec_sub->keyid());
        auto mat = pkey.parse_material();
        ASSERT_TRUE(mat);
        // The cast gives null for the RSA key, which needs no fingerprint. For ECDH the
        // fingerprint is not part of the packet, so it must be filled in before decrypt() or the
        // derived key would differ from the sender's.
        if (auto *ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(mat.get())) {
            // The whole fingerprint goes in; the key derivation takes what it needs of it.
            ecdh->enc.fp = k.sec_sub->fp().vec();
            EXPECT_EQ(ecdh->enc.fp.size(), k.version == 5 ? 32u : 20u);
        }
        qel::secure_bytes payload;
        ASSERT_EQ(k.sec_sub->material()->decrypt(*sec_ctx_, payload, *mat), QEL_SUCCESS);
        // The payload is one cipher octet, the 32-byte AES-256 key and a two-octet checksum, 35
        // bytes in all.
        ASSERT_EQ(payload.size(), 32u + 3);
        EXPECT_EQ(payload[0], PGP_SA_AES_256);
        // Dropping the first octet and the last two leaves the 32 key bytes that the peer reports.
        EXPECT_EQ(hex(bytes(payload.begin() + 1, payload.end() - 2)), reply["data"]);
    }
}

} // namespace
