// Exported: the verification and decryption operation (creation, flags, execution, destruction,
// qel_decrypt), with the reader callbacks that collect its results and the key provider that
// walks the secret keys for a hidden recipient.
#include "lib/ffi-op-verify.h"

#include <cstring>
#include <exception>
#include <new>

#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/ffi-io.h"
#include "lib/ffi-locate.h"
#include "lib/ffi-op.h"
#include "lib/logging.h"
#include "packets/stream-parse.h"

namespace {

constexpr uint32_t FLAG_SKIP_SIG_ERRORS = 1u;
constexpr uint32_t FLAG_REQUIRE_ALL_VALID = 2u;
constexpr uint32_t FLAG_HIDDEN_ALLOWED = 4u;

// The secret-key walk offered to hidden recipients during one execute.
struct DecryptKeyState {
    qel_op_verify_st *op = nullptr;
    bool              walk_started = false;
    bool              walk_ended = false;
    qel::Key *        last_hidden = nullptr;
};

bool
is_hidden_request(const pgp_key_request_ctx_t &req)
{
    if (!req.secret || (req.search.type() != qel::KeySearch::Type::KeyID)) {
        return false;
    }
    return static_cast<const qel::KeyIDSearch &>(req.search).hidden();
}

// Every retry of the reader on a hidden recipient gets the next secret key of the store.
qel::Key *
ffi_decrypt_key_provider(const pgp_key_request_ctx_t *req, void *userdata)
{
    auto *state = static_cast<DecryptKeyState *>(userdata);
    if (!req || !state || !state->op) {
        return nullptr;
    }
    qel_ffi_st *ffi = state->op->ffi;
    if (!is_hidden_request(*req)) {
        return ffi_key_provider(req, ffi);
    }
    if (!state->op->hidden_allowed || state->walk_ended) {
        return nullptr;
    }
    if (!state->walk_started) {
        state->walk_started = true;
        state->last_hidden = nullptr;
        call_key_callback(ffi, req->search, true);
    }
    qel::Key *key = ffi->secret_store->search(req->search, state->last_hidden);
    if (!key && call_key_callback(ffi, req->search, true)) {
        key = ffi->secret_store->search(req->search, state->last_hidden);
    }
    state->last_hidden = key;
    state->walk_ended = !key;
    return key;
}

qel_op_verify_st &
op_of(void *param)
{
    return *static_cast<qel_op_verify_st *>(param);
}

qel_symenc_handle_st
symenc_of(const pgp_sk_sesskey_t &skesk)
{
    qel_symenc_handle_st rec;
    rec.cipher_alg = skesk.alg;
    rec.s2k_hash = skesk.s2k.hash_alg;
    rec.s2k_specifier = skesk.s2k.specifier;
    rec.s2k_iterations = 1;
    if (skesk.s2k.specifier == PGP_S2KS_ITERATED_AND_SALTED) {
        // Packets carry the coded count byte; a raw count is taken as it is.
        rec.s2k_iterations =
          skesk.s2k.iterations < 256 ?
            static_cast<uint32_t>(
              pgp_s2k_decode_iterations(static_cast<uint8_t>(skesk.s2k.iterations))) :
            skesk.s2k.iterations;
    }
    rec.aead_alg = skesk.version == PGP_V5 ? skesk.aalg : PGP_AEAD_NONE;
    return rec;
}

bool
qel_verify_src_provider(pgp_parse_handler_t *handler, pgp_source_t *src)
{
    qel_op_verify_st &op = op_of(handler->param);
    if (!op.signed_data) {
        return false;
    }
    // The reader closes what it is given: the input keeps an empty, closed source.
    *src = std::move(op.signed_data->source);
    op.signed_data->source = pgp_source_t{};
    return true;
}

bool
qel_verify_dest_provider(pgp_parse_handler_t *    handler,
                         pgp_dest_t **            dst,
                         bool *                   closedst,
                         const pgp_literal_hdr_t *hdr)
{
    qel_op_verify_st &op = op_of(handler->param);
    if (!op.output) {
        return false;
    }
    if (op.unprotected_layer) {
        QEL_LOG_FD(op.ffi->log(), "Refusing encrypted data without integrity protection.");
        op.refused_unprotected = true;
        return false;
    }
    *dst = &op.output->dest;
    // The output is the caller's: execute flushes it and decides whether it is kept.
    *closedst = false;
    op.literal_hdr = hdr ? *hdr : pgp_literal_hdr_t{};
    return true;
}

void
qel_verify_on_recipients(const std::vector<pgp_pk_sesskey_t> &pkesks,
                         const std::vector<pgp_sk_sesskey_t> &skesks,
                         void *                               param)
{
    qel_op_verify_st &op = op_of(param);
    op.encryption_layers++;
    if (op.encryption_layers > 1) {
        return;
    }
    try {
        op.pk_recipients.clear();
        for (const auto &pkesk : pkesks) {
            op.pk_recipients.push_back({pkesk.key_id, pkesk.alg});
        }
        op.pw_recipients.clear();
        for (const auto &skesk : skesks) {
            op.pw_recipients.push_back(symenc_of(skesk));
        }
    } catch (const std::exception &e) {
        QEL_LOG_FD(op.ffi->log(), "%s", e.what());
    }
}

void
qel_verify_on_decryption_start(pgp_pk_sesskey_t *pkesk, pgp_sk_sesskey_t *skesk, void *param)
{
    qel_op_verify_st &op = op_of(param);
    if (op.encryption_layers > 1) {
        return;
    }
    if (pkesk) {
        op.used_pk_recipient.reset(new (std::nothrow) qel_recipient_handle_st{pkesk->key_id, pkesk->alg});
    } else if (skesk) {
        op.used_pw_recipient.reset(new (std::nothrow) qel_symenc_handle_st(symenc_of(*skesk)));
    } else {
        QEL_LOG_FD(op.ffi->log(), "Warning! Both pubenc and symenc are NULL.");
    }
}

void
qel_verify_on_decryption_info(bool mdc, pgp_aead_alg_t aalg, pgp_symm_alg_t salg, void *param)
{
    qel_op_verify_st &op = op_of(param);
    if (!mdc && (aalg == PGP_AEAD_NONE)) {
        op.unprotected_layer = true;
    }
    if (op.encryption_layers > 1) {
        return;
    }
    op.has_mdc = mdc;
    op.aead_alg = aalg;
    op.cipher_alg = salg;
    op.was_encrypted = true;
}

void
qel_verify_on_decryption_done(bool validated, void *param)
{
    // Layers finish innermost first: the last report is the outermost layer's, the one whose
    // recipients and cipher were recorded.
    qel_op_verify_st &op = op_of(param);
    op.decryption_ok = validated;
    op.integrity_failed = op.integrity_failed || !validated;
}

void
qel_op_verify_on_signatures(const std::vector<qel::SignatureInfo> &sigs, void *param)
{
    qel_op_verify_st &op = op_of(param);
    // Each signed layer reports when it finishes, innermost first: a later report adds to the
    // earlier ones instead of replacing them.
    const size_t first = op.signatures.size();
    try {
        op.signatures.resize(first + sigs.size());
        // Nothing reads as valid before its own outcome is filled in.
        for (size_t i = first; i < op.signatures.size(); i++) {
            op.signatures[i].ffi = op.ffi;
            op.signatures[i].status = QEL_ERROR_INVALID_SIGNATURE;
        }
        for (size_t i = 0; i < sigs.size(); i++) {
            auto &res = op.signatures[first + i];
            if (sigs[i].sig) {
                res.sig_packet = *sigs[i].sig;
            }
            res.error_codes = sigs[i].validity.errors();
            res.was_validated = sigs[i].validity.validated();
            res.status = ffi_verify_sig_status(res.was_validated, res.error_codes);
        }
    } catch (const std::exception &e) {
        QEL_LOG_FD(op.ffi->log(), "%s", e.what());
    }
}

// Whether the reader's failure `res` means that the encrypted data was damaged: the layer said
// so when it finished, or the key search met nothing but data that failed its check, or the
// decrypted data could not be read on (a failed check while reading, a broken packet inside).
// Never a question of keys, passwords or the output, nor an exception that the reader caught.
bool
is_data_failure(const qel_op_verify_st &op, qel_result_t res)
{
    const bool opened = op.used_pk_recipient || op.used_pw_recipient;
    switch (res) {
    case QEL_ERROR_BAD_STATE:
        return op.integrity_failed || !opened;
    case QEL_ERROR_UNKNOWN:
    case QEL_ERROR_BAD_FORMAT:
    case QEL_ERROR_NOT_ENOUGH_DATA:
    case QEL_ERROR_EOF:
        return opened;
    default:
        return false;
    }
}

// Drops what this execute put into the output: nothing more of it is written, the output is
// not kept, and decrypted data written into memory is wiped and no longer reported.
void
discard_output(qel_output_st *out, size_t mem_start) noexcept
{
    out->keep = false;
    pgp_dest_t &dst = out->dest;
    if (dst.cache_len) {
        secure_clear(dst.cache.data(), dst.cache_len);
        dst.cache_len = 0;
    }
    if (dst.type != PGP_STREAM_MEMORY) {
        return;
    }
    auto * mem = static_cast<uint8_t *>(mem_dest_get_memory(&dst));
    size_t held = mem_dest_held(&dst);
    if (mem && (held > mem_start)) {
        secure_clear(mem + mem_start, held - mem_start);
    }
    if (dst.bytes_written > mem_start) {
        dst.bytes_written = mem_start;
    }
}

// Decides whether the output is kept; until then (an exception) it is discarded, so that
// nothing of a partial plaintext is left behind.
class OutputDecision {
    qel_output_st *out_;
    size_t         mem_start_ = 0;
    bool           decided_ = false;

