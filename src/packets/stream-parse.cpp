// The message reader frame: deciding what the input is (packets, a cleartext-signed text or
// armor), stacking one reading layer per packet layer, pumping the innermost layer's data to the
// caller's destination (or, for a detached signature, the caller's data into the signed layer),
// finishing every layer innermost first and closing them all on every path.
#include "packets/stream-parse.h"

#include <new>

#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-packet.h"

namespace {

// Tags that may start a message.
bool
is_message_start(uint8_t ptag)
{
    switch (get_packet_type(ptag)) {
    case PGP_PKT_PK_SESSION_KEY:
    case PGP_PKT_SIGNATURE:
    case PGP_PKT_SK_SESSION_KEY:
    case PGP_PKT_ONE_PASS_SIG:
    case PGP_PKT_COMPRESSED:
    case PGP_PKT_SE_DATA:
    case PGP_PKT_MARKER:
    case PGP_PKT_LITDATA:
    case PGP_PKT_SE_IP_DATA:
        return true;
    default:
        return false;
    }
}

// Calls `init` on a new record at the end of the list; a failing constructor has released what
// it made, so its record just goes again.
template <typename Init>
qel_result_t
push_layer(pgp_processing_ctx_t &ctx, Init init)
{
    try {
        ctx.sources.emplace_back();
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    qel_result_t ret = init(&ctx.sources.back());
    if (ret) {
        ctx.sources.pop_back();
    }
    return ret;
}

bool
peek_tag(pgp_source_t &src, uint8_t &ptag)
{
    if (!src.peek_eq(&ptag, 1)) {
        QEL_LOG("cannot read packet tag");
        return false;
    }
    return true;
}

// Reads what the innermost layers still hold after the data: the rest of a compressed stream
// (and of its packet) inside a signed or encrypted layer must be consumed before that layer
// reads what follows the packet, and a stream that turns out damaged there fails the read.
// Stops at the first layer that is not literal or compressed: the rest of such a layer is its
// own finish's to read.
bool
drain_inner_layers(pgp_processing_ctx_t &ctx, uint8_t *buf, size_t len)
{
    for (auto it = ctx.sources.rbegin(); it != ctx.sources.rend(); ++it) {
        if ((it->type != PGP_STREAM_LITERAL) && (it->type != PGP_STREAM_COMPRESSED)) {
            return true;
        }
        size_t read = 0;
        while (!it->at_eof) {
            if (!it->read(buf, len, &read)) {
                return false;
            }
        }
    }
    return true;
}

// Innermost first: each layer reads what follows the data of the layers inside it (a signed
// layer its trailing signatures, an encrypted layer its integrity check) only after those have
// read theirs, so that an encrypted layer around a signed one is judged on all of its data and a
// signed layer inside another reads the signatures right after the data.
qel_result_t
finish_layers(pgp_processing_ctx_t &ctx, uint8_t *buf, size_t len)
{
    if (!drain_inner_layers(ctx, buf, len)) {
        return QEL_ERROR_UNKNOWN;
    }
    qel_result_t res = QEL_SUCCESS;
    for (auto it = ctx.sources.rbegin(); it != ctx.sources.rend(); ++it) {
        qel_result_t ret = it->finish();
        if (ret) {
            res = ret;
        }
    }
    return res;
}

bool
is_detached_op(const pgp_processing_ctx_t &ctx)
{
    return ctx.handler.ctx && ctx.handler.ctx->detached;
}

qel_result_t
process_detached(pgp_processing_ctx_t &ctx, uint8_t *buf)
{
    if (!is_detached_op(ctx)) {
        QEL_LOG("Unexpected detached signature input.");
        return QEL_ERROR_BAD_STATE;
    }
    pgp_source_t datasrc{};
    if (!ctx.handler.src_provider || !ctx.handler.src_provider(&ctx.handler, &datasrc)) {
        QEL_LOG("no data source for detached signature verification");
        datasrc.close();
        return QEL_ERROR_FILE_READ;
    }
    qel_result_t res = QEL_SUCCESS;
    try {
        while (!datasrc.at_eof) {
            size_t read = 0;
            if (!datasrc.read(buf, PGP_PARSE_PIECE, &read)) {
                res = QEL_ERROR_UNKNOWN;
                break;
            }
            if (read) {
                signed_src_update(ctx.signed_src, buf, read);
            }
        }
    } catch (...) {
        datasrc.close();
        throw;
    }
    datasrc.close();
    if (res) {
        return res;
    }
    return finish_layers(ctx, buf, PGP_PARSE_PIECE);
}

// The destination and whether the reader closes it: discarded when the read fails, also when it
// leaves by an exception.
struct OutputGuard {
    pgp_dest_t *dst{};
    bool        close{true};
    bool        keep{};

    ~OutputGuard()
    {
        if (dst && close) {
            dst_close(dst, !keep);
        }
    }
};

qel_result_t
process_attached(pgp_processing_ctx_t &ctx, uint8_t *buf)
{
    if (is_detached_op(ctx)) {
        QEL_LOG("Attached signature expected.");
        return QEL_ERROR_BAD_STATE;
    }
    const pgp_literal_hdr_t *hdr = nullptr;
    if (ctx.literal_src) {
        hdr = &get_literal_src_hdr(*ctx.literal_src);
        if (ctx.signed_src) {
            signed_src_set_literal_hdr(ctx.signed_src, *hdr);
        }
    }
    OutputGuard out;
    if (!ctx.handler.dest_provider ||
        !ctx.handler.dest_provider(&ctx.handler, &out.dst, &out.close, hdr)) {
        out.dst = nullptr;
        return QEL_ERROR_FILE_WRITE;
    }
    if (!out.dst) {
        return QEL_ERROR_FILE_WRITE;
    }

    pgp_source_t &inner = ctx.sources.back();
    while (!inner.at_eof) {
        size_t read = 0;
        if (!inner.read(buf, PGP_PARSE_PIECE, &read)) {
            return QEL_ERROR_UNKNOWN;
        }
        if (!read) {
            continue;
        }
        if (ctx.signed_src) {
            signed_src_update(ctx.signed_src, buf, read);
        }
        dst_write(out.dst, buf, read);
        if (out.dst->write_error) {
            QEL_LOG("failed to output data");
            return QEL_ERROR_FILE_WRITE;
        }
    }
    // A caching destination shows a write error only once its cache is handed on.
    dst_flush(out.dst);
    if (out.dst->write_error) {
        QEL_LOG("failed to output data");
        return QEL_ERROR_FILE_WRITE;
    }
    qel_result_t res = finish_layers(ctx, buf, PGP_PARSE_PIECE);
    if (!res && out.close) {
        res = dst_finish(out.dst);
        if (res) {
            QEL_LOG("failed to output data");
        }
    }
    out.keep = !res;
    return res;
}

qel_result_t
process_source(pgp_processing_ctx_t &ctx, pgp_source_t &src)
{
    qel_result_t res = QEL_ERROR_BAD_FORMAT;
    uint8_t      ptag = 0;
    if (src.peek_eq(&ptag, 1) && is_message_start(ptag)) {
        res = init_packet_sequence(ctx, src);
    } else if (src.is_cleartext()) {
        res = push_layer(ctx, [&](pgp_source_t *rec) { return init_signed_src(&ctx, rec, &src); });
    } else if (src.is_armored()) {
        res = push_layer(ctx, [&](pgp_source_t *rec) { return init_armored_src(rec, &src); });
        if (!res) {
            res = init_packet_sequence(ctx, ctx.sources.back());
        }
    } else {
        QEL_LOG("not an OpenPGP data provided");
        return QEL_ERROR_BAD_FORMAT;
    }
    if (res) {
        return res;
    }

    qel::secure_bytes buf;
    try {
        buf.assign(PGP_PARSE_PIECE, 0);
    } catch (const std::bad_alloc &) {
        QEL_LOG("allocation failure");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    if (ctx.msg_type == PGP_MESSAGE_DETACHED) {
        return process_detached(ctx, buf.data());
    }
    return process_attached(ctx, buf.data());
}

} // namespace

pgp_processing_ctx_t::~pgp_processing_ctx_t()
{
    for (auto &src : sources) {
        src.close();
    }
}

qel_result_t
init_packet_sequence(pgp_processing_ctx_t &ctx, pgp_source_t &src)
{
    size_t        added = 0;
    pgp_source_t *lsrc = &src;
    uint8_t       ptag = 0;
    if (!peek_tag(src, ptag)) {
        return QEL_ERROR_FILE_READ;
    }

    while (true) {
        int type = get_packet_type(ptag);
        if (type < 0) {
            QEL_LOG("wrong pkt tag %d", static_cast<int>(ptag));
            return QEL_ERROR_BAD_FORMAT;
        }
        if (added >= PGP_MAX_PARSE_LAYERS) {
            QEL_LOG("Too many nested OpenPGP packets");
            return QEL_ERROR_BAD_FORMAT;
        }

        qel_result_t ret = QEL_SUCCESS;
        switch (type) {
        case PGP_PKT_PK_SESSION_KEY:
        case PGP_PKT_SK_SESSION_KEY:
            ret = push_layer(ctx, [&](pgp_source_t *rec) {
                return init_encrypted_src(&ctx, rec, lsrc);
            });
            break;
        case PGP_PKT_SIGNATURE:
        case PGP_PKT_ONE_PASS_SIG:
            ret = push_layer(ctx, [&](pgp_source_t *rec) { return init_signed_src(&ctx, rec, lsrc); });
            break;
        case PGP_PKT_COMPRESSED:
            ret = push_layer(ctx, [&](pgp_source_t *rec) { return init_compressed_src(rec, lsrc); });
            break;
        case PGP_PKT_LITDATA:
            ret = push_layer(ctx, [&](pgp_source_t *rec) { return init_literal_src(rec, lsrc); });
            break;
        case PGP_PKT_MARKER:
            if (added) {
                QEL_LOG("Warning: marker packet wrapped in pgp stream.");
            }
            ret = stream_parse_marker(*lsrc);
            if (ret) {
                QEL_LOG("Invalid marker packet");
                return ret;
            }
            if (!peek_tag(*lsrc, ptag)) {
                return QEL_ERROR_FILE_READ;
            }
            continue;
        default:
            QEL_LOG("unexpected pkt %d", type);
            return QEL_ERROR_BAD_FORMAT;
        }
        if (ret) {
            return ret;
        }
        added++;

        pgp_source_t &layer = ctx.sources.back();
        if (layer.type == PGP_STREAM_SIGNED) {
            ctx.signed_src = &layer;
            if (signed_src_detached(&layer)) {
                ctx.msg_type = PGP_MESSAGE_DETACHED;
                return QEL_SUCCESS;
            }
        } else if (layer.type == PGP_STREAM_LITERAL) {
            ctx.literal_src = &layer;
            ctx.msg_type = PGP_MESSAGE_NORMAL;
            return QEL_SUCCESS;
        }
        lsrc = &layer;
        if (!peek_tag(*lsrc, ptag)) {
            return QEL_ERROR_FILE_READ;
        }
    }
}

qel_result_t
process_pgp_source(pgp_parse_handler_t *handler, pgp_source_t &src)
{
    if (!handler) {
        QEL_LOG("null handler");
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        pgp_processing_ctx_t ctx;
        ctx.handler = *handler;
        return process_source(ctx, src);
    } catch (const qel::qel_exception &e) {
        QEL_LOG("%s", e.what());
        return e.code();
    } catch (const std::bad_alloc &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_BAD_STATE;
    }
}
