/*
 * A C99 caller of the shared library that protects and opens messages: it loads key stores
 * (key files or a whole home), then runs one command and prints what it reads, one record per
 * line, so that a driver can hold it against what another OpenPGP implementation made or reads.
 *
 *   c_api_messages [options] COMMAND
 *
 * Key stores:  -pub FORMAT PATH, -sec FORMAT PATH, -home DIR (the stores found there)
 * Passwords:   -pass TEXT answers the password callback (every request is printed as
 *              "password:CONTEXT:KEYID"); without it the callback declines.
 * Data:        -in PATH, -out PATH (a file output), -memout PATH (a memory output whose bytes are
 *              copied to PATH after the command), -data PATH (signed data of a detached signature)
 *
 * Commands:
 *   encrypt  -to KEY..., -signer KEY..., -symm PASSWORD..., -cipher NAME, -aead NAME,
 *            -aeadbits N, -hash NAME, -sighash NAME (first signer only), -zalg NAME LEVEL,
 *            -name TEXT, -mtime N, -armor, -sigexpire N
 *   sign     -mode attached|cleartext|detached, -signer KEY..., -hash, -armor, -name, -mtime
 *   verify   -flags N (detached when -data is given): the results, below
 *   decrypt  the short form (signatures not looked at)
 *   keyjson  -key KEY -flags N: the key's JSON description
 *   keypackets -key KEY -secret -flags N: the JSON dump of the key's packets
 *   dumpjson -flags N: the JSON packet dump of -in; dumptext -flags N: its text dump into -out
 *
 * KEY is a fingerprint (40 hex digits), a key ID (16) or a user ID. Every command prints
 * "result:0xCODE" last but one and "done" last; the exit status is 1 when a call that must not
 * fail failed (printed on standard error as "FAIL what: code"), else 0, whatever the result of
 * the command itself.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel/qel.h"

/* Capacity of each of the three lists in struct options; add_to_list enforces it. */
#define MAX_LIST 8

/* Counts calls that must not fail. The result of the command itself is not added, so a message
   that fails to decrypt still allows exit status 0. */
static int failures = 0;

/* Returns 1 on success, so that output values are read only behind a successful call. */
static int
check(qel_result_t res, const char *what)
{
    if (res != QEL_SUCCESS) {
        fprintf(stderr, "FAIL %s: 0x%08X\n", what, (unsigned) res);
        failures++;
        return 0;
    }
    return 1;
}

/* The parsed command line. The strings are borrowed from argv or, with -home, from the buffers
   main holds, so nothing is freed through this struct. A null string means that the option was not
   given. */
struct options {
    const char *pub_format, *pub_path, *sec_format, *sec_path, *home;
    const char *pass;
    const char *in, *out, *memout, *data;
    const char *to[MAX_LIST];
    size_t      to_count;
    const char *signer[MAX_LIST];
    size_t      signer_count;
    const char *symm[MAX_LIST];
    size_t      symm_count;
    const char *cipher, *aead, *hash, *sighash, *zalg, *name, *mode, *key;
    /* A negative aeadbits, like a negative mtime or sigexpire below, means that the option was not
       given, because 0 is a value that is passed on to the library. The other integers start at 0. */
    int         aeadbits, zlevel, armor, secret;
    long        mtime, sigexpire;
    unsigned    flags;
};

/* Prints one field and frees the string, so the caller must not touch it afterwards. An empty
   label appends to the current line: "" with SHA256 prints ":SHA256", while "file" with null
   prints "file:none". */
static void
print_str(const char *label, char *s)
{
    printf("%s:%s", label, s ? s : "none");
    qel_buffer_destroy(s);
}

/* The password callback: answers -pass, prints every request. */
static bool
password_cb(qel_ffi_t ffi, void *app_ctx, qel_key_handle_t key, const char *pgp_context, char buf[],
            size_t buf_len)
{
    /* The -pass text that main registered together with the callback, or null when the option is
       absent. */
    const char *pass = (const char *) app_ctx;
    char *      keyid = NULL;
    (void) ffi;
    /* A request may come without a key, and a key ID that cannot be read is no failure here; both
       are printed as "-". */
    if (key && qel_key_get_keyid(key, &keyid) != QEL_SUCCESS) {
        keyid = NULL;
    }
    /* Printed before the decision below, so declined requests appear in the record too. */
    printf("password:%s:%s\n", pgp_context ? pgp_context : "", keyid ? keyid : "-");
    qel_buffer_destroy(keyid);
    /* The terminator must fit as well: a password of 10 characters needs a buf_len of at least 11.
       Returning false declines the request and leaves buf untouched. */
    if (!pass || strlen(pass) >= buf_len) {
        return false;
    }
    memcpy(buf, pass, strlen(pass) + 1);
    return true;
}

