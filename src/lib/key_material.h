// Key material: the algorithm-specific public values of one key and, when present, its secret
// values. Reads and writes them in packet order, checks them, computes the key grip, generates
// new keys and routes encryption, decryption, signing and verification to the crypto layer.
#ifndef QEL_LIB_KEY_MATERIAL_H
#define QEL_LIB_KEY_MATERIAL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qel/qel.h"
#include "lib/types.h"
#include "lib/fingerprint.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/rsa.h"
#include "lib/crypto/dsa.h"
#include "lib/crypto/elgamal.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/kyber_ecdh_composite.h"
#include "lib/sec_profile.h"
#include "lib/enc_material.h"
#include "lib/sig_material.h"
#include "lib/key_params.h"

struct pgp_packet_body_t;

namespace pgp {

// Feeds one integer's magnitude `val[0..len)` to a grip hash. With a name other than '\0' the
// value is wrapped as the canonical S-expression "(1:<name><len>:<bytes>)". Leading zero bytes
// are dropped; with `lzero` a 0x00 goes in front of a first byte whose top bit is set.
void grip_hash_mpi(qel::Hash &hash, const uint8_t *val, std::size_t len, char name, bool lzero = true);
void grip_hash_mpi(qel::Hash &hash, const pgp::mpi &val, char name, bool lzero = true);

class KeyMaterial {
    pgp_validity_t validity_;

  protected:
    pgp_pubkey_alg_t alg_;
    bool             secret_;

    explicit KeyMaterial(pgp_pubkey_alg_t kalg, bool ksecret = false)
        : validity_{}, alg_(kalg), secret_(ksecret)
    {
    }
    KeyMaterial(const KeyMaterial &) = default;
    KeyMaterial &operator=(const KeyMaterial &) = delete;

    // Feeds the algorithm's grip form of the public values. Throws qel_exception for values that
    // have none.
    virtual void grip_update(qel::Hash &hash) const = 0;
    // The check behind validate(); may throw on values the crypto library refuses outright.
    virtual bool validate_material(qel::SecurityContext &ctx, bool reset) = 0;

  public:
    virtual ~KeyMaterial();

    virtual std::unique_ptr<KeyMaterial> clone() const = 0;
    // Forgets (scrubs) the secret values; public values and validity stay.
    virtual void clear_secret() noexcept = 0;
    // Public values in packet order; clears the secret flag. False at the first value missing.
    virtual bool parse(pgp_packet_body_t &pkt) noexcept = 0;
    // Secret values in packet order. Nothing changes unless every value was read.
    virtual bool parse_secret(pgp_packet_body_t &pkt) noexcept = 0;
    // Throw qel_exception for values that have no wire form (e.g. empty ones).
    virtual void write(pgp_packet_body_t &pkt) const = 0;
    virtual void write_secret(pgp_packet_body_t &pkt) const = 0;
    // A new key of the material's algorithm; on success secret and marked valid.
    virtual bool generate(qel::SecurityContext &ctx, const KeyParams &params) = 0;
    virtual qel_result_t encrypt(qel::SecurityContext &   ctx,
                                 EncMaterial &            out,
                                 const qel::secure_bytes &data) const;
    virtual qel_result_t decrypt(qel::SecurityContext &ctx,
                                 qel::secure_bytes &   out,
                                 const EncMaterial &   in) const;
    virtual qel_result_t verify(const qel::SecurityContext &ctx,
                                const SigMaterial &         sig,
                                const qel::secure_bytes &   hash) const;
    virtual qel_result_t sign(qel::SecurityContext &   ctx,
                              SigMaterial &            sig,
                              const qel::secure_bytes &hash) const;
    // The hash to use when `hash` is asked for: never weaker than the key needs.
    virtual pgp_hash_alg_t adjust_hash(pgp_hash_alg_t hash) const;
    virtual bool           sig_hash_allowed(pgp_hash_alg_t hash) const;
    virtual std::size_t    bits() const noexcept = 0;
    virtual pgp_curve_t    curve() const noexcept;

    pgp_pubkey_alg_t alg() const noexcept { return alg_; }
    bool             secret() const noexcept { return secret_; }

    // Runs the check unless one has run and `reset` is false; read the answer with valid().
    // A check that throws counts as a failed one.
    void                  validate(qel::SecurityContext &ctx, bool reset = true);
    bool                  valid() const noexcept { return validity_.validated && validity_.valid; }
    const pgp_validity_t &validity() const noexcept { return validity_; }
    void                  set_validity(const pgp_validity_t &val) noexcept { validity_ = val; }
    void                  reset_validity() noexcept { validity_.reset(); }

    // The 20-byte key grip of the public values. Public values without a grip form (a crafted
    // key) give false, a diagnostic line and an all-zero grip: one bad key must not stop a
    // keyring from loading.
    bool    grip(KeyGrip &out) const noexcept;
    KeyGrip grip() const noexcept;

