// Byte sources and byte destinations: the records every reader and writer of the library moves
// bytes through, their leaf kinds (file, standard streams, memory, null, temporary file moved into
// place) and the owning wrappers qel::Source, qel::MemorySource, qel::Dest and qel::MemoryDest.
// The shared machinery is in stream-common.cpp, each kind in a file of its own (stream-file,
// stream-tmpfile, stream-memory, stream-null).
#ifndef QEL_PACKETS_STREAM_COMMON_H
#define QEL_PACKETS_STREAM_COMMON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "qel/qel.h"
#include "lib/crypto/mem.h"

#define PGP_INPUT_CACHE_SIZE 32768
#define PGP_OUTPUT_CACHE_SIZE 32768

// Suffix of temporary output files: the six X are replaced by mkstemp.
#define PGP_TMPFILE_SUFFIX ".qel-tmp.XXXXXX"

// Kind of every source and destination.
typedef enum : uint32_t {
    PGP_STREAM_NULL = 0,
    PGP_STREAM_FILE = 1,
    PGP_STREAM_MEMORY = 2,
    PGP_STREAM_STDIN = 3,
    PGP_STREAM_STDOUT = 4,
    PGP_STREAM_PARLEN_PACKET = 6,
    PGP_STREAM_LITERAL = 7,
    PGP_STREAM_COMPRESSED = 8,
    PGP_STREAM_ENCRYPTED = 9,
    PGP_STREAM_SIGNED = 10,
    PGP_STREAM_ARMORED = 11,
    PGP_STREAM_CLEARTEXT = 12,
} pgp_stream_type_t;

/* ---------------------------------------------------------------------------------------------
 * Sources
 * ------------------------------------------------------------------------------------------- */

struct pgp_source_t;

// True with *read == 0 means end of data; false means failure.
typedef bool         pgp_source_read_func_t(pgp_source_t *src, void *buf, size_t len, size_t *read);
typedef qel_result_t pgp_source_finish_func_t(pgp_source_t *src);
typedef void         pgp_source_close_func_t(pgp_source_t *src);

// Read-ahead cache: the unread bytes run from `pos` up to `fill`.
struct pgp_source_cache_t {
    uint8_t  data[PGP_INPUT_CACHE_SIZE];
    unsigned pos;
    unsigned fill;
    bool     readahead;

    // Dearmored or decrypted secret keys pass through the cache.
    ~pgp_source_cache_t() { secure_clear(data, sizeof(data)); }
};

// A source record. Zero-initialise it (`pgp_source_t src{};`) or let an init function do it;
// initialise it with exactly one init function and close it once with close().
//
// A parameter block allocated by init_src_common (paramsize != 0) is zeroed and must be released
// with free() by the kind's close callback. A kind whose parameter block needs construction
// passes 0 and sets `param` itself (and deletes it in its close callback).
struct pgp_source_t {
    pgp_source_read_func_t *  read_fn{};
    pgp_source_finish_func_t *finish_fn{};
    pgp_source_close_func_t * close_fn{};
    pgp_stream_type_t         type{};

    uint64_t size{};
    uint64_t bytes_read{};

    std::unique_ptr<pgp_source_cache_t> cache;
    void *                              param{};

    bool at_eof{};
    bool size_known{};
    bool failed{};

    // Reads up to len bytes; *read == 0 at end of data.
    bool read(void *buf, size_t len, size_t *read);
    // True only when exactly len bytes were read.
    bool read_eq(void *buf, size_t len);
    // Looks at up to len (at most PGP_INPUT_CACHE_SIZE) bytes without consuming them. A null
    // buffer only fills the cache.
    bool peek(void *buf, size_t len, size_t *read);
    // True only when exactly len bytes are available.
    bool peek_eq(void *buf, size_t len);
    // Consumes up to len bytes; failures show in error().
    void skip(size_t len);
    // The finish callback's result, QEL_SUCCESS when there is none.
    qel_result_t finish();
    // False for a failed source.
    bool eof();
    bool error() const { return failed; }
    // Calls the close callback and frees the cache; safe on a record whose init failed.
    void close();

    // Consumes LF or CR LF; false (nothing consumed) for anything else.
    bool skip_eol();
    // Consumes bytes while they are in `chars`.
    bool skip_chars(const std::string &chars);
    // Copies the next line (without CR LF / LF) into buf as a zero-terminated text and sets *read
    // to its length; consumes nothing. On failure *read holds the bytes seen so far.
    bool peek_line(char *buf, size_t len, size_t *read);

