// Diagnostic lines: "[function() source:line] message\n" on standard error, written only while
// QEL_LOG_CONSOLE switches logging on and no caller has suppressed it.
#ifndef QEL_LIB_LOGGING_H
#define QEL_LIB_LOGGING_H

#include <cstdio>
#include <string>
#include <vector>

// True when a diagnostic line may be written now.
bool qel_log_switch();
// Suppress diagnostics (nestable) and lift one level of suppression again.
void qel_log_stop();
void qel_log_continue();

namespace qel {
// Writes one diagnostic line to `stream` when the switch allows; `file` may carry an extension,
// which is dropped.
void log_line(std::FILE *stream, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The source path as printed in diagnostics: relative to the source root, without extension.
const char *log_source_name(const char *file, char *buf, std::size_t len);

// While the object lives, the diagnostics of this thread that would be written are kept in
// `lines` instead: work done ahead of its turn, or on another thread, reports them later at the
// point where the work counts, through log_replay on the thread that owns the streams.
class LogCapture {
  public:
    struct Line {
        std::FILE * stream;
        std::string text;
    };
    explicit LogCapture(std::vector<Line> &lines);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

  private:
    std::vector<Line> *prev_;
};
// Writes captured lines to their streams, in order.
void log_replay(const std::vector<LogCapture::Line> &lines);

// Suppresses diagnostics for the lifetime of the object.
class LogStop {
  public:
    LogStop(bool stop = true) : stopped_(stop)
    {
        if (stopped_) {
            qel_log_stop();
        }
    }
    ~LogStop()
    {
        if (stopped_) {
            qel_log_continue();
        }
    }
    LogStop(const LogStop &) = delete;
    LogStop &operator=(const LogStop &) = delete;

  private:
    bool stopped_;
};
} // namespace qel

// A source file that carries on the diagnostics of a larger unit may name that unit instead:
// #undef QEL_LOG_SOURCE / #define QEL_LOG_SOURCE "src/lib/key_material" after its includes.
#ifndef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE __FILE__
#endif
#define QEL_LOG_FD(stream, ...) \
    qel::log_line((stream), __func__, QEL_LOG_SOURCE, __LINE__, __VA_ARGS__)
#define QEL_LOG(...) QEL_LOG_FD(stderr, __VA_ARGS__)

#endif
