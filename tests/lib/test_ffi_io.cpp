// Inputs and outputs of the C interface: every constructor, writing and finishing, application
// callbacks that fail, memory limits and wiping, and the keep rule that decides whether a file
// survives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/released_memory.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Every byte an input gives, read through a memory output.
bytes
read_all(qel_input_t input, qel_result_t *ret = nullptr)
{
    // A limit of 0 sets no bound here: tests read more than 100000 bytes through this helper.
    qel_output_t out = nullptr;
    EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    // The input stays the caller's, who has to destroy it and may read it again first, as
    // PipeCopiesEverything does.
    qel_result_t res = qel_output_pipe(input, out);
    // A caller that passes ret expects a possible failure and checks the result itself; without
    // ret the copy has to succeed.
    if (ret) {
        *ret = res;
    } else {
        EXPECT_EQ(res, QEL_SUCCESS);
    }
    uint8_t *buf = nullptr;
    size_t   len = 0;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    // An output with nothing in it gives a null buffer. The bytes are copied here because the
    // buffer, asked for without a copy, goes away with the output.
    bytes data = buf ? bytes(buf, buf + len) : bytes();
    qel_output_destroy(out);
    return data;
}

std::string
file_text(const std::string &path)
{
    return to_string(read_file(path));
}

// Names in `dir`, sorted: directory order is no order.
std::vector<std::string>
names_in(const std::string &dir)
{
    std::vector<std::string> names;
    // The iterator leaves out just "." and "..", so hidden names such as temporary files are
    // listed too.
    for (auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sends size() bytes without the terminating null. The count is optional: a null written is passed
// on as it is.
qel_result_t
write_text(qel_output_t out, const std::string &text, size_t *written = nullptr)
{
    return qel_output_write(out, text.data(), text.size(), written);
}

// What the application callbacks saw.
struct Calls {
    bytes              data;
    // The length of each block offered to the writer, failed ones included, so that tests can see
    // how the cache splits writes.
    std::vector<size_t> blocks;
    // A count and not a flag, so that a second close would show.
    int                closes = 0;
    bool               discard = false;
    bool               fail_write = false;
    // Reader: the data handed out, at most `chunk` bytes a call, failing once `fail_at` bytes
    // have gone (SIZE_MAX: never).
    bytes  source;
    size_t pos = 0;
    // Small on purpose: the library gets many short reads and has to go on until the reader
    // reports zero bytes.
    size_t chunk = 7;
    // Compared before a block is handed out, so pos may pass it. With 40000 and full blocks of 7,
    // pos goes from 39998 to 40005 and the next call fails.
    size_t fail_at = SIZE_MAX;
};

bool
test_writer(void *ctx, const void *buf, size_t len)
{
    auto *calls = static_cast<Calls *>(ctx);
    // Recorded before the failure check, so a refused block still counts as an attempt.
    calls->blocks.push_back(len);
    if (calls->fail_write) {
        return false;
    }
    auto *p = static_cast<const uint8_t *>(buf);
    calls->data.insert(calls->data.end(), p, p + len);
    return true;
}

void
test_output_closer(void *ctx, bool discard)
{
    auto *calls = static_cast<Calls *>(ctx);
    calls->closes++;
    calls->discard = discard;
}

// A false return is a read error; true with a count of zero is the end of the input.
bool
test_reader(void *ctx, void *buf, size_t len, size_t *read)
{
    auto *calls = static_cast<Calls *>(ctx);
    if (calls->pos >= calls->fail_at) {
        return false;
    }
    // Bounded by the caller's buffer, by the chunk size and by what is left. Once pos reaches the
    // end this is 0.
    size_t n = std::min({len, calls->chunk, calls->source.size() - calls->pos});
    std::memcpy(buf, calls->source.data() + calls->pos, n);
    calls->pos += n;
    *read = n;
    return true;
}

void
test_input_closer(void *ctx)
{
    static_cast<Calls *>(ctx)->closes++;
}

} // namespace

TEST(FfiIo, NullArgumentsAndBadValues)
{
    TempDir      dir;
    qel_input_t  in = nullptr;
    qel_output_t out = nullptr;
    qel_output_t mem = nullptr;
    // Null data is accepted with length 0. The handles in and mem serve the rows below as the
    // valid argument beside a null or bad one.
    ASSERT_EQ(qel_input_from_memory(&in, nullptr, 0, false), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_memory(&mem, 0), QEL_SUCCESS);
    uint8_t  buf[4] = {};
    uint8_t *got = nullptr;
    size_t   len = 0;
    char *   text = nullptr;

    // Holds the result of a call already made: the calls run in order while the table is
    // initialised, and the loop just compares.
    struct Case {
        const char * what;
        qel_result_t ret;
        qel_result_t want;
    };
    std::string path = dir.file("x");
    // The failing input constructors get &in, which holds a live handle. They have to leave it
    // alone, because later rows and the final destroy still use it.
    const Case cases[] = {
      {"input_from_path out", qel_input_from_path(nullptr, path.c_str()), QEL_ERROR_NULL_POINTER},
      {"input_from_path path", qel_input_from_path(&in, nullptr), QEL_ERROR_NULL_POINTER},
      {"input_from_stdin", qel_input_from_stdin(nullptr), QEL_ERROR_NULL_POINTER},
      {"input_from_memory out", qel_input_from_memory(nullptr, buf, 4, true),
       QEL_ERROR_NULL_POINTER},
      {"input_from_memory buf", qel_input_from_memory(&in, nullptr, 5, false),
       QEL_ERROR_NULL_POINTER},
      {"input_from_callback out", qel_input_from_callback(nullptr, test_reader, nullptr, nullptr),
       QEL_ERROR_NULL_POINTER},
      {"input_from_callback reader", qel_input_from_callback(&in, nullptr, nullptr, nullptr),
       QEL_ERROR_NULL_POINTER},
      {"input_destroy", qel_input_destroy(nullptr), QEL_SUCCESS},
      {"output_to_path out", qel_output_to_path(nullptr, path.c_str()), QEL_ERROR_NULL_POINTER},
      {"output_to_path path", qel_output_to_path(&out, nullptr), QEL_ERROR_NULL_POINTER},
      {"output_to_file out", qel_output_to_file(nullptr, path.c_str(), 0), QEL_ERROR_NULL_POINTER},
      {"output_to_file path", qel_output_to_file(&out, nullptr, 0), QEL_ERROR_NULL_POINTER},
      {"output_to_file flags 4", qel_output_to_file(&out, path.c_str(), 4),
       QEL_ERROR_BAD_PARAMETERS},
      {"output_to_file flags 0x80000001", qel_output_to_file(&out, path.c_str(), 0x80000001u),
       QEL_ERROR_BAD_PARAMETERS},
      {"output_to_stdout", qel_output_to_stdout(nullptr), QEL_ERROR_NULL_POINTER},
      {"output_to_memory", qel_output_to_memory(nullptr, 0), QEL_ERROR_NULL_POINTER},
      {"output_to_null", qel_output_to_null(nullptr), QEL_ERROR_NULL_POINTER},
      {"output_to_callback out", qel_output_to_callback(nullptr, test_writer, nullptr, nullptr),
       QEL_ERROR_NULL_POINTER},
      {"output_to_callback writer", qel_output_to_callback(&out, nullptr, nullptr, nullptr),
       QEL_ERROR_NULL_POINTER},
      {"output_to_armor base", qel_output_to_armor(nullptr, &out, nullptr),
       QEL_ERROR_NULL_POINTER},
      {"output_to_armor out", qel_output_to_armor(mem, nullptr, nullptr), QEL_ERROR_NULL_POINTER},
      {"output_to_armor name", qel_output_to_armor(mem, &out, "public-key"),
       QEL_ERROR_BAD_PARAMETERS},
      {"output_armor_set_line_length", qel_output_armor_set_line_length(nullptr, 64),
       QEL_ERROR_BAD_PARAMETERS},
      {"output_write output", qel_output_write(nullptr, buf, 4, &len), QEL_ERROR_NULL_POINTER},
      {"output_write data", qel_output_write(mem, nullptr, 4, &len), QEL_ERROR_NULL_POINTER},
      {"output_finish", qel_output_finish(nullptr), QEL_ERROR_NULL_POINTER},
      {"memory_get_buf output", qel_output_memory_get_buf(nullptr, &got, &len, false),
       QEL_ERROR_NULL_POINTER},
      {"memory_get_buf buf", qel_output_memory_get_buf(mem, nullptr, &len, false),
       QEL_ERROR_NULL_POINTER},
      {"memory_get_buf len", qel_output_memory_get_buf(mem, &got, nullptr, true),
       QEL_ERROR_NULL_POINTER},
      {"output_destroy", qel_output_destroy(nullptr), QEL_SUCCESS},
      {"output_pipe input", qel_output_pipe(nullptr, mem), QEL_ERROR_NULL_POINTER},
      {"output_pipe output", qel_output_pipe(in, nullptr), QEL_ERROR_NULL_POINTER},
      {"enarmor input", qel_enarmor(nullptr, mem, "message"), QEL_ERROR_NULL_POINTER},
      {"enarmor output", qel_enarmor(in, nullptr, "message"), QEL_ERROR_NULL_POINTER},
      {"enarmor name", qel_enarmor(in, mem, "messages"), QEL_ERROR_BAD_PARAMETERS},
      {"dearmor input", qel_dearmor(nullptr, mem), QEL_ERROR_NULL_POINTER},
      {"dearmor output", qel_dearmor(in, nullptr), QEL_ERROR_NULL_POINTER},
      {"guess_contents input", qel_guess_contents(nullptr, &text), QEL_ERROR_NULL_POINTER},
      {"guess_contents out", qel_guess_contents(in, nullptr), QEL_ERROR_NULL_POINTER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.ret, c.want) << c.what;
    }
    // No failed constructor handed out a handle or left a file behind.
    EXPECT_EQ(out, nullptr);
    // The directory is still empty although several rows passed a usable path together with a bad
    // flag or a null output.
    EXPECT_TRUE(names_in(dir.path()).empty());
    qel_input_destroy(in);
    qel_output_destroy(mem);
}

TEST(FfiIo, MemoryInputCopiesOrReadsInPlace)
{
    qel_input_t in = nullptr;
    // The copying mode, too, accepts a null buffer when the length is 0.
    ASSERT_EQ(qel_input_from_memory(&in, nullptr, 0, true), QEL_SUCCESS);
    EXPECT_TRUE(read_all(in).empty());
    qel_input_destroy(in);

    for (bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copy" : "in place");
        std::string text = "original";
        ASSERT_EQ(qel_input_from_memory(&in, reinterpret_cast<const uint8_t *>(text.data()),
                                        text.size(), copy),
                  QEL_SUCCESS);
        // Changed after the input was made. A copy still reads "original"; reading in place gives
        // "Original", which also means that text has to outlive such an input.
        text[0] = 'O';
        EXPECT_EQ(to_string(read_all(in)), copy ? "original" : "Original");
        qel_input_destroy(in);
    }
}

TEST(FfiIo, PathInputs)
{
    TempDir dir;
    write_file(dir.file("a"), std::string("file contents"));
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_path(&in, dir.file("a").c_str()), QEL_SUCCESS);
    EXPECT_EQ(to_string(read_all(in)), "file contents");
    qel_input_destroy(in);

    // A directory is only recorded: reading the input itself fails.
    ASSERT_EQ(qel_input_from_path(&in, dir.path().c_str()), QEL_SUCCESS);
    // Starts as success, so the check below passes only if read_all stored a failure.
    qel_result_t ret = QEL_SUCCESS;
    EXPECT_TRUE(read_all(in, &ret).empty());
    EXPECT_NE(ret, QEL_SUCCESS);
    qel_input_destroy(in);

    in = nullptr;
    // A path that does not exist is refused by the constructor itself, unlike the directory above,
    // and the log names it.
    std::string missing = dir.file("missing");
    std::string log = logged([&] {
        EXPECT_EQ(qel_input_from_path(&in, missing.c_str()), QEL_ERROR_FILE_READ);
    });
    EXPECT_TRUE(contains(log, "can't stat '" + missing + "'")) << log;
    // in was set to null before this call because it still held a destroyed handle; null here
    // shows that the failed call stored nothing.
    EXPECT_EQ(in, nullptr);
}

