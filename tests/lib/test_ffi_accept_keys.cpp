// Runs the C caller tests/include/c_api_keys.c, which generates, edits, certifies, revokes,
// exports and removes keys, and hands what it exports to gpg: every key imports public and
// secret with every self-signature good, with the subkeys, user IDs, expiries and revocations
// that the caller made, and the certification of gpg's own key checks good. gpg 2.2 leaves out
// the ML-KEM-768+X25519 subkey and takes the rest of that key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/gnupg_listing.h"

using namespace qel_test;

namespace {

const char *const PASSWORD = "key password";

std::vector<std::string>
split(const std::string &s)
{
    std::vector<std::string> out;
    std::string              cur;
    for (char c : s) {
        if (c == ':') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

struct MadeKey {
    std::string              name, fpr;
    size_t                   subkeys = 0;
    std::vector<std::string> sub_fprs, sub_algs, uids;
};

// What gpg lists of one key: records by kind in gpg's order, each as colon fields.
std::vector<std::vector<std::string>>
gpg_records(const GnupgHome &home, const std::vector<std::string> &args)
{
    std::vector<std::vector<std::string>> out;
    RunResult          r = home.gpg(args);
    std::istringstream in(r.text());
    std::string        line;
    while (std::getline(in, line)) {
        out.push_back(colon_fields(line));
    }
    return out;
}

class FfiAcceptKeys : public ::testing::Test {
  protected:
    static inline GnupgHome *                  home = nullptr;
    static inline TempDir *                    out = nullptr;
    static inline std::vector<std::string>     lines;
    static inline std::vector<MadeKey>         made;
    static inline std::string                  other_fpr, caller_err;
    static inline int                          caller_status = -1;
    static inline std::map<std::string, std::string> imports; // file -> gpg's import status text
    // Key name -> gpg's secret key listing right after the secret import.
    static inline std::map<std::string, std::vector<std::vector<std::string>>> secret_lists;

    static void SetUpTestSuite()
    {
        home = new GnupgHome();
        home->passphrase = PASSWORD;
        write_file(home->file("gpg.conf"), std::string("trust-model always\n"));
        out = new TempDir("qel-accept-keys-out");
        other_fpr = home->gen_key("Other gpg <other@gpg.example>", "ed25519", "sign", "never");
        write_file(out->file("gpg-other.pub"), home->gpg_ok({"--export", other_fpr}));

        RunResult r = run({QEL_C_API_KEYS, out->path(), PASSWORD, out->file("gpg-other.pub")}, {},
                          {"TZ=UTC"});
        caller_status = r.status;
        caller_err = r.err;
        std::istringstream in(r.text());
        std::string        line;
        while (std::getline(in, line)) {
            lines.push_back(line);
            auto f = split(line);
            if (f[0] == "key" && f.size() == 4) {
                made.push_back({f[1], f[2], std::stoul(f[3]), {}, {}, {}});
            } else if (f[0] == "sub" && f.size() == 5 && !made.empty()) {
                made.back().sub_fprs.push_back(f[3]);
                made.back().sub_algs.push_back(f[4]);
            } else if (f[0] == "uid" && f.size() >= 3 && !made.empty()) {
                made.back().uids.push_back(line.substr(5 + f[1].size()));
            }
        }
        // What the caller exported, into gpg: public keys, secret keys, the certified key and
        // the revocation that was written but not applied.
        // The secret keys first, listed before their public export comes: gpg 2.2 skips an
        // ML-KEM-768+X25519 secret subkey, but once the public one is in the keyring it lists
        // no secret key of that key at all.
        for (const auto &k : made) {
            for (const char *ext : {".sec", ".pub"}) {
                std::string file = out->file(k.name + ext);
                imports[k.name + ext] = home->gpg({"--status-fd", "1", "--import", file}).text();
                if (std::string(ext) == ".sec") {
                    secret_lists[k.name] = gpg_records(*home, {"--with-colons", "-K", k.fpr});
                }
            }
        }
        imports["other.pub"] =
          home->gpg({"--status-fd", "1", "--import", out->file("other.pub")}).text();
    }
    static void TearDownTestSuite()
    {
        delete out;
        delete home;
        out = nullptr;
        home = nullptr;
    }

    static std::vector<std::string> records(const std::string &kind)
    {
        std::vector<std::string> res;
        for (const auto &l : lines) {
            if (l.rfind(kind + ":", 0) == 0) {
                res.push_back(l.substr(kind.size() + 1));
            }
        }
        return res;
    }
    static const MadeKey *find(const std::string &name)
    {
        for (const auto &k : made) {
            if (k.name == name) {
                return &k;
            }
        }
        return nullptr;
    }
};

TEST_F(FfiAcceptKeys, CallerRanAndMadeEveryKey)
{
    ASSERT_EQ(caller_status, 0) << caller_err;
    std::vector<std::string> names;
    for (const auto &k : made) {
        names.push_back(k.name);
        EXPECT_EQ(k.subkeys, k.sub_fprs.size()) << k.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"shortcut-rsa", "shortcut-dsa", "shortcut-ecdsa",
                                               "shortcut-25519", "operation", "shortcut-ec0",
                                               "shortcut-ec1", "shortcut-ec2", "shortcut-ec3",
                                               "shortcut-ec4", "shortcut-ec5", "json-rsa", "json-dsa",
                                               "json-ecdsa", "json-eddsa"}));
    // Algorithms of the subkeys, in the order made.
    std::map<std::string, std::vector<std::string>> algs = {
      {"shortcut-rsa", {"RSA"}},          {"shortcut-dsa", {"ELGAMAL"}},
      {"shortcut-ecdsa", {"ECDH"}},       {"shortcut-25519", {"ECDH"}},
      {"operation", {"ELGAMAL"}},         {"json-rsa", {"RSA"}},
      {"json-dsa", {"ELGAMAL"}},          {"json-ecdsa", {"ECDH"}},
      {"json-eddsa", {"ML-KEM-768+X25519", "ECDH"}}};
    for (int i = 0; i < 6; i++) {
        algs["shortcut-ec" + std::to_string(i)] = {"ECDH"};
    }
    for (const auto &k : made) {
        EXPECT_EQ(k.sub_algs, algs[k.name]) << k.name;
    }
    EXPECT_EQ(find("operation")->uids, (std::vector<std::string>{"Operation ECDSA <op@qel.example>",
                                                                 "Second <second@qel.example>"}));
    // SM2 is not generated; an ECDSA key cannot encrypt.
    EXPECT_EQ(records("refused"),
              (std::vector<std::string>{"sm2:0x10000002", "encrypt-usage-on-ECDSA:0x10000004"}));
    // The removed key is gone from both stores with its subkey: what stays is every exported
    // key with its subkeys, and publicly the certified key of gpg.
    auto removed = records("removed");
    ASSERT_EQ(removed.size(), 1u);
    auto   f = split(removed[0]);
    size_t kept = 0;
    for (const auto &k : made) {
        kept += 1 + k.subkeys;
    }
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[1], std::to_string(kept + 1));
    EXPECT_EQ(f[2], std::to_string(kept));
    EXPECT_EQ(f[3], "gone");
}

