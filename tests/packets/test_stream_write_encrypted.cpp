// The encryption layer of the message writer, stacked by hand over a memory sink and taken apart
// again with Botan: which session-key packets each mix of passwords and recipients gives and what
// they open to, integrity-protected CFB data with its prefix and modification detection code,
// chunked EAX and OCB data with every chunk tag and the final tag, and the set-ups it refuses
// before writing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
#include "packets/stream-sesskey.h"
#include "packets/stream-write.h"
#include "support/encrypted_messages.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"
#include "support/stored_keys.h"
#include "support/test_util.h"

using namespace enc_test;
using qel_test::bytes;
using qel_test::Packet;

namespace {

const bytes DATA = qel_test::pseudo_random(1000, 7);

// Recipients made here, each held as a public key (to encrypt to) and as a secret key (to open
// what was encrypted).
struct Recipient {
    // Both pointers are borrowed: the keys belong to the stores they were put into, so they are
    // valid only until TearDownTestSuite deletes those stores.
    qel::Key *pub = nullptr;
    qel::Key *sec_enc = nullptr; // the secret encryption key: the subkey, or the primary
};

// The keys, stores and provider are made once and shared by all tests of the suite, which only
// read them. The writer context changes during a run, so it is made anew for each message.
class EncryptedLayer : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        sec_ctx_ = new qel::SecurityContext();
        pubs_ = new qel::KeyStore("", *sec_ctx_);
        secs_ = new qel::KeyStore("", *sec_ctx_);
        // The provider looks only into the public store, so what the writer finds through it is
        // public keys. The secret store serves open_pkesk alone.
        provider_ = new qel::KeyProvider(qel_key_provider_store, pubs_);
        using key_fixtures::KeySpec;
        KeySpec cv;
        cv.uid = "cv25519 <cv@qel.test>";
        // The encryption key is the first subkey here, which is why add is told to look for one.
        // The subkey index 0 in add relies on each spec having at most one.
        cv.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT}};
        keys_["cv25519"] = add(cv, true);
        KeySpec rsa;
        rsa.uid = "rsa <rsa@qel.test>";
        rsa.alg = PGP_PKA_RSA;
        // This key has no subkey. The primary carries the encryption flag itself, so that a
        // recipient whose primary key does the decrypting is covered as well.
        rsa.primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_ENCRYPT;
        keys_["rsa"] = add(rsa, false);
        KeySpec pq;
        pq.uid = "pqc <pqc@qel.test>";
        pq.subkeys = {{PGP_PKA_KYBER768_X25519, 1000, PGP_KF_ENCRYPT}};
        keys_["mlkem"] = add(pq, true);
        // No subkey and no encryption flag are asked for, so this key has nothing to encrypt to.
        // RefusedSetups relies on that; its sec_enc is just the primary and is not used to open
        // anything.
        KeySpec sign;
        sign.uid = "signer <signer@qel.test>";
        keys_["sign-only"] = add(sign, false);
    }
    static void TearDownTestSuite()
    {
        // The provider points to the public store, and both stores were built on the security
        // context, so they go in the reverse order of their making. The map then holds dangling
        // pointers, which clear() drops without following them.
        delete provider_;
        delete secs_;
        delete pubs_;
        delete sec_ctx_;
        keys_.clear();
    }

    static Recipient add(const key_fixtures::KeySpec &spec, bool subkey)
    {
        // One generated key goes into both stores, the public form first and the secret form
        // second. This is what lets open_pkesk compare the key id in a packet with that of the
        // secret key.
        auto      tkey = key_fixtures::make_tkey(*sec_ctx_, spec);
        Recipient r;
        r.pub = key_fixtures::store_tkey(*pubs_, tkey, true);
        qel::Key *sec = key_fixtures::store_tkey(*secs_, tkey, false);
        // If storing the secret key failed, the null is passed on instead of being followed; tests
        // see it as a null sec_enc.
        r.sec_enc = (subkey && sec) ? secs_->get_subkey(*sec, 0) : sec;
        return r;
    }

    // Besides the call that the framework makes before each test, tests that make several messages
    // call this for each one. The writer empties the password list, and cipher, AEAD mode and
    // recipients set for one case would otherwise carry over to the next.
    void SetUp() override
    {
        ctx_ = std::make_unique<qel_ctx_t>();
        ctx_->ctx = sec_ctx_;
        ctx_->key_provider = provider_;
        ASSERT_TRUE(keys_["cv25519"].pub && keys_["cv25519"].sec_enc);
    }

    // What the secret key of `r` opens of the packet: the payload as the key material gives it.
    bytes open_pkesk(const pgp_pk_sesskey_t &pkey, const Recipient &r)
    {
        EXPECT_EQ(pkey.version, PGP_V3);
        // A version 3 packet names its recipient by key id, so this also shows that the packet was
        // made for the encryption subkey and not for the primary above it.
        EXPECT_EQ(pkey.key_id, r.sec_enc->keyid());
        EXPECT_EQ(pkey.alg, r.sec_enc->alg());
        auto mat = pkey.parse_material();
        if (!mat) {
            ADD_FAILURE() << "material does not parse";
            return {};
        }
        // ECDH in OpenPGP mixes the recipient's fingerprint into the derivation of the key that
        // wraps the session key. The packet does not carry the fingerprint, so it is filled in
        // from the secret key; without it a different wrapping key would come out and the
        // unwrapping would fail.
        if (auto *ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(mat.get())) {
            ecdh->enc.fp = r.sec_enc->fp().vec();
        }
        qel::secure_bytes out;
        EXPECT_EQ(r.sec_enc->material()->decrypt(*sec_ctx_, out, *mat), QEL_SUCCESS);
        return qel_test::to_bytes(out);
    }

    static qel::SecurityContext *           sec_ctx_;
    static qel::KeyStore *                  pubs_;
    static qel::KeyStore *                  secs_;
    static qel::KeyProvider *               provider_;
    static std::map<std::string, Recipient> keys_;
    std::unique_ptr<qel_ctx_t>              ctx_;
};

