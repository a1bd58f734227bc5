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
upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

bool
exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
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
