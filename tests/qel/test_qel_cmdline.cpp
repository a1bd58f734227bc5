// The message program's command line: options into settings, command conflicts, and the built
// program's statuses, usage text, start-up failures and runs over several inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel-cmdline-opts.h"
#include "qel-cmdline.h"
#include "support/gnupg_home.h"
#include "support/program_run.h"

using qel_test::bytes;

namespace {

// A writable argument vector, as the program gets it.
class Argv {
  public:
    // The strings are all stored before any pointer is taken, because growing store_ could move
    // them and leave ptrs_ dangling. For the same reason nothing may be added to store_ later. The
    // program name takes index 0, so args[k] is argument k + 1.
    explicit Argv(const std::vector<std::string> &args) : store_{"qel"}
    {
        store_.insert(store_.end(), args.begin(), args.end());
        for (auto &s : store_) {
            ptrs_.push_back(s.data());
        }
        // C promises that argv[argc] is null, and option parsers may rely on it. This entry is not
        // counted by argc().
        ptrs_.push_back(nullptr);
    }
    int    argc() const { return (int) store_.size(); }
    char **argv() { return ptrs_.data(); }
    // The bytes of argument `i` as they are now, up to its original length.
    const std::string &raw(std::size_t i) const { return store_.at(i); }

  private:
    std::vector<std::string> store_;
    std::vector<char *>      ptrs_;
};

// What one reading of the options gave. The -1 values cannot be mistaken for a status or an index
// that the reader has set; files is the index in argv of the first argument that is not an option.
struct Parsed {
    bool        go = false;
    int         status = -1;
    int         files = -1;
    std::string err;
    std::string out;
};

// Runs the option reader inside this process with both output streams captured. The store and the
// argument vector belong to the caller, who can look at them afterwards: the reader may reorder
// the arguments and overwrite their bytes.
Parsed
parse(qel_cfg &cfg, Argv &argv)
{
    Parsed p;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.go = qel_read_options(cfg, argv.argc(), argv.argv(), p.files, p.status);
    // Text still in the stdio buffers would miss the capture and turn up in a later one, so both
    // streams are flushed before the captures end.
    std::fflush(stdout);
    std::fflush(stderr);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// A value of the store as a short text for the tables: "-" when missing, "s:" a text, "l:" a
// list (each element followed by ";"), "i:" an integer or a boolean (read as an integer).
std::string
shown(const qel_cfg &cfg, const std::string &key)
{
    if (!cfg.has(key)) {
        return "-";
    }
    // The order of the attempts matters. A null from get_cstr means that the value is no text;
    // get_list then throws for anything but a list, and that exception is what leads to the
    // integer reading.
    if (cfg.get_cstr(key)) {
        return "s:" + cfg.get_str(key);
    }
    try {
        std::string res = "l:";
        for (const auto &v : cfg.get_list(key)) {
            res += v + ";";
        }
        return res;
    } catch (const std::invalid_argument &) {
        // The fallback -999 would show up in a table as "i:-999", so a value that cannot be read
        // as an integer does not pass for a real 0.
        return "i:" + std::to_string(cfg.get_int(key, -999));
    }
}

// One row of the tables below: a command line and everything it should lead to. Keys that a row
// does not list are not checked, but standard error is compared in full, so an empty err means
// that nothing may be printed.
struct OptionCase {
    std::vector<std::string>                         args;
    int                                              status; // -1: reading goes on
    std::string                                      err;    // expected standard error
    std::vector<std::pair<std::string, std::string>> values; // key, shown value
};

// Each row gets a new store and argument vector, so no row can influence the next. The defaults
// are loaded first, as rows such as a refused -z expect the default level 6 to remain.
void
check_case(const OptionCase &c)
{
    // The arguments in brackets label a failure, so that an empty argument or one with spaces can
    // still be told apart: {"-z", ""} becomes "[-z][]".
    std::string name;
    for (const auto &a : c.args) {
        name += "[" + a + "]";
    }
    qel_cfg cfg;
    cfg.load_defaults();
    Argv   argv(c.args);
    Parsed p = parse(cfg, argv);
    // When reading goes on, the status must have been set to 0. The -1 in the table is only a
    // marker and is never expected from the reader.
    if (c.status < 0) {
        EXPECT_TRUE(p.go) << name;
        EXPECT_EQ(p.status, 0) << name;
    } else {
        EXPECT_FALSE(p.go) << name;
        EXPECT_EQ(p.status, c.status) << name;
    }
    EXPECT_EQ(p.err, c.err) << name;
    // The values are checked after a refusal as well, which lets a row state what a failed option
    // must not have stored.
    for (const auto &[key, val] : c.values) {
        EXPECT_EQ(shown(cfg, key), val) << name << " key " << key;
    }
}

const std::string CONFLICT = "Conflicting commands!\n";

} // namespace

TEST(QelCmdline, CommandsAndTheirConflicts)
{
    // The command is compared as its stored number, so these rows pin the numeric codes: 272 for
    // the protecting commands, 273 for decrypting and verifying, 267 for dearmor, 271 for help.
    // Renumbering the codes means changing the rows. Options that share a code combine instead of
    // conflicting: -e, -s, -c and --clearsign all give 272 and each adds its own flags.
    const OptionCase cases[] = {
      {{"-e", "-d"}, 2, CONFLICT, {}},
      {{"--sign", "--verify"}, 2, CONFLICT, {}},
      {{"--dearmor", "--enarmor"}, 2, CONFLICT, {}},
      {{"-V", "-h"}, 2, CONFLICT, {}},
      {{"-e", "--list-packets"}, 2, CONFLICT, {}},
      // the same command, or two options of one command, are accepted
      {{"-e", "-e"}, -1, "", {{"command", "i:272"}, {"encrypt_pk", "i:1"}}},
      {{"-e", "-s", "-c", "--clearsign"},
       -1,
       "",
       {{"command", "i:272"}, {"cleartext", "i:1"}, {"sign_needed", "i:1"}, {"needsseckey", "i:1"}}},
      {{"-d", "-v"}, -1, "", {{"command", "i:273"}, {"needsseckey", "i:1"}, {"no_output", "i:1"}}},
      {{"--decrypt"}, -1, "", {{"command", "i:273"}, {"no_output", "-"}}},
      {{"--verify-cat"}, -1, "", {{"command", "i:273"}, {"verify_cat", "i:1"}, {"no_output", "-"}}},
      {{"--dearmor"}, -1, "", {{"command", "i:267"}, {"disable_keystore", "i:1"}}},
      {{"--list-packets"}, -1, "", {{"command", "i:269"}, {"disable_keystore", "i:1"}}},
      {{"--version"}, -1, "", {{"command", "i:270"}}},
      {{"-V"}, -1, "", {{"command", "i:270"}}},
      {{"--help"}, -1, "", {{"command", "i:271"}}},
      {{"-h"}, -1, "", {{"command", "i:271"}}},
      // -S takes a value and asks for help, whatever the value
      {{"-S", "anything"}, -1, "", {{"command", "i:271"}}},
      {{"-Sx", "-h"}, -1, "", {{"command", "i:271"}}},
      {{"-S"}, 1, "qel: option requires an argument -- 'S'\n", {}},
      // no command option at all
      {{"--armor"}, -1, "", {{"command", "-"}, {"armor", "i:1"}}},
    };
    for (const auto &c : cases) {
        check_case(c);
    }
}

TEST(QelCmdline, KeyStoresForSymmetricAndKeyfile)
{
    // The three states of disable_keystore tell how the result came about. -c or --passwords first
    // sets the flag to 1, and a later -s or -e turns it to 0. With -s or -e first, the -c that
    // follows leaves the flag unset, shown as "-". A keyfile ends at 1 in every order, so neither
    // a signer nor a recipient may clear the flag once a keyfile is given, and a keyfile given
    // last must set it again.
    const OptionCase cases[] = {
      // -c alone needs no key store; with a signer or a recipient it does, in either order
      {{"-c"}, -1, "", {{"disable_keystore", "i:1"}, {"encrypt_sk", "i:1"}}},
      {{"-c", "-s"}, -1, "", {{"disable_keystore", "i:0"}}},
      {{"-s", "-c"}, -1, "", {{"disable_keystore", "-"}}},
      {{"-c", "-e"}, -1, "", {{"disable_keystore", "i:0"}}},
      {{"-e", "-c"}, -1, "", {{"disable_keystore", "-"}}},
      {{"--passwords", "2", "-e"}, -1, "", {{"disable_keystore", "i:0"}, {"passwordc", "i:2"}}},
      // --keyfile keeps only that file's keys, wherever it stands
      {{"--keyfile=k.asc", "-c", "-s"}, -1, "", {{"disable_keystore", "i:1"}, {"keyfile", "s:k.asc"}}},
      {{"-c", "--keyfile", "k.asc", "-s"}, -1, "", {{"disable_keystore", "i:1"}}},
      {{"-c", "-s", "-f", "k.asc"}, -1, "", {{"disable_keystore", "i:1"}, {"keyfile", "s:k.asc"}}},
      {{"-f", "k.asc", "-c", "-e"}, -1, "", {{"disable_keystore", "i:1"}}},
      {{"-f", "k.asc", "--passwords=1", "--clearsign"}, -1, "", {{"disable_keystore", "i:1"}}},
      {{"-s", "-f", "k.asc", "-c"}, -1, "", {{"disable_keystore", "i:1"}}},
      {{"-f", "k.asc", "-d"}, -1, "", {{"disable_keystore", "i:1"}, {"needsseckey", "i:1"}}},
    };
    for (const auto &c : cases) {
        check_case(c);
    }
}

TEST(QelCmdline, OptionValues)
{
    const std::string zmsg = "Bad compression level: %s. Should be 0..9\n";
    // Puts the refused value in place of the "%s", so bad_z("10") is the message for level 10. The
    // message is copied first, since replace changes the string it works on.
    auto              bad_z = [&](const std::string &v) {
        std::string m = zmsg;
        return m.replace(m.find("%s"), 2, v);
    };
    // Two kinds of bad value are kept apart here. A wrong compression level, an empty recipient
    // and --debug only print a message, and reading goes on with status 0 and the earlier
    // settings. The other bad values stop the reading with status 2. The numeric options refuse
    // signs, spaces and trailing text, so "2x" is not read as 2, and " 1" fails although 1 is in
    // range.
    const OptionCase cases[] = {
      // defaults stay when nothing is given
      {{}, -1, "", {{"zlevel", "i:6"}, {"zalg", "s:ZIP"}, {"cipher", "s:AES256"}, {"aead", "-"}}},
      // AEAD: optional value, only as --aead=value
      {{"--aead"}, -1, "", {{"aead", "s:OCB"}}},
      {{"--aead=eax"}, -1, "", {{"aead", "s:EAX"}}},
      {{"--aead=EaX"}, -1, "", {{"aead", "s:EAX"}}},
      {{"--aead=1"}, -1, "", {{"aead", "s:EAX"}}},
      {{"--aead=2"}, -1, "", {{"aead", "s:OCB"}}},
      {{"--aead=OCB"}, -1, "", {{"aead", "s:OCB"}}},
      {{"--aead=gcm"}, 2, "Wrong AEAD algorithm: gcm\n", {}},
      {{"--aead=3"}, 2, "Wrong AEAD algorithm: 3\n", {}},
      {{"--aead="}, 2, "Wrong AEAD algorithm: \n", {}},
      // compression level: -z takes one digit; --no-wrap turns it off until a later -z
      {{"-z", "0"}, -1, "", {{"zlevel", "i:0"}}},
      {{"-z9"}, -1, "", {{"zlevel", "i:9"}}},
      {{"-z", "3", "--no-wrap"}, -1, "", {{"zlevel", "i:0"}, {"no-wrap", "i:1"}}},
      {{"--no-wrap", "-z", "3"}, -1, "", {{"zlevel", "i:3"}, {"no-wrap", "i:1"}}},
      {{"-z", "10"}, -1, bad_z("10"), {{"zlevel", "i:6"}}},
      {{"-z", "a"}, -1, bad_z("a"), {{"zlevel", "i:6"}}},
      {{"-z", ""}, -1, bad_z(""), {{"zlevel", "i:6"}}},
      {{"-z", "-1"}, -1, bad_z("-1"), {{"zlevel", "i:6"}}},
      {{"--zlib"}, -1, "", {{"zalg", "s:ZLib"}}},
      {{"--bzip"}, -1, "", {{"zalg", "s:BZip2"}}},
      {{"--zlib", "--bzip2", "--zip"}, -1, "", {{"zalg", "s:ZIP"}}},
      // number of passwords
      {{"--passwords", "3"}, -1, "", {{"passwordc", "i:3"}, {"encrypt_sk", "i:1"}}},
      {{"--passwords", "0"}, 2, "Incorrect value for --passwords option: 0\n", {}},
      {{"--passwords="}, 2, "Incorrect value for --passwords option: \n", {}},
      {{"--passwords", "-1"}, 2, "Incorrect value for --passwords option: -1\n", {}},
      {{"--passwords", "2x"}, 2, "Incorrect value for --passwords option: 2x\n", {}},
      {{"--passwords", "99999999999"}, 2, "Incorrect value for --passwords option: 99999999999\n", {}},
      // AEAD chunk size
      {{"--aead-chunk-bits", "0"}, -1, "", {{"aead_chunk", "i:0"}}},
      {{"--aead-chunk-bits=16"}, -1, "", {{"aead_chunk", "i:16"}}},
      {{"--aead-chunk-bits", "17"},
       2,
       "Wrong argument value 17 for aead-chunk-bits, must be 0..16.\n",
       {}},
      {{"--aead-chunk-bits", " 1"},
       2,
       "Wrong argument value  1 for aead-chunk-bits, must be 0..16.\n",
       {}},
      // S2K
      {{"--s2k-iterations", "65536"}, -1, "", {{"s2k-iter", "i:65536"}}},
      {{"--s2k-iterations", "0"}, 2, "Wrong iterations value: 0\n", {}},
      {{"--s2k-iterations", "many"}, 2, "Wrong iterations value: many\n", {}},
      {{"--s2k-msec", "20"}, -1, "", {{"s2k-msec", "i:20"}}},
      {{"--s2k-msec", "0"}, 2, "Invalid s2k msec value: 0\n", {}},
      {{"--s2k-msec", "1.5"}, 2, "Invalid s2k msec value: 1.5\n", {}},
      // armor types of --enarmor
      {{"--enarmor"},
       -1,
       "",
       {{"armor_type", "s:message"}, {"command", "i:268"}, {"disable_keystore", "i:1"}}},
      {{"--enarmor=msg"}, -1, "", {{"armor_type", "s:message"}}},
      {{"--enarmor=pubkey"}, -1, "", {{"armor_type", "s:public key"}}},
      {{"--enarmor=seckey"}, -1, "", {{"armor_type", "s:secret key"}}},
      {{"--enarmor=sign"}, -1, "", {{"armor_type", "s:signature"}}},
      {{"--enarmor=xyz"}, 2, "Wrong enarmor argument: xyz\n", {{"command", "-"}}},
      // a password descriptor must be a number, never a fallback to standard input
      {{"--pass-fd", "3"}, -1, "", {{"pass-fd", "s:3"}}},
      {{"--pass-fd", "three"}, 2, "Invalid pass-fd value: three\n", {{"pass-fd", "-"}}},
      {{"--pass-fd="}, 2, "Invalid pass-fd value: \n", {}},
      {{"--pass-fd", "-1"}, 2, "Invalid pass-fd value: -1\n", {}},
      // recipients and signers; an empty recipient is refused in both spellings
      {{"-r", "alice", "--recipient", "bob"}, -1, "", {{"recipients", "l:alice;bob;"}}},
      {{"-r", ""}, -1, "Recipient should not be empty\n", {{"recipients", "-"}}},
      {{"--recipient="}, -1, "Recipient should not be empty\n", {{"recipients", "-"}}},
      {{"--recipient", "", "-r", "carol"},
       -1,
       "Recipient should not be empty\n",
       {{"recipients", "l:carol;"}}},
      {{"-u", "a", "--userid=b"}, -1, "", {{"signers", "l:a;b;"}}},
      // plain settings and aliases
      {{"--home", "/h"}, -1, "", {{"homedir", "s:/h"}}},
      {{"--homedir=/g"}, -1, "", {{"homedir", "s:/g"}}},
      {{"--keystore-format", "KBX"}, -1, "", {{"keystorefmt", "s:KBX"}}},
      {{"--ascii"}, -1, "", {{"armor", "i:1"}}},
      {{"--armour"}, -1, "", {{"armor", "i:1"}}},
      {{"--detach"}, -1, "", {{"detached", "i:1"}}},
      {{"--detached"}, -1, "", {{"detached", "i:1"}}},
      {{"--output", "o.gpg", "--results=r.txt", "--overwrite"},
       -1,
       "",
       {{"outfile", "s:o.gpg"}, {"ress", "s:r.txt"}, {"overwrite", "i:1"}}},
      {{"--creation", "2024-01-01", "--expiry", "1y"},
       -1,
       "",
       {{"creation", "s:2024-01-01"}, {"expiration", "s:1y"}}},
      {{"--expiration=2d"}, -1, "", {{"expiration", "s:2d"}}},
      {{"--numtries", "unlimited"}, -1, "", {{"numtries", "s:unlimited"}}},
      {{"--json", "--grips", "--mpi", "--raw"},
       -1,
       "",
       {{"json", "i:1"}, {"grips", "i:1"}, {"mpis", "i:1"}, {"raw", "i:1"}}},
      {{"--notty", "--coredumps"}, -1, "", {{"notty", "i:1"}, {"coredumps", "i:1"}}},
      {{"--source", "d.sig", "--set-filename", "n.txt", "--current-time", "1700000000"},
       -1,
       "",
       {{"source", "s:d.sig"}, {"setfname", "s:n.txt"}, {"curtime", "s:1700000000"}}},
      {{"--allow-old-ciphers", "--allow-hidden", "--allow-weak-hash", "--allow-sha1-key-sigs"},
       -1,
       "",
       {{"allow-old-ciphers", "i:1"},
        {"allow-hidden", "i:1"},
        {"weak-hash", "i:1"},
        {"allow-sha1", "i:1"}}},
      {{"--debug", "all"}, -1, "Option --debug is deprecated, ignoring.\n", {}},
    };
    // Values are stored in one spelling whatever was typed: --aead=EaX and --aead=1 both give
    // "EAX". Where options exclude each other, as --zlib, --bzip2 and --zip do, the last one
    // stands.
    for (const auto &c : cases) {
        check_case(c);
    }
}

TEST(QelCmdline, UnknownOptionsAndMissingValues)
{
    // The parser's own complaint, then the version text and the usage, status 1.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nonesuch"}, "qel: unrecognized option '--nonesuch'\n"},
      {{"-x"}, "qel: invalid option -- 'x'\n"},
      {{"-e", "-r"}, "qel: option requires an argument -- 'r'\n"},
      {{"--output"}, "qel: option '--output' requires an argument\n"},
      {{"--armor=yes"}, "qel: option '--armor' doesn't allow an argument\n"},
    };
    // These rows do not go through check_case, because the usage on standard output has to be
    // looked at too. No defaults are loaded, as the parser refuses the arguments whatever the
    // store holds.
    for (const auto &[args, err] : cases) {
        qel_cfg cfg;
        Argv    argv(args);
        Parsed  p = parse(cfg, argv);
        EXPECT_FALSE(p.go) << args[0];
        EXPECT_EQ(p.status, 1) << args[0];
        EXPECT_EQ(p.err, err);
        // Only the usage's first line is looked for here. The text as a whole is compared where
        // the built program is run.
        EXPECT_NE(p.out.find("Usage: qel --command [options] [files]\n"), std::string::npos);
    }
}