TEST(FfiIo, CallbackInputReadsThroughTheReader)
{
    Calls calls;
    // 100003 bytes take many reader calls, and the different ending would show a lost last block.
    calls.source = to_bytes(std::string(100000, 'r') + "end");
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_callback(&in, test_reader, test_input_closer, &calls), QEL_SUCCESS);
    EXPECT_EQ(read_all(in), calls.source);
    // Reading to the end does not close the source; destroying the input does, once.
    EXPECT_EQ(calls.closes, 0);
    qel_input_destroy(in);
    EXPECT_EQ(calls.closes, 1);

    // Without a closer nothing is called.
    Calls quiet;
    quiet.source = to_bytes("abc");
    ASSERT_EQ(qel_input_from_callback(&in, test_reader, nullptr, &quiet), QEL_SUCCESS);
    EXPECT_EQ(to_string(read_all(in)), "abc");
    qel_input_destroy(in);
    EXPECT_EQ(quiet.closes, 0);
}

TEST(FfiIo, FailingReaderFailsTheCopyAndDropsItsOutput)
{
    TempDir dir;
    Calls   calls;
    calls.source = to_bytes(std::string(50000, 'x'));
    // Past the 32768 bytes that WriteCountsWhatTheSinkTook finds the cache to hold, so the failure
    // comes well into the copy.
    calls.fail_at = 40000;
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_callback(&in, test_reader, test_input_closer, &calls), QEL_SUCCESS);
    qel_output_t out = nullptr;
    std::string  path = dir.file("out");
    ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
    EXPECT_NE(qel_output_pipe(in, out), QEL_SUCCESS);
    // The file is dropped at the latest here, so the directory is examined after the output is
    // destroyed.
    qel_output_destroy(out);
    // The failed copy is not kept.
    EXPECT_TRUE(names_in(dir.path()).empty());
    qel_input_destroy(in);
    EXPECT_EQ(calls.closes, 1);
}

