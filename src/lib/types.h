// OpenPGP registry numbers and the small enumerations shared by every layer.
#ifndef QEL_LIB_TYPES_H
#define QEL_LIB_TYPES_H

#include <cstdint>

// Names the numbers that packets and the library's own tables use, as unscoped enums in the global
// namespace, which is why the enumerators carry prefixes. Each enum fixes its underlying type, so
// casting a packet byte to one of the byte-wide enums is well defined even when no enumerator has
// that value; a switch over them therefore needs a path for unlisted values. Numbers that appear
// in packets cannot be renumbered without misreading existing data. The struct at the end holds
// check results as three flags that its methods set together.
typedef enum : uint8_t {
    PGP_PKA_NOTHING = 0,
    PGP_PKA_RSA = 1,
    PGP_PKA_RSA_ENCRYPT_ONLY = 2,
    PGP_PKA_RSA_SIGN_ONLY = 3,
    PGP_PKA_ELGAMAL = 16,
    PGP_PKA_DSA = 17,
    PGP_PKA_ECDH = 18,
    PGP_PKA_ECDSA = 19,
    PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN = 20,
    PGP_PKA_EDDSA = 22,
    PGP_PKA_KYBER768_X25519 = 35,
    PGP_PKA_SM2 = 99,
} pgp_pubkey_alg_t;

typedef enum : uint8_t {
    PGP_HASH_UNKNOWN = 0,
    PGP_HASH_MD5 = 1,
    PGP_HASH_SHA1 = 2,
    PGP_HASH_RIPEMD = 3,
    PGP_HASH_SHA256 = 8,
    PGP_HASH_SHA384 = 9,
    PGP_HASH_SHA512 = 10,
    PGP_HASH_SHA224 = 11,
    PGP_HASH_SHA3_256 = 12,
    PGP_HASH_SHA3_512 = 14,
    PGP_HASH_SM3 = 105,
} pgp_hash_alg_t;

// Zero means plaintext here, not unknown, so a zero-initialized variable reads as no encryption;
// the unknown marker is 255.
typedef enum : uint8_t {
    PGP_SA_PLAINTEXT = 0,
    PGP_SA_IDEA = 1,
    PGP_SA_TRIPLEDES = 2,
    PGP_SA_CAST5 = 3,
    PGP_SA_BLOWFISH = 4,
    PGP_SA_AES_128 = 7,
    PGP_SA_AES_192 = 8,
    PGP_SA_AES_256 = 9,
    PGP_SA_TWOFISH = 10,
    PGP_SA_CAMELLIA_128 = 11,
    PGP_SA_CAMELLIA_192 = 12,
    PGP_SA_CAMELLIA_256 = 13,
    PGP_SA_SM4 = 105,
    PGP_SA_UNKNOWN = 255,
} pgp_symm_alg_t;

// As with the ciphers, zero is a meaningful value (no AEAD) and 255 marks an unknown algorithm.
typedef enum : uint8_t {
    PGP_AEAD_NONE = 0,
    PGP_AEAD_EAX = 1,
    PGP_AEAD_OCB = 2,
    PGP_AEAD_UNKNOWN = 255,
} pgp_aead_alg_t;

// Block-cipher mode of secret-key protection; 0 is read as CFB.
typedef enum : uint32_t {
    PGP_CIPHER_MODE_NONE = 0,
    PGP_CIPHER_MODE_CFB = 1,
    PGP_CIPHER_MODE_CBC = 2,
    PGP_CIPHER_MODE_OCB = 3,
} pgp_cipher_mode_t;

typedef enum : uint8_t {
    PGP_C_NONE = 0,
    PGP_C_ZIP = 1,
    PGP_C_ZLIB = 2,
    PGP_C_BZIP2 = 3,
    PGP_C_UNKNOWN = 255,
} pgp_compression_type_t;

typedef enum : int {
    PGP_PKT_RESERVED = 0,
    PGP_PKT_PK_SESSION_KEY = 1,
    PGP_PKT_SIGNATURE = 2,
    PGP_PKT_SK_SESSION_KEY = 3,
    PGP_PKT_ONE_PASS_SIG = 4,
    PGP_PKT_SECRET_KEY = 5,
    PGP_PKT_PUBLIC_KEY = 6,
    PGP_PKT_SECRET_SUBKEY = 7,
    PGP_PKT_COMPRESSED = 8,
    PGP_PKT_SE_DATA = 9,
    PGP_PKT_MARKER = 10,
    PGP_PKT_LITDATA = 11,
    PGP_PKT_TRUST = 12,
    PGP_PKT_USER_ID = 13,
    PGP_PKT_PUBLIC_SUBKEY = 14,
    PGP_PKT_USER_ATTR = 17,
    PGP_PKT_SE_IP_DATA = 18,
    PGP_PKT_MDC = 19,
    PGP_PKT_AEAD_ENCRYPTED = 20,
} pgp_pkt_type_t;

