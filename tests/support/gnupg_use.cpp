/*
 * Puts keys to work through gpg and its agent and judges the result by exit status, output text
 * and the packets produced. The two expect_ functions report through gtest and stop where a later
 * step would need the failed one's output; the other two return what gpg or the agent answered.
 */
#include "support/gnupg_use.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/crypto/mem.h"
#include "support/key_io.h"

namespace qel_test {

namespace {

std::string
upper_hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Uppercase);
}

} // namespace

void
expect_gpg_signs(const GnupgHome &home, const std::string &signer)
{
    TempDir     dir("qel-gpg-use");
    const bytes data = to_bytes("signed by gpg with " + signer + "\n");
    write_file(dir.file("data"), data);
    // The "!" makes gpg use exactly this key or subkey instead of picking one itself.
    RunResult sign =
      home.gpg({"-u", signer + "!", "-o", dir.file("data.sig"), "--detach-sign", dir.file("data")});
    ASSERT_EQ(sign.status, 0) << "gpg did not sign with " << signer << ": " << sign.err;
    RunResult verify = home.gpg({"--verify", dir.file("data.sig"), dir.file("data")});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.err.find("Good signature"), std::string::npos) << verify.err;
    // A good result only shows that some key in the home signed, so the packet is read back to see
    // which. `signer` has to be the full fingerprint in upper-case hex to match.
    auto sigs = read_sigs(read_file(dir.file("data.sig")));
    ASSERT_EQ(sigs.size(), 1u);
    ASSERT_TRUE(sigs[0].has_keyfp());
    pgp::Fingerprint fp = sigs[0].keyfp();
    EXPECT_EQ(upper_hex(fp.data(), fp.size()), signer) << "gpg signed with another key";
}

void
expect_gpg_decrypts(const GnupgHome &home, const std::string &recipient)
{
    const bytes text = to_bytes("encrypted by gpg to " + recipient + "\n");
    // Without this trust model gpg would balk at a key whose owner it has no trust in.
    RunResult   enc = home.gpg({"--trust-model", "always", "-r", recipient + "!", "-e"}, text);
    ASSERT_EQ(enc.status, 0) << "gpg did not encrypt to " << recipient << ": " << enc.err;
    RunResult dec = home.gpg({"-d"}, enc.out);
    ASSERT_EQ(dec.status, 0) << "gpg did not decrypt: " << dec.err;
    EXPECT_EQ(dec.out, text);
}

std::string
gpg_encryption_keyid(const GnupgHome &home, const std::string &recipient)
{
    RunResult enc = home.gpg({"--trust-model", "always", "-r", recipient, "-e"}, to_bytes("x"));
    EXPECT_EQ(enc.status, 0) << "gpg did not encrypt to " << recipient << ": " << enc.err;
    // gtest's ASSERT_ macros need a function that returns void, so the early exit is written out.
    if (enc.status) {
        return "";
    }
    RunResult list = home.gpg({"--list-packets", "--list-only"}, enc.out);
    std::vector<std::string> ids;
    std::istringstream       in(list.text());
    std::string              line;
    const std::string        mark = ":pubkey enc packet:";
    while (std::getline(in, line)) {
        size_t at = line.find(mark);
        size_t id = line.find("keyid ", at == std::string::npos ? 0 : at);
        if (at != std::string::npos && id != std::string::npos) {
            // Skips the six characters of "keyid " and takes the 16 digits after them.
            ids.push_back(line.substr(id + 6, 16));
        }
    }
    EXPECT_EQ(ids.size(), 1u) << list.text() << list.err;
    return ids.size() == 1 ? ids[0] : "";
}

bool
agent_has_key(const GnupgHome &home, const std::string &grip)
{
    RunResult info = run({"gpg-connect-agent", "--homedir", home.path(), "KEYINFO " + grip, "/bye"});
    // The D marks a key that the agent keeps on disk. The text is matched exactly, so a lower-case
    // grip is not found.
    return info.status == 0 && info.text().find("S KEYINFO " + grip + " D ") != std::string::npos;
}

} // namespace qel_test
