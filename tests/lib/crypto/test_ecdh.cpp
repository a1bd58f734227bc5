/*
 * Tests how ECDH protects a session key, first step by step and then as a whole. Encryption pads
 * the session key, agrees on a secret with a fresh ephemeral key, turns that secret and the
 * recipient's details into a key-encryption key and wraps the padded block with AES; decryption
 * derives the same key and undoes the wrap and the padding. The parts are checked against
 * published vectors, the whole by round trips, altered input and unusable keys. A key needs its
 * KDF hash and wrap cipher set, normally by set_params, before it can encrypt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <botan/x25519.h>

#include "ec_test_util.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/ecdh.h"

using namespace ec_test;
using pgp::ec::Curve;
using pgp::ec::Key;
namespace ecdh = pgp::ecdh;

namespace {

const pgp_curve_t ecdh_curves[] = {PGP_CURVE_NIST_P_256, PGP_CURVE_NIST_P_384, PGP_CURVE_NIST_P_521,
                                   PGP_CURVE_BP256,      PGP_CURVE_BP384,      PGP_CURVE_BP512,
                                   PGP_CURVE_P256K1,     PGP_CURVE_25519};

// Curve25519 has a generator of its own; the other curves go through the general one. Setting the
// curve explicitly afterwards means both branches return a key the ecdh functions can look up by
// its curve. Failures are only recorded, so a caller may be handed an unusable key after a failed
// EXPECT.
Key
make_key(qel::RNG &rng, pgp_curve_t curve)
{
    Key key;
    EXPECT_TRUE(ecdh::set_params(key, curve));
    if (curve == PGP_CURVE_25519) {
        EXPECT_EQ(key.generate_x25519(rng), QEL_SUCCESS);
    } else {
        EXPECT_EQ(key.generate(rng, PGP_PKA_ECDH, curve), QEL_SUCCESS);
    }
    key.curve = curve;
    return key;
}

// Counts up from seed, wrapping at 256: length 20 and seed 0x10 give the bytes 10 to 23 in hex.
// Different seeds therefore give fingerprints that differ in each byte.
std::vector<uint8_t>
fingerprint(std::size_t len, uint8_t seed)
{
    std::vector<uint8_t> fp(len);
    for (std::size_t i = 0; i < len; i++) {
        fp[i] = static_cast<uint8_t>(seed + i);
    }
    return fp;
}

// Bytes A0, A1, A2 and so on, with no algorithm byte or checksum, because the ecdh functions treat
// the session key as opaque bytes and add only padding.
qel::secure_bytes
session_key(std::size_t len)
{
    qel::secure_bytes key(len);
    for (std::size_t i = 0; i < len; i++) {
        key[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    return key;
}

// RFC 7748 section 6.1.
const char *const alice_priv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char *const alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char *const bob_priv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char *const bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char *const shared_k = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// OpenPGP form: 0x40 || public, secret in reversed byte order.
Key
rfc7748_key(const char *priv, const char *pub)
{
    // The stored secret is the RFC's byte string turned round: Alice's ends in 2a, so key.x starts
    // with 2a. The secret goes in as it is, without clamping, which the last test relies on.
    Key key;
    key.curve = PGP_CURVE_25519;
    ecdh::set_params(key, PGP_CURVE_25519);
    key.p = hexm(std::string("40") + pub);
    auto x = hexv(priv);
    std::reverse(x.begin(), x.end());
    key.x = pgp::mpi(x);
    return key;
}

} // namespace

TEST(Ecdh, SetParams)
{
    // The hash and wrap cipher grow with the curve: 256-bit size gives SHA-256 with AES-128, 384
    // gives SHA-384 with AES-192, and 512 or 521 gives SHA-512 with AES-256. The rows that fail
    // expect the values set before the call, since a refused curve must leave the key unchanged.
    struct Case {
        pgp_curve_t    curve;
        bool           ok;
        pgp_hash_alg_t hash;
        pgp_symm_alg_t wrap;
    } cases[] = {
      {PGP_CURVE_NIST_P_256, true, PGP_HASH_SHA256, PGP_SA_AES_128},
      {PGP_CURVE_NIST_P_384, true, PGP_HASH_SHA384, PGP_SA_AES_192},
      {PGP_CURVE_NIST_P_521, true, PGP_HASH_SHA512, PGP_SA_AES_256},
      {PGP_CURVE_BP256, true, PGP_HASH_SHA256, PGP_SA_AES_128},
      {PGP_CURVE_BP384, true, PGP_HASH_SHA384, PGP_SA_AES_192},
      {PGP_CURVE_BP512, true, PGP_HASH_SHA512, PGP_SA_AES_256},
      {PGP_CURVE_25519, true, PGP_HASH_SHA256, PGP_SA_AES_128},
      {PGP_CURVE_P256K1, true, PGP_HASH_SHA256, PGP_SA_AES_128},
      {PGP_CURVE_ED25519, false, PGP_HASH_MD5, PGP_SA_CAST5},
      {PGP_CURVE_SM2_P_256, false, PGP_HASH_MD5, PGP_SA_CAST5},
      {PGP_CURVE_UNKNOWN, false, PGP_HASH_MD5, PGP_SA_CAST5},
      {PGP_CURVE_MAX, false, PGP_HASH_MD5, PGP_SA_CAST5},
    };
    for (const auto &c : cases) {
        Key key;
        // MD5 and CAST5 are chosen by no curve, so a field that set_params did not write shows up.
        key.kdf_hash_alg = PGP_HASH_MD5;
        key.key_wrap_alg = PGP_SA_CAST5;
        EXPECT_EQ(ecdh::set_params(key, c.curve), c.ok) << int(c.curve);
        EXPECT_EQ(key.kdf_hash_alg, c.hash) << int(c.curve);
        EXPECT_EQ(key.key_wrap_alg, c.wrap) << int(c.curve);
    }
}

TEST(Ecdh, KdfOtherInfo)
{
    const auto fp20 = fingerprint(20, 0x10);
    auto       info = ecdh::kdf_other_info_serialize(*Curve::get(PGP_CURVE_NIST_P_256), fp20,
                                               PGP_HASH_SHA256, PGP_SA_AES_128);
    // In order: OID length 8, the OID of P-256, algorithm 18 (ECDH), then the KDF field of length
    // 3 with its reserved 1, hash 8 (SHA-256) and cipher 7 (AES-128).
    std::vector<uint8_t> expected = hexv("08 2A8648CE3D030107 12 03 01 08 07");
    const char *         sender = "Anonymous Sender    ";
    expected.insert(expected.end(), sender, sender + 20);
    expected.insert(expected.end(), fp20.begin(), fp20.end());
    EXPECT_EQ(info.size(), 54u);
    EXPECT_EQ(hex_of(info), hex_of(expected));

    info = ecdh::kdf_other_info_serialize(*Curve::get(PGP_CURVE_25519), fp20, PGP_HASH_SHA256,
                                          PGP_SA_AES_128);
    EXPECT_EQ(hex_of(std::vector<uint8_t>(info.begin(), info.begin() + 16)),
              "0A2B0601040197550105011203010807");
    EXPECT_EQ(info.size(), 1 + 10 + 5 + 20 + 20u);

    // A version 5 key's 32-byte fingerprint enters with its leftmost 20 bytes only.
    const auto fp32 = fingerprint(32, 1);
    auto info32 = ecdh::kdf_other_info_serialize(*Curve::get(PGP_CURVE_25519), fp32,
                                                 PGP_HASH_SHA512, PGP_SA_AES_256);
    EXPECT_EQ(info32.size(), info.size());
    EXPECT_EQ(info32[14], PGP_HASH_SHA512);
    EXPECT_EQ(info32[15], PGP_SA_AES_256);
    EXPECT_EQ(hex_of(std::vector<uint8_t>(info32.end() - 20, info32.end())),
              hex_of(std::vector<uint8_t>(fp32.begin(), fp32.begin() + 20)));
}

TEST(Ecdh, Pkcs7Padding)
{
    // The last byte says how many bytes to cut. When the count fits but the padding bytes
    // disagree, the result is false and the buffer is cut all the same: 05 05 03 03 ends as 05.
    // Callers must therefore go by the return value and not use the buffer after a failure. A
    // count of zero, or one above the buffer size, cuts nothing.
    struct Unpad {
        const char *in;
        bool        ok;
        const char *out;
    } cases[] = {
      {"010202", true, "01"},
      {"08080808080808080808", true, "0808"},
      {"0808080808080808", true, ""},
      {"01", true, ""},
      {"0100", false, "0100"},
      {"05050303", false, "05"},
      {"0102030405060703", false, "0102030405"},
      // Padding longer than the data: nothing is cut.
      {"0505", false, "0505"},
    };
    for (const auto &c : cases) {
        auto buf = hexs(c.in);
        EXPECT_EQ(ecdh::unpad_pkcs7(buf), c.ok) << c.in;
        EXPECT_EQ(hex_of(std::vector<uint8_t>(buf.begin(), buf.end())), hex_of(hexv(c.out))) << c.in;
    }
    qel::secure_bytes empty;
    EXPECT_FALSE(ecdh::unpad_pkcs7(empty));

    qel::secure_bytes big(40, 0x11);
    big.back() = 41;
    EXPECT_FALSE(ecdh::unpad_pkcs7(big));
    EXPECT_EQ(big.size(), 40u);

    auto buf = hexs("AABB");
    // The second argument is the number of bytes to add, not a block size: 6 adds six bytes of 06.
    EXPECT_TRUE(ecdh::pad_pkcs7(buf, 6));
    EXPECT_EQ(hex_of(std::vector<uint8_t>(buf.begin(), buf.end())), "AABB060606060606");
    EXPECT_TRUE(ecdh::unpad_pkcs7(buf));
    EXPECT_EQ(buf, hexs("AABB"));
}

// RFC 3394 section 4 (4.1 to 4.6), and 40-byte key data (the largest padded session key) wrapped
// with pyca/cryptography's independent aes_key_wrap.
TEST(Ecdh, AesKeyWrapKnownAnswers)
{
    // The rows cover AES-128, AES-192 and AES-256 key-encryption keys with 16, 24, 32 and 40 bytes
    // of data. Wrapping adds 8 bytes, so 40 bytes become 48.
    struct Case {
        const char *kek;
        const char *data;
        const char *wrapped;
    } cases[] = {
      {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
       "1FD0C3BDF8153BB1DE7A3287A0728C6D9D3E862371D2CFE5"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
       "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617",
       "00112233445566778899AABBCCDDEEFF0001020304050607",
       "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF0001020304050607",
       "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
       "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
      {"000102030405060708090A0B0C0D0E0F",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F0001020304050607",
       "5D3221BFAFD5629251542C8C964221B55DF83D6105A8A249609335F60BC54981EFDF1EED5E6798568FB64617F9A26001"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F0001020304050607",
       "CD16C6E75BDD5EE0894B7BCFD608ED177C527090BBA11A38B629770DD8A4315E3A798E8EC15B1DC6147E6643C1851A84"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F0001020304050607",
       "87B50F609D7839CC9200EBBE8078B4BFF17CDD5F1AE36632F236C8BE2F71499354568AF394C831359C6D7549C321CD44"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wrapped);
        const auto           kek = hexv(c.kek);
        std::vector<uint8_t> wrapped;
        ASSERT_TRUE(ecdh::aes_key_wrap(kek.data(), kek.size(), hexs(c.data), wrapped));
        EXPECT_EQ(hex_of(wrapped), c.wrapped);

        qel::secure_bytes data;
        ASSERT_TRUE(ecdh::aes_key_unwrap(kek.data(), kek.size(), hexv(c.wrapped), data));
        EXPECT_EQ(data, hexs(c.data));

        // Any changed bit fails the integrity check.
        for (std::size_t pos : {std::size_t(0), wrapped.size() / 2, wrapped.size() - 1}) {
            auto bad = wrapped;
            bad[pos] ^= 0x01;
            EXPECT_FALSE(ecdh::aes_key_unwrap(kek.data(), kek.size(), bad, data)) << pos;
        }
        auto wrong_kek = kek;
        wrong_kek[0] ^= 0x80;
        EXPECT_FALSE(ecdh::aes_key_unwrap(wrong_kek.data(), wrong_kek.size(), wrapped, data));
    }
    const auto           kek = hexv("000102030405060708090A0B0C0D0E0F");
    std::vector<uint8_t> out;
    qel::secure_bytes    data;
    // Sizes that must be refused: a 15-byte key is no AES key, and 15 bytes of data or a 23-byte
    // wrapped key are not multiples of 8.
    EXPECT_FALSE(ecdh::aes_key_wrap(kek.data(), 15, hexs("00112233445566778899AABBCCDDEEFF"), out));
    EXPECT_FALSE(ecdh::aes_key_wrap(kek.data(), kek.size(), hexs("00112233445566778899AABBCCDDEE"), out));
    EXPECT_FALSE(ecdh::aes_key_unwrap(kek.data(), kek.size(), hexv("1FD0C3BDF8153BB1DE7A3287A0728C6D"
                                                                   "9D3E862371D2CF"),
                                      data));
}

// RFC 7748 section 6.1: the stored (reversed) secrets load as the RFC's scalars, both sides
// agree on the RFC's K, and the key-encryption key is the concatenation KDF of K, checked against
// a direct SHA-256 computation of its single round.
TEST(Ecdh, X25519KnownAnswer)
{
    qel::RNG rng;
    Key      alice = rfc7748_key(alice_priv, alice_pub);
    Key      bob = rfc7748_key(bob_priv, bob_pub);
    EXPECT_EQ(ecdh::validate_key(rng, alice, true), QEL_SUCCESS);
    EXPECT_EQ(ecdh::validate_key(rng, bob, true), QEL_SUCCESS);

    std::unique_ptr<Botan::PK_Key_Agreement_Key> a_sec, b_sec;
    ASSERT_TRUE(ecdh::load_secret_key(a_sec, alice));
    ASSERT_TRUE(ecdh::load_secret_key(b_sec, bob));
    EXPECT_EQ(hex_of(a_sec->public_value()), hex_of(hexv(alice_pub)));
    EXPECT_EQ(hex_of(b_sec->public_value()), hex_of(hexv(bob_pub)));

    const Curve *curve = Curve::get(PGP_CURVE_25519);
    const auto   info = ecdh::kdf_other_info_serialize(*curve, fingerprint(20, 7), PGP_HASH_SHA256,
                                                     PGP_SA_AES_128);
    uint8_t kek_a[16], kek_b[16];
    // Each side combines its own secret with the other's public key; both must use the same info,
    // or the keys differ even though K is the same.
    ASSERT_TRUE(ecdh::compute_kek(kek_a, 16, info, *curve, bob.p, *a_sec, PGP_HASH_SHA256));
    ASSERT_TRUE(ecdh::compute_kek(kek_b, 16, info, *curve, alice.p, *b_sec, PGP_HASH_SHA256));
    EXPECT_EQ(std::memcmp(kek_a, kek_b, 16), 0);

    // The single round hashes a four-byte counter of 1, then K, then the other info. SHA-256 gives
    // 32 bytes and only 16 are needed, so there is no second round and the rest is dropped.
    std::vector<uint8_t> kdf_in = hexv("00000001");
    auto                 k = hexv(shared_k);
    kdf_in.insert(kdf_in.end(), k.begin(), k.end());
    kdf_in.insert(kdf_in.end(), info.begin(), info.end());
    auto expected = digest("SHA-256", kdf_in);
    EXPECT_EQ(hex_of(std::vector<uint8_t>(kek_a, kek_a + 16)),
              hex_of(std::vector<uint8_t>(expected.begin(), expected.begin() + 16)));

    // The peer key needs its 0x40 prefix; the wrong hash gives another key.
    uint8_t kek_c[16];
    EXPECT_FALSE(ecdh::compute_kek(kek_c, 16, info, *curve, hexm(bob_pub), *a_sec, PGP_HASH_SHA256));
    EXPECT_FALSE(ecdh::compute_kek(kek_c, 16, info, *curve, hexm(std::string("41") + bob_pub), *a_sec,
                                   PGP_HASH_SHA256));
    ASSERT_TRUE(ecdh::compute_kek(kek_c, 16, info, *curve, bob.p, *a_sec, PGP_HASH_SHA512));
    EXPECT_NE(std::memcmp(kek_a, kek_c, 16), 0);
    EXPECT_FALSE(ecdh::compute_kek(kek_c, 16, info, *curve, bob.p, *a_sec, PGP_HASH_UNKNOWN));

    // In the RFC's own byte order the secret is another scalar altogether.
    Key unreversed = alice;
    unreversed.x = hexm(alice_priv);
    EXPECT_EQ(ecdh::validate_key(rng, unreversed, true), QEL_ERROR_BAD_PARAMETERS);
}

TEST(Ecdh, RoundTripEveryCurve)
{
    qel::RNG rng;
    for (auto curve_id : ecdh_curves) {
        const Curve *curve = Curve::get(curve_id);
        SCOPED_TRACE(curve->openpgp_name);
        Key key = make_key(rng, curve_id);
        EXPECT_EQ(ecdh::validate_key(rng, key, true), QEL_SUCCESS);
        EXPECT_EQ(ecdh::validate_key(rng, key, false), QEL_SUCCESS);

        for (std::size_t fp_len : {20u, 32u}) {
            ecdh::Encrypted enc;
            enc.fp = fingerprint(fp_len, 0x33);
            // 35 bytes is the size of a block holding an AES-256 key: 1 + 32 + 2. Padding makes it
            // 40 and the wrap 48, the size checked below.
            const auto sk = session_key(35);
            ASSERT_EQ(ecdh::encrypt_pkcs5(rng, enc, sk, key), QEL_SUCCESS);
            if (curve_id == PGP_CURVE_25519) {
                ASSERT_EQ(enc.p.size(), 33u);
                EXPECT_EQ(enc.p[0], 0x40);
            } else {
                // An uncompressed point is 0x04, x and y, for example 2 * 66 + 1 = 133 bytes on
                // P-521, whereas Curve25519 sends 0x40 and a 32-byte u.
                ASSERT_EQ(enc.p.size(), 2 * curve->bytes() + 1);
                EXPECT_EQ(enc.p[0], 0x04);
            }
            EXPECT_EQ(enc.m.size(), 48u);

            qel::secure_bytes out;
            ASSERT_EQ(ecdh::decrypt_pkcs5(out, enc, key), QEL_SUCCESS);
            EXPECT_EQ(out, sk);

            // Each ephemeral key is new.
            ecdh::Encrypted enc2;
            enc2.fp = enc.fp;
            ASSERT_EQ(ecdh::encrypt_pkcs5(rng, enc2, sk, key), QEL_SUCCESS);
            // The same session key, fingerprint and recipient must not give the same point twice,
            // since the point is all that makes the key-encryption key differ between messages.
            EXPECT_NE(enc2.p, enc.p);
        }
    }
}

TEST(Ecdh, SessionKeySizes)
{
    qel::RNG rng;
    Key      key = make_key(rng, PGP_CURVE_NIST_P_256);
    // Padding fills up to the next multiple of 8 and is added even when the length already is one,
    // then the wrap adds 8. So 7 bytes become 8 and then 16, while 8 become 16 and then 24; 39 is
    // the largest length that still fits in 40.
    struct Case {
        std::size_t len;
        std::size_t wrapped;
    } cases[] = {{1, 16}, {7, 16}, {8, 24}, {16, 32}, {17, 32}, {32, 48}, {35, 48}, {39, 48}};
    for (const auto &c : cases) {
        ecdh::Encrypted enc;
        enc.fp = fingerprint(20, 1);
        const auto sk = session_key(c.len);
        ASSERT_EQ(ecdh::encrypt_pkcs5(rng, enc, sk, key), QEL_SUCCESS) << c.len;
        EXPECT_EQ(enc.m.size(), c.wrapped) << c.len;
        qel::secure_bytes out;
        ASSERT_EQ(ecdh::decrypt_pkcs5(out, enc, key), QEL_SUCCESS) << c.len;
        EXPECT_EQ(out, sk) << c.len;
    }
    // 40 bytes would pad to 48, over the limit of 40. The error must leave enc as it was, with no
    // point and no wrapped key a caller could send by mistake.
    for (std::size_t len : {40u, 41u, 64u}) {
        ecdh::Encrypted enc;
        EXPECT_EQ(ecdh::encrypt_pkcs5(rng, enc, session_key(len), key), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(enc.m.empty());
        EXPECT_EQ(enc.p.size(), 0u);
    }
}

TEST(Ecdh, DecryptRefusesTamperedInput)
{
    qel::RNG rng;
    for (auto curve_id : {PGP_CURVE_NIST_P_256, PGP_CURVE_25519, PGP_CURVE_BP512}) {
        SCOPED_TRACE(Curve::get(curve_id)->openpgp_name);
        Key             key = make_key(rng, curve_id);
        ecdh::Encrypted enc;
        enc.fp = fingerprint(20, 9);
        ASSERT_EQ(ecdh::encrypt_pkcs5(rng, enc, session_key(19), key), QEL_SUCCESS);

        // Each change has to end in the same QEL_ERROR_UNKNOWN, so the caller learns that
        // decryption failed but not at which step.
        auto expect_refused = [&](const ecdh::Encrypted &bad, const Key &k, const char *what) {
            qel::secure_bytes out;
            EXPECT_EQ(ecdh::decrypt_pkcs5(out, bad, k), QEL_ERROR_UNKNOWN) << what;
        };
        for (std::size_t pos : {std::size_t(0), enc.m.size() - 1}) {
            auto bad = enc;
            bad.m[pos] ^= 0x04;
            expect_refused(bad, key, "wrapped key");
        }
        auto bad = enc;
        // On the two Weierstrass curves this takes the point off the curve. On Curve25519 the
        // changed u still decodes, so there the agreement gives another secret and the unwrap
        // fails instead.
        bad.p[bad.p.size() - 1] ^= 0x01;
        expect_refused(bad, key, "ephemeral key");
        bad = enc;
        bad.fp[5] ^= 0x01;
        expect_refused(bad, key, "fingerprint");
        bad = enc;
        // The good value is 32 bytes here: 19 padded to 24, plus 8. 56 is also a multiple of 8, so
        // a check for whole blocks alone would let it through.
        bad.m.resize(56, 0xA5);
        expect_refused(bad, key, "56-byte wrapped key");
        bad = enc;
        bad.m.resize(enc.m.size() - 1);
        expect_refused(bad, key, "truncated wrapped key");
        bad = enc;
        bad.m.clear();
        expect_refused(bad, key, "empty wrapped key");
        bad = enc;
        bad.p = pgp::mpi();
        expect_refused(bad, key, "empty ephemeral key");

        Key other = make_key(rng, curve_id);
        expect_refused(enc, other, "other key");
        Key hash = key;
        hash.kdf_hash_alg = key.kdf_hash_alg == PGP_HASH_SHA256 ? PGP_HASH_SHA384 : PGP_HASH_SHA256;
        expect_refused(enc, hash, "other KDF hash");

        Key pub = key;
        pub.x.forget();
        qel::secure_bytes out;
        // A missing secret is a fault of the call, not of the message, and so has its own error
        // code.
        EXPECT_EQ(ecdh::decrypt_pkcs5(out, enc, pub), QEL_ERROR_BAD_PARAMETERS);
    }
}

// A 56-byte wrapped key would unwrap to 48 bytes, more than any padded session key.
TEST(Ecdh, DecryptRefusesOversizedWrap)
{
    qel::RNG rng;
    Key      key = make_key(rng, PGP_CURVE_NIST_P_256);
    ecdh::Encrypted enc;
    enc.fp = fingerprint(20, 3);
    ASSERT_EQ(ecdh::encrypt_pkcs5(rng, enc, session_key(16), key), QEL_SUCCESS);

    // Rewrap 48 bytes under the same key-encryption key.
    std::unique_ptr<Botan::PK_Key_Agreement_Key> sec;
    // The recipient's secret and the ephemeral point in enc.p give back the key-encryption key the
    // sender used. The test needs it because encrypt_pkcs5 refuses to wrap more than 40 bytes.
    ASSERT_TRUE(ecdh::load_secret_key(sec, key));
    const Curve *curve = Curve::get(PGP_CURVE_NIST_P_256);
    auto         info = ecdh::kdf_other_info_serialize(*curve, enc.fp, key.kdf_hash_alg, key.key_wrap_alg);
    uint8_t      kek[16];
    ASSERT_TRUE(ecdh::compute_kek(kek, 16, info, *curve, enc.p, *sec, key.kdf_hash_alg));
    // 48 bytes of 08 are correctly padded and correctly wrapped, so the size is the only reason
    // left to refuse them.
    qel::secure_bytes big(48, 0x08);
    ASSERT_TRUE(ecdh::aes_key_wrap(kek, 16, big, enc.m));
    ASSERT_EQ(enc.m.size(), 56u);
    qel::secure_bytes out;
    EXPECT_EQ(ecdh::decrypt_pkcs5(out, enc, key), QEL_ERROR_UNKNOWN);

    // The same key wrapped as 40 bytes is accepted.
    qel::secure_bytes fits(40, 0x08);
    ASSERT_TRUE(ecdh::aes_key_wrap(kek, 16, fits, enc.m));
    EXPECT_EQ(ecdh::decrypt_pkcs5(out, enc, key), QEL_SUCCESS);
    EXPECT_EQ(out, qel::secure_bytes(32, 0x08));
}

// A key whose wrap cipher is not AES is refused in both directions: writing a packet that
// names CAST5 but is wrapped with AES would give something no one can decrypt.
TEST(Ecdh, NonAesWrapRefused)
{
    qel::RNG rng;
    for (auto wrap : {PGP_SA_CAST5, PGP_SA_TWOFISH, PGP_SA_CAMELLIA_128, PGP_SA_UNKNOWN}) {
        Key key = make_key(rng, PGP_CURVE_NIST_P_256);
        // This has to follow make_key, whose set_params would otherwise put AES-128 back.
        key.key_wrap_alg = wrap;
        ecdh::Encrypted enc;
        enc.fp = fingerprint(20, 1);
        qel_result_t res = QEL_SUCCESS;
        auto         log = logged([&] { res = ecdh::encrypt_pkcs5(rng, enc, session_key(16), key); });
        EXPECT_EQ(res, QEL_ERROR_NOT_SUPPORTED) << int(wrap);
        EXPECT_TRUE(contains(log, "src/lib/crypto/ecdh:")) << log;
        EXPECT_TRUE(contains(log, "] non-aes wrap algorithm\n")) << log;
        EXPECT_TRUE(enc.m.empty());

        // A packet wrapped properly with AES under the same key pair, so the refusal by
        // decrypt_pkcs5 can come only from the cipher named in key.
        Key good = key;
        good.key_wrap_alg = PGP_SA_AES_128;
        ASSERT_EQ(ecdh::encrypt_pkcs5(rng, enc, session_key(16), good), QEL_SUCCESS);
        qel::secure_bytes out;
        log = logged([&] { res = ecdh::decrypt_pkcs5(out, enc, key); });
        EXPECT_EQ(res, QEL_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(contains(log, "] non-aes wrap algorithm\n")) << log;
    }
}

TEST(Ecdh, UnusableCurves)
{
    qel::RNG        rng;
    Key             key;
    ecdh::Encrypted enc;
    qel_result_t    res = QEL_SUCCESS;

    // Hash and cipher are valid, which leaves the curve as the only reason for the error.
    key.curve = PGP_CURVE_SM2_P_256;
    key.key_wrap_alg = PGP_SA_AES_128;
    key.kdf_hash_alg = PGP_HASH_SHA256;
    auto log = logged([&] { res = ecdh::encrypt_pkcs5(rng, enc, session_key(16), key); });
    EXPECT_EQ(res, QEL_ERROR_NOT_IMPLEMENTED);
    EXPECT_TRUE(contains(log, "] SM2 curve support is disabled.\n")) << log;

    for (auto curve : {PGP_CURVE_UNKNOWN, PGP_CURVE_MAX}) {
        key.curve = curve;
        log = logged([&] { res = ecdh::encrypt_pkcs5(rng, enc, session_key(16), key); });
        EXPECT_EQ(res, QEL_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(contains(log, "] unsupported curve\n")) << log;

        // decrypt_pkcs5 answers an empty secret with QEL_ERROR_BAD_PARAMETERS, so a secret is set
        // to let the curve be the reason for the refusal.
        key.x = hexm("01");
        qel::secure_bytes out;
        log = logged([&] { res = ecdh::decrypt_pkcs5(out, enc, key); });
        EXPECT_EQ(res, QEL_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(contains(log, "] unknown curve\n")) << log;
        EXPECT_EQ(ecdh::validate_key(rng, key, false), QEL_ERROR_NOT_SUPPORTED);
    }
}

TEST(Ecdh, ValidatePublicKeyForms)
{
    qel::RNG   rng;
    const Key  p256 = make_key(rng, PGP_CURVE_NIST_P_256);
    const Key  x25519 = make_key(rng, PGP_CURVE_25519);
    const auto p256_pt = bytes_of(p256.p);
    const auto x_pt = bytes_of(x25519.p);

    // y changes in its last bit while prefix and length stay right, so only the curve equation can
    // refuse it.
    auto off_curve = p256_pt;
    off_curve.back() ^= 0x01;
    // The same point in compressed form: 33 bytes, first byte 02 for an even y and 03 for an odd
    // one. It is a true encoding of the point, yet only the uncompressed form is accepted.
    auto compressed = std::vector<uint8_t>(p256_pt.begin(), p256_pt.begin() + 33);
    compressed[0] = 0x02 | (p256_pt.back() & 1);
    auto x_too_long = x_pt;
    x_too_long.push_back(0);
    // The point without its 0x04 prefix; its first byte is x's, which must not read as a prefix.
    auto no_prefix = std::vector<uint8_t>(p256_pt.begin() + 1, p256_pt.end());
    // This happens about once in 256 runs; without the change the row would then get the length
    // message and fail.
    if (no_prefix[0] == 0x04) {
        no_prefix[0] = 0x05;
    }

    // The message shows which check stopped the key. The length message belongs to points that
    // start with 0x04; one without that prefix, even the empty one, gets the general load message
    // although its length is wrong too. A point of the right form but off the curve gets the
    // lower-case message. For Curve25519 the refusal is silent.
    struct Case {
        const Key *          base;
        std::vector<uint8_t> p;
        const char *         diag; // null: no diagnostic at all
    } cases[] = {
      {&x25519, std::vector<uint8_t>(x_pt.begin() + 1, x_pt.end()), nullptr},
      {&x25519, x_too_long, nullptr},
      {&x25519, std::vector<uint8_t>{0x04, 0x01}, nullptr},
      {&p256, std::vector<uint8_t>(p256_pt.begin(), p256_pt.end() - 1), "] Invalid ECDH public key length\n"},
      {&p256, no_prefix, "] Failed to load public key\n"},
      {&p256, compressed, "] Failed to load public key\n"},
      {&p256, {}, "] Failed to load public key\n"},
      {&p256, off_curve, "] failed to load ecdh public key\n"},
    };
    for (const auto &c : cases) {
        Key key = *c.base;
        key.p = pgp::mpi(c.p);
        qel_result_t res = QEL_SUCCESS;
        auto         log = logged([&] { res = ecdh::validate_key(rng, key, false); });
        EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS) << c.p.size();
        if (c.diag) {
            EXPECT_TRUE(contains(log, "[load_public_key() src/lib/crypto/ecdh:")) << log;
            EXPECT_TRUE(contains(log, c.diag)) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(Ecdh, ValidateSecretKey)
{
    qel::RNG rng;
    for (auto curve_id : {PGP_CURVE_NIST_P_256, PGP_CURVE_P256K1, PGP_CURVE_25519}) {
        SCOPED_TRACE(Curve::get(curve_id)->openpgp_name);
        const Key key = make_key(rng, curve_id);
        const Key other = make_key(rng, curve_id);

        // A secret that belongs to another public key.
        Key mixed = key;
        mixed.x = other.x;
        // With false the pair still passes, since the public key itself is good; the mismatch
        // shows only when the secret is checked as well.
        EXPECT_EQ(ecdh::validate_key(rng, mixed, false), QEL_SUCCESS);
        EXPECT_EQ(ecdh::validate_key(rng, mixed, true), QEL_ERROR_BAD_PARAMETERS);

        Key empty = key;
        empty.x.forget();
        EXPECT_EQ(ecdh::validate_key(rng, empty, true), QEL_ERROR_BAD_PARAMETERS);

        Key zero = key;
        zero.x = pgp::mpi(std::vector<uint8_t>(key.x.size(), 0));
        EXPECT_EQ(ecdh::validate_key(rng, zero, true), QEL_ERROR_BAD_PARAMETERS);
    }
    // Curve25519 secrets must be exactly 32 bytes.
    Key x = make_key(rng, PGP_CURVE_25519);
    x.x.resize(31);
    std::string log = logged([&] { EXPECT_EQ(ecdh::validate_key(rng, x, true), QEL_ERROR_BAD_PARAMETERS); });
    EXPECT_TRUE(contains(log, "] wrong x25519 key\n")) << log;

    // Scalars at or above the group order are not keys.
    Key big = make_key(rng, PGP_CURVE_NIST_P_256);
    // This is the order n of P-256 itself; valid scalars run from 1 to n - 1. The second value
    // adds a 33rd byte in front, and cutting it to 32 bytes would give n again.
    big.x = hexm("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    EXPECT_EQ(ecdh::validate_key(rng, big, true), QEL_ERROR_BAD_PARAMETERS);
    big.x = hexm("01ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    EXPECT_EQ(ecdh::validate_key(rng, big, true), QEL_ERROR_BAD_PARAMETERS);
}

// Bytes from outside (packets, key files) never make validation throw.
TEST(Ecdh, ValidateNeverThrowsOnJunk)
{
    qel::RNG rng;
    for (auto curve_id : ecdh_curves) {
        // 33, 65, 97, 129 and 133 are the exact point sizes of Curve25519, the 256-, 384- and
        // 512-bit curves and P-521. With the right prefix below, such junk has the form of a point
        // and has to be refused for its content.
        for (std::size_t len : {0u, 1u, 32u, 33u, 65u, 97u, 129u, 133u, 200u}) {
            std::vector<uint8_t> junk(len);
            rng.get(junk.data(), junk.size());
            for (uint8_t prefix : {0x04, 0x40}) {
                if (len) {
                    junk[0] = prefix;
                }
                Key key;
                key.curve = curve_id;
                key.p = pgp::mpi(junk);
                key.x = pgp::mpi(junk);
                qel::LogStop quiet;
                EXPECT_NO_THROW({
                    auto res = ecdh::validate_key(rng, key, true);
                    EXPECT_NE(res, QEL_SUCCESS);
                });
            }
        }
    }
}

TEST(Ecdh, X25519Clamping)
{
    Key key;
    // A 31-byte secret is neither taken as clamped nor changed, whatever its bits.
    key.x = pgp::mpi(std::vector<uint8_t>(31, 0xFF));
    EXPECT_FALSE(x25519_bits_tweaked(key));
    EXPECT_FALSE(x25519_tweak_bits(key));
    EXPECT_EQ(key.x, pgp::mpi(std::vector<uint8_t>(31, 0xFF)));

    // The secret is stored with its most significant byte first. Clamping therefore clears 0x80
    // and sets 0x40 in x[0], and clears the low three bits of x[31]: C0 becomes 40, 3F becomes 7F,
    // and a last byte of 04 becomes 00.
    struct Case {
        uint8_t first, last;
        bool    tweaked;
    } cases[] = {
      {0x40, 0x00, true}, {0x7F, 0xF8, true},  {0x80, 0x00, false}, {0xC0, 0x00, false},
      {0x3F, 0x00, false}, {0x40, 0x01, false}, {0x40, 0x04, false}, {0x00, 0x00, false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> x(32, 0x5A);
        x[0] = c.first;
        x[31] = c.last;
        key.x = pgp::mpi(x);
        EXPECT_EQ(x25519_bits_tweaked(key), c.tweaked) << int(c.first) << " " << int(c.last);
        EXPECT_TRUE(x25519_tweak_bits(key));
        EXPECT_TRUE(x25519_bits_tweaked(key));
        EXPECT_EQ(key.x[0], (c.first & 0x7F) | 0x40);
        EXPECT_EQ(key.x[31], c.last & 0xF8);
        EXPECT_EQ(key.x[15], 0x5A);
    }
    EXPECT_EQ(hkdf_x25519_info_str, std::vector<uint8_t>({'O', 'p', 'e', 'n', 'P', 'G', 'P', ' ', 'X',
                                                          '2', '5', '5', '1', '9'}));
}

// An unclamped Curve25519 secret still decrypts: Botan clamps while multiplying.
TEST(Ecdh, UnclampedX25519SecretDecrypts)
{
    qel::RNG rng;
    Key      key = rfc7748_key(alice_priv, alice_pub);
    // Alice's stored secret starts with 2a, in which bit 0x40 is not set, and ends in 77, whose
    // low three bits are not clear.
    ASSERT_FALSE(x25519_bits_tweaked(key));
    ecdh::Encrypted enc;
    enc.fp = fingerprint(20, 2);
    ASSERT_EQ(ecdh::encrypt_pkcs5(rng, enc, session_key(24), key), QEL_SUCCESS);
    qel::secure_bytes out;
    ASSERT_EQ(ecdh::decrypt_pkcs5(out, enc, key), QEL_SUCCESS);
    EXPECT_EQ(out, session_key(24));
    // Clamping turns 2a into 6a and the last byte 77 into 70. That is the scalar Botan used
    // already, so the same packet still decrypts.
    ASSERT_TRUE(x25519_tweak_bits(key));
    ASSERT_EQ(ecdh::decrypt_pkcs5(out, enc, key), QEL_SUCCESS);
    EXPECT_EQ(out, session_key(24));
}
