// The message program's front: its options, the settings they write, the start-up of the run
// and the dispatch of the chosen command over each input.
#include "qel-cmdline.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "fficli-utils.h"
#include "qel-cmdline-opts.h"
#include "qel-ops.h"
#include "qelffi.h"
#include "str-utils.h"

namespace {

// Codes of the options that are not commands; the commands use their qel_command_t codes.
enum qel_option_t {
    OPT_DEBUG = 300,
    OPT_COREDUMPS,
    OPT_KEY_STORE_FORMAT,
    OPT_USERID,
    OPT_RECIPIENT,
    OPT_HOMEDIR,
    OPT_KEYFILE,
    OPT_ARMOR,
    OPT_DETACHED,
    OPT_HASH_ALG,
    OPT_PASSWDFD,
    OPT_PASSWD,
    OPT_PASSWORDS,
    OPT_OUTPUT,
    OPT_RESULTS,
    OPT_CREATION,
    OPT_EXPIRATION,
    OPT_CIPHER,
    OPT_NUMTRIES,
    OPT_ZALG_ZIP,
    OPT_ZALG_ZLIB,
    OPT_ZALG_BZIP,
    OPT_OVERWRITE,
    OPT_AEAD,
    OPT_AEAD_CHUNK,
    OPT_JSON,
    OPT_GRIPS,
    OPT_MPIS,
    OPT_RAW,
    OPT_NOTTY,
    OPT_SOURCE,
    OPT_NOWRAP,
    OPT_CURTIME,
    OPT_ALLOW_OLD_CIPHERS,
    OPT_SETFNAME,
    OPT_ALLOW_HIDDEN,
    OPT_S2K_ITER,
    OPT_S2K_MSEC,
    OPT_ALLOW_WEAK_HASH,
    OPT_ALLOW_SHA1,
};

const char *const short_options = "S:Vdecr:su:vz:f:h";

const struct option long_options[] = {
    // commands
    {"encrypt", no_argument, nullptr, CMD_ENCRYPT},
    {"decrypt", no_argument, nullptr, CMD_DECRYPT},
    {"sign", no_argument, nullptr, CMD_SIGN},
    {"clearsign", no_argument, nullptr, CMD_CLEARSIGN},
    {"verify", no_argument, nullptr, CMD_VERIFY},
    {"verify-cat", no_argument, nullptr, CMD_VERIFY_CAT},
    {"symmetric", no_argument, nullptr, CMD_SYM_ENCRYPT},
    {"dearmor", no_argument, nullptr, CMD_DEARMOR},
    {"enarmor", optional_argument, nullptr, CMD_ENARMOR},
    {"list-packets", no_argument, nullptr, CMD_LIST_PACKETS},
    {"help", no_argument, nullptr, CMD_HELP},
    {"version", no_argument, nullptr, CMD_VERSION},
    // settings
    {"debug", required_argument, nullptr, OPT_DEBUG},
    {"coredumps", no_argument, nullptr, OPT_COREDUMPS},
    {"keystore-format", required_argument, nullptr, OPT_KEY_STORE_FORMAT},
    {"userid", required_argument, nullptr, OPT_USERID},
    {"recipient", required_argument, nullptr, OPT_RECIPIENT},
    {"home", required_argument, nullptr, OPT_HOMEDIR},
    {"homedir", required_argument, nullptr, OPT_HOMEDIR},
    {"keyfile", required_argument, nullptr, OPT_KEYFILE},
    {"ascii", no_argument, nullptr, OPT_ARMOR},
    {"armor", no_argument, nullptr, OPT_ARMOR},
    {"armour", no_argument, nullptr, OPT_ARMOR},
    {"detach", no_argument, nullptr, OPT_DETACHED},
    {"detached", no_argument, nullptr, OPT_DETACHED},
    {"hash", required_argument, nullptr, OPT_HASH_ALG},
    {"pass-fd", required_argument, nullptr, OPT_PASSWDFD},
    {"password", required_argument, nullptr, OPT_PASSWD},
    {"passwords", required_argument, nullptr, OPT_PASSWORDS},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"results", required_argument, nullptr, OPT_RESULTS},
    {"creation", required_argument, nullptr, OPT_CREATION},
    {"expiration", required_argument, nullptr, OPT_EXPIRATION},
    {"expiry", required_argument, nullptr, OPT_EXPIRATION},
    {"cipher", required_argument, nullptr, OPT_CIPHER},
    {"numtries", required_argument, nullptr, OPT_NUMTRIES},
    {"zip", no_argument, nullptr, OPT_ZALG_ZIP},
    {"zlib", no_argument, nullptr, OPT_ZALG_ZLIB},
    {"bzip", no_argument, nullptr, OPT_ZALG_BZIP},
    {"bzip2", no_argument, nullptr, OPT_ZALG_BZIP},
    {"overwrite", no_argument, nullptr, OPT_OVERWRITE},
    {"aead", optional_argument, nullptr, OPT_AEAD},
    {"aead-chunk-bits", required_argument, nullptr, OPT_AEAD_CHUNK},
    {"json", no_argument, nullptr, OPT_JSON},
    {"grips", no_argument, nullptr, OPT_GRIPS},
    {"mpi", no_argument, nullptr, OPT_MPIS},
    {"raw", no_argument, nullptr, OPT_RAW},
    {"notty", no_argument, nullptr, OPT_NOTTY},
    {"source", required_argument, nullptr, OPT_SOURCE},
    {"no-wrap", no_argument, nullptr, OPT_NOWRAP},
    {"current-time", required_argument, nullptr, OPT_CURTIME},
    {"allow-old-ciphers", no_argument, nullptr, OPT_ALLOW_OLD_CIPHERS},
    {"set-filename", required_argument, nullptr, OPT_SETFNAME},
    {"allow-hidden", no_argument, nullptr, OPT_ALLOW_HIDDEN},
    {"s2k-iterations", required_argument, nullptr, OPT_S2K_ITER},
    {"s2k-msec", required_argument, nullptr, OPT_S2K_MSEC},
    {"allow-weak-hash", no_argument, nullptr, OPT_ALLOW_WEAK_HASH},
    {"allow-sha1-key-sigs", no_argument, nullptr, OPT_ALLOW_SHA1},
    {nullptr, 0, nullptr, 0},
};

