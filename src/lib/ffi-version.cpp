// Versions of the library and its crypto backend, and what it supports: exported functions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/str-utils.h"
#include "lib/crypto/backend_version.h"
#include "lib/crypto/ec_curves.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/ffi-types.h"
#include "lib/ffi-version.h"
#include "lib/json-utils.h"
#include "lib/logging.h"
#include "lib/types.h"

// Who built the library and which edition it is; a build may set them on the command line.
#ifndef QEL_BUILD_ID
#define QEL_BUILD_ID "local"
#endif
#ifndef QEL_EDITION
// Both macros must expand to string literals: the full version text joins them with "." by placing
// the literals side by side.
#define QEL_EDITION "standard"
#endif

namespace {
// The three numbers and VERSION_TEXT are separate constants and must be changed together. The
// assertion below checks the numbers but not the text.
constexpr uint32_t VERSION_MAJOR = 0;
constexpr uint32_t VERSION_MINOR = 18;
constexpr uint32_t VERSION_PATCH = 1;
constexpr const char *VERSION_TEXT = "0.18.1";
// Each part gets 10 bits of the packed number, so it must stay below 2^10.
constexpr uint32_t VERSION_PART_LIMIT = 1024;

// Puts major above minor above patch, so packed versions compare in release order as plain
// integers: 0.18.1 is 18 * 1024 + 1 = 18433 and 0.19.0 is 19456. Parts are not masked here; one of
// 1024 or more would spill into its neighbour.
constexpr uint32_t
pack_version(uint32_t major, uint32_t minor, uint32_t patch)
{
    return (major << 20) | (minor << 10) | patch;
}
// Fails the build when a number above changes, so the expected value has to be updated with it.
static_assert(pack_version(VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH) == 18433);
} // namespace

// This table and those below end with a null name, which is what stops a walk such as the one in
// add_names(). A new entry goes before it.
const id_str_pair ffi_symm_alg_map[] = {
  {PGP_SA_IDEA, "IDEA"},
  {PGP_SA_TRIPLEDES, "TRIPLEDES"},
  {PGP_SA_CAST5, "CAST5"},
  {PGP_SA_BLOWFISH, "BLOWFISH"},
  {PGP_SA_AES_128, "AES128"},
  {PGP_SA_AES_192, "AES192"},
  {PGP_SA_AES_256, "AES256"},
  {PGP_SA_TWOFISH, "TWOFISH"},
  {PGP_SA_CAMELLIA_128, "CAMELLIA128"},
  {PGP_SA_CAMELLIA_192, "CAMELLIA192"},
  {PGP_SA_CAMELLIA_256, "CAMELLIA256"},
  {PGP_SA_SM4, "SM4"},
  {0, nullptr},
};

// "None" is an entry like the others, so it is listed and reported as supported.
const id_str_pair ffi_aead_alg_map[] = {
  {PGP_AEAD_NONE, "None"},
  {PGP_AEAD_EAX, "EAX"},
  {PGP_AEAD_OCB, "OCB"},
  {0, nullptr},
};

// Several ids share a name; a name maps back to the first of them.
const id_str_pair ffi_pubkey_alg_map[] = {
  {PGP_PKA_RSA, "RSA"},
  {PGP_PKA_RSA_ENCRYPT_ONLY, "RSA"},
  {PGP_PKA_RSA_SIGN_ONLY, "RSA"},
  {PGP_PKA_ELGAMAL, "ELGAMAL"},
  {PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN, "ELGAMAL"},
  {PGP_PKA_DSA, "DSA"},
  {PGP_PKA_ECDH, "ECDH"},
  {PGP_PKA_ECDSA, "ECDSA"},
  {PGP_PKA_EDDSA, "EDDSA"},
  {PGP_PKA_SM2, "SM2"},
  {PGP_PKA_KYBER768_X25519, "ML-KEM-768+X25519"},
  {0, nullptr},
};

// Being named here does not make a hash usable: ffi_hash_usable() decides that, and it leaves out
// SM3.
const id_str_pair ffi_hash_alg_map[] = {
  {PGP_HASH_MD5, "MD5"},
  {PGP_HASH_SHA1, "SHA1"},
  {PGP_HASH_RIPEMD, "RIPEMD160"},
  {PGP_HASH_SHA256, "SHA256"},
  {PGP_HASH_SHA384, "SHA384"},
  {PGP_HASH_SHA512, "SHA512"},
  {PGP_HASH_SHA224, "SHA224"},
  {PGP_HASH_SHA3_256, "SHA3-256"},
  {PGP_HASH_SHA3_512, "SHA3-512"},
  {PGP_HASH_SM3, "SM3"},
  {0, nullptr},
};

