/*
 * Carries out the key commands: generating, exporting, revoking and removing keys, and writing the
 * key rings back to disk. Commands that take a search text turn it into handles first, then work
 * on the keys in memory through library calls, steered by the settings in `qel->cfg`. Commands
 * that change keys must end with `cli_qel_save_keyrings`, since until then the change exists in
 * memory alone. Exports open their output after the search has succeeded and report success once
 * that output is finished. Library calls return zero for success while the functions here return
 * true, which is why so many conditions read as inverted.
 */
#include "qelkeys-cmds.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cli-handles.h"
#include "file-utils.h"
#include "fficli-utils.h"
#include "qelkeys-keygen.h"
#include "qelkeys-tui.h"

namespace {

// The handles a command collected; all of them go when the command ends.
struct Output {
    // Filled through its address by the library or by plain assignment. Neither releases an
    // earlier value, so an instance takes one output in its life.
    qel_output_t out = nullptr;

    Output() = default;
    ~Output() { qel_output_destroy(out); }
    // A copy would hold the same pointer, and both destructors would destroy it.
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
};

// Owns one key handle, where `KeyHandles` holds the whole result of a search. Loops that fetch
// handle after handle declare it inside the body, so that each is released before the next is
// fetched.
struct Handle {
    qel_key_handle_t key = nullptr;

