// A running hash for tests of what the library feeds into a digest: it keeps every byte and
// finishes as the real digest of them, computed by Botan.
#ifndef QEL_TESTS_SUPPORT_RECORDING_HASH_H
#define QEL_TESTS_SUPPORT_RECORDING_HASH_H

#include <memory>

#include "lib/crypto/hash.h"
#include "support/gnupg_home.h"

namespace qel_test {

class RecordingHash : public qel::Hash {
  public:
    bytes fed;

    explicit RecordingHash(pgp_hash_alg_t alg = PGP_HASH_SHA1) : qel::Hash(alg) {}
    RecordingHash(const RecordingHash &) = default;

    std::unique_ptr<qel::Hash> clone() const override;
    using qel::Hash::add;
    void add(const void *buf, std::size_t len) override;
    void finish(uint8_t *digest) override;
};

} // namespace qel_test

#endif
