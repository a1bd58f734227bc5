// The message program's command line, encryption to keys between the program and gpg, weak
// algorithms, keys with passwords, --no-wrap, and gpg's home left as it was.
#include "qel_program_cases.h"

#include <filesystem>

#include "support/test_util.h"

using namespace qel_program_test;

// Options, their refusals and the exit statuses of the command line.
TEST_F(QelProgram, CommandLine)
{
    // The option parser's own complaints begin with the name the program was started under, so the
    // two expected texts for an unrecognized option and a missing argument are built from this
    // same value.
    const std::string prog = QEL_PROGRAM;
    // Checks only what went to standard output. The table compares the error stream on its own, so
    // usage printed after a complaint about an option is still told apart from the complaint.
    auto usage = [](const std::string &, const RunResult &r) { expect_usage(r.text()); };
    // With no --output given, file.txt would become file.txt.pgp, so this name's absence shows
    // that a refused run stopped before it created its output.
    auto no_output = absent("file.txt.pgp");
    // Refused before anything is written, with the data at hand: only `err`, and status 2.
    auto refused = [&](const std::string &name, const std::vector<std::string> &args,
                       const std::string &err) {
        // The input file is really there, so a missing file can't be the reason for status 2. The
        // initializers must follow the order in which Case declares its members, as C++20
        // requires; a new member set here has to go in its proper place.
        return Case{.name = name,
                    .args = args,
                    .status = 2,
                    .out = "",
                    .err = err,
                    .before = data_file("file.txt"),
                    .after = no_output};
    };
    // Builds a checker that lets gpg, not the program itself, open the result. One template serves
    // both kinds of message: the key case passes KEY_PASSWORD, the symmetric cases pass "pw".
    auto decrypts = [](const std::string &pass) {
        // The password is captured by value, so the returned checker owns its copy and doesn't
        // depend on how long the caller's argument lives.
        return [pass](const std::string &dir, const RunResult &) {
            EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp", pass), DATA);
        };
    };
    // Two failure statuses are told apart: 1 when the option parser rejects the command line and
    // usage follows, 2 when an option is well formed but its value or combination is refused. A
    // bad compression level belongs to neither: 10 is reported on the error stream, yet the run
    // ends with status 0 and a message that decrypts. Where .out is std::nullopt, the output is
    // left to the .after callback. Texts in braces, such as {home}, stand for values that differ
    // from run to run, and they occur in expected errors too.
    run_cases({
        {.name = "no arguments: version and usage",
         .args = {},
         .status = 2,
         .out = std::nullopt,
         .err = "",
         .after = usage},
        {.name = "help", .args = {"--help"}, .out = std::nullopt, .err = "", .after = usage},
        {.name = "-S with a value is help",
         .args = {"-S", "x"},
         .out = std::nullopt,
         .err = "",
         .after = usage},
        {.name = "version without usage",
         .args = {"--version"},
         .status = 0,
         .out = std::nullopt,
         .err = "",
         .after =
             [](const std::string &, const RunResult &r) {
                 // The version output shares its place on standard output with the usage text, so
                 // both checks are needed: the algorithm list has to be there and the usage has to
                 // be missing.
                 EXPECT_TRUE(has(r.text(), "Supported algorithms:\n")) << r.text();
                 EXPECT_FALSE(has(r.text(), "Usage:")) << r.text();
             }},
        {.name = "unknown option",
         .args = {"--frobnicate"},
         .status = 1,
         .out = std::nullopt,
         .err = prog + ": unrecognized option '--frobnicate'\n",
         .after = usage},
        {.name = "missing argument",
         .args = {"--homedir"},
         .status = 1,
         .out = std::nullopt,
         .err = prog + ": option '--homedir' requires an argument\n",
         .after = usage},
        refused("-e and -d conflict", {"--homedir", "{home}", "-e", "-d", "file.txt"},
                "Conflicting commands!\n"),
        {.name = "the same command twice runs",
         .args = {"--homedir", "{home}", "-e", "--encrypt", "-r", "{alice}", "file.txt"},
         .status = 0,
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after = decrypts(KEY_PASSWORD)},
        refused("unknown AEAD", {"-c", "--password", "pw", "--aead=gcm", "file.txt"},
                "Wrong AEAD algorithm: gcm\n"),
        refused("zero passwords", {"-c", "--passwords", "0", "file.txt"},
                "Incorrect value for --passwords option: 0\n"),
        refused("empty password count", {"-c", "--passwords=", "file.txt"},
                "Incorrect value for --passwords option: \n"),
        refused("AEAD chunk bits above 16",
                {"-c", "--password", "pw", "--aead-chunk-bits", "17", "file.txt"},
                "Wrong argument value 17 for aead-chunk-bits, must be 0..16.\n"),
        refused("zero S2K iterations",
                {"-c", "--password", "pw", "--s2k-iterations", "0", "file.txt"},
                "Wrong iterations value: 0\n"),
        refused("S2K msec not a number", {"-c", "--password", "pw", "--s2k-msec", "x", "file.txt"},
                "Invalid s2k msec value: x\n"),
        refused("bad enarmor type", {"--enarmor=bad", "file.txt"},
                "Wrong enarmor argument: bad\n"),
        refused("unsupported hash", {"--homedir", "{home}", "-s", "--hash", "MD4", "file.txt"},
                "Unsupported hash algorithm: MD4\n"),
        refused("unsupported cipher", {"-c", "--password", "pw", "--cipher", "FOO", "file.txt"},
                "Unsupported encryption algorithm: FOO\n"),
        refused("home directory missing",
                {"--homedir", "{dir}/missing", "-e", "-r", "{alice}", "file.txt"},
                "Home directory '{dir}/missing' does not exist or is not writable!\n"
                "fatal: cannot set keystore info\n"),
        refused("key store format is case-sensitive",
                {"--homedir", "{home}", "--keystore-format", "gpg", "-e", "file.txt"},
                "Unsupported keystore format: \"gpg\"\nfatal: cannot set keystore info\n"),
        refused("results file in a missing directory",
                {"--results", "{dir}/none/res.txt", "-c", "--password", "pw", "file.txt"},
                "Cannot open results {dir}/none/res.txt for writing\nfatal: cannot initialise\n"),
        refused("password descriptor not open", {"-c", "--pass-fd", "9", "file.txt"},
                "Cannot open fd 9 for reading\nfatal: cannot initialise\n"),
        refused("key file missing", {"--keyfile", "{dir}/none.asc", "-e", "file.txt"},
                "failed to open key from {dir}/none.asc\n"
                "fatal: failed to load key(s) from the file\n"),
        refused("key file without keys", {"--keyfile", "file.txt", "-e", "file.txt"},
                "fatal: failed to load key(s) from the file\n"),
        {.name = "deprecated --debug",
         .args = {"--debug", "all", "-c", "--password", "pw", "file.txt"},
         .status = 0,
         .out = "",
         .err = "Option --debug is deprecated, ignoring.\n",
         .before = data_file("file.txt"),
         .after = decrypts("pw")},
        {.name = "compression level 10 is ignored",
         .args = {"-z", "10", "-c", "--password", "pw", "file.txt"},
         .status = 0,
         .out = "",
         .err = "Bad compression level: 10. Should be 0..9\n",
         .before = data_file("file.txt"),
         .after = decrypts("pw")},
    });
}