  public:
    explicit OutputDecision(qel_output_st *out) : out_(out)
    {
        if (out_ && (out_->dest.type == PGP_STREAM_MEMORY)) {
            mem_start_ = mem_dest_held(&out_->dest);
        }
    }
    OutputDecision(const OutputDecision &) = delete;
    OutputDecision &operator=(const OutputDecision &) = delete;
    ~OutputDecision()
    {
        if (out_ && !decided_) {
            discard_output(out_, mem_start_);
        }
    }

    // The operation's result, or the output's write error once what it holds is handed on.
    qel_result_t decide(qel_result_t res)
    {
        decided_ = true;
        if (!out_) {
            return res;
        }
        if (res == QEL_SUCCESS) {
            dst_flush(&out_->dest);
            res = out_->dest.write_error;
        }
        if (res == QEL_SUCCESS) {
            out_->keep = true;
        } else {
            discard_output(out_, mem_start_);
        }
        return res;
    }
};

} // namespace

qel_result_t
ffi_verify_sig_status(bool validated, const std::vector<qel_result_t> &errors)
{
    if (validated && errors.empty()) {
        return QEL_SUCCESS;
    }
    if ((errors.size() == 1) && (errors[0] == QEL_ERROR_SIG_PARSE_ERROR)) {
        return QEL_ERROR_UNKNOWN_SIGNATURE;
    }
    for (qel_result_t err : errors) {
        if ((err == QEL_ERROR_SIG_FROM_FUTURE) || (err == QEL_ERROR_SIG_EXPIRED)) {
            continue;
        }
        if ((err == QEL_ERROR_SIG_NO_SIGNER_KEY) && (errors.size() == 1)) {
            return QEL_ERROR_KEY_NOT_FOUND;
        }
        return QEL_ERROR_INVALID_SIGNATURE;
    }
    return errors.empty() ? QEL_ERROR_INVALID_SIGNATURE : QEL_ERROR_EXPIRED_SIGNATURE;
}

