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
// Signature types by the names the C interface gives them: "binary", "text", ..., "third-party".
extern const id_str_pair ffi_sig_type_map[];
// Revocation codes: "no" 0, "superseded" 1, "compromised" 2, "retired" 3, "no longer valid" 32.
extern const id_str_pair ffi_revocation_code_map[];
// Certification types: "generic" 0x10, "persona" 0x11, "casual" 0x12, "positive" 0x13.
extern const id_str_pair ffi_cert_type_map[];
// Key-server preference bits: 0x80 "no-modify".
extern const id_str_pair ffi_key_server_prefs_map[];
// S2K types: 0 "Simple", 1 "Salted", 3 "Iterated and salted".
extern const id_str_pair ffi_s2k_type_map[];
// Secret-key protection modes: "CFB", "CBC", "OCB".
extern const id_str_pair ffi_cipher_mode_map[];

// The hashes the C interface accepts for signatures, certifications, key generation and S2K.
bool ffi_hash_usable(int alg) noexcept;
// The public-key algorithms the C interface can work with.
bool ffi_pubkey_supported(int alg) noexcept;

#endif
