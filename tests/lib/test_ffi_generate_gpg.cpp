// Keys generated through the C interface's generation operation and one-call generators, handed
// to gpg: for every algorithm gpg imports the public and the secret keys, finds every
// self-signature good, reads the usage, expiration and preferences that were asked for, and signs
// and decrypts with the secrets, asking for the password of a protected key (and refusing a
// wrong one). The ML-KEM subkey is one that gpg 2.2 does not know: it must take the rest.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_generate_keys.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"

using namespace qel_test;

namespace {

// A non-leap year in seconds, 31,536,000. Twice that, the longest lifetime asked for here, is
// 63,072,000 and fits easily in 32 bits.
constexpr uint32_t YEAR = 365 * 24 * 3600;

// One generated family and what gpg must make of it.
struct Made {
    // Must equal the user ID given to the generator, since the test body looks for this string in
    // gpg.
    std::string            userid;
    // Empty for an unprotected family. The same password has to open the primary key and all
    // subkeys, because only one is handed to the gpg checks.
    std::string            password;
    GpgExpect              primary;
    // Filled in the order in which the subkeys are made.
    std::vector<GpgExpect> subs;
    std::string            prefs; // gpg's preference list, "" not checked
    // Empty means not checked, as with `prefs`.
    std::string            keyserver;
};

// `name` becomes the suffix of the test's name, so it must be unique in `CASES` and hold only
// letters, digits and underscores, as GoogleTest requires.
struct Case {
    const char *                          name;
    // Generates the keys in the given library object and fills `Made` as it goes. It returns
    // nothing, so a failed ASSERT inside ends only this function; the caller has to check for
    // fatal failures before it uses the result.
    std::function<void(GenFfi &, Made &)> make;
    // Key-store formats of the library object; G10 secrets reach gpg as the agent's key files.
    const char *pub_format = "GPG";
    const char *sec_format = "GPG";
};

// GoogleTest prints the parameter of a failing test through this; without it the report would show
// the raw bytes of the struct.
std::ostream &
operator<<(std::ostream &os, const Case &c)
{
    return os << c.name;
}

// The fingerprint and creation time are read back from the generated key, as they can't be known
// beforehand. Algorithm, curve, size, usage and expiration come from the caller, so gpg's reading
// is compared with what was asked for and not with what the library says it made.
GpgExpect
expect_of(qel_key_handle_t h, int alg, const std::string &curve, size_t bits, const std::string &usage,
          uint32_t expiration)
{
    return {gen_fpr(h), alg, curve, bits, usage, gen_creation(h), expiration, true};
}

// A password callback that answers with `PASSWORD` and records the operations it was asked for.
const char *PASSWORD = "generated through qel";
// Shared by all cases in the process, like `PASSWORD`. A maker that uses the callback sets
// `PASSWORD` and clears this list before the operations it counts, or entries of an earlier case
// would break the exact comparison.
std::vector<std::string> asked;
bool
give_password(qel_ffi_t, void *, qel_key_handle_t key, const char *op, char buf[], size_t len)
{
    // A request without a key handle is recorded with a suffix, so comparing with plain "protect"
    // or "add subkey" also proves that the library passed a key.
    asked.push_back(std::string(op) + (key ? "" : " (no key)"));
    snprintf(buf, len, "%s", PASSWORD);
    return true;
}

// A primary key and one subkey made by operations, with every setting the operation has.
void
make_op_rsa(GenFfi &ffi, Made &m)
{
    m.userid = "Operation RSA <op-rsa@qel.test>";
    m.password = "rsa operation password";
    m.keyserver = "hkp://keys.qel.test";
    GenOp op;
    ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "rsa"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_bits(op, 2048), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_userid(op, m.userid.c_str()), QEL_SUCCESS);
    // The usages added below would otherwise join the default ones, and gpg would show more than
    // the expected "ca".
    ASSERT_EQ(qel_op_generate_clear_usage(op), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_usage(op, "certify"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_usage(op, "authenticate"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_expiration(op, 2 * YEAR), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_hash(op, "SHA512"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_clear_pref_ciphers(op), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_pref_cipher(op, "AES128"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_pref_cipher(op, "CAMELLIA256"), QEL_SUCCESS);
    // The same cipher again in another letter case. The expected list holds S7 once, so names must
    // match regardless of case and a repeated preference must not be added twice.
    ASSERT_EQ(qel_op_generate_add_pref_cipher(op, "aes128"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_clear_pref_hashes(op), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_pref_hash(op, "SHA384"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_pref_hash(op, "SHA256"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_clear_pref_compression(op), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_pref_compression(op, "ZLIB"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_add_pref_compression(op, "Uncompressed"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_pref_keyserver(op, m.keyserver.c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_password(op, m.password.c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_cipher(op, "AES128"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_hash(op, "SHA512"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_mode(op, "CFB"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_iterations(op, 65536), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    GenHandle primary;
    ASSERT_EQ(qel_op_generate_get_key(op, &primary.h), QEL_SUCCESS);
    EXPECT_TRUE(gen_protected(primary));
    // Algorithm 1 is RSA in OpenPGP; the curve stays empty because the key is described by its
    // size.
    m.primary = expect_of(primary, 1, "", 2048, "ca", 2 * YEAR);
    // OpenPGP numbers in the order of the calls above: AES128 is S7, CAMELLIA256 S13, SHA384 H9,
    // SHA256 H8, ZLIB Z2 and Uncompressed Z0. Reordering those calls changes this string.
    m.prefs = "S7 S13 H9 H8 Z2 Z0";

    // The primary key is locked: the binding asks for its password through the callback.
    ASSERT_EQ(qel_key_lock(primary), QEL_SUCCESS);
    ASSERT_EQ(qel_ffi_set_pass_provider(ffi, give_password, nullptr), QEL_SUCCESS);
    // Has to match `m.password`: the callback answers from this variable and knows nothing of `m`.
    PASSWORD = "rsa operation password";
    asked.clear();
    GenOp sub;
    ASSERT_EQ(qel_op_generate_subkey_create(&sub.op, ffi, primary, "RSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_bits(sub, 2048), QEL_SUCCESS);
    // Added without clearing first, so it joins the default encryption usage, which is why "es" is
    // expected below.
    ASSERT_EQ(qel_op_generate_add_usage(sub, "sign"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_expiration(sub, YEAR), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_hash(sub, "SHA384"), QEL_SUCCESS);
    // Given directly, so protecting the subkey needs no callback. The one entry expected in
    // `asked` is therefore "add subkey", for unlocking the primary key.
    ASSERT_EQ(qel_op_generate_set_protection_password(sub, m.password.c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_cipher(sub, "AES192"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_iterations(sub, 65536), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(sub), QEL_SUCCESS);
    EXPECT_EQ(asked, std::vector<std::string>{"add subkey"});
    GenHandle subkey;
    ASSERT_EQ(qel_op_generate_get_key(sub, &subkey.h), QEL_SUCCESS);
    EXPECT_TRUE(gen_protected(subkey));
    m.subs.push_back(expect_of(subkey, 1, "", 2048, "es", YEAR));
}

// DSA with a chosen q size and an Elgamal subkey, neither expiring nor protected.
void
make_op_dsa_elgamal(GenFfi &ffi, Made &m)
{
    m.userid = "Operation DSA <op-dsa@qel.test>";
    GenOp op;
    ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "DSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_bits(op, 1024), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_dsa_qbits(op, 160), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_userid(op, m.userid.c_str()), QEL_SUCCESS);
    // Zero has to be set explicitly for a key that never expires; a key whose expiration is left
    // alone is expected to get `GEN_DEFAULT_EXPIRATION`, as in `make_op_eddsa`. The same holds for
    // the subkey.
    ASSERT_EQ(qel_op_generate_set_expiration(op, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    GenHandle primary;
    ASSERT_EQ(qel_op_generate_get_key(op, &primary.h), QEL_SUCCESS);
    EXPECT_FALSE(gen_protected(primary));
    // Usage was never set, so "sc" checks the default for a DSA primary key. 17 is DSA and 16,
    // below, Elgamal.
    m.primary = expect_of(primary, 17, "", 1024, "sc", 0);
    GenOp sub;
    ASSERT_EQ(qel_op_generate_subkey_create(&sub.op, ffi, primary, "ELGAMAL"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_bits(sub, 1024), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_expiration(sub, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(sub), QEL_SUCCESS);
    GenHandle subkey;
    ASSERT_EQ(qel_op_generate_get_key(sub, &subkey.h), QEL_SUCCESS);
    m.subs.push_back(expect_of(subkey, 16, "", 1024, "e", 0));
}

// EdDSA with a Curve25519 subkey and, when asked for, an ML-KEM-768+X25519 subkey, each protected
// with the password the callback gives.
void
make_op_eddsa(GenFfi &ffi, Made &m, bool with_mlkem)
{
    m.userid = "Operation EdDSA <op-eddsa@qel.test>";
    // Assigns right to left: the callback's pointer first, then a copy of the text into `m`, so
    // the two can't differ.
    m.password = PASSWORD = "eddsa callback password";
    ASSERT_EQ(qel_ffi_set_pass_provider(ffi, give_password, nullptr), QEL_SUCCESS);
    asked.clear();
    GenOp op;
    ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_userid(op, m.userid.c_str()), QEL_SUCCESS);
    // Makes the operation fetch its protection password from the callback, which records
    // "protect".
    ASSERT_EQ(qel_op_generate_set_request_password(op, true), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_iterations(op, 65536), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    GenHandle primary;
    ASSERT_EQ(qel_op_generate_get_key(op, &primary.h), QEL_SUCCESS);
    EXPECT_TRUE(gen_protected(primary));
    m.primary = expect_of(primary, 22, "ed25519", 0, "sc", GEN_DEFAULT_EXPIRATION);
    // Each entry becomes one subkey and adds one "protect" to `asked`. With the primary key that
    // makes 1 + 2 = 3 requests with ML-KEM and 1 + 1 = 2 without.
    std::vector<const char *> algs = {"ECDH"};
    if (with_mlkem) {
        algs.push_back("ML-KEM-768+X25519");
    }
    for (const char *alg : algs) {
        GenOp sub;
        ASSERT_EQ(qel_op_generate_subkey_create(&sub.op, ffi, primary, alg), QEL_SUCCESS);
        // Only ECDH is given a curve; the ML-KEM name already fixes its own.
        if (std::string(alg) == "ECDH") {
            ASSERT_EQ(qel_op_generate_set_curve(sub, "curve25519"), QEL_SUCCESS);
        }
        ASSERT_EQ(qel_op_generate_set_request_password(sub, true), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_protection_iterations(sub, 65536), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_execute(sub), QEL_SUCCESS);
        GenHandle subkey;
        ASSERT_EQ(qel_op_generate_get_key(sub, &subkey.h), QEL_SUCCESS);
        EXPECT_TRUE(gen_protected(subkey));
        // 18 is ECDH and 35 ML-KEM-768+X25519. The library calls the curve "curve25519", but gpg
        // reports "cv25519", so gpg's spelling is expected. Sizes are left at 0 for keys described
        // by a curve.
        GpgExpect e = expect_of(subkey, std::string(alg) == "ECDH" ? 18 : 35,
                                std::string(alg) == "ECDH" ? "cv25519" : "", 0, "e",
                                GEN_DEFAULT_EXPIRATION);
        // False for the ML-KEM subkey only, which gpg 2.2 can't read.
        e.known = std::string(alg) == "ECDH";
        m.subs.push_back(e);
    }
    // The primary key stayed unlocked after generation: no binding asked for a password.
    EXPECT_EQ(asked, std::vector<std::string>(1 + algs.size(), "protect"));
}

// The one-call generators. `sub_alg`, `sub_curve`: of the subkey gpg must see.
struct OneCall {
    // Takes the library object, the user ID, the password or null, and the handle to fill.
    // Generators with further parameters are wrapped in lambdas that fix them.
    std::function<qel_result_t(qel_ffi_t, const char *, const char *, qel_key_handle_t *)> call;
    int         alg;
    std::string curve;
    size_t      bits;
    // With 0 the other `sub_` fields are not read.
    int         sub_alg; // 0: no subkey
    std::string sub_curve;
    size_t      sub_bits;
    std::string sub_usage;
    // Decides both whether a password is passed and whether the keys must come out protected.
    bool        protect;
};

void
make_one_call(GenFfi &ffi, Made &m, const OneCall &c, const std::string &name)
{
    m.userid = "One call " + name + " <" + name + "@qel.test>";
    m.password = c.protect ? "one call " + name : "";
    GenHandle primary;
    // An unprotected key is asked for with a null password, not an empty one.
    ASSERT_EQ(c.call(ffi, m.userid.c_str(), c.protect ? m.password.c_str() : nullptr, &primary.h),
              QEL_SUCCESS);
    EXPECT_EQ(gen_protected(primary), c.protect);
    m.primary = expect_of(primary, c.alg, c.curve, c.bits, "sc", GEN_DEFAULT_EXPIRATION);
    // Neither of the counts accepted below, so a call that succeeds without writing the count
    // still fails the test.
    size_t count = 99;
    ASSERT_EQ(qel_key_get_subkey_count(primary, &count), QEL_SUCCESS);
    ASSERT_EQ(count, c.sub_alg ? 1u : 0u);
    if (c.sub_alg) {
        GenHandle sub(gen_subkey(primary, 0));
        EXPECT_EQ(gen_protected(sub), c.protect);
        m.subs.push_back(
          expect_of(sub, c.sub_alg, c.sub_curve, c.sub_bits, c.sub_usage, GEN_DEFAULT_EXPIRATION));
    }
}

// The lambda owns a copy of `c`, which is gone when the test runs, but keeps only the pointer to
// `name`; pass a string literal. The key-store formats stay at their defaults.
Case
one_call(const char *name, OneCall c)
{
    return {name, [c, name](GenFfi &ffi, Made &m) { make_one_call(ffi, m, c, name); }};
}

// Takes the curve's name twice because the library and gpg may spell it differently, as "NIST
// P-256" and "nistp256". Both keys use the same curve: ECDSA (19) for the primary key and ECDH
// (18) for the encryption subkey.
Case
ec_case(const char *name, const char *curve, const char *gpg_curve, bool protect)
{
    std::string cv = curve;
    return one_call(name,
                    {[cv](qel_ffi_t f, const char *uid, const char *pw, qel_key_handle_t *h) {
                         return qel_generate_key_ec(f, cv.c_str(), uid, pw, h);
                     },
                     19, gpg_curve, 0, 18, gpg_curve, 0, "e", protect});
}

const std::vector<Case> CASES = {
  {"op_rsa_every_setting", make_op_rsa},
  {"op_dsa_elgamal", make_op_dsa_elgamal},
  {"op_eddsa_cv25519_mlkem", [](GenFfi &f, Made &m) { make_op_eddsa(f, m, true); }},
  {"op_kbx_g10_eddsa_cv25519", [](GenFfi &f, Made &m) { make_op_eddsa(f, m, false); }, "KBX", "G10"},
  ec_case("ec_nistp256", "NIST P-256", "nistp256", true),
  ec_case("ec_nistp384", "NIST P-384", "nistp384", false),
  ec_case("ec_nistp521", "NIST P-521", "nistp521", true),
  ec_case("ec_brainpoolp256", "brainpoolP256r1", "brainpoolP256r1", false),
  ec_case("ec_brainpoolp384", "brainpoolP384r1", "brainpoolP384r1", true),
  ec_case("ec_brainpoolp512", "brainpoolP512r1", "brainpoolP512r1", false),
  ec_case("ec_secp256k1", "secp256k1", "secp256k1", true),
  one_call("key_25519",
           {qel_generate_key_25519, 22, "ed25519", 0, 18, "cv25519", 0, "e", true}),
  one_call("key_rsa",
           {[](qel_ffi_t f, const char *uid, const char *pw, qel_key_handle_t *h) {
                return qel_generate_key_rsa(f, 2048, 2048, uid, pw, h);
            },
            1, "", 2048, 1, "", 2048, "e", true}),
  one_call("key_rsa_alone",
           {[](qel_ffi_t f, const char *uid, const char *pw, qel_key_handle_t *h) {
                // A subkey size of 0 asks for no subkey, which matches the `sub_alg` of 0 below.
                return qel_generate_key_rsa(f, 2048, 0, uid, pw, h);
            },
            1, "", 2048, 0, "", 0, "", true}),
  one_call("key_dsa_eg",
           {[](qel_ffi_t f, const char *uid, const char *pw, qel_key_handle_t *h) {
                return qel_generate_key_dsa_eg(f, 1024, 1024, uid, pw, h);
            },
            17, "", 1024, 16, "", 1024, "e", false}),
  // A subkey that cannot encrypt is made for signing, with its back-signature.
  one_call("key_ex_eddsa_ecdsa",
           {[](qel_ffi_t f, const char *uid, const char *pw, qel_key_handle_t *h) {
                // No curve is named for the EdDSA primary key, and Ed25519 is expected; the ECDSA
                // subkey needs its curve named.
                return qel_generate_key_ex(f, "EDDSA", "ECDSA", 0, 0, nullptr, "secp256k1", uid,
                                           pw, h);
            },
            22, "ed25519", 0, 19, "secp256k1", 0, "s", true}),
};

class GenerateGpg : public GenGpgSuite<testing::TestWithParam<Case>> {};

// Generates first, then has gpg import and use the keys. The preference check comes after that
// because it looks the key up by fingerprint in the same gpg home.
TEST_P(GenerateGpg, GpgTakesPublicAndSecretAsMade)
{
    const Case &c = GetParam();
    GenFfi      ffi(c.pub_format, c.sec_format);
    Made        m;
    ASSERT_NO_FATAL_FAILURE(c.make(ffi, m));
    // Tells the helper that the secrets arrive as the agent's key files.
    const bool g10 = std::string(c.sec_format) == "G10";
    ASSERT_NO_FATAL_FAILURE(
      expect_gpg_takes(*home_, ffi, m.primary, m.subs, m.userid, m.password, true, g10));
    if (!m.prefs.empty()) {
        EXPECT_EQ(gpg_uid_prefs(*home_, m.primary.fpr), m.prefs);
    }
    if (!m.keyserver.empty()) {
        // Reads the keyserver from the packet listing of the saved public keys, which gpg takes as
        // input here, independent of what was imported.
        std::string packets =
          to_string(home_->gpg_ok({"--list-packets"}, ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS)));
        EXPECT_TRUE(contains(packets, "preferred keyserver: " + m.keyserver)) << packets;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAlgorithm,
                         GenerateGpg,
                         testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
