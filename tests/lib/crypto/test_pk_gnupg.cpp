// Interoperability with GnuPG at the level of the RSA, DSA and ElGamal primitives: gpg makes the
// keys, the test reads the few packets it needs with the tests' own reader and checks both
// directions (gpg's signatures and session keys accepted here, ours accepted by gpg).
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "lib/crypto/dsa.h"
#include "lib/crypto/elgamal.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/rsa.h"
#include "pk_test_util.h"
#include "support/gnupg_keys.h"
#include "support/pgp_packets.h"

using namespace pk_test;
using namespace qel_test;

namespace {

// One version 4 key packet of RSA, DSA or ElGamal, secret part unprotected.
struct PgpKey {
    // Tells which one of the three key members below parse_key() has filled; the other two keep
    // their default state.
    pgp_pubkey_alg_t alg = PGP_PKA_NOTHING;
    pgp::rsa::Key    rsa;
    pgp::dsa::Key    dsa;
    pgp::eg::Key     eg;
    bytes            fp;
};

// Reads the fields strictly in packet order, as each integer's position depends on the length of
// the one before. Public packets stop after the fingerprint, while tags 5 and 7 (secret key and
// secret subkey) go on to the secret integers. An unexpected algorithm records a failure and
// returns early, with alg set but no key values or fingerprint.
PgpKey
parse_key(const Packet &pkt)
{
    PgpKey out;
    Reader rd(pkt.body);
    EXPECT_EQ(rd.byte(), 4);
    // Skips the four-byte creation time; it still counts in the fingerprint, which is computed
    // over the packet body.
    rd.take(4);
    out.alg = static_cast<pgp_pubkey_alg_t>(rd.byte());
    switch (out.alg) {
    case PGP_PKA_RSA:
        out.rsa.n = rd.mpi();
        out.rsa.e = rd.mpi();
        break;
    case PGP_PKA_DSA:
        out.dsa.p = rd.mpi();
        out.dsa.q = rd.mpi();
        out.dsa.g = rd.mpi();
        out.dsa.y = rd.mpi();
        break;
    case PGP_PKA_ELGAMAL:
        out.eg.p = rd.mpi();
        out.eg.g = rd.mpi();
        out.eg.y = rd.mpi();
        break;
    default:
        ADD_FAILURE() << "unexpected algorithm " << int(out.alg);
        return out;
    }
    // Must come before any secret field is read: at this moment the reader stands at the end of
    // the public integers, which is where the fingerprinted part ends.
    out.fp = v4_fingerprint(pkt.body, rd.pos());
    if (pkt.tag == 5 || pkt.tag == 7) {
        // Zero means that the secret integers follow in the clear. With any other value the reads
        // below would take protection parameters for key material.
        EXPECT_EQ(rd.byte(), 0) << "secret key is protected";
        switch (out.alg) {
        case PGP_PKA_RSA:
            out.rsa.d = rd.mpi();
            out.rsa.p = rd.mpi();
            out.rsa.q = rd.mpi();
            out.rsa.u = rd.mpi();
            break;
        case PGP_PKA_DSA:
            out.dsa.x = rd.mpi();
            break;
        // Only ElGamal gets here, because the first switch has already returned for algorithms
        // outside the three.
        default:
            out.eg.x = rd.mpi();
            break;
        }
    }
    return out;
}

struct PkSetup {
    const char *     name;
    const char *     primary; // gpg's algorithm name of the signing primary key
    const char *     subkey;  // and of the encryption subkey
    pgp_pubkey_alg_t sign_alg;
    pgp_pubkey_alg_t enc_alg;
    pgp_hash_alg_t   hash;    // what the signatures of the tests use
};

const PkSetup setups[] = {
  {"rsa", "rsa2048", "rsa2048", PGP_PKA_RSA, PGP_PKA_RSA, PGP_HASH_SHA256},
  // gpg's 256-bit q with SHA-512: only the leading 32 bytes of the digest count.
  {"dsa_elg", "dsa2048", "elg2048", PGP_PKA_DSA, PGP_PKA_ELGAMAL, PGP_HASH_SHA512},
};

// gtest finds this overload by the argument's type and prints the short name in its messages
// instead of a dump of the struct's bytes.
void
PrintTo(const PkSetup &s, std::ostream *os)
{
    *os << s.name;
}

// gtest builds a new fixture for each test, so every test has its own gpg home and runs the key
// setup again. SetUp() parses the primary key and the subkey with their secret parts;
// gpg_signature() then takes apart a signature made by gpg, and our_signature() builds one for gpg
// to check.
class GnupgPk : public ::testing::TestWithParam<PkSetup> {
  protected:
    void SetUp() override
    {
        // A skip in SetUp() also keeps the test body from running, so the tests need no check of
        // their own.
        if (!qel_test::have_gpg()) {
            GTEST_SKIP() << "gpg is not installed";
        }
        const PkSetup &     s = GetParam();
        std::vector<Packet> keys;
        // A fatal failure inside the helper only leaves the helper. The wrapper ends SetUp() as
        // well, before keys[0] and keys[1] are read from a list that may be empty.
        ASSERT_NO_FATAL_FAILURE(make_sign_and_encrypt_keys(
          home_, "PK Test <pk@example.org>", s.primary, s.subkey, fpr_, keys));
        primary_ = parse_key(keys[0]);
        subkey_ = parse_key(keys[1]);
        ASSERT_EQ(primary_.alg, s.sign_alg);
        ASSERT_EQ(subkey_.alg, s.enc_alg);
        // Compares with the fingerprint obtained during key setup, in the uppercase that
        // bin_to_hex() gives by default. A match shows that the public part was cut at the right
        // byte.
        ASSERT_EQ(qel::bin_to_hex(primary_.fp), fpr_);
    }