const id_str_pair ffi_z_alg_map[] = {
  {PGP_C_NONE, "Uncompressed"},
  {PGP_C_ZIP, "ZIP"},
  {PGP_C_ZLIB, "ZLIB"},
  {PGP_C_BZIP2, "BZip2"},
  {0, nullptr},
};

const id_str_pair ffi_sig_type_map[] = {
  {PGP_SIG_BINARY, "binary"},
  {PGP_SIG_TEXT, "text"},
  {PGP_SIG_STANDALONE, "standalone"},
  {PGP_CERT_GENERIC, "certification (generic)"},
  {PGP_CERT_PERSONA, "certification (persona)"},
  {PGP_CERT_CASUAL, "certification (casual)"},
  {PGP_CERT_POSITIVE, "certification (positive)"},
  {PGP_SIG_SUBKEY, "subkey binding"},
  {PGP_SIG_PRIMARY, "primary key binding"},
  {PGP_SIG_DIRECT, "direct"},
  {PGP_SIG_REV_KEY, "key revocation"},
  {PGP_SIG_REV_SUBKEY, "subkey revocation"},
  {PGP_SIG_REV_CERT, "certification revocation"},
  {PGP_SIG_TIMESTAMP, "timestamp"},
  {PGP_SIG_3RD_PARTY, "third-party"},
  {0, nullptr},
};

// The last entry gives a code its name, but fill_revocation_reason() does not take it: that
// function accepts the four names before it.
const id_str_pair ffi_revocation_code_map[] = {
  {PGP_REVOCATION_NO_REASON, "no"},
  {PGP_REVOCATION_SUPERSEDED, "superseded"},
  {PGP_REVOCATION_COMPROMISED, "compromised"},
  {PGP_REVOCATION_RETIRED, "retired"},
  {PGP_REVOCATION_NO_LONGER_VALID, "no longer valid"},
  {0, nullptr},
};

// The ids also appear in ffi_sig_type_map under longer names; the short forms here stand for the
// certification kind alone.
const id_str_pair ffi_cert_type_map[] = {
  {PGP_CERT_GENERIC, "generic"},
  {PGP_CERT_PERSONA, "persona"},
  {PGP_CERT_CASUAL, "casual"},
  {PGP_CERT_POSITIVE, "positive"},
  {0, nullptr},
};

const id_str_pair ffi_key_server_prefs_map[] = {
  {0x80, "no-modify"},
  {0, nullptr},
};

const id_str_pair ffi_s2k_type_map[] = {
  {PGP_S2KS_SIMPLE, "Simple"},
  {PGP_S2KS_SALTED, "Salted"},
  {PGP_S2KS_ITERATED_AND_SALTED, "Iterated and salted"},
  {0, nullptr},
};

const id_str_pair ffi_cipher_mode_map[] = {
  {PGP_CIPHER_MODE_CFB, "CFB"},
  {PGP_CIPHER_MODE_CBC, "CBC"},
  {PGP_CIPHER_MODE_OCB, "OCB"},
  {0, nullptr},
};

bool
ffi_hash_usable(int alg) noexcept
{
    // A bit set indexed by algorithm id: bits 1 to 3, 8 to 12 and 14 are on, which gives 0x5F0E.
    // The assertion also catches a changed enum value.
    constexpr uint32_t usable = (1u << PGP_HASH_MD5) | (1u << PGP_HASH_SHA1) |
                                (1u << PGP_HASH_RIPEMD) | (1u << PGP_HASH_SHA256) |
                                (1u << PGP_HASH_SHA384) | (1u << PGP_HASH_SHA512) |
                                (1u << PGP_HASH_SHA224) | (1u << PGP_HASH_SHA3_256) |
                                (1u << PGP_HASH_SHA3_512);
    static_assert(usable == 0x5F0E);
    // The range test comes first because shifting by a negative or too large count is undefined.
    // Id 8 gives 0x5F0E >> 8 = 0x5F, whose low bit is set; id 13 is in range but gives 2, whose
    // low bit is clear.
    return alg > 0 && alg < 15 && ((usable >> alg) & 1);
}

bool
ffi_pubkey_supported(int alg) noexcept
{
    // Needs 64 bits because the ML-KEM-768+X25519 id is 35. The other bits are 1, 16 to 19 and 22.
    // Ids that merely share a name, such as the sign-only RSA one, are not in the set, and neither
    // is SM2.
    constexpr uint64_t supported = (1ull << PGP_PKA_RSA) | (1ull << PGP_PKA_ELGAMAL) |
                                   (1ull << PGP_PKA_DSA) | (1ull << PGP_PKA_ECDH) |
                                   (1ull << PGP_PKA_ECDSA) | (1ull << PGP_PKA_EDDSA) |
                                   (1ull << PGP_PKA_KYBER768_X25519);
    static_assert(supported == 0x8004F0002ull);
    return alg > 0 && alg < 36 && ((supported >> alg) & 1);
}

