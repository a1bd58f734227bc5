// GnuPG key files as the key store reads them: the extended private-key format with its line
// folding, bare S-expressions, the errors with their positions, the diagnostics of a failed
// parse, and the files that gpg itself writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "keystore/g10_extended_key.h"
#include "sexp/sexp.h"
#include "gnupg_home.h"
#include "log_capture.h"

using namespace std::string_literals;

namespace {

using fields_t = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
    std::string key; // canonical print of the key
    fields_t    fields;
};

Parsed
scan(const std::string &text, std::size_t depth = 30)
{
    sexp::sexp_memory_istream                in(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    ext_key_format::ext_key_input_stream_t   is(&in, depth);
    ext_key_format::extended_private_key_t   rec;
    is.scan(rec);
    std::ostringstream         out;
    sexp::sexp_output_stream_t os(&out, 1024);
    os.print_canonical(rec.key);
    return {out.str(), fields_t(rec.fields.begin(), rec.fields.end())};
}

std::string
scan_error(const std::string &text, std::size_t depth = 30)
{
    try {
        scan(text, depth);
    } catch (const sexp::sexp_exception_t &e) {
        return e.what();
    }
    return "";
}

std::string
canonical(const sexp::sexp_object_t &obj)
{
    std::ostringstream         out;
    sexp::sexp_output_stream_t os(&out, 1024);
    os.print_canonical(obj);
    return out.str();
}

} // namespace

TEST(ExtKeyFormat, Reads)
{
    struct Case {
        std::string input;
        std::string key;
        fields_t    fields;
    } cases[] = {
      {"(3:abc)", "(3:abc)", {}},
      {"(3:abc)\nanything after (", "(3:abc)", {}},
      {"Created: 20240101T000000\nKey: (3:abc)\n", "(3:abc)", {{"Created", "20240101T000000"}}},
      {"key: (1:a)\n", "(1:a)", {}},
      {"KEY: (1:a)", "(1:a)", {}},
      {"Key:(1:a)\n", "(1:a)", {}},
      {"Key:\n (1:a)\n", "(1:a)", {}},
      // Folding in the key: a line break and one space vanish wherever they stand.
      {"Key: (3:a\n bc)\n", "(3:abc)", {}},
      {"Key: (protected-private-key (ecc (curve Ed25519)(q\n  #4001#)\n (d #AB\n CD#)))\n",
       "(21:protected-private-key(3:ecc(5:curve7:Ed25519)(1:q2:\x40\x01)(1:d2:\xab\xcd)))", {}},
      // A continuation line that starts with '#' goes on with the value, as gpg-agent reads it
      // (its lines break anywhere, also before the '#' that opens or closes a hex string).
      {"Key: (1:q\n #4001\n #)\n", "(1:q2:\x40\x01)", {}},
      {"Key: (3:abc\r\n 1:x)\r\n", "(3:abc1:x)", {}},
      {"Label: a\n b\nKey: (1:k)\n", "(1:k)", {{"Label", "ab"}}},
      {"Label: a\n  b\nKey: (1:k)\n", "(1:k)", {{"Label", "a b"}}},
      {"Label: a\n # note\n b\nKey: (1:k)\n", "(1:k)", {{"Label", "a# noteb"}}},
      {"Created: 1\r\nLabel: x\r\nKey: (1:k)\r\n", "(1:k)", {{"Created", "1"}, {"Label", "x"}}},
      // The blanks skipped before a value include line breaks.
      {"Label:\nvalue\nKey: (1:k)\n", "(1:k)", {{"Label", "value"}}},
      {"Label: x  \nKey: (1:k)\n", "(1:k)", {{"Label", "x  "}}},
      {"Label: \t lead\nKey: (1:k)\n", "(1:k)", {{"Label", "lead"}}},
      {"Key: (1:k)\nLabel: last", "(1:k)", {{"Label", "last"}}},
      // What gpg-agent reads besides: empty and comment lines between the fields, lines that
      // go on after a tab, blanks at the end of the key's line.
      {"Created: 1\n\nKey: (1:a)\n", "(1:a)", {{"Created", "1"}}},
      {"# made by hand\nCreated: 1\r\n\r\n# more\nKey: (1:a)\n\n# end\n", "(1:a)", {{"Created", "1"}}},
      {"Key: (3:a\n\tbc)\nLabel: a\n\tb\n", "(3:abc)", {{"Label", "ab"}}},
      {"Key: (1:a) \t \nLabel: x\n", "(1:a)", {{"Label", "x"}}},
      {"Key: (1:a)  ", "(1:a)", {}},
      // Names differing in case are one name; their values keep the order they came in.
      {"Label: 1\nkey: (1:k)\nlabel: 2\nLABEL: 3\nA-b9: z\n", "(1:k)",
       {{"A-b9", "z"}, {"Label", "1"}, {"label", "2"}, {"LABEL", "3"}}},
    };
    for (const auto &c : cases) {
        const Parsed p = scan(c.input);
        EXPECT_EQ(p.key, c.key) << c.input;
        EXPECT_EQ(p.fields, c.fields) << c.input;
    }
}

