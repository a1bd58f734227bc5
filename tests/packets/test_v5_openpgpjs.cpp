// Version 5 keys, signatures and password packets against OpenPGP.js 5, which makes them with
// config.v5Keys and config.aeadProtect. Its keys (unprotected, protected with CFB and a SHA-1
// check, protected with AEAD) are read, checked, unlocked where the protection is one this library
// supports and written back byte for byte; what this library writes, protects and signs,
// OpenPGP.js reads, unlocks and verifies. OpenPGP.js must be installed (scripts/setup-deps.sh):
// without it these tests fail.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/signatures.h"
#include "lib/crypto/symmetric.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "packets/stream-sesskey.h"
#include "packets/stream-sig-hash.h"
#include "packets/stream-transferable.h"
#include "support/log_capture.h"
#include "support/openpgpjs.h"
#include "support/test_util.h"
#include "transferable_test_util.h"

using namespace tkey_test;
using qel_test::openpgpjs_ok;
using qel_test::openpgpjs_reply;
using qel_test::read_file;
using qel_test::write_file;
using qel_test::write_packet;

namespace {

const char *const PASSWORD = "five-pass";

std::string
hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Lowercase);
}

std::string
hex(const pgp::Fingerprint &fp)
{
    return hex(fp.data(), fp.size());
}

// A key that OpenPGP.js made, as it made it.
struct PeerKey {
    std::string name;
    std::string type;       // ecc or rsa
    std::string passphrase; // "-" for none
    bool        aead;
    uint32_t    usage;      // the protection byte it writes
    std::string dir;
    std::vector<std::string> fprs; // as OpenPGP.js reports them, primary first
    std::string              secret_file() const { return dir + "/secret.pgp"; }
    std::string              public_file() const { return dir + "/public.pgp"; }
    bool                     unlockable() const { return usage != PGP_S2KU_AEAD; }
};

// The secret values the material holds, as they are written.
bytes
material_secret(const pgp_key_pkt_t &key)
{
    pgp_packet_body_t body(PGP_PKT_SECRET_KEY);
    key.material->write_secret(body);
    return qel_test::body_bytes(body);
}

// The key packets of a transferable key, primary first.
std::vector<pgp_key_pkt_t *>
packets_of(pgp_transferable_key_t &key)
{
    std::vector<pgp_key_pkt_t *> out = {&key.key};
    for (auto &sub : key.subkeys) {
        out.push_back(&sub.subkey);
    }
    return out;
}

// The one key of `data`, read in strict mode; a failure fails the test.
bool
read_one_key(const bytes &data, pgp_key_sequence_t &seq)
{
    qel_test::LogCapture log;
    qel_result_t         ret = read_keys(data, seq, false);
    EXPECT_EQ(ret, QEL_SUCCESS) << log.text();
    EXPECT_EQ(seq.keys.size(), 1u);
    return (ret == QEL_SUCCESS) && (seq.keys.size() == 1);
}

// Packet bodies of two packet streams, compared one by one.
void
expect_same_packets(const bytes &actual, const bytes &expected)
{
    std::vector<Packet> a = read_packets(actual);
    std::vector<Packet> e = read_packets(expected);
    ASSERT_EQ(a.size(), e.size());
    for (size_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i], e[i]);
    }
}

// The four-byte secret count of a version 5 secret key packet body and the bytes after it,
// read by hand: the count follows the public part, the protection byte, the protection count
// byte and the protection fields.
struct SecretCount {
    uint32_t count;
    size_t   rest;
};

SecretCount
secret_count(const bytes &body, size_t pub_len)
{
    size_t at = pub_len + 2 + body.at(pub_len + 1);
    uint32_t count = (uint32_t(body.at(at)) << 24) | (uint32_t(body.at(at + 1)) << 16) |
                     (uint32_t(body.at(at + 2)) << 8) | body.at(at + 3);
    return {count, body.size() - at - 4};
}

