// Signature subpackets of version 4 and 5 signatures: one class per subpacket type that the
// library understands, each turning the body bytes into typed fields and back, and the list that
// owns the subpackets of one signature.
#ifndef QEL_LIB_SIG_SUBPACKET_H
#define QEL_LIB_SIG_SUBPACKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/fingerprint.h"
#include "lib/types.h"

namespace pgp {
namespace pkt {

class Signature;

namespace sigsub {

// Subpacket types that have a class of their own. Any other type byte is held by a plain Raw
// whose type() is Type{} (0).
enum class Type : uint8_t {
    CreationTime = 2,
    ExpirationTime = 3,
    ExportableCert = 4,
    Trust = 5,
    RegExp = 6,
    Revocable = 7,
    KeyExpirationTime = 9,
    PreferredSymmetric = 11,
    RevocationKey = 12,
    IssuerKeyID = 16,
    NotationData = 20,
    PreferredHash = 21,
    PreferredCompress = 22,
    KeyserverPrefs = 23,
    PreferredKeyserver = 24,
    PrimaryUserID = 25,
    PolicyURI = 26,
    KeyFlags = 27,
    SignersUserID = 28,
    RevocationReason = 29,
    Features = 30,
    EmbeddedSignature = 32,
    IssuerFingerprint = 33,
    PreferredAEAD = 34,
};

// How deep embedded signatures may nest: a signature read from a packet is level 0, the
// signature inside one of its embedded-signature subpackets level 1, and so on. Deeper nesting
// is refused instead of recursing on attacker-chosen input.
constexpr unsigned MAX_EMBEDDED_DEPTH = 4;

// One subpacket. The base class also holds every subpacket whose type has no class.
//
// `data` caches the serialized body: parsing keeps the body as read, and a setter that changes a
// typed field empties it so that the next write() rebuilds it from the fields.
class Raw {
  protected:
    bool                 hashed_{};
    uint8_t              raw_type_{};
    bool                 critical_{};
    Type                 type_{};
    std::vector<uint8_t> data_;

    Raw(Type type, bool hashed, bool critical);

  public:
    // A subpacket of a type without class: kept as raw bytes.
    Raw(uint8_t rawtype, bool hashed, bool critical);
    Raw(const Raw &) = default;
    Raw &operator=(const Raw &) = delete;

    // Fills data() from the typed fields; the base keeps the bytes it has.
    virtual void write_data();
    // Whether a body of `size` bytes is acceptable for the type; the base takes any.
    virtual bool check_size(size_t size) const;
    // Fills the typed fields from a body whose size check_size() accepted.
    virtual bool parse_data(const uint8_t *data, size_t size);
    virtual ~Raw();
    // The serialized body, rebuilt first when the cache is empty.
    virtual const std::vector<uint8_t> &write();
    // check_size() (with a diagnostic on refusal), then parse_data(); on success the body
    // becomes data().
    virtual bool parse(const uint8_t *data, size_t size);
    virtual std::unique_ptr<Raw> clone() const;

    bool                        hashed() const noexcept { return hashed_; }
    void                        set_hashed(bool hashed) noexcept { hashed_ = hashed; }
    uint8_t                     raw_type() const noexcept { return raw_type_; }
    bool                        critical() const noexcept { return critical_; }
    void                        set_critical(bool critical) noexcept { critical_ = critical; }
    Type                        type() const noexcept { return type_; }
    const std::vector<uint8_t> &data() const noexcept { return data_; }

    // A new subpacket of the type's class with its defaults and the flags given.
    static std::unique_ptr<Raw> create(uint8_t type, bool hashed = true, bool critical = false);
    static std::unique_ptr<Raw> create(Type type, bool hashed = true, bool critical = false);
    // A subpacket from its bytes (type octet, then body); null for an empty input, an unknown
    // critical type, a refused size or bad data. `depth` is the nesting level of the signature
    // whose area holds the bytes (0 for a signature read from a packet).
    static std::unique_ptr<Raw> create(const uint8_t *data,
                                       size_t         size,
                                       bool           hashed,
                                       unsigned       depth = 0);
};

// 32-bit big-endian time or period in seconds.
class Time : public Raw {
  protected:
    uint32_t time_{};
    Time(Type type, bool hashed, bool critical) : Raw(type, hashed, critical) {}

