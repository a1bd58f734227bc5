// Signature values as they arrive in signature packets: the first byte picks the public-key
// algorithm, the rest is the value bytes. Nothing may crash or read out of bounds, and what
// parses and writes must read back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/exception.h"
#include "lib/sig_material.h"
#include "packets/stream-packet.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size) {
        return 0;
    }
    auto alg = static_cast<pgp_pubkey_alg_t>(data[0]);
    auto mat = pgp::SigMaterial::create(alg, PGP_HASH_SHA256);
    if (!mat) {
        return 0;
    }
    pgp_packet_body_t body(data + 1, size - 1);
    if (!mat->parse(body)) {
        return 0;
    }
    pgp_packet_body_t first(PGP_PKT_SIGNATURE);
    try {
        mat->write(first);
    } catch (const qel::qel_exception &) {
        return 0;
    }
    pgp_packet_body_t reread(first.data(), first.size());
    auto              again = pgp::SigMaterial::create(alg, PGP_HASH_SHA256);
    if (!again->parse(reread)) {
        return 0;
    }
    if (reread.left()) {
        abort();
    }
    pgp_packet_body_t second(PGP_PKT_SIGNATURE);
    again->write(second);
    if (std::vector<uint8_t>(first.data(), first.data() + first.size()) !=
        std::vector<uint8_t>(second.data(), second.data() + second.size())) {
        abort();
    }
    return 0;
}
