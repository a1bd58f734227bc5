/*
 * Tests how security rules are stored and how one is chosen for a given feature, algorithm, time
 * and use. Rules go into a profile in order, and queries pick one of them by start time, override
 * flag and order of adding, so the tests add rules in a deliberate sequence. A security context
 * brings a profile with default rules along with a clock that can be fixed, a random source and a
 * cache of S2K iteration counts. The last test reads the log output, which needs logging switched
 * on before anything in the program logs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/s2k.h"
#include "lib/exception.h"
#include "lib/sec_profile.h"

using qel::FeatureType;
using qel::SecurityAction;
using qel::SecurityContext;
using qel::SecurityLevel;
using qel::SecurityProfile;
using qel::SecurityRule;

namespace {

// The calibration failure is seen through its diagnostic, so logging is on for the program.
[[maybe_unused]] const int log_on = setenv("QEL_LOG_CONSOLE", "1", 1);

// The constructor takes no override flag, so it is set afterwards. This lets the tables below
// write a whole rule in one expression.
SecurityRule
rule(FeatureType type, int alg, SecurityLevel level, uint64_t from, SecurityAction action,
     bool override = false)
{
    SecurityRule r(type, alg, level, from, action);
    r.override = override;
    return r;
}

// Searches again from one past each match, so overlapping matches count too: "aa" is found twice
// in "aaa", at 0 and at 1.
size_t
count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        n++;
    }
    return n;
}

} // namespace

// Each rule in the list differs from base in exactly one field, so a field left out of the
// comparison makes its row fail. Both operators are checked, as they could disagree.
TEST(SecurityRule, EqualityTakesEveryField)
{
    SecurityRule base = rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Insecure, 10,
                             SecurityAction::VerifyKey);
    EXPECT_EQ(base, base);
    std::vector<SecurityRule> others = {
      rule(FeatureType::Cipher, PGP_HASH_SHA1, SecurityLevel::Insecure, 10, SecurityAction::VerifyKey),
      rule(FeatureType::Hash, PGP_HASH_MD5, SecurityLevel::Insecure, 10, SecurityAction::VerifyKey),
      rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Prohibited, 10, SecurityAction::VerifyKey),
      rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Insecure, 11, SecurityAction::VerifyKey),
      rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Insecure, 10, SecurityAction::VerifyKey, true),
      rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Insecure, 10, SecurityAction::Any),
    };
    for (const auto &o : others) {
        EXPECT_NE(base, o);
        EXPECT_FALSE(base == o);
    }
    // Defaults of the constructor: from 0, any action, no override.
    SecurityRule plain(FeatureType::Cipher, PGP_SA_IDEA, SecurityLevel::Default);
    EXPECT_EQ(plain, rule(FeatureType::Cipher, PGP_SA_IDEA, SecurityLevel::Default, 0,
                          SecurityAction::Any, false));
}

// A rule can apply when its type and algorithm match, its from is not after the queried time, and
// the two actions are equal or one of them is Any. Among those an override goes first; otherwise
// the latest from wins, and a tie goes to the rule added first. At time 2000 for VerifyData, rules
// 0, 1, 4 and 5 apply: rule 5 has the latest from, 1000, but rule 4 is chosen as the override.
TEST(SecurityProfile, RuleSelection)
{
    const std::vector<SecurityRule> rules = {
      /* 0 */ rule(FeatureType::Hash, PGP_HASH_SHA256, SecurityLevel::Insecure, 100, SecurityAction::VerifyData),
      /* 1 */ rule(FeatureType::Hash, PGP_HASH_SHA256, SecurityLevel::Prohibited, 200, SecurityAction::Any),
      /* 2 */ rule(FeatureType::Hash, PGP_HASH_SHA256, SecurityLevel::Default, 200, SecurityAction::VerifyKey),
      /* 3 */ rule(FeatureType::Hash, PGP_HASH_SHA256, SecurityLevel::Insecure, 500, SecurityAction::VerifyKey, true),
      /* 4 */ rule(FeatureType::Hash, PGP_HASH_SHA256, SecurityLevel::Prohibited, 400, SecurityAction::VerifyData, true),
      /* 5 */ rule(FeatureType::Hash, PGP_HASH_SHA256, SecurityLevel::Default, 1000, SecurityAction::VerifyData),
      /* 6 */ rule(FeatureType::Hash, PGP_HASH_SHA512, SecurityLevel::Prohibited, 0, SecurityAction::Any),
      // Same number as SHA256, other feature type: never chosen for the hash.
      /* 7 */ rule(FeatureType::Cipher, PGP_HASH_SHA256, SecurityLevel::Prohibited, 0, SecurityAction::Any),
    };
    SecurityProfile prof;
    for (const auto &r : rules) {
        prof.add_rule(r);
    }
    ASSERT_EQ(prof.size(), rules.size());

    struct Query {
        uint64_t           time;
        SecurityAction     action;
        std::optional<int> chosen; // index into rules, none when nothing matches
    } queries[] = {
      {99, SecurityAction::VerifyData, std::nullopt},
      {99, SecurityAction::Any, std::nullopt},
      {100, SecurityAction::VerifyData, 0},
      {100, SecurityAction::VerifyKey, std::nullopt},
      {199, SecurityAction::Any, 0},        // a query for any use takes a rule of one use
      {200, SecurityAction::VerifyData, 1}, // the later from wins; rule 1 serves every use
      {200, SecurityAction::VerifyKey, 1},  // equal from: the rule added first
      {200, SecurityAction::Any, 1},
      {399, SecurityAction::VerifyKey, 1},
      {400, SecurityAction::VerifyData, 4}, // override
      {400, SecurityAction::VerifyKey, 1},  // that override is for data only
      {400, SecurityAction::Any, 4},
      {500, SecurityAction::Any, 3},        // the first matching override in order
      {500, SecurityAction::VerifyData, 4},
      {500, SecurityAction::VerifyKey, 3},
      {2000, SecurityAction::VerifyData, 4}, // an override beats a later from
      {UINT64_MAX, SecurityAction::VerifyKey, 3},
    };
    for (const auto &q : queries) {
        SCOPED_TRACE("time " + std::to_string(q.time) + " action " + std::to_string(int(q.action)));
        // has_rule must agree with get_rule and hash_level: it tells beforehand whether get_rule
        // will find a rule or throw.
        EXPECT_EQ(prof.has_rule(FeatureType::Hash, PGP_HASH_SHA256, q.time, q.action),
                  q.chosen.has_value());
        if (q.chosen) {
            const SecurityRule &got = prof.get_rule(FeatureType::Hash, PGP_HASH_SHA256, q.time, q.action);
            EXPECT_EQ(got, rules[*q.chosen]);
            EXPECT_EQ(prof.hash_level(PGP_HASH_SHA256, q.time, q.action), rules[*q.chosen].level);
        } else {
            // Without a match the two lookups part ways: get_rule throws, having no rule to refer
            // to, while hash_level falls back to the default level.
            try {
                prof.get_rule(FeatureType::Hash, PGP_HASH_SHA256, q.time, q.action);
                ADD_FAILURE() << "no rule should match";
            } catch (const qel::qel_exception &e) {
                EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
            }
            EXPECT_EQ(prof.hash_level(PGP_HASH_SHA256, q.time, q.action), SecurityLevel::Default);
        }
    }
    EXPECT_EQ(prof.get_rule(FeatureType::Cipher, PGP_HASH_SHA256, 0), rules[7]);
    EXPECT_FALSE(prof.has_rule(FeatureType::Cipher, PGP_HASH_SHA512, 0, SecurityAction::Any));
    // Rule 6 starts at 0, and from is inclusive, so it already applies at time 0; being for Any,
    // it also answers a query for VerifyKey.
    EXPECT_EQ(prof.hash_level(PGP_HASH_SHA512, 0, SecurityAction::VerifyKey), SecurityLevel::Prohibited);
    EXPECT_EQ(prof.def_level(), SecurityLevel::Default);
}

