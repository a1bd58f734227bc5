/*
 * qel: the C interface of libqel_radeduvovuzi.
 *
 * Every exported function returns a qel_result_t (0 on success) unless its declaration says
 * otherwise. Texts returned by qel_result_to_string are static and must not be freed.
 */
#ifndef QEL_QEL_H
#define QEL_QEL_H

#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>

#if defined(QEL_BUILDING_LIBRARY)
#define QEL_API __attribute__((visibility("default")))
#else
#define QEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t qel_result_t;

/* Success */
#define QEL_SUCCESS 0x00000000u

/* General family */
#define QEL_ERROR_GENERIC_BASE 0x10000000u
#define QEL_ERROR_UNKNOWN 0x10000000u
#define QEL_ERROR_BAD_FORMAT 0x10000001u
#define QEL_ERROR_BAD_PARAMETERS 0x10000002u
#define QEL_ERROR_NOT_IMPLEMENTED 0x10000003u
#define QEL_ERROR_NOT_SUPPORTED 0x10000004u
#define QEL_ERROR_OUT_OF_MEMORY 0x10000005u
#define QEL_ERROR_BUFFER_TOO_SHORT 0x10000006u
#define QEL_ERROR_NULL_POINTER 0x10000007u
#define QEL_ERROR_NOT_FOUND 0x10000008u

/* File and stream access family */
#define QEL_ERROR_FILE_ACCESS 0x11000000u
#define QEL_ERROR_FILE_READ 0x11000001u
#define QEL_ERROR_FILE_WRITE 0x11000002u

/* Operation state, keys, passwords and cryptographic failures */
#define QEL_ERROR_BAD_STATE 0x12000000u
#define QEL_ERROR_INVALID_MAC 0x12000001u
#define QEL_ERROR_INVALID_SIGNATURE 0x12000002u
#define QEL_ERROR_KEY_GENERATION 0x12000003u
#define QEL_ERROR_BAD_PASSWORD 0x12000004u
#define QEL_ERROR_KEY_NOT_FOUND 0x12000005u
#define QEL_ERROR_NO_SUITABLE_KEY 0x12000006u
#define QEL_ERROR_DECRYPTION_FAILED 0x12000007u
#define QEL_ERROR_ENCRYPTION_FAILED 0x12000008u
#define QEL_ERROR_RANDOM_GENERATOR 0x12000009u
#define QEL_ERROR_SIGNING_FAILED 0x1200000Au
#define QEL_ERROR_NO_SIGNATURES_FOUND 0x1200000Bu
#define QEL_ERROR_EXPIRED_SIGNATURE 0x1200000Cu
#define QEL_ERROR_VERIFICATION_FAILED 0x1200000Du
#define QEL_ERROR_UNKNOWN_SIGNATURE 0x1200000Eu

/* Packet parsing family */
#define QEL_ERROR_NOT_ENOUGH_DATA 0x13000000u
#define QEL_ERROR_UNKNOWN_TAG 0x13000001u
#define QEL_ERROR_PACKET_NOT_CONSUMED 0x13000002u
#define QEL_ERROR_NO_USERID 0x13000003u
#define QEL_ERROR_EOF 0x13000004u

/* Signature validation details: recorded one by one in a signature's validity */
#define QEL_ERROR_SIG_ERROR 0x14000000u
#define QEL_ERROR_SIG_PARSE_ERROR 0x14000001u
#define QEL_ERROR_SIG_SIGNER_UNTRUSTED 0x14000002u
#define QEL_ERROR_SIG_PUB_ALG_MISMATCH 0x14000003u
#define QEL_ERROR_SIG_WEAK_HASH 0x14000004u
#define QEL_ERROR_SIG_HASH_ALG_MISMATCH 0x14000005u
#define QEL_ERROR_SIG_HASH_LEFT_BITS 0x14000006u
#define QEL_ERROR_SIG_FROM_FUTURE 0x14000007u
#define QEL_ERROR_SIG_EXPIRED 0x14000008u
#define QEL_ERROR_SIG_OLDER_THAN_KEY 0x14000009u
#define QEL_ERROR_SIG_AFTER_KEY_EXPIRY 0x1400000Au
#define QEL_ERROR_SIG_ISSUER_FP_MISMATCH 0x1400000Bu
#define QEL_ERROR_SIG_UNKNOWN_CRITICAL 0x1400000Cu
#define QEL_ERROR_SIG_NOT_DOCUMENT 0x1400000Du
#define QEL_ERROR_SIG_NO_SIGNER_ID 0x1400000Eu
#define QEL_ERROR_SIG_NO_SIGNER_KEY 0x1400000Fu
#define QEL_ERROR_SIG_HASH_CONTEXT 0x14000010u
#define QEL_ERROR_SIG_WRONG_KEY_SIG_TYPE 0x14000011u
#define QEL_ERROR_SIG_USERID_NOT_FOUND 0x14000012u
#define QEL_ERROR_SIG_WRONG_BINDING 0x14000013u
#define QEL_ERROR_SIG_WRONG_DIRECT 0x14000014u
#define QEL_ERROR_SIG_WRONG_REVOCATION 0x14000015u
#define QEL_ERROR_SIG_UNSUPPORTED_TYPE 0x14000016u
#define QEL_ERROR_SIG_NO_PRIMARY_BINDING 0x14000017u
#define QEL_ERROR_SIG_BINDING_PARSE 0x14000018u
#define QEL_ERROR_SIG_WRONG_PRIMARY_BINDING_TYPE 0x14000019u
#define QEL_ERROR_SIG_INVALID_PRIMARY_BINDING 0x1400001Au
#define QEL_ERROR_SIG_UNUSABLE_KEY 0x1400001Bu

/* Handles. Every one is made and destroyed by its own functions; all but inputs and outputs
 * refer to the library object they came from and must be destroyed before it. */
typedef struct qel_ffi_st *                 qel_ffi_t;
typedef struct qel_input_st *               qel_input_t;
typedef struct qel_output_st *              qel_output_t;
typedef struct qel_key_handle_st *          qel_key_handle_t;
typedef struct qel_identifier_iterator_st * qel_identifier_iterator_t;
typedef struct qel_uid_handle_st *          qel_uid_handle_t;
typedef struct qel_signature_handle_st *    qel_signature_handle_t;
typedef struct qel_signature_subpacket_st * qel_signature_subpacket_t;
typedef struct qel_op_encrypt_st *          qel_op_encrypt_t;
typedef struct qel_op_sign_st *             qel_op_sign_t;
typedef struct qel_op_sign_signature_st *   qel_op_sign_signature_t;
typedef struct qel_op_verify_st *           qel_op_verify_t;
typedef struct qel_op_verify_signature_st * qel_op_verify_signature_t;
typedef struct qel_recipient_handle_st *    qel_recipient_handle_t;
typedef struct qel_symenc_handle_st *       qel_symenc_handle_t;
typedef struct qel_op_generate_st *         qel_op_generate_t;

/* The application key callback: asked for a key that the stores lack, it may load or import it
 * into the object's stores before it returns. `identifier_type` is "keyid", "fingerprint",
 * "grip" or "userid". */
typedef void (*qel_key_cb)(qel_ffi_t   ffi,
                           void *      app_ctx,
                           const char *identifier_type,
                           const char *identifier,
                           bool        secret);

/* The application password callback: writes a NUL-terminated password of fewer than
 * `buf_len` bytes into `buf` and answers true, or answers false. `key` is the key concerned
 * (null when none); the library's own handle is valid only during the call. */
typedef bool (*qel_password_cb)(qel_ffi_t        ffi,
                                void *           app_ctx,
                                qel_key_handle_t key,
                                const char *     pgp_context,
                                char             buf[],
                                size_t           buf_len);

/* ===== Library object, results and buffers ===== */

/*
 * The fixed text of a result code; "Unsupported error code" for a value not listed above.
 * The text is static: never free it.
 */
QEL_API const char *qel_result_to_string(qel_result_t result);

/*
 * Makes a library object with empty key stores in the given formats: "GPG", "KBX" or "G10",
 * compared exactly. Destroy it with qel_ffi_destroy after everything made from it.
 */
QEL_API qel_result_t qel_ffi_create(qel_ffi_t *ffi, const char *pub_format, const char *sec_format);

/* Frees the object, its stores and keys, and its log stream (never descriptors 0 to 2). Null
 * is allowed. */
QEL_API qel_result_t qel_ffi_destroy(qel_ffi_t ffi);

/*
 * Sends the object's own diagnostic lines to descriptor `fd` (appended) from now on; the
 * previous stream is closed unless it is a standard stream. A descriptor that is not open gives
 * QEL_ERROR_FILE_ACCESS and keeps the previous stream. Descriptors 0 to 2 are never closed.
 */
QEL_API qel_result_t qel_ffi_set_log_fd(qel_ffi_t ffi, int fd);

/* Installs the application key callback and its context; a null callback switches it off. */
QEL_API qel_result_t qel_ffi_set_key_provider(qel_ffi_t ffi, qel_key_cb getkeycb, void *getkeycb_ctx);

/* Installs the application password callback and its context; a null callback switches it off. */
QEL_API qel_result_t qel_ffi_set_pass_provider(qel_ffi_t ffi,
                                               qel_password_cb getpasscb,
                                               void *getpasscb_ctx);

/*
 * Asks the password callback for a password on the caller's behalf, passing `key` (may be null)
 * and `context` as they are. On success *password is a new string: free it with
 * qel_buffer_destroy (wipe it first with qel_buffer_clear). QEL_ERROR_UNKNOWN when the
 * callback has none; QEL_ERROR_NULL_POINTER when no callback is installed.
 */
QEL_API qel_result_t qel_request_password(qel_ffi_t        ffi,
                                          qel_key_handle_t key,
                                          const char *     context,
                                          char **          password);

/* Fixes "now" for every later check, signature and key of this object, in seconds since 1970;
 * 0 returns to the wall clock. */
