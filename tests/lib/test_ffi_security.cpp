// Security rules of a library object through the C interface: adding, looking up and removing
// rules for hashes and symmetric algorithms, the defaults every object starts with, and the
// refusal of bad kinds, names, levels and flags with their diagnostic lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"

namespace {

// The source path that each expected log line has to name; the tests pass it to is_log_line
// together with the function name and message.
const std::string SOURCE = "src/lib/ffi-security";

// Kind names are matched with regard to case, unlike algorithm names: RefusedArgumentsAreLogged
// has "Hash" turned down as a kind, while "sha1" and "SHA1" both find the same algorithm here.
constexpr const char *HASH = QEL_FEATURE_HASH_ALG;
constexpr const char *SYMM = QEL_FEATURE_SYMM_ALG;

// When the default rules withdraw trust.
constexpr uint64_t SHA1_DATA_FROM = 1547856000;
constexpr uint64_t SHA1_KEY_FROM = 1705629600;
constexpr uint64_t OLD_CIPHERS_FROM = 1727730000;
// Three hash rules (SHA1 for data, SHA1 for keys, MD5) and four cipher rules. RemoveByKind counts
// the two groups separately, so a new default rule changes this number and the counts there.
constexpr size_t   DEFAULT_RULES = 7;
// Later than the start of every rule used in these tests, so a lookup at this time sees each of
// them in force.
constexpr uint64_t LATER = 4000000000;

// The three outputs of a lookup as one comparable value, in the order level, from, flags. The
// fields start at 99 so that an output the library leaves unwritten shows up as a mismatch rather
// than passing as zero.
struct Rule {
    uint32_t level = 99;
    uint64_t from = 99;
    uint32_t flags = 99;
    bool operator==(const Rule &o) const
    {
        return level == o.level && from == o.from && flags == o.flags;
    }
};

// Lets gtest print both rules in words when a comparison fails, instead of dumping their bytes.
std::ostream &
operator<<(std::ostream &os, const Rule &r)
{
    return os << "{level " << r.level << ", from " << r.from << ", flags " << r.flags << "}";
}

// Each test gets a new library object, so rules that one test adds or removes cannot reach the
// next.
class FfiSecurity : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS); }
    // A test that destroys the object itself must set ffi to null, as LinesGoToTheObjectsLogStream
    // does, or it would be destroyed twice here.
    void TearDown() override { qel_ffi_destroy(ffi); }

    // The rule in force for `name` at `time` for the use in `use` (flags 0, 2 or 4).
    Rule get(const char *type, const char *name, uint64_t time, uint32_t use = 0)
    {
        Rule r;
        // The flags argument works both ways: it carries the use asked about into the call and
        // comes back holding the flags of the rule that was found.
        r.flags = use;
        EXPECT_EQ(qel_get_security_rule(ffi, type, name, time, &r.flags, &r.from, &r.level),
                  QEL_SUCCESS)
          << type << " " << name;
        return r;
    }

    // Removes matching rules and returns how many went. Finding nothing still counts as success,
    // so callers tell a miss from a hit by the count alone.
    size_t remove(const char *type, const char *name, uint32_t level, uint32_t flags,
                  uint64_t from)
    {
        // An unlikely start value, so that a call that fails to store its count, even a count of
        // zero, is noticed.
        size_t removed = 12345;
        EXPECT_EQ(qel_remove_security_rule(ffi, type, name, level, flags, from, &removed),
                  QEL_SUCCESS);
        return removed;
    }

    qel_ffi_t ffi = nullptr;
};

// What a lookup yields when no rule is in force. The flags are 0 even if the question named a use,
// so the library has to clear the value passed in.
const Rule DEFAULT_LEVEL = {QEL_SECURITY_DEFAULT, 0, 0};