// Encryption to keys: the program's messages read by gpg, gpg's read by the program, with the
// keys' passwords given on the command line, on a descriptor and at the prompt.
TEST_F(QelProgram, PublicKeyBothWays)
{
    // Encrypting cases give no password, since only public keys are used; decrypting cases have to
    // unlock a secret key. The output name comes from the input name: msg.pgp, msg.gpg and msg.asc
    // all become msg, while msg.PGP isn't recognised because of its capitals, so its data goes to
    // standard output and no msg appears. In the prompt case the question names Bob's subkey, the
    // key the message is encrypted to, and the newline in .input ends the password line.
    run_cases({
        {.name = "to Alice, gpg decrypts",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice}", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // Opening the message proves that one secret key fits, but not which keys it was
                 // made for, so the recipients are checked separately.
                 std::string msg = dir + "/file.txt.pgp";
                 EXPECT_EQ(gpg_decrypt(msg), DATA);
                 expect_recipients(msg, {alice()});
             }},
        {.name = "to Alice and Bob, armored",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice.id}", "--recipient",
                  "bob@example.com", "--armor", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // --armor changes the extension from .pgp to .asc. The recipients of this case
                 // are selected in two ways, Alice by key id and Bob by mail address, and both
                 // have to end up in the one message.
                 std::string msg = dir + "/file.txt.asc";
                 // rfind with start position 0 can match only at the very beginning, so this is a
                 // prefix test. The prefix includes the CR and LF, which fixes the line ending of
                 // the armor as well.
                 EXPECT_EQ(read_text(msg).rfind("-----BEGIN PGP MESSAGE-----\r\n", 0), 0u);
                 EXPECT_FALSE(exists(dir + "/file.txt.pgp"));
                 EXPECT_EQ(gpg_decrypt(msg), DATA);
                 expect_recipients(msg, {alice(), bob()});
             }},
        {.name = "standard input to standard output, no file name",
         .args = {"--homedir", "{home}", "-e", "-r", "{bob}"},
         .input = DATA,
         .out = std::nullopt,
         .err = "",
         .after = gpg_reads_stdout(KEY_PASSWORD)},
        {.name = "gpg to Alice, password on the command line",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD, "msg.pgp"},
         .out = "",
         .err = "",
         .before = gpg_made("msg.pgp", {"-e", "-r", alice().fpr}),
         .after = holds("msg")},
        {.name = "gpg to Bob, password at the prompt",
         .args = {"--homedir", "{home}", "--notty", "-d", "msg.gpg"},
         .input = std::string(KEY_PASSWORD) + "\n",
         .out = "Enter password for key 0x{bob.sub.id} to decrypt: ",
         .err = "",
         .before = gpg_made("msg.gpg", {"-e", "-r", bob().fpr}),
         .after = holds("msg")},
        {.name = "gpg encrypted and signed, password on a descriptor",
         .args = {"--homedir", "{home}", "-d", "--pass-fd", "0", "msg.asc"},
         .input = std::string(KEY_PASSWORD) + "\n",
         .out = "",
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_made("msg.asc", {"--armor", "-e", "-r", alice().fpr, "-s", "-u",
                                           bob().fpr}),
         .after = holds("msg")},
        {.name = "an unknown extension decrypts to standard output",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD, "msg.PGP"},
         .out = DATA,
         .err = "",
         .before = gpg_made("msg.PGP", {"-e", "-r", alice().fpr}),
         .after = absent("msg")},
        {.name = "--output names the file",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD, "--output",
                  "{dir}/back.txt", "msg.pgp"},
         .out = "",
         .err = "",
         .before = gpg_made("msg.pgp", {"-e", "-r", alice().fpr}),
         .after = holds("back.txt")},
        {.name = "wrong key password",
         .args = {"--homedir", "{home}", "-d", "--password", "wrong", "msg.pgp"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Bad password\n",
         .before = gpg_made("msg.pgp", {"-e", "-r", alice().fpr}),
         .after = absent("msg")},
        {.name = "ZIP, ZLib and BZip2, gpg decompresses",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice}", "--bzip2", "-z", "9",
                  "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // This run's BZip2, then the other two.
                 for (const auto &[opt, algo] : std::vector<std::pair<std::string, std::string>>{
                          {"", "3"}, {"--zip", "1"}, {"--zlib", "2"}}) {
                     // An empty option marks the first round, which examines the message the case
                     // itself has just made with --bzip2. The other two rounds make a new message
                     // first, and need --overwrite because file.txt.pgp already exists by then.
                     if (!opt.empty()) {
                         RunResult r = qel({"--homedir", home_path(), "-e", "-r", alice().fpr,
                                            opt, "--overwrite", "file.txt"},
                                           "", dir);
                         EXPECT_EQ(r.status, 0) << r.err;
                     }
                     // The compressed packet lies inside the encrypted one, so gpg can list it
                     // only after decrypting. Finding algo=1, 2 or 3 therefore shows both that the
                     // message opens and that the option picked the intended method.
                     RunResult pk = gpg({"--list-packets", dir + "/file.txt.pgp"});
                     EXPECT_TRUE(has(pk.text(), ":compressed packet: algo=" + algo))
                         << pk.text();
                     EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp"), DATA);
                 }
             }},
        {.name = "gpg's BZip2",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD, "msg.pgp"},
         .out = "",
         .err = "",
         .before = gpg_made("msg.pgp", {"-e", "-r", alice().fpr, "--compress-algo", "bzip2"}),
         .after = holds("msg")},
        {.name = "no such recipient",
         .args = {"--homedir", "{home}", "-e", "-r", "nobody@example.com", "file.txt"},
         .status = 1,
         .out = "",
         .err = "Cannot find key matching \"nobody@example.com\"\n"
                "Failed to build recipients key list\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
    });
}

