// Elliptic-curve keys in their OpenPGP byte forms, and key-pair generation.
#ifndef QEL_CRYPTO_EC_H
#define QEL_CRYPTO_EC_H

#include <cstdint>
#include <vector>
#include "qel/qel.h"
#include "lib/types.h"
#include "lib/id_str_pair.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/ec_curves.h"

namespace pgp {
namespace ec {

// Botan key-type names used for generation, by public-key algorithm.
extern const id_str_pair ec_algo_to_botan[];

// One elliptic-curve key of any OpenPGP algorithm (ECDH, ECDSA, EdDSA, SM2).
//  p: short-Weierstrass curves 0x04 || x || y, each coordinate padded to the curve byte size;
//     Ed25519 and Curve25519 0x40 || 32 bytes.
//  x: the secret; big-endian scalar, the Ed25519 seed, or the X25519 secret in reversed byte
//     order (as OpenPGP stores it). Empty when only the public key is held.
class Key {
  public:
    pgp_curve_t    curve{PGP_CURVE_UNKNOWN};
    pgp::mpi       p;
    pgp::mpi       x;
    // ECDH only: KDF hash and key-wrap cipher.
    pgp_hash_alg_t kdf_hash_alg{PGP_HASH_UNKNOWN};
    pgp_symm_alg_t key_wrap_alg{PGP_SA_UNKNOWN};

    Key() = default;
    Key(const Key &src) = default;
    Key &operator=(const Key &src);
    ~Key();

    // Fills p and x with a new key of `alg` on the short-Weierstrass curve `curve_id`.
    // Leaves `curve` to the caller, who stores it after success.
    qel_result_t generate(qel::RNG &rng, pgp_pubkey_alg_t alg, pgp_curve_t curve_id);
    // Fills p and x with a new clamped Curve25519 key in OpenPGP form; `curve`, `kdf_hash_alg`
    // and `key_wrap_alg` are left to the caller.
    qel_result_t generate_x25519(qel::RNG &rng);
};

// An ECDSA or EdDSA signature value pair, big-endian.
struct Signature {
    pgp::mpi r;
    pgp::mpi s;
};

} // namespace ec
} // namespace pgp

// Native key pairs in Botan's raw forms:
//  short-Weierstrass: secret big-endian of exactly the curve byte size, public 0x04 || x || y;
//  Ed25519: 32-byte seed and 32-byte public key;
//  Curve25519: 32-byte secret in RFC 7748 order (not reversed) and 32-byte public key.
// Both vectors are replaced. Botan failures surface as Botan exceptions.
qel_result_t ec_generate_native(qel::RNG *            rng,
                                qel::secure_bytes &    privkey,
                                std::vector<uint8_t> & pubkey,
                                pgp_curve_t            curve);
qel_result_t ec_generate_generic_native(qel::RNG *           rng,
                                        qel::secure_bytes &  privkey,
                                        std::vector<uint8_t> &pubkey,
                                        pgp_curve_t          curve);
qel_result_t generate_ed25519_native(qel::RNG *            rng,
                                     qel::secure_bytes &   privkey,
                                     std::vector<uint8_t> &pubkey);
qel_result_t generate_x25519_native(qel::RNG *            rng,
                                    qel::secure_bytes &   privkey,
                                    std::vector<uint8_t> &pubkey);

#endif
