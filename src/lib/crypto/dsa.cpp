#include "lib/crypto/dsa.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>
#include <botan/bigint.h>
#include <botan/ffi.h>
#include <botan/numthry.h>
#include "lib/crypto/bn.h"
#include "lib/crypto/botan_c_interface.h"
#include "lib/crypto/primality.h"
#include "lib/exception.h"
#include "lib/logging.h"

namespace pgp {
namespace dsa {

namespace {

// Largest p and q whose check can pass. GnuPG makes DSA keys of at most 3072 bits with a q of at
// most 256 bits, the largest sizes DSA was ever standardised with; a p of 4096 bits leaves room
// for keys made one step past them, and costs about twice a 3072-bit check. A q longer than
// the longest digest (512 bits) adds nothing, as signing uses no more of the digest than that.
constexpr std::size_t MAX_P_BITS = 4096;
constexpr std::size_t MAX_Q_BITS = 512;
// Botan refuses shorter ones.
constexpr std::size_t MIN_Q_BITS = 160;
// A composite passes at most with probability 4^-rounds, even when it was built to pass, and
// each check draws fresh bases. q carries the signature arithmetic (its primality is what makes
// g^q = 1 fix the order of g), and rounds on at most 512 bits are cheap: 2^-128. For p, 2^-16
// against a composite built to pass, and below 2^-100 for numbers of 512 bits or more that
// were not. Only the maker of a key gains from a composite p: whoever changes the p stored with
// a secret he does not know keeps y = g^x only with a multiple of the old p, over which
// signatures still come from the old subgroup.
constexpr std::size_t Q_PRIME_ROUNDS = 64;
constexpr std::size_t P_PRIME_ROUNDS = 8;

using qel::botan_c::Loaded;
using qel::botan_c::PrivKey;
using qel::botan_c::PubKey;
using qel::botan_c::put_right_aligned;
using qel::botan_c::to_bigint;
using qel::botan_c::SignOp;
using qel::botan_c::value_bytes;
using qel::botan_c::VerifyOp;

Loaded
load_public(PubKey &pub, const Key &key)
{
    return qel::botan_c::load_key(&pub.h, botan_pubkey_load_dsa, key.p, key.q, key.g, key.y);
}

Loaded
load_secret(PrivKey &priv, const Key &key)
{
    return qel::botan_c::load_key(&priv.h, botan_privkey_load_dsa, key.p, key.q, key.g, key.x);
}

} // namespace

Key &
Key::operator=(const Key &src)
{
    if (this == &src) {
        return *this;
    }
    // Scrub first: copying into the old storage would leave the tail of a longer value behind.
    x.forget();
    p = src.p;
    q = src.q;
    g = src.g;
    y = src.y;
    x = src.x;
    return *this;
}

Key::~Key()
{
    x.forget();
}

pgp_hash_alg_t
Key::get_min_hash(std::size_t qsize)
{
    if (qsize < 160) {
        return PGP_HASH_UNKNOWN;
    }
    if (qsize == 160) {
        return PGP_HASH_SHA1;
    }
    if (qsize <= 224) {
        return PGP_HASH_SHA224;
    }
    if (qsize <= 256) {
        return PGP_HASH_SHA256;
    }
    if (qsize <= 384) {
        return PGP_HASH_SHA384;
    }
    if (qsize <= 512) {
        return PGP_HASH_SHA512;
    }
    return PGP_HASH_UNKNOWN;
}

std::size_t
Key::choose_qsize(std::size_t psize)
{
    if (psize == 1024) {
        return 160;
    }
    if (psize < 2048) {
        return 224;
    }
    if (psize <= 3072) {
        return 256;
    }
    return 0;
}

qel_result_t
Key::validate(qel::RNG &rng, bool secret) const
{
    try {
        const Botan::BigInt bp = to_bigint(p);
        const Botan::BigInt bq = to_bigint(q);
        if (bp.bits() > MAX_P_BITS || bq.bits() > MAX_Q_BITS) {
            QEL_LOG("DSA key with p of %zu and q of %zu bits is longer than supported",
                    bp.bits(),
                    bq.bits());
            return QEL_ERROR_NOT_SUPPORTED;
        }
        const Botan::BigInt bg = to_bigint(g);
        const Botan::BigInt by = to_bigint(y);
        if (bq.bits() < MIN_Q_BITS || bg <= 1 || bg >= bp || by <= 1 || by + 1 >= bp ||
            (bp - 1) % bq != 0) {
            return QEL_ERROR_UNKNOWN;
        }
        Botan::RandomNumberGenerator &brng = *rng.obj();
        if (!qel::primality::is_probable_prime(bq, brng, Q_PRIME_ROUNDS) ||
            !qel::primality::is_probable_prime(bp, brng, P_PRIME_ROUNDS)) {
            return QEL_ERROR_UNKNOWN;
        }
        // As q is prime and g is not 1, g^q = 1 makes q the order of g; y must lie in the
        // subgroup that g generates.
        if (Botan::power_mod(bg, bq, bp) != 1 || Botan::power_mod(by, bq, bp) != 1) {
            return QEL_ERROR_UNKNOWN;
        }
        if (!secret) {
            return QEL_SUCCESS;
        }

        // x must belong to y: a secret of some other key would sign nothing that verifies.
        const Botan::BigInt bx = to_bigint(x);
        if (bx <= 1 || bx >= bq || Botan::power_mod(bg, bx, bp) != by) {
            return QEL_ERROR_UNKNOWN;
        }
        // And Botan must sign with it what verifies with y.
        qel::secure_bytes hash(value_bytes(q));
        rng.get(hash.data(), hash.size());
        Signature sig;
        if (sign(rng, sig, hash) != QEL_SUCCESS || verify(sig, hash) != QEL_SUCCESS) {
            return QEL_ERROR_UNKNOWN;
        }
        return QEL_SUCCESS;
    } catch (const qel::qel_exception &e) {
        return e.code();
    } catch (const std::bad_alloc &) {
        QEL_LOG("out of memory");
        return QEL_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_UNKNOWN;
    }
}

qel_result_t
Key::sign(qel::RNG &rng, Signature &sig, const qel::secure_bytes &hash) const
{
    sig.r.resize(0);
    sig.s.resize(0);

    PrivKey priv;
    switch (load_secret(priv, *this)) {
    case Loaded::no_memory:
        QEL_LOG("out of memory");
        return QEL_ERROR_OUT_OF_MEMORY;
    case Loaded::refused:
        QEL_LOG("Can't load key");
        return QEL_ERROR_SIGNING_FAILED;
    case Loaded::yes:
        break;
    }

    std::size_t q_order = value_bytes(q);
    std::size_t z_len = std::min(q_order, hash.size());
    SignOp      op;
    if (botan_pk_op_sign_create(&op.h, priv.h, "Raw", 0) ||
        botan_pk_op_sign_update(op.h, hash.data(), z_len)) {
        return QEL_ERROR_SIGNING_FAILED;
    }
    std::vector<uint8_t> sigbuf(2 * q_order);
    std::size_t          sig_len = sigbuf.size();
    if (botan_pk_op_sign_finish(op.h, rng.handle(), sigbuf.data(), &sig_len) ||
        sig_len != sigbuf.size()) {
        QEL_LOG("Signing has failed");
        return QEL_ERROR_SIGNING_FAILED;
    }
    sig.r.assign(sigbuf.data(), q_order);
    sig.s.assign(sigbuf.data() + q_order, q_order);
    return QEL_SUCCESS;
}

qel_result_t
Key::verify(const Signature &sig, const qel::secure_bytes &hash) const
{
    std::size_t q_order = value_bytes(q);
    if (value_bytes(sig.r) > q_order || value_bytes(sig.s) > q_order) {
        QEL_LOG("Wrong signature");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    PubKey pub;
    switch (load_public(pub, *this)) {
    case Loaded::no_memory:
        QEL_LOG("out of memory");
        return QEL_ERROR_OUT_OF_MEMORY;
    case Loaded::refused:
        QEL_LOG("Wrong key");
        return QEL_ERROR_UNKNOWN;
    case Loaded::yes:
        break;
    }

    // Botan takes r and s as two halves of exactly q's length each.
    std::vector<uint8_t> sigbuf(2 * q_order, 0);
    put_right_aligned(sigbuf.data(), q_order, sig.r);
    put_right_aligned(sigbuf.data() + q_order, q_order, sig.s);

    VerifyOp op;
    if (botan_pk_op_verify_create(&op.h, pub.h, "Raw", 0)) {
        QEL_LOG("Can't create verifier");
        return QEL_ERROR_UNKNOWN;
    }
    std::size_t z_len = std::min(q_order, hash.size());
    if (botan_pk_op_verify_update(op.h, hash.data(), z_len)) {
        return QEL_ERROR_UNKNOWN;
    }
    if (botan_pk_op_verify_finish(op.h, sigbuf.data(), sigbuf.size())) {
        return QEL_ERROR_INVALID_SIGNATURE;
    }
    return QEL_SUCCESS;
}

qel_result_t
Key::generate(qel::RNG &rng, std::size_t keylen, std::size_t qbits)
{
    if (qbits < 160 || qbits > 256 || keylen < 1024 || keylen > 3072) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::bn bp, bq, bg, by, bx;
    if (!bp || !bq || !bg || !by || !bx) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    PrivKey priv;
    PubKey  pub;
    if (botan_privkey_create_dsa(&priv.h, rng.handle(), keylen, qbits)) {
        priv.h = nullptr;
        QEL_LOG("Wrong parameters");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (botan_privkey_check_key(priv.h, rng.handle(), BOTAN_CHECK_KEY_EXPENSIVE_TESTS) ||
        botan_privkey_export_pubkey(&pub.h, priv.h)) {
        QEL_LOG("Wrong parameters");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (botan_pubkey_get_field(bp.get(), pub.h, "p") ||
        botan_pubkey_get_field(bq.get(), pub.h, "q") ||
        botan_pubkey_get_field(bg.get(), pub.h, "g") ||
        botan_pubkey_get_field(by.get(), pub.h, "y") ||
        botan_privkey_get_field(bx.get(), priv.h, "x")) {
        QEL_LOG("Botan FFI call failed");
        return QEL_ERROR_UNKNOWN;
    }
    Key res;
    if (!bp.mpi(res.p) || !bq.mpi(res.q) || !bg.mpi(res.g) || !by.mpi(res.y) || !bx.mpi(res.x)) {
        QEL_LOG("failed to copy mpi");
        return QEL_ERROR_UNKNOWN;
    }
    *this = res;
    return QEL_SUCCESS;
}

} // namespace dsa
} // namespace pgp
