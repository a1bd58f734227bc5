// Reading S-expression key files made by hand: the parameters of each algorithm with their name
// and curve aliases, the extended format, malformed files with their diagnostics, protected
// sections in every mode (integrity hash, associated data, protection time), wrong passwords
// whose decrypted garbage must stay out of the diagnostics, hostile iteration counts, and the
// loading of files into a key store with and without a key provider.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keystore/g10_formats.h"
#include "keystore/key_store_g10.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/fingerprint.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/raw_packet.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"

using qel_test::bytes;
using qel_test::unhex;

namespace {

// Diagnostics carry the source they come from as a path without extension. log_lines drops this
// one, so an expected line can name just the function, while a line from another source keeps its
// path in front, as in "src/lib/crypto/cipher_botan:finish".
const std::string SRC = "src/keystore/key_store_g10";
const std::string PASSWORD = "password";

/* Canonical S-expressions, built by hand. */

std::string
A(const std::string &s)
{
    // The prefix is the number of bytes, in decimal and without leading zeros: A("rsa") gives
    // "3:rsa" and A("") gives "0:". Nothing is escaped, so the string may hold zero bytes, colons
    // or parentheses.
    return std::to_string(s.size()) + ":" + s;
}

// Binary values go through the same encoding. The bytes stay raw, so eight salt bytes become "8:"
// and those eight bytes, not hexadecimal text.
std::string
A(const bytes &b)
{
    return A(qel_test::to_string(b));
}

// The items are joined as they stand, so each must already be encoded by A, V or another L.
// L({A("e"), A("x")}) gives "(1:e1:x)"; a bare word passed here would make the file unreadable for
// a reason the test did not intend.
std::string
L(std::initializer_list<std::string> items)
{
    std::string out = "(";
    for (const auto &item : items) {
        out += item;
    }
    return out + ")";
}

// (NAME VALUE) with the value given in hex.
std::string
V(const std::string &name, const std::string &hex)
{
    // V("e", "010001") gives "(1:e3:", the three bytes 01 00 01 and ")". Leading zero bytes in the
    // hexadecimal text are kept, which the modulus and the Ed25519 seed tests need.
    return L({A(name), A(unhex(hex))});
}

// With a two-digit argument the count is a number of bytes: rep("22", 30) is 60 digits, or 30
// bytes once unhex has read it. A count of 0 gives an empty string.
std::string
rep(const std::string &hexbyte, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        out += hexbyte;
    }
    return out;
}

bytes
to_bytes(const std::string &s)
{
    return qel_test::to_bytes(s);
}

// Expected values are built from the same hexadecimal constants that went into the file, so a
// comparison with M(...) checks the number that was read and not how the file spelled it.
pgp::mpi
M(const std::string &hex)
{
    return pgp::mpi(unhex(hex));
}

/* Key values: made up, only read and compared, never used. */

const std::string RSA_N_FILE = "00C3" + rep("22", 30); // top bit set: one 0x00 in front
// What the reader must return for RSA_N_FILE: 31 bytes, where the file holds 32. S-expression
// integers are signed, so a value whose first byte is 0xC3 needs the zero byte in front to stay
// positive.
const std::string RSA_N = "C3" + rep("22", 30);
const std::string RSA_E = "010001";
const std::string RSA_D = rep("33", 16);
const std::string RSA_P = rep("44", 16);
const std::string RSA_Q = rep("55", 16);
const std::string RSA_U = rep("66", 16);
// The parameter groups are elements side by side with no list around them, so that a builder can
// put them behind an algorithm name and a test can leave one out. They use the constants above,
// and those must stay above: namespace-scope strings in one source are initialized in the order
// they are defined.
const std::string RSA_PUB = V("n", RSA_N_FILE) + V("e", RSA_E);
const std::string RSA_SEC = V("d", RSA_D) + V("p", RSA_P) + V("q", RSA_Q) + V("u", RSA_U);

// A native curve point: the prefix byte 0x40 and then 32 bytes, 33 in all. The reader keeps the
// prefix as part of the value, as the comparisons with M(ED_Q) show.
const std::string ED_Q = "40" + rep("77", 32);
const std::string ED_D = rep("12", 32);
const std::string ED_PUB = L({A("curve"), A("Ed25519")}) + L({A("flags"), A("eddsa")}) + V("q", ED_Q);
const std::string ED_SEC = V("d", ED_D);

const std::string CV_Q = "40" + rep("79", 32);
const std::string CV_D = "48" + rep("01", 31);

// An uncompressed point: the prefix byte 0x04 and two coordinates of 32 bytes, 65 bytes in all. It
// is not meant to lie on the curve; the tests just read it back.
const std::string P256_Q = "04" + rep("5A", 64);
const std::string P256_D = rep("21", 32);

const std::string DSA_P = rep("61", 32);
const std::string DSA_Q = rep("62", 20);
const std::string DSA_G = rep("63", 32);
const std::string DSA_Y = rep("64", 32);
const std::string DSA_X = rep("65", 20);

const std::string EG_P = rep("71", 32);
const std::string EG_G = "05";
const std::string EG_Y = rep("72", 32);
const std::string EG_X = rep("73", 20);

// The algorithm name is encoded here, but the parameters must come encoded already.
// unprotected("rsa", V("e", "03")) gives "(11:private-key(3:rsa(1:e1:" with the byte 03 and ")))".
// Empty parameters leave a list holding the name alone, which the reader rejects by its count of
// elements.
std::string
unprotected(const std::string &alg, const std::string &params)
{
    return L({A("private-key"), "(" + A(alg) + params + ")"});
}

/* Protected files, encrypted here with the library's block-cipher modes. */

struct Protection {
    // The defaults describe a correct file, so a test changes just the field it is about. The mode
    // name goes into the file as given, even when the format table has no row for it.
    std::string mode = "openpgp-s2k3-sha1-aes-cbc";
    std::string s2k_hash = "sha1";
    // Eight bytes is the one size the reader takes; salt7 in the malformed cases shows what it
    // says about another.
    bytes       salt = bytes(8, 0xA5);
    // Kept as text because it is written to the file unchanged, which lets a test use an empty or
    // non-numeric count. encipher turns it into a number with std::stoul, which throws when there
    // is no leading digit, so such a test must also clear encrypt.
    std::string count = "1024";
    std::optional<bytes> iv; // default: the mode's size of 0x5A
    // Without a value the protected-at element is left out of the file and of the associated data,
    // and the integrity hash covers zero bytes in place of the time.
    std::optional<std::string> stamp = std::string("20240101T000000");
    std::string password = PASSWORD;
    // Section contents: the hash block (default: the right one), or none at all.
    std::optional<std::string> hash_block;
    // Consulted only when hash_block is empty: a given block is written whatever this flag says.
    bool                       no_hash = false;
    // Without a password nothing reads the ciphertext: it need not be made.
    bool encrypt = true;
    // Second thoughts after encryption.
    std::function<void(std::string &ciphertext)> tamper;
};

// Returns the raw 20-byte digest, which is how the hash element stores it, not hexadecimal text.
bytes
sha1(const std::string &data)
{
    auto  hash = qel::Hash::create(PGP_HASH_SHA1);
    bytes out(20);
    hash->add(data.data(), data.size());
    hash->finish(out.data());
    return out;
}

