// Keyring files as a key store reads them: the whole input loaded strictly and with errors
// skipped, item by item as the single-key import does, and every store written back as a
// keyring and as a keybox. Nothing may crash, leak, loop or read out of bounds, whatever the
// bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "keystore/qel_key_store.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"

namespace {

qel::SecurityContext &
context()
{
    static qel::SecurityContext ctx;
    return ctx;
}

void
write_back(qel::KeyStore &store)
{
    qel::MemoryDest ring;
    (void) store.write_pgp(ring.dst());
    qel::MemoryDest box;
    (void) store.write_kbx(box.dst());
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    for (bool skip : {false, true}) {
        try {
            qel::KeyStore     store("", context(), qel::KeyFormat::GPG);
            qel::MemorySource src(data, size);
            (void) store.load_pgp(src.src(), skip);
            write_back(store);
        } catch (const std::exception &) {
            // Allocation failures are let through by the store.
        }
    }
    try {
        qel::KeyStore     store("", context(), qel::KeyFormat::GPG);
        qel::MemorySource src(data, size);
        for (int round = 0; round < 256 && !src.src().eof(); round++) {
            qel_result_t ret = store.load_pgp_key(src.src(), true);
            if (ret && ret != QEL_ERROR_BAD_FORMAT) {
                break;
            }
        }
        write_back(store);
    } catch (const std::exception &) {
    }
    return 0;
}
