// Which signatures of a key are genuine, and what follows from the genuine ones: validity,
// expiry, revocation, valid-till, usage flags, designated revokers, valid and primary user IDs.
// Each signature is checked at most once until its validity is cleared.
#include <algorithm>
#include <array>
#include <cassert>
#include <cinttypes>
#include <exception>

#include "keystore/qel_key_store.h"
#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-sig-hash.h"

namespace qel {

namespace {

namespace sigsub = pgp::pkt::sigsub;

// Only the hashed area counts. OpenPGP signatures do not cover unhashed subpackets, so flags or a
// primary user ID claim placed there could be changed without breaking the signature.
bool
has_hashed(const pgp::pkt::Signature &sig, sigsub::Type type)
{
    return sig.has_subpkt(static_cast<uint8_t>(type), true);
}

bool
listed(const std::vector<pgp::Fingerprint> &fps, const pgp::Fingerprint &fp)
{
    return std::find(fps.begin(), fps.end(), fp) != fps.end();
}

// Whether a creation plus a lifetime (0: none) lies before `now`, summed in 64 bits.
bool
passed(uint32_t created, uint32_t lifetime, uint64_t now)
{
    // The moment of expiry itself still counts as alive: created 1000 with lifetime 500 has not
    // passed at 1500 but has at 1501. In 32 bits, 0xFFFFFF00 + 0x200 would wrap to 0x100 and look
    // long expired.
    return lifetime && (static_cast<uint64_t>(created) + lifetime < now);
}

} // namespace

// Compares only the issuer that the signature claims, with no cryptographic check, so callers pair
// it with the signature's validity. A fingerprint, when present, decides alone; the key ID is
// consulted only without one, and a signature naming neither matches no key.
bool
Key::is_signer(const Signature &sig) const
{
    // Compared in place: keyfp() would copy it.
    if (const sigsub::IssuerFingerprint *sub = sig.sig.issuer_fp()) {
        return sub->fp() == fp();
    }
    if (sig.sig.has_keyid()) {
        return sig.sig.keyid() == keyid();
    }
    return false;
}

// A key revocation counts when the key made it or when a designated revoker did; a subkey
// revocation only when the primary key made it. Anybody can sign a well-formed revocation over
// somebody else's key, and a check that runs with the revoker's own key would call it valid.
bool
Key::revocation_entitled(const Signature &sig, const std::vector<pgp::Fingerprint> &revokers) const
{
    if (is_subkey()) {
        if (!primary_fp_set_) {
            return false;
        }
        // A fingerprint that differs is final. The key ID is a fallback for signatures without a
        // fingerprint, not a second chance.
        if (sig.sig.has_keyfp()) {
            return sig.sig.keyfp() == primary_fp_;
        }
        return sig.sig.has_keyid() && (sig.sig.keyid() == primary_fp_.keyid());
    }
    if (is_signer(sig)) {
        return true;
    }
    // A designated revoker has to be named by full fingerprint; a key ID alone does not qualify,
    // unlike for the key's own revocation above.
    return sig.sig.has_keyfp() && listed(revokers, sig.sig.keyfp());
}

// Reads validity but does not establish it, so the pool's self-signatures must have been checked
// first; unchecked ones contribute nothing. A revoker named by several direct-key signatures is
// listed once, at its first place in pool order.
std::vector<pgp::Fingerprint>
Key::collect_revokers(const SigPool &pool) const
{
    std::vector<pgp::Fingerprint> res;
    for (const Signature *psig : pool) {
        const Signature &sig = *psig;
        if (!sig.validity.valid() || (sig.sig.type != PGP_SIG_DIRECT) || !is_signer(sig) ||
            !sig.sig.has_revoker()) {
            continue;
        }
        pgp::Fingerprint fp = sig.sig.revoker();
        if (!listed(res, fp)) {
            res.push_back(std::move(fp));
        }
    }
    return res;
}

// The uid argument is either a real user ID index or one of the PGP_UID_* selectors. With
// validated false, signatures that were never checked, or that failed, match as well.
bool
Key::selfsig_matches(const Signature &sig, uint32_t uid, bool validated) const
{
    if (validated && !sig.validity.valid()) {
        return false;
    }
    bool take = false;
    switch (uid) {
    case PGP_UID_NONE:
        take = (sig.uid == PGP_UID_NONE) && (sig.sig.type == PGP_SIG_DIRECT);
        break;
    case PGP_UID_PRIMARY:
        // The claim must be present in the hashed area and also be set to true; a subpacket that
        // is there but says false does not make the user ID primary.
        take = sig.is_cert() && (sig.uid != PGP_UID_NONE) &&
               has_hashed(sig.sig, sigsub::Type::PrimaryUserID) && sig.sig.primary_uid();
        break;
    case PGP_UID_ANY:
        take = sig.is_cert() && (sig.uid != PGP_UID_NONE);
        break;
    default:
        take = (sig.uid == uid) && sig.is_cert();
        break;
    }
    return take && is_signer(sig);
}

// Returns the newest matching self-signature, or null for a subkey, for an index out of range or
// when nothing matches. The pool overload below applies the same rules and must keep giving the
// same answer.
Signature *
Key::latest_selfsig(uint32_t uid, bool validated)
{
    if (!is_primary()) {
        return nullptr;
    }
    Signature *res = nullptr;
    auto       consider = [&](Signature &sig) {
        // Later in the order wins a tie.
        if (selfsig_matches(sig, uid, validated) &&
            (!res || (sig.sig.creation() >= res->sig.creation()))) {
            res = &sig;
        }
    };
    // A direct-key or single-user-ID query needs only its own group, which keeps the order.
    if (uid == PGP_UID_NONE) {
        for (const auto &id : keysigs_) {
            consider(get_sig(id));
        }
    } else if (uid < uids_.size()) {
        const UserID &userid = uids_[uid];
        for (size_t i = 0; i < userid.sig_count(); i++) {
            consider(get_sig(userid.get_sig(i)));
        }
    } else if ((uid == PGP_UID_PRIMARY) || (uid == PGP_UID_ANY)) {
        for (const auto &id : sigs_) {
            consider(get_sig(id));
        }
    }
    if ((uid == PGP_UID_PRIMARY) && res) {
        // A newer certification of the same user ID without the claim withdraws it.
        Signature *newer = latest_selfsig(res->uid, validated);
        // With a claim made at 100 and a plain certification of that user ID at 200, the result is
        // null: the search does not fall back to an older claim on another user ID. At equal times
        // the claim stands.
        if (newer && (newer->sig.creation() > res->sig.creation())) {
            return nullptr;
        }
    }
    return res;
}

// The groups lie in the order one after the other, so filtering the pool by user-ID index keeps
// each group's order.
Signature *
Key::latest_selfsig(const SigPool &pool, uint32_t uid, bool validated)
{
    if (!is_primary()) {
        return nullptr;
    }
    // An index past the user IDs finds nothing here, just as it falls through every branch of the
    // overload above, even if some signature still carries that index.
    if ((uid != PGP_UID_NONE) && (uid >= uids_.size()) && (uid != PGP_UID_PRIMARY) &&
        (uid != PGP_UID_ANY)) {
        return nullptr;
    }
    Signature *res = nullptr;
    for (Signature *sig : pool) {
        if (selfsig_matches(*sig, uid, validated) &&
            (!res || (sig->sig.creation() >= res->sig.creation()))) {
            res = sig;
        }
    }
    if ((uid == PGP_UID_PRIMARY) && res) {
        Signature *newer = latest_selfsig(pool, res->uid, validated);
        if (newer && (newer->sig.creation() > res->sig.creation())) {
            return nullptr;
        }
    }
    return res;
}

// Takes in more than self-signatures. Key revocations by others are needed because a designated
// revoker may have made them, and certification revocations with a bad user ID index stay so that
// refresh_revocations() still reports them. Third-party certifications are left out.
bool
Key::in_selfsig_pool(const Signature &sig) const
{
    return is_signer(sig) || (sig.sig.type == PGP_SIG_REV_KEY) ||
           ((sig.sig.type == PGP_SIG_REV_CERT) && (sig.uid >= uids_.size()));
}

// Returns pointers to the stored signatures, in signature order, by one of three routes. All three
// must yield the same pointers in the same order, since ties between equal creation times are
// settled by position and revalidate() asserts equality. The pointers last only as long as the
// stored records do.
Key::SigPool
Key::selfsig_pool()
{
    // The order index gives the records in order without a lookup each.
    if (order_.covers(sigs_.size())) {
        SigPool pool;
        for (Signature *sig : order_.recs()) {
            if (in_selfsig_pool(*sig)) {
                pool.push_back(sig);
            }
        }
        return pool;
    }
    // Without one: a key certified by many others has few signatures of its own, so those are
    // picked from the map without looking every ID up, then put in order by a scan of the
    // contiguous ID list.
    constexpr size_t FEW = 8;
    constexpr size_t MANY = 64;
    // Unequal sizes mean that the ID list and the map do not mirror each other, so the shortcut is
    // not tried.
    if ((sigs_.size() >= MANY) && (sigs_map_.size() == sigs_.size())) {
        std::vector<SigMap::value_type *> found;
        for (auto &entry : sigs_map_) {
            if (in_selfsig_pool(entry.second)) {
                found.push_back(&entry);
                // Stops at the ninth match: found then holds more than FEW entries, the block
                // below is skipped and the plain walk builds the pool.
                if (found.size() > FEW) {
                    break;
                }
            }
        }
        if (found.size() <= FEW) {
            SigPool                pool;
            std::array<bool, FEW> seen{};
            // Map order is not signature order, so the list is walked in full and each ID compared
            // with at most eight candidates. Appending during this walk gives the pool its order.
            for (const auto &id : sigs_) {
                for (size_t i = 0; i < found.size(); i++) {
                    if (found[i]->first == id) {
                        pool.push_back(&found[i]->second);
                        seen[i] = true;
                    }
                }
            }
            // Each one found must stand in the order; otherwise the key is not as it should be
            // and the walk below meets that as always.
            if (std::all_of(seen.begin(), seen.begin() + found.size(), [](bool b) { return b; })) {
                return pool;
            }
        }
    }
    SigPool pool;
    for (const auto &id : sigs_) {
        Signature &sig = get_sig(id);
        if (in_selfsig_pool(sig)) {
            pool.push_back(&sig);
        }
    }
    return pool;
}

// Does not look at the issuer itself. With validated set it relies on validate_sig() having
// refused any binding that the primary key did not issue; without it, unchecked bindings are
// returned too. For equal creation times the later in order wins.
Signature *
Key::latest_binding(bool validated)
{
    if (!is_subkey()) {
        return nullptr;
    }
    Signature *res = nullptr;
    for (const auto &id : sigs_) {
        Signature &sig = get_sig(id);
        if ((sig.sig.type != PGP_SIG_SUBKEY) || (validated && !sig.validity.valid())) {
            continue;
        }
        if (!res || (sig.sig.creation() >= res->sig.creation())) {
            res = &sig;
        }
    }
    return res;
}

// This key is the signer. Tests after the cryptographic check do not stop at the first failure but
// collect every error, and each path ends with the signature marked as validated. The ignore_*
// fields of sinfo switch off single tests when a caller cannot apply them yet.
void
Key::validate_sig(SignatureInfo &          sinfo,
                  Hash &                   hash,
                  const SecurityContext &  ctx,
                  const pgp_literal_hdr_t *hdr) const
{
    if (!sinfo.sig) {
        sinfo.validity.mark_validated(QEL_ERROR_SIG_PARSE_ERROR);
        return;
    }
    if (!material()) {
        sinfo.validity.mark_validated(QEL_ERROR_SIG_ERROR);
        return;
    }
    const pgp::pkt::Signature &sig = *sinfo.sig;
    SigValidity                res = signature_validate(sig, *material(), hash, ctx, hdr);

    const uint32_t created = sig.creation();
    if (!sinfo.ignore_signer_validity) {
        // The signature must fall within the signer's usable span, from its creation up to and
        // including valid_till(). A creation time of zero, meaning none stated, fails here as
        // well.
        if (!created || (created > valid_till()) || (created < creation())) {
            QEL_LOG("invalid or untrusted key");
            res.add_error(QEL_ERROR_SIG_SIGNER_UNTRUSTED);
        }
    }
    const uint64_t now = ctx.time();
    if (created > now) {
        QEL_LOG("signature created %" PRIu64 " seconds in future", created - now);
        // Being from the future or expired is logged in any case, but counts as an error only when
        // the caller has not asked to ignore signature times.
        if (!sinfo.ignore_sig_times) {
            res.add_error(QEL_ERROR_SIG_FROM_FUTURE);
        }
    }
    if (created && passed(created, sig.expiration(), now)) {
        QEL_LOG("signature expired");
        if (!sinfo.ignore_sig_times) {
            res.add_error(QEL_ERROR_SIG_EXPIRED);
        }
    }
    // No flag turns this test off: a signature dated before its signer existed is refused even
    // where signer validity and expiry are ignored.
    if (created < creation()) {
        QEL_LOG("key is newer than signature");
        res.add_error(QEL_ERROR_SIG_OLDER_THAN_KEY);
    }
    // Uses the expiration last stored by refresh_data(), where 0 means no expiry. For a key
    // created at 1000 with 500 seconds to live, a signature made at 1500 passes and one made at
    // 1501 fails.
    if (!sinfo.ignore_key_expiry && expiration() &&
        (static_cast<uint64_t>(creation()) + expiration() < created)) {
        QEL_LOG("signature made after key expiration");
        res.add_error(QEL_ERROR_SIG_AFTER_KEY_EXPIRY);
    }
    if (sig.get_subpkt(sigsub::Type::IssuerFingerprint, true) && (sig.keyfp() != fp())) {
        QEL_LOG("issuer fingerprint doesn't match signer's one");
        res.add_error(QEL_ERROR_SIG_ISSUER_FP_MISMATCH);
    }
    // No notation is known to us, so every critical one makes the signature unusable.
    for (const auto &sub : sig.subpkts) {
        if (!sub->critical() || (sub->raw_type() != static_cast<uint8_t>(sigsub::Type::NotationData))) {
            continue;
        }
        auto note = dynamic_cast<const sigsub::NotationData *>(sub.get());
        QEL_LOG("unknown critical notation: %s", note ? note->name().c_str() : "");
        res.add_error(QEL_ERROR_SIG_UNKNOWN_CRITICAL);
    }
    // The collected errors are added to what sinfo already holds, so anything the caller recorded
    // earlier survives.
    for (auto err : res.errors()) {
        sinfo.validity.add_error(err);
    }
    sinfo.validity.mark_validated();
}

// Called on the primary key. Checks two signatures: the primary's over the subkey and, when the
// subkey may sign, the subkey's own back-signature embedded in the first. Both cover the same pair
// of key packets.
void
Key::validate_binding(SignatureInfo &sinfo, const Key &subkey, const SecurityContext &ctx) const
{
    if (!sinfo.sig) {
        sinfo.validity.mark_validated(QEL_ERROR_SIG_PARSE_ERROR);
        return;
    }
    if (!is_primary() || !subkey.is_subkey()) {
        QEL_LOG("Invalid binding signature key type(s)");
        sinfo.validity.add_error(QEL_ERROR_SIG_ERROR);
        sinfo.validity.mark_validated();
        return;
    }
    auto hash = signature_hash_binding(*sinfo.sig, pkt(), subkey.pkt());
    validate_sig(sinfo, *hash, ctx);
    // A binding without key flags gives the subkey its algorithm's capabilities, sign included
    // for most: leaving the flags out must not spare the back-signature.
    const uint8_t flags = has_hashed(*sinfo.sig, sigsub::Type::KeyFlags) ?
                            sinfo.sig->key_flags() :
                            static_cast<uint8_t>(pgp_pk_alg_capabilities(subkey.alg()));
    // Errors added after this point arrive when validate_sig() has already marked the binding as
    // validated; they turn a binding that verified by itself into a failed one.
    if (!sinfo.validity.valid() || !(flags & PGP_KF_SIGN)) {
        return;
    }
    // A signing subkey must agree to be bound, or anybody's signing key could be claimed.
    size_t idx = sinfo.sig->find_subpkt(sigsub::Type::EmbeddedSignature, false);
    if (idx == pgp::pkt::Signature::npos) {
        QEL_LOG("error! no primary key binding signature");
        sinfo.validity.add_error(QEL_ERROR_SIG_NO_PRIMARY_BINDING);
        return;
    }
    auto embedded = dynamic_cast<const sigsub::EmbeddedSignature *>(&sinfo.sig->subpkts[idx]);
    if (!embedded || !embedded->signature()) {
        QEL_LOG("invalid embedded signature subpacket");
        sinfo.validity.add_error(QEL_ERROR_SIG_BINDING_PARSE);
        return;
    }
    const pgp::pkt::Signature &back = *embedded->signature();
    if (back.type != PGP_SIG_PRIMARY) {
        QEL_LOG("invalid primary key binding signature");
        sinfo.validity.add_error(QEL_ERROR_SIG_WRONG_PRIMARY_BINDING_TYPE);
        return;
    }
    if (back.version < PGP_V4) {
        QEL_LOG("invalid primary key binding signature version");
        sinfo.validity.add_error(QEL_ERROR_SIG_WRONG_PRIMARY_BINDING_TYPE);
        return;
    }
    pgp::pkt::Signature backcopy(back);
    // The hash again takes the primary packet first and the subkey packet second. Only the
    // verifying key changes: validate_sig() is called on the subkey.
    auto                bhash = signature_hash_binding(backcopy, pkt(), subkey.pkt());
    SignatureInfo       binfo;
    binfo.sig = &backcopy;
    // The subkey's validity and expiry are themselves derived from the binding being checked here,
    // so demanding them now would be circular.
    binfo.ignore_signer_validity = true;
    binfo.ignore_key_expiry = true;
    subkey.validate_sig(binfo, *bhash, ctx);
    if (!binfo.validity.valid()) {
        sinfo.validity.add_error(QEL_ERROR_SIG_INVALID_PRIMARY_BINDING);
        // The caller gets both the general error and the particular reasons why the back-signature
        // failed.
        for (auto err : binfo.validity.errors()) {
            sinfo.validity.add_error(err);
        }
    }
}

// This key is the signer and key is the one that carries the signature; they are the same object
// for a self-signature. The caller has to pick the right signer. Any earlier verdict is discarded,
// so callers that want to reuse results test validated() before calling.
void
Key::validate_sig(const Key &key, Signature &sig, const SecurityContext &ctx) const
{
    sig.validity.reset();
    SignatureInfo sinfo;
    sinfo.sig = &sig.sig;
    // A key's validity is worked out from these very signatures, so it cannot be a condition for
    // checking them.
    sinfo.ignore_signer_validity = true;
    // A self-certification may carry a new lifetime. If a key created at 1000 with lifetime 500 is
    // renewed at 2000, testing the renewal against the old expiry would refuse it. A subkey
    // binding is likewise accepted after the primary key's expiry.
    sinfo.ignore_key_expiry = (key.is_primary() && sig.is_cert() && key.is_signer(sig)) ||
                              (key.is_subkey() && (sig.sig.type == PGP_SIG_SUBKEY));
    // A revocation keeps its effect even if it carries an expiration that has passed or a date
    // ahead of the local clock.
    sinfo.ignore_sig_times = sig.is_revocation();

    try {
        switch (sig.sig.type) {
        case PGP_SIG_BINARY:
        case PGP_SIG_TEXT:
        case PGP_SIG_STANDALONE:
        case PGP_SIG_PRIMARY:
            QEL_LOG("Invalid key signature type: %d", static_cast<int>(sig.sig.type));
            sinfo.validity.add_error(QEL_ERROR_SIG_WRONG_KEY_SIG_TYPE);
            break;
        case PGP_CERT_GENERIC:
        case PGP_CERT_PERSONA:
        case PGP_CERT_CASUAL:
        case PGP_CERT_POSITIVE:
        case PGP_SIG_REV_CERT:
            // Has to come before get_uid(), which is called with this index. It also catches a
            // certification that is attached to no user ID.
            if (sig.uid >= key.uid_count()) {
                QEL_LOG("Userid not found");
                sinfo.validity.add_error(QEL_ERROR_SIG_USERID_NOT_FOUND);
                break;
            }
            validate_sig(
              sinfo, *signature_hash_certification(sig.sig, key.pkt(), key.get_uid(sig.uid).pkt), ctx);
            break;
        case PGP_SIG_SUBKEY:
            // latest_binding() does not test who issued a binding, so one naming another issuer
            // has to be failed here.
            if (!is_signer(sig)) {
                QEL_LOG("Invalid subkey binding's signer.");
                sinfo.validity.add_error(QEL_ERROR_SIG_WRONG_BINDING);
                break;
            }
            validate_binding(sinfo, key, ctx);
            break;
        case PGP_SIG_DIRECT:
            if (!is_signer(sig)) {
                QEL_LOG("Invalid direct key signer.");
                sinfo.validity.add_error(QEL_ERROR_SIG_WRONG_DIRECT);
                break;
            }
            validate_sig(sinfo, *signature_hash_direct(sig.sig, key.pkt()), ctx);
            break;
        case PGP_SIG_REV_KEY:
            // Only confirms that this key is the claimed maker, which may be a designated revoker.
            // Whether the maker was entitled to revoke is decided later by revocation_entitled().
            if (!is_signer(sig)) {
                QEL_LOG("Invalid key revocation signer.");
                sinfo.validity.add_error(QEL_ERROR_SIG_WRONG_REVOCATION);
                break;
            }
            validate_sig(sinfo, *signature_hash_direct(sig.sig, key.pkt()), ctx);
            break;
        case PGP_SIG_REV_SUBKEY:
            if (!is_signer(sig)) {
                QEL_LOG("Invalid subkey revocation's signer.");
                sinfo.validity.add_error(QEL_ERROR_SIG_WRONG_REVOCATION);
                break;
            }
            // A subkey revocation is hashed over the primary and subkey packets like a binding,
            // with this key as the primary.
            validate_sig(sinfo, *signature_hash_binding(sig.sig, pkt(), key.pkt()), ctx);
            break;
        default:
            QEL_LOG("Unsupported key signature type: %d", static_cast<int>(sig.sig.type));
            sinfo.validity.add_error(QEL_ERROR_SIG_UNSUPPORTED_TYPE);
            break;
        }
    } catch (const std::exception &e) {
        // A failure while hashing or verifying becomes an error on the signature, so one malformed
        // signature does not stop the checking of the rest.
        QEL_LOG("Key signature validation failed: %s", e.what());
        sinfo.validity.add_error(QEL_ERROR_SIG_ERROR);
    }

    sig.validity.reset();
    for (auto err : sinfo.validity.errors()) {
        sig.validity.add_error(err);
    }
    sig.validity.mark_validated();
}

void
Key::validate_self_signatures(const SecurityContext &ctx)
{
    validate_self_signatures(selfsig_pool(), ctx);
}

// Checks what this key signed about itself. Revocations by others are in the pool too, but need
// the other key and are left to validate_desig_revokes(). Signatures already validated are
// skipped, so calling this repeatedly costs little.
void
Key::validate_self_signatures(const SigPool &pool, const SecurityContext &ctx)
{
    for (Signature *psig : pool) {
        Signature &sig = *psig;
        if (sig.validity.validated() || !is_signer(sig)) {
            continue;
        }
        bool take = false;
        if (is_primary()) {
            take = (sig.sig.type == PGP_SIG_DIRECT) || sig.is_cert() ||
                   (sig.sig.type == PGP_SIG_REV_CERT) || (sig.sig.type == PGP_SIG_REV_KEY);
        } else {
            take = sig.sig.type == PGP_SIG_REV_SUBKEY;
        }
        if (take) {
            validate_sig(*this, sig, ctx);
        }
    }
}

// Here this key is the subkey and the primary does the verifying. Both validate_subkey() and
// refresh_data() call it; the second call finds the results in place and does no cryptographic
// work.
void
Key::validate_self_signatures(const Key &primary, const SecurityContext &ctx)
{
    for (const auto &id : sigs_) {
        Signature &sig = get_sig(id);
        if (sig.validity.validated()) {
            continue;
        }
        if ((sig.sig.type == PGP_SIG_SUBKEY) || (sig.sig.type == PGP_SIG_REV_SUBKEY)) {
            primary.validate_sig(*this, sig, ctx);
        }
    }
}

void
Key::validate_bindings(const Key &primary, const SecurityContext &ctx)
{
    for (const auto &id : sigs_) {
        Signature &sig = get_sig(id);
        if (sig.validity.validated()) {
            continue;
        }
        // A revocation is checked later, with the primary key refreshed; the bindings after it
        // wait too, so that the diagnostics keep the order of the signatures.
        if (sig.sig.type == PGP_SIG_REV_SUBKEY) {
            break;
        }
        if (sig.sig.type == PGP_SIG_SUBKEY) {
            primary.validate_sig(*this, sig, ctx);
        }
    }
}

// Returns true only if some revocation became valid during this call, since those already valid
// are skipped. Works from revokers_, which refresh_data() fills, so on a key not yet refreshed it
// does nothing.
bool
Key::validate_desig_revokes(KeyStore &keyring)
{
    if (revokers_.empty() || sigs_.empty()) {
        return false;
    }
    bool res = false;
    for (const auto &id : sigs_) {
        Signature &sig = get_sig(id);
        if ((sig.sig.type != PGP_SIG_REV_KEY) || is_signer(sig) || !sig.sig.has_keyfp() ||
            !listed(revokers_, sig.sig.keyfp()) || sig.validity.valid()) {
            continue;
        }
        Key *signer = keyring.get_signer(sig.sig);
        // With the revoker's key absent from the keyring the signature stays as it was, and a
        // later call can still check it.
        if (!signer) {
            continue;
        }
        signer->validate_sig(*this, sig, keyring.secctx);
        res = res || sig.validity.valid();
    }
    return res;
}

void
Key::validate_primary(KeyStore &keyring)
{
    validate_primary(keyring, selfsig_pool());
}

// Only the key's own signatures and key revocations count here, so the walks below look at
// those alone: a key certified by many others is walked once.
void
Key::validate_primary(KeyStore &keyring, const SigPool &pool)
{
    validate_self_signatures(pool, keyring.secctx);
    // The verdict starts as validated but neither valid nor expired, so an early return, such as
    // the one for a revocation, leaves a definite refusal.
    validity_.validated = true;
    validity_.valid = false;
    validity_.expired = false;

    // Taken from the pool rather than from revokers_, which refresh_data() updates only after this
    // method has run.
    const std::vector<pgp::Fingerprint> revokers = collect_revokers(pool);
    for (const Signature *psig : pool) {
        const Signature &sig = *psig;
        if (sig.validity.valid() && (sig.sig.type == PGP_SIG_REV_KEY) &&
            revocation_entitled(sig, revokers)) {
            return;
        }
    }

    const uint64_t now = keyring.secctx.time();
    Signature *    dsig = latest_selfsig(pool, PGP_UID_NONE, true);
    // A lapsed direct-key signature settles the matter, even if the primary user ID states a
    // longer lifetime.
    if (dsig && passed(creation(), dsig->sig.key_expiration(), now)) {
        validity_.expired = true;
        return;
    }
    Signature *psig = latest_selfsig(pool, PGP_UID_PRIMARY, true);
    if (dsig && !psig) {
        validity_.valid = true;
        return;
    }
    // Other user IDs are consulted only when there is neither a direct-key signature nor a primary
    // claim.
    if (!dsig && !psig) {
        psig = latest_selfsig(pool, PGP_UID_ANY, true);
    }
    if (psig) {
        if (passed(creation(), psig->sig.key_expiration(), now)) {
            validity_.expired = true;
        } else {
            validity_.valid = true;
        }
        return;
    }
    // No self-signature at all: a valid binding of one of its subkeys vouches for the key.
    for (size_t i = 0; i < subkey_count(); i++) {
        Key *sub = keyring.get_subkey(*this, i);
        if (!sub) {
            continue;
        }
        // Works although this key is not valid yet, because validate_sig() ignores the signer's
        // validity for key signatures.
        sub->validate_self_signatures(*this, keyring.secctx);
        Signature *binding = sub->latest_binding(true);
        if (binding && !passed(sub->creation(), binding->sig.key_expiration(), now)) {
            validity_.valid = true;
            return;
        }
    }
}

// The primary must have been validated first. One that is neither valid nor expired, for example
// because it is revoked, leaves the subkey invalid at once. An expired primary is let through so
// that the subkey's own expiry can still be determined.
void
Key::validate_subkey(Key *primary, const SecurityContext &ctx)
{
    validity_.validated = true;
    validity_.valid = false;
    validity_.expired = false;
    if (!primary || (!(primary->validity_.validated && primary->validity_.valid) &&
                     !primary->validity_.expired)) {
        return;
    }
    validate_self_signatures(*primary, ctx);

    for (const auto &id : sigs_) {
        const Signature &sig = get_sig(id);
        if (sig.validity.valid() && (sig.sig.type == PGP_SIG_REV_SUBKEY) && primary->is_signer(sig)) {
            return;
        }
    }
    // The newest binding speaks for the subkey, as it gives its flags and expiration: an older
    // binding without expiry must not keep the subkey alive past a later, shorter one.
    const Signature *binding = latest_binding(true);
    if (!binding) {
        return;
    }
    // The lifetime runs from the creation of the subkey, not of the binding: a subkey made at 1000
    // and bound again at 2000 with lifetime 1500 expires after 2500.
    if (passed(creation(), binding->sig.key_expiration(), ctx.time())) {
        validity_.expired = true;
        return;
    }
    // Under an expired primary the subkey ends up neither valid nor expired.
    validity_.valid = primary->valid();
}

// Settles only the verdict; expiry, flags, revocation and valid-till are left as they are. A
// subkey whose primary is not found in the keyring comes out invalid.
void
Key::validate(KeyStore &keyring)
{
    validity_.reset();
    if (is_subkey()) {
        Key *primary = has_primary_fp() ? keyring.get_key(primary_fp()) : nullptr;
        validate_subkey(primary, keyring.secctx);
        return;
    }
    validate_primary(keyring);
}

// Brings a primary key and its subkeys up to date in a fixed order: verdict first, then the data
// derived from it, then the subkeys, which depend on both. A subkey hands the work to its primary,
// and without one is marked as validated but invalid.
void
Key::revalidate(KeyStore &keyring)
{
    if (is_subkey()) {
        Key *primary = keyring.primary_key(*this);
        if (primary) {
            primary->revalidate(keyring);
            return;
        }
        validity_.validated = true;
        validity_.valid = false;
        validity_.expired = false;
        return;
    }

    // Which signatures these steps look at does not change while they run.
    const SigPool pool = kept_pool_.is_set() ? kept_pool_.take() : selfsig_pool();
    assert(pool == selfsig_pool());
    validate_desig_revokes(keyring);
    validity_.reset();
    // Must precede refresh_data(): valid_till_common() reads the verdict and returns 0 for a key
    // that is not validated.
    validate_primary(keyring, pool);
    if (!refresh_data(pool, keyring.secctx)) {
        QEL_LOG("Failed to refresh key data");
    }
    // The revokers are known only now when the key is new: a designated revocation that
    // arrived with the key is checked against them at once.
    if (validate_desig_revokes(keyring)) {
        validity_.reset();
        validate_primary(keyring, pool);
        if (!refresh_data(pool, keyring.secctx)) {
            QEL_LOG("Failed to refresh key data");
        }
    }

    // Iterates over a copy, so the loop does not depend on the member list staying untouched while
    // subkeys are processed.
    const std::vector<pgp::Fingerprint> subfps = subkey_fps_;
    for (const auto &fp : subfps) {
        Key *sub = keyring.get_key(fp);
        if (!sub) {
            continue;
        }
        sub->validate_subkey(this, keyring.secctx);
        if (!sub->refresh_data(this, keyring.secctx)) {
            QEL_LOG("Failed to refresh subkey data");
        }
    }
}

void
Key::refresh_revocations()
{
    SigPool pool;
    for (const auto &id : sigs_) {
        pool.push_back(&get_sig(id));
    }
    refresh_revocations(pool);
}

// Clears the old state, then lets the first valid and entitled revocation in pool order win, for
// the key and for each user ID. Reads revokers_, so that list must be current beforehand.
void
Key::refresh_revocations(const SigPool &pool)
{
    revoked_ = false;
    revocation_ = {};
    for (auto &uid : uids_) {
        uid.revoked = false;
        uid.revocation = {};
    }
    const pgp_sig_type_t revtype = is_primary() ? PGP_SIG_REV_KEY : PGP_SIG_REV_SUBKEY;
    for (Signature *psig : pool) {
        Signature &sig = *psig;
        if (!sig.validity.valid()) {
            continue;
        }
        if (sig.sig.type == revtype) {
            if (!revoked_ && revocation_entitled(sig, revokers_)) {
                revoked_ = true;
                revocation_ = Revocation(sig);
            }
            continue;
        }
        if (!is_primary() || (sig.sig.type != PGP_SIG_REV_CERT)) {
            continue;
        }
        if (sig.uid >= uids_.size()) {
            QEL_LOG("Invalid uid index");
            continue;
        }
        // Somebody else's certification revocation withdraws only their own certification.
        if (!is_signer(sig)) {
            continue;
        }
        UserID &uid = uids_[sig.uid];
        if (!uid.revoked) {
            uid.revoked = true;
            uid.revocation = Revocation(sig);
        }
    }
}

bool
Key::refresh_data(const SecurityContext &ctx, bool keep_pool)
{
    // Dropped before anything else, so a call that fails or does not ask to keep a pool leaves no
    // outdated one for revalidate().
    kept_pool_.reset();
    if (!is_primary()) {
        QEL_LOG("key must be primary");
        return false;
    }
    SigPool pool = selfsig_pool();
    bool    res = refresh_data(pool, ctx);
    if (keep_pool) {
        kept_pool_.keep(std::move(pool));
    }
    return res;
}

// The steps build on each other: signatures are checked, then expiration and flags chosen, then
// revokers, revocations, valid-till and lastly the user IDs. Moving one ahead of what it reads
// would make it work with values from the previous refresh.
bool
Key::refresh_data(const SigPool &pool, const SecurityContext &ctx)
{
    validate_self_signatures(pool, ctx);

    Signature *dsig = latest_selfsig(pool, PGP_UID_NONE, true);
    Signature *psig = latest_selfsig(pool, PGP_UID_PRIMARY, true);
    Signature *usig = latest_selfsig(pool, PGP_UID_ANY, true);

    // The shorter of the two stated lifetimes wins.
    expiration_ = dsig ? dsig->sig.key_expiration() : 0;
    // A lifetime of 0 means no limit and must not win as the smallest number. Direct 300 with
    // primary 500 gives 300; direct 0 with primary 500 gives 500; direct 300 with primary 0 gives
    // 300.
    if (psig && psig->sig.key_expiration()) {
        uint32_t pexp = psig->sig.key_expiration();
        if (!expiration_ || (pexp < expiration_)) {
            expiration_ = pexp;
        }
    }
    if (!dsig && !psig && usig) {
        expiration_ = usig->sig.key_expiration();
    }

    // The algorithm's capabilities are the default when no self-signature states flags.
    flags_ = pgp_pk_alg_capabilities(alg());
    if (!dsig && !psig && usig) {
        if (has_hashed(usig->sig, sigsub::Type::KeyFlags)) {
            flags_ = usig->sig.key_flags();
        }
    } else {
        // The first that states flags wins: direct-key, then primary user ID, then the newest
        // certification. Presence is tested rather than value, so a stated 0 removes all
        // capabilities instead of falling through.
        for (Signature *sig : {dsig, psig, usig}) {
            if (sig && has_hashed(sig->sig, sigsub::Type::KeyFlags)) {
                flags_ = sig->sig.key_flags();
                break;
            }
        }
    }

    // Must come before refresh_revocations(), which asks this list whether another key's
    // revocation counts. valid_till_common() in turn reads the revocation found there.
    revokers_ = collect_revokers(pool);
    refresh_revocations(pool);
    valid_till_ = valid_till_common(expired());

    const uint64_t now = ctx.time();
    for (auto &uid : uids_) {
        uid.valid = false;
    }
    for (const Signature *psig : pool) {
        const Signature &sig = *psig;
        if (!sig.validity.valid() || !sig.is_cert() || !is_signer(sig) || sig.expired(now) ||
            (sig.uid >= uids_.size())) {
            continue;
        }
        uids_[sig.uid].valid = true;
    }
    for (auto &uid : uids_) {
        // Applied after the certifications, so a revoked user ID stays invalid whatever the date
        // of its certifications.
        if (uid.revoked) {
            uid.valid = false;
        }
    }

    uid0_set_ = false;
    uid0_ = 0;
    // Here psig is again the primary claim found at the top; the loop variable of that name is
    // gone. Without a claim on a valid user ID, uid0_set_ stays false and the 0 in uid0_ means
    // nothing.
    if (psig && (psig->uid < uids_.size()) && uids_[psig->uid].valid) {
        uid0_ = psig->uid;
        uid0_set_ = true;
    }
    return true;
}

// Refreshes a subkey. Without a primary nothing can be verified, so the newest binding is taken
// unchecked for expiration and flags, and a revocation still counts only if it is already valid
// and names the recorded primary.
bool
Key::refresh_data(Key *primary, const SecurityContext &ctx)
{
    if (primary) {
        validate_self_signatures(*primary, ctx);
    }
    Signature *binding = latest_binding(primary != nullptr);
    expiration_ = 0;
    flags_ = pgp_pk_alg_capabilities(alg());
    if (binding) {
        expiration_ = binding->sig.key_expiration();
        if (has_hashed(binding->sig, sigsub::Type::KeyFlags)) {
            flags_ = binding->sig.key_flags();
        }
    }

    revoked_ = false;
    revocation_ = {};
    for (const auto &id : sigs_) {
        Signature &sig = get_sig(id);
        if (!sig.validity.valid() || (sig.sig.type != PGP_SIG_REV_SUBKEY)) {
            continue;
        }
        if (primary ? !primary->is_signer(sig) : !revocation_entitled(sig, revokers_)) {
            continue;
        }
        try {
            // Assigned before the flag, so if building the record throws, the subkey is not left
            // marked as revoked without details.
            revocation_ = Revocation(sig);
            revoked_ = true;
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            return false;
        }
        break;
    }

    if (primary) {
        // A subkey is never usable for longer than its primary: 2000 of its own under a primary
        // ending at 1500 gives 1500. The primary's expiry is passed along because a subkey that is
        // invalid merely on that account should keep its end date instead of getting 0.
        valid_till_ = std::min(valid_till_common(expired() || primary->expired()),
                               primary->valid_till());
    } else {
        valid_till_ = valid_till_common(expired());
    }
    return true;
}

// Gives the last moment at which the key's signatures count: 0 for none at all, UINT64_MAX for no
// limit. Depends on the verdict, expiration_ and the revocation, so those must be set first.
uint64_t
Key::valid_till_common(bool expiry) const
{
    if (!validated()) {
        return 0;
    }
    uint64_t till = UINT64_MAX;
    if (version() < PGP_V4) {
        const uint16_t days = pkt_.v3_days;
        // 49710 days are 4294944000 seconds and still fit in 32 bits; 49711 days are 4295030400
        // and do not, so from there on the lifetime is capped at 0xFFFFFFFF. Zero days means no
        // expiry.
        if (days >= 49711) {
            till = static_cast<uint64_t>(creation()) + 0xFFFFFFFF;
        } else if (days) {
            till = static_cast<uint64_t>(creation()) + static_cast<uint64_t>(days) * 86400;
        }
    } else if (expiration_) {
        till = static_cast<uint64_t>(creation()) + expiration_;
    }
    if (valid()) {
        return till;
    }
    if (!revoked_) {
        // An expired key keeps its end date, so signatures made earlier still hold; a key that is
        // invalid for another reason gets 0.
        return expiry ? till : 0;
    }
    // After a compromise the dates of signatures prove nothing, as whoever holds the key can
    // backdate them.
    if (revocation_.code == PGP_REVOCATION_COMPROMISED) {
        return 0;
    }
    // Usable until the revocation, unless it claims to predate the key.
    const uint32_t revoked_at = get_sig(revocation_.sigid).sig.creation();
    if (revoked_at <= creation()) {
        return 0;
    }
    // With an expiry at 1500 and a revocation at 1200 the result is 1200; a revocation at 1800
    // leaves 1500.
    return std::min<uint64_t>(till, revoked_at);
}

// Sets the verdicts without any cryptographic check. Later validation passes that skip validated
// signatures will keep them, although the tests of issuer and entitlement still apply when data is
// refreshed.
void
Key::mark_valid()
{
    validity_.mark_valid();
    for (auto &entry : sigs_map_) {
        entry.second.validity.reset();
        entry.second.validity.mark_validated();
    }
}

} // namespace qel
