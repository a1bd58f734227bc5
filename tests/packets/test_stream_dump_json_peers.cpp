// The JSON dump against GnuPG and Sequoia: keys of every kind gpg makes (public, protected
// secret, stubs without secret), our own keys of every algorithm (ML-KEM-768 + X25519 included),
// signed messages with notations, and messages encrypted to keys and to passwords. Each packet's
// values (offset, tag, length, versions, algorithms, times, key IDs, fingerprints, grips, integer
// sizes, S2K fields, subpackets) must be what `gpg --list-packets` and `sq packet dump` read from
// the same bytes, and each dump must print as JSON that Python reads.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/sec_profile.h"
#include "packets/stream-transferable.h"
#include "packets/stream_dump_frame_util.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "test_stream_dump_json_util.h"

using namespace dump_json_test;
using qel_test::GnupgHome;

namespace {

// Checks the JSON dumper by giving the same bytes to gpg and sq as child processes and comparing
// what they print, packet by packet. gpg_list and sq_dump turn the text listings into packet
// records; check_against_gpg picks a compare function by packet tag and returns the dump, which
// the tests hand on to check_against_sq and check_python_reads. Packets are matched by position,
// so all sides must list them in the same order. The fixture's GnuPG home and keys are made once
// and shared by the tests. Case helpers bridge the capital hex of gpg and sq key IDs and the
// dump's small letters.
std::string
lower(std::string s)
{
    for (auto &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string
upper(std::string s)
{
    for (auto &c : s) {
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF, which a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// One packet as `gpg --list-packets` shows it.
struct GpgPacket {
    // These four numbers come from the "# off=" line that opens a packet in the listing. hlen and
    // plen are the header and body sizes in octets.
    size_t                   off{};
    int                      tag{};
    size_t                   hlen{};
    size_t                   plen{};
    std::string              title;
    std::vector<std::string> lines; // without the leading tab
};

// Reads the listing line by line: a "# off=" line starts a packet, a line starting with ":"
// becomes its title, and a line starting with a tab becomes a detail. For example "# off=0 ctb=99
// tag=6 hlen=3 plen=269" gives offset 0, tag 6, header 3, body 269. Lines before the first packet
// are dropped, and a listing without packets gives an empty vector, which callers notice through
// their size checks.
std::vector<GpgPacket>
gpg_list(const GnupgHome &home, const bytes &data)
{
    // gpg may fail to decrypt what it lists; the listing is there all the same.
    auto                   res = home.gpg({"--list-packets"}, data);
    std::vector<GpgPacket> pkts;
    std::istringstream     in(res.text());
    std::string            line;
    // There is no end anchor, so whatever gpg prints after plen on the same line is ignored.
    const std::regex       head(R"(^# off=(\d+) ctb=[0-9a-f]+ tag=(\d+) hlen=(\d+) plen=(\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, head)) {
            GpgPacket p;
            p.off = std::stoul(m[1]);
            p.tag = std::stoi(m[2]);
            p.hlen = std::stoul(m[3]);
            p.plen = std::stoul(m[4]);
            pkts.push_back(p);
        } else if (!pkts.empty() && (line.rfind(":", 0) == 0)) {
            pkts.back().title = line;
        } else if (!pkts.empty() && (line.rfind("\t", 0) == 0)) {
            pkts.back().lines.push_back(line.substr(1));
        }
    }
    return pkts;
}

// The captures of the first line of `lines` (or of `title`) that `re` matches; empty when none.
std::vector<std::string>
find(const std::vector<std::string> &lines, const std::string &re)
{
    std::regex rx(re);
    for (auto &l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, rx)) {
            // Element 0 is the whole match, so it is skipped. A pattern without a capture group
            // would give an empty vector even on a match and look like "not found", so patterns
            // passed here need at least one group.
            return std::vector<std::string>(m.begin() + 1, m.end());
        }
    }
    return {};
}

// Takes the first capture of each line that matches, in listing order. Lines that do not match
// leave no gap, so an index into the result counts matching lines and not gpg's own numbering.
std::vector<std::string>
find_all_first(const std::vector<std::string> &lines, const std::string &re)
{
    std::regex               rx(re);
    std::vector<std::string> out;
    for (auto &l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, rx)) {
            out.push_back(m[1]);
        }
    }
    return out;
}

// Turns a JSON integer into decimal text, since sq's fields are kept and compared as strings.
std::string
str_of(const Value &number)
{
    return std::to_string(static_cast<uint64_t>(number));
}

// std::stoull throws when the text does not start with a number, so callers pass captures of \d+
// alone.
uint64_t
num(const std::string &s)
{
    return std::stoull(s);
}

