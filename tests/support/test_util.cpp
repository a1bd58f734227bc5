/*
 * Helpers that mostly turn their arguments into new values and share no state. The two generators
 * depend on their arguments alone, which makes test data repeatable. in_child is the exception: it
 * forks, and folds exit code, exception and signal into one int.
 */
#include "test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <random>
#include <string>

#include "lib/exception.h"

namespace qel_test {

bytes
to_bytes(const qel::secure_bytes &v)
{
    return bytes(v.begin(), v.end());
}

qel::secure_bytes
to_secure(const bytes &v)
{
    return qel::secure_bytes(v.begin(), v.end());
}

bytes
bytes_of(const pgp::mpi &m)
{
    return bytes(m.data(), m.data() + m.size());
}

bytes
cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bytes
cat(bytes a, const bytes &b)
{
    // `a` is the function's own copy, so the caller's bytes stay as they were.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes
be16(size_t v)
{
    // The casts drop the higher bits: 0x12345 gives 0x23, 0x45.
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

bytes
be32(uint64_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

bool
all_zero(const void *p, size_t len)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < len; i++) {
        if (b[i]) {
            return false;
        }
    }
    return true;
}

bytes
pseudo_random(size_t len, uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes        out(len);
    for (auto &b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

bytes
lcg_bytes(size_t len, uint32_t state)
{
    bytes out(len);
    for (auto &b : out) {
        // Unsigned arithmetic wraps modulo 2^32. From state 1 the next state is 0x41C67EA6, and
        // bits 16 to 23 give the byte 0xC6.
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    return out;
}

bool
password_of(const pgp_password_ctx_t *, char *password, size_t size, void *userdata)
{
    const std::string &pass = *static_cast<const std::string *>(userdata);
    // The terminating NUL needs room too: a password of 7 characters fits a `size` of 8, not 7.
    if (pass.size() + 1 > size) {
        return false;
    }
    std::memcpy(password, pass.c_str(), pass.size() + 1);
    return true;
}

qel_result_t
thrown_code(const std::function<void()> &body)
{
    try {
        body();
    } catch (const qel::qel_exception &e) {
        // Exceptions of other types are not caught here and reach the caller.
        return e.code();
    }
    return QEL_SUCCESS;
}

int
in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (!pid) {
        int code = 99;
        try {
            code = body();
        } catch (const std::exception &) {
            code = 98;
        }
        // No exit handlers: the child must not run the parent's cleanup (temporary homes).
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // SIGKILL (9), for example, gives 137. A normal exit keeps only the low 8 bits of the body's
    // result, so 256 would read as 0.
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qel_test
