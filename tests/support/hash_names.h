// The tests' own table of Botan's names for the OpenPGP hash algorithms (kept apart from the
// library's, which is under test), and digests computed by Botan directly.
#ifndef QEL_TESTS_SUPPORT_HASH_NAMES_H
#define QEL_TESTS_SUPPORT_HASH_NAMES_H

#include <string>

#include "lib/crypto/mem.h"
#include "lib/types.h"
#include "support/gnupg_home.h"

namespace qel_test {

// Botan's name of `alg` ("SHA-256"); throws for an algorithm outside the table.
const char *botan_hash_name(pgp_hash_alg_t alg);
// The OpenPGP id of Botan's hash `name`; throws for a name outside the table.
pgp_hash_alg_t hash_alg_of(const std::string &name);

// The digest of `msg` by Botan's hash `botan_name`, or by that of `alg`.
qel::secure_bytes digest(const std::string &botan_name, const bytes &msg);
qel::secure_bytes digest(pgp_hash_alg_t alg, const bytes &msg);

} // namespace qel_test

#endif