namespace {

// Fills the buffer but claims more than it was given room for.
bool
lying_reader(void *, void *buf, size_t len, size_t *read)
{
    // Stays within the buffer; just the reported count is wrong, by one byte, the smallest excess
    // there is.
    std::memset(buf, 'L', len);
    *read = len + 1;
    return true;
}

} // namespace

TEST(FfiIo, ReaderCountBeyondTheBufferIsAReadError)
{
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_callback(&in, lying_reader, nullptr, nullptr), QEL_SUCCESS);
    qel_result_t ret = QEL_SUCCESS;
    // None of the bytes from the block with the false count may reach the output.
    EXPECT_TRUE(read_all(in, &ret).empty());
    EXPECT_NE(ret, QEL_SUCCESS);
    qel_input_destroy(in);
    // Peeking (on a fresh input) fails the same way.
    ASSERT_EQ(qel_input_from_callback(&in, lying_reader, nullptr, nullptr), QEL_SUCCESS);
    char *kind = nullptr;
    // Guessing does not pass the read error on: the call succeeds and calls the contents unknown.
    EXPECT_EQ(qel_guess_contents(in, &kind), QEL_SUCCESS);
    EXPECT_STREQ(kind, "unknown");
    qel_buffer_destroy(kind);
    qel_input_destroy(in);
}

