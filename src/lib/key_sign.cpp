// Signatures a key makes over keys: the common fields of a new signature, certifications,
// direct-key signatures, bindings in both directions and the subkey binding that embeds the
// subkey's own primary-key binding signature.
#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/key.h"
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

} // namespace qel
