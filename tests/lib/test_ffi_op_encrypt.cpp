// The encryption operation through the C interface: messages to keys that gpg made, to passwords
// and to both, compressed, armored, with literal-data fields and with signers, which gpg
// decrypts, verifies and lists; AEAD messages to passwords read by OpenPGP.js and by our own
// reader; the setters' checks, the recipient choice with a post-quantum subkey, and what a
// failed execute leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/fingerprint.h"
#include "lib/types.h"
#include "qel/qel.h"
#include "support/ffi_op_peers.h"
#include "support/file_checks.h"
#include "support/ffi_pass_cb.h"
#include "support/framed_packets.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/openpgpjs.h"
#include "support/read_messages.h"
#include "support/test_util.h"

using namespace ffi_op_test;
using qel_test::PassCb;
using qel_test::contains;
using qel_test::logged;

namespace {

// Text that compresses, with a stretch of noise, longer than a partial-length part.
bytes
sample_data()
{
    // The 1500 lines are 44 characters each plus the digits of their number, 70890 bytes in all;
    // with the noise the result is 75890 bytes. FailedExecuteLeavesNoOutput relies on this size:
    // its reader stops at 70000, which must stay below the total or the failure would never be
    // reached.
    std::string text;
    for (int i = 0; i < 1500; i++) {
        text += "line " + std::to_string(i) + " of the message that the tests encrypt\n";
    }
    bytes data(text.begin(), text.end());
    // The fixed second argument keeps the noise the same from run to run, so a test can call this
    // again and compare with what it encrypted before. The noise goes after the text, so a
    // compressor meets both kinds of data in one message.
    bytes noise = qel_test::pseudo_random(5000, 7);
    data.insert(data.end(), noise.begin(), noise.end());
    return data;
}

// The key ID (last 16 hex digits) of a fingerprint.
std::string
keyid_of(const std::string &fpr)
{
    // Works on the hex text, not on bytes: 16 digits are the low 64 bits of the fingerprint. The
    // string must have at least 16 characters; with fewer the subtraction wraps round and substr
    // throws.
    return fpr.substr(fpr.size() - 16);
}

// The first four body bytes (version, cipher, AEAD algorithm, chunk bits) of the AEAD packet
// that follows the one password packet of `msg`, both with new-format headers.
bytes
aead_header(const bytes &msg)
{
    // 0xC3 is 0xC0 for a new-format header plus tag 3, the password packet. A length octet below
    // 192 is the whole length, so the packet takes 2 + msg[1] bytes and the next one starts right
    // there. A longer length form would put the next packet elsewhere, so it is refused rather
    // than misread.
    if (msg.size() < 2 || msg[0] != 0xC3 || msg[1] >= 192) {
        ADD_FAILURE() << "no password packet first";
        return {};
    }
    // An example: a password packet with a length octet of 30 ends at offset 32, so the AEAD tag
    // is msg[32], its length octet msg[33], and the four bytes wanted are msg[34] to msg[37]. That
    // is why at + 6 bytes must be present.
    size_t at = 2 + msg[1];
    // Tag 20 with a one-octet length or a partial-length octet.
    if (msg.size() < at + 6 || msg[at] != 0xD4 || (msg[at + 1] >= 192 && msg[at + 1] < 224)) {
        // ASSERT macros need a void function, so the failure is recorded here and an empty value
        // returned. Callers must check for a size of 4 before they index the result.
        ADD_FAILURE() << "no AEAD packet after it";
        return {};
    }
    return bytes(msg.begin() + at + 2, msg.begin() + at + 6);
}

// Shares one set of gpg keys among the tests. Each test makes its own Ffi, so keys that it loads,
// locks or protects, and rules or times that it sets, stay out of the next test; only the home
// directory behind `peers` is common to them.
class FfiOpEncrypt : public ::testing::Test {
  protected:
    // Built once before the first test and freed after the last. It is a pointer so that the keys
    // are made when the suite starts and not during static initialization.
    static inline Peers *peers = nullptr;

