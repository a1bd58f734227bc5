#include "lib/crypto/dsa.h"

#include <algorithm>
#include <vector>
#include <botan/ffi.h>
#include "lib/crypto/bn.h"
#include "lib/crypto/botan_c_interface.h"
#include "lib/logging.h"

namespace pgp {
namespace dsa {

namespace {

using qel::botan_c::Loaded;
using qel::botan_c::PrivKey;
using qel::botan_c::PubKey;
using qel::botan_c::put_right_aligned;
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
    PubKey pub;
    switch (load_public(pub, *this)) {
    case Loaded::no_memory:
        QEL_LOG("out of memory");
        return QEL_ERROR_OUT_OF_MEMORY;
    case Loaded::refused:
        return QEL_ERROR_UNKNOWN;
    case Loaded::yes:
        break;
    }
    if (botan_pubkey_check_key(pub.h, rng.handle(), 0)) {
        return QEL_ERROR_UNKNOWN;
    }
    if (!secret) {
        return QEL_SUCCESS;
    }

    PrivKey priv;
    switch (load_secret(priv, *this)) {
    case Loaded::no_memory:
        QEL_LOG("out of memory");
        return QEL_ERROR_OUT_OF_MEMORY;
    case Loaded::refused:
        return QEL_ERROR_UNKNOWN;
    case Loaded::yes:
        break;
    }
    if (botan_privkey_check_key(priv.h, rng.handle(), 0)) {
        return QEL_ERROR_UNKNOWN;
    }
    // Botan computes y from x and never looks at ours: a secret of some other key would pass.
    qel::bn by(y), sec_y;
    if (!by || !sec_y || botan_privkey_get_field(sec_y.get(), priv.h, "y") ||
        botan_mp_equal(sec_y.get(), by.get()) != 1) {
        return QEL_ERROR_UNKNOWN;
    }
    return QEL_SUCCESS;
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
