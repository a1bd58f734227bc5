// Key generation parameters: the fixed default choice, or numbered menus with --expert.
#ifndef QEL_KEYS_TUI_H
#define QEL_KEYS_TUI_H

#include <cstdio>

#include "qelcfg.h"

// Fills the kg- settings; with `subkey` only those of a new subkey.
bool cli_qel_set_generate_params(qel_cfg &cfg, bool subkey = false);
// One line holding one decimal number; an empty line keeps `val` and answers `allow_empty`.
bool qel_secure_get_long_from_fd(FILE *fp, long &val, bool allow_empty = false);
// The chosen size, or -1 after five failed attempts.
int ask_rsa_bitlen(FILE *fp);
int ask_dsa_bitlen(FILE *fp);
// The chosen curve's name, or null.
const char *ask_curve_name(FILE *fp);

#endif
