/*
 * Converts 64-bit seconds through the reentrant POSIX calls, which fill a caller's buffer instead
 * of shared static storage.
 */
#include "common/time-utils.h"

bool
qel_y2k38_warning(int64_t)
{
    return false;
}

void
qel_gmtime(int64_t t, struct tm &tm)
{
    time_t tt = static_cast<time_t>(t);
    gmtime_r(&tt, &tm);
}

std::string
qel_ctime(int64_t t)
{
    char buf[64] = {0};
    time_t tt = static_cast<time_t>(t);
    if (!ctime_r(&tt, buf)) {
        return "";
    }
    return buf;
}