qel::SecurityContext *           EncryptedLayer::sec_ctx_;
qel::KeyStore *                  EncryptedLayer::pubs_;
qel::KeyStore *                  EncryptedLayer::secs_;
qel::KeyProvider *               EncryptedLayer::provider_;
std::map<std::string, Recipient> EncryptedLayer::keys_;

// The data of the last packet of `pkts` under `sk`, by its tag.
bytes
open_data(const std::vector<Packet> &pkts, const SessionKey &sk)
{
    if (pkts.empty()) {
        ADD_FAILURE() << "no packets";
        return {};
    }
    // Session-key packets come before the data they open, so the data packet is the last one
    // however many passwords and recipients there are.
    const Packet &data = pkts.back();
    // An integrity-protected CFB packet does not name its cipher, so the cipher learnt from the
    // session-key packet is passed along. An AEAD packet names it in its own header, and the key
    // alone is enough below.
    if (data.tag == PGP_PKT_SE_IP_DATA) {
        return open_seipd(data.body, sk.alg, sk.key);
    }
    EXPECT_EQ(data.tag, PGP_PKT_AEAD_ENCRYPTED);
    auto opened = open_aead(data.body, sk.key);
    EXPECT_TRUE(opened.ok);
    return opened.data;
}

TEST_F(EncryptedLayer, PasswordPackets)
{
    struct Case {
        const char *                name;
        std::vector<pgp_symm_alg_t> ciphers; // one password per entry, protecting with it
        pgp_aead_alg_t              aalg;
        pgp_symm_alg_t              ealg;
        int                         version;   // of every password packet
        bool                        keyless;   // the single password's key opens the data
    } cases[] = {
      {"one password, CFB", {PGP_SA_AES_128}, PGP_AEAD_NONE, PGP_SA_AES_256, 4, true},
      {"one password, CFB, Camellia", {PGP_SA_AES_256}, PGP_AEAD_NONE, PGP_SA_CAMELLIA_128, 4,
       true},
      {"one password, EAX", {PGP_SA_AES_128}, PGP_AEAD_EAX, PGP_SA_AES_256, 5, false},
      {"one password, OCB", {PGP_SA_AES_256}, PGP_AEAD_OCB, PGP_SA_AES_128, 5, false},
      {"two passwords, CFB", {PGP_SA_AES_256, PGP_SA_TWOFISH}, PGP_AEAD_NONE, PGP_SA_AES_192,
       4, false},
      {"two passwords, OCB", {PGP_SA_AES_128, PGP_SA_CAMELLIA_256}, PGP_AEAD_OCB,
       PGP_SA_AES_256, 5, false},
      {"three passwords, EAX", {PGP_SA_AES_256, PGP_SA_AES_256, PGP_SA_AES_192}, PGP_AEAD_EAX,
       PGP_SA_TWOFISH, 5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<qel_symmetric_pass_info_t> entries;
        for (size_t i = 0; i < c.ciphers.size(); i++) {
            // A copy of each entry stays here because the writer clears the context's list. Its
            // salt, iterations and derived key are needed afterwards to check and open the
            // packets.
            entries.push_back(pass_entry("password " + std::to_string(i), c.ciphers[i]));
            ctx_->passwords.push_back(entries.back());
        }
        ctx_->aalg = c.aalg;
        ctx_->ealg = c.ealg;
        auto res = encrypt_by_hand(*ctx_, DATA);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        EXPECT_TRUE(ctx_->passwords.empty()) << "derived keys kept after the set-up";

        auto pkts = packets_of(res.out);
        ASSERT_EQ(pkts.size(), entries.size() + 1);
        // 0xC3 is 0xC0, the two top bits of a new-format header, plus tag 3, a symmetric-key
        // encrypted session key packet.
        EXPECT_EQ(res.out[0], 0xC3) << "new-format header of the password packet";
        bytes first_key;
        for (size_t i = 0; i < entries.size(); i++) {
            auto skey = parse_skesk(pkts[i]);
            EXPECT_EQ(skey.version, c.version);
            EXPECT_EQ(skey.s2k.hash_alg, entries[i].s2k.hash_alg);
            EXPECT_EQ(0, std::memcmp(skey.s2k.salt, entries[i].s2k.salt, 8)) << "own salt";
            EXPECT_EQ(skey.s2k.iterations, entries[i].s2k.iterations);
            // With a single password under CFB the key derived from the password is itself the
            // session key, so there is nothing to encrypt and the packet ends after the S2K
            // fields. In the first case the entry asks for AES-128 but the data uses AES-256, and
            // the packet has to say AES-256 for the reader to derive a key of the right length.
            if (c.keyless) {
                // The data cipher, not the entry's own, is named by a packet without key.
                EXPECT_EQ(skey.alg, c.ealg);
                EXPECT_EQ(skey.enckeylen, 0u);
            } else {
                EXPECT_EQ(skey.alg, c.ciphers[i]);
            }
            if (c.version == 5) {
                EXPECT_EQ(skey.aalg, c.aalg);
                EXPECT_EQ(skey.ivlen, pgp_cipher_aead_nonce_len(c.aalg));
                // A version 5 packet holds the encrypted session key followed by a 16-byte tag:
                // for AES-256 data that is 32 + 16 = 48 bytes, whatever cipher the password itself
                // protects with.
                EXPECT_EQ(skey.enckeylen, pgp_key_size(c.ealg) + 16);
            } else if (!c.keyless) {
                // A version 4 packet puts one cipher byte before the key and encrypts both: for
                // AES-192 data that is 24 + 1 = 25 bytes. That byte is how the reader learns the
                // data cipher, since the packet's own field names the protecting one.
                EXPECT_EQ(skey.enckeylen, pgp_key_size(c.ealg) + 1);
            }
            SessionKey sk = open_skesk(skey, entries[i], c.ealg);
            EXPECT_EQ(sk.alg, c.ealg);
            ASSERT_EQ(sk.key.size(), pgp_key_size(c.ealg));
            // The data is opened once, with the key from the first password. Every later password
            // must give that same key, which shows that it opens the data too.
            if (i == 0) {
                first_key = sk.key;
                EXPECT_EQ(open_data(pkts, sk), DATA);
            } else {
                EXPECT_EQ(sk.key, first_key) << "password " << i << " opens another key";
            }
        }
        // The keyless cases are left out because there the derived key and the session key are the
        // same by design.
        if (!c.keyless) {
            // A random session key, not the derived key of any password.
            for (const auto &e : entries) {
                EXPECT_FALSE(std::equal(first_key.begin(), first_key.end(), e.key));
            }
        }
    }
}

// Under CFB with a zero IV the first byte that a password gets out of another password's packet
// depends on the two derived keys only, never on the session key: a pair of passwords whose keys
// open each other's packets to a known cipher byte keeps doing so however often the session key
// is made anew. The writer gives up after a bounded number of new keys and writes packets that
// each open, with their own password, to the one session key.
TEST_F(EncryptedLayer, PasswordsThatSeemToOpenEachOthersPackets)
{
    // Both outcomes have to be seen: a pair that makes the writer renew the session key until it
    // gives up, and a pair that does not.
    for (bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "false openings" : "no false opening");
        // Fresh salts until the pair is of the kind wanted (about one in twelve seems to open).
        for (int tries = 0; tries < 1000; tries++) {
            SetUp();
            auto one = pass_entry("first", PGP_SA_AES_256, PGP_HASH_SHA256, 0);
            auto two = pass_entry("second", PGP_SA_AES_256, PGP_HASH_SHA256, 0);
            // Two passwords are needed for the packets to carry an encrypted key at all; a single
            // one under CFB would give a packet without any.
            ctx_->passwords = {one, two};
            auto res = encrypt_by_hand(*ctx_, DATA);
            ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
            auto pkts = packets_of(res.out);
            ASSERT_EQ(pkts.size(), 3u);
            auto       s1 = parse_skesk(pkts[0]);
            auto       s2 = parse_skesk(pkts[1]);
            SessionKey right = open_skesk(s1, one, PGP_SA_AES_256);
            EXPECT_EQ(right.alg, PGP_SA_AES_256);
            ASSERT_EQ(open_skesk(s2, two, PGP_SA_AES_256).key, right.key);
            EXPECT_EQ(open_data(pkts, right), DATA);
            bool seems = false;
            // Each packet is opened with the other entry's password: the first packet with the
            // second password, then the second packet with the first.
            for (auto [skey, pass] : {std::pair{&s1, &two}, std::pair{&s2, &one}}) {
                SessionKey cross = open_skesk(*skey, *pass, PGP_SA_AES_256);
                EXPECT_NE(cross.key, right.key);
                // The key size is zero for a byte that names no known cipher, so a nonzero size
                // means that a reader trying this password would take the packet for opened.
                seems = seems || pgp_key_size(cross.alg);
            }
            if (seems == wanted) {
                break;
            }
            // A matching pair leaves the loop above, so this fails only when the thousandth pair,
            // tries being 999, is still of the other kind.
            ASSERT_LT(tries, 999) << "no pair of the kind wanted";
        }
    }
}

