// Key descriptions in JSON through the C interface, for keys of every kind gpg makes, compared
// with gpg's own listings; key material checked against the packets gpg exported; signatures,
// locked and missing halves, and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <botan/bigint.h>
#include <botan/numthry.h>

#include "lib/ffi-types.h"
#include "support/ffi_json_api.h"
#include "support/ffi_json_gpg.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/key_fixtures.h"
#include "support/stored_keys.h"
#include "support/pgp_packets.h"

using namespace qel_test;

namespace {

// Keyed by number here because ColonKey carries the algorithm as an integer.
const std::map<int, std::string> alg_names = {
  {1, "RSA"}, {16, "ELGAMAL"}, {17, "DSA"}, {18, "ECDH"}, {19, "ECDSA"}, {22, "EDDSA"}};
// Has no entry for an empty curve: expect_like_gpg tests for that case before it looks a name up.
const std::map<std::string, std::string> curve_names = {
  {"ed25519", "Ed25519"},       {"cv25519", "Curve25519"},
  {"nistp256", "NIST P-256"},   {"nistp384", "NIST P-384"},
  {"nistp521", "NIST P-521"},   {"brainpoolP256r1", "brainpoolP256r1"},
  {"secp256k1", "secp256k1"}};
// Also read backwards in the signature test, which turns a type name from the description into the
// two hex digits of gpg's class.
const std::map<int, std::string> sig_type_names = {{0x10, "certification (generic)"},
                                                   {0x13, "certification (positive)"},
                                                   {0x18, "subkey binding"},
                                                   {0x20, "key revocation"}};
const std::map<int, std::string> cipher_names = {{9, "AES256"}, {8, "AES192"}, {7, "AES128"}, {2, "TRIPLEDES"}};
const std::map<int, std::string> hash_names = {
  {2, "SHA1"}, {8, "SHA256"}, {9, "SHA384"}, {10, "SHA512"}, {11, "SHA224"}};
const std::map<int, std::string> zip_names = {{1, "ZIP"}, {2, "ZLIB"}, {3, "BZip2"}};

// gpg's capability letters of one key as the description's usage names.
std::vector<std::string>
usage_names(const std::string &letters)
{
    // The result follows the order of this table and not that of the letters: "cs" gives sign,
    // certify. The description has to list its usage in the same order, as the vectors are
    // compared whole.
    std::vector<std::string> names;
    const std::pair<char, const char *> order[] = {
      {'s', "sign"}, {'c', "certify"}, {'e', "encrypt"}, {'a', "authenticate"}};
    for (const auto &u : order) {
        if (letters.find(u.first) != std::string::npos) {
            names.push_back(u.second);
        }
    }
    return names;
}

std::string
lower(std::string s)
{
    // The parameter is an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Writes two lower-case digits per byte, high half first, so the byte 0x0A becomes "0a". The text
// is compared directly with the description's values, so case and zero digits matter.
std::string
hex_of(const pgp::mpi &m)
{
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    for (size_t i = 0; i < m.size(); i++) {
        out.push_back(digits[m.data()[i] >> 4]);
        out.push_back(digits[m.data()[i] & 15]);
    }
    return out;
}

// Reads the hex as a big-endian number, so leading zero bytes make no difference to the arithmetic
// checks.
Botan::BigInt
big(const ordered_json &hex)
{
    bytes b = unhex(hex.get<std::string>());
    return Botan::BigInt(b.data(), b.size());
}

// The public values of a version 4 key packet body as the description names them, read by the
// tests' own packet reader.
std::map<std::string, std::string>
packet_values(const Packet &pkt)
{
    Reader rd(pkt.body);
    EXPECT_EQ(rd.byte(), 4);
    // Skips the four-byte creation time between the version and the algorithm.
    rd.take(4);
    int                                alg = rd.byte();
    std::map<std::string, std::string> out;
    auto                               names = [&](std::initializer_list<const char *> list) {
        // Each name takes the next integer from the reader, so a list must name the values in the
        // order they have in the packet.
        for (const char *name : list) {
            out[name] = hex_of(rd.mpi());
        }
    };
    switch (alg) {
    case 1:
        names({"n", "e"});
        break;
    case 16:
        names({"p", "g", "y"});
        break;
    case 17:
        names({"p", "q", "g", "y"});
        break;
    default:
        // The first byte is the length of the curve identifier, which has to be skipped to reach
        // the point. For ECDH the KDF parameters after the point are left unread.
        rd.take(rd.byte()); // curve OID
        names({"point"});
    }
    return out;
}

// The gpg home, its exports and its listing are made once and then only read. Each test loads the
// exported bytes into an FfiObject of its own, so protecting or unloading a key in one test does
// not reach another.
class FfiKeyJson : public ::testing::Test {
  protected:
    static inline GnupgHome *                        home = nullptr;
    static inline EveryKind                          made;
    static inline bytes                              pub, sec;
    static inline std::vector<std::vector<ColonKey>> listed;
    static inline std::string                        expiring; // the DSA key, expiring with its subkey

    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        home->passphrase = "";
        made = make_every_kind(*home);
        expiring = made.fprs.at(1);
        // The first call sets the primary key's expiry and the second, with "*", that of its
        // subkeys. The periods differ, so a description that mixed up the two would not match.
        home->gpg_ok({"--quick-set-expire", expiring, "2y"});
        home->gpg_ok({"--quick-set-expire", expiring, "1y", "*"});
        // Exported and listed after the expiry changes, because those write new self-signatures;
        // taken earlier, the bytes and the listing would disagree.
        pub = home->gpg_ok({"--export"});
        sec = home->gpg_ok({"--export-secret-keys"});
        listed = colon_keys(*home);
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    // A failed ASSERT returns from this helper only, and the calling test carries on.
    void load_both(FfiObject &ffi)
    {
        ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        ASSERT_EQ(ffi.load(sec, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    }
};

// Compares a description made with flags 0 against one line of gpg's listing. Both halves of the
// key must be loaded and unprotected. The defaults given to value() are mostly ones gpg would not
// list, so a missing member shows up as a mismatch.
void
expect_like_gpg(const ordered_json &j, const ColonKey &g, const ColonKey &primary, bool is_primary)
{
    SCOPED_TRACE(g.kind + " " + g.fpr);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.value("type", ""), alg_names.at(g.alg));
    EXPECT_EQ(j.value("length", 0u), g.bits);
    if (g.curve.empty()) {
        EXPECT_FALSE(j.contains("curve"));
    } else {
        EXPECT_EQ(j.value("curve", ""), curve_names.at(g.curve));
    }
    // Algorithm 18 is ECDH, the one kind here that has a key derivation hash.
    EXPECT_EQ(j.contains("kdf hash"), g.alg == 18);
    EXPECT_EQ(j.value("keyid", ""), g.keyid);
    EXPECT_EQ(j.value("fingerprint", ""), g.fpr);
    EXPECT_EQ(j.value("grip", ""), g.grip);
    EXPECT_EQ(j.value("creation time", 0ull), g.created);
    // The default is 1 because 0 means no expiry; a missing member would otherwise pass for a key
    // that does not expire.
    uint64_t exp = j.value("expiration", 1ull);
    // The description counts seconds from creation while gpg lists a point in time: created 1000
    // with expiration 500 must equal 1500. Zero stays zero on both sides.
    EXPECT_EQ(exp ? g.created + exp : 0, g.expires);
    // gpg marks the subkeys of a revoked key revoked as well; the subkey itself is not.
    EXPECT_EQ(j.value("revoked", !is_primary), is_primary && g.validity == 'r');
    EXPECT_EQ(j.value("usage", std::vector<std::string>()), usage_names(g.usage));
    EXPECT_FALSE(j.contains("flags"));
    EXPECT_EQ(j["public key"], ordered_json::parse(R"({"present":true})"));
    // The whole object is compared, so an extra member, such as secret values nobody asked for,
    // fails too.
    EXPECT_EQ(j["secret key"], ordered_json::parse(R"({"present":true,"locked":false,"protected":false})"));
    EXPECT_FALSE(j.contains("signatures"));
    if (is_primary) {
        EXPECT_FALSE(j.contains("primary key grip"));
        std::vector<std::string> uids = j.value("userids", std::vector<std::string>());
        std::vector<std::string> theirs = g.uids;
        // Both lists are sorted, since only the set of user IDs matters here and not their order.
        std::sort(uids.begin(), uids.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(uids, theirs);
    } else {
        EXPECT_EQ(j.value("primary key grip", ""), primary.grip);
        EXPECT_FALSE(j.contains("userids"));
        EXPECT_FALSE(j.contains("subkey grips"));
    }
}

} // namespace

TEST_F(FfiKeyJson, EveryKeyAndSubkeyIsDescribedAsGpgListsIt)
{
    ASSERT_EQ(listed.size(), 8u);
    FfiObject ffi;
    load_both(ffi);
    // Shows that some subkey really had an expiry; otherwise the expiration check could pass on
    // zeros alone.
    bool saw_expiry = false;
    for (const auto &key : listed) {
        auto primary = locate_key(ffi, key[0].fpr);
        auto j = key_json(*primary, 0);
        expect_like_gpg(j, key[0], key[0], true);
        std::vector<std::string> grips;
        // Starts at 1 because key[0] is the primary key. The grips are collected in gpg's order,
        // and the description must list them in that order.
        for (size_t s = 1; s < key.size(); s++) {
            grips.push_back(key[s].grip);
            auto sub = locate_key(ffi, key[s].fpr);
            expect_like_gpg(key_json(*sub, 0), key[s], key[0], false);
            saw_expiry |= key[s].expires != 0;
        }
        EXPECT_EQ(j.value("subkey grips", std::vector<std::string>()), grips);
    }
    EXPECT_TRUE(saw_expiry);
}

TEST_F(FfiKeyJson, MembersComeInTheirOrder)
{
    FfiObject ffi;
    // Only the public half is loaded, which is why the secret key below is expected as not
    // present.
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto rsa = locate_key(ffi, made.fprs[0]);
    auto j = key_json(*rsa, 0);
    const std::vector<std::string> rsa_order = {"type", "length", "keyid", "fingerprint", "grip",
                                                "revoked", "creation time", "expiration", "usage",
                                                "subkey grips", "public key", "secret key", "userids"};
    // This works because ordered_json keeps members in the order they were parsed; the default
    // json type would sort them by name.
    EXPECT_EQ(member_names(j), rsa_order);
    EXPECT_EQ(j["secret key"], ordered_json::parse(R"({"present":false})"));
    EXPECT_EQ(j["usage"], ordered_json::parse(R"(["sign","certify"])"));

    // The Curve25519 subkey: the ECDH members between the length and the curve.
    auto ecdh = locate_key(ffi, listed[2][1].fpr);
    j = key_json(*ecdh, 0);
    const std::vector<std::string> ecdh_order = {"type", "length", "kdf hash", "key wrap cipher",
                                                 "curve", "keyid", "fingerprint", "grip", "revoked",
                                                 "creation time", "expiration", "usage",
                                                 "primary key grip", "public key", "secret key"};
    EXPECT_EQ(member_names(j), ecdh_order);
    // What gpg writes into a Curve25519 subkey.
    EXPECT_EQ(j["kdf hash"], "SHA256");
    EXPECT_EQ(j["key wrap cipher"], "AES128");
    EXPECT_EQ(j["curve"], "Curve25519");
    EXPECT_EQ(j["usage"], ordered_json::parse(R"(["encrypt"])"));
}

TEST_F(FfiKeyJson, KeyMaterialIsWhatGpgExported)
{
    FfiObject ffi;
    load_both(ffi);
    // Packets are filed under a fingerprint computed by the tests from the packet body, so a key
    // is matched to its material without asking the library.
    std::map<std::string, Packet> by_fpr;
    for (const auto &pkt : key_packets(pub)) {
        // The public part of a version 4 key is the whole public packet.
        bytes fp = v4_fingerprint(pkt.body, pkt.body.size());
        std::string hex;
        for (uint8_t b : fp) {
            // Room for two digits and the terminating zero. The digits are upper case to match the
            // fingerprints in gpg's listing.
            char two[3];
            std::snprintf(two, sizeof(two), "%02X", b);
            hex += two;
        }
        by_fpr[hex] = pkt;
    }
    size_t checked = 0;
    for (const auto &key : listed) {
        for (const auto &k : key) {
            SCOPED_TRACE(k.fpr);
            auto h = locate_key(ffi, k.fpr);
            auto j = key_json(*h, QEL_JSON_PUBLIC_MPIS | QEL_JSON_SECRET_MPIS);
            // Must come before the lookup below, because operator[] would quietly insert an empty
            // packet for an unknown fingerprint.
            ASSERT_TRUE(by_fpr.count(k.fpr));
            const auto &mpis = j["public key"]["mpis"];
            auto        expected = packet_values(by_fpr[k.fpr]);
            // Equal counts, together with the check of each expected name, rule out additional
            // values in the description.
            ASSERT_EQ(mpis.size(), expected.size());
            for (const auto &v : expected) {
                EXPECT_EQ(mpis.value(v.first, ""), v.second) << v.first;
            }
            // The secret values belong to the public ones.
            const auto &s = j["secret key"]["mpis"];
            switch (k.alg) {
            case 1: {
                Botan::BigInt p = big(s["p"]), q = big(s["q"]);
                EXPECT_EQ(p * q, big(mpis["n"]));
                // OpenPGP's u is p^-1 mod q.
                EXPECT_EQ((p * big(s["u"])) % q, Botan::BigInt(1));
                EXPECT_EQ(member_names(s), (std::vector<std::string>{"d", "p", "q", "u"}));
                break;
            }
            case 16:
            case 17:
                // ElGamal and DSA share the relation y = g^x mod p. With p = 23, g = 5 and x = 6,
                // y is 8. It holds only if the secret x belongs to these public values.
                EXPECT_EQ(Botan::power_mod(big(mpis["g"]), big(s["x"]), big(mpis["p"])), big(mpis["y"]));
                EXPECT_EQ(member_names(s), (std::vector<std::string>{"x"}));
                break;
            default:
                EXPECT_EQ(member_names(s), (std::vector<std::string>{"x"}));
                // For the curve keys only the length is checked: at least 62 digits, which lets a
                // 32-byte secret lose one leading zero byte.
                EXPECT_GE(s.value("x", "").size(), 2 * 31u);
            }
            checked++;
        }
    }
    // Fails if the loops skipped a key, which the checks inside them could not notice.
    EXPECT_EQ(checked, 16u);
}

TEST_F(FfiKeyJson, LockedAndMissingSecretHalves)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    // A handle made with only the public half does not look the secret one up.
    auto only_public = locate_key(ffi, made.fprs[2]);
    // Loaded after the handle was made, and that order is the point: located later, the handle
    // would find both halves, as h does below.
    ASSERT_EQ(ffi.load(sec, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    // With no secret half, asking for its values adds no "mpis" member, not even a null one.
    auto j = key_json(*only_public, QEL_JSON_SECRET_MPIS);
    EXPECT_EQ(j["secret key"], ordered_json::parse(R"({"present":false})"));
    EXPECT_EQ(j["public key"], ordered_json::parse(R"({"present":true})"));
    // A description that may hold secret values is printed by other means, to the same bytes.
    for (uint32_t flags : {0u, QEL_JSON_SIGNATURES | QEL_JSON_SIGNATURE_MPIS | QEL_JSON_PUBLIC_MPIS}) {
        char *plain = nullptr, *guarded = nullptr;
        ASSERT_EQ(qel_key_to_json(*only_public, flags, &plain), QEL_SUCCESS);
        ASSERT_EQ(qel_key_to_json(*only_public, flags | QEL_JSON_SECRET_MPIS, &guarded), QEL_SUCCESS);
        EXPECT_STREQ(plain, guarded);
        // Looks at the raw text, because parsing would hide the layout: two spaces of indent, no
        // space after the colon, one member per line.
        EXPECT_NE(std::string(plain).find("\n  \"type\":\"EDDSA\",\n"), std::string::npos);
        qel_buffer_destroy(plain);
        // The length is measured while the text is still there, so clearing has to come before the
        // buffer is destroyed.
        qel_buffer_clear(guarded, std::strlen(guarded));
        qel_buffer_destroy(guarded);
    }

    // A new handle, made now that both halves are loaded.
    auto h = locate_key(ffi, made.fprs[2]);
    j = key_json(*h, QEL_JSON_SECRET_MPIS);
    EXPECT_TRUE(j["secret key"]["mpis"].is_object());
    // Protecting comes before locking, so that the key has a password to be locked behind. The
    // check just above shows the values were readable until then.
    ASSERT_EQ(qel_key_protect(*h, "pw", nullptr, nullptr, nullptr, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_key_lock(*h), QEL_SUCCESS);
    j = key_json(*h, QEL_JSON_SECRET_MPIS);
    // A null "mpis" tells a locked key, whose values exist but cannot be read, from a missing
    // half, which has no such member.
    EXPECT_EQ(j["secret key"],
              ordered_json::parse(R"({"present":true,"mpis":null,"locked":true,"protected":true})"));
    // Without the flag the material is not mentioned at all.
    j = key_json(*h, 0);
    EXPECT_EQ(j["secret key"], ordered_json::parse(R"({"present":true,"locked":true,"protected":true})"));
}

TEST_F(FfiKeyJson, SignaturesAreThoseGpgLists)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    // The comparison goes from gpg's listing to the description: each listed key is looked up by
    // fingerprint and its signatures are rebuilt in gpg's terms.
    auto   gpg = list_sigs(*home);
    size_t compared = 0;
    for (const auto &theirs : gpg) {
        SCOPED_TRACE(theirs.fpr);
        auto h = locate_key(ffi, theirs.fpr);
        auto j = key_json(*h, QEL_JSON_SIGNATURES);
        // The same view as gpg's listing, built from the description.
        ListedSigs ours;
        ours.fpr = theirs.fpr;
        // The map brings the user IDs into text order, whatever order the description has. They
        // are later compared with gpg's by position, so both sides need the same order.
        std::map<std::string, ListedSigs::Uid> uids;
        for (const auto &sig : j["signatures"]) {
            EXPECT_TRUE(sig["mpis"].is_null());
            EXPECT_EQ(sig["version"], 4);
            ListedSigs::Sig s;
            s.keyid = sig["signer"]["keyid"].get<std::string>();
            s.created = sig["creation time"].get<uint64_t>();
            std::string type = sig["type"].get<std::string>();
            // Finds the class for a type name: "certification (positive)" is 0x13 and becomes
            // "13". A name missing from the table leaves cls empty, which the check after the loop
            // reports.
            for (const auto &t : sig_type_names) {
                if (t.second == type) {
                    char cls[3];
                    std::snprintf(cls, sizeof(cls), "%02x", t.first);
                    s.cls = cls;
                }
            }
            EXPECT_FALSE(s.cls.empty()) << type;
            // An index into the description's "userids", or a negative number for a signature on
            // the key itself.
            int uid = sig["userid"].get<int>();
            if (uid < 0) {
                ours.sigs.push_back(s);
                continue;
            }
            // at() throws for an index past the end, so a signature cannot point to a user ID that
            // is not there.
            std::string text = j["userids"].at(uid).get<std::string>();
            uids[text].text = text;
            uids[text].sigs.push_back(s);
            // gpg's self-certifications carry its preferences.
            if (type == "certification (positive)") {
                EXPECT_EQ(sig["preferences"]["key server preferences"], ordered_json::parse(R"(["no-modify"])"));
            }
        }
        // Signatures are sorted before comparing, so their order in the description is not tested.
        std::sort(ours.sigs.begin(), ours.sigs.end());
        for (auto &u : uids) {
            std::sort(u.second.sigs.begin(), u.second.sigs.end());
            ours.uids.push_back(u.second);
        }
        // Has to stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(ours.uids.size(), theirs.uids.size());
        EXPECT_EQ(ours.sigs, theirs.sigs);
        for (size_t i = 0; i < ours.uids.size(); i++) {
            EXPECT_EQ(ours.uids[i].text, theirs.uids[i].text);
            EXPECT_EQ(ours.uids[i].sigs, theirs.uids[i].sigs) << ours.uids[i].text;
        }
        // Subkey bindings belong to the subkey's description and name no user ID.
        ASSERT_EQ(theirs.subs.size(), 1u);
        auto sub = locate_key(ffi, theirs.subs[0].fpr);
        auto sj = key_json(*sub, QEL_JSON_SIGNATURES);
        // For subkeys the number of signatures is compared with gpg's, and each one is then
        // checked for its type and usage.
        ASSERT_EQ(sj["signatures"].size(), theirs.subs[0].sigs.size());
        for (const auto &sig : sj["signatures"]) {
            EXPECT_FALSE(sig.contains("userid"));
            EXPECT_EQ(sig["type"], "subkey binding");
            EXPECT_EQ(sig["usage"], ordered_json::parse(R"(["encrypt"])"));
        }
        compared++;
    }
    EXPECT_EQ(compared, 8u);

    // The key revocation that gpg stored is a key-level signature.
    auto revoked = locate_key(ffi, made.revoked);
    auto j = key_json(*revoked, QEL_JSON_SIGNATURES);
    EXPECT_EQ(j["revoked"], true);
    // Counted so that a revocation that is missing or described twice fails, which the check
    // inside the loop alone would not show.
    size_t revocations = 0;
    for (const auto &sig : j["signatures"]) {
        if (sig["type"] == "key revocation") {
            EXPECT_EQ(sig["userid"], -1);
            revocations++;
        }
    }
    EXPECT_EQ(revocations, 1u);
}

TEST_F(FfiKeyJson, PreferencesAreThoseOfGpgsSelfCertification)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto                      h = locate_key(ffi, made.fprs[0]);
    auto                      j = key_json(*h, QEL_JSON_SIGNATURES);
    // Only the first key is exported, so the packets searched below are its own.
    std::vector<ListedPacket> pkts = gpg_list_packets(*home, home->gpg_ok({"--export", made.fprs[0]}));
    // Points into pkts, which must stay unchanged while cert is in use. If several signatures
    // match, the last one is kept.
    const ListedPacket *      cert = nullptr;
    for (const auto &p : pkts) {
        if (p.tag == 2 && p.sigclass == 0x13) {
            cert = &p;
        }
    }
    ASSERT_NE(cert, nullptr);
    // With a single signature in the description, entry 0 can only be the certification found
    // among the packets.
    ASSERT_EQ(j["signatures"].size(), 1u);
    const auto &sig = j["signatures"][0];
    // Turns gpg's numbers into names and keeps their order, since preferences are ranked: {9, 8}
    // becomes AES256, AES192. A number missing from the table throws.
    auto names = [](const std::vector<int> &ids, const std::map<int, std::string> &table) {
        std::vector<std::string> out;
        for (int id : ids) {
            out.push_back(table.at(id));
        }
        return out;
    };
    const auto &prefs = sig["preferences"];
    EXPECT_EQ(member_names(prefs),
              (std::vector<std::string>{"ciphers", "hashes", "compression", "key server preferences"}));
    EXPECT_EQ(prefs["ciphers"].get<std::vector<std::string>>(), names(cert->pref_ciphers, cipher_names));
    EXPECT_EQ(prefs["hashes"].get<std::vector<std::string>>(), names(cert->pref_hashes, hash_names));
    EXPECT_EQ(prefs["compression"].get<std::vector<std::string>>(), names(cert->pref_zips, zip_names));
    // 0x80 is OpenPGP's no-modify bit, the value the description writes as "no-modify".
    EXPECT_EQ(cert->keyserver_prefs, 0x80);
    EXPECT_EQ(sig["hash"], hash_names.at(cert->hash));
    EXPECT_EQ(sig["key type"], "RSA");
    EXPECT_EQ(sig["trust"], ordered_json::parse(R"({"level":0,"amount":0})"));
    EXPECT_EQ(sig["usage"], ordered_json::parse(R"(["sign","certify"])"));
    const std::vector<std::string> order = {"userid", "trust", "usage", "preferences", "version", "type",
                                            "key type", "hash", "creation time", "expiration", "signer",
                                            "mpis"};
    EXPECT_EQ(member_names(sig), order);
}

TEST_F(FfiKeyJson, SignatureMaterialWithItsFlag)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    // RSA: one value of the modulus' size; DSA, ECDSA and EdDSA: r and s.
    std::set<std::string> kinds;
    for (size_t i = 0; i < 4; i++) {
        auto h = locate_key(ffi, made.fprs[i]);
        auto j = key_json(*h, QEL_JSON_SIGNATURES | QEL_JSON_SIGNATURE_MPIS);
        // Without this, a key with no signatures would run the loop below zero times and pass.
        ASSERT_FALSE(j["signatures"].empty());
        for (const auto &sig : j["signatures"]) {
            std::string type = sig["key type"].get<std::string>();
            kinds.insert(type);
            if (type == "RSA") {
                EXPECT_EQ(member_names(sig["mpis"]), std::vector<std::string>{"sig"});
                // A 2048-bit value as the integer's bytes: a leading zero byte (one signature in
                // 256) is not written.
                const std::string hex = sig["mpis"].value("sig", "");
                // 2048 bits are 256 bytes, or 512 digits. The lower bound of 504 allows up to four
                // leading zero bytes to be dropped.
                EXPECT_LE(hex.size(), 512u);
                EXPECT_GE(hex.size(), 512u - 8);
                EXPECT_EQ(hex.size() % 2, 0u);
                EXPECT_EQ(hex, lower(hex));
                continue;
            }
            EXPECT_EQ(member_names(sig["mpis"]), (std::vector<std::string>{"r", "s"})) << type;
            for (const char *name : {"r", "s"}) {
                std::string hex = sig["mpis"].value(name, "");
                // r and s vary in length because leading zero bytes are dropped, so there is only
                // a lower bound of 38 digits, or 19 bytes.
                EXPECT_GE(hex.size(), 2 * 19u);
                EXPECT_EQ(hex, lower(hex));
            }
        }
    }
    // Makes sure the four keys really covered both forms, the single RSA value and the pair of r
    // and s.
    EXPECT_EQ(kinds, (std::set<std::string>{"RSA", "DSA", "EDDSA", "ECDSA"}));
    // Flag 8 alone adds nothing: signatures come with flag 4.
    auto h = locate_key(ffi, made.fprs[0]);
    EXPECT_FALSE(key_json(*h, QEL_JSON_SIGNATURE_MPIS).contains("signatures"));
    // Bits beyond the four are ignored.
    EXPECT_EQ(key_json(*h, 0xFFFFFFF0u), key_json(*h, 0));
}

TEST_F(FfiKeyJson, BadArguments)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto  h = locate_key(ffi, made.fprs[0]);
    // Starts as null so that the checks below can show that a failed call stored nothing in it.
    char *text = nullptr;
    EXPECT_EQ(qel_key_to_json(nullptr, 0, &text), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_to_json(*h, 0, nullptr), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(text, nullptr);
    // A handle whose key was unloaded.
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    EXPECT_EQ(qel_key_to_json(*h, 0, &text), QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
}

// Keys made here and put straight into the object's store: what gpg does not make.
TEST(FfiKeyJsonMade, MlKemSubkeyAndUnnamedPreference)
{
    FfiObject             ffi;
    qel_ffi_st *          f = ffi.ffi;
    key_fixtures::KeySpec spec;
    spec.subkeys = {{PGP_PKA_KYBER768_X25519, 1000, PGP_KF_ENCRYPT}};
    pgp_transferable_key_t tkey = key_fixtures::make_tkey(f->security_ctx, spec);
    // Hash id 4 has no name (the signature no longer verifies, which the description ignores).
    tkey.userids.at(0).signatures.at(0).set_preferred_hash_algs({8, 4});
    ASSERT_NE(key_fixtures::store_tkey(*f->public_store, tkey, true), nullptr);
    ASSERT_NE(key_fixtures::store_tkey(*f->secret_store, tkey), nullptr);

    // The fingerprint of the generated key is not known beforehand, so it is read from the object.
    // The first one returned is used as the primary key's, and the subkey is then reached through
    // it.
    qel_identifier_iterator_t it = nullptr;
    ASSERT_EQ(qel_identifier_iterator_create(ffi, &it, "fingerprint"), QEL_SUCCESS);
    const char *fpr = nullptr;
    ASSERT_EQ(qel_identifier_iterator_next(it, &fpr), QEL_SUCCESS);
    // The iterator can succeed and still give no fingerprint when it has reached the end, so the
    // pointer is checked as well.
    ASSERT_NE(fpr, nullptr);
    // The key is located before the iterator is destroyed, because fpr points to text that the
    // test does not own.
    auto primary = locate_key(ffi, fpr);
    qel_identifier_iterator_destroy(it);

    auto j = key_json(*primary, QEL_JSON_SIGNATURES);
    ASSERT_EQ(j["signatures"].size(), 1u);
    EXPECT_EQ(j["signatures"][0]["preferences"]["hashes"], ordered_json::parse(R"(["SHA256","Unknown"])"));

    qel_key_handle_t sub = nullptr;
    ASSERT_EQ(qel_key_get_subkey_at(*primary, 0, &sub), QEL_SUCCESS);
    KeyHandle subkey(sub);
    uint32_t  bits = 0;
    // The size is asked from the library and put into the expected text, so no number is fixed
    // here.
    ASSERT_EQ(qel_key_get_bits(subkey, &bits), QEL_SUCCESS);
    // Only the name and size, whatever else is asked for.
    char *text = nullptr;
    // 15 sets all four flags: public values, secret values, signatures and signature values.
    ASSERT_EQ(qel_key_to_json(subkey, 15, &text), QEL_SUCCESS);
    // Compared as raw text, so any further member, a changed indent or a newline at the end would
    // fail.
    EXPECT_EQ(take_text(text),
              "{\n  \"type\":\"ML-KEM-768+X25519\",\n  \"length\":" + std::to_string(bits) + "\n}");
}