// gpg shows the creation subpacket by day, so the dump's seconds are cut down to a day in the same
// form. For example 1700000000 becomes "2023-11-14". gmtime_r keeps the result independent of the
// time zone of the machine running the test.
std::string
utc_date(uint64_t t)
{
    time_t    tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

// The integers' sizes that gpg lists as pkey[i], in packet order, for our key material.
std::vector<uint64_t>
key_bits(const Value &obj)
{
    const Value &mat = obj["material"];
    int          alg = obj["algorithm"];
    std::vector<std::string> names;
    switch (alg) {
    case 1:
    case 2:
    case 3:
        names = {"n", "e"};
        break;
    case 16:
    case 20:
        names = {"p", "g", "y"};
        break;
    case 17:
        names = {"p", "q", "g", "y"};
        break;
    // Elliptic curve algorithms land here: the public point "p" is the one integer whose size is
    // compared.
    default:
        names = {"p"};
        break;
    }
    std::vector<uint64_t> bits;
    for (auto &n : names) {
        bits.push_back(mat[n + ".bits"]);
    }
    return bits;
}

// Compares the public fields first and then, for secret keys, how the secret is protected. A
// failed ASSERT leaves just this function; the caller goes on with the next packet, so later
// packets are still reported.
void
compare_key(const GpgPacket &g, const Value &obj)
{
    auto f = find(g.lines, R"(^version (\d+), algo (\d+), created (\d+))");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(obj["version"], num(f[0]));
    EXPECT_EQ(obj["algorithm"], num(f[1]));
    EXPECT_EQ(obj["creation time"], num(f[2]));
    auto kid = find(g.lines, R"(^keyid: ([0-9A-F]{16}))");
    ASSERT_EQ(kid.size(), 1u);
    EXPECT_EQ(obj["keyid"], lower(kid[0]));

    int alg = obj["algorithm"];
    // Algorithm 35 is the ML-KEM-768 + X25519 composite. Its dump has no public integers, so there
    // are no sizes to pair up.
    if (alg != 35) {
        // ECC keys: pkey[0] is the curve, pkey[1] the point.
        auto pkeys = find_all_first(g.lines, R"(^pkey\[\d+\]: \[(\d+) bits\]$)");
        auto ours = key_bits(obj);
        // gpg may list more sizes than key_bits names, so the check is "at least" and the leading
        // ones are compared. It also keeps pkeys[i] in range.
        ASSERT_GE(pkeys.size(), ours.size());
        for (size_t i = 0; i < ours.size(); i++) {
            EXPECT_EQ(ours[i], num(pkeys[i])) << "pkey " << i;
        }
    }
    // Tags 5 and 7 are the secret key and secret subkey. Public keys have no protection fields and
    // end here.
    if ((g.tag != 5) && (g.tag != 7)) {
        return;
    }
    const Value &mat = obj["material"];
    const Value &s2k = mat["s2k"];
    // The protection byte as gpg names it: 254 checks the secret by SHA-1, 255 by a sum.
    auto usage = [](const std::string &check) { return check == "SHA1 protection" ? 254 : 255; };
    // The secret is in one of three states, told apart by which S2K line gpg prints: protected
    // with an iterated and salted S2K, a stub without secret, or, when neither line is found,
    // unprotected. The captures are cipher, kind of check, hash and salt, in that order.
    if (auto it = find(g.lines, R"(^iter\+salt S2K, algo: (\d+), (SHA1 protection|simple checksum), hash: (\d+), salt: ([0-9A-F]+))");
        !it.empty()) {
        EXPECT_EQ(mat["s2k usage"], usage(it[1]));
        EXPECT_EQ(mat["symmetric algorithm"], num(it[0]));
        EXPECT_EQ(s2k["specifier"], 3);
        EXPECT_EQ(s2k["hash algorithm"], num(it[2]));
        EXPECT_EQ(s2k["salt"], lower(it[3]));
        auto count = find(g.lines, R"(^protect count: (\d+))");
        ASSERT_EQ(count.size(), 1u);
        // Both sides give the decoded number of octets to hash, not the one-octet code stored in
        // the packet.
        EXPECT_EQ(s2k["iterations"], num(count[0]));
    } else if (auto dummy = find(g.lines, R"(^gnu-dummy S2K, algo: (\d+), (SHA1 protection|simple checksum), hash: (\d+))");
               !dummy.empty()) {
        EXPECT_EQ(mat["s2k usage"], usage(dummy[1]));
        EXPECT_EQ(mat["symmetric algorithm"], num(dummy[0]));
        // Specifier 101 is GnuPG's private S2K type, and extension 1 marks a key whose secret part
        // is absent.
        EXPECT_EQ(s2k["specifier"], 101);
        EXPECT_EQ(s2k["gpg extension"], 1);
    } else {
        // Usage 0 means the secret is stored in the clear, so the dump must not name a cipher at
        // all.
        EXPECT_EQ(mat["s2k usage"], 0) << g.lines.size();
        EXPECT_FALSE(mat.contains("symmetric algorithm"));
    }
}

// Compares the value of one subpacket with the text gpg prints in parentheses after it. Flags,
// type and length are checked by compare_signature before the call. A type without a case here
// passes with no check of its value.
void
compare_subpacket(const std::string &type_s, const std::string &text, const Value &sp)
{
    int type = std::stoi(type_s);
    std::smatch m;
    switch (type) {
    case 2:
        // This compares the day alone. The exact second of the first hashed creation time is
        // checked in compare_signature.
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^sig created (\S+))")));
        EXPECT_EQ(utc_date(sp["creation time"]), m[1].str());
        break;
    case 16:
        EXPECT_EQ("issuer key ID " + upper(sp["issuer keyid"]), text);
        break;
    case 33:
        EXPECT_EQ("issuer fpr v4 " + upper(sp["fingerprint"]), text);
        break;
    case 27: {
        char buf[32];
        // The dump holds the flags as a number, so they are printed back in gpg's form: 3 becomes
        // "key flags: 03".
        snprintf(buf, sizeof(buf), "key flags: %02X", static_cast<int>(sp["flags"]));
        EXPECT_EQ(text, buf);
        break;
    }
    case 30: {
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^features: ([0-9A-F]{2}))")));
        int f = std::stoi(m[1], nullptr, 16);
        // The features octet is a bit set. For example 01 must give mdc true and the other two
        // false, and 07 must give all three true.
        EXPECT_EQ(sp["mdc"], (f & 1) != 0);
        EXPECT_EQ(sp["aead"], (f & 2) != 0);
        EXPECT_EQ(sp["v5 keys"], (f & 4) != 0);
        break;
    }
    case 23:
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^keyserver preferences: ([0-9A-F]{2}))")));
        // The top bit of the first octet is the no-modify flag, so 80 must read as true and 00 as
        // false.
        EXPECT_EQ(sp["no-modify"], (std::stoi(m[1], nullptr, 16) & 0x80) != 0);
        break;
    case 11:
    case 21:
    case 22: {
        // One pattern serves the symmetric, hash and compression preferences. The capture keeps
        // the space before each number, so the dump's list is joined the same way: {9, 8, 7}
        // becomes " 9 8 7". An empty list gives an empty string on both sides.
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^pref-\S+-algos:((?: \d+)*))")));
        std::string algs;
        for (auto &a : sp["algorithms"]) {
            algs += " " + std::to_string(static_cast<int>(a));
        }
        EXPECT_EQ(algs, m[1].str());
        break;
    }
    case 20:
        EXPECT_EQ(text, "notation: " + sp["name"].get<std::string>() + "=" +
                          sp["value"].get<std::string>());
        break;
    case 26:
        EXPECT_EQ(text, "policy: " + sp["uri"].get<std::string>());
        break;
    case 24:
        EXPECT_EQ(text, "preferred keyserver: " + sp["uri"].get<std::string>());
        break;
    case 9:
        // Just the presence of the member is checked; gpg's text is added to the message to help
        // if it is not there.
        EXPECT_TRUE(sp.contains("key expiration")) << text;
        break;
    case 25:
        EXPECT_EQ(sp["primary"], true) << text;
        break;
    case 32: {
        // gpg sums up an embedded signature in one line, which is rebuilt here from the nested
        // dump, for example "signature: v4, class 0x19, algo 22, digest algo 10". The nested
        // signature's own subpackets and integers are not compared.
        const Value &es = sp["signature"];
        char         buf[96];
        snprintf(buf, sizeof(buf), "signature: v%d, class 0x%02x, algo %d, digest algo %d",
                 static_cast<int>(es["version"]), static_cast<int>(es["type"]),
                 static_cast<int>(es["algorithm"]), static_cast<int>(es["hash algorithm"]));
        EXPECT_EQ(text, buf);
        break;
    }
    case 29:
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^revocation reason 0x([0-9a-f]{2}))")));
        // gpg prints the reason code in hex and the dump holds a number, hence base 16.
        EXPECT_EQ(sp["code"], std::stoi(m[1], nullptr, 16));
        break;
    default:
        break;
    }
}

