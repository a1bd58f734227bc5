// Armor through the C interface: armor outputs and their kinds and line lengths, armoring and
// dearmoring whole inputs (both ways with gpg), guessing what an input holds, and unwrapping
// armored blocks one after another as key import does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ffi-io.h"
#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Callers pass temporaries such as to_bytes("data") and read the input only afterwards, so the
// input must not depend on `data` once this returns. The caller destroys the returned input.
qel_input_t
memory_input(const bytes &data)
{
    qel_input_t in = nullptr;
    EXPECT_EQ(qel_input_from_memory(&in, data.data(), data.size(), true), QEL_SUCCESS);
    return in;
}

// Copies out what the memory output holds so far. The copy stays valid after the output is
// destroyed, which the helpers below rely on: they take the bytes first and destroy second. A null
// buffer comes back as an empty vector, so an output that was never written compares equal to
// bytes().
bytes
memory_bytes(qel_output_t out)
{
    uint8_t *buf = nullptr;
    size_t   len = 0;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    return buf ? bytes(buf, buf + len) : bytes();
}

// Everything left in the input, or the result of the copy in *ret.
bytes
read_all(qel_input_t input, qel_result_t *ret = nullptr)
{
    qel_output_t out = nullptr;
    EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    qel_result_t res = qel_output_pipe(input, out);
    // With `ret` a failing copy is no test failure, and whatever reached the output before the
    // failure is still returned. Without it the copy has to succeed.
    if (ret) {
        *ret = res;
    } else {
        EXPECT_EQ(res, QEL_SUCCESS);
    }
    bytes data = memory_bytes(out);
    qel_output_destroy(out);
    return data;
}

// `data` armored by qel_enarmor with `type` (null: guessed); the result in *ret.
std::string
enarmor(const bytes &data, const char *type, qel_result_t *ret = nullptr)
{
    qel_input_t  in = memory_input(data);
    qel_output_t out = nullptr;
    EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    // A null `type` goes through unchanged, which is how the tests ask the library to guess. The
    // status is either handed to the caller or checked here, as in read_all.
    qel_result_t res = qel_enarmor(in, out, type);
    if (ret) {
        *ret = res;
    } else {
        EXPECT_EQ(res, QEL_SUCCESS);
    }
    std::string text = to_string(memory_bytes(out));
    qel_output_destroy(out);
    qel_input_destroy(in);
    return text;
}

// The reverse of enarmor: takes armored text and returns the decoded bytes. Callers that expect a
// failure pass `ret`; the others get a test failure when decoding does not succeed.
bytes
dearmor(const bytes &text, qel_result_t *ret = nullptr)
{
    qel_input_t  in = memory_input(text);
    qel_output_t out = nullptr;
    EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    qel_result_t res = qel_dearmor(in, out);
    if (ret) {
        *ret = res;
    } else {
        EXPECT_EQ(res, QEL_SUCCESS);
    }
    bytes data = memory_bytes(out);
    qel_output_destroy(out);
    qel_input_destroy(in);
    return data;
}

