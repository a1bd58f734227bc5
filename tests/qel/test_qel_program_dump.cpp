// The message program's packet listing in text and JSON: a small message of known bytes shown
// exactly, and gpg's signed message and exported key, whose ids and grips gpg also tells.
#include "qel_program_cases.h"

#include <nlohmann/json.hpp>

using namespace qel_program_test;

namespace {

// A marker, literal data "hello\n" named a.txt of 2023-11-14 22:13:20 UTC, and the user ID
// "Alice".
const std::string KNOWN = std::string("\xca\x03PGP", 5) +
                          std::string("\xcb\x11" "b\x05" "a.txt" "\x65\x53\xf1\x00" "hello\n", 19) +
                          std::string("\xcd\x05" "Alice", 7);

// Each offset follows from the packet before it. The marker takes 2 header bytes and 3 of content,
// so the literal packet starts at 5; that one takes 2 and 17, so the user ID starts at 24. The 17
// are 1 for the format, 1 for the name's length, 5 for a.txt, 4 for the time and 6 for the data. A
// change to KNOWN shifts these numbers and those in KNOWN_JSON.
const std::string KNOWN_TEXT = ":off 0: packet header 0xca03 (tag 10, len 3)\n"
                               "Marker packet\n"
                               "    contents: PGP\n"
                               ":off 5: packet header 0xcb11 (tag 11, len 17)\n"
                               "Literal data packet\n"
                               "    data format: 'b'\n"
                               "    filename: a.txt (len 5)\n"
                               "    timestamp: 1700000000 (Tue Nov 14 22:13:20 2023)\n"
                               "    data bytes: 6\n"
                               ":off 24: packet header 0xcd05 (tag 13, len 5)\n"
                               "UserID packet\n"
                               "    id: Alice\n";

// The same three packets as above, with offsets and lengths to match. The line breaks and
// indentation here are free, since the text is parsed before it is compared, but the order of the
// members is part of the expectation.
const char *KNOWN_JSON = R"([
  {"header": {"offset": 0, "tag": 10, "tag.str": "Marker", "raw": "ca03", "length": 3,
              "partial": false, "indeterminate": false},
   "contents": "PGP"},
  {"header": {"offset": 5, "tag": 11, "tag.str": "Literal Data", "raw": "cb11", "length": 17,
              "partial": false, "indeterminate": false},
   "format": "b", "filename": "a.txt", "timestamp": 1700000000, "datalen": 6},
  {"header": {"offset": 24, "tag": 13, "tag.str": "User ID", "raw": "cd05", "length": 5,
              "partial": false, "indeterminate": false},
   "userid": "Alice"}
])";

// The JSON listing on standard output, member order kept.
void
expect_json(const RunResult &r, const nlohmann::ordered_json &want)
{
    std::string text = r.text();
    // back() on an empty string is undefined, so the check has to stop here. ASSERT returns only
    // from this function; the calling test goes on.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The last argument turns exceptions off, so malformed text yields a discarded value, which
    // the next line reports together with the text itself. The trailing newline counts as white
    // space and doesn't disturb the parser.
    auto got = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << text;
    // ordered_json keeps its members as a sequence, so two objects with equal members in a
    // different order are unequal. Plain json would sort them and hide the difference.
    EXPECT_EQ(got, want) << got.dump(2);
}

} // namespace

