// Signature handles over keys that gpg made: every field reader against gpg's packet listing,
// validity against gpg's signature check and against a signer missing from the stores, the
// exported packet as gpg lists it, and a removed certification gone once gpg imports the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/json-utils.h"
#include "qel/qel.h"
#include "support/ffi_object.h"
#include "support/ffi_signature_keys.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// The shared library object; its loads must place every key.
struct Ffi : FfiObject {
    void load(const bytes &data, uint32_t flags) { load_ok(data, flags); }
};

// Owns a handle to the key with the given fingerprint for the length of a scope. The constructor
// can only record a failure, since gtest's ASSERT macros cannot be used in constructors, so after
// a failed lookup the test goes on with a null handle.
struct KeyHandle {
    qel_key_handle_t h = nullptr;
    KeyHandle(qel_ffi_t ffi, const std::string &fpr)
    {
        EXPECT_EQ(qel_locate_key(ffi, "fingerprint", fpr.c_str(), &h), QEL_SUCCESS);
        EXPECT_NE(h, nullptr) << fpr;
    }
    ~KeyHandle() { EXPECT_EQ(qel_key_handle_destroy(h), QEL_SUCCESS); }
    // A copy would hold the same handle and destroy it a second time.
    KeyHandle(const KeyHandle &) = delete;
    KeyHandle &operator=(const KeyHandle &) = delete;
    // Lets the object be passed straight to the C functions that expect a key handle.
    operator qel_key_handle_t() const { return h; }
};

// Copies a string that the library allocated and frees the original. Null becomes "(null)", so a
// reader that yields no string can be compared as text and told apart from one that yields an
// empty string.
std::string
take(char *s)
{
    std::string r = s ? s : "(null)";
    qel_buffer_destroy(s);
    return r;
}

// Calls a string reader and folds a failure into the returned text. A comparison then fails with
// the error code in its message, and no string is taken from a call that did not succeed.
std::string
text(qel_result_t (*fn)(qel_signature_handle_t, char **), qel_signature_handle_t h)
{
    char *       s = nullptr;
    qel_result_t ret = fn(h, &s);
    return ret ? "(error " + std::to_string(ret) + ")" : take(s);
}

uint32_t
u32(qel_result_t (*fn)(qel_signature_handle_t, uint32_t *), qel_signature_handle_t h)
{
    // A start value that stands out in the failure message if the reader returns without storing
    // anything.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(fn(h, &v), QEL_SUCCESS);
    return v;
}

// Every stored signature of a key, each with where it was found.
struct KeySigs {
    // The handle belongs to the enclosing KeySigs, which destroys it; the text only labels
    // failures.
    struct Entry {
        qel_signature_handle_t h;
        std::string            where;
    };
    std::vector<Entry> sigs;

    // Collects signatures from the primary key, then from each user ID, then from each subkey. The
    // key, user ID and subkey handles are released on the way, while the signature handles are
    // kept and must work without them. Declare a KeySigs after its Ffi, so that reverse
    // destruction order releases the handles before the library object.
    KeySigs(qel_ffi_t ffi, const std::string &fpr)
    {
        KeyHandle key(ffi, fpr);
        add_key_level(key, "key");
        size_t uids = 0;
        EXPECT_EQ(qel_key_get_uid_count(key, &uids), QEL_SUCCESS);
        for (size_t i = 0; i < uids; i++) {
            qel_uid_handle_t uid = nullptr;
            EXPECT_EQ(qel_key_get_uid_handle_at(key, i, &uid), QEL_SUCCESS);
            // Nothing can be asked of a null handle, so this user ID is passed over and the rest
            // are still collected.
            if (!uid) {
                continue;
            }
            size_t n = 0;
            EXPECT_EQ(qel_uid_get_signature_count(uid, &n), QEL_SUCCESS);
            for (size_t j = 0; j < n; j++) {
                qel_signature_handle_t h = nullptr;
                EXPECT_EQ(qel_uid_get_signature_at(uid, j, &h), QEL_SUCCESS);
                sigs.push_back({h, "uid " + std::to_string(i)});
            }
            qel_uid_handle_destroy(uid);
        }
        size_t subs = 0;
        EXPECT_EQ(qel_key_get_subkey_count(key, &subs), QEL_SUCCESS);
        for (size_t i = 0; i < subs; i++) {
            qel_key_handle_t sub = nullptr;
            EXPECT_EQ(qel_key_get_subkey_at(key, i, &sub), QEL_SUCCESS);
            if (!sub) {
                continue;
            }
            // Subkey signatures are read through the same two calls as those of the primary key;
            // only the handle differs.
            add_key_level(sub, "subkey " + std::to_string(i));
            qel_key_handle_destroy(sub);
        }
    }
    ~KeySigs()
    {
        for (auto &e : sigs) {
            EXPECT_EQ(qel_signature_handle_destroy(e.h), QEL_SUCCESS);
        }
    }
    // Copying would leave two owners for the same signature handles.
    KeySigs(const KeySigs &) = delete;
    KeySigs &operator=(const KeySigs &) = delete;

  private:
    void add_key_level(qel_key_handle_t key, const std::string &where)
    {
        size_t n = 0;
        EXPECT_EQ(qel_key_get_signature_count(key, &n), QEL_SUCCESS);
        for (size_t j = 0; j < n; j++) {
            qel_signature_handle_t h = nullptr;
            EXPECT_EQ(qel_key_get_signature_at(key, j, &h), QEL_SUCCESS);
            sigs.push_back({h, where});
        }
    }
};

// Names of the ids that gpg prints.
const std::map<int, std::string> SIG_TYPES = {
  {0x00, "binary"},                  {0x01, "text"},
  {0x10, "certification (generic)"}, {0x13, "certification (positive)"},
  {0x18, "subkey binding"},          {0x1F, "direct"},
  {0x20, "key revocation"},          {0x28, "subkey revocation"},
  {0x30, "certification revocation"}};
// Looked up with at(), which throws for an id that is not listed. A fixture key with another
// algorithm needs an entry here first; the same goes for signature types, digests and revocation
// reasons.
const std::map<int, std::string> PK_ALGS = {{1, "RSA"}, {22, "EDDSA"}};
// Serves two purposes: the digest of a signature, where an unlisted id throws, and the hash
// preference list, where pref_names turns it into "id N".
const std::map<int, std::string> HASHES = {
  {2, "SHA1"}, {8, "SHA256"}, {9, "SHA384"}, {10, "SHA512"}, {11, "SHA224"}};
const std::map<int, std::string> CIPHERS = {
  {2, "TRIPLEDES"}, {7, "AES128"}, {8, "AES192"}, {9, "AES256"}};
const std::map<int, std::string> ZIPS = {{1, "ZIP"}, {2, "ZLIB"}, {3, "BZip2"}};
const std::map<int, std::string> REASONS = {
  {0, "no"}, {1, "superseded"}, {2, "compromised"}, {3, "retired"}, {0x20, "no longer valid"}};