TEST_F(FfiAcceptKeys, GpgImportsEveryKeyWithGoodSelfSignatures)
{
    ASSERT_FALSE(made.empty());
    // gpg's names of the curves of the ECDSA shortcut keys.
    const std::map<std::string, std::string> curve = {
      {"shortcut-ecdsa", "nistp256"},        {"shortcut-ec0", "nistp384"},
      {"shortcut-ec1", "nistp521"},          {"shortcut-ec2", "brainpoolP256r1"},
      {"shortcut-ec3", "brainpoolP384r1"},   {"shortcut-ec4", "brainpoolP512r1"},
      {"shortcut-ec5", "secp256k1"}};
    for (const auto &k : made) {
        SCOPED_TRACE(k.name);
        // Public and secret, each imported without a refusal.
        for (const char *ext : {".pub", ".sec"}) {
            const std::string &st = imports[k.name + ext];
            EXPECT_NE(st.find("[GNUPG:] IMPORT_OK"), std::string::npos) << ext << "\n" << st;
            EXPECT_EQ(st.find("IMPORT_PROBLEM"), std::string::npos) << ext << "\n" << st;
        }
        std::string keyid = k.fpr.substr(24);
        auto        recs = gpg_records(*home, {"--with-colons", "--check-sigs", k.fpr});
        std::vector<std::string> subs, uids, unknown;
        size_t                   self_sigs = 0;
        bool                     want_fpr = false;
        std::vector<std::string> last;
        for (const auto &f : recs) {
            if (f[0] == "pub" || f[0] == "sub") {
                want_fpr = true;
                last = f;
                if (curve.count(k.name)) {
                    // ECDSA primary key and ECDH subkey on the curve asked for.
                    EXPECT_EQ(f[3], f[0] == "pub" ? "19" : "18");
                    EXPECT_EQ(f.size() > 16 ? f[16] : "", curve.at(k.name));
                }
            } else if (f[0] == "fpr" && want_fpr) {
                if (last[0] == "sub") {
                    subs.push_back(f[9]);
                    // gpg 2.2 keeps a subkey of an algorithm it does not know as invalid.
                    if (last[3] == "35") {
                        EXPECT_EQ(last[1], "i");
                        unknown.push_back(f[9]);
                    } else {
                        EXPECT_NE(last[1], "i") << f[9];
                    }
                } else {
                    EXPECT_EQ(f[9], k.fpr);
                }
                want_fpr = false;
            } else if (f[0] == "uid") {
                uids.push_back(f[9]);
            } else if ((f[0] == "sig" || f[0] == "rev") && f[4] == keyid) {
                // "!": the signature checked good.
                EXPECT_EQ(f[1], "!") << f[0] << " class " << f[10];
                self_sigs++;
            }
        }
        // Every subkey, the ML-KEM-768+X25519 ones as unknown to gpg 2.2.
        std::vector<std::string> mlkem, known;
        for (size_t i = 0; i < k.sub_fprs.size(); i++) {
            (k.sub_algs[i] == "ML-KEM-768+X25519" ? mlkem : known).push_back(k.sub_fprs[i]);
        }
        // (In the order gpg took them in: the ML-KEM-768+X25519 subkey came with the public key
        // only.)
        EXPECT_EQ(std::set<std::string>(subs.begin(), subs.end()),
                  std::set<std::string>(k.sub_fprs.begin(), k.sub_fprs.end()));
        EXPECT_EQ(subs.size(), k.sub_fprs.size());
        EXPECT_EQ(unknown, mlkem);
        EXPECT_EQ(std::multiset<std::string>(uids.begin(), uids.end()),
                  std::multiset<std::string>(k.uids.begin(), k.uids.end()));
        // A certification per user ID and a binding per subkey that gpg kept, at least.
        EXPECT_GE(self_sigs, k.uids.size() + k.sub_fprs.size());

        // The secret halves arrived: gpg lists them as secret keys, all but the ML-KEM-768+X25519
        // subkey, which it skipped without refusing the rest of the key.
        size_t sec = 0, ssb = 0;
        for (const auto &f : secret_lists[k.name]) {
            sec += f[0] == "sec";
            ssb += f[0] == "ssb";
        }
        EXPECT_EQ(sec, 1u);
        EXPECT_EQ(ssb, known.size());
        if (!mlkem.empty()) {
            EXPECT_NE(imports[k.name + ".sec"].find("[GNUPG:] IMPORT_OK"), std::string::npos);
        }
    }
}

