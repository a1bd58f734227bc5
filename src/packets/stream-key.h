// Key packets (primary keys and subkeys, public and secret, versions 2 to 5) and the protection
// of their secret part.
#ifndef QEL_PACKETS_STREAM_KEY_H
#define QEL_PACKETS_STREAM_KEY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/types.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "qel/qel.h"

namespace pgp {
class KeyMaterial;
}
namespace qel {
class RNG;
}

// How the secret part of a key packet is protected. `s2k.usage` is the packet's protection byte.
typedef struct pgp_key_protection_t {
    pgp_s2k_t         s2k{};
    pgp_symm_alg_t    symm_alg{};
    pgp_cipher_mode_t cipher_mode{};
    // The first block-size bytes are used.
    uint8_t iv[PGP_MAX_BLOCK_SIZE]{};
    // Protection fields of a kind this library cannot decrypt (AEAD protection), kept as read
    // from the cipher byte to the end of the IV so that the packet is written back unchanged;
    // empty for every protection it can use. symm_alg and s2k then only describe the key.
    std::vector<uint8_t> opaque;
} pgp_key_protection_t;

// One key packet. The public part is kept exactly as read, since fingerprints and signatures are
// computed over those bytes; the secret part is kept in its stored (possibly encrypted) form.
typedef struct pgp_key_pkt_t {
    pgp_pkt_type_t   tag{};
    pgp_version_t    version{};
    uint32_t         creation_time{};
    pgp_pubkey_alg_t alg{};
    // Validity period in days, versions 2 and 3 only.
    uint16_t v3_days{};
    // Public material count of a version 5 packet, as read.
    uint32_t v5_pub_len{};
    // From the version byte to the end of the public material (version 5: with its count).
    std::vector<uint8_t>              pub_data;
    std::unique_ptr<pgp::KeyMaterial> material;
    pgp_key_protection_t              sec_protection{};
    // Everything of a secret packet after the protection fields: the secret values and their
    // check value, encrypted or in the clear.
    qel::secure_bytes sec_data;
    // Version 5 secret packets: count of the protection fields, and the secret count as read.
    uint8_t  v5_s2k_len{};
    uint32_t v5_sec_len{};
    // Version 5 unprotected packets: the secret count as read covered the secret values alone,
    // without the two check bytes that follow them (OpenPGP.js writes it so); written back the
    // same way.
    bool v5_sec_len_values_only{};

    pgp_key_pkt_t();
    // With `pubonly` a secret packet becomes the public one, without any secret part.
    pgp_key_pkt_t(const pgp_key_pkt_t &src, bool pubonly = false);
    pgp_key_pkt_t(pgp_key_pkt_t &&src) noexcept;
    pgp_key_pkt_t &operator=(const pgp_key_pkt_t &src);
    pgp_key_pkt_t &operator=(pgp_key_pkt_t &&src) noexcept;
    ~pgp_key_pkt_t();

    // Reads the next packet. Nothing is consumed when the next packet is not a key packet.
    qel_result_t parse(pgp_source_t &src);
    // Writes the packet with a new-format header. Throws qel::qel_exception on a bad record.
    void write(pgp_dest_t &dst);
    // Builds pub_data from the fields; version 4 only, others throw.
    void fill_hashed_data();
    // Appends the protection fields: symmetric algorithm, S2K and IV.
    void make_s2k_params(pgp_packet_body_t &hbody);
} pgp_key_pkt_t;

// Checks and parses the secret values of a secret key packet into its material, decrypting them
// first when they are protected. `password` may be null for an unprotected key. sec_data is not
// changed. On failure the material is left as it was before the call. A key under protection
// that this library cannot decrypt (AEAD) gives QEL_ERROR_NOT_SUPPORTED.
qel_result_t decrypt_secret_key(pgp_key_pkt_t *key, const char *password);

// Rewrites sec_data from the material's secret values as sec_protection says: in the clear for
// protection byte 0, else encrypted under `password` with a fresh IV (and salt), after which
// the material's secret values are cleared.
qel_result_t encrypt_secret_key(pgp_key_pkt_t *key, const char *password, qel::RNG &rng);

#endif
