#include "packets/stream-sig-hash.h"

#include <cstdint>

#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

// The framing is part of the signature packet's code; its diagnostics carry that name.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-sig"

namespace {

void
hash_key_public(const std::vector<uint8_t> &pub, qel::Hash &hash, pgp_version_t pgpver)
{
    switch (pgpver) {
    case PGP_V2:
    case PGP_V3:
    case PGP_V4: {
        if (pub.size() > 0xFFFF) {
            // The 16-bit framing cannot carry it; such a key never came out of a packet.
            QEL_LOG("key public part too large: %zu", pub.size());
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        uint8_t hdr[3] = {0x99, static_cast<uint8_t>(pub.size() >> 8),
                          static_cast<uint8_t>(pub.size())};
        hash.add(hdr, sizeof(hdr));
        break;
    }
    case PGP_V5: {
        uint8_t hdr[1] = {0x9A};
        hash.add(hdr, sizeof(hdr));
        hash.add(static_cast<uint32_t>(pub.size()));
        break;
    }
    default:
        QEL_LOG("unknown key/sig version: %d", static_cast<int>(pgpver));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    hash.add(pub);
}

} // namespace

void
signature_hash_key(const pgp_key_pkt_t &key, qel::Hash &hash, pgp_version_t pgpver)
{
    if (!key.pub_data.empty()) {
        hash_key_public(key.pub_data, hash, pgpver);
        return;
    }
    // A freshly built key has no public part yet: frame a public copy with one rebuilt.
    pgp_key_pkt_t keycp(key, true);
    keycp.fill_hashed_data();
    hash_key_public(keycp.pub_data, hash, pgpver);
}

void
signature_hash_userid(const pgp_userid_pkt_t &uid, qel::Hash &hash, pgp_version_t sigver)
{
    if (sigver < PGP_V4) {
        hash.add(uid.uid);
        return;
    }
    uint8_t hdr;
    switch (uid.tag) {
    case PGP_PKT_USER_ID:
        hdr = 0xB4;
        break;
    case PGP_PKT_USER_ATTR:
        hdr = 0xD1;
        break;
    default:
        QEL_LOG("wrong uid");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    hash.add(&hdr, 1);
    hash.add(static_cast<uint32_t>(uid.uid.size()));
    hash.add(uid.uid);
}

std::unique_ptr<qel::Hash>
signature_hash_direct(const pgp::pkt::Signature &sig, const pgp_key_pkt_t &key)
{
    auto hash = signature_init(key, sig);
    signature_hash_key(key, *hash, sig.version);
    return hash;
}

// Certifications and bindings cover the key as a direct signature does, then what they bind.
std::unique_ptr<qel::Hash>
signature_hash_certification(const pgp::pkt::Signature &sig,
                             const pgp_key_pkt_t &      key,
                             const pgp_userid_pkt_t &   userid)
{
    auto hash = signature_hash_direct(sig, key);
    signature_hash_userid(userid, *hash, sig.version);
    return hash;
}

std::unique_ptr<qel::Hash>
signature_hash_binding(const pgp::pkt::Signature &sig,
                       const pgp_key_pkt_t &      key,
                       const pgp_key_pkt_t &      subkey)
{
    auto hash = signature_hash_direct(sig, key);
    signature_hash_key(subkey, *hash, sig.version);
    return hash;
}
