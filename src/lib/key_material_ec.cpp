/*
 * Implements the elliptic-curve algorithms and the ML-KEM plus ECDH composite behind the
 * KeyMaterial interface: packet reading and writing, generation, validation, grip input, signing
 * and encryption. ECKeyMaterial carries what the curve classes share, while the cryptography
 * itself is done by the ecdsa, ecdh and eddsa functions and the composite key classes, which
 * receive the key and the random generator from here. The flag secret_ ties the steps together:
 * parse() clears it, parse_secret() sets it once the secret has been read, and validation passes
 * it on with the key. Hence parse() has to run before parse_secret(). The SM2 operations defined
 * here report that they are not available.
 */
#include "lib/key_material.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/logging.h"
#include "lib/exception.h"
#include "lib/crypto/ec_curves.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/ecdsa.h"
#include "lib/crypto/eddsa.h"
#include "packets/stream-packet.h"

#undef QEL_LOG_SOURCE
// The macro is dropped and set again after the includes, since a header may already have defined
// it and a second, different definition would be ill-formed.
#define QEL_LOG_SOURCE "src/lib/key_material"

namespace pgp {

namespace {

// Largest decrypted session key the composite can hand back.
constexpr std::size_t MLKEM_ECDH_SESSKEY_BUF = 2048;

// Feeds one curve constant, given as hex text, into the grip under its one-letter name. A null or
// empty constant throws instead of being skipped, because a grip with a parameter left out would
// look valid and yet match nothing.
void
grip_hash_ecc_hex(qel::Hash &hash, const char *hex, char name)
{
    std::vector<uint8_t> val = hex ? qel::hex_to_bin(hex) : std::vector<uint8_t>();
    if (val.empty()) {
        QEL_LOG("wrong hex mpi");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    grip_hash_mpi(hash, val.data(), val.size(), name, false);
}

// Covers both the signing and the encryption identifier, since grip_update() treats the public
// point of either in the same way.
bool
is_25519(pgp_curve_t curve)
{
    return curve == PGP_CURVE_ED25519 || curve == PGP_CURVE_25519;
}

} // namespace

// An algorithm outside these four, the ML-KEM composite included, ends in an exception and not in
// a null pointer, so callers need no null check on the result.
std::unique_ptr<KeyMaterial>
KeyMaterial::create(pgp_pubkey_alg_t alg, const ec::Key &key)
{
    switch (alg) {
    case PGP_PKA_ECDH:
        return std::make_unique<ECDHKeyMaterial>(alg, key);
    case PGP_PKA_ECDSA:
        return std::make_unique<ECDSAKeyMaterial>(alg, key);
    case PGP_PKA_EDDSA:
        return std::make_unique<EDDSAKeyMaterial>(alg, key);
    case PGP_PKA_SM2:
        return std::make_unique<SM2KeyMaterial>(alg, key);
    default:
        throw std::invalid_argument("Invalid EC algorithm.");
    }
}

/* pgp::ECKeyMaterial */

ECKeyMaterial::~ECKeyMaterial()
{
    // Repeats what clear_secret() does to the scalar, so that a copy made by clone() also gives up
    // its secret when it goes out of scope.
    key_.x.forget();
}

// The digest depends on the order p, a, b, g, n, q, so moving one of these calls changes the grip
// of every key on the curve. An exception can leave the hash partly fed; the caller must then
// discard it.
void
ECKeyMaterial::grip_update(qel::Hash &hash) const
{
    const ec::Curve *desc = ec::Curve::get(key_.curve);
    if (!desc) {
        QEL_LOG("unknown curve %d", static_cast<int>(key_.curve));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // The generator is hashed as an uncompressed point: the byte 0x04, then x, then y. With
    // 32-byte coordinates that makes 65 bytes. A curve entry without coordinates contributes the
    // lone 0x04.
    std::vector<uint8_t> g{0x04};
    if (desc->gx && desc->gy) {
        auto gx = qel::hex_to_bin(desc->gx);
        auto gy = qel::hex_to_bin(desc->gy);
        g.insert(g.end(), gx.begin(), gx.end());
        g.insert(g.end(), gy.begin(), gy.end());
    }

    grip_hash_ecc_hex(hash, desc->p, 'p');
    grip_hash_ecc_hex(hash, desc->a, 'a');
    grip_hash_ecc_hex(hash, desc->b, 'b');
    grip_hash_mpi(hash, g.data(), g.size(), 'g', false);
    grip_hash_ecc_hex(hash, desc->n, 'n');

    if (is_25519(key_.curve)) {
        // 0x40 prefix, then the 32-byte key: nothing after the prefix is no key at all.
        if (key_.p.size() < 2) {
            QEL_LOG("wrong 25519 p");
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        // The point is an opaque string to GnuPG, not an integer: its leading zero bytes stay,
        // or about one key in 256 would get another grip than GnuPG gives it.
        const uint8_t *q = key_.p.data() + 1;
        std::size_t    qlen = key_.p.size() - 1;
        char           buf[32];
        // Writes the head of a canonical S-expression by hand. A 33-byte key_.p leaves qlen at 32,
        // so the hash receives "(1:q32:", the 32 key bytes and ")". Even a 20-digit length needs
        // just 26 bytes with the terminator, so buf cannot truncate it.
        int            blen = std::snprintf(buf, sizeof(buf), "(1:q%zu:", qlen);
        hash.add(buf, static_cast<std::size_t>(blen));
        hash.add(q, qlen);
        hash.add(")", 1);
        // Leaving here keeps q from being hashed a second time, as an integer, by the general case
        // below.
        return;
    }
    grip_hash_mpi(hash, key_.p, 'q', false);
}

void
ECKeyMaterial::clear_secret() noexcept
{
    key_.x.forget();
    secret_ = false;
}

// The flag is reset before reading, so a failed or public-only parse does not leave the object
// claiming a secret. The curve precedes the point in the packet, and && keeps that order and stops
// at the first failure.
bool
ECKeyMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    secret_ = false;
    return pkt.get(key_.curve) && pkt.get(key_.p);
}

bool
ECKeyMaterial::parse_secret(pgp_packet_body_t &pkt) noexcept
{
    // Reading into a local first means that a truncated packet leaves both key_.x and secret_ as
    // they were.
    mpi x;
    if (!pkt.get(x)) {
        QEL_LOG("failed to parse ecc secret key data");
        return false;
    }
    key_.x = std::move(x);
    secret_ = true;
    return true;
}

void
ECKeyMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.curve);
    pkt.add(key_.p);
}

// Adds the secret scalar alone; the curve and the point come from write().
void
ECKeyMaterial::write_secret(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.x);
}

