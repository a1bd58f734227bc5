// A GnuPG home as one key store pair, against gpg: pubring.kbx loaded as a keybox store and
// private-keys-v1.d as a G10 store completed from it, with no agent on our side. Every kind of
// key gpg makes shows up secret, opens with its password only, and its secrets are the right
// ones: gpg accepts what they sign, and they recover the session keys that gpg encrypts to them.
// Key files that we write into the home are listed and used by gpg-agent, protected (also in OCB)
// and not, for signing and decryption; and the agent's canonical files, read and printed again,
// are the same bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keystore/key_store_g10.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/signatures.h"
#include "lib/enc_material.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-sesskey.h"
#include "packets/stream-sig.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::contains;

namespace {

const std::string PASSWORD = "password"; // what GnupgHome gives gpg
const std::string OUR_PASSWORD = "written by qel";

// The kinds of key that the agent writes in canonical form, made after the others.
const std::vector<std::pair<std::string, std::string>> CANONICAL_KINDS = {
  {"rsa2048", "rsa2048"},
  {"ed25519", "cv25519"},
};


std::string
hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Uppercase);
}

std::string
grip_hex(const qel::Key &key)
{
    return hex(key.grip().data(), key.grip().size());
}

class G10Home : public testing::Test {
  protected:
    static qel_test::GnupgHome *home_;
    static qel_test::EveryKind *made_;
    // Primary fingerprint -> fingerprints of the key and its subkeys.
    static std::map<std::string, std::vector<std::string>> *fprs_;
    static std::vector<std::string> *canonical_;

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = new qel_test::GnupgHome();
        made_ = new qel_test::EveryKind(qel_test::make_every_kind(*home_));
        canonical_ = new std::vector<std::string>();
        // The agent writes the keys made from now on in canonical form, CBC-protected.
        qel_test::run({"gpgconf", "--homedir", home_->path(), "--kill", "gpg-agent"});
        qel_test::write_file(home_->file("gpg-agent.conf"),
                             std::string(qel_test::AGENT_CONF) + "disable-extended-key-format\n");
        for (const auto &kind : CANONICAL_KINDS) {
            std::string fpr = home_->gen_key("Canonical " + kind.first + " <c@example.org>",
                                             kind.first, "sign", "never");
            if (fpr.empty()) {
                break;
            }
            home_->gpg_ok({"--quick-add-key", fpr, kind.second, "encr", "never"});
            canonical_->push_back(fpr);
        }
        fprs_ = new std::map<std::string, std::vector<std::string>>();
        std::vector<std::string> all = made_->fprs;
        all.insert(all.end(), canonical_->begin(), canonical_->end());
        for (const auto &fpr : all) {
            (*fprs_)[fpr] = home_->fingerprints(fpr);
        }
    }

    static void
    TearDownTestSuite()
    {
        delete fprs_;
        delete canonical_;
        delete made_;
        delete home_;
    }

    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "no gpg";
        }
        ASSERT_EQ(made_->fprs.size(), 8u);
        ASSERT_EQ(canonical_->size(), CANONICAL_KINDS.size());
        ctx_.set_time(static_cast<uint64_t>(std::time(nullptr)));
        pub_ = std::make_unique<qel::KeyStore>(home_->file("pubring.kbx"), ctx_,
                                               qel::KeyFormat::KBX);
        ASSERT_TRUE(pub_->load());
        sec_ = std::make_unique<qel::KeyStore>(home_->file("private-keys-v1.d"), ctx_,
                                               qel::KeyFormat::G10);
        qel::KeyProvider prov(qel_key_provider_store, pub_.get());
        ASSERT_TRUE(sec_->load(&prov));
    }

    qel::Key *
    secret(const std::string &fpr)
    {
        qel::Key *key = sec_->get_key(pgp::Fingerprint(qel_test::unhex(fpr)));
        EXPECT_NE(key, nullptr) << fpr;
        return key;
    }

    std::vector<std::string>
    all_primaries() const
    {
        std::vector<std::string> all = made_->fprs;
        all.insert(all.end(), canonical_->begin(), canonical_->end());
        return all;
    }

    // A detached binary signature over `data` made with the unlocked key.
    bytes
    sign(qel::Key &key, const bytes &data)
    {
        pgp::pkt::Signature sig;
        sig.version = PGP_V4;
        sig.type = PGP_SIG_BINARY;
        sig.palg = key.alg();
        sig.halg = key.material()->adjust_hash(PGP_HASH_SHA256);
        sig.set_creation(static_cast<uint32_t>(ctx_.time()));
        sig.set_keyfp(key.fp());
        sig.set_keyid(key.keyid());
        sig.fill_hashed_data();
        auto hash = signature_init(key.pkt(), sig);
        hash->add(data.data(), data.size());
        signature_calculate(sig, *key.pkt().material, *hash, ctx_);
        return sig.write();
    }

    qel::SecurityContext           ctx_;
    std::unique_ptr<qel::KeyStore> pub_;
    std::unique_ptr<qel::KeyStore> sec_;
};

