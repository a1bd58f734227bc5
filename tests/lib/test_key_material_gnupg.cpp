// Key material against GnuPG: for keys that gpg generates, the public and secret values read
// back and write back byte for byte, the grips equal the ones gpg lists, gpg's signatures and
// session keys are verified and decrypted here, and gpg accepts signatures and session keys
// made here.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/enc_material.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "lib/sig_material.h"
#include "key_material_test_util.h"
#include "material_test_util.h"

using namespace material_test;
using namespace keymat_test;
using qel_test::unhex;

namespace {

// One row of the parameter table at the end. The name also keys the cache of generated keys and
// becomes the suffix of the test name, so it must be unique and hold only letters, digits and
// underscores.
struct GpgKeyCase {
    const char *name;
    const char *primary; // signing primary key, as gpg --quick-gen-key names it
    const char *subkey;  // encryption subkey
    // OpenPGP algorithm IDs, compared with the algorithm byte of the exported packets: an ed25519
    // primary must read 22 and its cv25519 subkey 18.
    int         primary_alg;
    int         subkey_alg;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GpgKeyCase. Without it a failing case would be printed as raw bytes.
void
PrintTo(const GpgKeyCase &c, std::ostream *os)
{
    *os << c.name;
}

// The grp: lines of gpg --with-colons --with-keygrip, in key order.
std::vector<std::string>
gpg_grips(const std::string &listing)
{
    std::vector<std::string> grips;
    std::istringstream       in(listing);
    std::string              line;
    while (std::getline(in, line)) {
        if (line.rfind("grp:", 0) == 0) {
            // The grip is the last field and is closed by a colon, so it lies between the last two
            // colons. In "grp:::ABCD:" end is 10 and start is 5, which gives substr(6, 4), "ABCD".
            std::size_t end = line.rfind(':');
            std::size_t start = line.rfind(':', end - 1);
            grips.push_back(line.substr(start + 1, end - start - 1));
        }
    }
    return grips;
}

// Drops user IDs and signatures and keeps the stream order. For a key with one subkey, index 0 is
// therefore the primary and index 1 the subkey, the same order in which gpg_grips returns the
// grips.
std::vector<FramedPacket>
key_packets(const bytes &data, bool secret)
{
    std::vector<FramedPacket> out;
    for (auto &pkt : framed_packets(data)) {
        bool want = secret ? (pkt.tag == PGP_PKT_SECRET_KEY || pkt.tag == PGP_PKT_SECRET_SUBKEY)
                           : (pkt.tag == PGP_PKT_PUBLIC_KEY || pkt.tag == PGP_PKT_PUBLIC_SUBKEY);
        if (want) {
            out.push_back(pkt);
        }
    }
    return out;
}

// The version 4 key packet fields in front of the material: version, time, algorithm.
constexpr std::size_t KEY_HDR = 6;

// Uses EXPECT because the ASSERT macros need a function that returns void. An unknown algorithm
// therefore comes back as null, and callers have to check for it before they use the material.
std::unique_ptr<pgp::KeyMaterial>
public_material(const FramedPacket &pkt)
{
    EXPECT_GT(pkt.body.size(), KEY_HDR);
    EXPECT_EQ(pkt.body[0], 4);
    // Byte 0 is the version and bytes 1 to 4 the creation time, so the algorithm is at 5 and the
    // material starts at 6, which is KEY_HDR.
    auto mat = pgp::KeyMaterial::create(static_cast<pgp_pubkey_alg_t>(pkt.body[5]));
    EXPECT_NE(mat, nullptr);
    if (!mat) {
        return mat;
    }
    pgp_packet_body_t body(pkt.body.data() + KEY_HDR, pkt.body.size() - KEY_HDR);
    EXPECT_TRUE(mat->parse(body));
    // Nothing may remain after the public values. A parser that stopped early would otherwise pass
    // unnoticed.
    EXPECT_EQ(body.left(), 0u);
    return mat;
}

// An unprotected secret key packet: public values, usage 0, secret values, 2-byte checksum.
std::unique_ptr<pgp::KeyMaterial>
secret_material(const FramedPacket &pkt)
{
    auto mat = pgp::KeyMaterial::create(static_cast<pgp_pubkey_alg_t>(pkt.body.at(5)));
    EXPECT_NE(mat, nullptr);
    if (!mat) {
        return mat;
    }
    pgp_packet_body_t body(pkt.body.data() + KEY_HDR, pkt.body.size() - KEY_HDR);
    EXPECT_TRUE(mat->parse(body));
    // Starts at a non-zero value so that a failed read cannot look like usage 0, the mark of an
    // unprotected key.
    uint8_t usage = 0xFF;
    EXPECT_TRUE(body.get(usage));
    EXPECT_EQ(usage, 0) << "the secret key is protected";
    // Counted from the start of the material, not of the packet, which is why KEY_HDR is added
    // again when the bytes are compared below.
    std::size_t start = body.pos();
    EXPECT_TRUE(mat->parse_secret(body));
    EXPECT_TRUE(mat->secret());
    // parse_secret stops in front of the checksum, so exactly its two bytes are left.
    EXPECT_EQ(body.left(), 2u);
    // The written secret values are the bytes the checksum covers.
    bytes secret = secret_body(*mat);
    EXPECT_EQ(secret, bytes(pkt.body.begin() + KEY_HDR + start, pkt.body.end() - 2));
    // The checksum is the byte sum modulo 65536, and the 16-bit type does that reduction by
    // wrapping. It is stored high byte first: a sum of 0x1234 ends the packet with 0x12, 0x34.
    uint16_t sum = 0;
    for (auto b : secret) {
        sum += b;
    }
    EXPECT_EQ(pkt.body[pkt.body.size() - 2], sum >> 8);
    EXPECT_EQ(pkt.body[pkt.body.size() - 1], sum & 0xFF);
    return mat;
}

// A version 4 signature packet taken apart.
struct SigParts {
    pgp_pubkey_alg_t alg;
    pgp_hash_alg_t   halg;
    // As an offset from the packet start it is also the number of signature bytes that go into the
    // digest, and the length written in the trailer.
    std::size_t      hashed_end; // end of the hashed subpackets
    // The signature values follow these two bytes, so they begin at left_pos + 2.
    std::size_t      left_pos;   // the left 16 bits of the digest
};

// The fixed fields are version, type, algorithm, hash and a two-byte length of the hashed
// subpackets. With a length of 29, hashed_end is 6 + 29 = 35. If the unhashed length read at 35
// and 36 is 10, left_pos is 35 + 2 + 10 = 47 and the signature values begin at 49.
SigParts
split_sig(const bytes &b)
{
    SigParts parts{};
    EXPECT_GT(b.size(), 10u);
    EXPECT_EQ(b[0], 4);
    parts.alg = static_cast<pgp_pubkey_alg_t>(b[2]);
    parts.halg = static_cast<pgp_hash_alg_t>(b[3]);
    parts.hashed_end = 6 + ((b[4] << 8) | b[5]);
    // at() makes a wrong hashed length throw here instead of reading beyond the packet.
    std::size_t unhashed = (b.at(parts.hashed_end) << 8) | b.at(parts.hashed_end + 1);
    parts.left_pos = parts.hashed_end + 2 + unhashed;
    return parts;
}

// Rebuilds what a version 4 document signature hashes: the document, the signature packet from its
// version byte through the hashed subpackets, then a six-byte trailer. The order matters, since
// any other gives a digest that gpg would not accept.
qel::secure_bytes
document_digest(const bytes &doc, const bytes &sig, const SigParts &parts)
{
    auto hash = qel::Hash::create(parts.halg);
    hash->add(doc);
    hash->add(sig.data(), parts.hashed_end);
    uint8_t trailer[6] = {0x04, 0xFF, 0, 0, 0, 0};
    uint32_t len = static_cast<uint32_t>(parts.hashed_end);
    // The length is written big-endian, and each assignment keeps only the low byte of the shifted
    // value. For hashed_end 35 the trailer is 04 FF 00 00 00 23.
    trailer[2] = len >> 24;
    trailer[3] = len >> 16;
    trailer[4] = len >> 8;
    trailer[5] = len;
    hash->add(trailer, sizeof(trailer));
    auto out = hash->finish();
    return qel::secure_bytes(out.begin(), out.end());
}

// One GnuPG home per case, shared by the tests of that case: generating is the slow part.
struct GpgKeys {
    // Null until the keys of the case have been generated; SetUp uses this as its test.
    std::unique_ptr<qel_test::GnupgHome> home;
    std::string                          fpr;
    // Primary fingerprint first, then the subkey's; the session key test relies on index 1 being
    // the subkey.
    std::vector<std::string>             fprs;
};

// SetUp fills the cache on the first test of a case and hands later tests of that case the same
// home. Tests must therefore not alter the keys in it, and a file they write stays visible to the
// tests that follow.
class KeyMaterialGnupg : public testing::TestWithParam<GpgKeyCase> {
  protected:
    static std::map<std::string, GpgKeys> &cache()
    {
        static std::map<std::string, GpgKeys> keys;
        return keys;
    }

