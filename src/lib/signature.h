// What a key keeps about its signatures and user IDs: the parsed packet with its ID, serialized
// form and validation outcome; the user ID with the IDs of its signatures and its derived state;
// and why and by which signature something was revoked.
#ifndef QEL_LIB_SIGNATURE_H
#define QEL_LIB_SIGNATURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "lib/id_str_pair.h"
#include "lib/raw_packet.h"
#include "lib/types.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"
#include "qel/qel.h"

namespace qel {

// Default reason texts by revocation code.
extern const id_str_pair revocation_code_map[];

// User-ID index of a key-level signature (direct-key, binding, key or subkey revocation).
constexpr uint32_t PGP_UID_NONE = 0xFFFFFFFF;

// The outcome of validating one signature: never validated (not validated, no codes), valid
// (validated, no codes) or invalid (validated, at least one code).
class SigValidity {
    std::vector<qel_result_t> errors_;
    bool                      validated_{};

  public:
    void add_error(qel_result_t err) { errors_.push_back(err); }
    // Records a result found elsewhere: a non-zero code is appended; validated is set either way.
    void mark_validated(qel_result_t err = QEL_SUCCESS)
    {
        if (err != QEL_SUCCESS) {
            errors_.push_back(err);
        }
        validated_ = true;
    }
    // Back to never validated.
    void reset()
    {
        errors_.clear();
        validated_ = false;
    }

    bool validated() const noexcept { return validated_; }
    bool valid() const noexcept { return validated_ && errors_.empty(); }
    const std::vector<qel_result_t> &errors() const noexcept { return errors_; }
};

// One signature attached to a key.
class Signature {
  public:
    // Index into the owning key's user IDs, PGP_UID_NONE for a key-level signature.
    uint32_t            uid{};
    pgp::pkt::Signature sig;
    pgp::SigID          sigid{};
    // Tag 2, new-format header.
    RawPacket   rawpkt;
    SigValidity validity;

    // User-ID index 0 (the storing key sets it), never validated. Propagates the exceptions of
    // computing the ID and serializing the packet.
    explicit Signature(const pgp::pkt::Signature &sig);
    // The same, taking over the packet instead of copying its subpackets.
    explicit Signature(pgp::pkt::Signature &&sig);

    // Certification types 0x10 to 0x13.
    bool is_cert() const;
    // Key, subkey and certification revocations (0x20, 0x28, 0x30).
    bool is_revocation() const;
    // Whether creation plus signature lifetime lies before `at`; never without a lifetime.
    bool expired(uint64_t at) const;
};

// Why and by which signature a key or user ID is revoked.
class Revocation {
  public:
    uint32_t              uid{};
    pgp_revocation_type_t code{};
    std::string           reason;
    pgp::SigID            sigid{};

    Revocation() = default;
    // The reason comes from the hashed revocation-reason subpacket; an absent or empty text
    // becomes the default text of the code. `sig` is not changed.
    explicit Revocation(Signature &sig);
};

// One user ID or user attribute of a primary key. The signatures themselves live in the key;
// this keeps their IDs in order.
class UserID {
    std::vector<pgp::SigID> sigs_;

  public:
    pgp_userid_pkt_t pkt;
    RawPacket        rawpkt;
    // The body of a user ID unchanged (any bytes, zeros included); "(photo)" for attributes.
    std::string str;
    // Set by key validation.
    bool       valid{};
    bool       revoked{};
    Revocation revocation;

    UserID() = default;
    // Propagates the packet writer's exception for a tag other than 13 or 17.
    explicit UserID(const pgp_userid_pkt_t &pkt);

    size_t sig_count() const noexcept { return sigs_.size(); }
    // Throws std::out_of_range at or past the end.
    const pgp::SigID &get_sig(size_t idx) const;
    // Duplicates are not checked.
    void add_sig(const pgp::SigID &id, bool begin = false);
    // Overwrites the first entry equal to `id` in place; throws std::invalid_argument("id") when
    // there is none.
    void replace_sig(const pgp::SigID &id, const pgp::SigID &newsig);
    // Removes the first entry equal to `id`; false when there is none.
    bool del_sig(const pgp::SigID &id);
    void clear_sigs() noexcept { sigs_.clear(); }
};

} // namespace qel

#endif
