// The key program's options: what each writes into the settings overlay, the values refused, and
// the command each chooses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qelkeys-cmdline.h"
#include "support/log_capture.h"

namespace {

struct Refused {
    int         code;
    const char *value;
    const char *message;
};

} // namespace

TEST(QelkeysOptions, ValuesOutsideTheirRangesAreRefusedWithTheirMessage)
{
    const Refused cases[] = {
        {OPT_NUMBITS, "1023", "wrong bits value: 1023\n"},
        {OPT_NUMBITS, "16385", "wrong bits value: 16385\n"},
        {OPT_NUMBITS, "2048x", "wrong bits value: 2048x\n"},
        {OPT_NUMBITS, "", "wrong bits value: \n"},
        {OPT_S2K_ITER, "abc", "Wrong iterations value: abc\n"},
        {OPT_S2K_ITER, "0", "Wrong iterations value: 0\n"},
        // A negative count would reach the library as a huge one.
        {OPT_S2K_ITER, "-5", "Wrong iterations value: -5\n"},
        {OPT_S2K_ITER, "99999999999", "Wrong iterations value: 99999999999\n"},
        {OPT_S2K_MSEC, "0", "Invalid s2k msec value: 0\n"},
        {OPT_S2K_MSEC, "-1", "Invalid s2k msec value: -1\n"},
        {OPT_S2K_MSEC, "10ms", "Invalid s2k msec value: 10ms\n"},
        {OPT_OUTPUT, "", "No output filename argument provided\n"},
        {OPT_HASH_ALG, "MD4", "Unsupported hash algorithm: MD4\n"},
        {OPT_CIPHER, "ROT13", "Unsupported encryption algorithm: ROT13\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.value);
        qel_cfg     cfg;
        optdefs_t   cmd = CMD_NONE;
        std::string err = qel_test::logged([&] { EXPECT_FALSE(setoption(cfg, &cmd, c.code, c.value)); });
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(cmd, CMD_NONE);
    }
}

TEST(QelkeysOptions, AcceptedValuesLandUnderTheirSettings)
{
    qel_cfg   cfg;
    optdefs_t cmd = CMD_NONE;
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_NUMBITS, "1024"));
    EXPECT_EQ(cfg.get_int("numbits"), 1024);
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_NUMBITS, "16384"));
    EXPECT_EQ(cfg.get_int("numbits"), 16384);
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_S2K_ITER, "65536"));
    EXPECT_EQ(cfg.get_int("s2k-iter"), 65536);
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_S2K_MSEC, "20"));
    EXPECT_EQ(cfg.get_int("s2k-msec"), 20);
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_HASH_ALG, "sha-512"));
    EXPECT_EQ(cfg.get_str("hash"), "SHA512");
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_CIPHER, "aes-128"));
    EXPECT_EQ(cfg.get_str("cipher"), "AES128");
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_EXPIRATION, "2y"));
    for (const char *key : {"kg-primary-expiration", "kg-subkey-expiration", "kg-subkey-2-expiration"}) {
        EXPECT_EQ(cfg.get_str(key), "2y") << key;
    }
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_USERID, "a"));
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_USERID, "b"));
    EXPECT_EQ(cfg.get_list("userid"), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_HOMEDIR, "/h"));
    EXPECT_EQ(cfg.get_str("homedir"), "/h");
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_RESULTS, "<stderr>"));
    EXPECT_EQ(cfg.get_str("ress"), "<stderr>");
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_SET_EXPIRE, "1y"));
    EXPECT_EQ(cfg.get_str("key-expire"), "1y");
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_KEYFILE, "k.asc"));
    EXPECT_EQ(cfg.get_str("keyfile"), "k.asc");
    EXPECT_TRUE(cfg.get_bool("disable_keystore"));
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_ALLOW_WEAK_HASH, nullptr));
    EXPECT_TRUE(cfg.get_bool("weak-hash"));
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_ALLOW_SHA1, nullptr));
    EXPECT_TRUE(cfg.get_bool("allow-sha1"));
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_PASSFD, "3"));
    EXPECT_EQ(cfg.get_str("pass-fd"), "3");
    EXPECT_EQ(cmd, CMD_NONE) << "settings choose no command";

    std::string err = qel_test::logged([&] { EXPECT_TRUE(setoption(cfg, &cmd, OPT_DEBUG, "all")); });
    EXPECT_EQ(err, "Option --debug is deprecated, ignoring.\n");
    EXPECT_FALSE(cfg.has("debug"));
}

TEST(QelkeysOptions, RevocationTypesByNumberOrName)
{
    const std::pair<const char *, const char *> cases[] = {
        {"0", "no"}, {"1", "superseded"}, {"2", "compromised"}, {"3", "retired"},
        {"7", "7"},  {"retired", "retired"},
    };
    for (const auto &c : cases) {
        qel_cfg   cfg;
        optdefs_t cmd = CMD_NONE;
        ASSERT_TRUE(setoption(cfg, &cmd, OPT_REV_TYPE, c.first));
        EXPECT_EQ(cfg.get_str("rev-type"), c.second) << c.first;
    }
}

TEST(QelkeysOptions, CommandsOnlyChooseTheCommand)
{
    const std::pair<int, optdefs_t> cases[] = {
        {260, CMD_LIST_KEYS},  {261, CMD_EXPORT_KEY},   {262, CMD_EXPORT_AUTOCRYPT},
        {263, CMD_IMPORT},     {264, CMD_IMPORT_KEYS},  {265, CMD_IMPORT_SIGS},
        {266, CMD_GENERATE_KEY}, {267, CMD_EXPORT_REV}, {268, CMD_REVOKE_KEY},
        {269, CMD_REMOVE_KEY}, {270, CMD_EDIT_KEY},     {271, CMD_VERSION},
        {272, CMD_HELP},       {306, CMD_HELP},         {259, CMD_HELP},
    };
    for (const auto &c : cases) {
        qel_cfg   cfg;
        optdefs_t cmd = CMD_NONE;
        ASSERT_TRUE(setoption(cfg, &cmd, c.first, nullptr));
        EXPECT_EQ(cmd, c.second) << c.first;
    }
    qel_cfg   cfg;
    optdefs_t cmd = CMD_NONE;
    ASSERT_TRUE(setoption(cfg, &cmd, 266, "rsa"));
    EXPECT_TRUE(cfg.get_bool("needsseckey"));
    EXPECT_EQ(cfg.get_str("userid"), "") << "the value of --generate-key names nothing";
}

TEST(QelkeysOptions, PasswordLeavesTheArgument)
{
    char      arg[] = "secret password";
    qel_cfg   cfg;
    optdefs_t cmd = CMD_NONE;
    ASSERT_TRUE(setoption(cfg, &cmd, OPT_PASSWORD, arg));
    EXPECT_EQ(cfg.get_str("password"), "secret password");
    EXPECT_EQ(std::string(arg, sizeof(arg) - 1), std::string(sizeof(arg) - 1, '\0'));
}
