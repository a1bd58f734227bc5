// What gpg's colon listings say about the keys of a home: validity and expiry of each key, subkey
// and user ID at a given (faked) time, in gpg's order; the signatures on each key, user ID and
// subkey, next to the same view of a qel key store; and the check letters of --check-sigs.
#ifndef QEL_TESTS_SUPPORT_GNUPG_LISTING_H
#define QEL_TESTS_SUPPORT_GNUPG_LISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "support/gnupg_home.h"

namespace qel_test {

// The fields of one line of a colon listing, empty ones included.
std::vector<std::string> colon_fields(const std::string &line);

// What `gpg --with-colons --faked-system-time T -k` says about one key.
struct ListedKey {
    // How gpg reads a key or subkey packet and its binding.
    struct Material {
        int         alg{};
        size_t      bits{};
        std::string curve;   // gpg's curve name, empty for other algorithms
        std::string usage;   // gpg's capability letters of this key alone (lower case)
        uint64_t    created{};
    };
    struct Sub {
        std::string fpr;
        char        validity;
        uint64_t    expires; // 0: none
        Material    material{};
    };
    struct Uid {
        std::string text;
        char        validity;
    };
    std::string      fpr;
    char             validity{};
    uint64_t         expires{};
    Material         material;
    std::vector<Sub> subs;
    std::vector<Uid> uids; // in gpg's order: the primary user ID first
};
std::vector<ListedKey> list_keys(const GnupgHome &home, uint64_t when);
const ListedKey *      find_listed(const std::vector<ListedKey> &keys, const std::string &fpr);

// What `gpg --with-colons --list-sigs` says about one primary key, with every list sorted so that
// two listings compare whatever order the signatures were stored in.
struct ListedSigs {
    struct Sig {
        std::string keyid; // issuer key ID, 16 upper-case hex digits
        uint64_t    created;
        std::string cls; // two lower-case hex digits
        bool        operator<(const Sig &o) const;
        bool        operator==(const Sig &o) const;
    };
    struct Uid {
        std::string      text;
        std::vector<Sig> sigs; // sorted
        bool             operator<(const Uid &o) const { return text < o.text; }
    };
    struct Sub {
        std::string      fpr;
        bool             secret{};
        std::vector<Sig> sigs; // sorted
    };
    std::string      fpr;
    bool             secret{};
    bool             revoked{};
    std::vector<Sig> sigs; // key-level, sorted
    std::vector<Uid> uids; // sorted by text
    std::vector<Sub> subs; // in key order
};

// `gpg --with-colons --list-sigs` (plus `extra` arguments, such as a keyring) in `home`; with
// another `command` (such as --list-secret-keys) what that lists.
std::vector<ListedSigs> list_sigs(const GnupgHome &               home,
                                  const std::vector<std::string> &extra = {},
                                  const std::string &              command = "--list-sigs");
// The primary keys of `store` in the same form.
std::vector<ListedSigs> store_sigs(qel::KeyStore &store);
// Compares two listings key by key (by fingerprint), with test failures naming what differs;
// `secret` is what every key of `ours` must say about its secret part.
void expect_same_sigs(const std::vector<ListedSigs> &gpg,
                      const std::vector<ListedSigs> &ours,
                      bool                           secret);

// The signature records of `gpg --with-colons --check-sigs` (with `extra`, of the keys `keys` or
// of all): their check letters ('!' good, '-' bad, '?' no key, '%' error), and the fingerprints
// of the primary keys listed.
struct CheckedSigs {
    std::vector<std::string> fprs;
    std::string              letters;
};
CheckedSigs check_sigs(const GnupgHome &               home,
                       const std::vector<std::string> &extra = {},
                       const std::vector<std::string> &keys = {});

} // namespace qel_test

#endif
