// Runs the C caller tests/include/c_api_homes.c on a keyring home and on a keybox home with a
// key directory, both made by gpg, and compares every key property it prints with gpg's own
// colon listing of the same keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Looked up with at(), so an algorithm number that is not listed here throws and fails the test
// instead of comparing an empty name.
const std::map<std::string, std::string> alg_names = {
  {"1", "RSA"}, {"16", "ELGAMAL"}, {"17", "DSA"}, {"18", "ECDH"}, {"19", "ECDSA"}, {"22", "EDDSA"}};
// The empty entry serves keys without a curve, such as RSA, whose curve column is printed empty.
const std::map<std::string, std::string> curve_names = {
  {"", ""},
  {"ed25519", "Ed25519"},
  {"cv25519", "Curve25519"},
  {"nistp256", "NIST P-256"},
  {"nistp384", "NIST P-384"},
  {"nistp521", "NIST P-521"},
  {"brainpoolP256r1", "brainpoolP256r1"},
  {"secp256k1", "secp256k1"}};

// Splits gpg's listing into one vector of fields per line and keeps the line order. The callers
// depend on that order, because fingerprint and keygrip lines belong to the key line before them.
// Indexes count from 0, so f[9] is the tenth field.
std::vector<std::vector<std::string>>
colon_records(const GnupgHome &home, const char *list)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(to_string(home.gpg_ok({"--with-colons", "--fixed-list-mode", "--with-keygrip", list})));
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(colon_fields(line));
    }
    return out;
}

// Keys are compared in order, while user IDs are held in a set, so their order does not matter.
struct Expected {
    std::vector<std::string> keys; // pub and sub lines, in gpg's order
    std::set<std::string>    uids;
};

// The lines the C program prints, built from gpg's listings: the key's own revocation (gpg
// marks the subkeys of a revoked key revoked as well), validity, secret part in -K.
Expected
expected_from_gpg(const GnupgHome &home)
{
    std::set<std::string> secret;
    std::string           last;
    for (const auto &f : colon_records(home, "-K")) {
        // last is set only between a sec or ssb line and the first fpr line after it, so one
        // fingerprint is taken for each secret key.
        if (f[0] == "fpr" && !last.empty()) {
            secret.insert(f[9]);
            last.clear();
        } else if (f[0] == "sec" || f[0] == "ssb") {
            last = f[0];
        }
    }
    Expected exp;
    // A key line comes before its own fingerprint and grip, so the three are gathered here first
    // and the output lines are built in a second pass.
    struct Rec {
        std::vector<std::string> f;
        std::string              fpr, grip;
    };
    std::vector<Rec> recs;
    std::string      primary;
    for (const auto &f : colon_records(home, "-k")) {
        if (f[0] == "pub" || f[0] == "sub") {
            recs.push_back({f, "", ""});
        } else if (f[0] == "fpr" && !recs.empty() && recs.back().fpr.empty()) {
            recs.back().fpr = f[9];
        } else if (f[0] == "grp" && !recs.empty() && recs.back().grip.empty()) {
            recs.back().grip = f[9];
        } else if (f[0] == "uid" && !recs.empty()) {
            std::string owner;
            // Walks back to the nearest pub record, because a user ID belongs to the primary key
            // even if a subkey was the last record read.
            for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
                if (it->f[0] == "pub") {
                    owner = it->fpr;
                    break;
                }
            }
            exp.uids.insert("uid:" + f[9] + ":" + owner);
        }
    }
    for (const auto &r : recs) {
        const auto &f = r.f;
        bool        pub = f[0] == "pub";
        if (pub) {
            primary = r.fpr;
        }
        std::string usage;
        // Takes the letters in the fixed order e, s, c, a. Lower case stands for the key's own
        // capabilities and upper case for those of the whole key, so "scESC" gives "sc".
        for (char c : std::string("esca")) {
            if (f[11].find(c) != std::string::npos) {
                usage.push_back(c);
            }
        }
        char        validity = f[1].empty() ? '-' : f[1][0];
        // An unrevoked 2048-bit RSA primary key without expiry and with its secret part gives
        // "pub:FPR:KEYID:GRIP:RSA:2048::sc:CREATED:0:0:1:1:", the last column being empty because
        // only subkeys name a primary. Under a revoked primary key, a subkey marked 'r' prints 0
        // for revoked and also 0 for valid.
        std::string line = f[0] + ":" + r.fpr + ":" + f[4] + ":" + r.grip + ":" + alg_names.at(f[3]) +
                           ":" + f[2] + ":" + curve_names.at(f.size() > 16 ? f[16] : "") + ":" +
                           usage + ":" + f[5] + ":" + (f[6].empty() ? "0" : f[6]) + ":" +
                           (pub && validity == 'r' ? "1" : "0") + ":" +
                           (validity == 'r' || validity == 'e' ? "0" : "1") + ":" +
                           (secret.count(r.fpr) ? "1" : "0") + ":" + (pub ? "" : primary);
        exp.keys.push_back(line);
    }
    return exp;
}

