#include "program_run.h"

#include <unistd.h>

#include <cstdlib>

namespace qel_test {

RunResult
run_program(const std::string &program, const ProgramRun &r)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::vector<std::string> env{"TZ=UTC"};
    env.insert(env.end(), r.env.begin(), r.env.end());
    const std::string cwd = r.cwd;
    return run_with(argv, bytes(r.input.begin(), r.input.end()), env, [cwd] {
        setsid(); // no controlling terminal, and a process group to kill a hung run with
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
    });
}

} // namespace qel_test