TEST_F(EncryptedLayer, DataSizesAndPieces)
{
    const size_t sizes[] = {0, 1, 8191, 8192, 8193, 32768, 1 << 20};
    // SIZE_MAX exceeds every size above, so the data goes in as one piece. With 7, the largest
    // size takes 149797 writes, the last one short, and no power of two falls on a piece boundary.
    const size_t pieces[] = {SIZE_MAX, 1000, 7};
    const pgp_aead_alg_t modes[] = {PGP_AEAD_NONE, PGP_AEAD_EAX, PGP_AEAD_OCB};
    for (auto aalg : modes) {
        for (size_t size : sizes) {
            for (size_t piece : pieces) {
                SCOPED_TRACE("aead " + std::to_string(aalg) + ", " + std::to_string(size) +
                             " bytes in pieces of " + std::to_string(piece));
                SetUp();
                auto pass = pass_entry("sizes", PGP_SA_AES_256);
                ctx_->passwords = {pass};
                ctx_->aalg = aalg;
                const bytes data = qel_test::pseudo_random(size, uint32_t(size + aalg));
                auto        res = encrypt_by_hand(*ctx_, data, piece);
                ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
                auto pkts = packets_of(res.out);
                ASSERT_EQ(pkts.size(), 2u);
                // The data packet header follows the password packet, in the new format.
                size_t skesk_len = qel_test::new_packet(pkts[0].tag, pkts[0].body).size();
                ASSERT_GT(res.out.size(), skesk_len);
                // The new-format bits 0xC0 plus the tag: 0xC0 + 20 = 0xD4 for AEAD data, 0xC0 + 18
                // = 0xD2 for integrity-protected CFB data.
                EXPECT_EQ(res.out[skesk_len], aalg ? 0xD4 : 0xD2);
                auto sk = open_skesk(parse_skesk(pkts[0]), pass, PGP_SA_AES_256);
                EXPECT_EQ(open_data(pkts, sk), data);
            }
        }
    }
}

