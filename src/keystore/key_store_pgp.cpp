// OpenPGP keyrings: transferable keys read from a source into a key store, and a store written
// back as plain packets, public keys first, then secret keys.
#include <exception>
#include <new>
#include <string>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-packet.h"
#include "packets/stream-transferable.h"

namespace qel {

namespace {

// Accepts null because a subkey may be loaded without a primary key, and the failure message of
// add_ts_subkey still has to print something.
std::string
keyid_hex(const Key *key)
{
    if (!key) {
        return "(null)";
    }
    return bin_to_hex(key->keyid().data(), key->keyid().size(), HexFormat::Lowercase);
}

} // namespace

qel_result_t
KeyStore::load_pgp(pgp_source_t &src, bool skip_errors)
{
    return load_pgp(src, skip_errors, nullptr);
}

// With `parsed` set, the keys are only handed to the caller and the store stays unchanged; adding
// them is then a separate step through add_ts_keys. With null, they are parsed, prepared and added
// in one go.
qel_result_t
KeyStore::load_pgp(pgp_source_t &src, bool skip_errors, pgp_key_sequence_t *parsed)
{
    try {
        pgp_key_sequence_t keys;
        qel_result_t       ret = process_pgp_keys(src, parsed ? *parsed : keys, skip_errors, true);
        // A parse error ends here too, so none of the keys read before it reach the store.
        if (ret || parsed) {
            return ret;
        }
        std::vector<PreparedKey> prepared = prepare_keys(keys.keys);
        return add_ts_keys(keys.keys, prepared, 0);
    } catch (const std::bad_alloc &) {
        // Running out of memory is passed on to the caller rather than reported as bad input.
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_BAD_PARAMETERS;
    }
}

// Pairs tkeys[i] with prepared[first + i], so a batch can be a slice of a longer prepared list:
// with first = 100, the third key uses prepared[102]. An entry that is past the end or not ready
// gives null, and the key is then built from its packets. The first failure stops the loop, and
// keys added before it stay in the store.
qel_result_t
KeyStore::add_ts_keys(std::vector<pgp_transferable_key_t> &tkeys,
                      std::vector<PreparedKey> &            prepared,
                      size_t                                first)
{
    for (size_t i = 0; i < tkeys.size(); i++) {
        size_t       at = first + i;
        PreparedKey *prep = (at < prepared.size()) && prepared[at].ready ? &prepared[at] : nullptr;
        if (!add_ts_key(tkeys[i], prep)) {
            return QEL_ERROR_BAD_STATE;
        }
    }
    return QEL_SUCCESS;
}

qel_result_t
KeyStore::load_pgp_key(pgp_source_t &src, bool skip_errors)
{
    pgp_transferable_key_t key;
    qel_result_t           ret = process_pgp_key_auto(src, key, true, skip_errors);
    // With skip_errors a format error is not final: whatever was read into `key` before it is
    // still examined below.
    if (ret && (!skip_errors || (ret != QEL_ERROR_BAD_FORMAT))) {
        return ret;
    }
    // A reserved tag means that no primary key was read. Then a lone subkey is added without a
    // primary, and if there is none either, the call succeeds without adding anything.
    if (key.key.tag != PGP_PKT_RESERVED) {
        return add_ts_key(key) ? QEL_SUCCESS : QEL_ERROR_BAD_STATE;
    }
    if (!key.subkeys.empty()) {
        return add_ts_subkey(key.subkeys.front(), nullptr) ? QEL_SUCCESS : QEL_ERROR_BAD_STATE;
    }
    return QEL_SUCCESS;
}

bool
KeyStore::add_ts_key(pgp_transferable_key_t &tkey)
{
    return add_ts_key(tkey, nullptr);
}

// Adds the primary first, then its subkeys, which need the stored primary to link to. When `prep`
// is given, its `subkeys` and `sublogs` must have an entry for each element of tkey.subkeys, as
// they are indexed in step without a check.
bool
KeyStore::add_ts_key(pgp_transferable_key_t &tkey, PreparedKey *prep)
{
    Key *added = nullptr;
    {
        // The pause lasts until the end of this inner block, so it is over before revalidate()
        // runs.
        ValidationPause pause(disable_validation);
        try {
            // The key is revalidated below, after its subkeys.
            if (prep) {
                // Messages captured during preparation are emitted now, so they appear where the
                // key is added.
                log_replay(prep->log);
                added = add_key_from(*prep->primary, prep->primary.get(), true);
            } else {
                Key key(std::move(tkey));
                added = add_key_from(key, &key, true);
            }
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            QEL_LOG("failed to add key: %s", e.what());
            return false;
        }
        if (!added) {
            QEL_LOG("Failed to add key to key store.");
            return false;
        }
        // `added` is used again after each insertion, so the store must keep the addresses of its
        // keys stable while it grows.
        for (size_t i = 0; i < tkey.subkeys.size(); i++) {
            Key *                                pre = prep ? &prep->subkeys[i] : nullptr;
            const std::vector<LogCapture::Line> *log = prep ? &prep->sublogs[i] : nullptr;
            if (!add_ts_subkey(tkey.subkeys[i], added, pre, log)) {
                QEL_LOG("Failed to add subkey to key store.");
                // `added` must not be used after this call, hence the immediate return.
                remove_key(*added, false);
                return false;
            }
        }
    }
    added->revalidate(*this);
    return true;
}

bool
KeyStore::add_ts_subkey(const pgp_transferable_subkey_t &tskey, Key *primary)
{
    return add_ts_subkey(tskey, primary, nullptr, nullptr);
}

// `log` may be null only when `prepared` is null. A prepared key is moved into the store and so
// can be used only once.
bool
KeyStore::add_ts_subkey(const pgp_transferable_subkey_t &      tskey,
                        Key *                                  primary,
                        Key *                                  prepared,
                        const std::vector<LogCapture::Line> *log)
{
    try {
        if (prepared) {
            // Made unlinked ahead; linked here, where making it would have linked it.
            log_replay(*log);
            // Linking reads the prepared key, so it has to come before the move below.
            if (primary) {
                primary->link_subkey_fp(*prepared);
            }
            return add_key(std::move(*prepared)) != nullptr;
        }
        Key subkey(tskey, primary);
        return add_key(std::move(subkey)) != nullptr;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("failed to create subkey: %s", e.what());
        QEL_LOG("primary key is %s", keyid_hex(primary).c_str());
        return false;
    }
}

namespace {

// The primary keys of one kind (public or secret), each followed by its subkeys.
bool
do_write(KeyStore &store, pgp_dest_t &dst, bool secret)
{
    for (const Key &key : store.keys) {
        // Subkeys are passed over here and written through the fingerprint list of their primary,
        // in that primary's pass. A subkey that no primary lists is therefore not written.
        if (!key.is_primary() || (key.is_secret() != secret)) {
            continue;
        }
        if (key.format != KeyFormat::GPG) {
            QEL_LOG("incorrect format (conversions not supported): %d",
                    static_cast<int>(key.format));
            return false;
        }
        key.write(dst);
        // Write errors are taken from the destination's state, so it is checked after each key.
        if (dst.write_error) {
            return false;
        }
        for (const auto &fp : key.subkey_fps()) {
            const Key *subkey = store.get_key(fp);
            if (!subkey) {
                QEL_LOG("Missing subkey");
                // A listed subkey that is absent from the store is logged and left out, and the
                // write can still succeed.
                continue;
            }
            subkey->write(dst);
            if (dst.write_error) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Makes two passes over the store: public A, secret B, public C come out as A, C, B. If the first
// pass fails, the second is not started, and packets already sent to `dst` are not withdrawn.
bool
KeyStore::write_pgp(pgp_dest_t &dst)
{
    try {
        return do_write(*this, dst, false) && do_write(*this, dst, true);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        // A key whose order lists name a signature it does not hold.
        QEL_LOG("%s", e.what());
        return false;
    }
}

} // namespace qel
