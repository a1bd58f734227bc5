// Interoperability with GnuPG at the level of the curve primitives: gpg makes the keys, the
// test reads the few packets it needs with the tests' own reader and checks both directions
// (gpg's ciphertexts and signatures accepted here, ours accepted by gpg).
#include <gtest/gtest.h>

#include "ec_test_util.h"
#include "support/gnupg_keys.h"
#include "support/pgp_packets.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/ecdsa.h"
#include "lib/crypto/eddsa.h"

using namespace ec_test;
using namespace qel_test;

namespace {

// A key packet taken apart: what the primitives need is in key, while fp and created are kept
// beside it because the fingerprint enters the ECDH derivation and the creation time goes into our
// own signatures.
struct PgpKey {
    pgp_pubkey_alg_t alg;
    pgp::ec::Key     key;
    bytes            fp;
    uint32_t         created = 0;
};

// Version 4 key packets of the EC algorithms, secret part unprotected.
PgpKey
parse_key(const Packet &pkt)
{
    // The reader moves through the fields in packet order, so no read may be moved or left out.
    // Mismatches are recorded with EXPECT because ASSERT cannot be used in a function that returns
    // a value; parsing then goes on, and SetUp checks the result.
    PgpKey out;
    Reader rd(pkt.body);
    EXPECT_EQ(rd.byte(), 4);
    for (int i = 0; i < 4; i++) {
        out.created = (out.created << 8) | rd.byte();
    }
    out.alg = static_cast<pgp_pubkey_alg_t>(rd.byte());
    auto oid = rd.take(rd.byte());
    // An unknown OID gives PGP_CURVE_MAX, which SetUp then catches when it compares the curve with
    // the expected one.
    out.key.curve = pgp::ec::Curve::by_OID(oid);
    out.key.p = rd.mpi();
    // Only ECDH keys carry the KDF field: a length of 3, a reserved 1, then the hash and the wrap
    // cipher.
    if (out.alg == PGP_PKA_ECDH) {
        EXPECT_EQ(rd.byte(), 3);
        EXPECT_EQ(rd.byte(), 1);
        out.key.kdf_hash_alg = static_cast<pgp_hash_alg_t>(rd.byte());
        out.key.key_wrap_alg = static_cast<pgp_symm_alg_t>(rd.byte());
    }
    // The fingerprint covers the public part only, so it has to be taken here, while the reader
    // stands just past that part and before any secret byte is read.
    out.fp = v4_fingerprint(pkt.body, rd.pos());
    // Tags 5 and 7 are the secret key and secret subkey packets; for a public packet x stays
    // empty. The checksum after the secret value is not read.
    if (pkt.tag == 5 || pkt.tag == 7) {
        EXPECT_EQ(rd.byte(), 0) << "secret key is protected";
        out.key.x = rd.mpi();
    }
    return out;
}

struct CurveSetup {
    const char *primary;  // gpg's algorithm name of the signing primary key
    const char *subkey;   // and of the encryption subkey
    pgp_curve_t sign_curve;
    pgp_curve_t enc_curve;
};

// Ed25519 can only sign and Curve25519 can only agree on keys, so the last row needs two names;
// the others use one curve for both roles.
const CurveSetup setups[] = {
  {"nistp256", "nistp256", PGP_CURVE_NIST_P_256, PGP_CURVE_NIST_P_256},
  {"nistp384", "nistp384", PGP_CURVE_NIST_P_384, PGP_CURVE_NIST_P_384},
  {"nistp521", "nistp521", PGP_CURVE_NIST_P_521, PGP_CURVE_NIST_P_521},
  {"brainpoolP256r1", "brainpoolP256r1", PGP_CURVE_BP256, PGP_CURVE_BP256},
  {"brainpoolP384r1", "brainpoolP384r1", PGP_CURVE_BP384, PGP_CURVE_BP384},
  {"brainpoolP512r1", "brainpoolP512r1", PGP_CURVE_BP512, PGP_CURVE_BP512},
  {"secp256k1", "secp256k1", PGP_CURVE_P256K1, PGP_CURVE_P256K1},
  {"ed25519", "cv25519", PGP_CURVE_ED25519, PGP_CURVE_25519},
};

// Each test case gets a new fixture, hence its own gpg home and its own pair of keys. SetUp fills
// primary_ and subkey_ before the body runs, and skips the body when gpg is not there.
class GnupgEc : public ::testing::TestWithParam<CurveSetup> {
  protected:
    void SetUp() override
    {
        if (!qel_test::have_gpg()) {
            GTEST_SKIP() << "gpg is not installed";
        }
        const CurveSetup &  s = GetParam();
        std::vector<Packet> keys;
        // A failed ASSERT inside the helper leaves only the helper, so without this wrapper SetUp
        // would go on to keys[0] and keys[1] of a list that may be empty.
        ASSERT_NO_FATAL_FAILURE(make_sign_and_encrypt_keys(
          home_, "EC Test <ec@example.org>", s.primary, s.subkey, fpr_, keys));
        primary_ = parse_key(keys[0]);
        subkey_ = parse_key(keys[1]);
        ASSERT_EQ(primary_.key.curve, s.sign_curve);
        ASSERT_EQ(subkey_.key.curve, s.enc_curve);
        ASSERT_EQ(subkey_.alg, PGP_PKA_ECDH);
        ASSERT_EQ(qel::bin_to_hex(primary_.fp), fpr_);
    }