TEST_F(EncryptedLayer, AeadChunks)
{
    struct Case {
        int      bits;
        size_t   size;
        // A chunk holds 64 << bits bytes, and the count is the size divided by that, rounded up.
        // With bits 4 a chunk is 1024 bytes, so 3000 bytes make two full chunks and one of 952,
        // and 3072 bytes make exactly three. Empty data has no chunk.
        uint64_t chunks; // with data; the final tag comes on top
    } cases[] = {
      {0, 0, 0},       {0, 1, 1},    {0, 63, 1},    {0, 64, 1},         {0, 65, 2},
      {0, 128, 2},     {0, 200, 4},  {1, 128, 1},   {4, 3000, 3},       {4, 3072, 3},
      {12, 262144, 1}, {12, 262145, 2}, {16, 100000, 1},
    };
    for (auto aalg : {PGP_AEAD_EAX, PGP_AEAD_OCB}) {
        for (const auto &c : cases) {
            // Pieces of 13 bytes do not line up with 64-byte chunks, so chunk ends fall inside a
            // piece and the writer has to split it.
            for (size_t piece : {SIZE_MAX, size_t(13)}) {
                SCOPED_TRACE("aead " + std::to_string(aalg) + ", bits " + std::to_string(c.bits) +
                             ", " + std::to_string(c.size) + " bytes, pieces " +
                             std::to_string(piece));
                SetUp();
                auto pass = pass_entry("chunks", PGP_SA_AES_128);
                ctx_->passwords = {pass};
                ctx_->aalg = aalg;
                ctx_->ealg = PGP_SA_AES_128;
                ctx_->abits = c.bits;
                const bytes data = qel_test::pseudo_random(c.size, 3);
                auto        res = encrypt_by_hand(*ctx_, data, piece);
                ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
                auto pkts = packets_of(res.out);
                ASSERT_EQ(pkts.size(), 2u);
                const bytes &body = pkts[1].body;
                const size_t ivlen = pgp_cipher_aead_nonce_len(aalg);
                ASSERT_GE(body.size(), 4u);
                // The four header bytes are the packet version 1, the cipher, the AEAD algorithm
                // and the chunk bits, as stored and not as a size in bytes.
                EXPECT_EQ(bytes(body.begin(), body.begin() + 4),
                          (bytes{1, PGP_SA_AES_128, uint8_t(aalg), uint8_t(c.bits)}));
                // Header, IV, data with one tag per chunk, the final tag: no empty chunk.
                EXPECT_EQ(body.size(), 4 + ivlen + c.size + 16 * c.chunks + 16);
                auto sk = open_skesk(parse_skesk(pkts[0]), pass, PGP_SA_AES_128);
                auto opened = open_aead(body, sk.key);
                EXPECT_TRUE(opened.ok);
                EXPECT_EQ(opened.chunks, c.chunks);
                EXPECT_EQ(opened.data, data);
            }
        }
    }
}

