// Text dump of session-key, one-pass signature, key and user ID packets.
#include <exception>

#include "lib/crypto/ec_curves.h"
#include "lib/crypto/symmetric.h"
#include "lib/enc_material.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "packets/stream-dump.h"
#include "packets/stream-transferable.h"

namespace qel {

namespace {

// "label: number (name)".
void
print_named(pgp_dest_t &dst, const char *name, int val, const id_str_pair map[])
{
    dst_printf(&dst, "%s: %d (%s)\n", name, val, dump_name(map, val));
}

// Falls back to "unknown" both when the curve has no descriptor and when the descriptor has no
// OpenPGP name, so the result can be given to %s as it is.
const char *
curve_name(pgp_curve_t curve)
{
    const auto *desc = pgp::ec::Curve::get(curve);
    return desc && desc->openpgp_name ? desc->openpgp_name : "unknown";
}

} // namespace

// Packet and material are both parsed before the first line is printed, so a failure leaves no
// half-written entry, only the error code.
qel_result_t
DumpContextDst::dump_pk_session_key()
{
    pgp_pk_sesskey_t pkey;
    qel_result_t     ret = pkey.parse(src);
    if (ret) {
        return ret;
    }
    auto material = pkey.parse_material();
    // The fixed fields were read but the algorithm's own part was not, so the packet is reported
    // as badly formed.
    if (!material) {
        return QEL_ERROR_BAD_FORMAT;
    }

    dst_printf(&dst, "Public-key encrypted session key packet\n");
    indent_in();
    dst_printf(&dst, "version: %d\n", static_cast<int>(pkey.version));
    dst_print_hex(&dst, "key id", pkey.key_id.data(), pkey.key_id.size(), false);
    print_named(dst, "public key algorithm", pkey.alg, dump::pubkey_alg_map);
    dst_printf(&dst, "encrypted material:\n");
    indent_in();
    // As for signatures, the algorithm picks the labels and the cast confirms the class. Without
    // `dump_mpi` sizes are shown for numbers, not their digits.
    switch (pkey.alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY: {
        auto *rsa = dynamic_cast<const pgp::RSAEncMaterial *>(material.get());
        if (rsa) {
            dst_print_mpi(&dst, "rsa m", rsa->enc.m, dump_mpi);
        }
        break;
    }
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        auto *eg = dynamic_cast<const pgp::EGEncMaterial *>(material.get());
        if (eg) {
            dst_print_mpi(&dst, "eg g", eg->enc.g, dump_mpi);
            dst_print_mpi(&dst, "eg m", eg->enc.m, dump_mpi);
        }
        break;
    }
    case PGP_PKA_ECDH: {
        auto *ecdh = dynamic_cast<const pgp::ECDHEncMaterial *>(material.get());
        if (ecdh) {
            dst_print_mpi(&dst, "ecdh p", ecdh->enc.p, dump_mpi);
            // This value is a byte string and not an MPI, so its size is given in bytes. In the
            // hex form dst_print_hex adds the count itself.
            if (dump_mpi) {
                dst_print_hex(&dst, "ecdh m", ecdh->enc.m.data(), ecdh->enc.m.size(), true);
            } else {
                dst_printf(&dst, "ecdh m: %zu bytes\n", ecdh->enc.m.size());
            }
        }
        break;
    }
    // Both parts are byte strings and go through dst_print_vec: without `dump_mpi` their labels
    // appear with no size, with it they are printed in full.
    case PGP_PKA_KYBER768_X25519: {
        auto *kem = dynamic_cast<const pgp::MlkemEcdhEncMaterial *>(material.get());
        if (kem) {
            dst_print_vec(
              &dst, "mlkem-ecdh composite ciphertext", kem->enc.composite_ciphertext, dump_mpi);
            dst_print_vec(
              &dst, "mlkem-ecdh wrapped session key", kem->enc.wrapped_sesskey, dump_mpi);
        }
        break;
    }
    case PGP_PKA_SM2: {
        auto *sm2 = dynamic_cast<const pgp::SM2EncMaterial *>(material.get());
        if (sm2) {
            dst_print_mpi(&dst, "sm2 m", sm2->enc.m, dump_mpi);
        }
        break;
    }
    default:
        dst_printf(&dst, "unknown public key algorithm\n");
    }
    indent_out();
    indent_out();
    return QEL_SUCCESS;
}

// Nothing is printed until the packet has parsed. The S2K lines tell how the passphrase is turned
// into a key, and the encrypted key comes after them.
qel_result_t
DumpContextDst::dump_sk_session_key()
{
    pgp_sk_sesskey_t skey;
    qel_result_t     ret = skey.parse(src);
    if (ret) {
        return ret;
    }

    dst_printf(&dst, "Symmetric-key encrypted session key packet\n");
    indent_in();
    dst_printf(&dst, "version: %d\n", static_cast<int>(skey.version));
    print_named(dst, "symmetric algorithm", skey.alg, dump::symm_alg_map);
    // The AEAD algorithm, and the iv further down, are printed for version 5 alone.
    if (skey.version == PGP_V5) {
        print_named(dst, "aead algorithm", skey.aalg, dump::aead_alg_map);
    }
    dst_print_s2k(&dst, skey.s2k);
    if (skey.version == PGP_V5) {
        dst_print_hex(&dst, "aead iv", skey.iv, skey.ivlen, true);
    }
    // OpenPGP lets this field be absent, in which case the key from the S2K is the session key
    // itself. A length of zero prints "0x (0 bytes)".
    dst_print_hex(&dst, "encrypted key", skey.enckey, skey.enckeylen, true);
    indent_out();
    return QEL_SUCCESS;
}

