// Password encryption between the message program and gpg, and messages to hidden recipients.
#include "qel_program_cases.h"

using namespace qel_program_test;

// Symmetric encryption: one password and two, on the command line, on a descriptor and at the
// prompt, and gpg's password messages read back.
TEST_F(QelProgram, Symmetric)
{
    // The returned check keeps its own copy of the password list, because it runs later, after the
    // program has written file.txt.pgp. gpg then opens that file once per password, so a list of
    // two would require either one to work alone.
    auto decrypts = [](std::vector<std::string> passes) {
        return [passes](const std::string &dir, const RunResult &) {
            for (const auto &p : passes) {
                EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp", p), DATA) << p;
            }
        };
    };
    // The message is made under the name msg.pgp, which the decryption cases below pass as their
    // argument; the decrypted output is then looked for as "msg", the same name without its
    // suffix.
    auto gpg_sym = [](const std::string &pass) { return gpg_symmetric("msg.pgp", pass); };
    // No newline stands between the two prompts: the entries are piped in and not echoed, so the
    // texts run together on standard output.
    const std::string enter = "Enter password to encrypt data: Repeat password: ";
    // Printed once per attempt, so repeating it in an expected output counts the attempts made.
    const std::string dec = "Enter password to decrypt data: ";
    // Prompt cases feed one line per question. With "one, other, pw1, pw1" the first pair differs,
    // the mismatch text follows, and the second pair is accepted. In the three-wrong-passwords
    // case the right password waits as a fourth line, which proves that the program stops after
    // three attempts. The iteration count 65536 is encoded as 96, or 0x60: the low four bits give
    // 16 + 0, the high four give a shift of 6 + 6, and 16 shifted left by 12 is 65536.
    run_cases({
        {.name = "password on the command line",
         .args = {"-c", "--password", "pw1", "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after = decrypts({"pw1"})},
        {.name = "password at the prompt, asked twice",
         .args = {"--notty", "--symmetric", "file.txt"},
         .input = "pw1\npw1\n",
         .out = enter,
         .err = "",
         .before = data_file("file.txt"),
         .after = decrypts({"pw1"})},
        {.name = "entries that differ are asked again",
         .args = {"--notty", "-c", "file.txt"},
         .input = "one\nother\npw1\npw1\n",
         .out = enter + "\nPasswords do not match!" + enter,
         .err = "",
         .before = data_file("file.txt"),
         .after = decrypts({"pw1"})},
        {.name = "two passwords on a descriptor",
         .args = {"-c", "--passwords", "2", "--pass-fd", "0", "file.txt"},
         .input = "one\ntwo\n",
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // Listing the packets needs no password, so the message's structure can be
                 // checked before anything is decrypted.
                 RunResult list = qel({"--list-packets", "file.txt.pgp"}, "", dir);
                 // One session key packet per password is what lets either of them open the
                 // message by itself.
                 EXPECT_EQ(count_of(list.text(), "Symmetric-key encrypted session key packet\n"),
                           2u)
                     << list.text();
                 // gpg 2.2 tries only the first password packet; the program reads either.
                 EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp", "one"), DATA);
                 // The first packet belongs to "one", so success with "two" shows that the program
                 // goes on to the next packet. Output to "-" puts the plain text on standard
                 // output, where it is compared directly.
                 RunResult two = qel({"--homedir", home_path(), "-d", "--password", "two",
                                      "--output", "-", "file.txt.pgp"},
                                     "", dir);
                 EXPECT_EQ(two.status, 0) << two.err;
                 EXPECT_EQ(two.text(), DATA);
             }},
        {.name = "cipher and S2K iterations",
         .args = {"-c", "--password", "pw1", "--cipher", "AES128", "--s2k-iterations", "65536",
                  "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after = listing_has({"symmetric algorithm: 7 (AES-128)\n",
                               "s2k iterations: 65536 (encoded as 96)\n"},
                              "pw1")},
        {.name = "to a key and a password",
         .args = {"--homedir", "{home}", "-e", "-c", "-r", "{alice}", "--password", "pw1",
                  "file.txt"},
         .out = "",
         .err = "",
         .before = data_file("file.txt"),
         .after =
             [](const std::string &dir, const RunResult &) {
                 // Both kinds of packet must be present in one message, one for the password and
                 // one for the key.
                 RunResult list = qel({"--list-packets", "file.txt.pgp"}, "", dir);
                 EXPECT_EQ(count_of(list.text(), "Symmetric-key encrypted session key packet\n"),
                           1u)
                     << list.text();
                 EXPECT_EQ(count_of(list.text(), "Public-key encrypted session key packet\n"), 1u)
                     << list.text();
                 // The packet names the encryption subkey and not the primary key; the listing
                 // prints ids in lower case, hence the conversion.
                 EXPECT_TRUE(has(list.text(), "key id: 0x" + lower(alice().sub_keyid())))
                     << list.text();
                 // No password is handed over here, so gpg has to get in through the key's packet.
                 EXPECT_EQ(gpg_decrypt(dir + "/file.txt.pgp"), DATA);
             }},
        {.name = "gpg's message, password on the command line",
         .args = {"--homedir", "{home}", "-d", "--password", "pw1", "msg.pgp"},
         .out = "",
         .err = "",
         .before = gpg_sym("pw1"),
         .after = holds("msg")},
        {.name = "gpg's message, the prompt asks again after wrong passwords",
         .args = {"--homedir", "{home}", "--notty", "-d", "msg.pgp"},
         .input = "x\ny\npw1\n",
         .out = dec + dec + dec,
         .err = "",
         .before = gpg_sym("pw1"),
         .after = holds("msg")},
        {.name = "gpg's message, three wrong passwords",
         .args = {"--homedir", "{home}", "--notty", "-d", "msg.pgp"},
         .input = "x\ny\nz\npw1\n",
         .status = 1,
         .out = dec + dec + dec,
         .err = "Operation failed: Bad password\n",
         .before = gpg_sym("pw1"),
         .after = absent("msg")},
        {.name = "gpg's message, descriptor at its end",
         .args = {"--homedir", "{home}", "-d", "--pass-fd", "0", "msg.pgp"},
         .status = 1,
         .out = "",
         .err = "Operation failed: Bad password\n",
         .before = gpg_sym("pw1"),
         .after = absent("msg")},
    });
}