    // The smallest hash gpg accepts for the signing curve.
    pgp_hash_alg_t sig_hash() const
    {
        auto min = pgp::ecdsa::get_min_hash(primary_.key.curve);
        // PGP_HASH_UNKNOWN means that no minimum is given for the curve, and SHA-256 is used.
        return min == PGP_HASH_UNKNOWN ? PGP_HASH_SHA256 : min;
    }

    GnupgHome   home_;
    std::string fpr_;
    PgpKey      primary_;
    PgpKey      subkey_;
    qel::RNG    rng_;
};

TEST_P(GnupgEc, KeysValidate)
{
    if (primary_.alg == PGP_PKA_EDDSA) {
        EXPECT_EQ(pgp::eddsa::validate_key(rng_, primary_.key, true), QEL_SUCCESS);
    } else {
        ASSERT_EQ(primary_.alg, PGP_PKA_ECDSA);
        EXPECT_EQ(pgp::ecdsa::validate_key(rng_, primary_.key, true), QEL_SUCCESS);
    }
    EXPECT_EQ(pgp::ecdh::validate_key(rng_, subkey_.key, true), QEL_SUCCESS);
    if (subkey_.key.curve == PGP_CURVE_25519) {
        EXPECT_TRUE(x25519_bits_tweaked(subkey_.key));
    }
    // gpg's parameters are the defaults of the curve.
    pgp::ec::Key defaults;
    ASSERT_TRUE(pgp::ecdh::set_params(defaults, subkey_.key.curve));
    EXPECT_EQ(subkey_.key.kdf_hash_alg, defaults.kdf_hash_alg);
    EXPECT_EQ(subkey_.key.key_wrap_alg, defaults.key_wrap_alg);
}

// gpg encrypts; the session key it reports is what the ECDH packet unwraps to. AES-256
// session keys pad to 40 bytes, AES-128 ones to 24.
TEST_P(GnupgEc, DecryptGnupgSessionKey)
{
    const bytes data = qel_test::to_bytes("secret message for the curve test\n");
    // An AES-256 block has 1 + 32 + 2 = 35 bytes and takes 5 bytes of padding; an AES-128 block
    // has 19 and also takes 5.
    for (const char *cipher : {"AES256", "AES"}) {
        SCOPED_TRACE(cipher);
        home_.passphrase = "";
        auto enc = home_.gpg_ok({"--trust-model", "always", "--cipher-algo", cipher, "--encrypt",
                                 "-r", fpr_, "--output", "-"},
                                data);
        auto pkts = read_packets(enc, Framing::stop_at_indefinite);
        ASSERT_FALSE(pkts.empty());
        ASSERT_EQ(pkts[0].tag, 1);
        Reader rd(pkts[0].body);
        ASSERT_EQ(rd.byte(), 3);
        EXPECT_EQ(rd.take(8), key_id(subkey_.fp));
        ASSERT_EQ(rd.byte(), PGP_PKA_ECDH);
        pgp::ecdh::Encrypted in;
        in.p = rd.mpi();
        in.m = rd.take(rd.byte());
        in.fp = subkey_.fp;

        qel::secure_bytes out;
        ASSERT_EQ(pgp::ecdh::decrypt_pkcs5(out, in, subkey_.key), QEL_SUCCESS);
        // Without this the size - 3 below could wrap around to a huge unsigned length.
        ASSERT_GE(out.size(), 3u);
        // Algorithm byte, key, 16-bit sum of the key bytes.
        EXPECT_EQ(key_checksum(out.data() + 1, out.size() - 3),
                  (unsigned(out[out.size() - 2]) << 8 | out[out.size() - 1]));

        auto res = home_.gpg({"--show-session-key", "--decrypt", "--output", "/dev/null"}, enc);
        ASSERT_EQ(res.status, 0) << res.err;
        const std::string reported = reported_session_key(res.err);
        ASSERT_FALSE(reported.empty()) << res.err;
        // gpg prints the algorithm number, a colon and the key in hex, for example 9: and 64
        // digits for AES-256; the checksum is left out.
        std::string ours = std::to_string(out[0]) + ":" +
                           qel::bin_to_hex(out.data() + 1, out.size() - 3);
        EXPECT_EQ(reported, ours);

        // The fingerprint is part of the derivation.
        in.fp[0] ^= 1;
        // A wrong fingerprint gives another key-encryption key, and the unwrap then fails its
        // integrity check.
        EXPECT_EQ(pgp::ecdh::decrypt_pkcs5(out, in, subkey_.key), QEL_ERROR_UNKNOWN);
    }
}

// We encrypt a session key to gpg's subkey and wrap a small message with it; gpg decrypts it.
TEST_P(GnupgEc, GnupgDecryptsOurSessionKey)
{
    for (uint8_t algo : {uint8_t(PGP_SA_AES_256), uint8_t(PGP_SA_AES_128)}) {
        SCOPED_TRACE(int(algo));
        const std::size_t keylen = algo == PGP_SA_AES_256 ? 32 : 16;
        qel::secure_bytes sk(keylen);
        rng_.get(sk.data(), sk.size());
        const qel::secure_bytes block = session_key_block(algo, sk);

        pgp::ec::Key pub = subkey_.key;
        // Encryption must work from the public half alone, so the secret is removed from the copy.
        pub.x.forget();
        pgp::ecdh::Encrypted enc;
        enc.fp = subkey_.fp;
        ASSERT_EQ(pgp::ecdh::encrypt_pkcs5(rng_, enc, block, pub), QEL_SUCCESS);

        bytes pkesk = pkesk_head(subkey_.fp, PGP_PKA_ECDH);
        put_mpi(pkesk, enc.p);
        pkesk.push_back(static_cast<uint8_t>(enc.m.size()));
        pkesk.insert(pkesk.end(), enc.m.begin(), enc.m.end());

        // Literal data and modification detection, CFB-encrypted.
        const bytes text = qel_test::to_bytes("hello from the curve test");
        bytes       prefix(16);
        rng_.get(prefix.data(), prefix.size());
        const bytes seipd = seipd_body(keylen == 32 ? "AES-256" : "AES-128", sk, prefix,
                                       packet(11, literal_body(text)));

        // The session key packet (tag 1) has to come before the encrypted data (tag 18), as gpg
        // needs the key when it reaches the data.
        bytes msg = packet(1, pkesk);
        auto  data = packet(18, seipd);
        msg.insert(msg.end(), data.begin(), data.end());
        auto res = home_.gpg({"--decrypt"}, msg);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, text);
    }
}