    // Destroys the homes when the suite ends rather than during static destruction at program
    // exit.
    static void TearDownTestSuite() { cache().clear(); }

    // A skip or a fatal failure in here keeps the test body from running, so the bodies can rely
    // on home_ and on two fingerprints.
    void SetUp() override
    {
        if (!qel_test::have_gpg()) {
            GTEST_SKIP() << "gpg is not installed";
        }
        const auto &param = GetParam();
        // operator[] adds an empty entry for a case not seen before, and its null home leads into
        // the generation below.
        auto &      keys = cache()[param.name];
        if (!keys.home) {
            keys.home = std::make_unique<qel_test::GnupgHome>();
            // Unprotected secret keys: their exported secret values are in the clear.
            keys.home->passphrase = "";
            std::string uid = std::string("keymat-") + param.name + " <keymat@example.org>";
            keys.fpr = keys.home->gen_key(uid, param.primary, "sign");
            ASSERT_FALSE(keys.fpr.empty());
            keys.home->gpg_ok({"--quick-add-key", keys.fpr, param.subkey, "encr", "never"});
            keys.fprs = keys.home->fingerprints(keys.fpr);
        }
        // Also stops the later tests of a case whose generation failed: the home is set by then,
        // but the fingerprint list is still empty.
        ASSERT_EQ(keys.fprs.size(), 2u);
        home_ = keys.home.get();
        fpr_ = keys.fpr;
        fprs_ = keys.fprs;
    }

