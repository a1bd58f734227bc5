// Making and checking signature values: finishing a signature hash with the signature's own
// hashed bytes and trailer, signing the digest with a secret key, and validating a signature
// against a public key and the security profile.
#ifndef QEL_CRYPTO_SIGNATURES_H
#define QEL_CRYPTO_SIGNATURES_H

#include <memory>

#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/sec_profile.h"
#include "lib/signature.h"
#include "packets/literal_hdr.h"

struct pgp_key_pkt_t;
namespace pgp {
class KeyMaterial;
namespace pkt {
class Signature;
}
} // namespace pgp

// A new hash of sig.halg for a signature by `key`. Throws qel::qel_exception: as
// qel::Hash::create() for an unusable hash, QEL_ERROR_NOT_IMPLEMENTED for an SM2 signer.
std::unique_ptr<qel::Hash> signature_init(const pgp_key_pkt_t &key, const pgp::pkt::Signature &sig);

// Feeds the signature's hashed bytes and its version's trailer, then finishes the hash. Version
// 5 document signatures (types 0x00, 0x01) also cover the literal header `hdr`, or six zero
// bytes without one. The hash is spent afterwards. Throws qel::qel_exception
// (QEL_ERROR_BAD_PARAMETERS) for a version outside 2..5.
qel::secure_bytes signature_hash_finish(const pgp::pkt::Signature &sig,
                                        qel::Hash &                hash,
                                        const pgp_literal_hdr_t *  hdr = nullptr);

// Signs the hash (finished here) with `seckey` and stores lbits and the encoded values in `sig`,
// whose other fields and hashed bytes the caller has filled. Throws qel::qel_exception:
// QEL_ERROR_BAD_PARAMETERS for missing secret values, an algorithm mismatch or invalid key
// material, or the signer's own code. After a failure `sig` is not to be used.
void signature_calculate(pgp::pkt::Signature &     sig,
                         pgp::KeyMaterial &        seckey,
                         qel::Hash &               hash,
                         qel::SecurityContext &    ctx,
                         const pgp_literal_hdr_t * hdr = nullptr);

// Checks `sig` against `key` over the hash (finished here). Every check runs; each fault adds
// its code, in check order: algorithm mismatch, weak hash (by the profile at the signature's
// creation time), a hash of another algorithm than the signature names or one the key refuses,
// wrong left 16 bits, values that do not parse (QEL_ERROR_SIG_PARSE_ERROR) or the verifier's
// answer. The
// result is left unvalidated for the caller to mark. Throws only on allocation or hash failure,
// and for a signature version without a known trailer (QEL_ERROR_BAD_PARAMETERS).
qel::SigValidity signature_validate(const pgp::pkt::Signature &  sig,
                                    const pgp::KeyMaterial &     key,
                                    qel::Hash &                  hash,
                                    const qel::SecurityContext & ctx,
                                    const pgp_literal_hdr_t *    hdr = nullptr);

#endif