QEL_API qel_result_t qel_set_timestamp(qel_ffi_t ffi, uint64_t time);

/* Frees a string or buffer that an exported function returned; null is allowed. */
QEL_API void qel_buffer_destroy(void *ptr);

/* Wipes `size` bytes at `ptr` (null is allowed) without freeing them. */
QEL_API void qel_buffer_clear(void *ptr, size_t size);

/* (end of library object, results and buffers) */



/* ===== Versions, features and security rules ===== */

/*
 * Version numbers are packed into 32 bits: major in bits 20-29, minor in bits 10-19, patch in
 * bits 0-9. The version functions never fail; their texts are static: never free them.
 */
QEL_API const char *qel_version_string(void);
/* Version, build, edition and crypto backend with its version, joined with dots. */
QEL_API const char *qel_version_string_full(void);
QEL_API uint32_t    qel_version(void);
/* 0 (and a diagnostic line) when any part is 1024 or more. */
QEL_API uint32_t    qel_version_for(uint32_t major, uint32_t minor, uint32_t patch);
QEL_API uint32_t    qel_version_major(uint32_t version);
QEL_API uint32_t    qel_version_minor(uint32_t version);
QEL_API uint32_t    qel_version_patch(uint32_t version);
/* Commit time of the build in seconds since 1970; 0 when none was recorded. */
QEL_API uint64_t    qel_version_commit_timestamp(void);
QEL_API const char *qel_backend_string(void);
QEL_API const char *qel_backend_version(void);

/* Feature kinds, compared ignoring ASCII case. */
#define QEL_FEATURE_SYMM_ALG "symmetric algorithm"
#define QEL_FEATURE_AEAD_ALG "aead algorithm"
#define QEL_FEATURE_PROT_MODE "protection mode"
#define QEL_FEATURE_PK_ALG "public key algorithm"
#define QEL_FEATURE_HASH_ALG "hash algorithm"
#define QEL_FEATURE_COMP_ALG "compression algorithm"
#define QEL_FEATURE_CURVE "elliptic curve"

/* Writes whether `name` of kind `type` is supported; an unknown name is simply unsupported,
 * an unknown kind gives QEL_ERROR_BAD_PARAMETERS. */
QEL_API qel_result_t qel_supports_feature(const char *type, const char *name, bool *supported);
/* The supported names of kind `type` as a JSON array; free with qel_buffer_destroy. */
QEL_API qel_result_t qel_supported_features(const char *type, char **result);
/* The S2K iteration count that takes about `msec` milliseconds (0: 150) with hash `hash`. */
QEL_API qel_result_t qel_calculate_iterations(const char *hash, size_t msec, size_t *iterations);

/* Security levels and rule flags. */
#define QEL_SECURITY_PROHIBITED 0u
#define QEL_SECURITY_INSECURE 1u
#define QEL_SECURITY_DEFAULT 2u
#define QEL_SECURITY_OVERRIDE (1u << 0)
#define QEL_SECURITY_VERIFY_KEY (1u << 1)
#define QEL_SECURITY_VERIFY_DATA (1u << 2)
#define QEL_SECURITY_REMOVE_ALL (1u << 16)

/*
 * Security rules of `ffi` for a hash or symmetric algorithm (`type` QEL_FEATURE_HASH_ALG or
 * QEL_FEATURE_SYMM_ALG), in force from `from` (seconds since 1970). Adding with both
 * VERIFY_KEY and VERIFY_DATA adds one rule for each use.
 */
QEL_API qel_result_t qel_add_security_rule(qel_ffi_t   ffi,
                                           const char *type,
                                           const char *name,
                                           uint32_t    flags,
                                           uint64_t    from,
                                           uint32_t    level);
/* The level in force at `time`: QEL_SECURITY_DEFAULT, from 0 and flags 0 when no rule holds.
 * `flags` (in: the use asked for; out: the rule's flags) and `from` may be null. */
QEL_API qel_result_t qel_get_security_rule(qel_ffi_t   ffi,
                                           const char *type,
                                           const char *name,
                                           uint64_t    time,
                                           uint32_t *  flags,
                                           uint64_t *  from,
                                           uint32_t *  level);
/* Removes the rules equal to the one described; a null `type` removes every rule, a null
 * `name` every rule of the kind, QEL_SECURITY_REMOVE_ALL every rule of the algorithm.
 * `removed` (may be null) receives how many went. */
QEL_API qel_result_t qel_remove_security_rule(qel_ffi_t   ffi,
                                              const char *type,
                                              const char *name,
                                              uint32_t    level,
                                              uint32_t    flags,
                                              uint64_t    from,
                                              size_t *    removed);

/* (end of versions, features and security rules) */



/* ===== Home directory and key-store detection ===== */

/* ".qel" in the user's home directory ($HOME, else the password database's), or ".qel" alone
 * when there is none; free with qel_buffer_destroy. */
QEL_API qel_result_t qel_get_default_homedir(char **homedir);
/*
 * The formats ("KBX", "G10", "GPG") and paths of the public and secret key stores found in
 * `homedir`: pubring.kbx with private-keys-v1.d, else pubring.gpg with secring.gpg. Success
 * with all four outputs null when neither layout is complete. Free each with
 * qel_buffer_destroy.
 */
QEL_API qel_result_t qel_detect_homedir_info(const char *homedir,
                                             char **     pub_format,
                                             char **     pub_path,
                                             char **     sec_format,
                                             char **     sec_path);
/* The key-store format that key data starts like ("KBX", "GPG" or "G10"), or null when none;
 * free with qel_buffer_destroy. */
QEL_API qel_result_t qel_detect_key_format(const uint8_t *buf, size_t buf_len, char **format);

/* (end of home directory and key-store detection) */



/* ===== Inputs, outputs and armor ===== */

/*
 * Inputs give every reading function its bytes, outputs take what a function writes. Neither
 * refers to a library object; their diagnostics go to standard error.
 */

/* The application reader of a callback input: fills up to `len` bytes of `buf`, stores their
 * count in *read and answers true; true with a count of 0 is the end of the data, false a read
 * error. */
typedef bool (*qel_input_reader_t)(void *app_ctx, void *buf, size_t len, size_t *read);
/* Called once when a callback input is closed. */
typedef void (*qel_input_closer_t)(void *app_ctx);
/* The application writer of a callback output: takes all `len` bytes and answers true, or
 * answers false, which the output keeps as QEL_ERROR_FILE_WRITE. */
typedef bool (*qel_output_writer_t)(void *app_ctx, const void *buf, size_t len);
/* Called once when a callback output is closed; `discard` is true when what was written must
 * not survive. */
typedef void (*qel_output_closer_t)(void *app_ctx, bool discard);

/* A file, or a directory that only key loading reads (reading the input itself then fails). */
QEL_API qel_result_t qel_input_from_path(qel_input_t *input, const char *path);
QEL_API qel_result_t qel_input_from_stdin(qel_input_t *input);
/* Over `buf_len` bytes (a null `buf` only with length 0). Without `do_copy` the caller keeps the
 * bytes alive and unchanged until the input is destroyed. */
QEL_API qel_result_t qel_input_from_memory(qel_input_t * input,
                                           const uint8_t buf[],
                                           size_t        buf_len,
                                           bool          do_copy);
/* `reader` is required, `closer` optional. */
QEL_API qel_result_t qel_input_from_callback(qel_input_t *      input,
                                             qel_input_reader_t reader,
                                             qel_input_closer_t closer,
                                             void *             app_ctx);
/* Null allowed. */
QEL_API qel_result_t qel_input_destroy(qel_input_t input);

/* Flags of qel_output_to_file. */
#define QEL_OUTPUT_FILE_OVERWRITE 1u /* an existing target may be replaced */
#define QEL_OUTPUT_FILE_RANDOM 2u    /* write into a temporary file moved into place at finish */

/*
 * Outputs keep what was written only when the last call that produced into them succeeded (or
 * after a successful qel_output_write): an output to an existing file replaces that file only
 * then, and a new file of a failed output is removed when the output is destroyed.
 */

/* A file (an existing one is replaced), or an existing directory that only key saving writes
 * into (other writes are dropped). */
QEL_API qel_result_t qel_output_to_path(qel_output_t *output, const char *path);
/* `flags`: QEL_OUTPUT_FILE_OVERWRITE and QEL_OUTPUT_FILE_RANDOM. */
QEL_API qel_result_t qel_output_to_file(qel_output_t *output, const char *path, uint32_t flags);
QEL_API qel_result_t qel_output_to_stdout(qel_output_t *output);
/* Into memory of at most `max_alloc` bytes (0: no limit of its own); a limit above 4 GiB - 1
 * gives QEL_ERROR_BAD_PARAMETERS. The memory is wiped when the output is destroyed. */
QEL_API qel_result_t qel_output_to_memory(qel_output_t *output, size_t max_alloc);
/* Drops everything. */
QEL_API qel_result_t qel_output_to_null(qel_output_t *output);
/* `writer` is required, `closer` optional. The writer receives the data in blocks of up to
 * 32 KiB, the last ones when the output is finished or destroyed. */
QEL_API qel_result_t qel_output_to_callback(qel_output_t *      output,
                                            qel_output_writer_t writer,
                                            qel_output_closer_t closer,
                                            void *              app_ctx);
/* ASCII armor of the kind `type` ("message" when null; also "public key", "secret key",
 * "signature", "cleartext", any letter case) written into `base`, which must outlive the new
 * output and is destroyed after it. */
QEL_API qel_result_t qel_output_to_armor(qel_output_t base, qel_output_t *output, const char *type);
/* Base64 characters per line of an armor output, 16 to 76. */
QEL_API qel_result_t qel_output_armor_set_line_length(qel_output_t output, size_t llen);
/* `written` (optional) receives the number of bytes taken. */
QEL_API qel_result_t qel_output_write(qel_output_t output,
                                      const void * data,
                                      size_t       size,
                                      size_t *     written);
