// Loading, importing and saving keys through the C interface, checked against gpg in both
// directions: keyrings and a 2.1+ home that gpg made are loaded, and what is saved gpg reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/ffi-io.h"
#include "lib/ffi-types.h"
#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Exercises key loading, importing, saving and unloading, mostly by feeding the library material
// that gpg exported and handing the library's output back to gpg. Small owning wrappers hold the
// library handle and its inputs, and free functions turn one call into a status, a JSON document
// or a byte string. The test fixture keeps one gpg home with two keys for the whole suite, and
// each test builds its own library handle, so stores start empty every time. Tests that change a
// key do so in a home of their own. Flag bit 1 selects public keys and bit 2 secret keys
// throughout.
struct Ffi {
    qel_ffi_t ffi = nullptr;
    Ffi(const char *pub = "GPG", const char *sec = "GPG")
    {
        EXPECT_EQ(qel_ffi_create(&ffi, pub, sec), QEL_SUCCESS);
    }
    ~Ffi() { qel_ffi_destroy(ffi); }
    operator qel_ffi_t() const { return ffi; }
    size_t pub_count() const
    {
        // The count starts at 99, a number no test expects, so a call that reports success without
        // writing the count shows up as a wrong number.
        size_t n = 99;
        EXPECT_EQ(qel_get_public_key_count(ffi, &n), QEL_SUCCESS);
        return n;
    }
    size_t sec_count() const
    {
        size_t n = 99;
        EXPECT_EQ(qel_get_secret_key_count(ffi, &n), QEL_SUCCESS);
        return n;
    }
};

// Owns one input for the length of a scope. An input has a read position, so a test that wants the
// same bytes read twice makes two of these, while a test of successive reads keeps one and passes
// it to several calls.
struct Input {
    qel_input_t in = nullptr;
    explicit Input(const bytes &data)
    {
        EXPECT_EQ(qel_input_from_memory(&in, data.data(), data.size(), true), QEL_SUCCESS);
    }
    explicit Input(const std::string &path) { EXPECT_EQ(qel_input_from_path(&in, path.c_str()), QEL_SUCCESS); }
    ~Input() { qel_input_destroy(in); }
    operator qel_input_t() const { return in; }
};

// Builds a fresh input for each call, so the same bytes can be loaded repeatedly from the start.
// The status is returned unchecked, because several tests expect a refusal.
qel_result_t
load(qel_ffi_t ffi, const char *fmt, const bytes &data, uint32_t flags)
{
    Input in(data);
    return qel_load_keys(ffi, fmt, in, flags);
}

// Import results as JSON; null JSON when the call fails.
nlohmann::json
import(qel_ffi_t ffi, qel_input_t in, uint32_t flags, qel_result_t *res = nullptr)
{
    char *       text = nullptr;
    qel_result_t ret = qel_import_keys(ffi, in, flags, &text);
    // A caller that expects a failure passes res to see the code. The others see a failure only as
    // null JSON, which is why several of them assert that the document is an object before looking
    // inside.
    if (res) {
        *res = ret;
    }
    if (ret) {
        // A failed import must leave the result pointer as it was set above, so there is nothing
        // to parse or release on this path.
        EXPECT_EQ(text, nullptr);
        return nullptr;
    }
    // Parsing builds an independent document, so the library's text can be released straight
    // afterwards with the library's own function.
    nlohmann::json doc = nlohmann::json::parse(text);
    qel_buffer_destroy(text);
    return doc;
}

// Convenience form that reads the data from its beginning. To continue reading where an earlier
// import stopped, use the form that takes an input.
nlohmann::json
import(qel_ffi_t ffi, const bytes &data, uint32_t flags)
{
    Input in(data);
    return import(ffi, in, flags);
}

// Saves into memory and returns the bytes. When a refusal is expected, pass its code as expect;
// the buffer is still fetched and released, and the returned bytes then carry no meaning.
bytes
save(qel_ffi_t ffi, const char *fmt, uint32_t flags, qel_result_t expect = QEL_SUCCESS)
{
    qel_output_t out = nullptr;
    EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_save_keys(ffi, fmt, out, flags), expect);
    uint8_t *buf = nullptr;
    size_t   len = 0;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, true), QEL_SUCCESS);
    // The bytes are copied out first, because both the buffer and the output are released before
    // returning.
    bytes data(buf, buf + len);
    qel_buffer_destroy(buf);
    qel_output_destroy(out);
    return data;
}

// Import results spell fingerprints in lower-case hex while gpg prints upper case, so gpg's value
// goes through here before the two are compared.
std::string
lower(std::string s)
{
    for (auto &c : s) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can hold.
        c = std::tolower(static_cast<unsigned char>(c));
    }
    return s;
}

