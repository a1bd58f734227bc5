// The message reader over what GnuPG and Sequoia write: the writer's table of cases turned round
// (every kind of key gpg makes as recipient and as signer, a password alone and beside keys,
// every compression, armored and binary, attached, detached and cleartext signatures by one and
// three signers, sizes around the partial-length cuts up to 10 MiB), plus what only the peers
// write: data without integrity protection (`gpg --rfc2440`), hidden recipients
// (`--throw-keyids`), `gpg --store` and `--symmetric` from a pipe (partial lengths, compressed
// packets of indeterminate length), `sq encrypt --compression pad`, fixed-length packets, nested
// signatures of `sq sign --notarize`, signing subkeys and a passphrase-protected key. Every
// message must read back to the original bytes, each key and each password opening it on its
// own (also with the input in small pieces, armor with CR LF, a wrong password first, no
// password provider for unprotected keys), with every signature reported as the peer made it.
// Then one byte flipped at chosen places of each kind of message, and the messages cut short,
// must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/read_messages.h"
#include "support/test_util.h"
#include "packets/stream_parse_peer_util.h"

using qel_test::bytes;
using qel_test::GnupgHome;
using qel_test::RunResult;
using qel_test::TempDir;
using read_test::ReadOptions;
using read_test::ReadReport;
using namespace peer_read_test;

