// DSA and ElGamal keys for tests and benchmarks: keys put together from named hex fields (as
// known-answer files and key listings give them: P, Q, G, Y, X) and keys on Botan's published
// safe-prime groups with a fresh secret. No test framework here: the benchmarks use it too.
#ifndef QEL_TESTS_SUPPORT_DL_KEYS_H
#define QEL_TESTS_SUPPORT_DL_KEYS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/crypto/dsa.h"
#include "lib/crypto/elgamal.h"

namespace qel_test {

// The value of the field `name` of one key's description; throws when there is none.
using KeyField = std::function<std::vector<uint8_t>(const std::string &name)>;

// P, Q, G, Y and the secret X.
pgp::dsa::Key dsa_key(const KeyField &field);
// P, G, Y and the secret X.
pgp::eg::Key eg_key(const KeyField &field);

// A key on one of Botan's published safe-prime groups (such as "modp/ietf/4096") with a random
// secret below the subgroup order q = (p - 1) / 2: for ElGamal the most expensive secret check
// for its size, for DSA a key made of public primes.
pgp::eg::Key  eg_on_group(const std::string &group_name);
pgp::dsa::Key dsa_on_group(const std::string &group_name);

} // namespace qel_test

#endif
