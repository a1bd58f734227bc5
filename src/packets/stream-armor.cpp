/*
 * Converts between binary OpenPGP data and its ASCII armor, or bare base64, as a stacked source
 * for decoding and a stacked sink for encoding. Detection only peeks, so the input is still whole
 * when init_armored_src() consumes the BEGIN line and headers and armored_src_read() starts
 * decoding. Reads then carry unfinished groups and surplus bytes from call to call in the source's
 * parameter struct, until the padding, checksum and END line have been handled. On the way out,
 * init_armored_dst() writes the BEGIN line, armored_dst_write() encodes whole groups, and
 * armored_dst_finish() must run before closing to write the last group and trailer. The classes at
 * the end wrap both directions and choose the input format.
 */
#include "packets/stream-armor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "lib/types.h"
#include "packets/stream-packet.h"

namespace {

// Decoded base64 text is handed out of, and peeked from the base in, blocks of this size.
constexpr size_t ARMORED_BLOCK_SIZE = 4096;
// Detection looks this far into the input.
constexpr size_t ARMORED_PEEK_BUF_SIZE = 1024;
// One more than the 15 characters of ST_ARMOR_BEGIN; shorter input cannot name a type and is not
// searched.
constexpr size_t ARMORED_MIN_TEXT_SIZE = 16;
// Exactly the length of ST_CLEAR_BEGIN.
constexpr size_t CLEARTEXT_MIN_TEXT_SIZE = 34;
constexpr size_t BASE64_PEEK_SIZE = 128;
// One complete group, the shortest padded base64 text.
constexpr size_t BASE64_MIN_SIZE = 4;
// Room for one header line and its terminating zero.
constexpr size_t ARMOR_HEADER_LINE_SIZE = 1024;
// Characters of base64 collected before they go to the base sink.
constexpr size_t ARMORED_ENC_BUF_SIZE = 16384;
// Bounds for armored_dst_set_line_length(). The lower one also keeps the line length above zero
// once armored_dst_write() rounds it down to a multiple of four.
constexpr size_t ARMORED_MIN_LINE_LENGTH = 16;
constexpr size_t ARMORED_MAX_LINE_LENGTH = 76;
// For bare base64, whose line end is empty: reaching this length only resets the position counter
// and writes nothing.
constexpr size_t BASE64_LINE_LENGTH = 256;

// The trailing space belongs to the text, so the type name starts right behind the match.
constexpr std::string_view ST_ARMOR_BEGIN = "-----BEGIN PGP ";
constexpr std::string_view ST_ARMOR_END = "-----END PGP ";
constexpr std::string_view ST_DASHES = "-----";
// Starts with ST_ARMOR_BEGIN itself, which is why is_armored() has to rule it out separately.
constexpr std::string_view ST_CLEAR_BEGIN = "-----BEGIN PGP SIGNED MESSAGE-----";

// Values of the decoding table beside 0..63.
constexpr uint8_t B64_WS = 253;
// Above 63, so that `dec < 64` is a sufficient test for a base64 digit, and distinct from B64_BAD,
// so that is_base64_or_ws() accepts '='.
constexpr uint8_t B64_PAD = 254;
constexpr uint8_t B64_BAD = 255;

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts B64_ALPHABET at compile time. Every byte has an entry, so lookups need no range check as
// long as the index is unsigned; hence the casts from char at the callers.
constexpr std::array<uint8_t, 256>
make_b64dec()
{
    std::array<uint8_t, 256> tbl{};
    for (auto &v : tbl) {
        v = B64_BAD;
    }
    // Stops at 64 because the array also holds the literal's terminating zero, which must stay
    // B64_BAD.
    for (uint8_t i = 0; i < 64; i++) {
        tbl[static_cast<uint8_t>(B64_ALPHABET[i])] = i;
    }
    // Only these four count as whitespace; a form feed or vertical tab stays a bad character.
    tbl['\t'] = tbl['\n'] = tbl['\r'] = tbl[' '] = B64_WS;
    tbl['='] = B64_PAD;
    return tbl;
}

// Four copies of the alphabet, so that any byte indexes it by its low 6 bits.
constexpr std::array<char, 256>
make_b64enc()
{
    std::array<char, 256> tbl{};
    for (size_t i = 0; i < tbl.size(); i++) {
        tbl[i] = B64_ALPHABET[i & 63];
    }
    return tbl;
}

constexpr std::array<uint8_t, 256> B64DEC = make_b64dec();
constexpr std::array<char, 256>    B64ENC = make_b64enc();

// Character of the low 6 bits of `v`.
char
b64enc(unsigned v)
{
    // The mask keeps the index inside the 256 entries, so callers may pass shifted values with
    // stray high bits. For the bytes 77 and 97, (77 << 4) | (97 >> 4) is 1238, masked 214, whose
    // low 6 bits are 22: 'W'.
    return B64ENC[v & 0xff];
}

bool
is_base64_or_ws(uint8_t ch)
{
    return B64DEC[ch] != B64_BAD;
}

// True when every byte up to the first zero byte (or the end) is base64, whitespace or '='.
bool
is_base64_text(const uint8_t *data, size_t len)
{
    // An empty text passes, so callers deal with a length of zero themselves.
    for (size_t i = 0; (i < len) && data[i]; i++) {
        if (!is_base64_or_ws(data[i])) {
            return false;
        }
    }
    return true;
}

// Maps the header byte of the first packet to the armor kind that fits such data. Subkey packets
// count like their primary keys.
pgp_armored_msg_t
armor_type_by_tag(uint8_t hdr)
{
    switch (get_packet_type(hdr)) {
    case PGP_PKT_PK_SESSION_KEY:
    case PGP_PKT_SK_SESSION_KEY:
    case PGP_PKT_ONE_PASS_SIG:
    case PGP_PKT_COMPRESSED:
    case PGP_PKT_SE_DATA:
    case PGP_PKT_MARKER:
    case PGP_PKT_LITDATA:
    case PGP_PKT_SE_IP_DATA:
        return PGP_ARMORED_MESSAGE;
    case PGP_PKT_SIGNATURE:
        return PGP_ARMORED_SIGNATURE;
    case PGP_PKT_SECRET_KEY:
    case PGP_PKT_SECRET_SUBKEY:
        return PGP_ARMORED_SECRET_KEY;
    case PGP_PKT_PUBLIC_KEY:
    case PGP_PKT_PUBLIC_SUBKEY:
        return PGP_ARMORED_PUBLIC_KEY;
    // Callers treat this as "cannot tell"; qel_armored_get_type() then goes by the header text.
    default:
        return PGP_ARMORED_UNKNOWN;
    }
}

// Names the type for both the BEGIN and the END line, so the two agree. Any kind without a text of
// its own becomes "MESSAGE".
const char *
armor_type_text(pgp_armored_msg_t msgtype)
{
    switch (msgtype) {
    case PGP_ARMORED_PUBLIC_KEY:
        return "PUBLIC KEY BLOCK";
    case PGP_ARMORED_SECRET_KEY:
        return "PRIVATE KEY BLOCK";
    case PGP_ARMORED_SIGNATURE:
        return "SIGNATURE";
    default:
        return "MESSAGE";
    }
}

// Decodes `groups` groups of four 6-bit values into three bytes each.
void
decode_groups(const uint8_t *vals, size_t groups, uint8_t *out)
{
    // Input values must be below 64, since nothing masks them here; the casts drop the bits that
    // belong to the previous byte. "TWFu" has the values 19, 22, 5, 46 and gives 77, 97, 110,
    // which is "Man".
    for (size_t g = 0; g < groups; g++, vals += 4, out += 3) {
        out[0] = static_cast<uint8_t>((vals[0] << 2) | (vals[1] >> 4));
        out[1] = static_cast<uint8_t>((vals[1] << 4) | (vals[2] >> 2));
        out[2] = static_cast<uint8_t>((vals[2] << 6) | vals[3]);
    }
}

} // namespace

