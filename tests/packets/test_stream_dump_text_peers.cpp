// The text dump next to what GnuPG (`gpg --list-packets`) and Sequoia (`sq packet dump`) show
// for the same packets: keys of every kind gpg makes, public and protected secret, our own
// keys (ML-KEM-768 + X25519 subkey included), signatures with notations, one-pass signatures
// and session-key packets. The values are compared: versions, algorithms, times, key IDs,
// fingerprints, integer sizes and bytes, S2K fields, subpacket types and lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/sec_profile.h"
#include "packets/test_stream_dump_text_util.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/test_util.h"

using namespace dump_text_test;
using qel_test::GnupgHome;

namespace {

std::string
trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) {
        return "";
    }
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b + 1 - a);
}

std::string
lower(std::string s)
{
    for (auto &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string
strip_spaces(const std::string &s)
{
    std::string res;
    for (char c : s) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            res += c;
        }
    }
    return res;
}

std::vector<std::string>
lines_of(const std::string &text)
{
    std::vector<std::string> res;
    std::istringstream       in(text);
    std::string              line;
    while (std::getline(in, line)) {
        res.push_back(line);
    }
    return res;
}

// The text after `prefix` on the first trimmed line that starts with it; "" when none.
std::string
after(const std::vector<std::string> &lines, const std::string &prefix, size_t skip = 0)
{
    for (const auto &l : lines) {
        std::string t = trim(l);
        if (t.rfind(prefix, 0) == 0 && !skip--) {
            return t.substr(prefix.size());
        }
    }
    return "";
}

// The number at the start of `s`, -1 when there is none.
long long
num(const std::string &s)
{
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) {
        return -1;
    }
    return std::stoll(s);
}

// The text between `key` and the next `end` in `s`.
std::string
field(const std::string &s, const std::string &key, const std::string &end = ",")
{
    size_t at = s.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    size_t stop = s.find(end, at);
    return trim(s.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
}

struct Pkt {
    std::string              title;
    std::vector<std::string> lines;
};

// Our dump: a packet starts at a line without indentation.
std::vector<Pkt>
ours_split(const std::string &text)
{
    std::vector<Pkt> res;
    for (const auto &l : lines_of(text)) {
        if (!l.empty() && l[0] != ' ') {
            res.push_back({l, {}});
        } else if (!res.empty()) {
            res.back().lines.push_back(l);
        }
    }
    return res;
}

// gpg: a packet starts at a line beginning with ':'. Packets past the first encrypted data
// packet (what gpg decrypted) are left out.
std::vector<Pkt>
gpg_split(const std::string &text)
{
    std::vector<Pkt> res;
    for (const auto &l : lines_of(text)) {
        if (l.rfind(":encrypted data packet:", 0) == 0 || l.rfind(":aead encrypted", 0) == 0) {
            break;
        }
        if (l.rfind("# off=", 0) == 0) {
            continue;
        }
        if (!l.empty() && l[0] == ':') {
            res.push_back({l, {}});
        } else if (!res.empty()) {
            res.back().lines.push_back(l);
        }
    }
    return res;
}

// sq: a packet starts at a line without indentation (its warning line aside).
std::vector<Pkt>
sq_split(const std::string &text)
{
    std::vector<Pkt> res;
    for (const auto &l : lines_of(text)) {
        if (l.rfind("WARNING", 0) == 0) {
            continue;
        }
        if (!l.empty() && l[0] != ' ') {
            res.push_back({l, {}});
        } else if (!res.empty()) {
            res.back().lines.push_back(l);
        }
    }
    // Packets our per-packet walk leaves out.
    std::vector<Pkt> shown;
    for (auto &p : res) {
        bool skip = false;
        for (const char *t : {"Literal Data", "Sym. Encrypted", "Compressed Data", "Marker"}) {
            skip = skip || p.title.rfind(t, 0) == 0;
        }
        if (!skip) {
            shown.push_back(p);
        }
    }
    return shown;
}

// Indentation of a line of our dump, in levels.
size_t
level(const std::string &l)
{
    return l.find_first_not_of(' ') / 4;
}

// Bit counts of our integer lines ("name: N bits") at `lvl`, in order.
std::vector<long long>
our_bits(const Pkt &p, size_t lvl, const std::string &section)
{
    std::vector<long long> res;
    bool                   in = false;
    for (const auto &l : p.lines) {
        std::string t = trim(l);
        if (level(l) == lvl - 1) {
            in = t == section;
            continue;
        }
        if (!in || level(l) != lvl) {
            continue;
        }
        size_t c = t.find(": ");
        size_t b = t.find(" bits");
        if (c != std::string::npos && b != std::string::npos) {
            res.push_back(num(t.substr(c + 2)));
        }
    }
    return res;
}

// The bytes of our integer and vector lines as lower-case hex.
std::vector<std::string>
our_values(const Pkt &p)
{
    std::vector<std::string> res;
    for (const auto &l : p.lines) {
        std::string t = trim(l);
        size_t      b = t.find(" bits, ");
        if (b != std::string::npos) {
            res.push_back(t.substr(b + 7));
            continue;
        }
        size_t c = t.find(", ");
        if (t.rfind("mlkem-ecdh", 0) == 0 && c != std::string::npos) {
            res.push_back(t.substr(c + 2));
        }
        if (t.rfind("ecdh m: 0x", 0) == 0) {
            res.push_back(field(t, "0x", " "));
        }
    }
    return res;
}

// The byte strings of sq's hex dumps (--mpis), one per dump.
std::vector<std::string>
sq_values(const Pkt &p)
{
    std::vector<std::string> res;
    bool                     in = false;
    for (const auto &l : p.lines) {
        std::string t = trim(l);
        bool        hexline = t.size() > 10 && std::all_of(t.begin(), t.begin() + 8, [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c));
                       }) && t.substr(8, 2) == "  ";
        if (!hexline) {
            in = false;
            continue;
        }
        if (!in) {
            res.emplace_back();
            in = true;
        }
        // Up to 16 two-digit groups after the offset; a name may follow.
        std::istringstream words(t.substr(10));
        std::string        w;
        int                count = 0;
        while (count < 16 && words >> w) {
            if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
                !std::isxdigit(static_cast<unsigned char>(w[1]))) {
                break;
            }
            res.back() += lower(w);
            count++;
        }
    }
    return res;
}

