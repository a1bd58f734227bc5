// The library's one exception type: carries the result code that the C interface reports.
#ifndef QEL_LIB_EXCEPTION_H
#define QEL_LIB_EXCEPTION_H

#include <exception>
#include "qel/qel.h"

namespace qel {
class qel_exception : public std::exception {
  public:
    explicit qel_exception(qel_result_t code = QEL_ERROR_UNKNOWN) noexcept : code_(code) {}
    qel_result_t code() const noexcept { return code_; }
    const char *what() const noexcept override { return "qel_exception"; }

  private:
    qel_result_t code_;
};
} // namespace qel

#endif
