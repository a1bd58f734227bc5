// How the library asks for a key it does not hold: a search criterion (key ID, fingerprint, grip
// or user ID) handed with the operation and the wanted secret-ness to a key provider, a callback
// with user data. Ready providers answer from a list of keys, a chain of providers or a key store.
#ifndef QEL_LIB_KEY_PROVIDER_H
#define QEL_LIB_KEY_PROVIDER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/fingerprint.h"
#include "lib/types.h"

namespace qel {

class Key;

class KeySearch {
  public:
    enum class Type : uint32_t { Unknown = 0, KeyID = 1, Fingerprint = 2, Grip = 3, UserID = 4 };

    virtual Type        type() const;
    virtual bool        matches(const Key &key) const = 0;
    virtual std::string name() const = 0;
    virtual std::string value() const = 0;
    virtual ~KeySearch() = default;

    // Exact, case-sensitive names: "keyid", "fingerprint", "grip", "userid"; Unknown otherwise.
    static Type find_type(const std::string &name);
    static std::unique_ptr<KeySearch> create(const pgp::KeyID &keyid);
    static std::unique_ptr<KeySearch> create(const pgp::Fingerprint &fp);
    static std::unique_ptr<KeySearch> create(const pgp::KeyGrip &grip);
    // Null for an unknown name, a value that is not hex, or a wrong byte count.
    static std::unique_ptr<KeySearch> create(const std::string &name, const std::string &value);

  protected:
    explicit KeySearch(Type type) : type_(type) {}
    Type type_;
};

class KeyIDSearch : public KeySearch {
    pgp::KeyID keyid_;

  public:
    explicit KeyIDSearch(const pgp::KeyID &keyid);
    // The all-zero key ID (a hidden recipient) matches every key.
    bool        matches(const Key &key) const override;
    std::string name() const override;
    std::string value() const override;
    bool        hidden() const;
};

class KeyFingerprintSearch : public KeySearch {
    pgp::Fingerprint fp_;

  public:
    explicit KeyFingerprintSearch(const pgp::Fingerprint &fp);
    bool                    matches(const Key &key) const override;
    std::string             name() const override;
    std::string             value() const override;
    const pgp::Fingerprint &get_fp() const;
};

class KeyGripSearch : public KeySearch {
    pgp::KeyGrip grip_;

  public:
    explicit KeyGripSearch(const pgp::KeyGrip &grip);
    // A key whose grip could not be computed never matches.
    bool        matches(const Key &key) const override;
    std::string name() const override;
    std::string value() const override;
};

class KeyUIDSearch : public KeySearch {
    std::string uid_;

  public:
    explicit KeyUIDSearch(const std::string &uid);
    // Valid user IDs only.
    bool        matches(const Key &key) const override;
    std::string name() const override;
    std::string value() const override;
};

} // namespace qel

// One key request; lives on the caller's stack for one call.
typedef struct pgp_key_request_ctx_t {
    pgp_op_t               op;
    bool                   secret;
    const qel::KeySearch &search;

    pgp_key_request_ctx_t(pgp_op_t anop, bool sec, const qel::KeySearch &srch)
        : op(anop), secret(sec), search(srch)
    {
    }
} pgp_key_request_ctx_t;

// Answers a key the provider keeps owning, or null.
typedef qel::Key *pgp_key_callback_t(const pgp_key_request_ctx_t *ctx, void *userdata);

namespace qel {

class KeyProvider {
  public:
    // Null means there is no provider.
    pgp_key_callback_t *callback;
    void *              userdata;

    KeyProvider(pgp_key_callback_t *cb = nullptr, void *ud = nullptr) : callback(cb), userdata(ud) {}

    // Only a key that matches the search and has the wanted secret-ness is answered.
    Key *request_key(const KeySearch &search, pgp_op_t op = PGP_OP_UNKNOWN, bool secret = false) const;
};

} // namespace qel

// User data: std::vector<qel::Key *>.
qel::Key *qel_key_provider_key_ptr_list(const pgp_key_request_ctx_t *ctx, void *userdata);
// User data: an array of qel::KeyProvider pointers ended by a null pointer.
qel::Key *qel_key_provider_chained(const pgp_key_request_ctx_t *ctx, void *userdata);
// User data: a qel::KeyStore.
qel::Key *qel_key_provider_store(const pgp_key_request_ctx_t *ctx, void *userdata);

#endif
