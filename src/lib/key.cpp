/*
 * Builds one key or subkey from parsed packets and keeps its signatures, user IDs and subkey links
 * consistent while they are edited. Signature records live in sigs_map_ by ID; sigs_ lists the IDs
 * with the key's own signatures first and then those of each user ID in turn, while keysigs_ and
 * the user IDs hold their own shares of that list. Loading goes through append_sig, which also
 * records each position in order_, so that reading by index can skip the map lookup. Later edits
 * call order_changed before touching the lists, because positions and record addresses may no
 * longer hold.
 */
#include "lib/key.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-packet.h"

namespace qel {

/* Construction */

Key::Key(const pgp_key_pkt_t &pkt) : pkt_(pkt)
{
    // The order of the tests matters: material must be known to exist before its algorithm is
    // read.
    if (!is_key_pkt(pkt_.tag) || !pkt_.material || pkt_.material->alg() == PGP_PKA_NOTHING) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    fingerprint_ = pgp::Fingerprint(pkt_);
    // Not every key has a grip. The zero fill gives grip_ a defined value in that case, and
    // grip_valid_ tells it apart from a real one, which KeyGripSearch relies on.
    grip_valid_ = pkt_.material->grip(grip_);
    if (!grip_valid_) {
        grip_.fill(0);
    }
    // An unprotected secret key is usable from the start.
    if (is_secret_key_pkt(pkt_.tag) && pkt_.sec_protection.s2k.usage == PGP_S2KU_NONE) {
        // No password is needed, as nothing is encrypted; the call only fills in the secret
        // fields. If it fails, the key is not created.
        if (decrypt_secret_key(&pkt_, nullptr) != QEL_SUCCESS) {
            QEL_LOG("failed to setup key fields");
            throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
    }
    // Comes after the step above, which works on the material of pkt_, so that the key ends up
    // with the validity already known for the source.
    if (is_secret_key_pkt(pkt_.tag) && pkt.material) {
        pkt_.material->set_validity(pkt.material->validity());
    }
    rawpkt_ = RawPacket(pkt_);
    format = KeyFormat::GPG;
    order_.start();
}

Key::Key(const pgp_key_pkt_t &pkt, Key &primary) : Key(pkt)
{
    // Linking throws if `primary` is not a primary key or this is not a subkey. Only fingerprints
    // are exchanged, so neither key depends on the other's address.
    primary.link_subkey_fp(*this);
}

// Copies everything but order_, whose pointers lead to the records in the map of `src`. Reading by
// index in the copy can use the lookup by ID instead.
Key::Key(const Key &src, bool pubonly)
{
    if (pubonly && src.format == KeyFormat::G10) {
        QEL_LOG("attempt to copy public part from g10 key");
        throw std::invalid_argument("pubonly");
    }
    if (pubonly) {
        pkt_ = pgp_key_pkt_t(src.pkt_, true);
        // The raw packet is made anew from the reduced one; copying that of a secret `src` would
        // carry its secret part into the public copy.
        rawpkt_ = RawPacket(pkt_);
    } else {
        pkt_ = src.pkt_;
        rawpkt_ = src.rawpkt_;
    }
    sigs_map_ = src.sigs_map_;
    sigs_ = src.sigs_;
    keysigs_ = src.keysigs_;
    uids_ = src.uids_;
    flags_ = src.flags_;
    expiration_ = src.expiration_;
    fingerprint_ = src.fingerprint_;
    grip_ = src.grip_;
    grip_valid_ = src.grip_valid_;
    primary_fp_ = src.primary_fp_;
    primary_fp_set_ = src.primary_fp_set_;
    subkey_fps_ = src.subkey_fps_;
    subkey_fp_set_ = src.subkey_fp_set_;
    uid0_ = src.uid0_;
    uid0_set_ = src.uid0_set_;
    revoked_ = src.revoked_;
    revocation_ = src.revocation_;
    revokers_ = src.revokers_;
    validity_ = src.validity_;
    valid_till_ = src.valid_till_;
    format = src.format;
}

Key::Key(const pgp_transferable_key_t &src) : Key(src.key)
{
    // Groups arrive in key order, so each signature goes to the end of the order: no positional
    // inserts, whatever the number of signatures.
    for (const auto &sig : src.signatures) {
        append_sig(Signature(sig), PGP_UID_NONE);
    }
    for (const auto &uid : src.userids) {
        uids_.emplace_back(uid.uid);
        for (const auto &sig : uid.signatures) {
            // The index of the user ID just added: signatures under the third one get 2.
            append_sig(Signature(sig), static_cast<uint32_t>(uids_.size() - 1));
        }
    }
}

Key::Key(pgp_transferable_key_t &&src) : Key(src.key)
{
    // Counting first lets the map and the list reserve their space once instead of growing as they
    // fill. The signatures are moved out of `src`, while its key packet is copied.
    size_t total = src.signatures.size();
    for (const auto &uid : src.userids) {
        total += uid.signatures.size();
    }
    sigs_map_.reserve(total);
    sigs_.reserve(total);
    for (auto &sig : src.signatures) {
        append_sig(Signature(std::move(sig)), PGP_UID_NONE);
    }
    for (auto &uid : src.userids) {
        uids_.emplace_back(uid.uid);
        for (auto &sig : uid.signatures) {
            append_sig(Signature(std::move(sig)), static_cast<uint32_t>(uids_.size() - 1));
        }
    }
}

Key::Key(const pgp_transferable_subkey_t &src, Key *primary) : Key(src.subkey)
{
    for (const auto &sig : src.signatures) {
        // A subkey has no user IDs, so all its signatures belong to the key itself.
        append_sig(Signature(sig), PGP_UID_NONE);
    }
    // Without a primary the subkey stays unlinked, and primary_fp() throws until link_subkey_fp is
    // called.
    if (primary) {
        primary->link_subkey_fp(*this);
    }
}

Key::Key(pgp_transferable_subkey_t &&src, Key *primary) : Key(src.subkey)
{
    for (auto &sig : src.signatures) {
        append_sig(Signature(std::move(sig)), PGP_UID_NONE);
    }
    if (primary) {
        primary->link_subkey_fp(*this);
    }
}

Key::~Key()
{
    // The records' blocks go back in the order of their addresses, which is the order they were
    // allocated in, instead of the map's bucket order: freeing neighbours one after the other
    // keeps the allocator's work in cache, which matters for a key with tens of thousands of
    // signatures. The map then frees only its nodes.
    constexpr size_t MANY = 1024;
    if (sigs_map_.size() < MANY) {
        return;
    }
    std::vector<Signature *> recs;
    if (order_.covers(sigs_map_.size())) {
        // A key as it was read has them all in its order index, mostly in address order
        // already: no walk of the map, whose nodes lie all over.
        recs = order_.take();
    } else {
        try {
            // An exception must not leave a destructor. Without memory for the list the tidy order
            // is given up, and the map frees its records in its own order.
            recs.reserve(sigs_map_.size());
        } catch (const std::bad_alloc &) {
            return;
        }
        for (auto &entry : sigs_map_) {
            recs.push_back(&entry.second);
        }
    }
    if (!std::is_sorted(recs.begin(), recs.end(), std::less<Signature *>())) {
        // std::less gives a total order even for pointers into separate allocations, which a plain
        // < does not promise.
        std::sort(recs.begin(), recs.end(), std::less<Signature *>());
    }
    for (Signature *rec : recs) {
        // The contents move into locals that are freed at the end of each round, leaving an
        // emptied record for the map to destroy.
        pgp::pkt::Signature gone(std::move(rec->sig));
        RawPacket           raw(std::move(rec->rawpkt));
    }
}

/* Signatures */

Signature *
Key::store_sig(const pgp::pkt::Signature &sig, uint32_t uid, bool &added)
{
    return store_sig(Signature(sig), uid, added);
}

// Puts the record into the map only; listing the ID is up to the caller, and `added` says whether
// that is needed. The returned pointer survives later insertions, since the map's nodes do not
// move, and order_ depends on that.
Signature *
Key::store_sig(Signature &&rec, uint32_t uid, bool &added)
{
    kept_pool_.reset();
    rec.uid = uid;
    // One lookup: `rec` is moved from only when its ID is new.
    const pgp::SigID id = rec.sigid;
    auto [it, inserted] = sigs_map_.try_emplace(id, std::move(rec));
    if (!inserted) {
        // Same ID: the record is replaced but stays in its group, so that the ID is listed once
        // and the user-ID index agrees with the list it is in.
        rec.uid = it->second.uid;
        it->second = std::move(rec);
    }
    added = inserted;
    return &it->second;
}

// Adds at the very end of sigs_, so callers must deliver the key's own signatures first and then
// those of each user ID in order. `uid` must be PGP_UID_NONE or an existing index, as it is not
// checked here.
void
Key::append_sig(Signature &&sig, uint32_t uid)
{
    bool       added = false;
    Signature *rec = store_sig(std::move(sig), uid, added);
    // A repeated signature has only renewed its record; its ID is listed already and keeps its
    // first position.
    if (!added) {
        return;
    }
    try {
        sigs_.push_back(rec->sigid);
        if (uid == PGP_UID_NONE) {
            keysigs_.push_back(rec->sigid);
        } else {
            uids_[uid].add_sig(rec->sigid);
        }
    } catch (...) {
        order_changed();
        pgp::SigID id = rec->sigid;
        // If the last entry is this ID, the first push went through and must be undone. The push
        // to the group list is the last step, so when that one fails it has left nothing behind.
        // The ID was copied because the record dies with the erase.
        if (!sigs_.empty() && sigs_.back() == id) {
            sigs_.pop_back();
        }
        sigs_map_.erase(id);
        throw;
    }
    order_.appended(rec, sigs_.size() - 1);
}

// Derives sigs_ from the group lists. With 2 key signatures and user IDs holding 1 and 3, the
// key's own take positions 0 and 1, the first user ID 2, and the second 3 to 5.
void
Key::rebuild_order()
{
    order_changed();
    std::vector<pgp::SigID> order;
    size_t                  total = keysigs_.size();
    for (const auto &uid : uids_) {
        total += uid.sig_count();
    }
    order.reserve(total);
    order.insert(order.end(), keysigs_.begin(), keysigs_.end());
    for (const auto &uid : uids_) {
        for (size_t i = 0; i < uid.sig_count(); i++) {
            order.push_back(uid.get_sig(i));
        }
    }
    // Moved in only when complete, so running out of memory on the way leaves the old list in
    // place.
    sigs_ = std::move(order);
}

// Inserts at the start or end of one group, unlike append_sig, so the position within sigs_ has to
// be worked out. An index that names no user ID is refused before anything changes.
Signature &
Key::add_sig(const pgp::pkt::Signature &sig, size_t uid, bool begin)
{
    if (uid != PGP_UID_NONE && uid >= uids_.size()) {
        throw std::out_of_range("uid");
    }
    order_changed();
    uint32_t   idx = static_cast<uint32_t>(uid);
    bool       added = false;
    Signature *rec = store_sig(sig, idx, added);
    // For an ID already stored, `uid` and `begin` have no effect: the record was renewed in the
    // group and place it had.
    if (!added) {
        return *rec;
    }
    const pgp::SigID id = rec->sigid;
    try {
        size_t pos = 0;
        if (idx == PGP_UID_NONE) {
            pos = begin ? 0 : keysigs_.size();
            sigs_.insert(sigs_.begin() + pos, id);
            keysigs_.insert(begin ? keysigs_.begin() : keysigs_.end(), id);
        } else {
            // Skips the key's own signatures and the groups of earlier user IDs. With 2 key
            // signatures and groups of 1 and 3, a signature for user ID 1 goes to position 3 at
            // the start or 6 at the end.
            pos = keysigs_.size();
            for (uint32_t i = 0; i < idx; i++) {
                pos += uids_[i].sig_count();
            }
            if (!begin) {
                pos += uids_[idx].sig_count();
            }
            sigs_.insert(sigs_.begin() + pos, id);
            uids_[idx].add_sig(id, begin);
        }
    } catch (...) {
        // The group insert comes last, so on failure the group lists do not hold the new ID, and
        // rebuilding sigs_ from them drops it there too.
        sigs_map_.erase(id);
        rebuild_order();
        throw;
    }
    return *rec;
}

// Puts a new signature in the place and group of an old one. All positions are looked up first, so
// that an unknown ID or lists that disagree throw before any list or record changes.
Signature &
Key::replace_sig(const pgp::SigID &id, const pgp::pkt::Signature &newsig)
{
    order_changed();
    auto it = sigs_map_.find(id);
    if (it == sigs_map_.end()) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    const uint32_t uid = it->second.uid;
    auto           pos = std::find(sigs_.begin(), sigs_.end(), id);
    if (pos == sigs_.end()) {
        throw qel_exception(QEL_ERROR_BAD_STATE);
    }
    std::vector<pgp::SigID>::iterator kpos;
    if (uid == PGP_UID_NONE) {
        kpos = std::find(keysigs_.begin(), keysigs_.end(), id);
        if (kpos == keysigs_.end()) {
            throw qel_exception(QEL_ERROR_BAD_STATE);
        }
    } else if (uid >= uids_.size()) {
        throw std::invalid_argument("id");
    }

    Signature rec(newsig);
    rec.uid = uid;
    const pgp::SigID newid = rec.sigid;
    // Same ID, so the lists are right as they are and only the record changes.
    if (newid == id) {
        it->second = std::move(rec);
        return it->second;
    }
    if (sigs_map_.count(newid)) {
        // The new signature is stored already: the old one goes, the stored one is renewed.
        del_sig(id);
        // del_sig has changed the map and lists, so the iterators found above may no longer be
        // used; the stored record is looked up afresh and keeps its own group.
        Signature &stored = sigs_map_.at(newid);
        rec.uid = stored.uid;
        stored = std::move(rec);
        return stored;
    }
    if (uid != PGP_UID_NONE) {
        uids_[uid].replace_sig(id, newid);
    } else {
        *kpos = newid;
    }
    *pos = newid;
    // `id` must not be read from here on, as it may refer to the ID inside the record being
    // erased.
    sigs_map_.erase(it);
    return sigs_map_.emplace(newid, std::move(rec)).first->second;
}

bool
Key::del_sig(const pgp::SigID &id)
{
    order_changed();
    auto it = sigs_map_.find(id);
    if (it == sigs_map_.end()) {
        return false;
    }
    // Taken from the record first, as it tells which group list to search. The map entry goes
    // last, because `id` may itself refer to that record.
    const uint32_t uid = it->second.uid;
    if (uid == PGP_UID_NONE) {
        auto kpos = std::find(keysigs_.begin(), keysigs_.end(), id);
        if (kpos != keysigs_.end()) {
            keysigs_.erase(kpos);
        }
    } else if (uid < uids_.size()) {
        uids_[uid].del_sig(id);
    }
    auto pos = std::find(sigs_.begin(), sigs_.end(), id);
    if (pos != sigs_.end()) {
        sigs_.erase(pos);
    }
    sigs_map_.erase(it);
    return true;
}

// Removes many signatures in one pass: the records go first, then the lists are refilled from the
// old order with those still in the map. This avoids the list search that del_sig does for each
// ID, and the survivors keep their relative order.
size_t
Key::del_sigs(const std::vector<pgp::SigID> &ids)
{
    order_changed();
    size_t res = 0;
    for (const auto &id : ids) {
        // An ID that is unknown or given twice adds 0 the second time, so the result counts
        // records really removed.
        res += sigs_map_.erase(id);
    }
    std::vector<pgp::SigID> old = std::move(sigs_);
    sigs_.clear();
    keysigs_.clear();
    for (auto &uid : uids_) {
        uid.clear_sigs();
    }
    sigs_.reserve(old.size());
    for (const auto &id : old) {
        auto it = sigs_map_.find(id);
        if (it == sigs_map_.end()) {
            continue;
        }
        const uint32_t uid = it->second.uid;
        if (uid == PGP_UID_NONE) {
            keysigs_.push_back(id);
        } else if (uid < uids_.size()) {
            uids_[uid].add_sig(id);
        } else {
            throw qel_exception(QEL_ERROR_BAD_STATE);
        }
        sigs_.push_back(id);
    }
    return res;
}

bool
Key::has_sig(const pgp::SigID &id) const
{
    return sigs_map_.count(id);
}

Signature &
Key::get_sig(const pgp::SigID &id)
{
    auto it = sigs_map_.find(id);
    if (it == sigs_map_.end()) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return it->second;
}

const Signature &
Key::get_sig(const pgp::SigID &id) const
{
    auto it = sigs_map_.find(id);
    if (it == sigs_map_.end()) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return it->second;
}

Signature &
Key::get_sig(size_t idx)
{
    return const_cast<Signature &>(std::as_const(*this).get_sig(idx));
}

const Signature &
Key::get_sig(size_t idx) const
{
    // The bounds check comes before the shortcut, so an index past the end throws
    // std::out_of_range on either path.
    const pgp::SigID &id = sigs_.at(idx);
    // The index is usable only while it covers the whole list; then entry `idx` is the record of
    // sigs_[idx], and no hashing is needed.
    if (order_.covers(sigs_.size())) {
        const Signature *rec = order_.recs()[idx];
        assert(rec->sigid == id);
        return *rec;
    }
    return get_sig(id);
}

Signature &
Key::get_keysig(size_t idx)
{
    return get_sig(keysigs_.at(idx));
}

const Signature &
Key::get_keysig(size_t idx) const
{
    return get_sig(keysigs_.at(idx));
}

/* User IDs */

UserID &
Key::get_uid(size_t idx)
{
    return uids_.at(idx);
}

const UserID &
Key::get_uid(size_t idx) const
{
    return uids_.at(idx);
}

UserID &
Key::add_uid(const pgp_userid_pkt_t &uid)
{
    order_changed();
    uids_.emplace_back(uid);
    // The reference is good only until uids_ changes again, since the user IDs lie in a vector.
    return uids_.back();
}

bool
Key::has_uid(const std::string &uid) const
{
    for (const auto &u : uids_) {
        if (u.valid && u.str == uid) {
            return true;
        }
    }
    return false;
}

// Compares whole packets and takes the first equal one, whether or not that user ID is valid;
// has_uid, in contrast, skips invalid ones.
uint32_t
Key::uid_idx(const pgp_userid_pkt_t &uid) const
{
    for (size_t i = 0; i < uids_.size(); i++) {
        if (uids_[i].pkt == uid) {
            return static_cast<uint32_t>(i);
        }
    }
    return PGP_UID_NONE;
}

void
Key::del_uid(size_t idx)
{
    order_changed();
    if (idx >= uids_.size()) {
        throw std::out_of_range("idx");
    }
    // Checked before anything changes, so that a broken map leaves the key as it was.
    std::vector<pgp::SigID> kept;
    std::vector<pgp::SigID> gone;
    kept.reserve(sigs_.size());
    for (const auto &id : sigs_) {
        if (get_sig(id).uid == idx) {
            gone.push_back(id);
        } else {
            kept.push_back(id);
        }
    }
    for (const auto &id : gone) {
        sigs_map_.erase(id);
    }
    sigs_ = std::move(kept);
    uids_.erase(uids_.begin() + idx);
    // The last user ID was removed, so no index moved and the walk over the map can be skipped.
    if (idx == uids_.size()) {
        return;
    }
    // Later user IDs moved down by one, and their signatures must follow: after removing index 1
    // of 4, signatures of 2 and 3 become those of 1 and 2. The key's own signatures keep
    // PGP_UID_NONE.
    for (auto &entry : sigs_map_) {
        Signature &sig = entry.second;
        if (sig.uid != PGP_UID_NONE && sig.uid > idx) {
            sig.uid--;
        }
    }
}

uint32_t
Key::get_primary_uid() const
{
    if (!uid0_set_) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return uid0_;
}

/* Subkey links */

void
Key::link_subkey_fp(Key &subkey)
{
    if (!is_primary() || !subkey.is_subkey()) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    subkey.primary_fp_ = fingerprint_;
    subkey.primary_fp_set_ = true;
    add_subkey_fp(subkey.fp());
}

void
Key::add_subkey_fp(const pgp::Fingerprint &fp)
{
    // The set finds repeats quickly and the vector keeps the order of linking. If the push fails,
    // the set entry is taken back so that the two agree.
    if (subkey_fp_set_.insert(fp).second) {
        try {
            subkey_fps_.push_back(fp);
        } catch (...) {
            subkey_fp_set_.erase(fp);
            throw;
        }
    }
}

const pgp::Fingerprint &
Key::primary_fp() const
{
    if (!primary_fp_set_) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return primary_fp_;
}

void
Key::unset_primary_fp() noexcept
{
    primary_fp_set_ = false;
    primary_fp_ = pgp::Fingerprint();
}

void
Key::remove_subkey_fp(const pgp::Fingerprint &fp)
{
    if (!subkey_fp_set_.erase(fp)) {
        return;
    }
    auto it = std::find(subkey_fps_.begin(), subkey_fps_.end(), fp);
    if (it != subkey_fps_.end()) {
        subkey_fps_.erase(it);
    }
}

/* Raw packets */

size_t
Key::rawpkt_count() const
{
    // A G10 key counts as a single item. Otherwise the key packet, user IDs and signatures add up:
    // 2 user IDs and 5 signatures make 8.
    if (format == KeyFormat::G10) {
        return 1;
    }
    return 1 + uid_count() + sig_count();
}

/* Accessors */

pgp_curve_t
Key::curve() const noexcept
{
    return pkt_.material ? pkt_.material->curve() : PGP_CURVE_UNKNOWN;
}

bool
Key::is_secret() const noexcept
{
    return is_secret_key_pkt(pkt_.tag);
}

bool
Key::is_public() const noexcept
{
    return is_public_key_pkt(pkt_.tag);
}

bool
Key::is_primary() const noexcept
{
    return is_primary_key_pkt(pkt_.tag);
}

bool
Key::is_subkey() const noexcept
{
    return is_subkey_pkt(pkt_.tag);
}

bool
Key::is_protected() const
{
    // A public key is only logged; the answer still comes from its protection field.
    if (!is_secret()) {
        QEL_LOG("Warning: this is not a secret key");
    }
    return pkt_.sec_protection.s2k.usage != PGP_S2KU_NONE;
}

bool
Key::encrypted() const noexcept
{
    // Looks at whether the material holds its secret part now, whereas is_protected looks at the
    // protection settings of the packet.
    return is_secret() && material() && !material()->secret();
}

bool
Key::has_secret() const noexcept
{
    if (!is_secret()) {
        return false;
    }
    // Keyring and keybox keys carry their secret part in the packet; an empty one is a public
    // key under a secret tag.
    if ((format == KeyFormat::GPG || format == KeyFormat::KBX) && pkt_.sec_data.empty()) {
        return false;
    }
    const auto &s2k = pkt_.sec_protection.s2k;
    if (s2k.usage == PGP_S2KU_NONE) {
        return true;
    }
    switch (s2k.specifier) {
    case PGP_S2KS_SIMPLE:
    case PGP_S2KS_SALTED:
    case PGP_S2KS_ITERATED_AND_SALTED:
        return true;
    default:
        // GNU extension stubs (no secret, or on a card) and unknown specifiers.
        return false;
    }
}

uint32_t
Key::expiration() const noexcept
{
    if (pkt_.version >= PGP_V4) {
        return expiration_;
    }
    // Days that do not fit 32 bits of seconds mean "as long as can be said".
    if (pkt_.v3_days >= 49711) {
        return 0xFFFFFFFF;
    }
    return static_cast<uint32_t>(pkt_.v3_days) * 86400;
}

bool
Key::valid() const noexcept
{
    // A key that was never validated is not valid, whatever the other two flags say.
    return validity_.validated && validity_.valid && !validity_.expired;
}

const Revocation &
Key::revocation() const
{
    if (!revoked_) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return revocation_;
}

const pgp::Fingerprint &
Key::get_revoker(size_t idx) const
{
    return revokers_.at(idx);
}

bool
Key::is_pqc_alg(pgp_pubkey_alg_t alg) noexcept
{
    return alg == PGP_PKA_KYBER768_X25519;
}

} // namespace qel

void
pgp::pkt::Signature::set_revoker(const qel::Key &revoker, bool sensitive)
{
    // Hands on only the algorithm and fingerprint of the revoker, not the key object.
    set_revoker(revoker.alg(), revoker.fp(), sensitive);
}