TEST(QelCmdline, OptionalValuesOnlyWithEquals)
{
    // "--aead eax" is --aead (OCB) and a file named eax.
    qel_cfg cfg;
    // The same rule holds for --enarmor: "pubkey" stays a file name and the option takes its
    // default type. The reading still fails, because -e has already chosen another command.
    Argv    argv({"--aead", "eax", "-e", "--enarmor", "pubkey"});
    Parsed  p = parse(cfg, argv);
    ASSERT_FALSE(p.go);
    EXPECT_EQ(p.err, CONFLICT);

    qel_cfg cfg2;
    Argv    argv2({"--aead", "eax", "-e", "b"});
    p = parse(cfg2, argv2);
    ASSERT_TRUE(p.go);
    EXPECT_EQ(cfg2.get_str("aead"), "OCB");
    // The reader moves options ahead of files, giving qel, --aead, -e, eax, b. The files therefore
    // start at index 3, although eax was typed at index 2.
    ASSERT_EQ(p.files, 3);
    EXPECT_STREQ(argv2.argv()[3], "eax");
    EXPECT_STREQ(argv2.argv()[4], "b");
}

TEST(QelCmdline, FileArgumentsAfterOptions)
{
    // Options may come after files; the files keep their order.
    qel_cfg cfg;
    // After the reading the vector is qel, -e, --armor, a, b, c, so the first file is at index 3
    // of 6.
    Argv    argv({"a", "-e", "b", "--armor", "c"});
    Parsed  p = parse(cfg, argv);
    ASSERT_TRUE(p.go);
    ASSERT_EQ(p.files, 3);
    // The range ends at argc, which leaves out the closing null pointer; a string cannot be made
    // from that.
    std::vector<std::string> files(argv.argv() + p.files, argv.argv() + argv.argc());
    EXPECT_EQ(files, (std::vector<std::string>{"a", "b", "c"}));

    // "--" ends the options.
    qel_cfg cfg2;
    // Without the "--" this line would be a conflict between -e and -d, so a successful reading
    // already shows that "-d" was taken as a file. The index must also skip the "--" itself.
    Argv    argv2({"-e", "--", "-d"});
    p = parse(cfg2, argv2);
    ASSERT_TRUE(p.go);
    EXPECT_STREQ(argv2.argv()[p.files], "-d");
    EXPECT_EQ(cfg2.get_int("command"), CMD_PROTECT);
}