    // Empty material of the algorithm's family; null for an algorithm without one.
    static std::unique_ptr<KeyMaterial> create(pgp_pubkey_alg_t alg);
    // Material holding a copy of the typed key, validity clear and secret false even when the
    // key carries secret values (set_secret marks them).
    static std::unique_ptr<KeyMaterial> create(pgp_pubkey_alg_t alg, const rsa::Key &key);
    static std::unique_ptr<KeyMaterial> create(const dsa::Key &key);
    static std::unique_ptr<KeyMaterial> create(pgp_pubkey_alg_t alg, const eg::Key &key);
    // Algorithms 18, 19, 22 and 99; any other throws std::invalid_argument.
    static std::unique_ptr<KeyMaterial> create(pgp_pubkey_alg_t alg, const ec::Key &key);

  protected:
    void mark_generated() noexcept
    {
        validity_.mark_valid();
        secret_ = true;
    }
};

class RSAKeyMaterial : public KeyMaterial {
  protected:
    rsa::Key key_;

    void grip_update(qel::Hash &hash) const override;
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    explicit RSAKeyMaterial(pgp_pubkey_alg_t kalg) : KeyMaterial(kalg) {}
    RSAKeyMaterial(pgp_pubkey_alg_t kalg, const rsa::Key &key, bool secret = false)
        : KeyMaterial(kalg, secret), key_(key)
    {
    }
    std::unique_ptr<KeyMaterial> clone() const override;

    void         clear_secret() noexcept override;
    bool         parse(pgp_packet_body_t &pkt) noexcept override;
    bool         parse_secret(pgp_packet_body_t &pkt) noexcept override;
    void         write(pgp_packet_body_t &pkt) const override;
    void         write_secret(pgp_packet_body_t &pkt) const override;
    bool         generate(qel::SecurityContext &ctx, const KeyParams &params) override;
    qel_result_t encrypt(qel::SecurityContext &   ctx,
                         EncMaterial &            out,
                         const qel::secure_bytes &data) const override;
    qel_result_t decrypt(qel::SecurityContext &ctx,
                         qel::secure_bytes &   out,
                         const EncMaterial &   in) const override;
    qel_result_t verify(const qel::SecurityContext &ctx,
                        const SigMaterial &         sig,
                        const qel::secure_bytes &   hash) const override;
    qel_result_t sign(qel::SecurityContext &   ctx,
                      SigMaterial &            sig,
                      const qel::secure_bytes &hash) const override;
    std::size_t  bits() const noexcept override;

    void set_secret(const mpi &d, const mpi &p, const mpi &q, const mpi &u);

    const rsa::Key &rsa() const noexcept { return key_; }
    const mpi &     n() const noexcept { return key_.n; }
    const mpi &     e() const noexcept { return key_.e; }
    const mpi &     d() const noexcept { return key_.d; }
    const mpi &     p() const noexcept { return key_.p; }
    const mpi &     q() const noexcept { return key_.q; }
    const mpi &     u() const noexcept { return key_.u; }
};

class DSAKeyMaterial : public KeyMaterial {
  protected:
    dsa::Key key_;

    void grip_update(qel::Hash &hash) const override;
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    DSAKeyMaterial() : KeyMaterial(PGP_PKA_DSA) {}
    explicit DSAKeyMaterial(const dsa::Key &key, bool secret = false)
        : KeyMaterial(PGP_PKA_DSA, secret), key_(key)
    {
    }
    std::unique_ptr<KeyMaterial> clone() const override;

    void           clear_secret() noexcept override;
    bool           parse(pgp_packet_body_t &pkt) noexcept override;
    bool           parse_secret(pgp_packet_body_t &pkt) noexcept override;
    void           write(pgp_packet_body_t &pkt) const override;
    void           write_secret(pgp_packet_body_t &pkt) const override;
    // Throws std::bad_cast unless `params` are DSAKeyParams.
    bool           generate(qel::SecurityContext &ctx, const KeyParams &params) override;
    qel_result_t   verify(const qel::SecurityContext &ctx,
                          const SigMaterial &         sig,
                          const qel::secure_bytes &   hash) const override;
    qel_result_t   sign(qel::SecurityContext &   ctx,
                        SigMaterial &            sig,
                        const qel::secure_bytes &hash) const override;
    pgp_hash_alg_t adjust_hash(pgp_hash_alg_t hash) const override;
    std::size_t    bits() const noexcept override;
    std::size_t    qbits() const noexcept;

    void set_secret(const mpi &x);

