// The signing operation through the C interface: attached, cleartext and detached signatures by
// keys that gpg made (RSA, Ed25519, NIST P-256, a signing subkey), which gpg verifies; several
// signers with their own hashes and times; compression and literal-data fields as gpg lists
// them; locked and missing secret keys, and the argument checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/types.h"
#include "qel/qel.h"
#include "support/ffi_op_peers.h"
#include "support/file_checks.h"
#include "support/ffi_pass_cb.h"
#include "support/framed_packets.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace ffi_op_test;
using qel_test::PassCb;
using qel_test::contains;
using qel_test::logged;

namespace {

// Lines of text with trailing spaces and a line starting with a dash, which the cleartext
// form escapes.
const std::string TEXT = "First line of the signed text\n"
                         "- a line that starts with a dash\n"
                         "From the start of a line\n"
                         "trailing spaces   \n"
                         "last line\n";

// Text as a cleartext signature covers it: each line without trailing blanks and line end, the
// lines joined with CR LF, empty lines at the end dropped. gpg hands out the text that way.
std::string
as_signed_text(const bytes &data)
{
    // Splits at LF, trims each line, drops empty lines at the end, then joins again. "trailing
    // spaces   \nlast line\n" becomes "trailing spaces\r\nlast line\r\n". The test puts both gpg's
    // output and the original data through it, so differences that a cleartext signature does not
    // cover cannot fail the comparison.
    std::vector<std::string> lines;
    std::string              line;
    for (uint8_t b : data) {
        if (b == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += char(b);
        }
    }
    // What follows the last LF is a line too. For data that ends in LF this adds an empty line,
    // which the loop below drops again, so text with and without a final line end gives the same
    // result.
    lines.push_back(line);
    for (auto &l : lines) {
        // CR is trimmed along with blanks, so input with CR LF line ends and input with plain LF
        // come out alike.
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) {
            l.pop_back();
        }
    }
    // Runs after the trimming, so lines at the end that held nothing but blanks go as well. Empty
    // lines in the middle stay. Empty data leaves no lines and gives an empty string.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    std::string out;
    for (const auto &l : lines) {
        out += l + "\r\n";
    }
    return out;
}

// The numeric values 0, 1 and 2 show up in the traces of failed cases.
enum class Kind { Attached, Cleartext, Detached };

// Picks the create call for a kind, so that one test body can run over several kinds. The result
// code is passed through unchanged and the new operation lands in *op; the caller has to destroy
// it.
qel_result_t
create(Kind kind, qel_op_sign_t *op, qel_ffi_t ffi, qel_input_t in, qel_output_t out)
{
    switch (kind) {
    case Kind::Cleartext:
        return qel_op_sign_cleartext_create(op, ffi, in, out);
    case Kind::Detached:
        return qel_op_sign_detached_create(op, ffi, in, out);
    // Attached takes the default branch, which also gives the function a return on every path.
    default:
        return qel_op_sign_create(op, ffi, in, out);
    }
}

// Making keys with gpg is slow, so one set is shared by the whole suite. The tests load exported
// keys into an Ffi of their own; protecting or locking a key there does not reach the next test or
// loop pass.
class FfiOpSign : public ::testing::Test {
  protected:
    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and null
    // outside that span.
    static inline Peers *     peers = nullptr;
    // A primary key that only certifies, with an Ed25519 signing subkey.
    static inline std::string cert_only, sign_sub;
    // The secret key export, made after the subkey was added, so that it holds both.
    static inline bytes       cert_only_export;

