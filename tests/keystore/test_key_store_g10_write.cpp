// Writing S-expression key files: the builders' encodings, the file of every key family read
// back by the reader, protected files with their fresh salts, IVs and integrity hash, refused
// keys; G10 keys that unlock, protect and unprotect through their file and report the
// protection the file has; and G10 directories saved with one file per key.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keystore/g10_formats.h"
#include "keystore/key_store_g10.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/exception.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::contains;

// A byte-string literal with its NUL bytes.
#define LIT(s) std::string(s, sizeof(s) - 1)

namespace {

// The fixtures set the context clock to this instant, so the protected-at stamp of a written file
// is known beforehand. STAMP spells the same moment and has to change together with it; its 15
// characters are also the length that the expected file tails announce.
constexpr uint64_t    NOW = 1800000000; // 2027-01-15 08:00:00 UTC
const std::string     STAMP = "20270115T080000";
// Log lines name the source by this path without an extension, directly followed by a colon. The
// refusal tests build the prefix "[function() SOURCE:" from it.
const std::string     SOURCE = "src/keystore/key_store_g10";

// Takes the length explicitly, so NUL bytes inside salts, digests and key files survive. The
// results are then compared as whole strings, with gtest printing both sides on a mismatch.
std::string
str(const uint8_t *data, size_t len)
{
    return std::string(reinterpret_cast<const char *>(data), len);
}

// Accepts containers that offer data() and size(), such as vectors, secure_bytes and the data of a
// raw packet, and hands over to the overload above.
template <typename Bytes>
std::string
str(const Bytes &b)
{
    return str(b.data(), b.size());
}

// A plain literal passed here is cut at its first NUL, because it becomes a std::string through
// const char *. Values such as 01 00 01 therefore have to be wrapped in LIT.
pgp::mpi
mpi_of(const std::string &bytes)
{
    return pgp::mpi(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Serialises the list in its canonical form, where each string is written as its decimal length, a
// colon and the raw bytes. A failed write is reported as a test failure, but whatever the
// destination holds is still returned.
std::string
canon(const gnupg_sexp_t &list)
{
    qel::MemoryDest dst;
    EXPECT_TRUE(list.write(dst.dst()));
    auto v = dst.to_vector();
    return std::string(v.begin(), v.end());
}

// The file image of `key`, or "" when the writer refuses it.
std::string
write_file(pgp_key_pkt_t &key, const char *password, qel::SecurityContext &ctx)
{
    qel::MemoryDest dst;
    // The key is passed by pointer because a protected write replaces its sec_protection with the
    // parameters, salt and IV that went into the file. Callers that need the earlier state have to
    // copy it first.
    if (!g10_write_seckey(&dst.dst(), &key, password, ctx)) {
        // A refused key must not leave half a file behind. The check sits here so that every
        // refusal going through this helper is covered.
        EXPECT_EQ(dst.held(), 0u);
        return "";
    }
    auto v = dst.to_vector();
    return std::string(v.begin(), v.end());
}

// A null password differs from an empty one. With null the reader takes the public values and the
// recorded protection of a protected file without opening its secret part; "" is tried as a
// password and fails when the file has another one.
bool
read_file(pgp_key_pkt_t &key, const std::string &file, const char *password)
{
    return g23_parse_seckey(key, reinterpret_cast<const uint8_t *>(file.data()), file.size(),
                            password);
}

// Every public and secret value of the material, in the writer's order.
std::vector<pgp::mpi>
values(const pgp::KeyMaterial &m)
{
    // The pointer casts return null for the wrong family, so the checks fall through until one
    // fits. Two results can be compared directly because both sides list their values in the same
    // order.
    if (auto rsa = dynamic_cast<const pgp::RSAKeyMaterial *>(&m)) {
        return {rsa->n(), rsa->e(), rsa->d(), rsa->p(), rsa->q(), rsa->u()};
    }
    if (auto dsa = dynamic_cast<const pgp::DSAKeyMaterial *>(&m)) {
        return {dsa->p(), dsa->q(), dsa->g(), dsa->y(), dsa->x()};
    }
    if (auto eg = dynamic_cast<const pgp::EGKeyMaterial *>(&m)) {
        return {eg->p(), eg->g(), eg->y(), eg->x()};
    }
    // The reference cast throws std::bad_cast for material that is of none of the four families,
    // so an unexpected type ends the test instead of being read wrongly.
    auto &ec = dynamic_cast<const pgp::ECKeyMaterial &>(m);
    pgp::mpi curve;
    // The curve is packed into a one-byte integer so that comparing two value lists also compares
    // the curves, which are no mpi themselves.
    uint8_t  c = static_cast<uint8_t>(ec.curve());
    curve.assign(&c, 1);
    return {curve, ec.p(), ec.x()};
}

// Secret packets with made-up values (nothing here is validated); the top bit of the first
// value byte is set where the file needs a leading zero byte.
pgp_key_pkt_t
made_up(pgp_pubkey_alg_t alg, pgp_curve_t curve = PGP_CURVE_UNKNOWN)
{
    pgp_key_pkt_t pkt;
    pkt.tag = PGP_PKT_SECRET_KEY;
    pkt.version = PGP_V4;
    pkt.alg = alg;
    pkt.creation_time = 1000;
    switch (alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    // n, d and q start with C1, 81 and 94, whose top bit is set, so the file holds them one byte
    // longer: 9, 3 and 3 bytes. p and u start with 12 and 16 and keep their length. The secret
    // values are given in the order d, p, q, u.
    case PGP_PKA_RSA_SIGN_ONLY: {
        pgp::rsa::Key k;
        k.n = mpi_of("\xC1\x02\x03\x04\x05\x06\x07\x08");
        k.e = mpi_of(LIT("\x01\x00\x01"));
        pkt.material = pgp::KeyMaterial::create(alg, k);
        dynamic_cast<pgp::RSAKeyMaterial &>(*pkt.material)
          .set_secret(mpi_of("\x81\x11"), mpi_of("\x12\x13"), mpi_of("\x94\x15"), mpi_of("\x16"));
        break;
    }
    // Only q has its top bit set: 83 01 becomes the three bytes 00 83 01 in the file, while x, 7F
    // 01, stays at two.
    case PGP_PKA_DSA: {
        pgp::dsa::Key k;
        k.p = mpi_of("\x05");
        k.q = mpi_of("\x83\x01");
        k.g = mpi_of("\x02");
        k.y = mpi_of("\x04\x04");
        pkt.material = pgp::KeyMaterial::create(k);
        dynamic_cast<pgp::DSAKeyMaterial &>(*pkt.material).set_secret(mpi_of("\x7F\x01"));
        break;
    }
    // Both ElGamal identifiers get the same kind of material, so the refusal of the
    // encrypt-or-sign variant can be tested on a packet that differs in its algorithm alone.
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        pgp::eg::Key k;
        k.p = mpi_of("\xF7\x01");
        k.g = mpi_of("\x02");
        k.y = mpi_of("\x21\x22");
        pkt.material = pgp::KeyMaterial::create(alg, k);
        dynamic_cast<pgp::EGKeyMaterial &>(*pkt.material).set_secret(mpi_of("\x90\x33"));
        break;
    }
    // Every other algorithm, SM2 included, gets elliptic-curve material. The same 33-byte point
    // serves all curves, though it lies on none by design. The scalar is 32 bytes starting with
    // A5, so its top bit is set and the file shows whether a curve's scalar gets a zero byte in
    // front.
    default: {
        pgp::ec::Key k;
        k.curve = curve;
        k.p = mpi_of("\x40" + std::string(32, '\x5A'));
        k.x = mpi_of(std::string(31, '\xA5') + "\x01");
        pkt.material = pgp::KeyMaterial::create(alg, k);
        dynamic_cast<pgp::ECKeyMaterial &>(*pkt.material).set_secret(k.x);
        break;
    }
    }
    return pkt;
}

// Fills in parameters only: nothing is encrypted and neither salt nor IV is touched here; those
// come with the write. Refusal tests call this first and then spoil a single field, so that field
// is the one cause of the refusal.
void
protect_as(pgp_key_pkt_t &pkt, pgp_symm_alg_t cipher, pgp_cipher_mode_t mode, pgp_hash_alg_t hash,
           uint32_t iterations = 65536)
{
    pkt.sec_protection.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    pkt.sec_protection.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    pkt.sec_protection.s2k.hash_alg = hash;
    // The field may hold either a byte count or the coded count byte of an OpenPGP packet; the
    // test of protected files passes both kinds.
    pkt.sec_protection.s2k.iterations = iterations;
    pkt.sec_protection.symm_alg = cipher;
    pkt.sec_protection.cipher_mode = mode;
}

// The protection recorded in a file, read without password.
pgp_key_protection_t
file_protection(const std::string &file)
{
    pgp_key_pkt_t pkt;
    // The null password is what makes this work for any protected file. The result is what the
    // file itself states, so it can be held against what the writer left in the packet.
    EXPECT_TRUE(read_file(pkt, file, nullptr));
    return pkt.sec_protection;
}

void
expect_same_protection(const pgp_key_protection_t &a, const pgp_key_protection_t &b)
{
    EXPECT_EQ(a.s2k.usage, b.s2k.usage);
    EXPECT_EQ(a.s2k.specifier, b.s2k.specifier);
    EXPECT_EQ(a.s2k.hash_alg, b.s2k.hash_alg);
    EXPECT_EQ(a.s2k.iterations, b.s2k.iterations);
    // An S2K salt is 8 bytes long, so the whole salt is compared.
    EXPECT_EQ(str(a.s2k.salt, 8), str(b.s2k.salt, 8));
    EXPECT_EQ(a.symm_alg, b.symm_alg);
    EXPECT_EQ(a.cipher_mode, b.cipher_mode);
    // Without protection the IV has no meaning, so it is left out. Testing one side is enough
    // because a differing usage has already been reported above.
    if (a.s2k.usage) {
        EXPECT_EQ(str(a.iv, 16), str(b.iv, 16));
    }
}

class G10Write : public testing::Test {
  protected:
    // With the clock fixed, the stamp in the files is predictable. Salts and IVs still differ from
    // write to write, so the tests of protected files check their parts and not the whole image.
    void SetUp() override { ctx_.set_time(NOW); }
    qel::SecurityContext ctx_;
};

TEST(G10Builders, IntegersAreUnsignedMagnitudesWithoutLeadingZeros)
{
    // 256 bytes starting with C3: the top bit calls for one more byte, so the announced length is
    // 257 and has three digits.
    const std::string big = "\xC3" + std::string(255, '\x11');
    struct Case {
        std::string in;
        std::string out;
    };
    // Leading zeros are dropped first, then one zero byte is put back if the top bit of what
    // remains is set, so that the value does not read as negative. 00 05 becomes 05, while 00 00
    // 90 becomes 00 90. Zero and an empty input both end up as an empty string of length 0.
    const std::vector<Case> cases = {
      {LIT("\x00\x05"), std::string("(1:n1:\x05)")},
      {"\x80", LIT("(1:n2:\x00\x80)")},
      {LIT("\x00\x00\x7F"), "(1:n1:\x7F)"},
      {LIT("\x00\x00\x90"), LIT("(1:n2:\x00\x90)")},
      {LIT("\x00"), "(1:n0:)"},
      {"", "(1:n0:)"},
      {big, "(1:n257:" + std::string(1, '\0') + big + ")"},
    };
    for (const auto &c : cases) {
        gnupg_sexp_t list;
        list.add_mpi("n", mpi_of(c.in));
        ASSERT_EQ(list.size(), 1u);
        // add_mpi appends a sub-list made of the name and the value, so it is this element that is
        // compared and not the outer list. The cast gives canon the type it takes and throws if
        // the element is of another one.
        EXPECT_EQ(canon(dynamic_cast<const gnupg_sexp_t &>(*list.sexp_list_at(0))), c.out) << "input of " << c.in.size() << " bytes";
    }
}

TEST(G10Builders, StringsNumbersAndSubLists)
{
    gnupg_sexp_t list;
    list.add(std::string("abc"));
    // Numbers are stored as decimal text: 65536 becomes the five characters of 5:65536, and 0
    // becomes 1:0 rather than an empty string.
    list.add(65536u);
    list.add(0u);
    // A NUL, a high byte and an opening parenthesis go out unescaped. The length in front tells a
    // reader where the string ends, so its content cannot be mistaken for structure.
    const uint8_t raw[] = {0x00, 0xFF, '('};
    list.add(raw, sizeof(raw));
    auto sub = list.add_sub();
    // The sub-list is shared: what is added after it was appended shows in the parent.
    sub->add(std::string("x"));
    list.add(std::string("end"));
    // Of the two parentheses after FF, the first is the third raw byte and the second opens the
    // sub-list.
    EXPECT_EQ(canon(list), LIT("(3:abc5:655361:03:\x00\xFF((1:x)3:end)"));
}

TEST(G10Builders, CurvesAreNamedWithTheirFlags)
{
    struct Case {
        pgp_curve_t curve;
        std::string out;
    };
    // Only the two 25519 curves carry a flags list after the name. add_curve appends its lists
    // directly to the list it is called on, which is why each expected text has one more pair of
    // parentheses around it.
    const std::vector<Case> cases = {
      {PGP_CURVE_ED25519, "((5:curve7:Ed25519)(5:flags5:eddsa))"},
      {PGP_CURVE_25519, "((5:curve10:Curve25519)(5:flags9:djb-tweak))"},
      {PGP_CURVE_NIST_P_256, "((5:curve10:NIST P-256))"},
      {PGP_CURVE_NIST_P_384, "((5:curve10:NIST P-384))"},
      {PGP_CURVE_NIST_P_521, "((5:curve10:NIST P-521))"},
      {PGP_CURVE_BP256, "((5:curve15:brainpoolP256r1))"},
      {PGP_CURVE_BP384, "((5:curve15:brainpoolP384r1))"},
      {PGP_CURVE_BP512, "((5:curve15:brainpoolP512r1))"},
      {PGP_CURVE_P256K1, "((5:curve9:secp256k1))"},
    };
    for (const auto &c : cases) {
        gnupg_sexp_t list;
        list.add_curve("curve", c.curve);
        EXPECT_EQ(canon(list), c.out);
    }
    gnupg_sexp_t list;
    std::string  log = qel_test::logged([&] {
        // The exception is caught inside the captured function, so it cannot leave the capture
        // early and the log is complete when it is checked. ADD_FAILURE reports the case where
        // nothing is thrown.
        try {
            list.add_curve("curve", PGP_CURVE_SM2_P_256);
            ADD_FAILURE() << "SM2 P-256 has no name";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
    });
    EXPECT_TRUE(qel_test::is_log_line(log, "add_curve", SOURCE, "unknown curve")) << log;
    // The curve must be found unknown before anything is appended; otherwise a caller that catches
    // the exception would keep a list with half a curve entry.
    EXPECT_TRUE(list.empty());
}

TEST(G10Builders, PaddingFillsToWholeBlocks)
{
    struct Case {
        size_t data; // length of the one string
        size_t block;
        size_t padded;
    };
    // The list adds its parentheses and the length prefix to the data: 30 characters make 35
    // bytes, padded to 48. 43 characters make exactly 48 and still get a whole extra block, giving
    // 64, while 42 make 47 and get a single byte. So there is at least one byte of padding and at
    // most a block.
    const std::vector<Case> cases = {{30, 16, 48}, {43, 16, 64}, {42, 16, 48}, {3, 8, 8}, {11, 8, 24}};
    for (const auto &c : cases) {
        gnupg_sexp_t list;
        list.add(std::string(c.data, 'a'));
        std::string       plain = canon(list);
        qel::secure_bytes padded = list.write_padded(c.block);
        ASSERT_EQ(padded.size(), c.padded) << plain.size();
        EXPECT_EQ(str(padded).substr(0, plain.size()), plain);
        // The filler is the letter X and does not record its own length. A reader finds the end of
        // the data from the balanced parentheses.
        EXPECT_EQ(str(padded).substr(plain.size()), std::string(c.padded - plain.size(), 'X'));
    }
}

TEST_F(G10Write, KeysOfEveryFamilyReadBackTheSame)
{
    struct Case {
        pgp_pubkey_alg_t alg;
        pgp_curve_t      curve;
        std::string      start; // the file's first bytes
    };
    // The point is 40 followed by 32 bytes. 40 has its top bit clear, so the length stays 33 with
    // no zero byte in front.
    const std::string ecc_q = "(1:q33:\x40" + std::string(32, '\x5A') + ")";
    // The first RSA row, the DSA row and the ElGamal row give the complete file, the others only
    // its beginning. The same scalar appears as d32 starting with A5 for Ed25519 and as d33
    // starting with 00 A5 for Curve25519: Ed25519 scalars have a fixed 32 bytes without a sign
    // byte.
    const std::vector<Case> cases = {
      {PGP_PKA_RSA, PGP_CURVE_UNKNOWN,
       LIT("(11:private-key(3:rsa(1:n9:\x00\xC1\x02\x03\x04\x05\x06\x07\x08)"
                   "(1:e3:\x01\x00\x01)(1:d3:\x00\x81\x11)(1:p2:\x12\x13)(1:q3:\x00\x94\x15)"
                   "(1:u1:\x16)))")},
      {PGP_PKA_RSA_SIGN_ONLY, PGP_CURVE_UNKNOWN, "(11:private-key(3:rsa(1:n9:"},
      {PGP_PKA_DSA, PGP_CURVE_UNKNOWN,
       LIT("(11:private-key(3:dsa(1:p1:\x05)(1:q3:\x00\x83\x01)(1:g1:\x02)"
                   "(1:y2:\x04\x04)(1:x2:\x7F\x01)))")},
      {PGP_PKA_ELGAMAL, PGP_CURVE_UNKNOWN,
       LIT("(11:private-key(3:elg(1:p3:\x00\xF7\x01)(1:g1:\x02)(1:y2:\x21\x22)"
                   "(1:x3:\x00\x90\x33)))")},
      {PGP_PKA_EDDSA, PGP_CURVE_ED25519,
       "(11:private-key(3:ecc(5:curve7:Ed25519)(5:flags5:eddsa)" + ecc_q + "(1:d32:\xA5"},
      {PGP_PKA_ECDH, PGP_CURVE_25519,
       "(11:private-key(3:ecc(5:curve10:Curve25519)(5:flags9:djb-tweak)" + ecc_q + "(1:d33:" + LIT("\x00\xA5")},
      {PGP_PKA_ECDSA, PGP_CURVE_NIST_P_256, "(11:private-key(3:ecc(5:curve10:NIST P-256)" + ecc_q},
      {PGP_PKA_ECDH, PGP_CURVE_NIST_P_384, "(11:private-key(3:ecc(5:curve10:NIST P-384)" + ecc_q},
      {PGP_PKA_ECDSA, PGP_CURVE_BP256, "(11:private-key(3:ecc(5:curve15:brainpoolP256r1)" + ecc_q},
      {PGP_PKA_ECDSA, PGP_CURVE_P256K1, "(11:private-key(3:ecc(5:curve9:secp256k1)" + ecc_q},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.alg) + ", curve " + std::to_string(c.curve));
        pgp_key_pkt_t key = made_up(c.alg, c.curve);
        std::string   file = write_file(key, nullptr, ctx_);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file.substr(0, c.start.size()), c.start);

        pgp_key_pkt_t back;
        ASSERT_TRUE(read_file(back, file, nullptr));
        // The file names RSA keys "rsa" whatever their usage, and elliptic-curve keys "ecc"
        // whatever they do: the public key that completes a file knows better.
        pgp_pubkey_alg_t read_alg = c.alg;
        if (c.alg == PGP_PKA_RSA_SIGN_ONLY) {
            // No public key is given to the reader here, so the signing-only usage is lost on the
            // way through the file.
            read_alg = PGP_PKA_RSA;
        } else if ((c.alg == PGP_PKA_ECDH) && (c.curve != PGP_CURVE_25519)) {
            // For Curve25519 the curve alone settles that the key is for ECDH, and for Ed25519
            // that it is for EdDSA. The other curves serve both signing and key agreement, so such
            // a key comes back as ECDSA.
            read_alg = PGP_PKA_ECDSA;
        }
        EXPECT_EQ(back.alg, read_alg);
        ASSERT_TRUE(back.material && back.material->secret());
        // The zero bytes that the file puts in front of some values must not change them: the d33
        // of Curve25519 has to come back equal to the 32-byte scalar it was written from.
        EXPECT_EQ(values(*back.material), values(*key.material));
        EXPECT_EQ(back.material->grip(), key.material->grip());
        EXPECT_EQ(back.sec_protection.s2k.usage, PGP_S2KU_NONE);
        // Files are canonical and carry nothing else: written again they are the same bytes.
        pgp_key_pkt_t again(back);
        // The writer may change the packet it is given, so a copy is written and the packet read
        // from the file stays as it was.
        EXPECT_EQ(write_file(again, nullptr, ctx_), file);
    }
}

