// OpenPGP.js 5 as a peer of the interoperability tests: its driver scripts (tests/support/openpgpjs)
// run with node against the copy that scripts/setup-deps.sh installs into the dependency cache.
// A missing node or OpenPGP.js is a failure of the test that needs them, never a skip.
#ifndef QEL_TESTS_SUPPORT_OPENPGPJS_H
#define QEL_TESTS_SUPPORT_OPENPGPJS_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gnupg_home.h"

namespace qel_test {

// Where the setup script puts OpenPGP.js: a prefix holding node_modules/openpgp.
std::string openpgpjs_prefix();

// "" when node runs and OpenPGP.js 5 is installed; otherwise what is missing, with the hint to run
// the setup script.
std::string openpgpjs_missing();

// node SCRIPT ARGS... for the driver script `script` ("generate-key.mjs").
RunResult openpgpjs(const std::string &script, const std::vector<std::string> &args);

// Like openpgpjs(), for a script that replies with one JSON line. A failed run or a reply that is
// not JSON fails the current test and gives a null value.
nlohmann::json openpgpjs_reply(const std::string &script, const std::vector<std::string> &args);

// Like openpgpjs(); a failed run fails the current test. True when it ran.
bool openpgpjs_ok(const std::string &script, const std::vector<std::string> &args);

} // namespace qel_test

#endif
