// The log switch reads QEL_LOG_CONSOLE once per process, so each case runs in a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/exception.h"
#include "lib/logging.h"

namespace {

// Runs `body` in a child with QEL_LOG_CONSOLE set to `value` (unset for nullptr) and returns
// what the child wrote to standard error.
std::string
stderr_of_child(const char *value, const std::function<void()> &body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // A forked child inherits the parent's memory, so the parent must not have read the log switch
    // before this point, or the child would ignore the value set below.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        if (value) {
            setenv("QEL_LOG_CONSOLE", value, 1);
        } else {
            unsetenv("QEL_LOG_CONSOLE");
        }
        body();
        // _exit runs no exit handlers and flushes no stdio buffers: the test program's cleanup
        // does not run a second time, but standard error has to be flushed by hand.
        fflush(stderr);
        _exit(0);
    }
    // While the parent holds its own write end open, read never reports end of file and the loop
    // below would hang after the child is done.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // Draining the pipe before waitpid keeps a child with much output from blocking on a full pipe
    // while the parent waits for it.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A body that crashes or is killed by a signal fails here, so its missing output is not taken
    // for a silent log.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

void
write_line()
{
    QEL_LOG("hello %d", 42);
}

} // namespace

// Only an unset variable and exactly "0" leave logging off. An empty value and "00" turn it on, so
// the number a text stands for does not count.
TEST(LogSwitch, EnvironmentValues)
{
    struct Case {
        const char *value;
        bool        on;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"", true}, {"00", true}, {"yes", true}};
    for (const auto &c : cases) {
        std::string out = stderr_of_child(c.value, write_line);
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.on) {
            EXPECT_NE(out.find("hello 42\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// The call and the line number it reports stand on one source line.
static const int create_line = __LINE__; static void create() { QEL_LOG("SM3 hash is not available."); }

TEST(LogSwitch, ExactLineFormat)
{
    std::string out = stderr_of_child("1", create);
    EXPECT_EQ(out, "[create() tests/lib/test_logging:" + std::to_string(create_line) +
                       "] SM3 hash is not available.\n");
}

// Captured lines stay unwritten, nest, belong to one thread only, and are written unchanged, in
// order, when replayed; a line suppressed or switched off is not captured at all.
TEST(LogSwitch, CaptureKeepsLinesForReplay)
{
    // Two bars split the output into three parts: what was written at once, the replay of outer,
    // and the replay of inner.
    std::string out = stderr_of_child("1", []() {
        std::vector<qel::LogCapture::Line> outer;
        std::vector<qel::LogCapture::Line> inner;
        {
            qel::LogCapture capture(outer);
            QEL_LOG("first %s", "line");
            {
                qel::LogCapture nested(inner);
                QEL_LOG("inner %d", 7);
            }
            // Logged while the main thread is capturing, yet written directly; the join puts it
            // ahead of the first bar.
            std::thread other([] { QEL_LOG("other thread"); });
            other.join();
            {
                qel::LogStop stop;
                QEL_LOG("suppressed");
            }
            QEL_LOG("second");
        }
        // write goes past stdio, so flushing first keeps the bar behind the lines logged before
        // it.
        fflush(stderr);
        write(2, "|", 1);
        qel::log_replay(outer);
        fflush(stderr);
        write(2, "|", 1);
        qel::log_replay(inner);
    });
    auto first = out.find("other thread\n");
    auto bar = out.find('|');
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, bar);
    // With bars at 20 and 90 this is substr(21, 69), positions 21 to 89, without either bar.
    std::string outer_text = out.substr(bar + 1, out.find('|', bar + 1) - bar - 1);
    std::string inner_text = out.substr(out.find('|', bar + 1) + 1);
    EXPECT_NE(outer_text.find("] first line\n["), std::string::npos) << outer_text;
    EXPECT_NE(outer_text.find("] second\n"), std::string::npos) << outer_text;
    EXPECT_LT(outer_text.find("first line"), outer_text.find("second"));
    EXPECT_EQ(outer_text.find("inner"), std::string::npos);
    EXPECT_EQ(outer_text.find("suppressed"), std::string::npos);
    EXPECT_NE(inner_text.find("tests/lib/test_logging:"), std::string::npos) << inner_text;
    EXPECT_NE(inner_text.find("] inner 7\n"), std::string::npos) << inner_text;
    EXPECT_EQ(out.find("suppressed"), std::string::npos);

    // Switched off, nothing is kept.
    out = stderr_of_child("0", []() {
        std::vector<qel::LogCapture::Line> lines;
        {
            qel::LogCapture capture(lines);
            QEL_LOG("off");
        }
        if (!lines.empty()) {
            write(2, "kept", 4);
        }
    });
    EXPECT_EQ(out, "");
}

TEST(LogSwitch, ReadOnlyOnce)
{
    std::string out = stderr_of_child("1", []() {
        // This call fixes the answer for the process, so changing the variable afterwards has no
        // effect, here from on to off and below from off to on.
        qel_log_switch();
        setenv("QEL_LOG_CONSOLE", "0", 1);
        QEL_LOG("still on");
    });
    EXPECT_NE(out.find("still on"), std::string::npos);
    out = stderr_of_child("0", []() {
        qel_log_switch();
        setenv("QEL_LOG_CONSOLE", "1", 1);
        QEL_LOG("never");
    });
    EXPECT_EQ(out, "");
}

// The counter goes 1, 2, 1 before A, which is held back, then 0 before B. Had the extra continue
// taken it to -1, the LogStop around D would only raise it to 0 and D would appear.
TEST(LogSwitch, SuppressionCounterNests)
{
    std::string out = stderr_of_child("1", []() {
        qel_log_stop();
        qel_log_stop();
        qel_log_continue();
        QEL_LOG("A");
        qel_log_continue();
        QEL_LOG("B");
        qel_log_continue(); // at 0: stays at 0
        QEL_LOG("C");
        {
            qel::LogStop stop;
            QEL_LOG("D");
        }
        QEL_LOG("E");
    });
    EXPECT_EQ(out.find("] A\n"), std::string::npos);
    EXPECT_NE(out.find("] B\n"), std::string::npos);
    EXPECT_NE(out.find("] C\n"), std::string::npos);
    EXPECT_EQ(out.find("] D\n"), std::string::npos);
    EXPECT_NE(out.find("] E\n"), std::string::npos);
}

TEST(LogSwitch, SourceNameDropsExtension)
{
    char buf[64];
    EXPECT_STREQ(qel::log_source_name("src/lib/crypto/hash_common.cpp", buf, sizeof(buf)),
                 "src/lib/crypto/hash_common");
    // The dot belongs to a directory name, so there is no extension to drop.
    EXPECT_STREQ(qel::log_source_name("src/a.b/file", buf, sizeof(buf)), "src/a.b/file");
    // Six bytes hold five characters and the terminator, so the name is cut short rather than
    // overrunning the buffer.
    EXPECT_STREQ(qel::log_source_name("src/lib/x.h", buf, 6), "src/l");
}

TEST(Exception, CodeSurvivesCopyAndRethrow)
{
    try {
        try {
            throw qel::qel_exception(QEL_ERROR_BAD_FORMAT);
        } catch (const qel::qel_exception &e) {
            qel::qel_exception copy = e;
            EXPECT_EQ(copy.code(), QEL_ERROR_BAD_FORMAT);
            // Rethrows the original object, not the copy. The outer handler takes it by its base
            // class, and the cast there throws std::bad_cast if the type was lost.
            throw;
        }
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "qel_exception");
        EXPECT_EQ(dynamic_cast<const qel::qel_exception &>(e).code(), QEL_ERROR_BAD_FORMAT);
    }
}
