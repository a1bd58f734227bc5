// Search criteria for keys, the provider call with its acceptance rule, and the providers over
// a list of keys, a chain of providers and a key store.
#include "lib/key-provider.h"

#include <algorithm>
#include <map>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/key.h"
#include "lib/logging.h"

namespace qel {

namespace {

template <typename T>
bool
all_zero(const T &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

} // namespace

KeySearch::Type
KeySearch::type() const
{
    return type_;
}

KeySearch::Type
KeySearch::find_type(const std::string &name)
{
    // Built once, on the first call, and only read afterwards.
    static const std::map<std::string, Type> types = {
      {"keyid", Type::KeyID},
      {"fingerprint", Type::Fingerprint},
      {"grip", Type::Grip},
      {"userid", Type::UserID},
    };
    auto it = types.find(name);
    return it == types.end() ? Type::Unknown : it->second;
}

std::unique_ptr<KeySearch>
KeySearch::create(const pgp::KeyID &keyid)
{
    return std::make_unique<KeyIDSearch>(keyid);
}

std::unique_ptr<KeySearch>
KeySearch::create(const pgp::Fingerprint &fp)
{
    return std::make_unique<KeyFingerprintSearch>(fp);
}

std::unique_ptr<KeySearch>
KeySearch::create(const pgp::KeyGrip &grip)
{
    return std::make_unique<KeyGripSearch>(grip);
}

// Builds a criterion from text. The name picks the type, the value is decoded from hex except for
// a user ID, and the overload for the decoded type makes the object.
std::unique_ptr<KeySearch>
KeySearch::create(const std::string &name, const std::string &value)
{
    Type type = find_type(name);
    if (type == Type::Unknown) {
        return nullptr;
    }
    // Handled before the decoding, since a user ID is free text and is searched for exactly as
    // given.
    if (type == Type::UserID) {
        return std::make_unique<KeyUIDSearch>(value);
    }
    std::vector<uint8_t> bin = hex_to_bin(value);
    // No bytes means nothing to search by. This case returns null quietly, whereas the wrong
    // lengths below are also logged.
    if (bin.empty()) {
        return nullptr;
    }
    switch (type) {
    case Type::KeyID: {
        // The length must be right before the copy, which writes all of `bin` into an array of
        // fixed size.
        if (bin.size() != PGP_KEY_ID_SIZE) {
            QEL_LOG("Invalid keyid: %s", value.c_str());
            return nullptr;
        }
        pgp::KeyID keyid{};
        std::copy(bin.begin(), bin.end(), keyid.begin());
        return create(keyid);
    }
    case Type::Grip: {
        if (bin.size() != PGP_KEY_GRIP_SIZE) {
            QEL_LOG("Invalid grip: %s", value.c_str());
            return nullptr;
        }
        pgp::KeyGrip grip{};
        std::copy(bin.begin(), bin.end(), grip.begin());
        return create(grip);
    }
    case Type::Fingerprint:
        if (!pgp::Fingerprint::size_valid(bin.size())) {
            QEL_LOG("Invalid fingerprint: %s", value.c_str());
            return nullptr;
        }
        return create(pgp::Fingerprint(bin));
    default:
        return nullptr;
    }
}

KeyIDSearch::KeyIDSearch(const pgp::KeyID &keyid) : KeySearch(Type::KeyID), keyid_(keyid)
{
}

bool
KeyIDSearch::matches(const Key &key) const
{
    // A hidden ID gives nothing to compare, so each key is a candidate. With such a search
    // qel_key_provider_key_ptr_list answers its first key of the wanted secret-ness.
    return hidden() || (key.keyid() == keyid_);
}

std::string
KeyIDSearch::name() const
{
    return "keyid";
}

std::string
KeyIDSearch::value() const
{
    return bin_to_hex(keyid_.data(), keyid_.size());
}

bool
KeyIDSearch::hidden() const
{
    return all_zero(keyid_);
}

KeyFingerprintSearch::KeyFingerprintSearch(const pgp::Fingerprint &fp)
    : KeySearch(Type::Fingerprint), fp_(fp)
{
}

bool
KeyFingerprintSearch::matches(const Key &key) const
{
    return key.fp() == fp_;
}

std::string
KeyFingerprintSearch::name() const
{
    return "fingerprint";
}

std::string
KeyFingerprintSearch::value() const
{
    return bin_to_hex(fp_.data(), fp_.size());
}

// The reference is to the member, so it lives no longer than this search object.
const pgp::Fingerprint &
KeyFingerprintSearch::get_fp() const
{
    return fp_;
}

KeyGripSearch::KeyGripSearch(const pgp::KeyGrip &grip) : KeySearch(Type::Grip), grip_(grip)
{
}

bool
KeyGripSearch::matches(const Key &key) const
{
    // The grip of a key without a grip form reads as all zero: it names no key at all.
    return key.grip_valid() && (key.grip() == grip_);
}

std::string
KeyGripSearch::name() const
{
    return "grip";
}

std::string
KeyGripSearch::value() const
{
    return bin_to_hex(grip_.data(), grip_.size());
}

KeyUIDSearch::KeyUIDSearch(const std::string &uid) : KeySearch(Type::UserID), uid_(uid)
{
}

bool
KeyUIDSearch::matches(const Key &key) const
{
    // has_uid compares the whole string, so a search for "abc" does not find a user ID "abc def".
    return key.has_uid(uid_);
}

std::string
KeyUIDSearch::name() const
{
    return "userid";
}

std::string
KeyUIDSearch::value() const
{
    // The text as it was given, not hex as in the other criteria, so name() and value() can be fed
    // back to create().
    return uid_;
}

// Asks the callback once and holds its answer against the same criterion that was sent. An answer
// that does not fit gives null; the callback is not asked again for another key.
Key *
KeyProvider::request_key(const KeySearch &search, pgp_op_t op, bool secret) const
{
    if (!callback) {
        return nullptr;
    }
    // The context refers to `search` and does not own it, and both it and the reference are good
    // only while the callback runs.
    const pgp_key_request_ctx_t ctx(op, secret, search);
    Key *                       key = callback(&ctx, userdata);
    // A provider may answer whatever it likes: only a fitting key gets through.
    if (!key || !search.matches(*key) || (key->is_secret() != secret)) {
        return nullptr;
    }
    return key;
}

} // namespace qel

qel::Key *
qel_key_provider_key_ptr_list(const pgp_key_request_ctx_t *ctx, void *userdata)
{
    auto *keys = static_cast<std::vector<qel::Key *> *>(userdata);
    if (!ctx || !keys) {
        return nullptr;
    }
    for (qel::Key *key : *keys) {
        // Null entries are skipped, and when several keys fit, the first in list order wins.
        if (key && ctx->search.matches(*key) && (key->is_secret() == ctx->secret)) {
            return key;
        }
    }
    return nullptr;
}

qel::Key *
qel_key_provider_chained(const pgp_key_request_ctx_t *ctx, void *userdata)
{
    auto **providers = static_cast<qel::KeyProvider **>(userdata);
    // A list that starts with its terminator is an empty chain and answers null without a log
    // line.
    if (!ctx || !providers || !providers[0]) {
        return nullptr;
    }
    // The whole list is checked before anyone is asked: a chain with a hole is a set-up error,
    // and none of its providers answers.
    for (qel::KeyProvider **prov = providers; *prov; prov++) {
        if (!(*prov)->callback) {
            QEL_LOG("key provider %zu of the chain has no callback",
                    static_cast<size_t>(prov - providers));
            return nullptr;
        }
    }
    // The order of the array is the order of preference: the first provider to answer non-null
    // ends the walk, and later ones are not asked. The answer is passed on unchecked here;
    // request_key does the checking.
    for (qel::KeyProvider **prov = providers; *prov; prov++) {
        qel::Key *key = (*prov)->callback(ctx, (*prov)->userdata);
        if (key) {
            return key;
        }
    }
    return nullptr;
}

qel::Key *
qel_key_provider_store(const pgp_key_request_ctx_t *ctx, void *userdata)
{
    auto *store = static_cast<qel::KeyStore *>(userdata);
    if (!ctx || !store) {
        return nullptr;
    }
    // Each round hands the last key back to the store to go on from there. Stopping at the first
    // match would not do, since a public and a secret key can share a key ID, fingerprint, grip or
    // user ID, and only one of them has the wanted secret-ness.
    for (qel::Key *key = store->search(ctx->search); key;
         key = store->search(ctx->search, key)) {
        if (key->is_secret() == ctx->secret) {
            return key;
        }
    }
    return nullptr;
}
