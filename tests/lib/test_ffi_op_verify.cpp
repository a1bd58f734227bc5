// The verification and decryption operation of the C interface against gpg: messages that gpg
// encrypts and signs (RSA, Ed25519/Cv25519 and NIST keys; to keys, to passwords, to both, to
// hidden recipients; detached, cleartext, armored, compressed) are decrypted and verified, and
// every result getter is compared with gpg's own packet listing of the same message. Failures:
// wrong password, missing key, tampered data (nothing of it kept), unprotected data, bad,
// expired and unknown-signer signatures under each flag; the null-argument table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_verify_results.h"
#include "support/file_checks.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;
using namespace verify_test;

namespace {

// One key pair that gpg generates for the suite. Both exports are held in memory, so a test can
// give a library object the secret half or the public half alone without calling gpg again.
struct GpgKey {
    std::string fpr; // primary (signing) key
    std::string sub; // encryption subkey
    // Binary exports taken after the encryption subkey was added, so each covers the primary key
    // and the subkey.
    bytes       sec, pub;
};

// The plaintext that the gpg helper feeds in when a test passes no input of its own, and so the
// expected output of most successful decryptions here.
const bytes DATA = to_bytes("The quick brown fox jumps over the lazy dog.\nSecond line.\n");

// Generating keys is slow, so the home and the keys are static and shared by the tests of the
// suite. Tests treat the keys as read-only, and whoever sets the home's passphrase puts it back to
// empty afterwards.
class VerifyGpg : public ::testing::Test {
  protected:
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. It is static
    // because googletest builds a new fixture object for each test.
    static inline GnupgHome *                    home = nullptr;
    // Indexed by the first column of the kinds table below. Tests look keys up with at(), which
    // throws on a name that was not generated instead of adding an empty key.
    static inline std::map<std::string, GpgKey> keys;

    static void SetUpTestSuite()
    {
        home = new GnupgHome();
        // The keys are made under an empty passphrase, so their exported secret halves can be used
        // without a password: EncryptedToKeyAndPassword counts zero password calls when it
        // decrypts with one.
        home->passphrase = "";
        // Columns are the map name, the algorithm of the primary key and the algorithm of the
        // encryption subkey. The stranger has the same algorithms as ed25519, so what sets it
        // apart in the tests is that its key is not loaded.
        const std::vector<std::vector<std::string>> kinds = {{"rsa", "rsa2048", "rsa2048"},
                                                             {"ed25519", "ed25519", "cv25519"},
                                                             {"nistp256", "nistp256", "nistp256"},
                                                             {"stranger", "ed25519", "cv25519"}};
        for (const auto &k : kinds) {
            GpgKey key;
            // The primary key is created for signing alone and without expiry, which is why
            // encryption needs the subkey added next.
            key.fpr = home->gen_key(k[0] + " <" + k[0] + "@example.org>", k[1], "sign", "never");
            ASSERT_FALSE(key.fpr.empty()) << k[0];
            home->gpg_ok({"--quick-add-key", key.fpr, k[2], "encr", "never"});
            // The listing has to give exactly two fingerprints, the primary key first. Index 1 is
            // then the subkey, whose key ID is what encrypted messages name as their recipient.
            auto fprs = home->fingerprints(key.fpr);
            ASSERT_EQ(fprs.size(), 2u) << k[0];
            key.sub = fprs[1];
            // Exporting has to wait until the subkey exists, or the exported key could sign but
            // not decrypt.
            key.sec = home->gpg_ok({"--export-secret-keys", key.fpr});
            key.pub = home->gpg_ok({"--export", key.fpr});
            keys[k[0]] = key;
        }
    }
    // Runs once after the last test. Clearing the pointer and the map means that a repeated run of
    // the suite starts from a new home and does not keep fingerprints from the deleted one.
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
        keys.clear();
    }

    // A library object holding the secret keys of `names` (the stranger is never among them).
    static void load(Ffi &ffi, const std::vector<std::string> &names)
    {
        // Keys are loaded in the order of `names`. HiddenRecipient relies on this to put the
        // matching key last.
        for (const auto &n : names) {
            ffi.load(keys.at(n).sec);
        }
    }

    // Keys of the home are used without asking for their validity.
    static bytes gpg(std::vector<std::string> args, const bytes &input = DATA)
    {
        // The options go in front of the command: {"--sign", "-u", F} becomes --trust-model always
        // --sign -u F. `args` is a copy, so the caller's list is unchanged.
        args.insert(args.begin(), {"--trust-model", "always"});
        return home->gpg_ok(args, input);
    }
    // gpg with a message password.
    static bytes gpg_pw(const std::string &pw, std::vector<std::string> args)
    {
        // The password reaches gpg through the shared home and not through the arguments. It is
        // set for this one call and then emptied again, the state that calls using the unprotected
        // keys expect.
        home->passphrase = pw;
        bytes msg = gpg(args);
        home->passphrase = "";
        return msg;
    }
    // Gives the expected side of the comparisons. The literal data and signatures of an encrypted
    // message lie inside the encryption, so gpg has to open it to list them: the home's secret
    // keys do that, and `pw` is needed when a password is the sole way in.
    static GpgPackets listed(const bytes &msg, const std::string &pw = "")
    {
        home->passphrase = pw;
        GpgPackets p = gpg_packets(*home, msg);
        home->passphrase = "";
        return p;
    }
};

// The signature results against gpg's listing, signer by signer.
void
expect_sigs_match(const Outcome &res, const GpgPackets &p, const std::vector<std::string> &fprs)
{
    // The counts are checked before the loop because one index runs through three lists. A fatal
    // failure leaves this helper only; the calling test continues.
    ASSERT_EQ(res.sigs.size(), p.sigs.size());
    ASSERT_EQ(res.sigs.size(), fprs.size());
    for (size_t i = 0; i < res.sigs.size(); i++) {
        SCOPED_TRACE(testing::Message() << "signature " << i);
        EXPECT_EQ(res.sigs[i].status, QEL_SUCCESS);
        EXPECT_EQ(res.sigs[i].hash, hash_name(p.sigs[i].digest));
        EXPECT_EQ(res.sigs[i].created, p.sigs[i].created);
        // Zero stands for a signature without expiry. Messages made with an expiry are checked in
        // ExpiredSignature instead.
        EXPECT_EQ(res.sigs[i].expires, 0u);
        EXPECT_EQ(res.sigs[i].key_ret, QEL_SUCCESS);
        // The signer is checked by two routes: the key found through the operation's result, and
        // the signature handle below, which carries its own key ID, validity and error list.
        EXPECT_EQ(res.sigs[i].key_fpr, fprs[i]);
        // Compares the test's own expectation with gpg's listing. If `fprs` were given in another
        // order than the signatures in the message, this line would show it.
        EXPECT_EQ(keyid_of(fprs[i]), p.sigs[i].keyid);
        EXPECT_EQ(res.sigs[i].handle_ret, QEL_SUCCESS);
        EXPECT_EQ(res.sigs[i].handle_keyid, p.sigs[i].keyid);
        EXPECT_EQ(res.sigs[i].handle_valid, QEL_SUCCESS);
        EXPECT_TRUE(res.sigs[i].handle_errors.empty());
    }
}

