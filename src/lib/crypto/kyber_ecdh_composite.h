// Composite encryption keys: an ECDH key and an ML-KEM key used together (ML-KEM-768 +
// X25519, public-key algorithm 35), so that the session key stays secret while either holds.
// Encodings are the components concatenated, ECDH first, without length fields:
//   public key  X25519 public (32) || ML-KEM-768 public key (1184)       = 1216 bytes
//   private key X25519 secret (32, RFC 7748 order) || ML-KEM seed (64)   = 96 bytes
//   ciphertext  X25519 ephemeral public (32) || ML-KEM-768 ciphertext (1088) = 1120 bytes
#ifndef QEL_CRYPTO_KYBER_ECDH_COMPOSITE_H
#define QEL_CRYPTO_KYBER_ECDH_COMPOSITE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include "qel/qel.h"
#include "lib/types.h"
#include "lib/crypto/exdsa_ecdhkem.h"
#include "lib/crypto/kyber_common.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"

struct pgp_kyber_ecdh_key_t;

struct pgp_kyber_ecdh_encrypted_t {
    std::vector<uint8_t> composite_ciphertext;
    std::vector<uint8_t> wrapped_sesskey;
};

class pgp_kyber_ecdh_composite_key_t {
  public:
    virtual ~pgp_kyber_ecdh_composite_key_t() = 0;

    // Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) for any algorithm but a composite one.
    static pgp_curve_t       pk_alg_to_curve_id(pgp_pubkey_alg_t pk_alg);
    static kyber_parameter_e pk_alg_to_kyber_id(pgp_pubkey_alg_t pk_alg);
    // Size of the ECDH ciphertext (the ephemeral public value) on a curve that composites may
    // use; throws qel_exception(QEL_ERROR_BAD_PARAMETERS) for any other curve.
    static std::size_t ecdh_curve_ephemeral_size(pgp_curve_t curve);

    // Replaces both keys of `out` by a new pair of algorithm `pk_alg`.
    static qel_result_t gen_keypair(qel::RNG *rng, pgp_kyber_ecdh_key_t *out, pgp_pubkey_alg_t pk_alg);

    bool             is_initialized() const { return initialized; }
    pgp_pubkey_alg_t get_pk_alg() const { return pk_alg; }
    // Throws qel_exception(QEL_ERROR_UNKNOWN) when the key holds nothing.
    void initialized_or_throw() const;

    bool             initialized{false};
    pgp_pubkey_alg_t pk_alg{PGP_PKA_NOTHING};

  protected:
    pgp_kyber_ecdh_composite_key_t() = default;
    explicit pgp_kyber_ecdh_composite_key_t(pgp_pubkey_alg_t alg) : pk_alg(alg) {}
    pgp_kyber_ecdh_composite_key_t(const pgp_kyber_ecdh_composite_key_t &) = default;
    pgp_kyber_ecdh_composite_key_t &operator=(const pgp_kyber_ecdh_composite_key_t &) = default;
};

class pgp_kyber_ecdh_composite_public_key_t;

class pgp_kyber_ecdh_composite_private_key_t : public pgp_kyber_ecdh_composite_key_t {
  public:
    pgp_kyber_ecdh_composite_private_key_t() = default;
    // From the 96-byte encoding; another length throws qel_exception(QEL_ERROR_BAD_PARAMETERS).
    pgp_kyber_ecdh_composite_private_key_t(const uint8_t *  key_encoded,
                                           std::size_t      key_encoded_len,
                                           pgp_pubkey_alg_t pk_alg);
    // From the components (32-byte X25519 secret, 64-byte ML-KEM seed); other lengths throw
    // qel_exception(QEL_ERROR_BAD_PARAMETERS).
    pgp_kyber_ecdh_composite_private_key_t(const qel::secure_bytes &ecdh_key_encoded,
                                           const qel::secure_bytes &kyber_key_encoded,
                                           pgp_pubkey_alg_t         pk_alg);
    pgp_kyber_ecdh_composite_private_key_t(const pgp_kyber_ecdh_composite_private_key_t &other);
    pgp_kyber_ecdh_composite_private_key_t &operator=(const pgp_kyber_ecdh_composite_private_key_t &other);
    ~pgp_kyber_ecdh_composite_private_key_t() override;

    static std::size_t encoded_size(pgp_pubkey_alg_t pk_alg);