namespace {

// The kinds of key: a signing primary key with an encryption subkey. `sq` (on Nettle) knows
// neither the Brainpool curves nor secp256k1, and encrypts to no ElGamal key; the last two kinds
// (a key that signs with a subkey, a protected key) are left to gpg.
struct Kind {
    const char *primary;
    const char *subkey;
    bool        sq_signs;
    bool        sq_encrypts;
    // Made with a signing subkey, which gpg is told to sign with.
    bool sign_subkey = false;
    // The secret keys' passphrase in gpg's export; "" for none.
    const char *passphrase = "";
};

const std::vector<Kind> kinds = {
  {"rsa2048", "rsa2048", true, true},
  {"dsa2048", "elg2048", true, false},
  {"ed25519", "cv25519", true, true},
  {"nistp256", "nistp256", true, true},
  {"nistp384", "nistp384", true, true},
  {"nistp521", "nistp521", true, true},
  {"brainpoolP256r1", "brainpoolP256r1", false, false},
  {"brainpoolP384r1", "brainpoolP384r1", false, false},
  {"brainpoolP512r1", "brainpoolP512r1", false, false},
  {"secp256k1", "secp256k1", false, false},
  {"ed25519", "cv25519", false, false, true},
  {"nistp384", "nistp384", false, false, false, "key secret"},
};
enum { RSA, DSA, ED25519, P256, P384, P521, BP256, BP384, BP512, K256, SIGNSUB, LOCKED };

enum class Peer { Gpg, Sq };
enum class Sig { None, Attached, Detached, Cleartext };

struct Case {
    const char *     name;
    Peer             peer;
    std::vector<int> recipients;
    std::string      password; // gpg --symmetric; empty: none
    Sig              sig;
    std::vector<int> signers;
    // gpg: --digest-algo (one hash for all signers); sq always hashes with SHA-512.
    pgp_hash_alg_t halg;
    // gpg --compress-algo (none, zip, zlib, bzip2) or sq --compression (also pad); "" default.
    std::string              zalg;
    int                      zlevel; // gpg -z; -1 default
    bool                     armor;
    size_t                   size;
    pgp_symm_alg_t           ealg = PGP_SA_UNKNOWN; // gpg --cipher-algo; unknown: default
    std::vector<std::string> extra = {};            // further gpg options
    bool                     pipe = false;          // the data on standard input
    // sq sign --notarize by these kinds, one after the other, over the signed message.
    std::vector<int> notarizers = {};
    // Text with blanks at line ends and some lines ended by CR LF.
    bool blanks = false;
};

// gpg's names of the ciphers.
std::string
gpg_cipher(pgp_symm_alg_t alg)
{
    switch (alg) {
    case PGP_SA_TRIPLEDES:
        return "3DES";
    case PGP_SA_CAST5:
        return "CAST5";
    case PGP_SA_BLOWFISH:
        return "BLOWFISH";
    case PGP_SA_AES_128:
        return "AES";
    case PGP_SA_AES_192:
        return "AES192";
    case PGP_SA_AES_256:
        return "AES256";
    case PGP_SA_TWOFISH:
        return "TWOFISH";
    case PGP_SA_CAMELLIA_128:
        return "CAMELLIA128";
    case PGP_SA_CAMELLIA_192:
        return "CAMELLIA192";
    case PGP_SA_CAMELLIA_256:
        return "CAMELLIA256";
    default:
        ADD_FAILURE() << "no gpg name for cipher " << int(alg);
        return "";
    }
}

std::string
gpg_hash(pgp_hash_alg_t alg)
{
    switch (alg) {
    case PGP_HASH_SHA1:
        return "SHA1";
    case PGP_HASH_SHA224:
        return "SHA224";
    case PGP_HASH_SHA256:
        return "SHA256";
    case PGP_HASH_SHA384:
        return "SHA384";
    case PGP_HASH_SHA512:
        return "SHA512";
    default:
        ADD_FAILURE() << "no gpg name for hash " << int(alg);
        return "";
    }
}

const size_t MiB = 1024 * 1024;
const auto   none = PGP_HASH_UNKNOWN;
const auto   G = Peer::Gpg;
const auto   S = Peer::Sq;

// clang-format off
const std::vector<Case> cases = {
  // Every kind of recipient, each with its own cipher, size and compression.
  {"gpg to RSA",            G, {RSA},     "", Sig::None, {}, none, "none", -1, false, 8192, PGP_SA_AES_256},
  {"gpg to ElGamal",        G, {DSA},     "", Sig::None, {}, none, "zip", 6, false, 8191, PGP_SA_CAST5},
  {"gpg to Curve25519",     G, {ED25519}, "", Sig::None, {}, none, "zlib", 9, true, 8193, PGP_SA_AES_128},
  {"gpg to NIST P-256",     G, {P256},    "", Sig::None, {}, none, "bzip2", 1, false, 32768, PGP_SA_AES_192},
  {"gpg to NIST P-384",     G, {P384},    "", Sig::None, {}, none, "none", -1, true, 1, PGP_SA_CAMELLIA_256},
  {"gpg to NIST P-521",     G, {P521},    "", Sig::None, {}, none, "none", -1, false, 0, PGP_SA_TWOFISH},
  {"gpg to Brainpool P-256",G, {BP256},   "", Sig::None, {}, none, "zlib", 1, false, 8192},
  {"gpg to Brainpool P-384",G, {BP384},   "", Sig::None, {}, none, "none", -1, true, 8191, PGP_SA_CAMELLIA_128},
  {"gpg to Brainpool P-512",G, {BP512},   "", Sig::None, {}, none, "none", -1, false, 8193, PGP_SA_BLOWFISH},
  {"gpg to secp256k1",      G, {K256},    "", Sig::None, {}, none, "none", -1, false, 32768, PGP_SA_TRIPLEDES},
  {"gpg to every kind",     G, {RSA, DSA, ED25519, P256, P384, P521, BP256, BP384, BP512, K256}, "",
                            Sig::None, {}, none, "zip", 9, true, 10000, PGP_SA_UNKNOWN,
                            {"--comment", "armor headers are passed over", "--emit-version"}},
  // A key whose secret parts gpg exports protected by a passphrase.
  {"gpg to a protected key", G, {LOCKED}, "", Sig::None, {}, none, "zlib", 6, false, 5000},
  {"gpg to a protected key and another", G, {RSA, LOCKED}, "", Sig::Attached, {LOCKED},
                            PGP_HASH_SHA384, "none", -1, true, 5000},
  // A password alone and beside keys.
  {"gpg password",          G, {}, "first secret", Sig::None, {}, none, "none", -1, false, 8192, PGP_SA_AES_256},
  {"gpg password, 1 byte",  G, {}, "first secret", Sig::None, {}, none, "", -1, true, 1, PGP_SA_AES_128},
  {"gpg password, empty",   G, {}, "first secret", Sig::None, {}, none, "zlib", 6, true, 0, PGP_SA_CAMELLIA_192},
  {"gpg password and key",  G, {ED25519}, "first secret", Sig::None, {}, none, "none", -1, false, 8191},
  {"gpg password and keys, BZip2", G, {RSA, P521}, "first secret", Sig::None, {}, none, "bzip2", 9,
                            true, 32768},
  // The password's S2K as gpg can choose it: salted only, another hash, the largest count.
  {"gpg password, salted S2K", G, {}, "first secret", Sig::None, {}, none, "none", -1, false, 3000,
                            PGP_SA_AES_256, {"--s2k-mode", "1", "--s2k-digest-algo", "SHA1"}},
  {"gpg password and key, SHA-512 S2K, largest count", G, {P384}, "first secret", Sig::None, {}, none,
                            "none", -1, false, 3000, PGP_SA_UNKNOWN,
                            {"--s2k-digest-algo", "SHA512", "--s2k-count", "65011712",
                             "--s2k-cipher-algo", "CAMELLIA128"}},
  // Level 0 means no compression, whatever the algorithm.
  {"gpg ZIP at level 0",    G, {RSA}, "", Sig::None, {}, none, "zip", 0, false, 8192},
  // Attached signatures alone, each kind of signer once.
  {"gpg signed by RSA",     G, {}, "", Sig::Attached, {RSA}, PGP_HASH_SHA256, "none", -1, false, 8192},
  {"gpg signed by DSA",     G, {}, "", Sig::Attached, {DSA}, PGP_HASH_SHA256, "zip", 6, true, 0},
  {"gpg signed by Ed25519", G, {}, "", Sig::Attached, {ED25519}, PGP_HASH_SHA512, "none", -1, true, 1},
  {"gpg signed by P-256",   G, {}, "", Sig::Attached, {P256}, PGP_HASH_SHA256, "bzip2", 3, false, 8191},
  {"gpg signed by P-521",   G, {}, "", Sig::Attached, {P521}, PGP_HASH_SHA512, "none", -1, false, 8193},
  {"gpg signed by Brainpool P-384", G, {}, "", Sig::Attached, {BP384}, PGP_HASH_SHA384, "zlib", 6, false,
                            32768},
  {"gpg signed by Brainpool P-512", G, {}, "", Sig::Attached, {BP512}, PGP_HASH_SHA512, "", -1, false, 100},
  {"gpg signed by secp256k1", G, {}, "", Sig::Attached, {K256}, PGP_HASH_SHA256, "none", -1, true, 8192},
  {"gpg signed by three",   G, {}, "", Sig::Attached, {RSA, ED25519, P384}, PGP_HASH_SHA384, "zlib", 6,
                            true, 32768},
  {"gpg signed by three more", G, {}, "", Sig::Attached, {DSA, P521, BP256}, PGP_HASH_SHA512, "none", -1,
                            false, 8193},
  {"gpg signed by a signing subkey", G, {}, "", Sig::Attached, {SIGNSUB}, PGP_HASH_SHA256, "none", -1,
                            false, 3000},
  {"gpg signed by a subkey and by a primary key", G, {P521}, "", Sig::Attached, {SIGNSUB, RSA},
                            PGP_HASH_SHA512, "zip", 6, false, 3000},
  {"gpg text-mode signature", G, {}, "", Sig::Attached, {ED25519}, PGP_HASH_SHA256, "none", -1, false,
                            8192, PGP_SA_UNKNOWN, {"--textmode"}},
  // Detached signatures.
  {"gpg detached by RSA",   G, {}, "", Sig::Detached, {RSA}, PGP_HASH_SHA512, "", -1, false, 8192},
  {"gpg detached, empty",   G, {}, "", Sig::Detached, {ED25519}, PGP_HASH_SHA256, "", -1, true, 0},
  {"gpg detached by three", G, {}, "", Sig::Detached, {RSA, ED25519, P384}, PGP_HASH_SHA384, "", -1, true,
                            32768},
  {"gpg detached by three more, 10 MiB", G, {}, "", Sig::Detached, {DSA, P521, P256}, PGP_HASH_SHA512,
                            "", -1, false, 10 * MiB},
  {"gpg detached by a signing subkey", G, {}, "", Sig::Detached, {SIGNSUB}, PGP_HASH_SHA256, "", -1,
                            true, 4000},
  {"gpg detached text-mode", G, {}, "", Sig::Detached, {P256}, PGP_HASH_SHA256, "", -1, false, 8193,
                            PGP_SA_UNKNOWN, {"--textmode"}},
  // Cleartext signatures.
  {"gpg cleartext by Ed25519", G, {}, "", Sig::Cleartext, {ED25519}, PGP_HASH_SHA256, "", -1, false, 8192},
  {"gpg cleartext, one byte", G, {}, "", Sig::Cleartext, {RSA}, PGP_HASH_SHA256, "", -1, false, 1},
  {"gpg cleartext by three", G, {}, "", Sig::Cleartext, {RSA, ED25519, P384}, PGP_HASH_SHA384, "", -1,
                            false, 32768},
  {"gpg cleartext, trailing blanks, CR LF", G, {}, "", Sig::Cleartext, {P256}, PGP_HASH_SHA256, "", -1,
                            false, 9000, PGP_SA_UNKNOWN, {"--comment", "blanks", "--emit-version"}, false,
                            {}, true},
  {"gpg cleartext by a signing subkey and a protected key", G, {}, "", Sig::Cleartext, {SIGNSUB, LOCKED},
                            PGP_HASH_SHA384, "", -1, false, 3000},
  {"gpg cleartext by three more", G, {}, "", Sig::Cleartext, {DSA, P521, K256}, PGP_HASH_SHA512, "", -1,
                            false, 8193},
  // Signed and encrypted.
  {"gpg signed, zipped, encrypted, armored", G, {RSA}, "", Sig::Attached, {ED25519}, PGP_HASH_SHA256,
                            "zip", 6, true, 8193},
  {"gpg three signers, ZLIB, two recipients", G, {ED25519, P384}, "", Sig::Attached,
                            {RSA, ED25519, P384}, PGP_HASH_SHA384, "zlib", 6, true, 32768},
  {"gpg three signers, BZip2, password", G, {}, "first secret", Sig::Attached, {DSA, P521, BP512},
                            PGP_HASH_SHA512, "bzip2", 9, false, 8192, PGP_SA_AES_128},
  {"gpg signed and encrypted, empty", G, {P256}, "first secret", Sig::Attached, {P256},
                            PGP_HASH_SHA256, "none", -1, false, 0},
  // Large data.
  {"gpg encrypted, 10 MiB", G, {RSA}, "", Sig::None, {}, none, "none", -1, false, 10 * MiB},
  {"gpg everything, 10 MiB", G, {ED25519}, "first secret", Sig::Attached, {RSA}, PGP_HASH_SHA256,
                            "zlib", 6, true, 10 * MiB},
  {"gpg signed, 10 MiB",    G, {}, "", Sig::Attached, {P256}, PGP_HASH_SHA256, "none", -1, false, 10 * MiB},
  {"gpg cleartext, 10 MiB", G, {}, "", Sig::Cleartext, {ED25519}, PGP_HASH_SHA512, "", -1, false, 10 * MiB},
  // Data without integrity protection (tag 9).
  {"gpg --rfc2440, password", G, {}, "first secret", Sig::None, {}, none, "zip", 6, false, 8193,
                            PGP_SA_CAST5, {"--rfc2440"}},
  {"gpg --rfc2440, key, signed", G, {RSA}, "", Sig::Attached, {RSA}, PGP_HASH_SHA256, "none", -1, false,
                            5000, PGP_SA_AES_128, {"--rfc2440"}},
  // Hidden recipients.
  {"gpg --throw-keyids",    G, {RSA, ED25519, P384}, "", Sig::None, {}, none, "", -1, false, 8192,
                            PGP_SA_UNKNOWN, {"--throw-keyids"}},
  {"gpg --throw-keyids, password, signed", G, {BP256, DSA}, "first secret", Sig::Attached, {P521},
                            PGP_HASH_SHA512, "zlib", 6, true, 1000, PGP_SA_UNKNOWN, {"--throw-keyids"}},
  // From a pipe: partial lengths, and compressed packets of indeterminate length.
  {"gpg --store from a pipe", G, {}, "", Sig::None, {}, none, "", -1, false, 100000, PGP_SA_UNKNOWN,
                            {"--store"}, true},
  {"gpg --store from a pipe, ZLIB, armored", G, {}, "", Sig::None, {}, none, "zlib", 6, true, 70000,
                            PGP_SA_UNKNOWN, {"--store"}, true},
  {"gpg --store from a pipe, stored", G, {}, "", Sig::None, {}, none, "none", -1, false, 8193,
                            PGP_SA_UNKNOWN, {"--store"}, true},
  {"gpg --symmetric from a pipe", G, {}, "first secret", Sig::None, {}, none, "zip", 6, false, 100000,
                            PGP_SA_UNKNOWN, {}, true},
  {"gpg encrypted and signed from a pipe", G, {P384}, "", Sig::Attached, {ED25519}, PGP_HASH_SHA256,
                            "bzip2", 6, false, 70000, PGP_SA_UNKNOWN, {}, true},
  {"gpg signed from a pipe", G, {}, "", Sig::Attached, {RSA}, PGP_HASH_SHA256, "none", -1, true, 40000,
                            PGP_SA_UNKNOWN, {}, true},
  // sq: padding, its compressions, signatures, nesting.
  {"sq to RSA",             S, {RSA}, "", Sig::None, {}, none, "", -1, false, 8192},
  {"sq encrypt --compression pad", S, {ED25519}, "", Sig::None, {}, none, "pad", -1, false, 10000},
  {"sq --compression pad, empty", S, {P256}, "", Sig::None, {}, none, "pad", -1, true, 0},
  {"sq --compression zip",  S, {P384}, "", Sig::None, {}, none, "zip", -1, false, 8193},
  {"sq --compression zlib", S, {P521}, "", Sig::None, {}, none, "zlib", -1, true, 32768},
  {"sq --compression bzip2", S, {ED25519}, "", Sig::None, {}, none, "bzip2", -1, false, 8191},
  {"sq --compression none, fixed length", S, {RSA}, "", Sig::None, {}, none, "none", -1, false, 5000},
  {"sq to every kind it knows", S, {RSA, ED25519, P256, P384, P521}, "", Sig::None, {}, none, "", -1,
                            true, 10000},
  {"sq encrypted and signed", S, {ED25519}, "", Sig::Attached, {RSA}, PGP_HASH_SHA512, "none", -1, false,
                            8192},
  {"sq encrypted and signed by two, padded", S, {RSA, P256}, "", Sig::Attached, {ED25519, P384},
                            PGP_HASH_SHA512, "pad", -1, true, 32768},
  {"sq sign",               S, {}, "", Sig::Attached, {ED25519}, PGP_HASH_SHA512, "", -1, false, 8192},
  {"sq sign by three, armored", S, {}, "", Sig::Attached, {RSA, DSA, P521}, PGP_HASH_SHA512, "", -1, true,
                            8193},
  {"sq sign --detached",    S, {}, "", Sig::Detached, {P256, RSA}, PGP_HASH_SHA512, "", -1, true, 32768},
  {"sq cleartext, trailing blanks, CR LF", S, {}, "", Sig::Cleartext, {RSA}, PGP_HASH_SHA512, "", -1,
                            false, 9000, PGP_SA_UNKNOWN, {}, false, {}, true},
  {"sq sign --cleartext-signature", S, {}, "", Sig::Cleartext, {ED25519, P384}, PGP_HASH_SHA512, "", -1,
                            false, 8192},
  {"sq sign --notarize",    S, {}, "", Sig::Attached, {ED25519}, PGP_HASH_SHA512, "", -1, false, 8192,
                            PGP_SA_UNKNOWN, {}, false, {RSA}},
  {"sq sign --notarize twice, armored", S, {}, "", Sig::Attached, {P256}, PGP_HASH_SHA512, "", -1, true,
                            1000, PGP_SA_UNKNOWN, {}, false, {ED25519, P384}},
};
// clang-format on

bool
encrypted(const Case &c)
{
    return !c.recipients.empty() || !c.password.empty();
}

bool
hidden(const Case &c)
{
    return std::find(c.extra.begin(), c.extra.end(), "--throw-keyids") != c.extra.end();
}

bool
text_data(const Case &c)
{
    return c.sig == Sig::Cleartext ||
           std::find(c.extra.begin(), c.extra.end(), "--textmode") != c.extra.end();
}

// Text for the cleartext and text-mode rows: lines of varying length, some starting with a dash
// or "From" (escaped in cleartext) and one longer than the reader's line window; no trailing
// blanks, which a text signature does not cover.
bytes
text_of(size_t size, uint32_t seed)
{
    static const char *starts[] = {"-", "From ", "--- ", "word", "-----BEGIN PGP SIGNATURE-----"};
    bytes  rnd = qel_test::lcg_bytes(std::max<size_t>(size, 1), seed);
    bytes  out;
    size_t line = 0;
    while (out.size() < size) {
        size_t len = line == 3 ? 5000 : rnd[out.size() % rnd.size()] % 90;
        if (line % 7 == 0) {
            std::string s = starts[(line / 7) % 5];
            out.insert(out.end(), s.begin(), s.end());
            len = std::max<size_t>(len, 1);
        }
        for (size_t i = 0; i < len && out.size() < size; i++) {
            out.push_back(static_cast<uint8_t>('a' + rnd[out.size() % rnd.size()] % 26));
        }
        out.push_back('\n');
        line++;
    }
    out.resize(size);
    if (!out.empty() && (out.back() == ' ' || out.back() == '-')) {
        out.back() = 'x';
    }
    return out;
}

// Blanks before a line end, and every other line ended by CR LF. sq 0.27 cannot verify its own
// cleartext signature over blanks in front of a CR LF: for sq they stand before a LF alone.
bytes
with_blanks(const bytes &text, bool before_crlf)
{
    bytes  out;
    size_t line = 0;
    for (uint8_t b : text) {
        if (b == '\n') {
            if (line % 3 == 0 && (before_crlf || line % 2)) {
                out.insert(out.end(), {' ', '\t', ' '});
            }
            if (line % 2 == 0) {
                out.push_back('\r');
            }
            line++;
        }
        out.push_back(b);
    }
    return out;
}

// A cleartext signature covers neither blanks at line ends nor the kind of line end, which peers
// and the reader may each change.
bytes
without_blanks(const bytes &text)
{
    bytes out;
    for (uint8_t b : text) {
        if (b == '\n') {
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) {
                out.pop_back();
            }
        }
        out.push_back(b);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// `gpg --textmode` stores the text with CR LF line endings. The reader gives the text of a
// cleartext message without the line end in front of the signature block, which the signature
// does not cover: one line end at the end is not compared.
bool
same_data(const Case &c, bytes got, bytes want)
{
    if (text_data(c) && c.sig != Sig::Cleartext && c.peer == Peer::Gpg) {
        bytes crlf;
        for (uint8_t b : want) {
            if (b == '\n') {
                crlf.push_back('\r');
            }
            crlf.push_back(b);
        }
        want = crlf;
    }
    if (c.blanks) {
        got = without_blanks(got);
        want = without_blanks(want);
    }
    if (c.sig == Sig::Cleartext) {
        for (bytes *b : {&got, &want}) {
            if (!b->empty() && b->back() == '\n') {
                b->pop_back();
                if (!b->empty() && b->back() == '\r') {
                    b->pop_back();
                }
            }
        }
    }
    return got == want;
}

std::string
upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

// The key ID of a version 4 fingerprint in hex.
std::string
keyid_of(const std::string &fpr)
{
    return upper(fpr.substr(fpr.size() - 16));
}

std::string
hex_keyid(const std::array<uint8_t, PGP_KEY_ID_SIZE> &id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string       res;
    for (uint8_t b : id) {
        res += digits[b >> 4];
        res += digits[b & 15];
    }
    return res;
}

class StreamParsePeers : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = new GnupgHome();
        home_->passphrase = "";
        auto every = qel_test::make_every_kind(*home_);
        // make_every_kind revokes its P-256 key; the P-256 here is a fresh one.
        std::vector<std::string> made;
        for (const auto &k : kinds) {
            auto it = std::find(every.algos.begin(), every.algos.end(), k.primary);
            bool plain = !k.sign_subkey && !*k.passphrase;
            if (plain && it != every.algos.end() &&
                every.fprs[it - every.algos.begin()] != every.revoked) {
                made.push_back(every.fprs[it - every.algos.begin()]);
                continue;
            }
            home_->passphrase = k.passphrase;
            std::string name = std::string(k.primary) + (k.sign_subkey ? "-subkey" : "") +
                               (*k.passphrase ? "-locked" : "");
            std::string fpr =
              home_->gen_key("Reader " + name + " <" + name + "@reader.test>", k.primary,
                             k.sign_subkey ? "cert" : "sign", "never");
            EXPECT_FALSE(fpr.empty()) << name;
            home_->gpg_ok({"--quick-add-key", fpr, k.subkey, "encr", "never"});
            if (k.sign_subkey) {
                home_->gpg_ok({"--quick-add-key", fpr, k.primary, "sign", "never"});
            }
            home_->passphrase = "";
            made.push_back(fpr);
        }
        ctx_ = new qel::SecurityContext();
        secrets_ = new qel::KeyStore("", *ctx_);
        publics_ = new qel::KeyStore("", *ctx_);
        for (size_t n = 0; n < made.size(); n++) {
            const std::string &fpr = made[n];
            auto               fprs = home_->fingerprints(fpr);
            EXPECT_EQ(fprs.size(), kinds[n].sign_subkey ? 3u : 2u) << fpr;
            home_->passphrase = kinds[n].passphrase;
            bytes sec = qel_test::export_sec(*home_, fpr);
            home_->passphrase = "";
            bytes pub = qel_test::export_pub(*home_, fpr);
            qel_test::write_file(home_->file(fpr + ".sec"), sec);
            qel_test::write_file(home_->file(fpr + ".pub"), pub);
            qel::MemorySource secsrc(sec);
            EXPECT_EQ(secrets_->load_pgp(secsrc.src()), QEL_SUCCESS) << fpr;
            qel::MemorySource pubsrc(pub);
            EXPECT_EQ(publics_->load_pgp(pubsrc.src()), QEL_SUCCESS) << fpr;
            fprs_.push_back(fprs);
        }
        // Messages and signatures dated after every key, and not in the future.
        when_ = static_cast<uint32_t>(time(nullptr));
        sq_ = qel_test::run({"sq", "--version"}).status == 0;
    }
    static void
    TearDownTestSuite()
    {
        delete secrets_;
        delete publics_;
        delete ctx_;
        delete home_;
        secrets_ = publics_ = nullptr;
        ctx_ = nullptr;
        home_ = nullptr;
        fprs_.clear();
    }
    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg is not installed";
        }
        ASSERT_EQ(fprs_.size(), kinds.size()) << "gpg did not make every key";
    }

    static const std::string &
    primary(int kind)
    {
        return fprs_[kind][0];
    }
    static const std::string &
    subkey(int kind)
    {
        return fprs_[kind][1];
    }
    // The key that signs: the primary key, or the signing subkey.
    static const std::string &
    signer(int kind)
    {
        return kinds[kind].sign_subkey ? fprs_[kind][2] : fprs_[kind][0];
    }
    static std::string
    file_of(int kind, bool secret)
    {
        return home_->file(primary(kind) + (secret ? ".sec" : ".pub"));
    }
    static qel::Key *
    key(const std::string &fpr, bool secret)
    {
        qel::KeyStore *store = secret ? secrets_ : publics_;
        qel::Key *     k = store->get_key(pgp::Fingerprint(qel_test::unhex(fpr)));
        EXPECT_TRUE(k && k->is_secret() == secret) << fpr;
        return k;
    }

    // Every public key, and the secret keys of `openers`; hidden recipients get the openers'
    // encryption subkeys in turn.
    static CyclingKeys
    keys_for(const std::vector<int> &openers)
    {
        CyclingKeys res;
        for (const auto &fprs : fprs_) {
            for (const auto &fpr : fprs) {
                res.keys.push_back(key(fpr, false));
            }
        }
        for (int k : openers) {
            for (const auto &fpr : fprs_[k]) {
                res.keys.push_back(key(fpr, true));
            }
            res.hidden_candidates.push_back(key(subkey(k), true));
        }
        return res;
    }

    // The message of `c` over the file `datafile` (or over `data` on standard input), written by
    // its peer; for a detached signature, the signature.
    static bytes
    write(const Case &c, const bytes &data, const std::string &datafile, const TempDir &dir)
    {
        std::string out = dir.file("msg");
        if (c.peer == Peer::Gpg) {
            std::vector<std::string> args = {"--faked-system-time", std::to_string(when_) + "!",
                                             "--trust-model", "always", "-o", out};
            if (c.armor) {
                args.push_back("--armor");
            }
            if (c.ealg != PGP_SA_UNKNOWN) {
                args.insert(args.end(), {"--cipher-algo", gpg_cipher(c.ealg)});
            }
            if (!c.zalg.empty()) {
                args.insert(args.end(), {"--compress-algo", c.zalg});
            }
            if (c.zlevel >= 0) {
                args.insert(args.end(), {"-z", std::to_string(c.zlevel)});
            }
            if (c.halg != PGP_HASH_UNKNOWN) {
                args.insert(args.end(), {"--digest-algo", gpg_hash(c.halg)});
            }
            if (!c.pipe) {
                args.insert(args.end(), {"--set-filename", "peer-data.bin"});
            }
            for (int s : c.signers) {
                args.insert(args.end(), {"-u", signer(s) + "!"});
            }
            for (int r : c.recipients) {
                args.insert(args.end(), {"-r", primary(r)});
            }
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            switch (c.sig) {
            case Sig::Detached:
                args.push_back("--detach-sign");
                break;
            case Sig::Cleartext:
                args.push_back("--clearsign");
                break;
            case Sig::Attached:
                args.push_back("--sign");
                break;
            case Sig::None:
                break;
            }
            if (!c.recipients.empty()) {
                args.push_back("--encrypt");
            }
            if (!c.password.empty()) {
                args.push_back("--symmetric");
            }
            if (!c.pipe) {
                args.push_back(datafile);
            }
            home_->passphrase = c.password;
            for (int s : c.signers) {
                if (*kinds[s].passphrase) {
                    EXPECT_TRUE(c.password.empty()) << "gpg takes one passphrase for all";
                    home_->passphrase = kinds[s].passphrase;
                }
            }
            RunResult r = home_->gpg(args, c.pipe ? data : bytes());
            home_->passphrase = "";
            EXPECT_EQ(r.status, 0) << r.err;
            return r.status ? bytes() : qel_test::read_file(out);
        }
        std::vector<std::string> argv = {"sq"};
        if (encrypted(c)) {
            argv.push_back("encrypt");
            for (int r : c.recipients) {
                argv.insert(argv.end(), {"--recipient-cert", file_of(r, false)});
            }
            if (!c.zalg.empty()) {
                argv.insert(argv.end(), {"--compression", c.zalg});
            }
        } else {
            argv.push_back("sign");
            if (c.sig == Sig::Detached) {
                argv.push_back("--detached");
            } else if (c.sig == Sig::Cleartext) {
                argv.push_back("--cleartext-signature");
            }
        }
        for (int s : c.signers) {
            argv.insert(argv.end(), {"--signer-key", file_of(s, true)});
        }
        if (!c.armor && c.sig != Sig::Cleartext) {
            argv.push_back("--binary");
        }
        argv.insert(argv.end(), {"-o", out, datafile});
        RunResult r = qel_test::run(argv);
        EXPECT_EQ(r.status, 0) << "sq: " << r.err;
        if (r.status) {
            return {};
        }
        // Notarizations: each signs the signed message so far, signatures included.
        for (size_t i = 0; i < c.notarizers.size(); i++) {
            std::string in = dir.file("notarized" + std::to_string(i));
            std::filesystem::rename(out, in);
            std::vector<std::string> nv = {"sq", "sign", "--notarize", "--signer-key",
                                           file_of(c.notarizers[i], true)};
            if (!c.armor) {
                nv.push_back("--binary");
            }
            nv.insert(nv.end(), {"-o", out, in});
            RunResult n = qel_test::run(nv);
            EXPECT_EQ(n.status, 0) << "sq sign --notarize: " << n.err;
            if (n.status) {
                return {};
            }
        }
        return qel_test::read_file(out);
    }

    // A read of `msg` with the keys of `keys` and `passwords`.
    static ReadReport
    read(const bytes &msg, CyclingKeys &keys, const std::vector<std::string> &passwords,
         const std::optional<bytes> &detached = std::nullopt, bool no_password_provider = false,
         size_t piece = SIZE_MAX)
    {
        qel::KeyProvider prov(CyclingKeys::provide, &keys);
        ReadOptions      opts;
        opts.input_piece = piece;
        opts.keys = &prov;
        opts.passwords = passwords;
        opts.detached_data = detached;
        opts.no_password_provider = no_password_provider;
        opts.key_password = kinds[LOCKED].passphrase;
        opts.sec_ctx = ctx_;
        return read_test::read_message(msg, opts);
    }

    // What every read of `c` must report: the data, the literal header, the session-key packets
    // and the integrity protection as the peer wrote them, every signature good as made.
    static void
    check_read(const Case &c, const ReadReport &r, const bytes &data, int opener, uint32_t t0,
               uint32_t t1)
    {
        // sq's notarization hashes the signatures below it as well as the data, which no other
        // reader does: like gpg, the reader finds the inner signatures good and the notary's bad.
        if (c.notarizers.empty()) {
            EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
        } else {
            EXPECT_EQ(r.ret, QEL_ERROR_INVALID_SIGNATURE) << r.log;
        }
        if (c.sig == Sig::Detached) {
            EXPECT_FALSE(r.dest_asked);
            EXPECT_TRUE(r.out.empty());
        } else {
            EXPECT_TRUE(same_data(c, r.out, data))
              << "read " << r.out.size() << " bytes of " << data.size() << "\n"
              << r.log;
        }
        bool hidden = ::hidden(c);
        bool tag9 = std::find(c.extra.begin(), c.extra.end(), "--rfc2440") != c.extra.end();
        if (c.sig != Sig::Detached && c.sig != Sig::Cleartext) {
            EXPECT_TRUE(r.dest_asked);
            ASSERT_TRUE(r.literal_hdr.has_value());
            EXPECT_EQ(r.literal_hdr->format, text_data(c) ? 't' : 'b');
            if (c.peer == Peer::Gpg) {
                std::string want = c.pipe ? "" : "peer-data.bin";
                EXPECT_EQ(std::string(r.literal_hdr->fname, r.literal_hdr->fname_len), want);
                // The date is gpg's (frozen) clock, or now: gpg takes either.
                uint32_t t = r.literal_hdr->timestamp;
                EXPECT_TRUE(t == when_ || (t >= t0 && t <= t1)) << t;
            }
        }
        if (encrypted(c)) {
            EXPECT_EQ(r.recipients_calls, 1);
            ASSERT_EQ(r.pkesks.size(), c.recipients.size());
            for (size_t i = 0; i < c.recipients.size(); i++) {
                std::string id = hex_keyid(r.pkesks[i].key_id);
                if (hidden) {
                    EXPECT_EQ(id, std::string(16, '0'));
                } else {
                    // gpg and sq may put the packets in their own order.
                    bool known = std::any_of(c.recipients.begin(), c.recipients.end(),
                                             [&](int k) { return id == keyid_of(subkey(k)); });
                    EXPECT_TRUE(known) << "PKESK to " << id;
                }
            }
            EXPECT_EQ(r.skesks.size(), c.password.empty() ? 0u : 1u);
            if (opener >= 0) {
                ASSERT_TRUE(r.start_pkesk.has_value()) << r.log;
                EXPECT_FALSE(r.start_skesk.has_value());
                if (!hidden) {
                    EXPECT_EQ(hex_keyid(r.pkesks[*r.start_pkesk].key_id),
                              keyid_of(subkey(opener)));
                }
            } else {
                EXPECT_FALSE(r.start_pkesk.has_value());
                EXPECT_EQ(r.start_skesk, std::optional<size_t>(0)) << r.log;
            }
            EXPECT_EQ(r.info_calls, 1);
            EXPECT_EQ(r.info_aalg, PGP_AEAD_NONE);
            if (c.ealg != PGP_SA_UNKNOWN) {
                EXPECT_EQ(r.info_salg, c.ealg);
            }
            // Data without integrity protection is never reported as protected.
            EXPECT_EQ(r.info_mdc, !tag9);
            EXPECT_EQ(r.done_validated, std::optional<bool>(!tag9));
        } else {
            EXPECT_EQ(r.recipients_calls, 0);
            EXPECT_EQ(r.info_calls, 0);
        }
        size_t nsigs = c.signers.size() + c.notarizers.size();
        if (!nsigs) {
            EXPECT_EQ(r.signatures_calls, 0);
            EXPECT_TRUE(r.sigs.empty());
            return;
        }
        std::vector<int> signers = c.signers;
        std::vector<read_test::SigReport> sigs = r.sigs;
        if (!c.notarizers.empty()) {
            // One report per signed layer, innermost first: the signers' over the data, then
            // each notary's, outermost last, present and checked but not good.
            ASSERT_EQ(r.signatures_calls, 1 + int(c.notarizers.size()));
            ASSERT_EQ(r.sig_calls.size(), r.signatures_calls);
            for (size_t i = 0; i < c.notarizers.size(); i++) {
                const auto &outer = r.sig_calls[i + 1];
                ASSERT_EQ(outer.size(), 1u) << "layer " << i + 1;
                EXPECT_EQ(outer[0].keyid, keyid_of(signer(c.notarizers[i])));
                EXPECT_TRUE(outer[0].has_sig);
                EXPECT_TRUE(outer[0].validated);
                EXPECT_FALSE(outer[0].valid);
            }
            sigs = r.sig_calls[0];
            nsigs = c.signers.size();
        } else {
            EXPECT_EQ(r.signatures_calls, 1);
        }
        ASSERT_EQ(sigs.size(), nsigs) << [&] {
            std::string got;
            for (const auto &g : sigs) {
                got += g.keyid + (g.valid ? " good" : " bad") + testing::PrintToString(g.errors) +
                       "; ";
            }
            return got + "\n" + r.log;
        }();
        for (const auto &s : sigs) {
            EXPECT_TRUE(s.has_sig);
            EXPECT_TRUE(s.validated);
            EXPECT_TRUE(s.valid) << "signature by " << s.keyid << ", errors "
                                 << testing::PrintToString(s.errors) << "\n"
                                 << r.log;
            EXPECT_EQ(s.type, text_data(c) ? PGP_SIG_TEXT : PGP_SIG_BINARY) << s.keyid;
            EXPECT_EQ(s.halg, c.halg) << s.keyid;
            if (c.peer == Peer::Gpg) {
                EXPECT_EQ(s.created, when_) << s.keyid;
            } else {
                // sq's clock, which may round to the next second.
                EXPECT_GE(s.created, t0) << s.keyid;
                EXPECT_LE(s.created, t1 + 1) << s.keyid;
            }
        }
        // Each signer's signature is there, once.
        for (int k : signers) {
            auto n = std::count_if(sigs.begin(), sigs.end(), [&](const auto &s) {
                return s.keyid == keyid_of(signer(k));
            });
            EXPECT_EQ(n, std::count(signers.begin(), signers.end(), k))
              << "signatures by " << kinds[k].primary;
        }
    }

    static bytes
    data_of(const Case &c)
    {
        uint32_t seed = static_cast<uint32_t>(2000 + c.size + c.signers.size());
        if (c.blanks) {
            return with_blanks(text_of(c.size, seed), c.peer == Peer::Gpg);
        }
        return text_data(c) ? text_of(c.size, seed) : qel_test::lcg_bytes(c.size, seed);
    }

    // One row: the peer writes the message; every recipient's key, and the password, open it
    // on its own.
    static void
    run_case(const Case &c)
    {
        if (c.peer == Peer::Sq) {
            if (!sq_) {
                ADD_FAILURE() << "sq is not installed";
                return;
            }
            for (int k : c.recipients) {
                ASSERT_TRUE(kinds[k].sq_encrypts) << "sq cannot encrypt to " << kinds[k].subkey;
            }
            for (int k : c.signers) {
                ASSERT_TRUE(kinds[k].sq_signs) << "sq cannot sign with " << kinds[k].primary;
            }
        }
        // Taken before the data file is made: a peer may date the data by the file.
        uint32_t    t0 = static_cast<uint32_t>(time(nullptr));
        TempDir     dir("qel-parse-peers");
        bytes       data = data_of(c);
        std::string datafile = dir.file("data");
        qel_test::write_file(datafile, data);
        bytes    msg = write(c, data, datafile, dir);
        uint32_t t1 = static_cast<uint32_t>(time(nullptr));
        ASSERT_FALSE(msg.empty());
        // The fixture is what the row says.
        bool armored = msg.size() > 5 && std::string(msg.begin(), msg.begin() + 5) == "-----";
        EXPECT_EQ(armored, c.armor || c.sig == Sig::Cleartext);
        if (!armored && encrypted(c)) {
            bool tag9 = std::find(c.extra.begin(), c.extra.end(), "--rfc2440") != c.extra.end();
            auto tags = tags_of(msg);
            ASSERT_FALSE(tags.empty());
            EXPECT_EQ(tags.back(), tag9 ? PGP_PKT_SE_DATA : PGP_PKT_SE_IP_DATA);
        }
        if (!armored && c.pipe) {
            // From a pipe gpg knows no length: partial lengths, or a packet that runs to the end.
            auto pks = top_packets(msg);
            ASSERT_FALSE(pks.empty());
            EXPECT_TRUE(pks.back().parts.size() > 1 || pks.back().indeterminate);
        }
        // sq itself finds the notarizations good, over the signatures and the data.
        if (!c.notarizers.empty()) {
            std::string              msgfile = dir.file("notarized.pgp");
            std::vector<std::string> argv = {"sq", "verify", "-n",
                                             std::to_string(c.signers.size() + c.notarizers.size())};
            for (int k : c.signers) {
                argv.insert(argv.end(), {"--signer-cert", file_of(k, false)});
            }
            for (int k : c.notarizers) {
                argv.insert(argv.end(), {"--signer-cert", file_of(k, false)});
            }
            qel_test::write_file(msgfile, msg);
            argv.push_back(msgfile);
            RunResult v = qel_test::run(argv);
            EXPECT_EQ(v.status, 0) << "sq verify: " << v.err;
        }
        std::optional<bytes> detached;
        if (c.sig == Sig::Detached) {
            detached = data;
        }
        for (int k : c.recipients) {
            SCOPED_TRACE(std::string("key ") + kinds[k].subkey);
            CyclingKeys keys = keys_for({k});
            ReadReport  r = read(msg, keys, {}, detached);
            check_read(c, r, data, k, t0, t1);
            if (*kinds[k].passphrase) {
                EXPECT_GE(r.key_password_requests, 1);
            } else {
                EXPECT_EQ(r.key_password_requests, 0) << "the key is not protected";
            }
        }
        // The input handed over in small pieces, so that every boundary inside the layers (part
        // lengths, the MDC, armor lines, signature packets) falls between two reads somewhere.
        {
            SCOPED_TRACE("input in small pieces");
            int         opener = c.recipients.empty() ? -1 : c.recipients[0];
            CyclingKeys keys = keys_for(opener < 0 ? std::vector<int>{} : std::vector<int>{opener});
            std::vector<std::string> pws;
            if (opener < 0 && !c.password.empty()) {
                pws.push_back(c.password);
            }
            size_t piece = msg.size() <= 40000 ? 1 : 4093;
            check_read(c, read(msg, keys, pws, detached, false, piece), data, opener, t0, t1);
        }
        // Armor as it comes from elsewhere: CR LF line ends, and (but for a cleartext message,
        // which must start with its header line) a line of text in front.
        if (armored) {
            SCOPED_TRACE("armor with CR LF");
            bytes crlf = c.sig == Sig::Cleartext ?
                           bytes() :
                           qel_test::to_bytes("Some words before the armor.\r\n\r\n");
            for (uint8_t b : msg) {
                if (b == '\n') {
                    crlf.push_back('\r');
                }
                crlf.push_back(b);
            }
            int         opener = c.recipients.empty() ? -1 : c.recipients[0];
            CyclingKeys keys = keys_for(opener < 0 ? std::vector<int>{} : std::vector<int>{opener});
            std::vector<std::string> pws;
            if (opener < 0 && !c.password.empty()) {
                pws.push_back(c.password);
            }
            ReadReport r = read(crlf, keys, pws, detached);
            if (c.sig == Sig::Cleartext) {
                // The text comes with the line ends it was given; the signature covers neither.
                auto strip = [](bytes b) {
                    b.erase(std::remove(b.begin(), b.end(), '\r'), b.end());
                    return b;
                };
                r.out = strip(r.out);
                Case plain = c;
                plain.blanks = false;
                check_read(plain, r, strip(without_blanks(data)), opener, t0, t1);
            } else {
                check_read(c, r, data, opener, t0, t1);
            }
        }
        // A caller's provider that offers every key it has for a hidden recipient.
        if (hidden(c)) {
            SCOPED_TRACE("hidden recipients, every key offered");
            std::vector<int> all;
            for (size_t k = 0; k < kinds.size(); k++) {
                all.push_back(static_cast<int>(k));
            }
            CyclingKeys keys = keys_for(all);
            ReadReport  r = read(msg, keys, {}, detached);
            check_read(c, r, data, c.recipients[0], t0, t1);
        }
        // An unprotected key: a message to keys alone needs no password provider.
        if (!c.recipients.empty() && c.password.empty() && !*kinds[c.recipients[0]].passphrase) {
            SCOPED_TRACE(std::string("no password provider, key ") +
                         kinds[c.recipients[0]].subkey);
            CyclingKeys keys = keys_for({c.recipients[0]});
            check_read(c, read(msg, keys, {}, detached, true), data, c.recipients[0], t0, t1);
        }
        if (!c.password.empty() || !encrypted(c)) {
            SCOPED_TRACE("password '" + c.password + "'");
            CyclingKeys              keys = keys_for({});
            std::vector<std::string> pws;
            if (!c.password.empty()) {
                pws.push_back(c.password);
            }
            ReadReport r = read(msg, keys, pws, detached);
            check_read(c, r, data, -1, t0, t1);
            EXPECT_EQ(r.sym_password_requests, c.password.empty() ? 0 : 1);
        }
        // Without any key that opens it, nor a password: nothing is read, and the answer says
        // what was missing.
        if (encrypted(c)) {
            SCOPED_TRACE("no key, no password");
            CyclingKeys keys = keys_for({});
            ReadReport  r = read(msg, keys, {}, detached);
            EXPECT_EQ(r.ret, c.password.empty() ? QEL_ERROR_NO_SUITABLE_KEY : QEL_ERROR_BAD_PASSWORD)
              << r.log;
            EXPECT_FALSE(r.dest_asked);
            EXPECT_TRUE(r.out.empty());
            EXPECT_EQ(r.recipients_calls, 1);
            EXPECT_FALSE(r.start_pkesk || r.start_skesk);
        }
        // A wrong password first: the next one is asked for.
        if (!c.password.empty()) {
            SCOPED_TRACE("a wrong password, then '" + c.password + "'");
            CyclingKeys keys = keys_for({});
            ReadReport  r = read(msg, keys, {"wrong secret", c.password}, detached);
            check_read(c, r, data, -1, t0, t1);
            EXPECT_EQ(r.sym_password_requests, 2);
        }
    }

    static GnupgHome *                           home_;
    static qel::SecurityContext *                ctx_;
    static qel::KeyStore *                       secrets_;
    static qel::KeyStore *                       publics_;
    static std::vector<std::vector<std::string>> fprs_;
    static uint32_t                              when_;
    static bool                                  sq_;
};

