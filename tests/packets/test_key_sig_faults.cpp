// Key packets, fingerprints, signature packets and signature calculation and validation under
// hostile or unusual input: colliding SHA-1 input, a v5 record without its public part, the
// issuer fingerprint of a v5 key, and unlocking a key held by reference.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/key_params.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"
#include "lib/sig_material.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-key.h"
#include "packets/stream-sig-hash.h"
#include "packets/stream-sig.h"
#include "support/gnupg_home.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::thrown_code;

namespace {

// The first 320 bytes of shattered-1.pdf, whose two near-collision blocks the collision-detecting
// SHA-1 recognises.
bytes
shattered_prefix()
{
    std::string text =
      qel_test::to_string(qel_test::read_file(QEL_TEST_DATA_DIR "/hash/shattered-1-prefix.hex"));
    std::string hex;
    bool        comment = false;
    for (char c : text) {
        if (c == '\n') {
            comment = false;
        } else if (c == '#') {
            comment = true;
        } else if (!comment && std::isxdigit(static_cast<unsigned char>(c))) {
            hex.push_back(c);
        }
    }
    return qel_test::unhex(hex);
}

bytes
cat(const bytes &a, const std::string &b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::unique_ptr<qel::Hash>
sha1_of(const bytes &data)
{
    auto hash = qel::Hash::create(PGP_HASH_SHA1);
    hash->add(data);
    return hash;
}

// A version 4 binary document signature with SHA-1, ready to be hashed.
pgp::pkt::Signature
document_sig(pgp_pubkey_alg_t alg, uint32_t created)
{
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    sig.type = PGP_SIG_BINARY;
    sig.palg = alg;
    sig.halg = PGP_HASH_SHA1;
    sig.set_creation(created);
    sig.fill_hashed_data();
    return sig;
}

struct SignerCase {
    const char *     name;
    pgp_pubkey_alg_t alg;
};

void
PrintTo(const SignerCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignatureSha1Collision : public testing::TestWithParam<SignerCase> {
  protected:
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        ctx_->set_time(1735689600); // 2025-01-01
    }
    static void TearDownTestSuite()
    {
        delete ctx_;
        ctx_ = nullptr;
    }

    std::unique_ptr<pgp::KeyMaterial> signer()
    {
        auto mat = pgp::KeyMaterial::create(GetParam().alg);
        EXPECT_TRUE(mat);
        if (!mat) {
            return nullptr;
        }
        bool ok = false;
        if (GetParam().alg == PGP_PKA_RSA) {
            pgp::RSAKeyParams params;
            params.set_bits(2048);
            ok = mat->generate(*ctx_, params);
        } else {
            pgp::ECCKeyParams params(PGP_CURVE_ED25519);
            ok = mat->generate(*ctx_, params);
        }
        EXPECT_TRUE(ok);
        return ok ? std::move(mat) : nullptr;
    }

    static qel::SecurityContext *ctx_;
};

qel::SecurityContext *SignatureSha1Collision::ctx_ = nullptr;

// A digest that the collision detection has discarded is the same twenty zero bytes for every
// colliding input: signing it signs all of them at once.
TEST_P(SignatureSha1Collision, RefusesToSignCollidingInput)
{
    const bytes prefix = shattered_prefix();
    ASSERT_EQ(prefix.size(), 320u);
    auto key = signer();
    ASSERT_TRUE(key);

    // Control: ordinary SHA-1 data signs.
    {
        auto sig = document_sig(GetParam().alg, 1735689600);
        auto hash = sha1_of(qel_test::to_bytes("ordinary document\n"));
        EXPECT_EQ(thrown_code([&] { signature_calculate(sig, *key, *hash, *ctx_); }), QEL_SUCCESS);
    }

    auto         sig = document_sig(GetParam().alg, 1735689600);
    auto         hash = sha1_of(cat(prefix, "the document the signer was shown\n"));
    qel::LogStop quiet;
    qel_result_t code = thrown_code([&] { signature_calculate(sig, *key, *hash, *ctx_); });
    EXPECT_NE(code, QEL_SUCCESS) << "a signature was made over a discarded SHA-1 digest";
}

// The forgery that follows from it, on the checking side: values over the discarded digest (as
// a signer that signs it produces them) validate for any other colliding data, under hashed
// fields of the forger's choosing (here a 2017 creation time, at which SHA-1 is still rated
// acceptable for data signatures).
TEST_P(SignatureSha1Collision, SignatureOverDiscardedDigestIsRefused)
{
    const bytes prefix = shattered_prefix();
    ASSERT_EQ(prefix.size(), 320u);
    auto key = signer();
    ASSERT_TRUE(key);
    qel::LogStop quiet;

    // The values a signer makes when it signs the discarded digest of a colliding document.
    auto values = pgp::SigMaterial::create(GetParam().alg, PGP_HASH_SHA1);
    ASSERT_TRUE(values);
    qel::secure_bytes discarded(20, 0);
    ASSERT_EQ(key->sign(*ctx_, *values, discarded), QEL_SUCCESS);

    auto forged = document_sig(GetParam().alg, 1500000000);
    forged.lbits = {0, 0};
    forged.write_material(*values);

    // Control: over data without the colliding blocks the values are refused.
    {
        auto hash = sha1_of(qel_test::to_bytes("I owe you a million euros.\n"));
        EXPECT_FALSE(signature_validate(forged, *key, *hash, *ctx_).errors().empty());
    }

    for (const char *text : {"I owe you one euro.\n", "I owe you a million euros.\n"}) {
        SCOPED_TRACE(text);
        auto             hash = sha1_of(cat(prefix, text));
        qel::SigValidity res = signature_validate(forged, *key, *hash, *ctx_);
        EXPECT_FALSE(res.errors().empty()) << "a signature over the discarded digest validates";
    }
}

INSTANTIATE_TEST_SUITE_P(Signers,
                         SignatureSha1Collision,
                         testing::Values(SignerCase{"eddsa", PGP_PKA_EDDSA},
                                         SignerCase{"rsa", PGP_PKA_RSA}),
                         [](const testing::TestParamInfo<SignerCase> &info) {
                             return std::string(info.param.name);
                         });

// A version 5 key is named by the SHA-256 of its public part as read; a record without one has
// nothing to name it by, and signature hashing refuses such a record. The fingerprint must not
// name it by the digest of an empty public part, which every such key would share.
TEST(FingerprintV5, Version5RecordWithoutPublicPartIsRefused)
{
    qel::SecurityContext ctx;
    auto make = [&](uint32_t created) {
        pgp_key_pkt_t key;
        key.tag = PGP_PKT_PUBLIC_KEY;
        key.version = PGP_V5;
        key.creation_time = created;
        key.alg = PGP_PKA_EDDSA;
        key.material = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
        pgp::ECCKeyParams params(PGP_CURVE_ED25519);
        EXPECT_TRUE(key.material->generate(ctx, params));
        return key;
    };
    pgp_key_pkt_t one = make(1000);
    pgp_key_pkt_t two = make(2000);
    qel::LogStop  quiet;

    // Signature hashing over such a record refuses it.
    auto hash = qel::Hash::create(PGP_HASH_SHA256);
    EXPECT_EQ(thrown_code([&] { signature_hash_key(one, *hash, PGP_V5); }),
              QEL_ERROR_BAD_PARAMETERS);

    pgp::Fingerprint fp_one, fp_two;
    qel_result_t     code_one = thrown_code([&] { fp_one = pgp::Fingerprint(one); });
    qel_result_t     code_two = thrown_code([&] { fp_two = pgp::Fingerprint(two); });
    EXPECT_EQ(code_one, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(code_two, QEL_ERROR_BAD_PARAMETERS);
    if ((code_one == QEL_SUCCESS) && (code_two == QEL_SUCCESS)) {
        EXPECT_NE(fp_one, fp_two) << "two different keys share one fingerprint";
    }
}

// The issuer-fingerprint subpacket starts with the version of the issuer's key: 4 for a 20-byte
// fingerprint, 5 for a 32-byte one. Readers that check it (GnuPG looks for 5 with 32 bytes) do
// not find the issuer of a signature that says 4.
TEST(SignatureIssuerFp, IssuerFingerprintCarriesTheKeyVersion)
{
    struct Case {
        pgp_version_t sigver;
        size_t        fplen;
        uint8_t       keyver;
    } cases[] = {
      {PGP_V4, 20, 4},
      {PGP_V5, 32, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("fingerprint of " + std::to_string(c.fplen) + " bytes");
        bytes fpbytes(c.fplen);
        for (size_t i = 0; i < fpbytes.size(); i++) {
            fpbytes[i] = static_cast<uint8_t>(0xA0 + i);
        }
        pgp::pkt::Signature sig;
        sig.version = c.sigver;
        sig.type = PGP_SIG_BINARY;
        sig.palg = PGP_PKA_EDDSA;
        sig.halg = PGP_HASH_SHA256;
        sig.set_keyfp(pgp::Fingerprint(fpbytes));
        EXPECT_TRUE(sig.has_keyfp());

        size_t idx = sig.find_subpkt(pgp::pkt::sigsub::Type::IssuerFingerprint);
        ASSERT_NE(idx, pgp::pkt::Signature::npos);
        const bytes &data = sig.subpkts[idx].data();
        ASSERT_EQ(data.size(), 1 + c.fplen);
        EXPECT_EQ(data[0], c.keyver);
        EXPECT_EQ(bytes(data.begin() + 1, data.end()), fpbytes);
    }
}

} // namespace

namespace {

// Opening a secret key fills the key's own material: whoever holds it (the key record, a signer
// that unlocked the key first) must find the secret values there, not a freed object.
TEST(SecretKeyUnlock, OpeningKeepsTheMaterialObject)
{
    qel::SecurityContext ctx;
    qel::RNG             rng;
    for (uint32_t usage : {0u, 254u}) {
        SCOPED_TRACE("protection byte " + std::to_string(usage));
        pgp_key_pkt_t key;
        key.tag = PGP_PKT_SECRET_KEY;
        key.version = PGP_V4;
        key.creation_time = 1000;
        key.alg = PGP_PKA_EDDSA;
        key.material = pgp::KeyMaterial::create(PGP_PKA_EDDSA);
        pgp::ECCKeyParams params(PGP_CURVE_ED25519);
        ASSERT_TRUE(key.material->generate(ctx, params));
        auto &s2k = key.sec_protection.s2k;
        s2k.usage = static_cast<pgp_s2k_usage_t>(usage);
        s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
        s2k.hash_alg = PGP_HASH_SHA256;
        s2k.iterations = 0;
        key.sec_protection.symm_alg = PGP_SA_AES_128;
        key.sec_protection.cipher_mode = PGP_CIPHER_MODE_CFB;
        ASSERT_EQ(encrypt_secret_key(&key, "pass", rng), QEL_SUCCESS);
        key.material->clear_secret();

        const pgp::KeyMaterial *held = key.material.get();
        ASSERT_EQ(decrypt_secret_key(&key, "pass"), QEL_SUCCESS);
        EXPECT_EQ(key.material.get(), held) << "the material was replaced by another object";
        EXPECT_TRUE(key.material->secret());
    }
}

} // namespace
