// Building and merging keys with many signatures on one user ID: both should grow linearly with
// the number of signatures (the complexity figure of each run says so), never quadratically.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "lib/key.h"
#include "lib/key_params.h"
#include "lib/sec_profile.h"
#include "packets/stream-transferable.h"

namespace {

// An Ed25519 public key packet; the signatures below are shaped right but never checked, since
// only the bookkeeping is measured.
pgp_key_pkt_t
make_key_packet(qel::SecurityContext &ctx)
{
    auto              mat = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
    pgp::ECCKeyParams params(PGP_CURVE_ED25519);
    if (!mat || !mat->generate(ctx, params)) {
        std::abort();
    }
    mat->clear_secret();
    pgp_key_pkt_t pkt;
    pkt.tag = PGP_PKT_PUBLIC_KEY;
    pkt.version = PGP_V4;
    pkt.creation_time = 1600000000;
    pkt.alg = PGP_PKA_EDDSA;
    pkt.material = std::move(mat);
    pkt.fill_hashed_data();
    return pkt;
}

pgp::pkt::Signature
make_cert(const pgp::Fingerprint &issuer, uint32_t created)
{
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    sig.type = PGP_CERT_POSITIVE;
    sig.palg = PGP_PKA_EDDSA;
    sig.halg = PGP_HASH_SHA256;
    sig.set_creation(created);
    sig.set_keyfp(issuer);
    sig.fill_hashed_data();
    sig.material_buf.assign(68, 0x11);
    return sig;
}

struct Fixture {
    pgp_transferable_key_t half; // every other signature
    pgp_transferable_key_t all;  // every signature, newest first
};

Fixture
make_fixture(size_t count)
{
    qel::SecurityContext ctx;
    Fixture              f;
    f.all.key = make_key_packet(ctx);
    pgp::Fingerprint fp(f.all.key);
    f.all.userids.resize(1);
    f.all.userids[0].uid.tag = PGP_PKT_USER_ID;
    const char *text = "Many <many@qel.test>";
    f.all.userids[0].uid.uid.assign(text, text + 20);
    f.half = f.all;
    for (size_t i = 0; i < count; i++) {
        auto sig = make_cert(fp, 1600000000 + static_cast<uint32_t>(i));
        if (!(i % 2)) {
            f.half.userids[0].signatures.push_back(sig);
        }
        f.all.userids[0].signatures.insert(f.all.userids[0].signatures.begin(), sig);
    }
    return f;
}

void
BM_KeyFromTransferable(benchmark::State &state)
{
    Fixture f = make_fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        qel::Key key(f.all);
        benchmark::DoNotOptimize(key.sig_count());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_KeyFromTransferable)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

void
BM_KeyMerge(benchmark::State &state)
{
    Fixture  f = make_fixture(static_cast<size_t>(state.range(0)));
    qel::Key incoming(f.all);
    qel::Key stored(f.half);
    for (auto _ : state) {
        state.PauseTiming();
        qel::Key key(stored);
        state.ResumeTiming();
        key.merge(incoming);
        benchmark::DoNotOptimize(key.sig_count());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_KeyMerge)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

} // namespace