bool
ECKeyMaterial::generate(qel::SecurityContext &ctx, const KeyParams &params)
{
    // The reference form of dynamic_cast throws std::bad_cast when the parameters are of another
    // type. It stands outside the try block, so that mistake reaches the caller instead of
    // becoming a false result.
    auto &ecc = dynamic_cast<const ECCKeyParams &>(params);
    if (!ec::Curve::is_supported(ecc.curve())) {
        QEL_LOG("EC generate: curve %d is not supported.", static_cast<int>(ecc.curve()));
        return false;
    }
    // Starting from an error code makes a thrown exception and a returned failure end in the same
    // branch below: after a throw, ret still holds this value.
    qel_result_t ret = QEL_ERROR_KEY_GENERATION;
    try {
        ret = key_.generate(ctx.rng, alg_, ecc.curve());
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
    }
    if (ret != QEL_SUCCESS) {
        QEL_LOG("failed to generate EC key");
        return false;
    }
    key_.curve = ecc.curve();
    mark_generated();
    return true;
}

// An unknown curve gives 0 here, whereas grip_update() throws for it; this method is noexcept and
// has no other way to report it.
std::size_t
ECKeyMaterial::bits() const noexcept
{
    const ec::Curve *desc = ec::Curve::get(key_.curve);
    return desc ? desc->bitlen : 0;
}

pgp_curve_t
ECKeyMaterial::curve() const noexcept
{
    return key_.curve;
}