    // Borrowed from the cache, which keeps the home alive until TearDownTestSuite.
    qel_test::GnupgHome *    home_ = nullptr;
    std::string              fpr_;
    std::vector<std::string> fprs_;
    qel::SecurityContext     ctx_;
};

TEST_P(KeyMaterialGnupg, GripsAndValuesMatchGnupg)
{
    const auto &param = GetParam();
    auto        listing = home_->gpg_ok({"--with-colons", "--with-keygrip", "-k", fpr_});
    auto        grips = gpg_grips(qel_test::to_string(listing));
    ASSERT_EQ(grips.size(), 2u);

    auto pub = key_packets(home_->gpg_ok({"--export", fpr_}), false);
    ASSERT_EQ(pub.size(), 2u);
    // Same order as the packets and the grips, so one index serves all three.
    const int algs[] = {param.primary_alg, param.subkey_alg};
    for (std::size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i ? "subkey" : "primary");
        ASSERT_EQ(pub[i].body.at(5), algs[i]);
        auto mat = public_material(pub[i]);
        ASSERT_NE(mat, nullptr);
        EXPECT_FALSE(mat->secret());
        // Writing the parsed values again must give the exported bytes exactly, including the
        // length prefix of each number.
        EXPECT_EQ(public_body(*mat), bytes(pub[i].body.begin() + KEY_HDR, pub[i].body.end()));
        EXPECT_EQ(qel::bin_to_hex(grip_of(*mat)), grips[i]);
        mat->validate(ctx_, true);
        EXPECT_TRUE(mat->valid());
    }