// Goes through the signature from its title and fixed fields to its subpackets and then its
// integers. The subpacket loop reuses the match object m, so the title's captures must be used up
// before it starts.
void
compare_signature(const GpgPacket &g, const Value &obj)
{
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.title, m, std::regex(R"(algo (\d+), keyid ([0-9A-F]{16}))")));
    EXPECT_EQ(obj["algorithm"], num(m[1]));
    auto f = find(g.lines, R"(^version (\d+), created (\d+), md5len \d+, sigclass 0x([0-9a-f]{2}))");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(obj["version"], num(f[0]));
    EXPECT_EQ(obj["type"], std::stoi(f[2], nullptr, 16));
    auto d = find(g.lines, R"(^digest algo (\d+), begin of digest ([0-9a-f]{2}) ([0-9a-f]{2}))");
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(obj["hash algorithm"], num(d[0]));
    // gpg prints the first two digest octets apart, such as "ab cd", while the dump joins them as
    // "abcd".
    EXPECT_EQ(obj["lbits"], d[1] + d[2]);

    // Subpackets in order, with their flags and values.
    std::regex sub_rx(R"(^(critical )?(hashed )?subpkt (\d+) len (\d+) \((.*)\)$)");
    // idx walks the dump's subpackets in step with gpg's subpacket lines, and other detail lines
    // are skipped without moving it.
    size_t     idx = 0;
    bool       created_seen = false;
    for (auto &l : g.lines) {
        if (!std::regex_search(l, m, sub_rx)) {
            continue;
        }
        // Stops before reading past the end when gpg lists more subpackets than the dump. The
        // opposite case, extra ones in the dump, is caught by the equality check after the loop.
        ASSERT_LT(idx, obj["subpackets"].size()) << l;
        const Value &sp = obj["subpackets"][idx++];
        SCOPED_TRACE(l);
        // The words "critical" and "hashed" are optional groups, so whether they matched is the
        // flag itself. "hashed subpkt 27 len 1 (key flags: 03)" gives critical false, hashed true,
        // type 27, length 1 and the text "key flags: 03".
        EXPECT_EQ(sp["critical"], m[1].matched);
        EXPECT_EQ(sp["hashed"], m[2].matched);
        EXPECT_EQ(sp["type"], num(m[3]));
        EXPECT_EQ(sp["length"], num(m[4]));
        compare_subpacket(m[3], m[5], sp);
        // gpg's version line shows the creation time in seconds, so the first hashed creation
        // subpacket is compared with it exactly. Unhashed or repeated ones are left to the day
        // check.
        if ((sp["type"] == 2) && sp["hashed"] && !created_seen) {
            EXPECT_EQ(sp["creation time"], num(f[1]));
            created_seen = true;
        }
    }
    EXPECT_EQ(idx, obj["subpackets"].size());

    auto data = find_all_first(g.lines, R"(^data: \[(\d+) bits\])");
    // DSA-like signatures have two integers, r and s, while RSA has s alone. The presence of
    // "r.bits" decides which names to pair with gpg's data lines, and the counts must agree before
    // they are paired.
    std::vector<std::string> vals = obj["material"].contains("r.bits") ?
                                      std::vector<std::string>{"r", "s"} :
                                      std::vector<std::string>{"s"};
    ASSERT_EQ(data.size(), vals.size());
    for (size_t i = 0; i < vals.size(); i++) {
        EXPECT_EQ(obj["material"][vals[i] + ".bits"], num(data[i]));
    }
}

