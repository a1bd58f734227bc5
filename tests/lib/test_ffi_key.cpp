// Key handles through the C interface: the properties of keys of every kind gpg makes, compared
// with gpg's own listing, handles whose keys were unloaded, and bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/ffi_json_gpg.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// gpg's colon listing: primary keys with their subkeys, in gpg's order.
using GpgKey = ColonKey;

std::vector<std::vector<GpgKey>>
gpg_listing(const GnupgHome &home, bool secret)
{
    return colon_keys(home, secret);
}

struct Ffi {
    qel_ffi_t ffi = nullptr;
    explicit Ffi(const char *pub = "GPG", const char *sec = "GPG")
    {
        EXPECT_EQ(qel_ffi_create(&ffi, pub, sec), QEL_SUCCESS);
    }
    ~Ffi() { qel_ffi_destroy(ffi); }
    operator qel_ffi_t() const { return ffi; }
    void load(const bytes &data, uint32_t flags, const char *format = "GPG")
    {
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, data.data(), data.size(), false), QEL_SUCCESS);
        EXPECT_EQ(qel_load_keys(ffi, format, in, flags), QEL_SUCCESS);
        qel_input_destroy(in);
    }
    void load_path(const std::string &path, const char *format, uint32_t flags)
    {
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_path(&in, path.c_str()), QEL_SUCCESS);
        EXPECT_EQ(qel_load_keys(ffi, format, in, flags), QEL_SUCCESS);
        qel_input_destroy(in);
    }
    bytes save(uint32_t flags)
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
};

struct Handle {
    qel_key_handle_t h = nullptr;
    Handle() = default;
    explicit Handle(qel_key_handle_t k) : h(k) {}
    ~Handle() { qel_key_handle_destroy(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator qel_key_handle_t() const { return h; }
};

std::unique_ptr<Handle>
locate(qel_ffi_t ffi, const char *type, const std::string &id)
{
    qel_key_handle_t h = nullptr;
    EXPECT_EQ(qel_locate_key(ffi, type, id.c_str(), &h), QEL_SUCCESS) << type << " " << id;
    return std::make_unique<Handle>(h);
}

// A string property, "(error N)" on failure and "(null)" for a null answer.
std::string
str_prop(qel_result_t (*fn)(qel_key_handle_t, char **), qel_key_handle_t h)
{
    char *       s = nullptr;
    qel_result_t res = fn(h, &s);
    if (res) {
        return "(error " + std::to_string(res) + ")";
    }
    std::string out = s ? s : "(null)";
    qel_buffer_destroy(s);
    return out;
}

bool
bool_prop(qel_result_t (*fn)(qel_key_handle_t, bool *), qel_key_handle_t h)
{
    bool v = !true;
    EXPECT_EQ(fn(h, &v), QEL_SUCCESS);
    return v;
}

uint32_t
u32_prop(qel_result_t (*fn)(qel_key_handle_t, uint32_t *), qel_key_handle_t h)
{
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(fn(h, &v), QEL_SUCCESS);
    return v;
}

const std::map<int, std::string> alg_names = {
  {1, "RSA"}, {16, "ELGAMAL"}, {17, "DSA"}, {18, "ECDH"}, {19, "ECDSA"}, {22, "EDDSA"}};
const std::map<std::string, std::string> curve_names = {
  {"ed25519", "Ed25519"},       {"cv25519", "Curve25519"},
  {"nistp256", "NIST P-256"},   {"nistp384", "NIST P-384"},
  {"nistp521", "NIST P-521"},   {"brainpoolP256r1", "brainpoolP256r1"},
  {"secp256k1", "secp256k1"}};

class FfiKey : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    static inline EveryKind  made;
    static inline bytes      pub, sec;
    static inline std::vector<std::vector<GpgKey>> listed, listed_sec;

    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        // Unprotected secret keys, as the key directory loader and the re-signing need them.
        home->passphrase = "";
        made = make_every_kind(*home);
        pub = home->gpg_ok({"--export"});
        sec = home->gpg_ok({"--export-secret-keys"});
        listed = gpg_listing(*home, false);
        listed_sec = gpg_listing(*home, true);
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }
};

