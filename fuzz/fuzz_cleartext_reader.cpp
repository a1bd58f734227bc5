// The cleartext-signed message reader on hostile input: the input is read as what follows the
// cleartext header line (which is put in front unless the input starts with it), so that every
// input reaches the hash headers, the dash-escaped text and the signature block, verified with
// the fixed key of the message-reader target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/logging.h"
#include "reader_fixture.h"

namespace {

const char HEADER[] = "-----BEGIN PGP SIGNED MESSAGE-----\n";

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    const size_t hlen = sizeof(HEADER) - 1;
    if (size >= hlen && !std::memcmp(data, HEADER, hlen)) {
        fuzz_reader::read_message(data, size);
        return 0;
    }
    std::vector<uint8_t> text(HEADER, HEADER + hlen);
    text.insert(text.end(), data, data + size);
    fuzz_reader::read_message(text.data(), text.size());
    return 0;
}
