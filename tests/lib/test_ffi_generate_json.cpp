// Key generation from a JSON document through the C interface: documents refused as a whole
// (with nothing generated, also when only the subkey's part is wrong), what the key model
// refuses, the defaults, subkeys for a stored primary key found by its locator, protection
// (a protection object without a cipher protects with the default one), the result document,
// and families made this way that gpg imports, checks and uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/qel.h"
#include "support/ffi_generate_keys.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"

using namespace qel_test;

namespace {

// Runs the document; on success the result document, parsed.
qel_result_t
gen_json(qel_ffi_t ffi, const std::string &doc, nlohmann::json *parsed = nullptr, std::string *text = nullptr)
{
    // Starts as null so that the check after a failed call means something: a pointer that is not
    // null there can only have been written by the call.
    char *       results = nullptr;
    qel_result_t res = qel_generate_key_json(ffi, doc.c_str(), &results);
    if (res) {
        EXPECT_EQ(results, nullptr) << "a failed call left a result";
    }
    // The text is copied before the buffer is destroyed. The null test is needed because building
    // a std::string from a null pointer is undefined, and a failed call leaves null here.
    std::string got = results ? results : "";
    qel_buffer_destroy(results);
    // After a failed call parsed keeps whatever an earlier call put there, while text is always
    // overwritten, with an empty string on failure. Tests that reuse one result object therefore
    // assert success before they read it.
    if (parsed && !got.empty()) {
        *parsed = nlohmann::json::parse(got);
    }
    if (text) {
        *text = got;
    }
    return res;
}

// The key a result member names.
qel_key_handle_t
by_grip(qel_ffi_t ffi, const nlohmann::json &result, const char *member)
{
    // Stays null when the lookup fails, because the check below only records the failure and lets
    // the function return. A caller that goes on to use the key in a helper may want to test the
    // handle first, as the RSA family test does.
    qel_key_handle_t h = nullptr;
    // at() throws when the member or its grip is missing, so a result document without the
    // expected key ends the test here instead of looking up an empty grip.
    std::string      grip = result.at(member).at("grip").get<std::string>();
    EXPECT_EQ(qel_locate_key(ffi, "grip", grip.c_str(), &h), QEL_SUCCESS) << grip;
    return h;
}

// A whole "primary" member without the outer braces, so that a test can close the document or add
// a "sub" after it: "{" + EDDSA + "}" gives {"primary":{"type":"EDDSA"}}.
const std::string EDDSA = R"("primary":{"type":"EDDSA"})";
// Members of a subkey object without its braces, so they can stand first in the object or follow a
// "primary" locator and a comma.
const std::string CV25519 = R"("type":"ECDH","curve":"Curve25519")";

// Documents refused as a whole: nothing is generated, whichever part is wrong.
TEST(GenerateJson, RefusedDocumentsGenerateNothing)
{
    // One instance serves the whole table. If a row did leave a key behind, the counts would stay
    // above zero and later rows would fail as well, so the first failing trace is the one to read.
    GenFfi ffi;
    const std::string uid129(129, 'u');
    struct Row {
        std::string  doc;
        qel_result_t expected;
        std::string  log; // a line that must be logged, "" none of ours
    };
    // The expected code tells the stages apart: text that does not parse gives
    // QEL_ERROR_BAD_FORMAT, a member or value that is refused gives this one, and a request the
    // key model turns down gives QEL_ERROR_UNKNOWN. It also selects the rows whose log must be
    // silent further down.
    const qel_result_t BAD = QEL_ERROR_BAD_PARAMETERS;
    // Several numbers are picked to catch narrowing to 32 bits: 4294969344 is 2^32 + 2048 and
    // would turn into the good length 2048, and 4294967296 is 2^32 and would turn into 0, which is
    // a valid expiration. 2048.0 is refused because the parser holds it as a floating-point
    // number, though expiration does accept fractions. For the unexpected top-level names,
    // nlohmann's items() gives array elements their index as key, hence "0", and a bare string an
    // empty key, hence the line break straight after the colon.
    const std::vector<Row> rows = {
      {R"({"primary":{"type":"ECDSA","curve":"NIST P-256","length":256}})", BAD, ""},
      {R"({"primary":{"type":"RSA","curve":"NIST P-256"}})", BAD, ""},
      {R"({"primary":{"type":"EDDSA","curve":"Ed25519"}})", BAD, ""},
      {R"({"primary":{"type":"ECDSA","curve":"SM2 P-256"}})", BAD, ""},
      {R"({"primary":{"type":"ECDSA","curve":"P-999"}})", BAD, ""},
      {R"({"primary":{"type":"SM2"}})", BAD, ""},
      {R"({"primary":{"type":"RSA-2"}})", BAD, ""},
      {R"({"primary":{"type":17}})", BAD, ""},
      {R"({"primary":{"usage":["sign","sign"]}})", BAD, ""},
      {R"({"primary":{"usage":["sign",1]}})", BAD, ""},
      {R"({"primary":{"usage":"decrypt"}})", BAD, ""},
      {R"({"primary":{"hash":"SM3"}})", BAD, ""},
      {R"({"primary":{"protection":{"Cipher":"AES256"}}})", BAD, ""},
      {R"({"primary":{"protection":{"cipher":"ROT13"}}})", BAD, ""},
      {R"({"primary":{"protection":{"mode":"CTR"}}})", BAD, ""},
      {R"({"primary":{"protection":{"hash":"SM3"}}})", BAD, ""},
      {R"({"primary":{"protection":"AES256"}})", BAD, ""},
      {R"({"primary":{"preferences":{"hashes":["SHA256"],"extra":1}}})", BAD, ""},
      {R"({"primary":{"preferences":{"compression":["LZMA"]}}})", BAD, ""},
      {R"({"primary":{"preferences":{"ciphers":["ROT13"]}}})", BAD, ""},
      {R"({"primary":{"preferences":{"hashes":["SM3"]}}})", BAD, ""},
      {R"({"primary":{"preferences":{"key server":7}}})", BAD, ""},
      {R"({"primary":{"userid":")" + uid129 + R"("}})", BAD, ""},
      {R"({"primary":{"unknown":1}})", BAD, ""},
      {R"({"primary":[1]})", BAD, ""},
      {R"({"primary":"RSA"})", BAD, ""},
      // Sizes, counts and times outside what can be made or held.
      {R"({"primary":{"length":"2048"}})", BAD, ""},
      {R"({"primary":{"length":512}})", BAD, ""},
      {R"({"primary":{"length":-2048}})", BAD, ""},
      {R"({"primary":{"length":4294969344}})", BAD, ""},
      {R"({"primary":{"length":2048.0}})", BAD, ""},
      {R"({"primary":{"type":"DSA","length":4096}})", BAD, ""},
      {R"({"primary":{"protection":{"iterations":-1}}})", BAD, ""},
      {R"({"primary":{"protection":{"iterations":4294967296}}})", BAD, ""},
      {R"({"primary":{"protection":{"iterations":100000000}}})", BAD, ""},
      {R"({"primary":{"expiration":-1}})", BAD, ""},
      {R"({"primary":{"expiration":-0.5}})", BAD, ""},
      {R"({"primary":{"expiration":4294967296}})", BAD, ""},
      {R"({"primary":{"expiration":"1"}})", BAD, ""},
      // The top level.
      {R"({"primary":{"type":"EDDSA"},"Primary":{"type":"EDDSA"}})", BAD, ""},
      {R"({"sub":{},"SUB":{}})", BAD, ""},
      {R"({"primary":{},"extra":1})", BAD, "Unexpected key in JSON: extra"},
      {R"([{"primary":{}}])", BAD, "Unexpected key in JSON: 0"},
      {R"("primary")", BAD, "Unexpected key in JSON: \n"},
      {R"({})", BAD, ""},
      {R"(null)", BAD, ""},
      {R"([])", BAD, ""},
      {R"({"primary":{"type":"EDDSA"})", QEL_ERROR_BAD_FORMAT, "Invalid JSON: "},
      {R"({"primary":{} /* no comments */})", QEL_ERROR_BAD_FORMAT, "Invalid JSON: "},
      // A good primary key with a subkey part that is wrong: the primary key is not made either.
      {"{" + EDDSA + R"(,"sub":{)" + CV25519 + R"(,"userid":"x"}})", BAD, ""},
      {"{" + EDDSA + R"(,"sub":{)" + CV25519 + R"(,"preferences":{}}})", BAD, ""},
      {"{" + EDDSA + R"(,"sub":{"type":"ECDH","length":2048}})", BAD, ""},
      {"{" + EDDSA + R"(,"sub":{"type":"RSA","length":100000}})", BAD, ""},
      {"{" + EDDSA + R"(,"sub":{)" + CV25519 + R"(,"protection":{"iterations":-5}}})", BAD, ""},
      {"{" + EDDSA + R"(,"sub":{)" + CV25519 + R"(,"expiration":1e12}})", BAD, ""},
      {"{" + EDDSA + R"(,"sub":{)" + CV25519 + R"(,"primary":{"userid":"x"}}})", BAD, ""},
      {"{" + EDDSA + R"(,"sub":{"type":"SM2"}})", BAD, ""},
      // What the key model refuses is found before anything is made as well.
      {R"({"primary":{"type":"ELGAMAL"}})", QEL_ERROR_UNKNOWN, ""},
      {R"({"primary":{"type":"ML-KEM-768+X25519"}})", QEL_ERROR_UNKNOWN, ""},
      {R"({"primary":{"type":"ECDSA"}})", QEL_ERROR_UNKNOWN, ""},
      {R"({"primary":{"type":"EDDSA","usage":"encrypt"},"sub":{)" + CV25519 + "}}",
       QEL_ERROR_UNKNOWN, ""},
      {"{" + EDDSA + R"(,"sub":{"type":"ECDSA","curve":"NIST P-256"}})", QEL_ERROR_UNKNOWN, ""},
      {"{" + EDDSA + R"(,"sub":{"type":"ECDSA","curve":"Curve25519","usage":"sign"}})",
       QEL_ERROR_UNKNOWN, ""},
      {"{" + EDDSA + R"(,"sub":{"type":"ECDH"}})", QEL_ERROR_UNKNOWN, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.doc);
        // The expectation sits inside the captured call, so the result code and the log are
        // checked from one and the same run.
        std::string log = logged([&] { EXPECT_EQ(gen_json(ffi, r.doc), r.expected); });
        // Three cases: a row with a text must log it, a BAD row without one must log nothing from
        // the generator, and for the remaining rows, the QEL_ERROR_UNKNOWN ones, the log is not
        // checked.
        if (!r.log.empty()) {
            // The line, which names the member, ends there.
            EXPECT_TRUE(contains(log, r.log)) << log;
        } else if (r.expected == BAD) {
            // Looks for the generator's source path instead of demanding an empty log, so lines
            // logged from elsewhere do not fail the row.
            EXPECT_FALSE(contains(log, "src/lib/ffi-generate")) << log;
        }
        // Public and secret stores are counted separately, since half a key left in either one
        // would break the promise that nothing is generated.
        EXPECT_EQ(ffi.pub_count(), 0u);
        EXPECT_EQ(ffi.sec_count(), 0u);
    }
}

TEST(GenerateJson, DefaultsAndTheResultDocument)
{
    GenFfi         ffi;
    nlohmann::json result;
    std::string    text;
    // The member name is matched in any letter case; every default applies.
    ASSERT_EQ(gen_json(ffi, R"({"Primary":{"type":"EDDSA"}})", &result, &text), QEL_SUCCESS);
    GenHandle key(by_grip(ffi, result, "primary"));
    // Compares the exact text, so the two-space indent, the missing space after the colons and the
    // missing final line break are all part of what callers can rely on.
    EXPECT_EQ(text, "{\n  \"primary\":{\n    \"grip\":\"" + gen_grip(key) + "\"\n  }\n}");
    // Differs from the RSA key below, which also gets "e": the default usage follows what the
    // algorithm can do, and EdDSA cannot encrypt.
    EXPECT_EQ(gen_usage_letters(key), "sca");
    EXPECT_EQ(gen_expiration(key), GEN_DEFAULT_EXPIRATION);
    EXPECT_FALSE(gen_protected(key));

    // An empty primary object is an RSA key.
    ASSERT_EQ(gen_json(ffi, R"({"primary":{"length":1024,"expiration":0,"userid":"r"}})", &result),
              QEL_SUCCESS);
    GenHandle rsa(by_grip(ffi, result, "primary"));
    char *s = nullptr;
    ASSERT_EQ(qel_key_get_alg(rsa, &s), QEL_SUCCESS);
    EXPECT_EQ(gen_take(s), "RSA");
    // An explicit 0 must be kept as 0 and not be mistaken for a missing member, which would give
    // GEN_DEFAULT_EXPIRATION.
    EXPECT_EQ(gen_expiration(rsa), 0u);
    EXPECT_EQ(gen_usage_letters(rsa), "scea");

    // Without a result pointer the key is still made.
    ASSERT_EQ(qel_generate_key_json(ffi, R"({"primary":{"type":"EDDSA","expiration":86400.7}})", nullptr),
              QEL_SUCCESS);
    // With no result document there is no grip to look up, so the count is the proof that the last
    // key exists: three documents so far, each with a primary key alone, make three in each store.
    EXPECT_EQ(ffi.pub_count(), 3u);
    EXPECT_EQ(ffi.sec_count(), 3u);

    // A subkey that cannot encrypt must be told its usage.
    ASSERT_EQ(gen_json(ffi, "{" + EDDSA + R"(,"sub":{"type":"ECDSA","curve":"secp256k1","usage":"sign","expiration":3600}})", &result, &text),
              QEL_SUCCESS);
    GenHandle primary(by_grip(ffi, result, "primary"));
    GenHandle sub(by_grip(ffi, result, "sub"));
    // With both keys made, "primary" comes before "sub" in the text, whatever order the keys were
    // finished in.
    EXPECT_EQ(text, "{\n  \"primary\":{\n    \"grip\":\"" + gen_grip(primary) +
                      "\"\n  },\n  \"sub\":{\n    \"grip\":\"" + gen_grip(sub) + "\"\n  }\n}");
    EXPECT_EQ(gen_usage_letters(sub), "s");
    EXPECT_EQ(gen_expiration(sub), 3600u);
    // The result document only lists two grips. Reading the primary fingerprint back from the
    // subkey shows that the two belong together.
    char *pfp = nullptr;
    ASSERT_EQ(qel_key_get_primary_fprint(sub, &pfp), QEL_SUCCESS);
    EXPECT_EQ(gen_take(pfp), gen_fpr(primary));
}

TEST(GenerateJson, SubkeyForAStoredPrimaryKey)
{
    GenFfi         ffi;
    nlohmann::json result;
    ASSERT_EQ(gen_json(ffi, "{" + EDDSA + "}", &result), QEL_SUCCESS);
    // The handle and the grip are taken now because the next call replaces the contents of result,
    // and its document has no "primary" member.
    GenHandle         primary(by_grip(ffi, result, "primary"));
    const std::string grip = gen_grip(primary);
    std::string       text;
    ASSERT_EQ(gen_json(ffi, R"({"sub":{"primary":{"grip":")" + grip + R"("},)" + CV25519 + "}}", &result, &text),
              QEL_SUCCESS);
    GenHandle sub(by_grip(ffi, result, "sub"));
    // Only keys made by the call are listed, so the stored primary key does not appear even though
    // the subkey was bound to it.
    EXPECT_EQ(text, "{\n  \"sub\":{\n    \"grip\":\"" + gen_grip(sub) + "\"\n  }\n}");
    EXPECT_EQ(gen_usage_letters(sub), "e") << "the subkey's default usage is encryption";
    EXPECT_EQ(gen_expiration(sub), GEN_DEFAULT_EXPIRATION);
    // The count is read through the handle obtained before the subkey existed, so it also checks
    // that an open handle sees the key's later change.
    size_t n = 0;
    ASSERT_EQ(qel_key_get_subkey_count(primary, &n), QEL_SUCCESS);
    EXPECT_EQ(n, 1u);

    // A key that only the public store holds cannot be bound to.
    GenFfi pub_only;
    // Carries over the public halves of the primary key and its subkey. A locator can thus name a
    // key that is present while the secret half needed for signing the binding is not.
    pub_only.load(ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_LOAD_SAVE_PUBLIC_KEYS);
    struct Row {
        std::string  locator;
        qel_result_t expected;
    };
    const std::string fpr = gen_fpr(primary);
    // The rows fall into three groups. A well-formed locator whose key has no secret half gives
    // QEL_ERROR_KEY_NOT_FOUND. An empty value or an empty member name gives QEL_ERROR_BAD_STATE. A
    // locator with no member or two, a value that is no string or not hex, or something other than
    // an object gives QEL_ERROR_BAD_PARAMETERS. "Grip" is in the last group too: locator names are
    // matched by exact case, unlike the top-level "Primary".
    const Row rows[] = {
      {R"({"grip":")" + grip + R"("})", QEL_ERROR_KEY_NOT_FOUND},
      {R"({"fingerprint":")" + fpr + R"("})", QEL_ERROR_KEY_NOT_FOUND},
      {R"({"keyid":""})", QEL_ERROR_BAD_STATE},
      {R"({"":"x"})", QEL_ERROR_BAD_STATE},
      {R"({"grip":")" + grip + R"(","keyid":"0102030405060708"})", QEL_ERROR_BAD_PARAMETERS},
      {R"({"grip":7})", QEL_ERROR_BAD_PARAMETERS},
      {R"({"Grip":")" + grip + R"("})", QEL_ERROR_BAD_PARAMETERS},
      {R"({"keyid":"not hex"})", QEL_ERROR_BAD_PARAMETERS},
      {R"("grip")", QEL_ERROR_BAD_PARAMETERS},
      {R"({})", QEL_ERROR_BAD_PARAMETERS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.locator);
        EXPECT_EQ(gen_json(pub_only, R"({"sub":{"primary":)" + r.locator + "," + CV25519 + "}}"),
                  r.expected);
        EXPECT_EQ(pub_only.pub_count(), 2u) << "the primary key and its first subkey only";
        EXPECT_EQ(pub_only.sec_count(), 0u);
    }
    EXPECT_EQ(gen_json(pub_only, R"({"sub":{)" + CV25519 + "}}"), QEL_ERROR_BAD_PARAMETERS)
      << "a subkey needs its primary key";
}

TEST(GenerateJson, ProtectionObjectsProtect)
{
    GenFfi ffi;
    GenAsker  asker;
    // An ASSERT inside a helper leaves only that helper. The wrapper stops the test as well, so
    // nothing below runs without a password callback.
    ASSERT_NO_FATAL_FAILURE(asker.install(ffi));
    nlohmann::json result;
    {
        SCOPED_TRACE("a mode and no cipher: the default cipher");
        asker.answers = {"json password"};
        ASSERT_EQ(gen_json(ffi, R"({"primary":{"type":"EDDSA","protection":{"mode":"CFB","iterations":65536}}})", &result),
                  QEL_SUCCESS);
        // Exactly one request, for protecting: making a single key must not also ask for a
        // password to unlock it.
        EXPECT_EQ(asker.ops, std::vector<std::string>{"protect"});
        GenHandle key(by_grip(ffi, result, "primary"));
        EXPECT_TRUE(gen_protected(key));
        char *s = nullptr;
        ASSERT_EQ(qel_key_get_protection_cipher(key, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "AES256");
        // Being marked as protected does not show which password was used, so the key is unlocked
        // with the answer that was given.
        EXPECT_TRUE(gen_unlocks(key, "json password"));
    }
    {
        SCOPED_TRACE("an empty protection object");
        // Only the recorded requests are cleared. The answers stay as the block above set them, so
        // this block depends on that one having run first.
        asker.ops.clear();
        ASSERT_EQ(gen_json(ffi, R"({"primary":{"type":"EDDSA","protection":{}}})", &result), QEL_SUCCESS);
        GenHandle key(by_grip(ffi, result, "primary"));
        EXPECT_TRUE(gen_protected(key));
    }
    {
        SCOPED_TRACE("both keys: the subkey first, the primary key once the binding is made");
        // The order matters: the first answer goes to the subkey and the second to the primary
        // key. The primary key has to stay usable until it has signed the binding, so it is
        // protected last.
        asker.answers = {"sub password", "primary password"};
        asker.ops.clear();
        ASSERT_EQ(gen_json(ffi,
                           R"({"primary":{"type":"EDDSA","protection":{"cipher":"AES128","hash":"SHA512"}},)"
                           R"("sub":{"type":"ECDH","curve":"Curve25519","protection":{"cipher":"CAMELLIA256"}}})",
                           &result),
                  QEL_SUCCESS);
        // Both requests carry the same name, so this proves their number but not their order. The
        // two unlock checks at the end of the block prove the order.
        EXPECT_EQ(asker.ops, (std::vector<std::string>{"protect", "protect"}));
        GenHandle primary(by_grip(ffi, result, "primary"));
        GenHandle sub(by_grip(ffi, result, "sub"));
        char *s = nullptr;
        ASSERT_EQ(qel_key_get_protection_cipher(primary, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "AES128");
        ASSERT_EQ(qel_key_get_protection_hash(primary, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "SHA512");
        ASSERT_EQ(qel_key_get_protection_cipher(sub, &s), QEL_SUCCESS);
        EXPECT_EQ(gen_take(s), "CAMELLIA256");
        EXPECT_TRUE(gen_unlocks(primary, "primary password"));
        EXPECT_TRUE(gen_unlocks(sub, "sub password"));
    }
    // The blocks above left keys in the stores, so the refused documents are compared with these
    // counts and not with zero.
    const size_t pubs = ffi.pub_count();
    const size_t secs = ffi.sec_count();
    struct Row {
        const char *              what;
        std::string               doc;
        // Plain pointers instead of std::string, because a null entry stands for a password
        // request that is declined.
        std::vector<const char *> answers;
    };
    // The last row is the hard one: the subkey is already protected with "sub" when the primary
    // key's request is declined, and both keys must still be gone afterwards.
    const std::vector<Row> rows = {
      {"primary, declined", R"({"primary":{"type":"EDDSA","protection":{}}})", {nullptr}},
      {"subkey, declined", "{" + EDDSA + R"(,"sub":{)" + CV25519 + R"(,"protection":{}}})", {nullptr}},
      {"primary after its subkey, declined",
       R"({"primary":{"type":"EDDSA","protection":{}},"sub":{)" + CV25519 + R"(,"protection":{}}})",
       {"sub", nullptr}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Set anew for each row, so that a row does not depend on what the one before it used up.
        asker.answers = r.answers;
        EXPECT_EQ(gen_json(ffi, r.doc), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(ffi.pub_count(), pubs);
        EXPECT_EQ(ffi.sec_count(), secs);
    }
    // Without a callback at all.
    ASSERT_EQ(qel_ffi_set_pass_provider(ffi, nullptr, nullptr), QEL_SUCCESS);
    EXPECT_EQ(gen_json(ffi, R"({"primary":{"type":"EDDSA","protection":{"mode":"CFB"}}})"),
              QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(ffi.pub_count(), pubs);
}

// The base supplies home_, the gpg home that the tests below hand to gpg. GenerateJson stays a
// separate suite, so its tests run without it.
class GenerateJsonGpg : public GenGpgSuite<testing::Test> {};

// Builds what gpg should report for a key. Fingerprint and creation time are read from the handle
// because they change with each run. The rest is spelled out by the test, so gpg is held to what
// the document asked for and not to what the library says about its own key. RSA keys pass a size
// and an empty curve, curve keys a curve and size 0, and known is false for a key gpg cannot use.
GpgExpect
expect_of(qel_key_handle_t h, int alg, const std::string &curve, size_t bits, const std::string &usage,
          uint32_t expiration, bool known = true)
{
    return {gen_fpr(h), alg, curve, bits, usage, gen_creation(h), expiration, known};
}

TEST_F(GenerateJsonGpg, RsaFamilyWithEverySetting)
{
    GenFfi ffi;
    GenAsker  asker;
    // One answer for two protected keys: the primary key and the subkey share this password, and
    // it is the single one given to the gpg check.
    asker.answers = {"json rsa"};
    ASSERT_NO_FATAL_FAILURE(asker.install(ffi));
    nlohmann::json result;
    ASSERT_EQ(gen_json(ffi,
                       R"({"primary":{"type":"RSA","length":2048,"usage":["sign","certify"],)"
                       R"("expiration":31536000,"hash":"SHA384","userid":"JSON RSA <json-rsa@qel.test>",)"
                       R"("protection":{"cipher":"AES192","hash":"SHA256","iterations":65536},)"
                       R"("preferences":{"hashes":["SHA512","SHA256","SHA512"],"ciphers":["AES256","TWOFISH"],)"
                       R"("compression":["ZIP","Uncompressed"],"key server":"hkp://json.qel.test"}},)"
                       R"("sub":{"type":"RSA","length":2048,"usage":"encrypt","expiration":0,)"
                       R"("protection":{"iterations":65536}}})",
                       &result),
              QEL_SUCCESS);
    GenHandle primary(by_grip(ffi, result, "primary"));
    GenHandle sub(by_grip(ffi, result, "sub"));
    // by_grip returns null after a failed lookup without stopping the test, so this ends it before
    // the handles are used.
    ASSERT_TRUE(primary.h && sub.h);
    EXPECT_TRUE(gen_protected(primary));
    EXPECT_TRUE(gen_protected(sub));
    // 1 is the OpenPGP number for RSA. The expiration of 31536000 seconds is 365 days of 86400,
    // and the subkey's 0 means it does not expire.
    ASSERT_NO_FATAL_FAILURE(expect_gpg_takes(*home_, ffi, expect_of(primary, 1, "", 2048, "sc", 31536000),
                                             {expect_of(sub, 1, "", 2048, "e", 0)},
                                             "JSON RSA <json-rsa@qel.test>", "json rsa"));
    // gpg prints the OpenPGP numbers in order of preference: AES256 is S9, TWOFISH S10, SHA512
    // H10, SHA256 H8, ZIP Z1 and Uncompressed Z0. The document names SHA512 twice, and the second
    // mention is dropped while the order of the others is kept.
    EXPECT_EQ(gpg_uid_prefs(*home_, gen_fpr(primary)), "S9 S10 H10 H8 Z1 Z0");
    std::string packets = to_string(home_->gpg_ok({"--list-packets"}, ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS)));
    EXPECT_TRUE(contains(packets, "preferred keyserver: hkp://json.qel.test")) << packets;
    // 9 is the OpenPGP number for SHA384, the "hash" of the primary key's part. It is not among
    // the preferred hashes, so it cannot have come from that list.
    EXPECT_TRUE(contains(packets, "digest algo 9,")) << "the self-signature's hash: " << packets;
}

// A family made in two documents: the second adds a signing subkey to the stored primary key,
// found by its fingerprint.
TEST_F(GenerateJsonGpg, SubkeyAddedByALaterDocument)
{
    GenFfi         ffi;
    nlohmann::json result;
    ASSERT_EQ(gen_json(ffi,
                       R"({"primary":{"type":"EDDSA","userid":"JSON EdDSA <json-eddsa@qel.test>"},)"
                       R"("sub":{"type":"ECDH","curve":"Curve25519"}})",
                       &result),
              QEL_SUCCESS);
    GenHandle primary(by_grip(ffi, result, "primary"));
    // Taken before the second document is run, which puts the signing subkey under the same "sub"
    // member.
    GenHandle cv(by_grip(ffi, result, "sub"));
    ASSERT_EQ(gen_json(ffi,
                       R"({"sub":{"primary":{"fingerprint":")" + gen_fpr(primary) +
                         R"("},"type":"ECDSA","curve":"brainpoolP384r1","usage":["sign","authenticate"]}})",
                       &result),
              QEL_SUCCESS);
    GenHandle signer(by_grip(ffi, result, "sub"));
    // The OpenPGP numbers are 22 for EdDSA, 18 for ECDH and 19 for ECDSA. Neither document has a
    // protection object, so the password is empty.
    ASSERT_NO_FATAL_FAILURE(expect_gpg_takes(
      *home_, ffi, expect_of(primary, 22, "ed25519", 0, "sca", GEN_DEFAULT_EXPIRATION),
      {expect_of(cv, 18, "cv25519", 0, "e", GEN_DEFAULT_EXPIRATION),
       expect_of(signer, 19, "brainpoolP384r1", 0, "sa", GEN_DEFAULT_EXPIRATION)},
      "JSON EdDSA <json-eddsa@qel.test>", ""));
}

TEST_F(GenerateJsonGpg, MlkemSubkeyIsSkippedByGpg)
{
    GenFfi ffi;
    GenAsker  asker;
    asker.answers = {"json pqc"};
    ASSERT_NO_FATAL_FAILURE(asker.install(ffi));
    nlohmann::json result;
    ASSERT_EQ(gen_json(ffi,
                       R"({"primary":{"type":"EDDSA","userid":"JSON PQC <json-pqc@qel.test>","protection":{"iterations":65536}},)"
                       R"("sub":{"type":"ML-KEM-768+X25519","protection":{"iterations":65536}}})",
                       &result),
              QEL_SUCCESS);
    GenHandle primary(by_grip(ffi, result, "primary"));
    GenHandle sub(by_grip(ffi, result, "sub"));
    EXPECT_TRUE(gen_protected(sub));
    // The last argument for the subkey marks it as unknown to gpg, so no curve or size is expected
    // for it, while the primary key must still pass in full. The same algorithm is refused for a
    // primary key in the table of refused documents.
    ASSERT_NO_FATAL_FAILURE(expect_gpg_takes(
      *home_, ffi, expect_of(primary, 22, "ed25519", 0, "sca", GEN_DEFAULT_EXPIRATION),
      {expect_of(sub, 35, "", 0, "e", GEN_DEFAULT_EXPIRATION, false)}, "JSON PQC <json-pqc@qel.test>",
      "json pqc"));
}

} // namespace

namespace {

TEST(GenerateJsonNullArguments, Table)
{
    GenFfi ffi;
    // Shared by the calls below and never reset, so the one null check after them covers each of
    // these failures.
    char * results = nullptr;
    EXPECT_EQ(qel_generate_key_json(nullptr, "{\"primary\":{}}", &results), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_generate_key_json(ffi, nullptr, &results), QEL_ERROR_NULL_POINTER);
    // An empty document is not the same as a null one: it reaches the parser and fails there as
    // invalid JSON.
    EXPECT_EQ(qel_generate_key_json(ffi, "", &results), QEL_ERROR_BAD_FORMAT);
    // A member that is present but null counts as a wrong value. It does not fall back to the
    // default type, as a missing member would.
    EXPECT_EQ(qel_generate_key_json(ffi, "{\"primary\":{\"type\":null}}", &results),
              QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(ffi.pub_count(), 0u);
}

} // namespace
