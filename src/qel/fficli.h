// The command-line core that both programs run their commands through: the run's settings and
// library object, the key stores, inputs and outputs, terminal questions and password entry, key
// matching and listing.
#ifndef QEL_CLI_FFICLI_H
#define QEL_CLI_FFICLI_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "qelcfg.h"
#include "qelffi.h"

// What cli_qel_t::init_io opens streams for; the output name derived from the input depends on it.
enum class Operation { PROTECT = 0, PROCESS = 1, ENARMOR = 2, DEARMOR = 3, DUMP = 4 };

// Flags of cli_qel_t::keys_matching.
#define CLI_SEARCH_SECRET 1       // keys with a secret part only
#define CLI_SEARCH_SUBKEYS 2      // subkeys may match too
#define CLI_SEARCH_FIRST_ONLY 4   // stop after the first key added
#define CLI_SEARCH_SUBKEYS_AFTER 8 // with SUBKEYS: each primary followed by all its subkeys
#define CLI_SEARCH_DEFAULT 0x10   // list form: an empty list searches for "kr-def-key"

class cli_qel_t {
  public:
    qel_cfg     cfg;
    qel_ffi_t   ffi = nullptr;
    FILE *      results_out = nullptr;
    FILE *      password_in = nullptr;
    FILE *      user_in = nullptr;
    FILE *      user_out = nullptr;
    uint32_t    pswdtries = 0;
    std::size_t reuse_subkey_count = 0;
    std::string reuse_primary_fprint;
    char *      reuse_password = nullptr;
    bool        hidden_recipient_noted = false;

    cli_qel_t() = default;
    ~cli_qel_t();
    cli_qel_t(const cli_qel_t &) = delete;
    cli_qel_t &operator=(const cli_qel_t &) = delete;

    // Copies the settings and makes the library object with its callbacks.
    bool init(const qel_cfg &cfg);
    // Releases everything init and the run made; may run more than once.
    void end();
    // The exit status of a run: 0 for success, 1 for failure.
    static int ret_code(bool success) { return success ? 0 : 1; }

    bool load_keyring(bool secret);
    bool load_keyrings(bool loadsecret);
    // "kr-def-key": the first primary key with a secret part, else the first primary key.
    void set_defkey();

    // Appends the handles of the keys matching `str`; the caller destroys them.
    bool keys_matching(std::vector<qel_key_handle_t> &keys, const std::string &str, int flags);
    // Empties `keys`, then searches each text; every text must find a key.
    bool keys_matching(std::vector<qel_key_handle_t> &keys, const std::vector<std::string> &strs,
                       int flags);

    // The message program's input and output of one operation over "infile" and "outfile".
    bool init_io(Operation op, qel_input_t *input, qel_output_t *output);

    // Key editing (the key program).
    bool edit_key(const std::string &str);
    bool set_key_expire(const std::string &str);
    bool add_new_subkey(const std::string &str);
    bool fix_cv25519_subkey(const std::string &str, bool checkonly);
    // The key when exactly one matched, else null; `count` gets the number of matches.
    std::unique_ptr<qelffi::Key> key_matching(const std::string &str, int flags, std::size_t *count);
    bool is_cv25519_subkey(qelffi::Key &key);
    bool get_protection(qelffi::Key &key, std::string &hash, std::string &cipher,
                        std::size_t &iterations);
    bool check_cv25519_bits(qelffi::Key &key, qelffi::String &password, bool &tweaked);
};

// Key stores: where they live and in which format ("kr-pub-path", "kr-sec-path",
// "kr-pub-format", "kr-sec-format", "kr-def-key").
bool cli_cfg_set_keystore_info(qel_cfg &cfg);
// After init and key loading: the "password" answer and the retry count.
bool cli_qel_setup(cli_qel_t *qel);
// Imports the keys of "keyfile".
bool cli_qel_add_key(cli_qel_t *qel);

// "" or "-": standard input; "env:NAME": that variable's value; else a file. Null on failure.
qel_input_t cli_qel_input_from_specifier(cli_qel_t *qel, const std::string &spec,
                                         bool *is_path = nullptr);
// "" or "-": standard output; else a file, asking before an existing one is replaced.
qel_output_t cli_qel_output_to_specifier(cli_qel_t *qel, const std::string &spec,
                                         bool discard = false);

// A yes/no question on the user's streams; only a first "y" or "Y" is yes.
bool cli_qel_get_confirmation(const cli_qel_t *qel, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Asks for a file name on the user's streams; false at end of input or for a too long name.
bool qel_ask_filename(const std::string &msg, std::string &res, cli_qel_t *qel);

// Password and key callbacks of the library object.
bool ffi_pass_callback_stdin(qel_ffi_t ffi, void *app_ctx, qel_key_handle_t key,
                             const char *pgp_context, char buf[], size_t buf_len);
bool ffi_pass_callback_file(qel_ffi_t ffi, void *app_ctx, qel_key_handle_t key,
                            const char *pgp_context, char buf[], size_t buf_len);
bool ffi_pass_callback_string(qel_ffi_t ffi, void *app_ctx, qel_key_handle_t key,
                              const char *pgp_context, char buf[], size_t buf_len);
void ffi_key_callback(qel_ffi_t ffi, void *app_ctx, const char *identifier_type,
                      const char *identifier, bool secret);
// One password line, without echo where the input is a terminal.
bool stdin_getpass(const char *prompt, char *buffer, size_t size, cli_qel_t *qel);
// Opens `passfd` for reading passwords; `file` gets the stream (null on failure).
bool set_pass_fd(FILE **file, int passfd);

// Listings.
void cli_qel_print_key_info(FILE *fp, qel_ffi_t ffi, qel_key_handle_t key, bool psecret,
                            bool psigs);
void cli_qel_print_sig_info(FILE *fp, qel_ffi_t ffi, qel_signature_handle_t sig);
// A user ID with control characters and edge spaces escaped.
std::string cli_qel_escape_string(const std::string &src);

// Algorithm names and the weak-algorithm checks.
std::string cli_qel_alg_to_ffi(const std::string &alg);
bool        cli_qel_set_hash(qel_cfg &cfg, const std::string &hash);
bool        cli_qel_set_cipher(qel_cfg &cfg, const std::string &cipher);
bool        cli_qel_check_weak_hash(cli_qel_t *qel);
bool        cli_qel_check_old_ciphers(cli_qel_t *qel);

// The version text with the supported algorithms, to standard output.
void cli_qel_print_praise();
void cli_qel_print_feature(FILE *fp, const char *type, const char *printed_type);

#endif
