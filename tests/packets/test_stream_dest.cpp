// Byte destinations: caching, sticky errors, copying sources, file, temporary-file and memory
// sinks and the wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/gnupg_home.h"
#include "packets/stream-common.h"
#include "packets/stream_test_util.h"

using namespace stream_test;
using qel_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Lowers the file size limit of the process for the lifetime of the object, so that writes past
// it fail with EFBIG (the signal that would kill us is ignored meanwhile).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = old_;
        lim.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    struct rlimit old_ {};
    void (*old_handler_)(int){};
};

pgp_dest_mem_param_t *
mem_param(pgp_dest_t &dst)
{
    return static_cast<pgp_dest_mem_param_t *>(dst.param);
}

} // namespace

TEST(StreamDest, CacheCollectsAndHandsOverFullBlocks)
{
    struct Case {
        std::vector<size_t> writes;
        std::vector<size_t> callbacks; // before the flush
        unsigned            cached;
    } cases[] = {
        {{10}, {}, 10},
        {{40000}, {40000}, 0},
        {{30000, 5000}, {32768}, 2232},
        {{32768}, {}, 32768},
        {{32768, 1}, {32768}, 1},
        {{0}, {}, 0},
        {{100, 70000}, {32768, 37332}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.writes.size() > 1 ? c.writes[1] : c.writes[0]);
        Recorder   r;
        pgp_dest_t dst;
        init_recorder_dst(dst, r);
        bytes  all;
        uint8_t seed = 1;
        for (size_t len : c.writes) {
            bytes chunk = pattern(len, seed++);
            all.insert(all.end(), chunk.begin(), chunk.end());
            dst_write(&dst, chunk);
        }
        EXPECT_EQ(r.writes, c.callbacks);
        EXPECT_EQ(dst.cache_len, c.cached);
        uint64_t handed = 0;
        for (size_t w : c.callbacks) {
            handed += w;
        }
        EXPECT_EQ(dst.bytes_written, handed);
        dst_flush(&dst);
        EXPECT_EQ(dst.bytes_written, all.size());
        EXPECT_EQ(r.data, all);
        dst_close(&dst, false);
    }
}

TEST(StreamDest, WriteErrorIsSticky)
{
    Recorder r;
    r.fail_at = 1;
    pgp_dest_t dst;
    init_recorder_dst(dst, r);
    bytes big = pattern(40000);
    dst_write(&dst, big);
    EXPECT_EQ(dst.write_error, QEL_ERROR_FILE_WRITE);
    dst_write(&dst, big);
    dst_write(&dst, big.data(), 10);
    dst_flush(&dst);
    EXPECT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(dst.bytes_written, 0u);
    EXPECT_EQ(dst.write_error, QEL_ERROR_FILE_WRITE);
    dst_close(&dst, true);

    // A failing flush keeps the error and drops nothing silently into success.
    Recorder r2;
    r2.fail_at = 1;
    pgp_dest_t dst2;
    init_recorder_dst(dst2, r2);
    dst_write(&dst2, big.data(), 100);
    dst_flush(&dst2);
    EXPECT_EQ(dst2.write_error, QEL_ERROR_FILE_WRITE);
    dst_write(&dst2, big.data(), 100);
    EXPECT_EQ(dst2.cache_len, 0u);
    dst_close(&dst2, true);
}

TEST(StreamDest, FinishAndClose)
{
    Recorder   r;
    pgp_dest_t dst;
    init_recorder_dst(dst, r, true);
    dst_write(&dst, "abc", 3);
    EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
    EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
    EXPECT_EQ(r.finishes, 1u);
    EXPECT_EQ(r.data, (bytes{'a', 'b', 'c'}));
    dst_close(&dst, false);
    EXPECT_EQ(r.finishes, 1u);
    EXPECT_EQ(r.closes, 1u);

    // Closing without discard finishes; with discard it does not even flush.
    Recorder   r2;
    pgp_dest_t d2;
    init_recorder_dst(d2, r2, true);
    dst_write(&d2, "xy", 2);
    dst_close(&d2, false);
    EXPECT_EQ(r2.finishes, 1u);
    EXPECT_EQ(r2.data.size(), 2u);

    Recorder   r3;
    pgp_dest_t d3;
    init_recorder_dst(d3, r3, true);
    dst_write(&d3, "xy", 2);
    dst_close(&d3, true);
    EXPECT_EQ(r3.finishes, 0u);
    EXPECT_TRUE(r3.data.empty());
    EXPECT_TRUE(r3.last_discard);
}