TEST(SecurityProfile, AddedRuleIsStoredCopy)
{
    SecurityProfile prof;
    SecurityRule    r = rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Insecure, 5, SecurityAction::Any);
    // The returned reference leads to the profile's own copy. Changing it changes later lookups,
    // while the caller's rule stays as it was.
    SecurityRule &  stored = prof.add_rule(r);
    EXPECT_EQ(stored, r);
    stored.level = SecurityLevel::Prohibited;
    EXPECT_EQ(r.level, SecurityLevel::Insecure);
    EXPECT_EQ(prof.hash_level(PGP_HASH_SHA1, 5), SecurityLevel::Prohibited);

    // An equal rule is added again, not merged.
    prof.add_rule(stored);
    EXPECT_EQ(prof.size(), 2u);
}

// Three equal copies of gone are spread between two other rules, so stopping at the first match
// would be noticed: one call must take the count from 5 to 2, and the next one finds nothing.
TEST(SecurityProfile, DeleteRule)
{
    SecurityProfile prof;
    SecurityRule    first = rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Insecure, 5, SecurityAction::Any);
    SecurityRule    gone = rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Default, 7, SecurityAction::VerifyKey);
    // Same from and action as first, so only the order of adding decides between the two. Once
    // first is deleted, the same query gives this one.
    SecurityRule    last = rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Prohibited, 5, SecurityAction::Any);
    prof.add_rule(gone);
    prof.add_rule(first);
    prof.add_rule(gone);
    prof.add_rule(last);
    prof.add_rule(gone);

    // Differing in one field only is another rule.
    SecurityRule other_action = gone;
    other_action.action = SecurityAction::VerifyData;
    SecurityRule other_override = gone;
    other_override.override = true;
    EXPECT_FALSE(prof.del_rule(other_action));
    EXPECT_FALSE(prof.del_rule(other_override));
    EXPECT_EQ(prof.size(), 5u);

    EXPECT_TRUE(prof.del_rule(gone));
    EXPECT_EQ(prof.size(), 2u);
    EXPECT_FALSE(prof.del_rule(gone));
    // The rest keep their order: of two rules with the same from the first added is chosen.
    EXPECT_EQ(prof.get_rule(FeatureType::Hash, PGP_HASH_SHA1, 100), first);
    EXPECT_TRUE(prof.del_rule(first));
    EXPECT_EQ(prof.get_rule(FeatureType::Hash, PGP_HASH_SHA1, 100), last);
}