// The usage lines: commands, each followed by the options that refine it (indented further),
// then the options of their own.
const cli_usage_entry usage_commands[] = {
    {2, "-h, --help", "This help message."},
    {2, "-V, --version", "Print QEL version information."},
    {2, "-e, --encrypt", "Encrypt data using the public key(s)."},
    {4, "-r, --recipient", "Specify recipient's key via uid/keyid/fingerprint."},
    {4, "--cipher name", "Specify symmetric cipher, used for encryption."},
    {4, "--aead[=EAX, OCB]", "Use AEAD for encryption."},
    {4, "-z 0..9", "Set the compression level."},
    {4, "--[zip,zlib,bzip]", "Use the corresponding compression algorithm."},
    {4, "--armor", "Apply ASCII armor to the encryption/signing output."},
    {4, "--no-wrap", "Do not wrap the output in a literal data packet."},
    {2, "-c, --symmetric", "Encrypt data using the password(s)."},
    {4, "--passwords num", "Encrypt to the specified number of passwords."},
    {2, "-s, --sign", "Sign data. May be combined with encryption."},
    {4, "--detach", "Produce detached signature."},
    {4, "-u, --userid", "Specify signing key(s) via uid/keyid/fingerprint."},
    {4, "--hash", "Specify hash algorithm, used during signing."},
    {4, "--allow-weak-hash", "Allow usage of a weak hash algorithm."},
    {4, "--allow-sha1-key-sigs", "Allow usage of a SHA-1 key signatures."},
    {2, "--clearsign", "Cleartext-sign data."},
    {2, "-d, --decrypt", "Decrypt and output data, verifying signatures."},
    {2, "-v, --verify", "Verify signatures, without outputting data."},
    {2, "--verify-cat", "Verify signatures, and output the data (like --decrypt,"},
    {2, "", "but for signed-only or detached-signature messages)."},
    {4, "--source", "Specify source for the detached signature."},
    {2, "--dearmor", "Strip ASCII armor from the data, outputting binary."},
    {2, "--enarmor", "Add ASCII armor to the data."},
    {2, "--list-packets", "List OpenPGP packets from the input."},
    {4, "--json", "Use JSON output instead of human-readable."},
    {4, "--grips", "Dump key fingerprints and grips."},
    {4, "--mpi", "Dump MPI values from packets."},
    {4, "--raw", "Dump raw packet contents as well."},
};

