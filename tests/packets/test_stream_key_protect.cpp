// Secret-key protection: checking, decrypting and encrypting the secret part of key packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/rng.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/key_material.h"
#include "packets/stream-key.h"
#include "stream_key_util.h"
#include "support/log_capture.h"

using namespace keypkt_test;
using qel_test::LogCapture;

namespace {

// The RSA numbers come from separate big_value() calls rather than from key generation, so the
// tests here exercise layout, checksums and encryption, not RSA arithmetic. Swapping in a real key
// would be fine as long as the awkward lengths below are kept.
const bytes RSA_N = big_value(128, 21);
// RSA secret values d, p, q, u. Lengths off the block sizes, so that a version 3 key shows
// whether CFB restarts after each value.
const bytes RSA_D = big_value(127, 22);
// Against an 8-byte cipher block the lengths 127, 61, 67 and 63 leave remainders 7, 5, 3 and 7;
// against a 16-byte block they leave 15, 13, 3 and 15. No value ends on a block boundary, so a
// reader that carried the CFB state straight on would get p, q and u wrong.
const bytes RSA_P = big_value(61, 23);
const bytes RSA_Q = big_value(67, 24);
const bytes RSA_U = big_value(63, 25);

// The same bytes serve as input to the packet builders and as the expected result of
// material_secret(), so the order d, p, q, u must match the packet format. Each value is an MPI, a
// two-byte bit count followed by the value bytes: 318 + 4 * 2 = 326 bytes.
bytes
rsa_secret_values()
{
    return cat({mpi(RSA_D), mpi(RSA_P), mpi(RSA_Q), mpi(RSA_U)});
}

// EdDSA has a single secret value, so the clear data is one MPI: 2 count bytes and 32 value bytes,
// 34 in total. The checksum is left to the callers.
bytes
ed_secret_values()
{
    return mpi(big_value(32, 26));
}

// Public part of a test key of the version and algorithm given.
bytes
public_part(pgp_version_t version, uint8_t alg)
{
    // Anything but EdDSA gets RSA material. secret_values() makes the same choice, and the two
    // must stay in step or a packet would carry secret values of the wrong algorithm.
    bytes material = alg == PGP_PKA_EDDSA ? eddsa_pub(27) : rsa_pub(RSA_N);
    switch (version) {
    case PGP_V2:
        // The version 2 body is put together by hand in the version 3 layout: version byte,
        // four-byte creation time, two-byte validity period, algorithm, then the key material.
        return cat({{2}, be32(0x30000000), be16(0), {alg}, material});
    case PGP_V3:
        return v3_public(alg, material);
    case PGP_V5:
        return v5_public(alg, material);
    default:
        return v4_public(alg, material);
    }
}

bytes
secret_values(uint8_t alg)
{
    return alg == PGP_PKA_EDDSA ? ed_secret_values() : rsa_secret_values();
}

// An unprotected secret key packet with the given (clear) secret data.
bytes
clear_packet(pgp_version_t version, uint8_t alg, const bytes &sec, int tag = 5)
{
    // `sec` goes in unchanged, without a checksum being added, so that a test can pass damaged
    // data. Version 5 needs two more counts than version 4: after the usage byte 0 comes a
    // protection field count, here 0, and then a four-byte length of the secret data.
    if (version == PGP_V5) {
        return packet(tag, cat({public_part(version, alg), {0, 0},
                                be32(static_cast<uint32_t>(sec.size())), sec}));
    }
    return packet(tag, cat({public_part(version, alg), {0}, sec}));
}

// A parsed, unlocked secret key.
pgp_key_pkt_t
unlocked(pgp_version_t version, uint8_t alg, int tag = 5)
{
    // Parsing leaves the secret values locked even when the data is in the clear;
    // decrypt_secret_key() is what checks the sum and fills the material. A null password is
    // enough because the usage byte is 0. The checks are EXPECT and not ASSERT since ASSERT cannot
    // be used in a function that returns a value.
    pgp_key_pkt_t key = must_parse(clear_packet(version, alg, with_sum(secret_values(alg)), tag));
    EXPECT_EQ(decrypt_secret_key(&key, nullptr), QEL_SUCCESS);
    EXPECT_TRUE(key.material && key.material->secret());
    return key;
}

// The secret values the material holds, as they are written.
bytes
material_secret(const pgp_key_pkt_t &key)
{
    // The tag is needed to construct the body but does not reach the result, which holds the MPIs
    // without header or checksum. The key must have material that is unlocked; the pointer is not
    // checked here.
    pgp_packet_body_t body(PGP_PKT_SECRET_KEY);
    key.material->write_secret(body);
    return qel_test::body_bytes(body);
}

// Sets the wanted protection without encrypting anything: sec_data keeps its old content until
// encrypt_secret_key() runs, so the key should not be written in between. The default of 96 is a
// coded iteration count: 0x60 stands for (16 + 0) << (6 + 6) = 65536 hashed bytes. The usage is a
// plain number so that the tables can list the byte as it appears in the packet.
void
set_protection(pgp_key_pkt_t &   key,
               uint32_t          usage,
               pgp_symm_alg_t    symm,
               pgp_s2k_specifier_t spec,
               pgp_hash_alg_t    hash,
               uint32_t          iterations = 96)
{
    key.sec_protection.s2k.usage = static_cast<pgp_s2k_usage_t>(usage);
    key.sec_protection.s2k.specifier = spec;
    key.sec_protection.s2k.hash_alg = hash;
    key.sec_protection.s2k.iterations = iterations;
    key.sec_protection.symm_alg = symm;
    key.sec_protection.cipher_mode = PGP_CIPHER_MODE_CFB;
}

// Key of a simple S2K: the password hashed once.
bytes
simple_key(pgp_hash_alg_t hash, const char *password, size_t len)
{
    pgp_s2k_t s2k;
    s2k.specifier = PGP_S2KS_SIMPLE;
    s2k.hash_alg = hash;
    bytes key(len);
    EXPECT_TRUE(pgp_s2k_derive_key(&s2k, password, key.data(), len));
    return key;
}

// A version 4 key protected the pre-S2K way: the protection byte names the cipher, the key is
// MD5 of the password, the check is the 16-bit sum, all CFB-encrypted as one stream.
bytes
legacy_v4_packet(pgp_symm_alg_t symm, const char *password)
{
    // The IV is one cipher block long and follows the protection byte directly, with no S2K fields
    // between them. It is fixed data, so the packet is the same on each run.
    size_t      bs = pgp_block_size(symm);
    const bytes iv = filler(bs, 31);
    // Here the sum is appended before encryption and so is encrypted along with the value. CFB
    // adds no padding: 34 bytes of MPI and 2 of sum give 36 encrypted bytes.
    bytes       plain = with_sum(ed_secret_values());
    bytes       key = simple_key(PGP_HASH_MD5, password, pgp_key_size(symm));
    pgp_crypt_t crypt{};
    EXPECT_TRUE(pgp_cipher_cfb_start(&crypt, symm, key.data(), iv.data()));
    bytes enc(plain.size());
    pgp_cipher_cfb_encrypt(&crypt, enc.data(), plain.data(), plain.size());
    pgp_cipher_cfb_finish(&crypt);
    return packet(5, cat({public_part(PGP_V4, PGP_PKA_EDDSA), {static_cast<uint8_t>(symm)}, iv,
                          enc}));
}

// A version 3 RSA key as PGP 2 protects it: each value's bit count stays in the clear, only its
// bytes are encrypted, and CFB restarts from the last ciphertext block after every value; the
// sum of the clear values follows unencrypted. `values` replaces d, p, q, u when given.
bytes
v3_packet(pgp_symm_alg_t symm, const char *password, std::vector<bytes> values = {},
          const bytes &trailer = {})
{
    // An empty list stands for the default key, so this helper cannot build a packet with no
    // values at all.
    if (values.empty()) {
        values = {RSA_D, RSA_P, RSA_Q, RSA_U};
    }
    size_t      bs = pgp_block_size(symm);
    const bytes iv = filler(bs, 32);
    bytes       key = simple_key(PGP_HASH_MD5, password, pgp_key_size(symm));
    pgp_crypt_t crypt{};
    EXPECT_TRUE(pgp_cipher_cfb_start(&crypt, symm, key.data(), iv.data()));
    bytes out;
    bytes plain;
    for (const auto &v : values) {
        bytes m = mpi(v);
        plain.insert(plain.end(), m.begin(), m.end());
        // The two count bytes are copied in the clear, which lets a reader find the length of the
        // next value before decrypting it. The sum still covers them, because `plain` collects the
        // whole MPI.
        out.insert(out.end(), m.begin(), m.begin() + 2);
        bytes enc(m.size() - 2);
        pgp_cipher_cfb_encrypt(&crypt, enc.data(), m.data() + 2, enc.size());
        out.insert(out.end(), enc.begin(), enc.end());
        // Resynchronizing takes a full ciphertext block, the last `bs` bytes just produced. For d
        // under an 8-byte block these are bytes 119 to 126 of 127. A value shorter than a block
        // has no such bytes, and without the test the pointer would land before the buffer.
        if (enc.size() >= bs) {
            pgp_cipher_cfb_resync(&crypt, enc.data() + enc.size() - bs);
        }
    }
    pgp_cipher_cfb_finish(&crypt);
    // The trailer goes behind the sum, so it makes the packet longer without disturbing the values
    // or their checksum.
    out = cat({out, be16(sum16(plain)), trailer});
    return packet(5,
                  cat({public_part(PGP_V3, PGP_PKA_RSA), {static_cast<uint8_t>(symm)}, iv, out}));
}

// The number is printed without leading zeros, to match the form in the log message: 0x00A5
// becomes "0xA5".
std::string
hex4(uint16_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%X", v);
    return buf;
}

} // namespace