void
expect_recipients_match(const Outcome &res, const GpgPackets &p)
{
    // Recipients must be reported in the order of their packets, since entry i is compared with
    // packet i. The used recipient is not part of this check; tests look at it separately.
    ASSERT_EQ(res.recipients.size(), p.pkesks.size());
    for (size_t i = 0; i < p.pkesks.size(); i++) {
        EXPECT_EQ(res.recipients[i].keyid, p.pkesks[i].keyid);
        EXPECT_EQ(res.recipients[i].alg, pk_name(p.pkesks[i].algo));
    }
}

// Encrypted to a key and signed by it, for every kind of key, binary, armored and compressed.
TEST_F(VerifyGpg, EncryptedAndSignedByEachKeyKind)
{
    // One library object serves all nine messages (three key kinds in three forms). With the three
    // secret keys loaded together, each operation has to pick the right one from the message's
    // recipient.
    Ffi ffi;
    load(ffi, {"rsa", "ed25519", "nistp256"});
    for (const std::string kind : {"rsa", "ed25519", "nistp256"}) {
        // The forms are no compression layer, a zlib layer inside the encryption, and ASCII armor
        // around the message. Each row needs at least two entries, because the trace text reads
        // form[0] and form[1].
        for (const auto &form : std::vector<std::vector<std::string>>{
               {"-z", "0"}, {"-z", "6", "--compress-algo", "zlib"}, {"--armor", "-z", "0"}}) {
            SCOPED_TRACE(kind + " " + form[0] + " " + form[1]);
            const GpgKey &k = keys.at(kind);
            // Cipher and digest are forced so that the expected names do not depend on gpg's
            // defaults or the key's preferences. The file name is set so that the literal packet
            // carries a known one.
            std::vector<std::string> args = {"--encrypt", "--sign", "-r", k.fpr, "-u", k.fpr,
                                             "--cipher-algo", "AES256", "--digest-algo", "SHA256",
                                             "--set-filename", "report.txt"};
            args.insert(args.end(), form.begin(), form.end());
            bytes      msg = gpg(args);
            GpgPackets p = listed(msg);
            Outcome    res = verify(ffi, msg);

            EXPECT_EQ(res.ret, QEL_SUCCESS);
            EXPECT_EQ(res.out, DATA);
            expect_recipients_match(res, p);
            ASSERT_EQ(res.recipients.size(), 1u);
            // The recipient is the encryption subkey. The primary key appears in the same message
            // only as the signer, which expect_sigs_match checks against k.fpr.
            EXPECT_EQ(res.recipients[0].keyid, keyid_of(k.sub));
            ASSERT_TRUE(res.used_recipient);
            EXPECT_EQ(res.used_recipient->keyid, keyid_of(k.sub));
            EXPECT_EQ(res.used_recipient->alg, res.recipients[0].alg);
            // A message encrypted to a key alone has no password packet, so the list is empty and
            // no password entry is reported as used.
            EXPECT_TRUE(res.symencs.empty());
            EXPECT_FALSE(res.used_symenc);
            // Ties the mode name to gpg's finding that the message carries integrity protection.
            // DataWithoutIntegrityProtectionFails checks the opposite pair, no protection and
            // "cfb".
            EXPECT_TRUE(p.mdc);
            EXPECT_EQ(res.mode, "cfb-mdc");
            EXPECT_EQ(res.cipher, "AES256");
            EXPECT_TRUE(res.valid);
            // The name is compared with the one requested from gpg and then with the one gpg
            // lists, so an error in the listing helper cannot hide a wrong result.
            EXPECT_EQ(res.filename, "report.txt");
            EXPECT_EQ(res.filename, p.lit_name);
            EXPECT_EQ(res.mtime, p.lit_created);
            EXPECT_EQ(res.format, p.lit_mode);
            expect_sigs_match(res, p, {k.fpr});
        }
    }
}

// Password packets of each S2K type: their cipher, hash, type and decoded count as gpg wrote
// them; a wrong or refused password opens nothing.
TEST_F(VerifyGpg, EncryptedToPassword)
{
    // The first three fields go to gpg's command line unchanged, hence strings even for the mode
    // number. `type` is the name the library gives to the same S2K mode.
    struct Case {
        std::string mode, cipher, digest, type;
    };
    // The OpenPGP S2K specifiers are 0 for simple, 1 for salted and 3 for iterated and salted.
    // Cipher and digest differ in each row, so a getter that returned a fixed name would fail.
    const std::vector<Case> cases = {{"3", "AES128", "SHA256", "Iterated and salted"},
                                     {"1", "AES256", "SHA512", "Salted"},
                                     {"0", "AES192", "SHA1", "Simple"}};
    for (const auto &c : cases) {
        SCOPED_TRACE("s2k mode " + c.mode);
        // The count matters to mode 3 alone. It is stored in one byte as (16 + low four bits) <<
        // (high four bits + 6), and 65536 fits exactly: 0x60 gives 16 << 12, so no rounding blurs
        // the comparison.
        bytes msg = gpg_pw("secret words",
                           {"--symmetric", "--s2k-mode", c.mode, "--s2k-cipher-algo", c.cipher,
                            "--s2k-digest-algo", c.digest, "--s2k-count", "65536", "-z", "0"});
        GpgPackets p = listed(msg, "secret words");
        ASSERT_EQ(p.skesks.size(), 1u);

        // A new object for each case starts with no keys and a password call count of zero, so the
        // count checked below belongs to this message alone.
        Ffi ffi;
        ffi.password = "secret words";
        Outcome res = verify(ffi, msg);
        EXPECT_EQ(res.ret, QEL_SUCCESS);
        EXPECT_EQ(res.out, DATA);
        // One password packet and a correct first answer mean that the password is asked for
        // exactly once.
        EXPECT_EQ(ffi.password_calls, 1);
        ASSERT_EQ(res.symencs.size(), 1u);
        const Symenc &s = res.symencs[0];
        // Cipher and hash are compared with gpg's listing, and the cipher also with the requested
        // name. This shows that gpg honoured the options and that the library read the packet
        // correctly.
        EXPECT_EQ(s.cipher, cipher_name(p.skesks[0].cipher));
        EXPECT_EQ(s.cipher, c.cipher);
        EXPECT_EQ(s.hash, hash_name(p.skesks[0].hash));
        EXPECT_EQ(s.s2k_type, c.type);
        EXPECT_EQ(std::to_string(p.skesks[0].s2k), c.mode);
        // Only the iterated type has a count in its packet. The other two hash the password once,
        // and the getter reports 1 for them.
        EXPECT_EQ(s.iterations, c.mode == "3" ? p.skesks[0].count : 1u);
        EXPECT_EQ(s.aead, "None");
        // The entry reported as used has to agree with the entry in the list, as it describes the
        // packet that opened the message.
        ASSERT_TRUE(res.used_symenc);
        EXPECT_EQ(res.used_symenc->cipher, s.cipher);
        EXPECT_EQ(res.used_symenc->iterations, s.iterations);
        EXPECT_TRUE(res.recipients.empty());
        EXPECT_FALSE(res.used_recipient);
        EXPECT_EQ(res.mode, "cfb-mdc");
        EXPECT_EQ(res.cipher, c.cipher);
        EXPECT_TRUE(res.valid);
        EXPECT_TRUE(res.sigs.empty());

        for (const std::string wrong : {"other words", ""}) {
            SCOPED_TRACE("password '" + wrong + "'");
            Ffi bad;
            bad.password = wrong;
            Outcome r = verify(bad, msg);
            // The error is about the password and not about a missing key. The packet itself can
            // be read without the password, so it is still listed, but none is reported as used
            // and the data is not marked valid.
            EXPECT_EQ(r.ret, QEL_ERROR_BAD_PASSWORD);
            EXPECT_TRUE(r.out.empty());
            EXPECT_EQ(r.symencs.size(), 1u);
            EXPECT_FALSE(r.used_symenc);
            EXPECT_FALSE(r.valid);
        }
    }
}