TEST(QelCmdline, PasswordIsWipedFromArguments)
{
    // Both spellings are needed because the password sits in different places: it is a whole
    // argument in the first case and the tail of one in the second. The long one also makes sure
    // that the store does not lean on the argument's own memory.
    for (const auto &args : std::vector<std::vector<std::string>>{
           {"-c", "--password", "a secret that is long enough for the heap"},
           {"-c", "--password=short"}}) {
        qel_cfg cfg;
        Argv    argv(args);
        Parsed  p = parse(cfg, argv);
        ASSERT_TRUE(p.go);
        const std::string given = args.back();
        // The 11 is the length of "--password=". An argument without an equals sign is all
        // password and is taken from 0.
        const std::string pass = given.substr(given.find('=') == std::string::npos ? 0 : 11);
        // The argument has been overwritten by now, so this holds only if the store took a copy
        // before the wiping.
        EXPECT_EQ(cfg.get_str("password"), pass);
        // The argument keeps its length; the password's bytes are zeros now.
        const std::string &raw = argv.raw(args.size());
        ASSERT_EQ(raw.size(), given.size());
        // The number of bytes in front of the password that must stay: 16 - 5 = 11 for
        // "--password=short", and 0 where the password is the whole argument.
        const std::size_t kept = given.size() - pass.size();
        EXPECT_EQ(raw.substr(0, kept), given.substr(0, kept));
        EXPECT_EQ(raw.substr(given.size() - pass.size()), std::string(pass.size(), '\0'));
    }

    // Given twice: the last one counts, neither stays on the command line.
    qel_cfg cfg;
    // The two values have different lengths, 5 and 6 bytes, so the zero runs below also show that
    // each wipe covers its own value exactly.
    Argv    argv({"--password", "first", "--password=second", "-c"});
    ASSERT_TRUE(parse(cfg, argv).go);
    EXPECT_EQ(cfg.get_str("password"), "second");
    EXPECT_EQ(argv.raw(2), std::string(5, '\0'));
    EXPECT_EQ(argv.raw(3), "--password=" + std::string(6, '\0'));
}

