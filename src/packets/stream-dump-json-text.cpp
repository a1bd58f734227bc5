#include "packets/stream-dump-json-text.h"

namespace qel {

namespace {

// Length of the well-formed sequence that starts at data[0] (at most `left` bytes are looked
// at), or 0 when none does; `taken` then counts the bytes that form the maximal ill-formed
// prefix (at least 1).
size_t
utf8_seq(const uint8_t *data, size_t left, size_t &taken)
{
    uint8_t lead = data[0];
    size_t  need = 0;
    // Bounds of the second byte; the others are always 0x80..0xBF.
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if ((lead >= 0xC2) && (lead <= 0xDF)) {
        need = 1;
    } else if ((lead >= 0xE0) && (lead <= 0xEF)) {
        need = 2;
        if (lead == 0xE0) {
            lo = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            hi = 0x9F; // no surrogates
        }
    } else if ((lead >= 0xF0) && (lead <= 0xF4)) {
        need = 3;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F; // nothing above U+10FFFF
        }
    } else {
        taken = 1;
        return 0;
    }
    for (size_t idx = 1; idx <= need; idx++) {
        uint8_t lower = idx == 1 ? lo : 0x80;
        uint8_t upper = idx == 1 ? hi : 0xBF;
        if ((idx >= left) || (data[idx] < lower) || (data[idx] > upper)) {
            taken = idx;
            return 0;
        }
    }
    return need + 1;
}

} // namespace

std::string
utf8_repaired(const uint8_t *data, size_t len)
{
    std::string res;
    res.reserve(len);
    size_t pos = 0;
    while (pos < len) {
        size_t taken = 0;
        size_t seq = utf8_seq(data + pos, len - pos, taken);
        if (seq) {
            res.append(reinterpret_cast<const char *>(data + pos), seq);
            pos += seq;
        } else {
            res.append("\xEF\xBF\xBD");
            pos += taken;
        }
    }
    return res;
}

bool
obj_add_text_json(json::Value &obj, const char *name, const uint8_t *data, size_t len)
{
    return json::add(obj, name, utf8_repaired(data, len));
}

bool
obj_add_text_json(json::Value &obj, const char *name, const std::string &text)
{
    return obj_add_text_json(
      obj, name, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

} // namespace qel