GnupgHome *                           StreamParsePeers::home_ = nullptr;
qel::SecurityContext *                StreamParsePeers::ctx_ = nullptr;
qel::KeyStore *                       StreamParsePeers::secrets_ = nullptr;
qel::KeyStore *                       StreamParsePeers::publics_ = nullptr;
std::vector<std::vector<std::string>> StreamParsePeers::fprs_;
uint32_t                              StreamParsePeers::when_ = 0;
bool                                  StreamParsePeers::sq_ = false;

// Places to damage in a message: one byte of a packet's body (negative: from its end), or of
// the first partial-length octet after the packet header.
const long LEFT16 = -100000; // the two bytes of a signature's digest that the packet shows
const long PART_LEN = -100001;

struct Flip {
    const char *what;
    int         tag;
    long        where;
};

// Kinds of message, binary, each with the places where one flipped byte must make it fail.
struct Damaged {
    Case              message;
    std::vector<Flip> flips;
};

// clang-format off
const std::vector<Damaged> damaged = {
  {{"gpg to RSA, stored", G, {RSA}, "", Sig::None, {}, none, "none", -1, false, 5000, PGP_SA_AES_256},
   {{"session key", PGP_PKT_PK_SESSION_KEY, -1},
    {"data packet version", PGP_PKT_SE_IP_DATA, 0},
    {"first prefix byte", PGP_PKT_SE_IP_DATA, 1},
    {"prefix repeat", PGP_PKT_SE_IP_DATA, 1 + 16},
    {"second prefix repeat", PGP_PKT_SE_IP_DATA, 2 + 16},
    {"first body byte", PGP_PKT_SE_IP_DATA, 3 + 16},
    {"middle of the body", PGP_PKT_SE_IP_DATA, 2500},
    {"last body byte", PGP_PKT_SE_IP_DATA, -23},
    {"MDC tag", PGP_PKT_SE_IP_DATA, -22},
    {"MDC length", PGP_PKT_SE_IP_DATA, -21},
    {"MDC digest", PGP_PKT_SE_IP_DATA, -11},
    {"last MDC byte", PGP_PKT_SE_IP_DATA, -1}}},
  {{"gpg password, CAST5, ZLIB, streamed", G, {}, "first secret", Sig::None, {}, none, "zlib", 6, false,
    20000, PGP_SA_CAST5},
   {{"S2K salt", PGP_PKT_SK_SESSION_KEY, 4},
    {"prefix repeat", PGP_PKT_SE_IP_DATA, 1 + 8},
    {"compressed packet header", PGP_PKT_SE_IP_DATA, 11},
    {"partial length", PGP_PKT_SE_IP_DATA, PART_LEN},
    {"middle of the body", PGP_PKT_SE_IP_DATA, 10000},
    {"MDC tag", PGP_PKT_SE_IP_DATA, -22},
    {"last MDC byte", PGP_PKT_SE_IP_DATA, -1}}},
  {{"sq to Curve25519, signed, fixed length", S, {ED25519}, "", Sig::Attached, {RSA}, PGP_HASH_SHA512,
    "none", -1, false, 3000},
   {{"session key", PGP_PKT_PK_SESSION_KEY, -1},
    {"ephemeral key", PGP_PKT_PK_SESSION_KEY, 14},
    {"prefix repeat", PGP_PKT_SE_IP_DATA, 1 + 16},
    {"middle of the body", PGP_PKT_SE_IP_DATA, 1500},
    {"last body byte", PGP_PKT_SE_IP_DATA, -23},
    {"MDC digest", PGP_PKT_SE_IP_DATA, -5}}},
  {{"gpg signed by Ed25519, stored", G, {}, "", Sig::Attached, {ED25519}, PGP_HASH_SHA256, "none", -1,
    false, 5000},
   {{"literal data", PGP_PKT_LITDATA, 3000},
    {"last literal byte", PGP_PKT_LITDATA, -1},
    {"signature type", PGP_PKT_SIGNATURE, 1},
    {"hashed creation time", PGP_PKT_SIGNATURE, 9},
    {"digest's left 16 bits", PGP_PKT_SIGNATURE, LEFT16},
    {"last signature byte", PGP_PKT_SIGNATURE, -1}}},
  {{"gpg signed by RSA and P-384, ZIP", G, {}, "", Sig::Attached, {RSA, P384}, PGP_HASH_SHA384, "zip", 6,
    false, 9000},
   {{"compressed body", PGP_PKT_COMPRESSED, 500},
    {"last compressed byte", PGP_PKT_COMPRESSED, -1}}},
  {{"sq signed by P-256", S, {}, "", Sig::Attached, {P256}, PGP_HASH_SHA512, "", -1, false, 4000},
   {{"literal data", PGP_PKT_LITDATA, 100},
    {"last signature byte", PGP_PKT_SIGNATURE, -1},
    {"digest's left 16 bits", PGP_PKT_SIGNATURE, LEFT16}}},
};
// clang-format on

