#include "cli-platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

FILE *
cli_open_tty(const char *mode)
{
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    // Only the access part of the mode counts: fopen's creating and truncating mean nothing for
    // the terminal, and extensions such as "e" or "c" are not for fdopen.
    bool update = std::strchr(mode, '+') != nullptr;
    int  flags = O_NOCTTY | O_CLOEXEC;
    const char *fmode;
    switch (mode[0]) {
    case 'r':
        flags |= update ? O_RDWR : O_RDONLY;
        fmode = update ? "r+" : "r";
        break;
    case 'w':
        flags |= update ? O_RDWR : O_WRONLY;
        fmode = update ? "w+" : "w";
        break;
    case 'a':
        flags |= (update ? O_RDWR : O_WRONLY) | O_APPEND;
        fmode = update ? "a+" : "a";
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open("/dev/tty", flags);
    if (fd < 0) {
        return nullptr;
    }
    FILE *fp = ::fdopen(fd, fmode);
    if (!fp) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return fp;
}

bool
cli_disable_core_dumps()
{
    struct rlimit limit = {};
    limit.rlim_cur = 0;
    limit.rlim_max = 0;
    bool ok = ::setrlimit(RLIMIT_CORE, &limit) == 0;
#ifdef __linux__
    // A core pattern that pipes to a program ignores the size limit; a process that is not
    // dumpable gives it nothing.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        ok = false;
    }
#endif
    return ok;
}