const cli_usage_entry usage_other[] = {
    {2, "--homedir path", "Override home directory (default is ~/.qel/)."},
    {2, "-f, --keyfile", "Load key(s) only from the file specified."},
    {2, "--output [file, -]", "Write data to the specified file or stdout."},
    {2, "--overwrite", "Overwrite output file without a prompt."},
    {2, "--password", "Password used during operation."},
    {2, "--pass-fd num", "Read password(s) from the file descriptor."},
    {2, "--s2k-iterations", "Set the number of iterations for the S2K process."},
    {2, "--s2k-msec", "Calculate S2K iterations value based on a provided time in milliseconds."},
    {2, "--notty", "Do not output anything to the TTY."},
    {2, "--current-time", "Override system's time."},
    {2, "--set-filename", "Override file name, stored inside of OpenPGP message."},
};

// Where the help texts start: past the longest indented option column, with room to spare.
const size_t usage_help_column = 28;

void
print_usage()
{
    std::string text = "Sign, verify, encrypt, decrypt, inspect OpenPGP data.\n"
                       "Usage: qel --command [options] [files]\n"
                       "\nCommands:\n";
    cli_usage_lines(text, usage_commands, usage_help_column);
    text += "\nOther options:\n";
    cli_usage_lines(text, usage_other, usage_help_column);
    text += "\nSee man page for a detailed listing and explanation.\n";
    std::fputs(text.c_str(), stdout);
}

// Wipes the password text held in the settings; `remove` also takes the key away. Kept, the key
// holds zeros of the same length, so that a pointer that the library object got stays valid.
void
wipe_password(qel_cfg &cfg, bool remove = true)
{
    if (!cfg.get_cstr("password")) {
        return;
    }
    // The store only hands out a constant view; the text itself is ours to overwrite before the
    // store frees it.
    std::string &pass = const_cast<std::string &>(cfg.get_str("password"));
    qel_buffer_clear(pass.data(), pass.size());
    if (remove) {
        cfg.unset("password");
    }
}

// Wipes the password of a settings store when it goes out of scope, however the run ends.
class password_wiper {
  public:
    password_wiper(qel_cfg &cfg, bool remove) : cfg_(cfg), remove_(remove) {}
    ~password_wiper() { wipe_password(cfg_, remove_); }
    password_wiper(const password_wiper &) = delete;
    password_wiper &operator=(const password_wiper &) = delete;

  private:
    qel_cfg &cfg_;
    bool     remove_;
};

// The key stores come back for a command that needs them, unless --keyfile asked for that
// file's keys alone.
void
enable_keystore(qel_cfg &cfg)
{
    if (!cfg.has("keyfile")) {
        cfg.set_bool("disable_keystore", false);
    }
}

