// Interoperability with GnuPG at the level of the curve primitives: gpg makes the keys, the
// test reads the few packets it needs with a small reader of its own and checks both directions
// (gpg's ciphertexts and signatures accepted here, ours accepted by gpg).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <botan/cipher_mode.h>
#include <botan/hash.h>

#include "ec_test_util.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/ecdsa.h"
#include "lib/crypto/eddsa.h"

using namespace ec_test;
using qel_test::bytes;
using qel_test::GnupgHome;

namespace {

struct Packet {
    int   tag;
    bytes body;
};

// Packets with definite lengths (all that key exports, signatures and session-key packets use).
std::vector<Packet>
read_packets(const bytes &data, bool stop_at_indefinite = false)
{
    std::vector<Packet> out;
    std::size_t         pos = 0;
    while (pos < data.size()) {
        const uint8_t hdr = data[pos++];
        if (!(hdr & 0x80)) {
            ADD_FAILURE() << "not a packet header";
            return out;
        }
        int         tag;
        std::size_t len = 0;
        if (hdr & 0x40) {
            tag = hdr & 0x3F;
            const uint8_t b0 = data.at(pos++);
            if (b0 < 192) {
                len = b0;
            } else if (b0 < 224) {
                len = ((b0 - 192) << 8) + data.at(pos++) + 192;
            } else if (b0 == 255) {
                for (int i = 0; i < 4; i++) {
                    len = (len << 8) | data.at(pos++);
                }
            } else {
                if (!stop_at_indefinite) {
                    ADD_FAILURE() << "partial length";
                }
                return out;
            }
        } else {
            tag = (hdr >> 2) & 0x0F;
            const int lt = hdr & 3;
            if (lt == 3) {
                if (!stop_at_indefinite) {
                    ADD_FAILURE() << "indefinite length";
                }
                return out;
            }
            for (int i = 0; i < (1 << lt); i++) {
                len = (len << 8) | data.at(pos++);
            }
        }
        if (len > data.size() - pos) {
            ADD_FAILURE() << "truncated packet";
            return out;
        }
        out.push_back({tag, bytes(data.begin() + pos, data.begin() + pos + len)});
        pos += len;
    }
    return out;
}

bytes
packet(int tag, const bytes &body)
{
    bytes out = {static_cast<uint8_t>(0xC0 | tag), 0xFF};
    for (int i = 3; i >= 0; i--) {
        out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class Reader {
  public:
    explicit Reader(const bytes &b, std::size_t pos = 0) : b_(b), pos_(pos) {}
    uint8_t byte() { return b_.at(pos_++); }
    bytes   take(std::size_t n)
    {
        if (n > b_.size() - pos_) {
            throw std::out_of_range("short packet");
        }
        bytes out(b_.begin() + pos_, b_.begin() + pos_ + n);
        pos_ += n;
        return out;
    }
    pgp::mpi mpi()
    {
        std::size_t bits = byte() << 8;
        bits |= byte();
        auto v = take((bits + 7) / 8);
        return pgp::mpi(v);
    }
    std::size_t pos() const { return pos_; }

  private:
    const bytes &b_;
    std::size_t  pos_;
};

void
put_mpi(bytes &out, const pgp::mpi &m)
{
    std::size_t i = 0;
    while (i < m.size() && !m[i]) {
        i++;
    }
    const std::size_t bits = pgp::mpi(m.data() + i, m.size() - i).bits();
    out.push_back(static_cast<uint8_t>(bits >> 8));
    out.push_back(static_cast<uint8_t>(bits));
    out.insert(out.end(), m.data() + i, m.data() + m.size());
}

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
    PgpKey out;
    Reader rd(pkt.body);
    EXPECT_EQ(rd.byte(), 4);
    for (int i = 0; i < 4; i++) {
        out.created = (out.created << 8) | rd.byte();
    }
    out.alg = static_cast<pgp_pubkey_alg_t>(rd.byte());
    auto oid = rd.take(rd.byte());
    out.key.curve = pgp::ec::Curve::by_OID(oid);
    out.key.p = rd.mpi();
    if (out.alg == PGP_PKA_ECDH) {
        EXPECT_EQ(rd.byte(), 3);
        EXPECT_EQ(rd.byte(), 1);
        out.key.kdf_hash_alg = static_cast<pgp_hash_alg_t>(rd.byte());
        out.key.key_wrap_alg = static_cast<pgp_symm_alg_t>(rd.byte());
    }
    const std::size_t pub_len = rd.pos();
    bytes             hashed = {0x99, static_cast<uint8_t>(pub_len >> 8), static_cast<uint8_t>(pub_len)};
    hashed.insert(hashed.end(), pkt.body.begin(), pkt.body.begin() + pub_len);
    auto fp = digest("SHA-1", hashed);
    out.fp.assign(fp.begin(), fp.end());
    if (pkt.tag == 5 || pkt.tag == 7) {
        EXPECT_EQ(rd.byte(), 0) << "secret key is protected";
        out.key.x = rd.mpi();
    }
    return out;
}

// Primary key first, then subkeys.
std::vector<PgpKey>
parse_keys(const bytes &exported)
{
    std::vector<PgpKey> keys;
    for (const auto &pkt : read_packets(exported)) {
        if (pkt.tag == 5 || pkt.tag == 6 || pkt.tag == 7 || pkt.tag == 14) {
            keys.push_back(parse_key(pkt));
        }
    }
    return keys;
}

bytes
key_id(const bytes &fp)
{
    return bytes(fp.end() - 8, fp.end());
}

const char *
hash_name(pgp_hash_alg_t alg)
{
    switch (alg) {
    case PGP_HASH_SHA256:
        return "SHA-256";
    case PGP_HASH_SHA384:
        return "SHA-384";
    case PGP_HASH_SHA512:
        return "SHA-512";
    default:
        return "SHA-1";
    }
}

// Digest of a version 4 binary document signature over `data`; `sig_start` holds the packet
// body from the version byte to the end of the hashed subpackets.
qel::secure_bytes
sig_digest(pgp_hash_alg_t alg, const bytes &data, const bytes &sig_start)
{
    auto h = Botan::HashFunction::create_or_throw(hash_name(alg));
    h->update(data);
    h->update(sig_start);
    const uint32_t len = static_cast<uint32_t>(sig_start.size());
    const uint8_t  trailer[6] = {0x04, 0xFF, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                                uint8_t(len)};
    h->update(trailer, sizeof(trailer));
    return h->final();
}

struct CurveSetup {
    const char *primary;  // gpg's algorithm name of the signing primary key
    const char *subkey;   // and of the encryption subkey
    pgp_curve_t sign_curve;
    pgp_curve_t enc_curve;
};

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

class GnupgEc : public ::testing::TestWithParam<CurveSetup> {
  protected:
    void SetUp() override
    {
        if (!qel_test::have_gpg()) {
            GTEST_SKIP() << "gpg is not installed";
        }
        home_.passphrase = "";
        const CurveSetup &s = GetParam();
        fpr_ = home_.gen_key("EC Test <ec@example.org>", s.primary, "sign", "never");
        ASSERT_FALSE(fpr_.empty());
        home_.gpg_ok({"--quick-add-key", fpr_, s.subkey, "encr", "never"});
        auto keys = parse_keys(home_.gpg_ok({"--export-secret-keys", fpr_}));
        ASSERT_EQ(keys.size(), 2u);
        primary_ = keys[0];
        subkey_ = keys[1];
        ASSERT_EQ(primary_.key.curve, s.sign_curve);
        ASSERT_EQ(subkey_.key.curve, s.enc_curve);
        ASSERT_EQ(subkey_.alg, PGP_PKA_ECDH);
        ASSERT_EQ(qel::bin_to_hex(primary_.fp), fpr_);
    }

    // The smallest hash gpg accepts for the signing curve.
    pgp_hash_alg_t sig_hash() const
    {
        auto min = pgp::ecdsa::get_min_hash(primary_.key.curve);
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
    for (const char *cipher : {"AES256", "AES"}) {
        SCOPED_TRACE(cipher);
        home_.passphrase = "";
        auto enc = home_.gpg_ok({"--trust-model", "always", "--cipher-algo", cipher, "--encrypt",
                                 "-r", fpr_, "--output", "-"},
                                data);
        auto pkts = read_packets(enc, true);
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
        ASSERT_GE(out.size(), 3u);
        // Algorithm byte, key, 16-bit sum of the key bytes.
        unsigned sum = 0;
        for (std::size_t i = 1; i + 2 < out.size(); i++) {
            sum += out[i];
        }
        EXPECT_EQ((sum & 0xFFFF), (unsigned(out[out.size() - 2]) << 8 | out[out.size() - 1]));

        auto res = home_.gpg({"--show-session-key", "--decrypt", "--output", "/dev/null"}, enc);
        ASSERT_EQ(res.status, 0) << res.err;
        auto pos = res.err.find("session key: '");
        ASSERT_NE(pos, std::string::npos) << res.err;
        auto        end = res.err.find('\'', pos + 14);
        std::string reported = res.err.substr(pos + 14, end - pos - 14);
        std::string ours = std::to_string(out[0]) + ":" +
                           qel::bin_to_hex(out.data() + 1, out.size() - 3);
        EXPECT_EQ(reported, ours);

        // The fingerprint is part of the derivation.
        in.fp[0] ^= 1;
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
        qel::secure_bytes block = {algo};
        block.insert(block.end(), sk.begin(), sk.end());
        unsigned sum = 0;
        for (auto b : sk) {
            sum += b;
        }
        block.push_back(uint8_t(sum >> 8));
        block.push_back(uint8_t(sum));

        pgp::ec::Key pub = subkey_.key;
        pub.x.forget();
        pgp::ecdh::Encrypted enc;
        enc.fp = subkey_.fp;
        ASSERT_EQ(pgp::ecdh::encrypt_pkcs5(rng_, enc, block, pub), QEL_SUCCESS);

        bytes pkesk = {3};
        auto  kid = key_id(subkey_.fp);
        pkesk.insert(pkesk.end(), kid.begin(), kid.end());
        pkesk.push_back(PGP_PKA_ECDH);
        put_mpi(pkesk, enc.p);
        pkesk.push_back(static_cast<uint8_t>(enc.m.size()));
        pkesk.insert(pkesk.end(), enc.m.begin(), enc.m.end());

        // Literal data and modification detection, CFB-encrypted.
        const bytes text = qel_test::to_bytes("hello from the curve test");
        bytes       lit = {'b', 0, 0, 0, 0, 0};
        lit.insert(lit.end(), text.begin(), text.end());
        bytes plain(16);
        rng_.get(plain.data(), plain.size());
        plain.push_back(plain[14]);
        plain.push_back(plain[15]);
        auto litpkt = packet(11, lit);
        plain.insert(plain.end(), litpkt.begin(), litpkt.end());
        plain.push_back(0xD3);
        plain.push_back(0x14);
        auto mdc = digest("SHA-1", plain);
        plain.insert(plain.end(), mdc.begin(), mdc.end());
        auto mode = Botan::Cipher_Mode::create_or_throw(
          keylen == 32 ? "AES-256/CFB" : "AES-128/CFB", Botan::Cipher_Dir::Encryption);
        mode->set_key(sk);
        mode->start(bytes(16, 0));
        qel::secure_bytes ct(plain.begin(), plain.end());
        mode->finish(ct);
        bytes seipd = {1};
        seipd.insert(seipd.end(), ct.begin(), ct.end());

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
    home_.gpg_ok({"--digest-algo", digest_algo, "--detach-sign", "-u", fpr_ + "!", "--output",
                  home_.file("doc.sig"), datafile});
    auto pkts = read_packets(qel_test::read_file(home_.file("doc.sig")));
    ASSERT_EQ(pkts.size(), 1u);
    ASSERT_EQ(pkts[0].tag, 2);
    const bytes &body = pkts[0].body;
    Reader       rd(body);
    ASSERT_EQ(rd.byte(), 4);
    EXPECT_EQ(rd.byte(), 0x00);
    ASSERT_EQ(rd.byte(), primary_.alg);
    const auto  hash_alg = static_cast<pgp_hash_alg_t>(rd.byte());
    std::size_t hlen = rd.byte() << 8;
    hlen |= rd.byte();
    rd.take(hlen);
    const bytes sig_start(body.begin(), body.begin() + rd.pos());
    std::size_t ulen = rd.byte() << 8;
    ulen |= rd.byte();
    rd.take(ulen);
    const bytes       left16 = rd.take(2);
    pgp::ec::Signature sig;
    sig.r = rd.mpi();
    sig.s = rd.mpi();

    const auto hash = sig_digest(hash_alg, data, sig_start);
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
    const uint32_t now = primary_.created;
    bytes          hashed = {5, 2, uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now),
                    22, 33, 4};
    hashed.insert(hashed.end(), primary_.fp.begin(), primary_.fp.end());
    bytes body = {4, 0x00, primary_.alg, hash_alg, 0, static_cast<uint8_t>(hashed.size())};
    body.insert(body.end(), hashed.begin(), hashed.end());
    const auto hash = sig_digest(hash_alg, data, body);

    pgp::ec::Signature sig;
    if (primary_.alg == PGP_PKA_EDDSA) {
        ASSERT_EQ(pgp::eddsa::sign(rng_, sig, hash, primary_.key), QEL_SUCCESS);
    } else {
        ASSERT_EQ(pgp::ecdsa::sign(rng_, sig, hash_alg, hash, primary_.key), QEL_SUCCESS);
    }
    const auto kid = key_id(primary_.fp);
    bytes      unhashed = {9, 16};
    unhashed.insert(unhashed.end(), kid.begin(), kid.end());
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(unhashed.size()));
    body.insert(body.end(), unhashed.begin(), unhashed.end());
    body.push_back(hash[0]);
    body.push_back(hash[1]);
    put_mpi(body, sig.r);
    put_mpi(body, sig.s);

    const std::string datafile = home_.file("ours.txt");
    const std::string sigfile = home_.file("ours.sig");
    qel_test::write_file(datafile, data);
    qel_test::write_file(sigfile, packet(2, body));
    auto res = home_.gpg({"--verify", sigfile, datafile});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(contains(res.err, "Good signature")) << res.err;

    // The same signature over other data is refused by gpg too.
    qel_test::write_file(datafile, qel_test::to_bytes("changed document\n"));
    res = home_.gpg({"--verify", sigfile, datafile});
    EXPECT_NE(res.status, 0);
    EXPECT_TRUE(contains(res.err, "BAD signature")) << res.err;
}

std::string
setup_name(const ::testing::TestParamInfo<CurveSetup> &info)
{
    return info.param.primary;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Curves, GnupgEc, ::testing::ValuesIn(setups), setup_name);