TEST_F(FfiSecurity, DefaultRulesOfANewObject)
{
    // SHA1: insecure for data signatures since 2019, for key signatures since 2024.
    EXPECT_EQ(get(HASH, "sha1", SHA1_DATA_FROM, QEL_SECURITY_VERIFY_DATA),
              (Rule{QEL_SECURITY_INSECURE, SHA1_DATA_FROM, QEL_SECURITY_VERIFY_DATA}));
    // One second before the start the rule does not hold yet, which makes the start time
    // inclusive.
    EXPECT_EQ(get(HASH, "SHA1", SHA1_DATA_FROM - 1, QEL_SECURITY_VERIFY_DATA), DEFAULT_LEVEL);
    // At this moment the SHA1 rule for data signatures has long been in force; the default answer
    // shows that it does not leak into questions about key signatures.
    EXPECT_EQ(get(HASH, "SHA1", SHA1_KEY_FROM - 1, QEL_SECURITY_VERIFY_KEY), DEFAULT_LEVEL);
    EXPECT_EQ(get(HASH, "SHA1", SHA1_KEY_FROM, QEL_SECURITY_VERIFY_KEY),
              (Rule{QEL_SECURITY_INSECURE, SHA1_KEY_FROM, QEL_SECURITY_VERIFY_KEY}));
    EXPECT_EQ(get(HASH, "MD5", LATER), (Rule{QEL_SECURITY_INSECURE, 1325376000, 0}));
    for (const char *cipher : {"CAST5", "tripledes", "IDEA", "Blowfish"}) {
        SCOPED_TRACE(cipher);
        EXPECT_EQ(get(SYMM, cipher, OLD_CIPHERS_FROM),
                  (Rule{QEL_SECURITY_INSECURE, OLD_CIPHERS_FROM, 0}));
        EXPECT_EQ(get(SYMM, cipher, OLD_CIPHERS_FROM - 1), DEFAULT_LEVEL);
    }
    // No rule at all: the default level, from 0, no flags.
    EXPECT_EQ(get(HASH, "SHA256", LATER), DEFAULT_LEVEL);
    EXPECT_EQ(get(SYMM, "AES256", LATER, QEL_SECURITY_VERIFY_KEY), DEFAULT_LEVEL);
}

TEST_F(FfiSecurity, OptionalOutputsMayBeNull)
{
    uint32_t level = 99;
    // With a null flags pointer no use can be passed in. The MD5 rule carries no use flag, so it
    // is found all the same.
    ASSERT_EQ(qel_get_security_rule(ffi, HASH, "MD5", LATER, nullptr, nullptr, &level),
              QEL_SUCCESS);
    EXPECT_EQ(level, QEL_SECURITY_INSECURE);
    ASSERT_EQ(qel_add_security_rule(ffi, HASH, "SHA256", 0, 10, QEL_SECURITY_PROHIBITED),
              QEL_SUCCESS);
    // The argument order differs between the two calls: adding takes flags, time, level, while
    // removing takes level, flags, time. The integer types convert silently, so swapped arguments
    // would still compile.
    EXPECT_EQ(qel_remove_security_rule(ffi, HASH, "SHA256", QEL_SECURITY_PROHIBITED, 0, 10,
                                       nullptr),
              QEL_SUCCESS);
    EXPECT_EQ(get(HASH, "SHA256", LATER), DEFAULT_LEVEL);
}

TEST_F(FfiSecurity, RuleHoldsFromItsTime)
{
    ASSERT_EQ(qel_add_security_rule(ffi, HASH, "SHA256", 0, 1000, QEL_SECURITY_PROHIBITED),
              QEL_SUCCESS);
    // The rule starts at 1000: a question about 999 falls back to the default, one about 1000
    // finds it.
    EXPECT_EQ(get(HASH, "SHA256", 999), DEFAULT_LEVEL);
    EXPECT_EQ(get(HASH, "SHA256", 1000), (Rule{QEL_SECURITY_PROHIBITED, 1000, 0}));
    // A rule for any use serves a question about a particular use.
    EXPECT_EQ(get(HASH, "sha256", LATER, QEL_SECURITY_VERIFY_KEY),
              (Rule{QEL_SECURITY_PROHIBITED, 1000, 0}));
}

