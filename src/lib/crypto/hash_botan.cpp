#include "lib/crypto/hash_botan.h"

#include <botan/hash.h>
#include "lib/exception.h"
#include "lib/id_str_pair.h"
#include "lib/logging.h"

namespace {
// Botan's names, in id order. SHA-1 is listed for completeness: Hash::create never asks Botan
// for it. SM3 has no entry.
const id_str_pair botan_alg_map[] = {
  {PGP_HASH_MD5, "MD5"},
  {PGP_HASH_SHA1, "SHA-1"},
  {PGP_HASH_RIPEMD, "RIPEMD-160"},
  {PGP_HASH_SHA256, "SHA-256"},
  {PGP_HASH_SHA384, "SHA-384"},
  {PGP_HASH_SHA512, "SHA-512"},
  {PGP_HASH_SHA224, "SHA-224"},
  {PGP_HASH_SHA3_256, "SHA-3(256)"},
  {PGP_HASH_SHA3_512, "SHA-3(512)"},
  {0, nullptr},
};
} // namespace

namespace qel {

Hash_Botan::Hash_Botan(pgp_hash_alg_t alg) : Hash(alg)
{
    const char *name = Hash_Botan::name_backend(alg);
    fn_ = Botan::HashFunction::create(name);
    if (!fn_) {
        QEL_LOG("Error creating hash object for '%s'", name);
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

Hash_Botan::Hash_Botan(const Hash_Botan &src) : Hash(src)
{
    if (!src.fn_) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    fn_ = src.fn_->copy_state();
}

Hash_Botan::~Hash_Botan() = default;

std::unique_ptr<Hash_Botan>
Hash_Botan::create(pgp_hash_alg_t alg)
{
    return std::make_unique<Hash_Botan>(alg);
}

std::unique_ptr<Hash>
Hash_Botan::clone() const
{
    return std::make_unique<Hash_Botan>(*this);
}

void
Hash_Botan::add(const void *buf, std::size_t len)
{
    if (!fn_) {
        throw qel_exception(QEL_ERROR_NULL_POINTER);
    }
    fn_->update(static_cast<const uint8_t *>(buf), len);
}

void
Hash_Botan::finish(uint8_t *digest)
{
    if (!fn_) {
        return;
    }
    if (digest) {
        fn_->final(digest);
    } else {
        // Still run the finalization; the result goes into wiped storage and is dropped.
        secure_bytes scratch = fn_->final();
    }
    fn_.reset();
    size_ = 0;
}

const char *
Hash_Botan::name_backend(pgp_hash_alg_t alg)
{
    return id_str_pair::lookup(botan_alg_map, alg);
}

} // namespace qel
