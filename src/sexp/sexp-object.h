// The S-expression object model: atoms (strings with an optional display hint) and lists of
// shared objects, with the access and comparison operations that readers of key files use.
#ifndef QEL_SEXP_SEXP_OBJECT_H
#define QEL_SEXP_SEXP_OBJECT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sexp/sexp-simple-string.h"

namespace sexp {

class sexp_output_stream_t;
class sexp_input_stream_t;
class sexp_list_t;
class sexp_string_t;

class sexp_object_t {
  public:
    virtual ~sexp_object_t() = default;

    virtual sexp_output_stream_t &print_canonical(sexp_output_stream_t &os) const = 0;
    virtual sexp_output_stream_t &print_advanced(sexp_output_stream_t &os) const = 0;
    virtual std::size_t           advanced_length(sexp_output_stream_t &os) const = 0;

    virtual sexp_list_t *  sexp_list_view() noexcept { return nullptr; }
    virtual sexp_string_t *sexp_string_view() noexcept { return nullptr; }
    const sexp_list_t *    sexp_list_view() const noexcept
    {
        return const_cast<sexp_object_t *>(this)->sexp_list_view();
    }
    const sexp_string_t *sexp_string_view() const noexcept
    {
        return const_cast<sexp_object_t *>(this)->sexp_string_view();
    }
    virtual bool is_sexp_list() const noexcept { return false; }
    virtual bool is_sexp_string() const noexcept { return false; }

    // Element access of a list; null for an index past the end, an element of the other kind,
    // and on a string.
    virtual const sexp_list_t *         sexp_list_at(std::size_t pos) const noexcept { return nullptr; }
    virtual const sexp_string_t *       sexp_string_at(std::size_t pos) const noexcept { return nullptr; }
    virtual const sexp_simple_string_t *sexp_simple_string_at(std::size_t pos) const noexcept
    {
        return nullptr;
    }

    virtual bool operator==(const char *right) const noexcept { return false; }
    virtual bool operator!=(const char *right) const noexcept { return true; }

    // A string's data read as a decimal number; 0xFFFFFFFF for none.
    virtual uint32_t as_unsigned() const noexcept { return UINT32_MAX; }
};

class sexp_string_t : public sexp_object_t {
  public:
    sexp_string_t() = default;
    // The bytes of `text` up to its first NUL, no hint.
    explicit sexp_string_t(const char *text) : data_(text) {}
    explicit sexp_string_t(const std::string &text) : data_(text) {}
    sexp_string_t(const uint8_t *bytes, std::size_t len) : data_(bytes, len) {}
    explicit sexp_string_t(const sexp_simple_string_t &data) : data_(data) {}
    sexp_string_t(const sexp_simple_string_t &hint, const sexp_simple_string_t &data)
        : has_hint_(true), hint_(hint), data_(data)
    {
    }
    ~sexp_string_t() override = default;

    bool                        has_hint() const noexcept { return has_hint_; }
    const sexp_simple_string_t &get_hint() const noexcept { return hint_; }
    const sexp_simple_string_t &get_string() const noexcept { return data_; }
    sexp_simple_string_t &      get_string() noexcept { return data_; }
    void                        set_string(const sexp_simple_string_t &s) { data_ = s; }
    void                        set_hint(const sexp_simple_string_t &h)
    {
        hint_ = h;
        has_hint_ = true;
    }
    void clear_hint() noexcept
    {
        hint_.clear();
        has_hint_ = false;
    }

    sexp_output_stream_t &print_canonical(sexp_output_stream_t &os) const override;
    sexp_output_stream_t &print_advanced(sexp_output_stream_t &os) const override;
    std::size_t           advanced_length(sexp_output_stream_t &os) const override;

    sexp_string_t *sexp_string_view() noexcept override { return this; }
    using sexp_object_t::sexp_string_view;
    bool is_sexp_string() const noexcept override { return true; }

    // Compares the data only, not the hint.
    bool operator==(const char *right) const noexcept override { return data_ == right; }
    bool operator!=(const char *right) const noexcept override { return data_ != right; }

    uint32_t as_unsigned() const noexcept override;

    // Reads an optional [hint] and the data from the stream's lookahead on.
    void parse(sexp_input_stream_t &sis);

  private:
    bool                 has_hint_ = false;
    sexp_simple_string_t hint_;
    sexp_simple_string_t data_;
};

class sexp_list_t : public sexp_object_t, public std::vector<std::shared_ptr<sexp_object_t>> {
  public:
    sexp_list_t() = default;
    ~sexp_list_t() override = default;

    sexp_output_stream_t &print_canonical(sexp_output_stream_t &os) const override;
    sexp_output_stream_t &print_advanced(sexp_output_stream_t &os) const override;
    std::size_t           advanced_length(sexp_output_stream_t &os) const override;

    sexp_list_t *sexp_list_view() noexcept override { return this; }
    using sexp_object_t::sexp_list_view;
    bool is_sexp_list() const noexcept override { return true; }

    const sexp_list_t *         sexp_list_at(std::size_t pos) const noexcept override;
    const sexp_string_t *       sexp_string_at(std::size_t pos) const noexcept override;
    const sexp_simple_string_t *sexp_simple_string_at(std::size_t pos) const noexcept override;

    // Reads a list from the stream, whose lookahead must be '('.
    void parse(sexp_input_stream_t &sis);
};

} // namespace sexp

#endif
