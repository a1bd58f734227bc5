// The message reader over messages of 64 MiB and 1 GiB: AES-256 with CFB + modification
// detection and with OCB chunks, to a password and to a Curve25519 key, with and without an
// attached Ed25519 signature over SHA-256, and signed only. Each message is written first by our
// writer, streaming generated data into a temporary file (never held whole); the timed part is
// process_pgp_source reading that file into a null sink, and the case fails unless every byte
// came out, integrity was verified and every signature is valid. Beside the rate (bytes_per_second
// and MiB/s) each case prints the peak resident memory of the read (peak_MiB) and how far it rose
// over what the process held before it (growth_MiB): the two sizes of a case show that memory
// does not grow with the message. Then the raw rates of the primitives a read runs on every byte:
// AES-256 CFB decryption, and that followed by collision-detecting SHA-1 (the bound for CFB + MDC).
//
// The password's S2K uses the smallest iteration count, so that deriving its key does not count.
// With QEL_BENCH_READ_KEEP set to a directory, the messages are written there as
// <case>-<MiB>.pgp and kept, beside the key as key.pgp (secret, unprotected) and cert.pgp, so that
// bench/bench_read_peers.sh can hand the same messages to gpg and sq.
// Peak memory is VmHWM of /proc/self/status, reset before each read through /proc/self/clear_refs;
// where that cannot be reset the process's peak (ru_maxrss) is printed and growth_MiB is left out.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "generated_source.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/symmetric.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-parse.h"
#include "packets/stream-write.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/store_transferable.h"

namespace {

using bench::MiB;
using bench::pattern;
using bench::rates;

const char PASSWORD[] = "bench password";
// The raw primitives work on this much per call, as the reader's pump hands it on.
constexpr size_t PIECE = 32768;

enum class Enc { None, CfbMdc, Ocb };
enum class To { Password, Key };

struct Case {
    const char *name;
    Enc         enc;
    To          to;
    bool        sign;
};

// The directory of kept messages, or null.
const char *
keep_dir()
{
    const char *dir = std::getenv("QEL_BENCH_READ_KEEP");
    return dir && *dir ? dir : nullptr;
}

bool
write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return f.good();
}

// An Ed25519 primary key that signs, with a Curve25519 subkey that decrypts; public copies in one
// store, the unprotected secret keys in the other, both behind one provider.
struct Keys {
    qel::SecurityContext ctx;
    qel::KeyStore        pubs{"", ctx};
    qel::KeyStore        secs{"", ctx};
    qel::KeyProvider     pub_provider{qel_key_provider_store, &pubs};
    qel::KeyProvider     sec_provider{qel_key_provider_store, &secs};
    qel::KeyProvider *   chain[3] = {&pub_provider, &sec_provider, nullptr};
    qel::KeyProvider     provider{qel_key_provider_chained, chain};
    qel::Key *           pub = nullptr;
    qel::Key *           sec = nullptr;

    Keys()
    {
        key_fixtures::KeySpec spec;
        spec.uid = "Bench <bench@qel.test>";
        spec.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT}};
        auto tkey = key_fixtures::make_tkey(ctx, spec);
        pub = key_fixtures::add_transferable(pubs, tkey, true);
        sec = key_fixtures::add_transferable(secs, tkey, false);
        if (const char *dir = keep_dir()) {
            if (!write_file(std::string(dir) + "/key.pgp", qel_test::write_tkey(tkey)) ||
                !write_file(std::string(dir) + "/cert.pgp",
                            qel_test::write_tkey(key_fixtures::public_copy(tkey)))) {
                std::fprintf(stderr, "the key could not be written into %s\n", dir);
                std::exit(1);
            }
        }
    }
};

Keys &
keys()
{
    static Keys *k = new Keys();
    return *k;
}

