// Hex coding and the wiping of secret memory.
#ifndef QEL_CRYPTO_MEM_H
#define QEL_CRYPTO_MEM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include <botan/allocator.h>
#include <botan/secmem.h>

// Overwrites the range through Botan's scrubbing, which the compiler may not remove.
void secure_clear(void *vp, std::size_t size);

namespace qel {

// Byte vector whose memory is scrubbed whenever it is released or reallocated.
using secure_bytes = Botan::secure_vector<uint8_t>;
template <typename T> using secure_vector = Botan::secure_vector<T>;

// Allocator that either behaves as Botan's wiping one or as the plain heap, chosen when the
// container is made and carried along by copies, moves and swaps. Containers of many public
// buffers (packets of signatures and user IDs) keep off the locked pool that way, while the
// same container type still wipes what is secret.
template <typename T> class maybe_wiping_allocator {
    bool wipe_{};

  public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    maybe_wiping_allocator() noexcept = default;
    explicit maybe_wiping_allocator(bool wipe) noexcept : wipe_(wipe) {}
    template <typename U>
    maybe_wiping_allocator(const maybe_wiping_allocator<U> &other) noexcept : wipe_(other.wipes())
    {
    }

    bool wipes() const noexcept { return wipe_; }

    T *allocate(std::size_t n)
    {
        if (wipe_) {
            return static_cast<T *>(Botan::allocate_memory(n, sizeof(T)));
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, std::size_t n)
    {
        if (wipe_) {
            Botan::deallocate_memory(p, n, sizeof(T));
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }

    template <typename U>
    bool operator==(const maybe_wiping_allocator<U> &other) const noexcept
    {
        return wipe_ == other.wipes();
    }
};

// Byte vector that wipes its memory when made with maybe_wiping_allocator<uint8_t>(true).
using maybe_secure_bytes = std::vector<uint8_t, maybe_wiping_allocator<uint8_t>>;

// Fixed array of a trivial type that scrubs all of its bytes when it dies.
template <typename T, std::size_t N> class secure_array {
  public:
    secure_array() : data_() {}
    ~secure_array() { secure_clear(data_.data(), sizeof(T) * N); }
    secure_array(const secure_array &) = delete;
    secure_array &operator=(const secure_array &) = delete;

    T *            data() { return data_.data(); }
    const T *      data() const { return data_.data(); }
    constexpr std::size_t size() const { return N; }
    T &            operator[](std::size_t idx) { return data_[idx]; }
    const T &      operator[](std::size_t idx) const { return data_[idx]; }

  private:
    static_assert(std::is_trivially_copyable<T>::value, "secure_array holds trivial types only");
    std::array<T, N> data_;
};

// Zeroes each byte of the range in turn.
void secure_wipe(void *ptr, std::size_t size);

enum class HexFormat { Lowercase = 0, Uppercase = 1 };

// False when 2 * buf_len does not fit below hex_len (the NUL needs a byte too).
bool hex_encode(const uint8_t *buf, std::size_t buf_len, char *hex, std::size_t hex_len,
                HexFormat format = HexFormat::Uppercase);
// Bytes written, 0 on failure (odd digit count, stray character, buffer too short).
std::size_t hex_decode(const char *hex, uint8_t *buf, std::size_t buf_len);

std::string bin_to_hex(const uint8_t *data, std::size_t len, HexFormat format = HexFormat::Uppercase);
inline std::string
bin_to_hex(const std::vector<uint8_t> &vec, HexFormat format = HexFormat::Uppercase)
{
    return bin_to_hex(vec.data(), vec.size(), format);
}
std::vector<uint8_t> hex_to_bin(const std::string &str);

} // namespace qel

#endif