// Encrypted to a key and a password: the key is used when its secret half is there, the
// password otherwise.
TEST_F(VerifyGpg, EncryptedToKeyAndPassword)
{
    // The message holds one public-key packet and one password packet for the same session key, so
    // either route leads to the same plaintext.
    bytes msg = gpg_pw("pw", {"--encrypt", "--symmetric", "-r", keys.at("ed25519").fpr,
                              "--s2k-count", "65536", "-z", "0"});
    GpgPackets p = listed(msg);
    {
        Ffi ffi;
        load(ffi, {"ed25519"});
        // The correct password is on offer as well. Success alone would not show which route was
        // taken; the call count staying at zero does.
        ffi.password = "pw";
        Outcome res = verify(ffi, msg);
        EXPECT_EQ(res.ret, QEL_SUCCESS);
        EXPECT_EQ(res.out, DATA);
        expect_recipients_match(res, p);
        EXPECT_EQ(res.symencs.size(), 1u);
        ASSERT_TRUE(res.used_recipient);
        EXPECT_EQ(res.used_recipient->keyid, keyid_of(keys.at("ed25519").sub));
        EXPECT_EQ(res.used_recipient->alg, "ECDH");
        EXPECT_FALSE(res.used_symenc);
        EXPECT_EQ(ffi.password_calls, 0);
    }
    {
        Ffi ffi;
        // The public half lets the library recognise the recipient but not decrypt for it. The
        // operation then falls back to the password packet and asks once.
        ffi.load(keys.at("ed25519").pub);
        ffi.password = "pw";
        Outcome res = verify(ffi, msg);
        EXPECT_EQ(res.ret, QEL_SUCCESS);
        EXPECT_EQ(res.out, DATA);
        EXPECT_EQ(res.recipients.size(), 1u);
        EXPECT_FALSE(res.used_recipient);
        ASSERT_TRUE(res.used_symenc);
        EXPECT_EQ(res.used_symenc->s2k_type, "Iterated and salted");
        EXPECT_EQ(res.used_symenc->iterations, 65536u);
        EXPECT_EQ(ffi.password_calls, 1);
    }
}

// Without the recipient's secret key nothing decrypts; the recipients are still reported.
TEST_F(VerifyGpg, MissingSecretKey)
{
    // Two ways to lack the secret key: the stranger is entirely unknown to the object, while of
    // rsa the public half is loaded. Both have to end in the same error.
    for (const std::string to : {"stranger", "rsa"}) {
        SCOPED_TRACE(to);
        bytes msg = gpg({"--encrypt", "-r", keys.at(to).fpr, "-z", "0"});
        Ffi   ffi;
        // Other secret keys are present, so the failure means that none of them matches, not that
        // the object is empty.
        load(ffi, {"ed25519", "nistp256"});
        ffi.load(keys.at("rsa").pub);
        Outcome res = verify(ffi, msg);
        EXPECT_EQ(res.ret, QEL_ERROR_NO_SUITABLE_KEY);
        EXPECT_TRUE(res.out.empty());
        ASSERT_EQ(res.recipients.size(), 1u);
        // The key ID comes from the message packet, so it is reported even when no key with that
        // ID is loaded.
        EXPECT_EQ(res.recipients[0].keyid, keyid_of(keys.at(to).sub));
        EXPECT_FALSE(res.used_recipient);
        EXPECT_FALSE(res.valid);
    }
}

// A key provider that records what it is asked for and supplies nothing. Keys used while it is
// registered therefore come from those already loaded.
struct KeyCalls {
    std::vector<std::string> asked;
    static void cb(qel_ffi_t, void *ctx, const char *type, const char *id, bool secret)
    {
        // Builds one line for a request, for example "keyid 0000000000000000 secret": the
        // identifier type, the identifier, and which half of the key is wanted.
        static_cast<KeyCalls *>(ctx)->asked.push_back(std::string(type) + " " + id +
                                                      (secret ? " secret" : " public"));
    }
};

// A hidden recipient is tried only with flag 4; then every secret key is offered in turn and
// the used recipient names the key that opened the message.
TEST_F(VerifyGpg, HiddenRecipient)
{
    // With --throw-keyids gpg writes a zero key ID in place of the subkey's, so the message does
    // not say whom it is for.
    bytes msg = gpg({"--encrypt", "--throw-keyids", "-r", keys.at("nistp256").fpr, "-z", "0"});
    GpgPackets p = listed(msg);
    // Confirms that gpg did hide the recipient. With a real key ID the message would open without
    // the flag and the test would miss its purpose.
    ASSERT_EQ(p.pkesks.size(), 1u);
    ASSERT_EQ(p.pkesks[0].keyid, "0000000000000000");

    Ffi ffi;
    // The key that opens it is loaded last, so that the walk passes the others first.
    load(ffi, {"rsa", "ed25519", "nistp256"});
    KeyCalls calls;
    ASSERT_EQ(qel_ffi_set_key_provider(ffi, KeyCalls::cb, &calls), QEL_SUCCESS);

    // Without the flag the hidden packet is listed but not tried, although the matching secret key
    // is loaded. The empty request list shows that the provider was not consulted either.
    Outcome res = verify(ffi, msg);
    EXPECT_EQ(res.ret, QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_TRUE(res.out.empty());
    expect_recipients_match(res, p);
    EXPECT_FALSE(res.used_recipient);
    EXPECT_TRUE(calls.asked.empty());

    // The same object, keys and recorder are used again, so the flag is the only difference
    // between the two runs.
    res = verify(ffi, msg, with_flags(QEL_VERIFY_ALLOW_HIDDEN_RECIPIENT));
    EXPECT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.out, DATA);
    expect_recipients_match(res, p);
    ASSERT_TRUE(res.used_recipient);
    // The used recipient carries the real key ID of the subkey that worked, while the recipient
    // list still shows the zero ID from the packet.
    EXPECT_EQ(res.used_recipient->keyid, keyid_of(keys.at("nistp256").sub));
    EXPECT_EQ(res.used_recipient->alg, "ECDH");
    // Asked once when the walk starts; the store had the key, so never again.
    EXPECT_EQ(calls.asked, std::vector<std::string>{"keyid 0000000000000000 secret"});
}

