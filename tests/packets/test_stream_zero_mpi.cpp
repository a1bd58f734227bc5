// Zero integers: the packet writer and reader agree on their form (a bit count of 0 and no value
// bytes), gpg reads and writes the same form, and a zero that arrives in key, signature or
// encrypted session-key material is refused by the material checks and operations, which never
// relied on the packet reader for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/enc_material.h"
#include "lib/key_material.h"
#include "lib/key_params.h"
#include "lib/sec_profile.h"
#include "lib/sig_material.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "packets/stream_test_util.h"
#include "support/gnupg_home.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace stream_test;
using qel_test::bytes_of;
using qel_test::unhex;

namespace {

pgp::mpi
zero()
{
    return pgp::mpi(bytes{0x00});
}

bytes
body_bytes(const pgp_packet_body_t &b)
{
    return bytes(b.data(), b.data() + b.size());
}

std::string
hex(const bytes &b)
{
    std::string out;
    char        buf[3];
    for (uint8_t c : b) {
        std::snprintf(buf, sizeof(buf), "%02X", c);
        out += buf;
    }
    return out;
}

} // namespace

// Fields after a zero stay in step: the writer puts no value byte after the bit count, and the
// reader takes none.
TEST(ZeroMpi, NeighbouringFieldsStayInStep)
{
    pgp_packet_body_t out(PGP_PKT_RESERVED);
    out.add(zero());
    out.add(pgp::mpi(bytes{0x00, 0x00, 0x00}));
    out.add(pgp::mpi(bytes{0x01}));
    out.add_byte(0x7E);
    ASSERT_EQ(body_bytes(out), unhex("0000 0000 000101 7E"));

    pgp_packet_body_t in(body_bytes(out));
    pgp::mpi          a, b, c;
    uint8_t           last = 0;
    LogCapture        log;
    ASSERT_TRUE(in.get(a));
    ASSERT_TRUE(in.get(b));
    ASSERT_TRUE(in.get(c));
    ASSERT_TRUE(in.get(last));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(bytes_of(a), bytes{0x00});
    EXPECT_EQ(bytes_of(b), bytes{0x00});
    EXPECT_EQ(bytes_of(c), bytes{0x01});
    EXPECT_EQ(last, 0x7E);
    EXPECT_EQ(in.left(), 0u);
}

// gpg lists the zero exponent of a key qel wrote as a value of 0 bits and derives the same key
// ID from it as the fingerprint over qel's bytes; what gpg exports of that key carries the zero in
// the same form, and qel reads it back.
TEST(ZeroMpi, GpgReadsAndWritesTheSameForm)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg is not installed";
    }
    bytes n = pattern(128, 5);
    n[0] |= 0x80;
    n[127] |= 0x01;
    pgp_packet_body_t key(PGP_PKT_PUBLIC_KEY);
    key.add_byte(4);
    key.add_uint32(0x5F000000);
    key.add_byte(PGP_PKA_RSA);
    key.add(pgp::mpi(n));
    key.add(zero());
    bytes body = body_bytes(key);
    ASSERT_EQ(body.size(), 6 + 2 + 128 + 2u);
    EXPECT_EQ(bytes(body.end() - 2, body.end()), unhex("0000"));

    qel::MemoryDest dst;
    key.write(dst.dst(), true);
    bytes pkt = dst.to_vector();
    ASSERT_EQ(pkt, qel_test::new_packet(PGP_PKT_PUBLIC_KEY, body));
    std::string keyid = hex(qel_test::key_id(qel_test::v4_fingerprint(body, body.size())));

    qel_test::GnupgHome home;
    std::string         path = home.file("zero.gpg");
    qel_test::write_file(path, pkt);
    std::string listed = home.gpg({"--list-packets", path}).text();
    EXPECT_NE(listed.find("pkey[1]: [0 bits]"), std::string::npos) << listed;
    EXPECT_NE(listed.find("keyid: " + keyid), std::string::npos) << listed;
    EXPECT_NE(listed.find("plen=" + std::to_string(body.size())), std::string::npos) << listed;

    // gpg keeps a key only with a user ID; its export is written by gpg itself.
    bytes with_uid = qel_test::cat({pkt, qel_test::new_packet(PGP_PKT_USER_ID,
                                                              qel_test::to_bytes("zero"))});
    qel_test::write_file(path, with_uid);
    home.gpg_ok({"--allow-non-selfsigned-uid", "--import", path});
    bytes exported = home.gpg_ok({"--allow-non-selfsigned-uid", "--export", keyid});
    auto  keys = qel_test::key_packets(exported);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].body, body);

    pgp_packet_body_t theirs(keys[0].body);
    theirs.skip(6);
    auto mat = pgp::KeyMaterial::create(PGP_PKA_RSA);
    ASSERT_TRUE(mat->parse(theirs));
    EXPECT_EQ(theirs.left(), 0u);
    auto &rsa = dynamic_cast<pgp::RSAKeyMaterial &>(*mat);
    EXPECT_EQ(bytes_of(rsa.n()), n);
    EXPECT_EQ(bytes_of(rsa.e()), bytes{0x00});
}

