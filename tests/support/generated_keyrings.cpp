/*
 * Builds signed keys in memory and serializes them as keyrings. ring_key makes one key with its
 * user IDs and subkeys, flooded_key adds foreign certifications to such a key, and keyring joins
 * the packets of several. The key pairs are local to these functions, so callers cannot sign with
 * them later.
 */
#include "support/generated_keyrings.h"

#include "support/key_fixtures.h"
#include "support/key_io.h"

namespace key_fixtures {

std::string
ring_uid(size_t i)
{
    return "Key " + std::to_string(i) + " <key-" + std::to_string(i) + "@example.org>";
}

RingKey
ring_key(qel::SecurityContext &          ctx,
         size_t                          i,
         uint32_t                        created,
         size_t                          subkeys,
         const std::vector<std::string> &more_uids)
{
    RingKey gen;
    gen.uid = ring_uid(i);
    KeyPair                  primary = make_key(ctx, false, created);
    std::vector<std::string> uids = {gen.uid};
    // The numbered user ID stays first, which flooded_key relies on when it takes index 0.
    uids.insert(uids.end(), more_uids.begin(), more_uids.end());
    gen.tkey = make_xfer(ctx, primary, uids, created);
    gen.fp = primary.fp;
    for (size_t n = 0; n < subkeys; n++) {
        KeyPair sub = make_key(ctx, true, created);
        SigSpec spec;
        spec.created = created;
        spec.key_flags = PGP_KF_SIGN;
        pgp_transferable_subkey_t tsub;
        tsub.subkey = pgp_key_pkt_t(sub.pub);
        tsub.signatures.push_back(sign_binding(ctx, primary, primary.pub, sub, spec, true));
        // Subkeys and fingerprints are added in step, so equal indexes in the two lists mean the
        // same subkey.
        gen.tkey.subkeys.push_back(std::move(tsub));
        gen.subfps.push_back(sub.fp);
    }
    return gen;
}

std::vector<uint8_t>
keyring(const std::vector<RingKey> &keys)
{
    std::vector<uint8_t> out;
    for (const auto &key : keys) {
        std::vector<uint8_t> one = qel_test::write_tkey(key.tkey);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

RingKey
flooded_key(qel::SecurityContext &ctx, size_t i, size_t count, uint32_t created)
{
    RingKey gen = ring_key(ctx, i, created);
    auto &  sigs = gen.tkey.userids.at(0).signatures;
    sigs.reserve(sigs.size() + count);
    // A signer of its own for every certification, a throw-away key that is never published.
    for (size_t n = 0; n < count; n++) {
        KeyPair signer = make_key(ctx, false, created);
        SigSpec spec;
        // Times repeat after 1000 signers: n = 0 and n = 1000 both give created + 1, and n = 999
        // gives created + 1000.
        spec.created = created + 1 + static_cast<uint32_t>(n % 1000);
        sigs.push_back(
          sign_cert(ctx, signer, gen.tkey.key, gen.tkey.userids[0].uid, spec, PGP_CERT_GENERIC));
    }
    return gen;
}

} // namespace key_fixtures
