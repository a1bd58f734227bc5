// Time conversion shared by the library and the programs.
#ifndef QEL_COMMON_TIME_UTILS_H
#define QEL_COMMON_TIME_UTILS_H

#include <cstdint>
#include <ctime>
#include <string>

// time_t is 64 bits wide on every supported platform, so no date is past its limit.
bool        qel_y2k38_warning(int64_t t);
void        qel_gmtime(int64_t t, struct tm &tm);
// ctime_r's local-time text, trailing newline included.
std::string qel_ctime(int64_t t);

#endif
