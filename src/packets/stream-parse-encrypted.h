// The encrypted layer of the message reader, private to its two source files:
// stream-parse-encrypted.cpp reads the session-key packets and the data packet's header and
// searches for the session key, stream-parse-decrypt.cpp checks a candidate key against the data
// and decrypts (CFB with or without the modification detection code, chunked EAX/OCB).
#ifndef QEL_PACKETS_STREAM_PARSE_ENCRYPTED_H
#define QEL_PACKETS_STREAM_PARSE_ENCRYPTED_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/symmetric.h"
#include "packets/stream-parse.h"
#include "packets/stream-sesskey.h"

// What protects the data packet against modification.
enum pgp_encrypted_auth_t : uint32_t {
    PGP_AUTH_NONE = 0, // tag 9: nothing at all
    PGP_AUTH_MDC = 1,  // tag 18: the modification detection code at its end
    PGP_AUTH_AEAD = 2, // tag 20: a tag per chunk and the final tag
};

// Bytes of the modification detection packet closing a tag-18 body: header 0xD3 0x14, SHA-1.
#define PGP_MDC_PACKET_LEN 22
// Associated data of a chunk (packet tag, four header bytes, chunk index) and of the final tag
// (the same with the total plaintext length behind it).
#define PGP_AEAD_AD_CHUNK 13
#define PGP_AEAD_AD_FINAL 21

struct pgp_source_encrypted_param_t {
    pgp_source_packet_param_t     pkt{};
    std::vector<pgp_sk_sesskey_t> skesks;
    std::vector<pgp_pk_sesskey_t> pkesks;
    pgp_encrypted_auth_t          auth_type{PGP_AUTH_NONE};
    // The integrity check of the whole packet passed.
    bool auth_validated{};
    // `decrypt` holds a started CFB or AEAD state.
    bool        started{};
    pgp_crypt_t decrypt{};
    // A candidate key passed the repeated prefix bytes but not the modification detection
    // code: most likely the right key over damaged data.
    bool integrity_failed{};
    // Running SHA-1 of the modification detection code.
    std::unique_ptr<qel::Hash> mdc;

    /* AEAD */
    pgp_aead_hdr_t aead_hdr{};
    uint8_t        aead_ad[PGP_AEAD_AD_FINAL]{};
    size_t         aead_ad_len{};
    size_t         chunk_len{};
    // Index of the chunk held in `chunk`.
    uint64_t chunk_index{};
    // Plaintext bytes of the chunks before the one held.
    uint64_t total{};
    // Ciphertext of one chunk with its tag and the bytes behind it (up to chunk_len + 2 tags),
    // decrypted in place once its tag verified: no plaintext exists before that.
    qel::secure_bytes chunk;
    size_t            chunk_fill{};
    // `chunk` holds ciphertext read for the key search, not yet opened.
    bool chunk_loaded{};
    // The held chunk is open: its plaintext runs from plain_pos to plain_len.
    bool   chunk_open{};
    size_t plain_len{};
    size_t plain_pos{};
    // The packet ends after the held chunk; its final tag is at the end of `chunk`.
    bool chunk_last{};
    // A chunk or the final tag failed: every later read fails.
    bool chunk_failed{};
    // Bytes of the next chunk already read behind the held one.
    uint8_t carry[PGP_AEAD_MAX_TAG_LEN]{};
    size_t  carry_len{};

    pgp_symm_alg_t        salg{PGP_SA_UNKNOWN};
    pgp_processing_ctx_t *ctx{};

    pgp_source_encrypted_param_t() = default;
    pgp_source_encrypted_param_t(const pgp_source_encrypted_param_t &) = delete;
    pgp_source_encrypted_param_t &operator=(const pgp_source_encrypted_param_t &) = delete;
    ~pgp_source_encrypted_param_t();

    // Releases the cipher state, whichever kind it is.
    void release_cipher() noexcept;
};

/* stream-parse-decrypt.cpp: candidate checks and the layer's operations */

// Checks `key` of `alg` against a CFB data packet (the repeated prefix bytes and, when the whole
// body can be peeked, its modification detection code) and on success starts decrypting.
// Nothing of the packet is consumed on failure.
bool encrypted_decrypt_cfb_header(pgp_source_encrypted_param_t &param,
                                  pgp_symm_alg_t                alg,
                                  const uint8_t *               key);
// Checks `key` against the first chunk's tag (the final tag of an empty message) and on success
// keeps that chunk open for reading. The ciphertext is kept on failure for the next candidate.
bool encrypted_start_aead(pgp_source_encrypted_param_t &param,
                          pgp_symm_alg_t                alg,
                          const uint8_t *               key);

bool         encrypted_src_read_cfb(pgp_source_t *src, void *buf, size_t len, size_t *read);
bool         encrypted_src_read_aead(pgp_source_t *src, void *buf, size_t len, size_t *read);
qel_result_t encrypted_src_finish(pgp_source_t *src);
void         encrypted_src_close(pgp_source_t *src);

#endif
