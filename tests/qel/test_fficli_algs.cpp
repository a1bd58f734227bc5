// Algorithm names as users type them, the weak-algorithm checks and the version text.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fficli.h"
#include "support/log_capture.h"

using qel_test::logged;

// A feature list that the library could hand out broken, to see the listing refuse it.
namespace {
// While this is null, qel_supported_features passes through to the library. A test sets it around
// a single call and puts it back to null, since it is shared by the whole program and would
// otherwise spoil later listings.
const char *fake_features = nullptr;
} // namespace

// This definition takes the place of the library's function for callers in this program. It must
// keep the library's exact signature and C linkage, or calls would no longer land here.
extern "C" qel_result_t
qel_supported_features(const char *type, char **result)
{
    using fn = qel_result_t (*)(const char *, char **);
    // RTLD_NEXT looks for the next definition of the name after this one, so the wrapper reaches
    // the library and does not call itself. The static keeps the result, so the lookup happens on
    // the first call alone.
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "qel_supported_features"));
    if (fake_features) {
        // The library's texts are freed with qel_buffer_destroy: take one of its own and
        // overwrite it.
        char *text = nullptr;
        // The type asked for does not matter here: this call serves only to get a buffer that the
        // library allocated. The caller can then free the result as it frees a real one.
        qel_result_t res = real("aead algorithm", &text);
        // The fake text is written over the library's, so it must not be longer. A list that is
        // too short ends in an error instead of a write past the buffer.
        if (res != QEL_SUCCESS || std::strlen(text) < std::strlen(fake_features)) {
            qel_buffer_destroy(text);
            return QEL_ERROR_BAD_STATE;
        }
        std::strcpy(text, fake_features);
        *result = text;
        return QEL_SUCCESS;
    }
    return real(type, result);
}

namespace {

// Runs the feature printer against a memory stream and returns what it wrote there. Log output
// goes to err when the caller gives one, so a test can tell the listing from the complaints.
std::string
printed(const char *kind, const char *label, std::string *err = nullptr)
{
    char * buf = nullptr;
    size_t len = 0;
    FILE * fp = open_memstream(&buf, &len);
    std::string log = logged([&] { cli_qel_print_feature(fp, kind, label); });
    // The stream must be closed before buf and len are read, since open_memstream only settles
    // them on a flush or close. The buffer then belongs to the caller, hence the free after the
    // copy.
    std::fclose(fp);
    std::string res(buf, len);
    std::free(buf);
    if (err) {
        *err = log;
    }
    return res;
}

// A run with its own library object and settings, as the programs have them after init.
struct CliRun {
    cli_qel_t cli;
    CliRun()
    {
        EXPECT_EQ(qel_ffi_create(&cli.ffi, "GPG", "GPG"), QEL_SUCCESS);
        cli.cfg.load_defaults();
    }
    ~CliRun()
    {
        // The handle is destroyed and cleared here because the cli member is destroyed after this
        // body has run. With the null in place, nothing later can use the dead handle through it.
        qel_ffi_destroy(cli.ffi);
        cli.ffi = nullptr;
    }
    // The check's answer and what it printed.
    std::pair<bool, std::string> weak_hash()
    {
        // The lambda writes the answer through a reference while logged collects the messages.
        // Both are returned together so that a test can compare them in one step.
        bool res = false;
        auto err = logged([&] { res = cli_qel_check_weak_hash(&cli); });
        return {res, err};
    }
    std::pair<bool, std::string> old_ciphers()
    {
        bool res = false;
        auto err = logged([&] { res = cli_qel_check_old_ciphers(&cli); });
        return {res, err};
    }
};

using Answer = std::pair<bool, std::string>;

const std::string SHA1_WEAK = "Hash algorithm 'SHA1' is cryptographically weak!\n";

} // namespace

