// The message reader: one entry that turns an OpenPGP input (packets, armor or a cleartext-signed
// text) into its plain data while it decrypts, decompresses and verifies, the table of callbacks
// through which it asks for keys, passwords and a destination and reports what it found, and the
// reading layers it stacks. Every layer is a pgp_source_t reading from the one before it.
#ifndef QEL_PACKETS_STREAM_PARSE_H
#define QEL_PACKETS_STREAM_PARSE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "lib/signature_info.h"
#include "lib/types.h"
#include "packets/literal_hdr.h"
#include "packets/stream-common.h"
#include "packets/stream-ctx.h"
#include "packets/stream-packet.h"
#include "packets/stream-sesskey.h"

namespace qel {
class KeyProvider;
}
struct pgp_password_provider_t;

// Layers that one packet sequence may stack.
#define PGP_MAX_PARSE_LAYERS 32
// Bytes moved per step of the pump.
#define PGP_PARSE_PIECE 32768
// Session-key packets (and skipped broken ones) one encrypted layer reads.
#define PGP_MAX_RECIPIENTS 16384
// One-pass packets, and signatures, one signed layer keeps.
#define PGP_MAX_ONEPASSES 16384
#define PGP_MAX_SIGNATURES 16384
// Broken one-pass and signature packets a signed layer passes over before it gives up.
#define PGP_MAX_SIG_ERRORS 65536
// Largest AEAD chunk size octet accepted: 4 MiB chunks, the most the writer makes.
#define PGP_AEAD_MAX_CHUNK_BITS 16

struct pgp_parse_handler_t;

// The caller's table. Every callback may be null; what a missing one causes is documented at
// process_pgp_source. The two providers get the handler itself, callbacks 5 to 9 `param`.
typedef struct pgp_parse_handler_t {
    // PGP_OP_DECRYPT unlocks secret keys, PGP_OP_DECRYPT_SYM asks for message passwords.
    const pgp_password_provider_t *password_provider{};
    // Secret keys of session-key packets (PGP_OP_DECRYPT), signer keys (PGP_OP_VERIFY).
    const qel::KeyProvider *key_provider{};
    // Once, after stacking, unless the input is a detached signature. `hdr` is the literal
    // packet's header, null for a cleartext-signed text; *closedst comes preset to true (the
    // reader then closes the destination, discarding it unless the read succeeded).
    bool (*dest_provider)(pgp_parse_handler_t *    handler,
                          pgp_dest_t **            dst,
                          bool *                   closedst,
                          const pgp_literal_hdr_t *hdr){};
    // Once, for a detached signature: fills `src` with the signed data; the reader closes it.
    bool (*src_provider)(pgp_parse_handler_t *handler, pgp_source_t *src){};
    // Once per encrypted layer, before any key or password is asked for.
    void (*on_recipients)(const std::vector<pgp_pk_sesskey_t> &pkesks,
                          const std::vector<pgp_sk_sesskey_t> &skesks,
                          void *                               param){};
    // A session key was obtained from exactly one of the two.
    void (*on_decryption_start)(pgp_pk_sesskey_t *pkesk, pgp_sk_sesskey_t *skesk, void *param){};
    // Once per encrypted layer after the key search, whether or not a key was found.
    void (*on_decryption_info)(bool mdc, pgp_aead_alg_t aalg, pgp_symm_alg_t salg, void *param){};
    // From the encrypted layer's finish: true only for integrity protection that was verified.
    void (*on_decryption_done)(bool validated, void *param){};
    // From the signed layer's finish: every signature read, with its result.
    void (*on_signatures)(const std::vector<qel::SignatureInfo> &sigs, void *param){};
    // Its detached flag and security context are read.
    qel_ctx_t *ctx{};
    void *     param{};
} pgp_parse_handler_t;

typedef enum pgp_message_t : int {
    PGP_MESSAGE_UNKNOWN = 0,  // not decided, or a cleartext-signed text
    PGP_MESSAGE_NORMAL = 1,   // the sequence ended at a literal packet
    PGP_MESSAGE_DETACHED = 2, // signatures ran to the end of the input
} pgp_message_t;

