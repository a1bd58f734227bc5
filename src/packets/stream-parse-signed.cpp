// The signed layer of the message reader: signature and one-pass packets in front of the data, a
// running hash per algorithm fed by the frame with the signed data (and, for text signatures, with
// its canonical text form), the signatures after the data, and at the finish the check of every
// signature with its signer's key from the key provider.
#include "packets/stream-parse-signed.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "lib/exception.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"
#include "packets/stream-packet.h"

namespace {

pgp_source_signed_param_t &
signed_param(pgp_source_t *src)
{
    return *static_cast<pgp_source_signed_param_t *>(src->param);
}

bool
signed_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    return signed_param(src).readsrc->read(buf, len, read);
}

void
signed_src_close(pgp_source_t *src)
{
    delete static_cast<pgp_source_signed_param_t *>(src->param);
    src->param = nullptr;
}

// Carriage returns, fed in pieces of this size for runs withheld at piece ends.
const std::string crs(64, '\r');

void
text_add_crs(pgp_source_signed_param_t &param, uint64_t count)
{
    while (count) {
        size_t n = count < crs.size() ? static_cast<size_t>(count) : crs.size();
        param.text_hashes.add(crs.data(), n);
        count -= n;
    }
}

// Line bytes other than CR and LF: carriage returns held before them were data after all.
void
text_add_run(pgp_source_signed_param_t &param, const uint8_t *buf, size_t len)
{
    if (!len) {
        return;
    }
    if (param.held_cr) {
        text_add_crs(param, param.held_cr);
        param.held_cr = 0;
    }
    param.text_hashes.add(buf, len);
}

void
text_count_line(pgp_source_signed_param_t &param, uint64_t count)
{
    if (!param.long_line_warned && (param.text_line_len + count > PGP_TEXT_LINE_WARN + 1)) {
        QEL_LOG("Canonical text document signature: line is too long, may cause "
                "incompatibility with other implementations. Consider using binary signature "
                "instead.");
        param.long_line_warned = true;
    }
    param.text_line_len += count;
}

// Canonical text: every line ends with CR LF, whatever carriage returns stood before its LF.
// Carriage returns are held (counted) until the next byte shows whether they end the line, so the
// digest does not depend on where the pieces are cut.
void
text_hash_update(pgp_source_signed_param_t &param, const uint8_t *buf, size_t len)
{
    size_t run = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t ch = buf[i];
        if ((ch != '\r') && (ch != '\n')) {
            continue;
        }
        text_add_run(param, buf + run, i - run);
        text_count_line(param, i - run);
        run = i + 1;
        if (ch == '\r') {
            param.held_cr++;
            text_count_line(param, 1);
            continue;
        }
        param.held_cr = 0;
        param.text_line_len = 0;
        param.text_hashes.add("\r\n", 2);
    }
    text_add_run(param, buf + run, len - run);
    text_count_line(param, len - run);
}

// The signer of `sig`: by issuer fingerprint when it has one, else by issuer key ID; public key
// first, then secret.
const qel::Key *
find_signer(pgp_source_signed_param_t &param, const pgp::pkt::Signature &sig, qel::SigValidity &res)
{
    std::unique_ptr<qel::KeySearch> search;
    if (sig.has_keyfp()) {
        search = qel::KeySearch::create(sig.keyfp());
    } else if (sig.has_keyid()) {
        search = qel::KeySearch::create(sig.keyid());
    }
    if (!search) {
        QEL_LOG("cannot get signer's key fp or id from signature.");
        res.mark_validated(QEL_ERROR_SIG_NO_SIGNER_ID);
        return nullptr;
    }
    const qel::KeyProvider *prov = param.handler->handler.key_provider;
    const qel::Key *        key = prov->request_key(*search, PGP_OP_VERIFY, false);
    if (!key) {
        key = prov->request_key(*search, PGP_OP_VERIFY, true);
    }
    if (!key) {
        QEL_LOG("signer's key not found");
        res.mark_validated(QEL_ERROR_SIG_NO_SIGNER_KEY);
        return nullptr;
    }
    if (!key->can_sign()) {
        QEL_LOG("key is not usable for verification");
        res.mark_validated(QEL_ERROR_SIG_UNUSABLE_KEY);
        return nullptr;
    }
    return key;
}

