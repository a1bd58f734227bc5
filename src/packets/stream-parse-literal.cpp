// The literal data layer of the message reader (kind 7): reads a literal data packet's header
// and then hands out its data, stopping at the end of a fixed-length body so that a packet after
// it (a trailing signature) stays for the layer that wants it.
#include <cstring>
#include <new>

#include "lib/logging.h"
#include "packets/stream-packet.h"
#include "packets/stream-parse.h"

namespace {

// The state of one literal source, owned through src->param from init_literal_src until
// literal_src_close deletes it.
struct pgp_source_literal_param_t {
    pgp_source_packet_param_t pkt;
    pgp_literal_hdr_t         hdr;
};

bool
literal_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto *param = static_cast<pgp_source_literal_param_t *>(src->param);
    if (!param) {
        return false;
    }
    // No limit is applied here: the end of the data is wherever pkt.readsrc ends.
    return param->pkt.readsrc->read(buf, len, read);
}

void
literal_src_close(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_literal_param_t *>(src->param);
    if (!param) {
        return;
    }
    // The packet state is closed before the memory holding it is freed. Clearing src->param then
    // turns a second close into a no-op and makes later reads fail.
    close_packet_params(&param->pkt);
    delete param;
    src->param = nullptr;
}

bool
known_format(uint8_t format)
{
    switch (format) {
    case 'b':
    case 'l':
    case 'm':
    case 't':
    case 'u':
    case '1':
        return true;
    default:
        return false;
    }
}

qel_result_t
read_literal_header(pgp_source_t *src, pgp_source_literal_param_t *param)
{
    pgp_source_t *readsrc = param->pkt.readsrc;
    uint8_t       format = 0;
    if (!readsrc->read_eq(&format, 1)) {
        QEL_LOG("failed to read data format");
        return QEL_ERROR_FILE_READ;
    }
    // An unknown format only gives a warning: the byte is stored as it is and the data stays
    // readable.
    if (!known_format(format)) {
        QEL_LOG("Warning: unknown data format %hhu, ignoring.", format);
    }
    param->hdr.format = format;

    uint8_t nlen = 0;
    if (!readsrc->read_eq(&nlen, 1)) {
        QEL_LOG("failed to read file name length");
        return QEL_ERROR_FILE_READ;
    }
    // A fixed-length body must hold the whole header; checked before the bounded body runs out.
    const pgp_packet_hdr_t &hdr = param->pkt.hdr;
    bool                    fixed = !hdr.partial && !hdr.indeterminate;
    // The header takes one format byte, one length byte, the name and four timestamp bytes, so
    // nlen + 6 in all. Partial and indeterminate bodies have no length to compare with.
    if (fixed && (hdr.body_len < static_cast<uint64_t>(nlen) + 6)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    if (nlen && !readsrc->read_eq(param->hdr.fname, nlen)) {
        QEL_LOG("failed to read file name");
        return QEL_ERROR_FILE_READ;
    }
    // `nlen` can be 255, so the name buffer needs 256 bytes to hold this terminator.
    param->hdr.fname[nlen] = 0;
    param->hdr.fname_len = nlen;

    uint8_t tstbuf[4];
    if (!readsrc->read_eq(tstbuf, 4)) {
        QEL_LOG("failed to read file timestamp");
        return QEL_ERROR_FILE_READ;
    }
    param->hdr.timestamp = (static_cast<uint32_t>(tstbuf[0]) << 24) |
                           (static_cast<uint32_t>(tstbuf[1]) << 16) |
                           (static_cast<uint32_t>(tstbuf[2]) << 8) | tstbuf[3];

    if (fixed) {
        // What remains is the data: a body of 20 bytes with an 8-byte name leaves 20 - 8 - 6 = 6.
        // The check above keeps this from wrapping below zero.
        src->size = hdr.body_len - nlen - 6;
        src->size_known = true;
    }
    return QEL_SUCCESS;
}

} // namespace

qel_result_t
init_literal_src(pgp_source_t *src, pgp_source_t *readsrc)
{
    if (!init_src_common(src, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_source_literal_param_t();
    if (!param) {
        QEL_LOG("param allocation failed");
        src->close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->pkt.readsrc = readsrc;
    // Set along with close_fn before the first read, so that the close on failure also frees
    // `param`.
    src->param = param;
    src->read_fn = literal_src_read;
    src->close_fn = literal_src_close;
    src->type = PGP_STREAM_LITERAL;

    qel_result_t ret = init_packet_params(&param->pkt);
    if (!ret) {
        ret = read_literal_header(src, param);
    }
    if (ret) {
        src->close();
    }
    return ret;
}

const pgp_literal_hdr_t &
get_literal_src_hdr(pgp_source_t &src)
{
    // The source must be an open literal one, as neither its type nor a null param is checked. The
    // reference is valid only until the source is closed.
    return static_cast<pgp_source_literal_param_t *>(src.param)->hdr;
}
