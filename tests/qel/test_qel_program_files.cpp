// The message program's inputs and outputs: existing outputs and the overwrite question, several
// file arguments, standard input and output, environment inputs, and armor both ways with gpg.
#include "qel_program_cases.h"

using namespace qel_program_test;

namespace {

// The prompt has no line end, so what the program prints next follows on the same line and the
// expected outputs are built by plain joining. The file name is part of the text, so rows that ask
// about another file spell out their own question.
const std::string QUESTION =
    "File 'file.txt.pgp' already exists. Would you like to overwrite it? (y/N) ";

} // namespace

// An existing output is replaced after a yes (or with --overwrite), kept after a no, and a new
// name may be given instead.
TEST_F(QelProgram, OverwriteQuestion)
{
    auto existing = [](const std::string &dir) {
        write_text(dir + "/file.txt", DATA);
        write_text(dir + "/file.txt.pgp", OLD);
    };
    // gpg has to get DATA back, which shows that a complete new message took the place of OLD and
    // not merely that the bytes changed.
    auto replaced = [](const std::string &dir, const RunResult &) {
        EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp", "pw1"), DATA);
    };
    auto kept = holds("file.txt.pgp", OLD);
    auto renamed = [](const std::string &dir, const RunResult &) {
        EXPECT_EQ(read_text(dir + "/file.txt.pgp"), OLD);
        EXPECT_EQ(gpg_decrypt(dir + "/other.pgp", "pw1"), DATA);
    };
    // With --notty the questions go to standard output and the answers are read from standard
    // input, so a row can feed and compare them as plain text.
    const std::vector<std::string> args = {"--notty", "-c", "--password", "pw1", "file.txt"};
    // Printed after a no. The name can be missing in two ways: after `n` the input ends, and in
    // the row with two empty lines the first means no and the second is an empty name. Both lead
    // to the same failure.
    const std::string              new_name = "Please enter the new filename: ";
    // The question answered with `input`: the old file replaced, or kept after the new name
    // was not given.
    auto answered = [&](const std::string &name, const std::string &input, bool yes) {
        // The `yes` flag sets status, output, error text and file check together so that they
        // agree. With the input `n` and false, the row expects status 1, the question followed by
        // the request for a name, and OLD still in file.txt.pgp.
        return Case{.name = name,
                    .args = args,
                    .input = input,
                    .status = yes ? 0 : 1,
                    .out = yes ? QUESTION : QUESTION + new_name,
                    .err = yes ? "" : "Operation failed: file 'file.txt.pgp' already exists.\n"
                                      "failed to open source or create output\n",
                    .before = existing,
                    .after = yes ? replaced : kept};
    };
    // A row without .status expects 0. The answer x is quoted back and the question put again, so
    // x, y prints the question twice before the file is replaced. Where the new name exists too,
    // n, other.pgp, y answer three prompts in turn: the first question, the name, and a second
    // question about other.pgp.
    run_cases({
        answered("yes", "y\n", true),
        answered("only the first character counts", "Yes please\n", true),
        {.name = "an answer not understood is asked again",
         .args = args,
         .input = "x\ny\n",
         .out = QUESTION + "Sorry, response 'x' not understood.\n" + QUESTION,
         .err = "",
         .before = existing,
         .after = replaced},
        answered("no, and no new name", "n\n", false),
        answered("an empty answer is no", "\n\n", false),
        {.name = "no, and a new name",
         .args = args,
         .input = "n\nother.pgp\n",
         .out = QUESTION + new_name,
         .err = "",
         .before = existing,
         .after = renamed},
        {.name = "a new name that exists too is asked about again",
         .args = args,
         .input = "n\nother.pgp\ny\n",
         .out = QUESTION + new_name +
                "File 'other.pgp' already exists. Would you like to overwrite it? (y/N) ",
         .err = "",
         .before =
             [existing](const std::string &dir) {
                 // The common setup runs first, then a second obstacle is added. Afterwards
                 // `renamed` expects OLD in file.txt.pgp and DATA in other.pgp, so the yes must
                 // have applied to the second file alone.
                 existing(dir);
                 write_text(dir + "/other.pgp", OLD);
             },
         .after = renamed},
        {.name = "--overwrite asks nothing",
         .args = {"--notty", "-c", "--password", "pw1", "--overwrite", "file.txt"},
         .out = "",
         .err = "",
         .before = existing,
         .after = replaced},
        {.name = "decryption: yes replaces the file",
         .args = {"--homedir", "{home}", "--notty", "-d", "--password", "pw1", "file.txt.pgp"},
         .input = "y\n",
         .out = "File 'file.txt' already exists. Would you like to overwrite it? (y/N) ",
         .err = "",
         .before =
             [](const std::string &dir) {
                 // gpg_symmetric returns a setup step, called here at once with the case's
                 // directory. file.txt is written after it, so OLD is what decryption finds under
                 // that name.
                 gpg_symmetric("file.txt.pgp", "pw1")(dir);
                 write_text(dir + "/file.txt", OLD);
             },
         .after = holds("file.txt")},
    });
}

