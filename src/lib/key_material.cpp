/*
 * Holds the public and secret numbers of a key behind one interface, with the shared logic in the
 * base class and the RSA, DSA and ElGamal versions after it. A material usually starts empty from
 * create(), is filled by parse() and then parse_secret(), or by generate(), and is then validated
 * and used. The secret flag tells whether private values are present, and it is raised only after
 * they have been stored. validate() and grip() are the fixed outer steps: they call the
 * algorithm's own validate_material() and grip_update() and turn exceptions into a plain failure.
 */
#include "lib/key_material.h"

#include <cstdio>
#include <exception>
#include <typeinfo>
#include <utility>

#include "lib/logging.h"
#include "lib/exception.h"
#include "packets/stream-packet.h"

namespace pgp {

// Example: the bytes 00 00 9A 01 with name 'p' and lzero set give idx 2, pad true and hlen 3, so
// the hash receives "(1:p3:", 00 9A 01 and ")". An empty or all-zero value has no bytes left and
// is hashed as "(1:p0:)", or as nothing at all when there is no name.
void
grip_hash_mpi(qel::Hash &hash, const uint8_t *val, std::size_t len, char name, bool lzero)
{
    std::size_t idx = 0;
    while (idx < len && !val[idx]) {
        idx++;
    }
    bool nonzero = idx < len;
    // Keeps the integer positive, as the canonical S-expression of a key expects.
    bool pad = lzero && nonzero && (val[idx] & 0x80);

    if (name) {
        // The length must count the padding byte, because it announces exactly the bytes that
        // follow it in the hash.
        std::size_t hlen = len - idx + (pad ? 1 : 0);
        // Large enough for a 64-bit length: 3 characters, the name, at most 20 digits, the colon
        // and the terminator make 26, so blen is never a truncated count.
        char        buf[32];
        int         blen = std::snprintf(buf, sizeof(buf), "(1:%c%zu:", name, hlen);
        hash.add(buf, static_cast<std::size_t>(blen));
    }
    if (nonzero) {
        if (pad) {
            uint8_t zero = 0;
            hash.add(&zero, 1);
        }
        hash.add(val + idx, len - idx);
    }
    if (name) {
        hash.add(")", 1);
    }
}

void
grip_hash_mpi(qel::Hash &hash, const pgp::mpi &val, char name, bool lzero)
{
    grip_hash_mpi(hash, val.data(), val.size(), name, lzero);
}

/* pgp::KeyMaterial */

KeyMaterial::~KeyMaterial() = default;

// The four operations here are the fallback for algorithms that lack them. DSA, for example,
// overrides only verify() and sign(), so encrypting with a DSA key ends here with an error code,
// not an exception.
qel_result_t
KeyMaterial::encrypt(qel::SecurityContext &, EncMaterial &, const qel::secure_bytes &) const
{
    return QEL_ERROR_NOT_SUPPORTED;
}

qel_result_t
KeyMaterial::decrypt(qel::SecurityContext &, qel::secure_bytes &, const EncMaterial &) const
{
    return QEL_ERROR_NOT_SUPPORTED;
}

qel_result_t
KeyMaterial::verify(const qel::SecurityContext &, const SigMaterial &, const qel::secure_bytes &) const
{
    return QEL_ERROR_NOT_SUPPORTED;
}

qel_result_t
KeyMaterial::sign(qel::SecurityContext &, SigMaterial &, const qel::secure_bytes &) const
{
    return QEL_ERROR_NOT_SUPPORTED;
}

// By default a key accepts the requested hash as it is; DSA overrides this because its q sets a
// minimum digest length.
pgp_hash_alg_t
KeyMaterial::adjust_hash(pgp_hash_alg_t hash) const
{
    return hash;
}

bool
KeyMaterial::sig_hash_allowed(pgp_hash_alg_t) const
{
    return true;
}

pgp_curve_t
KeyMaterial::curve() const noexcept
{
    return PGP_CURVE_UNKNOWN;
}

// The old verdict is dropped before the check starts, and ok stays false until validate_material()
// returns, so an exception is recorded as checked and invalid. That failure is remembered too: a
// later call with reset false returns at once and does not try again.
void
KeyMaterial::validate(qel::SecurityContext &ctx, bool reset)
{
    if (!reset && validity_.validated) {
        return;
    }
    validity_.reset();
    bool ok = false;
    // Key validation runs over whatever a keyring holds: values the crypto library refuses by
    // throwing are simply invalid.
    try {
        ok = validate_material(ctx, reset);
    } catch (const qel::qel_exception &e) {
        QEL_LOG("key material check failed: error 0x%08X", static_cast<unsigned>(e.code()));
    } catch (const std::exception &e) {
        QEL_LOG("key material check failed: %s", e.what());
    }
    validity_.valid = ok;
    validity_.validated = true;
}

bool
KeyMaterial::grip(KeyGrip &out) const noexcept
{
    out.fill(0);
    try {
        auto hash = qel::Hash::create(PGP_HASH_SHA1);
        grip_update(*hash);
        // finish() gets only a pointer and no length, so the digest size has to match the fixed
        // array before anything is written.
        if (hash->size() != out.size()) {
            throw qel::qel_exception(QEL_ERROR_BAD_STATE);
        }
        hash->finish(out.data());
        return true;
    } catch (const qel::qel_exception &e) {
        QEL_LOG("failed to calculate key grip: error 0x%08X", static_cast<unsigned>(e.code()));
    } catch (const std::exception &e) {
        QEL_LOG("failed to calculate key grip: %s", e.what());
    }
    // Clears whatever a failed attempt may have left in out, so a false return comes with zeros
    // and not with part of a digest.
    out.fill(0);
    return false;
}

// Failure shows only as an all-zero grip here, and all keys without a grip form share that value.
// Callers that must tell the cases apart need the overload that returns bool.
KeyGrip
KeyMaterial::grip() const noexcept
{
    KeyGrip res{};
    (void) grip(res);
    return res;
}

// Algorithm ids that share a number format share a class, but the id itself is kept in the object
// and still matters later: RSAKeyMaterial::generate() and verify() both test it. DSA has a single
// id, which its constructor sets itself.
std::unique_ptr<KeyMaterial>
KeyMaterial::create(pgp_pubkey_alg_t alg)
{
    switch (alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY:
        return std::make_unique<RSAKeyMaterial>(alg);
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN:
        return std::make_unique<EGKeyMaterial>(alg);
    case PGP_PKA_DSA:
        return std::make_unique<DSAKeyMaterial>();
    case PGP_PKA_ECDH:
        return std::make_unique<ECDHKeyMaterial>(alg);
    case PGP_PKA_ECDSA:
        return std::make_unique<ECDSAKeyMaterial>(alg);
    case PGP_PKA_EDDSA:
        return std::make_unique<EDDSAKeyMaterial>(alg);
    case PGP_PKA_KYBER768_X25519:
        return std::make_unique<MlkemEcdhKeyMaterial>(alg);
    case PGP_PKA_SM2:
        return std::make_unique<SM2KeyMaterial>(alg);
    default:
        return nullptr;
    }
}

std::unique_ptr<KeyMaterial>
KeyMaterial::create(pgp_pubkey_alg_t alg, const rsa::Key &key)
{
    return std::make_unique<RSAKeyMaterial>(alg, key);
}

std::unique_ptr<KeyMaterial>
KeyMaterial::create(const dsa::Key &key)
{
    return std::make_unique<DSAKeyMaterial>(key);
}

std::unique_ptr<KeyMaterial>
KeyMaterial::create(pgp_pubkey_alg_t alg, const eg::Key &key)
{
    return std::make_unique<EGKeyMaterial>(alg, key);
}

/* pgp::RSAKeyMaterial */

std::unique_ptr<KeyMaterial>
RSAKeyMaterial::clone() const
{
    return std::make_unique<RSAKeyMaterial>(*this);
}

// Only the modulus counts, hashed without a name and so without the S-expression wrapper. A 0x00
// still goes in front when its top bit is set. Two keys that differ only in e have the same grip.
void
RSAKeyMaterial::grip_update(qel::Hash &hash) const
{
    grip_hash_mpi(hash, key_.n, '\0');
}

bool
RSAKeyMaterial::validate_material(qel::SecurityContext &ctx, bool)
{
    return key_.validate(ctx.rng, secret_) == QEL_SUCCESS;
}

void
RSAKeyMaterial::clear_secret() noexcept
{
    key_.d.forget();
    key_.p.forget();
    key_.q.forget();
    key_.u.forget();
    secret_ = false;
}

// The secret flag goes down first, so even a failed read leaves the material marked as public
// only. The values are read straight into key_, so after a false return n may already be new while
// e is old. The validity record is not touched: validate() with reset false would still return
// early on an earlier verdict.
bool
RSAKeyMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    secret_ = false;
    return pkt.get(key_.n) && pkt.get(key_.e);
}

