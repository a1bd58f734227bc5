/*
 * Runs the key management program from its argument list to its exit code. Options are first
 * gathered in a separate overlay of settings along with a single command; only then are the
 * defaults, the overlay and the keys brought together in the cli_qel_t object that the commands
 * work on. The command then runs once for each remaining argument, or once without one, and stops
 * at the first failure. Help and version are answered before any of that setup. Exceptions from
 * any step are turned into a message and exit code 1 at the outermost level.
 */
#include "qelkeys-cmdline.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fficli-utils.h"
#include "qelkeys-cmds.h"

namespace {

// The value attached to --export-key or --export-autocrypt-key: the key to export.
const char *EXPORT_SEARCH_KEY = "export-search";

// Each code is what getopt_long returns for the name, so aliases such as "gen" and "generate-key"
// simply share one. An optional_argument value must be attached: "--export-key=alice" delivers
// alice as the option's value, while "--export-key alice" leaves it among the plain arguments. The
// entry of nulls ends the table and has to stay last.
const struct option long_options[] = {
    {"list-keys", no_argument, nullptr, CMD_LIST_KEYS},
    {"export", no_argument, nullptr, CMD_EXPORT_KEY},
    {"export-key", optional_argument, nullptr, CMD_EXPORT_KEY},
    {"export-autocrypt-key", optional_argument, nullptr, CMD_EXPORT_AUTOCRYPT},
    {"import", no_argument, nullptr, CMD_IMPORT},
    {"import-key", no_argument, nullptr, CMD_IMPORT_KEYS},
    {"import-keys", no_argument, nullptr, CMD_IMPORT_KEYS},
    {"import-sigs", no_argument, nullptr, CMD_IMPORT_SIGS},
    {"gen", optional_argument, nullptr, CMD_GENERATE_KEY},
    {"gen-key", optional_argument, nullptr, CMD_GENERATE_KEY},
    {"generate", optional_argument, nullptr, CMD_GENERATE_KEY},
    {"generate-key", optional_argument, nullptr, CMD_GENERATE_KEY},
    {"export-rev", no_argument, nullptr, CMD_EXPORT_REV},
    {"export-revocation", no_argument, nullptr, CMD_EXPORT_REV},
    {"revoke-key", no_argument, nullptr, CMD_REVOKE_KEY},
    {"remove-key", no_argument, nullptr, CMD_REMOVE_KEY},
    {"edit-key", no_argument, nullptr, CMD_EDIT_KEY},
    {"help", no_argument, nullptr, CMD_HELP},
    {"version", no_argument, nullptr, CMD_VERSION},
    {"debug", required_argument, nullptr, OPT_DEBUG},
    {"coredumps", no_argument, nullptr, OPT_COREDUMPS},
    {"keystore-format", required_argument, nullptr, OPT_KEY_STORE_FORMAT},
    {"userid", required_argument, nullptr, OPT_USERID},
    {"with-sigs", no_argument, nullptr, OPT_WITH_SIGS},
    {"hash", required_argument, nullptr, OPT_HASH_ALG},
    {"home", required_argument, nullptr, OPT_HOMEDIR},
    {"homedir", required_argument, nullptr, OPT_HOMEDIR},
    {"numbits", required_argument, nullptr, OPT_NUMBITS},
    {"s2k-iterations", required_argument, nullptr, OPT_S2K_ITER},
    {"s2k-msec", required_argument, nullptr, OPT_S2K_MSEC},
    {"expiration", required_argument, nullptr, OPT_EXPIRATION},
    {"pass-fd", required_argument, nullptr, OPT_PASSFD},
    {"password", required_argument, nullptr, OPT_PASSWORD},
    {"results", required_argument, nullptr, OPT_RESULTS},
    {"cipher", required_argument, nullptr, OPT_CIPHER},
    {"expert", no_argument, nullptr, OPT_EXPERT},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"overwrite", no_argument, nullptr, OPT_OVERWRITE},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"secret", no_argument, nullptr, OPT_SECRET},
    {"rev-type", required_argument, nullptr, OPT_REV_TYPE},
    {"rev-reason", required_argument, nullptr, OPT_REV_REASON},
    {"permissive", no_argument, nullptr, OPT_PERMISSIVE},
    {"notty", no_argument, nullptr, OPT_NOTTY},
    {"fix-cv25519-bits", no_argument, nullptr, OPT_FIX_25519_BITS},
    {"check-cv25519-bits", no_argument, nullptr, OPT_CHK_25519_BITS},
    {"add-subkey", no_argument, nullptr, OPT_ADD_SUBKEY},
    {"set-expire", required_argument, nullptr, OPT_SET_EXPIRE},
    {"current-time", required_argument, nullptr, OPT_CURTIME},
    {"allow-old-ciphers", no_argument, nullptr, OPT_ALLOW_OLD_CIPHERS},
    {"allow-weak-hash", no_argument, nullptr, OPT_ALLOW_WEAK_HASH},
    {"allow-sha1-key-sigs", no_argument, nullptr, OPT_ALLOW_SHA1},
    {"keyfile", required_argument, nullptr, OPT_KEYFILE},
    {nullptr, 0, nullptr, 0},
};

