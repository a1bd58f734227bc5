/* Built as C99 against the public header and the shared library alone: a caller's view. */
#include <stdio.h>
#include <string.h>

#include "qel/qel.h"

static int failures = 0;

static void
expect_text(qel_result_t code, const char *want)
{
    const char *got = qel_result_to_string(code);
    if (!got || strcmp(got, want) != 0) {
        fprintf(stderr, "qel_result_to_string(0x%08X): got \"%s\", want \"%s\"\n", (unsigned) code,
                got ? got : "(null)", want);
        failures++;
    }
}

int
main(void)
{
    expect_text(QEL_SUCCESS, "Success");
    expect_text(QEL_ERROR_BAD_PARAMETERS, "Bad parameters");
    expect_text(QEL_ERROR_NULL_POINTER, "Null pointer");
    expect_text(0x7FFFFFFFu, "Unsupported error code");
    return failures ? 1 : 0;
}
