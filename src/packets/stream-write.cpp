// The message writer frame: the two entries that stack the layers, the pump, the literal data
// layer and the partial-length framing of streamed packets.
#include "packets/stream-write.h"

#include <cstring>
#include <new>

#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-packet.h"

namespace {

/* ---------------------------------------------------------------------------------------------
 * Partial-length sink
 * ------------------------------------------------------------------------------------------- */

struct pgp_dest_partial_param_t {
    pgp_dest_t *writedst{};
    uint8_t     part[PGP_PARTIAL_PKT_SIZE]{};
    uint8_t     parthdr{};  // the length octet of a full part
    size_t      partlen{};  // bytes of a full part
    size_t      len{};      // bytes buffered in `part`

    // Literal data may be secret; the buffer is wiped when the sink goes.
    ~pgp_dest_partial_param_t() { secure_clear(part, sizeof(part)); }
};

qel_result_t
partial_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_partial_param_t *>(dst->param);
    if (!param) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    size_t         space = param->partlen - param->len;
    if (len <= space) {
        // A part that becomes exactly full waits: only more bytes make it a partial one.
        std::memcpy(param->part + param->len, data, len);
        param->len += len;
        return QEL_SUCCESS;
    }
    // Complete the buffered part from the new bytes, then emit whole parts straight from them.
    dst_write(param->writedst, &param->parthdr, 1);
    dst_write(param->writedst, param->part, param->len);
    dst_write(param->writedst, data, space);
    data += space;
    len -= space;
    param->len = 0;
    while (len >= param->partlen) {
        dst_write(param->writedst, &param->parthdr, 1);
        dst_write(param->writedst, data, param->partlen);
        data += param->partlen;
        len -= param->partlen;
    }
    std::memcpy(param->part, data, len);
    param->len = len;
    return param->writedst->write_error;
}

qel_result_t
partial_dst_finish(pgp_dest_t *dst)
{
    auto *param = static_cast<pgp_dest_partial_param_t *>(dst->param);
    if (!param) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The last part always has a definite length, 0 included.
    uint8_t hdr[5];
    size_t  hlen = write_packet_len(hdr, param->len);
    dst_write(param->writedst, hdr, hlen);
    dst_write(param->writedst, param->part, param->len);
    param->len = 0;
    return param->writedst->write_error;
}

void
partial_dst_close(pgp_dest_t *dst, bool discard)
{
    delete static_cast<pgp_dest_partial_param_t *>(dst->param);
    dst->param = nullptr;
}

/* ---------------------------------------------------------------------------------------------
 * Literal data layer
 * ------------------------------------------------------------------------------------------- */

qel_result_t
literal_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_packet_param_t *>(dst->param);
    if (!param || !param->pkt) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    dst_write(param->pkt, buf, len);
    // Seen here, a failure beneath stops the pump at this piece instead of at the finish.
    return param->pkt->write_error;
}

qel_result_t
literal_dst_finish(pgp_dest_t *dst)
{
    auto *param = static_cast<pgp_dest_packet_param_t *>(dst->param);
    if (!param || !param->pkt) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return finish_streamed_packet(*param);
}

void
literal_dst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_packet_param_t *>(dst->param);
    if (!param) {
        return;
    }
    close_streamed_packet(*param, discard);
    delete param;
    dst->param = nullptr;
}

/* ---------------------------------------------------------------------------------------------
 * Entries
 * ------------------------------------------------------------------------------------------- */

// The layers of one entry call, closed innermost first when the call ends: with discard unless
// it succeeded, so that a failed message gets no trailer, final length, MDC or signature.
class LayerStack {
  public:
    explicit LayerStack(pgp_dest_t &out) : out_(&out) {}
    LayerStack(const LayerStack &) = delete;
    LayerStack &operator=(const LayerStack &) = delete;
    ~LayerStack() { close(true); }

    // The next free record and the sink it is to write into.
    pgp_dest_t &next() { return dsts_[count_]; }
    pgp_dest_t &top() { return count_ ? dsts_[count_ - 1] : *out_; }
    // The record handed out by next() is initialised: it becomes the top.
    pgp_dest_t &push() { return dsts_[count_++]; }

    pgp_dest_t *data() { return dsts_; }
    unsigned    count() const { return count_; }

    void close(bool discard)
    {
        while (count_) {
            dst_close(&dsts_[--count_], discard);
        }
    }

  private:
    pgp_dest_t  dsts_[PGP_MAX_WRITE_LAYERS];
    unsigned    count_{};
    pgp_dest_t *out_;
};

// Runs the pump over the stacked layers and closes them by its result.
qel_result_t
pump_and_close(LayerStack &layers, pgp_source_t &src, pgp_dest_t *signdst, pgp_dest_t *datadst)
{
    qel_result_t ret =
      process_stream_sequence(src, layers.data(), layers.count(), signdst, datadst);
    layers.close(ret != QEL_SUCCESS);
    return ret;
}

typedef qel_result_t layer_init_t(qel_ctx_t &ctx, pgp_dest_t &dst, pgp_dest_t &writedst);

