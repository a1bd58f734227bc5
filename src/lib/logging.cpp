#include "lib/logging.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
enum class LogFlag { Unread, Off, On };
LogFlag log_flag = LogFlag::Unread;
uint64_t log_suppress = 0;
} // namespace

bool
qel_log_switch()
{
    if (log_flag == LogFlag::Unread) {
        const char *var = std::getenv("QEL_LOG_CONSOLE");
        log_flag = (var && std::strcmp(var, "0") != 0) ? LogFlag::On : LogFlag::Off;
    }
    return log_flag == LogFlag::On && log_suppress == 0;
}

void
qel_log_stop()
{
    if (log_suppress < std::numeric_limits<uint64_t>::max()) {
        log_suppress++;
    }
}

void
qel_log_continue()
{
    if (log_suppress > 0) {
        log_suppress--;
    }
}

namespace qel {

const char *
log_source_name(const char *file, char *buf, std::size_t len)
{
    if (!file || !len) {
        return "";
    }
    std::size_t n = std::strlen(file);
    const char *dot = std::strrchr(file, '.');
    const char *slash = std::strrchr(file, '/');
    if (dot && (!slash || dot > slash)) {
        n = static_cast<std::size_t>(dot - file);
    }
    if (n >= len) {
        n = len - 1;
    }
    std::memcpy(buf, file, n);
    buf[n] = '\0';
    return buf;
}

void
log_line(std::FILE *stream, const char *func, const char *file, int line, const char *fmt, ...)
{
    if (!qel_log_switch() || !stream) {
        return;
    }
    char src[512];
    std::fprintf(stream, "[%s() %s:%d] ", func, log_source_name(file, src, sizeof(src)), line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stream, fmt, ap);
    va_end(ap);
    std::fputc('\n', stream);
}

} // namespace qel
