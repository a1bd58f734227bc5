// The command-line core: key-store location, the run object's start and end, key loading, the
// default key, inputs and outputs named on the command line, and the terminal questions.
#include "fficli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli-platform.h"
#include "fficli-utils.h"
#include "file-utils.h"

namespace {

// Every message of the core is one line on standard error.
void cli_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void
cli_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

constexpr const char *CORE_DUMP_WARNING =
  "warning: core dumps may be enabled, sensitive data may be leaked to disk";

// One row for each accepted value of "keystorefmt". The file names are relative to the key
// directory. Public and secret formats are separate because GPG21 mixes them: a KBX file for
// public keys beside a G10 directory for secret ones.
struct KeystoreLayout {
    const char *name;
    const char *pub_file;
    const char *sec_file;
    const char *pub_format;
    const char *sec_format;
};

const KeystoreLayout keystore_layouts[] = {
  {"GPG", "pubring.gpg", "secring.gpg", "GPG", "GPG"},
  {"KBX", "pubring.kbx", "secring.kbx", "KBX", "KBX"},
  {"G10", "public-keys-v1.d", "private-keys-v1.d", "G10", "G10"},
  {"GPG21", "pubring.kbx", "private-keys-v1.d", "KBX", "G10"},
};

// Writes the four settings together so that a path is not left paired with the format of another
// store. init reads the formats, load_keyring reads both paths and formats.
void
set_keystore(qel_cfg &cfg, const std::string &pub_path, const std::string &sec_path,
             const std::string &pub_format, const std::string &sec_format)
{
    cfg.set_str("kr-pub-path", pub_path);
    cfg.set_str("kr-sec-path", sec_path);
    cfg.set_str("kr-pub-format", pub_format);
    cfg.set_str("kr-sec-format", sec_format);
}

// The directory that holds the key stores; false when there is none to use.
bool
keystore_home(qel_cfg &cfg, std::string &keydir)
{
    // An empty "homedir" selects the default. In that case HOME is only checked here, and the key
    // directory itself comes from the library further down.
    std::string homedir = cfg.get_str("homedir");
    bool        defhome = homedir.empty();
    if (defhome) {
        homedir = qel::path::HOME();
    }
    struct stat st;
    if (qel_stat(homedir.c_str(), &st) != 0) {
        cli_msg("Home directory '%s' does not exist or is not writable!", homedir.c_str());
        // A missing directory ends the run only when the user named it; with the default the
        // message is printed and the search goes on. A directory that exists but lacks read or
        // write access is refused in both cases.
        if (!defhome) {
            return false;
        }
    } else if (qel_access(homedir.c_str(), R_OK | W_OK) != 0) {
        cli_msg("Home directory '%s' does not exist or is not writable!", homedir.c_str());
        return false;
    }
    if (!defhome) {
        keydir = homedir;
        return true;
    }

    char *defdir = nullptr;
    if (qel_get_default_homedir(&defdir) != QEL_SUCCESS || !defdir) {
        qel_buffer_destroy(defdir);
        cli_msg("Failed to obtain default home directory.");
        return false;
    }
    keydir = defdir;
    qel_buffer_destroy(defdir);
    // EEXIST is accepted because something else may create the directory between the check and
    // mkdir. Mode 0700 keeps the new directory closed to other users.
    if (!qel::path::exists(keydir, true) && ::mkdir(keydir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Not fatal: without stores the run goes on with nothing loaded.
        cli_msg("Cannot mkdir '%s' errno = %d", keydir.c_str(), errno);
    }
    return true;
}

// The four stores that the library finds in `keydir`; false when the layout is incomplete.
bool
detected_keystore(qel_cfg &cfg, const std::string &keydir)
{
    char *pub_format = nullptr;
    char *pub_path = nullptr;
    char *sec_format = nullptr;
    char *sec_path = nullptr;
    // All four strings have to be present before set_keystore is called, because its std::string
    // parameters cannot be built from a null pointer. One missing part therefore counts as nothing
    // found.
    bool  found = qel_detect_homedir_info(keydir.c_str(), &pub_format, &pub_path, &sec_format,
                                         &sec_path) == QEL_SUCCESS &&
                 pub_format && pub_path && sec_format && sec_path;
    if (found) {
        set_keystore(cfg, pub_path, sec_path, pub_format, sec_format);
    }
    // Released whether or not the layout was complete; set_keystore worked on string copies, so
    // the settings do not depend on these buffers.
    qel_buffer_destroy(pub_format);
    qel_buffer_destroy(pub_path);
    qel_buffer_destroy(sec_format);
    qel_buffer_destroy(sec_path);
    return found;
}

// The terminal unless standard input (output) already is one or "notty" keeps to the standard
// streams.
void
open_user_streams(cli_qel_t &qel)
{
    if (qel.cfg.get_bool("notty")) {
        qel.user_in = stdin;
        qel.user_out = stdout;
        return;
    }
    // Each stream starts as the standard one and is replaced only if a terminal really opens, so
    // neither pointer is null afterwards. With input piped in, questions can still be answered at
    // the terminal while the data comes from stdin.
    qel.user_in = stdin;
    if (!isatty(fileno(stdin))) {
        if (FILE *tty = cli_open_tty("r")) {
            qel.user_in = tty;
        }
    }
    qel.user_out = stdout;
    if (!isatty(fileno(stdout))) {
        if (FILE *tty = cli_open_tty("a+")) {
            qel.user_out = tty;
        }
    }
}

// Secrets must not reach a core file; failures only warn.
void
limit_core_dumps(const qel_cfg &cfg)
{
    if (cfg.get_bool("coredumps")) {
        cli_msg("%s", CORE_DUMP_WARNING);
        return;
    }
    errno = 0;
    if (!cli_disable_core_dumps()) {
        cli_msg("%s", CORE_DUMP_WARNING);
        return;
    }
    // The limit is read back instead of relying on the call above alone: a soft limit other than
    // zero still allows a core file, so the user is warned.
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_CORE, &limit) != 0) {
        cli_msg("Warning - cannot turn off core dumps");
        cli_msg("%s", CORE_DUMP_WARNING);
    } else if (limit.rlim_cur != 0) {
        cli_msg("%s", CORE_DUMP_WARNING);
    }
}

