// Signed messages of the peers read and checked: gpg's attached (compressed), text-mode,
// detached and cleartext signatures, one sq signed message; and cleartext texts with lines longer
// than the reader's window, which gpg and the writer must agree on in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packets/stream_parse_signed_util.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"

using namespace signed_read_test;
using qel_test::contains;
using qel_test::GnupgHome;
using qel_test::to_bytes;

namespace {

// gpg's key and its signatures are made at these (faked) times, before the tests' clock.
constexpr uint64_t KEY_TIME = NOW - 10 * 86400;
// Has to fall after KEY_TIME and before NOW: it is 860400 seconds after the key is made and one
// hour before the tests' clock, so neither key nor signature lies in the future when read.
constexpr uint64_t SIGN_TIME = NOW - 3600;

std::string
rep(char ch, size_t count)
{
    return std::string(count, ch);
}

// Shares one gpg key among the tests: gpg signs with it from its own home, and the copies in the
// key stores let read() and sign() use the same key.
class SignedReadGpg : public SignedReadSuite {
  protected:
    // make_keys() runs first because the stores and the key list are used right after it. A failed
    // import stops nothing here; it leaves the list one entry short, which SetUp() turns into a
    // failure of each test.
    static void SetUpTestSuite()
    {
        make_keys({});
        home_ = new GnupgHome();
        fpr_ = new std::string(qel_test::gen_ed25519(*home_, KEY_TIME, "Peer", "peer@example.org"));
        auto tkey = qel_test::read_tkey(qel_test::export_sec(*home_, *fpr_));
        SignKey k;
        k.name = "gpg";
        k.sec = key_fixtures::store_tkey(*secs_, tkey);
        k.pub = key_fixtures::store_tkey(*pubs_, tkey, true);
        if (k.sec && k.pub) {
            k.keyid = hex(k.pub->keyid());
            keys_->push_back(k);
        }
    }
    static void TearDownTestSuite()
    {
        delete fpr_;
        delete home_;
        fpr_ = nullptr;
        home_ = nullptr;
        drop_keys();
    }
    void SetUp() override
    {
        ASSERT_FALSE(fpr_->empty());
        // One entry left by make_keys({}) plus the gpg key added in SetUpTestSuite().
        ASSERT_EQ(keys_->size(), 2u);
    }

    // gpg ARGS... over the file holding `data`, signing at SIGN_TIME; the output file's bytes.
    static bytes gpg_sign(const std::vector<std::string> &args, const bytes &data)
    {
        // The counter gives each call fresh paths, in-1 with in-1.sig and then in-2 with in-2.sig,
        // so gpg never meets an output file that already exists.
        std::string in = home_->file("in-" + std::to_string(++files_));
        std::string out = in + ".sig";
        qel_test::write_file(in, data);
        std::vector<std::string> all = {"--local-user", *fpr_, "--output", out};
        all.insert(all.end(), args.begin(), args.end());
        // The input goes last since gpg wants its options before file names, as in --local-user
        // KEY --output in-1.sig --clearsign in-1.
        all.push_back(in);
        qel_test::gpg_at(*home_, SIGN_TIME, all);
        return qel_test::read_file(out);
    }

    inline static GnupgHome *  home_ = nullptr;
    inline static std::string *fpr_ = nullptr;
    inline static int          files_ = 0;
};

// Texts whose lines run past the reader's 4096-byte window, with blanks and carriage returns
// where the window ends.
const std::vector<std::pair<const char *, std::string>> LONG_TEXTS = {
  {"10000-byte line", "start\n" + rep('x', 10000) + "\nend\n"},
  {"blanks inside a line at the window edge",
   rep('a', 4090) + rep(' ', 20) + "b" + rep(' ', 4100) + "\nnext\n"},
  {"trailing blanks over the window edge", rep('c', 4094) + "  \nnext\n"},
  {"CR LF over the window edge", rep('d', 4095) + "\r\nnext\r\n"},
  {"carriage return inside a line at the window edge", rep('e', 4095) + "\rf\nnext\n"},
  {"a window of tabs inside a line", "g" + rep('\t', 9000) + "h\n"},
};

} // namespace

