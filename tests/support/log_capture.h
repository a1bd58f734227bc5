// Test helpers for the library's diagnostic lines: logging switched on for the test program,
// capture of what is written to standard error, and the parsing of one diagnostic line.
#ifndef QEL_TESTS_SUPPORT_LOG_CAPTURE_H
#define QEL_TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstdlib>
#include <functional>
#include <string>

namespace qel_test {

// The library reads QEL_LOG_CONSOLE once per process, on its first diagnostic: every program
// that includes this header switches it on before main, so that no test finds it read as off.
inline const bool log_console_on = (setenv("QEL_LOG_CONSOLE", "1", 1), true);

// Collects what is written to standard error while it lives (or until text() is called).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // What was written so far; ends the capture, so call it once.
    std::string text();

  private:
    bool taken_ = false;
};

// Runs `body` and returns what it wrote to standard error.
std::string logged(const std::function<void()> &body);

// The message of `out` when `out` is exactly one diagnostic line written by `func` in `source`
// (the source as diagnostics name it, e.g. "src/lib/crypto/symmetric"); "" otherwise.
std::string log_message(const std::string &out, const std::string &func, const std::string &source);
// True when `out` is exactly that one line, with the message `msg`.
bool is_log_line(const std::string &out,
                 const std::string &func,
                 const std::string &source,
                 const std::string &msg);

// True when `text` (diagnostics, a program's output) contains `part`.
bool contains(const std::string &text, const std::string &part);

} // namespace qel_test

#endif