// Every property of every key and subkey against gpg's listing.
void
expect_like_gpg(qel_key_handle_t h, const GpgKey &g, bool primary)
{
    SCOPED_TRACE(g.kind + " " + g.fpr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(str_prop(qel_key_get_fprint, h), g.fpr);
    EXPECT_EQ(str_prop(qel_key_get_keyid, h), g.keyid);
    EXPECT_EQ(str_prop(qel_key_get_grip, h), g.grip);
    EXPECT_EQ(str_prop(qel_key_get_alg, h), alg_names.at(g.alg));
    int version = 0;
    EXPECT_EQ(qel_key_get_version(h, &version), QEL_SUCCESS);
    EXPECT_EQ(version, 4);
    if (g.curve.empty()) {
        EXPECT_EQ(u32_prop(qel_key_get_bits, h), g.bits);
        EXPECT_EQ(str_prop(qel_key_get_curve, h), "(error " + std::to_string(QEL_ERROR_BAD_PARAMETERS) + ")");
    } else {
        EXPECT_EQ(str_prop(qel_key_get_curve, h), curve_names.at(g.curve));
        // gpg gives 255 for both 25519 curves, the table 255 as well.
        EXPECT_EQ(u32_prop(qel_key_get_bits, h), g.bits);
    }
    uint32_t qbits = 0;
    if (g.alg == 17) {
        EXPECT_EQ(qel_key_get_dsa_qbits(h, &qbits), QEL_SUCCESS);
        EXPECT_EQ(qbits, 256u); // gpg's q for 2048-bit DSA
    } else {
        EXPECT_EQ(qel_key_get_dsa_qbits(h, &qbits), QEL_ERROR_BAD_PARAMETERS);
    }
    const std::pair<const char *, char> usages[] = {
      {"sign", 's'}, {"certify", 'c'}, {"encrypt", 'e'}, {"authenticate", 'a'}};
    for (const auto &u : usages) {
        bool allowed = !true;
        EXPECT_EQ(qel_key_allows_usage(h, u.first, &allowed), QEL_SUCCESS);
        EXPECT_EQ(allowed, g.usage.find(u.second) != std::string::npos) << u.first;
    }
    EXPECT_EQ(u32_prop(qel_key_get_creation, h), g.created);
    uint32_t expiration = u32_prop(qel_key_get_expiration, h);
    EXPECT_EQ(expiration ? g.created + expiration : 0, g.expires);
    // gpg marks the subkeys of a revoked key revoked too; the subkey itself is not.
    EXPECT_EQ(bool_prop(qel_key_is_revoked, h), primary && g.validity == 'r');
    EXPECT_FALSE(bool_prop(qel_key_is_expired, h));
    bool valid = !true;
    EXPECT_EQ(qel_key_is_valid(h, &valid), QEL_SUCCESS);
    EXPECT_EQ(valid, g.validity != 'r' && g.validity != 'e');
    uint32_t till = 0;
    EXPECT_EQ(qel_key_valid_till(h, &till), QEL_SUCCESS);
    if (g.validity != 'r') {
        EXPECT_EQ(till, 0xFFFFFFFFu);
    }
    EXPECT_EQ(bool_prop(qel_key_is_primary, h), primary);
    EXPECT_EQ(bool_prop(qel_key_is_sub, h), !primary);
}

TEST_F(FfiKey, EveryKindOfKeyReadsAsGpgListsIt)
{
    ASSERT_EQ(listed.size(), 8u);
    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    ffi.load(sec, QEL_LOAD_SAVE_SECRET_KEYS);
    for (size_t i = 0; i < listed.size(); i++) {
        const auto &key = listed[i];
        const auto &skey = listed_sec[i];
        ASSERT_EQ(key.size(), 2u);
        auto primary = locate(ffi, "fingerprint", key[0].fpr);
        expect_like_gpg(*primary, key[0], true);
        bool have = false;
        EXPECT_EQ(qel_key_have_public(*primary, &have), QEL_SUCCESS);
        EXPECT_TRUE(have);
        EXPECT_EQ(qel_key_have_secret(*primary, &have), QEL_SUCCESS);
        EXPECT_EQ(have, skey[0].fpr == key[0].fpr);
        EXPECT_EQ(str_prop(qel_key_get_primary_fprint, *primary),
                  "(error " + std::to_string(QEL_ERROR_BAD_PARAMETERS) + ")");

        // Subkeys in gpg's order, linked back to their primary.
        size_t count = 0;
        EXPECT_EQ(qel_key_get_subkey_count(*primary, &count), QEL_SUCCESS);
        ASSERT_EQ(count, key.size() - 1);
        for (size_t s = 1; s < key.size(); s++) {
            qel_key_handle_t h = nullptr;
            ASSERT_EQ(qel_key_get_subkey_at(*primary, s - 1, &h), QEL_SUCCESS);
            Handle sub(h);
            expect_like_gpg(sub, key[s], false);
            EXPECT_EQ(str_prop(qel_key_get_primary_fprint, sub), key[0].fpr);
            EXPECT_EQ(str_prop(qel_key_get_primary_grip, sub), key[0].grip);
            size_t none = 7;
            EXPECT_EQ(qel_key_get_subkey_count(sub, &none), QEL_SUCCESS);
            EXPECT_EQ(none, 0u);
            // Located by the subkey's own identifiers, the same key.
            for (const char *type : {"keyid", "grip"}) {
                auto again = locate(ffi, type, std::string(type) == "keyid" ? key[s].keyid : key[s].grip);
                EXPECT_EQ(str_prop(qel_key_get_fprint, *again), key[s].fpr);
            }
        }
        qel_key_handle_t h = nullptr;
        EXPECT_EQ(qel_key_get_subkey_at(*primary, count, &h), QEL_ERROR_BAD_PARAMETERS);

        // Default keys: the encryption subkey; the primary key signs and certifies.
        if (key[0].validity != 'r') {
            const std::pair<const char *, std::string> defaults[] = {
              {"encrypt", key[1].fpr}, {"sign", key[0].fpr}, {"certify", key[0].fpr}};
            for (const auto &d : defaults) {
                h = nullptr;
                ASSERT_EQ(qel_key_get_default_key(*primary, d.first, 0, &h), QEL_SUCCESS) << d.first;
                Handle def(h);
                EXPECT_EQ(str_prop(qel_key_get_fprint, def), d.second) << d.first;
            }
            h = reinterpret_cast<qel_key_handle_t>(&h);
            EXPECT_EQ(qel_key_get_default_key(*primary, "sign", 1, &h), QEL_ERROR_NO_SUITABLE_KEY);
            EXPECT_EQ(h, nullptr);
        }
    }
}

TEST_F(FfiKey, RevokedKeyTellsItsRevocation)
{
    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    auto revoked = locate(ffi, "fingerprint", made.revoked);
    ASSERT_NE(revoked->h, nullptr);
    EXPECT_TRUE(bool_prop(qel_key_is_revoked, *revoked));
    // gpg's stored certificate gives no reason code: none of the three kinds.
    EXPECT_FALSE(bool_prop(qel_key_is_superseded, *revoked));
    EXPECT_FALSE(bool_prop(qel_key_is_compromised, *revoked));
    EXPECT_FALSE(bool_prop(qel_key_is_retired, *revoked));
    EXPECT_NE(str_prop(qel_key_get_revocation_reason, *revoked).find("(error"), 0u);
    bool valid = true;
    EXPECT_EQ(qel_key_is_valid(*revoked, &valid), QEL_SUCCESS);
    EXPECT_FALSE(valid);
    qel_key_handle_t h = nullptr;
    EXPECT_EQ(qel_key_get_default_key(*revoked, "encrypt", 0, &h), QEL_ERROR_NO_SUITABLE_KEY);

    auto fine = locate(ffi, "fingerprint", made.fprs[0]);
    bool b = false;
    const auto not_revoked = {qel_key_is_superseded, qel_key_is_compromised, qel_key_is_retired};
    for (auto fn : not_revoked) {
        EXPECT_EQ(fn(*fine, &b), QEL_ERROR_BAD_PARAMETERS);
    }
    char *reason = nullptr;
    EXPECT_EQ(qel_key_get_revocation_reason(*fine, &reason), QEL_ERROR_BAD_PARAMETERS);
}

// The secret-only handle gains its public half once the public store holds the key.
TEST_F(FfiKey, SecretOnlyHandleFindsItsPublicHalf)
{
    Ffi ffi;
    ffi.load(sec, QEL_LOAD_SAVE_SECRET_KEYS);
    auto h = locate(ffi, "fingerprint", made.fprs[2]);
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    EXPECT_FALSE(bool_prop(qel_key_have_public, *h));
    EXPECT_TRUE(bool_prop(qel_key_have_secret, *h));
    EXPECT_EQ(str_prop(qel_key_get_fprint, *h), made.fprs[2]);
    EXPECT_TRUE(bool_prop(qel_key_have_public, *h));

    // Packets of each half: the public one carries no secret key packet (tag 5, 0x95/0xC5).
    uint8_t *buf = nullptr;
    size_t   len = 0;
    ASSERT_EQ(qel_get_public_key_data(*h, &buf, &len), QEL_SUCCESS);
    ASSERT_GT(len, 0u);
    EXPECT_TRUE(buf[0] == 0x99 || buf[0] == 0xC6);
    qel_buffer_destroy(buf);
    ASSERT_EQ(qel_get_secret_key_data(*h, &buf, &len), QEL_SUCCESS);
    ASSERT_GT(len, 0u);
    EXPECT_TRUE(buf[0] == 0x95 || buf[0] == 0x94 || buf[0] == 0xC5);
    qel_buffer_destroy(buf);
}

// Unloading frees the keys a handle points at: the handle then answers an error and reads
// nothing (the sanitizer tree catches a read of the freed keys).
TEST_F(FfiKey, HandleOfUnloadedKeyAnswersKeyNotFound)
{
    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    ffi.load(sec, QEL_LOAD_SAVE_SECRET_KEYS);
    auto both = locate(ffi, "fingerprint", made.fprs[0]);
    auto other = locate(ffi, "fingerprint", made.fprs[1]);
    ASSERT_NE(both->h, nullptr);

    // Secret keys gone: the public half answers, the secret one is dropped.
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    EXPECT_FALSE(bool_prop(qel_key_have_secret, *both));
    EXPECT_EQ(str_prop(qel_key_get_fprint, *both), made.fprs[0]);
    qel_key_handle_t h = nullptr;
    EXPECT_EQ(qel_key_get_default_key(*both, "sign", 0, &h), QEL_ERROR_NO_SUITABLE_KEY);
    LogCapture secret_log;
    EXPECT_EQ(qel_key_set_expiration(*both, 3600), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(contains(secret_log.text(), "Secret key required."));

    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    char *     s = nullptr;
    bool       b = false;
    uint32_t   u = 0;
    uint64_t   u64 = 0;
    size_t     n = 0;
    int        v = 0;
    uint8_t *  buf = nullptr;
    LogCapture log;
    for (qel_key_handle_t k : {both->h, other->h}) {
        EXPECT_EQ(qel_key_get_fprint(k, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_keyid(k, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_grip(k, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_alg(k, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_curve(k, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_primary_fprint(k, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_revocation_reason(k, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_bits(k, &u), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_creation(k, &u), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_expiration(k, &u), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_valid_till(k, &u), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_valid_till64(k, &u64), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_version(k, &v), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_subkey_count(k, &n), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_subkey_at(k, 0, &h), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_default_key(k, "encrypt", 0, &h), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_allows_usage(k, "sign", &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_is_valid(k, &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_is_revoked(k, &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_is_primary(k, &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_have_public(k, &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_have_secret(k, &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_get_public_key_data(k, &buf, &n), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_set_expiration(k, 0), QEL_ERROR_KEY_NOT_FOUND);
    }
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "Key " + made.fprs[0] + " is no longer loaded.")) << text;
    EXPECT_TRUE(contains(text, "Key " + made.fprs[1] + " is no longer loaded.")) << text;

    // Loaded again: a new handle finds the key, the old one stays empty.
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    auto fresh = locate(ffi, "fingerprint", made.fprs[0]);
    EXPECT_EQ(str_prop(qel_key_get_fprint, *fresh), made.fprs[0]);
    logged([&] { EXPECT_EQ(qel_key_get_fprint(*both, &s), QEL_ERROR_KEY_NOT_FOUND); });
}

// The key callback, asked for the missing public half, unloads the very key the handle holds.
TEST_F(FfiKey, KeyCallbackThatUnloadsTheHandlesKey)
{
    Ffi ffi;
    ffi.load(sec, QEL_LOAD_SAVE_SECRET_KEYS);
    auto h = locate(ffi, "fingerprint", made.fprs[1]);
    int  calls = 0;
    ASSERT_EQ(qel_ffi_set_key_provider(
                ffi,
                [](qel_ffi_t ffi, void *ctx, const char *, const char *, bool secret) {
                    ++*static_cast<int *>(ctx);
                    EXPECT_FALSE(secret);
                    EXPECT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
                },
                &calls),
              QEL_SUCCESS);
    char *fpr = nullptr;
    logged([&] { EXPECT_EQ(qel_key_get_fprint(*h, &fpr), QEL_ERROR_KEY_NOT_FOUND); });
    EXPECT_EQ(fpr, nullptr);
    EXPECT_EQ(calls, 1);
    bool have = true;
    logged([&] { EXPECT_EQ(qel_key_have_secret(*h, &have), QEL_ERROR_KEY_NOT_FOUND); });
}

// New expirations for a primary key and its subkey, saved and imported into gpg.
TEST_F(FfiKey, ExpirationChangesAreWhatGpgSees)
{
    GnupgHome own;
    own.passphrase = "";
    // Made in the past, so that each re-signing below is newer than what it replaces and gpg
    // takes it.
    const uint64_t now = time(nullptr);
    gpg_at(own, now - 1000, {"--quick-gen-key", "Expiring <exp@example.org>", "ed25519", "sign", "never"});
    std::string fpr = own.fingerprints("Expiring <exp@example.org>").at(0);
    gpg_at(own, now - 1000, {"--quick-add-key", fpr, "cv25519", "encr", "never"});
    Ffi ffi;
    ASSERT_EQ(qel_set_timestamp(ffi, now - 100), QEL_SUCCESS);
    ffi.load(own.gpg_ok({"--export"}), QEL_LOAD_SAVE_PUBLIC_KEYS);
    ffi.load(own.gpg_ok({"--export-secret-keys"}), QEL_LOAD_SAVE_SECRET_KEYS);
    auto     primary = locate(ffi, "fingerprint", fpr);
    uint32_t created = u32_prop(qel_key_get_creation, *primary);
    qel_key_handle_t h = nullptr;
    ASSERT_EQ(qel_key_get_subkey_at(*primary, 0, &h), QEL_SUCCESS);
    Handle sub(h);
    uint32_t sub_created = u32_prop(qel_key_get_creation, sub);

    ASSERT_EQ(qel_key_set_expiration(*primary, 86400 * 400), QEL_SUCCESS);
    ASSERT_EQ(qel_key_set_expiration(sub, 86400 * 30), QEL_SUCCESS);
    EXPECT_EQ(u32_prop(qel_key_get_expiration, *primary), 86400u * 400);
    EXPECT_EQ(u32_prop(qel_key_get_expiration, sub), 86400u * 30);
    uint32_t till = 0;
    EXPECT_EQ(qel_key_valid_till(sub, &till), QEL_SUCCESS);
    EXPECT_EQ(till, sub_created + 86400u * 30);

    own.gpg_ok({"--import"}, ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS));
    auto after = gpg_listing(own, false);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(after[0].size(), 2u);
    EXPECT_EQ(after[0][0].expires, created + 86400u * 400);
    EXPECT_EQ(after[0][1].expires, sub_created + 86400u * 30);

    // An end past 2106 does not fit the 32-bit answer, which says so with 0xFFFFFFFE.
    ASSERT_EQ(qel_set_timestamp(ffi, now - 75), QEL_SUCCESS);
    ASSERT_EQ(qel_key_set_expiration(*primary, 0xF0000000u), QEL_SUCCESS);
    EXPECT_EQ(qel_key_valid_till(*primary, &till), QEL_SUCCESS);
    EXPECT_EQ(till, 0xFFFFFFFEu);
    uint64_t till64 = 0;
    EXPECT_EQ(qel_key_valid_till64(*primary, &till64), QEL_SUCCESS);
    EXPECT_EQ(till64, uint64_t(created) + 0xF0000000u);

    // Removed again: gpg takes the newer self-signatures without expiry.
    ASSERT_EQ(qel_set_timestamp(ffi, now - 50), QEL_SUCCESS);
    ASSERT_EQ(qel_key_set_expiration(*primary, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_key_set_expiration(sub, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_key_valid_till(*primary, &till), QEL_SUCCESS);
    EXPECT_EQ(till, 0xFFFFFFFFu);
    own.gpg_ok({"--import"}, ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS));
    after = gpg_listing(own, false);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0][0].expires, 0u);
    EXPECT_EQ(after[0][1].expires, 0u);
}

// A subkey whose primary secret key is a GnuPG stub: found, so the key callback is not asked,
// but it cannot sign the new binding.
TEST_F(FfiKey, SubkeyExpirationNeedsThePrimarySecretKey)
{
    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    auto        primary = locate(ffi, "fingerprint", made.fprs[2]);
    std::string subfpr = listed[2][1].fpr;
    ffi.load(home->gpg_ok({"--export-secret-subkeys", subfpr + "!"}), QEL_LOAD_SAVE_SECRET_KEYS);
    auto sub = locate(ffi, "fingerprint", subfpr);
    ASSERT_TRUE(bool_prop(qel_key_have_secret, *sub));
    int calls = 0;
    ASSERT_EQ(qel_ffi_set_key_provider(
                ffi,
                [](qel_ffi_t, void *ctx, const char *, const char *, bool) {
                    ++*static_cast<int *>(ctx);
                },
                &calls),
              QEL_SUCCESS);
    logged([&] { EXPECT_EQ(qel_key_set_expiration(*sub, 3600), QEL_ERROR_UNKNOWN); });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(u32_prop(qel_key_get_expiration, *sub), 0u);
    // The primary key has no secret half at all.
    LogCapture log;
    EXPECT_EQ(qel_key_set_expiration(*primary, 3600), QEL_ERROR_UNKNOWN);
    log.text();
}

TEST_F(FfiKey, UsageNamesFlagsAndKeyFiles)
{
    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    auto h = locate(ffi, "fingerprint", made.fprs[0]);
    bool a = false, b = true;
    EXPECT_EQ(qel_key_allows_usage(*h, "Encrypt", &a), QEL_SUCCESS);
    EXPECT_EQ(qel_key_allows_usage(*h, "encrypt", &b), QEL_SUCCESS);
    EXPECT_EQ(a, b);
    qel_key_handle_t out = nullptr;
    EXPECT_EQ(qel_key_get_default_key(*h, "authenticate", 0, &out), QEL_ERROR_BAD_PARAMETERS);
    LogCapture log;
    EXPECT_EQ(qel_key_get_default_key(*h, "encrypt", 4, &out), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(contains(log.text(), "Invalid flags: 4"));
    // Public keys only: nothing to sign with.
    EXPECT_EQ(qel_key_get_default_key(*h, "sign", 0, &out), QEL_ERROR_NO_SUITABLE_KEY);

    // Keys read from a key directory have no packet kind.
    Ffi g10("KBX", "G10");
    g10.load_path(home->file("pubring.kbx"), "KBX", QEL_LOAD_SAVE_PUBLIC_KEYS);
    g10.load_path(home->file("private-keys-v1.d"), "G10", QEL_LOAD_SAVE_SECRET_KEYS);
    ASSERT_EQ(qel_unload_keys(g10, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto g = locate(g10, "fingerprint", made.fprs[0]);
    ASSERT_NE(g->h, nullptr);
    EXPECT_EQ(qel_key_is_primary(*g, &a), QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_EQ(qel_key_is_sub(*g, &a), QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_EQ(str_prop(qel_key_get_grip, *g), listed[0][0].grip);
}

// Every function with null arguments and bad names.
TEST_F(FfiKey, NullArgumentsAndBadNames)
{
    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    auto             h = locate(ffi, "fingerprint", made.fprs[0]);
    qel_key_handle_t k = *h;
    char *           s = nullptr;
    bool             b = false;
    uint32_t         u = 0;
    uint64_t         u64 = 0;
    size_t           n = 0;
    int              v = 0;
    uint8_t *        buf = nullptr;
    qel_key_handle_t out = nullptr;
    const qel_result_t N = QEL_ERROR_NULL_POINTER, B = QEL_ERROR_BAD_PARAMETERS;
    struct Case {
        const char *                  what;
        std::function<qel_result_t()> call;
        qel_result_t                  want;
    };
    const Case cases[] = {
      {"get_version", [&] { return qel_key_get_version(nullptr, &v); }, N},
      {"get_version out", [&] { return qel_key_get_version(k, nullptr); }, N},
      {"get_subkey_count", [&] { return qel_key_get_subkey_count(nullptr, &n); }, N},
      {"get_subkey_count out", [&] { return qel_key_get_subkey_count(k, nullptr); }, N},
      {"get_subkey_at", [&] { return qel_key_get_subkey_at(nullptr, 0, &out); }, N},
      {"get_subkey_at out", [&] { return qel_key_get_subkey_at(k, 0, nullptr); }, N},
      {"get_subkey_at index", [&] { return qel_key_get_subkey_at(k, 99, &out); }, B},
      {"get_default_key", [&] { return qel_key_get_default_key(nullptr, "sign", 0, &out); }, N},
      {"get_default_key usage", [&] { return qel_key_get_default_key(k, nullptr, 0, &out); }, N},
      {"get_default_key out", [&] { return qel_key_get_default_key(k, "sign", 0, nullptr); }, N},
      {"get_default_key name", [&] { return qel_key_get_default_key(k, "sing", 0, &out); }, B},
      {"get_alg", [&] { return qel_key_get_alg(nullptr, &s); }, N},
      {"get_alg out", [&] { return qel_key_get_alg(k, nullptr); }, N},
      {"get_bits", [&] { return qel_key_get_bits(nullptr, &u); }, N},
      {"get_bits out", [&] { return qel_key_get_bits(k, nullptr); }, N},
      {"get_dsa_qbits", [&] { return qel_key_get_dsa_qbits(nullptr, &u); }, N},
      {"get_dsa_qbits out", [&] { return qel_key_get_dsa_qbits(k, nullptr); }, N},
      {"get_curve", [&] { return qel_key_get_curve(nullptr, &s); }, N},
      {"get_curve out", [&] { return qel_key_get_curve(k, nullptr); }, N},
      {"get_fprint", [&] { return qel_key_get_fprint(nullptr, &s); }, N},
      {"get_fprint out", [&] { return qel_key_get_fprint(k, nullptr); }, N},
      {"get_keyid", [&] { return qel_key_get_keyid(nullptr, &s); }, N},
      {"get_keyid out", [&] { return qel_key_get_keyid(k, nullptr); }, N},
      {"get_grip", [&] { return qel_key_get_grip(nullptr, &s); }, N},
      {"get_grip out", [&] { return qel_key_get_grip(k, nullptr); }, N},
      {"get_primary_fprint", [&] { return qel_key_get_primary_fprint(nullptr, &s); }, N},
      {"get_primary_fprint out", [&] { return qel_key_get_primary_fprint(k, nullptr); }, N},
      {"get_primary_grip", [&] { return qel_key_get_primary_grip(nullptr, &s); }, N},
      {"get_primary_grip out", [&] { return qel_key_get_primary_grip(k, nullptr); }, N},
      {"get_primary_grip primary", [&] { return qel_key_get_primary_grip(k, &s); }, B},
      {"allows_usage", [&] { return qel_key_allows_usage(nullptr, "sign", &b); }, N},
      {"allows_usage usage", [&] { return qel_key_allows_usage(k, nullptr, &b); }, N},
      {"allows_usage out", [&] { return qel_key_allows_usage(k, "sign", nullptr); }, N},
      {"allows_usage name", [&] { return qel_key_allows_usage(k, "signing", &b); }, B},
      {"allows_usage empty", [&] { return qel_key_allows_usage(k, "", &b); }, B},
      {"get_creation", [&] { return qel_key_get_creation(nullptr, &u); }, N},
      {"get_creation out", [&] { return qel_key_get_creation(k, nullptr); }, N},
      {"get_expiration", [&] { return qel_key_get_expiration(nullptr, &u); }, N},
      {"get_expiration out", [&] { return qel_key_get_expiration(k, nullptr); }, N},
      {"set_expiration", [&] { return qel_key_set_expiration(nullptr, 0); }, N},
      {"is_valid", [&] { return qel_key_is_valid(nullptr, &b); }, N},
      {"is_valid out", [&] { return qel_key_is_valid(k, nullptr); }, N},
      {"valid_till", [&] { return qel_key_valid_till(nullptr, &u); }, N},
      {"valid_till out", [&] { return qel_key_valid_till(k, nullptr); }, N},
      {"valid_till64", [&] { return qel_key_valid_till64(nullptr, &u64); }, N},
      {"valid_till64 out", [&] { return qel_key_valid_till64(k, nullptr); }, N},
      {"is_revoked", [&] { return qel_key_is_revoked(nullptr, &b); }, N},
      {"is_revoked out", [&] { return qel_key_is_revoked(k, nullptr); }, N},
      {"is_expired", [&] { return qel_key_is_expired(nullptr, &b); }, N},
      {"is_expired out", [&] { return qel_key_is_expired(k, nullptr); }, N},
      {"get_revocation_reason", [&] { return qel_key_get_revocation_reason(nullptr, &s); }, N},
      {"get_revocation_reason out", [&] { return qel_key_get_revocation_reason(k, nullptr); }, N},
      {"is_superseded", [&] { return qel_key_is_superseded(nullptr, &b); }, N},
      {"is_superseded out", [&] { return qel_key_is_superseded(k, nullptr); }, N},
      {"is_compromised", [&] { return qel_key_is_compromised(nullptr, &b); }, N},
      {"is_compromised out", [&] { return qel_key_is_compromised(k, nullptr); }, N},
      {"is_retired", [&] { return qel_key_is_retired(nullptr, &b); }, N},
      {"is_retired out", [&] { return qel_key_is_retired(k, nullptr); }, N},
      {"is_primary", [&] { return qel_key_is_primary(nullptr, &b); }, N},
      {"is_primary out", [&] { return qel_key_is_primary(k, nullptr); }, N},
      {"is_sub", [&] { return qel_key_is_sub(nullptr, &b); }, N},
      {"is_sub out", [&] { return qel_key_is_sub(k, nullptr); }, N},
      {"have_secret", [&] { return qel_key_have_secret(nullptr, &b); }, N},
      {"have_secret out", [&] { return qel_key_have_secret(k, nullptr); }, N},
      {"have_public", [&] { return qel_key_have_public(nullptr, &b); }, N},
      {"have_public out", [&] { return qel_key_have_public(k, nullptr); }, N},
      {"public_key_data", [&] { return qel_get_public_key_data(nullptr, &buf, &n); }, N},
      {"public_key_data buf", [&] { return qel_get_public_key_data(k, nullptr, &n); }, N},
      {"public_key_data len", [&] { return qel_get_public_key_data(k, &buf, nullptr); }, N},
      {"secret_key_data", [&] { return qel_get_secret_key_data(nullptr, &buf, &n); }, N},
      {"secret_key_data buf", [&] { return qel_get_secret_key_data(k, nullptr, &n); }, N},
      {"secret_key_data len", [&] { return qel_get_secret_key_data(k, &buf, nullptr); }, N},
      {"secret_key_data public only", [&] { return qel_get_secret_key_data(k, &buf, &n); },
       QEL_ERROR_NO_SUITABLE_KEY},
      {"handle_destroy", [&] { return qel_key_handle_destroy(nullptr); }, QEL_SUCCESS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.what;
    }
}

} // namespace
