// Signature packets from hostile bytes: the body parser with its subpacket areas and nested
// embedded signatures, the accessors, and the writer, which must reproduce what it accepted.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/exception.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "packets/stream-sig.h"

namespace {

volatile uint64_t sink_;

void
use_accessors(const pgp::pkt::Signature &sig)
{
    uint64_t sink = 0;
    sink += sig.creation() + sig.expiration() + sig.key_expiration() + sig.key_flags();
    sink += sig.primary_uid() + sig.key_server_prefs() + sig.trust_level() + sig.trust_amount();
    sink += sig.revocation_code() + sig.revocation_reason().size() + sig.key_get_features();
    sink += sig.preferred_symm_algs().size() + sig.preferred_hash_algs().size();
    sink += sig.preferred_z_algs().size() + sig.key_server().size();
    sink += sig.has_revoker() + sig.revoker().size() + sig.has_keyid() + sig.keyid()[0];
    sink += sig.has_keyfp() + sig.keyfp().size() + sig.get_id()[0];
    for (auto &sub : sig.subpkts) {
        sink += sub->raw_type() + sub->data().size();
    }
    sink_ = sink;
}

void
parse_body(const uint8_t *data, size_t size)
{
    pgp_packet_body_t   pkt(data, size);
    pgp::pkt::Signature sig;
    if (sig.parse(pkt) != QEL_SUCCESS) {
        return;
    }
    use_accessors(sig);
    pgp::pkt::Signature copy(sig);

    // An accepted signature writes back to a body that parses into the same bytes again: the
    // unhashed area may shrink to the shortest length forms once, and is stable afterwards.
    std::vector<uint8_t> out = copy.write(false);
    if (out.size() > size) {
        std::abort();
    }
    pgp_packet_body_t   again(out);
    pgp::pkt::Signature back;
    if ((back.parse(again) != QEL_SUCCESS) || (back.write(false) != out) ||
        (back.hashed_data != sig.hashed_data) || (back.get_id() != sig.get_id())) {
        std::abort();
    }
}

void
parse_stream(const uint8_t *data, size_t size)
{
    pgp_source_t src{};
    if (init_mem_src(&src, data, size, false)) {
        return;
    }
    std::vector<pgp::pkt::Signature> sigs;
    try {
        if (process_pgp_signatures(src, sigs) == QEL_SUCCESS) {
            for (auto &sig : sigs) {
                use_accessors(sig);
            }
        }
    } catch (const qel::qel_exception &) {
        // A damaged armor header.
    }
    src.close();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parse_body(data, size);
    parse_stream(data, size);
    return 0;
}