TEST(SecurityProfile, ClearRules)
{
    SecurityContext ctx;
    SecurityProfile &prof = ctx.profile;
    // The 7 default rules are four for ciphers, two for SHA1 and one for MD5, which explains the
    // counts below: 3 after the ciphers go, then 1 after SHA1. The assertion stops the test early
    // if the defaults change.
    ASSERT_EQ(prof.size(), 7u);

    prof.clear_rules(FeatureType::Cipher);
    EXPECT_EQ(prof.size(), 3u);
    // The largest possible time lies past the start of every rule, so a missing rule here means it
    // was removed, not that it has yet to begin.
    EXPECT_TRUE(prof.has_rule(FeatureType::Hash, PGP_HASH_SHA1, UINT64_MAX));
    EXPECT_TRUE(prof.has_rule(FeatureType::Hash, PGP_HASH_MD5, UINT64_MAX));
    EXPECT_FALSE(prof.has_rule(FeatureType::Cipher, PGP_SA_CAST5, UINT64_MAX));

    prof.clear_rules(FeatureType::Hash, PGP_HASH_SHA1);
    EXPECT_EQ(prof.size(), 1u);
    EXPECT_FALSE(prof.has_rule(FeatureType::Hash, PGP_HASH_SHA1, UINT64_MAX));
    EXPECT_EQ(prof.hash_level(PGP_HASH_MD5, UINT64_MAX), SecurityLevel::Insecure);

    // Clearing an algorithm of the other type touches nothing.
    prof.clear_rules(FeatureType::Cipher, PGP_HASH_MD5);
    EXPECT_EQ(prof.size(), 1u);

    prof.add_rule(SecurityRule(FeatureType::Cipher, PGP_SA_IDEA, SecurityLevel::Prohibited));
    prof.clear_rules();
    EXPECT_EQ(prof.size(), 0u);
    EXPECT_EQ(prof.hash_level(PGP_HASH_MD5, UINT64_MAX), SecurityLevel::Default);
}