TEST_F(G10Write, RefusedKeysWriteNothing)
{
    // Each case builds its key in setup and lists every log line the refusal must produce. A line
    // is given as function and message, and the check adds the source path itself.
    struct Case {
        std::string                   what;
        std::function<void(pgp_key_pkt_t &)> setup;
        std::vector<std::string>      lines; // "function: message"
    };
    const std::vector<Case> cases = {
      {"ECDSA on SM2 P-256",
       [](pgp_key_pkt_t &k) { k = made_up(PGP_PKA_ECDSA, PGP_CURVE_SM2_P_256); },
       {"add_curve: unknown curve", "g10_write_seckey: Failed to write g10 key: qel_exception"}},
      {"ECDH on SM2 P-256",
       [](pgp_key_pkt_t &k) { k = made_up(PGP_PKA_ECDH, PGP_CURVE_SM2_P_256); },
       {"add_curve: unknown curve", "g10_write_seckey: Failed to write g10 key: qel_exception"}},
      {"SM2",
       [](pgp_key_pkt_t &k) { k = made_up(PGP_PKA_SM2, PGP_CURVE_SM2_P_256); },
       {"add_pubkey: Unsupported public key algorithm: 99",
        "g10_write_seckey: Failed to write g10 key: qel_exception"}},
      {"ElGamal 20",
       [](pgp_key_pkt_t &k) { k = made_up(PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN); },
       {"add_pubkey: Unsupported public key algorithm: 20",
        "g10_write_seckey: Failed to write g10 key: qel_exception"}},
      {"RSA material under the DSA algorithm",
       [](pgp_key_pkt_t &k) {
           k = made_up(PGP_PKA_RSA);
           // This has to follow made_up, which replaces the whole packet. The writer picks the
           // material type by the algorithm, so its cast to DSA material fails, and the standard
           // exception must end as a refusal too.
           k.alg = PGP_PKA_DSA;
       },
       {"g10_write_seckey: Failed to write g10 key: std::bad_cast"}},
      {"salted S2K",
       [](pgp_key_pkt_t &k) {
           k = made_up(PGP_PKA_EDDSA, PGP_CURVE_ED25519);
           protect_as(k, PGP_SA_AES_256, PGP_CIPHER_MODE_CFB, PGP_HASH_SHA256);
           // Everything else stays fit for writing, so the refusal is down to the specifier alone.
           k.sec_protection.s2k.specifier = PGP_S2KS_SALTED;
       },
       {"add_protected_seckey: Bad s2k specifier: 1",
        "g10_write_seckey: Failed to write g10 key: qel_exception"}},
      {"S2K usage 255",
       [](pgp_key_pkt_t &k) {
           k = made_up(PGP_PKA_EDDSA, PGP_CURVE_ED25519);
           protect_as(k, PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1);
           k.sec_protection.s2k.usage = PGP_S2KU_ENCRYPTED;
       },
       {"g10_write_seckey: unsupported s2k usage"}},
      {"no secret values",
       [](pgp_key_pkt_t &k) {
           k = made_up(PGP_PKA_EDDSA, PGP_CURVE_ED25519);
           // The public values remain in place; only the secret ones go. Such a key must be
           // refused, not written as a file without a secret.
           k.material->clear_secret();
       },
       {"g10_write_seckey: secret key material required"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pgp_key_pkt_t key;
        c.setup(key);
        // A copy, because the writer works on the packet's own protection fields and could leave
        // them half changed when it fails.
        const pgp_key_protection_t before = key.sec_protection;
        // A value that write_file cannot return, so the comparison with the empty string also
        // shows that the captured call ran.
        std::string                file = "unset";
        std::string log = qel_test::logged([&] { file = write_file(key, "pw", ctx_); });
        EXPECT_EQ(file, "");
        for (const auto &line : c.lines) {
            // The first separator ends the function name. Messages may contain another one, as in
            // "Unsupported public key algorithm: 99", so the search must not run from the end.
            size_t colon = line.find(": ");
            EXPECT_TRUE(contains(log, "[" + line.substr(0, colon) + "() " + SOURCE + ":"))
              << log;
            // The bracket before and the line break after pin the whole message: an algorithm
            // number 2 would not pass for 20.
            EXPECT_TRUE(contains(log, "] " + line.substr(colon + 2) + "\n")) << log;
        }
        // One line break per expected line rules out further messages. The cast matches the signed
        // type that std::count returns.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(c.lines.size()))
          << log;
        // A refused write leaves the packet describing what it described before.
        expect_same_protection(key.sec_protection, before);
    }
}

TEST_F(G10Write, ProtectedFilesOpenWithTheirPasswordOnly)
{
    struct Case {
        pgp_pubkey_alg_t  alg;
        pgp_curve_t       curve;
        pgp_symm_alg_t    cipher;
        pgp_cipher_mode_t mode;
        pgp_hash_alg_t    hash;
        uint32_t          iterations; // as the packet holds it
        uint32_t          count;      // as the file must carry it
    };
    // A coded byte c stands for (16 + (c mod 16)) shifted left by (c / 16 + 6). 96 gives 16
    // shifted by 12, which is 65536. 95 gives 31 shifted by 11, which is 63488 and is raised to
    // 65536. The rows with 65535 and 65537 sit on both sides of the limit: the first is raised,
    // the second is kept.
    const std::vector<Case> cases = {
      {PGP_PKA_RSA, PGP_CURVE_UNKNOWN, PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1, 65536, 65536},
      // Protected before with AES-256 CFB over SHA-256 with the coded count byte of an OpenPGP
      // packet (96: 65536 bytes): written as AES-128 CBC over SHA-1 with the count itself.
      {PGP_PKA_DSA, PGP_CURVE_UNKNOWN, PGP_SA_AES_256, PGP_CIPHER_MODE_CFB, PGP_HASH_SHA256, 96, 65536},
      // Counts below 65536, which GnuPG's agent refuses, are raised to it; a coded byte below
      // 96 stands for one of them.
      {PGP_PKA_ELGAMAL, PGP_CURVE_UNKNOWN, PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1, 1024, 65536},
      {PGP_PKA_EDDSA, PGP_CURVE_ED25519, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, PGP_HASH_SHA1, 151089152, 151089152},
      {PGP_PKA_ECDH, PGP_CURVE_25519, PGP_SA_CAMELLIA_256, PGP_CIPHER_MODE_CFB, PGP_HASH_SHA512, 65535, 65536},
      {PGP_PKA_ECDSA, PGP_CURVE_NIST_P_521, PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1, 95, 65536},
      {PGP_PKA_RSA, PGP_CURVE_UNKNOWN, PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1, 65537, 65537},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.alg));
        pgp_key_pkt_t key = made_up(c.alg, c.curve);
        protect_as(key, c.cipher, c.mode, c.hash, c.iterations);
        std::string file = write_file(key, "secret words", ctx_);
        ASSERT_FALSE(file.empty());
        // 4 characters of parenthesis and length, 21 of the name and the start of the algorithm
        // list make 27. The 3 at the end is the length of the algorithm name, which all tested
        // families share.
        EXPECT_EQ(file.substr(0, 27), "(21:protected-private-key(3");
        // The text ends just before the salt: 8: announces its 8 bytes, which differ in every file
        // and so cannot be part of an expected string.
        EXPECT_TRUE(contains(file, "(9:protected25:openpgp-s2k3-sha1-aes-cbc((4:sha18:"));
        const std::string count = std::to_string(c.count);
        // The count is decimal text with its own length, so 65536 appears as 5:65536 and 151089152
        // as 9:151089152. The parenthesis closes the S2K list and 16: announces the IV, which ties
        // the number to its place.
        EXPECT_TRUE(contains(file, std::to_string(count.size()) + ":" + count + ")16:")) << count;
        // The three closing parentheses end the stamp, the algorithm list and the file, so nothing
        // may follow the stamp.
        const std::string tail = "(12:protected-at15:" + STAMP + ")))";
        EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
        EXPECT_FALSE(contains(file, "(1:d")) << "secret values in the clear";

        // The packet now describes the file.
        const auto &prot = key.sec_protection;
        EXPECT_EQ(prot.symm_alg, PGP_SA_AES_128);
        EXPECT_EQ(prot.cipher_mode, PGP_CIPHER_MODE_CBC);
        EXPECT_EQ(prot.s2k.hash_alg, PGP_HASH_SHA1);
        EXPECT_EQ(prot.s2k.iterations, c.count);
        expect_same_protection(file_protection(file), prot);

        pgp_key_pkt_t opened;
        ASSERT_TRUE(read_file(opened, file, "secret words"));
        ASSERT_TRUE(opened.material && opened.material->secret());
        EXPECT_EQ(values(*opened.material), values(*key.material));

        pgp_key_pkt_t wrong;
        // The attempts below are expected to fail, and the capture keeps their log lines out of
        // the test output until the end of the iteration.
        qel_test::LogCapture quiet;
        // One character short of the real password; the next line tries the empty one.
        EXPECT_FALSE(read_file(wrong, file, "secret word"));
        EXPECT_FALSE(read_file(wrong, file, ""));
    }
}