bool
set_enarmor_type(qel_cfg &cfg, const char *arg)
{
    std::string type = arg ? arg : "";
    std::string armor_type;
    if (type.empty() || type == "msg") {
        armor_type = "message";
    } else if (type == "pubkey") {
        armor_type = "public key";
    } else if (type == "seckey") {
        armor_type = "secret key";
    } else if (type == "sign") {
        armor_type = "signature";
    } else {
        std::fprintf(stderr, "Wrong enarmor argument: %s\n", type.c_str());
        return false;
    }
    cfg.set_str("armor_type", armor_type);
    return true;
}

// The command code that an option selects, the option's own settings left aside.
int
chosen_command(int cmd)
{
    switch (cmd) {
    case CMD_ENCRYPT:
    case CMD_SIGN:
    case CMD_CLEARSIGN:
    case CMD_SYM_ENCRYPT:
        return CMD_PROTECT;
    case CMD_DECRYPT:
    case CMD_VERIFY:
    case CMD_VERIFY_CAT:
        return CMD_PROCESS;
    case CMD_DEARMOR:
    case CMD_ENARMOR:
    case CMD_LIST_PACKETS:
    case CMD_VERSION:
        return cmd;
    default:
        return CMD_HELP;
    }
}

// A decimal number for an option value; false for anything else.
bool
option_number(const char *arg, int &val)
{
    return arg && qel::str_to_int(arg, val);
}

enum option_result_t { OPTION_OK, OPTION_END };

