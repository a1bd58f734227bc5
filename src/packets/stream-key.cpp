#include "packets/stream-key.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <botan/mem_ops.h>

#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/exception.h"
#include "lib/key_material.h"
#include "lib/logging.h"

/* -------------------------------------------------------------------------------------------
 * Key packet records
 * ----------------------------------------------------------------------------------------- */

namespace {

constexpr size_t SHA1_CHECK_SIZE = 20;
constexpr size_t SUM16_CHECK_SIZE = 2;

// The protection byte of a packet other than 0, 254 and 255 names the cipher of a key
// protected the pre-S2K way.
bool
is_known_usage(uint32_t usage)
{
    return (usage == PGP_S2KU_NONE) || (usage == PGP_S2KU_ENCRYPTED) ||
           (usage == PGP_S2KU_ENCRYPTED_AND_HASHED);
}

uint16_t
sum16(const uint8_t *data, size_t len)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < len; i++) {
        sum = static_cast<uint16_t>(sum + data[i]);
    }
    return sum;
}

// Protection fields as make_s2k_params writes them, without touching the packet.
void
add_s2k_params(pgp_packet_body_t &body, const pgp_key_protection_t &prot, pgp_version_t version)
{
    if (!prot.opaque.empty()) {
        body.add(prot.opaque.data(), prot.opaque.size());
        return;
    }
    switch (prot.s2k.usage) {
    case PGP_S2KU_NONE:
        return;
    case PGP_S2KU_ENCRYPTED:
    case PGP_S2KU_ENCRYPTED_AND_HASHED: {
        // Only 16 serial bytes are kept: a longer length would go out with a short serial.
        if ((prot.s2k.specifier == PGP_S2KS_EXPERIMENTAL) &&
            (prot.s2k.gpg_ext_num == PGP_S2K_GPG_SMARTCARD) &&
            (prot.s2k.gpg_serial_len > PGP_MAX_S2K_SERIAL)) {
            QEL_LOG("wrong card serial length");
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        body.add_byte(prot.symm_alg);
        body.add(prot.s2k, version);
        if (prot.s2k.specifier == PGP_S2KS_EXPERIMENTAL) {
            return;
        }
        size_t blsize = pgp_block_size(prot.symm_alg);
        if (!blsize) {
            QEL_LOG("wrong block size");
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        body.add(prot.iv, blsize);
        return;
    }
    default:
        QEL_LOG("wrong s2k usage");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

// Byte count of the protection fields of a version 5 packet.
uint8_t
s2k_params_len(const pgp_key_protection_t &prot, pgp_version_t version)
{
    pgp_packet_body_t body(PGP_PKT_RESERVED);
    add_s2k_params(body, prot, version);
    if (body.size() > 0xff) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return static_cast<uint8_t>(body.size());
}

// AEAD protection fields (cipher, AEAD algorithm, S2K, IV) into prot.opaque. A version 5
// packet counts them; without the count the IV is taken to be one cipher block, as OpenPGP.js
// writes it. Cipher and S2K are also read into the record where they can be, for display only.
qel_result_t
read_opaque_protection(pgp_key_pkt_t &key, pgp_packet_body_t &pkt)
{
    pgp_key_protection_t &prot = key.sec_protection;
    size_t                avail = (key.version == PGP_V5) ? key.v5_s2k_len : pkt.left();
    if (avail > pkt.left()) {
        QEL_LOG("failed to read key protection");
        return QEL_ERROR_BAD_FORMAT;
    }
    pgp_packet_body_t fields(pkt.cur(), avail);
    uint8_t           salg = 0;
    uint8_t           aalg = 0;
    if (!fields.get(salg) || !fields.get(aalg)) {
        QEL_LOG("failed to read key protection (symmetric alg)");
        return QEL_ERROR_BAD_FORMAT;
    }
    // An S2K of a kind not known here still leaves a counted packet readable.
    pgp_s2k_t s2k{};
    bool      known = fields.get(s2k);
    if (key.version != PGP_V5) {
        if (!known) {
            QEL_LOG("failed to read key protection (s2k)");
            return QEL_ERROR_BAD_FORMAT;
        }
        size_t blsize = pgp_block_size(static_cast<pgp_symm_alg_t>(salg));
        if (!blsize || (fields.left() < blsize)) {
            QEL_LOG("failed to read iv");
            return QEL_ERROR_BAD_FORMAT;
        }
        avail = fields.pos() + blsize;
    }
    prot.opaque.assign(pkt.cur(), pkt.cur() + avail);
    pkt.skip(avail);
    prot.symm_alg = static_cast<pgp_symm_alg_t>(salg);
    if (known) {
        s2k.usage = prot.s2k.usage;
        prot.s2k = std::move(s2k);
    }
    return QEL_SUCCESS;
}

// Reads everything of a key packet body after the header into `key`.
qel_result_t
parse_key_body(pgp_key_pkt_t &key, pgp_packet_body_t &pkt)
{
    key.tag = pkt.tag();
    uint8_t ver = 0;
    if (!pkt.get(ver)) {
        QEL_LOG("unable to retrieve key packet version");
        return QEL_ERROR_BAD_FORMAT;
    }
    if ((ver < PGP_V2) || (ver > PGP_V5)) {
        QEL_LOG("wrong key packet version");
        return QEL_ERROR_BAD_FORMAT;
    }
    key.version = static_cast<pgp_version_t>(ver);

    if (!pkt.get(key.creation_time)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    if ((key.version < PGP_V4) && !pkt.get(key.v3_days)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    uint8_t alg = 0;
    if (!pkt.get(alg)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    key.alg = static_cast<pgp_pubkey_alg_t>(alg);

    key.material = pgp::KeyMaterial::create(key.alg);
    if (!key.material) {
        QEL_LOG("unknown key algorithm: %d", static_cast<int>(alg));
        return QEL_ERROR_BAD_FORMAT;
    }
    if ((key.version < PGP_V4) && !is_rsa_key_alg(key.alg)) {
        QEL_LOG("wrong v3 pk algorithm");
        return QEL_ERROR_BAD_FORMAT;
    }
    if (key.version == PGP_V5) {
        if (!pkt.get(key.v5_pub_len)) {
            QEL_LOG("failed to get v5 octet count field");
            return QEL_ERROR_BAD_FORMAT;
        }
        if (is_public_key_pkt(key.tag) && (key.v5_pub_len != pkt.left())) {
            QEL_LOG("v5 octet count mismatch");
            return QEL_ERROR_BAD_FORMAT;
        }
    }
    if (!key.material->parse(pkt)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    key.pub_data.assign(pkt.data(), pkt.data() + pkt.pos());

    if (!is_secret_key_pkt(key.tag)) {
        if (pkt.left()) {
            QEL_LOG("extra %zu bytes in key packet", pkt.left());
            return QEL_ERROR_BAD_FORMAT;
        }
        return QEL_SUCCESS;
    }

    pgp_key_protection_t &prot = key.sec_protection;
    uint8_t               usage = 0;
    if (!pkt.get(usage)) {
        QEL_LOG("failed to read key protection");
        return QEL_ERROR_BAD_FORMAT;
    }
    prot.s2k.usage = static_cast<pgp_s2k_usage_t>(usage);
    prot.cipher_mode = PGP_CIPHER_MODE_CFB;
    if ((key.version == PGP_V5) && !pkt.get(key.v5_s2k_len)) {
        QEL_LOG("failed to read v5 s2k len");
        return QEL_ERROR_BAD_FORMAT;
    }

    const size_t fields_start = pkt.pos();
    bool         need_iv = true;
    switch (usage) {
    case PGP_S2KU_NONE:
        need_iv = false;
        break;
    case PGP_S2KU_AEAD: {
        // The key stays usable by its public part; only unlocking it is refused.
        qel_result_t ret = read_opaque_protection(key, pkt);
        if (ret) {
            return ret;
        }
        need_iv = false;
        break;
    }
    case PGP_S2KU_ENCRYPTED:
    case PGP_S2KU_ENCRYPTED_AND_HASHED: {
        uint8_t salg = 0;
        if (!pkt.get(salg)) {
            QEL_LOG("failed to read key protection (symmetric alg)");
            return QEL_ERROR_BAD_FORMAT;
        }
        if (!pkt.get(prot.s2k)) {
            QEL_LOG("failed to read key protection (s2k)");
            return QEL_ERROR_BAD_FORMAT;
        }
        // The record keeps at most 16 serial bytes; a longer serial would leave its tail in the
        // secret data and come out of any rewrite garbled, so such a packet is not taken.
        if ((prot.s2k.specifier == PGP_S2KS_EXPERIMENTAL) &&
            (prot.s2k.gpg_ext_num == PGP_S2K_GPG_SMARTCARD) &&
            (prot.s2k.gpg_serial_len > PGP_MAX_S2K_SERIAL)) {
            QEL_LOG("card serial of %d bytes is too long",
                    static_cast<int>(prot.s2k.gpg_serial_len));
            return QEL_ERROR_BAD_FORMAT;
        }
        prot.symm_alg = static_cast<pgp_symm_alg_t>(salg);
        need_iv = prot.s2k.specifier != PGP_S2KS_EXPERIMENTAL;
        break;
    }
    default:
        // Pre-S2K protection: the byte is the cipher, the key is the MD5 of the password.
        prot.symm_alg = static_cast<pgp_symm_alg_t>(usage);
        prot.s2k.usage = PGP_S2KU_ENCRYPTED;
        prot.s2k.specifier = PGP_S2KS_SIMPLE;
        prot.s2k.hash_alg = PGP_HASH_MD5;
        break;
    }

    if (need_iv) {
        size_t blsize = pgp_block_size(prot.symm_alg);
        if (!blsize || !pkt.get(prot.iv, blsize)) {
            QEL_LOG("failed to read iv");
            return QEL_ERROR_BAD_FORMAT;
        }
    }

    if (key.version == PGP_V5) {
        // The protection fields must be what their count says, or a reader that goes by the
        // count would take other bytes for the secret values than this one does.
        if (pkt.pos() - fields_start != key.v5_s2k_len) {
            QEL_LOG("v5 s2k fields length mismatch");
            return QEL_ERROR_BAD_FORMAT;
        }
        if (!pkt.get(key.v5_sec_len)) {
            QEL_LOG("failed to read v5 secret fields length");
            return QEL_ERROR_BAD_FORMAT;
        }
        // The count covers the secret values and their check bytes, except in unprotected keys
        // written by OpenPGP.js, where it leaves out the two-byte sum.
        bool values_only = (prot.s2k.usage == PGP_S2KU_NONE) && (pkt.left() >= SUM16_CHECK_SIZE) &&
                           (key.v5_sec_len == pkt.left() - SUM16_CHECK_SIZE);
        if ((key.v5_sec_len != pkt.left()) && !values_only) {
            QEL_LOG("v5 secret fields length mismatch");
            return QEL_ERROR_BAD_FORMAT;
        }
        key.v5_sec_len_values_only = values_only;
    }
    key.sec_data.assign(pkt.cur(), pkt.data() + pkt.size());
    return QEL_SUCCESS;
}

} // namespace

pgp_key_pkt_t::pgp_key_pkt_t() = default;

pgp_key_pkt_t::pgp_key_pkt_t(const pgp_key_pkt_t &src, bool pubonly)
    : tag(src.tag), version(src.version), creation_time(src.creation_time), alg(src.alg),
      v3_days(src.v3_days), v5_pub_len(src.v5_pub_len), pub_data(src.pub_data)
{
    if (pubonly && is_secret_key_pkt(src.tag)) {
        tag = (src.tag == PGP_PKT_SECRET_KEY) ? PGP_PKT_PUBLIC_KEY : PGP_PKT_PUBLIC_SUBKEY;
    }
    if (src.material) {
        material = src.material->clone();
    }
    if (pubonly) {
        if (material) {
            material->clear_secret();
        }
        return;
    }
    sec_data = src.sec_data;
    sec_protection = src.sec_protection;
    v5_s2k_len = src.v5_s2k_len;
    v5_sec_len = src.v5_sec_len;
    v5_sec_len_values_only = src.v5_sec_len_values_only;
}

pgp_key_pkt_t::pgp_key_pkt_t(pgp_key_pkt_t &&src) noexcept
{
    *this = std::move(src);
}

pgp_key_pkt_t &
pgp_key_pkt_t::operator=(const pgp_key_pkt_t &src)
{
    // Copied aside first: a copy that fails leaves this record as it was.
    if (this != &src) {
        *this = pgp_key_pkt_t(src);
    }
    return *this;
}

pgp_key_pkt_t &
pgp_key_pkt_t::operator=(pgp_key_pkt_t &&src) noexcept
{
    if (this == &src) {
        return *this;
    }
    secure_clear(sec_data.data(), sec_data.size());
    tag = src.tag;
    version = src.version;
    creation_time = src.creation_time;
    alg = src.alg;
    v3_days = src.v3_days;
    v5_pub_len = src.v5_pub_len;
    pub_data = std::move(src.pub_data);
    material = std::move(src.material);
    sec_protection = std::move(src.sec_protection);
    sec_data = std::move(src.sec_data);
    v5_s2k_len = src.v5_s2k_len;
    v5_sec_len = src.v5_sec_len;
    v5_sec_len_values_only = src.v5_sec_len_values_only;
    return *this;
}

pgp_key_pkt_t::~pgp_key_pkt_t()
{
    secure_clear(sec_data.data(), sec_data.size());
}

qel_result_t
pgp_key_pkt_t::parse(pgp_source_t &src)
{
    int ptag = stream_pkt_type(src);
    if (!is_key_pkt(ptag)) {
        QEL_LOG("wrong key packet tag: %d", ptag);
        return QEL_ERROR_BAD_FORMAT;
    }
    // Secret-key bodies are wiped on release.
    pgp_packet_body_t pkt(static_cast<pgp_pkt_type_t>(ptag));
    qel_result_t ret = pkt.read(src);
    if (ret) {
        return ret;
    }
    // Built aside so that a failure leaves nothing half-read in this record.
    pgp_key_pkt_t key;
    ret = parse_key_body(key, pkt);
    if (ret) {
        return ret;
    }
    *this = std::move(key);
    return QEL_SUCCESS;
}

void
pgp_key_pkt_t::make_s2k_params(pgp_packet_body_t &hbody)
{
    add_s2k_params(hbody, sec_protection, version);
}

void
pgp_key_pkt_t::write(pgp_dest_t &dst)
{
    if (!is_key_pkt(tag)) {
        QEL_LOG("wrong key tag");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (pub_data.empty()) {
        fill_hashed_data();
    }

    pgp_packet_body_t pktbody(tag);
    pktbody.mark_secure(is_secret_key_pkt(tag));
    pktbody.add(pub_data);

    if (is_secret_key_pkt(tag)) {
        if ((sec_protection.s2k.specifier != PGP_S2KS_EXPERIMENTAL) && sec_data.empty()) {
            QEL_LOG("secret key data is not populated");
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        pktbody.add_byte(static_cast<uint8_t>(sec_protection.s2k.usage));
        if (version == PGP_V5) {
            pktbody.add_byte(v5_s2k_len);
        }
        pgp_packet_body_t s2kbody(PGP_PKT_RESERVED);
        make_s2k_params(s2kbody);
        pktbody.add(s2kbody.data(), s2kbody.size());
        if (version == PGP_V5) {
            size_t count = sec_data.size();
            if (v5_sec_len_values_only && (sec_protection.s2k.usage == PGP_S2KU_NONE) &&
                (count >= SUM16_CHECK_SIZE)) {
                count -= SUM16_CHECK_SIZE;
            }
            pktbody.add_uint32(static_cast<uint32_t>(count));
        }
        pktbody.add(sec_data.data(), sec_data.size());
    }
    pktbody.write(dst);
}

void
pgp_key_pkt_t::fill_hashed_data()
{
    if (version != PGP_V4) {
        QEL_LOG("unknown key version %d", static_cast<int>(version));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (!material) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    pgp_packet_body_t hbody(PGP_PKT_RESERVED);
    hbody.add_byte(version);
    hbody.add_uint32(creation_time);
    hbody.add_byte(alg);
    material->write(hbody);
    pub_data.assign(hbody.data(), hbody.data() + hbody.size());
}

/* -------------------------------------------------------------------------------------------
 * Secret-key protection
 * ----------------------------------------------------------------------------------------- */

namespace {

// Checks the check value of the plain secret data and parses the values into the key's
// material. The values are parsed into a copy first: a failure must not leave some values of a
// half-parsed (possibly wrongly decrypted) secret in the key.
qel_result_t
parse_secret_key_mpis(pgp_key_pkt_t &key, const uint8_t *mpis, size_t len)
{
    if (!mpis && len) {
        return QEL_ERROR_NULL_POINTER;
    }

    size_t check_len = 0;
    switch (key.sec_protection.s2k.usage) {
    case PGP_S2KU_NONE:
    case PGP_S2KU_ENCRYPTED: {
        if (len < SUM16_CHECK_SIZE) {
            QEL_LOG("No space for checksum.");
            return QEL_ERROR_BAD_FORMAT;
        }
        check_len = SUM16_CHECK_SIZE;
        uint16_t sum = sum16(mpis, len - check_len);
        uint16_t stored = static_cast<uint16_t>((mpis[len - 2] << 8) | mpis[len - 1]);
        if (sum != stored) {
            QEL_LOG("Wrong key checksum, got 0x%X instead of 0x%X.",
                    static_cast<unsigned>(sum), static_cast<unsigned>(stored));
            return QEL_ERROR_DECRYPTION_FAILED;
        }
        break;
    }
    case PGP_S2KU_ENCRYPTED_AND_HASHED: {
        if (len < SHA1_CHECK_SIZE) {
            QEL_LOG("No space for hash");
            return QEL_ERROR_BAD_FORMAT;
        }
        check_len = SHA1_CHECK_SIZE;
        qel::secure_array<uint8_t, SHA1_CHECK_SIZE> digest;
        try {
            auto hash = qel::Hash::create(PGP_HASH_SHA1);
            hash->add(mpis, len - check_len);
            hash->finish(digest.data());
        } catch (const std::exception &e) {
            QEL_LOG("hash calculation failed: %s", e.what());
            return QEL_ERROR_BAD_STATE;
        }
        if (!Botan::constant_time_compare(digest.data(), mpis + len - check_len, check_len)) {
            return QEL_ERROR_DECRYPTION_FAILED;
        }
        break;
    }
    default:
        QEL_LOG("unknown s2k usage: %d", static_cast<int>(key.sec_protection.s2k.usage));
        return QEL_ERROR_BAD_PARAMETERS;
    }

    if (!key.material) {
        QEL_LOG("unknown pk alg : %d", static_cast<int>(key.alg));
        return QEL_ERROR_BAD_PARAMETERS;
    }

    pgp_packet_body_t body(mpis, len - check_len);
    body.mark_secure();
    std::unique_ptr<pgp::KeyMaterial> parsed = key.material->clone();
    if (!parsed->parse_secret(body)) {
        parsed->clear_secret();
        return QEL_ERROR_BAD_FORMAT;
    }
    if (body.left()) {
        QEL_LOG("extra data in sec key");
        parsed->clear_secret();
        return QEL_ERROR_BAD_FORMAT;
    }
    parsed->clear_secret();
    // The trial on a copy proved the bytes good; the packet keeps its own material object,
    // which callers may hold across an unlock.
    pgp_packet_body_t again(mpis, len - check_len);
    again.mark_secure();
    if (!key.material->parse_secret(again)) {
        key.material->clear_secret();
        return QEL_ERROR_BAD_FORMAT;
    }
    return QEL_SUCCESS;
}

// Version 3 secret values: each of d, p, q, u keeps its bit count in the clear and the CFB state
// is resynchronised after each value; the 16-bit sum follows in the clear.
qel_result_t
decrypt_secret_key_v3(pgp_crypt_t *crypt, uint8_t *dec, const uint8_t *enc, size_t len)
{
    size_t blsize = pgp_cipher_block_size(crypt);
    if (!blsize) {
        QEL_LOG("wrong crypto");
        return QEL_ERROR_BAD_STATE;
    }
    size_t pos = 0;
    for (int idx = 0; idx < 4; idx++) {
        if (len - pos < 2) {
            QEL_LOG("bad v3 secret key data");
            return QEL_ERROR_BAD_FORMAT;
        }
        dec[pos] = enc[pos];
        dec[pos + 1] = enc[pos + 1];
        size_t bits = (static_cast<size_t>(enc[pos]) << 8) | enc[pos + 1];
        pos += 2;
        size_t bytes = (bits + 7) / 8;
        if (len - pos < bytes) {
            QEL_LOG("bad v3 secret key data");
            return QEL_ERROR_BAD_FORMAT;
        }
        if (bytes < blsize) {
            QEL_LOG("bad rsa v3 mpi len");
            return QEL_ERROR_BAD_FORMAT;
        }
        if (pgp_cipher_cfb_decrypt(crypt, dec + pos, enc + pos, bytes)) {
            return QEL_ERROR_BAD_FORMAT;
        }
        pos += bytes;
        pgp_cipher_cfb_resync(crypt, enc + pos - blsize);
    }
    if (len - pos != 2) {
        return QEL_ERROR_BAD_FORMAT;
    }
    dec[pos] = enc[pos];
    dec[pos + 1] = enc[pos + 1];
    return QEL_SUCCESS;
}

qel_result_t
decrypt_protected(pgp_key_pkt_t &key, const char *password)
{
    const pgp_key_protection_t &prot = key.sec_protection;
    if (prot.cipher_mode != PGP_CIPHER_MODE_CFB) {
        QEL_LOG("unsupported secret key encryption mode");
        return QEL_ERROR_BAD_PARAMETERS;
    }

    qel::secure_array<uint8_t, PGP_MAX_KEY_SIZE> keybuf;
    size_t                                       keysize = pgp_key_size(prot.symm_alg);
    if (!keysize || (keysize > keybuf.size()) ||
        !pgp_s2k_derive_key(&prot.s2k, password, keybuf.data(), keysize)) {
        QEL_LOG("failed to derive key");
        return QEL_ERROR_BAD_PARAMETERS;
    }

    qel::secure_bytes decrypted(key.sec_data.size(), 0);
    pgp_crypt_t       crypt{};
    if (!pgp_cipher_cfb_start(&crypt, prot.symm_alg, keybuf.data(), prot.iv)) {
        QEL_LOG("failed to start cfb decryption");
        return QEL_ERROR_DECRYPTION_FAILED;
    }

    qel_result_t ret = QEL_SUCCESS;
    switch (key.version) {
    case PGP_V4:
    case PGP_V5:
        if (pgp_cipher_cfb_decrypt(
              &crypt, decrypted.data(), key.sec_data.data(), key.sec_data.size())) {
            ret = QEL_ERROR_DECRYPTION_FAILED;
        }
        break;
    case PGP_V3:
        if (!is_rsa_key_alg(key.alg)) {
            QEL_LOG("non-RSA v3 key");
            ret = QEL_ERROR_BAD_PARAMETERS;
            break;
        }
        ret = decrypt_secret_key_v3(
          &crypt, decrypted.data(), key.sec_data.data(), key.sec_data.size());
        break;
    default:
        ret = QEL_ERROR_BAD_PARAMETERS;
        break;
    }
    pgp_cipher_cfb_finish(&crypt);
    if (ret) {
        return ret;
    }
    return parse_secret_key_mpis(key, decrypted.data(), decrypted.size());
}

// The pre-S2K form (one unsalted MD5 pass over the password, 16-bit sum) is far too weak to be
// written anew: a key that comes with it is re-protected the way GnuPG protects keys.
void
upgrade_legacy_protection(pgp_key_protection_t &prot)
{
    if ((prot.s2k.usage != PGP_S2KU_ENCRYPTED) || (prot.s2k.specifier != PGP_S2KS_SIMPLE)) {
        return;
    }
    prot.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    prot.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    prot.s2k.hash_alg = PGP_HASH_SHA256;
    size_t iters = pgp_s2k_compute_iters(PGP_HASH_SHA256, 0, 0);
    prot.s2k.iterations =
      static_cast<uint32_t>(pgp_s2k_round_iterations(iters ? iters : PGP_S2K_MAX_ITERATIONS));
}

qel_result_t
encrypt_key(pgp_key_pkt_t &key, const char *password, qel::RNG &rng)
{
    if (!is_secret_key_pkt(key.tag) || !key.material || !key.material->secret()) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Changed on a copy: a failure must leave the protection that matches sec_data.
    pgp_key_protection_t prot = key.sec_protection;
    // The new protection is the one set in the record; fields kept from reading describe the
    // old secret data only.
    prot.opaque.clear();
    if (prot.s2k.usage != PGP_S2KU_NONE) {
        if (!password) {
            return QEL_ERROR_NULL_POINTER;
        }
        if (prot.cipher_mode != PGP_CIPHER_MODE_CFB) {
            QEL_LOG("unsupported secret key encryption mode");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!is_known_usage(prot.s2k.usage)) {
            QEL_LOG("unknown s2k usage: %d", static_cast<int>(prot.s2k.usage));
            return QEL_ERROR_BAD_PARAMETERS;
        }
    }

    pgp_packet_body_t body(PGP_PKT_SECRET_KEY);
    body.mark_secure();
    key.material->write_secret(body);

    if (prot.s2k.usage == PGP_S2KU_NONE) {
        uint16_t sum = sum16(body.data(), body.size());
        body.add_uint16(sum);
        uint8_t s2k_len = (key.version == PGP_V5) ? s2k_params_len(prot, key.version) : 0;
        secure_clear(key.sec_data.data(), key.sec_data.size());
        key.sec_data.assign(body.data(), body.data() + body.size());
        key.sec_protection.opaque.clear();
        if (key.version == PGP_V5) {
            key.v5_s2k_len = s2k_len;
        }
        return QEL_SUCCESS;
    }

    if (key.version < PGP_V4) {
        QEL_LOG("encryption of v3 keys is not supported");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    upgrade_legacy_protection(prot);
    // A raw count is written as its one-byte code, so derive with the count that the code
    // stands for, or the written key would not open again.
    if ((prot.s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED) && (prot.s2k.iterations >= 256)) {
        prot.s2k.iterations = static_cast<uint32_t>(pgp_s2k_round_iterations(prot.s2k.iterations));
    }

    if (prot.s2k.usage == PGP_S2KU_ENCRYPTED_AND_HASHED) {
        qel::secure_array<uint8_t, SHA1_CHECK_SIZE> digest;
        auto                                        hash = qel::Hash::create(PGP_HASH_SHA1);
        hash->add(body.data(), body.size());
        hash->finish(digest.data());
        body.add(digest.data(), digest.size());
    } else {
        body.add_uint16(sum16(body.data(), body.size()));
    }

    size_t keysize = pgp_key_size(prot.symm_alg);
    size_t blsize = pgp_block_size(prot.symm_alg);
    if (!keysize || !blsize || (keysize > PGP_MAX_KEY_SIZE)) {
        QEL_LOG("wrong symm alg");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (prot.s2k.specifier != PGP_S2KS_SIMPLE) {
        rng.get(prot.s2k.salt, pgp_s2k_t::salt_size(prot.s2k.specifier));
    }
    std::memset(prot.iv, 0, sizeof(prot.iv));
    rng.get(prot.iv, blsize);

    qel::secure_array<uint8_t, PGP_MAX_KEY_SIZE> keybuf;
    if (!pgp_s2k_derive_key(&prot.s2k, password, keybuf.data(), keysize)) {
        QEL_LOG("failed to derive key");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    pgp_crypt_t crypt{};
    if (!pgp_cipher_cfb_start(&crypt, prot.symm_alg, keybuf.data(), prot.iv)) {
        QEL_LOG("failed to start cfb encryption");
        return QEL_ERROR_ENCRYPTION_FAILED;
    }
    int res = pgp_cipher_cfb_encrypt(&crypt, body.data(), body.data(), body.size());
    pgp_cipher_cfb_finish(&crypt);
    if (res) {
        QEL_LOG("failed to start cfb encryption");
        return QEL_ERROR_ENCRYPTION_FAILED;
    }
    // Counted before anything changes: it throws for a record it cannot write.
    uint8_t s2k_len = (key.version == PGP_V5) ? s2k_params_len(prot, key.version) : 0;

    secure_clear(key.sec_data.data(), key.sec_data.size());
    key.sec_data.assign(body.data(), body.data() + body.size());
    key.sec_protection = prot;
    if (key.version == PGP_V5) {
        key.v5_s2k_len = s2k_len;
        // Encrypted data is counted whole, check value included.
        key.v5_sec_len_values_only = false;
    }
    key.material->clear_secret();
    return QEL_SUCCESS;
}

} // namespace

qel_result_t
decrypt_secret_key(pgp_key_pkt_t *key, const char *password)
{
    if (!key) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!is_secret_key_pkt(key->tag)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        if (key->material) {
            key->material->reset_validity();
        }
        if (key->sec_protection.s2k.usage == PGP_S2KU_NONE) {
            return parse_secret_key_mpis(*key, key->sec_data.data(), key->sec_data.size());
        }
        if (!key->sec_protection.opaque.empty() ||
            (key->sec_protection.s2k.usage == PGP_S2KU_AEAD)) {
            QEL_LOG("unsupported secret key protection");
            return QEL_ERROR_NOT_SUPPORTED;
        }
        if (key->sec_data.empty()) {
            QEL_LOG("No secret key data");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!password) {
            return QEL_ERROR_NULL_POINTER;
        }
        return decrypt_protected(*key, password);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_UNKNOWN;
    }
}

qel_result_t
encrypt_secret_key(pgp_key_pkt_t *key, const char *password, qel::RNG &rng)
{
    if (!key) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        return encrypt_key(*key, password, rng);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_UNKNOWN;
    }
}