/* Returns a handle that the caller must destroy, or null after counting the failure. */
static qel_key_handle_t
find_key(qel_ffi_t ffi, const char *id)
{
    qel_key_handle_t key = NULL;
    size_t           len = strlen(id);
    /* The kind of ID is decided by length alone: 40 characters are looked up as a fingerprint, 16
       as a key ID, and any other length as a user ID. */
    const char *     type = len == 40 ? "fingerprint" : len == 16 ? "keyid" : "userid";
    if (!check(qel_locate_key(ffi, type, id, &key), "qel_locate_key") || !key) {
        fprintf(stderr, "FAIL no key %s\n", id);
        failures++;
        return NULL;
    }
    return key;
}

static void
load(qel_ffi_t ffi, const char *format, const char *path, uint32_t flags)
{
    qel_input_t in = NULL;
    /* An input that did not open is counted once and not handed to the loader. */
    if (check(qel_input_from_path(&in, path), "qel_input_from_path")) {
        check(qel_load_keys(ffi, format, in, flags), "qel_load_keys");
    }
    qel_input_destroy(in);
}

/* Opens the output the options ask for; null when none. */
static qel_output_t
open_output(const struct options *o)
{
    qel_output_t out = NULL;
    /* With both options given, -memout wins and no file output is opened. The null result matters
       to run_command, which refuses commands that need an output. */
    if (o->memout) {
        check(qel_output_to_memory(&out, 0), "qel_output_to_memory");
    } else if (o->out) {
        check(qel_output_to_path(&out, o->out), "qel_output_to_path");
    }
    return out;
}

/* Prints how many bytes a memory output holds after the command and copies them to -memout;
 * then destroys the output, which keeps or discards what was written. */
static void
close_output(const struct options *o, qel_output_t out)
{
    if (out && o->memout) {
        uint8_t *buf = NULL;
        size_t   len = 0;
        /* The buffer is not freed here, and it is read only while the output still exists; the
           destroy at the end has to stay after the copy. */
        if (check(qel_output_memory_get_buf(out, &buf, &len, false), "qel_output_memory_get_buf")) {
            printf("memory:%lu\n", (unsigned long) len);
            /* An empty result prints "memory:0" and creates no file. */
            if (len) {
                FILE *f = fopen(o->memout, "wb");
                /* A file that cannot be opened and a short write are both counted, and only a file
                   that did open is closed. */
                if (!f || fwrite(buf, 1, len, f) != len) {
                    fprintf(stderr, "FAIL cannot write %s\n", o->memout);
                    failures++;
                }
                if (f) {
                    fclose(f);
                }
            }
        }
    }
    qel_output_destroy(out);
}

/* Builds the encryption from the options, runs it and returns the result of the run. Failed setup
   calls are counted through check but do not stop the run, so the printed result should be read
   together with the exit status. */
