// OpenPGP multiprecision integers: the big-endian magnitude exactly as packets carry it.
#ifndef QEL_CRYPTO_MPI_H
#define QEL_CRYPTO_MPI_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include <botan/secmem.h>

namespace pgp {

class mpi {
  public:
    mpi() = default;
    mpi(const uint8_t *val, std::size_t len) { assign(val, len); }
    explicit mpi(const std::vector<uint8_t> &val) : data_(val.begin(), val.end()) {}

    // Significant bits: leading zero bytes and bits do not count.
    std::size_t    bits() const noexcept;
    std::size_t    size() const noexcept { return data_.size(); }
    uint8_t *      data() noexcept { return data_.data(); }
    const uint8_t *data() const noexcept { return data_.data(); }

    // Throws std::out_of_range past the end.
    uint8_t &      operator[](std::size_t idx) { return data_.at(idx); }
    const uint8_t &operator[](std::size_t idx) const { return data_.at(idx); }

    void assign(const uint8_t *val, std::size_t len);
    void copy(uint8_t *dst) const;
    void resize(std::size_t size, uint8_t fill = 0) { data_.resize(size, fill); }
    // Scrubs the bytes in use and empties the value, keeping the storage for a refill.
    void forget() noexcept;

    bool operator==(const mpi &src) const { return data_ == src.data_; }
    bool operator!=(const mpi &src) const { return !(*this == src); }

  private:
    // Secret key values travel as mpis too: every copy and reallocation is scrubbed.
    Botan::secure_vector<uint8_t> data_;
};

} // namespace pgp

#endif
