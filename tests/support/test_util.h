// Small helpers of the tests: byte containers of the library to plain bytes and back, byte
// strings put together, reproducible pseudo-random data, the result code of a thrown library
// exception, and a body run in a child process.
#ifndef QEL_TESTS_SUPPORT_TEST_UTIL_H
#define QEL_TESTS_SUPPORT_TEST_UTIL_H

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "qel/qel.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "support/gnupg_home.h"

struct pgp_password_ctx_t;

namespace qel_test {

bytes             to_bytes(const qel::secure_bytes &v);
qel::secure_bytes to_secure(const bytes &v);
// The stored bytes of the integer, leading zeros included.
bytes             bytes_of(const pgp::mpi &m);

// The parts one after the other.
bytes cat(std::initializer_list<bytes> parts);
bytes cat(bytes a, const bytes &b);
// The low 16 or 32 bits of `v`, most significant byte first.
bytes be16(size_t v);
bytes be32(uint64_t v);

// True when all `len` bytes at `p` are zero.
bool all_zero(const void *p, size_t len);

// `len` bytes of a fixed generator seeded with `seed`: the same on every run.
bytes pseudo_random(size_t len, uint32_t seed);
// `len` bytes of a small linear congruential generator started at `state`: the same on every run.
bytes lcg_bytes(size_t len, uint32_t state);

// A password callback that answers the std::string its user data points to (false when it does
// not fit the buffer).
bool password_of(const pgp_password_ctx_t *, char *password, size_t size, void *userdata);

// Runs `body`; the code of the qel_exception it throws, QEL_SUCCESS when it throws none.
qel_result_t thrown_code(const std::function<void()> &body);

// Runs `body` in a child process; its exit code (98 when it threw), or 128 plus the signal that
// ended it, -1 when no child could be run.
int in_child(const std::function<int()> &body);

} // namespace qel_test

#endif
