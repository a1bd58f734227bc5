// Keys that gpg makes for the interoperability tests, some at a fixed (faked) time: key pairs,
// designated revokers and their revocations, the revocation certificate gpg stores at key
// generation, exports, and a home with a key of every kind gpg makes.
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

struct EveryKind {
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
// certificate gpg stored for it. A failure is a test failure.
EveryKind make_every_kind(GnupgHome &home);

} // namespace qel_test

#endif
