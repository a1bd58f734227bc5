// Packet dumps through the C interface: JSON dumps of what gpg exported compared with
// `gpg --list-packets`, the options for values, raw bytes and grips, the packets of one key, the
// text dump into an output, failures and bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/ffi_json_api.h"
#include "support/ffi_json_gpg.h"
#include "support/gnupg_keys.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Used on the dump's hex, so that key IDs and grips can be compared as plain strings with gpg's
// upper-case ones.
std::string
upper(std::string s)
{
    for (auto &c : s) {
        // Through unsigned char because std::toupper is undefined for a negative argument, which a
        // plain char above 127 can become.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// The JSON dump of `data`: the result code and the parsed text (null on failure).
std::pair<qel_result_t, ordered_json>
dump_json(const bytes &data, uint32_t flags)
{
    qel_input_t in = nullptr;
    EXPECT_EQ(qel_input_from_memory(&in, data.data(), data.size(), false), QEL_SUCCESS);
    char *       text = nullptr;
    qel_result_t res = qel_dump_packets_to_json(in, flags, &text);
    qel_input_destroy(in);
    // When the call produced no text the pointer is still null, and parsing is skipped: the pair
    // then carries the error code with a null JSON value instead of a parse exception.
    ordered_json j = text ? ordered_json::parse(take_text(text)) : ordered_json();
    return {res, j};
}

// A failed dump is recorded but does not stop the caller, which goes on with a null value. That is
// why callers check is_array() or the size before they index the result.
ordered_json
dump_ok(const bytes &data, uint32_t flags)
{
    auto r = dump_json(data, flags);
    EXPECT_EQ(r.first, QEL_SUCCESS);
    return r.second;
}

// The first hashed subpacket of `type` in a dumped signature, or null.
const ordered_json *
subpacket(const ordered_json &sig, int type)
{
    // The signature is const, and nlohmann's const operator[] does not add a missing member, so
    // "subpackets" has to be present. The returned pointer points into `sig` and is good only as
    // long as that dump lives.
    for (const auto &sub : sig["subpackets"]) {
        if (sub["type"] == type) {
            return &sub;
        }
    }
    return nullptr;
}

bool
is_key_tag(int tag)
{
    // OpenPGP tags: 5 secret key, 6 public key, 7 secret subkey, 14 public subkey.
    return tag == 5 || tag == 6 || tag == 7 || tag == 14;
}

// Every packet of the dump against gpg's listing of the same bytes.
void
expect_like_gpg_listing(const ordered_json &dump, const std::vector<ListedPacket> &gpg)
{
    ASSERT_TRUE(dump.is_array());
    // The loop indexes the dump by gpg's positions, so the lengths have to agree first. An ASSERT
    // in here leaves only this helper; the calling test carries on.
    ASSERT_EQ(dump.size(), gpg.size());
    for (size_t i = 0; i < gpg.size(); i++) {
        const auto &p = gpg[i];
        const auto &d = dump[i];
        SCOPED_TRACE("packet " + std::to_string(i) + " tag " + std::to_string(p.tag));
        EXPECT_EQ(d["header"]["tag"], p.tag);
        if (is_key_tag(p.tag)) {
            EXPECT_EQ(d["version"], p.version);
            EXPECT_EQ(d["algorithm"], p.alg);
            EXPECT_EQ(d["creation time"], p.created);
            // value() with a default turns a missing "keyid" into an ordinary mismatch instead of
            // an exception that would end the test.
            EXPECT_EQ(upper(d.value("keyid", "")), p.keyid);
        } else if (p.tag == 2) {
            // Tag 2 is a signature. Its creation time and issuer are not fields of their own in
            // the dump but subpackets, so they are searched for below.
            EXPECT_EQ(d["version"], p.version);
            EXPECT_EQ(d["type"], p.sigclass);
            EXPECT_EQ(d["algorithm"], p.alg);
            EXPECT_EQ(d["hash algorithm"], p.hash);
            // Subpacket type 2 is the signature creation time and type 16 the issuer key ID. Each
            // pointer is asserted non-null before it is dereferenced.
            const ordered_json *created = subpacket(d, 2);
            ASSERT_NE(created, nullptr);
            EXPECT_EQ((*created)["creation time"], p.created);
            const ordered_json *issuer = subpacket(d, 16);
            ASSERT_NE(issuer, nullptr);
            EXPECT_EQ(upper((*issuer).value("issuer keyid", "")), p.keyid);
        } else if (p.tag == 13) {
            // Tag 13 is a user ID packet. Packets of other tags are compared by tag alone.
            EXPECT_EQ(d["userid"], p.uid);
        }
    }
}

// The gpg home and its keys are made once for the suite and shared by the tests through static
// members. The tests only read them, and a test that changed the home would make `pub`, `sec` and
// `listed` disagree with it.
class FfiDump : public ::testing::Test {
  protected:
    static inline GnupgHome *                        home = nullptr;
    static inline EveryKind                          made;
    static inline bytes                              pub, sec;
    // One inner vector per key, holding the primary key and its subkeys in gpg's order; the grip
    // comparison depends on that order.
    static inline std::vector<std::vector<ColonKey>> listed;

    static void SetUpTestSuite()
    {
        // Set for the whole process before gpg is first run, so local times are UTC from here on.
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        home->passphrase = "";
        made = make_every_kind(*home);
        // Both exports and the listing are taken after the last key was made, so all three
        // describe the same set of keys.
        pub = home->gpg_ok({"--export"});
        sec = home->gpg_ok({"--export-secret-keys"});
        listed = colon_keys(*home);
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }
};

} // namespace

TEST_F(FfiDump, JsonDumpShowsWhatGpgListsOfPublicAndSecretKeys)
{
    for (const bytes *data : {&pub, &sec}) {
        auto gpg = gpg_list_packets(*home, *data);
        // Guards against an export that is nearly empty, for which the packet-by-packet comparison
        // would pass without showing much.
        ASSERT_GT(gpg.size(), 40u);
        auto dump = dump_ok(*data, 0);
        expect_like_gpg_listing(dump, gpg);
        // Armored, the same packets.
        bytes armored = home->gpg_ok({"--enarmor"}, *data);
        auto  unwrapped = dump_ok(armored, 0);
        ASSERT_TRUE(unwrapped.is_array());
        ASSERT_EQ(unwrapped.size(), dump.size());
    }
    // The tags that occur: keys, subkeys, user IDs and signatures of every kind gpg made.
    std::set<int> tags, classes;
    for (const auto &p : gpg_list_packets(*home, pub)) {
        tags.insert(p.tag);
        // Packets that are not signatures add their class too, which is where the -1 in the
        // expected set comes from. The others are 0x10 and 0x13 for user ID certifications, 0x18
        // for subkey binding and 0x20 for key revocation.
        classes.insert(p.sigclass);
    }
    EXPECT_EQ(tags, (std::set<int>{2, 6, 13, 14}));
    EXPECT_EQ(classes, (std::set<int>{-1, 0x10, 0x13, 0x18, 0x20}));
}

TEST_F(FfiDump, OptionsAddRawBytesValuesAndGrips)
{
    auto plain = dump_ok(pub, 0);
    auto full = dump_ok(pub, QEL_JSON_DUMP_MPI | QEL_JSON_DUMP_RAW | QEL_JSON_DUMP_GRIP);
    ASSERT_TRUE(full.is_array());
    ASSERT_EQ(full.size(), plain.size());
    // Header and body bytes put together give back the input.
    bytes joined;
    for (const auto &pkt : full) {
        // There are two "raw" members: the one inside "header" has the tag and length bytes, the
        // one on the packet itself has the body.
        bytes hdr = unhex(pkt["header"]["raw"].get<std::string>());
        bytes body = unhex(pkt["raw"].get<std::string>());
        joined.insert(joined.end(), hdr.begin(), hdr.end());
        joined.insert(joined.end(), body.begin(), body.end());
    }
    EXPECT_EQ(joined, pub);
    for (const auto &pkt : plain) {
        EXPECT_FALSE(pkt.contains("raw"));
        EXPECT_FALSE(pkt.contains("grip"));
    }

    // Grips of every key and subkey are gpg's keygrips.
    std::vector<std::string> grips, theirs;
    for (const auto &pkt : full) {
        if (is_key_tag(pkt["header"]["tag"].get<int>())) {
            grips.push_back(upper(pkt.value("grip", "")));
        }
    }
    for (const auto &key : listed) {
        for (const auto &k : key) {
            theirs.push_back(k.grip);
        }
    }
    // Compared as sequences, so a missing, extra or reordered key fails, and so does a packet
    // without a grip, which was pushed as an empty string.
    EXPECT_EQ(grips, theirs);

    // Values: the RSA modulus as the key packet holds it.
    const auto &rsa = full[0];
    ASSERT_EQ(rsa["algorithm"], 1);
    auto   keys = key_packets(pub);
    Reader rd(keys.at(0).body);
    // Skips the fixed start of a version 4 key packet: 1 byte version, 4 bytes creation time and 1
    // byte algorithm, 6 in all. The first number after it is the RSA modulus.
    rd.take(6);
    pgp::mpi n = rd.mpi();
    EXPECT_EQ(unhex(rsa["material"].value("n.raw", "")), bytes(n.data(), n.data() + n.size()));
    EXPECT_FALSE(plain[0]["material"].contains("n.raw"));
    // The bit length is shown without the values flag too; only the number itself depends on it.
    EXPECT_EQ(plain[0]["material"]["n.bits"], 2048);
}

TEST_F(FfiDump, PacketsOfOneKeyHalf)
{
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    // With both halves loaded, one handle can serve the public and the secret round of the loop.
    ASSERT_EQ(ffi.load(sec, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    const std::string &fpr = made.with_two_uids;
    auto               h = locate_key(ffi, fpr);
    for (bool secret : {false, true}) {
        SCOPED_TRACE(secret ? "secret" : "public");
        char *text = nullptr;
        ASSERT_EQ(qel_key_packets_to_json(*h, secret, QEL_JSON_DUMP_RAW, &text), QEL_SUCCESS);
        ASSERT_NE(text, nullptr);
        auto ours = ordered_json::parse(text);
        // The text is already parsed into `ours`, so its bytes can be wiped and the buffer
        // released. strlen has to run before the wipe.
        qel_buffer_clear(text, std::strlen(text));
        qel_buffer_destroy(text);
        // The primary key with its user IDs and signatures, as gpg exports them before the subkey.
        bytes exported = home->gpg_ok({secret ? "--export-secret-keys" : "--export", fpr});
        auto  theirs = dump_ok(exported, QEL_JSON_DUMP_RAW);
        ASSERT_TRUE(ours.is_array());
        // The store writes new-format packet headers where gpg wrote old-format ones.
        for (auto *dump : {&ours, &theirs}) {
            for (auto &pkt : *dump) {
                // Only the header's own bytes and the offset are dropped, since header lengths
                // shift the offsets of later packets. The body under the packet's "raw" stays and
                // is compared byte for byte.
                pkt["header"].erase("raw");
                pkt["header"].erase("offset");
            }
        }
        // gpg's export ends with two more packets, the subkey and its binding signature, which the
        // handle of the primary key does not list.
        ASSERT_EQ(ours.size() + 2, theirs.size());
        for (size_t i = 0; i < ours.size(); i++) {
            EXPECT_EQ(ours[i], theirs[i]) << i;
        }
        EXPECT_EQ(ours[0]["header"]["tag"], secret ? 5 : 6);
    }
    // A half the handle lacks.
    FfiObject   pub_only;
    ASSERT_EQ(pub_only.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto  p = locate_key(pub_only, fpr);
    char *text = nullptr;
    EXPECT_EQ(qel_key_packets_to_json(*p, true, 0, &text), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_packets_to_json(*p, false, 8, &text), QEL_ERROR_BAD_PARAMETERS);
    // Both refusals have to leave the caller's pointer alone, so there is nothing to release.
    EXPECT_EQ(text, nullptr);
}

TEST_F(FfiDump, TextDumpIntoAnOutput)
{
    TempDir     dir;
    std::string path = dir.file("dump.txt");
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_memory(&in, pub.data(), pub.size(), false), QEL_SUCCESS);
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
    EXPECT_EQ(qel_dump_packets_to_output(in, out, QEL_JSON_DUMP_GRIP), QEL_SUCCESS);
    // The output is closed before the file is read back, so the comparison sees the finished file.
    qel_output_destroy(out);
    qel_input_destroy(in);
    std::string text = to_string(read_file(path));
    // Every key ID and grip gpg lists appears in the text (in lower-case hex).
    for (const auto &key : listed) {
        for (const auto &k : key) {
            // Copies are lowered, so the failure messages can still show gpg's own spelling.
            std::string keyid = k.keyid, grip = k.grip;
            for (auto *s : {&keyid, &grip}) {
                for (auto &c : *s) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            EXPECT_NE(text.find(keyid), std::string::npos) << k.keyid;
            EXPECT_NE(text.find(grip), std::string::npos) << k.grip;
        }
    }

    // Bytes that are no packet header after the keys fail the dump, but what was written
    // before the failure stays.
    bytes damaged = cat(pub, bytes{0x00, 0x00, 0x00});
    // The first byte of an OpenPGP packet header has its top bit set, so 0x00 cannot start a
    // packet.
    std::string damaged_path = dir.file("damaged.txt");
    ASSERT_EQ(qel_input_from_memory(&in, damaged.data(), damaged.size(), false), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_path(&out, damaged_path.c_str()), QEL_SUCCESS);
    qel_result_t res = qel_dump_packets_to_output(in, out, QEL_JSON_DUMP_GRIP);
    EXPECT_NE(res, QEL_SUCCESS);
    qel_output_destroy(out);
    qel_input_destroy(in);
    std::string partial = to_string(read_file(damaged_path));
    // The whole dump of the intact keys must be a prefix of the partial file. If the file were
    // shorter, substr would return less and the comparison would fail.
    EXPECT_EQ(partial.substr(0, text.size()), text);

    // Unknown flags write nothing and keep nothing.
    std::string bad_path = dir.file("bad.txt");
    ASSERT_EQ(qel_input_from_memory(&in, pub.data(), pub.size(), false), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_path(&out, bad_path.c_str()), QEL_SUCCESS);
    EXPECT_EQ(qel_dump_packets_to_output(in, out, 8), QEL_ERROR_BAD_PARAMETERS);
    qel_output_destroy(out);
    qel_input_destroy(in);
    struct stat st;
    // stat must fail: even after the output was destroyed there is no file at that path.
    EXPECT_NE(stat(bad_path.c_str(), &st), 0);
}

TEST_F(FfiDump, FailuresOfTheJsonDump)
{
    EXPECT_EQ(dump_json(pub, 8).first, QEL_ERROR_BAD_PARAMETERS);
    // The valid option bits are set here as well, and the unknown ones among them still get the
    // whole call refused.
    EXPECT_EQ(dump_json(pub, 0xFFFFFFFFu).first, QEL_ERROR_BAD_PARAMETERS);
    auto empty = dump_json(bytes(), 0);
    EXPECT_EQ(empty.first, QEL_ERROR_NOT_ENOUGH_DATA);
    EXPECT_TRUE(empty.second.is_null());
    // A cleartext-signed text without its signature.
    auto unsigned_text = dump_json(to_bytes("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nhello\n"), 0);
    EXPECT_EQ(unsigned_text.first, QEL_ERROR_BAD_FORMAT);
    EXPECT_TRUE(unsigned_text.second.is_null());
}

TEST_F(FfiDump, NullArguments)
{
    // Input, output and handle are real ones, so in each call below the null is the only thing
    // wrong.
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_memory(&in, pub.data(), pub.size(), false), QEL_SUCCESS);
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_null(&out), QEL_SUCCESS);
    FfiObject ffi;
    ASSERT_EQ(ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
    auto  h = locate_key(ffi, made.fprs[0]);
    char *text = nullptr;
    EXPECT_EQ(qel_dump_packets_to_json(nullptr, 0, &text), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_dump_packets_to_json(in, 0, nullptr), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_dump_packets_to_output(nullptr, out, 0), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_dump_packets_to_output(in, nullptr, 0), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_packets_to_json(nullptr, false, 0, &text), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_packets_to_json(*h, false, 0, nullptr), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(text, nullptr);
    qel_output_destroy(out);
    qel_input_destroy(in);
}
