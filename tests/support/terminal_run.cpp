/*
 * Runs a program on a pseudo-terminal and serves it from one loop, which watches the echo flag,
 * types the answer, collects output and checks for the exit. Leaving the loop with `open` still
 * true means the run was given up; the code after it then kills and reaps the child, unless it has
 * ended by itself.
 */
#include "terminal_run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qel_test {

namespace {

// Whether the program on the other side of `master` has echo turned off (Linux reports the
// terminal's modes through either side).
bool
echo_off(int master)
{
    termios t{};
    // A failed query counts as echo on, so nothing is typed because of it.
    return tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO);
}

} // namespace

RunResult
run_at_terminal(const std::vector<std::string> &argv, const std::string &answer, int timeout_s)
{
    int   master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        return {-1, {}, std::string("forkpty failed: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        exec_program(argv);
    }
    RunResult   res{-1, {}, ""};
    const double deadline = monotonic_seconds() + timeout_s;
    int          answered = 0;  // times the answer was typed
    bool         echo_was_on = true;
    bool         exited = false;
    int          status = 0;
    bool         open = true;
    while (open) {
        if (monotonic_seconds() > deadline) {
            res.err += "killed: still running after " + std::to_string(timeout_s) + " s\n";
            break;
        }
        bool off = echo_off(master);
        // Acts only on the change from on to off: a prompt that keeps echo off over many rounds
        // gets one answer, and a later change is a second prompt.
        if (off && echo_was_on) {
            if (answered) {
                res.err += "killed: it asked for a password again\n";
                break;
            }
            std::string line = answer + "\n";
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                res.err += "could not type the answer\n";
                break;
            }
            answered++;
        }
        echo_was_on = !off;
        pollfd fd{master, POLLIN, 0};
        // Waits at most 20 ms, so that the echo state and the deadline are looked at again even
        // while the program is silent.
        int    n = poll(&fd, 1, 20);
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            char    buf[4096];
            ssize_t r = read(master, buf, sizeof(buf));
            if (r > 0) {
                res.out.insert(res.out.end(), buf, buf + r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                open = false; // EIO: every holder of the terminal has closed it
            }
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
        }
        // The exit alone does not end the loop: output may still wait in the terminal, so a round
        // without any must follow.
        if (exited && n == 0) {
            open = false; // ended, and nothing left to read
        }
    }
    if (!exited && waitpid(pid, &status, WNOHANG) != pid) {
        if (open) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            res.status = 124;
            return res;
        }
        waitpid(pid, &status, 0);
    }
    close(master);
    // A program ended by a signal has no exit code and gives -1.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

} // namespace qel_test