TEST_F(FfiSecurity, LatestRuleUnlessOneOverrides)
{
    ASSERT_EQ(qel_add_security_rule(ffi, SYMM, "AES128", 0, 100, QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    ASSERT_EQ(qel_add_security_rule(ffi, SYMM, "AES128", 0, 200, QEL_SECURITY_PROHIBITED),
              QEL_SUCCESS);
    // At 150 the rule from 100 is in force and the one from 200 is not, so the earlier, milder
    // rule answers. At 250 both are in force and the later start wins.
    EXPECT_EQ(get(SYMM, "AES128", 150), (Rule{QEL_SECURITY_INSECURE, 100, 0}));
    EXPECT_EQ(get(SYMM, "AES128", 250), (Rule{QEL_SECURITY_PROHIBITED, 200, 0}));

    // An override rule wins over later ones once it is in force.
    ASSERT_EQ(qel_add_security_rule(ffi, SYMM, "AES128", QEL_SECURITY_OVERRIDE, 50,
                                    QEL_SECURITY_DEFAULT),
              QEL_SUCCESS);
    // Three rules are in force at 250, from 50, 100 and 200. The latest would be the prohibition
    // from 200, but the override from 50 is returned, with its flag visible in the result.
    EXPECT_EQ(get(SYMM, "AES128", 250), (Rule{QEL_SECURITY_DEFAULT, 50, QEL_SECURITY_OVERRIDE}));
    // Overriding does not stretch a rule back in time: at 49 even the override has not started.
    EXPECT_EQ(get(SYMM, "AES128", 49), DEFAULT_LEVEL);
}

TEST_F(FfiSecurity, BothUsesAddTwoRulesAndRemoveSeparately)
{
    const uint32_t both = QEL_SECURITY_VERIFY_KEY | QEL_SECURITY_VERIFY_DATA;
    // One call with both use flags stores two rules, one for each use. The lookups below return a
    // single use flag each, and the removals count the rules one by one.
    ASSERT_EQ(qel_add_security_rule(ffi, HASH, "SHA512", both, 10, QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    EXPECT_EQ(get(HASH, "SHA512", 10, QEL_SECURITY_VERIFY_KEY),
              (Rule{QEL_SECURITY_INSECURE, 10, QEL_SECURITY_VERIFY_KEY}));
    EXPECT_EQ(get(HASH, "SHA512", 10, QEL_SECURITY_VERIFY_DATA),
              (Rule{QEL_SECURITY_INSECURE, 10, QEL_SECURITY_VERIFY_DATA}));

    // Removing with both uses matches only the key-signature rule.
    EXPECT_EQ(remove(HASH, "SHA512", QEL_SECURITY_INSECURE, both, 10), 1u);
    EXPECT_EQ(get(HASH, "SHA512", 10, QEL_SECURITY_VERIFY_KEY), DEFAULT_LEVEL);
    EXPECT_EQ(get(HASH, "SHA512", 10, QEL_SECURITY_VERIFY_DATA),
              (Rule{QEL_SECURITY_INSECURE, 10, QEL_SECURITY_VERIFY_DATA}));

    // All rules of the algorithm, whatever their fields; other algorithms keep theirs.
    ASSERT_EQ(qel_add_security_rule(ffi, HASH, "SHA512", both, 20, QEL_SECURITY_PROHIBITED),
              QEL_SUCCESS);
    // Three rules are left: the data rule from 10 and the pair from 20. None of them has the level
    // or time given here, so the count shows that this flag makes removal go by algorithm only.
    EXPECT_EQ(remove(HASH, "SHA512", QEL_SECURITY_DEFAULT, QEL_SECURITY_REMOVE_ALL, 0), 3u);
    EXPECT_EQ(get(HASH, "SHA512", LATER, QEL_SECURITY_VERIFY_DATA), DEFAULT_LEVEL);
    EXPECT_EQ(get(HASH, "MD5", LATER).level, QEL_SECURITY_INSECURE);
}

TEST_F(FfiSecurity, RemovalMatchesEveryField)
{
    ASSERT_EQ(qel_add_security_rule(ffi, HASH, "SHA384", 0, 100, QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    // Rules are appended even when an equal one is there.
    ASSERT_EQ(qel_add_security_rule(ffi, HASH, "SHA384", 0, 100, QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    // Each row differs from the stored SHA384 rule in exactly one field. A removal that ignored
    // that field would take the rules away and return 2 instead of 0.
    struct Miss {
        const char *what;
        const char *name;
        uint32_t    level;
        uint32_t    flags;
        uint64_t    from;
    } misses[] = {
      {"other algorithm", "SHA256", QEL_SECURITY_INSECURE, 0, 100},
      {"other level", "SHA384", QEL_SECURITY_PROHIBITED, 0, 100},
      {"other time", "SHA384", QEL_SECURITY_INSECURE, 0, 101},
      {"override", "SHA384", QEL_SECURITY_INSECURE, QEL_SECURITY_OVERRIDE, 100},
      {"key use", "SHA384", QEL_SECURITY_INSECURE, QEL_SECURITY_VERIFY_KEY, 100},
      {"data use", "SHA384", QEL_SECURITY_INSECURE, QEL_SECURITY_VERIFY_DATA, 100},
    };
    for (const auto &m : misses) {
        EXPECT_EQ(remove(HASH, m.name, m.level, m.flags, m.from), 0u) << m.what;
    }
    // One call takes out both equal rules, not just the first, and the lower-case name matches
    // them too.
    EXPECT_EQ(remove(HASH, "sha384", QEL_SECURITY_INSECURE, 0, 100), 2u);
    EXPECT_EQ(get(HASH, "SHA384", LATER), DEFAULT_LEVEL);
}

TEST_F(FfiSecurity, RemoveByKind)
{
    ASSERT_EQ(qel_add_security_rule(ffi, SYMM, "AES256", 0, 5, QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    // Every cipher rule: the four defaults and the new one; the hash rules stay.
    EXPECT_EQ(remove(SYMM, nullptr, QEL_SECURITY_DEFAULT, 0, 0), 5u);
    EXPECT_EQ(get(SYMM, "CAST5", LATER), DEFAULT_LEVEL);
    EXPECT_EQ(get(SYMM, "AES256", LATER), DEFAULT_LEVEL);
    EXPECT_EQ(get(HASH, "MD5", LATER).level, QEL_SECURITY_INSECURE);
    // The three default hash rules: two for SHA1 and one for MD5. Repeating the call below finds
    // nothing and still succeeds.
    EXPECT_EQ(remove(HASH, nullptr, QEL_SECURITY_DEFAULT, 0, 0), 3u);
    EXPECT_EQ(get(HASH, "MD5", LATER), DEFAULT_LEVEL);
    EXPECT_EQ(remove(HASH, nullptr, QEL_SECURITY_DEFAULT, 0, 0), 0u);
}

TEST_F(FfiSecurity, NullKindEmptiesTheProfile)
{
    // Flags 6 is 2 | 4, both uses at once, so this stores two rules. That is why the removal below
    // expects 7 + 2 = 9.
    ASSERT_EQ(qel_add_security_rule(ffi, HASH, "SHA224", 6, 5, QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    // Level and time do not matter here; flags still must be known ones.
    EXPECT_EQ(remove(nullptr, "ignored", 77, 0, 1), DEFAULT_RULES + 2);
    EXPECT_EQ(get(HASH, "SHA1", LATER, QEL_SECURITY_VERIFY_DATA), DEFAULT_LEVEL);
    EXPECT_EQ(get(HASH, "SHA224", LATER, QEL_SECURITY_VERIFY_KEY), DEFAULT_LEVEL);
    EXPECT_EQ(get(SYMM, "IDEA", LATER), DEFAULT_LEVEL);
    EXPECT_EQ(remove(nullptr, nullptr, 0, 0, 0), 0u);
}

TEST_F(FfiSecurity, ObjectsKeepTheirOwnRules)
{
    qel_ffi_t other = nullptr;
    ASSERT_EQ(qel_ffi_create(&other, "KBX", "G10"), QEL_SUCCESS);
    // Emptying the fixture's object must leave the second one alone; its MD5 rule is looked up
    // afterwards to prove that rules are not shared.
    EXPECT_EQ(remove(nullptr, nullptr, 0, 0, 0), DEFAULT_RULES);
    uint32_t level = 99;
    EXPECT_EQ(qel_get_security_rule(other, HASH, "MD5", LATER, nullptr, nullptr, &level),
              QEL_SUCCESS);
    EXPECT_EQ(level, QEL_SECURITY_INSECURE);
    qel_ffi_destroy(other);
}

// Each refused call: its code, the one line it logs and that the profile is unchanged.
TEST_F(FfiSecurity, RefusedArgumentsAreLogged)
{
    // Start values that every refused call must leave as they are. All cases share them by
    // reference, so one check after the loop covers the whole table.
    size_t   removed = 77;
    uint32_t level = 77, flags = 0;
    uint64_t from = 77;
    // The expected function name shows which check refused the call: kind and name, level, or
    // flags. Only the unknown bits are reported: 0xF holds the known 7 plus 8, so the line says 8;
    // 0x10027 holds the removal flag, 7 and 0x20, so it says 32.
    struct Case {
        const char *                  what;
        std::function<qel_result_t()> call;
        std::string                   func;
        std::string                   msg;
    } cases[] = {
      {"add: unknown kind", [&] { return qel_add_security_rule(ffi, "cipher", "AES256", 0, 0, 1); },
       "get_feature_sec_value", "Unsupported feature type: cipher"},
      {"add: curve kind",
       [&] { return qel_add_security_rule(ffi, "elliptic curve", "Ed25519", 0, 0, 1); },
       "get_feature_sec_value", "Unsupported feature type: elliptic curve"},
      {"add: unusable hash", [&] { return qel_add_security_rule(ffi, HASH, "SM3", 0, 0, 1); },
       "get_feature_sec_value", "Unknown hash algorithm: SM3"},
      {"add: unknown hash", [&] { return qel_add_security_rule(ffi, HASH, "AES256", 0, 0, 1); },
       "get_feature_sec_value", "Unknown hash algorithm: AES256"},
      {"add: unsupported cipher", [&] { return qel_add_security_rule(ffi, SYMM, "SM4", 0, 0, 1); },
       "get_feature_sec_value", "Unknown cipher: SM4"},
      {"add: level 3", [&] { return qel_add_security_rule(ffi, HASH, "SHA256", 0, 0, 3); },
       "get_feature_sec_level", "Invalid security level : 3"},
      {"add: flag 8", [&] { return qel_add_security_rule(ffi, HASH, "SHA256", 0xF, 0, 1); },
       "qel_add_security_rule", "Unknown flags: 8"},
      {"add: removal flag",
       [&] { return qel_add_security_rule(ffi, HASH, "SHA256", QEL_SECURITY_REMOVE_ALL, 0, 1); },
       "qel_add_security_rule", "Unknown flags: 65536"},
      {"get: unknown kind",
       [&] { return qel_get_security_rule(ffi, "Hash", "SHA1", 0, &flags, &from, &level); },
       "get_feature_sec_value", "Unsupported feature type: Hash"},
      {"get: unknown cipher",
       [&] { return qel_get_security_rule(ffi, SYMM, "AES", 0, &flags, &from, &level); },
       "get_feature_sec_value", "Unknown cipher: AES"},
      {"remove: flag 0x20",
       [&] { return qel_remove_security_rule(ffi, nullptr, nullptr, 0, 0x10027, 0, &removed); },
       "qel_remove_security_rule", "Unknown flags: 32"},
      {"remove: level 5",
       [&] { return qel_remove_security_rule(ffi, HASH, nullptr, 5, 0, 0, &removed); },
       "get_feature_sec_level", "Invalid security level : 5"},
      {"remove: unknown hash",
       [&] { return qel_remove_security_rule(ffi, HASH, "SM3", 0, 0, 0, &removed); },
       "get_feature_sec_value", "Unknown hash algorithm: SM3"},
      {"remove: unknown kind",
       [&] { return qel_remove_security_rule(ffi, "aead algorithm", nullptr, 0, 0, 0, &removed); },
       "get_feature_sec_value", "Unsupported feature type: aead algorithm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qel_result_t ret = 0;
        std::string  out = qel_test::logged([&] { ret = c.call(); });
        EXPECT_EQ(ret, QEL_ERROR_BAD_PARAMETERS);
        EXPECT_TRUE(qel_test::is_log_line(out, c.func, SOURCE, c.msg)) << out;
    }
    EXPECT_EQ(removed, 77u);
    EXPECT_EQ(level, 77u);
    EXPECT_EQ(from, 77u);
    EXPECT_EQ(get(HASH, "SHA256", LATER), DEFAULT_LEVEL);
    // Exactly the default number is left, so no refused call added a rule or took one away.
    EXPECT_EQ(remove(nullptr, nullptr, 0, 0, 0), DEFAULT_RULES);
}

TEST_F(FfiSecurity, LinesGoToTheObjectsLogStream)
{
    qel_test::TempDir dir;
    std::string       path = dir.file("log");
    // The descriptor is handed to the library object, which closes it when destroyed; the test
    // must not close it as well.
    int               fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qel_ffi_set_log_fd(ffi, fd), QEL_SUCCESS);
    std::string err = qel_test::logged([&] {
        EXPECT_EQ(qel_add_security_rule(ffi, HASH, "SHA256", 0, 0, 9), QEL_ERROR_BAD_PARAMETERS);
    });
    // With its own stream set, the object writes nothing to the place that logged captures by
    // default.
    EXPECT_EQ(err, "");
    // Destroying the object closes the stream, which flushes it.
    qel_ffi_destroy(ffi);
    ffi = nullptr;
    std::string logged = qel_test::to_string(qel_test::read_file(path));
    EXPECT_TRUE(qel_test::is_log_line(logged, "get_feature_sec_level", SOURCE,
                                      "Invalid security level : 9"))
      << logged;
}

TEST_F(FfiSecurity, NullArguments)
{
    size_t   removed = 5;
    uint32_t level = 5, flags = 0;
    uint64_t from = 5;
    // Removal has one row only, because a null kind or name is legal there and widens what is
    // removed.
    struct Case {
        const char *                  what;
        std::function<qel_result_t()> call;
    } cases[] = {
      {"add: no object", [&] { return qel_add_security_rule(nullptr, HASH, "SHA1", 0, 0, 1); }},
      {"add: no kind", [&] { return qel_add_security_rule(ffi, nullptr, "SHA1", 0, 0, 1); }},
      {"add: no name", [&] { return qel_add_security_rule(ffi, HASH, nullptr, 0, 0, 1); }},
      {"get: no object",
       [&] { return qel_get_security_rule(nullptr, HASH, "SHA1", 0, &flags, &from, &level); }},
      {"get: no kind",
       [&] { return qel_get_security_rule(ffi, nullptr, "SHA1", 0, &flags, &from, &level); }},
      {"get: no name",
       [&] { return qel_get_security_rule(ffi, HASH, nullptr, 0, &flags, &from, &level); }},
      {"get: no level",
       [&] { return qel_get_security_rule(ffi, HASH, "SHA1", 0, &flags, &from, nullptr); }},
      {"remove: no object",
       [&] { return qel_remove_security_rule(nullptr, HASH, "SHA1", 1, 0, 0, &removed); }},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), QEL_ERROR_NULL_POINTER) << c.what;
    }
    EXPECT_EQ(removed, 5u);
    EXPECT_EQ(level, 5u);
    EXPECT_EQ(from, 5u);
    EXPECT_EQ(remove(nullptr, nullptr, 0, 0, 0), DEFAULT_RULES);
}

} // namespace