// Splits at LF and drops one CR before it, so CRLF and LF armor give the same lines. A final line
// end adds no empty entry: "a\r\n\r\nb\r\n" gives "a", "" and "b". The tests depend on this when
// they take lines.back() as the END line.
std::vector<std::string>
lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream       is(text);
    for (std::string line; std::getline(is, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// Returns the guess as a std::string so that the library's buffer can be released here. A null
// result becomes "(null)", which differs from each kind the tests expect and so shows up as a
// mismatch.
std::string
guess(qel_input_t in)
{
    char *text = nullptr;
    EXPECT_EQ(qel_guess_contents(in, &text), QEL_SUCCESS);
    std::string res = text ? text : "(null)";
    qel_buffer_destroy(text);
    return res;
}

// A key pair made by gpg once for all tests here, with what gpg makes of it.
struct GpgData {
    // Stays alive for the whole suite because later tests run gpg in this home again, to dearmor
    // and to store data.
    std::unique_ptr<GnupgHome> home;
    std::string                fpr;
    std::string                fpr2;
    bytes                      pub;      // binary export
    bytes                      pub2;     // the second key's
    bytes                      pub_asc;  // gpg --armor --export
    bytes                      pub2_asc; // the second key's
    bytes                      clearsigned;
    bytes                      sig_asc; // armored detached signature
};

// The tests share one GpgData: googletest calls SetUpTestSuite once before the first of them and
// TearDownTestSuite once after the last, while SetUp runs before each. Tests must treat *gd as
// read-only, since a change would carry over into the tests that follow.
class FfiIoArmor : public ::testing::Test {
  protected:
    static GpgData *gd;

    static void
    SetUpTestSuite()
    {
        gd = new GpgData();
        gd->home = std::make_unique<GnupgHome>();
        GnupgHome &home = *gd->home;
        gd->fpr = gen_ed25519(home, 1700000000, "Armor One", "one@example.org");
        gd->fpr2 = gen_ed25519(home, 1700000000, "Armor Two", "two@example.org");
        gd->pub = export_pub(home, gd->fpr);
        gd->pub2 = export_pub(home, gd->fpr2);
        gd->pub_asc = home.gpg_ok({"--armor", "--export", gd->fpr});
        gd->pub2_asc = home.gpg_ok({"--armor", "--export", gd->fpr2});
        gd->clearsigned =
          home.gpg_ok({"--clearsign", "-u", gd->fpr}, to_bytes("hello\nworld\n"));
        gd->sig_asc =
          home.gpg_ok({"--detach-sign", "--armor", "-u", gd->fpr}, to_bytes("document"));
    }

    static void
    TearDownTestSuite()
    {
        // Deleting the data also destroys the gpg home it owns. The pointer is reset so that a
        // repeated run of the suite starts from null.
        delete gd;
        gd = nullptr;
    }

    void
    SetUp() override
    {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can
        // use gd->pub and gd->pub2 without checking them again.
        if (!have_gpg()) {
            GTEST_SKIP() << "gpg is not installed";
        }
        ASSERT_FALSE(gd->pub.empty());
        ASSERT_FALSE(gd->pub2.empty());
    }
};

GpgData *FfiIoArmor::gd = nullptr;

} // namespace

// A plain TEST outside the fixture: it needs no keys, so it also runs where gpg is not installed.
TEST(FfiIoArmorArgs, NullArgumentsAndBadNames)
{
    qel_input_t  in = memory_input(to_bytes("data"));
    qel_output_t mem = nullptr, out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&mem, 0), QEL_SUCCESS);
    char *text = nullptr;
    struct Case {
        const char * what;
        qel_result_t ret;
        qel_result_t want;
    };
    // The calls run here, in order, while the table is being built; the loop below only compares
    // the stored results. They all share `in`, `mem`, `out` and `text`, so a side effect of any
    // rejected call shows in the checks after the loop.
    const Case cases[] = {
      {"to_armor base", qel_output_to_armor(nullptr, &out, "message"), QEL_ERROR_NULL_POINTER},
      {"to_armor out", qel_output_to_armor(mem, nullptr, "message"), QEL_ERROR_NULL_POINTER},
      {"to_armor name", qel_output_to_armor(mem, &out, "base64"), QEL_ERROR_BAD_PARAMETERS},
      {"set_line_length null", qel_output_armor_set_line_length(nullptr, 0),
       QEL_ERROR_BAD_PARAMETERS},
      {"enarmor input", qel_enarmor(nullptr, mem, nullptr), QEL_ERROR_NULL_POINTER},
      {"enarmor output", qel_enarmor(in, nullptr, nullptr), QEL_ERROR_NULL_POINTER},
      {"enarmor name", qel_enarmor(in, mem, "unknown"), QEL_ERROR_BAD_PARAMETERS},
      {"dearmor input", qel_dearmor(nullptr, mem), QEL_ERROR_NULL_POINTER},
      {"dearmor output", qel_dearmor(in, nullptr), QEL_ERROR_NULL_POINTER},
      {"guess_contents input", qel_guess_contents(nullptr, &text), QEL_ERROR_NULL_POINTER},
      {"guess_contents out", qel_guess_contents(in, nullptr), QEL_ERROR_NULL_POINTER},
      {"dearmor_if_needed", qel_input_dearmor_if_needed(nullptr, false), QEL_ERROR_NULL_POINTER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.ret, c.want) << c.what;
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(text, nullptr);
    // Nothing was written and the input is untouched.
    EXPECT_TRUE(memory_bytes(mem).empty());
    // Reading the whole input back shows that neither the rejected enarmor and dearmor calls nor
    // the rejected guess consumed a byte of it.
    EXPECT_EQ(to_string(read_all(in)), "data");
    qel_output_destroy(mem);
    qel_input_destroy(in);
}