// Compares a public-key encrypted session key packet: the recipient's key ID and the sizes of the
// encrypted values, whose number and names depend on the algorithm.
void
compare_pkesk(const GpgPacket &g, const Value &obj)
{
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
      g.title, m, std::regex(R"(version (\d+), algo (\d+), keyid ([0-9A-F]{16}))")));
    EXPECT_EQ(obj["version"], num(m[1]));
    EXPECT_EQ(obj["algorithm"], num(m[2]));
    EXPECT_EQ(obj["keyid"], lower(m[3]));
    auto data = find_all_first(g.lines, R"(^data: \[(\d+) bits\])");
    const Value &mat = obj["material"];
    switch (static_cast<int>(obj["algorithm"])) {
    case 1:
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(mat["m.bits"], num(data[0]));
        break;
    case 16:
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(mat["g.bits"], num(data[0]));
        EXPECT_EQ(mat["m.bits"], num(data[1]));
        break;
    case 18:
        // gpg counts the wrapped key with its length octet.
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(mat["p.bits"], num(data[0]));
        // For example a wrapped key of 48 octets must show as (48 + 1) * 8 = 392 bits in gpg's
        // listing.
        EXPECT_EQ((static_cast<uint64_t>(mat["m.bytes"]) + 1) * 8, num(data[1]));
        break;
    default:
        // An algorithm without a case fails the test, so a new kind of recipient key cannot pass
        // with its integers unchecked.
        ADD_FAILURE() << "algorithm " << obj["algorithm"];
    }
}

// Compares a password-encrypted session key packet. The S2K specifier decides what else must be
// there: 0 is a plain hash, 1 adds a salt, and 3 adds a salt and an iteration count.
void
compare_skesk(const GpgPacket &g, const Value &obj)
{
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
      g.title, m,
      std::regex(R"(version (\d+), cipher (\d+), aead (\d+),\s*s2k (\d+), hash (\d+))")));
    EXPECT_EQ(obj["version"], num(m[1]));
    EXPECT_EQ(obj["algorithm"], num(m[2]));
    EXPECT_EQ(obj["s2k"]["specifier"], num(m[4]));
    EXPECT_EQ(obj["s2k"]["hash algorithm"], num(m[5]));
    // Sixteen hex digits are the eight octets of an S2K salt.
    auto salt = find(g.lines, R"(^salt ([0-9A-F]{16}))");
    if (obj["s2k"]["specifier"] == 0) {
        EXPECT_TRUE(salt.empty());
    } else {
        ASSERT_EQ(salt.size(), 1u);
        EXPECT_EQ(obj["s2k"]["salt"], lower(salt[0]));
    }
    // The count is looked up for any specifier but required just for 3, because the other kinds do
    // not have one.
    auto count = find(g.lines, R"(, count (\d+))");
    if (obj["s2k"]["specifier"] == 3) {
        ASSERT_EQ(count.size(), 1u);
        EXPECT_EQ(obj["s2k"]["iterations"], num(count[0]));
    }
}

