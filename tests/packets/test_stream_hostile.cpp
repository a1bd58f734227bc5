// Hostile sequences for the stream, armor and transferable-key layers: a source that must still
// reach its end after a skip past its known size, decoded or written bytes that must be wiped
// before their memory is released, and binary key data that must stay binary although armor
// text appears inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/crypto/mem.h"
#include "packets/stream-armor.h"
#include "packets/stream-common.h"
#include "packets/stream-transferable.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"

/* ---------------------------------------------------------------------------------------------
 * Released-memory watch: while a pattern is set, every block handed back through operator delete
 * is searched for it before it goes back to the allocator. A hit is a copy of that data left
 * behind in freed memory. new and delete both go to malloc and free, so that the pairs match
 * with and without the address sanitizer.
 * ------------------------------------------------------------------------------------------- */

namespace {

const uint8_t *watch_pattern = nullptr;
size_t         watch_len = 0;
int            watch_hits = 0;

void
check_released(void *ptr)
{
    if (!ptr || !watch_pattern) {
        return;
    }
    size_t len = malloc_usable_size(ptr);
    if (len >= watch_len && memmem(ptr, len, watch_pattern, watch_len)) {
        watch_hits++;
    }
}

void *
allocate(size_t size)
{
    void *ptr = std::malloc(size ? size : 1);
    if (!ptr) {
        throw std::bad_alloc();
    }
    return ptr;
}

// Counts the released blocks that still hold `pattern` while it lives.
class ReleaseWatch {
  public:
    ReleaseWatch(const uint8_t *pattern, size_t len)
    {
        watch_hits = 0;
        watch_len = len;
        watch_pattern = pattern;
    }
    ~ReleaseWatch() { stop(); }
    int stop()
    {
        watch_pattern = nullptr;
        return watch_hits;
    }
};

} // namespace

void *
operator new(size_t size)
{
    return allocate(size);
}
void *
operator new[](size_t size)
{
    return allocate(size);
}
void *
operator new(size_t size, const std::nothrow_t &) noexcept
{
    return std::malloc(size ? size : 1);
}
void *
operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return std::malloc(size ? size : 1);
}
void
operator delete(void *ptr) noexcept
{
    check_released(ptr);
    std::free(ptr);
}
void
operator delete[](void *ptr) noexcept
{
    check_released(ptr);
    std::free(ptr);
}
void
operator delete(void *ptr, size_t) noexcept
{
    check_released(ptr);
    std::free(ptr);
}
void
operator delete[](void *ptr, size_t) noexcept
{
    check_released(ptr);
    std::free(ptr);
}
void
operator delete(void *ptr, const std::nothrow_t &) noexcept
{
    check_released(ptr);
    std::free(ptr);
}
void
operator delete[](void *ptr, const std::nothrow_t &) noexcept
{
    check_released(ptr);
    std::free(ptr);
}