static qel_result_t
run_encrypt(qel_ffi_t ffi, const struct options *o, qel_input_t in, qel_output_t out)
{
    qel_op_encrypt_t op = NULL;
    qel_result_t     res;
    size_t           i;
    if (!check(qel_op_encrypt_create(&op, ffi, in, out), "qel_op_encrypt_create")) {
        return QEL_ERROR_BAD_STATE;
    }
    for (i = 0; i < o->to_count; i++) {
        qel_key_handle_t key = find_key(ffi, o->to[i]);
        /* A recipient that is not found has been counted by find_key and is left out; the others
           are still added. */
        if (key) {
            check(qel_op_encrypt_add_recipient(op, key), "qel_op_encrypt_add_recipient");
        }
        /* The handle is released as soon as the key has been added, before the operation runs. */
        qel_key_handle_destroy(key);
    }
    for (i = 0; i < o->symm_count; i++) {
        check(qel_op_encrypt_add_password(op, o->symm[i], NULL, 0, NULL),
              "qel_op_encrypt_add_password");
    }
    for (i = 0; i < o->signer_count; i++) {
        qel_key_handle_t        key = find_key(ffi, o->signer[i]);
        qel_op_sign_signature_t sig = NULL;
        /* The && chain puts the -sighash setting on the first signer alone, and only if its
           signature was added, since sig is filled by that call. Later signers keep what the
           operation as a whole is given. */
        if (key && check(qel_op_encrypt_add_signature(op, key, &sig), "qel_op_encrypt_add_signature") &&
            i == 0 && o->sighash) {
            check(qel_op_sign_signature_set_hash(sig, o->sighash), "qel_op_sign_signature_set_hash");
        }
        qel_key_handle_destroy(key);
    }
    if (o->cipher) {
        check(qel_op_encrypt_set_cipher(op, o->cipher), "qel_op_encrypt_set_cipher");
    }
    if (o->aead) {
        check(qel_op_encrypt_set_aead(op, o->aead), "qel_op_encrypt_set_aead");
    }
    /* Tests for >= 0 and not for nonzero, so that "-aeadbits 0" reaches the library while the
       initial -1 does not. */
    if (o->aeadbits >= 0) {
        check(qel_op_encrypt_set_aead_bits(op, o->aeadbits), "qel_op_encrypt_set_aead_bits");
    }
    if (o->hash) {
        check(qel_op_encrypt_set_hash(op, o->hash), "qel_op_encrypt_set_hash");
    }
    if (o->zalg) {
        check(qel_op_encrypt_set_compression(op, o->zalg, o->zlevel), "qel_op_encrypt_set_compression");
    }
    if (o->name) {
        check(qel_op_encrypt_set_file_name(op, o->name), "qel_op_encrypt_set_file_name");
    }
    if (o->mtime >= 0) {
        check(qel_op_encrypt_set_file_mtime(op, (uint32_t) o->mtime), "qel_op_encrypt_set_file_mtime");
    }
    if (o->sigexpire >= 0) {
        check(qel_op_encrypt_set_expiration_time(op, (uint32_t) o->sigexpire),
              "qel_op_encrypt_set_expiration_time");
    }
    check(qel_op_encrypt_set_armor(op, o->armor != 0), "qel_op_encrypt_set_armor");
    /* The result is saved before the second call below, so what is returned belongs to the first
       run. */
    res = qel_op_encrypt_execute(op);
    /* The operation runs once. */
    if (qel_op_encrypt_execute(op) != QEL_ERROR_NULL_POINTER) {
        fprintf(stderr, "FAIL second qel_op_encrypt_execute\n");
        failures++;
    }
    check(qel_op_encrypt_destroy(op), "qel_op_encrypt_destroy");
    return res;
}

/* The signing counterpart of run_encrypt: three ways to create the operation, then one common path
   for signers, options and execution. */
static qel_result_t
run_sign(qel_ffi_t ffi, const struct options *o, qel_input_t in, qel_output_t out)
{
    qel_op_sign_t op = NULL;
    qel_result_t  res;
    size_t        i;
    const char *  mode = o->mode ? o->mode : "attached";
    /* Only "cleartext" and "detached" are told apart; any other text given to -mode selects an
       attached signature, as does leaving the option out. */
    if (!strcmp(mode, "cleartext")) {
        res = qel_op_sign_cleartext_create(&op, ffi, in, out);
    } else if (!strcmp(mode, "detached")) {
        res = qel_op_sign_detached_create(&op, ffi, in, out);
    } else {
        res = qel_op_sign_create(&op, ffi, in, out);
    }
    /* One check serves all three constructors, so a failure carries the same label whichever mode
       was asked for. */
    if (!check(res, "qel_op_sign_create")) {
        return QEL_ERROR_BAD_STATE;
    }
    for (i = 0; i < o->signer_count; i++) {
        qel_key_handle_t        key = find_key(ffi, o->signer[i]);
        qel_op_sign_signature_t sig = NULL;
        /* As in run_encrypt, -sighash applies to the first signer only and needs the handle from
           the add call. */
        if (key && check(qel_op_sign_add_signature(op, key, &sig), "qel_op_sign_add_signature") &&
            i == 0 && o->sighash) {
            check(qel_op_sign_signature_set_hash(sig, o->sighash), "qel_op_sign_signature_set_hash");
        }
        qel_key_handle_destroy(key);
    }
    if (o->hash) {
        check(qel_op_sign_set_hash(op, o->hash), "qel_op_sign_set_hash");
    }
    if (o->name) {
        check(qel_op_sign_set_file_name(op, o->name), "qel_op_sign_set_file_name");
    }
    if (o->mtime >= 0) {
        check(qel_op_sign_set_file_mtime(op, (uint32_t) o->mtime), "qel_op_sign_set_file_mtime");
    }
    if (o->sigexpire >= 0) {
        check(qel_op_sign_set_expiration_time(op, (uint32_t) o->sigexpire),
              "qel_op_sign_set_expiration_time");
    }
    check(qel_op_sign_set_armor(op, o->armor != 0), "qel_op_sign_set_armor");
    res = qel_op_sign_execute(op);
    check(qel_op_sign_destroy(op), "qel_op_sign_destroy");
    return res;
}

