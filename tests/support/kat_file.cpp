/*
 * Parses a known-answer file in one pass. Fields gather in a current block, which is stored when a
 * blank line, a section line or the end of the file closes it. The section name outlives the block
 * and applies to the ones after it until the next section line.
 */
#include "kat_file.h"

#include <fstream>
#include <stdexcept>

namespace qel_test {

namespace {

std::string
trim(const std::string &s)
{
    // Counting "\r" as blank lets files with CRLF line ends parse the same way.
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

} // namespace

std::string
KatBlock::str(const std::string &name) const
{
    auto it = fields.find(name);
    if (it == fields.end()) {
        throw std::runtime_error("missing field " + name + " in block at line " +
                                 std::to_string(line));
    }
    return it->second;
}

bytes
KatBlock::get(const std::string &name) const
{
    std::string v = str(name);
    if (v.rfind("0x", 0) == 0) {
        v = v.substr(2);
    }
    return unhex(v);
}

std::vector<KatBlock>
read_kat_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<KatBlock> blocks;
    std::string           section;
    KatBlock              cur;
    std::string           line;
    int                   lineno = 0;
    auto                  flush = [&]() {
        // Blank lines in a row or right after a section line find no fields here and add no block.
        if (!cur.fields.empty()) {
            blocks.push_back(cur);
        }
        cur = KatBlock();
    };
    while (std::getline(in, line)) {
        lineno++;
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        // A comment does not close the block, so it may stand between two fields.
        if (line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            flush();
            section = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error(path + ":" + std::to_string(lineno) + ": bad line");
        }
        if (cur.fields.empty()) {
            cur.section = section;
            cur.line = lineno;
        }
        // Splits at the first '=', so a value may contain more of them: "A = b=c" gives "b=c". A
        // name repeated within a block keeps its last value.
        cur.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    flush();
    return blocks;
}

std::vector<KatBlock>
read_kat_data(const std::string &name)
{
    auto blocks = read_kat_file(std::string(QEL_TEST_DATA_DIR) + "/" + name);
    // A test looping over no blocks would pass without checking anything.
    if (blocks.empty()) {
        throw std::runtime_error("no vectors in " + name);
    }
    return blocks;
}

} // namespace qel_test
