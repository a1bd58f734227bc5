// Key matching for both programs, and the key and signature lines of their listings.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli-handles.h"
#include "fficli-utils.h"
#include "fficli.h"
#include "qelffi.h"
#include "str-utils.h"
#include "time-utils.h"

namespace {

void
report_ffi_error(const qelffi::ffi_exception &e)
{
    std::fprintf(stderr, "FFI call error: %s.\n", e.call);
}

// Works on a copy, so the caller's text keeps its case.
std::string
ascii_lower(const std::string &s)
{
    std::string res(s);
    qel::lowercase(res.data());
    return res;
}

// The expression compiler recurses for every term and group, so a text some tens of kilobytes
// long would overflow the stack; a longer text is refused as an expression (it may still match
// literally). No user id comes near this length.
constexpr std::size_t MAX_EXPRESSION_LENGTH = 4096;

// The search text as a case-ignoring expression, compiled on first use and kept for the rest of
// the search; a text that does not compile keeps its error instead.
class UidPattern {
  public:
    explicit UidPattern(const std::string &text) : text_(text), lower_(ascii_lower(text)) {}

    // Two passes over the user ids: the literal one collects the texts as it goes, and the
    // expression is tried on them when it finds no hit. `uids` must be the key's user id count.
    bool matches(qelffi::Key &key, std::size_t uids)
    {
        // A literal hit first: e-mail addresses are full of characters that mean something
        // else in an expression ("alice+tag@example.com").
        std::vector<std::string> texts;
        texts.reserve(uids);
        for (std::size_t i = 0; i < uids; i++) {
            texts.push_back(key.uid_at(i));
            if (ascii_lower(texts.back()).find(lower_) != std::string::npos) {
                return true;
            }
        }
        // The flag is separate from `regex_` because a failed compile also leaves `regex_` empty;
        // without it a bad text would be compiled again for every key that has no literal hit.
        if (!compiled_) {
            compile();
        }
        if (!regex_) {
            print_error(error_);
            return false;
        }
        for (const auto &uid : texts) {
            // A valid expression can still throw while matching, when it grows too complex for a
            // given text. That counts as no match for this key, and the search goes on to the next
            // one.
            try {
                if (std::regex_search(uid, *regex_)) {
                    return true;
                }
            } catch (const std::regex_error &e) {
                print_error(e.what());
                return false;
            }
        }
        return false;
    }

  private:
    const std::string         text_;
    const std::string         lower_;
    bool                      compiled_ = false;
    std::optional<std::regex> regex_;
    std::string               error_;

    void compile()
    {
        compiled_ = true;
        // 4096 bytes still compile, 4097 do not. The exception object is built just for its
        // message, so this refusal prints in the same form as a real compile error.
        if (text_.size() > MAX_EXPRESSION_LENGTH) {
            error_ = std::regex_error(std::regex_constants::error_complexity).what();
            return;
        }
        try {
            regex_.emplace(text_, std::regex_constants::ECMAScript | std::regex_constants::icase);
        } catch (const std::regex_error &e) {
            regex_.reset();
            error_ = e.what();
        }
    }

