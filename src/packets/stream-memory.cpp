// Memory sources and sinks, reading a whole source into memory, and the owning wrappers
// qel::MemorySource and qel::MemoryDest.
#include "packets/stream-common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"

// Diagnostics name the unit the stream kinds belong to.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-common"

namespace {

// Largest buffer a memory sink can describe with its 32-bit capacity.
constexpr uint64_t MEM_DEST_MAX = UINT32_MAX;

} // namespace

/* ---------------------------------------------------------------------------------------------
 * Sources
 * ------------------------------------------------------------------------------------------- */

static bool
mem_src_read(pgp_source_t *src, void *buf, size_t len, size_t *readres)
{
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    if (!param) {
        return false;
    }
    // The read is clipped to what is left, and reaching the end is a success with zero bytes, not
    // an error: with length 10 and pos 8, a request for 5 yields 2, and the next one yields 0.
    uint64_t rest = param->length > param->pos ? param->length - param->pos : 0;
    size_t   n = static_cast<size_t>(std::min<uint64_t>(len, rest));
    // An empty source may carry a null memory pointer, so the copy is skipped when there is
    // nothing to deliver.
    if (n) {
        std::memcpy(buf, static_cast<const uint8_t *>(param->memory) + param->pos, n);
    }
    param->pos += n;
    *readres = n;
    return true;
}

// Releases the source's state and, for an owned buffer, the buffer itself. Owned bytes are wiped
// before they are freed, whatever they hold; a borrowed buffer is left untouched for its owner.
static void
mem_src_close(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    if (!param) {
        return;
    }
    if (param->owned) {
        if (param->memory && param->length) {
            secure_clear(const_cast<void *>(param->memory), static_cast<size_t>(param->length));
        }
        std::free(const_cast<void *>(param->memory));
    }
    std::free(param);
    // With param null a second close does nothing and a later read returns false, instead of
    // either one touching freed state.
    src->param = nullptr;
}

// Sets up a source that reads directly from `mem` without copying it, so the buffer must stay
// valid while the source is in use. With `free` set, the source takes ownership and closing
// releases the buffer with std::free, so it must come from malloc or a relative. Ownership passes
// only on success: after an error the caller still holds the buffer, which read_mem_src relies on
// for its own cleanup. Null memory is accepted only with length 0.
qel_result_t
init_mem_src(pgp_source_t *src, const void *mem, size_t len, bool free)
{
    if (!mem && len) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!init_src_common(src, sizeof(pgp_source_mem_param_t))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    param->memory = mem;
    param->owned = free;
    param->length = len;
    param->pos = 0;
    src->read_fn = mem_src_read;
    src->close_fn = mem_src_close;
    src->finish_fn = nullptr;
    src->type = PGP_STREAM_MEMORY;
    src->size = len;
    src->size_known = true;
    return QEL_SUCCESS;
}

