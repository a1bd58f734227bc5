// The session-key search of the encrypted reading layer: secret keys of every kind the writer
// encrypts to, locked and unprotected keys with and without a password provider, passwords for
// version 4 and 5 packets (wrong ones asked again, three in all), hidden recipients, the limit
// on session-key packets, and candidate keys that pass every check in front of the data and are
// still wrong: the search goes on to the right one.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-write.h"
#include "support/encrypted_messages.h"
#include "support/key_fixtures.h"
#include "support/read_messages.h"
#include "support/stored_keys.h"
#include "support/test_util.h"
#include "packets/encrypted_read_util.h"

using namespace enc_read_test;
using read_test::read_message;
using read_test::ReadOptions;
using read_test::ReadReport;

namespace {

const bytes DATA = qel_test::pseudo_random(3000, 21);

struct Recipient {
    qel::Key *pub = nullptr;
    qel::Key *sec = nullptr; // the secret encryption key: the subkey, or the primary
};

// Hands out the keys of a list one per request, whatever is asked: the provider of a caller
// that offers its next candidate for a hidden recipient. With `rotate` off it always answers
// the first one.
struct Candidates {
    std::vector<qel::Key *> keys;
    size_t                  next = 0;
    int                     calls = 0;
    bool                    rotate = true;

    static qel::Key *answer(const pgp_key_request_ctx_t *ctx, void *userdata)
    {
        auto *self = static_cast<Candidates *>(userdata);
        self->calls++;
        if (!ctx->secret || (self->next >= self->keys.size())) {
            return nullptr;
        }
        qel::Key *key = self->keys[self->next];
        if (self->rotate) {
            self->next++;
        }
        return key;
    }
};

bool
give_password(const pgp_password_ctx_t *, char *password, size_t size, void *userdata)
{
    const char *text = static_cast<const char *>(userdata);
    if (std::strlen(text) + 1 > size) {
        return false;
    }
    std::strcpy(password, text);
    return true;
}

class SessionKeySearch : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        sec_ctx_ = new qel::SecurityContext();
        pubs_ = new qel::KeyStore("", *sec_ctx_);
        secs_ = new qel::KeyStore("", *sec_ctx_);
        pub_provider_ = new qel::KeyProvider(qel_key_provider_store, pubs_);
        sec_provider_ = new qel::KeyProvider(qel_key_provider_store, secs_);
        using key_fixtures::KeySpec;
        KeySpec cv;
        cv.uid = "cv25519 <cv@qel.test>";
        cv.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT}};
        keys_["cv25519"] = add(cv, true);
        KeySpec rsa;
        rsa.uid = "rsa <rsa@qel.test>";
        rsa.alg = PGP_PKA_RSA;
        rsa.primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_ENCRYPT;
        keys_["rsa"] = add(rsa, false);
        KeySpec pq;
        pq.uid = "pqc <pqc@qel.test>";
        pq.subkeys = {{PGP_PKA_KYBER768_X25519, 1000, PGP_KF_ENCRYPT}};
        keys_["mlkem"] = add(pq, true);
        KeySpec locked = cv;
        locked.uid = "locked <locked@qel.test>";
        keys_["locked"] = add(locked, true);

        // The locked key's secret part is protected by "keypass" and not decrypted.
        qel::Key *                  lk = keys_["locked"].sec;
        qel_key_protection_params_t prot{};
        prot.iterations = 1024;
        pgp_password_provider_t pass(give_password, const_cast<char *>("keypass"));
        if (!lk->protect(prot, pass, *sec_ctx_) || !lk->lock()) {
            keys_["locked"].sec = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete sec_provider_;
        delete pub_provider_;
        delete secs_;
        delete pubs_;
        delete sec_ctx_;
        keys_.clear();
    }

    static Recipient add(const key_fixtures::KeySpec &spec, bool subkey)
    {
        auto      tkey = key_fixtures::make_tkey(*sec_ctx_, spec);
        Recipient r;
        r.pub = key_fixtures::store_tkey(*pubs_, tkey, true);
        qel::Key *sec = key_fixtures::store_tkey(*secs_, tkey, false);
        r.sec = (subkey && sec) ? secs_->get_subkey(*sec, 0) : sec;
        return r;
    }

    void SetUp() override
    {
        for (const char *name : {"cv25519", "rsa", "mlkem", "locked"}) {
            ASSERT_TRUE(keys_[name].pub && keys_[name].sec) << name;
        }
        ASSERT_TRUE(keys_["locked"].sec->is_locked());
    }

    std::unique_ptr<qel_ctx_t> new_ctx(pgp_symm_alg_t ealg = PGP_SA_AES_256,
                                       pgp_aead_alg_t aalg = PGP_AEAD_NONE)
    {
        auto ctx = std::make_unique<qel_ctx_t>();
        ctx->ctx = sec_ctx_;
        ctx->key_provider = pub_provider_;
        ctx->ealg = ealg;
        ctx->aalg = aalg;
        ctx->abits = 4;
        return ctx;
    }

    bytes message_to(const std::vector<std::string> &recipients,
                     const std::vector<std::string> &passwords,
                     pgp_symm_alg_t                  ealg = PGP_SA_AES_256,
                     pgp_aead_alg_t                  aalg = PGP_AEAD_NONE)
    {
        auto ctx = new_ctx(ealg, aalg);
        for (const auto &r : recipients) {
            ctx->recipients.push_back(keys_[r].pub);
        }
        for (const auto &p : passwords) {
            ctx->passwords.push_back(fast_pass(p));
        }
        return write_message(*ctx, DATA);
    }

    ReadOptions options(const qel::KeyProvider *keys = sec_provider_)
    {
        ReadOptions opts;
        opts.keys = keys;
        opts.sec_ctx = sec_ctx_;
        return opts;
    }

    static qel::SecurityContext *           sec_ctx_;
    static qel::KeyStore *                  pubs_;
    static qel::KeyStore *                  secs_;
    static qel::KeyProvider *               pub_provider_;
    static qel::KeyProvider *               sec_provider_;
    static std::map<std::string, Recipient> keys_;
};

