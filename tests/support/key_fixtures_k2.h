// Keys made in the test itself, with chosen creation times, usage flags and bindings: packets
// from freshly generated material, self-certifications and subkey bindings signed for real (with
// or without the subkey's back-signature), assembled into key records and stored in a key store,
// which validates them as it would keys read from a keyring.
#ifndef QEL_TESTS_SUPPORT_KEY_FIXTURES_K2_H
#define QEL_TESTS_SUPPORT_KEY_FIXTURES_K2_H

#include <cstdint>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

namespace k2_fixtures {

// A version 4 secret key packet (tag 5, or 7 for a subkey) of a new key, unprotected, its
// material holding the secret values. EdDSA is Ed25519, ECDH Curve25519, RSA 2048 bits.
pgp_key_pkt_t gen_key_pkt(qel::SecurityContext &ctx,
                          pgp_pubkey_alg_t      alg,
                          bool                  subkey,
                          uint32_t              creation);

pgp_userid_pkt_t make_uid(const std::string &text);

// The secret packet as GnuPG exports a key whose secret part it does not hand out: protection
// byte 254 with the GNU extension specifier (101) "no secret", no secret data.
pgp_key_pkt_t stub_of(const pgp_key_pkt_t &seckey);

// A positive self-certification (0x13) of `uid` with the key flags `flags` (0: no key-flags
// subpacket), the key expiration `expiration` (0: none), issuer fingerprint and key ID.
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
    std::string             uid = "K2 fixture <k2@example.org>";
    std::vector<SubkeySpec> subkeys;
};

// The transferable secret key (unprotected).
pgp_transferable_key_t make_tkey(qel::SecurityContext &ctx, const KeySpec &spec);

// All of it (primary key first, then its subkeys in order) as binary packets.
std::vector<uint8_t> serialize(const pgp_transferable_key_t &tkey);

// Adds the primary key and its subkeys to `store` (secret packets, or their public copies with
// `pubonly`); answers the stored primary key. A failure is a fatal test failure.
qel::Key *store_tkey(qel::KeyStore &store, const pgp_transferable_key_t &tkey, bool pubonly);

// Every transferable key of `data` (binary or armored, as gpg exports them), stored as by
// store_tkey; answers the stored primary keys in order.
std::vector<qel::Key *> store_keys(qel::KeyStore &store, const std::vector<uint8_t> &data,
                                   bool pubonly = false);

// One key packet from its serialized form; a failure is a test failure.
pgp_key_pkt_t parse_key_pkt(const std::vector<uint8_t> &data);

} // namespace k2_fixtures

#endif