// What gpg --import says about the key, from its IMPORT_OK status line: "new", "unchanged" or
// "updated" (new user IDs, signatures or subkeys).
std::string
gpg_import_status(const GnupgHome &home, const bytes &data, const std::string &fpr)
{
    // Status lines go to file descriptor 1, so they arrive in the captured standard output and can
    // be read without touching gpg's human-readable messages.
    RunResult r = home.gpg({"--status-fd", "1", "--import"}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.text());
    std::string        line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string        tag, kw, fp;
        unsigned           flags = 0;
        // On a status line of another shape the number fails to parse, which leaves fp empty, so
        // the line cannot match below.
        words >> tag >> kw >> flags >> fp;
        if (tag == "[GNUPG:]" && kw == "IMPORT_OK" && fp == fpr) {
            flags &= ~16u; // "contains a secret key" says nothing about what changed
            // Bit 1 outranks the others. A value of 17 loses 16 and leaves 1, giving "new"; 16
            // alone leaves 0, giving "unchanged"; 4 gives "updated".
            return flags & 1 ? "new" : flags ? "updated" : "unchanged";
        }
    }
    // The empty string returned after this matches none of the three words, so the caller's
    // comparison fails as well.
    ADD_FAILURE() << "no IMPORT_OK for " << fpr << " in " << r.text();
    return "";
}

// The same judgement from the entries of one key (primary first): new when the primary key
// is, unchanged when every entry is, else updated.
std::string
our_import_status(const nlohmann::json &doc, const char *store = "public")
{
    const auto &keys = doc.at("keys");
    EXPECT_FALSE(keys.empty());
    // EXPECT_FALSE records a failure but does not stop, so this return is what keeps keys[0] from
    // being read on an empty list.
    if (keys.empty()) {
        return "";
    }
    if (keys[0].at(store) == "new") {
        return "new";
    }
    // When only a subkey was added, the entries read "unchanged", "unchanged", "new". The primary
    // is not new, so the loop runs to the third entry and gives "updated", the one word gpg uses
    // for the whole key.
    for (const auto &k : keys) {
        if (k.at(store) != "unchanged") {
            return "updated";
        }
    }
    return "unchanged";
}

// Holds the gpg home and the two fingerprints that all tests here share. Tests only export from it
// or read its files; changing it would make the results depend on the order in which tests run.
class FfiLoad : public ::testing::Test {
  protected:
    static inline GnupgHome * home = nullptr;
    // Fingerprints in gpg's upper-case form. Each key is a primary with one encryption subkey, and
    // stores count subkeys as keys, so one person adds 2 to a count and both together add 4.
    static inline std::string alice, bob;

    static void SetUpTestSuite()
    {
        home = new GnupgHome();
        // Needed only as the helper's output argument. Tests work from fresh exports, not from
        // these packets.
        std::vector<Packet> keys;
        make_sign_and_encrypt_keys(*home, "Alice <alice@example.org>", "ed25519", "cv25519",
                                   alice, keys);
        make_sign_and_encrypt_keys(*home, "Bob <bob@example.org>", "ed25519", "cv25519", bob,
                                   keys);
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }
    void SetUp() override
    {
        // An empty fingerprint means key generation in the suite setup did not finish. A fatal
        // failure in SetUp makes the test framework skip the test body, which spares a string of
        // misleading errors.
        ASSERT_FALSE(alice.empty());
        ASSERT_FALSE(bob.empty());
    }
};