    // The 96-byte encoding; throws when uninitialized.
    qel::secure_bytes get_encoded() const;
    // Forgets both secrets (zeroed) and returns to uninitialized.
    void secure_clear();

    // Unwraps the session key into out[0..out_len); out_len holds the capacity on entry and the
    // session-key length on success.
    qel_result_t decrypt(qel::RNG *                                   rng,
                         uint8_t *                                    out,
                         std::size_t &                                out_len,
                         const pgp_kyber_ecdh_encrypted_t &           enc,
                         const pgp_kyber_ecdh_composite_public_key_t &pub) const;

    const pgp_kyber_private_key_t *get_kyber_key() const { return kyber_key.get(); }
    const ecdh_kem_private_key_t * get_ecdh_key() const { return ecdh_key.get(); }

    void parse_component_keys(const qel::secure_bytes &key_encoded);

    std::unique_ptr<pgp_kyber_private_key_t> kyber_key;
    std::unique_ptr<ecdh_kem_private_key_t>  ecdh_key;

  private:
    void release_components();
};

class pgp_kyber_ecdh_composite_public_key_t : public pgp_kyber_ecdh_composite_key_t {
  public:
    pgp_kyber_ecdh_composite_public_key_t() = default;
    // From the 1216-byte encoding; another length throws qel_exception(QEL_ERROR_BAD_PARAMETERS).
    pgp_kyber_ecdh_composite_public_key_t(const std::vector<uint8_t> &key_encoded,
                                          pgp_pubkey_alg_t            pk_alg);
    // From the components (32-byte X25519 public key, 1184-byte ML-KEM public key); other
    // lengths throw qel_exception(QEL_ERROR_BAD_PARAMETERS).
    pgp_kyber_ecdh_composite_public_key_t(const std::vector<uint8_t> &ecdh_key_encoded,
                                          const std::vector<uint8_t> &kyber_key_encoded,
                                          pgp_pubkey_alg_t            pk_alg);
    pgp_kyber_ecdh_composite_public_key_t(const pgp_kyber_ecdh_composite_public_key_t &) = default;
    pgp_kyber_ecdh_composite_public_key_t &operator=(const pgp_kyber_ecdh_composite_public_key_t &) =
      default;
    ~pgp_kyber_ecdh_composite_public_key_t() override = default;

    static std::size_t encoded_size(pgp_pubkey_alg_t pk_alg);

    // The 1216-byte encoding; throws when uninitialized.
    std::vector<uint8_t> get_encoded() const;

    // Wraps the session key (a multiple of 8 bytes) for this key into `out`.
    qel_result_t encrypt(qel::RNG *                  rng,
                         pgp_kyber_ecdh_encrypted_t *out,
                         const uint8_t *             session_key,
                         std::size_t                 session_key_len) const;

    const pgp_kyber_public_key_t &get_kyber_key() const { return kyber_key; }
    const ecdh_kem_public_key_t & get_ecdh_key() const { return ecdh_key; }

    bool operator==(const pgp_kyber_ecdh_composite_public_key_t &rhs) const
    {
        return initialized == rhs.initialized && pk_alg == rhs.pk_alg &&
               kyber_key == rhs.kyber_key && ecdh_key == rhs.ecdh_key;
    }

    void parse_component_keys(const std::vector<uint8_t> &key_encoded);

    pgp_kyber_public_key_t kyber_key;
    ecdh_kem_public_key_t  ecdh_key;
};

struct pgp_kyber_ecdh_key_t {
    pgp_kyber_ecdh_composite_private_key_t priv;
    pgp_kyber_ecdh_composite_public_key_t  pub;
};

// QEL_SUCCESS when every component is valid (the private ones only when `secret`),
// QEL_ERROR_UNKNOWN otherwise.
qel_result_t kyber_ecdh_validate_key(qel::RNG *rng, const pgp_kyber_ecdh_key_t &key, bool secret);

namespace qel {

// Key combiner of the composite: SHA3-256 over both shared secrets, the ECDH ciphertext and
// public key, the algorithm id and a domain separator. The result is the key-encryption key.
class PqcKemCombiner {
  public:
    static qel::secure_bytes compute(const qel::secure_bytes &   mlkem_key_share,
                                     const qel::secure_bytes &   ecdh_key_share,
                                     const std::vector<uint8_t> &ecdh_ciphertext,
                                     const std::vector<uint8_t> &ecdh_public_key,
                                     pgp_pubkey_alg_t            alg_id);
};

} // namespace qel

#endif
