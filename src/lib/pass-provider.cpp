// The single entry point of password requests and the provider that answers with a fixed text.
#include "lib/pass-provider.h"

#include <cstring>

bool
pgp_request_password(const pgp_password_provider_t *provider,
                     const pgp_password_ctx_t *     ctx,
                     char *                         password,
                     size_t                         password_size)
{
    if (!provider || !provider->callback || !ctx || !password || !password_size) {
        return false;
    }
    return provider->callback(ctx, password, password_size, provider->userdata);
}

bool
qel_password_provider_string(const pgp_password_ctx_t *ctx,
                             char *                    password,
                             size_t                    password_size,
                             void *                    userdata)
{
    const char *text = static_cast<const char *>(userdata);
    if (!text || !password || !password_size) {
        return false;
    }
    // One byte for the NUL, and the last byte of the buffer is never written: a text is taken
    // only while it is shorter than password_size - 1.
    size_t len = std::strlen(text);
    if (len >= password_size - 1) {
        return false;
    }
    std::memcpy(password, text, len + 1);
    std::memset(password + len + 1, 0, password_size - 1 - (len + 1));
    return true;
}