TEST_F(G10Write, EveryProtectedWriteTakesFreshSaltAndIv)
{
    pgp_key_pkt_t key = made_up(PGP_PKA_EDDSA, PGP_CURVE_ED25519);
    protect_as(key, PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, PGP_HASH_SHA1);
    std::string          first = write_file(key, "pw", ctx_);
    // Copied now, because the second write overwrites the packet's salt and IV.
    pgp_key_protection_t first_prot = key.sec_protection;
    std::string          second = write_file(key, "pw", ctx_);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(str(first_prot.s2k.salt, 8), str(key.sec_protection.s2k.salt, 8));
    EXPECT_NE(str(first_prot.iv, 16), str(key.sec_protection.iv, 16));
    // Same length, no common run of 16 bytes in the encrypted part.
    ASSERT_EQ(first.size(), second.size());
    // The ciphertext follows ((4:sha1 8:SALT 5:65536) 16:IV).
    const std::string params = "openpgp-s2k3-sha1-aes-cbc((4:sha18:";
    size_t            ct = first.find(params);
    ASSERT_NE(ct, std::string::npos);
    // From the end of params, skip the 8 salt bytes, the text 5:65536)16:, the 16 IV bytes and the
    // parenthesis that closes the parameter list. Fixed lengths are needed here because salt and
    // IV are raw bytes and may contain a colon or a parenthesis themselves.
    ct += params.size() + 8 + std::string("5:65536)16:").size() + 16 + 1;
    // Now at the length of the ciphertext: the next colon ends it, and the data starts right
    // behind.
    ct = first.find(':', ct) + 1;
    ASSERT_LT(ct + 16, first.size());
    // The plaintext begins with the same bytes in both files, so equal first blocks would mean
    // that key and IV were the same. The offset found in the first file holds for the second
    // because everything before it has equal length.
    EXPECT_NE(first.substr(ct, 16), second.substr(ct, 16));
    for (const auto &file : {first, second}) {
        pgp_key_pkt_t opened;
        EXPECT_TRUE(read_file(opened, file, "pw"));
    }
    // The packet describes the latest write. The first file still opens because it carries its own
    // salt and IV.
    expect_same_protection(file_protection(second), key.sec_protection);
}

