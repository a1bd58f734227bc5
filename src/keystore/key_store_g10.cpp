// Reading GnuPG S-expression key files into key packets: the public parameters of each
// algorithm, the secret ones in the clear or in a password-protected section (CBC with an
// integrity hash, or OCB), and the loading of one file into a key store, where the key is
// completed from its public key found by grip.
#include "keystore/key_store_g10.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "keystore/g10_extended_key.h"
#include "keystore/g10_formats.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/exception.h"
#include "lib/id_str_pair.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/raw_packet.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"

using sexp::sexp_list_t;
using sexp::sexp_simple_string_t;

namespace {

// Key files and decrypted sections are a handful of lists deep.
constexpr std::size_t G10_MAX_DEPTH = 30;
// Associated data is printed from lists that were read with the bound above.
constexpr std::size_t G10_PRINT_DEPTH = 1024;
// Length in bytes of a SHA-1 digest. It sizes the checksum buffer, and the digest stored in the
// file must have exactly this length before it is compared.
constexpr std::size_t G10_HASH_SIZE = 20;

// Several spellings lead to one algorithm. The plain "ecc" starts out as ECDSA, and parse_pubkey
// changes that to EdDSA or ECDH when the curve settles it. The closing entry with a null name ends
// the table, and its id 0 is also the answer for an unknown name.
const id_str_pair g10_alg_aliases[] = {
  {PGP_PKA_RSA, "rsa"},
  {PGP_PKA_RSA, "openpgp-rsa"},
  {PGP_PKA_RSA, "oid.1.2.840.113549.1.1.1"},
  {PGP_PKA_ELGAMAL, "elg"},
  {PGP_PKA_ELGAMAL, "elgamal"},
  {PGP_PKA_ELGAMAL, "openpgp-elg"},
  {PGP_PKA_ELGAMAL, "openpgp-elg-sig"},
  {PGP_PKA_DSA, "dsa"},
  {PGP_PKA_DSA, "openpgp-dsa"},
  {PGP_PKA_ECDSA, "ecc"},
  {PGP_PKA_ECDSA, "ecdsa"},
  {PGP_PKA_ECDH, "ecdh"},
  {PGP_PKA_EDDSA, "eddsa"},
  {0, nullptr},
};

// A curve can be written by one of its names or by its dotted object identifier, and each spelling
// needs its own row. Id 0 is kept for the end of the table, because read_curve takes 0 to mean an
// unknown curve.
const id_str_pair g10_curve_aliases[] = {
  {PGP_CURVE_NIST_P_256, "NIST P-256"},
  {PGP_CURVE_NIST_P_256, "1.2.840.10045.3.1.7"},
  {PGP_CURVE_NIST_P_256, "prime256v1"},
  {PGP_CURVE_NIST_P_256, "secp256r1"},
  {PGP_CURVE_NIST_P_256, "nistp256"},
  {PGP_CURVE_NIST_P_384, "NIST P-384"},
  {PGP_CURVE_NIST_P_384, "secp384r1"},
  {PGP_CURVE_NIST_P_384, "1.3.132.0.34"},
  {PGP_CURVE_NIST_P_384, "nistp384"},
  {PGP_CURVE_NIST_P_521, "NIST P-521"},
  {PGP_CURVE_NIST_P_521, "secp521r1"},
  {PGP_CURVE_NIST_P_521, "1.3.132.0.35"},
  {PGP_CURVE_NIST_P_521, "nistp521"},
  {PGP_CURVE_ED25519, "Ed25519"},
  {PGP_CURVE_ED25519, "1.3.6.1.4.1.11591.15.1"},
  {PGP_CURVE_25519, "Curve25519"},
  {PGP_CURVE_25519, "1.3.6.1.4.1.3029.1.5.1"},
  {PGP_CURVE_BP256, "brainpoolP256r1"},
  {PGP_CURVE_BP256, "1.3.36.3.3.2.8.1.1.7"},
  {PGP_CURVE_BP384, "brainpoolP384r1"},
  {PGP_CURVE_BP384, "1.3.36.3.3.2.8.1.1.11"},
  {PGP_CURVE_BP512, "brainpoolP512r1"},
  {PGP_CURVE_BP512, "1.3.36.3.3.2.8.1.1.13"},
  {PGP_CURVE_P256K1, "secp256k1"},
  {PGP_CURVE_P256K1, "1.3.132.0.10"},
  {0, nullptr},
};

// A name of the file looked up in a table; a name with a NUL byte in it matches nothing.
int
lookup_name(const id_str_pair table[], const sexp_simple_string_t &name)
{
    // The lookup below works on a C string, which ends at the first NUL. Without this test, "rsa"
    // followed by a NUL and further bytes would be accepted as "rsa".
    if (!name.empty() && std::memchr(name.data(), 0, name.size())) {
        return 0;
    }
    return id_str_pair::lookup(table, name.as_string().c_str(), 0);
}

// The precision of "%.*s" is read as an int, so the size has to be converted before it goes
// through the variable arguments. Used together with print_ptr, since the bytes of a file string
// have no terminating NUL to rely on.
int
print_len(const sexp_simple_string_t &str)
{
    return static_cast<int>(str.size());
}

// An empty string may have no bytes at all; "%.*s" still wants a valid pointer.
const char *
print_ptr(const sexp_simple_string_t &str)
{
    return str.empty() ? "" : reinterpret_cast<const char *>(str.data());
}

// The first element (NAME VALUE...) of `list` named `name`, or null; quiet, for optional ones.
const sexp_list_t *
find_var(const sexp_list_t &list, const char *name)
{
    for (const auto &obj : list) {
        const sexp_list_t *sub = obj ? obj->sexp_list_view() : nullptr;
        // A variable needs a name and at least one value, so plain strings and one-element lists
        // are passed over. Callers may therefore look at index 1 of the result, though they must
        // still check that it is a string and not a list.
        if (!sub || (sub->size() < 2)) {
            continue;
        }
        const sexp_simple_string_t *nm = sub->sexp_simple_string_at(0);
        if (nm && (*nm == name)) {
            return sub;
        }
    }
    return nullptr;
}

// The form of find_var for required variables: the same search, with a log line when the name is
// absent.
const sexp_list_t *
lookup_var(const sexp_list_t &list, const char *name)
{
    const sexp_list_t *var = find_var(list, name);
    if (!var) {
        QEL_LOG("Haven't got variable '%s'", name);
    }
    return var;
}

// Takes the element after the name, so (n VALUE) yields VALUE. Null means either that the variable
// is missing or that its value is a nested list, and both cases are logged. The result points into
// `list` and lives no longer than it does.
const sexp_simple_string_t *
lookup_var_data(const sexp_list_t &list, const char *name)
{
    const sexp_list_t *var = lookup_var(list, name);
    if (!var) {
        return nullptr;
    }
    const sexp_simple_string_t *data = var->sexp_simple_string_at(1);
    if (!data) {
        QEL_LOG("Expected block value");
    }
    return data;
}

// An integer value: its magnitude, with the one 0x00 byte dropped that keeps a set top bit
// from reading as a sign. No key value is longer than an OpenPGP integer can be.
bool
read_mpi(const sexp_list_t &list, const char *name, pgp::mpi &val)
{
    const sexp_simple_string_t *data = lookup_var_data(list, name);
    if (!data) {
        return false;
    }
    const uint8_t *bytes = data->data();
    std::size_t    len = data->size();
    // The bytes 00 C1 become C1, because C1 has its top bit set. The bytes 00 41 stay two bytes
    // long, since that zero is not a sign byte. The length test keeps a lone 00 as it is and keeps
    // bytes[1] within the value.
    if ((len > 1) && !bytes[0] && (bytes[1] & 0x80)) {
        bytes++;
        len--;
    }
    // The limit is checked after the sign byte is gone, so a value of the full permitted length
    // still fits when the file writes it with a leading zero.
    if (len > PGP_MPINT_BITS / 8) {
        QEL_LOG("Value of '%s' is too long: %zu bytes", name, len);
        return false;
    }
    val.assign(bytes, len);
    return true;
}

// Sets `curve` only on success. The log prints the unknown name with its explicit length, because
// it comes from the file and may hold any bytes.
bool
read_curve(const sexp_list_t &list, pgp_curve_t &curve)
{
    const sexp_simple_string_t *data = lookup_var_data(list, "curve");
    if (!data) {
        return false;
    }
    int id = lookup_name(g10_curve_aliases, *data);
    if (!id) {
        QEL_LOG("Unknown curve: %.*s", print_len(*data), print_ptr(*data));
        return false;
    }
    curve = static_cast<pgp_curve_t>(id);
    return true;
}

// Fills the version, algorithm and public material of `pkt` from the algorithm-level list. The
// material is built in a local and moved in at the end, so a missing value leaves pkt.material as
// it was. parse_seckey relies on this material being present and of the class that matches
// pkt.alg.
bool
parse_pubkey(pgp_key_pkt_t &pkt, const sexp_list_t &list, pgp_pubkey_alg_t alg)
{
    pkt.version = PGP_V4;
    pkt.alg = alg;
    std::unique_ptr<pgp::KeyMaterial> material;
    switch (alg) {
    case PGP_PKA_DSA: {
        pgp::dsa::Key key;
        if (!read_mpi(list, "p", key.p) || !read_mpi(list, "q", key.q) ||
            !read_mpi(list, "g", key.g) || !read_mpi(list, "y", key.y)) {
            return false;
        }
        material = pgp::KeyMaterial::create(key);
        break;
    }
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY: {
        pgp::rsa::Key key;
        if (!read_mpi(list, "n", key.n) || !read_mpi(list, "e", key.e)) {
            return false;
        }
        material = pgp::KeyMaterial::create(alg, key);
        break;
    }
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        pgp::eg::Key key;
        if (!read_mpi(list, "p", key.p) || !read_mpi(list, "g", key.g) ||
            !read_mpi(list, "y", key.y)) {
            return false;
        }
        material = pgp::KeyMaterial::create(alg, key);
        break;
    }
    case PGP_PKA_ECDSA:
    case PGP_PKA_ECDH:
    case PGP_PKA_EDDSA: {
        pgp::ec::Key key;
        // The file calls the public point "q", whereas the key structure keeps it in `p`.
        if (!read_curve(list, key.curve) || !read_mpi(list, "q", key.p)) {
            return false;
        }
        // Files name both curve families "ecc": the curve decides where it can.
        if (key.curve == PGP_CURVE_ED25519) {
            alg = PGP_PKA_EDDSA;
        } else if (key.curve == PGP_CURVE_25519) {
            alg = PGP_PKA_ECDH;
        }
        if (alg == PGP_PKA_ECDH) {
            // Files carry no KDF parameters: those GnuPG gives every key of the curve.
            pgp::ecdh::set_params(key, key.curve);
        }
        // Stored again because the curve may have changed `alg` since the top of the function. For
        // example, "ecc" with Ed25519 arrives as ECDSA and leaves as EdDSA. parse_seckey switches
        // on pkt.alg later, so the packet and its material have to agree.
        pkt.alg = alg;
        material = pgp::KeyMaterial::create(alg, key);
        break;
    }
    default:
        QEL_LOG("Unsupported public key algorithm: %d", static_cast<int>(alg));
        return false;
    }
    pkt.material = std::move(material);
    return true;
}

