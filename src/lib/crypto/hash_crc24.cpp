/*
 * Computes a CRC-24 through a Botan hash object that serves for a single checksum. finish()
 * releases the object, so a later add() or finish() throws QEL_ERROR_NULL_POINTER, whereas a
 * second Hash_Botan::finish returns quietly.
 */
#include "lib/crypto/hash_crc24.h"

#include <botan/hash.h>
#include "lib/exception.h"
#include "lib/logging.h"

namespace qel {

std::unique_ptr<CRC24>
CRC24::create()
{
    return std::make_unique<CRC24_Botan>();
}

CRC24_Botan::CRC24_Botan()
{
    fn_ = Botan::HashFunction::create("CRC24");
    if (!fn_) {
        QEL_LOG("Error creating CRC24 object");
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
}

CRC24_Botan::~CRC24_Botan() = default;

void
CRC24_Botan::add(const void *buf, std::size_t len)
{
    if (!fn_) {
        throw qel_exception(QEL_ERROR_NULL_POINTER);
    }
    fn_->update(static_cast<const uint8_t *>(buf), len);
}

std::array<uint8_t, 3>
CRC24_Botan::finish()
{
    if (!fn_) {
        throw qel_exception(QEL_ERROR_NULL_POINTER);
    }
    std::array<uint8_t, 3> crc{};
    fn_->final(crc.data());
    fn_.reset();
    return crc;
}

} // namespace qel
