// GnuPG keybox blobs: length-prefixed records of a keybox file (a header, one OpenPGP blob per
// certificate, X.509 and empty blobs). Each blob keeps its whole image; parse() checks and
// decodes the fixed parts. Images come from files: every offset, length and count is checked
// against the image before it is used.
#ifndef QEL_KEYSTORE_KEY_STORE_KBX_H
#define QEL_KEYSTORE_KEY_STORE_KBX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packets/stream-common.h"

// Largest blob accepted or written.
#define BLOB_SIZE_LIMIT (5 * 1024 * 1024)
// Fixed sizes of the header blob and of the records written into OpenPGP blobs.
#define BLOB_HEADER_SIZE 32
#define BLOB_KEY_SIZE 28
#define BLOB_UID_SIZE 12
#define BLOB_SIG_SIZE 4
// Largest count of keys, user IDs or signatures in one OpenPGP blob.
#define BLOB_COUNT_LIMIT 0x8000

typedef enum : uint8_t {
    KBX_EMPTY_BLOB = 0,
    KBX_HEADER_BLOB = 1,
    KBX_PGP_BLOB = 2,
    KBX_X509_BLOB = 3,
} kbx_blob_type_t;

// Header flag bit that GnuPG sets in keyboxes holding OpenPGP keys.
#define KBX_HEADER_FLAG_OPENPGP 0x0002

// A blob of any type; types 0 (empty) and 3 (X.509) use this class unchanged.
class kbx_blob_t {
  protected:
    std::vector<uint8_t> image_;
    kbx_blob_type_t      type_;

    // Big-endian fields of the image; the caller has checked the range.
    uint8_t  ru8(size_t idx) const { return image_[idx]; }
    uint16_t ru16(size_t idx) const;
    uint32_t ru32(size_t idx) const;

  public:
    // Takes the bytes of one whole blob, length field included. Throws
    // qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) for fewer than 5 bytes, a length field above
    // BLOB_SIZE_LIMIT or one that differs from the vector's size.
    explicit kbx_blob_t(std::vector<uint8_t> &&image);
    virtual ~kbx_blob_t() = default;
    kbx_blob_t(const kbx_blob_t &) = delete;
    kbx_blob_t &operator=(const kbx_blob_t &) = delete;

    // Checks and decodes the type's fields; the plain blob accepts anything.
    virtual bool parse() { return true; }

    kbx_blob_type_t             type() const noexcept { return type_; }
    const std::vector<uint8_t> &image() const noexcept { return image_; }
    size_t                      length() const noexcept { return image_.size(); }
};

// The 32-byte first blob of a keybox.
class kbx_header_blob_t : public kbx_blob_t {
    uint8_t  version_{};
    uint16_t flags_{};
    uint32_t created_{};
    uint32_t last_maint_{};

  public:
    explicit kbx_header_blob_t(std::vector<uint8_t> &&image) : kbx_blob_t(std::move(image)) {}
    bool parse() override;

    uint8_t  version() const noexcept { return version_; }
    uint16_t flags() const noexcept { return flags_; }
    // The creation time of the keybox: the word at offset 16 where GnuPG keeps it, or, when that
    // is zero, the word at offset 20.
    uint32_t created() const noexcept { return created_; }
    // The word at offset 20: GnuPG's time of the last maintenance run.
    uint32_t last_maint() const noexcept { return last_maint_; }
};

typedef struct kbx_pgp_key_t {
    std::array<uint8_t, 32> fp{}; // the 20 fingerprint bytes, zero-padded
    uint32_t                keyid_offset{};
    uint16_t                flags{};
} kbx_pgp_key_t;

typedef struct kbx_pgp_uid_t {
    uint32_t offset{}; // from the blob's first byte
    uint32_t length{};
    uint16_t flags{};
    uint8_t  validity{};
} kbx_pgp_uid_t;

typedef struct kbx_pgp_sig_t {
    uint32_t expired{};
} kbx_pgp_sig_t;

// An OpenPGP blob: key, user-ID and signature records, trust fields and the key block.
class kbx_pgp_blob_t : public kbx_blob_t {
    uint8_t                    version_{};
    uint16_t                   flags_{};
    uint32_t                   keyblock_offset_{};
    uint32_t                   keyblock_length_{};
    std::vector<uint8_t>       serial_;
    std::vector<kbx_pgp_key_t> keys_;
    std::vector<kbx_pgp_uid_t> uids_;
    std::vector<kbx_pgp_sig_t> sigs_;
    uint8_t                    ownertrust_{};
    uint8_t                    validity_{};
    uint32_t                   recheck_after_{};
    uint32_t                   latest_{};
    uint32_t                   created_{};

  public:
    explicit kbx_pgp_blob_t(std::vector<uint8_t> &&image) : kbx_blob_t(std::move(image)) {}
    bool parse() override;

    uint8_t                           version() const noexcept { return version_; }
    uint16_t                          flags() const noexcept { return flags_; }
    uint32_t                          keyblock_offset() const noexcept { return keyblock_offset_; }
    uint32_t                          keyblock_length() const noexcept { return keyblock_length_; }
    const std::vector<uint8_t> &      serial() const noexcept { return serial_; }
    const std::vector<kbx_pgp_key_t> &keys() const noexcept { return keys_; }
    const std::vector<kbx_pgp_uid_t> &uids() const noexcept { return uids_; }
    const std::vector<kbx_pgp_sig_t> &sigs() const noexcept { return sigs_; }
    uint8_t                           ownertrust() const noexcept { return ownertrust_; }
    uint8_t                           validity() const noexcept { return validity_; }
    uint32_t                          recheck_after() const noexcept { return recheck_after_; }
    uint32_t                          latest() const noexcept { return latest_; }
    uint32_t                          created() const noexcept { return created_; }

    // The key block inside the image (checked by parse()).
    const uint8_t *keyblock() const noexcept { return image_.data() + keyblock_offset_; }
    // The text that user-ID record `idx` points at; false when the record points outside the
    // blob (the records are not checked by parse(): loading does not use them).
    bool uid_text(size_t idx, std::string &text) const;
    // Whether the last 20 bytes are the SHA-1 of the bytes before them.
    bool checksum_ok() const;
};

#endif
