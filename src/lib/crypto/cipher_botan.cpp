/*
 * Enciphers or deciphers buffers through a Botan cipher mode, chosen by a name built from
 * algorithm, mode, tag size and padding. The key goes straight to Botan, while the IV and
 * associated data are kept until the first update or finish starts the message, so both must be
 * set before that. update works through whole granules and may leave a rest; finish takes
 * everything left and has Botan add, or check and strip, the padding or tag. Exceptions from Botan
 * are caught here and become false or null.
 */
#include "lib/crypto/cipher_botan.h"
#include "lib/crypto/symmetric.h"
#include "lib/id_str_pair.h"
#include "lib/logging.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <botan/aead.h>
#include <botan/cipher_mode.h>

namespace {

// The only algorithms and modes that key files use.
const id_str_pair cipher_map[] = {
  {PGP_SA_AES_128, "AES-128"},
  {PGP_SA_AES_256, "AES-256"},
  {PGP_SA_IDEA, "IDEA"},
  {0, nullptr},
};

const id_str_pair cipher_mode_map[] = {
  {PGP_CIPHER_MODE_CBC, "CBC"},
  {PGP_CIPHER_MODE_OCB, "OCB"},
  {0, nullptr},
};

} // namespace

Cipher::~Cipher() = default;

// The algorithm's own block size. Input is cut by update_granularity() instead, which Botan
// chooses and which need not be equal.
size_t
Cipher::block_size() const
{
    return pgp_block_size(m_alg);
}

std::unique_ptr<Cipher>
Cipher::encryption(pgp_symm_alg_t alg, pgp_cipher_mode_t mode, size_t tag_size, bool disable_padding)
{
    return Cipher_Botan::encryption(alg, mode, tag_size, disable_padding);
}

std::unique_ptr<Cipher>
Cipher::decryption(pgp_symm_alg_t alg, pgp_cipher_mode_t mode, size_t tag_size, bool disable_padding)
{
    return Cipher_Botan::decryption(alg, mode, tag_size, disable_padding);
}

// AES-128 in CBC with tag size 0 and padding disabled gives "AES-128/CBC/NoPadding"; AES-256 in
// OCB with tag size 16 gives "AES-256/OCB(16)". An algorithm or mode outside the two tables gives
// an empty name.
std::string
Cipher_Botan::make_name(pgp_symm_alg_t    alg,
                        pgp_cipher_mode_t mode,
                        size_t            tag_size,
                        bool              disable_padding)
{
    const char *cipher = id_str_pair::lookup(cipher_map, alg, nullptr);
    const char *mode_name = id_str_pair::lookup(cipher_mode_map, static_cast<int>(mode), nullptr);
    if (!cipher || !mode_name) {
        return "";
    }
    std::string name = std::string(cipher) + "/" + mode_name;
    // Without a number in the name, Botan applies the mode's default tag length.
    if (tag_size) {
        name += "(" + std::to_string(tag_size) + ")";
    }
    // Botan pads CBC with PKCS#7 unless the name says otherwise.
    if (mode == PGP_CIPHER_MODE_CBC && disable_padding) {
        name += "/NoPadding";
    }
    return name;
}

std::unique_ptr<Cipher_Botan>
Cipher_Botan::create(pgp_symm_alg_t alg, const std::string &name, bool encrypt)
{
    std::unique_ptr<Botan::Cipher_Mode> mode;
    try {
        mode = Botan::Cipher_Mode::create(
          name, encrypt ? Botan::Cipher_Dir::Encryption : Botan::Cipher_Dir::Decryption);
    } catch (const std::exception &) {
        // Botan refuses some combinations (OCB over a 64-bit block) by throwing.
        mode.reset();
    }
    // Botan returns null for a name it does not know and throws for some combinations; both cases
    // arrive here as null.
    if (!mode) {
        QEL_LOG("Failed to create cipher '%s'", name.c_str());
        return nullptr;
    }
    try {
        return std::unique_ptr<Cipher_Botan>(new Cipher_Botan(alg, std::move(mode)));
    } catch (const std::bad_alloc &) {
        // Running out of memory gives null like a refused name, but without a diagnostic.
        return nullptr;
    }
}

std::unique_ptr<Cipher>
Cipher_Botan::encryption(pgp_symm_alg_t    alg,
                         pgp_cipher_mode_t mode,
                         size_t            tag_size,
                         bool              disable_padding)
{
    return create(alg, make_name(alg, mode, tag_size, disable_padding), true);
}

std::unique_ptr<Cipher>
Cipher_Botan::decryption(pgp_symm_alg_t    alg,
                         pgp_cipher_mode_t mode,
                         size_t            tag_size,
                         bool              disable_padding)
{
    return create(alg, make_name(alg, mode, tag_size, disable_padding), false);
}

Cipher_Botan::Cipher_Botan(pgp_symm_alg_t alg, std::unique_ptr<Botan::Cipher_Mode> cipher)
    : Cipher(alg), m_cipher(std::move(cipher))
{
}