bool
RSAKeyMaterial::parse_secret(pgp_packet_body_t &pkt) noexcept
{
    // Read into temporaries: a truncated body must not leave a mix of old and new values
    // behind a secret flag that still claims a usable key.
    mpi d, p, q, u;
    if (!pkt.get(d) || !pkt.get(p) || !pkt.get(q) || !pkt.get(u)) {
        QEL_LOG("failed to parse rsa secret key data");
        return false;
    }
    key_.d = std::move(d);
    key_.p = std::move(p);
    key_.q = std::move(q);
    key_.u = std::move(u);
    secret_ = true;
    return true;
}

void
RSAKeyMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.n);
    pkt.add(key_.e);
}

// The order must match parse_secret(). Swapped values would still read back without an error, just
// into the wrong fields.
void
RSAKeyMaterial::write_secret(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.d);
    pkt.add(key_.p);
    pkt.add(key_.q);
    pkt.add(key_.u);
}

bool
RSAKeyMaterial::generate(qel::SecurityContext &ctx, const KeyParams &params)
{
    // The encrypt-only and sign-only ids can be loaded through create() and parse(), but new keys
    // are made only under the general RSA id.
    if (alg_ != PGP_PKA_RSA) {
        QEL_LOG("Unsupported algorithm for key generation: %d", static_cast<int>(alg_));
        return false;
    }
    if (key_.generate(ctx.rng, params.bits()) != QEL_SUCCESS) {
        QEL_LOG("failed to generate RSA key");
        return false;
    }
    mark_generated();
    return true;
}

