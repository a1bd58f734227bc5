// Botan objects from the OpenPGP forms of elliptic-curve keys, and the key-pair check that ECDH,
// ECDSA and EdDSA share. Nothing here writes diagnostics: the callers report their own failures.
#ifndef QEL_CRYPTO_EC_BOTAN_H
#define QEL_CRYPTO_EC_BOTAN_H

#include <exception>
#include <optional>
#include <botan/ec_group.h>
#include <botan/ec_scalar.h>
#include "qel/qel.h"
#include "lib/crypto/mpi.h"
#include "lib/crypto/rng.h"

namespace pgp {
namespace ec {

// The big-endian secret `x` as a scalar of `group`. Leading zero bytes do not count; an empty,
// zero, too long or out-of-range value gives nothing, so it is refused and never replaced by a
// random key. Botan failures surface as Botan exceptions.
std::optional<Botan::EC_Scalar> load_scalar(const Botan::EC_Group &group, const pgp::mpi &x);

// Botan's public-key check of what `load_pub` returns and, with `secret`, Botan's private-key
// check of what `load_sec` returns and `same(public, secret)`, which tells whether the secret
// belongs to the public key. The loaders give null for a key that does not load; any exception
// is a refusal too.
template <typename LoadPub, typename LoadSec, typename Same>
qel_result_t
check_key_pair(qel::RNG &rng, bool secret, LoadPub load_pub, LoadSec load_sec, Same same)
{
    try {
        auto pubkey = load_pub();
        if (!pubkey || !pubkey->check_key(*rng.obj(), false)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!secret) {
            return QEL_SUCCESS;
        }
        auto seckey = load_sec();
        if (!seckey || !seckey->check_key(*rng.obj(), false)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        return same(*pubkey, *seckey) ? QEL_SUCCESS : QEL_ERROR_BAD_PARAMETERS;
    } catch (const std::exception &) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
}

} // namespace ec
} // namespace pgp

#endif
