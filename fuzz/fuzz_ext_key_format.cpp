// Key files in GnuPG's extended private-key format (or bare S-expressions), read as the key
// store reads them. A file that reads must print its key canonically, and that print must read
// back, as a bare key file, to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "keystore/g10_extended_key.h"
#include "lib/logging.h"
#include "sexp/sexp.h"

namespace {

std::string
canonical(const sexp::sexp_object_t &obj)
{
    std::ostringstream         out;
    sexp::sexp_output_stream_t os(&out, 1024);
    os.print_canonical(obj);
    return out.str();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop                 quiet;
    gnupg_extended_private_key_t k;
    if (!k.parse(data, size, 30)) {
        return 0;
    }
    const std::string            canon = canonical(k.key);
    gnupg_extended_private_key_t again;
    if (!again.parse(canon.data(), canon.size(), 30) || canonical(again.key) != canon || !again.fields.empty()) {
        std::abort();
    }
    return 0;
}