TEST_F(FfiLoad, NullArgumentsAndBadNames)
{
    Ffi    ffi;
    bytes  pub = export_pub(*home, alice);
    Input  in(pub);
    char * json = nullptr;
    size_t n = 0;
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    // The calls run while this array is being filled, in the order written, and the loop below
    // merely compares. Flag values such as 5 (4 + 1) and 9 (8 + 1) include the valid public bit,
    // so they show that one unknown bit is enough for a refusal.
    struct Case {
        const char * what;
        qel_result_t got;
        qel_result_t want;
    } cases[] = {
      {"load ffi", qel_load_keys(nullptr, "GPG", in, 1), QEL_ERROR_NULL_POINTER},
      {"load format", qel_load_keys(ffi, nullptr, in, 1), QEL_ERROR_NULL_POINTER},
      {"load input", qel_load_keys(ffi, "GPG", nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"load lower-case format", qel_load_keys(ffi, "gpg", in, 1), QEL_ERROR_BAD_PARAMETERS},
      {"load flags 0", qel_load_keys(ffi, "GPG", in, 0), QEL_ERROR_BAD_PARAMETERS},
      {"load flags 5", qel_load_keys(ffi, "GPG", in, 5), QEL_ERROR_BAD_PARAMETERS},
      {"unload ffi", qel_unload_keys(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"unload flags 4", qel_unload_keys(ffi, 4), QEL_ERROR_BAD_PARAMETERS},
      {"import ffi", qel_import_keys(nullptr, in, 1, &json), QEL_ERROR_NULL_POINTER},
      {"import input", qel_import_keys(ffi, nullptr, 1, &json), QEL_ERROR_NULL_POINTER},
      {"import flags 0", qel_import_keys(ffi, in, 0, &json), QEL_ERROR_BAD_PARAMETERS},
      {"import flags 0x801", qel_import_keys(ffi, in, 0x801, &json), QEL_ERROR_BAD_PARAMETERS},
      {"sigs ffi", qel_import_signatures(nullptr, in, 0, &json), QEL_ERROR_NULL_POINTER},
      {"sigs input", qel_import_signatures(ffi, nullptr, 0, &json), QEL_ERROR_NULL_POINTER},
      {"sigs flags 1", qel_import_signatures(ffi, in, 1, &json), QEL_ERROR_BAD_PARAMETERS},
      {"save ffi", qel_save_keys(nullptr, "GPG", out, 1), QEL_ERROR_NULL_POINTER},
      {"save format", qel_save_keys(ffi, nullptr, out, 1), QEL_ERROR_NULL_POINTER},
      {"save output", qel_save_keys(ffi, "GPG", nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"save format name", qel_save_keys(ffi, "kbx", out, 1), QEL_ERROR_BAD_PARAMETERS},
      {"save flags 0", qel_save_keys(ffi, "GPG", out, 0), QEL_ERROR_BAD_PARAMETERS},
      {"save flags 8", qel_save_keys(ffi, "GPG", out, 9), QEL_ERROR_BAD_PARAMETERS},
      {"public count ffi", qel_get_public_key_count(nullptr, &n), QEL_ERROR_NULL_POINTER},
      {"public count out", qel_get_public_key_count(ffi, nullptr), QEL_ERROR_NULL_POINTER},
      {"secret count ffi", qel_get_secret_key_count(nullptr, &n), QEL_ERROR_NULL_POINTER},
      {"secret count out", qel_get_secret_key_count(ffi, nullptr), QEL_ERROR_NULL_POINTER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // All the import cases above share this pointer, so finding it still null shows that none of
    // the refused calls wrote a result. The empty store likewise shows that no refused load placed
    // a key.
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(ffi.pub_count(), 0u);
    qel_output_destroy(out);
}

TEST_F(FfiLoad, RefusalsNameWhatIsWrong)
{
    Ffi   ffi;
    bytes pub = export_pub(*home, alice);
    // The value 0x11 is the public bit 0x01 plus an unknown 0x10. The message must name only what
    // is left once the known bits are taken away, hence 0x10.
    struct Case {
        const char *fmt;
        uint32_t    flags;
        const char *msg;
    } cases[] = {
      {"GPG", 0, "invalid flags - must have public and/or secret keys"},
      {"gpg", 1, "invalid key store format: gpg"},
      {"GPG", 0x11, "unexpected flags remaining: 0x10"},
    };
    for (const auto &c : cases) {
        std::string err = logged([&] { EXPECT_EQ(load(ffi, c.fmt, pub, c.flags), QEL_ERROR_BAD_PARAMETERS); });
        // Checks the whole log line: the function that refused, the source file it came from and
        // the message.
        EXPECT_TRUE(is_log_line(err, "qel_load_keys", "src/lib/ffi-load", c.msg)) << err;
    }
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    std::string err = logged([&] { EXPECT_EQ(qel_save_keys(ffi, "G1O", out, 1), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(is_log_line(err, "qel_save_keys", "src/lib/ffi-load",
                            "unknown key store format: G1O")) << err;
    // Flags are judged before the format name.
    err = logged([&] { EXPECT_EQ(qel_save_keys(ffi, "G1O", out, 4), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(contains(err, "invalid flags - must have public and/or secret keys")) << err;
    qel_output_destroy(out);
    Input in(pub);
    // Bit 1 is accepted and 0x1000 remains. The null results pointer is no error of its own, since
    // the code that comes back is the one for bad flags.
    err = logged([&] { EXPECT_EQ(qel_import_keys(ffi, in, 0x1001, nullptr), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(contains(err, "unexpected flags remaining: 0x1000")) << err;
}

TEST_F(FfiLoad, KeyringExportsOfGpg)
{
    // Two exports joined end to end form one keyring of four keys, two primaries and two subkeys.
    bytes pub = cat(export_pub(*home, alice), export_pub(*home, bob));
    bytes sec = cat(export_sec(*home, alice), export_sec(*home, bob));
    {
        Ffi ffi;
        ASSERT_EQ(load(ffi, "GPG", pub, 1), QEL_SUCCESS);
        EXPECT_EQ(ffi.pub_count(), 4u);
        EXPECT_EQ(ffi.sec_count(), 0u);
        // Loading again merges.
        ASSERT_EQ(load(ffi, "GPG", pub, 3), QEL_SUCCESS);
        // Still 4 and not 8, because a key already present is merged into its existing entry.
        // Asking for secret keys as well with flags 3 is no error when the data holds none.
        EXPECT_EQ(ffi.pub_count(), 4u);
        EXPECT_EQ(ffi.sec_count(), 0u);
    }
    {
        Ffi ffi;
        // With only the secret bit set, the public store stays empty even though a secret key
        // carries its public fields. The second load, of the same bytes with the public bit,
        // extracts those public halves.
        ASSERT_EQ(load(ffi, "GPG", sec, 2), QEL_SUCCESS);
        EXPECT_EQ(ffi.pub_count(), 0u);
        EXPECT_EQ(ffi.sec_count(), 4u);
        ASSERT_EQ(load(ffi, "GPG", sec, 1), QEL_SUCCESS);
        EXPECT_EQ(ffi.pub_count(), 4u);
        // The public store holds public copies only.
        for (const auto &key : ffi.ffi->public_store->keys) {
            EXPECT_TRUE(key.is_public());
        }
    }
    {
        Ffi ffi;
        std::string err = logged([&] { EXPECT_EQ(load(ffi, "GPG", to_bytes("not a key"), 1), QEL_ERROR_BAD_FORMAT); });
        EXPECT_EQ(ffi.pub_count(), 0u);
    }
}

// A secret key that the secret store cannot take stops the load before any key is placed.
TEST_F(FfiLoad, LoadPlacesAllKeysOrNone)
{
    Ffi   ffi("GPG", "G10");
    // Bob's public key comes first on purpose. A loader that stored keys as it met them would
    // already hold Bob's two when Alice's secret key is refused, and the public count below would
    // be 2 instead of 0.
    bytes data = cat(export_pub(*home, bob), export_sec(*home, alice));
    std::string err = logged([&] { EXPECT_EQ(load(ffi, "GPG", data, 3), QEL_ERROR_NOT_IMPLEMENTED); });
    EXPECT_TRUE(contains(err, "This key format conversion is not yet supported")) << err;
    EXPECT_EQ(ffi.pub_count(), 0u);
    EXPECT_EQ(ffi.sec_count(), 0u);
    // The public half alone is fine.
    EXPECT_EQ(load(ffi, "GPG", data, 1), QEL_SUCCESS);
    // Two of these are Bob's and two are the public halves taken from Alice's secret export.
    EXPECT_EQ(ffi.pub_count(), 4u);
}

// gpg 2.2 keeps public keys in pubring.kbx and secret keys in private-keys-v1.d.
TEST_F(FfiLoad, GnupgHomeKeyboxAndKeyDirectory)
{
    // Everything after this depends on gpg having written a keybox, so the test stops at once if
    // the file is not there.
    ASSERT_TRUE(std::ifstream(home->file("pubring.kbx")).good());
    Ffi ffi("KBX", "G10");
    {
        Input in(home->file("pubring.kbx"));
        // The keybox has to be loaded before the key directory, because the key files need the
        // public keys to complete them and no key callback is set here.
        ASSERT_EQ(qel_load_keys(ffi, "KBX", in, 1), QEL_SUCCESS);
    }
    EXPECT_EQ(ffi.pub_count(), 4u);
    {
        // Public keys only from a key directory: nothing.
        Input in(home->file("private-keys-v1.d"));
        ASSERT_EQ(qel_load_keys(ffi, "G10", in, 1), QEL_SUCCESS);
        EXPECT_EQ(ffi.sec_count(), 0u);
        EXPECT_EQ(ffi.pub_count(), 4u);
    }
    {
        Input in(home->file("private-keys-v1.d"));
        ASSERT_EQ(qel_load_keys(ffi, "G10", in, 2), QEL_SUCCESS);
    }
    EXPECT_EQ(ffi.sec_count(), 4u);
    for (const auto &key : ffi.ffi->secret_store->keys) {
        EXPECT_TRUE(key.is_secret());
    }
    // The public store came from a keybox and saves as a keyring that gpg reads.
    bytes     ring = save(ffi, "GPG", 1);
    GnupgHome other;
    other.gpg_ok({"--import"}, ring);
    // A primary and its subkey make two fingerprints, so this shows that the saved ring kept the
    // subkeys too.
    EXPECT_EQ(other.fingerprints(alice).size(), 2u);
    EXPECT_EQ(other.fingerprints(bob).size(), 2u);
    // G10 keys are no keyring keys.
    std::string err = logged([&] { save(ffi, "GPG", 2, QEL_ERROR_NOT_IMPLEMENTED); });
    EXPECT_TRUE(contains(err, "This key format conversion is not yet supported")) << err;
    // Nor can a key directory be written to a stream.
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    logged([&] { EXPECT_EQ(qel_save_keys(ffi, "G10", out, 2), QEL_ERROR_FILE_WRITE); });
    // The flag is read from the output's internals. A failed save must leave it false, or
    // destroying the output would treat partial data as worth keeping.
    EXPECT_FALSE(out->keep);
    qel_output_destroy(out);

    // Written into the key directory of a home that has only the public keys, the key files
    // make gpg list the secret keys.
    GnupgHome other2;
    // This home gets public keys only, so any secret key gpg lists later can only come from the
    // files written below.
    other2.gpg_ok({"--import"}, ring);
    // The result of mkdir is ignored, so it does not matter whether gpg has already made the
    // directory. What counts is that it exists when the output is opened on it.
    std::string keydir = other2.file("private-keys-v1.d");
    ::mkdir(keydir.c_str(), 0700);
    out = nullptr;
    ASSERT_EQ(qel_output_to_path(&out, keydir.c_str()), QEL_SUCCESS);
    EXPECT_EQ(qel_save_keys(ffi, "G10", out, 2), QEL_SUCCESS);
    qel_output_destroy(out);
    std::string listed = to_string(other2.gpg_ok({"--with-colons", "--list-secret-keys"}));
    // The second field is the key's validity. Both ultimate (u) and unknown (-) are accepted,
    // since this test is about secret keys being found and not about trust.
    EXPECT_TRUE(contains(listed, "sec:u:") || contains(listed, "sec:-:")) << listed;
    EXPECT_TRUE(contains(listed, alice)) << listed;
    EXPECT_TRUE(contains(listed, bob)) << listed;
    // And they load back.
    Ffi again("KBX", "G10");
    // Public keys go in first again, for the key files to be matched against.
    ASSERT_EQ(load(again, "GPG", ring, 1), QEL_SUCCESS);
    Input in(keydir);
    ASSERT_EQ(qel_load_keys(again, "G10", in, 2), QEL_SUCCESS);
    EXPECT_EQ(again.sec_count(), 4u);
}

// A key file holds no public fields: they come from the stores, or from the key callback, which
// imports the public keys into the very store that is searched next.
TEST_F(FfiLoad, KeyCallbackImportsDuringLoad)
{
    // Reaches the callback as a bare pointer, because a lambda that converts to a C function
    // pointer cannot capture. It must outlive every load that may call back.
    struct Ctx {
        bytes                    pubs;
        std::vector<std::string> asked;
    } ctx{cat(export_pub(*home, alice), export_pub(*home, bob)), {}};
    Ffi ffi("GPG", "G10");
    ASSERT_EQ(qel_ffi_set_key_provider(
                ffi,
                [](qel_ffi_t ffi, void *app, const char *type, const char *id, bool secret) {
                    auto *c = static_cast<Ctx *>(app);
                    // Records each request as type and identifier, with ":sec" added when a secret
                    // key was wanted, so the test can check both how often and by what the library
                    // asked.
                    c->asked.push_back(std::string(type) + ":" + id + (secret ? ":sec" : ""));
                    qel_input_t in = nullptr;
                    qel_input_from_memory(&in, c->pubs.data(), c->pubs.size(), false);
                    // This import runs inside the outer load and adds keys to a store the load is
                    // using. The loader must therefore look in the store again after the callback
                    // returns and not rely on an earlier search result.
                    EXPECT_EQ(qel_import_keys(ffi, in, QEL_IMPORT_PUBLIC, nullptr), QEL_SUCCESS);
                    qel_input_destroy(in);
                },
                &ctx),
              QEL_SUCCESS);
    Input in(home->file("private-keys-v1.d"));
    // Both stores are empty and only secret keys are requested, so the 4 public keys counted below
    // can only have come through the callback.
    ASSERT_EQ(qel_load_keys(ffi, "G10", in, 2), QEL_SUCCESS);
    EXPECT_EQ(ffi.sec_count(), 4u);
    EXPECT_EQ(ffi.pub_count(), 4u);
    // Asked once, by grip; after the import every other key is found in the store.
    ASSERT_EQ(ctx.asked.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(ctx.asked[0].rfind("grip:", 0), 0u) << ctx.asked[0];
    for (const auto &key : ffi.ffi->secret_store->keys) {
        EXPECT_TRUE(key.is_secret());
        EXPECT_NE(ffi.ffi->public_store->get_key(key.fp()), nullptr);
    }
}

TEST_F(FfiLoad, SavedKeysReadByGpg)
{
    Ffi ffi;
    // Flags 3 on secret exports fills both stores from one source: the secret keys and their
    // public halves.
    ASSERT_EQ(load(ffi, "GPG", cat(export_sec(*home, alice), export_sec(*home, bob)), 3), QEL_SUCCESS);

    // A keyring of secret keys.
    GnupgHome sec_home;
    sec_home.gpg_ok({"--import"}, save(ffi, "GPG", 2));
    bytes listed = sec_home.gpg_ok({"--with-colons", "--list-secret-keys"});
    EXPECT_TRUE(contains(to_string(listed), alice));
    EXPECT_TRUE(contains(to_string(listed), bob));

    // A keybox put in place of a home's pubring.kbx.
    GnupgHome   kbx_home;
    TempDir     dir;
    std::string kbx = kbx_home.file("pubring.kbx");
    {
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, kbx.c_str()), QEL_SUCCESS);
        EXPECT_EQ(qel_save_keys(ffi, "KBX", out, 1), QEL_SUCCESS);
        // The output is destroyed before gpg runs, so the file is finished and closed by the time
        // gpg opens it.
        qel_output_destroy(out);
    }
    bytes pubs = kbx_home.gpg_ok({"--with-colons", "--list-keys"});
    EXPECT_TRUE(contains(to_string(pubs), alice));
    EXPECT_TRUE(contains(to_string(pubs), bob));

    // A key directory, written into an existing directory, and read back.
    Ffi g10("GPG", "G10");
    {
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, dir.path().c_str()), QEL_SUCCESS);
        // Not keyring keys: refused.
        EXPECT_EQ(qel_save_keys(ffi, "G10", out, 2), QEL_ERROR_NOT_IMPLEMENTED);
        qel_output_destroy(out);
    }
    // Saving leaves the stores as they were.
    EXPECT_EQ(ffi.pub_count(), 4u);
    EXPECT_EQ(ffi.sec_count(), 4u);
}

TEST_F(FfiLoad, FailedSaveReportsItsCodeAndKeepsNothing)
{
    Ffi ffi;
    ASSERT_EQ(load(ffi, "GPG", export_pub(*home, alice), 1), QEL_SUCCESS);
    // A sink whose writes fail, as a full disk makes them: its own code comes back, and
    // nothing is kept.
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    // Set to true beforehand so that the check below proves the failed save cleared it. If it
    // started out false, a save that ignored it would pass too.
    out->keep = true;
    out->dest.write_fn = [](pgp_dest_t *, const void *, size_t) -> qel_result_t {
        return QEL_ERROR_FILE_WRITE;
    };
    EXPECT_EQ(qel_save_keys(ffi, "GPG", out, 1), QEL_ERROR_FILE_WRITE);
    EXPECT_FALSE(out->keep);
    qel_output_destroy(out);
    // A memory output too small for the keys: the memory sink's code.
    out = nullptr;
    // The output may hold 16 bytes, far less than one exported key, so the limit is reached while
    // keys are being written.
    ASSERT_EQ(qel_output_to_memory(&out, 16), QEL_SUCCESS);
    EXPECT_EQ(qel_save_keys(ffi, "GPG", out, 1), QEL_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(out->keep);
    qel_output_destroy(out);
}

// The same sequence of imports, into gpg and into the library, judged alike key by key.
TEST_F(FfiLoad, ImportStatusesMatchGpg)
{
    // The key is edited step by step below, so it lives in its own home and the shared one stays
    // as it was.
    GnupgHome src;
    std::string fpr;
    std::vector<Packet> pkts;
    ASSERT_NO_FATAL_FAILURE(make_sign_and_encrypt_keys(src, "Carol <carol@example.org>", "ed25519", "cv25519", fpr, pkts));
    // A second key is needed to certify the first, because a self-signature would not count as a
    // certification by someone else.
    std::string other = src.gen_key("Dave <dave@example.org>", "ed25519", "sign", "never");
    // Each export is a snapshot taken between two edits and contains everything before it, so
    // every step of the sequence brings exactly one new thing.
    bytes first = export_pub(src, fpr);
    src.gpg_ok({"--quick-add-uid", fpr, "Carol Two <carol2@example.org>"});
    bytes with_uid = export_pub(src, fpr);
    src.gpg_ok({"--quick-add-key", fpr, "ed25519", "sign", "never"});
    bytes with_subkey = export_pub(src, fpr);
    src.gpg_ok({"--default-key", other, "--quick-sign-key", fpr});
    bytes with_cert = export_pub(src, fpr);

    // Both sides start empty and get the same data in the same order. The order matters, since
    // each verdict depends on what earlier steps left behind.
    GnupgHome peer;
    Ffi       ffi;
    struct Step {
        const char *what;
        bytes       data;
        const char *want;
    } steps[] = {
      {"first", first, "new"},
      {"again", first, "unchanged"},
      {"new user ID", with_uid, "updated"},
      {"new subkey", with_subkey, "updated"},
      {"new certification", with_cert, "updated"},
      {"all again", with_cert, "unchanged"},
    };
    for (const auto &s : steps) {
        nlohmann::json doc = import(ffi, s.data, QEL_IMPORT_PUBLIC);
        ASSERT_TRUE(doc.is_object()) << s.what;
        EXPECT_EQ(doc["keys"][0]["fingerprint"], lower(fpr)) << s.what;
        EXPECT_EQ(doc["keys"][0]["secret"], "none") << s.what;
        std::string theirs = gpg_import_status(peer, s.data, fpr);
        // The library is compared with gpg, and gpg with the written expectation. If the two
        // checks disagree, this tells a change in gpg's verdict from a change in the library's.
        EXPECT_EQ(our_import_status(doc), theirs) << s.what << ": " << doc.dump();
        EXPECT_EQ(theirs, s.want) << s.what;
    }
    // The new subkey is reported as new under its own fingerprint.
    Ffi            fresh;
    import(fresh, with_uid, QEL_IMPORT_PUBLIC);
    // The handle already has the second user ID, so the subkey is the only news. The three entries
    // are the primary, the encryption subkey and the added signing subkey.
    nlohmann::json doc = import(fresh, with_subkey, QEL_IMPORT_PUBLIC);
    ASSERT_EQ(doc["keys"].size(), 3u);
    EXPECT_EQ(doc["keys"][0]["public"], "unchanged");
    EXPECT_EQ(doc["keys"][1]["public"], "unchanged");
    EXPECT_EQ(doc["keys"][2]["public"], "new");
    // gpg reads back what the library gathered.
    GnupgHome back;
    back.gpg_ok({"--import"}, save(ffi, "GPG", 1));
    std::string listed = to_string(back.gpg_ok({"--with-colons", "--list-sigs", fpr}));
    EXPECT_TRUE(contains(listed, "Carol Two")) << listed;
    EXPECT_EQ(back.fingerprints(fpr).size(), 3u);
}

TEST_F(FfiLoad, SecretImportStatusesMatchGpg)
{
    bytes     sec = export_sec(*home, alice);
    GnupgHome peer;
    peer.passphrase = "";
    Ffi       ffi;
    // The first round fills both stores and the second repeats the same bytes. A secret import
    // also places the public half, so both columns carry the same word each time.
    for (const char *want : {"new", "unchanged"}) {
        nlohmann::json doc = import(ffi, sec, QEL_IMPORT_SECRET);
        ASSERT_EQ(doc["keys"].size(), 2u);
        for (const auto &k : doc["keys"]) {
            EXPECT_EQ(k["public"], want);
            EXPECT_EQ(k["secret"], want);
        }
        EXPECT_EQ(our_import_status(doc, "secret"), gpg_import_status(peer, sec, alice));
    }
    EXPECT_EQ(ffi.pub_count(), 2u);
    EXPECT_EQ(ffi.sec_count(), 2u);
    // Secret only, of public keys: passed over.
    nlohmann::json doc = import(ffi, export_pub(*home, bob), QEL_IMPORT_SECRET);
    // Comparing the whole document shows that data with nothing to import yields an empty list and
    // a success, not an error.
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"keys":[]})"));
    EXPECT_EQ(ffi.pub_count(), 2u);
    // A public import that brings news reaches the secret key as well.
    GnupgHome mod;
    mod.passphrase = "";
    mod.gpg_ok({"--import"}, sec);
    mod.gpg_ok({"--quick-add-uid", alice, "Alice Two <alice2@example.org>"});
    doc = import(ffi, export_pub(mod, alice), QEL_IMPORT_PUBLIC);
    EXPECT_EQ(doc["keys"][0]["public"], "updated");
    // Only public data was imported, yet the secret store's copy now has both user IDs. The two
    // halves of a key must not drift apart.
    EXPECT_EQ(ffi.ffi->secret_store->keys.front().uid_count(), 2u);
}

TEST_F(FfiLoad, ImportOneKeyAtATime)
{
    // Two armored blocks with blank lines between them, so the reader has to get past the gap to
    // find the second key.
    bytes armored = cat(home->gpg_ok({"--armor", "--export", alice}), to_bytes("\n\n"));
    armored = cat(armored, home->gpg_ok({"--armor", "--export", bob}));
    Ffi   ffi;
    // One input serves all three calls. Each single import must stop right after its key, subkey
    // included, or the next call would skip or repeat something.
    Input in(armored);
    for (const std::string &fpr : {alice, bob}) {
        nlohmann::json doc = import(ffi, in, QEL_IMPORT_PUBLIC | QEL_IMPORT_SINGLE);
        ASSERT_TRUE(doc.is_object());
        ASSERT_EQ(doc["keys"].size(), 2u);
        EXPECT_EQ(doc["keys"][0]["fingerprint"], lower(fpr));
        EXPECT_EQ(doc["keys"][0]["public"], "new");
    }
    qel_result_t ret = 0;
    std::string  err = logged([&] { import(ffi, in, QEL_IMPORT_PUBLIC | QEL_IMPORT_SINGLE, &ret); });
    EXPECT_EQ(ret, QEL_ERROR_EOF);
    // Reaching the end is reported by its own code and logs nothing, so a caller can import one
    // key after another until it sees that code.
    EXPECT_EQ(err, "");
    EXPECT_EQ(ffi.pub_count(), 4u);
}

TEST_F(FfiLoad, ImportPlainBase64)
{
    std::string armored = to_string(home->gpg_ok({"--armor", "--export", alice}));
    // Only the base64 lines, without header, blank line, checksum and trailer.
    std::istringstream lines(armored);
    std::string        line, body;
    bool               in_body = false;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            in_body = true;
        } else if (in_body && line[0] != '=' && line[0] != '-') {
            body += line + "\n";
        }
    }
    Ffi ffi;
    // The refused attempt gets an input of its own, so whatever it reads is not missing from the
    // second attempt. Only the fact of failure is checked, not a particular code.
    Input bad(to_bytes(body));
    qel_result_t ret = 0;
    logged([&] { import(ffi, bad, QEL_IMPORT_PUBLIC, &ret); });
    EXPECT_NE(ret, QEL_SUCCESS);
    Input in(to_bytes(body));
    nlohmann::json doc = import(ffi, in, QEL_IMPORT_PUBLIC | QEL_IMPORT_BASE64);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["keys"][0]["fingerprint"], lower(alice));
}

TEST_F(FfiLoad, ImportLoneSignatures)
{
    Ffi ffi;
    // Only Alice's public key is loaded. That is why the secret column below reads "unknown key"
    // and why Bob's revocation finds no signer.
    ASSERT_EQ(load(ffi, "GPG", export_pub(*home, alice), 1), QEL_SUCCESS);
    bytes rev = revocs_cert(*home, alice);
    // Every call reads from a fresh input, so the same certificate can be offered twice. A missing
    // result becomes null JSON and is not passed to the parser.
    auto  sigs = [&](const bytes &data) {
        Input  in(data);
        char * text = nullptr;
        EXPECT_EQ(qel_import_signatures(ffi, in, 0, &text), QEL_SUCCESS);
        nlohmann::json doc = text ? nlohmann::json::parse(text) : nlohmann::json();
        qel_buffer_destroy(text);
        return doc;
    };
    nlohmann::json doc = sigs(rev);
    ASSERT_EQ(doc["sigs"].size(), 1u);
    EXPECT_EQ(doc["sigs"][0]["public"], "new");
    EXPECT_EQ(doc["sigs"][0]["secret"], "unknown key");
    EXPECT_EQ(doc["sigs"][0]["signer fingerprint"], lower(alice));
    // The second offer of the same signature is recognised as already present and is not added
    // again.
    EXPECT_EQ(sigs(rev)["sigs"][0]["public"], "unchanged");
    // A revocation whose signer neither store holds.
    nlohmann::json unknown = sigs(revocs_cert(*home, bob));
    // Comparing the complete document also shows that the entry has no signer fingerprint when the
    // signer was not found.
    EXPECT_EQ(unknown, nlohmann::json::parse(
                         R"({"sigs":[{"public":"unknown key","secret":"unknown key"}]})"));
    // gpg sees the key revoked in what is saved.
    GnupgHome back;
    back.gpg_ok({"--import"}, save(ffi, "GPG", 1));
    std::string listed = to_string(back.gpg_ok({"--with-colons", "--list-keys", alice}));
    // In gpg's listing the second field is the validity, and r there means revoked.
    EXPECT_TRUE(contains(listed, "pub:r:")) << listed;
}

TEST_F(FfiLoad, UnloadClearsTheNamedStores)
{
    Ffi ffi;
    ASSERT_EQ(load(ffi, "GPG", export_sec(*home, alice), 3), QEL_SUCCESS);
    EXPECT_EQ(qel_unload_keys(ffi, 4), QEL_ERROR_BAD_PARAMETERS);
    // Zero is accepted here and clears nothing, unlike loading and saving, which refuse it. The
    // unchanged counts below also show that the refused call before it removed no key.
    EXPECT_EQ(qel_unload_keys(ffi, 0), QEL_SUCCESS);
    EXPECT_EQ(ffi.pub_count(), 2u);
    EXPECT_EQ(ffi.sec_count(), 2u);
    // Clearing one store leaves the other alone: bit 2 empties the secret store while the two
    // public keys stay until bit 1 is given.
    EXPECT_EQ(qel_unload_keys(ffi, 2), QEL_SUCCESS);
    EXPECT_EQ(ffi.pub_count(), 2u);
    EXPECT_EQ(ffi.sec_count(), 0u);
    EXPECT_EQ(qel_unload_keys(ffi, 1), QEL_SUCCESS);
    EXPECT_EQ(ffi.pub_count(), 0u);
}

} // namespace
