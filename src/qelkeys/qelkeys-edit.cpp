// Editing one existing key: a new expiration, a new subkey, and the check and fix of the bits of
// a Curve25519 ECDH secret subkey.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli-handles.h"
#include "fficli.h"
#include "qelkeys-cmds.h"
#include "qelkeys-keygen.h"
#include "qelkeys-tui.h"

namespace {

// The same failures as the wrappers raise, where the call is made on a plain handle.
#define EDIT_CALL(call, text)                                 \
    do {                                                      \
        qel_result_t edit_res_ = (call);                      \
        if (edit_res_ != QEL_SUCCESS) {                       \
            throw qelffi::ffi_exception(edit_res_, (text));   \
        }                                                     \
    } while (0)

// Exactly one secret key matching `str`, in `found`.
bool
single_secret_key(cli_qel_t &qel, KeyHandles &found, const std::string &str, int flags)
{
    // The hits go into the caller's `found`, which must outlive each use of the handle the caller
    // takes from found.keys[0].
    if (!qel.keys_matching(found.keys, str, flags)) {
        fprintf(stderr, "Secret keys matching '%s' not found.\n", str.c_str());
        return false;
    }
    // Several hits stop the edit before anything is changed; the caller can then rely on
    // found.keys[0] being the one key meant.
    if (found.keys.size() > 1) {
        fprintf(stderr, "Ambiguous input: too many keys found for '%s'.\n", str.c_str());
        return false;
    }
    return true;
}

} // namespace

// Counts the requested edits first and goes on only when there is exactly one, so the order of the
// tests further down never decides between two options. An ffi_exception from the chosen edit ends
// here as a message and false.
bool
cli_qel_t::edit_key(const std::string &str)
{
    int actions = 0;
    // The expiration counts by being present, the other options by being true: a "key-expire" of 0
    // is still a request, namely to remove the expiration. With "key-expire" and a true
    // "add-subkey", `actions` is 2 and nothing is edited.
    if (cfg.has("key-expire")) {
        actions++;
    }
    for (const char *opt : {"fix-25519-bits", "check-25519-bits", "add-subkey"}) {
        if (cfg.get_bool(opt)) {
            actions++;
        }
    }
    if (!actions) {
        fprintf(stderr, "You should specify one of the editing options for --edit-key.\n");
        return false;
    }
    if (actions > 1) {
        fprintf(stderr, "Only one key edit option can be executed at a time.\n");
        return false;
    }
    try {
        if (cfg.get_bool("check-25519-bits")) {
            return fix_cv25519_subkey(str, true);
        }
        if (cfg.get_bool("fix-25519-bits")) {
            return fix_cv25519_subkey(str, false);
        }
        if (cfg.get_bool("add-subkey")) {
            return add_new_subkey(str);
        }
        // One option was counted and the three switches are off, so it can only be "key-expire".
        return set_key_expire(str);
    } catch (const qelffi::ffi_exception &e) {
        fprintf(stderr, "FFI call error: %s.\n", e.call);
        return false;
    }
}

bool
cli_qel_t::set_key_expire(const std::string &str)
{
    KeyHandles found;
    // With CLI_SEARCH_SUBKEYS the text may name a subkey. add_new_subkey leaves this flag out
    // because it uses what it finds as the primary key.
    if (!single_secret_key(*this, found, str, CLI_SEARCH_SECRET | CLI_SEARCH_SUBKEYS)) {
        return false;
    }
    qel_key_handle_t key = found.keys[0];
    uint32_t         period = 0;
    if (!cfg.get_expiration("key-expire", period)) {
        fprintf(stderr, "Failed to set key expiration.\n");
        return false;
    }
    // The user counts the period from now; the key stores it counted from its creation. A
    // period of 0 removes the expiration and stays 0.
    uint32_t expiry = 0;
    if (period) {
        uint32_t creation = 0;
        if (qel_key_get_creation(key, &creation)) {
            fprintf(stderr, "Failed to set key expiration.\n");
            return false;
        }
        // A date is its own end; reading the clock again could move it by a second.
        uint64_t end = 0;
        if (!cfg.parse_date(cfg.get_str("key-expire"), end)) {
            // Example: a key created at 1000, the clock at 5000 and a period of 600 give an end of
            // 5600, and the key stores 5600 - 1000 = 4600.
            end = cfg.time() + period;
        }
        // An end equal to the creation time would give 0, which removes the expiration instead of
        // setting one, and an earlier end would wrap around in the unsigned subtraction. The upper
        // bound keeps the cast to 32 bits from cutting the value.
        if (end <= creation || end - creation > UINT32_MAX) {
            fprintf(stderr, "Failed to set key expiration.\n");
            return false;
        }
        expiry = (uint32_t) (end - creation);
    }
    // This changes the key behind the handle; the stores receive the new value only with the save
    // that follows, so a failed save fails the whole command.
    if (qel_key_set_expiration(key, expiry)) {
        fprintf(stderr, "Failed to set key expiration.\n");
        return false;
    }
    if (!cli_qel_save_keyrings(this)) {
        return false;
    }
    cli_qel_print_key_info(stdout, ffi, key, true, false);
    return true;
}