qel_result_t
RSAKeyMaterial::encrypt(qel::SecurityContext &ctx, EncMaterial &out, const qel::secure_bytes &data) const
{
    // The pointer form of dynamic_cast gives null for another algorithm's material, so a mismatch
    // becomes an error code instead of an exception.
    auto rsa = dynamic_cast<RSAEncMaterial *>(&out);
    if (!rsa) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.encrypt_pkcs1(ctx.rng, rsa->enc, data);
}

qel_result_t
RSAKeyMaterial::decrypt(qel::SecurityContext &ctx, qel::secure_bytes &out, const EncMaterial &in) const
{
    auto rsa = dynamic_cast<const RSAEncMaterial *>(&in);
    if (!rsa) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.decrypt_pkcs1(ctx.rng, out, rsa->enc);
}

qel_result_t
RSAKeyMaterial::verify(const qel::SecurityContext &, const SigMaterial &sig, const qel::secure_bytes &hash) const
{
    // Tested before the signature is looked at: a key declared for encryption only must not vouch
    // for anything, even if the numbers would check out.
    if (alg_ == PGP_PKA_RSA_ENCRYPT_ONLY) {
        QEL_LOG("RSA encrypt-only signature considered as invalid.");
        return QEL_ERROR_INVALID_SIGNATURE;
    }
    auto rsa = dynamic_cast<const RSASigMaterial *>(&sig);
    if (!rsa) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.verify_pkcs1(rsa->sig, rsa->halg, hash);
}

// The caller sets halg in sig beforehand, since PKCS#1 signature padding encodes which hash was
// used along with the digest.
qel_result_t
RSAKeyMaterial::sign(qel::SecurityContext &ctx, SigMaterial &sig, const qel::secure_bytes &hash) const
{
    auto rsa = dynamic_cast<RSASigMaterial *>(&sig);
    if (!rsa) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.sign_pkcs1(ctx.rng, rsa->sig, rsa->halg, hash);
}

