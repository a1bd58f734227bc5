// Key pairs that gpg makes for the interoperability tests.
#ifndef QEL_TESTS_SUPPORT_GNUPG_KEYS_H
#define QEL_TESTS_SUPPORT_GNUPG_KEYS_H

#include <string>
#include <vector>

#include "support/gnupg_home.h"
#include "support/pgp_packets.h"

namespace qel_test {

// Makes in `home`, without a passphrase, a signing primary key of gpg's algorithm `primary`
// (as --quick-gen-key takes it) with an encryption subkey of `subkey`. `fpr` receives the
// primary key's fingerprint, `keys` the two secret key packets of gpg's export: the primary key,
// then the subkey. Anything else is a fatal failure: call it under ASSERT_NO_FATAL_FAILURE.
void make_sign_and_encrypt_keys(GnupgHome &          home,
                                const std::string &  uid,
                                const std::string &  primary,
                                const std::string &  subkey,
                                std::string &        fpr,
                                std::vector<Packet> &keys);

} // namespace qel_test

#endif
