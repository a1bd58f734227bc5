// Writing a protected key file leaves neither the password nor the secret values in released
// memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keystore/key_store_g10.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "support/key_fixtures.h"
#include "support/released_memory.h"

// Writes one password-protected RSA key twice through g10_write_seckey, each time watching
// released memory for a different byte pattern: first the password, then a slice of the secret
// exponent. The shared pattern_watch takes the pattern in and gives the hit count back, so it has
// to be set before the write and read after the output is destroyed.
TEST(G10WriteWipe, ProtectedFileLeavesNoPasswordOrSecretBehind)
{
#ifdef QEL_TEST_NO_FREE_HOOK
    GTEST_SKIP() << "the sanitizer owns free(); the plain build runs this check";
#endif
    qel::SecurityContext ctx;
    ctx.set_time(1800000000);
    auto          pair = key_fixtures::make_key(ctx, false, 1600000000, PGP_PKA_RSA);
    pgp_key_pkt_t key = pair.sec(ctx);
    auto &        prot = key.sec_protection;
    prot.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    prot.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    prot.s2k.hash_alg = PGP_HASH_SHA1;
    prot.s2k.iterations = 65536;
    prot.symm_alg = PGP_SA_AES_128;
    prot.cipher_mode = PGP_CIPHER_MODE_CBC;
    // Longer than any string keeps inside itself.
    const std::string password = "a password long enough to live on the heap, unique here";
    const auto &      d = dynamic_cast<const pgp::RSAKeyMaterial &>(*key.material).d();
    ASSERT_GT(d.size(), 100u);
    // Copies 64 bytes, offsets 20 to 83 of d; the size check above keeps that range inside the
    // number.
    const qel::secure_bytes secret(d.data() + 20, d.data() + 84);

    struct Case {
        const char *   what;
        const uint8_t *pattern;
        size_t         len;
    };
    const Case cases[] = {
      {"password", reinterpret_cast<const uint8_t *>(password.data()), password.size()},
      {"secret exponent", secret.data(), secret.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pattern_watch = PatternWatch{c.pattern, c.len, 0};
        {
            // The inner scope destroys dst before the hits are read, so memory it releases is
            // checked too.
            qel::MemoryDest dst;
            EXPECT_TRUE(g10_write_seckey(&dst.dst(), &key, password.c_str(), ctx));
        }
        // Save the count and disarm first: password and secret are themselves released when the
        // test ends.
        int hits = pattern_watch.hits;
        pattern_watch = PatternWatch{};
        EXPECT_EQ(hits, 0) << "released memory still held it";
    }
}
