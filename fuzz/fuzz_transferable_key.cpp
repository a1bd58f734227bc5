// Keyrings as they arrive from files and key servers: the input is cut into transferable keys in
// strict and in skip-errors mode, every key read is copied public-only and written back through
// raw packets, and the item reader walks the input with lone subkeys allowed. Nothing may crash,
// leak, loop or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "lib/logging.h"
#include "lib/raw_packet.h"
#include "lib/signature.h"
#include "packets/stream-common.h"
#include "packets/stream-transferable.h"

namespace {

void
write_back(pgp_transferable_key_t &key)
{
    qel::MemoryDest out;
    try {
        qel::RawPacket(key.key).write(out.dst());
    } catch (const std::exception &) {
    }
    for (const auto &sig : key.signatures) {
        qel::Signature(sig).rawpkt.write(out.dst());
    }
    for (const auto &uid : key.userids) {
        qel::UserID u(uid.uid);
        for (const auto &sig : uid.signatures) {
            qel::Signature s(sig);
            if (s.is_revocation()) {
                qel::Revocation rev(s);
            }
            (void) s.expired(0);
        }
        u.rawpkt.write(out.dst());
    }
    for (auto &sub : key.subkeys) {
        try {
            qel::RawPacket(sub.subkey).write(out.dst());
        } catch (const std::exception &) {
        }
        pgp_transferable_subkey_t pub(sub, true);
    }
}

void
read_all(const uint8_t *data, size_t size, bool skip_errors)
{
    try {
        qel::MemorySource  src(data, size);
        pgp_key_sequence_t seq;
        if (process_pgp_keys(src.src(), seq, skip_errors) == QEL_SUCCESS) {
            for (auto &key : seq.keys) {
                pgp_transferable_key_t pub(key, true);
                write_back(key);
            }
        }
    } catch (const std::exception &) {
        // Broken armor is reported by exception.
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    read_all(data, size, false);
    read_all(data, size, true);

    // The item reader as key stores drive it: every round consumes bytes or ends the walk.
    try {
        qel::MemorySource src(data, size);
        for (int round = 0; round < 256 && !src.src().eof(); round++) {
            pgp_transferable_key_t key;
            qel_result_t ret = process_pgp_key_auto(src.src(), key, true, true);
            if (ret && ret != QEL_ERROR_BAD_FORMAT) {
                break;
            }
        }
    } catch (const std::exception &) {
    }
    return 0;
}
