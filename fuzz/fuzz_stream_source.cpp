// Source operations on hostile input: line peeking, end-of-line and character skipping, peeks,
// reads and skips of sizes taken from the input, over a source that delivers odd-sized chunks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/logging.h"
#include "packets/stream-common.h"

namespace {

struct Chunked {
    const uint8_t *data;
    size_t         size;
    size_t         pos;
    size_t         chunk;
};

bool
chunked_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto * c = static_cast<Chunked *>(src->param);
    size_t n = std::min({len, c->chunk, c->size - c->pos});
    if (n) {
        std::memcpy(buf, c->data + c->pos, n);
    }
    c->pos += n;
    *read = n;
    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    if (size < 2) {
        return 0;
    }
    // The first byte picks the chunk size, the rest is both script and data.
    Chunked      c{data + 1, size - 1, 0, static_cast<size_t>(data[0] % 17) + 1};
    pgp_source_t src{};
    if (!init_src_common(&src, 0)) {
        return 0;
    }
    src.param = &c;
    src.read_fn = chunked_read;
    src.type = PGP_STREAM_MEMORY;

    std::vector<uint8_t> buf(PGP_INPUT_CACHE_SIZE + 1);
    size_t               script = 0;
    for (int step = 0; step < 200 && !src.eof(); step++) {
        uint8_t op = data[1 + (script++ % (size - 1))];
        size_t  len = (static_cast<size_t>(op) * 37) % (PGP_INPUT_CACHE_SIZE + 2);
        size_t  got = 0;
        uint64_t before = src.bytes_read;
        switch (op % 6) {
        case 0:
            if (src.peek_line(reinterpret_cast<char *>(buf.data()), std::min(len, buf.size()), &got) &&
                std::strlen(reinterpret_cast<char *>(buf.data())) > got) {
                std::abort();
            }
            break;
        case 1:
            src.skip_eol();
            break;
        case 2:
            src.skip_chars(" \t\r\n");
            break;
        case 3:
            if (src.peek(buf.data(), std::min(len, buf.size()), &got) && got > len) {
                std::abort();
            }
            break;
        case 4:
            if (src.read(buf.data(), std::min(len, buf.size()), &got) && got > len) {
                std::abort();
            }
            break;
        default:
            src.skip(len);
            break;
        }
        if (src.bytes_read < before || src.bytes_read > c.size) {
            std::abort();
        }
    }
    src.param = nullptr;
    src.close();
    return 0;
}