    // A detached binary signature of gpg over `data`: the digest it covers and the values.
    struct GpgSig {
        pgp_hash_alg_t      hash;
        qel::secure_bytes   digest;
        bytes               left16;
        pgp::rsa::Signature rsa;
        pgp::dsa::Signature dsa;
    };
    GpgSig gpg_signature(const bytes &data)
    {
        const std::string hash = GetParam().hash == PGP_HASH_SHA512 ? "SHA512" : "SHA256";
        auto pkts = read_packets(
          home_.gpg_ok({"--digest-algo", hash, "--detach-sign", "--output", "-"}, data),
          Framing::stop_at_indefinite);
        GpgSig out;
        // Not an ASSERT, since gtest's fatal checks need a function that returns void; the
        // explicit return below protects the access to pkts[0].
        EXPECT_EQ(pkts.size(), 1u);
        if (pkts.empty()) {
            return out;
        }
        const bytes &   body = pkts[0].body;
        const V4SigHead head = read_v4_sig_head(body);
        EXPECT_EQ(head.version, 4);
        EXPECT_EQ(head.type, PGP_SIG_BINARY);
        EXPECT_EQ(head.pk_alg, primary_.alg);
        // Taken from the packet and not from the parameter, so that the test can tell whether gpg
        // really used the requested hash.
        out.hash = static_cast<pgp_hash_alg_t>(head.hash_alg);
        const bytes &start = head.start;
        out.left16 = head.left16;
        Reader rd(body, head.values_at);
        if (primary_.alg == PGP_PKA_RSA) {
            out.rsa.s = rd.mpi();
        } else {
            out.dsa.r = rd.mpi();
            out.dsa.s = rd.mpi();
        }
        // The packet carries only two bytes of the digest, so the whole of it is computed again
        // from the data and the signed start of the signature packet.
        out.digest = sig_digest(out.hash, data, start);
        return out;
    }

    // Our detached signature over `data` with the primary key, as a packet.
    bytes our_signature(const bytes &data)
    {
        const pgp_hash_alg_t hash = GetParam().hash;
        // Built once and used for both the digest and the packet. The two must contain the same
        // bytes, including the time, or gpg would compute another digest.
        const bytes          start = v4_sig_start(primary_.alg, hash,
                                         static_cast<uint32_t>(std::time(nullptr)), primary_.fp);
        const qel::secure_bytes dig = sig_digest(hash, data, start);
        if (primary_.alg == PGP_PKA_RSA) {
            pgp::rsa::Signature sig;
            // RSA needs the hash algorithm besides the digest because PKCS #1 v1.5 padding encodes
            // it; the DSA call below takes the digest alone.
            EXPECT_EQ(primary_.rsa.sign_pkcs1(rng_, sig, hash, dig), QEL_SUCCESS);
            return v4_sig_packet(start, primary_.fp, dig, {sig.s});
        }
        pgp::dsa::Signature sig;
        EXPECT_EQ(primary_.dsa.sign(rng_, sig, dig), QEL_SUCCESS);
        return v4_sig_packet(start, primary_.fp, dig, {sig.r, sig.s});
    }