qel_result_t
DumpContextDst::dump_one_pass()
{
    pgp_one_pass_sig_t onepass;
    qel_result_t       ret = onepass.parse(src);
    if (ret) {
        return ret;
    }

    dst_printf(&dst, "One-pass signature packet\n");
    indent_in();
    dst_printf(&dst, "version: %d\n", static_cast<int>(onepass.version));
    print_named(dst, "signature type", onepass.type, dump::sig_type_map);
    print_named(dst, "hash algorithm", onepass.halg, dump::hash_alg_map);
    print_named(dst, "public key algorithm", onepass.palg, dump::pubkey_alg_map);
    // The key id line belongs to version 3; for another version it is left out.
    if (onepass.version == 3) {
        dst_print_hex(&dst, "signing key id", onepass.keyid.data(), onepass.keyid.size(), false);
    }
    // Shown as the raw number. In OpenPGP zero means that another one-pass signature follows for
    // the same data.
    dst_printf(&dst, "nested: %d\n", static_cast<int>(onepass.nested));
    indent_out();
    return QEL_SUCCESS;
}

// Prints the public values. A case that succeeds returns; an unlisted algorithm or an object of
// the wrong class breaks out to the "unknown" line at the end.
void
DumpContextDst::dump_key_material(const pgp::KeyMaterial *material)
{
    // Without material nothing is printed under the caller's heading, not even the "unknown" line.
    if (!material) {
        return;
    }
    switch (material->alg()) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY: {
        auto *rsa = dynamic_cast<const pgp::RSAKeyMaterial *>(material);
        if (rsa) {
            dst_print_mpi(&dst, "rsa n", rsa->n(), dump_mpi);
            dst_print_mpi(&dst, "rsa e", rsa->e(), dump_mpi);
            return;
        }
        break;
    }
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        auto *eg = dynamic_cast<const pgp::EGKeyMaterial *>(material);
        if (eg) {
            dst_print_mpi(&dst, "eg p", eg->p(), dump_mpi);
            dst_print_mpi(&dst, "eg g", eg->g(), dump_mpi);
            dst_print_mpi(&dst, "eg y", eg->y(), dump_mpi);
            return;
        }
        break;
    }
    case PGP_PKA_DSA: {
        auto *dsa = dynamic_cast<const pgp::DSAKeyMaterial *>(material);
        if (dsa) {
            dst_print_mpi(&dst, "dsa p", dsa->p(), dump_mpi);
            dst_print_mpi(&dst, "dsa q", dsa->q(), dump_mpi);
            dst_print_mpi(&dst, "dsa g", dsa->g(), dump_mpi);
            dst_print_mpi(&dst, "dsa y", dsa->y(), dump_mpi);
            return;
        }
        break;
    }
    // ECDH has a case apart from the other curve algorithms because its key also carries the hash
    // and key wrap algorithm used to derive the wrapping key.
    case PGP_PKA_ECDH: {
        auto *ecdh = dynamic_cast<const pgp::ECDHKeyMaterial *>(material);
        if (ecdh) {
            dst_print_mpi(&dst, "ecdh p", ecdh->p(), dump_mpi);
            dst_printf(&dst, "ecdh curve: %s\n", curve_name(ecdh->curve()));
            print_named(dst, "ecdh hash algorithm", ecdh->kdf_hash_alg(), dump::hash_alg_map);
            dst_printf(&dst, "ecdh key wrap algorithm: %d\n", ecdh->key_wrap_alg());
            return;
        }
        break;
    }
    // These keys consist of a point and a curve, so they share one class and one set of labels.
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_SM2: {
        auto *ec = dynamic_cast<const pgp::ECKeyMaterial *>(material);
        if (ec) {
            dst_print_mpi(&dst, "ecc p", ec->p(), dump_mpi);
            dst_printf(&dst, "ecc curve: %s\n", curve_name(ec->curve()));
            return;
        }
        break;
    }
    case PGP_PKA_KYBER768_X25519: {
        auto *kem = dynamic_cast<const pgp::MlkemEcdhKeyMaterial *>(material);
        if (kem) {
            dst_print_vec(&dst, "mlkem-ecdh encoded pubkey", kem->pub().get_encoded(), dump_mpi);
            return;
        }
        break;
    }
    default:
        break;
    }
    dst_printf(&dst, "unknown public key algorithm\n");
}

