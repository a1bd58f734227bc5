// Key location for the C interface: the identifier iterator's record, the creation of key
// handles for found keys, and the store search that falls back to the application key callback.
#ifndef QEL_LIB_FFI_LOCATE_H
#define QEL_LIB_FFI_LOCATE_H

#include <cstddef>
#include <list>
#include <string>
#include <unordered_set>

#include "lib/ffi-types.h"
#include "lib/key-provider.h"
#include "lib/key.h"

struct qel_identifier_iterator_st {
    qel_ffi_st *                   ffi = nullptr;
    qel::KeySearch::Type           type = qel::KeySearch::Type::Unknown;
    // Null once the walk has ended.
    qel::KeyStore *                store = nullptr;
    std::list<qel::Key>::iterator  position;
    std::size_t                    uid_index = 0;
    std::unordered_set<std::string> returned;
    std::string                    current;
};

// A new key handle over keys that stay owned by their stores; either may be null.
qel_key_handle_st *ffi_key_handle_new(qel_ffi_st *ffi, qel::Key *pub, qel::Key *sec);

// Calls the application key callback (when one is set) for the search's identifier; true when
// it was called, whatever it did.
bool call_key_callback(qel_ffi_st *ffi, const qel::KeySearch &search, bool secret);

// Searches the secret or the public store after `after` (from the start when null); on a miss
// and with `try_callback`, asks the key callback and searches once more. The key belongs to its
// store. The callback may import into the store searched: keys stay where they are, and no
// position in the store is held across the call.
qel::Key *find_key(qel_ffi_st *           ffi,
                   const qel::KeySearch &search,
                   bool                   secret,
                   bool                   try_callback,
                   qel::Key *             after = nullptr);

#endif
