// One OpenPGP primary key or subkey in memory, public or secret: its packet with the stored form,
// every signature attached to it with their order, its user IDs, the links between a primary key
// and its subkeys (by fingerprint), and what validation derives from the signatures (usage
// flags, expiration, primary user ID, revocation, designated revokers, validity, valid-till).
// Keys are owned by a key store; everything else holds non-owning pointers.
#ifndef QEL_LIB_KEY_H
#define QEL_LIB_KEY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/raw_packet.h"
#include "lib/sec_profile.h"
#include "lib/signature.h"
#include "lib/signature_info.h"
#include "lib/types.h"
#include "packets/literal_hdr.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

struct pgp_password_provider_t;
struct pgp_password_ctx_t;

namespace qel {

class KeyStore;
class KeyProvider;
class RNG;
class CertParams;
class BindingParams;

// How a key's secret part is stored, and so how it is decrypted and written: as an OpenPGP
// secret-key packet (GPG keyrings and keyboxes) or as an S-expression key file (G10).
enum class KeyFormat : uint32_t {
    None = 0,
    GPG = 1,
    KBX = 2,
    G10 = 3,
};

// Signature IDs are digests already: their first bytes spread well enough.
struct SigIDHash {
    std::size_t operator()(const pgp::SigID &id) const noexcept
    {
        std::size_t val = 0;
        std::memcpy(&val, id.data(), sizeof(val));
        return val;
    }
};

// Selectors of Key::latest_selfsig besides a user-ID index.
constexpr uint32_t PGP_UID_PRIMARY = 0xFFFFFFFE; // self-certification claiming the primary user ID
constexpr uint32_t PGP_UID_ANY = 0xFFFFFFFD;     // any self-certification of any user ID

} // namespace qel

// Protection settings for Key::protect; zeros pick the defaults.
typedef struct qel_key_protection_params_t {
    pgp_symm_alg_t    symm_alg{};    // 0: AES-256
    pgp_cipher_mode_t cipher_mode{}; // 0 and 1: CFB
    uint32_t          iterations{};  // 0: the security context's calibrated count
    pgp_hash_alg_t    hash_alg{};    // 0: SHA-256
} qel_key_protection_params_t;

// Default usage flags of a public-key algorithm.
pgp_key_flags_t pgp_pk_alg_capabilities(pgp_pubkey_alg_t alg);

namespace qel {

class Key {
  public:
    using SigMap = std::unordered_map<pgp::SigID, Signature, SigIDHash>;

  private:
    SigMap                        sigs_map_;
    std::vector<pgp::SigID>       sigs_;    // key-level group, then user ID 0, 1, ...
    std::vector<pgp::SigID>       keysigs_; // key-level signatures in order
    std::vector<UserID>           uids_;
    pgp_key_pkt_t                 pkt_;
    uint8_t                       flags_{};
    uint32_t                      expiration_{};
    pgp::Fingerprint              fingerprint_;
    pgp::KeyGrip                  grip_{};
    // False when the material has no grip form: such a key is never filed or found by grip.
    bool                          grip_valid_{};
    pgp::Fingerprint              primary_fp_;
    bool                          primary_fp_set_{};
    std::vector<pgp::Fingerprint> subkey_fps_;
    // The same fingerprints, so that linking one more subkey does not rescan the list.
    std::unordered_set<pgp::Fingerprint> subkey_fp_set_;
    RawPacket                     rawpkt_;
    uint32_t                      uid0_{};
    bool                          uid0_set_{};
    bool                          revoked_{};
    Revocation                    revocation_;
    std::vector<pgp::Fingerprint> revokers_;
    pgp_validity_t                validity_{};
    uint64_t                      valid_till_{};

    // Signatures in order, as far as validation of a primary key looks at them.
    using SigPool = std::vector<Signature *>;
    // The pool a refresh walked, kept for the revalidation that follows it in a bulk add, where
    // nothing touches the key's signatures or user IDs in between: picking the pool walks every
    // signature, a flooded key's tens of thousands. Every change to the signatures or user IDs
    // drops it, and a copy of the key starts without one (it points into this key's map).
    class KeptPool {
        SigPool pool_;
        bool    set_{};

