// Signature handles for the C interface: a stored key signature, a new key signature being made,
// or a document signature copied out of a verification; and single raw subpackets of one.
#ifndef QEL_LIB_FFI_SIGNATURE_H
#define QEL_LIB_FFI_SIGNATURE_H

#include "lib/ffi-types.h"
#include "lib/key.h"
#include "lib/signature.h"

struct qel_signature_handle_st {
    qel_ffi_st *    ffi = nullptr;
    // The key that holds the signature or will receive it; null for a document signature.
    qel::Key *      key = nullptr;
    qel::Signature *sig = nullptr;
    // The handle deletes `sig` when destroyed.
    bool own_sig = false;
    // `sig` is new and unsigned: it may be edited and signed.
    bool new_sig = false;
    // For a new signature, the fingerprint of `key`: the key may be unloaded before the signing,
    // which then looks for it again by this rather than following `key`.
    pgp::Fingerprint key_fp;
};

// One subpacket inside a signature's list; valid while the signature lives unchanged.
struct qel_signature_subpacket_st {
    const pgp::pkt::sigsub::Raw *sub = nullptr;
};

// A handle that does not own `sig`, a signature stored in `key`. QEL_ERROR_OUT_OF_MEMORY (with a
// log line) when the record cannot be made.
qel_result_t qel_key_return_signature(qel_ffi_st *              ffi,
                                      qel::Key *                key,
                                      qel::Signature *          sig,
                                      qel_signature_handle_st **out);

// Turns a revocation code name ("no", "superseded", "compromised", "retired"; null means "no")
// and a reason text (null means empty) into `revoke`; false, after a log line to the object's
// stream (standard error when `ffi` is null), for an unknown name or a code of 4 or more.
bool fill_revocation_reason(qel_ffi_st *     ffi,
                            qel::Revocation &revoke,
                            const char *     code,
                            const char *     reason);

#endif
