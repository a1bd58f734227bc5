#include "lib/crypto/symmetric.h"
#include "lib/crypto/mem.h"
#include "lib/logging.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <botan/ffi.h>

namespace {

// Bit id - 1 is set for each supported id 1 to 13.
constexpr uint32_t SA_SUPPORTED_MASK = 0x1FCF;
constexpr int      SA_TABLE_SIZE = PGP_SA_SM4;

// Indexed by id - 1 for ids 1 to 105.
constexpr auto BLOCK_SIZES = [] {
    std::array<uint8_t, SA_TABLE_SIZE> t{};
    for (int id : {1, 2, 3, 4}) {
        t[id - 1] = 8;
    }
    for (int id : {7, 8, 9, 10, 11, 12, 13, 105}) {
        t[id - 1] = 16;
    }
    return t;
}();

constexpr auto KEY_SIZES = [] {
    std::array<uint8_t, SA_TABLE_SIZE> t{};
    const int sizes[][2] = {{1, 16}, {2, 24}, {3, 16},  {4, 16},  {7, 16},  {8, 24},
                            {9, 32}, {10, 32}, {11, 16}, {12, 24}, {13, 32}, {105, 16}};
    for (const auto &s : sizes) {
        t[s[0] - 1] = static_cast<uint8_t>(s[1]);
    }
    return t;
}();

// Indexed by id - 1 for ids 1 to 13; 5 and 6 have no cipher.
const char *const BOTAN_NAMES[13] = {"IDEA",
                                     "TripleDES",
                                     "CAST-128",
                                     "Blowfish",
                                     "",
                                     "",
                                     "AES-128",
                                     "AES-192",
                                     "AES-256",
                                     "Twofish",
                                     "Camellia-128",
                                     "Camellia-192",
                                     "Camellia-256"};

// The entry of `alg` in a table indexed by id - 1; 0 outside it.
size_t
table_size(const std::array<uint8_t, SA_TABLE_SIZE> &table, pgp_symm_alg_t alg)
{
    if (alg < 1 || alg > SA_TABLE_SIZE) {
        return 0;
    }
    return table[alg - 1];
}

bool
sa_supported(int alg)
{
    return alg >= 1 && alg <= 13 && (SA_SUPPORTED_MASK & (1u << (alg - 1)));
}

// out = a ^ b over `len` bytes, eight at a time where it can; `out` may equal `a` or `b`.
inline void
xor_to(uint8_t *out, const uint8_t *a, const uint8_t *b, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < len; i++) {
        out[i] = a[i] ^ b[i];
    }
}

// Releases the Botan object of the state, if any, and scrubs the whole state.
template <typename Handle>
void
release_state(pgp_crypt_t *crypt, Handle obj, int (*destroy)(Handle))
{
    if (obj) {
        destroy(obj);
    }
    secure_clear(crypt, sizeof(*crypt));
}

// Whole blocks of encryption. Each keystream block is the encipherment of the ciphertext block
// just made, so this is one block per cipher call whatever the mode object; what costs is what
// surrounds the call, so the block stays in `reg`, is XORed with the input in words of a size
// known here and copied out.
template <size_t BS>
int
cfb_encrypt_blocks(botan_block_cipher_t obj, uint8_t *reg, uint8_t *out, const uint8_t *in,
                   size_t bulk)
{
    for (size_t off = 0; off < bulk; off += BS) {
        if (int rc = botan_block_cipher_encrypt_blocks(obj, reg, reg, 1)) {
            return rc;
        }
        uint64_t k[BS / 8], p[BS / 8];
        std::memcpy(k, reg, BS);
        std::memcpy(p, in + off, BS);
        for (size_t i = 0; i < BS / 8; i++) {
            k[i] ^= p[i];
        }
        std::memcpy(reg, k, BS);
        std::memcpy(out + off, k, BS);
    }
    return 0;
}

// Whole blocks of decryption. Every keystream block is the encipherment of the ciphertext block
// before it, all of which are known: encipher a work buffer of them per cipher call.
int
cfb_decrypt_blocks(botan_block_cipher_t obj, uint8_t *reg, size_t bs, uint8_t *out,
                   const uint8_t *in, size_t bulk)
{
    uint8_t ks[PGP_CFB_CHUNK];
    size_t  used = 0;
    int     rc = 0;
    while (bulk && !rc) {
        const size_t chunk = std::min<size_t>(bulk, PGP_CFB_CHUNK);
        used = std::max(used, chunk);
        std::memcpy(ks, reg, bs);
        std::memcpy(ks + bs, in, chunk - bs);
        // The last ciphertext block feeds the next chunk; take it before `out` overwrites `in`.
        std::memcpy(reg, in + chunk - bs, bs);
        rc = botan_block_cipher_encrypt_blocks(obj, ks, ks, chunk / bs);
        if (!rc) {
            xor_to(out, in, ks, chunk);
        }
        in += chunk;
        out += chunk;
        bulk -= chunk;
    }
    secure_clear(ks, used);
    return rc;
}