/* Writes two lower-case digits per byte with no separator, so the bytes 0x0A 0xFF give "0aff". A
   length of 0 prints nothing. */
static void
print_hex(const uint8_t *data, size_t len)
{
    size_t i;
    for (i = 0; i < len; i++) {
        printf("%02x", data[i]);
    }
}

/* Everything the signature handle of a verified signature tells:
 *   sigh:I:TYPE:ALG:HASH:KEYID:FPR:CREATION:EXPIRATION:VALID-RESULT:ERRORS
 *   sub:I:TYPE:HASHED:CRITICAL:DATA (every subpacket, in order) */
static void
print_signature_handle(size_t idx, qel_signature_handle_t sig)
{
    char *    s = NULL;
    uint32_t  creation = 0, expiration = 0, code = 0;
    size_t    count = 0, i;
    printf("sigh:%lu", (unsigned long) idx);
    if (check(qel_signature_get_type(sig, &s), "qel_signature_get_type")) {
        print_str("", s);
    }
    /* print_str has just freed the string, so the pointer is cleared before the next getter;
       otherwise a getter that failed would leave a dangling value behind. The same reset precedes
       each getter below. */
    s = NULL;
    if (check(qel_signature_get_alg(sig, &s), "qel_signature_get_alg")) {
        print_str("", s);
    }
    s = NULL;
    if (check(qel_signature_get_hash_alg(sig, &s), "qel_signature_get_hash_alg")) {
        print_str("", s);
    }
    s = NULL;
    if (check(qel_signature_get_keyid(sig, &s), "qel_signature_get_keyid")) {
        print_str("", s);
    }
    s = NULL;
    if (check(qel_signature_get_key_fprint(sig, &s), "qel_signature_get_key_fprint")) {
        print_str("", s);
    }
    check(qel_signature_get_creation(sig, &creation), "qel_signature_get_creation");
    check(qel_signature_get_expiration(sig, &expiration), "qel_signature_get_expiration");
    /* The validity result is printed as data and not passed to check: a signature that does not
       verify is a legitimate outcome for the driver to compare. */
    printf(":%u:%u:0x%08X", (unsigned) creation, (unsigned) expiration,
           (unsigned) qel_signature_is_valid(sig, 0));
    printf(":");
    /* If the count cannot be read, the field is left empty and nothing is counted. */
    if (qel_signature_error_count(sig, &count) == QEL_SUCCESS) {
        for (i = 0; i < count; i++) {
            if (check(qel_signature_error_at(sig, i, &code), "qel_signature_error_at")) {
                /* The comma goes before every code but the first, so two errors print as one field
                   with a single comma in it. */
                printf("%s0x%08X", i ? "," : "", (unsigned) code);
            }
        }
    }
    printf("\n");
    /* The variable last held the number of errors. Resetting it keeps a failed count call from
       running the loop below with that old number. */
    count = 0;
    check(qel_signature_subpacket_count(sig, &count), "qel_signature_subpacket_count");
    for (i = 0; i < count; i++) {
        qel_signature_subpacket_t sub = NULL;
        uint8_t                   type = 0;
        bool                      hashed = false, critical = false;
        uint8_t *                 data = NULL;
        size_t                    len = 0;
        if (!check(qel_signature_subpacket_at(sig, i, &sub), "qel_signature_subpacket_at")) {
            /* A subpacket that cannot be fetched is counted and gets no line; the index goes on to
               the next. */
            continue;
        }
        check(qel_signature_subpacket_info(sub, &type, &hashed, &critical),
              "qel_signature_subpacket_info");
        printf("sub:%lu:%u:%d:%d:", (unsigned long) idx, (unsigned) type, (int) hashed, (int) critical);
        /* A failure here is not counted: the data field stays empty, the line is still ended, and
           there is no buffer to free. */
        if (qel_signature_subpacket_data(sub, &data, &len) == QEL_SUCCESS) {
            print_hex(data, len);
            qel_buffer_destroy(data);
        }
        printf("\n");
        qel_signature_subpacket_destroy(sub);
    }
}

/* The results of a verification:
 *   file:NAME:MTIME:FORMAT
 *   protection:MODE:CIPHER:VALID
 *   recipient:KEYID:ALG ... used-recipient:KEYID:ALG or used-recipient:none
 *   symenc:CIPHER:AEAD:HASH:S2K:ITERATIONS ... used-symenc:... or used-symenc:none
 *   sig:I:STATUS:HASH:CREATION:EXPIRATION:SIGNER-FPR, then the signature handle's lines */
