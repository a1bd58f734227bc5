// Decryption of the encrypted layer: the check of a candidate session key against the data packet,
// OpenPGP CFB (with the modification detection code for tag 18, resynchronised for tag 9) and
// chunked EAX/OCB, where a chunk's plaintext exists only once its tag verified and the last
// chunk is handed out only after the final tag verified too. The body source is bounded by the
// packet (init_packet_params), so its end is the packet's end.
#include <algorithm>
#include <cstring>
#include <exception>

#include "lib/crypto/mem.h"
#include "lib/logging.h"
#include "packets/stream-parse-encrypted.h"

namespace {

pgp_source_encrypted_param_t &
params(pgp_source_t *src)
{
    return *static_cast<pgp_source_encrypted_param_t *>(src->param);
}

void
put_be64(uint8_t *buf, uint64_t val)
{
    for (int i = 7; i >= 0; i--) {
        buf[i] = static_cast<uint8_t>(val & 0xFF);
        val >>= 8;
    }
}

/* CFB */

// Whether the modification detection code of the whole body (prefix included), held in `enc`,
// matches under a fresh CFB state of `alg` and `key`.
bool
mdc_matches(pgp_symm_alg_t alg, const uint8_t *key, const uint8_t *enc, size_t len)
{
    pgp_crypt_t crypt{};
    if (!pgp_cipher_cfb_start(&crypt, alg, key, nullptr)) {
        pgp_cipher_cfb_finish(&crypt);
        return false;
    }
    qel::secure_bytes dec(len);
    pgp_cipher_cfb_decrypt(&crypt, dec.data(), enc, len);
    pgp_cipher_cfb_finish(&crypt);
    const uint8_t *mdcpkt = dec.data() + len - PGP_MDC_PACKET_LEN;
    if ((mdcpkt[0] != 0xD3) || (mdcpkt[1] != 0x14)) {
        return false;
    }
    uint8_t digest[20] = {};
    try {
        auto sha1 = qel::Hash::create(PGP_HASH_SHA1);
        sha1->add(dec.data(), len - 20);
        sha1->finish(digest);
    } catch (const std::exception &e) {
        QEL_LOG("cannot create sha1 hash: %s", e.what());
        return false;
    }
    return !std::memcmp(digest, mdcpkt + 2, sizeof(digest));
}

/* AEAD */

size_t
aead_taglen(const pgp_source_encrypted_param_t &param)
{
    return pgp_cipher_aead_tag_len(param.aead_hdr.aalg);
}

// Starts chunk `index` of `crypt`; with `last`, the final tag's associated data carries the
// total plaintext length `total`.
bool
start_chunk(pgp_source_encrypted_param_t &param,
            pgp_crypt_t &                 crypt,
            uint64_t                      index,
            bool                          last,
            uint64_t                      total)
{
    put_be64(param.aead_ad + 5, index);
    param.aead_ad_len = PGP_AEAD_AD_CHUNK;
    if (last) {
        put_be64(param.aead_ad + PGP_AEAD_AD_CHUNK, total);
        param.aead_ad_len = PGP_AEAD_AD_FINAL;
    }
    if (!pgp_cipher_aead_set_ad(&crypt, param.aead_ad, param.aead_ad_len)) {
        QEL_LOG("failed to set ad");
        return false;
    }
    uint8_t      nonce[PGP_AEAD_MAX_NONCE_LEN] = {};
    const size_t noncelen = pgp_cipher_aead_nonce(param.aead_hdr.aalg, param.aead_hdr.iv, nonce, index);
    if (!noncelen || !pgp_cipher_aead_start(&crypt, nonce, noncelen)) {
        QEL_LOG("failed to start aead chunk");
        return false;
    }
    return true;
}

// Reads the next chunk's ciphertext, its tag and one tag's worth behind it (the final tag or
// the start of the next chunk): fewer bytes than that mean the packet ends with this chunk.
bool
load_chunk(pgp_source_encrypted_param_t &param)
{
    const size_t t = aead_taglen(param);
    const size_t want = param.chunk_len + 2 * t;
    pgp_source_t &src = *param.pkt.readsrc;

    param.chunk.resize(std::max(param.carry_len, std::min<size_t>(want, PGP_INPUT_CACHE_SIZE)));
    std::memcpy(param.chunk.data(), param.carry, param.carry_len);
    param.chunk_fill = param.carry_len;
    param.carry_len = 0;
    while (param.chunk_fill < want) {
        if (param.chunk.size() == param.chunk_fill) {
            // Grows with what really comes, up to one chunk.
            param.chunk.resize(std::min(want, param.chunk_fill * 2));
        }
        size_t got = 0;
        if (!src.read(param.chunk.data() + param.chunk_fill,
                      param.chunk.size() - param.chunk_fill,
                      &got)) {
            return false;
        }
        if (!got) {
            break;
        }
        param.chunk_fill += got;
    }
    param.chunk_last = param.chunk_fill < want;
    param.chunk_loaded = true;
    param.chunk_open = false;
    param.plain_len = 0;
    param.plain_pos = 0;
    return true;
}

// The ciphertext bytes (tag included) of the loaded chunk; false for a packet cut short.
bool
chunk_ciphertext(const pgp_source_encrypted_param_t &param, size_t &ct)
{
    const size_t t = aead_taglen(param);
    if (!param.chunk_last) {
        ct = param.chunk_len + t;
        return true;
    }
    // The final tag closes the packet; a chunk before it has a tag of its own.
    if (param.chunk_fill < t) {
        QEL_LOG("unexpected end of data");
        return false;
    }
    ct = param.chunk_fill - t;
    if (ct && (ct < t)) {
        QEL_LOG("unexpected end of data");
        return false;
    }
    return true;
}

// Verifies the loaded chunk's tag with `crypt` and decrypts it in place. Nothing is written
// when the tag does not verify, so the ciphertext can be tried with another key.
bool
open_chunk(pgp_source_encrypted_param_t &param, pgp_crypt_t &crypt)
{
    size_t ct = 0;
    if (!chunk_ciphertext(param, ct)) {
        return false;
    }
    const size_t t = aead_taglen(param);
    size_t       plain = 0;
    if (ct) {
        if (!start_chunk(param, crypt, param.chunk_index, false, 0)) {
            return false;
        }
        if (!pgp_cipher_aead_finish(&crypt, param.chunk.data(), param.chunk.data(), ct)) {
            QEL_LOG("failed to finalize aead chunk");
            return false;
        }
        plain = ct - t;
    }
    if (!param.chunk_last) {
        std::memcpy(param.carry, param.chunk.data() + ct, t);
        param.carry_len = t;
    }
    param.chunk_open = true;
    param.plain_len = plain;
    param.plain_pos = 0;
    return true;
}

// Wipes the plaintext of the held chunk: after a failed final tag none of it may go out.
void
drop_chunk(pgp_source_encrypted_param_t &param)
{
    secure_clear(param.chunk.data(), param.chunk.size());
    param.chunk_open = false;
    param.chunk_loaded = false;
    param.plain_len = 0;
    param.plain_pos = 0;
}

// Checks the final tag behind the last (open) chunk: over no data, with the total length.
bool
check_final_tag(pgp_source_encrypted_param_t &param, pgp_crypt_t &crypt)
{
    const size_t   t = aead_taglen(param);
    const bool     had_data = param.chunk_fill > t;
    const uint64_t index = param.chunk_index + (had_data ? 1 : 0);
    const uint64_t total = param.total + param.plain_len;
    uint8_t        tag[PGP_AEAD_MAX_TAG_LEN] = {};
    uint8_t        none[PGP_AEAD_MAX_TAG_LEN] = {};
    std::memcpy(tag, param.chunk.data() + param.chunk_fill - t, t);
    if (!start_chunk(param, crypt, index, true, total) ||
        !pgp_cipher_aead_finish(&crypt, none, tag, t)) {
        QEL_LOG("wrong last chunk");
        return false;
    }
    param.auth_validated = true;
    return true;
}

} // namespace

