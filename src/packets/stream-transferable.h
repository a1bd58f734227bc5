// User ID and user attribute packets, and the readers that cut an input (binary, or one or more
// armored blocks) into transferable keys: a primary key with its direct signatures, user IDs and
// subkeys, each with the signatures that follow it. Trust packets are skipped; with the
// skip-errors flag damaged parts are dropped and reading goes on.
#ifndef QEL_PACKETS_STREAM_TRANSFERABLE_H
#define QEL_PACKETS_STREAM_TRANSFERABLE_H

#include <cstdint>
#include <vector>

#include "lib/types.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"
#include "qel/qel.h"

// A user ID (tag 13) or user attribute (tag 17) packet. `uid` is the body exactly as read; for a
// user ID that is its text, without terminator.
typedef struct pgp_userid_pkt_t {
    pgp_pkt_type_t       tag{};
    std::vector<uint8_t> uid;

    // Reads the next packet, which must be a user ID or user attribute. Nothing is consumed when
    // the tag is wrong.
    qel_result_t parse(pgp_source_t &src);
    // New-format header and the body. A tag other than 13 or 17 throws
    // qel::qel_exception(QEL_ERROR_BAD_PARAMETERS).
    void write(pgp_dest_t &dst) const;

    bool operator==(const pgp_userid_pkt_t &src) const;
    bool operator!=(const pgp_userid_pkt_t &src) const { return !(*this == src); }
} pgp_userid_pkt_t;

typedef struct pgp_transferable_userid_t {
    pgp_userid_pkt_t                 uid;
    std::vector<pgp::pkt::Signature> signatures;
} pgp_transferable_userid_t;

typedef struct pgp_transferable_subkey_t {
    pgp_key_pkt_t                    subkey;
    std::vector<pgp::pkt::Signature> signatures;

    pgp_transferable_subkey_t() = default;
    // `pubonly` applies to the subkey packet: a secret subkey becomes the public one.
    pgp_transferable_subkey_t(const pgp_transferable_subkey_t &src, bool pubonly = false);
    pgp_transferable_subkey_t(pgp_transferable_subkey_t &&) = default;
    pgp_transferable_subkey_t &operator=(const pgp_transferable_subkey_t &) = default;
    pgp_transferable_subkey_t &operator=(pgp_transferable_subkey_t &&) = default;
} pgp_transferable_subkey_t;

// A record whose key packet has tag 0 is empty.
typedef struct pgp_transferable_key_t {
    pgp_key_pkt_t                          key;
    std::vector<pgp_transferable_userid_t> userids;
    std::vector<pgp_transferable_subkey_t> subkeys;
    // Direct-key signatures: those right after the primary key packet.
    std::vector<pgp::pkt::Signature> signatures;

    pgp_transferable_key_t() = default;
    // `pubonly` applies to the primary key packet only; user IDs, subkeys and signatures are
    // copied as they are.
    pgp_transferable_key_t(const pgp_transferable_key_t &src, bool pubonly = false);
    pgp_transferable_key_t(pgp_transferable_key_t &&) = default;
    pgp_transferable_key_t &operator=(const pgp_transferable_key_t &) = default;
    pgp_transferable_key_t &operator=(pgp_transferable_key_t &&) = default;
} pgp_transferable_key_t;

typedef struct pgp_key_sequence_t {
    std::vector<pgp_transferable_key_t> keys;
} pgp_key_sequence_t;

// Every transferable key of `src`. On failure the sequence is emptied and the code returned;
// an empty input is a success. Lets the exception of a broken armored input through, with the
// sequence emptied; text after the last armored block is ignored.
//
// A packet too large to hold (over PGP_MAX_PKT_SIZE) is consumed whole, never read as packets.
// A user ID or user attribute that large (a big photo ID, which GnuPG makes and imports) is
// dropped with its signatures in both modes and its key keeps the rest. Any other packet that
// large is a damaged part: it fails the read without `skip_errors` and is dropped with it.
//
// With `skip_stray_subkeys`, subkeys met where a primary key should start (before the first key
// of the input or of an armored block) are read and dropped one by one with a diagnostic naming
// them, so that the keys after them still load.
qel_result_t process_pgp_keys(pgp_source_t &      src,
                              pgp_key_sequence_t &keys,
                              bool                skip_errors,
                              bool                skip_stray_subkeys = false);

// The next item of `src`: a transferable key, or with `allow_sub` a lone subkey, which lands in
// key.subkeys. With `skip_errors` a damaged item is skipped and QEL_ERROR_BAD_FORMAT tells the
// caller to go on; an item that consumes nothing gives QEL_ERROR_BAD_STATE.
qel_result_t process_pgp_key_auto(pgp_source_t &          src,
                                  pgp_transferable_key_t &key,
                                  bool                    allow_sub,
                                  bool                    skip_errors);

// One transferable key starting with a primary key packet.
qel_result_t process_pgp_key(pgp_source_t &src, pgp_transferable_key_t &key, bool skip_errors);

// One subkey packet with its signatures.
qel_result_t process_pgp_subkey(pgp_source_t &              src,
                                pgp_transferable_subkey_t &subkey,
                                bool                        skip_errors);

#endif
