// A keyring in memory: the keys of one store with a fingerprint index, the rules by which an
// arriving key is merged, linked to its primary or subkeys and validated, the import of keys and
// lone signatures with their outcome, signer lookup, search and removal. Key addresses stay
// valid until the key is removed or the store cleared.
#ifndef QEL_KEYSTORE_QEL_KEY_STORE_H
#define QEL_KEYSTORE_QEL_KEY_STORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "keystore/key_store_kbx.h"
#include "lib/fingerprint.h"
#include "lib/id_str_pair.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

typedef enum pgp_key_import_status_t : uint32_t {
    PGP_KEY_IMPORT_STATUS_UNKNOWN = 0,
    PGP_KEY_IMPORT_STATUS_UNCHANGED = 1,
    PGP_KEY_IMPORT_STATUS_UPDATED = 2,
    PGP_KEY_IMPORT_STATUS_NEW = 3,
} pgp_key_import_status_t;

typedef enum pgp_sig_import_status_t : uint32_t {
    PGP_SIG_IMPORT_STATUS_UNKNOWN = 0,
    PGP_SIG_IMPORT_STATUS_UNKNOWN_KEY = 1,
    PGP_SIG_IMPORT_STATUS_UNCHANGED = 2,
    PGP_SIG_IMPORT_STATUS_NEW = 3,
} pgp_sig_import_status_t;

namespace qel {

// Key IDs are the tail (or head) of a digest: their first bytes spread well enough.
struct KeyIDHash {
    std::size_t operator()(const pgp::KeyID &id) const noexcept
    {
        std::size_t val = 0;
        std::memcpy(&val, id.data(), sizeof(val));
        return val;
    }
};

// "unknown", "unchanged", "updated", "new".
extern const id_str_pair key_import_status_map[];
// "unknown", "unknown key", "unchanged", "new".
extern const id_str_pair sig_import_status_map[];

class KeyStore {
  public:
    std::string      path;
    KeyFormat        format;
    SecurityContext &secctx;
    // While set, arriving keys are merged and refreshed but not validated.
    bool disable_validation{};
    // Owns the keys, primaries and subkeys alike, in insertion order.
    std::list<Key> keys;
    // Every blob read from a keybox, so that its X.509 blobs are written back.
    std::vector<std::unique_ptr<kbx_blob_t>> blobs;

  private:
    // Sets disable_validation for a scope (a bulk add) and restores what it was on every way out.
    class ValidationPause {
        bool &flag_;
        bool  old_;

      public:
        explicit ValidationPause(bool &flag) : flag_(flag), old_(flag) { flag_ = true; }
        ~ValidationPause() { flag_ = old_; }
        ValidationPause(const ValidationPause &) = delete;
        ValidationPause &operator=(const ValidationPause &) = delete;
    };

    // Where a key sits in `keys`, and its place in insertion order.
    struct Slot {
        std::list<Key>::iterator it;
        uint64_t                 seq;
    };
    using FpList = std::vector<pgp::Fingerprint>;

    std::unordered_map<pgp::Fingerprint, Slot> keybyfp;
    uint64_t                                   next_seq_{};
    // Every stored key by key ID, in store order: signer lookup by issuer key ID.
    std::unordered_map<pgp::KeyID, std::vector<Key *>, KeyIDHash> keybyid_;
    // Primary keys whose direct-key self-signatures name a designated revoker, by the revoker's
    // fingerprint, and for each such key the revokers it is filed under. Adding a key revisits
    // only the keys that name it instead of walking the store.
    std::unordered_map<pgp::Fingerprint, FpList> revokees_;
    std::unordered_map<pgp::Fingerprint, FpList> revokers_of_;
    // Subkeys stored without their primary, by the issuer (fingerprint and key ID) that their
    // bindings name. Entries may be stale (linked or removed since); users check again.
    std::unordered_map<pgp::Fingerprint, FpList>            orphans_by_fp_;
    std::unordered_map<pgp::KeyID, FpList, KeyIDHash>       orphans_by_id_;
    // G10: by directory, the grips whose "<GRIP>.key" files there hold keys of this store, as
    // loaded or last written. Saving removes the files of those keys that have left the store,
    // and no other file of the directory: none that this store did not read or write there.
    std::map<std::string, std::set<pgp::KeyGrip>> g10_files_;

    // A key of a bulk load made, with its self-signatures and subkey bindings checked, ahead of
    // its turn (on a worker thread), and the diagnostics that this wrote, to be replayed then.
    struct PreparedKey {
        bool                                        ready{};
        // The fingerprints of the primary key and its subkeys, known even when not ready.
        bool                                        fps_known{};
        std::vector<pgp::Fingerprint>               fps;
        std::unique_ptr<Key>                        primary;
        std::vector<LogCapture::Line>               log;
        std::vector<Key>                            subkeys;
        std::vector<std::vector<LogCapture::Line>>  sublogs;
    };
    // For many keys, one prepared record per key (ready where the work can be used), else none.
    std::vector<PreparedKey> prepare_keys(const std::vector<pgp_transferable_key_t> &tkeys);
    bool add_ts_key(pgp_transferable_key_t &tkey, PreparedKey *prepared);
    // Adds `tkeys` in order, using prepared[first + i] for tkeys[i] where it is ready; stops at
    // the first key that cannot be added.
    qel_result_t add_ts_keys(std::vector<pgp_transferable_key_t> &tkeys,
                             std::vector<PreparedKey> &           prepared,
                             size_t                               first);
    // With `parsed`, the keys are only read into it, not added.
    qel_result_t load_pgp(pgp_source_t &src, bool skip_errors, pgp_key_sequence_t *parsed);
    bool add_ts_subkey(const pgp_transferable_subkey_t &tskey,
                       Key *                            primary,
                       Key *                            prepared,
                       const std::vector<LogCapture::Line> *log);

