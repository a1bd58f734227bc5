// The temporary-file sink: output goes to a new file next to the target and is moved into place
// only when the sink is finished without error.
#include "packets/stream-common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/file-utils.h"
#include "lib/logging.h"

// Diagnostics name the unit the stream kinds belong to.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-common"

static const size_t TMPFILE_SUFFIX_LEN = sizeof(PGP_TMPFILE_SUFFIX) - 1;

namespace {

// The rename flag that refuses an existing target (the kernel's value, for C libraries that do
// not name it).
constexpr unsigned MOVE_NOREPLACE = 1;

int
rename_noreplace(const char *from, const char *to)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, MOVE_NOREPLACE);
#elif defined(SYS_renameat2)
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, MOVE_NOREPLACE));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Moves `from` to `to` unless a file of that name exists: the refusal and the move are one step,
// so that a file created at the target meanwhile is never replaced. 0 on success; else -1 with
// errno, EEXIST for an existing target.
int
move_noreplace(const char *from, const char *to)
{
    if (rename_noreplace(from, to) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // The kernel or the file system cannot refuse in the rename: a hard link refuses an
    // existing name the same way, and the temporary name goes afterwards.
    if (::link(from, to) == 0) {
        qel_unlink(from);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return -1;
    }
    // No hard links either (old kernels on FAT and the like): a check before the rename is all
    // that is left.
    struct stat st = {};
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return qel_rename(from, to);
}

} // namespace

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
        if (!param->overwrite) {
            // No check ahead of the move: a file could appear between the two.
            if (move_noreplace(tmp.c_str(), target.c_str()) == 0) {
                return QEL_SUCCESS;
            }
            if (errno == EEXIST) {
                QEL_LOG("target path already exists");
            } else {
                QEL_LOG("failed to rename temporary path to target file: %s",
                        std::strerror(errno));
            }
            qel_unlink(tmp.c_str());
            return QEL_ERROR_BAD_STATE;
        }
        struct stat st = {};
        if (qel_stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::rmdir(target.c_str()) != 0) {
            QEL_LOG("failed to remove directory");
            qel_unlink(tmp.c_str());
            return QEL_ERROR_BAD_STATE;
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
    // A device, pipe or socket is written in place: moving a file over it would replace the
    // node itself (a save to /dev/null would put a regular file there).
    struct stat st = {};
    if ((qel_stat(path, &st) == 0) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return init_file_dest(dst, path, overwrite);
    }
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
