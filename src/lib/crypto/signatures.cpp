/*
 * Finishes signature hashes, signs the resulting digests and checks signatures against a key and
 * the security profile. The caller gets a hash from signature_init(), feeds it the signed data,
 * then hands it to signature_calculate() or signature_validate(). Both complete it through
 * signature_hash_finish(), so signer and verifier cover the same bytes in the same order. Signing
 * throws at the first problem, while validation collects error codes and stops early just where
 * nothing is left to verify.
 */
#include "lib/crypto/signatures.h"

#include <new>

#include "lib/exception.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/sig_material.h"
#include "packets/stream-key.h"
#include "packets/stream-sig.h"

namespace {

// Decides two things: whether a version 5 signature covers the literal header, and whether the
// profile is asked about data or key verification.
bool
is_document_sig(pgp_sig_type_t type)
{
    return type == PGP_SIG_BINARY || type == PGP_SIG_TEXT;
}

void
put_be32(uint8_t *out, uint32_t val)
{
    // Shifts give big-endian output on any host: 21 becomes 00 00 00 15.
    out[0] = static_cast<uint8_t>(val >> 24);
    out[1] = static_cast<uint8_t>(val >> 16);
    out[2] = static_cast<uint8_t>(val >> 8);
    out[3] = static_cast<uint8_t>(val);
}

// The literal-data fields that a version 5 document signature covers.
void
hash_literal_fields(qel::Hash &hash, const pgp_literal_hdr_t *hdr)
{
    // Six zeros are what a header with format 0, an empty name and time 0 would feed.
    if (!hdr) {
        const uint8_t zeros[6] = {};
        hash.add(zeros, sizeof(zeros));
        return;
    }
    // The length byte goes in ahead of the name, so the end of the name and the start of the time
    // cannot be confused.
    const uint8_t head[2] = {hdr->format, hdr->fname_len};
    hash.add(head, sizeof(head));
    hash.add(hdr->fname, hdr->fname_len);
    uint8_t mtime[4];
    put_be32(mtime, hdr->timestamp);
    hash.add(mtime, sizeof(mtime));
}

} // namespace

std::unique_ptr<qel::Hash>
signature_init(const pgp_key_pkt_t &key, const pgp::pkt::Signature &sig)
{
    auto hash = qel::Hash::create(sig.halg);
    // Loaded key material decides the algorithm; the packet's own field counts only when there is
    // none.
    pgp_pubkey_alg_t alg = key.material ? key.material->alg() : key.alg;
    if (alg == PGP_PKA_SM2) {
        // The cast gives null both for absent material and for material of another class.
        auto *sm2 = dynamic_cast<const pgp::SM2KeyMaterial *>(key.material.get());
        if (!sm2) {
            QEL_LOG("SM2 key without SM2 key material");
            throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
        }
        // SM2 hashes its signer-specific prefix before the message, so this must run before the
        // caller adds any data.
        sm2->compute_za(*hash);
    }
    return hash;
}