TEST_F(G10Write, IntegrityHashCoversPublicAndSecretValuesAndStamp)
{
    const std::string q = "(1:q33:\x40" + std::string(32, '\x5A') + ")";
    // The parenthesis before 3:ecc stays open here; the last one of the stamp text below closes
    // it. The hash runs over the algorithm list alone, without the private-key wrapper.
    const std::string ed = "(3:ecc(5:curve7:Ed25519)(5:flags5:eddsa)" + q;
    const std::string at = "(12:protected-at15:" + STAMP + "))";
    struct Case {
        std::string   what;
        pgp_key_pkt_t key;
        // The exact bytes the hash must run over, spelled out by hand so that the list builders do
        // not check themselves.
        std::string   hashed;
    };
    std::vector<Case> cases;
    cases.push_back({"DSA", made_up(PGP_PKA_DSA),
                     LIT("(3:dsa(1:p1:\x05)(1:q3:\x00\x83\x01)(1:g1:\x02)(1:y2:\x04\x04)"
                         "(1:x2:\x7F\x01)") +
                       at});
    // GnuPG's agent writes Ed25519 scalars as 32 bytes without sign byte, also when the top
    // bit is set, and keeps their leading zeros.
    cases.push_back({"Ed25519, top bit set", made_up(PGP_PKA_EDDSA, PGP_CURVE_ED25519),
                     ed + "(1:d32:" + std::string(31, '\xA5') + "\x01)" + at});
    // A scalar of 31 bytes. The expected text holds it as d32 with a zero byte in front; as an
    // ordinary integer it would be written as d31 and give another hash.
    pgp_key_pkt_t short_d = made_up(PGP_PKA_EDDSA, PGP_CURVE_ED25519);
    auto &        ec = dynamic_cast<pgp::ECKeyMaterial &>(*short_d.material);
    ec.set_secret(mpi_of(std::string(31, '\x21')));
    cases.push_back({"Ed25519, leading zero", std::move(short_d),
                     ed + "(1:d32:" + LIT("\x00") + std::string(31, '\x21') + ")" + at});
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected digest is made directly with SHA-1, whose 20 bytes fit the output array.
        auto hash = qel::Hash::create(PGP_HASH_SHA1);
        hash->add(c.hashed.data(), c.hashed.size());
        std::vector<uint8_t> digest = hash->finish();
        uint8_t              out[20] = {};
        ASSERT_TRUE(g10_calculated_hash(c.key, STAMP.c_str(), out));
        EXPECT_EQ(str(out, 20), str(digest.data(), digest.size()));
        uint8_t other[20] = {};
        // One second later: the stamp must enter the hash, or a changed protection time would go
        // unnoticed.
        ASSERT_TRUE(g10_calculated_hash(c.key, "20270115T080001", other));
        EXPECT_NE(str(out, 20), str(other, 20));
    }

    uint8_t       out[20] = {};
    pgp_key_pkt_t sm2 = made_up(PGP_PKA_SM2, PGP_CURVE_SM2_P_256);
    std::string   log =
      qel_test::logged([&] { EXPECT_FALSE(g10_calculated_hash(sm2, STAMP.c_str(), out)); });
    EXPECT_TRUE(contains(log, "] Failed to build s_exp: qel_exception\n")) << log;
}

