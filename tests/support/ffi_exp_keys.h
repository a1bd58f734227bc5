// Test helpers of the key export, revocation and removal tests: a library object with keys
// imported from bytes, owned key handles and memory outputs, exports into bytes, library-made
// keys, and gpg keyrings of a test's own inside one GnuPG home.
#ifndef QEL_TESTS_SUPPORT_FFI_EXP_KEYS_H
#define QEL_TESTS_SUPPORT_FFI_EXP_KEYS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_key_handle.h"
#include "support/gnupg_home.h"

namespace ffi_exp {

using qel_test::bytes;

// A library object ("GPG" stores unless told otherwise), destroyed with the helper.
struct Ffi {
    qel_ffi_t ffi = nullptr;
    explicit Ffi(const char *pub = "GPG", const char *sec = "GPG");
    ~Ffi();
    Ffi(const Ffi &) = delete;
    Ffi &operator=(const Ffi &) = delete;
    operator qel_ffi_t() const { return ffi; }
    // qel_import_keys with `flags` (public and secret by default); the result code.
    qel_result_t import(const bytes &data, uint32_t flags = QEL_IMPORT_PUBLIC | QEL_IMPORT_SECRET);
    // qel_save_keys in "GPG" format into memory.
    bytes save(uint32_t flags);
    size_t pub_count();
    size_t sec_count();
};

// An owned key handle.
using Handle = qel_test::KeyHandle;

// The handle of the key with fingerprint `fp` (a failed or empty lookup fails the test and
// gives an empty handle).
std::unique_ptr<Handle> by_fp(qel_ffi_t ffi, const std::string &fp);
// Null (with success) when the stores lack the key.
qel_key_handle_t find_fp(qel_ffi_t ffi, const std::string &fp);

// A memory output, destroyed with the helper.
struct MemOut {
    qel_output_t out = nullptr;
    MemOut();
    ~MemOut();
    MemOut(const MemOut &) = delete;
    MemOut &operator=(const MemOut &) = delete;
    operator qel_output_t() const { return out; }
    bytes data() const;
};

// qel_key_export into memory; `res` receives the result, the bytes are what was written.
bytes export_key(qel_key_handle_t key, uint32_t flags, qel_result_t *res = nullptr);

// An output whose writer fails once it has taken `fail_after` bytes, with what it took and
// whether its closer was told to discard.
struct FailingSink {
    size_t fail_after = 0;
    bytes  taken;
    bool   closed = false;
    bool   discarded = false;
    qel_output_t make();
};

// Library-made keys: an unprotected transferable secret key, Ed25519 primary key (certify and
// sign) with the user ID `uid` and a Curve25519 encryption subkey, made at `created`; and a
// second Curve25519 encryption subkey made at `created2` when that is not 0.
bytes lib_secret_key(const std::string &uid, uint32_t created, uint32_t created2 = 0);
// The same with encryption subkeys of the given algorithms (pgp_pubkey_alg_t values) and
// creation times.
struct LibSubkey {
    int      alg;
    uint32_t created;
};
bytes lib_secret_key(const std::string &uid, uint32_t created, const std::vector<LibSubkey> &subs);

// The fingerprint of the first key packet of binary key data, upper-case hex.
std::string primary_fp(const bytes &data);
// Upper-case fingerprints of the primary key `fp` and its subkeys, in the key's order.
std::vector<std::string> key_fps(qel_ffi_t ffi, const std::string &fp);

// Tags of the packets of binary data, in order.
std::vector<int> tags(const bytes &data);
// Dearmored data (whatever kind), through gpg --dearmor.
bytes dearmor(const qel_test::GnupgHome &home, const bytes &armored);

// A key that gpg makes in `home`, protected by `password`: an Ed25519 signing primary key with
// the user ID "Locked <locked@example.org>" and a Curve25519 encryption subkey.
struct GpgLockedKey {
    std::string              fp;
    std::vector<std::string> fps; // primary key first
    bytes                    sec; // gpg --export-secret-keys
};
GpgLockedKey gpg_locked_key(qel_test::GnupgHome &home, const std::string &password);

// The arguments that make gpg use the keyring file `name` of the home instead of its own.
std::vector<std::string> keyring(const qel_test::GnupgHome &home, const std::string &name);
// gpg --import of `data` into that keyring; a failed import fails the test.
void gpg_import(const qel_test::GnupgHome &home, const std::string &name, const bytes &data);
// The validity field of the first "pub" (or "sub" of `subfp`) record of
// gpg --with-colons -k in that keyring; '\0' when absent.
char gpg_validity(const qel_test::GnupgHome &home, const std::string &name, const std::string &fp,
                  const std::string &subfp = "");

} // namespace ffi_exp

#endif
