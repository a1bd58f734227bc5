// Fingerprints, key IDs and key grips: how keys are named, filed and found.
#ifndef QEL_LIB_FINGERPRINT_H
#define QEL_LIB_FINGERPRINT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#ifndef PGP_KEY_ID_SIZE
#define PGP_KEY_ID_SIZE 8
#endif
#define PGP_KEY_GRIP_SIZE 20
// Version 2/3 keys: MD5, 16 bytes; version 4: SHA-1, 20; version 5: SHA-256, 32.
#define PGP_FINGERPRINT_V3_SIZE 16
#define PGP_FINGERPRINT_V4_SIZE 20
#define PGP_FINGERPRINT_V5_SIZE 32
#define PGP_MAX_FINGERPRINT_SIZE 32

struct pgp_key_pkt_t;

namespace pgp {

using KeyID = std::array<uint8_t, PGP_KEY_ID_SIZE>;
using KeyGrip = std::array<uint8_t, PGP_KEY_GRIP_SIZE>;

// The digest of a key's public packet as its version prescribes, with the key ID that the same
// version derives. Equality looks at the fingerprint bytes only.
class Fingerprint {
  public:
    // No bytes, all-zero key ID.
    Fingerprint();
    // Copies any number of bytes. The key ID follows the count: 20 bytes give the last 8,
    // 32 bytes the first 8, any other count leaves it all zero.
    Fingerprint(const uint8_t *data, std::size_t size);
    explicit Fingerprint(const std::vector<uint8_t> &data)
        : Fingerprint(data.data(), data.size())
    {
    }
    // Computed from a key packet. Throws qel::qel_exception(QEL_ERROR_NOT_SUPPORTED) for an
    // unsupported version and for a version 2/3 key that is not RSA.
    explicit Fingerprint(const pgp_key_pkt_t &key);

    bool operator==(const Fingerprint &src) const;
    bool operator!=(const Fingerprint &src) const { return !(*this == src); }

    // True for the sizes a key version can produce: 16, 20 and 32.
    static bool size_valid(std::size_t size);

    const KeyID &              keyid() const noexcept { return keyid_; }
    const std::vector<uint8_t> &vec() const noexcept { return fp_; }
    const uint8_t *            data() const noexcept { return fp_.data(); }
    std::size_t                size() const noexcept { return fp_.size(); }

  private:
    std::vector<uint8_t> fp_;
    KeyID                keyid_{};
};

} // namespace pgp

namespace std {
// The first 8 fingerprint bytes (zero-padded) in the machine's byte order.
template <> struct hash<pgp::Fingerprint> {
    std::size_t operator()(const pgp::Fingerprint &fp) const noexcept;
};
} // namespace std

#endif