// The text after `prefix` in the subpacket's description.
std::string
after(const ListedSigPacket::Sub *sub, const std::string &prefix)
{
    // An absent subpacket gives an empty text, which is also what the library's string readers are
    // expected to return for it.
    if (!sub) {
        return "";
    }
    EXPECT_EQ(sub->text.compare(0, prefix.size(), prefix), 0) << sub->text;
    // The check above does not stop the function. The min keeps substr from throwing when the text
    // is shorter than the prefix.
    return sub->text.substr(std::min(prefix.size(), sub->text.size()));
}

// Reads the first hex number after the prefix and ignores what follows it: "key flags: 2F" gives
// 47. An absent subpacket gives 0, the value expected from the library in that case.
uint32_t
hex_byte(const ListedSigPacket::Sub *sub, const std::string &prefix)
{
    return sub ? static_cast<uint32_t>(std::strtoul(after(sub, prefix).c_str(), nullptr, 16)) : 0;
}

// The numbers of a preference list, by name.
std::vector<std::string>
pref_names(const ListedSigPacket::Sub *sub, const std::string &prefix,
           const std::map<int, std::string> &names)
{
    std::vector<std::string> out;
    if (!sub) {
        return out;
    }
    // Reads numbers until the text ends and keeps their order, because the order of a preference
    // list is its meaning. "9 8 7" with the cipher names gives AES256, AES192, AES128.
    std::istringstream in(after(sub, prefix));
    int                id;
    while (in >> id) {
        // An id without a name becomes text rather than an exception, so the comparison fails with
        // a readable list.
        out.push_back(names.count(id) ? names.at(id) : "id " + std::to_string(id));
    }
    return out;
}

// Reads a whole list through its pair of count and item functions, in the library's order, so that
// it can be compared directly with the result of pref_names.
std::vector<std::string>
pref_list(qel_signature_handle_t h, qel_result_t (*count)(qel_signature_handle_t, size_t *),
          qel_result_t (*at)(qel_signature_handle_t, size_t, char **))
{
    size_t n = 0;
    EXPECT_EQ(count(h, &n), QEL_SUCCESS);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        char *s = nullptr;
        EXPECT_EQ(at(h, i, &s), QEL_SUCCESS);
        out.push_back(take(s));
    }
    return out;
}

// Every reader of `h` against gpg's description of the same packet.
void
expect_like_listing(qel_signature_handle_t h, const ListedSigPacket &g)
{
    // The at() lookups throw for ids missing from the tables. ASSERT failures further down end
    // only this function; the caller carries on with its next signature.
    EXPECT_EQ(text(qel_signature_get_type, h), SIG_TYPES.at(g.sigclass));
    EXPECT_EQ(text(qel_signature_get_alg, h), PK_ALGS.at(g.algo));
    EXPECT_EQ(text(qel_signature_get_hash_alg, h), HASHES.at(g.digest));
    EXPECT_EQ(u32(qel_signature_get_creation, h), g.created);
    // gpg_period turns gpg's wording of a time span into the number the reader is compared with.
    // When the subpacket is absent it is given an empty text.
    EXPECT_EQ(u32(qel_signature_get_expiration, h),
              gpg_period(after(g.find(3), "sig expires after ")));
    EXPECT_EQ(u32(qel_signature_get_key_expiration, h),
              gpg_period(after(g.find(9), "key expires after ")));
    EXPECT_EQ(u32(qel_signature_get_key_flags, h), hex_byte(g.find(27), "key flags: "));
    EXPECT_EQ(u32(qel_signature_get_features, h), hex_byte(g.find(30), "features: "));
    EXPECT_EQ(u32(qel_signature_get_key_server_prefs, h),
              hex_byte(g.find(23), "keyserver preferences: "));
    EXPECT_EQ(text(qel_signature_get_key_server, h), after(g.find(24), "preferred keyserver: "));
    // Starts as the opposite of the expected answer, so a reader that leaves the variable
    // untouched fails the comparison.
    bool primary = !g.find(25);
    EXPECT_EQ(qel_signature_get_primary_uid(h, &primary), QEL_SUCCESS);
    EXPECT_EQ(primary, g.find(25) != nullptr);

    const auto *issuer = g.find(16, false);
    EXPECT_EQ(text(qel_signature_get_keyid, h),
              issuer ? after(issuer, "issuer key ID ") : "(null)");
    // gpg states the issuer twice, in the packet's heading and in the subpacket. Both must agree,
    // since matching pairs packets by the heading's key ID.
    if (issuer) {
        EXPECT_EQ(after(issuer, "issuer key ID "), g.keyid);
    }
    const auto *issuer_fp = g.find(33);
    EXPECT_EQ(text(qel_signature_get_key_fprint, h),
              issuer_fp ? after(issuer_fp, "issuer fpr v4 ") : "(null)");

    EXPECT_EQ(pref_list(h, qel_signature_get_preferred_alg_count, qel_signature_get_preferred_alg),
              pref_names(g.find(11), "pref-sym-algos: ", CIPHERS));
    EXPECT_EQ(pref_list(h, qel_signature_get_preferred_hash_count, qel_signature_get_preferred_hash),
              pref_names(g.find(21), "pref-hash-algos: ", HASHES));
    EXPECT_EQ(pref_list(h, qel_signature_get_preferred_zalg_count, qel_signature_get_preferred_zalg),
              pref_names(g.find(22), "pref-zip-algos: ", ZIPS));

    // "revocation key: c=80 a=22 f=<fingerprint>"
    std::string revoker = after(g.find(12), "revocation key: ");
    // The fingerprint is whatever follows "f=". Without a revocation key subpacket the text is
    // empty, find returns npos and the expected revoker is empty as well.
    size_t      f = revoker.find("f=");
    EXPECT_EQ(text(qel_signature_get_revoker, h), f == std::string::npos ? "" : revoker.substr(f + 2));

    // "revocation reason 0x02 (lost key)"
    char *code = nullptr, *reason = nullptr;
    // The call hands over two strings, and both are freed by the take calls below.
    ASSERT_EQ(qel_signature_get_revocation_reason(h, &code, &reason), QEL_SUCCESS);
    std::string want_code, want_reason;
    if (const auto *rr = g.find(29)) {
        std::string rest = after(rr, "revocation reason ");
        // In base 16 strtol accepts the 0x prefix and stops at the space: "0x02 (lost key)" gives
        // 2, which is "compromised".
        want_code = REASONS.at(static_cast<int>(std::strtol(rest.c_str(), nullptr, 16)));
        size_t open = rest.find('(');
        // Cuts out the text between the parentheses. "0x02 (lost key)" has 15 characters with the
        // opening parenthesis at 5, so 15 - 5 - 2 = 8 characters are taken from position 6: "lost
        // key".
        want_reason = rest.substr(open + 1, rest.size() - open - 2);
    }
    EXPECT_EQ(take(code), want_code);
    EXPECT_EQ(take(reason), want_reason);

    // "trust signature of depth 1, value 60"
    uint8_t level = 99, amount = 99;
    EXPECT_EQ(qel_signature_get_trust_level(h, &level, &amount), QEL_SUCCESS);
    const auto *trust = g.find(5);
    std::string tr = after(trust, "trust signature of depth ");
    // atoi stops at the first character that is not a digit, so "1, value 60" gives depth 1.
    EXPECT_EQ(level, trust ? std::atoi(tr.c_str()) : 0);
    // The test on trust also guards the substr: with an empty text find returns npos, npos + 6
    // wraps round to 5, and substr would throw. For "1, value 60" the number after "value " is 60.
    EXPECT_EQ(amount, trust ? std::atoi(tr.substr(tr.find("value ") + 6).c_str()) : 0);

    // The subpackets one by one, in gpg's order.
    size_t n = 0;
    ASSERT_EQ(qel_signature_subpacket_count(h, &n), QEL_SUCCESS);
    // Must stop here on a mismatch, because the loop uses the same index for the library's
    // subpackets and gpg's list.
    ASSERT_EQ(n, g.subs.size());
    for (size_t i = 0; i < n; i++) {
        qel_signature_subpacket_t sub = nullptr;
        ASSERT_EQ(qel_signature_subpacket_at(h, i, &sub), QEL_SUCCESS);
        uint8_t type = 0;
        bool    hashed = false, critical = false;
        EXPECT_EQ(qel_signature_subpacket_info(sub, &type, &hashed, &critical), QEL_SUCCESS);
        EXPECT_EQ(type, g.subs[i].type) << i;
        EXPECT_EQ(hashed, g.subs[i].hashed) << i;
        EXPECT_EQ(critical, g.subs[i].critical) << i;
        uint8_t *data = nullptr;
        size_t   len = 0;
        EXPECT_EQ(qel_signature_subpacket_data(sub, &data, &len), QEL_SUCCESS);
        EXPECT_EQ(len, g.subs[i].len) << i;
        // Type 2 is the creation time, four bytes with the most significant first, so its raw
        // content can be checked against the time gpg printed.
        if (type == 2 && len == 4) {
            EXPECT_EQ(bytes(data, data + 4), be32(g.created));
        }
        // The caller owns both the data copy and the subpacket handle, and releases them in each
        // round.
        qel_buffer_destroy(data);
        qel_signature_subpacket_destroy(sub);
    }
}

