/*
 * Measures, converts and lays out OpenPGP integers for Botan.
 */
#include "lib/crypto/botan_c_interface.h"

#include <cstring>
#include <span>

namespace qel {
namespace botan_c {

std::size_t
value_bytes(const pgp::mpi &val)
{
    return (val.bits() + 7) / 8;
}

Botan::BigInt
to_bigint(const pgp::mpi &val)
{
    return Botan::BigInt(std::span<const uint8_t>(val.data(), val.size()));
}

void
put_right_aligned(uint8_t *dst, std::size_t len, const pgp::mpi &val)
{
    std::size_t vlen = value_bytes(val);
    if (vlen) {
        // With len 4, the value 00 01 02 has vlen 2: its last two bytes go to dst + 2.
        std::memcpy(dst + len - vlen, val.data() + val.size() - vlen, vlen);
    }
}

} // namespace botan_c
} // namespace qel