qel_op_verify_st *
ffi_op_verify_new(qel_ffi_st *ffi)
{
    auto *op = new qel_op_verify_st();
    op->ffi = ffi;
    ffi_op_ctx_init(op->ctx, ffi);
    return op;
}

qel_result_t
ffi_op_verify_run(qel_op_verify_st &op)
{
    OutputDecision  output(op.output);
    DecryptKeyState keys;
    keys.op = &op;
    const qel::KeyProvider key_provider(ffi_decrypt_key_provider, &keys);

    pgp_parse_handler_t handler;
    handler.password_provider = &op.ffi->password_provider;
    handler.key_provider = &key_provider;
    handler.dest_provider = qel_verify_dest_provider;
    handler.src_provider = qel_verify_src_provider;
    handler.on_recipients = qel_verify_on_recipients;
    handler.on_decryption_start = qel_verify_on_decryption_start;
    handler.on_decryption_info = qel_verify_on_decryption_info;
    handler.on_decryption_done = qel_verify_on_decryption_done;
    handler.on_signatures = qel_op_verify_on_signatures;
    handler.ctx = &op.ctx;
    handler.param = &op;

    qel_result_t res = process_pgp_source(&handler, op.input->source);

    // The caller sees which key a hidden recipient turned out to be.
    if (keys.walk_started && keys.last_hidden && op.used_pk_recipient &&
        (op.used_pk_recipient->keyid == pgp::KeyID{})) {
        op.used_pk_recipient->keyid = keys.last_hidden->keyid();
    }
    if (op.refused_unprotected) {
        res = QEL_ERROR_DECRYPTION_FAILED;
    } else if (op.was_encrypted && !op.decryption_ok) {
        if (res == QEL_SUCCESS) {
            // Only data without integrity protection decrypts without being proven intact.
            QEL_LOG_FD(op.ffi->log(), "Refusing encrypted data without integrity protection.");
            res = QEL_ERROR_DECRYPTION_FAILED;
        } else if (is_data_failure(op, res)) {
            res = QEL_ERROR_DECRYPTION_FAILED;
        }
    }
    if (op.skip_sig_errors && (res == QEL_ERROR_INVALID_SIGNATURE) && op.decryption_ok) {
        res = QEL_SUCCESS;
    }
    if (op.require_all_valid && (res == QEL_SUCCESS)) {
        for (const auto &sig : op.signatures) {
            if (sig.status != QEL_SUCCESS) {
                res = QEL_ERROR_INVALID_SIGNATURE;
                break;
            }
        }
    }
    return output.decide(res);
}

