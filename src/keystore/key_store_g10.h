// GnuPG S-expression key files (private-keys-v1.d/<grip>.key): one secret key per file, either
// unprotected, (private-key (ALG PARAM...)), or with its secret parameters encrypted under a
// password, (protected-private-key (ALG PUBLIC-PARAM... (protected MODE ((sha1 SALT COUNT) IV)
// CIPHERTEXT) (protected-at STAMP))). Files may also be in GnuPG's extended private-key format,
// whose "Key:" field holds the S-expression.
#ifndef QEL_KEYSTORE_KEY_STORE_G10_H
#define QEL_KEYSTORE_KEY_STORE_G10_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/crypto/mem.h"
#include "lib/id_str_pair.h"
#include "lib/types.h"
#include "sexp/sexp.h"

struct pgp_dest_t;
struct pgp_key_pkt_t;

namespace pgp {
class mpi;
} // namespace pgp

namespace qel {
class Key;
class RawPacket;
class SecurityContext;
} // namespace qel

// Length of a protection time stamp, "%Y%m%dT%H%M%S" in UTC.
#define G10_PROTECTED_AT_SIZE 15

// Curve names written into key files, by pgp_curve_t.
extern const id_str_pair g10_curve_names[];

// An S-expression list with the builders of the key-file writer.
class gnupg_sexp_t : public sexp::sexp_list_t {
  public:
    virtual ~gnupg_sexp_t() = default;

    // Reads one list from memory into this empty list; an error is logged and answers false.
    bool parse(const char *r_bytes, std::size_t r_length, std::size_t depth);

    void                          add(const std::string &str);
    void                          add(const uint8_t *data, std::size_t size);
    void                          add(unsigned u);
    std::shared_ptr<gnupg_sexp_t> add_sub();
    void                          add_mpi(const std::string &name, const pgp::mpi &mpi);
    void                          add_curve(const std::string &name, pgp_curve_t curve);
    void                          add_pubkey(const pgp_key_pkt_t &key);
    void                          add_seckey(const pgp_key_pkt_t &key);
    void add_protected_seckey(pgp_key_pkt_t &seckey, const std::string &password, qel::SecurityContext &ctx);

    // The canonical form written to `dst` in one piece; false on any error, nothing written.
    bool write(pgp_dest_t &dst) const noexcept;
    // The canonical form followed by 1 to `block_size` bytes of 'X' padding.
    qel::secure_bytes write_padded(std::size_t block_size) const;
};

// Reads a key file into `seckey`. With `alg` 0 the public part comes from the file; otherwise
// `seckey` already holds it and only the secret part is read. Without a password a protected key
// is read without its secret values.
bool g23_parse_seckey(pgp_key_pkt_t &seckey,
                      const uint8_t *data,
                      std::size_t    data_len,
                      const char *   password,
                      pgp_pubkey_alg_t alg = PGP_PKA_NOTHING);

// The key of a stored file decrypted with `password`, with the public fields of `pubkey`; null on
// any failure and when `password` is null.
std::unique_ptr<pgp_key_pkt_t> g10_decrypt_seckey(const qel::RawPacket &raw,
                                                  const pgp_key_pkt_t & pubkey,
                                                  const char *          password);

// The integrity hash of a protected file: SHA-1 of the canonical (ALG PUBLIC... SECRET...
// (protected-at STAMP)).
bool g10_calculated_hash(const pgp_key_pkt_t &key, const char *protected_at, uint8_t *checksum);

// Writes the file image of a secret key packet. A protected packet (S2K usage 254) is written
// AES-128 CBC protected, and the packet is changed to that protection.
bool g10_write_seckey(pgp_dest_t *dst, pgp_key_pkt_t *seckey, const char *password, qel::SecurityContext &ctx);

// Writes a G10-format key's stored file image.
bool qel_key_store_gnupg_sexp_to_dst(qel::Key &key, pgp_dest_t &dest);

#endif
