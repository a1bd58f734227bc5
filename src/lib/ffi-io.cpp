// Inputs and outputs of the C interface: their constructors over files, directories, standard
// streams, memory and application callbacks, writing, finishing and the keep rule that decides
// whether what was written survives. Armor and whole-stream functions are in ffi-armor.cpp.
#include "lib/ffi-io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "common/file-utils.h"
#include "lib/ffi-types.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"

/* ---------------------------------------------------------------------------------------------
 * Inputs
 * ------------------------------------------------------------------------------------------- */

namespace {

bool
input_reader_bounce(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto *input = static_cast<qel_input_st *>(src->param);
    if (!input || !input->reader) {
        return false;
    }
    // A reader that answers true without a count has read nothing.
    *read = 0;
    return input->reader(input->callback_ctx, buf, len, read);
}

void
input_closer_bounce(pgp_source_t *src)
{
    auto *input = static_cast<qel_input_st *>(src->param);
    if (input && input->closer) {
        input->closer(input->callback_ctx);
    }
    // The parameter block is the input record itself, which qel_input_destroy frees.
    src->param = nullptr;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_input_from_path(qel_input_t *input, const char *path)
{
    if (!input || !path) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto        ob = std::make_unique<qel_input_st>();
        struct stat st = {};
        qel_result_t ret;
        if (qel_stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            ob->directory_path = path;
            ret = init_null_src(&ob->source);
        } else {
            ret = init_file_src(&ob->source, path);
        }
        if (ret) {
            ob->source.close();
            return ret;
        }
        *input = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_input_from_stdin(qel_input_t *input)
{
    if (!input) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto         ob = std::make_unique<qel_input_st>();
        qel_result_t ret = init_stdin_src(&ob->source);
        if (ret) {
            ob->source.close();
            return ret;
        }
        *input = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_input_from_memory(qel_input_t *input, const uint8_t buf[], size_t buf_len, bool do_copy)
{
    if (!input || (!buf && buf_len)) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto        ob = std::make_unique<qel_input_st>();
        const void *data = buf;
        bool        owned = false;
        if (do_copy && buf_len) {
            void *copy = std::malloc(buf_len);
            if (!copy) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
            std::memcpy(copy, buf, buf_len);
            data = copy;
            owned = true;
        }
        qel_result_t ret = init_mem_src(&ob->source, data, buf_len, owned);
        if (ret) {
            if (owned) {
                secure_clear(const_cast<void *>(data), buf_len);
                std::free(const_cast<void *>(data));
            }
            ob->source.close();
            return ret;
        }
        *input = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_input_from_callback(qel_input_t *      input,
                        qel_input_reader_t reader,
                        qel_input_closer_t closer,
                        void *             app_ctx)
{
    if (!input || !reader) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto ob = std::make_unique<qel_input_st>();
        if (!init_src_common(&ob->source, 0)) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        ob->reader = reader;
        ob->closer = closer;
        ob->callback_ctx = app_ctx;
        ob->source.param = ob.get();
        ob->source.read_fn = input_reader_bounce;
        ob->source.close_fn = input_closer_bounce;
        // Nothing is known of the size: the reader says when the data ends.
        ob->source.size_known = false;
        *input = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_input_destroy(qel_input_t input)
{
    if (!input) {
        return QEL_SUCCESS;
    }
    // Only qel_input_dearmor_if_needed stacks a dearmoring layer over an input's source; the
    // record beneath holds what it reads from.
    bool layered = input->source.type == PGP_STREAM_ARMORED;
    input->source.close();
    if (layered) {
        qel_input_destroy(static_cast<qel_input_t>(input->callback_ctx));
    }
    delete input;
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------------------------------------
 * Outputs
 * ------------------------------------------------------------------------------------------- */

namespace {

// A regular file at `path` (not followed through a link): the file that a new output must leave
// alone until it is finished and kept.
bool
is_regular_file(const char *path, struct stat *st)
{
    return ::lstat(path, st) == 0 && S_ISREG(st->st_mode);
}

// The sink of an output whose file is moved into place when the sink is finished: a file sink
// with a finish step of its own (a direct file sink has none).
bool
moves_into_place(const qel_output_st *output)
{
    return output->dest.type == PGP_STREAM_FILE && output->dest.finish_fn;
}

// A sink over a temporary file that replaces the regular file `path` when it is finished; the
// new file keeps the old one's permissions.
qel_result_t
init_replacing_dest(pgp_dest_t *dst, const char *path, const struct stat &old, bool overwrite)
{
    // Writing in place would need write access to the file: moving a new one over it must not
    // get round that.
    if (::access(path, W_OK) != 0) {
        QEL_LOG("failed to create file '%s'. Error %d.", path, errno);
        return QEL_ERROR_FILE_WRITE;
    }
    qel_result_t ret = init_tmpfile_dest(dst, path, overwrite);
    if (ret) {
        return ret;
    }
    auto *param = static_cast<pgp_dest_file_param_t *>(dst->param);
    if (::fchmod(param->fd, old.st_mode & 07777) != 0) {
        QEL_LOG("can't set the permissions of '%s'", param->path.c_str());
    }
    return QEL_SUCCESS;
}

qel_result_t
output_writer_bounce(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *output = static_cast<qel_output_st *>(dst->param);
    if (!output || !output->writer) {
        return QEL_ERROR_FILE_WRITE;
    }
    return output->writer(output->callback_ctx, buf, len) ? QEL_SUCCESS : QEL_ERROR_FILE_WRITE;
}

void
output_closer_bounce(pgp_dest_t *dst, bool discard)
{
    auto *output = static_cast<qel_output_st *>(dst->param);
    if (output && output->closer) {
        output->closer(output->callback_ctx, discard);
    }
    dst->param = nullptr;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_output_to_path(qel_output_t *output, const char *path)
{
    if (!output || !path) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto        ob = std::make_unique<qel_output_st>();
        struct stat st = {};
        qel_result_t ret;
        if (qel_stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            ob->directory_path = strdup(path);
            if (!ob->directory_path) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
            // No write function: what is written is dropped.
            ret = init_dst_common(&ob->dest, 0) ? QEL_SUCCESS : QEL_ERROR_OUT_OF_MEMORY;
        } else if (is_regular_file(path, &st)) {
            ret = init_replacing_dest(&ob->dest, path, st, true);
        } else {
            ret = init_file_dest(&ob->dest, path, true);
        }
        if (ret) {
            std::free(ob->directory_path);
            return ret;
        }
        *output = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_to_file(qel_output_t *output, const char *path, uint32_t flags)
{
    if (!output || !path) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (flags & ~(QEL_OUTPUT_FILE_OVERWRITE | QEL_OUTPUT_FILE_RANDOM)) {
        QEL_LOG("Unknown flags: %u", static_cast<unsigned>(flags));
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        auto        ob = std::make_unique<qel_output_st>();
        bool        overwrite = flags & QEL_OUTPUT_FILE_OVERWRITE;
        struct stat st = {};
        qel_result_t ret;
        if (overwrite && is_regular_file(path, &st)) {
            // Also without the random flag: the old file stays until the output is kept.
            ret = init_replacing_dest(&ob->dest, path, st, true);
        } else if (flags & QEL_OUTPUT_FILE_RANDOM) {
            ret = init_tmpfile_dest(&ob->dest, path, overwrite);
        } else {
            ret = init_file_dest(&ob->dest, path, overwrite);
        }
        if (ret) {
            return ret;
        }
        *output = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_to_stdout(qel_output_t *output)
{
    if (!output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto         ob = std::make_unique<qel_output_st>();
        qel_result_t ret = init_stdout_dest(&ob->dest);
        if (ret) {
            return ret;
        }
        *output = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_to_memory(qel_output_t *output, size_t max_alloc)
{
    if (!output) {
        return QEL_ERROR_NULL_POINTER;
    }
    // The memory sink counts in 32 bits: a larger limit is refused, never cut.
    if (static_cast<uint64_t>(max_alloc) > UINT32_MAX) {
        QEL_LOG("Maximum size too large: %zu", max_alloc);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        auto         ob = std::make_unique<qel_output_st>();
        qel_result_t ret = init_mem_dest(&ob->dest, nullptr, max_alloc);
        if (ret) {
            return ret;
        }
        // It may hold decrypted data or secret keys: every buffer it lets go of is wiped.
        mem_dest_secure_memory(&ob->dest, true);
        *output = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_to_null(qel_output_t *output)
{
    if (!output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto ob = std::make_unique<qel_output_st>();
        init_null_dest(&ob->dest);
        *output = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_to_callback(qel_output_t *      output,
                       qel_output_writer_t writer,
                       qel_output_closer_t closer,
                       void *              app_ctx)
{
    if (!output || !writer) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        auto ob = std::make_unique<qel_output_st>();
        if (!init_dst_common(&ob->dest, 0)) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        ob->writer = writer;
        ob->closer = closer;
        ob->callback_ctx = app_ctx;
        ob->dest.param = ob.get();
        ob->dest.write_fn = output_writer_bounce;
        ob->dest.close_fn = output_closer_bounce;
        *output = ob.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_write(qel_output_t output, const void *data, size_t size, size_t *written)
{
    if (!output || (!data && size)) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!size) {
        if (written) {
            *written = 0;
        }
        return QEL_SUCCESS;
    }
    try {
        pgp_dest_t &dst = output->dest;
        // Taken is what went on plus what waits in the cache.
        uint64_t before = dst.bytes_written + dst.cache_len;
        dst_write(&dst, data, size);
        qel_result_t ret = dst.write_error;
        output->keep = !ret;
        if (!ret && written) {
            *written = static_cast<size_t>(dst.bytes_written + dst.cache_len - before);
        }
        return ret;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_finish(qel_output_t output)
{
    if (!output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        if (moves_into_place(output) && !output->keep) {
            // Finishing would move a file that is not to be kept over the old one: only flush
            // it; destroying the output removes it unless a later success keeps it.
            dst_flush(&output->dest);
            return output->dest.write_error;
        }
        qel_result_t ret = dst_finish(&output->dest);
        // A sink without a finish step of its own reports the failure of the last flush only
        // through its write error.
        return ret ? ret : output->dest.write_error;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_memory_get_buf(qel_output_t output, uint8_t **buf, size_t *len, bool do_copy)
{
    if (!output || !buf || !len) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (output->dest.type != PGP_STREAM_MEMORY) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        size_t held = mem_dest_held(&output->dest);
        auto * mem = static_cast<uint8_t *>(mem_dest_get_memory(&output->dest));
        if (!held || !mem) {
            *buf = nullptr;
            *len = 0;
            return QEL_SUCCESS;
        }
        if (do_copy) {
            auto *copy = static_cast<uint8_t *>(std::malloc(held));
            if (!copy) {
                return QEL_ERROR_OUT_OF_MEMORY;
            }
            std::memcpy(copy, mem, held);
            mem = copy;
        }
        *buf = mem;
        *len = held;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_destroy(qel_output_t output)
{
    if (!output) {
        return QEL_SUCCESS;
    }
    try {
        // Armor and base are kept or discarded together.
        if (output->dest.type == PGP_STREAM_ARMORED && output->callback_ctx) {
            static_cast<qel_output_st *>(output->callback_ctx)->keep = output->keep;
        }
        dst_close(&output->dest, !output->keep);
        std::free(output->directory_path);
        delete output;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
