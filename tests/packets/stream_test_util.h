// Helpers shared by the stream tests: a scripted source, a recording sink, filler data and the
// sorted names in a directory.
#ifndef QEL_TESTS_PACKETS_STREAM_TEST_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "packets/stream-common.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace stream_test {

using qel_test::bytes;
using qel_test::LogCapture;

// A source over a byte vector that hands out at most `chunk` bytes per callback, fails on the
// callback numbered `fail_at` (1-based, 0 never) and records every request length.
struct Scripted {
    bytes               data;
    size_t              chunk = SIZE_MAX;
    size_t              fail_at = 0;
    size_t              pos = 0;
    std::vector<size_t> requests;
    // Virtual length: when set, data is ignored and `virtual_len` zero bytes are produced.
    uint64_t virtual_len = 0;
    uint64_t virtual_pos = 0;
};

inline bool
scripted_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto *s = static_cast<Scripted *>(src->param);
    s->requests.push_back(len);
    if (s->fail_at && s->requests.size() == s->fail_at) {
        return false;
    }
    size_t n;
    if (s->virtual_len) {
        n = static_cast<size_t>(std::min<uint64_t>({len, s->chunk, s->virtual_len - s->virtual_pos}));
        std::memset(buf, 0, n);
        s->virtual_pos += n;
    } else {
        n = std::min({len, s->chunk, s->data.size() - s->pos});
        if (n) {
            std::memcpy(buf, s->data.data() + s->pos, n);
        }
        s->pos += n;
    }
    *read = n;
    return true;
}

// `s` stays the caller's; close does not free it.
inline void
init_scripted_src(pgp_source_t &src, Scripted &s, bool size_known = false)
{
    ASSERT_TRUE(init_src_common(&src, 0));
    src.param = &s;
    src.read_fn = scripted_read;
    src.close_fn = [](pgp_source_t *src) { src->param = nullptr; };
    src.type = PGP_STREAM_MEMORY;
    if (size_known) {
        src.size = s.virtual_len ? s.virtual_len : s.data.size();
        src.size_known = true;
    }
}

// A sink that records every callback and can fail on the callback numbered `fail_at`.
struct Recorder {
    bytes               data;
    std::vector<size_t> writes;
    size_t              fail_at = 0;
    qel_result_t        fail_code = QEL_ERROR_FILE_WRITE;
    size_t              finishes = 0;
    size_t              closes = 0;
    bool                last_discard = false;
};

inline qel_result_t
recorder_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *r = static_cast<Recorder *>(dst->param);
    r->writes.push_back(len);
    if (r->fail_at && r->writes.size() == r->fail_at) {
        return r->fail_code;
    }
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    r->data.insert(r->data.end(), p, p + len);
    return QEL_SUCCESS;
}

inline void
init_recorder_dst(pgp_dest_t &dst, Recorder &r, bool with_finish = false)
{
    ASSERT_TRUE(init_dst_common(&dst, 0));
    dst.param = &r;
    dst.write_fn = recorder_write;
    if (with_finish) {
        dst.finish_fn = [](pgp_dest_t *dst) {
            static_cast<Recorder *>(dst->param)->finishes++;
            return QEL_SUCCESS;
        };
    }
    dst.close_fn = [](pgp_dest_t *dst, bool discard) {
        auto *r = static_cast<Recorder *>(dst->param);
        r->closes++;
        r->last_discard = discard;
    };
    dst.type = PGP_STREAM_MEMORY;
}

inline bytes
pattern(size_t len, uint8_t seed = 1)
{
    return qel_test::lcg_bytes(len, seed);
}

// The names in `dir`, sorted, since directory order is not fixed.
inline std::vector<std::string>
dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace stream_test

#endif
