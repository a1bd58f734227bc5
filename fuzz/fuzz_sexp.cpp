// S-expressions as the key store reads them: one list, at most 30 deep. Whatever is read must
// print in every form without error, and each printed form must read back to the same bytes.
// Only the reader's own exception may come out of a parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sexp/sexp.h"

namespace {

bool
read_list(const std::string &text, sexp::sexp_list_t &l, std::size_t depth)
{
    sexp::sexp_memory_istream in(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    sexp::sexp_input_stream_t sis(&in, depth);
    try {
        sis.set_byte_size(8);
        sis.get_char();
        l.parse(sis);
    } catch (const sexp::sexp_exception_t &) {
        return false;
    }
    return true;
}

std::string
canonical(const sexp::sexp_object_t &obj)
{
    std::ostringstream         out;
    sexp::sexp_output_stream_t os(&out, 1024);
    os.print_canonical(obj);
    return out.str();
}

// Reads `text` and aborts unless it prints canonically as `expected`.
void
check_reads_as(const std::string &text, const std::string &expected)
{
    sexp::sexp_list_t l;
    if (!read_list(text, l, 1024) || canonical(l) != expected) {
        std::abort();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sexp::sexp_list_t l;
    if (!read_list(std::string(reinterpret_cast<const char *>(data), size), l, 30)) {
        return 0;
    }
    const std::string canon = canonical(l);
    check_reads_as(canon, canon);

    std::ostringstream         adv;
    sexp::sexp_output_stream_t os(&adv, 1024);
    os.print_advanced(l);
    check_reads_as(adv.str(), canon);

    std::ostringstream         b64;
    sexp::sexp_output_stream_t os64(&b64, 1024);
    os64.print_base64(l);
    check_reads_as("(" + b64.str() + ")", "(" + canon + ")");
    return 0;
}
