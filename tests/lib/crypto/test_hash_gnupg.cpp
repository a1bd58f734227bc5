// Digests and armor checksums compared with what GnuPG computes over the same bytes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include <botan/base64.h>

#include "lib/crypto/hash.h"
#include "support/gnupg_home.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::pseudo_random;
using qel_test::unhex;

namespace {

// Hashes the data in a single add call, so length 0 in PrintMdAgrees also covers adding an empty
// buffer.
bytes
digest_of(pgp_hash_alg_t alg, const bytes &data)
{
    auto hash = qel::Hash::create(alg);
    hash->add(data);
    return hash->finish();
}

} // namespace

// Writes pseudo-random data to one file, has gpg print its digests, parses them into a map by
// algorithm number and compares each listed algorithm with our digest of the same bytes.
TEST(HashGnupg, PrintMdAgrees)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome home;
    // Length 0 covers empty input, 64 is exactly one block of MD5, SHA-1 and SHA-256, and 65537 is
    // one byte past 2^16.
    for (size_t len : {0, 1, 64, 1000, 65537}) {
        SCOPED_TRACE(len);
        bytes data = pseudo_random(len, static_cast<uint32_t>(len) + 3);
        std::string path = home.file("data.bin");
        qel_test::write_file(path, data);
        // With colons gpg prints "file:algo-id:HEX:" for every algorithm it has.
        std::string text =
            qel_test::to_string(home.gpg_ok({"--with-colons", "--print-md", "*", path}));
        std::istringstream lines(text);
        std::string        line;
        std::map<int, std::string> seen;
        while (std::getline(lines, line)) {
            // The compared prefix includes the colon after the path. Cutting it off leaves
            // "id:HEX:", so colons inside the path cannot shift the fields.
            if (line.compare(0, path.size() + 1, path + ":") != 0) {
                continue;
            }
            std::istringstream fields(line.substr(path.size() + 1));
            std::string        id, hex;
            std::getline(fields, id, ':');
            std::getline(fields, hex, ':');
            seen[std::stoi(id)] = hex;
        }
        // gpg 2.2 prints every algorithm that both sides know except the SHA-3 pair.
        for (auto alg : {PGP_HASH_MD5,
                         PGP_HASH_SHA1,
                         PGP_HASH_RIPEMD,
                         PGP_HASH_SHA224,
                         PGP_HASH_SHA256,
                         PGP_HASH_SHA384,
                         PGP_HASH_SHA512}) {
            SCOPED_TRACE(qel::Hash::name(alg));
            // The count is asserted first because seen[alg] would insert an empty string for a
            // missing algorithm and hide the real cause.
            ASSERT_EQ(seen.count(alg), 1u) << text;
            EXPECT_EQ(digest_of(alg, data), unhex(seen[alg]));
        }
    }
}

// A version 4 fingerprint is the SHA-1 of 0x99, the two-byte length and the body of the public-key
// packet. The test frames the exported primary key that way and expects the fingerprint gpg
// reported.
TEST(HashGnupg, Version4FingerprintIsSha1OfFramedKey)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome home;
    for (const char *algo : {"ed25519", "rsa2048"}) {
        SCOPED_TRACE(algo);
        std::string fpr = home.gen_key(std::string("hash ") + algo + " <hash@example.org>", algo);
        bytes       exported = home.gpg_ok({"--export", fpr});
        auto        pkts = qel_test::read_packets(exported);
        ASSERT_FALSE(pkts.empty());
        ASSERT_EQ(pkts[0].tag, 6);
        const bytes &body = pkts[0].body;
        ASSERT_GT(body.size(), 0u);
        ASSERT_EQ(body[0], 4);
        auto hash = qel::Hash::create(PGP_HASH_SHA1);
        // The length is big-endian: a body of 269 bytes gives 99 01 0D.
        const uint8_t hdr[3] = {0x99, uint8_t(body.size() >> 8), uint8_t(body.size())};
        hash->add(hdr, sizeof(hdr));
        hash->add(body);
        EXPECT_EQ(hash->finish(), unhex(fpr));
    }
}

// Splits each armored text into base64 body and checksum line, decodes both with Botan and
// recomputes the checksum over the decoded bytes.
TEST(HashGnupg, ArmorChecksumAgrees)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome home;
    std::string         fpr = home.gen_key("crc <crc@example.org>", "ed25519");
    // An exported key and an armored random message: bodies whose lengths fall differently on
    // the three-byte groups of the checksum and the base64 quanta.
    std::vector<bytes> armored;
    armored.push_back(home.gpg_ok({"--armor", "--export", fpr}));
    for (size_t len : {1, 2, 3, 500}) {
        armored.push_back(home.gpg_ok({"--armor", "--store", "--compress-level", "0"},
                                      pseudo_random(len, static_cast<uint32_t>(len))));
    }
    for (const auto &arm : armored) {
        std::istringstream lines(qel_test::to_string(arm));
        std::string        line, b64, crc_line;
        bool               in_body = false;
        while (std::getline(lines, line)) {
            // A trailing CR has to go first, otherwise the blank line that ends the armor headers
            // would not count as empty.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!in_body) {
                in_body = line.empty();
                continue;
            }
            // Base64 padding ends a line of data, so a line that starts with '=' is the checksum.
            // Stopping here also keeps the END line out of the body.
            if (!line.empty() && line[0] == '=') {
                crc_line = line.substr(1);
                break;
            }
            b64 += line;
        }
        ASSERT_FALSE(b64.empty());
        // Four base64 characters carry exactly the three checksum bytes.
        ASSERT_EQ(crc_line.size(), 4u) << qel_test::to_string(arm);
        auto binary = Botan::base64_decode(b64);
        auto want = Botan::base64_decode(crc_line);
        ASSERT_EQ(want.size(), 3u);

        auto crc = qel::CRC24::create();
        crc->add(binary.data(), binary.size());
        auto got = crc->finish();
        EXPECT_EQ(bytes(got.begin(), got.end()), bytes(want.begin(), want.end()));
    }
}