TEST_F(FfiAcceptKeys, GpgSeesTheExpiriesAndRevocations)
{
    ASSERT_FALSE(made.empty());
    auto recs = gpg_records(*home, {"--with-colons", "--fixed-list-mode", "-k"});
    // Creation, expiry and validity of every key and subkey by fingerprint.
    struct Listed {
        std::string created, expires, validity;
    };
    std::map<std::string, Listed> listed;
    Listed                        cur;
    bool                          want_fpr = false;
    for (const auto &f : recs) {
        if (f[0] == "pub" || f[0] == "sub") {
            cur = {f[5], f[6], f[1]};
            want_fpr = true;
        } else if (f[0] == "fpr" && want_fpr) {
            listed[f[9]] = cur;
            want_fpr = false;
        }
    }
    auto expires = records("expires");
    ASSERT_EQ(expires.size(), 2u);
    for (const auto &e : expires) {
        auto f = split(e);
        ASSERT_TRUE(listed.count(f[0])) << f[0];
        const Listed &l = listed[f[0]];
        EXPECT_EQ(std::stoull(l.expires), std::stoull(l.created) + std::stoull(f[1])) << f[0];
        EXPECT_EQ(l.validity.find_first_of("reid"), std::string::npos) << f[0];
    }
    // Keys made with an expiration from JSON: a year for the RSA key, a day for the added subkey.
    const MadeKey *rsa = find("json-rsa");
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(std::stoull(listed[rsa->fpr].expires), std::stoull(listed[rsa->fpr].created) + 31536000);
    EXPECT_EQ(listed[rsa->sub_fprs[0]].expires, "");
    const MadeKey *ed = find("json-eddsa");
    ASSERT_NE(ed, nullptr);
    ASSERT_EQ(ed->sub_fprs.size(), 2u);
    EXPECT_EQ(std::stoull(listed[ed->sub_fprs[1]].expires), std::stoull(listed[ed->sub_fprs[1]].created) + 86400);

    auto revoked = records("revoked");
    ASSERT_EQ(revoked.size(), 2u);
    const std::map<std::string, std::string> reason_codes = {
      {"superseded", "01"}, {"compromised", "02"}, {"retired", "03"}};
    for (const auto &r : revoked) {
        auto f = split(r);
        ASSERT_TRUE(listed.count(f[0])) << f[0];
        EXPECT_EQ(listed[f[0]].validity, "r") << f[0];
        // The revocation checks good, with its class and reason, under the key it revokes.
        const MadeKey *owner = nullptr;
        bool           is_sub = false;
        for (const auto &k : made) {
            if (k.fpr == f[0] ||
                std::find(k.sub_fprs.begin(), k.sub_fprs.end(), f[0]) != k.sub_fprs.end()) {
                owner = &k;
                is_sub = k.fpr != f[0];
            }
        }
        ASSERT_NE(owner, nullptr) << f[0];
        std::string current, seen;
        bool        want_fpr = false;
        for (const auto &g : gpg_records(*home, {"--with-colons", "--check-sigs", owner->fpr})) {
            if (g[0] == "pub" || g[0] == "sub") {
                want_fpr = true;
            } else if (g[0] == "fpr" && want_fpr) {
                current = g[9];
                want_fpr = false;
            } else if (g[0] == "rev" && current == f[0]) {
                seen = g[1] + " " + g[10];
            }
        }
        EXPECT_EQ(seen, std::string("! ") + (is_sub ? "28x," : "20x,") + reason_codes.at(f[1])) << f[0];
    }
    // The revocation that was only written: not applied on export, applied by gpg on import.
    auto rev = records("revocation");
    ASSERT_EQ(rev.size(), 1u);
    std::string fpr = split(rev[0])[1];
    EXPECT_NE(listed[fpr].validity, "r");
    RunResult imp = home->gpg({"--status-fd", "1", "--import", out->file("shortcut-25519.rev")});
    EXPECT_EQ(imp.status, 0) << imp.err;
    bool found = false;
    for (const auto &f : gpg_records(*home, {"--with-colons", "--check-sigs", fpr})) {
        if (f[0] == "pub") {
            EXPECT_EQ(f[1], "r");
        }
        if (f[0] == "rev" && f[4] == fpr.substr(24)) {
            EXPECT_EQ(f[1], "!");
            // A key revocation, gpg noting the reason code: 3, retired.
            EXPECT_EQ(f[10], "20x,03");
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(FfiAcceptKeys, GpgChecksTheCertificationOfItsKey)
{
    auto cert = records("certified");
    ASSERT_EQ(cert.size(), 1u);
    auto f = split(cert[0]);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], other_fpr);
    const MadeKey *signer = find("operation");
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(f[1], signer->fpr);
    EXPECT_NE(imports["other.pub"].find("IMPORT_OK"), std::string::npos) << imports["other.pub"];
    bool found = false;
    for (const auto &r : gpg_records(*home, {"--with-colons", "--check-sigs", other_fpr})) {
        if (r[0] == "sig" && r[4] == signer->fpr.substr(24)) {
            // A casual certification (0x12) that checks good.
            EXPECT_EQ(r[1], "!");
            EXPECT_EQ(r[10], "12x");
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(FfiAcceptKeys, GpgSignsWithTheImportedSecretKeys)
{
    // The secret keys opened by gpg with the password they were protected with.
    for (const char *name : {"shortcut-ecdsa", "json-rsa", "operation"}) {
        SCOPED_TRACE(name);
        const MadeKey *k = find(name);
        ASSERT_NE(k, nullptr);
        bytes signed_data = home->gpg_ok({"-u", k->fpr + "!", "-s", "-o", "-"}, to_bytes("data\n"));
        RunResult v = home->gpg({"--status-fd", "1", "--verify"}, signed_data);
        EXPECT_NE(v.text().find("[GNUPG:] VALIDSIG " + k->fpr), std::string::npos) << v.text();
    }
}

} // namespace
