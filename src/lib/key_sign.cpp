// Signatures a key makes over keys: the common fields of a new signature, certifications,
// direct-key signatures, bindings in both directions and the subkey binding that embeds the
// subkey's own primary-key binding signature; revocations, and new user IDs and subkeys
// attached together with their self-signatures.
#include <exception>
#include <utility>

#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/key.h"
#include "lib/keygen.h"
#include "lib/logging.h"
#include "packets/stream-sig-hash.h"

namespace qel {

void
Key::sign_init(RNG &, pgp::pkt::Signature &sig, pgp_hash_alg_t hash, uint64_t creation, pgp_version_t version) const
{
    sig.version = version;
    sig.halg = material()->adjust_hash(hash);
    sig.palg = alg();
    sig.set_keyfp(fp());
    sig.set_creation(static_cast<uint32_t>(creation));
    if (version == PGP_V4) {
        // Version 5 readers find the issuer by fingerprint alone.
        sig.set_keyid(keyid());
    }
}

void
Key::sign_cert(const pgp_key_pkt_t &   key,
               const pgp_userid_pkt_t &uid,
               pgp::pkt::Signature &   sig,
               SecurityContext &       ctx)
{
    sig.fill_hashed_data();
    auto hash = signature_hash_certification(sig, key, uid);
    signature_calculate(sig, *material(), *hash, ctx);
}

void
Key::sign_direct(const pgp_key_pkt_t &key, pgp::pkt::Signature &sig, SecurityContext &ctx)
{
    sig.fill_hashed_data();
    auto hash = signature_hash_direct(sig, key);
    signature_calculate(sig, *material(), *hash, ctx);
}

void
Key::sign_binding(const pgp_key_pkt_t &key, pgp::pkt::Signature &sig, SecurityContext &ctx)
{
    sig.fill_hashed_data();
    auto hash = is_primary() ? signature_hash_binding(sig, pkt(), key) :
                               signature_hash_binding(sig, key, pkt());
    signature_calculate(sig, *material(), *hash, ctx);
}

void
Key::sign_subkey_binding(Key &sub, pgp::pkt::Signature &sig, SecurityContext &ctx, bool subsign)
{
    if (!is_primary()) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    sign_binding(sub.pkt(), sig, ctx);
    if (!subsign) {
        return;
    }
    // The subkey states that it belongs to this primary key, so that nobody can claim a
    // signing subkey of somebody else as theirs.
    pgp::pkt::Signature embsig;
    sub.sign_init(ctx.rng, embsig, sig.halg, ctx.time(), sub.version());
    embsig.type = PGP_SIG_PRIMARY;
    sub.sign_binding(pkt(), embsig, ctx);
    // Unhashed: the binding's own signature and ID stay as they are.
    sig.set_embedded_sig(embsig);
}

void
Key::gen_revocation(const Revocation &   rev,
                    pgp_hash_alg_t       hash,
                    const pgp_key_pkt_t &key,
                    pgp::pkt::Signature &sig,
                    SecurityContext &    ctx)
{
    sign_init(ctx.rng, sig, hash, ctx.time(), key.version);
    sig.type = is_primary_key_pkt(key.tag) ? PGP_SIG_REV_KEY : PGP_SIG_REV_SUBKEY;
    sig.set_revocation_reason(rev.code, rev.reason);
    if (is_primary_key_pkt(key.tag)) {
        sign_direct(key, sig, ctx);
    } else {
        sign_binding(key, sig, ctx);
    }
}

void
Key::add_uid_cert(const CertParams &cert, pgp_hash_alg_t hash, SecurityContext &ctx, Key *pubkey)
{
    if (cert.userid.empty()) {
        QEL_LOG("wrong parameters");
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (is_subkey()) {
        QEL_LOG("cannot add a userid to a subkey");
        throw qel_exception(QEL_ERROR_BAD_STATE);
    }
    // Only a valid user ID counts: a revoked or expired one may be certified anew.
    if (has_uid(cert.userid)) {
        QEL_LOG("key already has this userid");
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (format == KeyFormat::G10) {
        QEL_LOG("Unsupported key store type");
        throw qel_exception(QEL_ERROR_BAD_STATE);
    }
    if (version() < PGP_V4) {
        QEL_LOG("adding a userid to V2/V3 key is not supported");
        throw qel_exception(QEL_ERROR_BAD_STATE);
    }
    if (has_primary_uid() && cert.primary) {
        QEL_LOG("changing the primary userid is not supported");
        throw qel_exception(QEL_ERROR_BAD_STATE);
    }

    pgp_userid_pkt_t    uid;
    pgp::pkt::Signature sig;
    try {
        sign_init(ctx.rng, sig, hash, ctx.time(), version());
        cert.populate(uid, sig);
        sign_cert(pkt(), uid, sig, ctx);
    } catch (const std::exception &e) {
        QEL_LOG("Failed to certify: %s", e.what());
        throw;
    }

    // Both keys change together or not at all: the user ID, its certification and the derived
    // data are worked out on copies first. The working copy of this key is a public one, so
    // that the secret values are never duplicated; the packet is taken back unchanged below.
    if (pubkey == this) {
        pubkey = nullptr;
    }
    Key work(*this, true);
    work.add_uid(uid);
    work.add_sig(sig, work.uid_count() - 1);
    work.refresh_data(ctx);
    std::unique_ptr<Key> pubwork;
    if (pubkey) {
        pubwork = std::make_unique<Key>(*pubkey);
        pubwork->add_uid(uid);
        pubwork->add_sig(sig, pubwork->uid_count() - 1);
        pubwork->refresh_data(ctx);
    }

    work.pkt_ = std::move(pkt_);
    work.rawpkt_ = std::move(rawpkt_);
    work.format = format;
    *this = std::move(work);
    if (pubkey) {
        *pubkey = std::move(*pubwork);
    }
}

void
Key::add_sub_binding(Key &                subsec,
                     Key &                subpub,
                     const BindingParams &binding,
                     pgp_hash_alg_t       hash,
                     SecurityContext &    ctx)
{
    if (!is_primary()) {
        QEL_LOG("must be called on primary key");
        throw qel_exception(QEL_ERROR_BAD_STATE);
    }

    pgp::pkt::Signature sig;
    sign_init(ctx.rng, sig, hash, ctx.time(), version());
    sig.type = PGP_SIG_SUBKEY;
    if (binding.key_expiration) {
        sig.set_key_expiration(binding.key_expiration);
    }
    pgp_key_flags_t usage = static_cast<pgp_key_flags_t>(binding.flags);
    if (binding.flags) {
        sig.set_key_flags(binding.flags);
    } else {
        usage = pgp_pk_alg_capabilities(subsec.alg());
    }
    // A subkey that may sign must confirm the binding itself.
    sign_subkey_binding(subsec, sig, ctx, usage & PGP_KF_SIGN);

    // The complete binding goes onto both copies, or onto neither.
    const pgp::SigID id = sig.get_id();
    const bool       known = subsec.has_sig(id);
    subsec.add_sig(sig, PGP_UID_NONE);
    if (&subpub == &subsec) {
        return;
    }
    try {
        subpub.add_sig(sig, PGP_UID_NONE);
    } catch (...) {
        if (!known) {
            subsec.del_sig(id);
        }
        throw;
    }
}

} // namespace qel