// The text is a constant of the library: the caller must not free it.
extern "C" QEL_API const char *
qel_version_string()
{
    return VERSION_TEXT;
}

extern "C" QEL_API const char *
qel_version_string_full()
{
    // Built once: the backend's version is known only at run time.
    try {
        // A function-local static is initialised once even when threads race for the first call.
        // If building it throws, it stays uninitialised and the next call tries again. The result
        // reads "0.18.1.local.standard." followed by the backend's name and version, when the
        // build sets neither macro.
        static const std::string full = std::string(VERSION_TEXT) + "." QEL_BUILD_ID "." QEL_EDITION
                                        "." + qel::backend_string() + "." +
                                        qel::backend_version();
        return full.c_str();
    } catch (...) {
        // Out of memory at the first call: the short text is better than no answer.
        return VERSION_TEXT;
    }
}

extern "C" QEL_API uint32_t
qel_version()
{
    return pack_version(VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH);
}

// Lets callers compare against qel_version(): 18433 is at least qel_version_for(0, 18, 0) = 18432.
// The error answer 0 is also the packed form of 0.0.0.
extern "C" QEL_API uint32_t
qel_version_for(uint32_t major, uint32_t minor, uint32_t patch)
{
    // Without this test 0.1024.0 would pack to the same number as 1.0.0.
    if (major >= VERSION_PART_LIMIT || minor >= VERSION_PART_LIMIT ||
        patch >= VERSION_PART_LIMIT) {
        QEL_LOG("invalid version, out of range: %u.%u.%u", major, minor, patch);
        return 0;
    }
    return pack_version(major, minor, patch);
}

extern "C" QEL_API uint32_t
qel_version_major(uint32_t version)
{
    // The mask drops the top two bits, which a properly packed version leaves at zero.
    return (version >> 20) & 0x3FF;
}

extern "C" QEL_API uint32_t
qel_version_minor(uint32_t version)
{
    // For 18433 the shift gives 18, the minor part; the mask would remove the major part above it.
    return (version >> 10) & 0x3FF;
}

extern "C" QEL_API uint32_t
qel_version_patch(uint32_t version)
{
    return version & 0x3FF;
}

extern "C" QEL_API uint64_t
qel_version_commit_timestamp()
{
    return 0;
}

extern "C" QEL_API const char *
qel_backend_string()
{
    return qel::backend_string();
}

extern "C" QEL_API const char *
qel_backend_version()
{
    return qel::backend_version();
}