// Several file arguments run in turn until one fails.
TEST_F(QelProgram, SeveralFiles)
{
    auto three = [](const std::string &dir) {
        write_text(dir + "/a.txt", "first\n");
        write_text(dir + "/c.txt", "third\n");
    };
    run_cases({
        {.name = "the second is missing: the third is not tried",
         .args = {"--homedir", "{home}", "-e", "-r", "{alice}", "a.txt", "b.txt", "c.txt"},
         .status = 1,
         .out = "",
         .err = "failed to open source or create output\n",
         .before = three,
         .after =
             [](const std::string &dir, const RunResult &) {
                 // The first output stays although the run ends with status 1: a later failure
                 // does not undo a file already finished.
                 EXPECT_EQ(gpg_decrypt(dir + "/a.txt.pgp"), "first\n");
                 EXPECT_FALSE(exists(dir + "/b.txt.pgp"));
                 // c.txt exists and could be encrypted, so a missing c.txt.pgp means that the run
                 // stopped at b.txt rather than skipping it.
                 EXPECT_FALSE(exists(dir + "/c.txt.pgp"));
             }},
        {.name = "decrypting: the first is missing, nothing more is tried",
         .args = {"--homedir", "{home}", "-d", "--password", "pw1", "b.pgp", "a.pgp"},
         .status = 1,
         .out = "",
         .err = "failed to open source\n",
         .before =
             [three](const std::string &dir) {
                 three(dir);
                 // This message opens with pw1, so a run that went on past the missing b.pgp would
                 // leave a file `a`; the check for its absence rests on that.
                 gpg_symmetric("a.pgp", "pw1", {}, "first\n")(dir);
             },
         .after = absent("a")},
        {.name = "all present",
         .args = {"-c", "--password", "pw1", "a.txt", "c.txt"},
         .out = "",
         .err = "",
         .before = three,
         .after =
             [](const std::string &dir, const RunResult &) {
                 EXPECT_EQ(gpg_decrypt(dir + "/a.txt.pgp", "pw1"), "first\n");
                 EXPECT_EQ(gpg_decrypt(dir + "/c.txt.pgp", "pw1"), "third\n");
             }},
        {.name = "decrypting two of gpg's messages",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD, "a.pgp", "c.gpg"},
         .out = "",
         .err = "",
         .before =
             [](const std::string &dir) {
                 // The messages go to different keys that share KEY_PASSWORD, so one --password
                 // must serve both. The endings .pgp and .gpg both have to come off to give the
                 // names `a` and `c`.
                 gpg_made("a.pgp", {"-e", "-r", bob().fpr}, "first\n")(dir);
                 gpg_made("c.gpg", {"-e", "-r", alice().fpr}, "third\n")(dir);
             },
         .after =
             [](const std::string &dir, const RunResult &) {
                 EXPECT_EQ(read_text(dir + "/a"), "first\n");
                 EXPECT_EQ(read_text(dir + "/c"), "third\n");
             }},
    });
}