    Key &insert_key(Key &&key);
    // add_key and add_subkey; a new key is moved out of `owned` (which is `srckey` or null)
    // instead of copied. With `revalidating` the caller revalidates the key as soon as its
    // subkeys are in: a refresh made here keeps its signature pool for that.
    Key *add_key_from(const Key &srckey, Key *owned, bool revalidating = false);
    Key *add_subkey_from(const Key &srckey, Key *oldkey, Key *owned);
    void erase_key(std::list<Key>::iterator it);
    uint64_t seq_of(const pgp::Fingerprint &fp) const;
    void file_revokers(const Key &key);
    void unfile_revokers(const pgp::Fingerprint &fp);
    void file_orphan(const Key &subkey);
    // Revalidates the keys that name `revoker` as designated revoker once a revocation by it
    // becomes valid.
    void revisit_revokees(const Key &revoker);
    // The key that a key revocation by `signer` revokes: `signer` itself when it validates over
    // its own packet, else a key that names `signer` as designated revoker and over which it
    // validates; `signer` when none does.
    Key &revocation_target(Key &signer, const pgp::pkt::Signature &sig);

  public:
    // KeyFormat::None throws std::invalid_argument("format").
    KeyStore(const std::string &path, SecurityContext &ctx, KeyFormat format = KeyFormat::GPG);
    ~KeyStore();
    KeyStore(const KeyStore &) = delete;
    KeyStore &operator=(const KeyStore &) = delete;

    void   clear();
    size_t key_count() const;

    // Copies or merges `key` (the caller keeps its object); the stored key or null. A key whose
    // fingerprint is stored as the other kind (a subkey packet of a stored primary key, or the
    // reverse) is refused, and the stored key stays as it was. On failure only what this call
    // created is taken out again.
    Key *add_key(const Key &key);
    // The same, taking over `key` when it is new to the store (merged otherwise).
    Key *add_key(Key &&key);
    Key *add_subkey(const Key &srckey, Key *oldkey);
    // Links stored, unlinked subkeys whose binding names `key`.
    bool refresh_subkey_grips(Key &key);

    Key *      primary_key(const Key &subkey);
    Key *      get_key(const pgp::Fingerprint &fpr);
    const Key *get_key(const pgp::Fingerprint &fpr) const;
    Key *      get_subkey(const Key &key, size_t idx);

    // Attaches a signature to the stored key `keyfp`, to the user ID equal to `uid` or key-level
    // without one. The stored signature or null. A subkey revocation by a stored signer onto a
    // subkey without primary lets through the qel_exception of Key::primary_fp.
    Signature *add_key_sig(const pgp::Fingerprint &   keyfp,
                           const pgp::pkt::Signature &sig,
                           const pgp_userid_pkt_t *   uid,
                           bool                       front);
    // By issuer fingerprint, else by issuer key ID (the first stored key with it), else through
    // `prov`. An all-zero issuer key ID names no signer.
    Key *get_signer(const pgp::pkt::Signature &sig, const KeyProvider *prov = nullptr);

    Key *import_key(const Key &srckey, bool pubkey, pgp_key_import_status_t *status = nullptr);
    pgp_sig_import_status_t import_signature(Key &key, const pgp::pkt::Signature &sig);
    pgp_sig_import_status_t import_subkey_signature(Key &key, const pgp::pkt::Signature &sig);
    // A lone direct-key signature or key revocation; answers the key it was attached to, or null.
    // A revocation made by a designated revoker goes to the key it revokes.
    Key *import_signature(const pgp::pkt::Signature &sig, pgp_sig_import_status_t *status);

    // A reference to the removed key is dead afterwards.
    bool remove_key(const Key &key, bool subkeys = false);

    // The first key after `after` (from the start without one) that the search matches. A grip
    // search never finds a key whose grip could not be computed.
    Key *search(const KeySearch &search, Key *after = nullptr);

    /* Files. Loading adds to what the store holds. */

    // From `path`, or from a source, in the store's format.
    bool load(const KeyProvider *provider = nullptr);
    bool load(pgp_source_t &src, const KeyProvider *provider = nullptr);
    // To `path` through a temporary file that replaces it only once complete, or to a sink.
    bool write();
    bool write(pgp_dest_t &dst);

    // OpenPGP keyrings: every key of the source, or only its next key (or lone subkey).
    qel_result_t load_pgp(pgp_source_t &src, bool skip_errors = false);
    qel_result_t load_pgp_key(pgp_source_t &src, bool skip_errors = false);
    // Takes over the signatures of the primary key and its user IDs; the subkeys stay in `tkey`.
    bool         add_ts_key(pgp_transferable_key_t &tkey);
    bool         add_ts_subkey(const pgp_transferable_subkey_t &tskey, Key *primary = nullptr);
    // Public keys first, then secret keys, each primary followed by its subkeys.
    bool write_pgp(pgp_dest_t &dst);

    // GnuPG keyboxes. The provider is not used.
    bool load_kbx(pgp_source_t &src, const KeyProvider *provider = nullptr);
    bool write_kbx(pgp_dest_t &dst);

    // One S-expression key file, completed from the provider's public key with the same grip.
    bool load_g10(pgp_source_t &src, const KeyProvider *provider = nullptr);

  private:
    // A directory of S-expression key files, one "<GRIP>.key" per key.
    bool load_g10_dir(const KeyProvider *provider);
    bool write_g10_dir();
};

} // namespace qel

#endif
