/*
 * A C99 caller of the shared library: loads the key stores of a GnuPG home (keyring or keybox
 * with key directory), locates every key by key ID, fingerprint, grip and user ID, and prints
 * every property it reads, one line per key:
 *   pub|sub:FPR:KEYID:GRIP:ALG:BITS:CURVE:USAGE:CREATED:EXPIRES:REVOKED:VALID:SECRET:PRIMARY
 * (USAGE in the letters e s c a; EXPIRES absolute, 0 for none; PRIMARY the subkey's primary).
 * With a second argument "protect" it also protects, locks, unlocks and unprotects the first
 * secret primary key. Exit status 1 on any unexpected failure.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel/qel.h"

/* Counts unexpected failures over the whole run. It is tested only for nonzero at the end, so one
   problem may safely be counted more than once. */
static int failures = 0;

/* Returns 1 on success, so that a caller can chain the next step with && and use an output value
   only after the call that fills it has succeeded. */
static int
check(qel_result_t res, const char *what)
{
    if (res != QEL_SUCCESS) {
        fprintf(stderr, "%s: 0x%08X\n", what, (unsigned) res);
        failures++;
        return 0;
    }
    return 1;
}

/* Runs any getter of the form fn(key, &string) and returns its string, or null after counting the
   failure. The caller owns the string and releases it with qel_buffer_destroy. */
static char *
str_prop(qel_result_t (*fn)(qel_key_handle_t, char **), qel_key_handle_t key, const char *what)
{
    char *s = NULL;
    if (!check(fn(key, &s), what)) {
        return NULL;
    }
    return s;
}

static qel_key_handle_t
locate(qel_ffi_t ffi, const char *type, const char *id)
{
    qel_key_handle_t key = NULL;
    /* A call that succeeds but leaves the handle null means that no key matched. Every ID looked
       up here came from the loaded stores, so that counts as a failure as well. */
    if (!check(qel_locate_key(ffi, type, id, &key), "qel_locate_key") || !key) {
        fprintf(stderr, "no key for %s %s\n", type, id);
        failures++;
        return NULL;
    }
    return key;
}

/* Locates the key again by `type` and checks that the same fingerprint comes back. */
static void
locate_again(qel_ffi_t ffi, const char *type, const char *id, const char *fpr)
{
    qel_key_handle_t key = locate(ffi, type, id);
    char *           got;
    if (!key) {
        return;
    }
    got = str_prop(qel_key_get_fprint, key, "qel_key_get_fprint");
    if (got && strcmp(got, fpr) != 0) {
        fprintf(stderr, "%s %s gave %s, not %s\n", type, id, got, fpr);
        failures++;
    }
    /* Reached on a match, a mismatch and a failed getter alike, so neither the string nor the
       second handle outlives the check. */
    qel_buffer_destroy(got);
    qel_key_handle_destroy(key);
}