TEST(QelCmdline, SetcmdDirectly)
{
    // The store starts empty, without defaults, so has() below tells precisely what setcmd itself
    // has written.
    qel_cfg cfg;
    testing::internal::CaptureStderr();
    // any code that is not a command asks for help
    EXPECT_TRUE(setcmd(cfg, 'h', nullptr));
    EXPECT_EQ(cfg.get_int("command"), CMD_HELP);
    // Asking for help again is the same command, so neither this call nor the next is a conflict.
    EXPECT_TRUE(setcmd(cfg, 'S', "x"));
    EXPECT_TRUE(setcmd(cfg, 12345, nullptr));
    EXPECT_EQ(cfg.get_int("command"), CMD_HELP);
    // a conflict leaves the store as it was
    EXPECT_FALSE(setcmd(cfg, CMD_DEARMOR, nullptr));
    EXPECT_EQ(cfg.get_int("command"), CMD_HELP);
    EXPECT_FALSE(cfg.has("disable_keystore"));
    // The capture spans all the calls above, so this also shows that the accepted ones printed
    // nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), CONFLICT);

    qel_cfg cfg2;
    // A null argument is how an option without a value arrives, and it selects the message type.
    EXPECT_TRUE(setcmd(cfg2, CMD_ENARMOR, nullptr));
    EXPECT_EQ(cfg2.get_str("armor_type"), "message");
    EXPECT_EQ(cfg2.get_int("command"), CMD_ENARMOR);
    // the same command again, with another armor type
    EXPECT_TRUE(setcmd(cfg2, CMD_ENARMOR, "sign"));
    EXPECT_EQ(cfg2.get_str("armor_type"), "signature");
}

