// What the programs need of the platform beyond the C library: the terminal device and
// keeping secrets out of core files.
#ifndef QEL_CLI_PLATFORM_H
#define QEL_CLI_PLATFORM_H

#include <cstdio>

// The process's terminal ("/dev/tty"), opened without creating anything and without becoming
// the controlling terminal; `mode` as for fopen ("r", "a+", "w+"). Null when there is none.
FILE *cli_open_tty(const char *mode);
// Core dumps off (size limit 0, and not dumpable, which also holds when the core pattern is a
// pipe). False when the limit could not be set.
bool cli_disable_core_dumps();
#endif
