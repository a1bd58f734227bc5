// Unwrapping the armored blocks of a C interface input one after another, for key import. Kept
// apart from the exported functions so that the library's own callers reach it directly.
#include "lib/ffi-io.h"

#include <new>

#include "packets/stream-armor.h"

void
ffi_input_adopt_source(qel_input_st *input)
{
    // Only a callback input has a reader, and its source reads through the record.
    if (input->reader) {
        input->source.param = input;
    }
}

namespace {

// Moves the source and its fields from one record into another.
void
move_input(qel_input_st *to, qel_input_st *from)
{
    to->source = std::move(from->source);
    from->source = pgp_source_t{};
    to->directory_path = std::move(from->directory_path);
    from->directory_path.clear();
    to->reader = from->reader;
    to->closer = from->closer;
    to->callback_ctx = from->callback_ctx;
    from->reader = nullptr;
    from->closer = nullptr;
    from->callback_ctx = nullptr;
    ffi_input_adopt_source(to);
}

} // namespace

qel_result_t
qel_input_dearmor_if_needed(qel_input_t input, bool noheaders)
{
    if (!input) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!input->directory_path.empty()) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Unarmored data is fine at the start, not after an armored block.
    qel_result_t unarmored = QEL_SUCCESS;
    if (input->source.type == PGP_STREAM_ARMORED) {
        auto *base = static_cast<qel_input_st *>(input->callback_ctx);
        if (!input->source.eof()) {
            return input->source.error() ? QEL_ERROR_FILE_READ : QEL_SUCCESS;
        }
        input->source.close();
        move_input(input, base);
        delete base;
        input->source.skip_chars("\r\n \t");
        unarmored = QEL_ERROR_BAD_FORMAT;
    }
    if (input->source.eof()) {
        return QEL_ERROR_EOF;
    }
    if (!noheaders && !input->source.is_armored()) {
        return unarmored;
    }

    auto *base = new (std::nothrow) qel_input_st();
    if (!base) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    move_input(base, input);
    qel_result_t ret = init_armored_src(&input->source, &base->source, noheaders);
    if (ret) {
        // init_armored_src has closed what it made; the base goes back untouched.
        move_input(input, base);
        delete base;
        return ret;
    }
    input->callback_ctx = base;
    return QEL_SUCCESS;
}
