// Filling a key store: n primary keys with one subkey each, added as the keyring loader adds
// them (validation deferred), with the subkeys after or before their primaries, some keys naming
// designated revokers; the same through import_key with validation; and signer lookup by issuer
// key ID in a store of n keys. Each must stay near linear in n: compare the reported complexity
// and the per-key times across n.
#include <benchmark/benchmark.h>

#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key.h"
#include "support/key_fixtures_k3.h"

namespace {

constexpr uint32_t CREATED = 1500000000;

struct KeySet {
    std::vector<qel::Key> primaries;
    std::vector<qel::Key> subkeys;
};

// Key i has subkey i bound to it by a binding naming it; every tenth key names the key after
// it as designated revoker, so that adding that key revisits it.
KeySet
make_keys(size_t n)
{
    KeySet set;
    set.primaries.reserve(n);
    set.subkeys.reserve(n);
    for (size_t i = 0; i < n; i++) {
        auto id = static_cast<uint32_t>(i);
        set.primaries.push_back(
          k3_fixtures::key_from_packet(k3_fixtures::eddsa_key_packet(id, CREATED, false)));
        set.subkeys.push_back(k3_fixtures::key_from_packet(
          k3_fixtures::eddsa_key_packet(id | 0x80000000U, CREATED, true)));
        set.subkeys.back().add_sig(k3_fixtures::read_sigs(k3_fixtures::fake_sig_packet(
          PGP_SIG_SUBKEY, set.primaries.back().fp(), CREATED)).at(0));
    }
    for (size_t i = 0; i + 1 < n; i += 10) {
        qel::Key &primary = set.primaries[i];
        auto      sig = k3_fixtures::read_sigs(
                   k3_fixtures::fake_sig_packet(PGP_SIG_DIRECT, primary.fp(), CREATED)).at(0);
        sig.set_revoker(PGP_PKA_EDDSA, set.primaries[i + 1].fp());
        sig.fill_hashed_data();
        primary.add_sig(sig);
    }
    return set;
}

void
fill(qel::KeyStore &store, const KeySet &set, bool subkeys_first)
{
    store.disable_validation = true;
    if (subkeys_first) {
        for (const auto &sub : set.subkeys) {
            benchmark::DoNotOptimize(store.add_key(sub));
        }
    }
    for (size_t i = 0; i < set.primaries.size(); i++) {
        benchmark::DoNotOptimize(store.add_key(set.primaries[i]));
        if (!subkeys_first) {
            benchmark::DoNotOptimize(store.add_key(set.subkeys[i]));
        }
    }
    store.disable_validation = false;
}

void
BM_AddKeys(benchmark::State &state, bool subkeys_first)
{
    KeySet               set = make_keys(static_cast<size_t>(state.range(0)));
    qel::SecurityContext ctx;
    for (auto _ : state) {
        qel::KeyStore store("", ctx);
        fill(store, set, subkeys_first);
        if (store.key_count() != 2 * set.primaries.size()) {
            state.SkipWithError("keys missing");
        }
        if (!store.get_key(set.subkeys.back().fp())->has_primary_fp()) {
            state.SkipWithError("subkey not linked");
        }
    }
    state.SetComplexityN(state.range(0));
}

// As the library's import does it: each key and subkey through import_key, validated as it
// comes.
void
BM_ImportKeys(benchmark::State &state)
{
    KeySet               set = make_keys(static_cast<size_t>(state.range(0)));
    qel::SecurityContext ctx;
    for (auto _ : state) {
        qel::KeyStore store("", ctx);
        for (size_t i = 0; i < set.primaries.size(); i++) {
            benchmark::DoNotOptimize(store.import_key(set.primaries[i], true));
            benchmark::DoNotOptimize(store.import_key(set.subkeys[i], true));
        }
        if (store.key_count() != 2 * set.primaries.size()) {
            state.SkipWithError("keys missing");
        }
    }
    state.SetComplexityN(state.range(0));
}

void
BM_SignerByKeyID(benchmark::State &state)
{
    size_t               n = static_cast<size_t>(state.range(0));
    KeySet               set = make_keys(n);
    qel::SecurityContext ctx;
    qel::KeyStore        store("", ctx);
    fill(store, set, false);
    // Signatures naming their issuer by key ID only, spread over the store.
    std::vector<pgp::pkt::Signature> sigs;
    for (size_t i = 0; i < n; i += n / 64 + 1) {
        sigs.push_back(k3_fixtures::read_sigs(k3_fixtures::fake_sig_packet(
                         PGP_CERT_GENERIC, set.primaries[i].fp(), CREATED, false, true)).at(0));
    }
    for (auto _ : state) {
        for (const auto &sig : sigs) {
            benchmark::DoNotOptimize(store.get_signer(sig));
        }
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK_CAPTURE(BM_AddKeys, subkeys_after, false)
  ->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK_CAPTURE(BM_AddKeys, subkeys_first, true)
  ->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ImportKeys)
  ->RangeMultiplier(4)->Range(256, 4096)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_SignerByKeyID)->RangeMultiplier(4)->Range(256, 16384)->Complexity();