// State of one dearmoring source, from init_armored_src() to armored_src_close().
struct pgp_source_armored_param_t {
    // Borrowed: closing the armored source leaves it open.
    pgp_source_t *    base{};
    pgp_armored_msg_t type{};
    // The type as spelled in the BEGIN line, kept because the END line must repeat it exactly.
    std::string       type_text;
    // Decoded bytes the caller had no room for. At most 3 carried values and one window of 4096
    // are decoded at a time, which gives at most 3074 bytes, so they fit.
    uint8_t           pending[ARMORED_BLOCK_SIZE]{};
    // End of the valid bytes in `pending`; `pending_pos` is the next one to hand out. Both return
    // to 0 once they meet.
    unsigned          pending_len{};
    unsigned          pending_pos{};
    // 6-bit values, not characters, of a group that the last window left incomplete; between calls
    // there are at most 3.
    uint8_t           carry[4]{};
    unsigned          carry_len{};
    // Once set, the base is not read again and only `pending` is left to deliver.
    bool              data_end{};
    // The checksum line's value, most significant byte first; meaningful only with `has_crc`.
    uint8_t           crc_value[3]{};
    bool              has_crc{};
    // Stays null for bare base64, so armored_update_crc() has to test `no_headers` before using
    // it.
    std::unique_ptr<qel::CRC24> crc;
    bool              no_headers{};
};

// State of one armoring sink, owned by the sink and freed in armored_dst_close().
struct pgp_dest_armored_param_t {
    // Borrowed; finishing or closing the armoring sink does not close it.
    pgp_dest_t *      base{};
    pgp_armored_msg_t type{};
    // CR and LF for armor, two zero bytes for bare base64; the writers derive the length of the
    // line end from the nonzero ones.
    char              eol[2]{};
    // Base64 characters already on the current line; 0 also means that the last line has been
    // ended.
    unsigned          line_pos{};
    int               line_len{};
    // Up to 2 input bytes still waiting for a full group. The third place is used while
    // armored_dst_write() completes the group.
    uint8_t           tail[3]{};
    unsigned          tail_len{};
    std::unique_ptr<qel::CRC24> crc;
};

/* ---------------------------------------------------------------------------------------------
 * Detection
 * ------------------------------------------------------------------------------------------- */

bool
pgp_source_t::is_armored()
{
    // The text peeked here and below may run on into the base64 of a secret key.
    qel::secure_array<char, ARMORED_PEEK_BUF_SIZE> buf;
    size_t                                         read = 0;
    // A failed peek and too short an input both count as "not armored"; the peek leaves the data
    // in place for the parser.
    if (!peek(buf.data(), buf.size() - 1, &read) || (read < ARMORED_MIN_TEXT_SIZE)) {
        return false;
    }
    // The search ends at the first zero byte, so a BEGIN text behind one in binary data is not
    // found.
    std::string_view text(buf.data(), strnlen(buf.data(), read));
    return (text.find(ST_ARMOR_BEGIN) != std::string_view::npos) &&
           (text.find(ST_CLEAR_BEGIN) == std::string_view::npos);
}

// Looks for the cleartext BEGIN line anywhere in the peeked text, without consuming it. Zero bytes
// do not end this search, unlike the one in is_armored().
bool
pgp_source_t::is_cleartext()
{
    qel::secure_array<char, ARMORED_PEEK_BUF_SIZE> buf;
    size_t                                         read = 0;
    if (!peek(buf.data(), buf.size() - 1, &read) || (read < CLEARTEXT_MIN_TEXT_SIZE)) {
        return false;
    }
    return std::string_view(buf.data(), read).find(ST_CLEAR_BEGIN) != std::string_view::npos;
}

// Judges only the first 128 bytes. A bad character further on shows up as a read error in
// armored_src_read(). Text that opens with an armor line fails here because '-' is not in the
// table.
bool
pgp_source_t::is_base64()
{
    qel::secure_array<uint8_t, BASE64_PEEK_SIZE> buf;
    size_t                                       read = 0;
    if (!peek(buf.data(), buf.size(), &read) || (read < BASE64_MIN_SIZE)) {
        return false;
    }
    return is_base64_text(buf.data(), read);
}

// For binary data: looks at the first byte without consuming it. Empty or unreadable input gives
// PGP_ARMORED_UNKNOWN.
pgp_armored_msg_t
qel_armor_guess_type(pgp_source_t *src)
{
    uint8_t ptag = 0;
    if (!src->peek_eq(&ptag, 1)) {
        return PGP_ARMORED_UNKNOWN;
    }
    return armor_type_by_tag(ptag);
}

