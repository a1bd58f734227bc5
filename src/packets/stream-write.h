// The message writer: its two entries, the pump that moves the caller's data through a stack of
// at most five layers (armor, encryption, compression, signing, literal data), and the framing of
// streamed packets with partial body lengths that the literal, compressed and encrypted layers
// share. Every layer is a pgp_dest_t writing into the one beneath it.
#ifndef QEL_PACKETS_STREAM_WRITE_H
#define QEL_PACKETS_STREAM_WRITE_H

#include <cstddef>
#include <cstdint>

#include "lib/types.h"
#include "packets/literal_hdr.h"
#include "packets/stream-common.h"
#include "packets/stream-ctx.h"

// The most layers any combination stacks.
#define PGP_MAX_WRITE_LAYERS 5
// Bytes of one full part of a partial-length body, and its length octet.
#define PGP_PARTIAL_PKT_SIZE 8192
#define PGP_PARTIAL_PKT_OCTET 0xED

/* Entries */

// Encrypts (and signs, when the context has signers) everything `src` holds into `dst`. Refuses
// the cleartext and detached flags. `dst` is flushed by the caller, never closed here.
qel_result_t qel_encrypt_sign_src(qel_ctx_t &ctx, pgp_source_t &src, pgp_dest_t &dst);
// An attached, detached or cleartext signature of `src` into `dst`.
qel_result_t qel_sign_src(qel_ctx_t &ctx, pgp_source_t &src, pgp_dest_t &dst);

// Reads `src` to its end in pieces of 32 KiB: each piece feeds the hashes of `signdst` (when
// given) and is written into `datadst` (when given); then finishes the layers innermost first.
// `dsts[0]` is the outermost layer. The layers are closed by the caller.
qel_result_t process_stream_sequence(pgp_source_t &src,
                                     pgp_dest_t *  dsts,
                                     unsigned      count,
                                     pgp_dest_t *  signdst,
                                     pgp_dest_t *  datadst);

/* Literal data */

// Format 'b', the context's file name (its first 255 bytes) and modification time.
void build_literal_hdr(const qel_ctx_t &ctx, pgp_literal_hdr_t &hdr);
// A literal data packet (tag 11) over `writedst` whose body header is written at once.
qel_result_t init_literal_dst(const pgp_literal_hdr_t &hdr, pgp_dest_t &dst, pgp_dest_t &writedst);

/* Streamed packets */

// State of a packet whose body is written in partial-length parts.
typedef struct pgp_dest_packet_param_t {
    pgp_dest_t *   pkt{};       // the partial-length sink receiving the body; owned
    pgp_dest_t *   writedst{};  // the sink beneath
    bool           partial{};
    bool           indeterminate{};
    int            tag{};
    uint8_t        hdr[6]{};
    size_t         hdrlen{};
} pgp_dest_packet_param_t;

// Writes the new-format header octet of `param.tag` into `writedst` and makes the private
// partial-length sink (param.pkt) that frames the body. False when the sink cannot be made.
bool init_streamed_packet(pgp_dest_packet_param_t &param, pgp_dest_t &writedst);
// Writes the final definite-length part; the result of the partial-length sink's finish.
qel_result_t finish_streamed_packet(pgp_dest_packet_param_t &param);
// Closes (with `discard`) and frees the partial-length sink; the sink beneath stays open.
void close_streamed_packet(pgp_dest_packet_param_t &param, bool discard);

/* The other layers, each stacked over `writedst` from the context's settings. On failure each
 * has released what it built. */

// Compressed data (tag 8) by the context's algorithm and level.
qel_result_t init_compressed_dst(qel_ctx_t &ctx, pgp_dest_t &dst, pgp_dest_t &writedst);
// Session-key packets, then integrity-protected CFB (tag 18) or chunked AEAD (tag 20) data.
qel_result_t init_encrypted_dst(qel_ctx_t &ctx, pgp_dest_t &dst, pgp_dest_t &writedst);
// One-pass and signature packets of every signer; the cleartext writer with the cleartext flag.
qel_result_t init_signed_dst(qel_ctx_t &ctx, pgp_dest_t &dst, pgp_dest_t &writedst);

// What the frame needs of a signing layer made by init_signed_dst: the pump feeds its hashes,
// and the literal header, when one is written, enters its signatures.
void signed_dst_update(pgp_dest_t &signdst, const void *buf, size_t len);
// A cleartext layer keeps no header: its version 5 signatures cover six zero bytes instead.
void signed_dst_set_literal_hdr(pgp_dest_t &signdst, const pgp_literal_hdr_t &hdr);

#endif
