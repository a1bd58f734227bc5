/*
 * Fills DSA and ElGamal key structs from two sources. A caller's lookup supplies each value by its
 * letter, and the values are copied as given, so an inconsistent key can be built too. For a named
 * group, group_key takes p, q and g from Botan and computes a matching x and y.
 */
#include "support/dl_keys.h"

#include <botan/auto_rng.h>
#include <botan/bigint.h>
#include <botan/dl_group.h>
#include <botan/numthry.h>

namespace qel_test {

namespace {

pgp::mpi
mpi_of(const Botan::BigInt &v)
{
    return pgp::mpi(v.serialize());
}

// A random x in [2, q) and g^x mod p of the group.
void
group_key(const std::string &group_name, pgp::mpi &p, pgp::mpi &q, pgp::mpi &g, pgp::mpi &y,
          pgp::mpi &x)
{
    const Botan::DL_Group group = Botan::DL_Group::from_name(group_name);
    Botan::AutoSeeded_RNG rng;
    const Botan::BigInt   secret = Botan::BigInt::random_integer(rng, 2, group.get_q());
    p = mpi_of(group.get_p());
    q = mpi_of(group.get_q());
    g = mpi_of(group.get_g());
    x = mpi_of(secret);
    // Uses the same secret, g and p as stored above; otherwise x would not belong to the public
    // key.
    y = mpi_of(Botan::power_mod(group.get_g(), secret, group.get_p()));
}

} // namespace

pgp::dsa::Key
dsa_key(const KeyField &field)
{
    pgp::dsa::Key key;
    key.p = pgp::mpi(field("P"));
    key.q = pgp::mpi(field("Q"));
    key.g = pgp::mpi(field("G"));
    key.y = pgp::mpi(field("Y"));
    key.x = pgp::mpi(field("X"));
    return key;
}

pgp::eg::Key
eg_key(const KeyField &field)
{
    pgp::eg::Key key;
    key.p = pgp::mpi(field("P"));
    key.g = pgp::mpi(field("G"));
    key.y = pgp::mpi(field("Y"));
    key.x = pgp::mpi(field("X"));
    return key;
}

pgp::eg::Key
eg_on_group(const std::string &group_name)
{
    pgp::eg::Key key;
    // group_key writes the order as well, and the ElGamal key is not given one, so it lands in
    // this local.
    pgp::mpi     q;
    group_key(group_name, key.p, q, key.g, key.y, key.x);
    return key;
}

pgp::dsa::Key
dsa_on_group(const std::string &group_name)
{
    pgp::dsa::Key key;
    group_key(group_name, key.p, key.q, key.g, key.y, key.x);
    return key;
}

} // namespace qel_test