// The plaintext section ((SECRET...) (hash sha1 DIGEST)), padded.
std::string
section(const std::string &alg, const std::string &pub, const std::string &sec, const Protection &p)
{
    // The zero bytes have the length of a real time stamp, so the hashed element keeps its size
    // and its "15:" prefix when the file has no protection time.
    std::string stamp = p.stamp ? *p.stamp : std::string(G10_PROTECTED_AT_SIZE, '\0');
    // The integrity hash covers the list in this exact order: algorithm, public parameters, secret
    // parameters, protection time. The bytes are those of the file, so a reader that reorders or
    // re-encodes an element gets another digest and must refuse the key.
    std::string hashed = "(" + A(alg) + pub + sec + L({A("protected-at"), A(stamp)}) + ")";
    // Two parentheses open the plaintext: the outer list, and the list of secret parameters inside
    // it. The hash block, if there is one, becomes the second element of the outer list.
    std::string out = "((" + sec + ")";
    if (p.hash_block) {
        out += *p.hash_block;
    } else if (!p.no_hash) {
        out += L({A("hash"), A("sha1"), A(sha1(hashed))});
    }
    out += ")";
    // Fills up to whole 16-byte blocks, which CBC needs, and adds from 1 to 16 bytes, a full block
    // when the size already fits. With RSA_SEC and its hash the lists take 137 bytes: 137 % 16 is
    // 9, so 7 bytes are added and 144 are enciphered. The filler stands behind the last
    // parenthesis, so the reader has to accept bytes after the list.
    size_t pad = 16 - out.size() % 16;
    return out + std::string(pad, 'X');
}

// The pointer may be null for a mode that is not in the table; protected_file checks for that
// before using it.
const g10_format_t *
mode_row(const std::string &mode)
{
    return g10_find_format(mode.data(), mode.size());
}

// Enciphers `plain` as the mode says with the S2K key of `p`.
std::string
encipher(const std::string &plain, const Protection &p, const g10_format_t &fmt, const bytes &iv,
         const std::string &ad)
{
    // Room for the longest key used here, 32 bytes for AES-256. AES-128 modes use the first 16,
    // and keysize is what both the derivation and the cipher are told.
    uint8_t key[32] = {0};
    size_t  keysize = pgp_key_size(fmt.cipher);
    // The count is a raw number of bytes to hash, not the coded byte of an OpenPGP packet. EXPECT
    // is used because an ASSERT returns without a value, which a function returning a string can't
    // do.
    EXPECT_EQ(pgp_s2k_iterated(PGP_HASH_SHA1, key, keysize, p.password.c_str(), p.salt.data(),
                               std::stoul(p.count)),
              0);
    auto cipher = Cipher::encryption(fmt.cipher, fmt.cipher_mode, fmt.tag_size, true);
    EXPECT_TRUE(cipher && cipher->set_key(key, keysize));
    // Only modes that authenticate the public part take associated data. It is set after the key
    // and before the IV, since an AEAD cipher in Botan wants it before the message is started.
    if (fmt.with_ad) {
        EXPECT_TRUE(cipher->set_ad(reinterpret_cast<const uint8_t *>(ad.data()), ad.size()));
    }
    EXPECT_TRUE(cipher->set_iv(iv.data(), fmt.iv_size));
    // The buffer has room for the authentication tag that an AEAD mode appends. The resize below
    // then cuts it to the bytes really written, because a longer string would end up in the file's
    // length prefix.
    bytes  out(plain.size() + fmt.tag_size);
    size_t written = 0, consumed = 0;
    EXPECT_TRUE(cipher->finish(out.data(), out.size(), &written,
                               reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                               &consumed));
    out.resize(written);
    return qel_test::to_string(out);
}

// Builds the secret section, enciphers it, applies the changes a test asks for and wraps the
// result. The layout is (protected-private-key (ALG PUB... (protected MODE ((HASH SALT COUNT) IV)
// CIPHERTEXT) (protected-at TIME))).
std::string
protected_file(const std::string &alg, const std::string &pub, const std::string &sec,
               const Protection &p = Protection())
{
    const g10_format_t *fmt = mode_row(p.mode);
    // An unknown mode borrows the first row of the table for its IV size, so that the rest of the
    // file is well formed and the reader's complaint is about the mode name alone.
    const g10_format_t &use = fmt ? *fmt : g10_formats[0];
    bytes       iv = p.iv ? *p.iv : bytes(use.iv_size, 0x5A);
    std::string stamp_el = p.stamp ? L({A("protected-at"), A(*p.stamp)}) : "";
    // The associated data is the algorithm list as it stands in the file, less the protected
    // element itself. It must match the file byte for byte, time stamp included, or the OCB tag
    // does not verify.
    std::string ad = "(" + A(alg) + pub + stamp_el + ")";
    std::string ct = "";
    if (p.encrypt) {
        ct = encipher(section(alg, pub, sec, p), p, use, iv, ad);
    }
    // The change comes after encryption but before the length prefix is computed. A shortened
    // ciphertext therefore gives a file that still parses, and the failure is left to the cipher.
    if (p.tamper) {
        p.tamper(ct);
    }
    std::string prot = L({A("protected"), A(p.mode),
                          L({L({A(p.s2k_hash), A(p.salt), A(p.count)}), A(iv)}), A(ct)});
    return L({A("protected-private-key"), "(" + A(alg) + pub + prot + stamp_el + ")"});
}

/* Diagnostics: every line as (function, message); a message may end in a line feed of its own. */

using Lines = std::vector<std::pair<std::string, std::string>>;

// A record starts at a '[' that opens the text or follows a line feed and runs to the next such
// bracket, not to the end of its line. That is what keeps a message's own final line feed inside
// its record.
Lines
log_lines(const std::string &out)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < out.size(); i++) {
        if ((out[i] == '[') && ((i == 0) || (out[i - 1] == '\n'))) {
            starts.push_back(i);
        }
    }
    Lines lines;
    for (size_t n = 0; n < starts.size(); n++) {
        size_t      end = (n + 1 < starts.size()) ? starts[n + 1] : out.size();
        std::string rec = out.substr(starts[n], end - starts[n]);
        size_t      paren = rec.find("() ");
        size_t      close = rec.find("] ");
        // A record of another shape is kept whole under the name "?". It then fails the comparison
        // and shows up in the output of show, where dropping it would hide it.
        if ((paren == std::string::npos) || (close == std::string::npos) || (rec.back() != '\n')) {
            lines.emplace_back("?", rec);
            continue;
        }
        // For "[lookup_var() src/keystore/key_store_g10:88] text\n" the "()" is at index 11: the
        // function is the 10 characters from index 1, and the source starts at index 14 and ends
        // before the colon.
        std::string source = rec.substr(paren + 3, rec.find(':', paren) - paren - 3);
        std::string func = rec.substr(1, paren - 1);
        if (source != SRC) {
            func = source + ":" + func;
        }
        // The 3 in the length stands for the "] " in front of the message and one line feed behind
        // it. Just one is removed, so a message logged with a line feed of its own still ends in
        // "\n", as many of the expected texts do.
        lines.emplace_back(func, rec.substr(close + 2, rec.size() - close - 3));
    }
    return lines;
}

// Text for the failure messages of the assertions; an empty list gives an empty string.
std::string
show(const Lines &lines)
{
    std::string out;
    for (const auto &l : lines) {
        out += "  " + l.first + ": \"" + l.second + "\"\n";
    }
    return out;
}

// Reads `file` into a fresh packet; the diagnostics go to `lines`.
bool
read_file(const std::string &file, pgp_key_pkt_t &pkt, const char *password, Lines &lines)
{
    // `lines` is replaced on each call, so it holds the diagnostics of the last read alone. With a
    // null password the reader returns the public part and the protection parameters of a
    // protected file, and leaves the ciphertext as it is.
    bool ok = false;
    lines = log_lines(qel_test::logged([&]() {
        ok = g23_parse_seckey(pkt, reinterpret_cast<const uint8_t *>(file.data()), file.size(),
                              password);
    }));
    return ok;
}

// The cast to a reference throws std::bad_cast when the material is of another family, which fails
// the test at once. The packet must have material: callers check that first or rely on a read that
// succeeded.
const pgp::RSAKeyMaterial &
rsa_of(const pgp_key_pkt_t &pkt)
{
    return dynamic_cast<const pgp::RSAKeyMaterial &>(*pkt.material);
}

// Serves EdDSA, ECDSA and ECDH keys alike, as all three are read through it in the tests below.
// The ECDH-only fields need a cast of their own.
const pgp::ECKeyMaterial &
ec_of(const pgp_key_pkt_t &pkt)
{
    return dynamic_cast<const pgp::ECKeyMaterial &>(*pkt.material);
}