/* Flushes the output and completes it (armor trailer, temporary file moved into place once
 * the output is to be kept). */
QEL_API qel_result_t qel_output_finish(qel_output_t output);
/* The bytes written into a memory output: its own memory (valid until the next write or its
 * destruction) or, with `do_copy`, a copy for qel_buffer_destroy. Nothing written yet gives a
 * null buffer and length 0. */
QEL_API qel_result_t qel_output_memory_get_buf(qel_output_t output,
                                               uint8_t **   buf,
                                               size_t *     len,
                                               bool         do_copy);
/* Null allowed. Keeps or discards what was written (see above); an armor output hands its
 * decision on to its base. */
QEL_API qel_result_t qel_output_destroy(qel_output_t output);

/* Copies the whole input to the output. */
QEL_API qel_result_t qel_output_pipe(qel_input_t input, qel_output_t output);
/* Armors the whole input; without `type` the kind is guessed from the first packet. */
QEL_API qel_result_t qel_enarmor(qel_input_t input, qel_output_t output, const char *type);
/* Decodes an armored input (its BEGIN line required). */
QEL_API qel_result_t qel_dearmor(qel_input_t input, qel_output_t output);
/* The kind of the input's data ("message", "public key", "secret key", "signature",
 * "cleartext" or "unknown") in a new string for qel_buffer_destroy; the input is not consumed. */
QEL_API qel_result_t qel_guess_contents(qel_input_t input, char **contents);


/* (end of inputs, outputs and armor) */



/* ===== Key loading, import and saving ===== */

/* Flags of qel_load_keys, qel_save_keys and qel_unload_keys. */
#define QEL_LOAD_SAVE_PUBLIC_KEYS (1u << 0)
#define QEL_LOAD_SAVE_SECRET_KEYS (1u << 1)

/* Flags of qel_import_keys. */
#define QEL_IMPORT_PUBLIC (1u << 0)
#define QEL_IMPORT_SECRET (1u << 1)
#define QEL_IMPORT_PERMISSIVE (1u << 8)
#define QEL_IMPORT_SINGLE (1u << 9)
#define QEL_IMPORT_BASE64 (1u << 10)

/*
 * Loads a key store file or directory in `format` ("GPG", "KBX" or "G10") into the object's
 * stores: all of its keys, or none when any of them cannot be placed.
 */
QEL_API qel_result_t qel_load_keys(qel_ffi_t ffi, const char *format, qel_input_t input,
                                   uint32_t flags);

/* Empties the public (flag 1) and/or secret (flag 2) store. */
QEL_API qel_result_t qel_unload_keys(qel_ffi_t ffi, uint32_t flags);

/*
 * Merges the transferable keys of `input`. `results` (may be null) receives a JSON text of
 * what changed per key, freed with qel_buffer_destroy.
 */
QEL_API qel_result_t qel_import_keys(qel_ffi_t ffi, qel_input_t input, uint32_t flags,
                                     char **results);

/* Merges lone direct-key signatures and key revocations; `flags` must be 0. */
QEL_API qel_result_t qel_import_signatures(qel_ffi_t ffi, qel_input_t input, uint32_t flags,
                                           char **results);

/* Writes the public and/or secret keys to `output` in `format`. */
QEL_API qel_result_t qel_save_keys(qel_ffi_t ffi, const char *format, qel_output_t output,
                                   uint32_t flags);

/* Numbers of keys, primary keys and subkeys alike, in each store. */
QEL_API qel_result_t qel_get_public_key_count(qel_ffi_t ffi, size_t *count);
QEL_API qel_result_t qel_get_secret_key_count(qel_ffi_t ffi, size_t *count);

/* (end of key loading, import and saving) */



/* ===== Key location and identifier iteration ===== */

/*
 * Finds a key by "keyid", "fingerprint", "grip" or "userid". `handle` receives a new key handle,
 * or null (with success) when neither store holds the key. The key callback is not asked.
 */
QEL_API qel_result_t qel_locate_key(qel_ffi_t         ffi,
                                    const char *      identifier_type,
                                    const char *      identifier,
                                    qel_key_handle_t *handle);

/* An iterator over every distinct identifier of one type in both stores. */
QEL_API qel_result_t qel_identifier_iterator_create(qel_ffi_t                  ffi,
                                                    qel_identifier_iterator_t *it,
                                                    const char *               identifier_type);

/*
 * The next identifier, or null at the end. The text belongs to the iterator and stays valid
 * until its next call or its destruction. The stores must not change while it is in use.
 */
QEL_API qel_result_t qel_identifier_iterator_next(qel_identifier_iterator_t it,
                                                  const char **             identifier);

QEL_API qel_result_t qel_identifier_iterator_destroy(qel_identifier_iterator_t it);

/* (end of key location and identifier iteration) */



/* ===== Key handles and key properties ===== */

/*
 * A key handle names one key (primary key or subkey) in the library object's stores. It stays
 * usable while the key stays loaded; once the key is unloaded or removed the handle answers
 * QEL_ERROR_KEY_NOT_FOUND. Strings returned here are freed with qel_buffer_destroy.
 */

/* Frees the handle (null allowed); the key stays in its store. */
QEL_API qel_result_t qel_key_handle_destroy(qel_key_handle_t key);

/* Key packet version. */
QEL_API qel_result_t qel_key_get_version(qel_key_handle_t key, int *version);
/* Number of subkeys the primary key records; 0 for a subkey. */
QEL_API qel_result_t qel_key_get_subkey_count(qel_key_handle_t key, size_t *count);
/* Handle of the subkey at `idx`, or null when neither store holds it. */
QEL_API qel_result_t qel_key_get_subkey_at(qel_key_handle_t key, size_t idx, qel_key_handle_t *subkey);
/*
 * The key of the family to use for `usage` ("encrypt", "sign", "certify"). Flags: 1 subkeys
 * only, 2 prefer an ML-KEM-768+X25519 subkey for encryption. QEL_ERROR_NO_SUITABLE_KEY when none.
 */
QEL_API qel_result_t qel_key_get_default_key(qel_key_handle_t  primary_key,
                                             const char *      usage,
                                             uint32_t          flags,
                                             qel_key_handle_t *default_key);

/* Public-key algorithm name ("RSA", "DSA", "EDDSA", ...). */
QEL_API qel_result_t qel_key_get_alg(qel_key_handle_t key, char **alg);
/* Key size in bits. */
QEL_API qel_result_t qel_key_get_bits(qel_key_handle_t key, uint32_t *bits);
/* Size of a DSA key's q in bits. */
QEL_API qel_result_t qel_key_get_dsa_qbits(qel_key_handle_t key, uint32_t *qbits);
/* OpenPGP name of the key's curve ("NIST P-256", "Ed25519", ...). */
QEL_API qel_result_t qel_key_get_curve(qel_key_handle_t key, char **curve);

/* Fingerprint, key ID and grip as upper-case hex. */
QEL_API qel_result_t qel_key_get_fprint(qel_key_handle_t key, char **fprint);
QEL_API qel_result_t qel_key_get_keyid(qel_key_handle_t key, char **keyid);
QEL_API qel_result_t qel_key_get_grip(qel_key_handle_t key, char **grip);
/* For a subkey: its primary key's fingerprint and grip; null when not known. */
QEL_API qel_result_t qel_key_get_primary_fprint(qel_key_handle_t key, char **fprint);
QEL_API qel_result_t qel_key_get_primary_grip(qel_key_handle_t key, char **grip);

/* Whether the key's flags allow `usage` ("sign", "certify", "encrypt", "authenticate"). */
QEL_API qel_result_t qel_key_allows_usage(qel_key_handle_t key, const char *usage, bool *result);

/* Creation time (seconds since 1970) and validity period after creation (0: none). */
QEL_API qel_result_t qel_key_get_creation(qel_key_handle_t key, uint32_t *result);
QEL_API qel_result_t qel_key_get_expiration(qel_key_handle_t key, uint32_t *result);
/* New validity period in seconds after creation (0 removes it); needs the secret key. */
QEL_API qel_result_t qel_key_set_expiration(qel_key_handle_t key, uint32_t expiry);

/* Validity, validating the key first when it never was. */
QEL_API qel_result_t qel_key_is_valid(qel_key_handle_t key, bool *result);
/* Time until which the key is usable: 0 never, all ones without end. The 32-bit form gives
 * 0xFFFFFFFF without end and 0xFFFFFFFE for an end beyond its range. */
QEL_API qel_result_t qel_key_valid_till(qel_key_handle_t key, uint32_t *result);
QEL_API qel_result_t qel_key_valid_till64(qel_key_handle_t key, uint64_t *result);

/* Revocation and expiry as the last validation left them. The reason and its kind need a
 * revoked key (else QEL_ERROR_BAD_PARAMETERS). */
QEL_API qel_result_t qel_key_is_revoked(qel_key_handle_t key, bool *result);
QEL_API qel_result_t qel_key_is_expired(qel_key_handle_t key, bool *result);
QEL_API qel_result_t qel_key_get_revocation_reason(qel_key_handle_t key, char **result);
QEL_API qel_result_t qel_key_is_superseded(qel_key_handle_t key, bool *result);
QEL_API qel_result_t qel_key_is_compromised(qel_key_handle_t key, bool *result);
QEL_API qel_result_t qel_key_is_retired(qel_key_handle_t key, bool *result);

/* Primary key or subkey (QEL_ERROR_NO_SUITABLE_KEY for a key read from a key file). */
QEL_API qel_result_t qel_key_is_primary(qel_key_handle_t key, bool *result);
QEL_API qel_result_t qel_key_is_sub(qel_key_handle_t key, bool *result);
/* Whether the handle holds the secret or the public key. */
QEL_API qel_result_t qel_key_have_secret(qel_key_handle_t key, bool *result);
QEL_API qel_result_t qel_key_have_public(qel_key_handle_t key, bool *result);