qel_test::GnupgHome *                             G10Home::home_;
qel_test::EveryKind *                             G10Home::made_;
std::map<std::string, std::vector<std::string>> *G10Home::fprs_;
std::vector<std::string> *                        G10Home::canonical_;

TEST_F(G10Home, EveryKeyIsSecretAndOpensWithItsPasswordOnly)
{
    std::string             right = PASSWORD, wrong = "passwort";
    pgp_password_provider_t right_prov(qel_test::password_of, &right), wrong_prov(qel_test::password_of, &wrong);
    size_t                  count = 0;
    for (const auto &entry : *fprs_) {
        for (const auto &fpr : entry.second) {
            SCOPED_TRACE(fpr);
            qel::Key *key = secret(fpr);
            ASSERT_NE(key, nullptr);
            count++;
            EXPECT_EQ(key->format, qel::KeyFormat::G10);
            EXPECT_TRUE(key->is_secret());
            EXPECT_TRUE(key->is_protected());
            ASSERT_TRUE(key->is_locked());
            {
                qel_test::LogCapture quiet;
                EXPECT_FALSE(key->unlock(wrong_prov));
            }
            EXPECT_TRUE(key->is_locked());
            ASSERT_TRUE(key->unlock(right_prov));
            EXPECT_FALSE(key->is_locked());
            EXPECT_TRUE(key->lock());
        }
    }
    EXPECT_EQ(count, 2 * (8 + CANONICAL_KINDS.size()));
    EXPECT_EQ(sec_->key_count(), count);
}

TEST_F(G10Home, GpgAcceptsWhatTheSecretsSign)
{
    std::string             pass = PASSWORD;
    pgp_password_provider_t prov(qel_test::password_of, &pass);
    const bytes             data = qel_test::to_bytes("signed with a key of the agent's files\n");
    qel_test::TempDir       tmp;
    qel_test::write_file(tmp.file("data"), data);
    for (const auto &fpr : all_primaries()) {
        SCOPED_TRACE(fpr);
        qel::Key *key = secret(fpr);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->unlock(prov));
        qel_test::write_file(tmp.file("data.sig"), sign(*key, data));
        key->lock();
        qel_test::RunResult res = home_->gpg({"--verify", tmp.file("data.sig"), tmp.file("data")});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(contains(res.err, "Good signature")) << res.err;
        EXPECT_TRUE(contains(res.err, fpr)) << res.err;
    }
}

TEST_F(G10Home, SecretsRecoverTheSessionKeysGpgEncrypts)
{
    std::string             pass = PASSWORD;
    pgp_password_provider_t prov(qel_test::password_of, &pass);
    for (const auto &entry : *fprs_) {
        const std::string &sub = entry.second.at(1);
        SCOPED_TRACE(sub);
        if (entry.first == made_->revoked) {
            continue; // gpg encrypts to no revoked key
        }
        bytes msg = home_->gpg_ok({"--trust-model", "always", "-r", sub + "!", "-e"},
                                  qel_test::to_bytes("for the subkey\n"));
        qel_test::RunResult dec = home_->gpg({"--show-session-key", "-d"}, msg);
        ASSERT_EQ(dec.status, 0) << dec.err;
        size_t at = dec.err.find("session key: '");
        ASSERT_NE(at, std::string::npos) << dec.err;
        at += 14;
        std::string gpg_key = dec.err.substr(at, dec.err.find('\'', at) - at); // "9:HEX"

        pgp_pk_sesskey_t  pkesk;
        qel::MemorySource src(msg.data(), msg.size());
        ASSERT_EQ(pkesk.parse(src.src()), QEL_SUCCESS);
        auto enc = pkesk.parse_material();
        ASSERT_NE(enc, nullptr);
        qel::Key *key = secret(sub);
        ASSERT_NE(key, nullptr);
        if (auto ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(enc.get())) {
            ecdh->enc.fp = key->fp().vec();
        }
        ASSERT_TRUE(key->unlock(prov));
        qel::secure_bytes out;
        ASSERT_EQ(key->material()->decrypt(ctx_, out, *enc), QEL_SUCCESS);
        key->lock();
        // The cipher byte, the session key, a two-byte checksum.
        ASSERT_GT(out.size(), 3u);
        EXPECT_EQ(std::to_string(out[0]) + ":" + hex(out.data() + 1, out.size() - 3), gpg_key);
    }
}