qel::SecurityContext *           SessionKeySearch::sec_ctx_;
qel::KeyStore *                  SessionKeySearch::pubs_;
qel::KeyStore *                  SessionKeySearch::secs_;
qel::KeyProvider *               SessionKeySearch::pub_provider_;
qel::KeyProvider *               SessionKeySearch::sec_provider_;
std::map<std::string, Recipient> SessionKeySearch::keys_;

TEST_F(SessionKeySearch, EveryRecipientKindReadsBack)
{
    struct Case {
        const char *             name;
        std::vector<std::string> recipients;
        int                      passwords;
        pgp_symm_alg_t           ealg;
        pgp_aead_alg_t           aalg;
        size_t                   opened_by; // index of the public-key packet that opens it
    } cases[] = {
      {"Curve25519", {"cv25519"}, 0, PGP_SA_AES_256, PGP_AEAD_NONE, 0},
      {"RSA, Camellia", {"rsa"}, 0, PGP_SA_CAMELLIA_192, PGP_AEAD_NONE, 0},
      {"RSA, EAX", {"rsa"}, 0, PGP_SA_AES_128, PGP_AEAD_EAX, 0},
      {"ML-KEM-768 + X25519", {"mlkem"}, 0, PGP_SA_AES_256, PGP_AEAD_NONE, 0},
      {"ML-KEM-768 + X25519, OCB", {"mlkem"}, 0, PGP_SA_AES_128, PGP_AEAD_OCB, 0},
      {"three recipients and two passwords", {"rsa", "mlkem", "cv25519"}, 2, PGP_SA_AES_192,
       PGP_AEAD_EAX, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> passwords;
        for (int i = 0; i < c.passwords; i++) {
            passwords.push_back("pw" + std::to_string(i));
        }
        bytes msg = message_to(c.recipients, passwords, c.ealg, c.aalg);
        auto  rep = read_message(msg, options());
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, DATA);
        EXPECT_EQ(rep.recipients_calls, 1);
        EXPECT_EQ(rep.pkesks.size(), c.recipients.size());
        EXPECT_EQ(rep.skesks.size(), size_t(c.passwords));
        EXPECT_EQ(rep.start_pkesk, std::optional<size_t>(c.opened_by));
        EXPECT_EQ(rep.info_salg, c.ealg);
        EXPECT_EQ(rep.info_aalg, c.aalg);
        EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
        EXPECT_EQ(rep.sym_password_requests, 0);

        // Each password opens the same message without any key provider.
        for (int i = 0; i < c.passwords; i++) {
            auto opts = options(nullptr);
            opts.passwords = {passwords[i]};
            auto byp = read_message(msg, opts);
            ASSERT_EQ(byp.ret, QEL_SUCCESS) << byp.log;
            EXPECT_EQ(byp.out, DATA);
            EXPECT_EQ(byp.start_skesk, std::optional<size_t>(i));
            EXPECT_EQ(byp.start_pkesk, std::nullopt);
        }
    }
}

