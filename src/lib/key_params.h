// Algorithm-specific settings of a key about to be generated: its size, DSA subgroup size or
// curve. The values are not range-checked here; the generators refuse what they cannot make.
#ifndef QEL_LIB_KEY_PARAMS_H
#define QEL_LIB_KEY_PARAMS_H

#include <cstddef>
#include <memory>

#include "lib/types.h"

namespace pgp {

class KeyParams {
  public:
    virtual ~KeyParams() = default;

    // Key size in bits.
    virtual std::size_t bits() const noexcept = 0;
    // Smallest hash worth signing with such a key; PGP_HASH_UNKNOWN when there is none.
    virtual pgp_hash_alg_t min_hash() const noexcept { return PGP_HASH_UNKNOWN; }
    // Fills settings still left open from the others.
    virtual void check_defaults() noexcept {}

    // The defaults of the algorithm; throws qel_exception(QEL_ERROR_BAD_PARAMETERS) for an
    // algorithm that cannot be generated.
    static std::unique_ptr<KeyParams> create(pgp_pubkey_alg_t alg);

  protected:
    KeyParams() = default;
};

class BitsKeyParams : public KeyParams {
  public:
    std::size_t bits() const noexcept override { return bits_; }
    void        set_bits(std::size_t value) noexcept { bits_ = value; }

  protected:
    explicit BitsKeyParams(std::size_t value) : bits_(value) {}

  private:
    std::size_t bits_;
};

class RSAKeyParams : public BitsKeyParams {
  public:
    RSAKeyParams() : BitsKeyParams(3072) {}
};

class EGKeyParams : public BitsKeyParams {
  public:
    EGKeyParams() : BitsKeyParams(2048) {}
};

class DSAKeyParams : public BitsKeyParams {
  public:
    DSAKeyParams() : BitsKeyParams(2048) {}

    // Size of q in bits; 0 until chosen.
    std::size_t qbits() const noexcept { return qbits_; }
    void        set_qbits(std::size_t value) noexcept { qbits_ = value; }

    pgp_hash_alg_t min_hash() const noexcept override;
    // Picks q's size from p's when none was set.
    void check_defaults() noexcept override;

  private:
    std::size_t qbits_{0};
};

class ECCKeyParams : public KeyParams {
  public:
    explicit ECCKeyParams(pgp_curve_t acurve = PGP_CURVE_UNKNOWN) : curve_(acurve) {}

    pgp_curve_t curve() const noexcept { return curve_; }
    void        set_curve(pgp_curve_t value) noexcept { curve_ = value; }
    // The curve's size from the curve table; 0 for a curve without entry.
    std::size_t bits() const noexcept override;

  private:
    pgp_curve_t curve_;
};

class ECDSAKeyParams : public ECCKeyParams {
  public:
    explicit ECDSAKeyParams(pgp_curve_t acurve = PGP_CURVE_UNKNOWN) : ECCKeyParams(acurve) {}
    pgp_hash_alg_t min_hash() const noexcept override;
};

class MlkemEcdhKeyParams : public KeyParams {
  public:
    explicit MlkemEcdhKeyParams(pgp_pubkey_alg_t aalg) : alg_(aalg) {}

    pgp_pubkey_alg_t alg() const noexcept { return alg_; }
    // 8 times the encoded composite public key; 0 for an algorithm that is not a composite.
    std::size_t bits() const noexcept override;

  private:
    pgp_pubkey_alg_t alg_;
};

} // namespace pgp

#endif
