// The compression layer of the message writer: one compressed data packet (tag 8), streamed with
// partial body lengths, whose body is the algorithm byte and the ZIP, ZLIB or BZip2 stream.
#include <algorithm>
#include <cstring>
#include <new>

#include <bzlib.h>
#include <zlib.h>

#include "lib/crypto/mem.h"
#include "lib/logging.h"
#include "packets/stream-write.h"

// One buffer's worth of compressed output. Both compressors write straight into it, and a full
// buffer goes to the packet body in one call, so this is also the size of the writes made before
// the last one.
#define PGP_COMPRESSED_BUF_SIZE 16384

namespace {

// State of one compression layer, owned by dst->param: init_compressed_dst makes it, the write and
// finish callbacks use it, and compressed_dst_close deletes it.
struct pgp_dest_compressed_param_t {
    pgp_dest_packet_param_t pkt;
    pgp_compression_type_t  alg{};
    // alg decides which member is live: z for ZIP and ZLIB, bz for BZip2. Reading the other one
    // would take one library's state for the other's.
    union {
        z_stream  z;
        bz_stream bz;
    };
    // Set once the library's init call has succeeded, so that the close callback ends a stream
    // that was really begun.
    bool    zstarted{};
    uint8_t cache[PGP_COMPRESSED_BUF_SIZE]{};
    // Compressed bytes waiting in cache. Full buffers are flushed at once, so between writes this
    // stays below the buffer size and the next call starts with free output space.
    size_t  len{};

    // The larger member's size covers both. Zeroed allocator fields make zlib and bzlib use their
    // default allocators.
    pgp_dest_compressed_param_t() { std::memset(&z, 0, std::max(sizeof(z), sizeof(bz))); }
    // What passes through may be secret plain data.
    ~pgp_dest_compressed_param_t() { secure_clear(cache, sizeof(cache)); }
};

bool
is_zlib_alg(pgp_compression_type_t alg)
{
    return (alg == PGP_C_ZIP) || (alg == PGP_C_ZLIB);
}

// Hands a full output buffer to the packet body and starts it anew.
void
flush_full(pgp_dest_compressed_param_t &param)
{
    // Writes the whole array without looking at len, so call it when len equals the buffer size.
    // The caller must then point the stream's next_out back to the start of cache.
    dst_write(param.pkt.pkt, param.cache, sizeof(param.cache));
    param.len = 0;
}

// One piece that fits the compressors' 32-bit counters.
qel_result_t
compress_piece(pgp_dest_compressed_param_t *param, const void *buf, size_t len)
{
    // Output continues behind the len bytes left by the previous piece.
    if (is_zlib_alg(param->alg)) {
        // zlib takes its input through a non-const pointer but does not write to it.
        param->z.next_in = static_cast<Bytef *>(const_cast<void *>(buf));
        param->z.avail_in = static_cast<uInt>(len);
        param->z.next_out = param->cache + param->len;
        param->z.avail_out = static_cast<uInt>(sizeof(param->cache) - param->len);
        // Runs until the input is used up. deflate may keep data inside itself, so a small piece
        // can leave len unchanged; compressed_dst_finish draws the rest out.
        while (param->z.avail_in) {
            int zret = deflate(&param->z, Z_NO_FLUSH);
            if (zret == Z_STREAM_ERROR) {
                QEL_LOG("wrong deflate state");
                return QEL_ERROR_BAD_STATE;
            }
            param->len = sizeof(param->cache) - param->z.avail_out;
            if (param->len == sizeof(param->cache)) {
                flush_full(*param);
                param->z.next_out = param->cache;
                param->z.avail_out = sizeof(param->cache);
            }
        }
        // The flushes above leave their failure in the destination's write_error, so it is
        // reported here, once per piece.
        return param->pkt.pkt->write_error;
    }
    if (param->alg == PGP_C_BZIP2) {
        param->bz.next_in = static_cast<char *>(const_cast<void *>(buf));
        param->bz.avail_in = static_cast<unsigned>(len);
        param->bz.next_out = reinterpret_cast<char *>(param->cache + param->len);
        param->bz.avail_out = static_cast<unsigned>(sizeof(param->cache) - param->len);
        while (param->bz.avail_in) {
            int bret = BZ2_bzCompress(&param->bz, BZ_RUN);
            // bzlib returns positive codes for progress and negative ones for errors, so a
            // comparison with BZ_OK would be wrong here.
            if (bret < 0) {
                QEL_LOG("error %d", bret);
                return QEL_ERROR_BAD_STATE;
            }
            param->len = sizeof(param->cache) - param->bz.avail_out;
            if (param->len == sizeof(param->cache)) {
                flush_full(*param);
                param->bz.next_out = reinterpret_cast<char *>(param->cache);
                param->bz.avail_out = sizeof(param->cache);
            }
        }
        return param->pkt.pkt->write_error;
    }
    QEL_LOG("unknown algorithm");
    return QEL_ERROR_BAD_PARAMETERS;
}

qel_result_t
compressed_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_compressed_param_t *>(dst->param);
    if (!param) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    do {
        // A piece of 1 GiB fits the 32-bit avail_in: 2.5 GiB goes in as 1, 1 and 0.5 GiB. With len
        // 0 the loop runs once with an empty piece and just reports write_error.
        size_t       piece = std::min<size_t>(len, 1u << 30);
        qel_result_t ret = compress_piece(param, data, piece);
        if (ret) {
            return ret;
        }
        data += piece;
        len -= piece;
    } while (len);
    return QEL_SUCCESS;
}

