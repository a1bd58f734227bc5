// Faults of the message program that are mended: existing outputs kept when an operation fails,
// option values that are refused, user ids with regular-expression characters, SHA-1 for data,
// failure texts, verification without valid signatures, environment inputs, key files with
// -c -s, and unreadable expirations.
#include "qel_program_cases.h"

using namespace qel_program_test;
using qel_test::dir_names;

// A row without .status expects 0. The statuses differ by kind: 2 for the refused --pass-fd value
// and the weak hash, 1 for failed operations and for the unreadable expiration, while an empty
// --recipient= is reported and passed over with 0.
TEST_F(QelProgram, Mends)
{
    // gpg_symmetric leaves its source behind as `plain`, which is why that name stands in the
    // listings below. OLD is written last, so it is what the failing run finds.
    auto gpg_sym = [](const std::string &dir) {
        gpg_symmetric("file.txt.pgp", "pw1")(dir);
        write_text(dir + "/file.txt", OLD);
    };
    // `name` still holds OLD, and no temporary file was left beside it.
    auto kept = [](const std::string &name, std::vector<std::string> all) {
        // The listing must match name for name and in order, so a leftover temporary file fails
        // the check even when the content of `name` is intact.
        return [name, all](const std::string &dir, const RunResult &) {
            EXPECT_EQ(read_text(dir + "/" + name), OLD);
            EXPECT_EQ(dir_names(dir), all);
        };
    };
    // gpg's uncompressed message of DATA signed by Alice, with one byte of the data changed.
    auto gpg_tampered = [](const std::string &dir) {
        // -z 0 turns compression off; otherwise DATA would not stand readable in the message and
        // the search below would find nothing.
        gpg_made("msg.pgp", {"-s", "-z", "0", "-u", alice().fpr}, DATA, "doc.txt")(dir);
        std::string msg = read_text(dir + "/msg.pgp");
        size_t      pos = msg.find(DATA);
        ASSERT_NE(pos, std::string::npos);
        // The length stays the same, so the packets still parse and the fault lies in the
        // signature's hash: the result is a bad signature, not a broken message. This needs DATA
        // to begin with a letter other than t.
        msg[pos] = 't';
        write_text(dir + "/msg.pgp", msg);
    };
    // The same packets encrypted to Alice as they stand (--no-wrap).
    auto encrypted_tampered = [gpg_tampered](const std::string &dir) {
        gpg_tampered(dir);
        // The program is called directly, so the real home path and fingerprint stand where table
        // rows have {home} and {alice}. Without --no-wrap the signed message would be packed as
        // plain data, and decryption would hand it back without looking at the signature.
        RunResult r = qel({"--homedir", home_path(), "-e", "--no-wrap", "-r", alice().fpr,
                           "--output", "enc.pgp", "msg.pgp"},
                          "", dir);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // The first line has to stay a line of its own: the -d row cuts the text after the first line
    // end and so expects it from `BAD signature` on, because there the signature is reported but
    // the run ends with status 0.
    const std::string bad_report =
        "Operation failed: Invalid signature\n" +
        report_lines("BAD signature", GPG_SIGN_TIME, "EdDSA", alice().keyid(),
                     signer_listing("255/EdDSA", alice(), ALICE_UID, "SC")) +
        "Signature verification failure: 1 invalid signature\n";
    // file.txt signed and encrypted to the password pw1 with a key file given: the signer must
    // be Carol, the key file's.
    auto carol_signs = [](const std::string &name, const std::vector<std::string> &args) {
        // The home's default signer is Alice, so Carol's fingerprint shows that the key file took
        // precedence. The three rows built here differ in the order of the key file option, -c and
        // -s, which must not matter.
        return Case{.name = name,
                    .args = args,
                    .out = "",
                    .err = "",
                    .before = data_file("file.txt"),
                    .after =
                        [](const std::string &dir, const RunResult &) {
                            auto f = gpg_validsig({"--decrypt", dir + "/file.txt.pgp"}, "pw1");
                            // Guards the index below: without a valid signature there are no
                            // fields to read.
                            ASSERT_FALSE(f.empty());
                            EXPECT_EQ(f[0], carol().fpr);
                        }};
    };
    // An armored password message, handed in an environment variable whose name ends in .asc.
    write_text(dir_->file("plain"), DATA);
    // Armor turns the message into text without NUL bytes, so that it fits in an environment
    // variable.
    RunResult armored = gpg({"-c", "--armor", "--output", dir_->file("msg.asc"),
                             dir_->file("plain")},
                            {}, "pw1");
    ASSERT_EQ(armored.status, 0) << armored.err;
    const std::string armored_msg = read_text(dir_->file("msg.asc"));
    // In the row answered yes, the input y, x, y, z is spent in order: y permits overwriting, then
    // x, y and z are three wrong passwords, hence three prompts. In the --pass-fd row standard
    // input, descriptor 0, holds a usable password, so reading abc as 0 would let the encryption
    // succeed; status 2 and the absent output show the refusal.
    run_cases({
        {.name = "a failed decryption keeps the existing output (--overwrite)",
         .args = {"--homedir", "{home}", "-d", "--overwrite", "--password", "wrong",
                  "file.txt.pgp"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Bad password\n",
         .before = gpg_sym,
         .after = kept("file.txt", {"file.txt", "file.txt.pgp", "plain"})},
        {.name = "a failed decryption keeps the existing output (answered yes)",
         .args = {"--homedir", "{home}", "--notty", "-d", "file.txt.pgp"},
         .input = "y\nx\ny\nz\n",
         .status = 1,
         .out = "File 'file.txt' already exists. Would you like to overwrite it? (y/N) "
                "Enter password to decrypt data: Enter password to decrypt data: "
                "Enter password to decrypt data: ",
         .err = "Operation failed: Bad password\n",
         .before = gpg_sym,
         .after = kept("file.txt", {"file.txt", "file.txt.pgp", "plain"})},
        {.name = "a failed encryption keeps the existing output",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice}", "--overwrite", "--output",
                  "file.txt", "missing.txt"},
         .status = 1,
         .out = "",
         .err = "failed to open source or create output\n",
         .before = [](const std::string &dir) { write_text(dir + "/file.txt", OLD); },
         .after = kept("file.txt", {"file.txt"})},
        {.name = "--pass-fd abc is no descriptor",
         .args = {"-c", "--pass-fd", "abc", "file.txt"},
         .input = "pw1\npw1\n",
         .status = 2,
         .out = "",
         .err = "Invalid pass-fd value: abc\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
        // An empty text would match every key of the home: the message would go to all.
        {.name = "--recipient= is refused",
         .args = {"--homedir", "{home}", "-e", "--recipient=", "-r", "{alice}", "file.txt"},
         .out = "",
         .err = "Recipient should not be empty\n",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // The message must be for Alice and nobody else: the empty value is dropped and
                 // the run goes on with the next -r.
                 expect_recipients(dir + "/file.txt.pgp", {alice()});
             }},
        {.name = "a user id with + is found",
         .args = {"--homedir", "{home}", "-e", "-r", "alice+tag@example.com", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // In a regular expression + repeats the letter before it, so alice+tag would
                 // match alicetag but not this address. Finding Alice shows that the text is
                 // compared as it stands.
                 expect_recipients(dir + "/file.txt.pgp", {alice()});
                 EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp"), DATA);
             }},
        {.name = "--allow-sha1-key-sigs does not allow SHA-1 for data",
         .args = {"--homedir", "{home}", "-s", "-u", "{alice}", "--password", KEY_PASSWORD,
                  "--allow-sha1-key-sigs", "--hash", "SHA1", "file.txt"},
         .status = 2,
         .out = "",
         .err = "Hash algorithm 'SHA1' is cryptographically weak!\n"
                "Weak hash algorithm detected. Pass --allow-weak-hash option if you really want "
                "to use it.\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
        {.name = "a failed decryption says why",
         .args = {"--homedir", "{home}", "-d", "--password", "wrong", "--output", "back.txt",
                  "file.txt.pgp"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Bad password\n",
         .before = gpg_sym,
         .after = absent("back.txt")},
        {.name = "-v on data without a signature fails",
         .args = {"--homedir", "{home}", "-v", "msg.pgp"},
         .status = 1,
         .out = "",
         .err = "No signatures found.\n",
         .before =
             [](const std::string &dir) {
                 write_text(dir + "/plain", DATA);
                 // --store packs the data with neither signature nor encryption, so the message is
                 // well formed and the failure comes from the missing signature alone.
                 RunResult r = gpg({"--store", "-z", "0", "--output", dir + "/msg.pgp",
                                    dir + "/plain"});
                 EXPECT_EQ(r.status, 0) << r.err;
             }},
        {.name = "--verify-cat over a bad signature writes nothing",
         .args = {"--homedir", "{home}", "--verify-cat", "msg.pgp"},
         .status = 1,
         .out = "",
         .err = bad_report,
         .before = gpg_tampered,
         .after = absent("msg")},
        {.name = "--verify-cat over a bad signature to standard output writes nothing",
         .args = {"--homedir", "{home}", "--verify-cat", "--output", "-", "msg.pgp"},
         .status = 1,
         .out = "",
         .err = bad_report,
         .before = gpg_tampered},
        {.name = "-v over a bad signature",
         .args = {"--homedir", "{home}", "-v", "msg.pgp"},
         .status = 1,
         .out = "",
         .err = bad_report,
         .before = gpg_tampered},
        {.name = "-d over an encrypted message with a bad signature writes the data",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD, "enc.pgp"},
         .out = "",
         .err = bad_report.substr(bad_report.find('\n') + 1),
         .before = encrypted_tampered,
         .after =
             [](const std::string &dir, const RunResult &) {
                 // The output holds the changed text, with t in first place: -d delivers what it
                 // decrypted, whereas --verify-cat over the same bad signature writes nothing.
                 EXPECT_EQ(read_text(dir + "/enc"), "t" + DATA.substr(1));
                 // gpg confirms that a bad signature really lies inside. Status lines go to
                 // standard error and data to standard output, so the two do not mix.
                 RunResult g = gpg({"--status-fd", "2", "--output", "-", "--decrypt",
                                    dir + "/enc.pgp"});
                 EXPECT_TRUE(has(g.err, "[GNUPG:] BADSIG " + alice().keyid())) << g.err;
             }},
        {.name = "no output name from an env: input",
         .args = {"--homedir", "{home}", "-d", "--password", "pw1", "env:QEL_MSG.asc"},
         .out = DATA,
         .err = "",
         .env = {"QEL_MSG.asc=" + armored_msg},
         .after =
             [](const std::string &dir, const RunResult &) {
                 // Taken as a file name, the variable's name would lose its .asc and give an
                 // output file; the directory must stay empty instead.
                 EXPECT_EQ(dir_names(dir), std::vector<std::string>{});
             }},
        carol_signs("--keyfile, then -c -s",
                    {"--homedir", "{home}", "--keyfile", "{carol.key}", "-c", "-s", "--password",
                     "pw1", "file.txt"}),
        carol_signs("--keyfile, then -s -c",
                    {"--homedir", "{home}", "--keyfile", "{carol.key}", "-s", "-c", "--password",
                     "pw1", "file.txt"}),
        carol_signs("-c -s, then --keyfile",
                    {"--homedir", "{home}", "-c", "-s", "-f", "{carol.key}", "--password", "pw1",
                     "file.txt"}),
        {.name = "an expiration that cannot be read",
         .args = {"--homedir", "{home}", "-s", "-u", "{alice}", "--password", KEY_PASSWORD,
                  "--expiration", "soon", "file.txt"},
         .status = 1,
         .out = "",
         .err = "Invalid expiration: soon\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
    });
}
