// The key program's run object as qelkeys builds it, over a key home of the test's, and the
// capture of what a command writes to standard output and standard error.
#ifndef QEL_TESTS_QELKEYS_SESSION_H
#define QEL_TESTS_QELKEYS_SESSION_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "fficli.h"
#include "support/gnupg_home.h"
#include "support/std_capture.h"

namespace qel_test {

struct CmdOutput {
    bool        ok = false;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs `cmd` with standard output and standard error going to files of their own.
inline CmdOutput
captured(const std::function<bool()> &cmd)
{
    CmdOutput     res;
    StreamCapture out(STDOUT_FILENO);
    StreamCapture err(STDERR_FILENO);
    res.ok = cmd();
    res.err = err.text();
    res.out = out.text();
    return res;
}

// The settings of one run: the program's defaults, then what the options would set.
inline std::unique_ptr<cli_qel_t>
start_qelkeys(const std::string &home, const std::function<void(qel_cfg &)> &options = {})
{
    qel_cfg cfg;
    cfg.load_defaults();
    cfg.set_int("numbits", 3072);
    cfg.set_str("ress", "<stdout>");
    cfg.set_str("homedir", home);
    // The prompts' streams are the standard ones, which the tests capture.
    cfg.set_bool("notty", true);
    if (options) {
        options(cfg);
    }
    auto qel = std::make_unique<cli_qel_t>();
    if (!cli_cfg_set_keystore_info(cfg) || !qel->init(cfg) || !qel->load_keyrings(true) ||
        !cli_qel_setup(qel.get())) {
        ADD_FAILURE() << "cannot start the key program's run in " << home;
        return nullptr;
    }
    return qel;
}

// Lines of gpg --with-colons output that start with `kind` ("pub", "sub", "sec", "ssb", "fpr").
inline std::vector<std::vector<std::string>>
colon_records(const std::string &text, const std::string &kind)
{
    std::vector<std::vector<std::string>> res;
    size_t                                pos = 0;
    while (pos < text.size()) {
        size_t      end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind(kind + ":", 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        size_t                   start = 0;
        for (;;) {
            size_t colon = line.find(':', start);
            fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos :
                                                                            colon - start));
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
        res.push_back(fields);
    }
    return res;
}

// gpg's reading of a keyring file of ours, without importing it anywhere.
inline std::string
gpg_show_keys(const GnupgHome &gpg, const std::string &file)
{
    RunResult r = gpg.gpg({"--with-colons", "--fixed-list-mode", "--with-fingerprint",
                           "--with-fingerprint", "--show-keys", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.text();
}

} // namespace qel_test

#endif
