/*
 * Turns the user's options into the complete set of kg- settings that key generation reads.
 * Without "expert" the algorithm is RSA with "numbits" bits; with it, numbered menus on stdin
 * choose the algorithms, sizes and curves, and each answer is read by qel_secure_get_long_from_fd.
 * A question is repeated a limited number of times, and its give-up value (-1, 0 or null) travels
 * up as false, which ends the setup. The order in cli_qel_set_generate_params matters: a hash
 * given by the user comes first, then the menus, then the defaults for what is still unset.
 */
#include "qelkeys-tui.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "logging.h"

namespace {

// Every prompt gets this many answers before it gives up.
constexpr int MAX_ATTEMPTS = 5;

void
too_many_attempts()
{
    std::fputs("Too many attempts. Aborting.\n", stdout);
    std::fflush(stdout);
}

// A prompt text is written without its newline at the end: the answer goes on the same line.
void
prompt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void
prompt(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    // With no newline at its end, the prompt could stay in the buffer of stdout while the program
    // already waits for the answer.
    std::fflush(stdout);
}

// `n` raised to the next multiple of `m` (a multiple stays).
long
round_up(long n, long m)
{
    // Example: 1030 with a multiple of 32 gives (1030 + 31) / 32 = 33 in whole numbers, and 33 *
    // 32 = 1056. It is meant for n of 0 or more and m above 0.
    return ((n + m - 1) / m) * m;
}

// A bit length between `min` and `max` (an empty answer takes `def`), raised to a multiple of
// `multiple`; -1 after five failed attempts.
int
ask_rounded_bitlen(FILE *fp, const char *kind, long min, long max, long def, long multiple)
{
    for (int i = 0; i < MAX_ATTEMPTS; i++) {
        // Set anew for each attempt, because an empty answer leaves it as it is and so takes the
        // default.
        long result = def;
        prompt("Please provide bit length of the %s key (between %ld and %ld):\n(default %ld) > ",
               kind, min, max, def);
        if (!qel_secure_get_long_from_fd(fp, result, true)) {
            continue;
        }
        // The range is tested before rounding. Both callers pass a `max` that is a multiple of
        // their step, so rounding cannot exceed it: 3070 with a step of 64 becomes 3072, the DSA
        // maximum. A new caller must keep to this.
        if (result < min || result > max) {
            continue;
        }
        result = round_up(result, multiple);
        prompt("Bitlen of the key will be %lu\n", (unsigned long) result);
        return (int) result;
    }
    too_many_attempts();
    return -1;
}

int
ask_elgamal_bitlen(FILE *fp)
{
    return ask_rounded_bitlen(fp, "ElGamal", 1024, 4096, 2048, 32);
}

// One of the numbered choices of a menu; 0 after five failed attempts.
long
ask_menu(FILE *fp, const char *menu, const std::vector<long> &choices)
{
    for (int i = 0; i < MAX_ATTEMPTS; i++) {
        prompt("%s", menu);
        long choice = 0;
        // An empty line is refused here, as a menu has no default. It uses up one attempt, like a
        // number that is not on the menu.
        if (!qel_secure_get_long_from_fd(fp, choice, false)) {
            continue;
        }
        for (long c : choices) {
            if (c == choice) {
                return choice;
            }
        }
    }
    too_many_attempts();
    return 0;
}

// The numbers shown here must agree with the list given to ask_menu and with the cases of the
// switch in ask_subkey_params. A number missing from the list is asked again; one missing from the
// switch makes the setup fail. KEY_MENU and ask_key_params are tied in the same way.
const char SUBKEY_MENU[] = "Please select subkey algorithm you want:\n"
                           "\t(1)  RSA\n"
                           "\t(16) ElGamal\n"
                           "\t(17) DSA\n"
                           "\t(18) ECDH\n"
                           "\t(19) ECDSA\n"
                           "\t(22) EDDSA\n"
                           "\t(25) ML-KEM-768 + X25519\n"
                           "\t(99) SM2> ";

const char KEY_MENU[] = "Please select what kind of key you want:\n"
                        "\t(1)  RSA (Encrypt or Sign)\n"
                        "\t(16) DSA + ElGamal\n"
                        "\t(17) DSA + RSA\n"
                        "\t(19) ECDSA + ECDH\n"
                        "\t(22) EDDSA + ECDH\n"
                        "\t(34) EDDSA + ECDH + (ML-KEM-768 + X25519)\n"
                        "\t(99) SM2\n"
                        "> ";

// Keeps a hash that is already set. This works because the user's own hash is copied to "kg-hash"
// before the menus run and the SHA256 default is filled in only after them.
void
sm3_unless_hash(qel_cfg &cfg)
{
    if (!cfg.has("kg-hash")) {
        cfg.set_str("kg-hash", "SM3");
    }
}

// The subkey's algorithm and bit length, unless its prompt gave up (-1).
bool
set_subkey_bits(qel_cfg &cfg, const char *alg, int bits)
{
    if (bits < 0) {
        return false;
    }
    cfg.set_str("kg-subkey-alg", alg);
    cfg.set_int("kg-subkey-bits", bits);
    return true;
}

bool
ask_subkey_params(qel_cfg &cfg)
{
    long        choice = ask_menu(stdin, SUBKEY_MENU, {1, 16, 17, 18, 19, 22, 25, 99});
    const char *curve = nullptr;
    switch (choice) {
    case 1:
        return set_subkey_bits(cfg, "RSA", ask_rsa_bitlen(stdin));
    case 16:
        return set_subkey_bits(cfg, "ELGAMAL", ask_elgamal_bitlen(stdin));
    case 17:
        return set_subkey_bits(cfg, "DSA", ask_dsa_bitlen(stdin));
    case 18:
    case 19:
        // Null means that the user ran out of attempts or that the library supports none of the
        // listed curves. No setting has been written by this menu yet.
        if (!(curve = ask_curve_name(stdin))) {
            return false;
        }
        cfg.set_str("kg-subkey-alg", choice == 18 ? "ECDH" : "ECDSA");
        cfg.set_str("kg-subkey-curve", curve);
        return true;
    case 22:
        cfg.set_str("kg-subkey-alg", "EDDSA");
        return true;
    case 25:
        cfg.set_str("kg-subkey-alg", "ML-KEM-768+X25519");
        return true;
    case 99:
        cfg.set_str("kg-subkey-alg", "SM2");
        sm3_unless_hash(cfg);
        return true;
    default:
        return false;
    }
}

void
set_pair(qel_cfg &cfg, const char *primary, const char *subkey)
{
    cfg.set_str("kg-primary-alg", primary);
    cfg.set_str("kg-subkey-alg", subkey);
}

// One answer sizes both keys. For DSA, a typed 2000 is rounded to 2048, and the ElGamal or RSA
// subkey gets 2048 as well, without a question of its own.
void
set_pair_bits(qel_cfg &cfg, const char *primary, const char *subkey, int bits)
{
    set_pair(cfg, primary, subkey);
    cfg.set_int("kg-primary-bits", bits);
    cfg.set_int("kg-subkey-bits", bits);
}

bool
ask_key_params(qel_cfg &cfg)
{
    long choice = ask_menu(stdin, KEY_MENU, {1, 16, 17, 19, 22, 34, 99});
    int  bits = -1;
    const char *curve = nullptr;
    switch (choice) {
    case 1:
        if ((bits = ask_rsa_bitlen(stdin)) < 0) {
            return false;
        }
        set_pair_bits(cfg, "RSA", "RSA", bits);
        return true;
    case 16:
    case 17:
        if ((bits = ask_dsa_bitlen(stdin)) < 0) {
            return false;
        }
        set_pair_bits(cfg, "DSA", choice == 16 ? "ELGAMAL" : "RSA", bits);
        return true;
    case 19:
        if (!(curve = ask_curve_name(stdin))) {
            return false;
        }
        set_pair(cfg, "ECDSA", "ECDH");
        cfg.set_str("kg-primary-curve", curve);
        cfg.set_str("kg-subkey-curve", curve);
        return true;
    case 22:
    case 34:
        set_pair(cfg, "EDDSA", "ECDH");
        cfg.set_str("kg-subkey-curve", "Curve25519");
        // Choice 34 is choice 22 plus a second subkey, which has its own "kg-subkey-2" settings.
        if (choice == 34) {
            cfg.set_str("kg-subkey-2-alg", "ML-KEM-768+X25519");
        }
        return true;
    case 99:
        set_pair(cfg, "SM2", "SM2");
        sm3_unless_hash(cfg);
        return true;
    default:
        return false;
    }
}

} // namespace