    static void SetUpTestSuite()
    {
        peers = new Peers();
        GnupgHome &home = peers->home;
        // The key made here gets an empty passphrase. The home's passphrase is set to "password"
        // again at the end, whether or not the key could be made.
        home.passphrase = "";
        // The "cert" usage keeps the primary key from signing data, so a data signature has to
        // come from the subkey.
        cert_only = home.gen_key("Cert Only <cert@peer.test>", "ed25519", "cert", "never");
        if (!cert_only.empty()) {
            home.gpg_ok({"--quick-add-key", cert_only, "ed25519", "sign", "never"});
            auto fps = home.fingerprints(cert_only);
            // The list is expected to hold the primary key first and the subkey second. With any
            // other count sign_sub stays empty, and SetUp then fails each test instead of letting
            // it compare against a wrong fingerprint.
            sign_sub = fps.size() == 2 ? fps[1] : "";
            cert_only_export = home.gpg_ok({"--export-secret-keys", cert_only});
        }
        home.passphrase = "password";
    }
    static void TearDownTestSuite()
    {
        delete peers;
        peers = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use peers and
        // sign_sub without checking them again.
        ASSERT_TRUE(peers && peers->ready());
        ASSERT_FALSE(sign_sub.empty());
    }
    const GnupgHome &home() const { return peers->home; }

    // gpg's answer to the signed output: verifying a detached signature against `data`,
    // verifying and extracting otherwise.
    GpgResult gpg_check(Kind kind, const bytes &signed_out, const bytes &data,
                        const std::vector<std::string> &extra = {}) const
    {
        // Extra options go first because gpg wants its options ahead of the command and the file
        // names.
        std::vector<std::string> args = extra;
        std::string              file = message_file(home(), signed_out);
        if (kind == Kind::Detached) {
            // gpg takes the signature file first and the signed data second.
            args.insert(args.end(), {"--verify", file, message_file(home(), data)});
        } else {
            // For a message that is signed but not encrypted, --decrypt verifies the signature and
            // also writes out the content, which the callers compare with what they signed.
            args.insert(args.end(), {"--decrypt", file});
        }
        return gpg_status(home(), args);
    }
};

// Runs 3 kinds x 3 keys x 2 armor settings, 18 cases in all. Neither hash nor times are set, so
// this also pins down the defaults.
TEST_F(FfiOpSign, GpgVerifiesEachKindAndKey)
{
    const bytes data(TEXT.begin(), TEXT.end());
    struct Case {
        Kind        kind;
        const char *key;
        bool        armor;
    };
    std::vector<Case> cases;
    for (Kind kind : {Kind::Attached, Kind::Cleartext, Kind::Detached}) {
        for (const char *key : {"rsa", "ed25519", "nistp256"}) {
            for (bool armor : {false, true}) {
                cases.push_back({kind, key, armor});
            }
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " kind " + std::to_string(int(c.kind)) +
                     (c.armor ? " armored" : ""));
        Ffi ffi;
        peers->load_all(ffi);
        Input         in(data);
        Output        out;
        qel_op_sign_t op = nullptr;
        ASSERT_EQ(create(c.kind, &op, ffi, in, out), QEL_SUCCESS);
        // Armor is the cleartext form's own business: the flag changes nothing there.
        EXPECT_EQ(qel_op_sign_set_armor(op, c.armor), QEL_SUCCESS);
        // The fingerprint is that of the primary key, and the check at the end expects the same
        // one: these keys sign with the primary key itself.
        Handle h(ffi, peers->key(c.key).fpr);
        ASSERT_EQ(qel_op_sign_add_signature(op, h, nullptr), QEL_SUCCESS);
        ASSERT_EQ(qel_op_sign_execute(op), QEL_SUCCESS);
        EXPECT_EQ(qel_op_sign_destroy(op), QEL_SUCCESS);
        bytes       msg = out.data();
        std::string text = qel_test::to_string(msg);
        switch (c.kind) {
        case Kind::Cleartext:
            // rfind with position 0 is a "starts with" test. The armor header line, the Hash
            // header and the empty line after it have to match to the byte.
            EXPECT_EQ(text.rfind("-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA256\r\n\r\n", 0), 0u)
              << text;
            // Dash escaping puts "- " before the line, so "- a line" turns into "- - a line".
            EXPECT_TRUE(contains(text, "\n- - a line that starts with a dash\n")) << text;
            EXPECT_TRUE(contains(text, "-----BEGIN PGP SIGNATURE-----")) << text;
            break;
        case Kind::Detached:
            if (c.armor) {
                EXPECT_EQ(text.rfind("-----BEGIN PGP SIGNATURE-----", 0), 0u) << text;
            } else {
                // The signature alone.
                auto pkts = qel_test::framed_packets(msg);
                // Exactly one packet: a literal data packet beside the signature would mean that
                // the content had been written too.
                ASSERT_EQ(pkts.size(), 1u);
                EXPECT_EQ(pkts[0].tag, PGP_PKT_SIGNATURE);
            }
            break;
        default:
            // Checks both directions: the armor header is there when asked for and absent when
            // not.
            EXPECT_EQ(text.rfind("-----BEGIN PGP MESSAGE-----", 0) == 0, c.armor);
        }

        GpgResult g = gpg_check(c.kind, msg, data);
        ASSERT_EQ(g.status, 0) << g.err;
        if (c.kind == Kind::Attached) {
            // An attached signature carries the data itself, so every byte must come back,
            // trailing spaces included.
            EXPECT_EQ(g.plain, data);
        } else if (c.kind == Kind::Cleartext) {
            EXPECT_EQ(as_signed_text(g.plain), as_signed_text(data));
        }
        auto sigs = valid_sigs(g.statuses);
        ASSERT_EQ(sigs.size(), 1u) << g.statuses;
        EXPECT_EQ(sigs[0].fpr, peers->key(c.key).fpr);
        // Class 1 is a signature over canonical text, class 0 one over binary data.
        EXPECT_EQ(sigs[0].sigclass, c.kind == Kind::Cleartext ? 1 : 0);
        EXPECT_EQ(sigs[0].hash, PGP_HASH_SHA256);
    }
}

