// The machinery every source and sink shares: reading, peeking and skipping through the read
// cache, line operations, the write cache with its sticky error, finishing and closing, and copying
// a source into a sink. The leaf kinds live in stream-file, stream-tmpfile, stream-memory and
// stream-null.
#include "packets/stream-common.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/crypto/mem.h"
#include "lib/logging.h"

/* ---------------------------------------------------------------------------------------------
 * Sources
 * ------------------------------------------------------------------------------------------- */

bool
init_src_common(pgp_source_t *src, size_t paramsize)
{
    *src = pgp_source_t{};
    src->cache.reset(new (std::nothrow) pgp_source_cache_t());
    if (!src->cache) {
        QEL_LOG("cache allocation failed");
        return false;
    }
    src->cache->readahead = true;
    if (!paramsize) {
        return true;
    }
    src->param = std::calloc(1, paramsize);
    if (!src->param) {
        QEL_LOG("param allocation failed");
        src->cache.reset();
        return false;
    }
    return true;
}

// Serves cached bytes first, then calls read_fn until the request is full or the source ends, so a
// short count means end of data and not a slow source. On failure *readres is left unset and the
// source stays failed, even if some bytes already reached buf.
bool
pgp_source_t::read(void *buf, size_t len, size_t *readres)
{
    if (failed) {
        return false;
    }
    if (!len || at_eof) {
        *readres = 0;
        return true;
    }

    bool readahead = cache && cache->readahead;
    // With a known size the request is cut to what remains: at size 100 and bytes_read 90, a read
    // of 20 becomes 10. Read-ahead is dropped too, so the callback is asked for no more than those
    // last bytes.
    if (size_known) {
        uint64_t rest = bytes_read < size ? size - bytes_read : 0;
        if (len > rest) {
            len = rest;
            readahead = false;
        }
    }

    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t   left = len;
    if (cache && cache->fill > cache->pos) {
        size_t n = std::min<size_t>(left, cache->fill - cache->pos);
        std::memcpy(out, cache->data + cache->pos, n);
        cache->pos += n;
        out += n;
        left -= n;
    }

    while (left) {
        size_t got = 0;
        if (!read_fn) {
            failed = true;
            return false;
        }
        // Remainders that fit the cache go through it; larger ones go straight into the caller's
        // buffer. A read of 40000 with an empty cache asks read_fn directly; if that yields 8192,
        // the remaining 31808 come through the cache.
        if (readahead && left <= PGP_INPUT_CACHE_SIZE) {
            // Emptying the cache before the refill matters: when the callback gives fewer bytes
            // than needed, they are all copied out below and must not be served again on the next
            // pass.
            cache->pos = 0;
            cache->fill = 0;
            if (!read_fn(this, cache->data, PGP_INPUT_CACHE_SIZE, &got) ||
                got > PGP_INPUT_CACHE_SIZE) {
                failed = true;
                return false;
            }
            if (!got) {
                at_eof = true;
                break;
            }
            // Enough arrived: the caller gets its part and the surplus stays cached from pos up to
            // fill for the next read or peek.
            if (got >= left) {
                std::memcpy(out, cache->data, left);
                cache->pos = left;
                cache->fill = got;
                left = 0;
                break;
            }
            std::memcpy(out, cache->data, got);
        } else {
            if (!read_fn(this, out, left, &got) || got > left) {
                failed = true;
                return false;
            }
            if (!got) {
                at_eof = true;
                break;
            }
        }
        out += got;
        left -= got;
    }

    size_t count = len - left;
    bytes_read += count;
    // Reaching the known size ends the source at once, without another callback returning nothing.
    // This also covers a request cut to zero because skip() had already consumed the last cached
    // bytes.
    if (size_known && bytes_read >= size) {
        at_eof = true;
    }
    *readres = count;
    return true;
}

// A false result does not restore anything: bytes read before the end of data are consumed.
bool
pgp_source_t::read_eq(void *buf, size_t len)
{
    size_t res = 0;
    return read(buf, len, &res) && (res == len);
}