// Adds the secret values in `list` to the public material already in `pkt`. The list is the
// algorithm-level one for a clear file and the decrypted one for a protected file. The material is
// changed only once every needed value has been read, and the local copies are wiped with forget
// on success and failure alike.
bool
parse_seckey(pgp_key_pkt_t &pkt, const sexp_list_t &list)
{
    switch (pkt.alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY: {
        auto *material = dynamic_cast<pgp::RSAKeyMaterial *>(pkt.material.get());
        if (!material) {
            return false;
        }
        pgp::mpi d, p, q, u;
        // The chain stops at the first value that is missing or too long. The result is kept in
        // `ok` instead of returning at once, so that values read before the failure still reach
        // the forget calls below.
        bool     ok = read_mpi(list, "d", d) && read_mpi(list, "p", p) && read_mpi(list, "q", q) &&
                  read_mpi(list, "u", u);
        if (ok) {
            material->set_secret(d, p, q, u);
        }
        d.forget();
        p.forget();
        q.forget();
        u.forget();
        return ok;
    }
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        auto *material = dynamic_cast<pgp::EGKeyMaterial *>(pkt.material.get());
        pgp::mpi x;
        // The material is tested first, so a packet without material of this class fails here
        // before set_secret could use a null pointer.
        bool     ok = material && read_mpi(list, "x", x);
        if (ok) {
            material->set_secret(x);
        }
        x.forget();
        return ok;
    }
    case PGP_PKA_DSA: {
        auto *material = dynamic_cast<pgp::DSAKeyMaterial *>(pkt.material.get());
        pgp::mpi x;
        bool     ok = material && read_mpi(list, "x", x);
        if (ok) {
            material->set_secret(x);
        }
        x.forget();
        return ok;
    }
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_SM2: {
        auto *material = dynamic_cast<pgp::ECKeyMaterial *>(pkt.material.get());
        pgp::mpi d;
        // The secret scalar is named "d" in the file for all elliptic curve algorithms, while
        // copy_secret_fields reads it back from the material as x().
        bool     ok = material && read_mpi(list, "d", d);
        if (ok) {
            material->set_secret(d);
        }
        d.forget();
        return ok;
    }
    default:
        QEL_LOG("Unsupported public key algorithm: %d", static_cast<int>(pkt.alg));
        return false;
    }
}