    static void SetUpTestSuite() { peers = new Peers(); }
    static void TearDownTestSuite()
    {
        // Resetting the pointer lets the check in SetUp tell a suite that was torn down from one
        // that is ready, should the suite be set up again in the same process.
        delete peers;
        peers = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use `peers`
    // without checking it. The pointer is tested first because ready() needs an object.
    void SetUp() override { ASSERT_TRUE(peers && peers->ready()); }

    const GnupgHome &home() const { return peers->home; }
    // gpg decrypts a message while it lists it, so the result also shows the compressed, literal
    // and signature packets inside. The keys or the password must therefore be available to gpg in
    // this home.
    std::string      list_packets(const bytes &msg) const
    {
        return qel_test::to_string(home().gpg_ok({"--list-packets", message_file(home(), msg)}));
    }
};

/* Messages gpg decrypts */

TEST_F(FfiOpEncrypt, GpgDecryptsAndVerifies)
{
    const bytes data = sample_data();
    // A signer with a null `hash` must end up with the operation's hash, so `want_hash` is then
    // the number for `op_hash`. In the last case that is the nistp256 key, which gets SHA384 while
    // the other two keep their own.
    struct Signer {
        const char *key;
        const char *hash; // the entry's own hash, or null
        int         want_hash;
    };
    // The table fills the members by position, so their order matters and a new one belongs at the
    // end. The defaults describe a plain binary message: no compression, an empty name, time 0 and
    // AES-256, which is what the operation must choose when no cipher is set.
    struct Case {
        const char *             what;
        std::vector<std::string> recipients{};
        int                      passwords = 0;
        const char *             zalg = nullptr;
        int                      zlevel = 0;
        bool                     armor = false;
        const char *             filename = nullptr;
        uint32_t                 mtime = 0;
        const char *             cipher = nullptr;
        int                      want_cipher = PGP_SA_AES_256;
        const char *             op_hash = nullptr;
        std::vector<Signer>      signers{};
    };
    // Names are given in varying case, such as "ZIP", "zlib" and "BZip2", because the setters take
    // them without regard to case. The last row sets everything up to the signers, since
    // positional initialization cannot skip members.
    const std::vector<Case> cases = {
      {"rsa recipient", {"rsa"}},
      {"cv25519 recipient", {"ed25519"}},
      {"nistp256 recipient", {"nistp256"}},
      {"two recipients", {"rsa", "ed25519"}},
      {"password", {}, 1},
      {"password and recipient", {"nistp256"}, 1},
      {"two passwords", {}, 2},
      {"zip", {"ed25519"}, 0, "ZIP", 6},
      {"zlib", {"ed25519"}, 0, "zlib", 9},
      {"bzip2", {"ed25519"}, 0, "BZip2", 1},
      {"level 0 leaves data uncompressed", {"ed25519"}, 0, "ZIP", 0},
      {"armor", {"rsa"}, 0, nullptr, 0, true},
      {"file name and time", {"ed25519"}, 0, nullptr, 0, false, "report.txt", 1600000000},
      {"camellia128", {"rsa"}, 1, nullptr, 0, false, nullptr, 0, "CAMELLIA128", PGP_SA_CAMELLIA_128},
      {"aes128", {"ed25519"}, 0, nullptr, 0, false, nullptr, 0, "aes128", PGP_SA_AES_128},
      {"signers with their own hash",
       {"ed25519"},
       0,
       "ZLIB",
       6,
       true,
       nullptr,
       0,
       nullptr,
       PGP_SA_AES_256,
       "SHA384",
       {{"rsa", "SHA512", PGP_HASH_SHA512}, {"nistp256", nullptr, PGP_HASH_SHA384}, {"ed25519", "SHA256", PGP_HASH_SHA256}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object for each case, so that nothing set for one row reaches the next.
        Ffi ffi;
        peers->load_all(ffi);
        Input            in(data);
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        std::set<std::string> want_keyids;
        // Each Handle ends with its turn of the loop, long before execute, so the operation has to
        // manage without the caller's handle once the recipient is added. The signer loop below
        // depends on the same thing.
        for (const auto &r : c.recipients) {
            // The handle names the primary key, which only signs: the subkey gets the message.
            Handle h(ffi, peers->key(r).fpr);
            EXPECT_EQ(qel_op_encrypt_add_recipient(op, h), QEL_SUCCESS);
            want_keyids.insert(keyid_of(peers->key(r).sub));
        }
        // The same password is added each time. The operation must not merge equal ones: two calls
        // have to give two password packets, which are counted below.
        for (int i = 0; i < c.passwords; i++) {
            EXPECT_EQ(qel_op_encrypt_add_password(op, "password", nullptr, 0, nullptr), QEL_SUCCESS);
        }
        if (c.zalg) {
            EXPECT_EQ(qel_op_encrypt_set_compression(op, c.zalg, c.zlevel), QEL_SUCCESS);
        }
        // Called in every case, also with false, so both values of the switch are covered.
        EXPECT_EQ(qel_op_encrypt_set_armor(op, c.armor), QEL_SUCCESS);
        if (c.filename) {
            EXPECT_EQ(qel_op_encrypt_set_file_name(op, c.filename), QEL_SUCCESS);
            EXPECT_EQ(qel_op_encrypt_set_file_mtime(op, c.mtime), QEL_SUCCESS);
        }
        if (c.cipher) {
            EXPECT_EQ(qel_op_encrypt_set_cipher(op, c.cipher), QEL_SUCCESS);
        }
        if (c.op_hash) {
            EXPECT_EQ(qel_op_encrypt_set_hash(op, c.op_hash), QEL_SUCCESS);
        }
        // The entry belongs to the operation: the test changes it through `sig` and frees only the
        // operation. The hash is set on the entry after it was added, so the entry's choice has to
        // be looked up when the message is signed.
        for (const auto &s : c.signers) {
            Handle                  h(ffi, peers->key(s.key).fpr);
            qel_op_sign_signature_t sig = nullptr;
            ASSERT_EQ(qel_op_encrypt_add_signature(op, h, &sig), QEL_SUCCESS);
            ASSERT_NE(sig, nullptr);
            if (s.hash) {
                EXPECT_EQ(qel_op_sign_signature_set_hash(sig, s.hash), QEL_SUCCESS);
            }
        }
        ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
        EXPECT_EQ(qel_op_encrypt_destroy(op), QEL_SUCCESS);
        bytes msg = out.data();
        ASSERT_FALSE(msg.empty());
        // Comparing the two truth values checks both directions. A binary message starts with a
        // packet tag whose top bit is set, so it can't begin with a dash, and an armored one must.
        EXPECT_EQ(qel_test::to_string(bytes(msg.begin(), msg.begin() + 5)) == "-----", c.armor);
        if (c.armor) {
            EXPECT_TRUE(contains(qel_test::to_string(msg), "-----BEGIN PGP MESSAGE-----"));
        }

        // Decryption and signature checking happen in one gpg run; `g.statuses` holds the
        // machine-readable lines that the checks below take apart.
        GpgResult g = gpg_decrypt(home(), msg);
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(g.plain, data);
        // gpg writes an ENC_TO line for each public-key packet, with the key ID first. Password
        // packets add none, so the set must equal the recipients' subkeys exactly, and be empty
        // for a message to passwords only. A primary key's ID here would mean that the wrong key
        // was chosen.
        std::set<std::string> enc_to;
        for (const auto &f : status_lines(g.statuses, "ENC_TO")) {
            enc_to.insert(f.at(0));
        }
        EXPECT_EQ(enc_to, want_keyids);
        auto info = status_lines(g.statuses, "DECRYPTION_INFO");
        ASSERT_EQ(info.size(), 1u);
        // The first field is the modification detection method, 2 for the SHA-1 based one, and the
        // second is the number of the cipher that encrypted the data. A message whose AEAD mode
        // was never set must therefore use the older integrity-protected packet.
        EXPECT_EQ(info[0].at(0), "2"); // modification detection
        EXPECT_EQ(info[0].at(1), std::to_string(c.want_cipher));

        std::string listed = list_packets(msg);
        size_t      symkeys = 0;
        // Each search starts one character after the last match, so every password packet is
        // counted once, and the loop ends when find() returns npos.
        for (size_t at = listed.find(":symkey enc packet:"); at != std::string::npos;
             at = listed.find(":symkey enc packet:", at + 1)) {
            symkeys++;
        }
        EXPECT_EQ(symkeys, size_t(c.passwords)) << listed;
        // Level 0 goes to the other branch although an algorithm is named: the "ZIP" row with
        // level 0 must produce no compressed packet at all, not one with stored data.
        if (c.zalg && c.zlevel > 0) {
            // The packet numbers are 1 for ZIP, 2 for ZLIB and 3 for BZip2. The comparison ignores
            // case because the table spells the names as the setter gets them.
            int want = !strcasecmp(c.zalg, "ZIP") ? 1 : !strcasecmp(c.zalg, "ZLIB") ? 2 : 3;
            EXPECT_TRUE(contains(listed, ":compressed packet: algo=" + std::to_string(want)))
              << listed;
        } else {
            EXPECT_FALSE(contains(listed, ":compressed packet:")) << listed;
        }
        // The expected text is fixed to the values of the one row with a file name. Another row
        // with a different name or time needs this string built from the case. Without a name both
        // fields must be empty or zero, so that neither the input's name nor the current time
        // leaks into the message.
        if (c.filename) {
            EXPECT_TRUE(contains(listed, "created 1600000000, name=\"report.txt\"")) << listed;
        } else {
            EXPECT_TRUE(contains(listed, "created 0, name=\"\"")) << listed;
        }

        auto sigs = valid_sigs(g.statuses);
        // Equal sizes also prove that an unsigned message has no signature. The size check makes
        // the lookup below complete: with one match for each signer, nothing unexpected is left
        // over.
        ASSERT_EQ(sigs.size(), c.signers.size()) << g.statuses;
        for (const auto &s : c.signers) {
            bool found = false;
            // Signatures are matched by fingerprint, so the test does not depend on the order in
            // which gpg reports them.
            for (const auto &v : sigs) {
                if (v.fpr == peers->key(s.key).fpr) {
                    found = true;
                    EXPECT_EQ(v.hash, s.want_hash) << s.key;
                }
            }
            EXPECT_TRUE(found) << s.key;
        }

        // gpg has the secret key as well and may never try the password, so success there says
        // nothing about the password packet. Our reader gets only the password here, and
        // `start_skesk` shows that it began from that packet. The camellia128 row comes through
        // here too, which covers a session key for another cipher.
        if (c.passwords && !c.recipients.empty()) {
            // The password alone opens it too.
            read_test::ReadOptions opts;
            opts.passwords = {"password"};
            auto rep = read_test::read_message(msg, opts);
            EXPECT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
            EXPECT_EQ(rep.out, data);
            EXPECT_TRUE(rep.start_skesk.has_value());
        }
    }
}

// Signature times come from the operation unless an entry sets its own; gpg runs at a later
// faked time so that nothing is in its future.
TEST_F(FfiOpEncrypt, SignatureTimesOfOperationAndEntries)
{
    // All times hang on one reading of the clock. In days from now: the operation signs at 10, one
    // entry at 20, the object's own clock stands at 30 and gpg runs at 60. The distances tell the
    // sources apart: a signature made at day 30 would have taken the object's time instead of the
    // operation's.
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t day = 86400;
    Ffi            ffi;
    peers->load_all(ffi);
    ASSERT_EQ(qel_set_timestamp(ffi, now + 30 * day), QEL_SUCCESS);
    const bytes      data = qel_test::to_bytes("timed signatures\n");
    Input            in(data);
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    Handle rcpt(ffi, peers->key("ed25519").fpr);
    ASSERT_EQ(qel_op_encrypt_add_recipient(op, rcpt), QEL_SUCCESS);
    Handle                  rsa(ffi, peers->key("rsa").fpr), nist(ffi, peers->key("nistp256").fpr);
    qel_op_sign_signature_t first = nullptr;
    // Entries take the operation's times at execute, not when they are added.
    ASSERT_EQ(qel_op_encrypt_add_signature(op, rsa, &first), QEL_SUCCESS);
    // The last argument may be null when the caller does not want to change the entry.
    ASSERT_EQ(qel_op_encrypt_add_signature(op, nist, nullptr), QEL_SUCCESS);
    // The entry's times are set before those of the operation, so the later calls must not
    // overwrite them.
    EXPECT_EQ(qel_op_sign_signature_set_creation_time(first, uint32_t(now + 20 * day)), QEL_SUCCESS);
    // Expiration is a number of seconds after creation, not a point in time. The rsa signature
    // lasts from day 20 to day 120, the other from day 10 to day 210, so both are still valid at
    // day 60.
    EXPECT_EQ(qel_op_sign_signature_set_expiration_time(first, uint32_t(100 * day)), QEL_SUCCESS);
    EXPECT_EQ(qel_op_encrypt_set_creation_time(op, uint32_t(now + 10 * day)), QEL_SUCCESS);
    EXPECT_EQ(qel_op_encrypt_set_expiration_time(op, uint32_t(200 * day)), QEL_SUCCESS);
    ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
    qel_op_encrypt_destroy(op);

    // The exclamation mark freezes gpg's clock at the given second; without it the clock would run
    // on from there.
    GpgResult g = gpg_status(home(), {"--faked-system-time", std::to_string(now + 60 * day) + "!",
                                      "--decrypt", message_file(home(), out.data())});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.plain, data);
    auto sigs = valid_sigs(g.statuses);
    ASSERT_EQ(sigs.size(), 2u) << g.statuses;
    for (const auto &v : sigs) {
        // Two signatures are present, and any that is not by the rsa key must be by the nistp256
        // key. The rsa one carries the entry's times, the other one those of the operation.
        if (v.fpr == peers->key("rsa").fpr) {
            EXPECT_EQ(v.created, now + 20 * day);
            EXPECT_EQ(v.expires, now + 120 * day);
        } else {
            EXPECT_EQ(v.fpr, peers->key("nistp256").fpr);
            EXPECT_EQ(v.created, now + 10 * day);
            EXPECT_EQ(v.expires, now + 210 * day);
        }
    }
}

/* AEAD */

TEST_F(FfiOpEncrypt, AeadToPasswordReadByOpenpgpjsAndOurReader)
{
    // A missing OpenPGP.js fails the test instead of skipping it, and the returned text appears in
    // the failure.
    ASSERT_EQ(qel_test::openpgpjs_missing(), "");
    const bytes data = sample_data();
    // The chunk size is 2^(bits + 6) bytes. With 0 that is 64 bytes, so the sample is cut into
    // more than a thousand chunks; with 12 it is 256 KiB and with 16 it is 4 MiB, so everything
    // fits into one. 0 and 16 are the ends of the range that the setter takes.
    struct Case {
        const char *   aead;
        int            bits;
        pgp_aead_alg_t want;
    } cases[] = {
      {"EAX", 12, PGP_AEAD_EAX},
      {"ocb", 12, PGP_AEAD_OCB},
      {"OCB", 0, PGP_AEAD_OCB},
      {"eax", 16, PGP_AEAD_EAX},
    };
    qel_test::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.aead) + " " + std::to_string(c.bits));
        Ffi              ffi;
        Input            in(data);
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        // The warning comes from the setter, not from execute, so only this call is captured. It
        // must appear for EAX in either spelling and stay away for OCB.
        std::string log = logged([&] { EXPECT_EQ(qel_op_encrypt_set_aead(op, c.aead), QEL_SUCCESS); });
        EXPECT_EQ(contains(log, "Warning! EAX mode is deprecated and should not be used."),
                  c.want == PGP_AEAD_EAX)
          << log;
        EXPECT_EQ(qel_op_encrypt_set_aead_bits(op, c.bits), QEL_SUCCESS);
        // AES128 here is for the password packet alone. The data must still be encrypted with the
        // operation's default, so the AEAD header and our reader both have to report AES-256.
        EXPECT_EQ(qel_op_encrypt_add_password(op, "aead pass", "SHA512", 0, "AES128"), QEL_SUCCESS);
        ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
        qel_op_encrypt_destroy(op);
        bytes msg = out.data();

