// The message writer over 1 GiB streamed from a generated source into a null sink (the data is
// never held whole): encryption to a password with CFB + modification detection and with OCB and
// EAX chunks, and an attached Ed25519 signature over SHA-256; beside them the raw rates of the
// primitives on the same machine: AES-256 CFB, collision-detecting SHA-1, both in series (the
// bound for CFB + MDC, which does both over every byte), AES-256 OCB in the writer's chunks, and
// SHA-256. Rates are printed as bytes_per_second and as MiB/s.
//
// The password's S2K uses the smallest iteration count, so that deriving its key does not count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "generated_source.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/symmetric.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-write.h"
#include "support/key_fixtures.h"

namespace {

using bench::MiB;
using bench::pattern;
using bench::rates;

constexpr uint64_t MESSAGE = 1024 * MiB;
// The raw primitives work on this much per call, as the writer's layers do.
constexpr size_t PIECE = 32768;

struct Signing {
    qel::SecurityContext ctx;
    std::unique_ptr<qel::Key> key;
    Signing()
    {
        key_fixtures::KeySpec spec;
        key = std::make_unique<qel::Key>(key_fixtures::make_tkey(ctx, spec));
    }
};

Signing &
signing()
{
    static Signing *s = new Signing();
    return *s;
}

enum class Op { Cfb, Ocb, Eax, Sign };

void
BM_Write(benchmark::State &state, Op op)
{
    qel::SecurityContext &secctx = signing().ctx;
    for (auto _ : state) {
        qel_ctx_t ctx;
        ctx.ctx = &secctx;
        ctx.ealg = PGP_SA_AES_256;
        ctx.filename = "bench.bin";
        qel_result_t ret = QEL_SUCCESS;
        pgp_source_t src{};
        pgp_dest_t   dst;
        if (!bench::init_generated_src(src, MESSAGE)) {
            state.SkipWithError("no source");
            return;
        }
        init_null_dest(&dst);
        if (op == Op::Sign) {
            ctx.signers.push_back({signing().key.get(), PGP_HASH_SHA256, 0, 0});
            ret = qel_sign_src(ctx, src, dst);
        } else {
            ctx.aalg = op == Op::Ocb ? PGP_AEAD_OCB : op == Op::Eax ? PGP_AEAD_EAX : PGP_AEAD_NONE;
            ret = ctx.add_encryption_password("bench password", PGP_HASH_SHA256, PGP_SA_AES_256,
                                              1024);
            if (!ret) {
                ret = qel_encrypt_sign_src(ctx, src, dst);
            }
        }
        dst_close(&dst, ret != QEL_SUCCESS);
        src.close();
        if (ret) {
            state.SkipWithError("the writer failed");
            return;
        }
    }
    rates(state, MESSAGE);
}

// The next PIECE bytes of the pattern, round and round, as the writer's pump hands them on.
struct Pieces {
    size_t         pos = 0;
    const uint8_t *next()
    {
        const uint8_t *p = pattern().data() + pos;
        pos = (pos + PIECE) % pattern().size();
        return p;
    }
};

void
BM_Aes256Cfb(benchmark::State &state)
{
    std::vector<uint8_t> out(PIECE);
    Pieces               in;
    uint8_t              key[32] = {1, 2, 3};
    pgp_crypt_t          crypt{};
    if (!pgp_cipher_cfb_start(&crypt, PGP_SA_AES_256, key, nullptr)) {
        state.SkipWithError("no cipher");
        return;
    }
    for (auto _ : state) {
        pgp_cipher_cfb_encrypt(&crypt, out.data(), in.next(), PIECE);
        benchmark::DoNotOptimize(out.data());
    }
    pgp_cipher_cfb_finish(&crypt);
    rates(state, PIECE);
}

void
BM_Hash(benchmark::State &state, pgp_hash_alg_t alg)
{
    Pieces in;
    auto   hash = qel::Hash::create(alg);
    for (auto _ : state) {
        hash->add(in.next(), PIECE);
    }
    benchmark::DoNotOptimize(hash->finish());
    rates(state, PIECE);
}

// What CFB + MDC does to every byte, one after the other: hash it, then encrypt it.
void
BM_Aes256CfbThenSha1cd(benchmark::State &state)
{
    std::vector<uint8_t> out(PIECE);
    Pieces               in;
    uint8_t              key[32] = {1, 2, 3};
    pgp_crypt_t          crypt{};
    auto                 hash = qel::Hash::create(PGP_HASH_SHA1);
    if (!pgp_cipher_cfb_start(&crypt, PGP_SA_AES_256, key, nullptr)) {
        state.SkipWithError("no cipher");
        return;
    }
    for (auto _ : state) {
        const uint8_t *data = in.next();
        hash->add(data, PIECE);
        pgp_cipher_cfb_encrypt(&crypt, out.data(), data, PIECE);
        benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(hash->finish());
    pgp_cipher_cfb_finish(&crypt);
    rates(state, PIECE);
}

// AEAD chunks of the writer's default size (256 KiB), each with its nonce, associated data and
// tag.
void
BM_Aes256Aead(benchmark::State &state, pgp_aead_alg_t alg)
{
    constexpr size_t     CHUNK = 64 << 12;
    std::vector<uint8_t> buf(CHUNK + 16);
    std::memcpy(buf.data(), pattern().data(), CHUNK);
    uint8_t     key[32] = {1, 2, 3};
    uint8_t     iv[16] = {4, 5, 6};
    uint8_t     ad[13] = {0xD4, 1, PGP_SA_AES_256, static_cast<uint8_t>(alg), 12};
    pgp_crypt_t crypt{};
    if (!pgp_cipher_aead_init(&crypt, PGP_SA_AES_256, alg, key, false)) {
        state.SkipWithError("no cipher");
        return;
    }
    size_t   gran = pgp_cipher_aead_granularity(&crypt);
    size_t   body = CHUNK - CHUNK % gran;
    uint64_t index = 0;
    for (auto _ : state) {
        uint8_t nonce[16];
        size_t  nlen = pgp_cipher_aead_nonce(alg, iv, nonce, index);
        ad[12] = static_cast<uint8_t>(index++);
        size_t read = 0;
        if (!pgp_cipher_aead_set_ad(&crypt, ad, sizeof(ad)) ||
            !pgp_cipher_aead_start(&crypt, nonce, nlen) ||
            !pgp_cipher_aead_update(&crypt, buf.data(), buf.data(), body, &read) ||
            !pgp_cipher_aead_finish(&crypt, buf.data() + body, buf.data() + body, CHUNK - body)) {
            state.SkipWithError("the cipher failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    pgp_cipher_aead_destroy(&crypt);
    rates(state, CHUNK);
}

} // namespace

BENCHMARK_CAPTURE(BM_Write, encrypt_cfb_mdc, Op::Cfb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, encrypt_ocb, Op::Ocb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, encrypt_eax, Op::Eax)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, sign_ed25519_sha256, Op::Sign)
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Aes256Cfb);
BENCHMARK_CAPTURE(BM_Hash, sha1cd, PGP_HASH_SHA1);
BENCHMARK(BM_Aes256CfbThenSha1cd);
BENCHMARK_CAPTURE(BM_Aes256Aead, ocb, PGP_AEAD_OCB);
BENCHMARK_CAPTURE(BM_Aes256Aead, eax, PGP_AEAD_EAX);
BENCHMARK_CAPTURE(BM_Hash, sha256, PGP_HASH_SHA256);