// A detached signature and the data it is over: a byte of either flipped.
const Case detached_case = {"gpg detached by DSA", G, {}, "", Sig::Detached, {DSA},
                            PGP_HASH_SHA256, "", -1, false, 6000};
// A cleartext-signed text: a byte of the text, and a character of the signature block.
const Case cleartext_case = {"gpg cleartext by RSA", G, {}, "", Sig::Cleartext, {RSA},
                             PGP_HASH_SHA256, "", -1, false, 3000};

} // namespace

// The keys are made once for the whole table.
TEST_F(StreamParsePeers, ReadsWhatPeersWrite)
{
    for (const auto &c : cases) {
        if (c.notarizers.empty()) {
            SCOPED_TRACE(c.name);
            run_case(c);
        }
    }
}

// Signed messages inside signed messages: each notarization covers the message it signs,
// signatures included, and the reader reports it with the signatures over the data. sq verifies
// its notarizations; gpg 2.2 reports them as bad signatures beside the good one over the data.
// Either way no signature may go missing from the results; held to sq's verdict here.
TEST_F(StreamParsePeers, ReadsNotarizedMessages)
{
    for (const auto &c : cases) {
        if (!c.notarizers.empty()) {
            SCOPED_TRACE(c.name);
            run_case(c);
        }
    }
}