/* The key's packets; free *buf with qel_buffer_destroy. */
QEL_API qel_result_t qel_get_public_key_data(qel_key_handle_t key, uint8_t **buf, size_t *buf_len);
QEL_API qel_result_t qel_get_secret_key_data(qel_key_handle_t key, uint8_t **buf, size_t *buf_len);

/* (end of key handles and key properties) */



/* ===== Key protection and locking ===== */

/* How the stored secret key of the handle is protected, read from the handle's secret half as
 * it is (never looked up): a new string for qel_buffer_destroy; QEL_ERROR_BAD_PARAMETERS for a
 * handle without a secret half. Type: "None", "Encrypted", "Encrypted-Hashed", "GPG-None",
 * "GPG-Smartcard" or "Unknown". Mode: "None", "CFB", "CBC", "OCB" ("Unknown" for a GnuPG
 * stub). Cipher, hash and iterations fail with QEL_ERROR_BAD_PARAMETERS for an unprotected key
 * or a GnuPG stub; iterations is 1 for an S2K that does not iterate. */
QEL_API qel_result_t qel_key_get_protection_type(qel_key_handle_t handle, char **type);
QEL_API qel_result_t qel_key_get_protection_mode(qel_key_handle_t handle, char **mode);
QEL_API qel_result_t qel_key_get_protection_cipher(qel_key_handle_t handle, char **cipher);
QEL_API qel_result_t qel_key_get_protection_hash(qel_key_handle_t handle, char **hash);
QEL_API qel_result_t qel_key_get_protection_iterations(qel_key_handle_t handle,
                                                       size_t *         iterations);

/* The functions below find the secret half when the handle lacks it (which may call the key
 * callback); QEL_ERROR_NO_SUITABLE_KEY when there is none. */
QEL_API qel_result_t qel_key_is_locked(qel_key_handle_t handle, bool *result);
QEL_API qel_result_t qel_key_is_protected(qel_key_handle_t handle, bool *result);
/* Forgets the decrypted secret values; locking a locked key succeeds. */
QEL_API qel_result_t qel_key_lock(qel_key_handle_t handle);
/* Decrypts the secret values with `password`, or with null through the password callback
 * (operation "unlock"). QEL_ERROR_BAD_PASSWORD when that fails. */
QEL_API qel_result_t qel_key_unlock(qel_key_handle_t handle, const char *password);
/* Stores the secret key unencrypted; the password as for qel_key_unlock (operation
 * "unprotect"). The locked or unlocked state stays. QEL_ERROR_BAD_PASSWORD on failure. */
QEL_API qel_result_t qel_key_unprotect(qel_key_handle_t handle, const char *password);
/* Stores the secret key encrypted under `password`. Null names and a count of 0 pick the
 * defaults (AES256, CFB, SHA256, a calibrated count); the count is rounded up to one the S2K
 * can express. A locked key's current password is asked of the password callback (operation
 * "protect"): QEL_ERROR_BAD_PASSWORD when it does not decrypt the key. An unknown or unusable
 * name gives QEL_ERROR_BAD_PARAMETERS. The locked or unlocked state stays. */
QEL_API qel_result_t qel_key_protect(qel_key_handle_t handle,
                                     const char *     password,
                                     const char *     cipher,
                                     const char *     cipher_mode,
                                     const char *     hash,
                                     size_t           iterations);

/* (end of key protection and locking) */



/* ===== Key JSON and packet dumps ===== */

/*
 * JSON texts are new strings for qel_buffer_destroy. A text made with QEL_JSON_SECRET_MPIS holds
 * secret key values: wipe it with qel_buffer_clear(text, strlen(text)) before freeing it.
 */

/* Flags of qel_key_to_json; other bits are ignored. */
#define QEL_JSON_PUBLIC_MPIS 0x01u    /* public key material under "public key" */
#define QEL_JSON_SECRET_MPIS 0x02u    /* secret key material under "secret key" */
#define QEL_JSON_SIGNATURES 0x04u     /* the key's signatures */
#define QEL_JSON_SIGNATURE_MPIS 0x08u /* each signature's material */

/* Flags of the packet dumps; any other bit gives QEL_ERROR_BAD_PARAMETERS. */
#define QEL_JSON_DUMP_MPI 0x01u  /* values of the MPIs */
#define QEL_JSON_DUMP_RAW 0x02u  /* raw packet bytes */
#define QEL_JSON_DUMP_GRIP 0x04u /* key grips */

/* The key of the handle (public half preferred) described as a JSON object. */
QEL_API qel_result_t qel_key_to_json(qel_key_handle_t handle, uint32_t flags, char **result);
/* JSON dump of the packets of the handle's public half, or of its secret half with `secret`;
 * QEL_ERROR_BAD_PARAMETERS when that half is missing or is an S-expression (G10) key. */
QEL_API qel_result_t qel_key_packets_to_json(qel_key_handle_t handle,
                                             bool             secret,
                                             uint32_t         flags,
                                             char **          result);
/* JSON dump of every packet of the input (armored or binary). */
QEL_API qel_result_t qel_dump_packets_to_json(qel_input_t input, uint32_t flags, char **result);
/* Text dump of every packet of the input, written to the output. What was written before a
 * failure stays in the output. */
QEL_API qel_result_t qel_dump_packets_to_output(qel_input_t  input,
                                                qel_output_t output,
                                                uint32_t     flags);

/* (end of key JSON and packet dumps) */



/* ===== Signature handles and subpackets ===== */

/* Frees the handle, and the signature when the handle owns it (a new or a document signature);
 * a stored signature stays with its key. Null is allowed. */
QEL_API qel_result_t qel_signature_handle_destroy(qel_signature_handle_t sig);
/* Frees a subpacket handle; null is allowed. */
QEL_API qel_result_t qel_signature_subpacket_destroy(qel_signature_subpacket_t subpkt);

/* Field readers. Texts are new strings for qel_buffer_destroy; a missing subpacket reads as 0,
 * false or an empty text. */
/* The type's name ("binary", "certification (positive)", "subkey binding", ...; "unknown" for
 * a type without a name). */
QEL_API qel_result_t qel_signature_get_type(qel_signature_handle_t sig, char **type);
/* The public-key algorithm's name ("RSA", "EDDSA", ...). */
QEL_API qel_result_t qel_signature_get_alg(qel_signature_handle_t sig, char **alg);
/* The hash algorithm's name ("SHA256", ...). */
QEL_API qel_result_t qel_signature_get_hash_alg(qel_signature_handle_t sig, char **alg);
/* Creation time, seconds since 1970. */
QEL_API qel_result_t qel_signature_get_creation(qel_signature_handle_t sig, uint32_t *create);
/* Signature lifetime in seconds; 0 when it does not expire. */
QEL_API qel_result_t qel_signature_get_expiration(qel_signature_handle_t sig, uint32_t *expires);
/* The features byte. */
QEL_API qel_result_t qel_signature_get_features(qel_signature_handle_t sig, uint32_t *features);
/* The key-flags byte. */
QEL_API qel_result_t qel_signature_get_key_flags(qel_signature_handle_t sig, uint32_t *flags);
/* Key lifetime in seconds; 0 when the key does not expire. */
QEL_API qel_result_t qel_signature_get_key_expiration(qel_signature_handle_t sig,
                                                      uint32_t *             expiry);
/* The primary-user-ID flag. */
QEL_API qel_result_t qel_signature_get_primary_uid(qel_signature_handle_t sig, bool *primary);
/* The key-server-preferences byte. */
QEL_API qel_result_t qel_signature_get_key_server_prefs(qel_signature_handle_t sig,
                                                        uint32_t *             flags);
/* The preferred key server; the empty text when there is none. */
QEL_API qel_result_t qel_signature_get_key_server(qel_signature_handle_t sig, char **keyserver);
/* The issuer key ID, 16 upper-case hex digits; null when the signature names none. */
QEL_API qel_result_t qel_signature_get_keyid(qel_signature_handle_t sig, char **result);
/* The issuer fingerprint, upper-case hex; null when the signature names none. */
QEL_API qel_result_t qel_signature_get_key_fprint(qel_signature_handle_t sig, char **result);

/* Preferred ciphers, hashes and compression algorithms: count, then names by index. */
QEL_API qel_result_t qel_signature_get_preferred_alg_count(qel_signature_handle_t sig,
                                                           size_t *               count);
QEL_API qel_result_t qel_signature_get_preferred_alg(qel_signature_handle_t sig,
                                                     size_t                 idx,
                                                     char **                alg);
QEL_API qel_result_t qel_signature_get_preferred_hash_count(qel_signature_handle_t sig,
                                                            size_t *               count);
QEL_API qel_result_t qel_signature_get_preferred_hash(qel_signature_handle_t sig,
                                                      size_t                 idx,
                                                      char **                alg);
QEL_API qel_result_t qel_signature_get_preferred_zalg_count(qel_signature_handle_t sig,
                                                            size_t *               count);
QEL_API qel_result_t qel_signature_get_preferred_zalg(qel_signature_handle_t sig,
                                                      size_t                 idx,
                                                      char **                alg);

/* The key that made the signature, from the public or secret store, without asking the key
 * callback; a null handle when neither store has it. Null arguments give
 * QEL_ERROR_BAD_PARAMETERS. */
QEL_API qel_result_t qel_signature_get_signer(qel_signature_handle_t sig, qel_key_handle_t *key);
/* The fingerprint of the designated revoker, upper-case hex; the empty text when none. */
QEL_API qel_result_t qel_signature_get_revoker(qel_signature_handle_t sig, char **revoker);
/* The revocation code's name ("no", "superseded", "compromised", "retired",
 * "no longer valid") and the reason text; both empty without a reason. Either output may be
 * null. */
QEL_API qel_result_t qel_signature_get_revocation_reason(qel_signature_handle_t sig,
                                                         char **                code,
                                                         char **                reason);
