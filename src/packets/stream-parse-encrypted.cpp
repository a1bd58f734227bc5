// The encrypted layer's set-up: the session-key packets in front of the data, the data packet's
// header, and the search for the session key (secret keys of the public-key packets first, then
// the passwords of the password packets). A candidate key is accepted only when the data packet
// confirms it (stream-parse-decrypt.cpp); until then the search goes on.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "lib/crypto/s2k.h"
#include "lib/enc_material.h"
#include "lib/exception.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-parse-encrypted.h"

// Requests repeated for hidden-recipient packets, all of them together.
#define PGP_MAX_HIDDEN_ATTEMPTS 64
// Passwords asked for one message.
#define PGP_MAX_PASSWORD_TRIES 3

namespace {

using SessionKey = qel::secure_array<uint8_t, PGP_MAX_KEY_SIZE + 1>;

// The session-key packets up to the data packet (tag 9, 18 or 20), which stays unread.
qel_result_t
read_sesskeys(pgp_source_encrypted_param_t &param)
{
    // Until init_packet_params runs on it, pkt.readsrc is the plain input, so the session-key
    // packets are parsed straight from it. `errors` counts the packets that were dropped, so that
    // they still count towards the recipient limit below.
    pgp_source_t &src = *param.pkt.readsrc;
    size_t        errors = 0;
    try {
        while (true) {
            uint8_t ptag = 0;
            // The tag is only peeked: each parse call reads its packet from the tag on, and the
            // data packet must still be whole when read_data_header calls init_packet_params.
            if (!src.peek_eq(&ptag, 1)) {
                QEL_LOG("failed to read packet header");
                return QEL_ERROR_FILE_READ;
            }
            const int tag = get_packet_type(ptag);
            if (tag == PGP_PKT_PK_SESSION_KEY) {
                pgp_pk_sesskey_t pkey;
                qel_result_t     ret = pkey.parse(src);
                // Running out of input ends the whole read, since no data packet can follow. Any
                // other parse error costs just this packet: the loop goes on with the next tag
                // from where parse left the source, and another recipient's packet may still open
                // the message.
                if (ret == QEL_ERROR_FILE_READ) {
                    QEL_LOG("PKESK: Premature end of data.");
                    return ret;
                }
                if (ret) {
                    QEL_LOG("Failed to parse PKESK, skipping.");
                    errors++;
                } else {
                    param.pkesks.push_back(std::move(pkey));
                }
            } else if (tag == PGP_PKT_SK_SESSION_KEY) {
                pgp_sk_sesskey_t skey;
                qel_result_t     ret = skey.parse(src);
                if (ret == QEL_ERROR_FILE_READ) {
                    QEL_LOG("SKESK: Premature end of data.");
                    return ret;
                }
                if (ret) {
                    QEL_LOG("Failed to parse SKESK, skipping.");
                    errors++;
                } else {
                    param.skesks.push_back(skey);
                }
            } else if ((tag == PGP_PKT_SE_DATA) || (tag == PGP_PKT_SE_IP_DATA) ||
                       (tag == PGP_PKT_AEAD_ENCRYPTED)) {
                return QEL_SUCCESS;
            } else {
                QEL_LOG("unknown packet type: %d", tag);
                return QEL_ERROR_BAD_FORMAT;
            }
            // Checked after each packet, dropped ones included, so a run of broken packets cannot
            // keep the loop going. Exactly PGP_MAX_RECIPIENTS packets pass, and the next one
            // aborts the message.
            if (errors + param.skesks.size() + param.pkesks.size() > PGP_MAX_RECIPIENTS) {
                QEL_LOG("Too many recipients of the encrypted message. Aborting.");
                return QEL_ERROR_BAD_STATE;
            }
        }
    } catch (const qel::qel_exception &e) {
        // init_encrypted_src calls this function outside its own try block and closes the source
        // on an error code, so an exception must become a code here.
        QEL_LOG("%s: %d", e.what(), static_cast<int>(e.code()));
        return e.code();
    } catch (const std::bad_alloc &) {
        return QEL_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_UNKNOWN;
    }
}

// The data packet's header and what starts its body: the version byte of tag 18, the AEAD header
// of tag 20.
qel_result_t
read_data_header(pgp_source_encrypted_param_t &param)
{
    // Reads the header of the data packet that read_sesskeys left unread and fills pkt.hdr, on
    // which the switch below depends.
    qel_result_t ret = init_packet_params(&param.pkt);
    if (ret) {
        return ret;
    }
    // Taken only after init_packet_params, so that it is the source which that call left in `pkt`.
    pgp_source_t &body = *param.pkt.readsrc;
    switch (param.pkt.hdr.tag) {
    case PGP_PKT_SE_DATA:
        // Tag 9 has no version byte: its body starts with the encrypted prefix, which is left for
        // the key check.
        param.auth_type = PGP_AUTH_NONE;
        return QEL_SUCCESS;
    case PGP_PKT_SE_IP_DATA: {
        uint8_t version = 0;
        // The version byte is consumed here, so that the key check finds the encrypted prefix at
        // the front of the body, as it does with tag 9.
        if (!body.read_eq(&version, 1)) {
            return QEL_ERROR_FILE_READ;
        }
        if (version != 1) {
            QEL_LOG("unknown SEIPD version: %d", static_cast<int>(version));
            return QEL_ERROR_BAD_FORMAT;
        }
        param.auth_type = PGP_AUTH_MDC;
        return QEL_SUCCESS;
    }
    case PGP_PKT_AEAD_ENCRYPTED: {
        param.auth_type = PGP_AUTH_AEAD;
        uint8_t hdr[4] = {};
        // Peeked first because get_aead_src_hdr consumes these bytes and stores them as separate
        // fields, while the associated data below needs them in their raw form.
        if (!body.peek_eq(hdr, sizeof(hdr))) {
            return QEL_ERROR_FILE_READ;
        }
        if (!get_aead_src_hdr(&body, &param.aead_hdr)) {
            QEL_LOG("failed to read AEAD header");
            return QEL_ERROR_FILE_READ;
        }
        if (param.aead_hdr.version != 1) {
            QEL_LOG("unknown aead ver: %d", param.aead_hdr.version);
            return QEL_ERROR_BAD_FORMAT;
        }
        if (!parse_aead_chunk_size(param.aead_hdr.csize, &param.chunk_len)) {
            return QEL_ERROR_BAD_FORMAT;
        }
        // Builds the associated data of the first chunk: byte 0 is the packet tag, bytes 1 to 4
        // the raw header, bytes 5 to 12 the chunk index, still 0. That makes 1 + 4 + 8 = 13 bytes,
        // PGP_AEAD_AD_CHUNK; the rest of the array is room for the total length that the final tag
        // adds.
        param.aead_ad[0] = param.pkt.hdr.header[0];
        std::memcpy(param.aead_ad + 1, hdr, sizeof(hdr));
        std::memset(param.aead_ad + 5, 0, 8);
        param.aead_ad_len = PGP_AEAD_AD_CHUNK;
        return QEL_SUCCESS;
    }
    default:
        QEL_LOG("unknown packet type: %d", static_cast<int>(param.pkt.hdr.tag));
        return QEL_ERROR_BAD_FORMAT;
    }
}

// Starts decrypting the data with a candidate session key: true once the data confirmed it.
bool
start_with_key(pgp_source_encrypted_param_t &param, pgp_symm_alg_t alg, const uint8_t *key)
{
    if (param.auth_type == PGP_AUTH_AEAD) {
        return encrypted_start_aead(param, alg, key);
    }
    return encrypted_decrypt_cfb_header(param, alg, key);
}

// One public-key packet opened with one secret key.
bool
decrypt_pkesk(pgp_source_encrypted_param_t &param,
              pgp_pk_sesskey_t &            pkesk,
              qel::Key &                    key,
              qel::SecurityContext &        secctx)
{
    std::unique_ptr<pgp::EncMaterial> encmat = pkesk.parse_material();
    if (!encmat) {
        return false;
    }
    pgp::KeyMaterial *material = key.material();
    if (!material) {
        return false;
    }
    // valid() reports the outcome of validate(), so the two calls must stay in this order and
    // ahead of the decryption.
    material->validate(secctx, false);
    if (!material->valid()) {
        QEL_LOG("Attempt to decrypt using the key with invalid material.");
        return false;
    }
    // The cipher as the packet material states it. It stands for algorithms that keep the cipher
    // id outside the encrypted part; for the others the first decrypted byte replaces it below.
    pkesk.salg = encmat->salg;
    if (!check_enforce_aes_v3_pkesk(pkesk.alg, pkesk.salg, PGP_PKSK_V3)) {
        QEL_LOG("For the given asymmetric encryption algorithm in the PKESK, only AES is allowed "
                "but another algorithm has been detected.");
        return false;
    }
    if (pkesk.alg == PGP_PKA_ECDH) {
        auto *ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(encmat.get());
        if (!ecdh) {
            return false;
        }
        // The key derivation takes what it needs of it (the leftmost 20 bytes of a v5 one).
        ecdh->enc.fp = key.fp().vec();
    }

    qel::secure_bytes plain;
    // decrypt returns a result code, so a nonzero value, the true branch, is the failure.
    if (material->decrypt(secctx, plain, *encmat)) {
        return false;
    }
    size_t pos = 0;
    // The decrypted bytes are an optional cipher id, the key and an optional two-byte checksum.
    // `pos` is where the key starts: 1 behind an id, otherwise 0.
    if (do_encrypt_pkesk_v3_alg_id(pkesk.alg)) {
        if (plain.empty()) {
            return false;
        }
        pkesk.salg = static_cast<pgp_symm_alg_t>(plain[0]);
        pos = 1;
    }
    // With an id, a checksum and a 32-byte AES-256 key, `plain` must have 1 + 32 + 2 = 35 bytes:
    // 35 - 1 equals 32 + 2. A cipher without a known key size gives 0 and is refused. `pos` is 1
    // only when `plain` is not empty, so the subtraction cannot wrap, and the exact match keeps
    // the checksum loop and the copy below inside the buffer.
    const size_t keylen = pgp_key_size(pkesk.salg);
    const bool   checksum = have_pkesk_checksum(pkesk.alg);
    if (!keylen || (plain.size() - pos != keylen + (checksum ? 2 : 0))) {
        QEL_LOG("invalid symmetric key length");
        return false;
    }
    if (checksum) {
        // The checksum is the sum of the key bytes modulo 65536, stored high byte first. Sixteen
        // bytes of 0xFF add up to 4080, or 0x0FF0, so the stored bytes must be 0x0F 0xF0.
        unsigned sum = 0;
        for (size_t i = 0; i < keylen; i++) {
            sum += plain[pos + i];
        }
        sum &= 0xFFFF;
        unsigned   stored = (plain[pos + keylen] << 8) | plain[pos + keylen + 1];
        const bool match = sum == stored;
        // Both sums tell something about the key, so they are wiped on either outcome; `match` has
        // to be computed before that.
        secure_clear(&sum, sizeof(sum));
        secure_clear(&stored, sizeof(stored));
        if (!match) {
            QEL_LOG("wrong checksum");
            return false;
        }
    }
    // A good length and checksum only make the key a candidate: the data packet has the last word
    // in start_with_key.
    SessionKey sesskey;
    std::memcpy(sesskey.data(), plain.data() + pos, keylen);
    return start_with_key(param, pkesk.salg, sesskey.data());
}

// Locks a key that was locked before an attempt, on every way out of it.
class Relock {
    // Held by reference, so the key must outlive this object. `was_locked_` is the state from
    // before the attempt and has to be read before unlock is called.
    qel::Key &key_;
    bool      was_locked_;