bool
encrypted_decrypt_cfb_header(pgp_source_encrypted_param_t &param,
                             pgp_symm_alg_t                alg,
                             const uint8_t *               key)
{
    const size_t bs = pgp_block_size(alg);
    if (!bs) {
        return false;
    }
    pgp_source_t &src = *param.pkt.readsrc;
    uint8_t       enc[PGP_MAX_BLOCK_SIZE + 2] = {};
    if (!src.peek_eq(enc, bs + 2)) {
        QEL_LOG("failed to read encrypted header");
        return false;
    }
    pgp_crypt_t crypt{};
    if (!pgp_cipher_cfb_start(&crypt, alg, key, nullptr)) {
        QEL_LOG("failed to start cipher");
        pgp_cipher_cfb_finish(&crypt);
        return false;
    }
    qel::secure_array<uint8_t, PGP_MAX_BLOCK_SIZE + 2> dec;
    pgp_cipher_cfb_decrypt(&crypt, dec.data(), enc, bs + 2);
    if ((dec[bs] != dec[bs - 2]) || (dec[bs + 1] != dec[bs - 1])) {
        QEL_LOG("checksum check failed");
        pgp_cipher_cfb_finish(&crypt);
        return false;
    }

    if (param.auth_type == PGP_AUTH_MDC) {
        // One wrong key in 65536 passes the two bytes above. When the whole packet is at hand,
        // its modification detection code tells; a longer one is checked at its end only.
        std::vector<uint8_t> body(PGP_INPUT_CACHE_SIZE);
        size_t               have = 0;
        if (!src.peek(body.data(), body.size(), &have)) {
            QEL_LOG("failed to read encrypted header");
            pgp_cipher_cfb_finish(&crypt);
            return false;
        }
        if ((have < body.size()) &&
            ((have < bs + 2 + PGP_MDC_PACKET_LEN) || !mdc_matches(alg, key, body.data(), have))) {
            QEL_LOG("the modification detection code does not match this key");
            param.integrity_failed = true;
            pgp_cipher_cfb_finish(&crypt);
            return false;
        }
        try {
            param.mdc = qel::Hash::create(PGP_HASH_SHA1);
        } catch (const std::exception &e) {
            QEL_LOG("cannot create sha1 hash: %s", e.what());
            pgp_cipher_cfb_finish(&crypt);
            return false;
        }
        param.mdc->add(dec.data(), bs + 2);
    } else {
        // Symmetrically encrypted data resynchronises after the prefix.
        pgp_cipher_cfb_resync(&crypt, enc + 2);
    }
    src.skip(bs + 2);
    param.decrypt = crypt;
    param.started = true;
    return true;
}