// Running the built program.
#ifdef QEL_PROGRAM

namespace {

// Runs the built program in a process of its own, which shows the exit status and the real
// streams. The test framework makes a new fixture object for each test, so each one starts with an
// empty home directory and leaves nothing for the next.
class QelCmdlineProgram : public testing::Test {
  protected:
    qel_test::TempDir home_{"qel-cmdline"};

    // The input is given to the program as its standard input. Tests that name files by relative
    // paths pass the directory to run in as cwd.
    qel_test::RunResult
    run(const std::vector<std::string> &args, const std::string &input = "",
        const std::string &cwd = "")
    {
        // Never the user's own home: the program makes its default key directory there.
        return qel_test::run_program(QEL_PROGRAM, {args, input, {"HOME=" + home_.path()}, cwd});
    }

    // The expected usage is kept in a data file and compared byte for byte, so a change to the
    // program's usage text needs the same change there.
    std::string
    usage()
    {
        const std::string path = std::string(QEL_TEST_DATA_DIR) + "/qel/usage.txt";
        return qel_test::to_string(qel_test::read_file(path));
    }
};

} // namespace

TEST_F(QelCmdlineProgram, VersionHelpAndUsage)
{
    // The version text is taken from the program itself and then used as the expected start of the
    // help, so a new version number needs no change in this test.
    auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    ASSERT_FALSE(version.text().empty());
    EXPECT_EQ(version.text().find("Usage:"), std::string::npos);
    EXPECT_EQ(run({"-V"}).text(), version.text());

    // help and the missing command give the version text, then the usage byte for byte
    const std::string help = version.text() + usage();
    const std::vector<std::vector<std::string>> helps = {{"--help"}, {"-h"}, {"-S", "x"}};
    for (const auto &args : helps) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.text(), help) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }

    // The same text as for --help, but status 2, since no work was asked for. An option that the
    // parser refuses gives status 1 with that text.
    auto none = run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.text(), help);

    auto unknown = run({"--nonesuch"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.text(), help);
    EXPECT_NE(unknown.err.find("--nonesuch"), std::string::npos);

    // The option stands last, so nothing is left to serve as its value.
    auto missing = run({"-e", "--recipient"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.text(), help);
}

TEST_F(QelCmdlineProgram, OptionFailuresEndWithStatus2)
{
    // Data is waiting on standard input in every case, so the empty output shows that the program
    // stopped before it processed any of it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-e", "-d"}, "Conflicting commands!\n"},
      {{"--enarmor=xyz"}, "Wrong enarmor argument: xyz\n"},
      {{"-c", "--aead=gcm"}, "Wrong AEAD algorithm: gcm\n"},
      {{"-c", "--passwords", "0"}, "Incorrect value for --passwords option: 0\n"},
      {{"-d", "--pass-fd", "stdin"}, "Invalid pass-fd value: stdin\n"},
      {{"-c", "--aead-chunk-bits", "17"}, "Wrong argument value 17 for aead-chunk-bits, must be 0..16.\n"},
    };
    for (const auto &[args, err] : cases) {
        auto r = run(args, "data");
        EXPECT_EQ(r.status, 2) << err;
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(r.out.empty()) << err;
    }
    // names that the algorithm tables refuse, with their own message
    for (const char *opt : {"--hash=nonesuch", "--cipher=nonesuch"}) {
        auto r = run({"-s", opt}, "data");
        EXPECT_EQ(r.status, 2) << opt;
        // Only the refused name is looked for, not the whole message, so its wording may change as
        // long as it tells the user which name was wrong.
        EXPECT_NE(r.err.find("nonesuch"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << opt;
    }
}

TEST_F(QelCmdlineProgram, StartUpFailures)
{
    const std::string missing = home_.file("no-such-dir");
    auto              r = run({"--homedir", missing, "-e", "-r", "alice"}, "data");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Home directory '" + missing + "' does not exist or is not writable!\n"
                     "fatal: cannot set keystore info\n");
    EXPECT_TRUE(r.out.empty());

    // Each later step of the start-up: status 2 and its message last, nothing written.
    const std::string keys = home_.file("keys");
    // This directory exists and has a key ring file, but the file holds plain text. Finding the
    // stores succeeds and loading them fails, which is a later step than a missing directory
    // reaches.
    const std::string broken = home_.file("broken");
    mkdir(keys.c_str(), 0700);
    mkdir(broken.c_str(), 0700);
    qel_test::write_file(broken + "/pubring.gpg", "no keys in here\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-c", "--results", home_.file("no/such/file")}, "fatal: cannot initialise\n"},
      {{"-d", "--pass-fd", "99"}, "fatal: cannot initialise\n"},
      {{"-s", "--hash=md5"},
       "Weak hash algorithm detected. Pass --allow-weak-hash option if you really want to use it.\n"},
      {{"-e", "-r", "x", "--cipher=cast5"},
       "Old cipher detected. Pass --allow-old-ciphers option if you really want to use it.\n"},
      {{"-c", "--keyfile", home_.file("none.asc")}, "fatal: failed to load key(s) from the file\n"},
      {{"-e", "-r", "x", "--homedir", broken}, "fatal: failed to load keys\n"},
    };
    for (const auto &[opts, msg] : cases) {
        // The common options come first and the row's own follow. In the last row --homedir is
        // thus given twice, and the second one has to win for its message to appear.
        std::vector<std::string> args{"--homedir", keys, "--password", "pw"};
        args.insert(args.end(), opts.begin(), opts.end());
        auto f = run(args, "data");
        EXPECT_EQ(f.status, 2) << msg;
        // The sizes are unsigned, so a shorter error text would make the subtraction below wrap
        // around. The test ends here instead.
        ASSERT_GE(f.err.size(), msg.size()) << f.err;
        // Only the end is compared, because a step may print details of its own before the final
        // message.
        EXPECT_EQ(f.err.substr(f.err.size() - msg.size()), msg) << f.err;
        EXPECT_TRUE(f.out.empty()) << msg;
    }

    // Past the start-up, a failing command gives 1.
    auto cmd = run({"--homedir", keys, "-e", "-r", "nobody"}, "data");
    EXPECT_EQ(cmd.status, 1) << cmd.err;
}

