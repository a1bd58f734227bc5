// Keybox files as a key store reads them: blob framing, header and OpenPGP blob records and the
// key blocks inside; what loads is written back as a keybox and read again, and the input is
// also parsed as one OpenPGP blob image on its own. Nothing may crash, leak, loop or read out of
// bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "keystore/key_store_kbx.h"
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

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    try {
        qel::KeyStore     store("", context(), qel::KeyFormat::KBX);
        qel::MemorySource src(data, size);
        (void) store.load_kbx(src.src());
        qel::MemoryDest out;
        if (store.write_kbx(out.dst())) {
            std::vector<uint8_t> written = out.to_vector();
            qel::KeyStore        again("", context(), qel::KeyFormat::KBX);
            qel::MemorySource    src2(written);
            (void) again.load_kbx(src2.src());
        }
    } catch (const std::exception &) {
    }

    // The input as one blob image, its length field made to match.
    if (size >= 5 && size <= BLOB_SIZE_LIMIT) {
        std::vector<uint8_t> image(data, data + size);
        image[0] = static_cast<uint8_t>(size >> 24);
        image[1] = static_cast<uint8_t>(size >> 16);
        image[2] = static_cast<uint8_t>(size >> 8);
        image[3] = static_cast<uint8_t>(size);
        image[4] = KBX_PGP_BLOB;
        try {
            kbx_pgp_blob_t blob(std::move(image));
            if (blob.parse()) {
                std::string text;
                for (size_t i = 0; i < blob.uids().size(); i++) {
                    (void) blob.uid_text(i, text);
                }
                (void) blob.checksum_ok();
            }
        } catch (const std::exception &) {
        }
    }
    return 0;
}
