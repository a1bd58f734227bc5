/*
 * Passes file operations straight to POSIX, adding a descriptor check before fdopen and a
 * directory reader that skips the two dot entries. The plain wrappers return whatever the system
 * call returns. The path helpers build on them and on each other: exists asks qel_stat, and HOME
 * joins its result through append, which relies on is_slash.
 */
#include "common/file-utils.h"
#include "common/str-utils.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

int
qel_unlink(const char *filename)
{
    return unlink(filename);
}

int
qel_stat(const char *filename, struct stat *statbuf)
{
    return stat(filename, statbuf);
}

int
qel_open(const char *filename, int oflag, int pmode)
{
    return open(filename, oflag, pmode);
}

FILE *
qel_fdopen(int fildes, const char *mode)
{
    if (fcntl(fildes, F_GETFD) == -1) {
        return nullptr;
    }
    return fdopen(fildes, mode);
}

int
qel_rename(const char *oldpath, const char *newpath)
{
    return rename(oldpath, newpath);
}

DIR *
qel_opendir(const char *path)
{
    return opendir(path);
}

std::string
qel_readdir_name(DIR *dir)
{
    struct dirent *ent;
    while ((ent = readdir(dir)) != nullptr) {
        if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) {
            continue;
        }
        return ent->d_name;
    }
    return "";
}

namespace qel {
namespace path {

// stat follows symbolic links, so a link to a directory counts as a directory. Sockets, pipes and
// devices match neither kind.
bool
exists(const std::string &path, bool is_dir)
{
    struct stat st = {};
    if (qel_stat(path.c_str(), &st) != 0) {
        return false;
    }
    return is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// "a" and "b" give "a/b", while "a/" and "b" are joined as they are. An empty side adds no slash,
// so a relative name stays relative.
std::string
append(const std::string &path, const std::string &name)
{
    if (path.empty() || name.empty() || is_slash(path.back()) || is_slash(name.front())) {
        return path + name;
    }
    return path + "/" + name;
}

std::string
HOME(const std::string &sdir)
{
    std::string home;
    const char *env = std::getenv("HOME");
    if (env) {
        home = env;
    } else {
        // getpwuid answers with static storage, so the directory is copied into the string at
        // once.
        struct passwd *pw = getpwuid(getuid());
        if (pw && pw->pw_dir) {
            home = pw->pw_dir;
        }
    }
    return sdir.empty() ? home : append(home, sdir);
}

} // namespace path
} // namespace qel