const std::map<std::string, std::string> GPG_KEY_TITLES = {
  {"Public key packet", ":public key packet:"},
  {"Public subkey packet", ":public sub key packet:"},
  {"Secret key packet", ":secret key packet:"},
  {"Secret subkey packet", ":secret sub key packet:"},
};

// gpg's names of the curves it makes, and ours.
const std::map<std::string, std::string> CURVES = {
  {"ed25519", "Ed25519"},       {"cv25519", "Curve25519"},
  {"nistp256", "NIST P-256"},   {"nistp384", "NIST P-384"},
  {"nistp521", "NIST P-521"},   {"brainpoolP256r1", "brainpoolP256r1"},
  {"secp256k1", "secp256k1"},
};

void
compare_key(const Pkt &o, const Pkt &g)
{
    auto title = GPG_KEY_TITLES.find(o.title);
    ASSERT_NE(title, GPG_KEY_TITLES.end()) << o.title;
    EXPECT_EQ(g.title, title->second);
    // "version 4, algo 22, created 1797931354, expires 0"
    std::string head = trim(g.lines.at(0));
    EXPECT_EQ(num(after(o.lines, "version: ")), num(field(head, "version ")));
    int alg = static_cast<int>(num(after(o.lines, "public key algorithm: ")));
    EXPECT_EQ(alg, num(field(head, "algo ")));
    EXPECT_EQ(num(after(o.lines, "creation time: ")), num(field(head, "created ")));
    if (alg == 35) {
        // gpg 2.2 does not know the algorithm and shows nothing more.
        return;
    }
    EXPECT_EQ(after(o.lines, "keyid: 0x"), lower(after(g.lines, "keyid: ")));

    // Integer sizes: gpg lists the curve OID (and for ECDH the KDF fields) as integers too.
    std::vector<long long> gbits;
    for (const auto &l : g.lines) {
        std::string t = trim(l);
        if (t.rfind("pkey[", 0) == 0) {
            gbits.push_back(num(field(t, ": [", " bits")));
        }
    }
    std::vector<long long> obits = our_bits(o, 2, "public key material:");
    if (alg == 18 || alg == 19 || alg == 22) {
        ASSERT_GE(gbits.size(), 2u);
        EXPECT_EQ(obits, std::vector<long long>{gbits[1]});
        std::string gcurve = field(after(g.lines, "pkey[0]: "), "] ", " ");
        auto        curve = CURVES.find(gcurve);
        ASSERT_NE(curve, CURVES.end()) << gcurve;
        std::string ours = alg == 18 ? after(o.lines, "ecdh curve: ") : after(o.lines, "ecc curve: ");
        EXPECT_EQ(ours, curve->second);
    } else if (alg != 35) {
        EXPECT_EQ(obits, gbits);
    }

    // Protection of a secret key: gpg's "iter+salt S2K, algo: 7, SHA1 protection, hash: 2,
    // salt: ..." and "protect count: N (C)", "protect IV:  xx xx ...".
    std::string s2k = after(g.lines, "iter+salt S2K, ");
    if (!s2k.empty()) {
        EXPECT_EQ(after(o.lines, "s2k usage: "), "254");
        EXPECT_EQ(after(o.lines, "s2k specifier: "), "3");
        EXPECT_EQ(num(after(o.lines, "symmetric algorithm: ")), num(field(s2k, "algo: ")));
        EXPECT_EQ(num(after(o.lines, "s2k hash algorithm: ")), num(field(s2k, "hash: ")));
        EXPECT_EQ(after(o.lines, "s2k salt: 0x"), lower(field(s2k, "salt: ")));
        std::string count = after(g.lines, "protect count: ");
        std::string ocount = after(o.lines, "s2k iterations: ");
        EXPECT_EQ(num(ocount), num(count));
        EXPECT_EQ(field(ocount, "encoded as ", ")"), field(count, "(", ")"));
        std::string iv = strip_spaces(after(g.lines, "protect IV:"));
        EXPECT_EQ(field(after(o.lines, "cipher iv: 0x"), "", " "), lower(iv));
    } else if (g.title.find("secret") != std::string::npos) {
        EXPECT_EQ(after(o.lines, "s2k usage: "), "0");
        EXPECT_NE(after(o.lines, "cleartext secret key data: "), "");
    }
}