// Drains the compressor, writes the last partly filled buffer and then ends the packet. The order
// matters: finish_streamed_packet closes the body, so the compressed tail must be in it first.
qel_result_t
compressed_dst_finish(pgp_dest_t *dst)
{
    auto *param = static_cast<pgp_dest_compressed_param_t *>(dst->param);
    if (!param) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (is_zlib_alg(param->alg)) {
        // compress_piece has consumed its input before returning, so there is nothing left to
        // feed.
        param->z.next_in = Z_NULL;
        param->z.avail_in = 0;
        param->z.next_out = param->cache + param->len;
        param->z.avail_out = static_cast<uInt>(sizeof(param->cache) - param->len);
        // What the compressor still holds may need several buffers. The loop ends at Z_STREAM_END
        // alone; another result means more output is due, and a full buffer is flushed to make
        // room.
        for (;;) {
            int zret = deflate(&param->z, Z_FINISH);
            if (zret == Z_STREAM_ERROR) {
                QEL_LOG("wrong deflate state");
                return QEL_ERROR_BAD_STATE;
            }
            param->len = sizeof(param->cache) - param->z.avail_out;
            if (zret == Z_STREAM_END) {
                break;
            }
            if (param->len == sizeof(param->cache)) {
                flush_full(*param);
                param->z.next_out = param->cache;
                param->z.avail_out = sizeof(param->cache);
            }
        }
    } else if (param->alg == PGP_C_BZIP2) {
        param->bz.next_in = nullptr;
        param->bz.avail_in = 0;
        param->bz.next_out = reinterpret_cast<char *>(param->cache + param->len);
        param->bz.avail_out = static_cast<unsigned>(sizeof(param->cache) - param->len);
        for (;;) {
            int bret = BZ2_bzCompress(&param->bz, BZ_FINISH);
            if (bret < 0) {
                QEL_LOG("wrong bzip2 state %d", bret);
                return QEL_ERROR_BAD_STATE;
            }
            param->len = sizeof(param->cache) - param->bz.avail_out;
            // Leaves before the flush below; the last bytes, even a full buffer, are written after
            // the loop.
            if (bret == BZ_STREAM_END) {
                break;
            }
            if (param->len == sizeof(param->cache)) {
                flush_full(*param);
                param->bz.next_out = reinterpret_cast<char *>(param->cache);
                param->bz.avail_out = sizeof(param->cache);
            }
        }
    } else {
        QEL_LOG("unknown algorithm");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    dst_write(param->pkt.pkt, param->cache, param->len);
    param->len = 0;
    if (param->pkt.pkt->write_error) {
        return param->pkt.pkt->write_error;
    }
    return finish_streamed_packet(param->pkt);
}

void
compressed_dst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_compressed_param_t *>(dst->param);
    if (!param) {
        return;
    }
    // A set-up that failed before or in the library's init has no stream to end.
    if (param->zstarted) {
        if (is_zlib_alg(param->alg)) {
            deflateEnd(&param->z);
        } else if (param->alg == PGP_C_BZIP2) {
            BZ2_bzCompressEnd(&param->bz);
        }
    }
    close_streamed_packet(param->pkt, discard);
    delete param;
    // With the pointer cleared, a second close returns early, and a late write or finish gets an
    // error instead of freed memory.
    dst->param = nullptr;
}

} // namespace

// Puts a compression layer on top of writedst. The callbacks are set before the steps that can
// fail, so dst_close can release a half-made layer on the error paths below.
qel_result_t
init_compressed_dst(qel_ctx_t &ctx, pgp_dest_t &dst, pgp_dest_t &writedst)
{
    if (!init_dst_common(&dst, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_dest_compressed_param_t();
    if (!param) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    dst.param = param;
    dst.write_fn = compressed_dst_write;
    dst.finish_fn = compressed_dst_finish;
    dst.close_fn = compressed_dst_close;
    dst.type = PGP_STREAM_COMPRESSED;

    param->alg = static_cast<pgp_compression_type_t>(ctx.zalg);
    param->pkt.partial = true;
    param->pkt.indeterminate = false;
    param->pkt.tag = PGP_PKT_COMPRESSED;
    if (!init_streamed_packet(param->pkt, writedst)) {
        QEL_LOG("failed to init streamed packet");
        dst_close(&dst, true);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Goes directly to the packet body, before compressed data exists: a reader needs it
    // uncompressed to choose its decompressor.
    uint8_t algbyte = static_cast<uint8_t>(param->alg);
    dst_write(param->pkt.pkt, &algbyte, 1);

    if (is_zlib_alg(param->alg)) {
        // Negative window bits make a raw deflate stream with a 32 KiB window, without zlib header
        // and checksum, as ZIP needs. ZLIB takes the wrapped default. After this, both run through
        // the same deflate calls.
        int zret = param->alg == PGP_C_ZIP ?
                     deflateInit2(&param->z, ctx.zlevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) :
                     deflateInit(&param->z, ctx.zlevel);
        if (zret != Z_OK) {
            QEL_LOG("failed to init zlib, error %d", zret);
            dst_close(&dst, true);
            return QEL_ERROR_NOT_SUPPORTED;
        }
    } else if (param->alg == PGP_C_BZIP2) {
        // bzlib takes zlevel as its block size in units of 100k and accepts 1 to 9, so a zlevel of
        // 0 or below, which zlib may accept, ends here with an error.
        int bret = BZ2_bzCompressInit(&param->bz, ctx.zlevel, 0, 0);
        if (bret != BZ_OK) {
            QEL_LOG("failed to init bz, error %d", bret);
            dst_close(&dst, true);
            return QEL_ERROR_NOT_SUPPORTED;
        }
    } else {
        QEL_LOG("unknown compression algorithm");
        dst_close(&dst, true);
        return QEL_ERROR_NOT_SUPPORTED;
    }
    param->zstarted = true;
    return QEL_SUCCESS;
}
