// The random source handed to every operation that needs randomness.
#ifndef QEL_CRYPTO_RNG_H
#define QEL_CRYPTO_RNG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <botan/ffi.h>
#include <botan/rng.h>

namespace qel {

// Two independent generators of the same kind: a handle of Botan's C interface for the code
// that calls Botan's C functions, and an object for the code that calls its classes.
class RNG {
  public:
    enum Type { DRBG = 0, System = 1 };

    explicit RNG(Type type = DRBG);
    ~RNG();
    RNG(const RNG &) = delete;
    RNG &operator=(const RNG &) = delete;

    // Throws qel_exception(QEL_ERROR_RANDOM_GENERATOR) on failure: callers may assume success.
    void get(uint8_t *data, std::size_t len);
    botan_rng_t                   handle() { return botan_handle_; }
    Botan::RandomNumberGenerator *obj() { return botan_obj_.get(); }

  private:
    botan_rng_t                                   botan_handle_{};
    std::unique_ptr<Botan::RandomNumberGenerator> botan_obj_;
};

} // namespace qel

#endif