// CFB with full-block feedback. The feedback block holds the keystream of the current block,
// overwritten by ciphertext as it is used, so a used-up block is the ciphertext to encipher next.
template <bool DECRYPT>
int
cfb_process(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t bytes)
{
    if (!bytes) {
        return 0;
    }
    pgp_crypt_cfb_param_t &cfb = crypt->cfb;
    const size_t           bs = crypt->blocksize;
    // A state without a cipher would hand out the input unchanged as "ciphertext".
    // Every supported cipher has 8- or 16-byte blocks.
    if (!cfb.obj || (bs != 8 && bs != 16) || cfb.remaining > bs) {
        QEL_LOG("CFB state is not started");
        return -1;
    }

    // Byte by byte through what is left of the current keystream block.
    auto use_keystream = [&]() {
        while (cfb.remaining && bytes) {
            const size_t  pos = bs - cfb.remaining;
            const uint8_t c = *in++;
            const uint8_t o = c ^ cfb.iv[pos];
            cfb.iv[pos] = DECRYPT ? c : o;
            *out++ = o;
            cfb.remaining--;
            bytes--;
        }
    };

    use_keystream();
    if (!bytes) {
        return 0;
    }

    if (bytes > bs) {
        // The feedback block is used up: it holds the last ciphertext block.
        uint8_t      reg[PGP_MAX_BLOCK_SIZE];
        const size_t bulk = bytes - bytes % bs;
        std::memcpy(reg, cfb.iv, bs);
        int rc = DECRYPT ? cfb_decrypt_blocks(cfb.obj, reg, bs, out, in, bulk) :
                 bs == 8 ? cfb_encrypt_blocks<8>(cfb.obj, reg, out, in, bulk) :
                           cfb_encrypt_blocks<16>(cfb.obj, reg, out, in, bulk);
        std::memcpy(cfb.iv, reg, bs);
        secure_clear(reg, sizeof(reg));
        if (rc) {
            QEL_LOG("Block encryption failed: %d", rc);
            return -1;
        }
        in += bulk;
        out += bulk;
        bytes -= bulk;
        if (!bytes) {
            return 0;
        }
    }

    if (botan_block_cipher_encrypt_blocks(cfb.obj, cfb.iv, cfb.iv, 1)) {
        QEL_LOG("Block encryption failed");
        return -1;
    }
    // At most one block is left.
    cfb.remaining = bs;
    use_keystream();
    return 0;
}

} // namespace

bool
pgp_is_sa_supported(int alg, bool silent)
{
    if (sa_supported(alg)) {
        return true;
    }
    if (!silent) {
        QEL_LOG("Unsupported symmetric algorithm %d", alg);
    }
    return false;
}

size_t
pgp_block_size(pgp_symm_alg_t alg)
{
    return table_size(BLOCK_SIZES, alg);
}

size_t
pgp_key_size(pgp_symm_alg_t alg)
{
    return table_size(KEY_SIZES, alg);
}

bool
pgp_is_sa_aes(pgp_symm_alg_t alg)
{
    return alg == PGP_SA_AES_128 || alg == PGP_SA_AES_192 || alg == PGP_SA_AES_256;
}

const char *
pgp_sa_to_botan_string(int alg)
{
    if (!sa_supported(alg) || !BOTAN_NAMES[alg - 1][0]) {
        QEL_LOG("Unsupported symmetric algorithm %d", alg);
        return nullptr;
    }
    return BOTAN_NAMES[alg - 1];
}

bool
pgp_aead_to_botan_string(pgp_symm_alg_t ealg, pgp_aead_alg_t aalg, char *buf, size_t len)
{
    const char *mode;
    switch (aalg) {
    case PGP_AEAD_EAX:
        mode = "/EAX";
        break;
    case PGP_AEAD_OCB:
        mode = "/OCB";
        break;
    default:
        QEL_LOG("unsupported AEAD alg %d", (int) aalg);
        return false;
    }
    const char *name = pgp_sa_to_botan_string(ealg);
    if (!name) {
        return false;
    }
    const size_t name_len = std::strlen(name);
    const size_t mode_len = std::strlen(mode);
    if (!buf || name_len + mode_len >= len) {
        QEL_LOG("buffer too small");
        return false;
    }
    std::memcpy(buf, name, name_len);
    std::memcpy(buf + name_len, mode, mode_len + 1);
    return true;
}