static void
print_symenc(const char *label, qel_symenc_handle_t s)
{
    char * text = NULL;
    uint32_t iterations = 0;
    /* The label is the only difference between an entry of the list and the one that was used, so
       both kinds of line share the same fields. */
    printf("%s", label);
    if (check(qel_symenc_get_cipher(s, &text), "qel_symenc_get_cipher")) {
        print_str("", text);
    }
    text = NULL;
    if (check(qel_symenc_get_aead_alg(s, &text), "qel_symenc_get_aead_alg")) {
        print_str("", text);
    }
    text = NULL;
    if (check(qel_symenc_get_hash_alg(s, &text), "qel_symenc_get_hash_alg")) {
        print_str("", text);
    }
    text = NULL;
    if (check(qel_symenc_get_s2k_type(s, &text), "qel_symenc_get_s2k_type")) {
        print_str("", text);
    }
    check(qel_symenc_get_s2k_iterations(s, &iterations), "qel_symenc_get_s2k_iterations");
    printf(":%lu\n", (unsigned long) iterations);
}

/* Prints one recipient line under the label given. The handle is only read: neither this function
   nor its caller destroys it. */
static void
print_recipient(const char *label, qel_recipient_handle_t r)
{
    char *text = NULL;
    printf("%s", label);
    if (check(qel_recipient_get_keyid(r, &text), "qel_recipient_get_keyid")) {
        print_str("", text);
    }
    text = NULL;
    if (check(qel_recipient_get_alg(r, &text), "qel_recipient_get_alg")) {
        print_str("", text);
    }
    printf("\n");
}

/* Reads everything from the operation, so run_verify calls it after the execution and before the
   destroy. It does not depend on the verification having succeeded. */
