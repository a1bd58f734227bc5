// Requests for new keys: preferences, certification and binding parameters, and generation.
#include <algorithm>

#include "lib/keygen.h"
#include "packets/stream-sig.h"

namespace qel {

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

} // namespace qel