      public:
        KeptPool() = default;
        KeptPool(const KeptPool &) {}
        KeptPool(KeptPool &&) noexcept = default;
        KeptPool &operator=(const KeptPool &)
        {
            reset();
            return *this;
        }
        KeptPool &operator=(KeptPool &&) noexcept = default;

        void keep(SigPool &&pool)
        {
            pool_ = std::move(pool);
            set_ = true;
        }
        void reset() noexcept
        {
            pool_.clear();
            set_ = false;
        }
        bool is_set() const noexcept { return set_; }
        // Empties the memo.
        SigPool take()
        {
            set_ = false;
            return std::move(pool_);
        }
    };
    KeptPool kept_pool_;

    // The records in signature order, so that walking a key's signatures by index touches each
    // record once, in the order it was stored, instead of hashing every ID. Only appending to
    // the order keeps it; every other change to the order or the map drops it, and then lookups
    // go through the map. A copy of the key starts without one (it points into this key's map).
    class OrderIndex {
        std::vector<Signature *> recs_;
        bool                     set_{};

      public:
        OrderIndex() = default;
        OrderIndex(const OrderIndex &) {}
        OrderIndex(OrderIndex &&) noexcept = default;
        OrderIndex &operator=(const OrderIndex &)
        {
            reset();
            return *this;
        }
        OrderIndex &operator=(OrderIndex &&) noexcept = default;

        // An empty order that appends will follow.
        void start() noexcept
        {
            recs_.clear();
            set_ = true;
        }
        void reset() noexcept
        {
            recs_.clear();
            set_ = false;
        }
        // Whether it stands for an order of `count` signatures.
        bool covers(size_t count) const noexcept { return set_ && (recs_.size() == count); }
        const std::vector<Signature *> &recs() const noexcept { return recs_; }
        // Hands the records over and drops the index.
        std::vector<Signature *> take() noexcept
        {
            set_ = false;
            return std::move(recs_);
        }
        // Keeps following the order when it stood for `count` signatures before `rec` was
        // appended; drops itself otherwise.
        void appended(Signature *rec, size_t count)
        {
            if (!covers(count)) {
                reset();
                return;
            }
            try {
                recs_.push_back(rec);
            } catch (...) {
                reset();
            }
        }
    };
    OrderIndex order_;
    // Drops the remembered pool and the order index.
    void order_changed() noexcept
    {
        kept_pool_.reset();
        order_.reset();
    }

    // Rebuilds the signature order from the group lists: bulk changes edit the groups and
    // rebuild once instead of inserting into the order one by one.
    void rebuild_order();
    // Appends `fp` to the subkey list unless it is listed already.
    void add_subkey_fp(const pgp::Fingerprint &fp);
    // Stores `sig` under its ID for the group `uid` without touching the order lists; `added`
    // tells whether the ID is new (an existing record is replaced and keeps its place and group).
    Signature *store_sig(const pgp::pkt::Signature &sig, uint32_t uid, bool &added);
    Signature *store_sig(Signature &&rec, uint32_t uid, bool &added);
    // Appends to the group `uid` and to the end of the order; only while groups are filled in
    // key order (construction).
    void append_sig(Signature &&rec, uint32_t uid);
    // Merging: the packet (secret beats public and stub), the key-level signatures, validity.
    void merge_packet(const Key &src);
    void merge_keysigs(const Key &src, bool &changed);
    void merge_validity(const Key &src);
    bool is_locked_material() const noexcept;
    // Whether a key (0x20) or subkey (0x28) revocation was made by a key entitled to it: the key
    // itself or one of `revokers` for a primary key, the linked primary for a subkey.
    bool revocation_entitled(const Signature &sig, const std::vector<pgp::Fingerprint> &revokers) const;
    // The key's own signatures, key revocations by anybody and certification revocations
    // without their user ID: all that a primary key's validation and refresh use.
    SigPool selfsig_pool();
    bool    in_selfsig_pool(const Signature &sig) const;
    // Designated revokers named by valid direct-key self-signatures in `pool`, in order, no
    // duplicates.
    std::vector<pgp::Fingerprint> collect_revokers(const SigPool &pool) const;
    // Whether `sig` is a self-signature that latest_selfsig(uid, validated) would consider.
    bool       selfsig_matches(const Signature &sig, uint32_t uid, bool validated) const;
    Signature *latest_selfsig(const SigPool &pool, uint32_t uid, bool validated);
    void       validate_self_signatures(const SigPool &pool, const SecurityContext &ctx);
    void       refresh_revocations(const SigPool &pool);
    void       validate_primary(KeyStore &keyring, const SigPool &pool);
    bool       refresh_data(const SigPool &pool, const SecurityContext &ctx);

