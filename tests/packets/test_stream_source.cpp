// Byte sources: the generic read/peek/skip/line operations, the leaf kinds and the wrappers.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/gnupg_home.h"
#include "lib/exception.h"
#include "packets/stream-common.h"
#include "packets/stream_test_util.h"

using namespace stream_test;
using qel_test::TempDir;

namespace {

// Drives pgp_source_t through its public operations and checks after the calls what was delivered,
// how far bytes_read moved and whether the source stands at its end or has failed. Plain in-memory
// data goes through MemSrc, which opens the source on construction and closes it on destruction.
// Scripted sources stand in for a layered source: they limit how much one callback delivers, can
// be made to fail, and record the size of the requests they get. The remaining tests open files, a
// pipe, null sources and memory copies directly, and close by hand where there is something to
// release.
struct MemSrc {
    pgp_source_t src{};
    // The false flag leaves the block with the caller, so the bytes handed in must outlive this
    // object.
    explicit MemSrc(const bytes &data)
    {
        // ASSERT macros return from the enclosing function and cannot be used in a constructor, so
        // a failed init is recorded with EXPECT and the test runs on.
        EXPECT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    }
    explicit MemSrc(const std::string &text)
    {
        EXPECT_EQ(init_mem_src(&src, text.data(), text.size(), false), QEL_SUCCESS);
    }
    ~MemSrc() { src.close(); }
};

} // namespace

TEST(StreamSource, MemoryReadsUpToKnownSize)
{
    bytes  data = pattern(10);
    MemSrc m(data);
    uint8_t buf[16];
    // Starts at a value no read here can give, so the check for 0 proves that the call wrote it.
    size_t  got = 99;

    // A zero-length read changes nothing.
    ASSERT_TRUE(m.src.read(buf, 0, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(m.src.bytes_read, 0u);
    EXPECT_FALSE(m.src.at_eof);

    ASSERT_TRUE(m.src.read(buf, sizeof(buf), &got));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(bytes(buf, buf + got), data);
    // Asking for 16 bytes when 10 exist is what makes the source notice its end; the zero-length
    // read before it left the flag clear.
    EXPECT_TRUE(m.src.at_eof);
    EXPECT_TRUE(m.src.eof());
    EXPECT_EQ(m.src.bytes_read, 10u);

    // At end of data reads succeed with nothing.
    ASSERT_TRUE(m.src.read(buf, sizeof(buf), &got));
    EXPECT_EQ(got, 0u);
    // read_eq demands the exact count, so it fails where a plain read reports success with zero
    // bytes.
    EXPECT_FALSE(m.src.read_eq(buf, 1));
}

TEST(StreamSource, ReadAssemblesChunkedCallbacks)
{
    // A layered source may deliver less than asked; read keeps going until it has the request.
    Scripted s;
    s.data = pattern(100000);
    s.chunk = 1000;
    pgp_source_t src{};
    init_scripted_src(src, s);

    bytes out(100000);
    size_t got = 0;
    ASSERT_TRUE(src.read(out.data(), 5, &got));
    ASSERT_EQ(got, 5u);
    // The first small read filled the read-ahead cache with one 32768-byte request.
    EXPECT_EQ(s.requests.front(), size_t(PGP_INPUT_CACHE_SIZE));
    // More than one 32768-byte cache can hold, so the bytes left from the first read are joined
    // with further callbacks, and the order must survive the change from one to the other.
    ASSERT_TRUE(src.read(out.data() + 5, 40000, &got));
    ASSERT_EQ(got, 40000u);
    // Position is 5 + 40000 = 40005, so 59995 bytes remain and the request for 100000 comes back
    // short, which is a success and sets the end.
    ASSERT_TRUE(src.read(out.data() + 40005, 100000, &got));
    EXPECT_EQ(got, 100000u - 40005u);
    EXPECT_EQ(out, s.data);
    EXPECT_TRUE(src.eof());
    EXPECT_EQ(src.bytes_read, 100000u);
    src.close();
}

TEST(StreamSource, LargeReadBypassesCache)
{
    Scripted s;
    s.data = pattern(50000);
    pgp_source_t src{};
    init_scripted_src(src, s);
    bytes  out(50000);
    size_t got = 0;
    // The cache is still empty and 50000 exceeds its 32768 bytes, so going through it would only
    // add copying.
    ASSERT_TRUE(src.read(out.data(), out.size(), &got));
    EXPECT_EQ(got, out.size());
    // One callback straight into the caller's buffer for the whole request.
    ASSERT_FALSE(s.requests.empty());
    EXPECT_EQ(s.requests.front(), 50000u);
    EXPECT_EQ(out, s.data);
    src.close();
}

TEST(StreamSource, FailureIsSticky)
{
    Scripted s;
    s.data = pattern(100);
    s.fail_at = 1;
    pgp_source_t src{};
    init_scripted_src(src, s);
    uint8_t buf[10];
    size_t  got = 0;
    EXPECT_FALSE(src.read(buf, 10, &got));
    EXPECT_TRUE(src.error());
    // Counted after the first failure, so the test does not depend on how many requests that
    // failure took, only on none being added later.
    size_t calls = s.requests.size();
    // Nothing reaches the callback again, and a failed source is not at end of data.
    EXPECT_FALSE(src.read(buf, 10, &got));
    EXPECT_FALSE(src.peek(buf, 10, &got));
    // Callers that loop until eof() must therefore test for errors too, or they would never stop
    // on a failed source.
    EXPECT_FALSE(src.eof());
    EXPECT_EQ(s.requests.size(), calls);
    src.close();
}

TEST(StreamSource, PeekLimitsAndConsumesNothing)
{
    bytes  data = pattern(100);
    MemSrc m(data);
    std::vector<uint8_t> buf(PGP_INPUT_CACHE_SIZE + 1);
    size_t got = 0;
    // A peek has to fit in the cache, so 32769 bytes are refused outright, even though the source
    // holds just 100 and a shortened answer would have been possible.
    EXPECT_FALSE(m.src.peek(buf.data(), PGP_INPUT_CACHE_SIZE + 1, &got));
    ASSERT_TRUE(m.src.peek(buf.data(), PGP_INPUT_CACHE_SIZE, &got));
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 100), data);
    EXPECT_EQ(m.src.bytes_read, 0u);
    // The peek came up short, yet the flag stays clear because 100 unread bytes are still waiting
    // in the cache.
    EXPECT_FALSE(m.src.at_eof);
    EXPECT_TRUE(m.src.peek_eq(buf.data(), 100));
    // Like read_eq, peek_eq is all or nothing: 101 of 100 bytes fails, while the plain peek above
    // returned what there was.
    EXPECT_FALSE(m.src.peek_eq(buf.data(), 101));
    // A null buffer only fills the cache.
    EXPECT_TRUE(m.src.peek(nullptr, 50, &got));
    EXPECT_EQ(got, 50u);

    // What was peeked is then read in the same order.
    size_t rd = 0;
    ASSERT_TRUE(m.src.read(buf.data(), 30, &rd));
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 30), bytes(data.begin(), data.begin() + 30));
    ASSERT_TRUE(m.src.peek(buf.data(), 70, &got));
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 70), bytes(data.begin() + 30, data.end()));
}