static void
print_verify_results(qel_op_verify_t op)
{
    char *                 name = NULL, *mode = NULL, *cipher = NULL;
    uint32_t               mtime = 0;
    char                   format = 0;
    bool                   valid = false;
    size_t                 count = 0, i;
    qel_recipient_handle_t used = NULL;
    qel_symenc_handle_t    used_s = NULL;

    if (check(qel_op_verify_get_file_info(op, &name, &mtime), "qel_op_verify_get_file_info")) {
        print_str("file", name);
        printf(":%u", (unsigned) mtime);
    }
    check(qel_op_verify_get_format(op, &format), "qel_op_verify_get_format");
    /* Ends the line begun with the file information. A format of 0 is printed as "-", since a zero
       byte would otherwise land in the text output. */
    printf(":%c\n", format ? format : '-');
    if (check(qel_op_verify_get_protection_info(op, &mode, &cipher, &valid),
              "qel_op_verify_get_protection_info")) {
        print_str("protection", mode);
        print_str("", cipher);
        printf(":%d\n", (int) valid);
    }
    check(qel_op_verify_get_recipient_count(op, &count), "qel_op_verify_get_recipient_count");
    for (i = 0; i < count; i++) {
        qel_recipient_handle_t r = NULL;
        if (check(qel_op_verify_get_recipient_at(op, i, &r), "qel_op_verify_get_recipient_at")) {
            print_recipient("recipient", r);
        }
    }
    if (check(qel_op_verify_get_used_recipient(op, &used), "qel_op_verify_get_used_recipient")) {
        /* A successful call with a null handle means that no recipient was used, which is printed
           and not counted as a failure. The password entries below follow the same rule. */
        if (used) {
            print_recipient("used-recipient", used);
        } else {
            printf("used-recipient:none\n");
        }
    }
    /* Cleared before each reuse, so that a failed count call yields no entries instead of
       repeating the previous list's length. */
    count = 0;
    check(qel_op_verify_get_symenc_count(op, &count), "qel_op_verify_get_symenc_count");
    for (i = 0; i < count; i++) {
        qel_symenc_handle_t s = NULL;
        if (check(qel_op_verify_get_symenc_at(op, i, &s), "qel_op_verify_get_symenc_at")) {
            print_symenc("symenc", s);
        }
    }
    if (check(qel_op_verify_get_used_symenc(op, &used_s), "qel_op_verify_get_used_symenc")) {
        if (used_s) {
            print_symenc("used-symenc", used_s);
        } else {
            printf("used-symenc:none\n");
        }
    }
    count = 0;
    check(qel_op_verify_get_signature_count(op, &count), "qel_op_verify_get_signature_count");
    for (i = 0; i < count; i++) {
        qel_op_verify_signature_t sig = NULL;
        qel_signature_handle_t    handle = NULL;
        qel_key_handle_t          key = NULL;
        char *                    hash = NULL, *fpr = NULL;
        uint32_t                  created = 0, expires = 0;
        qel_result_t              res;
        if (!check(qel_op_verify_get_signature_at(op, i, &sig), "qel_op_verify_get_signature_at")) {
            continue;
        }
        /* The status is reported, not checked, because a bad signature is a finding of the command
           and not a fault of the run. */
        printf("sig:%lu:0x%08X", (unsigned long) i, (unsigned) qel_op_verify_signature_get_status(sig));
        if (check(qel_op_verify_signature_get_hash(sig, &hash), "qel_op_verify_signature_get_hash")) {
            print_str("", hash);
        }
        check(qel_op_verify_signature_get_times(sig, &created, &expires),
              "qel_op_verify_signature_get_times");
        printf(":%u:%u", (unsigned) created, (unsigned) expires);
        /* Three outcomes are told apart. A key gives its fingerprint; "key not found" with a null
           handle is normal for an unknown signer and prints "none"; anything else is counted. */
        res = qel_op_verify_signature_get_key(sig, &key);
        if (res == QEL_SUCCESS && key) {
            if (check(qel_key_get_fprint(key, &fpr), "qel_key_get_fprint")) {
                print_str("", fpr);
            }
        } else if (res == QEL_ERROR_KEY_NOT_FOUND && !key) {
            printf(":none");
        } else {
            /* A success that delivered no key has no error code of its own, so QEL_ERROR_BAD_STATE
               is put in its place to make check count it. */
            check(res ? res : QEL_ERROR_BAD_STATE, "qel_op_verify_signature_get_key");
        }
        qel_key_handle_destroy(key);
        printf("\n");
        /* Comes after the newline, because the handle's details are separate lines that follow the
           sig line and repeat its index. */
        if (check(qel_op_verify_signature_get_handle(sig, &handle), "qel_op_verify_signature_get_handle")) {
            print_signature_handle(i, handle);
        }
        qel_signature_handle_destroy(handle);
    }
    /* One past the end is refused. */
    {
        qel_op_verify_signature_t none = NULL;
        /* count still holds the number of signatures, and valid indexes end at count - 1. With two
           signatures index 2 must be refused, and with none index 0. */
        if (qel_op_verify_get_signature_at(op, count, &none) != QEL_ERROR_BAD_PARAMETERS) {
            fprintf(stderr, "FAIL signature index %lu accepted\n", (unsigned long) count);
            failures++;
        }
    }
}

static qel_result_t
run_verify(qel_ffi_t ffi, const struct options *o, qel_input_t in, qel_output_t out)
{
    qel_op_verify_t op = NULL;
    qel_input_t     data = NULL;
    qel_result_t    res;
    /* With -data, the signed content comes from that path and -in is the signature. This form
       takes no output, which is why run_command lets verify run without one. */
    if (o->data) {
        if (!check(qel_input_from_path(&data, o->data), "qel_input_from_path")) {
            return QEL_ERROR_BAD_STATE;
        }
        res = qel_op_verify_detached_create(&op, ffi, data, in);
    } else {
        res = qel_op_verify_create(&op, ffi, in, out);
    }
    if (!check(res, "qel_op_verify_create")) {
        qel_input_destroy(data);
        return QEL_ERROR_BAD_STATE;
    }
    /* The flags have to be in place before the execution below. */
    check(qel_op_verify_set_flags(op, o->flags), "qel_op_verify_set_flags");
    res = qel_op_verify_execute(op);
    /* Runs whatever the execution returned, so a failed verification still shows its recipients,
       protection and signature states. */
    print_verify_results(op);
    check(qel_op_verify_destroy(op), "qel_op_verify_destroy");
    /* Released only after the operation that reads from it is destroyed; without -data it is still
       null. */
    qel_input_destroy(data);
    return res;
}

/* Prints the JSON text of a call that succeeded and frees it. */
static qel_result_t
print_json(qel_result_t res, char **json)
{
    if (res == QEL_SUCCESS) {
        printf("%s\n", *json ? *json : "(null)");
    }
    /* Freed on success and on failure alike, then cleared, so that the caller's pointer cannot be
       used or freed again. */
    qel_buffer_destroy(*json);
    *json = NULL;
    return res;
}

