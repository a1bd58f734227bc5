// Validation of hostile signature packets: whatever the packet holds, hashing it as a document,
// certification, binding or direct-key signature and validating it against our keys must not
// crash, read out of bounds or throw anything but the library's own exception for a hash it
// cannot make; and a forged packet must never come out valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/key_material.h"
#include "lib/key_params.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-sig-hash.h"
#include "packets/stream-sig.h"
#include "packets/stream-transferable.h"

namespace {

struct Keys {
    qel::SecurityContext ctx;
    pgp_key_pkt_t        ed;
    pgp_key_pkt_t        ecdsa;

    Keys()
    {
        make(ed, PGP_PKA_EDDSA, PGP_CURVE_ED25519);
        make(ecdsa, PGP_PKA_ECDSA, PGP_CURVE_NIST_P_256);
    }

    void make(pgp_key_pkt_t &key, pgp_pubkey_alg_t alg, pgp_curve_t curve)
    {
        key.tag = PGP_PKT_PUBLIC_KEY;
        key.version = PGP_V4;
        key.creation_time = 1600000000;
        key.alg = alg;
        key.material = pgp::KeyMaterial::create(alg);
        pgp::ECDSAKeyParams params(curve);
        if (!key.material->generate(ctx, params)) {
            abort();
        }
        key.material->clear_secret();
        key.fill_hashed_data();
    }

    const pgp_key_pkt_t &for_alg(pgp_pubkey_alg_t alg) const
    {
        return alg == PGP_PKA_ECDSA ? ecdsa : ed;
    }
};

Keys &
keys()
{
    static Keys k;
    return k;
}

void
check(const pgp::pkt::Signature &sig,
      const pgp_key_pkt_t &      key,
      std::unique_ptr<qel::Hash> hash)
{
    auto res = signature_validate(sig, *key.material, *hash, keys().ctx, nullptr);
    // None of these inputs was signed by our freshly made keys.
    if (res.errors().empty()) {
        abort();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::MemorySource   src(data, size);
    pgp::pkt::Signature sig;
    if (sig.parse(src.src()) != QEL_SUCCESS) {
        return 0;
    }
    const pgp_key_pkt_t &key = keys().for_alg(sig.palg);
    const pgp_key_pkt_t &other = keys().for_alg(sig.palg == PGP_PKA_ECDSA ? PGP_PKA_EDDSA :
                                                                            PGP_PKA_ECDSA);
    pgp_userid_pkt_t     uid;
    uid.tag = PGP_PKT_USER_ID;
    uid.uid = {'f', 'u', 'z', 'z'};
    try {
        auto doc = qel::Hash::create(sig.halg);
        doc->add(data, size);
        check(sig, key, std::move(doc));
        check(sig, key, signature_hash_certification(sig, key, uid));
        check(sig, key, signature_hash_binding(sig, key, other));
        check(sig, key, signature_hash_direct(sig, key));
    } catch (const qel::qel_exception &) {
        // A hash algorithm without backend.
    }
    return 0;
}