bool
open_results(cli_qel_t &qel)
{
    const std::string &ress = qel.cfg.get_str("ress");
    if (ress.empty() || ress == "<stderr>") {
        qel.results_out = stderr;
    } else if (ress == "<stdout>") {
        qel.results_out = stdout;
    } else {
        // Mode "w" empties an existing file. A stream opened here is closed by end(), which leaves
        // stdout and stderr open.
        qel.results_out = qel_fopen(ress.c_str(), "w");
        if (!qel.results_out) {
            cli_msg("Cannot open results %s for writing", ress.c_str());
            return false;
        }
    }
    return true;
}

// Lets the algorithm be used again, from the time its current rule took effect; only for the
// uses that `flags` names.
void
relax_rule(qel_ffi_t ffi, const char *type, const char *name, uint32_t flags)
{
    // The lookup fills in from, which then becomes the start time of the added rule. The flags and
    // level it reports are not used.
    uint32_t rule_flags = 0;
    uint64_t from = 0;
    uint32_t level = 0;
    (void) qel_get_security_rule(ffi, type, name, static_cast<uint64_t>(std::time(nullptr)),
                                 &rule_flags, &from, &level);
    (void) qel_add_security_rule(ffi, type, name, flags, from, QEL_SECURITY_DEFAULT);
}

// The descriptor of "pass-fd": -1 when none is asked for, false when the text is no number.
bool
pass_fd_of(const qel_cfg &cfg, int &fd)
{
    // Set first, so that fd has a defined value on each way out; init treats a negative value as
    // "no descriptor".
    fd = -1;
    const char *text = cfg.get_cstr("pass-fd");
    if (!text) {
        // Without a text the setting is read as a number, with -1 standing for an absent one.
        fd = cfg.get_int("pass-fd", -1);
        return true;
    }
    // str_to_int accepts digits alone, so "3" gives descriptor 3 while "-1", "3x" and an empty
    // text are refused.
    if (!qel::str_to_int(text, fd)) {
        // Never fall back to standard input: a password would be read from the wrong place.
        cli_msg("Cannot open fd %s for reading", text);
        fd = -1;
        return false;
    }
    return true;
}

} // namespace

