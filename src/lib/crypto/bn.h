// Bridge from a pgp::mpi to a big number of Botan's C interface and back.
#ifndef QEL_CRYPTO_BN_H
#define QEL_CRYPTO_BN_H

#include <cstddef>
#include <botan/ffi.h>
#include "lib/crypto/mpi.h"

namespace qel {

class bn {
  public:
    // A zero big number.
    bn();
    // Holds no handle when Botan refuses the bytes; test with `operator bool` before use.
    explicit bn(const pgp::mpi &val);
    ~bn();
    bn(const bn &) = delete;
    bn &operator=(const bn &) = delete;

    explicit     operator bool() const noexcept { return mp_ != nullptr; }
    botan_mp_t   get() noexcept { return mp_; }
    botan_mp_t * ptr() noexcept { return &mp_; }
    // Bytes of the value without leading zeros; 0 when Botan cannot count its bits.
    std::size_t  bytes() const;
    // Big-endian bytes into `res` (at most 2048 bytes, no leading zeros; zero gives empty).
    bool         mpi(pgp::mpi &res) const;
    bool         bin(uint8_t *b) const;

  private:
    botan_mp_t mp_{};
};

} // namespace qel

#endif
