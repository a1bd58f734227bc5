/*
 * Serves a stream of chosen length from one cached pseudo-random MiB and turns iteration counts
 * into throughput figures. init_generated_src attaches a small cursor to the source; reads then
 * copy from the shared pattern and advance the cursor, wrapping at the pattern's end, until the
 * promised size is used up. Closing the source frees the cursor.
 */
#include "generated_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace bench {

const std::vector<uint8_t> &
pattern()
{
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(MiB);
        uint32_t             x = 0x12345678;
        for (auto &v : b) {
            x = x * 1664525u + 1013904223u;
            // The top byte is kept because the low bits of a generator modulo 2^32 repeat after
            // short periods.
            v = static_cast<uint8_t>(x >> 24);
        }
        return b;
    }();
    return buf;
}

namespace {

struct GeneratedParam {
    uint64_t left;
    uint64_t pos;
};

bool
generated_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto &      p = *static_cast<GeneratedParam *>(src->param);
    const auto &pat = pattern();
    size_t      done = 0;
    while (done < len && p.left) {
        // With pos 1048000 and 4096 bytes wanted, the first pass copies 576 up to the pattern's
        // end and the second copies 3520 from offset 0.
        size_t n = std::min<uint64_t>({len - done, p.left, pat.size() - p.pos});
        std::memcpy(static_cast<uint8_t *>(buf) + done, pat.data() + p.pos, n);
        done += n;
        p.left -= n;
        p.pos = (p.pos + n) % pat.size();
    }
    *read = done;
    return true;
}

void
generated_close(pgp_source_t *src)
{
    std::free(src->param);
    src->param = nullptr;
}

} // namespace

bool
init_generated_src(pgp_source_t &src, uint64_t size)
{
    if (!init_src_common(&src, sizeof(GeneratedParam))) {
        return false;
    }
    static_cast<GeneratedParam *>(src.param)->left = size;
    src.read_fn = generated_read;
    src.close_fn = generated_close;
    src.size = size;
    src.size_known = true;
    return true;
}

void
rates(benchmark::State &state, uint64_t per_iteration)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
    state.counters["MiB/s"] =
      benchmark::Counter(double(state.iterations()) * double(per_iteration) / double(MiB),
                         benchmark::Counter::kIsRate);
}

} // namespace bench