/* Trust level and amount (0 when absent); either output may be null. */
QEL_API qel_result_t qel_signature_get_trust_level(qel_signature_handle_t sig,
                                                   uint8_t *              level,
                                                   uint8_t *              amount);

/* Subpackets, hashed and unhashed together, in the order they stand in the signature. A
 * subpacket handle is valid while the signature lives unchanged. */
QEL_API qel_result_t qel_signature_subpacket_count(qel_signature_handle_t sig, size_t *count);
/* QEL_ERROR_NOT_FOUND for an index at or past the count. */
QEL_API qel_result_t qel_signature_subpacket_at(qel_signature_handle_t     sig,
                                                size_t                     idx,
                                                qel_signature_subpacket_t *subpkt);
/* The match of raw type `type` after skipping `skip` earlier matches, among the hashed
 * subpackets only when `hashed` is set; QEL_ERROR_NOT_FOUND when there is none. */
QEL_API qel_result_t qel_signature_subpacket_find(qel_signature_handle_t     sig,
                                                  uint8_t                    type,
                                                  bool                       hashed,
                                                  size_t                     skip,
                                                  qel_signature_subpacket_t *subpkt);
/* Raw type (0 to 127), whether it stands in the hashed area, whether it is critical; each
 * output may be null. */
QEL_API qel_result_t qel_signature_subpacket_info(qel_signature_subpacket_t subpkt,
                                                  uint8_t *                 type,
                                                  bool *                    hashed,
                                                  bool *                    critical);
/* A copy of the body after the type byte, for qel_buffer_destroy; QEL_ERROR_BAD_STATE for an
 * empty body. */
QEL_API qel_result_t qel_signature_subpacket_data(qel_signature_subpacket_t subpkt,
                                                  uint8_t **                data,
                                                  size_t *                  size);

/* Validity. Flag 1 validates a stored key signature again. QEL_SUCCESS for a valid signature,
 * QEL_ERROR_EXPIRED_SIGNATURE when it is only expired or not yet valid, QEL_ERROR_KEY_NOT_FOUND
 * when its signer is in no store, QEL_ERROR_INVALID_SIGNATURE otherwise. */
QEL_API qel_result_t qel_signature_is_valid(qel_signature_handle_t sig, uint32_t flags);
/* The number of validation errors; QEL_ERROR_VERIFICATION_FAILED before any validation. */
QEL_API qel_result_t qel_signature_error_count(qel_signature_handle_t sig, size_t *count);
/* The validation error at the index (a QEL_ERROR_SIG_ code). */
QEL_API qel_result_t qel_signature_error_at(qel_signature_handle_t sig,
                                            size_t                 idx,
                                            qel_result_t *         error);

/* The packet dump of the signature as a JSON array (flags: 1 values, 2 raw bytes, 4 grips). */
QEL_API qel_result_t qel_signature_packet_to_json(qel_signature_handle_t sig,
                                                  uint32_t               flags,
                                                  char **                json);
/* Writes the signature packet to the output; flag 1 armors it as a public key block. A new
 * signature that has not been signed yet gives QEL_ERROR_BAD_PARAMETERS. */
QEL_API qel_result_t qel_signature_export(qel_signature_handle_t sig,
                                          qel_output_t           output,
                                          uint32_t               flags);
/* Deletes a stored signature from the key, found by its ID; its handles may then only be
 * destroyed. QEL_ERROR_NO_SIGNATURES_FOUND when the key does not hold it. */
QEL_API qel_result_t qel_signature_remove(qel_key_handle_t key, qel_signature_handle_t sig);

/* (end of signature handles and subpackets) */



/* ===== User IDs ===== */

/*
 * A user-ID handle names a user ID by its index in its key; it stays usable while the key stays
 * loaded. Removing an earlier user ID moves the later ones down, so a handle then names the
 * next one. Texts and data are new buffers for qel_buffer_destroy.
 */

/* Kinds of user ID given by qel_uid_get_type. */
#define QEL_USER_ID 1   /* a user ID packet */
#define QEL_USER_ATTR 2 /* a user attribute (such as a photo) */

/* Adds `uid` (at most 128 bytes) with a positive self-certification made by the secret primary
 * key (unlocked through the password callback, operation "add userid", and locked again).
 * `hash` null means "SHA256"; `expiration` is seconds after the key's creation (0: none);
 * `key_flags` the key-flags subpacket (0: none); `primary` marks it as the primary user ID.
 * Saved only when the stores are saved. */
QEL_API qel_result_t qel_key_add_uid(qel_key_handle_t key,
                                     const char *     uid,
                                     const char *     hash,
                                     uint32_t         expiration,
                                     uint8_t          key_flags,
                                     bool             primary);
/* Text of the primary user ID, else of the first valid one. */
QEL_API qel_result_t qel_key_get_primary_uid(qel_key_handle_t key, char **uid);
QEL_API qel_result_t qel_key_get_uid_count(qel_key_handle_t key, size_t *count);
/* Text of the user ID at `idx` ("(photo)" for a user attribute). */
QEL_API qel_result_t qel_key_get_uid_at(qel_key_handle_t key, size_t idx, char **uid);
/* A new handle of the user ID at `idx`; free it with qel_uid_handle_destroy. */
QEL_API qel_result_t qel_key_get_uid_handle_at(qel_key_handle_t  key,
                                               size_t            idx,
                                               qel_uid_handle_t *uid);
/* Deletes the user ID, with its signatures, from both halves of the key (in memory). */
QEL_API qel_result_t qel_uid_remove(qel_key_handle_t key, qel_uid_handle_t uid);

/* QEL_USER_ID or QEL_USER_ATTR. */
QEL_API qel_result_t qel_uid_get_type(qel_uid_handle_t uid, int *type);
/* The packet's body: the user ID text (not NUL-terminated) or the attribute subpackets. */
QEL_API qel_result_t qel_uid_get_data(qel_uid_handle_t uid, uint8_t **data, size_t *size);
QEL_API qel_result_t qel_uid_is_primary(qel_uid_handle_t uid, bool *primary);
/* Validity and revocation as the key's last validation left them. */
QEL_API qel_result_t qel_uid_is_valid(qel_uid_handle_t uid, bool *valid);
QEL_API qel_result_t qel_uid_is_revoked(qel_uid_handle_t uid, bool *result);
/* The user ID's signatures; the handles point at the key's stored signatures. */
QEL_API qel_result_t qel_uid_get_signature_count(qel_uid_handle_t uid, size_t *count);
QEL_API qel_result_t qel_uid_get_signature_at(qel_uid_handle_t        uid,
                                              size_t                  idx,
                                              qel_signature_handle_t *sig);
/* The revocation of a revoked user ID; null (and QEL_SUCCESS) for one that is not revoked. */
QEL_API qel_result_t qel_uid_get_revocation_signature(qel_uid_handle_t        uid,
                                                      qel_signature_handle_t *sig);
/* Frees the handle (null allowed). */
QEL_API qel_result_t qel_uid_handle_destroy(qel_uid_handle_t uid);

/* (end of user IDs) */



/* ===== Encryption and signing operations ===== */

/*
 * An operation protects the data of one input into one output: create it, set what it should
 * do, run it once with its execute function, destroy it. The input and output must outlive the
 * execute call; execute forgets them, so a second execute gives QEL_ERROR_NULL_POINTER. The
 * output keeps what was written only when execute succeeded. Defaults: hash SHA256, cipher
 * AES256, no AEAD (CFB with modification detection), AEAD chunk bits 12, no compression, no
 * armor, empty file name, file time 0, signatures made at the time of signing without expiry.
 * Keys named by recipients and signers must stay loaded until execute.
 */

/* Flags of qel_op_encrypt_set_flags. */
#define QEL_ENCRYPT_NOWRAP 1u /* the input already is a packet stream: no literal data packet */

/* All four arguments are required. */
QEL_API qel_result_t qel_op_encrypt_create(qel_op_encrypt_t *op,
                                           qel_ffi_t         ffi,
                                           qel_input_t       input,
                                           qel_output_t      output);
/* Encrypts to the key's encryption key: the key itself when it can encrypt, else its newest
 * usable encryption subkey. QEL_ERROR_NO_SUITABLE_KEY when it has none. */
QEL_API qel_result_t qel_op_encrypt_add_recipient(qel_op_encrypt_t op, qel_key_handle_t key);
/* Recipients added after this call take an ML-KEM-768+X25519 subkey first. */
QEL_API qel_result_t qel_op_encrypt_prefer_pqc_enc_subkey(qel_op_encrypt_t op);
/*
 * Also encrypts the session key with a password. Null `password`: asked of the password
 * callback (no key, operation "encrypt (symmetric)"); QEL_ERROR_BAD_PASSWORD when it has none.
 * An empty password gives QEL_ERROR_BAD_PARAMETERS. `s2k_hash` (default "SHA256") and
 * `s2k_cipher` (default "AES256") may be null; `iterations` 0 takes a calibrated count, and a
 * count beyond what the S2K can express gives QEL_ERROR_BAD_PARAMETERS.
 */
QEL_API qel_result_t qel_op_encrypt_add_password(qel_op_encrypt_t op,
                                                 const char *     password,
                                                 const char *     s2k_hash,
                                                 size_t           iterations,
                                                 const char *     s2k_cipher);
/* Also signs with the key's signing key (its secret half is needed; the key itself when it can
 * sign, else its newest usable signing subkey). `sig` (may be null) receives the entry, which
 * belongs to the operation; QEL_ERROR_NO_SUITABLE_KEY when there is no such key. */
QEL_API qel_result_t qel_op_encrypt_add_signature(qel_op_encrypt_t         op,
                                                  qel_key_handle_t         key,
                                                  qel_op_sign_signature_t *sig);
/* Hash of the signatures whose entry sets none. */
QEL_API qel_result_t qel_op_encrypt_set_hash(qel_op_encrypt_t op, const char *hash);
/* Cipher of the data; a cipher that the security rules call weak at the object's time gives
 * QEL_ERROR_BAD_PARAMETERS. */
