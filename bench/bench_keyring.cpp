// Keyrings and keyboxes of 10,000 keys (each an Ed25519 primary key with a user ID and a signing
// subkey, all signatures real): loading (which validates every key), searching by fingerprint,
// key ID and user ID, and saving; and one key flooded with 50,000 certifications, parsed and
// listed (loaded into a store, validated, its signatures walked). Rates are printed as keys/s or
// searches/s. The data is made in the set-up; with QEL_BENCH_DUMP_DIR set it is also written
// there (keyring.gpg, keyring.kbx, flooded.gpg) so that other programs can be timed on it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "packets/stream-common.h"
#include "packets/stream-transferable.h"
#include "support/generated_keyrings.h"
#include "support/key_io.h"

namespace {

constexpr size_t   KEYS = 10000;
constexpr size_t   FLOOD = 50000;
constexpr uint32_t CREATED = 1600000000;

using bytes = std::vector<uint8_t>;

// One set of inputs shared by all benchmarks here. The stores are built on its ctx and the sources
// read its byte vectors, so it has to outlive every one of them.
struct Data {
    qel::SecurityContext        ctx;
    std::vector<key_fixtures::RingKey> keys;
    bytes                       keyring;
    bytes                       keybox;
    bytes                       flooded;
};

// The directory must already exist, since fopen does not create it. A file that cannot be opened
// is skipped without a message, and the benchmarks go on because they read the vectors in memory
// and never these files.
void
dump(const std::string &dir, const std::string &name, const bytes &data)
{
    std::string path = dir + "/" + name;
    FILE *      f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

// The first call builds everything inside the initializer of a static, so later calls only return
// the reference. The object is never deleted, which keeps references to it good until the process
// ends.
Data &
data()
{
    static Data *d = [] {
        auto *d = new Data();
        d->keys.reserve(KEYS);
        for (size_t i = 0; i < KEYS; i++) {
            d->keys.push_back(key_fixtures::ring_key(d->ctx, i, CREATED));
        }
        d->keyring = key_fixtures::keyring(d->keys);
        // The keybox is made by loading the keyring into a KBX store and writing that out, so both
        // formats start from the same keys. The key count in loaded() is the check on the result.
        qel::KeyStore     box("", d->ctx, qel::KeyFormat::KBX);
        qel::MemorySource src(d->keyring);
        box.load_pgp(src.src());
        qel::MemoryDest out;
        box.write_kbx(out.dst());
        d->keybox = out.to_vector();
        // The ring uses indexes 0 to KEYS - 1, so index KEYS is one that no ring key was made
        // with.
        d->flooded =
          qel_test::write_tkey(key_fixtures::flooded_key(d->ctx, KEYS, FLOOD, CREATED).tkey);
        if (const char *dir = std::getenv("QEL_BENCH_DUMP_DIR")) {
            dump(dir, "keyring.gpg", d->keyring);
            dump(dir, "keyring.kbx", d->keybox);
            dump(dir, "flooded.gpg", d->flooded);
        }
        return d;
    }();
    return *d;
}

// Returns null when the load fails or the count is off. A primary and its subkey count as two
// keys, so 10,000 ring keys must give 20,000.
std::unique_ptr<qel::KeyStore>
loaded(qel::KeyFormat format)
{
    Data &            d = data();
    auto              store = std::make_unique<qel::KeyStore>("", d.ctx, format);
    qel::MemorySource src(format == qel::KeyFormat::KBX ? d.keybox : d.keyring);
    bool ok = format == qel::KeyFormat::KBX ? store->load_kbx(src.src()) :
                                              store->load_pgp(src.src()) == QEL_SUCCESS;
    if (!ok || store->key_count() != 2 * KEYS) {
        return nullptr;
    }
    return store;
}

// Call it after the timing loop, when iterations() is final. The library divides the total by the
// measured time: 3 iterations of 10,000 keys in 2 s print 15,000 keys/s.
void
keys_per_second(benchmark::State &state, size_t per_iteration)
{
    state.counters["keys/s"] = benchmark::Counter(
      double(state.iterations()) * double(per_iteration), benchmark::Counter::kIsRate);
}

void
BM_Load(benchmark::State &state, qel::KeyFormat format)
{
    // Builds the data before the clock starts; otherwise the first loaded() would generate all the
    // keys inside the timed loop.
    data();
    for (auto _ : state) {
        // The store is destroyed at the end of each pass, so the time includes freeing it.
        auto store = loaded(format);
        if (!store) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(store.get());
    }
    keys_per_second(state, KEYS);
}

void
BM_Save(benchmark::State &state, qel::KeyFormat format)
{
    auto store = loaded(format);
    if (!store) {
        state.SkipWithError("load failed");
        return;
    }
    // A writable array, because mkdtemp puts the chosen name over the X characters.
    char dir[] = "/tmp/qel-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    store->path = std::string(dir) + "/keys";
    for (auto _ : state) {
        if (!store->write()) {
            state.SkipWithError("save failed");
            // Leaves the loop rather than the function, so that the file and directory below are
            // still removed.
            break;
        }
    }
    // The file goes first: rmdir only removes an empty directory.
    std::remove(store->path.c_str());
    rmdir(dir);
    keys_per_second(state, KEYS);
}

enum class By { Fingerprint, KeyID, UserID };

// Searches for every 10th key (1,000 searches an iteration): the scans of key-ID and user-ID
// searches reach on average half-way through the store.
void
BM_Search(benchmark::State &state, By by)
{
    auto store = loaded(qel::KeyFormat::GPG);
    if (!store) {
        state.SkipWithError("load failed");
        return;
    }
    const auto &                            keys = data().keys;
    // Built ahead of the loop so that only the searches are timed.
    std::vector<std::unique_ptr<qel::KeySearch>> searches;
    for (size_t i = 0; i < KEYS; i += 10) {
        switch (by) {
        case By::Fingerprint:
            searches.push_back(std::make_unique<qel::KeyFingerprintSearch>(keys[i].fp));
            break;
        case By::KeyID:
            searches.push_back(std::make_unique<qel::KeyIDSearch>(keys[i].fp.keyid()));
            break;
        case By::UserID:
            searches.push_back(std::make_unique<qel::KeyUIDSearch>(keys[i].uid));
            break;
        }
    }
    for (auto _ : state) {
        for (size_t n = 0; n < searches.size(); n++) {
            qel::Key *found = store->search(*searches[n]);
            // Search n was made from key n * 10, so search 3 must find key 30. This factor and the
            // step of the loop above have to change together.
            if (!found || found->fp() != keys[n * 10].fp) {
                state.SkipWithError("key not found");
                return;
            }
        }
    }
    state.counters["searches/s"] = benchmark::Counter(
      double(state.iterations()) * double(searches.size()), benchmark::Counter::kIsRate);
}

void
BM_ParseFloodedKey(benchmark::State &state)
{
    const bytes &flooded = data().flooded;
    for (auto _ : state) {
        qel::MemorySource  src(flooded);
        pgp_key_sequence_t seq;
        // A nonzero result is a failure. Exactly one key must come out, with the whole flood in
        // that one sequence entry.
        if (process_pgp_keys(src.src(), seq, false) || seq.keys.size() != 1) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(seq);
    }
    state.counters["certs"] = double(FLOOD);
}

// Listing: the key loaded into a store and validated, every certification looked at.
void
BM_ListFloodedKey(benchmark::State &state)
{
    Data &d = data();
    for (auto _ : state) {
        qel::KeyStore     store("", d.ctx, qel::KeyFormat::GPG);
        qel::MemorySource src(d.flooded);
        if (store.load_pgp(src.src()) != QEL_SUCCESS || store.keys.empty()) {
            state.SkipWithError("load failed");
            return;
        }
        qel::Key &key = store.keys.front();
        size_t    valid = 0;
        for (size_t i = 0; i < key.sig_count(); i++) {
            // Adds 1 for each valid signature. The total is not compared with anything; handing it
            // to DoNotOptimize keeps the walk from being optimised away.
            valid += key.get_sig(i).validity.valid();
        }
        // The key holds one signature besides the flood, so 50,001 are expected, and a single
        // dropped one fails the run.
        if (key.sig_count() != FLOOD + 1 || !key.valid()) {
            state.SkipWithError("flooded key lost signatures");
            return;
        }
        benchmark::DoNotOptimize(valid);
    }
    state.counters["certs"] = double(FLOOD);
}

BENCHMARK_CAPTURE(BM_Load, keyring, qel::KeyFormat::GPG)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, keybox, qel::KeyFormat::KBX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Save, keyring, qel::KeyFormat::GPG)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Save, keybox, qel::KeyFormat::KBX)->Unit(benchmark::kMillisecond);
// Times are per iteration of 1,000 searches: 500 microseconds printed here means 0.5 for one
// search.
BENCHMARK_CAPTURE(BM_Search, fingerprint, By::Fingerprint)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, keyid, By::KeyID)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, userid, By::UserID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFloodedKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFloodedKey)->Unit(benchmark::kMillisecond);

} // namespace
