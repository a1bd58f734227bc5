// Nesting depth of lists while reading or printing, bounded by a maximum (0: no bound).
#ifndef QEL_SEXP_SEXP_DEPTH_MANAGER_H
#define QEL_SEXP_SEXP_DEPTH_MANAGER_H

#include <cstddef>

#include "sexp/sexp-error.h"

namespace sexp {

class sexp_depth_manager {
  public:
    explicit sexp_depth_manager(std::size_t max_depth = 0) noexcept
        : depth(0), depth_limit(max_depth)
    {
    }

    void reset_depth(std::size_t max_depth) noexcept
    {
        depth = 0;
        depth_limit = max_depth;
    }
    // Raises the depth; past the maximum this is an error at `current_position` (-1: none).
    void increase_depth(int current_position = -1)
    {
        if (depth_limit == 0) {
            return;
        }
        if (++depth > depth_limit) {
            sexp_error(sexp_exception_t::error,
                       "Maximum allowed SEXP list depth (%u) is exceeded",
                       depth_limit,
                       0,
                       current_position);
        }
    }
    void decrease_depth() noexcept
    {
        if (depth_limit != 0 && depth > 0) {
            depth--;
        }
    }
    std::size_t get_depth() const noexcept { return depth; }
    std::size_t get_depth_limit() const noexcept { return depth_limit; }

  private:
    std::size_t depth;
    std::size_t depth_limit;
};

} // namespace sexp

#endif
