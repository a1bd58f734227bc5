// The compressed data layer of the message reader (kind 8): inflates the body of a compressed
// data packet (ZIP, ZLIB or BZip2; algorithm 0 passes it through) straight into the reader's
// buffer, reading the packet body in 16 KiB pieces.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <bzlib.h>
#include <zlib.h>

#include "lib/crypto/mem.h"
#include "lib/logging.h"
#include "packets/stream-packet.h"
#include "packets/stream-parse.h"

// A packet source turns into a plaintext source in init_compressed_src, which reads one algorithm
// byte, starts the matching decompressor and installs the read and close callbacks. Each read then
// picks a path by algorithm: stored data goes directly from the body to the caller, while the
// other two loops take input through a shared buffer whose leftovers survive between calls.
// Reaching the end of the compressed stream sets a flag that makes later reads return zero bytes.
// Closing ends the decompressor only if it was started, and frees the shared state.
#define PGP_INFLATE_BUF_SIZE 16384

namespace {

// The unread compressed bytes are in[inpos, inlen). The union holds one decompressor state, and
// alg tells which member is live, so alg must not change once started is set.
struct pgp_source_compressed_param_t {
    pgp_source_packet_param_t pkt;
    pgp_compression_type_t    alg{};
    union {
        z_stream  z;
        bz_stream bz;
    };
    bool    started{}; // the decompressor state needs ending
    uint8_t in[PGP_INFLATE_BUF_SIZE]{};
    size_t  inpos{};
    size_t  inlen{};
    bool    zend{};

    // Zeroing the larger of the two states covers both. Null allocator fields make zlib and bzlib
    // use their default allocators.
    pgp_source_compressed_param_t() { std::memset(&z, 0, std::max(sizeof(z), sizeof(bz))); }
    // What passes through may be secret plain data.
    ~pgp_source_compressed_param_t() { secure_clear(in, sizeof(in)); }
};

// The rest of the packet body after the end of the compressed stream: dropped, so that the
// layer before stands at the next packet. An indeterminate body runs to the end of the layer
// before and is left alone.
void
drop_after_stream(pgp_source_compressed_param_t *param)
{
    // Must be taken before the next line marks the buffer as used up, or leftover input would go
    // unreported.
    bool extra = param->inpos < param->inlen;
    param->inpos = param->inlen;
    if (param->pkt.origsrc) {
        pgp_source_t *body = param->pkt.readsrc;
        uint8_t       scratch[1024];
        size_t        got = 0;
        while (body->read(scratch, sizeof(scratch), &got) && got) {
            extra = true;
        }
        secure_clear(scratch, sizeof(scratch));
    }
    if (extra) {
        QEL_LOG("data beyond the end of z stream");
    }
}

// Fills `in` from the packet body; false after a read failure.
bool
refill(pgp_source_compressed_param_t *param)
{
    // Overwrites the whole buffer, so it may be called only once inpos has reached inlen. The end
    // of the body is a success with inlen 0, which the callers detect themselves.
    size_t got = 0;
    if (!param->pkt.readsrc->read(param->in, sizeof(param->in), &got)) {
        QEL_LOG("failed to read data");
        return false;
    }
    param->inpos = 0;
    param->inlen = got;
    return true;
}

// Fills out until len bytes are written or the stream ends; *read is set only on success. A false
// return may leave part of out already written.
bool
zlib_read(pgp_source_compressed_param_t *param, uint8_t *out, size_t len, size_t *read)
{
    z_stream &z = param->z;
    z.next_out = out;
    z.avail_out = static_cast<uInt>(len);
    while (z.avail_out && !param->zend) {
        bool fresh = false;
        if (param->inpos >= param->inlen) {
            if (!refill(param)) {
                return false;
            }
            fresh = true;
        }
        z.next_in = param->in + param->inpos;
        z.avail_in = static_cast<uInt>(param->inlen - param->inpos);
        uInt before = z.avail_out;
        uInt before_in = z.avail_in;
        int  ret = inflate(&z, Z_SYNC_FLUSH);
        // Whatever inflate left unused stays for the next round or call: with inlen 16384 and
        // avail_in 384, inpos becomes 16000.
        param->inpos = param->inlen - z.avail_in;
        if (ret == Z_STREAM_END) {
            param->zend = true;
            drop_after_stream(param);
            break;
        }
        // A step that takes no input and gives no output while both are there would repeat
        // forever.
        bool stuck = before_in && (z.avail_in == before_in) && (z.avail_out == before);
        // Z_BUF_ERROR only means that no progress was possible, as happens with empty input, so it
        // is left to the truncation check below.
        if (((ret != Z_OK) && (ret != Z_BUF_ERROR)) || stuck) {
            QEL_LOG("inflate error %d", ret);
            return false;
        }
        // No input came and the decompressor had nothing left to give: the body is cut short.
        if (fresh && !param->inlen && (z.avail_out == before)) {
            QEL_LOG("unexpected end of zlib stream");
            return false;
        }
    }
    *read = len - z.avail_out;
    return true;
}

// Same loop as zlib_read, but bzlib reports BZ_OK when it merely runs out of input, so here any
// code other than BZ_OK or the stream end is an error.
bool
bzip_read(pgp_source_compressed_param_t *param, uint8_t *out, size_t len, size_t *read)
{
    bz_stream &bz = param->bz;
    bz.next_out = reinterpret_cast<char *>(out);
    bz.avail_out = static_cast<unsigned>(len);
    while (bz.avail_out && !param->zend) {
        bool fresh = false;
        if (param->inpos >= param->inlen) {
            if (!refill(param)) {
                return false;
            }
            fresh = true;
        }
        bz.next_in = reinterpret_cast<char *>(param->in + param->inpos);
        bz.avail_in = static_cast<unsigned>(param->inlen - param->inpos);
        unsigned before = bz.avail_out;
        unsigned before_in = bz.avail_in;
        int      ret = BZ2_bzDecompress(&bz);
        param->inpos = param->inlen - bz.avail_in;
        if (ret == BZ_STREAM_END) {
            param->zend = true;
            drop_after_stream(param);
            break;
        }
        bool stuck = before_in && (bz.avail_in == before_in) && (bz.avail_out == before);
        if ((ret != BZ_OK) || stuck) {
            QEL_LOG("bzdecompress error %d", ret);
            return false;
        }
        // Output must be unchanged too: after the body has ended, the decompressor can still hold
        // data to hand over, and that must go out first.
        if (fresh && !param->inlen && (bz.avail_out == before)) {
            QEL_LOG("unexpected end of bzip stream");
            return false;
        }
    }
    *read = len - bz.avail_out;
    return true;
}

// May give fewer bytes than asked even before the end, since a request above UINT_MAX is
// shortened; the caller has to use *read and ask again.
bool
compressed_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto *param = static_cast<pgp_source_compressed_param_t *>(src->param);
    if (!param) {
        return false;
    }
    if (src->at_eof || param->zend) {
        *read = 0;
        return true;
    }
    if (param->alg == PGP_C_NONE) {
        if (!param->pkt.readsrc->read(buf, len, read)) {
            QEL_LOG("failed to read uncompressed data");
            return false;
        }
        return true;
    }
    // The decompressors count in 32 bits.
    len = std::min<size_t>(len, UINT_MAX);
    uint8_t *out = static_cast<uint8_t *>(buf);
    if (param->alg == PGP_C_BZIP2) {
        return bzip_read(param, out, len, read);
    }
    return zlib_read(param, out, len, read);
}

