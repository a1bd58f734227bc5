// Writing GnuPG S-expression key files: the builders that turn a key packet into the file's
// list, the integrity hash of a protected file, the protected section itself, and the hook that
// hands a stored key file to a destination. Every file is written in canonical form.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <typeinfo>

#include "common/time-utils.h"
#include "keystore/g10_formats.h"
#include "keystore/key_store_g10.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/exception.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/raw_packet.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"

#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/keystore/key_store_g10"

const id_str_pair g10_curve_names[] = {
  {PGP_CURVE_NIST_P_256, "NIST P-256"},
  {PGP_CURVE_NIST_P_384, "NIST P-384"},
  {PGP_CURVE_NIST_P_521, "NIST P-521"},
  {PGP_CURVE_ED25519, "Ed25519"},
  {PGP_CURVE_25519, "Curve25519"},
  {PGP_CURVE_BP256, "brainpoolP256r1"},
  {PGP_CURVE_BP384, "brainpoolP384r1"},
  {PGP_CURVE_BP512, "brainpoolP512r1"},
  {PGP_CURVE_P256K1, "secp256k1"},
  {0, nullptr},
};

namespace {

// Nesting bound of the printer; key files are three lists deep.
constexpr std::size_t G10_WRITE_MAX_DEPTH = 1024;
constexpr std::size_t G10_SHA1_SIZE = 20;
constexpr std::size_t G10_MAX_KEY_SIZE = 32;
// The lowest S2K count that GnuPG's agent accepts in a key file.
constexpr std::size_t G10_MIN_ITERATIONS = 65536;

// A stream buffer that appends to wiping storage: the printed form of a secret key holds its
// secret values, and a string stream would leave them behind in freed memory.
class SecureStreamBuf : public std::streambuf {
  public:
    explicit SecureStreamBuf(qel::secure_bytes &out) : out_(out) {}

  protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            out_.push_back(static_cast<uint8_t>(traits_type::to_char_type(c)));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        const auto *bytes = reinterpret_cast<const uint8_t *>(s);
        out_.insert(out_.end(), bytes, bytes + n);
        return n;
    }

  private:
    qel::secure_bytes &out_;
};

// The canonical form of `obj`. Throws what the printer throws (depth, allocation).
qel::secure_bytes
canonical_bytes(const sexp::sexp_object_t &obj)
{
    qel::secure_bytes          out;
    SecureStreamBuf            buf(out);
    std::ostream               os(&buf);
    sexp::sexp_output_stream_t sos(&os, G10_WRITE_MAX_DEPTH);
    obj.print_canonical(sos);
    if (!os) {
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }
    return out;
}

const pgp::KeyMaterial &
material_of(const pgp_key_pkt_t &key)
{
    if (!key.material) {
        throw qel::qel_exception(QEL_ERROR_NULL_POINTER);
    }
    return *key.material;
}

// The protection time stamp: 15 characters and a NUL.
void
format_stamp(uint64_t when, char (&stamp)[G10_PROTECTED_AT_SIZE + 1])
{
    struct tm tm = {};
    qel_gmtime(static_cast<int64_t>(when), tm);
    if (std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &tm) != G10_PROTECTED_AT_SIZE) {
        // Only years past 9999 get here.
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }
}

// The raw byte count that the packet's S2K record stands for. Packets read from OpenPGP data
// may carry the coded count byte; a key file always carries the count itself.
std::size_t
raw_iterations(const pgp_s2k_t &s2k)
{
    return pgp_s2k_iterations_count(s2k.iterations);
}

// Ed25519 secret scalars are written as GnuPG's agent writes them: always 32 bytes, zeros in
// front, no sign byte. The integrity hash is taken over the values as written, so a file of the
// agent whose scalar has its top bit set only checks out when they are written back the same
// way.
constexpr std::size_t ED25519_SECRET_SIZE = 32;

void
add_ed25519_secret(gnupg_sexp_t &list, const pgp::mpi &mpi)
{
    std::size_t skip = 0;
    while ((skip < mpi.size()) && !mpi.data()[skip]) {
        skip++;
    }
    const std::size_t len = mpi.size() - skip;
    auto              sub = list.add_sub();
    sub->add(std::string("d"));
    if (len > ED25519_SECRET_SIZE) {
        // Not a scalar of the curve; written as it is, for the key check to refuse.
        sub->add(mpi.data() + skip, len);
        return;
    }
    qel::secure_bytes buf(ED25519_SECRET_SIZE, 0);
    if (len) {
        std::memcpy(buf.data() + ED25519_SECRET_SIZE - len, mpi.data() + skip, len);
    }
    sub->add(buf.data(), buf.size());
}

