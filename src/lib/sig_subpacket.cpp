/*
 * Turns signature subpackets into typed objects and back. Raw::create() on received bytes splits
 * the type octet from the body, makes the class for that type and has parse() check and decode the
 * body. Reading and writing share data_: parse() keeps the received body there, and write()
 * returns it, calling write_data() to encode the fields when it is empty. A setter must therefore
 * clear data_, or write() would go on returning the old bytes. List owns such objects and copies
 * them through clone().
 */
#include "lib/sig_subpacket.h"

#include <algorithm>
#include <cstring>

#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-packet.h"
#include "packets/stream-sig.h"

namespace pgp {
namespace pkt {
namespace sigsub {

namespace {

// Big-endian: 00 01 00 02 gives 65538. The casts come before the shifts because a uint8_t would be
// promoted to int, and a top byte of 0x80 or more shifted by 24 does not fit a 32-bit int.
uint32_t read_uint32(const uint8_t *buf)
{
    return (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) |
           uint32_t(buf[3]);
}

// High byte first: 300 is stored as 01 2C. The buffer must already reach pos + 2 bytes, since
// nothing is appended.
void put_uint16(std::vector<uint8_t> &buf, size_t pos, uint16_t val)
{
    buf[pos] = uint8_t(val >> 8);
    buf[pos + 1] = uint8_t(val);
}

// Classless types that are reserved or were never assigned: made silently.
bool quiet_unknown(uint8_t type)
{
    switch (type) {
    case 1:
    case 8:
    case 10:
    case 13:
    case 14:
    case 15:
    case 17:
    case 18:
    case 19:
        return true;
    default:
        return false;
    }
}

} // namespace

/* Raw */

Raw::Raw(Type type, bool hashed, bool critical)
    : hashed_(hashed), raw_type_(static_cast<uint8_t>(type)), critical_(critical), type_(type)
{
}

// Used for types without a class of their own: type_ stays at the zero value Type{}, which
// create() reads as unknown, so no known type may have the value 0.
Raw::Raw(uint8_t rawtype, bool hashed, bool critical)
    : hashed_(hashed), raw_type_(rawtype & 0x7F), critical_(critical), type_()
{
}

Raw::~Raw() = default;

void
Raw::write_data()
{
}

bool
Raw::check_size(size_t) const
{
    return true;
}

// Accepts any body undecoded; parse() still stores it in data_, so an unknown subpacket is written
// back as it came.
bool
Raw::parse_data(const uint8_t *, size_t)
{
    return true;
}

const std::vector<uint8_t> &
Raw::write()
{
    // An empty body looks the same as one not yet encoded, so write_data() then runs on each call.
    // The returned reference is to data_ itself, and the next setter call changes what it shows.
    if (data_.empty()) {
        write_data();
    }
    return data_;
}

bool
Raw::parse(const uint8_t *data, size_t size)
{
    if (!check_size(size)) {
        QEL_LOG("wrong len %zu of subpacket type %hhu", size, raw_type_);
        return false;
    }
    if (!parse_data(data, size)) {
        return false;
    }
    // Stored last, so a rejected body leaves the former data_ in place. The received bytes are
    // kept because hashed subpackets enter the signature's digest, and encoding the fields again
    // could differ, as with a Bool byte of 2.
    data_.assign(data, data + size);
    return true;
}

std::unique_ptr<Raw>
Raw::clone() const
{
    return std::unique_ptr<Raw>(new Raw(*this));
}

std::unique_ptr<Raw>
Raw::create(Type type, bool hashed, bool critical)
{
    switch (type) {
    case Type::CreationTime:
        return std::make_unique<CreationTime>(hashed, critical);
    case Type::ExpirationTime:
        return std::make_unique<ExpirationTime>(hashed, critical);
    case Type::ExportableCert:
        return std::make_unique<ExportableCert>(hashed, critical);
    case Type::Trust:
        return std::make_unique<Trust>(hashed, critical);
    case Type::RegExp:
        return std::make_unique<RegExp>(hashed, critical);
    case Type::Revocable:
        return std::make_unique<Revocable>(hashed, critical);
    case Type::KeyExpirationTime:
        return std::make_unique<KeyExpirationTime>(hashed, critical);
    case Type::PreferredSymmetric:
        return std::make_unique<PreferredSymmetric>(hashed, critical);
    case Type::RevocationKey:
        return std::make_unique<RevocationKey>(hashed, critical);
    case Type::IssuerKeyID:
        return std::make_unique<IssuerKeyID>(hashed, critical);
    case Type::NotationData:
        return std::make_unique<NotationData>(hashed, critical);
    case Type::PreferredHash:
        return std::make_unique<PreferredHash>(hashed, critical);
    case Type::PreferredCompress:
        return std::make_unique<PreferredCompress>(hashed, critical);
    case Type::KeyserverPrefs:
        return std::make_unique<KeyserverPrefs>(hashed, critical);
    case Type::PreferredKeyserver:
        return std::make_unique<PreferredKeyserver>(hashed, critical);
    case Type::PrimaryUserID:
        return std::make_unique<PrimaryUserID>(hashed, critical);
    case Type::PolicyURI:
        return std::make_unique<PolicyURI>(hashed, critical);
    case Type::KeyFlags:
        return std::make_unique<KeyFlags>(hashed, critical);
    case Type::SignersUserID:
        return std::make_unique<SignersUserID>(hashed, critical);
    case Type::RevocationReason:
        return std::make_unique<RevocationReason>(hashed, critical);
    case Type::Features:
        return std::make_unique<Features>(hashed, critical);
    case Type::EmbeddedSignature:
        return std::make_unique<EmbeddedSignature>(hashed, critical);
    case Type::IssuerFingerprint:
        return std::make_unique<IssuerFingerprint>(hashed, critical);
    case Type::PreferredAEAD:
        return std::make_unique<PreferredAEAD>(hashed, critical);
    }
    // A value outside the enumeration: held as raw bytes.
    return create(static_cast<uint8_t>(type), hashed, critical);
}

std::unique_ptr<Raw>
Raw::create(uint8_t type, bool hashed, bool critical)
{
    type &= 0x7F;
    // A new type belongs in both switches. Listed here alone, it would make the two overloads call
    // each other without end; listed in the other alone, received subpackets of that type would be
    // held as unknown.
    switch (static_cast<Type>(type)) {
    case Type::CreationTime:
    case Type::ExpirationTime:
    case Type::ExportableCert:
    case Type::Trust:
    case Type::RegExp:
    case Type::Revocable:
    case Type::KeyExpirationTime:
    case Type::PreferredSymmetric:
    case Type::RevocationKey:
    case Type::IssuerKeyID:
    case Type::NotationData:
    case Type::PreferredHash:
    case Type::PreferredCompress:
    case Type::KeyserverPrefs:
    case Type::PreferredKeyserver:
    case Type::PrimaryUserID:
    case Type::PolicyURI:
    case Type::KeyFlags:
    case Type::SignersUserID:
    case Type::RevocationReason:
    case Type::Features:
    case Type::EmbeddedSignature:
    case Type::IssuerFingerprint:
    case Type::PreferredAEAD:
        return create(static_cast<Type>(type), hashed, critical);
    }
    // Types 100 to 110 are for private use and may well be unknown, so they are logged just when
    // critical.
    if ((type >= 100) && (type <= 110)) {
        if (critical) {
            QEL_LOG("unknown critical private subpacket %hhu", type);
        }
    } else if (!quiet_unknown(type)) {
        QEL_LOG("unknown subpacket : %hhu", type);
    }
    return std::make_unique<Raw>(type, hashed, critical);
}

std::unique_ptr<Raw>
Raw::create(const uint8_t *data, size_t size, bool hashed, unsigned depth)
{
    if (!size) {
        QEL_LOG("got subpacket with 0 length");
        return nullptr;
    }
    // The top bit is the critical flag, the other seven the type: 0x82 is a critical subpacket of
    // type 2, 0x02 the same one not critical.
    bool    critical = data[0] & 0x80;
    uint8_t type = data[0] & 0x7F;
    auto    sub = create(type, hashed, critical);
    if (critical && (sub->type() == Type{})) {
        // An unknown critical subpacket makes the whole signature unusable.
        return nullptr;
    }
    // Set before parse(), because parse_data() checks the depth: called with depth 0, this marks
    // the embedded signature as level 1.
    if (sub->type() == Type::EmbeddedSignature) {
        static_cast<EmbeddedSignature &>(*sub).set_depth(depth + 1);
    }
    if (!sub->parse(data + 1, size - 1)) {
        return nullptr;
    }
    return sub;
}

/* Time */

void
Time::write_data()
{
    data_.resize(4);
    data_[0] = uint8_t(time_ >> 24);
    data_[1] = uint8_t(time_ >> 16);
    data_[2] = uint8_t(time_ >> 8);
    data_[3] = uint8_t(time_);
}

bool
Time::check_size(size_t size) const
{
    return size == 4;
}

bool
Time::parse_data(const uint8_t *data, size_t size)
{
    // Repeats check_size() so that read_uint32() cannot read past the body even when parse_data()
    // is reached another way.
    if (size != 4) {
        return false;
    }
    time_ = read_uint32(data);
    return true;
}

void
Time::set_time(uint32_t time)
{
    time_ = time;
    data_.clear();
}

/* Bool */

void
Bool::write_data()
{
    data_.assign(1, value_ ? 1 : 0);
}

bool
Bool::check_size(size_t size) const
{
    return size == 1;
}

bool
Bool::parse_data(const uint8_t *data, size_t size)
{
    if (size != 1) {
        return false;
    }
    // Any nonzero byte counts as true. A received 2 is written back as 2 until set_value() is
    // called; from then on true is written as 1.
    value_ = data[0];
    return true;
}

void
Bool::set_value(bool value)
{
    value_ = value;
    data_.clear();
}

/* Flags */

void
Flags::write_data()
{
    data_.assign(1, flags_);
}

bool
Flags::check_size(size_t size) const
{
    return size >= 1;
}

bool
Flags::parse_data(const uint8_t *data, size_t size)
{
    if (!size) {
        return false;
    }
    // Just the first byte is decoded. A body of 03 01 gives flags_ 3 and is written back whole,
    // but after set_flags() a single byte is written.
    flags_ = data[0];
    return true;
}

void
Flags::set_flags(uint8_t flags)
{
    flags_ = flags;
    data_.clear();
}

/* String */

void
String::write_data()
{
    data_.assign(str_.begin(), str_.end());
}

bool
String::parse_data(const uint8_t *data, size_t size)
{
    // The length is passed along because the body has no terminating zero and may contain zero
    // bytes.
    str_.assign(reinterpret_cast<const char *>(data), size);
    return true;
}

void
String::set_str(const std::string &str)
{
    str_ = str;
    data_.clear();
}

/* Preferred */

void
Preferred::write_data()
{
    data_ = algs_;
}

bool
Preferred::check_size(size_t size) const
{
    return size <= MAX_ALGS;
}

bool
Preferred::parse_data(const uint8_t *data, size_t size)
{
    if (size > MAX_ALGS) {
        return false;
    }
    // The order is kept as received, and neither repeated nor unknown numbers are dropped; an
    // empty list is valid.
    algs_.assign(data, data + size);
    return true;
}

void
Preferred::set_algs(const std::vector<uint8_t> &algs)
{
    // Checked before anything changes, so a refused list leaves algs_ and data_ as they were.
    // Without the limit, write() could produce a body that check_size() refuses on reading.
    if (algs.size() > MAX_ALGS) {
        QEL_LOG("too many preferred algorithms: %zu", algs.size());
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    algs_ = algs;
    data_.clear();
}

/* Leaves of the intermediate classes */

#define QEL_SIGSUB_CLONE(cls)                          \
    std::unique_ptr<Raw> cls::clone() const            \
    {                                                  \
        return std::unique_ptr<Raw>(new cls(*this));   \
    }

// A new class needs its line here: the inherited Raw::clone() would copy the Raw part alone, and a
// copied List would lose the fields. data_ is copied too, so a clone writes the same bytes as its
// source.
QEL_SIGSUB_CLONE(CreationTime)
QEL_SIGSUB_CLONE(ExpirationTime)
QEL_SIGSUB_CLONE(KeyExpirationTime)
QEL_SIGSUB_CLONE(ExportableCert)
QEL_SIGSUB_CLONE(Revocable)
QEL_SIGSUB_CLONE(PrimaryUserID)
QEL_SIGSUB_CLONE(KeyserverPrefs)
QEL_SIGSUB_CLONE(KeyFlags)
QEL_SIGSUB_CLONE(Features)
QEL_SIGSUB_CLONE(RegExp)
QEL_SIGSUB_CLONE(PreferredKeyserver)
QEL_SIGSUB_CLONE(PolicyURI)
QEL_SIGSUB_CLONE(SignersUserID)
QEL_SIGSUB_CLONE(PreferredSymmetric)
QEL_SIGSUB_CLONE(PreferredHash)
QEL_SIGSUB_CLONE(PreferredCompress)
QEL_SIGSUB_CLONE(PreferredAEAD)
QEL_SIGSUB_CLONE(Trust)
QEL_SIGSUB_CLONE(RevocationKey)
QEL_SIGSUB_CLONE(IssuerKeyID)
QEL_SIGSUB_CLONE(NotationData)
QEL_SIGSUB_CLONE(RevocationReason)
QEL_SIGSUB_CLONE(EmbeddedSignature)
QEL_SIGSUB_CLONE(IssuerFingerprint)

#undef QEL_SIGSUB_CLONE

/* Trust */

void
Trust::write_data()
{
    data_ = {level_, amount_};
}

bool
Trust::check_size(size_t size) const
{
    return size == 2;
}

bool
Trust::parse_data(const uint8_t *data, size_t size)
{
    if (size != 2) {
        return false;
    }
    level_ = data[0];
    amount_ = data[1];
    return true;
}

void
Trust::set_level(uint8_t level)
{
    level_ = level;
    data_.clear();
}

void
Trust::set_amount(uint8_t amount)
{
    amount_ = amount;
    data_.clear();
}

/* RevocationKey */

void
RevocationKey::write_data()
{
    data_.clear();
    data_.reserve(2 + fp_.size());
    data_.push_back(rev_class_);
    data_.push_back(alg_);
    data_.insert(data_.end(), fp_.vec().begin(), fp_.vec().end());
}

bool
RevocationKey::check_size(size_t size) const
{
    // Two octets, class and algorithm, precede the fingerprint, so with 20 bytes for v4 and 32 for
    // v5 the accepted sizes are 22 and 34.
    return (size == 2 + PGP_FINGERPRINT_V4_SIZE) || (size == 2 + PGP_FINGERPRINT_V5_SIZE);
}

bool
RevocationKey::parse_data(const uint8_t *data, size_t size)
{
    if (!check_size(size)) {
        return false;
    }
    rev_class_ = data[0];
    alg_ = static_cast<pgp_pubkey_alg_t>(data[1]);
    fp_ = pgp::Fingerprint(data + 2, size - 2);
    return true;
}

void
RevocationKey::set_rev_class(uint8_t rev_class)
{
    rev_class_ = rev_class;
    data_.clear();
}

void
RevocationKey::set_alg(pgp_pubkey_alg_t alg)
{
    alg_ = alg;
    data_.clear();
}

void
RevocationKey::set_fp(const pgp::Fingerprint &fp)
{
    fp_ = fp;
    data_.clear();
}

/* IssuerKeyID */

void
IssuerKeyID::write_data()
{
    data_.assign(keyid_.begin(), keyid_.end());
}

bool
IssuerKeyID::check_size(size_t size) const
{
    return size == PGP_KEY_ID_SIZE;
}

bool
IssuerKeyID::parse_data(const uint8_t *data, size_t size)
{
    if (size != PGP_KEY_ID_SIZE) {
        return false;
    }
    std::memcpy(keyid_.data(), data, PGP_KEY_ID_SIZE);
    return true;
}

void
IssuerKeyID::set_keyid(const pgp::KeyID &keyid)
{
    keyid_ = keyid;
    data_.clear();
}

/* NotationData */

void
NotationData::write_data()
{
    // Lengths that do not fit their 16-bit fields would wrap and corrupt the subpacket.
    if ((name_.size() > MAX_PART_LEN) || (value_.size() > MAX_PART_LEN)) {
        QEL_LOG("notation too long: name %zu, value %zu bytes", name_.size(), value_.size());
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // Built aside and moved in at the end, so data_ stays empty if the allocation throws. The
    // header takes 8 bytes, 4 of flags and two lengths: a 5-byte name with a 3-byte value gives
    // lengths 00 05 and 00 03 and 16 bytes in all.
    std::vector<uint8_t> buf(8 + name_.size() + value_.size());
    std::memcpy(buf.data(), flags_.data(), 4);
    put_uint16(buf, 4, static_cast<uint16_t>(name_.size()));
    put_uint16(buf, 6, static_cast<uint16_t>(value_.size()));
    std::copy(name_.begin(), name_.end(), buf.begin() + 8);
    std::copy(value_.begin(), value_.end(), buf.begin() + 8 + name_.size());
    data_ = std::move(buf);
}

bool
NotationData::check_size(size_t size) const
{
    return size >= 8;
}

bool
NotationData::parse_data(const uint8_t *data, size_t size)
{
    if (size < 8) {
        return false;
    }
    size_t nlen = (size_t(data[4]) << 8) | data[5];
    size_t vlen = (size_t(data[6]) << 8) | data[7];
    // The lengths must account for the body exactly; both are at most 65535, so the sum cannot
    // overflow. With lengths 5 and 3, 16 bytes pass, while 15 or 17 fail before any field is
    // changed.
    if (size != 8 + nlen + vlen) {
        return false;
    }
    std::memcpy(flags_.data(), data, 4);
    name_.assign(reinterpret_cast<const char *>(data + 8), nlen);
    value_.assign(data + 8 + nlen, data + 8 + nlen + vlen);
    return true;
}

void
NotationData::set_flags(const std::array<uint8_t, 4> &flags)
{
    flags_ = flags;
    data_.clear();
}

void
NotationData::set_human_readable(bool readable)
{
    // Touches just the HUMAN_READABLE part of the first flag octet; other flags, received or set,
    // stay.
    if (readable) {
        flags_[0] |= HUMAN_READABLE;
    } else {
        flags_[0] &= ~HUMAN_READABLE;
    }
    data_.clear();
}

void
NotationData::set_name(const std::string &name)
{
    if (name.size() > MAX_PART_LEN) {
        QEL_LOG("notation name too long: %zu", name.size());
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    name_ = name;
    data_.clear();
}

void
NotationData::set_value(const std::vector<uint8_t> &value)
{
    if (value.size() > MAX_PART_LEN) {
        QEL_LOG("notation value too long: %zu", value.size());
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    value_ = value;
    data_.clear();
}

/* RevocationReason */

void
RevocationReason::write_data()
{
    data_.clear();
    data_.reserve(1 + reason_.size());
    data_.push_back(code_);
    data_.insert(data_.end(), reason_.begin(), reason_.end());
}

bool
RevocationReason::check_size(size_t size) const
{
    return size >= 1;
}

bool
RevocationReason::parse_data(const uint8_t *data, size_t size)
{
    if (!size) {
        return false;
    }
    code_ = static_cast<pgp_revocation_type_t>(data[0]);
    // A body of one byte is valid: the reason is then empty. The size test above also keeps size -
    // 1 from wrapping.
    reason_.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    return true;
}

void
RevocationReason::set_code(pgp_revocation_type_t code)
{
    code_ = code;
    data_.clear();
}

void
RevocationReason::set_reason(const std::string &reason)
{
    reason_ = reason;
    data_.clear();
}

/* EmbeddedSignature */

EmbeddedSignature::EmbeddedSignature(bool hashed, bool critical)
    : Raw(Type::EmbeddedSignature, hashed, critical)
{
}

// signature_ is a unique_ptr, so the copy needs a Signature of its own; null stays null. The
// encoded bytes come along with Raw(src).
EmbeddedSignature::EmbeddedSignature(const EmbeddedSignature &src)
    : Raw(src), signature_(src.signature_ ? std::make_unique<Signature>(*src.signature_) : nullptr),
      depth_(src.depth_)
{
}

EmbeddedSignature::~EmbeddedSignature() = default;

void
EmbeddedSignature::write_data()
{
    // With no signature data_ stays empty, so write() returns an empty body and encodes afresh
    // once set_signature() has been called.
    if (!signature_) {
        return;
    }
    data_ = signature_->write(false);
    if (data_.size() > 0xFFFF) {
        QEL_LOG("embedded signature too large: %zu bytes", data_.size());
        // Cleared before the throw: write() takes a non-empty data_ as finished, so a second call
        // would otherwise return the oversized body.
        data_.clear();
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }
}

bool
EmbeddedSignature::check_size(size_t size) const
{
    return size >= 7;
}

bool
EmbeddedSignature::parse_data(const uint8_t *data, size_t size)
{
    // A signature can carry another in its own subpackets, so without this limit the recursion
    // would go as deep as the input asks. The test comes before a Signature is made.
    if (depth_ > MAX_EMBEDDED_DEPTH) {
        QEL_LOG("embedded signature nested too deeply");
        return false;
    }
    pgp_packet_body_t pkt(data, size);
    auto              sig = std::make_unique<Signature>();
    // Parsed into a separate object so that a failure leaves signature_ as it was. depth_ goes
    // along so that nested subpackets can continue the count.
    if (sig->parse(pkt, depth_) != QEL_SUCCESS) {
        return false;
    }
    signature_ = std::move(sig);
    return true;
}

void
EmbeddedSignature::set_signature(const Signature &sig)
{
    signature_ = std::make_unique<Signature>(sig);
    data_.clear();
}

/* IssuerFingerprint */

void
IssuerFingerprint::write_data()
{
    data_.clear();
    data_.reserve(1 + fp_.size());
    data_.push_back(version_);
    data_.insert(data_.end(), fp_.vec().begin(), fp_.vec().end());
}

bool
IssuerFingerprint::check_size(size_t size) const
{
    // One version octet precedes the fingerprint. Unlike in RevocationKey, lengths between the two
    // limits are accepted as well.
    return (size >= 1 + PGP_FINGERPRINT_V4_SIZE) && (size <= 1 + PGP_MAX_FINGERPRINT_SIZE);
}

bool
IssuerFingerprint::parse_data(const uint8_t *data, size_t size)
{
    if (!check_size(size)) {
        return false;
    }
    version_ = data[0];
    fp_ = pgp::Fingerprint(data + 1, size - 1);
    return true;
}

void
IssuerFingerprint::set_version(uint8_t version)
{
    version_ = version;
    data_.clear();
}

void
IssuerFingerprint::set_fp(const pgp::Fingerprint &fp)
{
    fp_ = fp;
    data_.clear();
}

/* List */

List::List(const List &src)
{
    items_.reserve(src.items_.size());
    // Items are owned through pointers to Raw, so clone() is needed to copy them in their real
    // class; their order is kept.
    for (auto &item : src.items_) {
        items_.push_back(item->clone());
    }
}

List &
List::operator=(const List &src)
{
    if (this == &src) {
        return *this;
    }
    // Cloned into a local first: if a clone throws, the old items remain. The move then replaces
    // them in one step.
    List copy(src);
    items_ = std::move(copy.items_);
    return *this;
}

} // namespace sigsub
} // namespace pkt
} // namespace pgp
