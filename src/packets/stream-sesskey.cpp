// Session-key and one-pass signature packets: parsing from a whole packet body and writing
// with a new-format header.
#include "packets/stream-sesskey.h"

#include <cstring>
#include <exception>

#include "lib/enc_material.h"
#include "lib/exception.h"
#include "lib/logging.h"

// These packets belong to the framing unit, whose name their diagnostics carry.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-packet"

/* Public-key encrypted session key */

qel_result_t
pgp_pk_sesskey_t::parse(pgp_source_t &src)
{
    // The fields are stored as they are read, so a failed parse can leave this record partly
    // overwritten; use it only after QEL_SUCCESS.
    pgp_packet_body_t pkt(PGP_PKT_PK_SESSION_KEY);
    qel_result_t      res = pkt.read(src);
    if (res) {
        return res;
    }

    uint8_t bt = 0;
    if (!pkt.get(bt)) {
        QEL_LOG("Error when reading packet version");
        return QEL_ERROR_BAD_FORMAT;
    }
    if (bt != PGP_V3) {
        QEL_LOG("wrong packet version");
        return QEL_ERROR_BAD_FORMAT;
    }
    version = static_cast<pgp_version_t>(bt);

    if (!pkt.get(key_id)) {
        QEL_LOG("failed to get key id");
        return QEL_ERROR_BAD_FORMAT;
    }
    if (!pkt.get(bt)) {
        QEL_LOG("failed to get palg");
        return QEL_ERROR_BAD_FORMAT;
    }
    // No check of the algorithm number is made here; parse_material() at the end refuses one that
    // has no material.
    alg = static_cast<pgp_pubkey_alg_t>(bt);

    // The cipher is inside the encrypted values: unknown until somebody decrypts them.
    salg = PGP_SA_UNKNOWN;
    if (!pkt.left()) {
        QEL_LOG("No encrypted material");
        return QEL_ERROR_BAD_FORMAT;
    }

    try {
        // The values have no overall length field, so whatever is left of the body belongs to
        // them.
        material_buf.assign(pkt.cur(), pkt.cur() + pkt.left());
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    }

    // Refuse now what nobody could decrypt later.
    if (!parse_material()) {
        return QEL_ERROR_BAD_FORMAT;
    }
    return QEL_SUCCESS;
}

// Sends material_buf as it stands, so a parsed packet keeps its values unchanged. For a new
// packet, set alg and key_id and call write_material() first. The cipher in salg is not written.
void
pgp_pk_sesskey_t::write(pgp_dest_t &dst) const
{
    pgp_packet_body_t pktbody(PGP_PKT_PK_SESSION_KEY);
    pktbody.add_byte(version);
    pktbody.add(key_id);
    pktbody.add_byte(alg);
    pktbody.add(material_buf);
    pktbody.write(dst);
}

// Decodes afresh from material_buf on each call and caches nothing. parse() uses it purely as a
// check and drops the result, so whoever needs the values calls it again. An algorithm that
// create() rejects by throwing ends as null, like one it has no material for.
std::unique_ptr<pgp::EncMaterial>
pgp_pk_sesskey_t::parse_material() const
{
    std::unique_ptr<pgp::EncMaterial> material;
    try {
        material = pgp::EncMaterial::create(alg);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return nullptr;
    }
    if (!material) {
        return nullptr;
    }
    // Wrapping the stored bytes in a packet body lets the material use the same field readers as
    // for a whole packet.
    pgp_packet_body_t pkt(material_buf);
    if (!material->parse(pkt)) {
        return nullptr;
    }
    if (pkt.left()) {
        QEL_LOG("extra %zu bytes in pk packet", pkt.left());
        return nullptr;
    }
    return material;
}

// The packet body serves as a scratch buffer here: its bytes are copied and its tag is never
// written. The copy comes last, so if the material's writer throws, the old material_buf survives.
// alg is not touched and has to match the material, or parse_material() will misread it.
void
pgp_pk_sesskey_t::write_material(const pgp::EncMaterial &material)
{
    pgp_packet_body_t pktbody(PGP_PKT_PK_SESSION_KEY);
    material.write(pktbody);
    material_buf.assign(pktbody.data(), pktbody.data() + pktbody.size());
}

/* Symmetric-key encrypted session key */