// Damaged encrypted data fails as a decryption failure, and nothing of it is left: the memory
// output holds nothing, a file output is removed.
TEST_F(VerifyGpg, TamperedMessageLeavesNoOutput)
{
    // Large enough for the damage to sit far from both ends of the message, unlike the short
    // default text.
    const bytes big = pseudo_random(300000, 7);
    struct Case {
        const char *name;
        bytes       data;
        double      where; // fraction of the message
    };
    // The fraction is applied to the encrypted message, not to the plaintext. For the large one,
    // 0.5 lands about 150000 bytes in and 0.9999 about 30 bytes before the end.
    const std::vector<Case> cases = {
      {"small, in the data", DATA, 0.95}, {"large, middle", big, 0.5}, {"large, near the end", big, 0.9999}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes msg = gpg({"--encrypt", "-r", keys.at("rsa").fpr, "-z", "0"}, c.data);
        // The product is cut down to a whole index, so 1000 bytes at 0.5 give 500. The clamp keeps
        // the index inside the message should a case use a fraction of 1.
        size_t pos = static_cast<size_t>(msg.size() * c.where);
        if (pos >= msg.size()) {
            pos = msg.size() - 1;
        }
        // XOR with a nonzero mask flips a single bit, so the byte is sure to differ from the
        // original, whatever its value was.
        msg[pos] ^= 0x04;
        Ffi ffi;
        load(ffi, {"rsa"});

        Outcome res = verify(ffi, msg);
        EXPECT_EQ(res.ret, QEL_ERROR_DECRYPTION_FAILED);
        EXPECT_TRUE(res.out.empty()) << res.out.size() << " bytes left";
        EXPECT_FALSE(res.valid);
        // The one-call function has to report the same failure as the operation object.
        EXPECT_EQ(verify(ffi, msg, through_decrypt()).ret, QEL_ERROR_DECRYPTION_FAILED);

        // The run is repeated through the raw interface because it needs an output that writes to
        // a path. A new directory for each case keeps files of an earlier case out of the check.
        TempDir     dir;
        std::string path = dir.file("plain.out");
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, msg.data(), msg.size(), false), QEL_SUCCESS);
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
        qel_op_verify_t op = nullptr;
        ASSERT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
        EXPECT_EQ(qel_op_verify_execute(op), QEL_ERROR_DECRYPTION_FAILED);
        EXPECT_EQ(qel_op_verify_destroy(op), QEL_SUCCESS);
        // Destroying the output closes it. The file check comes after this, when the decision to
        // keep or discard the file has taken effect.
        EXPECT_EQ(qel_output_destroy(out), QEL_SUCCESS);
        EXPECT_EQ(qel_input_destroy(in), QEL_SUCCESS);
        EXPECT_FALSE(qel_test::exists(path)) << "output file left behind";
    }
    // The undamaged large message does decrypt into the file.
    bytes msg = gpg({"--encrypt", "-r", keys.at("rsa").fpr, "-z", "0"}, big);
    Ffi   ffi;
    load(ffi, {"rsa"});
    TempDir      dir;
    std::string  path = dir.file("plain.out");
    qel_input_t  in = nullptr;
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_input_from_memory(&in, msg.data(), msg.size(), false), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
    // The counterpart to the loop above: a missing file there proves something only if the same
    // kind of output does leave a complete file when decryption succeeds.
    EXPECT_EQ(qel_decrypt(ffi, in, out), QEL_SUCCESS);
    EXPECT_EQ(qel_output_destroy(out), QEL_SUCCESS);
    EXPECT_EQ(qel_input_destroy(in), QEL_SUCCESS);
    // The file is read after the output was destroyed, so everything written has reached it.
    EXPECT_EQ(read_file(path), big);
}

// An operation runs once: a second execute is refused and leaves the first run's output and
// results as they were (it used to read the spent input, fail, and discard the output file).
TEST_F(VerifyGpg, SecondExecuteKeepsTheFirstResult)
{
    bytes msg = gpg({"--encrypt", "--sign", "-r", keys.at("rsa").fpr, "-u", keys.at("rsa").fpr,
                     "-z", "0"},
                    DATA);
    Ffi ffi;
    load(ffi, {"rsa"});
    TempDir         dir;
    std::string     path = dir.file("plain.out");
    qel_input_t     in = nullptr;
    qel_output_t    out = nullptr;
    qel_op_verify_t op = nullptr;
    ASSERT_EQ(qel_input_from_memory(&in, msg.data(), msg.size(), false), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
    ASSERT_EQ(qel_op_verify_execute(op), QEL_SUCCESS);
    size_t                    count = 0;
    // The handle is fetched before the second execute on purpose: it has to stay usable after the
    // refused call, which would fail if that call rebuilt the results.
    qel_op_verify_signature_t sig = nullptr;
    ASSERT_EQ(qel_op_verify_get_signature_count(op, &count), QEL_SUCCESS);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(qel_op_verify_get_signature_at(op, 0, &sig), QEL_SUCCESS);

    // The refusal is a state error, not a decryption or format error, because the call must stop
    // before it reads the input, which the first run has used up.
    EXPECT_EQ(qel_op_verify_execute(op), QEL_ERROR_BAD_STATE);
    EXPECT_EQ(qel_op_verify_signature_get_status(sig), QEL_SUCCESS);
    EXPECT_EQ(qel_op_verify_get_signature_count(op, &count), QEL_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(qel_op_verify_destroy(op), QEL_SUCCESS);
    EXPECT_EQ(qel_output_destroy(out), QEL_SUCCESS);
    EXPECT_EQ(qel_input_destroy(in), QEL_SUCCESS);
    // Checked last, once the output is closed: the refused call must not have turned a kept file
    // into a discarded one.
    EXPECT_EQ(read_file(path), DATA);
}

// Symmetrically encrypted data without integrity protection decrypts in the reader but never
// succeeds here, and nothing of it is kept.
TEST_F(VerifyGpg, DataWithoutIntegrityProtectionFails)
{
    // The --rfc2440 option makes gpg follow the older standard, which has no integrity-protected
    // packet. The resulting message has nothing that could reveal a change to its data.
    bytes msg = gpg_pw("pw", {"--symmetric", "--rfc2440", "--cipher-algo", "3DES",
                              "--s2k-count", "65536", "-z", "0"});
    GpgPackets p = listed(msg, "pw");
    // Makes sure that gpg really left the protection out, since otherwise the failure expected
    // below would have another cause.
    ASSERT_FALSE(p.mdc);
    Ffi ffi;
    ffi.password = "pw";
    Outcome res = verify(ffi, msg);
    EXPECT_EQ(res.ret, QEL_ERROR_DECRYPTION_FAILED);
    EXPECT_TRUE(res.out.empty());
    // Mode and cipher are still reported, and the password packet counts as used. The password was
    // thus accepted, and the failure comes from the missing protection.
    EXPECT_EQ(res.mode, "cfb");
    EXPECT_EQ(res.cipher, "TRIPLEDES");
    EXPECT_FALSE(res.valid);
    ASSERT_TRUE(res.used_symenc);
    // The value 7 sets the three known flags together (1 | 2 | 4). The refusal has to hold under
    // any of them, since none is meant to permit unprotected data.
    for (uint32_t flags : {QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT, 7u}) {
        EXPECT_EQ(verify(ffi, msg, with_flags(flags)).ret, QEL_ERROR_DECRYPTION_FAILED);
    }
    EXPECT_EQ(verify(ffi, msg, through_decrypt()).ret, QEL_ERROR_DECRYPTION_FAILED);
}

// Such data is refused before any of it is handed out: an output that streams (standard
// output, a callback) could not take it back.
TEST_F(VerifyGpg, DataWithoutIntegrityProtectionNeverReachesAStreamingOutput)
{
    const bytes data = pseudo_random(300000, 21);
    // The passphrase is set by hand here because gpg_pw encrypts the default text and takes no
    // other input.
    home->passphrase = "pw";
    bytes msg = gpg({"--symmetric", "--rfc2440", "--cipher-algo", "AES", "--s2k-count", "65536"}, data);
    home->passphrase = "";
    Ffi ffi;
    ffi.password = "pw";
    for (bool through_decrypt : {false, true}) {
        SCOPED_TRACE(through_decrypt ? "qel_decrypt" : "verify operation");
        // Counts the bytes that reach the callback. The callback accepts everything, so the writer
        // cannot be the cause of the failure.
        size_t       received = 0;
        qel_input_t  in = nullptr;
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, msg.data(), msg.size(), false), QEL_SUCCESS);
        ASSERT_EQ(qel_output_to_callback(
                      &out,
                      [](void *ctx, const void *, size_t len) {
                          *static_cast<size_t *>(ctx) += len;
                          return true;
                      },
                      nullptr, &received),
                  QEL_SUCCESS);
        if (through_decrypt) {
            EXPECT_EQ(qel_decrypt(ffi, in, out), QEL_ERROR_DECRYPTION_FAILED);
        } else {
            qel_op_verify_t op = nullptr;
            ASSERT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
            EXPECT_EQ(qel_op_verify_execute(op), QEL_ERROR_DECRYPTION_FAILED);
            EXPECT_EQ(qel_op_verify_destroy(op), QEL_SUCCESS);
        }
        EXPECT_EQ(qel_output_destroy(out), QEL_SUCCESS);
        EXPECT_EQ(qel_input_destroy(in), QEL_SUCCESS);
        // Checked after the output is destroyed, so that bytes handed over while closing would be
        // counted too.
        EXPECT_EQ(received, 0u);
    }
}