        bytes hdr = aead_header(msg);
        ASSERT_EQ(hdr.size(), 4u);
        // The bytes are checked directly because a reader that works would not show whether the
        // chosen mode and chunk size were used. The fourth byte is the value passed to the setter,
        // not the chunk size worked out from it.
        EXPECT_EQ(hdr[0], 1);
        EXPECT_EQ(hdr[1], PGP_SA_AES_256);
        EXPECT_EQ(hdr[2], c.want);
        EXPECT_EQ(hdr[3], c.bits);

        // Mode and bits together make a different name for each row.
        std::string path = dir.file(std::string("aead-") + c.aead + std::to_string(c.bits));
        qel_test::write_file(path, msg);
        auto reply = qel_test::openpgpjs_reply("decrypt-password.mjs", {path, "aead pass"});
        // The script answers in lowercase hex, so the expected data is converted the same way;
        // uppercase digits would fail on equal bytes.
        EXPECT_EQ(reply.value("data", ""), qel::bin_to_hex(data, qel::HexFormat::Lowercase));

        read_test::ReadOptions opts;
        opts.passwords = {"aead pass"};
        auto rep = read_test::read_message(msg, opts);
        EXPECT_EQ(rep.ret, QEL_SUCCESS) << rep.log;
        EXPECT_EQ(rep.out, data);
        EXPECT_EQ(rep.info_aalg, c.want);
        EXPECT_EQ(rep.info_salg, PGP_SA_AES_256);
    }
}

