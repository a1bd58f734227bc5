// The key-generation operation and the one-call generators through the C interface: which
// algorithms and settings they take and refuse, the defaults a new operation starts with, how a
// generated key is protected, what a failed generation leaves in the stores (nothing), that a
// spent password never lets a later execute store an unprotected key, and the null-argument table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_generate_keys.h"
#include "support/log_capture.h"

using namespace qel_test;

namespace {

// A small quick primary key: EdDSA, unprotected unless the operation is told otherwise.
void
make_primary(GenFfi &ffi, GenHandle &h, const char *uid = "primary <p@qel.test>")
{
    // The operation is local while the handle goes to the caller, so the key is used after its
    // operation is gone. The ASSERTs leave only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    GenOp op;
    ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_userid(op, uid), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_get_key(op, &h.h), QEL_SUCCESS);
}

size_t
subkey_count(qel_key_handle_t h)
{
    // Starts at a count that no test expects, so a call that fails without writing it cannot pass
    // for a real answer such as 0.
    size_t n = 99;
    EXPECT_EQ(qel_key_get_subkey_count(h, &n), QEL_SUCCESS);
    return n;
}

// Each name is tried in both roles against the same existing primary key. Only operations are
// created, none is executed, so the key gets no subkeys.
TEST(GenerateOp, AlgorithmsForPrimaryKeysAndSubkeys)
{
    GenFfi    ffi;
    GenHandle primary;
    ASSERT_NO_FATAL_FAILURE(make_primary(ffi, primary));
    struct Row {
        const char * name;
        qel_result_t as_primary;
        qel_result_t as_subkey;
    };
    // Names match in any case, as "rsa" and "EdDSA" show. ELGAMAL, ECDH and the ML-KEM pair only
    // encrypt; a primary key has to sign its own user IDs and subkeys, so these are taken for
    // subkeys alone. SM2 is refused in both roles, exactly like an unknown or an empty name.
    const Row rows[] = {
      {"RSA", QEL_SUCCESS, QEL_SUCCESS},
      {"rsa", QEL_SUCCESS, QEL_SUCCESS},
      {"DSA", QEL_SUCCESS, QEL_SUCCESS},
      {"ECDSA", QEL_SUCCESS, QEL_SUCCESS},
      {"EdDSA", QEL_SUCCESS, QEL_SUCCESS},
      {"ELGAMAL", QEL_ERROR_BAD_PARAMETERS, QEL_SUCCESS},
      {"ECDH", QEL_ERROR_BAD_PARAMETERS, QEL_SUCCESS},
      {"ML-KEM-768+X25519", QEL_ERROR_BAD_PARAMETERS, QEL_SUCCESS},
      {"SM2", QEL_ERROR_BAD_PARAMETERS, QEL_ERROR_BAD_PARAMETERS},
      {"NOPE", QEL_ERROR_BAD_PARAMETERS, QEL_ERROR_BAD_PARAMETERS},
      {"", QEL_ERROR_BAD_PARAMETERS, QEL_ERROR_BAD_PARAMETERS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        GenOp a;
        EXPECT_EQ(qel_op_generate_create(&a.op, ffi, r.name), r.as_primary);
        // The operation pointer must be set exactly when the call succeeded, so a refusal leaves
        // nothing behind to destroy.
        EXPECT_EQ(a.op != nullptr, r.as_primary == QEL_SUCCESS);
        GenOp b;
        EXPECT_EQ(qel_op_generate_subkey_create(&b.op, ffi, primary, r.name), r.as_subkey);
        EXPECT_EQ(b.op != nullptr, r.as_subkey == QEL_SUCCESS);
    }
}

TEST(GenerateOp, SettersTakeWhatTheAlgorithmHasAndRefuseTheRest)
{
    GenFfi    ffi;
    GenHandle primary;
    ASSERT_NO_FATAL_FAILURE(make_primary(ffi, primary));
    // One operation per algorithm, shared by all the rows. Settings that are taken pile up on them
    // from row to row, which does no harm because none of the five is executed.
    struct Ops {
        GenOp rsa, dsa, ecdsa, eddsa, sub;
    } o;
    ASSERT_EQ(qel_op_generate_create(&o.rsa.op, ffi, "RSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_create(&o.dsa.op, ffi, "DSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_create(&o.ecdsa.op, ffi, "ECDSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_create(&o.eddsa.op, ffi, "EDDSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_subkey_create(&o.sub.op, ffi, primary, "ECDH"), QEL_SUCCESS);
    // The two lengths on either side of the limit: 128 bytes are still taken, 129 are refused.
    const std::string uid128(128, 'u');
    const std::string uid129(129, 'u');
    struct Row {
        const char *                          what;
        // The call is stored and run later in the loop, so a failure is reported under its row's
        // trace. The two user ID rows capture their strings by reference, so those have to outlive
        // the table.
        std::function<qel_result_t(Ops &)> call;
        qel_result_t                          expected;
    };
    // Two error codes are kept apart: a usage that exists but that the algorithm cannot perform,
    // such as "encrypt" on DSA, is not supported, while an unknown word such as "decrypt" is a bad
    // parameter. Settings that belong to a primary key (user ID, preferences, key server) are
    // refused on the subkey operation, whereas expiration, usage and protection are taken. EDDSA
    // refuses any curve setting here, even "Ed25519", and the curve algorithms refuse a bit count.
    const std::vector<Row> rows = {
      {"bits on RSA", [](Ops &o) { return qel_op_generate_set_bits(o.rsa, 2048); }, QEL_SUCCESS},
      {"bits on DSA", [](Ops &o) { return qel_op_generate_set_bits(o.dsa, 2048); }, QEL_SUCCESS},
      {"bits on ECDSA", [](Ops &o) { return qel_op_generate_set_bits(o.ecdsa, 256); }, QEL_ERROR_BAD_PARAMETERS},
      {"qbits on DSA", [](Ops &o) { return qel_op_generate_set_dsa_qbits(o.dsa, 224); }, QEL_SUCCESS},
      {"qbits on RSA", [](Ops &o) { return qel_op_generate_set_dsa_qbits(o.rsa, 224); }, QEL_ERROR_BAD_PARAMETERS},
      {"curve on ECDSA", [](Ops &o) { return qel_op_generate_set_curve(o.ecdsa, "nist p-384"); }, QEL_SUCCESS},
      {"curve on ECDH", [](Ops &o) { return qel_op_generate_set_curve(o.sub, "Curve25519"); }, QEL_SUCCESS},
      {"curve on EDDSA", [](Ops &o) { return qel_op_generate_set_curve(o.eddsa, "Ed25519"); }, QEL_ERROR_BAD_PARAMETERS},
      {"curve on RSA", [](Ops &o) { return qel_op_generate_set_curve(o.rsa, "NIST P-256"); }, QEL_ERROR_BAD_PARAMETERS},
      {"unsupported curve", [](Ops &o) { return qel_op_generate_set_curve(o.ecdsa, "SM2 P-256"); }, QEL_ERROR_BAD_PARAMETERS},
      {"unknown curve", [](Ops &o) { return qel_op_generate_set_curve(o.ecdsa, "P-999"); }, QEL_ERROR_BAD_PARAMETERS},
      {"hash SHA3-512", [](Ops &o) { return qel_op_generate_set_hash(o.rsa, "sha3-512"); }, QEL_SUCCESS},
      {"hash MD5", [](Ops &o) { return qel_op_generate_set_hash(o.rsa, "MD5"); }, QEL_SUCCESS},
      {"userid of 128 bytes", [&](Ops &o) { return qel_op_generate_set_userid(o.rsa, uid128.c_str()); }, QEL_SUCCESS},
      {"userid of 129 bytes", [&](Ops &o) { return qel_op_generate_set_userid(o.rsa, uid129.c_str()); }, QEL_ERROR_BAD_PARAMETERS},
      {"userid on a subkey", [](Ops &o) { return qel_op_generate_set_userid(o.sub, "x"); }, QEL_ERROR_BAD_PARAMETERS},
      {"encrypt on DSA", [](Ops &o) { return qel_op_generate_add_usage(o.dsa, "encrypt"); }, QEL_ERROR_NOT_SUPPORTED},
      {"encrypt on ECDSA", [](Ops &o) { return qel_op_generate_add_usage(o.ecdsa, "encrypt"); }, QEL_ERROR_NOT_SUPPORTED},
      {"encrypt on EDDSA", [](Ops &o) { return qel_op_generate_add_usage(o.eddsa, "Encrypt"); }, QEL_ERROR_NOT_SUPPORTED},
      {"sign on ECDH", [](Ops &o) { return qel_op_generate_add_usage(o.sub, "sign"); }, QEL_ERROR_NOT_SUPPORTED},
      {"authenticate on EDDSA", [](Ops &o) { return qel_op_generate_add_usage(o.eddsa, "authenticate"); }, QEL_SUCCESS},
      {"unknown usage", [](Ops &o) { return qel_op_generate_add_usage(o.rsa, "decrypt"); }, QEL_ERROR_BAD_PARAMETERS},
      {"protection cipher", [](Ops &o) { return qel_op_generate_set_protection_cipher(o.sub, "camellia128"); }, QEL_SUCCESS},
      {"unknown protection cipher", [](Ops &o) { return qel_op_generate_set_protection_cipher(o.rsa, "ROT13"); }, QEL_ERROR_BAD_PARAMETERS},
      {"protection hash SM3", [](Ops &o) { return qel_op_generate_set_protection_hash(o.rsa, "SM3"); }, QEL_ERROR_BAD_PARAMETERS},
      {"protection mode OCB", [](Ops &o) { return qel_op_generate_set_protection_mode(o.rsa, "ocb"); }, QEL_SUCCESS},
      {"protection mode CTR", [](Ops &o) { return qel_op_generate_set_protection_mode(o.rsa, "CTR"); }, QEL_ERROR_BAD_PARAMETERS},
      {"pref hash", [](Ops &o) { return qel_op_generate_add_pref_hash(o.rsa, "SHA224"); }, QEL_SUCCESS},
      {"pref hash SM3", [](Ops &o) { return qel_op_generate_add_pref_hash(o.rsa, "SM3"); }, QEL_ERROR_BAD_PARAMETERS},
      {"pref hash on a subkey", [](Ops &o) { return qel_op_generate_add_pref_hash(o.sub, "SHA256"); }, QEL_ERROR_BAD_PARAMETERS},
      {"pref compression Uncompressed", [](Ops &o) { return qel_op_generate_add_pref_compression(o.rsa, "uncompressed"); }, QEL_SUCCESS},
      {"pref compression LZMA", [](Ops &o) { return qel_op_generate_add_pref_compression(o.rsa, "LZMA"); }, QEL_ERROR_BAD_PARAMETERS},
      {"pref compression on a subkey", [](Ops &o) { return qel_op_generate_add_pref_compression(o.sub, "ZIP"); }, QEL_ERROR_BAD_PARAMETERS},
      {"pref cipher unknown", [](Ops &o) { return qel_op_generate_add_pref_cipher(o.rsa, "ROT13"); }, QEL_ERROR_BAD_PARAMETERS},
      {"pref cipher on a subkey", [](Ops &o) { return qel_op_generate_add_pref_cipher(o.sub, "AES256"); }, QEL_ERROR_BAD_PARAMETERS},
      {"clear pref ciphers on a subkey", [](Ops &o) { return qel_op_generate_clear_pref_ciphers(o.sub); }, QEL_ERROR_BAD_PARAMETERS},
      {"clear pref hashes on a subkey", [](Ops &o) { return qel_op_generate_clear_pref_hashes(o.sub); }, QEL_ERROR_BAD_PARAMETERS},
      {"clear pref compression on a subkey", [](Ops &o) { return qel_op_generate_clear_pref_compression(o.sub); }, QEL_ERROR_BAD_PARAMETERS},
      {"null key server", [](Ops &o) { return qel_op_generate_set_pref_keyserver(o.rsa, nullptr); }, QEL_SUCCESS},
      {"key server on a subkey", [](Ops &o) { return qel_op_generate_set_pref_keyserver(o.sub, "x"); }, QEL_ERROR_BAD_PARAMETERS},
      {"expiration on a subkey", [](Ops &o) { return qel_op_generate_set_expiration(o.sub, 10); }, QEL_SUCCESS},
      {"clear usage on a subkey", [](Ops &o) { return qel_op_generate_clear_usage(o.sub); }, QEL_SUCCESS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(o), r.expected);
    }
    // A refused hash says which.
    std::string log = logged([&] { EXPECT_EQ(qel_op_generate_set_hash(o.rsa, "SM3"), QEL_ERROR_BAD_PARAMETERS); });
    // The log has to quote the name as it was given, not just say that some hash was wrong.
    EXPECT_TRUE(contains(log, "Invalid hash: SM3")) << log;
}

// What a new operation starts with, and what the key model fills in when the flags are cleared.
TEST(GenerateOp, DefaultFlagsAndExpiration)
{
    GenFfi    ffi;
    GenOp     rsa;
    GenHandle key;
    ASSERT_EQ(qel_op_generate_create(&rsa.op, ffi, "RSA"), QEL_SUCCESS);
    // 1024 bits keep the generation quick; size plays no part in the flags checked here.
    ASSERT_EQ(qel_op_generate_set_bits(rsa, 1024), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(rsa), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_get_key(rsa, &key.h), QEL_SUCCESS);
    // Without a word about usage an RSA primary key gets sign and certify, but not encrypt.
    EXPECT_EQ(gen_usage_letters(key), "sc");
    EXPECT_EQ(gen_expiration(key), GEN_DEFAULT_EXPIRATION);

    // A second execute makes a further key, with the user ID the key model makes up.
    ASSERT_EQ(qel_op_generate_clear_usage(rsa), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(rsa), QEL_SUCCESS);
    GenHandle second;
    ASSERT_EQ(qel_op_generate_get_key(rsa, &second.h), QEL_SUCCESS);
    // The same operation has now run twice. The fingerprints must differ, so the second run made a
    // new key and did not hand out the first one again.
    EXPECT_NE(gen_fpr(second), gen_fpr(key));
    // With the flags cleared, the key gets all four usages: sign, certify, encrypt and
    // authenticate. Cleared therefore does not mean a key without uses.
    EXPECT_EQ(gen_usage_letters(second), "scea");
    // Both keys are in both stores, since each execute adds a public and a secret half.
    EXPECT_EQ(ffi.pub_count(), 2u);
    EXPECT_EQ(ffi.sec_count(), 2u);

    GenOp dsa_sub;
    ASSERT_EQ(qel_op_generate_subkey_create(&dsa_sub.op, ffi, key, "DSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_bits(dsa_sub, 1024), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(dsa_sub), QEL_SUCCESS);
    GenHandle sub;
    ASSERT_EQ(qel_op_generate_get_key(dsa_sub, &sub.h), QEL_SUCCESS);
    // A DSA subkey starts with signing alone; certifying stays with the primary key.
    EXPECT_EQ(gen_usage_letters(sub), "s");
    EXPECT_EQ(gen_expiration(sub), GEN_DEFAULT_EXPIRATION);
    // The handle was fetched before the subkey existed and still has to count it.
    EXPECT_EQ(subkey_count(key), 1u);
    bool is_sub = false;
    EXPECT_EQ(qel_key_is_sub(sub, &is_sub), QEL_SUCCESS);
    EXPECT_TRUE(is_sub);
}

TEST(GenerateOp, GetKeyNeedsASuccessfulExecute)
{
    GenFfi           ffi;
    GenOp            op;
    // A plain handle, because the calls that write to it are expected to fail and leave it null.
    qel_key_handle_t h = nullptr;
    ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "ECDSA"), QEL_SUCCESS);
    // Nothing has been executed yet, so there is no key to hand out.
    EXPECT_EQ(qel_op_generate_get_key(op, &h), QEL_ERROR_BAD_PARAMETERS);
    // ECDSA without a curve cannot be made: nothing is stored, the operation stays usable.
    EXPECT_EQ(qel_op_generate_execute(op), QEL_ERROR_KEY_GENERATION);
    EXPECT_EQ(qel_op_generate_get_key(op, &h), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(h, nullptr);
    // The sum of both stores is checked, so a half key left in either one would show.
    EXPECT_EQ(ffi.pub_count() + ffi.sec_count(), 0u);
    // Giving the missing curve to the same operation is enough; it needs no new start after the
    // failed execute.
    ASSERT_EQ(qel_op_generate_set_curve(op, "NIST P-256"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    GenHandle key;
    ASSERT_EQ(qel_op_generate_get_key(op, &key.h), QEL_SUCCESS);
    char *curve = nullptr;
    ASSERT_EQ(qel_key_get_curve(key, &curve), QEL_SUCCESS);
    EXPECT_EQ(gen_take(curve), "NIST P-256");
}

TEST(GenerateOp, ProtectionWithPasswordOrCallback)
{
    GenFfi ffi;
    GenAsker  asker;
    // The callback stays installed for all three blocks. `ops` collects what it was asked for and
    // `answers` holds the passwords it gives.
    ASSERT_NO_FATAL_FAILURE(asker.install(ffi));
    {
        SCOPED_TRACE("password with every protection setting");
        GenOp op;
        ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_protection_password(op, "first"), QEL_SUCCESS);
        // Setting a password again replaces the earlier one. The unlock checks at the end of the
        // block show it: "first" fails and "given" works.
        ASSERT_EQ(qel_op_generate_set_protection_password(op, "given"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_protection_cipher(op, "CAMELLIA192"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_protection_mode(op, "cfb"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_protection_hash(op, "SHA384"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_protection_iterations(op, 100000), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
        GenHandle key;
        ASSERT_EQ(qel_op_generate_get_key(op, &key.h), QEL_SUCCESS);
        EXPECT_TRUE(gen_protected(key));
        char * s = nullptr;
        size_t iterations = 0;
        ASSERT_EQ(qel_key_get_protection_cipher(key, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "CAMELLIA192");
        ASSERT_EQ(qel_key_get_protection_mode(key, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "CFB");
        ASSERT_EQ(qel_key_get_protection_hash(key, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "SHA384");
        ASSERT_EQ(qel_key_get_protection_iterations(key, &iterations), QEL_SUCCESS);
        // At least, not exactly: OpenPGP stores the count in one coded byte, so only certain
        // values exist. Below 100000 the nearest is 24 << 12 = 98304, and the first one above is
        // 25 << 12 = 102400.
        EXPECT_GE(iterations, 100000u);
        EXPECT_FALSE(gen_unlocks(key, "first"));
        EXPECT_TRUE(gen_unlocks(key, "given"));
        EXPECT_TRUE(asker.ops.empty()) << "the callback was asked although a password was set";
    }
    {
        SCOPED_TRACE("callback, with the defaults");
        asker.answers = {"from the callback"};
        GenOp op;
        ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_request_password(op, true), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
        // Exactly one request, with the context "protect". A second prompt for the same key would
        // fail here.
        EXPECT_EQ(asker.ops, std::vector<std::string>{"protect"});
        GenHandle key;
        ASSERT_EQ(qel_op_generate_get_key(op, &key.h), QEL_SUCCESS);
        char *s = nullptr;
        ASSERT_EQ(qel_key_get_protection_cipher(key, &s), QEL_SUCCESS);
        // No protection setting was made on this operation, so cipher, mode and hash are the
        // defaults: AES256, CFB and SHA256.
        EXPECT_EQ(gen_take(s), "AES256");
        ASSERT_EQ(qel_key_get_protection_mode(key, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "CFB");
        ASSERT_EQ(qel_key_get_protection_hash(key, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "SHA256");
        EXPECT_TRUE(gen_unlocks(key, "from the callback"));
    }
    {
        SCOPED_TRACE("asked for, then not");
        // The previous block left its "protect" entry, which would spoil the check that nothing is
        // asked this time.
        asker.ops.clear();
        GenOp op;
        ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_request_password(op, true), QEL_SUCCESS);
        // The last call decides. With the request withdrawn and no password set, the key is made
        // unprotected and the callback stays silent.
        ASSERT_EQ(qel_op_generate_set_request_password(op, false), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
        GenHandle key;
        ASSERT_EQ(qel_op_generate_get_key(op, &key.h), QEL_SUCCESS);
        EXPECT_FALSE(gen_protected(key));
        EXPECT_TRUE(asker.ops.empty());
    }
}

// A protection that fails leaves nothing of the new key in either store, nor among a primary
// key's subkeys.
TEST(GenerateOp, FailedProtectionStoresNothing)
{
    GenFfi    ffi;
    GenAsker     asker;
    GenHandle primary;
    ASSERT_NO_FATAL_FAILURE(make_primary(ffi, primary));
    // A snapshot of both stores as bytes. It catches more than the counts do, for example a
    // binding signature added to the primary key without its subkey.
    const bytes before = ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS);
    const std::string too_long(255, 'p');
    // A row either sets a password on the operation or relies on the callback. With `password`
    // null the callback is requested, and `callback_installed` tells whether there is one.
    struct Row {
        const char *what;
        bool        subkey;
        bool        callback_installed;
        const char *callback_password;
        const char *password; // set on the operation, else the callback is asked
        const char *mode;
    };
    // The password pointers refer to `too_long`, which is const and lives as long as the table.
    const Row rows[] = {
      {"password of 255 characters", false, false, nullptr, too_long.c_str(), nullptr},
      {"subkey, password of 255 characters", true, false, nullptr, too_long.c_str(), nullptr},
      {"no callback", false, false, nullptr, nullptr, nullptr},
      {"callback declines", true, true, nullptr, nullptr, nullptr},
      // Modes the names allow but version 4 secret keys are not written with.
      {"CBC", false, false, nullptr, "pw", "CBC"},
      {"subkey, OCB", true, true, "pw", nullptr, "OCB"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Set anew for each row. Passing nullptr removes the callback of an earlier row, so the
        // order of the rows does not matter.
        ASSERT_EQ(qel_ffi_set_pass_provider(ffi, r.callback_installed ? GenAsker::cb : nullptr, &asker),
                  QEL_SUCCESS);
        GenOp op;
        if (r.subkey) {
            // The primary key has no password, so adding the subkey needs no unlocking and the one
            // thing that can fail is the protection of the new subkey.
            ASSERT_EQ(qel_op_generate_subkey_create(&op.op, ffi, primary, "ECDH"), QEL_SUCCESS);
            ASSERT_EQ(qel_op_generate_set_curve(op, "Curve25519"), QEL_SUCCESS);
        } else {
            ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
        }
        if (r.password) {
            ASSERT_EQ(qel_op_generate_set_protection_password(op, r.password), QEL_SUCCESS);
        } else {
            ASSERT_EQ(qel_op_generate_set_request_password(op, true), QEL_SUCCESS);
        }
        if (r.mode) {
            ASSERT_EQ(qel_op_generate_set_protection_mode(op, r.mode), QEL_SUCCESS);
        }
        // In the row "callback declines" the entry is a null pointer, which stands for no
        // password. In rows without an installed callback the answer goes unused.
        asker.answers = {r.callback_password};
        std::string log = logged([&] { EXPECT_EQ(qel_op_generate_execute(op), QEL_ERROR_BAD_PARAMETERS); });
        // All rows have to fail at the same step. Without this check a row refused for some other
        // bad parameter would pass on the error code alone.
        EXPECT_TRUE(contains(log, "failed to encrypt the key")) << log;
        qel_key_handle_t h = nullptr;
        // The operation must not hand out the key it generated and then dropped.
        EXPECT_EQ(qel_op_generate_get_key(op, &h), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(ffi.pub_count(), 1u);
        EXPECT_EQ(ffi.sec_count(), 1u);
        // For the subkey rows the counts of the stores are not enough: the primary key's own list
        // has to be empty as well.
        EXPECT_EQ(subkey_count(primary), 0u);
        EXPECT_EQ(ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS), before);
    }
}

// Once a password was taken by an execute (which then failed, or succeeded), the operation no
// longer holds it: a further execute is refused instead of storing the next key unprotected.
TEST(GenerateOp, SpentPasswordNeverLeavesAKeyUnprotected)
{
    GenFfi      ffi;
    const std::string too_long(255, 'p');
    GenOp       op;
    ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_password(op, too_long.c_str()), QEL_SUCCESS);
    // The first execute takes the password and fails, because 255 characters are too many for the
    // protection.
    EXPECT_EQ(qel_op_generate_execute(op), QEL_ERROR_BAD_PARAMETERS);
    // The same error code again but for another reason: the password is gone. The log line is what
    // tells the two apart.
    std::string log = logged([&] { EXPECT_EQ(qel_op_generate_execute(op), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(contains(log, "password")) << log;
    EXPECT_EQ(ffi.pub_count() + ffi.sec_count(), 0u);

    // A new password makes the operation usable again; it does not have to be created anew.
    ASSERT_EQ(qel_op_generate_set_protection_password(op, "again"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    GenHandle first;
    ASSERT_EQ(qel_op_generate_get_key(op, &first.h), QEL_SUCCESS);
    EXPECT_TRUE(gen_protected(first));
    EXPECT_TRUE(gen_unlocks(first, "again"));
    // After a success too: the password went with the key it protected.
    EXPECT_EQ(qel_op_generate_execute(op), QEL_ERROR_BAD_PARAMETERS);
    // Still one key, the one protected with "again". The refused execute stored nothing.
    EXPECT_EQ(ffi.pub_count(), 1u);
    GenHandle still;
    // The refusal comes before generation starts, so the result of the last successful execute is
    // still there and has the same fingerprint as `first`.
    ASSERT_EQ(qel_op_generate_get_key(op, &still.h), QEL_SUCCESS) << "refused before generating";
    EXPECT_EQ(gen_fpr(still), gen_fpr(first));
    // An execute that fails after generation leaves no key to hand out.
    ASSERT_EQ(qel_op_generate_set_protection_password(op, too_long.c_str()), QEL_SUCCESS);
    EXPECT_EQ(qel_op_generate_execute(op), QEL_ERROR_BAD_PARAMETERS);
    qel_key_handle_t none = nullptr;
    // Unlike after the refusal above, the earlier result is gone: this execute got as far as
    // generating, which dropped `first` from the operation. The key itself stays in the store, as
    // the count below shows.
    EXPECT_EQ(qel_op_generate_get_key(op, &none), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(ffi.pub_count(), 1u);

    // The callback is a password source of its own.
    GenAsker asker;
    asker.answers = {"asked"};
    ASSERT_NO_FATAL_FAILURE(asker.install(ffi));
    // The operation's own password is spent by now, and the request alone is enough to let it run
    // again.
    ASSERT_EQ(qel_op_generate_set_request_password(op, true), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    GenHandle second;
    ASSERT_EQ(qel_op_generate_get_key(op, &second.h), QEL_SUCCESS);
    EXPECT_TRUE(gen_protected(second));
    EXPECT_TRUE(gen_unlocks(second, "asked"));

    // A failure of generation itself takes no password: it is still there for the next try.
    GenOp ec;
    ASSERT_EQ(qel_op_generate_create(&ec.op, ffi, "ECDSA"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_protection_password(ec, "kept"), QEL_SUCCESS);
    // ECDSA without a curve fails before protection is reached, so the password is not used up.
    // Once the curve is set, the next execute protects the key with "kept" without being given it
    // again.
    EXPECT_EQ(qel_op_generate_execute(ec), QEL_ERROR_KEY_GENERATION);
    ASSERT_EQ(qel_op_generate_set_curve(ec, "secp256k1"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_execute(ec), QEL_SUCCESS);
    GenHandle third;
    ASSERT_EQ(qel_op_generate_get_key(ec, &third.h), QEL_SUCCESS);
    EXPECT_TRUE(gen_unlocks(third, "kept"));
}

TEST(GenerateOp, SubkeyOfALockedPrimaryKey)
{
    GenFfi    ffi;
    GenAsker     asker;
    GenHandle primary;
    {
        // The block ends the operation before the subkey work starts; only the handle of the
        // primary key goes on.
        GenOp op;
        ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "EDDSA"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_set_protection_password(op, "primary"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
        ASSERT_EQ(qel_op_generate_get_key(op, &primary.h), QEL_SUCCESS);
    }
    // Locked explicitly, so the outcome does not depend on the state in which generation leaves a
    // protected key.
    ASSERT_EQ(qel_key_lock(primary), QEL_SUCCESS);
    GenOp sub;
    ASSERT_EQ(qel_op_generate_subkey_create(&sub.op, ffi, primary, "ECDH"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_curve(sub, "Curve25519"), QEL_SUCCESS);
    // No callback is installed yet, so the primary key cannot be unlocked to sign the binding. The
    // code is the one for failed generation, not a bad parameter, because the settings of the
    // operation are in order.
    std::string log = logged([&] { EXPECT_EQ(qel_op_generate_execute(sub), QEL_ERROR_KEY_GENERATION); });
    EXPECT_TRUE(contains(log, "Failed to unlock primary key.")) << log;
    // A subkey without its binding must not be attached, nor may it appear in the store.
    EXPECT_EQ(subkey_count(primary), 0u);
    EXPECT_EQ(ffi.pub_count(), 1u);

    asker.answers = {"primary"};
    ASSERT_NO_FATAL_FAILURE(asker.install(ffi));
    ASSERT_EQ(qel_op_generate_execute(sub), QEL_SUCCESS);
    // One request, for unlocking the primary key. The subkey asks for no protection of its own, so
    // there is no "protect" beside it.
    EXPECT_EQ(asker.ops, std::vector<std::string>{"add subkey"});
    EXPECT_EQ(subkey_count(primary), 1u);
    bool locked = false;
    EXPECT_EQ(qel_key_is_locked(primary, &locked), QEL_SUCCESS);
    // Unlocking is only for the time of the execute. The lock has to be back afterwards, or the
    // secret would stay usable without a password.
    EXPECT_TRUE(locked) << "the primary key was left unlocked";
}

// The handle's own halves decide: a public-only handle cannot bind, and a primary key gone from
// the stores after the operation was made is not followed.
TEST(GenerateOp, SubkeyNeedsThePrimaryKeysHalves)
{
    // The key is made in an FFI object of its own, so that its public and secret halves can be
    // loaded into the second one separately.
    GenFfi    maker;
    GenHandle made;
    ASSERT_NO_FATAL_FAILURE(make_primary(maker, made));
    const std::string fpr = gen_fpr(made);

    GenFfi ffi;
    ffi.load(maker.save(QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_LOAD_SAVE_PUBLIC_KEYS);
    GenHandle pub_only;
    // The order matters: this handle is taken while only the public half is there. Loading the
    // secret half afterwards does not complete the handle, so the create call is refused.
    ASSERT_EQ(qel_locate_key(ffi, "fingerprint", fpr.c_str(), &pub_only.h), QEL_SUCCESS);
    ffi.load(maker.save(QEL_LOAD_SAVE_SECRET_KEYS), QEL_LOAD_SAVE_SECRET_KEYS);
    GenOp op;
    EXPECT_EQ(qel_op_generate_subkey_create(&op.op, ffi, pub_only, "ECDH"), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(op.op, nullptr);

    GenHandle both;
    // A handle located now has both halves, so creation works for the very same key.
    ASSERT_EQ(qel_locate_key(ffi, "fingerprint", fpr.c_str(), &both.h), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_subkey_create(&op.op, ffi, both, "ECDH"), QEL_SUCCESS);
    ASSERT_EQ(qel_op_generate_set_curve(op, "Curve25519"), QEL_SUCCESS);
    // The secret half goes away between creating the operation and executing it. Creation has
    // already succeeded, so execute itself has to notice.
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    EXPECT_EQ(qel_op_generate_execute(op), QEL_ERROR_KEY_GENERATION);
    EXPECT_EQ(ffi.pub_count(), 1u);
    ffi.load(maker.save(QEL_LOAD_SAVE_SECRET_KEYS), QEL_LOAD_SAVE_SECRET_KEYS);
    // With the secret half loaded again the same operation succeeds, so the primary key is looked
    // for at each execute.
    EXPECT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    // The primary key and its new subkey count as two entries in each store.
    EXPECT_EQ(ffi.pub_count(), 2u);
    EXPECT_EQ(ffi.sec_count(), 2u);
}

TEST(GenerateKeyEx, RefusalsAndFailuresLeaveTheStoresAsTheyWere)
{
    GenFfi           ffi;
    qel_key_handle_t h = nullptr;
    // The arguments after the FFI are primary and subkey algorithm, their bits, their curves, user
    // ID, password and the handle out. Here the user ID is the null one that is refused.
    EXPECT_EQ(qel_generate_key_ex(ffi, "RSA", nullptr, 1024, 0, nullptr, nullptr, nullptr, nullptr, &h),
              QEL_ERROR_NULL_POINTER);
    // A bit count on a curve algorithm is refused, although 256 fits the curve.
    EXPECT_EQ(qel_generate_key_ex(ffi, "ECDSA", nullptr, 256, 0, "NIST P-256", nullptr, "u", nullptr, &h),
              QEL_ERROR_BAD_PARAMETERS);
    // ECDH cannot be a primary key, as with the operation itself.
    EXPECT_EQ(qel_generate_key_ex(ffi, "ECDH", nullptr, 0, 0, "NIST P-256", nullptr, "u", nullptr, &h),
              QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_generate_key_sm2(ffi, "u", nullptr, &h), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(ffi.pub_count() + ffi.sec_count(), 0u);
    // The subkey fails after the primary key was made: that goes too.
    const struct {
        const char *what;
        const char *sub_alg;
        uint32_t    sub_bits;
        const char *sub_curve;
        const char *password;
    } rows[] = {
      {"unsupported subkey curve", "ECDH", 0, "SM2 P-256", nullptr},
      {"subkey bits on a curve algorithm", "ECDH", 256, "Curve25519", nullptr},
      {"subkey that cannot be made", "ECDH", 0, nullptr, nullptr},
      {"subkey algorithm refused", "SM2", 0, nullptr, "pw"},
      {"password too long for protection", "ECDH", 0, "Curve25519", nullptr},
    };
    // Declared after the table, so the row for it cannot point here and carries a null password
    // instead.
    const std::string too_long(300, 'x');
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The row is recognised by the words "too long" in its label. Rewording that label would
        // give it no password, and the generation would then succeed.
        const char *pw = std::string(r.what).find("too long") != std::string::npos ? too_long.c_str() : r.password;
        // Only failure is required, because the rows fail at different steps and with different
        // codes. The primary part is valid in each of them.
        EXPECT_NE(qel_generate_key_ex(ffi, "EDDSA", r.sub_alg, 0, r.sub_bits, nullptr, r.sub_curve,
                                      "u <u@qel.test>", pw, &h),
                  QEL_SUCCESS);
        // The handle is checked along with the stores: it must not be set to a primary key that
        // has been removed again.
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(ffi.pub_count(), 0u);
        EXPECT_EQ(ffi.sec_count(), 0u);
    }
    // The shortcuts need their curve and user ID.
    EXPECT_EQ(qel_generate_key_ec(ffi, nullptr, "u", nullptr, &h), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_generate_key_25519(ffi, nullptr, nullptr, &h), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(ffi.pub_count(), 0u);
}

TEST(GenerateKeyEx, ShortcutsMakeWhatTheySay)
{
    // Shared by both blocks, so the keys of the first one count in the second.
    GenFfi ffi;
    {
        GenHandle key;
        ASSERT_EQ(qel_generate_key_25519(ffi, "x <x@qel.test>", nullptr, &key.h), QEL_SUCCESS);
        char *s = nullptr;
        ASSERT_EQ(qel_key_get_alg(key, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "EDDSA");
        // The signing and certifying primary key and the encrypting subkey split the usages
        // between them.
        EXPECT_EQ(gen_usage_letters(key), "sc");
        EXPECT_FALSE(gen_protected(key));
        GenHandle sub(gen_subkey(key, 0));
        ASSERT_EQ(qel_key_get_alg(sub, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "ECDH");
        ASSERT_EQ(qel_key_get_curve(sub, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "Curve25519");
        EXPECT_EQ(gen_usage_letters(sub), "e");
    }
    {
        // Without a handle out the key is still made.
        ASSERT_EQ(qel_generate_key_rsa(ffi, 1024, 0, "r <r@qel.test>", "pw", nullptr), QEL_SUCCESS);
        // Three entries: the Ed25519 primary key and its Curve25519 subkey from the first block,
        // and this RSA key. Its subkey size of 0 means that no subkey is made.
        EXPECT_EQ(ffi.pub_count(), 3u);
        GenHandle key;
        // No handle was returned, so the key is found by its user ID.
        ASSERT_EQ(qel_locate_key(ffi, "userid", "r <r@qel.test>", &key.h), QEL_SUCCESS);
        EXPECT_EQ(subkey_count(key), 0u);
        EXPECT_TRUE(gen_protected(key));
        EXPECT_TRUE(gen_unlocks(key, "pw"));
    }
}

// Every export of the operation with null arguments and bad names: the codes come back and
// nothing crashes.
TEST(GenerateNullArguments, Table)
{
    GenFfi    ffi;
    GenHandle primary;
    ASSERT_NO_FATAL_FAILURE(make_primary(ffi, primary));
    // A valid operation for the rows in which only another argument is wrong. It is never
    // executed.
    GenOp op;
    ASSERT_EQ(qel_op_generate_create(&op.op, ffi, "RSA"), QEL_SUCCESS);
    // Shared by all rows as the place for results. They start null and are checked once at the
    // end, so a refused call that wrote to either would show.
    qel_op_generate_t out = nullptr;
    qel_key_handle_t  h = nullptr;
    const qel_result_t NUL = QEL_ERROR_NULL_POINTER;
    const qel_result_t BAD = QEL_ERROR_BAD_PARAMETERS;
    // `got` is a finished result, not a call. The calls all run in order while the array is being
    // built, and the loop afterwards only compares.
    struct Row {
        const char * what;
        qel_result_t got;
        qel_result_t expected;
    };
    // Null arguments and bad names have different codes. The null check comes first:
    // "get_key/handle" reports the null pointer although this operation has no key yet. Destroying
    // a null operation is the one null call that succeeds.
    const Row rows[] = {
      {"create/out", qel_op_generate_create(nullptr, ffi, "RSA"), NUL},
      {"create/ffi", qel_op_generate_create(&out, nullptr, "RSA"), NUL},
      {"create/alg", qel_op_generate_create(&out, ffi, nullptr), NUL},
      {"create/bad alg", qel_op_generate_create(&out, ffi, "RSA2"), BAD},
      {"subkey_create/out", qel_op_generate_subkey_create(nullptr, ffi, primary, "ECDH"), NUL},
      {"subkey_create/ffi", qel_op_generate_subkey_create(&out, nullptr, primary, "ECDH"), NUL},
      {"subkey_create/primary", qel_op_generate_subkey_create(&out, ffi, nullptr, "ECDH"), NUL},
      {"subkey_create/alg", qel_op_generate_subkey_create(&out, ffi, primary, nullptr), NUL},
      {"subkey_create/bad alg", qel_op_generate_subkey_create(&out, ffi, primary, "X"), BAD},
      {"set_bits", qel_op_generate_set_bits(nullptr, 1024), NUL},
      {"set_dsa_qbits", qel_op_generate_set_dsa_qbits(nullptr, 160), NUL},
      {"set_curve/op", qel_op_generate_set_curve(nullptr, "NIST P-256"), NUL},
      {"set_curve/curve", qel_op_generate_set_curve(op, nullptr), NUL},
      {"set_hash/op", qel_op_generate_set_hash(nullptr, "SHA256"), NUL},
      {"set_hash/hash", qel_op_generate_set_hash(op, nullptr), NUL},
      {"set_hash/bad", qel_op_generate_set_hash(op, "SHA-1"), BAD},
      {"set_userid/op", qel_op_generate_set_userid(nullptr, "u"), NUL},
      {"set_userid/uid", qel_op_generate_set_userid(op, nullptr), NUL},
      {"add_usage/op", qel_op_generate_add_usage(nullptr, "sign"), NUL},
      {"add_usage/usage", qel_op_generate_add_usage(op, nullptr), NUL},
      {"clear_usage", qel_op_generate_clear_usage(nullptr), NUL},
      {"set_expiration", qel_op_generate_set_expiration(nullptr, 1), NUL},
      {"set_protection_password/op", qel_op_generate_set_protection_password(nullptr, "p"), NUL},
      {"set_protection_password/pw", qel_op_generate_set_protection_password(op, nullptr), NUL},
      {"set_request_password", qel_op_generate_set_request_password(nullptr, true), NUL},
      {"set_protection_cipher/op", qel_op_generate_set_protection_cipher(nullptr, "AES256"), NUL},
      {"set_protection_cipher/cipher", qel_op_generate_set_protection_cipher(op, nullptr), NUL},
      {"set_protection_hash/op", qel_op_generate_set_protection_hash(nullptr, "SHA256"), NUL},
      {"set_protection_hash/hash", qel_op_generate_set_protection_hash(op, nullptr), NUL},
      {"set_protection_mode/op", qel_op_generate_set_protection_mode(nullptr, "CFB"), NUL},
      {"set_protection_mode/mode", qel_op_generate_set_protection_mode(op, nullptr), NUL},
      {"set_protection_iterations", qel_op_generate_set_protection_iterations(nullptr, 1), NUL},
      {"clear_pref_hashes", qel_op_generate_clear_pref_hashes(nullptr), NUL},
      {"add_pref_hash/op", qel_op_generate_add_pref_hash(nullptr, "SHA256"), NUL},
      {"add_pref_hash/hash", qel_op_generate_add_pref_hash(op, nullptr), NUL},
      {"clear_pref_compression", qel_op_generate_clear_pref_compression(nullptr), NUL},
      {"add_pref_compression/op", qel_op_generate_add_pref_compression(nullptr, "ZIP"), NUL},
      {"add_pref_compression/name", qel_op_generate_add_pref_compression(op, nullptr), NUL},
      {"clear_pref_ciphers", qel_op_generate_clear_pref_ciphers(nullptr), NUL},
      {"add_pref_cipher/op", qel_op_generate_add_pref_cipher(nullptr, "AES256"), NUL},
      {"add_pref_cipher/cipher", qel_op_generate_add_pref_cipher(op, nullptr), NUL},
      {"set_pref_keyserver", qel_op_generate_set_pref_keyserver(nullptr, "k"), NUL},
      {"execute", qel_op_generate_execute(nullptr), NUL},
      {"get_key/op", qel_op_generate_get_key(nullptr, &h), NUL},
      {"get_key/handle", qel_op_generate_get_key(op, nullptr), NUL},
      {"destroy", qel_op_generate_destroy(nullptr), QEL_SUCCESS},
      {"key_ex/ffi", qel_generate_key_ex(nullptr, "RSA", nullptr, 0, 0, nullptr, nullptr, "u", nullptr, &h), NUL},
      {"key_ex/alg", qel_generate_key_ex(ffi, nullptr, nullptr, 0, 0, nullptr, nullptr, "u", nullptr, &h), NUL},
      {"key_ex/bad alg", qel_generate_key_ex(ffi, "RSA-3", nullptr, 0, 0, nullptr, nullptr, "u", nullptr, &h), BAD},
      {"key_rsa/ffi", qel_generate_key_rsa(nullptr, 1024, 0, "u", nullptr, &h), NUL},
      {"key_rsa/uid", qel_generate_key_rsa(ffi, 1024, 0, nullptr, nullptr, &h), NUL},
      {"key_dsa_eg/ffi", qel_generate_key_dsa_eg(nullptr, 1024, 0, "u", nullptr, &h), NUL},
      {"key_dsa_eg/uid", qel_generate_key_dsa_eg(ffi, 1024, 0, nullptr, nullptr, &h), NUL},
      {"key_ec/ffi", qel_generate_key_ec(nullptr, "NIST P-256", "u", nullptr, &h), NUL},
      {"key_ec/uid", qel_generate_key_ec(ffi, "NIST P-256", nullptr, nullptr, &h), NUL},
      {"key_ec/bad curve", qel_generate_key_ec(ffi, "P-999", "u", nullptr, &h), BAD},
      {"key_25519/ffi", qel_generate_key_25519(nullptr, "u", nullptr, &h), NUL},
      {"key_sm2/ffi", qel_generate_key_sm2(nullptr, "u", nullptr, &h), NUL},
      {"key_json/ffi", qel_generate_key_json(nullptr, "{}", nullptr), NUL},
      {"key_json/json", qel_generate_key_json(ffi, nullptr, nullptr), NUL},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.got, r.expected) << r.what;
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(h, nullptr);
    // The one key is the primary made at the start.
    EXPECT_EQ(ffi.pub_count(), 1u) << "a refused call generated a key";
}

} // namespace
