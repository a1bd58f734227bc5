/*
 * Tests DSA keys and signatures: size tables, published vectors, digest truncation, signature
 * value lengths, key generation and validation. Published keys are read from vector files, while
 * tests that just need a sound key share the one that generated_key makes on first use, and change
 * only copies of it. Each operation is judged by its result code, and some failures also by the
 * logged text. Validation runs once without and once with the secret, because a wrong x must not
 * make the public part fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <botan/dl_group.h>
#include <botan/numthry.h>

#include "lib/crypto/dsa.h"
#include "lib/crypto/rng.h"
#include "pk_test_util.h"

using namespace pk_test;

namespace {

// The vector files store r and s back to back at equal length, so each is one half: 56 bytes split
// into two values of 28.
pgp::dsa::Signature
split_signature(const bytes &rs)
{
    pgp::dsa::Signature sig;
    sig.r.assign(rs.data(), rs.size() / 2);
    sig.s.assign(rs.data() + rs.size() / 2, rs.size() / 2);
    return sig;
}

// The published vector with a 2048-bit p, a 224-bit q and SHA-512.
qel_test::KatBlock
truncating_vector()
{
    // A q of 28 bytes has 224 bits, far less than the 512 bits of the digest, which is what the
    // truncation test needs. The block is returned by value and does not depend on the list it was
    // found in.
    for (const auto &b : read_vectors("dsa_sig.vec")) {
        if (b.fields.at("Hash") == "SHA-512" && b.get("Q").size() == 28) {
            return b;
        }
    }
    throw std::runtime_error("no 2048/224 SHA-512 vector");
}

// The key is made once, on the first call, and then shared, because finding DSA parameters is
// slow. It is const, so a test that needs a changed key has to copy it. A failed generation is
// reported in whichever test called first.
const pgp::dsa::Key &
generated_key()
{
    static const pgp::dsa::Key key = [] {
        qel::RNG      rng;
        pgp::dsa::Key k;
        EXPECT_EQ(k.generate(rng, 1024, 160), QEL_SUCCESS);
        return k;
    }();
    return key;
}

} // namespace

// The chosen hash is the shortest one whose digest is at least as long as q: 160 bits take SHA-1,
// and 161 already need SHA-224. The cases sit on both sides of each step; below 160 and above 512
// bits there is no answer.
TEST(DsaParams, MinimalHashForQSize)
{
    struct Case {
        std::size_t    qbits;
        pgp_hash_alg_t hash;
    } cases[] = {{0, PGP_HASH_UNKNOWN},   {159, PGP_HASH_UNKNOWN}, {160, PGP_HASH_SHA1},
                 {161, PGP_HASH_SHA224},  {224, PGP_HASH_SHA224},  {225, PGP_HASH_SHA256},
                 {256, PGP_HASH_SHA256},  {257, PGP_HASH_SHA384},  {384, PGP_HASH_SHA384},
                 {385, PGP_HASH_SHA512},  {512, PGP_HASH_SHA512},  {513, PGP_HASH_UNKNOWN}};
    for (const auto &c : cases) {
        EXPECT_EQ(pgp::dsa::Key::get_min_hash(c.qbits), c.hash) << c.qbits;
    }
}

// Pins the steps of the size table: 1024 gives 160, 1025 to 2047 give 224, and 2048 to 3072 give
// 256. A longer p gives 0, which means no size is offered.
TEST(DsaParams, QSizeForPSize)
{
    struct Case {
        std::size_t pbits;
        std::size_t qbits;
    } cases[] = {{1024, 160}, {1025, 224}, {1536, 224}, {2047, 224}, {2048, 256},
                 {3072, 256}, {3073, 0},   {4096, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(pgp::dsa::Key::choose_qsize(c.pbits), c.qbits) << c.pbits;
    }
}

// Checks that published signatures verify, and that a single changed bit in r, s or the digest is
// enough to be refused. Then the same key signs, and its result goes through verify too.
TEST(DsaKat, PublishedSignaturesVerify)
{
    qel::RNG rng;
    for (const auto &b : read_vectors("dsa_sig.vec")) {
        SCOPED_TRACE(b.where());
        const pgp::dsa::Key     key = qel_test::dsa_key(fields_of(b));
        const qel::secure_bytes hash = digest(hash_alg_of(b.fields.at("Hash")), b.get("Msg"));
        const pgp::dsa::Signature sig = split_signature(b.get("Signature"));

        EXPECT_EQ(key.verify(sig, hash), QEL_SUCCESS);

        pgp::dsa::Signature bad_r = sig;
        // The changed values keep their length, so the signature check itself has to refuse them,
        // not the length rule that ValueLengths covers.
        bad_r.r[bad_r.r.size() - 1] ^= 0x01;
        EXPECT_EQ(key.verify(bad_r, hash), QEL_ERROR_INVALID_SIGNATURE);
        pgp::dsa::Signature bad_s = sig;
        bad_s.s[3] ^= 0x20;
        EXPECT_EQ(key.verify(bad_s, hash), QEL_ERROR_INVALID_SIGNATURE);
        qel::secure_bytes bad_hash = hash;
        // Byte 0 is among the leading bytes that count, so this change cannot be lost when the
        // digest is cut to q's length.
        bad_hash[0] ^= 0x01;
        EXPECT_EQ(key.verify(sig, bad_hash), QEL_ERROR_INVALID_SIGNATURE);

        // Our own signature with the same key: r and s as long as q, and it verifies.
        pgp::dsa::Signature mine;
        ASSERT_EQ(key.sign(rng, mine, hash), QEL_SUCCESS);
        EXPECT_EQ(mine.r.size(), key.q.size());
        EXPECT_EQ(mine.s.size(), key.q.size());
        EXPECT_EQ(key.verify(mine, hash), QEL_SUCCESS);
        EXPECT_EQ(key.verify(mine, bad_hash), QEL_ERROR_INVALID_SIGNATURE);
    }
}

// DSA uses only the leftmost digest bits, up to the length of q. Here that is 28 of the 64 bytes,
// so bytes 0 to 27 decide the result and bytes 28 to 63 must not matter.
TEST(DsaKat, OnlyAsManyDigestBytesAsQHasCount)
{
    qel::RNG                  rng;
    const auto                b = truncating_vector();
    const pgp::dsa::Key       key = qel_test::dsa_key(fields_of(b));
    const qel::secure_bytes   hash = digest(PGP_HASH_SHA512, b.get("Msg"));
    const pgp::dsa::Signature sig = split_signature(b.get("Signature"));
    ASSERT_EQ(hash.size(), 64u);
    ASSERT_EQ(key.q.size(), 28u);

    const qel::secure_bytes leading(hash.begin(), hash.begin() + 28);
    qel::secure_bytes       tail_changed = hash;
    // Inverts each ignored byte, so that even one of them being used would change the result.
    for (std::size_t i = 28; i < tail_changed.size(); i++) {
        tail_changed[i] ^= 0xFF;
    }
    qel::secure_bytes last_counted = hash;
    // Byte 27 is the last one that counts. Together with the loop above, this fixes the cut
    // exactly between bytes 27 and 28.
    last_counted[27] ^= 0x01;

    struct Case {
        const char *             name;
        const qel::secure_bytes &hash;
        qel_result_t             result;
    } cases[] = {{"full digest", hash, QEL_SUCCESS},
                 {"first 28 bytes", leading, QEL_SUCCESS},
                 {"bytes past 28 changed", tail_changed, QEL_SUCCESS},
                 {"byte 27 changed", last_counted, QEL_ERROR_INVALID_SIGNATURE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key.verify(sig, c.hash), c.result);
    }

    // Signing ignores the same bytes.
    pgp::dsa::Signature mine;
    // Signs the digest with the changed tail but verifies against the original and the cut one, so
    // signing and verifying have to cut at the same place.
    ASSERT_EQ(key.sign(rng, mine, tail_changed), QEL_SUCCESS);
    EXPECT_EQ(key.verify(mine, hash), QEL_SUCCESS);
    EXPECT_EQ(key.verify(mine, leading), QEL_SUCCESS);
}

// Looks at how r and s may be written. Leading zero bytes may be missing or added without changing
// the number, but a value that really is longer than q is refused with a different code from a
// wrong signature.
TEST(DsaSignature, ValueLengths)
{
    qel::RNG             rng;
    const pgp::dsa::Key &key = generated_key();
    // Signatures are deterministic: vary the digest until r starts with a zero byte.
    pgp::dsa::Signature sig;
    qel::secure_bytes   hash;
    bool                found = false;
    // With a 160-bit q, r starts with a zero byte in at least one of 256 signatures. So 8192
    // digests give 32 or more hits on average, and finding none is practically impossible.
    for (int i = 0; i < 8192 && !found; i++) {
        hash = digest(PGP_HASH_SHA1, qel_test::to_bytes("message " + std::to_string(i)));
        ASSERT_EQ(key.sign(rng, sig, hash), QEL_SUCCESS);
        // Signing writes r at q's full 20 bytes even when it starts with zero, which is why the
        // search can simply look at the first byte.
        ASSERT_EQ(sig.r.size(), 20u);
        found = sig.r[0] == 0;
    }
    ASSERT_TRUE(found);

    pgp::dsa::Signature shortened = sig;
    // Leaves 19 bytes that stand for the same number, as when the leading zero was dropped in
    // storage.
    shortened.r.assign(sig.r.data() + 1, sig.r.size() - 1);
    EXPECT_EQ(key.verify(shortened, hash), QEL_SUCCESS);

    // Leading zero bytes beyond q's length carry no value and do no harm.
    pgp::dsa::Signature widened = sig;
    // Gives 23 bytes with an unchanged value, so the check has to go by the number and not by the
    // stored size.
    widened.s = prefixed(bytes(3, 0), sig.s);
    EXPECT_EQ(key.verify(widened, hash), QEL_SUCCESS);

    // A value longer than q is refused before Botan sees it.
    LogCapture          err;
    pgp::dsa::Signature too_long = sig;
    // A leading 0x01 makes 21 bytes, and the value is then at least 2^160, more than a 160-bit q
    // can reach.
    too_long.s = prefixed(bytes{0x01}, sig.s);
    EXPECT_EQ(key.verify(too_long, hash), QEL_ERROR_BAD_PARAMETERS);
    std::string text = err.text();
    EXPECT_NE(text.find("src/lib/crypto/dsa:"), std::string::npos) << text;
    EXPECT_NE(text.find("] Wrong signature\n"), std::string::npos) << text;
}

// Each pair has one size outside the accepted range, a p below 1024 or above 3072 bits or a q
// below 160 or above 256. The key must stay empty after the refusal.
TEST(DsaGenerate, RefusesSizesOutsideTheRange)
{
    qel::RNG rng;
    struct Case {
        std::size_t pbits;
        std::size_t qbits;
    } cases[] = {{2048, 159}, {4096, 256}, {1023, 160}, {1024, 257}, {3073, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pbits) + "/" + std::to_string(c.qbits));
        pgp::dsa::Key key;
        EXPECT_EQ(key.generate(rng, c.pbits, c.qbits), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(key.p.size(), 0u);
    }
    // In range, but not a size Botan can build.
    LogCapture    err;
    pgp::dsa::Key key;
    EXPECT_EQ(key.generate(rng, 1100, 160), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_NE(err.text().find("Wrong parameters"), std::string::npos);
}

// Checks the generated key from three sides: its sizes, the relation between its values, and its
// use for signing and verifying.
TEST(DsaGenerate, GeneratedKeyWorks)
{
    qel::RNG             rng;
    const pgp::dsa::Key &key = generated_key();
    EXPECT_EQ(key.p.bits(), 1024u);
    EXPECT_EQ(key.q.bits(), 160u);
    // The public value must equal g^x mod p. It is recomputed from the stored fields, so a value
    // that was stored wrongly would show here.
    EXPECT_EQ(big(key.y), Botan::power_mod(big(key.g), big(key.x), big(key.p)));
    EXPECT_EQ(key.validate(rng, false), QEL_SUCCESS);
    EXPECT_EQ(key.validate(rng, true), QEL_SUCCESS);

    // A 32-byte digest is longer than this key's 20-byte q, so the signature also passes through
    // the truncation.
    const qel::secure_bytes hash = digest(PGP_HASH_SHA256, qel_test::to_bytes("text"));
    pgp::dsa::Signature     sig;
    ASSERT_EQ(key.sign(rng, sig, hash), QEL_SUCCESS);
    pgp::dsa::Key pub = key;
    // Verifying must work from p, q, g and y alone, so the secret is emptied in a copy of the key.
    pub.x = pgp::mpi();
    EXPECT_EQ(pub.verify(sig, hash), QEL_SUCCESS);
}

// Breaks one property of a sound key at a time. A fault in p, q, g or y has to fail with and
// without the secret, while a fault in x may show only when the secret is checked.
TEST(DsaValidate, Cases)
{
    qel::RNG             rng;
    const pgp::dsa::Key &good = generated_key();
    // Applies a change to a copy and returns it, so each case starts from the same good key.
    auto                 with = [&](auto change) {
        pgp::dsa::Key k = good;
        change(k);
        return k;
    };
    const Botan::BigInt p = big(good.p);
    const Botan::BigInt q = big(good.q);

    // The group carried over to p * r, with r prime, r = 1 mod q, and g, y = 1 mod r: q still
    // divides p - 1, g^q = y^q = 1 and g^x = y, and only a primality test of p tells.
    const Botan::BigInt r = prime_one_mod(q);
    // The secret x stays as it is. g^x = y holds modulo p as before, and modulo r because both
    // sides are 1, so it also holds modulo p * r.
    pgp::dsa::Key       composite = with([&](pgp::dsa::Key &k) {
        k.p = mpi_of(p * r);
        k.g = mpi_of(lift_to(big(good.g), p, r));
        k.y = mpi_of(lift_to(big(good.y), p, r));
    });

    struct Case {
        const char *  name;
        pgp::dsa::Key key;
        // Expected when only the public values are checked. Among the refused ones, y = 1 has
        // order 1 and y = p - 1 has order 2, so neither has order q, and y = p is not a reduced
        // value.
        qel_result_t  pub_result;
        // Expected when x is checked too. x = 0 would give y = 1, and x + 1 gives another y, so
        // both contradict the stored one.
        qel_result_t  sec_result;
    } cases[] = {
      {"generated", good, QEL_SUCCESS, QEL_SUCCESS},
      {"published", qel_test::dsa_key(fields_of(read_vectors("dsa_sig.vec").front())), QEL_SUCCESS,
       QEL_SUCCESS},
      {"y = 1", with([](pgp::dsa::Key &k) { k.y = pgp::mpi(bytes{1}); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      {"y = p - 1", with([&](pgp::dsa::Key &k) { k.y = mpi_of(p - 1); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      {"y = p", with([&](pgp::dsa::Key &k) { k.y = mpi_of(p); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      // Outside the subgroup of order q.
      {"y = p - 2", with([&](pgp::dsa::Key &k) { k.y = mpi_of(p - 2); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      {"g = 1", with([](pgp::dsa::Key &k) { k.g = pgp::mpi(bytes{1}); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      {"g = p", with([&](pgp::dsa::Key &k) { k.g = mpi_of(p); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      // Order 2, not q.
      {"g = p - 1", with([&](pgp::dsa::Key &k) { k.g = mpi_of(p - 1); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      {"q does not divide p - 1",
       with([](pgp::dsa::Key &k) { k.q[k.q.size() - 1] ^= 0x02; }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      // 2q divides p - 1 and g^(2q) = 1, but 2q is no prime.
      {"q doubled", with([&](pgp::dsa::Key &k) { k.q = mpi_of(q * 2); }), QEL_ERROR_UNKNOWN,
       QEL_ERROR_UNKNOWN},
      {"composite p that keeps g^x = y", composite, QEL_ERROR_UNKNOWN, QEL_ERROR_UNKNOWN},
      // A secret that does not belong to y.
      {"x + 1", with([](pgp::dsa::Key &k) { k.x = mpi_of(big(k.x) + 1); }), QEL_SUCCESS,
       QEL_ERROR_UNKNOWN},
      {"x = 0", with([](pgp::dsa::Key &k) { k.x = pgp::mpi(bytes{0}); }), QEL_SUCCESS,
       QEL_ERROR_UNKNOWN},
      // Gives y, but is no exponent below q.
      {"x + q", with([&](pgp::dsa::Key &k) { k.x = mpi_of(big(k.x) + q); }), QEL_SUCCESS,
       QEL_ERROR_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.key.validate(rng, false), c.pub_result);
        EXPECT_EQ(c.key.validate(rng, true), c.sec_result);
    }
}

// Separates two refusals: a key that is too large is reported as not supported, while one with a
// short q counts as an invalid key.
TEST(DsaValidate, SizeLimits)
{
    qel::RNG   rng;
    const auto blocks = read_vectors("dsa_edge_keys.vec");
    auto       block = [&](const std::string &section) {
        for (const auto &b : blocks) {
            if (b.section == section) {
                return qel_test::dsa_key(fields_of(b));
            }
        }
        throw std::runtime_error("no section " + section);
    };
    const pgp::dsa::Key at_limit = block("4096");
    ASSERT_EQ(at_limit.p.bits(), 4096u);
    // Validation accepts a p of 4096 bits although generate refuses to make one, so the two limits
    // must not be merged.
    EXPECT_EQ(at_limit.validate(rng, false), QEL_SUCCESS);
    EXPECT_EQ(at_limit.validate(rng, true), QEL_SUCCESS);

    // Short subgroups are weak, not unsupported.
    const pgp::dsa::Key q159 = block("q159");
    ASSERT_EQ(q159.q.bits(), 159u);
    EXPECT_EQ(q159.validate(rng, false), QEL_ERROR_UNKNOWN);
    EXPECT_EQ(q159.validate(rng, true), QEL_ERROR_UNKNOWN);

    // Sound keys, each with a value past the limits: a p of 4160 bits, and a q of 2047 bits on
    // a published safe-prime group (q = (p - 1) / 2, g = 2 of order q).
    const Botan::DL_Group safe = Botan::DL_Group::from_name("modp/ietf/2048");
    pgp::dsa::Key         long_q;
    long_q.p = mpi_of(safe.get_p());
    long_q.q = mpi_of(safe.get_q());
    long_q.g = mpi_of(safe.get_g());
    // This x has 301 bits, well below q, and y is computed from it on the next line. The key is
    // therefore consistent, and only the length of q can be the reason for refusing it.
    long_q.x = mpi_of(Botan::BigInt::power_of_2(300) + 12345);
    long_q.y = mpi_of(Botan::power_mod(safe.get_g(), big(long_q.x), safe.get_p()));
    // And q one bit past the limit; refused before it is looked at any further.
    pgp::dsa::Key q513 = at_limit;
    // 2^512 + 1 is a 513-bit number. It does not fit the other values of the key, so a later check
    // would give a different result code.
    q513.q = mpi_of(Botan::BigInt::power_of_2(512) + 1);

    struct Case {
        const char *  name;
        pgp::dsa::Key key;
        const char *  diagnostic;
    } cases[] = {
      {"p of 4160 bits", block("4160"), "DSA key with p of 4160 and q of 256 bits"},
      {"q of 2047 bits", long_q, "DSA key with p of 2048 and q of 2047 bits"},
      {"q of 513 bits", q513, "DSA key with p of 4096 and q of 513 bits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool secret : {false, true}) {
            // A new capture for each pass keeps the text of the previous one from satisfying the
            // search.
            LogCapture err;
            EXPECT_EQ(c.key.validate(rng, secret), QEL_ERROR_NOT_SUPPORTED);
            const std::string text = err.text();
            EXPECT_NE(text.find(std::string(c.diagnostic) + " is longer than supported\n"),
                      std::string::npos)
              << text;
        }
    }
}

// Signing with an empty x has to fail while the key is being loaded, and must not leave an old
// signature in the output.
TEST(DsaSign, NeedsTheSecret)
{
    qel::RNG      rng;
    pgp::dsa::Key key = generated_key();
    key.x = pgp::mpi();
    pgp::dsa::Signature sig;
    // Puts old content into r, so its size of 0 afterwards shows that the failed call cleared it.
    sig.r = pgp::mpi(bytes{1, 2, 3});
    LogCapture    err;
    EXPECT_EQ(key.sign(rng, sig, qel::secure_bytes(20, 1)), QEL_ERROR_SIGNING_FAILED);
    EXPECT_EQ(sig.r.size(), 0u);
    EXPECT_EQ(sig.s.size(), 0u);
    EXPECT_NE(err.text().find("Can't load key"), std::string::npos);
}

// With y = 1 the key is refused before the signature is judged, so the result is the one for a bad
// key and not the one for an invalid signature. The values 1 for r and s are short enough to pass
// the length rule.
TEST(DsaVerify, BrokenPublicKey)
{
    pgp::dsa::Key key = generated_key();
    key.y = pgp::mpi(bytes{1});
    pgp::dsa::Signature sig;
    sig.r = pgp::mpi(bytes{1});
    sig.s = pgp::mpi(bytes{1});
    LogCapture    err;
    EXPECT_EQ(key.verify(sig, qel::secure_bytes(20, 1)), QEL_ERROR_UNKNOWN);
    EXPECT_NE(err.text().find("Wrong key"), std::string::npos);
}