TEST_F(G10Home, TheAgentUsesTheFilesWeWrite)
{
    // A second home with the public keys only gets our files: protected under a new password
    // for one half of the keys, unprotected for the other.
    qel_test::GnupgHome other;
    std::string             pass = PASSWORD, ours = OUR_PASSWORD;
    pgp_password_provider_t prov(qel_test::password_of, &pass), our_prov(qel_test::password_of, &ours);
    qel::KeyStore           mine(other.file("private-keys-v1.d"), ctx_, qel::KeyFormat::G10);
    std::map<std::string, bool> protect; // primary fingerprint -> protected by us
    bool                        next = true;
    for (const auto &fpr : all_primaries()) {
        if (fpr == made_->revoked) {
            continue; // gpg signs with no revoked key
        }
        other.gpg_ok({"--import"}, qel_test::export_pub(*home_, fpr));
        qel::Key *key = secret(fpr);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->unlock(prov));
        if (next) {
            qel_key_protection_params_t params{};
            params.iterations = 65536;
            ASSERT_TRUE(key->protect(params, our_prov, ctx_));
        } else {
            ASSERT_TRUE(key->unprotect(prov, ctx_));
        }
        key->lock();
        protect[fpr] = next;
        next = !next;
        ASSERT_NE(mine.add_key(*key), nullptr);
    }
    ASSERT_TRUE(mine.write());

    qel_test::RunResult list = qel_test::run(
      {"gpg-connect-agent", "--homedir", other.path(), "KEYINFO --list", "/bye"});
    ASSERT_EQ(list.status, 0) << list.err;
    const bytes data = qel_test::to_bytes("signed by the agent with our file\n");
    qel_test::write_file(other.file("data"), data);
    auto sign = [&](const std::string &fpr) {
        return other.gpg(
          {"-u", fpr + "!", "-o", other.file("data.gpg"), "-s", other.file("data")});
    };
    // The old password opens none of the files we protected. Tried before any of them is
    // opened: the agent tries a passphrase it has cached on other keys too.
    other.passphrase = PASSWORD;
    for (const auto &p : protect) {
        if (p.second) {
            SCOPED_TRACE(p.first);
            EXPECT_NE(sign(p.first).status, 0);
        }
    }
    for (const auto &p : protect) {
        SCOPED_TRACE(p.first);
        const qel::Key *key = mine.get_key(pgp::Fingerprint(qel_test::unhex(p.first)));
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(contains(list.text(), "KEYINFO " + grip_hex(*key) + " D ")) << list.text();
        other.passphrase = p.second ? OUR_PASSWORD : "";
        qel_test::RunResult res = sign(p.first);
        ASSERT_EQ(res.status, 0) << res.err;
        qel_test::RunResult ver = other.gpg({"--verify", other.file("data.gpg")});
        EXPECT_EQ(ver.status, 0) << ver.err;
        EXPECT_TRUE(contains(ver.err, "Good signature")) << ver.err;
        unlink(other.file("data.gpg").c_str());
    }
}

TEST_F(G10Home, TheAgentDecryptsWithTheSubkeyFilesWeWrite)
{
    // The encryption subkeys of every kind, written by us into a home with the public keys
    // only: protected under a new password for one half, unprotected for the other. gpg
    // decrypts what it encrypts to each of them.
    qel_test::GnupgHome other;
    std::string             pass = PASSWORD, ours = OUR_PASSWORD;
    pgp_password_provider_t prov(qel_test::password_of, &pass), our_prov(qel_test::password_of, &ours);
    qel::KeyStore           mine(other.file("private-keys-v1.d"), ctx_, qel::KeyFormat::G10);
    std::map<std::string, bool> protect; // subkey fingerprint -> protected by us
    bool                        next = true;
    for (const auto &entry : *fprs_) {
        if (entry.first == made_->revoked) {
            continue; // gpg encrypts to no revoked key
        }
        other.gpg_ok({"--import"}, qel_test::export_pub(*home_, entry.first));
        const std::string &sub = entry.second.at(1);
        qel::Key *         key = secret(sub);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->unlock(prov));
        if (next) {
            // A count below the agent's floor, which it would refuse.
            qel_key_protection_params_t params{};
            params.iterations = 1024;
            ASSERT_TRUE(key->protect(params, our_prov, ctx_));
        } else {
            ASSERT_TRUE(key->unprotect(prov, ctx_));
        }
        key->lock();
        protect[sub] = next;
        next = !next;
        ASSERT_NE(mine.add_key(*key), nullptr);
    }
    ASSERT_TRUE(mine.write());

    const bytes text = qel_test::to_bytes("decrypted by the agent with our file\n");
    for (const auto &p : protect) {
        SCOPED_TRACE(p.first);
        bytes msg = other.gpg_ok({"--trust-model", "always", "-r", p.first + "!", "-e"}, text);
        other.passphrase = p.second ? OUR_PASSWORD : "";
        qel_test::RunResult dec = other.gpg({"-d"}, msg);
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(dec.out, text);
    }
}