// A file that is removed again when the case is over; kept under its case's name in the keep
// directory.
struct TempFile {
    std::string path;
    bool        keep = false;
    TempFile(const Case &c, uint64_t mib)
    {
        if (const char *kdir = keep_dir()) {
            path = std::string(kdir) + "/" + c.name + "-" + std::to_string(mib) + ".pgp";
            keep = true;
            return;
        }
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/qel-bench-read-XXXXXX";
        int fd = mkstemp(path.data());
        if (fd < 0) {
            path.clear();
        } else {
            close(fd);
        }
    }
    ~TempFile()
    {
        if (!path.empty() && !keep) {
            std::remove(path.c_str());
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

// Writes `size` generated bytes as the case's message into `path`.
bool
write_message(const Case &c, uint64_t size, const std::string &path)
{
    Keys &    k = keys();
    qel_ctx_t ctx;
    ctx.ctx = &k.ctx;
    ctx.key_provider = &k.provider;
    ctx.ealg = PGP_SA_AES_256;
    ctx.aalg = c.enc == Enc::Ocb ? PGP_AEAD_OCB : PGP_AEAD_NONE;
    ctx.filename = "bench.bin";
    if (c.sign) {
        ctx.signers.push_back({k.sec, PGP_HASH_SHA256, 0, 0});
    }
    qel_result_t ret = QEL_SUCCESS;
    if (c.enc != Enc::None && c.to == To::Password) {
        ret = ctx.add_encryption_password(PASSWORD, PGP_HASH_SHA256, PGP_SA_AES_256, 1024);
    } else if (c.enc != Enc::None) {
        ctx.recipients.push_back(k.pub);
    }
    pgp_source_t src{};
    pgp_dest_t   dst;
    if (ret || !bench::init_generated_src(src, size)) {
        return false;
    }
    if (init_file_dest(&dst, path.c_str(), true)) {
        src.close();
        return false;
    }
    ret = c.enc == Enc::None ? qel_sign_src(ctx, src, dst) : qel_encrypt_sign_src(ctx, src, dst);
    if (!ret) {
        ret = dst_finish(&dst);
    }
    dst_close(&dst, ret != QEL_SUCCESS);
    src.close();
    return !ret;
}

/* Peak resident memory */

long
status_kib(const char *field)
{
    std::ifstream f("/proc/self/status");
    std::string   line;
    const size_t  len = std::strlen(field);
    while (std::getline(f, line)) {
        if (!line.compare(0, len, field) && line.size() > len && line[len] == ':') {
            return std::atol(line.c_str() + len + 1);
        }
    }
    return -1;
}

// Starts a new peak at what the process holds now; false where the kernel does not allow it.
bool
reset_peak()
{
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return f.good() && status_kib("VmHWM") >= 0;
}

long
peak_kib(bool reset)
{
    if (reset) {
        return status_kib("VmHWM");
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

/* The read */

struct ReadState {
    pgp_dest_t sink;
    bool       sink_made = false;
    size_t     sigs = 0;
    size_t     valid_sigs = 0;
    bool       validated = false;
};

bool
dest_provider(pgp_parse_handler_t *handler, pgp_dest_t **dst, bool *closedst,
              const pgp_literal_hdr_t *hdr)
{
    auto &st = *static_cast<ReadState *>(handler->param);
    init_null_dest(&st.sink);
    st.sink_made = true;
    *dst = &st.sink;
    *closedst = true;
    return true;
}

void
on_decryption_done(bool validated, void *param)
{
    static_cast<ReadState *>(param)->validated = validated;
}

void
on_signatures(const std::vector<qel::SignatureInfo> &sigs, void *param)
{
    auto &st = *static_cast<ReadState *>(param);
    st.sigs = sigs.size();
    st.valid_sigs = 0;
    for (const auto &s : sigs) {
        st.valid_sigs += s.sig && s.validity.valid();
    }
}

void
BM_Read(benchmark::State &state, Case c)
{
    const uint64_t size = static_cast<uint64_t>(state.range(0)) * MiB;
    TempFile       file(c, static_cast<uint64_t>(state.range(0)));
    if (file.path.empty() || !write_message(c, size, file.path)) {
        state.SkipWithError("the message could not be written");
        return;
    }
    Keys &                  k = keys();
    pgp_password_provider_t passwords(qel_password_provider_string,
                                      const_cast<char *>(PASSWORD));
    qel_ctx_t               ctx;
    ctx.ctx = &k.ctx;
    long peak = 0, growth = 0;
    bool resettable = false;
    for (auto _ : state) {
        ReadState           st;
        pgp_parse_handler_t handler;
        handler.password_provider = &passwords;
        handler.key_provider = &k.provider;
        handler.dest_provider = dest_provider;
        handler.on_decryption_done = on_decryption_done;
        handler.on_signatures = on_signatures;
        handler.ctx = &ctx;
        handler.param = &st;
        pgp_source_t src{};
        if (init_file_src(&src, file.path.c_str())) {
            state.SkipWithError("the message could not be opened");
            return;
        }
        resettable = reset_peak();
        const long before = resettable ? status_kib("VmRSS") : 0;
        qel_result_t ret = process_pgp_source(&handler, src);
        peak = peak_kib(resettable);
        growth = peak - before;
        src.close();
        if (ret || !st.sink_made || st.sink.bytes_written != size ||
            (c.enc != Enc::None && !st.validated) || st.valid_sigs != (c.sign ? 1u : 0u) ||
            st.sigs != st.valid_sigs) {
            state.SkipWithError(("the read failed: " + std::to_string(ret)).c_str());
            return;
        }
    }
    rates(state, size);
    state.counters["peak_MiB"] = double(peak) / 1024;
    if (resettable) {
        state.counters["growth_MiB"] = double(growth) / 1024;
    }
}

/* The primitives */

// The next PIECE bytes of the pattern, round and round.
struct Pieces {
    size_t         pos = 0;
    const uint8_t *next()
    {
        const uint8_t *p = pattern().data() + pos;
        pos = (pos + PIECE) % pattern().size();
        return p;
    }
};

// AES-256 CFB decryption, followed by SHA-1 with collision detection over its output when
// `mdc` is set (what the integrity-protected layer does to every byte).
void
BM_Aes256CfbDecrypt(benchmark::State &state, bool mdc)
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
        pgp_cipher_cfb_decrypt(&crypt, out.data(), in.next(), PIECE);
        if (mdc) {
            hash->add(out.data(), PIECE);
        }
        benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(hash->finish());
    pgp_cipher_cfb_finish(&crypt);
    rates(state, PIECE);
}

void
read_cases(benchmark::internal::Benchmark *b)
{
    // Wall-clock rates, as the peers are timed.
    b->Arg(64)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace

// One case of the reader, named as its benchmark and its kept message.
#define READ_CASE(name, enc, to, sign)                                                           \
    BENCHMARK_CAPTURE(BM_Read, name, Case{#name, enc, to, sign})->Apply(read_cases)

READ_CASE(cfb_mdc_password, Enc::CfbMdc, To::Password, false);
READ_CASE(cfb_mdc_key, Enc::CfbMdc, To::Key, false);
READ_CASE(ocb_password, Enc::Ocb, To::Password, false);
READ_CASE(ocb_key, Enc::Ocb, To::Key, false);
READ_CASE(cfb_mdc_password_signed, Enc::CfbMdc, To::Password, true);
READ_CASE(cfb_mdc_key_signed, Enc::CfbMdc, To::Key, true);
READ_CASE(ocb_password_signed, Enc::Ocb, To::Password, true);
READ_CASE(ocb_key_signed, Enc::Ocb, To::Key, true);
READ_CASE(signed_only, Enc::None, To::Key, true);

BENCHMARK_CAPTURE(BM_Aes256CfbDecrypt, cfb, false);
BENCHMARK_CAPTURE(BM_Aes256CfbDecrypt, cfb_then_sha1cd, true);