// AEAD, which gpg 2.2 does not read: the program reads its own OCB and EAX messages, and the
// listing shows the mode.
TEST_F(QelProgram, AeadRoundTrips)
{
    // Builds a checker from the expected mode, the options needed for decrypting, and the expected
    // data. The mode is pasted between a label and a newline, so it may span lines: "2 (OCB)\n
    // chunk size: 0" checks the algorithm line and the chunk size line directly below it in one
    // search.
    auto reads_back = [](const std::string &mode, const std::vector<std::string> &dec,
                         const std::string &data = DATA) {
        return [mode, dec, data](const std::string &dir, const RunResult &) {
            // The listing is asked for without any password. Mode and chunk size stand unencrypted
            // at the start of the AEAD packet, so they can be shown and the run still has to end
            // with status 0.
            RunResult list = qel({"--list-packets", "file.txt.pgp"}, "", dir);
            EXPECT_EQ(list.status, 0) << list.err;
            EXPECT_TRUE(has(list.text(), "AEAD-encrypted data packet\n")) << list.text();
            EXPECT_TRUE(has(list.text(), "    aead algorithm: " + mode + "\n")) << list.text();
            // The captured options are const inside this lambda, so they are copied before the
            // output name and the message are appended.
            std::vector<std::string> args = dec;
            args.insert(args.end(), {"--output", "back.txt", "file.txt.pgp"});
            RunResult back = qel(args, "", dir);
            EXPECT_EQ(back.status, 0) << back.err;
            EXPECT_EQ(read_text(dir + "/back.txt"), data);
        };
    };
    std::string many_chunks; // 64-byte chunks with --aead-chunk-bits 0
    // Twenty copies of DATA make the text long enough to span many chunks. The case that uses it
    // also passes -z 0, because such repetitive text would otherwise shrink under compression and
    // fill far fewer of them.
    for (int i = 0; i < 20; i++) {
        many_chunks += DATA;
    }
    // A bare --aead selects OCB, while another mode has to be joined with an equals sign, as in
    // --aead=eax. A space there would leave eax to be taken as a file name, because the value is
    // optional.
    run_cases({
        {.name = "OCB to a key",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice}", "--aead", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after = reads_back("2 (OCB)", {"--homedir", home_path(), "-d", "--password",
                                         KEY_PASSWORD})},
        {.name = "EAX to a password",
         .args = {"-c", "--password", "pw", "--aead=eax", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after = reads_back("1 (EAX)", {"-d", "--password", "pw"})},
        {.name = "OCB in many small chunks",
         .args = {"-c", "--password", "pw", "--aead", "--aead-chunk-bits", "0", "-z", "0",
                  "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt", many_chunks),
         .after = reads_back("2 (OCB)\n    chunk size: 0", {"-d", "--password", "pw"},
                             many_chunks)},
    });
}