  public:
    void write_data() override;
    bool check_size(size_t size) const override;
    bool parse_data(const uint8_t *data, size_t size) override;

    uint32_t time() const noexcept { return time_; }
    void     set_time(uint32_t time);
};

// One byte; any non-zero byte reads as true.
class Bool : public Raw {
  protected:
    bool value_{};
    Bool(Type type, bool hashed, bool critical) : Raw(type, hashed, critical) {}

  public:
    void write_data() override;
    bool check_size(size_t size) const override;
    bool parse_data(const uint8_t *data, size_t size) override;

    bool value() const noexcept { return value_; }
    void set_value(bool value);
};

// Flag bytes of which the first is read; later bytes stay in data() only.
class Flags : public Raw {
  protected:
    uint8_t flags_{};
    Flags(Type type, bool hashed, bool critical) : Raw(type, hashed, critical) {}

  public:
    void write_data() override;
    bool check_size(size_t size) const override;
    bool parse_data(const uint8_t *data, size_t size) override;

    uint8_t flags() const noexcept { return flags_; }
    void    set_flags(uint8_t flags);
};

// Text: every body byte, unchanged (a terminating zero byte stays part of it).
class String : public Raw {
  protected:
    std::string str_;
    String(Type type, bool hashed, bool critical) : Raw(type, hashed, critical) {}

  public:
    void write_data() override;
    bool parse_data(const uint8_t *data, size_t size) override;

    const std::string &str() const noexcept { return str_; }
    void               set_str(const std::string &str);
};

// Algorithm preference list, one byte per algorithm, at most 255 of them.
class Preferred : public Raw {
  protected:
    std::vector<uint8_t> algs_;
    Preferred(Type type, bool hashed, bool critical) : Raw(type, hashed, critical) {}

  public:
    static constexpr size_t MAX_ALGS = 255;

    void write_data() override;
    bool check_size(size_t size) const override;
    bool parse_data(const uint8_t *data, size_t size) override;

