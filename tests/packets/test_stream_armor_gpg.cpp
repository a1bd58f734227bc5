// ASCII armor against GnuPG: what gpg armors qel dearmors to the bytes gpg --dearmor gives, and
// what qel armors gpg --dearmor (and gpg --import) turns back into the original.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gnupg_home.h"
#include "support/test_util.h"
#include "lib/exception.h"
#include "packets/stream-armor.h"
#include "packets/stream-common.h"

using qel_test::bytes;
using qel_test::GnupgHome;
using qel_test::pseudo_random;
using qel_test::to_bytes;
using qel_test::to_string;

namespace {

// qel's dearmoring of a whole armored text; fails the test when it fails.
bytes
qel_dearmor(const bytes &text)
{
    pgp_source_t src{};
    EXPECT_EQ(init_mem_src(&src, text.data(), text.size(), false), QEL_SUCCESS);
    qel::MemoryDest out;
    EXPECT_EQ(qel_dearmor_source(&src, &out.dst()), QEL_SUCCESS);
    EXPECT_TRUE(src.eof());
    src.close();
    return out.to_vector();
}

bytes
qel_armor(const bytes &data, pgp_armored_msg_t type, size_t linelen = 0)
{
    qel::MemoryDest out;
    {
        qel::ArmoredDest armored(out.dst(), type);
        if (linelen) {
            EXPECT_EQ(armored.set_line_length(linelen), QEL_SUCCESS);
        }
        armored.write(data);
        EXPECT_EQ(armored.finish(), QEL_SUCCESS);
    }
    return out.to_vector();
}

pgp_armored_msg_t
qel_type(const bytes &text)
{
    pgp_source_t src{};
    EXPECT_EQ(init_mem_src(&src, text.data(), text.size(), false), QEL_SUCCESS);
    pgp_armored_msg_t type = qel_armored_get_type(&src);
    src.close();
    return type;
}

// Base64 lines of an armored text written with CR LF: lengths of the lines between the empty
// line after BEGIN and the checksum line.
std::vector<size_t>
body_line_lengths(const std::string &text)
{
    std::vector<size_t> lens;
    size_t              pos = text.find("\r\n\r\n");
    if (pos == std::string::npos) {
        return lens;
    }
    pos += 4;
    while (pos < text.size() && text[pos] != '=' && text[pos] != '-') {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            break;
        }
        lens.push_back(end - pos);
        pos = end + 2;
    }
    return lens;
}

class ArmorGnupg : public testing::Test {
  protected:
    void
    SetUp() override
    {
        if (!qel_test::have_gpg()) {
            GTEST_SKIP() << "gpg not installed";
        }
    }
};

} // namespace