TEST(FfiIo, WriteCountsWhatTheSinkTook)
{
    Calls        calls;
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_callback(&out, test_writer, test_output_closer, &calls), QEL_SUCCESS);
    // A value that no write below would give, so the 0 after the empty write must have been stored
    // by the call.
    size_t written = 99;
    EXPECT_EQ(qel_output_write(out, nullptr, 0, &written), QEL_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(write_text(out, "0123456789", &written), QEL_SUCCESS);
    // Taken into the cache: the writer has not seen it yet.
    EXPECT_EQ(written, 10u);
    EXPECT_TRUE(calls.blocks.empty());
    // More than the cache holds: the full cache goes on, the rest waits in the cache.
    std::string big(40000, 'b');
    // Ten cached bytes and 40000 new ones make 40010: a full cache of 32768 goes to the writer and
    // 7242 wait.
    EXPECT_EQ(write_text(out, big, &written), QEL_SUCCESS);
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(calls.blocks, std::vector<size_t>{32768});
    EXPECT_EQ(write_text(out, "tail", &written), QEL_SUCCESS);
    EXPECT_EQ(written, 4u);
    // The four bytes join the 7242 waiting ones and still fit, so the writer is not called.
    EXPECT_EQ(calls.blocks.size(), 1u);
    // Finishing sends the remaining 7246 bytes as one block.
    EXPECT_EQ(qel_output_finish(out), QEL_SUCCESS);
    EXPECT_EQ(calls.blocks, (std::vector<size_t>{32768, 40014 - 32768}));
    EXPECT_EQ(to_string(calls.data), "0123456789" + big + "tail");
    // A single write larger than the cache goes to the writer as it is.
    std::string huge(100000, 'h');
    // The output still takes data after a finish. Its cache is empty now, so the 100000 bytes
    // arrive as one block.
    EXPECT_EQ(write_text(out, huge, &written), QEL_SUCCESS);
    EXPECT_EQ(written, huge.size());
    EXPECT_EQ(calls.blocks.back(), huge.size());
    EXPECT_EQ(calls.closes, 0);
    qel_output_destroy(out);
    EXPECT_EQ(calls.closes, 1);
    // No write failed, so the closer is told to keep the output.
    EXPECT_FALSE(calls.discard);
}

