/*
 * Sets up both generators of the requested kind or throws, so a constructed RNG holds a handle as
 * well as an object.
 */
#include "lib/crypto/rng.h"
#include "lib/exception.h"

#include <botan/auto_rng.h>
#include <botan/system_rng.h>

namespace qel {

RNG::RNG(Type type)
{
    if (botan_rng_init(&botan_handle_, type == DRBG ? "user" : nullptr)) {
        throw qel_exception(QEL_ERROR_RANDOM_GENERATOR);
    }
    try {
        if (type == DRBG) {
            botan_obj_ = std::make_unique<Botan::AutoSeeded_RNG>(1024);
        } else {
            botan_obj_ = std::make_unique<Botan::System_RNG>();
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle has to be
        // released here or it would leak.
        botan_rng_destroy(botan_handle_);
        throw qel_exception(QEL_ERROR_RANDOM_GENERATOR);
    }
}

RNG::~RNG()
{
    botan_rng_destroy(botan_handle_);
}

void
RNG::get(uint8_t *data, std::size_t len)
{
    if (botan_rng_get(botan_handle_, data, len)) {
        throw qel_exception(QEL_ERROR_RANDOM_GENERATOR);
    }
}

} // namespace qel
