// Bulk loads: the keys of a source made and their self-signatures checked on worker threads
// before they are added one by one in source order. Checking signatures is nearly all the cost of
// loading a keyring, and a key's own signatures depend on nothing but its packets.
//
// What runs on a worker touches only its own records: the transferable key it reads (shared, read
// only), the keys it makes (its own), the security context (read only: the time and the hash
// rules) and its thread's diagnostics capture. The store is not touched until all workers are
// joined. Only public keys are prepared: unprotected secret keys are decrypted when they are made.
#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <thread>
#include <unordered_map>

#include "keystore/qel_key_store.h"
#include "lib/logging.h"
#include "packets/stream-packet.h"

namespace qel {

namespace {

// Below this many keys a load is not spread over threads, and each worker gets at least this many.
constexpr size_t PREPARE_MIN_KEYS = 64;
constexpr size_t PREPARE_KEYS_PER_WORKER = 32;
constexpr size_t PREPARE_MAX_WORKERS = 8;

bool
all_public(const pgp_transferable_key_t &tkey)
{
    if (!is_public_key_pkt(tkey.key.tag)) {
        return false;
    }
    return std::all_of(tkey.subkeys.begin(), tkey.subkeys.end(),
                       [](const auto &sub) { return is_public_key_pkt(sub.subkey.tag); });
}

// The primary key's self-signatures are checked as its first refresh in the store would check
// them (on the new key, nothing derived yet); of the subkeys' signatures only the bindings, which
// do not depend on what the primary key's refresh derives. A failure leaves the record not ready,
// and the key then takes the usual way, which meets the failure again and reports it there.
template <typename Record>
void
prepare_one(const pgp_transferable_key_t &tkey, Record &out, const SecurityContext &ctx)
{
    try {
        out.fps.emplace_back(tkey.key);
        for (const auto &sub : tkey.subkeys) {
            out.fps.emplace_back(sub.subkey);
        }
        out.fps_known = true;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        return;
    }
    if (!all_public(tkey)) {
        return;
    }
    try {
        {
            LogCapture capture(out.log);
            auto       primary = std::make_unique<Key>(tkey);
            primary->validate_self_signatures(ctx);
            out.primary = std::move(primary);
        }
        out.sublogs.resize(tkey.subkeys.size());
        out.subkeys.reserve(tkey.subkeys.size());
        for (size_t i = 0; i < tkey.subkeys.size(); i++) {
            LogCapture capture(out.sublogs[i]);
            Key        sub(tkey.subkeys[i], nullptr);
            sub.validate_bindings(*out.primary, ctx);
            out.subkeys.push_back(std::move(sub));
        }
        out.ready = true;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        out.primary.reset();
        out.log.clear();
        out.subkeys.clear();
        out.sublogs.clear();
    }
}

} // namespace

std::vector<KeyStore::PreparedKey>
KeyStore::prepare_keys(const std::vector<pgp_transferable_key_t> &tkeys)
{
    std::vector<PreparedKey> res;
    if (tkeys.size() < PREPARE_MIN_KEYS) {
        return res;
    }
    const size_t hw = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    const size_t workers =
      std::min({hw, PREPARE_MAX_WORKERS, tkeys.size() / PREPARE_KEYS_PER_WORKER});
    if (workers < 2) {
        return res;
    }
    res.resize(tkeys.size());
    // The switch is read once, here, instead of first on some worker.
    (void) qel_log_switch();

    const SecurityContext &         ctx = secctx;
    std::atomic<size_t>             next{0};
    std::vector<std::exception_ptr> errors(workers);
    auto                            work = [&](size_t w) {
        try {
            for (size_t i = next.fetch_add(1); i < tkeys.size(); i = next.fetch_add(1)) {
                prepare_one(tkeys[i], res[i], ctx);
            }
        } catch (...) {
            errors[w] = std::current_exception();
            // The others stop taking keys; what is left is not ready.
            next.store(tkeys.size());
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; w++) {
        try {
            threads.emplace_back(work, w);
        } catch (...) {
            // No more threads to be had (system_error, or no memory for one): the ones running
            // and this one share the keys. Leaving here would destroy running threads.
            break;
        }
    }
    work(0);
    for (auto &thread : threads) {
        thread.join();
    }
    for (const auto &err : errors) {
        if (err) {
            std::rethrow_exception(err);
        }
    }

    // A key whose fingerprint the store holds already, or that comes more than once, merges
    // with another copy: its checks depend on that copy, so it takes the usual way.
    std::unordered_map<pgp::Fingerprint, size_t> seen;
    for (const auto &prep : res) {
        if (!prep.fps_known) {
            // Such a key fails to load; keep to the usual way for all.
            return {};
        }
        for (const auto &fp : prep.fps) {
            seen[fp]++;
        }
    }
    for (auto &prep : res) {
        if (!prep.ready) {
            continue;
        }
        bool alone = std::all_of(prep.fps.begin(), prep.fps.end(), [&](const auto &fp) {
            return (seen[fp] == 1) && !keybyfp.count(fp);
        });
        if (!alone) {
            prep = PreparedKey();
        }
    }
    return res;
}

} // namespace qel
