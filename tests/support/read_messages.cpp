/*
 * Drives the reader once per read_message call, with callbacks that all reach one CallState on
 * that call's stack. They copy what they are shown into the ReadReport, so tests can look at it
 * after the reader's own objects are gone. Input comes from a memory source or from one that deals
 * it out in small pieces, and output goes to a sink that writes straight into the report. The
 * state refers to the options and the report, so both must outlive it, and the source and any sink
 * still open are closed before it goes.
 */
#include "read_messages.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/crypto/mem.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-parse.h"
#include "packets/stream-sig.h"
#include "support/log_capture.h"

namespace read_test {

namespace {

// The state the callbacks reach through the handler's `param` (the providers, which get the
// handler, go through it too).
struct Recorder {
    // Held by reference: the callbacks write directly into the report that read_message returns.
    const ReadOptions &opts;
    ReadReport &       report;
    size_t             next_password = 0;
};

// Requests are counted before an answer is looked for, so refused ones show in the report too. An
// operation other than the two below is refused and not counted.
bool
answer_password(const pgp_password_ctx_t *ctx, char *password, size_t size, void *userdata)
{
    auto &rec = *static_cast<Recorder *>(userdata);
    const std::string *answer = nullptr;
    if (ctx->op == PGP_OP_DECRYPT_SYM) {
        rec.report.sym_password_requests++;
        if (rec.next_password < rec.opts.passwords.size()) {
            // Each request uses up one answer, even one that turns out too long for the buffer
            // below.
            answer = &rec.opts.passwords[rec.next_password++];
        }
    } else if (ctx->op == PGP_OP_DECRYPT) {
        rec.report.key_password_requests++;
        if (rec.opts.key_password) {
            answer = &*rec.opts.key_password;
        }
    }
    // The terminating zero needs room as well: an eight-character password takes a buffer of nine.
    if (!answer || (answer->size() >= size)) {
        return false;
    }
    std::memcpy(password, answer->c_str(), answer->size() + 1);
    return true;
}

/* A memory sink that keeps what it took after it is discarded, and can fail part way */

struct SinkParam {
    // Allocated by dest_provider and freed by sink_close. The bytes go to the report, which is how
    // they survive a discard.
    ReadReport *          report;
    std::optional<size_t> fail_after;
};

qel_result_t
sink_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *param = static_cast<SinkParam *>(dst->param);
    bytes &out = param->report->out;
    size_t take = len;
    // With a limit of 10 and 8 bytes held, a write of 5 stores 2 and fails. A write that reaches
    // the limit exactly still succeeds, and the comparison keeps the unsigned subtraction from
    // wrapping.
    if (param->fail_after) {
        size_t room = *param->fail_after > out.size() ? *param->fail_after - out.size() : 0;
        take = std::min(len, room);
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    out.insert(out.end(), data, data + take);
    return (take == len) ? QEL_SUCCESS : QEL_ERROR_FILE_WRITE;
}

void
sink_close(pgp_dest_t *dst, bool discard)
{
    auto *param = static_cast<SinkParam *>(dst->param);
    // A null `param` means the sink was closed before. read_message relies on the same mark to
    // tell whether it still has to close it.
    if (!param) {
        return;
    }
    param->report->dest_discarded = discard;
    delete param;
    dst->param = nullptr;
}

/* A source that hands out at most `piece` bytes per read, as a pipe does */

struct PieceParam {
    // Borrowed: the message must stay alive and unchanged until the source is closed.
    const bytes *data;
    size_t       pos;
    size_t       piece;
};

bool
piece_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto * param = static_cast<PieceParam *>(src->param);
    // Ten bytes in pieces of 4 come out as 4, 4, 2 and then 0. Zero bytes with a true result is
    // the end of the input, not an error.
    size_t n = std::min({len, param->piece, param->data->size() - param->pos});
    if (n) {
        std::memcpy(buf, param->data->data() + param->pos, n);
    }
    param->pos += n;
    *read = n;
    return true;
}

void
piece_close(pgp_source_t *src)
{
    delete static_cast<PieceParam *>(src->param);
    src->param = nullptr;
}

void
init_piece_src(pgp_source_t &src, const bytes &data, size_t piece)
{
    if (!init_src_common(&src, 0)) {
        throw std::bad_alloc();
    }
    // Owned by the source from here on and deleted in piece_close.
    src.param = new PieceParam{&data, 0, piece};
    src.read_fn = piece_read;
    src.close_fn = piece_close;
    src.type = PGP_STREAM_MEMORY;
}

/* The callbacks */

struct Sink {
    // Means something only once `made` is set, so `made` has to be tested before `dst` is looked
    // at.
    pgp_dest_t dst;
    bool       made = false;
};

// `handler.param` points at the whole of this, while the password callback gets only `rec`; each
// callback must cast to the type it was given.
struct CallState {
    Recorder rec;
    Sink     sink;
};

bool
dest_provider(pgp_parse_handler_t *handler, pgp_dest_t **dst, bool *closedst,
              const pgp_literal_hdr_t *hdr)
{
    auto &state = *static_cast<CallState *>(handler->param);
    ReadReport &report = state.rec.report;
    // Set before any refusal, so a test can tell a refused destination from one that was never
    // asked for.
    report.dest_asked = true;
    if (hdr) {
        report.literal_hdr = *hdr;
    }
    if (state.rec.opts.refuse_dest) {
        return false;
    }
    if (!init_dst_common(&state.sink.dst, 0)) {
        return false;
    }
    state.sink.dst.param = new SinkParam{&report, state.rec.opts.fail_dest_after};
    state.sink.dst.write_fn = sink_write;
    state.sink.dst.close_fn = sink_close;
    state.sink.dst.type = PGP_STREAM_MEMORY;
    // A cached sink gets write_through off, so `report.out` may lag behind what the reader has
    // written.
    state.sink.dst.write_through = !state.rec.opts.cached_dest;
    state.sink.made = true;
    *dst = &state.sink.dst;
    *closedst = true;
    return true;
}

bool
src_provider(pgp_parse_handler_t *handler, pgp_source_t *src)
{
    auto &state = *static_cast<CallState *>(handler->param);
    const auto &data = state.rec.opts.detached_data;
    if (!data) {
        return false;
    }
    // init_mem_src returns zero on success, hence the negation.
    return !init_mem_src(src, data->data(), data->size(), false);
}

CallState &
state_of(void *param)
{
    return *static_cast<CallState *>(param);
}

void
on_recipients(const std::vector<pgp_pk_sesskey_t> &pkesks,
              const std::vector<pgp_sk_sesskey_t> &skesks,
              void *                               param)
{
    ReadReport &report = state_of(param).rec.report;
    report.recipients_calls++;
    // Replaces the lists of an earlier layer, so the indexes found by on_decryption_start refer to
    // the latest call.
    report.pkesks = pkesks;
    report.skesks = skesks;
}

// Index of the packet among those on_recipients reported; the reader hands out pointers to its
// own copies, so they are matched by their contents.
template <typename T, typename Same>
std::optional<size_t>
index_of(const std::vector<T> &list, const T *pkt, Same same)
{
    if (!pkt) {
        return std::nullopt;
    }
    // The first match wins, so of two packets with equal contents the lower index is reported.
    for (size_t i = 0; i < list.size(); i++) {
        if (same(list[i], *pkt)) {
            return i;
        }
    }
    // Reported but not among the recipients: an index past the end says so.
    return list.size();
}

void
on_decryption_start(pgp_pk_sesskey_t *pkesk, pgp_sk_sesskey_t *skesk, void *param)
{
    ReadReport &report = state_of(param).rec.report;
    // Searches the lists that on_recipients stored, so that callback has to come first; with empty
    // lists a packet would get index 0, which is already past the end.
    report.start_pkesk = index_of(report.pkesks, pkesk, [](const auto &a, const auto &b) {
        return (a.key_id == b.key_id) && (a.alg == b.alg) && (a.material_buf == b.material_buf);
    });
    report.start_skesk = index_of(report.skesks, skesk, [](const auto &a, const auto &b) {
        // Each length is compared before its memcmp, so the bytes are compared only when both
        // sides have the same count.
        return (a.version == b.version) && (a.alg == b.alg) && (a.enckeylen == b.enckeylen) &&
               !std::memcmp(a.enckey, b.enckey, a.enckeylen) && (a.ivlen == b.ivlen) &&
               !std::memcmp(a.iv, b.iv, a.ivlen) &&
               !std::memcmp(a.s2k.salt, b.s2k.salt, sizeof(a.s2k.salt));
    });
}

void
on_decryption_info(bool mdc, pgp_aead_alg_t aalg, pgp_symm_alg_t salg, void *param)
{
    ReadReport &report = state_of(param).rec.report;
    report.info_calls++;
    report.info_mdc = mdc;
    report.info_aalg = aalg;
    report.info_salg = salg;
}

void
on_decryption_done(bool validated, void *param)
{
    // The optional stays empty when this is never called, which differs from a call with false.
    state_of(param).rec.report.done_validated = validated;
}

void
on_signatures(const std::vector<qel::SignatureInfo> &sigs, void *param)
{
    ReadReport &report = state_of(param).rec.report;
    report.signatures_calls++;
    // Shows how much output was already released when the signature results came. Bytes still in a
    // cached destination are not counted.
    report.out_at_signatures = report.out.size();
    report.sigs.clear();
    for (const auto &info : sigs) {
        SigReport sr;
        sr.has_sig = info.sig != nullptr;
        sr.validated = info.validity.validated();
        sr.valid = info.validity.valid();
        sr.errors = info.validity.errors();
        // A signature that did not parse has a null `sig`; its validity is still recorded and the
        // other fields keep their defaults.
        if (info.sig) {
            sr.type = info.sig->type;
            sr.halg = info.sig->halg;
            sr.palg = info.sig->palg;
            sr.created = info.sig->creation();
            if (info.sig->has_keyid()) {
                pgp::KeyID id = info.sig->keyid();
                sr.keyid = qel::bin_to_hex(id.data(), id.size());
            }
        }
        report.sigs.push_back(std::move(sr));
    }
    // Kept as a copy, since `sigs` is cleared at the next call.
    report.sig_calls.push_back(report.sigs);
}

} // namespace