// Standard input and output, and inputs taken from environment variables.
TEST_F(QelProgram, StandardStreamsAndEnvironment)
{
    // Compares the whole directory listing, so an extra file fails it as much as a missing one.
    // `names` must stand in the order that dir_names gives, and an empty list means that nothing
    // was written. The returned check outlives this call and so keeps its own copy.
    auto only_files = [](std::vector<std::string> names) {
        return [names](const std::string &dir, const RunResult &) {
            EXPECT_EQ(qel_test::dir_names(dir), names);
        };
    };
    // A cleartext signature of DATA by Alice, handed in an environment variable.
    write_text(dir_->file("plain"), DATA);
    // The signing time is fixed, so the report expected below can state it. The signed text holds
    // no NUL byte, which an environment variable could not carry.
    gpg_at(GPG_SIGN_TIME, {"--clearsign", "-u", alice().fpr, "--output",
                           dir_->file("signed.asc"), dir_->file("plain")});
    const std::string signed_text = read_text(dir_->file("signed.asc"));
    // Rows that encrypt to standard output give no expected text: a password message carries a
    // random salt, so its bytes differ from run to run, and gpg reads them back instead. An env:
    // input has no file name to derive an output from, so its result goes to standard output.
    run_cases({
        {.name = "standard input to standard output",
         .args = {"-c", "--password", "pw1"},
         .input = DATA,
         .out = std::nullopt,
         .err = "",
         .after = gpg_reads_stdout("pw1")},
        {.name = "a file to standard output",
         .args = {"-c", "--password", "pw1", "--output", "-", "file.txt"},
         .out = std::nullopt,
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &r) {
                 EXPECT_FALSE(exists(dir + "/file.txt.pgp"));
                 qel_test::write_file(dir + "/out.pgp", r.out);
                 EXPECT_EQ(gpg_decrypt(dir + "/out.pgp", "pw1"), DATA);
             }},
        {.name = "an environment variable to standard output",
         .args = {"-c", "--password", "pw1", "env:QEL_DATA"},
         .out = std::nullopt,
         .err = "",
         .env = {"QEL_DATA=" + DATA},
         .after = gpg_reads_stdout("pw1")},
        // The empty name given to the environment's data must not carry over to the file
        // argument after it, which keeps its own name.
        {.name = "an environment variable, then a file",
         .args = {"-c", "--password", "pw1", "env:QEL_DATA", "file.txt"},
         .out = std::nullopt,
         .err = "",
         .env = {"QEL_DATA=" + DATA},
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &r) {
                 gpg_reads_stdout("pw1")(dir, r);
                 // The stored name lies inside the encrypted part, so gpg needs the password even
                 // to list it.
                 RunResult pk = gpg({"--list-packets", dir + "/file.txt.pgp"}, {}, "pw1");
                 EXPECT_TRUE(has(pk.text(), "name=\"file.txt\"")) << pk.text();
             }},
        {.name = "an unset environment variable",
         .args = {"-c", "--password", "pw1", "env:QEL_NOT_SET_ANYWHERE"},
         .status = 1,
         .out = "",
         .err = "Failed to get value of the environment variable 'QEL_NOT_SET_ANYWHERE'.\n"
                "failed to open source or create output\n"},
        {.name = "the stored name is the file's, without its directory",
         .args = {"-c", "--password", "pw1", "sub/file.txt"},
         .out = "",
         .err = "",
         .before =
             [](const std::string &dir) {
                 mkdir((dir + "/sub").c_str(), 0700);
                 write_text(dir + "/sub/file.txt", DATA);
             },
         .after =
             [](const std::string &dir, const RunResult &) {
                 RunResult pk = gpg({"--list-packets", dir + "/sub/file.txt.pgp"}, {}, "pw1");
                 // In the pattern the opening quote stands right before file.txt, so a stored
                 // `sub/file.txt` would not match.
                 EXPECT_TRUE(has(pk.text(), "name=\"file.txt\"")) << pk.text();
             }},
        {.name = "--set-filename",
         .args = {"-c", "--password", "pw1", "--set-filename", "other.name", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 RunResult pk = gpg({"--list-packets", dir + "/file.txt.pgp"}, {}, "pw1");
                 EXPECT_TRUE(has(pk.text(), "name=\"other.name\"")) << pk.text();
             }},
        {.name = "env: alone is a file name",
         .args = {"-c", "--password", "pw1", "env:"},
         .out = "",
         .err = "",
         .before = data_file("env:"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // With nothing after the colon there is no variable to read, so the argument is
                 // taken as a path and .pgp is added to it as usual.
                 EXPECT_EQ(gpg_decrypt(dir + "/env:.pgp", "pw1"), DATA);
             }},
        {.name = "gpg's message from standard input",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD},
         .input_file = "msg.pgp",
         .out = DATA,
         .err = "",
         .before = gpg_made("msg.pgp", {"-e", "-r", alice().fpr})},
        {.name = "a cleartext signature from an environment variable, data to standard output",
         .args = {"--homedir", "{home}", "--verify-cat", "env:QEL_SIGNED.asc"},
         .out = DATA,
         .err = alice_good(GPG_SIGN_TIME) + VERIFIED,
         .env = {"QEL_SIGNED.asc=" + signed_text},
         .after = only_files({})},
    });
}