TEST(StreamDest, Printf)
{
    Recorder   r;
    pgp_dest_t dst;
    init_recorder_dst(dst, r);
    dst_printf(&dst, "%s-%d", "ab", 42);
    {
        LogCapture log;
        dst_printf(&dst, "%s", std::string(3000, 'z').c_str());
        EXPECT_NE(log.text().find("too long dst_printf"), std::string::npos);
    }
    dst_flush(&dst);
    ASSERT_EQ(r.data.size(), 5u + 2047u);
    EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + 5), "ab-42");
    EXPECT_EQ(r.data.back(), 'z');
    dst_close(&dst, false);
}

TEST(StreamDest, WriteSrc)
{
    bytes data = pattern(100000);
    struct Case {
        uint64_t     limit;
        size_t       fail_write;
        qel_result_t expect;
    } cases[] = {
        {0, 0, QEL_SUCCESS},
        {100000, 0, QEL_SUCCESS},
        {99999, 0, QEL_ERROR_UNKNOWN},
        {0, 2, QEL_ERROR_FILE_WRITE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        Scripted s;
        s.data = data;
        s.chunk = 5000;
        pgp_source_t src{};
        init_scripted_src(src, s);
        Recorder r;
        r.fail_at = c.fail_write;
        pgp_dest_t dst;
        init_recorder_dst(dst, r);
        EXPECT_EQ(dst_write_src(&src, &dst, c.limit), c.expect);
        if (c.expect == QEL_SUCCESS) {
            // Flushed, but neither finished nor closed.
            EXPECT_EQ(r.data, data);
            EXPECT_FALSE(dst.finished);
            EXPECT_EQ(r.closes, 0u);
        }
        dst_close(&dst, true);
        src.close();
    }

    // Without a sink the data is read and dropped; a failing source fails.
    Scripted s;
    s.data = data;
    pgp_source_t src{};
    init_scripted_src(src, s);
    EXPECT_EQ(dst_write_src(&src, nullptr, 0), QEL_SUCCESS);
    EXPECT_TRUE(src.eof());
    src.close();
    pgp_source_t nul{};
    init_null_src(&nul);
    Recorder   r;
    pgp_dest_t dst;
    init_recorder_dst(dst, r);
    EXPECT_EQ(dst_write_src(&nul, &dst, 0), QEL_ERROR_UNKNOWN);
    dst_close(&dst, true);
}

TEST(StreamDest, FileSink)
{
    TempDir     dir;
    std::string path = dir.file("out.bin");
    pgp_dest_t  dst;
    ASSERT_EQ(init_file_dest(&dst, path.c_str(), false), QEL_SUCCESS);
    EXPECT_EQ(dst.type, PGP_STREAM_FILE);
    dst_write(&dst, "0123456789", 10);
    // Still in the cache.
    EXPECT_EQ(dst.bytes_written, 0u);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
    EXPECT_EQ(fs::file_size(path), 10u);
    dst_close(&dst, false);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // An existing file is left alone without overwrite and truncated with it.
    pgp_dest_t d2;
    EXPECT_EQ(init_file_dest(&d2, path.c_str(), false), QEL_ERROR_FILE_WRITE);
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(path)), "0123456789");
    ASSERT_EQ(init_file_dest(&d2, path.c_str(), true), QEL_SUCCESS);
    dst_write(&d2, "ab", 2);
    dst_close(&d2, false);
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(path)), "ab");

    // An empty directory in the way is replaced; a non-empty one is not.
    std::string sub = dir.file("sub");
    fs::create_directory(sub);
    pgp_dest_t d3;
    ASSERT_EQ(init_file_dest(&d3, sub.c_str(), true), QEL_SUCCESS);
    dst_close(&d3, false);
    EXPECT_TRUE(fs::is_regular_file(sub));
    std::string full = dir.file("full");
    fs::create_directory(full);
    qel_test::write_file(full + "/x", "x");
    pgp_dest_t d4;
    EXPECT_EQ(init_file_dest(&d4, full.c_str(), true), QEL_ERROR_BAD_PARAMETERS);

    // Discarding deletes the file.
    std::string gone = dir.file("gone.bin");
    pgp_dest_t  d5;
    ASSERT_EQ(init_file_dest(&d5, gone.c_str(), false), QEL_SUCCESS);
    dst_write(&d5, "abc", 3);
    dst_close(&d5, true);
    EXPECT_FALSE(fs::exists(gone));
}