// The OCB mode is never chosen by the file writer, but a section made with it must be one that
// the reader opens: tag after the ciphertext, the public part authenticated.
TEST_F(G10Write, OcbSectionsOpenWithTheirPasswordOnly)
{
    pgp_key_pkt_t key = made_up(PGP_PKA_EDDSA, PGP_CURVE_ED25519);
    protect_as(key, PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, PGP_HASH_SHA1);
    // Assembled by hand from the same builders, because g10_write_seckey turns the mode into CBC.
    // The public values go in ahead of the protected section, as in a written file.
    gnupg_sexp_t file;
    file.add(std::string("protected-private-key"));
    auto alg = file.add_sub();
    alg->add_pubkey(key);
    alg->add_protected_seckey(key, "pw", ctx_);
    std::string bytes = canon(file);
    EXPECT_TRUE(contains(bytes, "(9:protected20:openpgp-s2k3-ocb-aes((4:sha18:"));
    // Unlike the file writer, the section builder keeps the mode it was asked for.
    EXPECT_EQ(key.sec_protection.cipher_mode, PGP_CIPHER_MODE_OCB);
    // The section as GnuPG's agent makes it, and alone opens: ((SECRET-PARAM...)) with neither
    // hash nor padding, here "(((1:d32:" with 32 bytes and ")))", then the 16-byte tag.
    const sexp::sexp_list_t *prot = nullptr;
    // The algorithm list starts with a plain string, for which there is no sub-list, and goes on
    // with curve, flags and q. The section is therefore found by its first string and not by a
    // fixed position.
    for (size_t i = 0; i < alg->size(); i++) {
        const sexp::sexp_list_t *sub = alg->sexp_list_at(i);
        if (sub && sub->sexp_string_at(0) && (*sub->sexp_string_at(0) == "protected")) {
            prot = sub;
        }
    }
    ASSERT_NE(prot, nullptr);
    // Element 0 is the word protected, 1 the mode, 2 the list with S2K parameters and nonce, and 3
    // the encrypted data.
    ASSERT_NE(prot->sexp_simple_string_at(3), nullptr);
    // 9 characters up to the colon of d32:, 32 scalar bytes and 3 closing parentheses make 44; the
    // tag adds 16.
    EXPECT_EQ(prot->sexp_simple_string_at(3)->size(), 44u + 16u);

    pgp_key_pkt_t opened;
    ASSERT_TRUE(read_file(opened, bytes, "pw"));
    EXPECT_EQ(values(*opened.material), values(*key.material));
    EXPECT_EQ(opened.sec_protection.cipher_mode, PGP_CIPHER_MODE_OCB);

    qel_test::LogCapture quiet;
    pgp_key_pkt_t        wrong;
    EXPECT_FALSE(read_file(wrong, bytes, "pW"));
    // The stamp is part of the authenticated data.
    std::string changed = bytes;
    size_t      at = changed.find(STAMP);
    ASSERT_NE(at, std::string::npos);
    // The last of the 15 characters goes from 0 to 1. The stamp stays well formed and the file
    // keeps its length, so the refusal must come from the authentication and not from parsing.
    changed[at + 14] = '1';
    EXPECT_FALSE(read_file(wrong, changed, "pw"));
}