// The builder takes the password as a string: this copy of it is scrubbed when it goes.
class PasswordCopy {
  public:
    explicit PasswordCopy(const char *password) : str_(password ? password : "") {}
    ~PasswordCopy() { secure_clear(str_.data(), str_.size()); }
    PasswordCopy(const PasswordCopy &) = delete;
    PasswordCopy &operator=(const PasswordCopy &) = delete;
    const std::string &str() const noexcept { return str_; }

  private:
    std::string str_;
};

} // namespace

void
gnupg_sexp_t::add(const std::string &str)
{
    push_back(std::make_shared<sexp::sexp_string_t>(str));
}

void
gnupg_sexp_t::add(const uint8_t *data, std::size_t size)
{
    if (!size) {
        push_back(std::make_shared<sexp::sexp_string_t>());
        return;
    }
    push_back(std::make_shared<sexp::sexp_string_t>(data, size));
}

void
gnupg_sexp_t::add(unsigned u)
{
    char buf[16] = {};
    std::snprintf(buf, sizeof(buf), "%u", u);
    add(std::string(buf));
}

std::shared_ptr<gnupg_sexp_t>
gnupg_sexp_t::add_sub()
{
    auto sub = std::make_shared<gnupg_sexp_t>();
    push_back(sub);
    return sub;
}

void
gnupg_sexp_t::add_mpi(const std::string &name, const pgp::mpi &mpi)
{
    auto sub = add_sub();
    sub->add(name);
    std::size_t skip = 0;
    while ((skip < mpi.size()) && !mpi.data()[skip]) {
        skip++;
    }
    const std::size_t len = mpi.size() - skip;
    if (!len) {
        sub->add(nullptr, 0);
        return;
    }
    const uint8_t *val = mpi.data() + skip;
    if (!(val[0] & 0x80)) {
        sub->add(val, len);
        return;
    }
    // A set top bit would read as a negative number: one zero byte in front.
    qel::secure_bytes buf(len + 1, 0);
    std::memcpy(buf.data() + 1, val, len);
    sub->add(buf.data(), buf.size());
}

