// Hostile ciphertext through every decryption path of the cipher layer: OpenPGP CFB (split at
// input-chosen points, which must not change the result), chunked AEAD, and the key-file modes.
//
// Input: byte 0 picks the path, byte 1 the algorithm, byte 2 a split point or a mode detail; the
// rest is the ciphertext.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/crypto/cipher.h"
#include "lib/crypto/symmetric.h"
#include "lib/logging.h"

namespace {

const uint8_t KEY[PGP_MAX_KEY_SIZE] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t IV[PGP_AEAD_MAX_NONCE_LEN] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

void
fuzz_cfb(pgp_symm_alg_t alg, size_t split, const uint8_t *data, size_t size)
{
    pgp_crypt_t crypt;
    if (!pgp_cipher_cfb_start(&crypt, alg, KEY, IV)) {
        pgp_cipher_cfb_finish(&crypt);
        return;
    }
    std::vector<uint8_t> whole(size), pieces(data, data + size);
    pgp_cipher_cfb_decrypt(&crypt, whole.data(), data, size);
    pgp_cipher_cfb_finish(&crypt);

    // Two pieces in place must join to the one-shot result.
    split = split % (size + 1);
    pgp_cipher_cfb_start(&crypt, alg, KEY, IV);
    pgp_cipher_cfb_decrypt(&crypt, pieces.data(), pieces.data(), split);
    pgp_cipher_cfb_decrypt(&crypt, pieces.data() + split, pieces.data() + split, size - split);
    pgp_cipher_cfb_finish(&crypt);
    if (pieces != whole) {
        __builtin_trap();
    }
}

void
fuzz_aead(pgp_symm_alg_t alg, uint8_t detail, const uint8_t *data, size_t size)
{
    pgp_aead_alg_t aalg = (detail & 1) ? PGP_AEAD_OCB : PGP_AEAD_EAX;
    pgp_crypt_t    crypt;
    if (!pgp_cipher_aead_init(&crypt, alg, aalg, KEY, true)) {
        pgp_cipher_aead_destroy(&crypt);
        return;
    }
    uint8_t nonce[PGP_AEAD_MAX_NONCE_LEN];
    size_t  nlen = pgp_cipher_aead_nonce(aalg, IV, nonce, detail >> 1);
    size_t  gran = pgp_cipher_aead_granularity(&crypt);
    // Chunks of up to 64 bytes with their tags, the last one shorter.
    size_t               pos = 0;
    std::vector<uint8_t> out(size + PGP_AEAD_MAX_TAG_LEN);
    while (pos < size) {
        size_t chunk = std::min<size_t>(size - pos, 64 + PGP_AEAD_MAX_TAG_LEN);
        pgp_cipher_aead_set_ad(&crypt, data, std::min<size_t>(size, 5));
        pgp_cipher_aead_start(&crypt, nonce, nlen);
        size_t upd = chunk > PGP_AEAD_MAX_TAG_LEN ? chunk - PGP_AEAD_MAX_TAG_LEN : 0;
        upd = gran ? upd - upd % gran : 0;
        size_t read = 0;
        if (upd && !pgp_cipher_aead_update(&crypt, out.data(), data + pos, upd, &read)) {
            break;
        }
        pgp_cipher_aead_finish(&crypt, out.data() + upd, data + pos + upd, chunk - upd);
        pos += chunk;
    }
    pgp_cipher_aead_destroy(&crypt);
}

void
fuzz_key_file(uint8_t sel, uint8_t detail, const uint8_t *data, size_t size)
{
    const pgp_symm_alg_t algs[] = {PGP_SA_AES_128, PGP_SA_AES_256, PGP_SA_IDEA};
    pgp_symm_alg_t       alg = algs[sel % 3];
    pgp_cipher_mode_t    mode = (detail & 1) ? PGP_CIPHER_MODE_OCB : PGP_CIPHER_MODE_CBC;
    auto cipher = Cipher::decryption(alg, mode, mode == PGP_CIPHER_MODE_OCB ? 16 : 0, detail & 2);
    if (!cipher) {
        return;
    }
    cipher->set_key(KEY, alg == PGP_SA_AES_256 ? 32 : 16);
    cipher->set_iv(IV, mode == PGP_CIPHER_MODE_OCB ? 12 : cipher->block_size());
    if (detail & 4) {
        cipher->set_ad(data, std::min<size_t>(size, 7));
    }
    // The output room is chosen by the input too, so short buffers are reached.
    std::vector<uint8_t> out(size >= (detail >> 3) ? size - (detail >> 3) : 0);
    size_t               written = 0, read = 0;
    cipher->finish(out.data(), out.size(), &written, data, size, &read);
    if (written > out.size()) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    if (size < 3) {
        return 0;
    }
    const uint8_t path = data[0] % 3, sel = data[1], detail = data[2];
    data += 3;
    size -= 3;
    switch (path) {
    case 0:
        fuzz_cfb(static_cast<pgp_symm_alg_t>(sel % 14), detail * 37, data, size);
        break;
    case 1:
        fuzz_aead(static_cast<pgp_symm_alg_t>(sel % 14), detail, data, size);
        break;
    default:
        fuzz_key_file(sel, detail, data, size);
        break;
    }
    return 0;
}
