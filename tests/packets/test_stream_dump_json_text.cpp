// The JSON and the text dump of the same inputs tell the same: for every packet the text lines
// that the JSON values stand for (versions, algorithms and their names, times, key IDs,
// fingerprints and grips, integer sizes, S2K fields, every subpacket with its flags and value,
// embedded signatures) are in the text dump of that packet, and the subpackets come in the same
// order with the same types, lengths and critical flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/sec_profile.h"
#include "packets/stream_dump_frame_util.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "test_stream_dump_json_util.h"

using namespace dump_json_test;
using qel_test::be16;
using qel_test::be32;
using qel_test::cat;
using qel_test::new_packet;
using qel_test::to_bytes;

namespace {

// Turns a JSON value into the form the text dump prints, so that both can be compared as strings.
// Strings lose their quotes, booleans become 1 or 0, and the rest, such as numbers, goes through
// dump(): 4 gives "4".
std::string
str(const Value &v)
{
    // dump() on a string would add quotes and escapes, which the text lines do not have.
    if (v.is_string()) {
        return v.get<std::string>();
    }
    // Must come before the fallback, since dump() would write "true" or "false" where the text has
    // a digit.
    if (v.is_boolean()) {
        return v.get<bool>() ? "1" : "0";
    }
    return v.dump();
}

// "label: number (name)" of the member `name` and its ".str" partner.
std::string
name_line(const std::string &label, const Value &obj, const std::string &name)
{
    return label + ": " + str(obj[name]) + " (" + str(obj[name + ".str"]) + ")";
}

// The text lines of one packet without their indentation, and its subpacket lines in order.
struct TextPacket {
    // Holds the subpacket lines too, so this is the full list that wanted lines are searched in.
    std::vector<std::string> lines;
    // A second copy of the ":type ..." lines, kept apart because they are compared whole and in
    // order, not by prefix.
    std::vector<std::string> subpackets;
};

// Cuts the text dump into packets at each unindented ":off " line. That line is a separator and is
// not stored, and text ahead of the first one is dropped. Lines of an embedded signature stay with
// the packet that contains it, because they do not start a new ":off " block.
std::vector<TextPacket>
split_text(const std::string &text)
{
    std::vector<TextPacket> pkts;
    size_t                  pos = 0;
    while (pos < text.size()) {
        // A last line without a newline gives npos. It then has to be taken whole and pos set to
        // the end: npos + 1 wraps to 0, and the loop would start over without end.
        size_t      end = text.find('\n', pos);
        size_t      len = end == std::string::npos ? std::string::npos : end - pos;
        std::string line = text.substr(pos, len);
        pos = end == std::string::npos ? text.size() : end + 1;
        // Tested before trimming, so an indented line with the same start does not open a new
        // packet.
        if (line.rfind(":off ", 0) == 0) {
            pkts.emplace_back();
            continue;
        }
        if (pkts.empty()) {
            continue;
        }
        // An empty or all-blank line has no such position, and substr(npos) would throw, so it is
        // kept as an empty string.
        size_t      start = line.find_first_not_of(' ');
        std::string trimmed = start == std::string::npos ? "" : line.substr(start);
        // Works on the trimmed line so that subpackets of an embedded signature are collected too,
        // whatever their indentation.
        if (trimmed.rfind(":type ", 0) == 0) {
            pkts.back().subpackets.push_back(trimmed);
        }
        pkts.back().lines.push_back(trimmed);
    }
    return pkts;
}

// Adds the lines for the S2K fields of a secret key or of a symmetric session key packet. Salt and
// iterations depend on the specifier, so they are wanted only when the JSON has them.
void
s2k_lines(const Value &s2k, std::vector<std::string> &out)
{
    out.push_back("s2k specifier: " + str(s2k["specifier"]));
    // Specifier 101 is the GnuPG extension for keys whose secret part is not in the packet. No
    // hash, salt or iterations are wanted for it, hence the early return.
    if (s2k["specifier"] == 101) {
        if (s2k.contains("gpg extension")) {
            out.push_back("GPG extension num: " + str(s2k["gpg extension"]));
        }
        if (s2k.contains("card serial number")) {
            std::string serial = s2k["card serial number"];
            // The serial is a hex string with two digits to a byte: "01020304" is expected as
            // "0x01020304 (4 bytes)".
            out.push_back("card serial number: 0x" + serial + " (" +
                          std::to_string(serial.size() / 2) + " bytes)");
        }
        return;
    }
    out.push_back(name_line("s2k hash algorithm", s2k, "hash algorithm"));
    if (s2k.contains("salt")) {
        out.push_back("s2k salt: 0x" + str(s2k["salt"]));
    }
    if (s2k.contains("iterations")) {
        // Stops inside the parenthesis on purpose: lines are matched by prefix, so what follows
        // "encoded as" is not compared.
        out.push_back("s2k iterations: " + str(s2k["iterations"]) + " (encoded as");
    }
}

// Adds the lines of a key or subkey packet: the common public fields, then sizes and curve by
// algorithm, then the protection fields if the JSON has them.
void
key_lines(const Value &obj, std::vector<std::string> &out)
{
    out.push_back("version: " + str(obj["version"]));
    // The trailing " (" pins down the whole number: "creation time: 1000 (" cannot match a line
    // for 10000. The text after it is left out of the comparison.
    out.push_back("creation time: " + str(obj["creation time"]) + " (");
    out.push_back(name_line("public key algorithm", obj, "algorithm"));
    out.push_back("keyid: 0x" + str(obj["keyid"]));
    out.push_back("fingerprint: 0x" + str(obj["fingerprint"]));
    if (obj.contains("grip")) {
        out.push_back("grip: 0x" + str(obj["grip"]));
    }
    const Value &mat = obj["material"];
    int          alg = obj["algorithm"];
    auto         bits = [&](const std::string &label, const std::string &name) {
        out.push_back(label + ": " + str(mat[name + ".bits"]) + " bits");
    };
    // An algorithm without a case adds no material lines. Its packet is still compared by the
    // common fields above and the protection fields below.
    switch (alg) {
    case 1:
        bits("rsa n", "n");
        bits("rsa e", "e");
        break;
    case 18:
        bits("ecdh p", "p");
        out.push_back("ecdh curve: " + str(mat["curve"]));
        out.push_back(name_line("ecdh hash algorithm", mat, "hash algorithm"));
        out.push_back("ecdh key wrap algorithm: " + str(mat["key wrap algorithm"]));
        break;
    case 19:
    case 22:
        bits("ecc p", "p");
        out.push_back("ecc curve: " + str(mat["curve"]));
        break;
    default:
        break;
    }
    // Marks the end of what a public key has; the remaining lines are for secret key packets.
    if (!mat.contains("s2k usage")) {
        return;
    }
    out.push_back("s2k usage: " + str(mat["s2k usage"]));
    if (mat.contains("v5 s2k length")) {
        out.push_back("v5 s2k length: " + str(mat["v5 s2k length"]));
        out.push_back("v5 secret key data length: " + str(mat["v5 secret key data length"]));
    }
    // Usage 0 means the secret part is not encrypted, so there is neither a cipher nor an S2K to
    // look up.
    if (mat["s2k usage"] != 0) {
        out.push_back(name_line("symmetric algorithm", mat, "symmetric algorithm"));
        s2k_lines(mat["s2k"], out);
    }
}

// Puts the separator before each part but the first, so one part gets none and an empty list gives
// an empty string.
std::string
join(const std::vector<std::string> &parts, const std::string &sep)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        out += (i ? sep : "") + parts[i];
    }
    return out;
}

