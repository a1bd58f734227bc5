// Password entry and the password and key callbacks: prompts and answers on the user's streams,
// asked through the library for real key handles; the descriptor and fixed-text callbacks; the
// hidden-recipient notice; and the terminal (echo off while reading, back on after, also when a
// signal ends or stops the prompt) on pseudo-terminals in child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "fficli.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"

namespace {

// Drives the callbacks in three ways: through qel_request_password with real key handles, by
// direct calls with chosen buffers, and in forked children that prompt on a pseudo-terminal held
// by the test. Typed answers come from temporary streams and prompts are read back whole, so an
// expectation covers everything shown so far. PassEntry generates its five keys once for the suite
// and shares one library object, while the object holding the streams and the reuse state is new
// for each test. Terminal tests wait for echo to go off before they type or send a signal.
std::string
keyid_of(qel_key_handle_t key)
{
    char *id = nullptr;
    EXPECT_EQ(qel_key_get_keyid(key, &id), QEL_SUCCESS);
    std::string res = id ? id : "";
    qel_buffer_destroy(id);
    return res;
}

// Without a primary this makes a new primary key with a user id; with one it adds a subkey to it.
// The curve is optional and has to be set before the operation is executed. The operation is
// destroyed here, while the returned handle is the caller's to destroy.
qel_key_handle_t
generate(qel_ffi_t ffi, qel_key_handle_t primary, const char *alg, const char *curve = nullptr)
{
    qel_op_generate_t op = nullptr;
    if (primary) {
        EXPECT_EQ(qel_op_generate_subkey_create(&op, ffi, primary, alg), QEL_SUCCESS);
    } else {
        EXPECT_EQ(qel_op_generate_create(&op, ffi, alg), QEL_SUCCESS);
        EXPECT_EQ(qel_op_generate_set_userid(op, "pass <pass@example.org>"), QEL_SUCCESS);
    }
    if (curve) {
        EXPECT_EQ(qel_op_generate_set_curve(op, curve), QEL_SUCCESS);
    }
    EXPECT_EQ(qel_op_generate_execute(op), QEL_SUCCESS);
    qel_key_handle_t key = nullptr;
    EXPECT_EQ(qel_op_generate_get_key(op, &key), QEL_SUCCESS);
    qel_op_generate_destroy(op);
    return key;
}

// The whole content of a stream that is being written, leaving it positioned at its end.
std::string
content(FILE *fp)
{
    std::fflush(fp);
    // The position serves as the length, which holds because writing goes on at the end and this
    // function returns there.
    long end = std::ftell(fp);
    std::string res(static_cast<size_t>(end), '\0');
    std::rewind(fp);
    size_t got = std::fread(res.data(), 1, res.size(), fp);
    res.resize(got);
    // Besides restoring the position, C requires a positioning call between reading a stream and
    // writing to it again. The next prompt is then appended, so the content can be inspected
    // several times in one test.
    std::fseek(fp, 0, SEEK_END);
    return res;
}

// The rewind moves from writing to reading and back to the first byte. An empty text gives a
// stream that is at its end at once, which is how the tests stand for a user who closes the input.
FILE *
stream_of(const std::string &text)
{
    FILE *fp = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    return fp;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty.
std::string
replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// Keys: a primary with two subkeys, and another primary with one subkey.
class PassEntry : public ::testing::Test {
  protected:
    static qel_ffi_t        ffi;
    static qel_key_handle_t primary, sub1, sub2, other, other_sub;

    // Primaries come before their subkeys, which need the primary's handle. The number of subkeys
    // matters to the reuse tests: accepting the offer for `primary` has to count two.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS);
        primary = generate(ffi, nullptr, "EDDSA");
        sub1 = generate(ffi, primary, "ECDH", "Curve25519");
        sub2 = generate(ffi, primary, "EDDSA");
        other = generate(ffi, nullptr, "EDDSA");
        other_sub = generate(ffi, other, "ECDH", "Curve25519");
    }
    static void TearDownTestSuite()
    {
        // The key handles go first, while the library object they came from still exists.
        for (auto key : {primary, sub1, sub2, other, other_sub}) {
            qel_key_handle_destroy(key);
        }
        qel_ffi_destroy(ffi);
    }

    // Googletest builds a new fixture object for each test, so no kept password, reuse count or
    // stream carries over from the test before.
    cli_qel_t qel;

    void SetUp() override
    {
        ASSERT_EQ(qel_ffi_set_pass_provider(ffi, ffi_pass_callback_stdin, &qel), QEL_SUCCESS);
        // With this setting the prompts use user_in and user_out even when the test runner has a
        // terminal. No input is set here; a test that expects a question to be answered calls
        // typed() first.
        qel.cfg.set_bool("notty", true);
        qel.user_out = std::tmpfile();
    }
    // The library object outlives the fixture, so it must not keep a pointer to this test's `qel`.
    void TearDown() override { qel_ffi_set_pass_provider(ffi, nullptr, nullptr); }

    // What the user types, one answer a line.
    void typed(const std::string &text) { qel.user_in = stream_of(text); }
    std::string shown() { return content(qel.user_out); }

    // The password the installed callback gives for `op`, asked as the library asks it.
    static std::optional<std::string> ask(qel_key_handle_t key, const char *op)
    {
        char *pw = nullptr;
        // A failed request becomes nullopt, which stays distinct from an accepted empty password,
        // returned as an empty string.
        if (qel_request_password(ffi, key, op, &pw) != QEL_SUCCESS) {
            return std::nullopt;
        }
        std::string res = pw;
        // The length has to be taken and the bytes wiped before the buffer is released; the copy
        // in `res` is what the test compares.
        qel_buffer_clear(pw, std::strlen(pw));
        qel_buffer_destroy(pw);
        return res;
    }

    // "{p}", "{s1}" and "{os}" stand for the key ids of the primary, its first subkey and the
    // other primary's subkey.
    static std::string with_ids(const std::string &text)
    {
        std::string res = replace_all(text, "{p}", keyid_of(primary));
        res = replace_all(res, "{s1}", keyid_of(sub1));
        return replace_all(res, "{os}", keyid_of(other_sub));
    }
};

qel_ffi_t        PassEntry::ffi = nullptr;
qel_key_handle_t PassEntry::primary = nullptr;
qel_key_handle_t PassEntry::sub1 = nullptr;
qel_key_handle_t PassEntry::sub2 = nullptr;
qel_key_handle_t PassEntry::other = nullptr;
qel_key_handle_t PassEntry::other_sub = nullptr;

const char *REUSE_OFFER = "Would you like to use the same password to protect subkey(s)? (y/N) ";
const char *EMPTY_QUESTION =
  "Password is empty. The key will be left unprotected. Are you sure? (y/N) ";

TEST_F(PassEntry, EachOperationAsksOnceOrTwiceWithItsPrompts)
{
    // NONE passes a null handle, since the symmetric operations have no key to name in their
    // prompts.
    enum Which { NONE, PRIMARY, SUB1 };
    // `shown` may hold the placeholders that with_ids fills in, and an absent `password` means
    // that the request has to fail.
    struct Case {
        const char *               op;
        Which                      key;
        const char *               typed;
        std::string                shown;
        std::optional<std::string> password;
    };
    const Case cases[] = {
      {"decrypt (symmetric)", NONE, "pw\n", "Enter password to decrypt data: ", "pw"},
      {"decrypt (symmetric)", NONE, "pw\r\n", "Enter password to decrypt data: ", "pw"},
      {"encrypt (symmetric)", NONE, "pw\npw\n",
       "Enter password to encrypt data: Repeat password: ", "pw"},
      {"protect", SUB1, "pw\npw\n",
       "Enter password for key 0x{s1} to protect: Repeat password for key 0x{s1}: ", "pw"},
      {"sign", PRIMARY, "pw\n", "Enter password for key 0x{p} to sign: ", "pw"},
      {"unlock", PRIMARY, "pw\n", "Enter password for key 0x{p} to unlock: ", "pw"},
      {"unprotect", SUB1, "pw\n", "Enter password for key 0x{s1} to unprotect: ", "pw"},
      {"decrypt", SUB1, "pw\n", "Enter password for key 0x{s1} to decrypt: ", "pw"},
      // A password for the primary key that is being set or used for a subkey: the reuse
      // offer follows (an empty line declines it).
      {"add subkey", PRIMARY, "pw\nn\n",
       std::string("Enter password for key 0x{p} to add subkey: ") + REUSE_OFFER, "pw"},
      {"protect", PRIMARY, "pw\npw\n\n",
       std::string("Enter password for key 0x{p} to protect: Repeat password for key 0x{p}: ") +
         REUSE_OFFER,
       "pw"},
      // End of input at either entry fails the request.
      {"decrypt (symmetric)", NONE, "", "Enter password to decrypt data: ", std::nullopt},
      {"encrypt (symmetric)", NONE, "pw\n", "Enter password to encrypt data: Repeat password: ",
       std::nullopt},
      {"protect", SUB1, "", "Enter password for key 0x{s1} to protect: ", std::nullopt},
      {"sign", PRIMARY, "", "Enter password for key 0x{p} to sign: ", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " typed " + c.typed);
        // Each case gets its own object, so input left unread or a reuse accepted in one case
        // cannot influence the next.
        cli_qel_t q;
        q.cfg.set_bool("notty", true);
        q.user_in = stream_of(c.typed);
        q.user_out = std::tmpfile();
        // The provider points at this iteration's `q`. It is replaced before the next request, and
        // TearDown removes the last one.
        ASSERT_EQ(qel_ffi_set_pass_provider(ffi, ffi_pass_callback_stdin, &q), QEL_SUCCESS);
        qel_key_handle_t key = c.key == PRIMARY ? primary : c.key == SUB1 ? sub1 : nullptr;
        EXPECT_EQ(ask(key, c.op), c.password);
        EXPECT_EQ(content(q.user_out), with_ids(c.shown));
        // The offers in the table are declined or not made at all, so nothing may be kept for
        // subkeys.
        EXPECT_EQ(q.reuse_subkey_count, 0u);
        EXPECT_EQ(q.reuse_password, nullptr);
    }
}

TEST_F(PassEntry, RefusesWithoutLibraryObjectOperationOrBuffer)
{
    typed("pw\n");
    char buf[16];
    EXPECT_FALSE(ffi_pass_callback_stdin(nullptr, &qel, nullptr, "decrypt (symmetric)", buf, 16));
    EXPECT_FALSE(ffi_pass_callback_stdin(ffi, &qel, nullptr, nullptr, buf, 16));
    EXPECT_FALSE(ffi_pass_callback_stdin(ffi, &qel, nullptr, "decrypt (symmetric)", nullptr, 16));
    EXPECT_FALSE(stdin_getpass("p: ", nullptr, 16, &qel));
    // An empty output shows that the refusals come before any prompt. The one typed line is then
    // still unread, which the successful call below confirms.
    EXPECT_EQ(shown(), "");
    // The answer is still there for the next request.
    EXPECT_TRUE(ffi_pass_callback_stdin(ffi, &qel, nullptr, "decrypt (symmetric)", buf, 16));
    EXPECT_STREQ(buf, "pw");
}

TEST_F(PassEntry, MismatchedEntriesAskBothAgainUntilTheyAgree)
{
    // Two lines are used per attempt: a/b and c/d differ, e/e agrees and ends the first request.
    // The second request reads x/y, which differ, and then k/k.
    typed("a\nb\nc\nd\ne\ne\nx\ny\nk\nk\n");
    EXPECT_EQ(ask(nullptr, "encrypt (symmetric)"), "e");
    const std::string pair = "Enter password to encrypt data: Repeat password: ";
    const std::string miss = "\nPasswords do not match!";
    EXPECT_EQ(shown(), pair + miss + pair + miss + pair);

    EXPECT_EQ(ask(sub1, "protect"), "k");
    // The output builds up over both requests, so the first one's three prompt pairs and two
    // mismatch messages are skipped.
    EXPECT_EQ(shown().substr(3 * pair.size() + 2 * miss.size()),
              with_ids("Enter password for key 0x{s1} to protect: Repeat password for key 0x{s1}: "
                       "\nPasswords do not match!"
                       "Enter password for key 0x{s1} to protect: Repeat password for key 0x{s1}: "));
}

TEST_F(PassEntry, EmptyPasswordIsAcceptedWithForceOrAfterAYes)
{
    struct Case {
        bool                       force;
        const char *               op;
        const char *               typed;
        std::string                shown;
        std::optional<std::string> password;
    };
    const std::string sym = "Enter password to encrypt data: Repeat password: ";
    const std::string sub =
      "Enter password for key 0x{s1} to protect: Repeat password for key 0x{s1}: ";
    // Two empty lines are the two entries, and the line after them answers the question. In
    // "\\n\\n\\nx\\nx\\n" the third empty line therefore counts as a no, and x is entered twice in
    // the new round.
    const Case cases[] = {
      {true, "encrypt (symmetric)", "\n\n", sym, ""},
      {true, "protect", "\n\n", sub, ""},
      {false, "encrypt (symmetric)", "\n\ny\n", sym + EMPTY_QUESTION, ""},
      {false, "protect", "\n\nY\n", sub + EMPTY_QUESTION, ""},
      // A no asks for the password again.
      {false, "protect", "\n\nn\nx\nx\n", sub + EMPTY_QUESTION + sub, "x"},
      {false, "encrypt (symmetric)", "\n\n\nx\nx\n", sym + EMPTY_QUESTION + sym, "x"},
      // End of input at the question is a no, and the next entry fails.
      {false, "encrypt (symmetric)", "\n\n", sym + EMPTY_QUESTION + "Enter password to encrypt data: ",
       std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + (c.force ? " force" : "") + " typed " + c.typed);
        cli_qel_t q;
        q.cfg.set_bool("notty", true);
        if (c.force) {
            q.cfg.set_bool("force", true);
        }
        q.user_in = stream_of(c.typed);
        q.user_out = std::tmpfile();
        ASSERT_EQ(qel_ffi_set_pass_provider(ffi, ffi_pass_callback_stdin, &q), QEL_SUCCESS);
        // Protecting uses a subkey because the primary key would bring the reuse offer into the
        // expected output.
        EXPECT_EQ(ask(!std::strcmp(c.op, "protect") ? sub1 : nullptr, c.op), c.password);
        EXPECT_EQ(content(q.user_out), with_ids(c.shown));
    }
}

TEST_F(PassEntry, ReusedPasswordGoesToTheSubkeysOfThatPrimaryOnly)
{
    // The lines serve the requests in order: entry, repeat and yes for the primary; one line to
    // unlock sub1; two for the other primary's subkey; two for sub2 once the reuses are used up. A
    // request that prompted when it should not would take the next one's line.
    typed("pw\npw\ny\n"
          "u\n"
          "o\no\n"
          "next\nnext\n");
    EXPECT_EQ(ask(primary, "protect"), "pw");
    EXPECT_EQ(shown(), with_ids("Enter password for key 0x{p} to protect: Repeat password for key "
                                "0x{p}: ") +
                         REUSE_OFFER);
    // One reuse for each of the two subkeys of `primary`. The count then goes to 1 with other_sub
    // and to 0 with sub1, although only sub1 received the kept password.
    EXPECT_EQ(qel.reuse_subkey_count, 2u);
    ASSERT_NE(qel.reuse_password, nullptr);
    EXPECT_STREQ(qel.reuse_password, "pw");
    size_t before = shown().size();

    // Another operation on a subkey is asked as always and keeps the offer.
    EXPECT_EQ(ask(sub1, "unlock"), "u");
    EXPECT_EQ(qel.reuse_subkey_count, 2u);
    // A subkey of another primary is asked for its own password, and uses up one reuse.
    EXPECT_EQ(ask(other_sub, "protect"), "o");
    EXPECT_EQ(qel.reuse_subkey_count, 1u);
    size_t asked = shown().size();
    EXPECT_EQ(shown().substr(before),
              with_ids("Enter password for key 0x{s1} to unlock: "
                       "Enter password for key 0x{os} to protect: Repeat password for key 0x{os}: "));

    EXPECT_EQ(ask(sub1, "protect"), "pw");
    // Unchanged output shows that the password was handed over without a prompt.
    EXPECT_EQ(shown().size(), asked);
    // The last reuse wipes and frees the kept copy.
    EXPECT_EQ(qel.reuse_subkey_count, 0u);
    EXPECT_EQ(qel.reuse_password, nullptr);
    // sub2 belongs to the same primary but is asked, because the request for other_sub has taken
    // its share of the count.
    EXPECT_EQ(ask(sub2, "protect"), "next");
    EXPECT_NE(shown().size(), asked);
}

TEST_F(PassEntry, BothSubkeysGetTheReusedPasswordAndAThirdRequestPrompts)
{
    // The whole word "yes" accepts the offer just as "y" does. The two "again" lines are for the
    // request that comes after both reuses are gone.
    typed("pw\npw\nyes\nagain\nagain\n");
    EXPECT_EQ(ask(primary, "protect"), "pw");
    size_t before = shown().size();
    EXPECT_EQ(ask(sub1, "protect"), "pw");
    EXPECT_EQ(ask(sub2, "protect"), "pw");
    EXPECT_EQ(shown().size(), before);
    EXPECT_EQ(qel.reuse_password, nullptr);
    EXPECT_EQ(ask(sub1, "protect"), "again");
    EXPECT_EQ(shown().substr(before),
              with_ids("Enter password for key 0x{s1} to protect: Repeat password for key 0x{s1}: "));
}

TEST_F(PassEntry, DeclinedReuseOfferKeepsNothing)
{
    // After the n, the subkey request must read q twice; a kept "pw" would be returned instead.
    typed("pw\npw\nn\nq\nq\n");
    EXPECT_EQ(ask(primary, "protect"), "pw");
    EXPECT_EQ(qel.reuse_subkey_count, 0u);
    EXPECT_EQ(qel.reuse_password, nullptr);
    EXPECT_EQ(ask(sub1, "protect"), "q");
}

TEST_F(PassEntry, ReusedPasswordThatDoesNotFitIsAskedFor)
{
    // The kept password has 10 characters and needs 11 bytes with its terminator, more than the 8
    // offered below. The callback then asks, and "abc" fits.
    typed("0123456789\n0123456789\ny\nabc\nabc\n");
    EXPECT_EQ(ask(primary, "protect"), "0123456789");
    char buf[8];
    std::memset(buf, 'X', sizeof(buf));
    ASSERT_TRUE(ffi_pass_callback_stdin(ffi, &qel, sub1, "protect", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "abc");
    // The request counts against the two reuses even though the kept password could not be
    // delivered.
    EXPECT_EQ(qel.reuse_subkey_count, 1u);
}

TEST_F(PassEntry, UnlocksAProtectedKeyWithTheTypedPassword)
{
    // The key is protected and locked here, so it lives in a library object of its own and leaves
    // the suite's shared keys unchanged.
    qel_ffi_t own = nullptr;
    ASSERT_EQ(qel_ffi_create(&own, "GPG", "GPG"), QEL_SUCCESS);
    qel_key_handle_t key = generate(own, nullptr, "EDDSA");
    ASSERT_EQ(qel_key_protect(key, "right", nullptr, nullptr, nullptr, 1024), QEL_SUCCESS);
    ASSERT_EQ(qel_key_lock(key), QEL_SUCCESS);
    ASSERT_EQ(qel_ffi_set_pass_provider(own, ffi_pass_callback_stdin, &qel), QEL_SUCCESS);
    typed("wrong\nright\n");
    // No password is passed, so the library asks the provider. Each attempt takes one typed line:
    // "wrong" fails and "right" succeeds, with one prompt for each.
    EXPECT_EQ(qel_key_unlock(key, nullptr), QEL_ERROR_BAD_PASSWORD);
    EXPECT_EQ(qel_key_unlock(key, nullptr), QEL_SUCCESS);
    bool locked = true;
    EXPECT_EQ(qel_key_is_locked(key, &locked), QEL_SUCCESS);
    EXPECT_FALSE(locked);
    const std::string prompt = "Enter password for key 0x" + keyid_of(key) + " to unlock: ";
    EXPECT_EQ(shown(), prompt + prompt);
    qel_key_handle_destroy(key);
    qel_ffi_destroy(own);
}

// One password a line from a descriptor.
struct Pipe {
    // `rd` stays open after construction. The tests hand it to set_pass_fd and close the stream
    // they get back.
    int rd = -1, wr = -1;
    explicit Pipe(const std::string &data)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        rd = fds[0];
        wr = fds[1];
        // Nothing reads yet, so the data has to fit into the pipe's own buffer or this write would
        // block.
        EXPECT_EQ(write(wr, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // With the write end closed, a reader meets end of input after the last line instead of
        // waiting for more.
        close(wr);
    }
};

TEST_F(PassEntry, DescriptorGivesOneLinePerRequest)
{
    Pipe  p("first\nsecond\r\n");
    FILE *in = nullptr;
    ASSERT_TRUE(set_pass_fd(&in, p.rd));
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(qel_ffi_set_pass_provider(ffi, ffi_pass_callback_file, in), QEL_SUCCESS);
    // The key and the operation do not influence the answer: the lines are given out in order,
    // without their "\\n" or "\\r\\n", and the third request fails at end of input.
    EXPECT_EQ(ask(primary, "unlock"), "first");
    EXPECT_EQ(ask(nullptr, "encrypt (symmetric)"), "second");
    EXPECT_EQ(ask(nullptr, "decrypt (symmetric)"), std::nullopt);
    EXPECT_EQ(shown(), "");
    std::fclose(in);
}

TEST_F(PassEntry, DescriptorLineLongerThanTheBufferIsCutAndGoesOn)
{
    Pipe  p("abcdefghij\r\nxyz\n");
    FILE *in = nullptr;
    ASSERT_TRUE(set_pass_fd(&in, p.rd));
    // Five bytes hold four characters and the terminator. The ten letters therefore arrive as
    // "abcd", "efgh" and "ij", the last without its line ending, and the next call starts with the
    // following line.
    char buf[5];
    for (const char *expected : {"abcd", "efgh", "ij", "xyz"}) {
        ASSERT_TRUE(ffi_pass_callback_file(ffi, in, nullptr, "decrypt", buf, sizeof(buf)));
        EXPECT_STREQ(buf, expected);
    }
    EXPECT_FALSE(ffi_pass_callback_file(ffi, in, nullptr, "decrypt", buf, sizeof(buf)));
    EXPECT_FALSE(ffi_pass_callback_file(ffi, in, nullptr, "decrypt", buf, 0));
    EXPECT_FALSE(ffi_pass_callback_file(ffi, nullptr, nullptr, "decrypt", buf, sizeof(buf)));
    std::fclose(in);
}

TEST_F(PassEntry, DescriptorStreamKeepsNoFurtherPasswordsInMemory)
{
    // Whatever follows the line asked for is still in the descriptor, not in a stream buffer.
    Pipe  p("one\ntwo\n");
    FILE *in = nullptr;
    ASSERT_TRUE(set_pass_fd(&in, p.rd));
    char buf[64];
    ASSERT_TRUE(ffi_pass_callback_file(ffi, in, nullptr, "decrypt", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "one");
    // One byte is left out of the read below, so the zeroed buffer stays terminated for the string
    // comparison.
    char rest[16] = {0};
    // Reading the descriptor directly gets exactly the 4 bytes of "two\\n". A stream that had read
    // ahead would have left nothing here.
    EXPECT_EQ(read(p.rd, rest, sizeof(rest) - 1), 4);
    EXPECT_STREQ(rest, "two\n");
    std::fclose(in);
}

TEST_F(PassEntry, ClosedDescriptorCannotBeOpened)
{
    // Duplicating a descriptor and closing it again yields a number that was valid a moment ago
    // and no longer is.
    int fd = dup(2);
    ASSERT_GE(fd, 0);
    close(fd);
    // Both results start with the opposite of what is expected, so the test notices if set_pass_fd
    // leaves one of them untouched.
    FILE *in = stdin;
    bool  ok = true;
    std::string err = qel_test::logged([&] { ok = set_pass_fd(&in, fd); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(err, "Cannot open fd " + std::to_string(fd) + " for reading\n");
}

TEST_F(PassEntry, FixedPasswordFitsTheBufferOrIsRefused)
{
    struct Case {
        const char *text;
        size_t      size;
        bool        given;
    };
    // The text needs room for its terminator: 7 characters fit into 8 bytes, 8 do not, and the
    // empty text fits into 1. A missing text is refused whatever the size.
    const Case cases[] = {
      {"secret", 256, true}, {"1234567", 8, true}, {"12345678", 8, false},
      {"", 1, true},         {"a", 1, false},      {"secret", 0, false},
      {nullptr, 256, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(none)") + " in " + std::to_string(c.size));
        char buf[256];
        // Filling the buffer with X makes a missing terminator show up in the comparison below.
        std::memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(ffi_pass_callback_string(ffi, const_cast<char *>(c.text), nullptr, "sign", buf,
                                           c.size),
                  c.given);
        if (c.given) {
            EXPECT_STREQ(buf, c.text);
        }
    }
    // Through the library: every request gets the same text.
    std::string text = "fixed";
    ASSERT_EQ(qel_ffi_set_pass_provider(ffi, ffi_pass_callback_string, text.data()), QEL_SUCCESS);
    EXPECT_EQ(ask(primary, "unlock"), "fixed");
    EXPECT_EQ(ask(nullptr, "encrypt (symmetric)"), "fixed");
    EXPECT_EQ(shown(), "");
}

TEST(KeyCallback, HiddenRecipientNoticeIsPrintedOnceAndNothingElse)
{
    cli_qel_t q;
    // Requests for other keys print nothing; what the message names is never printed.
    const std::pair<const char *, const char *> ignored[] = {
      {"keyid", "0000000000000001"},
      {"keyid", "00000000000000000"},
      {"keyid", "000000000000000"},
      {"fingerprint", "0000000000000000"},
      {"userid", "0000000000000000"},
      {"keyid", "\x1b]0;owned\x07\r\n"},
      {"userid", "evil\x1b[2J"},
    };
    for (auto [type, id] : ignored) {
        // The callback prints only for type "keyid" with exactly 16 zeros: 15 or 17 zeros, or
        // another type, stay silent. The names with control characters show that outside text does
        // not reach the log.
        EXPECT_EQ(qel_test::logged([&] { ffi_key_callback(nullptr, &q, type, id, true); }), "");
    }
    EXPECT_FALSE(q.hidden_recipient_noted);

    const std::string notice =
      "This message has hidden recipient. Will attempt to use all secret keys for decryption.\n";
    // The type is matched without regard to case, but the three calls share `q`, whose flag is set
    // by the first, so one notice is logged in all.
    std::string err = qel_test::logged([&] {
        ffi_key_callback(nullptr, &q, "keyid", "0000000000000000", true);
        ffi_key_callback(nullptr, &q, "KEYID", "0000000000000000", false);
        ffi_key_callback(nullptr, &q, "KeyId", "0000000000000000", true);
    });
    EXPECT_EQ(err, notice);
    EXPECT_TRUE(q.hidden_recipient_noted);

    // A fresh object is needed to show that "KEYID" triggers the notice by itself, since in `q`
    // the flag would already silence it.
    cli_qel_t upper;
    EXPECT_EQ(qel_test::logged([&] { ffi_key_callback(nullptr, &upper, "KEYID", "0000000000000000", true); }),
              notice);
}

TEST(KeyCallback, HiddenRecipientOfAGnupgMessageIsNotedOnce)
{
    // gpg leaves the recipient's key id out (all zeros): the library, allowed to try every
    // secret key, asks the key callback for that key id on each decryption.
    qel_test::GnupgHome gpg;
    std::string         fp = gpg.gen_key("hidden <hidden@example.org>", "ed25519", "sign");
    // The ed25519 primary is made for signing, so gpg needs an encryption subkey before it can
    // encrypt to this key.
    gpg.gpg_ok({"--quick-add-key", fp, "cv25519", "encr", "never"});
    qel_test::bytes msg = gpg.gpg_ok({"--trust-model", "always", "--throw-keyids", "--encrypt",
                                      "-r", fp},
                                     qel_test::to_bytes("for nobody in particular"));

    qel_ffi_t ffi = nullptr;
    ASSERT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS);
    cli_qel_t q;
    // Only the key callback is installed and no key is loaded, so the library has to ask for one,
    // and the decryption is expected to fail below.
    ASSERT_EQ(qel_ffi_set_key_provider(ffi, ffi_key_callback, &q), QEL_SUCCESS);
    std::string err = qel_test::logged([&] {
        // Both rounds use the same `q`. The second repeats the request for the zero key id and
        // must not log the notice again.
        for (int i = 0; i < 2; i++) {
            qel_input_t  in = nullptr;
            qel_output_t out = nullptr;
            ASSERT_EQ(qel_input_from_memory(&in, msg.data(), msg.size(), false), QEL_SUCCESS);
            ASSERT_EQ(qel_output_to_null(&out), QEL_SUCCESS);
            qel_op_verify_t op = nullptr;
            ASSERT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
            ASSERT_EQ(qel_op_verify_set_flags(op, QEL_VERIFY_ALLOW_HIDDEN_RECIPIENT), QEL_SUCCESS);
            EXPECT_NE(qel_op_verify_execute(op), QEL_SUCCESS);
            qel_op_verify_destroy(op);
            qel_input_destroy(in);
            qel_output_destroy(out);
        }
    });
    const std::string notice =
      "This message has hidden recipient. Will attempt to use all secret keys for decryption.\n";
    EXPECT_TRUE(q.hidden_recipient_noted);
    // The library may log messages of its own about the failed decryption, so the notice is
    // searched for, once from the start and once behind the first hit, instead of comparing the
    // whole log.
    size_t first = err.find(notice);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(notice, first + 1), std::string::npos) << err;
    qel_ffi_destroy(ffi);
}

// ---- The terminal ----

using Clock = std::chrono::steady_clock;

// Also false when the modes cannot be read, so a failed tcgetattr looks the same as echo being
// off.
bool
echo_on(int fd)
{
    termios t{};
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO);
}

// A pseudo-terminal; the test keeps both sides open, so its modes can be read at any time.
struct Pty {
    // `master` plays the keyboard and the screen; `slave` is the terminal the child uses. As both
    // stay open in the test, the modes can still be read after the child has ended.
    int         master = -1, slave = -1;
    std::string output; // what was written to the terminal

    Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    ~Pty()
    {
        close(master);
        close(slave);
    }
    // Takes what is ready now and does not wait: a zero timeout ends the loop once nothing is
    // pending.
    void drain()
    {
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char    buf[256];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            output.append(buf, static_cast<size_t>(n));
        }
    }
    // Waits until echo is `on` (at most ten seconds).
    bool wait_echo(bool on)
    {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            // Collecting output while waiting keeps the prompt from filling the terminal's buffer
            // and gathers it for later comparison.
            drain();
            if (echo_on(slave) == on) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Bytes written to the master pass through the terminal's input handling, so a control
    // character here can raise a signal just as the key would.
    void type(const std::string &text)
    {
        EXPECT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

// Reads up to `size` bytes from `fd` within ten seconds.
std::string
read_within(int fd, size_t size)
{
    std::string res;
    auto        end = Clock::now() + std::chrono::seconds(10);
    // Returns early when the size is reached or the writer closes its end. Callers that ask for
    // more bytes than expected therefore get the complete text as soon as the child exits.
    while (res.size() < size && Clock::now() < end) {
        pollfd p{fd, POLLIN, 20};
        // Short waits let the loop check its ten-second limit again even if nothing arrives.
        if (poll(&p, 1, 20) > 0) {
            char    buf[256];
            ssize_t n = read(fd, buf, std::min(sizeof(buf), size - res.size()));
            if (n <= 0) {
                break;
            }
            res.append(buf, static_cast<size_t>(n));
        }
    }
    return res;
}

// Polls instead of blocking, so a child stuck in its prompt cannot hang the test. After ten
// seconds the child is killed and still waited for, which leaves no zombie, and `timed_out` tells
// this apart from a child that ended by itself.
int
wait_child(pid_t pid, bool &timed_out)
{
    auto end = Clock::now() + std::chrono::seconds(10);
    int  status = 0;
    while (Clock::now() < end) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            timed_out = false;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    timed_out = true;
    return status;
}

// Ignored signals and the signal mask are inherited through fork, so a child started under a
// runner that changed them would not react as expected. The core limit is zero because the default
// action of SIGQUIT would otherwise write a dump.
void
default_signals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN}) {
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// A child in its own session with `slave` as its controlling terminal: runs `body`, whose
// result text goes to the returned descriptor.
pid_t
prompt_child(Pty &pty, int &result_fd, const std::function<std::string()> &body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        default_signals();
        // Only a session leader without a controlling terminal can acquire one, so the new session
        // has to come before the ioctl.
        setsid();
        if (ioctl(pty.slave, TIOCSCTTY, 0) != 0) {
            _exit(90);
        }
        std::string res = body();
        if (write(fds[1], res.data(), res.size()) != static_cast<ssize_t>(res.size())) {
            _exit(91);
        }
        // _exit skips exit handlers and does not flush stream buffers copied from the parent.
        // Status 90 means the terminal could not be acquired, 91 that the result was not written
        // in full.
        _exit(0);
    }
    // The parent must drop its copy of the write end, or read_within would not see end of input
    // when the child exits.
    close(fds[1]);
    result_fd = fds[0];
    return pid;
}

// The password read in a child, with what the child saw afterwards.
std::string
read_password(cli_qel_t &q)
{
    char buf[64];
    bool ok = stdin_getpass("Password: ", buf, sizeof(buf), &q);
    // Starts zeroed, so a descriptor that is not a terminal leaves the flags at zero and is
    // reported as "noecho".
    termios t{};
    // Looks at the terminal after the prompt has returned, on the user's stream if one is set and
    // otherwise on the controlling terminal.
    int     fd = q.user_in ? fileno(q.user_in) : open("/dev/tty", O_RDWR | O_NOCTTY);
    tcgetattr(fd, &t);
    return std::string(ok ? "read " : "failed ") + buf + ((t.c_lflag & ECHO) ? " echo" : " noecho");
}

TEST(PassTerminal, PromptReadsTheTerminalWithoutEcho)
{
    Pty   pty;
    int   result = -1;
    pid_t pid = prompt_child(pty, result, [] {
        cli_qel_t q;
        return read_password(q);
    });
    // Echo going off is the sign that the child has reached its prompt. Anything typed earlier
    // would be echoed and spoil the output check.
    ASSERT_TRUE(pty.wait_echo(false));
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    // ECHONL still shows the newline while other characters stay hidden, which is where the
    // "\\r\\n" in the expected output comes from. ISIG keeps the interrupt keys working, and
    // ICANON keeps input line by line.
    EXPECT_TRUE(t.c_lflag & ECHONL);
    EXPECT_TRUE(t.c_lflag & ISIG);
    EXPECT_TRUE(t.c_lflag & ICANON);
    pty.type("s3cret\n");
    EXPECT_EQ(read_within(result, 64), "read s3cret echo");
    bool timed_out = true;
    int  status = wait_child(pid, timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pty.drain();
    // The prompt and the newline were shown, the password was not.
    EXPECT_EQ(pty.output, "Password: \r\n");
    EXPECT_TRUE(echo_on(pty.slave));
    close(result);
}

TEST(PassTerminal, NottyPromptOnUserStreamsThatAreATerminal)
{
    Pty   pty;
    int   result = -1;
    pid_t pid = prompt_child(pty, result, [&pty] {
        cli_qel_t q;
        q.cfg.set_bool("notty", true);
        // Each stream gets its own duplicate, so closing one does not close the other or the
        // terminal itself.
        q.user_in = fdopen(dup(pty.slave), "r");
        q.user_out = fdopen(dup(pty.slave), "w");
        return read_password(q);
    });
    ASSERT_TRUE(pty.wait_echo(false));
    pty.type("typed\n");
    EXPECT_EQ(read_within(result, 64), "read typed echo");
    bool timed_out = true;
    wait_child(pid, timed_out);
    EXPECT_FALSE(timed_out);
    pty.drain();
    EXPECT_EQ(pty.output, "Password: \r\n");
    close(result);
}

TEST(PassTerminal, WithoutATerminalTheUserStreamsAreUsed)
{
    int   fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setsid(); // no controlling terminal any more
        cli_qel_t q;
        q.user_in = stream_of("answer\n");
        q.user_out = std::tmpfile();
        std::string res = read_password(q);
        res += " [" + content(q.user_out) + "]";
        _exit(write(fds[1], res.data(), res.size()) == static_cast<ssize_t>(res.size()) ? 0 : 91);
    }
    close(fds[1]);
    // "noecho" does not mean a changed terminal here: the input is a temporary file, which has no
    // terminal modes to read. No newline follows the prompt, as there is no terminal to echo one.
    EXPECT_EQ(read_within(fds[0], 128), "read answer noecho [Password: ]");
    bool timed_out = true;
    wait_child(pid, timed_out);
    EXPECT_FALSE(timed_out);
    close(fds[0]);
}

TEST(PassTerminal, SignalDuringThePromptRestoresEcho)
{
    struct Case {
        int         sig;
        const char *typed; // the key that raises it, or null to send it
    };
    // The bytes 0x03 and 0x1c are the interrupt and quit keys. The terminal turns them into
    // signals for its foreground group, which is why the child needs it as controlling terminal;
    // the other two signals are sent with kill.
    const Case cases[] = {{SIGTERM, nullptr}, {SIGHUP, nullptr}, {SIGINT, "\x03"}, {SIGQUIT, "\x1c"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        Pty   pty;
        int   result = -1;
        pid_t pid = prompt_child(pty, result, [] {
            cli_qel_t q;
            return read_password(q);
        });
        ASSERT_TRUE(pty.wait_echo(false));
        // No newline follows, so the read is still waiting when the signal arrives.
        pty.type("half");
        if (c.typed) {
            pty.type(c.typed);
        } else {
            kill(pid, c.sig);
        }
        bool timed_out = true;
        int  status = wait_child(pid, timed_out);
        EXPECT_FALSE(timed_out);
        // The child has to die from the signal itself. Restoring echo and then exiting normally
        // would hide from a parent process that the prompt was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        EXPECT_TRUE(echo_on(pty.slave));
        // What was typed of the password is not left for the next reader.
        int pending = -1;
        EXPECT_EQ(ioctl(pty.slave, FIONREAD, &pending), 0);
        EXPECT_EQ(pending, 0);
        close(result);
    }
}

// A handler receives only the signal number, so the descriptor it writes to has to be global. The
// child sets it before installing the handler.
int handler_pipe = -1;
// Reports its run with a single byte, using write because POSIX allows that call inside a signal
// handler.
void
own_handler(int)
{
    char c = 'h';
    (void) !write(handler_pipe, &c, 1);
}

TEST(PassTerminal, PreviousHandlerRunsThenTheReadGoesOnWithoutEcho)
{
    Pty pty;
    int hp[2];
    ASSERT_EQ(pipe(hp), 0);
    int   result = -1;
    pid_t pid = prompt_child(pty, result, [&hp] {
        handler_pipe = hp[1];
        struct sigaction own {};
        own.sa_handler = own_handler;
        sigaction(SIGTERM, &own, nullptr);
        cli_qel_t   q;
        std::string res = read_password(q);
        // Reads back the action for SIGTERM once the prompt is over: the prompt may replace the
        // handler while it reads but has to put this one back.
        struct sigaction now {};
        sigaction(SIGTERM, nullptr, &now);
        return res + (now.sa_handler == own_handler ? " restored" : " lost");
    });
    close(hp[1]);
    ASSERT_TRUE(pty.wait_echo(false));
    kill(pid, SIGTERM);
    // The byte proves that the program's own handler ran; only after it does the test check for
    // echo being off and type the answer.
    EXPECT_EQ(read_within(hp[0], 1), "h");
    ASSERT_TRUE(pty.wait_echo(false));
    pty.type("after\n");
    EXPECT_EQ(read_within(result, 64), "read after echo restored");
    bool timed_out = true;
    wait_child(pid, timed_out);
    EXPECT_FALSE(timed_out);
    pty.drain();
    // The prompt appears once, so the read continued after the signal without asking again.
    EXPECT_EQ(pty.output, "Password: \r\n");
    close(hp[0]);
    close(result);
}

TEST(PassTerminal, StopRestoresEchoAndContinueTurnsItOffAgain)
{
    // The prompt runs in a process group of its own under a parent in the same session, so
    // that a stop is not discarded as it is for an orphaned group; that parent reports the
    // terminal's echo while the prompt is stopped, then continues it.
    Pty pty;
    int st[2];
    ASSERT_EQ(pipe(st), 0);
    int   result = -1;
    pid_t pid = prompt_child(pty, result, [&pty, &st] {
        int   res[2];
        if (pipe(res) != 0) {
            return std::string("no pipe");
        }
        pid_t gc = fork();
        if (gc == 0) {
            setpgid(0, 0);
            // Setting the foreground group from a background group raises SIGTTOU, which would
            // stop the process right here. It is ignored for this one call and then set back to
            // default before the prompt starts.
            signal(SIGTTOU, SIG_IGN);
            // The new group has to be in the foreground to read the terminal and to receive the
            // suspend key.
            tcsetpgrp(pty.slave, getpgrp());
            signal(SIGTTOU, SIG_DFL);
            cli_qel_t   q;
            std::string r = read_password(q);
            struct sigaction now {};
            sigaction(SIGTSTP, nullptr, &now);
            r += now.sa_handler == SIG_DFL ? " default" : " changed";
            _exit(write(res[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 91);
        }
        close(res[1]);
        int status = 0;
        // WUNTRACED makes waitpid return when the prompt is stopped, not just when it ends. An
        // exit at this point means that the suspend key did not stop it.
        if (waitpid(gc, &status, WUNTRACED) != gc || !WIFSTOPPED(status)) {
            return std::string("not stopped");
        }
        char seen = echo_on(pty.slave) ? '1' : '0';
        (void) !write(st[1], &seen, 1);
        // Sent only after echo was sampled, since continuing turns it off again.
        kill(gc, SIGCONT);
        std::string r = read_within(res[0], 128);
        waitpid(gc, &status, 0);
        return r;
    });
    close(st[1]);
    ASSERT_TRUE(pty.wait_echo(false));
    pty.type("\x1a"); // the suspend key
    // The "1" is the echo state seen during the stop: a shell taking over the terminal would show
    // what is typed.
    EXPECT_EQ(read_within(st[0], 1), "1");
    ASSERT_TRUE(pty.wait_echo(false));
    pty.type("later\n");
    // " default" tells that the action for SIGTSTP was back at its default once the prompt had
    // finished.
    EXPECT_EQ(read_within(result, 128), "read later echo default");
    bool timed_out = true;
    wait_child(pid, timed_out);
    EXPECT_FALSE(timed_out);
    close(st[0]);
    close(result);
}

} // namespace