// Works entirely inside the cache, hence the length limit and the failure when there is no cache.
// Coming up short is success with a smaller *peeked, so callers must compare it with len.
bool
pgp_source_t::peek(void *buf, size_t len, size_t *peeked)
{
    if (failed || !cache || len > PGP_INPUT_CACHE_SIZE) {
        return false;
    }
    if (at_eof) {
        *peeked = 0;
        return true;
    }

    bool readahead = cache->readahead;
    if (size_known) {
        uint64_t rest = bytes_read < size ? size - bytes_read : 0;
        if (len > rest) {
            len = rest;
            readahead = false;
        }
    }

    size_t held = cache->fill - cache->pos;
    if (held >= len) {
        if (buf) {
            std::memcpy(buf, cache->data + cache->pos, len);
        }
        *peeked = len;
        return true;
    }

    // Moves the unread bytes to the front so that the free room is contiguous. With pos 32760 and
    // fill 32768, 8 bytes move and 32760 become free; without this a long peek could not fit.
    if (cache->pos) {
        std::memmove(cache->data, cache->data + cache->pos, held);
        cache->pos = 0;
        cache->fill = held;
    }

    while (cache->fill < len) {
        size_t want = (readahead ? PGP_INPUT_CACHE_SIZE : len) - cache->fill;
        if (size_known) {
            uint64_t rest = size - bytes_read; // len was cut to this above
            // Bytes already cached are not yet counted in bytes_read, so they come off the
            // remainder: size 100, bytes_read 40 and fill 10 leave 50 to fetch.
            rest = rest > cache->fill ? rest - cache->fill : 0;
            want = std::min<uint64_t>(want, rest);
        }
        size_t got = 0;
        if (want && (!read_fn || !read_fn(this, cache->data + cache->fill, want, &got) ||
                     got > want)) {
            failed = true;
            return false;
        }
        // Nothing more to fetch, either because the callback gave nothing or because the known
        // size is fully cached. at_eof stays unset, since the cached bytes are still unread.
        if (!got) {
            if (buf) {
                std::memcpy(buf, cache->data, cache->fill);
            }
            *peeked = cache->fill;
            return true;
        }
        cache->fill += got;
    }

    if (buf) {
        std::memcpy(buf, cache->data, len);
    }
    *peeked = len;
    return true;
}

bool
pgp_source_t::peek_eq(void *buf, size_t len)
{
    size_t res = 0;
    return peek(buf, len, &res) && (res == len);
}

void
pgp_source_t::skip(size_t len)
{
    // A file that grew after opening holds cached bytes past its known size: never skip into
    // them, or the source would report no data without ever reaching its end.
    if (size_known) {
        uint64_t rest = size > bytes_read ? size - bytes_read : 0;
        if (len > rest) {
            len = static_cast<size_t>(rest);
        }
    }
    // Fast path without copying. It never sets at_eof, even on the last byte; the next read() or
    // eof() finds the end.
    if (cache && (cache->fill - cache->pos >= len)) {
        cache->pos += len;
        bytes_read += len;
        return;
    }

    size_t  res = 0;
    uint8_t sbuf[16];
    // Short skips use the stack and avoid an allocation. The buffer is wiped because the skipped
    // bytes may be secret.
    if (len < sizeof(sbuf)) {
        (void) read(sbuf, len, &res);
        secure_clear(sbuf, sizeof(sbuf));
        return;
    }
    if (eof()) {
        return;
    }

    size_t            bufsize = std::min<size_t>(len, PGP_INPUT_CACHE_SIZE);
    qel::secure_bytes tmp;
    try {
        tmp.resize(bufsize);
    } catch (const std::bad_alloc &) {
        failed = true;
        return;
    }
    // eof() is false for a failed source, so the loop also has to stop on a failed or empty read.
    while (len && !eof()) {
        if (!read(tmp.data(), std::min(len, bufsize), &res) || !res) {
            return;
        }
        len -= res;
    }
}

qel_result_t
pgp_source_t::finish()
{
    return finish_fn ? finish_fn(this) : QEL_SUCCESS;
}

// Peeks one byte, which may call read_fn and block on an interactive input. Loops that wait for
// the end must check error() as well, as a failure never turns this true.
bool
pgp_source_t::eof()
{
    if (at_eof) {
        return true;
    }
    size_t res = 0;
    if (!peek(nullptr, 1, &res)) {
        return false;
    }
    return !res;
}

void
pgp_source_t::close()
{
    if (close_fn) {
        close_fn(this);
        // A second close must not release the parameter block again.
        close_fn = nullptr;
    }
    cache.reset();
}