// Decides where the keys are and in which format, in this order: no stores at all, the format the
// user named, the layout the library detects, and last plain GPG. It has to run before
// cli_qel_t::init copies the settings, since init refuses empty formats.
bool
cli_cfg_set_keystore_info(qel_cfg &cfg)
{
    if (cfg.get_bool("disable_keystore")) {
        // The formats are filled in even without paths, because init needs them to create the
        // library object.
        set_keystore(cfg, "", "", "GPG", "GPG");
    } else {
        std::string keydir;
        if (!keystore_home(cfg, keydir)) {
            return false;
        }
        std::string ks_format = cfg.get_str("keystorefmt");
        // A named format skips detection altogether. When detection succeeds it has already stored
        // the settings, so this whole block is passed over; when it fails, "GPG" is assumed.
        if (!ks_format.empty() || !detected_keystore(cfg, keydir)) {
            if (ks_format.empty()) {
                ks_format = "GPG";
            }
            const KeystoreLayout *layout = nullptr;
            for (const auto &candidate : keystore_layouts) {
                if (ks_format == candidate.name) {
                    layout = &candidate;
                    break;
                }
            }
            if (!layout) {
                cli_msg("Unsupported keystore format: \"%s\"", ks_format.c_str());
                return false;
            }
            // Only a hint: the function still succeeds, so that a first key can be generated or
            // imported into the empty directory.
            if (qel::path::empty(keydir)) {
                cli_msg("Keyring directory '%s' is empty.\nUse \"qelkeys\" command to generate a "
                        "new key or import existing keys from the file or GnuPG keyrings.",
                        keydir.c_str());
            }
            set_keystore(cfg, qel::path::append(keydir, layout->pub_file),
                         qel::path::append(keydir, layout->sec_file), layout->pub_format,
                         layout->sec_format);
        }
    }
    // The first user id becomes the default key. Because "kr-def-key" is then not empty,
    // load_keyrings and cli_qel_add_key do not search for one. An empty first id is ignored.
    if (cfg.get_count("userid") && !cfg.get_str("userid", 0).empty()) {
        cfg.set_str("kr-def-key", cfg.get_str("userid", 0));
    }
    return true;
}

// Builds the run in dependent steps: settings, streams, the library object, its rules and
// providers, then the password source. A failure after the library object exists destroys it at
// once, while streams already opened stay in their fields until end() closes them.
bool
cli_qel_t::init(const qel_cfg &settings)
{
    // The object works on its own copy from here on; later steps and methods read cfg and not the
    // caller's settings.
    cfg.copy(settings);
    open_user_streams(*this);
    limit_core_dumps(cfg);
    if (!open_results(*this)) {
        return false;
    }
    const std::string &pub_format = cfg.get_str("kr-pub-format");
    const std::string &sec_format = cfg.get_str("kr-sec-format");
    if (pub_format.empty() || sec_format.empty()) {
        cli_msg("Unknown public or secret keyring format");
        return false;
    }
    if (qel_ffi_create(&ffi, pub_format.c_str(), sec_format.c_str()) != QEL_SUCCESS) {
        // Reset so that end() does not hand a leftover value to qel_ffi_destroy.
        ffi = nullptr;
        cli_msg("Failed to initialize FFI");
        return false;
    }
    if (cfg.has("allow-sha1")) {
        // Only key signatures: SHA-1 over data stays weak.
        relax_rule(ffi, QEL_FEATURE_HASH_ALG, "SHA1",
                   QEL_SECURITY_OVERRIDE | QEL_SECURITY_VERIFY_KEY);
    }
    if (cfg.has("allow-old-ciphers")) {
        for (const char *cipher : {"CAST5", "TRIPLEDES", "IDEA", "BLOWFISH"}) {
            relax_rule(ffi, QEL_FEATURE_SYMM_ALG, cipher, QEL_SECURITY_OVERRIDE);
        }
    }
    // Returns false so that a failing step can clean up and report in one statement. Clearing ffi
    // keeps end() from destroying the same object a second time.
    auto drop_ffi = [this]() {
        qel_ffi_destroy(ffi);
        ffi = nullptr;
        return false;
    };
    // Both callbacks receive this object's address as their context, so the object must stay in
    // place while the library object is in use.
    if (qel_ffi_set_pass_provider(ffi, ffi_pass_callback_stdin, this) != QEL_SUCCESS ||
        qel_ffi_set_key_provider(ffi, ffi_key_callback, this) != QEL_SUCCESS) {
        return drop_ffi();
    }
    int pass_fd = -1;
    if (!pass_fd_of(cfg, pass_fd)) {
        return drop_ffi();
    }
    // Descriptor 0 counts as a real request and only -1 skips this step. The file provider then
    // takes the place of the stdin provider set above. If a step fails, password_in is left for
    // end() to close.
    if (pass_fd >= 0 &&
        (!set_pass_fd(&password_in, pass_fd) ||
         qel_ffi_set_pass_provider(ffi, ffi_pass_callback_file, password_in) != QEL_SUCCESS)) {
        return drop_ffi();
    }
    if (cfg.has("curtime")) {
        (void) qel_set_timestamp(ffi, cfg.time());
    }
    // A starting value; cli_qel_setup replaces it with the number from the settings.
    pswdtries = 3;
    return true;
}