// Counts whole bytes, so the result is a multiple of 8: a 2041-bit modulus takes 256 bytes and is
// reported as 2048.
std::size_t
RSAKeyMaterial::bits() const noexcept
{
    return 8 * key_.n.size();
}

// Stores copies and raises the flag without checking that the values fit n and e. An earlier
// verdict stays in place, so call validate() with reset to have the private part judged.
void
RSAKeyMaterial::set_secret(const mpi &d, const mpi &p, const mpi &q, const mpi &u)
{
    key_.d = d;
    key_.p = p;
    key_.q = q;
    key_.u = u;
    secret_ = true;
}

/* pgp::DSAKeyMaterial */

std::unique_ptr<KeyMaterial>
DSAKeyMaterial::clone() const
{
    return std::make_unique<DSAKeyMaterial>(*this);
}

// The order and the names are part of the result: changing either gives every DSA key a different
// grip.
void
DSAKeyMaterial::grip_update(qel::Hash &hash) const
{
    grip_hash_mpi(hash, key_.p, 'p');
    grip_hash_mpi(hash, key_.q, 'q');
    grip_hash_mpi(hash, key_.g, 'g');
    grip_hash_mpi(hash, key_.y, 'y');
}

bool
DSAKeyMaterial::validate_material(qel::SecurityContext &ctx, bool)
{
    return key_.validate(ctx.rng, secret_) == QEL_SUCCESS;
}

void
DSAKeyMaterial::clear_secret() noexcept
{
    key_.x.forget();
    secret_ = false;
}

bool
DSAKeyMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    secret_ = false;
    return pkt.get(key_.p) && pkt.get(key_.q) && pkt.get(key_.g) && pkt.get(key_.y);
}

// Reads into a temporary first, so that a truncated body leaves the previous x and the flag as
// they were.
bool
DSAKeyMaterial::parse_secret(pgp_packet_body_t &pkt) noexcept
{
    mpi x;
    if (!pkt.get(x)) {
        QEL_LOG("failed to parse dsa secret key data");
        return false;
    }
    key_.x = std::move(x);
    secret_ = true;
    return true;
}

void
DSAKeyMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.p);
    pkt.add(key_.q);
    pkt.add(key_.g);
    pkt.add(key_.y);
}

void
DSAKeyMaterial::write_secret(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.x);
}

bool
DSAKeyMaterial::generate(qel::SecurityContext &ctx, const KeyParams &params)
{
    // The size of q exists only in DSAKeyParams, hence the cast. It comes first, so wrong
    // parameters throw before the key is touched.
    auto &dsa = dynamic_cast<const DSAKeyParams &>(params);
    if (key_.generate(ctx.rng, dsa.bits(), dsa.qbits()) != QEL_SUCCESS) {
        QEL_LOG("failed to generate DSA key");
        return false;
    }
    mark_generated();
    return true;
}

qel_result_t
DSAKeyMaterial::verify(const qel::SecurityContext &, const SigMaterial &sig, const qel::secure_bytes &hash) const
{
    auto dsa = dynamic_cast<const DSASigMaterial *>(&sig);
    if (!dsa) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.verify(dsa->sig, hash);
}

qel_result_t
DSAKeyMaterial::sign(qel::SecurityContext &ctx, SigMaterial &sig, const qel::secure_bytes &hash) const
{
    auto dsa = dynamic_cast<DSASigMaterial *>(&sig);
    if (!dsa) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.sign(ctx.rng, dsa->sig, hash);
}

// Compares digest lengths, not algorithms. If q calls for SHA-256 (32 bytes), a request for SHA-1
// (20 bytes) is raised to SHA-256, while SHA-512 (64 bytes) or another 32-byte hash is kept.
pgp_hash_alg_t
DSAKeyMaterial::adjust_hash(pgp_hash_alg_t hash) const
{
    pgp_hash_alg_t min = dsa::Key::get_min_hash(key_.q.bits());
    if (qel::Hash::size(hash) < qel::Hash::size(min)) {
        return min;
    }
    return hash;
}