// Help text only; parsing goes by long_options, so a new option needs an entry in both places to
// be accepted and shown. Entries with 2 are commands, and those with 4 are options of the command
// above them. Aliases such as "--gen" are accepted without being listed.
const cli_usage_entry usage_commands[] = {
    {2, "-h, --help", "This help message."},
    {2, "-V, --version", "Print QEL version information."},
    {2, "-g, --generate-key", "Generate a new keypair (default is RSA)."},
    {4, "--userid", "Specify key's userid."},
    {4, "--expert", "Select key type, size, and additional parameters."},
    {4, "--numbits", "Override default key size (3072)."},
    {4, "--expiration", "Set key and subkey expiration time."},
    {4, "--cipher", "Set cipher used to encrypt a secret key."},
    {4, "--hash", "Set hash which is used for key derivation."},
    {4, "--allow-weak-hash", "Allow usage of a weak hash algorithm."},
    {4, "--allow-sha1-key-sigs", "Allow usage of a SHA-1 key signatures."},
    {2, "-l, --list-keys", "List keys in the keyrings."},
    {4, "--secret", "List secret keys instead of public ones."},
    {4, "--with-sigs", "List signatures as well."},
    {2, "--import", "Import keys or signatures."},
    {2, "--import-keys", "Import keys."},
    {2, "--import-sigs", "Import signatures."},
    {4, "--permissive", "Skip erroring keys/sigs instead of failing."},
    {2, "--export-key", "Export a key."},
    {4, "--secret", "Export a secret key instead of a public."},
    {2, "--export-autocrypt-key", "Export a key in Autocrypt format."},
    {4, "--userid", "Override which UID to embed in the Autocrypt export."},
    {2, "--export-rev", "Export a key's revocation."},
    {4, "--rev-type", "Set revocation type."},
    {4, "--rev-reason", "Human-readable reason for revocation."},
    {2, "--revoke-key", "Revoke a key specified."},
    {2, "--remove-key", "Remove a key specified."},
    {2, "--edit-key", "Edit key properties."},
    {4, "--add-subkey", "Add new subkey."},
    {4, "--check-cv25519-bits", "Check whether Cv25519 subkey bits are correct."},
    {4, "--fix-cv25519-bits", "Fix Cv25519 subkey bits."},
    {4, "--set-expire", "Set key expiration time."},
};

const cli_usage_entry usage_other[] = {
    {2, "--homedir", "Override home directory (default is ~/.qel/)."},
    {2, "--password", "Password, which should be used during operation."},
    {2, "--pass-fd", "Read password(s) from the file descriptor."},
    {2, "--force", "Force operation (like secret key removal)."},
    {2, "--keyfile", "Load key(s) only from the file specified."},
    {2, "--output [file, -]", "Write data to the specified file or stdout."},
    {2, "--overwrite", "Overwrite output file without a prompt."},
    {2, "--notty", "Do not write anything to the TTY."},
    {2, "--current-time", "Override system's time."},
    {2, "--allow-old-ciphers", "Allow to use 64-bit ciphers (CAST5, 3DES, IDEA, BLOWFISH)."},
};

// Descriptions start in column 27.
constexpr std::size_t USAGE_TEXT_COLUMN = 26;

// The text is put together on the first call and then kept until the program ends, so the c_str()
// handed to print_usage stays valid.
const std::string &
usage_text()
{
    static const std::string text = [] {
        std::string s = "Manipulate OpenPGP keys and keyrings.\n"
                        "Usage: qelkeys --command [options] [files]\n"
                        "Commands:\n";
        cli_usage_lines(s, usage_commands, USAGE_TEXT_COLUMN);
        s += "\nOther options:\n";
        cli_usage_lines(s, usage_other, USAGE_TEXT_COLUMN);
        s += "\nSee man page for a detailed listing and explanation.\n";
        return s;
    }();
    return text;
}