TEST_F(FfiIoArmor, ArmorOutputKindsByNameInAnyCase)
{
    struct Case {
        const char *name;
        const char *block;
    };
    // A null name gives a message, and letter case makes no difference. The name "secret key"
    // yields the word PRIVATE in the armor line, so the block text cannot be derived by
    // upper-casing the name.
    const Case cases[] = {
      {nullptr, "MESSAGE"},
      {"message", "MESSAGE"},
      {"public key", "PUBLIC KEY BLOCK"},
      {"PUBLIC KEY", "PUBLIC KEY BLOCK"},
      {"Public Key", "PUBLIC KEY BLOCK"},
      {"secret key", "PRIVATE KEY BLOCK"},
      {"SiGnAtUrE", "SIGNATURE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        qel_output_t base = nullptr, armor = nullptr;
        ASSERT_EQ(qel_output_to_memory(&base, 0), QEL_SUCCESS);
        ASSERT_EQ(qel_output_to_armor(base, &armor, c.name), QEL_SUCCESS);
        // The same public key bytes are written for each kind. The armor lines follow the name
        // alone; what is written is not matched against it.
        ASSERT_EQ(qel_output_write(armor, gd->pub.data(), gd->pub.size(), nullptr), QEL_SUCCESS);
        // The armor output has to go before its base is read: the END line checked below is in the
        // base only once the armor is completed. The base is a separate output and is destroyed on
        // its own at the end of the pass.
        ASSERT_EQ(qel_output_destroy(armor), QEL_SUCCESS);
        std::string text = to_string(memory_bytes(base));
        auto        lines = lines_of(text);
        // Guards front() and back() below, which must not be called on an empty vector.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), std::string("-----BEGIN PGP ") + c.block + "-----");
        EXPECT_EQ(lines.back(), std::string("-----END PGP ") + c.block + "-----");
        // What was written comes back out.
        EXPECT_EQ(dearmor(to_bytes(text)), gd->pub);
        qel_output_destroy(base);
    }

    qel_output_t base = nullptr, armor = nullptr;
    ASSERT_EQ(qel_output_to_memory(&base, 0), QEL_SUCCESS);
    // Names have to match in full. "messages" extends a valid name, "pubkey" shortens one, and
    // "public  key" has two spaces where the valid name has one.
    for (const char *bad : {"pubkey", "public  key", "", "messages"}) {
        SCOPED_TRACE(bad);
        std::string log = logged([&] {
            EXPECT_EQ(qel_output_to_armor(base, &armor, bad), QEL_ERROR_BAD_PARAMETERS);
        });
        EXPECT_TRUE(is_log_line(log, "qel_output_to_armor", "src/lib/ffi-armor",
                                std::string("Unsupported armor type: ") + bad))
          << log;
        EXPECT_EQ(armor, nullptr);
    }
    EXPECT_TRUE(memory_bytes(base).empty());
    qel_output_destroy(base);
}

TEST_F(FfiIoArmor, LineLength)
{
    qel_output_t mem = nullptr;
    ASSERT_EQ(qel_output_to_memory(&mem, 0), QEL_SUCCESS);
    // 16 and 76 are included although an armor output accepts them below, so their rejection here
    // can come only from the kind of output and not from the length.
    for (size_t llen : {size_t(0), size_t(15), size_t(77), size_t(16), size_t(76)}) {
        SCOPED_TRACE(llen);
        // Only an armor output has lines.
        EXPECT_EQ(qel_output_armor_set_line_length(mem, llen), QEL_ERROR_BAD_PARAMETERS);
    }
    struct Case {
        size_t       llen;
        qel_result_t want;
    };
    const Case cases[] = {{0, QEL_ERROR_BAD_PARAMETERS},
                          {15, QEL_ERROR_BAD_PARAMETERS},
                          {77, QEL_ERROR_BAD_PARAMETERS},
                          {16, QEL_SUCCESS},
                          {76, QEL_SUCCESS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.llen);
        qel_output_t base = nullptr, armor = nullptr;
        ASSERT_EQ(qel_output_to_memory(&base, 0), QEL_SUCCESS);
        ASSERT_EQ(qel_output_to_armor(base, &armor, "public key"), QEL_SUCCESS);
        // Set before the first write, so the length applies from the first base64 line on. After a
        // refused length the output must stay usable, which the write that follows checks.
        EXPECT_EQ(qel_output_armor_set_line_length(armor, c.llen), c.want);
        ASSERT_EQ(qel_output_write(armor, gd->pub.data(), gd->pub.size(), nullptr), QEL_SUCCESS);
        qel_output_destroy(armor);
        auto lines = lines_of(to_string(memory_bytes(base)));
        // The base64 lines: after the empty line up to the checksum line.
        size_t expect = c.want ? 76 : c.llen;
        // Starts at 1 to pass the BEGIN line, then skips header lines, if there are any, up to the
        // empty line. The first base64 line is therefore lines[i + 1].
        size_t i = 1;
        while (i < lines.size() && !lines[i].empty()) {
            i++;
        }
        ASSERT_LT(i + 2, lines.size());
        // A refused length leaves the default of 76, so 0, 15 and 77 all expect 76, while 16
        // expects 16. The first line is full only if the key is long enough: 76 base64 characters
        // carry 57 bytes, and 16 carry 12.
        EXPECT_EQ(lines[i + 1].size(), expect);
        EXPECT_EQ(dearmor(memory_bytes(base)), gd->pub);
        qel_output_destroy(base);
    }
    qel_output_destroy(mem);
}

TEST_F(FfiIoArmor, ArmorOutputHandsItsKeepFlagToItsBase)
{
    TempDir dir;
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        std::string  path = dir.file(keep ? "kept.asc" : "dropped.asc");
        qel_output_t base = nullptr, armor = nullptr;
        ASSERT_EQ(qel_output_to_path(&base, path.c_str()), QEL_SUCCESS);
        ASSERT_EQ(qel_output_to_armor(base, &armor, "public key"), QEL_SUCCESS);
        ASSERT_EQ(qel_output_write(armor, gd->pub.data(), gd->pub.size(), nullptr), QEL_SUCCESS);
        if (!keep) {
            // A producer into the armor output fails: a pipe from a directory input.
            qel_input_t in = nullptr;
            ASSERT_EQ(qel_input_from_path(&in, dir.path().c_str()), QEL_SUCCESS);
            // The write above succeeded in both runs, so this failed pipe is the only thing that
            // tells them apart. The failure is recorded on the armor output, yet it must decide
            // what happens to the file behind the base.
            EXPECT_NE(qel_output_pipe(in, armor), QEL_SUCCESS);
            qel_input_destroy(in);
        }
        // The armor goes first, since it still has to pass its ending and its flag on to the base.
        // The file is looked for only after the base is destroyed too, when its fate is settled.
        qel_output_destroy(armor);
        qel_output_destroy(base);
        EXPECT_EQ(std::filesystem::exists(path), keep);
        if (keep) {
            EXPECT_EQ(dearmor(read_file(path)), gd->pub);
        }
    }
}

