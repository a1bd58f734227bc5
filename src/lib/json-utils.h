// Small helpers over nlohmann JSON with insertion-ordered objects: the public interface builds
// every JSON text it hands out with the add family, reads the key-generation description with
// the get family (which can erase what it consumed, so unknown members stand out) and prints
// with dump_pretty.
#ifndef QEL_LIB_JSON_UTILS_H
#define QEL_LIB_JSON_UTILS_H

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pgp {
class Fingerprint;
}

namespace qel {
namespace json {

// Objects keep their members in the order in which they were first added.
using Value = nlohmann::ordered_json;

// Largest byte run that one hex field shows.
constexpr std::size_t MAX_HEX_FIELD = 0x100000;

// Each add sets member `name` of `obj`: an existing member keeps its place and gets the new
// value, a new one goes at the end. `obj` must be an object or null (which becomes an object),
// anything else raises nlohmann's type_error. Names and texts must not be null
// (qel::qel_exception(QEL_ERROR_NULL_POINTER)). Each answers true.
bool add(Value &obj, const char *name, const char *value);
// Exactly `len` bytes; a null `value` is allowed only with `len` 0.
bool add(Value &obj, const char *name, const char *value, std::size_t len);
bool add(Value &obj, const char *name, const std::string &value);
// Only a real bool: a stray pointer must not turn into `true`.
template <typename B>
    requires std::same_as<B, bool>
bool add(Value &obj, const char *name, B value);
bool add(Value &obj, const char *name, int value);
bool add(Value &obj, const char *name, uint64_t value);
// Lower-case hex; more than MAX_HEX_FIELD bytes are cut to that after a diagnostic.
bool add_hex(Value &obj, const char *name, const uint8_t *val, std::size_t val_len);
bool add_hex(Value &obj, const char *name, const std::vector<uint8_t> &vec);
// A key ID as 16 lower-case hex digits.
bool add(Value &obj, const char *name, const std::array<uint8_t, 8> &keyid);
bool add(Value &obj, const char *name, const pgp::Fingerprint &fp);

// `arr` must be an array or null (which becomes an array). Each answers true.
bool array_add(Value &arr, const char *value);
// `val` is moved in.
bool array_add(Value &arr, Value &&val);

// Each reader answers false and changes nothing when `obj` is not an object, has no member
// `name` (compared byte for byte) or the member has another type; on success it writes the
// output and, with `del` set, removes the member.
bool get_str(Value &obj, const char *name, std::string &value, bool del = false);
// Integers only; a floating-point member is refused.
bool get_int(Value &obj, const char *name, int &value, bool del = false);
// Any number. A floating-point value outside 0 to 2^64 (or not a number) is refused, as it has
// no unsigned 64-bit value.
bool get_uint64(Value &obj, const char *name, uint64_t &value, bool del = false);
// The output is cleared and filled in order. A non-string element ends it with false, keeping
// the strings before it in `value` and the member in `obj`.
bool get_str_arr(Value &obj, const char *name, std::vector<std::string> &value, bool del = false);
// The member when it is an object, else null; never erases.
Value *get_obj(Value &obj, const char *name);

// Two-space indentation, UTF-8 kept as is (invalid UTF-8 raises nlohmann's type_error), and no
// space after the colon that ends a member name.
std::string dump_pretty(const Value &val);

extern template bool add<bool>(Value &obj, const char *name, bool value);

} // namespace json
} // namespace qel

#endif
