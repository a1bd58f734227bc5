// Thin wrappers over POSIX file calls, path joining and the home directory.
#ifndef QEL_COMMON_FILE_UTILS_H
#define QEL_COMMON_FILE_UTILS_H

#include <cstdio>
#include <string>
#include <dirent.h>
#include <sys/stat.h>

int   qel_unlink(const char *filename);
int   qel_stat(const char *filename, struct stat *statbuf);
int   qel_open(const char *filename, int oflag, int pmode);
// Null when `fd` is not an open descriptor, without calling fdopen.
FILE *qel_fdopen(int fildes, const char *mode);
int   qel_rename(const char *oldpath, const char *newpath);
DIR * qel_opendir(const char *path);
// Name of the next entry other than "." and ".."; empty when there is none.
std::string qel_readdir_name(DIR *dir);

namespace qel {
namespace path {
// stat succeeds and the path is a directory (is_dir) or a regular file (!is_dir).
bool exists(const std::string &path, bool is_dir = false);
std::string append(const std::string &path, const std::string &name);
// $HOME (even when empty), else the password database's home, else ""; joined with `sdir`.
std::string HOME(const std::string &sdir = "");
} // namespace path
} // namespace qel

#endif
