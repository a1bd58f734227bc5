// What gpg says about keys, for the key-description, packet-dump and user-ID tests of the C
// interface: the colon listing with key grips and user IDs, and the packets of
// `gpg --list-packets`.
#ifndef QEL_TESTS_SUPPORT_FFI_JSON_GPG_H
#define QEL_TESTS_SUPPORT_FFI_JSON_GPG_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/gnupg_home.h"

namespace qel_test {

// One pub/sub (or sec/ssb) record of `gpg --with-colons --with-keygrip` with its fpr and grp
// lines, and for a primary key the user IDs that follow it.
struct ColonKey {
    std::string              kind; // pub, sub, sec, ssb
    char                     validity = '-';
    uint32_t                 bits = 0;
    int                      alg = 0;
    std::string              keyid;
    uint64_t                 created = 0;
    uint64_t                 expires = 0;
    std::string              usage; // this key's own capability letters, lower case
    std::string              curve;
    std::string              fpr;
    std::string              grip;
    std::vector<std::string> uids; // primary keys: user IDs in gpg's order (escapes decoded)
};
// Primary keys, each followed by its subkeys, in gpg's order (-K with `secret`).
std::vector<std::vector<ColonKey>> colon_keys(const GnupgHome &home, bool secret = false);

// One packet as `gpg --list-packets` shows it.
struct ListedPacket {
    int         tag = 0;
    int         version = -1;
    int         alg = -1;
    std::string keyid;     // key packets: the key ID; signatures: the issuer key ID
    int64_t     created = -1;
    int         sigclass = -1; // signatures only
    int         hash = -1;     // signatures only
    std::string uid;           // user ID packets
    // Signatures: the hashed preference lists (ids in order) and key-server preference byte.
    std::vector<int> pref_ciphers, pref_hashes, pref_zips;
    int              keyserver_prefs = -1;
};
// The packets of `data` (binary or armored) as gpg lists them.
std::vector<ListedPacket> gpg_list_packets(const GnupgHome &home, const bytes &data);

} // namespace qel_test

#endif
