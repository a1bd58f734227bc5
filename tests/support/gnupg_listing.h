// What gpg's colon listing says about the keys of a home at a given (faked) time: validity and
// expiry of each key, subkey and user ID, in gpg's order.
#ifndef QEL_TESTS_SUPPORT_GNUPG_LISTING_H
#define QEL_TESTS_SUPPORT_GNUPG_LISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/gnupg_home.h"

namespace qel_test {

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

} // namespace qel_test

#endif