// Armor added and taken off, each direction read by gpg or made by it.
TEST_F(QelProgram, ArmorBothWays)
{
    // The length is given because a string built from a bare literal would end at its first NUL
    // byte. NUL and non-ASCII bytes in the data would show up armor code that treats its input as
    // text.
    const std::string bin = std::string("\x99\x01\x00binary\x00\xff data\n", 17);
    auto bin_file = [bin](const std::string &dir) { write_text(dir + "/data.bin", bin); };
    // gpg --dearmor of `name` gives `bin` back, and the file starts with `header`.
    auto gpg_dearmors = [bin](const std::string &name, const std::string &header) {
        return [bin, name, header](const std::string &dir, const RunResult &) {
            std::string text = read_text(dir + "/" + name);
            // rfind with position 0 tests the start alone: it gives 0 on a match and npos
            // otherwise. The headers passed in end in CR LF, so the line ends are checked as well.
            EXPECT_EQ(text.rfind(header, 0), 0u) << text;
            RunResult r = gpg({"--dearmor", "--output", "-", dir + "/" + name});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.text(), bin);
        };
    };
    auto gpg_enarmor = [bin](const std::string &name) {
        return [bin, name](const std::string &dir) {
            write_text(dir + "/orig.bin", bin);
            // gpg gives such armor the header PGP ARMORED FILE, not one of the message or key
            // headers, so the program has to accept that kind too.
            RunResult r = gpg({"--enarmor", "--output", dir + "/" + name, dir + "/orig.bin"});
            EXPECT_EQ(r.status, 0) << r.err;
        };
    };
    // --enarmor without a value means a message, and .asc is added to the name. Going back, x.asc
    // becomes x, while x.txt has no .asc to take off and so its data goes to standard output.
    run_cases({
        {.name = "enarmor a file",
         .args = {"--enarmor", "data.bin"},
         .out = "",
         .err = "",
         .before = bin_file,
         .after = gpg_dearmors("data.bin.asc", "-----BEGIN PGP MESSAGE-----\r\n")},
        {.name = "enarmor as a public key",
         .args = {"--enarmor=pubkey", "data.bin"},
         .out = "",
         .err = "",
         .before = bin_file,
         .after = gpg_dearmors("data.bin.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n")},
        {.name = "enarmor as a signature, standard input to standard output",
         .args = {"--enarmor=sign"},
         .input = bin,
         .out = std::nullopt,
         .err = "",
         .after =
             [bin](const std::string &dir, const RunResult &r) {
                 // The bytes are no real signature: the header is a label chosen by the option,
                 // and the content must still come back unchanged.
                 EXPECT_EQ(r.text().rfind("-----BEGIN PGP SIGNATURE-----\r\n", 0), 0u) << r.text();
                 write_text(dir + "/out.asc", r.text());
                 RunResult back = gpg({"--dearmor", "--output", "-", dir + "/out.asc"});
                 EXPECT_EQ(back.text(), bin);
             }},
        {.name = "dearmor gpg's armor",
         .args = {"--dearmor", "x.asc"},
         .out = "",
         .err = "",
         .before = gpg_enarmor("x.asc"),
         .after = holds("x", bin)},
        {.name = "dearmor without .asc writes standard output",
         .args = {"--dearmor", "x.txt"},
         .out = bin,
         .err = "",
         .before = gpg_enarmor("x.txt")},
        {.name = "dearmor gpg's exported key",
         .args = {"--dearmor", "--output", "key.pgp", "key.asc"},
         .out = "",
         .err = "",
         .before =
             [](const std::string &dir) {
                 RunResult r = gpg({"--armor", "--output", dir + "/key.asc", "--export",
                                    alice().fpr});
                 EXPECT_EQ(r.status, 0) << r.err;
             },
         .after =
             [](const std::string &dir, const RunResult &) {
                 RunResult r = gpg({"--export", alice().fpr});
                 // Exporting the same key twice gives the same bytes, so gpg's binary export can
                 // serve as the expected result of taking its armor off.
                 EXPECT_EQ(read_text(dir + "/key.pgp"), r.text());
             }},
    });
}

