// The file operations of the message program: protect (encrypt and/or sign), process (decrypt
// and/or verify), enarmor, dearmor and packet listing, each over one input and one output.
#include "qel-ops.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli-handles.h"
#include "fficli-utils.h"
#include "qelffi.h"
#include "str-utils.h"
#include "time-utils.h"

namespace {

// The fallback covers a code for which the library returns no text: a null pointer must not reach
// the "%s" of the callers' format.
const char *
result_text(qel_result_t res)
{
    const char *text = qel_result_to_string(res);
    return text ? text : "unknown error";
}

void
report_failure(qel_result_t res)
{
    cli_error_line("Operation failed: %s", result_text(res));
}

// What a call into the library threw, as a message; the operation then fails.
void
report_exception()
{
    // The bare `throw` raises again the exception now being handled, so this may be called only
    // from inside a catch block; with no exception active it would end the program. The order of
    // handlers matters: the more exact types stand before `std::exception`, which would otherwise
    // take `std::bad_alloc` and lose its own code.
    try {
        throw;
    } catch (const qelffi::ffi_exception &e) {
        report_failure(e.code);
    } catch (const std::bad_alloc &) {
        report_failure(QEL_ERROR_OUT_OF_MEMORY);
    } catch (const std::exception &e) {
        cli_error_line("Operation failed: %s", e.what() ? e.what() : "unknown error");
    }
}

// Set while "setfname" holds the empty name given to a stream input, not a name of the user's.
const char *const STREAM_NAME_KEY = "setfname-stream";

// An empty name counts as standard input just as "-" does. `process` relies on this to treat an
// absent "source" like one read from standard input.
bool
is_stdin_spec(const std::string &spec)
{
    return spec.empty() || (spec == "-");
}

// Data that comes from standard input or the environment has no file name to derive from.
bool
is_stream_spec(const std::string &spec)
{
    // At least one character must follow the prefix: "env:X" has five characters and is a stream,
    // while a bare "env:" has four and is handled as an ordinary file name. The size test also
    // keeps the short-circuit cheap for shorter names.
    return is_stdin_spec(spec) || ((spec.size() >= 5) && !spec.compare(0, 4, "env:"));
}

// Gives the output name for when the user named none. `init_io` calls it only for an input that is
// a real path. An empty result means that no name could be derived, and it is handed on unchanged
// to the code that opens the output.
std::string
derived_output_name(const qel_cfg &cfg, Operation op)
{
    const std::string &in = cfg.get_str("infile");
    switch (op) {
    case Operation::PROTECT:
        // Text forms are tested first, so armor wins over the detached suffix: "a.txt" becomes
        // "a.txt.asc" for an armored detached signature, "a.txt.sig" for a binary one and
        // "a.txt.pgp" for other binary messages.
        if (cfg.get_bool("cleartext") || cfg.get_bool("armor")) {
            return in + ".asc";
        }
        return in + (cfg.get_bool("detached") ? ".sig" : ".pgp");
    case Operation::ENARMOR:
        return in + ".asc";
    case Operation::PROCESS:
        // The match is case-sensitive: "a.txt.pgp" gives "a.txt", but "a.txt.PGP" gives the empty
        // name, as does a file with no known extension.
        if (has_extension(in, ".pgp") || has_extension(in, ".asc") || has_extension(in, ".gpg")) {
            return strip_extension(in);
        }
        return "";
    case Operation::DEARMOR:
        return has_extension(in, ".asc") ? strip_extension(in) : "";
    case Operation::DUMP:
    default:
        return "";
    }
}

// The literal packet's file name and time, shared by signing and encryption.
template <typename SetName, typename SetTime>
bool
set_literal_info(const qel_cfg &cfg, SetName set_name, SetTime set_time)
{
    // Presence decides here, not content: an empty "setfname", such as `init_io` stores for stream
    // data, is still used as the name, and then no file time is set.
    if (cfg.has("setfname")) {
        return set_name(cfg.get_str("setfname").c_str()) == QEL_SUCCESS;
    }
    if (!cfg.has("infile")) {
        return true;
    }
    const std::string &in = cfg.get_str("infile");
    // Just the last path component goes into the message, so "docs/a.txt" is stored as "a.txt" and
    // the directories on the user's machine are not disclosed to the recipient.
    if (set_name(extract_filename(in).c_str()) != QEL_SUCCESS) {
        return false;
    }
    // The file time is a nicety: a failure to set it does not stop the operation.
    set_time((uint32_t) qel_filemtime(in.c_str()));
    return true;
}

// "expiration" when given: false (with a message) when it cannot be read.
bool
read_expiration(const qel_cfg &cfg, bool &present, uint32_t &seconds)
{
    // `seconds` may be used only when this returns true and `present` is true. A missing option is
    // a success with `present` false, which lets the caller leave the signature without an
    // expiration.
    present = cfg.has("expiration");
    if (!present) {
        return true;
    }
    if (cfg.get_expiration("expiration", seconds)) {
        return true;
    }
    cli_error_line("Invalid expiration: %s",
                   cli_qel_escape_string(cfg.get_str("expiration")).c_str());
    return false;
}

// The signature times and the signing keys, shared by signing and encryption; the keys go into
// `signers`, which must outlive the operation's execute.
template <typename SetCreation, typename SetExpiration, typename AddSignature>
bool
add_signers(cli_qel_t *   qel,
            KeyHandles &  signers,
            SetCreation   set_creation,
            SetExpiration set_expiration,
            AddSignature  add_signature)
{
    const qel_cfg &cfg = qel->cfg;
    uint64_t       created = cfg.get_sig_creation();
    // A signature holds its creation time in 32 bits: a later time would be stored cut off, as
    // a time decades in the past.
    if (created > UINT32_MAX) {
        // The message must quote the setting the bad time came from: "creation" when it holds a
        // value, otherwise "curtime".
        const char *key = cfg.has("creation") && !cfg.get_str("creation").empty() ? "creation" :
                                                                                   "curtime";
        cli_error_line("Invalid creation time: %s",
                       cli_qel_escape_string(cfg.get_str(key)).c_str());
        return false;
    }
    // The cast loses nothing, as values above 4294967295 were refused above; without that check
    // 4294967296 would have become 0.
    set_creation((uint32_t) created);
    bool     has_expiry = false;
    uint32_t expiry = 0;
    if (!read_expiration(cfg, has_expiry, expiry)) {
        return false;
    }
    if (has_expiry) {
        set_expiration(expiry);
    }
    // Signing needs the secret part of each key, hence the secret flag, which the recipient search
    // in `protect_encrypt` leaves out. The handles found land in the caller's `signers`, so they
    // are still there when the caller executes the operation after this returns.
    if (!qel->keys_matching(signers.keys, cfg.get_list("signers"),
                            CLI_SEARCH_SECRET | CLI_SEARCH_SUBKEYS | CLI_SEARCH_FIRST_ONLY |
                              CLI_SEARCH_DEFAULT)) {
        cli_error_line("Failed to build signing keys list");
        return false;
    }
    for (auto key : signers.keys) {
        // The callback returns a library result code, where zero is success, so a true condition
        // here means failure. One key that cannot be added stops the whole operation rather than
        // leaving a message with fewer signatures than were asked for.
        if (add_signature(key)) {
            cli_error_line("Failed to add signature");
            return false;
        }
    }
    return true;
}

// Builds one signing operation, sets it up and executes it. The order is fixed: every setting and
// signer has to be in place before the execute call, which does the reading and writing. Finishing
// the output is left to `cli_qel_protect_file`.
bool
protect_sign(cli_qel_t *qel, qel_input_t input, qel_output_t output)
{
    const qel_cfg &cfg = qel->cfg;
    const bool     cleartext = cfg.get_bool("cleartext");
    const bool     detached = cfg.get_bool("detached");

    qel_op_sign_t op = nullptr;
    qel_result_t  res;
    // Cleartext is tested before detached, so if both options are set the result is a cleartext
    // signature. The later conditions on the two flags follow the same precedence.
    if (cleartext) {
        res = qel_op_sign_cleartext_create(&op, qel->ffi, input, output);
    } else if (detached) {
        res = qel_op_sign_detached_create(&op, qel->ffi, input, output);
    } else {
        res = qel_op_sign_create(&op, qel->ffi, input, output);
    }
    if (res != QEL_SUCCESS) {
        cli_error_line("failed to initialize signing");
        return false;
    }
    // From here on every return destroys the operation. The guard is local, so the operation is
    // gone before the caller finishes or destroys the output it writes to.
    std::unique_ptr<qel_op_sign_st, qel_result_t (*)(qel_op_sign_t)> guard(op, qel_op_sign_destroy);
    KeyHandles signers;

    // A cleartext signature is text by its format, so there is no choice of armor to make for it.
    if (!cleartext) {
        qel_op_sign_set_armor(op, cfg.get_bool("armor"));
    }
    // Only an ordinary signed message wraps its data in a literal packet and may be compressed. A
    // detached signature does not contain the data, and a cleartext one shows it as plain text, so
    // neither has a place for a name, a time or compression.
    if (!cleartext && !detached) {
        if (!set_literal_info(
              cfg,
              [op](const char *name) { return qel_op_sign_set_file_name(op, name); },
              [op](uint32_t mtime) { return qel_op_sign_set_file_mtime(op, mtime); })) {
            return false;
        }
        if (qel_op_sign_set_compression(op, cfg.get_str("zalg").c_str(), cfg.get_int("zlevel", 0))) {
            return false;
        }
    }
    if (qel_op_sign_set_hash(op, cfg.get_hashalg().c_str())) {
        return false;
    }
    if (!add_signers(
          qel,
          signers,
          [op](uint32_t created) { qel_op_sign_set_creation_time(op, created); },
          [op](uint32_t expiry) { qel_op_sign_set_expiration_time(op, expiry); },
          [op](qel_key_handle_t key) { return qel_op_sign_add_signature(op, key, nullptr); })) {
        return false;
    }
    res = qel_op_sign_execute(op);
    if (res != QEL_SUCCESS) {
        report_failure(res);
        return false;
    }
    return true;
}

// Builds one encrypting operation that may combine passwords, recipient keys and signatures.
// "encrypt_sk", "encrypt_pk" and "sign_needed" are tested one by one, not as alternatives: with
// all three set, the message is signed and can be opened with a password or with a recipient's
// key.
bool
protect_encrypt(cli_qel_t *qel, qel_input_t input, qel_output_t output)
{
    const qel_cfg &cfg = qel->cfg;

    qel_op_encrypt_t op = nullptr;
    if (qel_op_encrypt_create(&op, qel->ffi, input, output)) {
        cli_error_line("failed to initialize encryption");
        return false;
    }
    std::unique_ptr<qel_op_encrypt_st, qel_result_t (*)(qel_op_encrypt_t)> guard(
      op, qel_op_encrypt_destroy);
    KeyHandles recipients;
    KeyHandles signers;

    qel_op_encrypt_set_armor(op, cfg.get_bool("armor"));
    if (!set_literal_info(
          cfg,
          [op](const char *name) { return qel_op_encrypt_set_file_name(op, name); },
          [op](uint32_t mtime) { return qel_op_encrypt_set_file_mtime(op, mtime); })) {
        return false;
    }
    if (qel_op_encrypt_set_compression(op, cfg.get_str("zalg").c_str(), cfg.get_int("zlevel", 0))) {
        return false;
    }
    if (qel_op_encrypt_set_cipher(op, cfg.get_str("cipher").c_str())) {
        return false;
    }
    // Kept in a local string because it serves twice: as the hash of the signatures and as the one
    // that turns passwords into keys further down.
    const std::string hash = cfg.get_hashalg();
    if (qel_op_encrypt_set_hash(op, hash.c_str())) {
        return false;
    }
    // Without the option, "None" is set explicitly, so the choice does not depend on a default of
    // the library.
    if (qel_op_encrypt_set_aead(op, cfg.has("aead") ? cfg.get_str("aead").c_str() : "None")) {
        return false;
    }
    if (cfg.has("aead_chunk") && qel_op_encrypt_set_aead_bits(op, cfg.get_int("aead_chunk"))) {
        return false;
    }
    if (cfg.has("no-wrap") && qel_op_encrypt_set_flags(op, QEL_ENCRYPT_NOWRAP)) {
        return false;
    }

    if (cfg.get_bool("encrypt_sk")) {
        const std::string &cipher = cfg.get_str("cipher");
        size_t             iterations = (size_t) cfg.get_int("s2k-iter", 0);
        int                msec = cfg.get_int("s2k-msec", 0);
        if ((msec != 150) && qel_calculate_iterations(hash.c_str(), (size_t) msec, &iterations)) {
            cli_error_line("Failed to calculate S2K iterations");
            return false;
        }
        int count = cfg.get_int("passwordc", 1);
        // Each round adds one more password, and any one of them opens the message. With
        // "passwordc" at 2 the loop makes two calls; without the setting it makes one. A failure
        // for one password abandons the operation before anything is executed.
        for (int i = 0; i < count; i++) {
            // No password here: the library asks the run's password callback for each one.
            if (qel_op_encrypt_add_password(op, nullptr, hash.c_str(), iterations,
                                            cipher.empty() ? nullptr : cipher.c_str())) {
                cli_error_line("Failed to add encrypting password");
                return false;
            }
        }
    }

    if (cfg.get_bool("encrypt_pk")) {
        // Public keys are enough to encrypt, so the search does not ask for secret ones. An
        // unresolved recipient fails the operation here, before the message is written, instead of
        // producing one that somebody on the list cannot read.
        if (!qel->keys_matching(recipients.keys, cfg.get_list("recipients"),
                                CLI_SEARCH_SUBKEYS | CLI_SEARCH_FIRST_ONLY | CLI_SEARCH_DEFAULT)) {
            cli_error_line("Failed to build recipients key list");
            return false;
        }
        for (auto key : recipients.keys) {
            if (qel_op_encrypt_add_recipient(op, key)) {
                cli_error_line("Failed to add recipient");
                return false;
            }
        }
    }

    // The signers are added to the same operation, so signing and encryption happen in a single
    // pass over the input. `add_signers` has already printed its message when it returns false.
    if (cfg.get_bool("sign_needed") &&
        !add_signers(
          qel,
          signers,
          [op](uint32_t created) { qel_op_encrypt_set_creation_time(op, created); },
          [op](uint32_t expiry) { qel_op_encrypt_set_expiration_time(op, expiry); },
          [op](qel_key_handle_t key) { return qel_op_encrypt_add_signature(op, key, nullptr); })) {
        return false;
    }

    qel_result_t res = qel_op_encrypt_execute(op);
    if (res != QEL_SUCCESS) {
        report_failure(res);
        return false;
    }
    return true;
}

// Turns a failing input into a failing pipe: the output it is piped into is then not kept.
bool
refuse_read(void *, void *, size_t, size_t *)
{
    return false;
}

// Hands the verified data held in memory to the real output, which is finished afterwards;
// false when it is not all taken.
bool
pass_on(qel_output_t held, qel_output_t real)
{
    uint8_t *buf = nullptr;
    size_t   len = 0;
    // `buf` is obtained from `held` and is not freed here, so `held` has to stay alive until the
    // pipe call returns. `process` keeps it in a local that outlasts this call.
    if (qel_output_memory_get_buf(held, &buf, &len, false)) {
        return false;
    }
    qel_input_t in = nullptr;
    if (qel_input_from_memory(&in, buf, len, false)) {
        return false;
    }
    InputPtr     guard(in);
    qel_result_t res = qel_output_pipe(in, real);
    if (res != QEL_SUCCESS) {
        report_failure(res);
        return false;
    }
    return true;
}

// The end of an operation over `output`: a failure says why; after a success the output is
// finished (a temporary file moved over the target), and a failure there fails the operation
// instead of going unnoticed when the output is destroyed.
bool
concluded(qel_output_t output, qel_result_t res)
{
    // `output` may be null: checking a detached signature produces no data, and then there is
    // nothing to finish and `res` alone decides.
    if ((res == QEL_SUCCESS) && output) {
        res = qel_output_finish(output);
    }
    if (res != QEL_SUCCESS) {
        report_failure(res);
        return false;
    }
    return true;
}

// Marks an output as not to be kept, so that its file is removed when it is destroyed.
void
drop_output(qel_output_t output)
{
    qel_input_t in = nullptr;
    if (!qel_input_from_callback(&in, refuse_read, nullptr, nullptr)) {
        // The pipe is expected to fail, since `refuse_read` delivers nothing but an error; its
        // result is therefore not looked at. The failure leaves its mark on the output, which
        // takes effect when the owner destroys it.
        qel_output_pipe(in, output);
        qel_input_destroy(in);
    }
}

bool
process(cli_qel_t *qel)
{
    qel_cfg &cfg = qel->cfg;

    qel_input_t in_raw = nullptr;
    // Just the input is opened at first. Its contents decide whether an output is needed at all,
    // so the output is requested by a second `init_io` call in the branch that writes data.
    if (!qel->init_io(Operation::PROCESS, &in_raw, nullptr)) {
        cli_error_line("failed to open source");
        return false;
    }
    InputPtr input(in_raw);

    qelffi::String contents;
    if (qel_guess_contents(input.get(), contents.set())) {
        cli_error_line("failed to check source contents");
        return false;
    }

    const bool no_output = cfg.get_bool("no_output");
    const bool verify_cat = cfg.get_bool("verify_cat");
    const bool detached = contents.c_str() && qel::str_case_eq(contents.c_str(), "signature");
    // Verification, unlike decryption, passes only a message that carries valid signatures.
    const bool need_sigs = detached || no_output || verify_cat;

    // Locals are destroyed in reverse order, so on an early return the operation in `guard` goes
    // first, then the streams it uses. Keep `guard` below the streams, or the operation would
    // outlive them.
    OutputPtr output;
    OutputPtr held;
    InputPtr  data;
    qel_op_verify_t op = nullptr;
    std::unique_ptr<qel_op_verify_st, qel_result_t (*)(qel_op_verify_t)> guard(
      nullptr, qel_op_verify_destroy);

    if (!detached) {
        qel_output_t out_raw = nullptr;
        if (!qel->init_io(Operation::PROCESS, nullptr, &out_raw)) {
            cli_error_line("Failed to create output stream.");
            return false;
        }
        output.reset(out_raw);
        qel_output_t target = out_raw;
        // Data that must verify first waits in (wiped) memory, so that none of it reaches the
        // real output, a terminal or a pipe included, before the signatures were checked.
        if (need_sigs && !(no_output && cfg.get_str("outfile").empty())) {
            // Memory is not needed when "no_output" is set and no output file is named: `init_io`
            // then opens a discarding output, and no data can get out early. When an output file
            // is named together with "no_output", the data is held back like the rest.
            qel_output_t mem = nullptr;
            if (qel_output_to_memory(&mem, 0)) {
                cli_error_line("Failed to create output stream.");
                return false;
            }
            held.reset(mem);
            target = mem;
        }
        // Plain decryption is meant to succeed even when the signatures cannot be checked, for
        // instance because the signer's key is absent. With "no_output" or "verify_cat" the
        // signatures are the point of the run, so they are all required.
        uint32_t flags = no_output || verify_cat ? QEL_VERIFY_REQUIRE_ALL_SIGS :
                                                   QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT;
        if (cfg.get_bool("allow-hidden")) {
            flags |= QEL_VERIFY_ALLOW_HIDDEN_RECIPIENT;
        }
        if (qel_op_verify_create(&op, qel->ffi, input.get(), target)) {
            cli_error_line("Failed to initialize verification/decryption operation.");
            return false;
        }
        // Ownership passes to the guard before the next call that can fail, so a refused flag
        // still destroys the operation.
        guard.reset(op);
        if (qel_op_verify_set_flags(op, flags)) {
            cli_error_line("Failed to initialize verification/decryption operation.");
            return false;
        }
    } else {
        const std::string &infile = cfg.get_str("infile");
        const std::string &source = cfg.get_str("source");
        // Standard input can be read just once, so it cannot supply both the signature and the
        // data. An absent source is refused too when the signature comes from standard input,
        // because there is no file name from which to derive the data's name.
        if (is_stdin_spec(infile) && is_stdin_spec(source)) {
            cli_error_line("Detached signature and signed source cannot be both stdin.");
            return false;
        }
        std::string name = source;
        if (name.empty()) {
            if (!has_extension(infile, ".sig") && !has_extension(infile, ".asc")) {
                cli_error_line(
                  "Unsupported detached signature extension. Use --source to override.");
                return false;
            }
            // The data is looked for beside its signature: "a.txt.sig" or "a.txt.asc" leads to
            // "a.txt". The check above makes sure that the part cut off is one of these
            // extensions.
            name = strip_extension(infile);
        }
        data.reset(cli_qel_input_from_specifier(qel, name));
        if (!data) {
            cli_error_line("Failed to open source for detached signature verification.");
            return false;
        }
        if (qel_op_verify_detached_create(&op, qel->ffi, data.get(), input.get())) {
            cli_error_line("Failed to initialize verification/decryption operation.");
            return false;
        }
        guard.reset(op);
        if (qel_op_verify_set_flags(op, QEL_VERIFY_REQUIRE_ALL_SIGS)) {
            cli_error_line("Failed to initialize verification/decryption operation.");
            return false;
        }
    }

    qel_result_t res = qel_op_verify_execute(op);
    bool         ok = res == QEL_SUCCESS;
    // A failure does not return here: the signatures are still collected and printed below, so
    // that the user sees which one caused it. The hint about hidden recipients would be pointless
    // when they were already allowed.
    if (!ok) {
        report_failure(res);
        if (!cfg.get_bool("allow-hidden")) {
            cli_qel_inform_of_hidden_recipient(op);
        }
    }

    size_t count = 0;
    // An unreadable count is treated as no signatures, which makes a verification fail further
    // down instead of passing unchecked.
    if (qel_op_verify_get_signature_count(op, &count)) {
        count = 0;
    }
    std::vector<qel_op_verify_signature_t> sigs;
    bool                                   collected = true;
    for (size_t i = 0; i < count; i++) {
        qel_op_verify_signature_t sig = nullptr;
        if (qel_op_verify_get_signature_at(op, i, &sig) || !sig) {
            cli_error_line("Failed to obtain signature info.");
            ok = false;
            collected = false;
            break;
        }
        // The handles come from the operation and are not destroyed here, so they must be printed
        // before `guard.reset()` destroys it.
        sigs.push_back(sig);
    }
    // After a failed lookup nothing is printed, as a partial list could end with a summary that
    // claims success for signatures that were not all seen.
    if (count && collected) {
        cli_qel_print_signatures(qel, sigs);
    }
    // An unsigned message can be processed without an error, yet it proves nothing to someone who
    // asked for verification. With a count of 0 a verifying run fails here, while plain decryption
    // of the same message passes.
    if (ok && need_sigs && !count) {
        cli_error_line("No signatures found.");
        ok = false;
    }

    if (held) {
        // This is the one point where held data can reach the real output, after the execute
        // result, the signature lookup and the count have all been taken into account. On failure
        // the real output is marked for removal instead.
        if (ok) {
            ok = pass_on(held.get(), output.get());
        } else {
            drop_output(output.get());
        }
    } else if (!ok && output) {
        drop_output(output.get());
    }
    // The operation is destroyed before its output is finished, so that it no longer refers to the
    // stream by then. The right side below is skipped after a failure, which was already reported.
    guard.reset();
    return ok && concluded(output.get(), QEL_SUCCESS);
}

} // namespace