// Detached signatures, binary and armored: good over the signed data, bad over other data.
TEST_F(VerifyGpg, DetachedSignature)
{
    // The public halves are enough for verification, so no secret key is loaded.
    Ffi ffi;
    ffi.load(keys.at("ed25519").pub);
    ffi.load(keys.at("rsa").pub);
    for (const std::string kind : {"ed25519", "rsa"}) {
        for (bool armor : {false, true}) {
            SCOPED_TRACE(kind + (armor ? " armored" : " binary"));
            std::vector<std::string> args = {"--detach-sign", "-u", keys.at(kind).fpr,
                                             "--digest-algo", "SHA512"};
            if (armor) {
                args.push_back("--armor");
            }
            // gpg signs the default text and returns the signature alone; the text reaches the
            // library separately, through detached() or a file.
            bytes      sig = gpg(args);
            GpgPackets p = listed(sig);
            Outcome    good = verify(ffi, sig, detached(DATA));
            EXPECT_EQ(good.ret, QEL_SUCCESS);
            expect_sigs_match(good, p, {keys.at(kind).fpr});
            // Nothing is encrypted, so mode and cipher read "none". There are no recipients and no
            // literal packet that could supply a file name.
            EXPECT_EQ(good.mode, "none");
            EXPECT_EQ(good.cipher, "none");
            EXPECT_TRUE(good.recipients.empty());
            EXPECT_EQ(good.filename, "");

            // The signed data from a file: its source moves into the reader.
            {
                TempDir dir;
                write_file(dir.file("data"), DATA);
                qel_input_t data = nullptr, sigin = nullptr;
                ASSERT_EQ(qel_input_from_path(&data, dir.file("data").c_str()), QEL_SUCCESS);
                ASSERT_EQ(qel_input_from_memory(&sigin, sig.data(), sig.size(), false), QEL_SUCCESS);
                qel_op_verify_t op = nullptr;
                // The signed data comes before the signature in the argument list. Both are plain
                // inputs, so swapping them would still compile.
                ASSERT_EQ(qel_op_verify_detached_create(&op, ffi, data, sigin), QEL_SUCCESS);
                EXPECT_EQ(qel_op_verify_execute(op), QEL_SUCCESS);
                Outcome fromfile;
                read_results(op, fromfile);
                ASSERT_EQ(fromfile.sigs.size(), 1u);
                EXPECT_EQ(fromfile.sigs[0].status, QEL_SUCCESS);
                EXPECT_EQ(qel_op_verify_destroy(op), QEL_SUCCESS);
                // Although the operation has read from both inputs, the caller still destroys
                // their handles, after the operation that refers to them.
                EXPECT_EQ(qel_input_destroy(data), QEL_SUCCESS);
                EXPECT_EQ(qel_input_destroy(sigin), QEL_SUCCESS);
            }

            // Changes one bit and keeps the length: byte 3 is the space after "The", and 0x20
            // becomes 0x21, an exclamation mark.
            bytes other = DATA;
            other[3] ^= 1;
            Outcome bad = verify(ffi, sig, detached(other));
            EXPECT_EQ(bad.ret, QEL_ERROR_INVALID_SIGNATURE);
            ASSERT_EQ(bad.sigs.size(), 1u);
            EXPECT_EQ(bad.sigs[0].status, QEL_ERROR_INVALID_SIGNATURE);
            // The signer's key and the creation time are still reported for a bad signature, so a
            // caller can tell altered data from an unknown signer.
            EXPECT_EQ(bad.sigs[0].key_fpr, keys.at(kind).fpr);
            EXPECT_EQ(bad.sigs[0].created, p.sigs[0].created);
            EXPECT_EQ(bad.sigs[0].handle_valid, QEL_ERROR_INVALID_SIGNATURE);
            EXPECT_FALSE(bad.sigs[0].handle_errors.empty());
        }
    }
}

// A cleartext-signed text gives the text as gpg gives it, with no literal data information.
TEST_F(VerifyGpg, CleartextSignature)
{
    Ffi ffi;
    ffi.load(keys.at("nistp256").pub);
    bytes msg = gpg({"--clearsign", "-u", keys.at("nistp256").fpr, "--digest-algo", "SHA384"});
    // gpg lists the packets of the signature block only.
    const std::string text = to_string(msg);
    const size_t      block = text.find("-----BEGIN PGP SIGNATURE-----");
    // Guards the substr call that follows, which throws when given npos as its start.
    ASSERT_NE(block, std::string::npos);
    GpgPackets p = listed(to_bytes(text.substr(block)));
    Outcome    res = verify(ffi, msg);
    EXPECT_EQ(res.ret, QEL_SUCCESS);
    // The expected text is gpg's own rendering and not DATA, so the treatment of line endings in
    // the cleartext format is measured against gpg.
    bytes gpg_text = home->gpg_ok({"--decrypt"}, msg);
    EXPECT_EQ(to_string(res.out), to_string(gpg_text));
    expect_sigs_match(res, p, {keys.at("nistp256").fpr});
    EXPECT_EQ(res.sigs[0].hash, "SHA384");
    // The cleartext format has no literal data packet, so format, name and time keep their empty
    // values.
    EXPECT_EQ(res.format, 0);
    EXPECT_EQ(res.filename, "");
    EXPECT_EQ(res.mtime, 0u);
    EXPECT_EQ(res.mode, "none");
}

