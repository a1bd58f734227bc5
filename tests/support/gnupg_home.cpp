/*
 * Runs external programs with captured output and a deadline, and builds a temporary GnuPG home on
 * top of that. Every gpg call goes through gpg() to run() and then run_with(), which forks, feeds
 * standard input and collects both output streams in one poll loop. GnupgHome owns a TempDir, so
 * its agent is stopped first and the directory removed afterwards. Small file, text and hex
 * helpers serve both this code and the tests.
 */
#include "gnupg_home.h"

#include <functional>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qel_test {

bytes
read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void
write_file(const std::string &path, const bytes &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

void
write_file(const std::string &path, const std::string &data)
{
    write_file(path, to_bytes(data));
}

std::string
to_string(const bytes &data)
{
    return std::string(data.begin(), data.end());
}

bytes
to_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

bytes
unhex(const std::string &hex)
{
    bytes out;
    // `hi` holds the first digit of a pair, or -1 when none is pending. For "4a" it becomes 4,
    // then 4 * 16 + 10 pushes 74. Whitespace leaves it alone, so a pair may even be split by a
    // space.
    int   hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            continue;
        } else {
            throw std::invalid_argument("bad hex: " + hex);
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit still pending means an odd number of digits, which is rejected rather than padded.
    if (hi >= 0) {
        throw std::invalid_argument("odd hex: " + hex);
    }
    return out;
}

TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy, from which
    // the final path is then read.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    run({"rm", "-rf", path_});
}

double
monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void
exec_program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv) {
        // The pointers refer to the strings in `argv`, which outlive the call; execvp takes a
        // non-const array but does not modify the strings.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers that the
    // child inherited from the test process, which exit would run and flush a second time.
    _exit(127);
}

RunResult
run(const std::vector<std::string> &argv, const bytes &input, const std::vector<std::string> &env)
{
    return run_with(argv, input, env, [] {
        setpgid(0, 0); // so that a hung run can be killed with what it started
    });
}