// Run by ECDSA before signing. An unknown curve and a known but disabled one give different error
// codes, so callers can tell bad input from a missing feature.
qel_result_t
ECKeyMaterial::check_curve(std::size_t hash_len) const
{
    const ec::Curve *desc = ec::Curve::get(key_.curve);
    if (!desc) {
        QEL_LOG("Unknown curve");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (!desc->supported) {
        QEL_LOG("EC sign: curve %s is not supported.", desc->openpgp_name);
        return QEL_ERROR_NOT_SUPPORTED;
    }
    // Two bytes shorter than the curve is the most that is still accepted (P-521 and SHA-512).
    std::size_t curve_bytes = (desc->bitlen + 7) / 8;
    // For P-521, curve_bytes is (521 + 7) / 8 = 66, so a 64-byte hash just passes and a 48-byte
    // one fails. For a 256-bit curve the limit is 30 bytes, which turns away a 20-byte hash.
    // Adding 2 on the left avoids the unsigned wrap that subtracting from a small size could
    // cause.
    if (hash_len + 2 >= curve_bytes) {
        return QEL_SUCCESS;
    }
    QEL_LOG("Message hash too small");
    return QEL_ERROR_BAD_PARAMETERS;
}

// Supplies the scalar without a packet and, like parse_secret(), raises secret_, so that later
// validation is told a secret is present.
void
ECKeyMaterial::set_secret(const mpi &x)
{
    key_.x = x;
    secret_ = true;
}

/* pgp::ECDSAKeyMaterial */

std::unique_ptr<KeyMaterial>
ECDSAKeyMaterial::clone() const
{
    return std::make_unique<ECDSAKeyMaterial>(*this);
}

bool
ECDSAKeyMaterial::validate_material(qel::SecurityContext &ctx, bool)
{
    if (!ec::Curve::is_supported(key_.curve)) {
        // Nothing to check it with; signing and verification refuse such a key anyway.
        QEL_LOG("ECDSA validate: curve %d is not supported.", static_cast<int>(key_.curve));
        return true;
    }
    return ecdsa::validate_key(ctx.rng, key_, secret_) == QEL_SUCCESS;
}

qel_result_t
ECDSAKeyMaterial::verify(const qel::SecurityContext &, const SigMaterial &sig, const qel::secure_bytes &hash) const
{
    // Tested before the cast, so an unsupported curve is reported as such even when the signature
    // object is of the wrong type.
    if (!ec::Curve::is_supported(key_.curve)) {
        QEL_LOG("Curve %d is not supported.", static_cast<int>(key_.curve));
        return QEL_ERROR_NOT_SUPPORTED;
    }
    auto ec = dynamic_cast<const ECSigMaterial *>(&sig);
    if (!ec) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return ecdsa::verify(ec->sig, ec->halg, hash, key_);
}

qel_result_t
ECDSAKeyMaterial::sign(qel::SecurityContext &ctx, SigMaterial &sig, const qel::secure_bytes &hash) const
{
    qel_result_t ret = check_curve(hash.size());
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    auto ec = dynamic_cast<ECSigMaterial *>(&sig);
    if (!ec) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return ecdsa::sign(ctx.rng, ec->sig, ec->halg, hash, key_);
}

// Raises a hash that is too short for the curve to the minimum and keeps any other choice. Digest
// sizes are compared, not identifiers, so a different hash of equal length is left alone.
pgp_hash_alg_t
ECDSAKeyMaterial::adjust_hash(pgp_hash_alg_t hash) const
{
    pgp_hash_alg_t min = ecdsa::get_min_hash(key_.curve);
    if (qel::Hash::size(hash) < qel::Hash::size(min)) {
        return min;
    }
    return hash;
}

/* pgp::ECDHKeyMaterial */

std::unique_ptr<KeyMaterial>
ECDHKeyMaterial::clone() const
{
    return std::make_unique<ECDHKeyMaterial>(*this);
}

bool
ECDHKeyMaterial::validate_material(qel::SecurityContext &ctx, bool)
{
    if (!ec::Curve::is_supported(key_.curve)) {
        QEL_LOG("ECDH validate: curve %d is not supported.", static_cast<int>(key_.curve));
        return true;
    }
    return ecdh::validate_key(ctx.rng, key_, secret_) == QEL_SUCCESS;
}

bool
ECDHKeyMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    if (!ECKeyMaterial::parse(pkt)) {
        return false;
    }
    // KDF parameters: size of what follows (3), reserved 1, hash id, key-wrap cipher id.
    uint8_t len = 0, reserved = 0, halg = 0, walg = 0;
    // The length byte counts the three bytes after it and not itself. Any other length or reserved
    // value is refused, since write() emits exactly 3 and 1 and could not reproduce it.
    if (!pkt.get(len) || len != 3) {
        return false;
    }
    if (!pkt.get(reserved) || reserved != 1) {
        return false;
    }
    if (!pkt.get(halg) || !pkt.get(walg)) {
        return false;
    }
    key_.kdf_hash_alg = static_cast<pgp_hash_alg_t>(halg);
    key_.key_wrap_alg = static_cast<pgp_symm_alg_t>(walg);
    return true;
}