// Output for the known bytes is compared whole. For gpg's message and key only selected parts are
// checked, and the expected ids, fingerprints and grips come from gpg or the fixture's keys
// instead of being written out here.
TEST_F(QelProgram, ListPackets)
{
    auto known = [](const std::string &dir) { write_text(dir + "/known.pgp", KNOWN); };
    // gpg's uncompressed signed message of DATA by Alice, named doc.txt.
    auto gpg_signed = gpg_made("msg.pgp", {"-s", "-z", "0", "--digest-algo", "SHA256", "-u",
                                           alice().fpr},
                               DATA, "doc.txt");
    // The row has room for 16 bytes at three characters each. Three bytes are used, so 13 * 3 = 39
    // spaces fill up the hex part and 13 more the text part. The contents start at offset 2, right
    // after the two header bytes.
    const std::string marker_raw = ":off 0: packet header 0xca03 (tag 10, len 3)\n"
                                   ":off 2: packet contents (3 bytes)\n"
                                   "    00000 | 50 47 50 " + std::string(13 * 3, ' ') +
                                   " | PGP" + std::string(13, ' ') + "\n"
                                   "\n"
                                   "Marker packet\n"
                                   "    contents: PGP\n";
    // Armor adds only the line ":armored input" at the top. The offsets stay as in KNOWN_TEXT
    // because they count decoded bytes, not characters of the armored file. Empty input is no
    // error but gets a line of its own.
    run_cases({
        {.name = "text",
         .args = {"--list-packets", "known.pgp"},
         .out = KNOWN_TEXT,
         .err = "",
         .before = known},
        {.name = "text from standard input, armored",
         .args = {"--list-packets"},
         .input_file = "known.asc",
         .out = ":armored input\n" + KNOWN_TEXT,
         .err = "",
         .before =
             [](const std::string &dir) {
                 // gpg needs a file to work on, so the binary form is written first. --enarmor
                 // wraps arbitrary bytes without interpreting them, which suits these packets, as
                 // they don't form a proper message.
                 write_text(dir + "/known.pgp", KNOWN);
                 RunResult r = gpg({"--enarmor", "--output", dir + "/known.asc",
                                    dir + "/known.pgp"});
                 EXPECT_EQ(r.status, 0) << r.err;
             }},
        {.name = "raw packet bytes",
         .args = {"--list-packets", "--raw"},
         .input = std::string("\xca\x03PGP", 5),
         .out = marker_raw,
         .err = ""},
        {.name = "empty input",
         .args = {"--list-packets"},
         .input = "",
         .out = ":empty input\n",
         .err = ""},
        {.name = "JSON",
         .args = {"--list-packets", "--json", "known.pgp"},
         .out = std::nullopt,
         .err = "",
         .before = known,
         .after =
             [](const std::string &, const RunResult &r) {
                 expect_json(r, nlohmann::ordered_json::parse(KNOWN_JSON));
             }},
        {.name = "gpg's signed message, text",
         .args = {"--list-packets", "msg.pgp"},
         .out = std::nullopt,
         .err = "",
         .before = gpg_signed,
         .after =
             [](const std::string &, const RunResult &r) {
                 // Searched for as one piece, so the lines have to follow each other in this order
                 // with nothing between them. The key id is put in lower case because the listing
                 // prints it that way.
                 std::string one_pass = "One-pass signature packet\n"
                                        "    version: 3\n"
                                        "    signature type: 0 (Signature of a binary document)\n"
                                        "    hash algorithm: 8 (SHA256)\n"
                                        "    public key algorithm: 22 (EdDSA)\n"
                                        "    signing key id: 0x" +
                                        lower(alice().keyid()) + "\n    nested: 1\n";
                 EXPECT_TRUE(has(r.text(), one_pass)) << r.text();
                 EXPECT_TRUE(has(r.text(), "    filename: doc.txt (len 7)\n")) << r.text();
                 EXPECT_TRUE(has(r.text(), "    data bytes: " +
                                               std::to_string(DATA.size()) + "\n"))
                     << r.text();
             }},
        {.name = "gpg's signed message, JSON",
         .args = {"--list-packets", "--json", "msg.pgp"},
         .out = std::nullopt,
         .err = "",
         .before = gpg_signed,
         .after =
             [](const std::string &, const RunResult &r) {
                 // Member order plays no part here, so plain json will do. If the parse fails, the
                 // discarded value isn't an array, and the next line catches that too.
                 auto pkts = nlohmann::json::parse(r.text(), nullptr, false);
                 ASSERT_TRUE(pkts.is_array()) << r.text();
                 // A signed message is a one-pass signature, the literal data and the signature,
                 // tags 4, 11 and 2. The count holds only because gpg was run with -z 0;
                 // compression would put a packet around them.
                 ASSERT_EQ(pkts.size(), 3u) << r.text();
                 EXPECT_EQ(pkts[0]["header"]["tag"], 4);
                 EXPECT_EQ(pkts[0]["hash algorithm"], 8);
                 EXPECT_EQ(pkts[0]["signer"], lower(alice().keyid()));
                 EXPECT_EQ(pkts[1]["header"]["tag"], 11);
                 EXPECT_EQ(pkts[1]["filename"], "doc.txt");
                 EXPECT_EQ(pkts[1]["datalen"], DATA.size());
                 EXPECT_EQ(pkts[2]["header"]["tag"], 2);
                 EXPECT_EQ(pkts[2]["algorithm.str"], "EdDSA");
                 // The subpackets are searched by type, so their order doesn't matter. Each flag
                 // stays false if its subpacket is missing and also if the value is wrong: type 2
                 // carries the signing time, type 33 the issuer's fingerprint.
                 bool created = false, issuer = false;
                 for (const auto &sp : pkts[2]["subpackets"]) {
                     if (sp["type"] == 2) {
                         created = sp["creation time"] == GPG_SIGN_TIME;
                     }
                     if (sp["type"] == 33) {
                         issuer = sp["fingerprint"] == lower(alice().fpr);
                     }
                 }
                 EXPECT_TRUE(created) << pkts[2].dump(2);
                 EXPECT_TRUE(issuer) << pkts[2].dump(2);
             }},
        {.name = "gpg's key with grips",
         .args = {"--list-packets", "--grips", "key.pgp"},
         .out = std::nullopt,
         .err = "",
         .before =
             [](const std::string &dir) {
                 RunResult r = gpg({"--output", dir + "/key.pgp", "--export", alice().fpr});
                 EXPECT_EQ(r.status, 0) << r.err;
             },
         .after =
             [](const std::string &, const RunResult &r) {
                 // gpg computes the grips independently, which makes its colon listing the
                 // reference for the program's values.
                 RunResult g = gpg({"--with-colons", "--with-keygrip", "--list-keys",
                                    alice().fpr});
                 std::vector<std::string> grips;
                 for (const auto &line : split(g.text(), '\n')) {
                     if (line.rfind("grp:", 0) == 0) {
                         // The grip is the tenth field of a grp record, index 9 after splitting:
                         // in "grp:::::::::AB12:" eight empty fields stand between the record's
                         // name and the value. at() throws on a shorter line instead of reading
                         // past the end.
                         grips.push_back(lower(split(line, ':').at(9)));
                     }
                 }
                 // The primary key's record comes before the subkey's, so grips[0] and grips[1]
                 // belong to them in that order. The count has to be right before either is used.
                 ASSERT_EQ(grips.size(), 2u) << g.text();
                 const std::string &out = r.text();
                 // The first 24 characters are the date and time as in "Tue Nov 14 22:13:20 2023";
                 // cutting there drops the newline that ctime text ends with, so the closing
                 // bracket follows directly.
                 EXPECT_TRUE(has(out, "Public key packet\n    version: 4\n    creation time: " +
                                          std::to_string(KEY_TIME) + " (" +
                                          ctime_utc(KEY_TIME).substr(0, 24) + ")\n"))
                     << out;
                 // Key id, fingerprint and grip are matched as adjacent lines. Separate searches
                 // would also pass if the two grips were swapped between the primary key and the
                 // subkey.
                 EXPECT_TRUE(has(out, "    keyid: 0x" + lower(alice().keyid()) +
                                          "\n    fingerprint: 0x" + lower(alice().fpr) +
                                          "\n    grip: 0x" + grips[0] + "\n"))
                     << out;
                 EXPECT_TRUE(has(out, "    keyid: 0x" + lower(alice().sub_keyid()) +
                                          "\n    fingerprint: 0x" + lower(alice().sub_fpr) +
                                          "\n    grip: 0x" + grips[1] + "\n"))
                     << out;
             }},
    });
}
