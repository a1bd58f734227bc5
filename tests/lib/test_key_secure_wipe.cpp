// A key's stored form may hold its secret values in the clear (an unprotected secret key):
// writing it out into memory, reading the packet back and copying or dropping its stored form
// leave no unwiped copy in released memory.
#include <gtest/gtest.h>

#include <vector>

#include "lib/key.h"
#include "lib/raw_packet.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "lib/sec_profile.h"
#include "support/key_fixtures.h"
#include "support/released_memory.h"

TEST(KeySecureWipe, WrittenUnprotectedSecretKeyLeavesNoCopyBehind)
{
#ifdef QEL_TEST_NO_FREE_HOOK
    GTEST_SKIP() << "the sanitizer owns free(); the plain build runs this check";
#endif
    qel::SecurityContext ctx;
    // RSA: secret values long enough that no other released block holds them by chance.
    auto      pair = key_fixtures::make_key(ctx, false, 1600000000, PGP_PKA_RSA);
    qel::Key  key(pair.sec(ctx));
    const auto &raw = key.rawpkt().data();
    ASSERT_GT(raw.size(), 600u);
    // The tail of the stored packet: the secret values and their checksum.
    const uint8_t *secret = raw.data() + raw.size() - 200;

    pattern_watch = PatternWatch{secret, 200, 0};
    {
        auto out = key.write_vec();
        ASSERT_GE(out.size(), raw.size());
    }
    int hits = pattern_watch.hits;
    pattern_watch = PatternWatch{};
    EXPECT_EQ(hits, 0) << "writing the key released memory that still held its secret values";
}

TEST(KeySecureWipe, ReadAndDroppedSecretPacketLeavesNoCopyBehind)
{
#ifdef QEL_TEST_NO_FREE_HOOK
    GTEST_SKIP() << "the sanitizer owns free(); the plain build runs this check";
#endif
    qel::SecurityContext ctx;
    auto                 pair = key_fixtures::make_key(ctx, false, 1600000000, PGP_PKA_RSA);
    for (pgp_pkt_type_t tag : {PGP_PKT_SECRET_KEY, PGP_PKT_SECRET_SUBKEY}) {
        SCOPED_TRACE(static_cast<int>(tag));
        pgp_key_pkt_t sec = pair.sec(ctx);
        sec.tag = tag;
        qel::RawPacket stored(sec);
        // The test's own copy of the packet lives in wiping storage, so that only what the code
        // under test lets go of can be seen.
        qel::secure_bytes packet(stored.data().begin(), stored.data().end());
        ASSERT_GT(packet.size(), 600u);
        qel::secure_bytes tail(packet.end() - 200, packet.end());

        pattern_watch = PatternWatch{tail.data(), tail.size(), 0};
        {
            // Read through the packet reader, which sees the tag only in the header.
            qel::MemorySource src(packet.data(), packet.size());
            pgp_key_pkt_t     read;
            ASSERT_EQ(read.parse(src.src()), QEL_SUCCESS);
            EXPECT_EQ(read.tag, tag);
            // Kept from bytes, copied, assigned over and moved: every buffer goes away wiped.
            qel::RawPacket kept(packet.data(), packet.size(), tag);
            qel::RawPacket copy = kept;
            qel::RawPacket other(packet.data(), 10, PGP_PKT_SIGNATURE);
            other = copy;
            qel::RawPacket moved = std::move(copy);
            EXPECT_EQ(other.data(), kept.data());
            EXPECT_EQ(moved.data(), kept.data());
        }
        int hits = pattern_watch.hits;
        pattern_watch = PatternWatch{};
        EXPECT_EQ(hits, 0) << "released memory still held the secret values";
    }
}
