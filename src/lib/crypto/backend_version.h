// Name, version, start and stop of the crypto backend.
#ifndef QEL_CRYPTO_BACKEND_VERSION_H
#define QEL_CRYPTO_BACKEND_VERSION_H

namespace qel {
const char *backend_string();
const char *backend_version();
// Botan needs no set-up: it stores nothing in the slot and always succeeds.
bool backend_init(void **param);
void backend_finish(void *param);
} // namespace qel

#endif