std::size_t
DSAKeyMaterial::bits() const noexcept
{
    return 8 * key_.p.size();
}

std::size_t
DSAKeyMaterial::qbits() const noexcept
{
    return 8 * key_.q.size();
}

void
DSAKeyMaterial::set_secret(const mpi &x)
{
    key_.x = x;
    secret_ = true;
}

/* pgp::EGKeyMaterial */

std::unique_ptr<KeyMaterial>
EGKeyMaterial::clone() const
{
    return std::make_unique<EGKeyMaterial>(*this);
}

// Same scheme as DSA but without q, which ElGamal keys do not carry in their packets.
void
EGKeyMaterial::grip_update(qel::Hash &hash) const
{
    grip_hash_mpi(hash, key_.p, 'p');
    grip_hash_mpi(hash, key_.g, 'g');
    grip_hash_mpi(hash, key_.y, 'y');
}

bool
EGKeyMaterial::validate_material(qel::SecurityContext &ctx, bool)
{
    return key_.validate(ctx.rng, secret_);
}

void
EGKeyMaterial::clear_secret() noexcept
{
    key_.x.forget();
    secret_ = false;
}

bool
EGKeyMaterial::parse(pgp_packet_body_t &pkt) noexcept
{
    secret_ = false;
    return pkt.get(key_.p) && pkt.get(key_.g) && pkt.get(key_.y);
}

bool
EGKeyMaterial::parse_secret(pgp_packet_body_t &pkt) noexcept
{
    mpi x;
    if (!pkt.get(x)) {
        QEL_LOG("failed to parse eg secret key data");
        return false;
    }
    key_.x = std::move(x);
    secret_ = true;
    return true;
}

void
EGKeyMaterial::write(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.p);
    pkt.add(key_.g);
    pkt.add(key_.y);
}

void
EGKeyMaterial::write_secret(pgp_packet_body_t &pkt) const
{
    pkt.add(key_.x);
}

bool
EGKeyMaterial::generate(qel::SecurityContext &ctx, const KeyParams &params)
{
    // The encrypt-or-sign id is accepted by create() for existing keys, but no new key is made
    // under it.
    if (alg_ != PGP_PKA_ELGAMAL) {
        QEL_LOG("Unsupported algorithm for key generation: %d", static_cast<int>(alg_));
        return false;
    }
    if (key_.generate(ctx.rng, params.bits()) != QEL_SUCCESS) {
        QEL_LOG("failed to generate ElGamal key");
        return false;
    }
    mark_generated();
    return true;
}

qel_result_t
EGKeyMaterial::encrypt(qel::SecurityContext &ctx, EncMaterial &out, const qel::secure_bytes &data) const
{
    auto eg = dynamic_cast<EGEncMaterial *>(&out);
    if (!eg) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.encrypt_pkcs1(ctx.rng, eg->enc, data);
}

qel_result_t
EGKeyMaterial::decrypt(qel::SecurityContext &ctx, qel::secure_bytes &out, const EncMaterial &in) const
{
    auto eg = dynamic_cast<const EGEncMaterial *>(&in);
    if (!eg) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return key_.decrypt_pkcs1(ctx.rng, out, eg->enc);
}

// Overrides the base so that such a signature counts as invalid rather than as unsupported. sign()
// is not overridden, so signing falls back to the base class and returns QEL_ERROR_NOT_SUPPORTED.
qel_result_t
EGKeyMaterial::verify(const qel::SecurityContext &, const SigMaterial &, const qel::secure_bytes &) const
{
    QEL_LOG("ElGamal signatures are considered as invalid.");
    return QEL_ERROR_INVALID_SIGNATURE;
}

std::size_t
EGKeyMaterial::bits() const noexcept
{
    return 8 * key_.y.size();
}

// As with the other set_secret() methods, x is copied unchecked and the validity record is left
// alone.
void
EGKeyMaterial::set_secret(const mpi &x)
{
    key_.x = x;
    secret_ = true;
}

} // namespace pgp