// An option's value where a later step reads its settings key as text.
const char *
value_of(const char *arg)
{
    // Null has to be replaced because set_str throws on it and a std::string cannot be built from
    // it.
    return arg ? arg : "";
}

// Null means that no --userid was given. The count is checked first because get_str with an index
// throws on a missing list. The pointer reaches into qel->cfg and lasts only while that list is
// unchanged.
const char *
first_userid(const cli_qel_t *qel)
{
    return qel->cfg.get_count("userid") ? qel->cfg.get_str("userid", 0).c_str() : nullptr;
}

} // namespace

void
print_usage(const char *usagestr)
{
    cli_qel_print_praise();
    // The text is passed as an argument, not as the format, so percent signs in it would print as
    // they are.
    std::printf("%s\n", usagestr);
    std::fflush(stdout);
}

// Stores one option in cfg and returns false when its value is refused, which ends the run. *cmd
// is written only for commands and unknown codes; plain options leave it alone, and the caller's
// conflict check relies on that. Repeating an option that goes through a set_ method replaces the
// earlier value.
bool
setoption(qel_cfg &cfg, optdefs_t *cmd, int key, const char *arg)
{
    switch (key) {
    case CMD_LIST_KEYS:
    case CMD_EXPORT_KEY:
    case CMD_EXPORT_AUTOCRYPT:
    case CMD_IMPORT:
    case CMD_IMPORT_KEYS:
    case CMD_IMPORT_SIGS:
    case CMD_EXPORT_REV:
    case CMD_REVOKE_KEY:
    case CMD_REMOVE_KEY:
    case CMD_EDIT_KEY:
    case CMD_VERSION:
    case CMD_HELP:
        *cmd = static_cast<optdefs_t>(key);
        // A value attached to an export names the key: dropping it would export every key.
        if ((key == CMD_EXPORT_KEY || key == CMD_EXPORT_AUTOCRYPT) && arg && *arg) {
            // Kept as a setting because no argument list exists yet; run_qelkeys later puts it in
            // front of the plain arguments.
            cfg.set_str(EXPORT_SEARCH_KEY, arg);
        }
        return true;
    case CMD_GENERATE_KEY:
        // Set here for both spellings of the command, since -g is routed through this case too.
        cfg.set_bool("needsseckey", true);
        *cmd = CMD_GENERATE_KEY;
        return true;
    case OPT_DEBUG:
        std::fprintf(stderr, "Option --debug is deprecated, ignoring.\n");
        return true;
    case OPT_COREDUMPS:
        cfg.set_bool("coredumps", true);
        return true;
    case OPT_KEY_STORE_FORMAT:
        cfg.set_str("keystorefmt", value_of(arg));
        return true;
    case OPT_USERID:
        // Added to a list, not replaced, so that several --userid options survive and key
        // generation can notice more than one.
        cfg.add_str("userid", value_of(arg));
        return true;
    case OPT_WITH_SIGS:
        cfg.set_bool("with-sigs", true);
        return true;
    case OPT_HASH_ALG:
        // The helper's verdict becomes this method's own, so a hash it refuses stops the program;
        // --cipher below works in the same way.
        return cli_qel_set_hash(cfg, value_of(arg));
    case OPT_HOMEDIR:
        cfg.set_str("homedir", value_of(arg));
        return true;
    case OPT_NUMBITS: {
        int bits = 0;
        // Both limits are allowed: 1024 and 16384 pass, 1023 and 16385 do not. Text that is no
        // number is refused by the first test, before bits is looked at.
        if (!qel::str_to_int(value_of(arg), bits) || bits < 1024 || bits > 16384) {
            std::fprintf(stderr, "wrong bits value: %s\n", value_of(arg));
            return false;
        }
        cfg.set_int("numbits", bits);
        return true;
    }
    case OPT_S2K_ITER: {
        // Digits only: a negative count would reach the library as a huge one.
        int iterations = 0;
        if (!qel::str_to_int(value_of(arg), iterations) || !iterations) {
            std::fprintf(stderr, "Wrong iterations value: %s\n", value_of(arg));
            return false;
        }
        cfg.set_int("s2k-iter", iterations);
        return true;
    }
    case OPT_S2K_MSEC: {
        int msec = 0;
        // Zero is refused as well as unreadable text, so a stored value is never 0.
        if (!qel::str_to_int(value_of(arg), msec) || !msec) {
            std::fprintf(stderr, "Invalid s2k msec value: %s\n", value_of(arg));
            return false;
        }
        cfg.set_int("s2k-msec", msec);
        return true;
    }
    case OPT_EXPIRATION:
        // One option feeds three settings with the same text. Nothing checks its form at this
        // point, so a malformed period is not reported here.
        cfg.set_str("kg-primary-expiration", value_of(arg));
        cfg.set_str("kg-subkey-expiration", value_of(arg));
        cfg.set_str("kg-subkey-2-expiration", value_of(arg));
        return true;
    case OPT_PASSFD:
        cfg.set_str("pass-fd", value_of(arg));
        return true;
    case OPT_PASSWORD:
        // The settings take their own copy of the text, so it has to be stored before the argument
        // is wiped; the other way round an empty or zeroed password would be kept. The stored copy
        // is wiped when its value object is destroyed.
        cfg.set_str("password", value_of(arg));
        // The password leaves the process's command line as soon as it is stored.
        cli_wipe_text(const_cast<char *>(arg));
        return true;
    case OPT_RESULTS:
        cfg.set_str("ress", value_of(arg));
        return true;
    case OPT_CIPHER:
        return cli_qel_set_cipher(cfg, value_of(arg));
    case OPT_EXPERT:
        cfg.set_bool("expert", true);
        return true;
    case OPT_OUTPUT:
        // "--output=" delivers an empty text, which equals the default "outfile" and would pass
        // unnoticed as if no output had been named.
        if (!arg || !*arg) {
            std::fprintf(stderr, "No output filename argument provided\n");
            return false;
        }
        cfg.set_str("outfile", arg);
        return true;
    case OPT_OVERWRITE:
        cfg.set_bool("overwrite", true);
        return true;
    case OPT_FORCE:
        cfg.set_bool("force", true);
        return true;
    case OPT_SECRET:
        cfg.set_bool("secret", true);
        return true;
    case OPT_REV_TYPE: {
        // The digits 0 to 3 are short forms, so "2" is stored as "compromised". Any other text is
        // stored as typed, without a check here.
        std::string type = value_of(arg);
        if (type == "0") {
            type = "no";
        } else if (type == "1") {
            type = "superseded";
        } else if (type == "2") {
            type = "compromised";
        } else if (type == "3") {
            type = "retired";
        }
        cfg.set_str("rev-type", type);
        return true;
    }
    case OPT_REV_REASON:
        cfg.set_str("rev-reason", value_of(arg));
        return true;
    case OPT_PERMISSIVE:
        cfg.set_bool("permissive", true);
        return true;
    case OPT_NOTTY:
        cfg.set_bool("notty", true);
        return true;
    case OPT_FIX_25519_BITS:
        cfg.set_bool("fix-25519-bits", true);
        return true;
    case OPT_CHK_25519_BITS:
        cfg.set_bool("check-25519-bits", true);
        return true;
    case OPT_ADD_SUBKEY:
        cfg.set_bool("add-subkey", true);
        return true;
    case OPT_SET_EXPIRE:
        cfg.set_str("key-expire", value_of(arg));
        return true;
    case OPT_CURTIME:
        // Stored as text because qel_cfg::time reads it that way, either as a date or as a number
        // of seconds.
        cfg.set_str("curtime", value_of(arg));
        return true;
    case OPT_ALLOW_OLD_CIPHERS:
        cfg.set_bool("allow-old-ciphers", true);
        return true;
    case OPT_ALLOW_WEAK_HASH:
        cfg.set_bool("weak-hash", true);
        return true;
    case OPT_ALLOW_SHA1:
        cfg.set_bool("allow-sha1", true);
        return true;
    case OPT_KEYFILE:
        cfg.set_str("keyfile", value_of(arg));
        // Makes qelkeys_init load this file in place of the keyrings.
        cfg.set_bool("disable_keystore", true);
        return true;
    // A code without a case is not a failure: it selects the help command.
    default:
        *cmd = CMD_HELP;
        return true;
    }
}