    auto sec = key_packets(home_->gpg_ok({"--export-secret-keys", fpr_}), true);
    ASSERT_EQ(sec.size(), 2u);
    for (std::size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i ? "secret subkey" : "secret primary");
        auto mat = secret_material(sec[i]);
        ASSERT_NE(mat, nullptr);
        // A grip is computed from public values alone, so the secret packet must give the same one
        // as the public packet.
        EXPECT_EQ(qel::bin_to_hex(grip_of(*mat)), grips[i]);
        mat->validate(ctx_, true);
        EXPECT_TRUE(mat->valid());
    }
}

TEST_P(KeyMaterialGnupg, SignaturesVerifyBothWays)
{
    auto sec = key_packets(home_->gpg_ok({"--export-secret-keys", fpr_}), true);
    ASSERT_EQ(sec.size(), 2u);
    auto signer = secret_material(sec[0]);
    ASSERT_NE(signer, nullptr);
    auto pubpkts = key_packets(home_->gpg_ok({"--export", fpr_}), false);
    auto verifier = public_material(pubpkts.at(0));

    const bytes doc = qel_test::to_bytes("a document signed by gpg and by us\n");
    std::string docfile = home_->file("doc.txt");
    std::string sigfile = home_->file("doc.sig");
    qel_test::write_file(docfile, doc);
    // The exclamation mark makes gpg sign with exactly this key instead of choosing a subkey
    // itself.
    home_->gpg_ok({"-u", fpr_ + "!", "--detach-sign", "-o", sigfile, docfile});
    FramedPacket sigpkt = first_packet(qel_test::read_file(sigfile), PGP_PKT_SIGNATURE);
    SigParts  parts = split_sig(sigpkt.body);
    ASSERT_EQ(parts.alg, GetParam().primary_alg);
    auto hash = document_digest(doc, sigpkt.body, parts);
    // Checked before any signature arithmetic, so a digest that was put together wrongly shows up
    // here and not as a failed verification.
    ASSERT_EQ(sigpkt.body.at(parts.left_pos), hash[0]);
    ASSERT_EQ(sigpkt.body.at(parts.left_pos + 1), hash[1]);

    // gpg's signature verifies here, and not over another document.
    auto              theirs = pgp::SigMaterial::create(parts.alg, parts.halg);
    pgp_packet_body_t in(sigpkt.body.data() + parts.left_pos + 2,
                         sigpkt.body.size() - parts.left_pos - 2);
    ASSERT_TRUE(theirs->parse(in));
    EXPECT_EQ(verifier->verify(ctx_, *theirs, hash), QEL_SUCCESS);
    // Built with the same signature header and trailer, so the document is the only difference.
    auto other = document_digest(qel_test::to_bytes("another document\n"), sigpkt.body, parts);
    {
        LogCapture log;
        EXPECT_NE(verifier->verify(ctx_, *theirs, other), QEL_SUCCESS);
    }

    // Our signature in place of gpg's verifies in gpg...
    auto ours = pgp::SigMaterial::create(parts.alg, parts.halg);
    // Signs the digest that covers gpg's own hashed subpackets, which is what allows the packet
    // head to be reused unchanged below.
    ASSERT_EQ(signer->sign(ctx_, *ours, hash), QEL_SUCCESS);
    EXPECT_EQ(verifier->verify(ctx_, *ours, hash), QEL_SUCCESS);
    pgp_packet_body_t out(PGP_PKT_SIGNATURE);
    ours->write(out);
    // Everything up to and including the left 16 bits of the digest. These two bytes still fit
    // because both signatures cover the same digest.
    bytes head(sigpkt.body.begin(), sigpkt.body.begin() + parts.left_pos + 2);
    bytes mine = cat(head, body_bytes(out));
    std::string oursig = home_->file("ours.sig");
    qel_test::write_file(oursig, new_packet(PGP_PKT_SIGNATURE, mine));
    auto res = home_->gpg({"--verify", oursig, docfile});
    EXPECT_EQ(res.status, 0) << res.err;

    // ...and with one bit of its last value changed it does not.
    bytes bad = mine;
    // Three bytes from the end is well inside the last value, so the packet still parses and only
    // the signature arithmetic can fail.
    bad[bad.size() - 3] ^= 0x01;
    std::string badsig = home_->file("bad.sig");
    qel_test::write_file(badsig, new_packet(PGP_PKT_SIGNATURE, bad));
    EXPECT_NE(home_->gpg({"--verify", badsig, docfile}).status, 0);
}