// The title gives the signer's key ID, and one detail line gives the five other fields. All five
// must be captured before they are indexed.
void
compare_onepass(const GpgPacket &g, const Value &obj)
{
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.title, m, std::regex(R"(keyid ([0-9A-F]{16}))")));
    EXPECT_EQ(obj["signer"], lower(m[1]));
    auto f = find(g.lines, R"(^version (\d+), sigclass 0x([0-9a-f]{2}), digest (\d+), pubkey (\d+), last=(\d))");
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(obj["version"], num(f[0]));
    EXPECT_EQ(obj["type"], std::stoi(f[1], nullptr, 16));
    EXPECT_EQ(obj["hash algorithm"], num(f[2]));
    EXPECT_EQ(obj["public key algorithm"], num(f[3]));
    // The dump's "nested" is the packet's last octet read as a flag: true where gpg prints last=1,
    // which is the case for a message with a single signature.
    EXPECT_EQ(obj["nested"], f[4] != "0");
}

// The JSON dump of `data` with every option, each packet against gpg's view of it. Returns the
// dump.
Value
check_against_gpg(const GnupgHome &home, const bytes &data)
{
    auto js = dump_test::json_dump(data, {true, false, true});
    EXPECT_EQ(js.ret, QEL_SUCCESS) << js.log;
    auto gpkts = gpg_list(home, data);
    // gpg holds the keys and lists what it decrypted after the encrypted packet; the dump never
    // decrypts.
    for (size_t i = 0; i < gpkts.size(); i++) {
        // These are the encrypted data packets. The list is cut right after the container, which
        // itself stays and is compared. The loop must end here since the vector has just shrunk.
        if ((gpkts[i].tag == 9) || (gpkts[i].tag == 18) || (gpkts[i].tag == 20)) {
            gpkts.resize(i + 1);
            break;
        }
    }
    // A difference in count is reported but does not stop the test. The loop below runs to the
    // shorter of the two lists, so the packets they share are still compared and show where they
    // part.
    EXPECT_EQ(js.json.size(), gpkts.size());
    for (size_t i = 0; i < std::min(js.json.size(), gpkts.size()); i++) {
        const GpgPacket &g = gpkts[i];
        const Value &    obj = js.json[i];
        SCOPED_TRACE("packet " + std::to_string(i) + " tag " + std::to_string(g.tag));
        const Value &hdr = obj["header"];
        EXPECT_EQ(hdr["offset"], g.off);
        EXPECT_EQ(hdr["tag"], g.tag);
        // "raw" holds the header octets as hex, two digits for each, so a 3-octet header is 6
        // characters long.
        EXPECT_EQ(hdr["raw"].get<std::string>().size(), g.hlen * 2);
        // The length is compared only where the dump gives one.
        if (hdr.contains("length")) {
            EXPECT_EQ(hdr["length"], g.plen);
        }
        switch (g.tag) {
        case 1:
            compare_pkesk(g, obj);
            break;
        case 2:
            compare_signature(g, obj);
            break;
        case 3:
            compare_skesk(g, obj);
            break;
        case 4:
            compare_onepass(g, obj);
            break;
        case 5:
        case 6:
        case 7:
        case 14:
            compare_key(g, obj);
            break;
        case 13: {
            std::smatch m;
            // The delimiter "re" is needed because the pattern contains a closing parenthesis
            // followed by a quote, which would end a plain raw string early.
            EXPECT_TRUE(std::regex_search(g.title, m, std::regex(R"re(^:user ID packet: "(.*)"$)re")));
            EXPECT_EQ(obj["userid"], m[1].str());
            break;
        }
        // Other packets, such as literal data, have just their header fields compared.
        default:
            break;
        }
    }
    return js.json;
}

// One packet as `sq packet dump` shows it: its "Name: value" lines, indentation dropped.
struct SqPacket {
    std::string                                      title;
    std::vector<std::pair<std::string, std::string>> fields;

    // Returns the values of all fields with this name, in the order printed. Comparing the result
    // with a one-element vector therefore checks both the value and that the field occurs exactly
    // once.
    std::vector<std::string> all(const std::string &name) const
    {
        std::vector<std::string> out;
        for (auto &f : fields) {
            if (f.first == name) {
                out.push_back(f.second);
            }
        }
        return out;
    }
};

