// Exported: single raw subpackets of a signature, by position or by type, with their flags and
// body bytes.
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/ffi-signature-access.h"

namespace {

// Gives callers small handles on a signature's raw subpackets, found by position or by type, and
// reads flags and body through them. Both ways of finding end in the same helper, which checks the
// index and allocates the handle; that allocation may throw, so the helper must run inside
// with_signature's guard. The two readers work on the subpacket handle alone, without the
// signature handle.
qel_result_t
subpacket_out(const pgp::pkt::Signature &sig, size_t idx, qel_signature_subpacket_t *subpkt)
{
    if (idx >= sig.subpkts.size()) {
        return QEL_ERROR_NOT_FOUND;
    }
    auto *handle = new qel_signature_subpacket_st();
    // A pointer into the signature's own vector, not a copy: the signature must outlive the
    // subpacket handle, and a change to the vector may leave the pointer dangling.
    handle->sub = &sig.subpkts[idx];
    *subpkt = handle;
    return QEL_SUCCESS;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_signature_subpacket_count(qel_signature_handle_t handle, size_t *count)
{
    return with_signature(handle, count, __func__, [&](qel::Signature &sig) -> qel_result_t {
        *count = sig.sig.subpkts.size();
        return QEL_SUCCESS;
    });
}

extern "C" QEL_API qel_result_t
qel_signature_subpacket_at(qel_signature_handle_t     handle,
                           size_t                     idx,
                           qel_signature_subpacket_t *subpkt)
{
    return with_signature(handle, subpkt, __func__, [&](qel::Signature &sig) {
        return subpacket_out(sig.sig, idx, subpkt);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_subpacket_find(qel_signature_handle_t     handle,
                             uint8_t                    type,
                             bool                       hashed,
                             size_t                     skip,
                             qel_signature_subpacket_t *subpkt)
{
    return with_signature(handle, subpkt, __func__, [&](qel::Signature &sig) -> qel_result_t {
        size_t idx = sig.sig.find_subpkt(type, hashed, skip);
        if (idx == pgp::pkt::Signature::npos) {
            return QEL_ERROR_NOT_FOUND;
        }
        return subpacket_out(sig.sig, idx, subpkt);
    });
}

extern "C" QEL_API qel_result_t
qel_signature_subpacket_info(qel_signature_subpacket_t subpkt,
                             uint8_t *                 type,
                             bool *                    hashed,
                             bool *                    critical)
{
    if (!subpkt || !subpkt->sub) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Each output is optional, so a caller can ask for just one of the three.
    if (type) {
        *type = subpkt->sub->raw_type();
    }
    if (hashed) {
        *hashed = subpkt->sub->hashed();
    }
    if (critical) {
        *critical = subpkt->sub->critical();
    }
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_signature_subpacket_data(qel_signature_subpacket_t subpkt, uint8_t **data, size_t *size)
{
    if (!subpkt || !subpkt->sub || !data || !size) {
        return QEL_ERROR_NULL_POINTER;
    }
    const std::vector<uint8_t> &body = subpkt->sub->data();
    // An empty body is refused before allocating, as calloc for zero bytes may return null and
    // look like a lack of memory.
    if (body.empty()) {
        return QEL_ERROR_BAD_STATE;
    }
    auto *copy = static_cast<uint8_t *>(std::calloc(1, body.size()));
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // The caller gets its own calloc'd bytes, which stay valid after the subpacket handle is
    // destroyed.
    std::memcpy(copy, body.data(), body.size());
    *data = copy;
    *size = body.size();
    return QEL_SUCCESS;
}
