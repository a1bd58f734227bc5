// The key generation prompts: the fixed choice, the numbered menus, the size and curve
// questions and the reading of one number per line.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "qelkeys-tui.h"
#include "support/log_capture.h"
#include "support/text_checks.h"

using qel_test::count_of;

namespace {

// The source path that log lines are matched against, together with the function name and the
// message text.
const std::string SRC = "src/qelkeys/qelkeys-tui";
// The last thing a question prints when it runs out of attempts. The tests look for it at the end
// of the output and compare it byte for byte, newline included.
const std::string ABORT = "Too many attempts. Aborting.\n";

// A FILE over a copy of `text`, read as a terminal line by line would be.
class Answers {
  public:
    // The text is copied into the object because fmemopen works directly on the buffer it is
    // given. The copy has to stay in place, unchanged, for as long as the stream is open, so a
    // temporary string may be passed in.
    explicit Answers(const std::string &text) : text_(text)
    {
        // A stream over a buffer of size zero is not portable, as fmemopen may refuse it. An empty
        // text is therefore read from /dev/null, which reports end of file at the first read.
        fp_ = text_.empty() ? std::fopen("/dev/null", "r")
                            : fmemopen(text_.data(), text_.size(), "r");
    }
    // The stream is closed in the destructor body, before the members go, so the buffer in text_
    // is still alive when fclose runs.
    ~Answers() { std::fclose(fp_); }
    FILE *fp() const { return fp_; }

  private:
    std::string text_;
    FILE *      fp_;
};

// Standard input replaced by the answers while the object lives.
class StdinAnswers {
  public:
    // answers_ is declared first and so is built first; the old stream is then saved before the
    // body replaces it.
    explicit StdinAnswers(const std::string &text) : answers_(text), old_(stdin)
    {
        // Assigning to stdin relies on the C library making it a plain variable, as glibc does;
        // ISO C does not promise that.
        stdin = answers_.fp();
    }
    // The body runs before answers_ is destroyed, so stdin already points at the old stream when
    // the temporary one is closed. In the other order stdin would for a moment refer to a closed
    // FILE.
    ~StdinAnswers() { stdin = old_; }

