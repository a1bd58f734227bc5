// The C interface's name tables: the names callers use for algorithms, turned into ids and
// back by every exported function that takes or gives one. Looked up ignoring ASCII case.
#ifndef QEL_LIB_FFI_VERSION_H
#define QEL_LIB_FFI_VERSION_H

#include "lib/id_str_pair.h"

extern const id_str_pair ffi_symm_alg_map[];
extern const id_str_pair ffi_aead_alg_map[];
extern const id_str_pair ffi_pubkey_alg_map[];
extern const id_str_pair ffi_hash_alg_map[];
extern const id_str_pair ffi_z_alg_map[];

// The hashes the C interface accepts for signatures, certifications, key generation and S2K.
bool ffi_hash_usable(int alg) noexcept;
// The public-key algorithms the C interface can work with.
bool ffi_pubkey_supported(int alg) noexcept;

#endif
