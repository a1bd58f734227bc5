/*
 * Reports Botan's name and version; start only nulls the caller's slot, and stop does nothing.
 */
#include "lib/crypto/backend_version.h"

#include <botan/version.h>
#include <string>

namespace qel {

const char *
backend_string()
{
    return "Botan";
}

const char *
backend_version()
{
    // Static, so the returned pointer outlives the call.
    static const std::string version = Botan::short_version_string();
    return version.c_str();
}

bool
backend_init(void **param)
{
    if (param) {
        *param = nullptr;
    }
    return true;
}

void
backend_finish(void *)
{
}

} // namespace qel
