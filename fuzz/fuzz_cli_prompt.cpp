// The number reader of the key program's prompts, over a stream of hostile answers read to its
// end. Each call takes at most one line (1023 characters at most), and a refused or empty answer
// leaves the value alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "logging.h"
#include "qelkeys-tui.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    if (!size) {
        return 0; // fmemopen wants a buffer
    }
    std::vector<uint8_t> buf(data, data + size);
    FILE *               fp = fmemopen(buf.data(), buf.size(), "r");
    if (!fp) {
        return 0;
    }
    long before = 0;
    for (size_t round = 0; round <= size && !std::feof(fp); round++) {
        const long sentinel = -0x5A5A5A5AL;
        long       val = sentinel;
        bool       allow_empty = round % 2;
        bool       ok = qel_secure_get_long_from_fd(fp, val, allow_empty);
        long       after = std::ftell(fp);
        if (after < before || after - before > 1023 || (size_t) after > size) {
            std::abort();
        }
        bool whole_line = after > before && buf[after - 1] == '\n';
        if (after - before < 1023 && !whole_line && (size_t) after != size) {
            std::abort(); // stopped inside a line
        }
        if (!ok && val != sentinel) {
            std::abort();
        }
        if (after == before) {
            break; // nothing left to read
        }
        before = after;
    }
    std::fclose(fp);
    return 0;
}