// One operation takes all the calls, so that a refused value can be shown to leave the last
// accepted one alone. The order of the rows counts: the accepted names come first and "Ocb" is the
// last of them, after "None".
TEST_F(FfiOpEncrypt, AeadNamesAndChunkBits)
{
    Ffi              ffi;
    Input            in(std::string("x"));
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    struct Case {
        const char * name;
        qel_result_t want;
    } names[] = {
      {"None", QEL_SUCCESS}, {"none", QEL_SUCCESS}, {"Ocb", QEL_SUCCESS},
      {"GCM", QEL_ERROR_BAD_PARAMETERS}, {"", QEL_ERROR_BAD_PARAMETERS},
      {"OCB ", QEL_ERROR_BAD_PARAMETERS},
    };
    for (const auto &c : names) {
        std::string log = logged([&] { EXPECT_EQ(qel_op_encrypt_set_aead(op, c.name), c.want) << c.name; });
        // Relies on QEL_SUCCESS being zero. The log repeats the name as it was given, including
        // the space at the end of "OCB ", which is not trimmed away.
        if (c.want) {
            EXPECT_TRUE(contains(log, std::string("Invalid AEAD algorithm: ") + c.name)) << log;
        }
    }
    // "Ocb" stays; the refused chunk sizes leave 10 in place.
    EXPECT_EQ(qel_op_encrypt_set_aead_bits(op, 10), QEL_SUCCESS);
    // 17 is one above the largest value, -1 one below the smallest, and 1 << 30 would also go
    // wrong if it were used as a shift count or cut down to a byte before the check.
    EXPECT_EQ(qel_op_encrypt_set_aead_bits(op, 17), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_op_encrypt_set_aead_bits(op, -1), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_op_encrypt_set_aead_bits(op, 1 << 30), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_op_encrypt_add_password(op, "p", nullptr, 0, nullptr), QEL_SUCCESS);
    ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
    qel_op_encrypt_destroy(op);
    // The setters report nothing about the stored values, so the message itself has to show them.
    bytes hdr = aead_header(out.data());
    ASSERT_EQ(hdr.size(), 4u);
    EXPECT_EQ(hdr[2], PGP_AEAD_OCB);
    EXPECT_EQ(hdr[3], 10);
}

/* Ciphers and the security rules */

TEST_F(FfiOpEncrypt, WeakCiphersRefusedUnlessTheTimeIsBeforeTheirCutOff)
{
    const bytes data = qel_test::to_bytes("old cipher\n");
    // `id` is the number that gpg must report for the cipher. It is 0 in the rows with an unknown
    // name, which leave the loop before it is used.
    struct Case {
        const char *cipher;
        int         id;
        bool        rule_known; // a supported cipher with a rule, else the lookup fails
    } cases[] = {
      {"TRIPLEDES", PGP_SA_TRIPLEDES, true},
      {"CAST5", PGP_SA_CAST5, true},
      {"blowfish", PGP_SA_BLOWFISH, true},
      {"SM4", 0, false},
      {"ROT13", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher);
        Ffi ffi;
        peers->load_all(ffi);
        Input            in(data);
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        // The object still has the real clock here, so the rule against the cipher applies. Two
        // lines are expected: the general refusal, and the reason for it, which separates a weak
        // cipher from one that has no rule to look up. Both repeat the caller's spelling, as in
        // "blowfish".
        std::string log =
          logged([&] { EXPECT_EQ(qel_op_encrypt_set_cipher(op, c.cipher), QEL_ERROR_BAD_PARAMETERS); });
        EXPECT_TRUE(contains(log, std::string("Deprecated cipher: ") + c.cipher)) << log;
        if (c.rule_known) {
            EXPECT_TRUE(contains(log, std::string("Cipher algorithm '") + c.cipher +
                                        "' is cryptographically weak!"))
              << log;
        } else {
            EXPECT_TRUE(contains(log, std::string("Failed to get security rules for cipher algorithm '") +
                                        c.cipher + "'!"))
              << log;
        }
        // Before the cut-off the cipher may still be chosen; the unknown names stay refused.
        ASSERT_EQ(qel_set_timestamp(ffi, 1700000000), QEL_SUCCESS);
        // The same operation is asked again after the object's time has changed, so the setter
        // must use the time at the call and not one kept from create. The earlier refusal must not
        // leave the operation unusable either.
        EXPECT_EQ(qel_op_encrypt_set_cipher(op, c.cipher),
                  c.rule_known ? QEL_SUCCESS : QEL_ERROR_BAD_PARAMETERS);
        if (!c.rule_known) {
            qel_op_encrypt_destroy(op);
            continue;
        }
        // The check is in the setter, but the operation must also run with the old cipher. The
        // number from gpg proves that the cipher was used and not replaced by the default.
        Handle h(ffi, peers->key("rsa").fpr);
        ASSERT_EQ(qel_op_encrypt_add_recipient(op, h), QEL_SUCCESS);
        ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
        qel_op_encrypt_destroy(op);
        GpgResult g = gpg_decrypt(home(), out.data());
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(g.plain, data);
        auto info = status_lines(g.statuses, "DECRYPTION_INFO");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].at(1), std::to_string(c.id));
    }
}

