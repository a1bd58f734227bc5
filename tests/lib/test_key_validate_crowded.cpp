// A key certified by many others (as a flooded key is) validates exactly as the same key with its
// own signatures only: the other certifications, a certification revocation and a key
// revocation by somebody not entitled to make them change nothing, and among the key's own
// signatures the order still breaks a tie of creation times. With few and with many signatures
// of its own, so that both ways of picking them out are taken.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "packets/stream-common.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"

namespace {

using namespace key_fixtures;

constexpr uint32_t T = 1600000000;

// The key-level outcome of validation, as text.
std::string
outcome(const qel::Key &key)
{
    std::ostringstream out;
    out << "valid=" << key.valid() << " expired=" << key.expired() << " revoked=" << key.revoked()
        << " flags=" << int(key.flags()) << " exp=" << key.expiration()
        << " till=" << key.valid_till()
        << " primary=" << (key.has_primary_uid() ? int(key.get_primary_uid()) : -1);
    for (size_t i = 0; i < key.uid_count(); i++) {
        out << " uid" << i << "=" << key.get_uid(i).valid << key.get_uid(i).revoked;
    }
    return out.str();
}

struct Crowd {
    pgp_transferable_key_t bare;
    pgp_transferable_key_t crowded;
};

// User IDs A and B. Own signatures: `own` certifications of A at T (flags sign, then certify,
// alternating, the last one with a key lifetime) and one of B at T with flags encrypt; the
// crowded copy puts `others` certifications by other keys before, between and after them, a
// certification revocation of A and a key revocation, both by another key.
Crowd
make_crowd(qel::SecurityContext &ctx, size_t own, size_t others)
{
    KeyPair primary = make_key(ctx, false, T);
    KeyPair stranger = make_key(ctx, false, T);
    Crowd   crowd;
    crowd.bare.key = pgp_key_pkt_t(primary.pub);
    crowd.bare.userids.resize(2);
    crowd.bare.userids[0].uid = make_uid("A <a@example.org>");
    crowd.bare.userids[1].uid = make_uid("B <b@example.org>");
    crowd.crowded = crowd.bare;

    auto other_certs = [&](size_t uid, size_t count) {
        for (size_t n = 0; n < count; n++) {
            KeyPair signer = make_key(ctx, false, T);
            SigSpec spec;
            spec.created = T + 1 + static_cast<uint32_t>(n);
            crowd.crowded.userids[uid].signatures.push_back(sign_cert(
              ctx, signer, crowd.crowded.key, crowd.crowded.userids[uid].uid, spec, PGP_CERT_GENERIC));
        }
    };
    auto own_cert = [&](size_t uid, uint8_t flags, uint32_t lifetime) {
        SigSpec spec;
        spec.created = T;
        spec.key_flags = flags;
        spec.key_expiration = lifetime;
        auto sig = sign_cert(ctx, primary, crowd.bare.key, crowd.bare.userids[uid].uid, spec);
        crowd.bare.userids[uid].signatures.push_back(sig);
        crowd.crowded.userids[uid].signatures.push_back(sig);
    };

    other_certs(0, others / 2);
    for (size_t n = 0; n < own; n++) {
        own_cert(0, (n % 2) ? PGP_KF_CERTIFY : PGP_KF_SIGN, (n + 1 == own) ? 86400 * 365 * 20 : 0);
        other_certs(0, 2);
    }
    SigSpec rev;
    rev.created = T + 5;
    crowd.crowded.userids[0].signatures.push_back(sign_cert(
      ctx, stranger, crowd.crowded.key, crowd.crowded.userids[0].uid, rev, PGP_SIG_REV_CERT));
    other_certs(1, others / 2);
    own_cert(1, PGP_KF_ENCRYPT, 0);
    crowd.crowded.signatures.push_back(
      sign_direct(ctx, stranger, crowd.crowded.key, rev, PGP_SIG_REV_KEY));
    return crowd;
}

std::string
loaded_outcome(qel::SecurityContext &ctx, const pgp_transferable_key_t &tkey)
{
    qel::KeyStore     store("", ctx);
    auto              data = qel_test::write_tkey(tkey);
    qel::MemorySource src(data);
    EXPECT_EQ(store.load_pgp(src.src()), QEL_SUCCESS);
    EXPECT_EQ(store.key_count(), 1u);
    return store.keys.empty() ? "" : outcome(store.keys.front());
}

} // namespace

TEST(CrowdedKey, ValidatesAsWithItsOwnSignaturesOnly)
{
    qel::SecurityContext ctx;
    ctx.set_time(T + 100);
    struct Case {
        size_t own;
        size_t others;
    } cases[] = {{1, 80}, {3, 100}, {12, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE("own " + std::to_string(c.own) + ", others " + std::to_string(c.others));
        Crowd       crowd = make_crowd(ctx, c.own, c.others);
        std::string bare = loaded_outcome(ctx, crowd.bare);
        std::string crowded = loaded_outcome(ctx, crowd.crowded);
        EXPECT_EQ(crowded, bare);
        // The latest own certification in the order decides the tie at T: B's, with its flags;
        // the lifetime given by A's last one does not count then.
        EXPECT_EQ(bare, "valid=1 expired=0 revoked=0 flags=" + std::to_string(PGP_KF_ENCRYPT) +
                          " exp=0 till=18446744073709551615 primary=-1 uid0=10 uid1=10");
    }
}
