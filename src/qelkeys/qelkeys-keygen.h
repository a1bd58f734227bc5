// Steps of key generation that --generate-key and --edit-key --add-subkey share.
#ifndef QEL_QELKEYS_KEYGEN_H
#define QEL_QELKEYS_KEYGEN_H

#include <string>

#include "cli-handles.h"
#include "fficli.h"

// The messages of the failing steps of one key's generation (the primary key's or a subkey's).
struct SubkeyMessages {
    const char *init;
    const char *bits;
    const char *curve;
    const char *expiration;
};

// Those of the first (or only) subkey.
extern const SubkeyMessages FIRST_SUBKEY_MESSAGES;

// One subkey over `primary`, configured by the settings under `prefix` ("kg-subkey",
// "kg-subkey-2") and "kg-hash"; `subkey` receives its handle, which the caller destroys.
bool cli_qel_generate_subkey(cli_qel_t *           qel,
                             qel_key_handle_t      primary,
                             const std::string &   prefix,
                             const SubkeyMessages &msgs,
                             GenerateOp &          genop,
                             qel_key_handle_t &    subkey);

// Asks for the new key's protection password and protects it with the "kg-prot-*" settings;
// an empty password leaves the key unprotected.
bool cli_qel_protect_new_key(cli_qel_t *qel, qel_key_handle_t key);

#endif