    GnupgHome   home_;
    std::string fpr_;
    PgpKey      primary_;
    PgpKey      subkey_;
    qel::RNG    rng_;
};

TEST_P(GnupgPk, KeysValidate)
{
    if (primary_.alg == PGP_PKA_RSA) {
        EXPECT_EQ(primary_.rsa.validate(rng_, true), QEL_SUCCESS);
        EXPECT_EQ(subkey_.rsa.validate(rng_, true), QEL_SUCCESS);
        // gpg keeps the OpenPGP order of the primes too.
        for (const auto *k : {&primary_.rsa, &subkey_.rsa}) {
            EXPECT_LT(big(k->p), big(k->q));
            // u is the inverse of p modulo q: with p = 5 and q = 7 it would be 3, as 3 * 5 = 15
            // leaves 1.
            EXPECT_EQ((big(k->u) * big(k->p)) % big(k->q), Botan::BigInt(1));
        }
    } else {
        EXPECT_EQ(primary_.dsa.validate(rng_, true), QEL_SUCCESS);
        // Confirms the size that makes the SHA-512 setup a test of digest truncation, from 64
        // bytes to 32.
        EXPECT_EQ(primary_.dsa.q.bits(), 256u);
        EXPECT_TRUE(subkey_.eg.validate(rng_, true));
    }
}

TEST_P(GnupgPk, VerifyGnupgSignature)
{
    const bytes data = qel_test::to_bytes("signed by gpg\n");
    GpgSig      sig = gpg_signature(data);
    ASSERT_EQ(sig.hash, GetParam().hash);
    // Checks the rebuilt digest first, so that a hashing mistake shows up here and not as a
    // rejected signature below.
    ASSERT_EQ(bytes(sig.digest.begin(), sig.digest.begin() + 2), sig.left16);

    qel::secure_bytes other = sig.digest;
    // The changed bit has to lie in the leading 32 bytes. DSA with a 256-bit q ignores the rest of
    // a SHA-512 digest, so a change in byte 40 would still verify.
    other[1] ^= 0x01;
    if (primary_.alg == PGP_PKA_RSA) {
        EXPECT_EQ(primary_.rsa.verify_pkcs1(sig.rsa, sig.hash, sig.digest), QEL_SUCCESS);
        EXPECT_EQ(primary_.rsa.verify_pkcs1(sig.rsa, sig.hash, other),
                  QEL_ERROR_INVALID_SIGNATURE);
    } else {
        EXPECT_EQ(primary_.dsa.verify(sig.dsa, sig.digest), QEL_SUCCESS);
        EXPECT_EQ(primary_.dsa.verify(sig.dsa, other), QEL_ERROR_INVALID_SIGNATURE);
    }
}

TEST_P(GnupgPk, GnupgVerifiesOurSignature)
{
    qel_test::TempDir dir;
    const bytes       data = qel_test::to_bytes("signed by qel\n");
    qel_test::write_file(dir.file("data"), data);
    qel_test::write_file(dir.file("data.sig"), our_signature(data));
    auto res = home_.gpg({"--verify", dir.file("data.sig"), dir.file("data")});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.err.find("Good signature"), std::string::npos) << res.err;

    // The same signature over other data is refused.
    qel_test::write_file(dir.file("data"), qel_test::to_bytes("signed by qel!\n"));
    res = home_.gpg({"--verify", dir.file("data.sig"), dir.file("data")});
    // The status alone would not do, since gpg also fails on a signature it cannot parse; the
    // message shows that it was read and found wrong.
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("BAD signature"), std::string::npos) << res.err;
}

