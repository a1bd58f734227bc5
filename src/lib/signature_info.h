// The record of one signature being checked: options for the checks, the signature (not owned)
// and the outcome.
#ifndef QEL_LIB_SIGNATURE_INFO_H
#define QEL_LIB_SIGNATURE_INFO_H

#include "lib/signature.h"

namespace pgp {
namespace pkt {
class Signature;
}
} // namespace pgp

namespace qel {

struct SignatureInfo {
    // Skip the check that the signer key was valid when the signature was made.
    bool ignore_signer_validity{};
    // Skip the check that the signature was made before the signer key expired.
    bool ignore_key_expiry{};
    // Future creation and signature expiry are only logged, not recorded as errors.
    bool ignore_sig_times{};
    // Null when the packet did not parse.
    pgp::pkt::Signature *sig{};
    SigValidity          validity;
};

} // namespace qel

#endif