  public:
    // Set to G10 by the S-expression key loader, GPG for every key made from a packet.
    KeyFormat format{KeyFormat::None};

    /* Construction */

    Key() = default;
    // Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) for a packet that is no key or an
    // unprotected secret key whose secret values do not parse.
    explicit Key(const pgp_key_pkt_t &pkt);
    // A subkey linked to `primary`.
    Key(const pgp_key_pkt_t &pkt, Key &primary);
    // With `pubonly` a secret key becomes its public copy; a G10-format key refuses that with
    // std::invalid_argument("pubonly").
    Key(const Key &src, bool pubonly = false);
    // The primary key with its direct signatures and user IDs; subkeys are not made here.
    explicit Key(const pgp_transferable_key_t &src);
    // The same, taking over the signatures of `src` (its subkeys stay untouched).
    explicit Key(pgp_transferable_key_t &&src);
    // The subkey with its signatures, linked to `primary` when given.
    Key(const pgp_transferable_subkey_t &src, Key *primary);
    Key(pgp_transferable_subkey_t &&src, Key *primary);
    Key(Key &&) = default;
    Key &operator=(const Key &) = default;
    Key &operator=(Key &&) = default;
    ~Key();

    /* Signatures. Order-list operations throw qel_exception(QEL_ERROR_BAD_PARAMETERS) for an
     * ID missing from the map and std::out_of_range for a bad index. */

    // `uid` is PGP_UID_NONE for a key-level signature, else an existing user-ID index. An ID
    // already stored is replaced in its old place.
    Signature &add_sig(const pgp::pkt::Signature &sig, size_t uid = PGP_UID_NONE, bool begin = false);
    // The new signature takes the old one's place in every order, unvalidated.
    Signature &replace_sig(const pgp::SigID &id, const pgp::pkt::Signature &newsig);
    bool       del_sig(const pgp::SigID &id);
    size_t     del_sigs(const std::vector<pgp::SigID> &ids);
    bool       has_sig(const pgp::SigID &id) const;
    Signature &      get_sig(const pgp::SigID &id);
    const Signature &get_sig(const pgp::SigID &id) const;
    Signature &      get_sig(size_t idx);
    const Signature &get_sig(size_t idx) const;
    size_t           sig_count() const noexcept { return sigs_.size(); }
    size_t           keysig_count() const noexcept { return keysigs_.size(); }
    Signature &      get_keysig(size_t idx);
    const Signature &get_keysig(size_t idx) const;

    /* User IDs */

    size_t         uid_count() const noexcept { return uids_.size(); }
    UserID &       get_uid(size_t idx);
    const UserID & get_uid(size_t idx) const;
    // Appends a user ID without signatures.
    UserID &add_uid(const pgp_userid_pkt_t &uid);
    // Only user IDs whose valid flag is set match.
    bool     has_uid(const std::string &uid) const;
    uint32_t uid_idx(const pgp_userid_pkt_t &uid) const;
    // Removes the user ID and its signatures; later user IDs move down. The caller revalidates.
    void     del_uid(size_t idx);
    bool     has_primary_uid() const noexcept { return uid0_set_; }
    uint32_t get_primary_uid() const;

    /* Subkey links */

    void                    link_subkey_fp(Key &subkey);
    const pgp::Fingerprint &primary_fp() const;
    bool                    has_primary_fp() const noexcept { return primary_fp_set_; }
    void                    unset_primary_fp() noexcept;
    const std::vector<pgp::Fingerprint> &subkey_fps() const noexcept { return subkey_fps_; }
    size_t                               subkey_count() const noexcept { return subkey_fps_.size(); }
    const pgp::Fingerprint &get_subkey_fp(size_t idx) const { return subkey_fps_[idx]; }
    void                    remove_subkey_fp(const pgp::Fingerprint &fp);

