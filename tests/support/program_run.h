// Running the built programs as a user would: exact arguments, standard input, extra environment
// and a working directory. The program runs in a session of its own, so it has no terminal to
// open: prompts read standard input (as on CI) whether or not the tests run from a terminal.
#ifndef QEL_TESTS_SUPPORT_PROGRAM_RUN_H
#define QEL_TESTS_SUPPORT_PROGRAM_RUN_H

#include <string>
#include <vector>

#include "gnupg_home.h"

namespace qel_test {

struct ProgramRun {
    std::vector<std::string> args;      // without the program itself
    std::string              input;     // standard input
    std::vector<std::string> env = {};  // NAME=value, added to the environment
    std::string              cwd = {};  // empty: the test's own
};

// `program` is a path (QEL_PROGRAM, QELKEYS_PROGRAM). TZ is UTC unless `env` sets it.
RunResult run_program(const std::string &program, const ProgramRun &run);

} // namespace qel_test

#endif
