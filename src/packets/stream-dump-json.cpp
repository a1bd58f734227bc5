// The JSON dumper's objects of session-key, one-pass, key and user ID packets, and the builders
// that every object of the JSON dump is made with.
#include <algorithm>
#include <cstdio>

#include "lib/crypto/ec_curves.h"
#include "lib/enc_material.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "packets/stream-dump-json-text.h"
#include "packets/stream-dump.h"
#include "packets/stream-transferable.h"

namespace qel {

namespace {

// Member names are built from a base name; one that does not fit cannot be added.
bool
member_name(char (&buf)[64], const char *name, const char *suffix)
{
    // snprintf returns the length the whole text would have, without the terminating zero. The
    // comparison is therefore strict: 63 characters fit in the buffer, while 64 would be cut short
    // and are refused.
    int len = std::snprintf(buf, sizeof(buf), "%s%s", name, suffix);
    return (len >= 0) && (static_cast<size_t>(len) < sizeof(buf));
}

bool
add_num(json::Value &obj, const char *name, uint64_t val)
{
    return json::add(obj, name, val);
}

// A primary key and a subkey each have their own secret packet tag, and both carry the protection
// fields that add_secret_members shows.
bool
is_secret_tag(pgp_pkt_type_t tag)
{
    return (tag == PGP_PKT_SECRET_KEY) || (tag == PGP_PKT_SECRET_SUBKEY);
}

// Adds how the secret part is protected, never the secret numbers themselves. The two v5 length
// fields frame the output: the length of the S2K fields near the start, that of the secret data at
// the end.
bool
add_secret_members(json::Value &material, const pgp_key_pkt_t &key)
{
    const pgp_key_protection_t &prot = key.sec_protection;
    bool                        v5 = key.version == PGP_V5;
    if (!add_num(material, "s2k usage", prot.s2k.usage) ||
        (v5 && !add_num(material, "v5 s2k length", key.v5_s2k_len)) ||
        !obj_add_s2k_json(material, prot.s2k)) {
        return false;
    }
    // With usage PGP_S2KU_NONE the secret part is not encrypted, so naming a cipher would mislead.
    // The usage and the "s2k" object are added even then.
    if ((prot.s2k.usage != PGP_S2KU_NONE) &&
        !obj_add_intstr_json(material, "symmetric algorithm", prot.symm_alg, dump::symm_alg_map)) {
        return false;
    }
    return !v5 || add_num(material, "v5 secret key data length", key.v5_sec_len);
}

// Picks the members by the class of the parsed material, as the algorithms encrypt the session key
// into different values. A class that is not listed adds nothing and still counts as success.
bool
add_enc_material(json::Value &material, const pgp::EncMaterial &enc, bool dumpbin)
{
    if (auto *rsa = dynamic_cast<const pgp::RSAEncMaterial *>(&enc)) {
        return obj_add_mpi_json(material, "m", rsa->enc.m, dumpbin);
    }
    if (auto *eg = dynamic_cast<const pgp::EGEncMaterial *>(&enc)) {
        return obj_add_mpi_json(material, "g", eg->enc.g, dumpbin) &&
               obj_add_mpi_json(material, "m", eg->enc.m, dumpbin);
    }
    // Here "m" is a byte string and not a big number, so its size is given in bytes as "m.bytes"
    // and its content as plain "m", instead of the ".bits" and ".raw" of obj_add_mpi_json. The
    // point "p" follows the usual form.
    if (auto *ecdh = dynamic_cast<const pgp::ECDHEncMaterial *>(&enc)) {
        return obj_add_mpi_json(material, "p", ecdh->enc.p, dumpbin) &&
               add_num(material, "m.bytes", ecdh->enc.m.size()) &&
               (!dumpbin || json::add_hex(material, "m", ecdh->enc.m));
    }
    if (auto *sm2 = dynamic_cast<const pgp::SM2EncMaterial *>(&enc)) {
        return obj_add_mpi_json(material, "m", sm2->enc.m, dumpbin);
    }
    // The composite ciphertext of ML-KEM-768 + X25519 has no member here.
    return true;
}

} // namespace

// Writes an id as a number and, under the same name with ".str", as its word from `map`. For
// "algorithm" the pair is "algorithm" and "algorithm.str".
bool
obj_add_intstr_json(json::Value &obj, const char *name, int val, const id_str_pair map[])
{
    char strname[64];
    // The second name is built first, so a base name that is too long fails before anything has
    // been added to `obj`.
    if (!member_name(strname, name, ".str") || !json::add(obj, name, val)) {
        return false;
    }
    return json::add(obj, strname, dump_name(map, val));
}

// A number called "n" becomes "n.bits" and, with `dumpbin`, also "n.raw" in hex; no member called
// just "n" is made. The size is shown in both cases, so a short dump still tells the key or
// signature strength.
bool
obj_add_mpi_json(json::Value &obj, const char *name, const pgp::mpi &mpi, bool dumpbin)
{
    char bitsname[64];
    if (!member_name(bitsname, name, ".bits") || !add_num(obj, bitsname, mpi.bits())) {
        return false;
    }
    if (!dumpbin) {
        return true;
    }
    char rawname[64];
    return member_name(rawname, name, ".raw") &&
           json::add_hex(obj, rawname, mpi.data(), mpi.size());
}

bool
obj_add_s2k_json(json::Value &obj, const pgp_s2k_t &s2k)
{
    // Collected in an object of its own and attached under "s2k" at the very end, so a failure
    // part way leaves `obj` without a half-filled member.
    json::Value s2kobj(json::Value::object());
    if (!json::add(s2kobj, "specifier", static_cast<int>(s2k.specifier))) {
        return false;
    }
    // An experimental specifier has no hash, salt or count to show. Its output is the extension
    // number where one was recognised, the card serial for the smartcard extension, and the
    // remaining bytes in hex.
    if (s2k.specifier == PGP_S2KS_EXPERIMENTAL) {
        if (s2k.gpg_ext_num != PGP_S2K_GPG_NONE) {
            if (!add_num(s2kobj, "gpg extension", s2k.gpg_ext_num)) {
                return false;
            }
            if (s2k.gpg_ext_num == PGP_S2K_GPG_SMARTCARD) {
                // The stored length is capped at PGP_MAX_S2K_SERIAL, so a larger value does not
                // make the hex conversion run on beyond that many bytes.
                size_t len = std::min<size_t>(s2k.gpg_serial_len, PGP_MAX_S2K_SERIAL);
                if (!json::add_hex(s2kobj, "card serial number", s2k.gpg_serial, len)) {
                    return false;
                }
            }
        }
        if (!json::add_hex(s2kobj, "unknown experimental", s2k.radeduvovuzi)) {
            return false;
        }
    } else {
        // Each specifier adds to the one before: the simple form has just the hash, the salted
        // form also the salt, and the iterated form the count as well.
        if (!obj_add_intstr_json(s2kobj, "hash algorithm", s2k.hash_alg, dump::hash_alg_map)) {
            return false;
        }
        if (((s2k.specifier == PGP_S2KS_SALTED) ||
             (s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED)) &&
            !json::add_hex(s2kobj, "salt", s2k.salt, PGP_S2K_SALT_SIZE)) {
            return false;
        }
        // The packet holds the count in a one-byte coding, which is expanded for the reader. In
        // the OpenPGP coding, a stored 96 stands for 65536 bytes to hash.
        if ((s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED) &&
            !add_num(s2kobj, "iterations", pgp_s2k_iterations_count(s2k.iterations))) {
            return false;
        }
    }
    obj["s2k"] = std::move(s2kobj);
    return true;
}

// Writes a preference list as two parallel arrays, ids under `name` and words under `name` plus
// ".str". Entry i of one belongs to entry i of the other, and the order of `algs`, which is the
// order of preference, is kept. Duplicates are kept too.
bool
subpacket_obj_add_algs(json::Value &obj, const char *name, const std::vector<uint8_t> &algs,
                       const id_str_pair map[])
{
    char strname[64];
    if (!member_name(strname, name, ".str")) {
        return false;
    }
    json::Value ids(json::Value::array());
    json::Value names(json::Value::array());
    for (uint8_t alg : algs) {
        ids.push_back(static_cast<int>(alg));
        if (!json::array_add(names, dump_name(map, alg))) {
            return false;
        }
    }
    // Both arrays are attached only after the loop, so a failed entry does not leave ids without
    // their names.
    obj[name] = std::move(ids);
    obj[strname] = std::move(names);
    return true;
}

qel_result_t
DumpContextJson::dump_pk_session_key(json::Value &pkt)
{
    pgp_pk_sesskey_t pkey;
    qel_result_t     ret = pkey.parse(src);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    // The algorithm-specific part is parsed in a second step. A null result means the bytes do not
    // fit the algorithm, which is reported as bad format before anything is written to `pkt`.
    auto enc = pkey.parse_material();
    if (!enc) {
        return QEL_ERROR_BAD_FORMAT;
    }
    if (!json::add(pkt, "version", static_cast<int>(pkey.version)) ||
        !json::add(pkt, "keyid", pkey.key_id) ||
        !obj_add_intstr_json(pkt, "algorithm", pkey.alg, dump::pubkey_alg_map)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    json::Value material(json::Value::object());
    if (!add_enc_material(material, *enc, dump_mpi)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    pkt["material"] = std::move(material);
    return QEL_SUCCESS;
}

qel_result_t
DumpContextJson::dump_sk_session_key(json::Value &pkt)
{
    pgp_sk_sesskey_t skey;
    qel_result_t     ret = skey.parse(src);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    // Version 5 protects the session key with an AEAD mode, so the mode and its iv exist only
    // there; for other versions both members are left out.
    bool v5 = skey.version == PGP_V5;
    if (!json::add(pkt, "version", static_cast<int>(skey.version)) ||
        !obj_add_intstr_json(pkt, "algorithm", skey.alg, dump::symm_alg_map) ||
        (v5 && !obj_add_intstr_json(pkt, "aead algorithm", skey.aalg, dump::aead_alg_map)) ||
        !obj_add_s2k_json(pkt, skey.s2k)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // Both lengths are capped at the size of their arrays, so the hex conversion below cannot read
    // past them. An "encrypted key" member is added even when its length is 0.
    size_t ivlen = std::min<size_t>(skey.ivlen, sizeof(skey.iv));
    size_t keylen = std::min<size_t>(skey.enckeylen, sizeof(skey.enckey));
    if ((v5 && !json::add_hex(pkt, "aead iv", skey.iv, ivlen)) ||
        !json::add_hex(pkt, "encrypted key", skey.enckey, keylen)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    return QEL_SUCCESS;
}

qel_result_t
DumpContextJson::dump_one_pass(json::Value &pkt)
{
    pgp_one_pass_sig_t onepass;
    qel_result_t       ret = onepass.parse(src);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    // The signer's key id is shown for version 3 only. "nested" is turned from the packet's number
    // into a boolean, so any nonzero value reads as true.
    if (!json::add(pkt, "version", static_cast<int>(onepass.version)) ||
        !obj_add_intstr_json(pkt, "type", onepass.type, dump::sig_type_map) ||
        !obj_add_intstr_json(pkt, "hash algorithm", onepass.halg, dump::hash_alg_map) ||
        !obj_add_intstr_json(pkt, "public key algorithm", onepass.palg, dump::pubkey_alg_map) ||
        ((onepass.version == 3) && !json::add(pkt, "signer", onepass.keyid)) ||
        !json::add(pkt, "nested", onepass.nested != 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    return QEL_SUCCESS;
}

// False means that a member could not be added. A null key, an algorithm without a case and an
// object of an unexpected class return true with no members, so dump_key goes on with the rest of
// the packet.
bool
DumpContextJson::dump_key_material(json::Value &material, const pgp::KeyMaterial *key)
{
    if (!key) {
        return true;
    }
    // The algorithm id chooses the case, and the cast then checks that the object really has the
    // matching class before its numbers are read. Only public numbers are listed.
    switch (key->alg()) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY: {
        auto *rsa = dynamic_cast<const pgp::RSAKeyMaterial *>(key);
        return !rsa || (obj_add_mpi_json(material, "n", rsa->n(), dump_mpi) &&
                        obj_add_mpi_json(material, "e", rsa->e(), dump_mpi));
    }
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        auto *eg = dynamic_cast<const pgp::EGKeyMaterial *>(key);
        return !eg || (obj_add_mpi_json(material, "p", eg->p(), dump_mpi) &&
                       obj_add_mpi_json(material, "g", eg->g(), dump_mpi) &&
                       obj_add_mpi_json(material, "y", eg->y(), dump_mpi));
    }
    case PGP_PKA_DSA: {
        auto *dsa = dynamic_cast<const pgp::DSAKeyMaterial *>(key);
        return !dsa || (obj_add_mpi_json(material, "p", dsa->p(), dump_mpi) &&
                        obj_add_mpi_json(material, "q", dsa->q(), dump_mpi) &&
                        obj_add_mpi_json(material, "g", dsa->g(), dump_mpi) &&
                        obj_add_mpi_json(material, "y", dsa->y(), dump_mpi));
    }
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_SM2: {
        auto *ec = dynamic_cast<const pgp::ECKeyMaterial *>(key);
        if (!ec) {
            return true;
        }
        // A curve that is not in the table, or has no OpenPGP name, is shown as "unknown" and does
        // not stop the dump.
        auto *      curve = pgp::ec::Curve::get(ec->curve());
        const char *cname = (curve && curve->openpgp_name) ? curve->openpgp_name : "unknown";
        if (!obj_add_mpi_json(material, "p", ec->p(), dump_mpi) ||
            !json::add(material, "curve", cname)) {
            return false;
        }
        // The second cast singles out ECDH keys, which also carry the hash and the key wrap cipher
        // used to derive the wrapping key. The other curve algorithms are complete at this point.
        auto *ecdh = dynamic_cast<const pgp::ECDHKeyMaterial *>(key);
        if (!ecdh) {
            return true;
        }
        return obj_add_intstr_json(
                 material, "hash algorithm", ecdh->kdf_hash_alg(), dump::hash_alg_map) &&
               obj_add_intstr_json(
                 material, "key wrap algorithm", ecdh->key_wrap_alg(), dump::symm_alg_map);
    }
    default:
        return true;
    }
}

qel_result_t
DumpContextJson::dump_key(json::Value &pkt)
{
    pgp_key_pkt_t key;
    qel_result_t  ret = key.parse(src);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    // Validity in days is a field of the key packet only up to version 3, and the length of the
    // public material only in version 5; other versions omit these members.
    if (!json::add(pkt, "version", static_cast<int>(key.version)) ||
        !add_num(pkt, "creation time", key.creation_time) ||
        ((key.version <= PGP_V3) && !add_num(pkt, "v3 days", key.v3_days)) ||
        !obj_add_intstr_json(pkt, "algorithm", key.alg, dump::pubkey_alg_map) ||
        ((key.version == PGP_V5) &&
         !add_num(pkt, "v5 public key material length", key.v5_pub_len))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    json::Value material(json::Value::object());
    // Public numbers and protection details share one "material" object. The protection part
    // depends on the packet tag, so a public key packet never shows it.
    if (!dump_key_material(material, key.material.get()) ||
        (is_secret_tag(key.tag) && !add_secret_members(material, key))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    pkt["material"] = std::move(material);

    // A key version without fingerprint throws here; the caller's boundary gives its code.
    pgp::Fingerprint fp(key);
    // The key id is shown for every key that gets this far. It comes after "material" has been
    // attached, so `pkt` already holds the members above if the fingerprint cannot be computed.
    if (!json::add(pkt, "keyid", fp.keyid())) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // The fingerprint and the grip are optional output, and without dump_grips the packet is
    // complete here.
    if (!dump_grips) {
        return QEL_SUCCESS;
    }
    if (!json::add(pkt, "fingerprint", fp)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // dump_key_material accepts a key without material, so that case can reach this point. The
    // grip is computed by the material object and is left out when there is none.
    if (key.material) {
        pgp::KeyGrip grip = key.material->grip();
        if (!json::add_hex(pkt, "grip", grip.data(), grip.size())) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
    }
    return QEL_SUCCESS;
}

qel_result_t
DumpContextJson::dump_user_id(json::Value &pkt)
{
    pgp_userid_pkt_t uid;
    qel_result_t     ret = uid.parse(src);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    // The same packet class parses user IDs and user attributes. A user ID is text and gets the
    // UTF-8 repair; anything else is binary and is written in hex under "userattr".
    bool ok = uid.tag == PGP_PKT_USER_ID ?
                obj_add_text_json(pkt, "userid", uid.uid.data(), uid.uid.size()) :
                json::add_hex(pkt, "userattr", uid.uid);
    return ok ? QEL_SUCCESS : QEL_ERROR_OUT_OF_MEMORY;
}

} // namespace qel