TEST_F(QelCmdlineProgram, KeyStoresOnlyWhenTheCommandNeedsThem)
{
    // A missing home directory fails only where the key stores are read.
    const std::string missing = home_.file("no-such-dir");
    // Encrypting with a password alone needs no keys, so the missing directory does not matter.
    // The output is sent to standard output, where the test can see that something was written.
    auto sym = run({"--homedir", missing, "-c", "--password", "pw", "--output=-"}, "secret data");
    EXPECT_EQ(sym.status, 0) << sym.err;
    EXPECT_FALSE(sym.out.empty());
    // Each of these adds a signer or a recipient to -c, which brings the key stores back. Both
    // orders of -c and -s are tried, as the option reader reaches the same decision by different
    // ways.
    const std::vector<std::vector<std::string>> signing = {
      {"-c", "-s"}, {"-s", "-c"}, {"-c", "-e", "-r", "x"}};
    for (const auto &cmd : signing) {
        std::vector<std::string> args{"--homedir", missing, "--password", "pw"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        auto r = run(args, "secret data");
        EXPECT_EQ(r.status, 2) << cmd[1];
        // The message is tied to this step of the start-up, so a failure with status 2 for some
        // other reason does not pass.
        EXPECT_NE(r.err.find("fatal: cannot set keystore info\n"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(QelCmdlineProgram, KeyfileKeysAloneWhateverTheOrder)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg is not installed";
    }
    qel_test::GnupgHome gpg;
    // The fingerprint picks the key to export and is later looked for in gpg's report, so a
    // signature by another key would not be accepted.
    const std::string   fp = gpg.gen_key("Keyfile Signer <kf@example.org>", "ed25519", "sign");
    const std::string   keyfile = home_.file("signer.asc");
    qel_test::write_file(keyfile, gpg.gpg_ok({"--armor", "--export-secret-keys", fp}));
    // The key stores are never read (their home is missing), so the key can only come from the
    // file; gpg decrypts with the same password and verifies the signature.
    const std::string missing = home_.file("no-such-dir");
    // The keyfile stands before, after and between the options that would otherwise ask for the
    // key stores.
    const std::vector<std::vector<std::string>> orders = {
      {"-f", keyfile, "-c", "-s"},
      {"-c", "-s", "--keyfile=" + keyfile},
      {"-s", "--keyfile", keyfile, "-c"},
    };
    const std::string data = "signed and encrypted\n";
    for (const auto &order : orders) {
        std::vector<std::string> args{"--homedir", missing, "--password", gpg.passphrase, "--output=-"};
        args.insert(args.end(), order.begin(), order.end());
        auto r = run(args, data);
        ASSERT_EQ(r.status, 0) << r.err;
        // gpg writes its status lines to descriptor 2, so they land in d.err, and standard output
        // holds nothing but the decrypted data.
        auto d = gpg.gpg({"--status-fd", "2", "--decrypt"}, r.out);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.text(), data);
        // VALIDSIG followed by the fingerprint is gpg's statement that the signature is good and
        // made by that key. Decrypting alone would also succeed without a signature.
        EXPECT_NE(d.err.find("[GNUPG:] VALIDSIG " + fp), std::string::npos) << d.err;
    }
}

TEST_F(QelCmdlineProgram, VerifyCatDemandsSignatures)
{
    // An unsigned message: -d gives its data, --verify-cat refuses it as -v does.
    auto msg = run({"-c", "--password", "pw", "--output=-"}, "not signed\n");
    ASSERT_EQ(msg.status, 0) << msg.err;
    const std::string text = qel_test::to_string(msg.out);
    auto dec = run({"-d", "--password", "pw", "--output=-"}, text);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.text(), "not signed\n");
    for (const char *cmd : {"--verify-cat", "-v"}) {
        auto r = run({cmd, "--password", "pw", "--output=-"}, text);
        EXPECT_EQ(r.status, 1) << cmd;
        // The data must be held back until the signature check is over: --verify-cat may write it,
        // but not for a message that has no signature.
        EXPECT_TRUE(r.out.empty()) << cmd;
        EXPECT_NE(r.err.find("No signatures found.\n"), std::string::npos) << r.err;
    }
}

TEST_F(QelCmdlineProgram, PasswordLeavesTheProcessCommandLine)
{
    // The program waits on a pipe for its input while a shell reads its /proc command line. The
    // password and the option's name come through the environment, so that only the program's
    // own command line can hold them.
    const char *script = R"(
mkfifo "$D/in" || exit 3
"$QEL" -c "$OPT" "$PW" --output=/dev/null <"$D/in" &
pid=$!
exec 3>"$D/in"
seen=none
i=0
while [ $i -lt 200 ]; do
    line=$(tr '\000' ' ' <"/proc/$pid/cmdline")
    case "$line" in
    *"$PW"*) seen=password ;;
    *"$OPT"*) seen=wiped; break ;;
    esac
    sleep 0.05
    i=$((i + 1))
