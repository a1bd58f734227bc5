// Running a peer that reads a password from its terminal (sq asks this way and has no option for
// it). The program gets a pseudo-terminal, and the answer is typed only once it has turned echo
// off, that is once it is really reading the password: typed earlier, the answer can be echoed and
// thrown away with the terminal's pending input, and the peer then waits for ever.
#ifndef QEL_TESTS_SUPPORT_TERMINAL_RUN_H
#define QEL_TESTS_SUPPORT_TERMINAL_RUN_H

#include <string>
#include <vector>

#include "gnupg_home.h"

namespace qel_test {

// Runs `argv` on a new terminal and types `answer` and a newline at its (first) password prompt.
// `out` holds what the program wrote to the terminal. A program that asks a second time, or has
// not ended after `timeout_s` seconds, is killed: status 124, and `err` says why.
RunResult run_at_terminal(const std::vector<std::string> &argv, const std::string &answer,
                          int timeout_s = 120);

} // namespace qel_test

#endif