// Opens the input, the output or both, depending on which pointers are given. After false the
// caller owns nothing; after true it owns each handle it asked for.
bool
cli_qel_t::init_io(Operation op, qel_input_t *input, qel_output_t *output)
{
    const std::string infile = cfg.get_str("infile");
    bool              stream_input = false;
    if (input) {
        bool is_path = false;
        *input = cli_qel_input_from_specifier(this, infile, &is_path);
        if (!*input) {
            return false;
        }
        stream_input = !is_path;
        // The empty name given to the data of a stream is that input's alone: the file
        // arguments after it keep their own names.
        if (cfg.get_bool(STREAM_NAME_KEY)) {
            cfg.unset("setfname");
            cfg.unset(STREAM_NAME_KEY);
        }
        // A name set by the user is left alone, and the marker is set only along with the empty
        // name made here. After "-" followed by "a.txt", the first message carries an empty name,
        // and the second call clears it so that "a.txt" is used.
        if (stream_input && !cfg.has("setfname")) {
            cfg.set_str("setfname", "");
            cfg.set_bool(STREAM_NAME_KEY, true);
        }
    }
    if (!output) {
        return true;
    }
    std::string name = cfg.get_str("outfile");
    // Output is thrown away only when processing with "no_output" and no file named; a name the
    // user gave takes precedence.
    const bool  discard = (op == Operation::PROCESS) && name.empty() && cfg.get_bool("no_output");
    // `stream_input` stays false when the caller asks for the output alone, as `process` does, so
    // the specifier itself is tested as well. Otherwise an input such as "-" would be used to
    // build a file name.
    if (!discard && name.empty() && !stream_input && !is_stream_spec(infile)) {
        name = derived_output_name(cfg, op);
    }
    *output = cli_qel_output_to_specifier(this, name, discard);
    if (!*output) {
        // The input opened by this same call is closed again and its pointer cleared, since the
        // callers return on failure without taking it into an owner.
        if (input) {
            qel_input_destroy(*input);
            *input = nullptr;
        }
        return false;
    }
    return true;
}