void
compare_sig(const Pkt &full, const Pkt &g)
{
    EXPECT_EQ(full.title, "Signature packet");
    // The outer signature's own lines: an embedded signature stands deeper.
    Pkt o{full.title, {}};
    for (const auto &l : full.lines) {
        if (level(l) <= 2) {
            o.lines.push_back(l);
        }
    }
    // ":signature packet: algo 22, keyid 62140873AF646AFC"
    EXPECT_EQ(num(after(o.lines, "public key algorithm: ")), num(field(g.title, "algo ")));
    std::string issuer = after(o.lines, "issuer key ID: 0x");
    if (!issuer.empty()) {
        EXPECT_EQ(issuer, lower(field(g.title, "keyid ", " ")));
    }
    // "version 4, created N, md5len 0, sigclass 0x13", "digest algo 8, begin of digest 3c ff"
    std::string head = trim(g.lines.at(0));
    std::string dig = trim(g.lines.at(1));
    EXPECT_EQ(num(after(o.lines, "version: ")), num(field(head, "version ")));
    EXPECT_EQ(num(after(o.lines, "signature creation time: ")), num(field(head, "created ")));
    EXPECT_EQ(num(after(o.lines, "type: ")), std::stoll(field(head, "sigclass 0x", " "), nullptr, 16));
    EXPECT_EQ(num(after(o.lines, "hash algorithm: ")), num(field(dig, "digest algo ")));
    EXPECT_EQ(after(o.lines, "lbits: 0x"), strip_spaces(field(dig, "begin of digest ", "\n")));

    // Subpackets in order: hashed flag, type, length, criticality.
    std::vector<std::string> osubs, gsubs;
    bool                     hashed = false;
    for (const auto &l : o.lines) {
        if (level(l) == 1) {
            std::string t = trim(l);
            if (t == "hashed subpackets:" || t == "unhashed subpackets:") {
                hashed = t == "hashed subpackets:";
            }
        }
        if (level(l) == 2 && trim(l).rfind(":type ", 0) == 0) {
            std::string t = trim(l);
            osubs.push_back((hashed ? "h " : "u ") + std::to_string(num(field(t, ":type "))) +
                            " " + std::to_string(num(field(t, "len "))) +
                            (t.find(", critical") != std::string::npos ? " c" : ""));
        }
    }
    for (const auto &l : g.lines) {
        std::string t = trim(l);
        bool        crit = t.rfind("critical ", 0) == 0;
        if (crit) {
            t = t.substr(9);
        }
        bool h = t.rfind("hashed subpkt ", 0) == 0;
        if (!h && t.rfind("subpkt ", 0) != 0) {
            continue;
        }
        gsubs.push_back((h ? "h " : "u ") + std::to_string(num(field(t, "subpkt "))) + " " +
                        std::to_string(num(field(t, " len ", " "))) + (crit ? " c" : ""));
    }
    EXPECT_EQ(osubs, gsubs);

    // Notations: gpg shows "(notation: name=value)" for readable ones.
    for (size_t i = 0;; i++) {
        std::string ours = after(o.lines, "notation data: ", i);
        if (ours.empty()) {
            break;
        }
        bool found = false;
        for (const auto &l : g.lines) {
            if (l.find("notation: ") != std::string::npos) {
                std::string gn = field(l, "notation: ", ")");
                size_t      eq = ours.find(" = ");
                if (gn == ours.substr(0, eq) + "=" + ours.substr(eq + 3)) {
                    found = true;
                }
            }
        }
        EXPECT_TRUE(found) << ours;
    }

    // Signature integers: "data: [N bits]".
    std::vector<long long> gbits;
    for (const auto &l : g.lines) {
        if (trim(l).rfind("data: [", 0) == 0) {
            gbits.push_back(num(field(l, "data: [", " bits")));
        }
    }
    EXPECT_EQ(our_bits(o, 2, "signature material:"), gbits);
}

