// The cleartext form of the signed layer: the armor line and the "Hash:" header, the text with
// dash-escapes undone (hashed in canonical form: lines joined by CR LF, trailing blanks dropped,
// no line break after the last line), and the armored block of signatures after it.
#include <cstring>
#include <exception>
#include <string>

#include "common/str-utils.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-parse-signed.h"

namespace {

const char CLEARTEXT_HEADER[] = "-----BEGIN PGP SIGNED MESSAGE-----";
const size_t CLEARTEXT_HEADER_LEN = sizeof(CLEARTEXT_HEADER) - 1;

pgp_source_signed_param_t &
signed_param(pgp_source_t *src)
{
    return *static_cast<pgp_source_signed_param_t *>(src->param);
}

bool
is_blank(uint8_t ch)
{
    return (ch == ' ') || (ch == '\t') || (ch == '\r');
}

// Text that is part of the signed text: hashed and handed to the caller.
void
clr_emit(pgp_source_signed_param_t &param, const uint8_t *buf, size_t len)
{
    if (!len) {
        return;
    }
    param.hashes.add(buf, len);
    param.out.insert(param.out.end(), buf, buf + len);
}

void
clr_emit_held(pgp_source_signed_param_t &param)
{
    clr_emit(param, reinterpret_cast<const uint8_t *>(param.held_blanks.data()),
             param.held_blanks.size());
    param.held_blanks.clear();
}

void
add_header_hashes(pgp_source_signed_param_t &param, const std::string &names)
{
    size_t pos = 0;
    while (pos < names.size()) {
        size_t end = names.find_first_of(", \t", pos);
        if (end == std::string::npos) {
            end = names.size();
        }
        if (end > pos) {
            std::string    name = names.substr(pos, end - pos);
            pgp_hash_alg_t alg = qel::Hash::alg(name.c_str());
            if (!alg) {
                QEL_LOG("unknown halg: %s", name.c_str());
            } else {
                try {
                    param.hashes.add_alg(alg);
                } catch (const qel::qel_exception &e) {
                    // A signature of it fails its check for want of a hash, like an unnamed one.
                    QEL_LOG("unsupported halg: %s", name.c_str());
                }
            }
        }
        pos = end + 1;
    }
}

// Lines of the text, complete or (inside a line longer than the window) in pieces, from the
// window `win`; returns how many bytes were used. Stops at the line that begins the signature
// block, which stays unread.
size_t
clr_process_window(pgp_source_t *src, const uint8_t *win, size_t got)
{
    auto & param = signed_param(src);
    size_t pos = 0;
    bool   complete = false;
    for (size_t i = 0; i < got; i++) {
        if (win[i] != '\n') {
            continue;
        }
        size_t end = ((i > pos) && (win[i - 1] == '\r')) ? i - 1 : i;
        cleartext_process_line(src, win + pos, end - pos, true);
        complete = true;
        if (param.clr_eod) {
            return pos;
        }
        param.clr_fline = false;
        param.clr_mline = false;
        param.out.insert(param.out.end(), win + end, win + i + 1);
        pos = i + 1;
    }
    if (complete) {
        return pos;
    }
    // No line ends in the window: a piece of a long line. A final CR waits for the next window,
    // where it may turn out to start a CR LF.
    size_t take = got;
    if ((got >= 2) && (win[got - 1] == '\r')) {
        take--;
    }
    cleartext_process_line(src, win, take, false);
    if (param.clr_eod) {
        return 0;
    }
    param.clr_mline = true;
    return take;
}

} // namespace