// Releases what init and the run acquired. Each pointer is tested or cleared as it goes, so an
// object whose init stopped halfway can be ended too, and the destructor may call this again after
// an explicit end().
void
cli_qel_t::end()
{
    if (password_in) {
        std::fclose(password_in);
        password_in = nullptr;
    }
    // The standard streams belong to the process and must stay open for later messages, so only
    // streams opened by this object are closed here and below.
    if (results_out && results_out != stdout && results_out != stderr) {
        std::fclose(results_out);
    }
    results_out = nullptr;
    if (user_in && user_in != stdin) {
        std::fclose(user_in);
    }
    user_in = nullptr;
    if (user_out && user_out != stdout) {
        std::fclose(user_out);
    }
    user_out = nullptr;
    // Goes before cfg.clear(), because cli_qel_setup may have given the library a pointer to the
    // password text held inside cfg.
    qel_ffi_destroy(ffi);
    ffi = nullptr;
    cfg.clear();
    reuse_primary_fprint.clear();
    if (reuse_password) {
        // The characters are overwritten before the memory is freed, as free alone would leave the
        // password in the heap. The length comes from strlen, so the text must still be intact and
        // terminated here.
        qel_buffer_clear(reuse_password, std::strlen(reuse_password));
        std::free(reuse_password);
        reuse_password = nullptr;
    }
    reuse_subkey_count = 0;
}

cli_qel_t::~cli_qel_t()
{
    end();
}

// Loads one store into the library. A store that does not exist, cannot be opened or holds no keys
// still counts as success, so that a new user can start without keys; only a store that opens but
// fails to load returns false.
bool
cli_qel_t::load_keyring(bool secret)
{
    const std::string &path = cfg.get_str(secret ? "kr-sec-path" : "kr-pub-path");
    const std::string &format = cfg.get_str(secret ? "kr-sec-format" : "kr-pub-format");
    // A G10 secret store is a directory of key files; every other store is one file.
    if (!qel::path::exists(path, secret && format == "G10")) {
        return true;
    }
    qel_input_t input = nullptr;
    if (qel_input_from_path(&input, path.c_str()) != QEL_SUCCESS) {
        cli_msg("Warning: failed to open keyring at path '%s' for reading.", path.c_str());
        return true;
    }
    uint32_t flags = secret ? QEL_LOAD_SAVE_SECRET_KEYS : QEL_LOAD_SAVE_PUBLIC_KEYS;
    if (qel_load_keys(ffi, format.c_str(), input, flags) != QEL_SUCCESS) {
        cli_msg("Error: failed to load keyring from '%s'", path.c_str());
        qel_input_destroy(input);
        return false;
    }
    qel_input_destroy(input);
    // The count covers all keys of this kind in the library, not just those from this file. It
    // describes the store because load_keyrings unloads the same kind first.
    std::size_t count = 0;
    if (secret) {
        (void) qel_get_secret_key_count(ffi, &count);
    } else {
        (void) qel_get_public_key_count(ffi, &count);
    }
    if (!count) {
        cli_msg("Warning: no keys were loaded from the keyring '%s'.", path.c_str());
    }
    return true;
}

// Reloads the stores from disk, public keys first. Keys of the kind being loaded are dropped
// beforehand, including imported ones that were not saved. Without loadsecret, secret keys already
// in memory are left alone.
bool
cli_qel_t::load_keyrings(bool loadsecret)
{
    if (qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS) != QEL_SUCCESS) {
        cli_msg("failed to clear public keyring");
        return false;
    }
    if (!load_keyring(false)) {
        return false;
    }
    if (loadsecret) {
        if (qel_unload_keys(ffi, QEL_LOAD_SAVE_SECRET_KEYS) != QEL_SUCCESS) {
            cli_msg("failed to clear secret keyring");
            return false;
        }
        if (!load_keyring(true)) {
            return false;
        }
    }
    // A default chosen earlier, for example from "userid", survives a reload.
    if (cfg.get_str("kr-def-key").empty()) {
        set_defkey();
    }
    return true;
}

