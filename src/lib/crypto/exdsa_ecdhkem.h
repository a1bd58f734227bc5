// Elliptic-curve Diffie-Hellman as a key encapsulation: the ciphertext is an ephemeral public
// value, the shared secret the raw agreement with it. Keys are held in the native byte forms of
// ec_generate_native: Curve25519 32 raw bytes each (secret in RFC 7748 order), the
// short-Weierstrass curves 0x04 || x || y and a big-endian scalar of the curve byte size.
#ifndef QEL_CRYPTO_EXDSA_ECDHKEM_H
#define QEL_CRYPTO_EXDSA_ECDHKEM_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include "qel/qel.h"
#include "lib/types.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"

struct ecdh_kem_key_t;

class ec_key_t {
  public:
    virtual ~ec_key_t() = 0;

    // Replaces the pair's keys by a new pair on `curve`; on failure the pair is left as it was.
    static qel_result_t generate_ecdh_kem_key_pair(qel::RNG *      rng,
                                                   ecdh_kem_key_t *out,
                                                   pgp_curve_t     curve);

    pgp_curve_t curve{PGP_CURVE_UNKNOWN};

  protected:
    ec_key_t() = default;
    explicit ec_key_t(pgp_curve_t c) : curve(c) {}
    ec_key_t(const ec_key_t &) = default;
    ec_key_t &operator=(const ec_key_t &) = default;
};

class ecdh_kem_public_key_t : public ec_key_t {
  public:
    ecdh_kem_public_key_t() = default;
    ecdh_kem_public_key_t(const uint8_t *key_buf, std::size_t key_buf_len, pgp_curve_t curve);
    ecdh_kem_public_key_t(const std::vector<uint8_t> &key, pgp_curve_t curve);
    ecdh_kem_public_key_t(const ecdh_kem_public_key_t &) = default;
    ecdh_kem_public_key_t &operator=(const ecdh_kem_public_key_t &) = default;
    ~ecdh_kem_public_key_t() override = default;

    // QEL_ERROR_NOT_SUPPORTED for a curve without a table entry; a stored value that Botan
    // cannot use throws.
    qel_result_t encapsulate(qel::RNG *            rng,
                             std::vector<uint8_t> &ciphertext,
                             qel::secure_bytes &   symmetric_key) const;
    // Never throws: bytes that Botan cannot decode are simply not a valid key.
    bool is_valid(qel::RNG *rng) const;

    const std::vector<uint8_t> &get_encoded() const { return key; }

    bool operator==(const ecdh_kem_public_key_t &rhs) const
    {
        return curve == rhs.curve && key == rhs.key;
    }

    std::vector<uint8_t> key;
};

class ecdh_kem_private_key_t : public ec_key_t {
  public:
    ecdh_kem_private_key_t() = default;
    ecdh_kem_private_key_t(const uint8_t *key_buf, std::size_t key_buf_len, pgp_curve_t curve);
    // Takes the bytes over; the source is zeroed and emptied.
    ecdh_kem_private_key_t(std::vector<uint8_t> &key, pgp_curve_t curve);
    ecdh_kem_private_key_t(std::vector<uint8_t> &&key, pgp_curve_t curve)
        : ecdh_kem_private_key_t(key, curve)
    {
    }
    ecdh_kem_private_key_t(qel::secure_bytes key, pgp_curve_t curve);
    ecdh_kem_private_key_t(const ecdh_kem_private_key_t &) = default;
    ecdh_kem_private_key_t &operator=(const ecdh_kem_private_key_t &src);
    ~ecdh_kem_private_key_t() override;

    // QEL_ERROR_NOT_SUPPORTED for a curve without a table entry; bytes that Botan cannot use
    // throw.
    qel_result_t decapsulate(qel::RNG *                  rng,
                             const std::vector<uint8_t> &ciphertext,
                             qel::secure_bytes &         plaintext) const;
    // Never throws: bytes that Botan cannot decode are simply not a valid key.
    bool is_valid(qel::RNG *rng) const;

    const qel::secure_bytes &get_encoded() const { return key; }

    // Zeroes and empties the secret.
    void wipe();

    qel::secure_bytes key;
};

struct ecdh_kem_key_t {
    ecdh_kem_private_key_t priv;
    ecdh_kem_public_key_t  pub;
};

#endif
