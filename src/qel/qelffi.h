// Owning wrappers over the library's handles for the programs: each destroys what it owns when
// it goes, and a failing library call becomes an exception that names the call.
#ifndef QEL_CLI_QELFFI_H
#define QEL_CLI_QELFFI_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "qel/qel.h"

namespace qelffi {

class ffi_exception : public std::exception {
  public:
    qel_result_t code;
    const char * call;

    // `call` is never null, so that messages can print it as it is.
    ffi_exception(qel_result_t c, const char *text) : code(c), call(text ? text : "(unknown call)") {}
    ~ffi_exception() override = default;
    const char *what() const noexcept override { return "ffi_exception"; }
};

// Throws ffi_exception with the call's own text when it fails.
#define QELFFI_CALL(call)                                       \
    do {                                                        \
        qel_result_t qelffi_res_ = (call);                      \
        if (qelffi_res_ != QEL_SUCCESS) {                       \
            throw qelffi::ffi_exception(qelffi_res_, #call);    \
        }                                                       \
    } while (0)

// A text allocated by the library; a secure one is wiped (with its NUL) before it is freed.
class String {
  public:
    explicit String(bool secure = false) : secure_(secure) {}
    ~String()
    {
        if (secure_ && str_) {
            qel_buffer_clear(str_, std::strlen(str_) + 1);
        }
        qel_buffer_destroy(str_);
    }
    String(const String &) = delete;
    String &operator=(const String &) = delete;

    char **set() { return &str_; }
    const char *c_str() const { return str_; }
    // A copy, empty when the library gave none.
    std::string str() const { return str_ ? std::string(str_) : std::string(); }

  private:
    char *str_ = nullptr;
    bool  secure_;
};

class IdentifierIterator {
  public:
    explicit IdentifierIterator(qel_identifier_iterator_t handle) : handle_(handle)
    {
        if (!handle_) {
            throw std::invalid_argument("handle");
        }
    }
    ~IdentifierIterator() { qel_identifier_iterator_destroy(handle_); }
    IdentifierIterator(const IdentifierIterator &) = delete;
    IdentifierIterator &operator=(const IdentifierIterator &) = delete;

    qel_identifier_iterator_t handle() const noexcept { return handle_; }

  private:
    qel_identifier_iterator_t handle_;
};

class Key {
  public:
    explicit Key(qel_key_handle_t handle, bool own = true) : handle_(handle), own_(own)
    {
        if (!handle_) {
            throw std::invalid_argument("handle");
        }
    }
    ~Key()
    {
        if (own_) {
            qel_key_handle_destroy(handle_);
        }
    }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    qel_key_handle_t handle() const noexcept { return handle_; }
    bool             owns() const noexcept { return own_; }

    // Hands the handle to the caller, who destroys it from now on.
    qel_key_handle_t release()
    {
        if (!own_) {
            throw std::invalid_argument("own");
        }
        own_ = false;
        return handle_;
    }

    std::string keyid()
    {
        String res;
        QELFFI_CALL(qel_key_get_keyid(handle_, res.set()));
        return res.str();
    }
    std::string fprint()
    {
        String res;
        QELFFI_CALL(qel_key_get_fprint(handle_, res.set()));
        return res.str();
    }
    std::string grip()
    {
        String res;
        QELFFI_CALL(qel_key_get_grip(handle_, res.set()));
        return res.str();
    }
    // Empty for a primary key, which the library refuses to be asked about.
    std::string primary_grip()
    {
        if (!is_sub()) {
            return "";
        }
        String res;
        QELFFI_CALL(qel_key_get_primary_grip(handle_, res.set()));
        return res.str();
    }
    std::string uid_at(std::size_t idx)
    {
        String res;
        QELFFI_CALL(qel_key_get_uid_at(handle_, idx, res.set()));
        return res.str();
    }
    bool is_primary()
    {
        bool primary = false;
        QELFFI_CALL(qel_key_is_primary(handle_, &primary));
        return primary;
    }
    bool secret()
    {
        bool res = false;
        QELFFI_CALL(qel_key_have_secret(handle_, &res));
        return res;
    }
    bool is_sub()
    {
        bool subkey = false;
        QELFFI_CALL(qel_key_is_sub(handle_, &subkey));
        return subkey;
    }
    std::size_t uid_count()
    {
        std::size_t res = 0;
        QELFFI_CALL(qel_key_get_uid_count(handle_, &res));
        return res;
    }
    std::string alg()
    {
        String res;
        QELFFI_CALL(qel_key_get_alg(handle_, res.set()));
        return res.str();
    }
    std::string curve()
    {
        String res;
        QELFFI_CALL(qel_key_get_curve(handle_, res.set()));
        return res.str();
    }
    std::string protection_hash()
    {
        String res;
        QELFFI_CALL(qel_key_get_protection_hash(handle_, res.set()));
        return res.str();
    }
    std::string protection_cipher()
    {
        String res;
        QELFFI_CALL(qel_key_get_protection_cipher(handle_, res.set()));
        return res.str();
    }
    bool protect(const std::string &password, const std::string &cipher, const std::string &hash,
                 std::size_t iterations)
    {
        return qel_key_protect(handle_, password.c_str(), cipher.c_str(), nullptr, hash.c_str(),
                               iterations) == QEL_SUCCESS;
    }

  private:
    qel_key_handle_t handle_;
    bool             own_;
};

// The library object; the command-line core wraps its own object without ownership.
class FFI {
  public:
    explicit FFI(qel_ffi_t ffi, bool own = true) : ffi_(ffi), own_(own)
    {
        if (!ffi_) {
            throw std::invalid_argument("handle");
        }
    }
    ~FFI()
    {
        if (own_) {
            qel_ffi_destroy(ffi_);
        }
    }
    FFI(const FFI &) = delete;
    FFI &operator=(const FFI &) = delete;

    qel_ffi_t handle() const noexcept { return ffi_; }

    // Null when the library refuses the type.
    std::unique_ptr<IdentifierIterator> iterator_create(const char *identifier_type)
    {
        qel_identifier_iterator_t it = nullptr;
        if (qel_identifier_iterator_create(ffi_, &it, identifier_type) != QEL_SUCCESS) {
            return nullptr;
        }
        auto *wrap = new (std::nothrow) IdentifierIterator(it);
        if (!wrap) {
            qel_identifier_iterator_destroy(it);
            return nullptr;
        }
        return std::unique_ptr<IdentifierIterator>(wrap);
    }

    // Null when the lookup fails; a lookup that finds nothing is refused by Key ("handle").
    std::unique_ptr<Key> locate_key(const std::string &identifier_type, const std::string &identifier)
    {
        qel_key_handle_t handle = nullptr;
        if (qel_locate_key(ffi_, identifier_type.c_str(), identifier.c_str(), &handle) != QEL_SUCCESS) {
            return nullptr;
        }
        return std::make_unique<Key>(handle, true);
    }

  private:
    qel_ffi_t ffi_;
    bool      own_;
};

} // namespace qelffi

#endif
