// Packet framing on byte sources (headers, body lengths, partial and indeterminate lengths,
// reading, skipping and copying whole packets) and pgp_packet_body_t, the in-memory packet body
// that every packet record is parsed from and built in.
#ifndef QEL_PACKETS_STREAM_PACKET_H
#define QEL_PACKETS_STREAM_PACKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/crypto/mpi.h"
#include "lib/types.h"
#include "packets/stream-common.h"
#include "qel/qel.h"

struct pgp_s2k_t;

namespace pgp {
namespace pkt {
class Signature;
}
} // namespace pgp

// Largest body an ordinary (non-streamed) packet may have.
#define PGP_MAX_PKT_SIZE 0x100000
// Largest indeterminate-length packet that is read or copied whole.
#define PGP_MAX_OLD_LEN_PKT_SIZE 0x40000000
// Largest header: one tag byte, 0xFF and a 4-byte length.
#define PGP_MAX_HEADER_SIZE 6
// Largest multiprecision integer in bits.
#define PGP_MPINT_BITS 16384
#define PGP_KEY_ID_SIZE 8

// Header bits.
#define PGP_PTAG_ALWAYS_SET 0x80
#define PGP_PTAG_NEW_FORMAT 0x40
#define PGP_PTAG_OF_CONTENT_TAG_MASK 0x3c
#define PGP_PTAG_OF_CONTENT_TAG_SHIFT 2
#define PGP_PTAG_OF_LENGTH_TYPE_MASK 0x03
#define PGP_PTAG_OLD_LEN_INDETERMINATE 0x03
#define PGP_PTAG_NF_CONTENT_TAG_MASK 0x3f

// The header of the next packet, peeked and not consumed.
struct pgp_packet_hdr_t {
    uint8_t  tag;
    uint8_t  header[PGP_MAX_HEADER_SIZE];
    uint64_t header_len;
    uint64_t body_len; // 0 for partial and indeterminate packets
    bool     partial;
    bool     indeterminate;
};

// Writes the one-, two- or five-byte body length into `hdr` (room for 5); returns its size.
size_t write_packet_len(uint8_t *hdr, size_t len);

// Tag of a header byte; -1 when bit 7 is clear.
int get_packet_type(uint8_t ptag);

// Tag of the next packet without consuming it: 0 at end of data, -1 for a damaged or truncated
// header.
int stream_pkt_type(pgp_source_t &src);

// Header size of the next packet from its first two bytes; false when they cannot be peeked.
bool stream_pkt_hdr_len(pgp_source_t &src, size_t &hdrlen);

// Consumes the header and gives the body length; false also for partial and indeterminate
// lengths (whose header is consumed all the same).
bool stream_read_pkt_len(pgp_source_t &src, size_t *pktlen);

// Consumes the length octets of the next chunk of a partial-length packet.
bool stream_read_partial_chunk_len(pgp_source_t &src, size_t *clen, bool *last);

// Chunk size of a partial length octet.
size_t get_partial_pkt_len(uint8_t blen);

qel_result_t stream_peek_packet_hdr(pgp_source_t &src, pgp_packet_hdr_t &hdr);

// Consumes one whole packet; its body (the whole rest of the data, header included, for an
// indeterminate-length packet) goes to `dst` when it is not null. Bodies too large for
// pgp_packet_body_t pass through in pieces, so a packet of any definite length can be skipped.
// Whether the next packet has a definite length above what a body may hold (PGP_MAX_PKT_SIZE);
// its body length into `len` when given.
bool stream_oversized_packet(pgp_source_t &src, size_t *len = nullptr);
qel_result_t stream_read_packet(pgp_source_t &src, pgp_dest_t *dst);
qel_result_t stream_skip_packet(pgp_source_t &src);

// A marker packet: tag 10 with the body "PGP".
qel_result_t stream_parse_marker(pgp_source_t &src);

bool is_key_pkt(int tag);
bool is_primary_key_pkt(int tag);
bool is_subkey_pkt(int tag);
bool is_public_key_pkt(int tag);
bool is_secret_key_pkt(int tag);
bool is_rsa_key_alg(pgp_pubkey_alg_t alg);