QEL_API qel_result_t qel_op_encrypt_set_cipher(qel_op_encrypt_t op, const char *cipher);
/* "None", "EAX" (deprecated) or "OCB", any letter case. */
QEL_API qel_result_t qel_op_encrypt_set_aead(qel_op_encrypt_t op, const char *alg);
/* AEAD chunk size 1 << (bits + 6) bytes; bits 0 to 16. */
QEL_API qel_result_t qel_op_encrypt_set_aead_bits(qel_op_encrypt_t op, int bits);
/* Creation time of the signatures (0: the time of signing) and their validity period. */
QEL_API qel_result_t qel_op_encrypt_set_creation_time(qel_op_encrypt_t op, uint32_t create);
QEL_API qel_result_t qel_op_encrypt_set_expiration_time(qel_op_encrypt_t op, uint32_t expire);
QEL_API qel_result_t qel_op_encrypt_set_armor(qel_op_encrypt_t op, bool armored);
/* "Uncompressed", "ZIP", "ZLIB" or "BZip2"; data is compressed only with a level above 0. */
QEL_API qel_result_t qel_op_encrypt_set_compression(qel_op_encrypt_t op,
                                                    const char *     compression,
                                                    int              level);
/* QEL_ENCRYPT_NOWRAP; other bits give QEL_ERROR_BAD_PARAMETERS after the known ones are set. */
QEL_API qel_result_t qel_op_encrypt_set_flags(qel_op_encrypt_t op, uint32_t flags);
/* File name (null: empty) and time of the literal data packet. */
QEL_API qel_result_t qel_op_encrypt_set_file_name(qel_op_encrypt_t op, const char *filename);
QEL_API qel_result_t qel_op_encrypt_set_file_mtime(qel_op_encrypt_t op, uint32_t mtime);
QEL_API qel_result_t qel_op_encrypt_execute(qel_op_encrypt_t op);
/* Null allowed. */
QEL_API qel_result_t qel_op_encrypt_destroy(qel_op_encrypt_t op);

/* Signing: an attached signature (the data inside the message), a cleartext-signed text or a
 * detached signature (the signature alone). All four arguments are required. */
QEL_API qel_result_t qel_op_sign_create(qel_op_sign_t *op,
                                        qel_ffi_t      ffi,
                                        qel_input_t    input,
                                        qel_output_t   output);
QEL_API qel_result_t qel_op_sign_cleartext_create(qel_op_sign_t *op,
                                                  qel_ffi_t      ffi,
                                                  qel_input_t    input,
                                                  qel_output_t   output);
QEL_API qel_result_t qel_op_sign_detached_create(qel_op_sign_t *op,
                                                 qel_ffi_t      ffi,
                                                 qel_input_t    input,
                                                 qel_output_t   output);
/* As qel_op_encrypt_add_signature. */
QEL_API qel_result_t qel_op_sign_add_signature(qel_op_sign_t            op,
                                               qel_key_handle_t         key,
                                               qel_op_sign_signature_t *sig);
/* One signature's own hash, creation time and validity period, in place of the operation's. */
QEL_API qel_result_t qel_op_sign_signature_set_hash(qel_op_sign_signature_t sig, const char *hash);
QEL_API qel_result_t qel_op_sign_signature_set_creation_time(qel_op_sign_signature_t sig,
                                                             uint32_t                create);
QEL_API qel_result_t qel_op_sign_signature_set_expiration_time(qel_op_sign_signature_t sig,
                                                               uint32_t                expires);
QEL_API qel_result_t qel_op_sign_set_hash(qel_op_sign_t op, const char *hash);
QEL_API qel_result_t qel_op_sign_set_creation_time(qel_op_sign_t op, uint32_t create);
QEL_API qel_result_t qel_op_sign_set_expiration_time(qel_op_sign_t op, uint32_t expire);
/* Ignored by a cleartext signature, which is always text. */
QEL_API qel_result_t qel_op_sign_set_armor(qel_op_sign_t op, bool armored);
QEL_API qel_result_t qel_op_sign_set_compression(qel_op_sign_t op,
                                                 const char *  compression,
                                                 int           level);
QEL_API qel_result_t qel_op_sign_set_file_name(qel_op_sign_t op, const char *filename);
QEL_API qel_result_t qel_op_sign_set_file_mtime(qel_op_sign_t op, uint32_t mtime);
QEL_API qel_result_t qel_op_sign_execute(qel_op_sign_t op);
/* Null allowed; frees the signature entries too. */
QEL_API qel_result_t qel_op_sign_destroy(qel_op_sign_t op);

/* (end of encryption and signing operations) */



/* ===== Verification and decryption operations ===== */

/*
 * One operation decrypts and verifies a message into an output, or verifies a detached
 * signature over its signed data: create it, set its flags, execute it once, read the results,
 * destroy it. Results (signatures, recipients, password recipients) belong to the operation and
 * stay valid until it is destroyed; strings returned are freed with qel_buffer_destroy. Getters
 * of an operation that was not executed answer counts of 0, null used recipients, protection
 * "none" and empty file information.
 */

/* Flags of qel_op_verify_set_flags. */
#define QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT (1u << 0) /* a bad signature does not fail a message
                                                       that decrypted and proved intact */
#define QEL_VERIFY_REQUIRE_ALL_SIGS (1u << 1)       /* fail unless every signature is valid */
#define QEL_VERIFY_ALLOW_HIDDEN_RECIPIENT (1u << 2) /* offer every secret key to a hidden
                                                       (all-zero key ID) recipient */

/* Decrypts and verifies `input` into `output`. All arguments are required. */
QEL_API qel_result_t qel_op_verify_create(qel_op_verify_t *op,
                                          qel_ffi_t        ffi,
                                          qel_input_t      input,
                                          qel_output_t     output);
/* Verifies the detached `signature` over `signed_data`, which gives up its data during execute
 * and may be destroyed only afterwards. All arguments are required. */
QEL_API qel_result_t qel_op_verify_detached_create(qel_op_verify_t *op,
                                                   qel_ffi_t        ffi,
                                                   qel_input_t      signed_data,
                                                   qel_input_t      signature);
/* The QEL_VERIFY_* flags; the known bits are stored even when an unknown bit is refused
 * (QEL_ERROR_BAD_PARAMETERS). */
QEL_API qel_result_t qel_op_verify_set_flags(qel_op_verify_t op, uint32_t flags);
/*
 * Runs the operation. The output is kept only on success; a message without integrity
 * protection (symmetrically encrypted data without a modification detection code) or one that
 * fails its integrity check gives QEL_ERROR_DECRYPTION_FAILED, and nothing of it is kept.
 */
QEL_API qel_result_t qel_op_verify_execute(qel_op_verify_t op);
/* Null allowed. Inputs and the output stay the caller's. */
QEL_API qel_result_t qel_op_verify_destroy(qel_op_verify_t op);
/* Decrypts `input` into `output`, failing only for the encryption, not for bad signatures. */
QEL_API qel_result_t qel_decrypt(qel_ffi_t ffi, qel_input_t input, qel_output_t output);

/* Verified signatures, in the order of the message. */
QEL_API qel_result_t qel_op_verify_get_signature_count(qel_op_verify_t op, size_t *count);
QEL_API qel_result_t qel_op_verify_get_signature_at(qel_op_verify_t            op,
                                                    size_t                     idx,
                                                    qel_op_verify_signature_t *sig);
/* The literal data's file name (a new string) and modification time; both optional. */
QEL_API qel_result_t qel_op_verify_get_file_info(qel_op_verify_t op, char **filename, uint32_t *mtime);
/* The literal data's format byte ('b', 't', 'u', ...; 0 when none was read). */
QEL_API qel_result_t qel_op_verify_get_format(qel_op_verify_t op, char *format);
/*
 * How the message was protected: the mode ("none", "cfb", "cfb-mdc", "aead-eax", "aead-ocb",
 * "aead-unknown") and the cipher name ("none" when not encrypted) as new strings, and whether
 * the encryption decrypted and proved intact. Each optional; at least one is required.
 */
QEL_API qel_result_t qel_op_verify_get_protection_info(qel_op_verify_t op,
                                                       char **         mode,
                                                       char **         cipher,
                                                       bool *          valid);

/* Public-key recipients of the outermost encryption layer; the used one is null (still
 * success) when no public-key recipient opened the message. */
QEL_API qel_result_t qel_op_verify_get_recipient_count(qel_op_verify_t op, size_t *count);
QEL_API qel_result_t qel_op_verify_get_recipient_at(qel_op_verify_t         op,
                                                    size_t                  idx,
                                                    qel_recipient_handle_t *recipient);
QEL_API qel_result_t qel_op_verify_get_used_recipient(qel_op_verify_t         op,
                                                      qel_recipient_handle_t *recipient);
/* Key ID as 16 upper-case hex digits ("0000000000000000" for a hidden recipient, unless it
 * was the used one) and the public-key algorithm name, as new strings. */
QEL_API qel_result_t qel_recipient_get_keyid(qel_recipient_handle_t recipient, char **keyid);
QEL_API qel_result_t qel_recipient_get_alg(qel_recipient_handle_t recipient, char **alg);

/* Password recipients of the outermost encryption layer, and the one that opened it. */
QEL_API qel_result_t qel_op_verify_get_symenc_count(qel_op_verify_t op, size_t *count);
QEL_API qel_result_t qel_op_verify_get_symenc_at(qel_op_verify_t      op,
                                                 size_t               idx,
                                                 qel_symenc_handle_t *symenc);
QEL_API qel_result_t qel_op_verify_get_used_symenc(qel_op_verify_t op, qel_symenc_handle_t *symenc);
/* Names of the session key's cipher, the AEAD mode ("None" for a version 4 packet), the S2K
 * hash and the S2K type ("Simple", "Salted", "Iterated and salted"), as new strings. */
