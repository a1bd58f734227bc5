// Whether a key record that the library holds a pointer to is still in the object's stores.
// Application callbacks (key and password providers, signature-removal callbacks) may unload
// keys; the exported functions that call them look again before following such a pointer.
#ifndef QEL_LIB_FFI_KEY_HELD_H
#define QEL_LIB_FFI_KEY_HELD_H

#include "lib/ffi-types.h"
#include "lib/fingerprint.h"
#include "lib/key.h"

// True when the public or the secret store holds exactly `key` under `fp` (taken from the key
// before the callback ran). Only the address is compared: `key` may name freed memory.
inline bool
ffi_key_still_held(qel_ffi_st *ffi, const qel::Key *key, const pgp::Fingerprint &fp)
{
    return ffi->public_store->get_key(fp) == key || ffi->secret_store->get_key(fp) == key;
}

#endif