// Prints public and secret key packets, subkeys included, with the heading chosen by the tag.
// Secret data is reported by size and not printed. Once the packet has parsed the result is
// success, even if the fingerprint cannot be calculated.
qel_result_t
DumpContextDst::dump_key()
{
    pgp_key_pkt_t key;
    qel_result_t  ret = key.parse(src);
    if (ret) {
        return ret;
    }

    dst_printf(&dst, "%s packet\n", dump_name(dump::key_type_map, key.tag));
    indent_in();
    dst_printf(&dst, "version: %d\n", static_cast<int>(key.version));
    dst_print_time(&dst, "creation time", key.creation_time);
    // The validity period is a field of the packet up to version 3; later keys state their expiry
    // in signatures.
    if (key.version <= PGP_V3) {
        dst_printf(&dst, "v3 validity days: %d\n", static_cast<int>(key.v3_days));
    }
    print_named(dst, "public key algorithm", key.alg, dump::pubkey_alg_map);
    if (key.version == PGP_V5) {
        dst_printf(&dst, "v5 public key material length: %u\n", key.v5_pub_len);
    }
    dst_printf(&dst, "public key material:\n");
    indent_in();
    dump_key_material(key.material.get());
    indent_out();

    // Public packets skip this block and go straight on to the key id.
    if (is_secret_key_pkt(key.tag)) {
        const auto &prot = key.sec_protection;
        dst_printf(&dst, "secret key material:\n");
        indent_in();
        dst_printf(&dst, "s2k usage: %d\n", static_cast<int>(prot.s2k.usage));
        if (key.version == PGP_V5) {
            dst_printf(&dst, "v5 s2k length: %hhu\n", key.v5_s2k_len);
        }
        // Protection details are printed for these two usage values. With another value the usage
        // number above is all that is shown of them.
        if ((prot.s2k.usage == PGP_S2KU_ENCRYPTED) ||
            (prot.s2k.usage == PGP_S2KU_ENCRYPTED_AND_HASHED)) {
            print_named(dst, "symmetric algorithm", prot.symm_alg, dump::symm_alg_map);
            dst_print_s2k(&dst, prot.s2k);
            // For an experimental specifier no iv line is printed, matching dst_print_s2k, which
            // also stops early for it.
            if (prot.s2k.specifier != PGP_S2KS_EXPERIMENTAL) {
                // The iv is as long as one cipher block, 16 bytes for AES, so the length comes
                // from the algorithm. Zero means the algorithm is not known and the length cannot
                // be told.
                size_t bl_size = pgp_block_size(prot.symm_alg);
                if (bl_size) {
                    dst_print_hex(&dst, "cipher iv", prot.iv, bl_size, true);
                } else {
                    dst_printf(&dst, "cipher iv: unknown algorithm\n");
                }
            }
        }
        if (key.version == PGP_V5) {
            dst_printf(&dst, "v5 secret key data length: %u\n", key.v5_sec_len);
        }
        // A nonzero usage counts as encrypted here, including values that printed no protection
        // details above.
        if (prot.s2k.usage) {
            dst_printf(&dst, "encrypted secret key data: %zu bytes\n", key.sec_data.size());
        } else {
            dst_printf(&dst, "cleartext secret key data: %zu bytes\n", key.sec_data.size());
        }
        indent_out();
    }

    // The fingerprint calculation may throw, for instance on a key it cannot handle. Catching it
    // here turns the failure into a line of the dump, and the grip and the closing indent_out
    // still follow.
    try {
        pgp::Fingerprint fp(key);
        dst_print_keyid(&dst, "keyid", fp.keyid());
        if (dump_grips) {
            dst_print_hex(&dst, "fingerprint", fp.data(), fp.size(), false);
        }
    } catch (const std::exception &) {
        dst_printf(&dst, "failed to calculate fingerprint and/or keyid\n");
    }

    // The grip is made from the key material and not from the fingerprint, so it is tried even
    // after the block above has failed. It does need the material, hence the check.
    if (dump_grips) {
        if (key.material) {
            pgp::KeyGrip grip = key.material->grip();
            dst_print_hex(&dst, "grip", grip.data(), grip.size(), false);
        } else {
            dst_printf(&dst, "grip: failed to calculate\n");
        }
    }
    indent_out();
    return QEL_SUCCESS;
}

// Handles user IDs and user attributes, which share one packet structure and are told apart by the
// tag.
qel_result_t
DumpContextDst::dump_userid()
{
    pgp_userid_pkt_t uid;
    qel_result_t     ret = uid.parse(src);
    if (ret) {
        return ret;
    }

    switch (uid.tag) {
    case PGP_PKT_USER_ID:
        dst_printf(&dst, "UserID packet\n");
        indent_in();
        dst_printf(&dst, "id: ");
        // The id is free text from the packet, so control bytes are escaped before it reaches the
        // output.
        dst_print_text(&dst, uid.uid.data(), uid.uid.size());
        dst_printf(&dst, "\n");
        break;
    // Attribute data is binary, so its size is printed in place of the content. Every tag other
    // than user ID lands here.
    default:
        dst_printf(&dst, "UserAttr packet\n");
        indent_in();
        dst_printf(&dst, "id: (%zu bytes of data)\n", uid.uid.size());
        break;
    }
    // Closes the indent_in that both cases make after their heading; a new case has to make it
    // too.
    indent_out();
    return QEL_SUCCESS;
}

} // namespace qel
