/*
 * Keeps a keyring in a std::list that owns the keys, with side indexes by fingerprint, key ID,
 * named revoker and missing primary key. An added key is merged into the stored copy with the same
 * fingerprint or put at the end of the list, then linked to its primary key or subkeys, filed in
 * the indexes, and validated or refreshed. A primary key and its subkeys may arrive in either
 * order, because subkeys without a primary key wait in the orphan indexes until it comes. Imports
 * take the same adding path and tell new material from known by comparing raw packet counts.
 */
#include "keystore/qel_key_store.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"

namespace qel {

// The null entry closes the table, so new statuses go before it.
const id_str_pair key_import_status_map[] = {
  {PGP_KEY_IMPORT_STATUS_UNKNOWN, "unknown"},
  {PGP_KEY_IMPORT_STATUS_UNCHANGED, "unchanged"},
  {PGP_KEY_IMPORT_STATUS_UPDATED, "updated"},
  {PGP_KEY_IMPORT_STATUS_NEW, "new"},
  {0, nullptr},
};

const id_str_pair sig_import_status_map[] = {
  {PGP_SIG_IMPORT_STATUS_UNKNOWN, "unknown"},
  {PGP_SIG_IMPORT_STATUS_UNKNOWN_KEY, "unknown key"},
  {PGP_SIG_IMPORT_STATUS_UNCHANGED, "unchanged"},
  {PGP_SIG_IMPORT_STATUS_NEW, "new"},
  {0, nullptr},
};

namespace {

std::string
keyid_str(const Key &key)
{
    return bin_to_hex(key.keyid().data(), key.keyid().size(), HexFormat::Lowercase);
}

std::string
keyid_str(const pgp::KeyID &id)
{
    return bin_to_hex(id.data(), id.size(), HexFormat::Lowercase);
}

std::string
keyid_str(const Key *key)
{
    // The subkey paths log their primary key through this overload, and that pointer may be null.
    return key ? keyid_str(*key) : std::string("(null)");
}

bool
zero_keyid(const pgp::KeyID &id)
{
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// Whether the binding `sig` names `primary` as its issuer.
bool
binding_names(const Signature &sig, const Key &primary)
{
    if (sig.sig.type != PGP_SIG_SUBKEY) {
        return false;
    }
    // Either name is enough. file_orphan files a subkey under both the fingerprint and the key ID
    // of its bindings, so a subkey found through the key ID index has to be accepted here even if
    // its binding carries no fingerprint.
    if (sig.sig.has_keyfp() && sig.sig.keyfp() == primary.fp()) {
        return true;
    }
    return sig.sig.has_keyid() && sig.sig.keyid() == primary.keyid();
}

void
add_unique(std::vector<pgp::Fingerprint> &list, const pgp::Fingerprint &fp)
{
    if (std::find(list.begin(), list.end(), fp) == list.end()) {
        list.push_back(fp);
    }
}

void
erase_value(std::vector<pgp::Fingerprint> &list, const pgp::Fingerprint &fp)
{
    list.erase(std::remove(list.begin(), list.end(), fp), list.end());
}

} // namespace

KeyStore::KeyStore(const std::string &_path, SecurityContext &ctx, KeyFormat _format)
    : path(_path), format(_format), secctx(ctx)
{
    if (format == KeyFormat::None) {
        QEL_LOG("Invalid key store format");
        throw std::invalid_argument("format");
    }
}

KeyStore::~KeyStore()
{
    clear();
}

void
KeyStore::clear()
{
    // The indexes go before the list because keybyfp holds iterators and keybyid_ holds raw
    // pointers into it. next_seq_ is not reset, so keys added later still get higher numbers.
    keybyfp.clear();
    keybyid_.clear();
    revokees_.clear();
    revokers_of_.clear();
    orphans_by_fp_.clear();
    orphans_by_id_.clear();
    keys.clear();
    blobs.clear();
}

size_t
KeyStore::key_count() const
{
    return keys.size();
}

// Expects a fingerprint that is not stored yet: emplace would leave an existing slot alone and the
// new key would be in the list without one. List nodes do not move, so the returned reference
// stays good until this key is erased.
Key &
KeyStore::insert_key(Key &&key)
{
    keys.push_back(std::move(key));
    auto it = std::prev(keys.end());
    try {
        // Sequence numbers rise in list order and are not reused. If three keys get 4, 5 and 6 and
        // the second is removed, 4 and 6 still sort the remaining two as the list has them.
        keybyfp.emplace(it->fp(), Slot{it, next_seq_++});
        keybyid_[it->keyid()].push_back(&*it);
    } catch (...) {
        // Undoes a half-made insertion. The slot is erased only if it points at the new node, so
        // another key's slot survives. The key ID entry is the last step, so no pointer to the
        // node can be left behind, though an empty vector can; get_signer checks for that.
        auto slot = keybyfp.find(it->fp());
        if (slot != keybyfp.end() && slot->second.it == it) {
            keybyfp.erase(slot);
        }
        keys.erase(it);
        throw;
    }
    return *it;
}

void
KeyStore::erase_key(std::list<Key>::iterator it)
{
    const pgp::Fingerprint fp = it->fp();
    auto                   slot = keybyfp.find(fp);
    if (slot != keybyfp.end() && slot->second.it == it) {
        keybyfp.erase(slot);
    }
    auto byid = keybyid_.find(it->keyid());
    if (byid != keybyid_.end()) {
        auto &vec = byid->second;
        // Different keys can share a key ID, so only this key's pointer is taken out and the
        // bucket goes when nothing is left in it.
        vec.erase(std::remove(vec.begin(), vec.end(), &*it), vec.end());
        if (vec.empty()) {
            keybyid_.erase(byid);
        }
    }
    // This drops the revokers the key names. Entries where the key is itself the named revoker
    // stay, so its revokees are found again if it is added back.
    unfile_revokers(fp);
    keys.erase(it);
}

uint64_t
KeyStore::seq_of(const pgp::Fingerprint &fp) const
{
    auto it = keybyfp.find(fp);
    // A fingerprint that is not stored sorts after every stored key.
    return it == keybyfp.end() ? UINT64_MAX : it->second.seq;
}

void
KeyStore::file_revokers(const Key &key)
{
    if (!key.is_primary()) {
        return;
    }
    // Any direct-key self-signature naming a revoker counts here, valid or not: the index only
    // narrows the keys to look at, validation decides.
    FpList named;
    for (size_t i = 0; i < key.keysig_count(); i++) {
        const Signature &sig = key.get_keysig(i);
        if (sig.sig.type == PGP_SIG_DIRECT && sig.sig.has_revoker() && key.is_signer(sig)) {
            add_unique(named, sig.sig.revoker());
        }
    }
    if (named.empty()) {
        return;
    }
    // revokers_of_ mirrors revokees_ so that a removal needs no scan. A key K naming R1 and R2
    // gives revokees_[R1] = {K}, revokees_[R2] = {K} and revokers_of_[K] = {R1, R2}.
    FpList &filed = revokers_of_[key.fp()];
    for (const auto &rev : named) {
        // The same key is filed again after each merge or added signature, so revokers already on
        // its list are skipped to keep the buckets free of duplicates.
        if (std::find(filed.begin(), filed.end(), rev) != filed.end()) {
            continue;
        }
        revokees_[rev].push_back(key.fp());
        filed.push_back(rev);
    }
}

void
KeyStore::unfile_revokers(const pgp::Fingerprint &fp)
{
    auto it = revokers_of_.find(fp);
    if (it == revokers_of_.end()) {
        return;
    }
    // Walks the mirror list to undo file_revokers, so it must run while that list still exists;
    // the list itself is erased last.
    for (const auto &rev : it->second) {
        auto bucket = revokees_.find(rev);
        if (bucket == revokees_.end()) {
            continue;
        }
        erase_value(bucket->second, fp);
        if (bucket->second.empty()) {
            revokees_.erase(bucket);
        }
    }
    revokers_of_.erase(it);
}

// Remembers a subkey without a primary key under every issuer its bindings name, so that
// refresh_subkey_grips can link it when the primary key arrives. Callers may pass any subkey after
// trying to link it, as one already linked returns at once. Fingerprints are stored instead of
// pointers, so an entry may outlive its subkey and is skipped on lookup.
void
KeyStore::file_orphan(const Key &subkey)
{
    if (!subkey.is_subkey() || subkey.has_primary_fp()) {
        return;
    }
    for (size_t i = 0; i < subkey.sig_count(); i++) {
        const Signature &sig = subkey.get_sig(i);
        if (sig.sig.type != PGP_SIG_SUBKEY) {
            continue;
        }
        if (sig.sig.has_keyfp()) {
            add_unique(orphans_by_fp_[sig.sig.keyfp()], subkey.fp());
        }
        if (sig.sig.has_keyid()) {
            add_unique(orphans_by_id_[sig.sig.keyid()], subkey.fp());
        }
    }
}

// Keys naming `revoker` may hold revocations by it that could not be checked while it was absent.
// A full revalidation of such a key follows only when validate_desig_revokes reports true.
void
KeyStore::revisit_revokees(const Key &revoker)
{
    auto it = revokees_.find(revoker.fp());
    if (it == revokees_.end()) {
        return;
    }
    // Revalidation does not change the index, but keep the walk independent of it anyway.
    const FpList revokees = it->second;
    for (const auto &fp : revokees) {
        Key *key = get_key(fp);
        if (!key || key == &revoker) {
            continue;
        }
        if (key->validate_desig_revokes(*this)) {
            key->revalidate(*this);
        }
    }
}

Key *
KeyStore::add_key(const Key &srckey)
{
    return add_key_from(srckey, nullptr);
}

Key *
KeyStore::add_key(Key &&key)
{
    // The key is passed twice: as the source to read and as the object that may be moved from. The
    // move happens only when the key is new to the store; a merge reads it and leaves it as it
    // was.
    return add_key_from(key, &key);
}

Key *
KeyStore::add_subkey(const Key &srckey, Key *oldkey)
{
    return add_subkey_from(srckey, oldkey, nullptr);
}

// Once `srckey` may have been moved from, only the stored key names it.
Key *
KeyStore::add_key_from(const Key &srckey, Key *owned, bool revalidating)
{
    Key *added = nullptr;
    auto found = keybyfp.find(srckey.fp());
    if (found != keybyfp.end()) {
        Key &stored = *found->second.it;
        // A G10 key is not merged: the stored key is returned untouched, without refresh or
        // validation.
        if (srckey.format == KeyFormat::G10) {
            return &stored;
        }
        if (stored.is_subkey() != srckey.is_subkey()) {
            // One fingerprint, two kinds: the same key material used as a primary key and as a
            // subkey. Merging them would graft one onto the other.
            QEL_LOG("key %s is stored as a %s", keyid_str(srckey).c_str(),
                    stored.is_subkey() ? "subkey" : "primary key");
            return nullptr;
        }
        if (srckey.is_subkey()) {
            return add_subkey_from(srckey, &stored, nullptr);
        }
        try {
            if (!stored.merge(srckey)) {
                QEL_LOG("failed to merge key %s", keyid_str(srckey).c_str());
                return nullptr;
            }
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            QEL_LOG("failed to merge key %s: %s", keyid_str(srckey).c_str(), e.what());
            return nullptr;
        }
        added = &stored;
    } else {
        if (srckey.is_subkey()) {
            return add_subkey_from(srckey, nullptr, owned);
        }
        // Taken before the insertion, because the error log below can no longer read the ID from a
        // source that was moved from.
        const pgp::KeyID id = srckey.keyid();
        try {
            added = &insert_key(owned ? std::move(*owned) : Key(srckey, false));
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            QEL_LOG("key %s copying failed", keyid_str(id).c_str());
            QEL_LOG("%s", e.what());
            return nullptr;
        }
        // Subkeys that were loaded before this primary key are linked to it now. A failure is only
        // logged and the key stays in the store. Subkeys that come later find the key through
        // primary_key instead.
        if (!refresh_subkey_grips(*added)) {
            QEL_LOG("failed to refresh subkey grips for %s", keyid_str(*added).c_str());
        }
    }
    // Needed after a merge too, since the merged copy may have brought direct-key signatures
    // naming further revokers.
    file_revokers(*added);

    // With disable_validation set, or for a key that is already validated, only the derived data
    // is refreshed.
    if (!disable_validation && !added->validated()) {
        added->revalidate(*this);
    } else if (!added->refresh_data(secctx, revalidating)) {
        QEL_LOG("Failed to refresh key %s data", keyid_str(*added).c_str());
    }
    // Comes last, so the keys naming this one as revoker are checked against its updated state.
    revisit_revokees(*added);
    return added;
}

// With `oldkey` null the subkey is new and gets inserted and linked; otherwise `srckey` is merged
// into `oldkey`. A missing primary key is not an error: the subkey is stored and filed as an
// orphan.
Key *
KeyStore::add_subkey_from(const Key &srckey, Key *oldkey, Key *owned)
{
    Key *primary = nullptr;
    Key *stored = nullptr;
    if (!oldkey) {
        // Looked up before the insertion, while `srckey` still has its signatures and has not been
        // moved from.
        primary = primary_key(srckey);
        const pgp::KeyID         id = srckey.keyid();
        std::list<Key>::iterator it;
        try {
            stored = &insert_key(owned ? std::move(*owned) : Key(srckey, false));
            it = keybyfp.find(stored->fp())->second.it;
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            QEL_LOG("key %s copying failed", keyid_str(id).c_str());
            QEL_LOG("primary key is %s", keyid_str(primary).c_str());
            QEL_LOG("%s", e.what());
            return nullptr;
        }
        if (primary) {
            try {
                primary->link_subkey_fp(*stored);
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &e) {
                QEL_LOG("key %s copying failed", keyid_str(*stored).c_str());
                QEL_LOG("primary key is %s", keyid_str(primary).c_str());
                QEL_LOG("%s", e.what());
                // Only the entry made here goes: the primary keeps what it had.
                primary->remove_subkey_fp(stored->fp());
                // Must follow the unlinking, which reads the fingerprint from the node that is
                // freed here.
                erase_key(it);
                return nullptr;
            }
        }
    } else {
        stored = oldkey;
        primary = primary_key(*oldkey);
        // The stored copy may still be an orphan while the incoming one carries a link or binding
        // that leads to a stored primary key.
        if (!primary) {
            primary = primary_key(srckey);
        }
        // When the copies name different primary keys, the one chosen above keeps the subkey and
        // the other, if stored, drops it from its list, so that two primary keys do not both claim
        // it.
        if (srckey.has_primary_fp() && oldkey->has_primary_fp() &&
            srckey.primary_fp() != oldkey->primary_fp()) {
            QEL_LOG("Warning: different primary keys for subkey %s", keyid_str(srckey).c_str());
            Key *other = get_key(srckey.primary_fp());
            if (other && other != primary) {
                other->remove_subkey_fp(srckey.fp());
            }
        }
        try {
            if (!oldkey->merge(srckey, primary)) {
                QEL_LOG("failed to merge subkey %s", keyid_str(srckey).c_str());
                QEL_LOG("primary key is %s", keyid_str(primary).c_str());
                return nullptr;
            }
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            QEL_LOG("failed to merge subkey %s", keyid_str(srckey).c_str());
            QEL_LOG("primary key is %s", keyid_str(primary).c_str());
            QEL_LOG("%s", e.what());
            return nullptr;
        }
    }
    // Runs for merged subkeys as well, since a merge can add bindings with new issuers. It does
    // nothing if the subkey has a primary key by now.
    file_orphan(*stored);

    if (!disable_validation && !stored->validated()) {
        stored->validate_subkey(primary, secctx);
    }
    if (!stored->refresh_data(primary, secctx)) {
        QEL_LOG("Failed to refresh subkey %s data", keyid_str(*stored).c_str());
        QEL_LOG("primary key is %s", keyid_str(primary).c_str());
    }
    return stored;
}

// Links the waiting orphans to a primary key that has just been stored. Returns false if given a
// subkey or if a link throws; std::bad_alloc is passed on.
bool
KeyStore::refresh_subkey_grips(Key &key)
{
    if (key.is_subkey()) {
        QEL_LOG("wrong argument");
        return false;
    }
    // Candidates from both indexes, in store order, each once.
    std::vector<std::pair<uint64_t, Key *>> cands;
    auto collect = [&](FpList &list) {
        for (const auto &fp : list) {
            auto slot = keybyfp.find(fp);
            if (slot == keybyfp.end()) {
                continue;
            }
            Key *sub = &*slot->second.it;
            // An entry can be out of date: the subkey may have been removed or linked to a primary
            // key since it was filed.
            if (!sub->is_subkey() || sub->has_primary_fp()) {
                continue;
            }
            cands.emplace_back(slot->second.seq, sub);
        }
    };
    auto byfp = orphans_by_fp_.find(key.fp());
    if (byfp != orphans_by_fp_.end()) {
        collect(byfp->second);
    }
    auto byid = orphans_by_id_.find(key.keyid());
    if (byid != orphans_by_id_.end()) {
        collect(byid->second);
    }
    // A subkey whose binding carries both fingerprint and key ID is collected twice. Sorting by
    // sequence number restores store order and puts equal pairs side by side, which std::unique
    // needs: 7, 4, 7 becomes 4, 7, 7 and then 4, 7.
    std::sort(cands.begin(), cands.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());

    bool ok = true;
    for (auto &cand : cands) {
        Key *sub = cand.second;
        if (sub->has_primary_fp()) {
            continue;
        }
        for (size_t i = 0; i < sub->sig_count(); i++) {
            // One binding naming the key is enough, so the loop stops at the first match and the
            // subkey is linked once.
            if (!binding_names(sub->get_sig(i), key)) {
                continue;
            }
            try {
                key.link_subkey_fp(*sub);
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &e) {
                QEL_LOG("%s", e.what());
                ok = false;
            }
            break;
        }
        if (!ok) {
            // Returning before the orphan lists are erased keeps the remaining subkeys filed for a
            // later attempt. Those linked so far are then skipped, as they have a primary key.
            return false;
        }
    }
    // Every subkey filed under this key names it by one of its bindings and is linked now.
    if (byfp != orphans_by_fp_.end()) {
        orphans_by_fp_.erase(byfp);
    }
    if (byid != orphans_by_id_.end()) {
        orphans_by_id_.erase(byid);
    }
    return true;
}

Key *
KeyStore::primary_key(const Key &subkey)
{
    if (!subkey.is_subkey()) {
        return nullptr;
    }
    // A recorded link decides alone. If that primary key is not stored the result is null, and the
    // bindings are not tried.
    if (subkey.has_primary_fp()) {
        Key *primary = get_key(subkey.primary_fp());
        return primary && primary->is_primary() ? primary : nullptr;
    }
    // Without a link, the first binding whose signer is a stored primary key wins; nothing is
    // verified here.
    for (size_t i = 0; i < subkey.sig_count(); i++) {
        const Signature &sig = subkey.get_sig(i);
        if (sig.sig.type != PGP_SIG_SUBKEY) {
            continue;
        }
        Key *signer = get_signer(sig.sig);
        if (signer && signer->is_primary()) {
            return signer;
        }
    }
    return nullptr;
}

Key *
KeyStore::get_key(const pgp::Fingerprint &fpr)
{
    auto it = keybyfp.find(fpr);
    return it == keybyfp.end() ? nullptr : &*it->second.it;
}

const Key *
KeyStore::get_key(const pgp::Fingerprint &fpr) const
{
    auto it = keybyfp.find(fpr);
    return it == keybyfp.end() ? nullptr : &*it->second.it;
}

Key *
KeyStore::get_subkey(const Key &key, size_t idx)
{
    if (idx >= key.subkey_count()) {
        return nullptr;
    }
    // The result is also null when the primary key lists a subkey that the store does not hold.
    return get_key(key.get_subkey_fp(idx));
}

Signature *
KeyStore::add_key_sig(const pgp::Fingerprint &   keyfp,
                      const pgp::pkt::Signature &sig,
                      const pgp_userid_pkt_t *   uid,
                      bool                       front)
{
    Key *key = get_key(keyfp);
    if (!key) {
        return nullptr;
    }
    bool  desig = false;
    Key * signer = get_signer(sig);
    // A revocation counts as a designated one when its signer is not the key's own authority: the
    // key itself for a key revocation, its primary key for a subkey revocation. A key revocation
    // on A signed by B sets `desig`; signed by A it does not. With an unknown signer it stays
    // false.
    if (signer) {
        if (sig.type == PGP_SIG_REV_SUBKEY && signer->fp() != key->primary_fp()) {
            desig = true;
        }
        if (sig.type == PGP_SIG_REV_KEY && signer->fp() != key->fp()) {
            desig = true;
        }
    }
    // PGP_UID_NONE puts the signature on the key itself. A given user ID must already be on the
    // key, otherwise nothing is added.
    uint32_t uidx = PGP_UID_NONE;
    if (uid) {
        uidx = key->uid_idx(*uid);
        if (uidx == PGP_UID_NONE) {
            QEL_LOG("Attempt to add signature on non-existing userid.");
            return nullptr;
        }
    }
    Signature &stored = key->add_sig(sig, uidx, front);
    // The new signature may name a revoker, so the index is brought up to date before any
    // validation.
    file_revokers(*key);
    if (desig) {
        key->validate_desig_revokes(*this);
    }
    if (key->is_primary()) {
        key->refresh_data(secctx);
    } else {
        // The primary key passed here is null for an orphan subkey.
        key->refresh_data(primary_key(*key), secctx);
    }
    return &stored;
}

Key *
KeyStore::get_signer(const pgp::pkt::Signature &sig, const KeyProvider *prov)
{
    std::unique_ptr<KeySearch> search;
    if (sig.has_keyfp()) {
        pgp::Fingerprint fp = sig.keyfp();
        // The fingerprint takes precedence: if it is present but not stored, the store is not
        // searched by key ID and only the provider can still supply the signer.
        if (Key *key = get_key(fp)) {
            return key;
        }
        search = std::make_unique<KeyFingerprintSearch>(fp);
    } else if (sig.has_keyid()) {
        pgp::KeyID id = sig.keyid();
        if (zero_keyid(id)) {
            // The wildcard of hidden recipients would match any key; no key made this.
            QEL_LOG("No way to search for the signer.");
            return nullptr;
        }
        auto it = keybyid_.find(id);
        if (it != keybyid_.end() && !it->second.empty()) {
            // Among keys sharing the ID, the one added first is returned. The caller has to verify
            // the signature to know whether it is the right one.
            return it->second.front();
        }
        search = std::make_unique<KeyIDSearch>(id);
    } else {
        QEL_LOG("No way to search for the signer.");
        return nullptr;
    }
    // Without a provider the search ends at the store's own keys.
    if (!prov) {
        return nullptr;
    }
    return prov->request_key(*search, PGP_OP_VERIFY, false);
}

Key *
KeyStore::import_key(const Key &srckey, bool pubkey, pgp_key_import_status_t *status)
{
    try {
        const Key *old = get_key(srckey.fp());
        // Zero stands for a key that is not stored yet, which the status below relies on. The
        // count has to be taken before add_key, as a merge changes the stored key in place.
        size_t     before = old ? old->rawpkt_count() : 0;
        Key        copy(srckey, pubkey);
        Key *      added = nullptr;
        {
            // The inner block ends the pause right after the key is added, so the single
            // revalidation below sees the complete merged key.
            ValidationPause pause(disable_validation);
            added = add_key(copy);
        }
        if (!added) {
            QEL_LOG("failed to add key to the keyring");
            return nullptr;
        }
        size_t after = added->rawpkt_count();
        // A known key that gained no packets and is already validated is not validated again.
        if (after > before || !added->validated()) {
            added->revalidate(*this);
        }
        // Written only on success; the failure returns leave the caller's value alone. Counts
        // going from 0 to 5 mean new, from 5 to 7 updated, and from 5 to 5 unchanged.
        if (status) {
            if (after <= before) {
                *status = PGP_KEY_IMPORT_STATUS_UNCHANGED;
            } else {
                *status = before ? PGP_KEY_IMPORT_STATUS_UPDATED : PGP_KEY_IMPORT_STATUS_NEW;
            }
        }
        return added;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return nullptr;
    }
}

namespace {

// A key holding only `key`'s public packet and `sig` as a key-level signature.
Key
key_with_sig(const Key &key, const pgp::pkt::Signature &sig)
{
    // The same key packet gives the same fingerprint, so add_key merges this temporary key into
    // the stored one instead of inserting it.
    Key tmp(pgp_key_pkt_t(key.pkt(), true));
    tmp.add_sig(sig, PGP_UID_NONE);
    return tmp;
}

// `sig` checked (a subkey's against its primary key `primary`, a primary key's with nullptr) and
// merged into `key` in `store`: new when it added a packet.
pgp_sig_import_status_t
merge_sig(KeyStore &store, Key &key, const pgp::pkt::Signature &sig, Key *primary)
{
    try {
        Key  tmp = key_with_sig(key, sig);
        bool refreshed =
          primary ? tmp.refresh_data(primary, store.secctx) : tmp.refresh_data(store.secctx);
        if (!refreshed) {
            QEL_LOG("Failed to add signature to the key.");
            return PGP_SIG_IMPORT_STATUS_UNKNOWN;
        }
        // `key` must be the store's own object: add_key finds its target by fingerprint, and the
        // gain shows only on that object. A count going from 9 to 10 means new, and one staying at
        // 9 means the signature was there already.
        size_t before = key.rawpkt_count();
        if (!store.add_key(tmp)) {
            QEL_LOG("Failed to add key with imported sig to the keyring");
            return PGP_SIG_IMPORT_STATUS_UNKNOWN;
        }
        return key.rawpkt_count() > before ? PGP_SIG_IMPORT_STATUS_NEW :
                                             PGP_SIG_IMPORT_STATUS_UNCHANGED;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return PGP_SIG_IMPORT_STATUS_UNKNOWN;
    }
}

} // namespace

pgp_sig_import_status_t
KeyStore::import_signature(Key &key, const pgp::pkt::Signature &sig)
{
    if (key.is_subkey()) {
        return import_subkey_signature(key, sig);
    }
    if (sig.type != PGP_SIG_DIRECT && sig.type != PGP_SIG_REV_KEY) {
        QEL_LOG("Wrong signature type: %d", static_cast<int>(sig.type));
        return PGP_SIG_IMPORT_STATUS_UNKNOWN;
    }
    return merge_sig(*this, key, sig, nullptr);
}

pgp_sig_import_status_t
KeyStore::import_subkey_signature(Key &key, const pgp::pkt::Signature &sig)
{
    if (sig.type != PGP_SIG_SUBKEY && sig.type != PGP_SIG_REV_SUBKEY) {
        return PGP_SIG_IMPORT_STATUS_UNKNOWN;
    }
    // The signer is resolved first because merge_sig needs the primary key to refresh the
    // temporary subkey. An orphan subkey is turned down, as there is no linked primary key to
    // compare the signer with.
    Key *signer = get_signer(sig);
    if (!signer || !key.has_primary_fp()) {
        QEL_LOG("No primary grip or primary key");
        return PGP_SIG_IMPORT_STATUS_UNKNOWN_KEY;
    }
    if (signer->fp() != key.primary_fp()) {
        QEL_LOG("Wrong subkey signature's signer.");
        return PGP_SIG_IMPORT_STATUS_UNKNOWN;
    }
    return merge_sig(*this, key, sig, signer);
}

// Finds the key a revocation is about, which the signature does not say: the signer itself, or a
// key that names the signer as its revoker. The answer comes from trying the signature over each
// candidate. If none fits, the signer is returned.
Key &
KeyStore::revocation_target(Key &signer, const pgp::pkt::Signature &sig)
{
    auto validates_over = [&](const Key &target) {
        // A copy is checked, so the trial results are not written to the caller's signature.
        Signature probe(sig);
        probe.uid = PGP_UID_NONE;
        signer.validate_sig(target, probe, secctx);
        return probe.validity.valid();
    };
    if (validates_over(signer)) {
        return signer;
    }
    auto it = revokees_.find(signer.fp());
    if (it == revokees_.end()) {
        return signer;
    }
    // Sorted by sequence number, so the candidate stored first is tried first whatever the order
    // in which the revokers were filed.
    FpList cands = it->second;
    std::sort(cands.begin(), cands.end(), [&](const auto &a, const auto &b) {
        return seq_of(a) < seq_of(b);
    });
    for (const auto &fp : cands) {
        Key *key = get_key(fp);
        if (!key || key == &signer || !key->is_primary()) {
            continue;
        }
        // The index also lists keys whose naming signature may be invalid, so the key's own
        // revoker list has to confirm the signer before the signature is tried.
        bool named = false;
        for (size_t i = 0; i < key->revoker_count() && !named; i++) {
            named = key->get_revoker(i) == signer.fp();
        }
        if (named && validates_over(*key)) {
            return *key;
        }
    }
    return signer;
}

Key *
KeyStore::import_signature(const pgp::pkt::Signature &sig, pgp_sig_import_status_t *status)
{
    if (status) {
        *status = PGP_SIG_IMPORT_STATUS_UNKNOWN;
    }
    if (sig.type != PGP_SIG_DIRECT && sig.type != PGP_SIG_REV_KEY) {
        return nullptr;
    }
    Key *signer = get_signer(sig);
    if (!signer || !signer->is_primary()) {
        if (status) {
            *status = PGP_SIG_IMPORT_STATUS_UNKNOWN_KEY;
        }
        return nullptr;
    }
    Key *target = signer;
    // Only a revocation can concern another key; a direct-key signature goes to its signer.
    if (sig.type == PGP_SIG_REV_KEY) {
        try {
            target = &revocation_target(*signer, sig);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            return nullptr;
        }
    }
    pgp_sig_import_status_t res = import_signature(*target, sig);
    if (status) {
        *status = res;
    }
    // The target is returned whatever the import gave, so a non-null result does not mean the
    // signature was added; `status` tells that.
    return target;
}

// Removes the stored key with this fingerprint. With `subkeys` set, the subkeys of a primary key
// go too; otherwise they stay as orphans. Removing a subkey also takes it off its primary key's
// list.
bool
KeyStore::remove_key(const Key &key, bool subkeys)
{
    auto found = keybyfp.find(key.fp());
    if (found == keybyfp.end()) {
        return false;
    }
    auto             it = found->second.it;
    Key &            stored = *it;
    pgp::Fingerprint fp = stored.fp();
    if (stored.is_primary()) {
        const FpList subfps = stored.subkey_fps();
        for (const auto &subfp : subfps) {
            auto sub = keybyfp.find(subfp);
            if (sub == keybyfp.end()) {
                continue;
            }
            Key &subkey = *sub->second.it;
            if (subkeys) {
                erase_key(sub->second.it);
                continue;
            }
            // Only a subkey that points back at this key is released; one linked to another
            // primary key keeps its link.
            if (subkey.has_primary_fp() && subkey.primary_fp() == fp) {
                subkey.unset_primary_fp();
                // Has to follow the unlinking, since file_orphan ignores a linked subkey. Once
                // filed, the subkey is linked again if the primary key is added back.
                file_orphan(subkey);
            }
        }
    } else if (stored.has_primary_fp()) {
        if (Key *primary = primary_key(stored)) {
            primary->remove_subkey_fp(fp);
        }
    }
    // `key` may be the stored object itself, so neither it nor `stored` can be used after this.
    erase_key(it);
    return true;
}

// Returns the first match after `after`, or from the start if that is null. Passing each result
// back in walks all matches in store order until null comes.
Key *
KeyStore::search(const KeySearch &search, Key *after)
{
    if (auto fps = dynamic_cast<const KeyFingerprintSearch *>(&search)) {
        Key *key = get_key(fps->get_fp());
        // A fingerprint has at most one stored key, so there is no next match.
        if (after) {
            if (after != key) {
                QEL_LOG("searching with invalid after param");
            }
            return nullptr;
        }
        return key;
    }
    auto it = keys.begin();
    if (after) {
        auto slot = keybyfp.find(after->fp());
        // `after` must be the stored object, not an equal copy, because the search resumes from
        // its place in the list.
        if (slot == keybyfp.end() || &*slot->second.it != after) {
            QEL_LOG("searching with non-keyrings after param");
            return nullptr;
        }
        it = std::next(slot->second.it);
    }
    bool by_grip = search.type() == KeySearch::Type::Grip;
    for (; it != keys.end(); ++it) {
        // Keys without a valid grip are passed over before matching, so a grip search does not
        // compare against them.
        if (by_grip && !it->grip_valid()) {
            continue;
        }
        if (search.matches(*it)) {
            return &*it;
        }
    }
    return nullptr;
}

} // namespace qel
