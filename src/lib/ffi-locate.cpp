// Exported: locating a key by identifier and iterating over the identifiers of both stores.
#include <cstring>
#include <memory>
#include <string>

#include "lib/crypto/mem.h"
#include "lib/ffi-locate.h"
#include "lib/logging.h"

qel_key_handle_st *
ffi_key_handle_new(qel_ffi_st *ffi, qel::Key *pub, qel::Key *sec)
{
    auto *handle = new qel_key_handle_st();
    handle->ffi = ffi;
    handle->public_key = pub;
    handle->secret_key = sec;
    if (pub || sec) {
        handle->fp = pub ? pub->fp() : sec->fp();
    }
    return handle;
}

bool
call_key_callback(qel_ffi_st *ffi, const qel::KeySearch &search, bool secret)
{
    if (!ffi->key_cb) {
        return false;
    }
    std::string type = search.name();
    std::string value = search.value();
    ffi->key_cb(ffi, ffi->key_cb_ctx, type.c_str(), value.c_str(), secret);
    return true;
}

qel::Key *
find_key(qel_ffi_st *           ffi,
         const qel::KeySearch &search,
         bool                   secret,
         bool                   try_callback,
         qel::Key *             after)
{
    qel::KeyStore &store = secret ? *ffi->secret_store : *ffi->public_store;
    if (qel::Key *key = store.search(search, after)) {
        return key;
    }
    if (!try_callback || !call_key_callback(ffi, search, secret)) {
        return nullptr;
    }
    // The callback may have added keys to this very store: search it afresh. Keys live in a
    // list, so `after` still names the same key.
    return store.search(search, after);
}

namespace {

// The all-zero key ID stands for a hidden recipient and would match every key.
bool
names_no_key(const qel::KeySearch &search)
{
    auto *byid = dynamic_cast<const qel::KeyIDSearch *>(&search);
    return byid && byid->hidden();
}

qel::KeyStore *
first_store(qel_ffi_st *ffi)
{
    if (ffi->public_store->key_count()) {
        return ffi->public_store.get();
    }
    if (ffi->secret_store->key_count()) {
        return ffi->secret_store.get();
    }
    return nullptr;
}

// Moves to the next key, over to the secret store at the end of the public one; false at the
// end of the walk.
bool
next_key(qel_identifier_iterator_st *it)
{
    it->uid_index = 0;
    ++it->position;
    if (it->position != it->store->keys.end()) {
        return true;
    }
    qel::KeyStore *sec = it->ffi->secret_store.get();
    if (it->store != sec && sec->key_count()) {
        it->store = sec;
        it->position = sec->keys.begin();
        return true;
    }
    it->store = nullptr;
    return false;
}

// Settles on a key with a user ID at or after the current place (user-ID walks only).
bool
skip_keys_without_uids(qel_identifier_iterator_st *it)
{
    while (it->uid_index >= it->position->uid_count()) {
        if (!next_key(it)) {
            return false;
        }
    }
    return true;
}

bool
key_iter_next_item(qel_identifier_iterator_st *it)
{
    if (!it->store) {
        return false;
    }
    if (it->type != qel::KeySearch::Type::UserID) {
        return next_key(it);
    }
    it->uid_index++;
    return skip_keys_without_uids(it);
}

void
key_iter_first_item(qel_identifier_iterator_st *it)
{
    it->store = first_store(it->ffi);
    it->uid_index = 0;
    if (!it->store) {
        return;
    }
    it->position = it->store->keys.begin();
    if (it->type == qel::KeySearch::Type::UserID) {
        skip_keys_without_uids(it);
    }
}

void
key_iter_get_item(qel_identifier_iterator_st *it)
{
    const qel::Key &key = *it->position;
    switch (it->type) {
    case qel::KeySearch::Type::KeyID:
        it->current = qel::bin_to_hex(key.keyid().data(), key.keyid().size());
        break;
    case qel::KeySearch::Type::Fingerprint:
        it->current = qel::bin_to_hex(key.fp().data(), key.fp().size());
        break;
    case qel::KeySearch::Type::Grip:
        it->current = qel::bin_to_hex(key.grip().data(), key.grip().size());
        break;
    case qel::KeySearch::Type::UserID:
        it->current =
          it->uid_index < key.uid_count() ? key.get_uid(it->uid_index).str : std::string();
        break;
    default:
        it->current.clear();
        break;
    }
}

} // namespace

extern "C" QEL_API qel_result_t
qel_locate_key(qel_ffi_t ffi, const char *identifier_type, const char *identifier,
               qel_key_handle_t *handle)
{
    if (!ffi || !identifier_type || !identifier || !handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        std::unique_ptr<qel::KeySearch> search =
          qel::KeySearch::create(identifier_type, identifier);
        if (!search) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *handle = nullptr;
        if (names_no_key(*search)) {
            return QEL_SUCCESS;
        }
        qel::Key *pub = ffi->public_store->search(*search);
        qel::Key *sec = ffi->secret_store->search(*search);
        if (pub || sec) {
            *handle = ffi_key_handle_new(ffi, pub, sec);
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_identifier_iterator_create(qel_ffi_t ffi, qel_identifier_iterator_t *it,
                               const char *identifier_type)
{
    if (!ffi || !it || !identifier_type) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel::KeySearch::Type type = qel::KeySearch::find_type(identifier_type);
        if (type == qel::KeySearch::Type::Unknown) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        auto iter = std::make_unique<qel_identifier_iterator_st>();
        iter->ffi = ffi;
        iter->type = type;
        key_iter_first_item(iter.get());
        *it = iter.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_identifier_iterator_next(qel_identifier_iterator_t it, const char **identifier)
{
    if (!it || !identifier) {
        return QEL_ERROR_NULL_POINTER;
    }
    *identifier = nullptr;
    try {
        while (it->store) {
            key_iter_get_item(it);
            if (it->current.empty()) {
                // An item that cannot be handed out (an empty user ID) is passed, so that the
                // next call goes on with the rest instead of failing here for ever.
                key_iter_next_item(it);
                return QEL_ERROR_UNKNOWN;
            }
            if (it->returned.insert(it->current).second) {
                *identifier = it->current.c_str();
                key_iter_next_item(it);
                return QEL_SUCCESS;
            }
            key_iter_next_item(it);
        }
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_identifier_iterator_destroy(qel_identifier_iterator_t it)
{
    delete it;
    return QEL_SUCCESS;
}