// One option that is not a command. OPTION_END after the message of a value that ends the
// program (status 2).
option_result_t
set_option(qel_cfg &cfg, int code, char *arg)
{
    int num = 0;
    switch (code) {
    case OPT_DEBUG:
        std::fprintf(stderr, "Option --debug is deprecated, ignoring.\n");
        break;
    case OPT_COREDUMPS:
        cfg.set_bool("coredumps", true);
        break;
    case OPT_KEY_STORE_FORMAT:
        cfg.set_str("keystorefmt", arg);
        break;
    case OPT_USERID:
        cfg.add_str("signers", arg);
        break;
    case OPT_RECIPIENT:
        // An empty recipient would otherwise match every key.
        if (!*arg) {
            std::fprintf(stderr, "Recipient should not be empty\n");
            break;
        }
        cfg.add_str("recipients", arg);
        break;
    case OPT_HOMEDIR:
        cfg.set_str("homedir", arg);
        break;
    case OPT_KEYFILE:
        cfg.set_str("keyfile", arg);
        cfg.set_bool("disable_keystore", true);
        break;
    case OPT_ARMOR:
        cfg.set_bool("armor", true);
        break;
    case OPT_DETACHED:
        cfg.set_bool("detached", true);
        break;
    case OPT_HASH_ALG:
        if (!cli_qel_set_hash(cfg, arg)) {
            return OPTION_END;
        }
        break;
    case OPT_PASSWDFD:
        // A value that is not a descriptor number must not fall back to reading standard input.
        if (!option_number(arg, num)) {
            std::fprintf(stderr, "Invalid pass-fd value: %s\n", arg);
            return OPTION_END;
        }
        cfg.set_str("pass-fd", arg);
        break;
    case OPT_PASSWD: {
        // A password given before this one goes too.
        wipe_password(cfg);
        // Straight into the store: no copy of the text is left behind.
        cfg.set_str("password", static_cast<const char *>(arg));
        // Also gone from the process's command line.
        cli_wipe_text(arg);
        break;
    }
    case OPT_PASSWORDS:
        if (!option_number(arg, num) || num <= 0) {
            std::fprintf(stderr, "Incorrect value for --passwords option: %s\n", arg);
            return OPTION_END;
        }
        cfg.set_int("passwordc", num);
        cfg.set_bool("encrypt_sk", true);
        break;
    case OPT_OUTPUT:
        cfg.set_str("outfile", arg);
        break;
    case OPT_RESULTS:
        cfg.set_str("ress", arg);
        break;
    case OPT_CREATION:
        cfg.set_str("creation", arg);
        break;
    case OPT_EXPIRATION:
        cfg.set_str("expiration", arg);
        break;
    case OPT_CIPHER:
        if (!cli_qel_set_cipher(cfg, arg)) {
            return OPTION_END;
        }
        break;
    case OPT_NUMTRIES:
        cfg.set_str("numtries", arg);
        break;
    case OPT_ZALG_ZIP:
        cfg.set_str("zalg", "ZIP");
        break;
    case OPT_ZALG_ZLIB:
        cfg.set_str("zalg", "ZLib");
        break;
    case OPT_ZALG_BZIP:
        cfg.set_str("zalg", "BZip2");
        break;
    case OPT_OVERWRITE:
        cfg.set_bool("overwrite", true);
        break;
    case OPT_AEAD: {
        if (!arg || !std::strcmp(arg, "2") || qel::str_case_eq(arg, "ocb")) {
            cfg.set_str("aead", "OCB");
        } else if (!std::strcmp(arg, "1") || qel::str_case_eq(arg, "eax")) {
            cfg.set_str("aead", "EAX");
        } else {
            std::fprintf(stderr, "Wrong AEAD algorithm: %s\n", arg);
            return OPTION_END;
        }
        break;
    }
    case OPT_AEAD_CHUNK:
        if (!option_number(arg, num) || num > 16) {
            std::fprintf(
              stderr, "Wrong argument value %s for aead-chunk-bits, must be 0..16.\n", arg);
            return OPTION_END;
        }
        cfg.set_int("aead_chunk", num);
        break;
    case OPT_JSON:
        cfg.set_bool("json", true);
        break;
    case OPT_GRIPS:
        cfg.set_bool("grips", true);
        break;
    case OPT_MPIS:
        cfg.set_bool("mpis", true);
        break;
    case OPT_RAW:
        cfg.set_bool("raw", true);
        break;
    case OPT_NOTTY:
        cfg.set_bool("notty", true);
        break;
    case OPT_SOURCE:
        cfg.set_str("source", arg);
        break;
    case OPT_NOWRAP:
        cfg.set_bool("no-wrap", true);
        cfg.set_int("zlevel", 0);
        break;
    case OPT_CURTIME:
        cfg.set_str("curtime", arg);
        break;
    case OPT_ALLOW_OLD_CIPHERS:
        cfg.set_bool("allow-old-ciphers", true);
        break;
    case OPT_SETFNAME:
        cfg.set_str("setfname", arg);
        break;
    case OPT_ALLOW_HIDDEN:
        cfg.set_bool("allow-hidden", true);
        break;
    case OPT_S2K_ITER:
        if (!option_number(arg, num) || !num) {
            std::fprintf(stderr, "Wrong iterations value: %s\n", arg);
            return OPTION_END;
        }
        cfg.set_int("s2k-iter", num);
        break;
    case OPT_S2K_MSEC:
        if (!option_number(arg, num) || !num) {
            std::fprintf(stderr, "Invalid s2k msec value: %s\n", arg);
            return OPTION_END;
        }
        cfg.set_int("s2k-msec", num);
        break;
    case OPT_ALLOW_WEAK_HASH:
        cfg.set_bool("weak-hash", true);
        break;
    case OPT_ALLOW_SHA1:
        cfg.set_bool("allow-sha1", true);
        break;
    default:
        // Every code of the option table is handled above.
        break;
    }
    return OPTION_OK;
}

