// Runs the verification operation of the C interface and reads back its results; reads gpg's
// packet listing of the same message.
#include "support/ffi_verify_results.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

namespace verify_test {

namespace {

// ctx is the Ffi object that its constructor registered. The call is counted before the password
// is looked at, so refused requests count too. The buffer must also hold the terminator: a
// password of 8 characters needs len to be at least 9.
bool
answer_password(qel_ffi_t, void *ctx, qel_key_handle_t, const char *, char buf[], size_t len)
{
    auto *self = static_cast<Ffi *>(ctx);
    self->password_calls++;
    if (self->password.empty() || (self->password.size() >= len)) {
        return false;
    }
    std::memcpy(buf, self->password.c_str(), self->password.size() + 1);
    return true;
}

// Copies a string that the library handed out and releases it, so callers must not use s
// afterwards. A null shows up as "(null)", which keeps it apart from an empty string.
std::string
take(char *s)
{
    std::string r = s ? s : "(null)";
    qel_buffer_destroy(s);
    return r;
}

// A text getter's answer, "ERR" when it failed.
template <typename H, typename Get>
std::string
text_of(H handle, Get get)
{
    // The getter is a parameter, so one helper serves signature, key, recipient and symenc
    // handles. A failure becomes a visible value in the result and does not fail the test by
    // itself.
    char *s = nullptr;
    if (get(handle, &s) != QEL_SUCCESS) {
        return "ERR";
    }
    return take(s);
}

Recipient
recipient_of(qel_recipient_handle_t r)
{
    return {text_of(r, qel_recipient_get_keyid), text_of(r, qel_recipient_get_alg)};
}

Symenc
symenc_of(qel_symenc_handle_t s)
{
    Symenc res;
    res.cipher = text_of(s, qel_symenc_get_cipher);
    res.aead = text_of(s, qel_symenc_get_aead_alg);
    res.hash = text_of(s, qel_symenc_get_hash_alg);
    res.s2k_type = text_of(s, qel_symenc_get_s2k_type);
    // The count is a number with no room for an "ERR" mark, so a failing getter is reported as a
    // test failure instead.
    EXPECT_EQ(qel_symenc_get_s2k_iterations(s, &res.iterations), QEL_SUCCESS);
    return res;
}

SigResult
sig_of(qel_op_verify_signature_t sig)
{
    SigResult res;
    // The status is stored without a check, because a bad or unverifiable signature is a result
    // that the calling test judges.
    res.status = qel_op_verify_signature_get_status(sig);
    res.hash = text_of(sig, qel_op_verify_signature_get_hash);
    EXPECT_EQ(qel_op_verify_signature_get_times(sig, &res.created, &res.expires), QEL_SUCCESS);
    qel_key_handle_t key = nullptr;
    // The return code is kept next to the fingerprint, so a test can tell a missing signer key,
    // where key_fpr stays empty, from a key whose fingerprint getter failed, where it is "ERR".
    res.key_ret = qel_op_verify_signature_get_key(sig, &key);
    if (key) {
        res.key_fpr = text_of(key, qel_key_get_fprint);
        qel_key_handle_destroy(key);
    }
    qel_signature_handle_t handle = nullptr;
    res.handle_ret = qel_op_verify_signature_get_handle(sig, &handle);
    // Success and a non-null handle must come together; either one without the other fails the
    // test.
    EXPECT_EQ(res.handle_ret == QEL_SUCCESS, handle != nullptr);
    if (handle) {
        res.handle_keyid = text_of(handle, qel_signature_get_keyid);
        res.handle_valid = qel_signature_is_valid(handle, 0);
        size_t count = 0;
        // Codes are appended in index order. When the count itself cannot be read, the list stays
        // empty and no failure is recorded.
        if (qel_signature_error_count(handle, &count) == QEL_SUCCESS) {
            for (size_t i = 0; i < count; i++) {
                qel_result_t err = 0;
                EXPECT_EQ(qel_signature_error_at(handle, i, &err), QEL_SUCCESS);
                res.handle_errors.push_back(err);
            }
        }
    }
    // Also reached with a null handle, for which the call is expected to succeed as well.
    EXPECT_EQ(qel_signature_handle_destroy(handle), QEL_SUCCESS);
    return res;
}

} // namespace

Ffi::Ffi()
{
    // The callback gets the address of this object, so the object must stay in place for as long
    // as ffi may ask for passwords.
    EXPECT_EQ(qel_ffi_set_pass_provider(ffi, answer_password, this), QEL_SUCCESS);
}

// Appends to the lists in res, so it expects a fresh Outcome; a second call on the same one would
// double the entries. The getters are expected to succeed even when execute returned an error.
void
read_results(qel_op_verify_t op, Outcome &res)
{
    size_t count = 0;
    EXPECT_EQ(qel_op_verify_get_signature_count(op, &count), QEL_SUCCESS);
    for (size_t i = 0; i < count; i++) {
        qel_op_verify_signature_t sig = nullptr;
        EXPECT_EQ(qel_op_verify_get_signature_at(op, i, &sig), QEL_SUCCESS);
        res.sigs.push_back(sig_of(sig));
    }
    EXPECT_EQ(qel_op_verify_get_recipient_count(op, &count), QEL_SUCCESS);
    for (size_t i = 0; i < count; i++) {
        qel_recipient_handle_t r = nullptr;
        EXPECT_EQ(qel_op_verify_get_recipient_at(op, i, &r), QEL_SUCCESS);
        res.recipients.push_back(recipient_of(r));
    }
    // Null after a successful call means that no recipient was used, and the optional then stays
    // empty. The symenc query below follows the same pattern.
    qel_recipient_handle_t used = nullptr;
    EXPECT_EQ(qel_op_verify_get_used_recipient(op, &used), QEL_SUCCESS);
    if (used) {
        res.used_recipient = recipient_of(used);
    }
    EXPECT_EQ(qel_op_verify_get_symenc_count(op, &count), QEL_SUCCESS);
    for (size_t i = 0; i < count; i++) {
        qel_symenc_handle_t s = nullptr;
        EXPECT_EQ(qel_op_verify_get_symenc_at(op, i, &s), QEL_SUCCESS);
        res.symencs.push_back(symenc_of(s));
    }
    qel_symenc_handle_t used_s = nullptr;
    EXPECT_EQ(qel_op_verify_get_used_symenc(op, &used_s), QEL_SUCCESS);
    if (used_s) {
        res.used_symenc = symenc_of(used_s);
    }
    char *mode = nullptr, *cipher = nullptr;
    EXPECT_EQ(qel_op_verify_get_protection_info(op, &mode, &cipher, &res.valid), QEL_SUCCESS);
    res.mode = take(mode);
    res.cipher = take(cipher);
    char *name = nullptr;
    EXPECT_EQ(qel_op_verify_get_file_info(op, &name, &res.mtime), QEL_SUCCESS);
    res.filename = take(name);
    EXPECT_EQ(qel_op_verify_get_format(op, &res.format), QEL_SUCCESS);
}

// Takes one of three paths. A detached call treats msg as the signature and has no output, a
// decrypt call goes through qel_decrypt and creates no operation, and otherwise an operation
// writes to memory. When both are set, detached_data wins over decrypt.
Outcome
verify(qel_ffi_t ffi, const bytes &msg, const VerifyCall &call)
{
    Outcome      res;
    qel_input_t  in = nullptr;
    qel_input_t  data = nullptr;
    qel_output_t out = nullptr;
    EXPECT_EQ(qel_input_from_memory(&in, msg.data(), msg.size(), true), QEL_SUCCESS);
    qel_op_verify_t op = nullptr;
    if (call.detached_data) {
        const bytes &d = *call.detached_data;
        EXPECT_EQ(qel_input_from_memory(&data, d.data(), d.size(), true), QEL_SUCCESS);
        EXPECT_EQ(qel_op_verify_detached_create(&op, ffi, data, in), QEL_SUCCESS);
    } else {
        EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        if (call.decrypt) {
            res.ret = qel_decrypt(ffi, in, out);
        } else {
            EXPECT_EQ(qel_op_verify_create(&op, ffi, in, out), QEL_SUCCESS);
        }
    }
    // Null on the decrypt path, where ret is already set and the result fields keep their
    // defaults.
    if (op) {
        EXPECT_EQ(qel_op_verify_set_flags(op, call.flags), QEL_SUCCESS);
        res.ret = qel_op_verify_execute(op);
        read_results(op, res);
        // The operation goes first, since it was created on the inputs and output that are
        // released below.
        EXPECT_EQ(qel_op_verify_destroy(op), QEL_SUCCESS);
    }
    // The buffer is read whatever ret says, so a test can see what was written before a failure.
    // The bytes are copied before the output is destroyed.
    if (out) {
        uint8_t *buf = nullptr;
        size_t   len = 0;
        EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
        res.out.assign(buf, buf + len);
        qel_output_destroy(out);
    }
    qel_input_destroy(data);
    qel_input_destroy(in);
    return res;
}

GpgPackets
gpg_packets(const qel_test::GnupgHome &home, const bytes &msg)
{
    GpgPackets  res;
    // Kept in a named variable because the regex matches below refer into it.
    std::string text = home.gpg({"--list-packets"}, msg).text();
    std::smatch m;
    static const std::regex pkesk(R"(:pubkey enc packet: version \d+, algo (\d+), keyid ([0-9A-F]{16}))");
    // The salt and count line is optional. With "cipher 9, aead 0, s2k 3, hash 8" followed by a
    // line ending in "count 65011712", the groups give 9, 3, 8 and 65011712; without that line
    // group 5 is unmatched and count becomes 0.
    static const std::regex skesk(
      R"(:symkey enc packet: version \d+, cipher (\d+), aead \d+,\s*s2k (\d+), hash (\d+)(\n\s*salt [0-9A-F]+, count (\d+))?)");
    static const std::regex sig(
      R"(:signature packet: algo \d+, keyid ([0-9A-F]{16})\n\s*version \d+, created (\d+), md5len \d+, sigclass 0x[0-9a-f]+\n\s*digest algo (\d+))");
    // The re delimiter is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    static const std::regex lit(R"re(:literal data packet:\n\s*mode (.) \([0-9a-f]+\), created (\d+), name="([^"]*)")re");
    // Each packet kind is collected in a pass of its own, so order is kept within a kind but not
    // between kinds.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pkesk); it != std::sregex_iterator(); ++it) {
        res.pkesks.push_back({std::stoi((*it)[1]), (*it)[2]});
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), skesk); it != std::sregex_iterator(); ++it) {
        GpgPackets::Skesk s;
        s.cipher = std::stoi((*it)[1]);
        s.s2k = std::stoi((*it)[2]);
        s.hash = std::stoi((*it)[3]);
        s.count = (*it)[5].matched ? static_cast<uint32_t>(std::stoul((*it)[5])) : 0;
        res.skesks.push_back(s);
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sig); it != std::sregex_iterator(); ++it) {
        res.sigs.push_back({(*it)[1], static_cast<uint32_t>(std::stoul((*it)[2])), std::stoi((*it)[3])});
    }
    res.mdc = text.find("mdc_method: 2") != std::string::npos;
    // Takes the first literal packet; without one the lit fields keep their defaults.
    if (std::regex_search(text, m, lit)) {
        res.lit_mode = m[1].str()[0];
        res.lit_created = static_cast<uint32_t>(std::stoul(m[2]));
        res.lit_name = m[3];
    }
    return res;
}

