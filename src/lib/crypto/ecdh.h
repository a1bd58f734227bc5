// ECDH session-key encryption in the OpenPGP manner: ephemeral agreement, concatenation KDF over
// the "other info" block, PKCS#5 padding and AES key wrap. Also ECDH key checks and the
// Curve25519 clamping of the stored secret.
#ifndef QEL_CRYPTO_ECDH_H
#define QEL_CRYPTO_ECDH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <botan/pk_keys.h>
#include "qel/qel.h"
#include "lib/types.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/ec.h"

namespace pgp {
namespace ecdh {

// An ECDH-encrypted session key.
struct Encrypted {
    pgp::mpi             p;  // ephemeral public key, in the form of ec::Key::p
    std::vector<uint8_t> m;  // wrapped session key
    std::vector<uint8_t> fp; // full fingerprint of the recipient key (not part of the packet)
};

struct Params {
    pgp_curve_t    curve;
    pgp_hash_alg_t hash;
    pgp_symm_alg_t wrap;
};

// Default KDF hash and wrap cipher per curve; Ed25519 and SM2 P-256 have no row.
extern const Params ecdh_params[8];

// Largest session-key block that pads to at most 40 bytes.
constexpr std::size_t MAX_SESSION_KEY_SIZE = 39;

// Stores the curve's default parameters in the key; false (key unchanged) when it has none.
bool set_params(ec::Key &key, pgp_curve_t curve_id);

// The KDF's "other info": curve OID, algorithm, KDF parameters, "Anonymous Sender    " and the
// recipient's fingerprint, of which at most the leftmost 20 bytes count: a version 5 key's
// 32-byte fingerprint enters cut, as other implementations of version 5 keys do.
std::vector<uint8_t> kdf_other_info_serialize(const ec::Curve &           curve,
                                              const std::vector<uint8_t> &fp,
                                              pgp_hash_alg_t              kdf_hash,
                                              pgp_symm_alg_t              wrap_alg);

// Agreement of `seckey` with `peer`, then the SP800-56A KDF into `kek`.
bool compute_kek(uint8_t *                          kek,
                 std::size_t                        kek_len,
                 const std::vector<uint8_t> &       other_info,
                 const ec::Curve &                  curve,
                 const pgp::mpi &                   peer,
                 const Botan::PK_Key_Agreement_Key &seckey,
                 pgp_hash_alg_t                     hash_alg);

// `out.fp` must be set by the caller. Refuses keys whose wrap cipher is not AES.
qel_result_t encrypt_pkcs5(qel::RNG &               rng,
                           Encrypted &              out,
                           const qel::secure_bytes &in,
                           const ec::Key &          key);
// Every data-dependent failure gives QEL_ERROR_UNKNOWN.
qel_result_t decrypt_pkcs5(qel::secure_bytes &out, const Encrypted &in, const ec::Key &key);

// RFC 3394 AES key wrap without padding; the KEK length (16, 24 or 32) picks the AES size.
// False on any refusal (bad KEK or input length, failed integrity check on unwrap).
bool aes_key_wrap(const uint8_t *kek, std::size_t kek_len, const qel::secure_bytes &in,
                  std::vector<uint8_t> &out);
bool aes_key_unwrap(const uint8_t *kek, std::size_t kek_len, const std::vector<uint8_t> &in,
                    qel::secure_bytes &out);

// Appends `padval` bytes of value `padval`.
bool pad_pkcs7(qel::secure_bytes &buf, uint8_t padval);
// True only for good padding; every byte is examined whatever the outcome. When the pad value
// is not larger than the vector, the vector is cut by it even if the padding is bad.
bool unpad_pkcs7(qel::secure_bytes &buf);

bool load_secret_key(std::unique_ptr<Botan::PK_Key_Agreement_Key> &seckey, const ec::Key &key);

qel_result_t validate_key(qel::RNG &rng, const ec::Key &key, bool secret);

} // namespace ecdh
} // namespace pgp

// "OpenPGP X25519", 14 bytes.
extern const std::vector<uint8_t> hkdf_x25519_info_str;

// Clamping of the stored (reversed) Curve25519 secret; false and no change unless x has 32 bytes.
bool x25519_tweak_bits(pgp::ec::Key &key);
bool x25519_bits_tweaked(const pgp::ec::Key &key);

#endif
