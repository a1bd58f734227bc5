// Checks on the text that a program or a peer wrote.
#ifndef QEL_TESTS_TEXT_CHECKS_H
#define QEL_TESTS_TEXT_CHECKS_H

#include <cctype>
#include <cstddef>
#include <string>

namespace qel_test {

// ASCII lower case, as fingerprints and key IDs are listed.
inline std::string
lower(std::string s)
{
    for (auto &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

inline bool
has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// How often `part` stands in `text`, overlapping places counted.
inline std::size_t
count_of(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos;
         pos = text.find(part, pos + 1)) {
        n++;
    }
    return n;
}

} // namespace qel_test

#endif