TEST_F(SessionKeySearch, RecipientWithoutKeyIsPassedOver)
{
    bytes                   msg = message_to({"rsa", "cv25519"}, {});
    std::vector<qel::Key *> only_cv = {keys_["cv25519"].sec};
    qel::KeyProvider        provider(qel_key_provider_key_ptr_list, &only_cv);
    auto                    rep = read_message(msg, options(&provider));
    ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
    EXPECT_EQ(rep.out, DATA);
    EXPECT_EQ(rep.start_pkesk, std::optional<size_t>(1));

    std::vector<qel::Key *> only_mlkem = {keys_["mlkem"].sec};
    qel::KeyProvider        other(qel_key_provider_key_ptr_list, &only_mlkem);
    rep = read_message(msg, options(&other));
    EXPECT_EQ(rep.ret, QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_TRUE(rep.out.empty());
    EXPECT_EQ(rep.info_calls, 1);
    EXPECT_EQ(rep.info_salg, PGP_SA_UNKNOWN);
}

// A password is asked for only when one is needed: not for an unprotected secret key.
TEST_F(SessionKeySearch, UnprotectedKeyNeedsNoPasswordProvider)
{
    for (const char *name : {"cv25519", "rsa", "mlkem"}) {
        SCOPED_TRACE(name);
        auto opts = options();
        opts.no_password_provider = true;
        auto rep = read_message(message_to({name}, {}), opts);
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, DATA);
    }
    // Without a provider, a locked key cannot be opened, and passwords cannot be asked for.
    struct Case {
        const char *             name;
        std::vector<std::string> recipients;
        std::vector<std::string> passwords;
    } cases[] = {
      {"locked key", {"locked"}, {}},
      {"password", {}, {"pw"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto opts = options();
        opts.no_password_provider = true;
        auto rep = read_message(message_to(c.recipients, c.passwords), opts);
        EXPECT_EQ(rep.ret, QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(rep.log.find("no password provider"), std::string::npos) << rep.log;
        EXPECT_TRUE(rep.out.empty());
    }
    EXPECT_TRUE(keys_["locked"].sec->is_locked());
}

// A locked key is unlocked for the attempt and locked again after it, whatever its outcome.
TEST_F(SessionKeySearch, LockedKeyIsLockedAgain)
{
    struct Case {
        const char *               name;
        std::optional<std::string> key_password;
        bool                       with_password_packet;
        qel_result_t               ret;
        std::optional<size_t>      start_skesk;
    } cases[] = {
      {"right key password", "keypass", false, QEL_SUCCESS, std::nullopt},
      {"wrong key password", "other", false, QEL_ERROR_BAD_PASSWORD, std::nullopt},
      {"refused key password", std::nullopt, false, QEL_ERROR_BAD_PASSWORD, std::nullopt},
      {"refused, then a password packet", std::nullopt, true, QEL_SUCCESS, 0},
    };
    qel::Key *key = keys_["locked"].sec;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> passwords;
        if (c.with_password_packet) {
            passwords.push_back("pw");
        }
        bytes msg = message_to({"locked"}, passwords);
        auto  opts = options();
        opts.key_password = c.key_password;
        opts.passwords = passwords;
        auto rep = read_message(msg, opts);
        EXPECT_EQ(rep.ret, c.ret) << rep.log;
        EXPECT_EQ(rep.key_password_requests, 1);
        EXPECT_EQ(rep.start_skesk, c.start_skesk);
        EXPECT_EQ(rep.out.empty(), c.ret != QEL_SUCCESS);
        EXPECT_TRUE(key->is_locked());
    }
}

// Wrong passwords are asked again up to three in all, for version 4 packets (with and without
// an encrypted session key) and version 5 packets alike.
TEST_F(SessionKeySearch, WrongPasswordsAreAskedAgain)
{
    struct Kind {
        const char *             name;
        std::vector<std::string> recipients;
        pgp_aead_alg_t           aalg;
        int                      version;
    } kinds[] = {
      {"version 4, derived key", {}, PGP_AEAD_NONE, 4},
      {"version 4, encrypted key", {"cv25519"}, PGP_AEAD_NONE, 4},
      {"version 5, EAX", {}, PGP_AEAD_EAX, 5},
      {"version 5, OCB", {"cv25519"}, PGP_AEAD_OCB, 5},
    };
    struct Answers {
        std::vector<std::string> passwords;
        qel_result_t             ret;
        int                      requests;
        int                      info_calls;
    } answers[] = {
      {{"password"}, QEL_SUCCESS, 1, 1},
      {{"wrong", "password"}, QEL_SUCCESS, 2, 1},
      {{"wrong", "wrong too", "password"}, QEL_SUCCESS, 3, 1},
      {{"wrong", "wrong too", "wrong again", "password"}, QEL_ERROR_BAD_PASSWORD, 3, 1},
      {{}, QEL_ERROR_BAD_PASSWORD, 1, 0},
      {{"wrong"}, QEL_ERROR_BAD_PASSWORD, 2, 0},
    };
    qel::KeyProvider none;
    for (const auto &k : kinds) {
        bytes msg = message_to(k.recipients, {"password"}, PGP_SA_AES_128, k.aalg);
        for (const auto &a : answers) {
            SCOPED_TRACE(testing::Message() << k.name << ", " << a.passwords.size() << " answers");
            auto opts = options(&none);
            opts.passwords = a.passwords;
            auto rep = read_message(msg, opts);
            EXPECT_EQ(rep.ret, a.ret) << rep.log;
            ASSERT_EQ(rep.skesks.size(), 1u);
            EXPECT_EQ(rep.skesks[0].version, k.version);
            EXPECT_EQ(rep.sym_password_requests, a.requests);
            EXPECT_EQ(rep.info_calls, a.info_calls);
            EXPECT_EQ(rep.out, a.ret ? bytes() : DATA);
            EXPECT_EQ(rep.log.find("no supported sk available"), std::string::npos) << rep.log;
            // Without a key, chunked data still names its cipher; CFB data has none to name.
            if (a.info_calls) {
                pgp_symm_alg_t salg = (a.ret && !k.aalg) ? PGP_SA_UNKNOWN : PGP_SA_AES_128;
                EXPECT_EQ(rep.info_salg, salg);
            }
        }
    }
}

// A version 5 password packet opens only chunked data: in front of CFB data no password can
// work, and no second one is asked for.
TEST_F(SessionKeySearch, Version5PasswordPacketBeforeCfbData)
{
    auto v5 = packets(message_to({}, {"password"}, PGP_SA_AES_128, PGP_AEAD_EAX));
    auto cfb = packets(message_to({}, {"password"}, PGP_SA_AES_128));
    ASSERT_EQ(v5.size(), 2u);
    ASSERT_EQ(cfb.size(), 2u);
    qel::KeyProvider none;
    auto             opts = options(&none);
    opts.passwords = {"password", "password"};
    auto rep = read_message(definite({v5[0], cfb[1]}), opts);
    EXPECT_EQ(rep.ret, QEL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(rep.sym_password_requests, 1);
    EXPECT_NE(rep.log.find("CEK len/alg mismatch"), std::string::npos) << rep.log;
    EXPECT_NE(rep.log.find("no supported sk available"), std::string::npos) << rep.log;
}

// Chunked data has no quick check in front: a password packet that opens, with the right
// password, to a well-formed but wrong key is found out on the first chunk's tag, and the next
// packet is tried on the same ciphertext.
TEST_F(SessionKeySearch, WrongKeyOfChunkedDataDoesNotEndTheSearch)
{
    for (size_t size : {size_t(0), size_t(10), size_t(5000)}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        auto ctx = new_ctx(PGP_SA_AES_256, PGP_AEAD_OCB);
        auto entry = fast_pass("password");
        ctx->passwords.push_back(entry);
        bytes data = qel_test::pseudo_random(size, 4);
        auto  pkts = packets(write_message(*ctx, data));
        ASSERT_EQ(pkts.size(), 2u);
        bytes key =
          enc_test::open_skesk(enc_test::parse_skesk(pkts[0]), entry, PGP_SA_AES_256).key;
        ASSERT_EQ(key.size(), 32u);
        bytes wrong = key;
        wrong[7] ^= 0x55;

        const uint8_t    salt1[PGP_S2K_SALT_SIZE] = {1};
        const uint8_t    salt2[PGP_S2K_SALT_SIZE] = {2};
        pgp_sk_sesskey_t first = salted_skesk(PGP_SA_AES_128, salt1);
        pgp_sk_sesskey_t second = salted_skesk(PGP_SA_AES_128, salt2);
        put_session_key(first, "password", PGP_SA_AES_256, wrong);
        put_session_key(second, "password", PGP_SA_AES_256, key);

        qel::KeyProvider none;
        auto             opts = options(&none);
        opts.passwords = {"password"};
        auto rep = read_message(definite({skesk_packet(first), skesk_packet(second), pkts[1]}), opts);
        ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, data);
        EXPECT_EQ(rep.start_skesk, std::optional<size_t>(1));
        EXPECT_EQ(rep.sym_password_requests, 1);
        EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
    }
}

// One wrong key in 65536 passes the two repeated prefix bytes of CFB data. Such a key, from a
// password packet in front of the right one, is found out by the modification detection code
// when the whole packet can be looked at before any data goes out; then the search goes on.
// A longer packet is checked at its end only: the wrong key is taken and the read fails there.
TEST_F(SessionKeySearch, WrongKeyPassingTheQuickCheck)
{
    for (size_t size : {size_t(100), size_t(100000)}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        auto ctx = new_ctx(PGP_SA_AES_128);
        ctx->passwords.push_back(fast_pass("password", PGP_SA_AES_128));
        bytes data = qel_test::pseudo_random(size, 12);
        auto  pkts = packets(write_message(*ctx, data));
        ASSERT_EQ(pkts.size(), 2u);
        ASSERT_EQ(pkts[1].tag, PGP_PKT_SE_IP_DATA);
        const uint8_t *prefix = pkts[1].body.data() + 1;

        // Salts until one derives a key that passes the quick check.
        pgp_sk_sesskey_t decoy;
        bool             found = false;
        for (uint32_t n = 0; n < (1u << 22) && !found; n++) {
            uint8_t salt[PGP_S2K_SALT_SIZE] = {};
            std::memcpy(salt, &n, sizeof(n));
            decoy = salted_skesk(PGP_SA_AES_128, salt);
            uint8_t key[16] = {};
            ASSERT_TRUE(pgp_s2k_derive_key(&decoy.s2k, "password", key, sizeof(key)));
            pgp_crypt_t crypt{};
            ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, PGP_SA_AES_128, key, nullptr));
            uint8_t dec[18] = {};
            pgp_cipher_cfb_decrypt(&crypt, dec, prefix, sizeof(dec));
            pgp_cipher_cfb_finish(&crypt);
            found = (dec[16] == dec[14]) && (dec[17] == dec[15]);
        }
        ASSERT_TRUE(found);

        qel::KeyProvider none;
        auto             opts = options(&none);
        opts.passwords = {"password"};
        auto rep = read_message(definite({skesk_packet(decoy), pkts[0], pkts[1]}), opts);
        if (size < PGP_INPUT_CACHE_SIZE) {
            ASSERT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
            EXPECT_EQ(rep.out, data);
            EXPECT_EQ(rep.start_skesk, std::optional<size_t>(1));
            EXPECT_EQ(rep.done_validated, std::optional<bool>(true));
        } else {
            EXPECT_NE(rep.ret, QEL_SUCCESS);
            EXPECT_EQ(rep.start_skesk, std::optional<size_t>(0));
            EXPECT_NE(rep.done_validated, std::optional<bool>(true));
        }
    }
}