TEST(FfiIo, FailingWriterIsStickyAndDiscardsTheOutput)
{
    Calls calls;
    calls.fail_write = true;
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_callback(&out, test_writer, test_output_closer, &calls), QEL_SUCCESS);
    // Cached: no failure yet.
    EXPECT_EQ(write_text(out, "abc"), QEL_SUCCESS);
    // Finishing pushes the cached bytes to the writer, which is where the failure first shows.
    EXPECT_EQ(qel_output_finish(out), QEL_ERROR_FILE_WRITE);
    size_t written = 77;
    EXPECT_EQ(write_text(out, "more", &written), QEL_ERROR_FILE_WRITE);
    // A failed write leaves the caller's count alone: 77 is still the value set above.
    EXPECT_EQ(written, 77u);
    qel_output_destroy(out);
    EXPECT_EQ(calls.closes, 1);
    // The closer still runs once after a failure, with discard set so that the application can
    // throw its data away.
    EXPECT_TRUE(calls.discard);

    // The same writer failing on a large write reports it at once.
    Calls direct;
    direct.fail_write = true;
    ASSERT_EQ(qel_output_to_callback(&out, test_writer, test_output_closer, &direct),
              QEL_SUCCESS);
    // 70000 bytes are more than the cache holds, so this write has to reach the writer itself.
    EXPECT_EQ(write_text(out, std::string(70000, 'z')), QEL_ERROR_FILE_WRITE);
    qel_output_destroy(out);
    EXPECT_TRUE(direct.discard);
}

// Neither run calls qel_output_finish, so destroying the output decides what happens to the cached
// bytes.
TEST(FfiIo, CallbackOutputClosedUnfinishedIsFlushedWhenKept)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        Calls        calls;
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_callback(&out, test_writer, test_output_closer, &calls),
                  QEL_SUCCESS);
        ASSERT_EQ(write_text(out, "pending"), QEL_SUCCESS);
        if (!keep) {
            // A later failing producer decides: here a pipe from a directory input.
            TempDir     dir;
            qel_input_t in = nullptr;
            ASSERT_EQ(qel_input_from_path(&in, dir.path().c_str()), QEL_SUCCESS);
            // The failed copy marks the output as not to be kept, although the earlier write
            // succeeded.
            EXPECT_NE(qel_output_pipe(in, out), QEL_SUCCESS);
            qel_input_destroy(in);
        }
        qel_output_destroy(out);
        // When dropped, the cached bytes are thrown away and the writer sees none of them; when
        // kept, destroying the output delivers them.
        EXPECT_EQ(to_string(calls.data), keep ? "pending" : "");
        EXPECT_EQ(calls.closes, 1);
        EXPECT_EQ(calls.discard, !keep);
    }
}

TEST(FfiIo, MemoryOutputLimitAndBuffer)
{
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 10), QEL_SUCCESS);
    // Both results start with values that an empty output must replace with null and 0, even when
    // a copy is asked for.
    uint8_t *buf = reinterpret_cast<uint8_t *>(1);
    size_t   len = 5;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, true), QEL_SUCCESS);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);

    // Ten bytes fill the limit exactly; the single byte after them is the first that does not fit.
    EXPECT_EQ(write_text(out, "0123456789"), QEL_SUCCESS);
    EXPECT_EQ(write_text(out, "a"), QEL_ERROR_OUT_OF_MEMORY);
    // Sticky: even a write that would have fit fails now.
    EXPECT_EQ(qel_output_write(out, "", 0, nullptr), QEL_SUCCESS);
    EXPECT_EQ(write_text(out, "b"), QEL_ERROR_OUT_OF_MEMORY);

    // What was stored before the failure can still be read, and it ends at the limit.
    ASSERT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    ASSERT_EQ(len, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "0123456789");
    uint8_t *copy = nullptr;
    ASSERT_EQ(qel_output_memory_get_buf(out, &copy, &len, true), QEL_SUCCESS);
    // A different address shows that the caller got its own buffer and not the one that the output
    // frees.
    ASSERT_NE(copy, buf);
    EXPECT_EQ(std::memcmp(copy, "0123456789", 10), 0);
    qel_output_destroy(out);
    // The copy is the caller's and outlives the output.
    EXPECT_EQ(std::memcmp(copy, "0123456789", 10), 0);
    qel_buffer_destroy(copy);
}

