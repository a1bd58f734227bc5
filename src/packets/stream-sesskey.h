// The packets that announce what follows in a message: the public-key encrypted session key
// (tag 1), the password (symmetric-key) encrypted session key (tag 3) and the one-pass signature
// (tag 4). Each record reads itself from a source and writes itself, with a new-format header,
// to a sink.
#ifndef QEL_PACKETS_STREAM_SESSKEY_H
#define QEL_PACKETS_STREAM_SESSKEY_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/types.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "qel/qel.h"

namespace pgp {
class EncMaterial;
}

// Largest encrypted session key of a version 4 password packet: the cipher byte and a 32-byte
// key.
#define PGP_SKESK_V4_MAX_ENCKEY 33
// A version 5 packet carries an encrypted key of 8 to 32 bytes followed by the AEAD tag.
#define PGP_SKESK_V5_MIN_KEY 8
#define PGP_SKESK_V5_MAX_KEY 32
#define PGP_SKESK_MAX_ENCKEY (PGP_MAX_KEY_SIZE + PGP_AEAD_MAX_TAG_LEN)
// Body of a version 3 one-pass signature packet.
#define PGP_ONE_PASS_SIG_V3_SIZE 13

// Public-key encrypted session key.
typedef struct pgp_pk_sesskey_t {
    pgp_version_t                        version{PGP_V3};
    pgp_pubkey_alg_t                     alg{PGP_PKA_NOTHING};
    std::array<uint8_t, PGP_KEY_ID_SIZE> key_id{};
    // The algorithm-specific values as they stand in the packet.
    std::vector<uint8_t> material_buf;
    // Not on the wire: set by whoever learns the session key's cipher.
    pgp_symm_alg_t salg{PGP_SA_UNKNOWN};

    // Reads the next packet (tag 1). BAD_FORMAT for a damaged body, the framing's code for a
    // packet that cannot be read.
    qel_result_t parse(pgp_source_t &src);
    // Writes the packet; failures stay in the sink.
    void write(pgp_dest_t &dst) const;

    // The values of `alg` read from `material_buf`; null when the algorithm has no material,
    // the values do not parse or bytes are left over.
    std::unique_ptr<pgp::EncMaterial> parse_material() const;
    // `material_buf` becomes the encoding of `material`; throws what the material's writer
    // throws.
    void write_material(const pgp::EncMaterial &material);
} pgp_pk_sesskey_t;

// Password (symmetric-key) encrypted session key, version 4 or 5.
typedef struct pgp_sk_sesskey_t {
    pgp_version_t  version{PGP_V4};
    // Cipher of the session key, and of the data when no key is carried.
    pgp_symm_alg_t alg{PGP_SA_UNKNOWN};
    // The iteration field holds the coded count byte.
    pgp_s2k_t s2k{};
    // Version 5 only.
    pgp_aead_alg_t aalg{PGP_AEAD_NONE};
    uint8_t        iv[PGP_AEAD_MAX_NONCE_LEN]{};
    uint32_t       ivlen{};
    // Version 4: at most 33 bytes, may be absent; version 5: the encrypted key and its tag.
    // Encrypted, so not a secret in itself.
    uint8_t  enckey[PGP_SKESK_MAX_ENCKEY]{};
    uint32_t enckeylen{};

    // Reads the next packet (tag 3). BAD_PARAMETERS for an AEAD algorithm other than EAX and
    // OCB, BAD_FORMAT for other damage.
    qel_result_t parse(pgp_source_t &src);
    // Writes the packet. Throws qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) before anything
    // reaches the sink for an S2K specifier other than simple, salted and iterated, and for
    // nonce or key counts that do not fit the record.
    void write(pgp_dest_t &dst) const;
} pgp_sk_sesskey_t;

// One-pass signature.
typedef struct pgp_one_pass_sig_t {
    uint8_t                              version{3};
    pgp_sig_type_t                       type{PGP_SIG_BINARY};
    pgp_hash_alg_t                       halg{PGP_HASH_UNKNOWN};
    pgp_pubkey_alg_t                     palg{PGP_PKA_NOTHING};
    std::array<uint8_t, PGP_KEY_ID_SIZE> keyid{};
    // As it stands on the wire.
    uint8_t nested{};

    // Reads the next packet (tag 4): version 3 with a 13-byte body, else BAD_FORMAT.
    qel_result_t parse(pgp_source_t &src);
    void         write(pgp_dest_t &dst) const;
} pgp_one_pass_sig_t;

/* Rules that the writer and the reader of session-key packets share */

// Whether the encrypted payload of a version 3 public-key packet ends with the 2-byte sum of the
// session-key bytes: every algorithm but ML-KEM-768 + X25519.
bool have_pkesk_checksum(pgp_pubkey_alg_t alg);
// Whether that payload starts with the session key's cipher byte: every algorithm but
// ML-KEM-768 + X25519, whose packet carries the cipher outside the encryption.
bool do_encrypt_pkesk_v3_alg_id(pgp_pubkey_alg_t alg);
// False only for a version 3 packet to ML-KEM-768 + X25519 with a session cipher other than
// AES-128, AES-192 or AES-256: such a packet is refused.
bool check_enforce_aes_v3_pkesk(pgp_pubkey_alg_t alg, pgp_symm_alg_t salg, pgp_pkesk_version_t ver);
// Sets the associated data of a version 5 password packet's key encryption: 0xC3, the packet's
// version, cipher and AEAD algorithm. The AEAD state's answer.
bool encrypted_sesk_set_ad(pgp_crypt_t &crypt, const pgp_sk_sesskey_t &skey);

#endif