class OpenpgpjsV5 : public testing::Test {
  protected:
    static std::string                        missing_;
    static std::unique_ptr<qel_test::TempDir> dir_;
    static std::vector<PeerKey>               keys_;
    static bool                               made_;
    qel::SecurityContext                      ctx_;

    static void
    SetUpTestSuite()
    {
        missing_ = qel_test::openpgpjs_missing();
        if (!missing_.empty()) {
            return;
        }
        dir_ = std::make_unique<qel_test::TempDir>("qel-openpgpjs");
        keys_ = {
          {"ecc unprotected", "ecc", "-", false, PGP_S2KU_NONE, "", {}},
          {"ecc cfb", "ecc", PASSWORD, false, PGP_S2KU_ENCRYPTED_AND_HASHED, "", {}},
          {"ecc aead", "ecc", PASSWORD, true, PGP_S2KU_AEAD, "", {}},
          {"rsa cfb", "rsa", PASSWORD, false, PGP_S2KU_ENCRYPTED_AND_HASHED, "", {}},
        };
        made_ = true;
        for (size_t i = 0; i < keys_.size(); i++) {
            PeerKey &k = keys_[i];
            k.dir = dir_->file("key" + std::to_string(i));
            std::filesystem::create_directory(k.dir);
            auto reply = openpgpjs_reply("generate-key.mjs",
                                         {k.dir, k.type, k.passphrase, k.aead ? "1" : "0"});
            if (reply.is_null()) {
                made_ = false;
                continue;
            }
            k.fprs = reply.at("fingerprints").get<std::vector<std::string>>();
            // What OpenPGP.js wrote is what these tests are about.
            for (uint32_t usage : reply.at("usages").get<std::vector<uint32_t>>()) {
                if (usage != k.usage) {
                    ADD_FAILURE() << k.name << ": OpenPGP.js protected a key with " << usage;
                    made_ = false;
                }
            }
        }
    }

    static void
    TearDownTestSuite()
    {
        dir_.reset();
    }

    void
    SetUp() override
    {
        ASSERT_TRUE(missing_.empty()) << missing_;
        ASSERT_TRUE(made_) << "OpenPGP.js did not make the keys";
        ctx_.set_time(0);
    }

    std::string
    file(const std::string &name) const
    {
        return dir_->file(name);
    }

    // The secret key of `k`, read and unlocked as OpenPGP.js unlocks it, in the unprotected form
    // OpenPGP.js writes; `out` is where that form goes.
    bytes
    peer_unlocked(const PeerKey &k, const std::string &out)
    {
        auto reply = openpgpjs_reply("unlock-key.mjs", {k.secret_file(), k.passphrase, out});
        if (reply.is_null()) {
            return {};
        }
        EXPECT_EQ(reply.at("fingerprints").get<std::vector<std::string>>(), k.fprs);
        return read_file(out);
    }

    // Secret values of every key packet of an unprotected key, unlocked by this library.
    std::vector<bytes>
    clear_values(const bytes &data)
    {
        pgp_key_sequence_t seq;
        std::vector<bytes> out;
        if (!read_one_key(data, seq)) {
            return out;
        }
        for (pgp_key_pkt_t *pkt : packets_of(seq.keys[0])) {
            EXPECT_EQ(pkt->sec_protection.s2k.usage, PGP_S2KU_NONE);
            EXPECT_EQ(decrypt_secret_key(pkt, nullptr), QEL_SUCCESS);
            out.push_back(pkt->material->secret() ? material_secret(*pkt) : bytes());
        }
        return out;
    }
};

std::string                        OpenpgpjsV5::missing_;
std::unique_ptr<qel_test::TempDir> OpenpgpjsV5::dir_;
std::vector<PeerKey>               OpenpgpjsV5::keys_;
bool                               OpenpgpjsV5::made_ = false;

} // namespace

