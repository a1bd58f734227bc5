// Printing and wiping JSON that holds secret key values. qel::json::dump_pretty builds its text
// in ordinary strings that grow and are freed unwiped, so secret texts go through this printer,
// which gives the same bytes from wiping memory.
#include "lib/json-secure.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <botan/secmem.h>

#include "lib/crypto/mem.h"

namespace {

using secure_string = std::basic_string<char, std::char_traits<char>, Botan::secure_allocator<char>>;

bool
is_plain(const std::string &text) noexcept
{
    for (char ch : text) {
        bool digit = ch >= '0' && ch <= '9';
        bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!digit && !letter && ch != ' ') {
            return false;
        }
    }
    return true;
}

// A JSON string. Secret values are hex and need no escaping: they never pass through the JSON
// library's printer, which would copy them into its own buffers.
void
put_string(secure_string &out, const std::string &text)
{
    if (is_plain(text)) {
        out.push_back('"');
        out.append(text.data(), text.size());
        out.push_back('"');
        return;
    }
    qel::json::Value one(text);
    out.append(one.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
}

void
put_indent(secure_string &out, size_t level)
{
    out.append(level * 2, ' ');
}

// The layout of nlohmann's dump with an indentation of 2, without the space after a colon.
void
put_value(secure_string &out, const qel::json::Value &val, size_t level)
{
    if (val.is_object()) {
        if (val.empty()) {
            out.append("{}");
            return;
        }
        out.append("{\n");
        bool first = true;
        for (auto it = val.begin(); it != val.end(); ++it) {
            if (!first) {
                out.append(",\n");
            }
            first = false;
            put_indent(out, level + 1);
            put_string(out, it.key());
            out.push_back(':');
            put_value(out, it.value(), level + 1);
        }
        out.push_back('\n');
        put_indent(out, level);
        out.push_back('}');
        return;
    }
    if (val.is_array()) {
        if (val.empty()) {
            out.append("[]");
            return;
        }
        out.append("[\n");
        bool first = true;
        for (const auto &item : val) {
            if (!first) {
                out.append(",\n");
            }
            first = false;
            put_indent(out, level + 1);
            put_value(out, item, level + 1);
        }
        out.push_back('\n');
        put_indent(out, level);
        out.push_back(']');
        return;
    }
    if (val.is_string()) {
        put_string(out, val.get_ref<const std::string &>());
        return;
    }
    out.append(val.dump());
}

} // namespace

namespace qel {
namespace json {

void
add_secret_hex(Value &obj, const char *name, const uint8_t *val, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string       hex(len * 2, '\0');
    for (size_t i = 0; i < len; i++) {
        hex[2 * i] = digits[val[i] >> 4];
        hex[2 * i + 1] = digits[val[i] & 0x0f];
    }
    qel::json::Value &member = obj[name];
    member = qel::json::Value(std::string());
    member.get_ref<std::string &>().swap(hex);
    // `hex` now holds the empty string's buffer; a short value may have lived inline.
    secure_clear(hex.data(), hex.capacity());
}

void
wipe(Value &val) noexcept
{
    if (val.is_string()) {
        auto &text = val.get_ref<std::string &>();
        secure_clear(text.data(), text.size());
        return;
    }
    if (val.is_structured()) {
        for (auto &item : val) {
            wipe(item);
        }
    }
}

qel_result_t
secure_text(const Value &val, char **out)
{
    secure_string text;
    put_value(text, val, 0);
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return QEL_SUCCESS;
}

qel_result_t
text_out(const Value &val, bool secret, char **out)
{
    if (secret) {
        return secure_text(val, out);
    }
    char *copy = strdup(dump_pretty(val).c_str());
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    *out = copy;
    return QEL_SUCCESS;
}

} // namespace json
} // namespace qel
