// Key signatures made through the C interface: the common start of a new direct-key signature,
// certification or revocation, before its editors and signing.
#ifndef QEL_LIB_FFI_KEY_SIG_H
#define QEL_LIB_FFI_KEY_SIG_H

#include <cstdint>

#include "lib/ffi-signature.h"
#include "lib/key.h"
#include "lib/types.h"

// A new, unsigned signature of `type` by `signer` (a secret key) for `target`, held by a new
// owning handle. Certifications (0x10 to 0x13) need two primary keys, a direct-key signature a
// primary target; a revocation (0x20) becomes a subkey revocation (0x28) for a subkey target,
// which only the subkey's own primary key may make. QEL_ERROR_BAD_PARAMETERS for those
// refusals, QEL_ERROR_NOT_IMPLEMENTED for any other type. `uid` is the certified user ID's
// index, qel::PGP_UID_NONE for the others.
qel_result_t create_key_signature(qel_ffi_st *              ffi,
                                  qel::Key &                signer,
                                  qel::Key &                target,
                                  uint32_t                  uid,
                                  qel_signature_handle_st **out,
                                  pgp_sig_type_t            type);

#endif