static qel_result_t
run_command(qel_ffi_t ffi, const char *cmd, const struct options *o)
{
    qel_input_t      in = NULL;
    qel_output_t     out = NULL;
    qel_key_handle_t key = NULL;
    char *           json = NULL;
    /* This value is what gets reported when no command below matches. */
    qel_result_t     res = QEL_ERROR_BAD_PARAMETERS;

    /* The two key commands read only the loaded stores, so they are handled and left before -in is
       required or an output is opened. */
    if (!strcmp(cmd, "keyjson") || !strcmp(cmd, "keypackets")) {
        if (!o->key || !(key = find_key(ffi, o->key))) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!strcmp(cmd, "keyjson")) {
            res = qel_key_to_json(key, o->flags, &json);
        } else {
            res = qel_key_packets_to_json(key, o->secret != 0, o->flags, &json);
        }
        print_json(res, &json);
        qel_key_handle_destroy(key);
        return res;
    }
    if (!o->in || !check(qel_input_from_path(&in, o->in), "qel_input_from_path")) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    out = open_output(o);
    /* Each command that needs an output tests for it here, so a missing output ends in the same
       last branch as an unknown command. */
    if (!strcmp(cmd, "encrypt") && out) {
        res = run_encrypt(ffi, o, in, out);
    } else if (!strcmp(cmd, "sign") && out) {
        res = run_sign(ffi, o, in, out);
    } else if (!strcmp(cmd, "verify") && (out || o->data)) {
        res = run_verify(ffi, o, in, out);
    } else if (!strcmp(cmd, "decrypt") && out) {
        res = qel_decrypt(ffi, in, out);
    } else if (!strcmp(cmd, "dumpjson")) {
        /* The address of json is passed, not its value. The pointer is therefore read inside
           print_json, after the dump has filled it, in whatever order the arguments are evaluated. */
        res = print_json(qel_dump_packets_to_json(in, o->flags, &json), &json);
    } else if (!strcmp(cmd, "dumptext") && out) {
        res = qel_dump_packets_to_output(in, out, o->flags);
    } else {
        fprintf(stderr, "FAIL unknown command or missing output: %s\n", cmd);
        failures++;
    }
    /* Must follow the command: the run functions have destroyed their operation by now, and the
       output's bytes are collected before it goes. */
    close_output(o, out);
    qel_input_destroy(in);
    return res;
}

/* Options with one argument: their place in `struct options`. */
static const char **
string_option(struct options *o, const char *arg)
{
    /* Maps an option name to the offset of its field. Every field listed must be a const char *,
       because the address returned is written through that type. A new option with a single text
       argument needs only a field and an entry here. */
    static const struct {
        const char *name;
        size_t      offset;
    } table[] = {
      {"-home", offsetof(struct options, home)},     {"-pass", offsetof(struct options, pass)},
      {"-in", offsetof(struct options, in)},         {"-out", offsetof(struct options, out)},
      {"-memout", offsetof(struct options, memout)}, {"-data", offsetof(struct options, data)},
      {"-cipher", offsetof(struct options, cipher)}, {"-aead", offsetof(struct options, aead)},
      {"-hash", offsetof(struct options, hash)},     {"-sighash", offsetof(struct options, sighash)},
      {"-name", offsetof(struct options, name)},     {"-mode", offsetof(struct options, mode)},
      {"-key", offsetof(struct options, key)}};
    size_t i;
    for (i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        if (!strcmp(arg, table[i].name)) {
            /* For "-in" this is the address of o->in, into which main then stores the next
               argument. */
            return (const char **) ((char *) o + table[i].offset);
        }
    }
    return NULL;
}

static int
add_to_list(const char **list, size_t *count, const char *value)
{
    /* A full list is left unchanged and 0 is returned, which keeps the write below inside the
       array. */
    if (*count >= MAX_LIST) {
        return 0;
    }
    list[(*count)++] = value;
    return 1;
}