TEST_F(EncryptedLayer, TwoMessagesHaveTheirOwnKeysAndIvs)
{
    bytes bodies[2];
    for (auto &body : bodies) {
        SetUp();
        // Recipient, settings and data are the same both times, so any difference between the two
        // bodies comes from what the writer draws at random.
        ctx_->recipients = {keys_["cv25519"].pub};
        ctx_->aalg = PGP_AEAD_OCB;
        auto res = encrypt_by_hand(*ctx_, DATA);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        auto pkts = packets_of(res.out);
        ASSERT_EQ(pkts.size(), 2u);
        body = pkts[1].body;
    }
    // Bytes 4 to 18 are the 15-byte OCB nonce, straight after the four header bytes.
    EXPECT_NE(bytes(bodies[0].begin() + 4, bodies[0].begin() + 19),
              bytes(bodies[1].begin() + 4, bodies[1].begin() + 19));
}

TEST_F(EncryptedLayer, RecipientsAndPasswords)
{
    struct Case {
        const char *             name;
        std::vector<std::string> recipients;
        int                      passwords;
        pgp_symm_alg_t           ealg;
        pgp_aead_alg_t           aalg;
    } cases[] = {
      {"Curve25519", {"cv25519"}, 0, PGP_SA_AES_256, PGP_AEAD_NONE},
      {"RSA", {"rsa"}, 0, PGP_SA_CAMELLIA_192, PGP_AEAD_NONE},
      {"ML-KEM-768 + X25519, AES-256", {"mlkem"}, 0, PGP_SA_AES_256, PGP_AEAD_NONE},
      {"ML-KEM-768 + X25519, AES-128, OCB", {"mlkem"}, 0, PGP_SA_AES_128, PGP_AEAD_OCB},
      {"a recipient and a password", {"cv25519"}, 1, PGP_SA_AES_128, PGP_AEAD_NONE},
      {"three recipients and two passwords", {"rsa", "mlkem", "cv25519"}, 2, PGP_SA_AES_192,
       PGP_AEAD_EAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto &name : c.recipients) {
            ctx_->recipients.push_back(keys_[name].pub);
        }
        std::vector<qel_symmetric_pass_info_t> entries;
        for (int i = 0; i < c.passwords; i++) {
            entries.push_back(pass_entry("pw" + std::to_string(i), PGP_SA_AES_256));
            ctx_->passwords.push_back(entries.back());
        }
        ctx_->ealg = c.ealg;
        ctx_->aalg = c.aalg;
        auto res = encrypt_by_hand(*ctx_, DATA);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.log;
        auto pkts = packets_of(res.out);
        // Public-key packets in recipient order, then password packets, then the data.
        ASSERT_EQ(pkts.size(), c.recipients.size() + entries.size() + 1);
        const size_t keylen = pgp_key_size(c.ealg);
        bytes        sesskey;
        for (size_t i = 0; i < c.recipients.size(); i++) {
            const Recipient &r = keys_[c.recipients[i]];
            bytes            payload = open_pkesk(parse_pkesk(pkts[i]), r);
            bytes            key;
            if (r.sec_enc->alg() == PGP_PKA_KYBER768_X25519) {
                // Neither the cipher byte nor the checksum: the packet names the cipher.
                key = payload;
                // The material is parsed a second time because open_pkesk returns only the
                // payload. The cipher stands there unencrypted, next to the wrapped key.
                auto mat = parse_pkesk(pkts[i]).parse_material();
                ASSERT_TRUE(mat);
                EXPECT_EQ(mat->salg, c.ealg);
            } else {
                // For RSA and ECDH the payload is the cipher byte, the key and a two-byte
                // checksum. With AES-256 that is 35 bytes: the cipher at 0, the key at 1 to 32,
                // the checksum at 33 and 34 with its high byte first. The size is asserted before
                // anything is indexed.
                ASSERT_EQ(payload.size(), keylen + 3);
                EXPECT_EQ(payload[0], c.ealg);
                key.assign(payload.begin() + 1, payload.end() - 2);
                unsigned sum = qel_test::key_checksum(key.data(), key.size());
                EXPECT_EQ(payload[keylen + 1], uint8_t(sum >> 8));
                EXPECT_EQ(payload[keylen + 2], uint8_t(sum));
            }
            ASSERT_EQ(key.size(), keylen);
            // The first recipient sets the key that all the others, and the passwords after them,
            // have to agree with.
            if (sesskey.empty()) {
                sesskey = key;
            }
            EXPECT_EQ(key, sesskey) << "recipient " << i;
        }
        for (size_t i = 0; i < entries.size(); i++) {
            auto skey = parse_skesk(pkts[c.recipients.size() + i]);
            EXPECT_EQ(skey.version, c.aalg ? 5 : 4);
            EXPECT_EQ(open_skesk(skey, entries[i], c.ealg).key, sesskey) << "password " << i;
        }
        // The data is opened with the key recovered from the public-key packets, so the whole
        // chain from recipient to plaintext is covered and not just the agreement between packets.
        EXPECT_EQ(open_data(pkts, {c.ealg, sesskey}), DATA);
    }
}