TEST_P(GnupgEc, VerifyGnupgSignature)
{
    const bytes data = qel_test::to_bytes("document signed by gpg\n");
    const auto  want = sig_hash();
    const char *digest_algo = want == PGP_HASH_SHA512 ? "SHA512" :
                              want == PGP_HASH_SHA384 ? "SHA384" :
                                                        "SHA256";
    const std::string datafile = home_.file("doc.txt");
    qel_test::write_file(datafile, data);
    // The exclamation mark makes gpg sign with exactly this key instead of picking a subkey
    // itself.
    home_.gpg_ok({"--digest-algo", digest_algo, "--detach-sign", "-u", fpr_ + "!", "--output",
                  home_.file("doc.sig"), datafile});
    auto pkts = read_packets(qel_test::read_file(home_.file("doc.sig")));
    ASSERT_EQ(pkts.size(), 1u);
    ASSERT_EQ(pkts[0].tag, 2);
    const bytes &   body = pkts[0].body;
    const V4SigHead head = read_v4_sig_head(body);
    ASSERT_EQ(head.version, 4);
    EXPECT_EQ(head.type, 0x00);
    ASSERT_EQ(head.pk_alg, primary_.alg);
    const auto         hash_alg = static_cast<pgp_hash_alg_t>(head.hash_alg);
    const bytes &      sig_start = head.start;
    const bytes &      left16 = head.left16;
    Reader             rd(body, head.values_at);
    pgp::ec::Signature sig;
    sig.r = rd.mpi();
    sig.s = rd.mpi();

    const auto hash = sig_digest(hash_alg, data, sig_start);
    // The packet repeats the first two bytes of the digest. If they differ, the digest was put
    // together wrongly, and a failure of verify below says nothing about the verifier.
    EXPECT_EQ(bytes(hash.begin(), hash.begin() + 2), left16);
    auto verify = [&](const qel::secure_bytes &h) {
        return primary_.alg == PGP_PKA_EDDSA ? pgp::eddsa::verify(sig, h, primary_.key)
                                             : pgp::ecdsa::verify(sig, hash_alg, h, primary_.key);
    };
    EXPECT_EQ(verify(hash), QEL_SUCCESS);
    auto other = sig_digest(hash_alg, qel_test::to_bytes("another document\n"), sig_start);
    EXPECT_EQ(verify(other), QEL_ERROR_INVALID_SIGNATURE);
}