// Prepares qel for the commands and returns false, with the reason on stderr, at the first step
// that fails. Later steps depend on earlier ones, so their order matters.
bool
qelkeys_init(cli_qel_t &qel, const qel_cfg &cfg)
{
    qel_cfg settings;
    // Later values replace earlier ones: common defaults, then this program's own, then the user's
    // overlay. With --numbits 4096 the 3072 below is overwritten by copy; without it, 3072 stays.
    settings.load_defaults();
    settings.set_int("numbits", 3072);
    settings.set_str("ress", "<stdout>");
    settings.copy(cfg);

    // Works on the local settings and so has to come before init, which receives them.
    if (!cli_cfg_set_keystore_info(settings)) {
        std::fprintf(stderr, "fatal: cannot set keystore info\n");
        return false;
    }
    if (!qel.init(settings)) {
        std::fprintf(stderr, "fatal: failed to initialize qelkeys\n");
        return false;
    }
    // This check and the next take the qel object, not the local settings, so they can only run
    // after init.
    if (!cli_qel_check_weak_hash(&qel)) {
        std::fprintf(stderr, "Weak hash algorithm detected. Pass --allow-weak-hash option if you "
                             "really want to use it.\n");
        return false;
    }
    if (!cli_qel_check_old_ciphers(&qel)) {
        std::fprintf(stderr, "Old cipher detected. Pass --allow-old-ciphers option if you really "
                             "want to use it.\n");
        return false;
    }
    if (qel.cfg.get_bool("disable_keystore")) {
        // An empty file name skips the loading and still counts as success. On this path the
        // keyrings are not loaded.
        if (!qel.cfg.get_str("keyfile").empty() && !cli_qel_add_key(&qel)) {
            std::fprintf(stderr, "fatal: failed to load key(s) from the file\n");
            return false;
        }
        return true;
    }
    if (!qel.load_keyrings(true)) {
        std::fprintf(stderr, "fatal: failed to load keys\n");
        return false;
    }
    return true;
}