extern "C" QEL_API qel_result_t
qel_op_verify_create(qel_op_verify_t *op, qel_ffi_t ffi, qel_input_t input, qel_output_t output)
{
    if (!op || !ffi || !input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_op_verify_st *rec = ffi_op_verify_new(ffi);
        rec->input = input;
        rec->output = output;
        *op = rec;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_verify_detached_create(qel_op_verify_t *op,
                              qel_ffi_t        ffi,
                              qel_input_t      signed_data,
                              qel_input_t      signature)
{
    if (!op || !ffi || !signed_data || !signature) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_op_verify_st *rec = ffi_op_verify_new(ffi);
        rec->input = signature;
        rec->signed_data = signed_data;
        rec->ctx.detached = true;
        *op = rec;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_verify_set_flags(qel_op_verify_t op, uint32_t flags)
{
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    op->skip_sig_errors = flags & FLAG_SKIP_SIG_ERRORS;
    op->require_all_valid = flags & FLAG_REQUIRE_ALL_VALID;
    op->hidden_allowed = flags & FLAG_HIDDEN_ALLOWED;
    const uint32_t unknown =
      flags & ~(FLAG_SKIP_SIG_ERRORS | FLAG_REQUIRE_ALL_VALID | FLAG_HIDDEN_ALLOWED);
    if (unknown) {
        QEL_LOG_FD(op->ffi->log(), "Unknown operation flags: %x", unknown);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_op_verify_execute(qel_op_verify_t op)
{
    if (!op) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        if (op->executed) {
            // A second run would read a spent input and throw away the first run's output
            // and the results already handed out.
            QEL_LOG_FD(op->ffi->log(), "Operation was already executed");
            return QEL_ERROR_BAD_STATE;
        }
        op->executed = true;
        return ffi_op_verify_run(*op);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_verify_destroy(qel_op_verify_t op)
{
    delete op;
    return QEL_SUCCESS;
}

extern "C" QEL_API qel_result_t
qel_decrypt(qel_ffi_t ffi, qel_input_t input, qel_output_t output)
{
    if (!ffi || !input || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        std::unique_ptr<qel_op_verify_st> op(ffi_op_verify_new(ffi));
        op->input = input;
        op->output = output;
        op->skip_sig_errors = true;
        return ffi_op_verify_run(*op);
    }
    FFI_GUARD
}
