/*
 * Picks the implementation behind a hash algorithm, turns typed values into the bytes that get
 * hashed, and runs several hashes over one input. The vector, integer and mpi overloads all end in
 * the virtual add(buf, len), so a subclass has to supply that and the raw finish(). A HashList
 * owns its hashes and passes each buffer to all of them, so an algorithm has to be added before
 * the first data if its digest is to cover the whole input.
 */
#include "lib/crypto/hash.h"
#include "common/str-utils.h"

#include <algorithm>
#include "lib/crypto/hash_botan.h"
#include "lib/crypto/hash_sha1cd.h"
#include "lib/exception.h"
#include "lib/logging.h"

namespace {
struct hash_alg_map_t {
    pgp_hash_alg_t type;
    const char *   name;
    std::size_t    len;
};

// Name lookups walk this in order, so keep SM3 ahead of the SHA3 rows.
const hash_alg_map_t hash_alg_map[] = {
  {PGP_HASH_MD5, "MD5", 16},
  {PGP_HASH_SHA1, "SHA1", 20},
  {PGP_HASH_RIPEMD, "RIPEMD160", 20},
  {PGP_HASH_SHA256, "SHA256", 32},
  {PGP_HASH_SHA384, "SHA384", 48},
  {PGP_HASH_SHA512, "SHA512", 64},
  {PGP_HASH_SHA224, "SHA224", 28},
  {PGP_HASH_SM3, "SM3", 32},
  {PGP_HASH_SHA3_256, "SHA3-256", 32},
  {PGP_HASH_SHA3_512, "SHA3-512", 64},
};

const hash_alg_map_t *
find_alg(pgp_hash_alg_t alg)
{
    for (const auto &row : hash_alg_map) {
        if (row.type == alg) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

namespace qel {

std::unique_ptr<Hash>
Hash::create(pgp_hash_alg_t alg)
{
    // SHA-1 goes to the collision-detecting class with its default Input, so the context is wiped
    // on destruction.
    if (alg == PGP_HASH_SHA1) {
        return Hash_SHA1CD::create();
    }
    // The table still answers name and size lookups for SM3, so a known algorithm is no promise
    // that create() succeeds.
    if (alg == PGP_HASH_SM3) {
        QEL_LOG("SM3 hash is not available.");
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return Hash_Botan::create(alg);
}

void
Hash::add(const std::vector<uint8_t> &val)
{
    add(val.data(), val.size());
}

void
Hash::add(uint32_t val)
{
    // Most significant byte first, whatever the host order: 0x01020304 is hashed as 01 02 03 04.
    const uint8_t buf[4] = {static_cast<uint8_t>(val >> 24),
                            static_cast<uint8_t>(val >> 16),
                            static_cast<uint8_t>(val >> 8),
                            static_cast<uint8_t>(val)};
    add(buf, sizeof(buf));
}

void
Hash::add(const pgp::mpi &val)
{
    std::size_t len = val.size();
    std::size_t idx = 0;
    while (idx < len && !val.data()[idx]) {
        idx++;
    }
    // An empty value and one made up of zero bytes hash alike, as four zero bytes.
    if (idx == len) {
        add(static_cast<uint32_t>(0));
        return;
    }
    std::size_t hlen = len - idx;
    add(static_cast<uint32_t>(hlen));
    if (val.data()[idx] & 0x80) {
        const uint8_t padbyte = 0;
        add(&padbyte, 1);
    }
    add(val.data() + idx, hlen);
}

std::vector<uint8_t>
Hash::finish()
{
    // size_ is read before finishing because Hash_Botan::finish sets it to 0; a second call there
    // gives an empty vector. After a detected SHA-1 collision the vector keeps its zero fill.
    std::vector<uint8_t> res(size_, 0);
    finish(res.data());
    return res;
}

pgp_hash_alg_t
Hash::alg(const char *name)
{
    if (!name) {
        return PGP_HASH_UNKNOWN;
    }
    for (const auto &row : hash_alg_map) {
        if (qel::str_case_eq(row.name, name)) {
            return row.type;
        }
    }
    return PGP_HASH_UNKNOWN;
}

const char *
Hash::name(pgp_hash_alg_t alg)
{
    const hash_alg_map_t *row = find_alg(alg);
    return row ? row->name : nullptr;
}

std::size_t
Hash::size(pgp_hash_alg_t alg)
{
    const hash_alg_map_t *row = find_alg(alg);
    return row ? row->len : 0;
}

void
HashList::add_alg(pgp_hash_alg_t alg)
{
    if (get(alg)) {
        return;
    }
    // An unsupported algorithm throws here, before the list has changed.
    auto hash = Hash::create(alg);
    hashes_.push_back(std::move(hash));
}

const Hash *
HashList::get(pgp_hash_alg_t alg) const
{
    for (const auto &hash : hashes_) {
        if (hash->alg() == alg) {
            return hash.get();
        }
    }
    return nullptr;
}

Hash *
HashList::get(pgp_hash_alg_t alg)
{
    return const_cast<Hash *>(static_cast<const HashList *>(this)->get(alg));
}

void
HashList::add(const void *buf, std::size_t len)
{
    for (auto &hash : hashes_) {
        hash->add(buf, len);
    }
}

HashList
HashList::clone() const
{
    HashList res;
    res.hashes_.reserve(hashes_.size());
    // A finished Hash_Botan cannot be copied, so one in the list makes the whole clone throw.
    for (const auto &hash : hashes_) {
        res.hashes_.push_back(hash->clone());
    }
    return res;
}

std::vector<pgp_hash_alg_t>
HashList::hash_algs() const
{
    std::vector<pgp_hash_alg_t> res;
    res.reserve(hashes_.size());
    for (const auto &hash : hashes_) {
        res.push_back(hash->alg());
    }
    // unique() drops just neighbouring duplicates and so needs the sort; the result is in id
    // order, not in the order of adding.
    std::sort(res.begin(), res.end());
    res.erase(std::unique(res.begin(), res.end()), res.end());
    return res;
}

} // namespace qel