RunResult
run_with(const std::vector<std::string> &argv, const bytes &input,
         const std::vector<std::string> &env, const std::function<void()> &child_setup)
{
    // A program that stops reading its input must fail the write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid == 0) {
        child_setup();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child drops the original descriptors after duplicating them. If it kept the write
        // end of its own input pipe, it would never see end of file on standard input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        for (const auto &e : env) {
            // putenv keeps the pointer it is given instead of copying, hence the strdup. This
            // happens in the child, so the test's own environment is untouched.
            putenv(strdup(e.c_str()));
        }
        exec_program(argv);
    }
    // run()'s child makes the same call; doing it on both sides means the group exists whichever
    // process gets ahead, and kill(-pid) below relies on it.
    setpgid(pid, pid);
    // The parent must give up the child's ends: while it held a write end of `out` or `err`, read
    // would never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult res{-1, {}, ""};
    size_t    written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // A blocking write of a large input could stall on a full pipe while the child is itself
        // stuck writing output that nobody reads.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    const double deadline = monotonic_seconds() + RUN_TIMEOUT_S;
    bool         out_open = true, err_open = true;
    bool         exited = false, killed = false;
    int          status = 0;
    while (out_open || err_open) {
        // The deadline counts only until the exit has been noticed. The negative pid sends the
        // signal to the whole process group.
        if (!exited && monotonic_seconds() > deadline) {
            kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd fds[3];
        int           n = 0;
        if (out_open) {
            fds[n++] = {out[0], POLLIN, 0};
        }
        if (err_open) {
            fds[n++] = {err[0], POLLIN, 0};
        }
        if (in[1] >= 0) {
            fds[n++] = {in[1], POLLOUT, 0};
        }
        // The 200 ms limit wakes the loop even when no data moves, so that the deadline and the
        // child's exit are still checked.
        int ready = poll(fds, n, 200);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Reaps without blocking. `exited` then prevents a second waitpid on the same pid and a
        // kill aimed at a pid that may have been reused. Output still in the pipes is read on
        // until a poll stays quiet.
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
        }
        if (ready == 0) {
            if (exited) {
                break; // ended; what still holds the pipes is a daemon it started (gpg-agent)
            }
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) {
                continue;
            }
            if (fds[i].fd == in[1]) {
                // The pipe may take only part of the data, so `written` marks where the next round
                // continues. An error, such as the reader having closed its end, stops the feeding
                // without failing the run.
                ssize_t w = write(in[1], input.data() + written, input.size() - written);
                if (w > 0) {
                    written += static_cast<size_t>(w);
                }
                if (w < 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char    buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof(buf));
            // End of file and a read error both close the stream for the loop, which finishes once
            // both streams are closed.
            if (r <= 0) {
                if (fds[i].fd == out[0]) {
                    out_open = false;
                } else {
                    err_open = false;
                }
                continue;
            }
            if (fds[i].fd == out[0]) {
                res.out.insert(res.out.end(), buf, buf + r);
            } else {
                res.err.append(buf, static_cast<size_t>(r));
            }
        }
    }
    if (in[1] >= 0) {
        close(in[1]);
    }
    close(out[0]);
    close(err[0]);
    // Still unreaped after a kill, or when both streams closed before the exit was noticed; this
    // collects the status and leaves no zombie.
    if (!exited) {
        waitpid(pid, &status, 0);
    }
    if (killed) {
        res.err += "\n" + argv[0] + ": killed, still running after " +
                   std::to_string(RUN_TIMEOUT_S) + " s\n";
        res.status = 124;
        return res;
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

bool
have_gpg()
{
    // The answer is cached for the process, so gpg is started once. When it is not installed, the
    // child exits with 127, which counts as no.
    static int have = -1;
    if (have < 0) {
        have = run({"gpg", "--version"}).status == 0;
    }
    return have == 1;
}

GnupgHome::GnupgHome() : dir_("qel-gnupg")
{
    chmod(dir_.path().c_str(), 0700);
    // Both files are in place before the first gpg call, since the agent reads its settings when
    // gpg starts it.
    write_file(dir_.file("gpg-agent.conf"), std::string(AGENT_CONF));
    write_file(dir_.file("gpg.conf"), std::string("no-auto-key-locate\nno-auto-check-trustdb\n"));
}

// This body runs before `dir_` is destroyed, so gpgconf still finds the home when it stops the
// daemons.
GnupgHome::~GnupgHome()
{
    run({"gpgconf", "--homedir", dir_.path(), "--kill", "all"});
}

RunResult
GnupgHome::gpg(const std::vector<std::string> &args, const bytes &input) const
{
    std::vector<std::string> argv = {"gpg",          "--homedir",        dir_.path(),
                                     "--batch",      "--yes",            "--no-tty",
                                     "--pinentry-mode", "loopback",      "--passphrase",
                                     passphrase};
    // The caller's arguments come last, after the common options. `passphrase` is read on each
    // call, so changing it affects later calls only.
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, {"TZ=UTC", "LC_ALL=C"});
}

bytes
GnupgHome::gpg_ok(const std::vector<std::string> &args, const bytes &input) const
{
    RunResult r = gpg(args, input);
    std::string cmd;
    for (const auto &a : args) {
        cmd += a + " ";
    }
    // EXPECT records the failure and carries on, so callers get whatever was printed, possibly
    // nothing.
    EXPECT_EQ(r.status, 0) << "gpg " << cmd << "failed: " << r.err;
    return r.out;
}

std::string
GnupgHome::gen_key(const std::string &uid, const std::string &algo, const std::string &usage,
                   const std::string &expire)
{
    gpg_ok({"--quick-gen-key", uid, algo, usage, expire});
    // The new key is looked up by its user ID, so `uid` should match just one key in the home.
    auto fps = fingerprints(uid);
    return fps.empty() ? "" : fps.front();
}

std::vector<std::string>
GnupgHome::fingerprints(const std::string &keyspec) const
{
    // Giving --fingerprint twice makes gpg print the subkeys' fingerprints too.
    RunResult r = gpg({"--with-colons", "--fingerprint", "--fingerprint", keyspec});
    std::vector<std::string> fps;
    std::istringstream       in(r.text());
    std::string              line;
    while (std::getline(in, line)) {
        if (line.rfind("fpr:", 0) == 0) {
            // fpr:::::::::FINGERPRINT:
            size_t end = line.rfind(':');
            // The value lies between the last two colons. In "fpr:::::::::AB12:" they are at 16
            // and 11, so substr(12, 4) gives "AB12".
            size_t start = line.rfind(':', end - 1);
            fps.push_back(line.substr(start + 1, end - start - 1));
        }
    }
    return fps;
}

} // namespace qel_test