// The match is exact, case included, and covers the whole text. Several spellings lead to the same
// kind, so armor_type_text() need not give back the text that was read.
pgp_armored_msg_t
armor_str_to_data_type(const char *str, size_t len)
{
    static const struct {
        std::string_view  text;
        pgp_armored_msg_t type;
    } types[] = {
        {"MESSAGE", PGP_ARMORED_MESSAGE},
        {"ARMORED FILE", PGP_ARMORED_MESSAGE},
        {"PUBLIC KEY BLOCK", PGP_ARMORED_PUBLIC_KEY},
        {"PUBLIC KEY", PGP_ARMORED_PUBLIC_KEY},
        {"SECRET KEY BLOCK", PGP_ARMORED_SECRET_KEY},
        {"SECRET KEY", PGP_ARMORED_SECRET_KEY},
        {"PRIVATE KEY BLOCK", PGP_ARMORED_SECRET_KEY},
        {"PRIVATE KEY", PGP_ARMORED_SECRET_KEY},
        {"SIGNATURE", PGP_ARMORED_SIGNATURE},
    };
    if (!str) {
        return PGP_ARMORED_UNKNOWN;
    }
    std::string_view text(str, len);
    for (const auto &entry : types) {
        if (entry.text == text) {
            return entry.type;
        }
    }
    return PGP_ARMORED_UNKNOWN;
}

pgp_armored_msg_t
armor_str_to_data_type(const std::string &str)
{
    return armor_str_to_data_type(str.data(), str.size());
}

// Returns the type text of the first BEGIN line in the peeked data, or an empty string when there
// is none. Nothing is consumed: `hdrlen`, if given, tells the caller how much to skip and stays 0
// on failure.
std::string
peek_armor_header(pgp_source_t *src, size_t *hdrlen, bool checkleading)
{
    if (hdrlen) {
        *hdrlen = 0;
    }
    qel::secure_array<char, ARMORED_PEEK_BUF_SIZE> buf;
    size_t                                         read = 0;
    if (!src->peek(buf.data(), buf.size(), &read) ||
        (read < ST_ARMOR_BEGIN.size() + ST_DASHES.size())) {
        return "";
    }
    std::string_view text(buf.data(), read);
    size_t           begin = text.find(ST_ARMOR_BEGIN);
    if (begin == std::string_view::npos) {
        return "";
    }
    // For a line feed followed by "-----BEGIN PGP MESSAGE-----", `begin` is 1, `tstart` 16 and
    // `tend` 23, so `hdrlen` becomes 28. It counts from the start of the input, so skipping it
    // also drops whatever stood before the BEGIN line.
    size_t tstart = begin + ST_ARMOR_BEGIN.size();
    size_t tend = text.find(ST_DASHES, tstart);
    if (tend == std::string_view::npos) {
        return "";
    }
    if (checkleading) {
        for (size_t i = 0; i < begin; i++) {
            // Text before the BEGIN line is reported once but does not make the header invalid.
            if (B64DEC[static_cast<uint8_t>(buf[i])] != B64_WS) {
                QEL_LOG("extra data before the header line");
                break;
            }
        }
    }
    if (hdrlen) {
        *hdrlen = tend + ST_DASHES.size();
    }
    return std::string(text.substr(tstart, tend - tstart));
}

/* ---------------------------------------------------------------------------------------------
 * Dearmoring source
 * ------------------------------------------------------------------------------------------- */