void
validate_one(pgp_source_signed_param_t &param, qel::SignatureInfo &sinfo)
{
    const pgp::pkt::Signature &sig = *sinfo.sig;
    try {
        if (sig.type > PGP_SIG_TEXT) {
            QEL_LOG("Invalid document signature type: %d", static_cast<int>(sig.type));
            sinfo.validity.add_error(QEL_ERROR_SIG_NOT_DOCUMENT);
        }
        const qel::Key *key = find_signer(param, sig, sinfo.validity);
        if (!key) {
            return;
        }
        bool              text = (sig.type == PGP_SIG_TEXT) && !param.cleartext;
        const qel::Hash *hash = text ? param.text_hashes.get(sig.halg) : param.hashes.get(sig.halg);
        if (!hash) {
            QEL_LOG("failed to get hash context.");
            sinfo.validity.mark_validated(QEL_ERROR_SIG_HASH_CONTEXT);
            return;
        }
        const qel_ctx_t *ctx = param.handler->handler.ctx;
        if (!ctx || !ctx->ctx) {
            throw qel::qel_exception(QEL_ERROR_BAD_STATE);
        }
        auto copy = hash->clone();
        key->validate_sig(sinfo, *copy, *ctx->ctx,
                          param.has_literal_hdr ? &param.literal_hdr : nullptr);
    } catch (const std::exception &e) {
        QEL_LOG("Signature validation failed: %s", e.what());
        sinfo.validity.mark_validated(QEL_ERROR_SIG_ERROR);
    }
}

// One signature for each one-pass packet, the first read belonging to the last one-pass packet.
// A one-pass packet whose signature never came gets a failed record of its own, so that a
// stripped signature still shows among the results.
qel_result_t
read_trailing_signatures(pgp_source_t *src)
{
    auto & param = signed_param(src);
    size_t trailing = 0;
    for (auto op = param.onepasses.rbegin(); op != param.onepasses.rend(); ++op) {
        pgp::pkt::Signature *sig = nullptr;
        qel_result_t         ret = signed_read_single_signature(&param, src, &sig);
        if (ret == QEL_ERROR_FILE_READ) {
            QEL_LOG("Warning: premature end of signatures");
            break;
        }
        if (ret) {
            return ret;
        }
        trailing++;
        if (sig && !sig->matches_onepass(*op)) {
            QEL_LOG("Warning: signature doesn't match one-pass");
        }
    }
    if (!trailing) {
        return QEL_ERROR_FILE_READ;
    }
    for (size_t missing = param.onepasses.size() - trailing; missing; missing--) {
        QEL_LOG("signature of a one-pass packet is missing");
        param.siginfos.emplace_back();
        param.siginfos.back().validity.add_error(QEL_ERROR_SIG_PARSE_ERROR);
    }
    return QEL_SUCCESS;
}

qel_result_t
signed_src_finish(pgp_source_t *src)
{
    auto &       param = signed_param(src);
    qel_result_t ret = QEL_SUCCESS;
    if (param.cleartext) {
        ret = cleartext_read_signatures(param);
    } else if (!param.onepasses.empty()) {
        ret = read_trailing_signatures(src);
    }
    if (ret) {
        return ret;
    }
    // Looking past a signed layer below would read (and hash) its trailing signatures.
    if (!param.cleartext && (param.readsrc->type != PGP_STREAM_SIGNED) && !param.readsrc->eof()) {
        QEL_LOG("warning: unexpected data on the stream end");
    }

    ret = QEL_ERROR_INVALID_SIGNATURE;
    for (auto &sinfo : param.siginfos) {
        if (!sinfo.sig) {
            continue;
        }
        validate_one(param, sinfo);
        if (sinfo.validity.valid()) {
            ret = QEL_SUCCESS;
        }
    }
    const auto &handler = param.handler->handler;
    if (handler.on_signatures) {
        handler.on_signatures(param.siginfos, handler.param);
    }
    return ret;
}