  private:
    Answers answers_;
    FILE *  old_;
};

struct Outcome {
    bool        ok;
    std::string out;
};

// cli_qel_set_generate_params with `input` on standard input; what it printed on standard output.
Outcome
generate_params(qel_cfg &cfg, const std::string &input, bool subkey = false)
{
    // Declared first so that the replaced input lasts until the function returns, whichever result
    // the call gives.
    StdinAnswers answers(input);
    testing::internal::CaptureStdout();
    bool ok = cli_qel_set_generate_params(cfg, subkey);
    // The capture redirects the file descriptor, not the FILE, so text still held in the stdout
    // buffer has to be pushed out before the capture ends.
    std::fflush(stdout);
    return {ok, testing::internal::GetCapturedStdout()};
}

// Settings for the menu tests. In expert mode the answers decide the size, not "numbits": with
// 3072 set here, the answers 1 and 2048 still give a 2048-bit RSA key, and an empty answer for
// ElGamal gives 2048.
void
expert_cfg(qel_cfg &cfg)
{
    cfg.load_defaults();
    cfg.set_int("numbits", 3072);
    cfg.set_bool("expert", true);
    // A fixed count keeps the calibration out of most cases.
    cfg.set_int("s2k-iter", 65536);
}

// The curves the prompt offers, in its order.
std::vector<std::string>
offered_curves()
{
    // The menu numbers are positions in this list, counted from 1. A curve that the build lacks is
    // left out and moves the later ones up, so the tests derive their expected numbers and names
    // from the result instead of fixing them.
    std::vector<std::string> res;
    for (const char *c : {"NIST P-256", "NIST P-384", "NIST P-521", "brainpoolP256r1",
                          "brainpoolP384r1", "brainpoolP512r1", "secp256k1"}) {
        bool supported = false;
        // The feature call returns zero on success and gives its answer through the last argument,
        // so both have to be checked: a failed query counts as not supported.
        if (!qel_supports_feature("elliptic curve", c, &supported) && supported) {
            res.push_back(c);
        }
    }
    return res;
}

// Compared byte for byte with the start of the output. The number is what the user types, not a
// row index, so the gaps between the numbers matter.
const char KEY_MENU[] = "Please select what kind of key you want:\n"
                        "\t(1)  RSA (Encrypt or Sign)\n"
                        "\t(16) DSA + ElGamal\n"
                        "\t(17) DSA + RSA\n"
                        "\t(19) ECDSA + ECDH\n"
                        "\t(22) EDDSA + ECDH\n"
                        "\t(34) EDDSA + ECDH + (ML-KEM-768 + X25519)\n"
                        "\t(99) SM2\n"
                        "> ";
// Unlike the key menu, the "> " follows the last entry on the same line. 18 and 25 are choices
// here but not in the key menu, and 34 is a choice there but not here; the give-up test depends on
// that.
const char SUBKEY_MENU[] = "Please select subkey algorithm you want:\n"
                           "\t(1)  RSA\n"
                           "\t(16) ElGamal\n"
                           "\t(17) DSA\n"
                           "\t(18) ECDH\n"
                           "\t(19) ECDSA\n"
                           "\t(22) EDDSA\n"
                           "\t(25) ML-KEM-768 + X25519\n"
                           "\t(99) SM2> ";
const char RSA_PROMPT[] = "Please provide bit length of the key (between 1024 and 4096):\n"
                          "(default 3072)> ";
// The DSA and ElGamal prompts have a blank before the ">", the RSA prompt has none. The tests
// compare the exact text, so the difference has to stay in step with the code that prints it.
const char DSA_PROMPT[] = "Please provide bit length of the DSA key (between 1024 and 3072):\n"
                          "(default 2048) > ";
const char ELG_PROMPT[] = "Please provide bit length of the ElGamal key (between 1024 and 4096):\n"
                          "(default 2048) > ";

using Settings = std::map<std::string, std::string>;

// The kg- settings as texts ("#n" for an integer), the absent ones left out.
Settings
kg_settings(const qel_cfg &cfg)
{
    // Absent settings are left out, so comparing the whole map also proves that none of the other
    // listed settings was made, for instance no curve for an RSA key. A setting that is not in the
    // two lists below goes unnoticed.
    Settings res;
    for (const char *k : {"kg-primary-alg", "kg-primary-curve", "kg-subkey-alg",
                          "kg-subkey-curve", "kg-subkey-2-alg", "kg-hash", "kg-prot-hash",
                          "kg-prot-alg"}) {
        if (cfg.has(k)) {
            res[k] = cfg.get_str(k);
        }
    }
    for (const char *k : {"kg-primary-bits", "kg-subkey-bits", "kg-prot-iterations"}) {
        if (cfg.has(k)) {
            // The "#" keeps an integer setting apart from a text of the same digits: 2048 stored
            // as a number reads "#2048".
            res[k] = "#" + std::to_string(cfg.get_int(k));
        }
    }
    return res;
}

} // namespace