TEST_P(KeyMaterialGnupg, SessionKeysDecryptBothWays)
{
    auto sec = key_packets(home_->gpg_ok({"--export-secret-keys", fpr_}), true);
    ASSERT_EQ(sec.size(), 2u);
    auto recipient = secret_material(sec[1]);
    ASSERT_NE(recipient, nullptr);
    auto pubpkts = key_packets(home_->gpg_ok({"--export", fpr_}), false);
    auto encryptor = public_material(pubpkts.at(1));
    // ECDH derives its key-wrapping key from the recipient's fingerprint among other inputs, so
    // both directions need it.
    bytes subfp = unhex(fprs_[1]);

    const std::string text = "for the subkey only\n";
    std::string       plain = home_->file("plain.txt");
    std::string       msgfile = home_->file("msg.gpg");
    qel_test::write_file(plain, text);
    home_->gpg_ok({"--trust-model", "always", "-r", fpr_, "-e", "-o", msgfile, plain});
    bytes     msg = qel_test::read_file(msgfile);
    FramedPacket pkesk = framed_packets(msg).at(0);
    ASSERT_EQ(pkesk.tag, PGP_PKT_PK_SESSION_KEY);
    // The body starts with one version byte and an eight-byte key ID, so the algorithm is at 9 and
    // the encrypted values start at 10.
    ASSERT_EQ(pkesk.body.at(9), GetParam().subkey_alg);

    auto              enc = pgp::EncMaterial::create(static_cast<pgp_pubkey_alg_t>(pkesk.body[9]));
    pgp_packet_body_t in(pkesk.body.data() + 10, pkesk.body.size() - 10);
    ASSERT_TRUE(enc->parse(in));
    // The packet carries only a key ID, so parsing cannot supply the full fingerprint. It has to
    // be set before decrypt, or the derived key would differ.
    if (auto ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(enc.get())) {
        ecdh->enc.fp = subfp;
    }
    // gpg's session key decrypts here: cipher, key, checksum of the key bytes.
    qel::secure_bytes block;
    ASSERT_EQ(recipient->decrypt(ctx_, block, *enc), QEL_SUCCESS);
    ASSERT_GE(block.size(), 1u + 16 + 2);
    uint16_t sum = 0;
    // Leaves out the cipher byte in front and the two checksum bytes at the end. For a 32-byte key
    // the block has 35 bytes and i runs from 1 to 32.
    for (std::size_t i = 1; i + 2 < block.size(); i++) {
        sum += block[i];
    }
    EXPECT_EQ(block[block.size() - 2], sum >> 8);
    EXPECT_EQ(block[block.size() - 1], sum & 0xFF);

    // The same session key encrypted here replaces gpg's packet, and gpg decrypts the message.
    auto fresh = pgp::EncMaterial::create(static_cast<pgp_pubkey_alg_t>(pkesk.body[9]));
    if (auto ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(fresh.get())) {
        ecdh->enc.fp = subfp;
    }
    ASSERT_EQ(encryptor->encrypt(ctx_, *fresh, block), QEL_SUCCESS);
    pgp_packet_body_t out(PGP_PKT_PK_SESSION_KEY);
    fresh->write(out);
    bytes head(pkesk.body.begin(), pkesk.body.begin() + 10);
    // Skips the whole first packet with its header and keeps the encrypted data, which opens only
    // with the original session key.
    bytes rest(msg.begin() + pkesk.raw.size(), msg.end());
    std::string rebuilt = home_->file("rebuilt.gpg");
    qel_test::write_file(rebuilt,
                         cat(new_packet(PGP_PKT_PK_SESSION_KEY, cat(head, body_bytes(out))), rest));
    auto res = home_->gpg({"-d", rebuilt});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.text(), text);

    // A session key encrypted to another key of the family does not open the message.
    auto stranger = pgp::KeyMaterial::create(encryptor->alg());
    // Stays false for ElGamal, so this last part runs only for ECDH and RSA subkeys.
    bool made = false;
    if (encryptor->alg() == PGP_PKA_ECDH) {
        made = stranger->generate(ctx_, pgp::ECCKeyParams(encryptor->curve()));
    } else if (encryptor->alg() == PGP_PKA_RSA) {
        pgp::RSAKeyParams params;
        params.set_bits(2048);
        made = stranger->generate(ctx_, params);
    }
    if (made) {
        auto wrong = pgp::EncMaterial::create(encryptor->alg());
        if (auto ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(wrong.get())) {
            // Keeps the real subkey's fingerprint, so that the key encrypted to is the only thing
            // that differs.
            ecdh->enc.fp = subfp;
        }
        ASSERT_EQ(stranger->encrypt(ctx_, *wrong, block), QEL_SUCCESS);
        pgp_packet_body_t wout(PGP_PKT_PK_SESSION_KEY);
        wrong->write(wout);
        std::string strange = home_->file("stranger.gpg");
        qel_test::write_file(
          strange, cat(new_packet(PGP_PKT_PK_SESSION_KEY, cat(head, body_bytes(wout))), rest));
        // Compares the output rather than the exit status: what counts is that the plaintext does
        // not appear.
        EXPECT_NE(home_->gpg({"-d", strange}).text(), text);
    }
}

