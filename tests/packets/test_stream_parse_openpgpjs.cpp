// The message reader over what OpenPGP.js 5 writes, the peer for what GnuPG 2.2 and sq do not
// write: chunked EAX and OCB data behind version 4 and version 5 password packets, to its own
// version 5 and version 4 keys (ECDH of a version 5 key derives its key from the fingerprint's
// leftmost 20 bytes), signatures by those keys in every form (attached, inside the encryption,
// text, detached, cleartext; version 5 signatures hash the literal header of an attached message
// and six zero bytes otherwise), chunks of every size the writer makes. Every key and every
// password opens each message on its own. Then bytes flipped in each part of the AEAD data, its
// password packet and a version 5 signature, and messages cut short, are refused; no plaintext
// of a chunk is given out before its tag has been checked.
// OpenPGP.js must be installed (scripts/setup-deps.sh): without it these tests fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream_parse_peer_util.h"
#include "support/gnupg_home.h"
#include "support/openpgpjs.h"
#include "support/read_messages.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::openpgpjs_reply;
using qel_test::TempDir;
using read_test::ReadOptions;
using read_test::ReadReport;
using namespace peer_read_test;

namespace {

// OpenPGP.js's keys, by the type and version it makes them.
struct JsKey {
    const char *type;
    int         version;
};
const std::vector<JsKey> js_keys = {{"ecc", 5}, {"rsa", 5}, {"ecc", 4}, {"rsa", 4}};
enum { V5_ECC, V5_RSA, V4_ECC, V4_RSA };

enum class Sig { None, Attached, Text, Detached, Cleartext };

struct Case {
    const char *             name;
    std::vector<int>         recipients;
    std::vector<std::string> passwords;
    const char *             aead; // "eax", "ocb", or null for CFB data
    int                      skesk;
    int                      chunk;
    Sig                      sig;
    std::vector<int>         signers;
    const char *             compression; // "zip", "zlib" or null
    bool                     armor;
    size_t                   size;
    const char *             cipher = "aes256";
    bool                     wildcard = false; // hidden recipients
};

const uint32_t LITERAL_DATE = 1700000000;
const char *   LITERAL_NAME = "js-data.bin";

// clang-format off
const std::vector<Case> cases = {
  // AEAD data behind each version of password packet.
  {"EAX, v5 password",            {}, {"js secret"}, "eax", 5, 12, Sig::None, {}, nullptr, false, 1000},
  {"OCB, v5 password, many chunks", {}, {"js secret"}, "ocb", 5, 0, Sig::None, {}, nullptr, false, 100000,
                                  "aes128"},
  {"EAX, v4 password",            {}, {"js secret"}, "eax", 4, 6, Sig::None, {}, nullptr, false, 8193},
  {"OCB, v4 passwords, AES-192",  {}, {"js secret", "other secret"}, "ocb", 4, 12, Sig::None, {},
                                  nullptr, true, 8192, "aes192"},
  {"EAX, v5 passwords, ZLIB",     {}, {"js secret", "other secret"}, "eax", 5, 8, Sig::None, {}, "zlib",
                                  false, 20000},
  {"OCB, v5 password, empty",     {}, {"js secret"}, "ocb", 5, 6, Sig::None, {}, nullptr, false, 0},
  // 1 KiB chunks; the literal packet's header (three octets of tag and length, format, name
  // length, name, date) fills the rest of the one chunk.
  {"EAX, exactly one chunk",      {}, {"js secret"}, "eax", 5, 4, Sig::None, {}, nullptr, false,
                                  1024 - 3 - 6 - 11},
  {"OCB, 4 MiB chunks, two of them", {}, {"js secret"}, "ocb", 5, 16, Sig::None, {}, nullptr, false,
                                  (size_t{1} << 22) + 1},
  // To each of its keys.
  {"EAX to v5 ECC key",           {V5_ECC}, {}, "eax", 5, 12, Sig::None, {}, nullptr, false, 5000},
  {"OCB to v5 RSA key",           {V5_RSA}, {}, "ocb", 5, 12, Sig::None, {}, nullptr, false, 5000},
  {"EAX to v4 ECC key",           {V4_ECC}, {}, "eax", 4, 10, Sig::None, {}, nullptr, true, 5000},
  {"OCB to v4 RSA key",           {V4_RSA}, {}, "ocb", 4, 12, Sig::None, {}, "zip", false, 5000},
  {"OCB to every key and a v5 password, ZLIB, armored", {V5_ECC, V5_RSA, V4_ECC, V4_RSA},
                                  {"js secret"}, "ocb", 5, 7, Sig::None, {}, "zlib", true, 30000},
  {"CFB to v5 ECC key",           {V5_ECC}, {}, nullptr, 4, 12, Sig::None, {}, nullptr, false, 3000},
  {"OCB to hidden v5 and v4 keys", {V5_RSA, V4_ECC, V5_ECC}, {}, "ocb", 5, 12, Sig::None, {}, nullptr,
                                  false, 3000, "aes256", true},
  {"CFB to hidden v4 RSA key",    {V4_RSA}, {}, nullptr, 4, 12, Sig::None, {}, nullptr, false, 3000,
                                  "aes128", true},
  {"CFB to v5 RSA key and a v4 password", {V5_RSA}, {"js secret"}, nullptr, 4, 12, Sig::None, {},
                                  nullptr, true, 3000, "aes128"},
  // Signed inside the encryption.
  {"EAX to v4 ECC key, signed by v5 ECC", {V4_ECC}, {}, "eax", 5, 12, Sig::Attached, {V5_ECC}, nullptr,
                                  false, 7000},
  {"OCB, v5 password, signed by v5 RSA and v4 ECC, ZIP", {}, {"js secret"}, "ocb", 5, 6,
                                  Sig::Attached, {V5_RSA, V4_ECC}, "zip", false, 9000},
  {"CFB to v5 ECC key, signed by v5 ECC, armored", {V5_ECC}, {}, nullptr, 4, 12, Sig::Attached,
                                  {V5_ECC}, nullptr, true, 4000},
  // Signatures alone.
  {"signed by v5 ECC",            {}, {}, nullptr, 0, 0, Sig::Attached, {V5_ECC}, nullptr, false, 8192},
  {"signed by v5 RSA and v4 RSA, armored", {}, {}, nullptr, 0, 0, Sig::Attached, {V5_RSA, V4_RSA},
                                  nullptr, true, 8193},
  {"text signed by v5 ECC and v4 ECC", {}, {}, nullptr, 0, 0, Sig::Text, {V5_ECC, V4_ECC}, nullptr,
                                  false, 6000},
  {"detached by v5 ECC",          {}, {}, nullptr, 0, 0, Sig::Detached, {V5_ECC}, nullptr, false, 8192},
  {"detached by v5 RSA and v4 ECC, armored", {}, {}, nullptr, 0, 0, Sig::Detached, {V5_RSA, V4_ECC},
                                  nullptr, true, 100},
  {"detached by v5 ECC, empty",   {}, {}, nullptr, 0, 0, Sig::Detached, {V5_ECC}, nullptr, false, 0},
  {"cleartext by v5 ECC",         {}, {}, nullptr, 0, 0, Sig::Cleartext, {V5_ECC}, nullptr, true, 5000},
  {"cleartext by v5 RSA and v4 RSA", {}, {}, nullptr, 0, 0, Sig::Cleartext, {V5_RSA, V4_RSA}, nullptr,
                                  true, 3000},
};
// clang-format on

bool
encrypted(const Case &c)
{
    return !c.recipients.empty() || !c.passwords.empty();
}

bool
text_data(const Case &c)
{
    return c.sig == Sig::Text || c.sig == Sig::Cleartext;
}

// Text lines of varying length, one longer than the reader's window, some starting with a dash;
// no trailing blanks (a text signature does not cover them).
bytes
text_of(size_t size, uint32_t seed)
{
    bytes  rnd = qel_test::lcg_bytes(std::max<size_t>(size, 1), seed);
    bytes  out;
    size_t line = 0;
    while (out.size() < size) {
        size_t len = line == 2 ? 4500 : 1 + rnd[out.size() % rnd.size()] % 80;
        if (line % 5 == 0) {
            out.push_back('-');
        }
        for (size_t i = 0; i < len && out.size() < size; i++) {
            out.push_back(static_cast<uint8_t>('a' + rnd[out.size() % rnd.size()] % 26));
        }
        out.push_back('\n');
        line++;
    }
    out.resize(size);
    if (!out.empty() && out.back() == '-') {
        out.back() = 'x';
    }
    return out;
}

// OpenPGP.js stores text with CR LF line endings, in a literal packet and in a cleartext
// message alike; of a cleartext message the line end in front of the signature block is not
// compared.
bool
same_data(const Case &c, bytes got, bytes want)
{
    if (text_data(c)) {
        bytes crlf;
        for (uint8_t b : want) {
            if (b == '\n') {
                crlf.push_back('\r');
            }
            crlf.push_back(b);
        }
        want = crlf;
    }
    if (c.sig == Sig::Cleartext) {
        for (bytes *b : {&got, &want}) {
            while (!b->empty() && (b->back() == '\n' || b->back() == '\r')) {
                b->pop_back();
            }
        }
    }
    return got == want;
}

bool
is_prefix(const bytes &part, const bytes &whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

std::string
hex_of(const uint8_t *p, size_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string       res;
    for (size_t i = 0; i < len; i++) {
        res += digits[p[i] >> 4];
        res += digits[p[i] & 15];
    }
    return res;
}

std::string
upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

class StreamParseOpenpgpjs : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        missing_ = qel_test::openpgpjs_missing();
        if (!missing_.empty()) {
            return;
        }
        dir_ = new TempDir("qel-parse-openpgpjs");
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
            std::vector<std::string> fprs;
            for (const auto &f : reply.at("fingerprints")) {
                fprs.push_back(f.get<std::string>());
            }
            fprs_.push_back(fprs);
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
    key(const std::string &fpr, bool secret)
    {
        qel::KeyStore *store = secret ? secrets_ : publics_;
        qel::Key *     k = store->get_key(pgp::Fingerprint(qel_test::unhex(fpr)));
        EXPECT_TRUE(k && k->is_secret() == secret) << fpr;
        return k;
    }
    static std::string
    keyid_of(int n, size_t which)
    {
        qel::Key *k = key(fprs_[n][which], false);
        return k ? hex_of(k->keyid().data(), k->keyid().size()) : "";
    }

    // Every public key, and the secret keys of `openers`; hidden recipients get the openers'
    // encryption subkeys in turn.
    static CyclingKeys
    keys_for(const std::vector<int> &openers)
    {
        CyclingKeys res;
        for (const auto &fprs : fprs_) {
            for (const auto &fpr : fprs) {
                res.keys.push_back(key(fpr, false));
            }
        }
        for (int n : openers) {
            for (const auto &fpr : fprs_[n]) {
                res.keys.push_back(key(fpr, true));
            }
            res.hidden_candidates.push_back(key(fprs_[n][1], true));
        }
        return res;
    }

    static ReadReport
    read(const bytes &msg, CyclingKeys &keys, const std::vector<std::string> &passwords,
         const std::optional<bytes> &detached = std::nullopt)
    {
        qel::KeyProvider prov(CyclingKeys::provide, &keys);
        ReadOptions      opts;
        opts.keys = &prov;
        opts.passwords = passwords;
        opts.detached_data = detached;
        opts.sec_ctx = ctx_;
        return read_test::read_message(msg, opts);
    }

    // The message of `c` over `data`, written by OpenPGP.js; the signatures it says it made
    // ({keyID, hash}).
    static bytes
    write(const Case &c, const bytes &data, const TempDir &dir, nlohmann::json &sigs)
    {
        std::string datafile = dir.file("data");
        std::string out = dir.file("msg");
        qel_test::write_file(datafile, data);
        nlohmann::json o;
        o["filename"] = LITERAL_NAME;
        o["date"] = LITERAL_DATE;
        o["armor"] = c.armor;
        o["hash"] = "sha256";
        std::vector<std::string> signers;
        for (int s : c.signers) {
            signers.push_back(dirs_[s] + "/secret.pgp");
        }
        o["signers"] = signers;
        sigs = nlohmann::json::array();
        if (!encrypted(c)) {
            o["kind"] = c.sig == Sig::Detached    ? "detached" :
                        c.sig == Sig::Cleartext ? "cleartext" :
                                                  "attached";
            o["text"] = c.sig == Sig::Text;
            auto reply = openpgpjs_reply("sign-message.mjs", {datafile, out, o.dump()});
            if (reply.is_null()) {
                return {};
            }
            sigs = reply.at("signatures");
            return qel_test::read_file(out);
        }
        if (c.aead) {
            o["aead"] = c.aead;
        }
        o["chunk"] = c.chunk;
        o["skesk"] = c.skesk;
        o["cipher"] = c.cipher;
        o["passwords"] = c.passwords;
        std::vector<std::string> rcpts;
        for (int r : c.recipients) {
            rcpts.push_back(dirs_[r] + "/public.pgp");
        }
        o["recipients"] = rcpts;
        o["wildcard"] = c.wildcard;
        if (c.compression) {
            o["compression"] = c.compression;
        }
        auto reply = openpgpjs_reply("encrypt-message.mjs", {datafile, out, o.dump()});
        if (reply.is_null()) {
            return {};
        }
        // The signatures inside are the signers' own, by the hash their key prefers.
        for (int s : c.signers) {
            sigs.push_back({{"keyID", keyid_of(s, 0)},
                            {"hash", js_keys[s].type == std::string("ecc") ? PGP_HASH_SHA512 :
                                                                            PGP_HASH_SHA256}});
        }
        return qel_test::read_file(out);
    }

    static pgp_symm_alg_t
    cipher_of(const Case &c)
    {
        std::string n = c.cipher;
        return n == "aes128" ? PGP_SA_AES_128 : n == "aes192" ? PGP_SA_AES_192 : PGP_SA_AES_256;
    }

    static void
    check_read(const Case &c, const ReadReport &r, const bytes &data, const nlohmann::json &sigs,
               int opener)
    {
        EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
        if (c.sig == Sig::Detached) {
            EXPECT_FALSE(r.dest_asked);
        } else {
            EXPECT_TRUE(same_data(c, r.out, data))
              << "read " << r.out.size() << " bytes of " << data.size() << "\n"
              << r.log;
        }
        if (c.sig != Sig::Detached && c.sig != Sig::Cleartext) {
            ASSERT_TRUE(r.literal_hdr.has_value());
            EXPECT_EQ(r.literal_hdr->format, c.sig == Sig::Text ? 'u' : 'b');
            EXPECT_EQ(std::string(r.literal_hdr->fname, r.literal_hdr->fname_len), LITERAL_NAME);
            EXPECT_EQ(r.literal_hdr->timestamp, LITERAL_DATE);
        }
        if (encrypted(c)) {
            EXPECT_EQ(r.recipients_calls, 1);
            ASSERT_EQ(r.pkesks.size(), c.recipients.size());
            ASSERT_EQ(r.skesks.size(), c.passwords.size());
            for (const auto &sk : r.skesks) {
                EXPECT_EQ(sk.version, c.skesk == 5 ? PGP_V5 : PGP_V4);
            }
            if (opener >= 0) {
                ASSERT_TRUE(r.start_pkesk.has_value()) << r.log;
                // OpenPGP.js names the encryption subkey by its key ID, or hides it.
                EXPECT_EQ(hex_of(r.pkesks[*r.start_pkesk].key_id.data(), 8),
                          c.wildcard ? std::string(16, '0') : keyid_of(opener, 1));
            } else {
                ASSERT_TRUE(r.start_skesk.has_value()) << r.log;
                EXPECT_FALSE(r.start_pkesk.has_value());
            }
            EXPECT_EQ(r.info_calls, 1);
            EXPECT_EQ(r.info_salg, cipher_of(c));
            pgp_aead_alg_t aalg = !c.aead ? PGP_AEAD_NONE :
                                  std::string(c.aead) == "eax" ? PGP_AEAD_EAX :
                                                                 PGP_AEAD_OCB;
            EXPECT_EQ(r.info_aalg, aalg);
            EXPECT_EQ(r.info_mdc, !c.aead);
            EXPECT_EQ(r.done_validated, std::optional<bool>(true));
        }
        ASSERT_EQ(r.sigs.size(), c.signers.size()) << r.log;
        if (c.signers.empty()) {
            EXPECT_EQ(r.signatures_calls, 0);
            return;
        }
        EXPECT_EQ(r.signatures_calls, 1);
        ASSERT_EQ(sigs.size(), c.signers.size()) << sigs.dump();
        for (const auto &want : sigs) {
            std::string id = upper(want.at("keyID").get<std::string>());
            auto        it = std::find_if(r.sigs.begin(), r.sigs.end(),
                                   [&](const auto &s) { return s.keyid == id; });
            ASSERT_NE(it, r.sigs.end()) << "no signature by " << id;
            EXPECT_TRUE(it->valid) << id << ", errors " << testing::PrintToString(it->errors)
                                   << "\n"
                                   << r.log;
            EXPECT_EQ(int(it->halg), want.at("hash").get<int>()) << id;
            EXPECT_EQ(it->type, text_data(c) ? PGP_SIG_TEXT : PGP_SIG_BINARY) << id;
        }
        // Each signer's own key ID, once.
        for (int s : c.signers) {
            std::string id = keyid_of(s, 0);
            EXPECT_EQ(std::count_if(r.sigs.begin(), r.sigs.end(),
                                    [&](const auto &g) { return g.keyid == id; }),
                      1)
              << js_keys[s].type << " v" << js_keys[s].version;
        }
    }

    static bytes
    data_of(const Case &c)
    {
        uint32_t seed = static_cast<uint32_t>(c.size + 91);
        return text_data(c) ? text_of(c.size, seed) : qel_test::lcg_bytes(c.size, seed);
    }

    static void
    run_case(const Case &c)
    {
        TempDir        dir("qel-parse-openpgpjs-msg");
        bytes          data = data_of(c);
        nlohmann::json sigs;
        bytes          msg = write(c, data, dir, sigs);
        ASSERT_FALSE(msg.empty());
        bool armored = msg.size() > 5 && std::string(msg.begin(), msg.begin() + 5) == "-----";
        EXPECT_EQ(armored, c.armor);
        if (encrypted(c) && !armored) {
            auto tags = tags_of(msg);
            ASSERT_FALSE(tags.empty());
            EXPECT_EQ(tags.back(), c.aead ? PGP_PKT_AEAD_ENCRYPTED : PGP_PKT_SE_IP_DATA);
        }
        std::optional<bytes> detached;
        if (c.sig == Sig::Detached) {
            detached = data;
        }
        for (int k : c.recipients) {
            SCOPED_TRACE(std::string("key ") + js_keys[k].type + " v" +
                         std::to_string(js_keys[k].version));
            auto keys = keys_for({k});
            check_read(c, read(msg, keys, {}, detached), data, sigs, k);
        }
        for (const auto &p : c.passwords) {
            SCOPED_TRACE("password " + p);
            auto keys = keys_for({});
            check_read(c, read(msg, keys, {p}, detached), data, sigs, -1);
        }
        // A wrong password first, for either version of password packet: the next one is
        // asked for.
        if (!c.passwords.empty()) {
            SCOPED_TRACE("a wrong password, then " + c.passwords.back());
            auto       keys = keys_for({});
            ReadReport r = read(msg, keys, {"wrong secret", c.passwords.back()}, detached);
            check_read(c, r, data, sigs, -1);
            EXPECT_EQ(r.sym_password_requests, 2);
        }
        if (!encrypted(c)) {
            auto keys = keys_for({});
            check_read(c, read(msg, keys, {}, detached), data, sigs, -1);
        }
    }

    static std::string                           missing_;
    static TempDir *                             dir_;
    static qel::SecurityContext *                ctx_;
    static qel::KeyStore *                       secrets_;
    static qel::KeyStore *                       publics_;
    static std::vector<std::vector<std::string>> fprs_;
    static std::vector<std::string>              dirs_;
};

std::string                           StreamParseOpenpgpjs::missing_;
TempDir *                             StreamParseOpenpgpjs::dir_ = nullptr;
qel::SecurityContext *                StreamParseOpenpgpjs::ctx_ = nullptr;
qel::KeyStore *                       StreamParseOpenpgpjs::secrets_ = nullptr;
qel::KeyStore *                       StreamParseOpenpgpjs::publics_ = nullptr;
std::vector<std::vector<std::string>> StreamParseOpenpgpjs::fprs_;
std::vector<std::string>              StreamParseOpenpgpjs::dirs_;

// Places in a version 1 AEAD packet body: the header, the nonce, a chunk's data and tag, the
// final tag. With chunk size octet 4 (1 KiB chunks) of 16-byte tags after a 4-byte header and the
// nonce.
struct AeadFlip {
    const char *what;
    long        where; // body offset past the nonce; negative: from the end
    bool        header; // `where` counts from the start of the body instead
    // Plaintext at most given out before the failure: whole chunks in front of the damage.
    size_t chunks_before;
};

} // namespace