// Picks the first primary key that has a secret part, or failing that the first primary key of
// all. With public-only A and B followed by C with a secret, A is stored, B is passed over, and C
// replaces A and ends the search. With no usable key the setting stays unset.
void
cli_qel_t::set_defkey()
{
    // Must come before the loop, where has("kr-def-key") means that this search already has a
    // candidate.
    cfg.unset("kr-def-key");
    if (!ffi) {
        cli_msg("failed to create key iterator");
        return;
    }
    // The wrapper lasts for this call only; the handle stays in use afterwards and is destroyed by
    // end().
    qelffi::FFI lib(ffi, false);
    auto        it = lib.iterator_create("fingerprint");
    if (!it) {
        cli_msg("failed to create key iterator");
        return;
    }
    const char *fp = nullptr;
    while (qel_identifier_iterator_next(it->handle(), &fp) == QEL_SUCCESS && fp) {
        std::string                  fpr(fp);
        std::unique_ptr<qelffi::Key> key;
        try {
            key = lib.locate_key("fingerprint", fpr);
        } catch (const std::invalid_argument &) {
            // Found nothing: the same as a failed lookup.
        }
        if (!key) {
            // One key that cannot be found does not stop the search; the next fingerprint is
            // tried.
            cli_msg("failed to locate key %s", fpr.c_str());
            continue;
        }
        try {
            // The iterator also yields the fingerprints of subkeys, which are not wanted as the
            // default.
            if (!key->is_primary()) {
                continue;
            }
            bool secret = key->secret();
            if (!cfg.has("kr-def-key") || secret) {
                cfg.set_str("kr-def-key", fpr);
            }
            // Nothing later can be a better choice than a primary key with its secret part.
            if (secret) {
                break;
            }
        } catch (const qelffi::ffi_exception &) {
            // A key the library cannot describe cannot be the default one.
            continue;
        }
    }
}

// Applies the settings that concern passwords. It needs a successful init first, because it uses
// the library object and overrides values that init set.
bool
cli_qel_setup(cli_qel_t *qel)
{
    if (qel->cfg.has("password")) {
        // The characters stay inside the settings, unchanged, for the whole run.
        void *text = const_cast<char *>(qel->cfg.get_cstr("password"));
        // Replaces the provider chosen in init, so a "password" setting wins over both "pass-fd"
        // and the terminal.
        if (qel_ffi_set_pass_provider(qel->ffi, ffi_pass_callback_string, text) != QEL_SUCCESS) {
            return false;
        }
    }
    qel->pswdtries = static_cast<uint32_t>(qel->cfg.get_pswdtries());
    return true;
}

// Imports the keys of "keyfile" into memory beside those already loaded. An empty setting and a
// failed import return false without a message here; only an input that cannot be opened is
// reported.
bool
cli_qel_add_key(cli_qel_t *qel)
{
    const std::string &path = qel->cfg.get_str("keyfile");
    if (path.empty()) {
        return false;
    }
    qel_input_t input = cli_qel_input_from_specifier(qel, path);
    if (!input) {
        cli_msg("failed to open key from %s", path.c_str());
        return false;
    }
    // Both flags are given, so the file may hold public keys, secret keys or both.
    qel_result_t ret = qel_import_keys(qel->ffi, input,
                                       QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS, nullptr);
    qel_input_destroy(input);
    if (ret != QEL_SUCCESS) {
        return false;
    }
    // The imported keys may supply a default when the stores offered none.
    if (qel->cfg.get_str("kr-def-key").empty()) {
        qel->set_defkey();
    }
    return true;
}

// Turns a specifier into an input that the caller must destroy. Nothing or "-" means stdin,
// "env:NAME" the value of that variable, and the rest is a path. is_path may be null, and it is
// written only on success.
qel_input_t
cli_qel_input_from_specifier(cli_qel_t *, const std::string &spec, bool *is_path)
{
    qel_input_t input = nullptr;
    bool        path = false;
    if (spec.empty() || spec == "-") {
        if (qel_input_from_stdin(&input) != QEL_SUCCESS) {
            return nullptr;
        }
    } else if (spec.size() > 4 && spec.compare(0, 4, "env:") == 0) {
        std::string name = spec.substr(4);
        const char *value = std::getenv(name.c_str());
        if (!value) {
            cli_msg("Failed to get value of the environment variable '%s'.", name.c_str());
            return nullptr;
        }
        if (qel_input_from_memory(&input, reinterpret_cast<const uint8_t *>(value),
                                  std::strlen(value), true) != QEL_SUCCESS) {
            return nullptr;
        }
    } else {
        if (qel_input_from_path(&input, spec.c_str()) != QEL_SUCCESS) {
            return nullptr;
        }
        path = true;
    }
    if (is_path) {
        *is_path = path;
    }
    return input;
}