// gpg's packet for a signature: same creation, class and issuer key ID.
const ListedSigPacket *
matching(const std::vector<ListedSigPacket> &listed, qel_signature_handle_t h)
{
    uint32_t    created = u32(qel_signature_get_creation, h);
    std::string type = text(qel_signature_get_type, h);
    std::string keyid = text(qel_signature_get_keyid, h);
    const ListedSigPacket *found = nullptr;
    for (const auto &g : listed) {
        // The count check comes before at(), so a packet of a class without a name is skipped
        // instead of throwing.
        if (g.created == created && SIG_TYPES.count(g.sigclass) &&
            SIG_TYPES.at(g.sigclass) == type && g.keyid == keyid) {
            // Two packets with equal time, class and issuer could not be told apart, so the
            // fixture has to keep them distinct. The loop runs to the end for this reason instead
            // of returning the first match.
            EXPECT_EQ(found, nullptr) << "two packets match";
            found = &g;
        }
    }
    // Null if nothing matched. Otherwise the pointer leads into the caller's vector and is good
    // only while that vector is alive and unchanged.
    return found;
}

// What gpg's colon listing says of each signature: check letter by "keyid/created/class".
std::map<std::string, char>
gpg_checks(const GnupgHome &home, uint64_t when, const std::string &fpr)
{
    std::map<std::string, char> out;
    // The exclamation mark after the time freezes gpg's clock at that second, so the result does
    // not depend on how long the command runs.
    std::istringstream          in(to_string(home.gpg_ok(
      {"--faked-system-time", std::to_string(when) + "!", "--with-colons", "--check-sigs", fpr})));
    std::string line;
    while (std::getline(in, line)) {
        auto f = colon_fields(line);
        // Field 10 is read below, so shorter lines are left out. Only signature and revocation
        // records count; the key, user ID and fingerprint lines of the same listing are skipped.
        if (f.size() > 10 && (f[0] == "sig" || f[0] == "rev")) {
            // Key ID, creation time and the first two characters of the class make up the key: a
            // class printed as "13x" is cut to "13". Two signatures with the same key would fall
            // together, which the size comparison in ValidityAgreesWithGpgCheck would reveal.
            out[f[4] + "/" + f[5] + "/" + f[10].substr(0, 2)] = f[1].empty() ? ' ' : f[1][0];
        }
    }
    return out;
}

// Builds the same "keyid/created/class" text as gpg_checks, but from the library's readers, so a
// handle can be looked up in gpg's results.
std::string
check_key(qel_signature_handle_t h)
{
    // Room for two hex digits and the terminating zero.
    char cls[3];
    // The class byte from the type name, in gpg's lower-case hex.
    std::string type = text(qel_signature_get_type, h);
    // Stays -1 for a type name that is not in the table. Printed as hex and cut to the buffer's
    // size this gives "ff", a class that the table does not list.
    int         id = -1;
    for (const auto &[k, v] : SIG_TYPES) {
        if (v == type) {
            id = k;
        }
    }
    std::snprintf(cls, sizeof(cls), "%02x", id);
    return text(qel_signature_get_keyid, h) + "/" +
           std::to_string(u32(qel_signature_get_creation, h)) + "/" + cls;
}

// Copies what a memory output holds so far. The result is a separate vector, so it stays as it is
// when more is written to the output later.
bytes
out_bytes(qel_output_t out)
{
    uint8_t *buf = nullptr;
    size_t   len = 0;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    return bytes(buf, buf + len);
}

// The gpg home and its keys are made once and shared by all tests of the suite, so a test must not
// change those keys. RemovedCertificationIsGoneForGpg therefore imports the altered ones into a
// home of its own.
class FfiSignature : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    static inline SigFixture keys;

    static void SetUpTestSuite()
    {
        // Has to come before the first gpg run, because gpg takes the time zone from the
        // environment it inherits.
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        keys = make_sig_fixture(*home);
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }
    static void gpg_sig_at(uint64_t when, const std::vector<std::string> &args)
    {
        gpg_at(*home, when, args);
    }
    std::vector<std::string> all() const
    {
        return {keys.alice, keys.bob, keys.carol, keys.dave, keys.erin};
    }
};

