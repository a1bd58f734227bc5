// Packet dumps for the C interface, shared by the key and signature functions.
#ifndef QEL_LIB_FFI_DUMP_H
#define QEL_LIB_FFI_DUMP_H

#include <cstdint>
#include <optional>

#include "lib/ffi-types.h"
#include "lib/fingerprint.h"
#include "packets/stream-common.h"

// The JSON dump of every packet of `src` (flags: 1 values, 2 raw bytes, 4 grips; above 7 is
// QEL_ERROR_BAD_PARAMETERS) as a new pretty-printed string for qel_buffer_destroy. On failure
// `json` is left untouched.
qel_result_t qel_dump_src_to_json(pgp_source_t *src, uint32_t flags, char **json);

// The grip of the key with `fp` in the public store, else in the secret store.
std::optional<pgp::KeyGrip> qel_get_grip_by_fp(qel_ffi_st *ffi, const pgp::Fingerprint &fp);

#endif