TEST_F(OpenpgpjsV5, KeysReadCheckAndWriteBack)
{
    for (const PeerKey &k : keys_) {
        for (bool secret : {true, false}) {
            SCOPED_TRACE(k.name + (secret ? " secret" : " public"));
            const bytes        data = read_file(secret ? k.secret_file() : k.public_file());
            pgp_key_sequence_t seq;
            ASSERT_TRUE(read_one_key(data, seq));
            pgp_transferable_key_t &key = seq.keys[0];
            ASSERT_EQ(key.userids.size(), 1u);
            ASSERT_EQ(key.subkeys.size(), 1u);
            ASSERT_EQ(key.userids[0].signatures.size(), 1u);
            ASSERT_EQ(key.subkeys[0].signatures.size(), 1u);
            EXPECT_EQ(qel_test::to_string(key.userids[0].uid.uid), "Version Five <v5@qel.test>");

            std::vector<pgp_key_pkt_t *> pkts = packets_of(key);
            for (size_t i = 0; i < pkts.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(pkts[i]->version, PGP_V5);
                EXPECT_EQ(is_secret_key_pkt(pkts[i]->tag), secret);
                EXPECT_EQ(hex(pgp::Fingerprint(*pkts[i])), k.fprs.at(i));
                if (secret) {
                    EXPECT_EQ(pkts[i]->sec_protection.s2k.usage, k.usage);
                }
            }

            // The self-signatures are version 5 and check out with the public part alone.
            const pgp::pkt::Signature &cert = key.userids[0].signatures[0];
            const pgp::pkt::Signature &binding = key.subkeys[0].signatures[0];
            for (const pgp::pkt::Signature *s : {&cert, &binding}) {
                EXPECT_EQ(s->version, PGP_V5);
                EXPECT_EQ(hex(s->keyfp()), k.fprs[0]);
            }
            auto cert_hash = signature_hash_certification(cert, key.key, key.userids[0].uid);
            EXPECT_TRUE(
              signature_validate(cert, *key.key.material, *cert_hash, ctx_).errors().empty());
            auto bind_hash = signature_hash_binding(binding, key.key, key.subkeys[0].subkey);
            EXPECT_TRUE(
              signature_validate(binding, *key.key.material, *bind_hash, ctx_).errors().empty());
            // Bound to the wrong key, the binding fails.
            auto wrong = signature_hash_binding(binding, key.subkeys[0].subkey, key.key);
            EXPECT_FALSE(
              signature_validate(binding, *key.key.material, *wrong, ctx_).errors().empty());

            // Every packet comes back as OpenPGP.js wrote it, whatever the protection.
            expect_same_packets(write_keys(seq), data);
            if (secret) {
                // Its public part is the public key that OpenPGP.js exported.
                pgp_key_sequence_t pub;
                pub.keys.emplace_back(key, true);
                for (auto &sub : pub.keys[0].subkeys) {
                    sub.subkey = pgp_key_pkt_t(sub.subkey, true);
                }
                expect_same_packets(write_keys(pub), read_file(k.public_file()));
            }
        }
    }
}