TEST_F(FfiOpEncrypt, RulesOfTheObjectDecide)
{
    // A rule added to the object marks AES128 weak from 1000 on; the same object still takes
    // AES256, and a time before the rule takes AES128 again.
    Ffi              ffi;
    // The operation is created before the rule exists, and the rule still counts for it: the rules
    // are read from the object at each call. The first call below shows that AES128 was acceptable
    // until then. Nothing is executed, since only the setter's answer matters.
    Input            in(std::string("x"));
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    EXPECT_EQ(qel_op_encrypt_set_cipher(op, "AES128"), QEL_SUCCESS);
    ASSERT_EQ(qel_add_security_rule(ffi, QEL_FEATURE_SYMM_ALG, "AES128", 0, 1000, QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    EXPECT_EQ(qel_op_encrypt_set_cipher(op, "AES128"), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_op_encrypt_set_cipher(op, "AES256"), QEL_SUCCESS);
    // One second before the rule starts, which pins its start as inclusive or later and not
    // earlier. The rule is still in the object; only the time decides.
    ASSERT_EQ(qel_set_timestamp(ffi, 999), QEL_SUCCESS);
    EXPECT_EQ(qel_op_encrypt_set_cipher(op, "AES128"), QEL_SUCCESS);
    qel_op_encrypt_destroy(op);
}

/* Flags */

TEST_F(FfiOpEncrypt, NoWrapFlagStoredBeforeUnknownBitsAreRefused)
{
    // The input is a literal data packet already: with no-wrap gpg finds its contents, without
    // it the packet itself.
    const bytes       plain = qel_test::to_bytes("wrapped once\n");
    // The plain text goes to a file first because gpg makes the literal packet from a file.
    // Compression is turned off, as the packet would otherwise sit inside a compressed one and not
    // be a literal packet at the top.
    std::string       src = message_file(home(), plain);
    const std::string lit = home().file("literal.pgp");
    home().gpg_ok({"--compress-algo", "none", "--store", "-o", lit, src});
    const bytes literal = qel_test::read_file(lit);
    ASSERT_FALSE(literal.empty());
    // 0 has no flag, 1 is no-wrap, and 3 adds an unknown bit. For 3 the call reports an error and
    // names only the bit that it does not know, 3 & ~1 = 2.
    for (uint32_t flags : {0u, 1u, 3u}) {
        SCOPED_TRACE(flags);
        Ffi ffi;
        peers->load_all(ffi);
        Input            in(literal);
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        std::string log = logged([&] {
            EXPECT_EQ(qel_op_encrypt_set_flags(op, flags),
                      flags & ~1u ? QEL_ERROR_BAD_PARAMETERS : QEL_SUCCESS);
        });
        EXPECT_EQ(contains(log, "Unknown operation flags: 2"), flags == 3) << log;
        Handle h(ffi, peers->key("ed25519").fpr);
        ASSERT_EQ(qel_op_encrypt_add_recipient(op, h), QEL_SUCCESS);
        ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
        qel_op_encrypt_destroy(op);
        GpgResult g = gpg_decrypt(home(), out.data());
        ASSERT_EQ(g.status, 0) << g.err;
        // After the failed call with 3 the operation still behaves as no-wrap, so a caller can't
        // take the error to mean that nothing changed. With 0 the literal packet is wrapped in
        // another one, and gpg returns the inner packet's bytes as the contents.
        EXPECT_EQ(g.plain, flags & 1 ? plain : literal);
    }
    // A later call without the bit clears it again.
    Ffi ffi;
    peers->load_all(ffi);
    Input            in(literal);
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    // Two calls in a row on one operation: the second replaces the flags and does not add to them,
    // so the message is wrapped again.
    EXPECT_EQ(qel_op_encrypt_set_flags(op, 1), QEL_SUCCESS);
    EXPECT_EQ(qel_op_encrypt_set_flags(op, 0), QEL_SUCCESS);
    Handle h(ffi, peers->key("ed25519").fpr);
    ASSERT_EQ(qel_op_encrypt_add_recipient(op, h), QEL_SUCCESS);
    ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
    qel_op_encrypt_destroy(op);
    EXPECT_EQ(gpg_decrypt(home(), out.data()).plain, literal);
}

/* Passwords */

TEST_F(FfiOpEncrypt, PasswordArguments)
{
    // A row with a null `log` leaves the log unchecked; it does not claim that nothing is written.
    struct Case {
        const char * what;
        const char * password;
        const char * hash;
        size_t       iterations;
        const char * cipher;
        qel_result_t want;
        const char * log; // a line the call must write, or null
    } cases[] = {
      {"blank", "", nullptr, 0, nullptr, QEL_ERROR_BAD_PARAMETERS, "Blank password"},
      {"sm3", "p", "SM3", 0, nullptr, QEL_ERROR_BAD_PARAMETERS, "Invalid hash: SM3"},
      {"unknown hash", "p", "SHA999", 0, nullptr, QEL_ERROR_BAD_PARAMETERS, "Invalid hash: SHA999"},
      {"sm4", "p", nullptr, 0, "SM4", QEL_ERROR_BAD_PARAMETERS, "Invalid cipher: SM4"},
      {"unknown cipher", "p", nullptr, 0, "AES512", QEL_ERROR_BAD_PARAMETERS, "Invalid cipher: AES512"},
      {"count one above the largest", "p", nullptr, 65011713, nullptr, QEL_ERROR_BAD_PARAMETERS, nullptr},
      {"absurd count", "p", nullptr, SIZE_MAX, nullptr, QEL_ERROR_BAD_PARAMETERS, nullptr},
      {"2^32 + 1024", "p", nullptr, (size_t(1) << 32) + 1024, nullptr, QEL_ERROR_BAD_PARAMETERS, nullptr},
      {"largest count", "p", "sha1", 65011712, "camellia256", QEL_SUCCESS, nullptr},
      {"calibrated count", "p", "sha3-256", 0, "twofish", QEL_SUCCESS, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Ffi              ffi;
        Input            in(std::string("x"));
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        std::string log = logged([&] {
            EXPECT_EQ(qel_op_encrypt_add_password(op, c.password, c.hash, c.iterations, c.cipher),
                      c.want);
        });
        if (c.log) {
            EXPECT_TRUE(contains(log, c.log)) << log;
        }
        // A refused password adds nothing: the operation has nothing to encrypt to.
        EXPECT_EQ(qel_op_encrypt_execute(op) == QEL_SUCCESS, c.want == QEL_SUCCESS);
        qel_op_encrypt_destroy(op);
    }
}

// Looks at the fields of the password packet itself, which successful decryption alone would not
// prove.
TEST_F(FfiOpEncrypt, PasswordCountAndAlgorithmsAsGpgListsThem)
{
    const bytes      data = qel_test::to_bytes("counted\n");
    Ffi              ffi;
    peers->load_all(ffi);
    Input            in(data);
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    // 100000 is coded as the next count the byte can hold: 102400 (code 105). Beside a
    // recipient the password packet carries the session key, encrypted with its own cipher.
    ASSERT_EQ(qel_op_encrypt_add_password(op, "password", "SHA512", 100000, "CAMELLIA256"), QEL_SUCCESS);
    Handle rcpt(ffi, peers->key("rsa").fpr);
    ASSERT_EQ(qel_op_encrypt_add_recipient(op, rcpt), QEL_SUCCESS);
    ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
    qel_op_encrypt_destroy(op);
    std::string listed = list_packets(out.data());
    // Cipher 13 is CAMELLIA256, hash 10 is SHA512 and s2k 3 is the salted and iterated kind. The
    // cipher is that of the password packet, while the data keeps the operation's default.
    EXPECT_TRUE(contains(listed, ":symkey enc packet: version 4, cipher 13, aead 0,s2k 3, hash 10"))
      << listed;
    EXPECT_TRUE(contains(listed, "count 102400 (105)")) << listed;
    GpgResult g = gpg_decrypt(home(), out.data());
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.plain, data);
}

// A null password means that the callback is asked, whereas the blank one in PasswordArguments is
// an error. With no callback, or one that refuses, the call must fail at once and not leave the
// problem to execute.
TEST_F(FfiOpEncrypt, PasswordFromTheCallback)
{
    const bytes data = qel_test::to_bytes("asked for\n");
    {
        // No callback at all.
        Ffi              ffi;
        Input            in(data);
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        EXPECT_EQ(qel_op_encrypt_add_password(op, nullptr, nullptr, 0, nullptr), QEL_ERROR_BAD_PASSWORD);
        qel_op_encrypt_destroy(op);
    }
    // The cast gives both list elements one type; with a bare nullptr the list's type could not be
    // deduced.
    for (const char *answer : {(const char *) nullptr, "password"}) {
        SCOPED_TRACE(answer ? answer : "refused");
        Ffi    ffi;
        PassCb cb;
        cb.password = answer;
        cb.install(ffi);
        Input            in(data);
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        EXPECT_EQ(qel_op_encrypt_add_password(op, nullptr, nullptr, 0, nullptr),
                  answer ? QEL_SUCCESS : QEL_ERROR_BAD_PASSWORD);
        // The callback is told what the password is for, and gets no key, since none is involved.
        // The whole vector is compared, so a second question would fail as well.
        EXPECT_EQ(cb.ops, std::vector<std::string>{"encrypt (symmetric)"});
        EXPECT_EQ(cb.with_key, 0);
        if (!answer) {
            qel_op_encrypt_destroy(op);
            continue;
        }
        ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
        qel_op_encrypt_destroy(op);
        // Asked once, when the password was added, not again at execute.
        EXPECT_EQ(cb.ops.size(), 1u);
        GpgResult g = gpg_decrypt(home(), out.data());
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(g.plain, data);
    }
}

/* Recipients and signers */

// Keys of our own: a primary key that only signs, and one whose older subkey is
// ML-KEM-768+X25519 and whose newer one is Cv25519.
struct OwnKeys {
    std::string sign_only, pqc;
    bytes       data;
    OwnKeys()
    {
        qel::SecurityContext   ctx;
        key_fixtures::KeySpec  sign;
        sign.uid = "Sign Only <sign@own.test>";
        key_fixtures::KeySpec pq;
        pq.uid = "Post Quantum <pq@own.test>";
        // Each subkey gives its algorithm, creation time and use. The times decide the default
        // choice: 2000 is later than 1500, so Cv25519 wins unless ML-KEM is preferred. Swapping
        // them would make both runs of the test choose the same subkey.
        pq.subkeys = {{PGP_PKA_KYBER768_X25519, 1500, PGP_KF_ENCRYPT},
                      {PGP_PKA_ECDH, 2000, PGP_KF_ENCRYPT}};
        // Pointers, not copies, so that the comparison with &sign can tell which key is being
        // made.
        for (auto *spec : {&sign, &pq}) {
            auto  tkey = key_fixtures::make_tkey(ctx, *spec);
            bytes b = qel_test::write_tkey(tkey);
            data.insert(data.end(), b.begin(), b.end());
            pgp::Fingerprint fp(tkey.key);
            (spec == &sign ? sign_only : pqc) = qel::bin_to_hex(fp.data(), fp.size());
        }
    }
};

TEST_F(FfiOpEncrypt, RecipientChoiceWithPostQuantumSubkey)
{
    OwnKeys own;
    Ffi     ffi;
    ffi.load(own.data);
    Handle pq(ffi, own.pqc);
    Handle sign_only(ffi, own.sign_only);
    // The newest encryption subkey, then, once preferred, the ML-KEM one; the flag counts when
    // a recipient is added.
    for (bool prefer : {false, true}) {
        SCOPED_TRACE(prefer);
        Input            in(std::string("quantum\n"));
        Output           out;
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        // In the second run the key is added twice, once before the preference is set and once
        // after. The first entry must keep the Cv25519 subkey, so the flag does not reach back to
        // recipients already chosen.
        ASSERT_EQ(qel_op_encrypt_add_recipient(op, pq), QEL_SUCCESS);
        if (prefer) {
            EXPECT_EQ(qel_op_encrypt_prefer_pqc_enc_subkey(op), QEL_SUCCESS);
            ASSERT_EQ(qel_op_encrypt_add_recipient(op, pq), QEL_SUCCESS);
        }
        // A key without an encryption subkey is refused when it is added. The list of algorithms
        // below also shows that the refusal left no entry behind.
        EXPECT_EQ(qel_op_encrypt_add_recipient(op, sign_only), QEL_ERROR_NO_SUITABLE_KEY);
        ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
        qel_op_encrypt_destroy(op);
        std::vector<int> algs;
        for (const auto &p : qel_test::framed_packets(out.data())) {
            if (p.tag == PGP_PKT_PK_SESSION_KEY) {
                // The body starts with one version byte and an eight-byte key ID, so the algorithm
                // is the byte at offset 9 and at least ten bytes are needed.
                ASSERT_GE(p.body.size(), 10u);
                algs.push_back(p.body[9]);
            }
        }
        std::vector<int> want = {PGP_PKA_ECDH};
        if (prefer) {
            // Compared as a sequence: the packets must follow the order in which the recipients
            // were added, Cv25519 first.
            want.push_back(PGP_PKA_KYBER768_X25519);
        }
        EXPECT_EQ(algs, want);
    }
}

TEST_F(FfiOpEncrypt, SignerWithoutSecretKey)
{
    Ffi ffi;
    // The flag limits the load to public keys, so the object knows the signer but has nothing to
    // sign with.
    ffi.load(peers->key("rsa").exported, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Input            in(std::string("x"));
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    Handle                  h(ffi, peers->key("rsa").fpr);
    qel_op_sign_signature_t sig = nullptr;
    EXPECT_EQ(qel_op_encrypt_add_signature(op, h, &sig), QEL_ERROR_NO_SUITABLE_KEY);
    // A failed call must leave the caller's pointer null, so that nobody goes on to use an entry
    // that was never made.
    EXPECT_EQ(sig, nullptr);
    // The public key still encrypts.
    EXPECT_EQ(qel_op_encrypt_add_recipient(op, h), QEL_SUCCESS);
    qel_op_encrypt_destroy(op);
}

/* Execute */

TEST_F(FfiOpEncrypt, RunsOnce)
{
    // The second run must fail before it writes: the output is compared as a whole, so even one
    // byte more would show. The handle itself remains and still has to be destroyed.
    Ffi ffi;
    peers->load_all(ffi);
    Input            in(std::string("once\n"));
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    Handle h(ffi, peers->key("rsa").fpr);
    ASSERT_EQ(qel_op_encrypt_add_recipient(op, h), QEL_SUCCESS);
    ASSERT_EQ(qel_op_encrypt_execute(op), QEL_SUCCESS);
    bytes first = out.data();
    EXPECT_EQ(qel_op_encrypt_execute(op), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(out.data(), first);
    qel_op_encrypt_destroy(op);
}

// An input whose reader fails, or throws, once `limit` bytes were handed out.
struct FailingReader {
    bytes  data;
    size_t at = 0;
    // The default of 0 makes the first read fail, so a test has to set a limit to get any data
    // out.
    size_t limit = 0;
    bool   throws = false;
    static bool read(void *ctx, void *buf, size_t len, size_t *read)
    {
        auto *self = static_cast<FailingReader *>(ctx);
        // The limit is checked before the end of the data. A limit equal to the data size
        // therefore gives an error after the last byte and not a clean end; a larger limit never
        // triggers this.
        if (self->at >= self->limit) {
            if (self->throws) {
                throw std::runtime_error("reader broke");
            }
            return false;
        }
        // Stops at whichever comes first, the buffer's end, the limit or the end of the data. With
        // 70000 as the limit and 69000 bytes handed out, a request for 4096 gets 1000 and the next
        // call fails. With SIZE_MAX as the limit n becomes 0 once the data is used up, and success
        // with 0 bytes means end of input.
        size_t n = std::min(len, std::min(self->limit, self->data.size()) - self->at);
        std::memcpy(buf, self->data.data() + self->at, n);
        self->at += n;
        *read = n;
        return true;
    }
};

TEST_F(FfiOpEncrypt, FailedExecuteLeavesNoOutput)
{
    const bytes data = sample_data();
    // 70000 lies inside the 75890 bytes of the sample, so encrypted data may already have gone out
    // when the reader breaks. A limit of SIZE_MAX turns the reader's failure off, which leaves the
    // locked key as the only cause.
    struct Case {
        const char * what;
        size_t       limit;  // bytes the reader gives before it fails
        bool         throws;
        bool         locked_signer;
        qel_result_t want;
    } cases[] = {
      {"reader fails", 70000, false, false, QEL_ERROR_FILE_READ},
      {"reader throws", 70000, true, false, QEL_ERROR_UNKNOWN},
      {"signing key cannot be unlocked", SIZE_MAX, false, true, QEL_ERROR_BAD_PASSWORD},
    };
    qel_test::TempDir dir;
    for (const Case &c : cases) {
        for (bool to_file : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (to_file ? " to a file" : " to memory"));
            Ffi ffi;
            peers->load_all(ffi);
            Handle signer(ffi, peers->key("ed25519").fpr);
            if (c.locked_signer) {
                // No password callback is installed in this object, so a protected and locked key
                // can't be unlocked when the message is signed. Adding the signer still succeeds
                // below; the error comes from execute.
                ASSERT_EQ(qel_key_protect(signer, "secret", nullptr, nullptr, nullptr, 1024), QEL_SUCCESS);
                ASSERT_EQ(qel_key_lock(signer), QEL_SUCCESS);
            }
            FailingReader reader;
            reader.data = data;
            reader.limit = c.limit;
            reader.throws = c.throws;
            qel_input_t in = nullptr;
            ASSERT_EQ(qel_input_from_callback(&in, FailingReader::read, nullptr, &reader), QEL_SUCCESS);
            std::string path = dir.file(std::string(c.what) + ".pgp");
            Output      out_mem;
            // Created in the memory run as well, because a reference has to pick one of the two.
            // There it is never written to.
            Output      out_file(path);
            Output &    out = to_file ? out_file : out_mem;
            // An earlier successful write would keep the file: execute must clear that.
            if (to_file) {
                ASSERT_EQ(qel_output_write(out, "junk", 4, nullptr), QEL_SUCCESS);
            }
            qel_op_encrypt_t op = nullptr;
            ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
            Handle rcpt(ffi, peers->key("rsa").fpr);
            ASSERT_EQ(qel_op_encrypt_add_recipient(op, rcpt), QEL_SUCCESS);
            ASSERT_EQ(qel_op_encrypt_add_signature(op, signer, nullptr), QEL_SUCCESS);
            // An exception from the callback must not pass through the C interface. It is turned
            // into a result code there, and the captured log keeps its text.
            std::string log = logged([&] { EXPECT_EQ(qel_op_encrypt_execute(op), c.want); });
            if (c.throws) {
                // The guard reports the exception under the exported function's name.
                EXPECT_TRUE(contains(
                  log, "[qel_op_encrypt_execute()] Error 0x10000000 (Unknown error): reader broke"))
                  << log;
            }
            qel_op_encrypt_destroy(op);
            // Made by the C call and not by the Input wrapper, so it has to be freed by hand. That
            // comes after the operation is gone and while `reader` still exists.
            qel_input_destroy(in);
            if (to_file) {
                // Whether the file is kept is settled when the output is destroyed, so that has to
                // happen before the check and not at the end of the scope.
                out_file.destroy();
                EXPECT_FALSE(qel_test::exists(path));
            } else {
                // What was written before the failure is no message that anybody can read.
                bytes partial = out_mem.data();
                GpgResult g = gpg_decrypt(home(), partial);
                EXPECT_NE(g.status, 0);
                EXPECT_NE(g.plain, data);
            }
        }
    }
}

TEST_F(FfiOpEncrypt, FailedExecuteKeepsTheFileThatWasThere)
{
    qel_test::TempDir dir;
    std::string       path = dir.file("existing.pgp");
    qel_test::write_file(path, std::string("old contents"));
    Ffi ffi;
    peers->load_all(ffi);
    FailingReader reader;
    reader.data = sample_data();
    // Smaller than the sample, so the input breaks off partway.
    reader.limit = 10000;
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_callback(&in, FailingReader::read, nullptr, &reader), QEL_SUCCESS);
    {
        Output           out(path);
        qel_op_encrypt_t op = nullptr;
        ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
        // The small fixed count saves the time that calibration would take.
        ASSERT_EQ(qel_op_encrypt_add_password(op, "password", nullptr, 1024, nullptr), QEL_SUCCESS);
        EXPECT_EQ(qel_op_encrypt_execute(op), QEL_ERROR_FILE_READ);
        qel_op_encrypt_destroy(op);
    }
    qel_input_destroy(in);
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(path)), "old contents");
}