bool
pgp_cipher_cfb_start(pgp_crypt_t *crypt, pgp_symm_alg_t alg, const uint8_t *key, const uint8_t *iv)
{
    std::memset(crypt, 0, sizeof(*crypt));
    if (!pgp_is_sa_supported(alg, true)) {
        QEL_LOG("Unsupported symmetric algorithm %d", (int) alg);
        return false;
    }
    crypt->alg = alg;
    crypt->blocksize = pgp_block_size(alg);

    const char *name = pgp_sa_to_botan_string(alg);
    if (!name || botan_block_cipher_init(&crypt->cfb.obj, name)) {
        QEL_LOG("Block cipher '%s' not available", name ? name : "");
        return false;
    }
    if (botan_block_cipher_set_key(crypt->cfb.obj, key, pgp_key_size(alg))) {
        QEL_LOG("Failure setting key on block cipher object");
        return false;
    }
    if (iv) {
        std::memcpy(crypt->cfb.iv, iv, crypt->blocksize);
    }
    crypt->cfb.remaining = 0;
    return true;
}

int
pgp_cipher_cfb_encrypt(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t bytes)
{
    return cfb_process<false>(crypt, out, in, bytes);
}

int
pgp_cipher_cfb_decrypt(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t bytes)
{
    return cfb_process<true>(crypt, out, in, bytes);
}

void
pgp_cipher_cfb_resync(pgp_crypt_t *crypt, const uint8_t *block)
{
    const size_t bs = std::min<size_t>(crypt->blocksize, PGP_MAX_BLOCK_SIZE);
    std::memcpy(crypt->cfb.iv, block, bs);
    crypt->cfb.remaining = 0;
}

void
pgp_cipher_cfb_finish(pgp_crypt_t *crypt)
{
    if (crypt) {
        release_state(crypt, crypt->cfb.obj, botan_block_cipher_destroy);
    }
}

size_t
pgp_cipher_block_size(const pgp_crypt_t *crypt)
{
    return crypt->blocksize;
}

bool
pgp_cipher_encrypt_block(pgp_crypt_t *crypt, uint8_t *block, size_t len)
{
    return crypt->cfb.obj && !botan_block_cipher_encrypt_blocks(crypt->cfb.obj, block, block, 1);
}

bool
pgp_cipher_aead_init(pgp_crypt_t *  crypt,
                     pgp_symm_alg_t ealg,
                     pgp_aead_alg_t aalg,
                     const uint8_t *key,
                     bool           decrypt)
{
    std::memset(crypt, 0, sizeof(*crypt));
    if (!pgp_is_sa_supported(ealg, true)) {
        QEL_LOG("Unsupported symmetric algorithm %d", (int) ealg);
        return false;
    }
    char name[PGP_AEAD_NAME_LEN];
    if (!pgp_aead_to_botan_string(ealg, aalg, name, sizeof(name))) {
        return false;
    }
    crypt->alg = ealg;
    crypt->blocksize = pgp_block_size(ealg);
    crypt->aead.alg = aalg;
    crypt->aead.decrypt = decrypt;
    crypt->aead.taglen = PGP_AEAD_MAX_TAG_LEN;

    const uint32_t flags = decrypt ? BOTAN_CIPHER_INIT_FLAG_DECRYPT : BOTAN_CIPHER_INIT_FLAG_ENCRYPT;
    if (botan_cipher_init(&crypt->aead.obj, name, flags)) {
        crypt->aead.obj = nullptr;
        QEL_LOG("cipher %s is not available", name);
        return false;
    }
    // EAX over a 64-bit block makes an 8-byte tag: such a state could never finish a chunk.
    size_t taglen = 0;
    if (botan_cipher_get_tag_length(crypt->aead.obj, &taglen) || taglen != crypt->aead.taglen) {
        QEL_LOG("cipher %s is not available", name);
        return false;
    }
    if (botan_cipher_set_key(crypt->aead.obj, key, pgp_key_size(ealg))) {
        QEL_LOG("failed to set key");
        return false;
    }
    if (botan_cipher_get_update_granularity(crypt->aead.obj, &crypt->aead.granularity)) {
        QEL_LOG("failed to get update granularity");
        return false;
    }
    return true;
}

size_t
pgp_cipher_aead_granularity(const pgp_crypt_t *crypt)
{
    return crypt->aead.granularity;
}