TEST(FfiIo, MemoryOutputLimitIsNeverCutTo32Bits)
{
    struct Case {
        // Held in 64 bits so that values above UINT32_MAX can be written down in the table.
        uint64_t     limit;
        qel_result_t want;
    };
    const Case cases[] = {
      {UINT32_MAX, QEL_SUCCESS},
      {uint64_t(UINT32_MAX) + 1, QEL_ERROR_BAD_PARAMETERS},
      // Its low 32 bits are 10: a cut limit would make a 10-byte buffer.
      {(uint64_t(1) << 32) + 10, QEL_ERROR_BAD_PARAMETERS},
      {UINT64_MAX, QEL_ERROR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        qel_output_t out = nullptr;
        EXPECT_EQ(qel_output_to_memory(&out, static_cast<size_t>(c.limit)), c.want);
        // A handle comes back exactly when the call succeeds.
        EXPECT_EQ(out != nullptr, c.want == QEL_SUCCESS);
        if (out) {
            // 100 bytes would not fit if an accepted limit had been cut to something small.
            EXPECT_EQ(write_text(out, std::string(100, 'm')), QEL_SUCCESS);
        }
        qel_output_destroy(out);
    }
}

TEST(FfiIo, OnlyMemoryOutputsGiveTheirBuffer)
{
    TempDir      dir;
    qel_output_t file = nullptr, null = nullptr, cb = nullptr, mem = nullptr, armor = nullptr;
    Calls        calls;
    ASSERT_EQ(qel_output_to_path(&file, dir.file("f").c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_null(&null), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_callback(&cb, test_writer, nullptr, &calls), QEL_SUCCESS);
    ASSERT_EQ(qel_output_to_memory(&mem, 0), QEL_SUCCESS);
    // This output writes into mem, so it depends on a memory output without being one.
    ASSERT_EQ(qel_output_to_armor(mem, &armor, nullptr), QEL_SUCCESS);
    for (qel_output_t out : {file, null, cb, armor}) {
        uint8_t *buf = nullptr;
        size_t   len = 0;
        // The armor output is refused as well: its buffer has to be fetched from mem.
        EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, true), QEL_ERROR_BAD_PARAMETERS);
    }
    // The armor output goes before mem, because it is built on it and may still have data to pass
    // on.
    for (qel_output_t out : {armor, mem, cb, null, file}) {
        qel_output_destroy(out);
    }
}

TEST(FfiIo, NullOutputTakesEverything)
{
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_null(&out), QEL_SUCCESS);
    size_t written = 0;
    // Far more than a cache holds, and all of it is reported as written.
    EXPECT_EQ(write_text(out, std::string(100000, 'n'), &written), QEL_SUCCESS);
    EXPECT_EQ(written, 100000u);
    EXPECT_EQ(qel_output_finish(out), QEL_SUCCESS);
    qel_output_destroy(out);
}

