// What a key signature covers: the key, user ID and binding framing that feeds a running hash
// ahead of the signature's own hashed bytes. The framing follows the version of the signature
// over the data, not the version of the key being signed.
#ifndef QEL_PACKETS_STREAM_SIG_HASH_H
#define QEL_PACKETS_STREAM_SIG_HASH_H

#include <memory>

#include "lib/crypto/hash.h"
#include "lib/types.h"

struct pgp_key_pkt_t;
struct pgp_userid_pkt_t;
namespace pgp {
namespace pkt {
class Signature;
}
} // namespace pgp

// Versions 2 to 4: 0x99, 16-bit length, public part; version 5: 0x9A, 32-bit length, public
// part. A key without public part is framed as its rebuilt public part (version 4 keys only).
// Throws qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) for any other version.
void signature_hash_key(const pgp_key_pkt_t &key, qel::Hash &hash, pgp_version_t pgpver);

// From version 4 on: 0xB4 (user ID) or 0xD1 (user attribute), 32-bit length, body; versions 2
// and 3 feed the body alone. Throws qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) for another tag
// from version 4 on.
void signature_hash_userid(const pgp_userid_pkt_t &uid, qel::Hash &hash, pgp_version_t sigver);

// A new hash of sig.halg fed with what the signature covers, ready for signature_hash_finish().
// Throw qel::qel_exception as signature_init() and the functions above do.
std::unique_ptr<qel::Hash> signature_hash_certification(const pgp::pkt::Signature &sig,
                                                        const pgp_key_pkt_t &      key,
                                                        const pgp_userid_pkt_t &   userid);
// Primary key first, then the subkey.
std::unique_ptr<qel::Hash> signature_hash_binding(const pgp::pkt::Signature &sig,
                                                  const pgp_key_pkt_t &      key,
                                                  const pgp_key_pkt_t &      subkey);
std::unique_ptr<qel::Hash> signature_hash_direct(const pgp::pkt::Signature &sig,
                                                 const pgp_key_pkt_t &      key);

#endif
