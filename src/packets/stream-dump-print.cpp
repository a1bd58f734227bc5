// Print helpers of the text packet dump: hex text, labelled values, times, S2K fields,
// algorithm lists, hex dumps and text taken from packets.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "common/time-utils.h"
#include "lib/crypto/s2k.h"
#include "packets/stream-dump.h"

namespace qel {

namespace {

const char HEX_DIGITS[] = "0123456789abcdef";

// Hex of `len` bytes written in pieces: dst_printf would cut a long line at 2047 bytes.
void
write_hex(pgp_dest_t *dst, const uint8_t *data, size_t len)
{
    // Each input byte becomes two digits, so one piece holds at most 256 bytes: 600 bytes go out
    // as pieces of 256, 256 and 88.
    char   buf[512];
    size_t pos = 0;
    while (pos < len) {
        size_t n = std::min(len - pos, sizeof(buf) / 2);
        for (size_t i = 0; i < n; i++) {
            buf[2 * i] = HEX_DIGITS[data[pos + i] >> 4];
            buf[2 * i + 1] = HEX_DIGITS[data[pos + i] & 0x0f];
        }
        dst_write(dst, buf, 2 * n);
        pos += n;
    }
}

// Largest counts shown of a hex field, of an MPI and of a notation value.
constexpr size_t MAX_HEX_BYTES = 255;
constexpr size_t MAX_MPI_BYTES = 2499;

} // namespace

// Writes as many whole bytes as fit beside the terminator. A cut is silent, so a caller that wants
// the full size known has to print `buflen` itself.
char *
vsnprinthex(char *str, size_t slen, const uint8_t *buf, size_t buflen)
{
    // There is no room even for the terminator, and slen - 1 below would wrap round to a huge
    // value.
    if (!slen) {
        return str;
    }
    // One place is kept for the terminator: slen 64 gives 63 / 2 = 31 bytes, slen 5 gives 2.
    size_t n = std::min(buflen, (slen - 1) / 2);
    for (size_t i = 0; i < n; i++) {
        str[2 * i] = HEX_DIGITS[buf[i] >> 4];
        str[2 * i + 1] = HEX_DIGITS[buf[i] & 0x0f];
    }
    str[2 * n] = '\0';
    return str;
}

// The digits stop after 255 bytes, but with `bytes` set the count is the full `len`: 300 bytes
// print 510 digits and "(300 bytes)".
void
dst_print_hex(pgp_dest_t *dst, const char *name, const uint8_t *data, size_t len, bool bytes)
{
    char hex[2 * MAX_HEX_BYTES + 1];
    vsnprinthex(hex, sizeof(hex), data, len);
    if (bytes) {
        dst_printf(dst, "%s: 0x%s (%d bytes)\n", name, hex, static_cast<int>(len));
    } else {
        dst_printf(dst, "%s: 0x%s\n", name, hex);
    }
}

void
dst_print_keyid(pgp_dest_t *dst, const char *name, const pgp::KeyID &keyid)
{
    dst_print_hex(dst, name, keyid.data(), keyid.size(), false);
}

void
dst_print_mpi(pgp_dest_t *dst, const char *name, const pgp::mpi &mpi, bool dumpbin)
{
    if (!dumpbin) {
        dst_printf(dst, "%s: %zu bits\n", name, mpi.bits());
        return;
    }
    // The bit count is that of the whole number, even when the hex after it stops at
    // MAX_MPI_BYTES.
    dst_printf(dst, "%s: %zu bits, ", name, mpi.bits());
    write_hex(dst, mpi.data(), std::min(mpi.size(), MAX_MPI_BYTES));
    dst_write(dst, "\n", 1);
}

// Unlike dst_print_mpi there is no cap here: write_hex gets the whole vector, however long.
// Without `dumpbin` just the label is printed.
void
dst_print_vec(pgp_dest_t *dst, const char *name, const std::vector<uint8_t> &data, bool dumpbin)
{
    if (!dumpbin) {
        dst_printf(dst, "%s\n", name);
        return;
    }
    dst_printf(dst, "%s, ", name);
    write_hex(dst, data.data(), data.size());
    dst_write(dst, "\n", 1);
}

void
dst_print_time(pgp_dest_t *dst, const char *name, uint32_t time)
{
    // Text in the layout of C ctime has 24 characters before its newline, so the cut keeps the
    // line break out of the brackets.
    std::string text = qel_ctime(time).substr(0, 24);
    dst_printf(dst,
               "%s: %zu (%s%s)\n",
               name,
               static_cast<size_t>(time),
               qel_y2k38_warning(time) ? ">=" : "",
               text.c_str());
}

void
dst_print_s2k(pgp_dest_t *dst, const pgp_s2k_t &s2k)
{
    dst_printf(dst, "s2k specifier: %d\n", static_cast<int>(s2k.specifier));
    // Experimental specifiers leave through the returns in this branch, so no hash, salt or
    // iteration line is printed for them.
    if (s2k.specifier == PGP_S2KS_EXPERIMENTAL) {
        if (s2k.gpg_ext_num == PGP_S2K_GPG_NONE) {
            dst_print_hex(dst,
                          "Unknown experimental s2k",
                          s2k.radeduvovuzi.data(),
                          s2k.radeduvovuzi.size(),
                          true);
            return;
        }
        dst_printf(dst, "GPG extension num: %d\n", static_cast<int>(s2k.gpg_ext_num));
        if (s2k.gpg_ext_num == PGP_S2K_GPG_SMARTCARD) {
            // The stored length may exceed the serial buffer, so it is limited before it is used
            // to read from it.
            size_t slen = std::min<size_t>(s2k.gpg_serial_len, PGP_MAX_S2K_SERIAL);
            dst_print_hex(dst, "card serial number", s2k.gpg_serial, slen, true);
        }
        return;
    }
    dst_printf(dst,
               "%s: %d (%s)\n",
               "s2k hash algorithm",
               static_cast<int>(s2k.hash_alg),
               dump_name(dump::hash_alg_map, s2k.hash_alg));
    if ((s2k.specifier == PGP_S2KS_SALTED) ||
        (s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED)) {
        dst_print_hex(dst, "s2k salt", s2k.salt, PGP_S2K_SALT_SIZE, false);
    }
    if (s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED) {
        // The packet holds the coded byte; a count built in memory may be raw.
        uint8_t coded = s2k.iterations < 256 ? static_cast<uint8_t>(s2k.iterations)
                                             : pgp_s2k_encode_iterations(s2k.iterations);
        // The count is decoded from the byte, not copied from the field. By the OpenPGP formula
        // byte 96 means 16 << 12 = 65536, and the smallest count is 1024, so a field value below
        // 256 cannot be a raw count.
        dst_printf(dst,
                   "s2k iterations: %zu (encoded as %u)\n",
                   pgp_s2k_decode_iterations(coded),
                   static_cast<unsigned>(coded));
    }
}

// Prints the names first and the numbers after them in the same order, so an algorithm missing
// from `map` can still be told by its number. An empty list leaves empty brackets.
void
dst_print_algs(pgp_dest_t *dst, const char *name, const std::vector<uint8_t> &algs,
               const id_str_pair map[])
{
    dst_printf(dst, "%s: ", name);
    for (size_t i = 0; i < algs.size(); i++) {
        dst_printf(dst, "%s%s", dump_name(map, algs[i]), i + 1 < algs.size() ? ", " : "");
    }
    dst_printf(dst, " (");
    for (size_t i = 0; i < algs.size(); i++) {
        dst_printf(dst, "%hhu%s", algs[i], i + 1 < algs.size() ? ", " : "");
    }
    dst_printf(dst, ")\n");
}

void
dst_hexdump(pgp_dest_t *dst, const uint8_t *src, size_t length)
{
    // The 17th char stays zero and ends the string; the other 16 are overwritten for each row.
    char   text[17] = {0};
    size_t i = 0;
    for (; i < length; i++) {
        if (!(i % 16)) {
            dst_printf(dst, "%.5zu | ", i);
        }
        dst_printf(dst, "%.02x ", static_cast<unsigned>(src[i]));
        text[i % 16] = std::isprint(src[i]) ? static_cast<char>(src[i]) : '.';
        if (i % 16 == 15) {
            dst_printf(dst, " | %s\n", text);
        }
    }
    // A short last row is padded to keep the text column in line: with 20 bytes the second row has
    // 4, so 12 blank cells of three characters follow. The spaces in `text` also wipe what the row
    // before left there.
    if (i % 16) {
        for (size_t k = i % 16; k < 16; k++) {
            dst_printf(dst, "   ");
            text[k] = ' ';
        }
        dst_printf(dst, " | %s\n", text);
    }
}

void
dst_print_text(pgp_dest_t *dst, const uint8_t *data, size_t len)
{
    // Runs of plain bytes go out as they are; each control byte and backslash as \xNN, so that
    // the escaped form cannot be mistaken for the raw one.
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = data[i];
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. A newline becomes
        // \x0a and a backslash \x5c.
        if ((c >= 0x20) && (c != 0x7f) && (c != '\\')) {
            continue;
        }
        dst_write(dst, data + start, i - start);
        char esc[4] = {'\\', 'x', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0x0f]};
        dst_write(dst, esc, sizeof(esc));
        start = i + 1;
    }
    // Writes the run after the last escaped byte, or the whole input if nothing was escaped.
    dst_write(dst, data + start, len - start);
}

} // namespace qel
