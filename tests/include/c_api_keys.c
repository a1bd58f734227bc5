/*
 * A C99 caller of the shared library that makes and edits keys, for a driver that hands them to
 * gpg:
 *
 *   c_api_keys OUTDIR PASSWORD OTHER-KEY
 *
 * In an empty library object it generates a key of every generation algorithm, with the
 * one-call generators (ECDSA on every curve) and with JSON documents (the secret keys protected
 * with PASSWORD, which the password callback also answers), adds a user ID and a subkey with the
 * generation operation, certifies the user ID of OTHER-KEY (a public key file), sets expirations, revokes a
 * subkey and a key and writes a revocation for another without applying it, exports every key
 * (OUTDIR/NAME.pub and NAME.sec, the certified key as OUTDIR/other.pub, the revocation as
 * OUTDIR/NAME.rev), and removes a key. It prints one record per fact the driver checks:
 *
 *   key:NAME:FPR:SUBKEYS               every exported key, SUBKEYS its subkey count
 *   sub:NAME:INDEX:FPR:ALG             its subkeys
 *   uid:NAME:TEXT                      its user IDs
 *   expires:FPR:SECONDS                a key or subkey whose expiration was set
 *   revoked:FPR:CODE                   a key or subkey revoked in memory
 *   revocation:NAME:FPR                the revocation written to NAME.rev
 *   certified:OTHER-FPR:SIGNER-FPR     the certification of OTHER-KEY's first user ID
 *   removed:FPR:PUBLIC-COUNT:SECRET-COUNT:gone   a removed key, the store counts after it, and
 *                                      whether it can still be found ("found" or "gone")
 *   refused:WHAT:0xCODE                a call expected to fail, with its code
 *
 * Exit status 1 when a call that must succeed failed ("FAIL what: 0xCODE" on standard error).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel/qel.h"

static int         failures = 0;
static const char *outdir = NULL;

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

/* The password callback: the key password for every request. */
static bool
password_cb(qel_ffi_t ffi, void *app_ctx, qel_key_handle_t key, const char *pgp_context, char buf[],
            size_t buf_len)
{
    const char *pass = (const char *) app_ctx;
    (void) ffi;
    (void) key;
    (void) pgp_context;
    if (strlen(pass) >= buf_len) {
        return false;
    }
    memcpy(buf, pass, strlen(pass) + 1);
    return true;
}

static char *
fpr_of(qel_key_handle_t key)
{
    char *fpr = NULL;
    if (!key || !check(qel_key_get_fprint(key, &fpr), "qel_key_get_fprint")) {
        return NULL;
    }
    return fpr;
}

static void
path_of(char *buf, size_t size, const char *name, const char *ext)
{
    snprintf(buf, size, "%s/%s.%s", outdir, name, ext);
}

/* Writes the key with its subkeys, public or secret, to OUTDIR/NAME.EXT. */
static void
export_to(qel_key_handle_t key, const char *name, const char *ext, uint32_t flags)
{
    char         path[1024];
    qel_output_t out = NULL;
    path_of(path, sizeof(path), name, ext);
    if (check(qel_output_to_path(&out, path), "qel_output_to_path")) {
        check(qel_key_export(key, out, flags | QEL_KEY_EXPORT_SUBKEYS), "qel_key_export");
    }
    qel_output_destroy(out);
}

/* Prints the key's records and exports both halves. */
static void
report_and_export(qel_key_handle_t key, const char *name)
{
    char * fpr = fpr_of(key);
    size_t count = 0, i;
    if (!fpr) {
        return;
    }
    check(qel_key_get_subkey_count(key, &count), "qel_key_get_subkey_count");
    printf("key:%s:%s:%lu\n", name, fpr, (unsigned long) count);
    for (i = 0; i < count; i++) {
        qel_key_handle_t sub = NULL;
        char *           sfpr, *alg = NULL;
        if (!check(qel_key_get_subkey_at(key, i, &sub), "qel_key_get_subkey_at") || !sub) {
            continue;
        }
        sfpr = fpr_of(sub);
        check(qel_key_get_alg(sub, &alg), "qel_key_get_alg");
        printf("sub:%s:%lu:%s:%s\n", name, (unsigned long) i, sfpr ? sfpr : "", alg ? alg : "");
        qel_buffer_destroy(sfpr);
        qel_buffer_destroy(alg);
        qel_key_handle_destroy(sub);
    }
    count = 0;
    check(qel_key_get_uid_count(key, &count), "qel_key_get_uid_count");
    for (i = 0; i < count; i++) {
        char *uid = NULL;
        if (check(qel_key_get_uid_at(key, i, &uid), "qel_key_get_uid_at")) {
            printf("uid:%s:%s\n", name, uid);
        }
        qel_buffer_destroy(uid);
    }
    export_to(key, name, "pub", QEL_KEY_EXPORT_PUBLIC | QEL_KEY_EXPORT_ARMORED);
    export_to(key, name, "sec", QEL_KEY_EXPORT_SECRET);
    qel_buffer_destroy(fpr);
}