QEL_API qel_result_t qel_symenc_get_cipher(qel_symenc_handle_t symenc, char **cipher);
QEL_API qel_result_t qel_symenc_get_aead_alg(qel_symenc_handle_t symenc, char **alg);
QEL_API qel_result_t qel_symenc_get_hash_alg(qel_symenc_handle_t symenc, char **alg);
QEL_API qel_result_t qel_symenc_get_s2k_type(qel_symenc_handle_t symenc, char **type);
/* The decoded iteration count; 1 when the S2K is not iterated. */
QEL_API qel_result_t qel_symenc_get_s2k_iterations(qel_symenc_handle_t symenc, uint32_t *iterations);

/*
 * A verified signature's status as the result: QEL_SUCCESS (valid), QEL_ERROR_KEY_NOT_FOUND
 * (no signer key), QEL_ERROR_EXPIRED_SIGNATURE (only its time is wrong),
 * QEL_ERROR_UNKNOWN_SIGNATURE (unparsable), else QEL_ERROR_INVALID_SIGNATURE.
 */
QEL_API qel_result_t qel_op_verify_signature_get_status(qel_op_verify_signature_t sig);
/* The hash algorithm name, as a new string. */
QEL_API qel_result_t qel_op_verify_signature_get_hash(qel_op_verify_signature_t sig, char **hash);
/* Creation time and validity period after it (0: none), both optional. */
QEL_API qel_result_t qel_op_verify_signature_get_times(qel_op_verify_signature_t sig,
                                                       uint32_t *                create,
                                                       uint32_t *                expires);
/* A new handle of the signer key from the stores (the key callback is not asked);
 * QEL_ERROR_KEY_NOT_FOUND and a null handle when neither store holds it. */
QEL_API qel_result_t qel_op_verify_signature_get_key(qel_op_verify_signature_t sig,
                                                     qel_key_handle_t *        key);
/* A new signature handle of the signature with its validation outcome; free it with
 * qel_signature_handle_destroy. */
QEL_API qel_result_t qel_op_verify_signature_get_handle(qel_op_verify_signature_t sig,
                                                        qel_signature_handle_t *  handle);

/* (end of verification and decryption operations) */



/* ===== Key signatures and revokers ===== */

/*
 * Reading a key's own key-level signatures (direct-key, binding, revocation; not those on user
 * IDs) and its designated revokers. Signature handles given out here do not own their
 * signature: it stays with the key, and the handle must be destroyed before the key goes.
 */
QEL_API qel_result_t qel_key_get_signature_count(qel_key_handle_t key, size_t *count);
QEL_API qel_result_t qel_key_get_signature_at(qel_key_handle_t        key,
                                              size_t                  idx,
                                              qel_signature_handle_t *sig);
/* The signature that revoked the key; null (with success) for a key that is not revoked. */
QEL_API qel_result_t qel_key_get_revocation_signature(qel_key_handle_t        key,
                                                      qel_signature_handle_t *sig);
QEL_API qel_result_t qel_key_get_revoker_count(qel_key_handle_t key, size_t *count);
/* The revoker's fingerprint as upper-case hex; free with qel_buffer_destroy. */
QEL_API qel_result_t qel_key_get_revoker_at(qel_key_handle_t key, size_t idx, char **revoker);

/*
 * Making a key signature: a creator gives a new, unsigned signature by `signer` (whose secret
 * key is needed); the editors below set its hashed subpackets; qel_key_signature_sign signs it
 * and attaches it to the target key in both stores. A new handle that is destroyed unsigned
 * changes no key.
 */
/* Direct-key signature (0x1F) over `target`, or over the signer's own key when it is null. */
QEL_API qel_result_t qel_key_direct_signature_create(qel_key_handle_t        signer,
                                                     qel_key_handle_t        target,
                                                     qel_signature_handle_t *sig);
/* Certification of a user ID. `type`: "generic", "persona", "casual" or "positive"; null means
 * "positive" over the signer's own user ID and "generic" over another key's. */
QEL_API qel_result_t qel_key_certification_create(qel_key_handle_t        signer,
                                                  qel_uid_handle_t        uid,
                                                  const char *            type,
                                                  qel_signature_handle_t *sig);
/* Key revocation (0x20) of a primary key, subkey revocation (0x28) of a subkey; `target` null
 * means the signer's own key. A subkey is revoked only by its own primary key. */
QEL_API qel_result_t qel_key_revocation_signature_create(qel_key_handle_t        signer,
                                                         qel_key_handle_t        target,
                                                         qel_signature_handle_t *sig);

/* Editors of a new signature; QEL_ERROR_BAD_PARAMETERS for a signature that is not new (and
 * for the refused values given with each), which then stays unchanged. */
QEL_API qel_result_t qel_key_signature_set_hash(qel_signature_handle_t sig, const char *hash);
QEL_API qel_result_t qel_key_signature_set_creation(qel_signature_handle_t sig, uint32_t ctime);
/* Bits of 0xBF: 0x01 certify, 0x02 sign, 0x04 and 0x08 encrypt, 0x10 split, 0x20
 * authenticate, 0x80 shared. */
QEL_API qel_result_t qel_key_signature_set_key_flags(qel_signature_handle_t sig, uint32_t flags);
/* Seconds after the key's creation. */
QEL_API qel_result_t qel_key_signature_set_key_expiration(qel_signature_handle_t sig,
                                                          uint32_t               expiry);
/* Bits of 0x07. */
QEL_API qel_result_t qel_key_signature_set_features(qel_signature_handle_t sig, uint32_t features);
/* Append to the preferred ciphers, hashes or compression methods; an algorithm already listed
 * stays where it is. */
QEL_API qel_result_t qel_key_signature_add_preferred_alg(qel_signature_handle_t sig,
                                                         const char *           alg);
QEL_API qel_result_t qel_key_signature_add_preferred_hash(qel_signature_handle_t sig,
                                                          const char *           hash);
QEL_API qel_result_t qel_key_signature_add_preferred_zalg(qel_signature_handle_t sig,
                                                          const char *           zalg);
QEL_API qel_result_t qel_key_signature_set_primary_uid(qel_signature_handle_t sig, bool primary);
/* Preferred key server; null or empty removes it. */
QEL_API qel_result_t qel_key_signature_set_key_server(qel_signature_handle_t sig,
                                                      const char *           keyserver);
/* Bits of 0x80 ("no-modify"). */
QEL_API qel_result_t qel_key_signature_set_key_server_prefs(qel_signature_handle_t sig,
                                                            uint32_t               flags);
/* `code`: "no" (also for null), "superseded", "compromised" or "retired"; `reason` null means
 * empty. */
QEL_API qel_result_t qel_key_signature_set_revocation_reason(qel_signature_handle_t sig,
                                                             const char *           code,
                                                             const char *           reason);
/* Names `revoker` as designated revoker; flag 1 marks it sensitive. */
QEL_API qel_result_t qel_key_signature_set_revoker(qel_signature_handle_t sig,
                                                   qel_key_handle_t       revoker,
                                                   uint32_t               flags);
QEL_API qel_result_t qel_key_signature_set_trust_level(qel_signature_handle_t sig,
                                                       uint8_t                trust,
                                                       uint8_t                amount);
/* Signs the new signature (a locked signer is unlocked through the password callback,
 * operation "unlock", and locked again) and attaches it to the target key in both stores. The
 * handle then refers to the stored signature and can no longer be edited. A failure leaves it
 * new, so it can be signed again. */
QEL_API qel_result_t qel_key_signature_sign(qel_signature_handle_t sig);

/* (end of key signatures and revokers) */



/* ===== Key export, revocation and removal ===== */

/* Flags of qel_key_export: exactly one of PUBLIC and SECRET. */
#define QEL_KEY_EXPORT_ARMORED (1u << 0)
#define QEL_KEY_EXPORT_PUBLIC (1u << 1)
#define QEL_KEY_EXPORT_SECRET (1u << 2)
#define QEL_KEY_EXPORT_SUBKEYS (1u << 3)
/* Flag of qel_key_export_autocrypt: plain base64 instead of packet bytes. */
#define QEL_KEY_EXPORT_BASE64 (1u << 9)

/* Flags of qel_key_remove. */
#define QEL_KEY_REMOVE_PUBLIC (1u << 0)
#define QEL_KEY_REMOVE_SECRET (1u << 1)
#define QEL_KEY_REMOVE_SUBKEYS (1u << 2)

/* Flags of qel_key_remove_signatures: rules that mark a signature for removal. */
#define QEL_KEY_SIGNATURE_INVALID (1u << 0)
#define QEL_KEY_SIGNATURE_UNKNOWN_KEY (1u << 1)
#define QEL_KEY_SIGNATURE_NON_SELF_SIG (1u << 2)

/* Actions of qel_key_signatures_cb. */
#define QEL_KEY_SIGNATURE_KEEP 0u
#define QEL_KEY_SIGNATURE_REMOVE 1u

/* Asked about each signature by qel_key_remove_signatures: `action` holds what the rules
 * decided; the callback may set it to QEL_KEY_SIGNATURE_KEEP or QEL_KEY_SIGNATURE_REMOVE. The
 * signature handle belongs to the library and is valid only during the call. */
typedef void (*qel_key_signatures_cb)(qel_ffi_t              ffi,
                                      void *                 app_ctx,
                                      qel_signature_handle_t sig,
                                      uint32_t *             action);

/* Writes the key (a subkey comes after its primary key without the other subkeys) as a
 * transferable key. The output is kept only on success. */
QEL_API qel_result_t qel_key_export(qel_key_handle_t key, qel_output_t output, uint32_t flags);

/* Writes the primary key, one user ID (null: the only one), one encryption subkey (null: the
 * newest usable one) and their latest self-signatures, public packets only. */
QEL_API qel_result_t qel_key_export_autocrypt(qel_key_handle_t key,
                                              qel_key_handle_t subkey,
                                              const char *     uid,
                                              qel_output_t     output,
                                              uint32_t         flags);

