/*
 * Wraps a session key for the holder of an ECDH key and unwraps it again. Encryption makes a
 * one-time key pair, agrees on a shared secret with the recipient's public value, derives a
 * key-encryption key (KEK) from it and wraps the padded session key. Decryption derives the same
 * KEK from the stored secret and the one-time public value, then unwraps and checks the padding.
 * Both sides must feed identical other info to the KDF, so curve, fingerprint, hash and wrap
 * cipher have to agree or the unwrap fails. Curve25519 takes its own branches, with 0x40-prefixed
 * public values and a byte-reversed secret.
 */
#include "lib/crypto/ecdh.h"
#include "lib/crypto/ec_botan.h"
#include "lib/crypto/hash_botan.h"
#include "lib/logging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <botan/block_cipher.h>
#include <botan/ec_apoint.h>
#include <botan/ec_group.h>
#include <botan/ec_scalar.h>
#include <botan/ecdh.h>
#include <botan/kdf.h>
#include <botan/nist_keywrap.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/x25519.h>

const std::vector<uint8_t> hkdf_x25519_info_str = {
  'O', 'p', 'e', 'n', 'P', 'G', 'P', ' ', 'X', '2', '5', '5', '1', '9'};

namespace pgp {
namespace ecdh {

// Only set_params reads these defaults. Encryption and decryption take kdf_hash_alg and
// key_wrap_alg from the key itself, so a key may carry a different pair.
const Params ecdh_params[8] = {
  {PGP_CURVE_NIST_P_256, PGP_HASH_SHA256, PGP_SA_AES_128},
  {PGP_CURVE_NIST_P_384, PGP_HASH_SHA384, PGP_SA_AES_192},
  {PGP_CURVE_NIST_P_521, PGP_HASH_SHA512, PGP_SA_AES_256},
  {PGP_CURVE_BP256, PGP_HASH_SHA256, PGP_SA_AES_128},
  {PGP_CURVE_BP384, PGP_HASH_SHA384, PGP_SA_AES_192},
  {PGP_CURVE_BP512, PGP_HASH_SHA512, PGP_SA_AES_256},
  {PGP_CURVE_25519, PGP_HASH_SHA256, PGP_SA_AES_128},
  {PGP_CURVE_P256K1, PGP_HASH_SHA256, PGP_SA_AES_128},
};

namespace {

// The session key, padded, may not exceed 40 bytes; so the wrapped form never exceeds 48.
constexpr std::size_t MAX_PADDED_SIZE = 40;
// Key wrap adds one 8-byte integrity block, so 40 padded bytes become 48.
constexpr std::size_t MAX_WRAPPED_SIZE = MAX_PADDED_SIZE + 8;
constexpr std::size_t MAX_KEK_SIZE = 32;
// Fingerprint bytes that enter the KDF: all of a version 4 one, the leftmost 20 of a version 5.
constexpr std::size_t KDF_FP_MAX = 20;

// Filled up with four spaces to exactly 20 bytes and without a terminating zero, so sizeof gives
// the length that enters the KDF.
const uint8_t ANONYMOUS_SENDER[20] = {'A', 'n', 'o', 'n', 'y', 'm', 'o', 'u', 's', ' ',
                                      'S', 'e', 'n', 'd', 'e', 'r', ' ', ' ', ' ', ' '};

// Key size of an AES wrap cipher, 0 for anything else: only AES key wrap is defined here.
std::size_t
aes_wrap_key_size(pgp_symm_alg_t alg)
{
    switch (alg) {
    case PGP_SA_AES_128:
        return 16;
    case PGP_SA_AES_192:
        return 24;
    case PGP_SA_AES_256:
        return 32;
    default:
        return 0;
    }
}

// The AES cipher keyed with the KEK; its length picks the AES size. Throws what Botan throws.
std::unique_ptr<Botan::BlockCipher>
kek_cipher(const uint8_t *kek, std::size_t kek_len)
{
    char cipher_name[16];
    // Botan's name wants bits: a 16-byte KEK gives "AES-128", a 32-byte one "AES-256". A length of
    // 20 would give "AES-160", which create_or_throw refuses with an exception.
    std::snprintf(cipher_name, sizeof(cipher_name), "AES-%zu", 8 * kek_len);
    auto bc = Botan::BlockCipher::create_or_throw(cipher_name);
    bc->set_key(kek, kek_len);
    return bc;
}

std::unique_ptr<Botan::PK_Key_Agreement_Key>
make_ephemeral(qel::RNG &rng, const ec::Curve &curve)
{
    if (curve.id == PGP_CURVE_25519) {
        return std::make_unique<Botan::X25519_PrivateKey>(*rng.obj());
    }
    auto group = Botan::EC_Group::from_name(curve.backend_name);
    return std::make_unique<Botan::ECDH_PrivateKey>(*rng.obj(), group);
}

bool
export_ephemeral(pgp::mpi &out, const Botan::PK_Key_Agreement_Key &eph, const ec::Curve &curve)
{
    auto pub = eph.public_value();
    if (curve.id == PGP_CURVE_25519) {
        if (pub.size() != 32) {
            return false;
        }
        out.resize(33);
        out[0] = 0x40;
        std::memcpy(out.data() + 1, pub.data(), 32);
        return true;
    }
    // An uncompressed point is 0x04, x, y: 2 * 32 + 1 = 65 bytes for P-256, and 2 * 66 + 1 = 133
    // for P-521, whose 521 bits round up to 66 bytes.
    if (pub.size() != 2 * curve.bytes() + 1 || pub[0] != 0x04) {
        return false;
    }
    out.assign(pub.data(), pub.size());
    return true;
}

// Short-Weierstrass public point of an ECDH key. Logged under this name on purpose.
bool
load_public_key(std::unique_ptr<Botan::Public_Key> &pubkey, const ec::Key &key, const ec::Curve &curve)
{
    if (curve.id == PGP_CURVE_25519) {
        if (key.p.size() != 33 || key.p[0] != 0x40) {
            return false;
        }
        qel::secure_array<uint8_t, 32> pub;
        std::memcpy(pub.data(), key.p.data() + 1, 32);
        try {
            pubkey = std::make_unique<Botan::X25519_PublicKey>(std::span<const uint8_t>(pub.data(), 32));
        } catch (const std::exception &) {
            return false;
        }
        return true;
    }

    // The size test must come first because p[0] is read right after it. Compressed points, which
    // start with 0x02 or 0x03, are refused as well.
    if (!key.p.size() || key.p[0] != 0x04) {
        QEL_LOG("Failed to load public key");
        return false;
    }
    if (key.p.size() != 2 * curve.bytes() + 1) {
        QEL_LOG("Invalid ECDH public key length");
        return false;
    }
    try {
        auto group = Botan::EC_Group::from_name(curve.backend_name);
        auto pt = Botan::EC_AffinePoint::deserialize_uncompressed(
          group, std::span<const uint8_t>(key.p.data(), key.p.size()));
        if (!pt) {
            QEL_LOG("failed to load ecdh public key");
            return false;
        }
        pubkey = std::make_unique<Botan::ECDH_PublicKey>(group, *pt);
    } catch (const std::exception &) {
        QEL_LOG("failed to load ecdh public key");
        return false;
    }
    return true;
}

} // namespace

// Writes only the hash and the wrap cipher; the key's own curve field stays as it is.
bool
set_params(ec::Key &key, pgp_curve_t curve_id)
{
    for (const auto &row : ecdh_params) {
        if (row.curve == curve_id) {
            key.kdf_hash_alg = row.hash;
            key.key_wrap_alg = row.wrap;
            return true;
        }
    }
    return false;
}

// For P-256 and a 20-byte fingerprint the block is 1 + 8 + 5 + 20 + 20 = 54 bytes. Changing the
// order or length of a field changes the derived KEK, and existing messages could no longer be
// decrypted.
std::vector<uint8_t>
kdf_other_info_serialize(const ec::Curve &           curve,
                         const std::vector<uint8_t> &fp,
                         pgp_hash_alg_t              kdf_hash,
                         pgp_symm_alg_t              wrap_alg)
{
    const std::size_t    fplen = std::min<std::size_t>(fp.size(), KDF_FP_MAX);
    std::vector<uint8_t> buf;
    buf.reserve(1 + curve.oid.size() + 5 + sizeof(ANONYMOUS_SENDER) + fplen);
    buf.push_back(static_cast<uint8_t>(curve.oid.size()));
    buf.insert(buf.end(), curve.oid.begin(), curve.oid.end());
    buf.push_back(PGP_PKA_ECDH);
    // 0x03 counts the three bytes after it: 0x01, the hash id and the cipher id.
    buf.push_back(0x03);
    buf.push_back(0x01);
    buf.push_back(static_cast<uint8_t>(kdf_hash));
    buf.push_back(static_cast<uint8_t>(wrap_alg));
    buf.insert(buf.end(), ANONYMOUS_SENDER, ANONYMOUS_SENDER + sizeof(ANONYMOUS_SENDER));
    buf.insert(buf.end(), fp.begin(), fp.begin() + fplen);
    return buf;
}

// Encryption passes the one-time secret and the recipient's public value, decryption the
// recipient's secret and the one-time public value; both arrive at the same shared secret. After
// false, the contents of `kek` must not be used.
bool
compute_kek(uint8_t *                          kek,
            std::size_t                        kek_len,
            const std::vector<uint8_t> &       other_info,
            const ec::Curve &                  curve,
            const pgp::mpi &                   peer,
            const Botan::PK_Key_Agreement_Key &seckey,
            pgp_hash_alg_t                     hash_alg)
{
    std::span<const uint8_t> peer_val(peer.data(), peer.size());
    if (curve.id == PGP_CURVE_25519) {
        if (peer.size() != 33 || peer[0] != 0x40) {
            return false;
        }
        peer_val = peer_val.subspan(1);
    }
    // A hash Botan does not know gives "SP800-56A(unknown)", which Botan refuses below.
    char kdf_name[32];
    std::snprintf(kdf_name, sizeof(kdf_name), "SP800-56A(%s)", qel::Hash_Botan::name_backend(hash_alg));

    try {
        // "Raw" asks for the plain shared secret, because the KDF runs as a separate step with its
        // own inputs.
        Botan::PK_Key_Agreement ka(seckey, Botan::system_rng(), "Raw");
        qel::secure_bytes       z = ka.derive_key(0, peer_val).bits_of();
        auto                    kdf = Botan::KDF::create(kdf_name);
        if (!kdf) {
            return false;
        }
        // The salt is empty and other_info goes in as the label. Exactly kek_len bytes are filled:
        // 24 for AES-192, although the callers' arrays hold 32.
        kdf->derive_key(std::span<uint8_t>(kek, kek_len), z, std::span<const uint8_t>(), other_info);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool
aes_key_wrap(const uint8_t *kek, std::size_t kek_len, const qel::secure_bytes &in, std::vector<uint8_t> &out)
{
    try {
        // Key wrap takes whole 8-byte blocks, which is why encrypt_pkcs5 pads first. The
        // assignment happens only once the call has returned, so a failed wrap leaves `out` as it
        // was.
        out = Botan::nist_key_wrap(in.data(), in.size(), *kek_cipher(kek, kek_len));
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool
aes_key_unwrap(const uint8_t *kek, std::size_t kek_len, const std::vector<uint8_t> &in, qel::secure_bytes &out)
{
    try {
        out = Botan::nist_key_unwrap(in.data(), in.size(), *kek_cipher(kek, kek_len));
        return true;
    } catch (const std::exception &) {
        out.clear();
        return false;
    }
}

bool
pad_pkcs7(qel::secure_bytes &buf, uint8_t padval)
{
    buf.insert(buf.end(), padval, padval);
    return true;
}

bool
unpad_pkcs7(qel::secure_bytes &buf)
{
    if (buf.empty()) {
        return false;
    }
    const std::size_t len = buf.size();
    const uint8_t     v = buf[len - 1];
    // A bad pad value is recorded here instead of causing an early return, and `|` evaluates both
    // tests where `||` could stop after the first.
    uint8_t           diff = static_cast<uint8_t>((v == 0) | (v > len));
    // Look at every byte so that the time does not tell where the padding broke.
    for (std::size_t i = 0; i < len; i++) {
        // All ones when byte i lies in the last v bytes, else zero.
        uint8_t in_pad = static_cast<uint8_t>(0 - static_cast<uint8_t>(len - i <= v));
        // With 8 bytes ending in 3, len - i <= 3 holds from i = 5 on, so bytes 5, 6 and 7 are
        // compared with 3; one differing bit leaves diff nonzero for good.
        diff |= static_cast<uint8_t>((buf[i] ^ v) & in_pad);
    }
    // Guards the subtraction: with v = 200 and len = 40, len - v would wrap to a huge size.
    if (v <= len) {
        buf.resize(len - v);
    }
    return diff == 0;
}

bool
load_secret_key(std::unique_ptr<Botan::PK_Key_Agreement_Key> &seckey, const ec::Key &key)
{
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        return false;
    }
    try {
        if (curve->id == PGP_CURVE_25519) {
            // A clamped secret has 0x40 set in its first stored byte, so it has no leading zero
            // byte and fills all 32.
            if (key.x.size() != 32) {
                QEL_LOG("wrong x25519 key");
                return false;
            }
            // Back to the byte order of RFC 7748.
            qel::secure_array<uint8_t, 32> sec;
            for (std::size_t i = 0; i < 32; i++) {
                sec[31 - i] = key.x[i];
            }
            seckey = std::make_unique<Botan::X25519_PrivateKey>(std::span<const uint8_t>(sec.data(), 32));
            return true;
        }

        auto group = Botan::EC_Group::from_name(curve->backend_name);
        auto scalar = ec::load_scalar(group, key.x);
        if (!scalar) {
            return false;
        }
        seckey = std::make_unique<Botan::ECDH_PrivateKey>(group, *scalar);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Curve and wrap cipher are checked before the one-time key is made, so no randomness is spent on
// a hopeless request. `out.m` is written before `out.p`, so `out` counts only with QEL_SUCCESS.
qel_result_t
encrypt_pkcs5(qel::RNG &rng, Encrypted &out, const qel::secure_bytes &in, const ec::Key &key)
{
    if (in.size() > MAX_SESSION_KEY_SIZE) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (key.curve == PGP_CURVE_SM2_P_256) {
        QEL_LOG("SM2 curve support is disabled.");
        return QEL_ERROR_NOT_IMPLEMENTED;
    }
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        QEL_LOG("unsupported curve");
        return QEL_ERROR_NOT_SUPPORTED;
    }
    // A key-wrap cipher other than AES would give a packet that no one, us included, decrypts.
    const std::size_t keylen = aes_wrap_key_size(key.key_wrap_alg);
    if (!keylen) {
        QEL_LOG("non-aes wrap algorithm");
        return QEL_ERROR_NOT_SUPPORTED;
    }
    auto other_info = kdf_other_info_serialize(*curve, out.fp, key.kdf_hash_alg, key.key_wrap_alg);

    std::unique_ptr<Botan::PK_Key_Agreement_Key> eph;
    try {
        eph = make_ephemeral(rng, *curve);
    } catch (const std::exception &) {
        return QEL_ERROR_UNKNOWN;
    }

    qel::secure_array<uint8_t, MAX_KEK_SIZE> kek;
    if (!compute_kek(kek.data(), keylen, other_info, *curve, key.p, *eph, key.kdf_hash_alg)) {
        QEL_LOG("KEK computation failed");
        return QEL_ERROR_UNKNOWN;
    }

    qel::secure_bytes padded(in.begin(), in.end());
    // The pad is 1 to 8 bytes, never 0: 35 bytes get 5 and become 40, while 16 bytes get a full
    // block of 8 and become 24. Without that extra block the receiver could not tell data from
    // padding.
    pad_pkcs7(padded, static_cast<uint8_t>(8 - (in.size() % 8)));

    if (!aes_key_wrap(kek.data(), keylen, padded, out.m)) {
        return QEL_ERROR_UNKNOWN;
    }

    try {
        if (!export_ephemeral(out.p, *eph, *curve)) {
            return QEL_ERROR_UNKNOWN;
        }
    } catch (const std::exception &) {
        return QEL_ERROR_UNKNOWN;
    }
    return QEL_SUCCESS;
}

// Repeats the derivation of encrypt_pkcs5 from the recipient's end. A missing secret, an unknown
// curve and an unsuitable wrap cipher concern the key, not the packet, and keep their own result
// codes.
qel_result_t
decrypt_pkcs5(qel::secure_bytes &out, const Encrypted &in, const ec::Key &key)
{
    if (!key.x.size()) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        QEL_LOG("unknown curve");
        return QEL_ERROR_NOT_SUPPORTED;
    }
    const std::size_t keylen = aes_wrap_key_size(key.key_wrap_alg);
    if (!keylen) {
        QEL_LOG("non-aes wrap algorithm");
        return QEL_ERROR_NOT_SUPPORTED;
    }
    auto other_info = kdf_other_info_serialize(*curve, in.fp, key.kdf_hash_alg, key.key_wrap_alg);

    std::unique_ptr<Botan::PK_Key_Agreement_Key> seckey;
    if (!load_secret_key(seckey, key)) {
        QEL_LOG("failed to load ecdh secret key");
        return QEL_ERROR_UNKNOWN;
    }

    qel::secure_array<uint8_t, MAX_KEK_SIZE> kek;
    if (!compute_kek(kek.data(), keylen, other_info, *curve, in.p, *seckey, key.kdf_hash_alg)) {
        return QEL_ERROR_UNKNOWN;
    }
    // Anything that would unwrap to more than the largest padded key is refused unread.
    if (in.m.size() > MAX_WRAPPED_SIZE) {
        return QEL_ERROR_UNKNOWN;
    }

    if (!aes_key_unwrap(kek.data(), keylen, in.m, out)) {
        return QEL_ERROR_UNKNOWN;
    }
    // unpad_pkcs7 cuts `out` in place: 40 unwrapped bytes that end in five bytes of value 5 leave
    // a 35-byte session key.
    if (out.size() > MAX_PADDED_SIZE || !unpad_pkcs7(out)) {
        return QEL_ERROR_UNKNOWN;
    }
    return QEL_SUCCESS;
}

qel_result_t
validate_key(qel::RNG &rng, const ec::Key &key, bool secret)
{
    const ec::Curve *curve = ec::Curve::get(key.curve);
    if (!curve) {
        return QEL_ERROR_NOT_SUPPORTED;
    }
    // The loaders report failure as null. They capture `key` and `curve` by reference, so they
    // must run before this function returns.
    return ec::check_key_pair(
      rng,
      secret,
      [&]() -> std::unique_ptr<Botan::Public_Key> {
          std::unique_ptr<Botan::Public_Key> pubkey;
          return load_public_key(pubkey, key, *curve) ? std::move(pubkey) : nullptr;
      },
      [&]() -> std::unique_ptr<Botan::PK_Key_Agreement_Key> {
          std::unique_ptr<Botan::PK_Key_Agreement_Key> seckey;
          return load_secret_key(seckey, key) ? std::move(seckey) : nullptr;
      },
      // The secret must belong to the public key it is stored with.
      [](const Botan::Public_Key &pubkey, const Botan::PK_Key_Agreement_Key &seckey) {
          return seckey.public_value() == pubkey.raw_public_key_bits();
      });
}

} // namespace ecdh
} // namespace pgp

// The secret is stored highest byte first, so x[31] is the lowest byte. The masks clear the three
// lowest bits, clear the top bit and set the one below it: x[31] = 0xFF becomes 0xF8, x[0] = 0xFF
// becomes 0x7F and x[0] = 0x00 becomes 0x40.
bool
x25519_tweak_bits(pgp::ec::Key &key)
{
    if (key.x.size() != 32) {
        return false;
    }
    key.x[31] &= 0xF8;
    key.x[0] &= 0x7F;
    key.x[0] |= 0x40;
    return true;
}

// Tests the same bits without changing the key, so it holds after a successful x25519_tweak_bits.
// False can also mean that the secret is not 32 bytes long.
bool
x25519_bits_tweaked(const pgp::ec::Key &key)
{
    if (key.x.size() != 32) {
        return false;
    }
    return !(key.x[31] & 7) && !(key.x[0] & 0x80) && (key.x[0] & 0x40);
}