// The state of one read. `handler` comes first: layers that need callbacks are given the
// context as their handler. Layers keep their addresses while stacked (a node list), outermost
// first; the caller's input is not among them. Destruction closes every layer in list order.
typedef struct pgp_processing_ctx_t {
    pgp_parse_handler_t     handler{};
    pgp_source_t *          signed_src{};
    pgp_source_t *          literal_src{};
    pgp_message_t           msg_type{PGP_MESSAGE_UNKNOWN};
    std::list<pgp_source_t> sources;

    pgp_processing_ctx_t() = default;
    pgp_processing_ctx_t(const pgp_processing_ctx_t &) = delete;
    pgp_processing_ctx_t &operator=(const pgp_processing_ctx_t &) = delete;
    ~pgp_processing_ctx_t();
} pgp_processing_ctx_t;

/* The entry and the frame */

// Reads `src` to its end through whatever layers it holds, reporting through `handler`. Consumes
// the input, never closes it.
qel_result_t process_pgp_source(pgp_parse_handler_t *handler, pgp_source_t &src);

// Stacks one layer per packet layer read from `src` onto ctx.sources and sets signed_src,
// literal_src and msg_type.
qel_result_t init_packet_sequence(pgp_processing_ctx_t &ctx, pgp_source_t &src);

/* The head of every packet-based layer */

typedef struct pgp_source_packet_param_t {
    // Where the body is read from: the bounding layer below, or the layer before.
    pgp_source_t *readsrc{};
    // The layer before, when a bounding layer was put in front of it; null otherwise.
    pgp_source_t *origsrc{};
    pgp_packet_hdr_t hdr{};
} pgp_source_packet_param_t;

// Reads the packet header from param.readsrc. A partial-length body gets a layer (kind 6) that
// hides its part lengths; a definite-length body gets the same layer with one final part, so
// that nothing after the packet is ever read as part of it. Indeterminate bodies read to the end
// of the layer before.
qel_result_t init_packet_params(pgp_source_packet_param_t *param);
// Closes and frees the layer made by init_packet_params, if any; the layer before stays open.
void close_packet_params(pgp_source_packet_param_t *param);

/* Literal, compressed and partial-length layers */

// A literal data packet (tag 11): reads its header, then exposes the data only.
qel_result_t init_literal_src(pgp_source_t *src, pgp_source_t *readsrc);
// The header of a layer made by init_literal_src.
const pgp_literal_hdr_t &get_literal_src_hdr(pgp_source_t &src);
// A compressed data packet (tag 8) of algorithm 0 (stored), ZIP, ZLIB or BZip2.
qel_result_t init_compressed_src(pgp_source_t *src, pgp_source_t *readsrc);
// False, with "wrong stream", when `src` is not a compressed layer.
bool get_compressed_src_alg(pgp_source_t &src, uint8_t *alg);

/* Encrypted layer */

typedef struct pgp_aead_hdr_t {
    int            version{};
    pgp_symm_alg_t ealg{PGP_SA_UNKNOWN};
    pgp_aead_alg_t aalg{PGP_AEAD_NONE};
    uint8_t        csize{};
    uint8_t        iv[PGP_AEAD_MAX_NONCE_LEN]{};
    size_t         ivlen{};
} pgp_aead_hdr_t;

// Session-key packets, then the data packet (tag 9, 18 or 20) that they open; the key search
// runs here, calling on_recipients, on_decryption_start and on_decryption_info.
qel_result_t init_encrypted_src(pgp_processing_ctx_t *ctx, pgp_source_t *src, pgp_source_t *readsrc);
// Reads the four header bytes and the nonce of an AEAD data packet's body.
bool get_aead_src_hdr(pgp_source_t *src, pgp_aead_hdr_t *hdr);
// Chunk length 2^(bits + 6); false for octets above PGP_AEAD_MAX_CHUNK_BITS.
bool parse_aead_chunk_size(uint8_t bits, size_t *chunklen);

/* Signed and cleartext layers */

// One-pass and signature packets in front of the data, or (cleartext-signed input) the
// cleartext header; with `ctx` as handler.
qel_result_t init_signed_src(pgp_processing_ctx_t *ctx, pgp_source_t *src, pgp_source_t *readsrc);
// Feeds one piece of signed data to the layer's hashes.
void signed_src_update(pgp_source_t *src, const void *buf, size_t len);
// Whether the signature packets of the layer ran to the end of the input.
bool signed_src_detached(pgp_source_t *src);
// The header of the signed literal packet, which version 5 signatures hash.
void signed_src_set_literal_hdr(pgp_source_t *src, const pgp_literal_hdr_t &hdr);

#endif
