#include "lib/crypto/rsa.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include "lib/crypto/bn.h"
#include "lib/crypto/botan_c_interface.h"
#include "lib/crypto/hash_botan.h"
#include "lib/logging.h"

namespace pgp {
namespace rsa {

namespace {

using qel::botan_c::DecryptOp;
using qel::botan_c::EncryptOp;
using qel::botan_c::Loaded;
using qel::botan_c::PrivKey;
using qel::botan_c::PubKey;
using qel::botan_c::SignOp;
using qel::botan_c::value_bytes;
using qel::botan_c::VerifyOp;

// Botan's padding name for PKCS#1 v1.5 over a digest that is already computed.
void
signature_padding(char *buf, std::size_t len, pgp_hash_alg_t hash_alg)
{
    std::snprintf(buf, len, "PKCS1v15(Raw,%s)", qel::Hash_Botan::name_backend(hash_alg));
}

// d inverts e modulo p - 1 and q - 1 (whichever of phi or lambda it was taken modulo), and
// u * p = 1 mod q.
bool
secret_exponents_match(const Key &key)
{
    qel::bn e(key.e), d(key.d), p(key.p), q(key.q), u(key.u);
    qel::bn one, pm1, qm1, prod, quot, rem;
    if (!e || !d || !p || !q || !u || !one || !pm1 || !qm1 || !prod || !quot || !rem ||
        botan_mp_set_from_int(one.get(), 1) || botan_mp_sub_u32(pm1.get(), p.get(), 1) ||
        botan_mp_sub_u32(qm1.get(), q.get(), 1)) {
        return false;
    }
    // x * y mod m is 1 (m is above 1: p and q passed the primality checks).
    auto product_is_one = [&](botan_mp_t x, botan_mp_t y, botan_mp_t m) {
        return !botan_mp_mul(prod.get(), x, y) &&
               !botan_mp_div(quot.get(), rem.get(), prod.get(), m) &&
               botan_mp_equal(rem.get(), one.get()) == 1;
    };
    return product_is_one(d.get(), e.get(), pm1.get()) &&
           product_is_one(d.get(), e.get(), qm1.get()) &&
           product_is_one(u.get(), p.get(), q.get());
}

} // namespace

Key &
Key::operator=(const Key &src)
{
    if (this == &src) {
        return *this;
    }
    // Scrub first: copying into the old storage would leave the tail of a longer value behind.
    d.forget();
    p.forget();
    q.forget();
    u.forget();
    n = src.n;
    e = src.e;
    d = src.d;
    p = src.p;
    q = src.q;
    u = src.u;
    return *this;
}

Key::~Key()
{
    d.forget();
    p.forget();
    q.forget();
    u.forget();
}

bool
load_public_key(botan_pubkey_t *bkey, const Key &key)
{
    Loaded res = qel::botan_c::load_key(bkey, botan_pubkey_load_rsa, key.n, key.e);
    if (res == Loaded::no_memory) {
        QEL_LOG("out of memory");
    }
    return res == Loaded::yes;
}

bool
load_secret_key(botan_privkey_t *bkey, const Key &key)
{
    // Botan's first prime is OpenPGP's q, its second OpenPGP's p.
    Loaded res = qel::botan_c::load_key(bkey, botan_privkey_load_rsa, key.q, key.p, key.e);
    if (res == Loaded::no_memory) {
        QEL_LOG("out of memory");
    }
    return res == Loaded::yes;
}

qel_result_t
Key::validate(qel::RNG &rng, bool secret) const
{
    PubKey pub;
    if (!load_public_key(&pub.h, *this)) {
        return QEL_ERROR_UNKNOWN;
    }
    if (botan_pubkey_check_key(pub.h, rng.handle(), 0)) {
        return QEL_ERROR_UNKNOWN;
    }
    if (!secret) {
        return QEL_SUCCESS;
    }
    PrivKey priv;
    if (!load_secret_key(&priv.h, *this) || botan_privkey_check_key(priv.h, rng.handle(), 0)) {
        return QEL_ERROR_UNKNOWN;
    }
    // Botan rebuilds the modulus from the primes, so it never sees our n: compare them here,
    // or primes of some other key would pass as this key's secret.
    qel::bn pub_n(n);
    qel::bn sec_n;
    if (!pub_n || !sec_n || botan_privkey_get_field(sec_n.get(), priv.h, "n") ||
        botan_mp_equal(sec_n.get(), pub_n.get()) != 1) {
        return QEL_ERROR_UNKNOWN;
    }
    // Botan recomputes d and u from the primes as well, but the stored ones are what is written
    // back and what a peer's CRT uses: they must belong to the primes.
    if (!secret_exponents_match(*this)) {
        return QEL_ERROR_UNKNOWN;
    }
    return QEL_SUCCESS;
}

qel_result_t
Key::encrypt_pkcs1(qel::RNG &rng, Encrypted &out, const qel::secure_bytes &in) const
{
    PubKey pub;
    if (!load_public_key(&pub.h, *this)) {
        QEL_LOG("failed to load key");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    std::size_t out_len = value_bytes(n);
    out.m.resize(out_len);
    EncryptOp op;
    if (botan_pk_op_encrypt_create(&op.h, pub.h, "PKCS1v15", 0) ||
        botan_pk_op_encrypt(op.h, rng.handle(), out.m.data(), &out_len, in.data(), in.size())) {
        out.m.resize(0);
        return QEL_ERROR_UNKNOWN;
    }
    out.m.resize(out_len);
    return QEL_SUCCESS;
}

qel_result_t
Key::decrypt_pkcs1(qel::RNG &rng, qel::secure_bytes &out, const Encrypted &in) const
{
    if (!q.size()) {
        QEL_LOG("private key not set");
        return QEL_ERROR_UNKNOWN;
    }
    PrivKey priv;
    if (!load_secret_key(&priv.h, *this)) {
        QEL_LOG("failed to load key");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    DecryptOp op;
    if (botan_pk_op_decrypt_create(&op.h, priv.h, "PKCS1v15", 0)) {
        return QEL_ERROR_UNKNOWN;
    }

    // Botan wants the ciphertext exactly as long as n: peers may drop leading zeros or add some.
    std::size_t    n_len = value_bytes(n);
    const uint8_t *c = in.m.data();
    std::size_t    c_len = in.m.size();
    while (c_len > n_len && !*c) {
        c++;
        c_len--;
    }
    qel::secure_bytes ctext(std::max(c_len, n_len), 0);
    if (c_len) {
        std::memcpy(ctext.data() + ctext.size() - c_len, c, c_len);
    }

    out.resize(n_len);
    std::size_t out_len = out.size();
    if (botan_pk_op_decrypt(op.h, out.data(), &out_len, ctext.data(), ctext.size())) {
        out.clear();
        return QEL_ERROR_UNKNOWN;
    }
    out.resize(out_len);
    return QEL_SUCCESS;
}

qel_result_t
Key::sign_pkcs1(qel::RNG &               rng,
                Signature &              sig,
                pgp_hash_alg_t           hash_alg,
                const qel::secure_bytes &hash) const
{
    if (!q.size()) {
        QEL_LOG("private key not set");
        return QEL_ERROR_UNKNOWN;
    }
    PrivKey priv;
    if (!load_secret_key(&priv.h, *this)) {
        QEL_LOG("failed to load key");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    char padding[64];
    signature_padding(padding, sizeof(padding), hash_alg);

    std::size_t sig_len = value_bytes(n);
    sig.s.resize(sig_len);
    SignOp op;
    if (botan_pk_op_sign_create(&op.h, priv.h, padding, 0) ||
        botan_pk_op_sign_update(op.h, hash.data(), hash.size()) ||
        botan_pk_op_sign_finish(op.h, rng.handle(), sig.s.data(), &sig_len)) {
        sig.s.resize(0);
        return QEL_ERROR_UNKNOWN;
    }
    sig.s.resize(sig_len);
    return QEL_SUCCESS;
}

qel_result_t
Key::verify_pkcs1(const Signature &        sig,
                  pgp_hash_alg_t           hash_alg,
                  const qel::secure_bytes &hash) const
{
    PubKey pub;
    if (!load_public_key(&pub.h, *this)) {
        QEL_LOG("failed to load key");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    char padding[64];
    signature_padding(padding, sizeof(padding), hash_alg);

    VerifyOp op;
    if (botan_pk_op_verify_create(&op.h, pub.h, padding, 0) ||
        botan_pk_op_verify_update(op.h, hash.data(), hash.size())) {
        return QEL_ERROR_INVALID_SIGNATURE;
    }

    // A signature value that lost leading zero bytes is still valid: pad it back to n's length.
    std::size_t n_len = value_bytes(n);
    int         res;
    if (sig.s.size() < n_len) {
        qel::secure_bytes padded(n_len, 0);
        sig.s.copy(padded.data() + n_len - sig.s.size());
        res = botan_pk_op_verify_finish(op.h, padded.data(), padded.size());
    } else {
        res = botan_pk_op_verify_finish(op.h, sig.s.data(), sig.s.size());
    }
    return res ? QEL_ERROR_INVALID_SIGNATURE : QEL_SUCCESS;
}

qel_result_t
Key::generate(qel::RNG &rng, std::size_t numbits)
{
    if (numbits < 1024 || numbits > 16384) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::bn bn_n, bn_e, bn_d, bn_p, bn_q, bn_u;
    if (!bn_n || !bn_e || !bn_d || !bn_p || !bn_q || !bn_u) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    char bits[24];
    std::snprintf(bits, sizeof(bits), "%zu", numbits);
    PrivKey priv;
    if (botan_privkey_create(&priv.h, "RSA", bits, rng.handle())) {
        priv.h = nullptr;
        return QEL_ERROR_UNKNOWN;
    }
    if (botan_privkey_check_key(priv.h, rng.handle(), BOTAN_CHECK_KEY_EXPENSIVE_TESTS)) {
        return QEL_ERROR_UNKNOWN;
    }
    if (botan_privkey_get_field(bn_n.get(), priv.h, "n") ||
        botan_privkey_get_field(bn_e.get(), priv.h, "e") ||
        botan_privkey_get_field(bn_d.get(), priv.h, "d") ||
        botan_privkey_get_field(bn_p.get(), priv.h, "p") ||
        botan_privkey_get_field(bn_q.get(), priv.h, "q")) {
        return QEL_ERROR_UNKNOWN;
    }
    // OpenPGP wants p < q, and u as the inverse of p modulo q.
    int cmp = 0;
    if (botan_mp_cmp(&cmp, bn_p.get(), bn_q.get())) {
        return QEL_ERROR_UNKNOWN;
    }
    if (cmp > 0 && botan_mp_swap(bn_p.get(), bn_q.get())) {
        return QEL_ERROR_UNKNOWN;
    }
    if (botan_mp_mod_inverse(bn_u.get(), bn_p.get(), bn_q.get()) || botan_mp_is_zero(bn_u.get())) {
        QEL_LOG("Error computing RSA u param");
        return QEL_ERROR_BAD_STATE;
    }

    Key res;
    if (!bn_n.mpi(res.n) || !bn_e.mpi(res.e) || !bn_p.mpi(res.p) || !bn_q.mpi(res.q) ||
        !bn_d.mpi(res.d) || !bn_u.mpi(res.u)) {
        return QEL_ERROR_UNKNOWN;
    }
    *this = res;
    return QEL_SUCCESS;
}

} // namespace rsa
} // namespace pgp
