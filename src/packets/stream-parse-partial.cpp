// The packet head of the reading layers and the bounding layer (kind 6) that it puts in front of a
// packet body: it hides the part lengths of a partial-length body and stops a definite-length
// body at its end, so that no layer above ever reads what follows its packet.
#include <algorithm>
#include <new>

#include "lib/logging.h"
#include "packets/stream-packet.h"
#include "packets/stream-parse.h"

// Parts shorter than this are allowed only as the last part of a partial-length body.
#define PGP_PARTIAL_PKT_FIRST_PART_MIN_SIZE 512

namespace {

struct pgp_source_partial_param_t {
    pgp_source_t *readsrc;
    uint8_t       type;
    size_t        psize; // length of the current part
    size_t        pleft; // bytes of it not yet read
    bool          last;  // the current part is the final one
};

bool
partial_src_read(pgp_source_t *src, void *buf, size_t len, size_t *readres)
{
    auto *param = static_cast<pgp_source_partial_param_t *>(src->param);
    if (!param) {
        return false;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t   total = 0;
    while (len) {
        if (!param->pleft) {
            if (param->last) {
                break;
            }
            size_t clen = 0;
            bool   clast = false;
            // A body that ends before its final part is broken, not finished.
            if (!stream_read_partial_chunk_len(*param->readsrc, &clen, &clast)) {
                return false;
            }
            param->psize = param->pleft = clen;
            param->last = clast;
            continue;
        }
        size_t got = 0;
        if (!param->readsrc->read(out + total, std::min(param->pleft, len), &got)) {
            QEL_LOG("failed to read data chunk");
            return false;
        }
        if (!got) {
            // The data stops inside a part: whatever was read cannot be the whole body.
            QEL_LOG("unexpected eof");
            return false;
        }
        total += got;
        len -= got;
        param->pleft -= got;
    }
    *readres = total;
    return true;
}

void
partial_src_close(pgp_source_t *src)
{
    std::free(src->param);
    src->param = nullptr;
}

// Makes `src` the bounding layer over `readsrc`, with a first part of `len` bytes.
qel_result_t
init_partial_src(pgp_source_t *src, pgp_source_t *readsrc, uint8_t type, size_t len, bool last)
{
    if (!init_src_common(src, sizeof(pgp_source_partial_param_t))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = static_cast<pgp_source_partial_param_t *>(src->param);
    param->readsrc = readsrc;
    param->type = type;
    param->psize = param->pleft = len;
    param->last = last;
    src->read_fn = partial_src_read;
    src->close_fn = partial_src_close;
    src->type = PGP_STREAM_PARLEN_PACKET;
    return QEL_SUCCESS;
}

} // namespace

qel_result_t
init_packet_params(pgp_source_packet_param_t *param)
{
    param->origsrc = nullptr;
    qel_result_t ret = stream_peek_packet_hdr(*param->readsrc, param->hdr);
    if (ret) {
        return ret;
    }
    param->readsrc->skip(param->hdr.header_len);
    if (param->readsrc->error()) {
        return QEL_ERROR_FILE_READ;
    }
    if (param->hdr.indeterminate) {
        // Runs to the end of the layer before.
        return QEL_SUCCESS;
    }

    size_t len = param->hdr.body_len;
    bool   last = true;
    if (param->hdr.partial) {
        len = get_partial_pkt_len(param->hdr.header[1]);
        last = false;
        if (len < PGP_PARTIAL_PKT_FIRST_PART_MIN_SIZE) {
            QEL_LOG("first part of partial length packet sequence has size %d and that's less "
                    "than allowed by the protocol",
                    static_cast<int>(len));
        }
    }

    auto *partsrc = new (std::nothrow) pgp_source_t();
    if (!partsrc) {
        QEL_LOG("part len src allocation failed");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    ret = init_partial_src(partsrc, param->readsrc, param->hdr.tag, len, last);
    if (ret) {
        delete partsrc;
        return ret;
    }
    param->origsrc = param->readsrc;
    param->readsrc = partsrc;
    return QEL_SUCCESS;
}

void
close_packet_params(pgp_source_packet_param_t *param)
{
    if (!param->origsrc) {
        return;
    }
    param->readsrc->close();
    delete param->readsrc;
    param->readsrc = param->origsrc;
    param->origsrc = nullptr;
}