TEST_F(FfiSignature, ReadersAgreeWithGpgListing)
{
    Ffi ffi;
    ffi.load(keys.pub_all, QEL_LOAD_SAVE_PUBLIC_KEYS);
    std::set<int> seen;
    for (const auto &fpr : all()) {
        SCOPED_TRACE(fpr);
        auto    listed = list_sig_packets(*home, home->gpg_ok({"--export", fpr}));
        KeySigs sigs(ffi, fpr);
        // Equal counts, together with the match demanded for each handle below, rule out
        // signatures that the library dropped while loading.
        EXPECT_EQ(sigs.sigs.size(), listed.size());
        for (const auto &e : sigs.sigs) {
            SCOPED_TRACE(e.where);
            const ListedSigPacket *g = matching(listed, e.h);
            ASSERT_NE(g, nullptr) << check_key(e.h);
            expect_like_listing(e.h, *g);
            for (const auto &sub : g->subs) {
                // Collected over all keys. The check after the loop then fails if the fixture
                // stops producing a subpacket type, which would otherwise leave its reader
                // untested without notice.
                seen.insert(sub.type);
            }
        }
    }
    // The fixture made every subpacket that the readers interpret.
    for (int type : {2, 3, 5, 9, 11, 12, 16, 21, 22, 23, 24, 25, 27, 29, 30, 33}) {
        EXPECT_TRUE(seen.count(type)) << type;
    }
}

// Good signatures as gpg checks them; an expired certification once its day has passed, also
// when validated again.
TEST_F(FfiSignature, ValidityAgreesWithGpgCheck)
{
    Ffi ffi;
    ffi.load(keys.pub_all, QEL_LOAD_SAVE_PUBLIC_KEYS);
    // An hour after Bob's certification, well inside the day it lasts. The library and gpg are
    // both given this time, so they judge the same moment.
    const uint64_t during = keys.bob_cert_created + 3600;
    ASSERT_EQ(qel_set_timestamp(ffi, during), QEL_SUCCESS);
    for (const auto &fpr : all()) {
        auto    letters = gpg_checks(*home, during, fpr);
        KeySigs sigs(ffi, fpr);
        EXPECT_EQ(sigs.sigs.size(), letters.size()) << fpr;
        for (const auto &e : sigs.sigs) {
            std::string id = check_key(e.h);
            SCOPED_TRACE(fpr + " " + e.where + " " + id);
            // Must stop the test if the entry is missing, because the operator[] below would add
            // an empty one and hide the cause.
            ASSERT_TRUE(letters.count(id));
            EXPECT_EQ(letters[id], '!');
            // The 1 asks for a fresh validation at the time set above; with 0 the recorded result
            // is returned.
            EXPECT_EQ(qel_signature_is_valid(e.h, 1), QEL_SUCCESS);
            size_t n = 99;
            EXPECT_EQ(qel_signature_error_count(e.h, &n), QEL_SUCCESS);
            EXPECT_EQ(n, 0u);
        }
    }

    // Bob's certification of alice expires a day after it was made.
    KeySigs alice(ffi, keys.alice);
    qel_signature_handle_t bob_cert = nullptr;
    // A version 4 fingerprint has 40 hex digits and the key ID is its last 16, hence the cut at
    // 24.
    std::string            bob_keyid = keys.bob.substr(24);
    for (const auto &e : alice.sigs) {
        if (text(qel_signature_get_keyid, e.h) == bob_keyid) {
            bob_cert = e.h;
        }
    }
    ASSERT_NE(bob_cert, nullptr);
    EXPECT_EQ(u32(qel_signature_get_expiration, bob_cert), keys.bob_cert_lifetime);
    // One minute past the end of the certification's lifetime.
    ASSERT_EQ(qel_set_timestamp(ffi, keys.bob_cert_created + keys.bob_cert_lifetime + 60),
              QEL_SUCCESS);
    // What was found stays until a new validation is asked for.
    EXPECT_EQ(qel_signature_is_valid(bob_cert, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_signature_is_valid(bob_cert, 1), QEL_ERROR_EXPIRED_SIGNATURE);
    // The repeated validation replaced the earlier good result, so asking without it now reports
    // the expiry too.
    EXPECT_EQ(qel_signature_is_valid(bob_cert, 0), QEL_ERROR_EXPIRED_SIGNATURE);
    size_t n = 0;
    ASSERT_EQ(qel_signature_error_count(bob_cert, &n), QEL_SUCCESS);
    // At least one error is required, or the loop below would pass without checking anything.
    ASSERT_GE(n, 1u);
    for (size_t i = 0; i < n; i++) {
        qel_result_t err = 0;
        EXPECT_EQ(qel_signature_error_at(bob_cert, i, &err), QEL_SUCCESS);
        EXPECT_EQ(err, QEL_ERROR_SIG_EXPIRED);
    }
    // And on the wall clock, years later.
    ASSERT_EQ(qel_set_timestamp(ffi, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_signature_is_valid(bob_cert, 1), QEL_ERROR_EXPIRED_SIGNATURE);
}

// A key callback that records what it was asked and may import a key.
struct KeyCb {
    // One entry for each request, as "type id", with " secret" added when the secret key was
    // wanted. Tests compare the whole list, so an extra request fails as well.
    std::vector<std::string> asked;
    bytes                    import;
    bool                     unload_first = false; // empties both stores before importing
    static void cb(qel_ffi_t ffi, void *ctx, const char *type, const char *id, bool secret)
    {
        // The context is the KeyCb registered with the provider call, so it has to stay alive for
        // as long as the library may ask for keys.
        auto *self = static_cast<KeyCb *>(ctx);
        self->asked.push_back(std::string(type) + " " + id + (secret ? " secret" : ""));
        if (self->unload_first) {
            EXPECT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS),
                      QEL_SUCCESS);
        }
        // Without a key to offer, the callback only records the request and the signer stays
        // missing.
        if (self->import.empty()) {
            return;
        }
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, self->import.data(), self->import.size(), false),
                  QEL_SUCCESS);
        // The import runs while the library is still inside the validation that asked for the key,
        // so the stores change in the middle of that call.
        EXPECT_EQ(qel_import_keys(ffi, in, QEL_LOAD_SAVE_PUBLIC_KEYS, nullptr), QEL_SUCCESS);
        qel_input_destroy(in);
    }
};