struct Printed {
    std::string              home;
    std::vector<std::string> keys;
    std::set<std::string>    uids;
    std::vector<std::string> protect;
};

Printed
run_c_program(const std::string &dir, bool protect)
{
    std::vector<std::string> argv = {QEL_C_API_HOMES, dir};
    if (protect) {
        argv.push_back("protect");
    }
    RunResult r = run(argv);
    // EXPECT is used because ASSERT needs a function returning void; after a failure the output is
    // still parsed.
    EXPECT_EQ(r.status, 0) << r.err;
    Printed            p;
    std::istringstream in(r.text());
    std::string        line;
    while (std::getline(in, line)) {
        if (line.rfind("home:", 0) == 0) {
            p.home = line;
        } else if (line.rfind("uid:", 0) == 0) {
            p.uids.insert(line);
        } else if (line.rfind("protect:", 0) == 0) {
            p.protect.push_back(line);
        } else {
            // Any line without a known prefix lands here, so unexpected output breaks the
            // comparison of the keys.
            p.keys.push_back(line);
        }
    }
    return p;
}

// The home is made once and shared by the tests of this suite, so a test must leave its keys as
// they are.
class FfiKeyHomes : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    static void              SetUpTestSuite()
    {
        home = new GnupgHome();
        // Unprotected, so that the key directory loads without the agent.
        home->passphrase = "";
        make_every_kind(*home);
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }
};

TEST_F(FfiKeyHomes, KeyboxHomeWithKeyDirectory)
{
    Expected exp = expected_from_gpg(*home);
    // Checked before the comparison, so that an empty listing cannot match empty output. The 16
    // are eight primary keys with one subkey each.
    ASSERT_EQ(exp.keys.size(), 16u);
    Printed p = run_c_program(home->path(), false);
    EXPECT_EQ(p.home, "home:KBX:G10");
    EXPECT_EQ(p.keys, exp.keys);
    EXPECT_EQ(p.uids, exp.uids);
}

TEST_F(FfiKeyHomes, KeyringHome)
{
    TempDir dir("qel-keyring-home");
    // An export is a plain run of OpenPGP packets, which is also the content of a keyring file, so
    // the bytes are written unchanged.
    write_file(dir.file("pubring.gpg"), home->gpg_ok({"--export"}));
    write_file(dir.file("secring.gpg"), home->gpg_ok({"--export-secret-keys"}));
    // The expected lines still come from the shared home, since the keyrings hold the same keys in
    // another format.
    Expected exp = expected_from_gpg(*home);
    Printed  p = run_c_program(dir.path(), true);
    EXPECT_EQ(p.home, "home:GPG:GPG");
    EXPECT_EQ(p.keys, exp.keys);
    EXPECT_EQ(p.uids, exp.uids);
    // The first secret key, protected, locked, unlocked and unprotected again.
    ASSERT_EQ(p.protect.size(), 1u);
    EXPECT_EQ(p.protect[0], "protect:protected=1:locked=1:wrong=bad-password:unlocked=1:protected=0");
}

} // namespace