// Drains `readsrc` into a growing memory sink, then takes the sink's buffer over and makes `src`
// its owner, so the data ends up in one heap block that mem_src_close wipes and frees. An empty
// input gives a valid source of size 0 with null memory.
qel_result_t
read_mem_src(pgp_source_t *src, pgp_source_t *readsrc)
{
    pgp_dest_t dst;
    if (init_mem_dest(&dst, nullptr, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // The source may be a secret key file: no buffer the sink outgrows or hands over may go
    // back to the allocator holding it.
    mem_dest_secure_memory(&dst, true);

    qel_result_t ret = dst_write_src(readsrc, &dst, 0);
    if (!ret) {
        // The length is taken first because a null result from the handover has two meanings:
        // nothing was held, which is fine, or the allocation of the exact-size block failed, which
        // is an error only when len is nonzero.
        size_t len = mem_dest_held(&dst);
        void * mem = mem_dest_own_memory(&dst);
        if (len && !mem) {
            ret = QEL_ERROR_NULL_POINTER;
        } else if (init_mem_src(src, mem, len, true)) {
            if (mem) {
                secure_clear(mem, len);
            }
            std::free(mem);
            ret = QEL_ERROR_OUT_OF_MEMORY;
        }
    }
    // The sink no longer owns bytes it has handed over, so discarding leaves them alone.
    dst_close(&dst, true);
    return ret;
}

// Returns the start of the whole buffer, regardless of how far the source has been read. With
// `own` set, closing the source no longer wipes or frees the memory, so releasing a heap buffer
// becomes the caller's job; the source can still read from it until then.
const void *
mem_src_get_memory(pgp_source_t *src, bool own)
{
    if (src->type != PGP_STREAM_MEMORY) {
        QEL_LOG("wrong function call");
        return nullptr;
    }
    auto *param = static_cast<pgp_source_mem_param_t *>(src->param);
    if (!param) {
        return nullptr;
    }
    if (own) {
        param->owned = false;
    }
    return param->memory;
}

/* ---------------------------------------------------------------------------------------------
 * Destinations
 * ------------------------------------------------------------------------------------------- */

static qel_result_t
mem_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    if (!param) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    uint64_t written = dst->bytes_written;
    // Clipping is against the current capacity, not the limit, so a sink in this mode never grows.
    // With capacity 16 and 10 bytes written, a write of 10 stores 6 and still reports success.
    if (param->discard_overflow) {
        if (written >= param->capacity) {
            return QEL_SUCCESS;
        }
        len = std::min<uint64_t>(len, param->capacity - written);
    }

    // All size arithmetic in 64 bits: a 32-bit sum could wrap and pass the checks.
    if (len > UINT64_MAX - written) {
        QEL_LOG("attempt to alloc more then allowed");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // The write position comes from dst->bytes_written, which is read here but not advanced; the
    // buffer has to grow when the end of this write passes the capacity.
    uint64_t need = written + len;
    if (need > param->capacity) {
        // A buffer the sink does not own cannot be reallocated, so a write past its end fails as a
        // whole and stores nothing.
        if ((param->limit && need > param->limit) || need > MEM_DEST_MAX || !param->owned) {
            QEL_LOG("attempt to alloc more then allowed");
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        // Doubling the need and rounding up to a multiple of 4096 keeps reallocations rare. The
        // two clamps below cannot push the size under `need`, which was checked against the same
        // bounds. With a limit of 100, a first write of 60 computes 4096 and gets 100; a further
        // 50 needs 110 and is refused above.
        uint64_t newsize = (need * 2 + 4094) & ~static_cast<uint64_t>(4095);
        if (param->limit && newsize > param->limit) {
            newsize = param->limit;
        }
        newsize = std::min(newsize, MEM_DEST_MAX);

        uint8_t *newbuf;
        if (param->secure) {
            // A fresh buffer, so that no unwiped copy of the old one is left to the allocator.
            newbuf = static_cast<uint8_t *>(std::calloc(1, newsize));
            if (!newbuf) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
            if (param->memory) {
                // The whole old capacity is copied and wiped, and the zeroed allocation covers the
                // rest of the new buffer.
                std::memcpy(newbuf, param->memory, param->capacity);
                secure_clear(param->memory, param->capacity);
                std::free(param->memory);
            }
        } else {
            newbuf = static_cast<uint8_t *>(std::realloc(param->memory, newsize));
            // A failed realloc leaves the old block valid and still recorded in param, so the sink
            // keeps its data and closes normally.
            if (!newbuf) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
            // Whatever lies between the old end and the write position must not be heap garbage.
            std::memset(newbuf + param->capacity, 0, newsize - param->capacity);
        }
        param->memory = newbuf;
        param->capacity = static_cast<unsigned>(newsize);
    }
    if (len) {
        std::memcpy(static_cast<uint8_t *>(param->memory) + written, buf, len);
    }
    return QEL_SUCCESS;
}

// The buffer is released the same way whether or not `discard` is set. Wiping covers the full
// capacity, not just the bytes written, and memory that was supplied by the caller or already
// handed over is left alone.
static void
mem_dst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    if (!param) {
        return;
    }
    if (param->owned) {
        if (param->secure && param->memory) {
            secure_clear(param->memory, param->capacity);
        }
        std::free(param->memory);
    }
    std::free(param);
    dst->param = nullptr;
}

// The meaning of `len` depends on `mem`. With a buffer given, it is the fixed capacity of memory
// the caller keeps owning. With null `mem`, the sink allocates on demand and `len` is the most it
// may grow to, 0 meaning no limit short of MEM_DEST_MAX.
qel_result_t
init_mem_dest(pgp_dest_t *dst, void *mem, size_t len)
{
    if (len > MEM_DEST_MAX) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (!init_dst_common(dst, sizeof(pgp_dest_mem_param_t))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    param->limit = static_cast<unsigned>(len);
    param->capacity = mem ? static_cast<unsigned>(len) : 0;
    param->memory = mem;
    param->owned = !mem;
    param->discard_overflow = false;
    param->secure = false;
    dst->write_fn = mem_dst_write;
    dst->close_fn = mem_dst_close;
    dst->type = PGP_STREAM_MEMORY;
    dst->write_through = true;
    return QEL_SUCCESS;
}

// Checks the stream type before the cast, since param of another kind of stream has a different
// layout. The accessors below turn a null result into null, zero or no action.
static pgp_dest_mem_param_t *
mem_dest_param(pgp_dest_t *dst)
{
    if (!dst || dst->type != PGP_STREAM_MEMORY) {
        QEL_LOG("wrong function call");
        return nullptr;
    }
    return static_cast<pgp_dest_mem_param_t *>(dst->param);
}

void *
mem_dest_get_memory(pgp_dest_t *dst)
{
    auto *param = mem_dest_param(dst);
    return param ? param->memory : nullptr;
}

size_t
mem_dest_held(pgp_dest_t *dst)
{
    auto *param = mem_dest_param(dst);
    if (!param) {
        return 0;
    }
    // bytes_written also counts what discard-overflow dropped.
    return static_cast<size_t>(std::min<uint64_t>(dst->bytes_written, param->capacity));
}

// Hands the contents to the caller as a heap block to be released with std::free. Null means
// either that nothing was held or that it failed, so callers that care must compare with
// mem_dest_held.
void *
mem_dest_own_memory(pgp_dest_t *dst)
{
    if (!dst || dst->type != PGP_STREAM_MEMORY) {
        QEL_LOG("wrong function call");
        return nullptr;
    }
    auto *param = static_cast<pgp_dest_mem_param_t *>(dst->param);
    if (!param) {
        QEL_LOG("null param");
        return nullptr;
    }
    // Flushing and finishing come before the size is taken, as they may still write data, and the
    // flag keeps them from running twice.
    if (!dst->finished) {
        dst_flush(dst);
        if (dst->finish_fn) {
            (void) dst->finish_fn(dst);
        }
        dst->finished = true;
    }

    size_t held = mem_dest_held(dst);
    // The sink has no block to give away here, so the caller gets a separate copy. This also
    // covers a second call after a handover: the first block stays with its owner, and must still
    // be alive to be copied.
    if (!param->owned) {
        if (!held) {
            return nullptr;
        }
        void *res = std::malloc(held);
        if (res) {
            std::memcpy(res, param->memory, held);
        }
        return res;
    }

    if (!held) {
        if (param->secure && param->memory) {
            secure_clear(param->memory, param->capacity);
        }
        std::free(param->memory);
        param->memory = nullptr;
        param->capacity = 0;
        return nullptr;
    }

    void *res;
    // Shrinking with realloc could move the data and free the old block unwiped, so a secure sink
    // copies into an exact-size block and wipes the old one itself. If the allocation fails, the
    // sink still owns its buffer intact.
    if (param->secure) {
        res = std::malloc(held);
        if (!res) {
            return nullptr;
        }
        std::memcpy(res, param->memory, held);
        secure_clear(param->memory, param->capacity);
        std::free(param->memory);
    } else {
        res = std::realloc(param->memory, held);
        if (!res) {
            return nullptr;
        }
    }
    param->memory = res;
    // The pointer stays readable through the sink, but only until the new owner frees it. Since
    // the sink is no longer the owner and its capacity equals the bytes held, further writes that
    // need room fail rather than resize the caller's block.
    param->owned = false;
    param->capacity = static_cast<unsigned>(held);
    return res;
}

void
mem_dest_discard_overflow(pgp_dest_t *dst, bool discard)
{
    auto *param = mem_dest_param(dst);
    if (param) {
        param->discard_overflow = discard;
    }
}

// Set this before the first write: growth that happened earlier went through realloc, which may
// have left unwiped copies behind.
void
mem_dest_secure_memory(pgp_dest_t *dst, bool secure)
{
    auto *param = mem_dest_param(dst);
    if (param) {
        param->secure = secure;
    }
}

/* ---------------------------------------------------------------------------------------------
 * Owning wrappers
 * ------------------------------------------------------------------------------------------- */

namespace qel {

MemorySource::MemorySource(const void *mem, size_t len)
{
    // The memory is borrowed, so it must outlive this object.
    if (init_mem_src(&src_, mem, len, false)) {
        throw std::bad_alloc();
    }
}

MemorySource::MemorySource(pgp_source_t &src)
{
    // Reads the given source to its end; the resulting copy belongs to this object and is wiped
    // when it is destroyed.
    qel_result_t ret = read_mem_src(&src_, &src);
    if (ret) {
        throw qel_exception(ret);
    }
}

MemorySource::~MemorySource()
{
    src_.close();
}

MemoryDest::MemoryDest(void *mem, size_t len)
{
    qel_result_t ret = init_mem_dest(&dst_, mem, len);
    if (ret == QEL_ERROR_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    if (ret) {
        throw qel_exception(ret);
    }
    discard_ = true;
}

MemoryDest::~MemoryDest()
{
    dst_close(&dst_, discard_);
}

// Copies the held bytes out and leaves the sink's own buffer in place. A sink that has no buffer
// yet gives an empty vector.
std::vector<uint8_t>
MemoryDest::to_vector()
{
    const uint8_t *mem = static_cast<const uint8_t *>(memory());
    size_t         len = held();
    return mem ? std::vector<uint8_t>(mem, mem + len) : std::vector<uint8_t>();
}

secure_bytes
MemoryDest::to_secure_vector()
{
    const uint8_t *mem = static_cast<const uint8_t *>(memory());
    size_t         len = held();
    return mem ? secure_bytes(mem, mem + len) : secure_bytes();
}

} // namespace qel
