/*
 * Checks ElGamal encryption with PKCS#1 padding, key generation and, in most detail, the
 * validation of groups and public values. Session keys go through encrypt_pkcs1() and
 * decrypt_pkcs1() as a pair of integers g and m, in full width, trimmed or damaged. The validation
 * tests build keys whose numbers still satisfy g^x = y but whose group is weak or not prime, and
 * expect validate() to refuse them, in several cases with a given log message. Expected values are
 * computed with Botan's BigInt functions, which makes them independent of the key class.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <botan/auto_rng.h>
#include <botan/dl_group.h>
#include <botan/numthry.h>

#include "lib/crypto/elgamal.h"
#include "lib/crypto/rng.h"
#include "pk_test_util.h"

using namespace pk_test;

namespace {

// A key on the 1024-bit safe-prime group of RFC 2409 (generator 2) with a random secret.
pgp::eg::Key
modp_key()
{
    return qel_test::eg_on_group("modp/ietf/1024");
}

// Both parts are stored at equal width, so half the length separates them; the first half is g and
// the second is m.
pgp::eg::Encrypted
split_ciphertext(const bytes &c)
{
    pgp::eg::Encrypted enc;
    enc.g.assign(c.data(), c.size() / 2);
    enc.m.assign(c.data() + c.size() / 2, c.size() / 2);
    return enc;
}

// Whether `key` gets `session` back out of `enc`. A wrong key or a damaged ciphertext may, very
// rarely, still decode as well-formed padding, but never as the original session key.
bool
recovers(const pgp::eg::Key &key, const pgp::eg::Encrypted &enc, const qel::secure_bytes &session)
{
    qel::RNG          rng;
    qel::secure_bytes out;
    return key.decrypt_pkcs1(rng, out, enc) == QEL_SUCCESS && out == session;
}

} // namespace

TEST(ElgamalKat, PublishedCiphertextDecrypts)
{
    qel::RNG rng;
    for (const auto &b : read_vectors("elgamal_pkcs1_decrypt.vec")) {
        SCOPED_TRACE(b.where());
        const pgp::eg::Key key = qel_test::eg_key(fields_of(b));
        const bytes        ctext = b.get("Ciphertext");
        // Shows that the published key passes validation, so the decryption below works on a key
        // that other code would accept.
        EXPECT_TRUE(key.validate(rng, true));

        qel::secure_bytes out;
        ASSERT_EQ(key.decrypt_pkcs1(rng, out, split_ciphertext(ctext)), QEL_SUCCESS);
        EXPECT_EQ(to_bytes(out), b.get("Msg"));

        bytes tampered = ctext;
        // The fifth byte from the end belongs to m, and the flip changes it by 2^35. Decryption
        // multiplies m by the inverse of the mask, which spreads this small difference over the
        // whole decrypted number and destroys the padding.
        tampered[tampered.size() - 5] ^= 0x08;
        // Puts old content into the output, so that finding it empty afterwards proves it was
        // cleared on failure.
        out.assign(3, 0xEE);
        LogCapture    err;
        EXPECT_EQ(key.decrypt_pkcs1(rng, out, split_ciphertext(tampered)),
                  QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(out.empty());
        std::string text = err.text();
        EXPECT_NE(text.find("src/lib/crypto/elgamal:"), std::string::npos) << text;
        EXPECT_NE(text.find("] Decryption failed\n"), std::string::npos) << text;
    }
}

TEST(ElgamalRoundTrip, EncryptAndDecrypt)
{
    qel::RNG           rng;
    const pgp::eg::Key key = modp_key();
    pgp::eg::Key       pub = key;
    // Encryption has to work from p, g and y alone, so the secret is removed from this copy.
    pub.x = pgp::mpi();
    // 117 is the largest size that fits: p has 128 bytes and the PKCS#1 padding takes at least 11,
    // namely three fixed bytes and eight random ones.
    for (std::size_t len : {std::size_t(1), std::size_t(19), std::size_t(35), std::size_t(117)}) {
        SCOPED_TRACE(len);
        qel::secure_bytes session(len);
        rng.get(session.data(), session.size());

        pgp::eg::Encrypted enc;
        ASSERT_EQ(pub.encrypt_pkcs1(rng, enc, session), QEL_SUCCESS);
        EXPECT_EQ(enc.g.size(), 128u);
        EXPECT_EQ(enc.m.size(), 128u);
        qel::secure_bytes out;
        ASSERT_EQ(key.decrypt_pkcs1(rng, out, enc), QEL_SUCCESS);
        EXPECT_EQ(out, session);

        // Values that lost leading zero bytes are padded back.
        pgp::eg::Encrypted trimmed;
        // The way through a BigInt drops leading zero bytes. Most ciphertexts have none, in which
        // case the pair stays as it was.
        trimmed.g = mpi_of(big(enc.g));
        trimmed.m = mpi_of(big(enc.m));
        // Without this, the result of the previous decryption could satisfy the comparison below.
        out.clear();
        ASSERT_EQ(key.decrypt_pkcs1(rng, out, trimmed), QEL_SUCCESS);
        EXPECT_EQ(out, session);

        pgp::eg::Encrypted bad = enc;
        bad.m[100] ^= 0x40;
        // recovers() is used instead of an error code because key and ciphertext are random, and
        // damaged data may on rare occasions still look like valid padding.
        EXPECT_FALSE(recovers(key, bad, session));
        EXPECT_FALSE(recovers(modp_key(), enc, session));
    }

    LogCapture        err;
    // One byte more than the 117 that fit, so this pins the upper limit from the other side.
    qel::secure_bytes too_long(118, 1);
    pgp::eg::Encrypted enc;
    EXPECT_EQ(pub.encrypt_pkcs1(rng, enc, too_long), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_NE(err.text().find("Failed to create operation context"), std::string::npos);
}

TEST(ElgamalDecrypt, RefusesWhatCannotBeDecrypted)
{
    qel::RNG           rng;
    const pgp::eg::Key key = modp_key();
    qel::secure_bytes  session(16, 0x21);
    pgp::eg::Encrypted enc;
    ASSERT_EQ(key.encrypt_pkcs1(rng, enc, session), QEL_SUCCESS);

    pgp::eg::Encrypted long_m = enc;
    // A leading 01 gives 129 bytes whose value really exceeds the length of p. The padded case at
    // the end of the test uses zero bytes instead, which carry no value and are accepted.
    long_m.m = prefixed(bytes{0x01}, enc.m);
    pgp::eg::Encrypted long_g = enc;
    long_g.g = prefixed(bytes{0x01}, enc.g);
    pgp::eg::Key no_secret = key;
    no_secret.x = pgp::mpi();

    // The members key and enc are references, so the objects they name must be declared before the
    // table and outlive it; no_secret, long_m and long_g are separate locals for that reason.
    struct Case {
        const char *              name;
        const pgp::eg::Key &      key;
        const pgp::eg::Encrypted &enc;
        const char *              diagnostic;
    } cases[] = {
      {"m longer than p", key, long_m, "Unsupported/wrong public key or encrypted data"},
      {"g longer than p", key, long_g, "Unsupported/wrong public key or encrypted data"},
      {"no secret", no_secret, enc, "empty secret key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture        err;
        qel::secure_bytes out;
        EXPECT_EQ(c.key.decrypt_pkcs1(rng, out, c.enc), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(out.empty());
        EXPECT_NE(err.text().find(c.diagnostic), std::string::npos);
    }

    // Leading zero bytes beyond p's length carry no value and do no harm.
    pgp::eg::Encrypted padded = enc;
    padded.m = prefixed(bytes(2, 0), enc.m);
    qel::secure_bytes out;
    ASSERT_EQ(key.decrypt_pkcs1(rng, out, padded), QEL_SUCCESS);
    EXPECT_EQ(out, session);
}

// Encryption hides the padded session key by multiplying it with y^k for a random k. With y = 0 or
// y = p the product is 0, with y = 1 the factor is 1, and with y = p - 1 it is either 1 or p - 1,
// so the session key would be lost or readable.
TEST(ElgamalEncrypt, RefusesPublicValuesThatDoNotMask)
{
    qel::RNG            rng;
    const pgp::eg::Key  good = modp_key();
    const Botan::BigInt p = big(good.p);
    const qel::secure_bytes session(16, 0x42);
    struct Case {
        const char *  name;
        Botan::BigInt y;
    } cases[] = {{"y = 0", Botan::BigInt(0)},
                 {"y = 1", Botan::BigInt(1)},
                 {"y = p - 1", p - 1},
                 {"y = p", p}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::eg::Key key = good;
        key.y = mpi_of(c.y);
        LogCapture         err;
        pgp::eg::Encrypted enc;
        EXPECT_EQ(key.encrypt_pkcs1(rng, enc, session), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(err.text().find("Failed to load public key"), std::string::npos);
    }

    pgp::eg::Key huge = good;
    // 2049 bytes of FF make a number of 2049 * 8 = 16392 bits, which encryption must turn down on
    // account of its size.
    huge.p = mpi_of(bytes(2049, 0xFF));
    pgp::eg::Encrypted enc;
    EXPECT_EQ(huge.encrypt_pkcs1(rng, enc, session), QEL_ERROR_BAD_PARAMETERS);
}

TEST(ElgamalValidate, GroupAndPublicValue)
{
    qel::RNG            rng;
    const pgp::eg::Key  good = modp_key();
    const Botan::BigInt p = big(good.p);
    // Applies a change to a copy and returns it, so good itself stays intact for the other rows.
    // set_g and set_y below are built on this.
    auto with = [&](auto change) {
        pgp::eg::Key k = good;
        change(k);
        return k;
    };
    auto set_g = [&](const Botan::BigInt &g) {
        return with([&](pgp::eg::Key &k) { k.g = mpi_of(g); });
    };
    auto set_y = [&](const Botan::BigInt &y) {
        return with([&](pgp::eg::Key &k) { k.y = mpi_of(y); });
    };

    // The group of a published DSA vector (g of prime order q) carried over to p * r, with r
    // prime and g, y = 1 modulo r: g^x = y and g^(pr - 1) = 1 still hold, and g keeps its
    // order, but the decryption of c1 = 1 mod p, of small order mod r, would give away x mod
    // that order. Only a primality test tells.
    const auto          dsa = read_vectors("dsa_sig.vec").front();
    const Botan::BigInt dp = big(dsa.get("P"));
    // For g^(pr - 1) = 1 to hold, q must divide r - 1 as well as p - 1. Small numbers show it:
    // with q = 5, p = 11 and r = 31, pr - 1 = 340 = 5 * 68, so an element of order 5 raised to 340
    // gives 1.
    const Botan::BigInt r = prime_one_mod(big(dsa.get("Q")));
    pgp::eg::Key        on_dsa_group;
    on_dsa_group.p = mpi_of(dp);
    on_dsa_group.g = mpi_of(dsa.get("G"));
    on_dsa_group.y = mpi_of(dsa.get("Y"));
    on_dsa_group.x = mpi_of(dsa.get("X"));
    pgp::eg::Key composite = on_dsa_group;
    composite.p = mpi_of(dp * r);
    // The lifted value equals the old one modulo p and 1 modulo r. With p = 11, r = 31 and g = 4,
    // which has order 5 modulo 11, the result is 125: 125 mod 11 = 4 and 125 mod 31 = 1. Its order
    // modulo 341 is again 5.
    composite.g = mpi_of(lift_to(big(on_dsa_group.g), dp, r));
    composite.y = mpi_of(lift_to(big(on_dsa_group.y), dp, r));

    // pub_valid is the expected answer without the secret and sec_valid the one with it. A key
    // with a bad public part fails both ways, so the two columns differ solely in the last row,
    // where p, g and y are sound but x no longer belongs to y.
    struct Case {
        const char * name;
        pgp::eg::Key key;
        bool         pub_valid;
        bool         sec_valid;
    } cases[] = {
      {"good", good, true, true},
      {"on a DSA group", on_dsa_group, true, true},
      {"g = 0", set_g(0), false, false},
      {"g = 1", set_g(1), false, false},
      {"g = p", set_g(p), false, false},
      {"g > p", set_g(p + 2), false, false},
      // A y that leaves the session key unmasked, or masked with +-1 only.
      {"y = 0", set_y(0), false, false},
      {"y = 1", set_y(1), false, false},
      {"y = p - 1", set_y(p - 1), false, false},
      {"y = p", set_y(p), false, false},
      {"p + 2, not a prime", with([&](pgp::eg::Key &k) { k.p = mpi_of(p + 2); }), false, false},
      {"composite p that keeps g^x = y", composite, false, false},
      // The secret of some other key.
      {"x + 1", with([](pgp::eg::Key &k) { k.x = mpi_of(big(k.x) + 1); }), true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.key.validate(rng, false), c.pub_valid);
        EXPECT_EQ(c.key.validate(rng, true), c.sec_valid);
    }
}

TEST(ElgamalValidate, LongestCheckedP)
{
    qel::RNG           rng;
    const pgp::eg::Key at_limit = qel_test::eg_on_group("modp/ietf/4096");
    EXPECT_TRUE(at_limit.validate(rng, false));
    EXPECT_TRUE(at_limit.validate(rng, true));

    // A sound key on a longer group, and values just past the limit.
    pgp::eg::Key one_bit_more = at_limit;
    // A 4096-bit p lies below 2^4096, so adding that power sets bit 4096 and leaves the rest
    // alone. The result has 4097 bits, one past the limit.
    one_bit_more.p = mpi_of(big(at_limit.p) + Botan::BigInt::power_of_2(4096));
    pgp::eg::Key huge = at_limit;
    huge.p = mpi_of(bytes(2049, 0xFF));
    struct Case {
        const char * name;
        pgp::eg::Key key;
        std::size_t  bits;
    } cases[] = {
      {"6144 bits", qel_test::eg_on_group("modp/ietf/6144"), 6144},
      {"4097 bits", one_bit_more, 4097},
      {"2049 bytes", huge, 16392},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The length limit has to apply in both modes and must name the actual bit count in the
        // log.
        for (bool secret : {false, true}) {
            LogCapture err;
            EXPECT_FALSE(c.key.validate(rng, secret));
            const std::string text = err.text();
            EXPECT_NE(text.find("ElGamal p of " + std::to_string(c.bits) +
                                " bits is longer than supported\n"),
                      std::string::npos)
              << text;
        }
    }
}

TEST(ElgamalValidate, SmallSubgroupsAreRefused)
{
    qel::RNG            rng;
    const pgp::eg::Key  good = modp_key();
    const Botan::BigInt p = big(good.p);

    // Order 2: g = p - 1.
    {
        pgp::eg::Key key = good;
        // Since (p - 1)^2 = 1 modulo p, this g produces just the values 1 and p - 1.
        key.g = mpi_of(p - 1);
        LogCapture    err;
        EXPECT_FALSE(key.validate(rng, false));
        std::string text = err.text();
        EXPECT_NE(text.find("src/lib/crypto/elgamal:"), std::string::npos) << text;
        EXPECT_NE(text.find("] Small subgroup detected. Order 2\n"), std::string::npos) << text;
    }

    // A larger small order: a prime p whose p - 1 has a small odd prime factor f, and g of
    // order f. One of the DSA groups of the published vectors has such a factor.
    Botan::AutoSeeded_RNG brng;
    // 0 stands for "no factor found yet". It ends the search over candidates as soon as it is set,
    // and it leaves dp and g as they were for the vector that matched.
    std::size_t           f = 0;
    Botan::BigInt         dp, g;
    for (const auto &dsa : read_vectors("dsa_sig.vec")) {
        dp = big(dsa.get("P"));
        for (std::size_t cand = 3; cand < 131072 && !f; cand += 2) {
            // The cheap division runs first, so the primality test is reached for real divisors
            // only. Composite divisors are skipped because the step below needs f to be prime.
            if ((dp - 1) % cand != 0 || !Botan::is_prime(Botan::BigInt(cand), brng)) {
                continue;
            }
            for (uint64_t h = 2; h < 50; h++) {
                // The power has an order that divides cand, and as cand is prime that order is
                // either 1 or cand itself; hence the test for g != 1. With p = 7 and cand = 3:
                // 2^((7 - 1) / 3) = 4, and 4^3 = 64 = 1 modulo 7. If each h gives 1, f stays 0 and
                // the search goes on.
                g = Botan::power_mod(Botan::BigInt(h), (dp - 1) / cand, dp);
                if (g != 1) {
                    f = cand;
                    break;
                }
            }
        }
        if (f) {
            break;
        }
    }
    ASSERT_NE(f, 0u) << "no test group with a small odd factor";
    pgp::eg::Key key;
    key.p = mpi_of(dp);
    key.g = mpi_of(g);
    // x = 2 and y = g^2 belong together, and since f is odd and at least 3, y is neither 1 nor p -
    // 1. The small order of g is thus what remains to be refused.
    key.y = mpi_of(Botan::power_mod(g, Botan::BigInt(2), dp));
    key.x = mpi_of(Botan::BigInt(2));
    LogCapture    err;
    EXPECT_FALSE(key.validate(rng, true));
    std::string text = err.text();
    EXPECT_NE(text.find("Small subgroup detected. Order " + std::to_string(f) + "\n"),
              std::string::npos)
      << text;
}

TEST(ElgamalValidate, SmoothOrdersAreRefused)
{
    // g has order 3 * 131071: no order below 2^17, but a discrete logarithm in it takes two
    // small ones (Pohlig-Hellman).
    qel::RNG            rng;
    const auto          b = read_vectors("elgamal_smooth_order.vec").front();
    const Botan::BigInt p = big(b.get("P"));
    const Botan::BigInt g = big(b.get("G"));
    pgp::eg::Key        key;
    key.p = mpi_of(p);
    key.g = mpi_of(g);
    // The secret and y match, so the refusal has to come from the order of g: 3 * 131071 = 393213,
    // the number expected in the log.
    key.x = mpi_of(Botan::BigInt(123456789));
    key.y = mpi_of(Botan::power_mod(g, big(key.x), p));
    for (bool secret : {false, true}) {
        LogCapture err;
        EXPECT_FALSE(key.validate(rng, secret));
        const std::string text = err.text();
        EXPECT_NE(text.find("] Subgroup of smooth order detected. Order 393213\n"),
                  std::string::npos)
          << text;
    }

    // On the same p, a g whose order has a large prime factor passes.
    const Botan::BigInt h = Botan::power_mod(Botan::BigInt(2), Botan::BigInt(393213), p);
    // Raising 2 to the power 393213 divides its order by whatever that order shares with 393213;
    // an element of order 6 raised to 3 would be left with order 2 in the same way.
    pgp::eg::Key        sound = key;
    sound.g = mpi_of(h);
    // y has to be computed anew because g changed, while x is kept from the refused key.
    sound.y = mpi_of(Botan::power_mod(h, big(key.x), p));
    EXPECT_TRUE(sound.validate(rng, true));
}

// 1023 and 16385 lie just outside the accepted range at either end. p must still be empty
// afterwards, so a refused call leaves no partial key behind.
TEST(ElgamalGenerate, RefusesBitCountsOutsideTheRange)
{
    qel::RNG rng;
    for (std::size_t bits : {std::size_t(0), std::size_t(1023), std::size_t(16385)}) {
        SCOPED_TRACE(bits);
        pgp::eg::Key key;
        EXPECT_EQ(key.generate(rng, bits), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(key.p.size(), 0u);
    }
}

TEST(ElgamalGenerate, SafePrimeGroupWithFullLengthY)
{
    qel::RNG     rng;
    pgp::eg::Key key;
    ASSERT_EQ(key.generate(rng, 1024), QEL_SUCCESS);
    EXPECT_EQ(key.p.bits(), 1024u);
    // A y of full length is demanded along with a nonzero first byte, since the size alone would
    // also be met by a shorter number padded with zeros.
    EXPECT_EQ(key.y.size(), 128u);
    EXPECT_NE(key.y[0], 0);

    const Botan::BigInt   p = big(key.p);
    Botan::AutoSeeded_RNG brng;
    EXPECT_TRUE(Botan::is_prime(p, brng));
    // If (p - 1) / 2 is prime, p - 1 has no prime factors besides it and 2, so small subgroups
    // beyond order 2 cannot exist. An example is p = 23, where (23 - 1) / 2 = 11.
    EXPECT_TRUE(Botan::is_prime((p - 1) / 2, brng));
    EXPECT_EQ(Botan::power_mod(big(key.g), big(key.x), p), big(key.y));
    EXPECT_TRUE(key.validate(rng, false));
    EXPECT_TRUE(key.validate(rng, true));

    qel::secure_bytes  session(32, 0x17);
    pgp::eg::Encrypted enc;
    ASSERT_EQ(key.encrypt_pkcs1(rng, enc, session), QEL_SUCCESS);
    qel::secure_bytes out;
    ASSERT_EQ(key.decrypt_pkcs1(rng, out, enc), QEL_SUCCESS);
    EXPECT_EQ(out, session);
}

TEST(ElgamalKey, AssignmentKeepsAllIntegers)
{
    const pgp::eg::Key key = modp_key();
    pgp::eg::Key       assigned;
    assigned.x = pgp::mpi(bytes(300, 0x77)); // longer than the value that replaces it
    // Each of the four integers is compared separately. The long old x would show up if the
    // assignment left stale bytes or the old length in place.
    assigned = key;
    EXPECT_EQ(assigned.p, key.p);
    EXPECT_EQ(assigned.g, key.g);
    EXPECT_EQ(assigned.y, key.y);
    EXPECT_EQ(assigned.x, key.x);
}
