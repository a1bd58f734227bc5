// The temporary-file sink: output goes to a new file next to the target and is moved into place
// only when the sink is finished without error.
#include "packets/stream-common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/file-utils.h"
#include "lib/logging.h"

// Diagnostics name the unit the stream kinds belong to.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-common"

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