// Runs one command for one argument, with null meaning that none was given. Listing, exporting and
// generating then fall back to --userid, importing also refuses an empty path, and the commands
// that change or revoke a key insist on an argument.
bool
qel_cmd(cli_qel_t *qel, optdefs_t cmd, const char *arg)
{
    switch (cmd) {
    case CMD_LIST_KEYS:
        // An explicit argument wins over --userid. When both are missing, null is passed on.
        return cli_qel_list_keys(qel, arg ? arg : first_userid(qel));
    case CMD_EXPORT_KEY:
        return cli_qel_export_keys(qel, arg ? arg : first_userid(qel));
    case CMD_EXPORT_AUTOCRYPT:
        return cli_qel_export_autocrypt_key(qel, arg ? arg : first_userid(qel));
    case CMD_IMPORT:
    case CMD_IMPORT_KEYS:
    case CMD_IMPORT_SIGS:
        if (!arg || !*arg) {
            std::fprintf(stderr, "Import path isn't specified\n");
            return false;
        }
        // The three import commands share this branch, and cmd tells the callee which one was
        // asked for.
        return cli_qel_import(qel, cmd, arg);
    case CMD_GENERATE_KEY: {
        if (!arg) {
            std::size_t count = qel->cfg.get_count("userid");
            // Checked only when no argument names the user: first_userid would otherwise take the
            // first of several and drop the rest without a word.
            if (count > 1) {
                std::fprintf(stderr, "Only single userid is supported for generated keys\n");
                return false;
            }
            arg = first_userid(qel);
        }
        return cli_qel_generate_key(qel, arg);
    }
    case CMD_EXPORT_REV:
        if (!arg) {
            std::fprintf(stderr, "You need to specify key to generate revocation for.\n");
            return false;
        }
        return cli_qel_export_revocation(qel, arg);
    case CMD_REVOKE_KEY:
        if (!arg) {
            std::fprintf(stderr, "You need to specify key or subkey to revoke.\n");
            return false;
        }
        return cli_qel_revoke_key(qel, arg);
    case CMD_REMOVE_KEY:
        if (!arg) {
            std::fprintf(stderr, "You need to specify key or subkey to remove.\n");
            return false;
        }
        return cli_qel_remove_key(qel, arg);
    case CMD_EDIT_KEY:
        if (!arg) {
            std::fprintf(stderr, "You need to specify a key or subkey to edit.\n");
            return false;
        }
        return qel->edit_key(arg);
    case CMD_VERSION:
        cli_qel_print_praise();
        return true;
    // Also reached with CMD_NONE, when options were given without any command, so that case prints
    // the usage and reports success.
    default:
        print_usage(usage_text().c_str());
        return true;
    }
}

