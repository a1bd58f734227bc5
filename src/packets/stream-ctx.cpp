// The operation context: password entries and the release of what the context owns.
#include "packets/stream-ctx.h"

#include <cstring>

#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"

qel_symmetric_pass_info_t::qel_symmetric_pass_info_t(const qel_symmetric_pass_info_t &src)
    : s2k(src.s2k), s2k_cipher(src.s2k_cipher)
{
    std::memcpy(key, src.key, sizeof(key));
}

qel_symmetric_pass_info_t &
qel_symmetric_pass_info_t::operator=(const qel_symmetric_pass_info_t &src)
{
    if (this == &src) {
        return *this;
    }
    s2k = src.s2k;
    s2k_cipher = src.s2k_cipher;
    std::memcpy(key, src.key, sizeof(key));
    return *this;
}

qel_symmetric_pass_info_t::~qel_symmetric_pass_info_t()
{
    secure_clear(key, sizeof(key));
}

qel_ctx_t::~qel_ctx_t()
{
    // Signers, then passwords (each entry wipes its key), recipients and the file name.
    signers.clear();
    passwords.clear();
    recipients.clear();
    filename.clear();
}

qel_result_t
qel_ctx_t::add_encryption_password(const std::string &password,
                                   pgp_hash_alg_t     halg,
                                   pgp_symm_alg_t     ealg,
                                   uint64_t           iterations)
{
    // The local entry wipes its key bytes whichever way this returns.
    qel_symmetric_pass_info_t info;
    info.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    info.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    info.s2k.hash_alg = halg;
    if (!ctx) {
        QEL_LOG("no security context");
        return QEL_ERROR_BAD_STATE;
    }
    ctx->rng.get(info.s2k.salt, pgp_s2k_t::salt_size(info.s2k.specifier));

    if (!iterations) {
        iterations = ctx->s2k_iterations(halg);
    }
    if (!iterations) {
        QEL_LOG("no iteration count for hash %d", static_cast<int>(halg));
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The one-byte coding tops out at PGP_S2K_MAX_ITERATIONS: a larger count cannot be written,
    // and lowering it behind the caller's back would weaken the protection asked for.
    if (iterations > PGP_S2K_MAX_ITERATIONS) {
        QEL_LOG("iteration count %llu is above the largest that can be coded (%u)",
                static_cast<unsigned long long>(iterations), PGP_S2K_MAX_ITERATIONS);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    info.s2k.iterations = pgp_s2k_encode_iterations(static_cast<std::size_t>(iterations));
    info.s2k_cipher = ealg;

    if (!pgp_s2k_derive_key(&info.s2k, password.c_str(), info.key, sizeof(info.key))) {
        return QEL_ERROR_UNKNOWN;
    }
    passwords.push_back(info);
    return QEL_SUCCESS;
}
