// String-to-key: the specifier record, the coding of iteration counts, the derivation of a
// symmetric key from a password and the calibration of an iteration count from a time budget.
#ifndef QEL_CRYPTO_S2K_H
#define QEL_CRYPTO_S2K_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/types.h"

// Secret-key protection byte of a key packet. Other values read from old packets are legacy
// symmetric algorithm ids, which is why the field is wider than the names.
typedef enum : uint32_t {
    PGP_S2KU_NONE = 0,
    // AEAD protection: read and written back, but not decrypted by this library.
    PGP_S2KU_AEAD = 253,
    PGP_S2KU_ENCRYPTED_AND_HASHED = 254,
    PGP_S2KU_ENCRYPTED = 255,
} pgp_s2k_usage_t;

typedef enum : uint8_t {
    PGP_S2KS_SIMPLE = 0,
    PGP_S2KS_SALTED = 1,
    PGP_S2KS_ITERATED_AND_SALTED = 3,
    PGP_S2KS_EXPERIMENTAL = 101,
} pgp_s2k_specifier_t;

// GnuPG extension numbers carried by the experimental specifier.
typedef enum : uint32_t {
    PGP_S2K_GPG_NONE = 0,
    PGP_S2K_GPG_NO_SECRET = 1,
    PGP_S2K_GPG_SMARTCARD = 2,
} pgp_s2k_gpg_extension_t;

#define PGP_S2K_SALT_SIZE 8
#define PGP_MAX_S2K_SERIAL 16

// Smallest and largest counts that the one-byte coding can express.
#define PGP_S2K_MIN_ITERATIONS 1024u
#define PGP_S2K_MAX_ITERATIONS 65011712u
// Raw byte counts come from key files that anybody may hand us: each derivation pass hashes
// this many bytes at most (1 GiB), far above what GnuPG writes, so a forged count cannot keep
// a single password try busy for minutes.
#define PGP_S2K_MAX_RAW_ITERATIONS 1073741824u

struct pgp_s2k_t {
    pgp_s2k_usage_t     usage{};
    pgp_s2k_specifier_t specifier{};
    pgp_hash_alg_t      hash_alg{};
    uint8_t             salt[PGP_S2K_SALT_SIZE]{};
    // Below 256: the coded count byte as read from a packet; 256 or more: a raw byte count.
    uint32_t iterations{};

    // Experimental specifier: GnuPG extension and smart-card serial number.
    pgp_s2k_gpg_extension_t gpg_ext_num{};
    uint8_t                 gpg_serial_len{};
    uint8_t                 gpg_serial[PGP_MAX_S2K_SERIAL]{};
    // Raw bytes of an experimental specifier that is not a GnuPG extension.
    std::vector<uint8_t> radeduvovuzi;

    static std::size_t salt_size(pgp_s2k_specifier_t) { return PGP_S2K_SALT_SIZE; }
};

// (16 + (c & 15)) << ((c >> 4) + 6).
std::size_t pgp_s2k_decode_iterations(uint8_t c);
// Smallest coded byte whose count reaches `iters`; 255 when none does.
uint8_t pgp_s2k_encode_iterations(std::size_t iters);
// The count that the coded form of `iters` stands for (65011712 at most).
std::size_t pgp_s2k_round_iterations(std::size_t iters);

// The byte count that `iterations` of a specifier record stands for.
std::size_t pgp_s2k_iterations_count(uint32_t iterations);

// Derives `keysize` bytes from the NUL-terminated password. False for a specifier that cannot
// derive (the caller reports it), for a refused count and for a backend failure.
bool pgp_s2k_derive_key(const pgp_s2k_t *s2k, const char *password, uint8_t *key,
                        std::size_t keysize);

// Iterated and salted derivation over a raw byte count; without a salt (null) a count of 1 gives
// the simple form. Answers the crypto backend's code: 0 on success, negative on failure (also for
// a count above PGP_S2K_MAX_RAW_ITERATIONS).
int pgp_s2k_iterated(pgp_hash_alg_t alg, uint8_t *out, std::size_t output_len,
                     const char *password, const uint8_t *salt, std::size_t iterations);

// Raw iteration count whose hashing takes about `desired_msec` (0: 150), measured over trials of
// `trial_msec` (0: 10). Always a coded count between 65536 and 65011712, or 0 when the hash
// cannot be run.
std::size_t pgp_s2k_compute_iters(pgp_hash_alg_t alg, std::size_t desired_msec,
                                  std::size_t trial_msec);

#endif