namespace {

// None stands for a type name that was not recognised; the exported functions turn it into an
// error before any other use.
enum class Kind { None, Symm, Aead, ProtMode, PubKey, Hash, Comp, Curve };

Kind
feature_kind(const char *type)
{
    static const struct {
        const char *name;
        Kind        kind;
    } kinds[] = {
      {"symmetric algorithm", Kind::Symm},
      {"aead algorithm", Kind::Aead},
      {"protection mode", Kind::ProtMode},
      {"public key algorithm", Kind::PubKey},
      {"hash algorithm", Kind::Hash},
      {"compression algorithm", Kind::Comp},
      {"elliptic curve", Kind::Curve},
    };
    // Falls through to Kind::None when no name matches. `type` must not be null, which both
    // callers check first.
    for (const auto &k : kinds) {
        if (qel::str_case_eq(k.name, type)) {
            return k.kind;
        }
    }
    return Kind::None;
}

constexpr const char *PROT_MODE_CFB = "CFB";

bool
in_table(const id_str_pair table[], const char *name)
{
    // -1 marks a missing name, because 0 can be a real id, as it is for uncompressed data.
    return id_str_pair::lookup(table, name, -1) != -1;
}

// Uses the same tables and tests as list_names(), so a query by name and the list agree; a change
// to one needs the same change in the other.
bool
name_supported(Kind kind, const char *name)
{
    switch (kind) {
    case Kind::Symm:
        return pgp_is_sa_supported(id_str_pair::lookup(ffi_symm_alg_map, name, PGP_SA_UNKNOWN),
                                   true);
    case Kind::Aead:
        return in_table(ffi_aead_alg_map, name);
    case Kind::ProtMode:
        return qel::str_case_eq(name, PROT_MODE_CFB);
    case Kind::PubKey:
        // "RSA" and "ELGAMAL" look up as the first id with that name, which is the one in the
        // supported set. An unknown name gives 0, which is refused.
        return ffi_pubkey_supported(id_str_pair::lookup(ffi_pubkey_alg_map, name, 0));
    case Kind::Hash:
        return ffi_hash_usable(id_str_pair::lookup(ffi_hash_alg_map, name, 0));
    case Kind::Comp:
        return in_table(ffi_z_alg_map, name);
    case Kind::Curve:
        return pgp::ec::Curve::is_supported(pgp::ec::Curve::by_name(name));
    default:
        return false;
    }
}

// Adds the table's names in order, each once, that `keep` accepts by id.
template <typename Keep>
bool
add_names(qel::json::Value &arr, const id_str_pair table[], Keep keep)
{
    for (const id_str_pair *p = table; p->str; p++) {
        // A name maps back to its first id, so a later entry with the same name fails the second
        // test. The encrypt-only RSA entry finds the general RSA id instead of its own and is
        // skipped, which leaves one "RSA" in the list.
        if (!keep(p->id) || id_str_pair::lookup(table, p->str, -1) != p->id) {
            continue;
        }
        if (!qel::json::array_add(arr, p->str)) {
            return false;
        }
    }
    return true;
}

// Fills `arr` with the names of one kind. On failure the array may hold part of the list, and the
// caller drops it.
qel_result_t
list_names(Kind kind, qel::json::Value &arr)
{
    bool ok = true;
    auto all = [](int) { return true; };
    switch (kind) {
    case Kind::Symm:
        ok = add_names(arr, ffi_symm_alg_map, [](int id) { return pgp_is_sa_supported(id, true); });
        break;
    case Kind::Aead:
        ok = add_names(arr, ffi_aead_alg_map, all);
        break;
    case Kind::ProtMode:
        ok = qel::json::array_add(arr, PROT_MODE_CFB);
        break;
    case Kind::PubKey:
        ok = add_names(arr, ffi_pubkey_alg_map, ffi_pubkey_supported);
        break;
    case Kind::Hash:
        ok = add_names(arr, ffi_hash_alg_map, ffi_hash_usable);
        break;
    case Kind::Comp:
        ok = add_names(arr, ffi_z_alg_map, all);
        break;
    case Kind::Curve:
        // Curves are walked by id rather than through a table here, from P-256 up to but not
        // including PGP_CURVE_MAX.
        for (int id = PGP_CURVE_NIST_P_256; id < PGP_CURVE_MAX; id++) {
            auto curve = pgp::ec::Curve::get(static_cast<pgp_curve_t>(id));
            // An id in the range without a curve record means that the enum and the curve list
            // disagree; that is reported instead of being skipped.
            if (!curve) {
                return QEL_ERROR_BAD_STATE;
            }
            if (curve->supported && !qel::json::array_add(arr, curve->openpgp_name)) {
                ok = false;
                // Leaves the loop alone; the `break` after it ends the case, and the cleared `ok`
                // becomes the error below.
                break;
            }
        }
        break;
    default:
        return QEL_ERROR_BAD_PARAMETERS;
    }
    return ok ? QEL_SUCCESS : QEL_ERROR_OUT_OF_MEMORY;
}

} // namespace

// An unknown type is an error, but an unknown name within a known type is a success with
// `*supported` false.
extern "C" QEL_API qel_result_t
qel_supports_feature(const char *type, const char *name, bool *supported)
try {
    if (!type || !name || !supported) {
        return QEL_ERROR_NULL_POINTER;
    }
    Kind kind = feature_kind(type);
    if (kind == Kind::None) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    *supported = name_supported(kind, name);
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_supported_features(const char *type, char **result)
try {
    if (!type || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    Kind kind = feature_kind(type);
    if (kind == Kind::None) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::json::Value arr = qel::json::Value::array();
    qel_result_t     ret = list_names(kind, arr);
    // `*result` is not written on this or any other failure.
    if (ret) {
        return ret;
    }
    std::string text = qel::json::dump_pretty(arr);
    // The copy comes from malloc(), outlives `text` and belongs to the caller.
    char *      copy = strdup(text.c_str());
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    *result = copy;
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_calculate_iterations(const char *hash, size_t msec, size_t *iterations)
try {
    if (!hash || !iterations) {
        return QEL_ERROR_NULL_POINTER;
    }
    // An unknown name gives PGP_HASH_UNKNOWN, and the usability test is made before the cast, so
    // the calibration runs with a usable hash.
    int alg = id_str_pair::lookup(ffi_hash_alg_map, hash, PGP_HASH_UNKNOWN);
    if (!ffi_hash_usable(alg)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // A trial time of 0 is the calibration's own default.
    *iterations = pgp_s2k_compute_iters(static_cast<pgp_hash_alg_t>(alg), msec, 0);
    return QEL_SUCCESS;
}
FFI_GUARD
