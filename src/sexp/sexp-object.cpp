/*
 * Prints, measures, reads and looks into atoms and nested lists. Canonical output sends its
 * brackets and parentheses through var_put_char, so they follow the stream's current encoding and
 * end up inside the base64 of the transport form. Advanced output writes them raw and watches the
 * column instead. A list prints by calling its elements in turn, so nested lists recurse, and it
 * lowers the depth and indentation it raised before returning. Elements must be non-null for
 * printing and measuring, since both dereference them.
 */
#include "sexp/sexp-object.h"

#include "sexp/sexp-input-stream.h"
#include "sexp/sexp-output-stream.h"

namespace sexp {

namespace {

// Room checks of the advanced printer: true when a column limit is set and `column` is past
// `limit - margin` (signed, so that a tiny limit does not wrap).
bool
past_margin(const sexp_output_stream_t &os, int64_t margin) noexcept
{
    const uint32_t limit = os.get_max_column();
    // With a limit of 75 and a margin of 4, column 71 still has room and column 72 does not.
    return limit > 0 && static_cast<int64_t>(os.get_column()) > static_cast<int64_t>(limit) - margin;
}

} // namespace

sexp_output_stream_t &
sexp_string_t::print_canonical(sexp_output_stream_t &os) const
{
    if (has_hint_) {
        os.var_put_char('[');
        hint_.print_canonical_verbatim(os);
        os.var_put_char(']');
    }
    return data_.print_canonical_verbatim(os);
}

sexp_output_stream_t &
sexp_string_t::print_advanced(sexp_output_stream_t &os) const
{
    if (past_margin(os, 4)) {
        os.new_line(sexp_output_stream_t::advanced);
    }
    if (has_hint_) {
        os.put_char('[');
        hint_.print_advanced(os);
        os.put_char(']');
    }
    return data_.print_advanced(os);
}

std::size_t
sexp_string_t::advanced_length(sexp_output_stream_t &os) const
{
    std::size_t len = data_.advanced_length(os);
    if (has_hint_) {
        len += hint_.advanced_length(os) + 2;
    }
    return len;
}

uint32_t
sexp_string_t::as_unsigned() const noexcept
{
    if (data_.empty()) {
        return UINT32_MAX;
    }
    // A signed decimal number as the C library reads one; wraps modulo 2^32 instead of
    // overflowing.
    std::size_t i = 0;
    while (i < data_.size() && sexp_char_defs_t::is_white_space(data_[i])) {
        i++;
    }
    bool negative = false;
    if (i < data_.size() && (data_[i] == '+' || data_[i] == '-')) {
        negative = data_[i] == '-';
        i++;
    }
    uint32_t value = 0;
    // Reading stops at the first byte that is not a digit: "12ab" gives 12 and "abc" gives 0.
    // "4294967297" wraps to 1, and "-1" gives UINT32_MAX, the same value as empty data.
    for (; i < data_.size() && sexp_char_defs_t::is_dec_digit(data_[i]); i++) {
        value = value * 10 + static_cast<uint32_t>(data_[i] - '0');
    }
    return negative ? 0u - value : value;
}

void
sexp_string_t::parse(sexp_input_stream_t &sis)
{
    if (sis.get_next_char() == '[') {
        sis.skip_char('[');
        hint_ = sis.scan_simple_string();
        has_hint_ = true;
        sis.skip_white_space();
        sis.skip_char(']');
        sis.skip_white_space();
    }
    data_ = sis.scan_simple_string();
}

sexp_output_stream_t &
sexp_list_t::print_canonical(sexp_output_stream_t &os) const
{
    os.var_put_char('(');
    os.increase_depth();
    for (const auto &obj : *this) {
        obj->print_canonical(os);
    }
    os.var_put_char(')');
    os.decrease_depth();
    return os;
}

sexp_output_stream_t &
sexp_list_t::print_advanced(sexp_output_stream_t &os) const
{
    if (past_margin(os, 4)) {
        os.new_line(sexp_output_stream_t::advanced);
    }
    os.put_char('(');
    os.increase_depth();
    os.inc_indent();
    // Measured once, before the first element, so the separators are either all line breaks or all
    // spaces. The column already includes the '(': at column 10 of 75 the room is 65, and a length
    // of 66 puts each further element on its own line.
    const std::size_t len = advanced_length(os);
    // With no column limit, 0 minus the column wraps to a huge unsigned value, which keeps the
    // list on one line.
    const uint32_t    room = os.get_max_column() - os.get_column();
    for (auto it = begin(); it != end(); ++it) {
        if (it != begin()) {
            if (len > room) {
                os.new_line(sexp_output_stream_t::advanced);
            } else {
                os.put_char(' ');
            }
        }
        (*it)->print_advanced(os);
    }
    if (past_margin(os, 2)) {
        os.new_line(sexp_output_stream_t::advanced);
    }
    os.dec_indent();
    os.decrease_depth();
    return os.put_char(')');
}

std::size_t
sexp_list_t::advanced_length(sexp_output_stream_t &os) const
{
    std::size_t len = 2;
    for (const auto &obj : *this) {
        len += obj->advanced_length(os);
    }
    return len;
}

const sexp_list_t *
sexp_list_t::sexp_list_at(std::size_t pos) const noexcept
{
    // The range test has to come before the indexing, and a null slot is tested before the call
    // through it.
    return pos < size() && (*this)[pos] ? (*this)[pos]->sexp_list_view() : nullptr;
}

const sexp_string_t *
sexp_list_t::sexp_string_at(std::size_t pos) const noexcept
{
    return pos < size() && (*this)[pos] ? (*this)[pos]->sexp_string_view() : nullptr;
}

const sexp_simple_string_t *
sexp_list_t::sexp_simple_string_at(std::size_t pos) const noexcept
{
    const sexp_string_t *s = sexp_string_at(pos);
    return s ? &s->get_string() : nullptr;
}

void
sexp_list_t::parse(sexp_input_stream_t &sis)
{
    sis.open_list();
    sis.skip_white_space();
    // White space is skipped before each test so that the ')' of "( a b )" is seen here and not
    // passed to scan_object.
    while (sis.get_next_char() != ')') {
        push_back(sis.scan_object());
        sis.skip_white_space();
    }
    sis.close_list();
}

} // namespace sexp
