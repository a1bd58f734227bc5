// Small owners over the C interface for the key-description, packet-dump and user-ID tests: the
// shared library object, key handles, and JSON texts parsed.
// Header only: the support library does not link the shared library, the test programs do.
#ifndef QEL_TESTS_SUPPORT_FFI_JSON_API_H
#define QEL_TESTS_SUPPORT_FFI_JSON_API_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qel/qel.h"
#include "support/ffi_key_handle.h"
#include "support/ffi_object.h"
#include "support/gnupg_home.h"

namespace qel_test {

using ordered_json = nlohmann::ordered_json;

inline std::unique_ptr<KeyHandle>
locate_key(qel_ffi_t ffi, const std::string &id, const char *type = "fingerprint")
{
    qel_key_handle_t h = nullptr;
    EXPECT_EQ(qel_locate_key(ffi, type, id.c_str(), &h), QEL_SUCCESS) << type << " " << id;
    return std::make_unique<KeyHandle>(h);
}

// The text as a string, freed; empty for null.
inline std::string
take_text(char *text)
{
    std::string out = text ? text : "";
    qel_buffer_destroy(text);
    return out;
}

// The key description; a null JSON value when the call fails (with a test failure).
inline ordered_json
key_json(qel_key_handle_t h, uint32_t flags)
{
    char *text = nullptr;
    EXPECT_EQ(qel_key_to_json(h, flags, &text), QEL_SUCCESS);
    if (!text) {
        return nullptr;
    }
    return ordered_json::parse(take_text(text));
}

// Member names of a JSON object, in order.
inline std::vector<std::string>
member_names(const ordered_json &obj)
{
    std::vector<std::string> names;
    for (auto it = obj.begin(); obj.is_object() && it != obj.end(); ++it) {
        names.push_back(it.key());
    }
    return names;
}

} // namespace qel_test

#endif