// The provider is asked again for a hidden recipient (key ID zero) up to 64 times in all.
TEST_F(SessionKeySearch, HiddenRecipients)
{
    static std::vector<Recipient> candidates;
    if (candidates.empty()) {
        for (int i = 0; i < 70; i++) {
            key_fixtures::KeySpec spec;
            spec.uid = "hidden " + std::to_string(i) + " <hidden@qel.test>";
            spec.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT}};
            candidates.push_back(add(spec, true));
            ASSERT_TRUE(candidates.back().sec);
        }
    }
    struct Case {
        const char * name;
        size_t       right;  // index of the key that opens it
        bool         rotate; // the provider offers the next candidate each time
        qel_result_t ret;
        int          calls;
    } cases[] = {
      {"first candidate", 0, true, QEL_SUCCESS, 1},
      {"64th candidate", 63, true, QEL_SUCCESS, 64},
      {"65th candidate", 64, true, QEL_ERROR_NO_SUITABLE_KEY, 64},
      // A provider without another candidate answers the same key: it is not tried again.
      {"same wrong key each time", 1, false, QEL_ERROR_NO_SUITABLE_KEY, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = new_ctx();
        ctx->recipients.push_back(candidates[c.right].pub);
        auto pkts = packets(write_message(*ctx, DATA));
        ASSERT_EQ(pkts.size(), 2u);
        pgp_pk_sesskey_t pkesk = enc_test::parse_pkesk(pkts[0]);
        pkesk.key_id.fill(0);
        pkts[0] = packet_of(pkesk);

        Candidates provided;
        provided.rotate = c.rotate;
        for (const auto &r : candidates) {
            provided.keys.push_back(r.sec);
        }
        qel::KeyProvider provider(Candidates::answer, &provided);
        auto             rep = read_message(definite(pkts), options(&provider));
        EXPECT_EQ(rep.ret, c.ret) << rep.log;
        EXPECT_EQ(provided.calls, c.calls);
        EXPECT_EQ(rep.out, c.ret ? bytes() : DATA);
        // The failed attempts with wrong candidates are not logged.
        EXPECT_EQ(rep.log.find("checksum"), std::string::npos) << rep.log;
    }
}

