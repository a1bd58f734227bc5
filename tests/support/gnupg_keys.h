// Keys that gpg makes for the interoperability tests, some at a fixed (faked) time: key pairs,
// designated revokers and their revocations, the revocation certificate gpg stores at key
// generation, and exports.
#ifndef QEL_TESTS_SUPPORT_GNUPG_KEYS_H
#define QEL_TESTS_SUPPORT_GNUPG_KEYS_H

#include <cstdint>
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

// `args` run with the clock frozen at `when`.
bytes gpg_at(const GnupgHome &home, uint64_t when, std::vector<std::string> args);
// An unprotected Ed25519 key (certify and sign) with the user ID "name <email>", made at `when`,
// optionally naming `revoker` (a fingerprint) as designated revoker. Its fingerprint.
std::string gen_ed25519(const GnupgHome &home, uint64_t when, const std::string &name,
                        const std::string &email, const std::string &revoker = "");
// The designated revocation of `target` by `revoker`, made at `when`: gpg's output (the target's
// key packet with the revocation and the rest of the key), binary.
bytes desig_revoke(const GnupgHome &home, uint64_t when, const std::string &revoker,
                   const std::string &target);
// The revocation certificate stored in openpgp-revocs.d for `fpr`, binary, ready to import.
bytes revocs_cert(const GnupgHome &home, const std::string &fpr);
bytes export_pub(const GnupgHome &home, const std::string &keyspec);
bytes export_sec(const GnupgHome &home, const std::string &keyspec);

} // namespace qel_test

#endif
