// Symmetric algorithm tables and the OpenPGP cipher state: CFB with resynchronisation for
// key protection and encrypted data, and the chunked AEAD modes EAX and OCB.
#ifndef QEL_CRYPTO_SYMMETRIC_H
#define QEL_CRYPTO_SYMMETRIC_H

#include <cstddef>
#include <cstdint>
#include "lib/types.h"

#define PGP_MAX_BLOCK_SIZE 16
#define PGP_MAX_KEY_SIZE 32
#define PGP_AEAD_EAX_NONCE_LEN 16
#define PGP_AEAD_OCB_NONCE_LEN 15
#define PGP_AEAD_MAX_NONCE_LEN 16
#define PGP_AEAD_MAX_TAG_LEN 16
// Room for a Botan mode name such as "Camellia-256/OCB".
#define PGP_AEAD_NAME_LEN 32
// Bytes the CFB bulk path handles per pass, on the stack.
#define PGP_CFB_CHUNK 4096

// Botan's C handles, kept opaque here.
struct botan_block_cipher_struct;
struct botan_cipher_struct;

typedef struct pgp_crypt_cfb_param_t {
    struct botan_block_cipher_struct *obj;
    // Keystream bytes left in the current block, 0 to the block size.
    size_t remaining;
    // Feedback block; the first block-size bytes are used.
    uint8_t iv[PGP_MAX_BLOCK_SIZE];
} pgp_crypt_cfb_param_t;

typedef struct pgp_crypt_aead_param_t {
    struct botan_cipher_struct *obj;
    pgp_aead_alg_t              alg;
    bool                        decrypt;
    size_t                      granularity;
    size_t                      taglen;
} pgp_crypt_aead_param_t;

// One symmetric state, used either for CFB or for AEAD. Plain data: either start function
// clears it, and pgp_cipher_cfb_finish / pgp_cipher_aead_destroy release and scrub it.
typedef struct pgp_crypt_t {
    union {
        pgp_crypt_cfb_param_t  cfb;
        pgp_crypt_aead_param_t aead;
    };
    pgp_symm_alg_t alg;
    size_t         blocksize;
} pgp_crypt_t;

/* Tables */

// Membership of the supported set (ids 1-4 and 7-13); otherwise a diagnostic unless silent.
bool pgp_is_sa_supported(int alg, bool silent = false);
// Block and key sizes in bytes; 0 for an id without one.
size_t pgp_block_size(pgp_symm_alg_t alg);
size_t pgp_key_size(pgp_symm_alg_t alg);
bool   pgp_is_sa_aes(pgp_symm_alg_t alg);
// Botan's name of a supported algorithm, else null after a diagnostic.
const char *pgp_sa_to_botan_string(int alg);
// Botan's AEAD mode name ("AES-128/OCB") into `buf`; false after a diagnostic when the AEAD
// algorithm is unknown, the cipher has no name or the buffer is too small.
bool pgp_aead_to_botan_string(pgp_symm_alg_t ealg, pgp_aead_alg_t aalg, char *buf, size_t len);

/* CFB */

// Keys the state with pgp_key_size(alg) bytes of `key`; the feedback block is `iv` (one block)
// or all zero when `iv` is null.
bool pgp_cipher_cfb_start(pgp_crypt_t *crypt, pgp_symm_alg_t alg, const uint8_t *key,
                          const uint8_t *iv);
// CFB with full-block feedback, continuing the stream; `out` may equal `in`. The output does
// not depend on how the data is split between calls. 0, or -1 for a state without a cipher.
int pgp_cipher_cfb_encrypt(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t bytes);
int pgp_cipher_cfb_decrypt(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t bytes);
// The feedback block becomes `block` (block-size bytes) and the current block is used up.
void pgp_cipher_cfb_resync(pgp_crypt_t *crypt, const uint8_t *block);
// Releases the cipher and scrubs the state; null is ignored.
void pgp_cipher_cfb_finish(pgp_crypt_t *crypt);

size_t pgp_cipher_block_size(const pgp_crypt_t *crypt);
// Enciphers one block in place with the raw block cipher; `len` is not used.
bool pgp_cipher_encrypt_block(pgp_crypt_t *crypt, uint8_t *block, size_t len);

/* AEAD (EAX, OCB; 16-byte tag) */

bool pgp_cipher_aead_init(pgp_crypt_t *  crypt,
                          pgp_symm_alg_t ealg,
                          pgp_aead_alg_t aalg,
                          const uint8_t *key,
                          bool           decrypt);
size_t pgp_cipher_aead_granularity(const pgp_crypt_t *crypt);
// Associated data for the next chunk; set it before pgp_cipher_aead_start.
bool pgp_cipher_aead_set_ad(pgp_crypt_t *crypt, const uint8_t *ad, size_t len);
bool pgp_cipher_aead_start(pgp_crypt_t *crypt, const uint8_t *nonce, size_t len);
// `len` must be a multiple of the granularity; `out` needs `len` bytes.
bool pgp_cipher_aead_update(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t len,
                            size_t *read);
// Ends the chunk: encryption writes len + 16 bytes (data, tag); decryption takes the data with
// its tag and writes len - 16 bytes, and answers false without a diagnostic and without
// writing when the tag does not verify. On success the mode is ready for the next chunk.
bool pgp_cipher_aead_finish(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t len);
void pgp_cipher_aead_reset(pgp_crypt_t *crypt);
// Releases the mode and scrubs the state; null is ignored.
void pgp_cipher_aead_destroy(pgp_crypt_t *crypt);

// The nonce of chunk `index` from the packet IV: the index, big-endian, XORed into the end of
// the IV (EAX: 16 bytes, OCB: the first 15). Returns the nonce length, 0 for another algorithm.
size_t pgp_cipher_aead_nonce(pgp_aead_alg_t aalg, const uint8_t *iv, uint8_t *nonce,
                             uint64_t index);
size_t pgp_cipher_aead_nonce_len(pgp_aead_alg_t aalg);
size_t pgp_cipher_aead_tag_len(pgp_aead_alg_t aalg);

#endif