bool
qel_secure_get_long_from_fd(FILE *fp, long &val, bool allow_empty)
{
    char buf[1024] = {0};
    // The end of the input is a failure even with `allow_empty`, so a closed stdin uses up the
    // attempts instead of accepting defaults.
    if (!std::fgets(buf, sizeof(buf), fp)) {
        QEL_LOG("EOF or read error");
        return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    char *end = nullptr;
    long  num = std::strtol(buf, &end, 10);
    if (errno == ERANGE) {
        QEL_LOG("Number out of range");
        return false;
    }
    if (end == buf) {
        return allow_empty;
    }
    // Only the line break or the end of the text may follow the number: "2048" is taken, while
    // "2048x" and "2048 " with a blank behind it are refused.
    if (*end && *end != '\n') {
        QEL_LOG("Unexpected end of line");
        return false;
    }
    val = num;
    return true;
}

int
ask_rsa_bitlen(FILE *fp)
{
    for (int i = 0; i < MAX_ATTEMPTS; i++) {
        long result = 3072;
        prompt("Please provide bit length of the key (between 1024 and 4096):\n(default %d)> ",
               3072);
        if (!qel_secure_get_long_from_fd(fp, result, true)) {
            continue;
        }
        // Unlike the DSA and ElGamal sizes, an RSA size is not rounded: 2050 is no multiple of 8
        // and is asked for again.
        if (result < 1024 || result > 4096 || result % 8) {
            continue;
        }
        return (int) result;
    }
    too_many_attempts();
    return -1;
}

int
ask_dsa_bitlen(FILE *fp)
{
    return ask_rounded_bitlen(fp, "DSA", 1024, 3072, 2048, 64);
}

const char *
ask_curve_name(FILE *fp)
{
    static const char *const CURVES[] = {"NIST P-256",
                                         "NIST P-384",
                                         "NIST P-521",
                                         "brainpoolP256r1",
                                         "brainpoolP384r1",
                                         "brainpoolP512r1",
                                         "secp256k1"};
    std::vector<const char *> curves;
    try {
        for (const char *curve : CURVES) {
            bool supported = false;
            // Only curves that the library supports are listed, so the numbers are not fixed:
            // without NIST P-256, number 1 is NIST P-384.
            if (!qel_supports_feature(QEL_FEATURE_CURVE, curve, &supported) && supported) {
                curves.push_back(curve);
            }
        }
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return nullptr;
    }
    if (curves.empty()) {
        return nullptr;
    }
    for (int i = 0; i < MAX_ATTEMPTS; i++) {
        std::fputs("Please select which elliptic curve you want:\n", stdout);
        for (std::size_t c = 0; c < curves.size(); c++) {
            std::fprintf(stdout, "\t(%zu) %s\n", c + 1, curves[c]);
        }
        // An empty answer takes the first listed curve, which is NIST P-256 whenever that is
        // supported; the default shown is the curve it takes.
        prompt("(default %s)> ", curves[0]);
        long result = 1;
        if (!qel_secure_get_long_from_fd(fp, result, true)) {
            continue;
        }
        if (result < 1 || (unsigned long) result > curves.size()) {
            continue;
        }
        // The menu counts from 1 and the vector from 0. The pointer leads to a string literal, so
        // it stays valid after `curves` is gone.
        return curves[result - 1];
    }
    too_many_attempts();
    return nullptr;
}

bool
cli_qel_set_generate_params(qel_cfg &cfg, bool subkey)
{
    // Must come before the menus, because the SM2 choices set SM3 only when "kg-hash" is still
    // empty.
    if (cfg.has("hash")) {
        cfg.set_str("kg-hash", cfg.get_str("hash"));
        cfg.set_str("kg-prot-hash", cfg.get_str("hash"));
    }
    if (!cfg.get_bool("expert")) {
        cfg.set_str("kg-primary-alg", "RSA");
        cfg.set_int("kg-primary-bits", cfg.get_int("numbits"));
        cfg.set_str("kg-subkey-alg", "RSA");
        cfg.set_int("kg-subkey-bits", cfg.get_int("numbits"));
    } else if (subkey ? !ask_subkey_params(cfg) : !ask_key_params(cfg)) {
        return false;
    }
    if (!cfg.has("kg-hash")) {
        cfg.set_str("kg-hash", "SHA256");
    }
    if (!cfg.has("kg-prot-hash")) {
        cfg.set_str("kg-prot-hash", "SHA256");
    }
    cfg.set_str("kg-prot-alg", cfg.has("cipher") ? cfg.get_str("cipher") : std::string("AES256"));

    // A negative count would reach the library as a huge unsigned one.
    int iterations = cfg.get_int("s2k-iter");
    if (iterations < 0) {
        std::fprintf(stderr, "Wrong iterations value: %d\n", iterations);
        cfg.set_int("kg-prot-iterations", 0);
        return false;
    }
    // An iteration count of 0 asks for one worked out from "s2k-msec" and the protection hash, so
    // "kg-prot-hash" has to be set by now.
    if (!iterations) {
        int    msec = cfg.get_int("s2k-msec");
        size_t count = 0;
        // The sign is tested first, since a negative time cast to size_t would become a huge one.
        // The last test makes sure that the count fits the int it is stored in.
        if (msec < 0 ||
            qel_calculate_iterations(cfg.get_cstr("kg-prot-hash"), (size_t) msec, &count) ||
            count > INT32_MAX) {
            cfg.set_int("kg-prot-iterations", 0);
            return false;
        }
        iterations = (int) count;
    }
    cfg.set_int("kg-prot-iterations", iterations);
    return true;
}
