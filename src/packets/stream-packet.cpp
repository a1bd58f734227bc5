/*
 * Turns byte sources into packets and packets back into bytes. Framing starts with a two-byte peek
 * that gives the header size; the length field then decides whether a body is loaded into memory,
 * piped through in pieces or gathered from partial chunks. Loaded bodies sit in pgp_packet_body_t,
 * where getters advance one shared read position and adders append at the end without moving it.
 * On output the header is built from the tag and the final body size, so it has the new format
 * even when the packet was read with an old-format header.
 */
#include "packets/stream-packet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "lib/crypto/ec_curves.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/exception.h"
#include "lib/logging.h"

namespace {

// Big-endian; the caller guarantees four readable bytes. The casts come before the shifts because
// a byte promoted to int could be shifted into the sign bit.
uint32_t
read_uint32(const uint8_t *buf)
{
    return (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
           (static_cast<uint32_t>(buf[2]) << 8) | static_cast<uint32_t>(buf[3]);
}

uint16_t
read_uint16(const uint8_t *buf)
{
    return static_cast<uint16_t>((buf[0] << 8) | buf[1]);
}

bool
is_new_format(uint8_t ptag)
{
    return ptag & PGP_PTAG_NEW_FORMAT;
}

// Octets 224 to 254 announce a partial chunk, while 255 introduces a four-byte length. In an
// old-format header the second byte has no such meaning, so callers test is_new_format first.
bool
is_partial_octet(uint8_t blen)
{
    return (blen >= 224) && (blen < 255);
}

// In a new-format byte the two low bits belong to the tag, hence the format test: 0xC3 is tag 3,
// not an indeterminate length.
bool
is_indeterminate_tag(uint8_t ptag)
{
    return !is_new_format(ptag) &&
           ((ptag & PGP_PTAG_OF_LENGTH_TYPE_MASK) == PGP_PTAG_OLD_LEN_INDETERMINATE);
}

// Header size from its first two bytes.
size_t
packet_header_len(const uint8_t *hdr)
{
    if (is_new_format(hdr[0])) {
        if (hdr[1] < 192) {
            return 2;
        }
        if (hdr[1] < 224) {
            return 3;
        }
        if (hdr[1] == 255) {
            return 6;
        }
        // Octets 224 to 254 end up here: a partial length is a single octet, so the header is two
        // bytes.
        return 2;
    }
    // Old-format length types 0, 1 and 2 are followed by one, two and four length bytes. 0x99 has
    // type 1, so its header takes three bytes.
    switch (hdr[0] & PGP_PTAG_OF_LENGTH_TYPE_MASK) {
    case 0:
        return 2;
    case 1:
        return 3;
    case 2:
        return 5;
    default:
        return 1;
    }
}

// Body length of a complete header; false for partial and indeterminate lengths.
bool
header_body_len(const uint8_t *hdr, size_t *len)
{
    if (is_new_format(hdr[0])) {
        if (hdr[1] < 192) {
            *len = hdr[1];
            return true;
        }
        // Two-octet lengths begin at 192, where one-octet lengths stop: octets 195 and 40 give (3
        // << 8) + 40 + 192 = 1000.
        if (hdr[1] < 224) {
            *len = (static_cast<size_t>(hdr[1] - 192) << 8) + hdr[2] + 192;
            return true;
        }
        if (hdr[1] == 255) {
            *len = read_uint32(hdr + 2);
            return true;
        }
        // Returns without touching *len, so a caller that ignores the result needs its own initial
        // value there.
        return false;
    }
    switch (hdr[0] & PGP_PTAG_OF_LENGTH_TYPE_MASK) {
    case 0:
        *len = hdr[1];
        return true;
    case 1:
        *len = read_uint16(hdr + 1);
        return true;
    case 2:
        *len = read_uint32(hdr + 1);
        return true;
    default:
        return false;
    }
}

// Position of the highest set bit, counted from one: 0x05 takes three shifts to become zero and
// gives 3, while 0 gives 0.
size_t
bit_length(uint8_t byte)
{
    size_t bits = 0;
    while (byte) {
        bits++;
        byte >>= 1;
    }
    return bits;
}

} // namespace

/* ---------------------------------------------------------------------------------------------
 * Framing
 * ------------------------------------------------------------------------------------------- */

size_t
write_packet_len(uint8_t *hdr, size_t len)
{
    if (len < 192) {
        hdr[0] = static_cast<uint8_t>(len);
        return 1;
    }
    // The largest two-octet length is 8383: 8383 - 192 = 8191 = 0x1fff gives octets 223 and 255.
    // One more would need a first octet of 224, which readers take for a partial length.
    if (len < 8384) {
        hdr[0] = static_cast<uint8_t>(((len - 192) >> 8) + 192);
        hdr[1] = static_cast<uint8_t>((len - 192) & 0xff);
        return 2;
    }
    // Four bytes cannot say more; the caller must not frame such a body.
    if (len > UINT32_MAX) {
        return 0;
    }
    hdr[0] = 0xff;
    hdr[1] = static_cast<uint8_t>(len >> 24);
    hdr[2] = static_cast<uint8_t>(len >> 16);
    hdr[3] = static_cast<uint8_t>(len >> 8);
    hdr[4] = static_cast<uint8_t>(len);
    return 5;
}

// The new format keeps the tag in the low six bits, the old one in four bits above the length
// type: 0xC6 and 0x99 both give 6.
int
get_packet_type(uint8_t ptag)
{
    if (!(ptag & PGP_PTAG_ALWAYS_SET)) {
        return -1;
    }
    if (is_new_format(ptag)) {
        return ptag & PGP_PTAG_NF_CONTENT_TAG_MASK;
    }
    return (ptag & PGP_PTAG_OF_CONTENT_TAG_MASK) >> PGP_PTAG_OF_CONTENT_TAG_SHIFT;
}

// Two bytes must be available even for an indeterminate old-format packet, whose header is a
// single byte, so a source with one last byte fails here.
bool
stream_pkt_hdr_len(pgp_source_t &src, size_t &hdrlen)
{
    uint8_t buf[2];
    if (!src.peek_eq(buf, 2)) {
        return false;
    }
    hdrlen = packet_header_len(buf);
    return true;
}

int
stream_pkt_type(pgp_source_t &src)
{
    if (src.eof()) {
        return 0;
    }
    size_t  hdrlen = 0;
    uint8_t hdr[PGP_MAX_HEADER_SIZE];
    // The whole header is peeked although the tag sits in its first byte, so a header cut short
    // gives -1 here instead of failing later in a reader.
    if (!stream_pkt_hdr_len(src, hdrlen) || !src.peek_eq(hdr, hdrlen)) {
        return -1;
    }
    return get_packet_type(hdr[0]);
}

bool
stream_read_pkt_len(pgp_source_t &src, size_t *pktlen)
{
    uint8_t buf[PGP_MAX_HEADER_SIZE] = {};
    size_t  hdrlen = 0;
    // The header is consumed before its bits are examined, so a false result can leave the source
    // past it. A caller that wants to choose another route has to peek first, as
    // stream_read_packet does.
    if (!stream_pkt_hdr_len(src, hdrlen) || !src.read_eq(buf, hdrlen)) {
        return false;
    }
    if (!(buf[0] & PGP_PTAG_ALWAYS_SET)) {
        return false;
    }
    return header_body_len(buf, pktlen);
}

bool
stream_read_partial_chunk_len(pgp_source_t &src, size_t *clen, bool *last)
{
    uint8_t hdr[5] = {};
    size_t  read = 0;
    // A plain read with a count tells a failing source apart from one that ended where a length
    // octet was due.
    if (!src.read(hdr, 1, &read)) {
        QEL_LOG("failed to read header");
        return false;
    }
    if (read < 1) {
        QEL_LOG("wrong eof");
        return false;
    }
    *last = true;
    // A definite length in any of its three forms ends the packet, zero included; only a partial
    // octet clears *last.
    if (hdr[0] < 192) {
        *clen = hdr[0];
        return true;
    }
    if (hdr[0] < 224) {
        if (!src.read_eq(&hdr[1], 1)) {
            QEL_LOG("wrong 2-byte length");
            return false;
        }
        *clen = (static_cast<size_t>(hdr[0] - 192) << 8) + hdr[1] + 192;
        return true;
    }
    if (hdr[0] < 255) {
        *last = false;
        *clen = get_partial_pkt_len(hdr[0]);
        return true;
    }
    if (!src.read_eq(&hdr[1], 4)) {
        QEL_LOG("wrong 4-byte length");
        return false;
    }
    *clen = read_uint32(&hdr[1]);
    return true;
}

// The low five bits are an exponent: 0xE9 gives 1 << 9 = 512 bytes, and the largest partial octet,
// 254, gives 1 << 30.
size_t
get_partial_pkt_len(uint8_t blen)
{
    return static_cast<size_t>(1) << (blen & 0x1f);
}

qel_result_t
stream_peek_packet_hdr(pgp_source_t &src, pgp_packet_hdr_t &hdr)
{
    // Reset up front, because the partial and indeterminate exits below set one flag each and rely
    // on body_len being zero.
    hdr = {};
    uint8_t start[2];
    size_t  got = 0;
    if (!src.peek(start, 2, &got) || (got < 2) || !(start[0] & PGP_PTAG_ALWAYS_SET)) {
        // The second peek sorts out why the test failed: if two bytes are there, bit 7 was clear;
        // otherwise the source failed or ended early.
        if (src.peek(start, 2, &got) && (got == 2)) {
            QEL_LOG("bad packet header: 0x%02x%02x", start[0], start[1]);
            return QEL_ERROR_BAD_FORMAT;
        }
        QEL_LOG("pkt header read failed");
        return QEL_ERROR_FILE_READ;
    }
    size_t hlen = packet_header_len(start);
    if (!src.peek_eq(hdr.header, hlen)) {
        QEL_LOG("failed to read pkt header");
        return QEL_ERROR_FILE_READ;
    }
    hdr.header_len = hlen;
    hdr.tag = static_cast<uint8_t>(get_packet_type(hdr.header[0]));

    if (is_new_format(hdr.header[0]) && is_partial_octet(hdr.header[1])) {
        hdr.partial = true;
        return QEL_SUCCESS;
    }
    if (is_indeterminate_tag(hdr.header[0])) {
        hdr.indeterminate = true;
        return QEL_SUCCESS;
    }
    // The two kinds of length that header_body_len refuses have returned above, so its result
    // needs no check.
    size_t len = 0;
    (void) header_body_len(hdr.header, &len);
    hdr.body_len = len;
    return QEL_SUCCESS;
}

namespace {

// Moves `len` body bytes from `src` to `dst` (or drops them when it is null) through `buf`, piece
// by piece: a length taken from the input is checked against the data only by reading it, and
// never decides an allocation.
qel_result_t
copy_body_bytes(pgp_source_t &src, pgp_dest_t *dst, size_t len, qel::secure_bytes &buf)
{
    // The buffer must not be empty when len is nonzero: piece would be 0 and len would never
    // shrink. A zero len needs no buffer at all.
    while (len) {
        size_t piece = std::min<size_t>(len, buf.size());
        if (!src.read_eq(buf.data(), piece)) {
            return QEL_ERROR_FILE_READ;
        }
        // The outcome of the write is not looked at here, so the source is still moved past the
        // rest of the body.
        if (dst) {
            dst_write(dst, buf.data(), piece);
        }
        len -= piece;
    }
    return QEL_SUCCESS;
}

// Takes the smaller of len and PGP_INPUT_CACHE_SIZE for the buffer, so a short body costs a short
// allocation and a huge claimed length costs no more than the cache size.
qel_result_t
copy_body_bytes(pgp_source_t &src, pgp_dest_t *dst, size_t len)
{
    qel::secure_bytes buf;
    try {
        buf.resize(std::min<size_t>(len, PGP_INPUT_CACHE_SIZE));
    } catch (const std::bad_alloc &) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    return copy_body_bytes(src, dst, len, buf);
}


// Expects the source to stand on the tag byte, which is dropped. The sink receives the chunk
// contents joined together, without the length octets between them.
qel_result_t
stream_read_partial_packet(pgp_source_t &src, pgp_dest_t *dst)
{
    uint8_t first;
    if (!src.read_eq(&first, 1)) {
        return QEL_ERROR_FILE_READ;
    }
    size_t clen = 0;
    bool   last = false;
    if (!stream_read_partial_chunk_len(src, &clen, &last)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    // One buffer serves all chunks. Its size does not depend on the chunk length, which may reach
    // 1 << 30 bytes or more and is split up by copy_body_bytes.
    qel::secure_bytes buf;
    try {
        buf.resize(PGP_INPUT_CACHE_SIZE);
    } catch (const std::bad_alloc &) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    while (true) {
        qel_result_t ret = copy_body_bytes(src, dst, clen, buf);
        if (ret) {
            return ret;
        }
        // Tested after the copy, because the last chunk carries data too. A final chunk of zero
        // length passes through as an empty copy.
        if (last) {
            return QEL_SUCCESS;
        }
        if (!stream_read_partial_chunk_len(src, &clen, &last)) {
            return QEL_ERROR_BAD_FORMAT;
        }
    }
}

} // namespace

bool
stream_oversized_packet(pgp_source_t &src, size_t *len)
{
    size_t  hlen = 0;
    size_t  blen = 0;
    uint8_t hdr[PGP_MAX_HEADER_SIZE] = {};
    // Works by peeking alone, so the packet stays in place for whichever reader is chosen next.
    // Unreadable headers and partial or indeterminate lengths answer false and leave *len unset.
    if (!stream_pkt_hdr_len(src, hlen) || !src.peek_eq(hdr, hlen) ||
        !(hdr[0] & PGP_PTAG_ALWAYS_SET) || !header_body_len(hdr, &blen) ||
        (blen <= PGP_MAX_PKT_SIZE)) {
        return false;
    }
    if (len) {
        *len = blen;
    }
    return true;
}

qel_result_t
stream_read_packet(pgp_source_t &src, pgp_dest_t *dst)
{
    uint8_t start[2] = {};
    size_t  got = 0;
    // A failed peek, an empty source or a clear bit 7 falls through to body.read below, which
    // meets the same condition and turns it into an error code.
    if (src.peek(start, 2, &got) && got && (start[0] & PGP_PTAG_ALWAYS_SET)) {
        // Tested before two bytes are asked for, since the tag byte alone identifies this kind.
        if (is_indeterminate_tag(start[0])) {
            return dst_write_src(&src, dst, PGP_MAX_OLD_LEN_PKT_SIZE);
        }
        if ((got == 2) && is_new_format(start[0]) && is_partial_octet(start[1])) {
            return stream_read_partial_packet(src, dst);
        }
        // Too large to hold, but whole: passed on (or dropped) as a stream, so that whoever
        // skips it lands after it and never reads its body as packets.
        size_t len = 0;
        if (stream_oversized_packet(src, &len)) {
            // The size check only peeked; the header has to be consumed now or it would be copied
            // as the start of the body.
            if (!stream_read_pkt_len(src, &len)) {
                return QEL_ERROR_FILE_READ;
            }
            return copy_body_bytes(src, dst, len);
        }
    }
    try {
        // The reserved tag makes read() accept whichever packet comes next.
        pgp_packet_body_t body(PGP_PKT_RESERVED);
        qel_result_t      ret = body.read(src);
        if (!ret && dst) {
            body.write(*dst, false);
        }
        return ret;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_UNKNOWN;
    }
}

// Having no sink changes nothing in the framing: partial chunks and oversized bodies are still
// walked to their end, so the source stands on the next packet after success.
qel_result_t
stream_skip_packet(pgp_source_t &src)
{
    return stream_read_packet(src, nullptr);
}

// A packet of another tag is refused before it is consumed, while a marker with a wrong body is
// compared after reading and leaves the source behind it.
qel_result_t
stream_parse_marker(pgp_source_t &src)
{
    try {
        pgp_packet_body_t pkt(PGP_PKT_MARKER);
        qel_result_t      res = pkt.read(src);
        if (res) {
            return res;
        }
        if ((pkt.size() != 3) || std::memcmp(pkt.data(), "PGP", 3)) {
            return QEL_ERROR_BAD_FORMAT;
        }
        return QEL_SUCCESS;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    }
}

bool
is_key_pkt(int tag)
{
    return is_primary_key_pkt(tag) || is_subkey_pkt(tag);
}

bool
is_primary_key_pkt(int tag)
{
    return (tag == PGP_PKT_SECRET_KEY) || (tag == PGP_PKT_PUBLIC_KEY);
}

bool
is_subkey_pkt(int tag)
{
    return (tag == PGP_PKT_SECRET_SUBKEY) || (tag == PGP_PKT_PUBLIC_SUBKEY);
}

bool
is_public_key_pkt(int tag)
{
    return (tag == PGP_PKT_PUBLIC_KEY) || (tag == PGP_PKT_PUBLIC_SUBKEY);
}

bool
is_secret_key_pkt(int tag)
{
    return (tag == PGP_PKT_SECRET_KEY) || (tag == PGP_PKT_SECRET_SUBKEY);
}

bool
is_rsa_key_alg(pgp_pubkey_alg_t alg)
{
    return (alg == PGP_PKA_RSA) || (alg == PGP_PKA_RSA_ENCRYPT_ONLY) ||
           (alg == PGP_PKA_RSA_SIGN_ONLY);
}

/* ---------------------------------------------------------------------------------------------
 * Packet bodies
 * ------------------------------------------------------------------------------------------- */

pgp_packet_body_t::pgp_packet_body_t(pgp_pkt_type_t tag)
    : tag_(tag), data_(qel::maybe_wiping_allocator<uint8_t>(is_secret_key_pkt(tag)))
{
    secure_ = is_secret_key_pkt(tag);
}

pgp_packet_body_t::pgp_packet_body_t(const uint8_t *data, size_t len)
    : tag_(PGP_PKT_RESERVED), data_(data, data + len, qel::maybe_wiping_allocator<uint8_t>(true))
{
}

// Clearing the flag leaves the storage as it is; bytes already in wiping storage stay there.
void
pgp_packet_body_t::mark_secure(bool secure)
{
    secure_ = secure;
    if (secure && !data_.get_allocator().wipes()) {
        qel::maybe_secure_bytes moved(data_.begin(), data_.end(),
                                      qel::maybe_wiping_allocator<uint8_t>(true));
        // The old bytes are wiped before the swap, because moved then takes over the plain buffer
        // and frees it without wiping.
        secure_clear(data_.data(), data_.size());
        data_.swap(moved);
    }
}

pgp_packet_body_t::pgp_packet_body_t(const std::vector<uint8_t> &data)
    : pgp_packet_body_t(data.data(), data.size())
{
}

pgp_packet_body_t::~pgp_packet_body_t() = default;

// The caller must have seen at least bt bytes left: left() subtracts unsigned values, so a
// position past the end would wrap it to a huge count and the getters' checks would pass.
void
pgp_packet_body_t::skip(size_t bt) noexcept
{
    pos_ += bt;
}

// At position 3, going back 5 gives 0 instead of wrapping around.
void
pgp_packet_body_t::skip_back(size_t bt) noexcept
{
    pos_ = bt > pos_ ? 0 : pos_ - bt;
}

bool
pgp_packet_body_t::get(uint8_t &val) noexcept
{
    if (!left()) {
        return false;
    }
    val = data_[pos_++];
    return true;
}

bool
pgp_packet_body_t::get(uint16_t &val) noexcept
{
    if (left() < 2) {
        return false;
    }
    val = read_uint16(cur());
    pos_ += 2;
    return true;
}

bool
pgp_packet_body_t::get(uint32_t &val) noexcept
{
    if (left() < 4) {
        return false;
    }
    val = read_uint32(cur());
    pos_ += 4;
    return true;
}

// Comparing len with left() instead of pos_ + len with size() keeps a huge len from overflowing
// the test.
bool
pgp_packet_body_t::get(uint8_t *val, size_t len) noexcept
{
    if (len > left()) {
        return false;
    }
    // An empty body may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (len) {
        std::memcpy(val, cur(), len);
    }
    pos_ += len;
    return true;
}

bool
pgp_packet_body_t::get(std::vector<uint8_t> &val, size_t len)
{
    if (len > left()) {
        return false;
    }
    val.assign(cur(), cur() + len);
    pos_ += len;
    return true;
}

bool
pgp_packet_body_t::get(std::array<uint8_t, PGP_KEY_ID_SIZE> &val) noexcept
{
    return get(val.data(), val.size());
}

// Reads a two-byte bit count and then the value. When the count is too large or the value is cut
// short, the position stays behind the count, so a caller cannot simply retry from the same place.
bool
pgp_packet_body_t::get(pgp::mpi &val) noexcept
{
    uint16_t bits = 0;
    if (!get(bits)) {
        return false;
    }
    if (bits > PGP_MPINT_BITS) {
        QEL_LOG("too large mpi");
        return false;
    }
    // Rounds up to whole bytes: 9 bits take (9 + 7) >> 3 = 2 bytes, and the PGP_MPINT_BITS limit
    // allows 2048.
    size_t len = (static_cast<size_t>(bits) + 7) >> 3;
    if (!len) {
        // Zero: a bit count of 0 and no value bytes. Held as one zero byte, since an empty value
        // means "none" and cannot be written.
        try {
            const uint8_t zero = 0;
            val.assign(&zero, 1);
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            return false;
        }
        return true;
    }
    if (len > left()) {
        QEL_LOG("failed to read mpi body");
        return false;
    }
    try {
        val.assign(cur(), len);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
    pos_ += len;
    size_t actual = val.bits();
    // A mismatch is tolerated, since the byte length is already settled. add() counts the bits
    // afresh and drops leading zero bytes, so such a value is written back differently from how it
    // was read.
    if (actual != bits) {
        QEL_LOG("Warning! Wrong mpi bit count: got %hu, but actual is %zu", bits, actual);
    }
    return true;
}

bool
pgp_packet_body_t::get(pgp_curve_t &val) noexcept
{
    uint8_t oidlen = 0;
    if (!get(oidlen)) {
        return false;
    }
    if (!oidlen || (oidlen == 0xff)) {
        QEL_LOG("unsupported curve oid len: %hhu", oidlen);
        return false;
    }
    try {
        std::vector<uint8_t> oid;
        // From here the OID is consumed even if the table does not know it; val changes only on
        // success.
        if (!get(oid, oidlen)) {
            return false;
        }
        pgp_curve_t res = pgp::ec::Curve::by_OID(oid);
        // The table's placeholder entry carries OID 00: no key can be written back with it.
        if (res == PGP_CURVE_MAX || res == PGP_CURVE_UNKNOWN) {
            QEL_LOG("unsupported curve");
            return false;
        }
        val = res;
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

bool
pgp_packet_body_t::get(pgp_s2k_t &s2k) noexcept
{
    uint8_t spec = 0;
    uint8_t halg = 0;
    if (!get(spec) || !get(halg)) {
        return false;
    }
    // Stored before the switch judges it, so s2k may hold an unknown specifier after a failure.
    s2k.specifier = static_cast<pgp_s2k_specifier_t>(spec);
    s2k.hash_alg = static_cast<pgp_hash_alg_t>(halg);

    switch (spec) {
    case PGP_S2KS_SIMPLE:
        return true;
    case PGP_S2KS_SALTED:
        return get(s2k.salt, PGP_S2K_SALT_SIZE);
    case PGP_S2KS_ITERATED_AND_SALTED: {
        uint8_t iter = 0;
        if (!get(s2k.salt, PGP_S2K_SALT_SIZE) || !get(iter)) {
            return false;
        }
        // Holds the coded octet, not the decoded count; add() recognises that form by its being
        // below 256.
        s2k.iterations = iter;
        return true;
    }
    case PGP_S2KS_EXPERIMENTAL:
        break;
    default:
        QEL_LOG("unknown s2k specifier: %d", spec);
        return false;
    }

    // Experimental: keep everything that follows, so that a specifier we cannot interpret is
    // written back unchanged.
    try {
        s2k.radeduvovuzi.assign(cur(), data() + size());
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
    if ((left() < 3) || std::memcmp(cur(), "GNU", 3)) {
        // Success with the rest of the body swallowed: radeduvovuzi already holds these bytes, and
        // PGP_S2K_GPG_NONE makes add() write them back raw.
        QEL_LOG("Unknown experimental s2k. Skipping.");
        pos_ = size();
        s2k.gpg_ext_num = PGP_S2K_GPG_NONE;
        return true;
    }
    skip(3);
    uint8_t ext_num = 0;
    if (!get(ext_num)) {
        return false;
    }
    // This extension has no further fields, so whatever follows stays unread for the caller.
    if (ext_num == PGP_S2K_GPG_NO_SECRET) {
        s2k.gpg_ext_num = PGP_S2K_GPG_NO_SECRET;
        return true;
    }
    if (ext_num != PGP_S2K_GPG_SMARTCARD) {
        QEL_LOG("Unsupported gpg extension num: %hhu, skipping", ext_num);
        pos_ = size();
        s2k.gpg_ext_num = PGP_S2K_GPG_NONE;
        return true;
    }
    s2k.gpg_ext_num = PGP_S2K_GPG_SMARTCARD;
    uint8_t slen = 0;
    if (!get(slen)) {
        QEL_LOG("Failed to get GPG serial len");
        return false;
    }
    size_t len = slen;
    // Caps what is copied into gpg_serial. The surplus is not skipped but stays in the body after
    // the position.
    if (len > PGP_MAX_S2K_SERIAL) {
        QEL_LOG("Warning: gpg_serial_len is %d", static_cast<int>(len));
        len = PGP_MAX_S2K_SERIAL;
    }
    if (!get(s2k.gpg_serial, len)) {
        QEL_LOG("Failed to get GPG serial");
        return false;
    }
    // Keeps the length as read, which may exceed the number of bytes stored, so code using
    // gpg_serial has to apply the cap itself.
    s2k.gpg_serial_len = slen;
    return true;
}

// Appends without moving the read position. Growth may reallocate, so pointers from data() or
// cur() do not outlast this call, and the argument must not point into this body.
void
pgp_packet_body_t::add(const void *data, size_t len)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    data_.insert(data_.end(), bytes, bytes + len);
}

void
pgp_packet_body_t::add(const std::vector<uint8_t> &data)
{
    add(data.data(), data.size());
}

void
pgp_packet_body_t::add_byte(uint8_t bt)
{
    data_.push_back(bt);
}

void
pgp_packet_body_t::add_uint16(uint16_t val)
{
    uint8_t bytes[2] = {static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
    add(bytes, 2);
}

void
pgp_packet_body_t::add_uint32(uint32_t val)
{
    uint8_t bytes[4] = {static_cast<uint8_t>(val >> 24), static_cast<uint8_t>(val >> 16),
                        static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
    add(bytes, 4);
}

void
pgp_packet_body_t::add(const std::array<uint8_t, PGP_KEY_ID_SIZE> &keyid)
{
    add(keyid.data(), keyid.size());
}

void
pgp_packet_body_t::add(const pgp::mpi &val)
{
    if (!val.size()) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    size_t idx = 0;
    // Leading zero bytes are left out, so the count starts at the highest set bit: 00 01 FF gives
    // idx 1 and (3 - 1 - 1) * 8 + 1 = 9 bits, written as 00 09 01 FF.
    while ((idx < val.size()) && !val[idx]) {
        idx++;
    }
    // Zero has a bit count of 0 and no value bytes.
    size_t bits = idx < val.size() ? (val.size() - idx - 1) * 8 + bit_length(val[idx]) : 0;
    // The count must fit its two-byte field. Nothing has been appended yet, so the throw leaves
    // the body unchanged.
    if (bits > 0xffff) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    add_uint16(static_cast<uint16_t>(bits));
    add(val.data() + idx, val.size() - idx);
}

void
pgp_packet_body_t::add(pgp_curve_t curve)
{
    const pgp::ec::Curve *desc = pgp::ec::Curve::get(curve);
    // The OID size goes into one byte, where the curve getter refuses 0 and 0xff; the same sizes
    // are refused here, before anything is appended.
    if (!desc || desc->oid.empty() || desc->oid.size() >= 0xff) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    add_byte(static_cast<uint8_t>(desc->oid.size()));
    add(desc->oid);
}

void
pgp_packet_body_t::add(const pgp_s2k_t &s2k, pgp_version_t)
{
    // Checked before the first append, so an unknown specifier throws with the body untouched.
    switch (s2k.specifier) {
    case PGP_S2KS_SIMPLE:
    case PGP_S2KS_SALTED:
    case PGP_S2KS_ITERATED_AND_SALTED:
    case PGP_S2KS_EXPERIMENTAL:
        break;
    default:
        QEL_LOG("unknown s2k specifier");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    add_byte(s2k.specifier);
    add_byte(s2k.hash_alg);

    switch (s2k.specifier) {
    case PGP_S2KS_SIMPLE:
        return;
    case PGP_S2KS_SALTED:
        add(s2k.salt, PGP_S2K_SALT_SIZE);
        return;
    case PGP_S2KS_ITERATED_AND_SALTED: {
        add(s2k.salt, PGP_S2K_SALT_SIZE);
        // A value below 256 is taken for the coded octet the getter stored and goes out as it is;
        // a larger one is a real count and is encoded into one octet first.
        uint8_t iter = s2k.iterations < 256 ?
                         static_cast<uint8_t>(s2k.iterations) :
                         pgp_s2k_encode_iterations(s2k.iterations);
        add_byte(iter);
        return;
    }
    default:
        break;
    }

    if ((s2k.gpg_ext_num != PGP_S2K_GPG_NO_SECRET) && (s2k.gpg_ext_num != PGP_S2K_GPG_SMARTCARD)) {
        // The raw bytes were captured right after the hash byte, so they already contain any
        // marker and extension number, and none is added in front.
        QEL_LOG("Unknown experimental s2k.");
        add(s2k.radeduvovuzi);
        return;
    }
    add("GNU", 3);
    add_byte(static_cast<uint8_t>(s2k.gpg_ext_num));
    if (s2k.gpg_ext_num == PGP_S2K_GPG_SMARTCARD) {
        // A serial longer than we keep left its tail in the body, which follows and is written
        // back after this, so the length byte stays as read.
        add_byte(s2k.gpg_serial_len);
        add(s2k.gpg_serial, std::min<size_t>(s2k.gpg_serial_len, PGP_MAX_S2K_SERIAL));
    }
}

qel_result_t
pgp_packet_body_t::read(pgp_source_t &src) noexcept
{
    // The header is peeked, so a packet refused for its first byte or its tag stays in the source
    // for another reader.
    if (!src.peek_eq(hdr_, 2)) {
        return QEL_ERROR_FILE_READ;
    }
    if (!(hdr_[0] & PGP_PTAG_ALWAYS_SET)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    size_t hlen = packet_header_len(hdr_);
    if (!src.peek_eq(hdr_, hlen)) {
        return QEL_ERROR_FILE_READ;
    }
    hdr_len_ = hlen;

    int ptag = get_packet_type(hdr_[0]);
    // Tag 0 accepts any packet. The tag found is then kept, so a second read into the same body
    // takes only packets of that tag.
    if (tag_ && (ptag != tag_)) {
        QEL_LOG("tag mismatch: %d vs %d", static_cast<int>(tag_), ptag);
        return QEL_ERROR_BAD_FORMAT;
    }
    tag_ = static_cast<pgp_pkt_type_t>(ptag);

    size_t len = 0;
    // Partial and indeterminate lengths fail here as well, with their header already consumed;
    // stream_read_packet sends those packets elsewhere before it calls this method.
    if (!stream_read_pkt_len(src, &len)) {
        return QEL_ERROR_FILE_READ;
    }
    // Wiped before clear(), which drops the elements but leaves their bytes in the buffer that is
    // kept for reuse.
    secure_clear(data_.data(), data_.size());
    data_.clear();
    // The tag may have become known from this header, after the constructor had chosen plain
    // storage. The change comes before resize, so the secret body is loaded straight into wiping
    // storage.
    if (is_secret_key_pkt(tag_) && !data_.get_allocator().wipes()) {
        data_ = qel::maybe_secure_bytes(qel::maybe_wiping_allocator<uint8_t>(true));
    }
    pos_ = 0;
    if (!len) {
        return QEL_SUCCESS;
    }
    if (len > PGP_MAX_PKT_SIZE) {
        QEL_LOG("too large packet");
        // The body goes too: left in place it would be read as the packets that follow.
        (void) copy_body_bytes(src, nullptr, len);
        return QEL_ERROR_BAD_FORMAT;
    }
    try {
        data_.resize(len);
    } catch (const std::exception &e) {
        QEL_LOG("malloc of %d bytes failed, %s", static_cast<int>(len), e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    size_t read = 0;
    // A short read counts as a failure, and the body is emptied so that the zero bytes from resize
    // are not parsed as packet data.
    if (!src.read(data_.data(), len, &read) || (read != len)) {
        QEL_LOG("read %d instead of %d", static_cast<int>(read), static_cast<int>(len));
        data_.clear();
        return QEL_ERROR_FILE_READ;
    }
    return QEL_SUCCESS;
}

namespace {

// The new-format header of a body of `len` bytes with `tag` into `hdrbt`; its length, or 0 when
// no header can describe such a body.
size_t
new_format_header(int tag, size_t len, uint8_t (&hdrbt)[PGP_MAX_HEADER_SIZE]) noexcept
{
    // Written from offset 1, leaving room for the tag byte; the longest length takes five bytes
    // and fills the array exactly.
    size_t lenlen = write_packet_len(&hdrbt[1], len);
    if (!lenlen || (tag < 0) || (tag > PGP_PTAG_NF_CONTENT_TAG_MASK)) {
        return 0;
    }
    // Tag 6 gives 0x80 | 0x40 | 6 = 0xC6.
    hdrbt[0] = static_cast<uint8_t>(PGP_PTAG_ALWAYS_SET | PGP_PTAG_NEW_FORMAT | tag);
    return lenlen + 1;
}

} // namespace

void
pgp_packet_body_t::write(pgp_dest_t &dst, bool hdr) noexcept
{
    if (hdr) {
        uint8_t hdrbt[PGP_MAX_HEADER_SIZE] = {};
        size_t  hlen = new_format_header(tag_, data_.size(), hdrbt);
        if (!hlen) {
            // No header can describe this body: fail the sink instead of writing garbage.
            if (!dst.write_error) {
                dst.write_error = QEL_ERROR_BAD_PARAMETERS;
            }
            return;
        }
        dst_write(&dst, hdrbt, hlen);
    }
    dst_write(&dst, data_.data(), data_.size());
}

void
pgp_packet_body_t::to_packet(qel::maybe_secure_bytes &out) const
{
    uint8_t hdrbt[PGP_MAX_HEADER_SIZE] = {};
    size_t  hlen = new_format_header(tag_, data_.size(), hdrbt);
    // The header is built before out is touched, so a throw leaves its old contents in place.
    if (!hlen) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    out.clear();
    out.reserve(hlen + data_.size());
    out.insert(out.end(), hdrbt, hdrbt + hlen);
    out.insert(out.end(), data_.begin(), data_.end());
}

void
pgp_packet_body_t::move_to_packet(qel::maybe_secure_bytes &out)
{
    // A buffer can change hands only between equal allocators; otherwise the bytes are copied into
    // storage of the kind out already has.
    if (out.get_allocator() != data_.get_allocator()) {
        to_packet(out);
    } else {
        uint8_t hdrbt[PGP_MAX_HEADER_SIZE] = {};
        size_t  hlen = new_format_header(tag_, data_.size(), hdrbt);
        if (!hlen) {
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        // The header goes in front of the body in place: one buffer instead of a second one
        // and a copy.
        data_.insert(data_.begin(), hdrbt, hdrbt + hlen);
        out = std::move(data_);
    }
    // A moved-from vector is valid but its contents are unspecified, so clear() is what makes the
    // body empty on both paths. The position goes back with it, or left() would wrap.
    data_.clear();
    pos_ = 0;
}

std::vector<uint8_t>
pgp_packet_body_t::to_bytes(bool hdr) const
{
    uint8_t hdrbt[PGP_MAX_HEADER_SIZE] = {};
    size_t  hlen = 0;
    // Without a header hlen stays 0, and the first insertion below adds nothing.
    if (hdr && !(hlen = new_format_header(tag_, data_.size(), hdrbt))) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    std::vector<uint8_t> out;
    out.reserve(hlen + data_.size());
    out.insert(out.end(), hdrbt, hdrbt + hlen);
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
}
