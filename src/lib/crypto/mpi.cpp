/*
 * Keeps a big-endian byte string as given, leading zeros included, and skips those zeros only when
 * counting bits.
 */
#include "lib/crypto/mpi.h"
#include "lib/crypto/mem.h"

#include <cstring>

namespace pgp {

std::size_t
mpi::bits() const noexcept
{
    std::size_t n = data_.size();
    for (std::size_t i = 0; i < n; i++) {
        uint8_t b = data_[i];
        if (!b) {
            continue;
        }
        // For the bytes 01 FF, n is 2 and i is 0, so 8 * 1 + 1 gives 9 bits.
        std::size_t top = 0;
        while (b) {
            top++;
            b >>= 1;
        }
        return 8 * (n - i - 1) + top;
    }
    return 0;
}

void
mpi::assign(const uint8_t *val, std::size_t len)
{
    if (!len) {
        data_.clear();
        return;
    }
    data_.assign(val, val + len);
}

void
mpi::copy(uint8_t *dst) const
{
    if (!data_.empty()) {
        std::memcpy(dst, data_.data(), data_.size());
    }
}

void
mpi::forget() noexcept
{
    // Scrub before clear(), which sets the size to 0 but leaves the old bytes in the kept storage.
    if (!data_.empty()) {
        secure_clear(data_.data(), data_.size());
    }
    data_.clear();
}

} // namespace pgp