// Two signers, one of them unknown here: the unknown one reads as KEY_NOT_FOUND with no key;
// flag 2 fails the message for it; a message without signatures passes flag 2.
TEST_F(VerifyGpg, UnknownSignerAndRequireAllValid)
{
    Ffi ffi;
    load(ffi, {"rsa"});
    // Two -u options make gpg add one signature for each signer to the same message.
    bytes msg = gpg({"--sign", "-u", keys.at("rsa").fpr, "-u", keys.at("stranger").fpr, "-z", "0"});
    GpgPackets p = listed(msg);
    ASSERT_EQ(p.sigs.size(), 2u);

    Outcome res = verify(ffi, msg);
    // Without flags a single valid signature is enough; the unknown signer is reported but does
    // not fail the operation.
    EXPECT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.out, DATA);
    ASSERT_EQ(res.sigs.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        // The order of the two signatures is not assumed. gpg's key ID at position i decides which
        // expectations apply to result i.
        const bool known = p.sigs[i].keyid == keyid_of(keys.at("rsa").fpr);
        SCOPED_TRACE(p.sigs[i].keyid);
        EXPECT_EQ(res.sigs[i].created, p.sigs[i].created);
        EXPECT_EQ(res.sigs[i].status, known ? QEL_SUCCESS : QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(res.sigs[i].key_ret, known ? QEL_SUCCESS : QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(res.sigs[i].key_fpr, known ? keys.at("rsa").fpr : "");
        // The signature handle is available even without the signer's key. Its key ID comes from
        // the signature, while its validity and error list record that the key is missing.
        EXPECT_EQ(res.sigs[i].handle_ret, QEL_SUCCESS);
        EXPECT_EQ(res.sigs[i].handle_keyid, p.sigs[i].keyid);
        EXPECT_EQ(res.sigs[i].handle_valid, known ? QEL_SUCCESS : QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(res.sigs[i].handle_errors,
                  known ? std::vector<qel_result_t>{} : std::vector<qel_result_t>{QEL_ERROR_SIG_NO_SIGNER_KEY});
    }

    Outcome all = verify(ffi, msg, with_flags(QEL_VERIFY_REQUIRE_ALL_SIGS));
    EXPECT_EQ(all.ret, QEL_ERROR_INVALID_SIGNATURE);
    // The requirement also governs the output: the same message that gave its text above now
    // leaves nothing, although both signatures are still listed.
    EXPECT_TRUE(all.out.empty());
    EXPECT_EQ(all.sigs.size(), 2u);

    bytes plain = gpg({"--encrypt", "-r", keys.at("rsa").fpr, "-z", "0"});
    // With no signatures the demand that every one be valid is met trivially, so an unsigned
    // message passes. The flag does not demand that a signature exist.
    Outcome none = verify(ffi, plain, with_flags(QEL_VERIFY_REQUIRE_ALL_SIGS));
    EXPECT_EQ(none.ret, QEL_SUCCESS);
    EXPECT_EQ(none.out, DATA);
    EXPECT_TRUE(none.sigs.empty());
}

// An encrypted message whose only signature cannot be verified fails the operation without
// flags, succeeds with flag 1 and through qel_decrypt; flag 1 does not help a message that
// was not encrypted.
TEST_F(VerifyGpg, SignatureErrorsOnDecrypt)
{
    Ffi ffi;
    load(ffi, {"rsa"});
    // The recipient's secret key is loaded but the signer's key is not, so decryption works and
    // the signature check is the one obstacle.
    bytes enc = gpg({"--encrypt", "--sign", "-r", keys.at("rsa").fpr, "-u", keys.at("stranger").fpr,
                     "-z", "0"});
    Outcome res = verify(ffi, enc);
    EXPECT_EQ(res.ret, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_TRUE(res.out.empty());
    ASSERT_EQ(res.sigs.size(), 1u);
    EXPECT_EQ(res.sigs[0].status, QEL_ERROR_KEY_NOT_FOUND);
    // This value speaks for the integrity of the encrypted data and is independent of the
    // signatures, so it is true although the operation failed.
    EXPECT_TRUE(res.valid);

    Outcome skip = verify(ffi, enc, with_flags(QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT));
    EXPECT_EQ(skip.ret, QEL_SUCCESS);
    EXPECT_EQ(skip.out, DATA);
    EXPECT_EQ(skip.sigs.size(), 1u);
    // Flag 2 still wants every signature valid.
    const uint32_t skip_but_all = QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT | QEL_VERIFY_REQUIRE_ALL_SIGS;
    EXPECT_EQ(verify(ffi, enc, with_flags(skip_but_all)).ret, QEL_ERROR_INVALID_SIGNATURE);

    // An unknown bit is refused, yet flag 1 is set by the same call.
    {
        qel_input_t  in = nullptr;
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, enc.data(), enc.size(), false), QEL_SUCCESS);
        ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        qel_op_verify_t op = nullptr;
        ASSERT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
        // Sets flag 2 first so that the next call has something to replace.
        EXPECT_EQ(qel_op_verify_set_flags(op, QEL_VERIFY_REQUIRE_ALL_SIGS), QEL_SUCCESS);
        // The value is 1 | 8, of which 8 is unknown. The call returns an error, yet the known part
        // replaces the earlier flags.
        EXPECT_EQ(qel_op_verify_set_flags(op, QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT | 8u),
                  QEL_ERROR_BAD_PARAMETERS);
        // Success proves two things: flag 1 is in force, as the message fails without flags, and
        // flag 2 is gone, as both together were shown to fail just above.
        EXPECT_EQ(qel_op_verify_execute(op), QEL_SUCCESS);
        qel_op_verify_destroy(op);
        qel_output_destroy(out);
        qel_input_destroy(in);
    }

    Outcome dec = verify(ffi, enc, through_decrypt());
    EXPECT_EQ(dec.ret, QEL_SUCCESS);
    EXPECT_EQ(dec.out, DATA);

    bytes signed_only = gpg({"--sign", "-u", keys.at("stranger").fpr, "-z", "0"});
    Outcome unenc = verify(ffi, signed_only, with_flags(QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT));
    EXPECT_EQ(unenc.ret, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_TRUE(unenc.out.empty());
    // The one-call function ignores signature errors for encrypted messages only, like flag 1, so
    // a message that is merely signed still fails through it.
    EXPECT_EQ(verify(ffi, signed_only, through_decrypt()).ret, QEL_ERROR_INVALID_SIGNATURE);
}

// An exception from the application's writer, once some plaintext has gone out, leaves
// nothing to keep: the output is closed with discard. The reader turns a standard exception
// into QEL_ERROR_BAD_STATE (not a decryption failure: the data was intact so far); any other
// reaches the guard of the exported function.
TEST_F(VerifyGpg, ExceptionInsideExecuteKeepsNoOutput)
{
    bytes msg = gpg({"--encrypt", "-r", keys.at("rsa").fpr, "-z", "0"}, pseudo_random(200000, 2));
    Ffi   ffi;
    load(ffi, {"rsa"});
    // Shared by the writer and closer callbacks. It is declared before the output in each round
    // and outlives it, because destroying the output may still call the closer.
    struct Sink {
        bool   standard = true; // throw a std::exception, else an int
        size_t writes = 0;
        int    closed = 0;
        bool   discard = false;
    };
    for (bool standard : {true, false}) {
        for (bool through_decrypt : {false, true}) {
            SCOPED_TRACE(std::string(through_decrypt ? "qel_decrypt" : "execute") +
                         (standard ? ", std::exception" : ", int"));
            Sink sink;
            sink.standard = standard;
            qel_input_t  in = nullptr;
            qel_output_t out = nullptr;
            ASSERT_EQ(qel_input_from_memory(&in, msg.data(), msg.size(), false), QEL_SUCCESS);
            auto writer = [](void *ctx, const void *, size_t) -> bool {
                auto *self = static_cast<Sink *>(ctx);
                // The throw comes at the third call, so earlier writes have succeeded and the
                // output has already handed data on when the failure happens.
                if (++self->writes == 3) {
                    if (self->standard) {
                        throw std::runtime_error("writer failed");
                    }
                    throw 42;
                }
                return true;
            };
            auto closer = [](void *ctx, bool discard) {
                static_cast<Sink *>(ctx)->closed++;
                static_cast<Sink *>(ctx)->discard = discard;
            };
            // From here the output holds a pointer to `sink`, which both callbacks receive as
            // their context.
            ASSERT_EQ(qel_output_to_callback(&out, writer, closer, &sink), QEL_SUCCESS);
            // A successful write sets the keep flag: the failing call must clear it.
            ASSERT_EQ(qel_output_write(out, "x", 1, nullptr), QEL_SUCCESS);
            const qel_result_t expected = standard ? QEL_ERROR_BAD_STATE : QEL_ERROR_UNKNOWN;
            // The calls run inside the log capture because, for the int, the error line is part of
            // what is checked. An ASSERT in this lambda leaves the lambda, not the test.
            std::string        log = logged([&] {
                if (through_decrypt) {
                    EXPECT_EQ(qel_decrypt(ffi, in, out), expected);
                } else {
                    qel_op_verify_t op = nullptr;
                    ASSERT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
                    EXPECT_EQ(qel_op_verify_execute(op), expected);
                    qel_op_verify_destroy(op);
                }
            });
            // The line must name the exported function that was called, since its guard is what
            // catches an exception of unknown type.
            if (!standard) {
                const std::string func = through_decrypt ? "qel_decrypt" : "qel_op_verify_execute";
                EXPECT_TRUE(contains(log, "[" + func + "()] Error 0x10000000 (Unknown error): unknown exception"))
                  << log;
            }
            // Still three: after the writer threw, it was not called again.
            EXPECT_EQ(sink.writes, 3u);
            EXPECT_EQ(qel_output_destroy(out), QEL_SUCCESS);
            // The closer must have run exactly once by the time the output is destroyed, and with
            // discard set despite the earlier successful writes.
            EXPECT_EQ(sink.closed, 1);
            EXPECT_TRUE(sink.discard);
            qel_input_destroy(in);
        }
    }
}

// A signature past its expiry reads as EXPIRED_SIGNATURE; before it, valid.
TEST_F(VerifyGpg, ExpiredSignature)
{
    Ffi ffi;
    ffi.load(keys.at("ed25519").pub);
    // One day is 24 * 3600 = 86400 seconds, the number the results must show. The value is a span
    // counted from the creation time, not a date.
    bytes msg = gpg({"--sign", "-u", keys.at("ed25519").fpr, "--default-sig-expire", "1d", "-z", "0"});
    GpgPackets p = listed(msg);
    ASSERT_EQ(p.sigs.size(), 1u);

    Outcome now = verify(ffi, msg);
    EXPECT_EQ(now.ret, QEL_SUCCESS);
    ASSERT_EQ(now.sigs.size(), 1u);
    EXPECT_EQ(now.sigs[0].status, QEL_SUCCESS);
    EXPECT_EQ(now.sigs[0].expires, 86400u);

    // Moves the object's clock to 259200 seconds after the signature was made, well past the 86400
    // it is valid for. Counting from gpg's creation time keeps the test independent of the current
    // date.
    ASSERT_EQ(qel_set_timestamp(ffi, p.sigs[0].created + 3 * 86400), QEL_SUCCESS);
    Outcome later = verify(ffi, msg);
    // The operation as a whole reports an invalid signature; that the cause is expiry shows in the
    // status of the signature itself.
    EXPECT_EQ(later.ret, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_TRUE(later.out.empty());
    ASSERT_EQ(later.sigs.size(), 1u);
    EXPECT_EQ(later.sigs[0].status, QEL_ERROR_EXPIRED_SIGNATURE);
    EXPECT_EQ(later.sigs[0].created, p.sigs[0].created);
    EXPECT_EQ(later.sigs[0].expires, 86400u);
    EXPECT_EQ(later.sigs[0].key_fpr, keys.at("ed25519").fpr);
    EXPECT_EQ(later.sigs[0].handle_valid, QEL_ERROR_EXPIRED_SIGNATURE);
    EXPECT_EQ(later.sigs[0].handle_errors, std::vector<qel_result_t>{QEL_ERROR_SIG_EXPIRED});
}

// The object's log lines, written to a file for the duration of `body`.
std::string
object_log(qel_ffi_t ffi, const std::function<void()> &body)
{
    TempDir     dir;
    std::string path = dir.file("log");
    int         fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT is used because the function returns a string: the fatal ASSERT form works only in
    // functions that return void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(qel_ffi_set_log_fd(ffi, fd), QEL_SUCCESS);
    body();
    // Back to standard error, which closes the file's stream.
    EXPECT_EQ(qel_ffi_set_log_fd(ffi, 2), QEL_SUCCESS);
    close(fd);
    // The file is read after logging has been switched away, so lines still held in the stream are
    // included, and before the temporary directory goes out of scope.
    return to_string(read_file(path));
}

// Null arguments and bad values of every function; the getters of an operation that never ran.
TEST(VerifyApi, NullArgumentsAndBadValues)
{
    Ffi          ffi;
    qel_input_t  in = nullptr;
    qel_output_t out = nullptr;
    // These three bytes are not read until the execute call at the end of the test. Until then
    // they merely provide a valid input handle.
    const bytes  junk = {1, 2, 3};
    ASSERT_EQ(qel_input_from_memory(&in, junk.data(), junk.size(), false), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    qel_op_verify_t op = nullptr;

    const qel_result_t NP = QEL_ERROR_NULL_POINTER;
    EXPECT_EQ(qel_op_verify_create(nullptr, ffi, in, out), NP);
    EXPECT_EQ(qel_op_verify_create(&op, nullptr, in, out), NP);
    EXPECT_EQ(qel_op_verify_create(&op, ffi, nullptr, out), NP);
    EXPECT_EQ(qel_op_verify_create(&op, ffi, in, nullptr), NP);
    EXPECT_EQ(qel_op_verify_detached_create(nullptr, ffi, in, in), NP);
    EXPECT_EQ(qel_op_verify_detached_create(&op, nullptr, in, in), NP);
    EXPECT_EQ(qel_op_verify_detached_create(&op, ffi, nullptr, in), NP);
    EXPECT_EQ(qel_op_verify_detached_create(&op, ffi, in, nullptr), NP);
    // None of the refused create calls may have stored a handle, so the pointer still has its
    // initial value.
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(qel_op_verify_set_flags(nullptr, 0), NP);
    EXPECT_EQ(qel_op_verify_execute(nullptr), NP);
    // Destroying a null operation succeeds, as with free(), so cleanup code needs no check of its
    // own.
    EXPECT_EQ(qel_op_verify_destroy(nullptr), QEL_SUCCESS);
    EXPECT_EQ(qel_decrypt(nullptr, in, out), NP);
    EXPECT_EQ(qel_decrypt(ffi, nullptr, out), NP);
    EXPECT_EQ(qel_decrypt(ffi, in, nullptr), NP);

    ASSERT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
    // The variables start with values that differ from the expected results where that matters,
    // such as 99 for a count or 'x' for the format, so that a getter that writes nothing is
    // noticed.
    size_t                    count = 99;
    char *                    text = nullptr;
    uint32_t                  u32 = 0;
    bool                      flag = true;
    char                      fmt = 'x';
    qel_op_verify_signature_t sig = nullptr;
    qel_recipient_handle_t    rcp = nullptr;
    qel_symenc_handle_t       sym = nullptr;
    EXPECT_EQ(qel_op_verify_get_signature_count(nullptr, &count), NP);
    EXPECT_EQ(qel_op_verify_get_signature_count(op, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_signature_at(nullptr, 0, &sig), NP);
    EXPECT_EQ(qel_op_verify_get_signature_at(op, 0, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_file_info(nullptr, &text, &u32), NP);
    EXPECT_EQ(qel_op_verify_get_format(nullptr, &fmt), NP);
    EXPECT_EQ(qel_op_verify_get_format(op, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_protection_info(nullptr, &text, &text, &flag), NP);
    // With all three outputs null there is nothing to return, which counts as an error here. The
    // file information getter accepts the same situation below.
    EXPECT_EQ(qel_op_verify_get_protection_info(op, nullptr, nullptr, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_recipient_count(nullptr, &count), NP);
    EXPECT_EQ(qel_op_verify_get_recipient_count(op, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_recipient_at(nullptr, 0, &rcp), NP);
    EXPECT_EQ(qel_op_verify_get_recipient_at(op, 0, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_used_recipient(nullptr, &rcp), NP);
    EXPECT_EQ(qel_op_verify_get_used_recipient(op, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_symenc_count(nullptr, &count), NP);
    EXPECT_EQ(qel_op_verify_get_symenc_count(op, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_symenc_at(nullptr, 0, &sym), NP);
    EXPECT_EQ(qel_op_verify_get_symenc_at(op, 0, nullptr), NP);
    EXPECT_EQ(qel_op_verify_get_used_symenc(nullptr, &sym), NP);
    EXPECT_EQ(qel_op_verify_get_used_symenc(op, nullptr), NP);
    EXPECT_EQ(qel_recipient_get_keyid(nullptr, &text), NP);
    EXPECT_EQ(qel_recipient_get_alg(nullptr, &text), NP);
    EXPECT_EQ(qel_symenc_get_cipher(nullptr, &text), NP);
    EXPECT_EQ(qel_symenc_get_aead_alg(nullptr, &text), NP);
    EXPECT_EQ(qel_symenc_get_hash_alg(nullptr, &text), NP);
    EXPECT_EQ(qel_symenc_get_s2k_type(nullptr, &text), NP);
    EXPECT_EQ(qel_symenc_get_s2k_iterations(nullptr, &u32), NP);
    // This getter returns the status itself and has no output argument, so the null pointer error
    // appears in place of a status.
    EXPECT_EQ(qel_op_verify_signature_get_status(nullptr), NP);
    EXPECT_EQ(qel_op_verify_signature_get_hash(nullptr, &text), NP);
    EXPECT_EQ(qel_op_verify_signature_get_times(nullptr, &u32, &u32), NP);
    EXPECT_EQ(qel_op_verify_signature_get_key(nullptr, nullptr), NP);
    EXPECT_EQ(qel_op_verify_signature_get_handle(nullptr, nullptr), NP);
    // Several refused calls were given the address of `text`; none of them may have written to it.
    EXPECT_EQ(text, nullptr);

    // Not executed: nothing found yet.
    EXPECT_EQ(qel_op_verify_get_signature_count(op, &count), QEL_SUCCESS);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(qel_op_verify_get_recipient_count(op, &count), QEL_SUCCESS);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(qel_op_verify_get_symenc_count(op, &count), QEL_SUCCESS);
    EXPECT_EQ(count, 0u);
    // A non-null pointer that is never dereferenced. It makes visible that the getter succeeds and
    // writes null when no recipient was used.
    rcp = reinterpret_cast<qel_recipient_handle_t>(&count);
    EXPECT_EQ(qel_op_verify_get_used_recipient(op, &rcp), QEL_SUCCESS);
    EXPECT_EQ(rcp, nullptr);
    sym = reinterpret_cast<qel_symenc_handle_t>(&count);
    EXPECT_EQ(qel_op_verify_get_used_symenc(op, &sym), QEL_SUCCESS);
    EXPECT_EQ(sym, nullptr);
    // Index 0 is already out of range in an empty list, so the indexed getters report an error
    // where the "used" getters succeed with null.
    EXPECT_EQ(qel_op_verify_get_recipient_at(op, 0, &rcp), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_op_verify_get_symenc_at(op, 0, &sym), QEL_ERROR_BAD_PARAMETERS);
    char *mode = nullptr, *cipher = nullptr;
    EXPECT_EQ(qel_op_verify_get_protection_info(op, &mode, &cipher, &flag), QEL_SUCCESS);
    EXPECT_STREQ(mode, "none");
    EXPECT_STREQ(cipher, "none");
    EXPECT_FALSE(flag);
    // The strings belong to the caller once returned and are released with the library's own
    // function, even when they hold a fixed word such as "none".
    qel_buffer_destroy(mode);
    qel_buffer_destroy(cipher);
    // Each output of the protection and file information is optional.
    mode = nullptr;
    EXPECT_EQ(qel_op_verify_get_protection_info(op, &mode, nullptr, nullptr), QEL_SUCCESS);
    EXPECT_STREQ(mode, "none");
    qel_buffer_destroy(mode);
    EXPECT_EQ(qel_op_verify_get_file_info(op, nullptr, nullptr), QEL_SUCCESS);
    u32 = 5;
    EXPECT_EQ(qel_op_verify_get_file_info(op, &text, &u32), QEL_SUCCESS);
    // A missing file name is returned as an empty string and not as null, and it has to be
    // released like any other.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(u32, 0u);
    qel_buffer_destroy(text);
    EXPECT_EQ(qel_op_verify_get_format(op, &fmt), QEL_SUCCESS);
    EXPECT_EQ(fmt, 0);

    // Known flag bits are stored before an unknown one is refused and named in the log.
    std::string log = object_log(ffi, [&] {
        // The value 9 is 1 + 8: bit 1 is known, and the log names just the remaining 8.
        EXPECT_EQ(qel_op_verify_set_flags(op, 9), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(qel_op_verify_get_signature_at(op, 0, &sig), QEL_ERROR_BAD_PARAMETERS);
    });
    EXPECT_TRUE(contains(log, "Unknown operation flags: 8")) << log;
    EXPECT_TRUE(contains(log, "Invalid signature index: 0")) << log;
    // Not OpenPGP data.
    EXPECT_EQ(qel_op_verify_execute(op), QEL_ERROR_BAD_FORMAT);
    EXPECT_EQ(qel_op_verify_destroy(op), QEL_SUCCESS);
    qel_output_destroy(out);
    qel_input_destroy(in);
}

} // namespace