TEST(SecurityContext, DefaultRules)
{
    SecurityContext ctx;
    const SecurityProfile &prof = ctx.profile;
    ASSERT_EQ(prof.size(), 7u);

    // Times come in pairs, the second before a rule starts and the second in which it does, to pin
    // down the inclusive bound. SHA1 has separate rules for data and keys, and a query for Any
    // turns insecure with the earlier of them, at 1547856000. MD5 has a single rule that serves
    // both uses.
    struct Level {
        pgp_hash_alg_t hash;
        uint64_t       time;
        SecurityAction action;
        SecurityLevel  level;
    } levels[] = {
      {PGP_HASH_SHA1, 1547855999, SecurityAction::VerifyData, SecurityLevel::Default},
      {PGP_HASH_SHA1, 1547856000, SecurityAction::VerifyData, SecurityLevel::Insecure},
      {PGP_HASH_SHA1, 1705629599, SecurityAction::VerifyKey, SecurityLevel::Default},
      {PGP_HASH_SHA1, 1705629600, SecurityAction::VerifyKey, SecurityLevel::Insecure},
      {PGP_HASH_SHA1, 1547855999, SecurityAction::Any, SecurityLevel::Default},
      {PGP_HASH_SHA1, 1547856000, SecurityAction::Any, SecurityLevel::Insecure},
      {PGP_HASH_MD5, 1325375999, SecurityAction::Any, SecurityLevel::Default},
      {PGP_HASH_MD5, 1325376000, SecurityAction::Any, SecurityLevel::Insecure},
      {PGP_HASH_MD5, 1325376000, SecurityAction::VerifyKey, SecurityLevel::Insecure},
      {PGP_HASH_MD5, 1325376000, SecurityAction::VerifyData, SecurityLevel::Insecure},
      {PGP_HASH_SHA256, 0, SecurityAction::Any, SecurityLevel::Default},
      {PGP_HASH_SHA256, UINT64_MAX, SecurityAction::VerifyData, SecurityLevel::Default},
    };
    for (const auto &l : levels) {
        EXPECT_EQ(prof.hash_level(l.hash, l.time, l.action), l.level)
          << int(l.hash) << " at " << l.time << " for " << int(l.action);
    }

    // The four ciphers share one start time. Before it has_rule finds nothing, and from it on the
    // whole rule is compared, action and override flag included.
    for (auto alg : {PGP_SA_CAST5, PGP_SA_TRIPLEDES, PGP_SA_IDEA, PGP_SA_BLOWFISH}) {
        EXPECT_FALSE(prof.has_rule(FeatureType::Cipher, alg, 1727729999));
        EXPECT_EQ(prof.get_rule(FeatureType::Cipher, alg, 1727730000),
                  rule(FeatureType::Cipher, alg, SecurityLevel::Insecure, 1727730000, SecurityAction::Any));
    }
    EXPECT_FALSE(prof.has_rule(FeatureType::Cipher, PGP_SA_AES_128, UINT64_MAX));
}