TEST(StreamSource, PeekAcrossChunksAndCacheRefill)
{
    // Peeks that need more than the cache holds move the held bytes to the front and refill.
    Scripted s;
    s.data = pattern(70000);
    // With at most 7 bytes from one callback, a 20-byte peek cannot be met by a single delivery
    // and has to gather several.
    s.chunk = 7;
    pgp_source_t src{};
    init_scripted_src(src, s);
    bytes  buf(PGP_INPUT_CACHE_SIZE);
    size_t got = 0;
    ASSERT_TRUE(src.read(buf.data(), 3, &got));
    ASSERT_TRUE(src.peek(buf.data(), 20, &got));
    ASSERT_EQ(got, 20u);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 20), bytes(s.data.begin() + 3, s.data.begin() + 23));
    src.skip(5);
    // The position is now 3 + 5 = 8. A peek of the full cache size fits only if the unread bytes
    // start at the front of the cache, so this forces the move as well as the refill.
    ASSERT_TRUE(src.peek(buf.data(), PGP_INPUT_CACHE_SIZE, &got));
    ASSERT_EQ(got, size_t(PGP_INPUT_CACHE_SIZE));
    EXPECT_EQ(buf, bytes(s.data.begin() + 8, s.data.begin() + 8 + PGP_INPUT_CACHE_SIZE));
    EXPECT_EQ(src.bytes_read, 8u);
    src.close();
}

