/*
 * Exercises an RSA key class against published vectors first and then against real 1024-bit keys.
 * The vector tests rebuild a complete key from E, P and Q. Verifying and encrypting mostly run on
 * a copy that holds just n and e, so those operations cannot lean on secret integers. Tests that
 * need a real key share generated_key(), which is built once and handed out as const; a test that
 * needs a damaged key changes its own copy. The error tests read the captured log as well as the
 * result code, because several failures share one code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include <botan/numthry.h>

#include "lib/crypto/rsa.h"
#include "lib/crypto/rng.h"
#include "pk_test_util.h"

using namespace pk_test;

namespace {

// An OpenPGP RSA key from its primes, in either order: p < q, u = p^-1 mod q and
// d = e^-1 mod lcm(p - 1, q - 1).
pgp::rsa::Key
key_from_primes(const Botan::BigInt &e, Botan::BigInt p, Botan::BigInt q)
{
    // The swap decides which inverse u becomes. Primes given as 11 and 5 turn into p = 5 and q =
    // 11, and u is 9, since 5 * 9 = 45 = 4 * 11 + 1.
    if (p > q) {
        std::swap(p, q);
    }
    const Botan::BigInt phi = (p - 1) * (q - 1);
    // Dividing by the gcd turns phi into the lcm. For p = 5 and q = 11, phi is 40, the gcd of 4
    // and 10 is 2 and lambda is 20; with e = 3 this gives d = 7, while phi would give 27.
    const Botan::BigInt lambda = phi / Botan::gcd(p - 1, q - 1);
    pgp::rsa::Key       key;
    key.n = mpi_of(p * q);
    key.e = mpi_of(e);
    key.d = mpi_of(Botan::inverse_mod(e, lambda));
    key.p = mpi_of(p);
    key.q = mpi_of(q);
    key.u = mpi_of(Botan::inverse_mod(p, q));
    return key;
}

// A vector block supplies just e and the two primes. The modulus, d and u are computed here, so
// the block may list P and Q in either order.
pgp::rsa::Key
key_from_block(const qel_test::KatBlock &b)
{
    return key_from_primes(big(b.get("E")), big(b.get("P")), big(b.get("Q")));
}

// Leaves d, p, q and u as the default constructor made them, so a public operation that reads one
// of them shows up in the tests.
pgp::rsa::Key
public_part(const pgp::rsa::Key &key)
{
    pgp::rsa::Key pub;
    pub.n = key.n;
    pub.e = key.e;
    return pub;
}

// Another hash algorithm with a digest of the same length, so that only the DigestInfo differs.
pgp_hash_alg_t
same_size_other(pgp_hash_alg_t alg)
{
    // The pairs share digest lengths of 20, 32 and 64 bytes. A hash with no partner in this list
    // gives PGP_HASH_UNKNOWN, which tells the caller to leave out the swapped-algorithm check.
    switch (alg) {
    case PGP_HASH_SHA1:
        return PGP_HASH_RIPEMD;
    case PGP_HASH_RIPEMD:
        return PGP_HASH_SHA1;
    case PGP_HASH_SHA256:
        return PGP_HASH_SHA3_256;
    case PGP_HASH_SHA512:
        return PGP_HASH_SHA3_512;
    default:
        return PGP_HASH_UNKNOWN;
    }
}

// One generated key for the tests that need a real, full-size key pair.
const pgp::rsa::Key &
generated_key()
{
    // The static is initialised on the first call and kept until the process ends, so the slow
    // prime search runs once. EXPECT is used because ASSERT returns without a value and would not
    // compile in a lambda that returns a key.
    static const pgp::rsa::Key key = [] {
        qel::RNG      rng;
        pgp::rsa::Key k;
        EXPECT_EQ(k.generate(rng, 1024), QEL_SUCCESS);
        return k;
    }();
    return key;
}

} // namespace

TEST(RsaKat, Pkcs1SignaturesMatchPublishedVectors)
{
    qel::RNG rng;
    for (const auto &b : read_vectors("rsa_pkcs1_sig.vec")) {
        SCOPED_TRACE(b.where());
        const pgp_hash_alg_t    alg = hash_alg_of(b.fields.at("Hash"));
        // A block carries either a finished digest or the message to hash, and a given digest
        // takes precedence.
        const qel::secure_bytes hash =
          b.has("Digest") ? to_secure(b.get("Digest")) : digest(alg, b.get("Msg"));
        const pgp::rsa::Key key = key_from_block(b);
        const bytes         expected = b.get("Signature");

        pgp::rsa::Signature sig;
        ASSERT_EQ(key.sign_pkcs1(rng, sig, alg, hash), QEL_SUCCESS);
        // An exact comparison works because PKCS#1 v1.5 signature padding has no random part: one
        // key and one digest give one signature.
        EXPECT_EQ(bytes_of(sig.s), expected);

        const pgp::rsa::Key pub = public_part(key);
        pgp::rsa::Signature given;
        given.s = mpi_of(expected);
        EXPECT_EQ(pub.verify_pkcs1(given, alg, hash), QEL_SUCCESS);

        pgp::rsa::Signature bad = given;
        // Flipping the lowest bit moves the number by one and keeps its length, so the refusal has
        // to come from the recovered block and not from a length check.
        bad.s[bad.s.size() - 1] ^= 0x01;
        EXPECT_EQ(pub.verify_pkcs1(bad, alg, hash), QEL_ERROR_INVALID_SIGNATURE);

        qel::secure_bytes other_hash = hash;
        // The signature is intact this time and the digest keeps its length, so just the
        // comparison of digest contents can fail.
        other_hash[0] ^= 0x80;
        EXPECT_EQ(pub.verify_pkcs1(given, alg, other_hash), QEL_ERROR_INVALID_SIGNATURE);

        // The algorithm is part of what is signed, not only the digest bytes.
        pgp_hash_alg_t other_alg = same_size_other(alg);
        if (other_alg != PGP_HASH_UNKNOWN) {
            EXPECT_EQ(pub.verify_pkcs1(given, other_alg, hash), QEL_ERROR_INVALID_SIGNATURE);
        }
    }
}

TEST(RsaKat, Pkcs1DecryptionMatchesPublishedVectors)
{
    qel::RNG rng;
    for (const auto &b : read_vectors("rsa_pkcs1_decrypt.vec")) {
        SCOPED_TRACE(b.where());
        const pgp::rsa::Key key = key_from_block(b);
        const bytes         ctext = b.get("Ciphertext");

        pgp::rsa::Encrypted enc;
        enc.m = mpi_of(ctext);
        qel::secure_bytes out;
        ASSERT_EQ(key.decrypt_pkcs1(rng, out, enc), QEL_SUCCESS);
        EXPECT_EQ(to_bytes(out), b.get("Msg"));

        // Extra leading zero bytes are dropped before Botan sees the value.
        bytes padded(ctext.size() + 2, 0);
        // The ciphertext moves up by two places behind two zero bytes: 128 bytes would become 130
        // with the same numeric value. Clearing the output afterwards keeps the first result from
        // passing for the second.
        std::copy(ctext.begin(), ctext.end(), padded.begin() + 2);
        enc.m = mpi_of(padded);
        out.clear();
        ASSERT_EQ(key.decrypt_pkcs1(rng, out, enc), QEL_SUCCESS);
        EXPECT_EQ(to_bytes(out), b.get("Msg"));

        bytes tampered = ctext;
        // A changed ciphertext can unpad correctly by chance. Key and ciphertext are fixed by the
        // vector, though, so the outcome is the same on every run.
        tampered[tampered.size() / 2] ^= 0x10;
        enc.m = mpi_of(tampered);
        // Old contents are put in on purpose: the output must come back empty after a failure, not
        // merely untouched.
        out.assign(5, 0xAA);
        EXPECT_EQ(key.decrypt_pkcs1(rng, out, enc), QEL_ERROR_UNKNOWN);
        EXPECT_TRUE(out.empty());
    }
}

TEST(RsaGenerate, RefusesBitCountsOutsideTheRange)
{
    qel::RNG rng;
    // 1023 is one below the size that the other tests generate, and 16385 is one above 16384. The
    // modulus must stay empty, so a refused call leaves no partial key behind.
    const std::size_t sizes[] = {0, 512, 1023, 16385};
    for (std::size_t bits : sizes) {
        SCOPED_TRACE(bits);
        pgp::rsa::Key key;
        EXPECT_EQ(key.generate(rng, bits), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(key.n.size(), 0u);
    }
}

TEST(RsaGenerate, KeyFollowsOpenPgpConventions)
{
    const pgp::rsa::Key &key = generated_key();
    ASSERT_GT(key.n.size(), 0u);
    // The exact bit count means that the top bit of n is set, which the leading-zero searches
    // further down count on for their odds.
    EXPECT_EQ(key.n.bits(), 1024u);
    EXPECT_EQ(big(key.e), Botan::BigInt(65537));

    const Botan::BigInt p = big(key.p), q = big(key.q);
    EXPECT_LT(p, q);
    EXPECT_EQ(p * q, big(key.n));
    EXPECT_EQ((big(key.u) * p) % q, Botan::BigInt(1));
    const Botan::BigInt lambda = (p - 1) * (q - 1) / Botan::gcd(p - 1, q - 1);
    // Checked modulo lambda and not against one fixed d, so a d reduced modulo phi would pass as
    // well.
    EXPECT_EQ((big(key.d) * big(key.e)) % lambda, Botan::BigInt(1));
    // Stored without leading zero bytes.
    for (const pgp::mpi *m : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.u}) {
        ASSERT_GT(m->size(), 0u);
        EXPECT_NE((*m)[0], 0);
    }

    qel::RNG rng;
    // The flag selects the secret checks: false looks at the public integers, true at the secret
    // ones too.
    EXPECT_EQ(key.validate(rng, false), QEL_SUCCESS);
    EXPECT_EQ(key.validate(rng, true), QEL_SUCCESS);
}

TEST(RsaRoundTrip, SignAndVerifyEachHash)
{
    qel::RNG             rng;
    const pgp::rsa::Key &key = generated_key();
    const pgp::rsa::Key  pub = public_part(key);
    const pgp_hash_alg_t algs[] = {PGP_HASH_MD5,    PGP_HASH_SHA1,   PGP_HASH_RIPEMD,
                                   PGP_HASH_SHA224, PGP_HASH_SHA256, PGP_HASH_SHA384,
                                   PGP_HASH_SHA512, PGP_HASH_SHA3_256, PGP_HASH_SHA3_512};
    for (pgp_hash_alg_t alg : algs) {
        SCOPED_TRACE(alg);
        const qel::secure_bytes hash = digest(alg, qel_test::to_bytes("signed text"));
        pgp::rsa::Signature     sig;
        ASSERT_EQ(key.sign_pkcs1(rng, sig, alg, hash), QEL_SUCCESS);
        // The signature keeps the full width of the modulus, 128 bytes here, even when its value
        // starts with zeros. The leading-zero test below depends on this.
        EXPECT_EQ(sig.s.size(), key.n.size());
        EXPECT_EQ(pub.verify_pkcs1(sig, alg, hash), QEL_SUCCESS);

        pgp::rsa::Signature bad = sig;
        bad.s[10] ^= 0x04;
        EXPECT_EQ(pub.verify_pkcs1(bad, alg, hash), QEL_ERROR_INVALID_SIGNATURE);
    }

    // A digest whose length does not fit the algorithm is refused both ways.
    qel::secure_bytes short_hash(19, 0x42);
    pgp::rsa::Signature sig;
    // A SHA-1 digest has 20 bytes, so 19 is one short. The signature object must stay empty after
    // the refusal.
    EXPECT_EQ(key.sign_pkcs1(rng, sig, PGP_HASH_SHA1, short_hash), QEL_ERROR_UNKNOWN);
    EXPECT_EQ(sig.s.size(), 0u);
}

TEST(RsaRoundTrip, EncryptAndDecrypt)
{
    qel::RNG             rng;
    const pgp::rsa::Key &key = generated_key();
    const pgp::rsa::Key  pub = public_part(key);
    // 117 is the upper end for this key: 1024 bits are 128 bytes, and v1.5 encryption padding
    // takes at least 11 of them, made up of two header bytes, eight random bytes and a zero
    // separator.
    for (std::size_t len : {std::size_t(1), std::size_t(19), std::size_t(35), std::size_t(117)}) {
        SCOPED_TRACE(len);
        qel::secure_bytes session(len);
        rng.get(session.data(), session.size());

        pgp::rsa::Encrypted enc;
        ASSERT_EQ(pub.encrypt_pkcs1(rng, enc, session), QEL_SUCCESS);
        EXPECT_LE(enc.m.size(), key.n.size());
        qel::secure_bytes out;
        ASSERT_EQ(key.decrypt_pkcs1(rng, out, enc), QEL_SUCCESS);
        EXPECT_EQ(out, session);

        // Random padding: the same session key never encrypts the same way twice.
        pgp::rsa::Encrypted again;
        ASSERT_EQ(pub.encrypt_pkcs1(rng, again, session), QEL_SUCCESS);
        EXPECT_NE(bytes_of(again.m), bytes_of(enc.m));
    }

    // More than PKCS#1 v1.5 can carry in a 1024-bit block.
    qel::secure_bytes too_long(118, 1);
    pgp::rsa::Encrypted enc;
    // One byte over the limit: 118 + 11 = 129 does not fit in 128. No partial ciphertext may be
    // left.
    EXPECT_EQ(pub.encrypt_pkcs1(rng, enc, too_long), QEL_ERROR_UNKNOWN);
    EXPECT_EQ(enc.m.size(), 0u);
}

TEST(RsaRoundTrip, OtherKeyCannotDecrypt)
{
    qel::RNG      rng;
    pgp::rsa::Key other;
    ASSERT_EQ(other.generate(rng, 1024), QEL_SUCCESS);
    qel::secure_bytes session(32, 0x5A);
    pgp::rsa::Encrypted enc;
    ASSERT_EQ(generated_key().encrypt_pkcs1(rng, enc, session), QEL_SUCCESS);
    // Well-formed padding may come out by chance, the session key never does.
    qel::secure_bytes out;
    // Two outcomes are accepted, a failed decryption or a success with other bytes. Asserting on
    // the result code alone would make the test fail now and then.
    EXPECT_FALSE(other.decrypt_pkcs1(rng, out, enc) == QEL_SUCCESS && out == session);
}

TEST(RsaSignature, ValueThatLostALeadingZeroStillVerifies)
{
    qel::RNG             rng;
    const pgp::rsa::Key &key = generated_key();
    // Signatures are deterministic: vary the digest until one starts with a zero byte.
    pgp::rsa::Signature sig;
    qel::secure_bytes   hash;
    bool                found = false;
    // With the top bit of n set, about one signature in 128 to 256 starts with a zero byte.
    // Missing it 8192 times in a row has a chance of roughly e^-32 or less.
    for (uint32_t i = 0; i < 8192 && !found; i++) {
        hash = digest(PGP_HASH_SHA256, qel_test::to_bytes("message " + std::to_string(i)));
        ASSERT_EQ(key.sign_pkcs1(rng, sig, PGP_HASH_SHA256, hash), QEL_SUCCESS);
        // The loop ends before the next digest is made, so sig and hash still belong together
        // afterwards.
        found = sig.s[0] == 0;
    }
    ASSERT_TRUE(found);
    pgp::rsa::Signature shortened;
    // Drops the zero byte, leaving 127 bytes of the same value. OpenPGP integers are written
    // without leading zeros, so a signature read from a packet can arrive this short.
    shortened.s.assign(sig.s.data() + 1, sig.s.size() - 1);
    EXPECT_EQ(key.verify_pkcs1(shortened, PGP_HASH_SHA256, hash), QEL_SUCCESS);
}

TEST(RsaDecrypt, CiphertextShorterThanModulus)
{
    qel::RNG             rng;
    const pgp::rsa::Key &key = generated_key();
    qel::secure_bytes    session(24, 0x33);
    pgp::rsa::Encrypted  enc;
    bool                 found = false;
    for (int i = 0; i < 8192 && !found; i++) {
        // The session key can stay the same here because the random padding changes the ciphertext
        // on each pass; the odds are those of the signature search above.
        ASSERT_EQ(key.encrypt_pkcs1(rng, enc, session), QEL_SUCCESS);
        found = enc.m[0] == 0;
    }
    ASSERT_TRUE(found);
    pgp::rsa::Encrypted shortened;
    // The value is unchanged and one byte shorter, so decryption must not insist on a ciphertext
    // as long as the modulus.
    shortened.m.assign(enc.m.data() + 1, enc.m.size() - 1);
    qel::secure_bytes out;
    ASSERT_EQ(key.decrypt_pkcs1(rng, out, shortened), QEL_SUCCESS);
    EXPECT_EQ(out, session);
}

TEST(RsaErrors, SecretOperationsNeedTheSecretPart)
{
    qel::RNG      rng;
    // A copy and not a reference, since the next line empties one of its integers.
    pgp::rsa::Key key = generated_key();
    key.q = pgp::mpi(); // d, p and u are still there: q alone decides
    const qel::secure_bytes hash = digest(PGP_HASH_SHA256, qel_test::to_bytes("x"));

    {
        // Each block has its own capture, so a message found in it comes from that block's call
        // and not from an earlier one.
        LogCapture          err;
        pgp::rsa::Signature sig;
        EXPECT_EQ(key.sign_pkcs1(rng, sig, PGP_HASH_SHA256, hash), QEL_ERROR_UNKNOWN);
        EXPECT_EQ(sig.s.size(), 0u);
        std::string text = err.text();
        EXPECT_NE(text.find("src/lib/crypto/rsa:"), std::string::npos) << text;
        EXPECT_NE(text.find("] private key not set\n"), std::string::npos) << text;
    }
    {
        LogCapture          err;
        pgp::rsa::Encrypted enc;
        // The modulus itself is no usable ciphertext, but the missing key has to be noticed before
        // the value matters, as the message shows.
        enc.m = key.n;
        qel::secure_bytes out;
        EXPECT_EQ(key.decrypt_pkcs1(rng, out, enc), QEL_ERROR_UNKNOWN);
        EXPECT_NE(err.text().find("private key not set"), std::string::npos);
    }
    {
        // Primes that Botan cannot turn into a key.
        LogCapture          err;
        // Starts from the shared key again because q was emptied in the local one. With q present
        // and p set to 1, the call gets past the presence check and fails at loading, which has
        // its own result code.
        pgp::rsa::Key       broken = generated_key();
        broken.p = pgp::mpi(bytes{0x01});
        pgp::rsa::Signature sig;
        EXPECT_EQ(broken.sign_pkcs1(rng, sig, PGP_HASH_SHA256, hash), QEL_ERROR_OUT_OF_MEMORY);
        EXPECT_NE(err.text().find("failed to load key"), std::string::npos);
    }
}

TEST(RsaErrors, HashWithoutBackendName)
{
    qel::RNG             rng;
    const pgp::rsa::Key &key = generated_key();
    // 32 bytes is the right digest length for SM3, so for that entry the refusal cannot come from
    // the length.
    const qel::secure_bytes hash(32, 0x11);
    for (pgp_hash_alg_t alg : {PGP_HASH_UNKNOWN, PGP_HASH_SM3, static_cast<pgp_hash_alg_t>(4)}) {
        SCOPED_TRACE(alg);
        pgp::rsa::Signature sig;
        EXPECT_EQ(key.sign_pkcs1(rng, sig, alg, hash), QEL_ERROR_UNKNOWN);
        // Any non-empty value serves as the signature. Verifying reports the unusable hash as an
        // invalid signature, whereas signing gives the general error.
        sig.s = key.n;
        EXPECT_EQ(key.verify_pkcs1(sig, alg, hash), QEL_ERROR_INVALID_SIGNATURE);
    }
}

TEST(RsaValidate, PublicAndSecretChecks)
{
    qel::RNG             rng;
    const pgp::rsa::Key &good = generated_key();
    pgp::rsa::Key        other;
    ASSERT_EQ(other.generate(rng, 1024), QEL_SUCCESS);

    // Applies a change to a copy and returns it, so the table rows stay independent and the shared
    // key is not touched.
    auto with = [&](auto change) {
        pgp::rsa::Key k = good;
        change(k);
        return k;
    };
    struct Case {
        const char *  name;
        pgp::rsa::Key key;
        // Damage to d, p, q or u must leave the public result at success; damage to n or e must
        // fail both checks, as the secret check includes the public one.
        qel_result_t  pub_result;
        qel_result_t  sec_result;
    } cases[] = {
      {"generated", good, QEL_SUCCESS, QEL_SUCCESS},
      {"even n", with([](pgp::rsa::Key &k) { k.n[k.n.size() - 1] &= 0xFE; }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      {"even e", with([](pgp::rsa::Key &k) { k.e = pgp::mpi(bytes{0x01, 0x00, 0x00}); }),
       QEL_ERROR_UNKNOWN, QEL_ERROR_UNKNOWN},
      // Primes in the other order with u inverted to match: the same key.
      {"p > q", with([](pgp::rsa::Key &k) {
           std::swap(k.p, k.q);
           // Computed after the swap, so it inverts the larger prime modulo the smaller one.
           k.u = mpi_of(Botan::inverse_mod(big(k.p), big(k.q)));
       }),
       QEL_SUCCESS, QEL_SUCCESS},
      // Stored values that Botan would silently recompute, but that are written back and that a
      // peer's CRT computation uses.
      {"p > q, u of the other order", with([](pgp::rsa::Key &k) { std::swap(k.p, k.q); }),
       QEL_SUCCESS, QEL_ERROR_UNKNOWN},
      {"u off by one", with([](pgp::rsa::Key &k) { k.u = mpi_of(big(k.u) + 1); }), QEL_SUCCESS,
       QEL_ERROR_UNKNOWN},
      {"d off by two", with([](pgp::rsa::Key &k) { k.d = mpi_of(big(k.d) + 2); }), QEL_SUCCESS,
       QEL_ERROR_UNKNOWN},
      {"d modulo phi", with([](pgp::rsa::Key &k) {
           // This d is usually larger than the generated one but equal to it modulo lambda. With p
           // = 5, q = 11 and e = 3 it is 27 instead of 7, and both work.
           const Botan::BigInt phi = (big(k.p) - 1) * (big(k.q) - 1);
           k.d = mpi_of(Botan::inverse_mod(big(k.e), phi));
       }),
       QEL_SUCCESS, QEL_SUCCESS},
      {"zero u", with([](pgp::rsa::Key &k) { k.u = pgp::mpi(bytes{0}); }), QEL_SUCCESS,
       QEL_ERROR_UNKNOWN},
      // The secret part of another key under this key's modulus.
      {"foreign primes", with([&](pgp::rsa::Key &k) {
           // These four integers agree with each other, and with e too because both keys use
           // 65537. What gives them away is that p * q is not n.
           k.p = other.p;
           k.q = other.q;
           k.d = other.d;
           k.u = other.u;
       }),
       QEL_SUCCESS, QEL_ERROR_UNKNOWN},
      // n made consistent with a composite "prime".
      {"composite q", key_from_primes(big(good.e), big(good.p), big(good.q) * 3), QEL_SUCCESS,
       QEL_ERROR_UNKNOWN},
    };
    // The composite row fits all relations between its integers, which leaves the primality of q
    // to reveal it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.key.validate(rng, false), c.pub_result);
        EXPECT_EQ(c.key.validate(rng, true), c.sec_result);
    }
}

TEST(RsaKey, CopiesAndAssignmentsKeepAllIntegers)
{
    const pgp::rsa::Key &key = generated_key();
    pgp::rsa::Key        copy(key);
    pgp::rsa::Key        assigned;
    // 300 bytes give way to at most 128, so a length or tail left over from the old value would
    // break the comparison below.
    assigned.d = pgp::mpi(bytes(300, 0x77)); // longer than the value that replaces it
    assigned = key;
    for (const pgp::rsa::Key *k : {&copy, &assigned}) {
        EXPECT_EQ(k->n, key.n);
        EXPECT_EQ(k->e, key.e);
        EXPECT_EQ(k->d, key.d);
        EXPECT_EQ(k->p, key.p);
        EXPECT_EQ(k->q, key.q);
        EXPECT_EQ(k->u, key.u);
    }
}