// OpenPGP.js makes its keys once for the whole table.
TEST_F(StreamParseOpenpgpjs, ReadsWhatOpenpgpjsWrites)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// One byte flipped in an AEAD message (EAX and OCB) is refused, and no plaintext of the damaged
// chunk, or of any chunk after it, reaches the destination; a damaged final tag holds back the
// last chunk.
TEST_F(StreamParseOpenpgpjs, RefusesAFlippedByteInAeadData)
{
    const size_t chunk = 1024;
    // clang-format off
    const std::vector<AeadFlip> flips = {
      {"version",             0, true, 0},
      {"cipher",              1, true, 0},
      {"AEAD algorithm",      2, true, 0},
      {"chunk size octet",    3, true, 0},
      {"first nonce byte",    4, true, 0},
      {"first chunk's data",  10, false, 0},
      {"first chunk's last data byte", long(chunk) - 1, false, 0},
      {"first chunk's tag",   long(chunk), false, 0},
      {"first chunk's last tag byte", long(chunk) + 15, false, 0},
      {"second chunk's data", long(chunk + 16 + 500), false, 1},
      {"third chunk's tag",   long(3 * chunk + 2 * 16 + 3), false, 2},
      {"last chunk's data",   -40, false, 3},
      {"last chunk's tag",    -20, false, 3},
      {"final tag",           -16, false, 3},
      {"last byte",           -1, false, 3},
    };
    // clang-format on
    for (const char *mode : {"eax", "ocb"}) {
        for (int skesk : {4, 5}) {
            // Three whole chunks and part of a fourth, after the literal header.
            Case c = {"flips", {V5_ECC}, {"js secret"}, mode, skesk, 4, Sig::None, {}, nullptr,
                      false, 3 * chunk + 300};
            SCOPED_TRACE(std::string(mode) + ", v" + std::to_string(skesk) + " password");
            TempDir        dir("qel-parse-openpgpjs-flip");
            bytes          data = data_of(c);
            nlohmann::json sigs;
            bytes          msg = write(c, data, dir, sigs);
            ASSERT_FALSE(msg.empty());
            Located pk = packet_of(msg, PGP_PKT_AEAD_ENCRYPTED);
            ASSERT_FALSE(pk.parts.empty());
            size_t ivlen = std::string(mode) == "eax" ? 16 : 15;
            ASSERT_EQ(msg[pk.at(3)], 4) << "chunk size octet";
            for (int opener : {int(V5_ECC), -1}) {
                SCOPED_TRACE(opener < 0 ? "password" : "key");
                CyclingKeys keys = keys_for(opener < 0 ? std::vector<int>{} : std::vector<int>{opener});
                std::vector<std::string> pws;
                if (opener < 0) {
                    pws = c.passwords;
                }
                ASSERT_EQ(read(msg, keys, pws).ret, QEL_SUCCESS);
                for (const auto &f : flips) {
                    SCOPED_TRACE(f.what);
                    long  off = f.header || f.where < 0 ? f.where : long(4 + ivlen) + f.where;
                    size_t pos = pk.at(off);
                    bytes  bad = msg;
                    bad[pos] ^= 0x01;
                    ReadReport r = read(bad, keys, pws);
                    EXPECT_NE(r.ret, QEL_SUCCESS) << "byte " << pos << "\n" << r.log;
                    EXPECT_TRUE(!r.dest_asked || r.dest_discarded);
                    // Only the chunks in front were given out, and what they hold is right.
                    EXPECT_LE(r.out.size(), f.chunks_before * chunk) << r.log;
                    EXPECT_TRUE(is_prefix(r.out, data));
                }
            }
            // The password packet: its nonce, its encrypted key or tag, its salt.
            Located sk = packet_of(msg, PGP_PKT_SK_SESSION_KEY);
            auto    keys = keys_for({});
            for (long where : {4L, 12L, -1L, -17L}) {
                bytes bad = msg;
                bad[sk.at(where)] ^= 0x01;
                ReadReport r = read(bad, keys, c.passwords);
                EXPECT_NE(r.ret, QEL_SUCCESS) << "password packet byte " << where << "\n" << r.log;
                EXPECT_TRUE(r.out.empty());
            }
        }
    }
}

