/*
 * Makes COUNT unprotected Ed25519 keys (certify and sign, one user ID each) through the C
 * interface and writes their public keys as one binary keyring to PATH. gpg needs about a tenth
 * of a second per key; this takes well under a millisecond, so bench_qel_peers.sh can make its
 * 10,000-key home on each run. Built by that script against the built library.
 *
 * Usage: bench_qel_make_keys COUNT PATH
 */
#include <stdio.h>
#include <stdlib.h>

#include "qel/qel.h"

static int
fail(const char *what, qel_result_t res)
{
    fprintf(stderr, "bench_qel_make_keys: %s: %s\n", what, qel_result_to_string(res));
    return 1;
}

int
main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s COUNT PATH\n", argv[0]);
        return 2;
    }
    long count = strtol(argv[1], NULL, 10);
    if (count <= 0) {
        fprintf(stderr, "bench_qel_make_keys: bad count %s\n", argv[1]);
        return 2;
    }
    qel_ffi_t    ffi = NULL;
    qel_result_t res = qel_ffi_create(&ffi, "GPG", "GPG");
    if (res != QEL_SUCCESS) {
        return fail("qel_ffi_create", res);
    }
    for (long i = 0; i < count; i++) {
        char uid[64];
        snprintf(uid, sizeof(uid), "Key %ld <key%ld@bench.qel.test>", i, i);
        res = qel_generate_key_ex(ffi, "EDDSA", NULL, 0, 0, NULL, NULL, uid, NULL, NULL);
        if (res != QEL_SUCCESS) {
            qel_ffi_destroy(ffi);
            return fail("qel_generate_key_ex", res);
        }
    }
    qel_output_t out = NULL;
    res = qel_output_to_path(&out, argv[2]);
    if (res == QEL_SUCCESS) {
        res = qel_save_keys(ffi, "GPG", out, QEL_LOAD_SAVE_PUBLIC_KEYS);
        qel_output_destroy(out);
    }
    qel_ffi_destroy(ffi);
    return res == QEL_SUCCESS ? 0 : fail("qel_save_keys", res);
}
