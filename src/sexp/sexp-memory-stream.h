// Stream buffers over memory for the readers and writers of key files: the reader looks at the
// caller's bytes in place and the writer collects into scrubbed memory, so that decrypted
// sections are never copied into plain strings.
#ifndef QEL_SEXP_SEXP_MEMORY_STREAM_H
#define QEL_SEXP_SEXP_MEMORY_STREAM_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>

#include "lib/crypto/mem.h"

namespace sexp {

// Reads `len` bytes at `bytes` without copying them; they must outlive the buffer.
class sexp_memory_input_buf : public std::streambuf {
  public:
    sexp_memory_input_buf(const uint8_t *bytes, std::size_t len);
    sexp_memory_input_buf(const sexp_memory_input_buf &) = delete;
    sexp_memory_input_buf &operator=(const sexp_memory_input_buf &) = delete;
};

// An input stream over memory, as the readers use it.
class sexp_memory_istream : public std::istream {
  public:
    sexp_memory_istream(const uint8_t *bytes, std::size_t len);

  private:
    sexp_memory_input_buf buf_;
};

// Appends everything written to a scrubbed byte vector.
class sexp_secure_output_buf : public std::streambuf {
  public:
    explicit sexp_secure_output_buf(qel::secure_bytes &out) : out_(out) {}
    sexp_secure_output_buf(const sexp_secure_output_buf &) = delete;
    sexp_secure_output_buf &operator=(const sexp_secure_output_buf &) = delete;

  protected:
    int_type        overflow(int_type c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;

  private:
    qel::secure_bytes &out_;
};

// An output stream into scrubbed memory.
class sexp_secure_ostream : public std::ostream {
  public:
    explicit sexp_secure_ostream(qel::secure_bytes &out);

  private:
    sexp_secure_output_buf buf_;
};

} // namespace sexp

#endif
