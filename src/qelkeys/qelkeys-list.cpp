// Listing the keys that match a text, and importing keys or lone signatures into the key stores.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli-handles.h"
#include "fficli.h"
#include "qelkeys-cmdline.h"
#include "qelkeys-cmds.h"

using json = nlohmann::ordered_json;

namespace {

// What one run of the key import changed.
struct ImportTally {
    // Counts the entries of every result, also those that tally_import then skips for not being
    // objects.
    std::size_t           processed = 0;
    // The sets hold fingerprints, so a key that is reported as new by two results of the same run
    // counts once. `unchanged` is a plain number and counts entries.
    std::set<std::string> new_pub;
    std::set<std::string> new_sec;
    std::set<std::string> updated;
    std::size_t           unchanged = 0;
    // Decides two things in import_keys: whether the stores are saved, and whether a later library
    // error is only a warning.
    bool                  changed = false;
};

// The text under `name`; empty when `obj` is no object or holds no text there.
std::string
json_text(const json &obj, const char *name)
{
    // On a value that is not an object, find gives end(), so import_sigs may pass its entries
    // without checking them first.
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) {
        return "";
    }
    return it->get<std::string>();
}

// Reads one import result: false (after its message) when it is not what the library writes.
bool
tally_import(cli_qel_t *qel, const char *text, ImportTally &tally)
{
    json res;
    try {
        res = json::parse(text);
    } catch (const json::exception &) {
        fprintf(stderr, "invalid key import resulting JSON\n");
        return false;
    }
    // The order matters: indexing by name throws on most values that are not objects, and on an
    // object without "keys" it would add a null entry.
    if (!res.is_object() || !res.contains("keys") || !res["keys"].is_array()) {
        fprintf(stderr, "invalid key import JSON contents\n");
        return false;
    }
    const json &keys = res["keys"];
    tally.processed += keys.size();
    for (const auto &key : keys) {
        if (!key.is_object()) {
            continue;
        }
        std::string pub = json_text(key, "public");
        std::string sec = json_text(key, "secret");
        std::string fp = json_text(key, "fingerprint");
        // Public and secret parts are judged apart, so one entry can land in several sets: with
        // "public" unchanged and "secret" new, it counts as a new secret key and not as unchanged.
        if (pub == "new") {
            tally.new_pub.insert(fp);
            tally.changed = true;
        }
        if (sec == "new") {
            tally.new_sec.insert(fp);
            tally.changed = true;
        }
        if (pub == "updated" || sec == "updated") {
            tally.updated.insert(fp);
            tally.changed = true;
        }
        // A key that this run has already added or updated is not counted as unchanged when it
        // turns up again; it is printed once more instead.
        if ((pub == "unchanged" || sec == "unchanged") && !tally.new_pub.count(fp) &&
            !tally.new_sec.count(fp) && !tally.updated.count(fp)) {
            tally.unchanged++;
            continue;
        }
        qel_key_handle_t handle = nullptr;
        // The key is looked up only to print it. It has been tallied already, so a failed lookup
        // costs the printout but neither the count nor the save.
        if (qel_locate_key(qel->ffi, "fingerprint", fp.c_str(), &handle) || !handle) {
            fprintf(stderr, "failed to locate key with fingerprint %s\n", fp.c_str());
            continue;
        }
        cli_qel_print_key_info(stdout, qel->ffi, handle, true, false);
        qel_key_handle_destroy(handle);
    }
    return true;
}

// Imports in a loop, with QEL_IMPORT_SINGLE set for each call, until the library reports the end
// of the input. Keys read before a faulty one are therefore already in the loaded stores when the
// error appears.
bool
import_keys(cli_qel_t *qel, qel_input_t input, const std::string &spec)
{
    uint32_t flags = QEL_IMPORT_PUBLIC | QEL_IMPORT_SECRET | QEL_IMPORT_SINGLE | QEL_IMPORT_BASE64;
    if (qel->cfg.get_bool("permissive")) {
        flags |= QEL_IMPORT_PERMISSIVE;
    }
    ImportTally tally;
    bool        res = true;
    for (;;) {
        char *       text = nullptr;
        qel_result_t ret = qel_import_keys(qel->ffi, input, flags, &text);
        if (ret == QEL_ERROR_EOF) {
            break;
        }
        if (ret) {
            // An error after at least one change leaves the result true, so that the keys already
            // taken in are saved and reported; an error with nothing changed is a failure.
            if (tally.changed) {
                fprintf(stderr, "warning: not all data was processed.\n");
            } else {
                fprintf(stderr, "failed to import key(s) from %s, stopping.\n", spec.c_str());
                res = false;
            }
            break;
        }
        bool ok = false;
        try {
            ok = tally_import(qel, text, tally);
        } catch (...) {
            qel_buffer_destroy(text);
            throw;
        }
        qel_buffer_destroy(text);
        if (!ok) {
            res = false;
            break;
        }
    }
    // Printed after a failure too, since earlier rounds of the loop may have brought in keys, and
    // those are still saved below.
    fprintf(stderr,
            "Import finished: %zu key%s processed, %zu new public keys, %zu new secret keys, %zu "
            "updated, %zu unchanged.\n",
            tally.processed, tally.processed == 1 ? "" : "s", tally.new_pub.size(),
            tally.new_sec.size(), tally.updated.size(), tally.unchanged);
    if (tally.changed) {
        // The default key is chosen after the import, so the new keys are already loaded by then.
        if (qel->cfg.get_str("kr-def-key").empty()) {
            qel->set_defkey();
        }
        // Keys the user asked to import and that are not written must not look imported.
        if (!cli_qel_save_keyrings(qel)) {
            fprintf(stderr, "failed to save keyrings\n");
            res = false;
        }
    }
    return res;
}

