/*
 * Owns one Botan number and converts it from and to big-endian OpenPGP integers; without a handle,
 * the length is 0 and the conversions return false.
 */
#include "lib/crypto/bn.h"
#include "lib/logging.h"

namespace qel {

bn::bn()
{
    if (botan_mp_init(&mp_)) {
        mp_ = nullptr;
    }
}

bn::bn(const pgp::mpi &val)
{
    if (botan_mp_init(&mp_)) {
        mp_ = nullptr;
        return;
    }
    if (botan_mp_from_bin(mp_, val.data(), val.size())) {
        botan_mp_destroy(mp_);
        mp_ = nullptr;
    }
}

bn::~bn()
{
    if (mp_) {
        botan_mp_destroy(mp_);
    }
}

std::size_t
bn::bytes() const
{
    std::size_t bits = 0;
    if (!mp_ || botan_mp_num_bits(mp_, &bits)) {
        QEL_LOG("botan_mp_num_bits failed.");
        return 0;
    }
    // Rounds up to whole bytes: 9 bits give 16 / 8 = 2.
    return (bits + 7) / 8;
}

bool
bn::mpi(pgp::mpi &res) const
{
    std::size_t len = bytes();
    if (len > 2048) {
        QEL_LOG("Too large MPI.");
        res.resize(0);
        return false;
    }
    res.resize(len);
    return mp_ && !botan_mp_to_bin(mp_, res.data());
}

// No length is passed, so `b` must have room for bytes() bytes.
bool
bn::bin(uint8_t *b) const
{
    return b && mp_ && !botan_mp_to_bin(mp_, b);
}

} // namespace qel
