// Test helpers for key generation through the C interface: a library object, key handles and
// their properties, the stores saved as gpg reads them, and gpg's view of a generated key
// (listing, self-signatures, preferences, and signing with the secret as protected). Header-only:
// the programs that include it link the shared library, which the support library does not.
#ifndef QEL_TESTS_SUPPORT_FFI_GENERATE_KEYS_H
#define QEL_TESTS_SUPPORT_FFI_GENERATE_KEYS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_key_handle.h"
#include "support/gnupg_home.h"
#include "support/gnupg_listing.h"
#include "support/gnupg_use.h"
#include "support/log_capture.h"

namespace qel_test {

struct GenFfi {
    qel_ffi_t ffi = nullptr;
    explicit GenFfi(const char *pub = "GPG", const char *sec = "GPG")
    {
        EXPECT_EQ(qel_ffi_create(&ffi, pub, sec), QEL_SUCCESS);
    }
    ~GenFfi() { qel_ffi_destroy(ffi); }
    GenFfi(const GenFfi &) = delete;
    GenFfi &operator=(const GenFfi &) = delete;
    operator qel_ffi_t() const { return ffi; }

    size_t pub_count() const
    {
        size_t n = 0;
        EXPECT_EQ(qel_get_public_key_count(ffi, &n), QEL_SUCCESS);
        return n;
    }
    size_t sec_count() const
    {
        size_t n = 0;
        EXPECT_EQ(qel_get_secret_key_count(ffi, &n), QEL_SUCCESS);
        return n;
    }
    // The stores (QEL_LOAD_SAVE_* flags) as a GPG keyring.
    bytes save(uint32_t flags) const
    {
        qel_output_t out = nullptr;
        EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        EXPECT_EQ(qel_save_keys(ffi, "GPG", out, flags), QEL_SUCCESS);
        uint8_t *buf = nullptr;
        size_t   len = 0;
        EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
        bytes data(buf, buf + len);
        qel_output_destroy(out);
        return data;
    }
    void load(const bytes &data, uint32_t flags) const
    {
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, data.data(), data.size(), true), QEL_SUCCESS);
        EXPECT_EQ(qel_load_keys(ffi, "GPG", in, flags), QEL_SUCCESS);
        qel_input_destroy(in);
    }
};

// How long a generated key lasts unless told otherwise: 730 days.
constexpr uint32_t GEN_DEFAULT_EXPIRATION = 63072000;

// A password callback: gives the answers in turn (a null one declines; the last repeats, none at
// all declines) and records what it was asked, with whether a key handle came along.
struct GenAsker {
    std::vector<const char *> answers;
    std::vector<std::string>  ops;
    static bool
    cb(qel_ffi_t, void *ctx, qel_key_handle_t key, const char *op, char buf[], size_t len)
    {
        auto * self = static_cast<GenAsker *>(ctx);
        size_t i = self->ops.size();
        self->ops.push_back(std::string(op) + (key ? "" : " (no key)"));
        const char *answer =
          self->answers.empty() ? nullptr : self->answers[std::min(i, self->answers.size() - 1)];
        if (!answer) {
            return false;
        }
        snprintf(buf, len, "%s", answer);
        return true;
    }
    void install(qel_ffi_t ffi) { ASSERT_EQ(qel_ffi_set_pass_provider(ffi, cb, this), QEL_SUCCESS); }
};

// Whether the stored secret opens with `password`; the key ends locked.
inline bool
gen_unlocks(qel_key_handle_t h, const char *password)
{
    EXPECT_EQ(qel_key_lock(h), QEL_SUCCESS);
    qel_result_t res = qel_key_unlock(h, password);
    EXPECT_EQ(qel_key_lock(h), QEL_SUCCESS);
    return res == QEL_SUCCESS;
}

// Owns a key handle.
using GenHandle = KeyHandle;

// Owns a generation operation.
struct GenOp {
    qel_op_generate_t op = nullptr;
    GenOp() = default;
    ~GenOp() { qel_op_generate_destroy(op); }
    GenOp(const GenOp &) = delete;
    GenOp &operator=(const GenOp &) = delete;
    operator qel_op_generate_t() const { return op; }
};

inline std::string
gen_take(char *s)
{
    std::string r = s ? s : "(null)";
    qel_buffer_destroy(s);
    return r;
}

inline std::string
gen_fpr(qel_key_handle_t h)
{
    char *s = nullptr;
    EXPECT_EQ(qel_key_get_fprint(h, &s), QEL_SUCCESS);
    return gen_take(s);
}