static qel_key_handle_t
locate(qel_ffi_t ffi, const char *type, const char *id)
{
    qel_key_handle_t key = NULL;
    if (!check(qel_locate_key(ffi, type, id, &key), "qel_locate_key") || !key) {
        fprintf(stderr, "FAIL no key %s %s\n", type, id);
        failures++;
        return NULL;
    }
    return key;
}

/* Generates from a JSON document; the handle of the new primary key (or of the subkey's
 * primary key when the document makes only a subkey, `primary_fpr`). */
static qel_key_handle_t
from_json(qel_ffi_t ffi, const char *json, const char *primary_fpr)
{
    char *           results = NULL, *grip;
    qel_key_handle_t key = NULL;
    if (!check(qel_generate_key_json(ffi, json, &results), "qel_generate_key_json")) {
        fprintf(stderr, "  document: %s\n", json);
        return NULL;
    }
    if (primary_fpr) {
        key = locate(ffi, "fingerprint", primary_fpr);
    } else if ((grip = strstr(results, "\"grip\":\"")) != NULL && strlen(grip) >= 48) {
        char id[41];
        memcpy(id, grip + 8, 40);
        id[40] = 0;
        key = locate(ffi, "grip", id);
    } else {
        fprintf(stderr, "FAIL no grip in %s\n", results);
        failures++;
    }
    qel_buffer_destroy(results);
    return key;
}

/* A primary key and a subkey made with the generation operation. */
static qel_key_handle_t
with_operation(qel_ffi_t ffi, const char *password)
{
    qel_op_generate_t op = NULL;
    qel_key_handle_t  key = NULL, sub = NULL;
    if (!check(qel_op_generate_create(&op, ffi, "ECDSA"), "qel_op_generate_create")) {
        return NULL;
    }
    check(qel_op_generate_set_curve(op, "NIST P-521"), "qel_op_generate_set_curve");
    check(qel_op_generate_set_userid(op, "Operation ECDSA <op@qel.example>"), "qel_op_generate_set_userid");
    check(qel_op_generate_set_hash(op, "SHA512"), "qel_op_generate_set_hash");
    check(qel_op_generate_add_usage(op, "sign"), "qel_op_generate_add_usage");
    check(qel_op_generate_add_usage(op, "certify"), "qel_op_generate_add_usage");
    check(qel_op_generate_set_expiration(op, 2 * 365 * 86400), "qel_op_generate_set_expiration");
    check(qel_op_generate_add_pref_cipher(op, "AES128"), "qel_op_generate_add_pref_cipher");
    check(qel_op_generate_add_pref_hash(op, "SHA384"), "qel_op_generate_add_pref_hash");
    check(qel_op_generate_set_pref_keyserver(op, "hkps://keys.qel.example"),
          "qel_op_generate_set_pref_keyserver");
    check(qel_op_generate_set_protection_password(op, password),
          "qel_op_generate_set_protection_password");
    printf("refused:encrypt-usage-on-ECDSA:0x%08X\n", (unsigned) qel_op_generate_add_usage(op, "encrypt"));
    if (check(qel_op_generate_execute(op), "qel_op_generate_execute")) {
        check(qel_op_generate_get_key(op, &key), "qel_op_generate_get_key");
    }
    qel_op_generate_destroy(op);
    if (!key) {
        return NULL;
    }
    /* Its subkey: ElGamal (of 1024 bits: larger ones take long to generate), made by the
     * operation for the key just made. */
    op = NULL;
    if (check(qel_op_generate_subkey_create(&op, ffi, key, "ELGAMAL"), "qel_op_generate_subkey_create")) {
        check(qel_op_generate_set_bits(op, 1024), "qel_op_generate_set_bits");
        check(qel_op_generate_set_request_password(op, true), "qel_op_generate_set_request_password");
        if (check(qel_op_generate_execute(op), "qel_op_generate_execute")) {
            check(qel_op_generate_get_key(op, &sub), "qel_op_generate_get_key");
        }
    }
    qel_op_generate_destroy(op);
    qel_key_handle_destroy(sub);
    return key;
}

