/*
 * Encrypts session keys to a composite of X25519 and ML-KEM-768, and manages the composite keys.
 * encrypt() encapsulates to both components, hashes the two shared secrets with the ECDH
 * ciphertext and public key into a key-encryption key, and wraps the session key with it;
 * decrypt() recovers both secrets, rebuilds the same key and unwraps. Encoded keys and ciphertexts
 * put the ECDH part first and the ML-KEM part directly after it, without length fields, so each
 * split relies on sizes derived from the algorithm. Use of an uninitialized key throws, even from
 * methods that return a result code.
 */
#include "lib/crypto/kyber_ecdh_composite.h"
#include "lib/crypto/hash.h"
#include "lib/exception.h"
#include "lib/logging.h"

#include <cstring>
#include <botan/rfc3394.h>
#include <botan/symkey.h>

namespace {

// Domain separator of the key combiner; its length byte follows it in the digest input.
const char COMBINER_DOMAIN[] = "OpenPGPCompositeKDFv1";

// X25519 secret and public value sizes.
constexpr std::size_t X25519_KEY_SIZE = 32;

// One size serves private and public components alike, since both are 32 bytes for X25519. Any
// other curve throws, so a new composite algorithm needs a case here too.
std::size_t
ecdh_key_size(pgp_curve_t curve)
{
    if (curve != PGP_CURVE_25519) {
        QEL_LOG("invalid curve given");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return X25519_KEY_SIZE;
}

} // namespace

/* pgp_kyber_ecdh_composite_key_t */

pgp_kyber_ecdh_composite_key_t::~pgp_kyber_ecdh_composite_key_t() {}

// Guards the methods that use the components: in an uninitialized private key both pointers may be
// null.
void
pgp_kyber_ecdh_composite_key_t::initialized_or_throw() const
{
    if (!initialized) {
        QEL_LOG("Trying to use uninitialized kyber-ecdh key");
        throw qel::qel_exception(QEL_ERROR_UNKNOWN);
    }
}

// This and pk_alg_to_kyber_id together define what an algorithm id consists of. They have to
// accept the same ids, because constructors and parsers call both for one key.
pgp_curve_t
pgp_kyber_ecdh_composite_key_t::pk_alg_to_curve_id(pgp_pubkey_alg_t alg)
{
    if (alg != PGP_PKA_KYBER768_X25519) {
        QEL_LOG("invalid PK alg given");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return PGP_CURVE_25519;
}

kyber_parameter_e
pgp_kyber_ecdh_composite_key_t::pk_alg_to_kyber_id(pgp_pubkey_alg_t alg)
{
    if (alg != PGP_PKA_KYBER768_X25519) {
        QEL_LOG("invalid PK alg given");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return kyber_768;
}

std::size_t
pgp_kyber_ecdh_composite_key_t::ecdh_curve_ephemeral_size(pgp_curve_t curve)
{
    // NIST and Brainpool points are uncompressed, a prefix byte and two coordinates: 1 + 2 * 48 =
    // 97, 1 + 2 * 66 = 133 and 1 + 2 * 64 = 129. An X25519 value is a bare 32 bytes. Of these
    // curves pk_alg_to_curve_id yields just the last.
    switch (curve) {
    case PGP_CURVE_NIST_P_384:
    case PGP_CURVE_BP384:
        return 97;
    case PGP_CURVE_NIST_P_521:
        return 133;
    case PGP_CURVE_25519:
        return 32;
    case PGP_CURVE_BP512:
        return 129;
    default:
        QEL_LOG("invalid curve given");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

qel_result_t
pgp_kyber_ecdh_composite_key_t::gen_keypair(qel::RNG *            rng,
                                            pgp_kyber_ecdh_key_t *out,
                                            pgp_pubkey_alg_t      alg)
{
    // An unsupported algorithm throws here, before any key is generated; a failed ECDH generation
    // is returned as a code and leaves out unchanged.
    pgp_curve_t       curve = pk_alg_to_curve_id(alg);
    kyber_parameter_e kyber_id = pk_alg_to_kyber_id(alg);

    ecdh_kem_key_t ecdh_key_pair;
    qel_result_t   res = ec_key_t::generate_ecdh_kem_key_pair(rng, &ecdh_key_pair, curve);
    if (res != QEL_SUCCESS) {
        QEL_LOG("generating kyber ecdh composite key failed when generating ecdh key");
        return res;
    }
    // The components are passed on in encoded form, so the composite constructors check their
    // lengths as they would for a key from outside.
    auto kyber_key_pair = kyber_generate_keypair(rng, kyber_id);

    // Both temporaries scrub their secrets when they go out of scope.
    out->priv = pgp_kyber_ecdh_composite_private_key_t(
      ecdh_key_pair.priv.get_encoded(), kyber_key_pair.second.get_encoded(), alg);
    out->pub = pgp_kyber_ecdh_composite_public_key_t(
      ecdh_key_pair.pub.get_encoded(), kyber_key_pair.first.get_encoded(), alg);
    return QEL_SUCCESS;
}

/* pgp_kyber_ecdh_composite_private_key_t */

pgp_kyber_ecdh_composite_private_key_t::pgp_kyber_ecdh_composite_private_key_t(
  const uint8_t *key_encoded, std::size_t key_encoded_len, pgp_pubkey_alg_t alg)
    : pgp_kyber_ecdh_composite_key_t(alg)
{
    // The temporary secure_bytes holds another copy of both secrets until parsing ends.
    parse_component_keys(qel::secure_bytes(key_encoded, key_encoded + key_encoded_len));
}

pgp_kyber_ecdh_composite_private_key_t::pgp_kyber_ecdh_composite_private_key_t(
  const qel::secure_bytes &ecdh_key_encoded,
  const qel::secure_bytes &kyber_key_encoded,
  pgp_pubkey_alg_t         alg)
    : pgp_kyber_ecdh_composite_key_t(alg)
{
    // For the supported algorithm this means 32 bytes of X25519 secret and a 64-byte seed.
    // initialized is set last, once both components exist.
    if (ecdh_key_encoded.size() != ecdh_key_size(pk_alg_to_curve_id(alg)) ||
        kyber_key_encoded.size() != kyber_privkey_size()) {
        QEL_LOG("ecdh or kyber key length mismatch");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    kyber_key = std::make_unique<pgp_kyber_private_key_t>(kyber_key_encoded, pk_alg_to_kyber_id(alg));
    ecdh_key = std::make_unique<ecdh_kem_private_key_t>(ecdh_key_encoded, pk_alg_to_curve_id(alg));
    initialized = true;
}

// The components are held by unique_ptr, so they are duplicated: each composite key owns its
// secrets, and clearing one leaves the other usable.
pgp_kyber_ecdh_composite_private_key_t::pgp_kyber_ecdh_composite_private_key_t(
  const pgp_kyber_ecdh_composite_private_key_t &other)
    : pgp_kyber_ecdh_composite_key_t(other)
{
    if (other.initialized) {
        if (other.kyber_key) {
            kyber_key = std::make_unique<pgp_kyber_private_key_t>(*other.kyber_key);
        }
        if (other.ecdh_key) {
            ecdh_key = std::make_unique<ecdh_kem_private_key_t>(*other.ecdh_key);
        }
    }
}

pgp_kyber_ecdh_composite_private_key_t &
pgp_kyber_ecdh_composite_private_key_t::operator=(const pgp_kyber_ecdh_composite_private_key_t &other)
{
    // Self-assignment has to stop here, since the seed is wiped below before it is copied from
    // other.
    if (this == &other) {
        return *this;
    }
    pgp_kyber_ecdh_composite_key_t::operator=(other);
    if (other.initialized) {
        if (other.kyber_key) {
            if (kyber_key) {
                kyber_key->wipe();
            }
            kyber_key = std::make_unique<pgp_kyber_private_key_t>(*other.kyber_key);
        }
        if (other.ecdh_key) {
            ecdh_key = std::make_unique<ecdh_kem_private_key_t>(*other.ecdh_key);
        }
    }
    return *this;
}

pgp_kyber_ecdh_composite_private_key_t::~pgp_kyber_ecdh_composite_private_key_t()
{
    release_components();
}

// Shared by the destructor and secure_clear(). It leaves initialized alone, so a caller whose
// object lives on has to reset the flag itself.
void
pgp_kyber_ecdh_composite_private_key_t::release_components()
{
    // The ECDH key zeroes its secret itself; the seed is zeroed here before release.
    ecdh_key.reset();
    if (kyber_key) {
        kyber_key->wipe();
        kyber_key.reset();
    }
}

std::size_t
pgp_kyber_ecdh_composite_private_key_t::encoded_size(pgp_pubkey_alg_t alg)
{
    return ecdh_key_size(pk_alg_to_curve_id(alg)) + kyber_privkey_size();
}

void
pgp_kyber_ecdh_composite_private_key_t::parse_component_keys(const qel::secure_bytes &key_encoded)
{
    // pk_alg has to be set already, as the constructor does through the base class, because the
    // curve and both sizes come from it.
    pgp_curve_t curve = pk_alg_to_curve_id(pk_alg);
    std::size_t split = ecdh_key_size(curve);
    // The whole length is checked before anything is replaced, so a bad encoding leaves the
    // present components in place. A valid one has 32 + 64 = 96 bytes: 0 to 31 are the X25519
    // secret, 32 to 95 the seed.
    if (key_encoded.size() != split + kyber_privkey_size()) {
        QEL_LOG("ML-KEM composite key format invalid: length mismatch");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (kyber_key) {
        kyber_key->wipe();
    }
    kyber_key = std::make_unique<pgp_kyber_private_key_t>(
      key_encoded.data() + split, kyber_privkey_size(), pk_alg_to_kyber_id(pk_alg));
    ecdh_key = std::make_unique<ecdh_kem_private_key_t>(key_encoded.data(), split, curve);
    initialized = true;
}

qel::secure_bytes
pgp_kyber_ecdh_composite_private_key_t::get_encoded() const
{
    initialized_or_throw();
    // This order is what parse_component_keys splits again. The result holds both secrets in the
    // clear, and the caller owns it.
    qel::secure_bytes res(ecdh_key->get_encoded());
    const auto &      seed = kyber_key->get_encoded();
    res.insert(res.end(), seed.begin(), seed.end());
    return res;
}

void
pgp_kyber_ecdh_composite_private_key_t::secure_clear()
{
    release_components();
    // With the flag down, a later get_encoded() or decrypt() throws instead of following the null
    // pointers.
    initialized = false;
}

// out_len is the capacity of out on entry and the session key length on success. On failure
// neither out nor out_len is written. pub has to be the public half of this key, since its ECDH
// part enters the key derivation.
qel_result_t
pgp_kyber_ecdh_composite_private_key_t::decrypt(qel::RNG *                        rng,
                                                uint8_t *                         out,
                                                std::size_t &                     out_len,
                                                const pgp_kyber_ecdh_encrypted_t &enc,
                                                const pgp_kyber_ecdh_composite_public_key_t &pub) const
{
    initialized_or_throw();

    std::size_t wrapped_len = enc.wrapped_sesskey.size();
    // Key wrap adds 8 bytes to its input, so a 32-byte session key arrives as 40 bytes, and 16 is
    // the least that can carry any key data.
    if (wrapped_len % 8 || wrapped_len < 16) {
        QEL_LOG("invalid wrapped AES key length (size is a multiple of 8 octets with 8 octets "
                "integrity check)");
        return QEL_ERROR_BAD_PARAMETERS;
    }

    // The ciphertext comes from a packet: check its length before taking it apart.
    std::size_t ecdh_ct_len = ecdh_curve_ephemeral_size(ecdh_key->curve);
    std::size_t kyber_ct_len = kyber_ciphertext_size(kyber_key->get_mode());
    // For X25519 with ML-KEM-768 this is 32 + 1088 = 1120 bytes. An exact match keeps the copy and
    // the pointer below inside the buffer.
    if (enc.composite_ciphertext.size() != ecdh_ct_len + kyber_ct_len) {
        QEL_LOG("invalid kyber-ecdh composite ciphertext length");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    std::vector<uint8_t> ecdh_ciphertext(enc.composite_ciphertext.begin(),
                                         enc.composite_ciphertext.begin() + ecdh_ct_len);
    const uint8_t *      kyber_ciphertext = enc.composite_ciphertext.data() + ecdh_ct_len;

    // Botan refuses a hostile ephemeral value (a low-order point) by throwing: that is a failed
    // decryption, not an error to propagate.
    qel::secure_bytes ecdh_key_share;
    qel::secure_bytes kyber_key_share;
    try {
        qel_result_t res = ecdh_key->decapsulate(rng, ecdh_ciphertext, ecdh_key_share);
        // The ECDH step can fail by result code as well as by exception, so both paths are
        // handled.
        if (res != QEL_SUCCESS) {
            QEL_LOG("error when decrypting kyber-ecdh encrypted session key");
            return res;
        }
        // A well-formed but altered ML-KEM ciphertext does not fail here. It yields a different
        // secret, and the mismatch comes to light in the key unwrap below.
        kyber_key_share = kyber_key->decapsulate(rng, kyber_ciphertext, kyber_ct_len);
    } catch (const std::exception &) {
        QEL_LOG("error when decrypting kyber-ecdh encrypted session key");
        return QEL_ERROR_DECRYPTION_FAILED;
    }

    pub.initialized_or_throw();
    // The inputs have to equal those of encrypt() byte for byte. A public key that does not belong
    // to this private key gives another key-encryption key, and the unwrap fails.
    qel::secure_bytes kek = qel::PqcKemCombiner::compute(
      kyber_key_share, ecdh_key_share, ecdh_ciphertext, pub.get_ecdh_key().get_encoded(), pk_alg);

    qel::secure_bytes session_key;
    // Unwrapping verifies the integrity value built into RFC 3394 and throws when it does not
    // match, which makes it the test of all the steps before it.
    try {
        session_key = Botan::rfc3394_keyunwrap(
          qel::secure_bytes(enc.wrapped_sesskey.begin(), enc.wrapped_sesskey.end()),
          Botan::SymmetricKey(kek));
    } catch (const std::exception &e) {
        QEL_LOG("Keyunwrap failed: %s", e.what());
        return QEL_ERROR_DECRYPTION_FAILED;
    }

    // The session key length follows from the sender's wrapped data, so it has to be compared with
    // the caller's capacity before the copy.
    if (session_key.size() > out_len) {
        QEL_LOG("buffer for decryption result too small");
        return QEL_ERROR_DECRYPTION_FAILED;
    }
    std::memcpy(out, session_key.data(), session_key.size());
    out_len = session_key.size();
    return QEL_SUCCESS;
}

/* pgp_kyber_ecdh_composite_public_key_t */

pgp_kyber_ecdh_composite_public_key_t::pgp_kyber_ecdh_composite_public_key_t(
  const std::vector<uint8_t> &key_encoded, pgp_pubkey_alg_t alg)
    : pgp_kyber_ecdh_composite_key_t(alg)
{
    parse_component_keys(key_encoded);
}

pgp_kyber_ecdh_composite_public_key_t::pgp_kyber_ecdh_composite_public_key_t(
  const std::vector<uint8_t> &ecdh_key_encoded,
  const std::vector<uint8_t> &kyber_key_encoded,
  pgp_pubkey_alg_t            alg)
    : pgp_kyber_ecdh_composite_key_t(alg),
      kyber_key(kyber_key_encoded, pk_alg_to_kyber_id(alg)),
      ecdh_key(ecdh_key_encoded, pk_alg_to_curve_id(alg))
{
    // The components are already built in the initializer list, but a wrong length throws from
    // here, so no composite object with mismatched parts comes into being.
    if (ecdh_key_encoded.size() != ecdh_key_size(pk_alg_to_curve_id(alg)) ||
        kyber_key_encoded.size() != kyber_pubkey_size(pk_alg_to_kyber_id(alg))) {
        QEL_LOG("ecdh or kyber key length mismatch");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    initialized = true;
}

std::size_t
pgp_kyber_ecdh_composite_public_key_t::encoded_size(pgp_pubkey_alg_t alg)
{
    return ecdh_key_size(pk_alg_to_curve_id(alg)) + kyber_pubkey_size(pk_alg_to_kyber_id(alg));
}

void
pgp_kyber_ecdh_composite_public_key_t::parse_component_keys(const std::vector<uint8_t> &key_encoded)
{
    pgp_curve_t       curve = pk_alg_to_curve_id(pk_alg);
    kyber_parameter_e kyber_id = pk_alg_to_kyber_id(pk_alg);
    std::size_t       split = ecdh_key_size(curve);
    // For the supported algorithm the length is 32 + 1184 = 1216 bytes. With that established,
    // size() - split below cannot wrap around and equals the ML-KEM key size.
    if (key_encoded.size() != split + kyber_pubkey_size(kyber_id)) {
        QEL_LOG("ML-KEM composite key format invalid: length mismatch");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    kyber_key = pgp_kyber_public_key_t(key_encoded.data() + split, key_encoded.size() - split, kyber_id);
    ecdh_key = ecdh_kem_public_key_t(key_encoded.data(), split, curve);
    initialized = true;
}

std::vector<uint8_t>
pgp_kyber_ecdh_composite_public_key_t::get_encoded() const
{
    initialized_or_throw();
    std::vector<uint8_t> res(ecdh_key.get_encoded());
    const auto &         kyber = kyber_key.get_encoded();
    res.insert(res.end(), kyber.begin(), kyber.end());
    return res;
}

// Writes to out just at the end, after every step has succeeded, so a returned error leaves it as
// it was. The ciphertexts and the wrapped key belong together: each call makes fresh
// encapsulations and thus a new key-encryption key.
qel_result_t
pgp_kyber_ecdh_composite_public_key_t::encrypt(qel::RNG *                  rng,
                                               pgp_kyber_ecdh_encrypted_t *out,
                                               const uint8_t *             session_key,
                                               std::size_t                 session_key_len) const
{
    initialized_or_throw();

    // Lengths such as 16, 24 and 32 pass; 20 is refused here with a parameter error before any
    // encapsulation is done.
    if (session_key_len % 8) {
        QEL_LOG("AES key wrap requires a multiple of 8 octets as input key");
        return QEL_ERROR_BAD_PARAMETERS;
    }

    // A recipient key that Botan cannot use (a low-order point, a malformed ML-KEM key) is
    // refused here rather than thrown through the caller's result-code interface.
    std::vector<uint8_t> ecdh_ciphertext;
    qel::secure_bytes    ecdh_key_share;
    try {
        qel_result_t res = ecdh_key.encapsulate(rng, ecdh_ciphertext, ecdh_key_share);
        if (res != QEL_SUCCESS) {
            QEL_LOG("error when encapsulating with ECDH");
            return res;
        }
    } catch (const std::exception &) {
        QEL_LOG("error when encapsulating with ECDH");
        return QEL_ERROR_ENCRYPTION_FAILED;
    }
    kyber_encap_result_t kyber_encap;
    try {
        kyber_encap = kyber_key.encapsulate(rng);
    } catch (const std::exception &) {
        QEL_LOG("error when encapsulating with ML-KEM");
        return QEL_ERROR_ENCRYPTION_FAILED;
    }

    // The ECDH public key is the recipient's, in the same encoding that decrypt() takes from its
    // pub argument.
    qel::secure_bytes kek = qel::PqcKemCombiner::compute(
      kyber_encap.symmetric_key, ecdh_key_share, ecdh_ciphertext, ecdh_key.get_encoded(), pk_alg);

    qel::secure_bytes wrapped;
    try {
        wrapped = Botan::rfc3394_keywrap(qel::secure_bytes(session_key, session_key + session_key_len),
                                         Botan::SymmetricKey(kek));
    } catch (const std::exception &e) {
        QEL_LOG("Keywrap failed: %s", e.what());
        return QEL_ERROR_ENCRYPTION_FAILED;
    }

    out->wrapped_sesskey.assign(wrapped.begin(), wrapped.end());
    // The move has to follow the key derivation above, which still reads ecdh_ciphertext. The
    // ML-KEM part is then appended, giving the layout that decrypt() takes apart.
    out->composite_ciphertext = std::move(ecdh_ciphertext);
    out->composite_ciphertext.insert(out->composite_ciphertext.end(),
                                     kyber_encap.ciphertext.begin(),
                                     kyber_encap.ciphertext.end());
    return QEL_SUCCESS;
}

/* free functions */

qel_result_t
kyber_ecdh_validate_key(qel::RNG *rng, const pgp_kyber_ecdh_key_t &key, bool secret)
{
    const auto &pub = key.pub;
    // The order matters: the initialized test comes first, so the component checks do not run on
    // an empty key.
    if (!pub.is_initialized() || !pub.get_ecdh_key().is_valid(rng) ||
        !pub.get_kyber_key().is_valid(rng)) {
        return QEL_ERROR_UNKNOWN;
    }
    if (!secret) {
        return QEL_SUCCESS;
    }
    const auto &priv = key.priv;
    // The private getters return pointers that are null after secure_clear(), so each is tested
    // before it is followed.
    if (!priv.is_initialized() || !priv.get_ecdh_key() || !priv.get_ecdh_key()->is_valid(rng) ||
        !priv.get_kyber_key() || !priv.get_kyber_key()->is_valid(rng)) {
        return QEL_ERROR_UNKNOWN;
    }
    return QEL_SUCCESS;
}

namespace qel {

// Both sides have to hash the same fields in the same order, so any change here makes existing
// messages undecryptable. The fields carry no lengths of their own. With X25519 and ML-KEM-768 the
// first four are 32 bytes each, and algorithm, domain and length byte add 1 + 21 + 1, for 151
// bytes in all.
secure_bytes
PqcKemCombiner::compute(const secure_bytes &        mlkem_key_share,
                        const secure_bytes &        ecdh_key_share,
                        const std::vector<uint8_t> &ecdh_ciphertext,
                        const std::vector<uint8_t> &ecdh_public_key,
                        pgp_pubkey_alg_t            alg_id)
{
    auto hash = Hash::create(PGP_HASH_SHA3_256);
    hash->add(mlkem_key_share);
    hash->add(ecdh_key_share);
    hash->add(ecdh_ciphertext);
    hash->add(ecdh_public_key);
    // The algorithm id goes in as a single byte, which ties the derived key to the algorithm.
    uint8_t alg = alg_id;
    hash->add(&alg, 1);
    // sizeof counts the terminating zero, so 1 is taken off: 22 - 1 = 21.
    const uint8_t domain_len = sizeof(COMBINER_DOMAIN) - 1;
    hash->add(COMBINER_DOMAIN, domain_len);
    hash->add(&domain_len, 1);
    // The size has to be read before finish(), which sets it to 0 in Hash_Botan. SHA3-256 gives 32
    // bytes, so the session key is wrapped with AES-256.
    secure_bytes kek(hash->size());
    hash->finish(kek.data());
    return kek;
}

} // namespace qel