namespace {

// The name of an algorithm id in a table of gpg's ids; "?" for one that is not there.
std::string
name_in(const std::map<int, std::string> &names, int algo)
{
    auto it = names.find(algo);
    return it == names.end() ? "?" : it->second;
}

} // namespace

std::string
pk_name(int algo)
{
    // The strings must match the interface's spelling exactly, as tests compare them with what its
    // getters return.
    static const std::map<int, std::string> names = {
      {1, "RSA"}, {16, "ELGAMAL"}, {17, "DSA"}, {18, "ECDH"}, {19, "ECDSA"}, {22, "EDDSA"}};
    return name_in(names, algo);
}

std::string
cipher_name(int algo)
{
    static const std::map<int, std::string> names = {
      {2, "TRIPLEDES"}, {3, "CAST5"}, {7, "AES128"}, {8, "AES192"}, {9, "AES256"}};
    return name_in(names, algo);
}

std::string
hash_name(int algo)
{
    static const std::map<int, std::string> names = {
      {2, "SHA1"}, {8, "SHA256"}, {9, "SHA384"}, {10, "SHA512"}, {11, "SHA224"}};
    return name_in(names, algo);
}

std::string
keyid_of(const std::string &fpr)
{
    // For a 40-digit fingerprint this starts at digit 24. Shorter strings, such as "ERR", pass
    // through unchanged.
    return fpr.size() >= 16 ? fpr.substr(fpr.size() - 16) : fpr;
}

} // namespace verify_test