qel::secure_bytes
signature_hash_finish(const pgp::pkt::Signature &sig, qel::Hash &hash, const pgp_literal_hdr_t *hdr)
{
    // The signed data must already be in the hash: the order is data, hashed bytes, literal fields
    // for version 5 documents, then the trailer.
    hash.add(sig.hashed_data);
    const uint64_t hlen = sig.hashed_data.size();
    switch (sig.version) {
    case PGP_V2:
    case PGP_V3:
        // The five hashed bytes (type and creation time) are all there is.
        break;
    case PGP_V4: {
        // Version, 0xFF and a four-byte length: 21 hashed bytes give 04 FF 00 00 00 15.
        uint8_t trailer[6] = {0x04, 0xFF};
        put_be32(trailer + 2, static_cast<uint32_t>(hlen));
        hash.add(trailer, sizeof(trailer));
        break;
    }
    case PGP_V5: {
        // The literal fields come before the trailer and are not counted in its length, which
        // covers `hashed_data` alone.
        if (is_document_sig(sig.type)) {
            hash_literal_fields(hash, hdr);
        }
        // Version 5 has an eight-byte length, high half first: 21 hashed bytes give 05 FF, seven
        // zero bytes and 15.
        uint8_t trailer[10] = {0x05, 0xFF};
        put_be32(trailer + 2, static_cast<uint32_t>(hlen >> 32));
        put_be32(trailer + 6, static_cast<uint32_t>(hlen));
        hash.add(trailer, sizeof(trailer));
        break;
    }
    default:
        // No trailer is known for it: a digest without one would not bind the signature.
        QEL_LOG("unknown key/sig version: %d", static_cast<int>(sig.version));
        // The hashed bytes were already added above, so the hash cannot be reused after this
        // exception.
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    qel::secure_bytes digest(hash.size(), 0);
    hash.finish(digest.data());
    return digest;
}

namespace {
// The collision-detecting SHA-1 discards the digest of colliding input as twenty zero bytes,
// the same for every such input: a signature over it would stand for all of them at once.
bool
sha1_collided(const qel::Hash &hash, const qel::secure_bytes &hval)
{
    // The digest length is checked too, so an empty digest does not pass as all zeros in the loop
    // below.
    if (hash.alg() != PGP_HASH_SHA1 || hval.size() != 20) {
        return false;
    }
    for (uint8_t b : hval) {
        if (b) {
            return false;
        }
    }
    return true;
}
} // namespace

void
signature_calculate(pgp::pkt::Signature &    sig,
                    pgp::KeyMaterial &       seckey,
                    qel::Hash &              hash,
                    qel::SecurityContext &   ctx,
                    const pgp_literal_hdr_t *hdr)
{
    // Finishing comes before the key checks, so the hash is spent even when one of them throws.
    qel::secure_bytes hval = signature_hash_finish(sig, hash, hdr);
    if (sha1_collided(hash, hval)) {
        QEL_LOG("SHA1 collision detected, refusing to sign.");
        throw qel::qel_exception(QEL_ERROR_SIGNING_FAILED);
    }

    if (!seckey.secret()) {
        QEL_LOG("Secret key is required.");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // `sig.palg` also selects the class of the signature material below, so it has to match the
    // key that fills it.
    if (sig.palg != seckey.alg()) {
        QEL_LOG("Signature and secret key do not agree on algorithm type.");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // validate() returns nothing that is used here; its verdict is read through valid().
    seckey.validate(ctx, false);
    if (!seckey.valid()) {
        QEL_LOG("Attempt to sign with invalid key material.");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (hval.size() < 2) {
        // A hash that was already finished leaves nothing to sign.
        QEL_LOG("no digest to sign");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    // The first two digest bytes let a verifier spot a wrong digest early. They are stored before
    // signing, so a later failure leaves `sig` partly filled.
    sig.lbits[0] = hval[0];
    sig.lbits[1] = hval[1];

    auto material = pgp::SigMaterial::create(sig.palg, sig.halg);
    if (!material) {
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    qel_result_t ret = seckey.sign(ctx, *material, hval);
    if (ret != QEL_SUCCESS) {
        throw qel::qel_exception(ret);
    }
    // Reached just after a successful signing, so values from a failed attempt are not written to
    // `sig`.
    sig.write_material(*material);
}

qel::SigValidity
signature_validate(const pgp::pkt::Signature & sig,
                   const pgp::KeyMaterial &    key,
                   qel::Hash &                 hash,
                   const qel::SecurityContext &ctx,
                   const pgp_literal_hdr_t *   hdr)
{
    qel::SigValidity res;

    if (sig.palg != key.alg()) {
        QEL_LOG("Signature and key do not agree on algorithm type: %d vs %d",
                static_cast<int>(sig.palg),
                static_cast<int>(key.alg()));
        // Errors accumulate in `res` and the checks go on, so one call can report several faults.
        res.add_error(QEL_ERROR_SIG_PUB_ALG_MISMATCH);
    }

    auto action = is_document_sig(sig.type) ? qel::SecurityAction::VerifyData :
                                              qel::SecurityAction::VerifyKey;
    // The rating depends on the signature's own creation time and on the action, so one hash
    // algorithm can be accepted for one signature and refused for another.
    auto level = ctx.profile.hash_level(sig.halg, sig.creation(), action);
    if (level == qel::SecurityLevel::Insecure || level == qel::SecurityLevel::Prohibited) {
        QEL_LOG("Insecure hash algorithm %d, marking signature as invalid.",
                static_cast<int>(sig.halg));
        res.add_error(QEL_ERROR_SIG_WEAK_HASH);
    }

    // The key's own digest rule is asked just when the algorithms agree, so the mismatch code is
    // added at most once.
    if (hash.alg() != sig.halg) {
        // A digest of another algorithm is not what the signer committed to, and the profile
        // rated the algorithm that the signature names.
        QEL_LOG("Signature hash algorithm %d differs from the hash used: %d",
                static_cast<int>(sig.halg),
                static_cast<int>(hash.alg()));
        res.add_error(QEL_ERROR_SIG_HASH_ALG_MISMATCH);
    } else if (!key.sig_hash_allowed(hash.alg())) {
        QEL_LOG("The signature's digest size is below the minimum digest size required for that "
                "key.");
        res.add_error(QEL_ERROR_SIG_HASH_ALG_MISMATCH);
    }

    qel::secure_bytes hval = signature_hash_finish(sig, hash, hdr);
    if (sha1_collided(hash, hval)) {
        // Nothing of the data is left in the digest to check the signature against.
        QEL_LOG("SHA1 collision detected, marking signature as invalid.");
        res.add_error(QEL_ERROR_SIG_WEAK_HASH);
        return res;
    }
    // The size test comes first and keeps the two index reads within the digest. A mismatch is
    // recorded, but the signature values are still verified.
    if (hval.size() < 2 || hval[0] != sig.lbits[0] || hval[1] != sig.lbits[1]) {
        QEL_LOG("wrong lbits");
        res.add_error(QEL_ERROR_SIG_HASH_LEFT_BITS);
    }

    auto material = sig.parse_material();
    if (!material) {
        QEL_LOG("failed to parse signature material");
        res.add_error(QEL_ERROR_SIG_PARSE_ERROR);
        // verify() needs parsed values, so validation ends here with the errors gathered so far.
        return res;
    }
    qel_result_t ret;
    try {
        ret = key.verify(ctx, *material, hval);
    } catch (const qel::qel_exception &e) {
        // An exception that carries the success code must not count as a verified signature, so it
        // is turned into an invalid one.
        ret = e.code() != QEL_SUCCESS ? e.code() : QEL_ERROR_INVALID_SIGNATURE;
    } catch (const std::bad_alloc &) {
        // This handler must precede the one for std::exception, its base class; otherwise running
        // out of memory would be reported as a bad signature.
        throw;
    } catch (const std::exception &e) {
        // Hostile values that the crypto library refuses outright are a bad signature.
        QEL_LOG("signature verification failed: %s", e.what());
        ret = QEL_ERROR_INVALID_SIGNATURE;
    }
    if (ret != QEL_SUCCESS) {
        res.add_error(ret);
    }
    return res;
}