  public:
    Relock(qel::Key &key, bool was_locked) : key_(key), was_locked_(was_locked) {}
    Relock(const Relock &) = delete;
    Relock &operator=(const Relock &) = delete;
    ~Relock()
    {
        // A key that was already unlocked when the search met it stays unlocked, and one whose
        // unlock failed is still locked and needs nothing.
        if (was_locked_ && !key_.is_locked()) {
            key_.lock();
        }
    }
};

// The secret-key search over the public-key packets; `err` keeps the code to report.
bool
try_pkesks(pgp_source_encrypted_param_t &param, qel_result_t &err)
{
    pgp_parse_handler_t &handler = param.ctx->handler;
    if (!handler.key_provider) {
        QEL_LOG("no key provider");
        err = QEL_ERROR_BAD_PARAMETERS;
        return false;
    }
    if (!handler.ctx || !handler.ctx->ctx) {
        QEL_LOG("no security context");
        err = QEL_ERROR_BAD_PARAMETERS;
        return false;
    }
    qel::SecurityContext &secctx = *handler.ctx->ctx;
    // Runs across all packets, unlike `tried`, which starts empty for each one; many hidden
    // packets therefore share one budget of repeated requests.
    unsigned              hidden_attempts = 0;

    for (auto &pkesk : param.pkesks) {
        qel::KeyIDSearch search(pkesk.key_id);
        const bool       hidden = search.hidden();
        // Keys already tried for this packet: a provider that has no other candidate answers
        // the same key again, and trying it again cannot help.
        std::vector<const qel::Key *> tried;
        while (true) {
            // No key ends the work on this packet only; the outer loop goes on with the next one.
            qel::Key *key = handler.key_provider->request_key(search, PGP_OP_DECRYPT, true);
            if (!key) {
                break;
            }
            if (hidden) {
                if (std::find(tried.begin(), tried.end(), key) != tried.end()) {
                    break;
                }
                tried.push_back(key);
                hidden_attempts++;
            }
            // A packet that names its key gets a single request. For hidden ones the first 63
            // attempts allow another request and the 64th does not. The limit is tested after the
            // request, so each hidden packet beyond it still gets one key tried.
            const bool repeat = hidden && (hidden_attempts < PGP_MAX_HIDDEN_ATTEMPTS);

            // A hidden packet gives no key ID to match, so the algorithm is compared to pass over
            // keys that cannot fit. A key that fails these tests is not an error: control drops to
            // the `repeat` test, which may ask for another.
            if (key->is_secret() && key->has_secret() && key->can_encrypt() &&
                (!hidden || (key->alg() == pkesk.alg))) {
                const bool was_locked = key->is_locked();
                bool       unlocked = !was_locked;
                // Locked again whichever way the attempt ends.
                Relock relock(*key, was_locked);
                // A missing password provider or a wrong password rules out this key only. The
                // code is kept in `err`, and the search goes on with the next key or packet.
                if (was_locked) {
                    if (!handler.password_provider) {
                        QEL_LOG("no password provider");
                        err = QEL_ERROR_BAD_PARAMETERS;
                    } else if (key->unlock(*handler.password_provider, PGP_OP_DECRYPT)) {
                        unlocked = true;
                    } else {
                        err = QEL_ERROR_BAD_PASSWORD;
                    }
                }
                bool opened = false;
                if (unlocked) {
                    // A wrong hidden candidate is the expected case: keep its failures quiet.
                    qel::LogStop quiet(hidden);
                    opened = decrypt_pkesk(param, pkesk, *key, secctx);
                }
                if (opened) {
                    // Kept for the report in find_session_key. The return below runs the Relock
                    // destructor, so the key is locked again after the callback, not before it.
                    param.salg = pkesk.salg;
                    if (handler.on_decryption_start) {
                        handler.on_decryption_start(&pkesk, nullptr, handler.param);
                    }
                    return true;
                }
            }
            if (!repeat) {
                break;
            }
        }
    }
    return false;
}

// The session key of one password packet under one password into `sesskey` and `alg`; false
// when the packet cannot be tried (`usable` stays false) or the password is wrong for it.
bool
open_skesk(const pgp_source_encrypted_param_t &param,
           const pgp_sk_sesskey_t &            skesk,
           const char *                        password,
           SessionKey &                        sesskey,
           pgp_symm_alg_t &                    alg,
           bool &                              usable)
{
    // Stays false on each return that comes before a password could be judged. try_skesks uses
    // this to tell a wrong password from a message whose packets cannot be tried at all.
    usable = false;
    const size_t keysize = pgp_key_size(skesk.alg);
    if (!keysize) {
        return false;
    }
    // The derived key is wiped whatever the outcome.
    SessionKey derived;
    if (!pgp_s2k_derive_key(&skesk.s2k, password, derived.data(), keysize)) {
        return false;
    }

    if (skesk.version == PGP_V4) {
        // Without an encrypted key in the packet, the key derived from the password is itself the
        // session key, for the packet's own cipher. Any password gets this far, so only the data
        // can show a wrong one.
        if (!skesk.enckeylen) {
            usable = true;
            std::memcpy(sesskey.data(), derived.data(), keysize);
            alg = skesk.alg;
            return true;
        }
        pgp_crypt_t crypt{};
        if (!pgp_cipher_cfb_start(&crypt, skesk.alg, derived.data(), nullptr)) {
            pgp_cipher_cfb_finish(&crypt);
            return false;
        }
        SessionKey plain;
        pgp_cipher_cfb_decrypt(&crypt, plain.data(), skesk.enckey, skesk.enckeylen);
        pgp_cipher_cfb_finish(&crypt);
        // A wrong password gives a random cipher byte: as wrong a password as any other.
        usable = true;
        // The decrypted bytes are a cipher id and then the key. With 33 encrypted bytes, only an
        // id whose key size is 32 passes. There is no checksum, so a wrong password can pass by
        // chance and the data check has to catch it.
        const auto   salg = static_cast<pgp_symm_alg_t>(plain[0]);
        const size_t salglen = pgp_key_size(salg);
        if (!salglen || (salglen != skesk.enckeylen - 1u) || !pgp_block_size(salg)) {
            return false;
        }
        std::memcpy(sesskey.data(), plain.data() + 1, salglen);
        alg = salg;
        return true;
    }

    // Version 5: the session key under AEAD, for AEAD data only.
    const size_t taglen = pgp_cipher_aead_tag_len(skesk.aalg);
    // Needs the AEAD header that read_data_header has stored before the search. The packet must
    // hold exactly one key and its tag: for AES-256 with a 16-byte tag, 32 + 16 = 48 bytes. This
    // also bounds what is written to `sesskey`.
    const size_t ekeylen = pgp_key_size(param.aead_hdr.ealg);
    if (!taglen || !ekeylen || (taglen + ekeylen != skesk.enckeylen)) {
        QEL_LOG("CEK len/alg mismatch");
        return false;
    }
    pgp_crypt_t crypt{};
    if (!pgp_cipher_aead_init(&crypt, skesk.alg, skesk.aalg, derived.data(), true)) {
        pgp_cipher_aead_destroy(&crypt);
        return false;
    }
    if (!encrypted_sesk_set_ad(crypt, skesk)) {
        QEL_LOG("failed to set ad");
        pgp_cipher_aead_destroy(&crypt);
        return false;
    }
    uint8_t      nonce[PGP_AEAD_MAX_NONCE_LEN] = {};
    const size_t noncelen = pgp_cipher_aead_nonce(skesk.aalg, skesk.iv, nonce, 0);
    // Set before the tag is checked, so that a failed tag counts as a wrong password and the user
    // may be asked again.
    usable = true;
    const bool ok = pgp_cipher_aead_start(&crypt, nonce, noncelen) &&
                    pgp_cipher_aead_finish(&crypt, sesskey.data(), skesk.enckey, skesk.enckeylen);
    pgp_cipher_aead_destroy(&crypt);
    if (!ok) {
        return false;
    }
    // The cipher comes from the data packet's header, whose key size was matched against the
    // packet above.
    alg = param.aead_hdr.ealg;
    return true;
}

// The password search over the password packets; `err` keeps the code to report. False with
// `refused` set when the provider gave no password.
bool
try_skesks(pgp_source_encrypted_param_t &param, qel_result_t &err, bool &refused)
{
    pgp_parse_handler_t &handler = param.ctx->handler;
    if (!handler.password_provider) {
        QEL_LOG("no password provider");
        err = QEL_ERROR_BAD_PARAMETERS;
        return false;
    }
    // Each password is tried on all password packets before the next one is asked for, since it
    // may belong to any of them.
    for (int attempt = 0; attempt < PGP_MAX_PASSWORD_TRIES; attempt++) {
        qel::secure_array<char, 256> password;
        pgp_password_ctx_t           pctx(PGP_OP_DECRYPT_SYM, nullptr);
        if (!pgp_request_password(
              handler.password_provider, &pctx, password.data(), password.size())) {
            // No password ends the search at once, without using up the remaining tries. `refused`
            // makes find_session_key return without the on_decryption_info report.
            refused = true;
            err = QEL_ERROR_BAD_PASSWORD;
            return false;
        }
        bool any_usable = false;
        for (auto &skesk : param.skesks) {
            SessionKey     sesskey;
            pgp_symm_alg_t alg = PGP_SA_UNKNOWN;
            bool           usable = false;
            bool           opened =
              open_skesk(param, skesk, password.data(), sesskey, alg, usable);
            any_usable = any_usable || usable;
            if (!opened) {
                continue;
            }
            if ((param.auth_type == PGP_AUTH_AEAD) &&
                (alg != param.aead_hdr.ealg || !pgp_key_size(param.aead_hdr.ealg))) {
                // A version 4 packet of another cipher than the data's cannot be its key.
                continue;
            }
            if (!start_with_key(param, alg, sesskey.data())) {
                if ((skesk.version == PGP_V5) && (param.auth_type == PGP_AUTH_AEAD)) {
                    // The packet's own tag proved the password and the session key: the data
                    // itself is damaged, and asking for the password again cannot help.
                    param.salg = alg;
                    param.integrity_failed = true;
                    err = QEL_ERROR_BAD_STATE;
                    return false;
                }
                // In the other cases the packet may have opened under a wrong password, so a
                // failed data check only moves on to the next packet.
                continue;
            }
            param.salg = alg;
            if (handler.on_decryption_start) {
                handler.on_decryption_start(nullptr, &skesk, handler.param);
            }
            return true;
        }
        // Gives the on_decryption_info report a cipher even when no password opens the message, as
        // AEAD data names it in its header.
        if ((param.auth_type == PGP_AUTH_AEAD) && pgp_block_size(param.aead_hdr.ealg)) {
            param.salg = param.aead_hdr.ealg;
        }
        // When no packet could be tried, another password would change nothing, so the search
        // stops before the tries are used up.
        if (!any_usable) {
            QEL_LOG("no supported sk available");
            err = QEL_ERROR_NOT_SUPPORTED;
            return false;
        }
        // Replaces any code the secret-key search left; after the last try it is the one reported.
        err = QEL_ERROR_BAD_PASSWORD;
    }
    return false;
}

// Runs the search in order: secret keys first, passwords only if those fail or there are no
// public-key packets. The recipients are reported before any key or password is asked for.
qel_result_t
find_session_key(pgp_source_encrypted_param_t &param)
{
    pgp_parse_handler_t &handler = param.ctx->handler;
    if (handler.on_recipients) {
        handler.on_recipients(param.pkesks, param.skesks, handler.param);
    }
    // A starting value that the searches overwrite with something more exact. With neither kind of
    // packet it stays QEL_SUCCESS, which the end of the function turns into
    // QEL_ERROR_NO_SUITABLE_KEY.
    qel_result_t err = param.pkesks.empty() ? QEL_SUCCESS : QEL_ERROR_NO_SUITABLE_KEY;
    bool         found = !param.pkesks.empty() && try_pkesks(param, err);
    if (!found && !param.skesks.empty()) {
        bool refused = false;
        found = try_skesks(param, err, refused);
        if (refused) {
            // Damaged data outranks the refusal: an earlier candidate looked like the right key,
            // so a password error would mislead the user.
            if (param.integrity_failed) {
                QEL_LOG("the encrypted data failed its integrity check");
                return QEL_ERROR_BAD_STATE;
            }
            return err;
        }
    }
    // Reached with or without a key, so the handler learns the protection and cipher of a message
    // that could not be opened too.
    if (handler.on_decryption_info) {
        handler.on_decryption_info(
          param.auth_type == PGP_AUTH_MDC, param.aead_hdr.aalg, param.salg, handler.param);
    }
    if (!found) {
        QEL_LOG("failed to obtain decrypting key or password");
        if (param.integrity_failed) {
            QEL_LOG("the encrypted data failed its integrity check");
            return QEL_ERROR_BAD_STATE;
        }
        return err ? err : QEL_ERROR_NO_SUITABLE_KEY;
    }
    if (param.auth_type == PGP_AUTH_NONE) {
        QEL_LOG("Warning: the message has no integrity protection: it may have been modified");
    }
    // `err` may still hold the code of a key or password that failed before the right one was
    // found; it no longer matters.
    return QEL_SUCCESS;
}

} // namespace