void
pgp_sk_sesskey_t::write(pgp_dest_t &dst) const
{
    // Only what a password can be turned into a key with; checked before the sink sees a byte.
    if ((s2k.specifier != PGP_S2KS_SIMPLE) && (s2k.specifier != PGP_S2KS_SALTED) &&
        (s2k.specifier != PGP_S2KS_ITERATED_AND_SALTED)) {
        QEL_LOG("Unexpected s2k specifier: %d", static_cast<int>(s2k.specifier));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // The counts index fixed arrays: a record that overstates them has no wire form.
    if ((enckeylen > sizeof(enckey)) || ((version == PGP_V5) && (ivlen > sizeof(iv)))) {
        QEL_LOG("wrong esk or iv length");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }

    pgp_packet_body_t pktbody(PGP_PKT_SK_SESSION_KEY);
    pktbody.add_byte(version);
    pktbody.add_byte(alg);
    if (version == PGP_V5) {
        pktbody.add_byte(aalg);
    }
    pktbody.add(s2k);
    // Version 4 has no nonce on the wire, which is why the length check above looks at ivlen for
    // version 5 alone.
    if (version == PGP_V5) {
        pktbody.add(iv, ivlen);
    }
    pktbody.add(enckey, enckeylen);
    pktbody.write(dst);
}

qel_result_t
pgp_sk_sesskey_t::parse(pgp_source_t &src)
{
    pgp_packet_body_t pkt(PGP_PKT_SK_SESSION_KEY);
    qel_result_t      res = pkt.read(src);
    if (res) {
        return res;
    }

    uint8_t bt = 0;
    // The read is tested first, so the version comparison never runs on a byte that was not there.
    if (!pkt.get(bt) || ((bt != PGP_V4) && (bt != PGP_V5))) {
        QEL_LOG("wrong packet version");
        return QEL_ERROR_BAD_FORMAT;
    }
    version = static_cast<pgp_version_t>(bt);

    if (!pkt.get(bt)) {
        QEL_LOG("failed to get symm alg");
        return QEL_ERROR_BAD_FORMAT;
    }
    alg = static_cast<pgp_symm_alg_t>(bt);

    if (version == PGP_V5) {
        if (!pkt.get(bt)) {
            QEL_LOG("failed to get aead alg");
            return QEL_ERROR_BAD_FORMAT;
        }
        aalg = static_cast<pgp_aead_alg_t>(bt);
        // Settled before the S2K is read because the nonce and tag lengths further down are looked
        // up by this algorithm.
        if ((aalg != PGP_AEAD_EAX) && (aalg != PGP_AEAD_OCB)) {
            QEL_LOG("unsupported AEAD algorithm : %d", static_cast<int>(aalg));
            return QEL_ERROR_BAD_PARAMETERS;
        }
    }

    if (!pkt.get(s2k)) {
        QEL_LOG("failed to parse s2k");
        return QEL_ERROR_BAD_FORMAT;
    }

    // Nothing on the wire states the key's length; it is what remains after the S2K.
    size_t keylen = pkt.left();
    if (version == PGP_V4) {
        // Clears what an earlier version 5 parse may have left in a reused record.
        aalg = PGP_AEAD_NONE;
        ivlen = 0;
        if (keylen > PGP_SKESK_V4_MAX_ENCKEY) {
            QEL_LOG("too long esk");
            return QEL_ERROR_BAD_FORMAT;
        }
        // Zero is valid: the packet then carries no encrypted key, and alg names the cipher of the
        // data itself.
        enckeylen = static_cast<uint32_t>(keylen);
        if (!pkt.get(enckey, keylen)) {
            return QEL_ERROR_BAD_FORMAT;
        }
        return QEL_SUCCESS;
    }

    // Version 5: nonce, then the encrypted key followed by its tag.
    size_t noncelen = pgp_cipher_aead_nonce_len(aalg);
    size_t taglen = pgp_cipher_aead_tag_len(aalg);
    // Both bounds cover nonce, key and tag together. With EAX, whose nonce and tag take 16 bytes
    // each, 40 to 64 bytes pass; a 32-byte key gives 64, of which 48 go to enckey.
    if (keylen < noncelen + taglen + PGP_SKESK_V5_MIN_KEY) {
        QEL_LOG("too short esk");
        return QEL_ERROR_BAD_FORMAT;
    }
    if (keylen > noncelen + taglen + PGP_SKESK_V5_MAX_KEY) {
        QEL_LOG("too long esk");
        return QEL_ERROR_BAD_FORMAT;
    }
    // The subtraction cannot wrap, since the lower bound above already makes keylen larger than
    // noncelen.
    if ((noncelen > sizeof(iv)) || (keylen - noncelen > sizeof(enckey))) {
        // The AEAD table and the record disagree: never write past the arrays.
        return QEL_ERROR_BAD_FORMAT;
    }
    if (!pkt.get(iv, noncelen)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    ivlen = static_cast<uint32_t>(noncelen);
    // Unlike version 4, this count includes the tag, so a decryptor must not take it for the key
    // length.
    enckeylen = static_cast<uint32_t>(keylen - noncelen);
    if (!pkt.get(enckey, enckeylen)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    return QEL_SUCCESS;
}

/* One-pass signature */

void
pgp_one_pass_sig_t::write(pgp_dest_t &dst) const
{
    pgp_packet_body_t pktbody(PGP_PKT_ONE_PASS_SIG);
    pktbody.add_byte(version);
    pktbody.add_byte(type);
    pktbody.add_byte(halg);
    pktbody.add_byte(palg);
    if (version == PGP_V3) {
        pktbody.add(keyid);
    }
    pktbody.add_byte(nested);
    pktbody.write(dst);
}

qel_result_t
pgp_one_pass_sig_t::parse(pgp_source_t &src)
{
    pgp_packet_body_t pkt(PGP_PKT_ONE_PASS_SIG);
    qel_result_t      res = pkt.read(src);
    if (res) {
        return res;
    }

    uint8_t buf[PGP_ONE_PASS_SIG_V3_SIZE] = {};
    if (!pkt.get(version)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    if (version != PGP_V3) {
        QEL_LOG("wrong packet version");
        return QEL_ERROR_BAD_FORMAT;
    }
    // size() counts the whole body, including the version byte already taken, hence the full 13.
    if (pkt.size() != PGP_ONE_PASS_SIG_V3_SIZE) {
        return QEL_ERROR_BAD_FORMAT;
    }
    if (!pkt.get(buf, PGP_ONE_PASS_SIG_V3_SIZE - 1)) {
        return QEL_ERROR_BAD_FORMAT;
    }
    // Offsets are one less than in the packet because the version was read separately: three
    // single bytes, the key ID in buf[3] to buf[10], then the nested octet. The algorithm numbers
    // are cast unchecked, so support for them has to be tested by the user of the record.
    type = static_cast<pgp_sig_type_t>(buf[0]);
    halg = static_cast<pgp_hash_alg_t>(buf[1]);
    palg = static_cast<pgp_pubkey_alg_t>(buf[2]);
    std::memcpy(keyid.data(), &buf[3], PGP_KEY_ID_SIZE);
    nested = buf[11];
    return QEL_SUCCESS;
}

/* Shared rules */

bool
have_pkesk_checksum(pgp_pubkey_alg_t alg)
{
    // Together with do_encrypt_pkesk_v3_alg_id() this fixes the payload layout: a 32-byte session
    // key normally becomes 1 + 32 + 2 = 35 bytes, but stays 32 for ML-KEM-768 + X25519. Change
    // both in step.
    return alg != PGP_PKA_KYBER768_X25519;
}

bool
do_encrypt_pkesk_v3_alg_id(pgp_pubkey_alg_t alg)
{
    return alg != PGP_PKA_KYBER768_X25519;
}

// Learn salg before asking: parse() leaves it PGP_SA_UNKNOWN, which is not an AES cipher.
bool
check_enforce_aes_v3_pkesk(pgp_pubkey_alg_t alg, pgp_symm_alg_t salg, pgp_pkesk_version_t ver)
{
    if ((ver != PGP_PKSK_V3) || (alg != PGP_PKA_KYBER768_X25519)) {
        return true;
    }
    return pgp_is_sa_aes(salg);
}

bool
encrypted_sesk_set_ad(pgp_crypt_t &crypt, const pgp_sk_sesskey_t &skey)
{
    // These bytes must equal what the other side used, or the tag check fails. The first is the
    // tag in new-format form whatever header the packet arrived with. Version 5 with AES-256 (9)
    // and OCB (2) gives C3 05 09 02.
    const uint8_t ad[4] = {static_cast<uint8_t>(0xC0 | PGP_PKT_SK_SESSION_KEY),
                           static_cast<uint8_t>(skey.version),
                           static_cast<uint8_t>(skey.alg),
                           static_cast<uint8_t>(skey.aalg)};
    return pgp_cipher_aead_set_ad(&crypt, ad, sizeof(ad));
}
