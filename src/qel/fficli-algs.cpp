// Algorithm names as users type them, the checks that refuse weak algorithms, and the version
// text with the algorithms this build supports.
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "fficli.h"
#include "str-utils.h"

namespace {

const struct {
    const char *alias;
    const char *name;
} alg_aliases[] = {
  {"3DES", "TRIPLEDES"},
  {"3-DES", "TRIPLEDES"},
  {"CAST-5", "CAST5"},
  {"AES", "AES128"},
  {"AES-128", "AES128"},
  {"AES-192", "AES192"},
  {"AES-256", "AES256"},
  {"CAMELLIA-128", "CAMELLIA128"},
  {"CAMELLIA-192", "CAMELLIA192"},
  {"CAMELLIA-256", "CAMELLIA256"},
  {"SHA", "SHA1"},
  {"SHA-1", "SHA1"},
  {"SHA-224", "SHA224"},
  {"SHA-256", "SHA256"},
  {"SHA-384", "SHA384"},
  {"SHA-512", "SHA512"},
  {"RIPEMD-160", "RIPEMD160"},
};

// Placeholders until the project has public addresses of its own.
const char *PROBLEM_ADDRESS = "bugs@qel.example.org";
const char *FEEDBACK_ADDRESS = "security@qel.example.org";
const char *ISSUE_TRACKER = "https://qel.example.org/issues";

bool
set_supported(qel_cfg &    cfg,
              const char * kind,
              const char * key,
              const char * what,
              const std::string &name)
{
    std::string mapped = cli_qel_alg_to_ffi(name);
    bool        supported = false;
    if (qel_supports_feature(kind, mapped.c_str(), &supported) != QEL_SUCCESS || !supported) {
        std::fprintf(stderr, "Unsupported %s algorithm: %s\n", what, name.c_str());
        return false;
    }
    // The library's names are upper case and it takes any case: store its own spelling, so
    // that "Sha256" is kept (and later reported) as "SHA256".
    for (auto &c : mapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    cfg.set_str(key, mapped);
    return true;
}

// The level in force for `name` at the run's time; false (with the message) when the library
// cannot say. `flags` is the use asked about.
bool
security_level(cli_qel_t *qel, const char *kind, const char *what, const std::string &name,
               uint32_t flags, uint32_t &level)
{
    if (qel_get_security_rule(qel->ffi, kind, name.c_str(), qel->cfg.time(), &flags, nullptr,
                              &level) != QEL_SUCCESS) {
        std::fprintf(stderr, "Failed to get security rules for %s algorithm '%s'!\n", what,
                     name.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string
cli_qel_alg_to_ffi(const std::string &alg)
{
    for (const auto &entry : alg_aliases) {
        if (qel::str_case_eq(alg, entry.alias)) {
            return entry.name;
        }
    }
    return alg;
}

bool
cli_qel_set_hash(qel_cfg &cfg, const std::string &hash)
{
    return set_supported(cfg, QEL_FEATURE_HASH_ALG, "hash", "hash", hash);
}

bool
cli_qel_set_cipher(qel_cfg &cfg, const std::string &cipher)
{
    return set_supported(cfg, QEL_FEATURE_SYMM_ALG, "cipher", "encryption", cipher);
}

bool
cli_qel_check_weak_hash(cli_qel_t *qel)
{
    if (qel->cfg.has("weak-hash")) {
        return true;
    }
    std::string hash = qel->cfg.get_hashalg();
    uint32_t    level = 0;
    // The hash signs data: asked for that use, a rule that only relaxes key signatures
    // ("allow-sha1") is not taken, while rules for any use still are.
    if (!security_level(qel, QEL_FEATURE_HASH_ALG, "hash", hash, QEL_SECURITY_VERIFY_DATA, level)) {
        return false;
    }
    if (level > QEL_SECURITY_INSECURE) {
        return true;
    }
    std::fprintf(stderr, "Hash algorithm '%s' is cryptographically weak!\n", hash.c_str());
    return false;
}

bool
cli_qel_check_old_ciphers(cli_qel_t *qel)
{
    if (qel->cfg.has("allow-old-ciphers")) {
        return true;
    }
    std::string cipher = qel->cfg.get_cipher();
    uint32_t    level = 0;
    if (!security_level(qel, QEL_FEATURE_SYMM_ALG, "cipher", cipher, 0, level)) {
        return false;
    }
    if (level > QEL_SECURITY_INSECURE) {
        return true;
    }
    std::fprintf(stderr, "Cipher algorithm '%s' is cryptographically weak!\n", cipher.c_str());
    return false;
}

void
cli_qel_print_feature(FILE *fp, const char *type, const char *printed_type)
{
    char *result = nullptr;
    if (qel_supported_features(type, &result) != QEL_SUCCESS) {
        std::fprintf(stderr, "Failed to list supported features: %s\n", type);
        return;
    }
    nlohmann::json names = nlohmann::json::parse(result ? result : "", nullptr, false);
    qel_buffer_destroy(result);
    if (names.is_discarded() || !names.is_array()) {
        std::fprintf(stderr, "Failed to parse JSON with features: %s\n", type);
        return;
    }
    std::fprintf(fp, "%s: ", printed_type);
    for (std::size_t i = 0; i < names.size(); i++) {
        std::string name = names[i].is_string() ? names[i].get<std::string>() : names[i].dump();
        std::fprintf(fp, " %s%s", name.c_str(), i + 1 < names.size() ? "," : "");
    }
    std::fputs("\n", fp);
    std::fflush(fp);
}

void
cli_qel_print_praise()
{
    std::printf("qel %s\n", qel_version_string());
    std::printf("Please report problems to <%s>.\n", PROBLEM_ADDRESS);
    std::printf("Backend: %s\n", qel_backend_string());
    std::printf("Backend version: %s\n", qel_backend_version());
    std::printf("Supported algorithms:\n");
    static const struct {
        const char *kind;
        const char *label;
    } features[] = {
      {QEL_FEATURE_PK_ALG, "Public key"},
      {QEL_FEATURE_SYMM_ALG, "Encryption"},
      {QEL_FEATURE_AEAD_ALG, "AEAD"},
      {QEL_FEATURE_PROT_MODE, "Key protection"},
      {QEL_FEATURE_HASH_ALG, "Hash"},
      {QEL_FEATURE_COMP_ALG, "Compression"},
      {QEL_FEATURE_CURVE, "Curves"},
    };
    for (const auto &f : features) {
        cli_qel_print_feature(stdout, f.kind, f.label);
    }
    std::printf("Please report security issues at <%s>\n", FEEDBACK_ADDRESS);
    std::printf("and other problems at <%s>.\n", ISSUE_TRACKER);
}
