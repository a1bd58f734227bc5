// ML-KEM (FIPS 203) key encapsulation through Botan: keys held as bytes, turned into Botan keys
// for each operation.
#ifndef QEL_CRYPTO_KYBER_COMMON_H
#define QEL_CRYPTO_KYBER_COMMON_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>
#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"

// Fixed underlying type: values from outside (casts of stored numbers) may be anything, and
// are refused rather than undefined.
enum kyber_parameter_e : uint8_t { kyber_768 = 0, kyber_1024 = 1 };

// Sizes in bytes; any parameter but 0 and 1 throws qel_exception(QEL_ERROR_BAD_PARAMETERS).
std::size_t kyber_pubkey_size(kyber_parameter_e mode);
std::size_t kyber_ciphertext_size(kyber_parameter_e mode);
// The private key is always the 64-byte seed d || z.
std::size_t kyber_privkey_size();
// Shared secret of either parameter set.
constexpr std::size_t KYBER_SHARED_SECRET_SIZE = 32;

struct kyber_encap_result_t {
    std::vector<uint8_t> ciphertext;
    qel::secure_bytes    symmetric_key;
};

// An encoded ML-KEM public key. The length is not checked on construction: a wrong one makes
// encapsulate() throw and is_valid() answer false.
class pgp_kyber_public_key_t {
  public:
    pgp_kyber_public_key_t() = default;
    pgp_kyber_public_key_t(const uint8_t *key, std::size_t key_len, kyber_parameter_e mode);
    pgp_kyber_public_key_t(const std::vector<uint8_t> &key, kyber_parameter_e mode);

    kyber_encap_result_t encapsulate(qel::RNG *rng) const;
    // Never throws: bytes that Botan cannot load are simply not a valid key.
    bool is_valid(qel::RNG *rng) const;

    const std::vector<uint8_t> &get_encoded() const { return key; }
    kyber_parameter_e           get_mode() const { return mode; }
    bool                        is_initialized() const { return initialized; }

    bool operator==(const pgp_kyber_public_key_t &rhs) const
    {
        return mode == rhs.mode && key == rhs.key;
    }

    std::vector<uint8_t> key;
    kyber_parameter_e    mode{kyber_768};
    bool                 initialized{false};
};

// An ML-KEM private key in the 64-byte seed form; the seed is zeroed when the key dies.
class pgp_kyber_private_key_t {
  public:
    pgp_kyber_private_key_t() = default;
    pgp_kyber_private_key_t(const uint8_t *key, std::size_t key_len, kyber_parameter_e mode);
    pgp_kyber_private_key_t(const std::vector<uint8_t> &key, kyber_parameter_e mode);
    pgp_kyber_private_key_t(const qel::secure_bytes &key, kyber_parameter_e mode);
    pgp_kyber_private_key_t(const pgp_kyber_private_key_t &) = default;
    pgp_kyber_private_key_t &operator=(const pgp_kyber_private_key_t &src);
    ~pgp_kyber_private_key_t();

    // A ciphertext of the wrong length throws (Botan); a wrong but well-formed one gives a
    // different secret, as implicit rejection does.
    qel::secure_bytes decapsulate(qel::RNG *rng, const uint8_t *ciphertext, std::size_t len) const;
    // Never throws: bytes that Botan cannot load are simply not a valid key.
    bool is_valid(qel::RNG *rng) const;

    const qel::secure_bytes &get_encoded() const { return key; }
    kyber_parameter_e        get_mode() const { return mode; }
    bool                     is_initialized() const { return initialized; }

    // Zeroes and empties the seed.
    void wipe();

    qel::secure_bytes key;
    kyber_parameter_e mode{kyber_768};
    bool              initialized{false};
};

// A new key pair, public key first.
std::pair<pgp_kyber_public_key_t, pgp_kyber_private_key_t> kyber_generate_keypair(
  qel::RNG *rng, kyber_parameter_e kyber_mode);

#endif