TEST(StreamSource, SkipSmallAndLarge)
{
    // The expected position is the smaller of first_read + skip and data_len: 1 + 40000 gives
    // 40001, while skipping 1000 of 100 bytes gives 100.
    struct Case {
        size_t data_len;
        // Works as a switch: any non-zero value makes the loop read exactly one byte before the
        // skip.
        size_t first_read; // fills the cache
        size_t skip;
        size_t expect_pos; // bytes_read afterwards
    } cases[] = {
        {100, 1, 10, 11},         // inside the cache
        {100000, 0, 10, 10},      // small skip through a read
        {100000, 1, 40000, 40001}, // past the cache, allocating scratch
        {100000, 0, 99999, 99999},
        {100, 0, 1000, 100}, // past the end stops at the end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.skip);
        Scripted s;
        s.data = pattern(c.data_len);
        // Smaller than the cache, so the long skips have to go on over many deliveries.
        s.chunk = 3000;
        pgp_source_t src{};
        init_scripted_src(src, s);
        uint8_t b;
        size_t  got;
        if (c.first_read) {
            ASSERT_TRUE(src.read(&b, 1, &got));
        }
        src.skip(c.skip);
        EXPECT_EQ(src.bytes_read, c.expect_pos);
        // bytes_read alone could be right while the data is off, so the next byte is compared with
        // the one at the expected offset; where nothing is left, the end must be reported instead.
        if (c.expect_pos < c.data_len) {
            ASSERT_TRUE(src.read(&b, 1, &got));
            ASSERT_EQ(got, 1u);
            EXPECT_EQ(b, s.data[c.expect_pos]);
        } else {
            EXPECT_TRUE(src.eof());
        }
        src.close();
    }
}

