/*
 * Turns parsed signature and user ID packets into the records a key stores, and answers type and
 * expiry questions about them. Serialized forms and signature IDs are computed once, at
 * construction, so a later change to the packet member does not reach them. A Revocation copies
 * uid and sigid from a Signature record, so that record's uid has to be set first.
 */
#include "lib/signature.h"

#include <algorithm>
#include <stdexcept>

#include "lib/logging.h"
#include "lib/sig_subpacket.h"

namespace qel {

// The last row repeats code 0 of the first, so only its null text tells the end apart.
const id_str_pair revocation_code_map[] = {
    {PGP_REVOCATION_NO_REASON, "No reason specified"},
    {PGP_REVOCATION_SUPERSEDED, "Key is superseded"},
    {PGP_REVOCATION_COMPROMISED, "Key material has been compromised"},
    {PGP_REVOCATION_RETIRED, "Key is retired and no longer used"},
    {PGP_REVOCATION_NO_LONGER_VALID, "User ID information is no longer valid"},
    {0, nullptr},
};

/* Signature */

Signature::Signature(const pgp::pkt::Signature &src) : sig(src), sigid(src.get_id()), rawpkt(src)
{
}

// The ID and the raw packet come first: when either throws, `src` is still whole.
Signature::Signature(pgp::pkt::Signature &&src) : sigid(src.get_id()), rawpkt(src)
{
    // Members are initialized in declaration order, sig first; moving in the initializer list
    // would compute the ID and raw packet from a moved-from source.
    sig = std::move(src);
}

bool
Signature::is_cert() const
{
    // Clearing the low two bits maps 0x10 to 0x13 onto 0x10, while 0x18 and 0x30 keep their value
    // and fail.
    return (static_cast<uint8_t>(sig.type) & 0xFC) == 0x10;
}

bool
Signature::is_revocation() const
{
    switch (sig.type) {
    case PGP_SIG_REV_KEY:
    case PGP_SIG_REV_SUBKEY:
    case PGP_SIG_REV_CERT:
        return true;
    default:
        return false;
    }
}

bool
Signature::expired(uint64_t at) const
{
    // The final second still counts as unexpired: creation 1000 with lifetime 50 gives false at
    // 1050 and true at 1051.
    uint32_t lifetime = sig.expiration();
    if (!lifetime) {
        return false;
    }
    // 64 bits: a late creation plus a long lifetime must not wrap into the past.
    return static_cast<uint64_t>(sig.creation()) + lifetime < at;
}

/* Revocation */

Revocation::Revocation(Signature &sig) : uid(sig.uid), sigid(sig.sigid)
{
    // Only a hashed reason is covered by the signature; an unhashed one could be anybody's.
    if (sig.sig.has_subpkt(static_cast<uint8_t>(pgp::pkt::sigsub::Type::RevocationReason), true)) {
        code = static_cast<pgp_revocation_type_t>(sig.sig.revocation_code());
        reason = sig.sig.revocation_reason();
    } else {
        QEL_LOG("Warning: no revocation reason in the revocation");
        code = PGP_REVOCATION_NO_REASON;
    }
    // Also reached when the hashed subpacket has a code but no text: code 2 is kept and gets its
    // table text.
    if (reason.empty()) {
        reason = id_str_pair::lookup(revocation_code_map, code, "unknown");
    }
}

/* UserID */

UserID::UserID(const pgp_userid_pkt_t &src) : pkt(src), rawpkt(src)
{
    if (src.tag == PGP_PKT_USER_ID) {
        str.assign(src.uid.begin(), src.uid.end());
    } else {
        str = "(photo)";
    }
}

const pgp::SigID &
UserID::get_sig(size_t idx) const
{
    return sigs_.at(idx);
}

void
UserID::add_sig(const pgp::SigID &id, bool begin)
{
    if (begin) {
        sigs_.insert(sigs_.begin(), id);
    } else {
        sigs_.push_back(id);
    }
}

void
UserID::replace_sig(const pgp::SigID &id, const pgp::SigID &newsig)
{
    auto it = std::find(sigs_.begin(), sigs_.end(), id);
    if (it == sigs_.end()) {
        throw std::invalid_argument("id");
    }
    *it = newsig;
}

bool
UserID::del_sig(const pgp::SigID &id)
{
    auto it = std::find(sigs_.begin(), sigs_.end(), id);
    if (it == sigs_.end()) {
        return false;
    }
    sigs_.erase(it);
    return true;
}

} // namespace qel