// Runs sq on a temporary copy of the data and groups its output by indentation: a line starting in
// the first column opens a packet, and an indented line adds a field to the latest one. Nesting
// depth is lost, so a field's name alone has to identify it.
std::vector<SqPacket>
sq_dump(const bytes &data)
{
    qel_test::TempDir dir("qel-dumpjson-sq");
    qel_test::write_file(dir.file("in.pgp"), data);
    auto res = qel_test::run({"sq", "packet", "dump", dir.file("in.pgp")});
    EXPECT_EQ(res.status, 0) << res.err;
    std::vector<SqPacket> pkts;
    std::istringstream    in(res.text());
    std::string           line;
    while (std::getline(in, line)) {
        if (line.empty() || (line.find_first_not_of(' ') == std::string::npos)) {
            continue;
        }
        if (line[0] != ' ') {
            pkts.push_back({line, {}});
            continue;
        }
        // Indented text before the first packet has nothing to belong to and is dropped.
        if (pkts.empty()) {
            continue;
        }
        size_t start = line.find_first_not_of(' ');
        size_t colon = line.find(": ", start);
        if (colon == std::string::npos) {
            pkts.back().fields.push_back({line.substr(start), ""});
        } else {
            pkts.back().fields.push_back(
              {line.substr(start, colon - start), line.substr(colon + 2)});
        }
    }
    return pkts;
}

// Key IDs, fingerprints, S2K fields, digest prefixes, issuers and notations as sq reads them.
void
check_against_sq(const bytes &data, const Value &dump)
{
    auto sq = sq_dump(data);
    // This stops the check on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(sq.size(), dump.size());
    for (size_t i = 0; i < sq.size(); i++) {
        const SqPacket &p = sq[i];
        const Value &   obj = dump[i];
        int             tag = obj["header"]["tag"];
        SCOPED_TRACE("packet " + std::to_string(i) + ": " + p.title);
        if ((tag == 5) || (tag == 6) || (tag == 7) || (tag == 14)) {
            EXPECT_EQ(p.all("KeyID"), std::vector<std::string>{upper(obj["keyid"])});
            EXPECT_EQ(p.all("Fingerprint"), std::vector<std::string>{upper(obj["fingerprint"])});
            EXPECT_EQ(p.all("Version"), std::vector<std::string>{std::to_string(
                                          static_cast<int>(obj["version"]))});
            // Stubs (specifier 101) and unprotected keys have no salt or count to compare, so just
            // the iterated S2K is looked at.
            if (obj["material"].contains("s2k") && (obj["material"]["s2k"]["specifier"] == 3)) {
                const Value &s2k = obj["material"]["s2k"];
                EXPECT_EQ(p.all("Salt"), std::vector<std::string>{upper(s2k["salt"])});
                EXPECT_EQ(p.all("Hash bytes"),
                          std::vector<std::string>{str_of(s2k["iterations"])});
            }
        } else if (tag == 2) {
            EXPECT_EQ(p.all("Digest prefix"), std::vector<std::string>{upper(obj["lbits"])});
            // The expected lists are collected from the dump in packet order and compared whole. A
            // signature without notations thus also requires that sq shows none.
            std::vector<std::string> issuers, fprs, notations;
            for (auto &sp : obj["subpackets"]) {
                if (sp["type"] == 16) {
                    issuers.push_back(upper(sp["issuer keyid"]));
                } else if (sp["type"] == 33) {
                    fprs.push_back(upper(sp["fingerprint"]));
                } else if ((sp["type"] == 20) && sp["human"]) {
                    notations.push_back(sp["name"].get<std::string>() + " (human readable): " +
                                        sp["value"].get<std::string>() +
                                        (sp["critical"] ? " (critical)" : ""));
                }
            }
            EXPECT_EQ(p.all("Issuer"), issuers);
            EXPECT_EQ(p.all("Issuer Fingerprint"), fprs);
            EXPECT_EQ(p.all("Notation"), notations);
        } else if (tag == 3) {
            const Value &s2k = obj["s2k"];
            // Specifier 0 has no salt, so nothing is looked up for it.
            if (s2k["specifier"] != 0) {
                EXPECT_EQ(p.all("Salt"), std::vector<std::string>{upper(s2k["salt"])});
            }
            if (s2k["specifier"] == 3) {
                EXPECT_EQ(p.all("Hash bytes"),
                          std::vector<std::string>{str_of(s2k["iterations"])});
            }
        } else if (tag == 13) {
            EXPECT_EQ(p.all("Value"), std::vector<std::string>{obj["userid"]});
        }
    }
}

// The pretty-printed dump as Python's JSON module reads it back.
void
check_python_reads(const Value &dump)
{
    std::string text = qel::json::dump_pretty(dump);
    auto        res = qel_test::run({"python3", "-m", "json.tool"}, qel_test::to_bytes(text));
    EXPECT_EQ(res.status, 0) << res.err;
    // Python's output is parsed again and compared as values, so the spacing json.tool prints with
    // does not matter. A value lost or altered on the way would show up here.
    EXPECT_EQ(Value::parse(res.text()), dump);
}

// Grips as gpg lists them, by fingerprint.
std::map<std::string, std::string>
gpg_grips(const GnupgHome &home)
{
    auto                               res = home.gpg({"--with-colons", "--with-keygrip", "-k"});
    std::map<std::string, std::string> grips;
    std::istringstream                 in(res.text());
    std::string                        line, fpr;
    while (std::getline(in, line)) {
        // In the colon listing, field 10 (index 9) holds the fingerprint in an "fpr" record and
        // the grip in a "grp" record that comes after it. Shorter records are passed over before
        // index 9 is read.
        auto f = qel_test::colon_fields(line);
        if (f.size() > 9 && f[0] == "fpr") {
            fpr = f[9];
        } else if (f.size() > 9 && f[0] == "grp" && !fpr.empty()) {
            grips[fpr] = f[9];
            // Clearing the fingerprint ties one grip to one key: a further "grp" record without a
            // new "fpr" before it cannot overwrite the entry.
            fpr.clear();
        }
    }
    return grips;
}