TEST_F(ArmorGnupg, ExportedKeysDearmorLikeGnupg)
{
    GnupgHome   home;
    std::string fp = home.gen_key("Armor Test <armor@example.org>", "ed25519");
    ASSERT_FALSE(fp.empty());

    bytes pub_armored = home.gpg_ok({"--armor", "--export", fp});
    bytes pub_binary = home.gpg_ok({"--export", fp});
    ASSERT_FALSE(pub_binary.empty());
    EXPECT_EQ(to_string(pub_armored).rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
    EXPECT_EQ(qel_dearmor(pub_armored), pub_binary);
    EXPECT_EQ(qel_dearmor(pub_armored), home.gpg_ok({"--dearmor"}, pub_armored));
    EXPECT_EQ(qel_type(pub_armored), PGP_ARMORED_PUBLIC_KEY);

    // A secret key export is encrypted afresh each time: compare with gpg's dearmoring of the
    // same text.
    bytes sec_armored = home.gpg_ok({"--armor", "--export-secret-keys", fp});
    EXPECT_EQ(to_string(sec_armored).rfind("-----BEGIN PGP PRIVATE KEY BLOCK-----", 0), 0u);
    bytes sec_binary = qel_dearmor(sec_armored);
    ASSERT_FALSE(sec_binary.empty());
    EXPECT_EQ(sec_binary[0] & 0x80, 0x80);
    EXPECT_EQ(sec_binary, home.gpg_ok({"--dearmor"}, sec_armored));
    EXPECT_EQ(qel_type(sec_armored), PGP_ARMORED_SECRET_KEY);

    // The wrapper that key readers use: armored text is decoded, binary passes as it is.
    for (const bytes *input : {&pub_armored, &pub_binary}) {
        pgp_source_t base{};
        ASSERT_EQ(init_mem_src(&base, input->data(), input->size(), false), QEL_SUCCESS);
        qel::ArmoredSource src(base, qel::ArmoredSource::AllowBinary |
                                         qel::ArmoredSource::AllowMultiple);
        EXPECT_EQ(src.armored(), input == &pub_armored);
        qel::MemoryDest out;
        EXPECT_EQ(dst_write_src(&src.src(), &out.dst()), QEL_SUCCESS);
        EXPECT_EQ(out.to_vector(), pub_binary);
        base.close();
    }
}

TEST_F(ArmorGnupg, EnarmoredDataWithCommentHeaders)
{
    GnupgHome home;
    for (size_t len : {0, 1, 2, 3, 47, 48, 49, 10000}) {
        bytes data = pseudo_random(len, static_cast<unsigned>(len) + 100);
        if (!data.empty()) {
            data[0] = 0x00; // no packet tag: the BEGIN line names the kind
        }
        bytes text = home.gpg_ok({"--enarmor", "--comment", "qel armor test: comment"}, data);
        std::string s = to_string(text);
        ASSERT_EQ(s.rfind("-----BEGIN PGP ARMORED FILE-----\n", 0), 0u);
        EXPECT_NE(s.find("\nComment: qel armor test: comment\n"), std::string::npos);
        EXPECT_EQ(qel_dearmor(text), data) << len;
        EXPECT_EQ(qel_type(text), PGP_ARMORED_MESSAGE);
    }
}

TEST_F(ArmorGnupg, DetachedSignature)
{
    GnupgHome   home;
    std::string fp = home.gen_key("Sig Test <sig@example.org>", "ed25519");
    std::string data_path = home.file("data.txt");
    qel_test::write_file(data_path, std::string("signed text\n"));
    bytes sig = home.gpg_ok({"--armor", "--local-user", fp, "--output", "-", "--detach-sign",
                             data_path});
    EXPECT_EQ(to_string(sig).rfind("-----BEGIN PGP SIGNATURE-----", 0), 0u);
    EXPECT_EQ(qel_type(sig), PGP_ARMORED_SIGNATURE);
    EXPECT_EQ(qel_dearmor(sig), home.gpg_ok({"--dearmor"}, sig));
}

TEST_F(ArmorGnupg, GnupgDearmorsWhatQelArmors)
{
    GnupgHome home;
    struct Case {
        size_t            len;
        pgp_armored_msg_t type;
        size_t            linelen;
        const char *      begin;
    } cases[] = {
        {0, PGP_ARMORED_MESSAGE, 0, "-----BEGIN PGP MESSAGE-----\r\n"},
        {1, PGP_ARMORED_MESSAGE, 0, "-----BEGIN PGP MESSAGE-----\r\n"},
        {2, PGP_ARMORED_SIGNATURE, 0, "-----BEGIN PGP SIGNATURE-----\r\n"},
        {57, PGP_ARMORED_PUBLIC_KEY, 0, "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n"},
        {58, PGP_ARMORED_SECRET_KEY, 0, "-----BEGIN PGP PRIVATE KEY BLOCK-----\r\n"},
        {40000, PGP_ARMORED_MESSAGE, 0, "-----BEGIN PGP MESSAGE-----\r\n"},
        {1000, PGP_ARMORED_MESSAGE, 64, "-----BEGIN PGP MESSAGE-----\r\n"},
        {1000, PGP_ARMORED_MESSAGE, 16, "-----BEGIN PGP MESSAGE-----\r\n"},
    };
    for (const auto &c : cases) {
        bytes       data = pseudo_random(c.len, static_cast<unsigned>(c.len));
        bytes       text = qel_armor(data, c.type, c.linelen);
        std::string s = to_string(text);
        EXPECT_EQ(s.rfind(c.begin, 0), 0u) << c.len;
        auto   lens = body_line_lengths(s);
        size_t full = c.linelen ? c.linelen : 76;
        for (size_t i = 0; i + 1 < lens.size(); i++) {
            EXPECT_EQ(lens[i], full) << c.len << " line " << i;
        }
        EXPECT_EQ(home.gpg_ok({"--dearmor"}, text), data) << c.len;
    }
}

TEST_F(ArmorGnupg, GnupgImportsAKeyArmoredByQel)
{
    GnupgHome   home;
    std::string fp = home.gen_key("Import Test <import@example.org>", "ed25519");
    bytes       binary = home.gpg_ok({"--export", fp});

    // A key armored by qel, imported into a fresh home.
    bytes text = qel_armor(binary, PGP_ARMORED_PUBLIC_KEY);
    GnupgHome other;
    other.gpg_ok({"--import"}, text);
    EXPECT_EQ(other.fingerprints(fp), home.fingerprints(fp));
    EXPECT_EQ(other.gpg_ok({"--export", fp}), binary);
}

TEST_F(ArmorGnupg, SeveralArmoredBlocksInOneInput)
{
    GnupgHome                home;
    std::vector<std::string> fps = {home.gen_key("One <one@example.org>", "ed25519"),
                                    home.gen_key("Two <two@example.org>", "ed25519")};
    bytes input;
    bytes expected;
    for (const auto &fp : fps) {
        // Text between the blocks, blank lines after the last.
        bytes gap = to_bytes(input.empty() ? "" : "\nText between the blocks.\n\n");
        input.insert(input.end(), gap.begin(), gap.end());
        bytes armored = home.gpg_ok({"--armor", "--export", fp});
        input.insert(input.end(), armored.begin(), armored.end());
        bytes binary = home.gpg_ok({"--export", fp});
        expected.insert(expected.end(), binary.begin(), binary.end());
    }
    input.push_back('\n');
    input.push_back('\n');
    pgp_source_t base{};
    ASSERT_EQ(init_mem_src(&base, input.data(), input.size(), false), QEL_SUCCESS);
    qel::ArmoredSource src(base, qel::ArmoredSource::AllowBinary | qel::ArmoredSource::AllowMultiple);
    ASSERT_TRUE(src.multiple());
    bytes got;
    int   blocks = 0;
    testing::internal::CaptureStderr();
    while (!src.src().error()) {
        if (src.src().eof()) {
            src.restart();
            if (src.src().eof()) {
                break;
            }
        }
        qel::MemoryDest out;
        ASSERT_EQ(dst_write_src(&src.src(), &out.dst()), QEL_SUCCESS);
        bytes block = out.to_vector();
        got.insert(got.end(), block.begin(), block.end());
        blocks++;
        ASSERT_LE(blocks, 2);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(got, expected);
    // gpg reads the same input as the same two keys.
    GnupgHome other;
    other.gpg_ok({"--import"}, input);
    EXPECT_EQ(other.fingerprints(fps[0]), home.fingerprints(fps[0]));
    EXPECT_EQ(other.fingerprints(fps[1]), home.fingerprints(fps[1]));
    base.close();
}