/* Arguments */

TEST_F(FfiOpEncrypt, NullArgumentsAndBadNames)
{
    Ffi ffi;
    peers->load_all(ffi);
    Input            in(std::string("x"));
    Output           out;
    qel_op_encrypt_t op = nullptr;
    ASSERT_EQ(qel_op_encrypt_create(&op, ffi, in, out), QEL_SUCCESS);
    Handle                  key(ffi, peers->key("rsa").fpr);
    qel_op_encrypt_t        made = nullptr;
    qel_op_sign_signature_t sig = nullptr;
    struct Case {
        const char * what;
        qel_result_t got;
        qel_result_t want;
    } cases[] = {
      {"create out", qel_op_encrypt_create(nullptr, ffi, in, out), QEL_ERROR_NULL_POINTER},
      {"create ffi", qel_op_encrypt_create(&made, nullptr, in, out), QEL_ERROR_NULL_POINTER},
      {"create input", qel_op_encrypt_create(&made, ffi, nullptr, out), QEL_ERROR_NULL_POINTER},
      {"create output", qel_op_encrypt_create(&made, ffi, in, nullptr), QEL_ERROR_NULL_POINTER},
      {"recipient op", qel_op_encrypt_add_recipient(nullptr, key), QEL_ERROR_NULL_POINTER},
      {"recipient key", qel_op_encrypt_add_recipient(op, nullptr), QEL_ERROR_NULL_POINTER},
      {"prefer pqc", qel_op_encrypt_prefer_pqc_enc_subkey(nullptr), QEL_ERROR_NULL_POINTER},
      {"password op", qel_op_encrypt_add_password(nullptr, "p", nullptr, 0, nullptr), QEL_ERROR_NULL_POINTER},
      {"signature op", qel_op_encrypt_add_signature(nullptr, key, &sig), QEL_ERROR_NULL_POINTER},
      {"signature key", qel_op_encrypt_add_signature(op, nullptr, &sig), QEL_ERROR_NULL_POINTER},
      {"hash op", qel_op_encrypt_set_hash(nullptr, "SHA256"), QEL_ERROR_NULL_POINTER},
      {"hash name", qel_op_encrypt_set_hash(op, nullptr), QEL_ERROR_NULL_POINTER},
      {"hash bad", qel_op_encrypt_set_hash(op, "SM3"), QEL_ERROR_BAD_PARAMETERS},
      {"hash unknown", qel_op_encrypt_set_hash(op, "WHIRLPOOL"), QEL_ERROR_BAD_PARAMETERS},
      {"cipher op", qel_op_encrypt_set_cipher(nullptr, "AES256"), QEL_ERROR_NULL_POINTER},
      {"cipher name", qel_op_encrypt_set_cipher(op, nullptr), QEL_ERROR_NULL_POINTER},
      {"aead op", qel_op_encrypt_set_aead(nullptr, "OCB"), QEL_ERROR_NULL_POINTER},
      {"aead name", qel_op_encrypt_set_aead(op, nullptr), QEL_ERROR_NULL_POINTER},
      {"aead bits op", qel_op_encrypt_set_aead_bits(nullptr, 12), QEL_ERROR_NULL_POINTER},
      {"creation op", qel_op_encrypt_set_creation_time(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"expiration op", qel_op_encrypt_set_expiration_time(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"armor op", qel_op_encrypt_set_armor(nullptr, true), QEL_ERROR_NULL_POINTER},
      {"compression op", qel_op_encrypt_set_compression(nullptr, "ZIP", 6), QEL_ERROR_NULL_POINTER},
      {"compression name", qel_op_encrypt_set_compression(op, nullptr, 6), QEL_ERROR_NULL_POINTER},
      {"compression bad", qel_op_encrypt_set_compression(op, "LZMA", 6), QEL_ERROR_BAD_PARAMETERS},
      {"flags op", qel_op_encrypt_set_flags(nullptr, 0), QEL_ERROR_NULL_POINTER},
      {"flags bad", qel_op_encrypt_set_flags(op, 0x80000000u), QEL_ERROR_BAD_PARAMETERS},
      {"file name op", qel_op_encrypt_set_file_name(nullptr, "f"), QEL_ERROR_NULL_POINTER},
      {"file name null", qel_op_encrypt_set_file_name(op, nullptr), QEL_SUCCESS},
      {"mtime op", qel_op_encrypt_set_file_mtime(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"execute op", qel_op_encrypt_execute(nullptr), QEL_ERROR_NULL_POINTER},
      {"entry hash entry", qel_op_sign_signature_set_hash(nullptr, "SHA256"), QEL_ERROR_NULL_POINTER},
      {"entry creation", qel_op_sign_signature_set_creation_time(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"entry expiration", qel_op_sign_signature_set_expiration_time(nullptr, 1), QEL_ERROR_NULL_POINTER},
      {"destroy null", qel_op_encrypt_destroy(nullptr), QEL_SUCCESS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // None of the failed create or signature calls may have touched its output pointer.
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(sig, nullptr);

    // The entry's setter needs a real entry to get as far as checking the name, so one is added
    // first. This also tells its two errors apart: a null name and a name that can't be used.
    ASSERT_EQ(qel_op_encrypt_add_signature(op, key, &sig), QEL_SUCCESS);
    EXPECT_EQ(qel_op_sign_signature_set_hash(sig, nullptr), QEL_ERROR_NULL_POINTER);
    std::string log =
      logged([&] { EXPECT_EQ(qel_op_sign_signature_set_hash(sig, "sm3"), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(contains(log, "Invalid hash: sm3")) << log;
    log = logged([&] { EXPECT_EQ(qel_op_encrypt_set_compression(op, "rar", 1), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(contains(log, "Invalid compression: rar")) << log;
    log = logged([&] { EXPECT_EQ(qel_op_encrypt_set_hash(op, "SHA999"), QEL_ERROR_BAD_PARAMETERS); });
    // The line carries the name of the internal helper and not that of the exported function, so
    // renaming the helper breaks this check.
    EXPECT_TRUE(contains(log, "qel_op_set_hash()")) << log;
    EXPECT_TRUE(contains(log, "Invalid hash: SHA999")) << log;
    qel_op_encrypt_destroy(op);
}

} // namespace