    // Armor detection, provided by the armor reader (stream-armor).
    bool is_armored();
    bool is_cleartext();
    bool is_base64();
};

// Memory source parameter block. `memory` is a malloc()ed block when `owned` is set.
struct pgp_source_mem_param_t {
    const void *memory;
    bool        owned;
    uint64_t    length;
    uint64_t    pos;
};

// Zero-fills the record, allocates a fresh cache with read-ahead on and, for paramsize != 0, a
// zeroed parameter block.
bool init_src_common(pgp_source_t *src, size_t paramsize);

qel_result_t init_file_src(pgp_source_t *src, const char *path);
qel_result_t init_stdin_src(pgp_source_t *src);
// Over caller memory; with `free` set, closing frees it (then it must be a malloc()ed block).
qel_result_t init_mem_src(pgp_source_t *src, const void *mem, size_t len, bool free);
// A source whose every read and peek fails.
qel_result_t init_null_src(pgp_source_t *src);
// Reads all of `readsrc` into memory and makes `src` a memory source owning those bytes. Every
// buffer that held them is wiped when released, so secret-key files may pass through.
qel_result_t read_mem_src(pgp_source_t *src, pgp_source_t *readsrc);
// The bytes of a memory source; with `own` set the caller takes them and must free() them.
const void *mem_src_get_memory(pgp_source_t *src, bool own = false);

/* ---------------------------------------------------------------------------------------------
 * Destinations
 * ------------------------------------------------------------------------------------------- */

struct pgp_dest_t;

// Success means every byte was taken.
typedef qel_result_t pgp_dest_write_func_t(pgp_dest_t *dst, const void *buf, size_t len);
typedef qel_result_t pgp_dest_finish_func_t(pgp_dest_t *dst);
typedef void         pgp_dest_close_func_t(pgp_dest_t *dst, bool discard);

// A destination record. Construct it (which allocates the write cache), initialise it with one
// init function, write, finish once with dst_finish and close once with dst_close.
//
// A parameter block allocated by init_dst_common (paramsize != 0) is zeroed and must be released
// with free() by the kind's close callback; a kind with a constructed parameter block passes 0
// and sets `param` itself.
struct pgp_dest_t {
    pgp_dest_write_func_t * write_fn{};
    pgp_dest_finish_func_t *finish_fn{};
    pgp_dest_close_func_t * close_fn{};
    pgp_stream_type_t       type{};
    // Sticky: the first failure of the write callback; nothing more is written after it.
    qel_result_t write_error{};

    uint64_t bytes_written{};
    void *   param{};
    // Hand every write straight to the callback (memory and null sinks).
    bool                 write_through{};
    qel::secure_bytes    cache; // secret-key packets pass through it
    unsigned             cache_len{};
    bool                 finished{};

    pgp_dest_t() : cache(PGP_OUTPUT_CACHE_SIZE, 0) {}
    pgp_dest_t(const pgp_dest_t &) = delete;
    pgp_dest_t &operator=(const pgp_dest_t &) = delete;
    pgp_dest_t(pgp_dest_t &&) = default;
    pgp_dest_t &operator=(pgp_dest_t &&) = default;
};

// File, descriptor, standard-output and temporary-file sinks.
struct pgp_dest_file_param_t {
    int         fd{-1};
    int         last_errno{};
    bool        overwrite{};
    std::string path;
};

// Memory sinks. `memory` is a malloc()ed block when `owned` is set.
struct pgp_dest_mem_param_t {
    unsigned limit;    // largest buffer allowed, 0 for none
    unsigned capacity; // current size of `memory`
    void *   memory;
    bool     owned;
    bool     discard_overflow;
    bool     secure;
};

bool init_dst_common(pgp_dest_t *dst, size_t paramsize);