bool
encrypted_start_aead(pgp_source_encrypted_param_t &param, pgp_symm_alg_t alg, const uint8_t *key)
{
    if ((alg != param.aead_hdr.ealg) || param.started) {
        return false;
    }
    pgp_crypt_t crypt{};
    if (!pgp_cipher_aead_init(&crypt, alg, param.aead_hdr.aalg, key, true)) {
        pgp_cipher_aead_destroy(&crypt);
        return false;
    }
    const size_t gran = pgp_cipher_aead_granularity(&crypt);
    if (!gran || (gran > PGP_INPUT_CACHE_SIZE + 2 * PGP_AEAD_MAX_TAG_LEN)) {
        QEL_LOG("wrong granularity");
        pgp_cipher_aead_destroy(&crypt);
        return false;
    }
    // The first chunk is read once and kept for every candidate key.
    if (!param.chunk_loaded && !load_chunk(param)) {
        pgp_cipher_aead_destroy(&crypt);
        return false;
    }
    size_t ct = 0;
    bool   ok = chunk_ciphertext(param, ct) && open_chunk(param, crypt);
    // An empty message has no chunk tag: its final tag decides.
    if (ok && !ct) {
        ok = check_final_tag(param, crypt);
    }
    if (!ok) {
        pgp_cipher_aead_destroy(&crypt);
        return false;
    }
    param.decrypt = crypt;
    param.started = true;
    return true;
}