// Holds the GnuPG home and its keys as static members, set up once before the first test and
// deleted after the last. The tests share them, so a test that changed the keyring would affect
// the key counts and grips of the others.
class DumpJsonPeers : public ::testing::Test {
  protected:
    static GnupgHome *           home_;
    static qel_test::EveryKind * kinds_;
    static std::string           signer_;

    static void SetUpTestSuite()
    {
        home_ = new GnupgHome();
        // The keys are made inside home_, so the home has to exist first.
        kinds_ = new qel_test::EveryKind(qel_test::make_every_kind(*home_));
        // The index relies on the order in which make_every_kind returns the fingerprints; at()
        // throws if the list is too short.
        signer_ = kinds_->fprs.at(2); // ed25519
    }
    static void TearDownTestSuite()
    {
        // The keys go before the home they were made in, the reverse of the setup order.
        delete kinds_;
        delete home_;
        kinds_ = nullptr;
        home_ = nullptr;
    }
};

// Static members need a definition outside the class. The pointers stay null until SetUpTestSuite
// runs.
GnupgHome *          DumpJsonPeers::home_ = nullptr;
qel_test::EveryKind *DumpJsonPeers::kinds_ = nullptr;
std::string          DumpJsonPeers::signer_;

} // namespace

TEST_F(DumpJsonPeers, KeysOfEveryKindGpgMakes)
{
    ASSERT_FALSE(kinds_->fprs.empty());
    auto   grips = gpg_grips(*home_);
    // Each fingerprint in the list stands for a primary key with one subkey, so five of them would
    // mean ten keys with a grip.
    size_t all_keys = 2 * kinds_->fprs.size();
    const std::pair<bytes, size_t> exports[] = {
      {home_->gpg_ok({"--export"}), all_keys},
      {home_->gpg_ok({"--export-secret-keys"}), all_keys},
      // The primary key as a stub without secret, the subkey whole.
      {home_->gpg_ok({"--export-secret-subkeys", signer_}), 2},
    };
    for (auto &[exp, key_count] : exports) {
        Value dump = check_against_gpg(*home_, exp);
        check_against_sq(exp, dump);
        check_python_reads(dump);
        // Every key's grip is the one gpg files it under.
        size_t keys = 0;
        for (auto &obj : dump) {
            if (!obj.contains("grip")) {
                continue;
            }
            keys++;
            std::string fpr = upper(obj["fingerprint"]);
            // The lookup is checked first because operator[] on a map would add an empty entry for
            // an unknown fingerprint and hide the real cause.
            ASSERT_TRUE(grips.count(fpr)) << fpr;
            EXPECT_EQ(upper(obj["grip"]), grips[fpr]) << fpr;
        }
        EXPECT_EQ(keys, key_count);
    }
}

TEST_F(DumpJsonPeers, SignedMessagesWithNotations)
{
    const bytes msg = qel_test::to_bytes("a message to sign\n");
    // No compression keeps the one-pass, literal and signature packets at the top level, where
    // both listings can be matched by position. The leading "!" makes gpg mark a notation
    // critical. The policy and keyserver options bring in subpackets 26 and 24.
    bytes       inline_signed = home_->gpg_ok(
      {"--sign", "--compress-algo", "none", "-u", signer_, "--set-notation",
       "plain@example.org=a value", "--set-notation", "!crit@example.org=critical one", "--sig-policy-url",
       "https://example.org/policy", "--sig-keyserver-url", "hkps://keys.example.org"},
      msg);
    bytes detached = home_->gpg_ok(
      {"--detach-sign", "-u", kinds_->fprs.at(0), "--set-notation", "n@example.org=v"}, msg);
    // A DSA signature has both r and s, which takes the two-integer path in compare_signature.
    bytes dsa_signed = home_->gpg_ok(
      {"--detach-sign", "-u", kinds_->fprs.at(1), "--digest-algo", "SHA256"}, msg);
    for (auto &data : {inline_signed, detached, dsa_signed}) {
        Value dump = check_against_gpg(*home_, data);
        check_against_sq(data, dump);
        check_python_reads(dump);
    }
    // The inline message: one-pass, literal data, signature with both notations.
    Value dump = dump_test::json_dump(inline_signed).json;
    ASSERT_EQ(dump.size(), 3u);
    EXPECT_EQ(dump[0]["nested"], true);
    // Counting the notations makes sure the loop met both, the plain and the critical one, and did
    // not pass on an empty list.
    size_t notes = 0;
    for (auto &sp : dump[2]["subpackets"]) {
        if (sp["type"] == 20) {
            notes++;
            EXPECT_EQ(sp["human"], true);
        }
    }
    EXPECT_EQ(notes, 2u);
}