bool
armored_update_crc(pgp_source_armored_param_t *param, const void *buf, size_t len, bool final)
{
    // Bare base64 has no checksum, and no `crc` object to feed.
    if (param->no_headers) {
        return true;
    }
    // Exceptions end here, because the read function reports failure through its result.
    try {
        if (len) {
            param->crc->add(buf, len);
        }
        if (final) {
            auto crc = param->crc->finish();
            // A mismatch only warns and the data stays accepted. Without a checksum line there is
            // nothing to compare with.
            if (param->has_crc && memcmp(param->crc_value, crc.data(), 3)) {
                QEL_LOG("Warning: CRC mismatch");
            }
        }
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

// Reads a line of '=' and four base64 characters into `crc_value`. False means that the line is
// missing or malformed, which the caller only warns about.
bool
armor_read_crc(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_armored_param_t *>(src->param);
    // Holds the five characters of a valid line and a terminating zero; a longer line cannot pass
    // the length test.
    qel::secure_array<char, 8> line;
    size_t                     len = 0;
    if (!param || !param->base->peek_line(line.data(), line.size(), &len) || (len != 5) ||
        (line[0] != '=')) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 1; i < 5; i++) {
        uint8_t dec = B64DEC[static_cast<uint8_t>(line[i])];
        // Rejects whitespace and '=' as well as bad characters, since their table values are all
        // above 63.
        if (dec >= 64) {
            return false;
        }
        // Four values of 6 bits make the 24-bit checksum: "=AAAB" gives 0, 0, 0, 1 and so the
        // bytes 0, 0, 1.
        value = (value << 6) | dec;
    }
    param->crc_value[0] = static_cast<uint8_t>(value >> 16);
    param->crc_value[1] = static_cast<uint8_t>(value >> 8);
    param->crc_value[2] = static_cast<uint8_t>(value);
    param->has_crc = true;
    // Nothing is consumed before the line has proved valid. If the checksum is absent, the END
    // line is therefore still unread for armor_read_trailer().
    param->base->skip(5);
    return param->base->skip_eol();
}

// Passes blank lines and then requires the END line for the type text of the BEGIN line. It is
// consumed only on a full match.
bool
armor_read_trailer(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_armored_param_t *>(src->param);
    if (!param || !param->base->skip_chars("\r\n \t")) {
        return false;
    }
    std::string trailer(ST_ARMOR_END);
    trailer.append(param->type_text).append(ST_DASHES);
    // The type text comes from the input, so the length is checked before that much is peeked.
    if (trailer.size() > PGP_INPUT_CACHE_SIZE) {
        return false;
    }
    std::string seen(trailer.size(), '\0');
    if (!param->base->peek_eq(seen.data(), seen.size()) || (seen != trailer)) {
        return false;
    }
    param->base->skip(trailer.size());
    param->base->skip_chars(" \t");
    // The line end after the END line may be missing at the end of the data.
    param->base->skip_eol();
    return true;
}

namespace {

// Padding after the end of armored base64 text: "=" or "==" on what is left of the last line,
// nothing when the checksum line or the END line follows. Gives the number of '='.
bool
armor_read_padding(pgp_source_armored_param_t *param, size_t *padlen)
{
    qel::secure_array<char, 64> line;
    size_t                      len = 0;
    *padlen = 0;
    if (!param->base->peek_line(line.data(), line.size(), &len)) {
        // An END line that is overlong or ends the data without a line end: no padding either.
        char dashes[ST_DASHES.size()];
        // Only the dashes are looked at here; armor_read_trailer() compares the whole line.
        if (param->base->peek_eq(dashes, sizeof(dashes)) &&
            (std::string_view(dashes, sizeof(dashes)) == ST_DASHES)) {
            return true;
        }
        QEL_LOG("wrong padding");
        return false;
    }
    // With one character both tests look at the same '='. A checksum line also begins with '=' but
    // is five characters long, so length tells the two apart.
    if ((len == 1 || len == 2) && (line[0] == '=') && (line[len - 1] == '=')) {
        param->base->skip(len);
        if (!param->base->skip_eol()) {
            QEL_LOG("wrong padding");
            return false;
        }
        *padlen = len;
        return true;
    }
    // A line of five characters is taken for the checksum line by its length alone;
    // armor_read_crc() checks what it contains.
    if ((len == 5) || ((len > 5) && (std::string_view(line.data(), 5) == ST_DASHES))) {
        return true;
    }
    QEL_LOG("wrong padding");
    return false;
}

// Padding after bare base64 text: up to two '=', then only whitespace.
bool
base64_read_padding(pgp_source_armored_param_t *param, size_t *padlen)
{
    qel::secure_array<char, 16> pad;
    size_t                      read = 0;
    *padlen = 0;
    // Consumes rather than peeks: the base stands at the first '=' or at its end, and nothing
    // after the padding is needed later. Reading zero bytes is fine and gives no padding.
    if (!param->base->read(pad.data(), pad.size(), &read)) {
        return false;
    }
    size_t end = read;
    // Trailing whitespace is not padding: "==" with CR and LF reads 4 bytes, and `end` drops to 2.
    while (end && (B64DEC[static_cast<uint8_t>(pad[end - 1])] == B64_WS)) {
        end--;
    }
    for (size_t i = 0; i < end; i++) {
        if (pad[i] != '=') {
            QEL_LOG("wrong base64 padding: %.*s", static_cast<int>(end), pad.data());
            return false;
        }
    }
    if (end > 2) {
        QEL_LOG("wrong base64 padding length %zu.", end);
        return false;
    }
    // More input after these 16 bytes is ignored with a warning rather than refused.
    if (!param->base->eof()) {
        QEL_LOG("warning: extra data after the base64 stream.");
    }
    *padlen = end;
    return true;
}

} // namespace

// Read function of the dearmoring source. It hands out leftovers first, then decodes window by
// window straight into the caller's buffer, and finally decodes what did not fit into `pending`.
// Success with 0 bytes for a nonzero request means the end of the data; false means malformed
// input or a failed base.
bool
armored_src_read(pgp_source_t *src, void *buf, size_t len, size_t *readres)
{
    auto *param = static_cast<pgp_source_armored_param_t *>(src->param);
    if (!param) {
        return false;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t   got = 0;

    // Bytes decoded by an earlier call come first; the checksum has seen them already.
    size_t pending = param->pending_len - param->pending_pos;
    if (pending) {
        got = std::min(pending, len);
        memcpy(out, param->pending + param->pending_pos, got);
        param->pending_pos += got;
        if (param->pending_pos == param->pending_len) {
            param->pending_pos = param->pending_len = 0;
        }
    }
    // Also covers a request for zero bytes. After `data_end` the padding and trailer have been
    // consumed, so going on would parse them a second time.
    if ((got == len) || param->data_end) {
        *readres = got;
        return true;
    }

    // 6-bit values not yet decoded: fewer than 4 carried over, plus one window's worth.
    // Both hold the text being decoded, perhaps of a secret key: wiped on the way out.
    qel::secure_array<uint8_t, ARMORED_BLOCK_SIZE + 4> vals;
    // The carried values precede the new ones in the text, so they have to stand first for the
    // groups to line up.
    size_t                                             nvals = param->carry_len;
    memcpy(vals.data(), param->carry, nvals);
    param->carry_len = 0;

    qel::secure_array<uint8_t, ARMORED_BLOCK_SIZE> window;
    for (;;) {
        size_t read = 0;
        // Peeks, because where the base64 text ends is known only after the scan; the padding or
        // END line must remain in the base.
        if (!param->base->peek(window.data(), window.size(), &read)) {
            return false;
        }
        if (!read && param->no_headers) {
            // Bare base64 simply stops, possibly before it began: "" is the text of nothing.
            param->data_end = true;
            break;
        }
        // Armor has to end with its END line, so running out of input before it is an error.
        if (!read) {
            QEL_LOG("premature end of armored input");
            return false;
        }
        size_t pos = 0;
        bool   ended = false;
        for (; pos < read; pos++) {
            uint8_t ch = window[pos];
            uint8_t dec = B64DEC[ch];
            if (dec < 64) {
                vals[nvals++] = dec;
            } else if (dec == B64_WS) {
                continue;
            } else if ((ch == '=') || ((ch == '-') && !param->no_headers)) {
                ended = true;
                break;
            } else {
                QEL_LOG("wrong base64 character 0x%02hhX", ch);
                return false;
            }
        }
        // Whole groups go straight to the caller while it still wants whole groups.
        size_t groups = std::min(nvals / 4, (len - got) / 3);
        decode_groups(vals.data(), groups, out + got);
        // The checksum is fed in decoding order: first these bytes, later those put into
        // `pending`.
        if (!armored_update_crc(param, out + got, groups * 3, false)) {
            return false;
        }
        got += groups * 3;
        nvals -= groups * 4;
        // The regions may overlap, hence memmove. If the loop goes on, fewer than 4 values are
        // left, so the next window still fits into `vals`.
        memmove(vals.data(), vals.data() + groups * 4, nvals);

        if (ended) {
            // Skips only up to the terminator, which the padding readers expect to find first.
            param->base->skip(pos);
            param->data_end = true;
            break;
        }
        param->base->skip(read);
        // Unpadded bare base64 ends with the input itself. Noticing it here lets this call decode
        // the short final group too.
        if (param->no_headers && param->base->eof()) {
            param->data_end = true;
            break;
        }
        // Stop once the request is filled as far as whole groups allow, but never hand back
        // nothing while the text goes on: that would read as the end of the data.
        if ((len - got <= 2) && (got || (nvals >= 4))) {
            break;
        }
    }

    size_t padlen = 0;
    // The order follows the text: padding, checksum line, END line. Each step leaves the base at
    // the start of the next.
    if (param->data_end) {
        bool ok = param->no_headers ? base64_read_padding(param, &padlen)
                                    : armor_read_padding(param, &padlen);
        if (!ok) {
            return false;
        }
        if (!param->no_headers) {
            // A missing checksum is tolerated, whereas a wrong END line below fails the read.
            if (!armor_read_crc(src)) {
                QEL_LOG("Warning: missing or malformed CRC line");
            }
            if (!armor_read_trailer(src)) {
                QEL_LOG("wrong armor trailer");
                return false;
            }
        }
    }

    // The rest of the values: whole groups, and at the end of the text the final short group.
    size_t groups = nvals / 4;
    decode_groups(vals.data(), groups, param->pending);
    param->pending_len = groups * 3;
    param->pending_pos = 0;
    const uint8_t *left = vals.data() + groups * 4;
    size_t         nleft = nvals - groups * 4;
    if (param->data_end) {
        // Values and '=' together must fill the last group: 2 values need "==", 3 need "=", and
        // none needs no padding. A single value always fails, as it holds fewer than 8 bits and at
        // most two '=' are accepted.
        if ((nleft + padlen) % 4) {
            QEL_LOG("wrong b64 padding");
            return false;
        }
        uint8_t *tail = param->pending + param->pending_len;
        // "TQ==" leaves the values 19 and 16, which give the single byte 77, 'M'.
        if (nleft >= 2) {
            tail[0] = static_cast<uint8_t>((left[0] << 2) | (left[1] >> 4));
            param->pending_len++;
        }
        if (nleft == 3) {
            tail[1] = static_cast<uint8_t>((left[1] << 4) | (left[2] >> 2));
            param->pending_len++;
        }
        // Closes the checksum. This happens once, because later calls return early on `data_end`.
        if (!armored_update_crc(param, param->pending, param->pending_len, true)) {
            return false;
        }
    } else {
        if (!armored_update_crc(param, param->pending, param->pending_len, false)) {
            return false;
        }
        // What remains here is less than a group, so it fits into `carry`.
        memcpy(param->carry, left, nleft);
        param->carry_len = nleft;
    }

    // Fills the last places of the request, typically the 1 or 2 bytes that no whole group could
    // fill. The rest waits in `pending` for the next call.
    size_t handout = std::min<size_t>(param->pending_len, len - got);
    memcpy(out + got, param->pending, handout);
    param->pending_pos = handout;
    if (param->pending_pos == param->pending_len) {
        param->pending_pos = param->pending_len = 0;
    }
    *readres = got + handout;
    return true;
}

// Wipes and frees the decoder state. The base stays open for whoever supplied it.
void
armored_src_close(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_armored_param_t *>(src->param);
    if (param) {
        // Decoded bytes may be key material.
        secure_clear(param->pending, sizeof(param->pending));
        secure_clear(param->carry, sizeof(param->carry));
        delete param;
    }
    src->param = nullptr;
}

namespace {

// The BEGIN line: its type text must name a known kind and a line end must follow it.
bool
armor_parse_header(pgp_source_t *src)
{
    auto * param = static_cast<pgp_source_armored_param_t *>(src->param);
    size_t hdrlen = 0;
    std::string text = peek_armor_header(param->base, &hdrlen, true);
    if (text.empty()) {
        QEL_LOG("no armor header");
        return false;
    }
    pgp_armored_msg_t type = armor_str_to_data_type(text);
    // A BEGIN line with an unlisted type is refused, although armor_type_text() would have a
    // default for it.
    if (type == PGP_ARMORED_UNKNOWN) {
        QEL_LOG("unknown armor header");
        return false;
    }
    param->type = type;
    param->type_text = std::move(text);
    // Leaves the base behind the closing dashes and any blanks; init_armored_src() then demands
    // the line end.
    param->base->skip(hdrlen);
    param->base->skip_chars(" \t");
    return true;
}

// Recognizes the key with its colon and space, so "Comment:" without a space is not known. The
// answer only decides whether a message is logged.
bool
armor_known_header(std::string_view line)
{
    static const std::string_view known[] = {"Version: ", "Comment: ", "Charset: ", "Hash: "};
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos) {
        return false;
    }
    std::string_view prefix = line.substr(0, sep + 2);
    return std::find(std::begin(known), std::end(known), prefix) != std::end(known);
}

// Header lines up to the empty line. Their values are not kept: nothing downstream uses them.
bool
armor_parse_headers(pgp_source_t *src)
{
    auto *       param = static_cast<pgp_source_armored_param_t *>(src->param);
    pgp_source_t *base = param->base;
    // A line taken for a header may be the first line of the base64 text.
    qel::secure_array<char, ARMOR_HEADER_LINE_SIZE> header;

    // Each pass takes one header line. The loop ends at an empty line, at a line that is already
    // base64, or on failure.
    for (;;) {
        size_t hdrlen = 0;
        if (!base->peek_line(header.data(), header.size(), &hdrlen)) {
            // A failed peek has two causes: a full buffer (1023 characters) means an over-long
            // line, and anything shorter means that the data ended.
            if (hdrlen < header.size() - 1) {
                QEL_LOG("failed to peek line: unexpected end of data");
                return false;
            }
            // Over-long line: keep its start, drop the rest of it.
            base->skip(hdrlen);
            bool found = false;
            // Drops the rest in steps of up to 1023 characters until one peek reaches the line
            // end, which stays unread for skip_eol() below.
            for (;;) {
                qel::secure_array<char, ARMOR_HEADER_LINE_SIZE> rest;
                size_t                                          restlen = 0;
                if (base->peek_line(rest.data(), rest.size(), &restlen)) {
                    base->skip(restlen);
                    found = true;
                    break;
                }
                if (restlen < rest.size() - 1) {
                    break;
                }
                base->skip(restlen);
            }
            if (!found) {
                QEL_LOG("failed to peek line: unexpected end of data");
                return false;
            }
            QEL_LOG("Too long armor header - truncated.");
            hdrlen = header.size() - 1;
            header[hdrlen] = '\0';
        } else {
            // The empty line separates headers from data; its line end is consumed so that
            // decoding starts at the base64 text.
            if (!hdrlen) {
                return base->skip_eol();
            }
            // Not skipped, because this line is already data for armored_src_read(). A header has
            // a ':' and fails the test; a line of blanks passes it and is skipped as whitespace
            // later.
            if (is_base64_text(reinterpret_cast<const uint8_t *>(header.data()), hdrlen)) {
                QEL_LOG("Warning: no empty line after the base64 headers");
                return true;
            }
            base->skip(hdrlen);
        }
        if (!armor_known_header(std::string_view(header.data(), hdrlen))) {
            QEL_LOG("unknown header '%s'", header.data());
        }
        if (!base->skip_eol()) {
            return false;
        }
    }
}

} // namespace

// Sets up `src` to decode `readsrc`, which is borrowed and must outlive it. With `noheaders`
// nothing is read yet. Otherwise the BEGIN line and headers are consumed here, and they stay
// consumed if parsing fails.
qel_result_t
init_armored_src(pgp_source_t *src, pgp_source_t *readsrc, bool noheaders)
{
    if (!init_src_common(src, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_source_armored_param_t();
    if (!param) {
        QEL_LOG("allocation failed");
        src->close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->base = readsrc;
    param->no_headers = noheaders;
    // From here on `src` owns `param`, so the error paths below release it through close().
    src->param = param;
    src->read_fn = armored_src_read;
    src->close_fn = armored_src_close;
    src->type = PGP_STREAM_ARMORED;
    // Bare base64 has no header to parse and no checksum to prepare.
    if (noheaders) {
        return QEL_SUCCESS;
    }

    try {
        param->crc = qel::CRC24::create();
    } catch (const qel::qel_exception &e) {
        src->close();
        return e.code();
    } catch (const std::bad_alloc &) {
        src->close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }

    // These three steps depend on the position the previous one leaves behind, so their order is
    // fixed.
    if (!armor_parse_header(src)) {
        src->close();
        return QEL_ERROR_BAD_FORMAT;
    }
    if (!readsrc->skip_eol()) {
        QEL_LOG("no eol after the armor header");
        src->close();
        return QEL_ERROR_BAD_FORMAT;
    }
    if (!armor_parse_headers(src)) {
        QEL_LOG("failed to parse headers");
        src->close();
        return QEL_ERROR_BAD_FORMAT;
    }
    return QEL_SUCCESS;
}

namespace {

// Decodes the first packet byte out of the bytes already in the read-ahead cache.
pgp_armored_msg_t
qel_armored_guess_type_by_readahead(pgp_source_t *src)
{
    // The cached bytes are read directly below, so a source without a cache cannot be examined
    // this way.
    if (!src->cache) {
        return PGP_ARMORED_UNKNOWN;
    }
    size_t read = 0;
    // The peek without a buffer only fills the cache and tells how much of it can be used.
    if (!src->peek(nullptr, PGP_INPUT_CACHE_SIZE, &read) || !read) {
        return PGP_ARMORED_UNKNOWN;
    }
    // A memory source over the cached bytes does the parsing, so `src` itself does not advance. It
    // points into that cache, so `src` must not be read before it is closed.
    pgp_source_t memsrc{};
    if (init_mem_src(&memsrc, src->cache->data + src->cache->pos, read, false)) {
        return PGP_ARMORED_UNKNOWN;
    }
    pgp_source_t      armorsrc{};
    pgp_armored_msg_t res = PGP_ARMORED_UNKNOWN;
    if (init_armored_src(&armorsrc, &memsrc, false)) {
        QEL_LOG("failed to parse armored data");
        memsrc.close();
        return res;
    }
    // One decoded byte is all that is needed: no read-ahead past the cached text.
    armorsrc.cache->readahead = false;
    uint8_t ptag = 0;
    // If the cached part breaks off before the first data byte, this fails and the result stays
    // unknown.
    if (armorsrc.peek_eq(&ptag, 1)) {
        res = armor_type_by_tag(ptag);
    }
    armorsrc.close();
    memsrc.close();
    return res;
}

} // namespace

// Trusts the first packet over the BEGIN line: a block labelled "MESSAGE" that starts with a
// signature packet is reported as a signature. The label counts only when the packet cannot be
// decoded or has no kind. Nothing is consumed.
pgp_armored_msg_t
qel_armored_get_type(pgp_source_t *src)
{
    pgp_armored_msg_t guess = qel_armored_guess_type_by_readahead(src);
    if (guess != PGP_ARMORED_UNKNOWN) {
        return guess;
    }
    return armor_str_to_data_type(peek_armor_header(src, nullptr, false));
}

// Decodes one armored block from `src` into `dst`. Neither is closed here, and output already
// written stays in `dst` on failure.
qel_result_t
qel_dearmor_source(pgp_source_t *src, pgp_dest_t *dst)
{
    pgp_source_t armorsrc{};
    qel_result_t ret = init_armored_src(&armorsrc, src, false);
    if (ret) {
        return ret;
    }
    ret = dst_write_src(&armorsrc, dst, 0);
    if (ret) {
        QEL_LOG("dearmoring failed");
    }
    armorsrc.close();
    return ret;
}

/* ---------------------------------------------------------------------------------------------
 * Armoring sink
 * ------------------------------------------------------------------------------------------- */

qel_result_t
armored_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_armored_param_t *>(dst->param);
    if (!param) {
        QEL_LOG("wrong param");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Null for bare base64. The checksum covers the binary input, so it is fed before any
    // encoding.
    if (param->crc) {
        try {
            param->crc->add(buf, len);
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            return QEL_ERROR_BAD_STATE;
        }
    }
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    // Still no full group: the bytes only wait in `tail`, and the base sees nothing until a later
    // write or armored_dst_finish().
    if (param->tail_len + len <= 2) {
        memcpy(param->tail + param->tail_len, in, len);
        param->tail_len += len;
        return QEL_SUCCESS;
    }

    // Whole groups are never split between lines, so a line length of 18 works as 16.
    const unsigned linechars = static_cast<unsigned>(param->line_len) & ~3U;
    const size_t   eollen = (param->eol[0] ? 1 : 0) + (param->eol[1] ? 1 : 0);
    // The text of what is armored, perhaps a secret key: wiped on the way out.
    qel::secure_array<char, ARMORED_ENC_BUF_SIZE> enc;
    size_t                                        encpos = 0;
    // Encodes three bytes into `enc` and keeps the line position. It flushes first unless four
    // characters and a line end still fit.
    auto                                          put_group = [&](const uint8_t *g) {
        if (encpos + 4 + eollen > enc.size()) {
            dst_write(param->base, enc.data(), encpos);
            encpos = 0;
        }
        enc[encpos++] = b64enc(g[0] >> 2);
        enc[encpos++] = b64enc((g[0] << 4) | (g[1] >> 4));
        enc[encpos++] = b64enc((g[1] << 2) | (g[2] >> 6));
        enc[encpos++] = b64enc(g[2]);
        param->line_pos += 4;
        // Tests with >= because armored_dst_set_line_length() may have lowered the limit below the
        // current position.
        if (param->line_pos >= linechars) {
            memcpy(enc.data() + encpos, param->eol, eollen);
            encpos += eollen;
            param->line_pos = 0;
        }
    };

    // Complete the group begun by an earlier write.
    if (param->tail_len) {
        // At least 3 bytes are available in total at this point, so `in` holds enough to fill the
        // group. With 2 bytes waiting, one is taken.
        size_t fill = 3 - param->tail_len;
        memcpy(param->tail + param->tail_len, in, fill);
        put_group(param->tail);
        in += fill;
        len -= fill;
        param->tail_len = 0;
    }
    for (; len >= 3; in += 3, len -= 3) {
        put_group(in);
    }
    // The 0 to 2 bytes left over start the next group.
    memcpy(param->tail, in, len);
    param->tail_len = len;
    if (encpos) {
        dst_write(param->base, enc.data(), encpos);
    }
    // A failed base would swallow everything from here on: say so at once.
    return param->base->write_error;
}

// Encodes the waiting bytes and, for armor, writes the checksum and END line. It must run once,
// after the last write and before closing, since armored_dst_close() writes nothing.
qel_result_t
armored_dst_finish(pgp_dest_t *dst)
{
    auto *param = static_cast<pgp_dest_armored_param_t *>(dst->param);
    if (!param) {
        QEL_LOG("wrong param");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Data that never reached the base must not be closed off as if it had.
    if (dst->write_error) {
        return dst->write_error;
    }
    const size_t eollen = (param->eol[0] ? 1 : 0) + (param->eol[1] ? 1 : 0);
    if (param->tail_len) {
        qel::secure_array<char, 4> enc;
        const uint8_t *            t = param->tail;
        enc[0] = b64enc(t[0] >> 2);
        // Two bytes give three characters and one '=', one byte gives two characters and "==". The
        // missing bits are zero: the single byte 77 becomes "TQ==".
        if (param->tail_len == 2) {
            enc[1] = b64enc((t[0] << 4) | (t[1] >> 4));
            enc[2] = b64enc(t[1] << 2);
        } else {
            enc[1] = b64enc(t[0] << 4);
            enc[2] = '=';
        }
        enc[3] = '=';
        dst_write(param->base, enc.data(), enc.size());
        // Makes the test below end this line. A full line was already ended in
        // armored_dst_write(), which leaves the position at 0.
        param->line_pos += 4;
    }
    if (param->type == PGP_ARMORED_BASE64) {
        return param->base->write_error;
    }

    qel_result_t ret = QEL_SUCCESS;
    // The checksum must start on a line of its own, but a second line end here would add an empty
    // line.
    if (param->line_pos) {
        dst_write(param->base, param->eol, eollen);
    }
    // If the checksum fails, the END line is still written and the error is returned afterwards.
    try {
        auto    crc = param->crc->finish();
        uint8_t c[3] = {crc[0], crc[1], crc[2]};
        char    line[5] = {'=',
                        b64enc(c[0] >> 2),
                        b64enc((c[0] << 4) | (c[1] >> 4)),
                        b64enc((c[1] << 2) | (c[2] >> 6)),
                        b64enc(c[2])};
        dst_write(param->base, line, sizeof(line));
        dst_write(param->base, param->eol, eollen);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        ret = QEL_ERROR_BAD_STATE;
    }
    dst_printf(param->base, "-----END PGP %s-----", armor_type_text(param->type));
    dst_write(param->base, param->eol, eollen);
    // A write error in the base takes precedence over a failed checksum.
    return param->base->write_error ? param->base->write_error : ret;
}

// Frees the state whether or not the data is discarded. Bytes still in `tail` are lost unless
// armored_dst_finish() ran first.
void
armored_dst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_armored_param_t *>(dst->param);
    if (param) {
        secure_clear(param->tail, sizeof(param->tail));
        delete param;
    }
    dst->param = nullptr;
}

// Sets up `dst` to encode into `writedst`, which is borrowed. Except for PGP_ARMORED_BASE64, the
// BEGIN line goes out immediately, so the sink has produced output before its first write.
qel_result_t
init_armored_dst(pgp_dest_t *dst, pgp_dest_t *writedst, pgp_armored_msg_t msgtype)
{
    if (!init_dst_common(dst, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_dest_armored_param_t();
    if (!param) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->base = writedst;
    param->type = msgtype;
    if (msgtype == PGP_ARMORED_BASE64) {
        param->line_len = BASE64_LINE_LENGTH;
    } else {
        try {
            param->crc = qel::CRC24::create();
        } catch (const qel::qel_exception &e) {
            delete param;
            return e.code();
        } catch (const std::bad_alloc &) {
            delete param;
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        param->eol[0] = '\r';
        param->eol[1] = '\n';
        param->line_len = ARMORED_MAX_LINE_LENGTH;
    }
    if (msgtype != PGP_ARMORED_BASE64) {
        dst_printf(writedst, "-----BEGIN PGP %s-----", armor_type_text(msgtype));
        dst_write(writedst, param->eol, 2);
        // The second line end is the empty line that ends the headers; none are written.
        dst_write(writedst, param->eol, 2);
        // Armor without its BEGIN line is no armor: the caller must not write into it.
        if (writedst->write_error) {
            delete param;
            return writedst->write_error;
        }
    }
    // The state is attached only after everything has succeeded, so the failure paths above free
    // it directly.
    dst->param = param;
    dst->write_fn = armored_dst_write;
    dst->finish_fn = armored_dst_finish;
    dst->close_fn = armored_dst_close;
    dst->type = PGP_STREAM_ARMORED;
    return QEL_SUCCESS;
}

// Accepts 16 to 76 characters on an armoring sink that has been initialised. It can be called
// between writes and takes effect with the next group.
qel_result_t
armored_dst_set_line_length(pgp_dest_t *dst, size_t llen)
{
    if (!dst || (llen < ARMORED_MIN_LINE_LENGTH) || (llen > ARMORED_MAX_LINE_LENGTH) ||
        !dst->param || (dst->type != PGP_STREAM_ARMORED)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    static_cast<pgp_dest_armored_param_t *>(dst->param)->line_len = static_cast<int>(llen);
    return QEL_SUCCESS;
}

// Armors all of `src` into `dst`, leaving both open.
qel_result_t
qel_armor_source(pgp_source_t *src, pgp_dest_t *dst, pgp_armored_msg_t msgtype)
{
    pgp_dest_t   armordst;
    qel_result_t ret = init_armored_dst(&armordst, dst, msgtype);
    if (ret) {
        return ret;
    }
    ret = dst_write_src(src, &armordst, 0);
    if (ret) {
        QEL_LOG("armoring failed");
        // The armor is abandoned without armored_dst_finish(), so an incomplete block gets no END
        // line.
        dst_close(&armordst, true);
        return ret;
    }
    // The trailer is written here, so its failure is the result too.
    ret = dst_finish(&armordst);
    dst_close(&armordst, false);
    return ret;
}

/* ---------------------------------------------------------------------------------------------
 * Owning wrappers
 * ------------------------------------------------------------------------------------------- */

namespace qel {

namespace {
// Binary packets begin with bit 7 set, which no armor text does: input that begins with a known
// packet header is binary, even when armor text appears inside it (a user ID quoting an armor
// line would otherwise hide the real key behind the one in its text).
bool
starts_with_packet(pgp_source_t &src)
{
    // Peeked, so the byte is still there for whichever reader is chosen.
    uint8_t first = 0;
    if (!src.peek_eq(&first, 1)) {
        return false;
    }
    int tag = get_packet_type(first);
    // Two ranges, so that the types between them do not pass as known packets.
    return (tag >= PGP_PKT_PK_SESSION_KEY && tag <= PGP_PKT_PUBLIC_SUBKEY) ||
           (tag >= PGP_PKT_USER_ATTR && tag <= PGP_PKT_AEAD_ENCRYPTED);
}

// Passes over the base up to the next line that begins (after blanks) with "-----BEGIN PGP ",
// which it leaves unread; false when the data ends (or fails) first. `text` is set when anything
// but whitespace was passed over. A BEGIN text inside a line (quoted, say) starts no block.
bool
seek_armor_begin(pgp_source_t &src, bool &text)
{
    qel::secure_array<char, ARMORED_BLOCK_SIZE> window;
    // Kept across windows, because a line may start in one window and go on in the next.
    bool                                        line_start = true;
    for (;;) {
        size_t read = 0;
        if (!src.peek(window.data(), window.size(), &read) || !read) {
            return false;
        }
        size_t pos = 0;
        for (; pos < read; pos++) {
            char ch = window[pos];
            if (line_start && (ch == '-')) {
                // Stops in front of the '-', so the bytes before it are skipped and the next peek
                // shows the whole candidate line. `line_start` is still true then.
                if (read - pos < ST_ARMOR_BEGIN.size()) {
                    // Look again with this line first in the window.
                    break;
                }
                std::string_view here(window.data() + pos, ST_ARMOR_BEGIN.size());
                // Blanks before the BEGIN text are skipped too, so the base stands right at its
                // first dash.
                if (here == ST_ARMOR_BEGIN) {
                    src.skip(pos);
                    return true;
                }
            }
            // Blanks and CR leave `line_start` alone, which is what allows an indented BEGIN line.
            if (ch == '\n') {
                line_start = true;
            } else if ((ch != ' ') && (ch != '\t') && (ch != '\r')) {
                line_start = false;
                text = true;
            }
        }
        if (!pos) {
            // Too few bytes are left for a BEGIN text: they are the end of the data.
            text = true;
            pos = read;
        }
        src.skip(pos);
    }
}
} // namespace

// Chooses how to read `readsrc` by peeking, in the order binary packets, bare base64, armor, and
// finally plain pass-through if binary is allowed. It throws when no case fits or the header
// cannot be parsed. `readsrc` is held by reference and must outlive this object.
ArmoredSource::ArmoredSource(pgp_source_t &readsrc, uint32_t flags) : readsrc_(readsrc)
{
    // An input that is already an armored source is not decoded a second time: it is passed
    // through, or refused if binary data is not allowed.
    bool stacked = readsrc.type == PGP_STREAM_ARMORED;
    if (!stacked && (flags & AllowBinary) && starts_with_packet(readsrc)) {
        return;
    }
    if (!stacked && (flags & AllowBase64) && readsrc.is_base64()) {
        qel_result_t ret = init_armored_src(&src_, &readsrc, true);
        if (ret) {
            QEL_LOG("Failed to parse base64 data.");
            throw qel_exception(ret);
        }
        armored_ = true;
        return;
    }
    if (!stacked && readsrc.is_armored()) {
        qel_result_t ret = init_armored_src(&src_, &readsrc, false);
        if (ret) {
            QEL_LOG("Failed to parse armored data.");
            throw qel_exception(ret);
        }
        armored_ = true;
        multiple_ = flags & AllowMultiple;
        return;
    }
    // Nothing was recognized, so the data is handed on unchanged; `armored_` stays false and src()
    // returns the input itself.
    if (flags & AllowBinary) {
        return;
    }
    QEL_LOG("Non-armored data is not allowed here.");
    throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
}

ArmoredSource::~ArmoredSource() = default;

// Moves on to the next armored block in the input, if there is one. Pass-through input, and input
// that has ended or failed, is left alone. Without a further block the rest of the input is
// consumed and `src_` remains as it was.
void
ArmoredSource::restart()
{
    if (!armored_ || readsrc_.eof() || readsrc_.error()) {
        return;
    }
    uint64_t from = readsrc_.bytes_read;
    bool     text = false;
    if (!seek_armor_begin(readsrc_, text)) {
        // What follows the last block (an e-mail signature, say) is no block of its own; the
        // decoded source stays at its end.
        if (text) {
            QEL_LOG("ignoring %llu bytes of text after the last armored block",
                    static_cast<unsigned long long>(readsrc_.bytes_read - from));
        }
        return;
    }
    if (text) {
        QEL_LOG("extra data before the header line");
    }
    // The old decoder is released before `src_` is set up again, since init_armored_src() installs
    // new state in the same object. If that fails, the exception leaves no open block behind.
    src_.close();
    qel_result_t ret = init_armored_src(&src_, &readsrc_, false);
    if (ret) {
        throw qel_exception(ret);
    }
}

// The stream to read from in either case. After restart() the same reference delivers the next
// block.
pgp_source_t &
ArmoredSource::src()
{
    return armored_ ? src_ : readsrc_;
}

// The BEGIN line is written during construction, so a failing `writedst` shows up as an exception
// here.
ArmoredDest::ArmoredDest(pgp_dest_t &writedst, pgp_armored_msg_t msgtype) : writedst_(&writedst)
{
    qel_result_t ret = init_armored_dst(&dst_, &writedst, msgtype);
    if (ret) {
        throw qel_exception(ret);
    }
}

// The result of finishing cannot be returned from a destructor, so a failed trailer shows only in
// the state of the sinks. A discarded sink gets no trailer.
ArmoredDest::~ArmoredDest()
{
    // The trailer; Dest's destructor then closes the sink with the discard flag.
    if (!discard_) {
        dst_finish(&dst_);
    }
}

} // namespace qel