    /* Raw packets */

    const RawPacket &rawpkt() const noexcept { return rawpkt_; }
    void             set_rawpkt(const RawPacket &src) { rawpkt_ = src; }
    // Packets the key contributes when written: the key, its user IDs and its signatures.
    size_t rawpkt_count() const;

    /* Accessors */

    const pgp_key_pkt_t &pkt() const noexcept { return pkt_; }
    pgp_key_pkt_t &      pkt() noexcept { return pkt_; }
    // Fingerprint, grip and raw packet stay as they are.
    void                     set_pkt(const pgp_key_pkt_t &pkt) { pkt_ = pkt; }
    pgp::KeyMaterial *       material() noexcept { return pkt_.material.get(); }
    const pgp::KeyMaterial * material() const noexcept { return pkt_.material.get(); }
    pgp_pubkey_alg_t         alg() const noexcept { return pkt_.alg; }
    pgp_curve_t              curve() const noexcept;
    pgp_version_t            version() const noexcept { return pkt_.version; }
    uint32_t                 creation() const noexcept { return pkt_.creation_time; }
    const pgp::Fingerprint & fp() const noexcept { return fingerprint_; }
    const pgp::KeyID &       keyid() const noexcept { return fingerprint_.keyid(); }
    const pgp::KeyGrip &     grip() const noexcept { return grip_; }
    // False when the grip could not be computed (grip() is then all zero and means nothing).
    bool                     grip_valid() const noexcept { return grip_valid_; }
    bool                     is_secret() const noexcept;
    bool                     is_public() const noexcept;
    bool                     is_primary() const noexcept;
    bool                     is_subkey() const noexcept;
    bool                     is_protected() const;
    bool                     encrypted() const noexcept;
    // Secret data that can be decrypted: not a public key, not empty, not a stub.
    bool                     has_secret() const noexcept;
    uint8_t                  flags() const noexcept { return flags_; }
    uint32_t                 expiration() const noexcept;
    const pgp_validity_t &   validity() const noexcept { return validity_; }
    bool                     validated() const noexcept { return validity_.validated; }
    bool                     expired() const noexcept { return validity_.expired; }
    bool                     valid() const noexcept;
    uint64_t                 valid_till() const noexcept { return valid_till_; }
    bool                     revoked() const noexcept { return revoked_; }
    const Revocation &       revocation() const;
    size_t                   revoker_count() const noexcept { return revokers_.size(); }
    const pgp::Fingerprint & get_revoker(size_t idx) const;
    bool                     is_pqc() const noexcept { return is_pqc_alg(alg()); }
    static bool              is_pqc_alg(pgp_pubkey_alg_t alg) noexcept;

    /* Validation */

    // By the hashed issuer fingerprint, else by the issuer key ID.
    bool is_signer(const Signature &sig) const;
    // `uid` is a user-ID index, PGP_UID_NONE (direct-key), PGP_UID_PRIMARY or PGP_UID_ANY.
    Signature *latest_selfsig(uint32_t uid, bool validated = true);
    Signature *latest_binding(bool validated = true);
    // A document or key signature made by this key, over a prepared hash.
    void validate_sig(SignatureInfo &           sinfo,
                      Hash &                    hash,
                      const SecurityContext &   ctx,
                      const pgp_literal_hdr_t * hdr = nullptr) const;
    // A key signature made by this key over `key`; replaces the signature's validity.
    void validate_sig(const Key &key, Signature &sig, const SecurityContext &ctx) const;
    void validate_binding(SignatureInfo &sinfo, const Key &subkey, const SecurityContext &ctx) const;
    void validate_self_signatures(const SecurityContext &ctx);
    void validate_self_signatures(const Key &primary, const SecurityContext &ctx);
    // Only the subkey bindings among them, which depend on nothing but the two packets: the
    // check can run before the key is stored. It stops at the first unchecked revocation.
    void validate_bindings(const Key &primary, const SecurityContext &ctx);
    // True when a revocation by a designated revoker is valid afterwards.
    bool validate_desig_revokes(KeyStore &keyring);
    void validate_primary(KeyStore &keyring);
    void validate_subkey(Key *primary, const SecurityContext &ctx);
    void validate(KeyStore &keyring);
    void revalidate(KeyStore &keyring);
    // With `keep_pool` the signatures it walked are kept for the next revalidate() (a bulk add
    // revalidates the key right after adding its subkeys); a change to the key's signatures or
    // user IDs in between drops them.
    bool refresh_data(const SecurityContext &ctx, bool keep_pool = false);
    bool refresh_data(Key *primary, const SecurityContext &ctx);
    void refresh_revocations();
    uint64_t valid_till_common(bool expiry) const;
    // For keys just signed by their own key: every signature and the key count as valid.
    void mark_valid();

