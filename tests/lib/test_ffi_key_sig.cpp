// Key signatures made through the C interface, against gpg: certifications of another key's and
// of the key's own new user ID, direct-key signatures carrying every editor's subpacket, key and
// subkey revocations with reasons, a designated revoker and its revocation. What is saved gpg
// imports, checks good and lists; a key that gpg revoked reports its revocation signature here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_object.h"
#include "support/ffi_pass_cb.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

const std::string PASSWORD = "password";

// The shared library object with a password callback that hands out PASSWORD.
struct Ffi : FfiObject {
    PassCb pass;
    Ffi()
    {
        pass.password = PASSWORD.c_str();
        pass.install(ffi);
    }
    void load(const bytes &data, uint32_t flags = QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS)
    {
        load_ok(data, flags);
    }
    // The public keys as a keyring file.
    void save_public(const std::string &path)
    {
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
        EXPECT_EQ(qel_save_keys(ffi, "GPG", out, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        qel_output_destroy(out);
    }
};

struct Key {
    qel_key_handle_t h = nullptr;
    Key() = default;
    Key(qel_ffi_t ffi, const std::string &fpr)
    {
        EXPECT_EQ(qel_locate_key(ffi, "fingerprint", fpr.c_str(), &h), QEL_SUCCESS);
        EXPECT_NE(h, nullptr) << fpr;
    }
    // The primary key's subkey at `idx`.
    Key(const Key &primary, size_t idx)
    {
        EXPECT_EQ(qel_key_get_subkey_at(primary, idx, &h), QEL_SUCCESS);
        EXPECT_NE(h, nullptr);
    }
    ~Key() { qel_key_handle_destroy(h); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    operator qel_key_handle_t() const { return h; }
};

struct Uid {
    qel_uid_handle_t h = nullptr;
    Uid(qel_key_handle_t key, size_t idx)
    {
        EXPECT_EQ(qel_key_get_uid_handle_at(key, idx, &h), QEL_SUCCESS);
    }
    ~Uid() { qel_uid_handle_destroy(h); }
    Uid(const Uid &) = delete;
    Uid &operator=(const Uid &) = delete;
    operator qel_uid_handle_t() const { return h; }
};

struct Sig {
    qel_signature_handle_t h = nullptr;
    Sig() = default;
    ~Sig() { qel_signature_handle_destroy(h); }
    Sig(const Sig &) = delete;
    Sig &operator=(const Sig &) = delete;
    operator qel_signature_handle_t() const { return h; }
    qel_signature_handle_t *out() { return &h; }
};

std::string
take(char *s)
{
    std::string r = s ? s : "(null)";
    qel_buffer_destroy(s);
    return r;
}

bool
revoked(qel_key_handle_t key)
{
    bool v = false;
    EXPECT_EQ(qel_key_is_revoked(key, &v), QEL_SUCCESS);
    return v;
}

bool
locked(qel_key_handle_t key)
{
    bool v = false;
    EXPECT_EQ(qel_key_is_locked(key, &v), QEL_SUCCESS);
    return v;
}

// The signature's type as its reader names it.
std::string
sig_type(qel_signature_handle_t sig)
{
    char *type = nullptr;
    EXPECT_EQ(qel_signature_get_type(sig, &type), QEL_SUCCESS);
    return take(type);
}

size_t
keysig_count(qel_key_handle_t key)
{
    size_t n = 99;
    EXPECT_EQ(qel_key_get_signature_count(key, &n), QEL_SUCCESS);
    return n;
}

// The text blocks of `gpg --list-packets` for the signature packets of the key `fpr` as gpg
// stored it in `ring`.
std::vector<std::string>
listed_sigs(const GnupgHome &home, const std::vector<std::string> &ring, const std::string &fpr)
{
    std::vector<std::string> args = ring;
    args.insert(args.end(), {"--export", fpr});
    std::string file = home.file("listed.gpg");
    write_file(file, home.gpg_ok(args));
    std::string              text = to_string(home.gpg_ok({"--list-packets", file}));
    std::vector<std::string> blocks;
    size_t                   at = 0;
    while ((at = text.find(":signature packet:", at)) != std::string::npos) {
        size_t end = text.find("\n:", at + 1);
        blocks.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at += 1;
    }
    return blocks;
}

// The listed signatures of class `cls` ("0x1f", ...) by the key whose fingerprint is `fpr`.
std::vector<std::string>
sigs_of(const std::vector<std::string> &blocks, const std::string &cls, const std::string &fpr)
{
    std::string keyid = fpr.substr(fpr.size() - 16);
    std::vector<std::string> found;
    for (const auto &b : blocks) {
        if (contains(b, "sigclass " + cls) && contains(b, "keyid " + keyid)) {
            found.push_back(b);
        }
    }
    return found;
}

// Colon-listing records of the keys in `ring` (gpg --with-colons -k), one string per line.
std::vector<std::string>
colon_lines(const GnupgHome &home, const std::vector<std::string> &ring, const std::string &fpr,
            const std::string &cmd = "-k")
{
    std::vector<std::string> args = ring;
    args.insert(args.end(), {"--with-colons", "--fixed-list-mode", cmd, fpr});
    std::istringstream       in(to_string(home.gpg_ok(args)));
    std::vector<std::string> lines;
    std::string              line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The first record of kind `kind` (and whose fields contain `with`, when given).
std::vector<std::string>
record(const std::vector<std::string> &lines, const std::string &kind, const std::string &with = "")
{
    for (const auto &l : lines) {
        auto f = colon_fields(l);
        if (!f.empty() && f[0] == kind && (with.empty() || contains(l, with))) {
            return f;
        }
    }
    return {};
}

class FfiKeySig : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    // Alice: Ed25519 with a Curve25519 subkey and a second user ID without any signature.
    // Bob: RSA without subkey. Carol: revoked by gpg in some keyrings. All protected.
    static inline std::string alice, alice_sub, bob, carol;
    static inline bytes       alice_sec, bob_sec, carol_pub, carol_revoked;
    static inline int         ring_no = 0;

    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        home->passphrase = PASSWORD;
        alice = home->gen_key("Alice <alice@example.org>", "ed25519", "sign");
        home->gpg_ok({"--quick-add-key", alice, "cv25519", "encr", "never"});
        alice_sub = home->fingerprints(alice).at(1);
        bob = home->gen_key("Bob <bob@example.org>", "rsa2048", "sign");
        carol = home->gen_key("Carol <carol@example.org>", "ed25519", "sign");

        // A user ID that nobody has certified yet, after the first one and its signature.
        bytes out;
        for (const Packet &p : read_packets(export_sec(*home, alice))) {
            if (p.tag == 7) {
                out = cat(out, new_packet(13, to_bytes("Alice Two <alice2@example.org>")));
            }
            out = cat(out, new_packet(p.tag, p.body));
        }
        alice_sec = out;
        bob_sec = export_sec(*home, bob);
        carol_pub = export_pub(*home, carol);
        // gpg's own revocation of Carol, in a keyring of its own so that the home keeps her.
        std::vector<std::string> ring = new_ring();
        home->gpg_ok(cat_args(ring, {"--import"}), carol_pub);
        home->gpg_ok(cat_args(ring, {"--import"}), revocs_cert(*home, carol));
        carol_revoked = home->gpg_ok(cat_args(ring, {"--export", carol}));
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    static std::vector<std::string> cat_args(std::vector<std::string> a, const std::vector<std::string> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // gpg arguments for a keyring of its own in the one home.
    static std::vector<std::string> new_ring()
    {
        std::string file = home->file("ring" + std::to_string(++ring_no) + ".kbx");
        return {"--no-default-keyring", "--keyring", file};
    }
    // What `ffi` holds, saved and imported into a new keyring of the home.
    static std::vector<std::string> into_gpg(Ffi &ffi)
    {
        std::string file = home->file("saved" + std::to_string(ring_no + 1) + ".gpg");
        ffi.save_public(file);
        std::vector<std::string> ring = new_ring();
        home->gpg_ok(cat_args(ring, {"--import", file}));
        last_saved = file;
        return ring;
    }
    static inline std::string last_saved;
};

TEST_F(FfiKeySig, CertificationsCheckedByGpg)
{
    Ffi ffi;
    ffi.load(alice_sec);
    ffi.load(bob_sec);
    Key a(ffi, alice), b(ffi, bob);
    ASSERT_TRUE(a.h && b.h);

    // Bob over Alice's first user ID, every type, the null type meaning generic.
    struct Case {
        const char *type;
        std::string cls, name;
    };
    const Case cases[] = {{nullptr, "0x10", "certification (generic)"},
                          {"persona", "0x11", "certification (persona)"},
                          {"Casual", "0x12", "certification (casual)"},
                          {"POSITIVE", "0x13", "certification (positive)"}};
    Uid first(a, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cls);
        Sig s;
        ASSERT_EQ(qel_key_certification_create(b, first, c.type, s.out()), QEL_SUCCESS);
        EXPECT_EQ(sig_type(s), c.name);
        EXPECT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
        EXPECT_EQ(qel_signature_is_valid(s, 0), QEL_SUCCESS);
        // Signed: stored with the key, no longer a new signature.
        EXPECT_EQ(qel_key_signature_set_key_flags(s, 1), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(qel_key_signature_sign(s), QEL_ERROR_BAD_PARAMETERS);
    }
    // Alice over her own new user ID: positive by default.
    {
        Uid second(a, 1);
        Sig s;
        ASSERT_EQ(qel_key_certification_create(a, second, nullptr, s.out()), QEL_SUCCESS);
        EXPECT_EQ(sig_type(s), "certification (positive)");
        EXPECT_EQ(qel_key_signature_set_primary_uid(s, false), QEL_SUCCESS);
        EXPECT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
        EXPECT_EQ(qel_signature_is_valid(s, 0), QEL_SUCCESS);
        size_t n = 0;
        EXPECT_EQ(qel_uid_get_signature_count(second, &n), QEL_SUCCESS);
        EXPECT_EQ(n, 1u);
    }
    // The signer was unlocked for each signature and locked again.
    EXPECT_EQ(ffi.pass.ops, std::vector<std::string>(5, "unlock"));
    EXPECT_TRUE(locked(a));
    EXPECT_TRUE(locked(b));
    // Certifications are not key-level signatures.
    EXPECT_EQ(keysig_count(a), 0u);

    auto ring = into_gpg(ffi);
    auto sigs = listed_sigs(*home, ring, alice);
    for (const Case &c : cases) {
        EXPECT_EQ(sigs_of(sigs, c.cls, bob).size(), 1u) << c.cls;
    }
    // gpg's own self-certification of the first user ID, and ours of the second.
    EXPECT_EQ(sigs_of(sigs, "0x13", alice).size(), 2u);

    CheckedSigs checked = check_sigs(*home, ring, {alice});
    EXPECT_EQ(checked.fprs, std::vector<std::string>{alice});
    // Two self-certifications, Bob's four, the subkey binding.
    EXPECT_EQ(checked.letters, "!!!!!!!") << checked.letters;
    // gpg lists the new user ID with Alice's positive certification over it, and Bob's
    // certifications of the first one.
    auto lines = colon_lines(*home, ring, alice, "--list-sigs");
    std::string text;
    for (const auto &l : lines) {
        auto f = colon_fields(l);
        if (f.size() > 10 && (f[0] == "uid" || f[0] == "sig")) {
            text += f[0] == "uid" ? "uid " + f[9] + "\n" : "sig " + f[4] + " " + f[10] + "\n";
        }
    }
    const std::string akid = alice.substr(24), bkid = bob.substr(24);
    EXPECT_TRUE(contains(text, "uid Alice Two <alice2@example.org>\nsig " + akid + " 13x\n")) << text;
    EXPECT_TRUE(contains(text, "uid Alice <alice@example.org>\nsig " + akid + " 13x\nsig " + bkid +
                                 " 10x\nsig " + bkid + " 11x\nsig " + bkid + " 12x\nsig " + bkid +
                                 " 13x\n"))
      << text;
}

TEST_F(FfiKeySig, CertificationTargetsAndTypes)
{
    Ffi ffi;
    ffi.load(alice_sec);
    ffi.load(bob_sec);
    Key  a(ffi, alice), b(ffi, bob), sub(a, 0);
    Uid  first(a, 0);
    Sig  s;
    std::string log = logged([&] {
        EXPECT_EQ(qel_key_certification_create(b, first, "ultimate", s.out()),
                  QEL_ERROR_BAD_PARAMETERS);
    });
    EXPECT_TRUE(contains(log, "Invalid certification type: ultimate")) << log;
    EXPECT_EQ(s.h, nullptr);
    // A subkey neither certifies nor gets a direct-key signature.
    EXPECT_EQ(qel_key_certification_create(sub, first, nullptr, s.out()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_direct_signature_create(a, sub, s.out()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(s.h, nullptr);

    // Without the signer's secret key nothing is made.
    Ffi pubonly;
    pubonly.load(alice_sec, QEL_LOAD_SAVE_PUBLIC_KEYS);
    pubonly.load(bob_sec, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Key pa(pubonly, alice), pb(pubonly, bob);
    Uid pfirst(pa, 0);
    EXPECT_EQ(qel_key_certification_create(pb, pfirst, nullptr, s.out()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_direct_signature_create(pa, nullptr, s.out()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_revocation_signature_create(pa, nullptr, s.out()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(s.h, nullptr);
}

TEST_F(FfiKeySig, DirectKeySignatureWithEveryEditor)
{
    Ffi ffi;
    ffi.load(alice_sec);
    ffi.load(bob_sec);
    Key a(ffi, alice), b(ffi, bob);
    EXPECT_EQ(keysig_count(a), 0u);
    size_t n = 99;
    EXPECT_EQ(qel_key_get_revoker_count(a, &n), QEL_SUCCESS);
    EXPECT_EQ(n, 0u);

    Sig s;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_hash(s, "sha512"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_flags(s, 0x03), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_expiration(s, 86400 * 365), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_features(s, 0x01), QEL_SUCCESS);
    // A repeated algorithm stays once, in its first place.
    for (const char *alg : {"AES256", "aes128", "AES256"}) {
        EXPECT_EQ(qel_key_signature_add_preferred_alg(s, alg), QEL_SUCCESS);
    }
    for (const char *alg : {"SHA512", "SHA256", "sha512"}) {
        EXPECT_EQ(qel_key_signature_add_preferred_hash(s, alg), QEL_SUCCESS);
    }
    for (const char *alg : {"ZLIB", "zlib", "Uncompressed"}) {
        EXPECT_EQ(qel_key_signature_add_preferred_zalg(s, alg), QEL_SUCCESS);
    }
    // Set, replaced, removed and set again: the last one counts.
    EXPECT_EQ(qel_key_signature_set_key_server(s, "hkps://old.example.org"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_server(s, nullptr), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_server(s, "hkps://keys.example.org"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_server_prefs(s, 0x80), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_trust_level(s, 1, 120), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_revoker(s, b, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);

    // The key takes in what it says about itself.
    EXPECT_EQ(keysig_count(a), 1u);
    EXPECT_EQ(qel_key_get_revoker_count(a, &n), QEL_SUCCESS);
    ASSERT_EQ(n, 1u);
    char *fp = nullptr;
    EXPECT_EQ(qel_key_get_revoker_at(a, 0, &fp), QEL_SUCCESS);
    EXPECT_EQ(take(fp), bob);
    fp = nullptr;
    EXPECT_EQ(qel_key_get_revoker_at(a, 1, &fp), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(fp, nullptr);
    uint32_t expiry = 0;
    EXPECT_EQ(qel_key_get_expiration(a, &expiry), QEL_SUCCESS);
    EXPECT_EQ(expiry, 86400u * 365);
    Sig stored;
    EXPECT_EQ(qel_key_get_signature_at(a, 0, stored.out()), QEL_SUCCESS);
    EXPECT_NE(stored.h, nullptr);
    EXPECT_EQ(qel_key_signature_sign(stored), QEL_ERROR_BAD_PARAMETERS);
    Sig none;
    EXPECT_EQ(qel_key_get_signature_at(a, 1, none.out()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(none.h, nullptr);

    auto ring = into_gpg(ffi);
    auto direct = sigs_of(listed_sigs(*home, ring, alice), "0x1f", alice);
    ASSERT_EQ(direct.size(), 1u);
    const std::string &d = direct[0];
    for (const std::string &want : std::vector<std::string>{"digest algo 10", "hashed subpkt 27 len 1 (key flags: 03)",
          "hashed subpkt 9 len 4 (key expires after 1y0d0h0m)", "hashed subpkt 30 len 1 (features: 01)",
          "hashed subpkt 11 len 2 (pref-sym-algos: 9 7)", "hashed subpkt 21 len 2 (pref-hash-algos: 10 8)",
          "hashed subpkt 22 len 2 (pref-zip-algos: 2 0)",
          "hashed subpkt 24 len 23 (preferred keyserver: hkps://keys.example.org)",
          "hashed subpkt 23 len 1 (keyserver preferences: 80)",
          "hashed subpkt 5 len 2 (trust signature of depth 1, value 120)",
          "hashed subpkt 12 len 22 (revocation key: c=80 a=1 f=" + bob + ")"}) {
        EXPECT_TRUE(contains(d, want)) << want << "\n" << d;
    }
    EXPECT_FALSE(contains(d, "old.example.org")) << d;

    CheckedSigs checked = check_sigs(*home, ring, {alice});
    // The direct-key signature, the self-certification, the subkey binding.
    EXPECT_EQ(checked.letters, "!!!") << checked.letters;
    auto lines = colon_lines(*home, ring, alice);
    auto rvk = record(lines, "rvk");
    ASSERT_GT(rvk.size(), 10u) << "no rvk record";
    EXPECT_EQ(rvk[3], "1");
    EXPECT_EQ(rvk[9], bob);
    EXPECT_EQ(rvk[10], "80");
    auto pub = record(lines, "pub");
    ASSERT_GT(pub.size(), 6u);
    EXPECT_EQ(std::stoull(pub[6]) - std::stoull(pub[5]), 86400ull * 365);
}

TEST_F(FfiKeySig, DirectKeySignatureByAnotherKey)
{
    Ffi ffi;
    ffi.load(alice_sec);
    ffi.load(bob_sec, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Key a(ffi, alice), b(ffi, bob);
    Sig s;
    ASSERT_EQ(qel_key_direct_signature_create(a, b, s.out()), QEL_SUCCESS);
    EXPECT_EQ(sig_type(s), "direct");
    EXPECT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
    // Checked here over Bob's key with Alice's.
    EXPECT_EQ(qel_signature_is_valid(s, 1), QEL_SUCCESS);
    qel_key_handle_t signer = nullptr;
    EXPECT_EQ(qel_signature_get_signer(s, &signer), QEL_SUCCESS);
    char *fp = nullptr;
    EXPECT_EQ(qel_key_get_fprint(signer, &fp), QEL_SUCCESS);
    EXPECT_EQ(take(fp), alice);
    qel_key_handle_destroy(signer);
    // Only the public store holds Bob.
    EXPECT_EQ(keysig_count(b), 1u);
    // gpg keeps it on Bob's key. (It checks a direct-key signature only as one made by the key
    // itself, so its check has nothing to say about this one.)
    auto ring = into_gpg(ffi);
    EXPECT_EQ(sigs_of(listed_sigs(*home, ring, bob), "0x1f", alice).size(), 1u);
    EXPECT_TRUE(sigs_of(listed_sigs(*home, ring, alice), "0x1f", alice).empty());
}

TEST_F(FfiKeySig, KeyAndSubkeyRevocations)
{
    Ffi ffi;
    ffi.load(alice_sec);
    ffi.load(bob_sec);
    Key a(ffi, alice), sub(a, 0), b(ffi, bob);
    Sig none;
    EXPECT_EQ(qel_key_get_revocation_signature(a, none.out()), QEL_SUCCESS);
    EXPECT_EQ(none.h, nullptr);
    // The subkey's binding is its one key-level signature.
    EXPECT_EQ(keysig_count(sub), 1u);

    // Only Alice may revoke her subkey.
    Sig refused;
    std::string log = logged([&] {
        EXPECT_EQ(qel_key_revocation_signature_create(b, sub, refused.out()),
                  QEL_ERROR_BAD_PARAMETERS);
    });
    EXPECT_EQ(refused.h, nullptr);
    EXPECT_TRUE(contains(log, "Subkey may be revoked only by its primary key.")) << log;
    EXPECT_EQ(qel_key_revocation_signature_create(sub, sub, refused.out()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(refused.h, nullptr);

    {
        Sig s;
        ASSERT_EQ(qel_key_revocation_signature_create(a, sub, s.out()), QEL_SUCCESS);
        EXPECT_EQ(sig_type(s), "subkey revocation");
        EXPECT_EQ(qel_key_signature_set_revocation_reason(s, "superseded", "replaced by a new one"),
                  QEL_SUCCESS);
        ASSERT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
    }
    EXPECT_TRUE(revoked(sub));
    EXPECT_FALSE(revoked(a));
    EXPECT_EQ(keysig_count(sub), 2u);
    char *reason = nullptr;
    EXPECT_EQ(qel_key_get_revocation_reason(sub, &reason), QEL_SUCCESS);
    EXPECT_EQ(take(reason), "replaced by a new one");
    Sig subrev;
    EXPECT_EQ(qel_key_get_revocation_signature(sub, subrev.out()), QEL_SUCCESS);
    ASSERT_NE(subrev.h, nullptr);
    EXPECT_EQ(sig_type(subrev), "subkey revocation");

    {
        Sig s;
        ASSERT_EQ(qel_key_revocation_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
        EXPECT_EQ(sig_type(s), "key revocation");
        // No text: the key shows the default text of the code.
        EXPECT_EQ(qel_key_signature_set_revocation_reason(s, "COMPROMISED", nullptr), QEL_SUCCESS);
        ASSERT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
    }
    EXPECT_TRUE(revoked(a));
    reason = nullptr;
    EXPECT_EQ(qel_key_get_revocation_reason(a, &reason), QEL_SUCCESS);
    EXPECT_EQ(take(reason), "Key material has been compromised");
    bool compromised = false;
    EXPECT_EQ(qel_key_is_compromised(a, &compromised), QEL_SUCCESS);
    EXPECT_TRUE(compromised);
    Sig keyrev;
    EXPECT_EQ(qel_key_get_revocation_signature(a, keyrev.out()), QEL_SUCCESS);
    ASSERT_NE(keyrev.h, nullptr);
    EXPECT_EQ(sig_type(keyrev), "key revocation");
    // The signature itself carries the empty text.
    char *code = nullptr;
    reason = nullptr;
    EXPECT_EQ(qel_signature_get_revocation_reason(keyrev, &code, &reason), QEL_SUCCESS);
    EXPECT_EQ(take(code), "compromised");
    EXPECT_EQ(take(reason), "");
    EXPECT_EQ(keysig_count(a), 1u);

    // Both stores took them: the secret keys saved and loaded alone say so too.
    {
        std::string file = home->file("revoked-secret.gpg");
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, file.c_str()), QEL_SUCCESS);
        EXPECT_EQ(qel_save_keys(ffi, "GPG", out, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
        qel_output_destroy(out);
        Ffi secret;
        secret.load(read_file(file), QEL_LOAD_SAVE_SECRET_KEYS);
        Key sa(secret, alice), ssub(sa, 0);
        bool have = false;
        EXPECT_EQ(qel_key_have_public(sa, &have), QEL_SUCCESS);
        EXPECT_FALSE(have);
        EXPECT_TRUE(revoked(sa));
        EXPECT_TRUE(revoked(ssub));
    }

    auto ring = into_gpg(ffi);
    auto sigs = listed_sigs(*home, ring, alice);
    auto krev = sigs_of(sigs, "0x20", alice);
    ASSERT_EQ(krev.size(), 1u);
    EXPECT_TRUE(contains(krev[0], "hashed subpkt 29 len 1 (revocation reason 0x02 ())")) << krev[0];
    auto srev = sigs_of(sigs, "0x28", alice);
    ASSERT_EQ(srev.size(), 1u);
    EXPECT_TRUE(contains(srev[0], "(revocation reason 0x01 (replaced by a new one))")) << srev[0];

    CheckedSigs checked = check_sigs(*home, ring, {alice});
    EXPECT_EQ(checked.letters, "!!!!") << checked.letters;
    auto lines = colon_lines(*home, ring, alice);
    auto pub = record(lines, "pub");
    auto subrec = record(lines, "sub");
    ASSERT_GT(pub.size(), 1u);
    ASSERT_GT(subrec.size(), 1u);
    EXPECT_EQ(pub[1], "r");
    EXPECT_EQ(subrec[1], "r");
}

// Bob, named by Alice as her revoker, revokes her key; both here and in gpg she is revoked.
TEST_F(FfiKeySig, DesignatedRevokerRevokes)
{
    Ffi ffi;
    ffi.load(alice_sec);
    ffi.load(bob_sec);
    Key a(ffi, alice), b(ffi, bob);
    {
        Sig s;
        ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
        // Sensitive: not to be handed on with the key.
        EXPECT_EQ(qel_key_signature_set_revoker(s, b, 1), QEL_SUCCESS);
        ASSERT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
    }
    EXPECT_FALSE(revoked(a));
    {
        Sig s;
        ASSERT_EQ(qel_key_revocation_signature_create(b, a, s.out()), QEL_SUCCESS);
        EXPECT_EQ(qel_key_signature_set_revocation_reason(s, "retired", "Alice left"), QEL_SUCCESS);
        ASSERT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
    }
    EXPECT_TRUE(revoked(a));
    EXPECT_FALSE(revoked(b));
    char *reason = nullptr;
    EXPECT_EQ(qel_key_get_revocation_reason(a, &reason), QEL_SUCCESS);
    EXPECT_EQ(take(reason), "Alice left");

    auto ring = into_gpg(ffi);
    auto krev = sigs_of(listed_sigs(*home, ring, alice), "0x20", bob);
    ASSERT_EQ(krev.size(), 1u);
    auto lines = colon_lines(*home, ring, alice);
    auto pub = record(lines, "pub");
    ASSERT_GT(pub.size(), 1u);
    EXPECT_EQ(pub[1], "r");
    auto rvk = record(lines, "rvk");
    ASSERT_GT(rvk.size(), 10u) << "no rvk record";
    EXPECT_EQ(rvk[9], bob);
    // gpg marks the sensitive class with an "s".
    EXPECT_EQ(rvk[10], "c0s");
}

TEST_F(FfiKeySig, KeyRevokedByGpgReportsItsRevocation)
{
    Ffi ffi;
    ffi.load(carol_revoked, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Key c(ffi, carol);
    EXPECT_TRUE(revoked(c));
    EXPECT_EQ(keysig_count(c), 1u);
    Sig rev, first;
    ASSERT_EQ(qel_key_get_revocation_signature(c, rev.out()), QEL_SUCCESS);
    ASSERT_NE(rev.h, nullptr);
    EXPECT_EQ(sig_type(rev), "key revocation");
    EXPECT_EQ(qel_signature_is_valid(rev, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_key_get_signature_at(c, 0, first.out()), QEL_SUCCESS);
    EXPECT_EQ(sig_type(first), "key revocation");
    // A stored signature is not edited or signed again.
    EXPECT_EQ(qel_key_signature_set_revocation_reason(rev, "no", "x"), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_signature_sign(rev), QEL_ERROR_BAD_PARAMETERS);

    // The same key without the revocation.
    Ffi plain;
    plain.load(carol_pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Key  pc(plain, carol);
    // The out-parameter is cleared, not left as it was.
    qel_signature_handle_t none = reinterpret_cast<qel_signature_handle_t>(&plain);
    EXPECT_EQ(qel_key_get_revocation_signature(pc, &none), QEL_SUCCESS);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(keysig_count(pc), 0u);
}

TEST_F(FfiKeySig, EditorRefusalsChangeNothing)
{
    Ffi ffi;
    ffi.load(alice_sec);
    ffi.load(bob_sec);
    Key a(ffi, alice), b(ffi, bob);
    Sig s;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
    const qel_signature_handle_t h = s;
    struct Case {
        std::function<qel_result_t()> call;
        std::string                   line;
    };
    const Case cases[] = {
      {[&] { return qel_key_signature_set_key_flags(h, 0x43); }, "Unknown key flags: 0x40"},
      {[&] { return qel_key_signature_set_features(h, 0x09); }, "Unknown key features: 0x8"},
      {[&] { return qel_key_signature_set_key_server_prefs(h, 0x81); },
       "Unknown key server prefs: 0x1"},
      {[&] { return qel_key_signature_set_revoker(h, b, 3); }, "Unsupported flags: 2"},
      {[&] { return qel_key_signature_set_hash(h, "SM3"); }, "Invalid hash: SM3"},
      {[&] { return qel_key_signature_set_hash(h, "sha0"); }, "Invalid hash: sha0"},
      {[&] { return qel_key_signature_add_preferred_alg(h, "ROT13"); },
       "Unknown symmetric algorithm: ROT13"},
      {[&] { return qel_key_signature_add_preferred_hash(h, "ROT13"); },
       "Unknown hash algorithm: ROT13"},
      {[&] { return qel_key_signature_add_preferred_zalg(h, "ROT13"); },
       "Unknown compression algorithm: ROT13"},
      {[&] { return qel_key_signature_set_revocation_reason(h, "no longer valid", "x"); },
       "Wrong key revocation code: 32"},
      {[&] { return qel_key_signature_set_revocation_reason(h, "lost", "x"); },
       "Wrong revocation code: lost"},
    };
    for (const Case &c : cases) {
        std::string log = logged([&] { EXPECT_EQ(c.call(), QEL_ERROR_BAD_PARAMETERS) << c.line; });
        EXPECT_TRUE(contains(log, c.line)) << "want " << c.line << ", got " << log;
    }
    // What the library cannot use, a preference list may still name.
    EXPECT_EQ(qel_key_signature_add_preferred_alg(h, "SM4"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_add_preferred_hash(h, "SM3"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_features(h, 0x07), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_revocation_reason(h, nullptr, "just so"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_flags(h, 0xBF), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_flags(h, 0x03), QEL_SUCCESS);
    // No key server removes the one set before.
    EXPECT_EQ(qel_key_signature_set_key_server(h, "hkps://gone.example.org"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_server(h, nullptr), QEL_SUCCESS);
    ASSERT_EQ(qel_key_signature_sign(h), QEL_SUCCESS);

    auto ring = into_gpg(ffi);
    auto direct = sigs_of(listed_sigs(*home, ring, alice), "0x1f", alice);
    ASSERT_EQ(direct.size(), 1u);
    const std::string &d = direct[0];
    for (const std::string &want : std::vector<std::string>{"digest algo 8", "(key flags: 03)", "(features: 07)", "(pref-sym-algos: 105)",
          "(pref-hash-algos: 105)", "(revocation reason 0x00 (just so))"}) {
        EXPECT_TRUE(contains(d, want)) << want << "\n" << d;
    }
    for (const std::string &absent : std::vector<std::string>{"pref-zip-algos", "keyserver preferences", "preferred keyserver", "revocation key", "subpkt 27 len 1 (key flags: bf)"}) {
        EXPECT_FALSE(contains(d, absent)) << absent << "\n" << d;
    }
}

TEST_F(FfiKeySig, SigningNeedsTheSignersSecretKeyAndPassword)
{
    Ffi ffi;
    ffi.load(alice_sec);
    Key a(ffi, alice);
    Sig s;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_flags(s, 0x01), QEL_SUCCESS);

    ffi.pass.password = nullptr;
    std::string log = logged([&] { EXPECT_EQ(qel_key_signature_sign(s), QEL_ERROR_BAD_PASSWORD); });
    EXPECT_TRUE(contains(log, "Failed to unlock secret key")) << log;
    EXPECT_EQ(ffi.pass.ops, std::vector<std::string>{"unlock"});
    EXPECT_EQ(keysig_count(a), 0u);
    ffi.pass.password = "wrong";
    EXPECT_EQ(qel_key_signature_sign(s), QEL_ERROR_BAD_PASSWORD);
    EXPECT_TRUE(locked(a));
    // Still new: it can be edited and signed once the password comes.
    EXPECT_EQ(qel_key_signature_set_key_flags(s, 0x03), QEL_SUCCESS);
    ffi.pass.password = PASSWORD.c_str();
    EXPECT_EQ(qel_key_signature_sign(s), QEL_SUCCESS);
    EXPECT_TRUE(locked(a));
    EXPECT_EQ(keysig_count(a), 1u);

    // An unlocked signer asks for nothing and stays unlocked.
    ASSERT_EQ(qel_key_unlock(a, PASSWORD.c_str()), QEL_SUCCESS);
    ffi.pass.ops.clear();
    Sig again;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, again.out()), QEL_SUCCESS);
    // Ed25519 signs deterministically: other contents, or it would be the first one again.
    EXPECT_EQ(qel_key_signature_set_key_flags(again, 0x02), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_sign(again), QEL_SUCCESS);
    EXPECT_TRUE(ffi.pass.ops.empty());
    EXPECT_FALSE(locked(a));
    EXPECT_EQ(keysig_count(a), 2u);

    // The signer's secret key left the store: nothing signs it.
    Sig orphan;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, orphan.out()), QEL_SUCCESS);
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_sign(orphan), QEL_ERROR_BAD_STATE);
    EXPECT_EQ(qel_key_signature_set_key_flags(orphan, 0x01), QEL_SUCCESS);
    EXPECT_EQ(keysig_count(a), 2u);

    // A new signature destroyed unsigned leaves the key alone.
    Ffi other;
    other.load(alice_sec);
    Key oa(other, alice);
    {
        Sig dropped;
        ASSERT_EQ(qel_key_revocation_signature_create(oa, nullptr, dropped.out()), QEL_SUCCESS);
    }
    EXPECT_FALSE(revoked(oa));
    EXPECT_EQ(keysig_count(oa), 0u);
}

// A password callback that unloads the public store before it answers: the key the signature
// was for is gone, so nothing is signed and the signer is locked again.
TEST_F(FfiKeySig, PasswordCallbackThatUnloadsTheTargetStopsTheSigning)
{
    Ffi ffi;
    ffi.load(alice_sec);
    Key a(ffi, alice);
    Sig s;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
    auto unload_then_answer = [](qel_ffi_t ffi, void *, qel_key_handle_t, const char *, char buf[],
                                 size_t len) -> bool {
        EXPECT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        if (len <= PASSWORD.size()) {
            return false;
        }
        std::memcpy(buf, PASSWORD.c_str(), PASSWORD.size() + 1);
        return true;
    };
    ASSERT_EQ(qel_ffi_set_pass_provider(ffi, unload_then_answer, nullptr), QEL_SUCCESS);
    qel_result_t res = 0;
    std::string  log = logged([&] { res = qel_key_signature_sign(s); });
    EXPECT_EQ(res, QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_TRUE(contains(log, "Key was removed while the signer was unlocked.")) << log;
    // The secret half is left, locked and without the signature.
    EXPECT_TRUE(locked(a));
    EXPECT_EQ(keysig_count(a), 0u);
}

// The key a new signature was made for is unloaded before the signing: the signing does not
// follow the handle's pointer to it, and the secret half left behind gets nothing.
TEST_F(FfiKeySig, TargetUnloadedBeforeSigningIsNotSigned)
{
    Ffi ffi;
    ffi.load(alice_sec);
    Key a(ffi, alice);
    Sig s;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
    EXPECT_EQ(qel_key_signature_set_key_flags(s, 0x01), QEL_SUCCESS);
    // Unlocked already, so that no password callback stands between the check and the signing.
    ASSERT_EQ(qel_key_unlock(a, PASSWORD.c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    qel_result_t res = 0;
    std::string  log = logged([&] { res = qel_key_signature_sign(s); });
    EXPECT_EQ(res, QEL_ERROR_BAD_STATE);
    EXPECT_TRUE(contains(log, "Target key not found.")) << log;
    EXPECT_EQ(keysig_count(a), 0u);
    EXPECT_FALSE(locked(a));
    // Still new and unsigned: its editors take it.
    EXPECT_EQ(qel_key_signature_set_key_flags(s, 0x03), QEL_SUCCESS);
}

// A key callback, asked for the signer's secret half, that removes the key whose user ID is to be
// certified before it loads that half: the user ID's key is gone from under its handle, so no
// certification is made for it.
TEST_F(FfiKeySig, KeyCallbackThatRemovesTheUserIdsKeyStopsTheCertification)
{
    Ffi ffi;
    ffi.load(alice_sec, QEL_LOAD_SAVE_PUBLIC_KEYS);
    ffi.load(bob_sec, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Key a(ffi, alice), b(ffi, bob);
    Uid u(a, 0);
    auto remove_then_load = [](qel_ffi_t ffi, void *, const char *, const char *, bool) {
        {
            Key gone(ffi, alice);
            EXPECT_EQ(qel_key_remove(gone, QEL_KEY_REMOVE_PUBLIC | QEL_KEY_REMOVE_SUBKEYS), QEL_SUCCESS);
        }
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, bob_sec.data(), bob_sec.size(), false), QEL_SUCCESS);
        EXPECT_EQ(qel_load_keys(ffi, "GPG", in, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
        qel_input_destroy(in);
    };
    ASSERT_EQ(qel_ffi_set_key_provider(ffi, remove_then_load, nullptr), QEL_SUCCESS);
    Sig          s;
    qel_result_t res = 0;
    std::string  log = logged([&] { res = qel_key_certification_create(b, u, nullptr, s.out()); });
    EXPECT_EQ(res, QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_TRUE(contains(log, "Target key not found.")) << log;
    EXPECT_EQ(s.h, nullptr);
    // The signer came through, with the secret half that the callback loaded.
    EXPECT_TRUE(locked(b));
}

TEST_F(FfiKeySig, NullArgumentsAndBadIndexes)
{
    Ffi ffi;
    ffi.load(alice_sec);
    Key                    a(ffi, alice);
    Uid                    u(a, 0);
    Sig                    s;
    ASSERT_EQ(qel_key_direct_signature_create(a, nullptr, s.out()), QEL_SUCCESS);
    qel_signature_handle_t h = s, out = nullptr;
    size_t                 n = 0;
    char *                 text = nullptr;
    const qel_result_t     N = QEL_ERROR_NULL_POINTER, B = QEL_ERROR_BAD_PARAMETERS;
    struct Case {
        const char *                  what;
        std::function<qel_result_t()> call;
        qel_result_t                  want;
    };
    const Case cases[] = {
      {"signature_count", [&] { return qel_key_get_signature_count(nullptr, &n); }, N},
      {"signature_count out", [&] { return qel_key_get_signature_count(a, nullptr); }, N},
      {"signature_at", [&] { return qel_key_get_signature_at(nullptr, 0, &out); }, N},
      {"signature_at out", [&] { return qel_key_get_signature_at(a, 0, nullptr); }, N},
      {"signature_at index", [&] { return qel_key_get_signature_at(a, 0, &out); }, B},
      {"revocation_signature", [&] { return qel_key_get_revocation_signature(nullptr, &out); }, N},
      {"revocation_signature out", [&] { return qel_key_get_revocation_signature(a, nullptr); }, N},
      {"revoker_count", [&] { return qel_key_get_revoker_count(nullptr, &n); }, N},
      {"revoker_count out", [&] { return qel_key_get_revoker_count(a, nullptr); }, N},
      {"revoker_at", [&] { return qel_key_get_revoker_at(nullptr, 0, &text); }, N},
      {"revoker_at out", [&] { return qel_key_get_revoker_at(a, 0, nullptr); }, N},
      {"revoker_at index", [&] { return qel_key_get_revoker_at(a, 0, &text); }, B},
      {"direct signer", [&] { return qel_key_direct_signature_create(nullptr, a, &out); }, N},
      {"direct out", [&] { return qel_key_direct_signature_create(a, a, nullptr); }, N},
      {"certification signer", [&] { return qel_key_certification_create(nullptr, u, nullptr, &out); }, N},
      {"certification uid", [&] { return qel_key_certification_create(a, nullptr, nullptr, &out); }, N},
      {"certification out", [&] { return qel_key_certification_create(a, u, nullptr, nullptr); }, N},
      {"certification type", [&] { return qel_key_certification_create(a, u, "", &out); }, B},
      {"revocation signer", [&] { return qel_key_revocation_signature_create(nullptr, a, &out); }, N},
      {"revocation out", [&] { return qel_key_revocation_signature_create(a, a, nullptr); }, N},
      {"set_hash", [&] { return qel_key_signature_set_hash(nullptr, "SHA256"); }, N},
      {"set_hash name", [&] { return qel_key_signature_set_hash(h, nullptr); }, N},
      {"set_creation", [&] { return qel_key_signature_set_creation(nullptr, 1); }, N},
      {"set_key_flags", [&] { return qel_key_signature_set_key_flags(nullptr, 1); }, N},
      {"set_key_expiration", [&] { return qel_key_signature_set_key_expiration(nullptr, 1); }, N},
      {"set_features", [&] { return qel_key_signature_set_features(nullptr, 1); }, N},
      {"add_preferred_alg", [&] { return qel_key_signature_add_preferred_alg(nullptr, "AES256"); }, N},
      {"add_preferred_alg name", [&] { return qel_key_signature_add_preferred_alg(h, nullptr); }, N},
      {"add_preferred_hash", [&] { return qel_key_signature_add_preferred_hash(nullptr, "SHA256"); }, N},
      {"add_preferred_hash name", [&] { return qel_key_signature_add_preferred_hash(h, nullptr); }, N},
      {"add_preferred_zalg", [&] { return qel_key_signature_add_preferred_zalg(nullptr, "ZIP"); }, N},
      {"add_preferred_zalg name", [&] { return qel_key_signature_add_preferred_zalg(h, nullptr); }, N},
      {"add_preferred_zalg bad", [&] { return qel_key_signature_add_preferred_zalg(h, ""); }, B},
      {"set_primary_uid", [&] { return qel_key_signature_set_primary_uid(nullptr, true); }, N},
      {"set_key_server", [&] { return qel_key_signature_set_key_server(nullptr, "x"); }, N},
      {"set_key_server_prefs", [&] { return qel_key_signature_set_key_server_prefs(nullptr, 0); }, N},
      {"set_revocation_reason", [&] { return qel_key_signature_set_revocation_reason(nullptr, "no", "x"); }, N},
      {"set_revoker", [&] { return qel_key_signature_set_revoker(nullptr, a, 0); }, N},
      {"set_revoker key", [&] { return qel_key_signature_set_revoker(h, nullptr, 0); }, N},
      {"set_trust_level", [&] { return qel_key_signature_set_trust_level(nullptr, 1, 1); }, N},
      {"sign", [&] { return qel_key_signature_sign(nullptr); }, N},
    };
    for (const Case &c : cases) {
        out = nullptr;
        text = nullptr;
        EXPECT_EQ(c.call(), c.want) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(text, nullptr) << c.what;
    }
    // The handle came through all of it unchanged and still signs.
    EXPECT_EQ(qel_key_signature_sign(h), QEL_SUCCESS);
    EXPECT_EQ(keysig_count(a), 1u);
}

} // namespace