// The key handle given to the operation cannot sign by itself, so the library has to find the
// subkey that can. Success alone would not show which key was used; the fingerprint reported by
// gpg does.
TEST_F(FfiOpSign, SigningSubkeyOfACertifyOnlyKey)
{
    Ffi ffi;
    ffi.load(cert_only_export);
    const bytes data(TEXT.begin(), TEXT.end());
    for (Kind kind : {Kind::Attached, Kind::Detached}) {
        SCOPED_TRACE(int(kind));
        Input         in(data);
        Output        out;
        qel_op_sign_t op = nullptr;
        ASSERT_EQ(create(kind, &op, ffi, in, out), QEL_SUCCESS);
        // The handle names the primary key; only its subkey can sign.
        Handle h(ffi, cert_only);
        ASSERT_EQ(qel_op_sign_add_signature(op, h, nullptr), QEL_SUCCESS);
        ASSERT_EQ(qel_op_sign_execute(op), QEL_SUCCESS);
        qel_op_sign_destroy(op);
        GpgResult g = gpg_check(kind, out.data(), data);
        ASSERT_EQ(g.status, 0) << g.err;
        auto sigs = valid_sigs(g.statuses);
        ASSERT_EQ(sigs.size(), 1u) << g.statuses;
        // gpg reports the fingerprint of the key that made the signature, here the subkey and not
        // the primary key.
        EXPECT_EQ(sigs[0].fpr, sign_sub);
    }
}

