// The S-expression library: objects, the output and input streams and their errors.
#ifndef QEL_SEXP_SEXP_H
#define QEL_SEXP_SEXP_H

#include "sexp/sexp-error.h"
#include "sexp/sexp-char-defs.h"
#include "sexp/sexp-depth-manager.h"
#include "sexp/sexp-simple-string.h"
#include "sexp/sexp-object.h"
#include "sexp/sexp-output-stream.h"
#include "sexp/sexp-input-stream.h"
#include "sexp/sexp-memory-stream.h"
#include "sexp/ext-key-format.h"

#endif