TEST(ExtKeyFormat, Errors)
{
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
      {"Label: x\n", "EXTENDED KEY FORMAT ERROR: missing mandatory 'key' field at position 9"},
      {"", "EXTENDED KEY FORMAT ERROR: missing mandatory 'key' field at position 0"},
      {" (1:a)", "EXTENDED KEY FORMAT ERROR: unexpected character ' ' (0x20) found starting a name field at position 0"},
      {"\n(1:a)", "EXTENDED KEY FORMAT ERROR: unexpected character '(' (0x28) found starting a name field at position 1"},
      {"\x01(1:a)", "EXTENDED KEY FORMAT ERROR: unexpected character '0x1' found starting a name field at position 0"},
      {"1abel: x\n", "EXTENDED KEY FORMAT ERROR: unexpected character '1' (0x31) found starting a name field at position 0"},
      {"\xe4: x\n", "EXTENDED KEY FORMAT ERROR: unexpected character '0xe4' found starting a name field at position 0"},
      {"Key: (1:a)\nkey: (1:b)\n", "EXTENDED KEY FORMAT ERROR: 'key' field must occur only once at position 14"},
      {"KEY: (1:a)\nKey: (1:b)\n", "EXTENDED KEY FORMAT ERROR: 'key' field must occur only once at position 14"},
      {"My_name: x\n", "EXTENDED KEY FORMAT ERROR: unexpected character '_' (0x5f) found in a name field at position 2"},
      {"Label x\n", "EXTENDED KEY FORMAT ERROR: unexpected character ' ' (0x20) found in a name field at position 5"},
      {"Label\nKey: (1:a)\n", "EXTENDED KEY FORMAT ERROR: unexpected end of line at position 5"},
      {"Label", "EXTENDED KEY FORMAT ERROR: unexpected end of file at position 5"},
      {"Lab\x01: x", "EXTENDED KEY FORMAT ERROR: unexpected character '0x1' found in a name field at position 3"},
      // Only the byte after the key's closing parenthesis is taken by the S-expression reader.
      {"Key: (1:a) x\n", "EXTENDED KEY FORMAT ERROR: unexpected end of line at position 12"},
      {"Key: (1:a)  (\n", "EXTENDED KEY FORMAT ERROR: unexpected character '(' (0x28) found starting a name field at position 12"},
      // Errors of the key itself come from the S-expression reader.
      {"Key: x\n", "SEXP ERROR: character 'x' found where '(' was expected at position 5"},
      {"Key: (3:ab", "SEXP ERROR: EOF while reading verbatim string at position 10"},
      {"Key: (1:a\n", "SEXP ERROR: unexpected end of file at position 10"},
      // A second line break inside the key is folded with the line after it.
      {"Key: (1:a\n\n 1:b)\n", ""},
      {"Key: " + std::string(31, '(') + "1:x" + std::string(31, ')') + "\n",
       "SEXP ERROR: Maximum allowed SEXP list depth (30) is exceeded at position 36"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(scan_error(c.input), c.error) << c.input;
    }
    EXPECT_EQ(scan_error("Key: " + std::string(30, '(') + "1:x" + std::string(30, ')') + "\n"), "");
}