// A flipped byte anywhere that integrity, the session key's check or a signature covers ends the
// read with a failure, with nothing kept, for every key that opens the message.
TEST_F(StreamParsePeers, RefusesAFlippedByte)
{
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.message.name);
        const Case &c = d.message;
        TempDir     dir("qel-parse-peers-flip");
        bytes       data = data_of(c);
        std::string datafile = dir.file("data");
        qel_test::write_file(datafile, data);
        bytes msg = write(c, data, datafile, dir);
        ASSERT_FALSE(msg.empty());
        CyclingKeys              keys = keys_for(c.recipients);
        std::vector<std::string> pws;
        if (!c.password.empty()) {
            pws.push_back(c.password);
        }
        // Undamaged, it reads.
        {
            ReadReport r = read(msg, keys, pws);
            ASSERT_EQ(r.ret, QEL_SUCCESS) << r.log;
            ASSERT_TRUE(same_data(c, r.out, data));
        }
        for (const auto &f : d.flips) {
            SCOPED_TRACE(f.what);
            Located pk = packet_of(msg, f.tag);
            ASSERT_FALSE(pk.parts.empty());
            size_t pos;
            if (f.where == LEFT16) {
                pos = pk.at(sig_left16(msg, pk));
            } else if (f.where == PART_LEN) {
                ASSERT_GT(pk.parts.size(), 1u) << "the packet has no partial lengths";
                pos = pk.parts[1].hdr;
            } else {
                pos = pk.at(f.where);
            }
            bytes bad = msg;
            bad[pos] ^= 0x10;
            ReadReport r = read(bad, keys, pws);
            EXPECT_TRUE(refused(r, c.signers.size()))
              << "byte " << pos << " of " << msg.size() << "\n"
              << r.log;
            EXPECT_TRUE(r.ret == QEL_SUCCESS || !r.dest_asked || r.dest_discarded)
              << "byte " << pos;
        }
    }

    // Detached: the signature, or the data.
    {
        SCOPED_TRACE(detached_case.name);
        TempDir     dir("qel-parse-peers-flip");
        bytes       data = data_of(detached_case);
        std::string datafile = dir.file("data");
        qel_test::write_file(datafile, data);
        bytes sig = write(detached_case, data, datafile, dir);
        ASSERT_FALSE(sig.empty());
        CyclingKeys keys = keys_for({});
        ASSERT_EQ(read(sig, keys, {}, data).ret, QEL_SUCCESS);
        Located pk = packet_of(sig, PGP_PKT_SIGNATURE);
        for (size_t pos : {pk.at(-1), pk.at(sig_left16(sig, pk)), pk.at(9)}) {
            bytes bad = sig;
            bad[pos] ^= 0x01;
            EXPECT_TRUE(refused(read(bad, keys, {}, data), 1)) << "signature byte " << pos;
        }
        for (size_t pos : {size_t(0), data.size() / 2, data.size() - 1}) {
            bytes bad = data;
            bad[pos] ^= 0x01;
            EXPECT_TRUE(refused(read(sig, keys, {}, bad), 1)) << "data byte " << pos;
        }
    }

    // Cleartext: a letter of the text, and one of the signature block's base64.
    {
        SCOPED_TRACE(cleartext_case.name);
        TempDir     dir("qel-parse-peers-flip");
        bytes       data = data_of(cleartext_case);
        std::string datafile = dir.file("data");
        qel_test::write_file(datafile, data);
        bytes msg = write(cleartext_case, data, datafile, dir);
        ASSERT_FALSE(msg.empty());
        CyclingKeys keys = keys_for({});
        ASSERT_EQ(read(msg, keys, {}).ret, QEL_SUCCESS);
        std::string text = qel_test::to_string(msg);
        size_t      body = text.find("\n\n");
        size_t      block = text.find("-----BEGIN PGP SIGNATURE-----");
        ASSERT_NE(body, std::string::npos);
        ASSERT_NE(block, std::string::npos);
        size_t b64 = text.find("\n\n", block) + 2;
        size_t crc = text.rfind("\n=");
        ASSERT_LT(b64, crc);
        // In the base64: the signature's hash algorithm, and its last value bytes short of the
        // final quantum, whose last character may carry unused bits; the unhashed issuer key ID
        // is covered by nothing.
        auto lower = [&](size_t p, int step) {
            while (p > 0 && p < text.size() && !std::islower(static_cast<unsigned char>(text[p]))) {
                p += step;
            }
            return p;
        };
        std::vector<size_t> places = {lower(body + 2, 1), lower((body + block) / 2, 1),
                                      lower(block - 20, 1), lower(b64 + 4, 1), lower(crc - 12, -1)};
        for (size_t pos : places) {
            ASSERT_LT(pos, msg.size());
            bytes bad = msg;
            bad[pos] = static_cast<uint8_t>('a' + (bad[pos] - 'a' + 1) % 26);
            ReadReport r = read(bad, keys, {});
            EXPECT_TRUE(refused(r, 1)) << "byte " << pos << " '" << char(msg[pos]) << "'\n"
                                       << r.log;
            EXPECT_TRUE(r.ret == QEL_SUCCESS || !r.dest_asked || r.dest_discarded)
              << "byte " << pos;
        }
    }
}

