// Runs the C caller tests/include/c_api_messages.c against GnuPG and OpenPGP.js: what it
// encrypts and signs to keys that gpg made, gpg decrypts and verifies; what gpg and OpenPGP.js
// encrypt and sign, it opens, and every result it reads (recipients, password packets,
// protection, literal data, every field and subpacket of every signature) is held against what
// the peer says it wrote. Failures give the documented codes and leave no output behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/gnupg_listing.h"
#include "support/openpgpjs.h"

using namespace qel_test;

namespace {

std::string
hex_code(qel_result_t code)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", (unsigned) code);
    return buf;
}

std::string
lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string
upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string
hex_of(const bytes &data)
{
    std::string h;
    char        b[3];
    for (uint8_t ch : data) {
        std::snprintf(b, sizeof(b), "%02x", ch);
        h += b;
    }
    return h;
}

bool
exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string>
split(const std::string &s, char sep = ':')
{
    std::vector<std::string> out;
    std::string              cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// What the C program printed: its records by kind, in order.
struct Report {
    int                      status = -1;
    std::string              err;
    std::string              text;
    std::vector<std::string> lines;

    // The records "KIND:...", without the kind.
    std::vector<std::string> all(const std::string &kind) const
    {
        std::vector<std::string> out;
        for (const auto &l : lines) {
            if (l.rfind(kind + ":", 0) == 0) {
                out.push_back(l.substr(kind.size() + 1));
            }
        }
        return out;
    }
    std::string one(const std::string &kind) const
    {
        auto v = all(kind);
        EXPECT_EQ(v.size(), 1u) << kind << " in\n" << text;
        return v.empty() ? "" : v[0];
    }
    std::string result() const { return one("result"); }
    // The printed JSON document (everything before the result line).
    nlohmann::json json() const
    {
        auto pos = text.find("\nresult:");
        return nlohmann::json::parse(text.substr(0, pos == std::string::npos ? 0 : pos + 1));
    }
};

// The subpackets of the first signature packet in a gpg --list-packets listing, as
// "TYPE:HASHED:CRITICAL".
std::vector<std::string>
gpg_subpackets(const std::string &listing)
{
    std::vector<std::string> out;
    std::regex               re(R"(^\s+(critical )?(hashed )?subpkt (\d+) len)");
    std::istringstream       in(listing);
    std::string              line;
    bool                     in_sig = false;
    while (std::getline(in, line)) {
        if (line.rfind(":signature packet:", 0) == 0) {
            if (in_sig) {
                break;
            }
            in_sig = true;
            continue;
        }
        std::smatch m;
        if (in_sig && std::regex_search(line, m, re)) {
            out.push_back(m[3].str() + ":" + (m[2].matched ? "1" : "0") + ":" +
                          (m[1].matched ? "1" : "0"));
        }
    }
    return out;
}

// The status lines of gpg --status-fd 1 of one kind, split into fields after the keyword.
std::vector<std::vector<std::string>>
gpg_status(const std::string &out, const std::string &keyword)
{
    std::vector<std::vector<std::string>> res;
    std::istringstream                    in(out);
    std::string                           line;
    std::string                           prefix = "[GNUPG:] " + keyword;
    while (std::getline(in, line)) {
        if (line == prefix || line.rfind(prefix + " ", 0) == 0) {
            std::vector<std::string> f;
            std::istringstream       w(line.substr(prefix.size()));
            std::string              word;
            while (w >> word) {
                f.push_back(word);
            }
            res.push_back(f);
        }
    }
    return res;
}

struct GpgKey {
    std::string fpr, keyid, sub_fpr, sub_keyid, uid;
};

class FfiAcceptMessages : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    static inline TempDir *  keys = nullptr; // the exported keyrings of alice and bob
    static inline GpgKey     alice, bob, carol;
    static inline bytes      text;

    static GpgKey make_key(const std::string &uid, const std::string &primary, const std::string &sub)
    {
        GpgKey k;
        k.uid = uid;
        k.fpr = home->gen_key(uid, primary, "sign", "never");
        home->gpg_ok({"--quick-add-key", k.fpr, sub, "encr", "never"});
        auto fps = home->fingerprints(k.fpr);
        EXPECT_EQ(fps.size(), 2u) << uid;
        if (fps.size() == 2) {
            k.sub_fpr = fps[1];
            k.sub_keyid = fps[1].substr(24);
        }
        k.keyid = k.fpr.substr(24);
        return k;
    }

    static void SetUpTestSuite()
    {
        home = new GnupgHome();
        keys = new TempDir("qel-accept-keys");
        // Keys made in the home are trusted; the trust database need not be brought up to date.
        write_file(home->file("gpg.conf"), std::string("trust-model always\n"));
        alice = make_key("Alice RSA <alice@example.org>", "rsa2048", "rsa2048");
        bob = make_key("Bob Ed <bob@example.org>", "ed25519", "cv25519");
        // Not given to the C program: a signer and a recipient that it does not know.
        carol = make_key("Carol Ed <carol@example.org>", "ed25519", "cv25519");
        write_file(keys->file("pubring.gpg"), home->gpg_ok({"--export", alice.fpr, bob.fpr}));
        write_file(keys->file("secring.gpg"),
                   home->gpg_ok({"--export-secret-keys", alice.fpr, bob.fpr}));
        std::string t;
        for (int i = 0; t.size() < 70000; i++) {
            t += "Line " + std::to_string(i) + " of the message, with some words to fill it.\n";
        }
        text = to_bytes(t);
    }
    static void TearDownTestSuite()
    {
        delete keys;
        delete home;
        keys = nullptr;
        home = nullptr;
    }

    TempDir work{"qel-accept-msg"};

    std::string file(const std::string &name) const { return work.file(name); }
    std::string put(const std::string &name, const bytes &data) const
    {
        write_file(file(name), data);
        return file(name);
    }

    // Runs the C program with the keyrings of alice and bob and the keys' password.
    static Report qel(std::vector<std::string> args, const std::string &pass = "password",
                      bool keyring = true)
    {
        std::vector<std::string> argv = {QEL_C_API_MESSAGES};
        if (keyring) {
            argv.insert(argv.end(), {"-pub", "GPG", keys->file("pubring.gpg"), "-sec", "GPG",
                                     keys->file("secring.gpg")});
        }
        if (!pass.empty()) {
            argv.insert(argv.end(), {"-pass", pass});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv, {}, {"TZ=UTC"});
        Report    rep;
        rep.status = r.status;
        rep.err = r.err;
        rep.text = r.text();
        std::istringstream in(rep.text);
        std::string        line;
        while (std::getline(in, line)) {
            rep.lines.push_back(line);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(rep.lines.empty() || rep.lines.back() != "done") << rep.text << r.err;
        return rep;
    }

    // gpg's decryption or verification of `path`, with its status lines; the plain data in `out`.
    RunResult gpg_open(const std::string &path, bytes *out = nullptr) const
    {
        std::string o = file("gpg-open.out");
        std::remove(o.c_str());
        RunResult r = home->gpg({"--status-fd", "1", "-o", o, "--decrypt", path});
        if (out) {
            *out = exists(o) ? read_file(o) : bytes();
        }
        return r;
    }
};

// The signature that gpg made, as the C program must read it back. `sig` is the sig record,
// `sigh` the signature handle's record, `subs` the handle's subpacket records.
void
expect_signature(const Report &rep, size_t idx, const GpgKey &signer, const std::string &hash,
                 const std::string &created, const std::string &type, const std::string &alg,
                 const std::vector<std::string> &gpg_subs)
{
    std::string i = std::to_string(idx);
    auto        sigs = rep.all("sig");
    auto        handles = rep.all("sigh");
    ASSERT_GT(sigs.size(), idx) << rep.text;
    ASSERT_GT(handles.size(), idx) << rep.text;
    EXPECT_EQ(sigs[idx], i + ":" + hex_code(QEL_SUCCESS) + ":" + hash + ":" + created + ":0:" + signer.fpr);
    // type, alg, hash, issuer key ID and fingerprint, creation, expiration, validity, no errors
    EXPECT_EQ(handles[idx], i + ":" + type + ":" + alg + ":" + hash + ":" + signer.keyid + ":" + signer.fpr +
                              ":" + created + ":0:" + hex_code(QEL_SUCCESS) + ":");
    std::vector<std::string> subs, kinds;
    for (const auto &s : rep.all("sub")) {
        auto f = split(s);
        if (f[0] != i) {
            continue;
        }
        subs.push_back(s);
        kinds.push_back(f[1] + ":" + f[2] + ":" + f[3]);
    }
    EXPECT_EQ(kinds, gpg_subs) << rep.text;
    // The bodies of the subpackets that name the signer and the time.
    char created_hex[16];
    std::snprintf(created_hex, sizeof(created_hex), "%08lx", std::stoul(created));
    auto has = [&](const std::string &rec) {
        return std::find(subs.begin(), subs.end(), rec) != subs.end();
    };
    EXPECT_TRUE(has(i + ":2:1:0:" + created_hex)) << rep.text;
    EXPECT_TRUE(has(i + ":33:1:0:04" + lower(signer.fpr))) << rep.text;
    EXPECT_TRUE(has(i + ":16:0:0:" + lower(signer.keyid))) << rep.text;
}

// ---------------------------------------------------------------------------------------------
// The C program writes, gpg reads.

struct WriteCase {
    const char *             name;
    std::vector<std::string> to;      // alice, bob
    std::vector<std::string> signers; // alice, bob
    std::vector<std::string> extra;
    std::string              gpg_hash; // hash id that gpg reports for the signatures
    std::string              gpg_cipher; // cipher id that gpg reports
};

TEST_F(FfiAcceptMessages, EncryptsAndSignsWhatGpgDecryptsAndVerifies)
{
    auto key = [](const std::string &n) -> const GpgKey & { return n == "alice" ? alice : bob; };
    const std::vector<WriteCase> cases = {
      {"rsa-to-ed25519-signer", {"alice"}, {"bob"}, {}, "8", "9"},
      {"cv25519-rsa-signer-armored",
       {"bob"},
       {"alice"},
       {"-armor", "-cipher", "AES128", "-sighash", "SHA512", "-zalg", "ZLIB", "6"},
       "10",
       "7"},
      {"both-recipients-both-signers",
       {"alice", "bob"},
       {"alice", "bob"},
       {"-hash", "SHA384", "-cipher", "CAMELLIA256", "-name", "named.txt", "-mtime", "1700000000"},
       "9",
       "13"},
    };
    std::string in = put("plain.txt", text);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string              out = file(std::string(c.name) + ".pgp");
        std::vector<std::string> args = {"-in", in, "-out", out};
        for (const auto &t : c.to) {
            args.insert(args.end(), {"-to", key(t).fpr});
        }
        for (const auto &s : c.signers) {
            args.insert(args.end(), {"-signer", key(s).fpr});
        }
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back("encrypt");
        Report rep = qel(args);
        ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
        bytes     plain;
        RunResult r = gpg_open(out, &plain);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(plain, text);
        std::string st = r.text();
        EXPECT_EQ(gpg_status(st, "DECRYPTION_OKAY").size(), 1u) << st;
        auto enc_to = gpg_status(st, "ENC_TO");
        ASSERT_EQ(enc_to.size(), c.to.size()) << st;
        for (size_t i = 0; i < c.to.size(); i++) {
            // In the order added; each to the key's encryption subkey.
            EXPECT_EQ(enc_to[i][0], key(c.to[i]).sub_keyid) << st;
        }
        auto dec = gpg_status(st, "DECRYPTION_INFO");
        ASSERT_EQ(dec.size(), 1u) << st;
        EXPECT_EQ(dec[0][1], c.gpg_cipher) << st;
        auto valid = gpg_status(st, "VALIDSIG");
        ASSERT_EQ(valid.size(), c.signers.size()) << st;
        for (size_t i = 0; i < c.signers.size(); i++) {
            // The first signer's own hash applies to it alone.
            std::string hash = (i == 0 || c.gpg_hash == "9") ? c.gpg_hash : "8";
            EXPECT_EQ(valid[i][0], key(c.signers[i]).fpr) << st;
            EXPECT_EQ(valid[i][7], hash) << st;
            EXPECT_EQ(valid[i][8], "00") << st;
        }
        auto plaintext = gpg_status(st, "PLAINTEXT");
        ASSERT_EQ(plaintext.size(), 1u) << st;
        if (std::find(c.extra.begin(), c.extra.end(), "named.txt") != c.extra.end()) {
            EXPECT_EQ(plaintext[0][1], "1700000000");
            EXPECT_EQ(plaintext[0][2], "named.txt");
        }
        if (std::find(c.extra.begin(), c.extra.end(), "-armor") != c.extra.end()) {
            EXPECT_EQ(to_string(read_file(out)).rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
        }
    }
}

TEST_F(FfiAcceptMessages, KeysOfTheGnupgHomeInPlace)
{
    // The keybox and the protected key directory of the home itself, not an export.
    std::string in = put("plain.txt", text), out = file("home.pgp");
    Report rep = qel({"-home", home->path(), "-in", in, "-out", out, "-to", carol.fpr, "-signer",
                      carol.fpr, "encrypt"},
                     "password", false);
    ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
    // The key directory's key was unlocked through the password callback.
    EXPECT_EQ(rep.all("password"), std::vector<std::string>{"sign:" + carol.keyid}) << rep.text;
    bytes     plain;
    RunResult r = gpg_open(out, &plain);
    EXPECT_EQ(plain, text);
    EXPECT_EQ(gpg_status(r.text(), "VALIDSIG").size(), 1u) << r.text();

    // And back: gpg's message to carol opened with the home's keys.
    std::string msg = file("to-carol.pgp");
    home->gpg_ok({"-e", "-r", carol.fpr, "-s", "-u", alice.fpr, "-o", msg, in});
    rep = qel({"-home", home->path(), "-in", msg, "-out", file("carol.out"), "verify"}, "password",
              false);
    EXPECT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
    EXPECT_EQ(read_file(file("carol.out")), text);
    EXPECT_EQ(rep.one("used-recipient"), carol.sub_keyid + ":ECDH");
    ASSERT_EQ(rep.all("sig").size(), 1u);
    EXPECT_EQ(split(rep.all("sig")[0])[1], hex_code(QEL_SUCCESS));
}

TEST_F(FfiAcceptMessages, SignsWhatGpgVerifies)
{
    std::string in = put("plain.txt", text);
    struct Case {
        const char *mode;
        const char *signer_name;
        const char *hash;
        std::string gpg_hash, gpg_class;
    };
    const std::vector<Case> cases = {{"attached", "alice", "SHA256", "8", "00"},
                                     {"cleartext", "bob", "SHA512", "10", "01"},
                                     {"detached", "alice", "SHA384", "9", "00"},
                                     {"detached", "bob", "SHA224", "11", "00"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.signer_name);
        const GpgKey &signer = std::string(c.signer_name) == "alice" ? alice : bob;
        std::string   out = file(std::string(c.mode) + c.signer_name + ".sig");
        Report rep = qel({"-in", in, "-out", out, "-signer", signer.fpr, "-hash", c.hash, "-armor",
                          "-mode", c.mode, "sign"});
        ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
        std::string armored = to_string(read_file(out));
        RunResult   r;
        if (std::string(c.mode) == "detached") {
            EXPECT_EQ(armored.rfind("-----BEGIN PGP SIGNATURE-----", 0), 0u) << armored;
            r = home->gpg({"--status-fd", "1", "--verify", out, in});
        } else {
            bytes plain;
            r = gpg_open(out, &plain);
            if (std::string(c.mode) == "cleartext") {
                // gpg puts out the text's last line ending as it likes it (CR LF after an empty
                // last line); the signature covers the text without trailing line ends.
                auto trim = [](std::string s) {
                    return s.erase(s.find_last_not_of("\r\n") + 1);
                };
                EXPECT_EQ(trim(to_string(plain)), trim(to_string(text)));
            } else {
                EXPECT_EQ(plain, text);
            }
        }
        EXPECT_EQ(r.status, 0) << r.err;
        auto valid = gpg_status(r.text(), "VALIDSIG");
        ASSERT_EQ(valid.size(), 1u) << r.text();
        EXPECT_EQ(valid[0][0], signer.fpr);
        EXPECT_EQ(valid[0][7], c.gpg_hash);
        EXPECT_EQ(valid[0][8], c.gpg_class);
    }
}

// ---------------------------------------------------------------------------------------------
// gpg writes, the C program reads.

TEST_F(FfiAcceptMessages, ReadsEverythingOfGpgsEncryptedAndSignedMessages)
{
    std::string in = put("plain.txt", text);
    struct Case {
        const char *             name;
        const GpgKey *           to;
        const GpgKey *           signer;
        std::vector<std::string> extra;
        std::string              hash, cipher, type, alg, format;
    };
    const std::vector<Case> cases = {
      {"to-rsa-by-ed25519",
       &alice,
       &bob,
       {"--cipher-algo", "AES192", "--digest-algo", "SHA384"},
       "SHA384",
       "AES192",
       "binary",
       "EDDSA",
       "b"},
      {"to-cv25519-by-rsa-text",
       &bob,
       &alice,
       {"--textmode", "--digest-algo", "SHA512", "--cipher-algo", "TWOFISH"},
       "SHA512",
       "TWOFISH",
       "text",
       "RSA",
       "t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string              msg = file(std::string(c.name) + ".pgp");
        std::vector<std::string> args = {"--status-fd", "1", "--set-filename", "data.txt"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"-e", "-r", c.to->fpr, "-s", "-u", c.signer->fpr, "-o", msg, in});
        auto created = gpg_status(to_string(home->gpg_ok(args)), "SIG_CREATED");
        ASSERT_EQ(created.size(), 1u);
        std::string listing = to_string(home->gpg_ok({"--list-packets", msg}));
        std::smatch lit;
        ASSERT_TRUE(std::regex_search(listing, lit, std::regex(R"re(mode (\w) \(\w+\), created (\d+), name="([^"]*)")re")))
          << listing;
        // In text mode gpg stores the lines with CR LF (and gives them back with LF); the
        // literal data is put out as stored.
        bytes expected;
        for (uint8_t ch : text) {
            if (ch == '\n' && c.format == "t") {
                expected.push_back('\r');
            }
            expected.push_back(ch);
        }

        Report rep = qel({"-in", msg, "-out", file("out"), "verify"});
        EXPECT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
        EXPECT_EQ(read_file(file("out")), expected);
        EXPECT_EQ(lit[1].str(), c.format);
        EXPECT_EQ(rep.one("file"), lit[3].str() + ":" + lit[2].str() + ":" + c.format);
        EXPECT_EQ(rep.one("protection"), "cfb-mdc:" + c.cipher + ":1");
        std::string alg = c.to == &alice ? "RSA" : "ECDH";
        EXPECT_EQ(rep.all("recipient"), std::vector<std::string>{c.to->sub_keyid + ":" + alg});
        EXPECT_EQ(rep.one("used-recipient"), c.to->sub_keyid + ":" + alg);
        EXPECT_TRUE(rep.all("symenc").empty());
        EXPECT_EQ(rep.one("used-symenc"), "none");
        ASSERT_EQ(rep.all("sig").size(), 1u) << rep.text;
        // SIG_CREATED: type, public-key algorithm, hash, class, time, fingerprint.
        EXPECT_EQ(created[0][5], c.signer->fpr);
        auto gpg_subs = gpg_subpackets(listing);
        if (c.format == "t") {
            // gpg lists nothing after literal data in text mode: take the subpackets of a
            // detached signature that gpg makes the same way.
            EXPECT_TRUE(gpg_subs.empty());
            std::vector<std::string> dargs = c.extra;
            dargs.insert(dargs.end(), {"-u", c.signer->fpr, "--detach-sign", "-o", "-", in});
            gpg_subs = gpg_subpackets(to_string(home->gpg_ok({"--list-packets"}, home->gpg_ok(dargs))));
        }
        expect_signature(rep, 0, *c.signer, c.hash, created[0][4], c.type, c.alg, gpg_subs);
    }
}

TEST_F(FfiAcceptMessages, SignatureResultsOfGpgsSignedMessages)
{
    std::string in = put("plain.txt", text);
    // A signed message of two signers, one of them unknown to the C program.
    std::string two = file("two.pgp");
    home->gpg_ok({"-s", "-u", alice.fpr, "-u", carol.fpr, "-o", two, in});
    // Signed in the future with a validity of one day: only the time is wrong.
    std::string future = file("future.pgp");
    home->gpg_ok({"--faked-system-time", std::to_string(std::time(nullptr) + 3 * 86400) + "!",
                  "--default-sig-expire", "1d", "-s", "-u", bob.fpr, "-o", future, in});
    // The literal data changed after signing (uncompressed, so that the text is in the clear).
    std::string tampered = file("tampered.pgp");
    {
        bytes m = home->gpg_ok({"-z", "0", "-s", "-u", bob.fpr, "-o", "-", in});
        std::string s = to_string(m);
        auto        pos = s.find("Line 100 ");
        ASSERT_NE(pos, std::string::npos);
        m[pos] = 'X';
        write_file(tampered, m);
    }
    struct Case {
        const char *             name;
        std::string              msg;
        std::vector<std::string> extra;
        std::string              result;
        std::vector<std::string> statuses;
        bool                     output_kept;
    };
    const std::vector<Case> cases = {
      {"one-unknown-signer", two, {}, hex_code(QEL_SUCCESS),
       {hex_code(QEL_SUCCESS), hex_code(QEL_ERROR_KEY_NOT_FOUND)}, true},
      {"all-must-be-valid", two, {"-flags", "2"}, hex_code(QEL_ERROR_INVALID_SIGNATURE),
       {hex_code(QEL_SUCCESS), hex_code(QEL_ERROR_KEY_NOT_FOUND)}, false},
      {"from-the-future", future, {}, hex_code(QEL_ERROR_INVALID_SIGNATURE),
       {hex_code(QEL_ERROR_EXPIRED_SIGNATURE)}, false},
      {"tampered", tampered, {}, hex_code(QEL_ERROR_INVALID_SIGNATURE),
       {hex_code(QEL_ERROR_INVALID_SIGNATURE)}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = file(std::string(c.name) + ".out");
        std::vector<std::string> args = {"-in", c.msg, "-out", out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back("verify");
        Report rep = qel(args);
        EXPECT_EQ(rep.result(), c.result) << rep.text << rep.err;
        std::vector<std::string> statuses;
        for (const auto &sig : rep.all("sig")) {
            statuses.push_back(split(sig)[1]);
        }
        EXPECT_EQ(statuses, c.statuses) << rep.text;
        EXPECT_EQ(exists(out), c.output_kept);
        EXPECT_EQ(rep.one("protection"), "none:none:0");
        EXPECT_EQ(rep.one("used-recipient"), "none");
    }
    // The unknown signer's signature, as far as it can be read without its key.
    Report rep = qel({"-in", two, "-out", file("two.out"), "verify"});
    auto   sigs = rep.all("sig");
    ASSERT_EQ(sigs.size(), 2u) << rep.text;
    auto f = split(sigs[1]);
    EXPECT_EQ(f.back(), "none");
    auto h = split(rep.all("sigh")[1]);
    // index, type, alg, hash, key ID, fingerprint, creation, expiration, validity, errors
    ASSERT_EQ(h.size(), 10u) << rep.text;
    EXPECT_EQ(h[4], carol.keyid);
    EXPECT_EQ(h[5], carol.fpr);
    EXPECT_EQ(h[8], hex_code(QEL_ERROR_KEY_NOT_FOUND));
    EXPECT_EQ(h[9], hex_code(QEL_ERROR_SIG_NO_SIGNER_KEY));
    // The future signature: created three days ahead, valid for a day.
    rep = qel({"-in", future, "-out", file("future.out"), "verify"});
    h = split(rep.one("sigh"));
    ASSERT_EQ(h.size(), 10u) << rep.text;
    EXPECT_EQ(h[7], "86400");
    EXPECT_EQ(h[8], hex_code(QEL_ERROR_EXPIRED_SIGNATURE));
    EXPECT_EQ(h[9], hex_code(QEL_ERROR_SIG_FROM_FUTURE));
}

TEST_F(FfiAcceptMessages, DetachedSignaturesOfGpg)
{
    std::string in = put("plain.txt", text);
    std::string sig = file("plain.sig");
    auto created = gpg_status(to_string(home->gpg_ok({"--status-fd", "1", "--digest-algo", "SHA224",
                                                      "--detach-sign", "-u", alice.fpr, "-o", sig, in})),
                              "SIG_CREATED");
    ASSERT_EQ(created.size(), 1u);
    std::string listing = to_string(home->gpg_ok({"--list-packets", sig}));
    // SIG_CREATED: type, public-key algorithm, hash, class, time, fingerprint.
    EXPECT_EQ(created[0][2], "11");
    Report rep = qel({"-in", sig, "-data", in, "verify"});
    EXPECT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
    expect_signature(rep, 0, alice, "SHA224", created[0][4], "binary", "RSA", gpg_subpackets(listing));

    bytes changed = text;
    changed[10] ^= 1;
    rep = qel({"-in", sig, "-data", put("changed.txt", changed), "verify"});
    EXPECT_EQ(rep.result(), hex_code(QEL_ERROR_INVALID_SIGNATURE)) << rep.text << rep.err;
    ASSERT_EQ(rep.all("sig").size(), 1u);
    EXPECT_EQ(split(rep.all("sig")[0])[1], hex_code(QEL_ERROR_INVALID_SIGNATURE));
}

// Failures of gpg's encrypted messages: each gives its code, asks for the passwords it should
// and leaves neither the output file nor bytes in a memory output.
TEST_F(FfiAcceptMessages, FailuresOfGpgsEncryptedMessages)
{
    std::string in = put("plain.txt", text);
    std::string to_alice = file("to-alice.pgp"), to_carol = file("to-carol.pgp"),
                tampered = file("tampered.pgp"), hidden = file("hidden.pgp");
    home->gpg_ok({"-e", "-r", alice.fpr, "-o", to_alice, in});
    home->gpg_ok({"--always-trust", "-e", "-r", carol.fpr, "-o", to_carol, in});
    home->gpg_ok({"--throw-keyids", "-e", "-r", bob.fpr, "-o", hidden, in});
    {
        bytes m = home->gpg_ok({"-z", "0", "-e", "-r", bob.fpr, "-o", "-", in});
        m[m.size() / 2] ^= 0x20;
        write_file(tampered, m);
    }
    struct Case {
        const char *             name;
        std::string              msg, pass;
        std::vector<std::string> extra;
        std::string              result;
        std::vector<std::string> passwords;
        std::vector<std::string> recipients;
        std::string              used;
    };
    const std::vector<Case> cases = {
      {"wrong-key-password", to_alice, "not it", {}, hex_code(QEL_ERROR_BAD_PASSWORD),
       {"decrypt:" + alice.sub_keyid}, {alice.sub_keyid + ":RSA"}, "none"},
      {"missing-key", to_carol, "password", {}, hex_code(QEL_ERROR_NO_SUITABLE_KEY), {},
       {carol.sub_keyid + ":ECDH"}, "none"},
      {"tampered", tampered, "password", {}, hex_code(QEL_ERROR_DECRYPTION_FAILED),
       {"decrypt:" + bob.sub_keyid}, {bob.sub_keyid + ":ECDH"}, bob.sub_keyid + ":ECDH"},
      {"hidden-recipient", hidden, "password", {}, hex_code(QEL_ERROR_NO_SUITABLE_KEY), {},
       {"0000000000000000:ECDH"}, "none"},
    };
    for (const auto &c : cases) {
        for (const char *kind : {"-out", "-memout"}) {
            SCOPED_TRACE(std::string(c.name) + " " + kind);
            std::string              out = file(std::string(c.name) + kind);
            std::vector<std::string> args = {"-in", c.msg, kind, out};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            args.push_back("verify");
            Report rep = qel(args, c.pass);
            EXPECT_EQ(rep.result(), c.result) << rep.text << rep.err;
            EXPECT_EQ(rep.all("password"), c.passwords) << rep.text;
            EXPECT_EQ(rep.all("recipient"), c.recipients) << rep.text;
            EXPECT_EQ(rep.one("used-recipient"), c.used) << rep.text;
            EXPECT_FALSE(exists(out));
            if (std::string(kind) == "-memout") {
                EXPECT_EQ(rep.one("memory"), "0") << rep.text;
            }
            // qel_decrypt gives the same code.
            rep = qel({"-in", c.msg, "-out", out, "decrypt"}, c.pass);
            EXPECT_EQ(rep.result(), c.result) << rep.text << rep.err;
            EXPECT_FALSE(exists(out));
        }
    }
}

TEST_F(FfiAcceptMessages, HiddenRecipientWithTheFlag)
{
    std::string in = put("plain.txt", text);
    std::string hidden = file("hidden.pgp");
    home->gpg_ok({"--throw-keyids", "-e", "-r", bob.fpr, "-o", hidden, in});
    // Every secret key is offered in turn; the used recipient then names bob's subkey.
    Report rep = qel({"-in", hidden, "-out", file("out"), "-flags", "4", "verify"});
    EXPECT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
    EXPECT_EQ(read_file(file("out")), text);
    EXPECT_EQ(rep.all("recipient"), std::vector<std::string>{"0000000000000000:ECDH"});
    EXPECT_EQ(rep.one("used-recipient"), bob.sub_keyid + ":ECDH");
    EXPECT_EQ(rep.one("protection"), "cfb-mdc:AES256:1");
}

TEST_F(FfiAcceptMessages, QelDecryptSkipsSignatureErrors)
{
    // Encrypted to alice and signed by carol, whom the C program does not know.
    std::string in = put("plain.txt", text), msg = file("signed-by-carol.pgp");
    home->gpg_ok({"-e", "-r", alice.fpr, "-s", "-u", carol.fpr, "-o", msg, in});
    Report rep = qel({"-in", msg, "-out", file("verify.out"), "verify"});
    EXPECT_EQ(rep.result(), hex_code(QEL_ERROR_INVALID_SIGNATURE)) << rep.text;
    EXPECT_FALSE(exists(file("verify.out")));
    rep = qel({"-in", msg, "-out", file("decrypt.out"), "decrypt"});
    EXPECT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text;
    EXPECT_EQ(read_file(file("decrypt.out")), text);
    // The same through the operation with flag 1.
    rep = qel({"-in", msg, "-out", file("flag1.out"), "-flags", "1", "verify"});
    EXPECT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text;
    EXPECT_EQ(split(rep.one("sig"))[1], hex_code(QEL_ERROR_KEY_NOT_FOUND));
}

// Password-encrypted messages of gpg: the S2K as gpg wrote it, wrong passwords and data without
// integrity protection.
TEST_F(FfiAcceptMessages, GpgsPasswordMessages)
{
    std::string in = put("plain.txt", text);
    struct Case {
        const char *             name;
        std::vector<std::string> gpg;
        std::string              symenc, protection;
        qel_result_t             result;
    };
    const std::vector<Case> cases = {
      {"iterated",
       {"--s2k-digest-algo", "SHA512", "--s2k-count", "1015808", "--cipher-algo", "AES256"},
       "AES256:None:SHA512:Iterated and salted:1015808",
       "cfb-mdc:AES256:1",
       QEL_SUCCESS},
      {"salted",
       {"--s2k-mode", "1", "--s2k-digest-algo", "SHA256", "--cipher-algo", "CAMELLIA128"},
       "CAMELLIA128:None:SHA256:Salted:1",
       "cfb-mdc:CAMELLIA128:1",
       QEL_SUCCESS},
      // Tag 9 data: without modification detection the data is refused and not kept.
      {"no-integrity", {"--rfc2440", "--cipher-algo", "AES"}, "AES128:None:SHA1:Iterated and salted:",
       "cfb:AES128:0", QEL_ERROR_DECRYPTION_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string msg = file(std::string(c.name) + ".pgp");
        std::vector<std::string> args = c.gpg;
        args.insert(args.end(), {"--passphrase", "message pass", "-c", "-o", msg, in});
        // The home's key password would win over the later one; pass it alone.
        std::vector<std::string> argv = {"gpg", "--homedir", home->path(), "--batch", "--yes",
                                         "--pinentry-mode", "loopback"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult made = run(argv, {}, {"TZ=UTC", "LC_ALL=C"});
        ASSERT_EQ(made.status, 0) << made.err;

        std::string out = file(std::string(c.name) + ".out");
        Report      rep = qel({"-in", msg, "-out", out, "verify"}, "message pass");
        EXPECT_EQ(rep.result(), hex_code(c.result)) << rep.text << rep.err;
        if (c.result == QEL_SUCCESS) {
            EXPECT_EQ(read_file(out), text);
        } else {
            EXPECT_FALSE(exists(out));
        }
        EXPECT_EQ(rep.all("password"), std::vector<std::string>{"decrypt (symmetric):-"});
        ASSERT_EQ(rep.all("symenc").size(), 1u) << rep.text;
        if (c.symenc.back() == ':') {
            // gpg picks the count itself here.
            EXPECT_EQ(rep.all("symenc")[0].rfind(c.symenc, 0), 0u) << rep.text;
        } else {
            EXPECT_EQ(rep.all("symenc")[0], c.symenc);
        }
        EXPECT_EQ(rep.one("used-symenc"), rep.all("symenc")[0]);
        EXPECT_EQ(rep.one("protection"), c.protection);
        EXPECT_TRUE(rep.all("recipient").empty());
        EXPECT_EQ(rep.one("used-recipient"), "none");

        // A wrong password is asked for three times, then refused.
        rep = qel({"-in", msg, "-out", file("wrong"), "verify"}, "wrong pass");
        EXPECT_EQ(rep.result(), hex_code(QEL_ERROR_BAD_PASSWORD)) << rep.text;
        EXPECT_EQ(rep.all("password").size(), 3u) << rep.text;
        EXPECT_FALSE(exists(file("wrong")));
    }
}

// ---------------------------------------------------------------------------------------------
// OpenPGP.js: version 5 password packets with AEAD data, both ways.

TEST_F(FfiAcceptMessages, AeadPasswordMessagesWithOpenpgpjs)
{
    ASSERT_EQ(openpgpjs_missing(), "");
    std::string in = put("plain.txt", text);
    struct Case {
        const char *aead;
        const char *cipher;
        std::string qel_cipher, qel_aead, mode;
    };
    const std::vector<Case> cases = {{"eax", "aes128", "AES128", "EAX", "aead-eax"},
                                     {"ocb", "aes256", "AES256", "OCB", "aead-ocb"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.aead);
        // OpenPGP.js writes, the C program reads.
        std::string msg = file(std::string(c.aead) + ".js.pgp");
        std::string session = std::string(c.cipher) == "aes128" ? std::string(32, 'a')
                                                                : std::string(64, 'b');
        ASSERT_TRUE(openpgpjs_ok("encrypt-password.mjs", {in, "js pass", session, c.cipher, c.aead, msg}));
        Report rep = qel({"-in", msg, "-out", file("out"), "verify"}, "js pass");
        EXPECT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
        EXPECT_EQ(read_file(file("out")), text);
        EXPECT_EQ(rep.one("protection"), c.mode + ":" + c.qel_cipher + ":1");
        ASSERT_EQ(rep.all("symenc").size(), 1u) << rep.text;
        auto f = split(rep.all("symenc")[0]);
        EXPECT_EQ(f[0], c.qel_cipher);
        EXPECT_EQ(f[1], c.qel_aead);
        EXPECT_EQ(f[3], "Iterated and salted");
        EXPECT_EQ(rep.one("used-symenc"), rep.all("symenc")[0]);

        // A wrong password for a version 5 packet fails its tag: a bad password, asked for
        // again as for a version 4 packet.
        rep = qel({"-in", msg, "-memout", file("wrong"), "verify"}, "wrong pass");
        EXPECT_EQ(rep.result(), hex_code(QEL_ERROR_BAD_PASSWORD)) << rep.text;
        EXPECT_EQ(rep.all("password").size(), 3u) << rep.text;
        EXPECT_EQ(rep.one("memory"), "0");

        // The C program writes, OpenPGP.js reads.
        std::string mine = file(std::string(c.aead) + ".qel.pgp");
        rep = qel({"-in", in, "-out", mine, "-symm", "qel pass", "-cipher", c.qel_cipher, "-aead",
                   c.qel_aead, "-aeadbits", "10", "encrypt"},
                  "");
        ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
        // Both messages: a version 5 password packet and AEAD data of the mode asked for.
        for (const std::string &m : {msg, mine}) {
            Report dump = qel({"-in", m, "dumpjson"});
            ASSERT_EQ(dump.result(), hex_code(QEL_SUCCESS)) << dump.text;
            auto j = dump.json();
            ASSERT_EQ(j.size(), 2u) << j.dump();
            EXPECT_EQ(j[0]["header"]["tag"], 3);
            EXPECT_EQ(j[0]["version"], 5);
            EXPECT_EQ(j[1]["header"]["tag"], 20);
            EXPECT_EQ(j[1]["aead algorithm"], c.qel_aead == "EAX" ? 1 : 2);
        }
        // A changed byte in the second and last chunk of 64 KiB: nothing of the data comes out,
        // the first chunk neither.
        bytes m = read_file(mine);
        m[m.size() - 30] ^= 1;
        std::string bad = put(std::string(c.aead) + ".bad.pgp", m);
        for (const char *kind : {"-out", "-memout"}) {
            std::string out = file(std::string("bad") + kind);
            rep = qel({"-in", bad, kind, out, "verify"}, "qel pass");
            EXPECT_EQ(rep.result(), hex_code(QEL_ERROR_DECRYPTION_FAILED)) << rep.text;
            EXPECT_FALSE(exists(out)) << kind;
            if (std::string(kind) == "-memout") {
                EXPECT_EQ(rep.one("memory"), "0");
            }
        }

        nlohmann::json reply = openpgpjs_reply("decrypt-password.mjs", {mine, "qel pass"});
        ASSERT_TRUE(reply.is_object()) << reply;
        EXPECT_EQ(reply["data"], hex_of(text));
        // The session key is one of the data's cipher (the password packet's own cipher is
        // the one OpenPGP.js names).
        ASSERT_EQ(reply["sessionKeys"].size(), 1u) << reply;
        EXPECT_EQ(reply["sessionKeys"][0]["data"].get<std::string>().size(),
                  c.qel_cipher == "AES128" ? 32u : 64u);
    }
}

// ---------------------------------------------------------------------------------------------
// Key JSON and packet dumps of gpg's keys and messages.

// The usage names of a key in the order of the key JSON, from the key's own capability letters
// in gpg's colon listing (the lower-case ones).
nlohmann::json
usage_of(const std::string &caps)
{
    nlohmann::json out = nlohmann::json::array();
    for (auto [letter, name] : std::vector<std::pair<char, const char *>>{
           {'s', "sign"}, {'c', "certify"}, {'e', "encrypt"}, {'a', "authenticate"}}) {
        if (caps.find(letter) != std::string::npos) {
            out.push_back(name);
        }
    }
    return out;
}

TEST_F(FfiAcceptMessages, KeyJsonAndDumpsAgreeWithGpg)
{
    for (const GpgKey *k : {&alice, &bob}) {
        SCOPED_TRACE(k->uid);
        std::vector<std::vector<std::string>> recs;
        std::istringstream lst(to_string(home->gpg_ok({"--with-colons", "--with-keygrip", "-k", k->fpr})));
        std::string        line;
        while (std::getline(lst, line)) {
            recs.push_back(colon_fields(line));
        }
        // pub, fpr, grp, uid, sub, fpr, grp in gpg's order
        std::vector<std::string> pub, sub, grips;
        for (const auto &f : recs) {
            if (f[0] == "pub") {
                pub = f;
            } else if (f[0] == "sub") {
                sub = f;
            } else if (f[0] == "grp") {
                grips.push_back(f[9]);
            }
        }
        ASSERT_EQ(grips.size(), 2u);
        Report rep = qel({"-key", k->fpr, "keyjson"});
        ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
        auto j = rep.json();
        EXPECT_EQ(j["fingerprint"], k->fpr);
        EXPECT_EQ(j["keyid"], pub[4]);
        EXPECT_EQ(j["grip"], grips[0]);
        EXPECT_EQ(j["length"], std::stoi(pub[2]));
        EXPECT_EQ(j["creation time"], std::stoll(pub[5]));
        EXPECT_EQ(j["expiration"], 0);
        EXPECT_EQ(j["revoked"], false);
        EXPECT_EQ(j["usage"], usage_of(pub[11]));
        EXPECT_EQ(j["subkey grips"], nlohmann::json::array({grips[1]}));
        EXPECT_EQ(j["userids"], nlohmann::json::array({k->uid}));
        EXPECT_EQ(j["secret key"]["present"], true);
        EXPECT_EQ(j["type"], k == &alice ? "RSA" : "EDDSA");

        rep = qel({"-key", k->sub_fpr, "keyjson"});
        ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
        j = rep.json();
        EXPECT_EQ(j["keyid"], sub[4]);
        EXPECT_EQ(j["grip"], grips[1]);
        EXPECT_EQ(j["primary key grip"], grips[0]);
        EXPECT_EQ(j["creation time"], std::stoll(sub[5]));
        EXPECT_EQ(j["usage"], usage_of(sub[11]));
        if (k == &bob) {
            EXPECT_EQ(j["type"], "ECDH");
            EXPECT_EQ(j["curve"], "Curve25519");
        } else {
            EXPECT_EQ(j["length"], std::stoi(sub[2]));
        }
    }

    // A message of gpg: recipients, one-pass signature and literal data as gpg lists them.
    std::string in = put("plain.txt", text), msg = file("msg.pgp"), signed_msg = file("signed.pgp");
    home->gpg_ok({"-e", "-r", alice.fpr, "-r", bob.fpr, "-o", msg, in});
    home->gpg_ok({"-z", "0", "--set-filename", "name.txt", "-s", "-u", bob.fpr, "-o", signed_msg, in});
    Report rep = qel({"-in", msg, "dumpjson"});
    ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
    auto j = rep.json();
    std::string listing = to_string(home->gpg_ok({"--list-packets", msg}));
    std::vector<std::string> gpg_pkesks, qel_pkesks;
    std::regex               pk(R"(:pubkey enc packet: version (\d+), algo (\d+), keyid ([0-9A-F]{16}))");
    for (std::sregex_iterator it(listing.begin(), listing.end(), pk), end; it != end; ++it) {
        gpg_pkesks.push_back((*it)[1].str() + ":" + (*it)[2].str() + ":" + (*it)[3].str());
    }
    for (const auto &p : j) {
        if (p["header"]["tag"] == 1) {
            qel_pkesks.push_back(std::to_string(p["version"].get<int>()) + ":" +
                                 std::to_string(p["algorithm"].get<int>()) + ":" +
                                 upper(p["keyid"].get<std::string>()));
        }
    }
    EXPECT_EQ(qel_pkesks, gpg_pkesks) << listing;
    ASSERT_EQ(qel_pkesks.size(), 2u);
    EXPECT_EQ(j.back()["header"]["tag"], 18);

    rep = qel({"-in", signed_msg, "dumpjson"});
    ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
    j = rep.json();
    listing = to_string(home->gpg_ok({"--list-packets", signed_msg}));
    ASSERT_EQ(j.size(), 3u) << j.dump();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listing, m,
                                  std::regex(R"(:onepass_sig packet: keyid ([0-9A-F]{16})\n\s+version (\d+), sigclass 0x(\d\d), digest (\d+), pubkey (\d+))")))
      << listing;
    EXPECT_EQ(j[0]["header"]["tag"], 4);
    EXPECT_EQ(upper(j[0]["signer"].get<std::string>()), m[1].str());
    EXPECT_EQ(j[0]["version"], std::stoi(m[2].str()));
    EXPECT_EQ(j[0]["hash algorithm"], std::stoi(m[4].str()));
    EXPECT_EQ(j[0]["public key algorithm"], std::stoi(m[5].str()));
    ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"re(mode (\w) \(\w+\), created (\d+), name="([^"]*)")re")));
    EXPECT_EQ(j[1]["header"]["tag"], 11);
    EXPECT_EQ(j[1]["format"], m[1].str());
    EXPECT_EQ(j[1]["timestamp"], std::stoll(m[2].str()));
    EXPECT_EQ(j[1]["filename"], m[3].str());
    EXPECT_EQ(j[1]["datalen"], text.size());
    EXPECT_EQ(j[2]["header"]["tag"], 2);
    std::vector<std::string> subs;
    for (const auto &s : j[2]["subpackets"]) {
        subs.push_back(std::to_string(s["type"].get<int>() & 0x7f) + ":" + (s["hashed"].get<bool>() ? "1" : "0") +
                       ":" + (s["critical"].get<bool>() ? "1" : "0"));
    }
    EXPECT_EQ(subs, gpg_subpackets(listing));

    // The text dump into a file output is kept.
    rep = qel({"-in", signed_msg, "-out", file("dump.txt"), "dumptext"});
    ASSERT_EQ(rep.result(), hex_code(QEL_SUCCESS)) << rep.text << rep.err;
    std::string dump = to_string(read_file(file("dump.txt")));
    EXPECT_NE(dump.find("name.txt"), std::string::npos) << dump;
}

} // namespace