// The packets in front of the data: one-pass packets up to the one that says the data follows,
// or signatures (which, running to the end of the input, make a detached signature).
qel_result_t
read_signatures_in_front(pgp_source_t *src)
{
    auto &        param = signed_param(src);
    pgp_source_t *readsrc = param.readsrc;
    size_t        errors = 0;

    for (;;) {
        uint64_t start = readsrc->bytes_read;
        uint8_t  ptag = 0;
        if (!readsrc->peek_eq(&ptag, 1)) {
            QEL_LOG("failed to read packet header");
            return QEL_ERROR_FILE_READ;
        }
        int type = get_packet_type(ptag);
        if (type == PGP_PKT_ONE_PASS_SIG) {
            if (param.onepasses.size() >= PGP_MAX_ONEPASSES) {
                QEL_LOG("Too many one-pass signatures.");
                return QEL_ERROR_BAD_FORMAT;
            }
            pgp_one_pass_sig_t onepass;
            qel_result_t       ret = onepass.parse(*readsrc);
            if (ret == QEL_ERROR_FILE_READ) {
                return ret;
            }
            if (ret) {
                errors++;
            } else {
                param.onepasses.push_back(onepass);
                try {
                    signed_add_hash(param, onepass.halg, onepass.type);
                } catch (const std::exception &e) {
                    QEL_LOG("Failed to create hash %d for onepass %d : %s.",
                            static_cast<int>(onepass.halg), static_cast<int>(onepass.type),
                            e.what());
                    return QEL_ERROR_BAD_PARAMETERS;
                }
                if (onepass.nested) {
                    break;
                }
            }
        } else if (type == PGP_PKT_SIGNATURE) {
            pgp::pkt::Signature *sig = nullptr;
            if (signed_read_single_signature(&param, readsrc, &sig)) {
                errors++;
            }
            if (sig) {
                try {
                    signed_add_hash(param, sig->halg, sig->type);
                } catch (const std::exception &e) {
                    QEL_LOG("Failed to create hash %d for sig %d : %s.",
                            static_cast<int>(sig->halg), static_cast<int>(sig->type), e.what());
                    return QEL_ERROR_BAD_PARAMETERS;
                }
            }
        } else {
            break;
        }
        if (readsrc->bytes_read == start) {
            return QEL_ERROR_BAD_FORMAT;
        }
        if (readsrc->eof()) {
            param.detached = true;
            break;
        }
        if (errors >= PGP_MAX_SIG_ERRORS) {
            QEL_LOG("Too many one-pass/signature errors. Stopping.");
            return QEL_ERROR_BAD_FORMAT;
        }
    }

    if (param.onepasses.empty()) {
        if (param.sigs.empty()) {
            QEL_LOG("no signatures");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return QEL_SUCCESS;
    }
    if (!param.siginfos.empty()) {
        QEL_LOG("warning: one-passes are mixed with signatures");
    }
    return QEL_SUCCESS;
}

// Packets come first: a signed message whose data is a cleartext-signed text holds the armor
// line within its first bytes, and is no cleartext-signed text itself.
bool
starts_with_signature_packet(pgp_source_t &src)
{
    uint8_t ptag = 0;
    if (!src.peek_eq(&ptag, 1)) {
        return false;
    }
    int type = get_packet_type(ptag);
    return (type == PGP_PKT_SIGNATURE) || (type == PGP_PKT_ONE_PASS_SIG);
}

pgp_source_signed_param_t *
signed_param_checked(pgp_source_t *src)
{
    if (!src || !src->param ||
        ((src->type != PGP_STREAM_SIGNED) && (src->type != PGP_STREAM_CLEARTEXT))) {
        QEL_LOG("wrong stream");
        return nullptr;
    }
    return static_cast<pgp_source_signed_param_t *>(src->param);
}

} // namespace