// gpg encrypts; what its session-key packet decrypts to is the session key that it reports,
// framed by the algorithm byte and the 16-bit sum of the key bytes.
TEST_P(GnupgPk, DecryptGnupgSessionKey)
{
    const bytes data = qel_test::to_bytes("secret message for the test\n");
    auto        enc = home_.gpg_ok({"--trust-model", "always", "--cipher-algo", "AES256",
                                    "--encrypt", "-r", fpr_, "--output", "-"},
                                   data);
    auto pkts = read_packets(enc, Framing::stop_at_indefinite);
    ASSERT_FALSE(pkts.empty());
    ASSERT_EQ(pkts[0].tag, 1);
    Reader rd(pkts[0].body);
    ASSERT_EQ(rd.byte(), 3);
    // The recipient must be the subkey, not the primary key, because the subkey's secret part is
    // used below.
    EXPECT_EQ(rd.take(8), key_id(subkey_.fp));
    ASSERT_EQ(rd.byte(), subkey_.alg);

    qel::secure_bytes out;
    if (subkey_.alg == PGP_PKA_RSA) {
        pgp::rsa::Encrypted in;
        in.m = rd.mpi();
        ASSERT_EQ(subkey_.rsa.decrypt_pkcs1(rng_, out, in), QEL_SUCCESS);
    } else {
        pgp::eg::Encrypted in;
        in.g = rd.mpi();
        in.m = rd.mpi();
        ASSERT_EQ(subkey_.eg.decrypt_pkcs1(rng_, out, in), QEL_SUCCESS);
    }
    // One algorithm byte, 32 key bytes and two checksum bytes.
    ASSERT_EQ(out.size(), 35u);
    EXPECT_EQ(out[0], PGP_SA_AES_256);
    // The sum is stored high byte first. For example, 32 key bytes of 0xff add up to 8160, or
    // 0x1fe0, stored as 0x1f and 0xe0.
    EXPECT_EQ(key_checksum(out.data() + 1, 32), (unsigned(out[33]) << 8) | out[34]);

    auto res = home_.gpg({"--show-session-key", "--decrypt", "--output", "/dev/null"}, enc);
    ASSERT_EQ(res.status, 0) << res.err;
    const std::string reported = reported_session_key(res.err);
    ASSERT_FALSE(reported.empty()) << res.err;
    // 9 is the OpenPGP number of AES-256, and the key follows in uppercase hex.
    EXPECT_EQ(reported, "9:" + qel::bin_to_hex(out.data() + 1, 32));
}

// We encrypt a session key to gpg's subkey and protect a small message with it; gpg decrypts it.
TEST_P(GnupgPk, GnupgDecryptsOurSessionKey)
{
    qel::secure_bytes sk(32);
    rng_.get(sk.data(), sk.size());
    const qel::secure_bytes block = session_key_block(PGP_SA_AES_256, sk);

    bytes pkesk = pkesk_head(subkey_.fp, subkey_.alg);
    if (subkey_.alg == PGP_PKA_RSA) {
        // Only n and e are copied, so encryption has to work without any secret value.
        pgp::rsa::Key pub;
        pub.n = subkey_.rsa.n;
        pub.e = subkey_.rsa.e;
        pgp::rsa::Encrypted enc;
        ASSERT_EQ(pub.encrypt_pkcs1(rng_, enc, block), QEL_SUCCESS);
        put_mpi(pkesk, enc.m);
    } else {
        pgp::eg::Key pub = subkey_.eg;
        // The copy brought the secret x along; clearing it leaves a public key, as in the RSA
        // branch.
        pub.x = pgp::mpi();
        pgp::eg::Encrypted enc;
        ASSERT_EQ(pub.encrypt_pkcs1(rng_, enc, block), QEL_SUCCESS);
        put_mpi(pkesk, enc.g);
        put_mpi(pkesk, enc.m);
    }

    // Literal data and modification detection, CFB-encrypted.
    const bytes text = qel_test::to_bytes("hello from the public-key test");
    // One AES block of random bytes, which the CFB encryption puts in front of the data.
    bytes       prefix(16);
    rng_.get(prefix.data(), prefix.size());
    const bytes seipd = seipd_body("AES-256", sk, prefix, packet(11, literal_body(text)));
    bytes       msg = packet(1, pkesk);
    const bytes data = packet(18, seipd);
    // The session key packet goes first, as gpg needs the key before it reaches the encrypted
    // data.
    msg.insert(msg.end(), data.begin(), data.end());
    auto res = home_.gpg({"--decrypt"}, msg);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, text);
}

// Each setup's name becomes the suffix of its test names, such as KeysValidate/rsa. gtest accepts
// only letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Algorithms,
                         GnupgPk,
                         ::testing::ValuesIn(setups),
                         [](const ::testing::TestParamInfo<PkSetup> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