TEST_F(G10Write, StoredFileGoesOutOfG10KeysOnly)
{
    key_fixtures::KeyPair pair = key_fixtures::make_key(ctx_, false, 1000);
    pgp_key_pkt_t         pkt = pair.sec(ctx_);
    std::string           file = write_file(pkt, nullptr, ctx_);
    // A key made from a packet counts as an OpenPGP key, so it has no stored key file to hand out.
    qel::Key              key(pkt);
    {
        qel::MemoryDest dst;
        std::string     log = qel_test::logged(
          [&] { EXPECT_FALSE(qel_key_store_gnupg_sexp_to_dst(key, dst.dst())); });
        EXPECT_TRUE(qel_test::is_log_line(log, "qel_key_store_gnupg_sexp_to_dst", SOURCE,
                                          "incorrect format: 1"))
          << log;
        EXPECT_EQ(dst.held(), 0u);
    }
    // From here on the key's raw packet is the whole file image. It is no OpenPGP packet, hence
    // the reserved tag.
    key.format = qel::KeyFormat::G10;
    key.set_rawpkt(qel::RawPacket(reinterpret_cast<const uint8_t *>(file.data()), file.size(),
                                  PGP_PKT_RESERVED));
    qel::MemoryDest dst;
    EXPECT_TRUE(qel_key_store_gnupg_sexp_to_dst(key, dst.dst()));
    auto v = dst.to_vector();
    // The file must go out byte for byte as stored and not be built anew, since a protected one
    // could not be rebuilt without its password.
    EXPECT_EQ(std::string(v.begin(), v.end()), file);
}

/* G10 keys in the key record and the store */


class G10Keys : public testing::Test {
  protected:
    void
    SetUp() override
    {
        ctx_.set_time(NOW);
        // The order fixes the indexes the tests use: 0 is EdDSA, 1 is ECDH and 2 is ECDSA. The
        // flag passed to make_key is set for the ECDH pair alone.
        for (auto alg : {PGP_PKA_EDDSA, PGP_PKA_ECDH, PGP_PKA_ECDSA}) {
            pairs_.push_back(key_fixtures::make_key(ctx_, alg == PGP_PKA_ECDH, 1000, alg));
            pub_.add_key(qel::Key(pairs_.back().pub));
        }
    }

    // The file of pair i, protected with `password` (null: unprotected) in `mode`.
    std::string
    file_of(size_t i, const char *password, pgp_cipher_mode_t mode = PGP_CIPHER_MODE_CBC)
    {
        pgp_key_pkt_t sec = pairs_[i].sec(ctx_);
        if (!password) {
            return write_file(sec, nullptr, ctx_);
        }
        protect_as(sec, PGP_SA_AES_128, mode, PGP_HASH_SHA1);
        // Put together from the builders because the file writer would replace an OCB mode by CBC.
        // Without a password, above, the ordinary writer does.
        gnupg_sexp_t file;
        file.add(std::string("protected-private-key"));
        auto alg = file.add_sub();
        alg->add_pubkey(sec);
        alg->add_protected_seckey(sec, password, ctx_);
        return canon(file);
    }

    // The store's key of pair i, loaded from `file` with the public keys as provider.
    qel::Key *
    load(qel::KeyStore &store, const std::string &file, size_t i)
    {
        qel::MemorySource src(file.data(), file.size());
        // A key file has no creation time, which the fingerprint of an OpenPGP key depends on. The
        // reader gets it from the matching public key, so without this provider the lookup by
        // fingerprint below would not find the key.
        qel::KeyProvider  prov(qel_key_provider_store, &pub_);
        EXPECT_TRUE(store.load(src.src(), &prov));
        return store.get_key(pairs_[i].fp);
    }

    qel::SecurityContext                ctx_;
    std::vector<key_fixtures::KeyPair> pairs_;
    // Declared after ctx_ because members are initialised in that order and this store is given
    // the context.
    qel::KeyStore                      pub_{"", ctx_, qel::KeyFormat::GPG};
};