    const dsa::Key &dsa() const noexcept { return key_; }
    const mpi &     p() const noexcept { return key_.p; }
    const mpi &     q() const noexcept { return key_.q; }
    const mpi &     g() const noexcept { return key_.g; }
    const mpi &     y() const noexcept { return key_.y; }
    const mpi &     x() const noexcept { return key_.x; }
};

class EGKeyMaterial : public KeyMaterial {
  protected:
    eg::Key key_;

    void grip_update(qel::Hash &hash) const override;
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    explicit EGKeyMaterial(pgp_pubkey_alg_t kalg) : KeyMaterial(kalg) {}
    EGKeyMaterial(pgp_pubkey_alg_t kalg, const eg::Key &key, bool secret = false)
        : KeyMaterial(kalg, secret), key_(key)
    {
    }
    std::unique_ptr<KeyMaterial> clone() const override;

    void         clear_secret() noexcept override;
    bool         parse(pgp_packet_body_t &pkt) noexcept override;
    bool         parse_secret(pgp_packet_body_t &pkt) noexcept override;
    void         write(pgp_packet_body_t &pkt) const override;
    void         write_secret(pgp_packet_body_t &pkt) const override;
    bool         generate(qel::SecurityContext &ctx, const KeyParams &params) override;
    qel_result_t encrypt(qel::SecurityContext &   ctx,
                         EncMaterial &            out,
                         const qel::secure_bytes &data) const override;
    qel_result_t decrypt(qel::SecurityContext &ctx,
                         qel::secure_bytes &   out,
                         const EncMaterial &   in) const override;
    // ElGamal signatures are never accepted.
    qel_result_t verify(const qel::SecurityContext &ctx,
                        const SigMaterial &         sig,
                        const qel::secure_bytes &   hash) const override;
    // 8 times the length of y.
    std::size_t  bits() const noexcept override;

    void set_secret(const mpi &x);

    const eg::Key &eg() const noexcept { return key_; }
    const mpi &    p() const noexcept { return key_.p; }
    const mpi &    g() const noexcept { return key_.g; }
    const mpi &    y() const noexcept { return key_.y; }
    const mpi &    x() const noexcept { return key_.x; }
};

// Common part of ECDSA, ECDH, EdDSA and SM2 material.
class ECKeyMaterial : public KeyMaterial {
  protected:
    ec::Key key_;

    void grip_update(qel::Hash &hash) const override;

  public:
    explicit ECKeyMaterial(pgp_pubkey_alg_t kalg) : KeyMaterial(kalg) {}
    // The curve families below take this constructor over.
    ECKeyMaterial(pgp_pubkey_alg_t kalg, const ec::Key &key, bool secret = false)
        : KeyMaterial(kalg, secret), key_(key)
    {
    }
    ~ECKeyMaterial() override;

    void        clear_secret() noexcept override;
    bool        parse(pgp_packet_body_t &pkt) noexcept override;
    bool        parse_secret(pgp_packet_body_t &pkt) noexcept override;
    void        write(pgp_packet_body_t &pkt) const override;
    void        write_secret(pgp_packet_body_t &pkt) const override;
    // Short-Weierstrass curves (ECDSA, SM2, ECDH off Curve25519); throws std::bad_cast unless
    // `params` are ECCKeyParams.
    bool        generate(qel::SecurityContext &ctx, const KeyParams &params) override;
    // The curve's size from the curve table, 0 without entry.
    std::size_t bits() const noexcept override;
    pgp_curve_t curve() const noexcept override;

    // Whether a hash of `hash_len` bytes is long enough to sign with on the curve.
    qel_result_t check_curve(std::size_t hash_len) const;
    void         set_secret(const mpi &x);

    const ec::Key &ec() const noexcept { return key_; }
    const mpi &    p() const noexcept { return key_.p; }
    const mpi &    x() const noexcept { return key_.x; }
};

class ECDSAKeyMaterial : public ECKeyMaterial {
  protected:
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    explicit ECDSAKeyMaterial(pgp_pubkey_alg_t kalg = PGP_PKA_ECDSA) : ECKeyMaterial(kalg) {}
    using ECKeyMaterial::ECKeyMaterial;
    std::unique_ptr<KeyMaterial> clone() const override;

    qel_result_t   verify(const qel::SecurityContext &ctx,
                          const SigMaterial &         sig,
                          const qel::secure_bytes &   hash) const override;
    qel_result_t   sign(qel::SecurityContext &   ctx,
                        SigMaterial &            sig,
                        const qel::secure_bytes &hash) const override;
    pgp_hash_alg_t adjust_hash(pgp_hash_alg_t hash) const override;
};

class ECDHKeyMaterial : public ECKeyMaterial {
  protected:
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    explicit ECDHKeyMaterial(pgp_pubkey_alg_t kalg = PGP_PKA_ECDH) : ECKeyMaterial(kalg) {}
    using ECKeyMaterial::ECKeyMaterial;
    std::unique_ptr<KeyMaterial> clone() const override;

