// The key program's commands that make, export, revoke and remove keys, and the saving of the
// key stores that every changing command ends with.
#ifndef QEL_KEYS_CMDS_H
#define QEL_KEYS_CMDS_H

#include <vector>

#include "fficli.h"

bool cli_qel_generate_key(cli_qel_t *qel, const char *username);
bool cli_qel_export_keys(cli_qel_t *qel, const char *text);
bool cli_qel_export_autocrypt_key(cli_qel_t *qel, const char *text);
bool cli_qel_export_revocation(cli_qel_t *qel, const char *text);
bool cli_qel_revoke_key(cli_qel_t *qel, const char *text);
bool cli_qel_remove_key(cli_qel_t *qel, const char *text);
bool cli_qel_save_keyrings(cli_qel_t *qel);

// Listing and import.
bool cli_qel_list_keys(cli_qel_t *qel, const char *text);
// `cmd` chooses: 263 by content, 264 keys, 265 signatures.
bool cli_qel_import(cli_qel_t *qel, int cmd, const char *spec);
void clear_key_handles(std::vector<qel_key_handle_t> &keys);

#endif