// Reads one list from memory; errors are thrown as sexp_exception_t.
void
read_list(sexp_list_t &list, const uint8_t *bytes, std::size_t len, std::size_t depth)
{
    sexp::sexp_memory_istream stream(bytes, len);
    sexp::sexp_input_stream_t input(&stream, depth);
    input.set_byte_size(8);
    // The input stream works one character ahead of the parser, so the first character has to be
    // loaded before parse looks for the opening parenthesis.
    input.get_char();
    list.parse(input);
}

// Canonical (ALG PUBLIC-PARAM... (protected-at STAMP)): every element of the algorithm-level
// list but the protected one, which OCB authenticates along with the ciphertext.
bool
associated_data(const sexp_list_t &alg_list, const sexp_list_t *prot, qel::secure_bytes &out)
{
    // The new list takes the same element pointers, in file order, instead of copying the
    // elements. Order matters: the cipher authenticates the printed bytes, so a moved or dropped
    // element would make a correct password fail.
    sexp_list_t ad;
    for (const auto &obj : alg_list) {
        if (obj && (obj->sexp_list_view() == prot)) {
            // Compares addresses, not contents: `prot` must be the very element found in
            // `alg_list`. A string element gives a null view, which never equals the non-null
            // `prot`, so the algorithm name stays in.
            continue;
        }
        ad.push_back(obj);
    }
    try {
        sexp::sexp_secure_ostream   stream(out);
        sexp::sexp_output_stream_t  output(&stream, G10_PRINT_DEPTH);
        ad.print_canonical(output);
        stream.flush();
        return true;
    } catch (const sexp::sexp_exception_t &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

// The integrity hash the way GnuPG makes it, over the file's own bytes: SHA-1 of the canonical
// (ALG PUBLIC-PARAM... SECRET-PARAM... (protected-at STAMP)). Values that do not re-encode to
// the bytes of the file (a fixed-size secret with leading zero bytes) need this form.
bool
file_hash(const sexp_list_t &alg_list,
          const sexp_list_t *prot,
          const sexp_list_t &secret,
          const char *       stamp,
          uint8_t *          checksum)
{
    const sexp_list_t *protected_at = find_var(alg_list, "protected-at");
    sexp_list_t        hashed;
    // Leaves out the encrypted section and the old stamp, then adds the secret values and the
    // stamp at the end. So (rsa (n) (e) (protected) (protected-at T)) with the secrets d, p, q and
    // u is hashed as (rsa (n) (e) (d) (p) (q) (u) (protected-at T)).
    for (const auto &obj : alg_list) {
        const sexp_list_t *sub = obj ? obj->sexp_list_view() : nullptr;
        if (!sub || ((sub != prot) && (sub != protected_at))) {
            hashed.push_back(obj);
        }
    }
    hashed.insert(hashed.end(), secret.begin(), secret.end());
    auto at = std::make_shared<sexp_list_t>();
    at->push_back(std::make_shared<sexp::sexp_string_t>("protected-at"));
    // The length is given explicitly, so the NUL that ends the caller's buffer stays out of the
    // hash.
    at->push_back(std::make_shared<sexp::sexp_string_t>(reinterpret_cast<const uint8_t *>(stamp),
                                                        G10_PROTECTED_AT_SIZE));
    hashed.push_back(at);
    try {
        // The printed form contains the secret values in the clear, so it goes into a secure
        // buffer and not into an ordinary string.
        qel::secure_bytes          bytes;
        sexp::sexp_secure_ostream  stream(bytes);
        sexp::sexp_output_stream_t output(&stream, G10_PRINT_DEPTH);
        hashed.print_canonical(output);
        stream.flush();
        auto hash = qel::Hash::create(PGP_HASH_SHA1);
        hash->add(bytes.data(), bytes.size());
        hash->finish(checksum);
        return true;
    } catch (const sexp::sexp_exception_t &) {
        return false;
    }
}

// Turns the encrypted string into the list ((SECRET-PARAM...) (hash ...)). It takes the cipher,
// S2K and IV settings from pkt.sec_protection, so parse_protected_seckey must fill these first.
// `ad` is null for modes without associated data. On success the first element of `decrypted` is
// known to be a list, which the caller dereferences without a test; once parsing has begun, a
// failure leaves `decrypted` empty.
bool
decrypt_protected_section(const sexp_simple_string_t &encrypted,
                          const pgp_key_pkt_t &       pkt,
                          const char *                password,
                          sexp_list_t &               decrypted,
                          const qel::secure_bytes *   ad)
{
    const pgp_key_protection_t &prot = pkt.sec_protection;
    std::size_t                 keysize = pgp_key_size(prot.symm_alg);
    if (!keysize) {
        QEL_LOG("parse_seckey: unknown symmetric algo");
        return false;
    }
    // The packet stores the cipher, mode and hash but not the mode name, so the table row is found
    // again from these three. The row supplies the IV and tag sizes used below.
    const g10_format_t *fmt = g10_find_format(prot.symm_alg, prot.cipher_mode, prot.s2k.hash_alg);
    if (!fmt) {
        QEL_LOG("Unsupported format, alg: %d, cipher_mode: %d, hash: %d",
                static_cast<int>(prot.symm_alg),
                static_cast<int>(prot.cipher_mode),
                static_cast<int>(prot.s2k.hash_alg));
        return false;
    }
    qel::secure_array<uint8_t, 32> key;
    // The buffer holds 32 bytes, enough for AES-256, and AES-128 uses the first 16. The test keeps
    // the key derivation from writing past the end should a cipher with a longer key be added.
    if (keysize > key.size()) {
        QEL_LOG("parse_seckey: unknown symmetric algo");
        return false;
    }
    // A nonzero result means failure here, unlike the cipher calls below, which answer true on
    // success.
    if (pgp_s2k_iterated(PGP_HASH_SHA1, key.data(), keysize, password, prot.s2k.salt,
                         prot.s2k.iterations)) {
        QEL_LOG("pgp_s2k_iterated failed");
        return false;
    }
    auto cipher = Cipher::decryption(fmt->cipher, fmt->cipher_mode, fmt->tag_size, true);
    if (!cipher || !cipher->set_key(key.data(), keysize)) {
        return false;
    }
    if (ad && !cipher->set_ad(ad->data(), ad->size())) {
        return false;
    }
    if (!cipher->set_iv(prot.iv, fmt->iv_size)) {
        return false;
    }
    // The modes in the table use no padding and never yield more bytes than they are given, so the
    // size of the input is enough. The number really produced comes back in `written`, and only
    // that part is parsed.
    qel::secure_bytes plain(encrypted.size());
    std::size_t       written = 0;
    std::size_t       consumed = 0;
    // The whole encrypted string goes in at once, with no separate argument for a tag. In OCB mode
    // a wrong password or changed associated data is already refused here. CBC cannot notice
    // either, so its check has to wait for the hash in parse_protected_seckey.
    if (!cipher->finish(plain.data(), plain.size(), &written, encrypted.data(), encrypted.size(),
                        &consumed)) {
        return false;
    }
    // The decrypted bytes go into no diagnostic: after a wrong password they are what the
    // password decrypts to, and after the right one the secret values.
    try {
        read_list(decrypted, plain.data(), written, G10_MAX_DEPTH);
    } catch (const sexp::sexp_exception_t &) {
        QEL_LOG("Failed to parse decrypted key data.");
        decrypted.clear();
        return false;
    }
    if (!decrypted.sexp_list_at(0)) {
        QEL_LOG("Hasn't got sub s-exp with key data.");
        decrypted.clear();
        return false;
    }
    return true;
}

// Reads (protected MODE ((sha1 SALT COUNT) IV) CIPHERTEXT). The protection settings are stored
// first, then the function either stops with a locked key or decrypts, reads the secrets and
// checks their hash. It may fail with `pkt` partly filled, and g23_parse_seckey then resets the
// packet.
bool
parse_protected_seckey(pgp_key_pkt_t &pkt, const sexp_list_t &alg_list, const char *password)
{
    const sexp_list_t *prot = lookup_var(alg_list, "protected");
    if (!prot) {
        QEL_LOG("missing protected section");
        return false;
    }
    // The name counts as element 0, hence four elements. The type tests also make the later
    // dereferences of elements 1, 2 and 3 valid, so they have to come before them.
    if ((prot->size() != 4) || !prot->sexp_string_at(1) || !prot->sexp_list_at(2) ||
        !prot->sexp_string_at(3)) {
        QEL_LOG("Wrong protected format, expected: (protected mode (params) "
                "encrypted_octet_string)\n");
        return false;
    }
    const sexp_simple_string_t &mode = *prot->sexp_simple_string_at(1);
    const g10_format_t *fmt = g10_find_format(print_ptr(mode), mode.size());
    if (!fmt) {
        QEL_LOG("Unsupported protected mode: '%.*s'\n", print_len(mode), print_ptr(mode));
        return false;
    }
    pgp_key_protection_t &protection = pkt.sec_protection;
    // These two fields and the hash set below are what decrypt_protected_section uses to find the
    // format again. They are stored even without a password, so a locked key still shows how it is
    // protected.
    protection.symm_alg = fmt->cipher;
    protection.cipher_mode = fmt->cipher_mode;

    const sexp_list_t *params = prot->sexp_list_at(2);
    if ((params->size() != 2) || !params->sexp_list_at(0) || !params->sexp_string_at(1)) {
        QEL_LOG("Wrong params format, expected: ((hash salt no_of_iterations) iv)\n");
        return false;
    }
    const sexp_list_t *s2k = params->sexp_list_at(0);
    if ((s2k->size() != 3) || !s2k->sexp_string_at(0) || !s2k->sexp_string_at(1) ||
        !s2k->sexp_string_at(2)) {
        QEL_LOG("Wrong params sub-level format, expected: (hash salt no_of_iterations)\n");
        return false;
    }
    const sexp_simple_string_t &hash = *s2k->sexp_simple_string_at(0);
    if (hash != "sha1") {
        QEL_LOG("Wrong hashing algorithm, should be sha1 but %.*s\n", print_len(hash),
                print_ptr(hash));
        return false;
    }
    protection.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    protection.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    protection.s2k.hash_alg = PGP_HASH_SHA1;

    const sexp_simple_string_t &salt = *s2k->sexp_simple_string_at(1);
    // An exact match is required, because the copy below always takes G10_SALT_SIZE bytes. A
    // shorter salt would be read past its end.
    if (salt.size() != G10_SALT_SIZE) {
        QEL_LOG("Wrong salt size, should be %d but %d\n", static_cast<int>(G10_SALT_SIZE),
                static_cast<int>(salt.size()));
        return false;
    }
    std::memcpy(protection.s2k.salt, salt.data(), G10_SALT_SIZE);

    uint32_t iterations = s2k->sexp_string_at(2)->as_unsigned();
    // UINT32_MAX is treated as the mark of a count that could not be read as a number, so it gets
    // its own message before the upper limit is applied.
    if (iterations == UINT32_MAX) {
        const sexp_simple_string_t &text = *s2k->sexp_simple_string_at(2);
        QEL_LOG("Wrong numbers of iteration, %.*s\n", print_len(text), print_ptr(text));
        return false;
    }
    // The count is the number of bytes hashed for each password try: a forged one must not
    // keep an unlock busy for minutes.
    if (iterations > PGP_S2K_MAX_RAW_ITERATIONS) {
        QEL_LOG("Iteration count is too high: %u", static_cast<unsigned>(iterations));
        return false;
    }
    protection.s2k.iterations = iterations;

    const sexp_simple_string_t &iv = *params->sexp_simple_string_at(1);
    // The length depends on the mode: 16 bytes for the CBC rows and 12 for OCB. Testing it against
    // the same row that sets the copy length keeps the copy within the string.
    if (iv.size() != fmt->iv_size) {
        QEL_LOG("Wrong nonce size, should be %zu but %zu\n", fmt->iv_size, iv.size());
        return false;
    }
    std::memcpy(protection.iv, iv.data(), fmt->iv_size);

    // Without a password the call still succeeds, and the packet then holds the public values and
    // the protection settings but no secret. This is how load_g10 brings in a protected file.
    // g10_decrypt_seckey supplies the password later.
    if (!password) {
        if (pkt.material) {
            pkt.material->clear_secret();
        }
        return true;
    }

    qel::secure_bytes ad;
    // Built only for modes that authenticate the public part. The CBC rows pass a null pointer
    // instead, so set_ad is never called for them.
    if (fmt->with_ad && !associated_data(alg_list, prot, ad)) {
        return false;
    }
    sexp_list_t decrypted;
    if (!decrypt_protected_section(*prot->sexp_simple_string_at(3), pkt, password, decrypted,
                                   fmt->with_ad ? &ad : nullptr)) {
        return false;
    }

    // One byte longer than the stamp, so the text stays terminated after the copy. The length test
    // below demands exactly G10_PROTECTED_AT_SIZE characters, which keeps the copy inside both
    // buffers. The same stamp goes into both ways of computing the hash.
    char               stamp[G10_PROTECTED_AT_SIZE + 1] = {0};
    const sexp_list_t *protected_at = find_var(alg_list, "protected-at");
    const sexp_simple_string_t *stamp_str =
      protected_at ? protected_at->sexp_simple_string_at(1) : nullptr;
    if (stamp_str) {
        if (stamp_str->size() != G10_PROTECTED_AT_SIZE) {
            QEL_LOG("protected-at has wrong length: %zu, expected, %d\n", stamp_str->size(),
                    G10_PROTECTED_AT_SIZE);
            return false;
        }
        std::memcpy(stamp, stamp_str->data(), G10_PROTECTED_AT_SIZE);
    }

    // Has to run before the hash check, since g10_calculated_hash works from the packet and needs
    // the secret values in it.
    if (!parse_seckey(pkt, *decrypted.sexp_list_at(0))) {
        QEL_LOG("failed to parse seckey");
        return false;
    }

    if (decrypted.size() < 2) {
        // OCB authenticates the section itself; CBC has nothing but the hash to tell a wrong
        // password or a changed file from the key.
        if (!fmt->with_ad) {
            QEL_LOG("Missing hash in protected section.");
            return false;
        }
        return true;
    }
    const sexp_list_t *hash_block = decrypted.sexp_list_at(1);
    if (!hash_block) {
        QEL_LOG("Wrong hash block type.");
        return false;
    }
    // The expected shape is (hash sha1 DIGEST). Further elements are tolerated and ignored, but
    // the first three must be strings because they are dereferenced below.
    if ((hash_block->size() < 3) || !hash_block->sexp_string_at(0) ||
        !hash_block->sexp_string_at(1) || !hash_block->sexp_string_at(2)) {
        QEL_LOG("Wrong hash block structure.");
        return false;
    }
    if (*hash_block->sexp_simple_string_at(0) != "hash") {
        QEL_LOG("Has got wrong hash block at encrypted key data.");
        return false;
    }
    if (*hash_block->sexp_simple_string_at(1) != "sha1") {
        QEL_LOG("Supported only sha1 hash at encrypted private key.");
        return false;
    }
    qel::secure_array<uint8_t, G10_HASH_SIZE> checksum;
    if (!g10_calculated_hash(pkt, stamp, checksum.data())) {
        QEL_LOG("failed to calculate hash");
        return false;
    }
    const sexp_simple_string_t &expected = *hash_block->sexp_simple_string_at(2);
    // Must come before both comparisons, which read G10_HASH_SIZE bytes from the stored digest
    // whatever its real length.
    if (expected.size() != G10_HASH_SIZE) {
        QEL_LOG("Incorrect hash at encrypted private key.");
        return false;
    }
    // The hash made from the packet is tried first. If it differs, file_hash computes one from the
    // elements as the file wrote them, and the key is refused only when both disagree with the
    // stored digest.
    if (!std::memcmp(checksum.data(), expected.data(), G10_HASH_SIZE)) {
        return true;
    }
    if (!file_hash(alg_list, prot, *decrypted.sexp_list_at(0), stamp, checksum.data()) ||
        std::memcmp(checksum.data(), expected.data(), G10_HASH_SIZE)) {
        QEL_LOG("Incorrect hash at encrypted private key.");
        return false;
    }
    return true;
}

// The secret values and protection of `src`, read from a file, onto `dst`, the public key with
// the same grip.
bool
copy_secret_fields(pgp_key_pkt_t &dst, const pgp_key_pkt_t &src)
{
    // Both packets need material before the switch dereferences it. The exception and any failed
    // reference cast below leave through the caller, since this function catches nothing.
    if (!dst.material || !src.material) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    switch (src.alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY:
        // A protected file loaded without a password has no secret values. In that case the copy
        // is skipped and only the protection settings further down are carried over, which makes
        // `dst` a locked secret key.
        if (src.material->secret()) {
            auto &from = dynamic_cast<const pgp::RSAKeyMaterial &>(*src.material);
            auto &to = dynamic_cast<pgp::RSAKeyMaterial &>(*dst.material);
            to.set_secret(from.d(), from.p(), from.q(), from.u());
        }
        break;
    case PGP_PKA_DSA:
        if (src.material->secret()) {
            auto &from = dynamic_cast<const pgp::DSAKeyMaterial &>(*src.material);
            dynamic_cast<pgp::DSAKeyMaterial &>(*dst.material).set_secret(from.x());
        }
        break;
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN:
        if (src.material->secret()) {
            auto &from = dynamic_cast<const pgp::EGKeyMaterial &>(*src.material);
            dynamic_cast<pgp::EGKeyMaterial &>(*dst.material).set_secret(from.x());
        }
        break;
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_SM2:
        // The switch follows the algorithm of the file, which can differ from that of the public
        // key: a P-256 encryption key stored as "ecc" is read as ECDSA. All these algorithms share
        // one material class, and dst.alg is left alone, so the public key's own algorithm stands.
        if (src.material->secret()) {
            auto &from = dynamic_cast<const pgp::ECKeyMaterial &>(*src.material);
            dynamic_cast<pgp::ECKeyMaterial &>(*dst.material).set_secret(from.x());
        }
        break;
    default:
        QEL_LOG("Unsupported public key algorithm: %d", static_cast<int>(src.alg));
        return false;
    }
    dst.sec_protection = src.sec_protection;
    dst.sec_data = src.sec_data;
    // Whether the key is primary or a subkey is known from `dst`, the public key, since the file
    // does not say. Only the step from public to secret is made here.
    dst.tag = is_subkey_pkt(dst.tag) ? PGP_PKT_SECRET_SUBKEY : PGP_PKT_SECRET_KEY;
    return true;
}

} // namespace

// Reads a bare S-expression into this object, turning the exceptions of read_list into a logged
// false. The caller chooses the nesting limit. After a failure the list may hold the elements read
// so far.
bool
gnupg_sexp_t::parse(const char *r_bytes, std::size_t r_length, std::size_t depth)
{
    try {
        read_list(*this, reinterpret_cast<const uint8_t *>(r_bytes), r_length, depth);
        return true;
    } catch (const sexp::sexp_exception_t &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

// Reads (private-key (ALG ...)) or (protected-private-key (ALG ...)). With PGP_PKA_NOTHING as
// `alg`, the algorithm and public values come from the file. With any other value, `seckey` must
// already hold the public material, and only the secret part and protection are read. A null
// password leaves a protected key locked but still answers true.
bool
g23_parse_seckey(pgp_key_pkt_t &  seckey,
                 const uint8_t *  data,
                 std::size_t      data_len,
                 const char *     password,
                 pgp_pubkey_alg_t alg)
{
    gnupg_extended_private_key_t file;
    if (!file.parse(data, data_len, G10_MAX_DEPTH)) {
        QEL_LOG("Failed to parse s-exp.");
        return false;
    }
    const sexp_list_t &top = file.key;
    // Exactly a type name and one list. The name and the list are dereferenced right below, so
    // both types are settled here.
    if ((top.size() != 2) || !top.sexp_string_at(0) || !top.sexp_list_at(1)) {
        QEL_LOG("Wrong format, expected: (<type> (...))");
        return false;
    }
    const sexp_simple_string_t &name = *top.sexp_simple_string_at(0);
    bool                        is_protected = name == "protected-private-key";
    if (!is_protected && (name != "private-key")) {
        QEL_LOG("Unsupported top-level block: '%.*s'", print_len(name), print_ptr(name));
        return false;
    }
    const sexp_list_t &alg_list = *top.sexp_list_at(1);
    // The algorithm name alone is not enough: at least one further element has to follow it.
    if (alg_list.size() < 2) {
        QEL_LOG("Wrong count of algorithm-level elements: %zu", alg_list.size());
        return false;
    }
    const sexp_simple_string_t *alg_name = alg_list.sexp_simple_string_at(0);
    if (!alg_name) {
        QEL_LOG("Expected block with algorithm name, but has s-exp");
        return false;
    }

    bool ok = true;
    // g10_decrypt_seckey passes the algorithm of the known public key and skips this block. That
    // keeps a P-256 ECDH key, which the file may call "ecc", from being turned into ECDSA.
    if (alg == PGP_PKA_NOTHING) {
        alg = static_cast<pgp_pubkey_alg_t>(lookup_name(g10_alg_aliases, *alg_name));
        if (alg == PGP_PKA_NOTHING) {
            QEL_LOG("Unsupported algorithm: '%.*s'", print_len(*alg_name), print_ptr(*alg_name));
            return false;
        }
        ok = parse_pubkey(seckey, alg_list, alg);
        if (!ok) {
            QEL_LOG("failed to parse pubkey");
        }
    }
    if (ok && !is_protected) {
        // Marks the packet as unprotected before the secrets are read, replacing any protection
        // settings it came with. The secret values then sit in the algorithm-level list itself,
        // beside the public ones.
        seckey.sec_protection.s2k.usage = PGP_S2KU_NONE;
        seckey.sec_protection.symm_alg = PGP_SA_PLAINTEXT;
        seckey.sec_protection.s2k.hash_alg = PGP_HASH_UNKNOWN;
        ok = parse_seckey(seckey, alg_list);
        if (!ok) {
            QEL_LOG("failed to parse seckey");
        }
    } else if (ok) {
        ok = parse_protected_seckey(seckey, alg_list, password);
    }
    if (!ok) {
        // Drops everything read so far, so that after a failure in these steps the caller has an
        // empty packet and no half-filled key. The earlier returns happen before `seckey` is
        // touched.
        seckey = pgp_key_pkt_t();
    }
    return ok;
}

// Unlocks a key from the file bytes kept as its raw packet, as load_g10 stores them. It works on a
// copy of the public key, so `pubkey` stays unchanged when the password is wrong. Null answers
// both a missing password and a failed read; an empty password is still tried.
std::unique_ptr<pgp_key_pkt_t>
g10_decrypt_seckey(const qel::RawPacket &raw, const pgp_key_pkt_t &pubkey, const char *password)
{
    if (!password) {
        return nullptr;
    }
    auto seckey = std::make_unique<pgp_key_pkt_t>(pubkey, false);
    if (!g23_parse_seckey(*seckey, raw.data().data(), raw.data().size(), password, pubkey.alg)) {
        return nullptr;
    }
    return seckey;
}

namespace qel {

// Loads one file without asking for a password, so a protected key enters the store locked. With a
// usable provider, the key is the matching public key plus the secrets or protection from the
// file. Without one, it is built from the file alone. Exceptions from the helpers are logged here
// and become false.
bool
KeyStore::load_g10(pgp_source_t &src, const KeyProvider *provider)
{
    try {
        MemorySource   mem(src);
        // `data` points into memory held by `mem`, so `mem` has to stay in scope until the raw
        // packet is made at the end.
        const uint8_t *data = static_cast<const uint8_t *>(mem_src_get_memory(&mem.src()));
        std::size_t    len = static_cast<std::size_t>(mem.src().size);

        pgp_key_pkt_t seckey;
        if (!g23_parse_seckey(seckey, data, len, nullptr)) {
            return false;
        }
        Key key;
        if (provider && provider->callback) {
            // The grip is computed from public values alone, so it can be searched for while the
            // key is locked. The material is there because the successful parse above, called
            // without an algorithm, created it.
            KeyGripSearch search(seckey.material->grip());
            Key *         pubkey = provider->request_key(search, PGP_OP_G10_PUBKEY, false);
            // A file whose public key the provider cannot find is refused, not stored as an
            // incomplete key.
            if (!pubkey) {
                return false;
            }
            key = Key(*pubkey, true);
            if (!copy_secret_fields(key.pkt(), seckey)) {
                return false;
            }
        } else {
            // Only the file's own material names the key: fingerprint and grip come from it
            // (with the creation time the file does not hold, 0), so that two such files stay
            // two keys.
            seckey.tag = PGP_PKT_SECRET_KEY;
            key = Key(pgp_key_pkt_t(seckey, true));
            key.set_pkt(seckey);
        }
        // Keeps the complete file, encrypted section included, because g10_decrypt_seckey parses
        // those bytes again once a password is given. PGP_PKT_RESERVED stands in for a packet
        // type, as the bytes are an S-expression and not an OpenPGP packet.
        key.set_rawpkt(RawPacket(data, len, PGP_PKT_RESERVED));
        key.format = KeyFormat::G10;
        return add_key(key) != nullptr;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

} // namespace qel