// One packet body in memory with a read position. Getters check what is left and leave `pos`
// alone on failure (the mpi, curve and s2k getters may move it, as they document).
typedef struct pgp_packet_body_t {
  private:
    pgp_pkt_type_t       tag_;
    // Wiping storage for secret-key bodies and for copies handed in for parsing (which may hold
    // secret values): they grow or are reused, and no reallocation may leave an unwiped copy
    // behind. Public bodies stay on the plain heap.
    qel::maybe_secure_bytes data_;
    uint8_t              hdr_[PGP_MAX_HEADER_SIZE]{};
    size_t               hdr_len_{};
    size_t               pos_{};
    bool                 secure_{};

  public:
    // Empty body for building; bodies of secret-key packets are marked secure.
    explicit pgp_packet_body_t(pgp_pkt_type_t tag);
    // A copy of the bytes for parsing, tag 0.
    pgp_packet_body_t(const uint8_t *data, size_t len);
    explicit pgp_packet_body_t(const std::vector<uint8_t> &data);
    pgp_packet_body_t(const pgp_packet_body_t &) = delete;
    pgp_packet_body_t &operator=(const pgp_packet_body_t &) = delete;
    ~pgp_packet_body_t();

    pgp_pkt_type_t tag() const noexcept { return tag_; }
    uint8_t *      data() noexcept { return data_.data(); }
    const uint8_t *data() const noexcept { return data_.data(); }
    uint8_t *      cur() noexcept { return data_.data() + pos_; }
    size_t         size() const noexcept { return data_.size(); }
    size_t         left() const noexcept { return data_.size() - pos_; }
    size_t         pos() const noexcept { return pos_; }
    const uint8_t *header() const noexcept { return hdr_; }
    size_t         header_len() const noexcept { return hdr_len_; }
    // Marking secure also moves the bytes held so far into wiping storage.
    void           mark_secure(bool secure = true);
    bool           secure() const noexcept { return secure_; }

    // Moves the read position without a check: callers look at left() first.
    void skip(size_t bt) noexcept;
    // Moves the read position back, to 0 at most.
    void skip_back(size_t bt) noexcept;

    bool get(uint8_t &val) noexcept;
    bool get(uint16_t &val) noexcept;
    bool get(uint32_t &val) noexcept;
    bool get(uint8_t *val, size_t len) noexcept;
    // The vector's contents become the next len bytes.
    bool get(std::vector<uint8_t> &val, size_t len);
    template <typename T> bool get(std::vector<T, Botan::secure_allocator<T>> &val, size_t len)
    {
        if (len > left()) {
            return false;
        }
        val.assign(cur(), cur() + len);
        pos_ += len;
        return true;
    }
    bool get(std::array<uint8_t, PGP_KEY_ID_SIZE> &val) noexcept;
    bool get(pgp::mpi &val) noexcept;
    bool get(pgp_curve_t &val) noexcept;
    bool get(pgp_s2k_t &s2k) noexcept;

    void add(const void *data, size_t len);
    void add(const std::vector<uint8_t> &data);
    void add_byte(uint8_t bt);
    void add_uint16(uint16_t val);
    void add_uint32(uint32_t val);
    void add(const std::array<uint8_t, PGP_KEY_ID_SIZE> &keyid);
    // Throws qel::qel_exception on an empty value.
    void add(const pgp::mpi &val);
    // Throws qel::qel_exception for a curve without table entry.
    void add(pgp_curve_t curve);
    // Throws qel::qel_exception for an unknown specifier.
    void add(const pgp_s2k_t &s2k, pgp_version_t version = PGP_V4);
    // One subpacket area (16-bit length, then the subpackets of the hashed state given) of a
    // version 4 or 5 signature. Throws qel::qel_exception on a bad signature. Defined with the
    // signature packet (stream-sig), which owns the subpacket list.
    void add_subpackets(const pgp::pkt::Signature &sig, bool hashed);

    // Reads the next whole packet into the body; with a tag set, only a packet of that tag. A
    // body above PGP_MAX_PKT_SIZE gives QEL_ERROR_BAD_FORMAT after the whole packet was consumed.
    qel_result_t read(pgp_source_t &src) noexcept;
    // Writes the body, with a new-format header in front when `hdr` is set.
    void write(pgp_dest_t &dst, bool hdr = true) noexcept;
    // The same bytes, without a sink in between. Throws qel::qel_exception
    // (QEL_ERROR_BAD_PARAMETERS) where no header can describe the body.
    std::vector<uint8_t> to_bytes(bool hdr = true) const;
    // The packet with a new-format header into `out`, which keeps its storage kind. Throws
    // qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) when no header can describe the body.
    void to_packet(qel::maybe_secure_bytes &out) const;
    // The same, handing over the body's own storage when `out` has the same storage kind (else
    // copying as to_packet does); the body is empty afterwards either way.
    void move_to_packet(qel::maybe_secure_bytes &out);
    // Room for `len` bytes in all, so that a body of known size is built without regrowing.
    void reserve(size_t len) { data_.reserve(len); }
} pgp_packet_body_t;

#endif