inline std::string
gen_grip(qel_key_handle_t h)
{
    char *s = nullptr;
    EXPECT_EQ(qel_key_get_grip(h, &s), QEL_SUCCESS);
    return gen_take(s);
}

inline uint32_t
gen_creation(qel_key_handle_t h)
{
    uint32_t t = 0;
    EXPECT_EQ(qel_key_get_creation(h, &t), QEL_SUCCESS);
    return t;
}

inline uint32_t
gen_expiration(qel_key_handle_t h)
{
    uint32_t t = 0;
    EXPECT_EQ(qel_key_get_expiration(h, &t), QEL_SUCCESS);
    return t;
}

inline bool
gen_protected(qel_key_handle_t h)
{
    bool v = false;
    EXPECT_EQ(qel_key_is_protected(h, &v), QEL_SUCCESS);
    return v;
}

// The usages the key allows, as gpg's letters in gpg's order: "s", "c", "e", "a".
inline std::string
gen_usage_letters(qel_key_handle_t h)
{
    std::string letters;
    for (auto [name, letter] : {std::pair{"sign", 's'}, std::pair{"certify", 'c'},
                                std::pair{"encrypt", 'e'}, std::pair{"authenticate", 'a'}}) {
        bool v = false;
        EXPECT_EQ(qel_key_allows_usage(h, name, &v), QEL_SUCCESS);
        if (v) {
            letters += letter;
        }
    }
    return letters;
}

// The subkey at `idx` of a primary key handle.
inline qel_key_handle_t
gen_subkey(qel_key_handle_t primary, size_t idx)
{
    qel_key_handle_t sub = nullptr;
    EXPECT_EQ(qel_key_get_subkey_at(primary, idx, &sub), QEL_SUCCESS);
    return sub;
}

inline std::string
gen_sorted(std::string s)
{
    std::sort(s.begin(), s.end());
    return s;
}

// What gpg must make of one generated key or subkey.
struct GpgExpect {
    std::string fpr;
    int         alg;
    std::string curve;   // gpg's curve name, "" for the others
    size_t      bits;    // 0: not checked
    std::string usage;   // gpg's capability letters
    uint32_t    created;
    uint32_t    expiration; // seconds after creation, 0 none
    bool        known = true; // false: an algorithm gpg 2.2 does not have
};

// The preferences gpg reads from the primary user ID's self-signature ("S9 S7 H10 Z2 ..."
// without the feature words), "" when gpg lists no user ID.
inline std::string
gpg_uid_prefs(const GnupgHome &home, const std::string &fpr)
{
    std::string out = to_string(home.gpg_ok({"--with-colons", "--edit-key", fpr, "quit"}));
    size_t      pos = 0;
    while (pos < out.size()) {
        size_t      end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        std::vector<std::string> f = colon_fields(line);
        if (f.size() > 12 && f[0] == "uid") {
            return f[12].substr(0, f[12].find(','));
        }
    }
    return "";
}