TEST(ExtKeyFormat, NameOrdering)
{
    const ext_key_format::extended_private_key_t::ci_less less;
    struct Case {
        std::string a, b;
        bool        a_first, b_first;
    } cases[] = {
      {"Label", "label", false, false},
      {"a", "ab", true, false},
      {"a", "B", true, false},
      {"Zeta", "alpha", false, true},
      {"", "x", true, false},
      {"Key-1", "key-2", true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(less(c.a, c.b), c.a_first) << c.a << " " << c.b;
        EXPECT_EQ(less(c.b, c.a), c.b_first) << c.a << " " << c.b;
    }
}

TEST(G10ExtendedKey, ParseAndDiagnostics)
{
    const std::string good = "Label: x\nKey: (11:private-key(3:ecc(5:curve7:Ed25519)))\n";
    gnupg_extended_private_key_t k;
    std::string                  log = qel_test::logged([&] {
        EXPECT_TRUE(k.parse(reinterpret_cast<const uint8_t *>(good.data()), good.size(), 30));
    });
    EXPECT_EQ(log, "");
    ASSERT_NE(k.key.sexp_string_at(0), nullptr);
    EXPECT_TRUE(*k.key.sexp_string_at(0) == "private-key");
    ASSERT_EQ(k.fields.size(), 1u);
    EXPECT_EQ(k.fields.begin()->second, "x");

    // A failed parse writes one line with the error text, and none of the bytes around the
    // error: a decrypted section must not leak into the log.
    const std::string secret = "(9:protected(30:SECRET-SECRET-SECRET-SECRE";
    gnupg_extended_private_key_t bad;
    log = qel_test::logged([&] {
        EXPECT_FALSE(bad.parse(secret.data(), secret.size(), 30));
    });
    EXPECT_TRUE(qel_test::is_log_line(log, "parse", "src/keystore/key_store_g10",
                                      "SEXP ERROR: EOF while reading verbatim string at position 42"))
      << log;
    EXPECT_FALSE(qel_test::contains(log, "SECRET"));
    EXPECT_FALSE(qel_test::contains(log, "protected"));

    // The depth given is the bound.
    gnupg_extended_private_key_t deep;
    const std::string            three = "(((1:x)))";
    log = qel_test::logged([&] { EXPECT_FALSE(deep.parse(three.data(), three.size(), 2)); });
    EXPECT_TRUE(qel_test::is_log_line(log, "parse", "src/keystore/key_store_g10",
                                      "SEXP ERROR: Maximum allowed SEXP list depth (2) is exceeded at position 3"))
      << log;
    gnupg_extended_private_key_t ok3;
    EXPECT_TRUE(ok3.parse(three.data(), three.size(), 3));

    gnupg_extended_private_key_t none;
    log = qel_test::logged([&] { EXPECT_FALSE(none.parse(static_cast<const uint8_t *>(nullptr), 5, 30)); });
    EXPECT_NE(log, "");
    gnupg_extended_private_key_t empty;
    log = qel_test::logged([&] { EXPECT_FALSE(empty.parse(static_cast<const uint8_t *>(nullptr), 0, 30)); });
    EXPECT_TRUE(qel_test::is_log_line(log, "parse", "src/keystore/key_store_g10",
                                      "EXTENDED KEY FORMAT ERROR: missing mandatory 'key' field at position 0"))
      << log;
}

namespace {

struct KeyFile {
    std::string       name;
    qel_test::bytes   data;
};

std::vector<KeyFile>
key_files(const qel_test::GnupgHome &home)
{
    std::vector<KeyFile> files;
    for (const auto &e : std::filesystem::directory_iterator(home.file("private-keys-v1.d"))) {
        if (e.path().extension() == ".key") {
            files.push_back({e.path().filename().string(), qel_test::read_file(e.path().string())});
        }
    }
    std::sort(files.begin(), files.end(), [](const KeyFile &a, const KeyFile &b) { return a.name < b.name; });
    return files;
}

std::string
as_text(const sexp::sexp_simple_string_t *s)
{
    return s ? s->as_string() : "<none>";
}

// Checks one gpg-made Ed25519 key file and returns the canonical print of its key.
std::string
check_ed25519_file(const KeyFile &f, bool is_protected, bool canonical_file)
{
    gnupg_extended_private_key_t k;
    EXPECT_TRUE(k.parse(f.data.data(), f.data.size(), 30)) << f.name;
    EXPECT_EQ(as_text(k.key.sexp_simple_string_at(0)), is_protected ? "protected-private-key" : "private-key");
    const sexp::sexp_list_t *alg = k.key.sexp_list_at(1);
    if (!alg) {
        ADD_FAILURE() << f.name << ": no algorithm list";
        return "";
    }
    EXPECT_EQ(as_text(alg->sexp_simple_string_at(0)), "ecc");
    std::string curve, q_first, mode;
    std::size_t q_len = 0, d_len = 0;
    bool        has_protected_at = false;
    for (std::size_t i = 1; i < alg->size(); i++) {
        const sexp::sexp_list_t *p = alg->sexp_list_at(i);
        if (!p || !p->sexp_simple_string_at(0)) {
            continue;
        }
        const std::string name = as_text(p->sexp_simple_string_at(0));
        const auto *      v = p->sexp_simple_string_at(1);
        if (name == "curve") {
            curve = as_text(v);
        } else if (name == "q" && v) {
            q_len = v->size();
            q_first = v->empty() ? "" : qel::bin_to_hex(v->data(), 1);
        } else if (name == "d" && v) {
            d_len = v->size();
        } else if (name == "protected") {
            mode = as_text(v);
            // ((sha1 SALT COUNT) IV) CIPHERTEXT
            const sexp::sexp_list_t *params = p->sexp_list_at(2);
            const sexp::sexp_list_t *s2k = params ? params->sexp_list_at(0) : nullptr;
            EXPECT_NE(s2k, nullptr) << f.name;
            if (s2k) {
                EXPECT_EQ(as_text(s2k->sexp_simple_string_at(0)), "sha1");
                EXPECT_EQ(s2k->sexp_simple_string_at(1) ? s2k->sexp_simple_string_at(1)->size() : 0u, 8u);
                EXPECT_GE(s2k->sexp_string_at(2) ? s2k->sexp_string_at(2)->as_unsigned() : 0u, 1024u);
                EXPECT_NE(s2k->sexp_string_at(2) ? s2k->sexp_string_at(2)->as_unsigned() : UINT32_MAX, UINT32_MAX);
            }
            // OCB takes a 12-byte nonce, CBC a 16-byte IV.
            EXPECT_EQ(params && params->sexp_simple_string_at(1) ? params->sexp_simple_string_at(1)->size() : 0u,
                      canonical_file ? 16u : 12u);
            EXPECT_GT(p->sexp_simple_string_at(3) ? p->sexp_simple_string_at(3)->size() : 0u, 32u);
        } else if (name == "protected-at") {
            has_protected_at = v && v->size() == 15;
        }
    }
    EXPECT_EQ(curve, "Ed25519") << f.name;
    EXPECT_EQ(q_len, 33u) << f.name;
    EXPECT_EQ(q_first, "40") << f.name;
    if (is_protected) {
        EXPECT_EQ(mode, canonical_file ? "openpgp-s2k3-sha1-aes-cbc" : "openpgp-s2k3-ocb-aes") << f.name;
        EXPECT_TRUE(has_protected_at) << f.name;
        EXPECT_EQ(d_len, 0u) << f.name;
    } else {
        EXPECT_EQ(mode, "") << f.name;
        EXPECT_EQ(d_len, 32u) << f.name;
    }

    // The canonical print, parsed again, prints the same bytes.
    const std::string once = canonical(k.key);
    gnupg_extended_private_key_t again;
    EXPECT_TRUE(again.parse(once.data(), once.size(), 30));
    EXPECT_EQ(canonical(again.key), once) << f.name;
    return once;
}

} // namespace

TEST(G10ExtendedKey, GnupgKeyFiles)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg is not available";
    }
    for (bool canonical_files : {false, true}) {
        for (bool is_protected : {false, true}) {
            SCOPED_TRACE(std::string(canonical_files ? "canonical" : "extended") +
                         (is_protected ? ", protected" : ", unprotected"));
            qel_test::GnupgHome home;
            if (canonical_files) {
                qel_test::write_file(home.file("gpg-agent.conf"),
                                     std::string(qel_test::AGENT_CONF) + "disable-extended-key-format\n");
            }
            home.passphrase = is_protected ? "password" : "";
            home.gen_key("Alice <alice@example.org>", "ed25519", "sign");
            const std::vector<KeyFile> files = key_files(home);
            ASSERT_EQ(files.size(), 1u);
            const KeyFile &f = files.front();
            // The default files are extended ones with a "Key:" line; the others bare lists.
            const std::string text = qel_test::to_string(f.data);
            if (canonical_files) {
                ASSERT_EQ(text.front(), '(');
            } else {
                EXPECT_TRUE(text.find("\nKey: (") != std::string::npos || text.rfind("Key: (", 0) == 0) << text;
            }
            const std::string printed = check_ed25519_file(f, is_protected, canonical_files);
            if (canonical_files) {
                // Canonical files print back byte for byte.
                EXPECT_EQ(printed, text);
            } else {
                // gpg-agent still reads the file with comment and empty lines added, its
                // continuation lines led by a tab and blanks after the key; so must we.
                std::string edited = "# edited\n\n" + text;
                std::string::size_type pos = 0;
                while ((pos = edited.find("\n ", pos)) != std::string::npos) {
                    edited[++pos] = '\t';
                }
                pos = edited.rfind(')');
                ASSERT_NE(pos, std::string::npos);
                edited.insert(pos + 1, " \t ");
                // A fold right before the '#' that closes the first hexadecimal string, as the
                // agent's own line breaks sometimes fall.
                pos = edited.find('#', edited.find("#", edited.find("Key:")) + 1);
                ASSERT_NE(pos, std::string::npos);
                edited.insert(pos, "\n ");
                edited += "# end\n\n";
                const std::string path = home.file("private-keys-v1.d/" + f.name);
                qel_test::write_file(path, edited);
                const std::string grip = f.name.substr(0, f.name.size() - 4);
                qel_test::run({"gpgconf", "--homedir", home.path(), "--kill", "gpg-agent"});
                const auto r = qel_test::run(
                  {"gpg-connect-agent", "--homedir", home.path(), "READKEY " + grip, "/bye"});
                EXPECT_EQ(r.text().rfind("D (10:public-key", 0), 0u) << r.text() << r.err;
                const KeyFile again{f.name, qel_test::read_file(path)};
                EXPECT_EQ(check_ed25519_file(again, is_protected, false), printed) << edited;
            }
        }
    }
}
