// Revocation signatures made for the C interface's key functions.
#ifndef QEL_LIB_FFI_KEY_REVOKE_H
#define QEL_LIB_FFI_KEY_REVOKE_H

#include "lib/ffi-types.h"
#include "lib/key.h"

// A revocation of `key` (0x20 for a primary key, 0x28 for a subkey) made by `revoker`, which is
// unlocked through the object's password provider when locked and locked again afterwards.
// `hash` null means SHA256; `code` and `reason` as fill_revocation_reason takes them.
qel_result_t qel_key_get_revocation(qel_ffi_st *         ffi,
                                    qel::Key &           key,
                                    qel::Key &           revoker,
                                    const char *         hash,
                                    const char *         code,
                                    const char *         reason,
                                    pgp::pkt::Signature &sig);

#endif