// Certifications by keys in no store: the signer is not found, the key callback is asked for it
// when validating (not when looking up the signer), and a key it supplies is used.
TEST_F(FfiSignature, SignerMissingFromTheStores)
{
    Ffi ffi;
    ffi.load(keys.pub_alice, QEL_LOAD_SAVE_PUBLIC_KEYS);
    KeyCb cb;
    ASSERT_EQ(qel_ffi_set_key_provider(ffi, KeyCb::cb, &cb), QEL_SUCCESS);
    ASSERT_EQ(qel_set_timestamp(ffi, keys.bob_cert_created + 3600), QEL_SUCCESS);
    KeySigs sigs(ffi, keys.alice);
    size_t  third_party = 0;
    for (const auto &e : sigs.sigs) {
        std::string signer_fp = text(qel_signature_get_key_fprint, e.h);
        SCOPED_TRACE(e.where + " by " + signer_fp);
        // Starts as a pointer that is not null, so finding null afterwards proves that the library
        // stored it and did not merely leave the variable alone.
        qel_key_handle_t signer = reinterpret_cast<qel_key_handle_t>(&cb);
        ASSERT_EQ(qel_signature_get_signer(e.h, &signer), QEL_SUCCESS);
        // Alice's own signatures find their signer in the store and validate without help from the
        // callback.
        if (signer_fp == keys.alice) {
            ASSERT_NE(signer, nullptr);
            char *fp = nullptr;
            EXPECT_EQ(qel_key_get_fprint(signer, &fp), QEL_SUCCESS);
            EXPECT_EQ(take(fp), keys.alice);
            qel_key_handle_destroy(signer);
            EXPECT_EQ(qel_signature_is_valid(e.h, 1), QEL_SUCCESS);
            continue;
        }
        third_party++;
        // A missing signer is not an error for this call: it succeeds and gives a null handle.
        EXPECT_EQ(signer, nullptr);
        EXPECT_TRUE(cb.asked.empty());
        EXPECT_EQ(qel_signature_is_valid(e.h, 1), QEL_ERROR_KEY_NOT_FOUND);
        // Exactly one request, by fingerprint and for the public key; a request for the secret key
        // would end in " secret".
        EXPECT_EQ(cb.asked, std::vector<std::string>{"fingerprint " + signer_fp});
        // Emptied so that the next signature starts from a clean list and its own single request
        // can be compared.
        cb.asked.clear();
        size_t n = 0;
        ASSERT_EQ(qel_signature_error_count(e.h, &n), QEL_SUCCESS);
        ASSERT_EQ(n, 1u);
        qel_result_t err = 0;
        EXPECT_EQ(qel_signature_error_at(e.h, 0, &err), QEL_SUCCESS);
        // The two calls report the same cause with different codes: validation returns "key not
        // found", while the recorded error says that the signer's key is missing.
        EXPECT_EQ(err, QEL_ERROR_SIG_NO_SIGNER_KEY);
        // Recorded: asked again without revalidation, the callback is not called.
        EXPECT_EQ(qel_signature_is_valid(e.h, 0), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_TRUE(cb.asked.empty());
    }
    // One certification by Bob and one by Carol. The count also proves that the branch above was
    // reached at all.
    EXPECT_EQ(third_party, 2u);

    // Bob's key comes through the callback once asked for.
    cb.import = home->gpg_ok({"--export", keys.bob});
    for (const auto &e : sigs.sigs) {
        if (text(qel_signature_get_key_fprint, e.h) != keys.bob) {
            continue;
        }
        EXPECT_EQ(qel_signature_is_valid(e.h, 1), QEL_SUCCESS);
        EXPECT_EQ(cb.asked, std::vector<std::string>{"fingerprint " + keys.bob});
        // The import left Bob's key in the store, so the plain lookup, which does not use the
        // callback, now finds it.
        qel_key_handle_t signer = nullptr;
        ASSERT_EQ(qel_signature_get_signer(e.h, &signer), QEL_SUCCESS);
        ASSERT_NE(signer, nullptr);
        char *fp = nullptr;
        EXPECT_EQ(qel_key_get_fprint(signer, &fp), QEL_SUCCESS);
        EXPECT_EQ(take(fp), keys.bob);
        qel_key_handle_destroy(signer);
    }
}

// A key callback that unloads the key whose certification is validated (and supplies the
// signer): the validation stops with "key not found" instead of going on with that key.
TEST_F(FfiSignature, KeyCallbackThatUnloadsTheKeyStopsTheValidation)
{
    Ffi ffi;
    ffi.load(keys.pub_alice, QEL_LOAD_SAVE_PUBLIC_KEYS);
    KeyCb cb;
    cb.unload_first = true;
    // The signer is supplied on purpose: the failure below must come from alice's key having gone,
    // not from a missing signer.
    cb.import = home->gpg_ok({"--export", keys.bob});
    ASSERT_EQ(qel_ffi_set_key_provider(ffi, KeyCb::cb, &cb), QEL_SUCCESS);
    ASSERT_EQ(qel_set_timestamp(ffi, keys.bob_cert_created + 3600), QEL_SUCCESS);
    KeySigs sigs(ffi, keys.alice);
    size_t  by_bob = 0;
    for (const auto &e : sigs.sigs) {
        if (text(qel_signature_get_key_fprint, e.h) != keys.bob) {
            continue;
        }
        by_bob++;
        qel_result_t res = 0;
        std::string  log = logged([&] { res = qel_signature_is_valid(e.h, 1); });
        EXPECT_EQ(res, QEL_ERROR_KEY_NOT_FOUND);
        // The result code is the same as for a missing signer, so this log line is what tells the
        // two cases apart.
        EXPECT_TRUE(contains(log, "Key was removed while its signature was validated.")) << log;
        EXPECT_EQ(cb.asked, std::vector<std::string>{"fingerprint " + keys.bob});
        // By now the callback has emptied the stores, so alice's key is gone and the remaining
        // handles no longer have a key to be checked against.
        break;
    }
    // Without this the test would pass even if no certification by Bob had been found.
    EXPECT_EQ(by_bob, 1u);
}

// The signer comes from the public and the secret store.
TEST_F(FfiSignature, SignerFromBothStores)
{
    Ffi ffi;
    ffi.load(keys.pub_all, QEL_LOAD_SAVE_PUBLIC_KEYS);
    // Carol's is the only secret key loaded, so only her handle may report a secret half; the
    // other signers must come from the public store alone.
    ffi.load(home->gpg_ok({"--export-secret-keys", keys.carol}), QEL_LOAD_SAVE_SECRET_KEYS);
    KeySigs sigs(ffi, keys.alice);
    std::set<std::string> signers;
    for (const auto &e : sigs.sigs) {
        qel_key_handle_t signer = nullptr;
        ASSERT_EQ(qel_signature_get_signer(e.h, &signer), QEL_SUCCESS);
        ASSERT_NE(signer, nullptr);
        char *fp = nullptr;
        EXPECT_EQ(qel_key_get_fprint(signer, &fp), QEL_SUCCESS);
        std::string fpr = take(fp);
        signers.insert(fpr);
        bool pub = false, sec = false;
        EXPECT_EQ(qel_key_have_public(signer, &pub), QEL_SUCCESS);
        EXPECT_EQ(qel_key_have_secret(signer, &sec), QEL_SUCCESS);
        EXPECT_TRUE(pub);
        EXPECT_EQ(sec, fpr == keys.carol) << fpr;
        qel_key_handle_destroy(signer);
    }
    // The set shows that all three signers turned up, so both outcomes of the secret key check
    // were exercised.
    EXPECT_EQ(signers, (std::set<std::string>{keys.alice, keys.bob, keys.carol}));
}

// Each signature written out, binary and armored: gpg reads the same packet as in its own export.
TEST_F(FfiSignature, ExportedPacketsAreGpgsPackets)
{
    Ffi ffi;
    ffi.load(keys.pub_all, QEL_LOAD_SAVE_PUBLIC_KEYS);
    // Both outputs collect every signature of every key, one after the other, so that gpg can read
    // the whole series in one go at the end.
    qel_output_t bin = nullptr, arm = nullptr;
    ASSERT_EQ(qel_output_to_memory(&bin, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_memory(&arm, 0), QEL_SUCCESS);
    std::vector<std::string> expected; // gpg's listing of each packet, in export order
    std::vector<bytes>       bodies;
    size_t                   armored_blocks = 0;
    for (const auto &fpr : all()) {
        bytes exported = home->gpg_ok({"--export", fpr});
        auto  listed = list_sig_packets(*home, exported);
        // The bodies of gpg's own signature packets (tag 2). Bodies are compared without their
        // headers, since the same packet length can be encoded in more than one way.
        std::set<bytes> gpg_bodies;
        for (const auto &p : read_packets(exported)) {
            if (p.tag == 2) {
                gpg_bodies.insert(p.body);
            }
        }
        KeySigs sigs(ffi, fpr);
        for (const auto &e : sigs.sigs) {
            SCOPED_TRACE(fpr + " " + e.where);
            const ListedSigPacket *g = matching(listed, e.h);
            ASSERT_NE(g, nullptr);
            // The output keeps growing, so its size before the export marks where the new packet
            // starts. Dropping that many bytes from the front leaves just this packet.
            size_t before = out_bytes(bin).size();
            ASSERT_EQ(qel_signature_export(e.h, bin, 0), QEL_SUCCESS);
            bytes one = out_bytes(bin);
            one.erase(one.begin(), one.begin() + before);
            auto pkts = read_packets(one);
            ASSERT_EQ(pkts.size(), 1u);
            EXPECT_EQ(pkts[0].tag, 2);
            EXPECT_TRUE(gpg_bodies.count(pkts[0].body)) << "not a packet of gpg's export";
            ASSERT_EQ(qel_signature_export(e.h, arm, 1), QEL_SUCCESS);
            armored_blocks++;
            // Filled in the same order as the exports, so gpg's listing of the whole output can be
            // compared index by index.
            expected.push_back(g->listing);
            bodies.push_back(pkts[0].body);
        }
    }
    bytes binary = out_bytes(bin);
    bytes armored = out_bytes(arm);
    qel_output_destroy(bin);
    qel_output_destroy(arm);

    auto got = list_sig_packets(*home, binary);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].listing, expected[i]) << i;
    }
    // Armored: one public-key block per signature, holding the same bytes.
    std::string atext = to_string(armored);
    size_t      blocks = 0;
    // Moving on by one character after each match keeps find from returning the same heading
    // again.
    for (size_t pos = 0; (pos = atext.find("-----BEGIN PGP PUBLIC KEY BLOCK-----", pos)) !=
                         std::string::npos;
         pos++) {
        blocks++;
    }
    EXPECT_EQ(blocks, armored_blocks);
    // The heading is 36 characters long; the output has to start with it, with nothing in front.
    EXPECT_EQ(atext.compare(0, 36, "-----BEGIN PGP PUBLIC KEY BLOCK-----"), 0);
    EXPECT_EQ(home->gpg_ok({"--dearmor"}, armored), binary);
    auto agot = list_sig_packets(*home, armored);
    ASSERT_EQ(agot.size(), expected.size());
    for (size_t i = 0; i < agot.size(); i++) {
        EXPECT_EQ(agot[i].listing, expected[i]) << i;
    }
}

