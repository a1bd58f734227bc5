/*
 * Decides whether a diagnostic line is wanted and sends it either to its stream or to a per-thread
 * list. log_line asks qel_log_switch first, which combines a setting read once from the
 * environment with a process-wide suppression count. If a LogCapture is active on the calling
 * thread, the finished text is stored with its stream, and log_replay prints it later without
 * asking the switch again.
 */
#include "lib/logging.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <limits>

namespace {
// Atomic: bulk loads read the switch on worker threads while a caller may stop logging.
enum class LogFlag { Unread, Off, On };
std::atomic<LogFlag>  log_flag{LogFlag::Unread};
std::atomic<uint64_t> log_suppress{0};
} // namespace

bool
qel_log_switch()
{
    LogFlag flag = log_flag.load(std::memory_order_relaxed);
    if (flag == LogFlag::Unread) {
        // Unset or exactly "0" means off; any other value, even an empty one, means on. Later
        // changes to the variable have no effect.
        const char *var = std::getenv("QEL_LOG_CONSOLE");
        flag = (var && std::strcmp(var, "0") != 0) ? LogFlag::On : LogFlag::Off;
        log_flag.store(flag, std::memory_order_relaxed);
    }
    return flag == LogFlag::On && log_suppress.load(std::memory_order_relaxed) == 0;
}

void
qel_log_stop()
{
    // A failed exchange reloads cur, so the limit is tested again on each round. The count stops
    // at its maximum here and at 0 in qel_log_continue, so it cannot wrap round.
    uint64_t cur = log_suppress.load(std::memory_order_relaxed);
    while (cur < std::numeric_limits<uint64_t>::max() &&
           !log_suppress.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
    }
}

void
qel_log_continue()
{
    uint64_t cur = log_suppress.load(std::memory_order_relaxed);
    while (cur > 0 && !log_suppress.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
}

namespace qel {

namespace {
thread_local std::vector<LogCapture::Line> *log_capture = nullptr;
} // namespace

// Remembering the previous list lets captures nest, provided they end in reverse order on the same
// thread.
LogCapture::LogCapture(std::vector<Line> &lines) : prev_(log_capture)
{
    log_capture = &lines;
}

LogCapture::~LogCapture()
{
    log_capture = prev_;
}

void
log_replay(const std::vector<LogCapture::Line> &lines)
{
    for (const auto &line : lines) {
        std::fwrite(line.text.data(), 1, line.text.size(), line.stream);
    }
}

const char *
log_source_name(const char *file, char *buf, std::size_t len)
{
    if (!file || !len) {
        return "";
    }
    std::size_t n = std::strlen(file);
    const char *dot = std::strrchr(file, '.');
    const char *slash = std::strrchr(file, '/');
    // A dot counts only after the last slash: "src/lib/keygen.cpp" is cut from 18 to 14
    // characters, while "a.b/file" stays whole.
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
    if (log_capture) {
        char head[1024];
        int  hlen = std::snprintf(
          head, sizeof(head), "[%s() %s:%d] ", func, log_source_name(file, src, sizeof(src)), line);
        std::string text(head, hlen > 0 ? std::min<size_t>(hlen, sizeof(head) - 1) : 0);
        va_list     ap;
        va_start(ap, fmt);
        va_list ap2;
        va_copy(ap2, ap);
        // Measures the text first, on a copy because formatting uses up a va_list. The extra byte
        // below is for the NUL and is cut off again.
        int blen = std::vsnprintf(nullptr, 0, fmt, ap2);
        va_end(ap2);
        if (blen > 0) {
            size_t at = text.size();
            text.resize(at + static_cast<size_t>(blen) + 1);
            std::vsnprintf(&text[at], static_cast<size_t>(blen) + 1, fmt, ap);
            text.resize(at + static_cast<size_t>(blen));
        }
        va_end(ap);
        text.push_back('\n');
        log_capture->push_back({stream, std::move(text)});
        return;
    }
    std::fprintf(stream, "[%s() %s:%d] ", func, log_source_name(file, src, sizeof(src)), line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stream, fmt, ap);
    va_end(ap);
    std::fputc('\n', stream);
}

} // namespace qel