// A lone CR is not a line end, whether another character or the end of data follows it.
bool
pgp_source_t::skip_eol()
{
    uint8_t eol[2];
    size_t  res = 0;
    if (!peek(eol, 2, &res) || !res) {
        return false;
    }
    if (eol[0] == '\n') {
        skip(1);
        return true;
    }
    if ((res == 2) && (eol[0] == '\r') && (eol[1] == '\n')) {
        skip(2);
        return true;
    }
    return false;
}

// Reaching the end of data also gives true; false means that peeking failed.
bool
pgp_source_t::skip_chars(const std::string &chars)
{
    while (true) {
        uint8_t ch = 0;
        size_t  res = 0;
        if (!peek(&ch, 1, &res)) {
            return false;
        }
        if (!res || (chars.find(static_cast<char>(ch)) == std::string::npos)) {
            return true;
        }
        skip(1);
    }
}

// Needs the LF within the first len - 1 bytes: with len 5, "abc\n" is found but "abcd\n" is not. A
// last line without LF also fails, with *readres giving its length and no terminating zero
// written.
bool
pgp_source_t::peek_line(char *buf, size_t len, size_t *readres)
{
    *readres = 0;
    if (!len) {
        return false;
    }
    // Room for the terminating zero; peek cannot look further than the cache.
    size_t limit = std::min<size_t>(len - 1, PGP_INPUT_CACHE_SIZE);
    size_t window = 64;
    size_t scanned = 0;

    while (scanned < limit) {
        // The look-ahead grows to 64, 192, then 448 bytes, so short lines stay cheap. Each peek
        // copies from the line's start again, but only bytes from `scanned` on are searched.
        size_t want = std::min(scanned + window, limit);
        size_t got = 0;
        if (!peek(buf, want, &got)) {
            return false;
        }
        for (size_t i = scanned; i < got; i++) {
            if (buf[i] != '\n') {
                continue;
            }
            // For "ab\r\n" the LF is at index 3 and the CR before it moves the end to 2. The CR
            // may lie in an earlier window, since buf holds the whole line so far.
            size_t end = (i > 0 && buf[i - 1] == '\r') ? i - 1 : i;
            buf[end] = '\0';
            *readres = end;
            return true;
        }
        scanned = got;
        *readres = got;
        if (got < want) {
            return false;
        }
        window *= 2;
    }
    return false;
}

/* ---------------------------------------------------------------------------------------------
 * Destinations
 * ------------------------------------------------------------------------------------------- */

bool
init_dst_common(pgp_dest_t *dst, size_t paramsize)
{
    dst->write_fn = nullptr;
    dst->finish_fn = nullptr;
    dst->close_fn = nullptr;
    dst->type = PGP_STREAM_NULL;
    dst->write_error = QEL_SUCCESS;
    dst->bytes_written = 0;
    dst->param = nullptr;
    dst->write_through = false;
    try {
        dst->cache.assign(PGP_OUTPUT_CACHE_SIZE, 0);
    } catch (const std::exception &) {
        return false;
    }
    dst->cache_len = 0;
    dst->finished = false;
    if (!paramsize) {
        return true;
    }
    dst->param = std::calloc(1, paramsize);
    if (!dst->param) {
        QEL_LOG("allocation failed");
        return false;
    }
    return true;
}

// Collects small writes and hands the callback full blocks where it can. A write without a
// callback or after an error is dropped silently, so callers may write many pieces and check
// write_error once.
void
dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    if (!len || !dst->write_fn || dst->write_error) {
        return;
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    size_t         csize = dst->cache.size();

    // Tops up the cache and sends it as one full block, which keeps the byte order. With 32000
    // bytes held and 1000 coming, 768 complete the block and 232 remain for the code below.
    if (dst->cache_len && (dst->cache_len + len > csize)) {
        size_t part = csize - dst->cache_len;
        std::memcpy(dst->cache.data() + dst->cache_len, data, part);
        data += part;
        len -= part;
        dst->write_error = dst->write_fn(dst, dst->cache.data(), csize);
        dst->bytes_written += csize;
        dst->cache_len = 0;
        if (dst->write_error) {
            return;
        }
    }
    if (!len) {
        return;
    }
    if (!dst->write_through && (dst->cache_len + len <= csize)) {
        std::memcpy(dst->cache.data() + dst->cache_len, data, len);
        dst->cache_len += len;
        return;
    }
    // Reached for write-through sinks and for data larger than the cache. The cache is empty here,
    // so nothing held back is overtaken.
    dst->write_error = dst->write_fn(dst, data, len);
    if (!dst->write_error) {
        dst->bytes_written += len;
    }
}

