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

// The codes of the long options that are settings (those below 273 are commands).
enum : int {
    OPT_KEY_STORE_FORMAT = 273,
    OPT_USERID = 274,
    OPT_HOMEDIR = 275,
    OPT_NUMBITS = 276,
    OPT_ALLOW_WEAK_HASH = 277,
    OPT_ALLOW_SHA1 = 278,
    OPT_HASH_ALG = 279,
    OPT_COREDUMPS = 280,
    OPT_PASSFD = 281,
    OPT_PASSWORD = 282,
    OPT_RESULTS = 283,
    OPT_CIPHER = 284,
    OPT_EXPERT = 285,
    OPT_OUTPUT = 286,
    OPT_OVERWRITE = 287,
    OPT_FORCE = 288,
    OPT_SECRET = 289,
    OPT_S2K_ITER = 290,
    OPT_S2K_MSEC = 291,
    OPT_EXPIRATION = 292,
    OPT_WITH_SIGS = 293,
    OPT_REV_TYPE = 294,
    OPT_REV_REASON = 295,
    OPT_PERMISSIVE = 296,
    OPT_NOTTY = 297,
    OPT_FIX_25519_BITS = 298,
    OPT_CHK_25519_BITS = 299,
    OPT_CURTIME = 300,
    OPT_ALLOW_OLD_CIPHERS = 301,
    OPT_ADD_SUBKEY = 302,
    OPT_SET_EXPIRE = 303,
    OPT_KEYFILE = 304,
    OPT_DEBUG = 305,
};

bool setoption(qel_cfg &cfg, optdefs_t *cmd, int key, const char *arg);
bool qelkeys_init(cli_qel_t &qel, const qel_cfg &cfg);
bool qel_cmd(cli_qel_t *qel, optdefs_t cmd, const char *arg);
void print_usage(const char *usagestr);
// The whole program; `main` only calls it.
int qelkeys_main(int argc, char **argv);

#endif