// Turns a specifier into an output, or returns null on failure or when the user gives no usable
// name. discard comes first, so spec is not even looked at and no question is asked.
qel_output_t
cli_qel_output_to_specifier(cli_qel_t *qel, const std::string &spec, bool discard)
{
    qel_output_t output = nullptr;
    if (discard) {
        return qel_output_to_null(&output) == QEL_SUCCESS ? output : nullptr;
    }
    if (spec.empty() || spec == "-") {
        return qel_output_to_stdout(&output) == QEL_SUCCESS ? output : nullptr;
    }
    std::string path = spec;
    bool        overwrite = false;
    // A loop, because the new name may exist as well and then needs its own answer. Only regular
    // files count, so writing to a device such as /dev/null asks nothing.
    while (qel_file_exists(path.c_str())) {
        // With "overwrite" set the test stops here and no question is printed. Without a qel
        // object both the confirmation and the request for a name return false, so an existing
        // file is left untouched.
        if ((qel && qel->cfg.get_bool("overwrite")) ||
            cli_qel_get_confirmation(
              qel, "File '%s' already exists. Would you like to overwrite it?", path.c_str())) {
            overwrite = true;
            break;
        }
        std::string newpath;
        if (!qel_ask_filename("Please enter the new filename: ", newpath, qel) || newpath.empty()) {
            cli_msg("Operation failed: file '%s' already exists.", spec.c_str());
            return nullptr;
        }
        path = newpath;
    }
    // An existing file is replaced only once the operation succeeded: the output writes a
    // temporary file and moves it into place when it is kept.
    uint32_t flags = QEL_OUTPUT_FILE_OVERWRITE;
    if (overwrite) {
        flags |= QEL_OUTPUT_FILE_RANDOM;
    }
    return qel_output_to_file(&output, path.c_str(), flags) == QEL_SUCCESS ? output : nullptr;
}

// Repeats the question until the answer is clear. Only the first letter counts, so "y" and "Yes"
// both agree. An empty line, the end of input or a missing stream means no, so that nothing is
// overwritten by default.
bool
cli_qel_get_confirmation(const cli_qel_t *qel, const char *fmt, ...)
{
    if (!qel || !qel->user_in || !qel->user_out) {
        return false;
    }
    char reply[10];
    for (;;) {
        // Started afresh in each round, because vfprintf uses up the argument list.
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(qel->user_out, fmt, ap);
        va_end(ap);
        std::fputs(" (y/N) ", qel->user_out);
        // The prompt has no line end, so without the flush it could stay in the buffer while the
        // program waits for input.
        std::fflush(qel->user_out);
        if (!std::fgets(reply, sizeof(reply), qel->user_in)) {
            return false;
        }
        qel::strip_eol(reply);
        if (!reply[0]) {
            return false;
        }
        if (reply[0] == 'y' || reply[0] == 'Y') {
            return true;
        }
        if (reply[0] == 'n' || reply[0] == 'N') {
            return false;
        }
        std::fprintf(qel->user_out, "Sorry, response '%s' not understood.\n", reply);
    }
}

// Reads one line of any allowed length by joining pieces of up to 127 characters until a line end
// arrives. res is changed only on success. An empty line also succeeds and gives an empty name,
// which cli_qel_output_to_specifier checks for itself.
bool
qel_ask_filename(const std::string &msg, std::string &res, cli_qel_t *qel)
{
    if (!qel || !qel->user_in || !qel->user_out) {
        return false;
    }
    std::fputs(msg.c_str(), qel->user_out);
    std::fflush(qel->user_out);
    char        piece[128];
    std::string path;
    while (std::fgets(piece, sizeof(piece), qel->user_in)) {
        path += piece;
        bool        complete = path.back() == '\n';
        // Trimming works on a copy, so a CR that happens to end a piece in the middle of the line
        // is not lost from path. A name of 2047 characters takes 16 full pieces and 15 characters
        // of the next; its line end is not counted, so it passes.
        std::string name = path;
        qel::strip_eol(name);
        // The limit holds for the name itself, also when its line end came in the same piece.
        if (name.size() > 2047) {
            std::fputs("Too long filename, aborting.", qel->user_out);
            std::fflush(qel->user_out);
            return false;
        }
        if (complete) {
            res = name;
            return true;
        }
    }
    // Input that stops before a line end gives no name, even if some characters were read.
    return false;
}