TEST(FficliAlgs, AliasesMapToLibraryNames)
{
    // Case is ignored for aliases, but the spelling has to match one in full. So "AES-256" becomes
    // "AES256", while "aes256" has no hyphen, is no alias and keeps its lower case.
    const std::vector<std::pair<std::string, std::string>> cases = {
      {"3DES", "TRIPLEDES"},       {"3des", "TRIPLEDES"},       {"3-DES", "TRIPLEDES"},
      {"cast-5", "CAST5"},         {"AES", "AES128"},           {"Aes-128", "AES128"},
      {"aes-192", "AES192"},       {"AES-256", "AES256"},       {"camellia-128", "CAMELLIA128"},
      {"Camellia-192", "CAMELLIA192"}, {"CAMELLIA-256", "CAMELLIA256"}, {"sha", "SHA1"},
      {"SHA-1", "SHA1"},           {"sha-224", "SHA224"},       {"SHA-256", "SHA256"},
      {"sha-384", "SHA384"},       {"Sha-512", "SHA512"},       {"ripemd-160", "RIPEMD160"},
      // Not aliases: passed on as they stand.
      {"aes256", "aes256"},        {"Sha256", "Sha256"},        {"twofish", "twofish"},
      {"AES-512", "AES-512"},      {"SHA-", "SHA-"},            {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli_qel_alg_to_ffi(c.first), c.second) << c.first;
    }
}

TEST(FficliAlgs, HashChoiceIsStoredUnderItsLibraryName)
{
    // The alias step leaves "Sha256" as it is, so the setter itself must also settle the case: all
    // three spellings end as "SHA256". A fresh cfg for each name keeps one pass from hiding a
    // failure in the next.
    for (const char *name : {"sha-256", "Sha256", "SHA256"}) {
        qel_cfg cfg;
        std::string err = logged([&] { EXPECT_TRUE(cli_qel_set_hash(cfg, name)) << name; });
        EXPECT_EQ(cfg.get_str("hash"), "SHA256") << name;
        EXPECT_EQ(err, "");
    }
    qel_cfg cfg;
    EXPECT_TRUE(cli_qel_set_hash(cfg, "sha"));
    EXPECT_EQ(cfg.get_str("hash"), "SHA1");
    EXPECT_TRUE(cli_qel_set_hash(cfg, "sha3-512"));
    EXPECT_EQ(cfg.get_str("hash"), "SHA3-512");
    EXPECT_TRUE(cli_qel_set_hash(cfg, "Sha-1"));
    EXPECT_EQ(cfg.get_str("hash"), "SHA1");
    // Unsupported names are refused as the user gave them, and the choice stays.
    for (const char *name : {"MD4", "sm3", "sha-3", ""}) {
        // The message quotes the user's spelling, so "sm3" is not shown in capitals. An empty name
        // is refused too, and leaves the message ending right after the colon and space.
        std::string err = logged([&] { EXPECT_FALSE(cli_qel_set_hash(cfg, name)) << name; });
        EXPECT_EQ(err, std::string("Unsupported hash algorithm: ") + name + "\n");
        // "SHA1" is left from the "Sha-1" call before the loop. A refused name must not overwrite
        // or clear it.
        EXPECT_EQ(cfg.get_str("hash"), "SHA1");
    }
}

TEST(FficliAlgs, CipherChoiceIsStoredUnderItsLibraryName)
{
    qel_cfg cfg;
    EXPECT_TRUE(cli_qel_set_cipher(cfg, "aes"));
    EXPECT_EQ(cfg.get_str("cipher"), "AES128");
    EXPECT_TRUE(cli_qel_set_cipher(cfg, "3des"));
    EXPECT_EQ(cfg.get_str("cipher"), "TRIPLEDES");
    EXPECT_TRUE(cli_qel_set_cipher(cfg, "camellia256"));
    EXPECT_EQ(cfg.get_str("cipher"), "CAMELLIA256");
    // "aes-512" is no alias and no supported name, so it fails like the others. After each refusal
    // the cipher is still the "camellia256" choice made before the loop.
    for (const char *name : {"SM4", "aes-512", "CHACHA20"}) {
        std::string err = logged([&] { EXPECT_FALSE(cli_qel_set_cipher(cfg, name)) << name; });
        EXPECT_EQ(err, std::string("Unsupported encryption algorithm: ") + name + "\n");
        EXPECT_EQ(cfg.get_str("cipher"), "CAMELLIA256");
    }
}