// Without "expert" the result is RSA for both key and subkey, each sized by "numbits". The rows
// vary the hash, the cipher and the size, and a given hash has to turn up both as "kg-hash" and as
// "kg-prot-hash".
TEST(QelKeysTui, FixedChoiceWithoutExpert)
{
    struct Row {
        const char *hash;
        const char *cipher;
        int         numbits;
        const char *want_hash;
        const char *want_cipher;
    };
    const Row rows[] = {
      {nullptr, nullptr, 3072, "SHA256", "AES256"},
      {"SHA512", "CAMELLIA256", 3072, "SHA512", "CAMELLIA256"},
      {nullptr, nullptr, 1024, "SHA256", "AES256"},
    };
    for (const auto &r : rows) {
        qel_cfg cfg;
        cfg.load_defaults();
        cfg.set_int("numbits", r.numbits);
        // A small fixed count passes straight through to "kg-prot-iterations", which makes the
        // whole map predictable.
        cfg.set_int("s2k-iter", 1000);
        if (r.hash) {
            cfg.set_str("hash", r.hash);
        }
        if (r.cipher) {
            cfg.set_str("cipher", r.cipher);
        }
        // Standard input holds nothing: the fixed choice asks no question.
        Outcome res = generate_params(cfg, "");
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.out, "");
        std::string bits = "#" + std::to_string(r.numbits);
        EXPECT_EQ(kg_settings(cfg), (Settings{{"kg-primary-alg", "RSA"},
                                              {"kg-primary-bits", bits},
                                              {"kg-subkey-alg", "RSA"},
                                              {"kg-subkey-bits", bits},
                                              {"kg-hash", r.want_hash},
                                              {"kg-prot-hash", r.want_hash},
                                              {"kg-prot-alg", r.want_cipher},
                                              {"kg-prot-iterations", "#1000"}}));
    }

    // Without "cipher" the protection still gets a cipher; the same for the subkey-only call.
    qel_cfg cfg;
    cfg.set_int("numbits", 2048);
    cfg.set_int("s2k-iter", 1000);
    ASSERT_TRUE(generate_params(cfg, "", true).ok);
    EXPECT_EQ(cfg.get_str("kg-prot-alg"), "AES256");
    EXPECT_EQ(cfg.get_int("kg-subkey-bits"), 2048);
}

// Three ways to arrive at the iteration count: measured when "s2k-iter" is absent, refused when it
// is negative, and failed when the hash is unknown.
TEST(QelKeysTui, IterationsCalibratedOrRefused)
{
    qel_cfg cfg;
    cfg.load_defaults();
    cfg.set_int("numbits", 3072);
    ASSERT_TRUE(generate_params(cfg, "").ok);
    size_t want = 0;
    // A second calibration with the default hash serves as the yardstick for the count chosen
    // above.
    ASSERT_EQ(qel_calculate_iterations("SHA256", 150, &want), QEL_SUCCESS);
    // Calibration measures the machine: only its order of magnitude is stable.
    EXPECT_GE(cfg.get_int("kg-prot-iterations"), 1024);
    // The factor allows for a machine whose load changes between the two measurements, and the
    // constant leaves room when the yardstick is small: 1024 gives a limit of 1024 * 4 + 65536 =
    // 69632. A negative count would turn huge in the cast and fail here too.
    EXPECT_LE((size_t) cfg.get_int("kg-prot-iterations"), want * 4 + 65536);

    // A negative count would become a huge unsigned one in the library.
    qel_cfg neg;
    neg.load_defaults();
    neg.set_int("numbits", 3072);
    neg.set_int("s2k-iter", -5);
    std::string err = qel_test::logged([&] { EXPECT_FALSE(generate_params(neg, "").ok); });
    EXPECT_EQ(err, "Wrong iterations value: -5\n");
    // The refusal still leaves the setting behind with the value 0. The fallback of -1 tells that
    // stored 0 from a setting that is absent.
    EXPECT_EQ(neg.get_int("kg-prot-iterations", -1), 0);

    // An unknown protection hash cannot be calibrated.
    qel_cfg bad;
    bad.set_str("hash", "NOSUCHHASH");
    bad.set_int("numbits", 3072);
    EXPECT_FALSE(generate_params(bad, "").ok);
    EXPECT_TRUE(bad.has("kg-prot-iterations"));
    EXPECT_EQ(bad.get_int("kg-prot-iterations", -1), 0);
}

