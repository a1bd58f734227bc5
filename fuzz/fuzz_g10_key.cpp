// S-expression key files as the key store reads them: the file alone (public part, and the
// secret part when it is in the clear), the protected section decrypted with the fixed password
// "password", and the file loaded into a key store without a key provider. Nothing may crash,
// leak, loop or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "keystore/key_store_g10.h"
#include "keystore/qel_key_store.h"
#include "lib/logging.h"
#include "lib/raw_packet.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"

namespace {

qel::SecurityContext &
context()
{
    static qel::SecurityContext ctx;
    return ctx;
}

// Each password try hashes this many bytes; larger counts are real but only slow the fuzzer.
constexpr uint32_t FUZZ_MAX_ITERATIONS = 65536;

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    try {
        pgp_key_pkt_t pub;
        if (g23_parse_seckey(pub, data, size, nullptr) &&
            (pub.sec_protection.s2k.iterations <= FUZZ_MAX_ITERATIONS)) {
            qel::RawPacket raw(data, size, PGP_PKT_RESERVED);
            (void) g10_decrypt_seckey(raw, pub, "password");
            pgp_key_pkt_t full;
            (void) g23_parse_seckey(full, data, size, "password");
        }
        qel::KeyStore     store("", context(), qel::KeyFormat::G10);
        qel::MemorySource src(data, size);
        (void) store.load_g10(src.src());
    } catch (const std::exception &) {
    }
    return 0;
}
