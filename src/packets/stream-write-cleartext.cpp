// The cleartext form of the signing layer: the text goes out as it came, dash-escaped, while the
// hashes take it in canonical form (trailing blanks of each line dropped, line ends as CR LF);
// an armored block of text signatures follows it.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-write-signed.h"

namespace {

bool
is_blank(uint8_t ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

pgp_dest_signed_param_t &
signed_param(pgp_dest_t &dst)
{
    return *static_cast<pgp_dest_signed_param_t *>(dst.param);
}

// The canonical form of one line or piece into the hashes. Blanks are trailing white space only
// when the line ends after them: at the end of a piece they wait in clr_blanks until the line
// goes on with something else (then they count) or ends (then they are dropped).
void
hash_canonical(pgp_dest_signed_param_t &param, const uint8_t *buf, size_t len, bool eol)
{
    size_t keep = len;
    bool   lf = false;
    while (keep && is_blank(buf[keep - 1])) {
        lf = lf || (buf[keep - 1] == '\n');
        keep--;
    }
    if (keep) {
        if (param.clr_blanks) {
            param.hashes = std::move(*param.clr_blanks);
            param.clr_blanks.reset();
        }
        param.hashes.add(buf, keep);
    }
    if (eol) {
        param.clr_blanks.reset();
        if (lf) {
            param.hashes.add("\r\n", 2);
        }
        return;
    }
    if (keep < len) {
        if (!param.clr_blanks) {
            param.clr_blanks = std::make_unique<qel::HashList>(param.hashes.clone());
        }
        param.clr_blanks->add(buf + keep, len - keep);
    }
}

} // namespace

void
cleartext_dst_write_header(pgp_dest_signed_param_t &param)
{
    std::string hdr = "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: ";
    bool        first = true;
    for (auto alg : param.hashes.hash_algs()) {
        const char *name = qel::Hash::name(alg);
        if (!name) {
            continue;
        }
        if (!first) {
            hdr += ",";
        }
        hdr += name;
        first = false;
    }
    hdr += "\r\n\r\n";
    dst_write(param.writedst, hdr.data(), hdr.size());
}

void
cleartext_dst_writeline(pgp_dest_signed_param_t &param,
                        const uint8_t *           buf,
                        size_t                    len,
                        bool                      eol)
{
    if (len && param.clr_start &&
        ((buf[0] == '-') || ((len >= 4) && !std::memcmp(buf, "From", 4)))) {
        dst_write(param.writedst, "- ", 2);
    }
    dst_write(param.writedst, buf, len);
    try {
        hash_canonical(param, buf, len, eol);
    } catch (const std::exception &e) {
        QEL_LOG("failed to hash data: %s", e.what());
    }
    param.clr_start = eol && len && (buf[len - 1] == '\n');
}

qel_result_t
cleartext_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto &         param = signed_param(*dst);
    const uint8_t *data = static_cast<const uint8_t *>(buf);

    if (param.clr_buflen) {
        // The buffer holds the beginning of a line (or of the rest of a long line).
        auto * lfp = static_cast<const uint8_t *>(std::memchr(data, '\n', len));
        size_t take = lfp ? static_cast<size_t>(lfp - data) + 1 : len;
        if (param.clr_buflen + take <= PGP_CLEARTEXT_LINE_BUF &&
            (lfp || param.clr_buflen + take < PGP_CLEARTEXT_LINE_BUF)) {
            // A line that ends within the buffer, even on its very last byte, is a whole line:
            // its line end and trailing blanks are canonicalised and the next line is a new one.
            std::memcpy(param.clr_buf + param.clr_buflen, data, take);
            param.clr_buflen += take;
            if (!lfp) {
                return QEL_SUCCESS;
            }
            cleartext_dst_writeline(param, param.clr_buf, param.clr_buflen, true);
            param.clr_buflen = 0;
        } else {
            size_t fill = PGP_CLEARTEXT_LINE_BUF - param.clr_buflen;
            std::memcpy(param.clr_buf + param.clr_buflen, data, fill);
            cleartext_dst_writeline(param, param.clr_buf, PGP_CLEARTEXT_LINE_BUF, false);
            param.clr_buflen = 0;
            size_t rest = take - fill;
            if (!lfp && rest < PGP_CLEARTEXT_LINE_BUF) {
                std::memcpy(param.clr_buf, data + fill, rest);
                param.clr_buflen = rest;
                return QEL_SUCCESS;
            }
            cleartext_dst_writeline(param, data + fill, rest, lfp != nullptr);
        }
        data += take;
        len -= take;
    }

    while (len) {
        auto *lfp = static_cast<const uint8_t *>(std::memchr(data, '\n', len));
        if (lfp) {
            size_t line = static_cast<size_t>(lfp - data) + 1;
            cleartext_dst_writeline(param, data, line, true);
            data += line;
            len -= line;
            continue;
        }
        if (len >= PGP_CLEARTEXT_LINE_BUF) {
            cleartext_dst_writeline(param, data, len, false);
        } else {
            std::memcpy(param.clr_buf, data, len);
            param.clr_buflen = len;
        }
        break;
    }
    // A failure beneath stops the pump at this piece instead of at the finish.
    return param.writedst->write_error;
}

qel_result_t
cleartext_dst_finish(pgp_dest_t *dst)
{
    auto &param = signed_param(*dst);
    // The last line without a line end: its trailing blanks go, no line end is hashed.
    cleartext_dst_writeline(param, param.clr_buf, param.clr_buflen, true);
    param.clr_buflen = 0;
    dst_write(param.writedst, "\r\n", 2);

    try {
        qel::ArmoredDest armor(*param.writedst, PGP_ARMORED_SIGNATURE);
        // Whatever fails below, no trailer is written: a block cut short shows it.
        armor.set_discard(true);
        for (const auto &signer : param.siginfos) {
            qel_result_t ret = signed_write_signature(param, signer, armor.dst());
            if (ret) {
                return ret;
            }
        }
        return armor.finish();
    } catch (const qel::qel_exception &e) {
        // A refused password stays a refused password.
        QEL_LOG("Failed to write armored signature: %s", qel_result_to_string(e.code()));
        return e.code();
    } catch (const std::bad_alloc &e) {
        QEL_LOG("Failed to write armored signature: %s", e.what());
        return QEL_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        QEL_LOG("Failed to write armored signature: %s", e.what());
        return QEL_ERROR_FILE_WRITE;
    }
}
