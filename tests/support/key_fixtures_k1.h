// Keys and key signatures made in the tests with the library's own signing functions: Ed25519
// key pairs (primary keys and subkeys) and certifications, direct-key signatures, bindings with
// or without a back-signature and revocations, each with the fields a test wants to vary.
#ifndef QEL_TESTS_SUPPORT_KEY_FIXTURES_K1_H
#define QEL_TESTS_SUPPORT_KEY_FIXTURES_K1_H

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

namespace k1_fixture {

// A generated key: its secret material, which signs, and its public packet.
struct KeyPair {
    std::shared_ptr<pgp::KeyMaterial> secret;
    pgp_key_pkt_t                     pub;
    pgp::Fingerprint                  fp;

    // The secret packet, unprotected (secret values in the clear).
    pgp_key_pkt_t sec(qel::SecurityContext &ctx) const;
    // The secret packet protected by `password` (iterated and salted S2K, AES-256).
    pgp_key_pkt_t protected_sec(qel::SecurityContext &ctx, const char *password) const;
};

KeyPair make_key(qel::SecurityContext &ctx, bool subkey, uint32_t created);

pgp_userid_pkt_t make_uid(const std::string &text, pgp_pkt_type_t tag = PGP_PKT_USER_ID);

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

// A transferable key of `primary` with one user ID per text, each self-certified at `created`.
pgp_transferable_key_t make_xfer(qel::SecurityContext &          ctx,
                                 const KeyPair &                 primary,
                                 const std::vector<std::string> &uids,
                                 uint32_t                        created);

} // namespace k1_fixture

#endif
