// Running message digests, the armor checksum and lists of running digests.
//
// Every digest that the library computes itself goes through qel::Hash. SHA-1 always runs with
// collision detection; the other algorithms run on Botan hash objects. A detected SHA-1 collision
// finishes as 20 zero bytes, so the digest never matches a genuine one.
#ifndef QEL_CRYPTO_HASH_H
#define QEL_CRYPTO_HASH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include "lib/types.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"

namespace qel {

class Hash {
  protected:
    pgp_hash_alg_t alg_;
    std::size_t    size_;

    explicit Hash(pgp_hash_alg_t alg) : alg_(alg), size_(Hash::size(alg)) {}
    Hash(const Hash &src) = default;

  public:
    Hash &operator=(const Hash &) = delete;

    // A new hash of the same kind that carries on from the current running state.
    virtual std::unique_ptr<Hash> clone() const = 0;

    // Feed bytes. Throws qel_exception(QEL_ERROR_NULL_POINTER) on a finished Botan-backed hash.
    virtual void add(const void *buf, std::size_t len) = 0;
    virtual void add(const std::vector<uint8_t> &val);
    // The 4 bytes of `val`, most significant first.
    virtual void add(uint32_t val);
    // The magnitude without leading zeros, preceded by its 32-bit length and, when its top bit is
    // set, by one zero byte that the length does not count; zero feeds four zero bytes.
    virtual void add(const pgp::mpi &val);

    // Ends the computation and writes size() bytes to `digest` (discarded when it is null).
    virtual void finish(uint8_t *digest) = 0;

    virtual ~Hash() = default;

    // Feeds wiped storage without copying it out.
    void add(const secure_bytes &val) { add(val.data(), val.size()); }

    // A running hash of `alg`: SHA-1 with collision detection, others through Botan.
    // Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) for SM3 and algorithms without a backend.
    static std::unique_ptr<Hash> create(pgp_hash_alg_t alg);

    pgp_hash_alg_t alg() const noexcept { return alg_; }
    // Current output length: the digest length, 0 once a Botan-backed hash has finished.
    std::size_t size() const noexcept { return size_; }
    // Digest as a vector of size() bytes (zero-filled before the backend writes into it).
    std::vector<uint8_t> finish();

    // Algorithm whose table name equals `name` ignoring ASCII case; 0 for null or unknown names.
    static pgp_hash_alg_t alg(const char *name);
    // Table name ("SHA256", ...) or null for an unknown algorithm.
    static const char *name(pgp_hash_alg_t alg);
    // Digest length in bytes, 0 for an unknown algorithm.
    static std::size_t size(pgp_hash_alg_t alg);
};

// OpenPGP CRC-24 of ASCII armor.
class CRC24 {
  protected:
    CRC24() = default;

  public:
    CRC24(const CRC24 &) = delete;
    CRC24 &operator=(const CRC24 &) = delete;

    // Throws qel_exception(QEL_ERROR_NULL_POINTER) once finished.
    virtual void add(const void *buf, std::size_t len) = 0;
    // The checksum, most significant byte first; throws QEL_ERROR_NULL_POINTER a second time.
    virtual std::array<uint8_t, 3> finish() = 0;
    virtual ~CRC24() = default;

    // Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) when the backend has no CRC24.
    static std::unique_ptr<CRC24> create();
};

// One running hash per algorithm, in the order the algorithms were first added.
class HashList {
  public:
    // Adds a hash of `alg` unless the list has one; throws as Hash::create, list unchanged then.
    void add_alg(pgp_hash_alg_t alg);
    // The list's hash of `alg`, or null.
    const Hash *get(pgp_hash_alg_t alg) const;
    Hash *      get(pgp_hash_alg_t alg);
    // Feeds the bytes to every hash, in list order.
    void add(const void *buf, std::size_t len);
    // The distinct algorithms of the list, ascending.
    std::vector<pgp_hash_alg_t> hash_algs() const;
    // A list of copies, each carrying on from its hash's current state, in the same order.
    HashList clone() const;

    bool        empty() const noexcept { return hashes_.empty(); }
    std::size_t count() const noexcept { return hashes_.size(); }
    // The hashes in list order.
    const std::vector<std::unique_ptr<Hash>> &hashes() const noexcept { return hashes_; }

  private:
    std::vector<std::unique_ptr<Hash>> hashes_;
};

} // namespace qel

#endif
