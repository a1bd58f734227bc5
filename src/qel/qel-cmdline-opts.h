// Reading the message program's options into its settings, apart from the start-up that follows.
#ifndef QEL_CLI_QEL_CMDLINE_OPTS_H
#define QEL_CLI_QEL_CMDLINE_OPTS_H

#include "qelcfg.h"

// Reads every option of `argv` into `cfg`. True to go on, with `files` the index in `argv` of the
// first file argument; false when the program ends here, with `status` its exit status (the
// message, or the version text and usage, already printed).
bool qel_read_options(qel_cfg &cfg, int argc, char **argv, int &files, int &status);

#endif