TEST_F(OpenpgpjsV5, SecretKeysUnlockWhereTheProtectionIsSupported)
{
    for (const PeerKey &k : keys_) {
        SCOPED_TRACE(k.name);
        // What OpenPGP.js finds in its key, for comparison.
        std::vector<bytes> expected = clear_values(peer_unlocked(k, k.dir + "/peer-clear.pgp"));
        ASSERT_EQ(expected.size(), 2u);

        pgp_key_sequence_t seq;
        ASSERT_TRUE(read_one_key(read_file(k.secret_file()), seq));
        std::vector<pgp_key_pkt_t *> pkts = packets_of(seq.keys[0]);
        for (size_t i = 0; i < pkts.size(); i++) {
            SCOPED_TRACE(i);
            pgp_key_pkt_t &pkt = *pkts[i];
            if (!k.unlockable()) {
                qel_test::LogCapture log;
                EXPECT_EQ(decrypt_secret_key(&pkt, PASSWORD), QEL_ERROR_NOT_SUPPORTED);
                std::string text = log.text();
                EXPECT_NE(text.find("unsupported secret key protection"), std::string::npos)
                  << text;
                EXPECT_FALSE(pkt.material->secret());
                continue;
            }
            if (k.usage != PGP_S2KU_NONE) {
                qel_test::LogCapture log;
                qel_result_t         wrong = decrypt_secret_key(&pkt, "not the password");
                EXPECT_TRUE(wrong == QEL_ERROR_DECRYPTION_FAILED || wrong == QEL_ERROR_BAD_FORMAT)
                  << wrong;
                EXPECT_FALSE(pkt.material->secret());
            }
            ASSERT_EQ(decrypt_secret_key(&pkt, k.usage ? PASSWORD : nullptr), QEL_SUCCESS);
            EXPECT_EQ(material_secret(pkt), expected[i]);
            pkt.material->validate(ctx_);
            EXPECT_TRUE(pkt.material->valid());
        }
    }
}

TEST_F(OpenpgpjsV5, SecretCountRuleAgreesWithThePeer)
{
    // OpenPGP.js counts the secret values of an unprotected key without their two-byte sum, and
    // everything of a protected one; this library reads both and writes either back as read.
    for (const PeerKey &k : keys_) {
        SCOPED_TRACE(k.name);
        const bytes peer_clear = peer_unlocked(k, k.dir + "/count-clear.pgp");
        for (const bytes *data : {&peer_clear, static_cast<const bytes *>(nullptr)}) {
            const bytes stream = data ? *data : read_file(k.secret_file());
            bool        clear = data || (k.usage == PGP_S2KU_NONE);
            SCOPED_TRACE(data ? "unlocked by OpenPGP.js" : "as made");
            pgp_key_sequence_t seq;
            ASSERT_TRUE(read_one_key(stream, seq));
            std::vector<Packet>          raw = qel_test::key_packets(stream);
            std::vector<pgp_key_pkt_t *> pkts = packets_of(seq.keys[0]);
            ASSERT_EQ(raw.size(), pkts.size());
            for (size_t i = 0; i < pkts.size(); i++) {
                SCOPED_TRACE(i);
                SecretCount sc = secret_count(raw[i].body, pkts[i]->pub_data.size());
                EXPECT_EQ(sc.count, clear ? sc.rest - 2 : sc.rest);
                EXPECT_EQ(pkts[i]->v5_sec_len, sc.count);
                EXPECT_EQ(pkts[i]->v5_sec_len_values_only, clear);
            }
        }

        // The other count, values and sum, is read by OpenPGP.js as the same key.
        pgp_key_sequence_t seq;
        ASSERT_TRUE(read_one_key(peer_clear, seq));
        for (pgp_key_pkt_t *pkt : packets_of(seq.keys[0])) {
            pkt->v5_sec_len_values_only = false;
        }
        const bytes whole = write_keys(seq);
        for (const Packet &p : qel_test::key_packets(whole)) {
            size_t pub_len = (p.tag == PGP_PKT_SECRET_KEY) ? seq.keys[0].key.pub_data.size() :
                                                             seq.keys[0].subkeys[0].subkey.pub_data.size();
            SecretCount sc = secret_count(p.body, pub_len);
            EXPECT_EQ(sc.count, sc.rest);
        }
        PeerKey ours = k;
        ours.passphrase = "-";
        ours.dir = k.dir + "/whole";
        std::filesystem::create_directory(ours.dir);
        write_file(ours.secret_file(), whole);
        // Unlocked by OpenPGP.js and written its way, it is the key it made.
        expect_same_packets(peer_unlocked(ours, ours.dir + "/again.pgp"), peer_clear);
    }
}

