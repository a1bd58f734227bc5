// The single entry point of password requests and the provider that answers with a fixed text.
#include "lib/pass-provider.h"

#include <cstring>

#include "lib/crypto/mem.h"
#include "lib/logging.h"

bool
pgp_request_password(const pgp_password_provider_t *provider,
                     const pgp_password_ctx_t *     ctx,
                     char *                         password,
                     size_t                         password_size)
{
    if (!provider || !provider->callback || !ctx || !password || !password_size) {
        return false;
    }
    if (!provider->callback(ctx, password, password_size, provider->userdata)) {
        return false;
    }
    // Whoever reads the password next reads up to its NUL: a callback that filled the whole
    // buffer without one is refused, not read past.
    if (!std::memchr(password, 0, password_size)) {
        QEL_LOG("password is not terminated within %zu bytes", password_size);
        secure_clear(password, password_size);
        return false;
    }
    return true;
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