TEST(StreamDest, ShortWritesAreContinued)
{
    // A non-blocking pipe takes only what fits: the sink must keep writing (waiting for room)
    // until every byte is out, and the reader must see all of them in order.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    bytes       data = pattern(1 << 20);
    bytes       got;
    std::thread reader([&]() {
        uint8_t buf[4096];
        ssize_t n;
        usleep(20000);
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
            got.insert(got.end(), buf, buf + n);
        }
    });
    pgp_dest_t dst;
    ASSERT_EQ(init_fd_dest(&dst, fds[1], ""), QEL_SUCCESS);
    dst_write(&dst, data);
    EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
    EXPECT_EQ(dst.write_error, QEL_SUCCESS);
    EXPECT_EQ(dst.bytes_written, data.size());
    dst_close(&dst, false); // closes the write end
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(StreamDest, PartialWriteThenErrorIsReported)
{
    // Past the file size limit write() first takes what fits and then fails: a short count must
    // not be taken for success.
    TempDir     dir;
    std::string path = dir.file("limited.bin");
    pgp_dest_t  dst;
    ASSERT_EQ(init_file_dest(&dst, path.c_str(), false), QEL_SUCCESS);
    {
        FileSizeLimit limit(1000);
        dst_write(&dst, pattern(40000));
    }
    EXPECT_EQ(dst.write_error, QEL_ERROR_FILE_WRITE);
    EXPECT_EQ(static_cast<pgp_dest_file_param_t *>(dst.param)->last_errno, EFBIG);
    dst_close(&dst, true);
}

TEST(StreamDest, TmpFileSuccess)
{
    TempDir     dir;
    std::string target = dir.file("out.bin");
    pgp_dest_t  dst;
    ASSERT_EQ(init_tmpfile_dest(&dst, target.c_str(), false), QEL_SUCCESS);
    bytes data = pattern(50000);
    dst_write(&dst, data);

    auto names = dir_entries(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const std::string prefix = "out.bin.qel-tmp.";
    ASSERT_EQ(names[0].size(), prefix.size() + 6);
    EXPECT_EQ(names[0].substr(0, prefix.size()), prefix);
    EXPECT_NE(names[0].substr(prefix.size()), "XXXXXX");
    EXPECT_FALSE(fs::exists(target));

    EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
    dst_close(&dst, false);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(qel_test::read_file(target), data);
}

TEST(StreamDest, TmpFileDiscardKeepsTarget)
{
    TempDir     dir;
    std::string target = dir.file("out.bin");
    qel_test::write_file(target, "old");
    pgp_dest_t dst;
    ASSERT_EQ(init_tmpfile_dest(&dst, target.c_str(), true), QEL_SUCCESS);
    dst_write(&dst, "new", 3);
    dst_close(&dst, true);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), "old");
}

