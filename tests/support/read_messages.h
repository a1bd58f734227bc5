// Helpers of the message-reader tests: one call that runs process_pgp_source over bytes with a
// table of callbacks that records everything the reader reports (recipients, the packet that
// gave the session key, decryption info and result, signatures, the literal header, each
// password request), so that tests assert on what a caller of the reader really sees.
#ifndef QEL_TESTS_SUPPORT_READ_MESSAGES_H
#define QEL_TESTS_SUPPORT_READ_MESSAGES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/key-provider.h"
#include "lib/types.h"
#include "packets/literal_hdr.h"
#include "packets/stream-ctx.h"
#include "packets/stream-sesskey.h"
#include "support/gnupg_home.h"

namespace read_test {

using qel_test::bytes;

// What the reader is given besides the input.
struct ReadOptions {
    // Answers to message-password requests (PGP_OP_DECRYPT_SYM), in order; a request past the
    // last one is refused.
    std::vector<std::string> passwords;
    // Answer to every request to unlock a secret key (PGP_OP_DECRYPT); none refuses.
    std::optional<std::string> key_password;
    // No password provider at all (null in the table).
    bool no_password_provider = false;
    // Keys asked for by the reader; null leaves the table's key provider null.
    const qel::KeyProvider *keys = nullptr;
    // A detached verification: the signed data that src_provider hands out.
    std::optional<bytes> detached_data;
    // The security context; null: a default one owned by the call.
    qel::SecurityContext *sec_ctx = nullptr;
    // dest_provider refuses (then the read must fail with QEL_ERROR_FILE_WRITE).
    bool refuse_dest = false;
    // The destination fails its writes after this many bytes.
    std::optional<size_t> fail_dest_after;
    // The destination caches what it is given, as a file destination does, so that a failing
    // write shows only when the cache is handed on.
    bool cached_dest = false;
    // Input pieces of at most this many bytes per read of the caller's source (exercises
    // boundaries inside the layers); SIZE_MAX for one memory source.
    size_t input_piece = SIZE_MAX;
};

// One signature as on_signatures reported it.
struct SigReport {
    bool                      has_sig = false; // false: the packet did not parse
    bool                      validated = false;
    bool                      valid = false; // validated with no errors
    std::vector<qel_result_t> errors;
    // From the signature, when there is one.
    pgp_sig_type_t   type{};
    pgp_hash_alg_t   halg{};
    pgp_pubkey_alg_t palg{};
    std::string      keyid;  // upper-case hex, empty when the signature names none
    uint32_t         created = 0;
};

// Everything the reader reported during one call.
struct ReadReport {
    qel_result_t ret = QEL_ERROR_UNKNOWN;
    bytes        out;  // what reached the destination (also when discarded)
    bool         dest_discarded = false;
    std::string  log;  // the diagnostics written during the call
    // dest_provider was called: with a header (copied) or with none.
    bool                             dest_asked = false;
    std::optional<pgp_literal_hdr_t> literal_hdr;
    // on_recipients, per encrypted layer.
    int                           recipients_calls = 0;
    std::vector<pgp_pk_sesskey_t> pkesks;
    std::vector<pgp_sk_sesskey_t> skesks;
    // on_decryption_start: index into pkesks or skesks of the packet that gave the key.
    std::optional<size_t> start_pkesk;
    std::optional<size_t> start_skesk;
    // on_decryption_info, last call.
    int            info_calls = 0;
    bool           info_mdc = false;
    pgp_aead_alg_t info_aalg = PGP_AEAD_NONE;
    pgp_symm_alg_t info_salg = PGP_SA_UNKNOWN;
    // on_decryption_done, last call.
    std::optional<bool> done_validated;
    // on_signatures: calls, and the records of the last call.
    int                    signatures_calls = 0;
    std::vector<SigReport> sigs;
    // The records of every on_signatures call, in call order (one call per signed layer).
    std::vector<std::vector<SigReport>> sig_calls;
    // Bytes the destination had taken when on_signatures was last called.
    size_t out_at_signatures = 0;
    // Password requests of each kind.
    int sym_password_requests = 0;
    int key_password_requests = 0;
};

// Runs process_pgp_source over `msg` with a qel_ctx_t whose detached flag follows
// `opts.detached_data`.
ReadReport read_message(const bytes &msg, const ReadOptions &opts = {});

} // namespace read_test

#endif
