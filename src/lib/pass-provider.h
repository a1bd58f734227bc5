// How the library asks for a password: a callback with user data, given a short request and a
// buffer to fill with a NUL-terminated password. Callers pass wiped 256-byte buffers.
#ifndef QEL_LIB_PASS_PROVIDER_H
#define QEL_LIB_PASS_PROVIDER_H

#include <cstddef>
#include <cstdint>

#include "lib/types.h"

namespace qel {
class Key;
}

typedef struct pgp_password_ctx_t {
    // A pgp_op_t value.
    uint8_t op;
    // The key concerned (not owned); null for message passwords.
    const qel::Key *key;

    explicit pgp_password_ctx_t(uint8_t anop, const qel::Key *akey = nullptr) : op(anop), key(akey) {}
} pgp_password_ctx_t;

// True when a NUL-terminated password was written into `password`.
typedef bool pgp_password_callback_t(const pgp_password_ctx_t *ctx,
                                     char *                    password,
                                     size_t                    password_size,
                                     void *                    userdata);

typedef struct pgp_password_provider_t {
    pgp_password_callback_t *callback;
    void *                   userdata;

    pgp_password_provider_t(pgp_password_callback_t *cb = nullptr, void *ud = nullptr)
        : callback(cb), userdata(ud)
    {
    }
} pgp_password_provider_t;

// False without calling anything for a null provider, request or buffer, a size of 0 or a null
// callback; otherwise the callback's answer.
bool pgp_request_password(const pgp_password_provider_t *provider,
                          const pgp_password_ctx_t *     ctx,
                          char *                         password,
                          size_t                         password_size);

// User data: a NUL-terminated text, accepted up to password_size - 2 characters.
bool qel_password_provider_string(const pgp_password_ctx_t *ctx,
                                  char *                    password,
                                  size_t                    password_size,
                                  void *                    userdata);

#endif
