// The cleartext signature writer stacked by hand over a memory sink: the header names the hash
// algorithms, the text goes out dash-escaped and otherwise unchanged, and the signatures cover
// its canonical form, whatever the pieces the text arrives in: long lines cut at the 4096-byte
// buffer with blanks or CR at the cut, lines that end exactly at the end of the buffer, and
// lines that look like the signature block's own armor line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/key.h"
#include "packets/stream-write-signed.h"
#include "packets/stream_write_signed_util.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace signed_test;
using qel_test::to_bytes;
using qel_test::to_string;

namespace {

// Signs texts with the cleartext writer, splits the resulting message into header, text and
// signature block, and checks the parts separately. The suite creates one security context and
// three key records up front, and the tests build their own Key objects from them by index. Two
// tests use sign(), which runs one SHA256 signer through init, feed and finish before taking the
// output; the other two fill the context themselves, for several signers and for a locked key.
// Signers are stored in the context by address, so keys must stay alive and in place until the
// layer has finished.
class CleartextTest : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        tkeys_ = new std::vector<pgp_transferable_key_t>();
        // This order fixes the indexes that key() takes: 0 is EdDSA, 1 is ECDSA and 2 is RSA.
        for (auto alg : {PGP_PKA_EDDSA, PGP_PKA_ECDSA, PGP_PKA_RSA}) {
            key_fixtures::KeySpec spec;
            spec.alg = alg;
            tkeys_->push_back(key_fixtures::make_tkey(*ctx_, spec));
        }
    }
    static void TearDownTestSuite()
    {
        delete tkeys_;
        delete ctx_;
    }
    static qel::Key key(size_t idx) { return qel::Key((*tkeys_)[idx]); }

    // The message that the writer makes of `text` fed in pieces of `piece` bytes (0: at once),
    // each reaching the writer as it is when `through` is set.
    static std::string sign(const bytes &text, size_t piece = 0, bool through = false)
    {
        qel::Key  signer = key(0);
        qel_ctx_t ctx;
        ctx.ctx = ctx_;
        ctx.clearsign = true;
        ctx.signers.push_back({&signer, PGP_HASH_SHA256, 0, 0});
        SignedLayer sl;
        // ASSERT macros need a function returning void, so a failure here is recorded and the
        // caller still receives whatever was written.
        EXPECT_EQ(sl.init(ctx), QEL_SUCCESS);
        sl.feed(text, true, piece, through);
        EXPECT_EQ(sl.finish(), QEL_SUCCESS);
        return to_string(sl.output());
    }

    static qel::SecurityContext *              ctx_;
    static std::vector<pgp_transferable_key_t> *tkeys_;
};

// Null until SetUpTestSuite has run, so key() and sign() work only inside the suite's tests.
qel::SecurityContext *               CleartextTest::ctx_ = nullptr;
std::vector<pgp_transferable_key_t> *CleartextTest::tkeys_ = nullptr;

std::string
rep(char ch, size_t count)
{
    return std::string(count, ch);
}

// It starts with a dash, so as a text line it has to go out as "- -----BEGIN...", or a reader
// would take it for the start of the signatures.
const std::string ARMOR_LINE = "-----BEGIN PGP SIGNATURE-----";

} // namespace

