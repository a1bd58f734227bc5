// Plumbing of the algorithms that run over Botan's C interface (RSA, DSA, ElGamal): owners of its
// handles, Botan keys made from OpenPGP integers, and the fixed-length layouts it wants. Nothing
// here writes diagnostics: each operation reports its own failures.
#ifndef QEL_CRYPTO_BOTAN_C_INTERFACE_H
#define QEL_CRYPTO_BOTAN_C_INTERFACE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <botan/bigint.h>
#include <botan/ffi.h>
#include "lib/crypto/bn.h"
#include "lib/crypto/mpi.h"

namespace qel {
namespace botan_c {

// Owner of one handle, so that every return path of an operation releases it.
template <typename T, int (*Destroy)(T)> struct Handle {
    T h{};

    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { Destroy(h); }
};

using PubKey = Handle<botan_pubkey_t, botan_pubkey_destroy>;
using PrivKey = Handle<botan_privkey_t, botan_privkey_destroy>;
using EncryptOp = Handle<botan_pk_op_encrypt_t, botan_pk_op_encrypt_destroy>;
using DecryptOp = Handle<botan_pk_op_decrypt_t, botan_pk_op_decrypt_destroy>;
using SignOp = Handle<botan_pk_op_sign_t, botan_pk_op_sign_destroy>;
using VerifyOp = Handle<botan_pk_op_verify_t, botan_pk_op_verify_destroy>;

enum class Loaded { yes, no_memory, refused };

// Makes Botan numbers of `vals` and hands them, in that order, to `load` (one of Botan's
// botan_pubkey_load_* / botan_privkey_load_* functions). `*key` stays null unless the key loads.
template <typename Key, typename Load, typename... Vals>
Loaded
load_key(Key *key, Load load, const Vals &...vals)
{
    *key = nullptr;
    std::array<qel::bn, sizeof...(Vals)> nums{qel::bn(vals)...};
    for (const auto &num : nums) {
        if (!num) {
            return Loaded::no_memory;
        }
    }
    if (std::apply([&](auto &...num) { return load(key, num.get()...); }, nums)) {
        *key = nullptr;
        return Loaded::refused;
    }
    return Loaded::yes;
}

// Byte length of the value, leading zero bytes not counted.
std::size_t value_bytes(const pgp::mpi &val);

// The integer as a Botan number, for the checks that run over Botan's classes.
Botan::BigInt to_bigint(const pgp::mpi &val);

// Writes the significant bytes of `val` right-aligned into `len` bytes at `dst`; the caller has
// checked that they fit and zeroed the destination.
void put_right_aligned(uint8_t *dst, std::size_t len, const pgp::mpi &val);

} // namespace botan_c
} // namespace qel

#endif