// Three signers mix their own values with those of the operation. What is set on an entry wins for
// that entry, field by field; whatever it leaves unset comes from the operation.
TEST_F(FfiOpSign, SignersWithTheirOwnHashAndTimes)
{
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t day = 86400;
    const bytes    data(TEXT.begin(), TEXT.end());
    for (Kind kind : {Kind::Attached, Kind::Cleartext, Kind::Detached}) {
        SCOPED_TRACE(int(kind));
        Ffi ffi;
        peers->load_all(ffi);
        // Signatures made "now" would lie 30 days ahead; gpg looks at them 60 days ahead.
        ASSERT_EQ(qel_set_timestamp(ffi, now + 30 * day), QEL_SUCCESS);
        Input         in(data);
        Output        out;
        qel_op_sign_t op = nullptr;
        ASSERT_EQ(create(kind, &op, ffi, in, out), QEL_SUCCESS);
        Handle rsa(ffi, peers->key("rsa").fpr), ed(ffi, peers->key("ed25519").fpr),
          nist(ffi, peers->key("nistp256").fpr);
        // Handles to the entries inside the operation. They are used before the operation is
        // destroyed and are not destroyed on their own. The third signer is added without asking
        // for a handle and so takes all its values from the operation.
        qel_op_sign_signature_t first = nullptr, second = nullptr;
        ASSERT_EQ(qel_op_sign_add_signature(op, rsa, &first), QEL_SUCCESS);
        ASSERT_EQ(qel_op_sign_add_signature(op, ed, &second), QEL_SUCCESS);
        ASSERT_EQ(qel_op_sign_add_signature(op, nist, nullptr), QEL_SUCCESS);
        ASSERT_NE(first, second);
        // The first entry has its own hash and expiration, the second its own creation time; the
        // two sets do not overlap, so each fallback is tested separately.
        EXPECT_EQ(qel_op_sign_signature_set_hash(first, "sha512"), QEL_SUCCESS);
        EXPECT_EQ(qel_op_sign_signature_set_creation_time(second, uint32_t(now + 20 * day)), QEL_SUCCESS);
        // Expiration is a number of seconds counted from the creation time, not a date: 100 days
        // is 8640000.
        EXPECT_EQ(qel_op_sign_signature_set_expiration_time(first, uint32_t(100 * day)), QEL_SUCCESS);
        // The operation's values, read at execute: after the entries were added.
        EXPECT_EQ(qel_op_sign_set_hash(op, "SHA384"), QEL_SUCCESS);
        // Replaces the context's time of day 30 for entries without a creation time of their own.
        // If it were ignored, those signatures would be dated day 30 instead of day 10.
        EXPECT_EQ(qel_op_sign_set_creation_time(op, uint32_t(now + 10 * day)), QEL_SUCCESS);
        EXPECT_EQ(qel_op_sign_set_expiration_time(op, uint32_t(200 * day)), QEL_SUCCESS);
        ASSERT_EQ(qel_op_sign_execute(op), QEL_SUCCESS);
        qel_op_sign_destroy(op);

        // The "!" freezes gpg's clock at the given time. Day 60 lies after the latest creation,
        // day 20, and before the earliest expiration, day 110, so all three signatures count as
        // valid.
        GpgResult g = gpg_check(kind, out.data(), data,
                                {"--faked-system-time", std::to_string(now + 60 * day) + "!"});
        ASSERT_EQ(g.status, 0) << g.err;
        auto sigs = valid_sigs(g.statuses);
        ASSERT_EQ(sigs.size(), 3u) << g.statuses;
        // Matched by fingerprint, so the test does not depend on the order in which gpg reports
        // the signatures.
        for (const auto &v : sigs) {
            if (v.fpr == peers->key("rsa").fpr) {
                EXPECT_EQ(v.hash, PGP_HASH_SHA512);
                EXPECT_EQ(v.created, now + 10 * day);
                // Created on day 10 by the operation's value, plus the entry's own 100 days: day
                // 110.
                EXPECT_EQ(v.expires, now + 110 * day);
            } else if (v.fpr == peers->key("ed25519").fpr) {
                EXPECT_EQ(v.hash, PGP_HASH_SHA384);
                EXPECT_EQ(v.created, now + 20 * day);
                // Created on day 20 by the entry's own value, plus the operation's 200 days: day
                // 220.
                EXPECT_EQ(v.expires, now + 220 * day);
            } else {
                // Three signatures are known to exist, so whatever is neither RSA nor Ed25519 must
                // be the third signer.
                EXPECT_EQ(v.fpr, peers->key("nistp256").fpr);
                EXPECT_EQ(v.hash, PGP_HASH_SHA384);
                EXPECT_EQ(v.created, now + 10 * day);
                // Both values come from the operation: day 10 plus 200 days is day 210.
                EXPECT_EQ(v.expires, now + 210 * day);
            }
        }
    }
}

