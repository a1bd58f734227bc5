// Encrypted session-key values per public-key algorithm: what follows the fixed header of a
// public-key encrypted session-key packet. These bytes travel in the clear and are not wiped.
#ifndef QEL_LIB_ENC_MATERIAL_H
#define QEL_LIB_ENC_MATERIAL_H

#include <cstddef>
#include <memory>

#include "lib/types.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rsa.h"
#include "lib/crypto/elgamal.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/kyber_ecdh_composite.h"

struct pgp_packet_body_t;

namespace pgp {

// Largest ECDH wrapped key: a 39-byte session-key block padded to 40 bytes plus the 8 bytes of
// the key wrap.
constexpr std::size_t ECDH_MAX_WRAPPED_KEY_SIZE = 48;

class EncMaterial {
  public:
    pgp_pkesk_version_t version{PGP_PKSK_V3};
    // Only the ML-KEM + X25519 form carries the session key's cipher outside the encryption.
    pgp_symm_alg_t salg{PGP_SA_UNKNOWN};

    EncMaterial() = default;
    virtual ~EncMaterial() = default;

    // Reads the values; false at the first failure. Does not check that the body is used up.
    virtual bool parse(pgp_packet_body_t &pkt) noexcept = 0;
    // Appends the values; throws qel_exception for values that have no wire form.
    virtual void write(pgp_packet_body_t &pkt) const = 0;

    // Empty material of the algorithm's family; null (with a diagnostic) for any algorithm that
    // cannot encrypt, RSA sign-only included.
    static std::unique_ptr<EncMaterial> create(pgp_pubkey_alg_t palg);
};

// m.
class RSAEncMaterial : public EncMaterial {
  public:
    pgp::rsa::Encrypted enc;

    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

// g, m.
class EGEncMaterial : public EncMaterial {
  public:
    pgp::eg::Encrypted enc;

    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

// m.
class SM2EncMaterial : public EncMaterial {
  public:
    struct Values {
        pgp::mpi m;
    };
    Values enc;

    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

// The ephemeral point p as an MPI, one length byte (at most 48), the wrapped key. The
// recipient fingerprint in `enc.fp` never goes on the wire: callers set it before encrypting or
// decrypting.
class ECDHEncMaterial : public EncMaterial {
  public:
    pgp::ecdh::Encrypted enc;

    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;
};

// The composite ciphertext (fixed size per algorithm, 1120 bytes for algorithm 35), one length
// byte, for version 3 the session key's cipher (counted in the length), the wrapped key.
class MlkemEcdhEncMaterial : public EncMaterial {
  public:
    pgp_pubkey_alg_t           alg;
    pgp_kyber_ecdh_encrypted_t enc;

    explicit MlkemEcdhEncMaterial(pgp_pubkey_alg_t aalg) : alg(aalg) {}
    bool parse(pgp_packet_body_t &pkt) noexcept override;
    void write(pgp_packet_body_t &pkt) const override;

    // Size of the composite ciphertext of `alg`; throws qel_exception for a non-composite one.
    static std::size_t ciphertext_size(pgp_pubkey_alg_t alg);
};

} // namespace pgp

#endif
