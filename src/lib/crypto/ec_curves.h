// The elliptic-curve table: one entry per pgp_curve_t, tying the OID of key packets, the name
// users type and the name Botan knows together.
#ifndef QEL_CRYPTO_EC_CURVES_H
#define QEL_CRYPTO_EC_CURVES_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include "lib/types.h"

namespace pgp {
namespace ec {

struct Curve {
    pgp_curve_t id;
    std::size_t bitlen;
    // DER contents octets of the OID, without tag and length: the bytes key packets carry.
    std::vector<uint8_t> oid;
    const char *         backend_name;
    const char *         openpgp_name;
    bool                 supported;
    // Domain parameters as "0x..." hex texts (null where absent); only the key grip reads them.
    const char *p;
    const char *a;
    const char *b;
    const char *n;
    const char *gx;
    const char *gy;
    const char *h;

    // Curve byte size: the length of a coordinate or of a short-Weierstrass scalar.
    std::size_t bytes() const noexcept { return (bitlen + 7) / 8; }

    // First entry (0 included) with exactly these OID bytes; PGP_CURVE_MAX when none.
    static pgp_curve_t by_OID(const std::vector<uint8_t> &oid);
    // Entry 1..10 whose OpenPGP name matches ignoring ASCII case; PGP_CURVE_MAX when none.
    static pgp_curve_t by_name(const char *name);
    // Null for PGP_CURVE_UNKNOWN and anything past the table.
    static const Curve *get(pgp_curve_t curve_id);
    static bool         is_supported(pgp_curve_t curve_id);
    // Whether a key of `alg` may live on `curve_id`. Does not look at `supported`.
    static bool alg_allows(pgp_pubkey_alg_t alg, pgp_curve_t curve_id);
};

// Indexed by pgp_curve_t; entry 0 is the nameless "unknown" entry.
extern const Curve ec_curves[PGP_CURVE_MAX];

} // namespace ec
} // namespace pgp

#endif