void
signed_add_hash(pgp_source_signed_param_t &param, pgp_hash_alg_t halg, pgp_sig_type_t type)
{
    param.hashes.add_alg(halg);
    if ((type == PGP_SIG_TEXT) && !param.cleartext) {
        param.text_hashes.add_alg(halg);
    }
}

qel_result_t
signed_read_single_signature(pgp_source_signed_param_t *param,
                             pgp_source_t *             readsrc,
                             pgp::pkt::Signature **     sig)
{
    if (sig) {
        *sig = nullptr;
    }
    uint8_t ptag = 0;
    if (!readsrc->peek_eq(&ptag, 1)) {
        QEL_LOG("failed to read signature packet header");
        return QEL_ERROR_FILE_READ;
    }
    int type = get_packet_type(ptag);
    if (type != PGP_PKT_SIGNATURE) {
        QEL_LOG("unexpected packet %d", type);
        return QEL_ERROR_BAD_FORMAT;
    }
    if (param->siginfos.size() >= PGP_MAX_SIGNATURES) {
        QEL_LOG("Too many signatures in the stream.");
        return QEL_ERROR_BAD_FORMAT;
    }
    try {
        param->siginfos.emplace_back();
        pgp::pkt::Signature parsed;
        if (parsed.parse(*readsrc)) {
            QEL_LOG("failed to parse signature");
            param->siginfos.back().validity.add_error(QEL_ERROR_SIG_PARSE_ERROR);
            return QEL_SUCCESS;
        }
        param->sigs.push_back(std::move(parsed));
        param->siginfos.back().sig = &param->sigs.back();
        if (sig) {
            *sig = &param->sigs.back();
        }
        return QEL_SUCCESS;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    }
}

qel_result_t
init_signed_src(pgp_processing_ctx_t *ctx, pgp_source_t *src, pgp_source_t *readsrc)
{
    if (!init_src_common(src, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    auto *param = new (std::nothrow) pgp_source_signed_param_t();
    if (!param) {
        src->close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    param->handler = ctx;
    param->readsrc = readsrc;
    src->param = param;
    src->type = PGP_STREAM_SIGNED;
    src->read_fn = signed_src_read;
    src->finish_fn = signed_src_finish;
    src->close_fn = signed_src_close;
    // A signed layer inside another (a notarization) must not pull the outer layer's trailing
    // signatures into its cache: each layer reads only up to its own data's end.
    src->cache->readahead = false;

    qel_result_t ret = QEL_ERROR_BAD_PARAMETERS;
    if (!ctx->handler.key_provider) {
        QEL_LOG("no key provider");
    } else if (!starts_with_signature_packet(*readsrc) && readsrc->is_cleartext()) {
        param->cleartext = true;
        src->type = PGP_STREAM_CLEARTEXT;
        src->read_fn = cleartext_src_read;
        ret = cleartext_parse_headers(src);
    } else {
        try {
            ret = read_signatures_in_front(src);
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            ret = QEL_ERROR_OUT_OF_MEMORY;
        }
    }
    if (ret) {
        src->close();
    }
    return ret;
}

void
signed_src_update(pgp_source_t *src, const void *buf, size_t len)
{
    auto *param = signed_param_checked(src);
    if (!param || !len) {
        return;
    }
    try {
        param->hashes.add(buf, len);
        if (!param->text_hashes.empty()) {
            text_hash_update(*param, static_cast<const uint8_t *>(buf), len);
        }
    } catch (const std::exception &e) {
        QEL_LOG("failed to hash data: %s", e.what());
    }
}

bool
signed_src_detached(pgp_source_t *src)
{
    auto *param = signed_param_checked(src);
    return param && param->detached;
}

void
signed_src_set_literal_hdr(pgp_source_t *src, const pgp_literal_hdr_t &hdr)
{
    auto *param = signed_param_checked(src);
    if (!param) {
        return;
    }
    param->literal_hdr = hdr;
    param->has_literal_hdr = true;
}