bool
encrypted_src_read_cfb(pgp_source_t *src, void *buf, size_t len, size_t *readres)
{
    auto &param = params(src);
    *readres = 0;
    if (!len) {
        return true;
    }
    if (!param.started) {
        // Past the modification detection code, or no key (a closed-over layer).
        return param.auth_type != PGP_AUTH_MDC || param.auth_validated;
    }
    pgp_source_t &body = *param.pkt.readsrc;
    auto *        out = static_cast<uint8_t *>(buf);
    size_t        got = 0;
    if (!body.read(out, len, &got)) {
        return false;
    }
    if (param.auth_type != PGP_AUTH_MDC) {
        pgp_cipher_cfb_decrypt(&param.decrypt, out, out, got);
        *readres = got;
        return true;
    }
    if (!got) {
        QEL_LOG("wrong mdc read state");
        return false;
    }

    uint8_t mdcpkt[PGP_MDC_PACKET_LEN] = {};
    size_t  peeked = 0;
    if (!body.peek(mdcpkt, sizeof(mdcpkt), &peeked) || (got + peeked < sizeof(mdcpkt))) {
        QEL_LOG("wrong mdc read state");
        return false;
    }
    const bool last = peeked < sizeof(mdcpkt);
    if (last) {
        // The packet ends in this piece: its last 22 bytes are the MDC packet.
        body.skip(peeked);
        const size_t tail = sizeof(mdcpkt) - peeked;
        std::memmove(mdcpkt + tail, mdcpkt, peeked);
        std::memcpy(mdcpkt, out + got - tail, tail);
        got -= tail;
    }
    pgp_cipher_cfb_decrypt(&param.decrypt, out, out, got);
    try {
        param.mdc->add(out, got);
        if (last) {
            pgp_cipher_cfb_decrypt(&param.decrypt, mdcpkt, mdcpkt, sizeof(mdcpkt));
            param.release_cipher();
            uint8_t digest[20] = {};
            param.mdc->add(mdcpkt, 2);
            param.mdc->finish(digest);
            param.mdc.reset();
            if ((mdcpkt[0] != 0xD3) || (mdcpkt[1] != 0x14)) {
                QEL_LOG("mdc header check failed");
                return false;
            }
            if (std::memcmp(digest, mdcpkt + 2, sizeof(digest))) {
                QEL_LOG("mdc hash check failed");
                return false;
            }
            param.auth_validated = true;
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
    *readres = got;
    return true;
}

bool
encrypted_src_read_aead(pgp_source_t *src, void *buf, size_t len, size_t *readres)
{
    auto &param = params(src);
    auto *out = static_cast<uint8_t *>(buf);
    *readres = 0;
    if (!param.started || param.chunk_failed) {
        return false;
    }
    // A failing chunk fails the read; the verified plaintext before it still goes out first.
    auto fail = [&]() {
        drop_chunk(param);
        param.chunk_failed = true;
        return *readres > 0;
    };
    while (*readres < len) {
        if (param.chunk_open && param.chunk_last && !param.auth_validated) {
            // The last chunk goes out only behind a verified final tag.
            if (!check_final_tag(param, param.decrypt)) {
                return fail();
            }
        }
        if (param.chunk_open && (param.plain_pos < param.plain_len)) {
            const size_t n = std::min(len - *readres, param.plain_len - param.plain_pos);
            std::memcpy(out + *readres, param.chunk.data() + param.plain_pos, n);
            param.plain_pos += n;
            *readres += n;
            continue;
        }
        if (param.auth_validated) {
            break;
        }
        if (param.chunk_open) {
            param.total += param.plain_len;
            param.chunk_index++;
            drop_chunk(param);
        }
        if (!load_chunk(param) || !open_chunk(param, param.decrypt)) {
            return fail();
        }
    }
    if (param.chunk_open && (param.plain_pos == param.plain_len)) {
        // Nothing of a handed-out chunk stays in memory longer than needed.
        secure_clear(param.chunk.data(), param.plain_len);
    }
    return true;
}

qel_result_t
encrypted_src_finish(pgp_source_t *src)
{
    auto &     param = params(src);
    const bool validated = (param.auth_type != PGP_AUTH_NONE) && param.auth_validated;
    auto &     handler = param.ctx->handler;
    if (handler.on_decryption_done) {
        handler.on_decryption_done(validated, handler.param);
    }
    if (param.auth_type == PGP_AUTH_NONE) {
        QEL_LOG("Warning: the message had no integrity protection");
        return QEL_SUCCESS;
    }
    if (!validated) {
        QEL_LOG(param.auth_type == PGP_AUTH_MDC ? "mdc was not validated" :
                                                  "aead last chunk was not validated");
        return QEL_ERROR_BAD_STATE;
    }
    return QEL_SUCCESS;
}

void
encrypted_src_close(pgp_source_t *src)
{
    auto *param = static_cast<pgp_source_encrypted_param_t *>(src->param);
    if (!param) {
        return;
    }
    close_packet_params(&param->pkt);
    delete param;
    src->param = nullptr;
}
