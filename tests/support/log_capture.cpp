/*
 * Captures standard error through GoogleTest and checks diagnostic lines. logged wraps a call in a
 * LogCapture; its text can go to log_message or is_log_line, which share one strict parser.
 */
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

namespace qel_test {

namespace {

// The message of the one diagnostic line "[func() source:LINE] message\n" that `out` is.
std::optional<std::string>
one_line_message(const std::string &out, const std::string &func, const std::string &source)
{
    const std::string prefix = "[" + func + "() " + source + ":";
    if (out.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const size_t close = out.find("] ", prefix.size());
    // The first character that is not a digit must be the closing bracket, and at least one digit
    // must come before it.
    if (close == std::string::npos || close == prefix.size() ||
        out.find_first_not_of("0123456789", prefix.size()) != close) {
        return std::nullopt;
    }
    if (out.back() != '\n' || out.find('\n') != out.size() - 1) {
        return std::nullopt;
    }
    // Drops "] " and the newline, three characters: "[f() a:12] hi\n" has 14, close is 9, and 2
    // remain.
    return out.substr(close + 2, out.size() - close - 3);
}

} // namespace

LogCapture::LogCapture()
{
    (void) log_console_on;
    testing::internal::CaptureStderr();
}

LogCapture::~LogCapture()
{
    // Ends a capture that nobody read, as when the body throws in logged; GoogleTest allows one
    // stderr capture at a time.
    if (!taken_) {
        text();
    }
}

std::string
LogCapture::text()
{
    std::fflush(stderr);
    taken_ = true;
    return testing::internal::GetCapturedStderr();
}

std::string
logged(const std::function<void()> &body)
{
    LogCapture capture;
    body();
    return capture.text();
}

std::string
log_message(const std::string &out, const std::string &func, const std::string &source)
{
    // An empty message also gives "", so use is_log_line to tell it from a mismatch.
    return one_line_message(out, func, source).value_or("");
}

bool
is_log_line(const std::string &out,
            const std::string &func,
            const std::string &source,
            const std::string &msg)
{
    auto got = one_line_message(out, func, source);
    return got && *got == msg;
}

bool
contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace qel_test
