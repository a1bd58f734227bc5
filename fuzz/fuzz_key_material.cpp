// Key material as the key-packet reader hands it over: one algorithm byte, then the packet
// bytes after the version, time and algorithm fields (public values, then any secret values).
// Nothing may crash, throw out of the material or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "lib/exception.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"
#include "packets/stream-packet.h"

namespace {

// Checks run only on small inputs: large integers make them slow, not more interesting.
constexpr size_t MAX_VALIDATE = 600;

qel::SecurityContext &
context()
{
    static qel::SecurityContext ctx;
    return ctx;
}

void
write_back(const pgp::KeyMaterial &mat, bool secret)
{
    // Values that have no wire form throw qel_exception; that is their documented answer.
    try {
        pgp_packet_body_t out(secret ? PGP_PKT_SECRET_KEY : PGP_PKT_PUBLIC_KEY);
        if (secret) {
            mat.write_secret(out);
        } else {
            mat.write(out);
        }
    } catch (const qel::qel_exception &) {
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size) {
        return 0;
    }
    qel::LogStop quiet;
    auto         mat = pgp::KeyMaterial::create(static_cast<pgp_pubkey_alg_t>(data[0]));
    if (!mat) {
        return 0;
    }
    pgp_packet_body_t body(data + 1, size - 1);
    if (!mat->parse(body)) {
        return 0;
    }
    pgp::KeyGrip grip{};
    (void) mat->grip(grip);
    (void) mat->bits();
    (void) mat->curve();
    (void) mat->adjust_hash(PGP_HASH_SHA1);
    write_back(*mat, false);
    auto copy = mat->clone();
    if (mat->parse_secret(body)) {
        write_back(*mat, true);
    }
    if (size <= MAX_VALIDATE) {
        mat->validate(context(), true);
        copy->validate(context(), true);
    }
    mat->clear_secret();
    return 0;
}
