/*
 * Parses OpenPGP signature packets into memory, lets callers read and change their subpackets, and
 * writes them back. Parsing stores the signed prefix as raw bytes in hashed_data, splits both
 * subpacket areas into subpkts and keeps the algorithm values undecoded in material_buf. Writing
 * copies hashed_data verbatim but encodes the unhashed area anew from subpkts, so a changed hashed
 * subpacket reaches the output only once fill_hashed_data() has run. Typed getters go through
 * get_typed() and setters through add_subpkt(), which enforces the limits the parser applies. A
 * reader for whole streams of signatures and the subpacket area writer of the packet body follow
 * at the end.
 */
#include "packets/stream-sig.h"

#include <cstring>
#include <stdexcept>

#include "lib/crypto/hash.h"
#include "lib/crypto/hash_sha1cd.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-packet.h"
#include "packets/stream-sesskey.h"

namespace {

uint32_t
read_uint32(const uint8_t *buf)
{
    // Each byte is widened before the shift, as a plain uint8_t would be promoted to a signed int
    // and a first byte of 0x80 or more would shift into its sign bit. Most significant byte first:
    // 00 00 01 02 gives 258.
    return (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) |
           uint32_t(buf[3]);
}

bool
version_known(pgp_version_t version)
{
    return (version >= PGP_V2) && (version <= PGP_V5);
}

// The reader takes each area's size from 16 bits.
static_assert(PGP_MAX_SIG_AREA_SIZE == UINT16_MAX);

// Bytes a subpacket with a body of `len` bytes takes in its area: length, type, body. 0 when no
// area could hold it.
size_t
subpkt_wire_size(size_t len)
{
    // Also keeps len + 1 below from wrapping. A nonzero result may still exceed an area: a body of
    // 65534 bytes needs at least 65536 in all, so callers compare their sums with the limit too.
    if (len >= PGP_MAX_SIG_AREA_SIZE) {
        return 0;
    }
    uint8_t lenbuf[5] = {};
    // The encoded length counts the type byte, hence len + 1. A body of 8 bytes states length 9 in
    // one byte and takes 1 + 1 + 8 = 10 bytes.
    return write_packet_len(lenbuf, len + 1) + 1 + len;
}

} // namespace

