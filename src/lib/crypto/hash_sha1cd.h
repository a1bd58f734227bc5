// SHA-1 with collision detection and mitigation (sha1collisiondetection).
#ifndef QEL_CRYPTO_HASH_SHA1CD_H
#define QEL_CRYPTO_HASH_SHA1CD_H

#include <memory>
#include <sha1dc/sha1.h>
#include "lib/crypto/hash.h"

namespace qel {

class Hash_SHA1CD : public Hash {
  public:
    // Whether the context is wiped when it dies.
    enum class Input { Any, Public };

    // With Input::Public the caller vouches that nothing secret is hashed (signature IDs, over
    // packets that are published anyway), so the context of several kilobytes is not wiped.
    explicit Hash_SHA1CD(Input input = Input::Any);
    Hash_SHA1CD(const Hash_SHA1CD &src);
    ~Hash_SHA1CD() override;

    using Hash::add;
    using Hash::finish;

    std::unique_ptr<Hash> clone() const override;
    void                  add(const void *buf, std::size_t len) override;
    // On a detected collision `digest` is left untouched and a warning is logged.
    void finish(uint8_t *digest) override;

    static std::unique_ptr<Hash_SHA1CD> create();

  private:
    // Inline, so that clone() is a plain copy.
    SHA1_CTX ctx_;
    Input    input_;
};

} // namespace qel

#endif
