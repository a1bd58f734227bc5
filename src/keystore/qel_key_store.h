// A keyring in memory: the keys of one store with a fingerprint index, the rules by which an
// arriving key is merged, linked to its primary or subkeys and validated, the import of keys and
// lone signatures with their outcome, signer lookup, search and removal. Key addresses stay
// valid until the key is removed or the store cleared.
#ifndef QEL_KEYSTORE_QEL_KEY_STORE_H
#define QEL_KEYSTORE_QEL_KEY_STORE_H

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "lib/fingerprint.h"
#include "lib/id_str_pair.h"
#include "lib/key-provider.h"
#include "lib/key.h"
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

  private:
    std::unordered_map<pgp::Fingerprint, std::list<Key>::iterator> keybyfp;

  public:
    // KeyFormat::None throws std::invalid_argument("format").
    KeyStore(const std::string &path, SecurityContext &ctx, KeyFormat format = KeyFormat::GPG);
    ~KeyStore();
    KeyStore(const KeyStore &) = delete;
    KeyStore &operator=(const KeyStore &) = delete;

    void   clear();
    size_t key_count() const;

    // Copies or merges `key` (the caller keeps its object); the stored key or null.
    Key *add_key(const Key &key);
    Key *add_subkey(const Key &srckey, Key *oldkey);
    // Links stored, unlinked subkeys whose binding names `key`.
    bool refresh_subkey_grips(Key &key);

    Key *      primary_key(const Key &subkey);
    Key *      get_key(const pgp::Fingerprint &fpr);
    const Key *get_key(const pgp::Fingerprint &fpr) const;
    Key *      get_subkey(const Key &key, size_t idx);

    // Attaches a signature to the stored key `keyfp`, to the user ID equal to `uid` or key-level
    // without one. The stored signature or null.
    Signature *add_key_sig(const pgp::Fingerprint &   keyfp,
                           const pgp::pkt::Signature &sig,
                           const pgp_userid_pkt_t *   uid,
                           bool                       front);
    // By issuer fingerprint (index), else by issuer key ID (scan), else through `prov`.
    Key *get_signer(const pgp::pkt::Signature &sig, const KeyProvider *prov = nullptr);

    Key *import_key(const Key &srckey, bool pubkey, pgp_key_import_status_t *status = nullptr);
    pgp_sig_import_status_t import_signature(Key &key, const pgp::pkt::Signature &sig);
    pgp_sig_import_status_t import_subkey_signature(Key &key, const pgp::pkt::Signature &sig);
    // A lone signature; answers the key it was attached to, or null.
    Key *import_signature(const pgp::pkt::Signature &sig, pgp_sig_import_status_t *status);

    // A reference to the removed key is dead afterwards.
    bool remove_key(const Key &key, bool subkeys = false);

    // The first key after `after` (from the start without one) that the search matches.
    Key *search(const KeySearch &search, Key *after = nullptr);
};

} // namespace qel

#endif