TEST_F(SignedReadGpg, GpgMessagesVerify)
{
    // Mixes LF and CR LF line ends on purpose: a binary signature covers them as they stand, while
    // a text signature covers every line end as CR LF.
    const bytes data = to_bytes("some data\nwith lines\r\nand an end\n");
    struct Case {
        const char *             name;
        std::vector<std::string> args;
        bool                     detached;
        pgp_sig_type_t           type;
    };
    const Case cases[] = {
      {"attached, compressed", {"--sign"}, false, PGP_SIG_BINARY},
      {"attached, armored", {"--sign", "--armor"}, false, PGP_SIG_BINARY},
      {"text mode", {"--sign", "--textmode"}, false, PGP_SIG_TEXT},
      {"detached", {"--detach-sign"}, true, PGP_SIG_BINARY},
      {"detached, text mode", {"--detach-sign", "--textmode"}, true, PGP_SIG_TEXT},
      {"cleartext", {"--clearsign"}, false, PGP_SIG_TEXT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes msg = gpg_sign(c.args, data);
        auto  r = read(msg, c.detached ? std::optional<bytes>(data) : std::nullopt);
        EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
        ASSERT_EQ(r.sigs.size(), 1u) << r.log;
        EXPECT_TRUE(r.sigs[0].valid) << r.log;
        EXPECT_EQ(r.sigs[0].keyid, key("gpg").keyid);
        EXPECT_EQ(r.sigs[0].type, c.type);
        // Text forms may come out with other line ends than the input had, so only binary messages
        // are compared byte for byte.
        if (!c.detached && (c.type == PGP_SIG_BINARY)) {
            EXPECT_EQ(r.out, data);
        }
        if (c.detached) {
            bytes changed = data;
            // Turns the first letter from s (0x73) into S (0x53). Text mode evens out line ends
            // but not letters, so this change must break both kinds of detached signature.
            changed[0] ^= 0x20;
            auto bad = read(msg, changed);
            EXPECT_EQ(bad.ret, QEL_ERROR_INVALID_SIGNATURE) << bad.log;
        }
    }
}

TEST_F(SignedReadGpg, LongCleartextLinesAgreeBothWays)
{
    // Cleartext signatures leave out blanks at a line's end but cover those inside it, so a reader
    // must hold blanks back until it sees what follows. In the second text the 20 blanks fill
    // offsets 4090 to 4109, across the 4096 edge, and count because a b follows; the 4100 after
    // the b do not. In the fourth, CR is the window's last byte and LF the first of the next.
    for (const auto &t : LONG_TEXTS) {
        SCOPED_TRACE(t.first);
        const bytes text = to_bytes(t.second);

        // gpg signs, we check.
        auto r = read(gpg_sign({"--clearsign"}, text));
        EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
        ASSERT_EQ(r.sigs.size(), 1u) << r.log;
        EXPECT_TRUE(r.sigs[0].valid) << r.log;

        // We sign, gpg checks.
        auto s = sign(text, {&key("gpg")}, Form::Cleartext);
        ASSERT_EQ(s.ret, QEL_SUCCESS) << s.log;
        std::string file = home_->file("ours-" + std::to_string(++files_) + ".asc");
        qel_test::write_file(file, s.msg);
        auto v = home_->gpg({"--verify", file});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_TRUE(contains(v.err, "Good signature")) << v.err;
        // And we read back what we wrote.
        auto back = read(s.msg);
        EXPECT_EQ(back.ret, QEL_SUCCESS) << back.log;
    }
}

TEST_F(SignedReadGpg, SqSignedMessage)
{
    std::string keyfile = home_->file("sq-key.pgp");
    qel_test::write_file(keyfile, qel_test::export_sec(*home_, *fpr_));
    std::string datafile = home_->file("sq-data");
    const bytes data = to_bytes("signed by sq\n");
    qel_test::write_file(datafile, data);
    auto sq = qel_test::run({"sq", "sign", "--binary", "--signer-key", keyfile, datafile});
    ASSERT_EQ(sq.status, 0) << sq.err;

    // sq signs now, not on the tests' clock.
    sec_->set_time(0);
    auto r = read(sq.out);
    // Put back before the checks, because a failing ASSERT leaves the test at once and the other
    // tests of the suite share this clock.
    sec_->set_time(NOW);
    EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
    EXPECT_EQ(r.out, data);
    ASSERT_EQ(r.sigs.size(), 1u) << r.log;
    EXPECT_TRUE(r.sigs[0].valid) << r.log;
    EXPECT_EQ(r.sigs[0].keyid, key("gpg").keyid);
}