// Takes the whole input in one call, unlike import_keys, and writes the stores only when at least
// one signature is new.
bool
import_sigs(cli_qel_t *qel, qel_input_t input, const std::string &spec)
{
    char *text = nullptr;
    if (qel_import_signatures(qel->ffi, input, 0, &text)) {
        fprintf(stderr, "Failed to import signatures from %s\n", spec.c_str());
        return false;
    }
    json res;
    bool parsed = true;
    try {
        res = json::parse(text);
    } catch (const json::exception &) {
        parsed = false;
    }
    // `res` holds its own copy of the data, so the text can go before the checks, and none of the
    // returns below has to release it. That is why a parse error is only noted in `parsed` until
    // here.
    qel_buffer_destroy(text);
    if (!parsed || !res.is_object() || !res.contains("sigs") || !res["sigs"].is_array()) {
        fprintf(stderr, "Invalid signature import result\n");
        return false;
    }
    int newsigs = 0, unchanged = 0, unknown = 0;
    for (const auto &sig : res["sigs"]) {
        // A status that is missing or not a text counts as unknown.
        std::string pub = json_text(sig, "public");
        std::string sec = json_text(sig, "secret");
        // One new side is enough: "new" with "unchanged" counts as one new signature, and each
        // entry falls into exactly one of the three counts.
        if (pub == "new" || sec == "new") {
            newsigs++;
        } else if (pub == "unchanged" || sec == "unchanged") {
            unchanged++;
        } else {
            unknown++;
        }
    }
    fprintf(stderr, "Import finished: %d new signature%s, %d unchanged, %d unknown.\n", newsigs,
            newsigs == 1 ? "" : "s", unchanged, unknown);
    if (newsigs && !cli_qel_save_keyrings(qel)) {
        fprintf(stderr, "Failed to save keyrings\n");
        return false;
    }
    return true;
}

} // namespace

void
clear_key_handles(std::vector<qel_key_handle_t> &keys)
{
    destroy_key_handles(keys);
}

bool
cli_qel_list_keys(cli_qel_t *qel, const char *text)
{
    bool secret = qel->cfg.get_bool("secret");
    bool sigs = qel->cfg.get_bool("with-sigs");
    int  flags = (secret ? CLI_SEARCH_SECRET : 0) | CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER;
    try {
        KeyHandles found;
        // A null `text` is searched for as an empty string. Finding nothing is a failure for the
        // caller, though its message goes to stdout like the listing.
        if (!qel->keys_matching(found.keys, text ? text : "", flags)) {
            fprintf(stdout, "Key(s) not found.\n");
            return false;
        }
        fprintf(stdout, "%d key%s found\n", (int) found.keys.size(),
                found.keys.size() == 1 ? "" : "s");
        for (auto key : found.keys) {
            cli_qel_print_key_info(stdout, qel->ffi, key, secret, sigs);
        }
        fprintf(stdout, "\n");
        return true;
    } catch (const qelffi::ffi_exception &e) {
        fprintf(stderr, "FFI call error: %s.\n", e.call);
        return false;
    }
}

bool
cli_qel_import(cli_qel_t *qel, int cmd, const char *spec)
{
    if (!spec || !*spec) {
        fprintf(stderr, "Import path isn't specified\n");
        return false;
    }
    InputPtr input(cli_qel_input_from_specifier(qel, spec, nullptr));
    if (!input.get()) {
        fprintf(stderr, "Failed to create input for %s\n", spec);
        return false;
    }
    bool sigs = cmd == CMD_IMPORT_SIGS;
    // Only CMD_IMPORT looks at the content. CMD_IMPORT_SIGS has set `sigs` above, and any other
    // command is taken as an import of keys.
    if (cmd == CMD_IMPORT) {
        char *kind = nullptr;
        if (qel_guess_contents(input.get(), &kind)) {
            fprintf(stderr, "Warning! Failed to guess content type to import. Assuming keys.\n");
        }
        // After a failed guess `kind` may still be null, and a std::string must not be built from
        // null; the test leaves `sigs` false, which means keys.
        sigs = kind && std::string(kind) == "signature";
        qel_buffer_destroy(kind);
    }
    try {
        return sigs ? import_sigs(qel, input.get(), spec) : import_keys(qel, input.get(), spec);
    } catch (const qelffi::ffi_exception &e) {
        fprintf(stderr, "FFI call error: %s.\n", e.call);
        return false;
    }
}
