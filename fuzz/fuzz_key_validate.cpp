// Keyrings from anybody, through the key model: every transferable key becomes key records with
// their subkeys, is added to a key store (merged, linked and validated), merged with its own
// public and secret copies and revalidated. Nothing may crash, leak or read out of bounds, and
// a revocation or binding must never be taken from a signature that failed its check.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>

#include "keystore/qel_key_store.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "packets/stream-common.h"
#include "packets/stream-transferable.h"

namespace {

qel::SecurityContext &
context()
{
    static qel::SecurityContext *ctx = [] {
        auto *res = new qel::SecurityContext();
        res->set_time(1700000000);
        return res;
    }();
    return *ctx;
}

void
exercise(qel::KeyStore &store, const pgp_transferable_key_t &tkey)
{
    qel::Key            primary(tkey);
    std::list<qel::Key> subs;
    for (const auto &sub : tkey.subkeys) {
        try {
            subs.emplace_back(sub, &primary);
        } catch (const std::exception &) {
        }
    }
    qel::Key *stored = store.add_key(primary);
    for (const auto &sub : subs) {
        store.add_key(sub);
    }
    if (!stored) {
        return;
    }
    // Copies merged back: nothing new, whatever the order.
    qel::Key copy(*stored, stored->is_secret());
    copy.merge(primary);
    stored->merge(copy);
    stored->revalidate(store);
    if (stored->revoked()) {
        (void) stored->revocation();
    }
    (void) stored->valid_till();
    for (size_t i = 0; i < stored->uid_count(); i++) {
        (void) stored->latest_selfsig(static_cast<uint32_t>(i));
    }
    for (size_t i = 0; i < stored->subkey_count(); i++) {
        qel::Key *sub = store.get_subkey(*stored, i);
        if (sub) {
            (void) sub->latest_binding();
            (void) sub->valid_till();
        }
    }
    if (stored->uid_count()) {
        stored->del_uid(0);
        stored->revalidate(store);
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    try {
        qel::MemorySource  src(data, size);
        pgp_key_sequence_t seq;
        if (process_pgp_keys(src.src(), seq, true) != QEL_SUCCESS) {
            return 0;
        }
        qel::KeyStore store("", context());
        for (const auto &tkey : seq.keys) {
            try {
                exercise(store, tkey);
            } catch (const std::exception &) {
                // Packets that are no usable keys are refused by exception.
            }
        }
    } catch (const std::exception &) {
        // Broken armor is reported by exception.
    }
    return 0;
}
