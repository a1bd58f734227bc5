// The encryption layer of the message writer: it chooses the session key, writes one public-key
// session-key packet per recipient and one password packet per password, then streams the data
// as an integrity-protected CFB packet (tag 18, closed by the modification detection code) or as
// a chunked EAX/OCB packet (tag 20, closed by the final tag over the total length).
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/symmetric.h"
#include "lib/enc_material.h"
#include "lib/exception.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"
#include "packets/stream-sesskey.h"
#include "packets/stream-write.h"

namespace {

// Plain bytes of one AEAD pass, and room for the tag behind them.
constexpr size_t AEAD_CACHE_DATA = 32768;
// CFB encrypts through the full 32800 bytes. The AEAD path fills 32768 at most, so that the
// closing call can put the tag right behind the data in the same array.
constexpr size_t ENCRYPTED_CACHE = AEAD_CACHE_DATA + 32;
// Associated data of a chunk (header octet, 4 header bytes, chunk index), and of the final tag
// (the same with the total length behind it).
constexpr size_t AEAD_AD_CHUNK = 13;
constexpr size_t AEAD_AD_FINAL = 21;
// The chunk length is 64 shifted left by these bits, so the largest chunk is 64 << 16 = 4194304
// bytes.
constexpr unsigned AEAD_MAX_CHUNK_BITS = 16;
// How often a false opening of one password's packet by another password makes a new session
// key.
constexpr unsigned MAX_SESSION_KEY_RETRIES = 7;
// Two header bytes and the 20 bytes of the SHA-1 digest.
constexpr size_t   MDC_PACKET_LEN = 22;

// Chosen once in init_encrypted_dst. It decides the packet tag, the write callback, the way to
// finish and how the cipher is released.
enum pgp_encryption_mode_t { PGP_ENC_MODE_CFB = 1, PGP_ENC_MODE_AEAD = 2 };

// Stores val with the highest byte first, in exactly eight bytes: 258 becomes six zero bytes, then
// 1 and 2.
void
put_be64(uint8_t *buf, uint64_t val)
{
    for (int i = 7; i >= 0; i--) {
        buf[i] = static_cast<uint8_t>(val & 0xFF);
        val >>= 8;
    }
}

} // namespace

// One encryption layer.
struct pgp_dest_encrypted_param_t {
    pgp_dest_packet_param_t pkt{};
    // Borrowed from the caller and not freed here. The set-up reads it; the write and finish
    // callbacks work from the copies in this struct.
    qel_ctx_t *             ctx{};
    pgp_encryption_mode_t   mode{PGP_ENC_MODE_CFB};
    // Holds a CFB or an AEAD state, as mode says. It starts zeroed, because the destructor
    // releases it even when the set-up stopped before the cipher was started.
    pgp_crypt_t             encrypt{};
    // Running SHA-1 of the modification detection code, CFB only.
    std::unique_ptr<qel::Hash> mdc;
    pgp_aead_alg_t             aalg{};
    // Random start value of the AEAD packet. Together with the chunk index it gives the nonce of a
    // chunk.
    uint8_t                    iv[PGP_AEAD_MAX_NONCE_LEN]{};
    // Bytes 0 to 4 are fixed for the packet, 5 to 12 hold the chunk index and 13 to 20 the total
    // length, which is filled in for the final tag.
    uint8_t                    ad[AEAD_AD_FINAL]{};
    size_t                     adlen{};
    size_t                     chunklen{};
    // Bytes of the current chunk already encrypted and written.
    size_t   chunkout{};
    // Index of the chunk that is started now, not a count of finished ones.
    uint64_t chunkidx{};
    // Plain data waiting for encryption.
    uint8_t cache[ENCRYPTED_CACHE]{};
    // In AEAD mode, chunkout + cachelen is the fill of the current chunk and stays below chunklen
    // between writes. CFB leaves this at 0, as it encrypts its input without holding any back.
    size_t  cachelen{};
    // Password packets kept in memory until the session key is settled, since choose_session_key
    // may have to build them again.
    std::vector<pgp_sk_sesskey_t> skesks;