TEST(StreamDest, TmpFileExistingTarget)
{
    struct Case {
        bool         overwrite;
        bool         dir_target;
        bool         dir_nonempty;
        qel_result_t expect;
        std::string  log;
    } cases[] = {
        {false, false, false, QEL_ERROR_BAD_STATE, "target path already exists"},
        {true, false, false, QEL_SUCCESS, ""},
        {true, true, false, QEL_SUCCESS, ""},
        {true, true, true, QEL_ERROR_BAD_STATE, "failed to remove directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.overwrite) + std::to_string(c.dir_target));
        TempDir     dir;
        std::string target = dir.file("out.bin");
        pgp_dest_t  dst;
        ASSERT_EQ(init_tmpfile_dest(&dst, target.c_str(), c.overwrite), QEL_SUCCESS);
        dst_write(&dst, "new", 3);
        // The target appears while the output is being written.
        if (c.dir_target) {
            fs::create_directory(target);
            if (c.dir_nonempty) {
                qel_test::write_file(target + "/keep", "keep");
            }
        } else {
            qel_test::write_file(target, "old");
        }
        LogCapture log;
        EXPECT_EQ(dst_finish(&dst), c.expect);
        dst_close(&dst, false);
        std::string text = log.text();
        if (!c.log.empty()) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        // Success or not, no temporary file is left behind.
        EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
        if (c.expect == QEL_SUCCESS) {
            EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), "new");
        } else if (!c.dir_target) {
            EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), "old");
        } else {
            EXPECT_TRUE(fs::exists(target + "/keep"));
        }
    }
}

TEST(StreamDest, TmpFileWriteErrorIsNotMovedIntoPlace)
{
    for (bool explicit_finish : {true, false}) {
        SCOPED_TRACE(explicit_finish);
        TempDir     dir;
        std::string target = dir.file("out.bin");
        qel_test::write_file(target, "old");
        pgp_dest_t dst;
        ASSERT_EQ(init_tmpfile_dest(&dst, target.c_str(), true), QEL_SUCCESS);
        {
            FileSizeLimit limit(1000);
            dst_write(&dst, pattern(40000));
        }
        EXPECT_EQ(dst.write_error, QEL_ERROR_FILE_WRITE);
        if (explicit_finish) {
            EXPECT_EQ(dst_finish(&dst), QEL_ERROR_FILE_WRITE);
        }
        dst_close(&dst, false);
        // The old target is intact and the damaged output is gone.
        EXPECT_EQ(qel_test::to_string(qel_test::read_file(target)), "old");
        EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.bin"});
    }
}

// A pipe (as a device would be) is written in place, with and without a symbolic link to it:
// the node stays what it was and no temporary file is left beside it.
TEST(StreamDest, TmpFileWritesIntoAPipeInPlace)
{
    for (bool via_link : {false, true}) {
        SCOPED_TRACE(via_link);
        TempDir     dir;
        std::string fifo = dir.file("pipe");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string target = fifo;
        if (via_link) {
            target = dir.file("link");
            fs::create_symlink(fifo, target);
        }
        // Held open for reading and writing, the pipe takes the output without a reader thread
        // and gives it back without blocking.
        int end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(end, 0);
        pgp_dest_t dst;
        EXPECT_EQ(init_tmpfile_dest(&dst, target.c_str(), true), QEL_SUCCESS);
        dst_write(&dst, "through the pipe", 16);
        EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
        dst_close(&dst, false);
        char        buf[64];
        ssize_t     n = ::read(end, buf, sizeof(buf));
        std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
        ::close(end);
        EXPECT_EQ(got, "through the pipe");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
        if (via_link) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target)));
        }
        std::vector<std::string> want = {"pipe"};
        if (via_link) {
            want = {"link", "pipe"};
        }
        EXPECT_EQ(dir_entries(dir.path()), want);
        // Without overwriting, an existing node is refused as any existing file is.
        pgp_dest_t again;
        EXPECT_EQ(init_tmpfile_dest(&again, target.c_str(), false), QEL_ERROR_FILE_WRITE);
    }
}

TEST(StreamDest, TmpFileCannotBeCreated)
{
    pgp_dest_t dst;
    EXPECT_EQ(init_tmpfile_dest(&dst, "/nonexistent-dir-qel/out.bin", false), QEL_ERROR_FILE_WRITE);
}

