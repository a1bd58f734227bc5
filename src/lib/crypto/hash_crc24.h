// OpenPGP CRC-24 computed by Botan's "CRC24".
#ifndef QEL_CRYPTO_HASH_CRC24_H
#define QEL_CRYPTO_HASH_CRC24_H

#include <memory>
#include "lib/crypto/hash.h"

namespace Botan {
class HashFunction;
}

namespace qel {

class CRC24_Botan : public CRC24 {
  public:
    // Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) when Botan has no CRC24.
    CRC24_Botan();
    ~CRC24_Botan() override;

    void                   add(const void *buf, std::size_t len) override;
    std::array<uint8_t, 3> finish() override;

  private:
    std::unique_ptr<Botan::HashFunction> fn_;
};

} // namespace qel

#endif