    /* Capabilities */

    bool can_sign() const noexcept;
    bool can_certify() const noexcept;
    bool can_encrypt() const noexcept;
    // With `if_secret` the answer assumes the secret part is there.
    bool usable_for(pgp_op_t op, bool if_secret = false) const;

    /* Protection, unlocking, writing out. Unlocking and locking change only the material;
     * protecting and unprotecting change the raw packet and the packet's protection fields
     * together, and a failure changes neither. No password is asked of a key without usable
     * secret data (a GnuPG stub). */

    // False for a public key (with a diagnostic); true for a secret key whose material holds
    // no secret values.
    bool is_locked() const noexcept;
    // Decrypts the stored secret into the key's own material object.
    bool unlock(const pgp_password_provider_t &provider, pgp_op_t op = PGP_OP_UNLOCK);
    bool lock() noexcept;
    // The key must be unlocked; the password is asked with PGP_OP_PROTECT.
    bool protect(const qel_key_protection_params_t &protection,
                 const pgp_password_provider_t &    password_provider,
                 SecurityContext &                  ctx);
    // `decrypted` (the key's own packet or a decrypted copy of it) is written protected anew;
    // it and the key's packet take over the protection that was written. The material stays.
    bool protect(pgp_key_pkt_t &                    decrypted,
                 const qel_key_protection_params_t &protection,
                 const char *                       password,
                 SecurityContext &                  ctx);
    // A locked key stays locked, an unlocked one unlocked.
    bool unprotect(const pgp_password_provider_t &password_provider, SecurityContext &ctx);
    // Writes `seckey` with this key's tag, protected as its fields say; on success `seckey`
    // describes what was written (salt, IV, secret data), its material left as it was.
    bool write_sec_pgp(pgp_dest_t &dst, pgp_key_pkt_t &seckey, const char *password, RNG &rng);
    // The same into the raw packet, in the key's format; the key's packet follows.
    bool write_sec_rawpkt(pgp_key_pkt_t &seckey, const char *password, SecurityContext &ctx);
    // Write failures stay in the destination's sticky error.
    void                 write(pgp_dest_t &dst) const;
    void                 write_xfer(pgp_dest_t &dst, const KeyStore *keyring = nullptr) const;
    // In wiping storage: a secret key may be stored unprotected.
    secure_bytes         write_vec() const;
    bool                 write_autocrypt(pgp_dest_t &dst, Key &sub, uint32_t uid, Key *pqc_sub = nullptr);
    Signature *          latest_uid_selfcert(uint32_t uid);

    /* Merging another copy of the same key */

    // Primary keys.
    bool merge(const Key &src);
    // Subkeys; links to `primary` when given.
    bool merge(const Key &src, Key *primary);

    /* Signing with this key. The calculating operations need the material's decrypted secret
     * values and throw qel_exception (and what signature_calculate() throws). */

