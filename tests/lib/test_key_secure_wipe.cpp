// A key's stored form may hold its secret values in the clear (an unprotected secret key):
// writing it out into memory leaves no unwiped copy in released memory.
#include <gtest/gtest.h>

#include <vector>

#include "lib/key.h"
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
