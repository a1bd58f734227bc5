// What a public-key algorithm can do, whether a key may serve an operation now, and which key of
// a primary key's family an operation should use.
#include <vector>

#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/logging.h"

pgp_key_flags_t
pgp_pk_alg_capabilities(pgp_pubkey_alg_t alg)
{
    switch (alg) {
    case PGP_PKA_RSA:
    case PGP_PKA_SM2:
        return static_cast<pgp_key_flags_t>(PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_ENCRYPT |
                                            PGP_KF_AUTH);
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ECDH:
    case PGP_PKA_KYBER768_X25519:
        return PGP_KF_ENCRYPT;
    case PGP_PKA_RSA_SIGN_ONLY:
        return PGP_KF_SIGN;
    case PGP_PKA_DSA:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
        return static_cast<pgp_key_flags_t>(PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_AUTH);
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN:
        // Deprecated: nothing new is made with it.
        return PGP_KF_NONE;
    default:
        QEL_LOG("unknown pk alg: %d\n", static_cast<int>(alg));
        return PGP_KF_NONE;
    }
}

namespace qel {

bool
Key::can_sign() const noexcept
{
    return flags() & PGP_KF_SIGN;
}

bool
Key::can_certify() const noexcept
{
    return flags() & PGP_KF_CERTIFY;
}

bool
Key::can_encrypt() const noexcept
{
    return flags() & PGP_KF_ENCRYPT;
}

bool
Key::usable_for(pgp_op_t op, bool if_secret) const
{
    switch (op) {
    case PGP_OP_ADD_SUBKEY:
    case PGP_OP_ADD_USERID:
        // Binding a subkey and certifying a user ID are certifications by the primary key:
        // a certify-only primary key can do both, a sign-only one neither. The key's own
        // validity is not asked, so an expired key can still be extended.
        if (is_subkey() || !can_certify()) {
            return false;
        }
        return if_secret || has_secret();
    case PGP_OP_SIGN:
        return can_sign() && valid() && (if_secret || has_secret());
    case PGP_OP_DECRYPT:
        return can_encrypt() && valid() && (if_secret || has_secret());
    case PGP_OP_CERTIFY:
        return can_certify() && valid() && (if_secret || has_secret());
    case PGP_OP_UNLOCK:
    case PGP_OP_PROTECT:
    case PGP_OP_UNPROTECT:
        return has_secret();
    case PGP_OP_VERIFY:
        return can_sign() && valid();
    case PGP_OP_ENCRYPT:
        return can_encrypt() && valid();
    default:
        return false;
    }
}

namespace {

// Whether `cand` beats the best candidate so far. Ties keep the one found first.
bool
better_candidate(const Key &cand, const Key *best, bool prefer_pqc)
{
    if (!best) {
        return true;
    }
    if (prefer_pqc && (cand.is_pqc() != best->is_pqc())) {
        return cand.is_pqc();
    }
    return cand.creation() > best->creation();
}

} // namespace

Key *
find_suitable_key(pgp_op_t op, Key *key, KeyProvider *provider, bool no_primary, bool prefer_pqc)
{
    if (!key || !provider) {
        return nullptr;
    }
    bool secret = false;
    switch (op) {
    case PGP_OP_SIGN:
    case PGP_OP_CERTIFY:
        secret = true;
        break;
    case PGP_OP_ENCRYPT:
        break;
    default:
        QEL_LOG("Unsupported operation: %d", static_cast<int>(op));
        return nullptr;
    }

    if (!no_primary) {
        if (key->usable_for(op)) {
            return key;
        }
        // A public key whose secret copy would do: ask for that copy.
        if (secret && key->is_public() && key->usable_for(op, true)) {
            KeyFingerprintSearch search(key->fp());
            Key *                sec = provider->request_key(search, op, true);
            if (sec && sec->usable_for(op)) {
                return sec;
            }
        }
    }

    Key *best = nullptr;
    bool pqc = prefer_pqc && (op == PGP_OP_ENCRYPT);
    // A copy: the provider may hand back the key itself, and nothing it does may move the list.
    std::vector<pgp::Fingerprint> subkeys = key->subkey_fps();
    for (const auto &fp : subkeys) {
        KeyFingerprintSearch search(fp);
        Key *                sub = provider->request_key(search, op, secret);
        if (!sub || !sub->usable_for(op)) {
            continue;
        }
        if (better_candidate(*sub, best, pqc)) {
            best = sub;
        }
    }
    return best;
}

} // namespace qel