void
ECDHKeyMaterial::write(pgp_packet_body_t &pkt) const
{
    ECKeyMaterial::write(pkt);
    pkt.add_byte(3);
    pkt.add_byte(1);
    pkt.add_byte(key_.kdf_hash_alg);
    pkt.add_byte(key_.key_wrap_alg);
}

bool
ECDHKeyMaterial::generate(qel::SecurityContext &ctx, const KeyParams &params)
{
    auto &ecc = dynamic_cast<const ECCKeyParams &>(params);
    // Comes first for every curve, as both generation paths below rely on the parameters it puts
    // into key_ and on its refusal of curves it does not know.
    if (!ecdh::set_params(key_, ecc.curve())) {
        QEL_LOG("Unsupported curve [ID=%d]", static_cast<int>(ecc.curve()));
        return false;
    }
    // Other curves go to the base class, which sets the curve and calls mark_generated() itself.
    // The X25519 path bypasses it and so has to do both at its end.
    if (ecc.curve() != PGP_CURVE_25519) {
        return ECKeyMaterial::generate(ctx, params);
    }
    qel_result_t ret = QEL_ERROR_KEY_GENERATION;
    try {
        ret = key_.generate_x25519(ctx.rng);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
    }
    if (ret != QEL_SUCCESS) {
        QEL_LOG("failed to generate x25519 key");
        return false;
    }
    key_.curve = PGP_CURVE_25519;
    mark_generated();
    return true;
}

qel_result_t
ECDHKeyMaterial::encrypt(qel::SecurityContext &ctx, EncMaterial &out, const qel::secure_bytes &data) const
{
    if (!ec::Curve::is_supported(key_.curve)) {
        QEL_LOG("ECDH encrypt: curve %d is not supported.", static_cast<int>(key_.curve));
        return QEL_ERROR_NOT_SUPPORTED;
    }
    auto ecdh = dynamic_cast<ECDHEncMaterial *>(&out);
    if (!ecdh) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The local variable ecdh does not hide the namespace: a name followed by :: is looked up
    // among namespaces and types only.
    return ecdh::encrypt_pkcs5(ctx.rng, ecdh->enc, data, key_);
}