pgp_source_encrypted_param_t::~pgp_source_encrypted_param_t()
{
    release_cipher();
}

void
pgp_source_encrypted_param_t::release_cipher() noexcept
{
    // Without a started cipher there is nothing to release, and clearing the flag at the end makes
    // a second call harmless, such as the one from the destructor.
    if (!started) {
        return;
    }
    // `auth_type` tells which kind of state `decrypt` holds, so it must not change while `started`
    // is set.
    if (auth_type == PGP_AUTH_AEAD) {
        pgp_cipher_aead_destroy(&decrypt);
    } else {
        pgp_cipher_cfb_finish(&decrypt);
    }
    started = false;
}

// Consumes the four fixed bytes and then a nonce whose length depends on the algorithm. On failure
// part of the header may already be consumed and `hdr` partly filled, so the caller has to give up
// on the packet.
bool
get_aead_src_hdr(pgp_source_t *src, pgp_aead_hdr_t *hdr)
{
    uint8_t hbuf[4] = {};
    if (!src || !hdr || !src->read_eq(hbuf, sizeof(hbuf))) {
        return false;
    }
    hdr->version = hbuf[0];
    hdr->ealg = static_cast<pgp_symm_alg_t>(hbuf[1]);
    hdr->aalg = static_cast<pgp_aead_alg_t>(hbuf[2]);
    hdr->csize = hbuf[3];
    // Zero means an algorithm without a known nonce length; going on would leave the nonce unread
    // and take its bytes for ciphertext.
    const size_t ivlen = pgp_cipher_aead_nonce_len(hdr->aalg);
    if (!ivlen) {
        QEL_LOG("wrong aead nonce length: alg %d", static_cast<int>(hbuf[2]));
        return false;
    }
    if (!src->read_eq(hdr->iv, ivlen)) {
        return false;
    }
    hdr->ivlen = ivlen;
    return true;
}