/* ---------------------------------------------------------------------------------------------
 * A zero in material: the packet reader lets it through (as it always let through a zero
 * written with a bit count that is too large), the material checks and operations refuse it.
 * ------------------------------------------------------------------------------------------- */

namespace {

// Rewrites the `index`th integer of a material body, after `prefix` leading bytes of other
// fields, as zero; whatever follows the integers is kept.
bytes
with_zero_at(const bytes &body, size_t prefix, size_t index)
{
    pgp_packet_body_t in(body);
    pgp_packet_body_t out(PGP_PKT_RESERVED);
    out.add(body.data(), prefix);
    in.skip(prefix);
    for (size_t i = 0; i <= index; i++) {
        pgp::mpi m;
        EXPECT_TRUE(in.get(m));
        out.add(i == index ? zero() : m);
    }
    out.add(in.cur(), in.left());
    return body_bytes(out);
}

struct Generated {
    const char *                      name;
    std::unique_ptr<pgp::KeyMaterial> mat;
    size_t                            pub_prefix; // bytes before the public integers
    size_t                            pub_count;
    size_t                            sec_count;
};

class ZeroMpiMaterial : public testing::Test {
  protected:
    static qel::SecurityContext *  ctx_;
    static std::vector<Generated> *keys_;

    static void
    SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        keys_ = new std::vector<Generated>();
        auto add = [](const char *name, pgp_pubkey_alg_t alg, const pgp::KeyParams &params,
                      size_t pub_count, size_t sec_count) {
            auto mat = pgp::KeyMaterial::create(alg);
            ASSERT_TRUE(mat->generate(*ctx_, params)) << name;
            pgp_packet_body_t pub(PGP_PKT_RESERVED);
            mat->write(pub);
            // Elliptic-curve material starts with the curve's OID.
            size_t prefix = pub_count == 1 ? 1 + pub.data()[0] : 0;
            keys_->push_back({name, std::move(mat), prefix, pub_count, sec_count});
        };
        pgp::RSAKeyParams rsa;
        rsa.set_bits(1024);
        add("rsa", PGP_PKA_RSA, rsa, 2, 4);
        pgp::DSAKeyParams dsa;
        dsa.set_bits(1024);
        dsa.set_qbits(160);
        add("dsa", PGP_PKA_DSA, dsa, 4, 1);
        pgp::EGKeyParams eg;
        eg.set_bits(1024);
        add("elgamal", PGP_PKA_ELGAMAL, eg, 3, 1);
        add("ecdsa p-256", PGP_PKA_ECDSA, pgp::ECDSAKeyParams(PGP_CURVE_NIST_P_256), 1, 1);
        add("eddsa", PGP_PKA_EDDSA, pgp::ECCKeyParams(PGP_CURVE_ED25519), 1, 1);
        add("ecdh curve25519", PGP_PKA_ECDH, pgp::ECCKeyParams(PGP_CURVE_25519), 1, 1);
        add("ecdh p-256", PGP_PKA_ECDH, pgp::ECCKeyParams(PGP_CURVE_NIST_P_256), 1, 1);
    }
    static void
    TearDownTestSuite()
    {
        delete keys_;
        delete ctx_;
    }
};
qel::SecurityContext *  ZeroMpiMaterial::ctx_ = nullptr;
std::vector<Generated> *ZeroMpiMaterial::keys_ = nullptr;

} // namespace