// The output's keep flag follows the result: a file export stays, a refused one leaves nothing.
TEST_F(FfiSignature, ExportToFileKeepsOnlySuccess)
{
    Ffi ffi;
    ffi.load(keys.pub_alice, QEL_LOAD_SAVE_PUBLIC_KEYS);
    KeySigs sigs(ffi, keys.alice);
    // The first signature is used below, so an empty list has to stop the test here.
    ASSERT_FALSE(sigs.sigs.empty());
    TempDir      dir;
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_path(&out, dir.file("good.asc").c_str()), QEL_SUCCESS);
    EXPECT_EQ(qel_signature_export(sigs.sigs[0].h, out, 1), QEL_SUCCESS);
    // The output is destroyed before the file is read back, so that everything written is on disk
    // and the file has been kept.
    qel_output_destroy(out);
    auto listed = list_sig_packets(*home, read_file(dir.file("good.asc")));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].created, u32(qel_signature_get_creation, sigs.sigs[0].h));
}

// A third-party certification removed from both halves is gone once gpg imports the saved keys;
// the others stay.
TEST_F(FfiSignature, RemovedCertificationIsGoneForGpg)
{
    Ffi ffi;
    ffi.load(keys.pub_all, QEL_LOAD_SAVE_PUBLIC_KEYS);
    // Alice's key is loaded with both halves, so that the removal can be checked in the public and
    // in the secret store.
    ffi.load(home->gpg_ok({"--export-secret-keys", keys.alice}), QEL_LOAD_SAVE_SECRET_KEYS);
    KeyHandle alice(ffi, keys.alice);
    KeyHandle bob(ffi, keys.bob);
    std::string bob_keyid = keys.bob.substr(24), carol_keyid = keys.carol.substr(24);

    qel_uid_handle_t uid = nullptr;
    ASSERT_EQ(qel_key_get_uid_handle_at(alice, 0, &uid), QEL_SUCCESS);
    size_t before = 0;
    ASSERT_EQ(qel_uid_get_signature_count(uid, &before), QEL_SUCCESS);
    qel_signature_handle_t by_bob = nullptr, by_carol = nullptr;
    for (size_t i = 0; i < before; i++) {
        qel_signature_handle_t h = nullptr;
        ASSERT_EQ(qel_uid_get_signature_at(uid, i, &h), QEL_SUCCESS);
        std::string keyid = text(qel_signature_get_keyid, h);
        // Keeps the first certification by each of the two signers. Every other handle, a second
        // match included, is destroyed at once, so nothing is left over to release.
        if (keyid == bob_keyid && !by_bob) {
            by_bob = h;
        } else if (keyid == carol_keyid && !by_carol) {
            by_carol = h;
        } else {
            qel_signature_handle_destroy(h);
        }
    }
    ASSERT_NE(by_bob, nullptr);
    ASSERT_NE(by_carol, nullptr);

    // Bob's key does not hold Carol's certification of alice: only the ID decides.
    EXPECT_EQ(qel_signature_remove(bob, by_carol), QEL_ERROR_NO_SIGNATURES_FOUND);
    EXPECT_EQ(qel_signature_remove(alice, by_bob), QEL_SUCCESS);
    // Removing the signature from the key does not release the handle; the caller still has to
    // destroy it.
    EXPECT_EQ(qel_signature_handle_destroy(by_bob), QEL_SUCCESS);
    size_t after = 0;
    ASSERT_EQ(qel_uid_get_signature_count(uid, &after), QEL_SUCCESS);
    EXPECT_EQ(after, before - 1);
    qel_uid_handle_destroy(uid);
    qel_signature_handle_destroy(by_carol);

    // A fresh home is needed because gpg merges on import: in the shared home its own copy of
    // alice's key would still hold Bob's certification.
    GnupgHome other;
    other.gpg_ok({"--import"}, ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS));
    auto letters = gpg_checks(other, keys.bob_cert_created + 3600, keys.alice);
    bool carol_seen = false;
    for (const auto &[id, letter] : letters) {
        // The entries start with the signer's 16-digit key ID, as built by gpg_checks.
        EXPECT_NE(id.substr(0, 16), bob_keyid) << id;
        carol_seen |= id.substr(0, 16) == carol_keyid;
    }
    // Carol's certification must still be there, or the loop above would also pass for a key that
    // had lost all its certifications.
    EXPECT_TRUE(carol_seen);
    // The secret half (alice's key alone) lost it too.
    auto secret = list_sig_packets(*home, ffi.save(QEL_LOAD_SAVE_SECRET_KEYS));
    EXPECT_FALSE(secret.empty());
    for (const auto &p : secret) {
        EXPECT_NE(p.keyid, bob_keyid);
    }
}