// Turns the header's size byte into a length: 0 gives 1 << 6 = 64 bytes, and each step up doubles
// it. `chunklen` is left untouched when the byte is refused.
bool
parse_aead_chunk_size(uint8_t bits, size_t *chunklen)
{
    // The input must not choose how much plaintext is held before its tag is checked.
    if (bits > PGP_AEAD_MAX_CHUNK_BITS) {
        QEL_LOG("too large chunk size: %d", static_cast<int>(bits));
        return false;
    }
    *chunklen = size_t(1) << (bits + 6);
    return true;
}

// Sets up `src` as the decrypting layer over `readsrc`. It succeeds only when a session key was
// confirmed; on any error after the set-up of `src`, the source is closed before the code is
// returned.
qel_result_t
init_encrypted_src(pgp_processing_ctx_t *ctx, pgp_source_t *src, pgp_source_t *readsrc)
{
    if (!ctx || !src || !readsrc) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!init_src_common(src, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_source_encrypted_param_t();
    if (!param) {
        src->close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->pkt.readsrc = readsrc;
    param->ctx = ctx;
    // Attached together with close_fn before anything is read, so that src->close() can release
    // the state on every later failure.
    src->param = param;
    src->type = PGP_STREAM_ENCRYPTED;
    src->close_fn = encrypted_src_close;
    src->finish_fn = encrypted_src_finish;
    src->read_fn = encrypted_src_read_cfb;

    // The order follows the input: session-key packets, then the data header. Both must be done
    // before the search, which needs the packet lists, auth_type and the AEAD header.
    qel_result_t ret = read_sesskeys(*param);
    if (!ret) {
        ret = read_data_header(*param);
    }
    if (!ret) {
        if (param->auth_type == PGP_AUTH_AEAD) {
            src->read_fn = encrypted_src_read_aead;
        }
        try {
            // The search runs key and password providers and callbacks that may throw; each
            // exception becomes a code, so that the close below is still reached.
            ret = find_session_key(*param);
        } catch (const qel::qel_exception &e) {
            QEL_LOG("%s: %d", e.what(), static_cast<int>(e.code()));
            ret = e.code();
        } catch (const std::bad_alloc &) {
            ret = QEL_ERROR_OUT_OF_MEMORY;
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            ret = QEL_ERROR_UNKNOWN;
        }
    }
    if (ret) {
        src->close();
    }
    return ret;
}
