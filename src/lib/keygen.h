// Generating keys: the requests for a new primary key with its first self-certified user ID or
// a new subkey bound to an existing primary key, their defaults and checks, and the steps that
// deliver a secret and a public key in the key-store format asked for.
#ifndef QEL_LIB_KEYGEN_H
#define QEL_LIB_KEYGEN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/id_str_pair.h"
#include "lib/key.h"
#include "lib/key_params.h"
#include "lib/sec_profile.h"
#include "lib/types.h"

namespace qel {

// Names of public-key algorithms in default user IDs.
extern const id_str_pair pubkey_alg_map[];

// Preferences carried in self-signatures.
class UserPrefs {
  public:
    std::vector<uint8_t> symm_algs;
    std::vector<uint8_t> hash_algs;
    std::vector<uint8_t> z_algs;
    // Only the first byte is ever written into a signature.
    std::vector<uint8_t> ks_prefs;
    std::string          key_server;

    UserPrefs() = default;
    // The preferences a signature's hashed subpackets state.
    explicit UserPrefs(const pgp::pkt::Signature &sig);

    // Each appends unless the algorithm is listed already.
    void add_symm_alg(pgp_symm_alg_t alg);
    void add_hash_alg(pgp_hash_alg_t alg);
    void add_z_alg(pgp_compression_type_t alg);
    // Fills each empty list with its default.
    void check_defaults(pgp_version_t version = PGP_V4, pgp_pubkey_alg_t alg = PGP_PKA_NOTHING);
};

class KeygenParams;

// The self-certification of a new user ID.
class CertParams {
  public:
    std::string userid;
    // 0: the algorithm's capabilities.
    uint8_t   flags{};
    // Seconds after the key's creation; 0 none.
    uint32_t  key_expiration{};
    UserPrefs prefs;
    bool      primary{};

    // Default preferences, flags and user ID for a key generated with `params`.
    void check_defaults(const KeygenParams &params);
    // Adds the hashed subpackets these parameters ask for.
    void populate(pgp::pkt::Signature &sig) const;
    // The same, a positive certification type, and the user-ID packet of `userid`.
    void populate(pgp_userid_pkt_t &uid, pgp::pkt::Signature &sig) const;
};

// The binding of a new subkey.
class BindingParams {
  public:
    // 0: the algorithm's capabilities.
    uint8_t  flags{};
    // Seconds after the subkey's creation; 0 none.
    uint32_t key_expiration{};
};

class KeygenParams {
    pgp_pubkey_alg_t                alg_;
    pgp_hash_alg_t                  hash_{PGP_HASH_UNKNOWN};
    pgp_version_t                   version_{PGP_V4};
    SecurityContext &               ctx_;
    std::unique_ptr<pgp::KeyParams> key_params_;

    // Chooses the hash when none is set, raises it to the key's minimum and fills the
    // algorithm parameters left open.
    void check_defaults();

  public:
    // Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) for an algorithm that cannot be generated.
    KeygenParams(pgp_pubkey_alg_t alg, SecurityContext &ctx);

    pgp_pubkey_alg_t       alg() const noexcept { return alg_; }
    pgp_hash_alg_t         hash() const noexcept { return hash_; }
    void                   set_hash(pgp_hash_alg_t value) noexcept { hash_ = value; }
    pgp_version_t          version() const noexcept { return version_; }
    SecurityContext &      ctx() noexcept { return ctx_; }
    pgp::KeyParams &       key_params() noexcept { return *key_params_; }
    const pgp::KeyParams & key_params() const noexcept { return *key_params_; }

    bool validate(const CertParams &cert) const noexcept;
    bool validate(const BindingParams &binding) const noexcept;

    // A fresh secret key packet (tag 5 for a primary, 7 for a subkey), unprotected.
    bool generate(pgp_key_pkt_t &seckey, bool primary);
    // A new primary key with the user ID of `cert`.
    bool generate(CertParams &cert, Key &primary_sec, Key &primary_pub, KeyFormat format);
    // A new subkey of the primary key, which is unlocked through `password_provider` when it
    // needs to be and left locked or unlocked as it was found.
    bool generate(BindingParams &                binding,
                  Key &                          primary_sec,
                  Key &                          primary_pub,
                  Key &                          subkey_sec,
                  Key &                          subkey_pub,
                  const pgp_password_provider_t &password_provider,
                  KeyFormat                      format);
};

// `dst` becomes the G10-format secret key of `newkey`, read back from its unprotected key file
// with `pubkey` (and `primary_key`, when given) to complete it.
bool load_generated_g10_key(Key *            dst,
                            pgp_key_pkt_t *  newkey,
                            Key *            primary_key,
                            Key *            pubkey,
                            SecurityContext &ctx);

} // namespace qel

#endif