// Stacks a layer made from the context over the top of the stack.
qel_result_t
push_layer(LayerStack &layers, qel_ctx_t &ctx, layer_init_t *init)
{
    pgp_dest_t & below = layers.top();
    qel_result_t ret = init(ctx, layers.next(), below);
    if (!ret) {
        layers.push();
    }
    return ret;
}

qel_result_t
push_armor(LayerStack &layers, pgp_armored_msg_t kind)
{
    pgp_dest_t & below = layers.top();
    qel_result_t ret = init_armored_dst(&layers.next(), &below, kind);
    if (!ret) {
        layers.push();
    }
    return ret;
}

qel_result_t
push_literal(LayerStack &layers, const pgp_literal_hdr_t &hdr)
{
    pgp_dest_t & below = layers.top();
    qel_result_t ret = init_literal_dst(hdr, layers.next(), below);
    if (!ret) {
        layers.push();
    }
    return ret;
}

} // namespace

qel_result_t
qel_encrypt_sign_src(qel_ctx_t &ctx, pgp_source_t &src, pgp_dest_t &dst)
{
    if (ctx.clearsign || ctx.detached) {
        QEL_LOG("cannot clearsign or sign detached together with encryption");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    LayerStack   layers(dst);
    qel_result_t ret = QEL_SUCCESS;
    if (ctx.armor && (ret = push_armor(layers, PGP_ARMORED_MESSAGE))) {
        return ret;
    }
    if ((ret = push_layer(layers, ctx, init_encrypted_dst))) {
        return ret;
    }
    if ((ctx.zlevel > 0) && (ret = push_layer(layers, ctx, init_compressed_dst))) {
        return ret;
    }
    pgp_dest_t *signdst = nullptr;
    if (!ctx.signers.empty()) {
        if ((ret = push_layer(layers, ctx, init_signed_dst))) {
            return ret;
        }
        signdst = &layers.top();
    }
    if (!ctx.no_wrap) {
        pgp_literal_hdr_t hdr{};
        build_literal_hdr(ctx, hdr);
        if ((ret = push_literal(layers, hdr))) {
            return ret;
        }
        if (signdst) {
            signed_dst_set_literal_hdr(*signdst, hdr);
        }
    }
    // Without a literal layer the data goes into the innermost layer as it is.
    return pump_and_close(layers, src, signdst, &layers.top());
}

qel_result_t
qel_sign_src(qel_ctx_t &ctx, pgp_source_t &src, pgp_dest_t &dst)
{
    LayerStack   layers(dst);
    qel_result_t ret = QEL_SUCCESS;
    // A cleartext message is not armored as a whole: its writer armors the signature block.
    if (ctx.armor && !ctx.clearsign &&
        (ret = push_armor(layers, ctx.detached ? PGP_ARMORED_SIGNATURE : PGP_ARMORED_MESSAGE))) {
        return ret;
    }
    if (!ctx.detached && !ctx.clearsign && (ctx.zlevel >= 1) &&
        (ret = push_layer(layers, ctx, init_compressed_dst))) {
        return ret;
    }
    if ((ret = push_layer(layers, ctx, init_signed_dst))) {
        return ret;
    }
    pgp_dest_t &signdst = layers.top();

    if (ctx.clearsign) {
        // The cleartext writer hashes line by line as it escapes. It is given no literal header:
        // its version 5 signatures cover six zero bytes, which is what OpenPGP.js checks.
        return pump_and_close(layers, src, nullptr, &signdst);
    }
    if (ctx.detached) {
        return pump_and_close(layers, src, &signdst, nullptr);
    }
    if (ctx.no_wrap) {
        // The signing layer passes the bytes down unchanged.
        return pump_and_close(layers, src, &signdst, &signdst);
    }
    pgp_literal_hdr_t hdr{};
    build_literal_hdr(ctx, hdr);
    if ((ret = push_literal(layers, hdr))) {
        return ret;
    }
    signed_dst_set_literal_hdr(signdst, hdr);
    return pump_and_close(layers, src, &signdst, &layers.top());
}

qel_result_t
process_stream_sequence(pgp_source_t &src,
                        pgp_dest_t *  dsts,
                        unsigned      count,
                        pgp_dest_t *  signdst,
                        pgp_dest_t *  datadst)
{
    // The plain data passes through here: wiped when released.
    qel::secure_bytes buf;
    try {
        buf.resize(PGP_INPUT_CACHE_SIZE);
    } catch (const std::bad_alloc &) {
        QEL_LOG("allocation failure");
        return QEL_ERROR_OUT_OF_MEMORY;
    }

    // Layers may throw (a hash, a signature that cannot be made): the failure keeps its code.
    try {
        for (;;) {
            size_t read = 0;
            if (!src.read(buf.data(), buf.size(), &read)) {
                QEL_LOG("failed to read from source");
                return QEL_ERROR_FILE_READ;
            }
            if (!read) {
                break;
            }
            if (signdst) {
                signed_dst_update(*signdst, buf.data(), read);
            }
            if (datadst) {
                dst_write(datadst, buf.data(), read);
            }
            for (unsigned i = count; i > 0; i--) {
                if (dsts[i - 1].write_error) {
                    QEL_LOG("failed to process data");
                    return QEL_ERROR_FILE_WRITE;
                }
            }
        }
    } catch (const qel::qel_exception &e) {
        QEL_LOG("failed to process data");
        return e.code();
    } catch (const std::bad_alloc &) {
        QEL_LOG("allocation failure");
        return QEL_ERROR_OUT_OF_MEMORY;
    }

    for (unsigned i = count; i > 0; i--) {
        qel_result_t ret = QEL_SUCCESS;
        try {
            ret = dst_finish(&dsts[i - 1]);
        } catch (const qel::qel_exception &e) {
            ret = e.code();
        } catch (const std::bad_alloc &) {
            ret = QEL_ERROR_OUT_OF_MEMORY;
        }
        if (ret) {
            QEL_LOG("failed to finish stream");
            return ret;
        }
    }
    return QEL_SUCCESS;
}

void
build_literal_hdr(const qel_ctx_t &ctx, pgp_literal_hdr_t &hdr)
{
    hdr = pgp_literal_hdr_t{};
    hdr.format = 'b';
    size_t len = ctx.filename.size();
    if (len > 255) {
        QEL_LOG("filename too long, truncating");
        len = 255;
    }
    std::memcpy(hdr.fname, ctx.filename.data(), len);
    hdr.fname[len] = '\0';
    hdr.fname_len = static_cast<uint8_t>(len);
    hdr.timestamp = static_cast<uint32_t>(ctx.filemtime);
}

qel_result_t
init_literal_dst(const pgp_literal_hdr_t &hdr, pgp_dest_t &dst, pgp_dest_t &writedst)
{
    if (!init_dst_common(&dst, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_dest_packet_param_t();
    if (!param) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->partial = true;
    param->indeterminate = false;
    param->tag = PGP_PKT_LITDATA;
    if (!init_streamed_packet(*param, writedst)) {
        QEL_LOG("failed to init streamed packet");
        close_streamed_packet(*param, true);
        delete param;
        return QEL_ERROR_BAD_PARAMETERS;
    }
    dst.param = param;
    dst.write_fn = literal_dst_write;
    dst.finish_fn = literal_dst_finish;
    dst.close_fn = literal_dst_close;
    dst.type = PGP_STREAM_LITERAL;

    // Body header: format, name length, name, time; the data follows unchanged.
    uint8_t start[2] = {hdr.format, hdr.fname_len};
    dst_write(param->pkt, start, sizeof(start));
    dst_write(param->pkt, hdr.fname, hdr.fname_len);
    uint8_t time[4] = {static_cast<uint8_t>(hdr.timestamp >> 24),
                       static_cast<uint8_t>(hdr.timestamp >> 16),
                       static_cast<uint8_t>(hdr.timestamp >> 8),
                       static_cast<uint8_t>(hdr.timestamp)};
    dst_write(param->pkt, time, sizeof(time));
    return QEL_SUCCESS;
}

bool
init_streamed_packet(pgp_dest_packet_param_t &param, pgp_dest_t &writedst)
{
    param.writedst = &writedst;
    // Only the partial form is written: it needs no length ahead of the body.
    param.partial = true;
    param.indeterminate = false;
    param.hdr[0] = static_cast<uint8_t>(0xC0 | param.tag);
    param.hdrlen = 1;
    dst_write(&writedst, param.hdr, param.hdrlen);

    pgp_dest_t *              pkt = nullptr;
    pgp_dest_partial_param_t *pparam = nullptr;
    try {
        pkt = new pgp_dest_t();
        pparam = new pgp_dest_partial_param_t();
    } catch (const std::bad_alloc &) {
        delete pkt;
        QEL_LOG("part len dest allocation failed");
        return false;
    }
    if (!init_dst_common(pkt, 0)) {
        delete pparam;
        delete pkt;
        QEL_LOG("part len dest allocation failed");
        return false;
    }
    pparam->writedst = &writedst;
    pparam->partlen = PGP_PARTIAL_PKT_SIZE;
    pparam->parthdr = PGP_PARTIAL_PKT_OCTET;
    pkt->param = pparam;
    pkt->write_fn = partial_dst_write;
    pkt->finish_fn = partial_dst_finish;
    pkt->close_fn = partial_dst_close;
    pkt->type = PGP_STREAM_PARLEN_PACKET;
    param.pkt = pkt;
    return true;
}

qel_result_t
finish_streamed_packet(pgp_dest_packet_param_t &param)
{
    if (!param.pkt) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return dst_finish(param.pkt);
}

void
close_streamed_packet(pgp_dest_packet_param_t &param, bool discard)
{
    if (!param.pkt) {
        return;
    }
    dst_close(param.pkt, discard);
    delete param.pkt;
    param.pkt = nullptr;
}