TEST_F(G10Keys, ProtectedKeysReportTheProtectionOfTheirFile)
{
    struct Case {
        std::string       what;
        const char *      old_password; // null: the file was unprotected
        // Not used when old_password is null, as file_of then writes an unprotected file.
        pgp_cipher_mode_t old_mode;
        qel_key_protection_params_t params;
    };
    // Asks for settings that a written key file does not use, to show that the key reports the
    // file's real protection and not the wish.
    qel_key_protection_params_t aes256{};
    aes256.symm_alg = PGP_SA_AES_256;
    aes256.cipher_mode = PGP_CIPHER_MODE_CFB;
    aes256.hash_alg = PGP_HASH_SHA512;
    aes256.iterations = 100000;
    const std::vector<Case> cases = {
      {"unprotected file, AES-256 asked for", nullptr, PGP_CIPHER_MODE_CBC, aes256},
      {"unprotected file, defaults", nullptr, PGP_CIPHER_MODE_CBC, {}},
      {"OCB file", "old", PGP_CIPHER_MODE_OCB, aes256},
      {"CBC file", "old", PGP_CIPHER_MODE_CBC, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qel::KeyStore store("", ctx_, qel::KeyFormat::G10);
        qel::Key *    key = load(store, file_of(0, c.old_password, c.old_mode), 0);
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(key->format, qel::KeyFormat::G10);
        std::string             old_pass = c.old_password ? c.old_password : "";
        // The provider is given the address of old_pass, so the string has to live as long as the
        // provider is used. The same holds for pass below.
        pgp_password_provider_t old_prov(qel_test::password_of, &old_pass);
        // The secret values must be at hand before the key can be protected anew; for a protected
        // file they come from decrypting it with the old password.
        ASSERT_TRUE(key->unlock(old_prov));

        std::string             pass = "new password";
        pgp_password_provider_t prov(qel_test::password_of, &pass);
        ASSERT_TRUE(key->protect(c.params, prov, ctx_));
        const std::string file = str(key->rawpkt().data());
        EXPECT_EQ(file.substr(0, 25), "(21:protected-private-key");
        // A reference into the key, so it shows the state after protect and has to agree with the
        // file held in the raw packet.
        const auto &prot = key->pkt().sec_protection;
        EXPECT_EQ(prot.symm_alg, PGP_SA_AES_128);
        EXPECT_EQ(prot.cipher_mode, PGP_CIPHER_MODE_CBC);
        EXPECT_EQ(prot.s2k.hash_alg, PGP_HASH_SHA1);
        expect_same_protection(file_protection(file), prot);
        EXPECT_TRUE(key->is_protected());

        // Locked, it opens with the new password only, to the same secret.
        ASSERT_TRUE(key->lock());
        ASSERT_TRUE(key->is_locked());
        {
            // Limited to this block, so that messages from the steps after it remain visible.
            qel_test::LogCapture quiet;
            EXPECT_FALSE(key->unlock(old_prov));
        }
        EXPECT_TRUE(key->is_locked());
        ASSERT_TRUE(key->unlock(prov));
        EXPECT_EQ(values(*key->material()), values(*pairs_[0].secret));

        // Unprotected, its file holds the secret in the clear and it opens without a password.
        ASSERT_TRUE(key->lock());
        ASSERT_TRUE(key->unprotect(prov, ctx_));
        EXPECT_FALSE(key->is_protected());
        // Unprotected does not mean unlocked: the key was locked before, so its secret values are
        // not loaded yet and still have to be read from the file.
        EXPECT_TRUE(key->is_locked());
        EXPECT_EQ(str(key->rawpkt().data()).substr(0, 15), "(11:private-key");
        // A provider without a callback can supply no password, so success below shows that none
        // was asked for.
        pgp_password_provider_t none;
        ASSERT_TRUE(key->unlock(none));
        EXPECT_EQ(values(*key->material()), values(*pairs_[0].secret));
    }
}

TEST_F(G10Keys, G10KeysAreTheirFile)
{
    qel::KeyStore     store("", ctx_, qel::KeyFormat::G10);
    const std::string file = file_of(1, "pw");
    qel::Key *        key = load(store, file, 1);
    ASSERT_NE(key, nullptr);
    // The one raw packet is the key file itself; there are no user IDs or signatures beside it.
    EXPECT_EQ(key->rawpkt_count(), 1u);
    EXPECT_EQ(str(key->write_vec()), file);
    {
        qel_test::LogCapture quiet;
        // The stored image is a secret key file from which no public packet can be cut, so a copy
        // made with this flag is refused by an exception. The import below reports the same
        // situation with null.
        EXPECT_THROW(qel::Key(*key, true), std::invalid_argument);
    }
    qel::KeyStore other("", ctx_, qel::KeyFormat::G10);
    {
        qel_test::LogCapture quiet;
        EXPECT_EQ(other.import_key(*key, true), nullptr);
    }
    // Loading a file of a key that the store holds changes nothing.
    EXPECT_EQ(load(store, file_of(1, nullptr), 1), key);
    // The second file was unprotected. If it had replaced the first, the secret would now lie in
    // the store in the clear.
    EXPECT_EQ(str(key->rawpkt().data()), file);
    // Decryption through the file.
    std::string             pass = "pw";
    pgp_password_provider_t prov(qel_test::password_of, &pass);
    pgp_password_ctx_t      pctx(PGP_OP_DECRYPT, key);
    // Works on the locked key: it returns a separate packet with the secret values, which the
    // caller owns through the returned pointer.
    auto                         dec = qel::pgp_decrypt_seckey(*key, prov, pctx);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(values(*dec->material), values(*pairs_[1].secret));
}

class G10Dir : public G10Keys {
  protected:
    std::vector<std::string>
    names(const std::string &dir)
    {
        std::vector<std::string> out;
        DIR *                    d = opendir(dir.c_str());
        // A missing directory gives an empty list, the same as an empty one, so a test that
        // expects no names must make sure the directory exists.
        if (!d) {
            return out;
        }
        while (auto *ent = readdir(d)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") {
                out.push_back(n);
            }
        }
        closedir(d);
        // readdir returns entries in no particular order. Expected lists have to be sorted as well
        // before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string
    grip_name(size_t i)
    {
        // The name is the 20-byte grip as 40 uppercase hex digits with the extension .key, 44
        // characters in all.
        const auto &grip = pairs_[i].secret->grip();
        return qel::bin_to_hex(grip.data(), grip.size(), qel::HexFormat::Uppercase) + ".key";
    }

    mode_t
    mode_of(const std::string &path)
    {
        // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must
        // be clear too.
        return st.st_mode & 07777;
    }

    qel_test::TempDir tmp_;
};

TEST_F(G10Dir, SaveWritesOneFilePerKeyNamedByItsGrip)
{
    const std::string dir = tmp_.file("private-keys-v1.d");
    qel::KeyStore     store(dir, ctx_, qel::KeyFormat::G10);
    // One protected file for each of two passwords and an unprotected one between them: saving
    // must copy the stored images whatever their protection, without asking for a password.
    const std::vector<std::string> files = {file_of(0, "pw"), file_of(1, nullptr), file_of(2, "x")};
    for (size_t i = 0; i < files.size(); i++) {
        ASSERT_NE(load(store, files[i], i), nullptr);
    }
    // Even a creation mask that lets everyone read keeps key files to their owner.
    mode_t old = umask(0);
    bool   ok = store.write();
    // The mask belongs to the whole process. It is restored before the ASSERT, which would leave
    // the test at once on failure and pass mask 0 on to later tests.
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode_of(dir), 0700u);
    std::vector<std::string> expected = {grip_name(0), grip_name(1), grip_name(2)};
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(names(dir), expected);
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(mode_of(dir + "/" + grip_name(i)), 0600u);
        EXPECT_EQ(qel_test::to_string(qel_test::read_file(dir + "/" + grip_name(i))), files[i]);
    }

    // A second store reads the directory from disk, so nothing remembered by the first can hide a
    // file that was badly saved.
    qel::KeyStore    again(dir, ctx_, qel::KeyFormat::G10);
    qel::KeyProvider prov(qel_key_provider_store, &pub_);
    ASSERT_TRUE(again.load(&prov));
    ASSERT_EQ(again.key_count(), 3u);
    for (const auto &pair : pairs_) {
        qel::Key *key = again.get_key(pair.fp);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(key->is_secret());
        EXPECT_EQ(key->format, qel::KeyFormat::G10);
    }
    // An empty store creates its directory.
    qel::KeyStore empty(tmp_.file("new.d"), ctx_, qel::KeyFormat::G10);
    EXPECT_TRUE(empty.write());
    EXPECT_EQ(mode_of(tmp_.file("new.d")), 0700u);
}

TEST_F(G10Dir, SaveRemovesTheFilesOfRemovedKeysOnly)
{
    const std::string dir = tmp_.file("keys");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    qel_test::write_file(dir + "/" + grip_name(0), file_of(0, nullptr));
    qel_test::write_file(dir + "/" + grip_name(1), file_of(1, "pw"));
    // A copy of a key's file under another name, a note, and a file named like a key file that
    // is none.
    qel_test::write_file(dir + "/copy.key", file_of(2, nullptr));
    qel_test::write_file(dir + "/notes.txt", std::string("keep me"));
    const std::string junk = std::string(40, 'A') + ".key";
    qel_test::write_file(dir + "/" + junk, std::string("(not a key)"));

    qel::KeyStore    store(dir, ctx_, qel::KeyFormat::G10);
    qel::KeyProvider prov(qel_key_provider_store, &pub_);
    {
        qel_test::LogCapture quiet;
        ASSERT_TRUE(store.load(&prov));
    }
    // Keys 0 and 1, and key 2 from copy.key: the name does not matter for loading. The note and
    // the junk file add nothing and do not make the load fail.
    ASSERT_EQ(store.key_count(), 3u);
    ASSERT_TRUE(store.remove_key(*store.get_key(pairs_[0].fp)));
    // The file of this key is called copy.key and not by its grip, so the save must leave it alone
    // although the key is gone from the store.
    ASSERT_TRUE(store.remove_key(*store.get_key(pairs_[2].fp)));
    ASSERT_TRUE(store.write());
    std::vector<std::string> expected = {grip_name(1), junk, "copy.key", "notes.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(dir), expected);

    // A key added and saved, then removed and saved again, goes again.
    ASSERT_NE(load(store, file_of(0, nullptr), 0), nullptr);
    ASSERT_TRUE(store.write());
    // Exactly one more name, the file of key 0, which the earlier save had removed.
    EXPECT_EQ(names(dir).size(), expected.size() + 1);
    ASSERT_TRUE(store.remove_key(*store.get_key(pairs_[0].fp)));
    ASSERT_TRUE(store.write());
    EXPECT_EQ(names(dir), expected);
}

TEST_F(G10Dir, SaveFailsWhileTheFileOfARemovedKeyStays)
{
    const std::string dir = tmp_.file("keys");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (size_t i = 0; i < 2; i++) {
        qel_test::write_file(dir + "/" + grip_name(i), file_of(i, nullptr));
    }
    qel::KeyStore    store(dir, ctx_, qel::KeyFormat::G10);
    qel::KeyProvider prov(qel_key_provider_store, &pub_);
    ASSERT_TRUE(store.load(&prov));
    ASSERT_EQ(store.key_count(), 2u);
    ASSERT_TRUE(store.remove_key(*store.get_key(pairs_[1].fp)));
    // Something that cannot be unlinked (even by root) stands where the file was.
    const std::string gone = dir + "/" + grip_name(1);
    // A directory takes the place of the file, and unlink refuses directories.
    ASSERT_EQ(unlink(gone.c_str()), 0);
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    std::string log = qel_test::logged([&] { EXPECT_FALSE(store.write()); });
    EXPECT_TRUE(contains(log, "] failed to remove " + gone + ": ")) << log;
    // The failure must not harm the key that stays: its file is still there with the same content.
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(dir + "/" + grip_name(0))), file_of(0, nullptr));
    // Once it can go, the next save removes it.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    qel_test::write_file(gone, file_of(1, nullptr));
    // The failed save must have kept the removal on record, or the file would stay for good and
    // its key would return with the next load.
    ASSERT_TRUE(store.write());
    EXPECT_EQ(names(dir), std::vector<std::string>{grip_name(0)});
}

