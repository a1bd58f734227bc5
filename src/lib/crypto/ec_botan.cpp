/*
 * Turns a stored big-endian secret into a Botan scalar by dropping its leading zeros and padding
 * it back to the length of the group order.
 */
#include "lib/crypto/ec_botan.h"
#include "lib/crypto/mem.h"

#include <cstring>

namespace pgp {
namespace ec {

std::optional<Botan::EC_Scalar>
load_scalar(const Botan::EC_Group &group, const pgp::mpi &x)
{
    const std::size_t order_bytes = group.get_order_bytes();
    std::size_t       skip = 0;
    while (skip < x.size() && !x[skip]) {
        skip++;
    }
    const std::size_t len = x.size() - skip;
    if (!len || len > order_bytes) {
        return std::nullopt;
    }
    // With a 32-byte order, a 30-byte secret lands at offset 2, behind two zero bytes.
    qel::secure_bytes padded(order_bytes, 0);
    std::memcpy(padded.data() + (order_bytes - len), x.data() + skip, len);
    auto scalar = Botan::EC_Scalar::deserialize(group, padded);
    if (!scalar || scalar->is_zero()) {
        return std::nullopt;
    }
    return scalar;
}

} // namespace ec
} // namespace pgp
