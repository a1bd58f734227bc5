// The message reader on hostile input: whatever the bytes hold (packets, armor or a
// cleartext-signed text; encrypted, compressed, signed, partial lengths), reading them with a
// fixed key and password into a bounded sink must not crash, read out of bounds, let an
// exception out or report success when the sink failed.
#include <cstddef>
#include <cstdint>

#include "lib/logging.h"
#include "reader_fixture.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    fuzz_reader::read_message(data, size);
    return 0;
}