static void
print_key(qel_ffi_t ffi, qel_key_handle_t key, const char *kind)
{
    static const char *const usages[] = {"encrypt", "sign", "certify", "authenticate"};
    /* Runs parallel to usages: letters[u] stands for usages[u], so both must keep the same order
       and length. */
    static const char        letters[] = "esca";
    char *                   fpr = str_prop(qel_key_get_fprint, key, "qel_key_get_fprint");
    char *                   keyid = str_prop(qel_key_get_keyid, key, "qel_key_get_keyid");
    char *                   grip = str_prop(qel_key_get_grip, key, "qel_key_get_grip");
    char *                   alg = str_prop(qel_key_get_alg, key, "qel_key_get_alg");
    char *                   curve = NULL;
    char *                   primary = NULL;
    /* Room for four letters and the terminator. The zero fill ends the string however many letters
       are stored: a key that may sign and certify matches at u = 1 and u = 2 and gives "sc". */
    char                     usage[5] = {0};
    size_t                   u, n = 0;
    uint32_t                 bits = 0, created = 0, expiration = 0;
    bool                     revoked = false, valid = false, secret = false, sub = false, allowed;

    check(qel_key_get_bits(key, &bits), "qel_key_get_bits");
    /* Does not go through check, because a getter that fails here is taken to mean a key without a
       curve; the field is then printed empty. */
    if (qel_key_get_curve(key, &curve) != QEL_SUCCESS) {
        curve = NULL;
    }
    for (u = 0; u < 4; u++) {
        /* The variable allowed has no initial value. It is read only when check returned 1, which
           the order of the && guarantees. */
        if (check(qel_key_allows_usage(key, usages[u], &allowed), "qel_key_allows_usage") &&
            allowed) {
            usage[n++] = letters[u];
        }
    }
    check(qel_key_get_creation(key, &created), "qel_key_get_creation");
    check(qel_key_get_expiration(key, &expiration), "qel_key_get_expiration");
    check(qel_key_is_revoked(key, &revoked), "qel_key_is_revoked");
    check(qel_key_is_valid(key, &valid), "qel_key_is_valid");
    check(qel_key_have_secret(key, &secret), "qel_key_have_secret");
    check(qel_key_is_sub(key, &sub), "qel_key_is_sub");
    /* Only a subkey is asked for its primary's fingerprint; for a primary key the last field stays
       empty. */
    if (sub) {
        primary = str_prop(qel_key_get_primary_fprint, key, "qel_key_get_primary_fprint");
    }
    /* Null strings are printed as empty ones, so each line keeps its number of fields. The
       expiration read is relative to creation: created 1000 with expiration 3600 prints 4600,
       while expiration 0 prints 0 and not the creation time. The cast comes before the addition,
       so the sum is made in unsigned long. */
    printf("%s:%s:%s:%s:%s:%u:%s:%s:%u:%lu:%d:%d:%d:%s\n", kind, fpr ? fpr : "", keyid ? keyid : "",
           grip ? grip : "", alg ? alg : "", (unsigned) bits, curve ? curve : "", usage,
           (unsigned) created, expiration ? (unsigned long) created + expiration : 0ul,
           (int) revoked, (int) valid, (int) secret, primary ? primary : "");
    /* Needs all three strings; a missing one has already been counted by str_prop. A key ID or
       grip that leads to a different key is caught here by comparing fingerprints. */
    if (fpr && keyid && grip) {
        locate_again(ffi, "keyid", keyid, fpr);
        locate_again(ffi, "grip", grip, fpr);
    }
    qel_buffer_destroy(fpr);
    qel_buffer_destroy(keyid);
    qel_buffer_destroy(grip);
    qel_buffer_destroy(alg);
    qel_buffer_destroy(curve);
    qel_buffer_destroy(primary);
}

/* Protects, locks, unlocks and unprotects the key's secret half, printing each step. */
static void
protect_cycle(qel_key_handle_t key)
{
    bool         prot = false, locked = false;
    qel_result_t wrong;
    check(qel_key_protect(key, "pass phrase", NULL, NULL, NULL, 0), "qel_key_protect");
    check(qel_key_is_protected(key, &prot), "qel_key_is_protected");
    /* The record is printed piece by piece between the calls. If every step takes effect, the line
       reads protect:protected=1:locked=1:wrong=bad-password:unlocked=1:protected=0. */
    printf("protect:protected=%d", (int) prot);
    check(qel_key_lock(key), "qel_key_lock");
    check(qel_key_is_locked(key, &locked), "qel_key_is_locked");
    printf(":locked=%d", (int) locked);
    /* This unlock is meant to fail, so its result is kept out of check and printed instead. It has
       to come while the key is locked, before the right password is given. */
    wrong = qel_key_unlock(key, "not it");
    printf(":wrong=%s", wrong == QEL_ERROR_BAD_PASSWORD ? "bad-password" : "other");
    check(qel_key_unlock(key, "pass phrase"), "qel_key_unlock");
    check(qel_key_is_locked(key, &locked), "qel_key_is_locked");
    /* Prints the inverse of locked, so 1 means that the right password opened the key. */
    printf(":unlocked=%d", (int) !locked);
    check(qel_key_unprotect(key, "pass phrase"), "qel_key_unprotect");
    check(qel_key_is_protected(key, &prot), "qel_key_is_protected");
    printf(":protected=%d\n", (int) prot);
}

static void
load(qel_ffi_t ffi, const char *format, const char *path, uint32_t flags)
{
    qel_input_t in = NULL;
    /* Keys are loaded only from an input that opened; the destroy below runs on both paths. */
    if (check(qel_input_from_path(&in, path), "qel_input_from_path")) {
        check(qel_load_keys(ffi, format, in, flags), "qel_load_keys");
    }
    qel_input_destroy(in);
}