int
main(int argc, char **argv)
{
    struct options o;
    qel_ffi_t      ffi = NULL;
    const char *   cmd = NULL;
    char *         pub_format = NULL, *pub_path = NULL, *sec_format = NULL, *sec_path = NULL;
    qel_result_t   res;
    int            i;

    /* Makes every string null and every list empty; the three settings for which 0 is meaningful
       are then set to -1. */
    memset(&o, 0, sizeof(o));
    o.aeadbits = -1;
    o.mtime = -1;
    o.sigexpire = -1;
    for (i = 1; i < argc; i++) {
        const char * a = argv[i];
        const char **s = string_option(&o, a);
        /* The number of arguments after this one: with argc 5 and i 2 it is 2. An option with too
           few arguments left matches no branch and ends in the usage error, so argv is not read
           past its end. */
        int          more = argc - i - 1;
        if (s && more >= 1) {
            *s = argv[++i];
        } else if ((!strcmp(a, "-pub") || !strcmp(a, "-sec")) && more >= 2) {
            /* Only "-pub" and "-sec" get here, so the second character is enough to tell them
               apart. */
            if (a[1] == 'p') {
                o.pub_format = argv[i + 1];
                o.pub_path = argv[i + 2];
            } else {
                o.sec_format = argv[i + 1];
                o.sec_path = argv[i + 2];
            }
            /* Skips the two arguments just taken; the loop's own increment then moves to the next
               option. */
            i += 2;
        } else if (!strcmp(a, "-to") && more >= 1) {
            add_to_list(o.to, &o.to_count, argv[++i]);
        } else if (!strcmp(a, "-signer") && more >= 1) {
            add_to_list(o.signer, &o.signer_count, argv[++i]);
        } else if (!strcmp(a, "-symm") && more >= 1) {
            add_to_list(o.symm, &o.symm_count, argv[++i]);
        } else if (!strcmp(a, "-zalg") && more >= 2) {
            o.zalg = argv[i + 1];
            o.zlevel = atoi(argv[i + 2]);
            i += 2;
        } else if (!strcmp(a, "-aeadbits") && more >= 1) {
            o.aeadbits = atoi(argv[++i]);
        } else if (!strcmp(a, "-mtime") && more >= 1) {
            o.mtime = atol(argv[++i]);
        } else if (!strcmp(a, "-sigexpire") && more >= 1) {
            o.sigexpire = atol(argv[++i]);
        } else if (!strcmp(a, "-flags") && more >= 1) {
            /* Base 0 lets the prefix choose the notation: "0x10" is 16, "16" is 16 and "010" is 8. */
            o.flags = (unsigned) strtoul(argv[++i], NULL, 0);
        } else if (!strcmp(a, "-armor")) {
            o.armor = 1;
        } else if (!strcmp(a, "-secret")) {
            o.secret = 1;
        } else if (a[0] != '-' && !cmd) {
            cmd = a;
        } else {
            fprintf(stderr, "usage: %s [options] COMMAND (bad argument %s)\n", argv[0], a);
            return 2;
        }
    }
    if (!cmd) {
        fprintf(stderr, "usage: %s [options] COMMAND\n", argv[0]);
        return 2;
    }
    if (o.home) {
        if (!check(qel_detect_homedir_info(o.home, &pub_format, &pub_path, &sec_format, &sec_path),
                   "qel_detect_homedir_info") ||
            !pub_format) {
            fprintf(stderr, "FAIL no key stores in %s\n", o.home);
            return 1;
        }
        /* The stores found in the home replace any given with -pub or -sec. The struct only
           borrows these strings; main keeps the original pointers and frees them at the end. */
        o.pub_format = pub_format;
        o.pub_path = pub_path;
        o.sec_format = sec_format;
        o.sec_path = sec_path;
    }
    /* The object needs both formats even when no store was named, as for a purely password-based
       message, so "GPG" fills in for a missing one. */
    if (!check(qel_ffi_create(&ffi, o.pub_format ? o.pub_format : "GPG",
                              o.sec_format ? o.sec_format : "GPG"),
               "qel_ffi_create")) {
        return 1;
    }
    /* Registered before any command runs. The cast only drops const to fit the void pointer;
       password_cb turns it back into const char * and does not write to it. */
    check(qel_ffi_set_pass_provider(ffi, password_cb, (void *) o.pass), "qel_ffi_set_pass_provider");
    if (o.pub_path) {
        load(ffi, o.pub_format, o.pub_path, QEL_LOAD_SAVE_PUBLIC_KEYS);
    }
    if (o.sec_path) {
        load(ffi, o.sec_format, o.sec_path, QEL_LOAD_SAVE_SECRET_KEYS);
    }
    /* The command runs with the stores loaded, even if loading one of them failed; such a failure
       shows in the exit status. */
    res = run_command(ffi, cmd, &o);
    printf("result:0x%08X\ndone\n", (unsigned) res);
    qel_ffi_destroy(ffi);
    qel_buffer_destroy(pub_format);
    qel_buffer_destroy(pub_path);
    qel_buffer_destroy(sec_format);
    qel_buffer_destroy(sec_path);
    /* Any nonzero count becomes 1, so the exit status cannot wrap to 0, and the printed result has
       no part in it. */
    return failures ? 1 : 0;
}