bool
cli_qel_protect_file(cli_qel_t *qel)
{
    qel_input_t  in_raw = nullptr;
    qel_output_t out_raw = nullptr;
    if (!qel->init_io(Operation::PROTECT, &in_raw, &out_raw)) {
        cli_error_line("failed to open source or create output");
        return false;
    }
    // The operations go before their input and output.
    InputPtr  input(in_raw);
    OutputPtr output(out_raw);
    try {
        bool ok;
        // Any kind of encryption goes to `protect_encrypt`, which also signs when asked;
        // `protect_sign` is for signing alone.
        if (!qel->cfg.get_bool("encrypt_pk") && !qel->cfg.get_bool("encrypt_sk")) {
            if (!qel->cfg.get_bool("sign_needed")) {
                cli_error_line("No operation specified");
                return false;
            }
            ok = protect_sign(qel, input.get(), output.get());
        } else {
            ok = protect_encrypt(qel, input.get(), output.get());
        }
        return ok && concluded(output.get(), QEL_SUCCESS);
    } catch (...) {
        // The message comes first, while the exception is still active. The output is then marked,
        // before its owner goes out of scope, so that a partly written file is not kept.
        report_exception();
        drop_output(output.get());
        return false;
    }
}

bool
cli_qel_process_file(cli_qel_t *qel)
{
    try {
        return process(qel);
    } catch (...) {
        report_exception();
        return false;
    }
}