// A message cut short anywhere is refused: inside and after the session-key packets, inside
// the data, in the integrity check and in the signatures that follow the data.
TEST_F(StreamParsePeers, RefusesATruncatedMessage)
{
    // clang-format off
    const std::vector<Case> truncated = {
      {"gpg to P-521 and a password, signed", G, {P521}, "first secret", Sig::Attached, {ED25519},
       PGP_HASH_SHA256, "none", -1, false, 9000},
      {"gpg --symmetric from a pipe", G, {}, "first secret", Sig::None, {}, none, "zlib", 6, false, 50000,
       PGP_SA_UNKNOWN, {}, true},
      {"gpg --store from a pipe", G, {}, "", Sig::None, {}, none, "", -1, false, 50000, PGP_SA_UNKNOWN,
       {"--store"}, true},
      {"gpg signed by two, stored", G, {}, "", Sig::Attached, {RSA, P256}, PGP_HASH_SHA256, "none", -1,
       false, 7000},
      {"sq encrypted and signed", S, {RSA}, "", Sig::Attached, {P384}, PGP_HASH_SHA512, "none", -1, false,
       7000},
      {"gpg armored, encrypted", G, {ED25519}, "", Sig::None, {}, none, "zip", 6, true, 7000},
      {"gpg cleartext", G, {}, "", Sig::Cleartext, {ED25519}, PGP_HASH_SHA256, "", -1, false, 3000},
    };
    // clang-format on
    for (const auto &c : truncated) {
        SCOPED_TRACE(c.name);
        TempDir     dir("qel-parse-peers-cut");
        bytes       data = data_of(c);
        std::string datafile = dir.file("data");
        qel_test::write_file(datafile, data);
        bytes msg = write(c, data, datafile, dir);
        ASSERT_GT(msg.size(), 100u);
        CyclingKeys              keys = keys_for(c.recipients);
        std::vector<std::string> pws;
        if (!c.password.empty()) {
            pws.push_back(c.password);
        }
        ASSERT_EQ(read(msg, keys, pws).ret, QEL_SUCCESS);
        std::vector<size_t> cuts;
        if (c.armor || c.sig == Sig::Cleartext) {
            // Inside the text and the base64, short of the armor's last lines.
            std::string text = qel_test::to_string(msg);
            size_t      end = text.rfind("\n=");
            ASSERT_NE(end, std::string::npos) << "no checksum line";
            cuts = {10, msg.size() / 3, msg.size() / 2, end - 10, end - 1, end + 1};
        } else {
            cuts = {1, 10, msg.size() / 3, msg.size() / 2, msg.size() - 30, msg.size() - 22,
                    msg.size() - 2, msg.size() - 1};
            // Around each packet's end: the packet alone, the next one's header alone.
            for (const auto &pk : top_packets(msg)) {
                if (pk.end < msg.size()) {
                    cuts.push_back(pk.end);
                    cuts.push_back(pk.end + 1);
                }
                cuts.push_back(pk.end - 1);
                if (pk.parts.size() > 1) {
                    cuts.push_back(pk.parts[1].hdr);
                    cuts.push_back(pk.parts[1].body + 1);
                }
            }
        }
        for (size_t cut : cuts) {
            bytes      part(msg.begin(), msg.begin() + cut);
            ReadReport r = read(part, keys, pws);
            EXPECT_TRUE(refused(r, c.signers.size()))
              << "cut at " << cut << " of " << msg.size() << "\n"
              << r.log;
            EXPECT_TRUE(r.ret == QEL_SUCCESS || !r.dest_asked || r.dest_discarded)
              << "cut at " << cut;
        }
    }
}

