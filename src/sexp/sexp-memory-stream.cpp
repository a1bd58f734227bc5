/*
 * Connects standard streams to memory: input is served from the caller's bytes, and output is
 * appended to a vector the caller owns and must keep alive.
 */
#include "sexp/sexp-memory-stream.h"

namespace sexp {

sexp_memory_input_buf::sexp_memory_input_buf(const uint8_t *bytes, std::size_t len)
{
    // The buffer is only ever read: the get area may point at constant bytes.
    char *begin = const_cast<char *>(reinterpret_cast<const char *>(bytes));
    if (!begin) {
        len = 0;
    }
    setg(begin, begin, begin + len);
}

sexp_memory_istream::sexp_memory_istream(const uint8_t *bytes, std::size_t len)
    : std::istream(nullptr), buf_(bytes, len)
{
    // The base starts with a null buffer because buf_ is constructed after it; setting the buffer
    // here also clears the bad state this left.
    rdbuf(&buf_);
}

sexp_secure_output_buf::int_type
sexp_secure_output_buf::overflow(int_type c)
{
    // With no put area set, single characters arrive here; eof carries no byte but still reports
    // success.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        out_.push_back(static_cast<uint8_t>(traits_type::to_char_type(c)));
    }
    return traits_type::not_eof(c);
}

std::streamsize
sexp_secure_output_buf::xsputn(const char *s, std::streamsize n)
{
    if (n > 0) {
        out_.insert(out_.end(), reinterpret_cast<const uint8_t *>(s), reinterpret_cast<const uint8_t *>(s) + n);
    }
    return n;
}

sexp_secure_ostream::sexp_secure_ostream(qel::secure_bytes &out) : std::ostream(nullptr), buf_(out)
{
    rdbuf(&buf_);
}

} // namespace sexp