/* Certifies the first user ID of the key in `other_path`, which is then exported as other.pub. */
static void
certify_other(qel_ffi_t ffi, qel_key_handle_t signer, const char *other_path)
{
    qel_input_t            in = NULL;
    char *                 results = NULL, *fpr, *sfpr, *fp;
    qel_key_handle_t       other = NULL;
    qel_uid_handle_t       uid = NULL;
    qel_signature_handle_t sig = NULL;
    if (!check(qel_input_from_path(&in, other_path), "qel_input_from_path") ||
        !check(qel_import_keys(ffi, in, QEL_IMPORT_PUBLIC, &results), "qel_import_keys")) {
        qel_input_destroy(in);
        return;
    }
    qel_input_destroy(in);
    /* The imported key, by the first fingerprint of the import results. */
    if ((fp = strstr(results, "\"fingerprint\":\"")) != NULL && strlen(fp) >= 55) {
        char id[41];
        memcpy(id, fp + 15, 40);
        id[40] = 0;
        other = locate(ffi, "fingerprint", id);
    } else {
        fprintf(stderr, "FAIL no fingerprint in %s\n", results);
        failures++;
    }
    qel_buffer_destroy(results);
    if (!other) {
        return;
    }
    if (check(qel_key_get_uid_handle_at(other, 0, &uid), "qel_key_get_uid_handle_at") &&
        check(qel_key_certification_create(signer, uid, "casual", &sig), "qel_key_certification_create")) {
        /* The signer is a NIST P-521 key, which takes a hash of 512 bits. */
        check(qel_key_signature_set_hash(sig, "SHA512"), "qel_key_signature_set_hash");
        check(qel_key_signature_set_trust_level(sig, 1, 120), "qel_key_signature_set_trust_level");
        check(qel_key_signature_sign(sig), "qel_key_signature_sign");
    }
    qel_signature_handle_destroy(sig);
    qel_uid_handle_destroy(uid);
    fpr = fpr_of(other);
    sfpr = fpr_of(signer);
    printf("certified:%s:%s\n", fpr ? fpr : "", sfpr ? sfpr : "");
    export_to(other, "other", "pub", QEL_KEY_EXPORT_PUBLIC);
    qel_buffer_destroy(fpr);
    qel_buffer_destroy(sfpr);
    qel_key_handle_destroy(other);
}

static void
set_expiration(qel_key_handle_t key, uint32_t seconds)
{
    char *fpr = fpr_of(key);
    if (check(qel_key_set_expiration(key, seconds), "qel_key_set_expiration")) {
        printf("expires:%s:%u\n", fpr ? fpr : "", (unsigned) seconds);
    }
    qel_buffer_destroy(fpr);
}

static void
revoke(qel_key_handle_t key, const char *code, const char *reason)
{
    char *fpr = fpr_of(key);
    bool  revoked = false;
    if (check(qel_key_revoke(key, 0, "SHA256", code, reason), "qel_key_revoke") &&
        check(qel_key_is_revoked(key, &revoked), "qel_key_is_revoked") && revoked) {
        printf("revoked:%s:%s\n", fpr ? fpr : "", code);
    }
    qel_buffer_destroy(fpr);
}

