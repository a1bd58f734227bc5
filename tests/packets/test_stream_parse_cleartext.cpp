// The cleartext-signed reader: the header and its hash list, the text as delivered (dash-escapes
// undone, trailing blanks dropped) and as hashed (lines joined by CR LF), lines longer than the
// reader's window, the end of the text and the armored signature block; the writer's texts read
// back and checked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packets/stream-armor.h"
#include "packets/stream_parse_signed_util.h"

using namespace signed_read_test;
using qel_test::contains;
using qel_test::to_bytes;
using qel_test::to_string;

namespace {

// Tests the cleartext-signed reader at two depths. The first three tests build messages by hand
// with cleartext() and open them through HandLayer: opening parses the header, and read_all() then
// delivers the text and feeds the hashes, stopping before the armored block. The CleartextRead
// tests go through sign() and read() instead, so writer, text, signature block and verification
// are exercised together. Their keys are made once for the suite and shared by its tests. In both
// groups the cases are tables, and the opening or signing result is asserted before anything that
// depends on it.
const std::string BEGIN = "-----BEGIN PGP SIGNED MESSAGE-----\r\n";
const std::string SIGBLOCK = "-----BEGIN PGP SIGNATURE-----\r\n\r\nwsBc\r\n-----END PGP SIGNATURE-----\r\n";

// A cleartext-signed input with the header lines `headers` and the text `body` as it stands in
// the message (escaped); the signature block is a stand-in, never read here.
bytes
cleartext(const std::string &body, const std::string &headers = "Hash: SHA256\r\n")
{
    // The "\r\n" after the headers is the blank line that ends the header, so it is there even
    // when `headers` is empty. `body` must be empty or end with a line end, otherwise the armor
    // line of SIGBLOCK would not start a line and could not end the text.
    return to_bytes(BEGIN + headers + "\r\n" + body + SIGBLOCK);
}

// Gives `len` copies of `ch` without a line end; callers add their own, which lets them place
// blanks or a carriage return at an exact offset.
std::string
line(size_t len, char ch)
{
    return std::string(len, ch);
}

// An empty provider is enough for the HandLayer tests, because they stop before the signature is
// looked at and no key is needed.
qel::KeyProvider no_keys;

} // namespace