// Steps of the run up to the first command; false with `status` set when the program ends
// before any command.
bool
start_run(cli_qel_t &qel, qel_cfg &cfg, int &status)
{
    status = 2;
    if (!cli_cfg_set_keystore_info(cfg)) {
        std::fprintf(stderr, "fatal: cannot set keystore info\n");
        return false;
    }
    bool inited = qel.init(cfg);
    // The run's own copy has the password from here on.
    wipe_password(cfg);
    if (!inited) {
        std::fprintf(stderr, "fatal: cannot initialise\n");
        return false;
    }
    if (!cli_qel_check_weak_hash(&qel)) {
        std::fprintf(stderr, "Weak hash algorithm detected. Pass --allow-weak-hash option if "
                             "you really want to use it.\n");
        return false;
    }
    if (!cli_qel_check_old_ciphers(&qel)) {
        std::fprintf(stderr, "Old cipher detected. Pass --allow-old-ciphers option if you "
                             "really want to use it.\n");
        return false;
    }
    if (qel.cfg.get_bool("disable_keystore")) {
        if (!qel.cfg.get_str("keyfile").empty() && !cli_qel_add_key(&qel)) {
            std::fprintf(stderr, "fatal: failed to load key(s) from the file\n");
            return false;
        }
    } else if (!qel.load_keyrings(qel.cfg.get_bool("needsseckey"))) {
        std::fprintf(stderr, "fatal: failed to load keys\n");
        return false;
    }
    if (!cli_qel_setup(&qel)) {
        return false;
    }
    return true;
}

int
run_qel(int argc, char **argv, bool &running)
{
    if (argc < 2) {
        cli_qel_print_praise();
        print_usage();
        return 2;
    }

    qel_cfg        cfg;
    password_wiper cfg_wiper(cfg, true);
    cfg.load_defaults();
    int files = argc;
    int status = 0;
    if (!qel_read_options(cfg, argc, argv, files, status)) {
        return status;
    }

    switch (cfg.get_int("command", 0)) {
    case CMD_VERSION:
        cli_qel_print_praise();
        return 0;
    case CMD_HELP:
        cli_qel_print_praise();
        print_usage();
        return 0;
    default:
        break;
    }

    cli_qel_t      qel;
    // The run's copy, which its password callback reads, is wiped before the run ends it.
    password_wiper qel_wiper(qel.cfg, false);
    if (!start_run(qel, cfg, status)) {
        return status;
    }

    running = true;
    if (files >= argc) {
        qel.cfg.set_str("infile", "");
        return cli_qel_t::ret_code(qel_cmd(&qel));
    }
    bool success = true;
    for (int i = files; i < argc && success; i++) {
        qel.cfg.set_str("infile", argv[i]);
        success = qel_cmd(&qel);
    }
    return cli_qel_t::ret_code(success);
}

} // namespace

bool
qel_read_options(qel_cfg &cfg, int argc, char **argv, int &files, int &status)
{
    // 0 starts the parser afresh, so that it may read more than one command line.
    optind = 0;
    int optindex = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, short_options, long_options, &optindex)) != -1) {
        bool ok = true;
        switch (ch) {
        case '?':
            cli_qel_print_praise();
            print_usage();
            status = 1;
            return false;
        case 'e':
            ok = setcmd(cfg, CMD_ENCRYPT, optarg);
            break;
        case 'd':
            ok = setcmd(cfg, CMD_DECRYPT, optarg);
            break;
        case 's':
            ok = setcmd(cfg, CMD_SIGN, optarg);
            break;
        case 'c':
            ok = setcmd(cfg, CMD_SYM_ENCRYPT, optarg);
            break;
        case 'v':
            ok = setcmd(cfg, CMD_VERIFY, optarg);
            break;
        case 'V':
            ok = setcmd(cfg, CMD_VERSION, optarg);
            break;
        case 'r':
            ok = set_option(cfg, OPT_RECIPIENT, optarg) == OPTION_OK;
            break;
        case 'u':
            ok = set_option(cfg, OPT_USERID, optarg) == OPTION_OK;
            break;
        case 'f':
            ok = set_option(cfg, OPT_KEYFILE, optarg) == OPTION_OK;
            break;
        case 'z':
            if (std::strlen(optarg) != 1 || optarg[0] < '0' || optarg[0] > '9') {
                std::fprintf(stderr, "Bad compression level: %s. Should be 0..9\n", optarg);
            } else {
                cfg.set_int("zlevel", optarg[0] - '0');
            }
            break;
        default:
            if (ch >= CMD_ENCRYPT && ch <= CMD_VERSION) {
                ok = setcmd(cfg, ch, optarg);
            } else if (ch >= OPT_DEBUG) {
                ok = set_option(cfg, ch, optarg) == OPTION_OK;
            } else {
                // -h, -S and any other short option: help.
                ok = setcmd(cfg, CMD_HELP, optarg);
            }
            break;
        }
        if (!ok) {
            status = 2;
            return false;
        }
    }
    files = optind;
    status = 0;
    return true;
}