qel_result_t
cleartext_parse_headers(pgp_source_t *src)
{
    auto &        param = signed_param(src);
    pgp_source_t *readsrc = param.readsrc;
    char          hdr[CLEARTEXT_HEADER_LEN];
    if (!readsrc->read_eq(hdr, sizeof(hdr))) {
        QEL_LOG("failed to read header");
        return QEL_ERROR_FILE_READ;
    }
    if (std::memcmp(hdr, CLEARTEXT_HEADER, CLEARTEXT_HEADER_LEN)) {
        QEL_LOG("wrong header");
        return QEL_ERROR_BAD_FORMAT;
    }
    if (!readsrc->skip_eol()) {
        QEL_LOG("no eol after the cleartext header");
        return QEL_ERROR_BAD_FORMAT;
    }
    for (;;) {
        char   line[1024];
        size_t len = 0;
        if (!readsrc->peek_line(line, sizeof(line), &len)) {
            QEL_LOG("failed to peek line");
            return QEL_ERROR_BAD_FORMAT;
        }
        if (!len || qel::is_blank_line(line, len)) {
            readsrc->skip(len);
            if (!readsrc->skip_eol()) {
                return QEL_ERROR_BAD_FORMAT;
            }
            param.clr_fline = true;
            return QEL_SUCCESS;
        }
        if ((len >= 6) && !std::memcmp(line, "Hash: ", 6)) {
            try {
                add_header_hashes(param, std::string(line + 6, len - 6));
            } catch (const std::exception &e) {
                QEL_LOG("%s", e.what());
                return QEL_ERROR_BAD_FORMAT;
            }
        } else {
            QEL_LOG("unknown header '%s'", line);
        }
        readsrc->skip(len);
        if (!readsrc->skip_eol()) {
            return QEL_ERROR_BAD_FORMAT;
        }
    }
}

void
cleartext_process_line(pgp_source_t *src, const uint8_t *buf, size_t len, bool ends)
{
    auto &param = signed_param(src);
    if (!param.clr_mline && len && (buf[0] == '-')) {
        if ((len >= 2) && (buf[1] == ' ')) {
            buf += 2;
            len -= 2;
        } else if ((len > 5) && !std::memcmp(buf, "-----", 5)) {
            param.clr_eod = true;
            return;
        } else {
            QEL_LOG("dash at the line begin");
        }
    }
    if (!param.clr_fline && !param.clr_mline) {
        param.hashes.add("\r\n", 2);
    }

    size_t keep = len;
    while (keep && is_blank(buf[keep - 1])) {
        keep--;
    }
    if (keep) {
        clr_emit_held(param);
        clr_emit(param, buf, keep);
    }
    if (ends) {
        // Trailing blanks go only here, at the line's real end.
        param.held_blanks.clear();
        return;
    }
    param.held_blanks.append(reinterpret_cast<const char *>(buf + keep), len - keep);
    if (param.held_blanks.size() > PGP_CLEARTEXT_MAX_HELD_BLANKS) {
        QEL_LOG("long run of blanks inside a line taken as text");
        clr_emit_held(param);
    }
}

bool
cleartext_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto &   param = signed_param(src);
    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t   done = 0;
    try {
        while (done < len) {
            if (param.out_pos < param.out.size()) {
                size_t n = std::min(len - done, param.out.size() - param.out_pos);
                std::memcpy(out + done, param.out.data() + param.out_pos, n);
                param.out_pos += n;
                done += n;
                continue;
            }
            param.out.clear();
            param.out_pos = 0;
            if (param.clr_eod) {
                break;
            }
            uint8_t win[PGP_CLEARTEXT_WINDOW];
            size_t  got = 0;
            if (!param.readsrc->peek(win, sizeof(win), &got)) {
                return false;
            }
            if (!got) {
                break;
            }
            param.readsrc->skip(clr_process_window(src, win, got));
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
    *read = done;
    return true;
}

qel_result_t
cleartext_read_signatures(pgp_source_signed_param_t &param)
{
    try {
        qel::ArmoredSource armor(*param.readsrc);
        while (!armor.src().eof()) {
            qel_result_t ret = signed_read_single_signature(&param, &armor.src());
            if (ret) {
                return ret;
            }
        }
        return QEL_SUCCESS;
    } catch (const qel::qel_exception &e) {
        QEL_LOG("%s", e.what());
        return e.code();
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return QEL_ERROR_BAD_FORMAT;
    }
}
