// Encrypted session-key values as they arrive in session-key packets: the first byte picks the
// public-key algorithm, the second the packet version (3 or anything else), the rest is the
// value bytes. Nothing may crash or read out of bounds, and what parses and writes must read
// back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/enc_material.h"
#include "lib/exception.h"
#include "packets/stream-packet.h"

namespace {

std::unique_ptr<pgp::EncMaterial>
make(pgp_pubkey_alg_t alg, pgp_pkesk_version_t version)
{
    auto mat = pgp::EncMaterial::create(alg);
    if (mat) {
        mat->version = version;
    }
    return mat;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    auto alg = static_cast<pgp_pubkey_alg_t>(data[0]);
    auto version = data[1] == 3 ? PGP_PKSK_V3 : PGP_PKSK_V6;
    auto mat = make(alg, version);
    if (!mat) {
        return 0;
    }
    pgp_packet_body_t body(data + 2, size - 2);
    if (!mat->parse(body)) {
        return 0;
    }
    pgp_packet_body_t first(PGP_PKT_PK_SESSION_KEY);
    try {
        mat->write(first);
    } catch (const qel::qel_exception &) {
        return 0;
    }
    pgp_packet_body_t reread(first.data(), first.size());
    auto              again = make(alg, version);
    if (!again->parse(reread)) {
        return 0;
    }
    if (reread.left() || again->salg != mat->salg) {
        abort();
    }
    pgp_packet_body_t second(PGP_PKT_PK_SESSION_KEY);
    again->write(second);
    if (std::vector<uint8_t>(first.data(), first.data() + first.size()) !=
        std::vector<uint8_t>(second.data(), second.data() + second.size())) {
        abort();
    }
    return 0;
}
