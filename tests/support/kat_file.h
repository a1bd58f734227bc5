// Reads known-answer files: "[Section]" lines, blocks of "Name = value" lines separated by blank
// lines, "#" comments. Each block carries its section and the line it starts on.
#ifndef QEL_TESTS_SUPPORT_KAT_FILE_H
#define QEL_TESTS_SUPPORT_KAT_FILE_H

#include <map>
#include <string>
#include <vector>

#include "support/gnupg_home.h"

namespace qel_test {

struct KatBlock {
    std::string                        section;
    int                                line = 0;
    std::map<std::string, std::string> fields;

    bool has(const std::string &name) const { return fields.count(name) != 0; }
    // The text of a field; throws when the block lacks it.
    std::string str(const std::string &name) const;
    // A hex field (a leading "0x" is allowed); throws when the block lacks it or on bad hex.
    bytes       get(const std::string &name) const;
    std::string where() const { return section + " @ line " + std::to_string(line); }
};

// Throws on a file that cannot be opened and on a line that is none of the above.
std::vector<KatBlock> read_kat_file(const std::string &path);
// The blocks of the file `name` under tests/data ("pk/dsa_sig.vec"); throws when it has none.
std::vector<KatBlock> read_kat_data(const std::string &name);

} // namespace qel_test

#endif