TEST(StreamDest, MemoryGrowth)
{
    struct Case {
        size_t   limit;
        size_t   first;
        unsigned capacity;
    } cases[] = {
        {0, 10, 4096}, {0, 5000, 12288}, {0, 2049, 8192}, {0, 4096, 8192}, {100, 10, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        pgp_dest_t dst;
        ASSERT_EQ(init_mem_dest(&dst, nullptr, c.limit), QEL_SUCCESS);
        EXPECT_EQ(dst.type, PGP_STREAM_MEMORY);
        EXPECT_TRUE(dst.write_through);
        bytes data = pattern(c.first);
        dst_write(&dst, data);
        EXPECT_EQ(dst.write_error, QEL_SUCCESS);
        EXPECT_EQ(mem_param(dst)->capacity, c.capacity);
        const uint8_t *mem = static_cast<const uint8_t *>(mem_dest_get_memory(&dst));
        EXPECT_EQ(bytes(mem, mem + c.first), data);
        dst_close(&dst, true);
    }

    // Up to the limit and not a byte further.
    pgp_dest_t dst;
    ASSERT_EQ(init_mem_dest(&dst, nullptr, 100), QEL_SUCCESS);
    dst_write(&dst, pattern(60));
    dst_write(&dst, pattern(40));
    EXPECT_EQ(dst.write_error, QEL_SUCCESS);
    dst_write(&dst, pattern(1));
    EXPECT_EQ(dst.write_error, QEL_ERROR_OUT_OF_MEMORY);
    dst_close(&dst, true);

    // Many small writes keep every byte.
    qel::MemoryDest md;
    bytes           all;
    for (int i = 0; i < 2000; i++) {
        bytes piece = pattern(static_cast<size_t>(i % 97) + 1, static_cast<uint8_t>(i));
        all.insert(all.end(), piece.begin(), piece.end());
        md.write(piece);
    }
    EXPECT_EQ(md.to_vector(), all);
}

TEST(StreamDest, MemoryGrowthArithmeticDoesNotWrap)
{
    // Sizes near 4 GiB: a 32-bit sum would wrap to a small number, pass the checks and write far
    // past the buffer. Faking the byte count reaches the edge without allocating gigabytes.
    struct Case {
        size_t   limit;
        uint64_t written;
        size_t   len;
    } cases[] = {
        {0, 0xFFFFFFF0ull, 0x20},
        {0, 0xFFFFFFFFull, 1},
        {0xFFFFFFFF, 0xFFFFFF00ull, 0x200},
        {0, UINT64_MAX - 4, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        pgp_dest_t dst;
        ASSERT_EQ(init_mem_dest(&dst, nullptr, c.limit), QEL_SUCCESS);
        dst.bytes_written = c.written;
        dst_write(&dst, pattern(c.len));
        EXPECT_EQ(dst.write_error, QEL_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(mem_param(dst)->capacity, 0u);
        dst_close(&dst, true);
    }
    pgp_dest_t dst;
    EXPECT_EQ(init_mem_dest(&dst, nullptr, size_t(1) << 32), QEL_ERROR_BAD_PARAMETERS);
}

TEST(StreamDest, MemoryCallerBuffer)
{
    uint8_t    buf[64] = {};
    bytes      data = pattern(100);
    pgp_dest_t dst;
    ASSERT_EQ(init_mem_dest(&dst, buf, sizeof(buf)), QEL_SUCCESS);
    dst_write(&dst, data.data(), 64);
    EXPECT_EQ(dst.write_error, QEL_SUCCESS);
    dst_write(&dst, data.data(), 1);
    EXPECT_EQ(dst.write_error, QEL_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(bytes(buf, buf + 64), bytes(data.begin(), data.begin() + 64));
    dst_close(&dst, true);

    // A zero-length caller buffer has no room: it is never grown behind the caller's back.
    uint8_t    none[1];
    pgp_dest_t d0;
    ASSERT_EQ(init_mem_dest(&d0, none, 0), QEL_SUCCESS);
    dst_write(&d0, data.data(), 1);
    EXPECT_EQ(d0.write_error, QEL_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(mem_dest_get_memory(&d0), none);
    dst_close(&d0, true);
}

TEST(StreamDest, DiscardOverflowCopiesOnlyHeldBytes)
{
    uint8_t buf[64] = {};
    bytes   data = pattern(100);
    {
        qel::MemoryDest md(buf, sizeof(buf));
        mem_dest_discard_overflow(&md.dst(), true);
        md.write(data);
        md.write(data.data(), 10);
        EXPECT_EQ(md.werr(), QEL_SUCCESS);
        EXPECT_EQ(md.writeb(), 110u);
        EXPECT_EQ(md.held(), 64u);
        EXPECT_EQ(md.to_vector(), bytes(data.begin(), data.begin() + 64));
        EXPECT_EQ(md.to_secure_vector().size(), 64u);
        // The heap copy has the held bytes, not bytes_written of them.
        uint8_t *copy = static_cast<uint8_t *>(mem_dest_own_memory(&md.dst()));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(bytes(copy, copy + 64), bytes(data.begin(), data.begin() + 64));
        std::free(copy);
    }

    // The same with a growing buffer that later drops overflow.
    pgp_dest_t dst;
    ASSERT_EQ(init_mem_dest(&dst, nullptr, 0), QEL_SUCCESS);
    dst_write(&dst, data.data(), 10); // capacity 4096
    mem_dest_discard_overflow(&dst, true);
    bytes big = pattern(5000);
    dst_write(&dst, big);
    EXPECT_EQ(dst.bytes_written, 5010u);
    EXPECT_EQ(mem_dest_held(&dst), 4096u);
    uint8_t *own = static_cast<uint8_t *>(mem_dest_own_memory(&dst));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(bytes(own, own + 10), bytes(data.begin(), data.begin() + 10));
    EXPECT_EQ(bytes(own + 10, own + 4096), bytes(big.begin(), big.begin() + 4086));
    dst_close(&dst, true);
    std::free(own);
}

TEST(StreamDest, MemoryOwnMemory)
{
    // Nothing written: null, and the buffer is released.
    pgp_dest_t d1;
    ASSERT_EQ(init_mem_dest(&d1, nullptr, 0), QEL_SUCCESS);
    EXPECT_EQ(mem_dest_own_memory(&d1), nullptr);
    dst_close(&d1, true);

    // An owned buffer is shrunk and handed over; the sink no longer frees it.
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        pgp_dest_t d2;
        ASSERT_EQ(init_mem_dest(&d2, nullptr, 0), QEL_SUCCESS);
        mem_dest_secure_memory(&d2, secure);
        bytes data = pattern(5000);
        dst_write(&d2, data);
        uint8_t *own = static_cast<uint8_t *>(mem_dest_own_memory(&d2));
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(mem_param(d2)->capacity, 5000u);
        EXPECT_FALSE(mem_param(d2)->owned);
        dst_close(&d2, true);
        EXPECT_EQ(bytes(own, own + 5000), data);
        std::free(own);
    }

    // Over a caller's buffer: a copy.
    uint8_t    buf[16];
    pgp_dest_t d3;
    ASSERT_EQ(init_mem_dest(&d3, buf, sizeof(buf)), QEL_SUCCESS);
    dst_write(&d3, "hello", 5);
    uint8_t *copy = static_cast<uint8_t *>(mem_dest_own_memory(&d3));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, buf);
    EXPECT_EQ(std::memcmp(copy, "hello", 5), 0);
    std::free(copy);
    dst_close(&d3, true);

    // Other kinds are refused.
    pgp_dest_t nul;
    init_null_dest(&nul);
    LogCapture log;
    EXPECT_EQ(mem_dest_own_memory(&nul), nullptr);
    EXPECT_EQ(mem_dest_get_memory(&nul), nullptr);
    mem_dest_secure_memory(nullptr, true);
    EXPECT_NE(log.text().find("wrong function call"), std::string::npos);
}

TEST(StreamDest, SecureMemoryKeepsContentAcrossGrowth)
{
    qel::MemoryDest md;
    md.set_secure(true);
    bytes all;
    for (int i = 0; i < 50; i++) {
        bytes piece = pattern(1000, static_cast<uint8_t>(i));
        all.insert(all.end(), piece.begin(), piece.end());
        md.write(piece);
    }
    EXPECT_EQ(md.writeb(), 50000u);
    EXPECT_EQ(md.to_vector(), all);
    EXPECT_EQ(md.to_secure_vector(), qel::secure_bytes(all.begin(), all.end()));
}

TEST(StreamDest, NullSink)
{
    pgp_dest_t dst;
    init_null_dest(&dst);
    EXPECT_EQ(dst.type, PGP_STREAM_NULL);
    dst_write(&dst, pattern(100000));
    EXPECT_EQ(dst.write_error, QEL_SUCCESS);
    EXPECT_EQ(dst.bytes_written, 100000u);
    EXPECT_EQ(dst.cache_len, 0u);
    EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
    dst_close(&dst, false);
}

TEST(StreamDest, DestWrapperDiscardFlag)
{
    TempDir     dir;
    std::string kept = dir.file("kept");
    std::string dropped = dir.file("dropped");
    {
        qel::Dest d;
        ASSERT_EQ(init_file_dest(&d.dst(), kept.c_str(), false), QEL_SUCCESS);
        d.write("abc", 3);
    }
    {
        qel::Dest d;
        ASSERT_EQ(init_file_dest(&d.dst(), dropped.c_str(), false), QEL_SUCCESS);
        d.write("abc", 3);
        d.set_discard(true);
    }
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(kept)), "abc");
    EXPECT_FALSE(fs::exists(dropped));
}

// Every kind of source and sink reports under the one unit name, whichever file implements it.
TEST(StreamDiagnostics, EveryKindNamesTheStreamUnit)
{
    TempDir     dir;
    std::string missing = dir.file("missing");
    struct Case {
        const char *          what;
        const char *          func;
        std::string           msg;
        std::function<void()> run;
    } cases[] = {
        {"file source", "init_file_src", "can't stat '" + missing + "'",
         [&] {
             pgp_source_t src{};
             EXPECT_EQ(init_file_src(&src, missing.c_str()), QEL_ERROR_FILE_READ);
         }},
        {"file sink", "init_file_dest", "file already exists: '" + dir.path() + "'",
         [&] {
             pgp_dest_t dst;
             EXPECT_EQ(init_file_dest(&dst, dir.path().c_str(), false), QEL_ERROR_FILE_WRITE);
         }},
        {"memory source", "mem_src_get_memory", "wrong function call",
         [] {
             pgp_source_t src{};
             init_null_src(&src);
             EXPECT_EQ(mem_src_get_memory(&src), nullptr);
         }},
        {"memory sink", "mem_dst_write", "attempt to alloc more then allowed",
         [] {
             pgp_dest_t dst;
             ASSERT_EQ(init_mem_dest(&dst, nullptr, 10), QEL_SUCCESS);
             dst_write(&dst, pattern(11));
             EXPECT_EQ(dst.write_error, QEL_ERROR_OUT_OF_MEMORY);
             dst_close(&dst, true);
         }},
        {"temporary file", "file_tmpdst_finish", "target path already exists",
         [&] {
             std::string target = dir.file("taken");
             qel_test::write_file(target, "old");
             pgp_dest_t dst;
             ASSERT_EQ(init_tmpfile_dest(&dst, target.c_str(), false), QEL_SUCCESS);
             EXPECT_EQ(dst_finish(&dst), QEL_ERROR_BAD_STATE);
             dst_close(&dst, false);
         }},
        {"shared machinery", "dst_printf", "too long dst_printf",
         [] {
             pgp_dest_t dst;
             init_null_dest(&dst);
             dst_printf(&dst, "%3000s", "x");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = qel_test::logged(c.run);
        EXPECT_TRUE(qel_test::is_log_line(out, c.func, "src/packets/stream-common", c.msg)) << out;
    }
}