// Each public and each secret integer of each kind of key in turn becomes zero on the wire. The
// material reads it, writes it back byte for byte, and fails its check; the untouched key passes.
TEST_F(ZeroMpiMaterial, KeyMaterialWithAZeroIsReadAndRefused)
{
    ASSERT_EQ(keys_->size(), 7u) << "a key of the fixture could not be made";
    for (const auto &k : *keys_) {
        SCOPED_TRACE(k.name);
        pgp_packet_body_t pubw(PGP_PKT_RESERVED);
        k.mat->write(pubw);
        pgp_packet_body_t secw(PGP_PKT_RESERVED);
        k.mat->write_secret(secw);
        const bytes pub = body_bytes(pubw);
        const bytes sec = body_bytes(secw);

        // (which part, index); index SIZE_MAX leaves the key as it is.
        std::vector<std::pair<bool, size_t>> changes{{false, SIZE_MAX}};
        for (size_t i = 0; i < k.pub_count; i++) {
            changes.push_back({false, i});
        }
        for (size_t i = 0; i < k.sec_count; i++) {
            changes.push_back({true, i});
        }
        for (const auto &[secret, index] : changes) {
            SCOPED_TRACE(std::string(secret ? "secret " : "public ") + std::to_string(index));
            bool intact = index == SIZE_MAX;
            const bytes pub_in = intact || secret ? pub : with_zero_at(pub, k.pub_prefix, index);
            const bytes sec_in = intact || !secret ? sec : with_zero_at(sec, 0, index);

            auto              mat = pgp::KeyMaterial::create(k.mat->alg());
            pgp_packet_body_t pin(pub_in);
            pgp_packet_body_t sin(sec_in);
            {
                LogCapture log;
                ASSERT_TRUE(mat->parse(pin));
                ASSERT_TRUE(mat->parse_secret(sin));
                EXPECT_EQ(log.text(), "");
            }
            EXPECT_EQ(pin.left(), 0u);
            EXPECT_EQ(sin.left(), 0u);

            pgp_packet_body_t pubr(PGP_PKT_RESERVED);
            mat->write(pubr);
            pgp_packet_body_t secr(PGP_PKT_RESERVED);
            mat->write_secret(secr);
            EXPECT_EQ(body_bytes(pubr), pub_in);
            EXPECT_EQ(body_bytes(secr), sec_in);

            {
                LogCapture log;
                mat->validate(*ctx_, true);
            }
            // Every stored value counts, RSA's d and u included: they are written back and a
            // peer's CRT computation uses them.
            EXPECT_EQ(mat->valid(), intact);
        }
    }
}