int
main(int argc, char **argv)
{
    /* Names and documents of the keys made from JSON. */
    static const char *const json_names[] = {"json-rsa", "json-dsa", "json-ecdsa", "json-eddsa"};
    static const char *const json_docs[] = {
      "{\"primary\":{\"type\":\"RSA\",\"length\":2048,\"userid\":\"JSON RSA <json-rsa@qel.example>\","
      "\"hash\":\"SHA384\",\"usage\":[\"sign\",\"certify\"],\"expiration\":31536000,"
      "\"protection\":{\"cipher\":\"AES128\",\"hash\":\"SHA256\",\"iterations\":65536},"
      "\"preferences\":{\"hashes\":[\"SHA512\",\"SHA256\"],\"ciphers\":[\"AES256\",\"AES128\"],"
      "\"compression\":[\"ZLIB\",\"Uncompressed\"],\"key server\":\"hkp://keys.qel.example\"}},"
      "\"sub\":{\"type\":\"RSA\",\"length\":2048,\"usage\":\"encrypt\",\"expiration\":0,"
      "\"protection\":{\"cipher\":\"AES256\",\"mode\":\"CFB\"}}}",
      "{\"primary\":{\"type\":\"DSA\",\"length\":2048,\"userid\":\"JSON DSA <json-dsa@qel.example>\","
      "\"protection\":{\"cipher\":\"CAMELLIA256\"}},"
      "\"sub\":{\"type\":\"ELGAMAL\",\"length\":1024,\"protection\":{\"cipher\":\"AES128\"}}}",
      "{\"primary\":{\"type\":\"ECDSA\",\"curve\":\"NIST P-384\",\"userid\":\"JSON ECDSA <json-ecdsa@qel.example>\","
      "\"protection\":{\"cipher\":\"AES256\"}},"
      "\"sub\":{\"type\":\"ECDH\",\"curve\":\"brainpoolP384r1\",\"protection\":{\"cipher\":\"AES256\"}}}",
      "{\"primary\":{\"type\":\"EDDSA\",\"userid\":\"JSON EDDSA <json-eddsa@qel.example>\","
      "\"protection\":{\"cipher\":\"AES256\"}},"
      "\"sub\":{\"type\":\"ML-KEM-768+X25519\",\"protection\":{\"cipher\":\"AES256\"}}}"};
    /* The other curves of the ECDSA and ECDH shortcut, beside NIST P-256. */
    static const char *const curves[] = {"NIST P-384", "NIST P-521", "brainpoolP256r1",
                                         "brainpoolP384r1", "brainpoolP512r1", "secp256k1"};
    qel_key_handle_t curve_keys[6] = {NULL, NULL, NULL, NULL, NULL, NULL};
    qel_ffi_t        ffi = NULL;
    qel_key_handle_t rsa = NULL, dsa = NULL, ecdsa = NULL, ed = NULL, op_key = NULL, gone = NULL;
    qel_key_handle_t json_keys[4] = {NULL, NULL, NULL, NULL};
    qel_key_handle_t sub = NULL, sm2 = NULL;
    const char *     password;
    char *           fpr = NULL, json[512];
    size_t           i, pub_count = 0, sec_count = 0;

    if (argc != 4) {
        fprintf(stderr, "usage: %s OUTDIR PASSWORD OTHER-KEY\n", argv[0]);
        return 2;
    }
    outdir = argv[1];
    password = argv[2];
    if (!check(qel_ffi_create(&ffi, "GPG", "GPG"), "qel_ffi_create")) {
        return 1;
    }
    check(qel_ffi_set_pass_provider(ffi, password_cb, (void *) password), "qel_ffi_set_pass_provider");

    /* The one-call generators. */
    check(qel_generate_key_rsa(ffi, 2048, 2048, "Shortcut RSA <rsa@qel.example>", password, &rsa),
          "qel_generate_key_rsa");
    check(qel_generate_key_dsa_eg(ffi, 2048, 1024, "Shortcut DSA <dsa@qel.example>", password, &dsa),
          "qel_generate_key_dsa_eg");
    check(qel_generate_key_ec(ffi, "NIST P-256", "Shortcut ECDSA <ec@qel.example>", password, &ecdsa),
          "qel_generate_key_ec");
    check(qel_generate_key_25519(ffi, "Shortcut 25519 <25519@qel.example>", password, &ed),
          "qel_generate_key_25519");
    for (i = 0; i < sizeof(curves) / sizeof(curves[0]); i++) {
        snprintf(json, sizeof(json), "Shortcut %s <ec%lu@qel.example>", curves[i], (unsigned long) i);
        check(qel_generate_key_ec(ffi, curves[i], json, password, &curve_keys[i]), "qel_generate_key_ec");
    }
    printf("refused:sm2:0x%08X\n",
           (unsigned) qel_generate_key_sm2(ffi, "Shortcut SM2 <sm2@qel.example>", password, &sm2));
    check(qel_generate_key_ex(ffi, "EDDSA", "ECDH", 0, 0, NULL, "Curve25519",
                              "Removed <gone@qel.example>", NULL, &gone),
          "qel_generate_key_ex");

    /* JSON documents; then a further subkey for the EdDSA key, found by its fingerprint. */
    for (i = 0; i < 4; i++) {
        json_keys[i] = from_json(ffi, json_docs[i], NULL);
    }
    if (json_keys[3] && (fpr = fpr_of(json_keys[3])) != NULL) {
        snprintf(json, sizeof(json),
                 "{\"sub\":{\"type\":\"ECDH\",\"curve\":\"Curve25519\",\"usage\":\"encrypt\","
                 "\"expiration\":86400,\"protection\":{\"cipher\":\"AES256\"},"
                 "\"primary\":{\"fingerprint\":\"%s\"}}}",
                 fpr);
        qel_key_handle_destroy(from_json(ffi, json, fpr));
        qel_buffer_destroy(fpr);
    }

    /* The generation operation, a user ID added to it. */
    op_key = with_operation(ffi, password);
    if (op_key) {
        check(qel_key_add_uid(op_key, "Second <second@qel.example>", "SHA256", 0, 0x03, false),
              "qel_key_add_uid");
    }

    /* Expirations of a key and of a subkey. */
    if (rsa) {
        set_expiration(rsa, 3 * 365 * 86400);
    }
    if (ecdsa && check(qel_key_get_subkey_at(ecdsa, 0, &sub), "qel_key_get_subkey_at") && sub) {
        set_expiration(sub, 200 * 86400);
    }
    qel_key_handle_destroy(sub);
    sub = NULL;

    /* Revocations: a subkey, a whole key, and one written without being applied. */
    if (dsa && check(qel_key_get_subkey_at(dsa, 0, &sub), "qel_key_get_subkey_at") && sub) {
        revoke(sub, "superseded", "replaced by a newer subkey");
    }
    qel_key_handle_destroy(sub);
    sub = NULL;
    if (json_keys[1]) {
        revoke(json_keys[1], "compromised", "the secret key got out");
    }
    if (ed) {
        char         path[1024];
        qel_output_t out = NULL;
        path_of(path, sizeof(path), "shortcut-25519", "rev");
        if (check(qel_output_to_path(&out, path), "qel_output_to_path") &&
            check(qel_key_export_revocation(ed, out, 1, "SHA512", "retired", "no longer used"),
                  "qel_key_export_revocation")) {
            fpr = fpr_of(ed);
            printf("revocation:shortcut-25519:%s\n", fpr ? fpr : "");
            qel_buffer_destroy(fpr);
        }
        qel_output_destroy(out);
    }

    /* Another key certified by the operation's key. */
    if (op_key) {
        certify_other(ffi, op_key, argv[3]);
    }

    /* Every key exported. */
    report_and_export(rsa, "shortcut-rsa");
    report_and_export(dsa, "shortcut-dsa");
    report_and_export(ecdsa, "shortcut-ecdsa");
    report_and_export(ed, "shortcut-25519");
    report_and_export(op_key, "operation");
    for (i = 0; i < sizeof(curves) / sizeof(curves[0]); i++) {
        char name[32];
        snprintf(name, sizeof(name), "shortcut-ec%lu", (unsigned long) i);
        if (curve_keys[i]) {
            report_and_export(curve_keys[i], name);
        }
        qel_key_handle_destroy(curve_keys[i]);
    }
    for (i = 0; i < 4; i++) {
        if (json_keys[i]) {
            report_and_export(json_keys[i], json_names[i]);
        }
    }

    /* A key removed with its subkeys from both stores is no longer found. */
    if (gone && (fpr = fpr_of(gone)) != NULL) {
        qel_key_handle_t again = NULL;
        if (check(qel_key_remove(gone, QEL_KEY_REMOVE_PUBLIC | QEL_KEY_REMOVE_SECRET |
                                         QEL_KEY_REMOVE_SUBKEYS),
                  "qel_key_remove") &&
            check(qel_locate_key(ffi, "fingerprint", fpr, &again), "qel_locate_key")) {
            check(qel_get_public_key_count(ffi, &pub_count), "qel_get_public_key_count");
            check(qel_get_secret_key_count(ffi, &sec_count), "qel_get_secret_key_count");
            printf("removed:%s:%lu:%lu:%s\n", fpr, (unsigned long) pub_count,
                   (unsigned long) sec_count, again ? "found" : "gone");
        }
        qel_key_handle_destroy(again);
        qel_buffer_destroy(fpr);
    }

    qel_key_handle_destroy(sm2);
    qel_key_handle_destroy(rsa);
    qel_key_handle_destroy(dsa);
    qel_key_handle_destroy(ecdsa);
    qel_key_handle_destroy(ed);
    qel_key_handle_destroy(op_key);
    qel_key_handle_destroy(gone);
    for (i = 0; i < 4; i++) {
        qel_key_handle_destroy(json_keys[i]);
    }
    qel_ffi_destroy(ffi);
    printf("done\n");
    return failures ? 1 : 0;
}
