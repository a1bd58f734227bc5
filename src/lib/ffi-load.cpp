// Exported: loading key stores, importing keys and lone signatures, saving and emptying the
// stores, and counting their keys.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/ffi-io.h"
#include "lib/ffi-types.h"
#include "lib/json-utils.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "packets/stream-sig.h"

namespace {

// Loading, unloading and saving share these two bits, so a flag picks the same store in all three.
constexpr uint32_t LOAD_PUBLIC = QEL_LOAD_SAVE_PUBLIC_KEYS;
constexpr uint32_t LOAD_SECRET = QEL_LOAD_SAVE_SECRET_KEYS;

// A keybox holds keyring keys: its keys carry the keyring format.
qel::KeyFormat
comparable(qel::KeyFormat fmt)
{
    // Both sides of format_fits go through this mapping, so keyring keys fit a keybox store and
    // keybox keys a keyring store, while other formats fit only themselves.
    return fmt == qel::KeyFormat::KBX ? qel::KeyFormat::GPG : fmt;
}

bool
format_fits(const qel::Key &key, const qel::KeyStore &store)
{
    return comparable(key.format) == comparable(store.format);
}

const char *
key_status_text(pgp_key_import_status_t status)
{
    // The import loop starts both statuses at this value, so it stands for a store the key was not
    // offered to. Importing without the secret flag, for example, reports "none" for the secret
    // store.
    if (status == PGP_KEY_IMPORT_STATUS_UNKNOWN) {
        return "none";
    }
    return id_str_pair::lookup(qel::key_import_status_map, status, "none");
}

const char *
sig_status_text(pgp_sig_import_status_t status)
{
    if (status == PGP_SIG_IMPORT_STATUS_UNKNOWN) {
        return "none";
    }
    return id_str_pair::lookup(qel::sig_import_status_map, status, "none");
}

// One key bound for one of the library object's stores: the temporary store's key itself, or
// a public-only copy of it.
struct Placement {
    // Not owned: one of the library object's two stores.
    qel::KeyStore *          store;
    // Points into the temporary store, which must outlive the plan and keep its keys unchanged
    // until place_keys is done.
    const qel::Key *         key;
    // Filled for the public store only. place_keys moves the key out of it, so source() must not
    // be used after the add.
    std::optional<qel::Key> copy;
    const char *             fail_msg;

    const qel::Key &source() const { return copy ? *copy : *key; }
};

// A stored key of the other kind (primary against subkey) under the same fingerprint makes the
// store refuse the key.
bool
store_refuses(const qel::KeyStore &store, const qel::Key &key)
{
    // Asked while the plan is being made, so that this refusal comes before any store is changed.
    // A stored primary key and a new subkey with its fingerprint clash, unless the new key is in
    // the G10 format.
    const qel::Key *stored = store.get_key(key.fp());
    return stored && stored->is_subkey() != key.is_subkey() && key.format != qel::KeyFormat::G10;
}

// Adds every placement, or on a failure takes out again the keys that this call brought in,
// so that the stores keep the keys they held before.
qel_result_t
place_keys(qel_ffi_st *ffi, std::vector<Placement> &plan)
{
    // The undo list keeps fingerprints, not key pointers, and so looks up each key afresh when it
    // has to be taken out.
    struct Added {
        qel::KeyStore *  store;
        pgp::Fingerprint fp;
    };
    std::vector<Added> added;
    added.reserve(plan.size());
    for (auto &place : plan) {
        // Has to be asked before the add, after which the key would be found in either case. It
        // also reads the fingerprint before the copy is moved away.
        bool was_there = place.store->get_key(place.source().fp()) != nullptr;
        qel::Key *stored = place.copy ? place.store->add_key(std::move(*place.copy)) :
                                        place.store->add_key(*place.key);
        if (!stored) {
            QEL_LOG_FD(ffi->log(), "%s", place.fail_msg);
            // Takes the keys out latest first and skips those no longer in their store. Keys that
            // were stored before this call are not in the list and stay.
            for (auto it = added.rbegin(); it != added.rend(); ++it) {
                if (qel::Key *key = it->store->get_key(it->fp)) {
                    it->store->remove_key(*key);
                }
            }
            return QEL_ERROR_UNKNOWN;
        }
        // Only keys that are new to the store are noted for the undo. The fingerprint comes from
        // the stored key because the placement's copy has been moved from by now.
        if (!was_there) {
            added.push_back({place.store, stored->fp()});
        }
    }
    return QEL_SUCCESS;
}

// Stops at the first key that is refused and leaves the earlier ones in `to`. qel_save_keys passes
// a temporary store that it drops on failure, so no cleanup is done here.
qel_result_t
copy_store_keys(qel_ffi_st *ffi, qel::KeyStore &to, const qel::KeyStore &from)
{
    for (const auto &key : from.keys) {
        if (!to.add_key(key)) {
            QEL_LOG_FD(ffi->log(), "failed to add key to the store");
            return QEL_ERROR_BAD_STATE;
        }
    }
    return QEL_SUCCESS;
}

qel_result_t
results_out(const qel::json::Value &doc, char **results)
{
    // A null `results` means that the caller wants no report, which is not an error.
    if (!results) {
        return QEL_SUCCESS;
    }
    std::string text = qel::json::dump_pretty(doc);
    char *      copy = strdup(text.c_str());
    // The caller gets its own malloc'd copy of the text. If that fails the imports are already
    // done and stay in the stores; only the report is lost.
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    *results = copy;
    return QEL_SUCCESS;
}

} // namespace

