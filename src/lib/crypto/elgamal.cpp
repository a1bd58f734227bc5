#include "lib/crypto/elgamal.h"

#include <exception>
#include <span>
#include <vector>
#include <botan/bigint.h>
#include <botan/ffi.h>
#include <botan/numthry.h>
#include "lib/crypto/bn.h"
#include "lib/crypto/botan_c_interface.h"
#include "lib/crypto/primality.h"
#include "lib/logging.h"

namespace pgp {
namespace eg {

namespace {

// Largest p accepted for encryption and decryption.
constexpr std::size_t MAX_P_BYTES = 2048;
// Largest p whose check can pass. GnuPG makes ElGamal keys of at most 4096 bits, as PGP did
// before it, and these are the longest in use; one primality round alone on an 8192-bit p takes
// about a quarter of a second, so longer keys could not be checked in a bounded time.
constexpr std::size_t MAX_CHECKED_P_BITS = 4096;
// A composite p passes with probability at most 4^-8 = 2^-16 even when it was built to pass,
// and each check draws fresh bases; for a number of 512 bits or more not built for it the
// chance is below 2^-100.
constexpr std::size_t P_PRIME_ROUNDS = 8;
// Orders of g below this are reported as small subgroups. Their prime factors are all small
// primes, so the check of smooth orders refuses them.
constexpr std::size_t MIN_GENERATOR_ORDER = 1 << 17;
static_assert(MIN_GENERATOR_ORDER <= qel::primality::SMALL_PRIME_BOUND);

using qel::botan_c::DecryptOp;
using qel::botan_c::EncryptOp;
using qel::botan_c::Loaded;
using qel::botan_c::PrivKey;
using qel::botan_c::PubKey;
using qel::botan_c::put_right_aligned;
using qel::botan_c::to_bigint;
using qel::botan_c::value_bytes;

// y = 0 or 1 would send the message unmasked, y = p - 1 masks it with +-1 only, and y >= p is
// no group element at all.
bool
public_value_ok(const Botan::BigInt &y, const Botan::BigInt &p)
{
    return y > 1 && y + 1 < p;
}

struct PrimePower {
    uint32_t    prime;
    std::size_t exp;
};

// The powers of small primes that divide n exactly.
std::vector<PrimePower>
small_prime_powers(const Botan::BigInt &n)
{
    std::vector<PrimePower> out;
    Botan::BigInt           rest = n;
    for (uint32_t f : qel::primality::small_prime_divisors(n)) {
        PrimePower pp{f, 0};
        while (rest % f == 0) {
            rest = rest / f;
            pp.exp++;
        }
        out.push_back(pp);
    }
    return out;
}

Botan::BigInt
product(std::span<const PrimePower> powers)
{
    Botan::BigInt out = 1;
    for (const auto &pp : powers) {
        for (std::size_t i = 0; i < pp.exp; i++) {
            out *= pp.prime;
        }
    }
    return out;
}

// The order of h modulo p, which divides the product of `powers`. Each level of halving the
// list raises to exponents that together are about as long as that product, so the work grows
// with the logarithm of the number of primes, not with the number.
Botan::BigInt
order_within(const Botan::BigInt &h, const Botan::BigInt &p, std::span<const PrimePower> powers)
{
    if (h == 1) {
        return 1;
    }
    if (powers.size() == 1) {
        const Botan::BigInt f(powers[0].prime);
        Botan::BigInt       t = h, order = 1;
        for (std::size_t i = 0; i < powers[0].exp && t != 1; i++) {
            t = Botan::power_mod(t, f, p);
            order *= f;
        }
        return order;
    }
    const auto low = powers.first(powers.size() / 2);
    const auto high = powers.subspan(powers.size() / 2);
    return order_within(Botan::power_mod(h, product(high), p), p, low) *
           order_within(Botan::power_mod(h, product(low), p), p, high);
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
    g = src.g;
    y = src.y;
    x = src.x;
    return *this;
}

Key::~Key()
{
    x.forget();
}

bool
Key::validate(qel::RNG &rng, bool secret) const
{
    try {
        const Botan::BigInt bp = to_bigint(p);
        if (bp.bits() > MAX_CHECKED_P_BITS) {
            QEL_LOG("ElGamal p of %zu bits is longer than supported", bp.bits());
            return false;
        }
        const Botan::BigInt bg = to_bigint(g);
        if (bg <= 1 || bg >= bp) {
            return false;
        }
        if (!public_value_ok(to_bigint(y), bp)) {
            return false;
        }
        if (!qel::primality::is_probable_prime(bp, *rng.obj(), P_PRIME_ROUNDS)) {
            return false;
        }
        // A g whose order has no prime factor above the small primes gives up its discrete
        // logarithms to Pohlig-Hellman; that covers every order below 2^17. Such orders divide
        // the part of p - 1 made of small primes.
        const std::vector<PrimePower> powers = small_prime_powers(bp - 1);
        const Botan::BigInt           smooth = product(powers);
        if (Botan::power_mod(bg, smooth, bp) == 1) {
            const Botan::BigInt order = order_within(bg, bp, powers);
            if (order < MIN_GENERATOR_ORDER) {
                QEL_LOG("Small subgroup detected. Order %zu", std::size_t(order.word_at(0)));
            } else {
                QEL_LOG("Subgroup of smooth order detected. Order %s",
                        order.to_dec_string().c_str());
            }
            return false;
        }
        if (!secret) {
            return true;
        }
        const Botan::BigInt bx = to_bigint(x);
        return Botan::power_mod(bg, bx, bp) == to_bigint(y);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

qel_result_t
Key::encrypt_pkcs1(qel::RNG &rng, Encrypted &out, const qel::secure_bytes &in) const
{
    std::size_t p_len = value_bytes(p);
    bool        loadable = p_len <= MAX_P_BYTES;
    if (loadable) {
        try {
            loadable = public_value_ok(to_bigint(y), to_bigint(p));
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            loadable = false;
        }
    }
    PubKey pub;
    if (!loadable ||
        qel::botan_c::load_key(&pub.h, botan_pubkey_load_elgamal, p, g, y) != Loaded::yes) {
        QEL_LOG("Failed to load public key");
        return QEL_ERROR_BAD_PARAMETERS;
    }

    std::vector<uint8_t> buf(2 * p_len);
    std::size_t          out_len = buf.size();
    EncryptOp            op;
    if (botan_pk_op_encrypt_create(&op.h, pub.h, "PKCS1v15", 0) ||
        botan_pk_op_encrypt(op.h, rng.handle(), buf.data(), &out_len, in.data(), in.size())) {
        QEL_LOG("Failed to create operation context");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // Botan writes g^k and the masked message, each padded to the length of p.
    std::size_t half = out_len / 2;
    out.g.assign(buf.data(), half);
    out.m.assign(buf.data() + half, half);
    return QEL_SUCCESS;
}

qel_result_t
Key::decrypt_pkcs1(qel::RNG &rng, qel::secure_bytes &out, const Encrypted &in) const
{
    if (!x.size()) {
        QEL_LOG("empty secret key");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    std::size_t p_len = value_bytes(p);
    if (value_bytes(in.g) > p_len || value_bytes(in.m) > p_len || p_len > MAX_P_BYTES) {
        QEL_LOG("Unsupported/wrong public key or encrypted data");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    PrivKey priv;
    if (qel::botan_c::load_key(&priv.h, botan_privkey_load_elgamal, p, g, x) != Loaded::yes) {
        QEL_LOG("Failed to load private key");
        return QEL_ERROR_BAD_PARAMETERS;
    }

    // Botan takes both values as two halves of exactly p's length each.
    qel::secure_bytes ctext(2 * p_len, 0);
    put_right_aligned(ctext.data(), p_len, in.g);
    put_right_aligned(ctext.data() + p_len, p_len, in.m);

    out.resize(p_len);
    std::size_t out_len = out.size();
    DecryptOp   op;
    if (botan_pk_op_decrypt_create(&op.h, priv.h, "PKCS1v15", 0) ||
        botan_pk_op_decrypt(op.h, out.data(), &out_len, ctext.data(), ctext.size())) {
        out.clear();
        QEL_LOG("Decryption failed");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    out.resize(out_len);
    return QEL_SUCCESS;
}

qel_result_t
Key::generate(qel::RNG &rng, std::size_t keybits)
{
    if (keybits < 1024 || keybits > 16384) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::bn bp, bg, by, bx;
    if (!bp || !bg || !by || !bx) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    PrivKey priv;
    // A subgroup one bit smaller than p makes Botan build a safe-prime group. Keys whose y is
    // shorter than p are made again, so that y always has p's full byte length.
    do {
        botan_privkey_destroy(priv.h);
        priv.h = nullptr;
        if (botan_privkey_create_elgamal(&priv.h, rng.handle(), keybits, keybits - 1)) {
            priv.h = nullptr;
            QEL_LOG("Wrong parameters");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (botan_privkey_get_field(by.get(), priv.h, "y")) {
            QEL_LOG("Failed to obtain public key");
            return QEL_ERROR_UNKNOWN;
        }
    } while (by.bytes() < (keybits + 7) / 8);

    if (botan_privkey_get_field(bp.get(), priv.h, "p") ||
        botan_privkey_get_field(bg.get(), priv.h, "g") ||
        botan_privkey_get_field(bx.get(), priv.h, "x")) {
        QEL_LOG("Botan FFI call failed");
        return QEL_ERROR_UNKNOWN;
    }
    Key res;
    if (!bp.mpi(res.p) || !bg.mpi(res.g) || !by.mpi(res.y) || !bx.mpi(res.x)) {
        return QEL_ERROR_UNKNOWN;
    }
    *this = res;
    return QEL_SUCCESS;
}

} // namespace eg
} // namespace pgp