// The elliptic-curve rows, apart from ed25519_cv25519, give gpg the same curve name twice; the
// requested usage decides between ECDSA (19) for signing and ECDH (18) for encryption. The lambda
// turns each row's name into the test suffix.
INSTANTIATE_TEST_SUITE_P(
  Algorithms,
  KeyMaterialGnupg,
  testing::Values(GpgKeyCase{"rsa2048", "rsa2048", "rsa2048", 1, 1},
                  GpgKeyCase{"dsa2048_elg2048", "dsa2048", "elg2048", 17, 16},
                  GpgKeyCase{"ed25519_cv25519", "ed25519", "cv25519", 22, 18},
                  GpgKeyCase{"nistp256", "nistp256", "nistp256", 19, 18},
                  GpgKeyCase{"nistp384", "nistp384", "nistp384", 19, 18},
                  GpgKeyCase{"nistp521", "nistp521", "nistp521", 19, 18},
                  GpgKeyCase{"brainpoolP256r1", "brainpoolP256r1", "brainpoolP256r1", 19, 18},
                  GpgKeyCase{"brainpoolP384r1", "brainpoolP384r1", "brainpoolP384r1", 19, 18},
                  GpgKeyCase{"brainpoolP512r1", "brainpoolP512r1", "brainpoolP512r1", 19, 18},
                  GpgKeyCase{"secp256k1", "secp256k1", "secp256k1", 19, 18}),
  [](const testing::TestParamInfo<GpgKeyCase> &info) { return std::string(info.param.name); });

} // namespace
