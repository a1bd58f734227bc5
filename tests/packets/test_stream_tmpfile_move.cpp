// Moving a finished temporary output into place without the overwrite flag: a file that appears
// at the target at the last moment, between any check and the move itself, must be left alone.
//
// The calls that can move a file (rename, renameat2, link) are interposed in this program. While a
// test arms them, the first of them that names the target creates a file there just before doing
// its work, the way a concurrent writer would at the worst moment; they can also report that the
// file system cannot do a step, to drive the fallbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "packets/stream-common.h"
#include "packets/stream_test_util.h"

using namespace stream_test;
using qel_test::TempDir;
namespace fs = std::filesystem;

namespace {

struct MoveHooks {
    bool        armed = false;
    std::string target;            // where the rival file appears
    bool        race = false;      // create the rival file before the first move call
    int         renameat2_errno{}; // non-zero: renameat2 fails with it
    int         link_errno{};      // non-zero: link fails with it
    std::string planted_by;        // the call before which the rival file appeared
    std::vector<std::string> calls;
};
MoveHooks hooks;

const char RIVAL[] = "theirs";

void
before_move(const char *call, const char *to)
{
    if (!hooks.armed) {
        return;
    }
    hooks.calls.push_back(call);
    if (!hooks.race || !hooks.planted_by.empty() || hooks.target != to) {
        return;
    }
    int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        EXPECT_EQ(::write(fd, RIVAL, sizeof(RIVAL) - 1), static_cast<ssize_t>(sizeof(RIVAL) - 1));
        ::close(fd);
        hooks.planted_by = call;
    }
}

template <typename Fn>
Fn *
next_fn(const char *name)
{
    return reinterpret_cast<Fn *>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int
rename(const char *from, const char *to) noexcept
{
    before_move("rename", to);
    return next_fn<int(const char *, const char *)>("rename")(from, to);
}

extern "C" int
renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) noexcept
{
    if (hooks.armed && hooks.renameat2_errno) {
        hooks.calls.push_back("renameat2");
        errno = hooks.renameat2_errno;
        return -1;
    }
    before_move("renameat2", to);
    return next_fn<int(int, const char *, int, const char *, unsigned)>("renameat2")(
      fromdir, from, todir, to, flags);
}

extern "C" int
link(const char *from, const char *to) noexcept
{
    if (hooks.armed && hooks.link_errno) {
        hooks.calls.push_back("link");
        errno = hooks.link_errno;
        return -1;
    }
    before_move("link", to);
    return next_fn<int(const char *, const char *)>("link")(from, to);
}

namespace {

struct Outcome {
    qel_result_t ret = QEL_ERROR_UNKNOWN;
    std::string  log;
};

// Writes "new" through a temporary-file sink for `target` and finishes it with the hooks armed.
Outcome
finish_output(const std::string &target, bool overwrite, const MoveHooks &setup)
{
    Outcome    out;
    pgp_dest_t dst;
    EXPECT_EQ(init_tmpfile_dest(&dst, target.c_str(), overwrite), QEL_SUCCESS);
    dst_write(&dst, "new", 3);
    hooks = setup;
    hooks.target = target;
    hooks.armed = true;
    {
        LogCapture log;
        out.ret = dst_finish(&dst);
        out.log = log.text();
    }
    hooks.armed = false;
    dst_close(&dst, false);
    return out;
}

} // namespace

// The rival file appears right before the move. Whichever way the move is done, it must refuse
// the existing target, keep the rival's bytes and remove the temporary file.
TEST(StreamTmpFileMove, TargetAppearingBeforeTheMoveIsNeverReplaced)
{
    struct Case {
        const char *what;
        int         renameat2_errno;
        const char *planted_by; // the call that had to meet the rival file
    } cases[] = {
        {"rename refusing an existing target", 0, "renameat2"},
        {"file system without that rename: hard link", EINVAL, "link"},
        {"kernel without that rename: hard link", ENOSYS, "link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir     dir;
        std::string target = dir.file("out.bin");
        MoveHooks   setup;
        setup.race = true;
        setup.renameat2_errno = c.renameat2_errno;
        Outcome out = finish_output(target, false, setup);

        EXPECT_EQ(hooks.planted_by, c.planted_by) << "the rival file never met the move";
        EXPECT_EQ(out.ret, QEL_ERROR_BAD_STATE);
        EXPECT_NE(out.log.find("target path already exists"), std::string::npos) << out.log;
        EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), RIVAL)
          << "the output replaced a file that appeared at the target";
        EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
    }
}

// Without a rival the output arrives, on every path, and no temporary name is left behind.
TEST(StreamTmpFileMove, OutputArrivesOnEveryPath)
{
    struct Case {
        const char *             what;
        int                      renameat2_errno;
        int                      link_errno;
        std::vector<std::string> calls;
    } cases[] = {
        {"rename refusing an existing target", 0, 0, {"renameat2"}},
        {"hard link", EINVAL, 0, {"renameat2", "link"}},
        // Neither step exists (an old kernel on a file system without hard links): the plain
        // rename after a check is all there is.
        {"no hard links either", ENOSYS, EPERM, {"renameat2", "link", "rename"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir     dir;
        std::string target = dir.file("out.bin");
        MoveHooks   setup;
        setup.renameat2_errno = c.renameat2_errno;
        setup.link_errno = c.link_errno;
        Outcome out = finish_output(target, false, setup);

        EXPECT_EQ(out.ret, QEL_SUCCESS) << out.log;
        EXPECT_EQ(hooks.calls, c.calls);
        EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), "new");
        EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
    }
}

// Only a file system that can do neither step leaves a window; a target present by the time of
// the check is still refused there.
TEST(StreamTmpFileMove, LastResortStillRefusesAnExistingTarget)
{
    TempDir     dir;
    std::string target = dir.file("out.bin");
    qel_test::write_file(target, RIVAL);
    MoveHooks setup;
    setup.renameat2_errno = EINVAL;
    setup.link_errno = EOPNOTSUPP;
    Outcome out = finish_output(target, false, setup);
    EXPECT_EQ(out.ret, QEL_ERROR_BAD_STATE);
    EXPECT_NE(out.log.find("target path already exists"), std::string::npos) << out.log;
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), RIVAL);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
}

// With the overwrite flag the output replaces whatever is at the target, a late file too.
TEST(StreamTmpFileMove, OverwriteReplacesALateTarget)
{
    TempDir     dir;
    std::string target = dir.file("out.bin");
    MoveHooks   setup;
    setup.race = true;
    Outcome out = finish_output(target, true, setup);
    EXPECT_FALSE(hooks.planted_by.empty());
    EXPECT_EQ(out.ret, QEL_SUCCESS) << out.log;
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), "new");
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
}
