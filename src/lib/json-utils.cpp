// JSON helpers: setting members in place, typed reads that may consume what they read, and
// the compact pretty printer of every JSON text the library hands out.
#include "lib/json-utils.h"

#include <cmath>

#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/fingerprint.h"
#include "lib/logging.h"

namespace qel {
namespace json {

namespace {

// Hands the pointer back so that the check can sit inside an expression. Null has to stop here,
// because building a std::string or a member key from it would read through the pointer.
const char *
checked(const char *str)
{
    if (!str) {
        throw qel::qel_exception(QEL_ERROR_NULL_POINTER);
    }
    return str;
}

// Assigning through operator[] replaces an existing member where it stands and appends a new
// one; on a non-object it raises nlohmann's type_error.
template <typename T>
bool
set(Value &obj, const char *name, T &&value)
{
    // The name is checked before operator[] runs, so a null name throws without having turned a
    // null `obj` into an object.
    obj[checked(name)] = std::forward<T>(value);
    return true;
}

// The member `name` of an object, or end() of nothing.
Value::iterator
member(Value &obj, const char *name)
{
    if (!name || !obj.is_object()) {
        return obj.end();
    }
    return obj.find(name);
}

} // namespace

bool
add(Value &obj, const char *name, const char *value)
{
    return set(obj, name, std::string(checked(value)));
}

bool
add(Value &obj, const char *name, const char *value, std::size_t len)
{
    if (!value) {
        if (len) {
            throw qel::qel_exception(QEL_ERROR_NULL_POINTER);
        }
        return set(obj, name, std::string());
    }
    // The length decides, not a terminator, so zero bytes inside the text are kept.
    return set(obj, name, std::string(value, len));
}

bool
add(Value &obj, const char *name, const std::string &value)
{
    return set(obj, name, value);
}

template <typename B>
    requires std::same_as<B, bool>
bool
add(Value &obj, const char *name, B value)
{
    return set(obj, name, static_cast<bool>(value));
}
// The template body exists only in this file; this instantiation is the one that the extern
// declaration in the header makes other files link against.
template bool add<bool>(Value &obj, const char *name, bool value);

bool
add(Value &obj, const char *name, int value)
{
    return set(obj, name, value);
}

bool
add(Value &obj, const char *name, uint64_t value)
{
    return set(obj, name, value);
}

bool
add_hex(Value &obj, const char *name, const uint8_t *val, std::size_t val_len)
{
    // The cut comes first, so the null check below sees the shortened length. At the limit of
    // 0x100000 bytes the member holds 2097152 hex digits.
    if (val_len > MAX_HEX_FIELD) {
        QEL_LOG("too large json hex field: %zu", val_len);
        val_len = MAX_HEX_FIELD;
    }
    // The data() of an empty vector may be null, so null is refused only when there are bytes to
    // read.
    if (!val && val_len) {
        throw qel::qel_exception(QEL_ERROR_NULL_POINTER);
    }
    return set(obj, name, qel::bin_to_hex(val, val_len, qel::HexFormat::Lowercase));
}

bool
add_hex(Value &obj, const char *name, const std::vector<uint8_t> &vec)
{
    return add_hex(obj, name, vec.data(), vec.size());
}

bool
add(Value &obj, const char *name, const std::array<uint8_t, 8> &keyid)
{
    return add_hex(obj, name, keyid.data(), keyid.size());
}

bool
add(Value &obj, const char *name, const pgp::Fingerprint &fp)
{
    return add_hex(obj, name, fp.data(), fp.size());
}

bool
array_add(Value &arr, const char *value)
{
    // push_back turns null into an array and raises type_error on anything else but an array.
    arr.push_back(std::string(checked(value)));
    return true;
}

bool
array_add(Value &arr, Value &&val)
{
    arr.push_back(std::move(val));
    return true;
}

bool
get_str(Value &obj, const char *name, std::string &value, bool del)
{
    auto it = member(obj, name);
    if ((it == obj.end()) || !it->is_string()) {
        return false;
    }
    // The text is copied out before the erase, which destroys the member and invalidates `it`.
    value = it->get<std::string>();
    if (del) {
        obj.erase(it);
    }
    return true;
}

bool
get_int(Value &obj, const char *name, int &value, bool del)
{
    auto it = member(obj, name);
    // The stored kind decides, not the value: 2.0 is kept as a floating-point number and refused
    // here, while get_uint64 reads it as 2.
    if ((it == obj.end()) || !it->is_number_integer()) {
        return false;
    }
    value = it->get<int>();
    if (del) {
        obj.erase(it);
    }
    return true;
}

bool
get_uint64(Value &obj, const char *name, uint64_t &value, bool del)
{
    auto it = member(obj, name);
    if ((it == obj.end()) || !it->is_number()) {
        return false;
    }
    if (it->is_number_float()) {
        // Converting a double outside the unsigned range is undefined behaviour: such a
        // description has no count we could use.
        double dbl = it->get<double>();
        // The cast below truncates toward zero, so anything above -1 fits: -0.5 becomes 0 and 3.9
        // becomes 3. The upper limit is 2^64, which a double holds exactly, hence >= and not >.
        if (!std::isfinite(dbl) || (dbl <= -1.0) || (dbl >= 18446744073709551616.0)) {
            return false;
        }
        value = static_cast<uint64_t>(dbl);
    } else {
        value = it->get<uint64_t>();
    }
    if (del) {
        obj.erase(it);
    }
    return true;
}

bool
get_str_arr(Value &obj, const char *name, std::vector<std::string> &value, bool del)
{
    auto it = member(obj, name);
    if ((it == obj.end()) || !it->is_array()) {
        return false;
    }
    // Cleared only once the member is known to be an array, so a missing or mistyped member leaves
    // the caller's old strings alone. An empty array succeeds with an empty result.
    value.clear();
    for (const auto &elem : *it) {
        if (!elem.is_string()) {
            return false;
        }
        value.push_back(elem.get<std::string>());
    }
    if (del) {
        obj.erase(it);
    }
    return true;
}

Value *
get_obj(Value &obj, const char *name)
{
    auto it = member(obj, name);
    if ((it == obj.end()) || !it->is_object()) {
        return nullptr;
    }
    // Points into the storage of `obj`. Ordered objects keep their members in a vector, so adding
    // or erasing a member of `obj` can leave this pointer dangling.
    return &*it;
}

// Lets nlohmann do the layout and then copies the text byte by byte, leaving out the space after
// each colon outside a string. The member "a: b" with value 1 thus prints as "a: b":1, its inner
// space kept.
std::string
dump_pretty(const Value &val)
{
    std::string text = val.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    std::string res;
    res.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (size_t idx = 0; idx < text.size(); idx++) {
        char ch = text[idx];
        res.push_back(ch);
        if (in_string) {
            // A character after a backslash never ends the string, and a doubled backslash uses up
            // its own escape: in \\" the quote does close the string, in \" it does not.
            if (escaped) {
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '"') {
                in_string = false;
            }
            continue;
        }
        if (ch == '"') {
            in_string = true;
        } else if ((ch == ':') && (idx + 1 < text.size()) && (text[idx + 1] == ' ')) {
            // Steps over the space; the loop's own increment then moves on to the value.
            idx++;
        }
    }
    return res;
}

} // namespace json
} // namespace qel
