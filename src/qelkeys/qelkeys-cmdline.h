// The key program's command line: long options into a settings overlay, the run's set-up and
// the dispatch of its one command.
#ifndef QEL_KEYS_CMDLINE_H
#define QEL_KEYS_CMDLINE_H

#include <cstdint>

#include "fficli.h"

typedef enum : uint32_t {
    CMD_NONE = 0,
    CMD_LIST_KEYS = 260,
    CMD_EXPORT_KEY = 261,
    CMD_EXPORT_AUTOCRYPT = 262,
    CMD_IMPORT = 263,
    CMD_IMPORT_KEYS = 264,
    CMD_IMPORT_SIGS = 265,
    CMD_GENERATE_KEY = 266,
    CMD_EXPORT_REV = 267,
    CMD_REVOKE_KEY = 268,
    CMD_REMOVE_KEY = 269,
    CMD_EDIT_KEY = 270,
    CMD_VERSION = 271,
    CMD_HELP = 272,
} optdefs_t;

bool setoption(qel_cfg &cfg, optdefs_t *cmd, int key, const char *arg);
bool qelkeys_init(cli_qel_t &qel, const qel_cfg &cfg);
bool qel_cmd(cli_qel_t *qel, optdefs_t cmd, const char *arg);
void print_usage(const char *usagestr);
// The whole program; `main` only calls it.
int qelkeys_main(int argc, char **argv);

#endif
