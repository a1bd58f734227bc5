// GnuPG steps of the keyring and keybox tests: a home with a key of every kind gpg makes (a
// second user ID, a certification by another key, a revoked key), and what gpg's colon listings
// say about keys, user IDs and signatures, next to the same view of a qel key store.
#ifndef QEL_TESTS_SUPPORT_GNUPG_FIXTURES_K4_H
#define QEL_TESTS_SUPPORT_GNUPG_FIXTURES_K4_H

#include <cstdint>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "support/gnupg_home.h"

namespace k4_gpg {

using qel_test::bytes;
using qel_test::GnupgHome;

struct MadeKeys {
    // Primary-key fingerprints, upper-case hex, in the order made.
    std::vector<std::string> fprs;
    // Their algorithms as gpg --quick-gen-key took them.
    std::vector<std::string> algos;
    std::string              with_two_uids; // also certified by `certifier`
    std::string              certifier;
    std::string              revoked;
};

// In `home`: rsa2048 + rsa2048, dsa2048 + elg2048, ed25519 + cv25519, nistp256/384/521,
// brainpoolP256r1 and secp256k1 each with an encryption subkey of the same curve. The ed25519 key
// gets a second user ID and a certification by the RSA key; the nistp256 key is revoked by the
// certificate gpg stored for it. A failure is a fatal test failure.
MadeKeys make_every_kind(GnupgHome &home);

struct Sig {
    std::string keyid; // issuer key ID, 16 upper-case hex digits
    uint64_t    created;
    std::string cls; // two lower-case hex digits
    bool operator<(const Sig &o) const;
    bool operator==(const Sig &o) const;
};

struct Uid {
    std::string      text;
    std::vector<Sig> sigs; // sorted
    bool operator<(const Uid &o) const { return text < o.text; }
};

struct Sub {
    std::string      fpr;
    bool             secret{};
    std::vector<Sig> sigs; // sorted
};

struct Listed {
    std::string      fpr;
    bool             secret{};
    bool             revoked{};
    std::vector<Sig> sigs; // key-level, sorted
    std::vector<Uid> uids; // sorted by text
    std::vector<Sub> subs; // in key order
};

// `gpg --with-colons --list-sigs` (plus `extra` arguments, such as a keyring) in `home`; with
// another `command` (such as --list-secret-keys) what that lists.
std::vector<Listed> gpg_list(const GnupgHome &               home,
                             const std::vector<std::string> &extra = {},
                             const std::string &              command = "--list-sigs");
// The primary keys of `store` in the same form.
std::vector<Listed> store_list(qel::KeyStore &store);
// Compares two listings key by key (by fingerprint), with test failures naming what differs;
// `secret` is what every key of `ours` must say about its secret part.
void expect_same(const std::vector<Listed> &gpg, const std::vector<Listed> &ours, bool secret);

// The signature records of `gpg --with-colons --check-sigs` (with `extra`): their check letters
// ('!' good, '-' bad, '?' no key, '%' error), and the fingerprints of the primary keys listed.
struct Checked {
    std::vector<std::string> fprs;
    std::string              letters;
};
Checked gpg_check_sigs(const GnupgHome &home, const std::vector<std::string> &extra = {});

} // namespace k4_gpg

#endif