namespace {

using qel_test::bytes;

bytes
text_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// 64 bytes that stand for unprotected secret-key material; no zero byte, so no C string
// function stops inside it.
bytes
secret_pattern()
{
    bytes out;
    for (size_t i = 0; i < 64; i++) {
        out.push_back(static_cast<uint8_t>(0xA5 ^ (i * 37 + 11)) | 1);
    }
    return out;
}

std::string
armored_text(const bytes &data, pgp_armored_msg_t type)
{
    qel::MemoryDest dst;
    {
        qel::ArmoredDest armor(dst.dst(), type);
        armor.write(data);
        EXPECT_EQ(armor.finish(), QEL_SUCCESS);
    }
    bytes out = dst.to_vector();
    return std::string(out.begin(), out.end());
}

bytes
packet(uint8_t tag, const bytes &body)
{
    // One-octet lengths only: the fixtures below must not contain a zero byte by accident.
    EXPECT_LT(body.size(), 192u);
    bytes out{static_cast<uint8_t>(0xC0 | tag), static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A version 4 Ed25519 public key packet created at `created`, with a point made of non-zero
// bytes, so that the packet has no zero byte at all.
bytes
ed25519_key(uint32_t created, uint8_t seed)
{
    bytes body{4,
               static_cast<uint8_t>(created >> 24),
               static_cast<uint8_t>(created >> 16),
               static_cast<uint8_t>(created >> 8),
               static_cast<uint8_t>(created),
               PGP_PKA_EDDSA,
               9,
               0x2B,
               0x06,
               0x01,
               0x04,
               0x01,
               0xDA,
               0x47,
               0x0F,
               0x01,
               0x01,
               0x07,
               0x40};
    for (uint8_t i = 0; i < 32; i++) {
        body.push_back(static_cast<uint8_t>(((seed + i) * 29) % 255 + 1));
    }
    return packet(PGP_PKT_PUBLIC_KEY, body);
}

bytes
user_id(const std::string &uid)
{
    return packet(PGP_PKT_USER_ID, text_bytes(uid));
}

bytes
cat(const bytes &a, const bytes &b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

constexpr uint32_t OUTER_CREATED = 0x5F112233;
constexpr uint32_t INNER_CREATED = 0x61445566;

// A binary key whose user ID is an armored block holding another key: the text a user may paste
// into a comment, or that somebody places there on purpose.
bytes
binary_key_with_armor_in_uid()
{
    bytes       inner = cat(ed25519_key(INNER_CREATED, 7), user_id("inner"));
    std::string armor = armored_text(inner, PGP_ARMORED_PUBLIC_KEY);
    bytes       outer = cat(ed25519_key(OUTER_CREATED, 3), user_id(armor));
    for (uint8_t b : outer) {
        EXPECT_NE(b, 0);
    }
    return outer;
}

} // namespace

/* Sources */

// A regular file that grows after it was opened: the read-ahead cache picks up bytes past the
// size seen at opening, and a skip served from the cache consumes them. The source must still
// record the end of its data when nothing is left to read, or every loop that copies a source
// until its end (dst_write_src, the indeterminate-length packet reader) never stops.
TEST(StreamSourceEnd, SkipPastTheKnownSizeStillEndsTheData)
{
    qel_test::TempDir dir;
    std::string       path = dir.file("growing.bin");
    qel_test::write_file(path, bytes(10, 'a'));

    pgp_source_t src{};
    ASSERT_EQ(init_file_src(&src, path.c_str()), QEL_SUCCESS);
    ASSERT_TRUE(src.size_known);
    ASSERT_EQ(src.size, 10u);

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    bytes more(100, 'b');
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);

    uint8_t first = 0;
    size_t  got = 0;
    ASSERT_TRUE(src.read(&first, 1, &got));
    ASSERT_EQ(got, 1u);
    src.skip(50);

    uint8_t buf[64];
    ASSERT_TRUE(src.read(buf, sizeof(buf), &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(src.at_eof) << "a read of 0 bytes without the end of data recorded: a copy loop "
                               "waiting for at_eof would spin for ever";
    src.close();
}

/* Secrets left in released memory */

// An armored unprotected secret key is dearmored into a wiping memory sink. The decoded bytes
// pass through the dearmoring source's read-ahead cache and the copy buffer; neither may go back
// to the allocator still holding them.
TEST(StreamSecrets, DearmoringLeavesNoCopyInReleasedMemory)
{
    const bytes       secret = secret_pattern();
    const std::string text = armored_text(secret, PGP_ARMORED_SECRET_KEY);

    pgp_source_t base{};
    ASSERT_EQ(init_mem_src(&base, text.data(), text.size(), false), QEL_SUCCESS);
    qel::MemoryDest out;
    out.set_secure(true);

    int hits = 0;
    {
        ReleaseWatch watch(secret.data(), secret.size());
        ASSERT_EQ(qel_dearmor_source(&base, &out.dst()), QEL_SUCCESS);
        hits = watch.stop();
    }
    EXPECT_EQ(out.to_secure_vector(), qel::secure_bytes(secret.begin(), secret.end()));
    EXPECT_EQ(hits, 0) << "decoded secret bytes were released without being wiped";
    base.close();
}

// The same through the reading interface the key readers use: the dearmoring source is read and
// closed, and the caller wipes what it received.
TEST(StreamSecrets, ClosedDearmoringSourceLeavesNoCopy)
{
    const bytes       secret = secret_pattern();
    const std::string text = armored_text(secret, PGP_ARMORED_SECRET_KEY);

    pgp_source_t base{};
    ASSERT_EQ(init_mem_src(&base, text.data(), text.size(), false), QEL_SUCCESS);
    pgp_source_t armor{};
    ASSERT_EQ(init_armored_src(&armor, &base, false), QEL_SUCCESS);
    qel::secure_bytes got(secret.size());
    ASSERT_TRUE(armor.read_eq(got.data(), got.size()));
    EXPECT_EQ(got, qel::secure_bytes(secret.begin(), secret.end()));
    got.clear();

    int hits = 0;
    {
        ReleaseWatch watch(secret.data(), secret.size());
        armor.close();
        hits = watch.stop();
    }
    EXPECT_EQ(hits, 0) << "the read-ahead cache kept the decoded secret when it was freed";
    base.close();
}

// A secret key packet written to a key file passes through the sink's write cache, which is
// released with the sink.
TEST(StreamSecrets, FileSinkCacheIsWipedWhenReleased)
{
    const bytes       secret = secret_pattern();
    qel_test::TempDir dir;
    std::string       path = dir.file("secring.gpg");

    auto dst = std::make_unique<pgp_dest_t>();
    ASSERT_EQ(init_file_dest(dst.get(), path.c_str(), false), QEL_SUCCESS);
    dst_write(dst.get(), secret.data(), secret.size());
    ASSERT_EQ(dst_finish(dst.get()), QEL_SUCCESS);
    dst_close(dst.get(), false);
    ASSERT_EQ(qel_test::read_file(path), secret);

    int hits = 0;
    {
        ReleaseWatch watch(secret.data(), secret.size());
        dst.reset();
        hits = watch.stop();
    }
    EXPECT_EQ(hits, 0) << "the write cache still held the secret bytes when it was freed";
}

/* Binary input taken for armor */

// Binary data starts with a packet header; armor is text. A BEGIN line somewhere inside a binary
// packet (here: in a user ID) must not turn the input into armor.
TEST(ArmorDetectBinary, BinaryPacketsWithArmorTextInsideStayBinary)
{
    const bytes data = binary_key_with_armor_in_uid();

    pgp_source_t base{};
    ASSERT_EQ(init_mem_src(&base, data.data(), data.size(), false), QEL_SUCCESS);
    {
        qel_test::LogCapture   log;
        qel::ArmoredSource src(base, qel::ArmoredSource::AllowBinary |
                                         qel::ArmoredSource::AllowMultiple);
        EXPECT_FALSE(src.armored()) << "binary key data was handed to the dearmoring layer";
        EXPECT_EQ(&src.src(), &base);
        EXPECT_EQ(base.bytes_read, 0u);
    }
    base.close();
}

// The consequence for the key readers: the key that is read must be the one whose packets the
// input holds (as gpg lists it), not the one hidden in its user ID.
TEST(ArmorDetectBinary, KeyReaderReadsTheBinaryKeyNotTheOneInItsUserId)
{
    const bytes data = binary_key_with_armor_in_uid();

    if (qel_test::have_gpg()) {
        qel_test::GnupgHome home;
        std::string         path = home.file("key.gpg");
        qel_test::write_file(path, data);
        auto listed = home.gpg({"--list-packets", path});
        EXPECT_NE(listed.text().find("created " + std::to_string(OUTER_CREATED)), std::string::npos)
          << listed.text();
        EXPECT_EQ(listed.text().find("created " + std::to_string(INNER_CREATED)), std::string::npos)
          << listed.text();
    }

    for (bool skip_errors : {false, true}) {
        pgp_source_t src{};
        ASSERT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
        pgp_key_sequence_t keys;
        qel_result_t       ret = QEL_ERROR_UNKNOWN;
        {
            qel_test::LogCapture log;
            ret = process_pgp_keys(src, keys, skip_errors);
        }
        EXPECT_EQ(ret, QEL_SUCCESS) << "skip_errors " << skip_errors;
        ASSERT_EQ(keys.keys.size(), 1u) << "skip_errors " << skip_errors;
        EXPECT_EQ(keys.keys[0].key.creation_time, OUTER_CREATED)
          << "the key hidden in the user ID replaced the key of the input";
        ASSERT_EQ(keys.keys[0].userids.size(), 1u);
        EXPECT_NE(qel_test::to_string(keys.keys[0].userids[0].uid.uid).find("-----BEGIN PGP "),
                  std::string::npos);
        EXPECT_EQ(src.bytes_read, data.size());
        src.close();
    }
}
