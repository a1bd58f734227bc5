// Block-cipher modes that encipher a whole buffer in one go (CBC, OCB), for the protected
// secret keys of S-expression key files. OpenPGP CFB lives in symmetric.h.
#ifndef QEL_CRYPTO_CIPHER_H
#define QEL_CRYPTO_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include "lib/types.h"

class Cipher {
  public:
    // AES-128, AES-256 or IDEA in CBC or OCB; null after a diagnostic for anything else.
    // A tag size of 0 takes the mode's default; padding (PKCS#7) applies to CBC only.
    static std::unique_ptr<Cipher> encryption(pgp_symm_alg_t    alg,
                                              pgp_cipher_mode_t mode,
                                              size_t            tag_size = 0,
                                              bool              disable_padding = false);
    static std::unique_ptr<Cipher> decryption(pgp_symm_alg_t    alg,
                                              pgp_cipher_mode_t mode,
                                              size_t            tag_size = 0,
                                              bool              disable_padding = false);

    virtual bool set_key(const uint8_t *key, size_t key_length) = 0;
    virtual bool set_iv(const uint8_t *iv, size_t iv_length) = 0;
    // Associated data of an AEAD mode; refused once the cipher has started.
    virtual bool set_ad(const uint8_t *ad, size_t ad_length) = 0;
    virtual size_t block_size() const;
    virtual size_t update_granularity() const = 0;
    // Processes whole granules while both the input and the output room hold one.
    virtual bool update(uint8_t *      output,
                        size_t         output_length,
                        size_t *       output_written,
                        const uint8_t *input,
                        size_t         input_length,
                        size_t *       input_consumed) = 0;
    // Processes all input and ends the message (for decryption: checks padding or tag).
    virtual bool finish(uint8_t *      output,
                        size_t         output_length,
                        size_t *       output_written,
                        const uint8_t *input,
                        size_t         input_length,
                        size_t *       input_consumed) = 0;
    virtual ~Cipher();

    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;

  protected:
    explicit Cipher(pgp_symm_alg_t alg) : m_alg(alg) {}

    pgp_symm_alg_t m_alg;
};

#endif
