// What a program left in the file system.
#ifndef QEL_TESTS_FILE_CHECKS_H
#define QEL_TESTS_FILE_CHECKS_H

#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace qel_test {

// Something (a file, a directory, ...) stands at `path`.
inline bool
exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The names in a directory but "." and "..", sorted; none when it cannot be read.
inline std::vector<std::string>
dir_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *                    dir = opendir(path.c_str());
    if (!dir) {
        return names;
    }
    while (dirent *ent = readdir(dir)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace qel_test

#endif