TEST_F(DumpJsonPeers, SessionKeyPackets)
{
    const bytes              msg = qel_test::to_bytes("secret words\n");
    // With the trust model "always", gpg encrypts to these keys without asking whether they are
    // valid.
    std::vector<std::string> args = {"--encrypt", "--compress-algo", "none", "--trust-model",
                                     "always"};
    // RSA, ElGamal and ECDH on each curve.
    for (auto &fpr : kinds_->fprs) {
        // gpg refuses to encrypt to a revoked key, and one refused recipient would fail the whole
        // command.
        if (fpr == kinds_->revoked) {
            continue;
        }
        args.push_back("-r");
        args.push_back(fpr);
    }
    std::vector<bytes> inputs = {home_->gpg_ok(args, msg)};
    // Mode 1 is a salted S2K and mode 3 an iterated and salted one, so both the path with and the
    // path without a count in compare_skesk are run.
    for (std::string mode : {"1", "3"}) {
        inputs.push_back(home_->gpg_ok({"--symmetric", "--s2k-mode", mode, "--s2k-digest-algo",
                                        "SHA256", "--s2k-cipher-algo", "AES256",
                                        "--compress-algo", "none"},
                                       msg));
    }
    for (auto &data : inputs) {
        Value dump = check_against_gpg(*home_, data);
        check_against_sq(data, dump);
        check_python_reads(dump);
    }
}

TEST_F(DumpJsonPeers, OurKeysOfEveryAlgorithm)
{
    qel::SecurityContext ctx;
    key_fixtures::KeySpec spec;
    spec.alg = PGP_PKA_RSA;
    // The primary key is RSA, and the four subkeys add the composite, ECDH, ECDSA and EdDSA. The
    // composite one is why this test has its own loop and does not call check_against_gpg and
    // check_against_sq.
    spec.subkeys = {{PGP_PKA_KYBER768_X25519, 2000, PGP_KF_ENCRYPT},
                    {PGP_PKA_ECDH, 2000, PGP_KF_ENCRYPT},
                    {PGP_PKA_ECDSA, 2000, PGP_KF_SIGN, true},
                    {PGP_PKA_EDDSA, 2000, PGP_KF_SIGN, true}};
    pgp_transferable_key_t key = key_fixtures::make_tkey(ctx, spec);
    bytes                  data = qel_test::write_tkey(key);

    auto js = dump_test::json_dump(data, {true, true, true});
    ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
    check_python_reads(js.json);
    // The composite key: neither gpg 2.2 nor sq knows its algorithm, both still frame it.
    auto   gpkts = gpg_list(*home_, data);
    auto   sq = sq_dump(data);
    // All three lists are read with the same index below, so their sizes must agree first.
    ASSERT_EQ(gpkts.size(), js.json.size());
    ASSERT_EQ(sq.size(), js.json.size());
    size_t composite = 0;
    for (size_t i = 0; i < gpkts.size(); i++) {
        const Value &obj = js.json[i];
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(obj["header"]["offset"], gpkts[i].off);
        EXPECT_EQ(obj["header"]["length"], gpkts[i].plen);
        int tag = obj["header"]["tag"];
        if (tag == 2) {
            compare_signature(gpkts[i], obj);
        } else if ((tag == 5) || (tag == 7)) {
            auto f = find(gpkts[i].lines, R"(^version (\d+), algo (\d+), created (\d+))");
            ASSERT_EQ(f.size(), 3u);
            EXPECT_EQ(obj["algorithm"], num(f[1]));
            EXPECT_EQ(obj["creation time"], num(f[2]));
            // For the composite key just the framing is compared with sq. The ", " in front of the
            // length keeps a number such as 270 from matching the end of 1270.
            if (obj["algorithm"] == 35) {
                // sq frames the packet it cannot read: the same tag and length.
                EXPECT_NE(sq[i].title.find(", " + std::to_string(static_cast<uint64_t>(
                                                     obj["header"]["length"])) +
                                           " bytes"),
                          std::string::npos)
                  << sq[i].title;
                EXPECT_EQ(sq[i].all("Tag"), std::vector<std::string>{"Secret-Subkey Packet"});
                composite++;
                EXPECT_EQ(obj["algorithm.str"], "ML-KEM-768 + X25519");
                // No public members; the secret ones stand.
                EXPECT_EQ(members(obj["material"]), (std::vector<std::string>{"s2k usage", "s2k"}));
            } else {
                EXPECT_EQ(sq[i].all("Fingerprint"),
                          std::vector<std::string>{upper(obj["fingerprint"])});
                EXPECT_EQ(sq[i].all("KeyID"), std::vector<std::string>{upper(obj["keyid"])});
                compare_key(gpkts[i], obj);
            }
        }
    }
    // Makes sure the composite branch was entered exactly once; without this the test would pass
    // even if the subkey were not in the data.
    EXPECT_EQ(composite, 1u);
}