// Set-ups that fail write nothing at all.
TEST_F(EncryptedLayer, RefusedSetups)
{
    struct Case {
        const char *                      name;
        std::function<void(qel_ctx_t &)>  setup;
        qel_result_t                      code;
        const char *                      logged;
        // Tells how far the set-up got. A bad cipher, AEAD algorithm or chunk size is refused
        // while the password is still in the list; failures that come later leave the list empty.
        // Two of the cases never add a password, so theirs is empty anyway.
        bool                              passwords_left;
    };
    // Derived once and copied into each context by with_pass. The lambdas hold references to both,
    // so these have to stay in scope until the loop at the end has run.
    auto pass = pass_entry("refused", PGP_SA_AES_256);
    auto with_pass = [&](qel_ctx_t &ctx) { ctx.passwords = {pass}; };
    const Case cases[] = {
      {"CAST5 with EAX",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           ctx.ealg = PGP_SA_CAST5;
           ctx.aalg = PGP_AEAD_EAX;
       },
       QEL_ERROR_BAD_PARAMETERS, "wrong AEAD symmetric algorithm", true},
      {"Blowfish with OCB",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           ctx.ealg = PGP_SA_BLOWFISH;
           ctx.aalg = PGP_AEAD_OCB;
       },
       QEL_ERROR_BAD_PARAMETERS, "wrong AEAD symmetric algorithm", true},
      {"chunk bits 17",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           ctx.aalg = PGP_AEAD_OCB;
           // One above the largest accepted value, 16, which AeadChunks uses successfully.
           ctx.abits = 17;
       },
       QEL_ERROR_BAD_PARAMETERS, "wrong AEAD chunk bits: 17", true},
      {"AEAD algorithm 3",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           ctx.aalg = static_cast<pgp_aead_alg_t>(3);
       },
       QEL_ERROR_BAD_PARAMETERS, "unknown AEAD algorithm: 3", true},
      {"plaintext cipher",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           ctx.ealg = PGP_SA_PLAINTEXT;
       },
       QEL_ERROR_BAD_PARAMETERS, "unknown symmetric algorithm", true},
      {"cipher 6",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           ctx.ealg = static_cast<pgp_symm_alg_t>(6);
       },
       QEL_ERROR_BAD_PARAMETERS, "unknown symmetric algorithm", true},
      // A version 5 password packet needs a 16-byte block cipher of its own too.
      {"a password protecting with CAST5 under EAX",
       [&](qel_ctx_t &ctx) {
           // CAST5 has an 8-byte block. Only the password's own cipher is unsuitable here, the
           // data cipher being left as the context has it, so the refusal has to come from making
           // the password packet.
           ctx.passwords = {pass_entry("cast5", PGP_SA_CAST5)};
           ctx.aalg = PGP_AEAD_EAX;
       },
       QEL_ERROR_BAD_PARAMETERS, "", false},
      {"no recipients and no passwords", [](qel_ctx_t &) {}, QEL_ERROR_BAD_PARAMETERS,
       "no recipients", false},
      {"a key that cannot encrypt",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           // The usable recipient stands first on purpose: a packet could already have been made
           // for it when the second key fails, and still nothing may reach the output.
           ctx.recipients = {keys_["cv25519"].pub, keys_["sign-only"].pub};
       },
       QEL_ERROR_NO_SUITABLE_KEY, "no key of the recipient can encrypt", false},
      // The reader refuses this packet, so the writer does not make it.
      {"ML-KEM-768 + X25519 with Camellia",
       [&](qel_ctx_t &ctx) {
           ctx.recipients = {keys_["mlkem"].pub};
           ctx.ealg = PGP_SA_CAMELLIA_256;
       },
       QEL_ERROR_BAD_PARAMETERS, "ML-KEM-768 + X25519 recipient needs an AES session cipher",
       false},
      {"ML-KEM-768 + X25519 with Twofish, behind another recipient and a password",
       [&](qel_ctx_t &ctx) {
           with_pass(ctx);
           // As above, the recipient that fails comes second, so the refusal must also hold back
           // what was prepared for the first one.
           ctx.recipients = {keys_["cv25519"].pub, keys_["mlkem"].pub};
           ctx.ealg = PGP_SA_TWOFISH;
       },
       QEL_ERROR_BAD_PARAMETERS, "ML-KEM-768 + X25519 recipient needs an AES session cipher",
       false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup(*ctx_);
        auto res = encrypt_by_hand(*ctx_, DATA);
        EXPECT_EQ(res.ret, c.code);
        EXPECT_TRUE(qel_test::contains(res.log, c.logged)) << res.log;
        // Checked in every case, since a partial message left in the sink could be taken for a
        // real one by whoever reads the output.
        EXPECT_TRUE(res.out.empty()) << res.out.size() << " bytes written";
        if (c.passwords_left) {
            EXPECT_EQ(ctx_->passwords.size(), 1u);
        } else {
            EXPECT_TRUE(ctx_->passwords.empty());
        }
    }
}

} // namespace