// Outputs that must come out whole or not at all: a file encrypted onto itself, a failed
// dearmor over an existing file, and empty data both ways.
TEST_F(QelProgram, WholeOutputs)
{
    // /dev/full is a Linux device that opens normally but fails writes for lack of space. A short
    // output may wait in a buffer until the end, so the error can surface as late as the final
    // flush or close and has to be reported from there too.
    run_cases({
        {.name = "encrypted onto itself",
         .args = {"-c", "--password", "pw1", "--overwrite", "--output", "file.txt", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // Source and target are one file. Opening the target for writing before the
                 // source is read would empty it, and the message would hold nothing; DATA coming
                 // back rules that out.
                 EXPECT_EQ(gpg_decrypt(dir + "/file.txt", "pw1"), DATA);
             }},
        {.name = "a failed dearmor keeps the existing output",
         .args = {"--dearmor", "--overwrite", "x.asc"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Bad format\n",
         .before =
             [](const std::string &dir) {
                 write_text(dir + "/x.asc", "no armor here\n");
                 // --overwrite permits replacing this file, so it is the failure alone that must
                 // keep OLD in place.
                 write_text(dir + "/x", OLD);
             },
         .after = holds("x", OLD)},
        // What cannot be written ends in a failure that says so, however small the output.
        {.name = "enarmor onto a full device",
         .args = {"--enarmor", "--output", "/dev/full", "file.txt"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Error writing file\n",
         .before = data_file("file.txt")},
        {.name = "encryption onto a full device",
         .args = {"-c", "--password", "pw1", "--output", "/dev/full", "file.txt"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Error writing file\n",
         .before = data_file("file.txt")},
        {.name = "empty data encrypted",
         .args = {"-c", "--password", "pw1", "empty.txt"},
         .out = "",
         .err = "",
         .before = data_file("empty.txt", ""),
         .after =
             [](const std::string &dir, const RunResult &) {
                 EXPECT_EQ(gpg_decrypt(dir + "/empty.txt.pgp", "pw1"), "");
             }},
        {.name = "gpg's empty message decrypted to an empty file",
         .args = {"--homedir", "{home}", "-d", "--password", "pw1", "empty.txt.gpg"},
         .out = "",
         .err = "",
         .before = gpg_symmetric("empty.txt.gpg", "pw1", {}, ""),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // ASSERT leaves the check here if there is no file, so the empty text below
                 // stands for a file that exists and is empty.
                 ASSERT_TRUE(exists(dir + "/empty.txt"));
                 EXPECT_EQ(read_text(dir + "/empty.txt"), "");
             }},
    });
}
