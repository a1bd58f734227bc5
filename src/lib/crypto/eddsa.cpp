/*
 * Creates, checks and uses Ed25519 keys, converting between the stored integers of an ec::Key and
 * Botan key objects. Two loaders do that conversion and turn Botan's exceptions into result codes;
 * validation, signing and verification build a fresh Botan key through them on each call. No state
 * is kept between calls. The loaders' results are tested directly as conditions, which relies on
 * QEL_SUCCESS being zero.
 */
#include "lib/crypto/eddsa.h"
#include "lib/crypto/ec_botan.h"

#include <cstring>
#include <memory>
#include <botan/ed25519.h>
#include <botan/pubkey.h>

namespace pgp {
namespace eddsa {

namespace {

constexpr std::size_t ED25519_SIZE = 32;

// A packet may carry the seed shorter when its first bytes are zero.
qel_result_t
load_secret_key(std::unique_ptr<Botan::Ed25519_PrivateKey> &seckey, const ec::Key &key)
{
    // The upper bound must hold before the copy below, whose offset 32 - size would otherwise wrap
    // around. A 31-byte x is copied to offset 1 and so ends at byte 31. The curve is not checked
    // here, so callers do that themselves.
    if (!key.x.size() || key.x.size() > ED25519_SIZE) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::secure_array<uint8_t, ED25519_SIZE> seed;
    key.x.copy(seed.data() + ED25519_SIZE - key.x.size());
    try {
        seckey = std::make_unique<Botan::Ed25519_PrivateKey>(
          Botan::Ed25519_PrivateKey::from_seed(std::span<const uint8_t>(seed.data(), seed.size())));
    } catch (const std::exception &) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return QEL_SUCCESS;
}

qel_result_t
load_public_key(std::unique_ptr<Botan::Ed25519_PublicKey> &pubkey, const ec::Key &key)
{
    // The size is tested before p[0] is read, so an empty p is refused without an access. A valid
    // p has 33 bytes: the 0x40 prefix, then the 32-byte key that is passed on below.
    if (key.curve != PGP_CURVE_ED25519 || key.p.size() != ED25519_SIZE + 1 || key.p[0] != 0x40) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        pubkey = std::make_unique<Botan::Ed25519_PublicKey>(key.p.data() + 1, ED25519_SIZE);
    } catch (const std::exception &) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return QEL_SUCCESS;
}

} // namespace

qel_result_t
generate(qel::RNG &rng, ec::Key &key)
{
    try {
        Botan::Ed25519_PrivateKey priv(*rng.obj());
        // The seed followed by the public key.
        auto raw = priv.raw_private_key_bits();
        if (raw.size() != 2 * ED25519_SIZE) {
            return QEL_ERROR_UNKNOWN;
        }
        // Failures up to here leave the caller's key as it was. The old secret is scrubbed before
        // the new seed takes its place.
        key.x.forget();
        key.x.assign(raw.data(), ED25519_SIZE);
        key.p.resize(ED25519_SIZE + 1);
        key.p[0] = 0x40;
        std::memcpy(key.p.data() + 1, raw.data() + ED25519_SIZE, ED25519_SIZE);
        key.curve = PGP_CURVE_ED25519;
        return QEL_SUCCESS;
    } catch (const std::exception &) {
        return QEL_ERROR_UNKNOWN;
    }
}

qel_result_t
validate_key(qel::RNG &rng, const ec::Key &key, bool secret)
{
    return ec::check_key_pair(
      rng,
      secret,
      [&]() -> std::unique_ptr<Botan::Ed25519_PublicKey> {
          std::unique_ptr<Botan::Ed25519_PublicKey> pubkey;
          return load_public_key(pubkey, key) ? nullptr : std::move(pubkey);
      },
      [&]() -> std::unique_ptr<Botan::Ed25519_PrivateKey> {
          std::unique_ptr<Botan::Ed25519_PrivateKey> seckey;
          if (key.curve != PGP_CURVE_ED25519 || load_secret_key(seckey, key)) {
              return nullptr;
          }
          return seckey;
      },
      // The seed must belong to the public key it is stored with.
      [](const Botan::Ed25519_PublicKey &pubkey, const Botan::Ed25519_PrivateKey &seckey) {
          // The private key object derives its public half from the seed, so comparing the raw
          // public bytes detects a mismatched pair.
          return seckey.raw_public_key_bits() == pubkey.raw_public_key_bits();
      });
}

qel_result_t
sign(qel::RNG &rng, ec::Signature &sig, const qel::secure_bytes &hash, const ec::Key &key)
{
    if (key.curve != PGP_CURVE_ED25519) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    std::unique_ptr<Botan::Ed25519_PrivateKey> seckey;
    if (load_secret_key(seckey, key)) {
        return QEL_ERROR_SIGNING_FAILED;
    }
    std::vector<uint8_t> out;
    try {
        Botan::PK_Signer signer(*seckey, *rng.obj(), "Pure");
        out = signer.sign_message(hash.data(), hash.size(), *rng.obj());
    } catch (const std::exception &) {
        return QEL_ERROR_SIGNING_FAILED;
    }
    // Exactly 64 bytes are required because r takes bytes 0 to 31 and s takes bytes 32 to 63.
    if (out.size() != 2 * ED25519_SIZE) {
        return QEL_ERROR_SIGNING_FAILED;
    }
    sig.r.assign(out.data(), ED25519_SIZE);
    sig.s.assign(out.data() + ED25519_SIZE, ED25519_SIZE);
    return QEL_SUCCESS;
}

qel_result_t
verify(const ec::Signature &sig, const qel::secure_bytes &hash, const ec::Key &key)
{
    // Longer values would make the offsets below wrap around. Shorter ones are accepted, since
    // integers may have lost leading zero bytes.
    if (sig.r.size() > ED25519_SIZE || sig.s.size() > ED25519_SIZE) {
        return QEL_ERROR_INVALID_SIGNATURE;
    }
    std::unique_ptr<Botan::Ed25519_PublicKey> pubkey;
    if (load_public_key(pubkey, key)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        Botan::PK_Verifier   verifier(*pubkey, "Pure");
        std::vector<uint8_t> buf(2 * ED25519_SIZE, 0);
        // Both halves are right-aligned in the zeroed buffer: a 31-byte r starts at offset 1, and
        // a 30-byte s at 64 - 30 = 34.
        sig.r.copy(buf.data() + ED25519_SIZE - sig.r.size());
        sig.s.copy(buf.data() + 2 * ED25519_SIZE - sig.s.size());
        return verifier.verify_message(hash.data(), hash.size(), buf.data(), buf.size()) ?
                 QEL_SUCCESS :
                 QEL_ERROR_INVALID_SIGNATURE;
    } catch (const std::exception &) {
        return QEL_ERROR_INVALID_SIGNATURE;
    }
}

} // namespace eddsa
} // namespace pgp