TEST(StreamSource, FileKinds)
{
    TempDir dir;
    bytes   data = pattern(5000);
    qel_test::write_file(dir.file("f.bin"), data);

    pgp_source_t src{};
    ASSERT_EQ(init_file_src(&src, dir.file("f.bin").c_str()), QEL_SUCCESS);
    EXPECT_EQ(src.type, PGP_STREAM_FILE);
    EXPECT_TRUE(src.size_known);
    EXPECT_EQ(src.size, 5000u);
    // Larger than the file, so the count of 5000 shows where the data ended and not the size of
    // the buffer.
    bytes  out(6000);
    size_t got = 0;
    ASSERT_TRUE(src.read(out.data(), out.size(), &got));
    EXPECT_EQ(got, 5000u);
    out.resize(got);
    EXPECT_EQ(out, data);
    src.close();
    // Closing releases the cache and clears the pointer, so the record does not keep a dangling
    // one.
    EXPECT_EQ(src.cache, nullptr);

    pgp_source_t bad{};
    // A directory exists but is no usable input, so it is told apart from a path that cannot be
    // opened.
    EXPECT_EQ(init_file_src(&bad, dir.path().c_str()), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(init_file_src(&bad, dir.file("missing").c_str()), QEL_ERROR_FILE_READ);
    // Closing a record whose init failed is harmless.
    bad.close();
}

TEST(StreamSource, NamedPipeIsReadToItsEnd)
{
    // A pipe reports size 0 from stat; taking that as the data size would lose everything.
    TempDir     dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bytes       data = pattern(70000);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread while init_file_src opens the other end here.
    std::thread writer([&]() {
        int fd = open(fifo.c_str(), O_WRONLY);
        size_t off = 0;
        while (fd >= 0 && off < data.size()) {
            // write may accept part of the data, so the loop carries on from the offset reached.
            ssize_t n = write(fd, data.data() + off, data.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        // The reader sees the end of the data once the write end is closed; without this
        // read_mem_src would wait forever.
        close(fd);
    });
    pgp_source_t src{};
    ASSERT_EQ(init_file_src(&src, fifo.c_str()), QEL_SUCCESS);
    EXPECT_FALSE(src.size_known);
    pgp_source_t mem{};
    EXPECT_EQ(read_mem_src(&mem, &src), QEL_SUCCESS);
    // Joined only after the data was drained: 70000 bytes can exceed what the pipe buffers, and a
    // writer blocked on a full pipe would never finish.
    writer.join();
    ASSERT_EQ(mem.size, data.size());
    const uint8_t *p = static_cast<const uint8_t *>(mem_src_get_memory(&mem));
    EXPECT_EQ(bytes(p, p + mem.size), data);
    mem.close();
    src.close();
}

TEST(StreamSource, MemoryInitAndOwnership)
{
    pgp_source_t src{};
    // Null is accepted together with length 0 and gives a source at its end before any read; with
    // length 5 it is refused, since there would be nothing to read from.
    EXPECT_EQ(init_mem_src(&src, nullptr, 0, false), QEL_SUCCESS);
    EXPECT_TRUE(src.eof());
    src.close();
    EXPECT_EQ(init_mem_src(&src, nullptr, 5, false), QEL_ERROR_NULL_POINTER);

    // With the free flag the source frees the block; after taking it back the caller does.
    uint8_t *block = static_cast<uint8_t *>(std::malloc(4));
    std::memcpy(block, "abcd", 4);
    ASSERT_EQ(init_mem_src(&src, block, 4, true), QEL_SUCCESS);
    // Passing false just looks at the block and leaves ownership with the source; passing true
    // hands it to the caller, so the close below must not free it.
    EXPECT_EQ(mem_src_get_memory(&src, false), block);
    EXPECT_EQ(mem_src_get_memory(&src, true), block);
    src.close();
    EXPECT_EQ(std::memcmp(block, "abcd", 4), 0); // still ours: not freed by close
    std::free(block);

    uint8_t *owned = static_cast<uint8_t *>(std::malloc(4));
    ASSERT_EQ(init_mem_src(&src, owned, 4, true), QEL_SUCCESS);
    src.close(); // frees `owned`; a leak or double free shows under the sanitizers

    pgp_source_t nul{};
    init_null_src(&nul);
    // A source of another type has no memory block to hand out and answers with null.
    EXPECT_EQ(mem_src_get_memory(&nul), nullptr);
}

TEST(StreamSource, NullSourceAlwaysFails)
{
    pgp_source_t src{};
    EXPECT_EQ(init_null_src(&src), QEL_SUCCESS);
    uint8_t b;
    size_t  got;
    EXPECT_FALSE(src.read(&b, 1, &got));
    EXPECT_FALSE(src.peek(&b, 1, &got));
    // Failure and end of data are kept apart here as well: the source delivers nothing but does
    // not claim to be finished.
    EXPECT_FALSE(src.eof());
    EXPECT_TRUE(src.error());
    src.close();
}

TEST(StreamSource, ReadMemSrc)
{
    // An empty source gives an empty memory source without a buffer.
    bytes        empty;
    MemSrc       e(empty);
    pgp_source_t mem{};
    ASSERT_EQ(read_mem_src(&mem, &e.src), QEL_SUCCESS);
    EXPECT_EQ(mem.type, PGP_STREAM_MEMORY);
    EXPECT_EQ(mem.size, 0u);
    EXPECT_TRUE(mem.size_known);
    EXPECT_EQ(mem_src_get_memory(&mem), nullptr);
    mem.close();

    // A chunked source is gathered whole.
    Scripted s;
    s.data = pattern(100001);
    // 100001 is not a multiple of 4093, so the deliveries cannot all be full ones and the copy
    // must go by the counts returned.
    s.chunk = 4093;
    pgp_source_t src{};
    init_scripted_src(src, s);
    ASSERT_EQ(read_mem_src(&mem, &src), QEL_SUCCESS);
    ASSERT_EQ(mem.size, s.data.size());
    const uint8_t *p = static_cast<const uint8_t *>(mem_src_get_memory(&mem));
    EXPECT_EQ(bytes(p, p + mem.size), s.data);
    mem.close();
    src.close();

    // A failing source fails the copy.
    Scripted f;
    f.data = pattern(100);
    f.fail_at = 1;
    init_scripted_src(src, f);
    EXPECT_EQ(read_mem_src(&mem, &src), QEL_ERROR_UNKNOWN);
    src.close();
}

TEST(StreamSource, PeekLine)
{
    struct Case {
        std::string input;
        // One byte is kept for the terminator, and the line with its LF must fit in the rest. With
        // 100, a line of 98 plus LF makes 99 and passes; 99 plus LF makes 100 and fails.
        size_t      buflen;
        bool        ok;
        std::string line;
        // On success the length without CR or LF; on failure the bytes looked at, 3 for "abc" and
        // 99 for the overlong lines. A 0 can mean an empty line or no data, so the result has to
        // be checked too.
        size_t      count;
    } cases[] = {
        {"abc\r\nxyz", 64, true, "abc", 3},
        {"abc\nxyz", 64, true, "abc", 3},
        {"abc", 64, false, "", 3},
        {"\n", 64, true, "", 0},
        {"\r\n", 64, true, "", 0},
        {"a\rb\n", 64, true, "a\rb", 3},
        {std::string(200, 'x') + "\n", 100, false, "", 99},
        {std::string(98, 'x') + "\n", 100, true, std::string(98, 'x'), 98},
        {std::string(99, 'x') + "\n", 100, false, "", 99},
        // Longer than one window: the window doubles.
        {std::string(1000, 'y') + "\r\nz", 4096, true, std::string(1000, 'y'), 1000},
        {"", 64, false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20) + " / " + std::to_string(c.buflen));
        MemSrc            m(c.input);
        std::vector<char> buf(c.buflen);
        // An impossible value, so a failing call that left the count unwritten would be noticed.
        size_t            count = 12345;
        EXPECT_EQ(m.src.peek_line(buf.data(), buf.size(), &count), c.ok);
        EXPECT_EQ(count, c.count);
        if (c.ok) {
            // Building the string from the bare pointer relies on the terminator that peek_line
            // writes after the line.
            EXPECT_EQ(std::string(buf.data()), c.line);
        }
        EXPECT_EQ(m.src.bytes_read, 0u);
    }
}

TEST(StreamSource, SkipEolAndChars)
{
    // A CR counts only with an LF behind it, and a failed call consumes nothing, so the caller can
    // still read the CR as data. One call takes one line end.
    struct EolCase {
        std::string input;
        bool        ok;
        uint64_t    consumed;
    } eols[] = {
        {"\r", false, 0}, {"\rx", false, 0}, {"\n", true, 1}, {"\r\n", true, 2},
        {"\nabc", true, 1}, {"x\n", false, 0}, {"", false, 0},
    };
    for (const auto &c : eols) {
        SCOPED_TRACE(c.input);
        MemSrc m(c.input);
        EXPECT_EQ(m.src.skip_eol(), c.ok);
        EXPECT_EQ(m.src.bytes_read, c.consumed);
    }

    struct CharCase {
        std::string input;
        uint64_t    consumed;
    } chars[] = {{"  \tX", 3}, {"", 0}, {"X  ", 0}, {" \t \t", 4}};
    for (const auto &c : chars) {
        SCOPED_TRACE(c.input);
        MemSrc m(c.input);
        // Skipping nothing, or running into the end of the data, is still success; false is left
        // for a source that cannot be read, as below.
        EXPECT_TRUE(m.src.skip_chars(" \t"));
        EXPECT_EQ(m.src.bytes_read, c.consumed);
    }
    pgp_source_t nul{};
    init_null_src(&nul);
    EXPECT_FALSE(nul.skip_chars(" "));
    EXPECT_FALSE(nul.skip_eol());
}

TEST(StreamSource, FinishCallback)
{
    bytes  data = pattern(3);
    MemSrc m(data);
    EXPECT_EQ(m.src.finish(), QEL_SUCCESS);
    // The source succeeded before with the callbacks it was set up with; a callback put in their
    // place has its code passed on unchanged.
    m.src.finish_fn = [](pgp_source_t *) -> qel_result_t { return QEL_ERROR_BAD_FORMAT; };
    EXPECT_EQ(m.src.finish(), QEL_ERROR_BAD_FORMAT);
}

TEST(StreamSource, MemorySourceWrapper)
{
    bytes data = pattern(64);
    {
        // The inner scope destroys the wrapper before the data is compared, so freeing or altering
        // the caller's block would show.
        qel::MemorySource ms(data);
        uint8_t           buf[64];
        ASSERT_TRUE(ms.src().read_eq(buf, 64));
        EXPECT_EQ(bytes(buf, buf + 64), data);
    }
    // The caller's bytes survive the wrapper.
    EXPECT_EQ(data, pattern(64));

    Scripted s;
    s.data = pattern(1000);
    s.chunk = 10;
    pgp_source_t src{};
    init_scripted_src(src, s);
    {
        // The constructor drains the source into memory, here in deliveries of at most 10 bytes;
        // the drained source still has to be closed by its owner.
        qel::MemorySource whole(src);
        EXPECT_EQ(whole.src().size, 1000u);
        EXPECT_EQ(whole.src().type, PGP_STREAM_MEMORY);
    }
    src.close();

    pgp_source_t nul{};
    init_null_src(&nul);
    try {
        // A constructor cannot return a result, so the failed read arrives as an exception that
        // carries the code.
        qel::MemorySource failing(nul);
        FAIL() << "no exception";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_UNKNOWN);
    }
}