TEST(FficliAlgs, WeakHashCheckFollowsTheProfileAtTheRunsTime)
{
    CliRun run;
    // The default hash.
    EXPECT_EQ(run.weak_hash(), Answer(true, ""));
    run.cli.cfg.set_str("hash", "SHA1");
    EXPECT_EQ(run.weak_hash(), Answer(false, SHA1_WEAK));
    run.cli.cfg.set_str("hash", "MD5");
    EXPECT_EQ(run.weak_hash(), Answer(false, "Hash algorithm 'MD5' is cryptographically weak!\n"));
    // Data signatures lost SHA-1 on 2019-01-19.
    run.cli.cfg.set_str("hash", "SHA1");
    // The check judges the hash at the run's configured time, not at the machine's clock. One day
    // before the cutoff SHA1 passes in silence; with "2019-01-20" the same setting fails.
    run.cli.cfg.set_str("curtime", "2019-01-18");
    EXPECT_EQ(run.weak_hash(), Answer(true, ""));
    run.cli.cfg.set_str("curtime", "2019-01-20");
    EXPECT_EQ(run.weak_hash(), Answer(false, SHA1_WEAK));
    // The time is unset first so that the next pass can only come from the weak-hash setting. That
    // setting is unset afterwards for the same reason, as it would otherwise excuse the unknown
    // name below.
    run.cli.cfg.unset("curtime");
    run.cli.cfg.set_bool("weak-hash", true);
    EXPECT_EQ(run.weak_hash(), Answer(true, ""));
    run.cli.cfg.unset("weak-hash");
    // A name the profile does not know.
    run.cli.cfg.set_str("hash", "SM3");
    auto answer = run.weak_hash();
    // A hash without rules counts as a failed check, not as an acceptable hash, and the message
    // says that the lookup failed instead of calling the hash weak.
    EXPECT_FALSE(answer.first);
    EXPECT_TRUE(qel_test::contains(
      answer.second, "Failed to get security rules for hash algorithm 'SM3'!\n"))
      << answer.second;
}

TEST(FficliAlgs, KeySignatureRuleDoesNotRelaxTheDataHash)
{
    CliRun run;
    // What the programs add for --allow-sha1-key-sigs: SHA-1 fine for key signatures.
    ASSERT_EQ(qel_add_security_rule(run.cli.ffi, QEL_FEATURE_HASH_ALG, "SHA1",
                                    QEL_SECURITY_OVERRIDE | QEL_SECURITY_VERIFY_KEY, 0,
                                    QEL_SECURITY_DEFAULT),
              QEL_SUCCESS);
    // Asked for any use, the library picks that override rule.
    uint32_t flags = 0, level = 0;
    // With flags at 0 the query is not limited to one use. This shows that a check asking in this
    // way would be told that SHA1 is fine, which is the answer the following lines must not get.
    ASSERT_EQ(qel_get_security_rule(run.cli.ffi, QEL_FEATURE_HASH_ALG, "SHA1", 1800000000, &flags,
                                    nullptr, &level),
              QEL_SUCCESS);
    EXPECT_EQ(level, QEL_SECURITY_DEFAULT);

    run.cli.cfg.set_str("hash", "SHA1");
    // The rule added above covers key signatures only, so the hash for data is still weak. The
    // check therefore has to ask the library about data use in particular.
    EXPECT_EQ(run.weak_hash(), Answer(false, SHA1_WEAK));
    // The configured time may also be a plain number of seconds. This is the moment used in the
    // direct query above, so the two answers differ by use and not by time.
    run.cli.cfg.set_str("curtime", "1800000000");
    EXPECT_EQ(run.weak_hash(), Answer(false, SHA1_WEAK));
    run.cli.cfg.set_str("curtime", "2018-12-31");
    EXPECT_EQ(run.weak_hash(), Answer(true, ""));
    run.cli.cfg.unset("curtime");
    run.cli.cfg.set_bool("weak-hash", true);
    EXPECT_EQ(run.weak_hash(), Answer(true, ""));

    // A rule for every use still counts.
    run.cli.cfg.unset("weak-hash");
    // Without QEL_SECURITY_VERIFY_KEY the override is not tied to key signatures, so it reaches
    // data hashes as well and turns the answer for SHA1 around.
    ASSERT_EQ(qel_add_security_rule(run.cli.ffi, QEL_FEATURE_HASH_ALG, "SHA1",
                                    QEL_SECURITY_OVERRIDE, 0, QEL_SECURITY_DEFAULT),
              QEL_SUCCESS);
    EXPECT_EQ(run.weak_hash(), Answer(true, ""));
    run.cli.cfg.set_str("hash", "SHA256");
    // Rules work in the other direction too: SHA256 passes by default, and one insecure rule makes
    // the check refuse it. The check keeps no list of weak names of its own.
    ASSERT_EQ(qel_add_security_rule(run.cli.ffi, QEL_FEATURE_HASH_ALG, "SHA256", 0, 0,
                                    QEL_SECURITY_INSECURE),
              QEL_SUCCESS);
    EXPECT_EQ(run.weak_hash(),
              Answer(false, "Hash algorithm 'SHA256' is cryptographically weak!\n"));
}

