// The whole message writer through qel_encrypt_sign_src, read by OpenPGP.js 5, the peer for
// what GnuPG 2.2 cannot read, in the combinations that the layers' own tests with OpenPGP.js
// leave out: chunked EAX and OCB data inside compression and armor, behind several public-key
// packets to OpenPGP.js's own version 4 and version 5 keys and version 5 password packets side by
// side, the largest chunks, and signatures by its keys inside encrypted, compressed and armored
// messages (with CFB data and version 4 password packets too). Every key and every password
// opens the message on its own.
// OpenPGP.js must be installed (scripts/setup-deps.sh): without it these tests fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-write.h"
#include "support/gnupg_home.h"
#include "support/openpgpjs.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::openpgpjs_reply;
using qel_test::TempDir;

namespace {

// OpenPGP.js's keys, by the type and version it makes them.
struct JsKey {
    const char *type;
    int         version;
};
const std::vector<JsKey> js_keys = {{"ecc", 5}, {"rsa", 5}, {"ecc", 4}, {"rsa", 4}};
enum { V5_ECC, V5_RSA, V4_ECC, V4_RSA };

struct Signer {
    int            key;
    pgp_hash_alg_t halg;
};

struct Case {
    const char *             name;
    std::vector<int>         recipients;
    std::vector<std::string> passwords;
    pgp_aead_alg_t           aalg;
    int                      abits;
    std::vector<Signer>      signers;
    int                      zalg;
    int                      zlevel;
    bool                     armor;
    size_t                   size;
    pgp_symm_alg_t           ealg = PGP_SA_AES_256;
};

// clang-format off
const std::vector<Case> cases = {
  // What the encryption layer's own tests with OpenPGP.js leave out: compression and armor
  // around AEAD data, the largest chunks with data past the first one, a version 4 RSA key, and
  // every key beside a password.
  {"OCB, password, ZLIB, armored, 1 byte", {}, {"js secret"}, PGP_AEAD_OCB, 12, {}, PGP_C_ZLIB, 6,
                                true, 1},
  {"EAX, 4 MiB chunks, two of them", {}, {"js secret"}, PGP_AEAD_EAX, 16, {}, 0, 0, false,
                                (size_t{1} << 22) + 1},
  {"OCB to v4 RSA key, BZip2",  {V4_RSA}, {}, PGP_AEAD_OCB, 12, {}, PGP_C_BZIP2, 9, false, 8193},
  {"OCB to every key and a password", {V5_ECC, V5_RSA, V4_ECC, V4_RSA}, {"js secret"},
                                PGP_AEAD_OCB, 12, {}, 0, 0, false, 1000},
  {"EAX to two keys and two passwords, armored", {V4_RSA, V5_ECC}, {"js secret", "other secret"},
                                PGP_AEAD_EAX, 6, {}, PGP_C_ZIP, 6, true, 8192},
  // Signed inside the encryption, with compression and armor.
  {"EAX, signed by v5 and v4, ZLIB, armored", {V5_ECC}, {}, PGP_AEAD_EAX, 4,
                                {{V5_ECC, PGP_HASH_SHA256}, {V4_RSA, PGP_HASH_SHA512}},
                                PGP_C_ZLIB, 6, true, 100000},
  {"OCB, password, signed by three, BZip2", {}, {"js secret"}, PGP_AEAD_OCB, 2,
                                {{V5_RSA, PGP_HASH_SHA512}, {V4_ECC, PGP_HASH_SHA256},
                                 {V5_ECC, PGP_HASH_SHA384}},
                                PGP_C_BZIP2, 9, false, 256 * 20},
  {"OCB to v4 key, signed by v5, ZIP, empty", {V4_ECC}, {}, PGP_AEAD_OCB, 12,
                                {{V5_ECC, PGP_HASH_SHA256}}, PGP_C_ZIP, 6, false, 0},
  {"CFB to v5 key, signed by v5, armored", {V5_RSA}, {}, PGP_AEAD_NONE, 0,
                                {{V5_RSA, PGP_HASH_SHA256}}, 0, 0, true, 8192},
  {"CFB, two passwords, signed by v4, ZLIB", {}, {"js secret", "other secret"}, PGP_AEAD_NONE, 0,
                                {{V4_ECC, PGP_HASH_SHA256}}, PGP_C_ZLIB, 6, false, 8193},
};
// clang-format on

std::string
hex_of(const bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string       res;
    res.reserve(data.size() * 2);
    for (uint8_t b : data) {
        res += digits[b >> 4];
        res += digits[b & 15];
    }
    return res;
}

std::string
join(const std::vector<std::string> &files)
{
    std::string res;
    for (const auto &f : files) {
        res += (res.empty() ? "" : ",") + f;
    }
    return res.empty() ? "-" : res;
}

class StreamWriteOpenpgpjs : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        missing_ = qel_test::openpgpjs_missing();
        if (!missing_.empty()) {
            return;
        }
        dir_ = new TempDir("qel-write-openpgpjs");
        ctx_ = new qel::SecurityContext();
        secrets_ = new qel::KeyStore("", *ctx_);
        publics_ = new qel::KeyStore("", *ctx_);
        for (size_t i = 0; i < js_keys.size(); i++) {
            std::string kdir = dir_->file("key" + std::to_string(i));
            std::filesystem::create_directory(kdir);
            auto reply = openpgpjs_reply(
              "generate-encryption-key.mjs",
              {kdir, js_keys[i].type, std::to_string(js_keys[i].version)});
            if (reply.is_null()) {
                return;
            }
            fprs_.push_back(reply.at("fingerprints").at(0).get<std::string>());
            for (auto store : {secrets_, publics_}) {
                bytes data = qel_test::read_file(kdir + (store == secrets_ ? "/secret.pgp" :
                                                                             "/public.pgp"));
                qel::MemorySource src(data);
                EXPECT_EQ(store->load_pgp(src.src()), QEL_SUCCESS) << kdir;
            }
            dirs_.push_back(kdir);
        }
    }
    static void
    TearDownTestSuite()
    {
        delete secrets_;
        delete publics_;
        delete ctx_;
        delete dir_;
        secrets_ = publics_ = nullptr;
        ctx_ = nullptr;
        dir_ = nullptr;
        fprs_.clear();
        dirs_.clear();
    }
    void
    SetUp() override
    {
        ASSERT_TRUE(missing_.empty()) << missing_;
        ASSERT_EQ(dirs_.size(), js_keys.size()) << "OpenPGP.js did not make the keys";
    }

    static qel::Key *
    key(int n, bool secret)
    {
        qel::KeyStore *store = secret ? secrets_ : publics_;
        qel::Key *     k = store->get_key(pgp::Fingerprint(qel_test::unhex(fprs_[n])));
        EXPECT_TRUE(k && k->is_secret() == secret && k->version() == js_keys[n].version)
          << "OpenPGP.js key " << n;
        return k;
    }

    static bytes
    write(const Case &c, const bytes &data)
    {
        qel::KeyProvider prov(qel_key_provider_store, publics_);
        qel_ctx_t        ctx;
        ctx.ctx = ctx_;
        ctx.key_provider = &prov;
        ctx.filename = "for-openpgpjs.bin";
        ctx.filemtime = 1700000000;
        ctx.ealg = c.ealg;
        ctx.aalg = c.aalg;
        ctx.abits = c.abits;
        ctx.zalg = c.zalg;
        ctx.zlevel = c.zlevel;
        ctx.armor = c.armor;
        for (int r : c.recipients) {
            ctx.recipients.push_back(key(r, false));
        }
        for (size_t i = 0; i < c.passwords.size(); i++) {
            EXPECT_EQ(ctx.add_encryption_password(c.passwords[i],
                                                  i ? PGP_HASH_SHA512 : PGP_HASH_SHA256,
                                                  i ? PGP_SA_AES_128 : PGP_SA_AES_256, 65536),
                      QEL_SUCCESS);
        }
        for (const auto &s : c.signers) {
            ctx.signers.push_back({key(s.key, true), s.halg, 0, 0});
        }
        qel::MemorySource src(data);
        qel::MemoryDest   out;
        EXPECT_EQ(qel_encrypt_sign_src(ctx, src.src(), out.dst()), QEL_SUCCESS);
        dst_flush(&out.dst());
        return out.to_vector();
    }

    // One row: the message written, then opened by every key and every password in turn.
    static void
    run_case(const Case &c)
    {
        bytes       data = qel_test::lcg_bytes(c.size, static_cast<uint32_t>(c.size + 77));
        bytes       out = write(c, data);
        ASSERT_FALSE(out.empty());
        TempDir     dir("qel-write-openpgpjs-msg");
        std::string msg = dir.file("msg");
        qel_test::write_file(msg, out);

        std::vector<std::string> signers;
        for (const auto &s : c.signers) {
            signers.push_back(dirs_[s.key] + "/public.pgp");
        }
        // Each way in opens the message: every recipient's key alone, every password alone.
        std::vector<std::pair<std::string, std::string>> openers;
        for (int r : c.recipients) {
            openers.push_back({dirs_[r] + "/secret.pgp", "-"});
        }
        for (const auto &p : c.passwords) {
            openers.push_back({"-", p});
        }
        for (const auto &o : openers) {
            SCOPED_TRACE("key " + o.first + ", password " + o.second);
            auto reply =
              openpgpjs_reply("open-message.mjs", {msg, o.first, o.second, join(signers)});
            ASSERT_FALSE(reply.is_null());
            EXPECT_TRUE(reply.at("data").get<std::string>() == hex_of(data))
              << "OpenPGP.js gave " << reply.at("data").get<std::string>().size() / 2
              << " bytes of " << data.size();

            // The packets as OpenPGP.js read them: one per recipient, one per password, then the
            // data packet of the mode.
            const auto &packets = reply.at("packets");
            ASSERT_EQ(packets.size(), c.recipients.size() + c.passwords.size() + 1)
              << reply.dump();
            for (size_t i = 0; i < c.recipients.size(); i++) {
                EXPECT_EQ(packets[i].at("tag"), PGP_PKT_PK_SESSION_KEY);
                EXPECT_EQ(packets[i].at("version"), 3);
            }
            for (size_t i = c.recipients.size(); i + 1 < packets.size(); i++) {
                EXPECT_EQ(packets[i].at("tag"), PGP_PKT_SK_SESSION_KEY);
                EXPECT_EQ(packets[i].at("version"), c.aalg ? 5 : 4);
            }
            EXPECT_EQ(packets.back().at("tag"),
                      c.aalg ? PGP_PKT_AEAD_ENCRYPTED : PGP_PKT_SE_IP_DATA);

            const auto &sigs = reply.at("signatures");
            EXPECT_EQ(sigs.size(), c.signers.size()) << reply.dump();
            for (const auto &sig : sigs) {
                EXPECT_TRUE(sig.at("valid").get<bool>()) << sig.dump();
            }
        }
    }

    static std::string missing_;
    static TempDir *   dir_;
    static qel::SecurityContext *   ctx_;
    static qel::KeyStore *          secrets_;
    static qel::KeyStore *          publics_;
    static std::vector<std::string> fprs_;
    static std::vector<std::string> dirs_;
};

std::string              StreamWriteOpenpgpjs::missing_;
TempDir *                StreamWriteOpenpgpjs::dir_ = nullptr;
qel::SecurityContext *   StreamWriteOpenpgpjs::ctx_ = nullptr;
qel::KeyStore *          StreamWriteOpenpgpjs::secrets_ = nullptr;
qel::KeyStore *          StreamWriteOpenpgpjs::publics_ = nullptr;
std::vector<std::string> StreamWriteOpenpgpjs::fprs_;
std::vector<std::string> StreamWriteOpenpgpjs::dirs_;

} // namespace

// OpenPGP.js makes its keys once for the whole table.
TEST_F(StreamWriteOpenpgpjs, OpenpgpjsDecryptsAndVerifiesEveryCase)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}
