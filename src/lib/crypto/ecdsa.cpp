/*
 * Signs and verifies digests with ECDSA through Botan and checks ECDSA keys. Signing and verifying
 * both find the key's curve in the table and rebuild a Botan key from the stored bytes; nothing is
 * cached between calls. The input is a finished hash, not the message, and the hash algorithm only
 * selects the padding name given to Botan. Botan handles a signature as r and s joined at fixed
 * width, which sign splits into two integers and verify joins again.
 */
#include "lib/crypto/ecdsa.h"
#include "lib/crypto/ec_botan.h"
#include "lib/logging.h"

#include <botan/ec_apoint.h>
#include <botan/ec_group.h>
#include <botan/ec_scalar.h>
#include <botan/pubkey.h>

namespace pgp {
namespace ecdsa {

namespace {
// Signature values longer than this cannot belong to any curve we know.
constexpr std::size_t MAX_CURVE_BITS = 528;
} // namespace

// Matches hash size to curve size; the 521-bit curve shares SHA-512 with the 512-bit one.
// PGP_HASH_UNKNOWN means that no rule exists here, as for Ed25519, Curve25519 and SM2 P-256, and
// is not a hash to sign with.
pgp_hash_alg_t
get_min_hash(pgp_curve_t curve)
{
    switch (curve) {
    case PGP_CURVE_NIST_P_256:
    case PGP_CURVE_BP256:
    case PGP_CURVE_P256K1:
        return PGP_HASH_SHA256;
    case PGP_CURVE_NIST_P_384:
    case PGP_CURVE_BP384:
        return PGP_HASH_SHA384;
    case PGP_CURVE_NIST_P_521:
    case PGP_CURVE_BP512:
        return PGP_HASH_SHA512;
    default:
        return PGP_HASH_UNKNOWN;
    }
}

// "Raw(...)" tells Botan that the input is already a digest of the named hash: it is not hashed
// again, and its length must fit, 32 bytes for "Raw(SHA-256)". Plain "Raw" names no hash and so
// sets no length.
const char *
padding_str_for(pgp_hash_alg_t hash_alg)
{
    switch (hash_alg) {
    case PGP_HASH_MD5:
        return "Raw(MD5)";
    case PGP_HASH_SHA1:
        return "Raw(SHA-1)";
    case PGP_HASH_RIPEMD:
        return "Raw(RIPEMD-160)";
    case PGP_HASH_SHA256:
        return "Raw(SHA-256)";
    case PGP_HASH_SHA384:
        return "Raw(SHA-384)";
    case PGP_HASH_SHA512:
        return "Raw(SHA-512)";
    case PGP_HASH_SHA224:
        return "Raw(SHA-224)";
    case PGP_HASH_SHA3_256:
        return "Raw(SHA-3(256))";
    case PGP_HASH_SHA3_512:
        return "Raw(SHA-3(512))";
    case PGP_HASH_SM3:
        return "Raw(SM3)";
    default:
        return "Raw";
    }
}

bool
load_public_key(std::unique_ptr<Botan::ECDSA_PublicKey> &pubkey, const ec::Key &key)
{
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        QEL_LOG("unknown curve");
        return false;
    }
    if (!key.p.size()) {
        return false;
    }
    if (key.p[0] != 0x04) {
        QEL_LOG("Failed to load public key: %02x", key.p[0]);
        return false;
    }
    if (key.p.size() != 2 * curve->bytes() + 1) {
        return false;
    }
    try {
        auto group = Botan::EC_Group::from_name(curve->backend_name);
        auto pt = Botan::EC_AffinePoint::deserialize_uncompressed(
          group, std::span<const uint8_t>(key.p.data(), key.p.size()));
        // A point that is not on the curve gives an empty result, not an exception; both cases
        // fall through to the log line below.
        if (pt) {
            pubkey = std::make_unique<Botan::ECDSA_PublicKey>(group, *pt);
            return true;
        }
    } catch (const std::exception &) {
    }
    QEL_LOG("failed to load ecdsa %s public key", curve->backend_name);
    return false;
}

// Also fails for curves that Botan has no such group for, Ed25519 among them, because from_name
// throws. `seckey` is assigned only on success.
bool
load_secret_key(std::unique_ptr<Botan::ECDSA_PrivateKey> &seckey, const ec::Key &key)
{
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        return false;
    }
    try {
        auto group = Botan::EC_Group::from_name(curve->backend_name);
        auto scalar = ec::load_scalar(group, key.x);
        if (scalar) {
            seckey = std::make_unique<Botan::ECDSA_PrivateKey>(group, *scalar);
            return true;
        }
    } catch (const std::exception &) {
    }
    QEL_LOG("Can't load private %s key", curve->backend_name);
    return false;
}