void
expect_rsa_secret(const pgp_key_pkt_t &pkt)
{
    const auto &rsa = rsa_of(pkt);
    EXPECT_TRUE(rsa.secret());
    EXPECT_EQ(rsa.d(), M(RSA_D));
    EXPECT_EQ(rsa.p(), M(RSA_P));
    EXPECT_EQ(rsa.q(), M(RSA_Q));
    EXPECT_EQ(rsa.u(), M(RSA_U));
}

} // namespace

// The algorithm of the packet is not simply the name in the file. "ecc" becomes EdDSA, ECDH or
// ECDSA according to the curve, while "ecdh" on P-256 stays ECDH although "ecc" on the same curve
// gives ECDSA.
TEST(G10Read, UnprotectedFilesOfEachFamily)
{
    struct Case {
        std::string                                 name;
        std::string                                 file;
        pgp_pubkey_alg_t                            alg;
        std::function<void(const pgp_key_pkt_t &)> check;
    };
    auto rsa_check = [](const pgp_key_pkt_t &pkt) {
        // Compares with the modulus without its sign byte. The same check serves every RSA
        // spelling in the table, so an alias that read the parameters differently would be
        // noticed.
        EXPECT_EQ(rsa_of(pkt).n(), M(RSA_N)); // the 0x00 in front is gone
        EXPECT_EQ(rsa_of(pkt).e(), M(RSA_E));
        expect_rsa_secret(pkt);
    };
    auto p256_check = [](const pgp_key_pkt_t &pkt) {
        EXPECT_EQ(ec_of(pkt).curve(), PGP_CURVE_NIST_P_256);
        EXPECT_EQ(ec_of(pkt).p(), M(P256_Q));
        EXPECT_EQ(ec_of(pkt).x(), M(P256_D));
    };
    // Takes the whole curve element and not just the name, because one case writes it as a quoted
    // string, which A can't produce.
    auto p256_file = [](const std::string &curve) {
        return unprotected("ecc", curve + V("q", P256_Q) + V("d", P256_D));
    };
    const Case cases[] = {
      {"rsa", unprotected("rsa", RSA_PUB + RSA_SEC), PGP_PKA_RSA, rsa_check},
      {"RSA", unprotected("RSA", RSA_PUB + RSA_SEC), PGP_PKA_RSA, rsa_check},
      {"openpgp-rsa", unprotected("openpgp-rsa", RSA_PUB + RSA_SEC), PGP_PKA_RSA, rsa_check},
      // Parameters are found by name wherever they stand; unknown ones are ignored.
      {"rsa reordered",
       unprotected("rsa", V("u", RSA_U) + V("x", "01") + V("q", RSA_Q) +
                            V("e", RSA_E) + V("d", RSA_D) + V("n", RSA_N_FILE) + V("p", RSA_P)),
       PGP_PKA_RSA,
       rsa_check},
      {"ed25519 as ecc",
       unprotected("ecc", ED_PUB + ED_SEC),
       PGP_PKA_EDDSA,
       [](const pgp_key_pkt_t &pkt) {
           EXPECT_EQ(ec_of(pkt).curve(), PGP_CURVE_ED25519);
           EXPECT_EQ(ec_of(pkt).p(), M(ED_Q));
           EXPECT_EQ(ec_of(pkt).x(), M(ED_D));
       }},
      {"curve25519 as ecc",
       unprotected("ecc", L({A("curve"), A("Curve25519")}) + L({A("flags"), A("djb-tweak")}) +
                            V("q", CV_Q) + V("d", CV_D)),
       PGP_PKA_ECDH,
       [](const pgp_key_pkt_t &pkt) {
           // Needs the ECDH class itself, as the KDF hash and the key-wrap cipher are not
           // reachable through the common elliptic-curve type.
           const auto &ecdh = dynamic_cast<const pgp::ECDHKeyMaterial &>(*pkt.material);
           EXPECT_EQ(ecdh.curve(), PGP_CURVE_25519);
           EXPECT_EQ(ecdh.p(), M(CV_Q));
           EXPECT_EQ(ecdh.x(), M(CV_D));
           // The KDF GnuPG gives the curve, which the file does not say.
           EXPECT_EQ(ecdh.kdf_hash_alg(), PGP_HASH_SHA256);
           EXPECT_EQ(ecdh.key_wrap_alg(), PGP_SA_AES_128);
       }},
      {"quoted NIST P-256", p256_file("(5:curve\"NIST P-256\")"), PGP_PKA_ECDSA, p256_check},
      {"nistp256", p256_file(L({A("curve"), A("nistp256")})), PGP_PKA_ECDSA, p256_check},
      {"NISTP256", p256_file(L({A("curve"), A("NISTP256")})), PGP_PKA_ECDSA, p256_check},
      {"oid of P-256", p256_file(L({A("curve"), A("1.2.840.10045.3.1.7")})), PGP_PKA_ECDSA, p256_check},
      {"ecdh on P-256",
       unprotected("ecdh", L({A("curve"), A("NIST P-256")}) + V("q", P256_Q) + V("d", P256_D)),
       PGP_PKA_ECDH,
       p256_check},
      {"dsa",
       unprotected("dsa", V("p", DSA_P) + V("q", DSA_Q) + V("g", DSA_G) + V("y", DSA_Y) + V("x", DSA_X)),
       PGP_PKA_DSA,
       [](const pgp_key_pkt_t &pkt) {
           const auto &dsa = dynamic_cast<const pgp::DSAKeyMaterial &>(*pkt.material);
           EXPECT_EQ(dsa.p(), M(DSA_P));
           EXPECT_EQ(dsa.q(), M(DSA_Q));
           EXPECT_EQ(dsa.g(), M(DSA_G));
           EXPECT_EQ(dsa.y(), M(DSA_Y));
           EXPECT_EQ(dsa.x(), M(DSA_X));
       }},
      {"elgamal",
       unprotected("elgamal", V("p", EG_P) + V("g", EG_G) + V("y", EG_Y) + V("x", EG_X)),
       PGP_PKA_ELGAMAL,
       [](const pgp_key_pkt_t &pkt) {
           const auto &eg = dynamic_cast<const pgp::EGKeyMaterial &>(*pkt.material);
           EXPECT_EQ(eg.p(), M(EG_P));
           EXPECT_EQ(eg.g(), M(EG_G));
           EXPECT_EQ(eg.y(), M(EG_Y));
           EXPECT_EQ(eg.x(), M(EG_X));
       }},
      {"openpgp-elg-sig",
       unprotected("openpgp-elg-sig", V("p", EG_P) + V("g", EG_G) + V("y", EG_Y) + V("x", EG_X)),
       PGP_PKA_ELGAMAL,
       [](const pgp_key_pkt_t &pkt) { EXPECT_TRUE(pkt.material->secret()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_pkt_t pkt;
        Lines         lines;
        ASSERT_TRUE(read_file(c.file, pkt, nullptr, lines)) << show(lines);
        // A successful read has to be silent too: a warning about an alias or an ignored parameter
        // would fail here.
        EXPECT_TRUE(lines.empty()) << show(lines);
        EXPECT_EQ(pkt.version, PGP_V4);
        EXPECT_EQ(pkt.alg, c.alg);
        ASSERT_TRUE(pkt.material);
        // The algorithm is stored both in the packet and in its material, and the two must agree
        // after the choice by curve.
        EXPECT_EQ(pkt.material->alg(), c.alg);
        EXPECT_TRUE(pkt.material->secret());
        // An unprotected file has to set these fields explicitly to "nothing", since later code
        // decides from them whether a key is locked.
        EXPECT_EQ(pkt.sec_protection.s2k.usage, PGP_S2KU_NONE);
        EXPECT_EQ(pkt.sec_protection.symm_alg, PGP_SA_PLAINTEXT);
        EXPECT_EQ(pkt.sec_protection.s2k.hash_alg, PGP_HASH_UNKNOWN);
        EXPECT_TRUE(pkt.sec_data.empty());
        // The tag and creation time are not the file's to say.
        EXPECT_EQ(pkt.tag, PGP_PKT_RESERVED);
        EXPECT_EQ(pkt.creation_time, 0u);
        c.check(pkt);
    }
}

// The value of q is spread over four lines: 0x40 with 16 bytes, 16 more, and the closing '#' alone
// on the last. Joined, that must give the 33 bytes of ED_Q. The Label field behind the key starts
// without a space and so ends it.
TEST(G10Read, ExtendedFormatWithKeyOverSeveralLines)
{
    // GnuPG's own layout: fields, then the key in advanced form, folded over lines that start
    // with a space (also in the middle of a hexadecimal string and right before its closing
    // '#').
    const std::string file = "Created: 20240101T000000\n"
                             "Key: (private-key (ecc (curve Ed25519)(flags eddsa)(q\n"
                             "  #40" + rep("77", 16) + "\n " + rep("77", 16) + "\n #)\n"
                             " (d #" + ED_D + "#)))\n"
                             "Label: my key\n";
    pgp_key_pkt_t pkt;
    Lines         lines;
    ASSERT_TRUE(read_file(file, pkt, nullptr, lines)) << show(lines);
    EXPECT_EQ(pkt.alg, PGP_PKA_EDDSA);
    EXPECT_EQ(ec_of(pkt).p(), M(ED_Q));
    EXPECT_EQ(ec_of(pkt).x(), M(ED_D));
}

TEST(G10Read, MalformedFilesFailWithTheirDiagnostic)
{
    const std::string enc = L({A("hash"), A("sha1"), A(bytes(20, 1))});
    // The Protection objects from here on each have one defect. They set encrypt to false because
    // the reader must stop at the parameters, before it looks at the ciphertext, which is then an
    // empty string in the file.
    Protection salt7;
    salt7.salt = bytes(7, 1);
    salt7.encrypt = false;
    Protection iv12;
    // Twelve bytes is the nonce size of OCB, used here with the default CBC mode. ocb_iv16 below
    // is the reverse, so both sizes are shown to depend on the mode.
    iv12.encrypt = false;
    iv12.iv = bytes(12, 1);
    Protection ocb_iv16;
    ocb_iv16.encrypt = false;
    ocb_iv16.mode = "openpgp-s2k3-ocb-aes";
    ocb_iv16.iv = bytes(16, 1);
    Protection sha256;
    sha256.encrypt = false;
    sha256.s2k_hash = "sha256";
    Protection upper_mode;
    upper_mode.encrypt = false;
    // Differs from a known mode in the case of its last three letters. Mode names are matched
    // exactly, unlike algorithm and curve names, which are accepted in either case.
    upper_mode.mode = "openpgp-s2k3-sha1-aes-CBC";
    Protection no_count;
    no_count.encrypt = false;
    // An empty count is refused, while one that has characters but no leading digit reads as 0;
    // the latter is tested with the protected files below.
    no_count.count = "";
    Protection hostile_count;
    hostile_count.encrypt = false;
    hostile_count.count = "4000000000";
    Protection just_too_many;
    just_too_many.encrypt = false;
    // The first value over the limit, so a check that is off by one is caught. The 1ull makes the
    // sum 64 bits wide, so it can't wrap in a 32-bit type.
    just_too_many.count = std::to_string(PGP_S2K_MAX_RAW_ITERATIONS + 1ull);

    // One byte longer than the largest integer: 0x01 and then PGP_MPINT_BITS / 8 zero bytes. The
    // leading byte is not zero, so the length can't be explained away as sign or padding bytes.
    const std::string long_n = unprotected("rsa", V("n", "01" + rep("00", PGP_MPINT_BITS / 8)) +
                                                    V("e", RSA_E) + RSA_SEC);
    // The algorithm list is left open on purpose: each case adds its own protected element and the
    // closing parenthesis.
    const std::string rsa_prot_body = "(3:rsa" + RSA_PUB;
    // Correct parameters, in the form ((sha1 SALT 1024) IV), for the cases whose defect lies
    // elsewhere in the protected element.
    const std::string prot_params = L({L({A("sha1"), A(bytes(8, 1)), A("1024")}), A(bytes(16, 1))});

    // Each file comes with its full list of diagnostics in the order they are logged: the inner
    // function that found the fault first, then the caller that gave up. Some texts end in a line
    // feed of their own, and the comparison includes it.
    const std::vector<std::pair<std::string, Lines>> cases = {
      {"(11:private-key)", {{"g23_parse_seckey", "Wrong format, expected: (<type> (...))"}}},
      {L({A("private-key"), "(3:rsa" + RSA_PUB + RSA_SEC + ")", "(1:x)"}),
       {{"g23_parse_seckey", "Wrong format, expected: (<type> (...))"}}},
      {L({A("private-key"), A("rsa")}), {{"g23_parse_seckey", "Wrong format, expected: (<type> (...))"}}},
      {L({A("public-key"), "(3:rsa" + RSA_PUB + ")"}),
       {{"g23_parse_seckey", "Unsupported top-level block: 'public-key'"}}},
      {unprotected("rsa", ""), {{"g23_parse_seckey", "Wrong count of algorithm-level elements: 1"}}},
      {L({A("private-key"), L({L({A("rsa")}), V("n", RSA_N)})}),
       {{"g23_parse_seckey", "Expected block with algorithm name, but has s-exp"}}},
      {unprotected("elg-e", V("p", EG_P)), {{"g23_parse_seckey", "Unsupported algorithm: 'elg-e'"}}},
      // Empty names are names like any other (and hold no bytes to look at).
      {unprotected("", V("p", EG_P)), {{"g23_parse_seckey", "Unsupported algorithm: ''"}}},
      {unprotected("ecc", L({A("curve"), A("")}) + V("q", P256_Q) + V("d", P256_D)),
       {{"read_curve", "Unknown curve: "}, {"g23_parse_seckey", "failed to parse pubkey"}}},
      {L({A(""), "(3:rsa" + RSA_PUB + RSA_SEC + ")"}), {{"g23_parse_seckey", "Unsupported top-level block: ''"}}},
      {unprotected("ecc", L({A("curve"), A("sm2p256v1")}) + V("q", P256_Q) + V("d", P256_D)),
       {{"read_curve", "Unknown curve: sm2p256v1"}, {"g23_parse_seckey", "failed to parse pubkey"}}},
      {unprotected("rsa", V("n", RSA_N) + RSA_SEC),
       {{"lookup_var", "Haven't got variable 'e'"}, {"g23_parse_seckey", "failed to parse pubkey"}}},
      {unprotected("rsa", V("n", RSA_N) + L({A("e"), L({A("x")})}) + RSA_SEC),
       {{"lookup_var_data", "Expected block value"}, {"g23_parse_seckey", "failed to parse pubkey"}}},
      // (e) alone is no variable: a variable has a name and a value.
      {unprotected("rsa", V("n", RSA_N) + L({A("e")}) + RSA_SEC),
       {{"lookup_var", "Haven't got variable 'e'"}, {"g23_parse_seckey", "failed to parse pubkey"}}},
      {unprotected("rsa", RSA_PUB + V("d", RSA_D) + V("p", RSA_P) + V("q", RSA_Q)),
       {{"lookup_var", "Haven't got variable 'u'"}, {"g23_parse_seckey", "failed to parse seckey"}}},
      {unprotected("ecc", ED_PUB),
       {{"lookup_var", "Haven't got variable 'd'"}, {"g23_parse_seckey", "failed to parse seckey"}}},
      // No value is longer than an OpenPGP integer can be.
      {long_n,
       {{"read_mpi", "Value of 'n' is too long: " + std::to_string(PGP_MPINT_BITS / 8 + 1) + " bytes"},
        {"g23_parse_seckey", "failed to parse pubkey"}}},
      {L({A("protected-private-key"), rsa_prot_body + ")"}),
       {{"lookup_var", "Haven't got variable 'protected'"},
        {"parse_protected_seckey", "missing protected section"}}},
      {L({A("protected-private-key"),
          rsa_prot_body + L({A("protected"), A("openpgp-s2k3-sha1-aes-cbc"), prot_params}) + ")"}),
       {{"parse_protected_seckey",
         "Wrong protected format, expected: (protected mode (params) encrypted_octet_string)\n"}}},
      {L({A("protected-private-key"),
          rsa_prot_body + L({A("protected"), A("openpgp-s2k3-sha1-aes-cbc"), A("x"), A("ct")}) + ")"}),
       {{"parse_protected_seckey",
         "Wrong protected format, expected: (protected mode (params) encrypted_octet_string)\n"}}},
      {L({A("protected-private-key"),
          rsa_prot_body +
            L({A("protected"), A("openpgp-s2k3-sha1-aes-cbc"), L({A(bytes(16, 1))}), A("ct")}) + ")"}),
       {{"parse_protected_seckey", "Wrong params format, expected: ((hash salt no_of_iterations) iv)\n"}}},
      {L({A("protected-private-key"),
          rsa_prot_body +
            L({A("protected"), A("openpgp-s2k3-sha1-aes-cbc"),
               L({L({A("sha1"), A(bytes(8, 1))}), A(bytes(16, 1))}), A("ct")}) +
            ")"}),
       {{"parse_protected_seckey",
         "Wrong params sub-level format, expected: (hash salt no_of_iterations)\n"}}},
      {protected_file("rsa", RSA_PUB, RSA_SEC, upper_mode),
       {{"parse_protected_seckey", "Unsupported protected mode: 'openpgp-s2k3-sha1-aes-CBC'\n"}}},
      {protected_file("rsa", RSA_PUB, RSA_SEC, sha256),
       {{"parse_protected_seckey", "Wrong hashing algorithm, should be sha1 but sha256\n"}}},
      {protected_file("rsa", RSA_PUB, RSA_SEC, salt7),
       {{"parse_protected_seckey", "Wrong salt size, should be 8 but 7\n"}}},
      {protected_file("rsa", RSA_PUB, RSA_SEC, iv12),
       {{"parse_protected_seckey", "Wrong nonce size, should be 16 but 12\n"}}},
      {protected_file("rsa", RSA_PUB, RSA_SEC, ocb_iv16),
       {{"parse_protected_seckey", "Wrong nonce size, should be 12 but 16\n"}}},
      {protected_file("rsa", RSA_PUB, RSA_SEC, no_count),
       {{"parse_protected_seckey", "Wrong numbers of iteration, \n"}}},
      // A forged count would keep every password try busy for minutes.
      {protected_file("rsa", RSA_PUB, RSA_SEC, hostile_count),
       {{"parse_protected_seckey", "Iteration count is too high: 4000000000"}}},
      {protected_file("rsa", RSA_PUB, RSA_SEC, just_too_many),
       {{"parse_protected_seckey",
         "Iteration count is too high: " + std::to_string(PGP_S2K_MAX_RAW_ITERATIONS + 1ull)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // These faults are all found before a password matters, so the result must be the same
        // with one and without. The cast gives both elements of the list the type const char *,
        // which the braces need to form one.
        for (const char *password : {(const char *) nullptr, PASSWORD.c_str()}) {
            pgp_key_pkt_t pkt;
            Lines         lines;
            EXPECT_FALSE(read_file(c.first, pkt, password, lines));
            EXPECT_EQ(lines, c.second) << show(lines);
            // A failed read leaves an empty packet.
            EXPECT_FALSE(pkt.material);
            EXPECT_EQ(pkt.alg, PGP_PKA_NOTHING);
        }
    }
}

// Faults of the expression itself, below the level of keys. In "(12:private-key)" the word has 11
// bytes, so a length of 12 swallows the parenthesis and the list never closes. The correct
// "(11:private-key)" gets past this stage and fails on its format, as the table above shows.
TEST(G10Read, FilesThatAreNoSExpressionFailThroughTheFileReader)
{
    for (const std::string &file : {std::string(""), std::string(" (11:private-key)"),
                                   std::string("(11:private-key"), std::string("Key: 3:abc\n"),
                                   std::string("(12:private-key)")}) {
        SCOPED_TRACE(file);
        pgp_key_pkt_t pkt;
        Lines         lines;
        EXPECT_FALSE(read_file(file, pkt, nullptr, lines));
        ASSERT_FALSE(lines.empty());
        // Just the last line is compared. The lines before it come from the expression reader and
        // differ from file to file.
        EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>("g23_parse_seckey",
                                                                      "Failed to parse s-exp.")))
          << show(lines);
    }
}

TEST(G10Read, ProtectedFileWithoutPasswordHasProtectionOnly)
{
    struct Case {
        std::string       mode;
        pgp_symm_alg_t    cipher;
        pgp_cipher_mode_t cipher_mode;
        size_t            iv_size;
    };
    for (const Case &c : {Case{"openpgp-s2k3-sha1-aes-cbc", PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, 16},
                          Case{"openpgp-s2k3-sha1-aes256-cbc", PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 16},
                          Case{"openpgp-s2k3-ocb-aes", PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 12}}) {
        SCOPED_TRACE(c.mode);
        Protection p;
        p.mode = c.mode;
        p.count = "151089152";
        // The IV gets the distinct bytes 1, 2, 3 and so on, so that a shifted or shortened copy
        // would show. The uniform default of 0x5A would hide it.
        p.iv = bytes(c.iv_size);
        for (size_t i = 0; i < c.iv_size; i++) {
            (*p.iv)[i] = static_cast<uint8_t>(i + 1);
        }
        p.encrypt = false;
        std::string   file = protected_file("rsa", RSA_PUB, RSA_SEC, p);
        pgp_key_pkt_t pkt;
        Lines         lines;
        ASSERT_TRUE(read_file(file, pkt, nullptr, lines)) << show(lines);
        EXPECT_TRUE(lines.empty()) << show(lines);
        EXPECT_EQ(pkt.alg, PGP_PKA_RSA);
        EXPECT_EQ(rsa_of(pkt).n(), M(RSA_N));
        // The read succeeds with the public values alone. The material must not claim to be
        // secret, because the private values are still enciphered.
        EXPECT_FALSE(pkt.material->secret());
        EXPECT_TRUE(rsa_of(pkt).d().size() == 0);
        const auto &prot = pkt.sec_protection;
        EXPECT_EQ(prot.s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
        EXPECT_EQ(prot.s2k.specifier, PGP_S2KS_ITERATED_AND_SALTED);
        EXPECT_EQ(prot.s2k.hash_alg, PGP_HASH_SHA1);
        // A raw count, as GnuPG writes it, not a coded byte.
        EXPECT_EQ(prot.s2k.iterations, 151089152u);
        EXPECT_EQ(bytes(prot.s2k.salt, prot.s2k.salt + 8), p.salt);
        EXPECT_EQ(prot.symm_alg, c.cipher);
        EXPECT_EQ(prot.cipher_mode, c.cipher_mode);
        // Only the first iv_size bytes are compared: the field is shared by modes with IVs of 12
        // and 16 bytes.
        EXPECT_EQ(bytes(prot.iv, prot.iv + c.iv_size), *p.iv);
        EXPECT_TRUE(pkt.sec_data.empty());
    }
    // Digits up to the first other character make the count, none make 0.
    for (const auto &count : {std::pair<std::string, uint32_t>("abc", 0), {"65536x", 65536}}) {
        Protection p;
        p.count = count.first;
        p.encrypt = false;
        pgp_key_pkt_t pkt;
        Lines         lines;
        ASSERT_TRUE(read_file(protected_file("rsa", RSA_PUB, RSA_SEC, p), pkt, nullptr, lines))
          << show(lines);
        // "65536x" gives 65536 and "abc" gives 0, both without failing the read. encrypt is off
        // because encipher could make no key from "abc".
        EXPECT_EQ(pkt.sec_protection.s2k.iterations, count.second);
    }
}

// Runs three modes, each with and without a protection time. The salt and IV are constants, so the
// files and the garbage a wrong password yields are the same in each run.
TEST(G10Read, ProtectedSectionsDecryptInEveryMode)
{
    for (const std::string &mode : {std::string("openpgp-s2k3-sha1-aes-cbc"),
                                    std::string("openpgp-s2k3-sha1-aes256-cbc"),
                                    std::string("openpgp-s2k3-ocb-aes")}) {
        for (bool stamp : {true, false}) {
            SCOPED_TRACE(mode + (stamp ? " with protection time" : " without protection time"));
            Protection p;
            p.mode = mode;
            if (!stamp) {
                // The hash then covers 15 zero bytes in its place.
                p.stamp.reset();
            }
            std::string   file = protected_file("rsa", RSA_PUB, RSA_SEC, p);
            pgp_key_pkt_t pkt;
            Lines         lines;
            ASSERT_TRUE(read_file(file, pkt, PASSWORD.c_str(), lines)) << show(lines);
            EXPECT_TRUE(lines.empty()) << show(lines);
            EXPECT_EQ(rsa_of(pkt).n(), M(RSA_N));
            expect_rsa_secret(pkt);
            EXPECT_EQ(pkt.sec_protection.s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);

            pgp_key_pkt_t wrong;
            // The password differs in its last letter. What the reader logs depends on the mode, a
            // failed tag for OCB or unreadable text for CBC, so the test asks only that something
            // is logged and that no material is left behind.
            EXPECT_FALSE(read_file(file, wrong, "passwore", lines));
            EXPECT_FALSE(lines.empty());
            EXPECT_FALSE(wrong.material);
        }
    }
    // Elliptic-curve keys the same way.
    Protection ocb;
    ocb.mode = "openpgp-s2k3-ocb-aes";
    for (const Protection &p : {Protection(), ocb}) {
        SCOPED_TRACE(p.mode);
        pgp_key_pkt_t pkt;
        Lines         lines;
        ASSERT_TRUE(read_file(protected_file("ecc", ED_PUB, ED_SEC, p), pkt, PASSWORD.c_str(), lines))
          << show(lines);
        EXPECT_EQ(pkt.alg, PGP_PKA_EDDSA);
        EXPECT_EQ(ec_of(pkt).x(), M(ED_D));
    }
}

TEST(G10Read, IntegrityHashCoversTheBytesOfTheFile)
{
    // GnuPG keeps fixed-size secrets such as an Ed25519 seed with their leading zero bytes and
    // hashes them so; re-encoded as an integer the seed would lose them.
    const std::string d = "00" + rep("12", 31);
    // Both forms of the hash input are needed: one with the real time stamp and one with the zero
    // bytes that replace it.
    for (bool stamp : {true, false}) {
        SCOPED_TRACE(stamp);
        Protection p;
        if (!stamp) {
            p.stamp.reset();
        }
        pgp_key_pkt_t pkt;
        Lines         lines;
        ASSERT_TRUE(read_file(protected_file("ecc", ED_PUB, V("d", d), p), pkt, PASSWORD.c_str(), lines))
          << show(lines);
        EXPECT_TRUE(lines.empty()) << show(lines);
        EXPECT_EQ(ec_of(pkt).x(), M(d));
        // Still a hash over the key: another protection time breaks it.
        std::string file = protected_file("ecc", ED_PUB, V("d", d), p);
        // The new time has the same 15 characters, so the length prefix stays right and the file
        // still parses. The stamp stands in the clear, which is why the search finds it.
        if (stamp) {
            file.replace(file.find("20240101T000000"), 15, "20240101T000001");
        } else {
            // The file ends in "))", closing the algorithm list and then the outer one, so two
            // characters before the end is still inside the algorithm list. The hash was made over
            // zero bytes, and the reader now hashes the added time.
            file.insert(file.size() - 2, L({A("protected-at"), A("20240101T000000")}));
        }
        EXPECT_FALSE(read_file(file, pkt, PASSWORD.c_str(), lines));
        EXPECT_EQ(lines, (Lines{{"parse_protected_seckey", "Incorrect hash at encrypted private key."}}))
          << show(lines);
    }
}

TEST(G10Read, ProtectedSectionChecks)
{
    // An empty list of diagnostics stands for success; the loop derives the expected result of the
    // read from it.
    const Lines ok;
    // Starts from a correct Protection and calls the setter at once, so setters that capture `ocb`
    // by reference are done with it before the table is finished. The result is a copy and owns
    // its fields.
    auto        with = [](std::function<void(Protection &)> set) {
        Protection p;
        set(p);
        return p;
    };
    auto ocb = [](Protection &p) { p.mode = "openpgp-s2k3-ocb-aes"; };
    const std::vector<std::pair<Protection, Lines>> cases = {
      // CBC has nothing but the hash to tell a wrong password or a changed file from the key.
      {with([](Protection &p) { p.no_hash = true; }),
       {{"parse_protected_seckey", "Missing hash in protected section."}}},
      // OCB authenticates itself.
      {with([&](Protection &p) { ocb(p); p.no_hash = true; }), ok},
      {with([](Protection &p) { p.hash_block = L({A("hash"), A("sha256"), A(bytes(20, 1))}); }),
       {{"parse_protected_seckey", "Supported only sha1 hash at encrypted private key."}}},
      {with([](Protection &p) { p.hash_block = L({A("hsh"), A("sha1"), A(bytes(20, 1))}); }),
       {{"parse_protected_seckey", "Has got wrong hash block at encrypted key data."}}},
      {with([](Protection &p) { p.hash_block = L({A("hash"), A("sha1")}); }),
       {{"parse_protected_seckey", "Wrong hash block structure."}}},
      {with([](Protection &p) { p.hash_block = L({A("hash"), A("sha1"), L({A("x")})}); }),
       {{"parse_protected_seckey", "Wrong hash block structure."}}},
      {with([](Protection &p) { p.hash_block = A("hash"); }),
       {{"parse_protected_seckey", "Wrong hash block type."}}},
      {with([](Protection &p) { p.hash_block = L({A("hash"), A("sha1"), A(bytes(20, 1))}); }),
       {{"parse_protected_seckey", "Incorrect hash at encrypted private key."}}},
      {with([](Protection &p) { p.hash_block = L({A("hash"), A("sha1"), A(bytes(19, 1))}); }),
       {{"parse_protected_seckey", "Incorrect hash at encrypted private key."}}},
      // The hash is checked for OCB too when it is there.
      {with([&](Protection &p) {
           // A block with a wrong digest inside a section whose tag is right: encryption took
           // place after the block was put in, so only the hash check can reject it.
           ocb(p);
           p.hash_block = L({A("hash"), A("sha1"), A(bytes(20, 1))});
       }),
       {{"parse_protected_seckey", "Incorrect hash at encrypted private key."}}},
      {with([](Protection &p) { p.stamp = "20240101T00000"; }),
       {{"parse_protected_seckey", "protected-at has wrong length: 14, expected, 15\n"}}},
      // A cut ciphertext is no whole number of blocks.
      {with([](Protection &p) { p.tamper = [](std::string &ct) { ct.pop_back(); }; }),
       {{"src/lib/crypto/cipher_botan:finish", ""}}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        std::string   file = protected_file("rsa", RSA_PUB, RSA_SEC, cases[i].first);
        pgp_key_pkt_t pkt;
        Lines         lines;
        bool          res = read_file(file, pkt, PASSWORD.c_str(), lines);
        EXPECT_EQ(res, cases[i].second.empty()) << show(lines);
        // An expected line with an empty message means that just the function is fixed. Such a
        // case must log exactly one line, and the full comparison below is skipped for it.
        if (!cases[i].second.empty() && cases[i].second[0].second.empty()) {
            // The cipher layer's own diagnostic, in the crypto library's words.
            ASSERT_EQ(lines.size(), 1u) << show(lines);
            EXPECT_EQ(lines[0].first, cases[i].second[0].first);
            continue;
        }
        EXPECT_EQ(lines, cases[i].second) << show(lines);
        if (res) {
            expect_rsa_secret(pkt);
        }
    }
}

// None of the changed files can be told from a good one by its structure. Only the tag covers the
// public exponent, the time and the ciphertext together, so each must fail in the cipher and log
// one line there.
TEST(G10Read, OcbAuthenticatesThePublicPart)
{
    Protection p;
    p.mode = "openpgp-s2k3-ocb-aes";
    std::string file = protected_file("rsa", RSA_PUB, RSA_SEC, p);
    // Another public exponent, another protection time, another ciphertext byte: each breaks
    // the tag.
    std::vector<std::string> changed;
    std::string              e = file;
    // The replaced piece is "3:" and three bytes, hence 5. The new exponent has the same length,
    // so every other prefix in the file remains valid.
    e.replace(e.find(A(unhex(RSA_E))), 5, A(unhex("010003")));
    changed.push_back(e);
    std::string stamp = file;
    stamp.replace(stamp.find("20240101T000000"), 15, "20240101T000001");
    changed.push_back(stamp);
    // Flips the lowest bit of the first ciphertext byte. The rebuilt file is otherwise identical
    // to the first one, since salt, IV and password have not changed.
    p.tamper = [](std::string &ct) { ct[0] ^= 1; };
    changed.push_back(protected_file("rsa", RSA_PUB, RSA_SEC, p));
    for (const auto &f : changed) {
        pgp_key_pkt_t pkt;
        Lines         lines;
        EXPECT_FALSE(read_file(f, pkt, PASSWORD.c_str(), lines));
        ASSERT_EQ(lines.size(), 1u) << show(lines);
        EXPECT_EQ(lines[0].first, "src/lib/crypto/cipher_botan:finish");
        // Without a password the file still reads.
        EXPECT_TRUE(read_file(f, pkt, nullptr, lines)) << show(lines);
    }
}

// A wrong CBC password is not noticed until the plaintext is parsed, so a parser message that
// quoted a character would reveal bytes of the decryption. Both ways of failing are tried: garbage
// that is no list at all, and garbage that opens like one.
TEST(G10Read, WrongPasswordGarbageStaysOutOfDiagnostics)
{
    Protection  p;
    std::string file = protected_file("rsa", RSA_PUB, RSA_SEC, p);
    // Decrypt the ciphertext of the file with candidate passwords and keep one whose garbage
    // starts like a list (so that the reader goes on into it) and one whose garbage does not.
    const std::string marker = A(bytes(16, 0x5A));
    std::string ct;
    {
        // The ciphertext is the last string of the protected element: "LEN:" before it.
        size_t iv_end = file.find(marker) + marker.size();
        // After the IV: ')' closing the params, then the ciphertext string.
        size_t colon = file.find(':', iv_end + 1);
        // For this file the text after the IV reads ")144:" and then the ciphertext. The digits
        // begin one past the parenthesis and stop at the colon, giving 144, the section's 137
        // bytes plus 7 of filler.
        size_t len = std::stoul(file.substr(iv_end + 1, colon - iv_end - 1));
        ct = file.substr(colon + 1, len);
    }
    // Repeats the reader's key derivation and CBC decryption but returns the raw plaintext,
    // without parsing it. It uses the defaults of Protection: a 16-byte key, 1024 bytes hashed and
    // an IV of 0x5A bytes.
    auto decrypt_with = [&](const std::string &password) {
        uint8_t key[16];
        EXPECT_EQ(pgp_s2k_iterated(PGP_HASH_SHA1, key, 16, password.c_str(), p.salt.data(), 1024), 0);
        auto cipher = Cipher::decryption(PGP_SA_AES_128, PGP_CIPHER_MODE_CBC, 0, true);
        EXPECT_TRUE(cipher && cipher->set_key(key, 16));
        bytes iv(16, 0x5A);
        EXPECT_TRUE(cipher->set_iv(iv.data(), 16));
        bytes  out(ct.size());
        size_t written = 0, consumed = 0;
        EXPECT_TRUE(cipher->finish(out.data(), out.size(), &written,
                                   reinterpret_cast<const uint8_t *>(ct.data()), ct.size(), &consumed));
        return out;
    };
    // Proves that the ciphertext was cut out correctly before the search relies on it: a true
    // section begins with "((".
    ASSERT_EQ(decrypt_with(PASSWORD)[0], '(');
    std::string plain_start, list_start;
    // About one password in 256 yields a leading '(', so 5000 tries are ample. The inputs are
    // constant, so the search ends at the same candidates in every run.
    for (int i = 0; (i < 5000) && (plain_start.empty() || list_start.empty()); i++) {
        std::string candidate = "wrong" + std::to_string(i);
        bytes       garbage = decrypt_with(candidate);
        // The second byte must not be '(' as well, because that is how a real section begins. This
        // candidate passes the first character and then fails inside the list.
        if (garbage[0] == '(' && garbage[1] != '(' && list_start.empty()) {
            list_start = candidate;
        } else if (garbage[0] != '(' && plain_start.empty()) {
            plain_start = candidate;
        }
    }
    ASSERT_FALSE(plain_start.empty());
    ASSERT_FALSE(list_start.empty());
    for (const auto &password : {plain_start, list_start}) {
        SCOPED_TRACE(password);
        pgp_key_pkt_t pkt;
        Lines         lines;
        EXPECT_FALSE(read_file(file, pkt, password.c_str(), lines));
        // One line and no more: the messages of the expression parser must be suppressed here, not
        // merely followed by the fixed text.
        ASSERT_EQ(lines.size(), 1u) << show(lines);
        EXPECT_EQ(lines[0].first, "decrypt_protected_section");
        // A fixed text: no quoted character, no position.
        EXPECT_TRUE(lines[0].second == "Failed to parse decrypted key data." ||
                    lines[0].second == "Hasn't got sub s-exp with key data.")
          << show(lines);
    }
}

// Here the decryption gets the stored file and a public key packet separately. The packet supplies
// the identity, the file supplies the secret.
TEST(G10Read, DecryptSeckeyUsesThePublicKeyAndNeedsAPassword)
{
    Protection    p;
    std::string   file = protected_file("ecc", ED_PUB, ED_SEC, p);
    qel::RawPacket raw(reinterpret_cast<const uint8_t *>(file.data()), file.size(), PGP_PKT_RESERVED);
    pgp_key_pkt_t pub;
    Lines         lines;
    ASSERT_TRUE(read_file(file, pub, nullptr, lines)) << show(lines);
    // Set by hand to values that the file does not contain, so the checks below can tell that they
    // come from the packet.
    pub.tag = PGP_PKT_SECRET_SUBKEY;
    pub.creation_time = 1600000000;

    // A missing password is an ordinary refusal and logs nothing, unlike a wrong one, which has to
    // log something.
    lines = log_lines(qel_test::logged([&]() { EXPECT_FALSE(g10_decrypt_seckey(raw, pub, nullptr)); }));
    EXPECT_TRUE(lines.empty()) << show(lines);

    auto sec = g10_decrypt_seckey(raw, pub, PASSWORD.c_str());
    ASSERT_TRUE(sec);
    // The public fields are the packet's, the secret value the file's.
    EXPECT_EQ(sec->tag, PGP_PKT_SECRET_SUBKEY);
    EXPECT_EQ(sec->creation_time, 1600000000u);
    EXPECT_EQ(ec_of(*sec).x(), M(ED_D));
    // The secret goes into a new packet; the one passed in must stay public.
    EXPECT_FALSE(pub.material->secret());
    lines = log_lines(qel_test::logged([&]() { EXPECT_FALSE(g10_decrypt_seckey(raw, pub, "other")); }));
    EXPECT_FALSE(lines.empty());
}

namespace {

// Loads one file from memory, as the store would from its directory. A null provider means that
// the key takes its identity from the file alone.
bool
load(qel::KeyStore &store, const std::string &file, const qel::KeyProvider *prov, Lines &lines)
{
    bool ok = false;
    lines = log_lines(qel_test::logged([&]() {
        qel::MemorySource src(file.data(), file.size());
        ok = store.load_g10(src.src(), prov);
    }));
    return ok;
}

// The public key packet of a file's material, as a keyring would hold it.
pgp_key_pkt_t
public_packet(const std::string &file, pgp_pkt_type_t tag, uint32_t created)
{
    pgp_key_pkt_t pkt;
    Lines         lines;
    EXPECT_TRUE(read_file(file, pkt, nullptr, lines)) << show(lines);
    // The second argument asks for the public part only. Tag and time are set before
    // fill_hashed_data because a version 4 fingerprint covers the creation time: computed earlier,
    // it would belong to a key made at time 0.
    pgp_key_pkt_t pub(pkt, true);
    pub.tag = tag;
    pub.creation_time = created;
    pub.fill_hashed_data();
    return pub;
}

} // namespace

TEST(G10Load, FilesWithoutProviderKeepTheirOwnIdentity)
{
    qel::SecurityContext ctx;
    qel::KeyStore        store("", ctx, qel::KeyFormat::G10);
    Protection           p;
    // An unprotected key, a protected one and an ECDH key. Their order matters: the checks below
    // pair the stored keys with these files by position.
    const std::vector<std::string> files = {
      unprotected("rsa", RSA_PUB + RSA_SEC),
      protected_file("ecc", ED_PUB, ED_SEC, p),
      unprotected("ecc", L({A("curve"), A("Curve25519")}) + V("q", CV_Q) + V("d", CV_D)),
    };
    for (const auto &file : files) {
        Lines lines;
        ASSERT_TRUE(load(store, file, nullptr, lines)) << show(lines);
        EXPECT_TRUE(lines.empty()) << show(lines);
    }
    // Two different files never collapse into one key.
    ASSERT_EQ(store.key_count(), files.size());
    size_t idx = 0;
    for (const auto &key : store.keys) {
        SCOPED_TRACE(idx);
        const std::string &file = files[idx++];
        EXPECT_EQ(key.format, qel::KeyFormat::G10);
        EXPECT_TRUE(key.is_secret());
        EXPECT_EQ(key.pkt().tag, PGP_PKT_SECRET_KEY);
        EXPECT_EQ(key.creation(), 0u);
        // Fingerprint and grip of the file's own material, made at time 0.
        pgp_key_pkt_t pub = public_packet(file, PGP_PKT_PUBLIC_KEY, 0);
        EXPECT_EQ(key.fp(), pgp::Fingerprint(pub));
        EXPECT_EQ(key.grip(), pub.material->grip());
        EXPECT_TRUE(key.grip_valid());
        EXPECT_EQ(bytes(key.rawpkt().data().begin(), key.rawpkt().data().end()), to_bytes(file));
        // The stored file holds the secret values of an unprotected key.
        EXPECT_TRUE(key.rawpkt().data().get_allocator().wipes());
    }
    // The unprotected keys are usable, the protected one is locked.
    auto it = store.keys.begin();
    // The first key comes from the unprotected RSA file and the second from the protected Ed25519
    // file.
    EXPECT_FALSE(it->is_locked());
    EXPECT_TRUE((++it)->is_locked());
    // The same file again is the same key.
    Lines lines;
    // Loading a duplicate reports success but must not add an entry, so a directory can be read
    // again into the same store.
    EXPECT_TRUE(load(store, files[0], nullptr, lines)) << show(lines);
    EXPECT_EQ(store.key_count(), files.size());
}

// The provider is asked for a public key with the grip of the file. The grip depends on the key
// values and not on the creation time, so it can be computed before the real time is known.
TEST(G10Load, ProviderCompletesTheKeyFromItsPublicKey)
{
    qel::SecurityContext ctx;
    const std::string    primary_file = unprotected("rsa", RSA_PUB + RSA_SEC);
    Protection           p;
    p.mode = "openpgp-s2k3-ocb-aes";
    const std::string subkey_file = protected_file("ecc", ED_PUB, ED_SEC, p);

    qel::KeyStore pubring("", ctx, qel::KeyFormat::GPG);
    qel::Key      primary(public_packet(primary_file, PGP_PKT_PUBLIC_KEY, 1500000000));
    qel::Key      subkey(public_packet(subkey_file, PGP_PKT_PUBLIC_SUBKEY, 1600000000));
    ASSERT_TRUE(pubring.add_key(primary));
    ASSERT_TRUE(pubring.add_key(subkey));
    // The provider keeps a plain pointer to the keyring, so the keyring has to outlive every load
    // that uses it.
    qel::KeyProvider prov(qel_key_provider_store, &pubring);

    qel::KeyStore store("", ctx, qel::KeyFormat::G10);
    Lines         lines;
    ASSERT_TRUE(load(store, primary_file, &prov, lines)) << show(lines);
    ASSERT_TRUE(load(store, subkey_file, &prov, lines)) << show(lines);
    EXPECT_TRUE(lines.empty()) << show(lines);

    // The lookup uses the public key's fingerprint, which includes the time 1500000000. It would
    // find nothing if the key had been stored with the file's own time of 0.
    const qel::Key *prim = store.get_key(primary.fp());
    ASSERT_TRUE(prim);
    EXPECT_EQ(prim->pkt().tag, PGP_PKT_SECRET_KEY);
    EXPECT_EQ(prim->creation(), 1500000000u);
    EXPECT_EQ(prim->format, qel::KeyFormat::G10);
    EXPECT_FALSE(prim->is_locked());
    expect_rsa_secret(prim->pkt());
    EXPECT_EQ(prim->pkt().sec_protection.s2k.usage, PGP_S2KU_NONE);
    EXPECT_EQ(bytes(prim->rawpkt().data().begin(), prim->rawpkt().data().end()), to_bytes(primary_file));

    const qel::Key *sub = store.get_key(subkey.fp());
    ASSERT_TRUE(sub);
    // The tag is the secret counterpart of the one in the keyring: a public subkey becomes a
    // secret subkey, which the file alone can't tell.
    EXPECT_EQ(sub->pkt().tag, PGP_PKT_SECRET_SUBKEY);
    EXPECT_EQ(sub->creation(), 1600000000u);
    EXPECT_TRUE(sub->is_locked());
    EXPECT_EQ(sub->pkt().sec_protection.s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
    EXPECT_EQ(sub->pkt().sec_protection.cipher_mode, PGP_CIPHER_MODE_OCB);
    // Unlocking goes through the stored file.
    auto sec = g10_decrypt_seckey(sub->rawpkt(), sub->pkt(), PASSWORD.c_str());
    ASSERT_TRUE(sec);
    EXPECT_EQ(ec_of(*sec).x(), M(ED_D));
    EXPECT_EQ(sec->tag, PGP_PKT_SECRET_SUBKEY);

    // A provider that knows no key with the file's grip: false, and nothing to say about it.
    qel::KeyStore    empty("", ctx, qel::KeyFormat::GPG);
    qel::KeyProvider none(qel_key_provider_store, &empty);
    qel::KeyStore    other("", ctx, qel::KeyFormat::G10);
    // An unknown grip means that the file belongs to no key in the ring, which is not a fault of
    // the file. The load returns false without a message and the store stays empty.
    EXPECT_FALSE(load(other, primary_file, &none, lines));
    EXPECT_TRUE(lines.empty()) << show(lines);
    EXPECT_EQ(other.key_count(), 0u);
}

TEST(G10Load, BadFilesAddNothing)
{
    qel::SecurityContext ctx;
    qel::KeyStore        store("", ctx, qel::KeyFormat::G10);
    for (const std::string &file : {std::string(""), std::string("(11:private-key)"),
                                   unprotected("ecc", L({A("curve"), A("sm2p256v1")}) + V("q", P256_Q))}) {
        Lines lines;
        EXPECT_FALSE(load(store, file, nullptr, lines));
        // Unreadable files do log a diagnostic, in contrast to the unknown grip above. The cases
        // stop at different depths: no expression, no key list, and a key with an unknown curve.
        EXPECT_FALSE(lines.empty());
    }
    // Checked once after all three, so a failed load that left a partial key behind would be
    // found.
    EXPECT_EQ(store.key_count(), 0u);
}
