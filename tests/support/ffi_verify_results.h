// Helpers of the verification-operation tests: one call that runs the operation of the C
// interface over bytes and reads back every result getter, and what gpg --list-packets says
// about the same message, so that tests compare the two.
#ifndef QEL_TESTS_SUPPORT_FFI_VERIFY_RESULTS_H
#define QEL_TESTS_SUPPORT_FFI_VERIFY_RESULTS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_object.h"
#include "support/gnupg_home.h"

namespace verify_test {

using qel_test::bytes;

// A library object with keys loaded from gpg exports, and a password callback that answers
// `password` (refusing when empty) and counts its calls.
class Ffi : public qel_test::FfiObject {
  public:
    Ffi();

    // Transferable keys (public or secret) into the stores, as qel_load_keys takes them.
    void load(const bytes &keys, uint32_t flags = QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS)
    {
        load_ok(keys, flags);
    }

    std::string password;
    int         password_calls = 0;
};

struct SigResult {
    qel_result_t status = 0;
    std::string  hash;      // "ERR" when the getter failed
    uint32_t     created = 0;
    uint32_t     expires = 0;
    std::string  key_fpr;   // fingerprint of the signer handle; "" with no handle
    qel_result_t key_ret = 0;
    qel_result_t handle_ret = 0; // qel_op_verify_signature_get_handle
    // What the signature handle answers: its issuer key ID, its validity and validation codes.
    std::string               handle_keyid;
    qel_result_t              handle_valid = 0;
    std::vector<qel_result_t> handle_errors;
};

struct Recipient {
    std::string keyid, alg;
};

struct Symenc {
    std::string cipher, aead, hash, s2k_type;
    uint32_t    iterations = 0;
};

// Everything the getters answered after one execute.
struct Outcome {
    qel_result_t ret = QEL_ERROR_UNKNOWN;
    // What the memory output holds after execute; empty for a detached verification.
    bytes                    out;
    std::vector<SigResult>   sigs;
    std::vector<Recipient>   recipients;
    std::optional<Recipient> used_recipient;
    std::vector<Symenc>      symencs;
    std::optional<Symenc>    used_symenc;
    std::string              mode, cipher;
    bool                     valid = false;
    std::string              filename;
    uint32_t                 mtime = 0;
    char                     format = 0;
};

struct VerifyCall {
    uint32_t flags = 0;
    // A detached verification of `msg` (the signature) over these bytes.
    std::optional<bytes> detached_data;
    // Through qel_decrypt instead of the operation (its results are not readable then).
    bool decrypt = false;
};

inline VerifyCall
with_flags(uint32_t flags)
{
    VerifyCall c;
    c.flags = flags;
    return c;
}
inline VerifyCall
detached(const bytes &data)
{
    VerifyCall c;
    c.detached_data = data;
    return c;
}
inline VerifyCall
through_decrypt()
{
    VerifyCall c;
    c.decrypt = true;
    return c;
}

// Runs the operation over `msg` into a memory output; failing getters fail the test.
Outcome verify(qel_ffi_t ffi, const bytes &msg, const VerifyCall &call = {});
// The getters of an operation that ran (or not); `out` is not touched.
void read_results(qel_op_verify_t op, Outcome &res);

// What gpg --list-packets printed about a message.
struct GpgPackets {
    struct Pkesk {
        int         algo = 0;
        std::string keyid;
    };
    struct Skesk {
        int      cipher = 0, s2k = 0, hash = 0;
        uint32_t count = 0; // 0 when not printed (not iterated)
    };
    struct Sig {
        std::string keyid;
        uint32_t    created = 0;
        int         digest = 0;
    };
    std::vector<Pkesk> pkesks;
    std::vector<Skesk> skesks;
    std::vector<Sig>   sigs;
    bool               mdc = false;
    char               lit_mode = 0;
    uint32_t           lit_created = 0;
    std::string        lit_name;
};

GpgPackets gpg_packets(const qel_test::GnupgHome &home, const bytes &msg);

// OpenPGP names of the C interface for the algorithm ids gpg prints.
std::string pk_name(int algo);
std::string cipher_name(int algo);
std::string hash_name(int algo);

// The 16 upper-case hex digits of a fingerprint's key ID (its last 16 digits).
std::string keyid_of(const std::string &fpr);

} // namespace verify_test

#endif