void
compare_pkesk(const Pkt &o, const Pkt &g)
{
    EXPECT_EQ(o.title, "Public-key encrypted session key packet");
    // ":pubkey enc packet: version 3, algo 18, keyid D6B337FB98AB4951"
    EXPECT_EQ(num(after(o.lines, "version: ")), num(field(g.title, "version ")));
    int alg = static_cast<int>(num(after(o.lines, "public key algorithm: ")));
    EXPECT_EQ(alg, num(field(g.title, "algo ")));
    EXPECT_EQ(after(o.lines, "key id: 0x"), lower(field(g.title, "keyid ", " ")));
    std::vector<long long> gbits;
    for (const auto &l : g.lines) {
        if (trim(l).rfind("data: [", 0) == 0) {
            gbits.push_back(num(field(l, "data: [", " bits")));
        }
    }
    std::vector<long long> obits = our_bits(o, 2, "encrypted material:");
    if (alg == 18) {
        // gpg shows the wrapped key with its length byte as a second integer.
        ASSERT_EQ(gbits.size(), 2u);
        EXPECT_EQ(obits, std::vector<long long>{gbits[0]});
        // "ecdh m: N bytes", or with the bytes "ecdh m: 0x... (N bytes)".
        std::string m = after(o.lines, "ecdh m: ");
        long long   len = m.rfind("0x", 0) == 0 ? num(field(m, "(", " ")) : num(m);
        EXPECT_EQ((len + 1) * 8, gbits[1]);
    } else {
        EXPECT_EQ(obits, gbits);
    }
}

void
compare_skesk(const Pkt &o, const Pkt &g)
{
    EXPECT_EQ(o.title, "Symmetric-key encrypted session key packet");
    // ":symkey enc packet: version 4, cipher 9, aead 0,s2k 3, hash 2, seskey 256 bits",
    // "salt 7733AA507CAA0FDE, count 65011712 (255)"
    EXPECT_EQ(num(after(o.lines, "version: ")), num(field(g.title, "version ")));
    EXPECT_EQ(num(after(o.lines, "symmetric algorithm: ")), num(field(g.title, "cipher ")));
    EXPECT_EQ(num(after(o.lines, "s2k specifier: ")), num(field(g.title, "s2k ")));
    EXPECT_EQ(num(after(o.lines, "s2k hash algorithm: ")), num(field(g.title, "hash ")));
    std::string salt = trim(g.lines.at(0));
    EXPECT_EQ(after(o.lines, "s2k salt: 0x"), lower(field(salt, "salt ")));
    EXPECT_EQ(num(after(o.lines, "s2k iterations: ")), num(field(salt, "count ", " ")));
    // The encrypted key: cipher byte and key.
    std::string enc = after(o.lines, "encrypted key: 0x");
    EXPECT_EQ(num(field(enc, "(", " ")) - 1, num(field(g.title, "seskey ", " ")) / 8);
}