qel_result_t
ECDHKeyMaterial::decrypt(qel::SecurityContext &, qel::secure_bytes &out, const EncMaterial &in) const
{
    if (!ec::Curve::is_supported(key_.curve)) {
        QEL_LOG("ECDH decrypt: curve %d is not supported.", static_cast<int>(key_.curve));
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The leading :: selects the free function. Without it, the member of the same name, which
    // takes no argument, would be found first and the call would not compile.
    if (key_.curve == PGP_CURVE_25519 && !::x25519_bits_tweaked(key_)) {
        // Keys of some older programs were stored unclamped; X25519 clamps before use anyway.
        QEL_LOG("Warning: bits of 25519 secret key are not tweaked.");
    }
    auto ecdh = dynamic_cast<const ECDHEncMaterial *>(&in);
    if (!ecdh) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return ecdh::decrypt_pkcs5(out, ecdh->enc, key_);
}

bool
ECDHKeyMaterial::x25519_bits_tweaked() const noexcept
{
    return key_.curve == PGP_CURVE_25519 && ::x25519_bits_tweaked(key_);
}

// False has two meanings: the key is on another curve and was not touched, or the free function
// reported failure.
bool
ECDHKeyMaterial::x25519_tweak_bits() noexcept
{
    return key_.curve == PGP_CURVE_25519 && ::x25519_tweak_bits(key_);
}

/* pgp::EDDSAKeyMaterial */

std::unique_ptr<KeyMaterial>
EDDSAKeyMaterial::clone() const
{
    return std::make_unique<EDDSAKeyMaterial>(*this);
}

bool
EDDSAKeyMaterial::validate_material(qel::SecurityContext &ctx, bool)
{
    return eddsa::validate_key(ctx.rng, key_, secret_) == QEL_SUCCESS;
}

// The parameters are left unnamed because eddsa::generate() takes just the generator and the key;
// a curve requested by the caller has no influence here.
bool
EDDSAKeyMaterial::generate(qel::SecurityContext &ctx, const KeyParams &)
{
    qel_result_t ret = QEL_ERROR_KEY_GENERATION;
    try {
        ret = eddsa::generate(ctx.rng, key_);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
    }
    if (ret != QEL_SUCCESS) {
        QEL_LOG("failed to generate EDDSA key");
        return false;
    }
    mark_generated();
    return true;
}

qel_result_t
EDDSAKeyMaterial::verify(const qel::SecurityContext &, const SigMaterial &sig, const qel::secure_bytes &hash) const
{
    auto ec = dynamic_cast<const ECSigMaterial *>(&sig);
    if (!ec) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return eddsa::verify(ec->sig, hash, key_);
}

// Unlike the ECDSA version, this neither calls check_curve() nor passes on ec->halg; the hash goes
// to eddsa::sign() as it is.
qel_result_t
EDDSAKeyMaterial::sign(qel::SecurityContext &ctx, SigMaterial &sig, const qel::secure_bytes &hash) const
{
    auto ec = dynamic_cast<ECSigMaterial *>(&sig);
    if (!ec) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return eddsa::sign(ctx.rng, ec->sig, hash, key_);
}

/* pgp::SM2KeyMaterial */

std::unique_ptr<KeyMaterial>
SM2KeyMaterial::clone() const
{
    return std::make_unique<SM2KeyMaterial>(*this);
}

// Returning false means that an SM2 key counts as invalid here, in contrast to ECDSA and ECDH keys
// on unsupported curves, which pass.
bool
SM2KeyMaterial::validate_material(qel::SecurityContext &, bool)
{
    QEL_LOG("SM2 key validation is not available.");
    return false;
}

qel_result_t
SM2KeyMaterial::encrypt(qel::SecurityContext &, EncMaterial &, const qel::secure_bytes &) const
{
    QEL_LOG("sm2_encrypt is not available");
    return QEL_ERROR_NOT_IMPLEMENTED;
}

qel_result_t
SM2KeyMaterial::decrypt(qel::SecurityContext &, qel::secure_bytes &, const EncMaterial &) const
{
    QEL_LOG("SM2 decryption is not available.");
    return QEL_ERROR_NOT_IMPLEMENTED;
}

qel_result_t
SM2KeyMaterial::verify(const qel::SecurityContext &, const SigMaterial &, const qel::secure_bytes &) const
{
    QEL_LOG("SM2 verification is not available.");
    return QEL_ERROR_NOT_IMPLEMENTED;
}

qel_result_t
SM2KeyMaterial::sign(qel::SecurityContext &, SigMaterial &, const qel::secure_bytes &) const
{
    QEL_LOG("SM2 signing is not available.");
    return QEL_ERROR_NOT_IMPLEMENTED;
}

// The method returns void, so an exception is its way to stop a caller from going on with a hash
// that lacks this value.
void
SM2KeyMaterial::compute_za(qel::Hash &) const
{
    QEL_LOG("SM2 ZA computation not available");
    throw qel::qel_exception(QEL_ERROR_NOT_IMPLEMENTED);
}

/* pgp::MlkemEcdhKeyMaterial */

std::unique_ptr<KeyMaterial>
MlkemEcdhKeyMaterial::clone() const
{
    return std::make_unique<MlkemEcdhKeyMaterial>(*this);
}

// The composite has no curve parameters to list, so its grip input is simply the encoded public
// key.
void
MlkemEcdhKeyMaterial::grip_update(qel::Hash &hash) const
{
    hash.add(key_.pub.get_encoded());
}

bool
MlkemEcdhKeyMaterial::validate_material(qel::SecurityContext &ctx, bool)
{
    if (kyber_ecdh_validate_key(&ctx.rng, key_, secret_) != QEL_SUCCESS) {
        return false;
    }
    if (!secret_) {
        return true;
    }
    // The component checks do not tie the secret to the public key, and the two come from
    // different parts of a packet: a round trip through both shows that they belong together.
    qel::secure_bytes probe(16);
    ctx.rng.get(probe.data(), probe.size());
    pgp_kyber_ecdh_encrypted_t enc;
    if (key_.pub.encrypt(&ctx.rng, &enc, probe.data(), probe.size()) != QEL_SUCCESS) {
        return false;
    }
    qel::secure_bytes out(64);
    // Goes in as the room available, 64 bytes, and comes back as the number of bytes decrypted, 16
    // for a matching key. Without the resize below, the comparison would set 64 bytes against 16
    // and fail for good keys too.
    std::size_t       len = out.size();
    if (key_.priv.decrypt(&ctx.rng, out.data(), len, enc, key_.pub) != QEL_SUCCESS) {
        QEL_LOG("mlkem-ecdh secret key does not match the public key");
        return false;
    }
    out.resize(len);
    return out == probe;
}

void
MlkemEcdhKeyMaterial::clear_secret() noexcept
{
    key_.priv.secure_clear();
    secret_ = false;
}

bool
MlkemEcdhKeyMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    secret_ = false;
    try {
        // The encoding has no length field of its own: its size follows from alg_, which must
        // therefore be set before parsing. The size lookup and the constructor stay inside the try
        // block because an exception leaving a noexcept method would end the program.
        std::size_t          len = pgp_kyber_ecdh_composite_public_key_t::encoded_size(alg_);
        std::vector<uint8_t> buf(len, 0);
        if (!pkt.get(buf.data(), len)) {
            QEL_LOG("failed to parse mlkem-ecdh public key data");
            return false;
        }
        key_.pub = pgp_kyber_ecdh_composite_public_key_t(buf, alg_);
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("failed to parse mlkem-ecdh public key data: %s", e.what());
        return false;
    }
}