TEST_F(FfiOpSign, CompressionAndLiteralFieldsAsGpgListsThem)
{
    const bytes data(TEXT.begin(), TEXT.end());
    // Names are accepted in upper or lower case. Level 0 switches compression off whatever the
    // algorithm, so "ZIP" with 0 gives no compressed packet. A want of -1 means that execute has
    // to fail.
    struct Case {
        const char *zalg;
        int         level;
        int         want; // gpg's algo number, 0 for none
    } cases[] = {
      {"ZIP", 6, 1}, {"zlib", 1, 2}, {"BZIP2", 9, 3}, {"ZIP", 0, 0}, {"Uncompressed", 0, 0},
      // A compressed packet of algorithm 0 is not written: the writer refuses it.
      {"Uncompressed", 6, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zalg) + " " + std::to_string(c.level));
        Ffi ffi;
        peers->load_all(ffi);
        Input         in(data);
        Output        out;
        qel_op_sign_t op = nullptr;
        ASSERT_EQ(qel_op_sign_create(&op, ffi, in, out), QEL_SUCCESS);
        // Succeeds for "Uncompressed" with level 6 as well: the setter checks the name, while the
        // combination is refused at execute.
        EXPECT_EQ(qel_op_sign_set_compression(op, c.zalg, c.level), QEL_SUCCESS);
        EXPECT_EQ(qel_op_sign_set_file_name(op, "notes.txt"), QEL_SUCCESS);
        EXPECT_EQ(qel_op_sign_set_file_mtime(op, 1500000000), QEL_SUCCESS);
        Handle h(ffi, peers->key("ed25519").fpr);
        ASSERT_EQ(qel_op_sign_add_signature(op, h, nullptr), QEL_SUCCESS);
        if (c.want < 0) {
            EXPECT_EQ(qel_op_sign_execute(op), QEL_ERROR_NOT_SUPPORTED);
            qel_op_sign_destroy(op);
            // There is no message to hand to gpg after the refusal.
            continue;
        }
        ASSERT_EQ(qel_op_sign_execute(op), QEL_SUCCESS);
        qel_op_sign_destroy(op);
        bytes       msg = out.data();
        std::string listed = qel_test::to_string(home().gpg_ok({"--list-packets", message_file(home(), msg)}));
        if (c.want) {
            EXPECT_TRUE(contains(listed, ":compressed packet: algo=" + std::to_string(c.want))) << listed;
        } else {
            EXPECT_FALSE(contains(listed, ":compressed packet:")) << listed;
        }
        EXPECT_TRUE(contains(listed, "created 1500000000, name=\"notes.txt\"")) << listed;
        GpgResult g = gpg_check(Kind::Attached, msg, data);
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(g.plain, data);
        // The signature covers the literal header that gpg saw.
        EXPECT_EQ(valid_sigs(g.statuses).size(), 1u) << g.statuses;
        // The fields of gpg's PLAINTEXT line are format, timestamp and file name, so index 1 is
        // the time and index 2 the name.
        auto plaintext = status_lines(g.statuses, "PLAINTEXT");
        ASSERT_EQ(plaintext.size(), 1u);
        EXPECT_EQ(plaintext[0].at(1), "1500000000");
        EXPECT_EQ(plaintext[0].at(2), "notes.txt");
    }
}