// Declared ahead because the two functions call each other: a signature lists its subpackets, and
// a type 32 subpacket holds a signature.
void sig_lines(const Value &sig, std::vector<std::string> &out, std::vector<std::string> &subs);

// Fills two lists with different rules. Lines in `out` may appear anywhere in the packet's text,
// while `subs` has to equal the text's ":type" lines one for one.
void
subpacket_lines(const Value &sp, std::vector<std::string> &out, std::vector<std::string> &subs)
{
    // Added before the switch so that, for type 32, the outer subpacket comes ahead of those of
    // its embedded signature, as nested printing puts them.
    subs.push_back(":type " + str(sp["type"]) + ", len " + str(sp["length"]) +
                   (sp["critical"] ? ", critical" : ""));
    std::string label = sp["type.str"];
    switch (static_cast<int>(sp["type"])) {
    case 2:
        out.push_back(label + ": " + str(sp["creation time"]) + " (");
        break;
    case 3:
    case 9: {
        // Types 3 and 9 share a text form but keep the number under different JSON names. 259200
        // becomes "259200 seconds (", while 0 is wanted as "0 (never)".
        uint64_t secs = sp[sp["type"] == 3 ? "expiration time" : "key expiration"];
        out.push_back(label + ": " + (secs ? std::to_string(secs) + " seconds (" : "0 (never)"));
        break;
    }
    case 4:
        out.push_back(label + ": " + str(sp["exportable"]));
        break;
    case 7:
        out.push_back(label + ": " + str(sp["revocable"]));
        break;
    case 25:
        out.push_back(label + ": " + str(sp["primary"]));
        break;
    case 5:
        out.push_back(label + ": amount " + str(sp["amount"]) + ", level " + str(sp["level"]));
        break;
    case 6:
        out.push_back(label + ": " + str(sp["regexp"]));
        break;
    case 24:
    case 26:
        out.push_back(label + ": " + str(sp["uri"]));
        break;
    case 28:
        out.push_back(label + ": " + str(sp["uid"]));
        break;
    case 11:
    case 21:
    case 22:
    case 34: {
        std::vector<std::string> names, nums;
        for (auto &n : sp["algorithms.str"]) {
            names.push_back(n);
        }
        for (auto &n : sp["algorithms"]) {
            nums.push_back(str(n));
        }
        // The text dump words this label differently from the JSON's ".str" name, so type 34 needs
        // its own.
        std::string text_label = sp["type"] == 34 ? "preferred aead algorithms" : label;
        // All names come first, then all numbers in the same order: values 9, 8, 7 end the line
        // with "(9, 8, 7)".
        out.push_back(text_label + ": " + join(names, ", ") + " (" + join(nums, ", ") + ")");
        break;
    }
    case 12: {
        std::string fp = sp["fingerprint"];
        out.push_back(label);
        out.push_back("class: " + str(sp["class"]));
        out.push_back("public key algorithm: " + str(sp["algorithm"]) + " (");
        out.push_back("fingerprint: 0x" + fp + " (" + std::to_string(fp.size() / 2) + " bytes)");
        break;
    }
    case 16:
        out.push_back(label + ": 0x" + str(sp["issuer keyid"]));
        break;
    case 20:
        if (sp["human"]) {
            out.push_back(label + ": " + str(sp["name"]) + " = " + str(sp["value"]));
        } else {
            // A binary value is hex, of which the text shows at most 62 digits, or 31 bytes,
            // followed by the full size. For 40 bytes, 62 of the 80 digits are expected and then
            // "(40 bytes)".
            std::string value = sp["value"];
            out.push_back(label + ": " + str(sp["name"]) + " = 0x" + value.substr(0, 62) + " (" +
                          std::to_string(value.size() / 2) + " bytes)");
        }
        break;
    case 23:
        out.push_back(label);
        out.push_back("no-modify: " + str(sp["no-modify"]));
        break;
    case 27: {
        char buf[16];
        snprintf(buf, sizeof(buf), "0x%02x", static_cast<int>(sp["flags"]));
        std::string words;
        // Each word carries its own trailing space, so the closing parenthesis follows a space,
        // but an empty list gives "( none)" without one. The spacing matters because the line is
        // matched literally.
        for (auto &w : sp["flags.str"]) {
            words += w.get<std::string>() + " ";
        }
        out.push_back(label + ": " + buf + " ( " + (words.empty() ? "none" : words) + ")");
        break;
    }
    case 29:
        out.push_back(name_line(label, sp, "code"));
        out.push_back("message: " + str(sp["message"]));
        break;
    case 30: {
        // The JSON side is read as three booleans here, so the byte is put together again from
        // bits 1, 2 and 4. With all three set, the line ends in "0x07 ( mdc aead v5 keys )".
        int  byte = (sp["mdc"] ? 1 : 0) | (sp["aead"] ? 2 : 0) | (sp["v5 keys"] ? 4 : 0);
        char buf[16];
        snprintf(buf, sizeof(buf), "0x%02x", byte);
        out.push_back(label + ": " + buf + " ( " + (sp["mdc"] ? "mdc " : "") +
                      (sp["aead"] ? "aead " : "") + (sp["v5 keys"] ? "v5 keys " : "") + ")");
        break;
    }
    case 32:
        out.push_back(label + ":");
        // Passes the same two lists on, so the embedded signature's lines and subpackets are
        // looked for in the enclosing packet.
        sig_lines(sp["signature"], out, subs);
        break;
    case 33: {
        std::string fp = sp["fingerprint"];
        out.push_back(label + ": 0x" + fp + " (" + std::to_string(fp.size() / 2) + " bytes)");
        break;
    }
    // Types without a case, such as 31 in the test below, are compared by their ":type" line
    // alone.
    default:
        break;
    }
}