// A message to a hidden recipient (gpg's -R) is refused unless --allow-hidden is given.
TEST_F(QelProgram, HiddenRecipient)
{
    // With -R the packet carries no usable key id, so the recipient cannot be looked up and secret
    // keys have to be tried in turn.
    auto hidden = gpg_made("msg.pgp", {"-e", "-R", alice().fpr});
    // Expected on standard error even when decryption succeeds, so the allowed cases do not have
    // an empty .err.
    const std::string notice =
        "This message has hidden recipient. Will attempt to use all secret keys for decryption.\n";
    // Both builders write msg.pgp, which is why a case takes one or the other, never both.
    auto hidden_bob = gpg_made("msg.pgp", {"-e", "-R", bob().fpr});
    // The first case supplies a single password line. A needless prompt for Alice's key would use
    // it up and also change the expected output. The refused case passes the correct password, so
    // its failure comes from the missing option alone, and no output file may be left behind.
    run_cases({
        // Alice's Curve25519 subkey comes first but cannot open an RSA session key: only Bob's
        // key is asked for.
        {.name = "allowed, the prompt asks for the one key that fits",
         .args = {"--homedir", "{home}", "--notty", "-d", "--allow-hidden", "msg.pgp"},
         .input = std::string(KEY_PASSWORD) + "\n",
         .out = "Enter password for key 0x{bob.sub.id} to decrypt: ",
         .err = notice,
         .before = hidden_bob,
         .after = holds("msg")},
        {.name = "refused",
         .args = {"--homedir", "{home}", "-d", "--password", KEY_PASSWORD, "msg.pgp"},
         .status = 1,
         .out = "",
         .err = "Operation failed: No suitable key\n"
                "Warning: message has hidden recipient, but it was ignored. Use --allow-hidden "
                "to override this.\n",
         .before = hidden,
         .after = absent("msg")},
        {.name = "allowed",
         .args = {"--homedir", "{home}", "-d", "--allow-hidden", "--password", KEY_PASSWORD,
                  "msg.pgp"},
         .out = "",
         .err = notice,
         .before = hidden,
         .after = holds("msg")},
    });
}