// Settles the generation settings first, with questions in expert mode, and only then looks for
// the primary key. The new subkey is generated, protected and saved in this order, so a failed
// generation or protection returns before the stores are written.
bool
cli_qel_t::add_new_subkey(const std::string &str)
{
    if (!cli_qel_set_generate_params(cfg, true)) {
        fprintf(stderr, "Subkey generation setup failed.\n");
        return false;
    }
    KeyHandles found;
    if (!single_secret_key(*this, found, str, CLI_SEARCH_SECRET)) {
        return false;
    }
    qel_key_handle_t primary = found.keys[0];
    GenerateOp       gen;
    qel_key_handle_t subkey = nullptr;
    bool             made =
      cli_qel_generate_subkey(this, primary, "kg-subkey", FIRST_SUBKEY_MESSAGES, gen, subkey);
    // The handle gets its owner before `made` is looked at, so each return below releases it.
    KeyPtr           newkey(subkey);
    if (!made || !cli_qel_protect_new_key(this, subkey)) {
        return false;
    }
    if (!cli_qel_save_keyrings(this)) {
        return false;
    }
    cli_qel_print_key_info(stdout, ffi, primary, true, false);
    cli_qel_print_key_info(stdout, ffi, subkey, true, false);
    return true;
}

// Returns the key only when exactly one matches. Null stands for both none and several, and
// `count`, when given, tells the two apart.
std::unique_ptr<qelffi::Key>
cli_qel_t::key_matching(const std::string &str, int flags, std::size_t *count)
{
    KeyHandles found;
    keys_matching(found.keys, str, flags);
    if (count) {
        *count = found.keys.size();
    }
    if (found.keys.size() != 1) {
        return nullptr;
    }
    auto key = std::make_unique<qelffi::Key>(found.keys[0], true);
    // The returned Key now holds this handle. Taking it off the list keeps `found` from still
    // holding it when it goes out of scope.
    found.keys.clear();
    return key;
}

// A failing library call also answers false, so the caller then prints its own message about the
// wrong kind of key after the one from here.
bool
cli_qel_t::is_cv25519_subkey(qelffi::Key &key)
{
    try {
        if (key.is_primary()) {
            return false;
        }
        return key.alg() == "ECDH" && key.curve() == "Curve25519";
    } catch (const qelffi::ffi_exception &e) {
        fprintf(stderr, "FFI call error: %s.\n", e.call);
        return false;
    }
}

// An empty `hash` is the mark of an unprotected key, and fix_cv25519_subkey tests it to decide
// whether a password is needed at all. After a false return the three outputs may be only partly
// filled.
bool
cli_qel_t::get_protection(qelffi::Key &key, std::string &hash, std::string &cipher,
                          std::size_t &iterations)
{
    try {
        bool prot = false;
        EDIT_CALL(qel_key_is_protected(key.handle(), &prot), "qel_key_is_protected(handle_, &prot)");
        if (!prot) {
            hash.clear();
            cipher.clear();
            iterations = 0;
            return true;
        }
        hash = key.protection_hash();
        cipher = key.protection_cipher();
        EDIT_CALL(qel_key_get_protection_iterations(key.handle(), &iterations),
                  "qel_key_get_protection_iterations(handle_, &iterations)");
        return true;
    } catch (const qelffi::ffi_exception &e) {
        fprintf(stderr, "FFI call error: %s\n", e.call);
        return false;
    }
}

