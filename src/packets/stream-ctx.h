// The settings of one encrypt or sign operation: the literal data fields, the algorithms, the
// recipients, passwords and signers, and the library services the message writer uses.
#ifndef QEL_PACKETS_STREAM_CTX_H
#define QEL_PACKETS_STREAM_CTX_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "lib/crypto/s2k.h"
#include "lib/types.h"

namespace qel {
class Key;
class KeyProvider;
class SecurityContext;
} // namespace qel
struct pgp_password_provider_t;

// One signature to make.
typedef struct qel_ctx_signer_t {
    qel::Key *     key{};
    pgp_hash_alg_t halg{};
    uint64_t       sigcreate{}; // 0: the time of signing
    uint64_t       sigexpire{}; // seconds after creation, 0: none
} qel_ctx_signer_t;

// One password to encrypt the session key with. The derived key is wiped when the entry goes.
typedef struct qel_symmetric_pass_info_t {
    pgp_s2k_t      s2k{};
    pgp_symm_alg_t s2k_cipher{};
    // Always 32 bytes; users take the first key-size bytes.
    uint8_t key[32]{};

    qel_symmetric_pass_info_t() = default;
    qel_symmetric_pass_info_t(const qel_symmetric_pass_info_t &src);
    qel_symmetric_pass_info_t &operator=(const qel_symmetric_pass_info_t &src);
    ~qel_symmetric_pass_info_t();
} qel_symmetric_pass_info_t;

typedef struct qel_ctx_t {
    std::string    filename;  // at most 255 bytes of it go into the literal packet
    uint64_t       filemtime{};
    uint64_t       sigcreate{}; // 0: the time of signing
    uint64_t       sigexpire{}; // seconds after creation, 0: none
    bool           clearsign{};
    bool           detached{};
    pgp_hash_alg_t halg{PGP_HASH_SHA256};
    pgp_symm_alg_t ealg{PGP_SA_AES_256};
    int            zalg{};    // 0 none, 1 ZIP, 2 ZLIB, 3 BZip2
    int            zlevel{};  // a compression layer is stacked only above 0
    pgp_aead_alg_t aalg{};    // 0: CFB with modification detection
    int            abits{12}; // AEAD chunk size 1 << (abits + 6)
    bool           armor{};
    bool           no_wrap{};
    bool           pref_pqc_enc_subkey{};
    std::list<qel::Key *>                 recipients;
    std::list<qel_symmetric_pass_info_t>  passwords;
    std::list<qel_ctx_signer_t>           signers;
    qel::SecurityContext *                ctx{};
    qel::KeyProvider *                    key_provider{};
    pgp_password_provider_t *             pass_provider{};

    qel_ctx_t() = default;
    qel_ctx_t(const qel_ctx_t &) = delete;
    qel_ctx_t &operator=(const qel_ctx_t &) = delete;
    ~qel_ctx_t();

    // A password entry derived with `halg`, protecting the session key with `ealg`; `iterations`
    // 0 takes the calibrated count of the hash.
    qel_result_t add_encryption_password(const std::string &password,
                                         pgp_hash_alg_t     halg,
                                         pgp_symm_alg_t     ealg,
                                         uint64_t           iterations = 0);
} qel_ctx_t;

#endif