// Three passes: no callback at all, a callback with a wrong password and one with the right
// password. The first two must end in the same error and leave no file.
TEST_F(FfiOpSign, LockedSigningKey)
{
    const bytes       data(TEXT.begin(), TEXT.end());
    qel_test::TempDir dir;
    for (const char *answer : {(const char *) nullptr, "wrong", "secret"}) {
        SCOPED_TRACE(answer ? answer : "no callback");
        Ffi ffi;
        peers->load_all(ffi);
        Handle h(ffi, peers->key("nistp256").fpr);
        // Each pass loads the keys anew, so the key can be protected with "secret" every time.
        // Protecting comes before locking, so that unlocking needs this password.
        ASSERT_EQ(qel_key_protect(h, "secret", nullptr, nullptr, nullptr, 1024), QEL_SUCCESS);
        ASSERT_EQ(qel_key_lock(h), QEL_SUCCESS);
        PassCb cb;
        cb.password = answer;
        if (answer) {
            cb.install(ffi);
        }
        std::string   path = dir.file("signed.pgp");
        Input         in(data);
        Output        out(path);
        qel_op_sign_t op = nullptr;
        ASSERT_EQ(qel_op_sign_create(&op, ffi, in, out), QEL_SUCCESS);
        ASSERT_EQ(qel_op_sign_add_signature(op, h, nullptr), QEL_SUCCESS);
        const bool ok = answer && !std::strcmp(answer, "secret");
        // The failure keeps its own code.
        EXPECT_EQ(qel_op_sign_execute(op), ok ? QEL_SUCCESS : QEL_ERROR_BAD_PASSWORD);
        qel_op_sign_destroy(op);
        // The output is closed before the test looks for the file, since a failed run is judged by
        // what remains on disk afterwards.
        out.destroy();
        if (answer) {
            // Checked first because the loop below would pass on an empty list without having
            // tested anything.
            EXPECT_FALSE(cb.ops.empty());
            for (const auto &o : cb.ops) {
                EXPECT_EQ(o, "sign");
            }
        }
        // Locked again after use.
        bool locked = false;
        // The flag starts as false, so a call that left it untouched would fail the next check.
        EXPECT_EQ(qel_key_is_locked(h, &locked), QEL_SUCCESS);
        EXPECT_TRUE(locked);
        EXPECT_EQ(qel_test::exists(path), ok);
        if (ok) {
            GpgResult g = gpg_check(Kind::Attached, qel_test::read_file(path), data);
            ASSERT_EQ(g.status, 0) << g.err;
            EXPECT_EQ(valid_sigs(g.statuses).size(), 1u);
            // The path is the same for each pass. A file left behind would make a failing answer
            // placed after this one look as if it had kept its output.
            std::remove(path.c_str());
        }
    }
}