// The added rule starts at 0, so at time 0 it stands alone and prohibits SHA1 either way. Later
// the default rules apply too and have a later from: without the override flag they win and the
// level drops back to Insecure. A prohibition meant to last therefore needs the flag.
TEST(SecurityContext, OverrideAgainstDefaultRules)
{
    for (bool override : {true, false}) {
        SecurityContext ctx;
        ctx.profile.add_rule(rule(FeatureType::Hash, PGP_HASH_SHA1, SecurityLevel::Prohibited, 0,
                                  SecurityAction::Any, override));
        SecurityLevel later = override ? SecurityLevel::Prohibited : SecurityLevel::Insecure;
        EXPECT_EQ(ctx.profile.hash_level(PGP_HASH_SHA1, 0, SecurityAction::VerifyData),
                  SecurityLevel::Prohibited);
        EXPECT_EQ(ctx.profile.hash_level(PGP_HASH_SHA1, 1547856000, SecurityAction::VerifyData), later)
          << override;
        EXPECT_EQ(ctx.profile.hash_level(PGP_HASH_SHA1, UINT64_MAX, SecurityAction::VerifyKey), later)
          << override;
    }
}

TEST(SecurityContext, TimeOverride)
{
    SecurityContext ctx;
    // time() reads a coarse clock that may trail the precise one by a tick: allow a second.
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    uint64_t now = ctx.time();
    EXPECT_GE(now + 1, before);
    EXPECT_LE(now, static_cast<uint64_t>(std::time(nullptr)) + 1);

    // A fixed time does not advance between calls. Setting 0 returns to the system clock, so 0
    // itself cannot be used as a fixed time.
    ctx.set_time(1000000000);
    EXPECT_EQ(ctx.time(), 1000000000u);
    EXPECT_EQ(ctx.time(), 1000000000u);
    ctx.set_time(0);
    EXPECT_GE(ctx.time() + 1, before);
}

// Two draws of 32 bytes could match by chance, but with a probability of 1 in 2^256 a failure
// means that the source repeats itself or writes nothing.
TEST(SecurityContext, RandomSource)
{
    SecurityContext ctx;
    uint8_t         a[32] = {}, b[32] = {};
    ctx.rng.get(a, sizeof(a));
    ctx.rng.get(b, sizeof(b));
    EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(b, b + 32));
    EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(32, 0));
}

// The count comes from a measurement and depends on the machine, so only its bounds are checked,
// not a value. Rounding must leave it unchanged, which shows that it is already a count the S2K
// encoding can express.
TEST(SecurityContext, S2kCalibrationIsCached)
{
    SecurityContext ctx;
    size_t          first = ctx.s2k_iterations(PGP_HASH_SHA256);
    EXPECT_GE(first, 65536u);
    EXPECT_LE(first, PGP_S2K_MAX_ITERATIONS);
    EXPECT_EQ(pgp_s2k_round_iterations(first), first);
    for (int i = 0; i < 3; i++) {
        // Exact equality is the sign of the cache: a fresh measurement could well give another
        // count.
        EXPECT_EQ(ctx.s2k_iterations(PGP_HASH_SHA256), first);
    }
    // Each hash has its own entry.
    size_t sha1 = ctx.s2k_iterations(PGP_HASH_SHA1);
    EXPECT_GE(sha1, 65536u);
    EXPECT_EQ(ctx.s2k_iterations(PGP_HASH_SHA1), sha1);
    // Asked again after SHA1 was calibrated, to show that the new entry did not displace this one.
    EXPECT_EQ(ctx.s2k_iterations(PGP_HASH_SHA256), first);
}

// Relies on hashing with SM3 failing in the build under test. The failure is returned as 0 rather
// than thrown, so a caller has to check for 0 before using the count.
TEST(SecurityContext, FailedCalibrationIsNotCached)
{
    SecurityContext ctx;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ctx.s2k_iterations(PGP_HASH_SM3), 0u);
    EXPECT_EQ(ctx.s2k_iterations(PGP_HASH_SM3), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    // Measured again on the second request rather than answered from a cached 0.
    EXPECT_EQ(count_of(err, "Failed to hash data: qel_exception"), 2u) << err;
}
