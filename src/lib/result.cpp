// Texts of the result codes; every layer reports them, the C interface exports them.
#include "qel/qel.h"

// Returns a string literal for whatever value comes in, so the result is never null, stays valid
// for the life of the program and must not be freed or modified. Nothing is allocated and no state
// is touched, which lets error paths call it even when memory has run out. The C linkage keeps the
// name callable from C.
extern "C" QEL_API const char *
qel_result_to_string(qel_result_t result)
{
    switch (result) {
    case QEL_SUCCESS: return "Success";
    // A code in its own right, reported as "Unknown error"; a value without a case gets the
    // different text at the end of the switch, so the two can be told apart in a log.
    case QEL_ERROR_UNKNOWN: return "Unknown error";
    case QEL_ERROR_BAD_FORMAT: return "Bad format";
    case QEL_ERROR_BAD_PARAMETERS: return "Bad parameters";
    case QEL_ERROR_NOT_IMPLEMENTED: return "Not implemented";
    case QEL_ERROR_NOT_SUPPORTED: return "Not supported";
    case QEL_ERROR_OUT_OF_MEMORY: return "Out of memory";
    case QEL_ERROR_BUFFER_TOO_SHORT: return "Buffer too short";
    case QEL_ERROR_NULL_POINTER: return "Null pointer";
    case QEL_ERROR_NOT_FOUND: return "Not found";

    case QEL_ERROR_FILE_ACCESS: return "Error accessing file";
    case QEL_ERROR_FILE_READ: return "Error reading file";
    case QEL_ERROR_FILE_WRITE: return "Error writing file";

    case QEL_ERROR_BAD_STATE: return "Bad state";
    case QEL_ERROR_INVALID_MAC: return "Invalid MAC";
    case QEL_ERROR_INVALID_SIGNATURE: return "Invalid signature";
    case QEL_ERROR_KEY_GENERATION: return "Error during key generation";
    case QEL_ERROR_BAD_PASSWORD: return "Bad password";
    case QEL_ERROR_KEY_NOT_FOUND: return "Key not found";
    case QEL_ERROR_NO_SUITABLE_KEY: return "No suitable key";
    case QEL_ERROR_DECRYPTION_FAILED: return "Decryption failed";
    case QEL_ERROR_ENCRYPTION_FAILED: return "Encryption failed";
    case QEL_ERROR_RANDOM_GENERATOR: return "Failure of random number generator";
    case QEL_ERROR_SIGNING_FAILED: return "Signing failed";
    case QEL_ERROR_NO_SIGNATURES_FOUND: return "No signatures found cannot verify";
    // Not the same code as QEL_ERROR_SIG_EXPIRED further down. Their texts differ too, so a
    // message shows which of the two was reported.
    case QEL_ERROR_EXPIRED_SIGNATURE: return "Expired signature";
    case QEL_ERROR_VERIFICATION_FAILED: return "Signature verification failed cannot verify";
    case QEL_ERROR_UNKNOWN_SIGNATURE: return "Unknown signature";

    // Running short of data and reaching the end of input have separate codes, this one and
    // QEL_ERROR_EOF, so a caller must test for both if it treats them alike.
    case QEL_ERROR_NOT_ENOUGH_DATA: return "Not enough data";
    case QEL_ERROR_UNKNOWN_TAG: return "Unknown tag";
    case QEL_ERROR_PACKET_NOT_CONSUMED: return "Packet not consumed";
    case QEL_ERROR_NO_USERID: return "No userid";
    case QEL_ERROR_EOF: return "EOF detected";

    // From here on the codes name the particular reason a signature was turned down, where
    // QEL_ERROR_INVALID_SIGNATURE and QEL_ERROR_VERIFICATION_FAILED above give just the outcome.
    case QEL_ERROR_SIG_ERROR: return "Signature error";
    case QEL_ERROR_SIG_PARSE_ERROR: return "Signature parse error";
    case QEL_ERROR_SIG_SIGNER_UNTRUSTED: return "Signer key is not trusted";
    case QEL_ERROR_SIG_PUB_ALG_MISMATCH: return "Public key algorithm mismatch";
    case QEL_ERROR_SIG_WEAK_HASH: return "Signature uses a weak hash algorithm";
    case QEL_ERROR_SIG_HASH_ALG_MISMATCH: return "Hash algorithm mismatch";
    case QEL_ERROR_SIG_HASH_LEFT_BITS: return "Hash left 16 bits mismatch";
    case QEL_ERROR_SIG_FROM_FUTURE: return "Signature was created in the future";
    case QEL_ERROR_SIG_EXPIRED: return "Signature has expired";
    case QEL_ERROR_SIG_OLDER_THAN_KEY: return "Signature is older than the signing key";
    case QEL_ERROR_SIG_AFTER_KEY_EXPIRY: return "Signature made after key expiration";
    case QEL_ERROR_SIG_ISSUER_FP_MISMATCH: return "Issuer fingerprint mismatch";
    case QEL_ERROR_SIG_UNKNOWN_CRITICAL: return "Unknown critical notation";
    case QEL_ERROR_SIG_NOT_DOCUMENT: return "Not a document signature";
    // A signature that names no signer at all, as opposed to the next code, where the signer's key
    // is what is lacking.
    case QEL_ERROR_SIG_NO_SIGNER_ID: return "Signature has no signer key id";
    case QEL_ERROR_SIG_NO_SIGNER_KEY: return "Signature refers to no signer key";
    case QEL_ERROR_SIG_HASH_CONTEXT: return "Failed to get hash context";
    case QEL_ERROR_SIG_WRONG_KEY_SIG_TYPE: return "Wrong key signature type";
    case QEL_ERROR_SIG_USERID_NOT_FOUND: return "Userid not found";
    case QEL_ERROR_SIG_WRONG_BINDING: return "Wrong binding signature";
    case QEL_ERROR_SIG_WRONG_DIRECT: return "Wrong direct key signature";
    case QEL_ERROR_SIG_WRONG_REVOCATION: return "Wrong revocation signature";
    case QEL_ERROR_SIG_UNSUPPORTED_TYPE: return "Unsupported key signature type";
    case QEL_ERROR_SIG_NO_PRIMARY_BINDING: return "No primary key binding signature";
    case QEL_ERROR_SIG_BINDING_PARSE: return "Embedded binding signature parse error";
    case QEL_ERROR_SIG_WRONG_PRIMARY_BINDING_TYPE: return "Wrong primary key binding signature type";
    case QEL_ERROR_SIG_INVALID_PRIMARY_BINDING: return "Invalid primary key binding signature";
    case QEL_ERROR_SIG_UNUSABLE_KEY: return "Signer key is not usable for verification";
    // Catches codes without a case, including numbers a C caller makes up. Because of it a newly
    // added code still yields a text, but this general one, until it gets its own line above.
    default: return "Unsupported error code";
    }
}