void
gnupg_sexp_t::add_curve(const std::string &name, pgp_curve_t curve)
{
    const char *curve_name = id_str_pair::lookup(g10_curve_names, static_cast<int>(curve), nullptr);
    if (!curve_name) {
        QEL_LOG("unknown curve");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    auto sub = add_sub();
    sub->add(name);
    sub->add(std::string(curve_name));
    const char *flag = nullptr;
    if (curve == PGP_CURVE_ED25519) {
        flag = "eddsa";
    } else if (curve == PGP_CURVE_25519) {
        flag = "djb-tweak";
    }
    if (flag) {
        auto flags = add_sub();
        flags->add(std::string("flags"));
        flags->add(std::string(flag));
    }
}

void
gnupg_sexp_t::add_pubkey(const pgp_key_pkt_t &key)
{
    switch (key.alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_SIGN_ONLY:
    case PGP_PKA_RSA_ENCRYPT_ONLY: {
        const auto &rsa = dynamic_cast<const pgp::RSAKeyMaterial &>(material_of(key));
        add(std::string("rsa"));
        add_mpi("n", rsa.n());
        add_mpi("e", rsa.e());
        break;
    }
    case PGP_PKA_ELGAMAL: {
        const auto &eg = dynamic_cast<const pgp::EGKeyMaterial &>(material_of(key));
        add(std::string("elg"));
        add_mpi("p", eg.p());
        add_mpi("g", eg.g());
        add_mpi("y", eg.y());
        break;
    }
    case PGP_PKA_DSA: {
        const auto &dsa = dynamic_cast<const pgp::DSAKeyMaterial &>(material_of(key));
        add(std::string("dsa"));
        add_mpi("p", dsa.p());
        add_mpi("q", dsa.q());
        add_mpi("g", dsa.g());
        add_mpi("y", dsa.y());
        break;
    }
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA: {
        const auto &ec = dynamic_cast<const pgp::ECKeyMaterial &>(material_of(key));
        add(std::string("ecc"));
        add_curve("curve", ec.curve());
        add_mpi("q", ec.p());
        break;
    }
    default:
        QEL_LOG("Unsupported public key algorithm: %d", static_cast<int>(key.alg));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

void
gnupg_sexp_t::add_seckey(const pgp_key_pkt_t &key)
{
    switch (key.alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_SIGN_ONLY:
    case PGP_PKA_RSA_ENCRYPT_ONLY: {
        const auto &rsa = dynamic_cast<const pgp::RSAKeyMaterial &>(material_of(key));
        add_mpi("d", rsa.d());
        add_mpi("p", rsa.p());
        add_mpi("q", rsa.q());
        add_mpi("u", rsa.u());
        break;
    }
    case PGP_PKA_ELGAMAL: {
        const auto &eg = dynamic_cast<const pgp::EGKeyMaterial &>(material_of(key));
        add_mpi("x", eg.x());
        break;
    }
    case PGP_PKA_DSA: {
        const auto &dsa = dynamic_cast<const pgp::DSAKeyMaterial &>(material_of(key));
        add_mpi("x", dsa.x());
        break;
    }
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA: {
        const auto &ec = dynamic_cast<const pgp::ECKeyMaterial &>(material_of(key));
        if (ec.curve() == PGP_CURVE_ED25519) {
            add_ed25519_secret(*this, ec.x());
        } else {
            add_mpi("d", ec.x());
        }
        break;
    }
    default:
        QEL_LOG("Unsupported public key algorithm: %d", static_cast<int>(key.alg));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

void
gnupg_sexp_t::add_protected_seckey(pgp_key_pkt_t &        seckey,
                                   const std::string &    password,
                                   qel::SecurityContext &ctx)
{
    pgp_key_protection_t &prot = seckey.sec_protection;
    if (prot.s2k.specifier != PGP_S2KS_ITERATED_AND_SALTED) {
        QEL_LOG("Bad s2k specifier: %d", static_cast<int>(prot.s2k.specifier));
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    const g10_format_t *format = g10_find_format(prot.symm_alg, prot.cipher_mode, prot.s2k.hash_alg);
    if (!format) {
        QEL_LOG("Unknown protection format.");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    const std::size_t keysize = pgp_key_size(format->cipher);
    if (!keysize || (keysize > G10_MAX_KEY_SIZE)) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }

    // Fresh salt and IV for every file; the packet keeps them, so that it describes the file.
    ctx.rng.get(prot.iv, sizeof(prot.iv));
    ctx.rng.get(prot.s2k.salt, G10_SALT_SIZE);
    // GnuPG's agent opens no file with a count below its floor: a lower one is raised to it.
    const std::size_t iterations = std::max(raw_iterations(prot.s2k), G10_MIN_ITERATIONS);
    if (iterations > UINT32_MAX) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    prot.s2k.iterations = static_cast<uint32_t>(iterations);

    char stamp[G10_PROTECTED_AT_SIZE + 1] = {};
    format_stamp(ctx.time(), stamp);

    gnupg_sexp_t section;
    section.add_sub()->add_seckey(seckey);
    qel::secure_bytes plain;
    if (format->with_ad) {
        // ((SECRET-PARAM...)) alone, as the agent makes it: an authenticating mode needs neither
        // hash nor padding, and the agent refuses a section with bytes after the list.
        plain = canonical_bytes(section);
    } else {
        // ((SECRET-PARAM...) (hash sha1 DIGEST)), padded to whole blocks.
        uint8_t digest[G10_SHA1_SIZE] = {};
        if (!g10_calculated_hash(seckey, stamp, digest)) {
            throw qel::qel_exception(QEL_ERROR_BAD_STATE);
        }
        auto hash = section.add_sub();
        hash->add(std::string("hash"));
        hash->add(std::string("sha1"));
        hash->add(digest, sizeof(digest));
        plain = section.write_padded(format->block_size);
    }
    section.clear();

    qel::secure_array<uint8_t, G10_MAX_KEY_SIZE> key;
    if (pgp_s2k_iterated(PGP_HASH_SHA1, key.data(), keysize, password.c_str(), prot.s2k.salt,
                         iterations)) {
        QEL_LOG("s2k key derivation failed");
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }

    auto enc = Cipher::encryption(format->cipher, format->cipher_mode, format->tag_size, true);
    if (!enc || !enc->set_key(key.data(), keysize)) {
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }
    if (format->with_ad) {
        // An authenticating mode covers the rest of the algorithm-level list as it will stand:
        // (ALG PUBLIC-PARAM... (protected-at STAMP)).
        gnupg_sexp_t ad_list;
        for (const auto &elem : *this) {
            ad_list.push_back(elem);
        }
        auto at = ad_list.add_sub();
        at->add(std::string("protected-at"));
        at->add(reinterpret_cast<const uint8_t *>(stamp), G10_PROTECTED_AT_SIZE);
        qel::secure_bytes ad = canonical_bytes(ad_list);
        if (!enc->set_ad(ad.data(), ad.size())) {
            throw qel::qel_exception(QEL_ERROR_BAD_STATE);
        }
    }
    if (!enc->set_iv(prot.iv, format->iv_size)) {
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }
    std::vector<uint8_t> cipher(plain.size() + format->tag_size);
    std::size_t          written = 0;
    std::size_t          consumed = 0;
    if (!enc->finish(cipher.data(), cipher.size(), &written, plain.data(), plain.size(),
                     &consumed) ||
        (written != cipher.size()) || (consumed != plain.size())) {
        QEL_LOG("Encryption failed");
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }

    auto protected_list = add_sub();
    protected_list->add(std::string("protected"));
    protected_list->add(std::string(format->name));
    auto params = protected_list->add_sub();
    auto s2k = params->add_sub();
    s2k->add(std::string("sha1"));
    s2k->add(prot.s2k.salt, G10_SALT_SIZE);
    s2k->add(static_cast<unsigned>(iterations));
    params->add(prot.iv, format->iv_size);
    protected_list->add(cipher.data(), cipher.size());

    auto at = add_sub();
    at->add(std::string("protected-at"));
    at->add(reinterpret_cast<const uint8_t *>(stamp), G10_PROTECTED_AT_SIZE);
}

bool
gnupg_sexp_t::write(pgp_dest_t &dst) const noexcept
{
    try {
        qel::secure_bytes bytes = canonical_bytes(*this);
        dst_write(&dst, bytes.data(), bytes.size());
        return !dst.write_error;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    } catch (...) {
        return false;
    }
}

qel::secure_bytes
gnupg_sexp_t::write_padded(std::size_t block_size) const
{
    if (!block_size) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    qel::secure_bytes out;
    try {
        out = canonical_bytes(*this);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("failed to serialize s_exp");
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }
    const std::size_t pad = block_size - (out.size() % block_size);
    out.insert(out.end(), pad, 'X');
    return out;
}

bool
g10_calculated_hash(const pgp_key_pkt_t &key, const char *protected_at, uint8_t *checksum)
{
    if (!protected_at || !checksum) {
        return false;
    }
    try {
        gnupg_sexp_t list;
        list.add_pubkey(key);
        list.add_seckey(key);
        auto at = list.add_sub();
        at->add(std::string("protected-at"));
        at->add(reinterpret_cast<const uint8_t *>(protected_at), G10_PROTECTED_AT_SIZE);
        qel::secure_bytes bytes;
        try {
            bytes = canonical_bytes(list);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &) {
            QEL_LOG("Failed to write s_exp");
            return false;
        }
        auto hash = qel::Hash::create(PGP_HASH_SHA1);
        hash->add(bytes.data(), bytes.size());
        hash->finish(checksum);
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("Failed to build s_exp: %s", e.what());
        return false;
    }
}

bool
g10_write_seckey(pgp_dest_t *dst, pgp_key_pkt_t *seckey, const char *password, qel::SecurityContext &ctx)
{
    if (!dst || !seckey) {
        QEL_LOG("invalid args");
        return false;
    }
    bool        protect = false;
    const char *top = nullptr;
    switch (seckey->sec_protection.s2k.usage) {
    case PGP_S2KU_NONE:
        top = "private-key";
        break;
    case PGP_S2KU_ENCRYPTED_AND_HASHED:
        top = "protected-private-key";
        protect = true;
        break;
    default:
        QEL_LOG("unsupported s2k usage");
        return false;
    }
    if (!seckey->material || !seckey->material->secret()) {
        QEL_LOG("secret key material required");
        return false;
    }
    if (protect && !password) {
        QEL_LOG("password required");
        return false;
    }
    // The packet describes the file only once the file is made; a failure puts its protection
    // back as it was.
    pgp_key_protection_t old = seckey->sec_protection;
    gnupg_sexp_t         file;
    try {
        if (protect) {
            // The one protection mode that every GnuPG version reads.
            seckey->sec_protection.symm_alg = PGP_SA_AES_128;
            seckey->sec_protection.cipher_mode = PGP_CIPHER_MODE_CBC;
            seckey->sec_protection.s2k.hash_alg = PGP_HASH_SHA1;
        }
        file.add(std::string(top));
        auto alg = file.add_sub();
        alg->add_pubkey(*seckey);
        if (protect) {
            PasswordCopy pass(password);
            alg->add_protected_seckey(*seckey, pass.str(), ctx);
        } else {
            alg->add_seckey(*seckey);
        }
    } catch (const std::exception &e) {
        QEL_LOG("Failed to write g10 key: %s", e.what());
        seckey->sec_protection = std::move(old);
        return false;
    }
    if (!file.write(*dst)) {
        seckey->sec_protection = std::move(old);
        return false;
    }
    return true;
}

bool
qel_key_store_gnupg_sexp_to_dst(qel::Key &key, pgp_dest_t &dest)
{
    if (key.format != qel::KeyFormat::G10) {
        QEL_LOG("incorrect format: %d", static_cast<int>(key.format));
        return false;
    }
    key.rawpkt().write(dest);
    return !dest.write_error;
}
