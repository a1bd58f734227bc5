// ASCII armor: detecting armored, cleartext-signed and bare base64 input, the dearmoring source
// that decodes it (with the CRC-24 checksum line and the BEGIN/END lines), the armoring sink that
// writes it, and the owning wrappers qel::ArmoredSource and qel::ArmoredDest.
#ifndef QEL_PACKETS_STREAM_ARMOR_H
#define QEL_PACKETS_STREAM_ARMOR_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "qel/qel.h"
#include "packets/stream-common.h"

// Kind of an armored block, as named by its BEGIN line or guessed from its first packet.
typedef enum : uint32_t {
    PGP_ARMORED_UNKNOWN = 0,
    PGP_ARMORED_MESSAGE = 1,
    PGP_ARMORED_PUBLIC_KEY = 2,
    PGP_ARMORED_SECRET_KEY = 3,
    PGP_ARMORED_SIGNATURE = 4,
    PGP_ARMORED_CLEARTEXT = 5,
    // Bare base64: no armor lines, no checksum.
    PGP_ARMORED_BASE64 = 6,
} pgp_armored_msg_t;

/* ---------------------------------------------------------------------------------------------
 * Reading
 * ------------------------------------------------------------------------------------------- */

// Kind from the tag of the first packet of a binary source (peeked); unknown when nothing comes.
pgp_armored_msg_t qel_armor_guess_type(pgp_source_t *src);
// Kind of armored data: from the first decoded packet when it can be decoded from the read-ahead
// cache, else from the BEGIN line's type text.
pgp_armored_msg_t qel_armored_get_type(pgp_source_t *src);
// Kind named by a BEGIN line's type text (exact, case-sensitive); unknown for other texts.
pgp_armored_msg_t armor_str_to_data_type(const char *str, size_t len);
pgp_armored_msg_t armor_str_to_data_type(const std::string &str);
// Type text of the first "-----BEGIN PGP ...-----" within the next 1024 bytes (consumes nothing);
// empty when there is none. *hdrlen, when given, becomes the offset just past the closing dashes.
// With `checkleading`, anything but whitespace before the line is reported.
std::string peek_armor_header(pgp_source_t *src, size_t *hdrlen, bool checkleading);

// Parameter block of a dearmoring source (kind PGP_STREAM_ARMORED).
struct pgp_source_armored_param_t;

// Makes `src` a dearmoring source over `readsrc`, which stays the caller's. Without `noheaders` the
// BEGIN line and the header lines are read here; with it bare base64 is decoded.
qel_result_t init_armored_src(pgp_source_t *src, pgp_source_t *readsrc, bool noheaders = false);
bool         armored_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read);
void         armored_src_close(pgp_source_t *src);
// Steps of reading the end of an armored block.
bool armor_read_crc(pgp_source_t *src);
bool armor_read_trailer(pgp_source_t *src);
bool armored_update_crc(pgp_source_armored_param_t *param, const void *buf, size_t len, bool final);

// Decodes a whole armored source (BEGIN line required) into `dst`.
qel_result_t qel_dearmor_source(pgp_source_t *src, pgp_dest_t *dst);

/* ---------------------------------------------------------------------------------------------
 * Writing
 * ------------------------------------------------------------------------------------------- */

struct pgp_dest_armored_param_t;

// Makes `dst` an armoring sink (kind PGP_STREAM_ARMORED) writing into `writedst`, which stays the
// caller's, and writes the BEGIN line (none for PGP_ARMORED_BASE64). When `writedst` fails to take
// the BEGIN line its write error is returned and `dst` is no armoring sink.
qel_result_t init_armored_dst(pgp_dest_t *dst, pgp_dest_t *writedst, pgp_armored_msg_t msgtype);
qel_result_t armored_dst_write(pgp_dest_t *dst, const void *buf, size_t len);
// Writes the last group, the checksum line and the END line; gives the first write failure.
qel_result_t armored_dst_finish(pgp_dest_t *dst);
void         armored_dst_close(pgp_dest_t *dst, bool discard);
// Characters per base64 line, 16 to 76 (rounded down to a multiple of 4 when written).
qel_result_t armored_dst_set_line_length(pgp_dest_t *dst, size_t llen);

// Armors the whole of `src` into `dst`; `dst` is neither finished nor closed.
qel_result_t qel_armor_source(pgp_source_t *src, pgp_dest_t *dst, pgp_armored_msg_t msgtype);

namespace qel {

// The input of every reader of keys and signatures: armored, bare base64 or (when allowed)
// binary data, read through src().
class ArmoredSource : public Source {
    pgp_source_t &readsrc_;
    bool          armored_{};
    bool          multiple_{};

  public:
    static const uint32_t AllowBinary = 1;
    static const uint32_t AllowBase64 = 2;
    static const uint32_t AllowMultiple = 4;

    // Throws qel::qel_exception when armored data cannot be set up or binary data is refused.
    ArmoredSource(pgp_source_t &readsrc, uint32_t flags = 0);
    ~ArmoredSource() override;

    // Goes on with the next armored block of the base: the next line that begins with a BEGIN
    // line; text before it is passed over. When no block follows, the rest of the base (blank
    // lines, an e-mail signature) is read and dropped, with a diagnostic unless it was only
    // whitespace, and src() stays at its end. Throws qel::qel_exception when the next block
    // cannot be set up.
    void restart();

    // The decoded source when the input is armored, else the base itself.
    pgp_source_t &src() override;
    bool          multiple() const { return multiple_; }
    bool          armored() const { return armored_; }
};

// An armoring sink over a base sink for the length of a scope. Destruction writes the trailer
// unless discard is set; the base is neither finished nor closed.
class ArmoredDest : public Dest {
    pgp_dest_t *writedst_;

  public:
    // Throws qel::qel_exception with the result code when the sink cannot be set up.
    ArmoredDest(pgp_dest_t &writedst, pgp_armored_msg_t msgtype);
    ~ArmoredDest() override;

    // Writes the trailer now and gives its result (which the destructor cannot report).
    qel_result_t finish() { return dst_finish(&dst_); }
    qel_result_t set_line_length(size_t llen) { return armored_dst_set_line_length(&dst_, llen); }
    pgp_dest_t & base() { return *writedst_; }
};

} // namespace qel

#endif
