// Versions, backend texts, supported features and S2K calibration through the C interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <botan/version.h>

#include "qel/qel.h"
#include "lib/crypto/s2k.h"
#include "support/log_capture.h"

namespace {

// Source path that is_log_line is given as the expected origin of the logged line in the
// out-of-range test.
const std::string SOURCE = "src/lib/ffi-version";

// The JSON text of a call to qel_supported_features, or the error code as text.
std::string
features(const char *type)
{
    // Starts as null so that the failure branch can tell whether the refused call wrote to the
    // output.
    char *json = nullptr;
    qel_result_t ret = qel_supported_features(type, &json);
    if (ret != QEL_SUCCESS) {
        // EXPECT_EQ records a failure but does not leave the function, so the caller still gets
        // the error text to compare.
        EXPECT_EQ(json, nullptr);
        return "error " + std::to_string(ret);
    }
    // Building a std::string from a null pointer is undefined behaviour, so a success that leaves
    // no text becomes a visible marker instead.
    std::string text = json ? json : "(null)";
    // The caller owns the returned buffer. It is released only after its characters have been
    // copied into text.
    qel_buffer_destroy(json);
    return text;
}

// A JSON array of names as qel_supported_features prints it.
std::string
pretty_array(const std::vector<std::string> &names)
{
    std::string out = "[";
    for (size_t i = 0; i < names.size(); i++) {
        // The comma goes before every name but the first, so none trails. {"A", "B"} gives [, then
        // "A", and "B" on lines indented by two spaces, then ] on its own line. Names are not
        // escaped, so they must hold no quotes or backslashes.
        out += (i ? ",\n  \"" : "\n  \"") + names[i] + "\"";
    }
    // An empty list closes on the same line, giving [] with no line break.
    return out + (names.empty() ? "]" : "\n]");
}

TEST(FfiVersion, NumbersAndTexts)
{
    EXPECT_STREQ(qel_version_string(), "0.18.1");
    // Each part takes ten bits: 0 * 2^20 + 18 * 2^10 + 1 = 18433.
    EXPECT_EQ(qel_version(), 18433u);
    EXPECT_EQ(qel_version_major(qel_version()), 0u);
    EXPECT_EQ(qel_version_minor(qel_version()), 18u);
    EXPECT_EQ(qel_version_patch(qel_version()), 1u);
    EXPECT_EQ(qel_version_commit_timestamp(), 0u);
    EXPECT_STREQ(qel_backend_string(), "Botan");
    EXPECT_EQ(std::string(qel_backend_version()), Botan::short_version_string());
    // Static texts: the same pointer every time.
    EXPECT_EQ(qel_version_string_full(), qel_version_string_full());
    // On two const char pointers EXPECT_EQ compares addresses, not characters, so equal text in a
    // fresh buffer would fail here.
    EXPECT_EQ(qel_backend_version(), qel_backend_version());
}

TEST(FfiVersion, FullTextJoinsItsPartsWithDots)
{
    std::string full = qel_version_string_full();
    std::string tail = std::string(".Botan.") + Botan::short_version_string();
    // The prefix "0.18.1." is 7 characters long. The strict comparison leaves at least one
    // character between prefix and tail, so the unsigned subtractions below cannot wrap. It has to
    // be an ASSERT because the later lines rely on it.
    ASSERT_GT(full.size(), tail.size() + 7) << full;
    EXPECT_EQ(full.compare(0, 7, "0.18.1."), 0) << full;
    EXPECT_EQ(full.compare(full.size() - tail.size(), tail.size(), tail), 0) << full;
    // Between them: the build's identification and the edition, one dot apart.
    std::string middle = full.substr(7, full.size() - 7 - tail.size());
    // Only the first dot is looked up, so the part after it may contain further dots.
    size_t      dot = middle.find('.');
    ASSERT_NE(dot, std::string::npos) << full;
    EXPECT_GT(dot, 0u) << full;
    // Rejects an empty second part: for "abc." the dot is at 3 and 4 < 4 fails, while "abc.x"
    // gives 4 < 5.
    EXPECT_LT(dot + 1, middle.size()) << full;
}

TEST(FfiVersion, PackAndUnpack)
{
    struct Case {
        uint32_t major, minor, patch, packed;
    } cases[] = {
      {0, 18, 1, 18433},
      {0, 0, 0, 0},
      {1, 0, 0, 1u << 20},
      {0, 1, 0, 1u << 10},
      {1023, 1023, 1023, 0x3FFFFFFF},
      {5, 1023, 7, (5u << 20) | (1023u << 10) | 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                     std::to_string(c.patch));
        // Each row is checked in both directions. The row 5, 1023, 7 packs to 6290439, and its
        // full middle field shows that neighbouring fields do not leak into each other.
        EXPECT_EQ(qel_version_for(c.major, c.minor, c.patch), c.packed);
        EXPECT_EQ(qel_version_major(c.packed), c.major);
        EXPECT_EQ(qel_version_minor(c.packed), c.minor);
        EXPECT_EQ(qel_version_patch(c.packed), c.patch);
    }
    // Bits above 29 are no part of any field.
    EXPECT_EQ(qel_version_major(0xC0000000u | 18433u), 0u);
    // With all bits set, the minor field must still be masked to its ten bits.
    EXPECT_EQ(qel_version_minor(0xFFFFFFFFu), 1023u);
}

TEST(FfiVersion, OutOfRangePartGivesZeroAndALine)
{
    // 1024 is the first value that needs an eleventh bit, so each field is tried just past its
    // limit of 1023. The last row also requires the part to be printed as unsigned.
    struct Case {
        uint32_t    major, minor, patch;
        std::string shown;
    } cases[] = {
      {1024, 0, 0, "1024.0.0"},
      {0, 1024, 0, "0.1024.0"},
      {0, 0, 1024, "0.0.1024"},
      {3, 2, 0xFFFFFFFFu, "3.2.4294967295"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // Starts as nonzero so that the expected 0 can only come from the call.
        uint32_t    got = 1;
        // The call runs inside the lambda so that its log output is captured, while its result
        // leaves through the reference to got.
        std::string out = qel_test::logged([&] { got = qel_version_for(c.major, c.minor, c.patch); });
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(qel_test::is_log_line(out, "qel_version_for", SOURCE,
                                          "invalid version, out of range: " + c.shown))
          << out;
    }
}

TEST(FfiFeatures, SupportsFeature)
{
    // Kinds and names match in any letter case but only as a whole, so "AES" is not found although
    // "aes256" is. An unknown name of a known kind is a successful call that answers false, not an
    // error.
    struct Case {
        const char *type;
        const char *name;
        bool        want;
    } cases[] = {
      {"SYMMETRIC ALGORITHM", "aes256", true},
      {"symmetric algorithm", "IDEA", true},
      {"symmetric algorithm", "Camellia256", true},
      {"symmetric algorithm", "SM4", false},
      {"symmetric algorithm", "AES", false},
      {"symmetric algorithm", "", false},
      {"aead algorithm", "ocb", true},
      {"aead algorithm", "None", true},
      {"aead algorithm", "GCM", false},
      {"protection mode", "cfb", true},
      {"protection mode", "cbc", false},
      {"Public Key Algorithm", "rsa", true},
      {"public key algorithm", "ElGamal", true},
      {"public key algorithm", "EDDSA", true},
      {"public key algorithm", "ml-kem-768+x25519", true},
      {"public key algorithm", "SM2", false},
      {"public key algorithm", "X25519", false},
      {"hash algorithm", "sha3-512", true},
      {"hash algorithm", "MD5", true},
      {"hash algorithm", "SM3", false},
      {"hash algorithm", "SHA3-384", false},
      {"compression algorithm", "bzip2", true},
      {"compression algorithm", "Uncompressed", true},
      {"compression algorithm", "LZMA", false},
      {"elliptic curve", "nist p-256", true},
      {"elliptic curve", "Ed25519", true},
      {"elliptic curve", "secp256k1", true},
      {"elliptic curve", "SM2 P-256", false},
      {"elliptic curve", "secp256r1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " / " + c.name);
        // Preset to the opposite answer, so a call that succeeds without writing its output fails
        // the next check.
        bool got = !c.want;
        EXPECT_EQ(qel_supports_feature(c.type, c.name, &got), QEL_SUCCESS);
        EXPECT_EQ(got, c.want);
    }
}

TEST(FfiFeatures, UnknownKindIsRefused)
{
    // A shortened kind or one with a trailing space is refused, so kinds are neither matched by
    // prefix nor trimmed.
    for (const char *type : {"cipher", "", "symmetric", "symmetric algorithm ", "hash"}) {
        SCOPED_TRACE(type);
        bool got = true;
        EXPECT_EQ(qel_supports_feature(type, "AES256", &got), QEL_ERROR_BAD_PARAMETERS);
        // A refused call must leave the output as it was, so true has to survive.
        EXPECT_TRUE(got);
        EXPECT_EQ(features(type), "error " + std::to_string(QEL_ERROR_BAD_PARAMETERS));
    }
}

TEST(FfiFeatures, SupportedFeatureLists)
{
    // The whole text is compared, so the order and spelling of the names matter as well as their
    // presence.
    struct Case {
        const char *             type;
        std::vector<std::string> names;
    } cases[] = {
      {"symmetric algorithm",
       {"IDEA", "TRIPLEDES", "CAST5", "BLOWFISH", "AES128", "AES192", "AES256", "TWOFISH",
        "CAMELLIA128", "CAMELLIA192", "CAMELLIA256"}},
      {"aead algorithm", {"None", "EAX", "OCB"}},
      {"protection mode", {"CFB"}},
      {"public key algorithm",
       {"RSA", "ELGAMAL", "DSA", "ECDH", "ECDSA", "EDDSA", "ML-KEM-768+X25519"}},
      {"hash algorithm",
       {"MD5", "SHA1", "RIPEMD160", "SHA256", "SHA384", "SHA512", "SHA224", "SHA3-256",
        "SHA3-512"}},
      {"compression algorithm", {"Uncompressed", "ZIP", "ZLIB", "BZip2"}},
      {"elliptic curve",
       {"NIST P-256", "NIST P-384", "NIST P-521", "Ed25519", "Curve25519", "brainpoolP256r1",
        "brainpoolP384r1", "brainpoolP512r1", "secp256k1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(features(c.type), pretty_array(c.names));
        // Every listed name is one that qel_supports_feature accepts.
        for (const auto &name : c.names) {
            // Reset for each name so that an earlier true cannot hide a missing answer.
            bool got = false;
            EXPECT_EQ(qel_supports_feature(c.type, name.c_str(), &got), QEL_SUCCESS);
            EXPECT_TRUE(got) << name;
        }
    }
    EXPECT_EQ(features("PROTECTION MODE"), "[\n  \"CFB\"\n]");
}

TEST(FfiFeatures, CalculateIterations)
{
    size_t iters = 0;
    // A time of 0 is valid input and must still give a usable count, here with the hash name in
    // lower case.
    ASSERT_EQ(qel_calculate_iterations("sha256", 0, &iters), QEL_SUCCESS);
    EXPECT_GE(iters, 65536u);
    EXPECT_LE(iters, 65011712u);
    // Rounding leaves a count unchanged only if it can already be encoded, so equality proves that
    // no later rounding would alter it.
    EXPECT_EQ(pgp_s2k_round_iterations(iters), iters) << "not an encodable count";

    // The time is used: ten seconds of hashing reach the largest count on any machine, one
    // millisecond stays far below it.
    size_t short_iters = 0;
    ASSERT_EQ(qel_calculate_iterations("SHA1", 1, &short_iters), QEL_SUCCESS);
    ASSERT_EQ(qel_calculate_iterations("SHA1", 10000, &iters), QEL_SUCCESS);
    // An S2K count is stored in one octet as (16 + low four bits) << (high four bits + 6). The
    // octet 255 gives 31 << 21 = 65011712, the largest possible.
    EXPECT_EQ(iters, 65011712u);
    EXPECT_GE(short_iters, 65536u);
    EXPECT_LT(short_iters, iters);
    EXPECT_EQ(pgp_s2k_round_iterations(short_iters), short_iters);

    for (const char *hash : {"SM3", "SHA3-384", "", "CRC24"}) {
        SCOPED_TRACE(hash);
        // A marker value that shows whether the refused call touched the output.
        iters = 7;
        EXPECT_EQ(qel_calculate_iterations(hash, 0, &iters), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(iters, 7u);
    }
}

TEST(FfiFeatures, NullArguments)
{
    // The lambdas below capture these three by reference, so they must outlive the table.
    bool   b = false;
    char * s = nullptr;
    size_t n = 0;
    struct Case {
        const char *                  what;
        // Wrapping each call delays it until the loop runs, so a failure is reported with its own
        // row's description.
        std::function<qel_result_t()> call;
        qel_result_t                  want;
    } cases[] = {
      {"supports: no type", [&] { return qel_supports_feature(nullptr, "AES256", &b); },
       QEL_ERROR_NULL_POINTER},
      {"supports: no name",
       [&] { return qel_supports_feature("symmetric algorithm", nullptr, &b); },
       QEL_ERROR_NULL_POINTER},
      {"supports: no out",
       [&] { return qel_supports_feature("symmetric algorithm", "AES256", nullptr); },
       QEL_ERROR_NULL_POINTER},
      {"supports: bad kind", [&] { return qel_supports_feature("curve", "Ed25519", &b); },
       QEL_ERROR_BAD_PARAMETERS},
      {"supported: no type", [&] { return qel_supported_features(nullptr, &s); },
       QEL_ERROR_NULL_POINTER},
      {"supported: no out", [&] { return qel_supported_features("hash algorithm", nullptr); },
       QEL_ERROR_NULL_POINTER},
      {"supported: bad kind", [&] { return qel_supported_features("hashes", &s); },
       QEL_ERROR_BAD_PARAMETERS},
      {"iterations: no hash", [&] { return qel_calculate_iterations(nullptr, 0, &n); },
       QEL_ERROR_NULL_POINTER},
      {"iterations: no out", [&] { return qel_calculate_iterations("SHA256", 0, nullptr); },
       QEL_ERROR_NULL_POINTER},
      {"iterations: bad hash", [&] { return qel_calculate_iterations("SHA-256", 0, &n); },
       QEL_ERROR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.what;
    }
    // The refused calls that were given s must not have left a pointer in it, which nobody here
    // would release.
    EXPECT_EQ(s, nullptr);
}

} // namespace
