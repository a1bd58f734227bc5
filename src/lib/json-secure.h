// JSON texts that hold secret values: printed and wiped without leaving copies behind.
#ifndef QEL_LIB_JSON_SECURE_H
#define QEL_LIB_JSON_SECURE_H

#include <cstddef>
#include <cstdint>

#include "lib/json-utils.h"
#include "qel/qel.h"

namespace qel {
namespace json {

// Sets member `name` to the lower-case hex of the bytes, built in place at its final size so
// that no other copy of the text is left in freed memory.
void add_secret_hex(Value &obj, const char *name, const uint8_t *val, size_t len);

// Overwrites every text inside `val` (member names excepted).
void wipe(Value &val) noexcept;

// The text qel::json::dump_pretty gives for `val`, built in wiping memory and copied into a new
// malloc'd string for the caller (who wipes it with qel_buffer_clear before freeing it).
// QEL_ERROR_OUT_OF_MEMORY when the copy cannot be made; `out` is then untouched.
qel_result_t secure_text(const Value &val, char **out);

// The text qel::json::dump_pretty gives for `val` as a new malloc'd string in `out`: through
// secure_text when `secret`. QEL_ERROR_OUT_OF_MEMORY when the copy cannot be made; `out` is then
// untouched.
qel_result_t text_out(const Value &val, bool secret, char **out);

// Wipes `val` on every way out of the scope, exceptions included, when `active`.
class ScopedWipe {
    Value &val_;
    bool   active_;

  public:
    ScopedWipe(Value &val, bool active) noexcept : val_(val), active_(active) {}
    ScopedWipe(const ScopedWipe &) = delete;
    ScopedWipe &operator=(const ScopedWipe &) = delete;
    ~ScopedWipe()
    {
        if (active_) {
            wipe(val_);
        }
    }
};

} // namespace json
} // namespace qel

#endif