// This only adds advice to a failure already reported, so a lookup that fails ends it silently.
// The first match is enough: a message with several hidden recipients gets one warning.
void
cli_qel_inform_of_hidden_recipient(qel_op_verify_t op)
{
    size_t count = 0;
    if (qel_op_verify_get_recipient_count(op, &count)) {
        return;
    }
    for (size_t i = 0; i < count; i++) {
        qel_recipient_handle_t rcp = nullptr;
        if (qel_op_verify_get_recipient_at(op, i, &rcp)) {
            return;
        }
        qelffi::String keyid;
        if (qel_recipient_get_keyid(rcp, keyid.set()) || !keyid.c_str()) {
            continue;
        }
        if (!std::strcmp(keyid.c_str(), "0000000000000000")) {
            cli_error_line("Warning: message has hidden recipient, but it was ignored. Use "
                           "--allow-hidden to override this.");
            return;
        }
    }
}

namespace {

// A time as the report shows it: ">=" before a time past what the clock can hold.
const char *
clamped(int64_t t)
{
    return qel_y2k38_warning(t) ? ">=" : "";
}

// The signer of one signature: algorithm, key ID and, when known, the key itself.
void
print_signer(FILE *out, qel_ffi_t ffi, qel_op_verify_signature_t sig, qel_result_t status)
{
    qel_signature_handle_t handle = nullptr;
    if (qel_op_verify_signature_get_handle(sig, &handle) || !handle) {
        cli_error_line("Failed to obtain signature handle.");
        return;
    }
    std::unique_ptr<qel_signature_handle_st, qel_result_t (*)(qel_signature_handle_t)> guard(
      handle, qel_signature_handle_destroy);
    qelffi::String alg;
    // The fallback texts keep the line complete when the signature does not yield its algorithm or
    // key ID.
    std::string    alg_name = "unknown";
    if (!qel_signature_get_alg(handle, alg.set()) && alg.c_str()) {
        alg_name = qel::printed_alg(alg.c_str());
    }
    qelffi::String keyid;
    std::string    id = "0000000000000000";
    if (!qel_signature_get_keyid(handle, keyid.set()) && keyid.c_str()) {
        id = keyid.str();
        qel::lowercase(id.data());
    }
    std::fprintf(out, "using %s key %s\n", alg_name.c_str(), id.c_str());
    // The status already says that the signer's key is missing, so looking it up again is skipped
    // and the key ID is all that can be shown.
    if (status == QEL_ERROR_KEY_NOT_FOUND) {
        return;
    }
    qel_key_handle_t key = nullptr;
    if (qel_signature_get_signer(handle, &key) || !key) {
        return;
    }
    cli_qel_print_key_info(out, ffi, key, false, false);
    // The key handle is obtained by this function and must be released once the key is printed;
    // the signature handle is released by its guard.
    qel_key_handle_destroy(key);
}

} // namespace