TEST_F(OpenpgpjsV5, KeysProtectedHereOpenInThePeer)
{
    qel::RNG rng(qel::RNG::System);
    struct Protection {
        uint32_t            usage;
        pgp_symm_alg_t      symm;
        pgp_s2k_specifier_t spec;
    };
    // OpenPGP.js refuses keys checked by the 16-bit sum (255) as insecure.
    const Protection protections[] = {
      {PGP_S2KU_ENCRYPTED_AND_HASHED, PGP_SA_AES_256, PGP_S2KS_ITERATED_AND_SALTED},
      {PGP_S2KU_ENCRYPTED_AND_HASHED, PGP_SA_AES_128, PGP_S2KS_SALTED},
      {PGP_S2KU_NONE, PGP_SA_PLAINTEXT, PGP_S2KS_SIMPLE},
    };
    for (const PeerKey &k : keys_) {
        if (!k.unlockable()) {
            continue;
        }
        for (const Protection &p : protections) {
            SCOPED_TRACE(k.name + ", protection " + std::to_string(p.usage));
            pgp_key_sequence_t seq;
            ASSERT_TRUE(read_one_key(read_file(k.secret_file()), seq));
            std::vector<bytes> values;
            for (pgp_key_pkt_t *pkt : packets_of(seq.keys[0])) {
                ASSERT_EQ(decrypt_secret_key(pkt, k.usage ? PASSWORD : nullptr), QEL_SUCCESS);
                values.push_back(material_secret(*pkt));
                auto &prot = pkt->sec_protection;
                prot.s2k.usage = static_cast<pgp_s2k_usage_t>(p.usage);
                prot.s2k.specifier = p.spec;
                prot.s2k.hash_alg = PGP_HASH_SHA256;
                prot.s2k.iterations = pgp_s2k_encode_iterations(65536);
                prot.symm_alg = p.symm;
                prot.cipher_mode = PGP_CIPHER_MODE_CFB;
                ASSERT_EQ(encrypt_secret_key(pkt, "new-pass", rng), QEL_SUCCESS);
            }
            PeerKey ours = k;
            ours.passphrase = p.usage ? "new-pass" : "-";
            ours.dir = k.dir + "/ours-" + std::to_string(p.usage) + "-" + std::to_string(p.symm);
            std::filesystem::create_directory(ours.dir);
            write_file(ours.secret_file(), write_keys(seq));
            // OpenPGP.js opens it with the new password and finds the same secret values.
            EXPECT_EQ(clear_values(peer_unlocked(ours, ours.dir + "/clear.pgp")), values);
        }
    }
}