TEST(FfiIo, NewFileIsKeptOnlyAfterSuccess)
{
    TempDir dir;
    // keep tells whether the file should survive, finish whether qel_output_finish is called;
    // crossing them shows that finishing alone does not keep a file.
    struct Case {
        const char *name;
        uint32_t    flags;
        bool        keep;
        bool        finish;
    };
    const Case cases[] = {
      {"direct-kept", 0, true, false},
      {"direct-dropped", 0, false, false},
      {"direct-finished-dropped", 0, false, true},
      {"random-kept", QEL_OUTPUT_FILE_RANDOM, true, false},
      {"random-finished-kept", QEL_OUTPUT_FILE_RANDOM, true, true},
      {"random-dropped", QEL_OUTPUT_FILE_RANDOM, false, false},
      {"random-finished-dropped", QEL_OUTPUT_FILE_RANDOM, false, true},
      {"both-kept", 3, true, false},
      {"both-dropped", 3, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string  path = dir.file(c.name);
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_file(&out, path.c_str(), c.flags), QEL_SUCCESS);
        ASSERT_EQ(write_text(out, "new"), QEL_SUCCESS);
        if (!c.keep) {
            // A producer that fails after the write: the copy of a failing callback input.
            Calls calls;
            // pos is 0 as well, so the first reader call fails and the pipe adds no data, just the
            // failure.
            calls.fail_at = 0;
            qel_input_t in = nullptr;
            ASSERT_EQ(qel_input_from_callback(&in, test_reader, nullptr, &calls), QEL_SUCCESS);
            EXPECT_NE(qel_output_pipe(in, out), QEL_SUCCESS);
            qel_input_destroy(in);
        }
        if (c.finish) {
            // Finishing succeeds even after the failed copy; what that copy changes is whether the
            // file stays.
            EXPECT_EQ(qel_output_finish(out), QEL_SUCCESS);
        }
        qel_output_destroy(out);
        EXPECT_EQ(std::filesystem::exists(path), c.keep);
        if (c.keep) {
            EXPECT_EQ(file_text(path), "new");
            struct stat st = {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            // New files are readable and writable by the owner alone. The mask removes the file
            // type bits from st_mode.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    // No temporary file is left behind.
    for (const auto &name : names_in(dir.path())) {
        EXPECT_EQ(name.find(".qel-tmp."), std::string::npos) << name;
    }
}

TEST(FfiIo, ExistingFileIsReplacedOnlyWhenFinishedAndKept)
{
    TempDir dir;
    struct Case {
        const char *name;
        int         how; // 0: qel_output_to_path, else qel_output_to_file with flags how - 1
        bool        keep;
        bool        finish;
    };
    const Case cases[] = {
      {"path-kept", 0, true, false},
      {"path-finished-kept", 0, true, true},
      {"path-dropped", 0, false, false},
      {"path-finished-dropped", 0, false, true},
      {"overwrite-kept", 2, true, false},
      {"overwrite-dropped", 2, false, false},
      {"overwrite-finished-dropped", 2, false, true},
      {"both-finished-kept", 4, true, true},
      {"both-dropped", 4, false, false},
      {"both-finished-dropped", 4, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        write_file(path, std::string("old contents"));
        // Differs from the 0600 that new files get, so the final mode check shows that the old
        // file's mode was carried over.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        qel_output_t out = nullptr;
        // 0 picks qel_output_to_path; otherwise 2 gives flags 1 and 4 gives flags 3.
        ASSERT_EQ(c.how ? qel_output_to_file(&out, path.c_str(), c.how - 1)
                        : qel_output_to_path(&out, path.c_str()),
                  QEL_SUCCESS);
        // Large enough to reach the file before anything is finished.
        std::string text(70000, 'N');
        ASSERT_EQ(write_text(out, text), QEL_SUCCESS);
        // The new data is not written over the target: until the output is finished or destroyed,
        // the path still shows the old contents.
        EXPECT_EQ(file_text(path), "old contents");
        if (!c.keep) {
            Calls calls;
            calls.fail_at = 0;
            qel_input_t in = nullptr;
            ASSERT_EQ(qel_input_from_callback(&in, test_reader, nullptr, &calls), QEL_SUCCESS);
            EXPECT_NE(qel_output_pipe(in, out), QEL_SUCCESS);
            qel_input_destroy(in);
        }
        if (c.finish) {
            EXPECT_EQ(qel_output_finish(out), QEL_SUCCESS);
            // A kept output is in place as soon as it is finished. A dropped one finishes with
            // success too, yet leaves the old file.
            EXPECT_EQ(file_text(path), c.keep ? text : "old contents");
        }
        EXPECT_EQ(qel_output_destroy(out), QEL_SUCCESS);
        // Checked again because a kept output that was not finished is moved into place by the
        // destroy.
        EXPECT_EQ(file_text(path), c.keep ? text : "old contents");
        struct stat st = {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The replacement has the mode of the file it replaced, and a dropped output leaves the
        // mode unchanged.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    for (const auto &name : names_in(dir.path())) {
        EXPECT_EQ(name.find(".qel-tmp."), std::string::npos) << name;
    }
}

TEST(FfiIo, ExistingFileWithoutOverwrite)
{
    TempDir     dir;
    std::string path = dir.file("target");
    write_file(path, std::string("old"));

    qel_output_t out = nullptr;
    // The call runs inside logged so that its message can be compared; the output handle has to
    // stay null.
    std::string  log = logged([&] {
        EXPECT_EQ(qel_output_to_file(&out, path.c_str(), 0), QEL_ERROR_FILE_WRITE);
    });
    EXPECT_TRUE(contains(log, "file already exists: '" + path + "'")) << log;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(file_text(path), "old");

    // A temporary file without the overwrite flag fails when it would be moved into place.
    ASSERT_EQ(qel_output_to_file(&out, path.c_str(), QEL_OUTPUT_FILE_RANDOM), QEL_SUCCESS);
    ASSERT_EQ(write_text(out, "new"), QEL_SUCCESS);
    // Creating and writing worked because the data went to a temporary name; the existing target
    // is noticed at this step.
    EXPECT_EQ(qel_output_finish(out), QEL_ERROR_BAD_STATE);
    qel_output_destroy(out);
    EXPECT_EQ(file_text(path), "old");
    // The old file is the sole entry, so the temporary file was removed after the refused move.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(FfiIo, DirectoryOutputDropsWrites)
{
    TempDir      dir;
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_path(&out, dir.path().c_str()), QEL_SUCCESS);
    // Starts at 5, so the 0 below was stored by the write: it succeeds but reports that nothing
    // was taken.
    size_t written = 5;
    EXPECT_EQ(write_text(out, "dropped", &written), QEL_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(qel_output_finish(out), QEL_SUCCESS);
    qel_output_destroy(out);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(FfiIo, PipeCopiesEverything)
{
    bytes       data = to_bytes(std::string(100000, 'p') + "!");
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_memory(&in, data.data(), data.size(), false), QEL_SUCCESS);
    // read_all leaves the input open, so the second pipe below starts where this one ended.
    EXPECT_EQ(read_all(in), data);
    // Nothing is left: a second pipe copies nothing and succeeds.
    EXPECT_TRUE(read_all(in).empty());
    qel_input_destroy(in);
}

TEST(FfiIo, StandardStreamsStayOpen)
{
    TempDir     dir;
    std::string in_path = dir.file("stdin");
    std::string out_path = dir.file("stdout");
    write_file(in_path, std::string("from standard input"));
    // In a child: the test program's own standard streams are left alone.
    int code = in_child([&] {
        int in_fd = ::open(in_path.c_str(), O_RDONLY);
        int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Replaces the child's standard input and output with the two files. Each step below
        // returns its own code, which tells the parent where a failure happened.
        if (in_fd < 0 || out_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) {
            return 10;
        }
        qel_input_t  in = nullptr;
        qel_output_t out = nullptr;
        // QEL_SUCCESS is zero, so any other result counts as a failure in these conditions.
        if (qel_input_from_stdin(&in) || qel_output_to_stdout(&out)) {
            return 11;
        }
        // The output is destroyed here so that its cached bytes are in the file before the check
        // below writes to descriptor 1 directly.
        if (qel_output_pipe(in, out) || qel_output_destroy(out) || qel_input_destroy(in)) {
            return 12;
        }
        // Both descriptors are still open.
        struct stat st = {};
        // The plus sign goes straight to the descriptor and lands after the copied text, as the
        // final comparison expects.
        if (::fstat(0, &st) || ::write(1, "+", 1) != 1) {
            return 13;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file_text(out_path), "from standard input+");
}

TEST(FfiIo, ReadOnlyFileIsNotReplaced)
{
    TempDir     dir;
    std::string path = dir.file("readonly");
    write_file(path, std::string("old"));
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    // Root may write any file: the checks run as an unprivileged user that owns the directory.
    const uid_t nobody = 65534;
    bool        as_root = ::geteuid() == 0;
    if (as_root) {
        // The user has to own the directory so that creating and renaming files there is allowed;
        // what then stands in the way is the mode of the target file.
        ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    }
    int code = in_child([&] {
        // The group goes first: after setuid the process would no longer have the right to change
        // it.
        if (as_root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            return 10;
        }
        // The same flag values as the "overwrite" and "both" rows of
        // ExistingFileIsReplacedOnlyWhenFinishedAndKept.
        for (uint32_t flags : {1u, 3u}) {
            qel_output_t out = nullptr;
            // The refusal comes from the constructor, before any data is written, and the handle
            // has to stay null.
            if (qel_output_to_file(&out, path.c_str(), flags) != QEL_ERROR_FILE_WRITE || out) {
                return 11;
            }
        }
        qel_output_t out = nullptr;
        if (qel_output_to_path(&out, path.c_str()) != QEL_ERROR_FILE_WRITE || out) {
            return 12;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file_text(path), "old");
    // No temporary file is left either, although the directory itself is writable.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"readonly"});
}

// A memory output may hold decrypted data: neither the buffers it outgrows nor the one it holds
// at the end go back to the allocator unwiped.
TEST(FfiIo, MemoryOutputLeavesNoCopyBehind)
{
#ifdef QEL_TEST_NO_FREE_HOOK
    // Ends the test here, so the rest of the body does not run in such a build.
    GTEST_SKIP() << "the sanitizer owns free(); the plain build runs this check";
#endif
    // A pattern that nothing else in the process holds, written in pieces so that the buffer
    // grows (and is moved) several times.
    std::string secret;
    for (int i = 0; i < 64; i++) {
        // 37 and 53 share no factor, so the first 53 bytes all differ: 0xA0, 0xC5, 0xB5 and so on,
        // between 0xA0 and 0xD4. None of them is ASCII.
        secret += static_cast<char>(0xA0 + (i * 37) % 53);
    }
    // Runs once with the buffer fetched before the destroy and once without, as both ways of use
    // have to leave nothing behind.
    for (bool read_first : {false, true}) {
        SCOPED_TRACE(read_first);
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        // The watch keeps a pointer into secret, so the string must not change or go away until
        // the watch is reset.
        pattern_watch = PatternWatch{reinterpret_cast<const uint8_t *>(secret.data()),
                                     secret.size(), 0};
        // 2000 pieces of 64 bytes make 128000 bytes, several times the size of the write cache.
        for (int i = 0; i < 2000; i++) {
            ASSERT_EQ(qel_output_write(out, secret.data(), secret.size(), nullptr), QEL_SUCCESS);
        }
        if (read_first) {
            uint8_t *buf = nullptr;
            size_t   len = 0;
            // Asked for without a copy: a buffer of the caller's own would be a second place
            // holding the pattern.
            ASSERT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
            ASSERT_EQ(len, secret.size() * 2000);
        }
        qel_output_destroy(out);
        // Read after the destroy, so that the release of the last buffer is counted too.
        int hits = pattern_watch.hits;
        // Switched off before secret is freed at the end of the test, since that release would
        // hold the pattern itself.
        pattern_watch = PatternWatch{};
        EXPECT_EQ(hits, 0) << "released memory still held what was written";
    }
}