// gpg imports the public keys of `ffi`, finds every self-signature of `primary` good and reads
// each key and subkey as expected; then takes the secret keys, refuses to certify with the
// primary key under a wrong password (when `password` is not empty), and signs, decrypts and
// signs again with every key that may, unlocking each with `password`. The agent keeps no
// password, so every use asks anew. With `use` clear, or a subkey gpg does not know, the keys
// are only imported. With `g10_secrets` the secret store is saved as the agent's key files.
inline void
expect_gpg_takes(GnupgHome &                   home,
                 const GenFfi &                ffi,
                 const GpgExpect &             primary,
                 const std::vector<GpgExpect> &subs,
                 const std::string &           userid,
                 const std::string &           password,
                 bool                          use = true,
                 bool                          g10_secrets = false)
{
    RunResult imported = home.gpg({"--import"}, ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS));
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_FALSE(contains(imported.err, "bad signature")) << imported.err;
    std::vector<ListedKey> listing = list_keys(home, primary.created + 60);
    const ListedKey *      listed = find_listed(listing, primary.fpr);
    ASSERT_NE(listed, nullptr) << "gpg did not list " << primary.fpr;
    EXPECT_EQ(std::string("ienr").find(listed->validity), std::string::npos)
      << "gpg calls the key " << listed->validity;
    auto expect_material = [](const ListedKey::Material &m, uint64_t expires, const GpgExpect &e) {
        EXPECT_EQ(m.alg, e.alg);
        if (e.bits) {
            EXPECT_EQ(m.bits, e.bits);
        }
        EXPECT_EQ(m.curve, e.curve);
        EXPECT_EQ(gen_sorted(m.usage), gen_sorted(e.usage));
        EXPECT_EQ(m.created, e.created);
        EXPECT_EQ(expires, e.expiration ? uint64_t(e.created) + e.expiration : 0);
    };
    {
        SCOPED_TRACE("primary key " + primary.fpr);
        expect_material(listed->material, listed->expires, primary);
    }
    ASSERT_EQ(listed->uids.size(), 1u);
    EXPECT_EQ(listed->uids[0].text, userid);
    size_t known = 0;
    for (const GpgExpect &sub : subs) {
        SCOPED_TRACE("subkey " + sub.fpr);
        auto it = std::find_if(listed->subs.begin(), listed->subs.end(),
                               [&](const ListedKey::Sub &s) { return s.fpr == sub.fpr; });
        if (!sub.known) {
            // Kept, if at all, as a key gpg cannot use.
            if (it != listed->subs.end()) {
                EXPECT_EQ(it->validity, 'i');
                known++;
            }
            continue;
        }
        ASSERT_NE(it, listed->subs.end()) << "gpg did not list the subkey";
        known++;
        EXPECT_EQ(std::string("ienr").find(it->validity), std::string::npos)
          << "gpg calls the subkey " << it->validity;
        expect_material(it->material, it->expires, sub);
    }
    EXPECT_EQ(listed->subs.size(), known) << "gpg lists a subkey that was not made";
    CheckedSigs checked = check_sigs(home, {}, {primary.fpr});
    ASSERT_EQ(checked.fprs, std::vector<std::string>{primary.fpr});
    EXPECT_EQ(checked.letters, std::string(1 + known, '!')) << "gpg --check-sigs";

    home.passphrase = password;
    if (g10_secrets) {
        // Key files straight into the agent's directory, as the agent keeps them.
        const std::string dir = home.file("private-keys-v1.d");
        mkdir(dir.c_str(), 0700);
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, dir.c_str()), QEL_SUCCESS);
        EXPECT_EQ(qel_save_keys(ffi, "G10", out, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
        qel_output_destroy(out);
    } else {
        RunResult secret = home.gpg({"--import"}, ffi.save(QEL_LOAD_SAVE_SECRET_KEYS));
        ASSERT_EQ(secret.status, 0) << secret.err;
        EXPECT_TRUE(contains(secret.err, "secret key imported")) << secret.err;
    }
    // gpg 2.2 finds no secret key of a family with a subkey of an algorithm it lacks.
    bool all_known = std::all_of(subs.begin(), subs.end(), [](const GpgExpect &e) { return e.known; });
    if (!use || !all_known) {
        return;
    }
    if (!password.empty()) {
        // Certifying asks for the primary key's secret as signing does.
        home.passphrase = password + " but wrong";
        RunResult wrong = home.gpg({"--quick-add-uid", primary.fpr, "Added <added@qel.test>"});
        EXPECT_NE(wrong.status, 0) << "gpg used the secret without the password";
        home.passphrase = password;
    }
    if (primary.usage.find('s') != std::string::npos) {
        SCOPED_TRACE("gpg signs with the primary key");
        expect_gpg_signs(home, primary.fpr);
    }
    for (const GpgExpect &sub : subs) {
        SCOPED_TRACE("subkey " + sub.fpr);
        if (sub.usage.find('e') != std::string::npos) {
            expect_gpg_decrypts(home, sub.fpr);
        }
        if (sub.usage.find('s') != std::string::npos) {
            expect_gpg_signs(home, sub.fpr);
        }
    }
}

// A gpg home made once per program, in which the agent keeps no password.
inline GnupgHome *
gen_gpg_home()
{
    auto *home = new GnupgHome();
    std::ofstream conf(home->file("gpg-agent.conf"), std::ios::app);
    conf << "default-cache-ttl 0\nmax-cache-ttl 0\n";
    return home;
}

// A suite whose tests share one gen_gpg_home(), made before the first of them; every test skips
// when gpg is not installed.
template <class Base> class GenGpgSuite : public Base {
  protected:
    static void
    SetUpTestSuite()
    {
        if (have_gpg()) {
            home_ = gen_gpg_home();
        }
    }
    static void
    TearDownTestSuite()
    {
        delete home_;
        home_ = nullptr;
    }
    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg not installed";
        }
    }
    inline static GnupgHome *home_ = nullptr;
};

} // namespace qel_test

#endif