TEST_F(OpenpgpjsV5, DetachedSignaturesBothWays)
{
    const std::string data_file = file("data");
    const bytes       data = qel_test::to_bytes("Signed in version 5.\n");
    const bytes       other = qel_test::to_bytes("Signed in version 5!\n");
    write_file(data_file, data);
    write_file(file("other"), other);

    for (const PeerKey &k : keys_) {
        SCOPED_TRACE(k.name);
        pgp_key_sequence_t seq;
        ASSERT_TRUE(read_one_key(read_file(k.secret_file()), seq));
        pgp_key_pkt_t &primary = seq.keys[0].key;

        // OpenPGP.js signs, even with the key this library cannot unlock; its public part is
        // enough to check the signature here.
        const std::string sig_file = k.dir + "/peer.sig";
        ASSERT_TRUE(openpgpjs_ok("sign-detached.mjs",
                                 {k.secret_file(), k.passphrase, data_file, sig_file}));
        const bytes sig_data = read_file(sig_file);
        std::vector<Packet> sig_pkts = read_packets(sig_data);
        ASSERT_EQ(sig_pkts.size(), 1u);
        pgp::pkt::Signature sig;
        ASSERT_EQ(qel_test::parse_packet(sig, sig_data), QEL_SUCCESS);
        EXPECT_EQ(sig.version, PGP_V5);
        EXPECT_EQ(sig.type, PGP_SIG_BINARY);
        EXPECT_EQ(hex(sig.keyfp()), k.fprs[0]);
        for (const bytes *signed_data : {&data, &other}) {
            auto                 hash = qel::Hash::create(sig.halg);
            qel_test::LogCapture log;
            hash->add(*signed_data);
            bool valid = signature_validate(sig, *primary.material, *hash, ctx_).errors().empty();
            EXPECT_EQ(valid, signed_data == &data);
        }
        EXPECT_EQ(read_packets(sig.write()), sig_pkts);

        // This library signs with the keys it can unlock; OpenPGP.js checks.
        if (!k.unlockable()) {
            continue;
        }
        ASSERT_EQ(decrypt_secret_key(&primary, k.usage ? PASSWORD : nullptr), QEL_SUCCESS);
        pgp::pkt::Signature ours;
        ours.version = PGP_V5;
        ours.type = PGP_SIG_BINARY;
        ours.palg = primary.alg;
        ours.halg = PGP_HASH_SHA256;
        ours.set_creation(static_cast<uint32_t>(std::time(nullptr)));
        ours.set_keyfp(pgp::Fingerprint(primary));
        ours.fill_hashed_data();
        auto hash = signature_init(primary, ours);
        hash->add(data);
        signature_calculate(ours, *primary.material, *hash, ctx_);
        const std::string our_sig = k.dir + "/ours.sig";
        write_file(our_sig, ours.write());
        for (const char *name : {"data", "other"}) {
            SCOPED_TRACE(name);
            auto reply = openpgpjs_reply("verify-detached.mjs", {k.public_file(), file(name), our_sig});
            ASSERT_FALSE(reply.is_null());
            EXPECT_EQ(reply.at("valid").get<bool>(), std::string(name) == "data") << reply.dump();
            EXPECT_EQ(reply.at("keyID").get<std::string>(), k.fprs[0].substr(0, 16));
        }
    }
}

