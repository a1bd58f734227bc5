// Keys and key signatures made in the tests with the library's own signing functions: freshly
// generated key pairs (primary keys and subkeys), certifications, direct-key signatures, subkey
// bindings with or without the subkey's back-signature and revocations, each with the fields a
// test wants to vary; and whole transferable keys put together from them.
#ifndef QEL_TESTS_SUPPORT_KEY_FIXTURES_H
#define QEL_TESTS_SUPPORT_KEY_FIXTURES_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "lib/types.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

namespace key_fixtures {

// A generated key: its secret material, which signs, and its public packet.
struct KeyPair {
    std::shared_ptr<pgp::KeyMaterial> secret;
    pgp_key_pkt_t                     pub;
    pgp::Fingerprint                  fp;

    // The secret packet, unprotected (secret values in the clear and in the material).
    pgp_key_pkt_t sec(qel::SecurityContext &ctx) const;
    // The secret packet protected by `password` (iterated and salted S2K, AES-256).
    pgp_key_pkt_t protected_sec(qel::SecurityContext &ctx, const char *password) const;
};

// A new version 4 key of `alg`: EdDSA is Ed25519, ECDH Curve25519, ECDSA P-256, RSA 2048 bits.
// Throws std::runtime_error when the key cannot be made.
KeyPair make_key(qel::SecurityContext &ctx, bool subkey, uint32_t created,
                 pgp_pubkey_alg_t alg = PGP_PKA_EDDSA);

// The secret key packet (tag 5, or 7 for a subkey) of a new key, unprotected: make_key(...).sec().
pgp_key_pkt_t gen_key_pkt(qel::SecurityContext &ctx,
                          pgp_pubkey_alg_t      alg,
                          bool                  subkey,
                          uint32_t              creation);

pgp_userid_pkt_t make_uid(const std::string &text, pgp_pkt_type_t tag = PGP_PKT_USER_ID);

// The secret packet as GnuPG exports a key whose secret part it does not hand out: protection
// byte 254 with the GNU extension specifier (101) "no secret", no secret data.
pgp_key_pkt_t stub_of(const pgp_key_pkt_t &seckey);

// What a signature carries; zero values leave the subpacket out.
struct SigSpec {
    uint32_t                        created = 0;
    uint32_t                        key_expiration = 0;
    uint32_t                        sig_expiration = 0;
    uint8_t                         key_flags = 0;
    bool                            primary_uid = false;
    bool                            issuer_fp = true;
    bool                            issuer_keyid = true;
    std::optional<pgp::Fingerprint> revoker;
    std::optional<pgp_revocation_type_t> reason_code;
    std::string                          reason;
    // A critical notation subpacket in the hashed area.
    bool critical_notation = false;
};

// 0x10..0x13 or 0x30 by `signer` over `key` and `uid`.
pgp::pkt::Signature sign_cert(qel::SecurityContext &  ctx,
                              const KeyPair &         signer,
                              const pgp_key_pkt_t &   key,
                              const pgp_userid_pkt_t &uid,
                              const SigSpec &         spec,
                              pgp_sig_type_t          type = PGP_CERT_POSITIVE);
// 0x1F or 0x20 by `signer` over `key`.
pgp::pkt::Signature sign_direct(qel::SecurityContext &ctx,
                                const KeyPair &       signer,
                                const pgp_key_pkt_t & key,
                                const SigSpec &       spec,
                                pgp_sig_type_t        type = PGP_SIG_DIRECT);
// 0x18 or 0x28 by `signer` over `primary` and `sub`; with `backsig` the subkey's 0x19 is
// embedded (made at `spec.created`).
pgp::pkt::Signature sign_binding(qel::SecurityContext &ctx,
                                 const KeyPair &       signer,
                                 const pgp_key_pkt_t & primary,
                                 const KeyPair &       sub,
                                 const SigSpec &       spec,
                                 bool                  backsig,
                                 pgp_sig_type_t        type = PGP_SIG_SUBKEY);

// The same signatures by keys held as secret packets (the material signs), with the usual fields.
// A positive self-certification (0x13) of `uid` marked primary, with the key flags `flags`
// (0: no key-flags subpacket) and the key expiration `expiration` (0: none).
pgp::pkt::Signature certify(qel::SecurityContext &  ctx,
                            const pgp_key_pkt_t &   primary,
                            const pgp_userid_pkt_t &uid,
                            uint8_t                 flags,
                            uint32_t                created,
                            uint32_t                expiration = 0);
// A direct-key self-signature (0x1F) of the primary key.
pgp::pkt::Signature direct(qel::SecurityContext &ctx, const pgp_key_pkt_t &primary, uint32_t created);
// A certification of `uid` on `key` by another key `signer` (0x10), as a third party makes it.
pgp::pkt::Signature certify_other(qel::SecurityContext &  ctx,
                                  const pgp_key_pkt_t &   signer,
                                  const pgp_key_pkt_t &   key,
                                  const pgp_userid_pkt_t &uid,
                                  uint32_t                created);
// A subkey binding (0x18) with `flags`; with `backsig` the subkey's primary-key binding (0x19)
// is embedded, as a signing subkey needs.
pgp::pkt::Signature bind(qel::SecurityContext &ctx,
                         const pgp_key_pkt_t & primary,
                         const pgp_key_pkt_t & subkey,
                         uint8_t               flags,
                         uint32_t              created,
                         bool                  backsig);

// A transferable public key of `primary` with one user ID per text, each self-certified at
// `created`.
pgp_transferable_key_t make_xfer(qel::SecurityContext &          ctx,
                                 const KeyPair &                 primary,
                                 const std::vector<std::string> &uids,
                                 uint32_t                        created);

struct SubkeySpec {
    pgp_pubkey_alg_t alg;
    uint32_t         creation;
    uint8_t          flags;
    bool             backsig = false;
};

// A primary key (EdDSA unless `alg` says otherwise) with one user ID certified with
// `primary_flags` (and the key expiration `expiration`, 0 for none), and the subkeys as
// specified, each bound with its flags.
struct KeySpec {
    uint32_t                creation = 1000;
    uint8_t                 primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN;
    uint32_t                expiration = 0;
    pgp_pubkey_alg_t        alg = PGP_PKA_EDDSA;
    std::string             uid = "Fixture <fixture@example.org>";
    std::vector<SubkeySpec> subkeys;
};

// The transferable secret key (unprotected).
pgp_transferable_key_t make_tkey(qel::SecurityContext &ctx, const KeySpec &spec);

} // namespace key_fixtures

#endif