// Serves both signature packets and embedded signatures. The fixed fields come first, then the
// sizes of the signature values, then the subpackets in JSON order.
void
sig_lines(const Value &sig, std::vector<std::string> &out, std::vector<std::string> &subs)
{
    out.push_back("version: " + str(sig["version"]));
    out.push_back(name_line("type", sig, "type"));
    out.push_back(name_line("public key algorithm", sig, "algorithm"));
    out.push_back(name_line("hash algorithm", sig, "hash algorithm"));
    out.push_back("lbits: 0x" + str(sig["lbits"]));
    // Version 3 signatures hold time and signer as fixed fields. Version 4 ones carry them in
    // subpackets, which subpacket_lines handles.
    if (sig.contains("signer")) {
        out.push_back("creation time: " + str(sig["creation time"]) + " (");
        out.push_back("signing key id: 0x" + str(sig["signer"]));
    }
    int         alg = sig["algorithm"];
    // The text names signature values by algorithm family: 1 to 3 give "rsa", 17 "dsa", 16 and 20
    // "eg", and other numbers "ecc".
    std::string prefix = alg <= 3                    ? "rsa" :
                         alg == 17                   ? "dsa" :
                         (alg == 16) || (alg == 20) ? "eg" :
                                                       "ecc";
    for (auto it = sig["material"].begin(); it != sig["material"].end(); ++it) {
        // Drops the suffix from the member name, so "r.bits" becomes "r"; a name without a dot
        // would stay whole.
        std::string value = it.key().substr(0, it.key().find('.'));
        out.push_back(prefix + " " + value + ": " + str(it.value()) + " bits");
    }
    // The default empty array lets signatures without subpackets, such as version 3 ones, pass
    // through with no iterations.
    for (auto &sp : sig.value("subpackets", Value::array())) {
        subpacket_lines(sp, out, subs);
    }
}

