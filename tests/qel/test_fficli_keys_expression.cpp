// Search texts that are long enough to be dangerous as expressions, over keys that gpg made.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fficli.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Checks which keys a search text finds and exactly what is logged when the text is too long to
// compile as an expression. The suite has gpg make two keys once and keeps only their exported
// bytes; SetUp loads those bytes into a fresh library object for each test. The search goes
// through cli.keys_matching, and the log is captured around it, so result and messages come from
// the same call.
const std::string ALICE = "Alice Long <alice@example.com>";
const std::string BOB = "Bob Long <bob@example.org>";

class FficliKeysExpression : public testing::Test {
  protected:
    static inline GnupgHome * home = nullptr;
    static inline std::string alice, bob;
    static inline bytes       pub;

    static void SetUpTestSuite()
    {
        home = new GnupgHome();
        alice = home->gen_key(ALICE, "ed25519", "sign", "never");
        bob = home->gen_key(BOB, "ed25519", "sign", "never");
        // Both exports are joined into one buffer, so a single load in SetUp brings in both keys.
        pub = cat({export_pub(*home, alice), export_pub(*home, bob)});
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    cli_qel_t cli;

    void SetUp() override
    {
        ASSERT_EQ(qel_ffi_create(&cli.ffi, "GPG", "GPG"), QEL_SUCCESS);
        qel_input_t in = nullptr;
        ASSERT_EQ(qel_input_from_memory(&in, pub.data(), pub.size(), false), QEL_SUCCESS);
        EXPECT_EQ(qel_load_keys(cli.ffi, "GPG", in, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        qel_input_destroy(in);
    }
    void TearDown() override
    {
        qel_ffi_destroy(cli.ffi);
        cli.ffi = nullptr;
    }

    // Turns matches into fingerprints, in the order found. The handles belong to the caller, so
    // each is destroyed once its fingerprint is copied. The returned flag must agree with whether
    // the list is empty.
    std::vector<std::string> find(const std::string &text)
    {
        std::vector<qel_key_handle_t> keys;
        bool                          res = cli.keys_matching(keys, text, 0);
        EXPECT_EQ(res, !keys.empty());
        std::vector<std::string> fprs;
        for (auto key : keys) {
            char *fp = nullptr;
            EXPECT_EQ(qel_key_get_fprint(key, &fp), QEL_SUCCESS);
            fprs.push_back(fp ? fp : "");
            qel_buffer_destroy(fp);
            qel_key_handle_destroy(key);
        }
        return fprs;
    }
};

// Counts occurrences that do not overlap. The searched text must not be empty, or the position
// would never advance.
std::size_t
count(const std::string &s, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += what.size()) {
        n++;
    }
    return n;
}

TEST_F(FficliKeysExpression, OverLongTextIsRefusedAsExpressionInsteadOfOverflowingTheStack)
{
    // Takes the wording from the standard library itself, so the test holds whichever
    // implementation it is built with.
    const std::string refused =
        std::string(", error ") + std::regex_error(std::regex_constants::error_complexity).what() +
        ".\n";
    struct Case {
        std::string              name;
        std::string              text;
        std::vector<std::string> found;
    };
    // One alternative as long as the limit allows still works as an expression.
    std::string at_limit = "alice|" + std::string(4096 - 6, 'x');
    // "alice|" has 6 characters, so 4090 of x make 4096 in all. One more x refuses the whole text,
    // and even its "alice" part then finds nothing.
    const std::vector<Case> cases = {
      {"at the limit", at_limit, {alice}},
      {"one over the limit", at_limit + "x", {}},
      // Each of these overflowed an 8 MiB stack in the expression compiler.
      {"deep groups", std::string(60000, '(') + std::string(60000, ')'), {}},
      {"long plain text", "bob|" + std::string(150000, 'y'), {}},
      {"long hex text", std::string(150000, 'a'), {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> found;
        std::string              err = logged([&] { found = find(c.text); });
        EXPECT_EQ(found, c.found) << c.name;
        if (c.text.size() > 4096) {
            // Once for each of the two keys, neither of which holds the text literally.
            EXPECT_EQ(count(err, "Invalid regular expression : " + c.text + refused), 2u) << c.name;
            // The total length equals two messages exactly, so nothing else was logged.
            EXPECT_EQ(err.size(), 2 * (std::string("Invalid regular expression : ").size() +
                                       c.text.size() + refused.size()))
                << c.name;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
    }
}

} // namespace