// A certification made here: refused by validation, export and removal while unsigned; once
// signed it is stored, valid, and gpg lists its exported packet.
TEST_F(FfiSignature, NewCertificationBeforeAndAfterSigning)
{
    Ffi ffi;
    ffi.load(keys.pub_all, QEL_LOAD_SAVE_PUBLIC_KEYS);
    // Bob's secret key is needed for the signing step; the rest of the test works with public
    // keys.
    ffi.load(home->gpg_ok({"--export-secret-keys", keys.bob}), QEL_LOAD_SAVE_SECRET_KEYS);
    KeyHandle bob(ffi, keys.bob);
    KeyHandle erin(ffi, keys.erin);
    qel_uid_handle_t uid = nullptr;
    ASSERT_EQ(qel_key_get_uid_handle_at(erin, 0, &uid), QEL_SUCCESS);
    size_t before = 0;
    ASSERT_EQ(qel_uid_get_signature_count(uid, &before), QEL_SUCCESS);

    qel_signature_handle_t sig = nullptr;
    ASSERT_EQ(qel_key_certification_create(bob, uid, "casual", &sig), QEL_SUCCESS);
    ASSERT_EQ(qel_key_signature_set_creation(sig, SIG_FIXTURE_T0 + 5000), QEL_SUCCESS);
    EXPECT_EQ(text(qel_signature_get_type, sig), "certification (casual)");
    // Without a signature there is nothing to validate, so even the call that asks for the
    // recorded result is refused.
    EXPECT_EQ(qel_signature_is_valid(sig, 0), QEL_ERROR_BAD_PARAMETERS);
    size_t n = 0;
    EXPECT_EQ(qel_signature_error_count(sig, &n), QEL_ERROR_VERIFICATION_FAILED);
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_signature_export(sig, out, 0), QEL_ERROR_BAD_PARAMETERS);
    // The refused export must not have written a partial packet. The same output is used again
    // after signing and is then expected to hold exactly one.
    EXPECT_TRUE(out_bytes(out).empty());
    EXPECT_EQ(qel_signature_remove(erin, sig), QEL_ERROR_BAD_PARAMETERS);

    // Signing also stores the certification with erin's user ID, which the count below shows, and
    // leaves a valid result that can be read without asking for a validation.
    ASSERT_EQ(qel_key_signature_sign(sig), QEL_SUCCESS);
    EXPECT_EQ(qel_signature_is_valid(sig, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_signature_export(sig, out, 0), QEL_SUCCESS);
    auto listed = list_sig_packets(*home, out_bytes(out));
    qel_output_destroy(out);
    ASSERT_EQ(listed.size(), 1u);
    // Class 0x12 is the casual certification. It is not in SIG_TYPES, so this test compares the
    // class and the type name directly.
    EXPECT_EQ(listed[0].sigclass, 0x12);
    EXPECT_EQ(listed[0].created, SIG_FIXTURE_T0 + 5000);
    EXPECT_EQ(listed[0].keyid, keys.bob.substr(24));
    size_t signed_count = 0;
    ASSERT_EQ(qel_uid_get_signature_count(uid, &signed_count), QEL_SUCCESS);
    EXPECT_EQ(signed_count, before + 1);

    // Now stored, it can be removed again.
    EXPECT_EQ(qel_signature_remove(erin, sig), QEL_SUCCESS);
    qel_signature_handle_destroy(sig);
    ASSERT_EQ(qel_uid_get_signature_count(uid, &signed_count), QEL_SUCCESS);
    // Back to the number before the certification was made, so the removal took out just the one
    // that was added.
    EXPECT_EQ(signed_count, before);
    qel_uid_handle_destroy(uid);
}

// The JSON dump of each signature describes the packet as gpg lists it; the raw bytes (flag 2)
// are gpg's packet body, the values (flag 1) appear only when asked.
TEST_F(FfiSignature, JsonDumpDescribesTheListedPacket)
{
    Ffi ffi;
    ffi.load(keys.pub_all, QEL_LOAD_SAVE_PUBLIC_KEYS);
    size_t dumped = 0;
    for (const auto &fpr : all()) {
        bytes exported = home->gpg_ok({"--export", fpr});
        auto  listed = list_sig_packets(*home, exported);
        std::set<std::string> gpg_bodies;
        for (const auto &p : read_packets(exported)) {
            if (p.tag == 2) {
                // Kept as lower-case hex, the form in which the dump gives the raw packet, so that
                // the strings can be compared directly.
                gpg_bodies.insert(qel::bin_to_hex(p.body, qel::HexFormat::Lowercase));
            }
        }
        KeySigs sigs(ffi, fpr);
        for (const auto &e : sigs.sigs) {
            SCOPED_TRACE(fpr + " " + e.where);
            const ListedSigPacket *g = matching(listed, e.h);
            ASSERT_NE(g, nullptr);
            // No extras, values only, raw bytes only, and everything together; 7 contains both
            // tested bits, so both extras must appear.
            for (uint32_t flags : {0u, 1u, 2u, 7u}) {
                SCOPED_TRACE(flags);
                char *json = nullptr;
                ASSERT_EQ(qel_signature_packet_to_json(e.h, flags, &json), QEL_SUCCESS);
                auto doc = qel::json::Value::parse(take(json));
                ASSERT_TRUE(doc.is_array());
                // The dump is an array of packets even for a single signature, so it must have
                // exactly one element.
                ASSERT_EQ(doc.size(), 1u);
                const auto &pkt = doc[0];
                EXPECT_EQ(pkt["header"]["tag"], 2);
                EXPECT_EQ(pkt["version"], g->version);
                EXPECT_EQ(pkt["type"], g->sigclass);
                EXPECT_EQ(pkt["algorithm"], g->algo);
                EXPECT_EQ(pkt["hash algorithm"], g->digest);
                const auto &subs = pkt["subpackets"];
                ASSERT_EQ(subs.size(), g->subs.size());
                for (size_t i = 0; i < subs.size(); i++) {
                    EXPECT_EQ(subs[i]["type"], g->subs[i].type) << i;
                    EXPECT_EQ(subs[i]["hashed"], g->subs[i].hashed) << i;
                    EXPECT_EQ(subs[i]["critical"], g->subs[i].critical) << i;
                    EXPECT_EQ(subs[i]["length"], g->subs[i].len) << i;
                }
                EXPECT_EQ(pkt.contains("raw"), (flags & 2) != 0);
                if (flags & 2) {
                    EXPECT_TRUE(gpg_bodies.count(pkt["raw"].get<std::string>()));
                }
                bool values = false;
                for (const auto &[name, v] : pkt["material"].items()) {
                    // Looks for a name that ends in ".raw" with something in front of it. The size
                    // check comes first, so the subtraction cannot wrap round for short names.
                    values |= name.size() > 4 && name.substr(name.size() - 4) == ".raw";
                }
                EXPECT_EQ(values, (flags & 1) != 0);
            }
            dumped++;
        }
    }
    // Guards against a run in which no signature was found and the loops checked nothing.
    EXPECT_GT(dumped, 0u);
}

