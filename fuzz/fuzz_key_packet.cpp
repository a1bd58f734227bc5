// Key packets as they arrive from keyrings and messages: every packet of the input is parsed,
// written back, named, copied and, for secret keys, opened with and without a password. Nothing
// may crash, leak or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "lib/crypto/rng.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    pgp_source_t src{};
    if (init_mem_src(&src, data, size, false)) {
        return 0;
    }
    // Each round consumes at least the packet it looks at, so the loop is bounded by the input.
    for (int round = 0; round < 64 && !src.eof(); round++) {
        uint64_t      before = src.bytes_read;
        pgp_key_pkt_t key;
        if (key.parse(src) == QEL_SUCCESS) {
            try {
                pgp::Fingerprint fp(key);
                (void) fp.keyid();
            } catch (const std::exception &) {
            }
            try {
                qel::MemoryDest out;
                key.write(out.dst());
            } catch (const std::exception &) {
            }
            pgp_key_pkt_t pub(key, true);
            if (is_secret_key_pkt(key.tag)) {
                // Large iteration counts only cost time here.
                pgp_s2k_t &s2k = key.sec_protection.s2k;
                if (s2k.iterations > 96) {
                    s2k.iterations = 96;
                }
                (void) decrypt_secret_key(&key, nullptr);
                (void) decrypt_secret_key(&key, "password");
                if (key.material && key.material->secret()) {
                    qel::RNG rng;
                    s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
                    s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
                    s2k.hash_alg = PGP_HASH_SHA256;
                    s2k.iterations = 0;
                    key.sec_protection.symm_alg = PGP_SA_AES_128;
                    key.sec_protection.cipher_mode = PGP_CIPHER_MODE_CFB;
                    (void) encrypt_secret_key(&key, "password", rng);
                    (void) decrypt_secret_key(&key, "password");
                }
            }
        }
        if (src.bytes_read == before && stream_skip_packet(src)) {
            break;
        }
    }
    src.close();
    return 0;
}
