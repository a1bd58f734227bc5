// Armor outputs and the whole-stream functions of the C interface: copying, armoring and
// dearmoring an input into an output, and guessing what an input holds.
#include <cstdlib>
#include <cstring>

#include "lib/ffi-io.h"
#include "lib/ffi-types.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"

// Read in both directions: armor_type_by_name() turns a caller's name into an id, and
// qel_guess_contents() turns an id into the text it returns. The null name marks the end, as the
// lookups pass no length.
const id_str_pair armor_type_map[] = {
    {PGP_ARMORED_MESSAGE, "message"},
    {PGP_ARMORED_PUBLIC_KEY, "public key"},
    {PGP_ARMORED_SECRET_KEY, "secret key"},
    {PGP_ARMORED_SIGNATURE, "signature"},
    {PGP_ARMORED_CLEARTEXT, "cleartext"},
    {0, nullptr},
};

namespace {

// The kind named `type` (any letter case); unknown for a name not in the table.
pgp_armored_msg_t
armor_type_by_name(const char *type)
{
    return static_cast<pgp_armored_msg_t>(
      id_str_pair::lookup(armor_type_map, type, PGP_ARMORED_UNKNOWN));
}

} // namespace

extern "C" QEL_API qel_result_t
qel_output_to_armor(qel_output_t base, qel_output_t *output, const char *type)
{
    if (!base || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // A null `type` means a message here; there is no input yet from which to guess, unlike in
        // qel_enarmor().
        pgp_armored_msg_t msgtype = PGP_ARMORED_MESSAGE;
        if (type) {
            msgtype = armor_type_by_name(type);
            if (msgtype == PGP_ARMORED_UNKNOWN) {
                QEL_LOG("Unsupported armor type: %s", type);
                return QEL_ERROR_BAD_PARAMETERS;
            }
        }
        auto         ob = std::make_unique<qel_output_st>();
        // Until release() below, `ob` owns the new output, so a failure here frees it and leaves
        // `*output` untouched.
        qel_result_t ret = init_armored_dst(&ob->dest, &base->dest, msgtype);
        if (ret) {
            return ret;
        }
        // A plain pointer: the new output refers to `base` without taking ownership of it.
        ob->callback_ctx = base;
        *output = ob.release();
        return QEL_SUCCESS;
    }
    // Supplies the handlers of the try block above, so it must directly follow the closing brace.
    // It keeps C++ exceptions, such as a failed make_unique, from crossing the C boundary.
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_output_armor_set_line_length(qel_output_t output, size_t llen)
{
    // A null output is reported as a bad parameter here, together with a zero length. Any other
    // limit on `llen` is left to the armor code.
    if (!output || !llen) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return armored_dst_set_line_length(&output->dest, llen);
}

extern "C" QEL_API qel_result_t
qel_output_pipe(qel_input_t input, qel_output_t output)
{
    if (!input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t ret = dst_write_src(&input->source, &output->dest);
        // Success is the zero code, so `keep` becomes true after a complete copy and false after
        // an error code.
        output->keep = !ret;
        return ret;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_enarmor(qel_input_t input, qel_output_t output, const char *type)
{
    if (!input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // Cleared first, so that an unknown type, a failed guess or an exception leaves the output
        // marked as not to be kept; only a successful run sets it again.
        output->keep = false;
        pgp_armored_msg_t msgtype;
        if (type) {
            msgtype = armor_type_by_name(type);
            if (msgtype == PGP_ARMORED_UNKNOWN) {
                QEL_LOG("Unsupported armor type: %s", type);
                return QEL_ERROR_BAD_PARAMETERS;
            }
        } else {
            // The guess must not consume input, since the same source is armored from its start
            // just below.
            msgtype = qel_armor_guess_type(&input->source);
            if (msgtype == PGP_ARMORED_UNKNOWN) {
                QEL_LOG("Unrecognized data to armor (try specifying a type)");
                return QEL_ERROR_BAD_PARAMETERS;
            }
        }
        qel_result_t ret = qel_armor_source(&input->source, &output->dest, msgtype);
        output->keep = !ret;
        return ret;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_dearmor(qel_input_t input, qel_output_t output)
{
    if (!input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // As in qel_enarmor(), the flag stays false unless the whole conversion succeeds, even
        // when an exception ends it.
        output->keep = false;
        qel_result_t ret = qel_dearmor_source(&input->source, &output->dest);
        output->keep = !ret;
        return ret;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_guess_contents(qel_input_t input, char **contents)
{
    if (!input || !contents) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // Every test only peeks: the input is read afterwards from its start.
        pgp_source_t &    src = input->source;
        pgp_armored_msg_t msgtype;
        // The order decides the answer: input that passes both tests is reported as cleartext. The
        // guess from the data itself is left for input that is neither cleartext nor armored.
        if (src.is_cleartext()) {
            msgtype = PGP_ARMORED_CLEARTEXT;
        } else if (src.is_armored()) {
            msgtype = qel_armored_get_type(&src);
        } else {
            msgtype = qel_armor_guess_type(&src);
        }
        // A type without a table entry yields "unknown" and still counts as success, so `name` is
        // never null for the strlen below.
        const char *name = id_str_pair::lookup(armor_type_map, msgtype, "unknown");
        size_t      len = std::strlen(name);
        // calloc zeroes the extra byte, which ends the string: "message" takes 8 bytes, of which 7
        // are copied. The caller owns the result, and it comes from the C allocator, so `delete`
        // must not be used on it.
        auto *      text = static_cast<char *>(std::calloc(1, len + 1));
        if (!text) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        std::memcpy(text, name, len);
        *contents = text;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