TEST_F(G10Home, TheAgentOpensTheOcbSectionsWeWrite)
{
    // Our key files are protected with CBC; a section made in OCB must still be one that the
    // agent opens, in a home with the public keys only.
    qel_test::GnupgHome other;
    std::string             pass = PASSWORD;
    pgp_password_provider_t prov(qel_test::password_of, &pass);
    const std::string       dir = other.file("private-keys-v1.d");
    ASSERT_TRUE(!mkdir(dir.c_str(), 0700) || (errno == EEXIST));
    const bytes data = qel_test::to_bytes("signed by the agent with our OCB file\n");
    qel_test::write_file(other.file("data"), data);
    other.passphrase = OUR_PASSWORD;
    for (const auto &fpr : all_primaries()) {
        if (fpr == made_->revoked) {
            continue; // gpg signs with no revoked key
        }
        SCOPED_TRACE(fpr);
        other.gpg_ok({"--import"}, qel_test::export_pub(*home_, fpr));
        qel::Key *key = secret(fpr);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->unlock(prov));
        pgp_key_pkt_t         sec(key->pkt());
        pgp_key_protection_t &prot = sec.sec_protection;
        prot.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
        prot.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
        prot.s2k.hash_alg = PGP_HASH_SHA1;
        prot.s2k.iterations = 65536;
        prot.symm_alg = PGP_SA_AES_128;
        prot.cipher_mode = PGP_CIPHER_MODE_OCB;
        gnupg_sexp_t file;
        file.add(std::string("protected-private-key"));
        auto alg = file.add_sub();
        alg->add_pubkey(sec);
        alg->add_protected_seckey(sec, OUR_PASSWORD, ctx_);
        key->lock();
        qel::MemoryDest dst;
        ASSERT_TRUE(file.write(dst.dst()));
        qel_test::write_file(dir + "/" + grip_hex(*key) + ".key", dst.to_vector());

        qel_test::RunResult res =
          other.gpg({"-u", fpr + "!", "-o", other.file("data.gpg"), "-s", other.file("data")});
        ASSERT_EQ(res.status, 0) << res.err;
        qel_test::RunResult ver = other.gpg({"--verify", other.file("data.gpg")});
        EXPECT_EQ(ver.status, 0) << ver.err;
        EXPECT_TRUE(contains(ver.err, "Good signature")) << ver.err;
        unlink(other.file("data.gpg").c_str());
    }
}

TEST_F(G10Home, CanonicalFilesPrintBackTheSame)
{
    size_t files = 0;
    for (const auto &fpr : *canonical_) {
        for (const auto &sub : fprs_->at(fpr)) {
            SCOPED_TRACE(sub);
            qel::Key *key = secret(sub);
            ASSERT_NE(key, nullptr);
            const std::string path = home_->file("private-keys-v1.d/" + grip_hex(*key) + ".key");
            const bytes       file = qel_test::read_file(path);
            ASSERT_FALSE(file.empty());
            ASSERT_EQ(file[0], '(') << "not canonical";
            EXPECT_TRUE(contains(qel_test::to_string(file), "openpgp-s2k3-sha1-aes-cbc"));
            gnupg_sexp_t list;
            ASSERT_TRUE(list.parse(reinterpret_cast<const char *>(file.data()), file.size(), 30));
            qel::MemoryDest dst;
            ASSERT_TRUE(list.write(dst.dst()));
            EXPECT_EQ(dst.to_vector(), file);
            // The key loaded from it keeps the file as it is.
            EXPECT_EQ(bytes(key->rawpkt().data().begin(), key->rawpkt().data().end()), file);
            files++;
        }
    }
    EXPECT_EQ(files, 2 * CANONICAL_KINDS.size());
}

} // namespace
