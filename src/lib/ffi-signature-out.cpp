// Exported: a signature handle's signature as a JSON packet dump, written out as a packet
// (plain or armored), and removed from its key.
#include <cstdlib>
#include <cstring>

#include "lib/ffi-dump.h"
#include "lib/ffi-io.h"
#include "lib/ffi-key.h"
#include "lib/ffi-signature-access.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"

namespace {

constexpr uint32_t EXPORT_ARMORED = 1;

// Writes the raw packet into `dst` and flushes it; the sink's sticky error.
qel_result_t
write_packet(const qel::RawPacket &pkt, pgp_dest_t &dst)
{
    pkt.write(dst);
    dst_flush(&dst);
    return dst.write_error;
}

qel_result_t
export_packet(const qel::RawPacket &pkt, pgp_dest_t &dst, bool armored)
{
    if (!armored) {
        return write_packet(pkt, dst);
    }
    qel::ArmoredDest armor(dst, PGP_ARMORED_PUBLIC_KEY);
    qel_result_t     ret = write_packet(pkt, armor.dst());
    if (ret) {
        armor.set_discard(true);
        return ret;
    }
    ret = armor.finish();
    if (ret) {
        return ret;
    }
    // The trailer may still sit in the output's cache: a failure to take it counts too.
    dst_flush(&dst);
    return dst.write_error;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_signature_packet_to_json(qel_signature_handle_t handle, uint32_t flags, char **json)
{
    if (!handle || !json) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!handle->sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        // The packet as its fields stand now, which for a new signature may differ from any
        // serialized copy.
        std::vector<uint8_t> pkt = handle->sig->sig.write(true);
        qel::MemorySource    src(pkt);
        qel_result_t         ret = qel_dump_src_to_json(&src.src(), flags, json);
        return ret;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_signature_export(qel_signature_handle_t handle, qel_output_t output, uint32_t flags)
{
    if (!handle || !output || !handle->sig) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (flags & ~EXPORT_ARMORED) {
        QEL_LOG_FD(handle->ffi->log(), "Invalid flags: %u", flags & ~EXPORT_ARMORED);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // A new signature has no signature values yet: its packet would be refused by any reader.
    if (handle->new_sig) {
        QEL_LOG_FD(handle->ffi->log(), "The signature is not signed yet.");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    output->keep = false;
    try {
        qel_result_t ret =
          export_packet(handle->sig->rawpkt, output->dest, flags & EXPORT_ARMORED);
        output->keep = !ret;
        return ret;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_signature_remove(qel_key_handle_t key, qel_signature_handle_t handle)
{
    if (!key || !handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (handle->own_sig || !handle->sig) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        // The ID first: the handle's signature may be the very one deleted below.
        pgp::SigID sigid = handle->sig->sigid;
        get_key_require_public(key);
        get_key_require_secret(key);
        // Completing one half may have called the application, which may have unloaded keys:
        // only the halves still loaded are touched.
        if (ffi_key_handle_check(key)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel_ffi_st *ffi = key->ffi;
        bool        found = false;
        if (key->public_key && key->public_key->del_sig(sigid)) {
            key->public_key->revalidate(*ffi->public_store);
            found = true;
        }
        if (key->secret_key && key->secret_key->del_sig(sigid)) {
            key->secret_key->revalidate(*ffi->secret_store);
            found = true;
        }
        return found ? QEL_SUCCESS : QEL_ERROR_NO_SIGNATURES_FOUND;
    }
    FFI_GUARD
}