ReadReport
read_message(const bytes &msg, const ReadOptions &opts)
{
    ReadReport report;
    CallState  state{Recorder{opts, report}, {}};

    std::unique_ptr<qel::SecurityContext> own_sec;
    // `ctx` holds only a raw pointer, so a context made here is kept in `own_sec`, which lasts
    // until the function returns.
    qel::SecurityContext *                sec = opts.sec_ctx;
    if (!sec) {
        own_sec = std::make_unique<qel::SecurityContext>();
        sec = own_sec.get();
    }
    qel_ctx_t ctx;
    ctx.ctx = sec;
    ctx.detached = opts.detached_data.has_value();

    pgp_password_provider_t passwords(answer_password, &state.rec);
    pgp_parse_handler_t     handler;
    handler.password_provider = opts.no_password_provider ? nullptr : &passwords;
    handler.key_provider = opts.keys;
    handler.dest_provider = dest_provider;
    handler.src_provider = src_provider;
    handler.on_recipients = on_recipients;
    handler.on_decryption_start = on_decryption_start;
    handler.on_decryption_info = on_decryption_info;
    handler.on_decryption_done = on_decryption_done;
    handler.on_signatures = on_signatures;
    handler.ctx = &ctx;
    handler.param = &state;

    pgp_source_t src{};
    if (opts.input_piece == SIZE_MAX) {
        if (init_mem_src(&src, msg.data(), msg.size(), false)) {
            throw std::bad_alloc();
        }
    } else {
        // At least 1, because a piece size of 0 would make piece_read report the end of the input
        // at once.
        init_piece_src(src, msg, std::max<size_t>(opts.input_piece, 1));
    }
    {
        // The text has to be taken while the capture exists. The result code is stored and not
        // asserted, so tests can expect failures.
        qel_test::LogCapture capture;
        report.ret = process_pgp_source(&handler, src);
        report.log = capture.text();
    }
    src.close();
    // A destination the reader was told to leave open is the caller's: closed here, kept.
    if (state.sink.made && state.sink.dst.param) {
        dst_close(&state.sink.dst, false);
    }
    return report;
}

} // namespace read_test
