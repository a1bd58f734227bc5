#include "lib/crypto/hash_sha1cd.h"

#include <cstring>
#include "lib/logging.h"

namespace qel {

Hash_SHA1CD::Hash_SHA1CD(Input input) : Hash(PGP_HASH_SHA1), input_(input)
{
    SHA1DCInit(&ctx_);
    // The library's defaults, set explicitly: a build of it may change the mitigation default.
    SHA1DCSetSafeHash(&ctx_, 1);
    SHA1DCSetUseDetectColl(&ctx_, 1);
    SHA1DCSetUseUBC(&ctx_, 1);
    SHA1DCSetCallback(&ctx_, nullptr);
}

Hash_SHA1CD::Hash_SHA1CD(const Hash_SHA1CD &src) : Hash(src), input_(src.input_)
{
    std::memcpy(&ctx_, &src.ctx_, sizeof(ctx_));
}

Hash_SHA1CD::~Hash_SHA1CD()
{
    // The buffered block and the recorded message words may come from secret input.
    if (input_ != Input::Public) {
        secure_clear(&ctx_, sizeof(ctx_));
    }
}

std::unique_ptr<Hash_SHA1CD>
Hash_SHA1CD::create()
{
    return std::make_unique<Hash_SHA1CD>();
}

std::unique_ptr<Hash>
Hash_SHA1CD::clone() const
{
    return std::make_unique<Hash_SHA1CD>(*this);
}

void
Hash_SHA1CD::add(const void *buf, std::size_t len)
{
    if (!len) {
        return;
    }
    SHA1DCUpdate(&ctx_, static_cast<const char *>(buf), len);
}

void
Hash_SHA1CD::finish(uint8_t *digest)
{
    // The final call writes the mitigated digest on a collision: keep it away from the caller.
    secure_array<uint8_t, 20> res;
    int collision = SHA1DCFinal(res.data(), &ctx_);
    if (!digest) {
        return;
    }
    if (collision) {
        QEL_LOG("Warning! SHA1 collision detected and mitigated.");
        return;
    }
    std::memcpy(digest, res.data(), res.size());
}

} // namespace qel