TEST(QelKeysTui, ExpertKeyChoices)
{
    auto curves = offered_curves();
    ASSERT_FALSE(curves.empty());
    // An empty answer to the curve question selects NIST P-256, and the rows below expect it as
    // number 1 as well, so the list has to start with it.
    ASSERT_EQ(curves[0], "NIST P-256");
    struct Row {
        std::string input;
        const char *hash;
        Settings    want;
    };
    const std::string last = std::to_string(curves.size());
    // One size question serves both halves of a pair. For 16 it is the DSA question, which rounds
    // up to a multiple of 64: 1025 becomes 17 * 64 = 1088, and the ElGamal subkey gets 1088 too.
    // For 17 an empty answer gives 2048 to DSA and RSA alike.
    const Row rows[] = {
      {"1\n2048\n", nullptr,
       {{"kg-primary-alg", "RSA"}, {"kg-primary-bits", "#2048"}, {"kg-subkey-alg", "RSA"},
        {"kg-subkey-bits", "#2048"}}},
      {"16\n1025\n", nullptr,
       {{"kg-primary-alg", "DSA"}, {"kg-primary-bits", "#1088"}, {"kg-subkey-alg", "ELGAMAL"},
        {"kg-subkey-bits", "#1088"}}},
      {"17\n\n", nullptr,
       {{"kg-primary-alg", "DSA"}, {"kg-primary-bits", "#2048"}, {"kg-subkey-alg", "RSA"},
        {"kg-subkey-bits", "#2048"}}},
      {"19\n\n", nullptr,
       {{"kg-primary-alg", "ECDSA"}, {"kg-primary-curve", "NIST P-256"},
        {"kg-subkey-alg", "ECDH"}, {"kg-subkey-curve", "NIST P-256"}}},
      {"19\n" + last + "\n", nullptr,
       {{"kg-primary-alg", "ECDSA"}, {"kg-primary-curve", curves.back()},
        {"kg-subkey-alg", "ECDH"}, {"kg-subkey-curve", curves.back()}}},
      {"22\n", nullptr,
       {{"kg-primary-alg", "EDDSA"}, {"kg-subkey-alg", "ECDH"},
        {"kg-subkey-curve", "Curve25519"}}},
      {"34\n", nullptr,
       {{"kg-primary-alg", "EDDSA"}, {"kg-subkey-alg", "ECDH"}, {"kg-subkey-curve", "Curve25519"},
        {"kg-subkey-2-alg", "ML-KEM-768+X25519"}}},
      {"99\n", nullptr, {{"kg-primary-alg", "SM2"}, {"kg-subkey-alg", "SM2"}, {"kg-hash", "SM3"}}},
      // A hash given on the command line stays the hash of the key signatures.
      {"99\n", "SHA512",
       {{"kg-primary-alg", "SM2"}, {"kg-subkey-alg", "SM2"}, {"kg-hash", "SHA512"},
        {"kg-prot-hash", "SHA512"}}},
      // Blanks ahead of the number are skipped.
      {"  \t22\n", nullptr,
       {{"kg-primary-alg", "EDDSA"}, {"kg-subkey-alg", "ECDH"},
        {"kg-subkey-curve", "Curve25519"}}},
    };
    for (const auto &r : rows) {
        qel_cfg cfg;
        expert_cfg(cfg);
        if (r.hash) {
            cfg.set_str("hash", r.hash);
        }
        Outcome res = generate_params(cfg, r.input);
        ASSERT_TRUE(res.ok) << r.input << res.out;
        Settings want = r.want;
        // emplace does nothing when the name is already in the map, so a row that states its own
        // value keeps it. The plain SM2 row keeps "kg-hash" SM3 while "kg-prot-hash" is filled in
        // as SHA256.
        want.emplace("kg-hash", "SHA256");
        want.emplace("kg-prot-hash", "SHA256");
        want.emplace("kg-prot-alg", "AES256");
        want.emplace("kg-prot-iterations", "#65536");
        EXPECT_EQ(kg_settings(cfg), want) << r.input;
        // The -1 drops the terminating zero of the array, so that just the visible text is
        // compared with the start of the output.
        EXPECT_EQ(res.out.compare(0, sizeof(KEY_MENU) - 1, KEY_MENU), 0) << res.out;
        EXPECT_EQ(count_of(res.out, "Please select what kind"), 1u) << r.input;
    }
}