// An AEAD message cut short is refused at every place: inside the header and nonce, inside and
// between chunks, inside and in front of the final tag; a version 5 signature whose literal
// header or data was changed does not verify.
TEST_F(StreamParseOpenpgpjs, RefusesTruncatedAndAlteredMessages)
{
    const size_t chunk = 1024;
    Case c = {"cut", {V4_RSA}, {"js secret"}, "ocb", 5, 4, Sig::None, {}, nullptr, false,
              2 * chunk + 100};
    TempDir        dir("qel-parse-openpgpjs-cut");
    bytes          data = data_of(c);
    nlohmann::json sigs;
    bytes          msg = write(c, data, dir, sigs);
    ASSERT_FALSE(msg.empty());
    Located pk = packet_of(msg, PGP_PKT_AEAD_ENCRYPTED);
    ASSERT_EQ(pk.end, msg.size());
    size_t nonce_end = pk.at(4 + 15);
    std::vector<size_t> cuts = {pk.start + 1, pk.at(2), pk.at(10), nonce_end, nonce_end + 100,
                                nonce_end + chunk, nonce_end + chunk + 8, nonce_end + chunk + 16,
                                nonce_end + 2 * (chunk + 16), msg.size() - 17, msg.size() - 16,
                                msg.size() - 15, msg.size() - 1};
    for (int opener : {int(V4_RSA), -1}) {
        CyclingKeys keys = keys_for(opener < 0 ? std::vector<int>{} : std::vector<int>{opener});
        std::vector<std::string> pws;
        if (opener < 0) {
            pws = c.passwords;
        }
        ASSERT_EQ(read(msg, keys, pws).ret, QEL_SUCCESS);
        for (size_t cut : cuts) {
            bytes      part(msg.begin(), msg.begin() + cut);
            ReadReport r = read(part, keys, pws);
            EXPECT_NE(r.ret, QEL_SUCCESS) << "cut at " << cut << " of " << msg.size() << "\n"
                                          << r.log;
            EXPECT_TRUE(!r.dest_asked || r.dest_discarded) << "cut at " << cut;
            EXPECT_TRUE(is_prefix(r.out, data)) << "cut at " << cut;
        }
    }

    // A version 5 signature covers the literal packet's format, name and date.
    Case signed_case = {"signed", {}, {}, nullptr, 0, 0, Sig::Attached, {V5_ECC}, nullptr, false,
                        2000};
    bytes sdata = data_of(signed_case);
    bytes smsg = write(signed_case, sdata, dir, sigs);
    ASSERT_FALSE(smsg.empty());
    auto keys = keys_for({});
    ASSERT_EQ(read(smsg, keys, {}).ret, QEL_SUCCESS);
    Located lit = packet_of(smsg, PGP_PKT_LITDATA);
    size_t  namelen = std::string(LITERAL_NAME).size();
    for (long where : {0L, 2L, long(2 + namelen - 1), long(2 + namelen + 3), long(2 + namelen + 4),
                       -1L}) {
        bytes bad = smsg;
        bad[lit.at(where)] ^= 0x02;
        EXPECT_TRUE(refused(read(bad, keys, {}), 1)) << "literal byte " << where;
    }
}