TEST(CleartextReader, TextDeliveredAndHashed)
{
    struct Case {
        const char *name;
        std::string body;      // between the header and the signature block
        std::string delivered; // what the caller gets
        // The line end before the signature block is not covered: "a\nb\n" hashes as "a\r\nb". An
        // empty last line still counts, so "\n\na\n\n" is the four lines "", "", "a", "" and
        // hashes as "\r\n\r\na\r\n".
        std::string hashed;    // what the signatures cover
        std::string log;       // a diagnostic expected, "" for none
    };
    // With 4090 letters in front, a run of 20 blanks takes offsets 4090 to 4109 and so straddles
    // offset 4096. The "b" behind it makes those blanks text, while the 4100 blanks after the "b"
    // run up to the line end and must vanish from both the delivered and the hashed form.
    const std::string a4090 = line(4090, 'a');
    const std::vector<Case> cases = {
      {"lines", "a\nb\n", "a\nb\n", "a\r\nb", ""},
      {"CR LF lines", "a\r\nb\r\n", "a\r\nb\r\n", "a\r\nb", ""},
      {"trailing blanks", "a  \t\nb \r\n", "a\nb\r\n", "a\r\nb", ""},
      {"empty lines", "\n\na\n\n", "\n\na\n\n", "\r\n\r\na\r\n", ""},
      {"empty text", "", "", "", ""},
      {"dash-escaped armor line", "- -----BEGIN PGP SIGNATURE-----\nx\n",
       "-----BEGIN PGP SIGNATURE-----\nx\n", "-----BEGIN PGP SIGNATURE-----\r\nx", ""},
      {"dash-escaped empty line", "- \nx\n", "\nx\n", "\r\nx", ""},
      {"five dashes", "-----\nx\n", "-----\nx\n", "-----\r\nx", "dash at the line begin"},
      {"line of 10000 bytes", "q\n" + line(10000, 'z') + "\n", "q\n" + line(10000, 'z') + "\n",
       "q\r\n" + line(10000, 'z'), ""},
      // Lines longer than the window: blanks and carriage returns that fall on a window's edge
      // are text unless the line ends after them.
      {"blanks inside a long line at the window edge",
       a4090 + line(20, ' ') + "b" + line(4100, ' ') + "\n",
       a4090 + line(20, ' ') + "b\n", a4090 + line(20, ' ') + "b", ""},
      {"trailing blanks over the window edge", line(4094, 'a') + "  \r\n",
       line(4094, 'a') + "\r\n", line(4094, 'a'), ""},
      {"a window of blanks inside a line", "a" + line(9000, '\t') + "b\n",
       "a" + line(9000, '\t') + "b\n", "a" + line(9000, '\t') + "b", ""},
      {"a window of blanks at a line's end", "a" + line(9000, ' ') + "\nb\n", "a\nb\n",
       "a\r\nb", ""},
      {"carriage return at the window edge", line(4095, 'a') + "\rbb\n",
       line(4095, 'a') + "\rbb\n", line(4095, 'a') + "\rbb", ""},
      {"CR LF at the window edge", line(4095, 'a') + "\r\nb\n", line(4095, 'a') + "\r\nb\n",
       line(4095, 'a') + "\r\nb", ""},
      {"long line ending the text", "x\n" + line(8192 + 7, 'y') + "   \n",
       "x\n" + line(8192 + 7, 'y') + "\n", "x\r\n" + line(8192 + 7, 'y'), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandLayer h(cleartext(c.body), &no_keys);
        ASSERT_EQ(h.init_ret, QEL_SUCCESS) << h.log;
        EXPECT_EQ(h.layer.type, PGP_STREAM_CLEARTEXT);
        bytes       out;
        // Captures just what is logged while the text is read; messages from opening the layer are
        // in h.log.
        std::string log = qel_test::logged([&] { out = h.read_all(); });
        EXPECT_EQ(to_string(out), c.delivered);
        // Relies on the default "Hash: SHA256" header of cleartext(), which is what makes the
        // reader keep a SHA256 context. The digest is compared after read_all(), once the whole
        // text has gone through it.
        EXPECT_EQ(HandLayer::digest(h.param().hashes, PGP_HASH_SHA256), sha256(to_bytes(c.hashed)));
        // An empty `log` means that nothing is checked, not that the reader must stay silent.
        if (!c.log.empty()) {
            EXPECT_TRUE(contains(log, c.log)) << log;
        }
        // The signature block stays for the finish.
        char next[15];
        // The buffer fits the 15 characters of "-----BEGIN PGP " with no terminator, hence the
        // explicit length when the string is built. Peeking shows that reading the text left the
        // armor line unconsumed in the input.
        EXPECT_TRUE(h.input.src().peek_eq(next, sizeof(next)));
        EXPECT_EQ(std::string(next, sizeof(next)), "-----BEGIN PGP ");
    }
}

TEST(CleartextReader, HashHeader)
{
    struct Case {
        const char *                name;
        std::string                 headers;
        std::vector<pgp_hash_alg_t> algs;
        std::string                 log;
    };
    // The algorithms are compared in header order. An unknown hash name or header is logged but
    // does not fail the opening. In the last case a line of just a space and a tab ends the
    // header, so the SHA512 line after it belongs to the text and adds no hash.
    const Case cases[] = {
      {"comma and space", "Hash: SHA256, sha512\r\n", {PGP_HASH_SHA256, PGP_HASH_SHA512}, ""},
      {"empty pieces", "Hash: SHA256,,  SHA512\r\n", {PGP_HASH_SHA256, PGP_HASH_SHA512}, ""},
      {"two lines, LF only", "Hash: SHA1\nHash: SHA384\n", {PGP_HASH_SHA1, PGP_HASH_SHA384}, ""},
      {"unknown name", "Hash: FOO\r\n", {}, "unknown halg: FOO"},
      {"other header", "Comment: hello\r\n", {}, "unknown header 'Comment: hello'"},
      {"none", "", {}, ""},
      {"blank line ends the header", "Hash: SHA256\r\n \t\r\nHash: SHA512\r\n", {PGP_HASH_SHA256}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandLayer h(cleartext("text\n", c.headers), &no_keys);
        ASSERT_EQ(h.init_ret, QEL_SUCCESS) << h.log;
        EXPECT_EQ(h.param().hashes.hash_algs(), c.algs);
        if (!c.log.empty()) {
            EXPECT_EQ(qel_test::contains(h.log, c.log), true) << h.log;
            // Equal first and last positions mean a single occurrence. Both would also be equal if
            // the message were absent, which the check before this one rules out.
            EXPECT_EQ(h.log.find(c.log), h.log.rfind(c.log)) << "logged more than once";
        }
    }
}

TEST(CleartextReader, BrokenHeader)
{
    struct Case {
        const char * name;
        std::string  input;
        qel_result_t ret;
        std::string  log;
    };
    // All of these must fail on opening. BEGIN is 34 characters plus CR LF, so substr(0, 34)
    // removes exactly the line end and leaves " Hash: SHA256" on the armor line. The overlong
    // header line has 6 + 1100 characters.
    const Case cases[] = {
      {"text before the armor line", "Hello\r\n" + BEGIN + "Hash: SHA256\r\n\r\ntext\r\n" + SIGBLOCK,
       QEL_ERROR_BAD_FORMAT, "wrong header"},
      {"no line end after the armor line", BEGIN.substr(0, 34) + " Hash: SHA256\r\n\r\n" + SIGBLOCK,
       QEL_ERROR_BAD_FORMAT, "no eol after the cleartext header"},
      {"header line too long", BEGIN + "Hash: " + line(1100, 'S') + "\r\n\r\ntext\r\n" + SIGBLOCK,
       QEL_ERROR_BAD_FORMAT, "failed to peek line"},
      {"input ends in the header", BEGIN + "Hash: SHA256\r\n", QEL_ERROR_BAD_FORMAT,
       "failed to peek line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandLayer h(to_bytes(c.input), &no_keys);
        EXPECT_EQ(h.init_ret, c.ret) << h.log;
        EXPECT_TRUE(contains(h.log, c.log)) << h.log;
    }
}

namespace {

class CleartextRead : public SignedReadSuite {
  protected:
    static void SetUpTestSuite() { make_keys({{"EdDSA", PGP_PKA_EDDSA}}); }
    static void TearDownTestSuite() { drop_keys(); }
    // A fatal failure here makes gtest skip the test body, so the loop over the keys cannot pass
    // with too few of them. Two are expected although one is listed above, so make_keys() has to
    // supply the other.
    void SetUp() override { ASSERT_EQ(keys_->size(), 2u); }
};

// `text` with every line's trailing blanks dropped, and the line end that the writer puts before
// the signature block (after a final line end too, which then ends an empty line).
std::string
delivered(const std::string &text)
{
    std::string out;
    size_t      pos = 0;
    while (pos < text.size()) {
        size_t      lf = text.find('\n', pos);
        std::string ln = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        // The carriage return is dropped along with the blanks, and the line end is put back from
        // the unstripped `ln` below. A carriage return inside a line, as in "d\rd", stays because
        // just the tail is cut.
        size_t      keep = ln.find_last_not_of(" \t\r");
        // npos stands for an empty or all-blank line, which contributes nothing but its line end.
        out += keep == std::string::npos ? "" : ln.substr(0, keep + 1);
        if (lf == std::string::npos) {
            break;
        }
        out += (ln.size() && ln.back() == '\r') ? "\r\n" : "\n";
        pos = lf + 1;
    }
    // Thus "one\ntwo\n" becomes "one\ntwo\n\r\n", an empty text becomes "\r\n", and "one
    // \r\nthree" becomes "one\r\nthree\r\n".
    return out + "\r\n";
}

} // namespace

TEST_F(CleartextRead, WritersTextsVerify)
{
    // The "dashes" text holds lines that look like armor or like an escape already; they must come
    // back unchanged, so the writer's escaping and the reader's undoing of it have to match.
    const std::vector<std::pair<const char *, std::string>> texts = {
      {"plain", "one\ntwo\n"},
      {"CR LF and trailing blanks", "one \r\ntwo\t\r\n\r\nthree"},
      {"dashes", "-----BEGIN PGP SIGNATURE-----\n- x\n-----\n--\nFrom here\n"},
      {"empty", ""},
      {"10000-byte line", "x\n" + line(10000, 'y') + "\nz\n"},
      {"blanks at window edges", line(4090, 'a') + line(20, ' ') + "b" + line(4100, ' ') + "\n" +
                                   line(4094, 'c') + "  \r\n" + line(4095, 'd') + "\rd\n"},
      {"long last line with trailing blanks", line(12000, 'e') + "      "},
    };
    for (const auto &k : *keys_) {
        for (const auto &t : texts) {
            SCOPED_TRACE(k.name + ", " + t.first);
            auto s = sign(to_bytes(t.second), {&k}, Form::Cleartext);
            ASSERT_EQ(s.ret, QEL_SUCCESS) << s.log;
            auto r = read(s.msg);
            EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
            // The text of a cleartext message is not wrapped in a literal packet, so there is no
            // literal header to report.
            EXPECT_FALSE(r.literal_hdr.has_value());
            EXPECT_EQ(to_string(r.out), delivered(t.second));
            ASSERT_EQ(r.sigs.size(), 1u);
            EXPECT_TRUE(r.sigs[0].valid) << r.log;
            EXPECT_EQ(r.sigs[0].type, PGP_SIG_TEXT);
        }
    }
}

TEST_F(CleartextRead, ChangedOrIncompleteMessages)
{
    const auto &k = key("EdDSA");
    auto        s = sign(to_bytes("first line\nsecond line\n"), {&k}, Form::Cleartext);
    ASSERT_EQ(s.ret, QEL_SUCCESS) << s.log;
    const std::string msg = to_string(s.msg);
    // Changes the first occurrence only. If `from` is missing, the message comes back unaltered,
    // but the EXPECT has already failed the test; an ASSERT cannot be used in a lambda that
    // returns a value.
    auto              replaced = [&](const std::string &from, const std::string &to) {
        std::string m = msg;
        size_t      at = m.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) {
            m.replace(at, from.size(), to);
        }
        return to_bytes(m);
    };
    struct Case {
        const char * name;
        bytes        input;
        qel_result_t ret;
        // Records reported (0: none, the finish failed first); the last one is the signature's,
        // with these error codes when given.
        size_t                                   reported;
        // nullopt leaves the errors unchecked, while an empty vector demands that there are none.
        std::optional<std::vector<qel_result_t>> errors;
        std::string                              log;
    };
    // Offset at which the text ends and the armored block begins. The opening armor line does not
    // match, as it continues with "SIGNED".
    const size_t blk = msg.find("-----BEGIN PGP SIGNATURE");
    // The text as written, followed by a signature block of other packets.
    auto with_block = [&](const bytes &packets) {
        qel::MemoryDest out;
        {
            // The inner scope destroys the armor writer before `out` is read, and finish() must
            // come first so that the end of the armor is written.
            qel::ArmoredDest armor(out.dst(), PGP_ARMORED_SIGNATURE);
            dst_write(&armor.dst(), packets.data(), packets.size());
            EXPECT_EQ(armor.finish(), QEL_SUCCESS);
        }
        return qel_test::cat(to_bytes(msg.substr(0, blk)), out.to_vector());
    };
    // The genuine signature packet without its armor, so that it can be armored again behind a
    // broken one.
    const bytes sigpkt = stream_write_test::dearmored(to_bytes(msg.substr(blk)));
    const bytes unparsable = qel_test::new_packet(2, {9, 9, 9});
    const std::vector<qel_result_t> none;
    // Hash contexts come from the names in the Hash header. With the header removed or naming
    // SHA512, the signature's SHA256 has no context, and the signature is reported with this error
    // instead of being checked.
    const std::vector<qel_result_t> no_hash = {QEL_ERROR_SIG_HASH_CONTEXT};
    // In the "not armored" case the replacement keeps its five dashes, so the text still ends
    // there and the failure comes from the block. The last case keeps 60 bytes of the block, past
    // its 29-character armor line, so the armor is recognised and then runs out.
    const Case   cases[] = {
      {"as written", s.msg, QEL_SUCCESS, 1, none, ""},
      {"unparsable signature in the block first", with_block(qel_test::cat(unparsable, sigpkt)),
       QEL_SUCCESS, 2, none, "failed to parse signature"},
      {"other packet in the block", with_block(qel_test::new_packet(11, qel_test::literal_body({}))),
       QEL_ERROR_BAD_FORMAT, 0, std::nullopt, "unexpected packet 11"},
      // Blanks added at a line's end are not part of the text.
      {"trailing blanks added", replaced("first line\n", "first line \t \n"), QEL_SUCCESS,
       1, none, ""},
      {"text changed", replaced("second", "Second"), QEL_ERROR_INVALID_SIGNATURE, 1,
       std::nullopt, ""},
      {"no Hash header", replaced("Hash: SHA256\r\n", ""), QEL_ERROR_INVALID_SIGNATURE, 1,
       no_hash, "failed to get hash context."},
      {"another hash named", replaced("Hash: SHA256", "Hash: SHA512"),
       QEL_ERROR_INVALID_SIGNATURE, 1, no_hash, ""},
      {"signature block not armored", replaced("-----BEGIN PGP SIGNATURE-----", "-----NOT ARMOR"),
       QEL_ERROR_BAD_PARAMETERS, 0, std::nullopt, "Non-armored data is not allowed here."},
      {"signature block cut", to_bytes(msg.substr(0, blk + 60)), QEL_ERROR_FILE_READ, 0,
       std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.input);
        EXPECT_EQ(r.ret, c.ret) << r.log;
        if (c.reported) {
            ASSERT_EQ(r.sigs.size(), c.reported) << r.log;
            // The overall result follows the genuine signature, which comes last: an unparsable
            // one before it adds a record but does not spoil the message.
            EXPECT_EQ(r.sigs.back().valid, c.ret == QEL_SUCCESS);
            if (c.errors) {
                EXPECT_EQ(r.sigs.back().errors, *c.errors);
            }
            if (c.reported > 1) {
                EXPECT_FALSE(r.sigs[0].has_sig);
                EXPECT_EQ(r.sigs[0].errors, std::vector<qel_result_t>{QEL_ERROR_SIG_PARSE_ERROR});
            }
        } else {
            // When the finish fails on the block itself, the signatures callback must not run at
            // all, not even with an empty list.
            EXPECT_EQ(r.signatures_calls, 0);
        }
        EXPECT_TRUE(contains(r.log, c.log)) << r.log;
    }
}
