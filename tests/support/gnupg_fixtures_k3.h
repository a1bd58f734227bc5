// GnuPG steps that the key-store tests build their fixtures from: keys made at a fixed (faked)
// time, designated revokers and their revocations, the revocation certificate gpg stores at key
// generation, exports, and the colon listing at a given time.
#ifndef QEL_TESTS_SUPPORT_GNUPG_FIXTURES_K3_H
#define QEL_TESTS_SUPPORT_GNUPG_FIXTURES_K3_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/gnupg_home.h"

namespace k3_gpg {

using qel_test::bytes;
using qel_test::GnupgHome;

// `args` run with the clock frozen at `when`.
bytes at(const GnupgHome &home, uint64_t when, std::vector<std::string> args);
// An unprotected Ed25519 key (certify and sign) with the user ID "name <email>", made at `when`,
// optionally naming `revoker` (a fingerprint) as designated revoker. Its fingerprint.
std::string gen_ed25519(const GnupgHome &home, uint64_t when, const std::string &name,
                        const std::string &email, const std::string &revoker = "");
std::string fingerprint(const GnupgHome &home, const std::string &keyspec);
// The designated revocation of `target` by `revoker`, made at `when`: gpg's output (the target's
// key packet with the revocation and the rest of the key), binary.
bytes desig_revoke(const GnupgHome &home, uint64_t when, const std::string &revoker,
                   const std::string &target);
// The revocation certificate stored in openpgp-revocs.d for `fpr`, binary, ready to import.
bytes revocs_cert(const GnupgHome &home, const std::string &fpr);
bytes export_pub(const GnupgHome &home, const std::string &keyspec);
bytes export_sec(const GnupgHome &home, const std::string &keyspec);

// What `gpg --with-colons --faked-system-time T -k` says about one key.
struct ListedKey {
    struct Sub {
        std::string fpr;
        char        validity;
        uint64_t    expires; // 0: none
    };
    struct Uid {
        std::string text;
        char        validity;
    };
    std::string      fpr;
    char             validity{};
    uint64_t         expires{};
    std::vector<Sub> subs;
    std::vector<Uid> uids; // in gpg's order: the primary user ID first
};
std::vector<ListedKey> list_keys(const GnupgHome &home, uint64_t when);
const ListedKey *      find_listed(const std::vector<ListedKey> &keys, const std::string &fpr);

} // namespace k3_gpg

#endif
