#include "packets/stream-common.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file-utils.h"
#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"

namespace {

struct pgp_source_file_param_t {
    int fd;
};

// Largest buffer a memory sink can describe with its 32-bit capacity.
constexpr uint64_t MEM_DEST_MAX = UINT32_MAX;

} // namespace

/* ---------------------------------------------------------------------------------------------
 * Generic source operations
 * ------------------------------------------------------------------------------------------- */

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
        if (readahead && left <= PGP_INPUT_CACHE_SIZE) {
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
    if (size_known && bytes_read >= size) {
        at_eof = true;
    }
    *readres = count;
    return true;
}

bool
pgp_source_t::read_eq(void *buf, size_t len)
{
    size_t res = 0;
    return read(buf, len, &res) && (res == len);
}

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

    if (cache->pos) {
        std::memmove(cache->data, cache->data + cache->pos, held);
        cache->pos = 0;
        cache->fill = held;
    }

    while (cache->fill < len) {
        size_t want = (readahead ? PGP_INPUT_CACHE_SIZE : len) - cache->fill;
        if (size_known) {
            uint64_t rest = size - bytes_read; // len was cut to this above
            rest = rest > cache->fill ? rest - cache->fill : 0;
            want = std::min<uint64_t>(want, rest);
        }
        size_t got = 0;
        if (want && (!read_fn || !read_fn(this, cache->data + cache->fill, want, &got) ||
                     got > want)) {
            failed = true;
            return false;
        }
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
    if (cache && (cache->fill - cache->pos >= len)) {
        cache->pos += len;
        bytes_read += len;
        return;
    }

    size_t  res = 0;
    uint8_t sbuf[16];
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
        size_t want = std::min(scanned + window, limit);
        size_t got = 0;
        if (!peek(buf, want, &got)) {
            return false;
        }
        for (size_t i = scanned; i < got; i++) {
            if (buf[i] != '\n') {
                continue;
            }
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
 * Source kinds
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

static bool
file_src_read(pgp_source_t *src, void *buf, size_t len, size_t *readres)
{
    auto *param = static_cast<pgp_source_file_param_t *>(src->param);
    if (!param) {
        return false;
    }
    ssize_t res;
    do {
        res = ::read(param->fd, buf, len);
    } while (res < 0 && errno == EINTR);
    if (res < 0) {
        return false;
    }
    *readres = static_cast<size_t>(res);
    return true;
}

static void
file_src_close(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_file_param_t *>(src->param);
    if (!param) {
        return;
    }
    // Standard input belongs to the process, not to us.
    if (src->type == PGP_STREAM_FILE) {
        ::close(param->fd);
    }
    std::free(param);
    src->param = nullptr;
}

qel_result_t
init_file_src(pgp_source_t *src, const char *path)
{
    struct stat st = {};
    if (qel_stat(path, &st) != 0) {
        QEL_LOG("can't stat '%s'", path);
        return QEL_ERROR_FILE_READ;
    }
    if (S_ISDIR(st.st_mode)) {
        QEL_LOG("source is directory");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    int fd = qel_open(path, O_RDONLY, 0);
    if (fd < 0) {
        QEL_LOG("can't open '%s'", path);
        return QEL_ERROR_FILE_READ;
    }
    if (!init_src_common(src, sizeof(pgp_source_file_param_t))) {
        ::close(fd);
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    static_cast<pgp_source_file_param_t *>(src->param)->fd = fd;
    src->read_fn = file_src_read;
    src->close_fn = file_src_close;
    src->type = PGP_STREAM_FILE;
    // Only a regular file has a meaningful stat size: a named pipe or a device reports 0 (or
    // anything), and trusting it would cut the data short.
    if (S_ISREG(st.st_mode)) {
        src->size = static_cast<uint64_t>(st.st_size);
        src->size_known = true;
    }
    return QEL_SUCCESS;
}

qel_result_t
init_stdin_src(pgp_source_t *src)
{
    if (!init_src_common(src, sizeof(pgp_source_file_param_t))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    static_cast<pgp_source_file_param_t *>(src->param)->fd = STDIN_FILENO;
    src->read_fn = file_src_read;
    src->close_fn = file_src_close;
    src->type = PGP_STREAM_STDIN;
    return QEL_SUCCESS;
}

static bool
mem_src_read(pgp_source_t *src, void *buf, size_t len, size_t *readres)
{
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    if (!param) {
        return false;
    }
    uint64_t rest = param->length > param->pos ? param->length - param->pos : 0;
    size_t   n = static_cast<size_t>(std::min<uint64_t>(len, rest));
    if (n) {
        std::memcpy(buf, static_cast<const uint8_t *>(param->memory) + param->pos, n);
    }
    param->pos += n;
    *readres = n;
    return true;
}

static void
mem_src_close(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    if (!param) {
        return;
    }
    if (param->owned) {
        if (param->memory && param->length) {
            secure_clear(const_cast<void *>(param->memory), static_cast<size_t>(param->length));
        }
        std::free(const_cast<void *>(param->memory));
    }
    std::free(param);
    src->param = nullptr;
}

qel_result_t
init_mem_src(pgp_source_t *src, const void *mem, size_t len, bool free)
{
    if (!mem && len) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!init_src_common(src, sizeof(pgp_source_mem_param_t))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    param->memory = mem;
    param->owned = free;
    param->length = len;
    param->pos = 0;
    src->read_fn = mem_src_read;
    src->close_fn = mem_src_close;
    src->finish_fn = nullptr;
    src->type = PGP_STREAM_MEMORY;
    src->size = len;
    src->size_known = true;
    return QEL_SUCCESS;
}

static bool
null_src_read(pgp_source_t *, void *, size_t, size_t *)
{
    return false;
}

qel_result_t
init_null_src(pgp_source_t *src)
{
    *src = pgp_source_t{};
    src->read_fn = null_src_read;
    src->type = PGP_STREAM_NULL;
    src->failed = true;
    return QEL_SUCCESS;
}

qel_result_t
read_mem_src(pgp_source_t *src, pgp_source_t *readsrc)
{
    pgp_dest_t dst;
    if (init_mem_dest(&dst, nullptr, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }

    qel_result_t ret = dst_write_src(readsrc, &dst, 0);
    if (!ret) {
        size_t len = mem_dest_held(&dst);
        void * mem = mem_dest_own_memory(&dst);
        if (len && !mem) {
            ret = QEL_ERROR_NULL_POINTER;
        } else if (init_mem_src(src, mem, len, true)) {
            std::free(mem);
            ret = QEL_ERROR_OUT_OF_MEMORY;
        }
    }
    // The sink no longer owns bytes it has handed over, so discarding leaves them alone.
    dst_close(&dst, true);
    return ret;
}

const void *
mem_src_get_memory(pgp_source_t *src, bool own)
{
    if (src->type != PGP_STREAM_MEMORY) {
        QEL_LOG("wrong function call");
        return nullptr;
    }
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    if (!param) {
        return nullptr;
    }
    if (own) {
        param->owned = false;
    }
    return param->memory;
}

/* ---------------------------------------------------------------------------------------------
 * Generic destination operations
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

void
dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    if (!len || !dst->write_fn || dst->write_error) {
        return;
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    size_t         csize = dst->cache.size();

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
    dst_flush(dst);
    qel_result_t ret = dst->finish_fn ? dst->finish_fn(dst) : QEL_SUCCESS;
    dst->finished = true;
    return ret;
}

void
dst_close(pgp_dest_t *dst, bool discard)
{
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
    dst_flush(dst);
    return dst->write_error;
}

/* ---------------------------------------------------------------------------------------------
 * File destinations
 * ------------------------------------------------------------------------------------------- */

static qel_result_t
file_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_file_param_t *>(dst->param);
    if (!param) {
        QEL_LOG("wrong param");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // write() may take fewer bytes than given (pipes, signals, full disks): go on until every
    // byte is out or a real error comes back.
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    while (len) {
        ssize_t res = ::write(param->fd, data, len);
        if (res < 0 && errno == EINTR) {
            continue;
        }
        // A non-blocking descriptor that is full: wait for room instead of losing the rest.
        if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd = {param->fd, POLLOUT, 0};
            if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        if (res <= 0) {
            param->last_errno = res < 0 ? errno : EIO;
            QEL_LOG("write failed, error %d", param->last_errno);
            return QEL_ERROR_FILE_WRITE;
        }
        data += res;
        len -= static_cast<size_t>(res);
    }
    param->last_errno = 0;
    return QEL_SUCCESS;
}

static void
file_dst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_file_param_t *>(dst->param);
    if (!param) {
        return;
    }
    // Standard output belongs to the process.
    if (dst->type == PGP_STREAM_FILE) {
        if (param->fd >= 0) {
            ::close(param->fd);
            param->fd = -1;
        }
        if (discard && !param->path.empty()) {
            qel_unlink(param->path.c_str());
        }
    }
    delete param;
    dst->param = nullptr;
}

qel_result_t
init_fd_dest(pgp_dest_t *dst, int fd, const char *path)
{
    if (!path) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!init_dst_common(dst, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    try {
        auto param = std::make_unique<pgp_dest_file_param_t>();
        param->fd = fd;
        param->path = path;
        dst->param = param.release();
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    dst->write_fn = file_dst_write;
    dst->close_fn = file_dst_close;
    dst->type = PGP_STREAM_FILE;
    return QEL_SUCCESS;
}

qel_result_t
init_file_dest(pgp_dest_t *dst, const char *path, bool overwrite)
{
    struct stat st = {};
    if (qel_stat(path, &st) == 0) {
        if (!overwrite) {
            QEL_LOG("file already exists: '%s'", path);
            return QEL_ERROR_FILE_WRITE;
        }
        // Only an empty directory can be replaced by the file.
        if (S_ISDIR(st.st_mode) && ::rmdir(path) != 0) {
            QEL_LOG("failed to remove directory: error %d", errno);
            return QEL_ERROR_BAD_PARAMETERS;
        }
    }
    int flags = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
    int fd = qel_open(path, flags, 0600);
    if (fd < 0) {
        QEL_LOG("failed to create file '%s'. Error %d.", path, errno);
        return QEL_ERROR_FILE_WRITE;
    }
    qel_result_t ret = init_fd_dest(dst, fd, path);
    if (ret) {
        ::close(fd);
    }
    return ret;
}

qel_result_t
init_stdout_dest(pgp_dest_t *dst)
{
    qel_result_t ret = init_fd_dest(dst, STDOUT_FILENO, "");
    if (ret) {
        return ret;
    }
    dst->type = PGP_STREAM_STDOUT;
    return QEL_SUCCESS;
}

static const size_t TMPFILE_SUFFIX_LEN = sizeof(PGP_TMPFILE_SUFFIX) - 1;

static qel_result_t
file_tmpdst_finish(pgp_dest_t *dst)
{
    auto *param = static_cast<pgp_dest_file_param_t *>(dst->param);
    if (!param) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        // The file replaces the target: its bytes must be on disk before the rename, or a crash
        // could leave an empty key store. Some file systems report a failed write only at close.
        if (param->fd >= 0) {
            if (!dst->write_error && ::fsync(param->fd) != 0 && errno != EINVAL) {
                param->last_errno = errno;
                QEL_LOG("write failed, error %d", param->last_errno);
                dst->write_error = QEL_ERROR_FILE_WRITE;
            }
            if (::close(param->fd) != 0 && !dst->write_error) {
                param->last_errno = errno;
                QEL_LOG("write failed, error %d", param->last_errno);
                dst->write_error = QEL_ERROR_FILE_WRITE;
            }
            param->fd = -1;
        }
        const std::string &tmp = param->path;
        if (tmp.size() < TMPFILE_SUFFIX_LEN) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // From here on a failure leaves nothing behind: the temporary file may hold a partial
        // output that nobody will ever pick up.
        if (dst->write_error) {
            QEL_LOG("output has a write error, not moving it into place");
            qel_unlink(tmp.c_str());
            return dst->write_error;
        }
        std::string target = tmp.substr(0, tmp.size() - TMPFILE_SUFFIX_LEN);
        struct stat st = {};
        if (qel_stat(target.c_str(), &st) == 0) {
            if (!param->overwrite) {
                QEL_LOG("target path already exists");
                qel_unlink(tmp.c_str());
                return QEL_ERROR_BAD_STATE;
            }
            if (S_ISDIR(st.st_mode) && ::rmdir(target.c_str()) != 0) {
                QEL_LOG("failed to remove directory");
                qel_unlink(tmp.c_str());
                return QEL_ERROR_BAD_STATE;
            }
        }
        if (qel_rename(tmp.c_str(), target.c_str()) != 0) {
            QEL_LOG("failed to rename temporary path to target file: %s", std::strerror(errno));
            qel_unlink(tmp.c_str());
            return QEL_ERROR_BAD_STATE;
        }
        return QEL_SUCCESS;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        qel_unlink(param->path.c_str());
        return QEL_ERROR_BAD_STATE;
    }
}

static void
file_tmpdst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_file_param_t *>(dst->param);
    if (!param) {
        return;
    }
    // A finished sink has already moved its file into place or removed it.
    if (!dst->finished && dst->type == PGP_STREAM_FILE && param->fd >= 0) {
        ::close(param->fd);
        param->fd = -1;
        if (discard) {
            qel_unlink(param->path.c_str());
        }
    }
    delete param;
    dst->param = nullptr;
}

qel_result_t
init_tmpfile_dest(pgp_dest_t *dst, const char *path, bool overwrite)
{
    try {
        std::string       tmpl = std::string(path) + PGP_TMPFILE_SUFFIX;
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0) {
            QEL_LOG("failed to create temporary file with template '%s'. Error %d.",
                    tmpl.c_str(), errno);
            return QEL_ERROR_FILE_WRITE;
        }
        qel_result_t ret = init_fd_dest(dst, fd, name.data());
        if (ret) {
            ::close(fd);
            qel_unlink(name.data());
            return ret;
        }
        static_cast<pgp_dest_file_param_t *>(dst->param)->overwrite = overwrite;
        dst->finish_fn = file_tmpdst_finish;
        dst->close_fn = file_tmpdst_close;
        return QEL_SUCCESS;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_BAD_STATE;
    }
}

/* ---------------------------------------------------------------------------------------------
 * Memory destinations
 * ------------------------------------------------------------------------------------------- */

static qel_result_t
mem_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    if (!param) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    uint64_t written = dst->bytes_written;
    if (param->discard_overflow) {
        if (written >= param->capacity) {
            return QEL_SUCCESS;
        }
        len = std::min<uint64_t>(len, param->capacity - written);
    }

    // All size arithmetic in 64 bits: a 32-bit sum could wrap and pass the checks.
    if (len > UINT64_MAX - written) {
        QEL_LOG("attempt to alloc more then allowed");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    uint64_t need = written + len;
    if (need > param->capacity) {
        if ((param->limit && need > param->limit) || need > MEM_DEST_MAX || !param->owned) {
            QEL_LOG("attempt to alloc more then allowed");
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        uint64_t newsize = (need * 2 + 4094) & ~static_cast<uint64_t>(4095);
        if (param->limit && newsize > param->limit) {
            newsize = param->limit;
        }
        newsize = std::min(newsize, MEM_DEST_MAX);

        uint8_t *newbuf;
        if (param->secure) {
            // A fresh buffer, so that no unwiped copy of the old one is left to the allocator.
            newbuf = static_cast<uint8_t *>(std::calloc(1, newsize));
            if (!newbuf) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
            if (param->memory) {
                std::memcpy(newbuf, param->memory, param->capacity);
                secure_clear(param->memory, param->capacity);
                std::free(param->memory);
            }
        } else {
            newbuf = static_cast<uint8_t *>(std::realloc(param->memory, newsize));
            if (!newbuf) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
            // Whatever lies between the old end and the write position must not be heap garbage.
            std::memset(newbuf + param->capacity, 0, newsize - param->capacity);
        }
        param->memory = newbuf;
        param->capacity = static_cast<unsigned>(newsize);
    }
    if (len) {
        std::memcpy(static_cast<uint8_t *>(param->memory) + written, buf, len);
    }
    return QEL_SUCCESS;
}

static void
mem_dst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    if (!param) {
        return;
    }
    if (param->owned) {
        if (param->secure && param->memory) {
            secure_clear(param->memory, param->capacity);
        }
        std::free(param->memory);
    }
    std::free(param);
    dst->param = nullptr;
}

qel_result_t
init_mem_dest(pgp_dest_t *dst, void *mem, size_t len)
{
    if (len > MEM_DEST_MAX) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (!init_dst_common(dst, sizeof(pgp_dest_mem_param_t))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    param->limit = static_cast<unsigned>(len);
    param->capacity = mem ? static_cast<unsigned>(len) : 0;
    param->memory = mem;
    param->owned = !mem;
    param->discard_overflow = false;
    param->secure = false;
    dst->write_fn = mem_dst_write;
    dst->close_fn = mem_dst_close;
    dst->type = PGP_STREAM_MEMORY;
    dst->write_through = true;
    return QEL_SUCCESS;
}

static qel_result_t
null_dst_write(pgp_dest_t *, const void *, size_t)
{
    return QEL_SUCCESS;
}

static void
null_dst_close(pgp_dest_t *, bool)
{
}

void
init_null_dest(pgp_dest_t *dst)
{
    dst->write_fn = null_dst_write;
    dst->finish_fn = nullptr;
    dst->close_fn = null_dst_close;
    dst->type = PGP_STREAM_NULL;
    dst->write_error = QEL_SUCCESS;
    dst->bytes_written = 0;
    dst->param = nullptr;
    dst->cache_len = 0;
    dst->write_through = true;
}

static pgp_dest_mem_param_t *
mem_dest_param(pgp_dest_t *dst)
{
    if (!dst || dst->type != PGP_STREAM_MEMORY) {
        QEL_LOG("wrong function call");
        return nullptr;
    }
    return static_cast<pgp_dest_mem_param_t *>(dst->param);
}

void *
mem_dest_get_memory(pgp_dest_t *dst)
{
    auto *param = mem_dest_param(dst);
    return param ? param->memory : nullptr;
}

size_t
mem_dest_held(pgp_dest_t *dst)
{
    auto *param = mem_dest_param(dst);
    if (!param) {
        return 0;
    }
    // bytes_written also counts what discard-overflow dropped.
    return static_cast<size_t>(std::min<uint64_t>(dst->bytes_written, param->capacity));
}

void *
mem_dest_own_memory(pgp_dest_t *dst)
{
    if (!dst || dst->type != PGP_STREAM_MEMORY) {
        QEL_LOG("wrong function call");
        return nullptr;
    }
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    if (!param) {
        QEL_LOG("null param");
        return nullptr;
    }
    if (!dst->finished) {
        dst_flush(dst);
        if (dst->finish_fn) {
            (void) dst->finish_fn(dst);
        }
        dst->finished = true;
    }

    size_t held = mem_dest_held(dst);
    if (!param->owned) {
        if (!held) {
            return nullptr;
        }
        void *res = std::malloc(held);
        if (res) {
            std::memcpy(res, param->memory, held);
        }
        return res;
    }

    if (!held) {
        if (param->secure && param->memory) {
            secure_clear(param->memory, param->capacity);
        }
        std::free(param->memory);
        param->memory = nullptr;
        param->capacity = 0;
        return nullptr;
    }

    void *res;
    if (param->secure) {
        res = std::malloc(held);
        if (!res) {
            return nullptr;
        }
        std::memcpy(res, param->memory, held);
        secure_clear(param->memory, param->capacity);
        std::free(param->memory);
    } else {
        res = std::realloc(param->memory, held);
        if (!res) {
            return nullptr;
        }
    }
    param->memory = res;
    param->owned = false;
    param->capacity = static_cast<unsigned>(held);
    return res;
}

void
mem_dest_discard_overflow(pgp_dest_t *dst, bool discard)
{
    auto *param = mem_dest_param(dst);
    if (param) {
        param->discard_overflow = discard;
    }
}

void
mem_dest_secure_memory(pgp_dest_t *dst, bool secure)
{
    auto *param = mem_dest_param(dst);
    if (param) {
        param->secure = secure;
    }
}

/* ---------------------------------------------------------------------------------------------
 * Owning wrappers
 * ------------------------------------------------------------------------------------------- */

namespace qel {

Source::~Source()
{
    src_.close();
}

MemorySource::MemorySource(const void *mem, size_t len)
{
    if (init_mem_src(&src_, mem, len, false)) {
        throw std::bad_alloc();
    }
}

MemorySource::MemorySource(pgp_source_t &src)
{
    qel_result_t ret = read_mem_src(&src_, &src);
    if (ret) {
        throw qel_exception(ret);
    }
}

MemorySource::~MemorySource()
{
    src_.close();
}

Dest::~Dest()
{
    dst_close(&dst_, discard_);
}

MemoryDest::MemoryDest(void *mem, size_t len)
{
    qel_result_t ret = init_mem_dest(&dst_, mem, len);
    if (ret == QEL_ERROR_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    if (ret) {
        throw qel_exception(ret);
    }
    discard_ = true;
}

MemoryDest::~MemoryDest()
{
    dst_close(&dst_, discard_);
}

std::vector<uint8_t>
MemoryDest::to_vector()
{
    const uint8_t *mem = static_cast<const uint8_t *>(memory());
    size_t         len = held();
    return mem ? std::vector<uint8_t>(mem, mem + len) : std::vector<uint8_t>();
}

secure_bytes
MemoryDest::to_secure_vector()
{
    const uint8_t *mem = static_cast<const uint8_t *>(memory());
    size_t         len = held();
    return mem ? secure_bytes(mem, mem + len) : secure_bytes();
}

} // namespace qel