    const std::vector<uint8_t> &algs() const noexcept { return algs_; }
    // Throws qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) for more than MAX_ALGS entries,
    // which no reader would accept.
    void set_algs(const std::vector<uint8_t> &algs);
};

class CreationTime : public Time {
  public:
    CreationTime(bool hashed = true, bool critical = false)
        : Time(Type::CreationTime, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

// Signature lifetime in seconds; 0 means without end.
class ExpirationTime : public Time {
  public:
    ExpirationTime(bool hashed = true, bool critical = false)
        : Time(Type::ExpirationTime, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

// Key lifetime in seconds from the key's creation; 0 means without end.
class KeyExpirationTime : public Time {
  public:
    KeyExpirationTime(bool hashed = true, bool critical = false)
        : Time(Type::KeyExpirationTime, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class ExportableCert : public Bool {
  public:
    ExportableCert(bool hashed = true, bool critical = false)
        : Bool(Type::ExportableCert, hashed, critical)
    {
        value_ = true;
    }
    std::unique_ptr<Raw> clone() const override;
};

class Revocable : public Bool {
  public:
    Revocable(bool hashed = true, bool critical = false)
        : Bool(Type::Revocable, hashed, critical)
    {
        value_ = true;
    }
    std::unique_ptr<Raw> clone() const override;
};

class PrimaryUserID : public Bool {
  public:
    PrimaryUserID(bool hashed = true, bool critical = false)
        : Bool(Type::PrimaryUserID, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class KeyserverPrefs : public Flags {
  public:
    KeyserverPrefs(bool hashed = true, bool critical = false)
        : Flags(Type::KeyserverPrefs, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

// pgp_key_flags_t bits.
class KeyFlags : public Flags {
  public:
    KeyFlags(bool hashed = true, bool critical = false) : Flags(Type::KeyFlags, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class Features : public Flags {
  public:
    Features(bool hashed = true, bool critical = false) : Flags(Type::Features, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class RegExp : public String {
  public:
    RegExp(bool hashed = true, bool critical = false) : String(Type::RegExp, hashed, critical) {}
    std::unique_ptr<Raw> clone() const override;
};

class PreferredKeyserver : public String {
  public:
    PreferredKeyserver(bool hashed = true, bool critical = false)
        : String(Type::PreferredKeyserver, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class PolicyURI : public String {
  public:
    PolicyURI(bool hashed = true, bool critical = false)
        : String(Type::PolicyURI, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class SignersUserID : public String {
  public:
    SignersUserID(bool hashed = true, bool critical = false)
        : String(Type::SignersUserID, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class PreferredSymmetric : public Preferred {
  public:
    PreferredSymmetric(bool hashed = true, bool critical = false)
        : Preferred(Type::PreferredSymmetric, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class PreferredHash : public Preferred {
  public:
    PreferredHash(bool hashed = true, bool critical = false)
        : Preferred(Type::PreferredHash, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class PreferredCompress : public Preferred {
  public:
    PreferredCompress(bool hashed = true, bool critical = false)
        : Preferred(Type::PreferredCompress, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

class PreferredAEAD : public Preferred {
  public:
    PreferredAEAD(bool hashed = true, bool critical = false)
        : Preferred(Type::PreferredAEAD, hashed, critical)
    {
    }
    std::unique_ptr<Raw> clone() const override;
};

// Trust level and amount of a trust signature.
class Trust : public Raw {
    uint8_t level_{};
    uint8_t amount_{};

  public:
    Trust(bool hashed = true, bool critical = false) : Raw(Type::Trust, hashed, critical) {}

    void                 write_data() override;
    bool                 check_size(size_t size) const override;
    bool                 parse_data(const uint8_t *data, size_t size) override;
    std::unique_ptr<Raw> clone() const override;

    uint8_t level() const noexcept { return level_; }
    uint8_t amount() const noexcept { return amount_; }
    void    set_level(uint8_t level);
    void    set_amount(uint8_t amount);
};

// Designated revoker: class byte (0x80, with 0x40 for sensitive), algorithm, fingerprint of 20
// or 32 bytes.
class RevocationKey : public Raw {
    uint8_t          rev_class_{};
    pgp_pubkey_alg_t alg_{};
    pgp::Fingerprint fp_;

  public:
    RevocationKey(bool hashed = true, bool critical = false)
        : Raw(Type::RevocationKey, hashed, critical)
    {
    }

    void                 write_data() override;
    bool                 check_size(size_t size) const override;
    bool                 parse_data(const uint8_t *data, size_t size) override;
    std::unique_ptr<Raw> clone() const override;

    uint8_t                 rev_class() const noexcept { return rev_class_; }
    void                    set_rev_class(uint8_t rev_class);
    pgp_pubkey_alg_t        alg() const noexcept { return alg_; }
    void                    set_alg(pgp_pubkey_alg_t alg);
    const pgp::Fingerprint &fp() const noexcept { return fp_; }
    void                    set_fp(const pgp::Fingerprint &fp);
};

class IssuerKeyID : public Raw {
    pgp::KeyID keyid_{};

  public:
    IssuerKeyID(bool hashed = true, bool critical = false)
        : Raw(Type::IssuerKeyID, hashed, critical)
    {
    }

    void                 write_data() override;
    bool                 check_size(size_t size) const override;
    bool                 parse_data(const uint8_t *data, size_t size) override;
    std::unique_ptr<Raw> clone() const override;

    const pgp::KeyID &keyid() const noexcept { return keyid_; }
    void              set_keyid(const pgp::KeyID &keyid);
};

// Notation: four flag bytes as they stand on the wire (the top bit of the first marks a
// human-readable value), then 16-bit name and value lengths, the name and the value.
class NotationData : public Raw {
    std::array<uint8_t, 4> flags_{};
    std::string            name_;
    std::vector<uint8_t>   value_;

  public:
    static constexpr uint8_t HUMAN_READABLE = 0x80;
    // What the 16-bit length fields can hold.
    static constexpr size_t MAX_PART_LEN = 0xFFFF;

    NotationData(bool hashed = true, bool critical = false)
        : Raw(Type::NotationData, hashed, critical)
    {
    }

    // Throws qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) when the name or the value is longer
    // than its length field can hold.
    void                 write_data() override;
    bool                 check_size(size_t size) const override;
    bool                 parse_data(const uint8_t *data, size_t size) override;
    std::unique_ptr<Raw> clone() const override;

    const std::array<uint8_t, 4> &flags() const noexcept { return flags_; }
    void                          set_flags(const std::array<uint8_t, 4> &flags);
    bool human_readable() const noexcept { return flags_[0] & HUMAN_READABLE; }
    void set_human_readable(bool readable);
    const std::string &         name() const noexcept { return name_; }
    const std::vector<uint8_t> &value() const noexcept { return value_; }
    // Both throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) above MAX_PART_LEN bytes.
    void set_name(const std::string &name);
    void set_value(const std::vector<uint8_t> &value);
};

class RevocationReason : public Raw {
    pgp_revocation_type_t code_{};
    std::string           reason_;

  public:
    RevocationReason(bool hashed = true, bool critical = false)
        : Raw(Type::RevocationReason, hashed, critical)
    {
    }

    void                 write_data() override;
    bool                 check_size(size_t size) const override;
    bool                 parse_data(const uint8_t *data, size_t size) override;
    std::unique_ptr<Raw> clone() const override;

    pgp_revocation_type_t code() const noexcept { return code_; }
    void                  set_code(pgp_revocation_type_t code);
    const std::string &   reason() const noexcept { return reason_; }
    void                  set_reason(const std::string &reason);
};

// A whole signature (its packet body without header), in practice the primary-key binding
// inside a signing subkey's binding signature.
class EmbeddedSignature : public Raw {
    std::unique_ptr<Signature> signature_;
    // Nesting level the held signature is parsed at.
    unsigned depth_{1};

  public:
    EmbeddedSignature(bool hashed = false, bool critical = false);
    EmbeddedSignature(const EmbeddedSignature &src);
    ~EmbeddedSignature() override;

    // Throws qel::qel_exception(QEL_ERROR_BAD_STATE) when the signature's body is longer than
    // 0xFFFF bytes.
    void                 write_data() override;
    bool                 check_size(size_t size) const override;
    // Refuses a signature nested deeper than MAX_EMBEDDED_DEPTH.
    bool                 parse_data(const uint8_t *data, size_t size) override;
    std::unique_ptr<Raw> clone() const override;

    // The held signature; null only before one was parsed or set.
    const Signature *signature() const noexcept { return signature_.get(); }
    Signature *      signature() noexcept { return signature_.get(); }
    // Holds a copy of `sig`.
    void set_signature(const Signature &sig);

    unsigned depth() const noexcept { return depth_; }
    void     set_depth(unsigned depth) noexcept { depth_ = depth; }
};

// Version byte of the issuer's key, then its fingerprint (20 to 32 bytes).
class IssuerFingerprint : public Raw {
    uint8_t          version_{};
    pgp::Fingerprint fp_;

  public:
    IssuerFingerprint(bool hashed = true, bool critical = false)
        : Raw(Type::IssuerFingerprint, hashed, critical)
    {
    }

    void                 write_data() override;
    bool                 check_size(size_t size) const override;
    bool                 parse_data(const uint8_t *data, size_t size) override;
    std::unique_ptr<Raw> clone() const override;

    uint8_t                 version() const noexcept { return version_; }
    void                    set_version(uint8_t version);
    const pgp::Fingerprint &fp() const noexcept { return fp_; }
    void                    set_fp(const pgp::Fingerprint &fp);
};

// The subpackets of one signature, hashed and unhashed, in packet order. Copies clone every
// element.
class List {
    std::vector<std::unique_ptr<Raw>> items_;

  public:
    using iterator = std::vector<std::unique_ptr<Raw>>::iterator;
    using const_iterator = std::vector<std::unique_ptr<Raw>>::const_iterator;

    List() = default;
    List(const List &src);
    List(List &&src) noexcept = default;
    List &operator=(const List &src);
    List &operator=(List &&src) noexcept = default;
    ~List() = default;

    size_t     size() const noexcept { return items_.size(); }
    bool       empty() const noexcept { return items_.empty(); }
    Raw &      operator[](size_t idx) { return *items_[idx]; }
    const Raw &operator[](size_t idx) const { return *items_[idx]; }
    iterator   begin() noexcept { return items_.begin(); }
    iterator   end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }

    void push_back(std::unique_ptr<Raw> &&sub) { items_.push_back(std::move(sub)); }
    // Puts `sub` at `idx` and deletes the subpacket that was there.
    void replace(size_t idx, std::unique_ptr<Raw> &&sub) { items_.at(idx) = std::move(sub); }
    // Deletes the subpacket at `idx`; an index past the end does nothing.
    void erase(size_t idx)
    {
        if (idx < items_.size()) {
            items_.erase(items_.begin() + idx);
        }
    }
    void clear() noexcept { items_.clear(); }
};

} // namespace sigsub
} // namespace pkt
} // namespace pgp

#endif