// Failures land in dst->write_error.
void dst_write(pgp_dest_t *dst, const void *buf, size_t len);
void dst_write(pgp_dest_t *dst, const std::vector<uint8_t> &buf);
// printf-style; output beyond 2047 bytes is cut.
void dst_printf(pgp_dest_t *dst, const char *format, ...) __attribute__((format(printf, 2, 3)));
void dst_flush(pgp_dest_t *dst);
qel_result_t dst_finish(pgp_dest_t *dst);
// Finishes an unfinished sink unless `discard` is set, then runs the close callback.
void dst_close(pgp_dest_t *dst, bool discard);
// Copies the rest of `src` into `dst` (or drops it when `dst` is null); more than `limit` bytes
// (0: no limit) fail. The sink is flushed but neither finished nor closed.
qel_result_t dst_write_src(pgp_source_t *src, pgp_dest_t *dst, uint64_t limit = 0);

qel_result_t init_file_dest(pgp_dest_t *dst, const char *path, bool overwrite);
// `path` names the file to delete when the sink is discarded; empty for none.
qel_result_t init_fd_dest(pgp_dest_t *dst, int fd, const char *path);
qel_result_t init_stdout_dest(pgp_dest_t *dst);
// Writes into path + ".qel-tmp.XXXXXX", renamed over `path` when the sink is finished.
qel_result_t init_tmpfile_dest(pgp_dest_t *dst, const char *path, bool overwrite);
// With a caller's buffer of `len` bytes nothing beyond it is written; without one (null) the
// buffer grows up to `len` bytes (0: without limit). Buffers are 32-bit sized: a larger `len`
// gives QEL_ERROR_BAD_PARAMETERS.
qel_result_t init_mem_dest(pgp_dest_t *dst, void *mem, size_t len);
void         init_null_dest(pgp_dest_t *dst);

// The sink's buffer; it keeps owning it.
void *mem_dest_get_memory(pgp_dest_t *dst);
// Finishes the sink and hands the bytes held over; the caller free()s them. Null when nothing
// was written or on failure.
void *mem_dest_own_memory(pgp_dest_t *dst);
// Number of bytes the sink's buffer really holds (bytes_written counts discarded overflow too).
size_t mem_dest_held(pgp_dest_t *dst);
void   mem_dest_discard_overflow(pgp_dest_t *dst, bool discard);
void   mem_dest_secure_memory(pgp_dest_t *dst, bool secure);

namespace qel {

// Owns one source record and closes it on destruction.
class Source {
  protected:
    pgp_source_t src_;

  public:
    Source() : src_() {}
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    virtual ~Source();

    virtual pgp_source_t &src() { return src_; }
};

// A memory source over caller bytes (which must outlive it) or over the whole of another
// source, read into memory.
class MemorySource : public Source {
  public:
    // Throws std::bad_alloc when the record cannot be set up.
    MemorySource(const void *mem, size_t len);
    explicit MemorySource(const std::vector<uint8_t> &vec) : MemorySource(vec.data(), vec.size())
    {
    }
    MemorySource(const std::vector<uint8_t> &&) = delete;
    // Throws qel::qel_exception with the result code of read_mem_src.
    explicit MemorySource(pgp_source_t &src);
    ~MemorySource() override;
};

// Owns one destination record; destruction closes it with the discard flag.
class Dest {
  protected:
    pgp_dest_t dst_;
    bool       discard_{};

  public:
    Dest() = default;
    Dest(const Dest &) = delete;
    Dest &operator=(const Dest &) = delete;
    virtual ~Dest();

    pgp_dest_t &dst() { return dst_; }
    void        set_discard(bool discard) { discard_ = discard; }
    bool        discard() const { return discard_; }
    void        write(const void *buf, size_t len) { dst_write(&dst_, buf, len); }
    void        write(const std::vector<uint8_t> &buf) { dst_write(&dst_, buf); }
    qel_result_t werr() const { return dst_.write_error; }
    uint64_t     writeb() const { return dst_.bytes_written; }
};

// A memory sink; discarded on destruction, so copy its bytes out first.
class MemoryDest : public Dest {
  public:
    // Throws std::bad_alloc when the record cannot be set up, qel::qel_exception for a length
    // that does not fit a 32-bit buffer.
    explicit MemoryDest(void *mem = nullptr, size_t len = 0);
    ~MemoryDest() override;

    void *memory() { return mem_dest_get_memory(&dst_); }
    // Bytes actually held by the buffer.
    size_t               held() { return mem_dest_held(&dst_); }
    std::vector<uint8_t> to_vector();
    // For secret output: the copy lives in wiping storage.
    secure_bytes         to_secure_vector();
    void set_secure(bool secure) { mem_dest_secure_memory(&dst_, secure); }
};

} // namespace qel

#endif