TEST(QelKeysTui, ExpertSubkeyChoices)
{
    struct Row {
        std::string input;
        Settings    want;
    };
    // ElGamal asked for on its own rounds up to a multiple of 32, not 64: 1025 becomes 33 * 32 =
    // 1056, 4065 becomes 128 * 32 = 4096, and 1024 stays. The range is checked on the number as
    // typed, so 4097 and 1023 are asked again.
    const Row rows[] = {
      {"1\n\n", {{"kg-subkey-alg", "RSA"}, {"kg-subkey-bits", "#3072"}}},
      {"16\n1025\n", {{"kg-subkey-alg", "ELGAMAL"}, {"kg-subkey-bits", "#1056"}}},
      {"16\n\n", {{"kg-subkey-alg", "ELGAMAL"}, {"kg-subkey-bits", "#2048"}}},
      {"16\n1024\n", {{"kg-subkey-alg", "ELGAMAL"}, {"kg-subkey-bits", "#1024"}}},
      {"16\n4065\n", {{"kg-subkey-alg", "ELGAMAL"}, {"kg-subkey-bits", "#4096"}}},
      // Past the ElGamal range, then an answer within it.
      {"16\n4097\n1023\n4096\n", {{"kg-subkey-alg", "ELGAMAL"}, {"kg-subkey-bits", "#4096"}}},
      {"17\n3072\n", {{"kg-subkey-alg", "DSA"}, {"kg-subkey-bits", "#3072"}}},
      {"18\n\n", {{"kg-subkey-alg", "ECDH"}, {"kg-subkey-curve", "NIST P-256"}}},
      {"19\n2\n", {{"kg-subkey-alg", "ECDSA"}, {"kg-subkey-curve", offered_curves().at(1)}}},
      {"22\n", {{"kg-subkey-alg", "EDDSA"}}},
      {"25\n", {{"kg-subkey-alg", "ML-KEM-768+X25519"}}},
      {"99\n", {{"kg-subkey-alg", "SM2"}, {"kg-hash", "SM3"}}},
    };
    for (const auto &r : rows) {
        qel_cfg cfg;
        expert_cfg(cfg);
        Outcome res = generate_params(cfg, r.input, true);
        ASSERT_TRUE(res.ok) << r.input << res.out;
        Settings want = r.want;
        // As with the primary keys, these defaults fill in just what the row leaves open; for SM2
        // the row's SM3 stays.
        want.emplace("kg-hash", "SHA256");
        want.emplace("kg-prot-hash", "SHA256");
        want.emplace("kg-prot-alg", "AES256");
        want.emplace("kg-prot-iterations", "#65536");
        // Nothing of a primary key is chosen.
        EXPECT_EQ(kg_settings(cfg), want) << r.input;
        EXPECT_EQ(res.out.compare(0, sizeof(SUBKEY_MENU) - 1, SUBKEY_MENU), 0) << res.out;
    }

    // A "kg-hash" already there (from an earlier choice) stays for SM2.
    qel_cfg cfg;
    expert_cfg(cfg);
    cfg.set_str("kg-hash", "SHA384");
    ASSERT_TRUE(generate_params(cfg, "99\n", true).ok);
    EXPECT_EQ(cfg.get_str("kg-hash"), "SHA384");
}

