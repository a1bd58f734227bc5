// The protection modes of S-expression key files: which cipher, mode and sizes each mode name
// stands for. Shared by the key-file reader and writer.
#ifndef QEL_KEYSTORE_G10_FORMATS_H
#define QEL_KEYSTORE_G10_FORMATS_H

#include <cstddef>
#include <cstring>

#include "lib/types.h"

// Every mode derives its key with the iterated and salted S2K over SHA-1 and an 8-byte salt,
// and enciphers without padding (the section carries its own).
struct g10_format_t {
    const char *      name; // MODE as written in the file, matched byte for byte
    pgp_symm_alg_t    cipher;
    pgp_cipher_mode_t cipher_mode;
    pgp_hash_alg_t    hash_alg;
    std::size_t       block_size;
    std::size_t       iv_size;
    std::size_t       tag_size;
    bool              with_ad; // authenticates the public part of the file
};

inline constexpr std::size_t G10_SALT_SIZE = 8;

inline constexpr g10_format_t g10_formats[] = {
    {"openpgp-s2k3-sha1-aes-cbc", PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1, 16, 16, 0, false},
    {"openpgp-s2k3-sha1-aes256-cbc", PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1, 16, 16, 0, false},
    {"openpgp-s2k3-ocb-aes", PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, PGP_HASH_SHA1, 16, 12, 16, true},
};

// The mode with that exact name, or null.
inline const g10_format_t *
g10_find_format(const char *name, std::size_t len)
{
    for (const auto &fmt : g10_formats) {
        if ((std::strlen(fmt.name) == len) && !std::memcmp(fmt.name, name, len)) {
            return &fmt;
        }
    }
    return nullptr;
}

// The mode of a key protected with that cipher, mode and S2K hash, or null.
inline const g10_format_t *
g10_find_format(pgp_symm_alg_t cipher, pgp_cipher_mode_t mode, pgp_hash_alg_t hash)
{
    for (const auto &fmt : g10_formats) {
        if ((fmt.cipher == cipher) && (fmt.cipher_mode == mode) && (fmt.hash_alg == hash)) {
            return &fmt;
        }
    }
    return nullptr;
}

#endif
