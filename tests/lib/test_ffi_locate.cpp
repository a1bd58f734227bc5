// Locating keys and iterating identifiers through the C interface, over keys that gpg made.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/ffi-types.h"
#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Checks the two read-only ways into the key stores: looking up one key by an identifier, and
// walking through all identifiers of one kind. Helpers wrap each way, turning a lookup into a pair
// of key pointers and a walk into a list of strings, and both check the library's output
// conventions as they go. Expected fingerprints and grips are read from gpg's listing and not from
// the library. The fixture makes three keys once, and each test loads the halves it needs into a
// new handle.
struct Ffi {
    qel_ffi_t ffi = nullptr;
    Ffi() { EXPECT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS); }
    ~Ffi() { qel_ffi_destroy(ffi); }
    operator qel_ffi_t() const { return ffi; }
    // Flags 1 and 2 select the public and secret store, and 3 fills both. A failed assertion
    // leaves only this helper, not the calling test.
    void load(const bytes &data, uint32_t flags)
    {
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, data.data(), data.size(), true), QEL_SUCCESS);
        EXPECT_EQ(qel_load_keys(ffi, "GPG", in, flags), QEL_SUCCESS);
        qel_input_destroy(in);
    }
};

// The handle's halves; the handle itself is freed here (it owns no key).
struct Found {
    // Kept apart from the two pointers, because a key may have just one half. The pointers lead
    // into the stores and hold only as long as the store keeps that key.
    bool            found = false;
    const qel::Key *pub = nullptr;
    const qel::Key *sec = nullptr;
};

Found
locate(qel_ffi_t ffi, const char *type, const std::string &id, qel_result_t want = QEL_SUCCESS)
{
    // Starts out as its own address, a value that is not null. A lookup that finds nothing must
    // actively write null; if it left the handle alone, the key would seem to have been found.
    qel_key_handle_t handle = reinterpret_cast<qel_key_handle_t>(&handle);
    EXPECT_EQ(qel_locate_key(ffi, type, id.c_str(), &handle), want) << type << " " << id;
    Found f;
    // When an error is expected, the handle may still hold that starting value, so it must not be
    // followed or deleted.
    if (want == QEL_SUCCESS && handle) {
        f = {true, handle->public_key, handle->secret_key};
        EXPECT_EQ(handle->ffi, ffi);
        delete handle;
    }
    return f;
}

// Every identifier handed out, in order; `errors` counts the failed calls met on the way.
std::vector<std::string>
iterate(qel_ffi_t ffi, const char *type, int *errors = nullptr)
{
    qel_identifier_iterator_t it = nullptr;
    EXPECT_EQ(qel_identifier_iterator_create(ffi, &it, type), QEL_SUCCESS);
    std::vector<std::string> ids;
    // Limits the walk to 100 calls, so an iterator that fails to reach its end cannot hang the
    // test. The few keys loaded here need far fewer.
    for (int guard = 0; guard < 100; guard++) {
        // A text that is no identifier, so that a failed call and the end of the walk both have to
        // set the pointer to null themselves.
        const char * id = "stale";
        qel_result_t ret = qel_identifier_iterator_next(it, &id);
        if (ret) {
            EXPECT_EQ(ret, QEL_ERROR_UNKNOWN);
            EXPECT_EQ(id, nullptr);
            if (errors) {
                ++*errors;
            }
            // A failed call does not end the walk. The iterator has to have moved past the bad
            // item, or the same error would come back until the guard runs out.
            continue;
        }
        if (!id) {
            break;
        }
        // The text is copied, because the iterator's pointer is good only until the next call.
        ids.push_back(id);
    }
    qel_identifier_iterator_destroy(it);
    return ids;
}

// gpg's fingerprints and grips of a key and its subkeys, upper-case hex.
void
gpg_ids(const GnupgHome &home, const std::string &fpr, std::vector<std::string> &fprs,
        std::vector<std::string> &grips)
{
    std::istringstream lines(
      to_string(home.gpg_ok({"--with-colons", "--with-keygrip", "--list-keys", fpr})));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream        ss(line);
        std::string              field;
        // Splits the line at colons, keeping empty fields. In "fpr:::::::::ABCD:" the name is
        // field 0, fields 1 to 8 are empty and the value is field 9. The size check below skips
        // shorter lines.
        while (std::getline(ss, field, ':')) {
            f.push_back(field);
        }
        if (f.size() > 9 && f[0] == "fpr") {
            // Fingerprints and grips are gathered in listing order, primary first, so entries with
            // the same index belong to the same key. Callers rely on that.
            fprs.push_back(f[9]);
        }
        if (f.size() > 9 && f[0] == "grp") {
            grips.push_back(f[9]);
        }
    }
}

