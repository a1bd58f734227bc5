/*
 * Codes and decodes one-byte iteration counts, derives keys from passwords through Botan, and
 * times a hash to choose a count. Derivation from a specifier record and from a raw count meet in
 * one helper, which enforces the upper limit and builds the name Botan expects. Calibration
 * measures hashing speed, scales it to the wanted time and passes the result through the one-byte
 * coding, so its answer can be stored in that form. The functions share no state and can be called
 * in any order.
 */
#include "lib/crypto/s2k.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>

#include <botan/ffi.h>

#include "lib/crypto/hash.h"
#include "lib/crypto/hash_botan.h"
#include "lib/logging.h"

std::size_t
pgp_s2k_decode_iterations(uint8_t c)
{
    // The low four bits are a mantissa of 16 to 31, the high four an exponent. Byte 0 gives 16 <<
    // 6 = 1024, byte 96 (0x60) gives 16 << 12 = 65536, and byte 255 gives 31 << 21 = 65011712.
    return static_cast<std::size_t>(16 + (c & 15)) << ((c >> 4) + 6);
}

// Rounds up: 65536 gives byte 96, while 65537 gives 97, which decodes to 17 << 12 = 69632. A count
// of 0 gives byte 0.
uint8_t
pgp_s2k_encode_iterations(std::size_t iters)
{
    // Decoded counts grow with the byte, so the first one that reaches the count is the answer.
    for (unsigned c = 0; c < 256; c++) {
        if (pgp_s2k_decode_iterations(static_cast<uint8_t>(c)) >= iters) {
            return static_cast<uint8_t>(c);
        }
    }
    // Reached just for counts above 65011712, so here alone the coded count is lower than the one
    // asked for.
    return 255;
}

std::size_t
pgp_s2k_round_iterations(std::size_t iters)
{
    return pgp_s2k_decode_iterations(pgp_s2k_encode_iterations(iters));
}

std::size_t
pgp_s2k_iterations_count(uint32_t iterations)
{
    // Byte 96 becomes 65536, while 256 is the first value taken literally. A raw count below 256
    // cannot be told from a coded byte, so it must not be stored in the record.
    return iterations < 256 ? pgp_s2k_decode_iterations(static_cast<uint8_t>(iterations)) :
                              iterations;
}

namespace {

// One run of the backend's OpenPGP S2K: `iterations` bytes of salt and password are hashed per
// output block (at least the salt and password once).
int
s2k_run(pgp_hash_alg_t alg,
        uint8_t *      out,
        std::size_t    output_len,
        const char *   password,
        const uint8_t *salt,
        std::size_t    iterations)
{
    // Checked before Botan is called, since the time spent grows with the count. The limit itself
    // still passes.
    if (iterations > PGP_S2K_MAX_RAW_ITERATIONS) {
        QEL_LOG("s2k iteration count %zu is above the limit of %u", iterations,
                PGP_S2K_MAX_RAW_ITERATIONS);
        return BOTAN_FFI_ERROR_BAD_PARAMETER;
    }
    char name[128];
    int  len = std::snprintf(name, sizeof(name), "OpenPGP-S2K(%s)", qel::Hash_Botan::name_backend(alg));
    // snprintf returns the length it wanted to write, so a result of 128 or more means the name
    // was cut short.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof(name)) {
        return BOTAN_FFI_ERROR_BAD_PARAMETER;
    }
    // A password length of 0 makes the backend take strlen, so an empty password works too.
    return botan_pwdhash(name, iterations, 0, 0, out, output_len, password, 0, salt,
                         salt ? PGP_S2K_SALT_SIZE : 0);
}

} // namespace

int
pgp_s2k_iterated(pgp_hash_alg_t alg,
                 uint8_t *      out,
                 std::size_t    output_len,
                 const char *   password,
                 const uint8_t *salt,
                 std::size_t    iterations)
{
    return s2k_run(alg, out, output_len, password, salt, iterations);
}

bool
pgp_s2k_derive_key(const pgp_s2k_t *s2k, const char *password, uint8_t *key, std::size_t keysize)
{
    if (!s2k) {
        return false;
    }
    const uint8_t *salt = nullptr;
    // The simple and salted forms keep this 1 and so get a single pass over salt and password.
    std::size_t    iterations = 1;
    switch (s2k->specifier) {
    case PGP_S2KS_SIMPLE:
        break;
    case PGP_S2KS_SALTED:
        salt = s2k->salt;
        break;
    case PGP_S2KS_ITERATED_AND_SALTED:
        salt = s2k->salt;
        iterations = pgp_s2k_iterations_count(s2k->iterations);
        break;
    // The experimental specifier ends here too; `key` is left untouched.
    default:
        return false;
    }
    // Botan answers 0 on success, so a nonzero code is a failure, including a refused count.
    if (s2k_run(s2k->hash_alg, key, keysize, password, salt, iterations)) {
        QEL_LOG("s2k failed");
        return false;
    }
    return true;
}

std::size_t
pgp_s2k_compute_iters(pgp_hash_alg_t alg, std::size_t desired_msec, std::size_t trial_msec)
{
    using clock = std::chrono::steady_clock;
    constexpr uint8_t MIN_CODE = 96; // 65536 bytes: never calibrate below this
    constexpr std::size_t BLOCK = 8192;
    constexpr int TRIALS = 16;

    if (!desired_msec) {
        desired_msec = 150;
    }
    uint64_t trial_usec = 10000;
    if (trial_msec) {
        // Clamps instead of letting the product wrap, which could turn a huge request into a tiny
        // trial.
        trial_usec = trial_msec > std::numeric_limits<uint64_t>::max() / 1000 ?
                       std::numeric_limits<uint64_t>::max() :
                       static_cast<uint64_t>(trial_msec) * 1000;
    }

    uint64_t total_bytes = 0;
    uint64_t total_usec = 0;
    try {
        // With the default of 10 ms per trial, the 16 trials take about 160 ms in total.
        for (int trial = 0; trial < TRIALS; trial++) {
            auto    start = clock::now();
            auto    hash = qel::Hash::create(alg);
            uint8_t buf[BLOCK] = {};
            uint64_t elapsed = 0;
            // The clock is read after each block, so a trial hashes at least one block and may
            // overrun its budget slightly. `elapsed` also covers creating the hash object.
            while (elapsed < trial_usec) {
                hash->add(buf, BLOCK);
                elapsed = static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start)
                    .count());
                total_bytes += BLOCK;
            }
            hash->finish(buf);
            total_usec += elapsed;
        }
    } catch (const std::exception &e) {
        QEL_LOG("Failed to hash data: %s", e.what());
        return 0;
    }

    if (!total_usec) {
        return pgp_s2k_decode_iterations(MIN_CODE);
    }
    // Microseconds wanted times bytes per microsecond. At 100 bytes per microsecond, 150 ms gives
    // 15000000, which is coded as byte 221 and returned as 29 << 19 = 15204352.
    double target = static_cast<double>(desired_msec) * 1000.0 *
                    (static_cast<double>(total_bytes) / static_cast<double>(total_usec));
    // Converting a double beyond the integer range is undefined: cap it at the largest count.
    std::size_t count = target >= static_cast<double>(PGP_S2K_MAX_ITERATIONS) ?
                          PGP_S2K_MAX_ITERATIONS :
                          static_cast<std::size_t>(target);
    uint8_t code = pgp_s2k_encode_iterations(count);
    // Codes can be compared in place of counts because decoding grows with the byte. A target of
    // 30000 has code 78 and is raised to 96.
    if (code < MIN_CODE) {
        code = MIN_CODE;
    }
    return pgp_s2k_decode_iterations(code);
}