bool
setcmd(qel_cfg &cfg, int cmd, const char *arg)
{
    int newcmd = chosen_command(cmd);
    if (cfg.has("command") && cfg.get_int("command", 0) != newcmd) {
        std::fprintf(stderr, "Conflicting commands!\n");
        return false;
    }
    switch (cmd) {
    case CMD_ENCRYPT:
        cfg.set_bool("encrypt_pk", true);
        if (cfg.get_bool("encrypt_sk")) {
            enable_keystore(cfg);
        }
        break;
    case CMD_DECRYPT:
        cfg.set_bool("needsseckey", true);
        break;
    case CMD_CLEARSIGN:
        cfg.set_bool("cleartext", true);
        [[fallthrough]];
    case CMD_SIGN:
        cfg.set_bool("needsseckey", true);
        cfg.set_bool("sign_needed", true);
        if (cfg.get_bool("encrypt_sk")) {
            enable_keystore(cfg);
        }
        break;
    case CMD_VERIFY:
        cfg.set_bool("no_output", true);
        break;
    case CMD_VERIFY_CAT:
        // Valid signatures are demanded as for --verify, while the data is written out.
        cfg.set_bool("verify_cat", true);
        break;
    case CMD_SYM_ENCRYPT:
        cfg.set_bool("encrypt_sk", true);
        if (!cfg.get_bool("encrypt_pk") && !cfg.get_bool("sign_needed")) {
            cfg.set_bool("disable_keystore", true);
        }
        break;
    case CMD_DEARMOR:
    case CMD_LIST_PACKETS:
        cfg.set_bool("disable_keystore", true);
        break;
    case CMD_ENARMOR:
        if (!set_enarmor_type(cfg, arg)) {
            return false;
        }
        cfg.set_bool("disable_keystore", true);
        break;
    default:
        break;
    }
    cfg.set_int("command", newcmd);
    return true;
}

bool
qel_cmd(cli_qel_t *qel)
{
    switch (qel->cfg.get_int("command", 0)) {
    case CMD_DEARMOR:
        return cli_qel_dearmor_file(qel);
    case CMD_ENARMOR:
        return cli_qel_armor_file(qel);
    case CMD_LIST_PACKETS:
        return cli_qel_dump_file(qel);
    case CMD_PROTECT:
        return cli_qel_protect_file(qel);
    case CMD_PROCESS:
        return cli_qel_process_file(qel);
    case CMD_VERSION:
        cli_qel_print_praise();
        return true;
    default:
        cli_qel_print_praise();
        print_usage();
        return true;
    }
}

int
qel_main(int argc, char **argv)
{
    // Whether a command has begun: a failure after that is the command's (status 1), before it
    // one of the start-up (status 2).
    bool running = false;
    try {
        return run_qel(argc, argv, running);
    } catch (const qelffi::ffi_exception &e) {
        const char *text = qel_result_to_string(e.code);
        std::fprintf(stderr,
                     "fatal: library call failed: %s (%s)\n",
                     e.call ? e.call : "",
                     text ? text : "unknown error");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fatal: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "fatal: unexpected failure\n");
    }
    return running ? 1 : 2;
}
