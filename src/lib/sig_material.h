// Signature values per public-key algorithm: the integers that follow the left 16 bits of the
// digest in a signature packet, with the hash algorithm that was signed.
#ifndef QEL_LIB_SIG_MATERIAL_H
#define QEL_LIB_SIG_MATERIAL_H

#include <memory>

#include "lib/types.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rsa.h"
#include "lib/crypto/dsa.h"
#include "lib/crypto/ec.h"

struct pgp_packet_body_t;

namespace pgp {

class SigMaterial {
  public:
    // The signature's hash; RSA takes its PKCS#1 padding hash from here.
    pgp_hash_alg_t halg;

    explicit SigMaterial(pgp_hash_alg_t ahalg) : halg(ahalg) {}
    virtual ~SigMaterial() = default;

    // Reads the values in wire order; false at the first one that fails. Bytes left behind are
    // the caller's business.
    virtual bool parse(pgp_packet_body_t &pkt) noexcept = 0;
    // Appends the values in wire order; an empty value throws qel_exception.
    virtual void write(pgp_packet_body_t &pkt) const = 0;

    // Empty material of the algorithm's family; null (with a diagnostic) for any algorithm that
    // cannot sign.
    static std::unique_ptr<SigMaterial> create(pgp_pubkey_alg_t palg, pgp_hash_alg_t halg);
};

// s.
class RSASigMaterial : public SigMaterial {
  public:
    pgp::rsa::Signature sig;

    explicit RSASigMaterial(pgp_hash_alg_t ahalg) : SigMaterial(ahalg) {}
    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

// r, s.
class DSASigMaterial : public SigMaterial {
  public:
    pgp::dsa::Signature sig;

    explicit DSASigMaterial(pgp_hash_alg_t ahalg) : SigMaterial(ahalg) {}
    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

// r, s. ElGamal signatures are read and written but never accepted as valid.
class EGSigMaterial : public SigMaterial {
  public:
    struct Values {
        pgp::mpi r;
        pgp::mpi s;
    };
    Values sig;

    explicit EGSigMaterial(pgp_hash_alg_t ahalg) : SigMaterial(ahalg) {}
    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

// r, s of ECDSA, EdDSA and SM2 (and of ECDH keys, which sign nothing but parse alike).
class ECSigMaterial : public SigMaterial {
  public:
    pgp::ec::Signature sig;

    explicit ECSigMaterial(pgp_hash_alg_t ahalg) : SigMaterial(ahalg) {}
    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

} // namespace pgp

#endif
