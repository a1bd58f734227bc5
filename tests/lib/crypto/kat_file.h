// Reads known-answer files: "[Section]" lines, blocks of "Name = hex" lines separated by blank
// lines, "#" comments. Each block carries its section and the line it starts on.
#ifndef QEL_TESTS_LIB_CRYPTO_KAT_FILE_H
#define QEL_TESTS_LIB_CRYPTO_KAT_FILE_H

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gnupg_home.h"

namespace qel_test {

// Parses a known-answer file into blocks of named hex fields that tests look up by name.
// read_kat_file collects fields in one open block and stores it when a blank line, a section
// header or the end of the file closes it. Values stay as text until get decodes them, so bad hex
// shows up at lookup, not while reading.
struct KatBlock {
    std::string                        section;
    int                                line = 0;
    std::map<std::string, std::string> fields;

    bool  has(const std::string &name) const { return fields.count(name) != 0; }
    bytes get(const std::string &name) const
    {
        auto it = fields.find(name);
        if (it == fields.end()) {
            throw std::runtime_error("missing field " + name + " in block at line " +
                                     std::to_string(line));
        }
        return unhex(it->second);
    }
    std::string where() const { return section + " @ line " + std::to_string(line); }
};

// Dropping '\r' lets files with CRLF line ends parse. "  a b \r" gives b = 2 and e = 4, so "a b"
// is returned.
inline std::string
kat_trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

inline std::vector<KatBlock>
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
    // A block without fields is not stored, so repeated blank lines add nothing.
    auto                  flush = [&]() {
        if (!cur.fields.empty()) {
            blocks.push_back(cur);
        }
        cur = KatBlock();
    };
    while (std::getline(in, line)) {
        lineno++;
        line = kat_trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        // Unlike a blank line, a comment does not close the open block.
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
        // The first field fixes the section and line, so where() points at that field and not at a
        // comment above it.
        if (cur.fields.empty()) {
            cur.section = section;
            cur.line = lineno;
        }
        // Splits at the first '='. A name repeated within a block overwrites the earlier value.
        cur.fields[kat_trim(line.substr(0, eq))] = kat_trim(line.substr(eq + 1));
    }
    // Stores the last block when no blank line follows it.
    flush();
    return blocks;
}

} // namespace qel_test

#endif
