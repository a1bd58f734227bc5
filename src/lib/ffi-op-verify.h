// The verification and decryption operation of the C interface: its record, the records of the
// results it hands out, and the rule that turns a signature's validation outcome into a status.
#ifndef QEL_LIB_FFI_OP_VERIFY_H
#define QEL_LIB_FFI_OP_VERIFY_H

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/ffi-types.h"
#include "lib/signature.h"
#include "packets/literal_hdr.h"
#include "packets/stream-ctx.h"
#include "packets/stream-packet.h"
#include "packets/stream-sesskey.h"
#include "packets/stream-sig.h"

struct qel_input_st;
struct qel_output_st;

// One verified signature, owned by the operation.
struct qel_op_verify_signature_st {
    qel_ffi_st *ffi = nullptr;
    // A failure until the signature's outcome has been filled in.
    qel_result_t              status = QEL_ERROR_INVALID_SIGNATURE;
    std::vector<qel_result_t> error_codes;
    bool                      was_validated = false;
    pgp::pkt::Signature       sig_packet;
};

// One public-key recipient, owned by the operation.
struct qel_recipient_handle_st {
    pgp::KeyID       keyid{};
    pgp_pubkey_alg_t pk_alg{PGP_PKA_NOTHING};
};

// One password recipient, owned by the operation.
struct qel_symenc_handle_st {
    pgp_symm_alg_t      cipher_alg{PGP_SA_UNKNOWN};
    pgp_hash_alg_t      s2k_hash{PGP_HASH_UNKNOWN};
    pgp_s2k_specifier_t s2k_specifier{};
    // The decoded count; 1 when the S2K is not iterated.
    uint32_t       s2k_iterations{};
    pgp_aead_alg_t aead_alg{PGP_AEAD_NONE};
};

struct qel_op_verify_st {
    qel_ffi_st *ffi = nullptr;
    // The message, or the detached signature.
    qel_input_st *input = nullptr;
    // The signed data of a detached verification; its source is moved into the reader.
    qel_input_st *signed_data = nullptr;
    // Null for a detached verification.
    qel_output_st *output = nullptr;
    qel_ctx_t      ctx;

    std::vector<qel_op_verify_signature_st> signatures;
    pgp_literal_hdr_t                       literal_hdr{};

    // The outermost encryption layer.
    bool           was_encrypted = false;
    bool           has_mdc = false;
    bool           decryption_ok = false;
    pgp_aead_alg_t aead_alg = PGP_AEAD_NONE;
    pgp_symm_alg_t cipher_alg = PGP_SA_UNKNOWN;
    // A layer finished and was found not intact.
    bool integrity_failed = false;
    // Some encryption layer has no integrity protection: none of its data is handed out, since
    // no flag accepts it and a streamed output could not take it back.
    bool unprotected_layer = false;
    // Its data was refused its output.
    bool refused_unprotected = false;

    bool skip_sig_errors = false;
    bool require_all_valid = false;
    bool hidden_allowed = false;
    // Execute ran: the input is used up, and the results and the output's keep flag are final.
    bool executed = false;

    std::vector<qel_recipient_handle_st>     pk_recipients;
    std::unique_ptr<qel_recipient_handle_st> used_pk_recipient;
    std::vector<qel_symenc_handle_st>        pw_recipients;
    std::unique_ptr<qel_symenc_handle_st>    used_pw_recipient;
    uint64_t                                 encryption_layers = 0;
};

// The status of a signature from its validated flag and its validation codes, in order.
qel_result_t ffi_verify_sig_status(bool validated, const std::vector<qel_result_t> &errors);

// Makes the operation record (the settings start as for the writing operations).
qel_op_verify_st *ffi_op_verify_new(qel_ffi_st *ffi);

// Runs the reader over the operation's input with the operation's callbacks and gives the
// operation's result; the output, if any, is kept only on success.
qel_result_t ffi_op_verify_run(qel_op_verify_st &op);

#endif
