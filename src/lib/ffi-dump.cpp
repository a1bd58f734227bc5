// Exported: packet dumps of inputs and of keys, as JSON texts or as text into an output; and
// the grip lookup that the key description shares.
#include <string>

#include "lib/crypto/mem.h"
#include "lib/ffi-dump.h"
#include "lib/ffi-io.h"
#include "lib/json-secure.h"
#include "lib/ffi-key.h"
#include "lib/json-utils.h"
#include "packets/stream-dump.h"

namespace {

// Largest valid set of dump flags: values, raw bytes and grips.
constexpr uint32_t DUMP_FLAGS_ALL = 7;

void
dump_options(qel::DumpContext &ctx, uint32_t flags)
{
    ctx.dump_mpi = flags & 1;
    ctx.dump_packets = flags & 2;
    ctx.dump_grips = flags & 4;
}

qel_result_t
dump_to_json(pgp_source_t *src, uint32_t flags, char **json, bool wipe)
{
    if (flags > DUMP_FLAGS_ALL) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::json::Value      value;
    qel::json::ScopedWipe wiper(value, wipe);
    qel::DumpContextJson  ctx(*src, &value);
    dump_options(ctx, flags);
    qel_result_t res = ctx.dump(false);
    return res ? res : qel::json::text_out(value, wipe, json);
}

} // namespace

qel_result_t
qel_dump_src_to_json(pgp_source_t *src, uint32_t flags, char **json)
{
    return dump_to_json(src, flags, json, false);
}

std::optional<pgp::KeyGrip>
qel_get_grip_by_fp(qel_ffi_st *ffi, const pgp::Fingerprint &fp)
{
    const qel::Key *key = ffi->public_store->get_key(fp);
    if (!key) {
        key = ffi->secret_store->get_key(fp);
    }
    if (!key) {
        return std::nullopt;
    }
    return key->grip();
}

extern "C" QEL_API qel_result_t
qel_key_packets_to_json(qel_key_handle_t handle, bool secret, uint32_t flags, char **result)
{
    if (!handle || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_result_t res = ffi_key_handle_check(handle);
        if (res) {
            return res;
        }
        const qel::Key *key = secret ? handle->secret_key : handle->public_key;
        if (!key || key->format == qel::KeyFormat::G10) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel::secure_bytes packets = key->write_vec();
        qel::MemorySource src(packets.data(), packets.size());
        // The raw bytes of an unprotected secret key would show its secret values.
        return dump_to_json(&src.src(), flags, result, secret);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_dump_packets_to_json(qel_input_t input, uint32_t flags, char **result)
{
    if (!input || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        return qel_dump_src_to_json(&input->source, flags, result);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_dump_packets_to_output(qel_input_t input, qel_output_t output, uint32_t flags)
{
    if (!input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel::DumpContextDst ctx(input->source, output->dest);
        if (flags > DUMP_FLAGS_ALL) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        dump_options(ctx, flags);
        qel_result_t res = ctx.dump(false);
        // What was written before a failure stays, so that a partial dump can be read.
        output->keep = true;
        return res;
    }
    FFI_GUARD
}