TEST(QelKeysTui, PromptTextsAndRounding)
{
    qel_cfg cfg;
    expert_cfg(cfg);
    Outcome res = generate_params(cfg, "16\n1025\n");
    ASSERT_TRUE(res.ok);
    // The answers come from a stream and are not echoed, so the size prompt follows directly after
    // the menu's "> " with no line break between them.
    EXPECT_EQ(res.out, std::string(KEY_MENU) + DSA_PROMPT + "Bitlen of the key will be 1088\n");

    qel_cfg sub;
    expert_cfg(sub);
    res = generate_params(sub, "16\n1025\n", true);
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.out, std::string(SUBKEY_MENU) + ELG_PROMPT + "Bitlen of the key will be 1056\n");

    qel_cfg rsa;
    expert_cfg(rsa);
    res = generate_params(rsa, "1\n4096\n");
    ASSERT_TRUE(res.ok);
    // RSA takes the size as typed or refuses it, so there is no line announcing a rounded length.
    EXPECT_EQ(res.out, std::string(KEY_MENU) + RSA_PROMPT);

    auto        curves = offered_curves();
    std::string curve_prompt = "Please select which elliptic curve you want:\n";
    for (size_t i = 0; i < curves.size(); i++) {
        curve_prompt += "\t(" + std::to_string(i + 1) + ") " + curves[i] + "\n";
    }
    curve_prompt += "(default NIST P-256)> ";
    qel_cfg ec;
    expert_cfg(ec);
    // 0 lies below the first entry and is refused, which prints the whole list once more; the
    // empty answer then takes the default. Hence the curve prompt is expected twice.
    res = generate_params(ec, "19\n0\n\n");
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.out, std::string(KEY_MENU) + curve_prompt + curve_prompt);
}