// Signature::is_cert() relies on the four certification types differing only in their low two
// bits. Zero is a real type, so a zero-initialized field reads as a binary signature.
typedef enum : uint8_t {
    PGP_SIG_BINARY = 0x00,
    PGP_SIG_TEXT = 0x01,
    PGP_SIG_STANDALONE = 0x02,
    PGP_CERT_GENERIC = 0x10,
    PGP_CERT_PERSONA = 0x11,
    PGP_CERT_CASUAL = 0x12,
    PGP_CERT_POSITIVE = 0x13,
    PGP_SIG_SUBKEY = 0x18,
    PGP_SIG_PRIMARY = 0x19,
    PGP_SIG_DIRECT = 0x1F,
    PGP_SIG_REV_KEY = 0x20,
    PGP_SIG_REV_SUBKEY = 0x28,
    PGP_SIG_REV_CERT = 0x30,
    PGP_SIG_TIMESTAMP = 0x40,
    PGP_SIG_3RD_PARTY = 0x50,
} pgp_sig_type_t;

// Reason code of a revocation-reason subpacket.
typedef enum : uint8_t {
    // Being zero, this is also the code of a default-constructed Revocation.
    PGP_REVOCATION_NO_REASON = 0,
    PGP_REVOCATION_SUPERSEDED = 1,
    PGP_REVOCATION_COMPROMISED = 2,
    PGP_REVOCATION_RETIRED = 3,
    PGP_REVOCATION_NO_LONGER_VALID = 0x20,
} pgp_revocation_type_t;

// Index into the elliptic-curve table; PGP_CURVE_MAX is what failed lookups return.
typedef enum : int {
    PGP_CURVE_UNKNOWN = 0,
    PGP_CURVE_NIST_P_256 = 1,
    PGP_CURVE_NIST_P_384 = 2,
    PGP_CURVE_NIST_P_521 = 3,
    PGP_CURVE_ED25519 = 4,
    PGP_CURVE_25519 = 5,
    PGP_CURVE_BP256 = 6,
    PGP_CURVE_BP384 = 7,
    PGP_CURVE_BP512 = 8,
    PGP_CURVE_P256K1 = 9,
    PGP_CURVE_SM2_P_256 = 10,
    // Has to stay one above the last curve: a curve added with index 11 would otherwise be
    // indistinguishable from a failed lookup.
    PGP_CURVE_MAX = 11,
} pgp_curve_t;

// Single bits that can be combined in one byte: a key that certifies and signs has 0x01 | 0x02 =
// 0x03.
typedef enum : uint8_t {
    PGP_KF_NONE = 0x00,
    PGP_KF_CERTIFY = 0x01,
    PGP_KF_SIGN = 0x02,
    PGP_KF_ENCRYPT_COMMS = 0x04,
    PGP_KF_ENCRYPT_STORAGE = 0x08,
    PGP_KF_SPLIT = 0x10,
    PGP_KF_AUTH = 0x20,
    PGP_KF_SHARED = 0x80,
    // A mask of two bits, 0x0C. A non-zero AND means at least one encryption use: flags 0x06 give
    // 0x04. Requiring both uses takes a comparison with the whole mask.
    PGP_KF_ENCRYPT = PGP_KF_ENCRYPT_COMMS | PGP_KF_ENCRYPT_STORAGE,
} pgp_key_flags_t;

// Consecutive numbers, not bits, so they cannot be combined: 1 | 2 would give 3, which is
// decryption.
typedef enum : int {
    PGP_OP_UNKNOWN = 0,
    PGP_OP_ADD_SUBKEY = 1,
    PGP_OP_SIGN = 2,
    PGP_OP_DECRYPT = 3,
    PGP_OP_UNLOCK = 4,
    PGP_OP_PROTECT = 5,
    PGP_OP_UNPROTECT = 6,
    PGP_OP_DECRYPT_SYM = 7,
    PGP_OP_ENCRYPT_SYM = 8,
    PGP_OP_VERIFY = 9,
    PGP_OP_ADD_USERID = 10,
    PGP_OP_G10_PUBKEY = 11,
    PGP_OP_ENCRYPT = 12,
    PGP_OP_CERTIFY = 13,
} pgp_op_t;

typedef enum : uint8_t {
    PGP_V2 = 2,
    PGP_V3 = 3,
    PGP_V4 = 4,
    PGP_V5 = 5,
    PGP_V6 = 6,
} pgp_version_t;

// Version of a public-key encrypted session-key packet.
typedef enum : uint8_t {
    PGP_PKSK_V3 = 3,
    PGP_PKSK_V6 = 6,
} pgp_pkesk_version_t;

// The last check of key material, and the validity of a key.
struct pgp_validity_t {
    // Separates a failed check from one not yet made: valid is false in both cases, but validated
    // is true only after a check.
    bool validated{};
    bool valid{};
    bool expired{};

    // Clears expired as well, so a caller that records expiry has to do it after this call.
    void mark_valid()
    {
        validated = true;
        valid = true;
        expired = false;
    }
    // Restores the freshly constructed state, in which nothing is known about the key.
    void reset()
    {
        validated = false;
        valid = false;
        expired = false;
    }
};

#endif
