// Merging a second copy of a key into the stored one: the secret part wins over a public one and
// over a secret stub, and signatures, user IDs and subkey links are added where missing. New
// signatures arrive unvalidated; the store revalidates afterwards.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "lib/key.h"

namespace qel {

namespace {

// Whose packet a merged key keeps: a copy that carries real secret data beats one that does
// not (public, or a stub such as `--export-secret-subkeys` writes), so no order of merging
// loses the secret.
bool
takes_packet(const Key &dst, const Key &src)
{
    if (!src.is_secret()) {
        return false;
    }
    if (!dst.is_secret()) {
        return true;
    }
    return !dst.has_secret() && src.has_secret();
}

std::string
uid_key(const pgp_userid_pkt_t &pkt)
{
    std::string res(1, static_cast<char>(pkt.tag));
    res.append(pkt.uid.begin(), pkt.uid.end());
    return res;
}

// Runs `merge`, which sets `changed` when it adds anything, then `rebuild` if it did: also when
// `merge` throws, so that what was added so far stays, in a consistent order.
template <typename Merge, typename Rebuild>
void
ordered_after(bool &changed, Merge merge, Rebuild rebuild)
{
    try {
        merge();
    } catch (...) {
        if (changed) {
            rebuild();
        }
        throw;
    }
    if (changed) {
        rebuild();
    }
}

} // namespace

void
Key::merge_packet(const Key &src)
{
    if (takes_packet(*this, src)) {
        pkt_ = src.pkt_;
        rawpkt_ = src.rawpkt_;
        return;
    }
    // An unlocked copy unlocks the stored key, provided it is the same secret.
    if (src.is_secret() && src.material() && src.material()->secret() && is_locked_material()) {
        pkt_.material = src.material()->clone();
    }
}

bool
Key::is_locked_material() const noexcept
{
    return is_secret() && material() && !material()->secret();
}

void
Key::merge_validity(const Key &src)
{
    bool valid = validity_.valid && src.validity_.valid;
    bool validated = valid && validity_.validated && src.validity_.validated;
    validity_.valid = valid;
    validity_.validated = validated;
    validity_.expired = false;
}

void
Key::merge_keysigs(const Key &src, bool &changed)
{
    for (const auto &id : src.keysigs_) {
        if (has_sig(id)) {
            continue;
        }
        bool added = false;
        store_sig(src.get_sig(id).sig, PGP_UID_NONE, added);
        if (added) {
            keysigs_.push_back(id);
            changed = true;
        }
    }
}

bool
Key::merge(const Key &src)
{
    order_changed();
    merge_packet(src);
    bool changed = false;
    // First user ID of each packet, so that matching stays linear in the user IDs.
    auto merge_uids = [&] {
        std::unordered_map<std::string, size_t> byname;
        byname.reserve(uids_.size() + src.uids_.size());
        for (size_t i = 0; i < uids_.size(); i++) {
            byname.emplace(uid_key(uids_[i].pkt), i);
        }
        for (const auto &srcuid : src.uids_) {
            auto   found = byname.find(uid_key(srcuid.pkt));
            size_t idx = 0;
            if (found != byname.end()) {
                idx = found->second;
            } else {
                uids_.emplace_back(srcuid.pkt);
                idx = uids_.size() - 1;
                byname.emplace(uid_key(srcuid.pkt), idx);
                changed = true;
            }
            for (size_t i = 0; i < srcuid.sig_count(); i++) {
                const pgp::SigID &id = srcuid.get_sig(i);
                if (has_sig(id)) {
                    continue;
                }
                bool added = false;
                store_sig(src.get_sig(id).sig, static_cast<uint32_t>(idx), added);
                if (added) {
                    uids_[idx].add_sig(id);
                    changed = true;
                }
            }
        }
    };
    ordered_after(
      changed,
      [&] {
          merge_keysigs(src, changed);
          merge_uids();
      },
      [this] { rebuild_order(); });

    for (const auto &fp : src.subkey_fps_) {
        add_subkey_fp(fp);
    }
    merge_validity(src);
    return true;
}

bool
Key::merge(const Key &src, Key *primary)
{
    order_changed();
    merge_packet(src);
    bool changed = false;
    ordered_after(
      changed, [&] { merge_keysigs(src, changed); }, [this] { rebuild_order(); });
    merge_validity(src);
    if (primary) {
        primary->link_subkey_fp(*this);
    }
    return true;
}

} // namespace qel