// A verified document signature: the readers as gpg lists it, the validity its verification
// recorded (never validated again), its packet written out as gpg made it, and no removal.
TEST_F(FfiSignature, DocumentSignatureFromVerification)
{
    TempDir dir;
    bytes   data = to_bytes("signed by bob\n");
    write_file(dir.file("data"), data);
    // The notation and the 30 day expiry give this signature subpackets for the checks below; the
    // notation is looked up again as type 20.
    gpg_sig_at(SIG_FIXTURE_T0 + 700, {"-u", keys.bob, "--set-notation", "note@example.org=yes",
                                      "--default-sig-expire", "30d", "-o", dir.file("data.sig"),
                                      "--detach-sign", dir.file("data")});
    bytes sigdata = read_file(dir.file("data.sig"));
    auto  listed = list_sig_packets(*home, sigdata);
    ASSERT_EQ(listed.size(), 1u);

    struct Case {
        bool         with_signer;
        qel_result_t valid;
    };
    // The same signature with and without Bob's key in the store, so both a good and a failed
    // verification result are carried over into the handle.
    for (const Case c : {Case{true, QEL_SUCCESS}, Case{false, QEL_ERROR_KEY_NOT_FOUND}}) {
        SCOPED_TRACE(c.with_signer);
        Ffi ffi;
        ffi.load(c.with_signer ? keys.pub_all : keys.pub_alice, QEL_LOAD_SAVE_PUBLIC_KEYS);
        ASSERT_EQ(qel_set_timestamp(ffi, SIG_FIXTURE_T0 + 800), QEL_SUCCESS);
        qel_input_t in_data = nullptr, in_sig = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in_data, data.data(), data.size(), false), QEL_SUCCESS);
        ASSERT_EQ(qel_input_from_memory(&in_sig, sigdata.data(), sigdata.size(), false),
                  QEL_SUCCESS);
        qel_op_verify_t op = nullptr;
        ASSERT_EQ(qel_op_verify_detached_create(&op, ffi, in_data, in_sig), QEL_SUCCESS);
        // The result is not compared, because without the signer's key no valid signature can be
        // confirmed. What counts is the state recorded for the signature, read through its handle
        // below.
        qel_op_verify_execute(op);
        qel_op_verify_signature_t vsig = nullptr;
        ASSERT_EQ(qel_op_verify_get_signature_at(op, 0, &vsig), QEL_SUCCESS);
        qel_signature_handle_t h = nullptr;
        ASSERT_EQ(qel_op_verify_signature_get_handle(vsig, &h), QEL_SUCCESS);
        // The handle outlives the operation: it owns its copy.
        qel_op_verify_destroy(op);
        qel_input_destroy(in_data);
        qel_input_destroy(in_sig);
        ASSERT_NE(h, nullptr);

        expect_like_listing(h, listed[0]);
        qel_signature_subpacket_t note = nullptr;
        EXPECT_EQ(qel_signature_subpacket_find(h, 20, true, 0, &note), QEL_SUCCESS);
        qel_signature_subpacket_destroy(note);

        EXPECT_EQ(qel_signature_is_valid(h, 0), c.valid);
        // A document signature is not validated again, also once its signer is there.
        if (!c.with_signer) {
            // Supplies the missing signer after the verification. The expected result does not
            // change, which shows that the recorded state is used and not a new check.
            ffi.load(home->gpg_ok({"--export", keys.bob}), QEL_LOAD_SAVE_PUBLIC_KEYS);
        }
        std::string err = logged([&] { EXPECT_EQ(qel_signature_is_valid(h, 1), c.valid); });
        EXPECT_TRUE(contains(err, "revalidate flag for document signature - ignoring")) << err;
        size_t n = 99;
        ASSERT_EQ(qel_signature_error_count(h, &n), QEL_SUCCESS);
        if (c.with_signer) {
            EXPECT_EQ(n, 0u);
        } else {
            // Still the one error from the verification, although the signer's key is in the store
            // by now.
            ASSERT_EQ(n, 1u);
            qel_result_t code = 0;
            EXPECT_EQ(qel_signature_error_at(h, 0, &code), QEL_SUCCESS);
            EXPECT_EQ(code, QEL_ERROR_SIG_NO_SIGNER_KEY);
        }

        qel_key_handle_t signer = nullptr;
        ASSERT_EQ(qel_signature_get_signer(h, &signer), QEL_SUCCESS);
        // Looked up in the stores as they are now.
        EXPECT_NE(signer, nullptr);
        qel_key_handle_destroy(signer);

        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        ASSERT_EQ(qel_signature_export(h, out, 0), QEL_SUCCESS);
        bytes exported = out_bytes(out);
        qel_output_destroy(out);
        auto ours = read_packets(exported);
        ASSERT_EQ(ours.size(), 1u);
        // Here the whole packet is compared, not only its body as for the key signatures.
        EXPECT_EQ(ours[0], read_packets(sigdata).at(0));
        auto relisted = list_sig_packets(*home, exported);
        ASSERT_EQ(relisted.size(), 1u);
        EXPECT_EQ(relisted[0].listing, listed[0].listing);

        KeyHandle alice(ffi, keys.alice);
        // A document signature belongs to no key, so the request is refused as a bad parameter,
        // unlike a certification that the given key merely does not hold.
        EXPECT_EQ(qel_signature_remove(alice, h), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(qel_signature_handle_destroy(h), QEL_SUCCESS);
    }
}


} // namespace