    void print_error(const std::string &err) const
    {
        std::fprintf(stderr, "Invalid regular expression : %s, error %s.\n", text_.c_str(),
                     err.c_str());
    }
};

// Whether the key takes part in the search (flags) and matches its text; library failures
// throw qelffi::ffi_exception.
bool
key_matches(qelffi::Key &key, const std::string &str, int flags, UidPattern &pattern)
{
    if ((flags & CLI_SEARCH_SECRET) && !key.secret()) {
        return false;
    }
    bool sub = key.is_sub();
    if (sub) {
        if (!(flags & CLI_SEARCH_SUBKEYS)) {
            return false;
        }
        // Such a subkey comes with its primary key instead.
        if ((flags & CLI_SEARCH_SUBKEYS_AFTER) && !key.primary_grip().empty()) {
            return false;
        }
    }
    // An empty text selects every key that passed the flag tests above.
    if (str.empty()) {
        return true;
    }
    // Eight digits are the shortest key id accepted, so a short word that happens to be hex, such
    // as "cafe", is left to the user id search. The length is taken before `strip_hex`, hence the
    // exact sizes tested below.
    if (str.size() > 7 && qel::is_hex(str)) {
        std::string hex = qel::strip_hex(str);
        if (hex.size() == 8 || hex.size() == 16) {
            std::string keyid = key.keyid();
            // The typed digits are compared with the end of the key id: for "0123456789ABCDEF" and
            // "89abcdef" the substring starts at 16 - 8 = 8 and gives "89ABCDEF", a match. The
            // size test comes first because the subtraction would wrap around for a shorter key id
            // and `substr` would throw.
            if (keyid.size() >= hex.size() &&
                qel::str_case_eq(keyid.substr(keyid.size() - hex.size()), hex)) {
                return true;
            }
        }
        // Fingerprint and grip must match in full; a part of either finds nothing.
        if (qel::str_case_eq(hex, key.fprint()) || qel::str_case_eq(hex, key.grip())) {
            return true;
        }
    }
    // A hex text that matched no identifier goes on to the user ids, but a subkey stops here: it
    // can be found by identifier or by the empty text, never by a user id.
    if (sub) {
        return false;
    }
    std::size_t uids = key.uid_count();
    if (!uids) {
        return false;
    }
    return pattern.matches(key, uids);
}

// The handles of every subkey of `primary` that a store holds; false (with nothing left over)
// when the library cannot give them.
bool
subkey_handles(qel_key_handle_t primary, std::vector<qel_key_handle_t> &subs)
{
    std::size_t count = 0;
    if (qel_key_get_subkey_count(primary, &count) != QEL_SUCCESS) {
        return false;
    }
    // Reserving first means that no `push_back` below has to allocate, so a handle just received
    // from the library cannot be lost to an exception before the list holds it. On success the
    // caller owns the handles.
    subs.reserve(count);
    for (std::size_t i = 0; i < count; i++) {
        qel_key_handle_t sub = nullptr;
        if (qel_key_get_subkey_at(primary, i, &sub) != QEL_SUCCESS) {
            destroy_key_handles(subs);
            return false;
        }
        // A subkey that no store holds any more has no handle to list.
        if (sub) {
            subs.push_back(sub);
        }
    }
    return true;
}

std::string
date_text(int64_t t)
{
    struct tm tm = {};
    // Of the result, `tm_year` counts from 1900 and `tm_mon` from 0: one day after the epoch gives
    // 70, 0 and 2, printed as 1970-01-02.
    qel_gmtime(t, tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s%04d-%02d-%02d", qel_y2k38_warning(t) ? ">=" : "",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// A library text, freed here; empty when the call fails or gives none.
template <typename F>
std::string
lib_text(F &&call)
{
    char *       res = nullptr;
    qel_result_t ret = call(&res);
    std::string  text = (ret == QEL_SUCCESS && res) ? std::string(res) : std::string();
    qel_buffer_destroy(res);
    return text;
}

// A library flag; false when the call fails.
template <typename F>
bool
lib_flag(F &&call)
{
    bool value = false;
    // The call's result is tested first, so a value written by a failed call is ignored.
    return call(&value) == QEL_SUCCESS && value;
}

} // namespace

// Appends to `keys` the handles of the keys that match, and the caller owns them. Handles already
// in the list stay there and count for the result, so true does not prove that this search added
// one. On false, handles found before the failure may remain for the caller to destroy.
bool
cli_qel_t::keys_matching(std::vector<qel_key_handle_t> &keys, const std::string &str, int flags)
{
    // The member needs `this->` here, since a plain `ffi` in the initializer would already name
    // the local variable being declared.
    qelffi::FFI ffi(this->ffi, false);
    auto        it = ffi.iterator_create("fingerprint");
    if (!it) {
        return false;
    }
    // One pattern serves the whole search, so the expression is compiled at most once however many
    // keys are visited.
    UidPattern pattern(str);
    while (true) {
        const char *fp = nullptr;
        if (qel_identifier_iterator_next(it->handle(), &fp) != QEL_SUCCESS) {
            std::fprintf(stderr, "FFI call error: qel_identifier_iterator_next.\n");
            return false;
        }
        // Success with a null fingerprint marks the end of the iteration.
        if (!fp) {
            break;
        }
        std::unique_ptr<qelffi::Key> key;
        try {
            key = ffi.locate_key("fingerprint", fp);
        } catch (const std::invalid_argument &) {
            // Not in either store: passed over like a failed lookup.
        }
        if (!key) {
            continue;
        }
        // A library failure costs just this key, which is reported and passed over; running out of
        // memory ends the search.
        try {
            if (!key_matches(*key, str, flags, pattern)) {
                continue;
            }
        } catch (const qelffi::ffi_exception &e) {
            report_ffi_error(e);
            continue;
        } catch (const std::bad_alloc &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return false;
        }

        bool sub = false;
        if (qel_key_is_sub(key->handle(), &sub) != QEL_SUCCESS) {
            return false;
        }
        // The handle enters the list while `key` still owns it. If `push_back` throws, `key` frees
        // the handle; once it has succeeded, `release` leaves the list as sole owner. A return
        // between the two would free the handle twice.
        try {
            keys.push_back(key->handle());
        } catch (const std::bad_alloc &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return false;
        }
        qel_key_handle_t primary = key->release();
        // The subkeys follow their primary key directly, without being tested against the text or
        // the secret flag. `key_matches` turns away subkeys that have a primary grip under the
        // same two flags, so they are not listed again when the iterator reaches them.
        if (!sub && (flags & CLI_SEARCH_SUBKEYS) && (flags & CLI_SEARCH_SUBKEYS_AFTER)) {
            std::vector<qel_key_handle_t> subs;
            bool                          ok = false;
            try {
                ok = subkey_handles(primary, subs);
                if (ok) {
                    // The handles now belong to `keys`; `subs` goes out of scope without
                    // destroying them, as a plain vector of handles.
                    keys.insert(keys.end(), subs.begin(), subs.end());
                }
            } catch (const std::bad_alloc &e) {
                std::fprintf(stderr, "%s\n", e.what());
                destroy_key_handles(subs);
                ok = false;
            }
            if (!ok) {
                // The insertion did not take place, so the primary key is still the last entry. It
                // is removed before its handle is destroyed, or the caller would destroy it again.
                keys.pop_back();
                qel_key_handle_destroy(primary);
                return false;
            }
        }
        // The first match ends the search, yet the list may have grown by more than one handle
        // when subkeys came along.
        if (flags & CLI_SEARCH_FIRST_ONLY) {
            return true;
        }
    }
    return !keys.empty();
}

// Collects the keys for a list of texts, each of which must match something; a single miss empties
// the list and fails. A key that matches two texts is listed twice. Handles in `keys` on entry are
// destroyed, so the caller must be done with them.
bool
cli_qel_t::keys_matching(std::vector<qel_key_handle_t> &      keys,
                         const std::vector<std::string> &strs,
                         int                              flags)
{
    destroy_key_handles(keys);
    int search = flags & ~CLI_SEARCH_DEFAULT;
    for (const auto &str : strs) {
        // The single-text search reports true as soon as the list is not empty. With one key from
        // the first text and none from the second, it returns true while the size stays 1, and
        // this comparison catches the miss.
        std::size_t before = keys.size();
        if (!keys_matching(keys, str, search) || keys.size() == before) {
            std::fprintf(stderr, "Cannot find key matching \"%s\"\n", str.c_str());
            destroy_key_handles(keys);
            return false;
        }
    }
    // The list can be empty here just when no text was given, since a text without a match has
    // already returned. The default key is therefore never used in place of a failed search.
    if ((flags & CLI_SEARCH_DEFAULT) && keys.empty()) {
        std::string def = cfg.get_str("kr-def-key");
        if (def.empty()) {
            std::fprintf(stderr, "No userid or default key for operation\n");
            return false;
        }
        if (!keys_matching(keys, def, search) || keys.empty()) {
            std::fprintf(stderr, "Default key not found\n");
            destroy_key_handles(keys);
            return false;
        }
    }
    return !keys.empty();
}

void
cli_qel_print_key_info(FILE *fp, qel_ffi_t ffi, qel_key_handle_t key, bool psecret, bool psigs)
{
    bool secret = false;
    bool primary = false;
    if (qel_key_have_secret(key, &secret) != QEL_SUCCESS ||
        qel_key_is_primary(key, &primary) != QEL_SUCCESS) {
        std::fputs("Key error.\n", fp);
        return;
    }
    // The blank line sets off a primary key from what was printed before; subkeys follow without
    // one.
    if (primary) {
        std::fputs("\n", fp);
    }
    const char *kind = (psecret && secret) ? (primary ? "sec" : "ssb") : (primary ? "pub" : "sub");
    std::fprintf(fp, "%s   ", kind);

    uint32_t bits = 0;
    (void) qel_key_get_bits(key, &bits);
    std::string alg =
      qel::printed_alg(lib_text([&](char **res) { return qel_key_get_alg(key, res); }));
    std::string keyid = lib_text([&](char **res) { return qel_key_get_keyid(key, res); });
    std::fprintf(fp, "%" PRIu32 "/%s %s", bits, alg.c_str(), ascii_lower(keyid).c_str());

    uint32_t created = 0;
    (void) qel_key_get_creation(key, &created);
    std::fprintf(fp, " %s", date_text(created).c_str());

    bool valid = lib_flag([&](bool *res) { return qel_key_is_valid(key, res); });
    bool expired = lib_flag([&](bool *res) { return qel_key_is_expired(key, res); });
    bool revoked = lib_flag([&](bool *res) { return qel_key_is_revoked(key, res); });
    // An expired or revoked key still shows its usages, and its state is marked further down.
    // [INVALID] is for a key that is not valid for some other reason. A key for signing and
    // certifying shows [SC].
    if (valid || expired || revoked) {
        static const struct {
            const char *usage;
            char        letter;
        } usages[] = {{"encrypt", 'E'}, {"sign", 'S'}, {"certify", 'C'}, {"authenticate", 'A'}};
        std::string letters;
        for (const auto &u : usages) {
            if (lib_flag([&](bool *res) { return qel_key_allows_usage(key, u.usage, res); })) {
                letters.push_back(u.letter);
            }
        }
        std::fprintf(fp, " [%s]", letters.c_str());
    } else {
        std::fputs(" [INVALID]", fp);
    }

    uint32_t period = 0;
    (void) qel_key_get_expiration(key, &period);
    // The period is in seconds from creation, and 0 means that the key does not expire.
    if (period) {
        // The sum is made in 64 bits: 4000000000 + 500000000 is 4500000000, which in 32 bits would
        // wrap to 205032704, a date in 1976.
        int64_t till = static_cast<int64_t>(created) + period;
        std::fprintf(fp, " [%s %s]", expired ? "EXPIRED" : "EXPIRES", date_text(till).c_str());
    }
    if (revoked) {
        std::fputs(" [REVOKED]", fp);
    }
    std::string fprint = lib_text([&](char **res) { return qel_key_get_fprint(key, res); });
    std::fprintf(fp, "\n      %s\n", ascii_lower(fprint).c_str());

    if (psigs) {
        std::size_t count = 0;
        if (qel_key_get_signature_count(key, &count) != QEL_SUCCESS) {
            count = 0;
        }
        for (std::size_t i = 0; i < count; i++) {
            qel_signature_handle_t sig = nullptr;
            if (qel_key_get_signature_at(key, i, &sig) != QEL_SUCCESS || !sig) {
                continue;
            }
            cli_qel_print_sig_info(fp, ffi, sig);
            qel_signature_handle_destroy(sig);
        }
    }

    std::size_t uids = 0;
    if (qel_key_get_uid_count(key, &uids) != QEL_SUCCESS) {
        uids = 0;
    }
    for (std::size_t i = 0; i < uids; i++) {
        qel_uid_handle_t uid = nullptr;
        if (qel_key_get_uid_handle_at(key, i, &uid) != QEL_SUCCESS || !uid) {
            continue;
        }
        std::string text = lib_text([&](char **res) { return qel_key_get_uid_at(key, i, res); });
        bool uid_revoked = lib_flag([&](bool *res) { return qel_uid_is_revoked(uid, res); });
        bool uid_valid = lib_flag([&](bool *res) { return qel_uid_is_valid(uid, res); });
        // Revoked takes precedence over invalid, so one mark at most is shown. The user id is text
        // from the key, so it is escaped to keep control characters from breaking up the listing.
        std::fprintf(fp, "uid           %s%s\n", cli_qel_escape_string(text).c_str(),
                     uid_revoked ? " [REVOKED]" : (uid_valid ? "" : " [INVALID]"));
        if (psigs) {
            std::size_t count = 0;
            if (qel_uid_get_signature_count(uid, &count) != QEL_SUCCESS) {
                count = 0;
            }
            for (std::size_t j = 0; j < count; j++) {
                qel_signature_handle_t sig = nullptr;
                if (qel_uid_get_signature_at(uid, j, &sig) != QEL_SUCCESS || !sig) {
                    continue;
                }
                cli_qel_print_sig_info(fp, ffi, sig);
                qel_signature_handle_destroy(sig);
            }
        }
        qel_uid_handle_destroy(uid);
    }
}

void
cli_qel_print_sig_info(FILE *fp, qel_ffi_t ffi, qel_signature_handle_t sig)
{
    uint32_t created = 0;
    (void) qel_signature_get_creation(sig, &created);
    std::string fprint = lib_text([&](char **res) { return qel_signature_get_key_fprint(sig, res); });
    std::string keyid = lib_text([&](char **res) { return qel_signature_get_keyid(sig, res); });

    std::string      signer_uid;
    bool             found = false;
    qel_key_handle_t signer = nullptr;
    // The key id is used just when the signature names no fingerprint; a fingerprint that is not
    // found does not fall back to it.
    if (!fprint.empty()) {
        (void) qel_locate_key(ffi, "fingerprint", fprint.c_str(), &signer);
    } else if (!keyid.empty()) {
        (void) qel_locate_key(ffi, "keyid", keyid.c_str(), &signer);
    }
    if (signer) {
        char *uid = nullptr;
        if (qel_key_get_primary_uid(signer, &uid) == QEL_SUCCESS && uid) {
            signer_uid = uid;
            // Kept apart from the text, so that a signer whose user id is empty is not shown as
            // [unknown].
            found = true;
        }
        qel_buffer_destroy(uid);
        qel_key_handle_destroy(signer);
    }

    const char *state = "";
    switch (qel_signature_is_valid(sig, 0)) {
    case QEL_SUCCESS:
        break;
    case QEL_ERROR_INVALID_SIGNATURE:
        state = " [invalid]";
        break;
    case QEL_ERROR_EXPIRED_SIGNATURE:
        state = " [expired]";
        break;
    // Any other result means the check reached no verdict, which is kept distinct from a signature
    // found to be bad.
    default:
        state = " [unverified]";
        break;
    }
    std::fprintf(fp, "sig           %s %s %s%s\n",
                 keyid.empty() ? "[no key id]" : ascii_lower(keyid).c_str(),
                 date_text(created).c_str(),
                 found ? cli_qel_escape_string(signer_uid).c_str() : "[unknown]", state);
}

// Makes control characters and outer spaces visible. Two spaces, "Al", a line feed and one space
// become \x20\x20Al\n\x20: the last space is cut off by `end`, the first two are escaped while
// `leading` holds, and the final loop writes one \x20 for the space cut off. Spaces between words
// stay as they are.
std::string
cli_qel_escape_string(const std::string &src)
{
    std::size_t end = src.size();
    // `end` is tested first, so a text of spaces alone stops at 0 and is written wholly by the
    // last loop.
    while (end && src[end - 1] == ' ') {
        end--;
    }
    std::string res;
    res.reserve(src.size() * 2);
    bool leading = true;
    for (std::size_t i = 0; i < end; i++) {
        // Unsigned, because bytes from 0x80 up would be negative where `char` is signed and would
        // be taken for control characters; this way UTF-8 names pass through unchanged.
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c != ' ') {
            leading = false;
        }
        if (c >= 0x20 && !(c == ' ' && leading)) {
            res.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
        case 8:
            res += "\\b";
            break;
        case 10:
            res += "\\n";
            break;
        case 11:
            res += "\\v";
            break;
        case 12:
            res += "\\f";
            break;
        case 13:
            res += "\\r";
            break;
        // Takes the remaining control characters, such as a tab as \x09, and the leading spaces.
        default: {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            res += buf;
        }
        }
    }
    for (std::size_t i = end; i < src.size(); i++) {
        res += "\\x20";
    }
    return res;
}