void
dst_write(pgp_dest_t *dst, const std::vector<uint8_t> &buf)
{
    dst_write(dst, buf.data(), buf.size());
}

void
dst_printf(pgp_dest_t *dst, const char *format, ...)
{
    char    buf[2048];
    va_list ap;
    va_start(ap, format);
    int len = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (len < 0) {
        return;
    }
    // vsnprintf returns the length the whole text would have had, so it must be cut to what buf
    // really holds before writing.
    if (static_cast<size_t>(len) >= sizeof(buf)) {
        QEL_LOG("too long dst_printf");
        len = sizeof(buf) - 1;
    }
    dst_write(dst, buf, static_cast<size_t>(len));
}

void
dst_flush(pgp_dest_t *dst)
{
    if (!dst->cache_len || !dst->write_fn || dst->write_error) {
        return;
    }
    dst->write_error = dst->write_fn(dst, dst->cache.data(), dst->cache_len);
    dst->bytes_written += dst->cache_len;
    dst->cache_len = 0;
}

qel_result_t
dst_finish(pgp_dest_t *dst)
{
    if (dst->finished) {
        return QEL_SUCCESS;
    }
    // Flushes first, because the finish callback may append a trailer that has to follow all
    // cached data. Take the result from the first call: later ones give success without doing
    // anything.
    dst_flush(dst);
    qel_result_t ret = dst->finish_fn ? dst->finish_fn(dst) : QEL_SUCCESS;
    dst->finished = true;
    return ret;
}

void
dst_close(pgp_dest_t *dst, bool discard)
{
    // Discarding skips both flush and finish, so cached bytes are dropped. Otherwise the finish
    // result is lost here; callers who need it must call dst_finish first.
    if (!discard && !dst->finished) {
        dst_flush(dst);
        if (dst->finish_fn) {
            (void) dst->finish_fn(dst);
        }
        dst->finished = true;
    }
    if (dst->close_fn) {
        dst->close_fn(dst, discard);
        // A second close must not release the parameter block again.
        dst->close_fn = nullptr;
    }
}

qel_result_t
dst_write_src(pgp_source_t *src, pgp_dest_t *dst, uint64_t limit)
{
    qel::secure_bytes buf;
    try {
        buf.resize(PGP_INPUT_CACHE_SIZE);
    } catch (const std::bad_alloc &) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    uint64_t total = 0;
    while (!src->at_eof) {
        size_t read = 0;
        if (!src->read(buf.data(), PGP_INPUT_CACHE_SIZE, &read)) {
            return QEL_ERROR_UNKNOWN;
        }
        if (!read) {
            break; // a successful read of nothing is the end of the data
        }
        total += read;
        // Checked before the chunk is written, but earlier chunks have already gone out. With
        // limit 40000 and 50000 bytes of input, the first 32768 are written and the second chunk
        // fails.
        if (limit && total > limit) {
            return QEL_ERROR_UNKNOWN;
        }
        if (!dst) {
            continue;
        }
        dst_write(dst, buf.data(), read);
        if (dst->write_error) {
            QEL_LOG("failed to output data");
            return QEL_ERROR_FILE_WRITE;
        }
    }
    if (!dst) {
        return QEL_SUCCESS;
    }
    // Flushing brings out errors of bytes still in the cache, so the returned code covers the
    // whole copy.
    dst_flush(dst);
    return dst->write_error;
}

/* ---------------------------------------------------------------------------------------------
 * Owning wrappers
 * ------------------------------------------------------------------------------------------- */

namespace qel {

Source::~Source()
{
    // Closes the owned record, not what an overridden src() returns. Members of derived classes
    // are already destroyed, so a close callback must not depend on them.
    src_.close();
}

Dest::~Dest()
{
    // May still write, since closing finishes an unfinished sink. Any sink beneath it must
    // therefore outlive this object.
    dst_close(&dst_, discard_);
}

} // namespace qel
