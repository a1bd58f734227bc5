// Changing when a key or subkey expires: its self-signatures or its binding are issued anew with
// another key-expiration subpacket and the current creation time. Only signatures that validate
// are re-issued, and the keys change only when every step went through.
#include <exception>
#include <optional>
#include <vector>

#include "lib/exception.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "lib/pass-provider.h"
#include "lib/sig_subpacket.h"

namespace qel {

namespace {

namespace sigsub = pgp::pkt::sigsub;

bool
has_key_expiration(const pgp::pkt::Signature &sig)
{
    return sig.has_subpkt(static_cast<uint8_t>(sigsub::Type::KeyExpirationTime), true);
}

// Both keys are worked on as copies (one copy when they are the same key), so that a failure
// after some signatures were replaced leaves the caller's keys untouched.
class WorkCopies {
    Key                key_;
    std::optional<Key> other_;

  public:
    WorkCopies(const Key &key, const Key &other) : key_(key)
    {
        if (&other != &key) {
            other_.emplace(other);
        }
    }
    Key &key() noexcept { return key_; }
    Key &other() noexcept { return other_ ? *other_ : key_; }
    bool same() const noexcept { return !other_; }
    // Moves the results into the caller's keys.
    void commit(Key &key, Key &other)
    {
        key = std::move(key_);
        if (other_) {
            other = std::move(*other_);
        }
    }
};

} // namespace

bool
update_sig_expiration(pgp::pkt::Signature *      dst,
                      const pgp::pkt::Signature *src,
                      uint64_t                   create,
                      uint32_t                   expiry,
                      SecurityContext &          ctx)
{
    try {
        *dst = *src;
        // A signature issued now must not use a hash that we no longer trust now.
        if (ctx.profile.hash_level(dst->halg, ctx.time()) != ctx.profile.def_level()) {
            QEL_LOG("Warning: Weak hash algorithm, authomatically upgrading to SHA256");
            dst->halg = PGP_HASH_SHA256;
        }
        if (expiry) {
            dst->set_key_expiration(expiry);
        } else {
            dst->remove_subpkt(dst->find_subpkt(sigsub::Type::KeyExpirationTime, true));
        }
        dst->set_creation(static_cast<uint32_t>(create));
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

bool
pgp_key_set_expiration(Key *                          key,
                       Key *                          seckey,
                       uint32_t                       expiry,
                       const pgp_password_provider_t &prov,
                       SecurityContext &              ctx)
{
    if (!key->is_primary()) {
        QEL_LOG("Not a primary key");
        return false;
    }
    WorkCopies work(*key, *seckey);
    Key &      wkey = work.key();
    Key &      wsec = work.other();

    // Re-issuing copies everything the old signature says and signs it with the owner's key: a
    // newer signature that does not validate (one planted into an imported copy, say) must never
    // get that far, so only validated signatures are candidates.
    wkey.validate_self_signatures(ctx);
    wkey.refresh_revocations();
    std::vector<pgp::SigID> ids;
    if (const Signature *sig = wkey.latest_selfsig(PGP_UID_NONE, true)) {
        ids.push_back(sig->sigid);
    }
    for (size_t i = 0; i < wkey.uid_count(); i++) {
        // A self-certification newer than the owner's revocation of the user ID takes the
        // revocation back for other programs (gpg among them): a revoked user ID keeps its
        // old one.
        if (wkey.get_uid(i).revoked) {
            continue;
        }
        if (const Signature *sig = wkey.latest_selfsig(static_cast<uint32_t>(i), true)) {
            ids.push_back(sig->sigid);
        }
    }
    if (ids.empty()) {
        QEL_LOG("No valid self-signature(s)");
        return false;
    }

    // The new signatures are judged as on a key read afresh. The copies still hold the old
    // expiry, and a direct-key signature made after it would count as made by an expired key:
    // the very signature that extends an expired key would be turned down.
    const Key judge(pgp_key_pkt_t(wkey.pkt(), true));

    // One creation time for all of them, also when the clock moves on while they are made.
    const uint64_t now = ctx.time();
    KeyLocker      seclock(*seckey);
    for (const auto &id : ids) {
        // A copy: replacing the signature below drops the record it lives in.
        const Signature old = wkey.get_sig(id);
        if (!expiry && !has_key_expiration(old.sig)) {
            continue;
        }
        // The caller's key is unlocked, so that the password request names it; the locker
        // locks it again whatever happens.
        if (seckey->is_locked() && !seckey->unlock(prov, PGP_OP_UNLOCK)) {
            QEL_LOG("Failed to unlock secret key");
            return false;
        }
        pgp::pkt::Signature newsig;
        if (!update_sig_expiration(&newsig, &old.sig, now, expiry, ctx)) {
            return false;
        }
        try {
            if (old.is_cert()) {
                if (old.uid >= wkey.uid_count()) {
                    QEL_LOG("uid not found");
                    return false;
                }
                seckey->sign_cert(wkey.pkt(), wkey.get_uid(old.uid).pkt, newsig, ctx);
            } else {
                seckey->sign_direct(wkey.pkt(), newsig, ctx);
            }
            if (wsec.has_sig(id)) {
                judge.validate_sig(wsec, wsec.replace_sig(id, newsig), ctx);
            }
            if (!work.same()) {
                judge.validate_sig(wkey, wkey.replace_sig(id, newsig), ctx);
            }
        } catch (const std::exception &e) {
            QEL_LOG("failed to calculate or add signature: %s", e.what());
            return false;
        }
    }

    if (!wsec.refresh_data(ctx)) {
        QEL_LOG("Failed to refresh seckey data.");
        return false;
    }
    if (!work.same() && !wkey.refresh_data(ctx)) {
        QEL_LOG("Failed to refresh key data.");
        return false;
    }
    work.commit(*key, *seckey);
    return true;
}

bool
pgp_subkey_set_expiration(Key *                          sub,
                          Key *                          primsec,
                          Key *                          secsub,
                          uint32_t                       expiry,
                          const pgp_password_provider_t &prov,
                          SecurityContext &              ctx)
{
    if (!sub->is_subkey()) {
        QEL_LOG("Not a subkey");
        return false;
    }
    WorkCopies work(*sub, *secsub);
    Key &      wsub = work.key();
    Key &      wsec = work.other();

    // As for a primary key: a binding that does not validate is never signed anew.
    if (primsec->is_primary()) {
        wsub.validate_self_signatures(*primsec, ctx);
    }
    const Signature *latest = wsub.latest_binding(true);
    if (!latest) {
        QEL_LOG("No valid subkey binding");
        return false;
    }
    const pgp::SigID          id = latest->sigid;
    const pgp::pkt::Signature old = latest->sig;
    if (!expiry && !has_key_expiration(old)) {
        return true;
    }

    KeyLocker primlock(*primsec);
    if (primsec->is_locked() && !primsec->unlock(prov, PGP_OP_UNLOCK)) {
        QEL_LOG("Failed to unlock primary key");
        return false;
    }
    // A public subkey has nothing to relock (and asking it would only write a diagnostic).
    std::optional<KeyLocker> sublock;
    if (secsub->is_secret()) {
        sublock.emplace(*secsub);
    }
    if ((secsub->flags() & PGP_KF_SIGN) && secsub->is_secret() && secsub->is_locked() &&
        !secsub->unlock(prov, PGP_OP_UNLOCK)) {
        QEL_LOG("Failed to unlock subkey");
        return false;
    }

    try {
        pgp::pkt::Signature newsig;
        if (!update_sig_expiration(&newsig, &old, ctx.time(), expiry, ctx)) {
            return false;
        }
        if (!primsec->is_primary()) {
            throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        // The embedded primary-key binding covers the two key packets and its own hashed data
        // only, so it stays valid inside the new binding as it is.
        primsec->sign_binding(wsec.pkt(), newsig, ctx);
        if (wsec.has_sig(id)) {
            wsec.replace_sig(id, newsig);
            if (!wsec.refresh_data(primsec, ctx)) {
                return false;
            }
        }
        if (!work.same()) {
            wsub.replace_sig(id, newsig);
            if (!wsub.refresh_data(primsec, ctx)) {
                return false;
            }
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
    work.commit(*sub, *secsub);
    return true;
}

} // namespace qel