    pgp_dest_encrypted_param_t() = default;
    pgp_dest_encrypted_param_t(const pgp_dest_encrypted_param_t &) = delete;
    pgp_dest_encrypted_param_t &operator=(const pgp_dest_encrypted_param_t &) = delete;
    ~pgp_dest_encrypted_param_t()
    {
        // The two releases are not interchangeable, so mode must be set before the struct can be
        // destroyed with a started cipher.
        if (mode == PGP_ENC_MODE_AEAD) {
            pgp_cipher_aead_destroy(&encrypt);
        } else {
            pgp_cipher_cfb_finish(&encrypt);
        }
        secure_clear(cache, sizeof(cache));
    }

    qel::RNG &rng() { return ctx->ctx->rng; }
    size_t    keylen() const { return pgp_key_size(ctx->ealg); }
};

namespace {

/* Session-key packets */

// A password packet of `pass` for `sesskey`: version 4 with the cipher byte and the key under
// CFB, or version 5 with the key under the context's AEAD algorithm.
qel_result_t
build_skesk(pgp_dest_encrypted_param_t &     param,
            const qel_symmetric_pass_info_t &pass,
            const uint8_t *                  sesskey,
            pgp_sk_sesskey_t &               skey)
{
    const qel_ctx_t &ctx = *param.ctx;
    const size_t     keylen = param.keylen();
    skey.alg = pass.s2k_cipher;
    skey.s2k = pass.s2k;

    if (ctx.aalg == PGP_AEAD_NONE) {
        skey.version = PGP_V4;
        // The cipher byte comes first, so the encrypted part is one byte longer than the key: 33
        // bytes for AES-256.
        qel::secure_array<uint8_t, PGP_SKESK_V4_MAX_ENCKEY> plain;
        plain[0] = static_cast<uint8_t>(ctx.ealg);
        std::memcpy(&plain[1], sesskey, keylen);
        pgp_crypt_t kcrypt{};
        if (!pgp_cipher_cfb_start(&kcrypt, skey.alg, pass.key, nullptr)) {
            pgp_cipher_cfb_finish(&kcrypt);
            QEL_LOG("key encryption failed");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        pgp_cipher_cfb_encrypt(&kcrypt, skey.enckey, plain.data(), keylen + 1);
        pgp_cipher_cfb_finish(&kcrypt);
        skey.enckeylen = static_cast<uint32_t>(keylen + 1);
        return QEL_SUCCESS;
    }

    skey.version = PGP_V5;
    skey.aalg = ctx.aalg;
    skey.ivlen = static_cast<uint32_t>(pgp_cipher_aead_nonce_len(ctx.aalg));
    // A fresh value per packet, so a rebuilt packet under the same password key does not repeat
    // its nonce.
    param.rng().get(skey.iv, skey.ivlen);

    pgp_crypt_t kcrypt{};
    if (!pgp_cipher_aead_init(&kcrypt, skey.alg, skey.aalg, pass.key, false)) {
        // A failed set-up may hold a cipher already.
        pgp_cipher_aead_destroy(&kcrypt);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    uint8_t nonce[PGP_AEAD_MAX_NONCE_LEN] = {};
    size_t  noncelen = pgp_cipher_aead_nonce(skey.aalg, skey.iv, nonce, 0);
    // The packet's version, algorithms and IV are filled in above because the associated data is
    // made from skey. The closing call encrypts the session key in one go and adds the tag.
    bool    ok = encrypted_sesk_set_ad(kcrypt, skey) &&
              pgp_cipher_aead_start(&kcrypt, nonce, noncelen) &&
              pgp_cipher_aead_finish(&kcrypt, skey.enckey, sesskey, keylen);
    pgp_cipher_aead_destroy(&kcrypt);
    if (!ok) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The tag follows the key in enckey: 32 + 16 = 48 bytes for AES-256 with OCB.
    skey.enckeylen = static_cast<uint32_t>(keylen + pgp_cipher_aead_tag_len(skey.aalg));
    return QEL_SUCCESS;
}

qel_result_t
build_skesks(pgp_dest_encrypted_param_t &param, const uint8_t *sesskey)
{
    // Drops packets made for an earlier session key; mixing them with new ones would give a reader
    // two different keys.
    param.skesks.clear();
    for (const auto &pass : param.ctx->passwords) {
        pgp_sk_sesskey_t skey;
        qel_result_t     ret = build_skesk(param, pass, sesskey, skey);
        if (ret) {
            return ret;
        }
        param.skesks.push_back(skey);
    }
    return QEL_SUCCESS;
}

// Whether `pass` opens `skey` to a cipher byte with a key size and a key other than ours: a
// reader that tries this password on that packet would take the wrong key and fail later, on
// the data, instead of passing on to the right packet.
bool
opens_falsely(const qel_symmetric_pass_info_t &pass,
              const pgp_sk_sesskey_t &         skey,
              const uint8_t *                  sesskey,
              size_t                           keylen)
{
    if (!skey.enckeylen || (skey.enckeylen > PGP_SKESK_V4_MAX_ENCKEY)) {
        return false;
    }
    pgp_crypt_t kcrypt{};
    if (!pgp_cipher_cfb_start(&kcrypt, skey.alg, pass.key, nullptr)) {
        pgp_cipher_cfb_finish(&kcrypt);
        return false;
    }
    qel::secure_array<uint8_t, PGP_SKESK_V4_MAX_ENCKEY> dec;
    pgp_cipher_cfb_decrypt(&kcrypt, dec.data(), skey.enckey, skey.enckeylen);
    pgp_cipher_cfb_finish(&kcrypt);
    // Our own key under this password is the right opening, not a false one.
    if ((skey.enckeylen == keylen + 1) && !std::memcmp(&dec[1], sesskey, keylen)) {
        return false;
    }
    // Version 4 packets carry no tag, so a plausible cipher byte is all that a reader can judge
    // by. A key size of 0 means the byte names no cipher and the reader would reject the packet.
    return pgp_key_size(static_cast<pgp_symm_alg_t>(dec[0])) != 0;
}

// The session key and the password packets; `sesskey` receives the key.
qel_result_t
choose_session_key(pgp_dest_encrypted_param_t &param, uint8_t *sesskey)
{
    qel_ctx_t &  ctx = *param.ctx;
    const size_t keylen = param.keylen();

    // With recipients alone, a random key is enough and skesks stays empty.
    if (ctx.passwords.empty()) {
        param.rng().get(sesskey, keylen);
        return QEL_SUCCESS;
    }
    // One password alone opens the data directly with its derived key.
    if ((ctx.passwords.size() == 1) && ctx.recipients.empty() && (ctx.aalg == PGP_AEAD_NONE)) {
        const auto &     pass = ctx.passwords.front();
        pgp_sk_sesskey_t skey;
        skey.version = PGP_V4;
        skey.alg = ctx.ealg;
        skey.s2k = pass.s2k;
        // No encrypted key in the packet: the reader then uses the derived key itself. This needs
        // pass.key to have been derived for ctx.ealg, as keylen bytes of it are copied. With
        // recipients or a second password the key has to be shared, so a random one is wrapped
        // instead.
        skey.enckeylen = 0;
        std::memcpy(sesskey, pass.key, keylen);
        param.skesks.push_back(skey);
        return QEL_SUCCESS;
    }

    param.rng().get(sesskey, keylen);
    qel_result_t ret = build_skesks(param, sesskey);
    // The AEAD tag already makes a wrong password fail on a version 5 packet, so the search for
    // false openings is for version 4.
    if (ret || (ctx.aalg != PGP_AEAD_NONE)) {
        return ret;
    }

    unsigned retries = 0;
    bool     restart = true;
    // Tries each password on each packet. A new key changes the packets, so the checks start over
    // from the first password: skesks was refilled and the inner loop's iterators are no longer
    // valid, hence both breaks.
    while (restart) {
        restart = false;
        for (const auto &pass : ctx.passwords) {
            for (const auto &skey : param.skesks) {
                if (!opens_falsely(pass, skey, sesskey, keylen)) {
                    continue;
                }
                // Allows seven new keys. The eighth false opening leaves restart false, so the
                // outer loop can end.
                if (++retries > MAX_SESSION_KEY_RETRIES) {
                    // Out of tries: leave the packets as they are, go on with the next password.
                    break;
                }
                param.rng().get(sesskey, keylen);
                ret = build_skesks(param, sesskey);
                if (ret) {
                    return ret;
                }
                restart = true;
                break;
            }
            if (restart) {
                break;
            }
        }
    }
    return QEL_SUCCESS;
}

// The encryption key of every recipient, checked before anything is written.
qel_result_t
recipient_keys(const qel_ctx_t &ctx, std::vector<qel::Key *> &keys)
{
    for (auto *rcpt : ctx.recipients) {
        qel::Key *key =
          qel::find_suitable_key(PGP_OP_ENCRYPT, rcpt, ctx.key_provider, false, false);
        if (!key || !key->material()) {
            QEL_LOG("no key of the recipient can encrypt");
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        // The reader refuses such a packet: do not write one.
        if (!check_enforce_aes_v3_pkesk(key->alg(), ctx.ealg, PGP_PKSK_V3)) {
            QEL_LOG("ML-KEM-768 + X25519 recipient needs an AES session cipher, not %d",
                    static_cast<int>(ctx.ealg));
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Plain pointers; the keys stay with their owner and must live until write_pkesk has used
        // them.
        keys.push_back(key);
    }
    return QEL_SUCCESS;
}

qel_result_t
write_pkesk(pgp_dest_encrypted_param_t &param,
            qel::Key &                  key,
            const uint8_t *             sesskey,
            pgp_dest_t &                writedst)
{
    const qel_ctx_t &      ctx = *param.ctx;
    const size_t           keylen = param.keylen();
    const pgp_pubkey_alg_t alg = key.alg();

    qel::secure_bytes plain;
    // Room for the cipher byte and the two checksum bytes around the key, so the secret is not
    // moved by a growing buffer.
    plain.reserve(keylen + 3);
    if (do_encrypt_pkesk_v3_alg_id(alg)) {
        plain.push_back(static_cast<uint8_t>(ctx.ealg));
    }
    plain.insert(plain.end(), sesskey, sesskey + keylen);
    if (have_pkesk_checksum(alg)) {
        unsigned sum = 0;
        for (size_t i = 0; i < keylen; i++) {
            sum += sesskey[i];
        }
        // The checksum is the sum of the key bytes modulo 65536, high byte first. Thirty-two bytes
        // of 255 give 8160, stored as 0x1F 0xE0. The cipher byte is not counted.
        sum &= 0xFFFF;
        plain.push_back(static_cast<uint8_t>(sum >> 8));
        plain.push_back(static_cast<uint8_t>(sum & 0xFF));
        secure_clear(&sum, sizeof(sum));
    }

    auto encmat = pgp::EncMaterial::create(alg);
    if (!encmat) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    encmat->salg = ctx.ealg;
    if (alg == PGP_PKA_ECDH) {
        auto *ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(encmat.get());
        if (!ecdh) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // ECDH in OpenPGP mixes the recipient's fingerprint into the key derivation, so it must be
        // set before the encrypt call.
        ecdh->enc.fp = key.fp().vec();
    }
    qel_result_t ret = key.material()->encrypt(*ctx.ctx, *encmat, plain);
    if (ret) {
        return ret;
    }

    pgp_pk_sesskey_t pkey;
    pkey.version = PGP_V3;
    pkey.key_id = key.keyid();
    pkey.alg = alg;
    pkey.salg = ctx.ealg;
    pkey.write_material(*encmat);
    pkey.write(writedst);
    return writedst.write_error;
}

/* Data packet */

pgp_dest_t &
body(pgp_dest_encrypted_param_t &param)
{
    return *param.pkt.pkt;
}

qel_result_t
encrypted_start_cfb(pgp_dest_encrypted_param_t &param, const uint8_t *sesskey)
{
    const uint8_t version = 1;
    // The version byte stays outside the encryption and the hash.
    dst_write(&body(param), &version, 1);
    try {
        param.mdc = qel::Hash::create(PGP_HASH_SHA1);
    } catch (const std::exception &e) {
        QEL_LOG("cannot create sha1 hash: %s", e.what());
        return QEL_ERROR_UNKNOWN;
    }

    const pgp_symm_alg_t ealg = param.ctx->ealg;
    const size_t         blsize = pgp_block_size(ealg);
    if (!blsize || !pgp_cipher_cfb_start(&param.encrypt, ealg, sesskey, nullptr)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Random block with its last two bytes repeated: the quick check of a reader.
    uint8_t prefix[PGP_MAX_BLOCK_SIZE + 2] = {};
    try {
        param.rng().get(prefix, blsize);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_BAD_STATE;
    }
    // With a 16-byte block, bytes 14 and 15 are copied to 16 and 17, so 18 bytes are written.
    prefix[blsize] = prefix[blsize - 2];
    prefix[blsize + 1] = prefix[blsize - 1];
    // Hash first: the next call encrypts prefix in place, and the digest has to cover the plain
    // bytes.
    param.mdc->add(prefix, blsize + 2);
    pgp_cipher_cfb_encrypt(&param.encrypt, prefix, prefix, blsize + 2);
    dst_write(&body(param), prefix, blsize + 2);
    return QEL_SUCCESS;
}

// Ends the current chunk (its data and tag) and starts chunk `idx`; with `last`, writes the final
// tag of chunk index `idx` over the total length instead.
qel_result_t
encrypted_start_aead_chunk(pgp_dest_encrypted_param_t &param, uint64_t idx, bool last)
{
    const size_t taglen = pgp_cipher_aead_tag_len(param.aalg);
    // Taken before the cache is emptied, since the total below still needs the fill of the chunk
    // that is being closed.
    const size_t held = param.chunkout + param.cachelen;

    // Index 0 is the first start, with nothing to end yet. Without held bytes the current chunk is
    // empty and gets no tag of its own.
    if (idx && held) {
        if (param.cachelen + taglen > sizeof(param.cache)) {
            QEL_LOG("wrong state in aead");
            return QEL_ERROR_BAD_STATE;
        }
        // Encrypts what is left in place and adds the tag. cachelen can be 0 here when the data
        // ended on a granule; then the tag alone is written.
        if (!pgp_cipher_aead_finish(&param.encrypt, param.cache, param.cache, param.cachelen)) {
            return QEL_ERROR_BAD_STATE;
        }
        dst_write(&body(param), param.cache, param.cachelen + taglen);
        param.cachelen = 0;
    }

    put_be64(param.ad + 5, idx);
    if (last) {
        uint64_t total = 0;
        if (!held) {
            // The chunk was started but takes no data: start it again with the final data.
            pgp_cipher_aead_reset(&param.encrypt);
            total = idx * param.chunklen;
        } else {
            if (held > param.chunklen) {
                QEL_LOG("wrong last chunk state in aead");
                return QEL_ERROR_BAD_STATE;
            }
            // idx is one past the last data chunk, which may be short. With 64-byte chunks and 100
            // bytes, held is 36 and idx 2: 2 * 64 - (64 - 36) = 100. After 128 bytes held is 0 and
            // the branch above gives 2 * 64 = 128.
            total = idx * param.chunklen - (param.chunklen - held);
        }
        put_be64(param.ad + AEAD_AD_CHUNK, total);
        param.adlen = AEAD_AD_FINAL;
    }

    if (!pgp_cipher_aead_set_ad(&param.encrypt, param.ad, param.adlen)) {
        QEL_LOG("failed to set ad");
        return QEL_ERROR_BAD_STATE;
    }
    // The nonce depends on the index, so data chunks 0 and 1 and the final tag at index 2 use
    // three different ones under the same key.
    uint8_t nonce[PGP_AEAD_MAX_NONCE_LEN] = {};
    size_t  noncelen = pgp_cipher_aead_nonce(param.aalg, param.iv, nonce, idx);
    if (!noncelen) {
        QEL_LOG("ERROR: when starting encrypted AEAD chunk: could not determine nonce length");
    }
    bool started = pgp_cipher_aead_start(&param.encrypt, nonce, noncelen);
    if (last) {
        uint8_t tag[PGP_AEAD_MAX_TAG_LEN] = {};
        // Encrypts no data: the tag vouches for the associated data, and so for the total length.
        // A stream cut off after a whole chunk is noticed by this.
        if (!started || !pgp_cipher_aead_finish(&param.encrypt, tag, tag, 0)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        dst_write(&body(param), tag, taglen);
    } else if (!started) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The new chunk starts empty. These two must change together, as the fill and the index are
    // combined to get the total.
    param.chunkout = 0;
    param.chunkidx = idx;
    return QEL_SUCCESS;
}

qel_result_t
encrypted_start_aead(pgp_dest_encrypted_param_t &param, const uint8_t *sesskey)
{
    const qel_ctx_t &ctx = *param.ctx;
    if (pgp_block_size(ctx.ealg) != 16) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // These four bytes are written in front of the IV and also copied into the associated data, so
    // a changed cipher or chunk size makes the tags fail.
    const uint8_t hdr[4] = {1,
                            static_cast<uint8_t>(ctx.ealg),
                            static_cast<uint8_t>(ctx.aalg),
                            static_cast<uint8_t>(ctx.abits)};
    const size_t  ivlen = pgp_cipher_aead_nonce_len(ctx.aalg);
    try {
        param.rng().get(param.iv, ivlen);
    } catch (const std::exception &) {
        return QEL_ERROR_RANDOM_GENERATOR;
    }
    dst_write(&body(param), hdr, sizeof(hdr));
    dst_write(&body(param), param.iv, ivlen);

    // Chunk bits 0 give 64 bytes and 10 give 65536. The shift relies on the range check in
    // check_encryption_params.
    param.chunklen = size_t(64) << ctx.abits;
    param.chunkout = 0;
    param.chunkidx = 0;
    param.ad[0] = 0xC0 | PGP_PKT_AEAD_ENCRYPTED;
    std::memcpy(param.ad + 1, hdr, sizeof(hdr));
    param.adlen = AEAD_AD_CHUNK;

    if (!pgp_cipher_aead_init(&param.encrypt, ctx.ealg, ctx.aalg, sesskey, false)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Chunk 0 is started before there is data. An empty message therefore reaches the finish with
    // held 0 and index 0, and gets the final tag alone.
    return encrypted_start_aead_chunk(param, 0, false);
}

qel_result_t
encrypted_dst_write_cfb(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<pgp_dest_encrypted_param_t *>(dst->param);
    auto *data = static_cast<const uint8_t *>(buf);
    try {
        // The digest takes the plain data, in the order of the writes, before it is encrypted
        // below.
        param->mdc->add(data, len);
        while (len) {
            size_t part = std::min(len, sizeof(param->cache));
            pgp_cipher_cfb_encrypt(&param->encrypt, param->cache, data, part);
            dst_write(&body(*param), param->cache, part);
            data += part;
            len -= part;
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_BAD_STATE;
    }
    // A failure beneath stops the pump at this piece instead of at the finish.
    return body(*param).write_error;
}

qel_result_t
encrypted_dst_write_aead(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto &param = *static_cast<pgp_dest_encrypted_param_t *>(dst->param);
    auto *data = static_cast<const uint8_t *>(buf);
    // Keeps the unsigned subtraction for part from wrapping around to a huge length.
    if (param.cachelen > param.chunklen - param.chunkout) {
        QEL_LOG("wrong AEAD cache state");
        return QEL_ERROR_BAD_STATE;
    }
    const size_t gran = pgp_cipher_aead_granularity(&param.encrypt);

    while (len) {
        // The smallest of three limits: the input left, the free cache space before the tag room,
        // and the bytes still missing from the chunk. So one pass never crosses a chunk border.
        size_t part = std::min({len,
                                AEAD_CACHE_DATA - param.cachelen,
                                param.chunklen - param.chunkout - param.cachelen});
        std::memcpy(param.cache + param.cachelen, data, part);
        param.cachelen += part;
        data += part;
        len -= part;

        // A full chunk is closed with the cached bytes still unencrypted, because the closing call
        // takes them along with the tag. That call also empties the cache, so the update below is
        // skipped.
        if (param.chunkout + param.cachelen == param.chunklen) {
            qel_result_t ret = encrypted_start_aead_chunk(param, param.chunkidx + 1, false);
            if (ret) {
                return ret;
            }
            continue;
        }
        if (!gran || (param.cachelen < gran)) {
            continue;
        }
        // Whole granules go out at once; the rest waits for more data.
        size_t ready = param.cachelen - param.cachelen % gran;
        // With a granule of 256 and 1000 cached bytes, ready is 768; the other 232 move to the
        // front and chunkout grows by 768.
        size_t read = 0;
        if (!pgp_cipher_aead_update(&param.encrypt, param.cache, param.cache, ready, &read)) {
            return QEL_ERROR_BAD_STATE;
        }
        if (read != ready) {
            QEL_LOG("Unexpected aead update: read %zu instead of %zu.", read, ready);
            return QEL_ERROR_BAD_STATE;
        }
        dst_write(&body(param), param.cache, ready);
        // memmove, as the two ranges may overlap.
        std::memmove(param.cache, param.cache + ready, param.cachelen - ready);
        param.cachelen -= ready;
        param.chunkout += ready;
    }
    return body(param).write_error;
}

qel_result_t
encrypted_dst_finish(pgp_dest_t *dst)
{
    auto &       param = *static_cast<pgp_dest_encrypted_param_t *>(dst->param);
    qel_result_t ret = QEL_SUCCESS;
    try {
        if (param.mode == PGP_ENC_MODE_CFB) {
            uint8_t mdcbuf[MDC_PACKET_LEN] = {0xD3, 0x14};
            // The digest also covers the two header bytes of its own packet, so they are added
            // before it is finished.
            param.mdc->add(mdcbuf, 2);
            param.mdc->finish(mdcbuf + 2);
            param.mdc.reset();
            // Continues the same CFB stream as the data, so the code is encrypted as the last 22
            // bytes of the body.
            pgp_cipher_cfb_encrypt(&param.encrypt, mdcbuf, mdcbuf, MDC_PACKET_LEN);
            dst_write(&body(param), mdcbuf, MDC_PACKET_LEN);
        } else {
            // A started chunk counts when it holds data. With chunkidx 1 and 36 bytes in it the
            // final index is 2; with an empty chunk 1 it stays 1.
            uint64_t chunks = param.chunkidx + ((param.chunkout + param.cachelen) ? 1 : 0);
            ret = encrypted_start_aead_chunk(param, chunks, true);
            pgp_cipher_aead_destroy(&param.encrypt);
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_BAD_STATE;
    }
    // Ends the packet even after a failed final tag; the first error is the one returned.
    qel_result_t fret = finish_streamed_packet(param.pkt);
    return ret ? ret : fret;
}

void
encrypted_dst_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<pgp_dest_encrypted_param_t *>(dst->param);
    if (!param) {
        return;
    }
    // There is no packet yet if the set-up failed at the keys or the session-key packets.
    if (param->pkt.pkt) {
        close_streamed_packet(param->pkt, discard);
    }
    delete param;
    dst->param = nullptr;
}

// Checks of the context's algorithms before anything is made.
qel_result_t
check_encryption_params(const qel_ctx_t &ctx)
{
    if (!pgp_key_size(ctx.ealg)) {
        QEL_LOG("unknown symmetric algorithm");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if ((ctx.aalg == PGP_AEAD_EAX) || (ctx.aalg == PGP_AEAD_OCB)) {
        if (pgp_block_size(ctx.ealg) != 16) {
            QEL_LOG("wrong AEAD symmetric algorithm");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Also keeps the chunk length shift and the one-byte header field in range.
        if ((ctx.abits < 0) || (ctx.abits > static_cast<int>(AEAD_MAX_CHUNK_BITS))) {
            QEL_LOG("wrong AEAD chunk bits: %d", ctx.abits);
            return QEL_ERROR_BAD_PARAMETERS;
        }
    } else if (ctx.aalg != PGP_AEAD_NONE) {
        QEL_LOG("unknown AEAD algorithm: %d", static_cast<int>(ctx.aalg));
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (ctx.recipients.empty() && ctx.passwords.empty()) {
        QEL_LOG("no recipients");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (!ctx.ctx) {
        QEL_LOG("no security context");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return QEL_SUCCESS;
}

qel_result_t
setup_encrypted(pgp_dest_encrypted_param_t &param, pgp_dest_t &writedst)
{
    qel_ctx_t &             ctx = *param.ctx;
    // Looked up before the session key is chosen, so an unusable recipient fails the set-up with
    // nothing written to writedst.
    std::vector<qel::Key *> keys;
    qel_result_t            ret = recipient_keys(ctx, keys);
    if (ret) {
        return ret;
    }

    qel::secure_array<uint8_t, PGP_MAX_KEY_SIZE> sesskey;
    ret = choose_session_key(param, sesskey.data());
    if (ret) {
        return ret;
    }
    // The session-key packets must precede the data packet, because a reader needs the key before
    // it meets the data.
    for (auto *key : keys) {
        ret = write_pkesk(param, *key, sesskey.data(), writedst);
        if (ret) {
            return ret;
        }
    }
    for (const auto &skey : param.skesks) {
        skey.write(writedst);
    }
    // Checks the password packets just written as well, before the data packet is opened.
    if (writedst.write_error) {
        return writedst.write_error;
    }
    // The derived keys are of no further use.
    ctx.passwords.clear();

    param.pkt.partial = true;
    param.pkt.indeterminate = false;
    param.pkt.tag = (param.mode == PGP_ENC_MODE_AEAD) ? PGP_PKT_AEAD_ENCRYPTED :
                                                        PGP_PKT_SE_IP_DATA;
    if (!init_streamed_packet(param.pkt, writedst)) {
        QEL_LOG("failed to init streamed packet");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return (param.mode == PGP_ENC_MODE_AEAD) ? encrypted_start_aead(param, sesskey.data()) :
                                               encrypted_start_cfb(param, sesskey.data());
}

} // namespace

qel_result_t
init_encrypted_dst(qel_ctx_t &ctx, pgp_dest_t &dst, pgp_dest_t &writedst)
{
    // Runs before dst is touched, so on this error there is nothing to close.
    qel_result_t ret = check_encryption_params(ctx);
    if (ret) {
        return ret;
    }
    if (!init_dst_common(&dst, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_dest_encrypted_param_t();
    if (!param) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->ctx = &ctx;
    param->mode = ctx.aalg ? PGP_ENC_MODE_AEAD : PGP_ENC_MODE_CFB;
    param->aalg = ctx.aalg;
    // From here dst owns param, and with the callbacks set, dst_close can free it however far the
    // set-up gets.
    dst.param = param;
    dst.write_fn =
      (param->mode == PGP_ENC_MODE_AEAD) ? encrypted_dst_write_aead : encrypted_dst_write_cfb;
    dst.finish_fn = encrypted_dst_finish;
    dst.close_fn = encrypted_dst_close;
    dst.type = PGP_STREAM_ENCRYPTED;

    try {
        // The random generator and the crypto code may throw; the handlers turn that into result
        // codes, so the common clean-up below runs in those cases too.
        ret = setup_encrypted(*param, writedst);
    } catch (const qel::qel_exception &e) {
        QEL_LOG("%s", e.what());
        ret = e.code();
    } catch (const std::bad_alloc &) {
        ret = QEL_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        ret = QEL_ERROR_BAD_STATE;
    }
    // Whatever happened, no derived key outlives the set-up.
    ctx.passwords.clear();
    if (ret) {
        // Discards the half-made layer and deletes param; the caller gets the error code and
        // dst->param is null again.
        dst_close(&dst, true);
    }
    return ret;
}
