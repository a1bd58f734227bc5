// Requests for new keys: preferences, certification and binding parameters, and generation.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "keystore/key_store_g10.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/hash.h"
#include "lib/exception.h"
#include "lib/key-provider.h"
#include "lib/keygen.h"
#include "lib/logging.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"

namespace qel {

// The null entry closes the table: the header declares the array without a bound and lookup is
// given no count, so new algorithms go above it. The texts end up in default user IDs, so
// rewording one changes the user IDs of keys generated later.
const id_str_pair pubkey_alg_map[] = {
  {PGP_PKA_RSA, "RSA (Encrypt or Sign)"},
  {PGP_PKA_RSA_ENCRYPT_ONLY, "RSA Encrypt-Only"},
  {PGP_PKA_RSA_SIGN_ONLY, "RSA Sign-Only"},
  {PGP_PKA_ELGAMAL, "Elgamal (Encrypt-Only)"},
  {PGP_PKA_DSA, "DSA"},
  {PGP_PKA_ECDH, "ECDH"},
  {PGP_PKA_ECDSA, "ECDSA"},
  {PGP_PKA_EDDSA, "EdDSA"},
  {PGP_PKA_SM2, "SM2"},
  {PGP_PKA_KYBER768_X25519, "ML-KEM-768_X25519"},
  {0, nullptr},
};

namespace {

// Keeps the first position of a repeated algorithm, because the order of these lists is the order
// of preference: with 9, 8 listed, adding 8 changes nothing and adding 7 gives 9, 8, 7.
void
add_unique(std::vector<uint8_t> &list, uint8_t alg)
{
    if (std::find(list.begin(), list.end(), alg) == list.end()) {
        list.push_back(alg);
    }
}

} // namespace

UserPrefs::UserPrefs(const pgp::pkt::Signature &sig)
    : symm_algs(sig.preferred_symm_algs()), hash_algs(sig.preferred_hash_algs()),
      z_algs(sig.preferred_z_algs())
{
    // Both fields are read only after their subpacket is found, so an absent one leaves ks_prefs
    // or key_server empty, and CertParams::populate then skips its setter too.
    if (sig.get_subpkt(pgp::pkt::sigsub::Type::KeyserverPrefs)) {
        ks_prefs.push_back(sig.key_server_prefs());
    }
    if (sig.get_subpkt(pgp::pkt::sigsub::Type::PreferredKeyserver)) {
        key_server = sig.key_server();
    }
}

void
UserPrefs::add_symm_alg(pgp_symm_alg_t alg)
{
    add_unique(symm_algs, alg);
}

void
UserPrefs::add_hash_alg(pgp_hash_alg_t alg)
{
    add_unique(hash_algs, alg);
}

void
UserPrefs::add_z_alg(pgp_compression_type_t alg)
{
    add_unique(z_algs, alg);
}

// A list with even one entry is kept as it is, so a caller who names a single cipher is not given
// the AES ones besides. The algorithm matters to the hash list alone: post-quantum keys get two
// SHA-3 hashes in place of SHA-224.
void
UserPrefs::check_defaults(pgp_version_t, pgp_pubkey_alg_t alg)
{
    if (symm_algs.empty()) {
        symm_algs = {PGP_SA_AES_256, PGP_SA_AES_192, PGP_SA_AES_128};
    }
    if (hash_algs.empty()) {
        if (Key::is_pqc_alg(alg)) {
            hash_algs = {PGP_HASH_SHA256, PGP_HASH_SHA384, PGP_HASH_SHA512, PGP_HASH_SHA3_256,
                         PGP_HASH_SHA3_512};
        } else {
            hash_algs = {PGP_HASH_SHA256, PGP_HASH_SHA384, PGP_HASH_SHA512, PGP_HASH_SHA224};
        }
    }
    if (z_algs.empty()) {
        z_algs = {PGP_C_NONE};
    }
}

// Zero, false and empty all mean "not stated": the setter is skipped. Defaults are not filled in
// here, so check_defaults has to run first if they are to appear in the signature.
void
CertParams::populate(pgp::pkt::Signature &sig) const
{
    if (key_expiration) {
        sig.set_key_expiration(key_expiration);
    }
    if (primary) {
        sig.set_primary_uid(true);
    }
    if (flags) {
        sig.set_key_flags(flags);
    }
    if (!prefs.symm_algs.empty()) {
        sig.set_preferred_symm_algs(prefs.symm_algs);
    }
    if (!prefs.hash_algs.empty()) {
        sig.set_preferred_hash_algs(prefs.hash_algs);
    }
    if (!prefs.z_algs.empty()) {
        sig.set_preferred_z_algs(prefs.z_algs);
    }
    if (!prefs.ks_prefs.empty()) {
        sig.set_key_server_prefs(prefs.ks_prefs[0]);
    }
    if (!prefs.key_server.empty()) {
        sig.set_key_server(prefs.key_server);
    }
}

void
CertParams::populate(pgp_userid_pkt_t &uid, pgp::pkt::Signature &sig) const
{
    sig.type = PGP_CERT_POSITIVE;
    populate(sig);
    uid.tag = PGP_PKT_USER_ID;
    uid.uid.assign(userid.begin(), userid.end());
}

namespace {

// The login name that default user IDs carry.
std::string
login_name()
{
    // LOGNAME wins over USER, and the first variable that exists ends the search even if its value
    // is empty. With neither set, the default user ID has nothing before its at sign.
    for (const char *var : {"LOGNAME", "USER"}) {
        if (const char *val = std::getenv(var)) {
            return val;
        }
    }
    return "";
}

} // namespace

// Needs complete key parameters, as the user ID quotes their size: RSA with 3072 bits gives "RSA
// (Encrypt or Sign) 3072-bit key", then the login name at localhost. Fields the caller filled are
// left alone for validate to judge.
void
CertParams::check_defaults(const KeygenParams &params)
{
    prefs.check_defaults(params.version(), params.alg());
    if (!flags) {
        flags = pgp_pk_alg_capabilities(params.alg());
    }
    if (userid.empty()) {
        userid = std::string(id_str_pair::lookup(pubkey_alg_map, params.alg())) + " " +
                 std::to_string(params.key_params().bits()) + "-bit key <" + login_name() +
                 "@localhost>";
    }
}

// The context is held by reference and later supplies the time and the random numbers, so it must
// outlive this object.
KeygenParams::KeygenParams(pgp_pubkey_alg_t alg, SecurityContext &ctx)
    : alg_(alg), ctx_(ctx), key_params_(pgp::KeyParams::create(alg))
{
}

void
KeygenParams::check_defaults()
{
    if (hash_ == PGP_HASH_UNKNOWN) {
        hash_ = (alg_ == PGP_PKA_SM2) ? PGP_HASH_SM3 : PGP_HASH_SHA256;
    }
    // A DSA key learns its q size only in its own defaults below, so its minimum is unknown
    // here and the hash stays.
    pgp_hash_alg_t min_hash = key_params_->min_hash();
    // Compares digest lengths, not algorithms: with a minimum of SHA-384 (48 bytes), SHA-256 (32
    // bytes) is replaced, while SHA-512 (64 bytes) or another 48-byte hash stays.
    if (Hash::size(hash_) < Hash::size(min_hash)) {
        hash_ = min_hash;
    }
    key_params_->check_defaults();
}

namespace {

// Common to both kinds of parameters: the flags asked for must be there and usable. Null when
// they are, else what is wrong with them.
const char *
flags_problem(uint8_t flags, pgp_pubkey_alg_t alg)
{
    if (!flags) {
        return "key flags are required";
    }
    // One bit outside the capabilities refuses the whole request: with capabilities 0x03, flags
    // 0x06 leave 0x06 & ~0x03 = 0x04 and fail, while 0x02 leaves 0 and passes.
    if (flags & ~pgp_pk_alg_capabilities(alg)) {
        return "usage not permitted for pk algorithm";
    }
    return nullptr;
}

} // namespace

// Expects the defaults to be filled already: flags of 0 or an empty user ID are refused here, not
// replaced. The certify test looks at the algorithm rather than at cert.flags, since a primary key
// has to sign its own user ID.
bool
KeygenParams::validate(const CertParams &cert) const noexcept
{
    if (!(pgp_pk_alg_capabilities(alg_) & PGP_KF_CERTIFY)) {
        QEL_LOG("primary key alg (%d) must be able to sign", static_cast<int>(alg_));
        return false;
    }
    if (const char *problem = flags_problem(cert.flags, alg_)) {
        QEL_LOG("%s", problem);
        return false;
    }
    if (cert.userid.empty()) {
        QEL_LOG("userid is required for primary key");
        return false;
    }
    return true;
}

bool
KeygenParams::validate(const BindingParams &binding) const noexcept
{
    if (const char *problem = flags_problem(binding.flags, alg_)) {
        QEL_LOG("%s", problem);
        return false;
    }
    return true;
}

// Both other overloads build on this one. The packet is cleared first, so nothing of its earlier
// content survives, but a failure can leave it half filled; the callers therefore pass a local
// packet and drop it.
bool
KeygenParams::generate(pgp_key_pkt_t &seckey, bool primary)
{
    seckey = pgp_key_pkt_t();
    seckey.version = version_;
    seckey.creation_time = static_cast<uint32_t>(ctx_.time());
    seckey.alg = alg_;
    seckey.material = pgp::KeyMaterial::create(alg_);
    if (!seckey.material) {
        QEL_LOG("Unsupported key algorithm: %d", static_cast<int>(alg_));
        return false;
    }
    seckey.tag = primary ? PGP_PKT_SECRET_KEY : PGP_PKT_SECRET_SUBKEY;
    if (!seckey.material->generate(ctx_, *key_params_)) {
        return false;
    }
    seckey.sec_protection.s2k.usage = PGP_S2KU_NONE;
    // Needed even without a password: this step fills sec_data from the key material, and usage
    // NONE with a null password leaves the secret values unencrypted there.
    if (encrypt_secret_key(&seckey, nullptr, ctx_.rng) != QEL_SUCCESS) {
        QEL_LOG("failed to fill sec_data");
        return false;
    }
    return true;
}

bool
KeygenParams::generate(CertParams &cert, Key &primary_sec, Key &primary_pub, KeyFormat format)
{
    primary_sec = Key();
    primary_pub = Key();

    // The key parameters come first because the certificate's default user ID reads their bit
    // count; validate comes last because it refuses fields still empty.
    check_defaults();
    cert.check_defaults(*this);
    if (!validate(cert)) {
        return false;
    }

    pgp_key_pkt_t secpkt;
    if (!generate(secpkt, true)) {
        return false;
    }
    Key sec(secpkt);
    // The public key is made from its own copy of the packet before the user ID exists, so it is
    // handed to add_uid_cert as well; no later step here would give it one.
    Key pub(Key(secpkt), true);
    sec.add_uid_cert(cert, hash_, ctx_, &pub);

    switch (format) {
    case KeyFormat::GPG:
    case KeyFormat::KBX:
        primary_sec = std::move(sec);
        primary_pub = std::move(pub);
        break;
    case KeyFormat::G10:
        // The public key moves out first because the loader takes it, user ID included, to
        // complete the secret key it reads back. The sec object is not used for this format.
        primary_pub = std::move(pub);
        if (!load_generated_g10_key(&primary_sec, &secpkt, nullptr, &primary_pub, ctx_)) {
            QEL_LOG("failed to load generated key");
            return false;
        }
        break;
    default:
        QEL_LOG("invalid format");
        return false;
    }

    primary_sec.mark_valid();
    primary_pub.mark_valid();
    return primary_pub.refresh_data(ctx_) && primary_sec.refresh_data(ctx_);
}

bool
KeygenParams::generate(BindingParams &                binding,
                       Key &                          primary_sec,
                       Key &                          primary_pub,
                       Key &                          subkey_sec,
                       Key &                          subkey_pub,
                       const pgp_password_provider_t &password_provider,
                       KeyFormat                      format)
{
    // Checked before the subkey outputs are cleared, so a call with the wrong kind of primary key
    // leaves all four keys as they were.
    if (!primary_sec.is_primary() || !primary_pub.is_primary() || !primary_sec.is_secret() ||
        !primary_pub.is_public()) {
        QEL_LOG("invalid parameters");
        return false;
    }
    subkey_sec = Key();
    subkey_pub = Key();

    check_defaults();
    if (!binding.flags) {
        binding.flags = pgp_pk_alg_capabilities(alg_);
    }
    if (!validate(binding)) {
        return false;
    }

    // Leaves the primary as locked as it was found, on every way out.
    KeyLocker locker(primary_sec);
    // The primary's secret part is needed to sign the binding. Asking for the password now means a
    // refusal ends the call before a subkey is generated; a primary without encryption never
    // triggers the request.
    if (primary_sec.encrypted() &&
        !primary_sec.unlock(password_provider, PGP_OP_ADD_SUBKEY)) {
        QEL_LOG("Failed to unlock primary key.");
        return false;
    }

    pgp_key_pkt_t secpkt;
    if (!generate(secpkt, false)) {
        return false;
    }
    pgp_key_pkt_t pubpkt(secpkt, true);
    // The subkeys are linked to the primary keys only once everything else has worked: a
    // failure must leave the primary keys without a trace of the new subkey.
    Key sec(secpkt);
    Key pub(pubpkt);
    primary_sec.add_sub_binding(sec, pub, binding, hash_, ctx_);

    Key outsec;
    switch (format) {
    case KeyFormat::GPG:
    case KeyFormat::KBX:
        outsec = std::move(sec);
        break;
    case KeyFormat::G10:
        if (!load_generated_g10_key(&outsec, &secpkt, &primary_sec, &pub, ctx_)) {
            QEL_LOG("failed to load generated key");
            return false;
        }
        break;
    default:
        QEL_LOG("invalid format");
        return false;
    }

    outsec.mark_valid();
    pub.mark_valid();
    // The primaries are passed along because a subkey is judged together with its primary. A
    // failure here returns with both subkey outputs still empty.
    if (!pub.refresh_data(&primary_pub, ctx_) || !outsec.refresh_data(&primary_sec, ctx_)) {
        return false;
    }
    // Links before the moves below, since both calls take the subkey objects that the moves empty.
    primary_sec.link_subkey_fp(outsec);
    primary_pub.link_subkey_fp(pub);
    subkey_sec = std::move(outsec);
    subkey_pub = std::move(pub);
    return true;
}

bool
load_generated_g10_key(Key *            dst,
                       pgp_key_pkt_t *  newkey,
                       Key *            primary_key,
                       Key *            pubkey,
                       SecurityContext &ctx)
{
    try {
        // Used only to read the key file back: its path and format play no role.
        KeyStore store("", ctx);

        MemoryDest memdst;
        // The sink receives the secret key unprotected, as the null password below asks for no
        // encryption, so its memory is set to secure before the first byte is written.
        memdst.set_secure(true);
        if (!g10_write_seckey(&memdst.dst(), newkey, nullptr, ctx)) {
            QEL_LOG("failed to write generated seckey");
            return false;
        }

        // The provider works on this list through a pointer, so the list must stay alive and
        // unchanged while the store loads. For a subkey it holds the primary and the subkey's
        // public key, for a primary key just the latter.
        std::vector<Key *> key_ptrs;
        if (primary_key) {
            key_ptrs.push_back(primary_key);
        }
        key_ptrs.push_back(pubkey);
        KeyProvider prov(qel_key_provider_key_ptr_list, &key_ptrs);

        MemorySource memsrc(memdst.memory(), memdst.held());
        // One key was written, so one must come back: a count of 0 or 2 is treated as a failed
        // load, and dst keeps its old value.
        if (!store.load_g10(memsrc.src(), &prov) || store.key_count() != 1) {
            return false;
        }
        *dst = Key(store.keys.front(), false);
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

} // namespace qel
