// The message program's command line: options into settings, and the command they chose.
#ifndef QEL_CLI_QEL_CMDLINE_H
#define QEL_CLI_QEL_CMDLINE_H

#include "fficli.h"

// Command codes under "command".
enum qel_command_t {
    CMD_ENCRYPT = 260,
    CMD_DECRYPT = 261,
    CMD_SIGN = 262,
    CMD_CLEARSIGN = 263,
    CMD_VERIFY = 264,
    CMD_VERIFY_CAT = 265,
    CMD_SYM_ENCRYPT = 266,
    CMD_DEARMOR = 267,
    CMD_ENARMOR = 268,
    CMD_LIST_PACKETS = 269,
    CMD_VERSION = 270,
    CMD_HELP = 271,
    CMD_PROTECT = 272,
    CMD_PROCESS = 273,
};

// Applies a command option; false (after a message) for a conflicting command.
bool setcmd(qel_cfg &cfg, int cmd, const char *arg);
// Runs the stored command once over "infile".
bool qel_cmd(cli_qel_t *qel);
// The whole program; `main` only calls it.
int qel_main(int argc, char **argv);

#endif