void
compare_onepass(const Pkt &o, const Pkt &g)
{
    EXPECT_EQ(o.title, "One-pass signature packet");
    // ":onepass_sig packet: keyid X", "version 3, sigclass 0x00, digest 8, pubkey 22, last=1"
    EXPECT_EQ(after(o.lines, "signing key id: 0x"), lower(field(g.title, "keyid ")));
    std::string l = trim(g.lines.at(0));
    EXPECT_EQ(num(after(o.lines, "version: ")), num(field(l, "version ")));
    EXPECT_EQ(num(after(o.lines, "signature type: ")),
              std::stoll(field(l, "sigclass 0x"), nullptr, 16));
    EXPECT_EQ(num(after(o.lines, "hash algorithm: ")), num(field(l, "digest ")));
    EXPECT_EQ(num(after(o.lines, "public key algorithm: ")), num(field(l, "pubkey ")));
    EXPECT_EQ(num(after(o.lines, "nested: ")), num(field(l, "last=")));
}

// Our packets against gpg's, one for one.
void
compare_gpg(const std::string &ours_text, const std::string &gpg_text)
{
    auto ours = ours_split(ours_text);
    auto gpg = gpg_split(gpg_text);
    std::vector<Pkt> shown;
    for (auto &g : gpg) {
        // Packets our per-packet walk leaves out.
        if (g.title.rfind(":literal data", 0) && g.title.rfind(":trust packet", 0) &&
            g.title.rfind(":compressed packet", 0) && g.title.rfind(":marker packet", 0)) {
            shown.push_back(g);
        }
    }
    ASSERT_EQ(ours.size(), shown.size()) << ours_text << "\n---\n" << gpg_text;
    for (size_t i = 0; i < ours.size(); i++) {
        const auto &o = ours[i];
        const auto &g = shown[i];
        SCOPED_TRACE(std::to_string(i) + ": " + o.title + " / " + g.title);
        if (GPG_KEY_TITLES.count(o.title)) {
            compare_key(o, g);
        } else if (o.title == "UserID packet") {
            EXPECT_EQ(":user ID packet: \"" + after(o.lines, "id: ") + "\"", g.title);
        } else if (o.title == "Signature packet") {
            compare_sig(o, g);
        } else if (g.title.rfind(":pubkey enc packet:", 0) == 0) {
            compare_pkesk(o, g);
        } else if (g.title.rfind(":symkey enc packet:", 0) == 0) {
            compare_skesk(o, g);
        } else if (g.title.rfind(":onepass_sig packet:", 0) == 0) {
            compare_onepass(o, g);
        } else {
            ADD_FAILURE() << "unexpected pair";
        }
    }
}

// Our packets against sq's: fingerprints and key IDs, user IDs, digest prefixes, and with
// `values` the bytes of every integer and vector we show.
void
compare_sq(const std::string &ours_text, const std::string &sq_text, bool values)
{
    auto ours = ours_split(ours_text);
    auto sq = sq_split(sq_text);
    ASSERT_EQ(ours.size(), sq.size()) << ours_text << "\n---\n" << sq_text;
    for (size_t i = 0; i < ours.size(); i++) {
        const auto &o = ours[i];
        const auto &s = sq[i];
        SCOPED_TRACE(std::to_string(i) + ": " + o.title + " / " + s.title);
        if (s.title.rfind("Unknown or Unsupported Packet", 0) == 0) {
            // sq 0.27 does not know ML-KEM-768 + X25519 keys.
            EXPECT_EQ(after(o.lines, "public key algorithm: "), "35 (ML-KEM-768 + X25519)");
            continue;
        }
        if (GPG_KEY_TITLES.count(o.title)) {
            EXPECT_EQ(after(o.lines, "fingerprint: 0x"), lower(after(s.lines, "Fingerprint: ")));
            EXPECT_EQ(after(o.lines, "keyid: 0x"), lower(after(s.lines, "KeyID: ")));
            EXPECT_EQ(num(after(o.lines, "version: ")), num(after(s.lines, "Version: ")));
        } else if (o.title == "UserID packet") {
            EXPECT_EQ(after(o.lines, "id: "), after(s.lines, "Value: "));
        } else if (o.title == "Signature packet") {
            EXPECT_EQ(after(o.lines, "lbits: 0x"), lower(after(s.lines, "Digest prefix: ")));
            std::string ifp = after(s.lines, "Issuer Fingerprint: ");
            if (!ifp.empty()) {
                EXPECT_EQ(field(after(o.lines, "issuer fingerprint: 0x"), "", " "), lower(ifp));
            }
        } else if (o.title == "Symmetric-key encrypted session key packet") {
            EXPECT_EQ(field(after(o.lines, "encrypted key: 0x"), "", " "),
                      lower(after(s.lines, "ESK: ")));
            EXPECT_EQ(after(o.lines, "s2k salt: 0x"), lower(after(s.lines, "Salt: ")));
            EXPECT_EQ(num(after(o.lines, "s2k iterations: ")), num(after(s.lines, "Hash bytes: ")));
        } else if (o.title == "Public-key encrypted session key packet") {
            EXPECT_EQ(after(o.lines, "key id: 0x"), lower(after(s.lines, "Recipient: ")));
        }
        if (values) {
            auto theirs = sq_values(s);
            for (const auto &v : our_values(o)) {
                // sq shows EC points and ECDH wrapped keys as they are, RSA, DSA and ElGamal
                // integers without leading zeros, as do we.
                EXPECT_NE(std::find(theirs.begin(), theirs.end(), v), theirs.end())
                  << v.substr(0, 64) << "... not among sq's values";
            }
        }
    }
}

