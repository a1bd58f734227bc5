// Owners of the library handles that the programs' commands hold: each handle is released on
// every way out of the function that holds it, exceptions included.
#ifndef QEL_CLI_HANDLES_H
#define QEL_CLI_HANDLES_H

#include <memory>
#include <vector>

#include "qel/qel.h"

struct InputCloser {
    void operator()(qel_input_st *p) const { qel_input_destroy(p); }
};
struct OutputCloser {
    void operator()(qel_output_st *p) const { qel_output_destroy(p); }
};
struct KeyCloser {
    void operator()(qel_key_handle_st *p) const { qel_key_handle_destroy(p); }
};
using InputPtr = std::unique_ptr<qel_input_st, InputCloser>;
using OutputPtr = std::unique_ptr<qel_output_st, OutputCloser>;
using KeyPtr = std::unique_ptr<qel_key_handle_st, KeyCloser>;

// Destroys every handle of the list and empties it.
inline void
destroy_key_handles(std::vector<qel_key_handle_t> &keys)
{
    for (auto key : keys) {
        qel_key_handle_destroy(key);
    }
    keys.clear();
}

// Key handles found by one search; they must outlive the operation that uses them.
struct KeyHandles {
    std::vector<qel_key_handle_t> keys;

    KeyHandles() = default;
    ~KeyHandles() { clear(); }
    KeyHandles(const KeyHandles &) = delete;
    KeyHandles &operator=(const KeyHandles &) = delete;

    void
    clear()
    {
        destroy_key_handles(keys);
    }
};

// A key generation operation.
struct GenerateOp {
    qel_op_generate_t op = nullptr;

    GenerateOp() = default;
    ~GenerateOp() { reset(); }
    GenerateOp(const GenerateOp &) = delete;
    GenerateOp &operator=(const GenerateOp &) = delete;

    void
    reset()
    {
        qel_op_generate_destroy(op);
        op = nullptr;
    }
};

#endif
