// Text taken from a packet into the JSON dump: any bytes may come, but a JSON text holds only
// UTF-8, so each ill-formed sequence becomes U+FFFD and the one value stays readable instead of
// failing the whole dump when it is serialized.
#ifndef QEL_PACKETS_STREAM_DUMP_JSON_TEXT_H
#define QEL_PACKETS_STREAM_DUMP_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/json-utils.h"

namespace qel {

// `data` with every maximal ill-formed subsequence replaced by U+FFFD (one per subsequence, as
// Unicode recommends); well-formed text, zero bytes included, comes back unchanged.
std::string utf8_repaired(const uint8_t *data, size_t len);

// Adds the text member `name`, repaired as above.
bool obj_add_text_json(json::Value &obj, const char *name, const uint8_t *data, size_t len);
bool obj_add_text_json(json::Value &obj, const char *name, const std::string &text);

} // namespace qel

#endif
