/*
 * Generates ML-KEM key pairs and does encapsulation, decapsulation and key checks on keys stored
 * as plain bytes. Each operation loads the bytes into a temporary Botan key through load_public or
 * load_private, so a malformed key shows up at use and not at construction. The mode passes
 * through check_mode on the way to Botan and in the size functions that depend on it. Private key
 * bytes are zeroed on assignment and destruction.
 */
#include "lib/crypto/kyber_common.h"
#include "lib/exception.h"
#include "lib/logging.h"

#include <botan/ml_kem.h>
#include <botan/pubkey.h>

namespace {

// The enum can hold any uint8_t value, so a cast number such as 2 arrives here intact and is
// refused.
void
check_mode(kyber_parameter_e mode)
{
    if (mode != kyber_768 && mode != kyber_1024) {
        QEL_LOG("invalid parameter given");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

Botan::ML_KEM_Mode
botan_mode(kyber_parameter_e mode)
{
    // The check has to come first: without it the conditional below would treat every unknown mode
    // as ML-KEM-1024.
    check_mode(mode);
    return mode == kyber_768 ? Botan::ML_KEM_Mode::ML_KEM_768 : Botan::ML_KEM_Mode::ML_KEM_1024;
}

Botan::ML_KEM_PublicKey
load_public(const std::vector<uint8_t> &key, kyber_parameter_e mode)
{
    return Botan::ML_KEM_PublicKey(key, botan_mode(mode));
}

Botan::ML_KEM_PrivateKey
load_private(const qel::secure_bytes &seed, kyber_parameter_e mode)
{
    return Botan::ML_KEM_PrivateKey(seed, botan_mode(mode));
}

} // namespace

std::size_t
kyber_pubkey_size(kyber_parameter_e mode)
{
    check_mode(mode);
    // An encoded public key is 384 bytes per vector element plus a 32-byte seed: 3 * 384 + 32 =
    // 1184 and 4 * 384 + 32 = 1568.
    return mode == kyber_768 ? 1184 : 1568;
}

std::size_t
kyber_ciphertext_size(kyber_parameter_e mode)
{
    check_mode(mode);
    // For ML-KEM-1024 the ciphertext happens to be as long as the public key, so a length of 1568
    // does not tell the two apart.
    return mode == kyber_768 ? 1088 : 1568;
}

std::size_t
kyber_privkey_size()
{
    return 64;
}

pgp_kyber_public_key_t::pgp_kyber_public_key_t(const uint8_t *   key_bytes,
                                               std::size_t       key_len,
                                               kyber_parameter_e kyber_mode)
    : key(key_bytes, key_bytes + key_len), mode(kyber_mode), initialized(true)
{
}

pgp_kyber_public_key_t::pgp_kyber_public_key_t(const std::vector<uint8_t> &key_bytes,
                                               kyber_parameter_e           kyber_mode)
    : key(key_bytes), mode(kyber_mode), initialized(true)
{
}

kyber_encap_result_t
pgp_kyber_public_key_t::encapsulate(qel::RNG *rng) const
{
    // A default-constructed key has no bytes, so loading it throws; initialized is not consulted
    // here.
    auto                   pub = load_public(key, mode);
    // "Raw" applies no key derivation, so the result is the ML-KEM shared secret itself.
    Botan::PK_KEM_Encryptor enc(pub, "Raw", "base");
    kyber_encap_result_t   res;
    // encrypt() writes through spans and cannot grow the vectors, so both need their final size
    // beforehand.
    res.ciphertext.resize(enc.encapsulated_key_length());
    res.symmetric_key.resize(enc.shared_key_length(KYBER_SHARED_SECRET_SIZE));
    enc.encrypt(std::span<uint8_t>(res.ciphertext),
                std::span<uint8_t>(res.symmetric_key),
                *rng->obj(),
                KYBER_SHARED_SECRET_SIZE);
    return res;
}

bool
pgp_kyber_public_key_t::is_valid(qel::RNG *rng) const
{
    if (!initialized) {
        return false;
    }
    // Keys come from files and packets: bytes that Botan refuses to load are an invalid key,
    // not an error to propagate.
    try {
        auto pub = load_public(key, mode);
        return pub.check_key(*rng->obj(), false);
    } catch (const std::exception &) {
        return false;
    }
}

pgp_kyber_private_key_t::pgp_kyber_private_key_t(const uint8_t *   key_bytes,
                                                 std::size_t       key_len,
                                                 kyber_parameter_e kyber_mode)
    : key(key_bytes, key_bytes + key_len), mode(kyber_mode), initialized(true)
{
}

// The bytes are copied into secure storage; wiping the plain source vector is left to the caller.
pgp_kyber_private_key_t::pgp_kyber_private_key_t(const std::vector<uint8_t> &key_bytes,
                                                 kyber_parameter_e           kyber_mode)
    : key(key_bytes.begin(), key_bytes.end()), mode(kyber_mode), initialized(true)
{
}

pgp_kyber_private_key_t::pgp_kyber_private_key_t(const qel::secure_bytes &key_bytes,
                                                 kyber_parameter_e        kyber_mode)
    : key(key_bytes), mode(kyber_mode), initialized(true)
{
}

pgp_kyber_private_key_t &
pgp_kyber_private_key_t::operator=(const pgp_kyber_private_key_t &src)
{
    // Without this test a self-assignment would wipe the seed before copying it.
    if (this != &src) {
        wipe();
        key = src.key;
        mode = src.mode;
        initialized = src.initialized;
    }
    return *this;
}

pgp_kyber_private_key_t::~pgp_kyber_private_key_t()
{
    wipe();
}

void
pgp_kyber_private_key_t::wipe()
{
    // Zero first: clear() sets the size to 0 but leaves the old bytes in the buffer.
    qel::secure_wipe(key.data(), key.size());
    key.clear();
}

qel::secure_bytes
pgp_kyber_private_key_t::decapsulate(qel::RNG *     rng,
                                     const uint8_t *ciphertext,
                                     std::size_t    len) const
{
    auto                   priv = load_private(key, mode);
    // ciphertext has to point to len readable bytes; the length check happens inside Botan.
    Botan::PK_KEM_Decryptor dec(priv, *rng->obj(), "Raw", "base");
    qel::secure_bytes      secret(dec.shared_key_length(KYBER_SHARED_SECRET_SIZE));
    dec.decrypt(std::span<uint8_t>(secret),
                std::span<const uint8_t>(ciphertext, len),
                KYBER_SHARED_SECRET_SIZE);
    return secret;
}

bool
pgp_kyber_private_key_t::is_valid(qel::RNG *rng) const
{
    if (!initialized) {
        return false;
    }
    try {
        auto priv = load_private(key, mode);
        return priv.check_key(*rng->obj(), false);
    } catch (const std::exception &) {
        return false;
    }
}

std::pair<pgp_kyber_public_key_t, pgp_kyber_private_key_t>
kyber_generate_keypair(qel::RNG *rng, kyber_parameter_e kyber_mode)
{
    Botan::ML_KEM_PrivateKey priv(*rng->obj(), botan_mode(kyber_mode));
    // Botan's secure_vector scrubs this copy of the seed when it goes out of scope.
    qel::secure_bytes        seed = priv.private_key_bits();
    std::vector<uint8_t>     pub = priv.public_key_bits();
    // The private key class has no move constructor, so the pair receives a copy and the temporary
    // zeroes its own seed when destroyed.
    return {pgp_kyber_public_key_t(pub, kyber_mode), pgp_kyber_private_key_t(seed, kyber_mode)};
}