TEST_F(G10Dir, SaveElsewhereRemovesNoFileThatWasNotReadThere)
{
    const std::string first = tmp_.file("first"), second = tmp_.file("second");
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    for (size_t i = 0; i < 2; i++) {
        qel_test::write_file(first + "/" + grip_name(i), file_of(i, nullptr));
    }
    // An older copy of key 1 under another password, which the store never reads.
    const std::string other = file_of(1, "older");
    qel_test::write_file(second + "/" + grip_name(1), other);

    qel::KeyStore    store(first, ctx_, qel::KeyFormat::G10);
    qel::KeyProvider prov(qel_key_provider_store, &pub_);
    ASSERT_TRUE(store.load(&prov));
    ASSERT_EQ(store.key_count(), 2u);
    ASSERT_TRUE(store.remove_key(*store.get_key(pairs_[1].fp)));
    // From now on saves go to the second directory. The removed key was read from the first, so
    // the file of the same name here is not the store's to delete.
    store.path = second;
    ASSERT_TRUE(store.write());
    std::vector<std::string> expected = {grip_name(0), grip_name(1)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(second), expected);
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(second + "/" + grip_name(1))), other);
    // Saving elsewhere leaves the first directory as it was, with the removed key's file still in
    // place and its removal still due.
    EXPECT_EQ(names(first), expected);
    // Saved where it was read, the removed key's file goes.
    store.path = first;
    ASSERT_TRUE(store.write());
    EXPECT_EQ(names(first), std::vector<std::string>{grip_name(0)});
    EXPECT_EQ(names(second), expected);
}

TEST_F(G10Dir, FailedSaveKeepsTheOldFile)
{
    const std::string dir = tmp_.file("keys");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A key that has no key file of its own (an OpenPGP secret key) cannot be saved here.
    pgp_key_pkt_t sec = pairs_[1].sec(ctx_);
    qel::KeyStore store(dir, ctx_, qel::KeyFormat::G10);
    // The store now mixes a key that can be saved with one that cannot, so the save as a whole
    // must fail.
    ASSERT_NE(load(store, file_of(0, nullptr), 0), nullptr);
    ASSERT_NE(store.add_key(qel::Key(sec)), nullptr);
    const std::string old = file_of(1, "old");
    qel_test::write_file(dir + "/" + grip_name(1), old);

    std::string log = qel_test::logged([&] { EXPECT_FALSE(store.write()); });
    EXPECT_TRUE(contains(log, "] incorrect format: 1\n")) << log;
    EXPECT_TRUE(contains(log, "] failed to write key to file\n")) << log;
    // The new content must be complete before it takes the old file's place; opening the old file
    // for writing first would have emptied it here.
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(dir + "/" + grip_name(1))), old);
    std::vector<std::string> expected = {grip_name(0), grip_name(1)};
    std::sort(expected.begin(), expected.end());
    // Key 0 is saved although the other key fails, and the list would also show any temporary file
    // left over.
    EXPECT_EQ(names(dir), expected) << "no temporary file stays behind";
}

TEST_F(G10Dir, PathsThatDoNotFitAreRefused)
{
    // A directory whose key file names would pass 1023 bytes.
    std::string dir = tmp_.path();
    while (dir.size() < 1000) {
        // A component has at most 200 characters, below the usual limit of 255 for one name. The
        // loop ends with 1000 to 1002 bytes: from 901, for example, it adds a slash and 100
        // letters. A slash and the 44 characters of a key file name then make at least 1045, past
        // the limit. Each level is created in turn, as mkdir needs its parent.
        dir += "/" + std::string(std::min<size_t>(200, 1000 - dir.size() + 1), 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    }
    qel::KeyStore store(dir, ctx_, qel::KeyFormat::G10);
    ASSERT_NE(load(store, file_of(0, nullptr), 0), nullptr);
    std::string log = qel_test::logged([&] { EXPECT_FALSE(store.write()); });
    EXPECT_TRUE(contains(log, "key file path too long")) << log;
    // The directory itself exists, so an empty list means that not even a shortened file name was
    // written.
    EXPECT_TRUE(names(dir).empty());

    qel_test::write_file(tmp_.file("plain"), std::string("x"));
    // The store holds no key, so the refusal is about the path alone.
    qel::KeyStore file_store(tmp_.file("plain"), ctx_, qel::KeyFormat::G10);
    log = qel_test::logged([&] { EXPECT_FALSE(file_store.write()); });
    EXPECT_TRUE(contains(log, "] G10 keystore should be a directory: " + tmp_.file("plain") + "\n"))
      << log;

    qel::MemoryDest dst;
    // A G10 store is a directory with a file per key and has no form as a single stream.
    log = qel_test::logged([&] { EXPECT_FALSE(store.write(dst.dst())); });
    EXPECT_TRUE(contains(log, "] Unsupported write to memory for key-store format: 3\n")) << log;
}

TEST_F(G10Dir, LoadSkipsWhatIsNoKeyFile)
{
    const std::string dir = tmp_.file("keys");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    qel_test::write_file(dir + "/" + grip_name(0), file_of(0, "pw"));
    // Cut off before its lists are closed, so it can be read but not parsed. It gets another
    // message than the directory and the FIFO, which are turned away at reading.
    qel_test::write_file(dir + "/junk.key", std::string("(11:private-key"));
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    // Opening a FIFO would wait for a writer that never comes.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);

    qel::KeyStore    store(dir, ctx_, qel::KeyFormat::G10);
    qel::KeyProvider prov(qel_key_provider_store, &pub_);
    // Unusable entries are logged and skipped; the load still succeeds, so that one bad file does
    // not lock the user out of the other keys.
    std::string      log = qel_test::logged([&] { EXPECT_TRUE(store.load(&prov)); });
    EXPECT_EQ(store.key_count(), 1u);
    EXPECT_NE(store.get_key(pairs_[0].fp), nullptr);
    EXPECT_TRUE(contains(log, "] failed to read file " + dir + "/sub\n")) << log;
    EXPECT_TRUE(contains(log, "] failed to read file " + dir + "/fifo\n")) << log;
    EXPECT_TRUE(contains(log, "] Can't parse file: " + dir + "/junk.key\n")) << log;

    qel::KeyStore missing(tmp_.file("none"), ctx_, qel::KeyFormat::G10);
    // A directory that is not there is a failure, unlike one with unusable entries. The log
    // carries the system's reason.
    log = qel_test::logged([&] { EXPECT_FALSE(missing.load()); });
    EXPECT_TRUE(contains(log, "] Can't open G10 directory " + tmp_.file("none") +
                                ": No such file or directory\n"))
      << log;
}

} // namespace