TEST(FficliAlgs, AllowSha1KeySigsOfARunLeavesTheDataHashWeak)
{
    qel_cfg cfg;
    cfg.load_defaults();
    cfg.set_str("kr-pub-format", "GPG");
    cfg.set_str("kr-sec-format", "GPG");
    cfg.set_bool("notty", true);
    // This goes through the real init with the setting a user would turn on, where the test above
    // adds the rule by hand. Both ways must leave the data hash weak.
    cfg.set_bool("allow-sha1", true);
    cfg.set_str("hash", "SHA1");
    cli_qel_t cli;
    bool      started = false;
    logged([&] { started = cli.init(cfg); });
    ASSERT_TRUE(started);
    // SHA-1 key signatures are fine for this run...
    uint32_t flags = QEL_SECURITY_VERIFY_KEY, level = 0;
    // On the way in, flags limits the query to key signatures, and the time is the run's own. The
    // default level here proves that init did add the exception, so the refusal below is not just
    // its absence.
    ASSERT_EQ(qel_get_security_rule(cli.ffi, QEL_FEATURE_HASH_ALG, "SHA1", cli.cfg.time(), &flags,
                                    nullptr, &level),
              QEL_SUCCESS);
    EXPECT_EQ(level, QEL_SECURITY_DEFAULT);
    // ...but not a SHA-1 hash over the data it signs.
    bool res = true;
    // The result starts as true, so a false can only have come from the check.
    std::string err = logged([&] { res = cli_qel_check_weak_hash(&cli); });
    EXPECT_FALSE(res);
    EXPECT_EQ(err, SHA1_WEAK);
    cli.cfg.set_bool("weak-hash", true);
    EXPECT_TRUE(cli_qel_check_weak_hash(&cli));
}

TEST(FficliAlgs, OldCipherCheckFollowsTheProfile)
{
    CliRun run;
    EXPECT_EQ(run.old_ciphers(), Answer(true, ""));
    for (const char *old : {"CAST5", "TRIPLEDES", "IDEA", "BLOWFISH"}) {
        run.cli.cfg.set_str("cipher", old);
        EXPECT_EQ(run.old_ciphers(), Answer(false, std::string("Cipher algorithm '") + old +
                                                     "' is cryptographically weak!\n"));
    }
    // The cipher is still BLOWFISH from the last pass of the loop, so the earlier date alone makes
    // the check pass.
    run.cli.cfg.set_str("curtime", "2024-09-29");
    EXPECT_EQ(run.old_ciphers(), Answer(true, ""));
    run.cli.cfg.unset("curtime");
    run.cli.cfg.set_bool("allow-old-ciphers", true);
    EXPECT_EQ(run.old_ciphers(), Answer(true, ""));
    run.cli.cfg.unset("allow-old-ciphers");
    for (const char *fine : {"AES128", "TWOFISH", "CAMELLIA192"}) {
        run.cli.cfg.set_str("cipher", fine);
        EXPECT_EQ(run.old_ciphers(), Answer(true, "")) << fine;
    }
    // As with hashes, a cipher that has no rules fails the check with a lookup message of its own.
    run.cli.cfg.set_str("cipher", "SM4");
    auto answer = run.old_ciphers();
    EXPECT_FALSE(answer.first);
    EXPECT_TRUE(qel_test::contains(
      answer.second, "Failed to get security rules for cipher algorithm 'SM4'!\n"))
      << answer.second;
}

