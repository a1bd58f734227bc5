/*
 * Runs OpenPGP.js driver scripts under node and reports failures to the current GoogleTest test.
 * openpgpjs does the run itself; openpgpjs_ok and openpgpjs_reply add the check of the exit
 * status, and the latter parses the output. openpgpjs_missing is a separate check that callers
 * make themselves.
 */
#include "openpgpjs.h"

#include <gtest/gtest.h>

#include <exception>

namespace qel_test {

namespace {

// For failure messages only: arguments are joined without quoting.
std::string
command_line(const std::string &script, const std::vector<std::string> &args)
{
    std::string cmd = "node " + script;
    for (const auto &a : args) {
        cmd += " " + a;
    }
    return cmd;
}

} // namespace

std::string
openpgpjs_prefix()
{
    return std::string(QEL_DEPS_DIR) + "/node";
}

std::string
openpgpjs_missing()
{
    // Worked out once per process, so an installation made later is not noticed until the next
    // run.
    static const std::string missing = [] {
        const std::string hint = " (scripts/setup-deps.sh installs it)";
        if (run({"node", "--version"}).status != 0) {
            return "node does not run" + hint;
        }
        const std::string manifest = openpgpjs_prefix() + "/node_modules/openpgp/package.json";
        std::string       version;
        try {
            // A manifest that is malformed or has no version throws and ends in the handler below.
            version = nlohmann::json::parse(to_string(read_file(manifest))).at("version");
        } catch (const std::exception &e) {
            return "OpenPGP.js is not in " + openpgpjs_prefix() + ": " + e.what() + hint;
        }
        // Tests for a prefix, dot included: "5.1.0" passes, "50.1.0" does not.
        if (version.rfind("5.", 0) != 0) {
            return "OpenPGP.js " + version + " is installed, version 5 is needed" + hint;
        }
        return std::string();
    }();
    return missing;
}

RunResult
openpgpjs(const std::string &script, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"node", std::string(QEL_TEST_SUPPORT_DIR) + "/openpgpjs/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    // The variable tells the script where the installed copy is.
    return run(argv, {}, {"QEL_OPENPGPJS_PREFIX=" + openpgpjs_prefix()});
}

bool
openpgpjs_ok(const std::string &script, const std::vector<std::string> &args)
{
    RunResult r = openpgpjs(script, args);
    // EXPECT lets the function go on to return a value; ASSERT works only in functions returning
    // void.
    EXPECT_EQ(r.status, 0) << command_line(script, args) << " failed: " << r.err;
    return r.status == 0;
}

nlohmann::json
openpgpjs_reply(const std::string &script, const std::vector<std::string> &args)
{
    RunResult r = openpgpjs(script, args);
    EXPECT_EQ(r.status, 0) << command_line(script, args) << " failed: " << r.err;
    if (r.status != 0) {
        // Becomes a JSON null, which callers can test for.
        return nullptr;
    }
    try {
        return nlohmann::json::parse(r.text());
    } catch (const std::exception &e) {
        ADD_FAILURE() << command_line(script, args) << " replied " << r.text() << ": " << e.what();
        return nullptr;
    }
}

} // namespace qel_test
