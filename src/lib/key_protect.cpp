// Locking and unlocking a secret key, protecting it under a new password or none, and writing its
// secret packet anew. A secret key is kept twice: its packet, whose material holds the secret
// values only while unlocked, and its raw packet, the secret part exactly as stored. Protection
// is a property of both, and they change together or not at all.
#include <cstring>
#include <memory>
#include <utility>

#include "keystore/key_store_g10.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "lib/pass-provider.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"

namespace qel {

namespace {

// Every password the library asks for goes into one of these: zeroed when made, scrubbed when
// it goes, whichever way the function is left.
using PasswordBuffer = secure_array<char, 256>;

// What rewriting a secret packet gives: the new raw packet and the fields of the packet that
// describe it. Prepared completely before anything of the key changes.
struct SecretRewrite {
    RawPacket            raw;
    pgp_key_protection_t protection{};
    secure_bytes         sec_data;
    uint8_t              v5_s2k_len{};
    uint32_t             v5_sec_len{};
};

std::unique_ptr<pgp_key_pkt_t>
parse_secret_packet(const RawPacket &raw)
{
    MemorySource src(raw.data().data(), raw.data().size());
    auto         pkt = std::make_unique<pgp_key_pkt_t>();
    if (pkt->parse(src.src()) || !is_secret_key_pkt(pkt->tag)) {
        return nullptr;
    }
    return pkt;
}

// Encrypts a copy of `seckey` as its protection fields say and serializes it with `tag`.
// `seckey` itself is not changed (its material keeps its secret values).
bool
encode_secret_packet(const pgp_key_pkt_t &seckey,
                     pgp_pkt_type_t       tag,
                     const char *         password,
                     RNG &                rng,
                     SecretRewrite &      out)
{
    pgp_key_pkt_t work(seckey);
    work.tag = tag;
    if (encrypt_secret_key(&work, password, rng)) {
        return false;
    }
    MemoryDest dst;
    dst.set_secure(true);
    work.write(dst.dst());
    if (dst.werr()) {
        return false;
    }
    secure_bytes bytes = dst.to_secure_vector();
    out.raw = RawPacket(bytes.data(), bytes.size(), tag);
    out.protection = std::move(work.sec_protection);
    out.sec_data.swap(work.sec_data);
    out.v5_s2k_len = work.v5_s2k_len;
    out.v5_sec_len = static_cast<uint32_t>(out.sec_data.size());
    return true;
}

// The key file of a copy of `seckey`, protected as its protection fields say. The file's writer
// may choose another protection than asked for (it protects with AES-128 CBC only): the fields
// taken over are those of the file.
bool
encode_secret_file(const pgp_key_pkt_t &seckey,
                   pgp_pkt_type_t       tag,
                   const char *         password,
                   SecurityContext &    ctx,
                   SecretRewrite &      out)
{
    pgp_key_pkt_t work(seckey);
    MemoryDest    dst;
    dst.set_secure(true);
    if (!g10_write_seckey(&dst.dst(), &work, password, ctx) || dst.werr()) {
        return false;
    }
    secure_bytes bytes = dst.to_secure_vector();
    out.raw = RawPacket(bytes.data(), bytes.size(), tag);
    out.protection = std::move(work.sec_protection);
    // The file holds the secret part; the packet keeps no OpenPGP secret data of its own.
    out.sec_data.clear();
    out.v5_s2k_len = 0;
    out.v5_sec_len = 0;
    return true;
}

// Nothing here allocates: the rewrite is taken over, or (adopt_copy) copied beforehand.
void
adopt_rewrite(pgp_key_pkt_t &pkt, SecretRewrite &rw) noexcept
{
    pkt.sec_protection = std::move(rw.protection);
    pkt.sec_data.swap(rw.sec_data);
    pkt.v5_s2k_len = rw.v5_s2k_len;
    pkt.v5_sec_len = rw.v5_sec_len;
}

SecretRewrite
copy_fields(const SecretRewrite &rw)
{
    SecretRewrite copy;
    copy.protection = rw.protection;
    copy.sec_data = rw.sec_data;
    copy.v5_s2k_len = rw.v5_s2k_len;
    copy.v5_sec_len = rw.v5_sec_len;
    return copy;
}

// The secret part of a key's format, written under `password` ("" for none).
bool
rewrite_secret(const Key &          key,
               const pgp_key_pkt_t &seckey,
               const char *         password,
               SecurityContext &    ctx,
               SecretRewrite &      out)
{
    try {
        switch (key.format) {
        case KeyFormat::GPG:
        case KeyFormat::KBX:
            if (!encode_secret_packet(seckey, key.pkt().tag, password, ctx.rng, out)) {
                QEL_LOG("failed to write secret key");
                return false;
            }
            return true;
        case KeyFormat::G10:
            if (!encode_secret_file(seckey, key.pkt().tag, password, ctx, out)) {
                QEL_LOG("failed to write g10 secret key");
                return false;
            }
            return true;
        default:
            QEL_LOG("invalid format");
            return false;
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

// The protection that Key::protect gives, from the caller's settings (zeros: defaults).
pgp_key_protection_t
new_protection(const qel_key_protection_params_t &params, SecurityContext &ctx)
{
    pgp_key_protection_t prot{};
    prot.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    prot.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    prot.symm_alg = params.symm_alg ? params.symm_alg : PGP_SA_AES_256;
    prot.cipher_mode =
      (params.cipher_mode < PGP_CIPHER_MODE_CBC) ? PGP_CIPHER_MODE_CFB : params.cipher_mode;
    prot.s2k.hash_alg = params.hash_alg ? params.hash_alg : PGP_HASH_SHA256;
    size_t iterations = params.iterations;
    if (!iterations) {
        iterations = ctx.s2k_iterations(prot.s2k.hash_alg);
    }
    prot.s2k.iterations = static_cast<uint32_t>(pgp_s2k_round_iterations(iterations));
    return prot;
}

// Decrypts the key's stored secret packet with `password` into `material` (the key's own
// material object when unlocking, so that whoever holds it keeps a live object). On failure the
// material keeps its values and its validity.
bool
decrypt_into(const Key &key, std::unique_ptr<pgp::KeyMaterial> &material, const char *password)
{
    try {
        std::unique_ptr<pgp_key_pkt_t> pkt = parse_secret_packet(key.rawpkt());
        if (!pkt) {
            return false;
        }
        if (!material || (pkt->alg != key.alg()) || (pgp::Fingerprint(*pkt) != key.fp())) {
            QEL_LOG("stored secret packet does not match the key");
            return false;
        }
        pgp_validity_t validity = material->validity();
        pkt->material.swap(material);
        qel_result_t ret = decrypt_secret_key(pkt.get(), password);
        pkt->material.swap(material);
        if (ret) {
            material->set_validity(validity);
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

// Asks for the password of a protected key; an unprotected key opens with the empty buffer.
bool
key_password(const Key &                    key,
             const pgp_password_provider_t &provider,
             const pgp_password_ctx_t &     ctx,
             PasswordBuffer &               password)
{
    if (!key.is_protected()) {
        return true;
    }
    return pgp_request_password(&provider, &ctx, password.data(), password.size());
}

} // namespace

std::unique_ptr<pgp_key_pkt_t>
pgp_decrypt_seckey_pgp(const RawPacket &raw, const pgp_key_pkt_t &pubkey, const char *password)
{
    try {
        std::unique_ptr<pgp_key_pkt_t> pkt = parse_secret_packet(raw);
        if (!pkt || decrypt_secret_key(pkt.get(), password)) {
            return nullptr;
        }
        return pkt;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return nullptr;
    }
}

std::unique_ptr<pgp_key_pkt_t>
pgp_decrypt_seckey(const Key &                    key,
                   const pgp_password_provider_t &provider,
                   const pgp_password_ctx_t &     ctx)
{
    if (!key.is_secret()) {
        QEL_LOG("invalid args");
        return nullptr;
    }
    // A stub (GnuPG's secret-less or smart-card key) has nothing a password could open: its
    // owner is never asked for one.
    if (!key.has_secret()) {
        QEL_LOG("key has no secret data to decrypt");
        return nullptr;
    }
    PasswordBuffer password;
    if (!key_password(key, provider, ctx, password)) {
        return nullptr;
    }
    switch (key.format) {
    case KeyFormat::GPG:
    case KeyFormat::KBX:
        return pgp_decrypt_seckey_pgp(key.rawpkt(), key.pkt(), password.data());
    case KeyFormat::G10:
        return g10_decrypt_seckey(key.rawpkt(), key.pkt(), password.data());
    default:
        QEL_LOG("unexpected format: %d", static_cast<int>(key.format));
        return nullptr;
    }
}

bool
Key::is_locked() const noexcept
{
    if (!is_secret()) {
        QEL_LOG("key is not a secret key");
        return false;
    }
    return material() && !material()->secret();
}

bool
Key::unlock(const pgp_password_provider_t &provider, pgp_op_t op)
{
    if (!has_secret()) {
        return false;
    }
    if (!is_locked()) {
        return true;
    }
    pgp_password_ctx_t ctx(static_cast<uint8_t>(op), this);
    switch (format) {
    case KeyFormat::GPG:
    case KeyFormat::KBX: {
        PasswordBuffer password;
        if (!key_password(*this, provider, ctx, password)) {
            return false;
        }
        return decrypt_into(*this, pkt_.material, password.data());
    }
    default: {
        std::unique_ptr<pgp_key_pkt_t> decrypted = pgp_decrypt_seckey(*this, provider, ctx);
        if (!decrypted || !decrypted->material) {
            return false;
        }
        pkt_.material = std::move(decrypted->material);
        return true;
    }
    }
}

bool
Key::lock() noexcept
{
    if (!is_secret()) {
        QEL_LOG("invalid args");
        return false;
    }
    if (material() && material()->secret()) {
        material()->clear_secret();
    }
    return true;
}

bool
Key::protect(const qel_key_protection_params_t &protection,
             const pgp_password_provider_t &    password_provider,
             SecurityContext &                  ctx)
{
    // Checked before asking: nobody is asked for a password that cannot be used.
    if (!is_secret()) {
        QEL_LOG("Warning: this is not a secret key");
        return false;
    }
    if (!material() || !material()->secret()) {
        QEL_LOG("Decrypted secret key must be provided");
        return false;
    }
    pgp_password_ctx_t pctx(PGP_OP_PROTECT, this);
    PasswordBuffer     password;
    if (!pgp_request_password(&password_provider, &pctx, password.data(), password.size())) {
        return false;
    }
    return protect(pkt_, protection, password.data(), ctx);
}

bool
Key::protect(pgp_key_pkt_t &                    decrypted,
             const qel_key_protection_params_t &protection,
             const char *                       password,
             SecurityContext &                  ctx)
{
    if (!is_secret()) {
        QEL_LOG("Warning: this is not a secret key");
        return false;
    }
    if (!decrypted.material || !decrypted.material->secret()) {
        QEL_LOG("Decrypted secret key must be provided");
        return false;
    }
    // The writer leaves the given packet alone on failure, so only its protection, set here
    // for the writer to use, has to go back; on success the writer has updated the key's
    // packet, the given packet and the raw packet together.
    pgp_key_protection_t old = new_protection(protection, ctx);
    std::swap(old, decrypted.sec_protection);
    if (!write_sec_rawpkt(decrypted, password, ctx)) {
        decrypted.sec_protection = std::move(old);
        return false;
    }
    return true;
}

bool
Key::unprotect(const pgp_password_provider_t &password_provider, SecurityContext &ctx)
{
    if (!is_secret()) {
        QEL_LOG("Warning: this is not a secret key");
        return false;
    }
    if (!is_protected()) {
        return true;
    }
    if (is_locked()) {
        pgp_password_ctx_t             pctx(PGP_OP_UNPROTECT, this);
        std::unique_ptr<pgp_key_pkt_t> decrypted =
          pgp_decrypt_seckey(*this, password_provider, pctx);
        if (!decrypted) {
            return false;
        }
        // Written from the decrypted copy; the key's material never sees the values, so the
        // key stays locked.
        decrypted->sec_protection = pgp_key_protection_t{};
        return write_sec_rawpkt(*decrypted, "", ctx);
    }
    pgp_key_pkt_t work(pkt_);
    work.sec_protection = pgp_key_protection_t{};
    return write_sec_rawpkt(work, "", ctx);
}

bool
Key::write_sec_pgp(pgp_dest_t &dst, pgp_key_pkt_t &seckey, const char *password, RNG &rng)
{
    SecretRewrite rw;
    try {
        if (!encode_secret_packet(seckey, pkt_.tag, password, rng, rw)) {
            return false;
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
    rw.raw.write(dst);
    if (dst.write_error) {
        return false;
    }
    // The packet describes what was written (new salt and IV); its material is left alone.
    adopt_rewrite(seckey, rw);
    return true;
}

bool
Key::write_sec_rawpkt(pgp_key_pkt_t &seckey, const char *password, SecurityContext &ctx)
{
    SecretRewrite rw;
    if (!rewrite_secret(*this, seckey, password, ctx, rw)) {
        return false;
    }
    // The key's packet always describes its raw packet, whichever packet was written.
    SecretRewrite other;
    if (&seckey != &pkt_) {
        other = copy_fields(rw);
    }
    rawpkt_ = std::move(rw.raw);
    adopt_rewrite(pkt_, rw);
    if (&seckey != &pkt_) {
        adopt_rewrite(seckey, other);
    }
    return true;
}

KeyLocker::KeyLocker(Key &key) : lock_(key.is_locked()), key_(key)
{
}

KeyLocker::~KeyLocker()
{
    if (lock_ && !key_.is_locked()) {
        key_.lock();
    }
}

} // namespace qel