Cipher_Botan::~Cipher_Botan() = default;

bool
Cipher_Botan::set_key(const uint8_t *key, size_t key_length)
{
    // Botan throws on a key length that the cipher does not accept; the caller sees that as false.
    try {
        m_cipher->set_key(key, key_length);
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("Failed to set key: %s", e.what());
        return false;
    }
}

bool
Cipher_Botan::set_iv(const uint8_t *iv, size_t iv_length)
{
    try {
        // Only copied here, so an IV of a length that Botan refuses is not noticed until start().
        m_iv.assign(iv, iv + iv_length);
        m_buf.reserve(update_granularity());
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("Failed to set IV: %s", e.what());
        return false;
    }
}

bool
Cipher_Botan::set_ad(const uint8_t *ad, size_t ad_length)
{
    // start() hands the associated data over once, so data set later would never reach Botan.
    if (m_started) {
        QEL_LOG("Failed to set AAD: cipher is already started.");
        return false;
    }
    try {
        m_ad.assign(ad, ad + ad_length);
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("Failed to set AAD: %s", e.what());
        return false;
    }
}

size_t
Cipher_Botan::update_granularity() const
{
    return m_cipher->update_granularity();
}

// Begins the message on the first update or finish and does nothing on later calls. The flag is
// set only after Botan has accepted the IV, so a failed start is attempted again by the next call.
bool
Cipher_Botan::start()
{
    if (m_started) {
        return true;
    }
    try {
        // Only authenticated modes have a tag size above 0, and Botan takes associated data
        // through its AEAD class alone, before the message starts.
        if (m_cipher->tag_size() && !m_ad.empty()) {
            auto *aead = dynamic_cast<Botan::AEAD_Mode *>(m_cipher.get());
            if (!aead) {
                QEL_LOG("Failed to start cipher: %s", "associated data needs an AEAD mode");
                return false;
            }
            aead->set_associated_data(m_ad);
        }
        m_cipher->start(m_iv);
        m_started = true;
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("Failed to start cipher: %s", e.what());
        return false;
    }
}

bool
Cipher_Botan::update(uint8_t *      output,
                     size_t         output_length,
                     size_t *       output_written,
                     const uint8_t *input,
                     size_t         input_length,
                     size_t *       input_consumed)
{
    if (!start()) {
        return false;
    }
    try {
        *output_written = 0;
        *input_consumed = 0;
        const size_t ud = update_granularity();
        m_buf.resize(ud);
        // Too little input or room for one granule is no error: both counts stay 0 and the caller
        // keeps its data. A granule of 0 has to leave here too, as the loop below would never
        // advance.
        if (!ud || output_length < ud || input_length < ud) {
            return true;
        }
        // With a granule of 16, 40 bytes of input and 64 of room, two rounds consume 32 bytes; the
        // remaining 8 are left to the caller.
        while (input_length - *input_consumed >= ud && output_length - *output_written >= ud) {
            // Botan processes in place, so each granule is copied first to keep the caller's input
            // unchanged.
            std::memcpy(m_buf.data(), input + *input_consumed, ud);
            const size_t written = m_cipher->process(m_buf.data(), ud);
            std::memcpy(output + *output_written, m_buf.data(), written);
            *output_written += written;
            *input_consumed += ud;
        }
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

bool
Cipher_Botan::finish(uint8_t *      output,
                     size_t         output_length,
                     size_t *       output_written,
                     const uint8_t *input,
                     size_t         input_length,
                     size_t *       input_consumed)
{
    if (!start()) {
        return false;
    }
    *output_written = 0;
    *input_consumed = 0;
    try {
        const size_t ud = update_granularity();
        // Holds back at least one granule for Botan's finish, which needs the end of the message
        // for padding or tag. With a granule of 16 and 40 bytes of input, update is offered 24,
        // consumes 16, and 24 bytes remain for the final block.
        if (input_length > ud) {
            size_t written = 0;
            size_t read = 0;
            if (!update(output, output_length, &written, input, input_length - ud, &read)) {
                return false;
            }
            output += written;
            output_length -= written;
            *output_written = written;
            input += read;
            input_length -= read;
            *input_consumed = read;
        }
        // Whatever update did not take, including granules it had no room for, ends up in this
        // block. Botan changes its size in place: encryption can append padding or a tag,
        // decryption removes them.
        qel::secure_bytes final_block(input, input + input_length);
        m_cipher->finish(final_block);
        // The final size is known only once Botan has finished. On this failure the counts still
        // show what update processed.
        if (final_block.size() > output_length) {
            QEL_LOG("Insufficient buffer");
            return false;
        }
        // Decryption can leave nothing, for example when the last block was all padding, and
        // memcpy must not be given the null pointer that an empty buffer may return.
        if (!final_block.empty()) {
            std::memcpy(output, final_block.data(), final_block.size());
        }
        *output_written += final_block.size();
        *input_consumed += input_length;
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}