class DumpTextPeers : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        use_utc();
        home_ = new GnupgHome();
        kinds_ = new qel_test::EveryKind(qel_test::make_every_kind(*home_));
    }
    static void TearDownTestSuite()
    {
        delete kinds_;
        delete home_;
    }
    void SetUp() override
    {
        ASSERT_EQ(kinds_->fprs.size(), 8u);
        use_utc();
    }

    static std::string gpg_list(const bytes &data)
    {
        std::string path = home_->file("list.pgp");
        qel_test::write_file(path, data);
        return home_->gpg({"--list-packets", path}).text();
    }
    static std::string sq_dump(const bytes &data, bool mpis)
    {
        std::vector<std::string> args = {"sq", "packet", "dump"};
        if (mpis) {
            args.push_back("--mpis");
        }
        auto res = qel_test::run(args, data);
        EXPECT_EQ(res.status, 0) << res.err;
        return res.text();
    }

    static GnupgHome *           home_;
    static qel_test::EveryKind *kinds_;
};
GnupgHome *           DumpTextPeers::home_ = nullptr;
qel_test::EveryKind *DumpTextPeers::kinds_ = nullptr;

TEST_F(DumpTextPeers, PublicKeysOfEveryKind)
{
    for (size_t i = 0; i < kinds_->fprs.size(); i++) {
        SCOPED_TRACE(kinds_->algos[i]);
        bytes pub = qel_test::export_pub(*home_, kinds_->fprs[i]);
        auto  res = dump_packets(pub, Options{true, false, true});
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
        compare_gpg(res.text, gpg_list(pub));
        compare_sq(res.text, sq_dump(pub, true), true);
    }
}

TEST_F(DumpTextPeers, ProtectedSecretKeysOfEveryKind)
{
    for (size_t i = 0; i < kinds_->fprs.size(); i++) {
        SCOPED_TRACE(kinds_->algos[i]);
        bytes sec = qel_test::export_sec(*home_, kinds_->fprs[i]);
        auto  res = dump_packets(sec, Options{false, false, true});
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
        ASSERT_NE(res.text.find("s2k specifier: 3"), std::string::npos) << res.text;
        compare_gpg(res.text, gpg_list(sec));
        compare_sq(res.text, sq_dump(sec, false), false);
    }
}