bool
MlkemEcdhKeyMaterial::parse_secret(pgp_packet_body_t &pkt) noexcept
{
    try {
        std::size_t       len = pgp_kyber_ecdh_composite_private_key_t::encoded_size(alg_);
        qel::secure_bytes buf;
        if (!pkt.get(buf, len)) {
            QEL_LOG("failed to parse mkem-ecdh secret key data");
            return false;
        }
        // The new key is built completely before it is assigned, and the flag follows last, so a
        // constructor that throws leaves the earlier secret and secret_ unchanged.
        key_.priv = pgp_kyber_ecdh_composite_private_key_t(buf.data(), buf.size(), alg_);
        secret_ = true;
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("failed to parse mkem-ecdh secret key data: %s", e.what());
        return false;
    }
}

void
MlkemEcdhKeyMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.pub.get_encoded());
}

void
MlkemEcdhKeyMaterial::write_secret(pgp_packet_body_t &pkt) const
{
    qel::secure_bytes enc = key_.priv.get_encoded();
    pkt.add(enc.data(), enc.size());
}

bool
MlkemEcdhKeyMaterial::generate(qel::SecurityContext &ctx, const KeyParams &)
{
    qel_result_t ret = QEL_ERROR_KEY_GENERATION;
    try {
        ret = pgp_kyber_ecdh_composite_key_t::gen_keypair(&ctx.rng, &key_, alg_);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
    }
    if (ret != QEL_SUCCESS) {
        QEL_LOG("failed to generate MLKEM-ECDH-composite key for PK alg %d", static_cast<int>(alg_));
        return false;
    }
    mark_generated();
    return true;
}

qel_result_t
MlkemEcdhKeyMaterial::encrypt(qel::SecurityContext &ctx, EncMaterial &out, const qel::secure_bytes &data) const
{
    auto mlkem = dynamic_cast<MlkemEcdhEncMaterial *>(&out);
    if (!mlkem) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.pub.encrypt(&ctx.rng, &mlkem->enc, data.data(), data.size());
}

qel_result_t
MlkemEcdhKeyMaterial::decrypt(qel::SecurityContext &ctx, qel::secure_bytes &out, const EncMaterial &in) const
{
    auto mlkem = dynamic_cast<const MlkemEcdhEncMaterial *>(&in);
    if (!mlkem) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The buffer is opened to its full size for the call, then cut to the real length, or emptied
    // on an error code so that the caller does not take 2048 filler bytes for a session key.
    out.resize(MLKEM_ECDH_SESSKEY_BUF);
    std::size_t  len = out.size();
    qel_result_t ret = key_.priv.decrypt(&ctx.rng, out.data(), len, mlkem->enc, key_.pub);
    if (ret == QEL_SUCCESS) {
        out.resize(len);
    } else {
        out.clear();
    }
    return ret;
}

std::size_t
MlkemEcdhKeyMaterial::bits() const noexcept
{
    try {
        // Counts the whole encoded public key, both components together: an encoding of 1216 bytes
        // would give 9728. It is a storage size, not a measure of strength.
        return 8 * pgp_kyber_ecdh_composite_public_key_t::encoded_size(alg_);
    } catch (const std::exception &) {
        return 0;
    }
}

} // namespace pgp