TEST_F(OpenpgpjsV5, PasswordSessionKeysBothWays)
{
    qel::RNG          rng(qel::RNG::System);
    const std::string data_file = file("message-data");
    const bytes       data = qel_test::to_bytes("Encrypted for a password.\n");
    write_file(data_file, data);
    struct Case {
        const char *   cipher; // as OpenPGP.js names it
        pgp_symm_alg_t alg;
        const char *   aead;
        pgp_aead_alg_t aalg;
        pgp_aead_alg_t ours; // the mode of the packet made here
    } cases[] = {
      {"aes256", PGP_SA_AES_256, "eax", PGP_AEAD_EAX, PGP_AEAD_OCB},
      {"aes128", PGP_SA_AES_128, "ocb", PGP_AEAD_OCB, PGP_AEAD_EAX},
    };
    const uint8_t tag = 0xC0 | PGP_PKT_SK_SESSION_KEY;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.aead);
        size_t            keylen = pgp_key_size(c.alg);
        qel::secure_bytes sesskey(keylen);
        rng.get(sesskey.data(), sesskey.size());
        const std::string msg_file = file(std::string("message-") + c.aead);
        ASSERT_TRUE(openpgpjs_ok("encrypt-password.mjs",
                                 {data_file, PASSWORD, hex(sesskey.data(), sesskey.size()), c.cipher,
                                  c.aead, msg_file}));
        const bytes         msg = read_file(msg_file);
        std::vector<Packet> pkts = read_packets(msg);
        ASSERT_EQ(pkts.size(), 2u);
        ASSERT_EQ(pkts[0].tag, PGP_PKT_SK_SESSION_KEY);

        // The packet reads as version 5, and the password opens the session key OpenPGP.js used.
        pgp_sk_sesskey_t skesk;
        ASSERT_EQ(qel_test::parse_packet(skesk, packet(pkts[0].tag, pkts[0].body)), QEL_SUCCESS);
        EXPECT_EQ(skesk.version, PGP_V5);
        EXPECT_EQ(skesk.alg, c.alg);
        EXPECT_EQ(skesk.aalg, c.aalg);
        EXPECT_EQ(skesk.ivlen, pgp_cipher_aead_nonce_len(c.aalg));
        ASSERT_EQ(skesk.enckeylen, keylen + 16);
        EXPECT_EQ(write_packet(skesk), packet(pkts[0].tag, pkts[0].body));
        const uint8_t ad[4] = {tag, PGP_V5, skesk.alg, skesk.aalg};
        for (const char *password : {PASSWORD, "not the password"}) {
            SCOPED_TRACE(password);
            qel::secure_bytes kek(keylen);
            ASSERT_TRUE(pgp_s2k_derive_key(&skesk.s2k, password, kek.data(), kek.size()));
            qel::secure_bytes opened(keylen);
            pgp_crypt_t       crypt{};
            ASSERT_TRUE(pgp_cipher_aead_init(&crypt, skesk.alg, skesk.aalg, kek.data(), true));
            ASSERT_TRUE(pgp_cipher_aead_set_ad(&crypt, ad, sizeof(ad)));
            ASSERT_TRUE(pgp_cipher_aead_start(&crypt, skesk.iv, skesk.ivlen));
            bool ok = pgp_cipher_aead_finish(&crypt, opened.data(), skesk.enckey, skesk.enckeylen);
            pgp_cipher_aead_destroy(&crypt);
            EXPECT_EQ(ok, std::string(password) == PASSWORD);
            if (ok) {
                EXPECT_EQ(opened, sesskey);
            }
        }

        // A packet made here for the same session key, in the other AEAD mode, opens the same
        // data in OpenPGP.js.
        pgp_sk_sesskey_t mine;
        mine.version = PGP_V5;
        mine.alg = c.alg;
        mine.aalg = c.ours;
        mine.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
        mine.s2k.hash_alg = PGP_HASH_SHA256;
        mine.s2k.iterations = pgp_s2k_encode_iterations(65536);
        rng.get(mine.s2k.salt, sizeof(mine.s2k.salt));
        mine.ivlen = static_cast<uint32_t>(pgp_cipher_aead_nonce_len(c.ours));
        rng.get(mine.iv, mine.ivlen);
        qel::secure_bytes kek(keylen);
        ASSERT_TRUE(pgp_s2k_derive_key(&mine.s2k, "our password", kek.data(), kek.size()));
        const uint8_t our_ad[4] = {tag, PGP_V5, mine.alg, mine.aalg};
        pgp_crypt_t   crypt{};
        ASSERT_TRUE(pgp_cipher_aead_init(&crypt, mine.alg, mine.aalg, kek.data(), false));
        ASSERT_TRUE(pgp_cipher_aead_set_ad(&crypt, our_ad, sizeof(our_ad)));
        ASSERT_TRUE(pgp_cipher_aead_start(&crypt, mine.iv, mine.ivlen));
        ASSERT_TRUE(pgp_cipher_aead_finish(&crypt, mine.enckey, sesskey.data(), sesskey.size()));
        pgp_cipher_aead_destroy(&crypt);
        mine.enckeylen = static_cast<uint32_t>(keylen + 16);

        const std::string spliced = file(std::string("ours-") + c.aead);
        write_file(spliced, cat({write_packet(mine), packet(pkts[1].tag, pkts[1].body)}));
        auto reply = openpgpjs_reply("decrypt-password.mjs", {spliced, "our password"});
        ASSERT_FALSE(reply.is_null());
        ASSERT_EQ(reply.at("sessionKeys").size(), 1u);
        EXPECT_EQ(reply.at("sessionKeys")[0].at("data").get<std::string>(),
                  hex(sesskey.data(), sesskey.size()));
        // The cipher it names is its default: a version 5 packet leaves the data's cipher to the
        // data packet, and the data opening is what counts.
        EXPECT_EQ(reply.at("data").get<std::string>(), hex(data.data(), data.size()));
    }
}