TEST_F(FfiOpSign, SignerWithoutSecretKey)
{
    Ffi ffi;
    // The export holds the secret key, but the flag loads just the public part, which gives a key
    // that is known to the context yet cannot sign.
    ffi.load(peers->key("ed25519").exported, QEL_LOAD_SAVE_PUBLIC_KEYS);
    qel_test::TempDir dir;
    const std::string path = dir.file("unsigned.sig");
    Input             in(std::string("x"));
    Output            out(path);
    qel_op_sign_t     op = nullptr;
    ASSERT_EQ(qel_op_sign_detached_create(&op, ffi, in, out), QEL_SUCCESS);
    Handle                  h(ffi, peers->key("ed25519").fpr);
    qel_op_sign_signature_t sig = nullptr;
    // The missing secret key is noticed when the signer is added, not at execute, and the entry
    // handle is left null.
    EXPECT_EQ(qel_op_sign_add_signature(op, h, &sig), QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_EQ(sig, nullptr);
    // With no signer the writer refuses to run and the output is not kept.
    EXPECT_EQ(qel_op_sign_execute(op), QEL_ERROR_BAD_PARAMETERS);
    qel_op_sign_destroy(op);
    out.destroy();
    EXPECT_FALSE(qel_test::exists(path));
}

// An operation is used up by its first execute. It still has to be destroyed, but running it again
// must not add to or change the output.
TEST_F(FfiOpSign, RunsOnce)
{
    Ffi ffi;
    peers->load_all(ffi);
    Input         in(std::string("once\n"));
    Output        out;
    qel_op_sign_t op = nullptr;
    ASSERT_EQ(qel_op_sign_cleartext_create(&op, ffi, in, out), QEL_SUCCESS);
    Handle h(ffi, peers->key("ed25519").fpr);
    ASSERT_EQ(qel_op_sign_add_signature(op, h, nullptr), QEL_SUCCESS);
    ASSERT_EQ(qel_op_sign_execute(op), QEL_SUCCESS);
    bytes first = out.data();
    EXPECT_FALSE(first.empty());
    // The code is the one for null pointers although op itself is not null, so callers cannot take
    // it as proof that they passed a null handle.
    EXPECT_EQ(qel_op_sign_execute(op), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(out.data(), first);
    qel_op_sign_destroy(op);
}

// A small message waits in the output's cache until execute's last flush: a sink that refuses
// it then fails the run, and the output is discarded, not kept.
TEST_F(FfiOpSign, SinkThatFailsOnTheLastFlushFailsTheRun)
{
    // Filled in by the callbacks through their context pointer, and read after the output is gone.
    struct Sink {
        size_t writes = 0;
        int    closed = 0;
        bool   discard = false;
    };
    // Counts the call and refuses the data. The lambdas capture nothing, as otherwise they would
    // not convert to the plain function pointers of the C interface; their state comes in through
    // ctx.
    auto writer = [](void *ctx, const void *, size_t) -> bool {
        static_cast<Sink *>(ctx)->writes++;
        return false;
    };
    auto closer = [](void *ctx, bool discard) {
        static_cast<Sink *>(ctx)->closed++;
        static_cast<Sink *>(ctx)->discard = discard;
    };
    // Hides the outer Kind within this test, because encrypting with a signature is a fourth case
    // here. The local variable create below hides the helper function in the same way.
    enum Kind { ATTACHED, CLEARTEXT, DETACHED, ENCRYPTED };
    for (Kind kind : {ATTACHED, CLEARTEXT, DETACHED, ENCRYPTED}) {
        SCOPED_TRACE(kind);
        Ffi ffi;
        peers->load_all(ffi);
        Handle       h(ffi, peers->key("ed25519").fpr);
        Input        in(std::string("small\n"));
        // Declared outside the branches because the output keeps its address until
        // qel_output_destroy, which runs the closer.
        Sink         sink;
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_callback(&out, writer, closer, &sink), QEL_SUCCESS);
        qel_result_t res = QEL_SUCCESS;
        if (kind == ENCRYPTED) {
            qel_op_encrypt_t op = nullptr;
            ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
            // The same key serves as recipient and signer, so one handle is enough.
            ASSERT_EQ(qel_op_encrypt_add_recipient(op, h), QEL_SUCCESS);
            ASSERT_EQ(qel_op_encrypt_add_signature(op, h, nullptr), QEL_SUCCESS);
            res = qel_op_encrypt_execute(op);
            qel_op_encrypt_destroy(op);
        } else {
            qel_op_sign_t op = nullptr;
            auto create = kind == ATTACHED  ? qel_op_sign_create :
                          kind == CLEARTEXT ? qel_op_sign_cleartext_create :
                                              qel_op_sign_detached_create;
            ASSERT_EQ(create(&op, ffi, in, out), QEL_SUCCESS);
            ASSERT_EQ(qel_op_sign_add_signature(op, h, nullptr), QEL_SUCCESS);
            res = qel_op_sign_execute(op);
            qel_op_sign_destroy(op);
        }
        // The refused write must reach the caller as the result of execute. Learning of it when
        // the output is destroyed would be too late, as that call succeeds here.
        EXPECT_EQ(res, QEL_ERROR_FILE_WRITE);
        // At least one write: how often the output tries is left open.
        EXPECT_GE(sink.writes, 1u);
        EXPECT_EQ(qel_output_destroy(out), QEL_SUCCESS);
        // The closer runs exactly once, even though a write failed before it.
        EXPECT_EQ(sink.closed, 1);
        EXPECT_TRUE(sink.discard);
    }
}

TEST_F(FfiOpSign, NullArgumentsAndBadNames)
{
    Ffi ffi;
    peers->load_all(ffi);
    Input         in(std::string("x"));
    Output        out;
    qel_op_sign_t op = nullptr;
    // A valid operation for the checks that need one. It is never executed, and the failed calls
    // must leave it usable, since a signer is added to it further down.
    ASSERT_EQ(qel_op_sign_create(&op, ffi, in, out), QEL_SUCCESS);
    Handle                  key(ffi, peers->key("rsa").fpr);
    qel_op_sign_t           made = nullptr;
    qel_op_sign_signature_t sig = nullptr;
    // The calls run while the table is being initialised, from top to bottom; the loop merely
    // compares the stored results. The failing calls share made and sig, so one check of each
    // after the loop covers them all.
    struct Case {
        const char * what;
        qel_result_t got;
        qel_result_t want;
    } cases[] = {
      {"create out", qel_op_sign_create(nullptr, ffi, in, out), QEL_ERROR_NULL_POINTER},
      {"create ffi", qel_op_sign_create(&made, nullptr, in, out), QEL_ERROR_NULL_POINTER},
      {"create input", qel_op_sign_create(&made, ffi, nullptr, out), QEL_ERROR_NULL_POINTER},
      {"create output", qel_op_sign_create(&made, ffi, in, nullptr), QEL_ERROR_NULL_POINTER},
      {"cleartext out", qel_op_sign_cleartext_create(nullptr, ffi, in, out), QEL_ERROR_NULL_POINTER},
      {"cleartext ffi", qel_op_sign_cleartext_create(&made, nullptr, in, out), QEL_ERROR_NULL_POINTER},
      {"cleartext input", qel_op_sign_cleartext_create(&made, ffi, nullptr, out), QEL_ERROR_NULL_POINTER},
      {"cleartext output", qel_op_sign_cleartext_create(&made, ffi, in, nullptr), QEL_ERROR_NULL_POINTER},
      {"detached out", qel_op_sign_detached_create(nullptr, ffi, in, out), QEL_ERROR_NULL_POINTER},
      {"detached ffi", qel_op_sign_detached_create(&made, nullptr, in, out), QEL_ERROR_NULL_POINTER},
      {"detached input", qel_op_sign_detached_create(&made, ffi, nullptr, out), QEL_ERROR_NULL_POINTER},
      {"detached output", qel_op_sign_detached_create(&made, ffi, in, nullptr), QEL_ERROR_NULL_POINTER},
      {"signature op", qel_op_sign_add_signature(nullptr, key, &sig), QEL_ERROR_NULL_POINTER},
      {"signature key", qel_op_sign_add_signature(op, nullptr, &sig), QEL_ERROR_NULL_POINTER},
      {"hash op", qel_op_sign_set_hash(nullptr, "SHA256"), QEL_ERROR_NULL_POINTER},
      {"hash name", qel_op_sign_set_hash(op, nullptr), QEL_ERROR_NULL_POINTER},
      {"hash bad", qel_op_sign_set_hash(op, "SM3"), QEL_ERROR_BAD_PARAMETERS},
      {"creation op", qel_op_sign_set_creation_time(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"expiration op", qel_op_sign_set_expiration_time(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"armor op", qel_op_sign_set_armor(nullptr, true), QEL_ERROR_NULL_POINTER},
      {"compression op", qel_op_sign_set_compression(nullptr, "ZIP", 6), QEL_ERROR_NULL_POINTER},
      {"compression name", qel_op_sign_set_compression(op, nullptr, 6), QEL_ERROR_NULL_POINTER},
      {"compression bad", qel_op_sign_set_compression(op, "zstd", 6), QEL_ERROR_BAD_PARAMETERS},
      {"file name op", qel_op_sign_set_file_name(nullptr, "f"), QEL_ERROR_NULL_POINTER},
      {"file name null", qel_op_sign_set_file_name(op, nullptr), QEL_SUCCESS},
      {"mtime op", qel_op_sign_set_file_mtime(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"execute op", qel_op_sign_execute(nullptr), QEL_ERROR_NULL_POINTER},
      {"destroy null", qel_op_sign_destroy(nullptr), QEL_SUCCESS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // None of the failed create calls may have written a handle, which would otherwise leak.
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(sig, nullptr);
    std::string log =
      logged([&] { EXPECT_EQ(qel_op_sign_set_compression(op, "LZ4", 1), QEL_ERROR_BAD_PARAMETERS); });
    // The log names qel_op_set_compression(), without "sign", and not the function that was
    // called. The hash setter of an entry is logged under its full name below.
    EXPECT_TRUE(contains(log, "qel_op_set_compression()")) << log;
    EXPECT_TRUE(contains(log, "Invalid compression: LZ4")) << log;
    // sig receives its first real entry here, which the hash check on the next line needs.
    ASSERT_EQ(qel_op_sign_add_signature(op, key, &sig), QEL_SUCCESS);
    log = logged([&] { EXPECT_EQ(qel_op_sign_signature_set_hash(sig, "SHA3-384"), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(contains(log, "qel_op_sign_signature_set_hash()")) << log;
    EXPECT_TRUE(contains(log, "Invalid hash: SHA3-384")) << log;
    qel_op_sign_destroy(op);
}

} // namespace