int
main(int argc, char **argv)
{
    char *                    pub_format = NULL, *pub_path = NULL, *sec_format = NULL, *sec_path = NULL;
    qel_ffi_t                 ffi = NULL;
    qel_identifier_iterator_t it = NULL;
    const char *              id = NULL;
    int                       protected_one = 0;

    if (argc < 2) {
        fprintf(stderr, "usage: %s HOME [protect]\n", argv[0]);
        return 2;
    }
    /* The detected formats are needed to create the library object, and the detected paths to load
       it, so this comes first. A success with a null public format means that the directory holds
       no key stores. */
    if (!check(qel_detect_homedir_info(argv[1], &pub_format, &pub_path, &sec_format, &sec_path),
               "qel_detect_homedir_info") ||
        !pub_format) {
        fprintf(stderr, "no key stores in %s\n", argv[1]);
        return 1;
    }
    printf("home:%s:%s\n", pub_format, sec_format);
    if (!check(qel_ffi_create(&ffi, pub_format, sec_format), "qel_ffi_create")) {
        return 1;
    }
    load(ffi, pub_format, pub_path, QEL_LOAD_SAVE_PUBLIC_KEYS);
    load(ffi, sec_format, sec_path, QEL_LOAD_SAVE_SECRET_KEYS);

    /* Every primary key by its fingerprint, then its subkeys in order. */
    check(qel_identifier_iterator_create(ffi, &it, "fingerprint"), "qel_identifier_iterator_create");
    /* The loop ends on a null id, which marks the end of the list, or on a failed call, which
       check counts. */
    while (it && check(qel_identifier_iterator_next(it, &id), "qel_identifier_iterator_next") && id) {
        qel_key_handle_t key = locate(ffi, "fingerprint", id);
        bool             primary = false;
        size_t           count = 0, i;
        if (!key) {
            /* Nothing needs releasing here: locate returned null and has counted the failure. */
            continue;
        }
        /* Subkeys are printed beneath their primary key, so a fingerprint that belongs to a subkey
           is passed over instead of being printed a second time. */
        if (check(qel_key_is_primary(key, &primary), "qel_key_is_primary") && primary) {
            print_key(ffi, key, "pub");
            check(qel_key_get_subkey_count(key, &count), "qel_key_get_subkey_count");
            for (i = 0; i < count; i++) {
                qel_key_handle_t sub = NULL;
                if (check(qel_key_get_subkey_at(key, i, &sub), "qel_key_get_subkey_at") && sub) {
                    print_key(ffi, sub, "sub");
                    qel_key_handle_destroy(sub);
                }
            }
            /* Comes after the key and its subkeys are printed, so their lines show the state as
               loaded. The flag is set only once a key with a secret half was found, so the search
               passes over public-only keys and the cycle runs once. */
            if (argc > 2 && !strcmp(argv[2], "protect") && !protected_one) {
                bool secret = false;
                if (check(qel_key_have_secret(key, &secret), "qel_key_have_secret") && secret) {
                    protect_cycle(key);
                    protected_one = 1;
                }
            }
        }
        qel_key_handle_destroy(key);
    }
    qel_identifier_iterator_destroy(it);

    /* Every user ID, located. */
    it = NULL;
    check(qel_identifier_iterator_create(ffi, &it, "userid"), "qel_identifier_iterator_create");
    while (it && check(qel_identifier_iterator_next(it, &id), "qel_identifier_iterator_next") && id) {
        qel_key_handle_t key = locate(ffi, "userid", id);
        char *           fpr = key ? str_prop(qel_key_get_fprint, key, "qel_key_get_fprint") : NULL;
        /* Printed even when the key was not found, with an empty fingerprint, so each listed user
           ID gets a line. */
        printf("uid:%s:%s\n", id, fpr ? fpr : "");
        qel_buffer_destroy(fpr);
        qel_key_handle_destroy(key);
    }
    qel_identifier_iterator_destroy(it);

    qel_ffi_destroy(ffi);
    qel_buffer_destroy(pub_format);
    qel_buffer_destroy(pub_path);
    qel_buffer_destroy(sec_format);
    qel_buffer_destroy(sec_path);
    /* Reduced to 0 or 1, since a raw count could be cut to its low eight bits as an exit status,
       and 256 failures would then read as success. */
    return failures ? 1 : 0;
}
