// Hashes computed by Botan hash function objects, chosen by name.
#ifndef QEL_CRYPTO_HASH_BOTAN_H
#define QEL_CRYPTO_HASH_BOTAN_H

#include <memory>
#include "lib/crypto/hash.h"

namespace Botan {
class HashFunction;
}

namespace qel {

class Hash_Botan : public Hash {
  public:
    // Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) when Botan has no hash of that name.
    explicit Hash_Botan(pgp_hash_alg_t alg);
    // Copies the running state; a finished source throws QEL_ERROR_BAD_PARAMETERS.
    Hash_Botan(const Hash_Botan &src);
    ~Hash_Botan() override;

    using Hash::add;
    using Hash::finish;

    std::unique_ptr<Hash> clone() const override;
    void                  add(const void *buf, std::size_t len) override;
    // Once finished, further calls do nothing.
    void finish(uint8_t *digest) override;

    static std::unique_ptr<Hash_Botan> create(pgp_hash_alg_t alg);
    // Botan's name for `alg`, or "unknown".
    static const char *name_backend(pgp_hash_alg_t alg);

  private:
    std::unique_ptr<Botan::HashFunction> fn_;
};

} // namespace qel

#endif