/* Writes a revocation signature for the primary key, made by its own secret key, without
 * applying it. Flags: 0, or 1 for armor. `hash` null means SHA256; `code` is null, "no",
 * "superseded", "compromised" or "retired"; `reason` may be null. A locked key is unlocked
 * through the password callback and locked again. */
QEL_API qel_result_t qel_key_export_revocation(qel_key_handle_t key,
                                               qel_output_t     output,
                                               uint32_t         flags,
                                               const char *     hash,
                                               const char *     code,
                                               const char *     reason);

/* Revokes the key (a subkey by its primary key) in the stores in memory; `flags` must be 0.
 * Arguments otherwise as for qel_key_export_revocation. */
QEL_API qel_result_t qel_key_revoke(qel_key_handle_t key,
                                    uint32_t         flags,
                                    const char *     hash,
                                    const char *     code,
                                    const char *     reason);

/* Removes the public and/or secret half (and with QEL_KEY_REMOVE_SUBKEYS a primary key's
 * subkeys) from the stores in memory; the handle then holds only what is left. */
QEL_API qel_result_t qel_key_remove(qel_key_handle_t key, uint32_t flags);

/* Removes signatures of the key and of a primary key's subkeys that the rules in `flags` mark,
 * or that `sigcb` (may be null when flags are given) decides to remove. */
QEL_API qel_result_t qel_key_remove_signatures(qel_key_handle_t      key,
                                               uint32_t              flags,
                                               qel_key_signatures_cb sigcb,
                                               void *                app_ctx);

/* For an unlocked Curve25519 ECDH secret key: whether the secret scalar has the bits X25519
 * requires, and setting them (stored unprotected). */
QEL_API qel_result_t qel_key_25519_bits_tweaked(qel_key_handle_t key, bool *result);
QEL_API qel_result_t qel_key_25519_bits_tweak(qel_key_handle_t key);


/* (end of key export, revocation and removal) */



/* ===== Key generation ===== */

/*
 * A generation operation makes a primary key with one self-certified user ID, or a subkey bound
 * to an existing primary key, and adds both halves to the library object's stores. Configure it
 * with the setters, execute it, then take a handle of the new key. Algorithm names: "RSA",
 * "DSA", "ECDSA", "EDDSA" for a primary key; those and "ELGAMAL", "ECDH", "ML-KEM-768+X25519"
 * for a subkey. Unknown or unusable names give QEL_ERROR_BAD_PARAMETERS.
 */

QEL_API qel_result_t qel_op_generate_create(qel_op_generate_t *op, qel_ffi_t ffi, const char *alg);
/* The primary handle must hold the secret half of a primary key that can sign. */
QEL_API qel_result_t qel_op_generate_subkey_create(qel_op_generate_t *op,
                                                   qel_ffi_t          ffi,
                                                   qel_key_handle_t   primary,
                                                   const char *       alg);

/* Key size in bits (RSA, ELGAMAL, DSA), DSA's q size, and the curve of an ECDSA or ECDH key. */
QEL_API qel_result_t qel_op_generate_set_bits(qel_op_generate_t op, uint32_t bits);
QEL_API qel_result_t qel_op_generate_set_dsa_qbits(qel_op_generate_t op, uint32_t qbits);
QEL_API qel_result_t qel_op_generate_set_curve(qel_op_generate_t op, const char *curve);
/* Hash of the self-certification or binding signature. */
QEL_API qel_result_t qel_op_generate_set_hash(qel_op_generate_t op, const char *hash);
/* The user ID of a primary key, at most 128 bytes. */
QEL_API qel_result_t qel_op_generate_set_userid(qel_op_generate_t op, const char *userid);
/* Key flags: "sign", "certify", "encrypt", "authenticate". A usage the algorithm cannot serve
 * gives QEL_ERROR_NOT_SUPPORTED. With no flags the algorithm's own usage applies. */
QEL_API qel_result_t qel_op_generate_add_usage(qel_op_generate_t op, const char *usage);
QEL_API qel_result_t qel_op_generate_clear_usage(qel_op_generate_t op);
/* Validity period in seconds after creation; 0: the key does not expire. */
QEL_API qel_result_t qel_op_generate_set_expiration(qel_op_generate_t op, uint32_t expiration);

/* Protection of the new secret key: a password, or the password callback (operation
 * "protect"); without either the key is stored unprotected. Cipher, mode ("CFB", "CBC",
 * "OCB"), S2K hash and iterations default to AES256, CFB, SHA256 and a calibrated count. */
QEL_API qel_result_t qel_op_generate_set_protection_password(qel_op_generate_t op,
                                                             const char *      password);
QEL_API qel_result_t qel_op_generate_set_request_password(qel_op_generate_t op, bool request);
QEL_API qel_result_t qel_op_generate_set_protection_cipher(qel_op_generate_t op,
                                                           const char *      cipher);
QEL_API qel_result_t qel_op_generate_set_protection_hash(qel_op_generate_t op, const char *hash);
QEL_API qel_result_t qel_op_generate_set_protection_mode(qel_op_generate_t op, const char *mode);
QEL_API qel_result_t qel_op_generate_set_protection_iterations(qel_op_generate_t op,
                                                               uint32_t          iterations);

/* Preferences of a primary key's self-certification; added names already listed are kept
 * once. A null key server clears it. */
QEL_API qel_result_t qel_op_generate_clear_pref_hashes(qel_op_generate_t op);
QEL_API qel_result_t qel_op_generate_add_pref_hash(qel_op_generate_t op, const char *hash);
QEL_API qel_result_t qel_op_generate_clear_pref_compression(qel_op_generate_t op);
QEL_API qel_result_t qel_op_generate_add_pref_compression(qel_op_generate_t op,
                                                          const char *      compression);
QEL_API qel_result_t qel_op_generate_clear_pref_ciphers(qel_op_generate_t op);
QEL_API qel_result_t qel_op_generate_add_pref_cipher(qel_op_generate_t op, const char *cipher);
QEL_API qel_result_t qel_op_generate_set_pref_keyserver(qel_op_generate_t op,
                                                        const char *      keyserver);

/* Generates, protects and stores the key; QEL_ERROR_KEY_GENERATION when the key cannot be
 * made, and then the operation is as it was. A failure after that stores nothing. An execute
 * that got past generation has used up the protection password: a further execute (which
 * makes a further key) needs it set again, or the password callback asked for, and is refused
 * with QEL_ERROR_BAD_PARAMETERS without either, rather than store the key unprotected. */
QEL_API qel_result_t qel_op_generate_execute(qel_op_generate_t op);
/* Handle of the key the last successful execute made; free it with qel_key_handle_destroy. */
QEL_API qel_result_t qel_op_generate_get_key(qel_op_generate_t op, qel_key_handle_t *handle);
/* Frees the operation (null allowed); generated keys stay in the stores. */
QEL_API qel_result_t qel_op_generate_destroy(qel_op_generate_t op);

/*
 * A primary key (certify and sign) with the user ID and, when `key_alg2` is not null, one
 * subkey (encrypt where the algorithm can, else sign). Bits 0 and null curves keep the
 * defaults. With a password both keys end protected by it. On failure nothing of the call
 * stays in the stores. `key` may be null; else it receives the primary key's handle.
 */
QEL_API qel_result_t qel_generate_key_ex(qel_ffi_t         ffi,
                                         const char *      key_alg,
                                         const char *      sub_alg,
                                         uint32_t          key_bits,
                                         uint32_t          sub_bits,
                                         const char *      key_curve,
                                         const char *      sub_curve,
                                         const char *      userid,
                                         const char *      password,
                                         qel_key_handle_t *key);
/* RSA with an RSA subkey of `subbits` (none when 0). */
QEL_API qel_result_t qel_generate_key_rsa(qel_ffi_t         ffi,
                                          uint32_t          bits,
                                          uint32_t          subbits,
                                          const char *      userid,
                                          const char *      password,
                                          qel_key_handle_t *key);
/* DSA with an ELGAMAL subkey of `subbits` (none when 0). */
QEL_API qel_result_t qel_generate_key_dsa_eg(qel_ffi_t         ffi,
                                             uint32_t          bits,
                                             uint32_t          subbits,
                                             const char *      userid,
                                             const char *      password,
                                             qel_key_handle_t *key);
/* ECDSA with an ECDH subkey, both on `curve`. */
QEL_API qel_result_t qel_generate_key_ec(qel_ffi_t         ffi,
                                         const char *      curve,
                                         const char *      userid,
                                         const char *      password,
                                         qel_key_handle_t *key);
/* EDDSA (Ed25519) with an ECDH subkey on Curve25519. */
QEL_API qel_result_t qel_generate_key_25519(qel_ffi_t         ffi,
                                            const char *      userid,
                                            const char *      password,
                                            qel_key_handle_t *key);
/* SM2 cannot be generated: always QEL_ERROR_BAD_PARAMETERS. */
QEL_API qel_result_t qel_generate_key_sm2(qel_ffi_t         ffi,
                                          const char *      userid,
                                          const char *      password,
                                          qel_key_handle_t *key);

/* (end of key generation) */



/* ===== Key generation from JSON ===== */

/*
 * Generates from one JSON document a primary key ("primary"), a subkey ("sub", with its
 * "primary" locator when the document has no primary), or both. The whole document is checked
 * before anything is generated: any member not understood, and any length, iteration count or
 * expiration out of range, refuses it with QEL_ERROR_BAD_PARAMETERS; what the key model cannot
 * make gives QEL_ERROR_UNKNOWN. A "protection" object protects the key through the password
 * callback (operation "protect"), with the default cipher when it names none. `results` (may be
 * null) receives a JSON text naming the new keys' grips; free it with qel_buffer_destroy.
 */
QEL_API qel_result_t qel_generate_key_json(qel_ffi_t ffi, const char *json, char **results);

/* (end of key generation from JSON) */


#ifdef __cplusplus
}
#endif

#endif /* QEL_QEL_H */
