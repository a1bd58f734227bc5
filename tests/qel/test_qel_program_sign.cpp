// Signatures between the message program and gpg: made by the program and checked by gpg,
// made by gpg and checked by the program, with the report text built from the keys.
#include "qel_program_cases.h"

using namespace qel_program_test;

namespace {

// VALIDSIG fields: 0 signing key fingerprint, 2 creation time, 7 hash algorithm, 8 class.
void
expect_validsig(const std::vector<std::string> &f, const TestKey &key, uint64_t when)
{
    // ASSERT returns from this function alone, so a caller that reads `f` further has to check its
    // size again. An empty `f`, when there is no valid signature, fails here before the indexing
    // below.
    ASSERT_GE(f.size(), 10u);
    EXPECT_EQ(f[0], key.fpr);
    EXPECT_EQ(f[2], std::to_string(when));
}

} // namespace

// Signatures made by the program and checked by gpg: attached, cleartext, detached, armored,
// with the key's password given on the command line or at the prompt.
TEST_F(QelProgram, SignForGpg)
{
    // A fixed creation time makes the signatures checkable to the second; rows that leave
    // --creation out are checked for their signers but not for a time.
    const std::string when = std::to_string(QEL_SIGN_TIME);
    // The kind of signature picks the output's ending: .pgp for an attached one, .asc for
    // cleartext, .sig for a detached one, and .asc again when that is armored. In the two rows
    // with a wrong password nothing may be left under the output's name.
    run_cases({
        {.name = "attached, Alice",
         .args = {"--homedir", "{home}", "-s", "-u", "{alice}", "--password", KEY_PASSWORD,
                  "--creation", when, "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 std::string msg = dir + "/file.txt.pgp";
                 expect_validsig(gpg_validsig({"--verify", msg}), alice(), QEL_SIGN_TIME);
                 // An attached signature carries the data along, so the same file must also give
                 // DATA back.
                 EXPECT_EQ(gpg_decrypt(msg), DATA);
             }},
        {.name = "cleartext, Bob, .asc without --armor",
         .args = {"--homedir", "{home}", "--clearsign", "-u", "bob@example.com", "--password",
                  KEY_PASSWORD, "--creation", when, "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 std::string msg = dir + "/file.txt.asc";
                 // rfind with position 0 tests the start of the file alone, and the CR LF in the
                 // pattern checks the line end too.
                 EXPECT_EQ(read_text(msg).rfind("-----BEGIN PGP SIGNED MESSAGE-----\r\n", 0), 0u);
                 expect_validsig(gpg_validsig({"--verify", msg}), bob(), QEL_SIGN_TIME);
             }},
        {.name = "detached",
         .args = {"--homedir", "{home}", "-s", "--detach", "-u", "{alice.id}", "--password",
                  KEY_PASSWORD, "--creation", when, "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // A detached signature holds no data, so gpg is given the signed file as a second
                 // name.
                 auto f = gpg_validsig({"--verify", dir + "/file.txt.sig", dir + "/file.txt"});
                 expect_validsig(f, alice(), QEL_SIGN_TIME);
                 // Needed although expect_validsig checks the size: a failed ASSERT there returns
                 // to this point and the check goes on.
                 ASSERT_GE(f.size(), 9u);
                 // Class 00 is a signature over binary data, hashed byte for byte without changing
                 // line ends.
                 EXPECT_EQ(f[8], "00");
             }},
        {.name = "detached and armored is .asc",
         .args = {"--homedir", "{home}", "-s", "--detached", "--armor", "-u", "{bob}",
                  "--password", KEY_PASSWORD, "--creation", when, "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 std::string sig = dir + "/file.txt.asc";
                 // A cleartext signature would get the same .asc name, so the header has to tell
                 // which kind was written.
                 EXPECT_EQ(read_text(sig).rfind("-----BEGIN PGP SIGNATURE-----\r\n", 0), 0u);
                 expect_validsig(gpg_validsig({"--verify", sig, dir + "/file.txt"}), bob(),
                                 QEL_SIGN_TIME);
             }},
        {.name = "two signers, cleartext",
         .args = {"--homedir", "{home}", "--clearsign", "-u", "{alice}", "-u", "{bob}",
                  "--password", KEY_PASSWORD, "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // Two signatures mean two VALIDSIG lines, so the raw status output is searched
                 // for both. --status-fd 1 puts it on standard output, where r.text() finds it.
                 RunResult r = gpg({"--status-fd", "1", "--verify", dir + "/file.txt.asc"});
                 EXPECT_EQ(r.status, 0) << r.err;
                 EXPECT_TRUE(has(r.text(), "[GNUPG:] VALIDSIG " + alice().fpr)) << r.text();
                 EXPECT_TRUE(has(r.text(), "[GNUPG:] VALIDSIG " + bob().fpr)) << r.text();
             }},
        {.name = "password at the prompt",
         .args = {"--homedir", "{home}", "--notty", "-s", "-u", "{alice}", "file.txt"},
         .input = std::string(KEY_PASSWORD) + "\n",
         .out = "Enter password for key 0x{alice.id} to sign: ",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // The prompt expected above names the key by its id; {alice.id} is filled in for
                 // the expected text just as for the arguments.
                 EXPECT_EQ(gpg_signer(dir + "/file.txt.pgp"), alice().fpr);
             }},
        {.name = "encrypted and signed",
         .args = {"--homedir", "{home}", "-e", "-s", "-r", "{bob}", "-u", "{alice}",
                  "--password", KEY_PASSWORD, "--creation", when, "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // The signature lies inside the encryption, so gpg has to decrypt before it can
                 // report on it.
                 expect_validsig(gpg_validsig({"--decrypt", dir + "/file.txt.pgp"}), alice(),
                                 QEL_SIGN_TIME);
             }},
        // Signing alone says why it failed, as encrypting does.
        {.name = "wrong key password",
         .args = {"--homedir", "{home}", "-s", "-u", "{alice}", "--password", "wrong",
                  "file.txt"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Bad password\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
        {.name = "wrong key password, encrypting too",
         .args = {"--homedir", "{home}", "-e", "-s", "-r", "{bob}", "-u", "{alice}",
                  "--password", "wrong", "file.txt"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Bad password\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
    });
}

// gpg's signatures checked by the program, with the report built from the keys' known values.
TEST_F(QelProgram, VerifyFromGpg)
{
    // gpg signs DATA (in `data`) into `name`: `args` hold the mode and the signers.
    auto gpg_sign = [](const std::string &name, const std::vector<std::string> &args,
                       const std::string &data = "doc.txt") {
        // The default name doc.txt matters for detached signatures: the program finds the data by
        // taking .sig or .asc off the signature's name. The cleartext rows use orig.txt instead,
        // so no doc.txt lies there that could be taken for detached data.
        return gpg_made(name, args, DATA, data);
    };
    // {dir} stands for the row's own directory. These lines come first in the error text;
    // verification then goes on and ends with an unknown signature and status 1.
    const std::string unknown_home = "Keyring directory '{dir}/empty' is empty.\nUse \"qelkeys\" "
                                     "command to generate a new key or import existing keys from "
                                     "the file or GnuPG keyrings.\n";
    // A cleartext and a detached signature both come as doc.txt.asc, so the content and not the
    // name has to decide how it is verified. From doc.sgn no data name is derived, though doc.txt
    // lies beside it; --source supplies it. With --results the report moves into the file while
    // the closing VERIFIED text stays on standard error.
    run_cases({
        {.name = "attached by Alice",
         .args = {"--homedir", "{home}", "-v", "msg.pgp"},
         .out = "",
         .err = alice_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("msg.pgp", {"-s", "-u", alice().fpr}),
         .after = absent("msg")},
        {.name = "cleartext by Bob",
         .args = {"--homedir", "{home}", "--verify", "doc.txt.asc"},
         .out = "",
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("doc.txt.asc", {"--clearsign", "-u", bob().fpr}, "orig.txt")},
        {.name = "detached .sig over its data",
         .args = {"--homedir", "{home}", "-v", "doc.txt.sig"},
         .out = "",
         .err = alice_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("doc.txt.sig", {"--detach-sign", "-u", alice().fpr})},
        {.name = "detached .asc over its data",
         .args = {"--homedir", "{home}", "-v", "doc.txt.asc"},
         .out = "",
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("doc.txt.asc", {"--detach-sign", "--armor", "-u", bob().fpr})},
        {.name = "detached with another extension",
         .args = {"--homedir", "{home}", "-v", "doc.sgn"},
         .status = 1,
         .out = "",
         .err = "Unsupported detached signature extension. Use --source to override.\n",
         .before = gpg_sign("doc.sgn", {"--detach-sign", "-u", alice().fpr})},
        {.name = "detached with --source",
         .args = {"--homedir", "{home}", "-v", "doc.sgn", "--source", "doc.txt"},
         .out = "",
         .err = alice_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("doc.sgn", {"--detach-sign", "-u", alice().fpr})},
        {.name = "detached over changed data",
         .args = {"--homedir", "{home}", "-v", "doc.txt.sig"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Invalid signature\n" +
                report_lines("BAD signature", GPG_SIGN_TIME, "EdDSA", alice().keyid(),
                             signer_listing("255/EdDSA", alice(), ALICE_UID, "SC")) +
                "Signature verification failure: 1 invalid signature\n",
         .before =
             [gpg_sign](const std::string &dir) {
                 // gpg_sign writes doc.txt itself, so the change has to come after it; made
                 // before, it would be overwritten and the signature would be good.
                 gpg_sign("doc.txt.sig", {"--detach-sign", "-u", alice().fpr})(dir);
                 write_text(dir + "/doc.txt", DATA + "changed\n");
             }},
        {.name = "detached signature and data both on standard input",
         .args = {"--homedir", "{home}", "-v", "--source", "-"},
         .input_file = "doc.txt.sig",
         .status = 1,
         .out = "",
         .err = "Detached signature and signed source cannot be both stdin.\n",
         .before = gpg_sign("doc.txt.sig", {"--detach-sign", "-u", alice().fpr})},
        {.name = "two signers",
         .args = {"--homedir", "{home}", "-v", "msg.pgp"},
         .out = "",
         .err = alice_good(GPG_SIGN_TIME) + bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("msg.pgp", {"-s", "-u", alice().fpr, "-u", bob().fpr})},
        {.name = "verify-cat writes the data",
         .args = {"--homedir", "{home}", "--verify-cat", "msg.pgp"},
         .out = "",
         .err = alice_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("msg.pgp", {"-s", "-u", alice().fpr}),
         .after = holds("msg")},
        {.name = "verify-cat to standard output",
         .args = {"--homedir", "{home}", "--verify-cat", "--output", "-", "doc.txt.asc"},
         .out = DATA,
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_sign("doc.txt.asc", {"--clearsign", "-u", bob().fpr}, "orig.txt")},
        {.name = "report into a results file",
         .args = {"--homedir", "{home}", "--results", "{dir}/res.txt", "-v", "msg.pgp"},
         .out = "",
         .err = VERIFIED,
         .before = gpg_sign("msg.pgp", {"-s", "-u", bob().fpr}),
         .after = holds("res.txt", bob_good(GPG_SIGN_TIME))},
        {.name = "signer not in the home",
         .args = {"--homedir", "{dir}/empty", "-v", "msg.pgp"},
         .status = 1,
         .out = "",
         .err = unknown_home + "Operation failed: Invalid signature\n" +
                report_lines("NO PUBLIC KEY for signature", GPG_SIGN_TIME, "EdDSA",
                             alice().keyid(), "") +
                "Signature verification failure: 1 unknown signature\n",
         .before =
             [gpg_sign](const std::string &dir) {
                 // The home exists but holds no keys, so the failure is about the missing key and
                 // not about a missing directory.
                 mkdir((dir + "/empty").c_str(), 0700);
                 gpg_sign("msg.pgp", {"-s", "-u", alice().fpr})(dir);
             }},
    });
}


// The program's clock (--current-time) dates its signatures; an expiration is written and
// reported, and a signature past it is refused.
TEST_F(QelProgram, SignatureTimes)
{
    // Seconds in a day, the counterpart of `--expiration 1d` in the arguments.
    constexpr uint64_t DAY = 86400;
    const std::string  when = std::to_string(QEL_SIGN_TIME);
    // Makes the signed file with the program itself, run outside the table and so with the real
    // home path in place of {home}. --current-time fixes the creation time, from which the 1d is
    // counted.
    auto               qel_signed = [when](const std::string &dir) {
        write_text(dir + "/file.txt", DATA);
        RunResult r = qel({"--homedir", home_path(), "-s", "-u", alice().fpr, "--password",
                           KEY_PASSWORD, "--current-time", when, "--expiration", "1d",
                           "file.txt"},
                          "", dir);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // Printed for a valid and for an expired signature alike, so both reports share it.
    const std::string valid_until = "Valid until " + ctime_utc(QEL_SIGN_TIME + DAY) + "\n";
    const std::string listing = signer_listing("255/EdDSA", alice(), ALICE_UID, "SC");
    // The second row sets the clock to 3600 seconds after signing, well inside the 86400 of
    // validity. The third leaves --current-time out and so uses the real clock; it depends on
    // QEL_SIGN_TIME lying more than a day in the past. An expired signature counts as invalid in
    // the closing line.
    run_cases({
        {.name = "signed at the program's time, expiring a day later",
         .args = {"--homedir", "{home}", "-s", "-u", "{alice}", "--password", KEY_PASSWORD,
                  "--current-time", when, "--expiration", "1d", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 auto f = gpg_validsig({"--verify", dir + "/file.txt.pgp"});
                 ASSERT_GE(f.size(), 4u);
                 EXPECT_EQ(f[2], std::to_string(QEL_SIGN_TIME));
                 // gpg reports the expiry as a point in time and not as a length, hence creation
                 // plus 86400.
                 EXPECT_EQ(f[3], std::to_string(QEL_SIGN_TIME + DAY));
             }},
        {.name = "verified within its validity",
         .args = {"--homedir", "{home}", "-v", "--current-time",
                  std::to_string(QEL_SIGN_TIME + 3600), "file.txt.pgp"},
         .out = "",
         .err = "Good signature made " + ctime_utc(QEL_SIGN_TIME) + valid_until +
                "using EdDSA key " + lower(alice().keyid()) + "\n" + listing + VERIFIED,
         .before = qel_signed},
        {.name = "verified after it expired",
         .args = {"--homedir", "{home}", "-v", "file.txt.pgp"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Invalid signature\nEXPIRED signature made " +
                ctime_utc(QEL_SIGN_TIME) + valid_until + "using EdDSA key " +
                lower(alice().keyid()) + "\n" + listing +
                "Signature verification failure: 1 invalid signature\n",
         .before = qel_signed},
    });
}

// Without -u or -r the default key is the first key with a secret part (Alice's); the signer's
// public key may also come from a key file, and the report may go to standard output.
TEST_F(QelProgram, DefaultKeyAndKeyFiles)
{
    auto gpg_signed = [](const std::string &dir) {
        gpg_made("msg.pgp", {"-s", "-u", bob().fpr}, DATA, "doc.txt")(dir);
        // --export writes the public key alone, which is enough to verify Bob's signature.
        RunResult r = gpg({"--armor", "--output", dir + "/bob.asc", "--export", bob().fpr});
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // The last row names no --homedir: the signer is to be found through bob.asc. `<stdout>` sends
    // the report to standard output, while VERIFIED still goes to standard error. Encrypting to
    // the default key takes no password, since a public key suffices.
    run_cases({
        {.name = "signing with the default key",
         .args = {"--homedir", "{home}", "-s", "--password", KEY_PASSWORD, "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // Bob can sign from this home too, so Alice's fingerprint shows which key was
                 // picked.
                 EXPECT_EQ(gpg_signer(dir + "/file.txt.pgp"), alice().fpr);
             }},
        {.name = "encrypting to the default key",
         .args = {"--homedir", "{home}", "-e", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 expect_recipients(dir + "/file.txt.pgp", {alice()});
             }},
        {.name = "the signer's key from a key file, report on standard output",
         .args = {"--keyfile", "bob.asc", "--results", "<stdout>", "-v", "msg.pgp"},
         .out = bob_good(GPG_SIGN_TIME),
         .err = VERIFIED,
         .before = gpg_signed},
    });
}

// Text that cleartext signatures must escape or normalize: dash lines, a line that looks like
// the signature's armor, trailing blanks, CR LF line ends, no final line end; and gpg's
// text-mode signatures of it.
TEST_F(QelProgram, CleartextEdgesBothWays)
{
    // Cleartext signatures leave trailing blanks out of the hash and count line ends as CR LF, so
    // both programs must normalize these lines alike or the signature comes out bad. Mixing LF
    // with CR LF would show up a conversion that turns CR LF into CR CR LF.
    const std::string text = "- dash line\nFrom me  \n-----BEGIN PGP SIGNATURE-----\n"
                             "trailing tab\t\r\n\nlast line without a line end";
    auto text_file = [text](const std::string &dir) { write_text(dir + "/t.txt", text); };
    // `mode` is taken by value because the signer is appended to it: --textmode -s becomes
    // --textmode -s -u and Bob's fingerprint. The data file is called t.txt so that a detached
    // t.txt.sig leads to it.
    auto gpg_bob = [text](std::vector<std::string> mode, const std::string &out) {
        mode.insert(mode.end(), {"-u", bob().fpr});
        return gpg_made(out, mode, text, "t.txt");
    };
    // gpg's three signatures cover the same text as cleartext, in text mode with the data inside,
    // and in text mode beside the data. Text mode hashes line ends as CR LF while t.txt on disk
    // keeps its own, so for the detached one the program has to convert what it reads.
    run_cases({
        {.name = "the program's cleartext signature, gpg verifies",
         .args = {"--homedir", "{home}", "--clearsign", "-u", "{alice}", "--password",
                  KEY_PASSWORD, "--creation", std::to_string(QEL_SIGN_TIME), "t.txt"},
         .out = "",
         .err = "",
         .before = text_file,
         .after =
             [](const std::string &dir, const RunResult &) {
                 std::string asc = read_text(dir + "/t.txt.asc");
                 // `- dash line` gains a second dash and blank. The line end in front of the
                 // pattern pins it to the start of a line.
                 EXPECT_TRUE(has(asc, "\n- - dash line")) << asc;
                 // Unescaped, this line would be read as the start of the signature and cut the
                 // text short.
                 EXPECT_TRUE(has(asc, "\n- -----BEGIN PGP SIGNATURE-----")) << asc;
                 // gpg takes the escapes off before hashing, so a valid signature shows that the
                 // program hashed the text without them.
                 expect_validsig(gpg_validsig({"--verify", dir + "/t.txt.asc"}), alice(),
                                 QEL_SIGN_TIME);
             }},
        {.name = "gpg's cleartext signature",
         .args = {"--homedir", "{home}", "-v", "t.txt.asc"},
         .out = "",
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_bob({"--clearsign"}, "t.txt.asc")},
        {.name = "gpg's text-mode signature",
         .args = {"--homedir", "{home}", "-v", "t.pgp"},
         .out = "",
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_bob({"--textmode", "-s"}, "t.pgp")},
        {.name = "gpg's detached text-mode signature",
         .args = {"--homedir", "{home}", "-v", "t.txt.sig"},
         .out = "",
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_bob({"--textmode", "--detach-sign"}, "t.txt.sig")},
    });
}
