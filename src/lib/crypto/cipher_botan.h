// Cipher over a Botan cipher mode.
#ifndef QEL_CRYPTO_CIPHER_BOTAN_H
#define QEL_CRYPTO_CIPHER_BOTAN_H

#include <memory>
#include <string>
#include <vector>
#include "lib/crypto/cipher.h"
#include "lib/crypto/mem.h"

namespace Botan {
class Cipher_Mode;
}

class Cipher_Botan : public Cipher {
  public:
    static std::unique_ptr<Cipher> encryption(pgp_symm_alg_t    alg,
                                              pgp_cipher_mode_t mode,
                                              size_t            tag_size,
                                              bool              disable_padding);
    static std::unique_ptr<Cipher> decryption(pgp_symm_alg_t    alg,
                                              pgp_cipher_mode_t mode,
                                              size_t            tag_size,
                                              bool              disable_padding);
    // Botan's mode name, e.g. "AES-128/CBC/NoPadding" or "AES-256/OCB(16)"; empty when the
    // algorithm or the mode cannot be used here.
    static std::string make_name(pgp_symm_alg_t    alg,
                                 pgp_cipher_mode_t mode,
                                 size_t            tag_size,
                                 bool              disable_padding);
    // A cipher for the named Botan mode and direction; null after a diagnostic.
    static std::unique_ptr<Cipher_Botan> create(pgp_symm_alg_t     alg,
                                                const std::string &name,
                                                bool               encrypt);

    bool   set_key(const uint8_t *key, size_t key_length) override;
    bool   set_iv(const uint8_t *iv, size_t iv_length) override;
    bool   set_ad(const uint8_t *ad, size_t ad_length) override;
    size_t update_granularity() const override;
    bool   update(uint8_t *      output,
                  size_t         output_length,
                  size_t *       output_written,
                  const uint8_t *input,
                  size_t         input_length,
                  size_t *       input_consumed) override;
    bool   finish(uint8_t *      output,
                  size_t         output_length,
                  size_t *       output_written,
                  const uint8_t *input,
                  size_t         input_length,
                  size_t *       input_consumed) override;
    ~Cipher_Botan() override;

    // Hands over the associated data and the nonce; runs once, started later calls are no-ops.
    bool start();

  private:
    Cipher_Botan(pgp_symm_alg_t alg, std::unique_ptr<Botan::Cipher_Mode> cipher);

    std::unique_ptr<Botan::Cipher_Mode> m_cipher;
    // One granule in flight; for decryption it holds plaintext key material.
    qel::secure_bytes    m_buf;
    std::vector<uint8_t> m_iv;
    std::vector<uint8_t> m_ad;
    bool                 m_started = false;
};

#endif