void
cli_qel_print_signatures(cli_qel_t *qel, const std::vector<qel_op_verify_signature_t> &sigs)
{
    // The details of each signature go to the results stream when there is one, but the closing
    // summary is written to stderr in either case.
    FILE *   out = qel->results_out ? qel->results_out : stderr;
    unsigned invalid = 0;
    unsigned unknown = 0;

    for (auto sig : sigs) {
        qel_result_t status = qel_op_verify_signature_get_status(sig);
        const char * title = nullptr;
        switch (status) {
        case QEL_SUCCESS:
            title = "Good signature";
            break;
        case QEL_ERROR_INVALID_SIGNATURE:
            title = "BAD signature";
            invalid++;
            break;
        case QEL_ERROR_KEY_NOT_FOUND:
            title = "NO PUBLIC KEY for signature";
            unknown++;
            break;
        case QEL_ERROR_EXPIRED_SIGNATURE:
            // An expired signature counts as invalid in the summary, though its title keeps it
            // apart from a bad one.
            title = "EXPIRED signature";
            invalid++;
            break;
        case QEL_ERROR_UNKNOWN_SIGNATURE:
            std::fprintf(out, "UNKNOWN signature\n");
            unknown++;
            // Such a signature gets no time or signer lines, but it has been counted, so the
            // summary still reports a failure.
            continue;
        default:
            title = "UNKNOWN signature status";
            break;
        }
        uint32_t create = 0;
        uint32_t expires = 0;
        qel_op_verify_signature_get_times(sig, &create, &expires);
        std::fprintf(out, "%s made %s%s", title, clamped(create), qel_ctime(create).c_str());
        // The expiration is a number of seconds after creation, not a date: created at 1000 with
        // 60 gives 1060. Zero means that the signature does not expire, so no line is printed.
        if (expires) {
            int64_t until = qel_timeadd((time_t) create, (time_t) expires);
            std::fprintf(out, "Valid until %s%s\n", clamped(until), qel_ctime(until).c_str());
        }
        // Trouble with one signer is reported and the loop goes on, so the remaining signatures
        // and the summary are still printed.
        try {
            print_signer(out, qel->ffi, sig, status);
        } catch (...) {
            report_exception();
        }
    }
    // The details may sit in the buffer of another stream; flushing brings them out ahead of the
    // summary on stderr.
    std::fflush(out);

    if (!invalid && !unknown) {
        std::fprintf(stderr, "Signature(s) verified successfully\n");
        return;
    }
    std::fprintf(stderr, "Signature verification failure: ");
    // With two invalid and one unknown the line reads "2 invalid signatures, 1 unknown signature";
    // the comma appears only when both counts are above zero.
    if (invalid) {
        std::fprintf(stderr, "%u invalid signature%s", invalid, invalid > 1 ? "s" : "");
    }
    if (invalid && unknown) {
        std::fprintf(stderr, ", ");
    }
    if (unknown) {
        std::fprintf(stderr, "%u unknown signature%s", unknown, unknown > 1 ? "s" : "");
    }
    std::fprintf(stderr, "\n");
}