// Shares one gpg home between the tests, which only export from it. What sets the three keys apart
// is which halves a test loads and which user IDs they carry.
class FfiLocate : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    // both: in both stores; sec_only: only its secret key is loaded; twin: also carries the
    // user ID of `both`, as its second.
    static inline std::string both, sec_only, twin;

    static void SetUpTestSuite()
    {
        home = new GnupgHome();
        std::vector<Packet> keys;
        make_sign_and_encrypt_keys(*home, "Erin <erin@example.org>", "ed25519", "cv25519", both,
                                   keys);
        make_sign_and_encrypt_keys(*home, "Frank <frank@example.org>", "ed25519", "cv25519",
                                   sec_only, keys);
        // A signing key without a subkey, so it adds one fingerprint where the other two keys add
        // two each.
        twin = home->gen_key("Twin <twin@example.org>", "ed25519", "sign", "never");
        home->gpg_ok({"--quick-add-uid", twin, "Erin <erin@example.org>"});
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }
    void SetUp() override
    {
        ASSERT_FALSE(both.empty());
        ASSERT_FALSE(sec_only.empty());
        ASSERT_FALSE(twin.empty());
    }
};

TEST_F(FfiLocate, NullArgumentsAndBadNames)
{
    Ffi                       ffi;
    qel_key_handle_t          handle = nullptr;
    qel_identifier_iterator_t it = nullptr;
    const char *              id = nullptr;
    // The calls run while the array is filled. A key ID must have 16 hex digits, so 15 are
    // refused, and the same 16 digits are too short for a grip. Type names are matched exactly:
    // "KEYID", "Grip" and "uid" are all refused.
    struct Case {
        const char * what;
        qel_result_t got;
        qel_result_t want;
    } cases[] = {
      {"locate ffi", qel_locate_key(nullptr, "keyid", "0123456789ABCDEF", &handle), QEL_ERROR_NULL_POINTER},
      {"locate type", qel_locate_key(ffi, nullptr, "0123456789ABCDEF", &handle), QEL_ERROR_NULL_POINTER},
      {"locate id", qel_locate_key(ffi, "keyid", nullptr, &handle), QEL_ERROR_NULL_POINTER},
      {"locate out", qel_locate_key(ffi, "keyid", "0123456789ABCDEF", nullptr), QEL_ERROR_NULL_POINTER},
      {"locate KEYID", qel_locate_key(ffi, "KEYID", "0123456789ABCDEF", &handle), QEL_ERROR_BAD_PARAMETERS},
      {"locate 15 digits", qel_locate_key(ffi, "keyid", "0123456789ABCDE", &handle), QEL_ERROR_BAD_PARAMETERS},
      {"locate not hex", qel_locate_key(ffi, "fingerprint", "XYZ", &handle), QEL_ERROR_BAD_PARAMETERS},
      {"locate short grip", qel_locate_key(ffi, "grip", "0123456789ABCDEF", &handle), QEL_ERROR_BAD_PARAMETERS},
      {"create ffi", qel_identifier_iterator_create(nullptr, &it, "keyid"), QEL_ERROR_NULL_POINTER},
      {"create out", qel_identifier_iterator_create(ffi, nullptr, "keyid"), QEL_ERROR_NULL_POINTER},
      {"create type", qel_identifier_iterator_create(ffi, &it, nullptr), QEL_ERROR_NULL_POINTER},
      {"create Grip", qel_identifier_iterator_create(ffi, &it, "Grip"), QEL_ERROR_BAD_PARAMETERS},
      {"create uid", qel_identifier_iterator_create(ffi, &it, "uid"), QEL_ERROR_BAD_PARAMETERS},
      {"next iterator", qel_identifier_iterator_next(nullptr, &id), QEL_ERROR_NULL_POINTER},
      {"destroy null", qel_identifier_iterator_destroy(nullptr), QEL_SUCCESS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // Neither pointer was touched by the refused calls, which all shared them.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(it, nullptr);
    // The missing output argument can only be tested on a working iterator, so one is made here
    // after the refusals.
    ASSERT_EQ(qel_identifier_iterator_create(ffi, &it, "keyid"), QEL_SUCCESS);
    EXPECT_EQ(qel_identifier_iterator_next(it, nullptr), QEL_ERROR_NULL_POINTER);
    qel_identifier_iterator_destroy(it);
}

TEST_F(FfiLocate, EveryKindOfIdentifierFindsTheKey)
{
    Ffi ffi;
    ffi.load(export_sec(*home, both), 3);
    ffi.load(export_sec(*home, sec_only), 2);
    std::vector<std::string> fprs, grips;
    gpg_ids(*home, both, fprs, grips);
    ASSERT_EQ(fprs.size(), 2u);
    ASSERT_EQ(grips.size(), 2u);
    for (size_t i = 0; i < fprs.size(); i++) {
        // The key ID is the last 16 digits of the fingerprint; of 40 digits, those from index 24
        // on. The first pair names its type in full so that the others in the list can be
        // converted to it.
        for (auto [type, id] : {std::pair<const char *, std::string>{"fingerprint", fprs[i]},
                                {"keyid", fprs[i].substr(fprs[i].size() - 16)},
                                {"grip", grips[i]}}) {
            Found f = locate(ffi, type, id);
            ASSERT_TRUE(f.found) << type;
            ASSERT_NE(f.pub, nullptr) << type;
            ASSERT_NE(f.sec, nullptr) << type;
            // In the second round this is the subkey's own fingerprint, so a lookup by a subkey's
            // identifier must return that subkey and not its primary.
            EXPECT_EQ(qel::bin_to_hex(f.pub->fp().vec()), fprs[i]) << type;
            EXPECT_TRUE(f.pub->is_public());
            EXPECT_TRUE(f.sec->is_secret());
        }
    }
    // Hex in lower case decodes too.
    EXPECT_TRUE(locate(ffi, "fingerprint", [] (std::string s) { for (auto &c : s) c = std::tolower(c); return s; }(both)).found);
    // The user ID is given as its full text, name and address together.
    Found f = locate(ffi, "userid", "Erin <erin@example.org>");
    EXPECT_TRUE(f.found && f.pub && qel::bin_to_hex(f.pub->fp().vec()) == both);
    // Only the secret half is there.
    f = locate(ffi, "fingerprint", sec_only);
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.pub, nullptr);
    EXPECT_NE(f.sec, nullptr);
    // Not there: success with a null handle.
    EXPECT_FALSE(locate(ffi, "userid", "Nobody <nobody@example.org>").found);
    // This key exists in the gpg home but was not loaded, so a well-formed fingerprint without a
    // match also gives success and no handle.
    EXPECT_FALSE(locate(ffi, "fingerprint", twin).found);
}

// The all-zero key ID stands for a hidden recipient in messages; it names no key.
TEST_F(FfiLocate, AllZeroKeyIdFindsNoKey)
{
    Ffi ffi;
    // A key with a subkey is loaded so that there is something a careless match could return. In
    // empty stores the check below would prove nothing.
    ffi.load(export_sec(*home, both), 3);
    EXPECT_FALSE(locate(ffi, "keyid", "0000000000000000").found);
}

TEST_F(FfiLocate, LocatingNeverAsksTheKeyCallback)
{
    Ffi ffi;
    int calls = 0;
    ASSERT_EQ(qel_ffi_set_key_provider(
                ffi, [](qel_ffi_t, void *ctx, const char *, const char *, bool) { ++*static_cast<int *>(ctx); },
                &calls),
              QEL_SUCCESS);
    // The stores are empty, so the lookup misses, which is exactly when a provider might be asked.
    // The count must still be 0 afterwards.
    EXPECT_FALSE(locate(ffi, "fingerprint", both).found);
    EXPECT_EQ(calls, 0);
}

TEST_F(FfiLocate, IteratorHandsOutEachIdentifierOnce)
{
    Ffi ffi;
    // Both halves of one key with its subkey.
    ffi.load(export_sec(*home, both), 3);
    std::vector<std::string> fprs, grips;
    gpg_ids(*home, both, fprs, grips);
    std::vector<std::string> keyids;
    for (const auto &f : fprs) {
        keyids.push_back(f.substr(f.size() - 16));
    }
    // The key sits in both stores, yet each identifier comes out once, in gpg's order with the
    // primary first.
    EXPECT_EQ(iterate(ffi, "keyid"), keyids);
    EXPECT_EQ(iterate(ffi, "fingerprint"), fprs);
    EXPECT_EQ(iterate(ffi, "grip"), grips);
    // A user ID on two keys, once; then the secret-only key's, from the secret store.
    ffi.load(export_pub(*home, twin), 1);
    ffi.load(export_sec(*home, sec_only), 2);
    // The public store is walked first, in loading order. Erin's text comes with her own key and
    // is passed over as the twin's second user ID, and Frank's comes last because only the secret
    // store has it.
    EXPECT_EQ(iterate(ffi, "userid"),
              (std::vector<std::string>{"Erin <erin@example.org>", "Twin <twin@example.org>",
                                        "Frank <frank@example.org>"}));
    // Two from the first key, one from the twin and two from the key held only as a secret: 5.
    EXPECT_EQ(iterate(ffi, "fingerprint").size(), 5u);
}

TEST_F(FfiLocate, IteratorOverStoresWithoutItems)
{
    Ffi ffi;
    // With both stores empty, the first call must already report the end, for every kind of
    // identifier.
    for (const char *type : {"keyid", "fingerprint", "grip", "userid"}) {
        EXPECT_TRUE(iterate(ffi, type).empty()) << type;
    }
    // Public keys without user IDs (lone subkeys) and an empty secret store.
    ffi.load(export_pub(*home, both), 1);
    for (auto &key : ffi.ffi->public_store->keys) {
        // Index 0 is deleted until none is left, because the remaining user IDs move down after
        // each deletion. Subkeys have none to begin with.
        while (key.uid_count()) {
            key.del_uid(0);
        }
    }
    EXPECT_TRUE(iterate(ffi, "userid").empty());
    // The keys themselves are still there, so the empty user ID list above came from walking over
    // them and not from an empty store.
    EXPECT_EQ(iterate(ffi, "keyid").size(), 2u);
}

TEST_F(FfiLocate, IdentifierStaysReadableUntilTheNextCall)
{
    Ffi ffi;
    ffi.load(export_pub(*home, both), 1);
    qel_identifier_iterator_t it = nullptr;
    ASSERT_EQ(qel_identifier_iterator_create(ffi, &it, "fingerprint"), QEL_SUCCESS);
    const char *first = nullptr;
    ASSERT_EQ(qel_identifier_iterator_next(it, &first), QEL_SUCCESS);
    ASSERT_NE(first, nullptr);
    // Keeps the text independently of the iterator, so a later change behind the original pointer
    // can be noticed.
    std::string copy = first;
    // Searching the stores meanwhile does not disturb it.
    EXPECT_TRUE(locate(ffi, "fingerprint", both).found);
    // Reads through the original pointer again, after a lookup that handled a fingerprint of its
    // own.
    EXPECT_EQ(std::string(first), copy);
    EXPECT_EQ(copy, both);
    const char *second = nullptr;
    ASSERT_EQ(qel_identifier_iterator_next(it, &second), QEL_SUCCESS);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(std::string(second), copy);
    const char *end = "stale";
    EXPECT_EQ(qel_identifier_iterator_next(it, &end), QEL_SUCCESS);
    EXPECT_EQ(end, nullptr);
    end = "stale";
    // Asking again after the end gives the end again, with success and null, so one call too many
    // does no harm.
    EXPECT_EQ(qel_identifier_iterator_next(it, &end), QEL_SUCCESS);
    EXPECT_EQ(end, nullptr);
    qel_identifier_iterator_destroy(it);
}

// A user ID with empty text cannot be handed out: that call fails, the next goes on.
TEST_F(FfiLocate, IteratorPassesAnEmptyUserId)
{
    Ffi ffi;
    ffi.load(export_pub(*home, both), 1);
    ffi.load(export_pub(*home, sec_only), 1);
    pgp_userid_pkt_t empty;
    empty.tag = PGP_PKT_USER_ID;
    // Added behind the first key's real user ID, which puts the empty one between Erin's and
    // Frank's in the walk.
    ffi.ffi->public_store->keys.front().add_uid(empty);
    int errors = 0;
    EXPECT_EQ(iterate(ffi, "userid", &errors),
              (std::vector<std::string>{"Erin <erin@example.org>", "Frank <frank@example.org>"}));
    // The calls give Erin, an error, Frank and then the end. Exactly one error shows that the bad
    // item is passed once and hides nothing after it.
    EXPECT_EQ(errors, 1);
}

} // namespace