// A null password means the key is used as it is, without unlocking. `tweaked` is written only
// when the check itself worked, so it has a meaning only after a true return.
bool
cli_qel_t::check_cv25519_bits(qelffi::Key &key, qelffi::String &password, bool &tweaked)
{
    const char *pass = password.c_str();
    if (pass && qel_key_unlock(key.handle(), pass)) {
        fprintf(stderr, "Error: failed to unlock key. Did you specify valid password?\n");
        return false;
    }
    bool ok = true;
    try {
        bool res = false;
        EDIT_CALL(qel_key_25519_bits_tweaked(key.handle(), &res),
                  "qel_key_25519_bits_tweaked(handle_, &tweaked)");
        tweaked = res;
    } catch (const qelffi::ffi_exception &) {
        fprintf(stderr, "Error: failed to check whether key's bits are tweaked.\n");
        ok = false;
    }
    // A key unlocked above is locked again even when the check failed, which is why the failure is
    // kept in `ok` instead of returning at once.
    if (pass) {
        qel_key_lock(key.handle());
    }
    return ok;
}

// Checks the bits and, unless `checkonly` is set, corrects them. The protection settings are read
// before anything changes, because the key is unprotected for the change and must afterwards get
// the same cipher, hash and iteration count back.
bool
cli_qel_t::fix_cv25519_subkey(const std::string &str, bool checkonly)
{
    std::size_t count = 0;
    auto        key = key_matching(str, CLI_SEARCH_SECRET | CLI_SEARCH_SUBKEYS, &count);
    if (!key) {
        if (!count) {
            fprintf(stderr, "Secret keys matching '%s' not found.\n", str.c_str());
        } else {
            fprintf(stderr,
                    "Ambiguous input: too many keys found for '%s'. Did you use keyid or "
                    "fingerprint?\n",
                    str.c_str());
        }
        return false;
    }
    cli_qel_print_key_info(user_out, ffi, key->handle(), true, false);
    if (!is_cv25519_subkey(*key)) {
        fprintf(stderr, "Error: specified key is not Curve25519 ECDH subkey.\n");
        return false;
    }
    std::string hash, cipher;
    std::size_t iterations = 0;
    if (!get_protection(*key, hash, cipher, iterations)) {
        return false;
    }
    // Wiped by its destructor on every way out.
    qelffi::String password(true);
    if (!hash.empty() &&
        (qel_request_password(ffi, key->handle(), "unprotect", password.set()) ||
         !password.c_str())) {
        fprintf(stderr, "Error: failed to obtain protection password.\n");
        return false;
    }
    bool tweaked = false;
    if (!check_cv25519_bits(*key, password, tweaked)) {
        return false;
    }
    // Here true means that the bits are already right, so a check that finds bits in need of
    // fixing makes the command return false.
    if (checkonly) {
        fprintf(user_out,
                tweaked ? "Cv25519 key bits are set correctly and do not require fixing.\n" :
                          "Warning: Cv25519 key bits need fixing.\n");
        return tweaked;
    }
    if (tweaked) {
        fprintf(stderr, "Warning: key's bits are fixed already, no action is required.\n");
        return true;
    }
    // check_cv25519_bits has locked the key again, so the password is used once more, this time to
    // take the protection off for the change.
    if (!hash.empty()) {
        if (qel_key_unprotect(key->handle(), password.c_str())) {
            fprintf(stderr, "Error: failed to unprotect key. Did you specify valid password?\n");
            return false;
        }
        if (qel_key_unlock(key->handle(), nullptr)) {
            fprintf(stderr, "Error: failed to unlock key.\n");
            return false;
        }
    }
    if (qel_key_25519_bits_tweak(key->handle())) {
        fprintf(stderr, "Error: failed to tweak key's bits.\n");
        return false;
    }
    // Protection returns before the save. If it fails, the function leaves without writing the
    // stores, so the unprotected key is not saved from here.
    if (!hash.empty() && !key->protect(password.c_str(), cipher, hash, iterations)) {
        fprintf(stderr, "Error: failed to protect key back.\n");
        return false;
    }
    return cli_qel_save_keyrings(this);
}