done
exec 3>&-
wait $pid
echo "$seen $?"
)";
    // The shell holds the pipe's writing end as descriptor 3, so the program finds no end of input
    // and stays alive while it is watched. The loop looks up to 200 times, 0.05 seconds apart,
    // about ten seconds in all. Seeing the password only means waiting on; seeing the option's
    // name without it means wiped and ends the loop. Closing descriptor 3 then lets the program
    // finish.
    auto r = qel_test::run_program(
      "/bin/sh",
      {{"-c", script},
       "",
       {"HOME=" + home_.path(), "D=" + home_.path(), std::string("QEL=") + QEL_PROGRAM,
        "PW=pw-that-must-go", "OPT=--password"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The 0 is the program's own status, taken from wait. The shell's status above belongs to the
    // final echo and says nothing about the program.
    EXPECT_EQ(r.text(), "wiped 0\n") << r.err;
}

TEST_F(QelCmdlineProgram, EnarmorThenDearmorGivesTheBytesBack)
{
    // 7 and 256 share no factor, so the bytes run through all 256 values before they repeat, more
    // than eleven times in 3000 bytes. Zeros, line ends and high bytes all have to survive the way
    // through the armor.
    std::string data;
    for (int i = 0; i < 3000; i++) {
        data += (char) (i * 7 % 256);
    }
    auto armored = run({"--enarmor"}, data);
    ASSERT_EQ(armored.status, 0) << armored.err;
    const std::string text = armored.text();
    // Searching backwards from position 0 can match only at the start, so nothing may come before
    // the header. The MESSAGE type is the default of --enarmor without a value.
    EXPECT_EQ(text.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u) << text;
    EXPECT_NE(text.find("-----END PGP MESSAGE-----"), std::string::npos);

    auto back = run({"--dearmor"}, text);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.text(), data);

    // gpg reads the armor back too
    if (qel_test::have_gpg()) {
        // Reading the armor with a second program catches a mistake that --enarmor and --dearmor
        // share and that would cancel out between them.
        auto g = qel_test::run({"gpg", "--dearmor"}, qel_test::to_bytes(text));
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(g.text(), data);
    }
}

TEST_F(QelCmdlineProgram, FileArgumentsStopAtTheFirstFailure)
{
    // The program runs inside this directory, so the relative names are found here and the .asc
    // files are made here. The file b is left out on purpose.
    qel_test::TempDir work("qel-cmdline-files");
    qel_test::write_file(work.file("a"), "first file\n");
    qel_test::write_file(work.file("c"), "third file\n");
    auto r = run({"--enarmor", "a", "b", "c"}, "", work.path());
    EXPECT_EQ(r.status, 1) << r.err;

    // a was armored, b failed, c was never tried: one new file, made from a
    std::vector<std::string> made;
    for (const char *name : {"a.asc", "b.asc", "c.asc"}) {
        struct stat st;
        // stat returns 0 when the file exists, so made collects the outputs that are there, in the
        // order of the names.
        if (!stat(work.file(name).c_str(), &st)) {
            made.push_back(name);
        }
    }
    EXPECT_EQ(made, (std::vector<std::string>{"a.asc"}));
    // Sending the result to standard output lets the bytes be compared directly, without making
    // another file beside the original a.
    auto back = run({"--dearmor", "--output=-", "a.asc"}, "", work.path());
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.text(), "first file\n");

    // all inputs there: every one is done, status 0
    qel_test::write_file(work.file("b"), "second file\n");
    // The failed run left neither b.asc nor c.asc behind, so this run has no existing output to
    // overwrite.
    r = run({"--enarmor", "b", "c"}, "", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *name : {"b.asc", "c.asc"}) {
        struct stat st;
        EXPECT_EQ(stat(work.file(name).c_str(), &st), 0) << name;
    }
}

#endif