TEST_P(GnupgEc, GnupgVerifiesOurSignature)
{
    const bytes    data = qel_test::to_bytes("document signed by qel\n");
    const auto     hash_alg = sig_hash();
    // Signed at the key's own creation time: gpg refuses signatures older than the key.
    const bytes start = v4_sig_start(primary_.alg, hash_alg, primary_.created, primary_.fp);
    // The digest covers start as well as the data, so start must be final before this call and the
    // same bytes must go into the packet below.
    const auto  hash = sig_digest(hash_alg, data, start);

    pgp::ec::Signature sig;
    if (primary_.alg == PGP_PKA_EDDSA) {
        ASSERT_EQ(pgp::eddsa::sign(rng_, sig, hash, primary_.key), QEL_SUCCESS);
    } else {
        ASSERT_EQ(pgp::ecdsa::sign(rng_, sig, hash_alg, hash, primary_.key), QEL_SUCCESS);
    }

    const std::string datafile = home_.file("ours.txt");
    const std::string sigfile = home_.file("ours.sig");
    qel_test::write_file(datafile, data);
    qel_test::write_file(sigfile, v4_sig_packet(start, primary_.fp, hash, {sig.r, sig.s}));
    auto res = home_.gpg({"--verify", sigfile, datafile});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(contains(res.err, "Good signature")) << res.err;

    // The same signature over other data is refused by gpg too.
    qel_test::write_file(datafile, qel_test::to_bytes("changed document\n"));
    res = home_.gpg({"--verify", sigfile, datafile});
    EXPECT_NE(res.status, 0);
    // The message is checked too, since a non-zero status alone could also mean a missing key or
    // an unreadable file.
    EXPECT_TRUE(contains(res.err, "BAD signature")) << res.err;
}

// googletest accepts only letters, digits and underscores here and wants unique names; the primary
// names meet both rules, and a new setup must too.
std::string
setup_name(const ::testing::TestParamInfo<CurveSetup> &info)
{
    return info.param.primary;
}

} // namespace

// Eight setups times five tests make 40 cases, each with its own key generation.
INSTANTIATE_TEST_SUITE_P(Curves, GnupgEc, ::testing::ValuesIn(setups), setup_name);