// Handles the tags its caller sends here: 1 for public-key and 3 for symmetric session keys, and 4
// for one-pass signatures. They share just the version line.
void
session_lines(const Value &obj, int tag, std::vector<std::string> &out)
{
    out.push_back("version: " + str(obj["version"]));
    if (tag == 1) {
        out.push_back("key id: 0x" + str(obj["keyid"]));
        out.push_back(name_line("public key algorithm", obj, "algorithm"));
        const Value &mat = obj["material"];
        for (auto it = mat.begin(); it != mat.end(); ++it) {
            std::string value = it.key().substr(0, it.key().find('.'));
            std::string prefix = obj["algorithm"] == 18 ? "ecdh" :
                                 obj["algorithm"] == 1  ? "rsa" :
                                                          "eg";
            // This member counts bytes, not the bits of an integer, so it needs its own unit and
            // must be picked out before the general form.
            if (it.key() == "m.bytes") {
                out.push_back("ecdh m: " + str(it.value()) + " bytes");
            } else {
                out.push_back(prefix + " " + value + ": " + str(it.value()) + " bits");
            }
        }
    } else if (tag == 3) {
        out.push_back(name_line("symmetric algorithm", obj, "algorithm"));
        // The AEAD fields are optional: in the test data the version 5 packet has them and the
        // version 4 ones do not.
        if (obj.contains("aead algorithm")) {
            out.push_back(name_line("aead algorithm", obj, "aead algorithm"));
            std::string iv = obj["aead iv"];
            out.push_back("aead iv: 0x" + iv + " (" + std::to_string(iv.size() / 2) + " bytes)");
        }
        s2k_lines(obj["s2k"], out);
        // The key may be empty, when the session key comes straight from the password. The line is
        // still wanted, as "encrypted key: 0x (0 bytes)".
        std::string key = obj["encrypted key"];
        out.push_back("encrypted key: 0x" + key + " (" + std::to_string(key.size() / 2) +
                      " bytes)");
    } else if (tag == 4) {
        out.push_back(name_line("signature type", obj, "type"));
        out.push_back(name_line("hash algorithm", obj, "hash algorithm"));
        out.push_back(name_line("public key algorithm", obj, "public key algorithm"));
        out.push_back("signing key id: 0x" + str(obj["signer"]));
        out.push_back("nested: " + str(obj["nested"]));
    }
}