TEST_F(FfiIoArmor, EnarmorGuessesTheKindFromTheFirstPacket)
{
    std::string text = enarmor(gd->pub, nullptr);
    EXPECT_EQ(lines_of(text).front(), "-----BEGIN PGP PUBLIC KEY BLOCK-----");
    EXPECT_EQ(dearmor(to_bytes(text)), gd->pub);

    // A given kind wins over the guess.
    text = enarmor(gd->pub, "Signature");
    // The data is still a public key, so the SIGNATURE line can only come from the name that was
    // given.
    EXPECT_EQ(lines_of(text).front(), "-----BEGIN PGP SIGNATURE-----");

    qel_result_t ret = QEL_SUCCESS;
    // `text` is overwritten even when the call fails, so the check for "" below shows that no
    // partial armor was written.
    std::string  log = logged([&] { text = enarmor(to_bytes("plain text"), nullptr, &ret); });
    EXPECT_EQ(ret, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(is_log_line(log, "qel_enarmor", "src/lib/ffi-armor",
                            "Unrecognized data to armor (try specifying a type)"))
      << log;
    EXPECT_EQ(text, "");
    log = logged([&] { text = enarmor(gd->pub, "public", &ret); });
    EXPECT_EQ(ret, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(is_log_line(log, "qel_enarmor", "src/lib/ffi-armor",
                            "Unsupported armor type: public"))
      << log;
}

TEST_F(FfiIoArmor, EnarmorAndDearmorSetTheKeepFlag)
{
    TempDir dir;
    struct Case {
        const char *name;
        bool        armoring;
        bytes       input;
        bool        ok;
    };
    // Each direction has one success and one failure. "enarmor-bad" fails because no type is given
    // and the text is no packet to guess from. "dearmor-bad" has a proper BEGIN line and empty
    // line, so the failure comes later, at "!!!!", which is not base64.
    const Case cases[] = {
      {"enarmor-ok", true, gd->pub, true},
      {"enarmor-bad", true, to_bytes("not openpgp"), false},
      {"dearmor-ok", false, gd->pub_asc, true},
      {"dearmor-bad", false, to_bytes("-----BEGIN PGP MESSAGE-----\r\n\r\n!!!!\r\n"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string  path = dir.file(c.name);
        qel_input_t  in = memory_input(c.input);
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
        qel_result_t ret = c.armoring ? qel_enarmor(in, out, nullptr) : qel_dearmor(in, out);
        EXPECT_EQ(ret == QEL_SUCCESS, c.ok) << ret;
        qel_output_destroy(out);
        qel_input_destroy(in);
        // Both objects are destroyed before this check. The test makes no call of its own to keep
        // or drop the file, so whether it exists follows from the result of the operation.
        EXPECT_EQ(std::filesystem::exists(path), c.ok);
    }
}

TEST_F(FfiIoArmor, GpgReadsWhatWeArmor)
{
    std::string ours = enarmor(gd->pub, nullptr);
    EXPECT_EQ(gd->home->gpg_ok({"--dearmor"}, to_bytes(ours)), gd->pub);
    // Lines of another length too.
    qel_output_t base = nullptr, armor = nullptr;
    ASSERT_EQ(qel_output_to_memory(&base, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_armor(base, &armor, "message"), QEL_SUCCESS);
    ASSERT_EQ(qel_output_armor_set_line_length(armor, 16), QEL_SUCCESS);
    // 5004 bytes at 12 bytes per 16-character line make exactly 417 full lines.
    bytes data = to_bytes(std::string(5000, 'q') + "tail");
    ASSERT_EQ(qel_output_write(armor, data.data(), data.size(), nullptr), QEL_SUCCESS);
    // Finishing explicitly reports an error in the closing part of the armor as a result that can
    // be asserted, before the output is destroyed.
    ASSERT_EQ(qel_output_finish(armor), QEL_SUCCESS);
    qel_output_destroy(armor);
    EXPECT_EQ(gd->home->gpg_ok({"--dearmor"}, memory_bytes(base)), data);
    qel_output_destroy(base);
    // gpg imports the armored key itself.
    GnupgHome other;
    auto      res = other.gpg({"--import"}, to_bytes(ours));
    EXPECT_EQ(res.status, 0) << res.err;
    // The new home started without this key, so finding its fingerprint there shows that the
    // import took it from our armor.
    EXPECT_EQ(other.fingerprints(gd->fpr).size(), 1u);
}

TEST_F(FfiIoArmor, WeReadWhatGpgArmors)
{
    EXPECT_EQ(dearmor(gd->pub_asc), gd->pub);
    bytes data = pseudo_random(3000, 7);
    bytes gpg_asc = gd->home->gpg_ok({"--store", "--armor", "--compress-algo", "none"}, data);
    // --store wraps the data in an OpenPGP packet, so the decoded armor is not equal to `data`.
    // gpg's own dearmoring gives the bytes to compare with.
    bytes gpg_bin = gd->home->gpg_ok({"--dearmor"}, gpg_asc);
    EXPECT_EQ(dearmor(gpg_asc), gpg_bin);
    // Data that is not armored at all.
    qel_result_t ret = QEL_SUCCESS;
    // A binary key has no BEGIN line to find. The call must fail and leave the output empty, not
    // pass the key through as it is.
    EXPECT_TRUE(dearmor(gd->pub, &ret).empty());
    EXPECT_NE(ret, QEL_SUCCESS);
}

TEST_F(FfiIoArmor, GuessContentsPeeksOnly)
{
    struct Case {
        const char *name;
        bytes       data;
        const char *kind;
    };
    // The start of a key packet cut short still says what it is.
    bytes      cut(gd->pub.begin(), gd->pub.begin() + 3);
    const Case cases[] = {
      {"binary public key", gd->pub, "public key"},
      {"cut public key", cut, "public key"},
      {"armored public key", gd->pub_asc, "public key"},
      {"armored signature", gd->sig_asc, "signature"},
      {"cleartext", gd->clearsigned, "cleartext"},
      {"plain text", to_bytes("just some text\n"), "unknown"},
      {"nothing", bytes(), "unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel_input_t in = memory_input(c.data);
        EXPECT_EQ(guess(in), c.kind);
        // The whole input must still be there after the guess. For the armored cases that means
        // the armored text itself, so guessing must not leave the input unwrapped.
        EXPECT_EQ(read_all(in), c.data);
        qel_input_destroy(in);
    }
}

namespace {

// What import does with each block: unwrap it, read it to its end.
struct Unwrapped {
    // One entry per attempt to unwrap, including the one that ended the loop. `blocks` has an
    // entry only for successful attempts, so it is normally one shorter than `results`.
    std::vector<qel_result_t> results;
    std::vector<bytes>        blocks;
};

// Each pass unwraps a block and reads it to its end, which is what lets the next pass move on to
// the block after it. The loop stops at the first result that is not success: two blocks give
// success, success and QEL_ERROR_EOF. The limit of 10 passes keeps an input that never reports its
// end from hanging the test.
Unwrapped
unwrap_all(qel_input_t in, bool noheaders = false)
{
    Unwrapped res;
    for (int i = 0; i < 10; i++) {
        qel_result_t ret = qel_input_dearmor_if_needed(in, noheaders);
        res.results.push_back(ret);
        if (ret) {
            break;
        }
        res.blocks.push_back(read_all(in));
    }
    return res;
}

} // namespace

TEST_F(FfiIoArmor, UnwrapsArmoredBlocksOneAfterAnother)
{
    // Empty lines, blanks and tabs between two blocks must be skipped and not taken for foreign
    // text.
    bytes two = cat(gd->pub_asc, cat(to_bytes("\r\n\n \t\n"), gd->pub2_asc));
    struct Case {
        const char *              name;
        bytes                     data;
        std::vector<qel_result_t> results;
        std::vector<bytes>        blocks;
    };
    // The last result tells how the input ended: QEL_ERROR_EOF when nothing is left,
    // QEL_ERROR_BAD_FORMAT when something other than armor follows a block. Binary data is
    // accepted at the very start only; the same kind of data after an armored block is refused,
    // and the blocks already read remain valid.
    const Case cases[] = {
      {"two blocks", two, {QEL_SUCCESS, QEL_SUCCESS, QEL_ERROR_EOF}, {gd->pub, gd->pub2}},
      {"text after the last block", cat(two, to_bytes("-- \nsignature\n")),
       {QEL_SUCCESS, QEL_SUCCESS, QEL_ERROR_BAD_FORMAT},
       {gd->pub, gd->pub2}},
      {"binary after a block", cat(gd->pub_asc, gd->pub2),
       {QEL_SUCCESS, QEL_ERROR_BAD_FORMAT},
       {gd->pub}},
      // Binary data from the start is read as it is.
      {"binary", gd->pub, {QEL_SUCCESS, QEL_ERROR_EOF}, {gd->pub}},
      {"empty", bytes(), {QEL_ERROR_EOF}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel_input_t in = memory_input(c.data);
        Unwrapped   got = unwrap_all(in);
        EXPECT_EQ(got.results, c.results);
        EXPECT_EQ(got.blocks, c.blocks);
        qel_input_destroy(in);
    }
}

TEST_F(FfiIoArmor, UnwrapKeepsALayerThatHasNotEnded)
{
    qel_input_t in = memory_input(gd->pub_asc);
    ASSERT_EQ(qel_input_dearmor_if_needed(in), QEL_SUCCESS);
    // Nothing has been read yet, so this second call keeps the layer that is there. The read below
    // then gives the key once, from its first byte.
    ASSERT_EQ(qel_input_dearmor_if_needed(in), QEL_SUCCESS);
    EXPECT_EQ(read_all(in), gd->pub);
    // The layer has now been read to its end, so this call looks for another block behind it and
    // finds the end of the input.
    EXPECT_EQ(qel_input_dearmor_if_needed(in), QEL_ERROR_EOF);
    qel_input_destroy(in);

    // Destroyed while unwrapped.
    in = memory_input(gd->pub_asc);
    ASSERT_EQ(qel_input_dearmor_if_needed(in), QEL_SUCCESS);
    qel_input_destroy(in);
    // A bad BEGIN line: the input reads on from where the armor reader stopped.
    std::string bad = "-----BEGIN PGP PUBLIC KEY BLOCK-----junk\n\nxx\n";
    in = memory_input(to_bytes(bad));
    EXPECT_EQ(qel_input_dearmor_if_needed(in), QEL_ERROR_BAD_FORMAT);
    std::string rest = to_string(read_all(in));
    EXPECT_FALSE(rest.empty());
    // Compares the remainder with the tail of `bad` of the same length. The exact place where the
    // reader stopped is left open, but the bytes after it must come unchanged and without a gap.
    EXPECT_EQ(bad.substr(bad.size() - rest.size()), rest);
    qel_input_destroy(in);

    TempDir dir;
    // A directory can be opened as an input but has no bytes to unwrap, and this is reported as a
    // bad parameter, not as bad format or end of input.
    ASSERT_EQ(qel_input_from_path(&in, dir.path().c_str()), QEL_SUCCESS);
    EXPECT_EQ(qel_input_dearmor_if_needed(in), QEL_ERROR_BAD_PARAMETERS);
    qel_input_destroy(in);
}

namespace {

// The application's side of a callback input. The input holds a pointer to it, so a Feed has to
// outlive the input made from it.
struct Feed {
    bytes  data;
    size_t pos = 0;
    int    closes = 0;
};

// Hands out at most 5 bytes per call, so armor lines arrive in pieces: "-----", then "BEGIN", and
// so on. The armor reader must join them across calls. Once `pos` reaches the end n is 0, and
// returning true with nothing read marks the end of the data, not an error.
bool
feed_reader(void *ctx, void *buf, size_t len, size_t *read)
{
    auto * feed = static_cast<Feed *>(ctx);
    size_t n = std::min<size_t>({len, 5, feed->data.size() - feed->pos});
    std::memcpy(buf, feed->data.data() + feed->pos, n);
    feed->pos += n;
    *read = n;
    return true;
}

void
feed_closer(void *ctx)
{
    static_cast<Feed *>(ctx)->closes++;
}

} // namespace

TEST_F(FfiIoArmor, UnwrappedCallbackInputReadsThroughTheApplication)
{
    // Covers an input read through to its end and one destroyed while its armor layer is still in
    // place.
    for (bool to_end : {true, false}) {
        SCOPED_TRACE(to_end);
        Feed feed;
        feed.data = cat(gd->pub_asc, cat(to_bytes("\n\n"), gd->pub2_asc));
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_callback(&in, feed_reader, feed_closer, &feed), QEL_SUCCESS);
        if (to_end) {
            Unwrapped got = unwrap_all(in);
            EXPECT_EQ(got.results,
                      (std::vector<qel_result_t>{QEL_SUCCESS, QEL_SUCCESS, QEL_ERROR_EOF}));
            EXPECT_EQ(got.blocks, (std::vector<bytes>{gd->pub, gd->pub2}));
        } else {
            ASSERT_EQ(qel_input_dearmor_if_needed(in), QEL_SUCCESS);
        }
        // Neither unwrapping nor reaching the end may close the application's source. That happens
        // once, when the input is destroyed, whether or not a layer is still on it.
        EXPECT_EQ(feed.closes, 0);
        qel_input_destroy(in);
        EXPECT_EQ(feed.closes, 1);
    }
}

TEST_F(FfiIoArmor, UnwrapsBareBase64)
{
    // The base64 lines of gpg's armor, without the armor lines and the checksum.
    std::string b64;
    bool        body = false;
    for (const auto &line : lines_of(to_string(gd->pub_asc))) {
        // The end test comes before the append, and `body` is set after it. So the empty line that
        // starts the body is left out, and the loop stops at the checksum line, which begins with
        // '=', or at the END line.
        if (body && (line.empty() || line[0] == '=' || line[0] == '-')) {
            break;
        }
        if (body) {
            b64 += line + "\n";
        }
        if (line.empty()) {
            body = true;
        }
    }
    ASSERT_FALSE(b64.empty());
    qel_input_t in = memory_input(to_bytes(b64));
    // The second argument allows base64 without armor lines; unwrap_all leaves it false in the
    // tests above.
    ASSERT_EQ(qel_input_dearmor_if_needed(in, true), QEL_SUCCESS);
    EXPECT_EQ(read_all(in), gd->pub);
    qel_input_destroy(in);
}
