// Sources and sinks on file descriptors: files, standard input and standard output.
#include "packets/stream-common.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file-utils.h"
#include "lib/logging.h"

// Diagnostics name the unit the stream kinds belong to.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-common"

namespace {

struct pgp_source_file_param_t {
    int fd;
};

} // namespace

/* ---------------------------------------------------------------------------------------------
 * Sources
 * ------------------------------------------------------------------------------------------- */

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

/* ---------------------------------------------------------------------------------------------
 * Destinations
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
    // A device or pipe is written where it is; discarding must not remove it.
    bool special = false;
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
        special = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
    }
    int flags = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
    int fd = qel_open(path, flags, 0600);
    if (fd < 0) {
        QEL_LOG("failed to create file '%s'. Error %d.", path, errno);
        return QEL_ERROR_FILE_WRITE;
    }
    qel_result_t ret = init_fd_dest(dst, fd, special ? "" : path);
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
