// Helpers of the KEM tests: a reader of the `.vec` known-answer files under tests/data/mlkem
// and a capture of diagnostic lines.
#ifndef QEL_TESTS_KEM_TEST_SUPPORT_H
#define QEL_TESTS_KEM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/gnupg_home.h"

namespace kem_test {

// Diagnostics are read from the environment once per process: switch them on before any
// library code runs so that the tests can look at the lines.
inline const bool log_switched_on = (setenv("QEL_LOG_CONSOLE", "1", 1), true);

// One block of `Name = value` lines, with the [section] it stands in and its line number.
struct Vector {
    std::string                        section;
    int                                line = 0;
    std::map<std::string, std::string> fields;

    std::string str(const std::string &name) const
    {
        auto it = fields.find(name);
        if (it == fields.end()) {
            ADD_FAILURE() << "vector at line " << line << " lacks " << name;
            return "";
        }
        return it->second;
    }
    // Hex field; a leading "0x" is allowed.
    qel_test::bytes bin(const std::string &name) const
    {
        std::string v = str(name);
        if (v.rfind("0x", 0) == 0) {
            v = v.substr(2);
        }
        return qel_test::unhex(v);
    }
    std::string where() const { return "[" + section + "] vector at line " + std::to_string(line); }
};

// Blocks are separated by blank lines; lines starting with '#' are comments.
inline std::vector<Vector>
read_vec_file(const std::string &name)
{
    std::string   path = std::string(QEL_TEST_DATA_DIR) + "/mlkem/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::vector<Vector> res;
    Vector              cur;
    std::string         section;
    std::string         line;
    int                 lineno = 0;
    auto flush = [&]() {
        if (!cur.fields.empty()) {
            res.push_back(cur);
        }
        cur = Vector();
    };
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            flush();
            continue;
        }
        if (line[0] == '[' && line.back() == ']') {
            flush();
            section = line.substr(1, line.size() - 2);
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) {
            ADD_FAILURE() << path << ":" << lineno << ": not a vector line";
            continue;
        }
        if (cur.fields.empty()) {
            cur.section = section;
            cur.line = lineno;
        }
        cur.fields[line.substr(0, eq)] = line.substr(eq + 3);
    }
    flush();
    EXPECT_FALSE(res.empty()) << path << " holds no vectors";
    return res;
}

// Collects what the library writes to standard error while it lives.
class LogCapture {
  public:
    LogCapture()
    {
        (void) log_switched_on;
        testing::internal::CaptureStderr();
    }
    ~LogCapture()
    {
        if (!done_) {
            text();
        }
    }
    std::string text()
    {
        std::fflush(stderr);
        done_ = true;
        return testing::internal::GetCapturedStderr();
    }

  private:
    bool done_ = false;
};

} // namespace kem_test

#endif
