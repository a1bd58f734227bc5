// gpg putting keys to use in a home: signing with exactly one key (or subkey) and checking what it
// signed, encrypting to exactly one key and decrypting again, the key that gpg picks for a
// recipient, and whether the agent holds a secret key.
#ifndef QEL_TESTS_SUPPORT_GNUPG_USE_H
#define QEL_TESTS_SUPPORT_GNUPG_USE_H

#include <string>

#include "support/gnupg_home.h"

namespace qel_test {

// gpg signs with exactly `signer` (a fingerprint), verifies the signature with a good result, and
// the signature names `signer` as its issuer. Failures are test failures naming what went wrong.
void expect_gpg_signs(const GnupgHome &home, const std::string &signer);
// gpg encrypts to exactly `recipient` (a fingerprint) and decrypts the message to its text again.
void expect_gpg_decrypts(const GnupgHome &home, const std::string &recipient);
// The key ID (16 upper-case hex digits) that gpg encrypts to for `recipient` as it chooses the
// key; empty (with a test failure) when it encrypts to nothing or to more than one key.
std::string gpg_encryption_keyid(const GnupgHome &home, const std::string &recipient);
// Whether the agent of `home` holds the secret key with the keygrip `grip` (upper-case hex).
bool agent_has_key(const GnupgHome &home, const std::string &grip);

} // namespace qel_test

#endif