// A zero in each value of a signature: read, written back unchanged, and never verified.
TEST_F(ZeroMpiMaterial, SignatureWithAZeroIsReadAndRefused)
{
    qel::secure_bytes hash(32);
    for (size_t i = 0; i < hash.size(); i++) {
        hash[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    size_t signers = 0;
    for (const auto &k : *keys_) {
        pgp_pubkey_alg_t alg = k.mat->alg();
        if (alg == PGP_PKA_ELGAMAL || alg == PGP_PKA_ECDH) {
            continue;
        }
        SCOPED_TRACE(k.name);
        signers++;
        auto sig = pgp::SigMaterial::create(alg, PGP_HASH_SHA256);
        ASSERT_NE(sig, nullptr);
        ASSERT_EQ(k.mat->sign(*ctx_, *sig, hash), QEL_SUCCESS);
        ASSERT_EQ(k.mat->verify(*ctx_, *sig, hash), QEL_SUCCESS);
        pgp_packet_body_t sigw(PGP_PKT_RESERVED);
        sig->write(sigw);
        const bytes wire = body_bytes(sigw);

        size_t count = alg == PGP_PKA_RSA ? 1 : 2;
        for (size_t index = 0; index < count; index++) {
            SCOPED_TRACE(index);
            const bytes       zeroed = with_zero_at(wire, 0, index);
            auto              got = pgp::SigMaterial::create(alg, PGP_HASH_SHA256);
            pgp_packet_body_t in(zeroed);
            ASSERT_TRUE(got->parse(in));
            EXPECT_EQ(in.left(), 0u);
            pgp_packet_body_t back(PGP_PKT_RESERVED);
            got->write(back);
            EXPECT_EQ(body_bytes(back), zeroed);
            LogCapture log;
            EXPECT_NE(k.mat->verify(*ctx_, *got, hash), QEL_SUCCESS);
        }
    }
    EXPECT_EQ(signers, 4u);
}

// A zero in each integer of an encrypted session key: read, written back unchanged, and never
// decrypted.
TEST_F(ZeroMpiMaterial, EncryptedSessionKeyWithAZeroIsReadAndRefused)
{
    qel::secure_bytes data(35);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 11 + 9);
    }
    // ECDH derives its key-encryption key from the recipient's fingerprint as well.
    const std::vector<uint8_t> fp(20, 0x11);
    auto                       with_fp = [&](pgp::EncMaterial &enc) {
        if (auto ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(&enc)) {
            ecdh->enc.fp = fp;
        }
    };
    size_t recipients = 0;
    for (const auto &k : *keys_) {
        pgp_pubkey_alg_t alg = k.mat->alg();
        if (alg != PGP_PKA_RSA && alg != PGP_PKA_ELGAMAL && alg != PGP_PKA_ECDH) {
            continue;
        }
        SCOPED_TRACE(k.name);
        recipients++;
        auto enc = pgp::EncMaterial::create(alg);
        ASSERT_NE(enc, nullptr);
        with_fp(*enc);
        ASSERT_EQ(k.mat->encrypt(*ctx_, *enc, data), QEL_SUCCESS);
        qel::secure_bytes out;
        ASSERT_EQ(k.mat->decrypt(*ctx_, out, *enc), QEL_SUCCESS);
        ASSERT_EQ(out, data);
        pgp_packet_body_t encw(PGP_PKT_RESERVED);
        enc->write(encw);
        const bytes wire = body_bytes(encw);

        // ElGamal has g and m; RSA has m; ECDH has the ephemeral point, then the wrapped key.
        size_t count = alg == PGP_PKA_ELGAMAL ? 2 : 1;
        for (size_t index = 0; index < count; index++) {
            SCOPED_TRACE(index);
            const bytes       zeroed = with_zero_at(wire, 0, index);
            auto              got = pgp::EncMaterial::create(alg);
            pgp_packet_body_t in(zeroed);
            ASSERT_TRUE(got->parse(in));
            EXPECT_EQ(in.left(), 0u);
            with_fp(*got);
            pgp_packet_body_t back(PGP_PKT_RESERVED);
            got->write(back);
            EXPECT_EQ(body_bytes(back), zeroed);
            qel::secure_bytes dec;
            LogCapture        log;
            EXPECT_NE(k.mat->decrypt(*ctx_, dec, *got), QEL_SUCCESS);
        }
    }
    EXPECT_EQ(recipients, 4u);
}