TEST_F(CleartextTest, ShortTextsAreEscapedAndHashedCanonically)
{
    struct Case {
        std::string text;
        // A leading dash or "From" gets "- " in front. " From not" and "Fro" stay as they are,
        // while "From" alone on a line is escaped even without a following space.
        std::string written; // the text part of the message
        // The signed form has no escapes, drops blanks at line ends and ends lines with CRLF, so
        // "a\t \r\nb\n" becomes "a\r\nb\r\n". A last line without a line end loses its blanks but
        // gains no CRLF, and a CR inside a line stays.
        std::string hashed;
    };
    const std::vector<Case> cases = {
      {"abc", "abc", "abc"},
      {"abc \r\n", "abc \r\n", "abc\r\n"},
      {"", "", ""},
      {"\n", "\n", "\r\n"},
      {"a\t \r\nb\n", "a\t \r\nb\n", "a\r\nb\r\n"},
      {"-dash\nFrom me\n From not\nFro\nFrom\n", "- -dash\n- From me\n From not\nFro\n- From\n",
       "-dash\r\nFrom me\r\n From not\r\nFro\r\nFrom\r\n"},
      {ARMOR_LINE + "\n" + ARMOR_LINE, "- " + ARMOR_LINE + "\n- " + ARMOR_LINE,
       ARMOR_LINE + "\r\n" + ARMOR_LINE},
      {"mid\rline \t", "mid\rline \t", "mid\rline"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Pieces of 1 and 2 bytes split CRLF pairs, runs of blanks and the word "From" between
        // writes, so the writer has to remember what came before.
        for (size_t piece : {0, 1, 2}) {
            Cleartext msg = split_cleartext(sign(to_bytes(c.text), piece, true));
            EXPECT_EQ(msg.header, "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA256\r\n\r\n");
            EXPECT_EQ(msg.text, c.written);
            auto sigs = block_sigs(msg.block);
            ASSERT_EQ(sigs.size(), 1u);
            EXPECT_EQ(sigs[0].type, PGP_SIG_TEXT);
            EXPECT_TRUE(sig_errors(sigs[0], key(0), to_bytes(c.hashed), *ctx_).empty());
        }
    }
}

TEST_F(CleartextTest, LongLinesAreCanonicalisedAsShortOnesWhereverTheyAreCut)
{
    // Lengths are chosen around the 4096-byte buffer. With 4090 letters and 10 blanks, six blanks
    // fall before the cut and four after it. Whether they are signed depends on what follows: a
    // line end drops all ten, a "b" makes them part of the text, so they cannot be decided at the
    // cut. 4095 letters and an LF fill the buffer exactly, and the next line must still count as a
    // line start and be escaped. Conversely, text after a cut within a line must not be escaped.
    const std::vector<std::pair<const char *, std::string>> cases = {
      {"10000-byte line", rep('x', 9990) + "   \t \t    \n" + "next\n"},
      {"line ending on the buffer's last byte, then the armor line",
       rep('a', 4095) + "\n" + ARMOR_LINE + "\nend"},
      {"the same at the start of a piece", "-" + rep('a', 4094) + "\n-" + rep('b', 4094) + "\n"},
      {"blanks across the cut", rep('a', 4090) + rep(' ', 10) + "\n-x\n"},
      {"tabs and CR across the cut", rep('a', 4093) + " \t\t\r\r\n" + "From here\n"},
      {"CR at the cut", rep('a', 4095) + "\r\n" + "From here\n"},
      {"blanks across the cut, then text", rep('a', 4090) + rep(' ', 10) + "b\n"},
      {"blanks across two cuts", rep('a', 4000) + rep(' ', 5000) + "\t\n" + ARMOR_LINE + "\n"},
      {"blanks across two cuts, then text", rep('a', 4000) + rep(' ', 5000) + "z \n"},
      {"a line of blanks", rep(' ', 9000) + "\n-end"},
      {"4096 bytes without a line end", rep('a', 4096)},
      {"4096 bytes and a line end", rep('a', 4096) + "\n-"},
      {"a long line without a line end, blanks at the end", rep('q', 5000) + rep(' ', 4000)},
      {"many cuts", rep('c', 8192) + "  \r\n" + rep('d', 4096) + "\n" + rep('e', 12289) + "\n"},
      {"blanks at every cut",
       rep('m', 4094) + "  " + rep('n', 4094) + "\t\t" + rep('o', 4094) + " \r" + "\n-\n"},
    };
    // Piece size and the through flag. 4095, 4096 and 4097 lie just around the buffer size, 8192
    // is two buffers in one piece, and the first two entries feed the whole text at once with the
    // flag off and on.
    const std::vector<std::pair<size_t, bool>> feeds = {
      {0, false}, {0, true}, {1, true}, {3, true}, {4095, true},
      {4096, true}, {4097, true}, {5000, true}, {8192, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        bytes text = to_bytes(c.second);
        for (const auto &feed : feeds) {
            SCOPED_TRACE(feed.first);
            Cleartext msg = split_cleartext(sign(text, feed.first, feed.second));
            // The expected forms are computed from the whole text without regard to the pieces, so
            // every feed must give the same message text and the same signed bytes.
            EXPECT_EQ(msg.text, to_string(escaped_text(text)));
            auto sigs = block_sigs(msg.block);
            ASSERT_EQ(sigs.size(), 1u);
            EXPECT_TRUE(sig_errors(sigs[0], key(0), canonical_text(text), *ctx_).empty());
        }
    }
}

TEST_F(CleartextTest, TheHeaderNamesEachHashOnceAndEverySignerSigns)
{
    struct Case {
        std::vector<pgp_hash_alg_t> halgs;
        // The order is not that of the signers: SHA512 comes first in the second case but is named
        // last. Nor is it by digest size, as SHA384 precedes SHA224; it matches the OpenPGP ids 8,
        // 9, 10 and 11 for SHA256, SHA384, SHA512 and SHA224.
        std::string                 header;
    };
    const std::vector<Case> cases = {
      {{PGP_HASH_SHA256, PGP_HASH_SHA256, PGP_HASH_SHA512}, "SHA256,SHA512"},
      {{PGP_HASH_SHA512, PGP_HASH_SHA256, PGP_HASH_SHA256}, "SHA256,SHA512"},
      {{PGP_HASH_SHA384, PGP_HASH_SHA384, PGP_HASH_SHA224}, "SHA384,SHA224"},
    };
    const bytes text = to_bytes("Three signers\n-sign this \n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        std::vector<qel::Key> keys;
        // The signers keep pointers to elements of this vector. Without room for all three, a
        // later push_back could move the keys and leave the earlier pointers dangling.
        keys.reserve(3);
        qel_ctx_t ctx;
        ctx.ctx = ctx_;
        ctx.clearsign = true;
        for (size_t i = 0; i < c.halgs.size(); i++) {
            keys.push_back(key(i));
            ctx.signers.push_back({&keys.back(), c.halgs[i], 0, 0});
        }
        SignedLayer sl;
        ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
        sl.feed(text);
        ASSERT_EQ(sl.finish(), QEL_SUCCESS);
        Cleartext msg = split_cleartext(to_string(sl.output()));
        EXPECT_EQ(msg.header,
                  "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: " + c.header + "\r\n\r\n");
        auto sigs = block_sigs(msg.block);
        ASSERT_EQ(sigs.size(), keys.size());
        // Compared index by index, so the signatures must come out in signer order, each with its
        // own hash although the header merges duplicates.
        for (size_t i = 0; i < sigs.size(); i++) {
            EXPECT_EQ(sigs[i].type, PGP_SIG_TEXT);
            EXPECT_EQ(sigs[i].halg, c.halgs[i]);
            EXPECT_EQ(sigs[i].keyfp(), keys[i].fp());
            EXPECT_TRUE(sig_errors(sigs[i], keys[i], canonical_text(text), *ctx_).empty());
        }
    }
}

TEST_F(CleartextTest, ARefusedPasswordLeavesTheBlockWithoutItsTrailer)
{
    qel::Key                    first = key(0);
    qel::Key                    second = key(1);
    qel_key_protection_params_t params{};
    params.iterations = 1024;
    // The secret key is encrypted first and then locked, so signing with it has to ask the
    // provider for the password.
    ASSERT_TRUE(second.protect(second.pkt(), params, "secret", *ctx_));
    ASSERT_TRUE(second.lock());
    PasswordAnswer          answer{""};
    pgp_password_provider_t prov = answer.provider();
    qel_ctx_t               ctx;
    ctx.ctx = ctx_;
    ctx.clearsign = true;
    ctx.pass_provider = &prov;
    // The signer that needs no password comes first, so the refusal strikes when the block already
    // has work behind it.
    ctx.signers.push_back({&first, PGP_HASH_SHA256, 0, 0});
    ctx.signers.push_back({&second, PGP_HASH_SHA256, 0, 0});
    SignedLayer sl;
    ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
    sl.feed(to_bytes("text\n"));
    // Capturing starts after the text was fed, so the log holds just what finishing reports.
    qel_test::LogCapture cap;
    // The refusal keeps its own code.
    EXPECT_EQ(sl.finish(), QEL_ERROR_BAD_PASSWORD);
    std::string log = cap.text();
    EXPECT_TRUE(qel_test::contains(log, "Failed to write armored signature")) << log;
    // One refusal ends the attempt: the provider is not asked again, and the key stays locked.
    EXPECT_EQ(answer.asked, 1);
    EXPECT_TRUE(second.is_locked());
    std::string out = to_string(sl.output());
    // The block's opening line is already out when signing fails. The missing END line is what
    // lets a reader tell this output from a complete message.
    EXPECT_NE(out.find("\r\n" + ARMOR_LINE), std::string::npos);
    EXPECT_EQ(out.find("-----END PGP SIGNATURE-----"), std::string::npos);
}
