// The text of the std::invalid_argument that a call throws, for the programs' core tests.
#ifndef QEL_TESTS_QEL_THROWN_TEXT_H
#define QEL_TESTS_QEL_THROWN_TEXT_H

#include <stdexcept>
#include <string>

template <typename F>
std::string
invalid_argument_text(F &&body)
{
    try {
        body();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

#endif
