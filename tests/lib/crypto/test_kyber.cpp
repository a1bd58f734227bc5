/*
 * Exercises ML-KEM key generation, encapsulation, decapsulation and validity checks for the 768
 * and 1024 parameter sets. Round-trip tests generate a pair, encapsulate to the public half and
 * expect the private half to recover the same secret. The known-answer tests instead rebuild the
 * 64-byte private seed d || z from vector files, using a deterministic generator where the file
 * gives only the generator's seed, and check the results against published values. Botan derives
 * the public key from the same seed there, since the private key under test is built from the seed
 * alone. Expected sizes and section names come from one shared table.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <botan/block_cipher.h>
#include <botan/hash.h>
#include <botan/ml_kem.h>

#include "lib/crypto/kyber_common.h"
#include "lib/exception.h"
#include "support/kat_file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::to_bytes;

namespace {

// One parameter set with its expected sizes in bytes. The known-answer tests find the entry by
// section name, the others walk the table.
struct ModeCase {
    kyber_parameter_e mode;
    const char *      name; // section name in the known-answer files
    std::size_t       pub_size;
    std::size_t       ct_size;
};

// For rank k the public key takes 384 * k + 32 bytes: 1184 for k = 3 and 1568 for k = 4. The 768
// ciphertext is 960 + 128 = 1088 bytes, the 1024 one 1408 + 160 = 1568. Key and ciphertext of the
// 1024 set therefore have equal lengths, so a mix-up of the two sizes shows only with 768.
const ModeCase modes[] = {
  {kyber_768, "ML-KEM-768", 1184, 1088},
  {kyber_1024, "ML-KEM-1024", 1568, 1568},
};

// Returns a reference into the static table, so callers may keep it. An unknown section throws,
// which makes a vector file with another parameter set fail loudly instead of being skipped.
const ModeCase &
mode_of(const std::string &section)
{
    for (const auto &m : modes) {
        if (section == m.name) {
            return m;
        }
    }
    throw std::runtime_error("unknown parameter set " + section);
}

// SHAKE-256 cut to 128 bits, that is 16 bytes. The vector files hold public keys as this digest,
// so a computed key is hashed before it is compared.
bytes
shake256_16(const std::vector<uint8_t> &data)
{
    auto h = Botan::HashFunction::create_or_throw("SHAKE-256(128)");
    auto d = h->process(data);
    return bytes(d.begin(), d.end());
}

// The AES-256 CTR_DRBG (no derivation function, no personalization) with which the NIST
// known-answer harness turns a 48-byte seed into the randomness of key generation.
class NistKatDrbg {
  public:
    // Key and counter start at zero and the seed is mixed in by one update. The seed must hold at
    // least 48 bytes, because update reads that many through the bare pointer.
    explicit NistKatDrbg(const bytes &seed) : aes_(Botan::BlockCipher::create_or_throw("AES-256"))
    {
        key_.fill(0);
        v_.fill(0);
        update(seed.data());
    }

    // Produces whole 16-byte blocks and cuts the last one to fit. The closing update replaces key
    // and counter, so two calls for 32 bytes give other output than one call for 64. Callers must
    // keep the exact sequence and sizes of their requests.
    bytes generate(std::size_t len)
    {
        bytes out;
        while (out.size() < len) {
            std::array<uint8_t, 16> block;
            next_block(block.data());
            std::size_t take = std::min<std::size_t>(16, len - out.size());
            out.insert(out.end(), block.begin(), block.begin() + take);
        }
        update(nullptr);
        return out;
    }

  private:
    void next_block(uint8_t *out)
    {
        // Adds one to the counter as a 128-bit big-endian number. A byte that becomes nonzero ends
        // the carry, while FF wraps to 00 and carries on: ..01 FF becomes ..02 00. The increment
        // comes before the encryption, so the starting value itself is never encrypted.
        for (int i = 15; i >= 0; i--) {
            if (++v_[i]) {
                break;
            }
        }
        // The key is loaded for every block because update may have replaced it since the last
        // one.
        aes_->set_key(key_.data(), key_.size());
        aes_->encrypt(v_.data(), out);
    }

    // Derives the next state from three cipher blocks, 48 bytes, XORed with the provided data if
    // there is any. Null means nothing is mixed in.
    void update(const uint8_t *provided)
    {
        std::array<uint8_t, 48> temp;
        for (std::size_t i = 0; i < 3; i++) {
            next_block(temp.data() + 16 * i);
        }
        if (provided) {
            for (std::size_t i = 0; i < temp.size(); i++) {
                temp[i] ^= provided[i];
            }
        }
        // The first 32 bytes become the key and the last 16 the counter. Both are replaced only
        // after all three blocks are made, since next_block still needs the old key.
        std::memcpy(key_.data(), temp.data(), 32);
        std::memcpy(v_.data(), temp.data() + 32, 16);
    }

    std::unique_ptr<Botan::BlockCipher> aes_;
    std::array<uint8_t, 32>             key_;
    std::array<uint8_t, 16>             v_;
};

} // namespace

// The private key size takes no parameter set: both sets store the 64-byte seed and not the
// expanded key.
TEST(KyberSizes, ByParameterSet)
{
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(kyber_pubkey_size(m.mode), m.pub_size);
        EXPECT_EQ(kyber_ciphertext_size(m.mode), m.ct_size);
    }
    EXPECT_EQ(kyber_privkey_size(), 64u);
}

// Integers cast into the enum must be refused by both size functions and by key generation, with
// the same code and the same logged message.
TEST(KyberSizes, UnknownParameterSetThrows)
{
    qel::RNG rng;
    for (int raw : {2, 3, 255, -1}) {
        SCOPED_TRACE(raw);
        auto mode = static_cast<kyber_parameter_e>(raw);
        std::vector<std::function<void()>> calls = {
          [&] { kyber_pubkey_size(mode); },
          [&] { kyber_ciphertext_size(mode); },
          [&] { kyber_generate_keypair(&rng, mode); },
        };
        for (auto &call : calls) {
            // A fresh capture for each call keeps the message of an earlier call from satisfying
            // the search.
            qel_test::LogCapture log;
            try {
                call();
                ADD_FAILURE() << "no exception";
            } catch (const qel::qel_exception &e) {
                EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
            }
            std::string text = log.text();
            EXPECT_NE(text.find(" src/lib/crypto/kyber_common:"), std::string::npos) << text;
            EXPECT_NE(text.find("] invalid parameter given\n"), std::string::npos) << text;
        }
    }
}

// Follows one generated pair per parameter set through encapsulation and decapsulation, then feeds
// it damaged and foreign ciphertexts. ML-KEM answers those with a pseudo-random secret and no
// error, so callers notice only that the secrets differ.
TEST(Kyber, RoundTripAndImplicitRejection)
{
    qel::RNG rng;
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        auto pair = kyber_generate_keypair(&rng, m.mode);
        const auto &pub = pair.first;
        const auto &priv = pair.second;
        EXPECT_TRUE(pub.initialized);
        EXPECT_TRUE(priv.initialized);
        EXPECT_EQ(pub.mode, m.mode);
        EXPECT_EQ(priv.mode, m.mode);
        EXPECT_EQ(pub.key.size(), m.pub_size);
        EXPECT_EQ(priv.key.size(), 64u);

        auto encap = pub.encapsulate(&rng);
        ASSERT_EQ(encap.ciphertext.size(), m.ct_size);
        ASSERT_EQ(encap.symmetric_key.size(), 32u);
        auto secret = priv.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size());
        EXPECT_EQ(to_bytes(secret), to_bytes(encap.symmetric_key));

        // Two encapsulations to one key do not repeat.
        auto encap2 = pub.encapsulate(&rng);
        EXPECT_NE(encap2.ciphertext, encap.ciphertext);
        EXPECT_NE(to_bytes(encap2.symmetric_key), to_bytes(encap.symmetric_key));

        // A damaged ciphertext decapsulates without error to some other secret.
        for (std::size_t pos : {std::size_t(0), m.ct_size / 2, m.ct_size - 1}) {
            SCOPED_TRACE(pos);
            auto bad = encap.ciphertext;
            bad[pos] ^= 0x01;
            auto other = priv.decapsulate(&rng, bad.data(), bad.size());
            EXPECT_EQ(other.size(), 32u);
            EXPECT_NE(to_bytes(other), to_bytes(encap.symmetric_key));
        }

        // Another key pair of the same set does not find the secret either.
        auto stranger = kyber_generate_keypair(&rng, m.mode).second;
        auto wrong = stranger.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size());
        EXPECT_NE(to_bytes(wrong), to_bytes(encap.symmetric_key));
    }
}

// Covers both ways to build a key from bytes, a vector or a pointer with a length. Public keys are
// compared directly, private keys by whether they recover the secret encapsulated to the matching
// public key.
TEST(Kyber, KeysFromBytesMatchGeneratedOnes)
{
    qel::RNG rng;
    auto pair = kyber_generate_keypair(&rng, kyber_768);
    std::vector<uint8_t> pub_bytes = pair.first.key;
    std::vector<uint8_t> seed(pair.second.key.begin(), pair.second.key.end());

    pgp_kyber_public_key_t  pub_a(pub_bytes, kyber_768);
    pgp_kyber_public_key_t  pub_b(pub_bytes.data(), pub_bytes.size(), kyber_768);
    pgp_kyber_private_key_t priv_a(seed, kyber_768);
    pgp_kyber_private_key_t priv_b(seed.data(), seed.size(), kyber_768);
    EXPECT_TRUE(pub_a == pair.first);
    EXPECT_TRUE(pub_b == pair.first);
    EXPECT_TRUE(pub_a.initialized && pub_b.initialized && priv_a.initialized && priv_b.initialized);

    auto encap = pub_b.encapsulate(&rng);
    EXPECT_EQ(to_bytes(priv_a.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size())),
              to_bytes(encap.symmetric_key));
    EXPECT_EQ(to_bytes(priv_b.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size())),
              to_bytes(encap.symmetric_key));

    // Copies keep the seed; wiping one leaves the other working.
    pgp_kyber_private_key_t copy(priv_a);
    priv_a.wipe();
    EXPECT_TRUE(priv_a.key.empty());
    EXPECT_EQ(to_bytes(copy.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size())),
              to_bytes(encap.symmetric_key));
}

// Malformed keys can be constructed, and is_valid has to report them with false and without
// throwing. The tables pair each key with the parameter set it claims and the expected verdict.
TEST(Kyber, Validity)
{
    qel::RNG rng;
    auto pair768 = kyber_generate_keypair(&rng, kyber_768);
    auto pair1024 = kyber_generate_keypair(&rng, kyber_1024);
    const auto &pub = pair768.first.key;
    std::vector<uint8_t> seed(pair768.second.key.begin(), pair768.second.key.end());

    // The first coefficient set to 4095, above the modulus 3329.
    auto out_of_range = pub;
    // Coefficients are packed as 12 bits, little-endian: byte 0 holds the low eight bits and the
    // low nibble of byte 1 the high four. FF with nibble F reads as 0xFFF = 4095. The OR keeps the
    // high nibble, which belongs to the second coefficient.
    out_of_range[0] = 0xFF;
    out_of_range[1] |= 0x0F;
    auto truncated = pub;
    truncated.pop_back();
    auto extended = pub;
    extended.push_back(0);

    struct PubCase {
        const char *           what;
        std::vector<uint8_t>   key;
        kyber_parameter_e      mode;
        bool                   valid;
    } pub_cases[] = {
      {"generated 768", pub, kyber_768, true},
      {"generated 1024", pair1024.first.key, kyber_1024, true},
      {"coefficient out of range", out_of_range, kyber_768, false},
      {"one byte short", truncated, kyber_768, false},
      {"one byte long", extended, kyber_768, false},
      {"768 key read as 1024", pub, kyber_1024, false},
      {"1024 key read as 768", pair1024.first.key, kyber_768, false},
      {"empty", {}, kyber_768, false},
      {"unknown parameter set", pub, static_cast<kyber_parameter_e>(2), false},
    };
    for (const auto &c : pub_cases) {
        SCOPED_TRACE(c.what);
        pgp_kyber_public_key_t key(c.key, c.mode);
        // Starts as the opposite of the expected answer, so the comparison below fails too if
        // is_valid throws before assigning.
        bool                   valid = !c.valid;
        EXPECT_NO_THROW(valid = key.is_valid(&rng));
        EXPECT_EQ(valid, c.valid);
    }

    auto short_seed = seed;
    short_seed.pop_back();
    auto long_seed = seed;
    long_seed.push_back(1);
    struct PrivCase {
        const char *         what;
        std::vector<uint8_t> key;
        kyber_parameter_e    mode;
        bool                 valid;
    } priv_cases[] = {
      {"generated 768", seed, kyber_768, true},
      {"768 seed used as 1024", seed, kyber_1024, true}, // a seed expands to a key of either set
      {"one byte short", short_seed, kyber_768, false},
      {"one byte long", long_seed, kyber_768, false},
      {"empty", {}, kyber_768, false},
      {"unknown parameter set", seed, static_cast<kyber_parameter_e>(7), false},
    };
    for (const auto &c : priv_cases) {
        SCOPED_TRACE(c.what);
        pgp_kyber_private_key_t key(c.key, c.mode);
        bool                    valid = !c.valid;
        EXPECT_NO_THROW(valid = key.is_valid(&rng));
        EXPECT_EQ(valid, c.valid);
    }

    // Default-constructed keys hold nothing and are refused before Botan sees them.
    EXPECT_FALSE(pgp_kyber_public_key_t().initialized);
    EXPECT_FALSE(pgp_kyber_public_key_t().is_valid(&rng));
    EXPECT_FALSE(pgp_kyber_private_key_t().initialized);
    EXPECT_FALSE(pgp_kyber_private_key_t().is_valid(&rng));
    // An uninitialized key with good bytes is still not valid.
    pgp_kyber_public_key_t marked(pub, kyber_768);
    // The flag alone decides here: the bytes are those of the key accepted above.
    marked.initialized = false;
    EXPECT_FALSE(marked.is_valid(&rng));
}

// The operations themselves throw on wrong lengths, unlike is_valid. A ciphertext of the right
// length with wrong content does not throw, as the round-trip test shows.
TEST(Kyber, MalformedInputThrowsFromOperations)
{
    qel::RNG rng;
    auto     pair = kyber_generate_keypair(&rng, kyber_768);
    auto     encap = pair.first.encapsulate(&rng);

    auto shorter = encap.ciphertext;
    shorter.pop_back();
    EXPECT_ANY_THROW(pair.second.decapsulate(&rng, shorter.data(), shorter.size()));
    auto longer = encap.ciphertext;
    longer.push_back(0);
    EXPECT_ANY_THROW(pair.second.decapsulate(&rng, longer.data(), longer.size()));
    // A 1024 private key does not take a 768 ciphertext.
    auto big = kyber_generate_keypair(&rng, kyber_1024).second;
    EXPECT_ANY_THROW(big.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size()));

    auto bad_pub = pair.first.key;
    // The short key passes through the constructor, as in the validity cases, and the failure is
    // expected when it is used.
    bad_pub.resize(100);
    EXPECT_ANY_THROW(pgp_kyber_public_key_t(bad_pub, kyber_768).encapsulate(&rng));
}

// Decapsulation of invalid ciphertexts: the implicit-rejection secret depends on both seed
// halves, so the whole seed layout d || z is checked.
TEST(KyberKnownAnswer, DecapsulationOfNistKatVectors)
{
    qel::RNG rng;
    for (const auto &v : qel_test::read_kat_data("mlkem/ml_kem_decap.vec")) {
        SCOPED_TRACE(v.where());
        const ModeCase &m = mode_of(v.section);
        NistKatDrbg     drbg(v.get("Seed"));
        // The generator yields z first and d second, but the private key wants d || z. Drawing
        // them in the other order would build a different key.
        bytes           z = drbg.generate(32);
        bytes           d = drbg.generate(32);
        bytes           seed = d;
        seed.insert(seed.end(), z.begin(), z.end());

        pgp_kyber_private_key_t priv(seed, m.mode);
        EXPECT_TRUE(priv.is_valid(&rng));
        bytes ct = v.get("CT_N");
        ASSERT_EQ(ct.size(), m.ct_size);
        // The expected secret is the rejection value, which is derived from z and the ciphertext.
        // A wrong z would go unnoticed with valid ciphertexts.
        EXPECT_EQ(to_bytes(priv.decapsulate(&rng, ct.data(), ct.size())), v.get("SS_N"));

        // The published public key belongs to this seed.
        Botan::ML_KEM_PrivateKey botan_priv(seed, m.mode == kyber_768 ? Botan::ML_KEM_Mode::ML_KEM_768
                                                                       : Botan::ML_KEM_Mode::ML_KEM_1024);
        EXPECT_EQ(shake256_16(botan_priv.public_key_bits()), v.get("PK"));
    }
}

// Keys of the NIST ACVP key-generation vectors: our private key from the seed d || z pairs
// with the published encapsulation key.
TEST(KyberKnownAnswer, AcvpKeyGenerationSeeds)
{
    qel::RNG rng;
    for (const auto &v : qel_test::read_kat_data("mlkem/ml_kem_keygen.vec")) {
        SCOPED_TRACE(v.where());
        const ModeCase &m = mode_of(v.section);
        bytes           seed = v.get("D");
        bytes           z = v.get("Z");
        seed.insert(seed.end(), z.begin(), z.end());

        Botan::ML_KEM_PrivateKey botan_priv(seed, m.mode == kyber_768 ? Botan::ML_KEM_Mode::ML_KEM_768
                                                                       : Botan::ML_KEM_Mode::ML_KEM_1024);
        std::vector<uint8_t> ek = botan_priv.public_key_bits();
        // Checked before use: if Botan's key were not the published one, the round trip below
        // would prove nothing about the vector.
        ASSERT_EQ(shake256_16(ek), v.get("EK"));

        pgp_kyber_public_key_t  pub(ek, m.mode);
        pgp_kyber_private_key_t priv(seed, m.mode);
        EXPECT_TRUE(pub.is_valid(&rng));
        EXPECT_TRUE(priv.is_valid(&rng));
        auto encap = pub.encapsulate(&rng);
        EXPECT_EQ(to_bytes(priv.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size())),
                  to_bytes(encap.symmetric_key));

        // The halves swapped make another key, which does not find the secret.
        bytes swapped(seed.begin() + 32, seed.end());
        swapped.insert(swapped.end(), seed.begin(), seed.begin() + 32);
        pgp_kyber_private_key_t other(swapped, m.mode);
        EXPECT_NE(to_bytes(other.decapsulate(&rng, encap.ciphertext.data(), encap.ciphertext.size())),
                  to_bytes(encap.symmetric_key));
    }
}