bool
pgp_cipher_aead_set_ad(pgp_crypt_t *crypt, const uint8_t *ad, size_t len)
{
    if (!crypt->aead.obj || botan_cipher_set_associated_data(crypt->aead.obj, ad, len)) {
        QEL_LOG("failed to set associated data");
        return false;
    }
    return true;
}

bool
pgp_cipher_aead_start(pgp_crypt_t *crypt, const uint8_t *nonce, size_t len)
{
    if (!crypt->aead.obj || botan_cipher_start(crypt->aead.obj, nonce, len)) {
        QEL_LOG("failed to start aead chunk");
        return false;
    }
    return true;
}

bool
pgp_cipher_aead_update(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t len, size_t *read)
{
    const size_t gran = crypt->aead.granularity;
    if (gran ? (len % gran != 0) : (len != 0)) {
        QEL_LOG("aead wrong update len");
        return false;
    }
    size_t written = 0;
    size_t consumed = 0;
    if (!crypt->aead.obj ||
        botan_cipher_update(crypt->aead.obj, 0, out, len, &written, in, len, &consumed)) {
        QEL_LOG("aead update failed");
        return false;
    }
    if (written != consumed) {
        QEL_LOG("wrong aead usage: %zu vs %zu, len is %zu", written, consumed, len);
        return false;
    }
    *read = written;
    return true;
}

bool
pgp_cipher_aead_finish(pgp_crypt_t *crypt, uint8_t *out, const uint8_t *in, size_t len)
{
    pgp_crypt_aead_param_t &aead = crypt->aead;
    if (!aead.obj) {
        QEL_LOG("aead finish failed: %d", BOTAN_FFI_ERROR_NULL_POINTER);
        return false;
    }
    size_t written = 0;
    size_t consumed = 0;
    bool   ok = false;
    if (aead.decrypt) {
        if (len < aead.taglen) {
            // No tag to check; the output room would wrap around.
            QEL_LOG("wrong decrypt aead finish usage");
        } else {
            const size_t room = len - aead.taglen;
            const int    rc = botan_cipher_update(
              aead.obj, BOTAN_CIPHER_UPDATE_FLAG_FINAL, out, room, &written, in, len, &consumed);
            if (rc == BOTAN_FFI_ERROR_BAD_MAC) {
                // Silent: the caller reports authentication failures.
            } else if (rc) {
                QEL_LOG("aead finish failed: %d", rc);
            } else if (written != room || consumed != len) {
                QEL_LOG("wrong decrypt aead finish usage");
            } else {
                ok = true;
            }
        }
    } else {
        const size_t room = len + aead.taglen;
        const int    rc = botan_cipher_update(
          aead.obj, BOTAN_CIPHER_UPDATE_FLAG_FINAL, out, room, &written, in, len, &consumed);
        if (rc) {
            QEL_LOG("aead finish failed");
        } else if (written != room || consumed != len) {
            QEL_LOG("wrong encrypt aead finish usage");
        } else {
            ok = true;
        }
    }
    // Ready for the next chunk, also after a failed one.
    botan_cipher_reset(aead.obj);
    return ok;
}

void
pgp_cipher_aead_reset(pgp_crypt_t *crypt)
{
    if (crypt->aead.obj) {
        botan_cipher_reset(crypt->aead.obj);
    }
}

void
pgp_cipher_aead_destroy(pgp_crypt_t *crypt)
{
    if (crypt) {
        release_state(crypt, crypt->aead.obj, botan_cipher_destroy);
    }
}

size_t
pgp_cipher_aead_nonce(pgp_aead_alg_t aalg, const uint8_t *iv, uint8_t *nonce, uint64_t index)
{
    const size_t len = pgp_cipher_aead_nonce_len(aalg);
    if (!len) {
        return 0;
    }
    std::memcpy(nonce, iv, len);
    // The last 8 nonce bytes take the index, lowest byte last.
    for (size_t i = 0; i < 8; i++) {
        nonce[len - 1 - i] ^= static_cast<uint8_t>(index >> (8 * i));
    }
    return len;
}

size_t
pgp_cipher_aead_nonce_len(pgp_aead_alg_t aalg)
{
    switch (aalg) {
    case PGP_AEAD_EAX:
        return PGP_AEAD_EAX_NONCE_LEN;
    case PGP_AEAD_OCB:
        return PGP_AEAD_OCB_NONCE_LEN;
    default:
        return 0;
    }
}

size_t
pgp_cipher_aead_tag_len(pgp_aead_alg_t aalg)
{
    switch (aalg) {
    case PGP_AEAD_EAX:
    case PGP_AEAD_OCB:
        return PGP_AEAD_MAX_TAG_LEN;
    default:
        return 0;
    }
}