// Every packet of `data`: the text lines its JSON values stand for are in its text dump.
void
check_same_values(const bytes &data)
{
    // Both dumps get the same input and the same options; otherwise their differences would say
    // nothing about the formats.
    auto text = dump_test::text_dump(data, {false, false, true});
    auto js = dump_test::json_dump(data, {false, false, true});
    ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
    ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
    auto pkts = split_text(text.out);
    // Packets are paired by index from here on, so unequal counts have to end the check before the
    // loop.
    ASSERT_EQ(pkts.size(), js.json.size()) << text.out;
    for (size_t i = 0; i < pkts.size(); i++) {
        const Value &obj = js.json[i];
        int          tag = obj["header"]["tag"];
        // Adds the packet's position and tag to failures below, which would otherwise show just a
        // line of text.
        SCOPED_TRACE("packet " + std::to_string(i) + " tag " + std::to_string(tag));
        std::vector<std::string> want, subs;
        switch (tag) {
        case 1:
        case 3:
        case 4:
            session_lines(obj, tag, want);
            break;
        case 2:
            sig_lines(obj, want, subs);
            break;
        case 5:
        case 6:
        case 7:
        case 14:
            key_lines(obj, want);
            break;
        case 13:
            want.push_back("id: " + str(obj["userid"]));
            break;
        default:
            ADD_FAILURE() << "unexpected tag";
        }
        // Stops a packet from passing with nothing compared; after an unexpected tag it also ends
        // the check.
        ASSERT_FALSE(want.empty());
        for (auto &line : want) {
            bool found = false;
            for (auto &l : pkts[i].lines) {
                // Position 0 means the text line starts with the wanted one, which is why wanted
                // lines may stop early. The search runs from JSON to text, so a text line without
                // a JSON partner is no failure.
                found = found || (l.rfind(line, 0) == 0);
            }
            EXPECT_TRUE(found) << "no line \"" << line << "\" in:\n" << join(pkts[i].lines, "\n");
        }
        // Compared as whole vectors, so a missing, extra, reordered or differing subpacket fails.
        // For packets other than signatures both sides should be empty.
        EXPECT_EQ(pkts[i].subpackets, subs);
    }
}

// One context shared by the tests that generate keys, created on first use.
qel::SecurityContext &
ctx()
{
    static qel::SecurityContext c;
    return c;
}

} // namespace

// The RSA primary key and the ECDH, ECDSA and EdDSA subkeys lead key_lines through its rsa, ecdh
// and ecc cases.
TEST(DumpJsonAndText, OurKeysOfEveryAlgorithm)
{
    key_fixtures::KeySpec spec;
    spec.alg = PGP_PKA_RSA;
    spec.expiration = 86400 * 365;
    spec.subkeys = {{PGP_PKA_KYBER768_X25519, 2000, PGP_KF_ENCRYPT},
                    {PGP_PKA_ECDH, 2000, PGP_KF_ENCRYPT},
                    {PGP_PKA_ECDSA, 2000, PGP_KF_SIGN, true},
                    {PGP_PKA_EDDSA, 2000, PGP_KF_SIGN | PGP_KF_AUTH, true}};
    pgp_transferable_key_t key = key_fixtures::make_tkey(ctx(), spec);
    check_same_values(qel_test::write_tkey(key));
    check_same_values(qel_test::write_tkey(pgp_transferable_key_t(key, true)));
}

TEST(DumpJsonAndText, ProtectedAndStubKeys)
{
    auto          kp = key_fixtures::make_key(ctx(), false, 1000, PGP_PKA_EDDSA);
    pgp_key_pkt_t locked = kp.protected_sec(ctx(), "password");
    pgp_key_pkt_t clear = kp.sec(ctx());
    pgp_key_pkt_t stub = key_fixtures::stub_of(clear);
    // Built by hand on the public part of `clear`: usage 254, cipher 9, specifier 101, hash 2,
    // "GNU", extension 2, then a length byte of 4 and four serial bytes. This reaches the card
    // serial line of s2k_lines.
    bytes         card = new_packet(5, cat({clear.pub_data, bytes{254, 9, 101, 2, 'G', 'N', 'U', 2, 4,
                                                           1, 2, 3, 4}}));
    check_same_values(cat({qel_test::write_packet(locked), qel_test::write_packet(stub), card}));

    bytes v5 = qel_test::read_file(std::string(QEL_TEST_DATA_DIR) +
                                   "/vectors/rfc4880bis-10/v5-sample-sk.asc");
    check_same_values(v5);
}

