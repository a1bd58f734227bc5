// Password entry on the terminal and the library's password and key callbacks.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "cli-platform.h"
#include "fficli-utils.h"
#include "fficli.h"
#include "file-utils.h"
#include "str-utils.h"

namespace {

// fgets takes an int count.
int
fgets_size(size_t size)
{
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

void
wipe_and_free(char *&secret)
{
    if (secret) {
        qel_buffer_clear(secret, std::strlen(secret));
        std::free(secret);
        secret = nullptr;
    }
}

// While echo is off, these signals would otherwise leave the terminal without echo (ended
// process) or hand it to the shell without echo (stopped process). The handler puts the saved
// settings back, lets the signal act with its previous disposition, and, when the process goes
// on (a handler that returned, a stop that was continued), turns echo off again.
const int ECHO_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr size_t ECHO_SIGNAL_COUNT = sizeof(ECHO_SIGNALS) / sizeof(ECHO_SIGNALS[0]);

// One prompt at a time: the programs have a single thread.
struct EchoState {
    int              fd = -1;
    termios          saved{};
    termios          quiet{};
    struct sigaction previous[ECHO_SIGNAL_COUNT]{};
    bool             caught[ECHO_SIGNAL_COUNT]{};
};
EchoState             echo_state;
volatile sig_atomic_t echo_quiet = 0;

void
echo_signal_set(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : ECHO_SIGNALS) {
        sigaddset(set, sig);
    }
}

void
restore_echo_on_signal(int sig)
{
    int saved_errno = errno;
    size_t idx = 0;
    while (idx < ECHO_SIGNAL_COUNT && ECHO_SIGNALS[idx] != sig) {
        idx++;
    }
    if (idx == ECHO_SIGNAL_COUNT) {
        errno = saved_errno;
        return;
    }
    if (echo_quiet) {
        tcsetattr(echo_state.fd, TCSANOW, &echo_state.saved);
        // What was typed of the password must not reach the next reader of the terminal.
        tcflush(echo_state.fd, TCIFLUSH);
    }
    struct sigaction ours;
    sigaction(sig, &echo_state.previous[idx], &ours);
    raise(sig);
    // The signal is blocked while its handler runs: unblock it so that it acts now.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Still here: the read goes on, without echo again.
    sigaction(sig, &ours, nullptr);
    if (echo_quiet) {
        tcsetattr(echo_state.fd, TCSANOW, &echo_state.quiet);
    }
    errno = saved_errno;
}

// Echo off on `fd` (settings `saved` read from it), with the signals caught; true when applied.
bool
echo_off(int fd, const termios &saved)
{
    sigset_t block, old_mask;
    echo_signal_set(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    echo_state.fd = fd;
    echo_state.saved = saved;
    echo_state.quiet = saved;
    echo_state.quiet.c_lflag &= ~ECHO;
    echo_state.quiet.c_lflag |= ECHONL | ISIG;
    echo_quiet = 1;

    struct sigaction ours {};
    ours.sa_handler = restore_echo_on_signal;
    ours.sa_mask = block;
    ours.sa_flags = SA_RESTART;
    for (size_t i = 0; i < ECHO_SIGNAL_COUNT; i++) {
        echo_state.caught[i] = false;
        if (sigaction(ECHO_SIGNALS[i], nullptr, &echo_state.previous[i]) != 0) {
            continue;
        }
        // An ignored signal stays ignored: it cannot end or stop the read.
        if (!(echo_state.previous[i].sa_flags & SA_SIGINFO) &&
            echo_state.previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        echo_state.caught[i] = sigaction(ECHO_SIGNALS[i], &ours, nullptr) == 0;
    }

    bool applied = tcsetattr(fd, TCSANOW, &echo_state.quiet) == 0;
    if (!applied) {
        echo_quiet = 0;
        for (size_t i = 0; i < ECHO_SIGNAL_COUNT; i++) {
            if (echo_state.caught[i]) {
                sigaction(ECHO_SIGNALS[i], &echo_state.previous[i], nullptr);
                echo_state.caught[i] = false;
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return applied;
}

// The saved settings back (unread input discarded), then the previous signal dispositions.
// Signals that arrive meanwhile wait and then act as before the prompt.
void
echo_restore()
{
    sigset_t block, old_mask;
    echo_signal_set(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    tcsetattr(echo_state.fd, TCSAFLUSH, &echo_state.saved);
    echo_quiet = 0;
    for (size_t i = 0; i < ECHO_SIGNAL_COUNT; i++) {
        if (echo_state.caught[i]) {
            sigaction(ECHO_SIGNALS[i], &echo_state.previous[i], nullptr);
            echo_state.caught[i] = false;
        }
    }
    echo_state.fd = -1;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// A zeroed buffer that is wiped over its whole size before it is freed.
class SecretBuffer {
  public:
    explicit SecretBuffer(size_t size)
        : data_(static_cast<char *>(std::calloc(1, size ? size : 1))), size_(size)
    {
    }
    ~SecretBuffer()
    {
        if (data_) {
            qel_buffer_clear(data_, size_);
            std::free(data_);
        }
    }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    char *data() const { return data_; }

  private:
    char * data_;
    size_t size_;
};

bool
failed(char *buf, size_t buf_len)
{
    qel_buffer_clear(buf, buf_len);
    return false;
}

} // namespace

bool
stdin_getpass(const char *prompt, char *buffer, size_t size, cli_qel_t *qel)
{
    if (!buffer || !size) {
        return false;
    }
    qel_buffer_clear(buffer, size);

    FILE *tty = nullptr;
    if (!qel || !qel->cfg.get_bool("notty")) {
        tty = cli_open_tty("w+");
    }
    FILE *in = stdin;
    FILE *out = stdout;
    if (tty) {
        // No copy of the answer may stay behind in a stream buffer.
        setvbuf(tty, nullptr, _IONBF, 0);
        in = tty;
        out = tty;
    } else if (qel) {
        in = qel->user_in ? qel->user_in : stdin;
        out = qel->user_out ? qel->user_out : stdout;
    }

    bool    quiet = false;
    termios saved{};
    int     fd = fileno(in);
    if (fd >= 0 && tcgetattr(fd, &saved) == 0) {
        quiet = echo_off(fd, saved);
    }

    if (prompt) {
        std::fputs(prompt, out);
    }
    std::fflush(out);
    bool read = std::fgets(buffer, fgets_size(size), in) != nullptr;
    if (read) {
        qel::strip_eol(buffer);
    } else {
        qel_buffer_clear(buffer, size);
    }

    if (quiet) {
        echo_restore();
    }
    if (tty) {
        std::fclose(tty);
    }
    return read;
}

bool
ffi_pass_callback_stdin(qel_ffi_t        ffi,
                        void *           app_ctx,
                        qel_key_handle_t key,
                        const char *     pgp_context,
                        char             buf[],
                        size_t           buf_len)
{
    auto *qel = static_cast<cli_qel_t *>(app_ctx);
    if (!ffi || !pgp_context || !qel || !buf || !buf_len) {
        return false;
    }
    const bool protect = !std::strcmp(pgp_context, "protect");
    const bool add_subkey = !std::strcmp(pgp_context, "add subkey");
    const bool decrypt_sym = !std::strcmp(pgp_context, "decrypt (symmetric)");
    const bool encrypt_sym = !std::strcmp(pgp_context, "encrypt (symmetric)");

    char target[64] = {0};
    bool is_primary = false;
    if (!decrypt_sym && !encrypt_sym) {
        char *keyid = nullptr;
        qel_key_get_keyid(key, &keyid);
        std::snprintf(target, sizeof(target), "key 0x%s", keyid ? keyid : "");
        qel_buffer_destroy(keyid);
        qel_key_is_primary(key, &is_primary);
    }

    // A subkey of the primary key whose password the user chose to reuse.
    if ((protect || add_subkey) && !is_primary && qel->reuse_subkey_count) {
        char *primary_fprint = nullptr;
        bool  reused = false;
        if (qel_key_get_primary_fprint(key, &primary_fprint) == QEL_SUCCESS && primary_fprint &&
            !qel->reuse_primary_fprint.empty() && qel->reuse_primary_fprint == primary_fprint &&
            qel->reuse_password) {
            // Only a password that fits with its terminating NUL is handed on.
            size_t len = std::strlen(qel->reuse_password);
            if (len < buf_len) {
                std::memcpy(buf, qel->reuse_password, len + 1);
                reused = true;
            }
        }
        qel_buffer_destroy(primary_fprint);
        if (--qel->reuse_subkey_count == 0) {
            wipe_and_free(qel->reuse_password);
            qel->reuse_primary_fprint.clear();
        }
        if (reused) {
            return true;
        }
    }

    SecretBuffer confirm(buf_len);
    if (!confirm.data()) {
        return false;
    }
    // A new password (protecting a key, encrypting) is typed twice; any other is typed once.
    const bool        repeat = protect || encrypt_sym;
    const std::string prompt = decrypt_sym   ? "Enter password to decrypt data: "
                               : encrypt_sym ? "Enter password to encrypt data: "
                                             : std::string("Enter password for ") + target + " to " +
                                                 pgp_context + ": ";
    const std::string again =
      encrypt_sym ? "Repeat password: " : std::string("Repeat password for ") + target + ": ";
    while (true) {
        if (!stdin_getpass(prompt.c_str(), buf, buf_len, qel)) {
            return failed(buf, buf_len);
        }
        if (!repeat) {
            break;
        }
        if (!stdin_getpass(again.c_str(), confirm.data(), buf_len, qel)) {
            return failed(buf, buf_len);
        }
        if (std::strncmp(buf, confirm.data(), buf_len)) {
            FILE *out = qel->user_out ? qel->user_out : stdout;
            std::fputs("\nPasswords do not match!", out);
            std::fflush(out);
            continue;
        }
        if (!buf[0] && !qel->cfg.get_bool("force") &&
            !cli_qel_get_confirmation(
              qel, "Password is empty. The key will be left unprotected. Are you sure?")) {
            continue;
        }
        break;
    }

    if ((protect || add_subkey) && is_primary &&
        cli_qel_get_confirmation(qel, "Would you like to use the same password to protect subkey(s)?")) {
        size_t count = 0;
        char * fprint = nullptr;
        qel_key_get_subkey_count(key, &count);
        qel_key_get_fprint(key, &fprint);
        wipe_and_free(qel->reuse_password);
        qel->reuse_subkey_count = 0;
        qel->reuse_primary_fprint = fprint ? fprint : "";
        qel_buffer_destroy(fprint);
        if (count) {
            size_t len = strnlen(buf, buf_len - 1);
            qel->reuse_password = static_cast<char *>(std::malloc(len + 1));
            if (qel->reuse_password) {
                std::memcpy(qel->reuse_password, buf, len);
                qel->reuse_password[len] = '\0';
                qel->reuse_subkey_count = count;
            }
        }
    }
    return true;
}

bool
set_pass_fd(FILE **file, int passfd)
{
    if (!file) {
        return false;
    }
    *file = qel_fdopen(passfd, "r");
    if (!*file) {
        std::fprintf(stderr, "Cannot open fd %d for reading\n", passfd);
        return false;
    }
    // Unbuffered: the lines after the one asked for stay in the descriptor, not in our memory.
    setvbuf(*file, nullptr, _IONBF, 0);
    return true;
}

bool
ffi_pass_callback_file(qel_ffi_t        ffi,
                       void *           app_ctx,
                       qel_key_handle_t key,
                       const char *     pgp_context,
                       char             buf[],
                       size_t           buf_len)
{
    auto *fp = static_cast<FILE *>(app_ctx);
    if (!buf_len || !buf || !fp) {
        return false;
    }
    if (!std::fgets(buf, fgets_size(buf_len), fp)) {
        return failed(buf, buf_len);
    }
    qel::strip_eol(buf);
    return true;
}

bool
ffi_pass_callback_string(qel_ffi_t        ffi,
                         void *           app_ctx,
                         qel_key_handle_t key,
                         const char *     pgp_context,
                         char             buf[],
                         size_t           buf_len)
{
    const char *pass = static_cast<const char *>(app_ctx);
    if (!buf_len || !buf || !pass) {
        return false;
    }
    size_t len = std::strlen(pass);
    if (len >= buf_len) {
        return false;
    }
    std::memcpy(buf, pass, len + 1);
    return true;
}

void
ffi_key_callback(qel_ffi_t   ffi,
                 void *      app_ctx,
                 const char *identifier_type,
                 const char *identifier,
                 bool        secret)
{
    auto *qel = static_cast<cli_qel_t *>(app_ctx);
    if (!qel || !identifier_type || !identifier) {
        return;
    }
    // A fixed notice: the identifier comes from the message and is never printed.
    if (qel::str_case_eq(identifier_type, "keyid") &&
        qel::str_case_eq(identifier, "0000000000000000") && !qel->hidden_recipient_noted) {
        std::fputs("This message has hidden recipient. Will attempt to use all secret keys for "
                   "decryption.\n",
                   stderr);
        qel->hidden_recipient_noted = true;
    }
}
