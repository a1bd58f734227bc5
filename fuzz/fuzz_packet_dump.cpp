// The packet dumper on hostile input, in both forms and with every option: it may refuse the
// input with a code or a library exception, but never crash, hang, or make JSON that cannot be
// printed.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-dump.h"

namespace {

void
text_dump(const uint8_t *data, size_t size, bool options)
{
    qel::MemorySource src(data, size);
    qel::MemoryDest   dst;
    try {
        qel::DumpContextDst ctx(src.src(), dst.dst());
        ctx.dump_mpi = options;
        ctx.dump_packets = options;
        ctx.dump_grips = options;
        (void) ctx.dump(false);
    } catch (const qel::qel_exception &) {
    } catch (const std::bad_alloc &) {
    }
}

void
json_dump(const uint8_t *data, size_t size, bool options)
{
    qel::MemorySource src(data, size);
    qel::json::Value  json;
    qel_result_t      ret = QEL_ERROR_UNKNOWN;
    try {
        qel::DumpContextJson ctx(src.src(), &json);
        ctx.dump_mpi = options;
        ctx.dump_packets = options;
        ctx.dump_grips = options;
        ret = ctx.dump(false);
    } catch (const qel::qel_exception &) {
        return;
    } catch (const std::bad_alloc &) {
        return;
    }
    if (ret) {
        return;
    }
    // A walk that succeeded hands over an array that prints, whatever text the packets held.
    if (!json.is_array()) {
        std::abort();
    }
    try {
        (void) qel::json::dump_pretty(json);
    } catch (...) {
        std::abort();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    text_dump(data, size, true);
    json_dump(data, size, true);
    json_dump(data, size, false);
    return 0;
}