qel_result_t
validate_key(qel::RNG &rng, const ec::Key &key, bool secret)
{
    return ec::check_key_pair(
      rng,
      secret,
      [&]() -> std::unique_ptr<Botan::ECDSA_PublicKey> {
          std::unique_ptr<Botan::ECDSA_PublicKey> pubkey;
          return load_public_key(pubkey, key) ? std::move(pubkey) : nullptr;
      },
      [&]() -> std::unique_ptr<Botan::ECDSA_PrivateKey> {
          std::unique_ptr<Botan::ECDSA_PrivateKey> seckey;
          return load_secret_key(seckey, key) ? std::move(seckey) : nullptr;
      },
      // The secret must belong to the public point it is stored with.
      [](const Botan::ECDSA_PublicKey &pubkey, const Botan::ECDSA_PrivateKey &seckey) {
          return seckey._public_ec_point() == pubkey._public_ec_point();
      });
}

qel_result_t
sign(qel::RNG &               rng,
     ec::Signature &          sig,
     pgp_hash_alg_t           hash_alg,
     const qel::secure_bytes &hash,
     const ec::Key &          key)
{
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    std::unique_ptr<Botan::ECDSA_PrivateKey> seckey;
    if (!load_secret_key(seckey, key)) {
        QEL_LOG("Can't load private key");
        return QEL_ERROR_UNKNOWN;
    }
    const std::size_t s = curve->bytes();
    std::vector<uint8_t> out;
    try {
        Botan::PK_Signer signer(*seckey, *rng.obj(), padding_str_for(hash_alg));
        signer.update(hash.data(), hash.size());
        // The inner try sets apart and logs a failure of the signing step itself, such as a digest
        // of the wrong length; the outer one covers setting up the signer.
        try {
            out = signer.signature(*rng.obj());
        } catch (const std::exception &) {
            QEL_LOG("Signing failed");
            return QEL_ERROR_UNKNOWN;
        }
    } catch (const std::exception &) {
        return QEL_ERROR_UNKNOWN;
    }
    // Each half is padded to full width: 64 bytes for P-256, cut at 32, and 132 for P-521, cut at
    // 66. The check keeps the two reads below inside the buffer.
    if (out.size() != 2 * s) {
        QEL_LOG("Signing failed");
        return QEL_ERROR_UNKNOWN;
    }
    sig.r.assign(out.data(), s);
    sig.s.assign(out.data() + s, s);
    return QEL_SUCCESS;
}

qel_result_t
verify(const ec::Signature &    sig,
       pgp_hash_alg_t           hash_alg,
       const qel::secure_bytes &hash,
       const ec::Key &          key)
{
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        QEL_LOG("unknown curve");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const std::size_t s = curve->bytes();
    // The offsets below are unsigned, so a value longer than s would make s - sig.r.size() wrap.
    // Shorter values are accepted.
    if (sig.r.size() > s || sig.s.size() > s || curve->bitlen > MAX_CURVE_BITS) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    std::unique_ptr<Botan::ECDSA_PublicKey> pubkey;
    // A key that cannot be loaded counts as a signature that does not verify, unlike an unknown
    // curve or an oversized value.
    if (!load_public_key(pubkey, key)) {
        return QEL_ERROR_INVALID_SIGNATURE;
    }
    try {
        Botan::PK_Verifier verifier(*pubkey, padding_str_for(hash_alg));
        verifier.update(hash.data(), hash.size());
        std::vector<uint8_t> buf(2 * s, 0);
        // Right-aligns each half in the zeroed buffer, since an integer may come without its
        // leading zero bytes. With P-256, a 31-byte r goes to offset 1 and byte 0 stays zero,
        // while a 32-byte s goes to offset 32.
        sig.r.copy(buf.data() + s - sig.r.size());
        sig.s.copy(buf.data() + 2 * s - sig.s.size());
        return verifier.check_signature(buf) ? QEL_SUCCESS : QEL_ERROR_INVALID_SIGNATURE;
    } catch (const std::exception &) {
        return QEL_ERROR_INVALID_SIGNATURE;
    }
}

} // namespace ecdsa
} // namespace pgp