// Weak hashes and old ciphers are refused before anything is written, and allowed by their
// override options; gpg reads what the overrides make.
TEST_F(QelProgram, WeakAlgorithms)
{
    // Two lines are expected together: the first names the algorithm, the second the option that
    // lifts the refusal. Both texts are compared in full, so a change of wording in the program
    // has to be repeated here.
    const std::string weak_hash = "Hash algorithm 'SHA1' is cryptographically weak!\n"
                                  "Weak hash algorithm detected. Pass --allow-weak-hash option "
                                  "if you really want to use it.\n";
    const std::string old_cipher = "Cipher algorithm 'CAST5' is cryptographically weak!\n"
                                   "Old cipher detected. Pass --allow-old-ciphers option if you "
                                   "really want to use it.\n";
    auto no_output = absent("file.txt.pgp");
    // gpg makes this message, so the last case tests reading an old cipher apart from the
    // program's own writing of it. The override is passed there for decryption as well.
    auto gpg_cast5 = gpg_symmetric("msg.pgp", "pw1", {"--cipher-algo", "CAST5"});
    // Each refusal is paired with a run that adds the override. The allowed runs also spell the
    // names differently, "sha-1" for SHA1 and "cast-5" for CAST5, so they check that lower case
    // and a hyphen are accepted.
    run_cases({
        {.name = "SHA-1 for data refused",
         .args = {"--homedir", "{home}", "-s", "-u", "{alice}", "--password", KEY_PASSWORD,
                  "--hash", "SHA1", "file.txt"},
         .status = 2,
         .out = "",
         .err = weak_hash,
         .before = data_file("file.txt"),
         .after = no_output},
        {.name = "SHA-1 for data allowed",
         .args = {"--homedir", "{home}", "-s", "-u", "{alice}", "--password", KEY_PASSWORD,
                  "--hash", "sha-1", "--allow-weak-hash", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // The fields are those of gpg's VALIDSIG status line after the keyword: index 0
                 // is the fingerprint of the signing key, index 2 the time of signing and index 7
                 // the number of the hash algorithm.
                 auto f = gpg_validsig({"--verify", dir + "/file.txt.pgp"});
                 // Without a good signature there may be no fields at all, and reading f[7] needs
                 // at least eight. ASSERT leaves the lambda at this point, where EXPECT would go
                 // on and index past the end.
                 ASSERT_GE(f.size(), 8u);
                 EXPECT_EQ(f[0], alice().fpr);
                 EXPECT_EQ(f[7], "2"); // SHA-1
             }},
        {.name = "CAST5 refused",
         .args = {"-c", "--password", "pw1", "--cipher", "CAST5", "file.txt"},
         .status = 2,
         .out = "",
         .err = old_cipher,
         .before = data_file("file.txt"),
         .after = no_output},
        {.name = "CAST5 allowed",
         .args = {"-c", "--password", "pw1", "--cipher", "cast-5", "--allow-old-ciphers",
                  "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after = listing_has({"symmetric algorithm: 3 (CAST5)\n"}, "pw1")},
        {.name = "gpg's CAST5 message read with the override",
         .args = {"--homedir", "{home}", "-d", "--allow-old-ciphers", "--password", "pw1",
                  "msg.pgp"},
         .out = "",
         .err = "",
         .before = gpg_cast5,
         .after = holds("msg")},
    });
}

// Keys and passwords together: a message to a key and a password opens with the password alone,
// a key file's secret key decrypts what the home cannot, and signers must have a secret key.
TEST_F(QelProgram, KeysAndPasswords)
{
    // -e and -c work together, unlike -e and -d: the message gets one way in through Alice's key
    // and another through "pw1". As a .before step it runs ahead of the case's own command, which
    // then only has to decrypt.
    auto to_key_and_password = [](const std::string &dir) {
        write_text(dir + "/file.txt", DATA);
        RunResult r = qel({"--homedir", home_path(), "-e", "-c", "-r", alice().fpr,
                           "--password", "pw1", "--output", "msg.pgp", "file.txt"},
                          "", dir);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // "pw1" doesn't unlock Alice's secret key, so the first case can succeed only by falling back
    // to the message password. For Carol the home has a public key but no secret one: encrypting
    // to her works, while signing as her gives the same "Cannot find key" error as an unknown
    // name. In the last case SHA1 serves to derive the key from the password, and it needs no
    // override because --current-time puts the run in 2015.
    run_cases({
        {.name = "the key's password does not fit: the message password opens it",
         .args = {"--homedir", "{home}", "-d", "--password", "pw1", "msg.pgp"},
         .out = "",
         .err = "",
         .before = to_key_and_password,
         .after = holds("msg")},
        {.name = "to Carol, whose secret key only her file holds",
         .args = {"--homedir", "{home}", "-e", "-r", "carol@example.com", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // This run has to fail although a password is supplied: no key in the home fits
                 // the message, so the error is about the key and not about the password.
                 RunResult home = qel({"--homedir", home_path(), "-d", "--password",
                                       KEY_PASSWORD, "--output", "back.txt", "file.txt.pgp"},
                                      "", dir);
                 EXPECT_EQ(home.status, 1);
                 EXPECT_EQ(home.err, "Operation failed: No suitable key\n");
                 // This has to be checked before the next run, which writes to the same back.txt.
                 // Afterwards the file would exist either way.
                 EXPECT_FALSE(exists(dir + "/back.txt"));
                 // The same message is now opened with the key file in place of the home. No
                 // password is given, and the empty error text below shows that none was missed.
                 RunResult file = qel({"--keyfile", *carol_key_, "-d", "--output", "back.txt",
                                       "file.txt.pgp"},
                                      "", dir);
                 EXPECT_EQ(file.status, 0) << file.err;
                 EXPECT_EQ(file.err, "");
                 EXPECT_EQ(read_text(dir + "/back.txt"), DATA);
             }},
        {.name = "no such signer",
         .args = {"--homedir", "{home}", "-s", "-u", "nobody", "file.txt"},
         .status = 1,
         .out = "",
         .err = "Cannot find key matching \"nobody\"\nFailed to build signing keys list\n",
         .before = data_file("file.txt")},
        {.name = "a signer without a secret key",
         .args = {"--homedir", "{home}", "-s", "-u", "{carol}", "file.txt"},
         .status = 1,
         .out = "",
         .err = "Cannot find key matching \"{carol}\"\nFailed to build signing keys list\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
        {.name = "no password at the prompt",
         .args = {"--notty", "-c", "file.txt"},
         .input = "",
         .status = 1,
         .out = "Enter password to encrypt data: ",
         .err = "Failed to add encrypting password\n",
         .before = data_file("file.txt"),
         .after = absent("file.txt.pgp")},
        {.name = "SHA-1 passes the weak-hash check at a time before its cut-off",
         .args = {"--current-time", "2015-01-01", "--hash", "SHA1", "-c", "--password", "pw1",
                  "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after = listing_has({"s2k hash algorithm: 2 (SHA1)\n"}, "pw1")},
    });
}

// --no-wrap encrypts an OpenPGP message as it stands, uncompressed unless a later -z asks again;
// gpg reads the signed message inside.
TEST_F(QelProgram, NoWrap)
{
    // gpg is told not to compress with -z 0. Any compressed packet found later must then come from
    // the program, which is what the two cases tell apart.
    auto gpg_signed = gpg_made("in.pgp", {"-s", "-z", "0", "-u", alice().fpr}, DATA, "doc.txt");
    // Makes a checker for either outcome. The output is in.pgp.pgp, since the extension is added
    // even to a name that already ends in .pgp.
    auto packets = [](bool compressed) {
        return [compressed](const std::string &dir, const RunResult &) {
            RunResult pk = gpg({"--list-packets", dir + "/in.pgp.pgp"});
            EXPECT_EQ(has(pk.text(), ":compressed packet:"), compressed) << pk.text();
            EXPECT_EQ(count_of(pk.text(), ":literal data packet:"), 1u) << pk.text();
            // This is what shows that the message wasn't wrapped. Inside another literal packet
            // the signed message would be mere data to gpg, which would write it out without
            // reporting a signature, and f would be empty.
            auto f = gpg_validsig({"--decrypt", dir + "/in.pgp.pgp"});
            ASSERT_FALSE(f.empty());
            EXPECT_EQ(f[0], alice().fpr);
            // The time has to be the one gpg signed at, so the signature is the original one
            // carried through and not a new one.
            EXPECT_EQ(f[2], std::to_string(GPG_SIGN_TIME));
        };
    };
    // The options take effect in the order given. --no-wrap switches compression off, so "-z 9
    // --no-wrap" ends uncompressed, while "--no-wrap -z 9" switches it on again.
    run_cases({
        {.name = "after -z: no compression",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice}", "-z", "9", "--no-wrap", "in.pgp"},
         .out = "",
         .err = "",
         .before = gpg_signed,
         .after = packets(false)},
        {.name = "before -z: compressed",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice}", "--no-wrap", "-z", "9", "in.pgp"},
         .out = "",
         .err = "",
         .before = gpg_signed,
         .after = packets(true)},
    });
}

// The program reads gpg's home in place and leaves it as it was: keybox and secret key files
// byte for byte, no file added or removed, after it signed, decrypted and verified with them.
TEST_F(QelProgram, GpgHomeUntouched)
{
    // Maps each path to its whole content, so comparing two snapshots finds changed bytes as well
    // as added or removed files. Only the keybox and the secret key directory are recorded;
    // changes to other files in the home go unnoticed.
    auto snapshot = [] {
        std::map<std::string, std::string> files;
        for (const auto &e : std::filesystem::recursive_directory_iterator(home_path())) {
            // Cutting off the home's own path leaves a name with a leading slash, such as
            // "/pubring.kbx". The comparisons below rely on that slash.
            std::string rel = e.path().string().substr(home_path().size());
            if (rel.rfind("/private-keys-v1.d", 0) == 0 || rel == "/pubring.kbx") {
                // A directory has no content to read, but it gets an entry of its own, so its loss
                // would show too.
                files[rel] = e.is_regular_file() ? read_text(e.path().string()) : "(dir)";
            }
        }
        return files;
    };
    // These runs share one directory and depend on each other, so they are driven by hand here and
    // not through run_cases.
    const std::string dir = dir_->path();
    write_text(dir + "/file.txt", DATA);
    auto before = snapshot();
    // Guards against an empty comparison: if the home were laid out differently, two empty
    // snapshots would be equal and the test would pass without checking anything.
    ASSERT_TRUE(before.count("/pubring.kbx"));
    // Six is one keybox, one directory and four key files, since gpg keeps a file for each secret
    // key and Alice and Bob each have a primary key and a subkey.
    ASSERT_GE(before.size(), 6u); // the keybox, the directory and its secret key files
    // The order matters. The first run makes file.txt.pgp, which the second decrypts; the third
    // makes file.txt.asc, which the fourth verifies. Between them they use the secret keys for
    // signing and decrypting and the public ones for encrypting and verifying.
    const std::vector<std::vector<std::string>> runs = {
        {"-s", "-e", "-r", alice().fpr, "-u", bob().fpr, "--password", KEY_PASSWORD,
         "file.txt"},
        {"-d", "--password", KEY_PASSWORD, "--output", "back.txt", "file.txt.pgp"},
        {"--clearsign", "--password", KEY_PASSWORD, "file.txt"},
        {"-v", "file.txt.asc"},
    };
    for (const auto &args : runs) {
        std::vector<std::string> all = {"--homedir", home_path()};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = qel(all, "", dir);
        // EXPECT lets the remaining runs go on after a failure, and the first argument in the
        // message tells which one it was.
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    // Confirms that the secret keys were really put to use; an untouched home would mean little if
    // nothing had been decrypted.
    EXPECT_EQ(read_text(dir + "/back.txt"), DATA);
    // Compared as a plain truth value, so a difference doesn't print the contents of the secret
    // key files.
    EXPECT_TRUE(snapshot() == before);
}

// Three MiB of binary data, streamed in partial-length packets, both ways and through standard
// input and output.
TEST_F(QelProgram, LargeBinaryBothWays)
{
    // The 17 extra bytes make 3145745 in all, an odd length. It can't be divided evenly into
    // blocks whose size is a power of two, so the last piece is always a short one.
    const std::string big = qel_test::to_string(qel_test::lcg_bytes(3 * 1024 * 1024 + 17, 12345));
    auto big_file = [big](const std::string &dir) { write_text(dir + "/big.bin", big); };
    // Without a file name the program reads standard input, here fed from .input_file. Decrypted
    // data then goes to standard output, while the report on Bob's signature goes to the error
    // stream and can't mix with it.
    run_cases({
        {.name = "the program encrypts and signs, gpg reads",
         .args = {"--homedir", "{home}", "-e", "-s", "-r", "{bob}", "-u", "{alice}", "--password",
                  KEY_PASSWORD, "big.bin"},
         .out = "",
         .err = "",
         .before = big_file,
         .after =
             [big](const std::string &dir, const RunResult &) {
                 // The comparison is wrapped in EXPECT_TRUE so that a mismatch doesn't print both
                 // three-megabyte strings. The other large comparisons do the same and show only a
                 // size.
                 EXPECT_TRUE(gpg_decrypt(dir + "/big.bin.pgp") == big);
                 // gpg decrypts a second time, now for its signature report, as the call above
                 // gives back only the data.
                 auto f = gpg_validsig({"--decrypt", dir + "/big.bin.pgp"});
                 ASSERT_FALSE(f.empty());
                 EXPECT_EQ(f[0], alice().fpr);
             }},
        {.name = "gpg encrypts and signs, the program reads from standard input",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD},
         .input_file = "big.gpg",
         .out = std::nullopt,
         .err = bob_good(GPG_SIGN_TIME) + VERIFIED,
         .before = gpg_made("big.gpg", {"-e", "-r", alice().fpr, "-s", "-u", bob().fpr}, big),
         .after =
             [big](const std::string &, const RunResult &r) {
                 EXPECT_TRUE(r.text() == big) << r.out.size() << " bytes";
             }},
        {.name = "password encryption from standard input to standard output, AEAD",
         .args = {"-c", "--password", "pw1", "--aead=eax", "-z", "0"},
         .input_file = "big.bin",
         .out = std::nullopt,
         .err = "",
         .before = big_file,
         .after =
             [big](const std::string &dir, const RunResult &r) {
                 // The first run left its message only in the captured output, so the bytes are
                 // saved to a file for the second run. "--output -" then sends the decrypted data
                 // to standard output; otherwise big.pgp would be written out as big.
                 qel_test::write_file(dir + "/big.pgp", r.out);
                 RunResult back = qel({"-d", "--password", "pw1", "--output", "-", "big.pgp"}, "",
                                      dir);
                 EXPECT_EQ(back.status, 0) << back.err;
                 EXPECT_TRUE(back.text() == big) << back.out.size() << " bytes";
             }},
    });
}