// Bytes after a fixed-length encrypted packet (sq writes the packet with its length) are not
// part of it: the integrity check covers the packet alone, and the data reads back whole.
TEST_F(StreamParsePeers, BytesAfterAFixedLengthPacketStayOutOfIt)
{
    const Case c = {"sq, fixed length", S, {RSA}, "", Sig::None, {}, none, "none", -1, false, 3000};
    ASSERT_TRUE(sq_) << "sq is not installed";
    TempDir     dir("qel-parse-peers-after");
    bytes       data = data_of(c);
    std::string datafile = dir.file("data");
    qel_test::write_file(datafile, data);
    bytes msg = write(c, data, datafile, dir);
    ASSERT_FALSE(msg.empty());
    Located pk = packet_of(msg, PGP_PKT_SE_IP_DATA);
    ASSERT_EQ(pk.parts.size(), 1u) << "sq streamed the packet";
    ASSERT_EQ(pk.end, msg.size());
    const bytes marker = {0xCA, 0x03, 'P', 'G', 'P'};
    for (const bytes &after : {marker, qel_test::lcg_bytes(22, 5), qel_test::lcg_bytes(40000, 6)}) {
        SCOPED_TRACE(std::to_string(after.size()) + " bytes after the packet");
        CyclingKeys keys = keys_for({RSA});
        ReadReport  r = read(qel_test::cat(msg, after), keys, {});
        // Whatever the reader makes of the bytes after it, the packet itself is intact.
        EXPECT_EQ(r.out, data) << r.log;
        EXPECT_EQ(r.log.find("mdc"), std::string::npos) << r.log;
        EXPECT_TRUE(r.ret != QEL_SUCCESS || r.done_validated == std::optional<bool>(true))
          << r.log;
    }
}