TEST(QelKeysTui, SizePrompts)
{
    // The size each question returns for the same input, -1 standing for a question that gave up.
    // RSA refuses 1025 and 2047 where DSA rounds them to 1088 and 2048; 3073 is over the DSA limit
    // and is refused, not rounded.
    struct Row {
        std::string input;
        int         rsa;
        int         dsa;
    };
    // One answer each, then end of input: a refused answer uses up all attempts.
    const Row rows[] = {
      {"\n", 3072, 2048},          {"1024\n", 1024, 1024},      {"4096\n", 4096, -1},
      {"2047\n", -1, 2048},        {"1028\n", -1, 1088},        {"4104\n", -1, -1},
      {"1023\n", -1, -1},          {"3072\n", 3072, 3072},      {"3073\n", -1, -1},
      {"1025\n", -1, 1088},        {"   2048\n", 2048, 2048},   {"2048 \n", -1, -1},
      {"2048x\n", -1, -1},         {"2048", 2048, 2048},        {"-2048\n", -1, -1},
      {"99999999999999999999\n", -1, -1},
    };
    for (const auto &r : rows) {
        {
            Answers a(r.input);
            testing::internal::CaptureStdout();
            std::string err;
            int         bits = 0;
            err = qel_test::logged([&] { bits = ask_rsa_bitlen(a.fp()); });
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(bits, r.rsa) << r.input;
            EXPECT_EQ(count_of(out, RSA_PROMPT), r.rsa < 0 ? 5u : 1u) << r.input;
            // The length is tested first because the subtraction is unsigned and would wrap around
            // for a shorter output. Comparing the result with r.rsa < 0 checks both directions:
            // the text is there after giving up and missing after an accepted answer.
            EXPECT_EQ(out.size() >= ABORT.size() &&
                        out.compare(out.size() - ABORT.size(), ABORT.size(), ABORT) == 0,
                      r.rsa < 0)
              << r.input;
        }
        {
            // The RSA question has used up the first stream, so the DSA question gets a fresh one
            // over the same text.
            Answers a(r.input);
            testing::internal::CaptureStdout();
            int bits = 0;
            qel_test::logged([&] { bits = ask_dsa_bitlen(a.fp()); });
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(bits, r.dsa) << r.input;
            if (r.dsa > 0) {
                EXPECT_EQ(out, std::string(DSA_PROMPT) + "Bitlen of the key will be " +
                                 std::to_string(r.dsa) + "\n");
            } else {
                EXPECT_EQ(out, std::string(DSA_PROMPT) + DSA_PROMPT + DSA_PROMPT + DSA_PROMPT +
                                 DSA_PROMPT + ABORT);
            }
        }
    }

    // Four refused answers, then an accepted one within the five attempts.
    Answers a("2047\n1028\n4104\n1023\n1024\n");
    testing::internal::CaptureStdout();
    int bits = 0;
    qel_test::logged([&] { bits = ask_rsa_bitlen(a.fp()); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bits, 1024);
    EXPECT_EQ(count_of(out, RSA_PROMPT), 5u);
    // The accepted answer is the fifth and last attempt, so this guards the boundary: using all
    // five attempts is not the same as giving up.
    EXPECT_EQ(count_of(out, "Aborting"), 0u);
}

TEST(QelKeysTui, MenusGiveUp)
{
    // menus is how often the menu itself is printed: 5 when the menu gives up, 1 when it was
    // answered and the question after it gives up.
    struct Row {
        std::string input;
        bool        subkey;
        std::string menu;
        size_t      menus;
    };
    // In the first row the five empty lines use up the attempts, so the valid 22 behind them comes
    // too late. End of input counts as a refused answer too: after 34 and 2 the remaining three
    // attempts meet it. 18 and 25 are refused as keys because they belong to the subkey menu.
    const Row rows[] = {
      // Menus take no empty answer.
      {"\n\n\n\n\n22\n", false, KEY_MENU, 5},
      {"", false, KEY_MENU, 5},
      {"2\n18\n25\n0\n-1\n", false, KEY_MENU, 5},
      {"\n\n\n\n\n", true, SUBKEY_MENU, 5},
      {"34\n2\n", true, SUBKEY_MENU, 5},
      {"22 \n22x\n", true, SUBKEY_MENU, 5},
      // The menu answered, the size question then runs out of answers.
      {"1\n", false, KEY_MENU, 1},
      {"17\n9000\n", false, KEY_MENU, 1},
      {"16\n", true, SUBKEY_MENU, 1},
      {"19\n", true, SUBKEY_MENU, 1},
      {"19\n99\n", false, KEY_MENU, 1},
    };
    for (const auto &r : rows) {
        qel_cfg cfg;
        expert_cfg(cfg);
        Outcome res;
        qel_test::logged([&] { res = generate_params(cfg, r.input, r.subkey); });
        EXPECT_FALSE(res.ok) << r.input;
        EXPECT_EQ(count_of(res.out, r.menu), r.menus) << r.input;
        // A single abort text means that a failed size or curve question ends the whole call
        // instead of leading back to the menu.
        EXPECT_EQ(count_of(res.out, ABORT), 1u) << r.input;
        EXPECT_EQ(res.out.compare(res.out.size() - ABORT.size(), ABORT.size(), ABORT), 0)
          << r.input;
        // The algorithm settings are absent after a failure even where the menu was answered, so a
        // caller does not find a half-made choice.
        EXPECT_FALSE(cfg.has("kg-primary-alg") || cfg.has("kg-subkey-alg")) << r.input;
    }

    // Four wrong answers, then a valid one.
    qel_cfg cfg;
    expert_cfg(cfg);
    Outcome res;
    // The refused answers are an empty line, 7, 23 behind a blank, and x. The blank is skipped,
    // but 23 is not in the menu.
    qel_test::logged([&] { res = generate_params(cfg, "\n7\n 23\nx\n22\n"); });
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(count_of(res.out, KEY_MENU), 5u);
    EXPECT_EQ(cfg.get_str("kg-primary-alg"), "EDDSA");
}

// The line reader below all the questions. A line without a number, "abc" included, is treated
// like an empty one: allow_empty decides the result and nothing is logged. End of input, overflow
// and text behind the number fail even with allow_empty, each with its own message.
TEST(QelKeysTui, NumberLines)
{
    struct Row {
        std::string input;
        bool        allow_empty;
        bool        ok;
        long        val;
        const char *diag;
    };
    // A carriage return counts as text behind the number, so a line ending in CR LF is refused.
    // The twenty nines exceed a 64-bit long, whose largest value has 19 digits.
    const Row rows[] = {
      {"42\n", false, true, 42, nullptr},
      {"42", false, true, 42, nullptr},
      {" \t42\n", false, true, 42, nullptr},
      {"-7\n", false, true, -7, nullptr},
      {"+7\n", false, true, 7, nullptr},
      {"\n", true, true, -1, nullptr},
      {"\n", false, false, -1, nullptr},
      {"abc\n", true, true, -1, nullptr},
      {"abc\n", false, false, -1, nullptr},
      {"", false, false, -1, "EOF or read error"},
      {"", true, false, -1, "EOF or read error"},
      {"99999999999999999999\n", true, false, -1, "Number out of range"},
      {"42 \n", true, false, -1, "Unexpected end of line"},
      {"42\r\n", true, false, -1, "Unexpected end of line"},
      {"4 2\n", true, false, -1, "Unexpected end of line"},
    };
    for (const auto &r : rows) {
        Answers     a(r.input);
        // Set to -1 for each row, which is also what the rows expect where no number comes back. A
        // caller that allows empty lines can thus tell one from a typed number by presetting a
        // value outside its range.
        long        val = -1;
        bool        ok = false;
        std::string err = qel_test::logged(
          [&] { ok = qel_secure_get_long_from_fd(a.fp(), val, r.allow_empty); });
        EXPECT_EQ(ok, r.ok) << r.input;
        EXPECT_EQ(val, r.val) << r.input;
        if (r.diag) {
            EXPECT_TRUE(qel_test::is_log_line(err, "qel_secure_get_long_from_fd", SRC, r.diag))
              << r.input << ": " << err;
        } else {
            EXPECT_EQ(err, "") << r.input;
        }
    }

    // One line per call: the next call reads the next line.
    Answers a("1\n2\n");
    long    val = 0;
    ASSERT_TRUE(qel_secure_get_long_from_fd(a.fp(), val));
    EXPECT_EQ(val, 1);
    ASSERT_TRUE(qel_secure_get_long_from_fd(a.fp(), val));
    EXPECT_EQ(val, 2);
}

TEST(QelKeysTui, CurvePrompt)
{
    auto curves = offered_curves();
    // Two curves are needed because a row below picks the second entry.
    ASSERT_GE(curves.size(), 2u);
    struct Row {
        std::string input;
        const char *want;
    };
    const std::string n = std::to_string(curves.size());
    // The first number past the list: with all seven curves n is 7 and this is 8, so both sides of
    // the upper limit are tested.
    const std::string over = std::to_string(curves.size() + 1);
    const Row rows[] = {
      {"\n", "NIST P-256"},
      {"1\n", "NIST P-256"},
      {"2\n", curves[1].c_str()},
      {n + "\n", curves.back().c_str()},
      {"0\n", nullptr},
      {over + "\n", nullptr},
      {"", nullptr},
    };
    for (const auto &r : rows) {
        Answers a(r.input);
        testing::internal::CaptureStdout();
        const char *curve = nullptr;
        qel_test::logged([&] { curve = ask_curve_name(a.fp()); });
        std::string out = testing::internal::GetCapturedStdout();
        if (r.want) {
            // A fatal check, since a null pointer must not reach the string comparison that
            // follows.
            ASSERT_NE(curve, nullptr) << r.input;
            EXPECT_STREQ(curve, r.want);
            EXPECT_EQ(count_of(out, "Please select which elliptic curve"), 1u);
        } else {
            EXPECT_EQ(curve, nullptr) << r.input;
            // The row holds one refused answer or none, and end of input uses up the rest, so the
            // list is printed for each of the five attempts.
            EXPECT_EQ(count_of(out, "Please select which elliptic curve"), 5u);
            EXPECT_EQ(out.compare(out.size() - ABORT.size(), ABORT.size(), ABORT), 0);
        }
    }
}