namespace pgp {
namespace pkt {

using namespace sigsub;

/* Parsing */

qel_result_t
Signature::parse(pgp_source_t &src)
{
    pgp_packet_body_t pkt(PGP_PKT_SIGNATURE);
    qel_result_t      res = pkt.read(src);
    if (res) {
        return res;
    }
    return parse(pkt);
}

qel_result_t
Signature::parse(pgp_packet_body_t &pkt)
{
    // Depth 0 is the outermost signature; the value is handed on to the subpackets, where embedded
    // signatures are parsed.
    return parse(pkt, 0);
}

// Starts from an empty object, as both areas append to subpkts and leftovers from an earlier parse
// would count against its limit. On failure the fields read so far stay set, so the object must
// not be used unless QEL_SUCCESS came back.
qel_result_t
Signature::parse(pgp_packet_body_t &pkt, unsigned depth)
{
    *this = Signature();

    uint8_t ver = 0;
    if (!pkt.get(ver)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    version = static_cast<pgp_version_t>(ver);

    if ((version == PGP_V4) || (version == PGP_V5)) {
        uint8_t buf[3] = {};
        if (!pkt.get(buf, 3)) {
            QEL_LOG("cannot get first 3 bytes");
            return QEL_ERROR_BAD_FORMAT;
        }
        type = static_cast<pgp_sig_type_t>(buf[0]);
        palg = static_cast<pgp_pubkey_alg_t>(buf[1]);
        halg = static_cast<pgp_hash_alg_t>(buf[2]);

        uint16_t splen = 0;
        if (!pkt.get(splen)) {
            QEL_LOG("cannot get hashed len");
            return QEL_ERROR_BAD_FORMAT;
        }
        // The 2 extra bytes are the length field of the unhashed area, which has to follow even
        // when that area is empty.
        if (pkt.left() < size_t(splen) + 2) {
            QEL_LOG("wrong packet or hashed subpackets length");
            return QEL_ERROR_BAD_FORMAT;
        }
        // The version byte, type, algorithms and length enter the hash along with the area.
        pkt.skip_back(6);
        if (!pkt.get(hashed_data, size_t(splen) + 6)) {
            QEL_LOG("cannot get hashed subpackets data");
            return QEL_ERROR_BAD_FORMAT;
        }
        // The area starts after the 6 bytes stepped back over: version, type, two algorithms and
        // the 16-bit length. With splen 10, hashed_data holds 16 bytes and the subpackets are
        // bytes 6 to 15.
        if (!parse_subpackets(hashed_data.data() + 6, splen, true, depth)) {
            QEL_LOG("failed to parse hashed subpackets");
            return QEL_ERROR_BAD_FORMAT;
        }

        if (!pkt.get(splen)) {
            QEL_LOG("cannot get unhashed len");
            return QEL_ERROR_BAD_FORMAT;
        }
        // Must come before the next call, which reads splen bytes straight from the packet's
        // buffer and has no other bound.
        if (pkt.left() < splen) {
            QEL_LOG("not enough data for unhashed subpackets");
            return QEL_ERROR_BAD_FORMAT;
        }
        // Appends to the same list after the hashed subpackets, with the flag telling the two
        // apart. Reading through cur() does not advance the packet, so the skip below is needed to
        // reach lbits.
        if (!parse_subpackets(pkt.cur(), splen, false, depth)) {
            QEL_LOG("failed to parse unhashed subpackets");
            return QEL_ERROR_BAD_FORMAT;
        }
        pkt.skip(splen);
    } else if ((version == PGP_V2) || (version == PGP_V3)) {
        // The fixed part after the version: length of the hashed data (1), type (1), creation time
        // (4), signer key ID (8), public key algorithm (1) and hash algorithm (1), 16 bytes
        // together.
        uint8_t buf[16] = {};
        if (!pkt.get(buf, 16)) {
            QEL_LOG("cannot get enough bytes");
            return QEL_ERROR_BAD_FORMAT;
        }
        // The hashed data of these versions is the type and a 4-byte time, so no other length can
        // be right.
        if (buf[0] != 5) {
            QEL_LOG("wrong length of hashed data");
            return QEL_ERROR_BAD_FORMAT;
        }
        type = static_cast<pgp_sig_type_t>(buf[1]);
        creation_time = read_uint32(&buf[2]);
        std::memcpy(signer.data(), &buf[6], PGP_KEY_ID_SIZE);
        palg = static_cast<pgp_pubkey_alg_t>(buf[14]);
        halg = static_cast<pgp_hash_alg_t>(buf[15]);
        // Bytes 1 to 5, type and time, without the length byte in front; build_body() puts that
        // back from the size.
        hashed_data.assign(&buf[1], &buf[6]);
    } else {
        QEL_LOG("unknown signature version: %d", static_cast<int>(ver));
        return QEL_ERROR_BAD_FORMAT;
    }

    if (!pkt.get(lbits.data(), lbits.size())) {
        QEL_LOG("not enough data for hash left bits");
        return QEL_ERROR_BAD_FORMAT;
    }
    // Takes whatever remains, so the end of the packet is the end of the material and
    // parse_material() can detect surplus bytes.
    if (!pkt.get(material_buf, pkt.left())) {
        return QEL_ERROR_BAD_FORMAT;
    }
    // The decoded values are dropped; the call serves as a check, so a signature with an unknown
    // algorithm or malformed values fails here and not at its first use.
    if (!parse_material()) {
        return QEL_ERROR_BAD_FORMAT;
    }
    return QEL_SUCCESS;
}

// Splits one area into subpackets. A framing error returns at once, since the start of the next
// subpacket is then unknown, while a subpacket with a bad body merely marks the result as failed.
bool
Signature::parse_subpackets(const uint8_t *buf, size_t len, bool hashed, unsigned depth)
{
    bool   res = true;
    size_t pos = 0;
    while (pos < len) {
        // Counts the subpackets of both areas, as the list is shared between the two calls.
        if (subpkts.size() >= PGP_MAX_SIG_SUBPKTS) {
            QEL_LOG("too many signature subpackets");
            return false;
        }
        size_t left = len - pos;
        // The shortest subpacket is a length byte and a type byte. Ruling out a single byte also
        // keeps buf[pos + 1] of the two-byte length within the area.
        if (left == 1) {
            QEL_LOG("got single byte %hhu", buf[pos]);
            return false;
        }
        size_t splen = 0;
        if (buf[pos] < 192) {
            splen = buf[pos];
            pos += 1;
        } else if (buf[pos] < 255) {
            // Two-byte lengths continue where one byte stops: C0 00 gives 192, and C5 FB gives (5
            // << 8) + 251 + 192 = 1723.
            splen = ((size_t(buf[pos]) - 192) << 8) + buf[pos + 1] + 192;
            pos += 2;
        } else {
            // The marker byte 255 and the four length bytes make 5, all of which must be present
            // before read_uint32() runs.
            if (left < 5) {
                QEL_LOG("got 4-byte len but only %zu bytes in buffer", left - 1);
                return false;
            }
            splen = read_uint32(&buf[pos + 1]);
            pos += 5;
        }
        // The length includes the type byte, so zero leaves no room for a type.
        if (!splen) {
            QEL_LOG("got subpacket with 0 length");
            return false;
        }
        // pos is already past the length bytes and cannot exceed len after the checks above, so
        // the subtraction does not wrap. Comparing pos + splen with len instead could overflow on
        // a 32-bit size_t.
        if (len - pos < splen) {
            QEL_LOG("got subpacket len %zu, while only %zu bytes left", splen, len - pos);
            return false;
        }
        // A bad subpacket fails the area, but the rest is still split so that every problem
        // gets reported.
        auto sub = Raw::create(&buf[pos], splen, hashed, depth);
        if (sub) {
            subpkts.push_back(std::move(sub));
        } else {
            res = false;
        }
        pos += splen;
    }
    return res;
}

// Decodes afresh on every call and caches nothing, so the result follows the current palg, halg
// and material_buf.
std::unique_ptr<pgp::SigMaterial>
Signature::parse_material() const
{
    auto material = pgp::SigMaterial::create(palg, halg);
    if (!material) {
        return nullptr;
    }
    pgp_packet_body_t pkt(material_buf);
    if (!material->parse(pkt)) {
        return nullptr;
    }
    if (pkt.left()) {
        QEL_LOG("extra %zu bytes in pk packet", pkt.left());
        return nullptr;
    }
    return material;
}

// Uses a packet body merely as an encoder and takes its contents without a header, the same form
// in which parse() leaves material_buf. palg and halg are not touched and must already fit the
// material, or parse_material() will misread it.
void
Signature::write_material(const pgp::SigMaterial &material)
{
    pgp_packet_body_t pkt(PGP_PKT_SIGNATURE);
    material.write(pkt);
    material_buf.assign(pkt.data(), pkt.data() + pkt.size());
}

/* Writing */

void
Signature::build_body(pgp_packet_body_t &pktbody) const
{
    if (!version_known(version)) {
        QEL_LOG("don't know version %d", static_cast<int>(version));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // Enough for the usual unhashed area (an issuer key ID or two) without regrowing.
    pktbody.reserve(hashed_data.size() + material_buf.size() + 64);
    if (version >= PGP_V4) {
        // Already begins with version, type, algorithms and area length, so nothing is written in
        // front. Changing those fields without fill_hashed_data() has no effect on the output
        // here.
        pktbody.add(hashed_data);
        pktbody.add_subpackets(*this, false);
    } else {
        // Older versions keep the version, signer and algorithms outside the hashed data, so they
        // come from the fields. The length byte is 5 once fill_hashed_data() or parse() has set
        // hashed_data.
        pktbody.add_byte(version);
        pktbody.add_byte(static_cast<uint8_t>(hashed_data.size()));
        pktbody.add(hashed_data);
        pktbody.add(signer);
        pktbody.add_byte(palg);
        pktbody.add_byte(halg);
    }
    pktbody.add(lbits.data(), lbits.size());
    pktbody.add(material_buf);
}

void
Signature::write(pgp_dest_t &dst, bool hdr) const
{
    pgp_packet_body_t pktbody(PGP_PKT_SIGNATURE);
    build_body(pktbody);
    pktbody.write(dst, hdr);
}

std::vector<uint8_t>
Signature::write(bool hdr) const
{
    // Straight into the vector: a memory sink would set up (and wipe) a 32 KiB cache for every
    // signature of a key.
    pgp_packet_body_t pktbody(PGP_PKT_SIGNATURE);
    build_body(pktbody);
    return pktbody.to_bytes(hdr);
}

void
Signature::write(qel::maybe_secure_bytes &out) const
{
    pgp_packet_body_t pktbody(PGP_PKT_SIGNATURE);
    build_body(pktbody);
    pktbody.move_to_packet(out);
}

// Has to run after the last change to the type, algorithms, creation time or hashed subpackets and
// before the data is hashed for signing. lbits and material_buf are left alone, so they still
// belong to the earlier contents until replaced.
void
Signature::fill_hashed_data()
{
    if (!version_known(version)) {
        QEL_LOG("don't know version %d", static_cast<int>(version));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    pgp_packet_body_t hbody(PGP_PKT_SIGNATURE);
    if (version >= PGP_V4) {
        hbody.add_byte(version);
        hbody.add_byte(type);
        hbody.add_byte(palg);
        hbody.add_byte(halg);
        // Writes the 16-bit length as well as the area, completing the 6-byte prefix that parse()
        // expects.
        hbody.add_subpackets(*this, true);
    } else {
        hbody.add_byte(type);
        hbody.add_uint32(creation_time);
    }
    // Assigned last, so an exception from add_subpackets() leaves the previous hashed_data in
    // place.
    hashed_data.assign(hbody.data(), hbody.data() + hbody.size());
}

pgp::SigID
Signature::get_id() const
{
    pgp::SigID res{};
    // The collision-detecting SHA-1 that Hash::create gives, on the stack: every signature of
    // every key loaded comes here once, and its context is kilobytes. A signature packet is
    // public, so the context is not wiped afterwards.
    qel::Hash_SHA1CD hash(qel::Hash_SHA1CD::Input::Public);
    // Unhashed subpackets and lbits stay out, so adding an issuer key ID to the unhashed area does
    // not change the ID of the signature.
    hash.add(hashed_data);
    hash.add(material_buf);
    // A detected collision leaves the digest untouched, so the ID stays all zero.
    hash.finish(res.data());
    return res;
}

/* Subpacket access */

size_t
Signature::find_subpkt(uint8_t stype, bool hashed, size_t skip) const
{
    if (version < PGP_V4) {
        return npos;
    }
    for (size_t idx = 0; idx < subpkts.size(); idx++) {
        const Raw &sub = subpkts[idx];
        // Without `hashed` a subpacket of either area matches; the flag narrows the search and
        // does not select the unhashed area.
        if ((sub.raw_type() != stype) || (hashed && !sub.hashed())) {
            continue;
        }
        // Counts down over matches, not over list entries: for types 2, 16, 16 and a search for
        // 16, skip 1 gives index 2 and skip 2 gives npos.
        if (!skip) {
            return idx;
        }
        skip--;
    }
    return npos;
}

size_t
Signature::find_subpkt(Type stype, bool hashed, size_t skip) const
{
    return find_subpkt(static_cast<uint8_t>(stype), hashed, skip);
}

// The pointer refers to an element owned by subpkts, so it must not be used after that element has
// been replaced or removed.
Raw *
Signature::get_subpkt(Type stype, bool hashed)
{
    size_t idx = find_subpkt(stype, hashed);
    return idx == npos ? nullptr : &subpkts[idx];
}

const Raw *
Signature::get_subpkt(Type stype, bool hashed) const
{
    size_t idx = find_subpkt(stype, hashed);
    return idx == npos ? nullptr : &subpkts[idx];
}

bool
Signature::has_subpkt(uint8_t stype, bool hashed) const
{
    return find_subpkt(stype, hashed) != npos;
}

void
Signature::add_subpkt(std::unique_ptr<Raw> &&sub, bool replace)
{
    if (version < PGP_V4) {
        QEL_LOG("wrong signature version");
        throw std::invalid_argument("version");
    }
    if (!sub) {
        throw qel::qel_exception(QEL_ERROR_NULL_POINTER);
    }
    if ((sub->type() == Type::EmbeddedSignature) &&
        !static_cast<const EmbeddedSignature &>(*sub).signature()) {
        // Would be written as an empty body that no reader accepts.
        QEL_LOG("embedded signature subpacket without signature");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // Serialized before the room check, because check_room() measures data() and add_subpackets()
    // later copies those same bytes.
    sub->write();
    size_t idx = replace ? find_subpkt(sub->raw_type(), sub->hashed()) : npos;
    // Throws before the list is touched, which is what leaves it unchanged on refusal.
    check_room(*sub, idx);
    if (idx != npos) {
        // Only this one match is replaced; further subpackets of the same type stay in the list.
        subpkts.replace(idx, std::move(sub));
        return;
    }
    // A hashed subpacket can land behind unhashed ones here. The area writer selects by flag, so
    // it still goes out in the hashed area.
    subpkts.push_back(std::move(sub));
}

void
Signature::check_room(const Raw &sub, size_t replaced) const
{
    // A replacement keeps the count, so a full list of 64 can still have entries exchanged.
    if ((replaced == npos) && (subpkts.size() >= PGP_MAX_SIG_SUBPKTS)) {
        QEL_LOG("too many signature subpackets");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    size_t subsize = subpkt_wire_size(sub.data().size());
    // Hashed and unhashed area as they would be afterwards.
    size_t area[2] = {0, 0};
    // The flag serves as the index: 0 is the unhashed area, 1 the hashed one. Both are summed
    // because a replacement may move a subpacket's bytes from one area to the other.
    area[sub.hashed()] = subsize;
    for (size_t idx = 0; idx < subpkts.size(); idx++) {
        // With npos no index is equal, so every existing subpacket counts. If 65530 bytes are
        // taken and the new one needs 10, the sum of 65540 is over 65535 and gets refused.
        if (idx != replaced) {
            area[subpkts[idx].hashed()] += subpkt_wire_size(subpkts[idx].data().size());
        }
    }
    if (!subsize || (area[0] > PGP_MAX_SIG_AREA_SIZE) || (area[1] > PGP_MAX_SIG_AREA_SIZE)) {
        QEL_LOG("subpacket area too large");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

void
Signature::remove_subpkt(size_t idx)
{
    subpkts.erase(idx);
}

void
Signature::remove_first(uint8_t stype)
{
    size_t idx = find_subpkt(stype, true);
    if (idx == npos) {
        idx = find_subpkt(stype, false);
    }
    // idx may still be npos, which remove_subpkt() ignores, so removing an absent subpacket is no
    // error.
    remove_subpkt(idx);
}

// Null when no hashed subpacket of the type exists or when the stored object is of another class,
// so the getters need a single test. Unhashed subpackets are left out because the signature does
// not cover them.
template <typename T>
const T *
Signature::get_typed(Type stype) const
{
    return dynamic_cast<const T *>(get_subpkt(stype, true));
}

/* Typed accessors */

uint32_t
Signature::creation() const
{
    if (version < PGP_V4) {
        return creation_time;
    }
    auto sub = get_typed<CreationTime>(Type::CreationTime);
    // Zero stands for a missing subpacket and for a stored zero alike; the other numeric getters
    // behave the same way.
    return sub ? sub->time() : 0;
}

void
Signature::set_creation(uint32_t ctime)
{
    if (version < PGP_V4) {
        creation_time = ctime;
        return;
    }
    // The two constructor arguments are the hashed and the critical flag.
    auto sub = std::make_unique<CreationTime>(true, false);
    sub->set_time(ctime);
    add_subpkt(std::move(sub), true);
}

uint32_t
Signature::expiration() const
{
    auto sub = get_typed<ExpirationTime>(Type::ExpirationTime);
    return sub ? sub->time() : 0;
}

// Has no field to fall back on below version 4, so add_subpkt() throws std::invalid_argument
// there, as for the other setters without a version branch.
void
Signature::set_expiration(uint32_t etime)
{
    auto sub = std::make_unique<ExpirationTime>(true, false);
    sub->set_time(etime);
    add_subpkt(std::move(sub), true);
}

uint32_t
Signature::key_expiration() const
{
    auto sub = get_typed<KeyExpirationTime>(Type::KeyExpirationTime);
    return sub ? sub->time() : 0;
}

void
Signature::set_key_expiration(uint32_t etime)
{
    auto sub = std::make_unique<KeyExpirationTime>(true, false);
    sub->set_time(etime);
    add_subpkt(std::move(sub), true);
}

uint8_t
Signature::key_flags() const
{
    auto sub = get_typed<KeyFlags>(Type::KeyFlags);
    return sub ? sub->flags() : 0;
}

void
Signature::set_key_flags(uint8_t flags)
{
    auto sub = std::make_unique<KeyFlags>(true, false);
    sub->set_flags(flags);
    add_subpkt(std::move(sub), true);
}

bool
Signature::primary_uid() const
{
    auto sub = get_typed<PrimaryUserID>(Type::PrimaryUserID);
    return sub ? sub->value() : false;
}

// False is stored as a subpacket of its own and does not remove an existing one.
void
Signature::set_primary_uid(bool primary)
{
    auto sub = std::make_unique<PrimaryUserID>(true, false);
    sub->set_value(primary);
    add_subpkt(std::move(sub), true);
}

std::vector<uint8_t>
Signature::preferred(Type stype) const
{
    // A type whose class is not a preference list fails the cast and gives an empty vector, the
    // same as an absent list.
    auto sub = get_typed<Preferred>(stype);
    return sub ? sub->algs() : std::vector<uint8_t>();
}

void
Signature::set_preferred(const std::vector<uint8_t> &algs, Type stype)
{
    if (algs.empty()) {
        remove_first(static_cast<uint8_t>(stype));
        return;
    }
    auto sub = Raw::create(stype, true, false);
    // The factory picks the class from the type, so this cast is the test for a preference list
    // type.
    auto pref = dynamic_cast<Preferred *>(sub.get());
    if (!pref) {
        return;
    }
    pref->set_algs(algs);
    add_subpkt(std::move(sub), true);
}

std::vector<uint8_t>
Signature::preferred_symm_algs() const
{
    return preferred(Type::PreferredSymmetric);
}

void
Signature::set_preferred_symm_algs(const std::vector<uint8_t> &algs)
{
    set_preferred(algs, Type::PreferredSymmetric);
}

std::vector<uint8_t>
Signature::preferred_hash_algs() const
{
    return preferred(Type::PreferredHash);
}

void
Signature::set_preferred_hash_algs(const std::vector<uint8_t> &algs)
{
    set_preferred(algs, Type::PreferredHash);
}

std::vector<uint8_t>
Signature::preferred_z_algs() const
{
    return preferred(Type::PreferredCompress);
}

void
Signature::set_preferred_z_algs(const std::vector<uint8_t> &algs)
{
    set_preferred(algs, Type::PreferredCompress);
}

uint8_t
Signature::key_server_prefs() const
{
    auto sub = get_typed<KeyserverPrefs>(Type::KeyserverPrefs);
    return sub ? sub->flags() : 0;
}

void
Signature::set_key_server_prefs(uint8_t prefs)
{
    auto sub = std::make_unique<KeyserverPrefs>(true, false);
    sub->set_flags(prefs);
    add_subpkt(std::move(sub), true);
}

std::string
Signature::key_server() const
{
    auto sub = get_typed<PreferredKeyserver>(Type::PreferredKeyserver);
    return sub ? sub->str() : std::string();
}

void
Signature::set_key_server(const std::string &uri)
{
    if (uri.empty()) {
        remove_first(static_cast<uint8_t>(Type::PreferredKeyserver));
        return;
    }
    auto sub = std::make_unique<PreferredKeyserver>(true, false);
    sub->set_str(uri);
    add_subpkt(std::move(sub), true);
}

uint8_t
Signature::trust_level() const
{
    auto sub = get_typed<Trust>(Type::Trust);
    return sub ? sub->level() : 0;
}

uint8_t
Signature::trust_amount() const
{
    auto sub = get_typed<Trust>(Type::Trust);
    return sub ? sub->amount() : 0;
}

// Both values share one subpacket, so they are set together; changing one means passing the other
// again.
void
Signature::set_trust(uint8_t level, uint8_t amount)
{
    auto sub = std::make_unique<Trust>(true, false);
    sub->set_level(level);
    sub->set_amount(amount);
    add_subpkt(std::move(sub), true);
}

uint8_t
Signature::revocation_code() const
{
    auto sub = get_typed<RevocationReason>(Type::RevocationReason);
    return sub ? sub->code() : 0;
}

std::string
Signature::revocation_reason() const
{
    auto sub = get_typed<RevocationReason>(Type::RevocationReason);
    return sub ? sub->reason() : std::string();
}

// Needed to tell a stored code of 0 from no revocation reason, as revocation_code() returns 0 for
// both.
bool
Signature::has_revocation_reason() const
{
    return get_typed<RevocationReason>(Type::RevocationReason);
}

void
Signature::set_revocation_reason(pgp_revocation_type_t code, const std::string &reason)
{
    auto sub = std::make_unique<RevocationReason>(true, false);
    sub->set_code(code);
    sub->set_reason(reason);
    add_subpkt(std::move(sub), true);
}

uint8_t
Signature::key_get_features() const
{
    auto sub = get_typed<Features>(Type::Features);
    return sub ? sub->flags() : 0;
}

void
Signature::set_key_features(uint32_t features)
{
    auto sub = std::make_unique<Features>(true, false);
    // Higher bits are dropped silently: 0x0103 is stored as 0x03.
    sub->set_flags(static_cast<uint8_t>(features & 0xFF));
    add_subpkt(std::move(sub), true);
}

bool
Signature::has_revoker() const
{
    return get_typed<RevocationKey>(Type::RevocationKey);
}

pgp::Fingerprint
Signature::revoker() const
{
    auto sub = get_typed<RevocationKey>(Type::RevocationKey);
    return sub ? sub->fp() : pgp::Fingerprint();
}

void
Signature::set_revoker(pgp_pubkey_alg_t alg, const pgp::Fingerprint &fp, bool sensitive)
{
    auto sub = std::make_unique<RevocationKey>(true, false);
    sub->set_rev_class(sensitive ? 0xC0 : 0x80);
    sub->set_alg(alg);
    sub->set_fp(fp);
    add_subpkt(std::move(sub), true);
}

void
Signature::set_embedded_sig(const Signature &esig)
{
    // Being unhashed, it leaves hashed_data and the signature ID as they are, so it can be
    // attached after signing.
    auto sub = std::make_unique<EmbeddedSignature>(false, false);
    sub->set_signature(esig);
    add_subpkt(std::move(sub), true);
}

bool
Signature::has_keyid() const
{
    if (version < PGP_V4) {
        return true;
    }
    // Accepts an issuer key ID from either area, whereas the fingerprint tried next must be hashed
    // and of the right size.
    if (find_subpkt(Type::IssuerKeyID, false) != npos) {
        return true;
    }
    return has_keyfp();
}

pgp::KeyID
Signature::keyid() const
{
    if (version < PGP_V4) {
        return signer;
    }
    // Version 4 prefers the issuer key ID; version 5 the fingerprint of its own size, falling
    // back to an issuer key ID so that keyid() agrees with has_keyid().
    bool use_keyid = (version == PGP_V4) || !has_keyfp();
    // A version 5 signature with a 20-byte fingerprint and an issuer key ID comes through here,
    // since has_keyfp() rejects that size; with a 32-byte one it goes straight to the fingerprint.
    if (use_keyid) {
        size_t idx = find_subpkt(Type::IssuerKeyID, false);
        if (idx != npos) {
            auto sub = dynamic_cast<const IssuerKeyID *>(&subpkts[idx]);
            if (sub) {
                return sub->keyid();
            }
        }
    }
    // keyfp() does not check the size and may be empty, so callers should ask has_keyid() first,
    // as matches_onepass() does.
    return keyfp().keyid();
}

void
Signature::set_keyid(const pgp::KeyID &id)
{
    if (version < PGP_V4) {
        signer = id;
        return;
    }
    auto sub = std::make_unique<IssuerKeyID>(false, false);
    sub->set_keyid(id);
    add_subpkt(std::move(sub), true);
}

bool
Signature::has_keyfp() const
{
    return issuer_fp() != nullptr;
}

// Ties the fingerprint size to the signature version: 20 bytes count for version 4 and 32 for
// version 5. A mismatch is treated as no fingerprint, though keyfp() still returns it.
const IssuerFingerprint *
Signature::issuer_fp() const
{
    auto sub = get_typed<IssuerFingerprint>(Type::IssuerFingerprint);
    if (!sub) {
        return nullptr;
    }
    switch (version) {
    case PGP_V4:
        return sub->fp().size() == PGP_FINGERPRINT_V4_SIZE ? sub : nullptr;
    case PGP_V5:
        return sub->fp().size() == PGP_FINGERPRINT_V5_SIZE ? sub : nullptr;
    default:
        return nullptr;
    }
}

pgp::Fingerprint
Signature::keyfp() const
{
    auto sub = get_typed<IssuerFingerprint>(Type::IssuerFingerprint);
    return sub ? sub->fp() : pgp::Fingerprint();
}

void
Signature::set_keyfp(const pgp::Fingerprint &fp)
{
    auto sub = std::make_unique<IssuerFingerprint>(true, false);
    // The byte names the issuer key's version; readers look a 32-byte fingerprint up as v5.
    sub->set_version(fp.size() == PGP_FINGERPRINT_V5_SIZE ? PGP_V5 : PGP_V4);
    sub->set_fp(fp);
    add_subpkt(std::move(sub), true);
}

bool
Signature::matches_onepass(const pgp_one_pass_sig_t &onepass) const
{
    if (!has_keyid()) {
        return false;
    }
    // For one-pass packets of other versions the key ID is not compared, and the algorithms and
    // type alone decide.
    if (onepass.version == 3) {
        if ((version < PGP_V3) || (version > PGP_V5)) {
            return false;
        }
        if (keyid() != onepass.keyid) {
            return false;
        }
    }
    return (halg == onepass.halg) && (palg == onepass.palg) && (type == onepass.type);
}

} // namespace pkt
} // namespace pgp

qel_result_t
process_pgp_signatures(pgp_source_t &src, std::vector<pgp::pkt::Signature> &sigs)
{
    // Done before the armor is set up, because that may throw outside the try block below and sigs
    // must be empty then too.
    sigs.clear();
    qel::ArmoredSource armor(src, qel::ArmoredSource::AllowBinary |
                                      qel::ArmoredSource::AllowMultiple);
    try {
        while (!armor.src().error()) {
            // The end of one armored block is not the end of the input. restart() moves on to the
            // next block, and a second end-of-data check after it tells whether there was one.
            if (armor.multiple() && armor.src().eof()) {
                armor.restart();
            }
            if (armor.src().eof()) {
                break;
            }
            int ptag = stream_pkt_type(armor.src());
            if (ptag != PGP_PKT_SIGNATURE) {
                QEL_LOG("wrong signature tag: %d", ptag);
                sigs.clear();
                return QEL_ERROR_BAD_FORMAT;
            }
            sigs.emplace_back();
            // Parsed in place in the vector, so on failure the last entry is half filled; clearing
            // drops it with the earlier ones.
            qel_result_t ret = sigs.back().parse(armor.src());
            if (ret) {
                sigs.clear();
                return ret;
            }
        }
    } catch (...) {
        // No half-read list: a broken block after good ones fails the whole read.
        sigs.clear();
        throw;
    }
    // A read error also ends the loop and could pass for a normal end, so both the armor layer and
    // the source beneath are asked. Ending without an error is success even if no signature was
    // found.
    if (armor.src().error() || src.error()) {
        sigs.clear();
        return QEL_ERROR_FILE_READ;
    }
    return QEL_SUCCESS;
}

// The subpacket area writer belongs to the packet body, but needs the signature's subpacket
// list, so it lives here.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-packet"

void
pgp_packet_body_t::add_subpackets(const pgp::pkt::Signature &sig, bool hashed)
{
    if ((sig.version != PGP_V4) && (sig.version != PGP_V5)) {
        QEL_LOG("should not reach this code");
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }
    // Nothing that the reader would refuse: sized and checked first, so that a refusal leaves
    // the body as it was and the area goes straight into the body.
    if (sig.subpkts.size() > PGP_MAX_SIG_SUBPKTS) {
        QEL_LOG("too many signature subpackets");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // First pass: adds up the sizes of the chosen area without writing. The second loop must apply
    // the same filter, or the stated length would not match the bytes that follow.
    size_t area = 0;
    for (auto &sub : sig.subpkts) {
        if (sub->hashed() != hashed) {
            continue;
        }
        size_t size = subpkt_wire_size(sub->data().size());
        if (!size || (area + size > PGP_MAX_SIG_AREA_SIZE)) {
            QEL_LOG("subpacket area too large");
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        area += size;
    }
    // The 2 is the area length field. It is written even for an empty area, as 00 00, because
    // parse() requires it.
    data_.reserve(data_.size() + 2 + area);
    add_uint16(static_cast<uint16_t>(area));
    for (auto &sub : sig.subpkts) {
        if (sub->hashed() != hashed) {
            continue;
        }
        const std::vector<uint8_t> &data = sub->data();
        uint8_t                     lenbuf[5] = {};
        // Counts the type byte along with the body, matching how parse_subpackets() reads the
        // length.
        size_t                      lenlen = write_packet_len(lenbuf, data.size() + 1);
        add(lenbuf, lenlen);
        // The top bit of the type byte carries the critical flag. A critical subpacket of type 2
        // with a 4-byte body goes out as 05 82 and the 4 bytes.
        add_byte(static_cast<uint8_t>((sub->critical() ? 0x80 : 0x00) | sub->raw_type()));
        add(data);
    }
}