TEST(FficliAlgs, FeatureLineListsTheSupportedNames)
{
    std::string err;
    EXPECT_EQ(printed(QEL_FEATURE_HASH_ALG, "Hash", &err),
              "Hash:  MD5, SHA1, RIPEMD160, SHA256, SHA384, SHA512, SHA224, SHA3-256, SHA3-512\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(printed(QEL_FEATURE_PROT_MODE, "Key protection"), "Key protection:  CFB\n");
    // "cipher" is not a feature type the library knows. Nothing at all is printed then, not even
    // the label, and the log names the type that was asked for.
    EXPECT_EQ(printed("cipher", "Cipher", &err), "");
    EXPECT_TRUE(qel_test::contains(err, "Failed to list supported features: cipher\n")) << err;

    // The first text is valid JSON but an object instead of a list; the second is a list that is
    // never closed. Both must end in the same message and no output.
    for (const char *broken : {"{\"a\": 1}", "[\"EAX\""}) {
        fake_features = broken;
        std::string out = printed(QEL_FEATURE_AEAD_ALG, "AEAD", &err);
        // Reset before the checks, so the next real listing in the program is not affected.
        fake_features = nullptr;
        EXPECT_EQ(out, "") << broken;
        EXPECT_EQ(err, "Failed to parse JSON with features: aead algorithm\n") << broken;
    }
}

TEST(FficliAlgs, VersionTextNamesVersionBackendAndAlgorithms)
{
    testing::internal::CaptureStdout();
    cli_qel_print_praise();
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::istringstream       in(out);
    std::string              line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    // Five lines come before the feature lines, seven features follow, and two closing lines end
    // the text: 5 + 7 + 2 = 14. The assertion stops the test before the indexing below could run
    // past the end.
    ASSERT_EQ(lines.size(), 14u) << out;
    EXPECT_EQ(lines[0], std::string("qel ") + qel_version_string());
    EXPECT_EQ(lines[1], "Please report problems to <bugs@qel.example.org>.");
    EXPECT_EQ(lines[2], std::string("Backend: ") + qel_backend_string());
    EXPECT_EQ(lines[3], std::string("Backend version: ") + qel_backend_version());
    EXPECT_EQ(lines[4], "Supported algorithms:");
    const char *labels[] = {"Public key", "Encryption", "AEAD", "Key protection",
                            "Hash",       "Compression", "Curves"};
    for (std::size_t i = 0; i < 7; i++) {
        EXPECT_EQ(lines[5 + i].rfind(std::string(labels[i]) + ":  ", 0), 0u) << lines[5 + i];
    }
    EXPECT_EQ(lines[5], "Public key:  RSA, ELGAMAL, DSA, ECDH, ECDSA, EDDSA, ML-KEM-768+X25519");
    EXPECT_EQ(lines[7], "AEAD:  None, EAX, OCB");
    EXPECT_EQ(lines[10], "Compression:  Uncompressed, ZIP, ZLIB, BZip2");
    // The space before and the comma after make this match a whole list entry, not a part of a
    // longer curve name.
    EXPECT_TRUE(qel_test::contains(lines[11], " Ed25519,")) << lines[11];
    EXPECT_EQ(lines[12], "Please report security issues at <security@qel.example.org>");
    EXPECT_EQ(lines[13], "and other problems at <https://qel.example.org/issues>.");
}