bool
cli_qel_armor_file(cli_qel_t *qel)
{
    qel_input_t  in_raw = nullptr;
    qel_output_t out_raw = nullptr;
    if (!qel->init_io(Operation::ENARMOR, &in_raw, &out_raw)) {
        cli_error_line("failed to open source or create output");
        return false;
    }
    InputPtr  input(in_raw);
    OutputPtr output(out_raw);
    // The library's result goes straight into `concluded`, so a failed conversion is reported and
    // the output is not finished.
    return concluded(output.get(), qel_enarmor(input.get(), output.get(), qel->cfg.get_cstr("armor_type")));
}

bool
cli_qel_dearmor_file(cli_qel_t *qel)
{
    qel_input_t  in_raw = nullptr;
    qel_output_t out_raw = nullptr;
    if (!qel->init_io(Operation::DEARMOR, &in_raw, &out_raw)) {
        cli_error_line("failed to open source or create output");
        return false;
    }
    InputPtr  input(in_raw);
    OutputPtr output(out_raw);
    return concluded(output.get(), qel_dearmor(input.get(), output.get()));
}

bool
cli_qel_dump_file(cli_qel_t *qel)
{
    uint32_t flags = 0;
    if (qel->cfg.get_bool("mpis")) {
        flags |= QEL_JSON_DUMP_MPI;
    }
    if (qel->cfg.get_bool("raw")) {
        flags |= QEL_JSON_DUMP_RAW;
    }
    if (qel->cfg.get_bool("grips")) {
        flags |= QEL_JSON_DUMP_GRIP;
    }
    qel_input_t  in_raw = nullptr;
    qel_output_t out_raw = nullptr;
    if (!qel->init_io(Operation::DUMP, &in_raw, &out_raw)) {
        cli_error_line("failed to open source or create output");
        return false;
    }
    InputPtr  input(in_raw);
    OutputPtr output(out_raw);
    // The text listing is written straight to the output by the library, while JSON arrives as one
    // string that has to be written below.
    if (!qel->cfg.get_bool("json")) {
        return concluded(output.get(), qel_dump_packets_to_output(input.get(), output.get(), flags));
    }
    qelffi::String json;
    qel_result_t   res = qel_dump_packets_to_json(input.get(), flags, json.set());
    // A success without a string would lead to `strlen` on a null pointer, so it is turned into an
    // error first.
    if ((res == QEL_SUCCESS) && !json.c_str()) {
        res = QEL_ERROR_BAD_STATE;
    }
    if (res != QEL_SUCCESS) {
        return concluded(output.get(), res);
    }
    size_t len = std::strlen(json.c_str());
    size_t written = 0;
    res = qel_output_write(output.get(), json.c_str(), len, &written);
    // A write can succeed and still take less than it was given: 100 bytes out of 120 would leave
    // cut-off JSON, so this counts as a write error. The newline below is checked in the same way.
    if (!res && (written < len)) {
        res = QEL_ERROR_FILE_WRITE;
    }
    if (!res) {
        written = 0;
        res = qel_output_write(output.get(), "\n", 1, &written);
        if (!res && !written) {
            res = QEL_ERROR_FILE_WRITE;
        }
    }
    return concluded(output.get(), res);
}

bool
has_extension(const std::string &path, const std::string &ext)
{
    // The size test must come first: for a path shorter than the extension the unsigned
    // subtraction would wrap around. The comparison respects case, and `ext` includes its dot.
    return (path.size() >= ext.size()) &&
           !path.compare(path.size() - ext.size(), ext.size(), ext);
}

std::string
strip_extension(const std::string &path)
{
    // Cuts at the last dot wherever it stands: "a.tar.gz" gives "a.tar", but "dir.d/file" would
    // give "dir". The callers therefore check with `has_extension` first, which ensures that the
    // last dot starts the extension.
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string
extract_filename(const std::string &path)
{
    // Both kinds of separator are accepted on every platform. A path that ends in a separator
    // gives an empty name.
    size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}
