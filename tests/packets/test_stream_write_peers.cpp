// The whole message writer through its two entries, read by GnuPG (`gpg -d`, `gpg --verify`,
// `gpg --list-packets`) and by Sequoia (`sq decrypt`, `sq verify`) in one table of cases: every
// kind of key gpg makes as recipient and as signer, one and two passwords and a password beside a
// recipient, every compression algorithm and level 0, armored and binary output, attached,
// detached and cleartext signatures by one and three signers with mixed hashes, data sizes around
// the partial-length cuts up to 10 MiB, and file names of 0, 255 and 300 bytes. The peers' answer
// is the truth: the data comes back byte for byte and every signature is reported good, with the
// signer's key and hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-write.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/terminal_run.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::GnupgHome;
using qel_test::RunResult;
using qel_test::TempDir;

namespace {

// The kinds of key gpg makes: a signing primary key with an encryption subkey. `sq` (built on
// Nettle) knows neither the Brainpool curves nor secp256k1, and decrypts nothing for ElGamal.
struct Kind {
    const char *primary;
    const char *subkey;
    bool        sq_verifies;
    bool        sq_decrypts;
};

const std::vector<Kind> kinds = {
  {"rsa2048", "rsa2048", true, true},
  {"dsa2048", "elg2048", true, false},
  {"ed25519", "cv25519", true, true},
  {"nistp256", "nistp256", true, true},
  {"nistp384", "nistp384", true, true},
  {"nistp521", "nistp521", true, true},
  {"brainpoolP256r1", "brainpoolP256r1", false, false},
  {"brainpoolP384r1", "brainpoolP384r1", false, false},
  {"brainpoolP512r1", "brainpoolP512r1", false, false},
  {"secp256k1", "secp256k1", false, false},
};
enum { RSA, DSA, ED25519, P256, P384, P521, BP256, BP384, BP512, K256 };

enum class Sig { None, Attached, Detached, Cleartext };

struct Signer {
    int            kind;
    pgp_hash_alg_t halg;
};

struct Case {
    const char *              name;
    std::vector<int>          recipients; // kinds
    std::vector<std::string>  passwords;
    Sig                       sig;
    std::vector<Signer>       signers;
    int                       zalg;
    int                       zlevel;
    bool                      armor;
    size_t                    size;
    size_t                    namelen;
    pgp_symm_alg_t            ealg = PGP_SA_AES_256;
};

const size_t MiB = 1024 * 1024;

const std::vector<Signer> three_mixed = {
  {RSA, PGP_HASH_SHA224}, {ED25519, PGP_HASH_SHA512}, {P384, PGP_HASH_SHA384}};
const std::vector<Signer> three_other = {
  {DSA, PGP_HASH_SHA256}, {P521, PGP_HASH_SHA512}, {P256, PGP_HASH_SHA384}};

// clang-format off
const std::vector<Case> cases = {
  // Every kind of recipient, each with its own cipher, size and compression.
  {"to RSA",              {RSA},     {}, Sig::None, {}, 0, 0, false, 8192, 8},
  {"to ElGamal",          {DSA},     {}, Sig::None, {}, PGP_C_ZIP, 6, false, 8191, 8, PGP_SA_CAST5},
  {"to Curve25519",       {ED25519}, {}, Sig::None, {}, PGP_C_ZLIB, 9, true, 8193, 8,
                          PGP_SA_AES_128},
  {"to NIST P-256",       {P256},    {}, Sig::None, {}, PGP_C_BZIP2, 1, false, 32768, 8,
                          PGP_SA_AES_192},
  {"to NIST P-384",       {P384},    {}, Sig::None, {}, 0, 0, true, 1, 0, PGP_SA_CAMELLIA_256},
  {"to NIST P-521",       {P521},    {}, Sig::None, {}, 0, 0, false, 0, 8, PGP_SA_TWOFISH},
  {"to Brainpool P-256",  {BP256},   {}, Sig::None, {}, PGP_C_ZLIB, 1, false, 8192, 8},
  {"to Brainpool P-384",  {BP384},   {}, Sig::None, {}, 0, 0, true, 8191, 8, PGP_SA_CAMELLIA_128},
  {"to Brainpool P-512",  {BP512},   {}, Sig::None, {}, 0, 0, false, 8193, 8, PGP_SA_BLOWFISH},
  {"to secp256k1",        {K256},    {}, Sig::None, {}, 0, 0, false, 32768, 8, PGP_SA_TRIPLEDES},
  {"to every kind",       {RSA, DSA, ED25519, P256, P384, P521, BP256, BP384, BP512, K256},
                          {}, Sig::None, {}, PGP_C_ZIP, 9, true, 10000, 8},
  // Passwords alone and beside a recipient.
  {"one password",        {}, {"first secret"}, Sig::None, {}, 0, 0, false, 8192, 8},
  {"one password, 1 byte",{}, {"first secret"}, Sig::None, {}, 0, 0, true, 1, 8, PGP_SA_AES_128},
  {"two passwords",       {}, {"first secret", "second secret"}, Sig::None, {}, PGP_C_ZLIB, 6,
                          false, 8193, 8},
  {"two passwords, empty",{}, {"first secret", "second secret"}, Sig::None, {}, 0, 0, true, 0, 0,
                          PGP_SA_CAMELLIA_192},
  {"password and key",    {ED25519}, {"first secret"}, Sig::None, {}, 0, 0, false, 8191, 8},
  {"password and keys",   {RSA, P521}, {"first secret", "second secret"}, Sig::None, {},
                          PGP_C_BZIP2, 9, true, 32768, 8},
  // Compression level 0 means none, whatever the algorithm.
  {"ZIP at level 0",      {RSA}, {}, Sig::None, {}, PGP_C_ZIP, 0, false, 8192, 8},
  {"BZip2 at level 0",    {}, {"first secret"}, Sig::None, {}, PGP_C_BZIP2, 0, true, 8193, 8},
  // File names.
  {"name of 255 bytes",   {ED25519}, {}, Sig::None, {}, 0, 0, false, 100, 255},
  {"name of 300 bytes",   {P256}, {}, Sig::None, {}, PGP_C_ZLIB, 6, true, 100, 300},
  {"signed, name of 300", {}, {}, Sig::Attached, {{ED25519, PGP_HASH_SHA256}}, 0, 0, false, 100,
                          300},
  // Attached signatures alone, each kind of signer once.
  {"signed by RSA",       {}, {}, Sig::Attached, {{RSA, PGP_HASH_SHA256}}, 0, 0, false, 8192, 8},
  {"signed by DSA",       {}, {}, Sig::Attached, {{DSA, PGP_HASH_SHA256}}, PGP_C_ZIP, 6, true, 0,
                          8},
  {"signed by Ed25519",   {}, {}, Sig::Attached, {{ED25519, PGP_HASH_SHA512}}, 0, 0, true, 1, 8},
  {"signed by P-256",     {}, {}, Sig::Attached, {{P256, PGP_HASH_SHA256}}, PGP_C_BZIP2, 3, false,
                          8191, 8},
  {"signed by P-521",     {}, {}, Sig::Attached, {{P521, PGP_HASH_SHA512}}, 0, 0, false, 8193, 8},
  {"signed by Brainpool", {}, {}, Sig::Attached, {{BP384, PGP_HASH_SHA384}}, PGP_C_ZLIB, 6, false,
                          32768, 8},
  {"signed by secp256k1", {}, {}, Sig::Attached, {{K256, PGP_HASH_SHA256}}, 0, 0, true, 8192, 8},
  {"signed by three",     {}, {}, Sig::Attached, three_mixed, PGP_C_ZLIB, 6, true, 32768, 8},
  {"signed by three more",{}, {}, Sig::Attached, three_other, 0, 0, false, 8193, 8},
  // Detached signatures.
  {"detached by one",     {}, {}, Sig::Detached, {{RSA, PGP_HASH_SHA512}}, 0, 0, false, 8192, 8},
  {"detached, empty",     {}, {}, Sig::Detached, {{ED25519, PGP_HASH_SHA256}}, 0, 0, true, 0, 8},
  {"detached by three",   {}, {}, Sig::Detached, three_mixed, 0, 0, true, 32768, 8},
  {"detached by three more",{}, {}, Sig::Detached, three_other, 0, 0, false, 10 * MiB, 8},
  // Cleartext signatures over text.
  {"cleartext by one",    {}, {}, Sig::Cleartext, {{ED25519, PGP_HASH_SHA256}}, 0, 0, false,
                          8192, 8},
  {"cleartext, one byte", {}, {}, Sig::Cleartext, {{RSA, PGP_HASH_SHA256}}, 0, 0, false, 1, 8},
  {"cleartext by three",  {}, {}, Sig::Cleartext, three_mixed, 0, 0, false, 32768, 8},
  {"cleartext by three more",{}, {}, Sig::Cleartext, three_other, 0, 0, false, 8193, 8},
  // Signed and encrypted, with compression and armor.
  {"signed, zipped, encrypted, armored", {RSA}, {}, Sig::Attached, {{ED25519, PGP_HASH_SHA256}},
                          PGP_C_ZIP, 6, true, 8193, 8},
  {"three signers, ZLIB, two recipients", {ED25519, P384}, {}, Sig::Attached, three_mixed,
                          PGP_C_ZLIB, 6, true, 32768, 8},
  {"three signers, BZip2, password", {}, {"first secret"}, Sig::Attached, three_other,
                          PGP_C_BZIP2, 9, false, 8192, 255, PGP_SA_AES_128},
  {"signed and encrypted, empty", {P256}, {"first secret"}, Sig::Attached,
                          {{P256, PGP_HASH_SHA256}}, 0, 0, false, 0, 0},
  // Sizes at the partial-length cuts under encryption, and large data.
  {"encrypted, 8191",     {RSA}, {}, Sig::None, {}, 0, 0, false, 8191, 0},
  {"encrypted, 8193",     {}, {"first secret"}, Sig::None, {}, 0, 0, false, 8193, 0},
  {"encrypted, 32768",    {P521}, {}, Sig::None, {}, 0, 0, false, 32768, 0},
  {"encrypted, 10 MiB",   {RSA}, {}, Sig::None, {}, 0, 0, false, 10 * MiB, 8},
  {"everything, 10 MiB",  {ED25519}, {"first secret"}, Sig::Attached, {{RSA, PGP_HASH_SHA256}},
                          PGP_C_ZLIB, 6, true, 10 * MiB, 300},
  {"signed, 10 MiB",      {}, {}, Sig::Attached, {{P256, PGP_HASH_SHA256}}, 0, 0, false,
                          10 * MiB, 8},
  {"cleartext, 10 MiB",   {}, {}, Sig::Cleartext, {{ED25519, PGP_HASH_SHA512}}, 0, 0, false,
                          10 * MiB, 8},
};
// clang-format on

bool
encrypted(const Case &c)
{
    return !c.recipients.empty() || !c.passwords.empty();
}

// Text for the cleartext rows: lines of varying length, some of them starting with a dash or
// "From" (escaped on the wire) and one as long as the reader's line cache; no trailing blanks,
// which the signature does not cover and gpg drops.
bytes
text_of(size_t size, uint32_t seed)
{
    static const char *starts[] = {"-", "From ", "--- ", "word", "-----BEGIN PGP SIGNATURE-----"};
    bytes  rnd = qel_test::lcg_bytes(size, seed);
    bytes  out;
    size_t line = 0;
    while (out.size() < size) {
        size_t len = line == 3 ? 5000 : rnd[out.size() % rnd.size()] % 90;
        if (line % 7 == 0) {
            const char *s = starts[(line / 7) % 5];
            out.insert(out.end(), s, s + std::string(s).size());
            len = std::max<size_t>(len, 1);
        }
        for (size_t i = 0; i < len && out.size() < size; i++) {
            out.push_back(static_cast<uint8_t>('a' + rnd[out.size()] % 26));
        }
        out.push_back('\n');
        line++;
    }
    out.resize(size);
    if (!out.empty() && (out.back() == ' ' || out.back() == '-')) {
        out.back() = 'x';
    }
    return out;
}

std::string
name_of(size_t len)
{
    std::string name;
    for (size_t i = 0; i < len; i++) {
        name.push_back(static_cast<char>('a' + (i * 7) % 26));
    }
    return name;
}

const uint32_t MTIME = 1700000000;

// The data as a peer gives it back. Of a cleartext message the peers give the text with the line
// end ahead of the signature block, which the signature does not cover: one line end at the end
// is not compared.
bool
same_data(const Case &c, bytes got, bytes want)
{
    if (c.sig == Sig::Cleartext) {
        for (bytes *b : {&got, &want}) {
            if (!b->empty() && b->back() == '\n') {
                b->pop_back();
                if (!b->empty() && b->back() == '\r') {
                    b->pop_back();
                }
            }
        }
    }
    return got == want;
}


// gpg's status lines (from --status-fd 2) of one keyword, split into fields.
std::vector<std::vector<std::string>>
status_lines(const std::string &err, const std::string &keyword)
{
    std::vector<std::vector<std::string>> res;
    std::istringstream                     in(err);
    std::string                            line;
    while (std::getline(in, line)) {
        std::istringstream       fields(line);
        std::vector<std::string> f;
        std::string              w;
        while (fields >> w) {
            f.push_back(w);
        }
        if (f.size() >= 2 && f[0] == "[GNUPG:]" && f[1] == keyword) {
            res.push_back(std::vector<std::string>(f.begin() + 2, f.end()));
        }
    }
    return res;
}

bool
sq_reads(const Case &c)
{
    bool keys = c.recipients.empty() || !c.passwords.empty() ||
                std::any_of(c.recipients.begin(), c.recipients.end(),
                            [](int r) { return kinds[r].sq_decrypts; });
    bool sigs = std::all_of(c.signers.begin(), c.signers.end(),
                            [](const Signer &s) { return kinds[s.kind].sq_verifies; });
    return keys && sigs;
}

class StreamWritePeers : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = new GnupgHome();
        home_->passphrase = "";
        ctx_ = new qel::SecurityContext();
        secrets_ = new qel::KeyStore("", *ctx_);
        publics_ = new qel::KeyStore("", *ctx_);
        for (const auto &k : kinds) {
            std::string uid = std::string("Peer ") + k.primary + " <" + k.primary + "@qel.test>";
            std::string fpr = home_->gen_key(uid, k.primary, "sign", "never");
            EXPECT_FALSE(fpr.empty()) << k.primary;
            home_->gpg_ok({"--quick-add-key", fpr, k.subkey, "encr", "never"});
            fprs_.push_back(fpr);
            bytes sec = qel_test::export_sec(*home_, fpr);
            bytes pub = qel_test::export_pub(*home_, fpr);
            qel_test::write_file(home_->file(fpr + ".sec"), sec);
            qel_test::write_file(home_->file(fpr + ".pub"), pub);
            qel::MemorySource secsrc(sec);
            EXPECT_EQ(secrets_->load_pgp(secsrc.src()), QEL_SUCCESS) << k.primary;
            qel::MemorySource pubsrc(pub);
            EXPECT_EQ(publics_->load_pgp(pubsrc.src()), QEL_SUCCESS) << k.primary;
        }
        sq_ = qel_test::run({"sq", "--version"}).status == 0;
    }
    static void
    TearDownTestSuite()
    {
        delete secrets_;
        delete publics_;
        publics_ = nullptr;
        delete ctx_;
        delete home_;
        secrets_ = nullptr;
        ctx_ = nullptr;
        home_ = nullptr;
        fprs_.clear();
    }
    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg is not installed";
        }
        if (!sq_) {
            ADD_FAILURE() << "sq is not installed: only gpg reads the messages";
        }
    }

    // The secret key of a signer, or the public key of a recipient.
    static qel::Key *
    key(int kind, bool secret)
    {
        qel::KeyStore *store = secret ? secrets_ : publics_;
        qel::Key *     k = store->get_key(pgp::Fingerprint(qel_test::unhex(fprs_[kind])));
        EXPECT_TRUE(k && k->is_secret() == secret) << kinds[kind].primary;
        return k;
    }

    // The message of `c` over `data`; for a detached signature, the signature.
    static bytes
    write(const Case &c, const bytes &data)
    {
        qel::KeyProvider prov(qel_key_provider_store, publics_);
        qel_ctx_t        ctx;
        ctx.ctx = ctx_;
        ctx.key_provider = &prov;
        ctx.filename = name_of(c.namelen);
        ctx.filemtime = MTIME;
        ctx.ealg = c.ealg;
        ctx.zalg = c.zalg;
        ctx.zlevel = c.zlevel;
        ctx.armor = c.armor;
        ctx.detached = c.sig == Sig::Detached;
        ctx.clearsign = c.sig == Sig::Cleartext;
        for (int r : c.recipients) {
            ctx.recipients.push_back(key(r, false));
        }
        // Each password with its own hash and cipher, so that the packet's cipher differs
        // from the data's.
        pgp_hash_alg_t s2k_hash[] = {PGP_HASH_SHA256, PGP_HASH_SHA512};
        pgp_symm_alg_t s2k_ciph[] = {PGP_SA_AES_256, PGP_SA_AES_128};
        for (size_t i = 0; i < c.passwords.size(); i++) {
            EXPECT_EQ(ctx.add_encryption_password(c.passwords[i], s2k_hash[i % 2], s2k_ciph[i % 2],
                                                  65536),
                      QEL_SUCCESS);
        }
        for (const auto &s : c.signers) {
            ctx.signers.push_back({key(s.kind, true), s.halg, 0, 0});
        }
        qel::MemorySource src(data);
        qel::MemoryDest   out;
        qel_result_t ret = encrypted(c) ? qel_encrypt_sign_src(ctx, src.src(), out.dst()) :
                                          qel_sign_src(ctx, src.src(), out.dst());
        EXPECT_EQ(ret, QEL_SUCCESS);
        dst_flush(&out.dst());
        return out.to_vector();
    }

    // gpg reported a good signature by every signer, made with the signer's hash, and no bad one.
    static void
    check_gpg_sigs(const Case &c, const RunResult &r)
    {
        auto valid = status_lines(r.err, "VALIDSIG");
        EXPECT_EQ(valid.size(), c.signers.size()) << r.err;
        EXPECT_TRUE(status_lines(r.err, "BADSIG").empty()) << r.err;
        EXPECT_TRUE(status_lines(r.err, "ERRSIG").empty()) << r.err;
        for (const auto &s : c.signers) {
            bool found = std::any_of(valid.begin(), valid.end(), [&](const auto &f) {
                return f.size() >= 8 && f[0] == fprs_[s.kind] &&
                       f[7] == std::to_string(static_cast<int>(s.halg));
            });
            EXPECT_TRUE(found) << "no good signature by " << kinds[s.kind].primary
                               << " with hash " << int(s.halg) << ":\n"
                               << r.err;
        }
    }

    static void
    check_gpg(const Case &c, const bytes &data, const std::string &msg, const std::string &datafile)
    {
        if (c.sig == Sig::Detached) {
            auto r = home_->gpg({"--status-fd", "2", "--verify", msg, datafile});
            EXPECT_EQ(r.status, 0) << r.err;
            check_gpg_sigs(c, r);
            return;
        }
        // gpg tries a password on the first password packet only (it does so with messages of
        // sq too): the others are left to sq.
        std::vector<std::string> passes = {c.passwords.empty() ? "" : c.passwords[0]};
        for (const auto &pass : passes) {
            SCOPED_TRACE("gpg, password '" + pass + "'");
            home_->passphrase = pass;
            auto r = home_->gpg({"--status-fd", "2", "--decrypt", "--output", "-", msg});
            home_->passphrase = "";
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same_data(c, r.out, data))
              << "gpg gave " << r.out.size() << " bytes of " << data.size();
            if (encrypted(c)) {
                EXPECT_EQ(status_lines(r.err, "DECRYPTION_OKAY").size(), 1u) << r.err;
                // The modification detection code was there and right.
                EXPECT_TRUE(status_lines(r.err, "DECRYPTION_FAILED").empty()) << r.err;
            }
            check_gpg_sigs(c, r);
        }
        if (c.sig == Sig::Cleartext) {
            return;
        }
        // The literal packet's fields as stored: mode, time and the first 255 bytes of the name.
        if (!c.passwords.empty()) {
            home_->passphrase = c.passwords[0];
        }
        auto list = home_->gpg({"--list-packets", msg});
        home_->passphrase = "";
        EXPECT_EQ(list.status, 0) << list.err;
        std::string want = "mode b (62), created " + std::to_string(MTIME) + ", name=\"" +
                           name_of(std::min<size_t>(c.namelen, 255)) + "\"";
        EXPECT_NE(list.text().find(want), std::string::npos) << list.text();
        if (c.zlevel > 0) {
            std::string comp = "compressed packet: algo=" + std::to_string(c.zalg);
            EXPECT_NE(list.text().find(comp), std::string::npos) << list.text();
        } else {
            EXPECT_EQ(list.text().find("compressed packet"), std::string::npos) << list.text();
        }
    }

    static void
    check_sq(const Case &c, const bytes &data, const std::string &msg, const std::string &datafile,
             const TempDir &dir)
    {
        std::vector<std::string> signers;
        for (const auto &s : c.signers) {
            signers.push_back("--signer-cert");
            signers.push_back(home_->file(fprs_[s.kind] + ".pub"));
        }
        std::string n = std::to_string(c.signers.size());
        std::string out = dir.file("sq.out");
        std::remove(out.c_str());
        if (c.sig == Sig::Detached) {
            std::vector<std::string> argv = {"sq", "verify", "-n", n, "--detached", msg};
            argv.insert(argv.end(), signers.begin(), signers.end());
            argv.push_back(datafile);
            auto r = qel_test::run(argv);
            EXPECT_EQ(r.status, 0) << "sq verify: " << r.err;
            return;
        }
        if (!encrypted(c)) {
            std::vector<std::string> argv = {"sq", "verify", "-n", n, "-o", out};
            argv.insert(argv.end(), signers.begin(), signers.end());
            argv.push_back(msg);
            auto r = qel_test::run(argv);
            EXPECT_EQ(r.status, 0) << "sq verify: " << r.err;
            check_sq_out(c, data, out);
            return;
        }
        for (int rcp : c.recipients) {
            if (!kinds[rcp].sq_decrypts) {
                continue;
            }
            SCOPED_TRACE(std::string("sq, key ") + kinds[rcp].subkey);
            std::vector<std::string> argv = {"sq", "decrypt", "-o", out, "--recipient-key",
                                             home_->file(fprs_[rcp] + ".sec")};
            if (!c.signers.empty()) {
                argv.insert(argv.end(), {"-n", n});
                argv.insert(argv.end(), signers.begin(), signers.end());
            }
            argv.push_back(msg);
            auto r = qel_test::run(argv);
            EXPECT_EQ(r.status, 0) << "sq decrypt: " << r.err;
            check_sq_out(c, data, out);
            std::remove(out.c_str());
        }
        // sq asks for the password on its terminal.
        for (const auto &pass : c.passwords) {
            SCOPED_TRACE("sq, password '" + pass + "'");
            std::vector<std::string> argv = {"sq", "decrypt", "-o", out};
            if (!c.signers.empty()) {
                argv.insert(argv.end(), {"-n", n});
                argv.insert(argv.end(), signers.begin(), signers.end());
            }
            argv.push_back(msg);
            auto r = qel_test::run_at_terminal(argv, pass);
            EXPECT_EQ(r.status, 0) << "sq decrypt: " << r.text() << r.err;
            check_sq_out(c, data, out);
            std::remove(out.c_str());
        }
    }

    static void
    check_sq_out(const Case &c, const bytes &data, const std::string &out)
    {
        bytes got;
        try {
            got = qel_test::read_file(out);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "sq wrote no output: " << e.what();
            return;
        }
        EXPECT_TRUE(same_data(c, got, data))
          << "sq gave " << got.size() << " bytes of " << data.size();
    }

    // One row: the message written, then read by each peer. A failed write ends the row only.
    static void
    run_case(const Case &c)
    {
        TempDir     dir("qel-write-peers");
        uint32_t    seed = static_cast<uint32_t>(1000 + c.size + c.signers.size());
        bytes       data = c.sig == Sig::Cleartext ? text_of(c.size, seed) :
                                                     qel_test::lcg_bytes(c.size, seed);
        std::string datafile = dir.file("data");
        std::string msg = dir.file(c.armor ? "msg.asc" : "msg.pgp");
        qel_test::write_file(datafile, data);
        bytes out = write(c, data);
        ASSERT_FALSE(out.empty());
        qel_test::write_file(msg, out);
        // Armor where asked for, and only there; a cleartext message is text by itself.
        bool armored = out.size() > 5 && std::string(out.begin(), out.begin() + 5) == "-----";
        EXPECT_EQ(armored, c.armor || c.sig == Sig::Cleartext);

        check_gpg(c, data, msg, datafile);
        if (sq_ && sq_reads(c)) {
            check_sq(c, data, msg, datafile, dir);
        }
    }

    static GnupgHome *               home_;
    static qel::SecurityContext *    ctx_;
    static qel::KeyStore *           secrets_;
    static qel::KeyStore *           publics_;
    static std::vector<std::string>  fprs_;
    static bool                      sq_;
};

GnupgHome *              StreamWritePeers::home_ = nullptr;
qel::SecurityContext *   StreamWritePeers::ctx_ = nullptr;
qel::KeyStore *          StreamWritePeers::secrets_ = nullptr;
qel::KeyStore *          StreamWritePeers::publics_ = nullptr;
std::vector<std::string> StreamWritePeers::fprs_;
bool                     StreamWritePeers::sq_ = false;

} // namespace

// The keys are made once for the whole table.
TEST_F(StreamWritePeers, GpgAndSqReadEveryCase)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}