TEST(SecretKeyCheck, UnprotectedSecretData)
{
    const bytes values = rsa_secret_values();
    // Cuts ten bytes off u while its bit count still announces the full length. Since the case
    // adds a sum over the shortened data, the checksum is right and it must be the parser that
    // rejects it.
    const bytes truncated(values.begin(), values.end() - 10);
    uint16_t    sum = sum16(values);
    // Each bad case breaks one thing. The extra byte is included in its sum, so it is found after
    // the values have been parsed, while a single byte cannot hold the two-byte sum and fails
    // before that. An empty `log` means that the message is not checked.
    struct Case {
        const char * name;
        bytes        sec;
        qel_result_t code;
        std::string  log;
    } cases[] = {
      {"good", with_sum(values), QEL_SUCCESS, ""},
      {"wrong sum", cat({values, be16(sum + 1)}), QEL_ERROR_DECRYPTION_FAILED,
       "Wrong key checksum, got " + hex4(sum) + " instead of " + hex4(sum + 1) + "."},
      {"one byte", {0x12}, QEL_ERROR_BAD_FORMAT, "No space for checksum."},
      {"nothing", {}, QEL_ERROR_BAD_FORMAT, "No space for checksum."},
      {"extra byte", with_sum(cat({values, {0}})), QEL_ERROR_BAD_FORMAT, "extra data in sec key"},
      {"truncated value", with_sum(truncated), QEL_ERROR_BAD_FORMAT, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing has to accept the damaged secret data as it stands, since the errors are
        // expected from decryption. The log capture starts after it, so the text searched comes
        // from decrypt_secret_key().
        pgp_key_pkt_t key = must_parse(clear_packet(PGP_V4, PGP_PKA_RSA, c.sec));
        LogCapture    log;
        // No password is involved: whatever is passed is ignored.
        EXPECT_EQ(decrypt_secret_key(&key, "ignored"), c.code);
        std::string text = log.text();
        if (!c.log.empty()) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        EXPECT_EQ(key.material->secret(), c.code == QEL_SUCCESS);
        if (c.code == QEL_SUCCESS) {
            EXPECT_EQ(material_secret(key), values);
        }
        // Decryption fills the material but leaves the stored bytes alone, on success as on
        // failure. That is why a key can be unlocked and still be written out unchanged.
        EXPECT_EQ(bytes(key.sec_data.begin(), key.sec_data.end()), c.sec);
    }
}

TEST(SecretKeyCheck, FailedDecryptionLeavesNoPartialSecret)
{
    // d and p parse, q is cut short: nothing of d or p may stay behind.
    bytes values = cat({mpi(RSA_D), mpi(RSA_P), bytes{0x02, 0x00, 0x01}});
    // The count 0x0200 announces 512 bits, or 64 bytes, for q and one byte follows. The sum is
    // correct, so parsing starts and gets through d and p before it fails.
    pgp_key_pkt_t key = must_parse(clear_packet(PGP_V4, PGP_PKA_RSA, with_sum(values)));
    EXPECT_EQ(decrypt_secret_key(&key, nullptr), QEL_ERROR_BAD_FORMAT);
    // A cast to a reference throws when the material is not RSA, so a wrong type cannot slip by as
    // a null pointer.
    auto &rsa = dynamic_cast<pgp::RSAKeyMaterial &>(*key.material);
    EXPECT_FALSE(rsa.secret());
    EXPECT_EQ(rsa.d().size(), 0u);
    EXPECT_EQ(rsa.p().size(), 0u);

    // An unlocked key that fails a second decryption keeps the values it had.
    pgp_key_pkt_t open = unlocked(PGP_V4, PGP_PKA_RSA);
    bytes half = with_sum(values);
    // The damaged data replaces sec_data under an already unlocked key. The old values survive
    // only if the new ones are parsed separately and put in place after everything has succeeded.
    open.sec_data.assign(half.begin(), half.end());
    EXPECT_EQ(decrypt_secret_key(&open, nullptr), QEL_ERROR_BAD_FORMAT);
    EXPECT_TRUE(open.material->secret());
    EXPECT_EQ(material_secret(open), rsa_secret_values());
}

TEST(SecretKeyCheck, ArgumentErrors)
{
    qel::RNG rng;
    EXPECT_EQ(decrypt_secret_key(nullptr, "pw"), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(encrypt_secret_key(nullptr, "pw", rng), QEL_ERROR_NULL_POINTER);

    // Tag 6 is a public key packet: it has no secret part to decrypt, and no secret values to
    // encrypt either. Both calls report a bad parameter rather than a missing password.
    pgp_key_pkt_t pub = must_parse(packet(6, public_part(PGP_V4, PGP_PKA_EDDSA)));
    EXPECT_EQ(decrypt_secret_key(&pub, nullptr), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(encrypt_secret_key(&pub, "pw", rng), QEL_ERROR_BAD_PARAMETERS);

    // A locked key has nothing to encrypt.
    pgp_key_pkt_t locked =
      must_parse(clear_packet(PGP_V4, PGP_PKA_EDDSA, with_sum(ed_secret_values())));
    EXPECT_EQ(encrypt_secret_key(&locked, "pw", rng), QEL_ERROR_BAD_PARAMETERS);

    // Protected keys need a password, for encryption as for decryption, and nothing changes.
    pgp_key_pkt_t key = unlocked(PGP_V4, PGP_PKA_EDDSA);
    set_protection(key, 254, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256);
    // Kept to show that the null password is refused before sec_data is touched. The material must
    // stay unlocked too, as the successful encryption a few lines below works from it.
    const qel::secure_bytes before = key.sec_data;
    EXPECT_EQ(encrypt_secret_key(&key, nullptr, rng), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(key.sec_data, before);
    EXPECT_TRUE(key.material->secret());
    ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
    EXPECT_EQ(decrypt_secret_key(&key, nullptr), QEL_ERROR_NULL_POINTER);

    // Without secret data the missing data is reported before the missing password.
    key.sec_data.clear();
    LogCapture log;
    EXPECT_EQ(decrypt_secret_key(&key, nullptr), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_NE(log.text().find("No secret key data"), std::string::npos);
}

TEST(SecretKeyCheck, OnlyCfbIsSupported)
{
    qel::RNG      rng;
    pgp_key_pkt_t key = unlocked(PGP_V4, PGP_PKA_EDDSA);
    set_protection(key, 254, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256);
    ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
    for (auto mode : {PGP_CIPHER_MODE_CBC, PGP_CIPHER_MODE_OCB, PGP_CIPHER_MODE_NONE}) {
        SCOPED_TRACE(mode);
        // Just the mode changes from round to round; the password and the encrypted data stay
        // right. A failure here is therefore due to the mode, and each round overwrites the one
        // before.
        key.sec_protection.cipher_mode = mode;
        LogCapture log;
        EXPECT_EQ(decrypt_secret_key(&key, "pw"), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find("unsupported secret key encryption mode"), std::string::npos);
    }
    // The encrypting side needs a key of its own that is unlocked, because a locked one would give
    // the same BAD_PARAMETERS for another reason.
    pgp_key_pkt_t open = unlocked(PGP_V4, PGP_PKA_EDDSA);
    set_protection(open, 254, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256);
    open.sec_protection.cipher_mode = PGP_CIPHER_MODE_CBC;
    EXPECT_EQ(encrypt_secret_key(&open, "pw", rng), QEL_ERROR_BAD_PARAMETERS);
}

TEST(SecretKeyProtect, ProtectAndOpenAgain)
{
    // The rows mix key versions, algorithms, both checksum kinds (254 and 255), the three S2K
    // forms and ciphers with 8-byte and 16-byte blocks. They are a sample, not the full product of
    // these choices.
    struct Case {
        pgp_version_t       version;
        uint8_t             alg;
        uint32_t            usage;
        pgp_symm_alg_t      symm;
        pgp_s2k_specifier_t spec;
        pgp_hash_alg_t      hash;
    } cases[] = {
      {PGP_V4, PGP_PKA_EDDSA, 254, PGP_SA_AES_256, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256},
      {PGP_V4, PGP_PKA_RSA, 254, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1},
      {PGP_V4, PGP_PKA_RSA, 254, PGP_SA_CAST5, PGP_S2KS_SALTED, PGP_HASH_SHA512},
      {PGP_V4, PGP_PKA_EDDSA, 254, PGP_SA_CAMELLIA_192, PGP_S2KS_SIMPLE, PGP_HASH_SHA224},
      {PGP_V4, PGP_PKA_EDDSA, 254, PGP_SA_TWOFISH, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA384},
      {PGP_V4, PGP_PKA_EDDSA, 254, PGP_SA_TRIPLEDES, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1},
      {PGP_V4, PGP_PKA_RSA, 255, PGP_SA_AES_192, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256},
      {PGP_V4, PGP_PKA_EDDSA, 255, PGP_SA_BLOWFISH, PGP_S2KS_SALTED, PGP_HASH_SHA256},
      {PGP_V5, PGP_PKA_EDDSA, 254, PGP_SA_AES_256, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256},
      {PGP_V5, PGP_PKA_RSA, 255, PGP_SA_CAMELLIA_128, PGP_S2KS_SALTED, PGP_HASH_SHA256},
    };
    qel::RNG rng;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "v" << int(c.version) << " alg " << int(c.alg)
                                        << " usage " << c.usage << " cipher " << int(c.symm)
                                        << " s2k " << int(c.spec));
        // Tag 7 makes this a secret subkey, so the round trip also covers the tag that the other
        // tests here leave out.
        pgp_key_pkt_t key = unlocked(c.version, c.alg, 7);
        set_protection(key, c.usage, c.symm, c.spec, c.hash);
        ASSERT_EQ(encrypt_secret_key(&key, "secret words", rng), QEL_SUCCESS);
        EXPECT_FALSE(key.material->secret());
        // Encrypted: the clear values no longer appear.
        const bytes clear = secret_values(c.alg);
        // The search uses the first eight clear bytes, the two-byte count and six value bytes.
        // That is enough to make a chance match in the ciphertext negligible.
        EXPECT_EQ(std::search(key.sec_data.begin(), key.sec_data.end(), clear.begin(),
                              clear.begin() + 8),
                  key.sec_data.end());
        // Usage 254 ends the clear data with a 20-byte SHA-1 hash, 255 with a 2-byte sum. Neither
        // CFB nor the check adds padding, so the RSA values give 326 + 20 = 346 bytes or 326 + 2 =
        // 328.
        size_t check = c.usage == 254 ? 20 : 2;
        EXPECT_EQ(key.sec_data.size(), clear.size() + check);

        bytes         written = write_packet(key);
        pgp_key_pkt_t back = must_parse(written);
        EXPECT_EQ(write_packet(back), written);
        EXPECT_EQ(back.sec_protection.s2k.usage, c.usage);
        EXPECT_EQ(back.sec_protection.symm_alg, c.symm);
        EXPECT_EQ(back.sec_protection.s2k.specifier, c.spec);

        EXPECT_EQ(decrypt_secret_key(&back, nullptr), QEL_ERROR_NULL_POINTER);
        qel_result_t wrong = decrypt_secret_key(&back, "secret wordz");
        // Which error a wrong password gives depends on the random salt and IV. The garbage
        // usually fails the check, but a 16-bit sum matches by chance about once in 65536 tries,
        // and then it is the parsing that fails.
        EXPECT_TRUE(wrong == QEL_ERROR_DECRYPTION_FAILED || wrong == QEL_ERROR_BAD_FORMAT)
          << wrong;
        EXPECT_FALSE(back.material->secret());
        // The right password is tried on the same object after two failures, which shows that a
        // failed attempt does not spoil the stored data.
        ASSERT_EQ(decrypt_secret_key(&back, "secret words"), QEL_SUCCESS);
        EXPECT_TRUE(back.material->secret());
        EXPECT_EQ(material_secret(back), clear);
    }
}

TEST(SecretKeyProtect, FreshSaltAndIvEachTime)
{
    qel::RNG rng;
    for (auto spec : {PGP_S2KS_ITERATED_AND_SALTED, PGP_S2KS_SALTED, PGP_S2KS_SIMPLE}) {
        SCOPED_TRACE(int(spec));
        pgp_key_pkt_t key = unlocked(PGP_V4, PGP_PKA_EDDSA);
        set_protection(key, 254, PGP_SA_AES_256, spec, PGP_HASH_SHA256);
        ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
        const pgp_key_protection_t first = key.sec_protection;
        const qel::secure_bytes    first_data = key.sec_data;
        // Encryption locks the material, so the key has to be opened again before it can be
        // protected a second time.
        ASSERT_EQ(decrypt_secret_key(&key, "pw"), QEL_SUCCESS);
        ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
        EXPECT_NE(std::memcmp(first.iv, key.sec_protection.iv, 16), 0);
        // A simple S2K has no salt, so that field must stay as it was. The same password then
        // gives the same cipher key both times, and the new IV alone makes the two ciphertexts
        // differ.
        bool salt_same = !std::memcmp(first.s2k.salt, key.sec_protection.s2k.salt, 8);
        EXPECT_EQ(salt_same, spec == PGP_S2KS_SIMPLE);
        EXPECT_NE(first_data, key.sec_data);
        // The caller's hash, specifier and count stay.
        EXPECT_EQ(key.sec_protection.s2k.hash_alg, PGP_HASH_SHA256);
        EXPECT_EQ(key.sec_protection.s2k.specifier, spec);
        EXPECT_EQ(key.sec_protection.s2k.iterations, 96u);
        ASSERT_EQ(decrypt_secret_key(&key, "pw"), QEL_SUCCESS);
    }
}

TEST(SecretKeyProtect, ClearProtectionKeepsTheValues)
{
    qel::RNG rng;
    for (auto version : {PGP_V4, PGP_V5}) {
        SCOPED_TRACE(int(version));
        pgp_key_pkt_t key = unlocked(version, PGP_PKA_RSA);
        set_protection(key, 254, PGP_SA_AES_256, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256);
        ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
        ASSERT_EQ(decrypt_secret_key(&key, "pw"), QEL_SUCCESS);

        // Changing the usage is all it takes; cipher, S2K and IV fields keep their old values. The
        // comparison with clear_packet() below shows that none of them reach the written packet.
        key.sec_protection.s2k.usage = PGP_S2KU_NONE;
        ASSERT_EQ(encrypt_secret_key(&key, nullptr, rng), QEL_SUCCESS);
        // With no protection the material stays unlocked, unlike after a real encryption, and the
        // null password is accepted.
        EXPECT_TRUE(key.material->secret());
        EXPECT_EQ(bytes(key.sec_data.begin(), key.sec_data.end()), with_sum(rsa_secret_values()));
        // The packet reads back as an unprotected key.
        bytes written = write_packet(key);
        EXPECT_EQ(written, clear_packet(version, PGP_PKA_RSA, with_sum(rsa_secret_values())));
    }
}

TEST(SecretKeyProtect, Version5ProtectionCountFollowsTheProtection)
{
    qel::RNG      rng;
    pgp_key_pkt_t key = unlocked(PGP_V5, PGP_PKA_EDDSA);
    const size_t  pub_len = key.pub_data.size();
    struct Case {
        uint32_t            usage;
        pgp_symm_alg_t      symm;
        pgp_s2k_specifier_t spec;
        // The S2K part takes 2 bytes for specifier and hash, 8 more with a salt and 1 more with an
        // iteration count, hence 2, 10 or 11. The IV is one block: 1 + 11 + 16 = 28 for AES, 1 + 2
        // + 8 = 11 for CAST5.
        uint8_t             count; // algorithm + S2K + IV
    } cases[] = {
      {254, PGP_SA_AES_256, PGP_S2KS_ITERATED_AND_SALTED, 1 + 11 + 16},
      {254, PGP_SA_CAST5, PGP_S2KS_SIMPLE, 1 + 2 + 8},
      {255, PGP_SA_AES_128, PGP_S2KS_SALTED, 1 + 10 + 16},
      {0, PGP_SA_PLAINTEXT, PGP_S2KS_SIMPLE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.usage);
        // One key goes through the whole table, so a count left over from the previous row would
        // show, above all in the last one, where 28, 11 and 27 must give way to 0.
        set_protection(key, c.usage, c.symm, c.spec, PGP_HASH_SHA256);
        ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
        EXPECT_EQ(key.v5_s2k_len, c.count);
        bytes written = write_packet(key);
        bytes body = packet_body(written);
        ASSERT_GT(body.size(), pub_len + 2);
        EXPECT_EQ(body[pub_len], c.usage);
        EXPECT_EQ(body[pub_len + 1], c.count);
        // The secret count follows the protection fields and covers the rest.
        size_t cnt_pos = pub_len + 2 + c.count;
        EXPECT_EQ(bytes(body.begin() + cnt_pos, body.begin() + cnt_pos + 4),
                  be32(static_cast<uint32_t>(body.size() - cnt_pos - 4)));
        pgp_key_pkt_t back = must_parse(written);
        ASSERT_EQ(decrypt_secret_key(&back, "pw"), QEL_SUCCESS);
        EXPECT_EQ(material_secret(back), ed_secret_values());
        // Opens the key for the next row, which could not encrypt it otherwise.
        ASSERT_EQ(decrypt_secret_key(&key, "pw"), QEL_SUCCESS);
    }
}

TEST(SecretKeyProtect, NewProtectionReplacesAeadProtection)
{
    // A key read with AEAD protection whose values came from elsewhere (the same key unprotected)
    // can be protected anew only in a way this library writes, and then carries none of the
    // fields it was read with.
    qel::RNG    rng;
    // The fields take 4 + 8 + 1 + 16 = 29 bytes, and the parser is expected to keep them verbatim
    // in `opaque`.
    const bytes fields = cat({{9, 1, 3, 8}, filler(8, 40), {96}, filler(16, 41)});
    const bytes aead_pkt =
      packet(5, cat({public_part(PGP_V5, PGP_PKA_EDDSA), {253, static_cast<uint8_t>(fields.size())},
                     fields, be32(50), filler(50, 42)}));
    pgp_key_pkt_t key = must_parse(aead_pkt);
    ASSERT_EQ(key.sec_protection.opaque, fields);
    // The 50 secret bytes of the packet are filler and cannot be decrypted, so the unlocked
    // material is borrowed from a clear key with the same public part.
    key.material = unlocked(PGP_V5, PGP_PKA_EDDSA).material->clone();
    ASSERT_TRUE(key.material->secret());

    {
        LogCapture log;
        EXPECT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find("unknown s2k usage: 253"), std::string::npos);
    }
    EXPECT_EQ(write_packet(key), aead_pkt);

    const size_t pub_len = key.pub_data.size();
    for (uint32_t usage : {254u, 0u}) {
        SCOPED_TRACE(usage);
        // Each usage starts from a freshly parsed packet, so that `opaque` is filled again before
        // encryption has to clear it. The count then becomes 28 or 0 in place of the 29 read.
        pgp_key_pkt_t attempt = must_parse(aead_pkt);
        attempt.material = key.material->clone();
        set_protection(attempt, usage, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED,
                       PGP_HASH_SHA256);
        ASSERT_EQ(encrypt_secret_key(&attempt, "pw", rng), QEL_SUCCESS);
        EXPECT_TRUE(attempt.sec_protection.opaque.empty());
        bytes written = write_packet(attempt);
        bytes body = packet_body(written);
        ASSERT_GT(body.size(), pub_len + 2);
        EXPECT_EQ(body[pub_len], usage);
        EXPECT_EQ(body[pub_len + 1], usage ? 1 + 11 + 16 : 0);
        pgp_key_pkt_t back = must_parse(written);
        ASSERT_EQ(decrypt_secret_key(&back, "pw"), QEL_SUCCESS);
        EXPECT_EQ(material_secret(back), ed_secret_values());
    }
}

TEST(SecretKeyProtect, FailureKeepsTheStoredProtection)
{
    qel::RNG      rng;
    pgp_key_pkt_t key = unlocked(PGP_V4, PGP_PKA_EDDSA);
    set_protection(key, 254, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256);
    ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
    ASSERT_EQ(decrypt_secret_key(&key, "pw"), QEL_SUCCESS);
    // The key is unlocked at this point, yet its packet still holds the encrypted data, because
    // decryption does not alter sec_data. This is the state that the failures must preserve.
    const bytes stored = write_packet(key);

    struct Case {
        const char *   name;
        pgp_symm_alg_t symm;
        pgp_hash_alg_t hash;
        const char *   log;
    } cases[] = {
      {"cipher without sizes", static_cast<pgp_symm_alg_t>(5), PGP_HASH_SHA256, "wrong symm alg"},
      {"unknown cipher", static_cast<pgp_symm_alg_t>(100), PGP_HASH_SHA256, "wrong symm alg"},
      {"hash the S2K cannot use", PGP_SA_AES_128, static_cast<pgp_hash_alg_t>(99),
       "failed to derive key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a copy, so one failed attempt cannot influence the next.
        pgp_key_pkt_t attempt(key);
        attempt.sec_protection.symm_alg = c.symm;
        attempt.sec_protection.s2k.hash_alg = c.hash;
        LogCapture log;
        EXPECT_EQ(encrypt_secret_key(&attempt, "new", rng), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find(c.log), std::string::npos);
        // Salt, IV and data still belong together: restoring the fields gives the stored key.
        attempt.sec_protection.symm_alg = key.sec_protection.symm_alg;
        attempt.sec_protection.s2k.hash_alg = key.sec_protection.s2k.hash_alg;
        // The comparison holds only if a new salt and IV are not stored until the key derivation
        // has succeeded. Stored earlier, they would no longer fit the old ciphertext and the key
        // could not be opened again.
        EXPECT_EQ(write_packet(attempt), stored);
        EXPECT_TRUE(attempt.material->secret());
    }
}

TEST(SecretKeyProtect, RawIterationCountIsWrittenAsUsed)
{
    qel::RNG rng;
    // One byte cannot code just any count. Around 70000 the choices are 17 << 12 = 69632 and 18 <<
    // 12 = 73728, and the largest is 31 << 21 = 65011712, below the last value here. 65536 is
    // coded exactly.
    for (uint32_t iters : {70000u, 65536u, 100000000u}) {
        SCOPED_TRACE(iters);
        pgp_key_pkt_t key = unlocked(PGP_V4, PGP_PKA_EDDSA);
        set_protection(
          key, 254, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1, iters);
        ASSERT_EQ(encrypt_secret_key(&key, "pw", rng), QEL_SUCCESS);
        pgp_key_pkt_t back = must_parse(write_packet(key));
        EXPECT_EQ(back.sec_protection.s2k.iterations, pgp_s2k_encode_iterations(iters));
        // The reader knows the coded count alone, so this succeeds only if the key was derived
        // with that count and not with the raw number.
        EXPECT_EQ(decrypt_secret_key(&back, "pw"), QEL_SUCCESS);
    }
}

TEST(SecretKeyProtect, LegacyProtectionIsReplaced)
{
    qel::RNG rng;
    for (auto symm : {PGP_SA_AES_128, PGP_SA_CAST5}) {
        SCOPED_TRACE(int(symm));
        pgp_key_pkt_t key = must_parse(legacy_v4_packet(symm, "old"));
        // The packet's protection byte was a cipher number. The parser turns it into a usage value
        // and puts the cipher into symm_alg.
        ASSERT_EQ(key.sec_protection.s2k.usage, PGP_S2KU_ENCRYPTED);
        EXPECT_NE(decrypt_secret_key(&key, "wrong"), QEL_SUCCESS);
        ASSERT_EQ(decrypt_secret_key(&key, "old"), QEL_SUCCESS);
        EXPECT_EQ(material_secret(key), ed_secret_values());

        // Writing it anew keeps the cipher but no longer the single MD5 pass and the sum.
        ASSERT_EQ(encrypt_secret_key(&key, "new", rng), QEL_SUCCESS);
        const auto &s2k = key.sec_protection.s2k;
        EXPECT_EQ(s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
        EXPECT_EQ(s2k.specifier, PGP_S2KS_ITERATED_AND_SALTED);
        EXPECT_EQ(s2k.hash_alg, PGP_HASH_SHA256);
        // The stored number may be a coded octet or a raw count, so it is converted before it is
        // compared.
        EXPECT_GE(pgp_s2k_iterations_count(s2k.iterations), 65536u);
        EXPECT_EQ(key.sec_protection.symm_alg, symm);
        EXPECT_EQ(key.sec_data.size(), ed_secret_values().size() + 20);

        bytes body = packet_body(write_packet(key));
        size_t pub_len = key.pub_data.size();
        // These four bytes are the usage, the cipher, the S2K specifier (3, iterated and salted)
        // and the hash (8, SHA-256).
        EXPECT_EQ(bytes(body.begin() + pub_len, body.begin() + pub_len + 4),
                  (bytes{254, static_cast<uint8_t>(symm), 3, 8}));
        pgp_key_pkt_t back = must_parse(write_packet(key));
        EXPECT_NE(decrypt_secret_key(&back, "old"), QEL_SUCCESS);
        ASSERT_EQ(decrypt_secret_key(&back, "new"), QEL_SUCCESS);
        EXPECT_EQ(material_secret(back), ed_secret_values());
    }
}

TEST(SecretKeyVersion3, PerValueDecryption)
{
    for (auto symm : {PGP_SA_CAST5, PGP_SA_AES_128, PGP_SA_IDEA}) {
        SCOPED_TRACE(int(symm));
        // A cipher that the library was built without is skipped, not counted as a failure.
        if (!pgp_is_sa_supported(symm, true)) {
            continue;
        }
        pgp_key_pkt_t key = must_parse(v3_packet(symm, "pgp2"));
        EXPECT_EQ(key.version, PGP_V3);
        EXPECT_EQ(key.sec_protection.s2k.hash_alg, PGP_HASH_MD5);
        // The bit counts are in the clear, so even a wrong password finds the value boundaries.
        // The failure then comes from the sum or from the decrypted values.
        qel_result_t wrong = decrypt_secret_key(&key, "pgp3");
        EXPECT_TRUE(wrong == QEL_ERROR_DECRYPTION_FAILED || wrong == QEL_ERROR_BAD_FORMAT);
        EXPECT_FALSE(key.material->secret());
        ASSERT_EQ(decrypt_secret_key(&key, "pgp2"), QEL_SUCCESS);
        EXPECT_EQ(material_secret(key), rsa_secret_values());

        // Version 3 keys are read, never protected anew.
        qel::RNG   rng;
        LogCapture log;
        EXPECT_EQ(encrypt_secret_key(&key, "pgp2", rng), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_NE(log.text().find("encryption of v3 keys is not supported"), std::string::npos);
        EXPECT_TRUE(key.material->secret());
    }
}

TEST(SecretKeyVersion3, DamagedLayouts)
{
    // Under CAST5 a 7-byte value is one short of a block, so there is nothing to restart CFB from.
    // With three values, a reader looking for the fourth finds just the two sum bytes. A null
    // `log` leaves the message unchecked.
    struct Case {
        const char *       name;
        std::vector<bytes> values;
        bytes              trailer;
        qel_result_t       code;
        const char *       log;
    } cases[] = {
      {"first value shorter than a block", {big_value(7, 1), RSA_P, RSA_Q, RSA_U}, {},
       QEL_ERROR_BAD_FORMAT, "bad rsa v3 mpi len"},
      {"three values", {RSA_D, RSA_P, RSA_Q}, {}, QEL_ERROR_BAD_FORMAT,
       "bad v3 secret key data"},
      {"trailing byte", {RSA_D, RSA_P, RSA_Q, RSA_U}, {0}, QEL_ERROR_BAD_FORMAT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_pkt_t key = must_parse(v3_packet(PGP_SA_CAST5, "pgp2", c.values, c.trailer));
        LogCapture    log;
        EXPECT_EQ(decrypt_secret_key(&key, "pgp2"), c.code);
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos);
        }
        EXPECT_FALSE(key.material->secret());
    }
    // Truncated in the middle of a value.
    bytes pkt = v3_packet(PGP_SA_CAST5, "pgp2");
    bytes body = packet_body(pkt);
    // The 40 bytes removed are the 2-byte sum and the last 38 bytes of u, which leaves 25 of its
    // 63. The body is framed anew below, so the packet itself parses and the damage is met in
    // decryption.
    body.resize(body.size() - 40);
    pgp_key_pkt_t key = must_parse(packet(5, body));
    LogCapture    log;
    EXPECT_EQ(decrypt_secret_key(&key, "pgp2"), QEL_ERROR_BAD_FORMAT);
    EXPECT_NE(log.text().find("bad v3 secret key data"), std::string::npos);
}

TEST(SecretKeyVersion3, Version2IsNotDecrypted)
{
    bytes body = packet_body(v3_packet(PGP_SA_CAST5, "pgp2"));
    // The version byte is the single difference from a version 3 key that opens with this
    // password, so the refusal can only come from the version.
    body[0] = 2;
    pgp_key_pkt_t key = must_parse(packet(5, body));
    EXPECT_EQ(decrypt_secret_key(&key, "pgp2"), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_FALSE(key.material->secret());
}