void
compressed_src_close(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_compressed_param_t *>(src->param);
    if (!param) {
        return;
    }
    // A failed or skipped init leaves started false, so no end function runs on a state that was
    // never set up.
    if (param->started) {
        if (param->alg == PGP_C_BZIP2) {
            BZ2_bzDecompressEnd(&param->bz);
        } else {
            inflateEnd(&param->z);
        }
    }
    // Has to precede the delete, because pkt lives inside param.
    close_packet_params(&param->pkt);
    delete param;
    src->param = nullptr;
}

qel_result_t
start_decompressor(pgp_source_compressed_param_t *param)
{
    switch (param->alg) {
    case PGP_C_NONE:
        return QEL_SUCCESS;
    case PGP_C_ZIP:
    case PGP_C_ZLIB: {
        // Window bits of -15 select raw deflate with a 32 KiB window and no header or checksum, as
        // ZIP data has; inflateInit expects the zlib wrapper.
        int ret = (param->alg == PGP_C_ZIP) ? inflateInit2(&param->z, -15) : inflateInit(&param->z);
        if (ret != Z_OK) {
            QEL_LOG("failed to init zlib, error %d", ret);
            return QEL_ERROR_FILE_READ;
        }
        break;
    }
    case PGP_C_BZIP2: {
        int ret = BZ2_bzDecompressInit(&param->bz, 0, 0);
        if (ret != BZ_OK) {
            QEL_LOG("failed to init bz, error %d", ret);
            return QEL_ERROR_FILE_READ;
        }
        break;
    }
    default:
        QEL_LOG("unknown compression algorithm: %d", static_cast<int>(param->alg));
        return QEL_ERROR_BAD_FORMAT;
    }
    param->started = true;
    return QEL_SUCCESS;
}

} // namespace

qel_result_t
init_compressed_src(pgp_source_t *src, pgp_source_t *readsrc)
{
    if (!init_src_common(src, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_source_compressed_param_t();
    if (!param) {
        QEL_LOG("param allocation failed");
        src->close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->pkt.readsrc = readsrc;
    // Param and the callbacks are set before the steps that can fail, so that src->close() can
    // release everything through compressed_src_close.
    src->param = param;
    src->read_fn = compressed_src_read;
    src->close_fn = compressed_src_close;
    src->type = PGP_STREAM_COMPRESSED;

    qel_result_t ret = init_packet_params(&param->pkt);
    if (ret) {
        src->close();
        return ret;
    }
    uint8_t alg = 0;
    // The algorithm byte is the first byte of the body, so it can be read only after
    // init_packet_params and must be gone before the decompressor sees input.
    if (!param->pkt.readsrc->read_eq(&alg, 1)) {
        QEL_LOG("failed to read compression algorithm");
        src->close();
        return QEL_ERROR_FILE_READ;
    }
    param->alg = static_cast<pgp_compression_type_t>(alg);
    ret = start_decompressor(param);
    if (ret) {
        src->close();
    }
    return ret;
}

// The type check guards the cast of param. The source must still be open, since closing sets param
// to null.
bool
get_compressed_src_alg(pgp_source_t &src, uint8_t *alg)
{
    if (src.type != PGP_STREAM_COMPRESSED) {
        QEL_LOG("wrong stream");
        return false;
    }
    *alg = static_cast<uint8_t>(static_cast<pgp_source_compressed_param_t *>(src.param)->alg);
    return true;
}