TEST_F(DumpTextPeers, SignaturesWithNotations)
{
    std::string signer = kinds_->fprs[2]; // ed25519
    bytes       data = qel_test::to_bytes("notated data\n");
    bytes       sig = home_->gpg_ok({"--local-user", signer, "--detach-sign",
                               "--sig-notation", "plain@qel.test=some readable value",
                               "--sig-notation", "!crit@qel.test=must know",
                               "--sig-policy-url", "https://policy.example.org/p",
                               "--set-notation", "second@qel.test=two", "-o", "-"},
                              data);
    auto res = dump_packets(sig);
    ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
    EXPECT_NE(res.text.find("notation data: plain@qel.test = some readable value\n"),
              std::string::npos)
      << res.text;
    EXPECT_NE(res.text.find("policy URI: https://policy.example.org/p\n"), std::string::npos);
    compare_gpg(res.text, gpg_list(sig));
    compare_sq(res.text, sq_dump(sig, true), true);

    // One-pass signed without compression: one-pass, literal, signature; RSA and DSA signers.
    for (size_t k : {0u, 1u}) {
        SCOPED_TRACE(kinds_->algos[k]);
        bytes msg = home_->gpg_ok(
          {"--local-user", kinds_->fprs[k], "-z", "0", "--sign", "-o", "-"}, data);
        res = dump_packets(msg, Options{true, false, false});
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
        compare_gpg(res.text, gpg_list(msg));
        compare_sq(res.text, sq_dump(msg, true), true);
    }
}

TEST_F(DumpTextPeers, SessionKeyPackets)
{
    bytes data = qel_test::to_bytes("secret\n");
    // RSA, ElGamal, ECDH (Curve25519 and P-384) recipients and a password.
    std::vector<std::string> args = {"--trust-model", "always", "--symmetric", "--encrypt"};
    for (size_t k : {0u, 1u, 2u, 4u}) {
        args.push_back("--recipient");
        args.push_back(kinds_->fprs[k]);
    }
    args.push_back("-o");
    args.push_back("-");
    bytes msg = home_->gpg_ok(args, data);
    auto  res = dump_packets(msg, Options{true, false, false});
    ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
    for (const char *alg : {"1 (RSA (Encrypt or Sign))", "16 (Elgamal (Encrypt-Only))", "18 (ECDH)"}) {
        EXPECT_NE(res.text.find(std::string("    public key algorithm: ") + alg + "\n"),
                  std::string::npos)
          << alg << res.text;
    }
    EXPECT_NE(res.text.find("Symmetric-key encrypted session key packet\n"), std::string::npos);
    compare_gpg(res.text, gpg_list(msg));
    compare_sq(res.text, sq_dump(msg, true), true);
}

TEST_F(DumpTextPeers, OwnKeysWithMlkemSubkey)
{
    qel::SecurityContext ctx;
    for (auto alg : {PGP_PKA_EDDSA, PGP_PKA_ECDSA, PGP_PKA_RSA}) {
        SCOPED_TRACE(static_cast<int>(alg));
        key_fixtures::KeySpec spec;
        spec.alg = alg;
        spec.creation = 1700000000;
        spec.subkeys.push_back({PGP_PKA_ECDH, 1700000100, PGP_KF_ENCRYPT});
        spec.subkeys.push_back({PGP_PKA_EDDSA, 1700000200, PGP_KF_SIGN, true});
        spec.subkeys.push_back({PGP_PKA_KYBER768_X25519, 1700000300, PGP_KF_ENCRYPT});
        auto  tkey = key_fixtures::make_tkey(ctx, spec);
        bytes sec = qel_test::write_tkey(tkey);
        auto  res = dump_packets(sec, Options{true, false, true});
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
        // gpg 2.2 and sq do not know algorithm 35: compare_* check what they show of it (gpg:
        // version, algorithm, time); its material is checked against the key itself.
        auto *kem = dynamic_cast<const pgp::MlkemEcdhKeyMaterial *>(
          tkey.subkeys[2].subkey.material.get());
        ASSERT_TRUE(kem);
        std::string hexenc;
        for (auto b : kem->pub().get_encoded()) {
            static const char d[] = "0123456789abcdef";
            hexenc += d[b >> 4];
            hexenc += d[b & 15];
        }
        EXPECT_NE(res.text.find("        mlkem-ecdh encoded pubkey, " + hexenc + "\n"),
                  std::string::npos);
        EXPECT_NE(res.text.find("        embedded signature:\n"), std::string::npos);
        compare_gpg(res.text, gpg_list(sec));
        compare_sq(res.text, sq_dump(sec, false), false);

        // The public key, with the values next to sq's.
        pgp_transferable_key_t pubonly(tkey, true);
        bytes                  pub = qel_test::write_tkey(pubonly);
        res = dump_packets(pub, Options{true, false, true});
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
        compare_gpg(res.text, gpg_list(pub));
        compare_sq(res.text, sq_dump(pub, true), true);
    }
}

} // namespace