    // Curve OID, point, then the KDF block 03 01 <hash> <wrap>.
    bool         parse(pgp_packet_body_t &pkt) noexcept override;
    void         write(pgp_packet_body_t &pkt) const override;
    bool         generate(qel::SecurityContext &ctx, const KeyParams &params) override;
    qel_result_t encrypt(qel::SecurityContext &   ctx,
                         EncMaterial &            out,
                         const qel::secure_bytes &data) const override;
    qel_result_t decrypt(qel::SecurityContext &ctx,
                         qel::secure_bytes &   out,
                         const EncMaterial &   in) const override;

    pgp_hash_alg_t kdf_hash_alg() const noexcept { return key_.kdf_hash_alg; }
    pgp_symm_alg_t key_wrap_alg() const noexcept { return key_.key_wrap_alg; }
    // Curve25519 only (false elsewhere): whether the stored secret is clamped, and clamping it.
    bool x25519_bits_tweaked() const noexcept;
    bool x25519_tweak_bits() noexcept;
};

class EDDSAKeyMaterial : public ECKeyMaterial {
  protected:
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    explicit EDDSAKeyMaterial(pgp_pubkey_alg_t kalg = PGP_PKA_EDDSA) : ECKeyMaterial(kalg) {}
    using ECKeyMaterial::ECKeyMaterial;
    std::unique_ptr<KeyMaterial> clone() const override;

    // Always an Ed25519 key; the parameters are not looked at.
    bool         generate(qel::SecurityContext &ctx, const KeyParams &params) override;
    qel_result_t verify(const qel::SecurityContext &ctx,
                        const SigMaterial &         sig,
                        const qel::secure_bytes &   hash) const override;
    qel_result_t sign(qel::SecurityContext &   ctx,
                      SigMaterial &            sig,
                      const qel::secure_bytes &hash) const override;
};

// SM2 keys are read, written and gripped; every operation on them is refused.
class SM2KeyMaterial : public ECKeyMaterial {
  protected:
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    explicit SM2KeyMaterial(pgp_pubkey_alg_t kalg = PGP_PKA_SM2) : ECKeyMaterial(kalg) {}
    using ECKeyMaterial::ECKeyMaterial;
    std::unique_ptr<KeyMaterial> clone() const override;

    qel_result_t encrypt(qel::SecurityContext &   ctx,
                         EncMaterial &            out,
                         const qel::secure_bytes &data) const override;
    qel_result_t decrypt(qel::SecurityContext &ctx,
                         qel::secure_bytes &   out,
                         const EncMaterial &   in) const override;
    qel_result_t verify(const qel::SecurityContext &ctx,
                        const SigMaterial &         sig,
                        const qel::secure_bytes &   hash) const override;
    qel_result_t sign(qel::SecurityContext &   ctx,
                      SigMaterial &            sig,
                      const qel::secure_bytes &hash) const override;

    // Throws qel_exception(QEL_ERROR_NOT_IMPLEMENTED).
    void compute_za(qel::Hash &hash) const;
};

// ML-KEM-768 + X25519: the composite keys travel raw, without length fields.
class MlkemEcdhKeyMaterial : public KeyMaterial {
  protected:
    pgp_kyber_ecdh_key_t key_;

    void grip_update(qel::Hash &hash) const override;
    bool validate_material(qel::SecurityContext &ctx, bool reset) override;

  public:
    explicit MlkemEcdhKeyMaterial(pgp_pubkey_alg_t kalg) : KeyMaterial(kalg) {}
    MlkemEcdhKeyMaterial(const MlkemEcdhKeyMaterial &src) = default;
    std::unique_ptr<KeyMaterial> clone() const override;

    void         clear_secret() noexcept override;
    bool         parse(pgp_packet_body_t &pkt) noexcept override;
    bool         parse_secret(pgp_packet_body_t &pkt) noexcept override;
    void         write(pgp_packet_body_t &pkt) const override;
    void         write_secret(pgp_packet_body_t &pkt) const override;
    bool         generate(qel::SecurityContext &ctx, const KeyParams &params) override;
    qel_result_t encrypt(qel::SecurityContext &   ctx,
                         EncMaterial &            out,
                         const qel::secure_bytes &data) const override;
    qel_result_t decrypt(qel::SecurityContext &ctx,
                         qel::secure_bytes &   out,
                         const EncMaterial &   in) const override;
    // 8 times the encoded public key.
    std::size_t  bits() const noexcept override;

    const pgp_kyber_ecdh_composite_public_key_t & pub() const noexcept { return key_.pub; }
    const pgp_kyber_ecdh_composite_private_key_t &priv() const noexcept { return key_.priv; }
};

} // namespace pgp

#endif