// Reads the input into a temporary store, plans a place for each wanted key, and touches the
// library object's stores only at the end through place_keys. A failure while parsing or planning
// leaves them as they were.
extern "C" QEL_API qel_result_t
qel_load_keys(qel_ffi_t ffi, const char *format, qel_input_t input, uint32_t flags)
{
    if (!ffi || !format || !input) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        if (!(flags & (LOAD_PUBLIC | LOAD_SECRET))) {
            QEL_LOG_FD(ffi->log(), "invalid flags - must have public and/or secret keys");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel::KeyFormat fmt = ffi_key_format(format);
        if (fmt == qel::KeyFormat::None) {
            QEL_LOG_FD(ffi->log(), "invalid key store format: %s", format);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (uint32_t rest = flags & ~(LOAD_PUBLIC | LOAD_SECRET)) {
            QEL_LOG_FD(ffi->log(), "unexpected flags remaining: 0x%X", rest);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        std::unique_ptr<qel::KeyStore> tmp;
        try {
            tmp = std::make_unique<qel::KeyStore>("", ffi->security_ctx, fmt);
        } catch (const std::invalid_argument &) {
            QEL_LOG_FD(ffi->log(), "Failed to create key store of format: %d",
                       static_cast<int>(fmt));
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // A G10 key completes its public fields by grip: first from the keys loaded so far,
        // then from the object's stores and its key callback.
        qel::KeyProvider  own_keys(qel_key_provider_store, tmp.get());
        // The chain is passed without a length, so the null entry marks its end. The array and
        // both providers live on the stack and serve only the load below.
        qel::KeyProvider *chain[] = {&own_keys, &ffi->key_provider, nullptr};
        qel::KeyProvider  provider(qel_key_provider_chained, chain);

        bool loaded;
        // A directory input has no stream to read: the store loads from its own path, which must
        // be set before load is called.
        if (!input->directory_path.empty()) {
            tmp->path = input->directory_path;
            loaded = tmp->load(&provider);
        } else {
            loaded = tmp->load(input->source, &provider);
        }
        if (!loaded) {
            return QEL_ERROR_BAD_FORMAT;
        }

        // Everything is checked and copied before the first key is placed: the input's keys
        // arrive all together or not at all.
        std::vector<Placement> plan;
        for (const auto &key : tmp->keys) {
            // With both flags a secret key is planned twice, whole for the secret store and as a
            // public-only copy for the public store. With only the public flag it still gives the
            // public copy.
            if ((flags & LOAD_SECRET) && key.is_secret()) {
                if (!format_fits(key, *ffi->secret_store)) {
                    QEL_LOG_FD(ffi->log(), "This key format conversion is not yet supported");
                    return QEL_ERROR_NOT_IMPLEMENTED;
                }
                if (store_refuses(*ffi->secret_store, key)) {
                    QEL_LOG_FD(ffi->log(), "Failed to add secret key");
                    return QEL_ERROR_UNKNOWN;
                }
                plan.push_back({ffi->secret_store.get(), &key, std::nullopt,
                                "Failed to add secret key"});
            }
            // G10 keys do not go to the public store. Loading them with the public flag alone
            // places nothing and still succeeds.
            if (!(flags & LOAD_PUBLIC) || key.format == qel::KeyFormat::G10) {
                continue;
            }
            Placement place{ffi->public_store.get(), &key, std::nullopt, "Failed to add public key"};
            try {
                place.copy.emplace(key, true);
            } catch (const std::bad_alloc &) {
                // std::bad_alloc is a std::exception too, so it must be caught first to reach the
                // guard as itself and not be turned into QEL_ERROR_UNKNOWN below.
                throw;
            } catch (const std::exception &e) {
                QEL_LOG("Failed to copy public key part: %s", e.what());
                return QEL_ERROR_UNKNOWN;
            }
            if (!format_fits(key, *ffi->public_store)) {
                QEL_LOG_FD(ffi->log(), "This key format conversion is not yet supported");
                return QEL_ERROR_NOT_IMPLEMENTED;
            }
            if (store_refuses(*ffi->public_store, key)) {
                QEL_LOG_FD(ffi->log(), "Failed to add public key");
                return QEL_ERROR_UNKNOWN;
            }
            plan.push_back(std::move(place));
        }
        // The plan points at keys inside `tmp`, so it has to be carried out before this scope
        // ends.
        return place_keys(ffi, plan);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_unload_keys(qel_ffi_t ffi, uint32_t flags)
{
    if (!ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Unlike loading, passing no flags at all is accepted here and empties nothing.
    if (flags & ~(LOAD_PUBLIC | LOAD_SECRET)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        if (flags & LOAD_PUBLIC) {
            // Handles to the emptied keys stay allocated. Their next check finds the halves
            // missing from the store, and a handle that still has its other half goes on working.
            ffi->public_store->clear();
        }
        if (flags & LOAD_SECRET) {
            ffi->secret_store->clear();
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

// Merges each key of the input into the stores and reports what changed. Nothing is undone: when a
// key fails midway, those before it stay imported and no report is given.
extern "C" QEL_API qel_result_t
qel_import_keys(qel_ffi_t ffi, qel_input_t input, uint32_t flags, char **results)
{
    if (!ffi || !input) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        const uint32_t known = QEL_IMPORT_PUBLIC | QEL_IMPORT_SECRET | QEL_IMPORT_PERMISSIVE |
                               QEL_IMPORT_SINGLE | QEL_IMPORT_BASE64;
        if (!(flags & (QEL_IMPORT_PUBLIC | QEL_IMPORT_SECRET))) {
            QEL_LOG_FD(ffi->log(), "bad flags: need to specify public and/or secret keys");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (uint32_t rest = flags & ~known) {
            QEL_LOG_FD(ffi->log(), "unexpected flags remaining: 0x%X", rest);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        bool          tolerant = flags & QEL_IMPORT_PERMISSIVE;
        qel::KeyStore tmp("", ffi->security_ctx, qel::KeyFormat::GPG);

        // The flag only allows base64. Input that does not look like it goes on to the normal
        // loading, so the flag does no harm with binary or armored data.
        if ((flags & QEL_IMPORT_BASE64) && input->source.is_base64()) {
            if (qel_result_t ret = qel_input_dearmor_if_needed(input, true)) {
                return ret;
            }
        }
        qel_result_t ret;
        if (flags & QEL_IMPORT_SINGLE) {
            ret = qel_input_dearmor_if_needed(input, false);
            // The end of the input is passed back without a log line, because it is how a caller
            // taking keys one at a time learns that there are no more.
            if (ret == QEL_ERROR_EOF) {
                return ret;
            }
            if (ret) {
                QEL_LOG_FD(ffi->log(), "Failed to init/check dearmor.");
                return ret;
            }
            ret = tmp.load_pgp_key(input->source, tolerant);
        } else {
            ret = tmp.load_pgp(input->source, tolerant);
        }
        if (ret) {
            return ret;
        }

        // `keys` refers to the array inside `doc`, so the entries added in the loop appear in the
        // text made from `doc` at the end.
        qel::json::Value doc = qel::json::Value::object();
        qel::json::Value &keys = doc["keys"] = qel::json::Value::array();
        for (const auto &key : tmp.keys) {
            pgp_key_import_status_t pub_status = PGP_KEY_IMPORT_STATUS_UNKNOWN;
            pgp_key_import_status_t sec_status = PGP_KEY_IMPORT_STATUS_UNKNOWN;
            // Without the public flag, plain public keys are skipped and get no entry in the
            // report. A secret key is not skipped, and its public part goes to the public store
            // below even then.
            if (!(flags & QEL_IMPORT_PUBLIC) && key.is_public()) {
                continue;
            }
            if (!ffi->public_store->import_key(key, true, &pub_status)) {
                return QEL_ERROR_BAD_PARAMETERS;
            }
            // Fetched after the import, so this is the merged record, which may hold more than the
            // key just read.
            qel::Key *pub = ffi->public_store->get_key(key.fp());
            if ((flags & QEL_IMPORT_SECRET) && key.is_secret()) {
                // The secret key goes in first, so that the public store's copy has a record to
                // add its data to.
                if (!ffi->secret_store->import_key(key, false, &sec_status)) {
                    return QEL_ERROR_BAD_PARAMETERS;
                }
                // The public store's copy may know user IDs, signatures and subkeys that the
                // secret key lacks.
                if (pub && !ffi->secret_store->import_key(*pub, true)) {
                    return QEL_ERROR_BAD_PARAMETERS;
                }
            } else if (pub_status != PGP_KEY_IMPORT_STATUS_UNCHANGED && pub &&
                       ffi->secret_store->get_key(key.fp())) {
                // New certifications reach the secret key too.
                if (!ffi->secret_store->import_key(*pub, true)) {
                    return QEL_ERROR_BAD_PARAMETERS;
                }
            }
            try {
                qel::json::Value entry = qel::json::Value::object();
                qel::json::add(entry, "public", key_status_text(pub_status));
                qel::json::add(entry, "secret", key_status_text(sec_status));
                qel::json::add(entry, "fingerprint", key.fp());
                qel::json::array_add(keys, std::move(entry));
            } catch (const std::exception &) {
                // By now this key is already in the stores; any failure to build its entry is
                // reported as lack of memory.
                return QEL_ERROR_OUT_OF_MEMORY;
            }
        }
        return results_out(doc, results);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_import_signatures(qel_ffi_t ffi, qel_input_t input, uint32_t flags, char **results)
{
    if (!ffi || !input) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // No flags are defined for this call, so any set bit is refused.
        if (flags) {
            QEL_LOG_FD(ffi->log(), "wrong flags: %d", static_cast<int>(flags));
            return QEL_ERROR_BAD_PARAMETERS;
        }
        std::vector<pgp::pkt::Signature> sigs;
        // All signatures are parsed before the first is imported, so input that fails to parse
        // changes no store.
        if (qel_result_t ret = process_pgp_signatures(input->source, sigs)) {
            QEL_LOG_FD(ffi->log(), "failed to parse signature(s)");
            return ret;
        }
        qel::json::Value doc = qel::json::Value::object();
        qel::json::Value &list = doc["sigs"] = qel::json::Value::array();
        for (const auto &sig : sigs) {
            pgp_sig_import_status_t pub_status = PGP_SIG_IMPORT_STATUS_UNKNOWN;
            pgp_sig_import_status_t sec_status = PGP_SIG_IMPORT_STATUS_UNKNOWN;
            // The return values are not used: the outcome for each store is in its status, and a
            // signature that finds no key does not stop the ones after it.
            ffi->public_store->import_signature(sig, &pub_status);
            ffi->secret_store->import_signature(sig, &sec_status);
            qel::Key *signer = ffi->public_store->get_signer(sig);
            if (!signer) {
                signer = ffi->secret_store->get_signer(sig);
            }
            try {
                qel::json::Value entry = qel::json::Value::object();
                qel::json::add(entry, "public", sig_status_text(pub_status));
                qel::json::add(entry, "secret", sig_status_text(sec_status));
                // The signer's fingerprint is left out of the entry when neither store has the
                // signing key.
                if (signer) {
                    qel::json::add(entry, "signer fingerprint", signer->fp());
                }
                qel::json::array_add(list, std::move(entry));
            } catch (const std::exception &) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
        }
        return results_out(doc, results);
    }
    FFI_GUARD
}

// Gathers the chosen stores' keys in a temporary store of the wanted format and writes that. The
// library object's stores are only read.
extern "C" QEL_API qel_result_t
qel_save_keys(qel_ffi_t ffi, const char *format, qel_output_t output, uint32_t flags)
{
    if (!ffi || !format || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        if (!(flags & (LOAD_PUBLIC | LOAD_SECRET))) {
            QEL_LOG_FD(ffi->log(), "invalid flags - must have public and/or secret keys");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (uint32_t rest = flags & ~(LOAD_PUBLIC | LOAD_SECRET)) {
            QEL_LOG_FD(ffi->log(), "unexpected flags remaining: 0x%X", rest);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel::KeyFormat fmt = ffi_key_format(format);
        if (fmt == qel::KeyFormat::None) {
            QEL_LOG_FD(ffi->log(), "unknown key store format: %s", format);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Other failures while making the store reach the guard with their own codes.
        std::unique_ptr<qel::KeyStore> tmp;
        try {
            tmp = std::make_unique<qel::KeyStore>("", ffi->security_ctx, fmt);
        } catch (const std::invalid_argument &) {
            QEL_LOG_FD(ffi->log(), "Failed to create key store of format: %d",
                       static_cast<int>(fmt));
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (flags & LOAD_PUBLIC) {
            if (qel_result_t ret = copy_store_keys(ffi, *tmp, *ffi->public_store)) {
                return ret;
            }
        }
        // With both flags, a key held in both stores is added to the temporary store twice, the
        // public record first and the secret one after it.
        if (flags & LOAD_SECRET) {
            if (qel_result_t ret = copy_store_keys(ffi, *tmp, *ffi->secret_store)) {
                return ret;
            }
        }
        // Every key is checked before anything is written, so a refused conversion leaves the
        // output untouched. Keyring keys pass for a keybox, but not for a G10 store.
        for (const auto &key : tmp->keys) {
            if (!format_fits(key, *tmp)) {
                QEL_LOG_FD(ffi->log(), "This key format conversion is not yet supported");
                return QEL_ERROR_NOT_IMPLEMENTED;
            }
        }
        // A directory output has no stream: the store writes to its own path, and the flush and
        // `keep` handling below do not apply.
        if (output->directory_path) {
            tmp->path = output->directory_path;
            return tmp->write() ? QEL_SUCCESS : QEL_ERROR_FILE_WRITE;
        }
        if (!tmp->write(output->dest)) {
            // Marks the partial output as not to be kept. The stream's own error is the more exact
            // answer; the general code serves when the writer failed without setting one.
            output->keep = false;
            return output->dest.write_error ? output->dest.write_error : QEL_ERROR_FILE_WRITE;
        }
        // Buffered bytes may fail to be written only at the flush, so the error is read after it.
        // Both `keep` and the returned code then follow from that one value.
        dst_flush(&output->dest);
        output->keep = output->dest.write_error == QEL_SUCCESS;
        return output->dest.write_error;
    }
    FFI_GUARD
}

// The count is a snapshot: later loads, imports and unloads change it.
extern "C" QEL_API qel_result_t
qel_get_public_key_count(qel_ffi_t ffi, size_t *count)
{
    if (!ffi || !count) {
        return QEL_ERROR_NULL_POINTER;
    }
    *count = ffi->public_store->key_count();
    return QEL_SUCCESS;
}

// Counts the secret store on its own, so a key held in both stores shows up in both counts.
extern "C" QEL_API qel_result_t
qel_get_secret_key_count(qel_ffi_t ffi, size_t *count)
{
    if (!ffi || !count) {
        return QEL_ERROR_NULL_POINTER;
    }
    *count = ffi->secret_store->key_count();
    return QEL_SUCCESS;
}
