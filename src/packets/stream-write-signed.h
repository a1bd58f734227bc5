// The signing layer of the message writer and the cleartext signature writer that shares its
// state: one running hash per hash algorithm, fed by the pump (or line by line for cleartext),
// one-pass packets ahead of the data, and at the end one signature per signer, each key unlocked
// through the password provider for the signature and locked again afterwards.
#ifndef QEL_PACKETS_STREAM_WRITE_SIGNED_H
#define QEL_PACKETS_STREAM_WRITE_SIGNED_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/types.h"
#include "packets/literal_hdr.h"
#include "packets/stream-common.h"
#include "packets/stream-ctx.h"
#include "packets/stream-sesskey.h"

namespace qel {
class Key;
}
struct pgp_password_provider_t;

// Longest line start that the cleartext writer holds back while it waits for the line's end.
#define PGP_CLEARTEXT_LINE_BUF 4096

// One signature to make.
typedef struct pgp_dest_signer_info_t {
    // Version 0 when no one-pass packet is written (detached and cleartext signatures).
    pgp_one_pass_sig_t onepass{};
    qel::Key *         key{};
    // Already raised to what the key's material needs.
    pgp_hash_alg_t halg{};
    uint64_t       sigcreate{}; // 0: the time of signing
    uint64_t       sigexpire{}; // seconds after creation, 0: none
} pgp_dest_signer_info_t;

// State of one signing layer (attached, detached or cleartext).
typedef struct pgp_dest_signed_param_t {
    pgp_dest_t *                        writedst{};
    qel_ctx_t *                         ctx{};
    const pgp_password_provider_t *     password_provider{};
    std::vector<pgp_dest_signer_info_t> siginfos;
    qel::HashList                       hashes;

    /* Cleartext only */
    // The next byte written begins a line.
    bool    clr_start{};
    uint8_t clr_buf[PGP_CLEARTEXT_LINE_BUF]{};
    size_t  clr_buflen{};
    // Blanks that ended the last piece of a long line: whether they are trailing white space
    // is known only once the rest of the line comes. `clr_blanks` holds the hashes with them
    // added, `hashes` those without; the next non-blank byte of the line takes the former.
    std::unique_ptr<qel::HashList> clr_blanks;

    pgp_literal_hdr_t hdr{};
    bool              has_lhdr{};
} pgp_dest_signed_param_t;

// Makes the signature of `signer` over the layer's running hash and writes its packet into
// `writedst`. The destination's sticky write error; throws qel::qel_exception
// (QEL_ERROR_BAD_PASSWORD when the key cannot be unlocked, QEL_ERROR_BAD_STATE without a hash of
// the signer's algorithm, and whatever the calculation throws).
qel_result_t signed_write_signature(pgp_dest_signed_param_t &     param,
                                    const pgp_dest_signer_info_t &signer,
                                    pgp_dest_t &                  writedst);

// The layer's close function, for all three forms: frees the state; the layer beneath stays open.
void signed_dst_close(pgp_dest_t *dst, bool discard);

/* The cleartext form */

// The armor line and the "Hash:" line naming the layer's hash algorithms, then the empty line.
void cleartext_dst_write_header(pgp_dest_signed_param_t &param);
qel_result_t cleartext_dst_write(pgp_dest_t *dst, const void *buf, size_t len);
// Escapes, writes and hashes one complete line (`eol`) or one piece of a long line.
void cleartext_dst_writeline(pgp_dest_signed_param_t &param,
                             const uint8_t *           buf,
                             size_t                    len,
                             bool                      eol);
// Ends the text and writes the armored block with the signatures.
qel_result_t cleartext_dst_finish(pgp_dest_t *dst);

#endif