TEST(DumpJsonAndText, SignatureOfEverySubpacketType)
{
    // Twenty bytes, used for both the revocation key (12) and the issuer fingerprint (33), so both
    // lines should end in "(20 bytes)".
    bytes fp = qel_test::unhex("00112233445566778899aabbccddeeff01234567");
    bytes name = to_bytes("note@example.org");
    // Lays out a notation as four flag bytes, two 16-bit lengths, name and value. A first flag
    // byte of 0x80 marks the value as readable text, which selects between the two forms in
    // subpacket_lines.
    auto  notation = [&](uint8_t flag, const bytes &value) {
        return subpacket(20, cat({bytes{flag, 0, 0, 0}, be16(name.size()), be16(value.size()),
                                  name, value}));
    };
    // Some values are picked for their special forms: a critical type 9 with 0 for "never", a
    // 40-byte notation that gets cut, and key flags of 0 for "none".
    bytes hashed = cat({subpacket(2, be32(1700000000)), subpacket(3, be32(86400 * 3)),
                        subpacket(4, {1}), subpacket(5, {2, 60}), subpacket(6, to_bytes("x.*y")),
                        subpacket(7, {0}), subpacket(9, be32(0), true), subpacket(11, {9, 8, 7}),
                        subpacket(12, cat({bytes{0x80, 22}, fp})), notation(0x80, to_bytes("yes")),
                        notation(0, bytes(40, 0xa5)), subpacket(21, {10, 8}),
                        subpacket(22, {2, 1}), subpacket(23, {0x80}),
                        subpacket(24, to_bytes("hkps://k.example.org")), subpacket(25, {1}),
                        subpacket(26, to_bytes("https://example.org/p")), subpacket(27, {0}),
                        subpacket(28, to_bytes("Bob <bob@example.org>")),
                        subpacket(29, cat({bytes{3}, to_bytes("retired")})), subpacket(30, {0x07}),
                        subpacket(31, {22, 8, 1, 2}), subpacket(33, cat({bytes{4}, fp})),
                        subpacket(34, {2})});
    bytes inner = v4_sig_body(0x19, 22, 10, subpacket(2, be32(1600000000)), {}, eddsa_values());
    // Type 32 sits between two others to test the nesting order: the expected types here are 16,
    // 32, then 2 from the inner signature, then 27.
    bytes unhashed = cat({subpacket(16, qel_test::unhex("0807060504030201")),
                          subpacket(32, inner), subpacket(27, {0x2d})});
    bytes v4 = new_packet(2, v4_sig_body(0x18, 22, 8, hashed, unhashed, eddsa_values()));
    // A version 3 signature, for the branch with a fixed time and signer. Its left bits are
    // 0x1234, and its one integer, 0x0506, is 11 bits long.
    bytes v3 = new_packet(2, cat({bytes{3, 5, 0x00}, be32(1234567890),
                                  qel_test::unhex("1112131415161718"), bytes{1, 2, 0x12, 0x34},
                                  mpi_bytes({0x05, 0x06})}));
    check_same_values(cat({v4, v3}));
}

TEST(DumpJsonAndText, SessionKeyAndOnePassPackets)
{
    bytes keyid = qel_test::unhex("0102030405060708");
    bytes salt = qel_test::unhex("0011223344556677");
    // A 0x40 prefix byte and 32 bytes of point. As an integer it has 7 + 256 = 263 bits.
    bytes point = cat({bytes{0x40}, bytes(32, 0x11)});
    // The symmetric packets vary the S2K: iterated, salted and simple, with and without an
    // encrypted key, and one with AEAD. The count byte 0x60 stands for 16 << 12 = 65536
    // iterations.
    bytes data = cat({
      new_packet(1, cat({bytes{3}, keyid, bytes{1}, mpi_bytes({0x01, 0xff, 0x03})})),
      new_packet(1, cat({bytes{3}, keyid, bytes{16}, mpi_bytes({0x05}), mpi_bytes({0x80, 0})})),
      new_packet(1, cat({bytes{3}, keyid, bytes{18}, mpi_bytes(point), bytes{40}, bytes(40, 0x22)})),
      new_packet(3, cat({bytes{4, 9, 3, 8}, salt, bytes{0x60}})),
      new_packet(3, cat({bytes{4, 7, 1, 2}, salt, bytes{0xaa, 0xbb}})),
      new_packet(3, {4, 9, 0, 10}),
      new_packet(3, cat({bytes{5, 9, 2, 3, 8}, salt, bytes{0x60}, bytes(15, 0xee), bytes(32, 0x55)})),
      new_packet(4, cat({bytes{3, 0x01, 8, 22}, qel_test::unhex("a1a2a3a4a5a6a7a8"), bytes{1}})),
      new_packet(13, to_bytes("Carol <carol@example.org>")),
    });
    check_same_values(data);
}
