#include "lib/fingerprint.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/hash.h"
#include "lib/exception.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"

namespace {

// Key ID carried by fingerprint bytes, by their count.
void
keyid_from_bytes(const std::vector<uint8_t> &fp, pgp::KeyID &keyid)
{
    keyid.fill(0);
    if (fp.size() == PGP_FINGERPRINT_V4_SIZE) {
        std::copy(fp.end() - PGP_KEY_ID_SIZE, fp.end(), keyid.begin());
    } else if (fp.size() == PGP_FINGERPRINT_V5_SIZE) {
        std::copy(fp.begin(), fp.begin() + PGP_KEY_ID_SIZE, keyid.begin());
    }
}

// The magnitude without leading zero bytes.
void
hash_magnitude(qel::Hash &hash, const pgp::mpi &val)
{
    size_t idx = 0;
    while ((idx < val.size()) && !val.data()[idx]) {
        idx++;
    }
    hash.add(val.data() + idx, val.size() - idx);
}

// The public part as the key packet holds it, or as fill_hashed_data builds it for a version 4
// key made in memory.
std::vector<uint8_t>
public_part(const pgp_key_pkt_t &key)
{
    if (!key.pub_data.empty()) {
        return key.pub_data;
    }
    // Only a version 4 record can be rebuilt here; any other one without its public part would
    // get the fingerprint of an empty key, shared by every such record.
    if (key.version != PGP_V4) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (!key.material) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    pgp_packet_body_t body(PGP_PKT_RESERVED);
    body.add_byte(key.version);
    body.add_uint32(key.creation_time);
    body.add_byte(key.alg);
    key.material->write(body);
    return std::vector<uint8_t>(body.data(), body.data() + body.size());
}

} // namespace

namespace pgp {

Fingerprint::Fingerprint() = default;

Fingerprint::Fingerprint(const uint8_t *data, std::size_t size)
{
    if (data && size) {
        fp_.assign(data, data + size);
    }
    keyid_from_bytes(fp_, keyid_);
}

Fingerprint::Fingerprint(const pgp_key_pkt_t &key)
{
    switch (key.version) {
    case PGP_V4:
    case PGP_V5: {
        std::vector<uint8_t> pub = public_part(key);
        bool                 v5 = key.version == PGP_V5;
        auto                 hash = qel::Hash::create(v5 ? PGP_HASH_SHA256 : PGP_HASH_SHA1);
        if (v5) {
            uint32_t len = static_cast<uint32_t>(pub.size());
            uint8_t  hdr[5] = {0x9A,
                              static_cast<uint8_t>(len >> 24),
                              static_cast<uint8_t>(len >> 16),
                              static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len)};
            hash->add(hdr, sizeof(hdr));
        } else {
            // The framing has a 16-bit length; no public part parsed from a packet comes
            // near it, and a longer one would silently name a different key.
            if (pub.size() > 0xffff) {
                throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
            }
            uint8_t hdr[3] = {0x99,
                              static_cast<uint8_t>(pub.size() >> 8),
                              static_cast<uint8_t>(pub.size())};
            hash->add(hdr, sizeof(hdr));
        }
        hash->add(pub.data(), pub.size());
        fp_ = hash->finish();
        keyid_from_bytes(fp_, keyid_);
        return;
    }
    case PGP_V2:
    case PGP_V3: {
        if (!is_rsa_key_alg(key.alg)) {
            QEL_LOG("bad algorithm");
            throw qel::qel_exception(QEL_ERROR_NOT_SUPPORTED);
        }
        if (!key.material) {
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        const RSAKeyMaterial &rsa = dynamic_cast<const RSAKeyMaterial &>(*key.material);
        auto                  hash = qel::Hash::create(PGP_HASH_MD5);
        hash_magnitude(*hash, rsa.n());
        hash_magnitude(*hash, rsa.e());
        fp_ = hash->finish();
        // The low 64 bits of n; a modulus shorter than that is zero-padded on the right.
        const mpi &n = rsa.n();
        keyid_.fill(0);
        size_t take = std::min<size_t>(n.size(), PGP_KEY_ID_SIZE);
        if (take) {
            std::memcpy(keyid_.data(), n.data() + n.size() - take, take);
        }
        return;
    }
    default:
        QEL_LOG("unsupported key version");
        throw qel::qel_exception(QEL_ERROR_NOT_SUPPORTED);
    }
}

bool
Fingerprint::operator==(const Fingerprint &src) const
{
    return fp_ == src.fp_;
}

bool
Fingerprint::size_valid(std::size_t size)
{
    return (size == PGP_FINGERPRINT_V3_SIZE) || (size == PGP_FINGERPRINT_V4_SIZE) ||
           (size == PGP_FINGERPRINT_V5_SIZE);
}

} // namespace pgp

std::size_t
std::hash<pgp::Fingerprint>::operator()(const pgp::Fingerprint &fp) const noexcept
{
    uint8_t bytes[8] = {};
    if (fp.size()) {
        std::memcpy(bytes, fp.data(), std::min<size_t>(fp.size(), sizeof(bytes)));
    }
    uint64_t val = 0;
    std::memcpy(&val, bytes, sizeof(val));
    return static_cast<std::size_t>(val);
}