namespace {

int
run_qelkeys(int argc, char **argv)
{
    // A bare call prints the usage but returns 1, unlike --help, which goes through qel_cmd and
    // reports success.
    if (argc <= 1) {
        print_usage(usage_text().c_str());
        return 1;
    }

    cli_qel_t qel;
    qel_cfg   overlay;
    optdefs_t cmd = CMD_NONE;
    int       optindex = 0;
    int       ch;
    // getopt keeps its position in a global, so it is set back to the first argument in case this
    // process has parsed before.
    optind = 1;
    while ((ch = getopt_long(argc, argv, "Vglh", long_options, &optindex)) != -1) {
        // Starts as the current command, so an option that names none compares equal in the
        // conflict check below.
        optdefs_t newcmd = cmd;
        // getopt_long returns '?' for an unknown option or a missing value, after printing its own
        // message.
        if (ch == '?') {
            print_usage(usage_text().c_str());
            return 1;
        }
        // Long options return codes from CMD_LIST_KEYS upwards, while short ones return their
        // character. New codes have to stay in that upper range, or they would land in the switch
        // below and end as help.
        if (ch >= static_cast<int>(CMD_LIST_KEYS)) {
            if (!setoption(overlay, &newcmd, ch, optarg)) {
                std::fprintf(stderr, "Failed to process argument --%s\n",
                             long_options[optindex].name);
                return 1;
            }
        } else {
            switch (ch) {
            case 'V':
                newcmd = CMD_VERSION;
                break;
            case 'g':
                // The result can be ignored because this case of setoption has no failing path.
                setoption(overlay, &newcmd, CMD_GENERATE_KEY, nullptr);
                break;
            case 'l':
                newcmd = CMD_LIST_KEYS;
                break;
            default:
                newcmd = CMD_HELP;
                break;
            }
        }
        // Only a different second command conflicts. "--export --export-key" passes, since both
        // give CMD_EXPORT_KEY, but "--list-keys --import" stops here.
        if (newcmd != cmd && cmd != CMD_NONE) {
            std::fprintf(stderr, "Conflicting commands!\n");
            return 1;
        }
        cmd = newcmd;
    }

    // Answered before qelkeys_init, so these work even when the keystore cannot be opened. Their
    // branches in qel_cmd do not touch qel, which is still uninitialised.
    if (cmd == CMD_VERSION || cmd == CMD_HELP) {
        return cli_qel_t::ret_code(qel_cmd(&qel, cmd, nullptr));
    }
    // The short circuit matters: cli_qel_setup runs only on an object that was initialised
    // successfully.
    if (!qelkeys_init(qel, overlay) || !cli_qel_setup(&qel)) {
        return 1;
    }

    std::vector<std::string> args;
    // The attached value goes first, so "--export-key=alice bob" handles alice and then bob.
    if ((cmd == CMD_EXPORT_KEY || cmd == CMD_EXPORT_AUTOCRYPT) && overlay.has(EXPORT_SEARCH_KEY)) {
        args.push_back(overlay.get_str(EXPORT_SEARCH_KEY));
    }
    // After parsing, optind is the index of the first argument that is not an option.
    for (int i = optind; i < argc; i++) {
        args.emplace_back(argv[i]);
    }
    // Only this call passes null for a working command, so the --userid fallbacks take effect just
    // when no plain argument was given.
    if (args.empty()) {
        return cli_qel_t::ret_code(qel_cmd(&qel, cmd, nullptr));
    }
    bool res = true;
    for (const auto &arg : args) {
        res = qel_cmd(&qel, cmd, arg.c_str());
        // The remaining arguments are skipped after a failure; what the earlier ones did is not
        // undone.
        if (!res) {
            break;
        }
    }
    return cli_qel_t::ret_code(res);
}

} // namespace

int
qelkeys_main(int argc, char **argv)
{
    // No failure may end the program without its reason.
    try {
        return run_qelkeys(argc, argv);
    } catch (const qelffi::ffi_exception &e) {
        // This handler has to stand before the general one: ffi_exception derives from
        // std::exception, and its what() is a fixed text, while call names the library call that
        // failed.
        std::fprintf(stderr, "FFI call error: %s.\n", e.call);
    } catch (const std::exception &e) {
        // Also catches what the settings throw, for example the std::invalid_argument of a bad
        // list index.
        std::fprintf(stderr, "fatal: %s\n", e.what());
    }
    // Reached only after one of the handlers, so an exception ends with exit code 1.
    return 1;
}
