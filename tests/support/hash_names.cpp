/*
 * Maps between OpenPGP hash ids and Botan's names through one table, searched from the top in
 * either direction, and hashes messages with Botan. The digest overload that takes an id goes
 * through the table; the one that takes a name does not, so it also accepts names the table lacks.
 */
#include "hash_names.h"

#include <stdexcept>
#include <botan/hash.h>

namespace qel_test {

namespace {

struct HashName {
    const char *   botan;
    pgp_hash_alg_t alg;
};

constexpr HashName hash_names[] = {
  {"MD5", PGP_HASH_MD5},
  {"SHA-1", PGP_HASH_SHA1},
  {"RIPEMD-160", PGP_HASH_RIPEMD},
  {"SHA-224", PGP_HASH_SHA224},
  {"SHA-256", PGP_HASH_SHA256},
  {"SHA-384", PGP_HASH_SHA384},
  {"SHA-512", PGP_HASH_SHA512},
  {"SHA-3(256)", PGP_HASH_SHA3_256},
  {"SHA-3(512)", PGP_HASH_SHA3_512},
};

} // namespace

const char *
botan_hash_name(pgp_hash_alg_t alg)
{
    for (const auto &h : hash_names) {
        if (alg == h.alg) {
            return h.botan;
        }
    }
    throw std::runtime_error("no Botan name for hash " + std::to_string(alg));
}

// The match is exact: "SHA-256" is found, "SHA256" throws.
pgp_hash_alg_t
hash_alg_of(const std::string &name)
{
    for (const auto &h : hash_names) {
        if (name == h.botan) {
            return h.alg;
        }
    }
    throw std::runtime_error("no OpenPGP id for hash " + name);
}

qel::secure_bytes
digest(const std::string &botan_name, const bytes &msg)
{
    // Throws if Botan does not offer the hash, so fn is not null below.
    auto fn = Botan::HashFunction::create_or_throw(botan_name);
    fn->update(msg);
    return fn->final();
}

qel::secure_bytes
digest(pgp_hash_alg_t alg, const bytes &msg)
{
    return digest(botan_hash_name(alg), msg);
}

} // namespace qel_test