    Handle() = default;
    ~Handle() { qel_key_handle_destroy(key); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// An absent setting goes to the library as null, which then applies its own default.
const char *
cfg_or_null(const qel_cfg &cfg, const char *key)
{
    return cfg.has(key) ? cfg.get_cstr(key) : nullptr;
}

// The stream for messages to the user, falling back to stdout while none is set, so callers need
// no null check.
FILE *
user_out(const cli_qel_t *qel)
{
    return qel->user_out ? qel->user_out : stdout;
}

// An export's output after its last write: flushed and, for a file, moved into place. Destroying
// it would do the same but lose a failure (a full disk, a closed pipe), so that a cut-off export
// would pass for a whole one.
bool
finished(qel_output_t output)
{
    return !qel_output_finish(output);
}

// Exactly one key (and subkeys may match) for the commands that act on a single key.
bool
single_key(cli_qel_t *qel, KeyHandles &handles, const char *text, int flags)
{
    // A `std::string` must not be built from a null pointer, so an absent text becomes an empty
    // one, which the messages below can print as well.
    std::string str = text ? text : "";
    // A failed search and an empty result end the same way. After a true return `handles.keys` has
    // exactly one element, which is what lets callers read `handles.keys[0]` unchecked.
    if (!qel->keys_matching(handles.keys, str, flags) || handles.keys.empty()) {
        cli_error_line("Key matching '%s' not found.", str.c_str());
        return false;
    }
    // Callers revoke or remove what they get, so with two matches, say, taking the first could hit
    // the wrong key.
    if (handles.keys.size() > 1) {
        cli_error_line("Ambiguous input: too many keys found for '%s'.", str.c_str());
        return false;
    }
    return true;
}

// The counterpart of `single_key` for exports, which loop over the matches: one or more keys are
// accepted, none is an error.
bool
keys_or_message(cli_qel_t *qel, KeyHandles &handles, const char *text, int flags)
{
    std::string str = text ? text : "";
    if (!qel->keys_matching(handles.keys, str, flags) || handles.keys.empty()) {
        cli_error_line("Key(s) matching '%s' not found.", str.c_str());
        return false;
    }
    return true;
}

// The file a key store path names: a symbolic link is followed, so that the file it points to
// is replaced and the link stays.
std::string
store_file(const std::string &path)
{
    // `lstat` looks at the link itself, where `stat` would describe its target and hide that there
    // is a link. It fails for a store that does not exist yet, and the path is then used
    // unchanged, so a first save can create the file.
    struct stat st = {};
    if (::lstat(path.c_str(), &st) || !S_ISLNK(st.st_mode)) {
        return path;
    }
    // With a null buffer `realpath` allocates the result, which has to be freed here after
    // copying. A link whose target is missing makes it fail, and the link's own path is used.
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        return path;
    }
    std::string res = real;
    std::free(real);
    return res;
}

// One key store written into a temporary file that replaces the old one only once everything
// has been written and flushed (a G10 directory gets each key file that way); a failed save
// leaves the old store as it was.
bool
save_store(cli_qel_t *qel, const std::string &path, const char *format, uint32_t flags)
{
    Output      output;
    struct stat st = {};
    // A file that does not exist yet fails the stat and takes the second branch, which creates it.
    // A G10 directory has to exist by now to be recognised, which `cli_qel_save_keyrings` sees to.
    if (qel_stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (qel_output_to_path(&output.out, path.c_str())) {
            return false;
        }
    } else if (qel_output_to_file(&output.out,
                                  store_file(path).c_str(),
                                  QEL_OUTPUT_FILE_OVERWRITE | QEL_OUTPUT_FILE_RANDOM)) {
        return false;
    }
    if (qel_save_keys(qel->ffi, format, output.out, flags)) {
        return false;
    }
    // Destroying the output would move the file into place too, but without a word about a
    // failed flush, sync or rename.
    return !qel_output_finish(output.out);
}

// The user ID of an Autocrypt export: the first one holding the search text, else the first;
// `found` stays false for a key without user IDs.
bool
autocrypt_uid(qel_key_handle_t key, const std::string &search, std::string &uid, bool &found)
{
    size_t count = 0;
    if (qel_key_get_uid_count(key, &count)) {
        return false;
    }
    // With the IDs "home", "work 1" and "work 2", the search "work" first notes "home", then
    // replaces it with "work 1" and stops; the search "office" runs to the end and leaves "home".
    // The comparison is case-sensitive, and a key found by something other than its user ID
    // normally ends with the first one.
    for (size_t i = 0; i < count; i++) {
        qelffi::String cur;
        if (qel_key_get_uid_at(key, i, cur.set()) || !cur.c_str()) {
            return false;
        }
        // Noted before any comparison, so the fallback is in place if nothing matches. The text is
        // copied because `cur` is gone at the end of the turn.
        if (i == 0) {
            uid = cur.c_str();
            found = true;
            if (search.empty()) {
                return true;
            }
        }
        if (std::strstr(cur.c_str(), search.c_str())) {
            uid = cur.c_str();
            return true;
        }
    }
    return true;
}

// The grips of the key and, for a primary key, of its subkeys: the names of their G10 files.
bool
secret_grips(qel_key_handle_t key, bool primary, std::vector<std::string> &grips)
{
    qelffi::String grip;
    if (qel_key_get_grip(key, grip.set()) || !grip.c_str()) {
        return false;
    }
    grips.push_back(grip.c_str());
    size_t count = 0;
    // For a subkey the count stays 0 and the loop is skipped. A primary key with two subkeys
    // yields three grips, its own first; a subkey yields one.
    if (primary && qel_key_get_subkey_count(key, &count)) {
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        Handle  sub;
        qelffi::String subgrip;
        if (qel_key_get_subkey_at(key, i, &sub.key) || qel_key_get_grip(sub.key, subgrip.set()) ||
            !subgrip.c_str()) {
            return false;
        }
        grips.push_back(subgrip.c_str());
    }
    return true;
}

// Saving a G10 store writes the keys it holds but leaves the files of removed keys, which
// would bring the secret keys back at the next load: those files go here, unless another key
// still holds the same secret.
bool
remove_g10_files(cli_qel_t *qel, const std::vector<std::string> &grips)
{
    // One file that cannot be removed does not stop the others; the failure is remembered for the
    // result.
    bool res = true;
    for (const auto &grip : grips) {
        Handle held;
        bool   secret = false;
        // Works only after the key has left the key ring: before that, the lookup would find the
        // very key being removed and keep its files.
        if (!qel_locate_key(qel->ffi, "grip", grip.c_str(), &held.key) && held.key &&
            !qel_key_have_secret(held.key, &secret) && secret) {
            continue;
        }
        std::string file = qel::path::append(qel->cfg.get_str("kr-sec-path"), grip + ".key");
        // A file that is already gone is the wanted outcome, so `ENOENT` is no failure.
        if (qel_unlink(file.c_str()) && errno != ENOENT) {
            cli_error_line(
              "Failed to remove secret key file '%s': %s", file.c_str(), std::strerror(errno));
            res = false;
        }
    }
    return res;
}

// The bits, curve and expiration of the key under `prefix` ("kg-primary", "kg-subkey"...), those
// given, and the hash of its binding signature; `msgs` says which step failed.
bool
set_key_params(const qel_cfg &       cfg,
               qel_op_generate_t     op,
               const std::string &   prefix,
               const SubkeyMessages &msgs)
{
    // With the prefix "kg-subkey" this reads "kg-subkey-bits", and likewise for the curve and
    // expiration below. A setting that is absent causes no call, so the operation keeps what it
    // had.
    if (cfg.has(prefix + "-bits") &&
        qel_op_generate_set_bits(op, (uint32_t) cfg.get_int(prefix + "-bits"))) {
        cli_error_line("%s", msgs.bits);
        return false;
    }
    if (cfg.has(prefix + "-curve") && qel_op_generate_set_curve(op, cfg.get_cstr(prefix + "-curve"))) {
        cli_error_line("%s", msgs.curve);
        return false;
    }
    // A value that cannot be converted and one the library refuses give the same message; in the
    // first case the operation is not touched.
    if (cfg.has(prefix + "-expiration")) {
        uint32_t expiration = 0;
        if (!cfg.get_expiration(prefix + "-expiration", expiration) ||
            qel_op_generate_set_expiration(op, expiration)) {
            cli_error_line("%s", msgs.expiration);
            return false;
        }
    }
    // Not under the prefix, so the primary key and its subkeys share one hash. It is read without
    // asking whether it is set, so the configuration must hold it by now.
    if (qel_op_generate_set_hash(op, cfg.get_cstr("kg-hash"))) {
        cli_error_line("Failed to set hash algorithm.");
        return false;
    }
    return true;
}

// The texts are matched to the fields of `SubkeyMessages` by position: two swapped strings would
// still compile and blame the wrong step.
const SubkeyMessages PRIMARY_MESSAGES = {"Failed to initialize key generation.",
                                         "Failed to set key bits.",
                                         "Failed to set key curve.",
                                         "Failed to set primary key expiration."};

} // namespace

const SubkeyMessages FIRST_SUBKEY_MESSAGES = {"Failed to initialize subkey generation.",
                                              "Failed to set subkey bits.",
                                              "Failed to set subkey curve.",
                                              "Failed to set subkey expiration."};

// Adds one subkey to `primary` from the settings under `prefix`. The caller owns the handle put
// into `subkey`, which should be empty on entry, and still has to protect the new subkey and save
// the key rings.
bool
cli_qel_generate_subkey(cli_qel_t *           qel,
                        qel_key_handle_t      primary,
                        const std::string &   prefix,
                        const SubkeyMessages &msgs,
                        GenerateOp &          genop,
                        qel_key_handle_t &    subkey)
{
    const qel_cfg &cfg = qel->cfg;
    // The create call below writes a new pointer into `genop.op`, so the operation that made the
    // previous key has to be released first.
    genop.reset();
    if (qel_op_generate_subkey_create(
          &genop.op, qel->ffi, primary, cfg.get_cstr(prefix + "-alg"))) {
        cli_error_line("%s", msgs.init);
        return false;
    }
    if (!set_key_params(cfg, genop.op, prefix, msgs)) {
        return false;
    }
    // The key can be fetched only from an operation that has run; the short circuit keeps a failed
    // run from reaching the second call.
    if (qel_op_generate_execute(genop.op) || qel_op_generate_get_key(genop.op, &subkey)) {
        cli_error_line("Subkey generation failed.");
        return false;
    }
    return true;
}

// Asks for a password for this one key and encrypts its secret part with it. It has to run before
// the key rings are saved for the files to hold the protected form.
bool
cli_qel_protect_new_key(cli_qel_t *qel, qel_key_handle_t key)
{
    const qel_cfg &cfg = qel->cfg;
    qelffi::String password(true);
    if (qel_request_password(qel->ffi, key, "protect", password.set())) {
        cli_error_line("Failed to obtain protection password.");
        return false;
    }
    // An empty password is a valid choice: the key stays unprotected and generation goes on.
    if (!password.c_str() || !*password.c_str()) {
        return true;
    }
    // A negative number cast to `size_t` would become enormous (-1 gives the largest value there
    // is), so anything below 1 is passed as 0.
    int iterations = cfg.get_int("kg-prot-iterations");
    if (qel_key_protect(key,
                        password.c_str(),
                        cfg.get_cstr("kg-prot-alg"),
                        nullptr,
                        cfg.get_cstr("kg-prot-hash"),
                        iterations > 0 ? (size_t) iterations : 0)) {
        cli_error_line("Failed to protect key.");
        return false;
    }
    return true;
}

// Writes both rings, whatever changed. True means that both were written; after a false return one
// of them may still be new on disk.
bool
cli_qel_save_keyrings(cli_qel_t *qel)
{
    const qel_cfg &cfg = qel->cfg;
    std::string    ppath = cfg.get_str("kr-pub-path");
    std::string    spath = cfg.get_str("kr-sec-path");
    std::string    sformat = cfg.get_str("kr-sec-format");

    if (sformat == "G10") {
        struct stat st = {};
        if (qel_stat(spath.c_str(), &st)) {
            // Only a missing path is created. Any other stat error, such as a denied search
            // permission, is reported instead of being covered up by a failing `mkdir`.
            if (errno != ENOENT) {
                cli_error_line("stat(%s): %s", spath.c_str(), std::strerror(errno));
                return false;
            }
            // Secret keys go in here, so the owner alone gets access (mode 0700). `mkdir` makes
            // just the last component: the parent directory must exist.
            if (::mkdir(spath.c_str(), S_IRWXU)) {
                cli_error_line("mkdir(%s, S_IRWXU): %s", spath.c_str(), std::strerror(errno));
                return false;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            cli_error_line("G10 keystore should be a directory: %s", spath.c_str());
            return false;
        }
    }

    // A public ring that cannot be written does not keep the secret ring from being saved, but the
    // result is still false.
    bool res = true;
    if (!save_store(qel, ppath, cfg.get_cstr("kr-pub-format"), QEL_LOAD_SAVE_PUBLIC_KEYS)) {
        cli_error_line("failed to write pubring to path '%s'", ppath.c_str());
        res = false;
    }
    if (!save_store(qel, spath, cfg.get_cstr("kr-sec-format"), QEL_LOAD_SAVE_SECRET_KEYS)) {
        cli_error_line("failed to write secring to path '%s'", spath.c_str());
        return false;
    }
    return res;
}

// Makes the primary key and its subkeys in memory, then protects them, then saves once, so a
// failure in the earlier steps leaves the files on disk as they were.
bool
cli_qel_generate_key(cli_qel_t *qel, const char *username)
{
    qel_cfg &cfg = qel->cfg;
    // Takes the configuration by reference to complete the "kg-" settings, which everything below
    // reads, so it has to come first.
    if (!cli_qel_set_generate_params(cfg, false)) {
        cli_error_line("Key generation setup failed.");
        return false;
    }

    GenerateOp genop;
    Handle     primary;
    Handle     subkey;
    Handle     subkey2;
    if (qel_op_generate_create(&genop.op, qel->ffi, cfg.get_cstr("kg-primary-alg"))) {
        cli_error_line("%s", PRIMARY_MESSAGES.init);
        return false;
    }
    if (username && qel_op_generate_set_userid(genop.op, username)) {
        cli_error_line("Failed to set userid.");
        return false;
    }
    if (!set_key_params(cfg, genop.op, "kg-primary", PRIMARY_MESSAGES)) {
        return false;
    }
    // Flushed at once, because generation can take a while and a buffered line would show up only
    // afterwards.
    std::fputs("Generating a new key...\n", user_out(qel));
    std::fflush(user_out(qel));
    if (qel_op_generate_execute(genop.op) || qel_op_generate_get_key(genop.op, &primary.key)) {
        cli_error_line("Primary key generation failed.");
        return false;
    }

    if (!cli_qel_generate_subkey(qel,
                         primary.key,
                         "kg-subkey",
                         FIRST_SUBKEY_MESSAGES,
                         genop,
                         subkey.key)) {
        return false;
    }
    // The second subkey is optional. Without its algorithm setting `subkey2.key` stays null, which
    // both loops below check for.
    if (cfg.has("kg-subkey-2-alg") && !cli_qel_generate_subkey(qel,
                                                       primary.key,
                                                       "kg-subkey-2",
                                                       {"Failed to initialize subkey 2 generation.",
                                                        "Failed to set subkey 2 bits.",
                                                        "Failed to set subkey 2 curve.",
                                                        "Failed to set subkey 2 expiration."},
                                                       genop,
                                                       subkey2.key)) {
        return false;
    }

    // Protection waits until the subkeys exist, since binding them takes a signature by the
    // primary's secret key. Each key gets its own password request.
    for (qel_key_handle_t key : {primary.key, subkey.key, subkey2.key}) {
        if (key && !cli_qel_protect_new_key(qel, key)) {
            return false;
        }
    }

    if (!cli_qel_save_keyrings(qel)) {
        return false;
    }
    for (qel_key_handle_t key : {primary.key, subkey.key, subkey2.key}) {
        if (key) {
            cli_qel_print_key_info(stdout, qel->ffi, key, true, false);
        }
    }
    return true;
}

bool
cli_qel_export_keys(cli_qel_t *qel, const char *text)
{
    // This one setting decides the search, the armor header and the export flags, which must
    // agree.
    bool       secret = qel->cfg.get_bool("secret");
    KeyHandles handles;
    if (!keys_or_message(qel, handles, text, secret ? CLI_SEARCH_SECRET : 0)) {
        return false;
    }

    // Declared in this order so that the armor goes before the output it writes into.
    Output output;
    Output armored;
    output.out = cli_qel_output_to_specifier(qel, qel->cfg.get_str("outfile"), false);
    if (!output.out) {
        return false;
    }
    if (qel_output_to_armor(output.out, &armored.out, secret ? "secret key" : "public key")) {
        return false;
    }
    bool res = true;
    // A primary key takes its subkeys along, so in secret mode its flags are secret plus subkeys;
    // a subkey found by itself is exported alone. The first failure ends the loop and the command.
    for (auto key : handles.keys) {
        bool primary = false;
        if (qel_key_is_primary(key, &primary)) {
            res = false;
            break;
        }
        uint32_t flags = secret ? QEL_KEY_EXPORT_SECRET : QEL_KEY_EXPORT_PUBLIC;
        if (primary) {
            flags |= QEL_KEY_EXPORT_SUBKEYS;
        }
        qel_result_t code = qel_key_export(key, armored.out, flags);
        if (code) {
            // Say why: secret keys held in key files, for one, cannot be exported as packets.
            const char *why = qel_result_to_string(code);
            cli_error_line("Failed to export key: %s", why ? why : "unknown error");
            res = false;
            break;
        }
    }
    // A failed export leaves the armor unfinished, so that its file is dropped. Finishing the
    // armor only writes its end into the output below, which must be finished too.
    return res && !qel_output_finish(armored.out) && finished(output.out);
}

bool
cli_qel_export_autocrypt_key(cli_qel_t *qel, const char *text)
{
    KeyHandles handles;
    if (!keys_or_message(qel, handles, text, 0)) {
        return false;
    }
    std::string override_uid;
    // A user ID given in the settings applies to every exported key, in place of the choice made
    // by `autocrypt_uid`; of several given, the first is used.
    bool        have_override = qel->cfg.get_count("userid") > 0;
    if (have_override) {
        override_uid = qel->cfg.get_str("userid", 0);
    }

    Output output;
    output.out = cli_qel_output_to_specifier(qel, qel->cfg.get_str("outfile"), false);
    if (!output.out) {
        return false;
    }
    std::string search = text ? text : "";
    for (auto key : handles.keys) {
        bool primary = false;
        if (qel_key_is_primary(key, &primary)) {
            return false;
        }
        // Autocrypt data is built around a primary key with its user ID, so subkeys among the
        // matches are passed over.
        if (!primary) {
            continue;
        }
        std::string uid;
        bool        have_uid = false;
        if (have_override) {
            uid = override_uid;
            have_uid = true;
        } else if (!autocrypt_uid(key, search, uid, have_uid)) {
            return false;
        }
        // Keys follow one another in the same output. A key without user IDs passes null for the
        // ID.
        if (qel_key_export_autocrypt(key, nullptr, have_uid ? uid.c_str() : nullptr, output.out, 0)) {
            return false;
        }
    }
    return finished(output.out);
}

// Writes a revocation signature out for later use. Unlike `cli_qel_revoke_key` it does not save
// the key rings.
bool
cli_qel_export_revocation(cli_qel_t *qel, const char *text)
{
    KeyHandles handles;
    if (!single_key(qel, handles, text, 0)) {
        return false;
    }
    Output output;
    output.out = cli_qel_output_to_specifier(qel, qel->cfg.get_str("outfile"), false);
    if (!output.out) {
        return false;
    }
    const qel_cfg &cfg = qel->cfg;
    return !qel_key_export_revocation(handles.keys[0],
                                      output.out,
                                      QEL_KEY_EXPORT_ARMORED,
                                      cfg_or_null(cfg, "hash"),
                                      cfg_or_null(cfg, "rev-type"),
                                      cfg_or_null(cfg, "rev-reason")) &&
           finished(output.out);
}

bool
cli_qel_revoke_key(cli_qel_t *qel, const char *text)
{
    KeyHandles handles;
    if (!single_key(qel, handles, text, CLI_SEARCH_SUBKEYS)) {
        return false;
    }
    const qel_cfg &  cfg = qel->cfg;
    qel_key_handle_t key = handles.keys[0];
    bool             revoked = false;
    if (qel_key_is_revoked(key, &revoked)) {
        cli_error_line("Error getting key revocation status.");
        return false;
    }
    // Without this check a repeated command would add one more revocation signature each time.
    if (revoked && !cfg.get_bool("force")) {
        cli_error_line("Error: key '%s' is revoked already. Use --force to generate another "
                       "revocation signature.",
                       text ? text : "");
        return false;
    }
    qel_result_t ret = qel_key_revoke(
      key, 0, cfg_or_null(cfg, "hash"), cfg_or_null(cfg, "rev-type"), cfg_or_null(cfg, "rev-reason"));
    if (ret) {
        cli_error_line("Failed to revoke a key: error %d", (int) ret);
        return false;
    }
    if (!cli_qel_save_keyrings(qel)) {
        return false;
    }

    // The key is revoked and saved: what follows only shows it.
    bool sub = false;
    if (qel_key_is_sub(key, &sub)) {
        cli_error_line("Failed to get key info");
        return true;
    }
    qelffi::String grip;
    // A subkey is looked up through its primary, so the listing starts from the primary key
    // whichever of the two was revoked.
    if ((sub ? qel_key_get_primary_grip(key, grip.set()) : qel_key_get_grip(key, grip.set())) ||
        !grip.c_str()) {
        cli_error_line("Failed to get primary key grip.");
        return true;
    }
    // Releases the handle that `key` still points to, so `key` must not be used from here on. The
    // grip is held separately and outlives it.
    handles.clear();
    if (!qel->keys_matching(handles.keys, grip.c_str(), CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER) ||
        handles.keys.empty()) {
        cli_error_line("Failed to search for revoked key.");
        return true;
    }
    for (auto found : handles.keys) {
        cli_qel_print_key_info(user_out(qel), qel->ffi, found, false, false);
    }
    return true;
}

// Removes a key from memory, then from the stores. What the later steps need to know about it is
// read before the removal.
bool
cli_qel_remove_key(cli_qel_t *qel, const char *text)
{
    KeyHandles handles;
    if (!single_key(qel, handles, text, CLI_SEARCH_SUBKEYS)) {
        return false;
    }
    qel_key_handle_t key = handles.keys[0];
    bool             secret = false;
    bool             primary = false;
    if (qel_key_have_secret(key, &secret)) {
        cli_error_line("Error getting secret key presence.");
        return false;
    }
    if (qel_key_is_primary(key, &primary)) {
        cli_error_line("Key error.");
        return false;
    }
    // The question is asked only for a key with a secret part and without "force". Declining ends
    // the command with false and nothing changed.
    if (secret && !qel->cfg.get_bool("force") &&
        !cli_qel_get_confirmation(
          qel, "Key '%s' has corresponding secret key. Do you really want to delete it?",
          text ? text : "")) {
        return false;
    }
    // Collected while the key can still be queried. For other formats, or without a secret key,
    // the list stays empty and `remove_g10_files` has nothing to do.
    std::vector<std::string> grips;
    if (secret && qel->cfg.get_str("kr-sec-format") == "G10" && !secret_grips(key, primary, grips)) {
        cli_error_line("Key error.");
        return false;
    }
    // A primary key with a secret gets all three flags; a public subkey gets the first alone,
    // which leaves its primary key in place.
    uint32_t flags = QEL_KEY_REMOVE_PUBLIC;
    if (secret) {
        flags |= QEL_KEY_REMOVE_SECRET;
    }
    if (primary) {
        flags |= QEL_KEY_REMOVE_SUBKEYS;
    }
    qel_result_t ret = qel_key_remove(key, flags);
    if (ret) {
        cli_error_line("Failed to remove the key: error %d", (int) ret);
        return false;
    }
    // Key files are deleted only after the rings have been saved, so a failed save does not cost
    // the secret key files as well.
    return cli_qel_save_keyrings(qel) && remove_g10_files(qel, grips);
}