// At most 16384 session-key packets (broken ones counted) are read in front of the data.
TEST_F(SessionKeySearch, RecipientLimit)
{
    auto       pkts = packets(message_to({}, {"password"}, PGP_SA_AES_128));
    const auto skesk = pkts[0];
    const Packet broken{PGP_PKT_SK_SESSION_KEY, {9, 9, 9}};
    struct Case {
        size_t       good;
        size_t       broken;
        qel_result_t ret;
    } cases[] = {
      {16384, 0, QEL_ERROR_BAD_PASSWORD},
      {16385, 0, QEL_ERROR_BAD_STATE},
      {16383, 1, QEL_ERROR_BAD_PASSWORD},
      {16383, 2, QEL_ERROR_BAD_STATE},
    };
    qel::KeyProvider none;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.good << " packets and " << c.broken << " broken");
        std::vector<Packet> msg(c.broken, broken);
        msg.insert(msg.end(), c.good, skesk);
        msg.push_back(pkts[1]);
        // No password: the search stops at once.
        auto rep = read_message(definite(msg), options(&none));
        EXPECT_EQ(rep.ret, c.ret);
        if (c.ret == QEL_ERROR_BAD_STATE) {
            EXPECT_EQ(rep.recipients_calls, 0);
            EXPECT_NE(rep.log.find("Too many recipients"), std::string::npos);
        } else {
            EXPECT_EQ(rep.recipients_calls, 1);
            EXPECT_EQ(rep.skesks.size(), c.good);
        }
    }
}

} // namespace