    // Version, hash (raised to what the material needs), algorithm, issuer fingerprint, creation
    // and, for version 4, the issuer key ID; the type is the caller's and `rng` is not used.
    void sign_init(RNG &               rng,
                   pgp::pkt::Signature &sig,
                   pgp_hash_alg_t       hash,
                   uint64_t             creation,
                   pgp_version_t        version) const;
    // Each rebuilds the hashed data of `sig`, hashes what it covers and completes it.
    void sign_cert(const pgp_key_pkt_t &   key,
                   const pgp_userid_pkt_t &uid,
                   pgp::pkt::Signature &   sig,
                   SecurityContext &       ctx);
    void sign_direct(const pgp_key_pkt_t &key, pgp::pkt::Signature &sig, SecurityContext &ctx);
    // Over the primary key's packet, then the subkey's: this key's and `key` in the order their
    // roles give, so a subkey signs its primary-key binding with the same call.
    void sign_binding(const pgp_key_pkt_t &key, pgp::pkt::Signature &sig, SecurityContext &ctx);
    // A binding of `sub` by this primary key; with `subsign` it carries the embedded
    // primary-key binding signature made by `sub`, whose secret values must be there too.
    void sign_subkey_binding(Key &sub, pgp::pkt::Signature &sig, SecurityContext &ctx, bool subsign);
    // A key (0x20) or subkey (0x28) revocation of `key`, by the packet's tag.
    void gen_revocation(const Revocation & rev,
                        pgp_hash_alg_t     hash,
                        const pgp_key_pkt_t &key,
                        pgp::pkt::Signature &sig,
                        SecurityContext &  ctx);
    // A new self-certified user ID on this secret primary key and, when given, on its public
    // copy. The key is left as it was when this throws.
    void add_uid_cert(const CertParams &cert,
                      pgp_hash_alg_t    hash,
                      SecurityContext & ctx,
                      Key *             pubkey = nullptr);
    // Binds the subkey (secret and public copies) to this secret primary key.
    void add_sub_binding(Key &                subsec,
                         Key &                subpub,
                         const BindingParams &binding,
                         pgp_hash_alg_t       hash,
                         SecurityContext &    ctx);
};

// `dst` becomes a copy of `src` (every subpacket) with key expiration `expiry` (0 removes it),
// creation `create` and a hash the profile accepts; the signature is not recalculated. False,
// with a diagnostic, on failure.
bool update_sig_expiration(pgp::pkt::Signature *      dst,
                           const pgp::pkt::Signature *src,
                           uint64_t                   create,
                           uint32_t                   expiry,
                           SecurityContext &          ctx);
// New key expiration (seconds after creation, 0 none) for a primary key: its newest valid
// direct-key self-signature and the newest valid self-certification of each user ID not revoked
// by its owner are re-issued by `seckey` (which may be `key` itself). False, with both keys as
// they were, on failure.
bool pgp_key_set_expiration(Key *                          key,
                            Key *                          seckey,
                            uint32_t                       expiry,
                            const pgp_password_provider_t &prov,
                            SecurityContext &              ctx);
// The same for a subkey's newest valid binding, re-issued by the primary secret key.
bool pgp_subkey_set_expiration(Key *                          sub,
                               Key *                          primsec,
                               Key *                          secsub,
                               uint32_t                       expiry,
                               const pgp_password_provider_t &prov,
                               SecurityContext &              ctx);

// Locks the key again when it goes, if it was locked when the guard was made.
class KeyLocker {
    bool lock_;
    Key &key_;

  public:
    explicit KeyLocker(Key &key);
    ~KeyLocker();
    KeyLocker(const KeyLocker &) = delete;
    KeyLocker &operator=(const KeyLocker &) = delete;
};

// The key (or subkey) of `key`'s family to use for `op`: the key itself when usable, else its
// newest usable subkey found through `provider`. Null when there is none.
Key *find_suitable_key(pgp_op_t op, Key *key, KeyProvider *provider, bool no_primary = false,
                       bool prefer_pqc = false);

// A newly decrypted copy of the secret key packet; null on failure. The public packet is not
// read (it keeps the signature of the S-expression decryptor).
std::unique_ptr<pgp_key_pkt_t> pgp_decrypt_seckey_pgp(const RawPacket &    raw,
                                                      const pgp_key_pkt_t &pubkey,
                                                      const char *         password);
std::unique_ptr<pgp_key_pkt_t> pgp_decrypt_seckey(const Key &                    key,
                                                  const pgp_password_provider_t &provider,
                                                  const pgp_password_ctx_t &     ctx);

} // namespace qel

#endif
